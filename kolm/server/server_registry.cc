// The server's side of its registries: the alias map of the commands (the
// short names of the chunk stores and the volume aliases) and the server's
// fields of a statistics record.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fsck/block_names.h"
#include "kolm/server/server.h"
#include "kolm/storage/unmapper.h"
#include "kolm/volume/volume.h"

namespace {

// Points each short name of the store at its UUID. Assignment through operator[] overwrites, so
// when two stores yield the same name, the one added last keeps it.
void AddStoreNames(KOLMFSContext::VolAliasMap& aliases, const KOLMChunkStore* store,
                   uint32_t index) {
  std::vector<std::string> names;
  KOLMFormat::ChunkStoreTypeIndexToUUIDMapStr(store->GetType(), index, &names);
  for (const std::string& name : names) {
    aliases[name] = store->GetUUID();
  }
}

}  // namespace

// Adds one store's names to the live map in place and leaves its other entries alone, whereas
// BuildUUIDMap swaps in a whole new map.
void KOLMServer::ChunkStorePopulateUUIDMap(KOLMChunkStore* store, uint32_t index) {
  WithVolAliases([&](VolAliasMap& aliases, uint64_t&) { AddStoreNames(aliases, store, index); });
}

TSK_ReturnStatus KOLMServer::BuildUUIDMap() {
  // Built aside, with no lock held over the look-ups, and put in place at
  // once: readers see the old map or the new one, also after a failure.
  VolAliasMap built;
  // Moves `built` away, so it may run once per call: each failure path returns right after it. The
  // counter goes back to 0 in the same WithVolAliases call as the swap, which keeps the two in
  // step.
  auto install = [&] {
    WithVolAliases([&](VolAliasMap& aliases, uint64_t& next) {
      aliases = std::move(built);
      next = 0;
    });
  };
  // Entered before any look-up, so "rmcs" resolves even when there is no root store or a later
  // step fails.
  built["rmcs"] = uuid_;
  KOLMChunkStore* root = GetRootChunkStore();
  if (root != nullptr) {
    AddStoreNames(built, root, 0);
  }
  std::vector<KOLMChunkStore*> metas;
  TSK_ReturnStatus status = FindAllMetaChunkStore(&metas);
  if (status != TSK_OK) {
    install();
    return status;
  }
  // A metadata store is numbered by its place in the vector, a data store by the index its look-up
  // reports: a data store of index 7 becomes "dcs7", whatever its place in the map.
  for (size_t i = 0; i < metas.size(); i++) {
    built["mcs" + std::to_string(i)] = metas[i]->GetUUID();
    AddStoreNames(built, metas[i], static_cast<uint32_t>(i));
  }
  std::unordered_map<KOLMChunkStore*, uint64_t> datas;
  status = FindAllDataChunkStore(&datas);
  if (status != TSK_OK) {
    install();
    return status;
  }
  for (const auto& [store, index] : datas) {
    built["dcs" + std::to_string(index)] = store->GetUUID();
    AddStoreNames(built, store, static_cast<uint32_t>(index));
  }
  install();
  // Has to follow the install, which replaces the whole map and would drop aliases added earlier.
  // If this step fails, the store names are already in place.
  return KOLMVolume::PopulateUUIDMap(this);
}

// Fills the server-wide fields and the per-connection figures, but not `total`, which
// AggregateStats sums from `connStats`.
TSK_ReturnStatus KOLMServer::GetVolStat(VolStat* stat) {
  stat->aio = GetAIOStat();
  if (p9Server_ != nullptr) {
    p9Server_->PopulateVolStats(&stat->connStats);
  }
  if (const KOLMGarbageCollector* gc = GetGarbageCollector()) {
    const KOLMGarbageCollector::Stats total = gc->TotalStats();
    stat->numUnlinkedObjs = total.numEnqueuedObjs;
    stat->numGarbageCollectedObjs = total.numDeletedObjs;
    stat->numGarbageCollectedBytes = total.numDeletedBytes;
  } else {
    // Without a collector the three counters are set to zero, so a reused record shows no figures
    // from before.
    stat->numUnlinkedObjs = stat->numGarbageCollectedObjs = stat->numGarbageCollectedBytes = 0;
  }
  const SnapDeleteStats snap = GetSnapDeleteStats();
  stat->snapDelErrCount = snap.errCount;
  stat->snapDelBlksFreed = snap.blksFreed;
  stat->snapDelMaxVectExtentSize = snap.maxVectExtentSize;
  stat->snapDelEnqueued = snap.enqueued;
  stat->snapDelProcessed = snap.processed;
  stat->snapDelLatencySum = snap.latencySumUSec;
  stat->snapDelLatencyMax = snap.latencyMaxUSec;
  for (int i = 0; i < kSnapDelHistBuckets; i++) {
    stat->snapDelHist[i] = snap.hist[i];
  }
  // One copy under the unmapper's statistics lock.
  const KOLMUnmapperStats unmap = GetUnmapper().GetStats();
  stat->unmapValid = unmap.enabled;
  stat->unmapTotalMB = unmap.unmappedSize;
  stat->unmapBitmapsScanned = unmap.bitmapsScanned;
  // Integer division drops the remainder: a total of 1999 is reported as 1.
  stat->unmapReadBitmapMsec = unmap.totalReadTime / 1000;
  stat->unmapProcessMsec = unmap.totalUnmapTime / 1000;
  return TSK_OK;
}

// Adds onto `total` without clearing it, so `total` must be reset first and a second call would
// count everything twice. Counts and sums add up, while the maximum is the larger one: latencyMax
// values of 30 and 50 give 50, not 80.
void VolStat::AggregateStats() {
  for (const P9ConnStat& c : connStats) {
    const KOLM9PStats& from = c.stats;
    for (size_t i = 0; i < MAX_CMD_ID; i++) {
      KOLM9PStats::OpStat& to = total.ops[i];
      to.count += from.ops[i].count;
      to.latencySum += from.ops[i].latencySum;
      for (size_t b = 0; b < KOLMNumLatencyBuckets; b++) {
        to.buckets[b] += from.ops[i].buckets[b];
      }
      to.latencyMax = std::max(to.latencyMax, from.ops[i].latencyMax);
    }
    total.twriteBytes += from.twriteBytes;
    total.rwriteBytes += from.rwriteBytes;
    total.treadBytes += from.treadBytes;
    total.rreadBytes += from.rreadBytes;
    total.twritexBytes += from.twritexBytes;
    total.rwritexBytes += from.rwritexBytes;
    total.treadxBytes += from.treadxBytes;
    total.rreadxBytes += from.rreadxBytes;
    total.numRcvd += from.numRcvd;
  }
}
