/*
 * Hands out object ids by reading, raising and storing back the counter of a snapshot record in
 * the shared VolSnap cache, one caller at a time under the given mutex. The id is taken once
 * InsertInterval succeeds. Memory for a grown cache is claimed only after that, with the mutex
 * dropped during the wait.
 */
#include "kolm/logical/obj_id.h"

#include "kolm/logical/vol_snap_ranges.h"

namespace KOLMLogical {

namespace {

uint64_t EntryCount(const KOLMVolSnapExtentCache::Cache& c) {
  c.ReadLock();
  const uint64_t n = c.size();
  c.ReadUnlock();
  return n;
}

}  // namespace

TSK_ReturnStatus KOLMAllocObjId(KOLMMutex* objIdMtx, SharedTupleCache* shared,
                                const ZARNUUID& store, KOLMVolSnapTree* tree,
                                const ZARNUUID& volume, uint64_t snapId, uint64_t* id) {
  constexpr size_t kNext = KOLMVolSnapTreeValSnapInfo::kNextObjIdOffset;
  objIdMtx->Lock();
  const uint64_t before = EntryCount(shared->volSnap);
  const KOLMVolSnapCacheNS::Key key{store, KOLMVolSnapTreeNS::SnapshotKey(volume, snapId)};
  KOLMVolSnapInterval found;
  TSK_ReturnStatus status = shared->volSnap.Lookup(key, tree, &found);
  if (status != TSK_OK || !found.defined()) {
    objIdMtx->Unlock();
    return status != TSK_OK ? status : TSK_NOT_FOUND;
  }
  // A stored 7 hands out 20 and stores 21; a stored 25 hands out 25 and stores 26.
  const uint64_t next = KOLMObjIdFor(KOLMLoadLE64(found.value.bytes + kNext));
  KOLMStoreLE64(found.value.bytes + kNext, next + 1);
  status = shared->volSnap.InsertInterval(
      key, KOLMVolSnapInterval::Defined(key.treeKey, found.value), tree);
  if (status != TSK_OK) {
    objIdMtx->Unlock();
    return status;
  }
  *id = next;
  const uint64_t after = EntryCount(shared->volSnap);
  if (after > before && shared->admission != nullptr) {
    const uint64_t bytes = (after - before) * kTupleWeightVolSnap;
    // The claim may block, so other allocations must be able to go on meanwhile. The mutex is
    // taken again because claimedBytes changes under it.
    objIdMtx->Unlock();
    if (!shared->admission->ClaimMemory(nullptr, bytes, true)) {
      return TSK_NO_RESOURCES;
    }
    objIdMtx->Lock();
    shared->claimedBytes += bytes;
  }
  objIdMtx->Unlock();
  return TSK_OK;
}

}  // namespace KOLMLogical
