/*
 * Implements a B+-tree with fixed-size keys and data on top of the shared engine template. A
 * public call builds an engine object from the work unit and the configuration, and tree
 * operations run their body inside its Run. The root address lives in the state: it goes by
 * pointer to operations that may move the root, and zero is treated as no tree. Checkers and
 * printers walk the tree and catch the corrupt-node status, while the node-level functions work on
 * pages the caller supplies. Key comparison yields 1 when the first key is smaller, 0 when equal
 * and -1 when larger, the opposite sign of strcmp, and the range tests rely on it.
 */
#include "kolm/btree/oc_bpt.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kolm/btree/oc_tree_eng.h"
#include "kolm/btree/oc_utl.h"
#include "kolm/btree/pl.h"
#include "kolm/platform/log.h"

namespace {

struct BptPolicy {
  // The engine's hook for letting go of an entry. This kind of tree has a callback for the data
  // alone, so the key is ignored, and without data_release nothing is done.
  static void Release(Oc_wu* wu, Oc_bpt_cfg* cfg, uint8_t* key, uint8_t* data) {
    if (cfg->data_release != nullptr) cfg->data_release(wu, data);
  }
};

using Eng = oc_tree_internal::OcEng<Oc_bpt_cfg, BptPolicy>;
using oc_tree_internal::Le64;

// Size of the buffer given to the text callbacks, terminator included.
constexpr int kTextSize = 256;

// The buffer starts zeroed, so a tree without key_string prints an empty text. The last byte is
// set to zero again afterwards, so a callback that fills all 256 bytes still leaves a terminated
// string.
std::string KeyText(Oc_bpt_cfg* cfg, const void* key) {
  char buf[kTextSize] = {};
  if (cfg->key_string != nullptr) cfg->key_string(key, buf, kTextSize);
  buf[kTextSize - 1] = '\0';
  return buf;
}

std::string DataText(Oc_bpt_cfg* cfg, const void* data) {
  char buf[kTextSize] = {};
  if (cfg->data_string != nullptr) cfg->data_string(data, buf, kTextSize);
  buf[kTextSize - 1] = '\0';
  return buf;
}

// "min,max" of a node, "_,_" when it is empty.
std::string NodeText(Eng& e, uint8_t* pg) {
  if (Eng::Num(pg) == 0) return "_,_";
  return KeyText(e.cfg(), e.Key(pg, 0)) + "," + KeyText(e.cfg(), e.Key(pg, Eng::Num(pg) - 1));
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up

void oc_bpt_init(void) {}
void oc_bpt_free_resources(void) {}

int oc_bpt_init_config(Oc_bpt_cfg* cfg) {
  return oc_tree_internal::InitConfig(cfg, cfg->data_size, "Oc_bpt_nd_hdr", "Oc_bpt_nd_hdr_root");
}

void oc_bpt_init_state_b(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_cfg* cfg, uint64_t tid) {
  // Also clears root_addr, so the state has no tree until oc_bpt_create_b or the caller sets one.
  // It must precede the lock set-up, which it would otherwise wipe out.
  memset(state, 0, sizeof(*state));
  oc_crt_init_rw_lock(&state->lock);
  state->cfg = cfg;
  state->tid = tid;
}

// Forgets the root and nothing more: no block is touched. Taking the tree itself down is the job
// of oc_bpt_delete_b, which needs root_addr and so has to come first.
void oc_bpt_destroy_state(Oc_wu* wu, Oc_bpt_state* state) { state->root_addr = 0; }

uint64_t oc_bpt_create_b(Oc_wu* wu, Oc_bpt_state* state) {
  Eng e(wu, state->cfg);
  return e.Run([&] {
    Eng::Node* root = e.Alloc();
    e.InitEmptyRoot(e.P(root));
    // The address is read from the node, so this has to happen while the node is still held.
    state->root_addr = e.A(root);
    e.Release(root);
    return state->root_addr;
  });
}

void oc_bpt_init_map(Oc_wu* wu, Oc_bpt_cfg* cfg, uint64_t addr) {
  Eng e(wu, cfg);
  e.Run([&] {
    // Here the caller picks the address and the node comes from a configuration callback, not from
    // the engine's Alloc. Track makes it known to the engine object so that it can be released
    // like the others. No state is updated; the caller records the address.
    Eng::Node* n = e.Track(cfg->node_alloc_at(wu, addr));
    e.InitEmptyRoot(e.P(n));
    e.Release(n);
  });
}

uint64_t oc_bpt_get_tid(const Oc_bpt_state* state) { return state->tid; }

void oc_bpt_cow_root_and_update_b(Oc_wu* wu, Oc_bpt_state* state, uint8_t* field, int width) {
  Eng e(wu, state->cfg);
  e.Run([&] {
    const uint64_t before = state->root_addr;
    Eng::Node* root = e.GetRootForWrite(&state->root_addr);
    // GetRootForWrite changes root_addr when it had to copy the root, and only then is the
    // caller's field rewritten. The address is laid out in little-endian order and the width is
    // clamped to 0..8: a width of 4 stores the low four bytes, a width of 12 stores eight.
    if (state->root_addr != before && field != nullptr) {
      uint8_t a[8];
      oc_tree_internal::PutLe64(a, state->root_addr);
      memcpy(field, a, static_cast<size_t>(std::min(std::max(width, 0), 8)));
    }
    e.Release(root);
  });
}

// ---------------------------------------------------------------------------
// Operations

int oc_bpt_op_insert_b(Oc_wu* wu, Oc_bpt_state* state, const void* key, const void* data) {
  Eng e(wu, state->cfg);
  // Insert and remove hand over the address of root_addr because a copied root gets a new address.
  // Lookup passes the value, as it changes nothing.
  return e.Run([&] { return e.Insert(&state->root_addr, key, data); });
}

int oc_bpt_op_lookup_b(Oc_wu* wu, Oc_bpt_state* state, const void* key, void* data) {
  Eng e(wu, state->cfg);
  return e.Run([&] { return e.Lookup(state->root_addr, key, data); });
}

int oc_bpt_op_remove_key_b(Oc_wu* wu, Oc_bpt_state* state, const void* key) {
  Eng e(wu, state->cfg);
  return e.Run([&] { return e.Remove(&state->root_addr, key); });
}

int oc_bpt_op_insert_range_b(Oc_wu* wu, Oc_bpt_state* state, int count, const uint8_t* keys,
                             const uint8_t* data) {
  // One descent per batch: the leading keys that belong to one leaf.
  int existed = 0;
  Eng e(wu, state->cfg);
  const size_t ks = static_cast<size_t>(state->cfg->key_size);
  const size_t ds = static_cast<size_t>(state->cfg->data_size);
  e.Run([&] {
    // InsertBatch returns how many of the remaining keys it took. With 10 keys and a first batch
    // of 4, the next round starts at key 4 with 6 left. `existed` is passed to each round and so
    // covers the whole call.
    for (int done = 0; done < count;) {
      done += e.InsertBatch(&state->root_addr, count - done, keys + done * ks, data + done * ds,
                            &existed);
    }
  });
  return existed;
}

void oc_bpt_op_lookup_range_b(Oc_wu* wu, Oc_bpt_state* state, const void* lo, const void* hi,
                              int max, uint8_t* keys, uint8_t* data, int* count) {
  Eng e(wu, state->cfg);
  *count = 0;
  // The count was set to zero just above, so the caller finds a defined value both here and when
  // the lookup throws.
  if (state->root_addr == 0) return;
  *count = e.Run([&] { return e.LookupRange(state->root_addr, lo, hi, max, keys, data); });
}

int oc_bpt_op_remove_range_b(Oc_wu* wu, Oc_bpt_state* state, const void* lo, const void* hi) {
  Oc_bpt_cfg* cfg = state->cfg;
  // A comparison of -1 means lo lies above hi, as with 9 and 5: the range is empty and nothing is
  // removed.
  if (state->root_addr == 0 || cfg->key_compare(lo, hi) == -1) return 0;
  // A range of one key needs neither the edge test nor the batch buffer.
  if (cfg->key_compare(lo, hi) == 0) return oc_bpt_op_remove_key_b(wu, state, lo);
  // A range over the whole tree drops its subtrees whole: shared ones are
  // then not copied only to be emptied.
  {
    Eng e(wu, cfg);
    const int all = e.Run([&] {
      std::vector<uint8_t> min(static_cast<size_t>(cfg->key_size));
      std::vector<uint8_t> max(static_cast<size_t>(cfg->key_size));
      // No edge key means the tree has no entries. The 0 returned is a final answer, unlike the -1
      // below.
      if (!e.EdgeKey(state->root_addr, false, min.data())) return 0;
      e.EdgeKey(state->root_addr, true, max.data());
      // With keys 10 to 50, the range 5 to 60 passes both tests and empties the tree. The range 20
      // to 60 fails the first one, since 20 is above 10, and the -1 sends it on to the batches.
      if (cfg->key_compare(lo, min.data()) == -1 || cfg->key_compare(max.data(), hi) == -1) {
        return -1;
      }
      // Adding 1 per entry gives the number of keys. It has to be taken before EmptyTree, after
      // which there is nothing left to count.
      const int n = static_cast<int>(
          e.SumEntries(state->root_addr, [](const uint8_t*, const uint8_t*) { return 1; }));
      e.EmptyTree(&state->root_addr);
      return n;
    });
    if (all >= 0) return all;
  }
  // Batches of the keys still in the range, each removed top-down.
  constexpr int kBatch = 128;
  // Holds keys only; the lookup below gets null for the data, which is not needed for removal.
  std::vector<uint8_t> keys(static_cast<size_t>(kBatch) * cfg->key_size);
  int removed = 0;
  // Each round searches from lo again, because the keys found before are gone by then. The keys
  // are copied out first, so removing them does not disturb the list. With 300 keys the batches
  // are 128, 128 and 44, and the short one ends the loop; with 256 keys a third, empty lookup ends
  // it.
  for (;;) {
    int n = 0;
    oc_bpt_op_lookup_range_b(wu, state, lo, hi, kBatch, keys.data(), nullptr, &n);
    if (n == 0) break;
    for (int i = 0; i < n; i++) {
      removed += oc_bpt_op_remove_key_b(wu, state, keys.data() + i * cfg->key_size);
    }
    if (n < kBatch) break;
  }
  return removed;
}

int oc_bpt_insert_key_b(Oc_wu* wu, Oc_bpt_state* state, const void* key, const void* data) {
  return oc_bpt_op_insert_b(wu, state, key, data);
}
int oc_bpt_lookup_key_b(Oc_wu* wu, Oc_bpt_state* state, const void* key, void* data) {
  return oc_bpt_op_lookup_b(wu, state, key, data);
}
int oc_bpt_remove_key_b(Oc_wu* wu, Oc_bpt_state* state, const void* key) {
  return oc_bpt_op_remove_key_b(wu, state, key);
}
int oc_bpt_insert_range_b(Oc_wu* wu, Oc_bpt_state* state, int count, const uint8_t* keys,
                          const uint8_t* data) {
  // The loop would do nothing for such a count; returning here also saves starting an engine run.
  return count <= 0 ? 0 : oc_bpt_op_insert_range_b(wu, state, count, keys, data);
}
void oc_bpt_lookup_range_b(Oc_wu* wu, Oc_bpt_state* state, const void* lo, const void* hi, int max,
                           uint8_t* keys, uint8_t* data, int* count) {
  oc_bpt_op_lookup_range_b(wu, state, lo, hi, max, keys, data, count);
}
int oc_bpt_remove_range_b(Oc_wu* wu, Oc_bpt_state* state, const void* lo, const void* hi) {
  return oc_bpt_op_remove_range_b(wu, state, lo, hi);
}

void oc_bpt_delete_b(Oc_wu* wu, Oc_bpt_state* state) {
  if (state->root_addr == 0) return;
  Eng e(wu, state->cfg);
  e.Run([&] { e.DeleteTree(state->root_addr); });
  // Reached only when the deletion ended normally. If it throws, the state still names its root.
  state->root_addr = 0;
}

// Copies just the root and shares everything below it: a root with 5 children costs one new block
// and 5 raised reference counts. The copy uses the source's node size, so both configurations must
// agree on it.
uint64_t oc_bpt_nd_clone_root(Oc_wu* wu, Oc_bpt_state* src, Oc_bpt_state* dst) {
  Eng es(wu, src->cfg);
  Eng ed(wu, dst->cfg);
  return es.Run([&] {
    Eng::Node* sr = es.GetSl(src->root_addr, true);
    const uint64_t addr = ed.Run([&] {
      Eng::Node* d = ed.Alloc();
      uint8_t* sp = es.P(sr);
      // The bytes in front of kOcNdFlagsOff are not copied; there the new page keeps what its own
      // allocation put in place.
      memcpy(ed.P(d) + kOcNdFlagsOff, sp + kOcNdFlagsOff,
             static_cast<size_t>(src->cfg->node_size) - kOcNdFlagsOff);
      if (!Eng::Leaf(sp)) {
        // The children now have two parents. Without the extra reference, a change or delete
        // through one tree would treat them as unshared and damage the other.
        for (int k = 0; k < Eng::Num(sp); k++) src->cfg->fs_inc_refcount(wu, es.Child(sp, k));
      }
      const uint64_t a = ed.A(d);
      ed.Release(d);
      return a;
    });
    es.Release(sr);
    // Set last, so a failure on the way leaves the target's root address as it was.
    dst->root_addr = addr;
    return addr;
  });
}

uint64_t oc_bpt_clone_b(Oc_wu* wu, Oc_bpt_state* src, Oc_bpt_state* dst) {
  return oc_bpt_nd_clone_root(wu, src, dst);
}

void oc_bpt_utl_iter_b(Oc_wu* wu, Oc_bpt_state* state, void (*fn)(Oc_wu* wu, Oc_bpt_node* node)) {
  if (state->root_addr == 0) return;
  Eng e(wu, state->cfg);
  e.Run([&] {
    std::unordered_set<uint64_t> seen;
    Eng::Node* root = e.GetSl(state->root_addr, true);
    // The root counts as depth 1. The depth that Walk hands to the lambda is dropped, so `fn` sees
    // just the work unit and the node.
    e.Walk(root, 1, &seen, [&](Eng::Node* n, int) { fn(wu, n); });
    e.Release(root);
  });
}

void oc_bpt_iter_b(Oc_wu* wu, Oc_bpt_state* state, void (*fn)(Oc_wu* wu, Oc_bpt_node* node)) {
  oc_bpt_utl_iter_b(wu, state, fn);
}

// Adds to both counters and never resets them, so the caller must initialise them and can sum up
// several operations. An unknown kind leaves them as they are.
void oc_bpt_query_b(Oc_wu* wu, Oc_bpt_cfg* cfg, uint32_t* first, uint32_t* second, int kind,
                    int n) {
  switch (kind) {
    case 0:
      *first += 1;
      *second += 1;
      break;
    case 1:
      *first += 1;
      break;
    case 2:
    case 7:
    case 8:
      *first += 6;
      break;
    case 3:
    case 6:
      *first += 3;
      *second += 6;
      break;
    case 4:
      *first += 2;
      *second += 6;
      break;
    case 5:
      *first += 2;
      break;
    case 9:
      *first += 3;
      break;
    case 10: {
      // With leaf_fanout 20 and n 35, half is 10 and the second counter grows by 6 * 3 + 6 = 24. A
      // fanout below 2 makes half zero; the test avoids dividing by it and adds 6.
      const int half = cfg->leaf_fanout / 2;
      *first += 3;
      *second += static_cast<uint32_t>(6 * (half > 0 ? n / half : 0) + 6);
      break;
    }
    case 11:
      *first += 4;
      *second += 18;
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Statistics

void oc_bpt_op_statistics_b(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_statistics* st, bool print) {
  // The member pointer selects which field of the statistics belongs to this kind of tree, and
  // "keys" is the word that goes with it.
  oc_tree_internal::OcTreeStatistics<Eng>(wu, state, st, &Oc_bpt_statistics::num_keys, "keys",
                                          print);
}

void oc_bpt_statistics_b(Oc_wu* wu, Oc_bpt_state* state) {
  Oc_bpt_statistics st;
  oc_bpt_op_statistics_b(wu, state, &st, true);
}

// ---------------------------------------------------------------------------
// Validation

namespace {

// Depth-first check of one tree, with `seen` and `leaf_depth` shared by the whole recursion. Each
// node is tested for order, size and the bounds its parent gives it before its children are read.
// The first violation is printed and ends the walk, so one instance serves one tree.
struct Validator {
  Eng& e;
  std::unordered_set<uint64_t> seen;
  int leaf_depth = -1;

  // lo: the parent's index key (null at the root); hi: the next one or the
  // parent's own bound (null: none).
  bool Node(Eng::Node* n, const uint8_t* lo, const uint8_t* hi, int depth) {
    uint8_t* pg = e.P(n);
    Oc_bpt_cfg* cfg = e.cfg();
    const uint64_t addr = e.A(n);
    const int num = Eng::Num(pg);
    // The insert both records the node and detects a second visit. Either test ends the recursion
    // when damaged pages form a cycle.
    if (depth > kOcMaxDepth || !seen.insert(addr).second) {
      printf("   // node %lu is reached twice or too deep\n", static_cast<unsigned long>(addr));
      return false;
    }
    bool ok = true;
    // A result of 1 means strictly ascending, so duplicates fail as well: keys 3, 5, 5 are
    // rejected at k = 2.
    for (int k = 1; k < num && ok; k++) {
      ok = e.Cmp(e.Key(pg, k - 1), e.Key(pg, k)) == 1;
    }
    // The root may hold fewer than min_num_ent entries, but an index root with a single child is
    // rejected, because such a level separates nothing.
    if (!Eng::Root(pg) && num < cfg->min_num_ent) ok = false;
    if (Eng::Root(pg) && !Eng::Leaf(pg) && num == 1) ok = false;
    if (!ok) {
      printf("   // node did not pass validation lo_p=%s hi=%s\n",
             num > 0 ? KeyText(cfg, e.Key(pg, 0)).c_str() : "_",
             num > 0 ? KeyText(cfg, e.Key(pg, num - 1)).c_str() : "_");
      printf("   // num_entries=%d\n", num);
      return false;
    }
    // The lower bound is inclusive: a child's first key may equal the parent's index key or lie
    // above it, but not below.
    if (num > 0 && lo != nullptr && e.Cmp(e.Key(pg, 0), lo) == 1) {
      printf("    // range violation range->lo_p=%s > lo=%s\n", KeyText(cfg, lo).c_str(),
             KeyText(cfg, e.Key(pg, 0)).c_str());
      return false;
    }
    // The upper bound is exclusive, so a last key equal to it fails too. Under parent keys 10 and
    // 20 the first child may hold 10 up to, but not including, 20.
    if (num > 0 && hi != nullptr && e.Cmp(e.Key(pg, num - 1), hi) != 1) {
      printf("    // range violation hi_p=%s >= range_p->hi_p=%s \n",
             KeyText(cfg, e.Key(pg, num - 1)).c_str(), KeyText(cfg, hi).c_str());
      return false;
    }
    if (Eng::Leaf(pg)) {
      // The first leaf reached fixes the depth that the other leaves must match.
      if (leaf_depth < 0) leaf_depth = depth;
      if (leaf_depth != depth) {
        printf("   // leaf %lu at depth %d, others at %d\n", static_cast<unsigned long>(addr),
               depth, leaf_depth);
        return false;
      }
      return true;
    }
    for (int k = 0; k < num; k++) {
      Eng::Node* child = e.GetSl(e.Child(pg, k), false);
      // The last child has no next index key and takes over the parent's own bound: with keys 10,
      // 20, 30 and a bound of 40, it is checked against 30 and 40.
      const bool good = Node(child, e.Key(pg, k), k + 1 < num ? e.Key(pg, k + 1) : hi, depth + 1);
      // Released before the result is looked at, so a failed check leaves no child held on the way
      // up.
      e.Release(child);
      if (!good) return false;
    }
    return true;
  }
};

}  // namespace

int oc_bpt_op_validate_b(Oc_wu* wu, Oc_bpt_state* state) {
  if (state->root_addr == 0) return 1;
  Eng e(wu, state->cfg);
  try {
    return e.Run([&] {
      Validator v{e, {}, -1};
      Eng::Node* root = e.GetSl(state->root_addr, true);
      const bool ok = v.Node(root, nullptr, nullptr, 1);
      e.Release(root);
      return ok ? 1 : 0;
    });
  } catch (const KOLMBackendException& ex) {
    // A damaged page is a finding and gives 0. Other statuses mean the tree could not be read,
    // which says nothing about its validity, so they go on to the caller.
    if (ex.status() != kOcNodeCorrupt) throw;
    printf("   // node did not pass validation: damaged page\n");
    return 0;
  }
}

int oc_bpt_dbg_validate_b(Oc_wu* wu, Oc_bpt_state* state) {
  return oc_bpt_op_validate_b(wu, state);
}

// ---------------------------------------------------------------------------
// Clone labels

struct Oc_bpt_label_tbl {
  Oc_utl_htbl table;
};

namespace {

constexpr int kLabelBuckets = 10000;

// One record per block address; `label` counts how often a walk arrived at that block.
struct LabelRec {
  void* link;
  uint64_t addr;
  int label;
};

uint32_t LabelHash(const void* key, int n, int) {
  // Integer division puts neighbouring addresses into the same bucket; address 352910 gives 10,
  // and thus bucket 10 of 10000.
  return static_cast<uint32_t>((*static_cast<const uint64_t*>(key) / 35291) %
                               static_cast<uint64_t>(n));
}

int LabelCompare(const void* element, const void* key) {
  // Returns 1 for a match, unlike the key comparison, where equality is 0.
  return static_cast<const LabelRec*>(element)->addr == *static_cast<const uint64_t*>(key) ? 1 : 0;
}

}  // namespace

Oc_bpt_label_tbl* oc_bpt_label_init(void) {
  auto* t = static_cast<Oc_bpt_label_tbl*>(pl_mm_malloc(sizeof(Oc_bpt_label_tbl)));
  if (t == nullptr) return nullptr;
  if (oc_utl_htbl_create(&t->table, kLabelBuckets, nullptr, LabelHash, LabelCompare) == 0) {
    pl_mm_free(t);
    return nullptr;
  }
  return t;
}

// Counts as it reads: the first call for an address adds a record and returns 1, the second
// returns 2. oc_bpt_label_peek looks without counting and gives 0 for an address never labelled.
// Running out of memory throws, so callers must be ready to free the table.
int oc_bpt_label_get(Oc_bpt_label_tbl* tbl, uint64_t addr) {
  auto* rec = static_cast<LabelRec*>(oc_utl_htbl_lookup(&tbl->table, &addr));
  if (rec == nullptr) {
    rec = static_cast<LabelRec*>(pl_mm_malloc(sizeof(LabelRec)));
    if (rec == nullptr) throw KOLMBackendException(TSK_NO_MEMORY);
    rec->link = nullptr;
    rec->addr = addr;
    rec->label = 0;
    oc_utl_htbl_insert(&tbl->table, &addr, rec);
  }
  return ++rec->label;
}

int oc_bpt_label_peek(Oc_bpt_label_tbl* tbl, uint64_t addr) {
  auto* rec = static_cast<LabelRec*>(oc_utl_htbl_lookup(&tbl->table, &addr));
  return rec != nullptr ? rec->label : 0;
}

void oc_bpt_label_free(Oc_bpt_label_tbl* tbl) {
  if (tbl == nullptr) return;
  // The records were allocated one by one and the table is their only owner here, so they are
  // freed before the table's own memory goes.
  oc_utl_htbl_iter_discard(
      &tbl->table,
      [](void* e, void*) {
        pl_mm_free(e);
        return 1;
      },
      nullptr);
  oc_utl_htbl_free(&tbl->table);
  pl_mm_free(tbl);
}

namespace {

void LabelWalk(Eng& e, Oc_bpt_label_tbl* tbl, uint64_t addr, bool root, int depth) {
  // Children are walked on the first arrival only, so a label counts the pointers to a block and
  // not the paths. If two clones share an index node with one leaf below it, the node gets 2 and
  // the leaf 1, which is what reference counts hold. The early return also ends a cycle.
  if (oc_bpt_label_get(tbl, addr) > 1) return;
  if (depth > kOcMaxDepth) e.Corrupt("deeper than any tree", addr);
  Eng::Node* n = e.GetSl(addr, root);
  uint8_t* pg = e.P(n);
  if (!Eng::Leaf(pg)) {
    for (int k = 0; k < Eng::Num(pg); k++) LabelWalk(e, tbl, e.Child(pg, k), false, depth + 1);
  }
  e.Release(n);
}

}  // namespace

int oc_bpt_op_validate_clones_b(Oc_wu* wu, int count, Oc_bpt_state** states) {
  // Each tree has to pass on its own before its nodes are labelled.
  for (int i = 0; i < count; i++) {
    if (oc_bpt_op_validate_b(wu, states[i]) == 0) return 0;
  }
  if (count <= 0) return 1;
  Oc_bpt_label_tbl* tbl = oc_bpt_label_init();
  if (tbl == nullptr) return 0;
  // The first state's configuration serves for all of them, so the trees must agree in layout and
  // callbacks. The list must also name each tree that shares these blocks: one left out would make
  // the stored counts higher than the labels.
  Eng e(wu, states[0]->cfg);
  int ok = 1;
  try {
    e.Run([&] {
      for (int i = 0; i < count; i++) {
        if (states[i]->root_addr != 0) LabelWalk(e, tbl, states[i]->root_addr, true, 1);
      }
    });
    struct Check {
      Oc_wu* wu;
      Oc_bpt_cfg* cfg;
      int ok;
    } check{wu, states[0]->cfg, 1};
    oc_utl_htbl_iter(
        &tbl->table,
        [](void* el, void* arg) {
          auto* c = static_cast<Check*>(arg);
          auto* rec = static_cast<LabelRec*>(el);
          // Without a reference-count callback a block counts as unshared, so one reached by two
          // trees is reported.
          const int refs =
              c->cfg->fs_get_refcount != nullptr ? c->cfg->fs_get_refcount(c->wu, rec->addr) : 1;
          // A difference in either direction fails. The callback only notes it and goes on, so one
          // call prints all the mismatches.
          if (rec->label != refs) {
            printf("label=%d  fs_refcount=%d\n", rec->label, refs);
            c->ok = 0;
          }
        },
        &check);
    ok = check.ok;
  } catch (const KOLMBackendException& ex) {
    // Freed before the status is examined, so the table is gone whether the exception is passed on
    // or turned into 0.
    oc_bpt_label_free(tbl);
    if (ex.status() != kOcNodeCorrupt) throw;
    return 0;
  }
  oc_bpt_label_free(tbl);
  return ok;
}

int oc_bpt_dbg_validate_clones_b(Oc_wu* wu, int count, Oc_bpt_state** states) {
  return oc_bpt_op_validate_clones_b(wu, count, states);
}

// ---------------------------------------------------------------------------
// Graph output

void oc_bpt_dbg_output_init(void) {
  // Opens the graph that oc_bpt_dbg_output_b and oc_bpt_dbg_output_clones_b print into;
  // oc_bpt_dbg_output_end must follow to close it.
  printf("digraph G {\n");
  printf("    node [shape=record, color=yellow]\n");
}

void oc_bpt_dbg_output_end(void) { printf("}\n"); }

namespace {

void DotNode(Eng& e, FILE* out, const char* tag, Eng::Node* n, int level, int depth,
             std::unordered_set<uint64_t>* seen) {
  if (depth > kOcMaxDepth) e.Corrupt("deeper than any tree", e.A(n));
  // Both tests come before any printing for this node. Corrupt leaves by exception, which the
  // caller catches to end the output.
  if (!seen->insert(e.A(n)).second) e.Corrupt("reached twice", e.A(n));
  Oc_bpt_cfg* cfg = e.cfg();
  uint8_t* pg = e.P(n);
  const int num = Eng::Num(pg);
  // A node is named by tag, level and first key, such as t_1_7. In a valid tree the first keys of
  // one level differ, so the names do too.
  const std::string me = num > 0 ? KeyText(cfg, e.Key(pg, 0)) : "_";
  fprintf(out, "    %s_%d_%s [label=\"", tag, level, me.c_str());
  for (int k = 0; k < num; k++) {
    fprintf(out, "%s<f%d> %s", k > 0 ? "| " : "", k, KeyText(cfg, e.Key(pg, k)).c_str());
  }
  fprintf(out, "\"];\n");
  if (Eng::Leaf(pg)) return;
  for (int k = 0; k < num; k++) {
    Eng::Node* child = e.GetSl(e.Child(pg, k), false);
    uint8_t* cp = e.P(child);
    // The edge uses the child's own first key, not the parent's index key, because the two may
    // differ and the name must match the one the child prints for itself.
    const std::string ct = Eng::Num(cp) > 0 ? KeyText(cfg, e.Key(cp, 0)) : "_";
    fprintf(out, "    %s_%d_%s -> %s_%d_%s;\n", tag, level, me.c_str(), tag, level + 1, ct.c_str());
    DotNode(e, out, tag, child, level + 1, depth + 1, seen);
    e.Release(child);
  }
}

}  // namespace

void oc_bpt_op_output_dot_b(Oc_wu* wu, Oc_bpt_state* state, FILE* out, const char* tag) {
  Eng e(wu, state->cfg);
  try {
    e.Run([&] {
      if (state->root_addr == 0) {
        fprintf(out, "    // tree is empty\n");
        return;
      }
      Eng::Node* root = e.GetSl(state->root_addr, true);
      if (Eng::Num(e.P(root)) == 0) {
        fprintf(out, "    // tree is empty\n");
      } else {
        std::unordered_set<uint64_t> seen;
        DotNode(e, out, tag, root, 0, 1, &seen);
      }
      e.Release(root);
    });
  } catch (const KOLMBackendException& ex) {
    if (ex.status() != kOcNodeCorrupt) throw;
    // What was printed before the damaged node stays in the output. Other failures are passed on.
    fprintf(out, "    // damaged node; output stops here\n");
  }
}

void oc_bpt_dbg_output_b(Oc_wu* wu, Oc_bpt_state* state, const char* tag) {
  oc_bpt_op_output_dot_b(wu, state, stdout, tag);
}

namespace {

// Draws several trees as one graph. The map from address to number outlives a single tree, so a
// block shared by clones is drawn once and gets an edge from each of its parents.
struct CloneDot {
  Eng& e;
  FILE* out;
  const char* tag;
  std::unordered_map<uint64_t, int> numbers;
  int next = 0;

  // Prints the node once; returns its number.
  int Node(uint64_t addr, bool root, uint64_t tid, int depth) {
    auto it = numbers.find(addr);
    if (it != numbers.end()) return it->second;
    if (depth > kOcMaxDepth) e.Corrupt("deeper than any tree", addr);
    const int me = next++;
    // Entered before the children are visited, so a pointer back to this node finds its number and
    // the recursion ends.
    numbers[addr] = me;
    Eng::Node* n = e.GetSl(addr, root);
    uint8_t* pg = e.P(n);
    Oc_bpt_cfg* cfg = e.cfg();
    fprintf(out, "    %s_%d [label=\"", tag, me);
    // A root is headed by its tree's id, as in C7; a node below is headed by its reference count,
    // as in FS2, which makes sharing visible.
    if (root) {
      fprintf(out, "<f0> C%lu", static_cast<unsigned long>(tid));
    } else {
      fprintf(out, "<f0> FS%d",
              cfg->fs_get_refcount != nullptr ? cfg->fs_get_refcount(e.wu(), addr) : 1);
    }
    for (int k = 0; k < Eng::Num(pg); k++) {
      // Field f0 is taken by the heading, so three keys become f1, f2 and f3.
      fprintf(out, "| <f%d> %s", k + 1, KeyText(cfg, e.Key(pg, k)).c_str());
    }
    fprintf(out, "\"];\n");
    if (!Eng::Leaf(pg)) {
      for (int k = 0; k < Eng::Num(pg); k++) {
        const int child = Node(e.Child(pg, k), false, 0, depth + 1);
        fprintf(out, "    %s_%d -> %s_%d;\n", tag, me, tag, child);
      }
    }
    e.Release(n);
    return me;
  }
};

}  // namespace

void oc_bpt_op_output_clones_dot_b(Oc_wu* wu, int count, Oc_bpt_state** states, FILE* out,
                                   const char* tag) {
  if (count <= 0) return;
  Eng e(wu, states[0]->cfg);
  fprintf(out, "subgraph cluster_%s {\n", tag);
  try {
    e.Run([&] {
      // One drawer for all states: a fresh one per tree would lose the numbers of the shared nodes
      // and draw them again.
      CloneDot d{e, out, tag, {}, 0};
      for (int i = 0; i < count; i++) {
        if (states[i]->root_addr != 0) d.Node(states[i]->root_addr, true, states[i]->tid, 1);
      }
    });
  } catch (const KOLMBackendException& ex) {
    if (ex.status() != kOcNodeCorrupt) throw;
    fprintf(out, "    // damaged node; output stops here\n");
  }
  // Also printed after a damaged node, so the subgraph is closed and the surrounding graph stays
  // well-formed.
  fprintf(out, "}\n");
}

void oc_bpt_dbg_output_clones_b(Oc_wu* wu, int count, Oc_bpt_state** states, const char* tag) {
  oc_bpt_op_output_clones_dot_b(wu, count, states, stdout, tag);
}

const char* oc_bpt_string_of_trace_event(int event) {
  static const char* const kNames[] = {
      "OC_EV_BPT_LOOKUP_KEY",
      "OC_EV_BPT_INSERT",
      "OC_EV_BPT_LOOKUP_KEY_WITH_COW",
      "OC_EV_BPT_REMOVE_KEY",
      "OC_EV_BPT_DELETE",
      "OC_EV_BPT_LOOKUP_RANGE",
      "OC_EV_BPT_INSERT_RANGE",
      "OC_EV_BPT_REMOVE_RANGE",
      "OC_EV_BPT_VALIDATE",
      "OC_EV_BPT_VALIDATE_CLONES",
      "OC_EV_BPT_ATTR_INIT",
      "OC_EV_BPT_ATTR_SET",
      "OC_EV_BPT_ATTR_GET",
      "OC_EV_BPT_QUERY",
      "OC_EV_BPT_INIT_CFG",
      "OC_EV_BPT_DESTROY_STATE",
      "OC_EV_BPT_LEAF_SPLIT",
      "OC_EV_BPT_ROOT_SPLIT",
      "OC_EV_BPT_INDEX_SPLIT",
      "OC_EV_BPT_REBALANCE",
      "OC_EV_BPT_REBALANCE2",
      "OC_EV_BPT_REPLACE_MIN_IN_INDEX",
      "OC_EV_BPT_INSERT_ITER",
      "OC_EV_BPT_INSERT_SRC_IN_INDEX",
      "OC_EV_BPT_ND_INDEX_LOOKUP",
      "OC_EV_BPT_ND_SPLIT",
      "OC_EV_BPT_ND_MERGE_AND_DEALLOC",
      "OC_EV_BPT_COPY_INTO_ROOT",
      "OC_EV_BPT_RMV_KEY",
      "OC_EV_BPT_LOOKUP_RNG",
      "OC_EV_BPT_INSERT_RNG",
      "OC_EV_BPT_REMOVE_RNG",
      "OC_EV_BPT_ND_INSERT_ARRAY_INTO_LEAF",
      "OC_EV_BPT_ND_RMV_KEY_RNG",
      "OC_EV_BPT_ND_MOVE_MIN_KEY",
      "OC_EV_BPT_ND_MOVE_MAX_KEY",
      "OC_EV_BPT_ND_NEW_LEAF_ENTRY",
      "OC_EV_BPT_COW_ROOT_AND_UPDATE",
      "OC_EV_BPT_CLONE",
      "OC_EV_BPT_INIT_STATE",
      "OC_EV_BPT_ITER",
  };
  // The event number is the index into the table, so entries must keep their order: 0 gives
  // OC_EV_BPT_LOOKUP_KEY and 1 OC_EV_BPT_INSERT. Outside the table the result is null, which a
  // caller must test before printing.
  if (event < 0 || event >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) {
    Warning("no such case\n");
    return nullptr;
  }
  return kNames[event];
}

// ---------------------------------------------------------------------------
// Utilities

int oc_bpt_utl_covered(Oc_bpt_state* state, Oc_bpt_node* node, const void* lo, const void* hi) {
  Eng e(nullptr, state->cfg);
  uint8_t* pg = e.P(node);
  const int n = Eng::Num(pg);
  if (n == 0) return 1;
  // Both bounds are inclusive, as "not -1" means not greater. Keys 5 to 9 are covered by 5 and 9,
  // but not by 5 and 8. An empty node counts as covered. No block is fetched, so the engine needs
  // no work unit.
  return e.Cmp(lo, e.Key(pg, 0)) != -1 && e.Cmp(e.Key(pg, n - 1), hi) != -1 ? 1 : 0;
}

void oc_bpt_utl_delete_subtree_b(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node) {
  Eng e(wu, state->cfg);
  // The node was got by the caller, so it has to be made known to this engine object first.
  // Neither root_addr nor a parent's entry for the node is changed here; the caller must see to
  // that.
  e.Track(node);
  e.Run([&] {
    std::unordered_set<uint64_t> seen;
    e.DeleteSubtree(node, 1, &seen);
  });
}

void oc_bpt_utl_delete_all_b(Oc_wu* wu, Oc_bpt_state* state) {
  if (state->root_addr == 0) return;
  Eng e(wu, state->cfg);
  // Unlike oc_bpt_delete_b this does not zero root_addr; the engine gets its address and may
  // update it.
  e.Run([&] { e.EmptyTree(&state->root_addr); });
}

int oc_bpt_leaf_nd_meta_size(void) { return kOcNdHdrSize; }

// ---------------------------------------------------------------------------
// Node level

#define OC_BPT_ENG(wu, s) Eng e((wu), (s)->cfg)

void oc_bpt_nd_create_root(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node) {
  OC_BPT_ENG(wu, state);
  e.InitEmptyRoot(e.P(node));
}

void oc_bpt_nd_init_map(Oc_bpt_state* state, Oc_bpt_node* node) {
  OC_BPT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  // Resets the order to the identity, so position k names slot k. It covers all kOcNdMaxEnt
  // positions, not just those in use, so later entries find a defined slot.
  for (int k = 0; k < kOcNdMaxEnt; k++) Eng::Map(pg)[k] = static_cast<uint8_t>(k);
}

uint8_t* oc_bpt_nd_get_root_attrs(Oc_bpt_state* state, Oc_bpt_node* node) {
  OC_BPT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  // The attributes sit right behind the header and exist in root nodes only; other nodes give
  // null.
  return Eng::Root(pg) ? pg + kOcNdHdrSize : nullptr;
}

uint8_t* oc_bpt_nd_get_kth_key(Oc_bpt_state* state, Oc_bpt_node* node, int k) {
  OC_BPT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  return k >= 0 && k < Eng::Num(pg) ? e.Key(pg, k) : nullptr;
}

int oc_bpt_nd_max_ent_in_node(Oc_bpt_state* state, Oc_bpt_node* node) {
  OC_BPT_ENG(nullptr, state);
  return e.Fanout(e.P(node));
}

int oc_bpt_nd_leaf_insert_key(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node, const void* key,
                              const void* data) {
  OC_BPT_ENG(wu, state);
  return e.LeafPut(node, key, data);
}

int oc_bpt_nd_leaf_lookup_key(Oc_bpt_state* state, Oc_bpt_node* node, const void* key, void* data) {
  OC_BPT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  // A null `data` turns the call into a test for presence.
  const auto s = e.Search(pg, key);
  if (s.found && data != nullptr) {
    memcpy(data, e.Val(pg, s.pos), static_cast<size_t>(state->cfg->data_size));
  }
  return s.found ? 1 : 0;
}

int oc_bpt_nd_lookup_ge_key(Oc_bpt_state* state, Oc_bpt_node* node, const void* key) {
  OC_BPT_ENG(nullptr, state);
  return e.Ge(e.P(node), key);
}

int oc_bpt_nd_lookup_gt_key(Oc_bpt_state* state, Oc_bpt_node* node, const void* key) {
  OC_BPT_ENG(nullptr, state);
  return e.Gt(e.P(node), key);
}

int oc_bpt_nd_lookup_le_key(Oc_bpt_state* state, Oc_bpt_node* node, const void* key) {
  OC_BPT_ENG(nullptr, state);
  return e.Le(e.P(node), key);
}

uint64_t oc_bpt_nd_index_lookup_key(Oc_bpt_state* state, Oc_bpt_node* node, const void* key,
                                    int* pos) {
  OC_BPT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  // The child for a key is the last one whose index key is not above it. With keys 10, 20, 30, key
  // 25 gives position 1, while key 5 gives -1 and address 0.
  const int p = e.Le(pg, key);
  if (pos != nullptr) *pos = p;
  return p >= 0 ? e.Child(pg, p) : 0;
}

uint64_t oc_bpt_nd_index_lookup_min_key(Oc_bpt_state* state, Oc_bpt_node* node) {
  OC_BPT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  return Eng::Num(pg) > 0 ? e.Child(pg, 0) : 0;
}

uint64_t oc_bpt_nd_index_lookup_max_key(Oc_bpt_state* state, Oc_bpt_node* node) {
  OC_BPT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  return Eng::Num(pg) > 0 ? e.Child(pg, Eng::Num(pg) - 1) : 0;
}

uint8_t* oc_bpt_nd_min_key(Oc_bpt_state* state, Oc_bpt_node* node) {
  return oc_bpt_nd_get_kth_key(state, node, 0);
}

uint8_t* oc_bpt_nd_max_key(Oc_bpt_state* state, Oc_bpt_node* node) {
  // An empty node leads to k = -1, which the range check in oc_bpt_nd_get_kth_key turns into null.
  return oc_bpt_nd_get_kth_key(state, node, oc_bpt_nd_num_entries(state, node) - 1);
}

// The caller must pass a leaf and a k from 0 to the number of entries minus one. The pointers lead
// into the page and hold only while the node is held and unchanged.
void oc_bpt_nd_leaf_get_kth(Oc_bpt_state* state, Oc_bpt_node* node, int k, uint8_t** key,
                            uint8_t** data) {
  OC_BPT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  *key = e.Key(pg, k);
  *data = e.Val(pg, k);
}

void oc_bpt_nd_index_get_kth(Oc_bpt_state* state, Oc_bpt_node* node, int k, uint8_t** key,
                             uint64_t* addr) {
  OC_BPT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  *key = e.Key(pg, k);
  *addr = e.Child(pg, k);
}

void oc_bpt_nd_index_set_kth(Oc_bpt_state* state, Oc_bpt_node* node, int k, const void* key,
                             uint64_t addr) {
  OC_BPT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  // memmove allows the key to come from this same page. The entry is overwritten in place, so the
  // caller must choose a key that keeps the node sorted.
  memmove(e.Key(pg, k), key, static_cast<size_t>(state->cfg->key_size));
  e.SetChild(pg, k, addr);
}

int oc_bpt_nd_remove_key(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node, const void* key) {
  OC_BPT_ENG(wu, state);
  uint8_t* pg = e.P(node);
  if (Eng::Leaf(pg)) return e.LeafDel(node, key);
  const auto s = e.Search(pg, key);
  if (!s.found) return 0;
  // For an index node only the entry goes; the child block it named is neither freed nor released
  // here.
  e.RemoveAt(pg, s.pos);
  return 1;
}

void oc_bpt_nd_remove_kth(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node, int k) {
  OC_BPT_ENG(wu, state);
  uint8_t* pg = e.P(node);
  if (k < 0 || k >= Eng::Num(pg)) return;
  // Must precede RemoveAt, after which position k no longer names this entry. Index nodes carry
  // child addresses and have no data to release.
  if (Eng::Leaf(pg) && state->cfg->data_release != nullptr) {
    state->cfg->data_release(wu, e.Val(pg, k));
  }
  e.RemoveAt(pg, k);
}

int oc_bpt_nd_remove_range(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node, const void* lo,
                           const void* hi) {
  OC_BPT_ENG(wu, state);
  uint8_t* pg = e.P(node);
  const int first = e.Ge(pg, lo);
  const int last = e.Le(pg, hi);
  // For keys 10, 20, 30, 40 and the range 15 to 30, first is 1 and last is 2, so 2 entries go. For
  // 21 to 29, first is 2 and last is 1: nothing lies between.
  if (first < 0 || last < first) return 0;
  // Runs from the top down, so a removal does not shift the positions still to be visited.
  for (int k = last; k >= first; k--) oc_bpt_nd_remove_kth(wu, state, node, k);
  return last - first + 1;
}

void oc_bpt_nd_index_replace_w2(Oc_bpt_state* state, Oc_bpt_node* node, int k, Oc_bpt_node* left,
                                Oc_bpt_node* right) {
  OC_BPT_ENG(nullptr, state);
  e.IndexReplaceW2(e.P(node), k, left, right);
}

void oc_bpt_nd_index_replace_min_key(Oc_bpt_state* state, Oc_bpt_node* node, const void* key) {
  OC_BPT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  if (Eng::Num(pg) > 0) memmove(e.Key(pg, 0), key, static_cast<size_t>(state->cfg->key_size));
}

Oc_bpt_node* oc_bpt_nd_split(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node) {
  OC_BPT_ENG(wu, state);
  return e.Run([&] { return e.Split(node); });
}

void oc_bpt_nd_split_root(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* root) {
  OC_BPT_ENG(wu, state);
  e.Run([&] { e.SplitRoot(root); });
}

void oc_bpt_nd_rebalance(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node,
                         Oc_bpt_node* neighbour) {
  OC_BPT_ENG(wu, state);
  uint8_t* np = e.P(node);
  uint8_t* bp = e.P(neighbour);
  // Finds out on which side the neighbour lies by comparing the largest keys. If either node is
  // empty there is nothing to compare and the neighbour is taken to be on the right.
  const bool left = Eng::Num(bp) > 0 && Eng::Num(np) > 0 &&
                    e.Cmp(e.Key(bp, Eng::Num(bp) - 1), e.Key(np, Eng::Num(np) - 1)) == 1;
  e.Rebalance(node, neighbour, left, 0);
}

void oc_bpt_nd_rebalance_skewed(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node,
                                Oc_bpt_node* neighbour) {
  OC_BPT_ENG(wu, state);
  uint8_t* np = e.P(node);
  uint8_t* bp = e.P(neighbour);
  const bool left = Eng::Num(bp) > 0 && Eng::Num(np) > 0 &&
                    e.Cmp(e.Key(bp, Eng::Num(bp) - 1), e.Key(np, Eng::Num(np) - 1)) == 1;
  // The last argument is the one difference from oc_bpt_nd_rebalance, which passes 0; a
  // min_num_ent of 4 gives 6 here.
  e.Rebalance(node, neighbour, left, state->cfg->min_num_ent + 2);
}

void oc_bpt_nd_move_min_key(Oc_bpt_state* state, Oc_bpt_node* dst, Oc_bpt_node* src) {
  OC_BPT_ENG(nullptr, state);
  uint8_t* sp = e.P(src);
  uint8_t* dp = e.P(dst);
  if (Eng::Num(sp) == 0 || e.Full(dp)) return;
  // The smallest source key goes to the end of the target, so the source must be the right
  // neighbour for the order to hold. The copy comes first, since RemoveAt drops the original.
  e.CopyEnt(dp, Eng::Num(dp), sp, 0);
  e.RemoveAt(sp, 0);
}

void oc_bpt_nd_move_max_key(Oc_bpt_state* state, Oc_bpt_node* dst, Oc_bpt_node* src) {
  OC_BPT_ENG(nullptr, state);
  uint8_t* sp = e.P(src);
  uint8_t* dp = e.P(dst);
  if (Eng::Num(sp) == 0 || e.Full(dp)) return;
  // The mirror case: the largest source key becomes the target's first, so the source must be the
  // left neighbour. An empty source or a full target leaves both unchanged.
  e.CopyEnt(dp, 0, sp, Eng::Num(sp) - 1);
  e.RemoveAt(sp, Eng::Num(sp) - 1);
}

void oc_bpt_nd_move_and_dealloc(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* dst,
                                Oc_bpt_node* src) {
  OC_BPT_ENG(wu, state);
  uint8_t* dp = e.P(dst);
  uint8_t* sp = e.P(src);
  // Decides whether the source entries go in front of the target's or behind them. It must be
  // known before MoveAll empties the source, which is then deallocated and not to be used by the
  // caller again.
  const bool left = Eng::Num(sp) > 0 && Eng::Num(dp) > 0 && e.Cmp(e.Key(sp, 0), e.Key(dp, 0)) == 1;
  e.MoveAll(dst, src, left);
  e.Dealloc(src);
}

void oc_bpt_nd_copy_into_root_and_dealloc(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* root,
                                          Oc_bpt_node* child) {
  OC_BPT_ENG(wu, state);
  if (!e.CopyIntoRoot(root, child)) {
    Warning("OC_BPT: child of %d entries does not fit the root\n", Eng::Num(e.P(child)));
  }
}

int oc_bpt_nd_insert_array_into_leaf(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node, int count,
                                     const uint8_t* keys, const uint8_t* data, int* existed) {
  OC_BPT_ENG(wu, state);
  uint8_t* pg = e.P(node);
  const int ks = state->cfg->key_size;
  const int ds = state->cfg->data_size;
  int done = 0;
  *existed = 0;
  for (; done < count; done++) {
    const uint8_t* k = keys + static_cast<size_t>(done) * ks;
    const auto s = e.Search(pg, k);
    // A full leaf still takes keys it already has, since they need no new slot; the first new key
    // ends the loop. With room for one and the keys old, new, new, the result is 2 and the caller
    // goes on from the third.
    if (!s.found && e.Full(pg)) break;
    *existed += e.LeafPut(node, k, data + static_cast<size_t>(done) * ds);
  }
  return done;
}

Oc_bpt_node* oc_bpt_nd_get_for_write(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* parent, int pos) {
  OC_BPT_ENG(wu, state);
  return e.Run([&] {
    // No parent means the root, whose address in the state may change. Otherwise the parent's page
    // and position go along, because a copied child has a new address that the parent's entry must
    // follow.
    if (parent == nullptr) return e.GetRootForWrite(&state->root_addr);
    uint8_t* pp = e.P(parent);
    return e.GetForWrite(pp, pos, e.Child(pp, pos), false);
  });
}

void oc_bpt_nd_delete(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node) {
  OC_BPT_ENG(wu, state);
  const uint64_t addr = e.A(node);
  uint8_t* pg = e.P(node);
  // The data is released only with the last reference to the block; while another tree shares the
  // leaf, its entries are still in use. The count has to be read before Dealloc gives up this
  // reference.
  if (e.RefCount(addr) <= 1 && Eng::Leaf(pg) && state->cfg->data_release != nullptr) {
    for (int k = 0; k < Eng::Num(pg); k++) state->cfg->data_release(wu, e.Val(pg, k));
  }
  e.Dealloc(node);
}

int oc_bpt_nd_is_full(Oc_bpt_state* state, Oc_bpt_node* node) {
  OC_BPT_ENG(nullptr, state);
  return e.Full(e.P(node)) ? 1 : 0;
}

int oc_bpt_nd_is_leaf(Oc_bpt_state* state, Oc_bpt_node* node) {
  OC_BPT_ENG(nullptr, state);
  return Eng::Leaf(e.P(node)) ? 1 : 0;
}

void oc_bpt_nd_set_leaf(Oc_bpt_state* state, Oc_bpt_node* node) {
  OC_BPT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  if (Eng::Leaf(pg)) return;
  // The entry size changes with the kind: only an empty node may turn.
  e.Reinit(pg, static_cast<uint8_t>(pg[kOcNdFlagsOff] | kOcNdFlagLeaf));
}

int oc_bpt_nd_is_root(Oc_bpt_state* state, Oc_bpt_node* node) {
  OC_BPT_ENG(nullptr, state);
  return Eng::Root(e.P(node)) ? 1 : 0;
}

int oc_bpt_nd_num_entries(Oc_bpt_state* state, Oc_bpt_node* node) {
  OC_BPT_ENG(nullptr, state);
  return Eng::Num(e.P(node));
}

void oc_bpt_nd_string_of_key(Oc_bpt_state* state, const void* key, char* buf, int size) {
  if (size <= 0) return;
  // Text that does not fit is cut and still terminated. A size of zero or less returns early, as
  // there is no room even for the terminator.
  snprintf(buf, static_cast<size_t>(size), "%s", KeyText(state->cfg, key).c_str());
}

void oc_bpt_nd_string_of_2key(Oc_bpt_state* state, const void* k1, const void* k2, char* buf,
                              int size) {
  if (size <= 0) return;
  snprintf(buf, static_cast<size_t>(size), "%s,%s", KeyText(state->cfg, k1).c_str(),
           KeyText(state->cfg, k2).c_str());
}

void oc_bpt_nd_string_of_node(Oc_bpt_state* state, Oc_bpt_node* node, char* buf, int size) {
  if (size <= 0) return;
  OC_BPT_ENG(nullptr, state);
  snprintf(buf, static_cast<size_t>(size), "%s", NodeText(e, e.P(node)).c_str());
}

void oc_pbt_nd_print(Oc_bpt_state* state, Oc_bpt_node* node) {
  OC_BPT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  // The page is checked before its entries are read, because a damaged entry count could lead the
  // loop beyond the page.
  if (!e.Check(pg)) {
    printf("damaged node\n");
    return;
  }
  for (int k = 0; k < Eng::Num(pg); k++) {
    if (Eng::Leaf(pg)) {
      printf("(key=%s, data=%s) ", KeyText(state->cfg, e.Key(pg, k)).c_str(),
             DataText(state->cfg, e.Val(pg, k)).c_str());
    } else {
      printf("(key=%s, child=%lu) ", KeyText(state->cfg, e.Key(pg, k)).c_str(),
             static_cast<unsigned long>(e.Child(pg, k)));
    }
  }
  printf("\n");
}

int oc_bpt_nd_check(Oc_bpt_state* state, Oc_bpt_node* node) {
  OC_BPT_ENG(nullptr, state);
  return e.Check(e.P(node)) ? 1 : 0;
}
