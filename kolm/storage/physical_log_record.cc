// Records in flight: each sealed record's write, the data syncs that cover the written ones,
// and their acknowledgement in order, which makes groups durable or paralyses the log.
#include <memory>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_log_internal.h"
#include "kolm/storage/store_context.h"

void KOLMPhysicalLog::QueueSettledLocked(std::unique_ptr<InFlight> flight) {
  flight->done = true;
  inflight_.push_back(std::move(flight));
  // Failed records ahead of it are settled too: their blocks hold the only copy again.
  std::vector<Snapshot*> redirty;
  const uint64_t give = AckLocked(&redirty);
  UnlockAndGiveBack(give, redirty);
  mutex_.Lock();
}

void KOLMPhysicalLog::UnlockAndGiveBack(uint64_t give, const std::vector<Snapshot*>& redirty) {
  std::vector<DurableWaiter*> woken;
  woken.swap(wakeLater_);
  mutex_.Unlock();
  PostWaiters(woken);
  GiveBack(give);
  for (Snapshot* snap : redirty) {
    RedirtySnapshotBlocks(*snap);
  }
}

void KOLMPhysicalLog::WriteRecord(InFlight* flight) {
  // Written here only when no other record is in flight and nobody else commits.
  TSK_ReturnStatus status = journal_.WriteSealed(flight->record, true, true);
  if (status == TSK_OK) {
    server_->CheckCrashPoint(13);
  }
  mutex_.Lock();
  flight->done = true;
  flight->status = status;
  std::vector<Snapshot*> redirty;
  const uint64_t give = AckLocked(&redirty);
  UnlockAndGiveBack(give, redirty);
}

void KOLMPhysicalLog::WriteRecordAsync(InFlight* flight) {
  const TSK_ReturnStatus status = journal_.WriteSealed(flight->record, false);
  mutex_.Lock();
  if (status != TSK_OK) {
    flight->done = true;
    flight->status = status;
  } else {
    flight->written = true;
  }
  EndIOFiberLocked();
}

void KOLMPhysicalLog::WriteSyncedRecordAsync(InFlight* flight) {
  const TSK_ReturnStatus status = journal_.WriteSealed(flight->record);
  mutex_.Lock();
  flight->done = true;
  flight->status = status;
  // Acknowledged only once every record before it is durable too: the crash point comes then.
  if (EndIOFiberLocked()) {
    server_->CheckCrashPoint(13);
  }
}

bool KOLMPhysicalLog::EndIOFiberLocked() {
  const uint64_t before = durableGroup_;
  std::vector<Snapshot*> redirty;
  const uint64_t give = SettleLocked(&redirty);
  const bool acked = durableGroup_ > before;
  ioFibers_--;
  PokeFlusherLocked();
  UnlockAndGiveBack(give, redirty);
  return acked;
}

uint64_t KOLMPhysicalLog::SettleLocked(std::vector<Snapshot*>* redirty) {
  // A sync for what was written; then the acknowledgements. A failure among them paralyses the
  // log, and the next look settles the written records behind it as failed.
  StartSyncLocked();
  uint64_t give = AckLocked(redirty);
  StartSyncLocked();
  give += AckLocked(redirty);
  return give;
}

void KOLMPhysicalLog::StartSyncLocked() {
  if (syncRunning_) {
    return;
  }
  InFlight* first = nullptr;
  InFlight* last = nullptr;
  bool header = false;
  for (const auto& f : inflight_) {
    if (f->done) {
      continue;  // no record of its own
    }
    if (!f->written) {
      break;
    }
    first = first != nullptr ? first : f.get();
    last = f.get();
    header = header || f->record.syncHeader;
  }
  if (last == nullptr) {
    return;
  }
  if (state_ == kParalyzed) {
    // Nothing more reaches the disk: the written records never count.
    for (const auto& f : inflight_) {
      if (!f->done && f->written) {
        f->done = true;
        f->status = firstError_;
      }
    }
    return;
  }
  syncRunning_ = true;
  ioFibers_++;
  KOLMFiber_CreateUrgentOn(
      -1, [this, first, last, header] { SyncRecords(first, last, header); }, "plog-sync", true);
}

void KOLMPhysicalLog::SyncRecords(InFlight* first, InFlight* last, bool header) {
  const TSK_ReturnStatus status = journal_.SyncSealed(first->record, last->record, header);
  if (status == TSK_OK) {
    server_->CheckCrashPoint(13);
  }
  mutex_.Lock();
  for (const auto& f : inflight_) {
    if (!f->done && f->written) {
      f->done = true;
      f->status = status;
    }
    if (f.get() == last) {
      break;
    }
  }
  syncRunning_ = false;
  EndIOFiberLocked();
}

uint64_t KOLMPhysicalLog::AckLocked(std::vector<Snapshot*>* redirty) {
  uint64_t give = 0;
  bool logged = false;
  while (!inflight_.empty() && inflight_.front()->done) {
    std::unique_ptr<InFlight> f = std::move(inflight_.front());
    inflight_.pop_front();
    std::unique_ptr<Snapshot>& snap = f->snap;
    if (f->status != TSK_OK || recordFailed_) {
      // Its record, or one before it, never reached the disk whole: a restart may replay
      // none of it, so none of its commits may count.
      if (!recordFailed_) {
        recordFailed_ = true;
        ParalyzeLocked(f->status, "FlushCurrentGroup");
      }
      give += UnclaimPages(snap->pages);
      snap->pages = 0;
      if (!snap->entries.empty()) {
        redirty->push_back(snap.get());
      }
      failed_.push_back(std::move(snap));
    } else if (snap->entries.empty()) {
      durableGroup_ = snap->group;
      durableSeen_.store(durableGroup_, std::memory_order_seq_cst);
      if (homeGroup_ + 1 == snap->firstGroup && pending_.empty()) {
        homeGroup_ = snap->group;
      }
      give += UnclaimPages(snap->pages);
    } else {
      snap->journalEnd = f->record.end;
      pendingPages_ += snap->entries.size();
      durableGroup_ = snap->group;
      durableSeen_.store(durableGroup_, std::memory_order_seq_cst);
      lastFlushNs_ = KOLMGetTimeElapsedNSec(f->closeStart);
      pending_.push_back(std::move(snap));
      logged = true;
    }
    written_.push_back(std::move(f));
  }
  const size_t woken = WakeWaitersLocked(&wakeLater_);
  if (logged) {
    gatherTarget_ = woken == 0 ? 0 : numTxnsInGroup_ + numOpenTxns_ + woken;
  }
  PokeFlusherLocked();
  return give;
}

void KOLMPhysicalLog::ReapWrittenLocked() {
  if (written_.empty()) {
    return;
  }
  std::vector<std::unique_ptr<InFlight>> done;
  done.swap(written_);
  mutex_.Unlock();
  for (auto& f : done) {
    journal_.ReleaseSealed(&f->record);
  }
  done.clear();
  mutex_.Lock();
}

void KOLMPhysicalLog::WaitFlusherLocked() {
  flusherWaits_ = true;
  flusherCond_.Wait(&mutex_);
  flusherWaits_ = false;
}

void KOLMPhysicalLog::WaitNoneInFlightLocked() {
  while (!inflight_.empty() || ioFibers_ > 0) {
    WaitFlusherLocked();
  }
}
