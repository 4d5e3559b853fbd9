// KOLMVolContext: the file-system context with what the volume layer needs of
// the server above it: the volume registry, the latest snapshot stamp, the
// count of deleted snapshots, the working volume of the text commands, and
// the two entries of snapshot deletion (a manager per volume, and queueing a
// deletion). The server derives from it and replaces the deletion entries;
// the ones here only record what was asked, so that the catalogue runs (and
// is tested) without a deletion manager. Thread-safe: the counters are
// atomic, the rest is guarded by the context's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "kolm/fs/fs_context.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/trees/file_sys_tree.h"

class VolHandle;
class VolLib;

class KOLMVolContext : public KOLMFSContext {
 public:
  static KOLMVolContext* Of(KOLMStoreContext* context) {
    return static_cast<KOLMVolContext*>(context);
  }

  // The id of the most recent snapshot taken on the server.
  uint64_t GetLatestStamp() const { return latestStamp_.load(std::memory_order_acquire); }
  void SetLatestStamp(uint64_t stamp) { latestStamp_.store(stamp, std::memory_order_release); }

  // Snapshots deleted since the server started.
  uint64_t GetNumProcessedSnap() const { return numProcessedSnap_.load(std::memory_order_relaxed); }
  void CountProcessedSnap() { numProcessedSnap_.fetch_add(1, std::memory_order_relaxed); }

  // The registry of open volumes; null until the server made it.
  VolLib* GetVolLib() const { return volLib_; }
  void SetVolLib(VolLib* volLib) { volLib_ = volLib; }

  // The working volume of the text commands and the scanner.
  struct CurrentVolume {
    ZARNUUID volume;
    uint64_t snapId = 0;
  };
  CurrentVolume GetCurrentVolume();
  void SetCurrentVolume(const ZARNUUID& volume, uint64_t snapId);
  // A handle of the current volume, holding its own reference; closed when
  // there is none. Here: always closed; the server keeps one open.
  virtual VolHandle CtxVH();

  // A deletion asked for through InitiateSnapshotDeleteAsync.
  struct QueuedSnapshotDelete {
    ZARNUUID volume;
    uint64_t snapId = 0;
    ZARNUUID client;
    std::optional<uint16_t> tag;
    std::optional<KOLMFileSysTreeKey> checkpoint;
  };

  // Creates or replaces the volume's snapshot-deletion manager. Here: records
  // the volume.
  virtual void CreateSnapDeleteMgr(const ZARNUUID& volume);
  // Queues the deletion of a snapshot marked for it, resuming from
  // `checkpoint` when given. Here: records the request and is TSK_OK.
  virtual TSK_ReturnStatus InitiateSnapshotDeleteAsync(const ZARNUUID& volume, uint64_t snapId,
                                                       const ZARNUUID& client,
                                                       std::optional<uint16_t> tag,
                                                       std::optional<KOLMFileSysTreeKey> checkpoint);

  // The server's background tasks (garbage collector, unmapper, snapshot
  // deletion): stopped around a consistency check, started again after it.
  // Here: nothing, TSK_OK.
  virtual TSK_ReturnStatus StartAsyncTasks() { return TSK_OK; }
  virtual TSK_ReturnStatus StopAsyncTasks(bool /*whenIdle*/) { return TSK_OK; }

  // What the recording entries above were asked, oldest first.
  std::vector<ZARNUUID> GetSnapDeleteMgrVolumes();
  std::vector<QueuedSnapshotDelete> GetQueuedSnapshotDeletes();

 protected:
  KOLMVolContext(KOLMProcessContext* manager, const KOLMParam& param, const ZARNUUID& uuid);
  ~KOLMVolContext() override = default;

 private:
  std::atomic<uint64_t> latestStamp_{0};
  std::atomic<uint64_t> numProcessedSnap_{0};
  VolLib* volLib_ = nullptr;
  KOLMMutex mutex_;  // "VolContext"
  CurrentVolume current_;
  std::vector<ZARNUUID> snapDeleteMgrVolumes_;
  std::vector<QueuedSnapshotDelete> queuedDeletes_;
};
