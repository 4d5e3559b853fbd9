#include "kolm/volume/snap_delete_mgr.h"

#include <cinttypes>
#include <string>

#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/volume/vol_context.h"

namespace KOLMVolSnapDelete {

SnapDeleteMgr::SnapDeleteMgr(const ZARNUUID& volume, KOLMVolContext* server)
    : volume_(volume), server_(server) {
  mutex_.SetName("SnapDeleteMgr");
  KOLMMutexGuard guard(mutex_);
  managerIndex_ = static_cast<int>(server_->SelectFiberManager(true));
  fiber_ = KOLMFiber_CreateOn(managerIndex_, [this] { MainLoopSnapDelete(); },
                              std::string(server_->GetName()) + "-snapdel");
}

SnapDeleteMgr::~SnapDeleteMgr() { ShutDown(false); }

bool SnapDeleteMgr::HoldsLocked(uint64_t snapId) const {
  for (const SnapDeleteTask& t : queue_) {
    if (t.snapId == snapId) {
      return true;
    }
  }
  for (const SnapDeleteTask& t : kept_) {
    if (t.snapId == snapId) {
      return true;
    }
  }
  return false;
}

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
  Log("SNAPDEL: %s: Started: snapshot delete fiber\n", name);
  KOLMMutexGuard guard(mutex_);
  for (;;) {
    if (abort_ || KOLMFiber_IsExitRequested() || (stop_ && queue_.empty())) {
      break;
    }
    if (queue_.empty()) {
      cond_.Wait(&mutex_);
      continue;
    }
    const SnapDeleteTask task = queue_.front();
    queue_.pop_front();
    kept_.push_back(task);
    Log("SNAPDEL: %s: snapshot %" PRIu64 " of %s kept: no deletion engine in this build\n", name,
        task.snapId, KOLMUUIDText(volume_).text);
  }
  Log("SNAPDEL: %s: Stopped: snapshot delete fiber\n", name);
}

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
    fiber = fiber_;
    fiber_ = nullptr;
  }
  fiber->Join();
  server_->ReleaseFiberManager(static_cast<uint32_t>(managerIndex_), true);
  KOLMMutexGuard guard(mutex_);
  managerIndex_ = -1;
}

bool SnapDeleteMgr::IsShutDown() {
  KOLMMutexGuard guard(mutex_);
  return shutDown_;
}

std::vector<SnapDeleteTask> SnapDeleteMgr::Tasks() {
  KOLMMutexGuard guard(mutex_);
  std::vector<SnapDeleteTask> tasks(queue_.begin(), queue_.end());
  tasks.insert(tasks.end(), kept_.begin(), kept_.end());
  return tasks;
}

}  // namespace KOLMVolSnapDelete
