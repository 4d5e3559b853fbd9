// Removal of a key range. Extents inside the range leave the tree, extents
// across a bound are cut, and subtrees the range covers are deleted whole.
// Afterwards the nodes along the two bounds are refilled from or merged with
// their neighbours, and a root left with one child collapses.
#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "kolm/btree/vxt.h"
#include "kolm/btree/vxt_internal.h"
#include "kolm/btree/vxt_node.h"

namespace {

// Piece buffers of the calling thread for cutting one entry; nothing in
// between can suspend the fiber.
struct Pieces {
  std::vector<uint8_t> keys;
  std::vector<uint8_t> rcrds;
  Oc_vxt_key* key[3];
  Oc_vxt_rcrd* rcrd[3];
};

Pieces& PieceBuffers(const Oc_vxt_cfg* c) {
  thread_local Pieces p;
  p.keys.assign(3 * size_t(c->key_size), 0);
  p.rcrds.assign(3 * size_t(c->max_value_size), 0);
  for (int i = 0; i < 3; i++) {
    p.key[i] = p.keys.data() + i * size_t(c->key_size);
    p.rcrd[i] = p.rcrds.data() + i * size_t(c->max_value_size);
  }
  return p;
}

void Overwrite(const Oc_vxt_cfg* c, uint8_t* p, int pos, const void* key, const void* rec) {
  assert(oc_vxt_pg_cells_of(c, key, rec) == oc_vxt_pg_entry_cells(c, p, pos));
  uint8_t* dst = oc_vxt_pg_key(c, p, pos);
  memcpy(dst, key, c->key_size);
  memcpy(dst + c->key_size, rec, c->RcrdValueSize(key, rec));
}

// Cuts the entry at pos by [from, to]; returns the units removed.
uint64_t CutEntry(Oc_wu* wu, const Oc_vxt_cfg* c, uint8_t* p, int pos, const void* from,
                  const void* to, OcVxtOverflow* overflow, int reserve) {
  const uint8_t* key = oc_vxt_pg_key(c, p, pos);
  const uint8_t* rec = key + c->key_size;
  const uint64_t len = c->RcrdExtLength(key, rec);
  if (len < 2) {
    if (c->RcrdRelease != nullptr) {
      c->RcrdRelease(wu, key, rec);
    }
    oc_vxt_pg_leaf_free_range(c, p, pos, pos + 1);
    return len;
  }
  Pieces& b = PieceBuffers(c);
  c->RcrdBoundSplit(key, rec, from, to, b.key, b.rcrd);
  uint64_t removed = 0;
  if (b.key[1] != nullptr) {
    if (c->RcrdRelease != nullptr) {
      c->RcrdRelease(wu, b.key[1], b.rcrd[1]);
    }
    removed = c->RcrdExtLength(b.key[1], b.rcrd[1]);
  }
  const bool head = b.key[0] != nullptr;
  const bool tail = b.key[2] != nullptr;
  if (head) {
    Overwrite(c, p, pos, b.key[0], b.rcrd[0]);
  } else if (tail) {
    Overwrite(c, p, pos, b.key[2], b.rcrd[2]);
  } else {
    oc_vxt_pg_leaf_free_range(c, p, pos, pos + 1);
  }
  if (head && tail) {
    const int cells = oc_vxt_pg_cells_of(c, b.key[2], b.rcrd[2]);
    if (oc_vxt_pg_free_cells(p) >= cells + reserve) {
      oc_vxt_pg_leaf_append(c, p, b.key[2], b.rcrd[2]);
      oc_vxt_pg_rotate_last_to(p, oc_vxt_pg_used(p), pos + 1);
    } else {
      const size_t vsize = c->RcrdValueSize(b.key[2], b.rcrd[2]);
      const uint8_t* tk = static_cast<const uint8_t*>(b.key[2]);
      const uint8_t* tr = static_cast<const uint8_t*>(b.rcrd[2]);
      overflow->present = true;
      overflow->key.assign(tk, tk + c->key_size);
      overflow->rec.assign(tr, tr + vsize);
    }
  }
  return removed;
}

}  // namespace

uint64_t OcVxtLeafRemoveRange(Oc_wu* wu, const Oc_vxt_cfg* c, uint8_t* p, const void* from,
                              const void* to, OcVxtOverflow* overflow, int reserve) {
  const int first = oc_vxt_pg_leaf_ge(c, p, from);
  const int last = oc_vxt_pg_leaf_le(c, p, to);
  if (first < 0 || last < 0 || last < first) {
    return 0;
  }
  if (first == last) {
    return CutEntry(wu, c, p, first, from, to, overflow, reserve);
  }
  // Entry last can keep only a tail and entry first only a head: neither
  // needs a new entry.
  uint64_t removed = CutEntry(wu, c, p, last, from, to, overflow, reserve);
  for (int k = first + 1; k < last; k++) {
    const uint8_t* key = oc_vxt_pg_key(c, p, k);
    if (c->RcrdRelease != nullptr) {
      c->RcrdRelease(wu, key, key + c->key_size);
    }
    removed += c->RcrdExtLength(key, key + c->key_size);
  }
  oc_vxt_pg_leaf_free_range(c, p, first + 1, last);
  return removed + CutEntry(wu, c, p, first, from, to, overflow, reserve);
}

namespace {

struct Removal {
  Oc_wu* wu;
  Oc_vxt_state* st;
  const Oc_vxt_cfg* c;
  const void* from;
  const void* to;
  OcVxtOverflow overflow;
  // Compare mode: a leaf loses [from, to] only while it holds this record
  // there; otherwise nothing is removed and `mismatch` is set.
  const void* expected = nullptr;
  bool mismatch = false;

  OcVxtHold Hold() { return OcVxtHold(wu, st); }
};

// [from, to] holds every unit of the node.
bool Covered(const Removal& r, const uint8_t* p) {
  if (oc_vxt_pg_used(p) == 0) {
    return false;
  }
  OcVxtBuf end(r.c->key_size);
  return r.c->KeyCompare(r.from, oc_vxt_pg_key(r.c, p, 0)) != -1 &&
         r.c->KeyCompare(r.to, oc_vxt_pg_max_ofs(r.c, p, end.data())) != 1;
}

// Removes the range below the node; a node the range covers whole is only
// reported, its parent deletes it.
TSK_ReturnStatus RemoveBelow(Removal& r, OcVxtHold& node, uint64_t* removed, bool* covered) {
  const Oc_vxt_cfg* c = r.c;
  uint8_t* p = node.p();
  *covered = false;
  if (oc_vxt_pg_is_leaf(p)) {
    if (r.expected != nullptr && !OcVxtSameAsOld(c, p, r.from, r.expected)) {
      r.mismatch = true;
      return TSK_OK;
    }
    if (Covered(r, p)) {
      *covered = true;
      *removed += oc_vxt_pg_leaf_length(c, p);
    } else {
      if (c->log_leaf_remove != nullptr) {
        c->log_leaf_remove(r.wu, node.ent(), r.from, r.to, node.block(), c->key_size);
      }
      *removed += OcVxtLeafRemoveRange(r.wu, c, p, r.from, r.to, &r.overflow, 0);
    }
    return TSK_OK;
  }
  const int i = std::max(0, oc_vxt_pg_index_le(c, p, r.from));
  const int j = oc_vxt_pg_index_le(c, p, r.to);
  int first = -1;
  int last = -1;
  for (int k = i; k <= j; k++) {
    OcVxtHold child = r.Hold();
    TSK_ReturnStatus s = child.GetChildForWrite(node, k);
    bool child_covered = false;
    if (s == TSK_OK) {
      s = RemoveBelow(r, child, removed, &child_covered);
    }
    if (s != TSK_OK) {
      return s;
    }
    if (child_covered) {
      first = first < 0 ? k : first;
      last = k;
    }
  }
  if (first < 0) {
    return TSK_OK;
  }
  if (first == 0 && last == oc_vxt_pg_used(p) - 1) {
    *covered = true;
    return TSK_OK;
  }
  for (int k = first; k <= last; k++) {
    OcVxtHold child = r.Hold();
    TSK_ReturnStatus s = child.GetChildXl(p, k);
    if (s == TSK_OK) {
      s = OcVxtDeleteSubtree(child);
    }
    if (s != TSK_OK) {
      return s;
    }
  }
  if (c->log_index_remove != nullptr) {
    c->log_index_remove(r.wu, node.ent(), first, last);
  }
  oc_vxt_pg_index_remove_range(c, p, first, last + 1);
  return TSK_OK;
}

void SetSeparator(const Oc_vxt_cfg* c, uint8_t* parent, int index, const OcVxtHold& child) {
  memcpy(oc_vxt_pg_key(c, parent, index), oc_vxt_pg_key(c, child.p(), 0), c->key_size);
}

// Appends the neighbour's entries to the child (to its front for a left
// neighbour) and drops the neighbour's block; the parent's entry `gone`
// goes, the child's entry gets the child's first key.
TSK_ReturnStatus Merge(const Oc_vxt_cfg* c, const OcVxtHold& parent_node, OcVxtHold& child,
                       int child_index, OcVxtHold& neighbour, int gone, bool left) {
  uint8_t* parent = parent_node.p();
  oc_vxt_pg_move(c, neighbour.p(), 0, oc_vxt_pg_used(neighbour.p()), child.p(), left, true);
  TSK_ReturnStatus s = neighbour.Dealloc();
  if (c->log_merge != nullptr) {
    c->log_merge(child.wu(), child.ent(), parent_node.ent(), child_index, gone);
  }
  SetSeparator(c, parent, child_index, child);
  oc_vxt_pg_index_remove_range(c, parent, gone, gone + 1);
  return s;
}

// Moves entries of the neighbour to the child until it holds at least
// minimum + 2 entries: about half of the neighbour's surplus, fewer when the
// child's cells would not take them.
void Rebalance(const Oc_vxt_cfg* c, const OcVxtHold& parent, int index, OcVxtHold& neighbour,
               OcVxtHold& child, bool from_left) {
  uint8_t* nb = neighbour.p();
  uint8_t* ch = child.p();
  const int nb_used = oc_vxt_pg_used(nb);
  const int need = c->min_entries + 2 - oc_vxt_pg_used(ch);
  const int want = std::max((nb_used - c->min_entries + 1) / 2, need);
  const bool leaf = oc_vxt_pg_is_leaf(ch);
  int n = 0;
  int cells = 0;
  while (n < want) {
    const int k = from_left ? nb_used - 1 - n : n;
    if (leaf) {
      const int more = oc_vxt_pg_entry_cells(c, nb, k);
      if (n >= need && cells + more > oc_vxt_pg_free_cells(ch)) {
        break;
      }
      cells += more;
    }
    n++;
  }
  if (c->log_rebalance != nullptr && OcVxtLogLoud(child.state())) {
    c->log_rebalance(child.wu(), neighbour.ent(), child.ent(), parent.ent(), from_left ? 0 : 1, n,
                     index);
  }
  if (from_left) {
    oc_vxt_pg_move(c, nb, nb_used - n, nb_used, ch, true, false);
  } else {
    oc_vxt_pg_move(c, nb, 0, n, ch, false, false);
  }
}

// Refills child k of the node (both held) from a neighbour, or merges them,
// when the child holds fewer than minimum + 2 entries. *index is the child's
// index afterwards.
TSK_ReturnStatus UnderflowFix(Removal& r, OcVxtHold& node, int k, OcVxtHold& child, int* index) {
  const Oc_vxt_cfg* c = r.c;
  uint8_t* p = node.p();
  *index = k;
  const int cu = oc_vxt_pg_used(child.p());
  if (cu >= c->min_entries + 2) {
    return TSK_OK;
  }
  const int used = oc_vxt_pg_used(p);
  OcVxtHold left = r.Hold();
  OcVxtHold right = r.Hold();
  TSK_ReturnStatus s;
  if (k > 0 && (s = left.GetChildForWrite(node, k - 1)) != TSK_OK) {
    return s;
  }
  if (k < used - 1 && (s = right.GetChildForWrite(node, k + 1)) != TSK_OK) {
    return s;
  }
  const int full = 2 * c->min_entries + 2;
  if (left.held() && oc_vxt_pg_used(left.p()) + cu >= full) {
    Rebalance(c, node, k, left, child, true);
    SetSeparator(c, p, k, child);
  } else if (right.held() && oc_vxt_pg_used(right.p()) + cu >= full) {
    Rebalance(c, node, k, right, child, false);
    SetSeparator(c, p, k + 1, right);
  } else if (left.held()) {
    *index = k - 1;
    return Merge(c, node, child, k, left, k - 1, true);
  } else if (right.held()) {
    return Merge(c, node, child, k, right, k + 1, false);
  }
  return TSK_OK;
}

// Down from a node along key, refilling each child on the way.
TSK_ReturnStatus PathFix(Removal& r, OcVxtHold node, const void* key) {
  const Oc_vxt_cfg* c = r.c;
  while (!oc_vxt_pg_is_leaf(node.p())) {
    uint8_t* p = node.p();
    const int k = std::max(0, oc_vxt_pg_index_le(c, p, key));
    OcVxtHold child = r.Hold();
    TSK_ReturnStatus s = child.GetChildForWrite(node, k);
    int ignored;
    if (s == TSK_OK) {
      s = UnderflowFix(r, node, k, child, &ignored);
    }
    if (s != TSK_OK) {
      return s;
    }
    node = std::move(child);
  }
  return TSK_OK;
}

enum class PairKind { kNone, kSingle, kMoved, kMerged, kBothFull };

struct Pair {
  explicit Pair(Removal& r) : x(r.Hold()), c(r.Hold()), d(r.Hold()) {}
  PairKind kind = PairKind::kNone;
  OcVxtHold x;  // the answered child
  int xi = -1;
  OcVxtHold c;  // both full: the children of from and of to
  OcVxtHold d;
};

// The children of from and of to below the node. Two of them are neighbours
// (the children between were deleted as covered): with few entries they
// merge, else one entry moves across so that from and to fall into one
// child; when neither can take an entry both are answered.
TSK_ReturnStatus BoundaryPair(Removal& r, OcVxtHold& node, Pair* pr) {
  const Oc_vxt_cfg* c = r.c;
  uint8_t* p = node.p();
  const int ci = oc_vxt_pg_index_le(c, p, r.from);
  const int di = oc_vxt_pg_index_le(c, p, r.to);
  TSK_ReturnStatus s;
  if (di < 0) {
    pr->kind = PairKind::kNone;
    return TSK_OK;
  }
  if (ci < 0 || ci == di) {
    pr->kind = PairKind::kSingle;
    pr->xi = di;
    return pr->x.GetChildForWrite(node, di);
  }
  assert(di == ci + 1);
  if ((s = pr->c.GetChildForWrite(node, ci)) != TSK_OK ||
      (s = pr->d.GetChildForWrite(node, di)) != TSK_OK) {
    return s;
  }
  const int cu = oc_vxt_pg_used(pr->c.p());
  const int du = oc_vxt_pg_used(pr->d.p());
  if (cu + du <= 2 * c->min_entries + 1) {
    pr->kind = PairKind::kMerged;
    pr->xi = ci;
    s = Merge(c, node, pr->c, ci, pr->d, di, false);
    pr->x = std::move(pr->c);
    return s;
  }
  // Towards the one with fewer entries.
  const bool to_d = du < cu;
  OcVxtHold& giver = to_d ? pr->c : pr->d;
  OcVxtHold& taker = to_d ? pr->d : pr->c;
  const int k = to_d ? cu - 1 : 0;
  if (!oc_vxt_pg_can_take(c, taker.p(), giver.p(), k)) {
    pr->kind = PairKind::kBothFull;
    return TSK_OK;
  }
  if (c->log_key_move != nullptr && OcVxtLogLoud(r.st)) {
    const uint8_t* mk = oc_vxt_pg_key(c, giver.p(), k);
    const bool leaf = oc_vxt_pg_is_leaf(giver.p());
    c->log_key_move(r.wu, node.ent(), taker.ent(), giver.ent(), to_d ? di : ci, mk,
                    mk + c->key_size, c->key_size,
                    leaf ? static_cast<int>(c->RcrdValueSize(mk, mk + c->key_size)) : 8,
                    to_d ? 0 : 1, leaf);
  }
  oc_vxt_pg_move(c, giver.p(), k, k + 1, taker.p(), to_d, false);
  SetSeparator(c, p, di, pr->d);
  pr->kind = PairKind::kMoved;
  pr->xi = to_d ? di : ci;
  pr->x = std::move(taker);
  giver.Release();
  return TSK_OK;
}

TSK_ReturnStatus FixBothFull(Removal& r, Pair& pr) {
  TSK_ReturnStatus s = PathFix(r, std::move(pr.c), r.from);
  if (s != TSK_OK) {
    return s;
  }
  return PathFix(r, std::move(pr.d), r.to);
}

// The root's lone child moves up into the root; one too big for the root is
// split instead.
TSK_ReturnStatus Collapse(Removal& r, OcVxtHold& root) {
  const Oc_vxt_cfg* c = r.c;
  uint8_t* p = root.p();
  OcVxtHold child = r.Hold();
  // Taken for write: a child shared with another tree is copied first, so
  // its children's references are raised before the root takes its entries.
  TSK_ReturnStatus s = child.GetChildForWrite(root, 0);
  if (s != TSK_OK) {
    return s;
  }
  const uint8_t* cp = child.p();
  const bool leaf = oc_vxt_pg_is_leaf(cp);
  const int size = leaf ? oc_vxt_pg_leaf_used_cells(c, cp) : oc_vxt_pg_used(cp);
  if (size > c->root_fanout) {
    OcVxtHold sibling = r.Hold();
    if ((s = OcVxtSplit(child, &sibling, &root, 0)) != TSK_OK) {
      return s;
    }
    OcVxtIndexReplaceW2(c, p, 0, child, sibling);
    return TSK_OK;
  }
  if (c->log_copy_into_root != nullptr && OcVxtLogLoud(r.st)) {
    c->log_copy_into_root(r.wu, root.ent(), child.ent());
  }
  oc_vxt_pg_init(c, p, true, leaf, oc_vxt_pg_level(cp));
  oc_vxt_pg_move(c, child.p(), 0, oc_vxt_pg_used(cp), p, false, true);
  if (r.st->height != 0) {
    r.st->height--;
  }
  return child.Dealloc();
}

// Down from x (a child of the node above) along the two bounds.
TSK_ReturnStatus WalkDown(Removal& r, OcVxtHold x) {
  OcVxtHold above = r.Hold();
  while (!oc_vxt_pg_is_leaf(x.p())) {
    Pair pr(r);
    TSK_ReturnStatus s = BoundaryPair(r, x, &pr);
    if (s != TSK_OK || pr.kind == PairKind::kNone) {
      return s;
    }
    if (pr.kind == PairKind::kBothFull) {
      above.Release();
      x.Release();
      return FixBothFull(r, pr);
    }
    OcVxtHold y = std::move(pr.x);
    int yi = pr.xi;
    if ((s = UnderflowFix(r, x, yi, y, &yi)) != TSK_OK) {
      return s;
    }
    if (oc_vxt_pg_used(y.p()) < r.c->min_entries + 2 &&
        (s = UnderflowFix(r, x, yi, y, &yi)) != TSK_OK) {
      return s;
    }
    above = std::move(x);
    x = std::move(y);
  }
  return TSK_OK;
}

TSK_ReturnStatus Repair(Removal& r, OcVxtHold& root) {
  const Oc_vxt_cfg* c = r.c;
  for (;;) {
    uint8_t* p = root.p();
    if (oc_vxt_pg_is_leaf(p)) {
      return TSK_OK;
    }
    TSK_ReturnStatus s;
    if (oc_vxt_pg_used(p) == 1) {
      if ((s = Collapse(r, root)) != TSK_OK) {
        return s;
      }
      continue;
    }
    Pair pr(r);
    if ((s = BoundaryPair(r, root, &pr)) != TSK_OK || pr.kind == PairKind::kNone) {
      return s;
    }
    if (pr.kind == PairKind::kBothFull) {
      return FixBothFull(r, pr);
    }
    if (oc_vxt_pg_used(p) == 1) {
      continue;
    }
    if (oc_vxt_pg_used(pr.x.p()) < c->min_entries + 2) {
      int ignored;
      if ((s = UnderflowFix(r, root, pr.xi, pr.x, &ignored)) != TSK_OK) {
        return s;
      }
      continue;
    }
    if (pr.kind != PairKind::kSingle) {
      // from and to now lie in one child: the next pass answers it alone.
      continue;
    }
    return WalkDown(r, std::move(pr.x));
  }
}

}  // namespace

namespace {

TSK_ReturnStatus RemoveRange(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* from,
                             const Oc_vxt_key* to, const Oc_vxt_rcrd* expected,
                             uint64_t* removed) {
  const Oc_vxt_cfg* c = state->cfg;
  uint64_t sum = 0;
  if (removed != nullptr) {
    *removed = 0;
  }
  if (c->KeyCompare(from, to) == -1) {
    return TSK_OK;
  }
  Removal r{wu, state, c, from, to, {}};
  r.expected = expected;
  TSK_ReturnStatus s;
  {
    OcVxtHold root(wu, state);
    if ((s = root.GetForWrite(state->root_block, nullptr, 0, kOcVxtRootLevel)) != TSK_OK) {
      return s;
    }
    if (oc_vxt_pg_is_leaf(root.p())) {
      if (expected != nullptr && !OcVxtSameAsOld(c, root.p(), from, expected)) {
        return TSK_RETRY;
      }
      if (c->log_leaf_remove != nullptr) {
        c->log_leaf_remove(wu, root.ent(), from, to, root.block(), c->key_size);
      }
      sum = OcVxtLeafRemoveRange(wu, c, root.p(), from, to, &r.overflow, 0);
    } else {
      bool covered = false;
      if ((s = RemoveBelow(r, root, &sum, &covered)) != TSK_OK) {
        return s;
      }
      if (covered) {
        if ((s = OcVxtDeleteAllBelow(root)) != TSK_OK) {
          return s;
        }
        oc_vxt_nd_create_root(state, root.ent());
      } else if (sum > 0 && (s = Repair(r, root)) != TSK_OK) {
        return s;
      }
      if (r.mismatch) {
        return TSK_RETRY;
      }
    }
  }
  if (r.overflow.present &&
      (s = oc_vxt_op_insert_range_b(wu, state, r.overflow.key.data(), r.overflow.rec.data(),
                                    nullptr)) != TSK_OK) {
    return s;
  }
  if (removed != nullptr) {
    *removed = sum;
  }
  return TSK_OK;
}

}  // namespace

TSK_ReturnStatus oc_vxt_op_remove_range_b(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* from,
                                          const Oc_vxt_key* to, uint64_t* removed) {
  return RemoveRange(wu, state, from, to, nullptr, removed);
}

TSK_ReturnStatus oc_vxt_op_comp_and_remove_b(Oc_wu* wu, Oc_vxt_state* state,
                                             const Oc_vxt_key* key, const Oc_vxt_rcrd* expected,
                                             uint64_t* removed) {
  const Oc_vxt_cfg* c = state->cfg;
  OcVxtBuf end(c->key_size);
  c->RcrdEndOffset(key, expected, end.data());
  return RemoveRange(wu, state, key, end.data(), expected, removed);
}

TSK_ReturnStatus oc_vxt_remove_range_b(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* from,
                                       const Oc_vxt_key* to) {
  return oc_vxt_op_remove_range_b(wu, state, from, to, nullptr);
}

bool oc_vxt_range_last_key(const Oc_vxt_state* state, const Oc_vxt_key* start,
                           const Oc_vxt_key* end, Oc_vxt_key* last) {
  const Oc_vxt_cfg* c = state->cfg;
  if (c->KeyCompare(start, end) != 1) {
    return false;
  }
  c->KeyDec(end, last);
  return true;
}
