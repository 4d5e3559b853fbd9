// The engine's copy-on-write B+-tree of fixed-size entries: one entry per
// key, every key `key_size` bytes and every value `data_size` bytes, keys
// ordered by a callback. Nodes live in pages reached only through the
// callbacks of an Oc_bpt_cfg; clones share subtrees through per-node
// reference counts and a shared node is copied before it is changed.
//
// Failures: the tree reports only found / not found and counts. A callback
// that cannot complete must not return: it throws KOLMBackendException. A
// damaged node page met by an operation throws KOLMBackendException with
// kOcNodeCorrupt. Either way the operation first releases every node it
// holds; run changing operations under oc_tree_guard_b (oc_tree.h), which
// turns the exception into a status and marks the caller's transaction failed.
//
// No locking of its own: the caller serialises operations on one tree (the
// state lock is the stub of oc_crt and only statistics take it).
//
// Where the code is:
//   oc_bpt_tree.cc      set-up, state, creation, the root's copy-on-write,
//                       clones, deletion, iteration, query costs
//   oc_bpt_ops.cc       insert, lookup and removal of keys and key ranges
//   oc_bpt_node.cc      the node level and the utilities
//   oc_bpt_validate.cc  validation of a tree and of clones, clone labels
//   oc_bpt_output.cc    statistics, dot graphs, trace-event names
//   oc_bpt_internal.h   what those files share
// Beneath them: the engine (oc_tree_eng.h), and the bodies and text outputs
// shared with the extent tree (oc_tree_api.h, oc_tree_output.h).
#pragma once

#include <cstdint>
#include <cstdio>

#include "kolm/btree/oc_crt.h"
#include "kolm/btree/oc_tree.h"

typedef KOLMBlockCacheEntOpaque Oc_bpt_node;

struct Oc_bpt_cfg {
  int initialized;
  int key_size;
  int data_size;
  int node_size;
  int cfg_root_fanout;      // 0: no cap
  int cfg_non_root_fanout;  // 0: no cap
  // Derived by oc_bpt_init_config:
  int leaf_fanout;
  int index_fanout;
  int root_fanout;
  int leaf_ent_size;
  int index_ent_size;
  int min_num_ent;  // 0: derive

  // A fresh page, held for write.
  Oc_bpt_node* (*node_alloc)(Oc_wu* wu);
  Oc_bpt_node* (*node_alloc_at)(Oc_wu* wu, uint64_t addr);
  // Drops one reference; the page is freed when none is left.
  void (*node_dealloc)(Oc_wu* wu, uint64_t addr);
  Oc_bpt_node* (*node_get_sl)(Oc_wu* wu, uint64_t addr);
  Oc_bpt_node* (*node_get_xl)(Oc_wu* wu, uint64_t addr);
  void (*node_release)(Oc_wu* wu, Oc_bpt_node* node);  // must not throw
  // Marks the held node dirty; with `shared` first copies it to a fresh page,
  // drops one reference of the old page, releases it and hands back the copy.
  void (*node_mark_dirty)(Oc_wu* wu, Oc_bpt_node** node, int shared);
  void (*fs_inc_refcount)(Oc_wu* wu, uint64_t addr);
  int (*fs_get_refcount)(Oc_wu* wu, uint64_t addr);
  int (*key_compare)(const void* key1, const void* key2);  // 0 equal, 1 key1 smaller, -1 larger
  void (*key_inc)(const void* key, void* out);
  void (*key_string)(const void* key, char* buf, int size);
  void (*data_release)(Oc_wu* wu, void* data);
  void (*data_string)(const void* data, char* buf, int size);

  // The node's page bytes (node_size of them) and 64-bit address; null: the
  // block cache's Oc_page_data and get_node_addr.
  uint8_t* (*page_data)(Oc_bpt_node* node);
  uint64_t (*node_addr)(const Oc_bpt_node* node);
};

// One open tree. The state keeps the root's address; every operation gets
// the root through the callbacks, so no hold outlives an operation.
struct Oc_bpt_state {
  Oc_crt_rw_lock lock;
  Oc_bpt_cfg* cfg;
  uint64_t root_addr;  // 0: no tree
  uint64_t tid;
};

struct Oc_bpt_statistics {
  uint32_t num_keys;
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

// ---- Set-up ----

void oc_bpt_init(void);
void oc_bpt_free_resources(void);
// Completes the fanouts and minimal fill; every problem is warned and the
// record completed all the same. Returns 1 when the result is usable (every
// fanout at least 5 and 2b+1 within them), else 0.
int oc_bpt_init_config(Oc_bpt_cfg* cfg);
void oc_bpt_init_state_b(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_cfg* cfg, uint64_t tid);
void oc_bpt_destroy_state(Oc_wu* wu, Oc_bpt_state* state);
uint64_t oc_bpt_create_b(Oc_wu* wu, Oc_bpt_state* state);
void oc_bpt_init_map(Oc_wu* wu, Oc_bpt_cfg* cfg, uint64_t addr);
uint64_t oc_bpt_get_tid(const Oc_bpt_state* state);
// Gets the root for writing (copying it when shared) and, when its address
// changed, writes the first `width` bytes of the new address into `field`.
void oc_bpt_cow_root_and_update_b(Oc_wu* wu, Oc_bpt_state* state, uint8_t* field, int width);

// ---- Operations ----

int oc_bpt_insert_key_b(Oc_wu* wu, Oc_bpt_state* state, const void* key, const void* data);
int oc_bpt_lookup_key_b(Oc_wu* wu, Oc_bpt_state* state, const void* key, void* data);
int oc_bpt_remove_key_b(Oc_wu* wu, Oc_bpt_state* state, const void* key);
int oc_bpt_insert_range_b(Oc_wu* wu, Oc_bpt_state* state, int count, const uint8_t* keys,
                          const uint8_t* data);
void oc_bpt_lookup_range_b(Oc_wu* wu, Oc_bpt_state* state, const void* lo, const void* hi, int max,
                           uint8_t* keys, uint8_t* data, int* count);
int oc_bpt_remove_range_b(Oc_wu* wu, Oc_bpt_state* state, const void* lo, const void* hi);
void oc_bpt_delete_b(Oc_wu* wu, Oc_bpt_state* state);
uint64_t oc_bpt_clone_b(Oc_wu* wu, Oc_bpt_state* src, Oc_bpt_state* dst);
void oc_bpt_iter_b(Oc_wu* wu, Oc_bpt_state* state, void (*fn)(Oc_wu* wu, Oc_bpt_node* node));
void oc_bpt_query_b(Oc_wu* wu, Oc_bpt_cfg* cfg, uint32_t* first, uint32_t* second, int kind, int n);

// ---- Statistics, validation, output ----

void oc_bpt_statistics_b(Oc_wu* wu, Oc_bpt_state* state);
// Fills `st` (zeroed here); prints it when `print`.
void oc_bpt_op_statistics_b(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_statistics* st, bool print);
int oc_bpt_dbg_validate_b(Oc_wu* wu, Oc_bpt_state* state);
int oc_bpt_dbg_validate_clones_b(Oc_wu* wu, int count, Oc_bpt_state** states);
void oc_bpt_dbg_output_init(void);
void oc_bpt_dbg_output_b(Oc_wu* wu, Oc_bpt_state* state, const char* tag);
void oc_bpt_dbg_output_clones_b(Oc_wu* wu, int count, Oc_bpt_state** states, const char* tag);
void oc_bpt_dbg_output_end(void);
const char* oc_bpt_string_of_trace_event(int event);

// ---- Whole-tree algorithms (the entry points above call them) ----

int oc_bpt_op_insert_b(Oc_wu* wu, Oc_bpt_state* state, const void* key, const void* data);
int oc_bpt_op_lookup_b(Oc_wu* wu, Oc_bpt_state* state, const void* key, void* data);
int oc_bpt_op_remove_key_b(Oc_wu* wu, Oc_bpt_state* state, const void* key);
int oc_bpt_op_insert_range_b(Oc_wu* wu, Oc_bpt_state* state, int count, const uint8_t* keys,
                             const uint8_t* data);
void oc_bpt_op_lookup_range_b(Oc_wu* wu, Oc_bpt_state* state, const void* lo, const void* hi,
                              int max, uint8_t* keys, uint8_t* data, int* count);
int oc_bpt_op_remove_range_b(Oc_wu* wu, Oc_bpt_state* state, const void* lo, const void* hi);
int oc_bpt_op_validate_b(Oc_wu* wu, Oc_bpt_state* state);
int oc_bpt_op_validate_clones_b(Oc_wu* wu, int count, Oc_bpt_state** states);
void oc_bpt_op_output_dot_b(Oc_wu* wu, Oc_bpt_state* state, FILE* out, const char* tag);
void oc_bpt_op_output_clones_dot_b(Oc_wu* wu, int count, Oc_bpt_state** states, FILE* out,
                                   const char* tag);

// ---- Utilities ----

// 1 when every key of the node lies in [lo, hi].
int oc_bpt_utl_covered(Oc_bpt_state* state, Oc_bpt_node* node, const void* lo, const void* hi);
// Deletes the subtree of the held node (released by the call); a node with
// more than one reference only loses this one.
void oc_bpt_utl_delete_subtree_b(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node);
// Empties the tree, leaving an empty root leaf at the same address; shared
// subtrees only lose this tree's reference.
void oc_bpt_utl_delete_all_b(Oc_wu* wu, Oc_bpt_state* state);
void oc_bpt_utl_iter_b(Oc_wu* wu, Oc_bpt_state* state, void (*fn)(Oc_wu* wu, Oc_bpt_node* node));
int oc_bpt_leaf_nd_meta_size(void);

// Clone labels: reachable nodes counted by distinct referrers.
struct Oc_bpt_label_tbl;
Oc_bpt_label_tbl* oc_bpt_label_init(void);
// Adds one referrer of `addr`; returns the label after it (1 the first time).
int oc_bpt_label_get(Oc_bpt_label_tbl* tbl, uint64_t addr);
int oc_bpt_label_peek(Oc_bpt_label_tbl* tbl, uint64_t addr);
void oc_bpt_label_free(Oc_bpt_label_tbl* tbl);

// ---- Node level ----
// Positions are key order (0 = smallest); functions that change a node
// REQUIRE it held for write. Lookups answer a position or -1.

void oc_bpt_nd_create_root(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node);
void oc_bpt_nd_init_map(Oc_bpt_state* state, Oc_bpt_node* node);
uint8_t* oc_bpt_nd_get_root_attrs(Oc_bpt_state* state, Oc_bpt_node* node);
uint8_t* oc_bpt_nd_get_kth_key(Oc_bpt_state* state, Oc_bpt_node* node, int k);
int oc_bpt_nd_max_ent_in_node(Oc_bpt_state* state, Oc_bpt_node* node);
// 1 when the key existed (its data released and replaced).
int oc_bpt_nd_leaf_insert_key(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node, const void* key,
                              const void* data);
int oc_bpt_nd_leaf_lookup_key(Oc_bpt_state* state, Oc_bpt_node* node, const void* key, void* data);
int oc_bpt_nd_lookup_ge_key(Oc_bpt_state* state, Oc_bpt_node* node, const void* key);
int oc_bpt_nd_lookup_gt_key(Oc_bpt_state* state, Oc_bpt_node* node, const void* key);
int oc_bpt_nd_lookup_le_key(Oc_bpt_state* state, Oc_bpt_node* node, const void* key);
// The child address for `key` (0 when the key is below the first key);
// *pos its position.
uint64_t oc_bpt_nd_index_lookup_key(Oc_bpt_state* state, Oc_bpt_node* node, const void* key,
                                    int* pos);
uint64_t oc_bpt_nd_index_lookup_min_key(Oc_bpt_state* state, Oc_bpt_node* node);
uint64_t oc_bpt_nd_index_lookup_max_key(Oc_bpt_state* state, Oc_bpt_node* node);
uint8_t* oc_bpt_nd_min_key(Oc_bpt_state* state, Oc_bpt_node* node);
uint8_t* oc_bpt_nd_max_key(Oc_bpt_state* state, Oc_bpt_node* node);
void oc_bpt_nd_leaf_get_kth(Oc_bpt_state* state, Oc_bpt_node* node, int k, uint8_t** key,
                            uint8_t** data);
void oc_bpt_nd_index_get_kth(Oc_bpt_state* state, Oc_bpt_node* node, int k, uint8_t** key,
                             uint64_t* addr);
void oc_bpt_nd_index_set_kth(Oc_bpt_state* state, Oc_bpt_node* node, int k, const void* key,
                             uint64_t addr);
// Removes the key (leaf: its data released); 1 when it was there.
int oc_bpt_nd_remove_key(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node, const void* key);
void oc_bpt_nd_remove_kth(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node, int k);
// Removes the entries with keys in [lo, hi]; returns how many.
int oc_bpt_nd_remove_range(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node, const void* lo,
                           const void* hi);
// Entry k points at `left`; (min key of right, right) is inserted after it.
void oc_bpt_nd_index_replace_w2(Oc_bpt_state* state, Oc_bpt_node* node, int k, Oc_bpt_node* left,
                                Oc_bpt_node* right);
// Lowers the first key of the index node to `key`.
void oc_bpt_nd_index_replace_min_key(Oc_bpt_state* state, Oc_bpt_node* node, const void* key);
// The upper half moves to a new node, returned held and dirty.
Oc_bpt_node* oc_bpt_nd_split(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node);
void oc_bpt_nd_split_root(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* root);
// Moves entries from `neighbour` into `node` so that both keep at least b.
void oc_bpt_nd_rebalance(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node, Oc_bpt_node* neighbour);
void oc_bpt_nd_rebalance_skewed(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node,
                                Oc_bpt_node* neighbour);
void oc_bpt_nd_move_min_key(Oc_bpt_state* state, Oc_bpt_node* dst, Oc_bpt_node* src);
void oc_bpt_nd_move_max_key(Oc_bpt_state* state, Oc_bpt_node* dst, Oc_bpt_node* src);
// Moves every entry of `src` into `dst`, releases src and drops its reference.
void oc_bpt_nd_move_and_dealloc(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* dst, Oc_bpt_node* src);
void oc_bpt_nd_copy_into_root_and_dealloc(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* root,
                                          Oc_bpt_node* child);
// Places up to `count` sorted entries; returns how many it consumed, with
// *existed the keys that were already there.
int oc_bpt_nd_insert_array_into_leaf(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node, int count,
                                     const uint8_t* keys, const uint8_t* data, int* existed);
uint64_t oc_bpt_nd_clone_root(Oc_wu* wu, Oc_bpt_state* src, Oc_bpt_state* dst);
// The child at `pos` of the held parent (or the root when parent is null),
// held for write and private; the parent's entry follows a copy.
Oc_bpt_node* oc_bpt_nd_get_for_write(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* parent, int pos);
void oc_bpt_nd_delete(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node);
int oc_bpt_nd_is_full(Oc_bpt_state* state, Oc_bpt_node* node);
int oc_bpt_nd_is_leaf(Oc_bpt_state* state, Oc_bpt_node* node);
void oc_bpt_nd_set_leaf(Oc_bpt_state* state, Oc_bpt_node* node);
int oc_bpt_nd_is_root(Oc_bpt_state* state, Oc_bpt_node* node);
int oc_bpt_nd_num_entries(Oc_bpt_state* state, Oc_bpt_node* node);
// Text forms into the caller's buffer (at most `size` bytes).
void oc_bpt_nd_string_of_key(Oc_bpt_state* state, const void* key, char* buf, int size);
void oc_bpt_nd_string_of_2key(Oc_bpt_state* state, const void* k1, const void* k2, char* buf,
                              int size);
void oc_bpt_nd_string_of_node(Oc_bpt_state* state, Oc_bpt_node* node, char* buf, int size);
// Prints "(key=%s, data=%s) " for every entry of a leaf.
void oc_pbt_nd_print(Oc_bpt_state* state, Oc_bpt_node* node);
// The page checks every operation makes: entry count, slot map, flags.
// 1 when the page can be read safely.
int oc_bpt_nd_check(Oc_bpt_state* state, Oc_bpt_node* node);
