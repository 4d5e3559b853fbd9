// The node level of the extent tree: reading and changing one node page, or a
// node and its neighbour, for callers that walk the tree themselves. What
// both sister trees do alike is in oc_tree_api.h; the search of a leaf by
// extent, the cut of a leaf's extents by a range and the overwriting insert
// into a leaf are this tree's own.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kolm/btree/oc_xt.h"
#include "kolm/btree/oc_xt_internal.h"
#include "kolm/platform/log.h"

using oc_xt_internal::Api;
using oc_xt_internal::Cut;
using oc_xt_internal::Eng;
using oc_xt_internal::Ext;
using oc_xt_internal::Parts;
using oc_xt_internal::RcrdText;
using oc_xt_internal::XtPolicy;

// ---------------------------------------------------------------------------
// Utilities

int oc_xt_utl_covered(Oc_xt_state* state, Oc_xt_node* node, const void* lo, const void* hi) {
  return Api::Covered(state, node, lo, hi);
}

int oc_xt_leaf_nd_meta_size(void) { return kOcNdHdrSize; }

// ---------------------------------------------------------------------------
// Node level

#define OC_XT_ENG(wu, s) Eng e((wu), (s)->cfg)

namespace {

// Search of a leaf by extent: the extent holding the key, else the insertion
// position among the extents.
oc_tree_internal::SearchResult LeafSearch(Eng& e, uint8_t* pg, const void* key) {
  Oc_xt_cfg* cfg = e.cfg();
  // key_in_rcrd takes the place of a plain key comparison, so a key in the middle of an extent
  // counts as found and not only the extent's first key.
  return e.SearchBy(pg, [&](int k) { return cfg->key_in_rcrd(key, e.Key(pg, k), e.Val(pg, k)); });
}

}  // namespace

void oc_xt_nd_create_root(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node) {
  Api::CreateRoot(wu, state, node);
}

uint8_t* oc_xt_nd_get_root_attrs(Oc_xt_state* state, Oc_xt_node* node) {
  return Api::RootAttrs(state, node);
}

uint8_t* oc_xt_nd_get_kth_key(Oc_xt_state* state, Oc_xt_node* node, int k) {
  return Api::KthKey(state, node, k);
}

int oc_xt_nd_max_ent_in_node(Oc_xt_state* state, Oc_xt_node* node) {
  return Api::MaxEntries(state, node);
}

// Index entries are compared by their key alone, so the engine's own search serves here; only
// leaves need the search by extent.
int oc_xt_nd_index_lookup_ge_key(Oc_xt_state* state, Oc_xt_node* node, const void* key) {
  OC_XT_ENG(nullptr, state);
  return e.Ge(e.P(node), key);
}

// The extent that holds the key, else the first one after it, else -1. With extents 10-19 and
// 30-39, key 35 gives 1, key 25 gives insertion position 1, and key 45 gives position 2, which
// equals the entry count and so becomes -1.
int oc_xt_nd_leaf_lookup_ge_key(Oc_xt_state* state, Oc_xt_node* node, const void* key) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  const auto s = LeafSearch(e, pg, key);
  return s.pos < Eng::Num(pg) ? s.pos : -1;
}

int oc_xt_nd_index_lookup_le_key(Oc_xt_state* state, Oc_xt_node* node, const void* key) {
  OC_XT_ENG(nullptr, state);
  return e.Le(e.P(node), key);
}

// The extent that holds the key, else the last one before it. With extents 10-19 and 30-39, key 25
// has insertion position 1 and gives 0, while key 5 has position 0 and gives -1, meaning that no
// extent starts at or below it.
int oc_xt_nd_leaf_lookup_le_key(Oc_xt_state* state, Oc_xt_node* node, const void* key) {
  OC_XT_ENG(nullptr, state);
  const auto s = LeafSearch(e, e.P(node), key);
  return s.found ? s.pos : s.pos - 1;
}

uint64_t oc_xt_nd_index_lookup_key(Oc_xt_state* state, Oc_xt_node* node, const void* key,
                                   int* pos) {
  return Api::IndexLookupKey(state, node, key, pos);
}

uint64_t oc_xt_nd_index_lookup_min_key(Oc_xt_state* state, Oc_xt_node* node) {
  return Api::IndexEdgeChild(state, node, false);
}

uint8_t* oc_xt_nd_min_key(Oc_xt_state* state, Oc_xt_node* node) {
  return oc_xt_nd_get_kth_key(state, node, 0);
}

// Needs a node with at least one entry, since an empty one would ask for position -1.
uint8_t* oc_xt_nd_max_key(Oc_xt_state* state, Oc_xt_node* node) {
  return oc_xt_nd_get_kth_key(state, node, oc_xt_nd_num_entries(state, node) - 1);
}

// Gives the last key that the node's entries reach. On an empty node out_key is left as it was, so
// the caller has to test for that case itself.
void oc_xt_nd_max_ofs(Oc_xt_state* state, Oc_xt_node* node, void* out_key) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  if (Eng::Num(pg) > 0) XtPolicy::End(e, pg, static_cast<uint8_t*>(out_key));
}

void oc_xt_nd_leaf_get_kth(Oc_xt_state* state, Oc_xt_node* node, int k, uint8_t** key,
                           uint8_t** rcrd) {
  Api::LeafGetKth(state, node, k, key, rcrd);
}

void oc_xt_nd_index_get_kth(Oc_xt_state* state, Oc_xt_node* node, int k, uint8_t** key,
                            uint64_t* addr) {
  Api::IndexGetKth(state, node, k, key, addr);
}

void oc_xt_nd_index_set_kth(Oc_xt_state* state, Oc_xt_node* node, int k, const void* key,
                            uint64_t addr) {
  Api::IndexSetKth(state, node, k, key, addr);
}

void oc_xt_nd_remove_kth(Oc_xt_state* state, Oc_xt_node* node, int k) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  // A position outside the node is ignored without a report, which also lets the range removal
  // below run past the ends.
  if (k >= 0 && k < Eng::Num(pg)) e.RemoveAt(pg, k);
}

void oc_xt_nd_remove_range_of_entries(Oc_xt_state* state, Oc_xt_node* node, int first, int last) {
  // Going from the highest position down keeps the lower ones valid, as each removal shifts the
  // entries after it. Positions 2 to 4 go as 4, 3, 2.
  for (int k = last; k >= first; k--) oc_xt_nd_remove_kth(state, node, k);
}

// Removes the units from lo to hi, both included, and returns their total length. With extents
// 0-9, 10-19 and 20-29 and the range 5 to 24, the last is cut to 25-29, the middle one is dropped
// and the first is cut to 0-4, which gives 5 + 10 + 5 = 20. At most one extent can end up as two,
// and only then is ovf used.
uint64_t oc_xt_nd_leaf_remove_range(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node, const void* lo,
                                    const void* hi, Oc_xt_overflow* ovf) {
  OC_XT_ENG(wu, state);
  Oc_xt_cfg* cfg = state->cfg;
  uint8_t* pg = e.P(node);
  // A result of -1 means that lo lies above hi, so the range is empty.
  if (cfg->key_compare(lo, hi) == -1) return 0;
  const int first = oc_xt_nd_leaf_lookup_ge_key(state, node, lo);
  const int last = oc_xt_nd_leaf_lookup_le_key(state, node, hi);
  // Nothing overlaps when no extent reaches lo or starts after it, when none starts at or below
  // hi, or when the range falls into a gap. With extents 0-9 and 20-29, the range 12 to 15 gives
  // first 1 and last 0.
  if (first < 0 || last < 0 || last < first) return 0;
  uint64_t removed = 0;
  Parts parts(cfg);
  const size_t ks = static_cast<size_t>(cfg->key_size);
  const size_t rs = static_cast<size_t>(cfg->rcrd_size);
  // Cuts the extent at position k; false when it left the node.
  auto cut = [&](int k) {
    // Cut reads from a copy, so the entry in the page stays whole until the part to be kept is
    // written over it.
    Ext copy(cfg);
    memcpy(copy.key.data(), e.Key(pg, k), ks);
    memcpy(copy.rcrd.data(), e.Val(pg, k), rs);
    Cut(cfg, copy.key.data(), copy.rcrd.data(), lo, hi, &parts);
    // The three flags of parts stand for the piece below lo, the piece within the range and the
    // piece above hi. Only the middle one is counted and released; the outer ones still belong to
    // the tree.
    if (parts.has[1]) {
      removed += cfg->rcrd_ext_length(parts.inside.key.data(), parts.inside.rcrd.data());
      XtPolicy::Release(wu, cfg, parts.inside.key.data(), parts.inside.rcrd.data());
    }
    if (!parts.has[0] && !parts.has[2]) {
      e.RemoveAt(pg, k);
      return;
    }
    // One outer piece reuses the slot. It lies within the old extent's units, so the order of the
    // entries holds, but when only the upper piece is left the slot's key rises.
    const Ext& keep = parts.has[0] ? parts.below : parts.above;
    memcpy(e.Key(pg, k), keep.key.data(), ks);
    memcpy(e.Val(pg, k), keep.rcrd.data(), rs);
    // Both outer pieces exist only when the range lies inside a single extent, and then the leaf
    // needs one more slot. Cutting 3 to 5 out of 0-9 leaves 0-2 in slot k and puts 6-9 at k + 1.
    if (parts.has[0] && parts.has[2]) {
      if (!e.Full(pg)) {
        e.InsertAt(pg, k + 1, parts.above.key.data(), parts.above.rcrd.data());
      } else if (ovf != nullptr) {
        // The upper piece is now in ovf alone, and the caller has to insert it elsewhere. The flag
        // is only ever set to 1 here, so the caller must clear it before the call.
        memcpy(ovf->key, parts.above.key.data(), ks);
        memcpy(ovf->rcrd, parts.above.rcrd.data(), rs);
        ovf->flag = 1;
      } else {
        // Nowhere to keep it: the caller broke the precondition.
        Warning("OC_XT: upper part of a cut extent lost: leaf full, no overflow record\n");
      }
    }
  };
  // When one extent spans both bounds it must be cut once only; a second cut would work on a slot
  // that was already changed or removed.
  if (first == last) {
    cut(first);
    return removed;
  }
  // The work goes from the last extent to the first, so that a removal does not move the positions
  // still to be handled.
  cut(last);
  // Extents strictly between first and last lie wholly inside the range, so they need no cut and
  // go as they are.
  for (int k = last - 1; k > first; k--) {
    removed += cfg->rcrd_ext_length(e.Key(pg, k), e.Val(pg, k));
    XtPolicy::Release(wu, cfg, e.Key(pg, k), e.Val(pg, k));
    e.RemoveAt(pg, k);
  }
  cut(first);
  return removed;
}

// Meant for a leaf, because each entry's value is read as an extent record. An empty leaf gives 0.
uint64_t oc_xt_nd_leaf_length(Oc_xt_state* state, Oc_xt_node* node) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  uint64_t len = 0;
  for (int k = 0; k < Eng::Num(pg); k++)
    len += state->cfg->rcrd_ext_length(e.Key(pg, k), e.Val(pg, k));
  return len;
}

// Writes the extent over whatever the leaf holds in its units and returns the length overwritten.
// The removal may add one entry and the insert another, so the leaf needs two free slots
// beforehand; oc_xt_nd_is_full_for_insert tests for that.
uint64_t oc_xt_nd_insert_into_leaf(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node, const void* key,
                                   const void* rcrd) {
  OC_XT_ENG(wu, state);
  Oc_xt_cfg* cfg = state->cfg;
  uint8_t* pg = e.P(node);
  const int n = Eng::Num(pg);
  std::vector<uint8_t> end(static_cast<size_t>(cfg->key_size));
  if (n > 0) oc_xt_nd_max_ofs(state, node, end.data());
  // An extent that starts after the leaf's last unit overlaps nothing and is appended without a
  // search. The test for n == 0 comes first because end was not filled in for an empty leaf.
  if (n == 0 || cfg->key_compare(key, end.data()) == -1) {
    e.InsertAt(pg, n, key, rcrd);
    return 0;
  }
  std::vector<uint8_t> last(static_cast<size_t>(cfg->key_size));
  cfg->rcrd_end_offset(key, rcrd, last.data());
  // No overflow record is passed, so this relies on the free slots the caller has made sure of.
  const uint64_t removed = oc_xt_nd_leaf_remove_range(wu, state, node, key, last.data(), nullptr);
  const int b = cfg->min_num_ent;
  const int now = Eng::Num(pg);
  // The removal may have shifted the entries, so the position is looked up afterwards. No extent
  // left in the leaf overlaps the new one, and a search by its first key is enough.
  const int pos = e.Search(pg, key).pos;
  // A non-root leaf that would stay below b even with the new entry is filled up with pieces of
  // it. With b = 4 and 1 entry left, 3 pieces are made; with 3 left, one plain insert reaches 4.
  // If the leaf held at least b entries before, at least as many whole extents were removed as
  // pieces are now needed, so each piece can get a unit.
  if (!Eng::Root(pg) && now < b - 1 && cfg->rcrd_split_into_sub != nullptr) {
    // Cut into sub-extents so the leaf ends with exactly b entries.
    const int parts = b - now;
    std::vector<uint8_t> keys(static_cast<size_t>(parts) * cfg->key_size);
    std::vector<uint8_t> rcrds(static_cast<size_t>(parts) * cfg->rcrd_size);
    cfg->rcrd_split_into_sub(key, rcrd, parts, keys.data(), rcrds.data());
    for (int i = 0; i < parts; i++) {
      // The pieces go to consecutive positions, so rcrd_split_into_sub has to write them in rising
      // key order.
      e.InsertAt(pg, pos + i, keys.data() + i * cfg->key_size, rcrds.data() + i * cfg->rcrd_size);
    }
  } else {
    e.InsertAt(pg, pos, key, rcrd);
  }
  return removed;
}

void oc_xt_nd_index_replace_w2(Oc_xt_state* state, Oc_xt_node* node, int k, Oc_xt_node* left,
                               Oc_xt_node* right) {
  Api::IndexReplaceW2(state, node, k, left, right);
}

void oc_xt_nd_index_replace_min_key(Oc_xt_state* state, Oc_xt_node* node, const void* key) {
  Api::IndexReplaceMinKey(state, node, key);
}

Oc_xt_node* oc_xt_nd_split(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node) {
  return Api::Split(wu, state, node);
}

void oc_xt_nd_split_root(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* root) {
  Api::SplitRoot(wu, state, root);
}

void oc_xt_nd_rebalance_skewed(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node,
                               Oc_xt_node* neighbour) {
  Api::Rebalance(wu, state, node, neighbour, state->cfg->min_num_ent + 2);
}

void oc_xt_nd_move_min_key(Oc_xt_state* state, Oc_xt_node* dst, Oc_xt_node* src) {
  Api::MoveMinKey(state, dst, src);
}

void oc_xt_nd_move_max_key(Oc_xt_state* state, Oc_xt_node* dst, Oc_xt_node* src) {
  Api::MoveMaxKey(state, dst, src);
}

void oc_xt_nd_move_and_dealloc(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* dst, Oc_xt_node* src) {
  Api::MoveAndDealloc(wu, state, dst, src);
}

void oc_xt_nd_copy_into_root_and_dealloc(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* root,
                                         Oc_xt_node* child) {
  Api::CopyIntoRootAndDealloc(wu, state, root, child, "OC_XT");
}

// A null parent asks for the root and pos is then ignored; otherwise the child at pos of the given
// parent is fetched. The node is handed to the caller, who gives it back through oc_xt_nd_release.
Oc_xt_node* oc_xt_nd_get_for_read(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* parent, int pos) {
  OC_XT_ENG(wu, state);
  return e.Run([&] {
    if (parent == nullptr) return e.GetSl(state->root_addr, true);
    return e.GetSl(e.Child(e.P(parent), pos), false);
  });
}

Oc_xt_node* oc_xt_nd_get_for_write(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* parent, int pos) {
  return Api::GetForWrite(wu, state, parent, pos);
}

void oc_xt_nd_release(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node) {
  state->cfg->node_release(wu, node);
}

void oc_xt_nd_delete(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node) {
  Api::DeleteNode(wu, state, node);
}

void oc_xt_nd_delete_locked(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node) {
  oc_xt_nd_delete(wu, state, node);
}

int oc_xt_nd_is_full(Oc_xt_state* state, Oc_xt_node* node) { return Api::IsFull(state, node); }

int oc_xt_nd_is_full_for_insert(Oc_xt_state* state, Oc_xt_node* node) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  if (!Eng::Leaf(pg)) return e.Full(pg) ? 1 : 0;
  // An insert into a leaf can split an old extent in two and add the new one, so two slots must be
  // free. With a fanout of 10, 8 entries still fit and 9 count as full. An index node takes one
  // entry at a time and needs just one slot.
  return Eng::Num(pg) > e.Fanout(pg) - 2 ? 1 : 0;
}

int oc_xt_nd_is_leaf(Oc_xt_state* state, Oc_xt_node* node) { return Api::IsLeaf(state, node); }

void oc_xt_nd_set_leaf(Oc_xt_state* state, Oc_xt_node* node) { Api::SetLeaf(state, node); }

int oc_xt_nd_is_root(Oc_xt_state* state, Oc_xt_node* node) { return Api::IsRoot(state, node); }

int oc_xt_nd_num_entries(Oc_xt_state* state, Oc_xt_node* node) {
  return Api::NumEntries(state, node);
}

void oc_xt_nd_string_of_key(Oc_xt_state* state, const void* key, char* buf, int size) {
  Api::StringOfKey(state, key, buf, size);
}

void oc_xt_nd_string_of_rcrd(Oc_xt_state* state, const void* key, const void* rcrd, char* buf,
                             int size) {
  // A size of zero or less leaves buf untouched. Otherwise longer text is cut to fit and ends with
  // a NUL.
  if (size > 0) {
    snprintf(buf, static_cast<size_t>(size), "%s", RcrdText(state->cfg, key, rcrd).c_str());
  }
}

void oc_xt_nd_string_of_2key(Oc_xt_state* state, const void* k1, const void* k2, char* buf,
                             int size) {
  Api::StringOf2Key(state, k1, k2, buf, size);
}

void oc_xt_nd_string_of_node(Oc_xt_state* state, Oc_xt_node* node, char* buf, int size) {
  Api::StringOfNode(state, node, buf, size);
}

void oc_xt_nd_print(Oc_xt_state* state, Oc_xt_node* node) {
  Api::Print(state, node, [](Eng& e, uint8_t* pg, int k) {
    printf("(ext=%s) ", RcrdText(e.cfg(), e.Key(pg, k), e.Val(pg, k)).c_str());
  });
}

int oc_xt_nd_check(Oc_xt_state* state, Oc_xt_node* node) { return Api::Check(state, node); }
