// KOLMVolSnapDelete::SnapDeleteMgr: one volume's queue of snapshot deletions
// and the fiber "<server>-snapdel" that takes them one at a time. Made by the
// server for every volume (KOLMVolContext::CreateSnapDeleteMgr), fed by
// KOLMVolContext::InitiateSnapshotDeleteAsync, ended by ShutDown; after a
// shutdown it only holds its data, and the server replaces it before the
// background tasks run again.
//
// Stand-in until the deletion engine is built: the fiber takes each task off
// the queue and keeps it, logging that it waits for the engine, instead of
// freeing the snapshot's blocks. A kept snapshot stays marked for deletion in
// the catalogue, so the next start queues it again. The queue, the flags and
// the fiber handle are guarded by the mutex "SnapDeleteMgr".
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/trees/file_sys_tree.h"

class KOLMFiber;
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
  // Starts the fiber on a fiber manager the server selects for a task.
  SnapDeleteMgr(const ZARNUUID& volume, KOLMVolContext* server);
  // Shuts the fiber down (at once) when it still runs.
  ~SnapDeleteMgr();
  SnapDeleteMgr(const SnapDeleteMgr&) = delete;
  SnapDeleteMgr& operator=(const SnapDeleteMgr&) = delete;

  // Queues the deletion of snapId, from resumeKey when given, counts it in the
  // server's enqueued deletions and wakes the fiber; a snapshot queued or kept
  // already is not queued twice. TSK_OK (a shut-down manager holds the task
  // and runs nothing).
  TSK_ReturnStatus DeleteSnapshotAsync(uint64_t snapId, const KOLMFileSysTreeKey* resumeKey);
  // Ends the fiber and waits for it: with whenIdle once the queue is empty,
  // else at once (what is queued stays queued). Gives the fiber manager back.
  // Again, it does nothing.
  void ShutDown(bool whenIdle);
  bool IsShutDown();

  const ZARNUUID& GetVolume() const { return volume_; }
  // What waits for the fiber, oldest first, then what the fiber took and
  // keeps for the engine, oldest first; read at one moment, so a task the
  // fiber takes meanwhile is listed once.
  std::vector<SnapDeleteTask> Tasks();

 private:
  void MainLoopSnapDelete();
  bool HoldsLocked(uint64_t snapId) const;

  const ZARNUUID volume_;
  KOLMVolContext* const server_;  // not owned
  KOLMMutex mutex_;               // "SnapDeleteMgr"
  KOLMCond cond_;                 // with mutex_: work or a stop for the fiber
  // Under mutex_.
  bool stop_ = false;   // end once the queue is empty
  bool abort_ = false;  // end at once
  bool shutDown_ = false;
  std::deque<SnapDeleteTask> queue_;
  std::vector<SnapDeleteTask> kept_;
  KOLMFiber* fiber_ = nullptr;
  int managerIndex_ = -1;
};

}  // namespace KOLMVolSnapDelete
