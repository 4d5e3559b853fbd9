// The engine's copy-on-write B+-tree of extents with fixed-size entries: a
// leaf entry is the extent's first unit (the key) and a record of
// `rcrd_size` bytes that describes it; the extents of the tree are disjoint
// and ordered. Inserting an extent overwrites what it overlaps, removing a
// range cuts the extents at its ends, a range lookup returns the overlapping
// extents clipped to the range. Extents are cut, clipped and compared only
// by the record callbacks. Node format, copy-on-write and clones are those of
// the fixed-entry tree (oc_bpt.h), and so are the failure rules: a callback
// that cannot complete throws KOLMBackendException, a damaged page throws it
// with kOcNodeCorrupt, and the operation releases what it holds first.
//
// Where the code is:
//   oc_xt_tree.cc       set-up, state, creation, the root's copy-on-write and
//                       hold hand-over, clones, deletion, query costs
//   oc_xt_ops.cc        insert, removal and lookup of extent ranges
//   oc_xt_node.cc       the node level and the utilities
//   oc_xt_validate.cc   validation
//   oc_xt_output.cc     comparison and trace-event names, statistics, dot graph
//   oc_xt_internal.h    what those files share: extent buffers and the cut
// Beneath them: the engine (oc_tree_eng.h), and the bodies and text outputs
// shared with the fixed-entry tree (oc_tree_api.h, oc_tree_output.h).
#pragma once

#include <cstdint>
#include <cstdio>

#include "kolm/btree/oc_crt.h"
#include "kolm/btree/oc_tree.h"

typedef KOLMBlockCacheEntOpaque Oc_xt_node;

enum Oc_xt_cmp : int {
  OC_XT_CMP_SML = 0,
  OC_XT_CMP_GRT = 1,
  OC_XT_CMP_EQUAL = 2,
  OC_XT_CMP_COVERED = 3,
  OC_XT_CMP_FULLY_COVERS = 4,
  OC_XT_CMP_PART_OVERLAP_SML = 5,
  OC_XT_CMP_PART_OVERLAP_GRT = 6,
};
// Null (and the warning "sanity") for another value.
const char* oc_xt_string_of_cmp_rc(int rc);

struct Oc_xt_cfg {
  int initialized;
  int key_size;
  int rcrd_size;
  int node_size;
  int cfg_root_fanout;
  int cfg_non_root_fanout;
  int leaf_fanout;
  int index_fanout;
  int root_fanout;
  int leaf_ent_size;
  int index_ent_size;
  int min_num_ent;

  // Page access as in Oc_bpt_cfg; node_alloc_at is not used by this tree.
  Oc_xt_node* (*node_alloc)(Oc_wu* wu);
  Oc_xt_node* (*node_alloc_at)(Oc_wu* wu, uint64_t addr);
  void (*node_dealloc)(Oc_wu* wu, uint64_t addr);
  Oc_xt_node* (*node_get_sl)(Oc_wu* wu, uint64_t addr);
  Oc_xt_node* (*node_get_xl)(Oc_wu* wu, uint64_t addr);
  void (*node_release)(Oc_wu* wu, Oc_xt_node* node);
  void (*node_mark_dirty)(Oc_wu* wu, Oc_xt_node** node, int shared);
  void (*fs_inc_refcount)(Oc_wu* wu, uint64_t addr);
  int (*fs_get_refcount)(Oc_wu* wu, uint64_t addr);  // null: nothing is shared
  int (*key_compare)(const void* key1, const void* key2);
  void (*key_inc)(const void* key, void* out);
  void (*key_string)(const void* key, char* buf, int size);
  Oc_xt_cmp (*rcrd_compare)(const void* key1, const void* rcrd1, const void* key2,
                            const void* rcrd2);
  // 0: the key lies in the extent, 1: below it, -1: above it.
  int (*key_in_rcrd)(const void* key, const void* ext_key, const void* ext_rcrd);
  // Cuts the extent by [lo, hi] into below, inside and above, writing each
  // part whose pointers are not null and nulling the pointers of empty parts.
  void (*rcrd_bound_split)(const void* key, const void* rcrd, const void* lo, const void* hi,
                           void* keys[3], void* rcrds[3]);
  void (*unused)(void);
  void (*rcrd_end_offset)(const void* key, const void* rcrd, void* out_key);
  void (*rcrd_chop_head)(void* key, void* rcrd, uint64_t amount);
  void (*rcrd_chop_at_bound)(void* key, void* rcrd, const void* bound);
  void (*rcrd_split_into_sub)(const void* key, const void* rcrd, int count, uint8_t* keys_out,
                              uint8_t* rcrds_out);
  uint64_t (*rcrd_ext_length)(const void* key, const void* rcrd);
  void (*rcrd_release)(Oc_wu* wu, const void* key, const void* rcrd);
  void (*rcrd_string)(const void* key, const void* rcrd, char* buf, int size);
  void (*nested_query_1)(uint32_t* counters, int n);
  void (*nested_query_2)(uint32_t* counters, int n);

  uint8_t* (*page_data)(Oc_xt_node* node);
  uint64_t (*node_addr)(const Oc_xt_node* node);
};

struct Oc_xt_state {
  Oc_crt_rw_lock lock;
  Oc_xt_cfg* cfg;
  uint64_t root_addr;  // 0: no tree
};

// The part of an extent that a full leaf could not take back after a cut.
struct Oc_xt_overflow {
  int flag;
  uint8_t* key;   // key_size bytes of the caller's
  uint8_t* rcrd;  // rcrd_size bytes of the caller's
};

struct Oc_xt_statistics {
  uint32_t num_extents;
  uint32_t num_nodes;
  uint32_t num_leaves;
  uint32_t num_index_nodes;
  uint32_t tot_index_ent;
  uint32_t depth;
  uint32_t working_depth;
  uint32_t root_degree;
  double avg_fanout;
  uint32_t max_fanout;
  uint32_t min_fanout;
  double avg_leaf_ent;
  uint32_t max_leaf_ent;
  uint32_t min_leaf_ent;
  uint64_t leaf_bytes;
  double leaf_util;
  double leaf_util_no_meta;
};

void oc_xt_init(void);
void oc_xt_free_resources(void);
int oc_xt_init_config(Oc_xt_cfg* cfg);
void oc_xt_init_state_b(Oc_wu* wu, Oc_xt_state* state, Oc_xt_cfg* cfg);
void oc_xt_destroy_state(Oc_wu* wu, Oc_xt_state* state);
uint64_t oc_xt_create_b(Oc_wu* wu, Oc_xt_state* state);
void oc_xt_cow_root_and_update_b(Oc_wu* wu, Oc_xt_state* state, uint8_t* field, int width);
// Takes the root exclusive under `from` and releases it under `to`.
void oc_xt_swap_root_ref(Oc_xt_state* state, Oc_wu* from, Oc_wu* to);

// Returns the length overwritten.
int64_t oc_xt_insert_range_b(Oc_wu* wu, Oc_xt_state* state, const void* key, const void* rcrd);
// Returns the length removed; 0 when lo > hi.
int32_t oc_xt_remove_range_b(Oc_wu* wu, Oc_xt_state* state, const void* lo, const void* hi);
void oc_xt_lookup_range_b(Oc_wu* wu, Oc_xt_state* state, const void* lo, const void* hi, int max,
                          uint8_t* keys, uint8_t* rcrds, int* count);
void oc_xt_delete_b(Oc_wu* wu, Oc_xt_state* state);
uint64_t oc_xt_clone_b(Oc_wu* wu, Oc_xt_state* src, Oc_xt_state* dst);
// `counters` holds at least four u32: the second, third and fourth change.
void oc_xt_query_b(Oc_wu* wu, Oc_xt_cfg* cfg, uint32_t* counters, int kind, int n);
void oc_xt_statistics_b(Oc_wu* wu, Oc_xt_state* state);
int oc_xt_dbg_validate_b(Oc_wu* wu, Oc_xt_state* state);
int oc_xt_dbg_validate_clones_b(Oc_wu* wu, int count, Oc_xt_state** states);
void oc_xt_dbg_output_init(FILE* out);
void oc_xt_dbg_output_b(Oc_wu* wu, Oc_xt_state* state, FILE* out, const char* tag);
void oc_xt_dbg_output_end(FILE* out);
const char* oc_xt_string_of_trace_event(int event);

// The whole-tree algorithms.
int64_t oc_xt_op_insert_range_b(Oc_wu* wu, Oc_xt_state* state, const void* key, const void* rcrd);
void oc_xt_op_lookup_range_b(Oc_wu* wu, Oc_xt_state* state, const void* lo, const void* hi, int max,
                             uint8_t* keys, uint8_t* rcrds, int* count);
int32_t oc_xt_op_remove_range_b(Oc_wu* wu, Oc_xt_state* state, const void* lo, const void* hi);
// The removed length in full (oc_xt_remove_range_b returns it as 32 bits).
uint64_t oc_xt_op_remove_range64_b(Oc_wu* wu, Oc_xt_state* state, const void* lo, const void* hi);
void oc_xt_op_delete_b(Oc_wu* wu, Oc_xt_state* state);
int oc_xt_op_validate_b(Oc_wu* wu, Oc_xt_state* state);
void oc_xt_op_statistics_b(Oc_wu* wu, Oc_xt_state* state, Oc_xt_statistics* st, bool print);
void oc_xt_op_output_dot_b(Oc_wu* wu, Oc_xt_state* state, FILE* out, const char* tag);

// Utilities.
int oc_xt_utl_covered(Oc_xt_state* state, Oc_xt_node* node, const void* lo, const void* hi);
void oc_xt_utl_delete_subtree_b(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node);
// Empties the tree, leaving an empty root leaf at the same address.
void oc_xt_utl_delete_all_b(Oc_wu* wu, Oc_xt_state* state);
int oc_xt_leaf_nd_meta_size(void);

// ---- Node level (positions in key order; -1: none) ----

void oc_xt_nd_create_root(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node);
uint8_t* oc_xt_nd_get_root_attrs(Oc_xt_state* state, Oc_xt_node* node);
uint8_t* oc_xt_nd_get_kth_key(Oc_xt_state* state, Oc_xt_node* node, int k);
int oc_xt_nd_max_ent_in_node(Oc_xt_state* state, Oc_xt_node* node);
int oc_xt_nd_index_lookup_ge_key(Oc_xt_state* state, Oc_xt_node* node, const void* key);
// The extent holding the key or the first after it.
int oc_xt_nd_leaf_lookup_ge_key(Oc_xt_state* state, Oc_xt_node* node, const void* key);
int oc_xt_nd_index_lookup_le_key(Oc_xt_state* state, Oc_xt_node* node, const void* key);
// The extent holding the key or the last before it.
int oc_xt_nd_leaf_lookup_le_key(Oc_xt_state* state, Oc_xt_node* node, const void* key);
uint64_t oc_xt_nd_index_lookup_key(Oc_xt_state* state, Oc_xt_node* node, const void* key, int* pos);
uint64_t oc_xt_nd_index_lookup_min_key(Oc_xt_state* state, Oc_xt_node* node);
uint8_t* oc_xt_nd_min_key(Oc_xt_state* state, Oc_xt_node* node);
uint8_t* oc_xt_nd_max_key(Oc_xt_state* state, Oc_xt_node* node);
// The node's end: the last unit of its last extent (leaf) or its last key.
void oc_xt_nd_max_ofs(Oc_xt_state* state, Oc_xt_node* node, void* out_key);
void oc_xt_nd_leaf_get_kth(Oc_xt_state* state, Oc_xt_node* node, int k, uint8_t** key,
                           uint8_t** rcrd);
void oc_xt_nd_index_get_kth(Oc_xt_state* state, Oc_xt_node* node, int k, uint8_t** key,
                            uint64_t* addr);
void oc_xt_nd_index_set_kth(Oc_xt_state* state, Oc_xt_node* node, int k, const void* key,
                            uint64_t addr);
void oc_xt_nd_remove_kth(Oc_xt_state* state, Oc_xt_node* node, int k);
// Positions first..last leave the node (no release).
void oc_xt_nd_remove_range_of_entries(Oc_xt_state* state, Oc_xt_node* node, int first, int last);
// Cuts [lo, hi] out of the leaf; returns the length removed. An upper part
// that a full leaf cannot take goes to `ovf` (may be null: then the leaf
// must not be full).
uint64_t oc_xt_nd_leaf_remove_range(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node, const void* lo,
                                    const void* hi, Oc_xt_overflow* ovf);
// Sum of the lengths of the leaf's extents.
uint64_t oc_xt_nd_leaf_length(Oc_xt_state* state, Oc_xt_node* node);
// Puts the extent into a leaf that is not full for insertion; returns the
// length overwritten.
uint64_t oc_xt_nd_insert_into_leaf(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node, const void* key,
                                   const void* rcrd);
void oc_xt_nd_index_replace_w2(Oc_xt_state* state, Oc_xt_node* node, int k, Oc_xt_node* left,
                               Oc_xt_node* right);
void oc_xt_nd_index_replace_min_key(Oc_xt_state* state, Oc_xt_node* node, const void* key);
Oc_xt_node* oc_xt_nd_split(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node);
void oc_xt_nd_split_root(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* root);
void oc_xt_nd_rebalance_skewed(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node,
                               Oc_xt_node* neighbour);
void oc_xt_nd_move_min_key(Oc_xt_state* state, Oc_xt_node* dst, Oc_xt_node* src);
void oc_xt_nd_move_max_key(Oc_xt_state* state, Oc_xt_node* dst, Oc_xt_node* src);
void oc_xt_nd_move_and_dealloc(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* dst, Oc_xt_node* src);
void oc_xt_nd_copy_into_root_and_dealloc(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* root,
                                         Oc_xt_node* child);
uint64_t oc_xt_nd_clone_root(Oc_wu* wu, Oc_xt_state* src, Oc_xt_state* dst);
void oc_xt_nd_swap_root_ref(Oc_xt_state* state, Oc_wu* from, Oc_wu* to);
// The root (parent null) or the parent's child at `pos`, held shared.
Oc_xt_node* oc_xt_nd_get_for_read(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* parent, int pos);
Oc_xt_node* oc_xt_nd_get_for_write(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* parent, int pos);
void oc_xt_nd_release(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node);
void oc_xt_nd_delete(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node);
void oc_xt_nd_delete_locked(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node);
int oc_xt_nd_is_full(Oc_xt_state* state, Oc_xt_node* node);
// A leaf counts as full for insertion above its fanout minus 2 entries.
int oc_xt_nd_is_full_for_insert(Oc_xt_state* state, Oc_xt_node* node);
int oc_xt_nd_is_leaf(Oc_xt_state* state, Oc_xt_node* node);
void oc_xt_nd_set_leaf(Oc_xt_state* state, Oc_xt_node* node);
int oc_xt_nd_is_root(Oc_xt_state* state, Oc_xt_node* node);
int oc_xt_nd_num_entries(Oc_xt_state* state, Oc_xt_node* node);
void oc_xt_nd_string_of_key(Oc_xt_state* state, const void* key, char* buf, int size);
void oc_xt_nd_string_of_rcrd(Oc_xt_state* state, const void* key, const void* rcrd, char* buf,
                             int size);
void oc_xt_nd_string_of_2key(Oc_xt_state* state, const void* k1, const void* k2, char* buf,
                             int size);
void oc_xt_nd_string_of_node(Oc_xt_state* state, Oc_xt_node* node, char* buf, int size);
// Prints "(ext=%s) " for every extent of a leaf.
void oc_xt_nd_print(Oc_xt_state* state, Oc_xt_node* node);
int oc_xt_nd_check(Oc_xt_state* state, Oc_xt_node* node);
