#include "kolm/storage/physical_log.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kolm/fsck/block_print.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/server/server.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/physical_txn.h"

// Every line that names the log starts "PHYSLOG: <uuid>: ".
#define PLOG_LOG(fmt, ...) Log("PHYSLOG: %s: " fmt, name_, ##__VA_ARGS__)
#define PLOG_WARN(fmt, ...) Warning("PHYSLOG: %s: " fmt, name_, ##__VA_ARGS__)

namespace {

// A group never holds more than this many bytes of block images.
constexpr uint64_t kMaxGroupBytes = 134217728;
// Free block-cache pages below which the last commit flushes, and the largest budget any
// transaction claims: the same 1024.
constexpr uint64_t kMinFreePages = KOLMDefaultPLogMaxPagesPerTxn;

// The block-size shift an image claims for itself (bits 3-7 of byte 28).
uint32_t ImageShift(const uint8_t* image) { return image[KOLMHeader::kAlgShiftOffset] >> 3; }

}  // namespace

KOLMPhysicalLog::KOLMPhysicalLog(KOLMServer* server)
    : server_(server), param_(server->param_), uuid_(server->GetUUID()) {
  mutex_.SetName("plog.group.mtx");
  KOLMUUIDUnparse(uuid_, name_);
}

KOLMPhysicalLog::~KOLMPhysicalLog() {
  KOLMMutexGuard guard(mutex_);
  while (groupHead_ != nullptr) {
    UnlinkLocked(groupHead_);
  }
  numPagesInGroup_ = 0;
}

KOLMResourceManager* KOLMPhysicalLog::GetCachePageMgr() {
  return KOLMGetBlockCachePageMgr(KOLMCacheMgrType_Cache);
}

void KOLMPhysicalLog::GiveBack(uint64_t pages) {
  KOLMResourceManager* mgr = GetCachePageMgr();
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
  return numPagesInGroup_;
}

uint64_t KOLMPhysicalLog::maxTxnsInGroup() {
  KOLMMutexGuard guard(mutex_);
  return maxTxnsInGroup_;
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
    const uint64_t perShard = cache != nullptr ? cache->cache().entriesPerShard() : 0;
    groupPageLimit_ = std::min(perShard, kMaxGroupBytes / blockSize_);
    txnPageLimit_ = std::min(groupPageLimit_, KOLMDefaultPLogMaxPagesPerTxn);
    state_ = kIdle;
    shutdownRequested_ = false;
    if (groupPageLimit_ == 0) {
      Log("PHYSLOG: Opening plog with too large a block size: %ld\n",
          static_cast<long>(blockSize_));
      return TSK_BAD_PARAM;
    }
  }
  const TSK_ReturnStatus status = journal_.Init(
      server_, uuid_, KOLMPLogIdentity, false,
      [this](const uint8_t* payload, uint64_t length) { return RecoveryFunc(payload, length); });
  if (status != TSK_OK) {
    PLOG_WARN("Error while opening plog: %s\n", TSK_ReturnStatusToString(status));
    KOLMMutexGuard guard(mutex_);
    AccumulateError(status, nullptr);
    return status;
  }
  KOLMMutexGuard guard(mutex_);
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
    status = fresh.Exit(false);
  }
  if (status != TSK_OK) {
    KOLMMutexGuard guard(mutex_);
    AccumulateError(status, "Create");
    return status;
  }
  status = Open(cache, server_->GetUUID());
  if (status != TSK_OK) {
    PLOG_LOG("Failed to open physical log: %s\n", TSK_ReturnStatusToString(status));
    KOLMMutexGuard guard(mutex_);
    AccumulateError(status, "Create");
  }
  return status;
}

TSK_ReturnStatus KOLMPhysicalLog::RecoveryFunc(const uint8_t* payload, uint64_t length) {
  // The record's images are of the store's block size, whatever size that is.
  const uint64_t bs = blockSize_;
  if (length % bs != 0) {
    PLOG_LOG("Journal record %lu is not aligned with block size %lu\n", length, bs);
    return TSK_FAILURE;
  }
  if (length == 0 || payload == nullptr) {
    return TSK_OK;
  }
  const uint64_t n = length / bs;
  struct Target {
    ZARNUUID uuid;
    KOLMObjHandleStruct* handle;
    bool opened;  // by this record: closed at its end
  };
  std::vector<Target> targets;
  std::vector<size_t> targetOf(n);
  KOLMObjStoreBackend::Backend* be = server_->GetBackend();
  auto closeOpened = [&] {
    for (Target& t : targets) {
      if (t.opened) {
        be->Close(&t.handle);
      }
    }
  };

  // Check every image before writing any, so that a bad record changes nothing.
  for (uint64_t i = 0; i < n; i++) {
    const uint8_t* image = payload + i * bs;
    if (ImageShift(image) != param_.metaBlkShift) {
      PLOG_WARN("Journal record block %lu has block size shift %u, the store's is %lu\n", i,
                ImageShift(image), param_.metaBlkShift);
      closeOpened();
      return TSK_NOT_IMPLEMENTED;
    }
    KOLMHeader header;
    KOLMHeaderDecode(image, bs, &header);
    size_t t = 0;
    while (t < targets.size() && targets[t].uuid != header.rawChunkUUID) {
      t++;
    }
    if (t == targets.size()) {
      Target target = {header.rawChunkUUID, nullptr, false};
      KOLMChunk* chunk =
          server_->FindChunk(header.rawChunkUUID, KOLMChunkCategory_Raw, KOLMSubChunkType_Unused);
      if (chunk != nullptr) {
        target.handle = static_cast<KOLMRawChunk*>(chunk)->GetHandle();
      } else {
        const KOLMUUIDText raw(header.rawChunkUUID);
        Warning("PHYSLOG: %s: Chunk not found during bootstrap.\n", raw.text);
        const TSK_ReturnStatus status = be->Open(header.rawChunkUUID, 0, &target.handle);
        if (status != TSK_OK) {
          PLOG_LOG("Failed to open raw chunk for recovery: %s\n", TSK_ReturnStatusToString(status));
          closeOpened();
          return status;
        }
        target.opened = true;
      }
      targets.push_back(target);
    }
    targetOf[i] = t;
  }

  void* buffer = KOLMAlignedMalloc(static_cast<unsigned>(bs));
  TSK_ReturnStatus status = TSK_OK;
  for (uint64_t i = 0; i < n && status == TSK_OK; i++) {
    memcpy(buffer, payload + i * bs, bs);
    KOLMHeader header;
    KOLMHeaderDecode(buffer, bs, &header);
    const KOLMUUIDText raw(header.rawChunkUUID);
    Log("PHYSLOG: %s: Replaying block write to block %lu\n", raw.text, header.rawBlkNum);
    status = be->Write(targets[targetOf[i]].handle, buffer, bs, header.rawBlkNum * bs);
    if (status != TSK_OK) {
      PLOG_LOG("Failed to perform recovery of block %lu,  cancelling: %s\n", header.rawBlkNum,
               TSK_ReturnStatusToString(status));
    }
  }
  KOLMAlignedFree(buffer);
  closeOpened();
  return status;
}

bool KOLMPhysicalLog::ForceFlushNeeded() const {
  return (numOpenTxns_ + 1) * KOLMDefaultPLogMaxPagesPerTxn + numPagesInGroup_ + 1 >=
         KOLMDefaultMaxNumPLogBlocks;
}

bool KOLMPhysicalLog::JournalFullFor(uint64_t pages) const {
  return numPagesInGroup_ + openTxnPages_ + pages + 1 >= KOLMDefaultMaxNumPLogBlocks;
}

bool KOLMPhysicalLog::CanStartNewTxn() const {
  if (state_ != kIdle) {
    return false;
  }
  KOLMResourceManager* mgr = GetCachePageMgr();
  return mgr == nullptr || mgr->memSystem().globalAvailable() >= kMinFreePages;
}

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

uint64_t KOLMPhysicalLog::TakeOrphanedGroupPages() {
  if (state_ != kParalyzed || numOpenTxns_ != 0 || flushRunning_ || groupPagesHeld_ == 0) {
    return 0;
  }
  const uint64_t held = groupPagesHeld_;
  groupPagesHeld_ = 0;
  return UnclaimPages(held);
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

void KOLMPhysicalLog::LinkLocked(Entry* entry) {
  entry->logNext = nullptr;
  entry->logPrev = groupTail_;
  if (groupTail_ != nullptr) {
    groupTail_->logNext = entry;
  } else {
    groupHead_ = entry;
  }
  groupTail_ = entry;
  numPagesInGroup_++;
}

void KOLMPhysicalLog::UnlinkLocked(Entry* entry) {
  if (entry->logPrev != nullptr) {
    entry->logPrev->logNext = entry->logNext;
  } else {
    groupHead_ = entry->logNext;
  }
  if (entry->logNext != nullptr) {
    entry->logNext->logPrev = entry->logPrev;
  } else {
    groupTail_ = entry->logPrev;
  }
  entry->logPrev = nullptr;
  entry->logNext = nullptr;
  if (numPagesInGroup_ > 0) {
    numPagesInGroup_--;
  }
}

void KOLMPhysicalLog::EndFlushLocked() {
  flushRunning_ = false;
  if (state_ != kParalyzed) {
    state_ = shutdownRequested_ ? kShutDown : kIdle;
  }
}

TSK_ReturnStatus KOLMPhysicalLog::Begin(KOLMPhysicalTxn* txn, uint32_t pages) {
  KOLMResourceManager* mgr = GetCachePageMgr();
  auto claim = [&]() -> TSK_ReturnStatus {
    return mgr != nullptr && pages != 0 ? mgr->Claim(this, pages, true) : TSK_OK;
  };
  TSK_ReturnStatus status = claim();
  mutex_.Lock();
  while (status == TSK_OK && (state_ != kIdle || !open_ || JournalFullFor(pages))) {
    if (!open_ || state_ == kShutDown || state_ == kParalyzed) {
      status = state_ == kParalyzed ? firstError_ : TSK_BAD_PARAM;
      Warning("PHYSLOG: %s: Failed to start txn: state: 0x%x: %s\n", server_->GetName(),
              static_cast<unsigned>(state_), TSK_ReturnStatusToString(firstError_));
      mutex_.Unlock();
      GiveBack(pages);
      if (txn != nullptr) {
        txn->usedPages_ = 0;
        txn->claimedPages_ = 0;
      }
      return status;
    }
    if (state_ == kIdle && numOpenTxns_ == 0) {
      // The journal could not take a maximal transaction more, and no commit is left to
      // flush: this fiber flushes before it begins.
      state_ = kFlushing;
      flushRunning_ = true;
      mutex_.Unlock();
      GiveBack(pages);
      const TSK_ReturnStatus flushed = FlushCurrentGroup();
      if (flushed != TSK_OK) {
        PLOG_LOG("Failed to flush plog: state is %d: %s\n", static_cast<int>(state()),
                 TSK_ReturnStatusToString(flushed));
      }
      status = claim();
      mutex_.Lock();
      continue;
    }
    // Wait without holding the pages, so that the flush that is due can free them.
    GiveBack(pages);
    cond_.Wait(&mutex_);
    mutex_.Unlock();
    status = claim();
    mutex_.Lock();
  }
  if (status != TSK_OK) {
    mutex_.Unlock();
    PLOG_WARN("Failed to claim %u block cache pages: %s\n", pages,
              TSK_ReturnStatusToString(status));
    if (txn != nullptr) {
      txn->usedPages_ = 0;
      txn->claimedPages_ = 0;
    }
    return status;
  }
  numOpenTxns_++;
  openTxnPages_ += pages;
  if (txn != nullptr) {
    txn->log_ = this;
    txn->includedPages_ = 0;
    txn->outermost_ = txn;
    txn->usedPages_ = 0;
    txn->claimedPages_ = pages;
    txn->active_ = true;
    txn->joinable_ = false;
    txn->failure_ = TSK_OK;
  }
  mutex_.Unlock();
  if (txn != nullptr) {
    server_->SetFiberLocalPtxn(txn);
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMPhysicalLog::FillHeaders() {
  const uint64_t bs = blockSize_;
  if (bs % journal_.BlockSize() != 0) {
    PLOG_WARN("block size %lu is no multiple of the journal's %u\n", bs, journal_.BlockSize());
    return TSK_FAILURE;
  }
  for (Entry* e = groupHead_; e != nullptr; e = e->logNext) {
    KOLMBlockCacheEntOpaque* opaque = KOLMBlockCacheOpaque(e);
    KOLMChunk* chunk = KOLMBlockCacheEntryChunk(opaque);
    const uint64_t blk = KOLMBlockCacheEntryNum(opaque);
    KOLMRawChunk* raw = nullptr;
    uint64_t rawOffset = 0;
    uint64_t rawLength = 0;
    const TSK_ReturnStatus status = chunk->Map(blk * bs, bs, &raw, &rawOffset, &rawLength);
    if (status != TSK_OK) {
      PLOG_WARN("block %lu does not map: %s\n", blk, TSK_ReturnStatusToString(status));
      return status;
    }
    if (rawLength != bs || rawOffset % bs != 0) {
      PLOG_WARN("block %lu maps to %lu bytes at raw offset %lu\n", blk, rawLength, rawOffset);
      return TSK_FAILURE;
    }
    uint8_t* image = static_cast<uint8_t*>(KOLMBlockCacheData(opaque));
    KOLMHeader header;
    KOLMHeaderDecode(image, bs, &header);
    header.rawChunkUUID = raw->GetUUID();
    header.rawBlkNum = rawOffset / bs;
    KOLMHeaderEncode(header, image);
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMPhysicalLog::LogPages() {
  const uint64_t bs = blockSize_;
  for (Entry* e = groupHead_; e != nullptr; e = e->logNext) {
    void* image = KOLMBlockCacheData(KOLMBlockCacheOpaque(e));
    TSK_ReturnStatus status = KOLMHeaderChecksumSet(image, static_cast<uint32_t>(bs));
    uint64_t written = 0;
    if (status == TSK_OK) {
      status = journal_.Write(image, bs, &written);
      if (status == TSK_OK && written != bs) {
        status = TSK_IO_ERROR;
      }
    }
    if (status != TSK_OK) {
      KOLMMutexGuard guard(mutex_);
      AccumulateError(status, "LogPages");
      return status;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMPhysicalLog::WriteBackPages() {
  TSK_ReturnStatus status = TSK_OK;
  if (param_.isUpperInLayeredBE) {
    // A layered back end's lower server runs inside these writes: one block at a time.
    for (Entry* e = groupHead_; e != nullptr; e = e->logNext) {
      e->lock.Lock();
      if ((e->state & KOLMCacheCore::kDirty) != 0) {
        const TSK_ReturnStatus s = cache_->DoFlushEntry(nullptr, KOLMBlockCacheOpaque(e));
        if (s != TSK_OK) {
          status = s;
        }
      }
      e->lock.Unlock();
    }
  } else {
    std::vector<KOLMBlockCacheEntOpaque*> entries;
    entries.reserve(numPagesInGroup_);
    for (Entry* e = groupHead_; e != nullptr; e = e->logNext) {
      entries.push_back(KOLMBlockCacheOpaque(e));
    }
    status = cache_->FlushEntries(entries);
  }
  if (status != TSK_OK) {
    KOLMMutexGuard guard(mutex_);
    AccumulateError(status, "WriteBackPages");
  }
  return status;
}

void KOLMPhysicalLog::RemovePagesFromGroup() {
  // Entry lock before the group mutex; one entry at a time.
  for (;;) {
    mutex_.Lock();
    Entry* e = groupHead_;
    mutex_.Unlock();
    if (e == nullptr) {
      return;
    }
    e->lock.Lock();
    mutex_.Lock();
    if (e == groupHead_) {
      e->logGroup = 0;
      UnlinkLocked(e);
    }
    mutex_.Unlock();
    e->lock.Unlock();
  }
}

TSK_ReturnStatus KOLMPhysicalLog::FlushCurrentGroup() {
  uint64_t n = 0;
  {
    KOLMMutexGuard guard(mutex_);
    n = numPagesInGroup_;
    if (n != 0) {
      maxTxnsInGroup_ = std::max(maxTxnsInGroup_, numTxnsInGroup_);
      numTxnsInGroup_ = 0;
    }
  }
  TSK_ReturnStatus status = TSK_OK;
  if (n != 0) {
    KOLMGetStatCounters(-1)[KOLMStat_PLogFlushCount]++;
    status = FillHeaders();
    uint64_t end = 0;
    if (status == TSK_OK) {
      server_->CheckCrashPoint(10);
      status = journal_.AllocRecord(blockSize_ * n);
      if (status == TSK_NO_SPACE) {
        // Every earlier group is home and checkpointed, so the journal can always be emptied.
        status = journal_.Truncate();
        if (status == TSK_OK) {
          status = journal_.AllocRecord(blockSize_ * n);
        }
      }
    }
    if (status == TSK_OK) {
      server_->CheckCrashPoint(11);
      status = LogPages();
    }
    if (status == TSK_OK) {
      server_->CheckCrashPoint(12);
      status = journal_.CommitRecord(&end);
    }
    if (status == TSK_OK) {
      server_->CheckCrashPoint(13);
      if (param_.prtJnlPlog) {
        journal_.Print(param_.prtJnlMeta, param_.prtJnlVerbose, param_.prtJnlMaxLines,
                       [this](FILE* f, uint64_t txn, const uint8_t* data, uint64_t length) {
                         PrintLogRecord(f, txn, data, length);
                       });
      }
      status = WriteBackPages();
    }
    if (status == TSK_OK) {
      status = journal_.UpdateCheckpointedRegion(end);
    }
    if (status == TSK_OK) {
      server_->CheckCrashPoint(14);
      RemovePagesFromGroup();
      server_->CheckCrashPoint(15);
    }
  }

  if (status != TSK_OK) {
    // The group is not written home; its blocks stay dirty and linked, so the cache keeps
    // them, and a restart replays every committed group.
    mutex_.Lock();
    const uint64_t held = std::min(n, groupPagesHeld_);
    groupPagesHeld_ -= held;
    const uint64_t give = UnclaimPages(held);
    flushRunning_ = false;
    state_ = kParalyzed;
    AccumulateError(status, "FlushCurrentGroup");
    PLOG_LOG("State changed to paralyzed for status: %s\n", TSK_ReturnStatusToString(status));
    cond_.Broadcast(&mutex_);
    mutex_.Unlock();
    GiveBack(give);
    return status;
  }

  mutex_.Lock();
  groupNum_++;
  EndFlushLocked();
  cond_.Broadcast(&mutex_);
  mutex_.Unlock();
  server_->CheckCrashPoint(16);

  mutex_.Lock();
  const uint64_t held = std::min(n, groupPagesHeld_);
  groupPagesHeld_ -= held;
  const uint64_t give = UnclaimPages(held);
  mutex_.Unlock();
  GiveBack(give);
  return TSK_OK;
}

TSK_ReturnStatus KOLMPhysicalLog::WaitForStateLocked(State target) {
  // A drain that wants idle is also done by a shutdown flush.
  while (!(state_ == target || state_ == kParalyzed || (target == kIdle && state_ == kShutDown)) ||
         (state_ == kParalyzed && flushRunning_)) {
    cond_.Wait(&mutex_);
  }
  return firstError_;
}

TSK_ReturnStatus KOLMPhysicalLog::FlushDrain(bool shutdown) {
  mutex_.Lock();
  // Once asked for, a shutdown stays asked for: a plain drain that comes later must not turn
  // the last flush back into an idle one, or the shutdown would wait for ever.
  shutdownRequested_ = shutdownRequested_ || shutdown;
  TSK_ReturnStatus status = TSK_OK;
  switch (state_) {
    case kIdle:
      if (numOpenTxns_ == 0) {
        state_ = kFlushing;
        flushRunning_ = true;
        mutex_.Unlock();
        return FlushCurrentGroup();
      }
      state_ = kDrain;
      status = WaitForStateLocked(shutdown ? kShutDown : kIdle);
      break;
    case kDrain:
    case kFlushing:
      status = WaitForStateLocked(shutdown ? kShutDown : kIdle);
      break;
    case kShutDown:
      // The last group is already home: a repeated shutdown only reports.
      status = firstError_;
      break;
    case kParalyzed: {
      PLOG_LOG("Cannot shutdown, paralyzed: %s\n", TSK_ReturnStatusToString(firstError_));
      status = WaitForStateLocked(kParalyzed);
      const uint64_t give = TakeOrphanedGroupPages();
      mutex_.Unlock();
      GiveBack(give);
      RemovePagesFromGroup();
      return status;
    }
  }
  if (state_ == kParalyzed) {
    status = firstError_;
  }
  mutex_.Unlock();
  return status;
}

TSK_ReturnStatus KOLMPhysicalLog::Exit() {
  if (!open_) {
    return TSK_OK;
  }
  TSK_ReturnStatus status = FlushDrain(true);
  if (status != TSK_OK) {
    KOLMMutexGuard guard(mutex_);
    AccumulateError(status, "FlushDrain");
  }
  status = journal_.Exit(false);
  KOLMMutexGuard guard(mutex_);
  if (status != TSK_OK) {
    AccumulateError(status, "Journal::Exit");
  }
  open_ = false;
  const TSK_ReturnStatus first = firstError_;
  uint64_t give = 0;
  if (first != TSK_OK) {
    give = TakeOrphanedGroupPages();
    while (groupHead_ != nullptr) {
      UnlinkLocked(groupHead_);
    }
    numPagesInGroup_ = 0;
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
  firstError_ = status;
  const uint64_t give = TakeOrphanedGroupPages();
  cond_.Broadcast(&mutex_);
  mutex_.Unlock();
  GiveBack(give);
}

void KOLMPhysicalLog::PrintLogRecord(FILE* file, uint64_t txn, const uint8_t* data,
                                     uint64_t length) {
  const uint64_t bs = blockSize_;
  for (uint64_t i = 0; bs != 0 && (i + 1) * bs <= length; i++) {
    LogWithFile(file, "txn %zd blk %zd:\n", static_cast<ssize_t>(txn), static_cast<ssize_t>(i));
    KOLMFormat::PrintBlockContent(file, data + i * bs, bs, bs, 0);
    LogWithFile(file, "\n");
  }
}
