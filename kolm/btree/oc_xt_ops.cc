// Insert, removal and lookup of extent ranges. An insert first removes what
// the extent overlaps and then places it leaf by leaf; a removal cuts the
// extents across its bounds and puts their outer parts back; a lookup clips
// the extents it finds to the range.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kolm/btree/oc_xt.h"
#include "kolm/btree/oc_xt_internal.h"

using oc_xt_internal::Cut;
using oc_xt_internal::Eng;
using oc_xt_internal::Ext;
using oc_xt_internal::Parts;
using oc_xt_internal::XtPolicy;

namespace {

// Number of extents a removal fetches in one round; a round that returns fewer was the last.
constexpr int kBatch = 64;

// Places an extent over units no other extent holds, in passes: each pass
// cuts it at the upper bound of the leaf its first unit belongs to, so that no
// extent reaches past the next index key of its leaf.
void PutExtent(Eng& e, Oc_xt_state* state, const uint8_t* key, const uint8_t* rcrd) {
  Oc_xt_cfg* cfg = state->cfg;
  // The full length is the target of the loop, which counts in done how much of it the passes have
  // placed.
  const uint64_t total = cfg->rcrd_ext_length(key, rcrd);
  uint64_t done = 0;
  Ext work(cfg);
  while (done < total) {
    // Each pass starts from the whole extent again and chops off what is already placed. For 0-99
    // with a leaf bound of 40, the first pass stores 0-39 and the second chops 40 units and stores
    // 40-99.
    memcpy(work.key.data(), key, work.key.size());
    memcpy(work.rcrd.data(), rcrd, work.rcrd.size());
    if (done > 0) cfg->rcrd_chop_head(work.key.data(), work.rcrd.data(), done);
    uint64_t placed = 0;
    e.Insert(&state->root_addr, work.key.data(), work.rcrd.data(), false,
             [&](uint8_t* val, const uint8_t* bound) {
               if (bound != nullptr && cfg->key_in_rcrd(bound, work.key.data(), val) == 0) {
                 // The record is shortened where it is being stored, so that it stops before the
                 // bound. Without a bound, or with one beyond the extent, it stays whole.
                 cfg->rcrd_chop_at_bound(work.key.data(), val, bound);
               }
               // The callback is where the stored length becomes known, and the loop moves on by
               // it.
               placed = cfg->rcrd_ext_length(work.key.data(), val);
             });
    // A pass that places nothing would repeat for ever, so it is reported as corruption.
    if (placed == 0) e.Corrupt("an index key inside the extent being placed", state->root_addr);
    done += placed;
  }
}

}  // namespace

// Removes the units from lo to hi, both included, and returns their length. A range over all
// extents empties the tree at once; otherwise the extent reaching in from below lo is handled
// first and then, in batches, those that start inside the range.
uint64_t oc_xt_op_remove_range64_b(Oc_wu* wu, Oc_xt_state* state, const void* lo, const void* hi) {
  Oc_xt_cfg* cfg = state->cfg;
  if (state->root_addr == 0 || cfg->key_compare(lo, hi) == -1) return 0;
  Eng e(wu, cfg);
  return e.Run([&] {
    uint64_t removed = 0;
    Ext ext(cfg);
    Parts parts(cfg);
    // A range over the whole tree drops its subtrees whole (shared ones are
    // not copied only to be emptied).
    {
      std::vector<uint8_t> end(static_cast<size_t>(cfg->key_size));
      if (!e.EdgeKey(state->root_addr, false, ext.key.data())) return uint64_t{0};
      // The tree is dropped whole only if lo is at or below its first key and hi at or above the
      // end of its last extent.
      if (cfg->key_compare(lo, ext.key.data()) != -1) {
        e.EdgeKey(state->root_addr, true, ext.key.data(), ext.rcrd.data());
        cfg->rcrd_end_offset(ext.key.data(), ext.rcrd.data(), end.data());
        if (cfg->key_compare(end.data(), hi) != -1) {
          // The lengths are summed before EmptyTree, while the entries can still be read.
          removed = e.SumEntries(state->root_addr, [&](const uint8_t* k, const uint8_t* r) {
            return cfg->rcrd_ext_length(k, r);
          });
          e.EmptyTree(&state->root_addr);
          return removed;
        }
      }
    }
    // The extent that starts below lo and reaches into the range.
    Eng::Node* root = e.GetSl(state->root_addr, true);
    const bool found = e.FindLe(root, lo, ext.key.data(), ext.rcrd.data(), 1);
    // The root is let go before PutExtent, which starts from the root address again to change the
    // tree.
    e.Release(root);
    // The extent must start strictly below lo and also reach it. One that starts exactly at lo is
    // left to the batches, so it is not counted twice.
    if (found && cfg->key_compare(ext.key.data(), lo) == 1 &&
        cfg->key_in_rcrd(lo, ext.key.data(), ext.rcrd.data()) == 0) {
      Cut(cfg, ext.key.data(), ext.rcrd.data(), lo, hi, &parts);
      if (parts.has[1]) {
        removed += cfg->rcrd_ext_length(parts.inside.key.data(), parts.inside.rcrd.data());
        XtPolicy::Release(wu, cfg, parts.inside.key.data(), parts.inside.rcrd.data());
      }
      // The lower piece has the old extent's key and so takes the place of its record, which is
      // why no Remove comes first. With 0-99 and the range 20 to 29, 0-19 replaces the old record,
      // 30-99 is added after it and 10 units are counted.
      if (parts.has[0]) PutExtent(e, state, parts.below.key.data(), parts.below.rcrd.data());
      if (parts.has[2]) PutExtent(e, state, parts.above.key.data(), parts.above.rcrd.data());
    }
    // Extents that start inside the range; only the last may reach beyond hi.
    std::vector<uint8_t> keys(static_cast<size_t>(kBatch) * cfg->key_size);
    std::vector<uint8_t> rcrds(static_cast<size_t>(kBatch) * cfg->rcrd_size);
    std::vector<uint8_t> end(static_cast<size_t>(cfg->key_size));
    for (;;) {
      // Each round asks for the same range again, as the extents of the round before are gone.
      // With 150 extents the rounds return 64, 64 and 22, and the last ends the loop.
      const int n = e.LookupRange(state->root_addr, lo, hi, kBatch, keys.data(), rcrds.data());
      for (int i = 0; i < n; i++) {
        uint8_t* k = keys.data() + static_cast<size_t>(i) * cfg->key_size;
        uint8_t* r = rcrds.data() + static_cast<size_t>(i) * cfg->rcrd_size;
        cfg->rcrd_end_offset(k, r, end.data());
        if (cfg->key_compare(end.data(), hi) != -1) {
          removed += cfg->rcrd_ext_length(k, r);
          // The extent lies wholly in the range, so Remove is told to release it too. The other
          // call passes false, because there the inside piece has been released already and the
          // upper one lives on.
          e.Remove(&state->root_addr, k, true);
          continue;
        }
        Cut(cfg, k, r, lo, hi, &parts);
        if (parts.has[1]) {
          removed += cfg->rcrd_ext_length(parts.inside.key.data(), parts.inside.rcrd.data());
          XtPolicy::Release(wu, cfg, parts.inside.key.data(), parts.inside.rcrd.data());
        }
        // The old extent has to go before its upper piece is placed, since PutExtent needs units
        // that no other extent holds. The new piece starts above hi, so later rounds do not find
        // it.
        e.Remove(&state->root_addr, k, false);
        if (parts.has[2]) PutExtent(e, state, parts.above.key.data(), parts.above.rcrd.data());
      }
      if (n < kBatch) break;
    }
    return removed;
  });
}

int32_t oc_xt_op_remove_range_b(Oc_wu* wu, Oc_xt_state* state, const void* lo, const void* hi) {
  // The result is narrowed to 32 bits; a length above 2147483647 needs the 64-bit function.
  return static_cast<int32_t>(oc_xt_op_remove_range64_b(wu, state, lo, hi));
}

int32_t oc_xt_remove_range_b(Oc_wu* wu, Oc_xt_state* state, const void* lo, const void* hi) {
  return oc_xt_op_remove_range_b(wu, state, lo, hi);
}

// Returns the length that was overwritten, not the length inserted. An extent of length 0 changes
// nothing.
int64_t oc_xt_op_insert_range_b(Oc_wu* wu, Oc_xt_state* state, const void* key, const void* rcrd) {
  Oc_xt_cfg* cfg = state->cfg;
  if (cfg->rcrd_ext_length(key, rcrd) == 0) return 0;
  std::vector<uint8_t> end(static_cast<size_t>(cfg->key_size));
  cfg->rcrd_end_offset(key, rcrd, end.data());
  // The end offset is the extent's last unit, so exactly its own units are cleared, as PutExtent
  // requires.
  const uint64_t removed = oc_xt_op_remove_range64_b(wu, state, key, end.data());
  Eng e(wu, cfg);
  e.Run([&] {
    PutExtent(e, state, static_cast<const uint8_t*>(key), static_cast<const uint8_t*>(rcrd));
  });
  return static_cast<int64_t>(removed);
}

int64_t oc_xt_insert_range_b(Oc_wu* wu, Oc_xt_state* state, const void* key, const void* rcrd) {
  return oc_xt_op_insert_range_b(wu, state, key, rcrd);
}

// Writes at most max extents, clipped to the range, and their number to count. Both output arrays
// need room for max entries.
void oc_xt_op_lookup_range_b(Oc_wu* wu, Oc_xt_state* state, const void* lo, const void* hi, int max,
                             uint8_t* keys, uint8_t* rcrds, int* count) {
  Oc_xt_cfg* cfg = state->cfg;
  *count = 0;
  if (max <= 0 || state->root_addr == 0 || cfg->key_compare(lo, hi) == -1) return;
  Eng e(wu, cfg);
  const size_t ks = static_cast<size_t>(cfg->key_size);
  const size_t rs = static_cast<size_t>(cfg->rcrd_size);
  *count = e.Run([&] {
    int n = 0;
    Ext ext(cfg);
    Parts parts(cfg);
    auto clip = [&](const uint8_t* k, const uint8_t* r) {
      Cut(cfg, k, r, lo, hi, &parts);
      // The output index moves only when a piece inside the range exists, so the results stay
      // without gaps.
      if (!parts.has[1]) return;
      memcpy(keys + n * ks, parts.inside.key.data(), ks);
      memcpy(rcrds + n * rs, parts.inside.rcrd.data(), rs);
      n++;
    };
    Eng::Node* root = e.GetSl(state->root_addr, true);
    const bool found = e.FindLe(root, lo, ext.key.data(), ext.rcrd.data(), 1);
    e.Release(root);
    // An extent that begins below lo is not among those that start in the range, so it is looked
    // up separately. It comes first in the output and uses one of the max places.
    if (found && cfg->key_compare(ext.key.data(), lo) == 1 &&
        cfg->key_in_rcrd(lo, ext.key.data(), ext.rcrd.data()) == 0) {
      clip(ext.key.data(), ext.rcrd.data());
    }
    if (n < max) {
      std::vector<uint8_t> k(static_cast<size_t>(max - n) * ks);
      std::vector<uint8_t> r(static_cast<size_t>(max - n) * rs);
      // The limit is what the first step left over, so clip cannot write past the caller's arrays.
      const int got = e.LookupRange(state->root_addr, lo, hi, max - n, k.data(), r.data());
      for (int i = 0; i < got; i++) clip(k.data() + i * ks, r.data() + i * rs);
    }
    return n;
  });
}

void oc_xt_lookup_range_b(Oc_wu* wu, Oc_xt_state* state, const void* lo, const void* hi, int max,
                          uint8_t* keys, uint8_t* rcrds, int* count) {
  oc_xt_op_lookup_range_b(wu, state, lo, hi, max, keys, rcrds, count);
}
