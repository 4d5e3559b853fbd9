// KOLMVolContext: the file-system context with what the volume layer needs of
// the server above it: the volume registry, the latest snapshot stamp, the
// snapshot-deletion statistics, the working volume of the text commands with
// its context handle, and snapshot deletion: a manager per volume and the
// queueing of a deletion. The server derives from it (the constructor is
// protected, so Of() holds). Thread-safe: the counters are atomic; the
// working state is guarded by the context's mutex "VolContext"; the deletion
// managers by "snapLock".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kolm/fs/fs_context.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/volume/snap_delete_mgr.h"
#include "kolm/volume/vol_lib.h"

class KOLMAVScanner;
namespace KOLMStorageBackendNS {
class BackendGateway;
}

class KOLMVolContext : public KOLMFSContext {
 public:
  static KOLMVolContext* Of(KOLMStoreContext* context) {
    return static_cast<KOLMVolContext*>(context);
  }

  // The id of the most recent snapshot taken on the server.
  uint64_t GetLatestStamp() const { return latestStamp_.load(std::memory_order_acquire); }
  void SetLatestStamp(uint64_t stamp) { latestStamp_.store(stamp, std::memory_order_release); }

  // ---- snapshot-deletion statistics ----
  // The 13 counters of the server's snapshot deletions: errors, blocks freed,
  // the largest extent vector, deletions queued and done, the latency sum and
  // maximum (microseconds) and the six latency buckets (bounds 1, 10, 100,
  // 500 and 1000 s and the rest).
  static constexpr int kSnapDelHistBuckets = 6;
  struct SnapDeleteStats {
    uint64_t errCount = 0;
    uint64_t blksFreed = 0;
    uint64_t maxVectExtentSize = 0;
    uint64_t enqueued = 0;
    uint64_t processed = 0;
    uint64_t latencySumUSec = 0;
    uint64_t latencyMaxUSec = 0;
    uint64_t hist[kSnapDelHistBuckets] = {};
  };
  SnapDeleteStats GetSnapDeleteStats() const;
  // Adds a deletion's figures: the counts and sums add up, the two maxima
  // keep the larger value.
  void AddSnapDeleteStats(const SnapDeleteStats& s);
  void CountSnapDeleteEnqueued() { snapDel_.enqueued.fetch_add(1, std::memory_order_relaxed); }
  // Snapshots deleted since the server started.
  uint64_t GetNumProcessedSnap() const {
    return snapDel_.processed.load(std::memory_order_relaxed);
  }
  void CountProcessedSnap() { snapDel_.processed.fetch_add(1, std::memory_order_relaxed); }

  // The registry of open volumes; null until the server made it.
  VolLib* GetVolLib() const { return volLib_; }
  void SetVolLib(VolLib* volLib) { volLib_ = volLib; }

  // The anti-virus scanner that judges reads of user files; null when none
  // is attached (KOLMAVScanner::Init attaches one, Stop detaches it).
  KOLMAVScanner* GetAVScanner() const { return avScanner_.load(std::memory_order_acquire); }
  void SetAVScanner(KOLMAVScanner* scanner) {
    avScanner_.store(scanner, std::memory_order_release);
  }

  // The gateway that fills the stubs of tiered volumes; null before its Init
  // and after its Exit.
  KOLMStorageBackendNS::BackendGateway* GetStubGateway() const {
    return stubGateway_.load(std::memory_order_acquire);
  }
  void SetStubGateway(KOLMStorageBackendNS::BackendGateway* gateway) {
    stubGateway_.store(gateway, std::memory_order_release);
  }

  // ---- the working volume of the text commands ----
  // No snapshot: the working snapshot id once the working volume is closed.
  static constexpr uint64_t kNoWorkSnapId = 0x7fffffffffffffffull;
  // The root directory of a snapshot, where a working volume starts.
  static constexpr uint64_t kWorkRootDir = 2;
  struct CurrentVolume {
    ZARNUUID volume;  // all zero: none
    uint64_t snapId = 0;
  };
  CurrentVolume GetCurrentVolume();
  // Points the working volume at {volume, snapId} (the directory and path
  // stay); the context handle follows at the next CtxVH.
  void SetCurrentVolume(const ZARNUUID& volume, uint64_t snapId);
  // The working directory and its path elements ("/" for the root, then one
  // "name/" per directory entered).
  uint64_t GetWorkDir();
  std::vector<std::string> GetWorkPath();
  void SetWorkDir(uint64_t dirObjId, std::vector<std::string> path);
  // The context handle: a copy, holding its own reference, of the open handle
  // of the working volume~snapshot; opened through the registry when the
  // working volume changed since. Closed when there is no registry or working
  // volume, or the open failed.
  // REQUIRES: called inside a fiber.
  VolHandle CtxVH();

  // ---- snapshot deletion ----
  // Creates the volume's snapshot-delete manager, replacing (and shutting
  // down) one the volume had; under "snapLock" written.
  void CreateSnapDeleteMgr(const ZARNUUID& volume);
  // Queues the deletion of a snapshot: snapshot id 0 and the volume's newest
  // are refused with KOLMWrapErrno(EPERM); otherwise the snapshot is marked
  // for deletion in the registry (tagged when `tag` is given) and queued on
  // the volume's manager, resuming from `resumeKey` when given. A snapshot
  // marked already (a requeue after a restart) is queued as it stands; a
  // volume without a manager gets one. Failures are logged and returned.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus InitiateSnapshotDeleteAsync(const ZARNUUID& volume, uint64_t snapId,
                                               const ZARNUUID& client,
                                               std::optional<uint16_t> tag,
                                               std::optional<KOLMFileSysTreeKey> resumeKey);
  // Shuts every manager down under "snapLock" read: with whenIdle each ends
  // once its running deletion has finished, else at the deletion's next
  // check.
  void StopSnapshotDeletion(bool whenIdle);
  // Replaces every shut-down manager with a new one (its tasks dropped: the
  // catalogue still has them marked); a running manager stays.
  void ReplaceShutDownSnapDeleteMgrs();
  // The volumes that have a manager, in UUID order.
  std::vector<ZARNUUID> GetSnapDeleteMgrVolumes();
  // The volume's manager's tasks, queued then running; none without a manager.
  std::vector<KOLMVolSnapDelete::SnapDeleteTask> GetSnapDeleteTasks(const ZARNUUID& volume);
  // Whether the volume has a manager that is not shut down.
  bool SnapDeleteMgrRunning(const ZARNUUID& volume);
  // "SnapDeleteBatch": one deletion batch of the store at a time, from the
  // reading of the other trees to its commit, and no snapshot or clone taken
  // meanwhile, so that what a batch decides from the other trees stays true.
  KOLMMutex& SnapDeleteBatchLock() { return snapDeleteBatchLock_; }

  // The server's background tasks (garbage collector, unmapper, snapshot
  // deletion): stopped around a consistency check, started again after it.
  // Here: nothing, TSK_OK.
  virtual TSK_ReturnStatus StartAsyncTasks() { return TSK_OK; }
  virtual TSK_ReturnStatus StopAsyncTasks(bool /*whenIdle*/) { return TSK_OK; }

  // The file-system tree check of one snapshot as `session` sees it; what it
  // finds goes to *findings (empty when the tree is sound). Here there is no
  // checker: TSK_NOT_SUPPORTED.
  virtual TSK_ReturnStatus CheckSnapTree(KOLMLogical::Session* /*session*/,
                                         const ZARNUUID& /*volume*/, uint64_t /*snapId*/,
                                         std::string* /*findings*/) {
    return TSK_NOT_SUPPORTED;
  }

 protected:
  KOLMVolContext(KOLMProcessContext* manager, const KOLMParam& param, const ZARNUUID& uuid);
  // Shuts every snapshot-delete manager down.
  ~KOLMVolContext() override;

  // Replaces the whole working state and the context handle (closed when
  // `handle` is); the old handle is closed outside the mutex.
  void ReplaceWorkingState(VolHandle handle, const CurrentVolume& current, uint64_t dirObjId,
                           std::vector<std::string> path);

 private:
  struct AtomicSnapDeleteStats {
    std::atomic<uint64_t> errCount{0};
    std::atomic<uint64_t> blksFreed{0};
    std::atomic<uint64_t> maxVectExtentSize{0};
    std::atomic<uint64_t> enqueued{0};
    std::atomic<uint64_t> processed{0};
    std::atomic<uint64_t> latencySumUSec{0};
    std::atomic<uint64_t> latencyMaxUSec{0};
    std::atomic<uint64_t> hist[kSnapDelHistBuckets] = {};
  };

  std::atomic<uint64_t> latestStamp_{0};
  AtomicSnapDeleteStats snapDel_;
  VolLib* volLib_ = nullptr;
  KOLMMutex mutex_;  // "VolContext"
  KOLMMutex snapDeleteBatchLock_;  // "SnapDeleteBatch"
  std::atomic<KOLMAVScanner*> avScanner_{nullptr};
  std::atomic<KOLMStorageBackendNS::BackendGateway*> stubGateway_{nullptr};
  // Under mutex_.
  VolHandle ctxVH_;
  CurrentVolume current_;
  uint64_t workDir_ = 0;
  std::vector<std::string> workPath_;
  // Under SnapLock().
  std::unordered_map<ZARNUUID, std::unique_ptr<KOLMVolSnapDelete::SnapDeleteMgr>> snapDeleteMgrs_;
};
