// The log's shared core: construction, open (with the replay), create, exit, the error and
// paralysis paths and the page accounting every part uses. Which file holds the rest is
// listed at the top of physical_log.h.
#include "kolm/storage/physical_log.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <zlib.h>

#include "kolm/platform/log.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/physical_log_internal.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/storage/store_context.h"

namespace {

// A group never holds more than this many bytes of block images.
constexpr uint64_t kMaxGroupBytes = 134217728;

}  // namespace

// The parameters are copied, so later changes to the server's record reach the log only when Open
// or Create copies them again.
KOLMPhysicalLog::KOLMPhysicalLog(KOLMStoreContext* server)
    : server_(server), param_(server->param_), uuid_(server->GetUUID()) {
  mutex_.SetName("plog.group.mtx");
  KOLMUUIDUnparse(uuid_, name_);
}

KOLMPhysicalLog::~KOLMPhysicalLog() {
  uint64_t give = 0;
  {
    KOLMMutexGuard guard(mutex_);
    // The page counts and the group list are guarded by the mutex, so they are settled under it;
    // the blocks and the summed pages are released after it is dropped.
    UncloseLocked();
    while (groupHead_ != nullptr) {
      UnlinkLocked(groupHead_);
    }
    numPagesInGroup_ = 0;
    // Groups durable in the journal but not home: a restart replays them; their blocks may
    // leave the cache now.
    for (auto& snap : pending_) {
      give += UnclaimPages(snap->pages);
    }
  }
  for (auto& snap : pending_) {
    ReleaseSnapshotBlocks(*snap);
  }
  for (auto& snap : failed_) {
    ReleaseSnapshotBlocks(*snap);
  }
  GiveBack(give);
}

KOLMResourceManager* KOLMPhysicalLog::GetCachePageMgr() {
  return KOLMGetBlockCachePageMgr(KOLMCacheMgrType_Cache);
}

// Pages must return to the manager they were claimed from, or both counts drift. The log of a
// lower file system uses the lower-layer manager when there is one and the common one otherwise.
KOLMResourceManager* KOLMPhysicalLog::PageMgr() const {
  if (server_ != nullptr && server_->param_.isLowerInLayeredBE) {
    KOLMResourceManager* lower = KOLMGetBlockCachePageMgr(KOLMCacheMgrType_LowerLayer);
    if (lower != nullptr) {
      return lower;
    }
  }
  return GetCachePageMgr();
}

// Zero pages or a missing manager is a no-op, so callers can pass their total without testing it.
void KOLMPhysicalLog::GiveBack(uint64_t pages) const {
  KOLMResourceManager* mgr = PageMgr();
  if (mgr != nullptr && pages != 0) {
    mgr->UnclaimMemory(nullptr, pages);
  }
}

KOLMPhysicalLog::State KOLMPhysicalLog::state() {
  KOLMMutexGuard guard(mutex_);
  return state_;
}

uint64_t KOLMPhysicalLog::groupNum() {
  KOLMMutexGuard guard(mutex_);
  return groupNum_;
}

uint64_t KOLMPhysicalLog::numOpenTxns() {
  KOLMMutexGuard guard(mutex_);
  return numOpenTxns_;
}

uint64_t KOLMPhysicalLog::numPagesInGroup() {
  KOLMMutexGuard guard(mutex_);
  // The second term is an atomic that the mutex does not guard, so the sum may be slightly off
  // while transactions run.
  return numPagesInGroup_ + unlinkedPages_.load(std::memory_order_relaxed);
}

uint64_t KOLMPhysicalLog::maxTxnsInGroup() {
  KOLMMutexGuard guard(mutex_);
  return maxTxnsInGroup_;
}

uint64_t KOLMPhysicalLog::numFolds() {
  KOLMMutexGuard guard(mutex_);
  return numFolds_;
}

uint32_t KOLMPhysicalLog::overrunCachePages() {
  KOLMMutexGuard guard(mutex_);
  return overrunCachePages_;
}

TSK_ReturnStatus KOLMPhysicalLog::firstError() {
  KOLMMutexGuard guard(mutex_);
  return firstError_;
}

TSK_ReturnStatus KOLMPhysicalLog::Open(KOLMBlockCache* cache, const ZARNUUID& uuid) {
  // Start has taken the block sizes from the store by now.
  param_ = server_->param_;
  uuid_ = uuid;
  KOLMUUIDUnparse(uuid_, name_);
  PLOG_LOG("plog open\n");
  {
    KOLMMutexGuard guard(mutex_);
    cache_ = cache;
    groupNum_ = 1;
    blockSize_ = 1ULL << param_.metaBlkShift;
    // zlib prepares here the operator for appending a piece of fixed length to a CRC, so later
    // combinations skip that work. One covers a whole block, the other a block without its first
    // kRawChunkUUIDOffset bytes.
    imageCrcOp_ =
        crc32_combine_gen(static_cast<z_off_t>(blockSize_ - KOLMHeader::kRawChunkUUIDOffset));
    blockCrcOp_ = crc32_combine_gen(static_cast<z_off_t>(blockSize_));
    const uint64_t perShard = cache != nullptr ? cache->cache().entriesPerShard() : 0;
    // A group fits one cache shard even if all its blocks fall there. With 8192-byte blocks the
    // byte cap allows 16384, so a shard of 32768 entries gives a limit of 16384.
    groupPageLimit_ = std::min(perShard, kMaxGroupBytes / blockSize_);
    txnPageLimit_ = std::min(groupPageLimit_, KOLMDefaultPLogMaxPagesPerTxn);
    state_ = kIdle;
    shutdownRequested_ = false;
    // Reached when a block exceeds the group byte cap, and also when there is no cache, since
    // perShard is then 0.
    if (groupPageLimit_ == 0) {
      Log("PHYSLOG: Opening plog with too large a block size: %ld\n",
          static_cast<long>(blockSize_));
      return TSK_BAD_PARAM;
    }
  }
  TSK_ReturnStatus status = journal_.Init(
      server_, uuid_, KOLMPLogIdentity, false,
      [this](const uint8_t* payload, uint64_t length) { return RecoveryFunc(payload, length); });
  // A replay that stopped early may leave a window on its way home: waited for, its failure
  // reported only when the replay itself succeeded.
  const TSK_ReturnStatus written = FinishReplayWrite();
  // Dropped only after the wait above, as a window still being written may depend on it.
  replayWrite_.reset();
  replayObjects_.clear();
  if (status == TSK_OK && written != TSK_OK) {
    status = written;
  }
  if (status != TSK_OK) {
    PLOG_WARN("Error while opening plog: %s\n", TSK_ReturnStatusToString(status));
    KOLMMutexGuard guard(mutex_);
    AccumulateError(status, nullptr);
    return status;
  }
  KOLMMutexGuard guard(mutex_);
  syncedWritesOverlap_ = journal_.SyncedWritesOverlap();
  // The groups not yet home never hold more images than their records fill of the journal.
  imagePool_.SetMaxKeptBytes(journal_.GetUsableSize());
  open_ = true;
  return TSK_OK;
}

TSK_ReturnStatus KOLMPhysicalLog::Create(KOLMBlockCache* cache) {
  param_ = server_->param_;
  KOLMJournalNS::Journal fresh;
  // Formatting replays nothing.
  TSK_ReturnStatus status =
      fresh.Init(server_, server_->GetUUID(), KOLMPLogIdentity, true,
                 [](const uint8_t*, uint64_t) -> TSK_ReturnStatus { return TSK_FAILURE; });
  if (status == TSK_OK) {
    // The formatting journal is closed before Open initialises journal_ on the same store, so a
    // new log takes the same path as an existing one.
    status = fresh.Exit(false);
  }
  if (status != TSK_OK) {
    KOLMMutexGuard guard(mutex_);
    AccumulateError(status, "Create");
    return status;
  }
  // The store's chunk header lies in its root object: durable before the first commit.
  if (KOLMChunk* root = server_->FindChunk(server_->GetUUID(), KOLMChunkCategory_Raw,
                                           KOLMSubChunkType_Unused)) {
    KOLMObjHandleStruct* handle = static_cast<KOLMRawChunk*>(root)->GetHandle();
    if (handle != nullptr && handle->owner != nullptr) {
      status = handle->owner->Sync(handle);
    }
  }
  if (status == TSK_OK) {
    status = Open(cache, server_->GetUUID());
  }
  if (status != TSK_OK) {
    PLOG_LOG("Failed to open physical log: %s\n", TSK_ReturnStatusToString(status));
    KOLMMutexGuard guard(mutex_);
    // If Open has already recorded an error, this only adds a log line, because the first error is
    // kept.
    AccumulateError(status, "Create");
  }
  return status;
}

// Called with the mutex held. Released pages first pay off the overrun and only the rest is
// returned for giving back: with an overrun of 5, releasing 8 returns 3, while releasing 3 returns
// 0 and leaves an overrun of 2.
uint64_t KOLMPhysicalLog::UnclaimPages(uint64_t count) {
  if (overrunCachePages_ == 0) {
    return count;
  }
  const uint64_t old = count;
  const uint64_t d = std::min<uint64_t>(overrunCachePages_, count);
  count -= d;
  overrunCachePages_ -= static_cast<uint32_t>(d);
  PLOG_WARN("Block cache overrun, reset toUnclaim from %u to %u,overrunCachePages_:%u\n",
            static_cast<uint32_t>(old), static_cast<uint32_t>(count), overrunCachePages_);
  return count;
}

// Needs the mutex; the caller must hand the result to GiveBack. Counts are zeroed as they are
// taken, so a repeated call cannot return the same pages twice. Nothing is taken while the flusher
// is active.
uint64_t KOLMPhysicalLog::TakeOrphanedGroupPages() {
  if (state_ != kParalyzed || flusherActive_) {
    return 0;
  }
  // Durable groups that will never go home hold their pages no longer, or a Begin that waits
  // for cache pages would wait for ever.
  uint64_t held = 0;
  for (auto& snap : pending_) {
    held += snap->pages;
    snap->pages = 0;
  }
  // The group's own pages stay held until the last open transaction has ended.
  if (numOpenTxns_ == 0) {
    held += groupPagesHeld_ + closingPagesHeld_;
    groupPagesHeld_ = 0;
    closingPagesHeld_ = 0;
  }
  return held == 0 ? 0 : UnclaimPages(held);
}

void KOLMPhysicalLog::AccumulateError(TSK_ReturnStatus status, const char* where) {
  const char* w = where != nullptr ? where : "";
  const char* sep = where != nullptr ? ": " : "";
  if (firstError_ == TSK_OK) {
    firstError_ = status;
    PLOG_LOG("%s%sPLog observed status: %s\n", w, sep, TSK_ReturnStatusToString(status));
  } else {
    PLOG_LOG("%s%sPLog observed status: %s (already: %s)\n", w, sep,
             TSK_ReturnStatusToString(status), TSK_ReturnStatusToString(firstError_));
  }
}

void KOLMPhysicalLog::ParalyzeLocked(TSK_ReturnStatus status, const char* where) {
  // Set before the wake-ups, so that whoever wakes finds the log paralysed and does not go back to
  // waiting.
  state_ = kParalyzed;
  AccumulateError(status, where);
  PLOG_LOG("State changed to paralyzed for status: %s\n", TSK_ReturnStatusToString(status));
  cond_.Broadcast(&mutex_);
  drainCond_.Broadcast(&mutex_);
  WakeWaitersLocked();
  PokeFlusherLocked();
}

TSK_ReturnStatus KOLMPhysicalLog::Exit() {
  if (!open_) {
    return TSK_OK;
  }
  TSK_ReturnStatus status = FlushDrain(true);
  // A failed drain is recorded but does not stop the exit, as the journal must still be closed.
  if (status != TSK_OK) {
    KOLMMutexGuard guard(mutex_);
    AccumulateError(status, "FlushDrain");
  }
  // A paralysed log writes nothing more, not even the journal's truncation:
  // the next open finds the journal as the last durable group left it.
  bool paralysed = false;
  {
    KOLMMutexGuard guard(mutex_);
    paralysed = state_ == kParalyzed;
  }
  status = journal_.Exit(paralysed);
  std::vector<std::unique_ptr<Snapshot>> left;
  KOLMMutexGuard guard(mutex_);
  if (status != TSK_OK) {
    AccumulateError(status, "Journal::Exit");
  }
  open_ = false;
  // The result is the first error the log ever recorded, which may be older than this exit.
  const TSK_ReturnStatus first = firstError_;
  uint64_t give = 0;
  if (first != TSK_OK) {
    UncloseLocked();
    // Comes before the loop over pending_: when it takes those pages it zeroes each snapshot's
    // count, so the loop adds nothing twice. When it declines, the loop counts them.
    give = TakeOrphanedGroupPages();
    while (groupHead_ != nullptr) {
      UnlinkLocked(groupHead_);
    }
    numPagesInGroup_ = 0;
    for (auto& snap : pending_) {
      for (Entry* e : snap->entries) {
        // The entries outlive the snapshot, so their group number is cleared before the lists are
        // dropped.
        e->logGroup = 0;
      }
      give += UnclaimPages(snap->pages);
    }
    for (auto& snap : failed_) {
      for (Entry* e : snap->entries) {
        e->logGroup = 0;
      }
    }
    pending_.clear();
    failed_.clear();
    PLOG_LOG("plog exit (%s)\n", TSK_ReturnStatusToString(first));
  }
  groupNum_ = 0;
  numOpenTxns_ = 0;
  openTxnPages_ = 0;
  numTxnsInGroup_ = 0;
  maxTxnsInGroup_ = 0;
  groupPageLimit_ = 0;
  txnPageLimit_ = 0;
  shutdownRequested_ = false;
  durableGroup_ = 0;
  durableSeen_.store(0, std::memory_order_relaxed);
  homeGroup_ = 0;
  wantDurable_.store(0, std::memory_order_relaxed);
  wantHome_ = 0;
  pendingPages_ = 0;
  recordFailed_ = false;
  state_ = kIdle;
  if (give != 0) {
    GiveBack(give);
  }
  return first;
}

void KOLMPhysicalLog::ParalyzePlog(TSK_ReturnStatus status) {
  mutex_.Lock();
  state_ = kParalyzed;
  AccumulateError(status, "ParalyzePlog");
  PLOG_LOG("Freezing Plog with error: %s\n", TSK_ReturnStatusToString(status));
  // Replaces any earlier error, unlike ParalyzeLocked, so later callers see the status given here.
  firstError_ = status;
  // Must follow the state change, since it returns 0 unless the log is paralysed.
  const uint64_t give = TakeOrphanedGroupPages();
  cond_.Broadcast(&mutex_);
  drainCond_.Broadcast(&mutex_);
  WakeWaitersLocked();
  PokeFlusherLocked();
  mutex_.Unlock();
  GiveBack(give);
}
