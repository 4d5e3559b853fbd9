/*
 * Sizes and starts the caches that a process shares, and gives stores their way to them. Init
 * settles the block count from the process's role, checks every entry count before it touches a
 * cache, then starts the caches one after another. PrintStat and Exit test the node cache pointer,
 * since an early failure in Init leaves it null. The getters at the end look the caches up through
 * a process context on each call and store nothing.
 */
#include "kolm/storage/manager_cache.h"

#include "kolm/platform/log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/storage/process_context.h"
#include "kolm/storage/store_context.h"

KOLMManagerCache::KOLMManagerCache() = default;

KOLMManagerCache::~KOLMManagerCache() = default;

TSK_ReturnStatus KOLMManagerCache::Init(KOLMProcessContext* manager) {
  KOLMParam& params = manager->params;
  const uint64_t blockSize = 1ULL << params.metaBlkShift;
  const uint64_t numShards = params.blockCacheNumShards;

  uint64_t n;
  if (manager->IsDaemon() || params.useMoreCpus) {
    if (params.enableLayeredFs) {
      // Doubled in the parameters themselves, so a second Init on the same parameters would double
      // the count again.
      params.blockCacheNumBlks *= 2;
    }
    n = params.blockCacheNumBlks;
    // Single precision on purpose: the share is a float fraction of the reserve.
    const float share =
        static_cast<float>(params.numBytesReserved) * KOLMBlockCacheMemoryPercentage;
    const auto m = static_cast<uint64_t>(share / static_cast<float>(blockSize));
    // The share only raises the count. With 1 GiB reserved and 4096-byte blocks it is 83886
    // blocks: a configured 50000 becomes 83886, while 100000 stays.
    if (n < m) {
      n = m;
    }
  } else {
    // Here the limit only lowers the count, and layering picks the higher cap instead of doubling:
    // 10000 blocks become 8192 without layering and stay 10000 with it.
    n = std::min<uint64_t>(params.blockCacheNumBlks, params.enableLayeredFs
                                                         ? KOLMToolLayeredBlockCacheMaxNumBlks
                                                         : KOLMToolBlockCacheMaxNumBlks);
  }
  params.blockCacheNumBlks = n;

  Log("MGRCACHE: Init block cache: %lu blocks (entrySize %u) with %lu shards.\n", n,
      static_cast<unsigned>(blockSize), numShards);
  // The caches count entries in 32 bits; a larger size would silently become a smaller one.
  if (n > UINT32_MAX || numShards > UINT32_MAX || params.dataCacheNumBlks > UINT32_MAX ||
      params.fsNodeCacheNumEntries > UINT32_MAX) {
    return TSK_BAD_PARAM;
  }
  TSK_ReturnStatus status = blockCache_.Init(
      static_cast<uint32_t>(n), static_cast<uint32_t>(blockSize), static_cast<uint32_t>(numShards),
      static_cast<uint32_t>(KOLMDefaultPLogMaxPagesPerTxn), false, nullptr);
  if (status != TSK_OK) {
    return status;
  }

  const uint64_t dataBlockSize = 1ULL << params.dataBlkShift;
  Log("MGRCACHE: Init data cache: %lu blocks (entrySize %u).\n", params.dataCacheNumBlks,
      static_cast<unsigned>(dataBlockSize));
  status = dataCache_.Init(static_cast<uint32_t>(params.dataCacheNumBlks),
                           static_cast<uint32_t>(dataBlockSize), 1);
  if (status != TSK_OK) {
    return status;
  }

  // Assigned before its own Init runs, so if that fails the pointer stays set and Exit still shuts
  // this cache down.
  fsNodeCache_ = std::make_unique<KOLMFSNodeCache>();
  return fsNodeCache_->Init(static_cast<uint32_t>(params.fsNodeCacheNumEntries), 0, 1);
}

void KOLMManagerCache::PrintStat(FILE* stream) {
  if (fsNodeCache_ != nullptr) {
    fsNodeCache_->LogStats(stream, false, false);
  }
  blockCache_.cache().LogStats(stream, false, false);
}

void KOLMManagerCache::Exit() {
  if (fsNodeCache_ != nullptr) {
    fsNodeCache_->Exit();
    fsNodeCache_.reset();
  }
  blockCache_.Exit();
  dataCache_.Exit();
}

KOLMManagerCache* KOLMGetManagerCache() {
  KOLMProcessContext* manager = KOLMGetProcessContext();
  return manager != nullptr ? manager->cache.get() : nullptr;
}

KOLMBlockCache* KOLMStoreContext::GetBlockCache() const {
  // A context set on the store wins over the process-wide one. The result points into that
  // context's cache set, so it must not be used after the set is destroyed.
  KOLMProcessContext* manager = manager_ != nullptr ? manager_ : KOLMGetProcessContext();
  return manager != nullptr && manager->cache != nullptr ? &manager->cache->blockCache() : nullptr;
}

KOLMDataCache* KOLMStoreContext::GetDataCache() const {
  KOLMProcessContext* manager = manager_ != nullptr ? manager_ : KOLMGetProcessContext();
  return manager != nullptr && manager->cache != nullptr ? &manager->cache->dataCache() : nullptr;
}
