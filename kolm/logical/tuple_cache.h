// KOLMLogical::TupleCache: the four extent caches of one unit of logical
// change (FS, Ref, VolSnap, Tag) with the FS-tree roots it deletes, the
// data-block reservations it holds, the largest root LSN created under it and
// the memory charged for it. A transaction's private cache and the group
// commit's staging cache are made of UnlockedCaches (one fiber at a time);
// the logical log's shared cache of ConcurrentCaches.
//
// Lock order of the shared caches when more than one is held: FS, Ref,
// VolSnap, Tag. A group overwrite holds all four write locks for its whole
// length, so a reader never sees part of a group; so do a freeze and a drop
// of the frozen layers (kolm/logical/extent_cache.h), which move or drop
// whole groups: the deleted roots, reservations, root LSN and claimed bytes
// of the frozen groups go to `frozen` with them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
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

  // Empties the four caches' live layers (FS, Ref, VolSnap, Tag, each under
  // its write lock), the deleted roots and the reservation set; returns the
  // claimed bytes to the admission controller (when one is set) and zeroes
  // the maximum root LSN and the claimed bytes. The frozen part stays.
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

  // Live entries weighted FS x 512 + Ref x 72 + VolSnap x 744 + Tag x 116,
  // each count read under that cache's read lock (the frozen layers are not
  // counted: the log's triggers and admission look at what goes on filling).
  uint64_t WeightedSize() const {
    return Count(fs, false) * kTupleWeightFS + Count(ref, false) * kTupleWeightRef +
           Count(volSnap, false) * kTupleWeightVolSnap + Count(tag, false) * kTupleWeightTag;
  }
  // The same weights over the frozen layers' entries.
  uint64_t FrozenWeightedSize() const {
    return Count(fs, true) * kTupleWeightFS + Count(ref, true) * kTupleWeightRef +
           Count(volSnap, true) * kTupleWeightVolSnap + Count(tag, true) * kTupleWeightTag;
  }

  // Moves every group committed so far to the frozen layers: the four
  // caches under their write locks together (FS, Ref, VolSnap, Tag), then
  // the deleted roots, reservations, maximum root LSN and claimed bytes to
  // `frozen`; the live parts start empty. TSK_BUSY (nothing changed) while
  // any cache holds a frozen layer. REQUIRES: no group is being copied in
  // (the caller serialises with TupleCacheOverwrite and what follows it).
  TSK_ReturnStatus FreezeAll() {
    LockAll();
    TSK_ReturnStatus status = TSK_OK;
    if (fs.HasFrozen() || ref.HasFrozen() || volSnap.HasFrozen() || tag.HasFrozen()) {
      status = TSK_BUSY;
    } else {
      fs.FreezeLocked();
      ref.FreezeLocked();
      volSnap.FreezeLocked();
      tag.FreezeLocked();
    }
    UnlockAll();
    if (status == TSK_OK) {
      frozen.deletedRoots = std::move(deletedRoots);
      deletedRoots.clear();
      frozen.resSet.entries() = std::move(resSet.entries());
      resSet.entries().clear();
      frozen.maxRootLSN = maxRootLSN;
      frozen.claimedBytes = claimedBytes;
      maxRootLSN = 0;
      claimedBytes = 0;
    }
    return status;
  }

  // Drops the four frozen layers (their write locks together, as FreezeAll)
  // and empties `frozen`, its claimed bytes going back to the admission
  // controller as Clear's do. REQUIRES: no FlushFrozen running; the caller
  // serialises with FreezeAll.
  void DropFrozenAll() {
    LockAll();
    fs.DropFrozenLocked();
    ref.DropFrozenLocked();
    volSnap.DropFrozenLocked();
    tag.DropFrozenLocked();
    UnlockAll();
    frozen.deletedRoots.clear();
    frozen.resSet.entries().clear();
    if (frozen.claimedBytes != 0 && admission != nullptr) {
      admission->UnclaimMemory(nullptr, frozen.claimedBytes);
    }
    frozen.maxRootLSN = 0;
    frozen.claimedBytes = 0;
  }

  bool HasFrozen() const { return fs.HasFrozen(); }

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
  // What the frozen groups hold besides their entries, for their write-back.
  struct Frozen {
    std::vector<uint64_t> deletedRoots;  // sorted, unique
    KOLMLogicalAllocNS::ResSet resSet;
    uint64_t maxRootLSN = 0;
    uint64_t claimedBytes = 0;
  } frozen;
  // Where claimed bytes go back on Clear and DropFrozenAll; not owned.
  KOLMResourceManager* admission = nullptr;

 private:
  template <typename C>
  static uint64_t Count(const C& c, bool frozenLayer) {
    c.ReadLock();
    const uint64_t n = frozenLayer ? c.frozenSize() : c.size();
    c.ReadUnlock();
    return n;
  }
  void LockAll() {
    fs.WriteLock();
    ref.WriteLock();
    volSnap.WriteLock();
    tag.WriteLock();
  }
  void UnlockAll() {
    tag.WriteUnlock();
    volSnap.WriteUnlock();
    ref.WriteUnlock();
    fs.WriteUnlock();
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
