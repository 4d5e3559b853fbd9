// The copy-on-write B+-tree engine: variable-entry extent trees whose nodes it
// reaches only through the callbacks of an Oc_vxt_cfg. A call works on one tree
// and takes no lock of its own: calls on one tree are kept apart by the
// exclusive holds that the page callbacks hand out, and each call belongs to one fiber.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kolm/btree/oc_crt.h"
#include "kolm/runtime/status.h"

// A node as the engine sees it: the page holder's own object, never defined
// here. The engine reaches its bytes and block number through the accessors
// of the configuration.
struct KOLMBlockCacheEntOpaque;
class KOLMChunk;
class KOLMPhysicalTxn;
class KOLMBtreeAccessCtx;

// Keys and records are opaque byte strings of the configured sizes; the
// engine owns every buffer it hands to a callback.
typedef void Oc_vxt_key;
typedef void Oc_vxt_rcrd;

// Relation of extent 1 to extent 2.
enum Oc_vxt_cmp : int {
  OC_VXT_CMP_SML = 0,               // ends before 2 begins
  OC_VXT_CMP_GRT = 1,               // begins after 2 ends
  OC_VXT_CMP_EQUAL = 2,             // same first and last unit
  OC_VXT_CMP_COVERED = 3,           // lies within 2
  OC_VXT_CMP_FULLY_COVERS = 4,      // covers 2
  OC_VXT_CMP_PART_OVERLAP_SML = 5,  // begins before 2, ends inside it
  OC_VXT_CMP_PART_OVERLAP_GRT = 6,  // begins inside 2, ends after it
  OC_VXT_CMP_Invalid = 7,           // FileRcrdCompare only: the records differ
};
// "OC_VXT_CMP_SML" ... for 0-6; any other value warns and gives "OC_VXT_CMP_Invalid".
const char* oc_vxt_string_of_cmp_rc(int rc);

// The work unit of one tree operation, handed back to every callback. The
// caller may embed it as the first member of its own context.
struct Oc_wu {
  void* reserved[3];
  KOLMChunk* chunk;
  KOLMPhysicalTxn* txn;
  KOLMBtreeAccessCtx* ctx;
};

struct Oc_vxt_state;
typedef KOLMBlockCacheEntOpaque Oc_vxt_ent;

// Sizes, derived fanouts and the callbacks of one kind of tree. The caller
// fills the sizes, limits and callbacks; oc_vxt_init_config derives the rest.
struct Oc_vxt_cfg {
  int32_t initialised;
  int32_t key_size;
  int32_t rcrd_size;  // nominal record size; a leaf cell is key + record size
  uint64_t node_size;
  int32_t root_fanout_limit;  // 0: no bound
  int32_t node_fanout_limit;  // 0: no bound
  // Derived:
  int32_t leaf_fanout;   // cells of a non-root leaf
  int32_t index_fanout;  // entries of a non-root index node
  int32_t root_fanout;   // cells of a root leaf, entries of a root index node
  int32_t leaf_cell_size;
  int32_t index_entry_size;  // key + u64 child block number
  int32_t min_entries;       // fill that removal keeps in non-root nodes
  int32_t max_value_size;    // the largest record value an entry may carry
  // Insert attempts that descend with shared holds, upgrading only the nodes
  // they change, before the descent takes every node exclusive; 0: never.
  uint16_t optimistic_attempts;

  // Optional: nonzero when a node must be treated as shared although
  // reference counts are absent.
  int (*sharing_test)(Oc_vxt_ent* node, uint64_t root_block, Oc_wu* wu);
  // Optional, for the snapshot-deletion walkers: nonzero when the subtree of
  // `node` (held shared or exclusive) may be deleted or visited; `arg` is the
  // walker's caller's.
  int (*deletion_filter)(void* arg, Oc_wu* wu, Oc_vxt_ent* node);

  // Node callbacks of the tree. Page bytes 32-39 hold the stamp.
  uint64_t (*GetNodeStamp)(Oc_vxt_ent* node);
  void (*SetNodeStamp)(Oc_vxt_ent* node, uint64_t stamp);
  uint64_t (*GetGenerationNum)(const Oc_vxt_ent* node);
  void (*VxtMarkShared)(Oc_vxt_key* const* keys, Oc_vxt_rcrd* const* rcrds, uint32_t count);
  // A fresh node, header set for the tree's block type, stamped, dirty and
  // held exclusive.
  TSK_ReturnStatus (*VxtNodeAlloc)(Oc_wu* wu, uint8_t height, uint8_t level, Oc_vxt_ent** out);
  void (*VxtNodeMarkDirty)(Oc_wu* wu, Oc_vxt_ent** node, bool copied, Oc_vxt_state* state);
  // Replaces the held shared node by a private copy: copies the page, marks a
  // copied leaf's records shared, drops one reference of the old block and
  // releases it. On failure *node still names the one node the engine holds.
  TSK_ReturnStatus (*VxtPerformCOW)(Oc_wu* wu, Oc_vxt_ent** node, bool copied, Oc_vxt_state* state);

  // Page callbacks of the holder of the nodes. The two gets refresh the
  // state's root stamp (GetNodeStamp) when they take the root block.
  TSK_ReturnStatus (*free_node)(Oc_wu* wu, uint64_t block, int level);  // drops one reference
  TSK_ReturnStatus (*get_node_sl)(Oc_wu* wu, uint64_t block, Oc_vxt_state* state, Oc_vxt_ent** out);
  TSK_ReturnStatus (*get_node_xl)(Oc_wu* wu, uint64_t block, Oc_vxt_state* state, Oc_vxt_ent** out);
  void (*release_node)(Oc_wu* wu, Oc_vxt_ent* node);
  TSK_ReturnStatus (*add_ref)(Oc_wu* wu, uint64_t block);  // optional
  int32_t (*get_ref)(Oc_wu* wu, uint64_t block);           // optional; -1: not readable
  uint8_t* (*page_hdr)(Oc_vxt_ent* node);                  // the node's page bytes
  uint64_t (*page_disk_addr)(const Oc_vxt_ent* node);      // the node's block number
  // Operation-log hooks for a redo log of node changes, in slot order; all
  // optional (the system sets none). Those marked * are not called while bit
  // 0 of the state's flags is set.
  void (*log_unused0)(Oc_wu* wu);
  // * Entry `index` of `parent` now names `node`, a copy of `old_block`.
  void (*log_index_update)(Oc_wu* wu, int index, uint64_t old_block, Oc_vxt_ent* node,
                           Oc_vxt_ent* parent);
  void (*log_unused2)(Oc_wu* wu);
  void (*log_leaf_insert)(Oc_wu* wu, Oc_vxt_ent* leaf, const Oc_vxt_key* key,
                          const Oc_vxt_rcrd* rec, uint64_t leaf_block, int key_size,
                          int value_size);
  // * One entry moved between neighbours below `parent`: direction 0 the
  // source's last to the front of its right neighbour, 1 the source's first
  // to the end of its left neighbour.
  void (*log_key_move)(Oc_wu* wu, Oc_vxt_ent* parent, Oc_vxt_ent* dst, Oc_vxt_ent* src, int index,
                       const Oc_vxt_key* key, const Oc_vxt_rcrd* rec, int key_size,
                       int value_size, int direction, bool leaf);
  void (*log_index_remove)(Oc_wu* wu, Oc_vxt_ent* node, int first, int last);
  // * `count` entries of `src` moved to `dst`, its neighbour on `side` (0
  // left, 1 right); `index` is dst's entry in parent.
  void (*log_rebalance)(Oc_wu* wu, Oc_vxt_ent* src, Oc_vxt_ent* dst, Oc_vxt_ent* parent, int side,
                        int count, int index);
  void (*log_merge)(Oc_wu* wu, Oc_vxt_ent* kept, Oc_vxt_ent* parent, int kept_index,
                    int removed_index);
  void (*log_copy_into_root)(Oc_wu* wu, Oc_vxt_ent* root, Oc_vxt_ent* child);  // *
  void (*log_leaf_remove)(Oc_wu* wu, Oc_vxt_ent* leaf, const Oc_vxt_key* from,
                          const Oc_vxt_key* to, uint64_t leaf_block, int key_size);
  void (*log_min_key)(Oc_wu* wu, Oc_vxt_ent* node, uint64_t node_block, const Oc_vxt_key* key,
                      int key_size);
  void (*log_root_split)(Oc_wu* wu, Oc_vxt_ent* root, Oc_vxt_ent* first,
                         Oc_vxt_ent* second);  // *
  void (*log_node_split)(Oc_wu* wu, Oc_vxt_ent* node, Oc_vxt_ent* fresh, Oc_vxt_ent* parent,
                         int index);  // *

  // Optional: whether the page was checked since its bytes were last read
  // from storage, and the mark of a check passed. Without them every get
  // checks the whole page.
  bool (*page_checked)(const Oc_vxt_ent* node);
  void (*set_page_checked)(Oc_vxt_ent* node);

  // Optional: the page searches with the tree's own comparison compiled in, one
  // call per search instead of one per probe (OcVxtSearchIndexLe and the like
  // of vxt_node.h). Each answers exactly what the search of the same name
  // answers through KeyCompare and RcrdCompare0.
  int (*search_index_le)(const Oc_vxt_cfg* c, const uint8_t* p, const void* key);
  int (*search_leaf_ge)(const Oc_vxt_cfg* c, const uint8_t* p, const void* key);
  int (*search_leaf_le)(const Oc_vxt_cfg* c, const uint8_t* p, const void* key);

  // Key and record callbacks of the tree.
  int (*KeyCompare)(const Oc_vxt_key* a, const Oc_vxt_key* b);  // 1: a < b, -1: a > b
  void (*KeyDec)(const Oc_vxt_key* src, Oc_vxt_key* dst);
  void (*KeyInc)(const Oc_vxt_key* src, Oc_vxt_key* dst);
  void (*KeyToString)(const Oc_vxt_key* key, char* buf, size_t size);
  Oc_vxt_cmp (*RcrdCompare)(const Oc_vxt_key* k1, const Oc_vxt_rcrd* r1, const Oc_vxt_key* k2,
                            const Oc_vxt_rcrd* r2);
  // 1: key lies before the extent, -1: after its last unit, 0: inside.
  int (*RcrdCompare0)(const Oc_vxt_key* key, const Oc_vxt_key* ekey, const Oc_vxt_rcrd* erec);
  Oc_vxt_cmp (*FileRcrdCompare)(const Oc_vxt_key* k1, const Oc_vxt_rcrd* r1, const Oc_vxt_key* k2,
                                const Oc_vxt_rcrd* r2);
  // Cuts the extent by [from, to] into the pieces before, inside and after the
  // range, writing piece i into keys[i]/rcrds[i] when they are not null and
  // setting both to null when the piece is absent.
  Oc_vxt_cmp (*RcrdBoundSplit)(const Oc_vxt_key* key, const Oc_vxt_rcrd* rec,
                               const Oc_vxt_key* from, const Oc_vxt_key* to, Oc_vxt_key* keys[3],
                               Oc_vxt_rcrd* rcrds[3]);
  void (*RcrdEndOffset)(const Oc_vxt_key* key, const Oc_vxt_rcrd* rec, Oc_vxt_key* out);
  void (*RcrdChopLength)(Oc_vxt_key* key, Oc_vxt_rcrd* rec, uint64_t n);
  void (*RcrdChopTop)(const Oc_vxt_key* key, Oc_vxt_rcrd* rec, const Oc_vxt_key* at);
  void (*RcrdSplitIntoSub)(const Oc_vxt_key* key, const Oc_vxt_rcrd* rec, int n, Oc_vxt_key** keys,
                           Oc_vxt_rcrd** rcrds);
  uint64_t (*RcrdExtLength)(const Oc_vxt_key* key, const Oc_vxt_rcrd* rec);
  uint64_t (*RcrdValueSize)(const Oc_vxt_key* key, const Oc_vxt_rcrd* rec);
  void (*RcrdRelease)(Oc_wu* wu, const Oc_vxt_key* key, const Oc_vxt_rcrd* rec);
  void (*RcrdToString)(const Oc_vxt_key* key, const Oc_vxt_rcrd* rec, char* buf, size_t size);
  bool (*KeyTypeCanSplit)(const Oc_vxt_key* key);
};

// One open tree.
struct Oc_vxt_state {
  // Initialised by oc_vxt_init_state_b and taken only by the calls that say
  // so; the typed trees zero the state and never take it.
  Oc_crt_rw_lock lock;
  Oc_vxt_cfg* cfg;
  uint64_t root_block;
  // The root's stamp, stored whenever the root is got; through the two
  // functions below only.
  uint64_t root_stamp;
  uint8_t height;  // levels, 1 for a lone root leaf; 0: not tracked
  uint8_t flags;   // bit 0: the operation-log hooks marked * stay silent
};

// A root keeps its stamp for life: it is never copied on write, and the stamp
// changes only with root_block, which is set before the state is shared. So
// every store is of the one value, but getters holding the root shared store
// it while other operations read it: relaxed atomic accesses.
inline uint64_t oc_vxt_root_stamp(const Oc_vxt_state* state) {
  return __atomic_load_n(&state->root_stamp, __ATOMIC_RELAXED);
}
inline void oc_vxt_set_root_stamp(Oc_vxt_state* state, uint64_t stamp) {
  // Stored only when it differs, so that the lookups of many managers do not
  // all write the state's line.
  if (oc_vxt_root_stamp(state) != stamp) {
    __atomic_store_n(&state->root_stamp, stamp, __ATOMIC_RELAXED);
  }
}

constexpr uint8_t kOcVxtStateQuietLog = 1;
// The parts of a logged change that the replays below re-apply.
constexpr uint8_t kOcVxtRecoverParent = 1 << 1;  // the parent's entries
constexpr uint8_t kOcVxtRecoverSource = 1 << 2;  // the node entries leave
constexpr uint8_t kOcVxtRecoverDest = 1 << 3;    // the node (or new node) they go to

// A node page that breaks the format (levels, counters, slots, sizes, key
// order) or a child that does not fit its parent: the status of every
// operation that meets one, the same as that of a damaged record.
constexpr TSK_ReturnStatus OC_VXT_BAD_NODE = TSK_BAD_MAGIC;

// ---- Configuration and creation ----

// Checks the sizes and limits and derives the fanouts. A configuration the
// engine cannot run (node too small, cell below 2 bytes, root fanout limit
// above the node fanout limit, a fanout below 5) is warned and refused with
// TSK_BAD_PARAM, leaving `initialised` 0.
TSK_ReturnStatus oc_vxt_init_config(Oc_vxt_cfg* cfg);
// Zeroes the state, initialises its lock and points it at the configuration.
void oc_vxt_init_state_b(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_cfg* cfg);
// Turns a freshly allocated page into an empty root leaf; height 1.
void oc_vxt_nd_create_root(Oc_vxt_state* state, Oc_vxt_ent* node);
// Allocates and formats the root of a new, empty tree into the state.
TSK_ReturnStatus oc_vxt_create_b(Oc_wu* wu, Oc_vxt_state* state);

// The inclusive last key of the half-open range [start, end) into *last;
// false, with *last untouched, when the range is empty (start >= end).
bool oc_vxt_range_last_key(const Oc_vxt_state* state, const Oc_vxt_key* start,
                           const Oc_vxt_key* end, Oc_vxt_key* last);

// ---- Lookup, cursors and the differ ----

struct Oc_vxt_lookup_req {
  const Oc_vxt_key* from;
  const Oc_vxt_key* to;  // inclusive
  int max;
  uint8_t* keys;    // max * key size bytes
  uint8_t* rcrds;   // max * stride bytes
  uint64_t stride;  // REQUIRES: at least the largest value size of the tree
  int* count;
};

// Up to `max` extents overlapping [from, to], in key order, each cut to the
// range. Records of a leaf that may be shared with another tree are marked
// shared. From above to gives 0 results.
TSK_ReturnStatus oc_vxt_op_lookup_range_b(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_lookup_req* req);
TSK_ReturnStatus oc_vxt_lookup_range_b(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* from,
                                       const Oc_vxt_key* to, int max, uint8_t* keys, uint8_t* rcrds,
                                       uint64_t stride, int* count);

// The same in descending key order: the extents overlapping [from, to] from
// the last down.
TSK_ReturnStatus oc_vxt_op_lookup_range_reverse_b(Oc_wu* wu, Oc_vxt_state* state,
                                                  Oc_vxt_lookup_req* req);
TSK_ReturnStatus oc_vxt_lookup_range_reverse_b(Oc_wu* wu, Oc_vxt_state* state,
                                               const Oc_vxt_key* from, const Oc_vxt_key* to,
                                               int max, uint8_t* keys, uint8_t* rcrds,
                                               uint64_t stride, int* count);
// Reads every leaf overlapping [from, to] into the page holder's cache, and
// the path to the leaf of `key`; nothing is copied out.
TSK_ReturnStatus oc_vxt_op_prefetch_range_b(Oc_wu* wu, Oc_vxt_state* state,
                                            const Oc_vxt_key* from, const Oc_vxt_key* to);
TSK_ReturnStatus oc_vxt_op_prefetch_b(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* key);

// Levels the node flags can number (six bits, 0 the leaves): an insert
// refuses to split a root at the last of them, so no tree is deeper, and a
// cursor holds the path of any tree.
constexpr int kOcVxtMaxLevels = 64;
constexpr int kOcVxtCursorMaxLevels = kOcVxtMaxLevels;

struct Oc_vxt_cursor_elem {
  Oc_vxt_ent* node;  // held shared
  const Oc_vxt_key* key;
  int level;
  int index;
};

// Walks a tree entry by entry with every node of its path held shared.
struct Oc_vxt_cursor {
  Oc_wu* wu;
  Oc_vxt_state* state;
  Oc_vxt_ent* root;
  int levels;
  Oc_vxt_cursor_elem path[kOcVxtCursorMaxLevels];
  TSK_ReturnStatus status;  // first failure of a step; the cursor is then exhausted
};

// A cursor resting on the first entry whose key is at or after `key`
// (exhausted when there is none).
TSK_ReturnStatus init_vxt_tree_cursor(Oc_wu* wu, Oc_vxt_state* state, uint64_t root_block,
                                      const Oc_vxt_key* key, Oc_vxt_cursor** out);
// 1 when it moved to a next entry, 0 at the end or on failure (see status).
int oc_vxt_next_key(Oc_vxt_cursor* cursor);
// Releases every held node and frees the cursor.
void exit_vxt_tree_cursor(Oc_vxt_cursor* cursor);
// The current entry; null when exhausted.
const Oc_vxt_key* oc_vxt_cursor_key(const Oc_vxt_cursor* cursor);
const Oc_vxt_rcrd* oc_vxt_cursor_rcrd(const Oc_vxt_cursor* cursor);

enum Oc_vxt_diff_kind : int {
  OC_VXT_DIFF_ONLY_SECOND = 0,
  OC_VXT_DIFF_ONLY_FIRST = 1,
  OC_VXT_DIFF_CHANGED = 2,
};

struct Oc_vxt_diff_report {
  int kind;
  const Oc_vxt_key* key1;  // null for ONLY_SECOND
  const Oc_vxt_rcrd* rcrd1;
  const Oc_vxt_key* key2;  // null for ONLY_FIRST
  const Oc_vxt_rcrd* rcrd2;
};

struct Oc_vxt_differ {
  Oc_vxt_cursor* cursor1;
  Oc_vxt_cursor* cursor2;
  void* arg;
  void (*report)(void* arg, Oc_vxt_cursor* c1, Oc_vxt_cursor* c2, const Oc_vxt_diff_report* r);
  int budget;   // stops at 0
  int reports;  // made so far
};

// Steps both cursors and reports the entries that only one tree has or whose
// records differ, skipping subtrees both trees reference. TSK_OK when both
// trees are exhausted or the budget ran out; a cursor's failure otherwise.
TSK_ReturnStatus oc_vxt_tree_differ(Oc_vxt_differ* differ);

// ---- Changes ----

// Puts one extent into the tree, replacing what it held for those units;
// *replaced (may be null) = units of older extents removed. A failure leaves
// the nodes changed so far changed: the caller abandons its transaction.
// TSK_LIMIT_EXCEEDED when the root, at the last level a node can number, is
// full: nothing of that descent is changed.
TSK_ReturnStatus oc_vxt_op_insert_range_b(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* key,
                                          const Oc_vxt_rcrd* rec, uint64_t* replaced);
TSK_ReturnStatus oc_vxt_insert_range_b(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* key,
                                       const Oc_vxt_rcrd* rec);
// Removes every unit in [from, to]; *removed (may be null) = units removed.
// From above to removes nothing.
TSK_ReturnStatus oc_vxt_op_remove_range_b(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* from,
                                          const Oc_vxt_key* to, uint64_t* removed);
TSK_ReturnStatus oc_vxt_remove_range_b(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* from,
                                       const Oc_vxt_key* to);
// Compare and set: inserts (key, rec) in one descent only where the tree holds
// exactly `expected` over the same units (and the new extent stays within one
// leaf); TSK_RETRY, nothing changed, otherwise.
TSK_ReturnStatus oc_vxt_op_comp_and_set_b(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* key,
                                          const Oc_vxt_rcrd* rec, const Oc_vxt_rcrd* expected);
// Compare and remove: removes the units of (key, expected) only where the
// tree holds exactly that record there; TSK_RETRY, nothing removed, otherwise.
TSK_ReturnStatus oc_vxt_op_comp_and_remove_b(Oc_wu* wu, Oc_vxt_state* state,
                                             const Oc_vxt_key* key, const Oc_vxt_rcrd* expected,
                                             uint64_t* removed);
// The test behind both, on a leaf (see OcVxtSameAsOld).
bool oc_vxt_nd_is_rcrd_same_as_old(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_ent* leaf,
                                   const Oc_vxt_key* key, const Oc_vxt_rcrd* expected);

// ---- Copy-on-write, clone and deletion ----

// The node held exclusive, dirty and private to this tree: a node referenced
// more than once is copied first (its children's references raised for an
// index node) and the parent's entry `index` repointed at the copy. A
// reference count that cannot be read fails with TSK_IO_ERROR.
TSK_ReturnStatus oc_vxt_nd_get_for_write(Oc_wu* wu, Oc_vxt_state* state, uint64_t block,
                                         Oc_vxt_ent* parent, int index, Oc_vxt_ent** out);
TSK_ReturnStatus oc_vxt_nd_get_for_read(Oc_wu* wu, Oc_vxt_state* state, uint64_t block,
                                        Oc_vxt_ent** out);
void oc_vxt_nd_release(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_ent* node);
// Whether taking the block for write needs a copy: referenced more than once
// (or an unreadable count), else the sharing test when set.
bool oc_vxt_nd_require_xl(Oc_wu* wu, Oc_vxt_state* state, uint64_t block);
// Whether `node` is still `old` holding `block` with the same generation.
bool oc_vxt_nd_ent_is_same(const Oc_vxt_state* state, const Oc_vxt_ent* node,
                           const Oc_vxt_ent* old, uint64_t block, uint64_t generation);
// Turns the shared hold *node of `block` into an exclusive, dirty and private
// one: TSK_RETRY, nothing held, when the node changed while it was not held.
// A node that needs a copy is copied (its children's references raised for an
// index node) and `parent`'s entry `index` repointed: `parent`, when given,
// is held exclusive. On any failure *node is released and null.
TSK_ReturnStatus oc_vxt_nd_convert_sl_to_xl(Oc_wu* wu, Oc_vxt_state* state, uint64_t block,
                                            Oc_vxt_ent* parent, int index, Oc_vxt_ent** node);
// Takes `block` exclusive and marks it dirty if it is still `old` at
// `generation` (a hold released before the call); TSK_RETRY, nothing held,
// otherwise.
TSK_ReturnStatus oc_vxt_nd_reacquire_xl(Oc_wu* wu, Oc_vxt_state* state, uint64_t block,
                                        uint64_t generation, const Oc_vxt_ent* old,
                                        Oc_vxt_ent** out);

// Makes `target` a clone of `source`: a new root with the source root's
// contents, every child of it referenced once more. With `out` the new root
// is handed back still held.
TSK_ReturnStatus oc_vxt_nd_clone_root(Oc_wu* wu, Oc_vxt_state* source, Oc_vxt_state* target,
                                      Oc_vxt_ent** out);
TSK_ReturnStatus oc_vxt_clone_b(Oc_wu* wu, Oc_vxt_state* source, Oc_vxt_state* target);
// Empties the tree, leaving an empty root leaf in the same block. Subtrees
// shared with other trees lose one reference and stay.
TSK_ReturnStatus oc_vxt_op_remove_all_b(Oc_wu* wu, Oc_vxt_state* state);
// Empties the tree and drops the root block's reference.
TSK_ReturnStatus oc_vxt_op_delete_b(Oc_wu* wu, Oc_vxt_state* state);
// Deletes the subtree of `node` (held exclusive; released by the call): a
// node referenced more than once only loses this reference.
TSK_ReturnStatus oc_vxt_utl_delete_subtree_b(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_ent* node);

// Whether the tree whose root is `root_block` has no entries.
bool oc_vxt_empty_btree(Oc_wu* wu, Oc_vxt_state* state, uint64_t root_block);

// ---- Snapshot-deletion walkers ----

// Deletes the tree of `root` (a root of this configuration, not necessarily
// the state's) depth first: every child subtree that the deletion filter
// accepts (all without a filter) and that is not also reached from
// `other_root` (0: none) at its level by its first key is deleted, records
// released; a subtree the other tree reaches only loses this tree's
// reference (with reference counts) and one the filter rejects is left as it
// is. Then the root itself is deleted. Both roots are taken for write.
TSK_ReturnStatus oc_vxt_snap_delete_btree(Oc_wu* wu, Oc_vxt_state* state, void* filter_arg,
                                          uint64_t root, uint64_t other_root);

// The visit of oc_vxt_snap_delete_extents.
struct Oc_vxt_snap_walk {
  void* filter_arg;  // handed to the configuration's deletion filter
  void* arg;
  // Each extent of the first tree in key order; 0 ends the walk.
  int (*visit)(void* arg, Oc_wu* wu, const Oc_vxt_key* key, const Oc_vxt_rcrd* rec);
  // Optional: before the visit of an extent of the first tree, once with
  // each extent of the second tree that overlaps it, in key order.
  void (*compare)(void* arg, Oc_wu* wu, const Oc_vxt_key* key1, const Oc_vxt_rcrd* rec1,
                  const Oc_vxt_key* key2, const Oc_vxt_rcrd* rec2);
  uint64_t visited;  // extents visited
};

// Walks the extents of the tree of `root` with a cursor, skipping the
// subtrees the deletion filter rejects, side by side with the tree of
// `other_root` (0: none) when a compare operation is given. Changes nothing.
TSK_ReturnStatus oc_vxt_snap_delete_extents(Oc_wu* wu, Oc_vxt_state* state, uint64_t root,
                                            uint64_t other_root, Oc_vxt_snap_walk* walk);

// ---- Replays of the operation-log hooks ----
//
// Each re-applies one logged change to the nodes given, held exclusive, in
// the state they had when the hook was called; the changes of two or more
// nodes do the parts that the state's flags ask for (kOcVxtRecover*).

// Entry `index` of an index node names `child`.
void oc_vxt_recover_idx_entry_update(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_ent* node, int index,
                                     uint64_t child);
// The upper part of `node` moves into `fresh` (made an empty node beside it);
// parent: entry `index` and a new one after it name the two.
void oc_vxt_recover_nd_split(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_ent* node, Oc_vxt_ent* fresh,
                             Oc_vxt_ent* parent, int index);
// The root's entries go to its two new children (destination part); the root
// becomes their parent one level up, height root level + 1 (source part).
void oc_vxt_recover_split_root(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_ent* root,
                               Oc_vxt_ent* first, Oc_vxt_ent* second);
// `count` entries of src go to its neighbour dst: side 0 src's last to dst's
// front, 1 src's first to dst's end; `index` is dst's entry in parent, whose
// separator of the right one of the two is reset.
void oc_vxt_recover_rebalance(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_ent* src, Oc_vxt_ent* dst,
                              Oc_vxt_ent* parent, int side, int count, int index);
// Parent part of a merge: the kept node's separator reset, the merged node's
// entry removed.
void oc_vxt_recover_nd_merge(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_ent* kept, Oc_vxt_ent* parent,
                             int kept_index, int removed_index);
// [from, to] leaves a leaf; returns the units removed.
uint64_t oc_vxt_recover_nd_delete(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_ent* leaf,
                                  const Oc_vxt_key* from, const Oc_vxt_key* to);
// (key, rec) goes into a leaf, replacing what it overlaps; returns the units
// removed.
uint64_t oc_vxt_recover_nd_insert(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_ent* leaf,
                                  const Oc_vxt_key* key, const Oc_vxt_rcrd* rec);
// One entry between neighbours, the separator of the right one reset: src's
// first to the end of dst, its left neighbour at `index` (min), or src's last
// to the front of dst, its right neighbour at `index` (max).
void oc_vxt_recover_min_key_move(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_ent* parent,
                                 Oc_vxt_ent* dst, Oc_vxt_ent* src, int index);
void oc_vxt_recover_max_key_move(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_ent* parent,
                                 Oc_vxt_ent* dst, Oc_vxt_ent* src, int index);

// ---- Query walker ----

// Per-level counters of a tree, level 0 the leaves.
struct Oc_vxt_query {
  int levels;  // root level + 1
  uint32_t nodes[kOcVxtMaxLevels];
  uint64_t entries[kOcVxtMaxLevels];
  uint64_t units;        // key units the leaves' extents cover
  uint64_t value_bytes;  // bytes of the leaves' records
  uint32_t shared;       // nodes whose block is referenced more than once
};
// Walks every node (shared holds, each page checked) and fills the table.
TSK_ReturnStatus oc_vxt_query_b(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_query* out);

// ---- Statistics, validation and printing ----

struct Oc_vxt_stats {
  uint32_t extents;
  uint32_t nodes;
  uint32_t leaves;
  uint32_t index_nodes;
  uint32_t index_entries;
  uint32_t depth;
  uint32_t root_level;
  uint32_t work_depth;
  uint32_t root_degree;
  uint64_t root_stamp;
  uint16_t leaves_per_stamp[255];
  uint16_t node_addrs[255];
  uint16_t node_refcnts[255];
  uint32_t avg_index_fanout_x100;
  uint32_t max_index_fanout;
  uint32_t min_index_fanout;
  uint32_t avg_leaf_entries_x100;
  uint32_t max_leaf_entries;
  uint32_t min_leaf_entries;
  uint64_t leaf_bytes_used;
  uint32_t leaf_util_x100;
  uint32_t leaf_util_no_meta_x100;
  uint64_t root_node_stamp;
  uint64_t min_index_stamp;  // this and the next three are not reset by the walk
  uint64_t max_index_stamp;
  uint64_t min_leaf_stamp;
  uint64_t max_leaf_stamp;
};

// Walks every node (shared holds) and fills the record; REQUIRES: zeroed by
// the caller. With `print` also logs a statistics block.
TSK_ReturnStatus oc_vxt_op_statistics_b(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_stats* stats,
                                        bool print);
// Format checks of one node; each failure warns a line starting with the
// number of the check.
bool oc_vxt_nd_is_node_healthy(const Oc_vxt_state* state, Oc_vxt_ent* node);
// Every node healthy and within the key range its parent gives it, levels
// and height consistent: TSK_OK, else TSK_FAILURE (or a get's failure).
TSK_ReturnStatus oc_vxt_op_validate_b(Oc_wu* wu, Oc_vxt_state* state);
void oc_vxt_nd_print(const Oc_vxt_state* state, Oc_vxt_ent* node);
TSK_ReturnStatus oc_vxt_print_tree(Oc_wu* wu, Oc_vxt_state* state, uint64_t root_block);
// The statistics walk with its printed block, under the state's lock held
// for reading.
TSK_ReturnStatus oc_vxt_statistics_b(Oc_wu* wu, Oc_vxt_state* state);
TSK_ReturnStatus oc_vxt_dbg_validate_b(Oc_wu* wu, Oc_vxt_state* state);
// Clones are not cross-checked: always 0.
int oc_vxt_dbg_validate_clones_b(Oc_wu* wu, Oc_vxt_state* state);
// Every node from root_block down passes the health check (each failure
// warned): TSK_OK, else TSK_FAILURE, or a get's failure.
TSK_ReturnStatus oc_vxt_traverse_tree(Oc_wu* wu, Oc_vxt_state* state, uint64_t root_block);
// oc_vxt_nd_print of one node got shared by block number.
TSK_ReturnStatus print_node(Oc_wu* wu, Oc_vxt_state* state, uint64_t block);
// Texts in static 256-byte buffers of the calling thread, valid until its
// next call of the same function: a node as "first,last" ("_,_" when
// empty), a key, a record, two keys as "a,b".
const char* oc_vxt_nd_string_of_node(const Oc_vxt_state* state, Oc_vxt_ent* node);
const char* oc_vxt_nd_string_of_key(const Oc_vxt_state* state, const Oc_vxt_key* key);
const char* oc_vxt_nd_string_of_rcrd(const Oc_vxt_state* state, const Oc_vxt_key* key,
                                     const Oc_vxt_rcrd* rcrd);
const char* oc_vxt_nd_string_of_2key(const Oc_vxt_state* state, const Oc_vxt_key* a,
                                     const Oc_vxt_key* b);
// Names of the engine's trace events 0-49; any other number warns and gives
// "OC_EV_VXT_Invalid". No operation emits them.
const char* oc_vxt_string_of_trace_event(int event);

// Graphviz output: init writes the graph's head, the tree writes one record
// node per tree node (one field per entry) and one edge per child, end closes
// the graph. Node names are "<tag>_<block>_<leaf|index>".
void oc_vxt_dbg_output_init(FILE* file);
TSK_ReturnStatus oc_vxt_op_output_dot_b(Oc_wu* wu, Oc_vxt_state* state, FILE* file,
                                        const char* tag);
TSK_ReturnStatus oc_vxt_dbg_output_b(Oc_wu* wu, Oc_vxt_state* state, FILE* file,
                                     const char* tag);
void oc_vxt_dbg_output_end(FILE* file);

// ---- Node accessors ----

bool oc_vxt_nd_is_leaf(const Oc_vxt_state* state, Oc_vxt_ent* node);
bool oc_vxt_nd_is_root(const Oc_vxt_state* state, Oc_vxt_ent* node);
int oc_vxt_nd_get_level(const Oc_vxt_state* state, Oc_vxt_ent* node);
int oc_vxt_nd_num_used_entries(const Oc_vxt_state* state, Oc_vxt_ent* node);
uint64_t oc_vxt_nd_get_stamp(const Oc_vxt_state* state, Oc_vxt_ent* node);  // bytes 32-39
uint64_t oc_vxt_nd_get_gen_num(const Oc_vxt_state* state, const Oc_vxt_ent* node);
int oc_vxt_nd_max_ent_in_node(const Oc_vxt_state* state, Oc_vxt_ent* node);
// Key addresses and record addresses of a leaf's entries; REQUIRES: arrays of
// oc_vxt_nd_max_ent_in_node entries. Returns the count.
int oc_vxt_nd_get_values(const Oc_vxt_state* state, Oc_vxt_ent* node, Oc_vxt_key** keys,
                         Oc_vxt_rcrd** rcrds);
uint8_t* oc_vxt_nd_get_root_attrs(const Oc_vxt_state* state, Oc_vxt_ent* node);
// Whether an insert of (key, rec) must split the node first: an index node at
// its fanout, a leaf short of entries or of cells (twice the record's when
// KeyTypeCanSplit allows cutting an older extent in two).
bool oc_vxt_nd_is_full_for_insert(const Oc_vxt_state* state, Oc_vxt_ent* node,
                                  const Oc_vxt_key* key, const Oc_vxt_rcrd* rec);
