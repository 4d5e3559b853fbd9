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
#include <functional>
#include <memory>

#include "kolm/runtime/clock.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/server/vol_stat.h"
#include "kolm/storage/param.h"
#include "kolm/volume/garbage_collector.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/vol_lib.h"

class KOLMChunkStore;
class KOLMPhysicalTxn;
class KOLMProcessContext;
struct KOLMChunkHeaderBlock;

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

  // ---- Format fields, feature bits, reference-tree upgrade, alias map, statistics ----

  // The root store's chunk header into the parameters: checks it
  // (SetParamFromChunkHeader), then reads the management volume's UUID.
  // REQUIRES: called inside a fiber, once the root store is registered.
  TSK_ReturnStatus GetParamFromChunkStore(KOLMChunkStore* store);
  // Checks a root store's chunk header and, only when it is accepted, sets
  // metaBlkShift, dataBlkShift, maxDCSShift, oneGcs, isLowerFileSys and
  // hasLowerFileSys of param_ and the feature bits from it. A version other
  // than 4, or a block shift, maxDCSShift or store type the formatter never
  // writes, gives TSK_INCOMPATIBLE_VERSION; read-only features, or
  // compatible features without bit 0 (other than none at all, which needs
  // the upgrade), TSK_INCOMPATIBLE_FEATURES. Each refusal is a warning that
  // names the field. No I/O.
  TSK_ReturnStatus SetParamFromChunkHeader(const KOLMChunkHeaderBlock& header);
  // The management volume's UUID from the first metadata store's superblock
  // into the file-system context (GetMgmtVolUUID), logged.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus LoadMgmtVolUUID();

  // The reference-tree upgrade of a store whose featureCompat is 0: off the
  // hypervisor host at once, on it once the cluster's format version allows
  // (until then the controller's upgrade callback is registered); then the
  // deletion of a replaced tree left from an earlier upgrade. Only a single
  // chunk store is upgraded: any other keeps word 0, with a warning. The
  // upgrade's own failures are logged and not returned.
  // REQUIRES: called inside a fiber, on a store opened read-write.
  TSK_ReturnStatus FeatureUpgrade();
  // Acts on bit 0 only: TSK_OK when it is set, else
  // EnableFeatureSnapshotRefLite.
  TSK_ReturnStatus SetFeatureBits(uint32_t bits);
  // Turns the lite reference mode on for good: under the working volume's
  // snapshot lock and the root store's lock, with the logical log flushed,
  // one transaction records the old reference-count tree, gives the store a
  // new empty one (CreateNewRefTree) and sets bit 0 of the root chunk
  // header's featureCompat; the physical log is drained and the cached bits
  // follow the header. A failure marks the transaction failed (the physical
  // log stops, nothing of it is kept). A store that is not a single chunk
  // store cannot swap its tree: one whose tree is empty (as the formatter
  // leaves it) only has the bit set; any other gives TSK_NOT_SUPPORTED.
  // REQUIRES: called inside a fiber, on an opened store.
  TSK_ReturnStatus EnableFeatureSnapshotRefLite();
  // In `txn`: the root-undo record of dcs0's reference-count tree (kind 2,
  // key {server UUID, 2^64 - 2}), then the root store's ReplaceRefTree.
  // REQUIRES: called inside a fiber, in a begun write transaction.
  TSK_ReturnStatus CreateNewRefTree(KOLMPhysicalTxn* txn);
  // Deletes the first replaced tree the root-undo tree records: its keys in
  // transactions of up to 1000 deletions each, then the tree and the record
  // in the last one; the physical log is drained. A failure marks the open
  // transaction failed and keeps the record, so that a later call finishes
  // the deletion. REQUIRES: called inside a fiber.
  void DeleteOldRefTree();
  // Whether a new store gets the lite reference mode: always off the
  // hypervisor host; on it when the cluster's format version is above 13.
  // *enabled stays true when that version cannot be read.
  TSK_ReturnStatus GetRefliteEnableStatus(bool* enabled);
  // Whether snapshots may be taken: always off the hypervisor host; on it
  // once any server of the process has seen its bit 0 set (a latch), or
  // while the snapshot-disabled flag is cleared.
  bool IsSnapshotEnabled() const;
  // The snapshot-disabled flag: set from construction, cleared only by a
  // test command.
  void SetSnapshotDisabled(bool disabled) {
    snapshotDisabled_.store(disabled, std::memory_order_relaxed);
  }

  // The alias map of the commands: "rmcs", "mcs<i>" (metadata stores by
  // creation time), "dcs<index>" and the volume aliases, built afresh; a
  // failure to list the stores is returned and leaves the map as far as it got.
  // REQUIRES: called inside a fiber, on a store with its logical log open.
  TSK_ReturnStatus BuildUUIDMap();
  // Maps the store's short names (by its type, with `index`) to its UUID.
  void ChunkStorePopulateUUIDMap(KOLMChunkStore* store, uint32_t index);
  // The server's fields of a statistics record: the I/O statistics, the
  // collector's totals (zero without a collector), the snapshot-deletion
  // counters and the unmapper's figures. The 9P connections' statistics
  // come with the 9P server core.
  TSK_ReturnStatus GetVolStat(VolStat* stat);
  // The snapshot-deletion counters, changed under the server lock.
  void UpdateSnapDeleteCounters(const std::function<void(KOLMSnapDeleteCounters&)>& fn);

 private:
  std::atomic<bool> snapshotDisabled_{true};
  KOLMSnapDeleteCounters snapDeleteCounters_;  // under lock_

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
