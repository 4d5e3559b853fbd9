// KOLMServer: one file-system instance, serving the volume store named by the
// UUID of its root chunk store. The layers below reach its parameters, back
// end, registries, logs and health through the contexts it derives from
// (kolm/storage/store_context.h, kolm/chunkstore/chunk_store_context.h,
// kolm/logical/logical_context.h, kolm/fs/fs_context.h,
// kolm/volume/vol_context.h). Thread-safe: the reference count is
// guarded by the server lock; the state is atomic; the current-volume handle
// is guarded by its own mutex "CtxVH", taken before the registry's.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "kolm/runtime/clock.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/param.h"
#include "kolm/volume/garbage_collector.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/vol_lib.h"

class KOLMProcessContext;

class KOLMServer : public KOLMVolContext {
 public:
  enum State : uint32_t {
    INIT = 0,
    RUNNING = 1,
    STOPPING = 2,
  };

  KOLMServer(KOLMProcessContext* manager, const KOLMParam& param, const ZARNUUID& uuid);
  // Runs Exit when Init ran and Exit did not, then destroys every store and
  // chunk still registered and the back end. A registry that still has
  // volumes open is left allocated for their handles.
  ~KOLMServer() override;

  // Creates the volume registry and sets it on the volume context; once the
  // back end is set, before Start. Again, it does nothing.
  void Init();
  // Closes the current-volume handle and destroys the registry when it
  // reports no volume open; otherwise the registry is kept and the result
  // is its TSK_BUSY. TSK_OK without a registry.
  TSK_ReturnStatus Exit();

  // Opens the store and its logs: replays the physical log, opens the root
  // chunk store and takes the management volume's UUID from the metadata
  // store's superblock, then opens (and replays) the logical log and looks
  // the management volume's root directories up; RUNNING on success. Each
  // log is skipped when its skip parameter is set.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus Start();
  // Stops the background tasks, then closes the logical log (flushing it
  // unless `softCrash`), then the physical log; the first failure of the
  // logs is returned.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus Stop(bool softCrash);

  static const char* StateName(State state);
  State GetState() const { return state_.load(std::memory_order_acquire); }
  // Logs the change; refuses no transition.
  void SetState(State state);

  // Takes a reference while RUNNING; false (count unchanged) otherwise.
  bool IncRefCount();
  void DecRefCount();
  uint32_t GetRefCount();

  // Turns the store's lite reference mode on for good (bit 0 of the root
  // chunk header's featureCompat, synced before the server's cached bits
  // change): extents marked shared are then not reference-counted per
  // snapshot. Start reads the bits back.
  // REQUIRES: called inside a fiber, on a started server.
  TSK_ReturnStatus EnableFeatureSnapshotRefLite();

  // The handle of the current volume (GetCurrentVolume), opened through the
  // registry when the current volume changed, kept open by the server; the
  // copy returned holds its own reference. Closed when there is no registry
  // or current volume, or the open failed. On a fiber.
  VolHandle CtxVH() override;

  // The background tasks: creates and starts the garbage collector (kept
  // when it runs already), starts the unmapper (nothing when it runs), then
  // requeues the snapshot deletions pending since the last stop; that
  // requeue's status. REQUIRES: called inside a fiber, on a started server.
  TSK_ReturnStatus StartAsyncTasks() override;
  // Stops snapshot deletion (whenIdle: once its queues are empty), the
  // unmapper and the garbage collector, which is destroyed; TSK_OK. Again,
  // or without started tasks, it does nothing. REQUIRES: called inside a
  // fiber.
  TSK_ReturnStatus StopAsyncTasks(bool whenIdle) override;
  // The running collector, or none.
  KOLMGarbageCollector* GetGarbageCollector() const { return gc_.get(); }
  // When Start last began, on the steady clock.
  KOLMClock::time_point GetStartTime() const { return startTime_; }
  // The clocks the next collector StartAsyncTasks makes reads (tests).
  void SetGCClock(KOLMGarbageCollector::Clock clock) { gcClock_ = std::move(clock); }

  // Start's last step: as the file-service domain root (param_.domainRoot),
  // names the current-volume handle's volume as the file-service root
  // volume. Nothing without an open current volume.
  void SetFileServiceRootVolume();

  // The metadata dump (access counts, crash points, snapshot names: in the base contexts).
  // Dumps the metadata of every chunk store of the store (the root store,
  // the metadata stores oldest first, the data stores by index; each once)
  // into the directory `path`, each store logged "DumpMetaToDir" with its
  // number, through KOLMChunkStore::DumpMetaToDir with `arg` as its file
  // size; messages go to `out` (may be null). The first failure is returned:
  // a directory that cannot take the files gives TSK_IO_ERROR and the line
  // naming the file.
  // REQUIRES: called inside a fiber, on a started server.
  TSK_ReturnStatus DumpMetaToDir(const char* path, uint64_t arg, FILE* out);

 private:
  // The root chunk header's featureCompat into the cached feature bits.
  TSK_ReturnStatus LoadFeatureBits();

  // The snapshot-deletion step of StopAsyncTasks: no deletion manager runs
  // in this build, so there is nothing to stop yet.
  void StopSnapshotDeletion(bool whenIdle);

  std::atomic<State> state_{INIT};
  KOLMClock::time_point startTime_{};
  KOLMGarbageCollector::Clock gcClock_ = KOLMGarbageCollector::Clock::System();
  std::unique_ptr<KOLMGarbageCollector> gc_;
  uint32_t refCount_ = 0;  // under lock_
  std::unique_ptr<VolLib> ownedVolLib_;
  KOLMMutex ctxMutex_;  // "CtxVH"
  VolHandle ctxVH_;     // under ctxMutex_
};
