/*
 * Holds the server state of the volume layer in three groups, each with its own synchronisation:
 * relaxed atomic counters for snapshot deletions, the working volume with its cached handle under
 * mutex_, and one snapshot-delete manager per volume under SnapLock(). A deletion is marked
 * through volLib_ first and only then queued on the volume's manager, which is made on demand.
 * SetCurrentVolume changes only the target; the next CtxVH sees that the cached handle no longer
 * matches and opens another. Handles that are replaced are moved out under mutex_ and closed after
 * it is released, and replaced managers are likewise destroyed once SnapLock() is free.
 */
#include "kolm/volume/vol_context.h"

#include <cerrno>
#include <cinttypes>
#include <set>
#include <utility>

#include "kolm/logical/session.h"
#include "kolm/platform/log.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "kolm/volume/volume_internal.h"

using KOLMVolSnapDelete::SnapDeleteMgr;
using KOLMVolSnapDelete::SnapDeleteTask;

KOLMVolContext::KOLMVolContext(KOLMProcessContext* manager, const KOLMParam& param,
                               const ZARNUUID& uuid)
    : KOLMFSContext(manager, param, uuid) {
  mutex_.SetName("VolContext");
  snapDeleteBatchLock_.SetName("SnapDeleteBatch");
}

KOLMVolContext::~KOLMVolContext() {
  // Their fibers reach the server; they end before anything below goes.
  KOLMWriteGuard guard(SnapLock());
  snapDeleteMgrs_.clear();
}

KOLMVolContext::SnapDeleteStats KOLMVolContext::GetSnapDeleteStats() const {
  // The counters are loaded one by one with no lock, so a copy taken while AddSnapDeleteStats runs
  // may hold some of a deletion's figures and not yet the others.
  SnapDeleteStats s;
  s.errCount = snapDel_.errCount.load(std::memory_order_relaxed);
  s.blksFreed = snapDel_.blksFreed.load(std::memory_order_relaxed);
  s.maxVectExtentSize = snapDel_.maxVectExtentSize.load(std::memory_order_relaxed);
  s.enqueued = snapDel_.enqueued.load(std::memory_order_relaxed);
  s.processed = snapDel_.processed.load(std::memory_order_relaxed);
  s.latencySumUSec = snapDel_.latencySumUSec.load(std::memory_order_relaxed);
  s.latencyMaxUSec = snapDel_.latencyMaxUSec.load(std::memory_order_relaxed);
  for (int i = 0; i < kSnapDelHistBuckets; i++) {
    s.hist[i] = snapDel_.hist[i].load(std::memory_order_relaxed);
  }
  return s;
}

void KOLMVolContext::AddSnapDeleteStats(const SnapDeleteStats& s) {
  auto raise = [](std::atomic<uint64_t>& max, uint64_t v) {
    uint64_t cur = max.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the loop ends when v is stored or when another thread has
    // stored something at least as large. With a maximum of 10 and v = 12, a rival that stores 15
    // first makes 12 > 15 false, and 15 stays.
    while (v > cur && !max.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
  };
  snapDel_.errCount.fetch_add(s.errCount, std::memory_order_relaxed);
  snapDel_.blksFreed.fetch_add(s.blksFreed, std::memory_order_relaxed);
  raise(snapDel_.maxVectExtentSize, s.maxVectExtentSize);
  snapDel_.enqueued.fetch_add(s.enqueued, std::memory_order_relaxed);
  snapDel_.processed.fetch_add(s.processed, std::memory_order_relaxed);
  snapDel_.latencySumUSec.fetch_add(s.latencySumUSec, std::memory_order_relaxed);
  raise(snapDel_.latencyMaxUSec, s.latencyMaxUSec);
  for (int i = 0; i < kSnapDelHistBuckets; i++) {
    snapDel_.hist[i].fetch_add(s.hist[i], std::memory_order_relaxed);
  }
}

// ---- the working volume ------------------------------------------------------------

KOLMVolContext::CurrentVolume KOLMVolContext::GetCurrentVolume() {
  KOLMMutexGuard guard(mutex_);
  return current_;
}

void KOLMVolContext::SetCurrentVolume(const ZARNUUID& volume, uint64_t snapId) {
  KOLMMutexGuard guard(mutex_);
  current_ = {volume, snapId};
}

uint64_t KOLMVolContext::GetWorkDir() {
  KOLMMutexGuard guard(mutex_);
  return workDir_;
}

std::vector<std::string> KOLMVolContext::GetWorkPath() {
  KOLMMutexGuard guard(mutex_);
  return workPath_;
}

void KOLMVolContext::SetWorkDir(uint64_t dirObjId, std::vector<std::string> path) {
  KOLMMutexGuard guard(mutex_);
  workDir_ = dirObjId;
  workPath_ = std::move(path);
}

void KOLMVolContext::ReplaceWorkingState(VolHandle handle, const CurrentVolume& current,
                                         uint64_t dirObjId, std::vector<std::string> path) {
  VolHandle old;
  {
    // Handle, volume, directory and path change in one critical section, so CtxVH cannot pair the
    // new volume with the old handle.
    KOLMMutexGuard guard(mutex_);
    old = std::move(ctxVH_);
    ctxVH_ = std::move(handle);
    current_ = current;
    workDir_ = dirObjId;
    workPath_ = std::move(path);
  }
  old.Close();
}

VolHandle KOLMVolContext::CtxVH() {
  VolLib* lib = GetVolLib();
  if (lib == nullptr) {
    return {};
  }
  CurrentVolume current;
  VolHandle stale;
  {
    KOLMMutexGuard guard(mutex_);
    // This copy is what the open below works from; comparing it with current_ after the open shows
    // whether the working volume moved while the mutex was free.
    current = current_;
    if (ctxVH_.IsOpen() && ctxVH_.Volume() == current.volume && ctxVH_.SnapID() == current.snapId) {
      return ctxVH_;
    }
    // The working volume changed: the old handle goes, whatever the open gives.
    stale = std::move(ctxVH_);
  }
  stale.Close();
  if (current.volume.IsNone() || current.snapId == kNoWorkSnapId) {
    return {};
  }
  // Opened with no mutex of the context held; the registry takes its own.
  KOLMVolLocator locator;
  locator.volUUID = current.volume;
  locator.snapId = static_cast<int64_t>(current.snapId);
  VolHandle fresh;
  if (lib->Open(&locator, &fresh) != TSK_OK) {
    return {};
  }
  VolHandle replaced;
  {
    KOLMMutexGuard guard(mutex_);
    // If the working volume changed during the open, the fresh handle is still returned to this
    // caller but not cached. If another caller cached a handle for the same target meanwhile, that
    // one moves to `replaced` and is closed below; copies already handed out hold references of
    // their own.
    if (current_.volume == current.volume && current_.snapId == current.snapId) {
      replaced = std::move(ctxVH_);
      ctxVH_ = fresh;
    }
  }
  replaced.Close();
  return fresh;
}

// ---- snapshot deletion -------------------------------------------------------------

void KOLMVolContext::CreateSnapDeleteMgr(const ZARNUUID& volume) {
  std::unique_ptr<SnapDeleteMgr> old;
  KOLMWriteGuard guard(SnapLock());
  std::unique_ptr<SnapDeleteMgr>& slot = snapDeleteMgrs_[volume];
  old = std::move(slot);
  slot = std::make_unique<SnapDeleteMgr>(volume, this);
  // `old`, out of the map, shuts down once the lock is released.
}

void KOLMVolContext::ReplaceShutDownSnapDeleteMgrs() {
  // Declared before the guard and so destroyed after it: the managers taken out are torn down with
  // SnapLock() free.
  std::vector<std::unique_ptr<SnapDeleteMgr>> old;
  KOLMWriteGuard guard(SnapLock());
  for (auto& [volume, mgr] : snapDeleteMgrs_) {
    if (mgr == nullptr || mgr->IsShutDown()) {
      old.push_back(std::move(mgr));
      mgr = std::make_unique<SnapDeleteMgr>(volume, this);
    }
  }
}

void KOLMVolContext::StopSnapshotDeletion(bool whenIdle) {
  // Read mode is enough because the map itself does not change: a manager that was shut down stays
  // in its slot until ReplaceShutDownSnapDeleteMgrs or CreateSnapDeleteMgr swaps it.
  KOLMReadGuard guard(SnapLock());
  for (auto& [volume, mgr] : snapDeleteMgrs_) {
    if (mgr != nullptr) {
      mgr->ShutDown(whenIdle);
    }
  }
}

std::vector<ZARNUUID> KOLMVolContext::GetSnapDeleteMgrVolumes() {
  // The map is unordered; the set puts its keys in UUID order.
  std::set<ZARNUUID> volumes;
  KOLMReadGuard guard(SnapLock());
  for (const auto& [volume, mgr] : snapDeleteMgrs_) {
    if (mgr != nullptr) {
      volumes.insert(volume);
    }
  }
  return {volumes.begin(), volumes.end()};
}

std::vector<SnapDeleteTask> KOLMVolContext::GetSnapDeleteTasks(const ZARNUUID& volume) {
  KOLMReadGuard guard(SnapLock());
  auto it = snapDeleteMgrs_.find(volume);
  if (it == snapDeleteMgrs_.end() || it->second == nullptr) {
    return {};
  }
  return it->second->Tasks();
}

bool KOLMVolContext::SnapDeleteMgrRunning(const ZARNUUID& volume) {
  KOLMReadGuard guard(SnapLock());
  auto it = snapDeleteMgrs_.find(volume);
  return it != snapDeleteMgrs_.end() && it->second != nullptr && !it->second->IsShutDown();
}

namespace {

// Whether the catalogue has the snapshot marked for deletion.
bool MarkedInCatalogue(KOLMVolContext* server, const ZARNUUID& volume, uint64_t snapId) {
  // A failed begin, look-up or session end answers false, so the caller then treats the snapshot
  // as not marked.
  KOLMLogical::Session s;
  TSK_ReturnStatus status = kolmvol::Begin(server, KOLMVolume::kFindSnapshot, &s);
  std::set<uint64_t> pending;
  if (status == TSK_OK) {
    status = KOLMVolume::GetPendingSnapshotsForVolume(&s, &volume, &pending);
  }
  status = s.End(status);
  return status == TSK_OK && pending.count(snapId) != 0;
}

}  // namespace

TSK_ReturnStatus KOLMVolContext::InitiateSnapshotDeleteAsync(
    const ZARNUUID& volume, uint64_t snapId, const ZARNUUID& client, std::optional<uint16_t> tag,
    std::optional<KOLMFileSysTreeKey> resumeKey) {
  // With 7 as the newest snapshot, an unmarked 7 is refused with EPERM and a marked 7 goes on,
  // while 5 passes this check without a catalogue read.
  TSK_ReturnStatus status = TSK_OK;
  // The live volume and the newest snapshot are never deleted this way; a
  // newest snapshot marked already (by a deletesnapshot a restart cut short)
  // is queued again.
  if (snapId == 0 ||
      (snapId == GetHighestSnapId(volume) && !MarkedInCatalogue(this, volume, snapId))) {
    status = KOLMWrapErrno(EPERM);
  } else if (volLib_ == nullptr) {
    status = TSK_INVALID_STATE;
  } else {
    status = volLib_->MarkSnapshotForDelete(volume, snapId, client, tag.has_value(),
                                            tag.value_or(0xFFFF));
    // A marked snapshot no longer opens: a requeue finds it so.
    if (status == TSK_NO_SNAPSHOT && MarkedInCatalogue(this, volume, snapId)) {
      status = TSK_OK;
    }
  }
  if (status == TSK_OK) {
    // Points into the by-value parameter, so it is valid only until this method returns.
    const KOLMFileSysTreeKey* key = resumeKey.has_value() ? &*resumeKey : nullptr;
    bool queued = false;
    {
      // The usual case needs only the read lock, which keeps the manager from being replaced while
      // the task is queued.
      KOLMReadGuard guard(SnapLock());
      auto it = snapDeleteMgrs_.find(volume);
      if (it != snapDeleteMgrs_.end() && it->second != nullptr) {
        status = it->second->DeleteSnapshotAsync(snapId, key);
        queued = true;
      }
    }
    if (!queued) {
      // A volume made since the start has no manager yet.
      KOLMWriteGuard guard(SnapLock());
      std::unique_ptr<SnapDeleteMgr>& slot = snapDeleteMgrs_[volume];
      // The lock was free between the two guards, so another caller may have made the manager by
      // now. Only an empty slot is filled; replacing a manager here would drop the tasks it has
      // queued.
      if (slot == nullptr) {
        slot = std::make_unique<SnapDeleteMgr>(volume, this);
      }
      // A failure here comes after the mark, which stays: a later call finds the snapshot marked
      // in the catalogue and can queue it again.
      status = slot->DeleteSnapshotAsync(snapId, key);
    }
  }
  if (status != TSK_OK) {
    const kolmvol::UUIDBytes u(volume);
    Log("SERVER: %s: " KOLM_UUID_FMT "~%lu %s failed: %s\n", GetName(), KOLM_UUID_ARGS(u),
        static_cast<unsigned long>(snapId), "InitiateSnapshotDeleteAsync",
        TSK_ReturnStatusToString(status));
  }
  return status;
}
