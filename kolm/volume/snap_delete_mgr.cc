/*
 * Runs one volume's snapshot deletions one at a time on a dedicated fiber and keeps the progress
 * record for them in the root undo tree. Requests enter a queue and wake the main loop, which
 * moves a task to the running slot, obtains a process-wide deletion permit when there is a process
 * context, and runs an engine for it to its end. The queue, the running slot and the stop flags
 * are shared under one mutex, which is released while the engine works. Checkpoint changes go
 * through short physical transactions of their own or through one the caller supplies.
 */
#include "kolm/volume/snap_delete_mgr.h"

#include <cinttypes>
#include <functional>
#include <memory>
#include <string>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/logical/llog.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/storage/process_context.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/tree_instances.h"
#include "kolm/volume/snap_delete_engine.h"
#include "kolm/volume/vol_context.h"

namespace KOLMVolSnapDelete {

namespace {

bool ExitRequested(KOLMVolContext* server) {
  KOLMProcessContext* process = server->GetManager();
  return (process != nullptr && process->ExitRequested()) || KOLMFiber_IsExitRequested();
}

// Gives null when there is no meta store, no tree in it, or the tree is not opened; the checkpoint
// methods turn that null into TSK_NOT_FOUND.
KOLMRootUndoTree* RootUndoTree(KOLMVolContext* server) {
  KOLMChunkStore* store = server->GetLLog()->MetaStore();
  KOLMRootUndoTree* undo = store != nullptr ? store->Tree<KOLMRootUndoTree>() : nullptr;
  return undo != nullptr && undo->opened() ? undo : nullptr;
}

}  // namespace

SnapDeleteMgr::SnapDeleteMgr(const ZARNUUID& volume, KOLMVolContext* server)
    : volume_(volume), server_(server) {
  mutex_.SetName("SnapDeleteMgr");
  // The new fiber takes this mutex before it enters its loop, so it cannot get there until
  // managerIndex_ and fiber_ are both set.
  KOLMMutexGuard guard(mutex_);
  managerIndex_ = static_cast<int>(server_->SelectFiberManager(true));
  fiber_ = KOLMFiber_CreateOn(
      managerIndex_, [this] { MainLoopSnapDelete(); },
      std::string(server_->GetName()) + "-snapdel");
}

// The fiber's lambda captures this object, so it has to be joined before the members go away.
SnapDeleteMgr::~SnapDeleteMgr() { ShutDown(false); }

// Needs mutex_ held. The main loop moves a task from queue_ to running_ under one hold of the
// mutex, so a snapshot in transit is found in one of the two places.
bool SnapDeleteMgr::HoldsLocked(uint64_t snapId) const {
  for (const SnapDeleteTask& t : queue_) {
    if (t.snapId == snapId) {
      return true;
    }
  }
  return running_.has_value() && running_->snapId == snapId;
}

bool SnapDeleteMgr::StopLocked() const { return abort_ || ExitRequested(server_); }

// Queues a snapshot at most once. If snapshot 7 is waiting or running, a second request for 7
// returns TSK_OK, leaves the queue as it is and drops its resume key, though the enqueue counter
// still rises.
TSK_ReturnStatus SnapDeleteMgr::DeleteSnapshotAsync(uint64_t snapId,
                                                    const KOLMFileSysTreeKey* resumeKey) {
  KOLMMutexGuard guard(mutex_);
  server_->CountSnapDeleteEnqueued();
  if (HoldsLocked(snapId)) {
    return TSK_OK;
  }
  SnapDeleteTask task;
  task.snapId = snapId;
  if (resumeKey != nullptr) {
    task.hasResumeKey = true;
    task.resumeKey = *resumeKey;
  }
  queue_.push_back(task);
  cond_.Signal(&mutex_);
  return TSK_OK;
}

void SnapDeleteMgr::MainLoopSnapDelete() {
  const char* name = server_->GetName();
  KOLMProcessContext* process = server_->GetManager();
  Log("SNAPDEL: %s: Started: snapshot delete fiber\n", name);
  mutex_.Lock();
  for (;;) {
    // Stopped: what is still queued stays (marked in the catalogue, it is
    // queued again when the tasks start again).
    if (StopLocked() || stop_) {
      break;
    }
    if (queue_.empty()) {
      cond_.Wait(&mutex_);
      continue;
    }
    const SnapDeleteTask task = queue_.front();
    queue_.pop_front();
    running_ = task;
    // Released for the permit and the deletion, so that other callers can queue, list tasks or
    // request a stop meanwhile.
    mutex_.Unlock();
    Log("SNAPDEL: %s: Check for deletion, snapshot %" PRIu64 " available:%d\n", name, task.snapId,
        process != nullptr ? static_cast<int>(process->GetNumOutstandingDelete()) : -1);
    // Without a process context there is no permit count to take, and so none to give back later.
    bool permit = process == nullptr;
    bool stopped = false;
    while (!permit) {
      permit = process->IncNumOutstandingDelete();
      if (!permit) {
        KOLMMutexGuard guard(mutex_);
        if (StopLocked()) {
          stopped = true;
          break;
        }
      }
    }
    // A stop may have come while the permit was being obtained, so it is checked once more before
    // any deletion starts.
    if (!stopped) {
      KOLMMutexGuard guard(mutex_);
      stopped = StopLocked();
    }
    if (stopped) {
      // A permit already obtained goes back here, because the normal release after the engine run
      // is skipped.
      if (permit && process != nullptr) {
        process->DecNumOutstandingDelete();
      }
      mutex_.Lock();
      running_.reset();
      break;
    }
    Log("SNAPDEL: %s: Start deleting snapshot %" PRIu64 "\n", name, task.snapId);
    // The resume key is passed by address; it points into this iteration's copy of the task, which
    // outlives the engine.
    auto engine = std::make_unique<SnapshotDeleteEngine>(
        volume_, task.snapId, server_, this, task.hasResumeKey ? &task.resumeKey : nullptr, 3);
    (void)engine->ProcessSnapshotDeletion();
    if (process != nullptr) {
      process->DecNumOutstandingDelete();
    }
    // Taken before the engine is destroyed, so the snapshot counts as running until its summary is
    // logged, and a repeated request for it is still treated as a duplicate.
    mutex_.Lock();
    engine.reset();  // its summary line
    running_.reset();
  }
  mutex_.Unlock();
  Log("SNAPDEL: %s: Stopped: snapshot delete fiber\n", name);
}

// With whenIdle the running deletion may finish, but tasks still queued are not started; otherwise
// abort_ also makes AbortRequested true during the run. A call that finds no fiber only sets
// shutDown_ and returns.
void SnapDeleteMgr::ShutDown(bool whenIdle) {
  KOLMFiber* fiber = nullptr;
  {
    KOLMMutexGuard guard(mutex_);
    shutDown_ = true;
    if (fiber_ == nullptr) {
      return;
    }
    if (whenIdle) {
      stop_ = true;
    } else {
      abort_ = true;
    }
    cond_.Signal(&mutex_);
    // Taking the pointer under the mutex leaves just one caller to join the fiber and release its
    // manager slot.
    fiber = fiber_;
    fiber_ = nullptr;
  }
  // Joined without the mutex, which the main loop needs in order to see the flag and leave.
  fiber->Join();
  server_->ReleaseFiberManager(static_cast<uint32_t>(managerIndex_), true);
  KOLMMutexGuard guard(mutex_);
  managerIndex_ = -1;
}

bool SnapDeleteMgr::IsShutDown() {
  KOLMMutexGuard guard(mutex_);
  return shutDown_;
}

// A whenIdle shutdown does not show here, since stop_ is tested by the main loop alone.
bool SnapDeleteMgr::AbortRequested() {
  KOLMMutexGuard guard(mutex_);
  return StopLocked();
}

// Waiting tasks come first in queue order, and the running one, if present, is last.
std::vector<SnapDeleteTask> SnapDeleteMgr::Tasks() {
  KOLMMutexGuard guard(mutex_);
  std::vector<SnapDeleteTask> tasks(queue_.begin(), queue_.end());
  if (running_.has_value()) {
    tasks.push_back(*running_);
  }
  return tasks;
}

std::optional<uint64_t> SnapDeleteMgr::Running() {
  KOLMMutexGuard guard(mutex_);
  if (!running_.has_value()) {
    return std::nullopt;
  }
  return running_->snapId;
}

// Removal and insertion share the caller's transaction, so the new position replaces the old one
// as a unit. The key reached is stored as its two words, with the snapshot id between them.
TSK_ReturnStatus SnapDeleteMgr::UpdateSnapDeleteCheckpoint(KOLMPhysicalTxn* txn,
                                                           const KOLMFileSysTreeKey& reached,
                                                           uint64_t snapId) {
  TSK_ReturnStatus status =
      ScanAndRemoveCheckpoint(txn, KOLMRootUndoTreeKey::Make(volume_, kCheckpointSeq));
  if (status != TSK_OK) {
    return status;
  }
  KOLMRootUndoTree* undo = RootUndoTree(server_);
  if (undo == nullptr) {
    return TSK_NOT_FOUND;
  }
  return undo->Insert(
      txn, KOLMRootUndoTreeKey::Make(volume_, kCheckpointSeq),
      KOLMRootUndoTreeVal::MakeCheckpoint(reached.word0(), snapId, reached.word1()));
}

TSK_ReturnStatus SnapDeleteMgr::ScanAndRemoveCheckpoint(KOLMPhysicalTxn* txn,
                                                        const KOLMRootUndoTreeKey& start) {
  KOLMRootUndoTree* undo = RootUndoTree(server_);
  if (undo == nullptr) {
    return TSK_NOT_FOUND;
  }
  // The largest possible key serves as the upper bound; the UUID check in the loop is what
  // confines the scan to this volume.
  ZARNUUID last;
  last.words[0] = UINT64_MAX;
  last.words[1] = UINT64_MAX;
  const KOLMRootUndoTreeKey end = KOLMRootUndoTreeKey::Make(last, UINT64_MAX);
  // Collected first: the deletes change the tree under the scan's buffer.
  std::vector<KOLMRootUndoTreeKey> mine;
  KOLMBTreeIterator<KOLMRootUndoTree> it;
  TSK_ReturnStatus status = undo->InitScan(start, end, it);
  while (status == TSK_OK && !it.AtEnd()) {
    const KOLMRootUndoTreeKey key = it.key();
    if (key.uuid() != volume_) {
      break;  // keys order by UUID first: no record of the volume follows
    }
    if (it.rcrd().kind() == KOLM_ROOT_UNDO_SNAP_DELETE) {
      mine.push_back(key);
    }
    if (key == end) {
      break;
    }
    status = it.Advance();
  }
  // Each range runs from a key to its successor, so it covers that one record; the first failed
  // delete ends the loop and its status is returned.
  for (size_t i = 0; status == TSK_OK && i < mine.size(); i++) {
    status = undo->DeleteRange(txn, mine[i], mine[i].Next());
  }
  return status;
}

// Runs the change in a fresh transaction. A failed change marks the transaction failed before
// Commit ends it, and its status is returned without a flush; after a successful one the result is
// that of the log flush.
TSK_ReturnStatus SnapDeleteMgr::InOwnTxn(
    const std::function<TSK_ReturnStatus(KOLMPhysicalTxn*)>& change) {
  KOLMPhysicalLog* plog = server_->GetLLog()->physicalLog();
  if (plog == nullptr) {
    return TSK_INVALID_STATE;
  }
  KOLMPhysicalTxn txn;
  TSK_ReturnStatus status = plog->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
  if (status != TSK_OK) {
    return status;
  }
  status = change(&txn);
  if (status != TSK_OK) {
    txn.MarkFailed(status);
  }
  txn.Commit(false);
  return status == TSK_OK ? plog->FlushDrain(false) : status;
}

TSK_ReturnStatus SnapDeleteMgr::WriteSnapDeleteCheckpoint(const KOLMFileSysTreeKey& reached,
                                                          uint64_t snapId) {
  return InOwnTxn(
      [&](KOLMPhysicalTxn* txn) { return UpdateSnapDeleteCheckpoint(txn, reached, snapId); });
}

TSK_ReturnStatus SnapDeleteMgr::RemoveSnapDeleteCheckPoint() {
  return InOwnTxn([&](KOLMPhysicalTxn* txn) {
    return ScanAndRemoveCheckpoint(txn, KOLMRootUndoTreeKey::Make(volume_, kCheckpointSeq));
  });
}

}  // namespace KOLMVolSnapDelete
