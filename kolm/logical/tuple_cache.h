// KOLMLogical::TupleCache: the four extent caches of one unit of logical
// change (FS, Ref, VolSnap, Tag) with the FS-tree roots it deletes, the
// data-block reservations it holds, the largest root LSN created under it and
// the memory charged for it. A transaction's private cache and the group
// commit's staging cache are made of UnlockedCaches (one fiber at a time);
// the logical log's shared cache of ConcurrentCaches.
//
// Lock order of the shared caches when more than one is held: FS, Ref,
// VolSnap, Tag. A group overwrite holds all four write locks for its whole
// length, so a reader never sees part of a group.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "kolm/chunkstore/logical_alloc.h"
#include "kolm/logical/extent_cache.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/runtime/status.h"

namespace KOLMLogical {

// Weights of the entries of a tuple cache: what one entry of each cache
// stands for in bytes when a group or a budget is measured.
constexpr uint64_t kTupleWeightFS = 512;
constexpr uint64_t kTupleWeightRef = 72;
constexpr uint64_t kTupleWeightVolSnap = 744;
constexpr uint64_t kTupleWeightTag = 116;

template <typename FSCache, typename RefCache, typename VolSnapCache, typename TagCache>
class TupleCache {
 public:
  using FSCacheType = FSCache;
  using RefCacheType = RefCache;
  using VolSnapCacheType = VolSnapCache;
  using TagCacheType = TagCache;

  TupleCache() = default;
  TupleCache(const TupleCache&) = delete;
  TupleCache& operator=(const TupleCache&) = delete;
  // Members go in reverse order: the reservation set, the deleted roots, then
  // the Tag, VolSnap, Ref and FS caches, each emptied under its write lock.
  ~TupleCache() = default;

  // Empties the four caches (FS, Ref, VolSnap, Tag, each under its write
  // lock), the deleted roots and the reservation set; returns the claimed
  // bytes to the admission controller (when one is set) and zeroes the
  // maximum root LSN and the claimed bytes.
  void Clear() {
    fs.Clear();
    ref.Clear();
    volSnap.Clear();
    tag.Clear();
    deletedRoots.clear();
    resSet.entries().clear();
    if (claimedBytes != 0 && admission != nullptr) {
      admission->UnclaimMemory(nullptr, claimedBytes);
    }
    maxRootLSN = 0;
    claimedBytes = 0;
  }

  // Entries weighted FS x 512 + Ref x 72 + VolSnap x 744 + Tag x 116, each
  // count read under that cache's read lock.
  uint64_t WeightedSize() const {
    return Count(fs) * kTupleWeightFS + Count(ref) * kTupleWeightRef +
           Count(volSnap) * kTupleWeightVolSnap + Count(tag) * kTupleWeightTag;
  }

  bool Empty() const {
    return WeightedSize() == 0 && deletedRoots.empty() && resSet.entries().empty();
  }

  FSCache fs;
  RefCache ref;
  VolSnapCache volSnap;
  TagCache tag;
  // A transaction's list is in deletion order; the staging and shared lists
  // are sorted ascending without duplicates.
  std::vector<uint64_t> deletedRoots;
  KOLMLogicalAllocNS::ResSet resSet;
  uint64_t maxRootLSN = 0;
  uint64_t claimedBytes = 0;
  // Where claimed bytes go back on Clear; not owned.
  KOLMResourceManager* admission = nullptr;

 private:
  template <typename C>
  static uint64_t Count(const C& c) {
    c.ReadLock();
    const uint64_t n = c.size();
    c.ReadUnlock();
    return n;
  }
};

using UnlockedTupleCache =
    TupleCache<KOLMFSExtentCache::UnlockedCache, KOLMRefExtentCache::UnlockedCache,
               KOLMVolSnapExtentCache::UnlockedCache, KOLMTagExtentCache::UnlockedCache>;
using SharedTupleCache =
    TupleCache<KOLMFSExtentCache::ConcurrentCache, KOLMRefExtentCache::ConcurrentCache,
               KOLMVolSnapExtentCache::ConcurrentCache, KOLMTagExtentCache::ConcurrentCache>;

// Folds a transaction's private cache into the staging cache: every Ref, FS,
// VolSnap and Tag interval (in that order, each cache in map order) is
// combined with what the target holds (AggregateInsert); then the
// reservations add up, the deleted roots become the sorted union of both
// lists and the maximum root LSN the larger one. The first failure is
// returned at once: the intervals before it stay in the target, reservations
// and roots are not merged. Claimed bytes are not touched.
TSK_ReturnStatus TupleCacheAggregate(UnlockedTupleCache& target, const UnlockedTupleCache& source);

// Copies the staging cache into the shared one: each interval replaces what
// the shared cache holds over its range (InsertInterval), in the order Ref,
// FS, VolSnap, Tag, with all four write locks held for the whole copy; then
// the reservations, deleted roots and maximum root LSN as above.
TSK_ReturnStatus TupleCacheOverwrite(SharedTupleCache& target, const UnlockedTupleCache& source);

// `target` (sorted, unique) becomes the sorted union of itself and `source`
// (any order, duplicates allowed).
void KOLMMergeDeletedRoots(std::vector<uint64_t>* target, const std::vector<uint64_t>& source);

}  // namespace KOLMLogical
