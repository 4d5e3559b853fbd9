// KOLMObjStoreBackend::LayeredBE: a server's one backing object kept as a
// regular file in the root directory of the default volume of another server
// of this process, the lower file system. The file is named by the lower
// server's UUID text; every access goes through a VolHandle of that volume.
// Handles carry the file's object id and no I/O descriptor, so batched I/O
// runs extent by extent through ReadOnce and WriteOnce, and a sync makes the
// lower store's logical log durable. Keeps no lock of its own: after
// BackendInit the volume handle is only read, so any fiber may use it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kolm/storage/backend.h"
#include "kolm/volume/vol_lib.h"

class KOLMVolContext;

namespace KOLMObjStoreBackend {

// The root directory of a volume, which holds the object file.
constexpr uint64_t kLayeredDirObjId = 2;
// The size bit of a setattr's valid mask.
constexpr uint32_t kLayeredSetAttrSize = 8;

class LayeredBE : public Backend {
 public:
  // Gives back the reference the back end holds on its lower server.
  using ReleaseLowerFn = void (*)(KOLMVolContext* lower);

  // Holds the caller's reference on `lower` from here on; BackendExit gives
  // it back with `release` (null: nothing to give back).
  LayeredBE(bool readOnly, KOLMVolContext* lower, ReleaseLowerFn release);
  ~LayeredBE() override;

  // Refuses a lower server not marked as a lower file system, then opens
  // the lower server's default volume, live.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus BackendInit(KOLMVolContext* lower);
  void BackendExit() override;
  TSK_ReturnStatus Open(const ZARNUUID& object, uint32_t flags,
                        KOLMObjHandleStruct** handle) override;
  // TSK_OK for a null handle too.
  TSK_ReturnStatus Close(KOLMObjHandleStruct** handle) override;
  // Always the lower server's UUID; a file it made whose size could not be
  // set is removed again.
  TSK_ReturnStatus Create(uint64_t size, bool useGivenUUID, const char* policy,
                          ZARNUUID* object) override;
  // Removes the lower server's UUID's file, whatever `object` says.
  TSK_ReturnStatus Delete(const ZARNUUID& object) override;
  TSK_ReturnStatus GetSize(KOLMObjHandleStruct* handle, uint64_t* bytes) override;
  // From the file's current size, not the handle's.
  TSK_ReturnStatus Grow(KOLMObjHandleStruct* handle, uint64_t bytes) override;
  TSK_ReturnStatus GetObjGrowProp(KOLMObjHandleStruct* handle, KOLMStoreContext* server,
                                  bool* canGrow, uint64_t* growBytes, std::string* policy) override;
  TSK_ReturnStatus QueryInfo(const char* policy, uint64_t* objectBytes) override;
  TSK_ReturnStatus QueryPolicy(const ZARNUUID& object, std::string* policy) override;
  // Fewer bytes than `length` (a file cut short below) is TSK_IO_ERROR.
  TSK_ReturnStatus ReadOnce(KOLMObjHandleStruct* handle, void* buffer, uint64_t length,
                            uint64_t offset) override;
  TSK_ReturnStatus WriteOnce(KOLMObjHandleStruct* handle, void* buffer, uint64_t length,
                             uint64_t offset) override;
  // Each extent through ReadOnce or WriteOnce, in order; the first failure
  // ends the batch. A batch with a write on a read-only back end is refused
  // whole; one asking for data sync syncs after its writes.
  TSK_ReturnStatus AIODescSubmit(KOLMFiberAIO* batch, int value) override;
  TSK_ReturnStatus GetFreeSpaceBytes(uint64_t* bytes) override;
  // Nothing is released: TSK_OK.
  TSK_ReturnStatus Unmap(KOLMObjHandleStruct* handle, const ZARNUUID& object,
                         const std::vector<KOLMExtent>& extents) override;
  // Every write that completed before the call is durable in the lower
  // store when it returns TSK_OK (the lower logical log's MakeDurable).
  TSK_ReturnStatus Sync(KOLMObjHandleStruct* handle) override;
  TSK_ReturnStatus SyncAlways(KOLMObjHandleStruct* handle) override;

  KOLMVolContext* lower() const { return lower_; }
  uint64_t createdObjId() const { return createdObjId_; }
  VolHandle& volume() { return volume_; }

 private:
  // The lower server's UUID text: the object file's name.
  std::string ObjectName() const;
  TSK_ReturnStatus SyncLower(KOLMObjHandleStruct* handle);

  KOLMVolContext* lower_;
  VolHandle volume_;
  uint64_t directory_ = 0;
  uint64_t createdObjId_ = 0;
  ReleaseLowerFn release_;
};

}  // namespace KOLMObjStoreBackend

// Installs the layered back end into the back-end selection; `release` gives
// back a layered back end's reference on its lower server. Idempotent.
void KOLMInstallLayeredBackend(KOLMObjStoreBackend::LayeredBE::ReleaseLowerFn release);
