/*
 * Pushes intervals one by one from a source's four extent caches into the target's, and runs
 * MergeRest only once all four have succeeded. A failure therefore leaves the target with some new
 * intervals but its old reservations, deleted roots and root LSN; nothing here rolls the intervals
 * back. The step into the staging cache combines values without locking here, while the step into
 * the shared cache replaces them under locks.
 */
#include "kolm/logical/tuple_cache.h"

namespace KOLMLogical {

namespace {

template <typename Target, typename Source>
TSK_ReturnStatus AggregateOne(Target& target, const Source& source) {
  for (const auto& [key, entry] : source.map()) {
    const TSK_ReturnStatus status = target.AggregateInsert(key, entry.interval, entry.tree);
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

// REQUIRES: target's write lock.
template <typename Target, typename Source>
TSK_ReturnStatus OverwriteOne(Target& target, const Source& source) {
  for (const auto& [key, entry] : source.map()) {
    const TSK_ReturnStatus status = target.InsertIntervalLocked(key, entry.interval, entry.tree);
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

template <typename Target>
TSK_ReturnStatus MergeRest(Target& target, const UnlockedTupleCache& source) {
  const TSK_ReturnStatus status = target.resSet.Aggregate(source.resSet);
  if (status != TSK_OK) {
    return status;
  }
  KOLMMergeDeletedRoots(&target.deletedRoots, source.deletedRoots);
  target.maxRootLSN = std::max(target.maxRootLSN, source.maxRootLSN);
  return TSK_OK;
}

}  // namespace

void KOLMMergeDeletedRoots(std::vector<uint64_t>* target, const std::vector<uint64_t>& source) {
  if (source.empty()) {
    return;
  }
  std::vector<uint64_t> add = source;
  std::sort(add.begin(), add.end());
  std::vector<uint64_t> merged;
  merged.reserve(target->size() + add.size());
  // Needs both inputs ascending, hence the sorted copy. A value repeated within the source
  // survives the union: {3, 9} with {5, 5, 9} gives {3, 5, 5, 9}, which unique then cuts to {3, 5,
  // 9}.
  std::set_union(target->begin(), target->end(), add.begin(), add.end(),
                 std::back_inserter(merged));
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  target->swap(merged);
}

TSK_ReturnStatus TupleCacheAggregate(UnlockedTupleCache& target, const UnlockedTupleCache& source) {
  TSK_ReturnStatus status = AggregateOne(target.ref, source.ref);
  if (status == TSK_OK) {
    status = AggregateOne(target.fs, source.fs);
  }
  if (status == TSK_OK) {
    status = AggregateOne(target.volSnap, source.volSnap);
  }
  if (status == TSK_OK) {
    status = AggregateOne(target.tag, source.tag);
  }
  if (status != TSK_OK) {
    return status;
  }
  return MergeRest(target, source);
}

TSK_ReturnStatus TupleCacheOverwrite(SharedTupleCache& target, const UnlockedTupleCache& source) {
  target.fs.WriteLock();
  target.ref.WriteLock();
  target.volSnap.WriteLock();
  target.tag.WriteLock();
  TSK_ReturnStatus status = OverwriteOne(target.ref, source.ref);
  if (status == TSK_OK) {
    status = OverwriteOne(target.fs, source.fs);
  }
  if (status == TSK_OK) {
    status = OverwriteOne(target.volSnap, source.volSnap);
  }
  if (status == TSK_OK) {
    status = OverwriteOne(target.tag, source.tag);
  }
  target.tag.WriteUnlock();
  target.volSnap.WriteUnlock();
  target.ref.WriteUnlock();
  target.fs.WriteUnlock();
  if (status != TSK_OK) {
    return status;
  }
  // The cache locks are already released here, so they do not cover the deleted roots,
  // reservations and root LSN; the caller has to serialise this with other overwrites and with
  // FreezeAll.
  return MergeRest(target, source);
}

}  // namespace KOLMLogical
