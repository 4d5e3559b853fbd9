// The write-back of the shared caches into the trees. Every write-back first freezes the
// shared caches: their entries move to a frozen layer that readers see below the live maps,
// and new groups fill fresh ones. The frozen layer goes into the trees, what it counts as
// unreferenced is freed, and the journal's checkpoint moves to the record the layer ends with.
//
// A write-back runs in the leader's place (a full journal, a forced flush, the replay), or,
// with backgroundWriteBack, on the log's write-back fiber while groups go on committing: the
// journal is then a ring, the fiber starts once the live records pass the usable size, and
// the next leader moves the checkpoint when the fiber is done (the journal is the leader's).
#include <string>

#include "kolm/chunkstore/meta_server.h"
#include "kolm/logical/cache_writeback.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/logical_context.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/storage/physical_log.h"

namespace KOLMLogical {

template <typename F>
TSK_ReturnStatus LLog::InLeaderPlace(F f) {
  group_.mtx.Lock();
  while (group_.commitInProgress) {
    group_.commitDone.Wait(&group_.mtx);
  }
  group_.commitInProgress = true;
  group_.mtx.Unlock();
  const TSK_ReturnStatus status = f();
  group_.mtx.Lock();
  group_.commitInProgress = false;
  group_.commitDone.Broadcast(&group_.mtx);
  group_.mtx.Unlock();
  return status;
}

template <typename F>
void LLog::TryInLeaderPlace(F f) {
  group_.mtx.Lock();
  if (group_.commitInProgress) {
    group_.mtx.Unlock();
    return;
  }
  group_.commitInProgress = true;
  group_.mtx.Unlock();
  f();
  group_.mtx.Lock();
  group_.commitInProgress = false;
  group_.commitDone.Broadcast(&group_.mtx);
  group_.mtx.Unlock();
}

TSK_ReturnStatus LLog::FreezeShared() {
  // A replay's trees may hold only what the journal holds on stable storage.
  TSK_ReturnStatus status = SyncPendingRecord();
  if (status == TSK_OK) {
    status = shared_.FreezeAll();
  }
  if (status != TSK_OK) {
    return status;
  }
  KOLMMutexGuard guard(wb_.mtx);
  wb_.active = true;
  wb_.mark = journal_.Mark();
  wb_.frozenCount++;
  return TSK_OK;
}

TSK_ReturnStatus LLog::WriteBackFrozen(bool waitForDrain, bool releaseRes, uint64_t end,
                                       bool background) {
  const char* name = server_->GetName();
  TSK_ReturnStatus status = shared_.fs.FlushFrozen();
  if (status != TSK_OK) {
    return status;
  }
  if ((status = RemoveSnapDeleteCheckpoints(true)) != TSK_OK) {
    Warning("LOGTXN: %s: Failure in removing snapshot delete checkpoints.\n", name);
    return status;
  }
  if ((status = shared_.volSnap.FlushFrozen()) != TSK_OK) {
    return status;
  }
  if ((status = shared_.tag.FlushFrozen()) != TSK_OK) {
    return status;
  }
  if ((status = FreeUnmappedExtents(true)) != TSK_OK) {
    return status;
  }
  if (writeBackHook_) {
    writeBackHook_();
  }
  if ((status = shared_.ref.FlushFrozen()) != TSK_OK) {
    return status;
  }
  dataClient_.manager().Release(shared_.frozen.resSet);
  // A released reservation frees its blocks that no count in the tree names. Beside the group
  // commits the live layer holds counts the tree has yet to take: only a write-back in the
  // leader's place (nothing committed beyond the frozen layer) may release.
  if (!background && (status = dataClient_.WriteBack(waitForDrain, releaseRes)) != TSK_OK) {
    return status;
  }
  // Each root once per journal span: a replay never deletes again a root
  // whose blocks another tree may have taken since.
  if ((status = DeleteFSRoots(shared_.frozen.deletedRoots, end)) != TSK_OK) {
    return status;
  }
  if ((status = metaServer_->ClaimFSRoots(shared_.frozen.maxRootLSN)) != TSK_OK) {
    return status;
  }
  if ((status = plog_->FlushDrain(false)) != TSK_OK) {
    return status;
  }
  server_->CheckCrashPoint(8);
  return TSK_OK;
}

void LLog::EndWriteBack() {
  shared_.DropFrozenAll();
  groupsAtWriteBack_.store(groupCount_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  KOLMMutexGuard guard(deadlineMtx_);
  writeBackCount_++;
}

TSK_ReturnStatus LLog::WriteBack(bool waitForDrain, bool releaseRes) {
  if (paralysed()) {
    const TSK_ReturnStatus status = Status();
    return status != TSK_OK ? status : TSK_INVALID_STATE;
  }
  TSK_ReturnStatus status = WaitBackgroundWriteBack();
  if (status == TSK_OK) {
    status = FreezeShared();
  }
  KOLMJournalNS::JournalMark mark;
  if (status == TSK_OK) {
    KOLMMutexGuard guard(wb_.mtx);
    mark = wb_.mark;
  }
  if (status == TSK_OK) {
    status = WriteBackFrozen(waitForDrain, releaseRes, mark.end, false);
  }
  if (status != TSK_OK) {
    // The frozen layer stays: readers still find in it what the trees may lack.
    return status;
  }
  if (!recovering_) {
    if ((status = journal_.UpdateCheckpointedRegion(mark)) != TSK_OK) {
      return status;
    }
  }
  EndWriteBack();
  KOLMMutexGuard guard(wb_.mtx);
  wb_.active = false;
  wb_.doneCount = wb_.frozenCount;
  wb_.cond.Broadcast(&wb_.mtx);
  return TSK_OK;
}

TSK_ReturnStatus LLog::ApplyDueCheckpoint() {
  if (!wb_.checkpointDue.load(std::memory_order_acquire)) {
    return TSK_OK;
  }
  KOLMJournalNS::JournalMark mark;
  {
    KOLMMutexGuard guard(wb_.mtx);
    mark = wb_.mark;
  }
  // The records before the checkpoint's new place are on stable storage already (the freeze
  // synced them); the header's sync comes with the next record's.
  TSK_ReturnStatus status = journal_.UpdateCheckpointedRegion(mark);
  if (status != TSK_OK) {
    AccumulateError(status, "checkpoint");
    paralysed_.store(true, std::memory_order_release);
    return status;
  }
  KOLMMutexGuard guard(wb_.mtx);
  wb_.checkpointDue.store(false, std::memory_order_release);
  wb_.active = false;
  wb_.cond.Broadcast(&wb_.mtx);
  return TSK_OK;
}

TSK_ReturnStatus LLog::WaitBackgroundWriteBack() {
  wb_.mtx.Lock();
  while (wb_.active && wb_.flushing) {
    wb_.cond.Wait(&wb_.mtx);
  }
  const TSK_ReturnStatus failed = wb_.status;
  wb_.mtx.Unlock();
  if (failed != TSK_OK) {
    return failed;
  }
  return ApplyDueCheckpoint();
}

void LLog::MaybeStartBackgroundWriteBack() {
  if (!wb_.enabled || recovering_ || paralysed() || journal_.LiveBytes() < FoldLimit()) {
    return;
  }
  {
    KOLMMutexGuard guard(wb_.mtx);
    if (wb_.active || !wb_.running) {
      return;
    }
  }
  TSK_ReturnStatus status = FreezeShared();
  if (status != TSK_OK) {
    AccumulateError(status, "freezing the shared caches");
    return;
  }
  KOLMMutexGuard guard(wb_.mtx);
  wb_.flushing = true;
  wb_.cond.Broadcast(&wb_.mtx);
}

void LLog::WriteBackLoop() {
  wb_.mtx.Lock();
  for (;;) {
    while (wb_.running && !wb_.flushing) {
      wb_.cond.Wait(&wb_.mtx);
    }
    if (!wb_.flushing) {
      break;
    }
    const uint64_t end = wb_.mark.end;
    wb_.mtx.Unlock();
    const TSK_ReturnStatus status = WriteBackFrozen(false, false, end, true);
    if (status == TSK_OK) {
      EndWriteBack();
    } else {
      // The trees may hold part of the layer: it stays, and so does the checkpoint.
      AccumulateError(status, "background write-back");
      if (!paralysed_.exchange(true, std::memory_order_acq_rel)) {
        Warning(
            "LOGTXN: %s: log paralysed after a failure while writing back: %s; no "
            "write-back until restart\n",
            server_->GetName(), TSK_ReturnStatusToString(status));
      }
    }
    wb_.mtx.Lock();
    wb_.flushing = false;
    if (status == TSK_OK) {
      wb_.doneCount = wb_.frozenCount;
      wb_.checkpointDue.store(true, std::memory_order_release);
    } else {
      wb_.status = status;
    }
    wb_.cond.Broadcast(&wb_.mtx);
    wb_.mtx.Unlock();
    if (status == TSK_OK) {
      // The next leader moves the checkpoint; with no group coming, this fiber does. It never
      // waits for the place: its holder may be waiting for the next write-back, which only
      // this fiber runs.
      TryInLeaderPlace([this] { return ApplyDueCheckpoint(); });
    }
    wb_.mtx.Lock();
  }
  wb_.mtx.Unlock();
}

TSK_ReturnStatus LLog::FlushInBackground() {
  if (!wb_.enabled) {
    return FlushInGroup(false, false);
  }
  uint64_t mine = 0;
  bool started = false;
  while (!started) {
    TSK_ReturnStatus status = InLeaderPlace([&] {
      TSK_ReturnStatus s = WaitBackgroundWriteBack();
      if (s != TSK_OK) {
        return s;
      }
      s = Status();
      if (s != TSK_OK) {
        return s;
      }
      KOLMMutexGuard objId(objIdMtx_);
      {
        KOLMMutexGuard guard(wb_.mtx);
        if (wb_.active || !wb_.running) {
          return TSK_OK;  // a group froze again meanwhile: wait for that one first
        }
      }
      s = FreezeShared();
      if (s == TSK_OK) {
        KOLMMutexGuard guard(wb_.mtx);
        mine = wb_.frozenCount;
        wb_.flushing = true;
        started = true;
        wb_.cond.Broadcast(&wb_.mtx);
      }
      return s;
    });
    if (status != TSK_OK) {
      AccumulateError(status, "flush");
      return status;
    }
    if (!started) {
      bool stopped = false;
      {
        KOLMMutexGuard guard(wb_.mtx);
        stopped = !wb_.running;
        while (!stopped && wb_.active && wb_.flushing) {
          wb_.cond.Wait(&wb_.mtx);
        }
      }
      // The fiber has stopped (the log is closing): a write-back in the group commit, which
      // takes the mutex again.
      if (stopped) {
        return FlushInGroup(false, false);
      }
    }
  }
  KOLMMutexGuard guard(wb_.mtx);
  while (wb_.doneCount < mine && wb_.status == TSK_OK) {
    wb_.cond.Wait(&wb_.mtx);
  }
  return wb_.status != TSK_OK ? wb_.status : Status();
}

uint64_t LLog::backgroundWriteBacks() {
  KOLMMutexGuard guard(wb_.mtx);
  return wb_.doneCount;
}

}  // namespace KOLMLogical
