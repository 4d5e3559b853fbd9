// Insert of one extent. Each descent inserts the part of the extent that falls
// into one leaf, splitting full nodes on the way down so that a split never
// climbs back up; the root page never moves.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "kolm/btree/vxt.h"
#include "kolm/btree/vxt_internal.h"
#include "kolm/btree/vxt_node.h"
#include "kolm/platform/log.h"

bool OcVxtSameAsOld(const Oc_vxt_cfg* c, const uint8_t* leaf, const void* key,
                    const void* expected) {
  const int used = oc_vxt_pg_used(leaf);
  if (used == 0 || c->KeyCompare(key, oc_vxt_pg_key(c, leaf, 0)) == 1) {
    return false;
  }
  const int k = oc_vxt_pg_leaf_le(c, leaf, key);
  if (k < 0) {
    return false;
  }
  const uint8_t* ek = oc_vxt_pg_key(c, leaf, k);
  const uint8_t* er = ek + c->key_size;
  if (c->RcrdCompare0(key, ek, er) != 0) {
    return false;
  }
  OcVxtBuf end(c->key_size);
  c->RcrdEndOffset(key, expected, end.data());
  OcVxtBuf mk(c->key_size);
  OcVxtBuf mr(c->max_value_size);
  Oc_vxt_key* keys[3] = {nullptr, mk.data(), nullptr};
  Oc_vxt_rcrd* rcrds[3] = {nullptr, mr.data(), nullptr};
  const Oc_vxt_cmp rel = c->RcrdBoundSplit(ek, er, key, end.data(), keys, rcrds);
  if ((rel != OC_VXT_CMP_EQUAL && rel != OC_VXT_CMP_FULLY_COVERS) || keys[1] == nullptr) {
    return false;
  }
  const uint64_t size = c->RcrdValueSize(mk.data(), mr.data());
  return size == c->RcrdValueSize(key, expected) && memcmp(mr.data(), expected, size) == 0;
}

bool oc_vxt_nd_is_rcrd_same_as_old(Oc_wu* /*wu*/, Oc_vxt_state* state, Oc_vxt_ent* leaf,
                                   const Oc_vxt_key* key, const Oc_vxt_rcrd* expected) {
  return OcVxtSameAsOld(state->cfg, state->cfg->page_hdr(leaf), key, expected);
}

// Places one extent in repeated passes: oc_vxt_op_insert_range_b chops off the units already
// stored and calls Descend for the rest. On the way down Descend narrows an exclusive upper bound
// from the separators, cuts the extent to it and hands it to InsertIntoLeaf, which clears the
// overlapped range first. Units placed and replaced travel back in Descent and are summed. An
// older tail that finds no room waits in the shared overflow and goes in last. KeyCompare yields 1
// when its first argument sorts lower, -1 when higher, so comparing a key with its increment
// exposes a wrap.
bool OcVxtKeySucc(const Oc_vxt_cfg* c, const void* key, void* out) {
  c->KeyInc(key, out);
  return c->KeyCompare(key, out) == 1;
}

// The parent must have room for one more entry; Descend ensures this by splitting full index nodes
// before it enters them. An entry is the key followed directly by the 64-bit block number.
void OcVxtIndexReplaceW2(const Oc_vxt_cfg* c, uint8_t* parent, int index, const OcVxtHold& left,
                         const OcVxtHold& right) {
  uint8_t* entry = oc_vxt_pg_key(c, parent, index);
  memcpy(entry, oc_vxt_pg_key(c, left.p(), 0), c->key_size);
  OcVxtStore64(entry + c->key_size, left.block());
  oc_vxt_pg_index_insert(c, parent, index + 1, oc_vxt_pg_key(c, right.p(), 0), right.block());
}

TSK_ReturnStatus OcVxtSplit(OcVxtHold& node, OcVxtHold* sibling, const OcVxtHold* parent,
                            int index) {
  const Oc_vxt_cfg* c = node.state()->cfg;
  TSK_ReturnStatus s = sibling->AllocBeside(node.p());
  if (s != TSK_OK) {
    return s;
  }
  if (c->log_node_split != nullptr && OcVxtLogLoud(node.state())) {
    c->log_node_split(node.wu(), node.ent(), sibling->ent(),
                      parent != nullptr ? parent->ent() : nullptr, index);
  }
  const int at = oc_vxt_pg_split_point(c, node.p());
  oc_vxt_pg_move(c, node.p(), at, oc_vxt_pg_used(node.p()), sibling->p(), false, false);
  return TSK_OK;
}

uint64_t OcVxtPlaceInLeaf(OcVxtHold& leaf, const uint8_t* key, const uint8_t* rec,
                          OcVxtOverflow* overflow) {
  const Oc_vxt_cfg* c = leaf.state()->cfg;
  uint8_t* p = leaf.p();
  if (oc_vxt_pg_used(p) == 0) {
    oc_vxt_pg_leaf_append(c, p, key, rec);
    return 0;
  }
  // The first entry containing or after key: none when key lies beyond the
  // leaf's last unit, and where the new entry goes when it overlaps nothing,
  // which this one search tells for most inserts.
  const int at = oc_vxt_pg_leaf_ge(c, p, key);
  if (at < 0) {
    oc_vxt_pg_leaf_append(c, p, key, rec);
    return 0;
  }
  OcVxtBuf end(c->key_size);
  c->RcrdEndOffset(key, rec, end.data());
  if ( c->RcrdCompare0(end.data(), oc_vxt_pg_key(c, p, at), oc_vxt_pg_rcrd(c, p, at)) == 1 &&
      (oc_vxt_pg_is_root(p) || oc_vxt_pg_used(p) >= c->min_entries - 1 ||
       c->RcrdExtLength(key, rec) < 2)) {
    oc_vxt_pg_leaf_append(c, p, key, rec);
    oc_vxt_pg_rotate_last_to(p, oc_vxt_pg_used(p), at);
    return 0;
  }
  const int cells = oc_vxt_pg_cells_of(c, key, rec);
  const uint64_t removed = OcVxtLeafRemoveRange(leaf.wu(), c, p, key, end.data(), overflow, cells);
  const int used = oc_vxt_pg_used(p);
  if (!oc_vxt_pg_is_root(p) && used < c->min_entries - 1 && c->RcrdExtLength(key, rec) >= 2) {
    // A non-root leaf keeps two entries: the new extent goes in as two pieces.
    const int n = c->min_entries - used;
    std::vector<OcVxtBuf> keys;
    std::vector<OcVxtBuf> rcrds;
    std::vector<Oc_vxt_key*> kp;
    std::vector<Oc_vxt_rcrd*> rp;
    for (int i = 0; i < n; i++) {
      keys.emplace_back(c->key_size);
      rcrds.emplace_back(c->max_value_size);
    }
    for (int i = 0; i < n; i++) {
      kp.push_back(keys[i].data());
      rp.push_back(rcrds[i].data());
    }
    c->RcrdSplitIntoSub(key, rec, n, kp.data(), rp.data());
    for (int i = n - 1; i >= 0; i--) {
      int pos = oc_vxt_pg_leaf_ge(c, p, kp[i]);
      oc_vxt_pg_leaf_append(c, p, kp[i], rp[i]);
      if (pos >= 0) {
        oc_vxt_pg_rotate_last_to(p, oc_vxt_pg_used(p), pos);
      }
    }
    return removed;
  }
  const int pos = oc_vxt_pg_leaf_ge(c, p, key);
  oc_vxt_pg_leaf_append(c, p, key, rec);
  if (pos >= 0) {
    oc_vxt_pg_rotate_last_to(p, oc_vxt_pg_used(p), pos);
  }
  return removed;
}

namespace {

// The root's entries go to two new children; the root becomes their parent.
// A root at the last level the flags can number stays as it is.
TSK_ReturnStatus SplitRoot(OcVxtHold& root) {
  Oc_vxt_state* st = root.state();
  const Oc_vxt_cfg* c = st->cfg;
  if (oc_vxt_pg_level(root.p()) == kOcVxtMaxLevels - 1) {
    Warning("VXT: block %lu: full root at level %d, the last a node can number\n",
            static_cast<unsigned long>(root.block()), oc_vxt_pg_level(root.p()));
    return TSK_LIMIT_EXCEEDED;
  }
  OcVxtHold left(root.wu(), st);
  OcVxtHold right(root.wu(), st);
  TSK_ReturnStatus s = left.AllocBeside(root.p());
  if (s == TSK_OK) {
    s = right.AllocBeside(root.p());
  }
  if (s != TSK_OK) {
    return s;
  }
  uint8_t* p = root.p();
  const int at = oc_vxt_pg_split_point(c, p);
  const int used = oc_vxt_pg_used(p);
  oc_vxt_pg_move(c, p, 0, at, left.p(), false, true);
  oc_vxt_pg_move(c, p, at, used, right.p(), false, true);
  if (c->log_root_split != nullptr && OcVxtLogLoud(st)) {
    c->log_root_split(root.wu(), root.ent(), left.ent(), right.ent());
  }
  oc_vxt_pg_init(c, p, true, false, oc_vxt_pg_level(p) + 1);
  oc_vxt_pg_index_insert(c, p, 0, oc_vxt_pg_key(c, left.p(), 0), left.block());
  oc_vxt_pg_index_insert(c, p, 1, oc_vxt_pg_key(c, right.p(), 0), right.block());
  if (st->height != 0) {
    st->height++;
  }
  return TSK_OK;
}

// Puts (key, rec) into the leaf after removing what it overlaps there;
// returns the units removed.
uint64_t InsertIntoLeaf(OcVxtHold& leaf, const uint8_t* key, const uint8_t* rec,
                        OcVxtOverflow* overflow) {
  const Oc_vxt_cfg* c = leaf.state()->cfg;
  const uint64_t removed = OcVxtPlaceInLeaf(leaf, key, rec, overflow);
  if (c->log_leaf_insert != nullptr) {
    c->log_leaf_insert(leaf.wu(), leaf.ent(), key, rec, leaf.block(), c->key_size,
                       static_cast<int>(c->RcrdValueSize(key, rec)));
  }
  return removed;
}

struct Descent {
  uint64_t inserted = 0;
  uint64_t replaced = 0;
  const uint8_t* expected = nullptr;  // compare mode: insert only over this record
  bool skipped = false;               // compare mode: nothing inserted
};

// The first unit the leaf reached may not hold, absent at the end of the key
// space; lowered at each level to the next entry's key.
struct Bound {
  explicit Bound(const Oc_vxt_cfg* c) : key(c->key_size) {}
  OcVxtBuf key;
  bool present = false;
};

// Bound of the extent alone: the unit after its end.
void InitBound(const Oc_vxt_cfg* c, const uint8_t* key, const uint8_t* rec, Bound* b) {
  OcVxtBuf end(c->key_size);
  c->RcrdEndOffset(key, rec, end.data());
  b->present = OcVxtKeySucc(c, end.data(), b->key.data());
}

void LowerBound(const Oc_vxt_cfg* c, const uint8_t* sep, Bound* b) {
  memcpy(b->key.data(), sep, c->key_size);
  b->present = true;
}

// Lowers the entry 0 key of an index node to key when key lies below it.
void LowerMinKey(OcVxtHold& node, const uint8_t* key) {
  const Oc_vxt_cfg* c = node.state()->cfg;
  if (c->KeyCompare(key, oc_vxt_pg_key(c, node.p(), 0)) == 1) {
    memcpy(oc_vxt_pg_key(c, node.p(), 0), key, c->key_size);
    if (c->log_min_key != nullptr) {
      c->log_min_key(node.wu(), node.ent(), node.block(), key, c->key_size);
    }
  }
}

// The insert into the leaf a descent reached (not the root), held exclusive
// and with room: the record is cut at the bound first.
void FinishInLeaf(OcVxtHold& leaf, const uint8_t* key, uint8_t* rec, Bound& bound,
                  OcVxtOverflow* overflow, Descent* d) {
  const Oc_vxt_cfg* c = leaf.state()->cfg;
  const bool reaches_bound = bound.present && c->RcrdCompare0(bound.key.data(), key, rec) != -1;
  if (d->expected != nullptr &&
      (reaches_bound || !OcVxtSameAsOld(c, leaf.p(), key, d->expected))) {
    d->skipped = true;
    return;
  }
  if (reaches_bound) {
    c->RcrdChopTop(key, rec, bound.key.data());
  }
  d->inserted = c->RcrdExtLength(key, rec);
  d->replaced = InsertIntoLeaf(leaf, key, rec, overflow);
}

// The descent below `node`, an index node held exclusive, dirty, not full and
// whose entry 0 key is not above key.
TSK_ReturnStatus DescendBelow(OcVxtHold& node, const uint8_t* key, uint8_t* rec, Bound& bound,
                              OcVxtOverflow* overflow, Descent* d) {
  Oc_wu* wu = node.wu();
  Oc_vxt_state* st = node.state();
  const Oc_vxt_cfg* c = st->cfg;
  TSK_ReturnStatus s;
  for (;;) {
    uint8_t* p = node.p();
    const int i = std::max(0, oc_vxt_pg_index_le(c, p, key));
    if (i + 1 < oc_vxt_pg_used(p)) {
      LowerBound(c, oc_vxt_pg_key(c, p, i + 1), &bound);
    }
    OcVxtHold child(wu, st);
    if ((s = child.GetChildForWrite(node, i)) != TSK_OK) {
      return s;
    }
    OcVxtHold sibling(wu, st);
    if (!oc_vxt_pg_is_leaf(child.p())) {
      LowerMinKey(child, key);
      if (oc_vxt_pg_used(child.p()) >= c->index_fanout) {
        if ((s = OcVxtSplit(child, &sibling, &node, i)) != TSK_OK) {
          return s;
        }
        OcVxtIndexReplaceW2(c, p, i, child, sibling);
        const uint8_t* sep = oc_vxt_pg_key(c, sibling.p(), 0);
        if (c->KeyCompare(key, sep) != 1) {
          child = std::move(sibling);
        } else {
          LowerBound(c, sep, &bound);
        }
      }
      node = std::move(child);
      continue;
    }
    bool split = false;
    bool into_sibling = false;
    if (oc_vxt_pg_full_for_insert(c, child.p(), key, rec)) {
      if ((s = OcVxtSplit(child, &sibling, &node, i)) != TSK_OK) {
        return s;
      }
      split = true;
      const uint8_t* sep = oc_vxt_pg_key(c, sibling.p(), 0);
      if (c->KeyCompare(key, sep) != 1) {
        into_sibling = true;
      } else {
        LowerBound(c, sep, &bound);
      }
    }
    FinishInLeaf(into_sibling ? sibling : child, key, rec, bound, overflow, d);
    if (split) {
      // Both separators become the leaves' current first keys.
      OcVxtIndexReplaceW2(c, p, i, child, sibling);
    }
    return TSK_OK;
  }
}

// The descent from the root, held exclusive and dirty.
TSK_ReturnStatus DescendFromRoot(OcVxtHold& node, const uint8_t* key, uint8_t* rec, Bound& bound,
                                 OcVxtOverflow* overflow, Descent* d) {
  const Oc_vxt_cfg* c = node.state()->cfg;
  TSK_ReturnStatus s;
  if (oc_vxt_pg_full_for_insert(c, node.p(), key, rec) && (s = SplitRoot(node)) != TSK_OK) {
    return s;
  }
  if (oc_vxt_pg_is_leaf(node.p())) {
    if (d->expected != nullptr && !OcVxtSameAsOld(c, node.p(), key, d->expected)) {
      d->skipped = true;
      return TSK_OK;
    }
    d->inserted = c->RcrdExtLength(key, rec);
    d->replaced = InsertIntoLeaf(node, key, rec, overflow);
    return TSK_OK;
  }
  LowerMinKey(node, key);
  return DescendBelow(node, key, rec, bound, overflow, d);
}

// One descent with (key, rec), every node taken exclusive; rec is cut back
// to the part that fits into the leaf reached.
TSK_ReturnStatus Descend(Oc_wu* wu, Oc_vxt_state* st, const uint8_t* key, uint8_t* rec,
                         OcVxtOverflow* overflow, Descent* d) {
  OcVxtHold node(wu, st);
  TSK_ReturnStatus s = node.GetForWrite(st->root_block, nullptr, 0, kOcVxtRootLevel);
  if (s != TSK_OK) {
    return s;
  }
  Bound bound(st->cfg);
  InitBound(st->cfg, key, rec, &bound);
  return DescendFromRoot(node, key, rec, bound, overflow, d);
}

// The same descent with shared holds down to the first node it changes. That
// node is upgraded, with its parent first when the change reaches the parent
// (a split or a copy), and the descent goes on exclusive from the highest
// node upgraded. TSK_RETRY, nothing changed, when an upgraded node changed
// while it was not held.
TSK_ReturnStatus DescendShared(Oc_wu* wu, Oc_vxt_state* st, const uint8_t* key, uint8_t* rec,
                               OcVxtOverflow* overflow, Descent* d) {
  const Oc_vxt_cfg* c = st->cfg;
  OcVxtHold node(wu, st);
  TSK_ReturnStatus s = node.GetSl(st->root_block, kOcVxtRootLevel);
  if (s != TSK_OK) {
    return s;
  }
  Bound bound(c);
  InitBound(c, key, rec, &bound);
  if (oc_vxt_pg_is_leaf(node.p()) || oc_vxt_pg_full_for_insert(c, node.p(), key, rec) ||
      c->KeyCompare(key, oc_vxt_pg_key(c, node.p(), 0)) == 1) {
    if ((s = node.Upgrade(kOcVxtRootLevel, nullptr, 0, true)) != TSK_OK) {
      return s;
    }
    return DescendFromRoot(node, key, rec, bound, overflow, d);
  }
  int node_want = kOcVxtRootLevel;
  for (;;) {
    const uint8_t* p = node.p();
    const int i = std::max(0, oc_vxt_pg_index_le(c, p, key));
    if (i + 1 < oc_vxt_pg_used(p)) {
      LowerBound(c, oc_vxt_pg_key(c, p, i + 1), &bound);
    }
    OcVxtHold child(wu, st);
    if ((s = child.GetChildSl(p, i)) != TSK_OK) {
      return s;
    }
    const bool leaf = oc_vxt_pg_is_leaf(child.p());
    bool copy = false;
    bool raise = false;
    if ((s = child.CopyNeeded(&copy, &raise)) != TSK_OK) {
      return s;
    }
    const bool grows = leaf ? oc_vxt_pg_full_for_insert(c, child.p(), key, rec)
                            : oc_vxt_pg_used(child.p()) >= c->index_fanout;
    if (copy || grows) {
      // The change reaches this node: it goes exclusive, and so does the rest.
      child.Release();
      if ((s = node.Upgrade(node_want, nullptr, 0, false)) != TSK_OK) {
        return s;
      }
      return DescendBelow(node, key, rec, bound, overflow, d);
    }
    const int child_want = OcVxtChildLevel(p);
    if (leaf || c->KeyCompare(key, oc_vxt_pg_key(c, child.p(), 0)) == 1) {
      // Only the child changes; the parent stays shared until it is upgraded,
      // so a copy that would repoint the parent is a retry.
      if ((s = child.Upgrade(child_want, nullptr, 0, false)) != TSK_OK) {
        return s;
      }
      node.Release();
      if (leaf) {
        FinishInLeaf(child, key, rec, bound, overflow, d);
        return TSK_OK;
      }
      LowerMinKey(child, key);
      return DescendBelow(child, key, rec, bound, overflow, d);
    }
    node = std::move(child);
    node_want = child_want;
  }
}

// One descent, shared first while the optimistic attempts last: each
// TSK_RETRY of an upgrade starts the descent over.
TSK_ReturnStatus RunDescent(Oc_wu* wu, Oc_vxt_state* st, const uint8_t* key, uint8_t* rec,
                            OcVxtOverflow* overflow, Descent* d) {
  for (int attempt = 0; attempt < st->cfg->optimistic_attempts; attempt++) {
    TSK_ReturnStatus s = DescendShared(wu, st, key, rec, overflow, d);
    if (s != TSK_RETRY) {
      return s;
    }
  }
  return Descend(wu, st, key, rec, overflow, d);
}

}  // namespace

TSK_ReturnStatus oc_vxt_op_insert_range_b(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* key,
                                          const Oc_vxt_rcrd* rec, uint64_t* replaced) {
  const Oc_vxt_cfg* c = state->cfg;
  if (replaced != nullptr) {
    *replaced = 0;
  }
  const uint64_t value_size = c->RcrdValueSize(key, rec);
  if (value_size > static_cast<uint64_t>(c->max_value_size)) {
    Warning("VXT: record of %lu bytes exceeds the largest of %d\n",
            static_cast<unsigned long>(value_size), c->max_value_size);
    return TSK_BAD_PARAM;
  }
  const uint64_t total = c->RcrdExtLength(key, rec);
  OcVxtBuf k(c->key_size);
  OcVxtRecBuf r(c->max_value_size);
  OcVxtOverflow overflow;
  uint64_t done = 0;
  uint64_t sum = 0;
  for (;;) {
    memcpy(k.data(), key, c->key_size);
    memcpy(r.data(), rec, value_size);
    if (done > 0) {
      c->RcrdChopLength(k.data(), r.data(), done);
    }
    Descent d;
    TSK_ReturnStatus s = RunDescent(wu, state, k.data(), r.data(), &overflow, &d);
    if (s != TSK_OK) {
      return s;
    }
    assert(d.inserted > 0);
    done += d.inserted;
    sum += d.replaced;
    if (done >= total || d.inserted == 0) {
      break;
    }
  }
  // The tail of an older extent lies past the new one's end: a plain insert
  // into a gap.
  if (overflow.present) {
    TSK_ReturnStatus s =
        oc_vxt_op_insert_range_b(wu, state, overflow.key.data(), overflow.rec.data(), nullptr);
    if (s != TSK_OK) {
      return s;
    }
  }
  if (replaced != nullptr) {
    *replaced = sum;
  }
  return TSK_OK;
}

TSK_ReturnStatus oc_vxt_op_comp_and_set_b(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* key,
                                          const Oc_vxt_rcrd* rec, const Oc_vxt_rcrd* expected) {
  const Oc_vxt_cfg* c = state->cfg;
  const uint64_t value_size = c->RcrdValueSize(key, rec);
  if (value_size > static_cast<uint64_t>(c->max_value_size)) {
    Warning("VXT: record of %lu bytes exceeds the largest of %d\n",
            static_cast<unsigned long>(value_size), c->max_value_size);
    return TSK_BAD_PARAM;
  }
  OcVxtBuf k(c->key_size);
  OcVxtBuf r(c->max_value_size);
  memcpy(k.data(), key, c->key_size);
  memcpy(r.data(), rec, value_size);
  OcVxtOverflow overflow;
  Descent d;
  d.expected = static_cast<const uint8_t*>(expected);
  TSK_ReturnStatus s = RunDescent(wu, state, k.data(), r.data(), &overflow, &d);
  if (s != TSK_OK) {
    return s;
  }
  if (overflow.present &&
      (s = oc_vxt_op_insert_range_b(wu, state, overflow.key.data(), overflow.rec.data(),
                                    nullptr)) != TSK_OK) {
    return s;
  }
  return d.skipped ? TSK_RETRY : TSK_OK;
}

TSK_ReturnStatus oc_vxt_insert_range_b(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* key,
                                       const Oc_vxt_rcrd* rec) {
  return oc_vxt_op_insert_range_b(wu, state, key, rec, nullptr);
}
