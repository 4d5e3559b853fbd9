// Insert, lookup and removal of the fixed-entry tree, of one key and of key
// ranges. The descents are the engine's (oc_tree_eng.h); a range is inserted
// one leaf's batch per descent and removed by batches of the keys it still
// holds, or, when it spans the tree, by emptying the tree.
#include <cstdint>
#include <vector>

#include "kolm/btree/oc_bpt.h"
#include "kolm/btree/oc_bpt_internal.h"

using oc_bpt_internal::Eng;

int oc_bpt_op_insert_b(Oc_wu* wu, Oc_bpt_state* state, const void* key, const void* data) {
  Eng e(wu, state->cfg);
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
  if (state->root_addr == 0) return;
  *count = e.Run([&] { return e.LookupRange(state->root_addr, lo, hi, max, keys, data); });
}

int oc_bpt_op_remove_range_b(Oc_wu* wu, Oc_bpt_state* state, const void* lo, const void* hi) {
  Oc_bpt_cfg* cfg = state->cfg;
  if (state->root_addr == 0 || cfg->key_compare(lo, hi) == -1) return 0;
  if (cfg->key_compare(lo, hi) == 0) return oc_bpt_op_remove_key_b(wu, state, lo);
  // A range over the whole tree drops its subtrees whole: shared ones are
  // then not copied only to be emptied.
  {
    Eng e(wu, cfg);
    const int all = e.Run([&] {
      std::vector<uint8_t> min(static_cast<size_t>(cfg->key_size));
      std::vector<uint8_t> max(static_cast<size_t>(cfg->key_size));
      if (!e.EdgeKey(state->root_addr, false, min.data())) return 0;
      e.EdgeKey(state->root_addr, true, max.data());
      if (cfg->key_compare(lo, min.data()) == -1 || cfg->key_compare(max.data(), hi) == -1) {
        return -1;
      }
      const int n = static_cast<int>(
          e.SumEntries(state->root_addr, [](const uint8_t*, const uint8_t*) { return 1; }));
      e.EmptyTree(&state->root_addr);
      return n;
    });
    if (all >= 0) return all;
  }
  // Batches of the keys still in the range, each removed top-down.
  constexpr int kBatch = 128;
  std::vector<uint8_t> keys(static_cast<size_t>(kBatch) * cfg->key_size);
  int removed = 0;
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
  return count <= 0 ? 0 : oc_bpt_op_insert_range_b(wu, state, count, keys, data);
}
void oc_bpt_lookup_range_b(Oc_wu* wu, Oc_bpt_state* state, const void* lo, const void* hi, int max,
                           uint8_t* keys, uint8_t* data, int* count) {
  oc_bpt_op_lookup_range_b(wu, state, lo, hi, max, keys, data, count);
}
int oc_bpt_remove_range_b(Oc_wu* wu, Oc_bpt_state* state, const void* lo, const void* hi) {
  return oc_bpt_op_remove_range_b(wu, state, lo, hi);
}
