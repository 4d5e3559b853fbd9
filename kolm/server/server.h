// KOLMServer: one file-system instance, serving the volume store named by the
// UUID of its root chunk store. The layers below reach its parameters, back
// end, registries, logs and health through the contexts it derives from
// (kolm/storage/store_context.h, kolm/chunkstore/chunk_store_context.h,
// kolm/logical/logical_context.h, kolm/fs/fs_context.h,
// kolm/volume/vol_context.h). Thread-safe: the reference count is
// guarded by the server lock; the state is atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "kolm/volume/vol_context.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/param.h"

class KOLMProcessContext;

class KOLMServer : public KOLMVolContext {
 public:
  enum State : uint32_t {
    INIT = 0,
    RUNNING = 1,
    STOPPING = 2,
  };

  KOLMServer(KOLMProcessContext* manager, const KOLMParam& param, const ZARNUUID& uuid);
  // Destroys every store and chunk still registered and the back end.
  ~KOLMServer() override;

  // Opens the store and its logs: replays the physical log, opens the root
  // chunk store and takes the management volume's UUID from the metadata
  // store's superblock, then opens (and replays) the logical log and looks
  // the management volume's root directories up; RUNNING on success. Each
  // log is skipped when its skip parameter is set.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus Start();
  // Closes the logical log (flushing it unless `softCrash`), then the
  // physical log; the first failure is returned.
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

  // The store's lite reference mode (bit 0 of the feature bits): extents
  // marked shared are then not reference-counted per snapshot.
  void EnableFeatureSnapshotRefLite();

 private:
  std::atomic<State> state_{INIT};
  uint32_t refCount_ = 0;  // under lock_
};
