// Reads of a tree: the range lookup, cursors and the tree differ. Every node
// is taken shared and nothing is changed.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "kolm/btree/vxt.h"
#include "kolm/btree/vxt_internal.h"
#include "kolm/btree/vxt_node.h"
#include "kolm/platform/log.h"

namespace {

// Whether records read from this leaf may be shared with another tree.
bool LeafShared(Oc_wu* wu, const Oc_vxt_state* st, Oc_vxt_ent* leaf, const uint8_t* p) {
  const Oc_vxt_cfg* c = st->cfg;
  if (c->get_ref != nullptr) {
    const uint64_t stamp = c->GetNodeStamp != nullptr ? c->GetNodeStamp(leaf) : 0;
    return stamp != oc_vxt_root_stamp(st);
  }
  return !oc_vxt_pg_is_root(p) && c->sharing_test != nullptr &&
         c->sharing_test(leaf, st->root_block, wu) != 0;
}

// Ranges of at most this many entries find their last entry by walking them.
constexpr int kLinearScanEntries = 32;

// Starts the loads of leaf entries [a, b), all together: a scan reads every
// one of them, and in key order they lie on scattered cells.
[[gnu::always_inline]] inline void PrefetchEntries(const Oc_vxt_cfg* c, const uint8_t* p, int a,
                                                   int b) {
  const OcVxtPageView v(c, p);
  // The entry's first line and the one holding its nominal record's end (or
  // its 64th byte).
  const size_t span =
      static_cast<size_t>(c->key_size) + static_cast<size_t>(std::clamp(c->rcrd_size, 1, 64)) - 1;
  for (int k = a; k < b; k++) {
    const uint8_t* key = v.key(k);
    __builtin_prefetch(key);
    __builtin_prefetch(key + span);
  }
}

// Appends the leaf's extents overlapping [from, to], the two ends cut to it.
void ScanLeaf(Oc_wu* wu, const Oc_vxt_state* st, const OcVxtHold& leaf, const void* from,
              Oc_vxt_lookup_req* rq) {
  const Oc_vxt_cfg* c = st->cfg;
  const uint8_t* p = leaf.p();
  const int first = oc_vxt_pg_leaf_ge(c, p, from);
  if (first < 0) {
    return;
  }
  // Entries past `end` would not fit the caller's room: their loads start now,
  // all together, and they bound the search for `to`.
  const int used = oc_vxt_pg_used(p);
  const int end = std::min(used, first + (rq->max - *rq->count));
  PrefetchEntries(c, p, first, end);
  // The last entry not after `to`: most lookups end in the first entry or
  // the next, which spares the second search.
  int last;
  const int to_first =
      c->RcrdCompare0(rq->to, oc_vxt_pg_key(c, p, first), oc_vxt_pg_rcrd(c, p, first));
  if (to_first == 1) {
    return;  // to lies before the first entry
  } else if (to_first == 0 || first + 1 == used ||
             c->RcrdCompare0(rq->to, oc_vxt_pg_key(c, p, first + 1),
                             oc_vxt_pg_rcrd(c, p, first + 1)) == 1) {
    // to inside the first entry: no later entry starts before it.
    last = first;
  } else if (end - first <= kLinearScanEntries) {
    // A short range: one comparison per entry it copies, on the lines it
    // reads anyway, instead of a search of the whole leaf.
    last = first + 1;
    while (last + 1 < end) {
      const int cmp = c->RcrdCompare0(rq->to, oc_vxt_pg_key(c, p, last + 1),
                                      oc_vxt_pg_rcrd(c, p, last + 1));
      if (cmp == 1) {
        break;
      }
      last++;
      if (cmp == 0) {
        break;
      }
    }
  } else {
    last = oc_vxt_pg_leaf_le(c, p, rq->to);
  }
  if (last < first) {
    return;
  }
  const int start = *rq->count;
  for (int k = first; k <= last && *rq->count < rq->max; k++) {
    uint8_t* okey = rq->keys + size_t(*rq->count) * c->key_size;
    uint8_t* orec = rq->rcrds + size_t(*rq->count) * rq->stride;
    const uint8_t* key = oc_vxt_pg_key(c, p, k);
    const uint8_t* rec = key + c->key_size;
    if (k == first || k == last) {
      Oc_vxt_key* keys[3] = {nullptr, okey, nullptr};
      Oc_vxt_rcrd* rcrds[3] = {nullptr, orec, nullptr};
      c->RcrdBoundSplit(key, rec, from, rq->to, keys, rcrds);
    } else {
      memcpy(okey, key, c->key_size);
      memcpy(orec, rec, c->RcrdValueSize(key, rec));
    }
    (*rq->count)++;
  }
  if (c->VxtMarkShared != nullptr && LeafShared(wu, st, leaf.ent(), p)) {
    for (int n = start; n < *rq->count; n++) {
      Oc_vxt_key* key = rq->keys + size_t(n) * c->key_size;
      Oc_vxt_rcrd* rec = rq->rcrds + size_t(n) * rq->stride;
      c->VxtMarkShared(&key, &rec, 1);
    }
  }
}

}  // namespace

TSK_ReturnStatus oc_vxt_op_lookup_range_b(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_lookup_req* rq) {
  const Oc_vxt_cfg* c = state->cfg;
  *rq->count = 0;
  if (rq->max <= 0 || c->KeyCompare(rq->from, rq->to) == -1) {
    return TSK_OK;
  }
  OcVxtBuf cur(c->key_size);
  OcVxtBuf next(c->key_size);
  memcpy(cur.data(), rq->from, c->key_size);
  // Each pass reads the leaf of cur. Every extent overlapping [cur, next) lies
  // in that leaf, next being the separator after the path taken, so the
  // following pass starts there.
  while (*rq->count < rq->max) {
    OcVxtHold node(wu, state);
    TSK_ReturnStatus s = node.GetSl(state->root_block, kOcVxtRootLevel);
    if (s != TSK_OK) {
      return s;
    }
    bool has_next = false;
    while (!oc_vxt_pg_is_leaf(node.p())) {
      const uint8_t* p = node.p();
      const int i = std::max(0, oc_vxt_pg_index_le(c, p, cur.data()));
      if (i + 1 < oc_vxt_pg_used(p)) {
        memcpy(next.data(), oc_vxt_pg_key(c, p, i + 1), c->key_size);
        has_next = true;
      }
      OcVxtHold child(wu, state);
      if ((s = child.GetChildSl(p, i)) != TSK_OK) {
        return s;
      }
      node = std::move(child);
    }
    ScanLeaf(wu, state, node, cur.data(), rq);
    if (!has_next || c->KeyCompare(next.data(), rq->to) == -1) {
      break;
    }
    if (c->KeyCompare(cur.data(), next.data()) != 1) {
      // Separators that do not ascend along the key space: a damaged tree.
      Warning("VXT: separator does not follow the lookup's position\n");
      return OC_VXT_BAD_NODE;
    }
    memcpy(cur.data(), next.data(), c->key_size);
  }
  return TSK_OK;
}

TSK_ReturnStatus oc_vxt_lookup_range_b(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* from,
                                       const Oc_vxt_key* to, int max, uint8_t* keys, uint8_t* rcrds,
                                       uint64_t stride, int* count) {
  Oc_vxt_lookup_req rq{from, to, max, keys, rcrds, stride, count};
  return oc_vxt_op_lookup_range_b(wu, state, &rq);
}

// ---- Reverse lookup and prefetch ----

namespace {

// Appends the leaf's extents overlapping [from, to] from the last to the
// first, the two ends cut to the range.
void ScanLeafReverse(Oc_wu* wu, const Oc_vxt_state* st, const OcVxtHold& leaf, const void* to,
                     Oc_vxt_lookup_req* rq) {
  const Oc_vxt_cfg* c = st->cfg;
  const uint8_t* p = leaf.p();
  const int first = oc_vxt_pg_leaf_ge(c, p, rq->from);
  const int last = oc_vxt_pg_leaf_le(c, p, to);
  if (first < 0 || last < 0 || last < first) {
    return;
  }
  const int start = *rq->count;
  for (int k = last; k >= first && *rq->count < rq->max; k--) {
    uint8_t* okey = rq->keys + size_t(*rq->count) * c->key_size;
    uint8_t* orec = rq->rcrds + size_t(*rq->count) * rq->stride;
    const uint8_t* key = oc_vxt_pg_key(c, p, k);
    const uint8_t* rec = key + c->key_size;
    if (k == first || k == last) {
      Oc_vxt_key* keys[3] = {nullptr, okey, nullptr};
      Oc_vxt_rcrd* rcrds[3] = {nullptr, orec, nullptr};
      c->RcrdBoundSplit(key, rec, rq->from, to, keys, rcrds);
    } else {
      memcpy(okey, key, c->key_size);
      memcpy(orec, rec, c->RcrdValueSize(key, rec));
    }
    (*rq->count)++;
  }
  if (c->VxtMarkShared != nullptr && LeafShared(wu, st, leaf.ent(), p)) {
    for (int n = start; n < *rq->count; n++) {
      Oc_vxt_key* key = rq->keys + size_t(n) * c->key_size;
      Oc_vxt_rcrd* rec = rq->rcrds + size_t(n) * rq->stride;
      c->VxtMarkShared(&key, &rec, 1);
    }
  }
}

}  // namespace

TSK_ReturnStatus oc_vxt_op_lookup_range_reverse_b(Oc_wu* wu, Oc_vxt_state* state,
                                                  Oc_vxt_lookup_req* rq) {
  const Oc_vxt_cfg* c = state->cfg;
  *rq->count = 0;
  if (rq->max <= 0 || c->KeyCompare(rq->from, rq->to) == -1) {
    return TSK_OK;
  }
  OcVxtBuf to(c->key_size);
  OcVxtBuf sep(c->key_size);
  memcpy(to.data(), rq->to, c->key_size);
  // Each pass reads the leaf of `to`; every extent at or above the lower
  // bound of that leaf (its separator) and not above `to` lies in it, so the
  // next pass ends just below the separator.
  while (*rq->count < rq->max) {
    OcVxtHold node(wu, state);
    TSK_ReturnStatus s = node.GetSl(state->root_block, kOcVxtRootLevel);
    if (s != TSK_OK) {
      return s;
    }
    // sep: the deepest separator on the path that is not above `to`; every
    // key from it to `to` lies in the leaf reached.
    bool has_sep = false;
    bool leftmost = true;
    while (!oc_vxt_pg_is_leaf(node.p())) {
      const uint8_t* p = node.p();
      const int le = oc_vxt_pg_index_le(c, p, to.data());
      const int i = std::max(0, le);
      if (le >= 0) {
        memcpy(sep.data(), oc_vxt_pg_key(c, p, le), c->key_size);
        has_sep = true;
        leftmost = leftmost && le == 0;
      }
      OcVxtHold child(wu, state);
      if ((s = child.GetChildSl(p, i)) != TSK_OK) {
        return s;
      }
      node = std::move(child);
    }
    ScanLeafReverse(wu, state, node, to.data(), rq);
    // Nothing lies below the leftmost leaf, nor below `from`.
    if (!has_sep || leftmost || c->KeyCompare(sep.data(), rq->from) != -1) {
      break;
    }
    OcVxtBuf below(c->key_size);
    c->KeyDec(sep.data(), below.data());
    if (c->KeyCompare(below.data(), to.data()) != 1) {
      // Separators that do not descend along the key space: a damaged tree.
      Warning("VXT: separator does not precede the reverse lookup's position\n");
      return OC_VXT_BAD_NODE;
    }
    memcpy(to.data(), below.data(), c->key_size);
  }
  return TSK_OK;
}

TSK_ReturnStatus oc_vxt_lookup_range_reverse_b(Oc_wu* wu, Oc_vxt_state* state,
                                               const Oc_vxt_key* from, const Oc_vxt_key* to,
                                               int max, uint8_t* keys, uint8_t* rcrds,
                                               uint64_t stride, int* count) {
  Oc_vxt_lookup_req rq{from, to, max, keys, rcrds, stride, count};
  return oc_vxt_op_lookup_range_reverse_b(wu, state, &rq);
}

TSK_ReturnStatus oc_vxt_op_prefetch_range_b(Oc_wu* wu, Oc_vxt_state* state,
                                            const Oc_vxt_key* from, const Oc_vxt_key* to) {
  const Oc_vxt_cfg* c = state->cfg;
  if (c->KeyCompare(from, to) == -1) {
    return TSK_OK;
  }
  OcVxtBuf cur(c->key_size);
  OcVxtBuf next(c->key_size);
  memcpy(cur.data(), from, c->key_size);
  // The passes of the range lookup, reading each leaf that overlaps the
  // range once and copying nothing out.
  for (;;) {
    OcVxtHold node(wu, state);
    TSK_ReturnStatus s = node.GetSl(state->root_block, kOcVxtRootLevel);
    if (s != TSK_OK) {
      return s;
    }
    bool has_next = false;
    while (!oc_vxt_pg_is_leaf(node.p())) {
      const uint8_t* p = node.p();
      const int i = std::max(0, oc_vxt_pg_index_le(c, p, cur.data()));
      if (i + 1 < oc_vxt_pg_used(p)) {
        memcpy(next.data(), oc_vxt_pg_key(c, p, i + 1), c->key_size);
        has_next = true;
      }
      OcVxtHold child(wu, state);
      if ((s = child.GetChildSl(p, i)) != TSK_OK) {
        return s;
      }
      node = std::move(child);
    }
    if (!has_next || c->KeyCompare(next.data(), to) == -1) {
      return TSK_OK;
    }
    if (c->KeyCompare(cur.data(), next.data()) != 1) {
      Warning("VXT: separator does not follow the lookup's position\n");
      return OC_VXT_BAD_NODE;
    }
    memcpy(cur.data(), next.data(), c->key_size);
  }
}

TSK_ReturnStatus oc_vxt_op_prefetch_b(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* key) {
  const Oc_vxt_cfg* c = state->cfg;
  OcVxtHold node(wu, state);
  TSK_ReturnStatus s = node.GetSl(state->root_block, kOcVxtRootLevel);
  while (s == TSK_OK && !oc_vxt_pg_is_leaf(node.p())) {
    const uint8_t* p = node.p();
    const int i = std::max(0, oc_vxt_pg_index_le(c, p, key));
    OcVxtHold child(wu, state);
    if ((s = child.GetChildSl(p, i)) == TSK_OK) {
      node = std::move(child);
    }
  }
  return s;
}

// ---- Cursors ----

namespace {

const Oc_vxt_cfg* Cfg(const Oc_vxt_cursor* cu) { return cu->state->cfg; }

uint8_t* Page(const Oc_vxt_cursor* cu, int level) {
  return Cfg(cu)->page_hdr(cu->path[level].node);
}

// The key points into the page itself, so it is valid only while that node stays held by the path.
void SetKey(Oc_vxt_cursor* cu, int level) {
  Oc_vxt_cursor_elem& e = cu->path[level];
  e.key = oc_vxt_pg_key(Cfg(cu), Page(cu, level), e.index);
}

// Drops the path below `level`.
void Truncate(Oc_vxt_cursor* cu, int level) {
  while (cu->levels > level + 1) {
    cu->levels--;
    Cfg(cu)->release_node(cu->wu, cu->path[cu->levels].node);
    cu->path[cu->levels].node = nullptr;
  }
}

// The root stays held with no key. oc_vxt_cursor_key then returns null whether the root is a leaf
// or an index, and the exit still has a node to release.
void Exhaust(Oc_vxt_cursor* cu) {
  Truncate(cu, 0);
  cu->path[0].key = nullptr;
}

// Appends the node of `block` to the path: the root, or a child one level
// below the deepest node. The get checks that level, so a path is never
// longer than the root's level + 1, which the flags keep within the path.
TSK_ReturnStatus Push(Oc_vxt_cursor* cu, uint64_t block) {
  assert(cu->levels < kOcVxtCursorMaxLevels);
  const int want = cu->levels == 0 ? kOcVxtRootLevel : OcVxtChildLevel(Page(cu, cu->levels - 1));
  OcVxtHold h(cu->wu, cu->state);
  TSK_ReturnStatus s = h.GetSl(block, want);
  if (s != TSK_OK) {
    return s;
  }
  Oc_vxt_ent* e = h.Detach();
  Oc_vxt_cursor_elem& el = cu->path[cu->levels];
  el.node = e;
  el.level = oc_vxt_pg_level(Cfg(cu)->page_hdr(e));
  el.index = 0;
  el.key = nullptr;
  cu->levels++;
  return TSK_OK;
}

bool Deepest(const Oc_vxt_cursor* cu) { return oc_vxt_pg_is_leaf(Page(cu, cu->levels - 1)); }

// From the node at `level`, down along entry 0 to a leaf.
bool DescendFirst(Oc_vxt_cursor* cu, int level) {
  for (int l = level; !oc_vxt_pg_is_leaf(Page(cu, l)); l++) {
    const Oc_vxt_cfg* c = Cfg(cu);
    TSK_ReturnStatus s = Push(cu, oc_vxt_pg_child(c, Page(cu, l), cu->path[l].index));
    if (s != TSK_OK) {
      // The false result alone could also mean the end of the tree, so the error is kept in the
      // cursor for callers to check.
      cu->status = s;
      Exhaust(cu);
      return false;
    }
    SetKey(cu, l + 1);
  }
  return true;
}

// Moves to the next entry at `level` or, when it has none, at the nearest
// level above that has one, then down along entry 0.
bool StepAt(Oc_vxt_cursor* cu, int level) {
  // From the last entry of a leaf under parent entry 0 of 2, the loop climbs one level, drops the
  // leaf, moves the parent to entry 1 and descends to the first entry of that child.
  for (int l = level; l >= 0; l--) {
    Oc_vxt_cursor_elem& e = cu->path[l];
    if (e.index + 1 < oc_vxt_pg_used(Page(cu, l))) {
      Truncate(cu, l);
      e.index++;
      SetKey(cu, l);
      return DescendFirst(cu, l);
    }
  }
  Exhaust(cu);
  return false;
}

uint64_t BlockAt(const Oc_vxt_cursor* cu, int level) {
  return Cfg(cu)->page_disk_addr(cu->path[level].node);
}

}  // namespace

TSK_ReturnStatus init_vxt_tree_cursor(Oc_wu* wu, Oc_vxt_state* state, uint64_t root_block,
                                      const Oc_vxt_key* key, Oc_vxt_cursor** out) {
  const Oc_vxt_cfg* c = state->cfg;
  auto* cu = new (std::nothrow) Oc_vxt_cursor{};
  if (cu == nullptr) {
    return TSK_NO_MEMORY;
  }
  cu->wu = wu;
  cu->state = state;
  // A failed first push has taken no node, so a plain delete is enough here; later failures must
  // go through exit_vxt_tree_cursor.
  TSK_ReturnStatus s = Push(cu, root_block);
  if (s != TSK_OK) {
    delete cu;
    return s;
  }
  cu->root = cu->path[0].node;
  bool advance = false;
  for (;;) {
    const int l = cu->levels - 1;
    const uint8_t* p = Page(cu, l);
    const int used = oc_vxt_pg_used(p);
    if (used == 0) {  // an empty root leaf
      cu->path[l].key = nullptr;
      break;
    }
    int lo = 0;
    int hi = used;
    while (lo < hi) {  // first entry not below key
      int mid = lo + (hi - lo) / 2;
      if (c->KeyCompare(oc_vxt_pg_key(c, p, mid), key) > 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    int i = lo;
    const bool leaf = oc_vxt_pg_is_leaf(p);
    // When every entry is below the key, an index node uses its last child, while a leaf rests on
    // its last entry and steps on afterwards. With separators 10, 20, 30, key 25 finds 30 and
    // backs up to 20; key 20 matches and stays.
    if (i == used) {
      i = used - 1;
      advance = leaf;
    } else if (!leaf && i > 0 && c->KeyCompare(key, oc_vxt_pg_key(c, p, i)) == 1) {
      i--;  // the child that holds key
    }
    cu->path[l].index = i;
    SetKey(cu, l);
    if (leaf) {
      break;
    }
    if ((s = Push(cu, oc_vxt_pg_child(c, p, i))) != TSK_OK) {
      exit_vxt_tree_cursor(cu);
      return s;
    }
  }
  if (advance) {
    oc_vxt_next_key(cu);
    // Running off the end is a valid result, a cursor without a key; only a recorded error fails
    // the call.
    if (cu->status != TSK_OK) {
      s = cu->status;
      exit_vxt_tree_cursor(cu);
      return s;
    }
  }
  *out = cu;
  return TSK_OK;
}

// Returns 0 both at the end and on a failed read; the cursor's status tells them apart.
int oc_vxt_next_key(Oc_vxt_cursor* cu) {
  if (oc_vxt_cursor_key(cu) == nullptr) {
    return 0;
  }
  return StepAt(cu, cu->levels - 1) ? 1 : 0;
}

void exit_vxt_tree_cursor(Oc_vxt_cursor* cu) {
  if (cu == nullptr) {
    return;
  }
  Truncate(cu, 0);
  // Truncate keeps level 0, so the root is released separately.
  if (cu->levels == 1) {
    Cfg(cu)->release_node(cu->wu, cu->path[0].node);
  }
  delete cu;
}

// An exhausted cursor over an index root still has a path, but it does not end in a leaf, hence
// the test. The pointer is into the held leaf and lasts until the cursor moves or exits.
const Oc_vxt_key* oc_vxt_cursor_key(const Oc_vxt_cursor* cu) {
  return cu->levels > 0 && Deepest(cu) ? cu->path[cu->levels - 1].key : nullptr;
}

const Oc_vxt_rcrd* oc_vxt_cursor_rcrd(const Oc_vxt_cursor* cu) {
  const uint8_t* key = static_cast<const uint8_t*>(oc_vxt_cursor_key(cu));
  return key != nullptr ? key + Cfg(cu)->key_size : nullptr;
}

// ---- Differ ----

namespace {

// The side without an entry stays null. The pointers refer to the cursors' current leaves, so the
// callback must use them before either cursor steps. Only reports consume budget; equal entries
// are free.
void Report(Oc_vxt_differ* d, int kind) {
  Oc_vxt_diff_report r{kind, nullptr, nullptr, nullptr, nullptr};
  if (kind != OC_VXT_DIFF_ONLY_SECOND) {
    r.key1 = oc_vxt_cursor_key(d->cursor1);
    r.rcrd1 = oc_vxt_cursor_rcrd(d->cursor1);
  }
  if (kind != OC_VXT_DIFF_ONLY_FIRST) {
    r.key2 = oc_vxt_cursor_key(d->cursor2);
    r.rcrd2 = oc_vxt_cursor_rcrd(d->cursor2);
  }
  d->report(d->arg, d->cursor1, d->cursor2, &r);
  d->budget--;
  d->reports++;
}

// While both cursors sit in the same leaf block, step both past the largest
// subtree they share.
void SkipShared(Oc_vxt_cursor* a, Oc_vxt_cursor* b) {
  while (oc_vxt_cursor_key(a) != nullptr && oc_vxt_cursor_key(b) != nullptr &&
         BlockAt(a, a->levels - 1) == BlockAt(b, b->levels - 1)) {
    if (BlockAt(a, 0) == BlockAt(b, 0)) {
      Exhaust(a);
      Exhaust(b);
      return;
    }
    int up = 0;
    // Levels are counted up from the leaf, since the trees may differ in height. If leaf and
    // parent match but the grandparents do not, up is 2 and both step at the grandparent, past the
    // whole shared parent.
    while (up < a->levels && up < b->levels &&
           BlockAt(a, a->levels - 1 - up) == BlockAt(b, b->levels - 1 - up)) {
      up++;
    }
    if (up == a->levels || up == b->levels) {
      // One root inside the other tree: nothing left to tell apart.
      Exhaust(a);
      Exhaust(b);
      return;
    }
    // Both cursors move before either result is tested, or one would stay behind on the shared
    // subtree.
    const bool moved_a = StepAt(a, a->levels - 1 - up);
    const bool moved_b = StepAt(b, b->levels - 1 - up);
    if (!moved_a || !moved_b) {
      return;
    }
  }
}

TSK_ReturnStatus CursorStatus(const Oc_vxt_differ* d) {
  return d->cursor1->status != TSK_OK ? d->cursor1->status : d->cursor2->status;
}

}  // namespace

TSK_ReturnStatus oc_vxt_tree_differ(Oc_vxt_differ* d) {
  const Oc_vxt_cfg* c = Cfg(d->cursor1);
  // Cursors are stepped past each reported entry before this test, so a later call with new budget
  // resumes at the following entry.
  while (d->budget > 0 && CursorStatus(d) == TSK_OK) {
    SkipShared(d->cursor1, d->cursor2);
    const Oc_vxt_key* a = oc_vxt_cursor_key(d->cursor1);
    const Oc_vxt_key* b = oc_vxt_cursor_key(d->cursor2);
    if (a == nullptr && b == nullptr) {
      break;
    }
    if (a == nullptr) {
      Report(d, OC_VXT_DIFF_ONLY_SECOND);
      oc_vxt_next_key(d->cursor2);
      continue;
    }
    if (b == nullptr) {
      Report(d, OC_VXT_DIFF_ONLY_FIRST);
      oc_vxt_next_key(d->cursor1);
      continue;
    }
    // A merge by key: with 10 in the first tree and 15 in the second, 10 is reported as only in
    // the first and that cursor alone steps. Equal keys are settled by their records, and both
    // step.
    const int order = c->KeyCompare(a, b);
    if (order == 1) {
      Report(d, OC_VXT_DIFF_ONLY_FIRST);
      oc_vxt_next_key(d->cursor1);
    } else if (order == -1) {
      Report(d, OC_VXT_DIFF_ONLY_SECOND);
      oc_vxt_next_key(d->cursor2);
    } else {
      if (c->FileRcrdCompare(a, oc_vxt_cursor_rcrd(d->cursor1), b,
                             oc_vxt_cursor_rcrd(d->cursor2)) != OC_VXT_CMP_EQUAL) {
        Report(d, OC_VXT_DIFF_CHANGED);
      }
      oc_vxt_next_key(d->cursor1);
      oc_vxt_next_key(d->cursor2);
    }
  }
  // TSK_OK covers both finished trees and a spent budget.
  return CursorStatus(d);
}

// ---- Snapshot-deletion extent walk ----

namespace {

// Moves the cursor past every subtree on its path that the deletion filter
// rejects.
void SkipRejected(Oc_vxt_cursor* cu, void* filter_arg) {
  const Oc_vxt_cfg* c = Cfg(cu);
  if (c->deletion_filter == nullptr) {
    return;
  }
  for (int l = 1; l < cu->levels && oc_vxt_cursor_key(cu) != nullptr;) {
    if (c->deletion_filter(filter_arg, cu->wu, cu->path[l].node) != 0) {
      l++;
      continue;
    }
    if (!StepAt(cu, l - 1)) {
      return;
    }
    l = 1;  // the step may have replaced the path from a higher level
  }
}

// Steps the second cursor past the extents that end before (k1, r1) and
// compares those that overlap it; one that reaches past its end stays.
void CompareOverlaps(const Oc_vxt_cfg* c, Oc_wu* wu, Oc_vxt_snap_walk* w, Oc_vxt_cursor* cu2,
                     const Oc_vxt_key* k1, const Oc_vxt_rcrd* r1) {
  for (const Oc_vxt_key* k2; (k2 = oc_vxt_cursor_key(cu2)) != nullptr;) {
    const Oc_vxt_rcrd* r2 = oc_vxt_cursor_rcrd(cu2);
    const Oc_vxt_cmp rel = c->RcrdCompare(k2, r2, k1, r1);
    if (rel == OC_VXT_CMP_GRT) {
      return;
    }
    if (rel != OC_VXT_CMP_SML) {
      w->compare(w->arg, wu, k1, r1, k2, r2);
      if (rel == OC_VXT_CMP_FULLY_COVERS || rel == OC_VXT_CMP_PART_OVERLAP_GRT) {
        return;
      }
    }
    oc_vxt_next_key(cu2);
  }
}

}  // namespace

TSK_ReturnStatus oc_vxt_snap_delete_extents(Oc_wu* wu, Oc_vxt_state* state, uint64_t root,
                                            uint64_t other_root, Oc_vxt_snap_walk* w) {
  const Oc_vxt_cfg* c = state->cfg;
  w->visited = 0;
  // Both cursors start at their tree's first key: entry 0 of its root.
  OcVxtBuf first(c->key_size);
  {
    OcVxtHold r(wu, state);
    TSK_ReturnStatus s = r.GetSl(root, kOcVxtRootLevel);
    if (s != TSK_OK) {
      return s;
    }
    if (oc_vxt_pg_used(r.p()) == 0) {
      return TSK_OK;
    }
    memcpy(first.data(), oc_vxt_pg_key(c, r.p(), 0), c->key_size);
  }
  Oc_vxt_cursor* cu = nullptr;
  TSK_ReturnStatus s = init_vxt_tree_cursor(wu, state, root, first.data(), &cu);
  if (s != TSK_OK) {
    return s;
  }
  Oc_vxt_cursor* cu2 = nullptr;
  if (other_root != 0 && w->compare != nullptr) {
    OcVxtBuf first2(c->key_size);
    bool empty = false;
    {
      OcVxtHold r(wu, state);
      s = r.GetSl(other_root, kOcVxtRootLevel);
      if (s == TSK_OK) {
        empty = oc_vxt_pg_used(r.p()) == 0;
        if (!empty) {
          memcpy(first2.data(), oc_vxt_pg_key(c, r.p(), 0), c->key_size);
        }
      }
    }
    if (s == TSK_OK && !empty) {
      s = init_vxt_tree_cursor(wu, state, other_root, first2.data(), &cu2);
    }
    if (s != TSK_OK) {
      exit_vxt_tree_cursor(cu);
      return s;
    }
  }
  SkipRejected(cu, w->filter_arg);
  for (const Oc_vxt_key* k; (k = oc_vxt_cursor_key(cu)) != nullptr;) {
    const Oc_vxt_rcrd* r = oc_vxt_cursor_rcrd(cu);
    if (cu2 != nullptr) {
      CompareOverlaps(c, wu, w, cu2, k, r);
      if (cu2->status != TSK_OK) {
        break;
      }
    }
    w->visited++;
    if (w->visit(w->arg, wu, k, r) == 0) {
      break;
    }
    oc_vxt_next_key(cu);
    SkipRejected(cu, w->filter_arg);
  }
  s = cu->status != TSK_OK ? cu->status : cu2 != nullptr ? cu2->status : TSK_OK;
  exit_vxt_tree_cursor(cu);
  exit_vxt_tree_cursor(cu2);
  return s;
}
