// The node level of the fixed-entry tree: reading and changing one node page,
// or a node and its neighbour, for callers that walk the tree themselves.
// What both sister trees do alike is in oc_tree_api.h; the leaf values, their
// release and the key searches of a leaf are this tree's own.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kolm/btree/oc_bpt.h"
#include "kolm/btree/oc_bpt_internal.h"
#include "kolm/platform/log.h"

using oc_bpt_internal::Api;
using oc_bpt_internal::DataText;
using oc_bpt_internal::Eng;
using oc_bpt_internal::KeyText;

// ---------------------------------------------------------------------------
// Utilities

int oc_bpt_utl_covered(Oc_bpt_state* state, Oc_bpt_node* node, const void* lo, const void* hi) {
  return Api::Covered(state, node, lo, hi);
}

int oc_bpt_leaf_nd_meta_size(void) { return kOcNdHdrSize; }

// ---------------------------------------------------------------------------
// Node level

#define OC_BPT_ENG(wu, s) Eng e((wu), (s)->cfg)

void oc_bpt_nd_create_root(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node) {
  Api::CreateRoot(wu, state, node);
}

// Sets the map to the identity, so that position k of the node refers to slot k. The whole map of
// kOcNdMaxEnt places is written, whatever the fanout in use. Map entries are single bytes, so each
// slot number has to fit in one.
void oc_bpt_nd_init_map(Oc_bpt_state* state, Oc_bpt_node* node) {
  OC_BPT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  for (int k = 0; k < kOcNdMaxEnt; k++) Eng::Map(pg)[k] = static_cast<uint8_t>(k);
}

uint8_t* oc_bpt_nd_get_root_attrs(Oc_bpt_state* state, Oc_bpt_node* node) {
  return Api::RootAttrs(state, node);
}

// The position k counts in key order, which is why oc_bpt_nd_min_key asks for 0 and
// oc_bpt_nd_max_key for the last entry.
uint8_t* oc_bpt_nd_get_kth_key(Oc_bpt_state* state, Oc_bpt_node* node, int k) {
  return Api::KthKey(state, node, k);
}

int oc_bpt_nd_max_ent_in_node(Oc_bpt_state* state, Oc_bpt_node* node) {
  return Api::MaxEntries(state, node);
}

// Passes on what LeafPut returns; oc_bpt_nd_insert_array_into_leaf adds up the same result to
// count the keys that were already there.
int oc_bpt_nd_leaf_insert_key(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node, const void* key,
                              const void* data) {
  OC_BPT_ENG(wu, state);
  return e.LeafPut(node, key, data);
}

// Returns 1 when the key is in the leaf and 0 when not. A null data pointer turns the call into a
// plain test for the key. On a miss the caller's buffer is left as it was.
int oc_bpt_nd_leaf_lookup_key(Oc_bpt_state* state, Oc_bpt_node* node, const void* key, void* data) {
  // A null work unit is enough here, since the node is already in the caller's hands and its page
  // is only searched.
  OC_BPT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  const auto s = e.Search(pg, key);
  if (s.found && data != nullptr) {
    // Copies exactly data_size bytes, so the caller's buffer must have at least that much room.
    memcpy(data, e.Val(pg, s.pos), static_cast<size_t>(state->cfg->data_size));
  }
  return s.found ? 1 : 0;
}

// The result is a position in the node, negative when no key qualifies; oc_bpt_nd_remove_range
// uses the same search for the low end of its range.
int oc_bpt_nd_lookup_ge_key(Oc_bpt_state* state, Oc_bpt_node* node, const void* key) {
  OC_BPT_ENG(nullptr, state);
  return e.Ge(e.P(node), key);
}

int oc_bpt_nd_lookup_gt_key(Oc_bpt_state* state, Oc_bpt_node* node, const void* key) {
  OC_BPT_ENG(nullptr, state);
  return e.Gt(e.P(node), key);
}

// Counterpart of oc_bpt_nd_lookup_ge_key for the high end of a range. In a node with keys 10, 20
// and 30, a search for 25 gives position 1, the entry of key 20.
int oc_bpt_nd_lookup_le_key(Oc_bpt_state* state, Oc_bpt_node* node, const void* key) {
  OC_BPT_ENG(nullptr, state);
  return e.Le(e.P(node), key);
}

uint64_t oc_bpt_nd_index_lookup_key(Oc_bpt_state* state, Oc_bpt_node* node, const void* key,
                                    int* pos) {
  return Api::IndexLookupKey(state, node, key, pos);
}

// The flag of IndexEdgeChild chooses the edge: false takes the child at the low end, true the one
// at the high end.
uint64_t oc_bpt_nd_index_lookup_min_key(Oc_bpt_state* state, Oc_bpt_node* node) {
  return Api::IndexEdgeChild(state, node, false);
}

uint64_t oc_bpt_nd_index_lookup_max_key(Oc_bpt_state* state, Oc_bpt_node* node) {
  return Api::IndexEdgeChild(state, node, true);
}

uint8_t* oc_bpt_nd_min_key(Oc_bpt_state* state, Oc_bpt_node* node) {
  return oc_bpt_nd_get_kth_key(state, node, 0);
}

// Entries are in ascending order, so the greatest key is at position count - 1: with 5 entries,
// position 4. The node must hold at least one entry, or the position would be -1.
uint8_t* oc_bpt_nd_max_key(Oc_bpt_state* state, Oc_bpt_node* node) {
  return oc_bpt_nd_get_kth_key(state, node, oc_bpt_nd_num_entries(state, node) - 1);
}

void oc_bpt_nd_leaf_get_kth(Oc_bpt_state* state, Oc_bpt_node* node, int k, uint8_t** key,
                            uint8_t** data) {
  Api::LeafGetKth(state, node, k, key, data);
}

void oc_bpt_nd_index_get_kth(Oc_bpt_state* state, Oc_bpt_node* node, int k, uint8_t** key,
                             uint64_t* addr) {
  Api::IndexGetKth(state, node, k, key, addr);
}

void oc_bpt_nd_index_set_kth(Oc_bpt_state* state, Oc_bpt_node* node, int k, const void* key,
                             uint64_t addr) {
  Api::IndexSetKth(state, node, k, key, addr);
}

// Returns 1 if the key was removed and 0 if it was absent, for index nodes. Leaves go through the
// engine's LeafDel instead, because their entries carry values that may need releasing.
int oc_bpt_nd_remove_key(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node, const void* key) {
  OC_BPT_ENG(wu, state);
  uint8_t* pg = e.P(node);
  if (Eng::Leaf(pg)) return e.LeafDel(node, key);
  const auto s = e.Search(pg, key);
  if (!s.found) return 0;
  // Drops the index entry alone. The child it pointed to is not deallocated here, so the caller
  // has to have dealt with that node.
  e.RemoveAt(pg, s.pos);
  return 1;
}

void oc_bpt_nd_remove_kth(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node, int k) {
  OC_BPT_ENG(wu, state);
  uint8_t* pg = e.P(node);
  // A position outside the node is ignored without any report to the caller.
  if (k < 0 || k >= Eng::Num(pg)) return;
  if (Eng::Leaf(pg) && state->cfg->data_release != nullptr) {
    // The value must be released while its entry is still in place: after RemoveAt, position k no
    // longer refers to it. Index entries skip this step, as they hold child addresses and not
    // values.
    state->cfg->data_release(wu, e.Val(pg, k));
  }
  e.RemoveAt(pg, k);
}

// Removes the keys from lo to hi, both ends included, and returns how many there were. It finds
// the two end positions first and then removes by position.
int oc_bpt_nd_remove_range(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node, const void* lo,
                           const void* hi) {
  OC_BPT_ENG(wu, state);
  uint8_t* pg = e.P(node);
  const int first = e.Ge(pg, lo);
  const int last = e.Le(pg, hi);
  // The first test covers a node whose keys are all below lo. The second covers a range that falls
  // between two neighbouring keys, or before the first one, where the two searches cross.
  if (first < 0 || last < first) return 0;
  // Goes from the high end down, so that a removal does not shift the positions still to be
  // visited. With first 2 and last 4 it removes 4, 3 and 2 and returns 3; going upwards, the old
  // entry 3 would slip into position 2 and be missed.
  for (int k = last; k >= first; k--) oc_bpt_nd_remove_kth(wu, state, node, k);
  return last - first + 1;
}

void oc_bpt_nd_index_replace_w2(Oc_bpt_state* state, Oc_bpt_node* node, int k, Oc_bpt_node* left,
                                Oc_bpt_node* right) {
  Api::IndexReplaceW2(state, node, k, left, right);
}

void oc_bpt_nd_index_replace_min_key(Oc_bpt_state* state, Oc_bpt_node* node, const void* key) {
  Api::IndexReplaceMinKey(state, node, key);
}

Oc_bpt_node* oc_bpt_nd_split(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node) {
  return Api::Split(wu, state, node);
}

void oc_bpt_nd_split_root(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* root) {
  Api::SplitRoot(wu, state, root);
}

void oc_bpt_nd_rebalance(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node,
                         Oc_bpt_node* neighbour) {
  Api::Rebalance(wu, state, node, neighbour, 0);
}

// Differs from oc_bpt_nd_rebalance only in the last argument, which is min_num_ent + 2 in place of
// 0; a min_num_ent of 4 passes 6.
void oc_bpt_nd_rebalance_skewed(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node,
                                Oc_bpt_node* neighbour) {
  Api::Rebalance(wu, state, node, neighbour, state->cfg->min_num_ent + 2);
}

void oc_bpt_nd_move_min_key(Oc_bpt_state* state, Oc_bpt_node* dst, Oc_bpt_node* src) {
  Api::MoveMinKey(state, dst, src);
}

void oc_bpt_nd_move_max_key(Oc_bpt_state* state, Oc_bpt_node* dst, Oc_bpt_node* src) {
  Api::MoveMaxKey(state, dst, src);
}

void oc_bpt_nd_move_and_dealloc(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* dst,
                                Oc_bpt_node* src) {
  Api::MoveAndDealloc(wu, state, dst, src);
}

void oc_bpt_nd_copy_into_root_and_dealloc(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* root,
                                          Oc_bpt_node* child) {
  Api::CopyIntoRootAndDealloc(wu, state, root, child, "OC_BPT");
}

// Puts leading entries of the arrays into one leaf and returns how many it consumed, so that the
// caller can go on from there with another leaf. Keys that were already present count as consumed
// and are also counted in existed. With five new keys and room for two, it returns 2 and the
// caller resumes at the third.
int oc_bpt_nd_insert_array_into_leaf(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node, int count,
                                     const uint8_t* keys, const uint8_t* data, int* existed) {
  OC_BPT_ENG(wu, state);
  uint8_t* pg = e.P(node);
  const int ks = state->cfg->key_size;
  const int ds = state->cfg->data_size;
  int done = 0;
  *existed = 0;
  for (; done < count; done++) {
    // The index is widened before the multiplication, so the byte offset is computed as size_t and
    // not as int.
    const uint8_t* k = keys + static_cast<size_t>(done) * ks;
    const auto s = e.Search(pg, k);
    // A full leaf stops the batch only at a new key. A key that is already there needs no further
    // entry, so its value can still be put.
    if (!s.found && e.Full(pg)) break;
    *existed += e.LeafPut(node, k, data + static_cast<size_t>(done) * ds);
  }
  return done;
}

Oc_bpt_node* oc_bpt_nd_get_for_write(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* parent, int pos) {
  return Api::GetForWrite(wu, state, parent, pos);
}

void oc_bpt_nd_delete(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node) {
  Api::DeleteNode(wu, state, node);
}

int oc_bpt_nd_is_full(Oc_bpt_state* state, Oc_bpt_node* node) { return Api::IsFull(state, node); }

int oc_bpt_nd_is_leaf(Oc_bpt_state* state, Oc_bpt_node* node) { return Api::IsLeaf(state, node); }

void oc_bpt_nd_set_leaf(Oc_bpt_state* state, Oc_bpt_node* node) { Api::SetLeaf(state, node); }

int oc_bpt_nd_is_root(Oc_bpt_state* state, Oc_bpt_node* node) { return Api::IsRoot(state, node); }

int oc_bpt_nd_num_entries(Oc_bpt_state* state, Oc_bpt_node* node) {
  return Api::NumEntries(state, node);
}

void oc_bpt_nd_string_of_key(Oc_bpt_state* state, const void* key, char* buf, int size) {
  Api::StringOfKey(state, key, buf, size);
}

void oc_bpt_nd_string_of_2key(Oc_bpt_state* state, const void* k1, const void* k2, char* buf,
                              int size) {
  Api::StringOf2Key(state, k1, k2, buf, size);
}

void oc_bpt_nd_string_of_node(Oc_bpt_state* state, Oc_bpt_node* node, char* buf, int size) {
  Api::StringOfNode(state, node, buf, size);
}

// Hands the shared print routine the text of one entry. The temporary strings live until the
// printf call has ended, so their c_str pointers stay valid for it.
void oc_pbt_nd_print(Oc_bpt_state* state, Oc_bpt_node* node) {
  Api::Print(state, node, [](Eng& e, uint8_t* pg, int k) {
    printf("(key=%s, data=%s) ", KeyText(e.cfg(), e.Key(pg, k)).c_str(),
           DataText(e.cfg(), e.Val(pg, k)).c_str());
  });
}

int oc_bpt_nd_check(Oc_bpt_state* state, Oc_bpt_node* node) { return Api::Check(state, node); }
