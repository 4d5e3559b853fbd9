// Closing and sealing a group: its transactions drained, its block images copied out of the
// cache with their headers filled, and its journal record built and handed to be written.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include <zlib.h>

#include "kolm/platform/crc32.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_log_internal.h"
#include "kolm/storage/store_context.h"

KOLMPhysicalLog::Snapshot::~Snapshot() { pool->Give(imageBytes, &images); }

TSK_ReturnStatus KOLMPhysicalLog::TakeSnapshot(Entry* head, Snapshot* snap) {
  const uint64_t bs = blockSize_;
  if (bs % journal_.BlockSize() != 0) {
    PLOG_WARN("block size %lu is no multiple of the journal's %u\n", bs, journal_.BlockSize());
    return TSK_FAILURE;
  }
  for (Entry* e = head; e != nullptr; e = e->logNext) {
    snap->entries.push_back(e);
  }
  const uint64_t n = snap->entries.size();
  snap->imageBytes = bs;
  imagePool_.Take(bs, n, &snap->images);
  snap->handles.resize(n);
  snap->offsets.resize(n);
  std::vector<KOLMRawChunk*> raws(n);
  for (uint64_t i = 0; i < n; i++) {
    KOLMBlockCacheEntOpaque* opaque = KOLMBlockCacheOpaque(snap->entries[i]);
    KOLMChunk* chunk = KOLMBlockCacheEntryChunk(opaque);
    const uint64_t blk = KOLMBlockCacheEntryNum(opaque);
    uint64_t rawOffset = 0;
    uint64_t rawLength = 0;
    const TSK_ReturnStatus status = chunk->Map(blk * bs, bs, &raws[i], &rawOffset, &rawLength);
    if (status != TSK_OK) {
      PLOG_WARN("block %lu does not map: %s\n", blk, TSK_ReturnStatusToString(status));
      return status;
    }
    if (rawLength != bs || rawOffset % bs != 0) {
      PLOG_WARN("block %lu maps to %lu bytes at raw offset %lu\n", blk, rawLength, rawOffset);
      return TSK_FAILURE;
    }
    snap->handles[i] = raws[i]->GetHandle();
    snap->offsets[i] = rawOffset;
  }
  // Each image is taken under its entry's lock and the block is clean from then on, so that a
  // writer of the next group either finds it copied or waits for the copy (ProtectForWrite).
  // The blocks keep their group number (the cache does not evict them) until they are home.
  // Slices of the group are copied on several managers at once.
  snap->crcs.resize(n);
  std::atomic<TSK_ReturnStatus> result{TSK_OK};
  KOLMFiber_RunSlices(n, kMinBlocksPerSlice, [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; i++) {
      Entry* e = snap->entries[i];
      uint8_t* image = static_cast<uint8_t*>(KOLMBlockCacheData(KOLMBlockCacheOpaque(e)));
      uint8_t* copy = snap->images[i];
      e->lock.Lock();
      // Only the home fields change: shared holders may be reading the rest of
      // the header (a tree node's stamp) meanwhile, so it is not rewritten.
      const ZARNUUID raw = raws[i]->GetUUID();
      memcpy(image + KOLMHeader::kRawChunkUUIDOffset, raw.words, sizeof raw.words);
      const uint64_t rawBlkNum = snap->offsets[i] / bs;
      for (int b = 0; b < 8; b++) {
        image[KOLMHeader::kRawBlkNumOffset + b] = static_cast<uint8_t>(rawBlkNum >> (8 * b));
      }
      const TSK_ReturnStatus cs = KOLMHeaderChecksumSet(image, static_cast<uint32_t>(bs));
      if (cs != TSK_OK) {
        TSK_ReturnStatus ok = TSK_OK;
        result.compare_exchange_strong(ok, cs);
      }
      memcpy(copy, image, bs);
      e->state &= ~KOLMCacheCore::kDirty;
      e->logPrev = nullptr;
      e->logNext = nullptr;
      e->lock.Unlock();
      snap->crcs[i] = ImageCrc(copy);
    }
  });
  return result.load();
}

uint32_t KOLMPhysicalLog::ImageCrc(const uint8_t* image) const {
  // The header checksum is the CRC of everything after its own 4 bytes: the CRC of the whole
  // image follows from it without reading the image again.
  static_assert(KOLMHeader::kCksumOffset == 0 && KOLMHeader::kRawChunkUUIDOffset == 4);
  const uint8_t* c = image + KOLMHeader::kCksumOffset;
  const uint32_t rest = c[0] | c[1] << 8 | c[2] << 16 | static_cast<uint32_t>(c[3]) << 24;
  const uint32_t head = Crc32_Compute(image, KOLMHeader::kRawChunkUUIDOffset, 0);
  return static_cast<uint32_t>(crc32_combine_op(head, rest, imageCrcOp_));
}

TSK_ReturnStatus KOLMPhysicalLog::LogImages(const Snapshot& snap) {
  const uint64_t bs = blockSize_;
  const uint64_t n = snap.entries.size();
  uint8_t* room = journal_.Reserve(n * bs);
  if (room == nullptr) {
    for (uint64_t i = 0; i < n; i++) {
      uint64_t written = 0;
      const TSK_ReturnStatus status = journal_.Write(snap.images[i], bs, &written);
      if (status != TSK_OK) {
        return status;
      }
      if (written != bs) {
        return TSK_IO_ERROR;
      }
    }
    return TSK_OK;
  }
  // In slices on several managers, as the images were copied from the cache.
  KOLMFiber_RunSlices(n, kMinBlocksPerSlice, [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; i++) {
      memcpy(room + i * bs, snap.images[i], bs);
    }
  });
  uint32_t crc = snap.crcs[0];
  for (uint64_t i = 1; i < n; i++) {
    crc = static_cast<uint32_t>(crc32_combine_op(crc, snap.crcs[i], blockCrcOp_));
  }
  journal_.Filled(n * bs, crc);
  return TSK_OK;
}

void KOLMPhysicalLog::CloseAndLogGroupLocked() {
  const uint64_t g = groupNum_;
  const uint64_t closeStart = KOLMGetTimeSteadyNanoSec();
  // The open group becomes the closing one and the next opens at once: only the transactions
  // open in the closing group are waited for; new ones begin in the next.
  closingFirst_ = g;
  MoveOpenIntoClosingLocked();
  state_ = kDrain;
  while (closingOpen_ > 0 && state_ != kParalyzed) {
    drainCond_.Wait(&mutex_);
  }
  if (state_ == kParalyzed) {
    UncloseLocked();
    return;
  }
  // Sealed: nobody can add to it any more. Writers of the next group that want one of its
  // blocks wait until its image is copied.
  const uint64_t last = closingLast_;
  const bool wasFolded = folded_;
  folded_ = false;
  sealing_ = true;
  state_ = kFlushing;
  auto snap = std::make_unique<Snapshot>(&imagePool_);
  snap->firstGroup = g;
  snap->group = last;
  snap->pages = closingPagesHeld_;
  Entry* head = closingHead_;
  const uint64_t n = closingPages_;
  if (n != 0) {
    maxTxnsInGroup_ = std::max(maxTxnsInGroup_, closingTxns_);
  }
  closingHead_ = nullptr;
  closingTail_ = nullptr;
  closingPages_ = 0;
  closingPagesHeld_ = 0;
  closingTxns_ = 0;
  if (wasFolded) {
    cond_.Broadcast(&mutex_);  // the Begins the fold held back
  }
  auto endSeal = [&] {
    sealing_ = false;
    closingFirst_ = 0;
    closingLast_ = 0;
    if (sealCond_.NumWaiters() > 0) {
      sealCond_.Broadcast(&mutex_);
    }
    if (state_ != kParalyzed) {
      state_ = shutdownRequested_ ? kDrain : kIdle;
    }
    if (cond_.NumWaiters() > 0) {
      cond_.Broadcast(&mutex_);
    }
  };
  if (n == 0) {
    // Nothing to log: it counts as durable right after the records before it.
    endSeal();
    auto flight = std::make_unique<InFlight>();
    flight->snap = std::move(snap);
    QueueSettledLocked(std::move(flight));
    return;
  }
  mutex_.Unlock();

  KOLMGetStatCounters(-1)[KOLMStat_PLogFlushCount]++;
  TSK_ReturnStatus status = TakeSnapshot(head, snap.get());
  mutex_.Lock();
  endSeal();
  mutex_.Unlock();

  uint64_t end = 0;
  if (status == TSK_OK) {
    server_->CheckCrashPoint(10);
    status = journal_.AllocRecord(blockSize_ * n);
    if (status == TSK_NO_SPACE) {
      // Every earlier group goes home and is checkpointed first; then the journal empties.
      std::vector<std::unique_ptr<Snapshot>> snaps;
      mutex_.Lock();
      WaitNoneInFlightLocked();
      if (state_ == kParalyzed) {
        status = firstError_;
      }
      snaps.swap(pending_);
      pendingPages_ = 0;
      mutex_.Unlock();
      std::vector<Snapshot*> raw;
      uint64_t pages = 0;
      for (auto& s : snaps) {
        raw.push_back(s.get());
        pages += s->pages;
      }
      if (status == TSK_NO_SPACE) {
        status = raw.empty() ? TSK_OK : WriteHome(raw);
      }
      mutex_.Lock();
      if (status == TSK_OK) {
        if (!raw.empty()) {
          homeGroup_ = std::max(homeGroup_, raw.back()->group);
        }
        const uint64_t give = UnclaimPages(pages);
        mutex_.Unlock();
        GiveBack(give);
      } else {
        const uint64_t give = UnclaimPages(pages);
        for (auto& s : snaps) {
          s->pages = 0;
          failed_.push_back(std::move(s));
        }
        UnlockAndGiveBack(give, raw);
      }
      if (status == TSK_OK) {
        status = journal_.Truncate();
      }
      if (status == TSK_OK) {
        status = journal_.AllocRecord(blockSize_ * n);
      }
    }
  }
  if (status == TSK_OK) {
    server_->CheckCrashPoint(11);
    status = LogImages(*snap);
    if (status != TSK_OK) {
      KOLMMutexGuard guard(mutex_);
      AccumulateError(status, "LogPages");
    }
  }
  if (status == TSK_OK) {
    server_->CheckCrashPoint(12);
    if (journal_.CanSeal() && !param_.prtJnlPlog) {
      // The record goes out on a fiber of its own while the flusher takes the next group, or
      // right here when nobody else is there to gather.
      auto flight = std::make_unique<InFlight>();
      status = journal_.SealRecord(&flight->record);
      if (status == TSK_OK) {
        flight->snap = std::move(snap);
        flight->closeStart = closeStart;
        InFlight* f = flight.get();
        mutex_.Lock();
        const bool inline_ = inflight_.empty() && numOpenTxns_ + numTxnsInGroup_ == 0;
        inflight_.push_back(std::move(flight));
        if (inline_) {
          mutex_.Unlock();
          WriteRecord(f);
          mutex_.Lock();
        } else {
          ioFibers_++;
          const bool withSync = syncedWritesOverlap_;
          KOLMFiber_CreateUrgentOn(
              -1,
              [this, f, withSync] { withSync ? WriteSyncedRecordAsync(f) : WriteRecordAsync(f); },
              "plog-record", true);
        }
        return;
      }
    } else {
      // A record too large for one piece is written while it is built: the ones before it
      // must be durable first.
      mutex_.Lock();
      WaitNoneInFlightLocked();
      if (state_ == kParalyzed) {
        status = firstError_;
      }
      mutex_.Unlock();
      if (status == TSK_OK) {
        status = journal_.CommitRecord(&end);
      }
    }
  }
  if (status == TSK_OK) {
    server_->CheckCrashPoint(13);
    if (param_.prtJnlPlog) {
      journal_.Print(param_.prtJnlMeta, param_.prtJnlVerbose, param_.prtJnlMaxLines,
                     [this](FILE* f, uint64_t txn, const uint8_t* data, uint64_t length) {
                       PrintLogRecord(f, txn, data, length);
                     });
    }
  }

  mutex_.Lock();
  if (status != TSK_OK) {
    // The group is never written home; its blocks keep their group number, so the cache
    // keeps them, and a restart replays every committed group.
    const uint64_t give = UnclaimPages(snap->pages);
    snap->pages = 0;
    Snapshot* kept = snap.get();
    failed_.push_back(std::move(snap));
    ParalyzeLocked(status, "FlushCurrentGroup");
    mutex_.Unlock();
    GiveBack(give);
    RedirtySnapshotBlocks(*kept);
    mutex_.Lock();
    return;
  }
  auto flight = std::make_unique<InFlight>();
  flight->snap = std::move(snap);
  flight->record.end = end;
  flight->closeStart = closeStart;
  QueueSettledLocked(std::move(flight));
}
