// KOLMVolSnapDelete::SnapDeleteMgr: one volume's queue of snapshot deletions
// and the fiber "<server>-snapdel" that runs them one at a time through the
// deletion engine, each with one of the process's deletion permits. Made by
// the server for every volume (KOLMVolContext::CreateSnapDeleteMgr), fed by
// KOLMVolContext::InitiateSnapshotDeleteAsync, ended by ShutDown; after a
// shutdown it only holds its data, and the server replaces it before the
// background tasks run again.
//
// The queue lives in memory only: a restart queues again every snapshot the
// catalogue has marked, from its checkpoint (a kind-1 record at {volume,
// 2^64 - 2} of the root undo tree) when it has one. The queue, the flags and
// the fiber handle are guarded by the mutex "SnapDeleteMgr", which is never
// held while a deletion runs or a permit is awaited.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/undo_trees.h"

class KOLMFiber;
class KOLMPhysicalTxn;
class KOLMVolContext;

namespace KOLMVolSnapDelete {

// One queued deletion: the snapshot and the file-system key it resumes from
// (all zero without one).
struct SnapDeleteTask {
  bool hasResumeKey = false;
  uint64_t snapId = 0;
  KOLMFileSysTreeKey resumeKey;
};

class SnapDeleteMgr {
 public:
  // The checkpoint's sequence word under the volume's UUID.
  static constexpr uint64_t kCheckpointSeq = KOLMUndoSingleEntrySeq;

  // Starts the fiber on a fiber manager the server selects for a task.
  SnapDeleteMgr(const ZARNUUID& volume, KOLMVolContext* server);
  // Shuts the fiber down (at once) when it still runs.
  ~SnapDeleteMgr();
  SnapDeleteMgr(const SnapDeleteMgr&) = delete;
  SnapDeleteMgr& operator=(const SnapDeleteMgr&) = delete;

  // Queues the deletion of snapId, from resumeKey when given, counts it in the
  // server's enqueued deletions and wakes the fiber; a snapshot queued or
  // being deleted already is not queued twice. TSK_OK (a shut-down manager
  // holds the task and runs nothing).
  TSK_ReturnStatus DeleteSnapshotAsync(uint64_t snapId, const KOLMFileSysTreeKey* resumeKey);
  // Ends the fiber and waits for it: with whenIdle once a running deletion
  // has finished, else at the deletion's next check (it stops, its key
  // reached and checkpoint left for a resume). What is queued stays queued.
  // Gives the fiber manager back. Again, it does nothing.
  void ShutDown(bool whenIdle);
  bool IsShutDown();
  // Whether a running engine is to stop: the abort flag.
  bool AbortRequested();

  // Replaces the volume's checkpoint inside `txn` with one at `reached` for
  // snapId.
  TSK_ReturnStatus UpdateSnapDeleteCheckpoint(KOLMPhysicalTxn* txn,
                                              const KOLMFileSysTreeKey& reached, uint64_t snapId);
  // Deletes inside `txn` the volume's kind-1 records from `start` on.
  TSK_ReturnStatus ScanAndRemoveCheckpoint(KOLMPhysicalTxn* txn, const KOLMRootUndoTreeKey& start);
  // UpdateSnapDeleteCheckpoint and the removal, each in a physical
  // transaction of its own, flushed.
  TSK_ReturnStatus WriteSnapDeleteCheckpoint(const KOLMFileSysTreeKey& reached, uint64_t snapId);
  TSK_ReturnStatus RemoveSnapDeleteCheckPoint();

  const ZARNUUID& GetVolume() const { return volume_; }
  // What waits for the fiber, oldest first, then the one running; read at one
  // moment.
  std::vector<SnapDeleteTask> Tasks();
  // The snapshot being deleted now, if any.
  std::optional<uint64_t> Running();

 private:
  void MainLoopSnapDelete();
  bool HoldsLocked(uint64_t snapId) const;
  bool StopLocked() const;
  TSK_ReturnStatus InOwnTxn(const std::function<TSK_ReturnStatus(KOLMPhysicalTxn*)>& change);

  const ZARNUUID volume_;
  KOLMVolContext* const server_;  // not owned
  KOLMMutex mutex_;               // "SnapDeleteMgr"
  KOLMCond cond_;                 // with mutex_: work or a stop for the fiber
  // Under mutex_.
  bool stop_ = false;   // end once the queue is empty
  bool abort_ = false;  // end at once
  bool shutDown_ = false;
  std::deque<SnapDeleteTask> queue_;
  std::optional<SnapDeleteTask> running_;
  KOLMFiber* fiber_ = nullptr;
  int managerIndex_ = -1;
};

}  // namespace KOLMVolSnapDelete
