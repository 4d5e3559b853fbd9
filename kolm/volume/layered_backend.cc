/*
 * Turns back-end calls on one object into file operations on a volume of a lower server.
 * BackendInit must succeed first, because it opens the volume and sets the directory that Open,
 * Create and Delete look names up in. Open leaves the file's object id in the handle's
 * backendDesc, from which sizing, reads and writes then work. WriteOnce raises a count of
 * completed writes that SyncLower compares with the count already synced, so an unneeded log flush
 * is skipped. The functions at the end register a factory that builds such a back end.
 */
#include "kolm/volume/layered_backend.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "kolm/logical/llog.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/storage/backend_select.h"
#include "kolm/storage/file_backend.h"
#include "kolm/storage/param.h"
#include "kolm/storage/store_context.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/vol_locator.h"
#include "kolm/volume/volume.h"

namespace KOLMObjStoreBackend {

namespace {

constexpr uint16_t kUntagged = 0xffff;

// A plain-buffer transfer of the object's file.
KOLMFileIOInfo PlainIO(void* buffer, uint64_t length, uint64_t offset) {
  KOLMFileIOInfo io;
  io.offset = offset;
  io.length = length;
  io.mode = KOLMFileIOInfo::kPlain;
  io.crossFd = -1;
  io.buffer = buffer;
  return io;
}

}  // namespace

// `lower` is stored here already, so BackendExit can give the reference back even when BackendInit
// failed or never ran.
LayeredBE::LayeredBE(bool readOnly, KOLMVolContext* lower, ReleaseLowerFn release)
    : Backend(readOnly), lower_(lower), release_(release) {}

LayeredBE::~LayeredBE() = default;

std::string LayeredBE::ObjectName() const { return KOLMUUIDText(lower_->GetUUID()).text; }

TSK_ReturnStatus LayeredBE::BackendInit(KOLMVolContext* lower) {
  lower_ = lower;
  if (!lower->param_.isLowerFileSys) {
    Log("LAYEREDBE: error: Layered backend not on a file system marked as lowerFileSys %s\n",
        lower->GetName());
    return TSK_BAD_PARAM;
  }
  KOLMVolLocator locator;
  uint64_t snapId = 0;
  TSK_ReturnStatus status = KOLMVolume::GetDefault(lower, &locator.volUUID, &snapId);
  // TSK_NOT_FOUND does not end the call: Open is tried with the locator as GetDefault left it, and
  // its status decides.
  if (status != TSK_OK && status != TSK_NOT_FOUND) {
    Log("LAYEREDBE: error: Failed to find default volume '%s': %s\n", locator.String(false).c_str(),
        TSK_ReturnStatusToString(status));
    return status;
  }
  locator.rootUUID = lower->GetUUID();
  locator.snapId = static_cast<int64_t>(snapId);
  VolLib* lib = lower->GetVolLib();
  status = lib != nullptr ? lib->Open(&locator, &volume_) : TSK_INVALID_STATE;
  if (status != TSK_OK) {
    Log("LAYEREDBE: error: Failed to open volume '%s': %s\n", locator.String(false).c_str(),
        TSK_ReturnStatusToString(status));
    return status;
  }
  directory_ = kLayeredDirObjId;
  return TSK_OK;
}

// The volume is closed before its server's reference goes, since that reference may be what keeps
// the server alive. Nulling lower_ makes a second call release nothing and turns later syncs into
// no-ops.
void LayeredBE::BackendExit() {
  volume_.Close();
  if (lower_ != nullptr) {
    if (release_ != nullptr) {
      release_(lower_);
    }
    lower_ = nullptr;
  }
}

// `object` only fills in the handle; the file is found by ObjectName, whatever UUID is passed.
// `*handle` is written on success alone, and each failure path frees the new handle, so the caller
// then has nothing to close.
TSK_ReturnStatus LayeredBE::Open(const ZARNUUID& object, uint32_t flags,
                                 KOLMObjHandleStruct** handle) {
  auto* h = new KOLMObjHandleStruct();
  InitObjHandle(object, h);
  const std::string name = ObjectName();
  uint64_t objId = 0;
  uint32_t qidType = 0;
  TSK_ReturnStatus status =
      volume_.Lookup(directory_, name.c_str(), ZARNUUID(), false, kUntagged, &objId, &qidType);
  if (status != TSK_OK) {
    Log("LAYEREDBE: Failed to open '%s': %s (0x%x)\n", name.c_str(),
        TSK_ReturnStatusToString(status), status);
    delete h;
    return status;
  }
  h->backendDesc = objId;
  status = GetSize(h, &h->size);
  if (status != TSK_OK) {
    Log("LAYEREDBE: Failed to get size '%s': %s (0x%x)\n", name.c_str(),
        TSK_ReturnStatusToString(status), status);
    delete h;
    return status;
  }
  *handle = h;
  return TSK_OK;
}

TSK_ReturnStatus LayeredBE::Close(KOLMObjHandleStruct** handle) {
  delete *handle;
  *handle = nullptr;
  return TSK_OK;
}

// Makes the file, then sets its length as a second step. `useGivenUUID` and `policy` have no
// effect, and `*object` is overwritten even when the creation fails.
TSK_ReturnStatus LayeredBE::Create(uint64_t size, bool useGivenUUID, const char* policy,
                                   ZARNUUID* object) {
  *object = lower_->GetUUID();
  const std::string name = ObjectName();
  uint64_t objId = 0;
  uint64_t inode = 0;
  TSK_ReturnStatus status = volume_.CreateFile(directory_, name.c_str(), 0, 0, 0755, ZARNUUID(),
                                               false, kUntagged, &objId, &inode);
  if (status != TSK_OK) {
    Log("LAYEREDBE: Failed to Create '%s': %s (0x%x)\n", name.c_str(),
        TSK_ReturnStatusToString(status), status);
    return status;
  }
  createdObjId_ = objId;
  P9ObjectAttr attr{};
  KOLMObjType type;
  status = volume_.GetAttr(objId, &attr, &type, &inode);
  if (status != TSK_OK) {
    Log("LAYEREDBE: Failed to GetAttr '%s': %s (0x%x)\n", name.c_str(),
        TSK_ReturnStatusToString(status), status);
  } else {
    attr.size = size;
    status = volume_.SetAttr(objId, attr, kLayeredSetAttrSize, false);
    if (status != TSK_OK) {
      Log("LAYEREDBE: Failed to SetAttr '%s': %s (0x%x)\n", name.c_str(),
          TSK_ReturnStatusToString(status), status);
    }
  }
  if (status != TSK_OK) {
    // A file left behind would make every later Create of the name fail.
    const TSK_ReturnStatus undo = volume_.DeleteFile(directory_, objId, name.c_str());
    if (undo != TSK_OK) {
      Log("LAYEREDBE: Failed to delete '%s': %s (0x%x)\n", name.c_str(),
          TSK_ReturnStatusToString(undo), undo);
    }
  }
  return status;
}

TSK_ReturnStatus LayeredBE::Delete(const ZARNUUID& object) {
  const std::string name = ObjectName();
  uint64_t objId = 0;
  uint32_t qidType = 0;
  TSK_ReturnStatus status =
      volume_.Lookup(directory_, name.c_str(), ZARNUUID(), false, kUntagged, &objId, &qidType);
  if (status != TSK_OK) {
    Log("LAYEREDBE: Failed to lookup '%s': %s (0x%x)\n", name.c_str(),
        TSK_ReturnStatusToString(status), status);
    return status;
  }
  status = volume_.DeleteFile(directory_, objId, name.c_str());
  if (status != TSK_OK) {
    Log("LAYEREDBE: Failed to delete '%s': %s (0x%x)\n", name.c_str(),
        TSK_ReturnStatusToString(status), status);
  }
  return status;
}

TSK_ReturnStatus LayeredBE::GetSize(KOLMObjHandleStruct* handle, uint64_t* bytes) {
  P9ObjectAttr attr{};
  KOLMObjType type;
  uint64_t inode = 0;
  const TSK_ReturnStatus status = volume_.GetAttr(handle->backendDesc, &attr, &type, &inode);
  if (status == TSK_OK) {
    *bytes = attr.size;
  }
  return status;
}

// Raises two sizes by the same amount, the file's and the handle's, which may differ: with a file
// of 300 bytes, a handle size of 200 and `bytes` 50, they become 350 and 250. Each sum is tested
// for overflow before anything changes.
TSK_ReturnStatus LayeredBE::Grow(KOLMObjHandleStruct* handle, uint64_t bytes) {
  const KOLMUUIDText uuid(handle->object);
  const char* text = uuid.text;
  // Subtracting from the maximum keeps the test itself from wrapping: for `bytes` = 10, a size of
  // max - 10 passes and max - 9 is refused.
  if (handle->size > std::numeric_limits<uint64_t>::max() - bytes) {
    Log("LAYEREDBE: Failed to grow layered backend %s: overflow in new size = %ju + %ju\n", text,
        static_cast<uintmax_t>(bytes), static_cast<uintmax_t>(handle->size));
    return TSK_BAD_PARAM;
  }
  P9ObjectAttr attr{};
  KOLMObjType type;
  uint64_t inode = 0;
  TSK_ReturnStatus status = volume_.GetAttr(handle->backendDesc, &attr, &type, &inode);
  if (status != TSK_OK) {
    Log("LAYEREDBE: Failed to get layered backend size %s: %s\n", text,
        TSK_ReturnStatusToString(status));
    return status;
  }
  if (attr.size > std::numeric_limits<uint64_t>::max() - bytes) {
    Log("LAYEREDBE: Failed to grow layered backend %s: overflow in new size = %ju + %ju\n", text,
        static_cast<uintmax_t>(bytes), static_cast<uintmax_t>(attr.size));
    return TSK_BAD_PARAM;
  }
  attr.size += bytes;
  status = volume_.SetAttr(handle->backendDesc, attr, kLayeredSetAttrSize, false);
  if (status != TSK_OK) {
    Log("LAYEREDBE: Failed to grow layered backend %s: %s\n", text,
        TSK_ReturnStatusToString(status));
    return status;
  }
  // Raised after SetAttr succeeded, so the handle does not claim room the file did not get.
  handle->size += bytes;
  return TSK_OK;
}

TSK_ReturnStatus LayeredBE::GetObjGrowProp(KOLMObjHandleStruct* handle, KOLMStoreContext* server,
                                           bool* canGrow, uint64_t* growBytes,
                                           std::string* policy) {
  *canGrow = true;
  *growBytes = server->param_.oneChunkNumBytes / KOLMGrowthIncrementRatio;
  return TSK_OK;
}

TSK_ReturnStatus LayeredBE::QueryInfo(const char* policy, uint64_t* objectBytes) {
  *objectBytes = KOLMDefaultOneChunkNumBytes;
  return TSK_OK;
}

TSK_ReturnStatus LayeredBE::QueryPolicy(const ZARNUUID& object, std::string* policy) {
  policy->clear();
  return TSK_OK;
}

TSK_ReturnStatus LayeredBE::ReadOnce(KOLMObjHandleStruct* handle, void* buffer, uint64_t length,
                                     uint64_t offset) {
  KOLMFileIOInfo io = PlainIO(buffer, length, offset);
  uint64_t got = 0;
  const TSK_ReturnStatus status = volume_.Read(handle->backendDesc, &io, &got, false, false, false);
  if (status != TSK_OK) {
    return status;
  }
  // Read may succeed with fewer bytes than asked. If 1000 of 4096 bytes come back, the rest of the
  // buffer was not filled, and success would pass stale memory off as data.
  if (got != length) {
    Log("LAYEREDBE: Short read of %s: %lu of %lu bytes at offset %lu\n",
        KOLMUUIDText(handle->object).text, got, length, offset);
    return TSK_IO_ERROR;
  }
  return TSK_OK;
}

TSK_ReturnStatus LayeredBE::WriteOnce(KOLMObjHandleStruct* handle, void* buffer, uint64_t length,
                                      uint64_t offset) {
  KOLMFileIOInfo io = PlainIO(buffer, length, offset);
  // The count goes up after Write returns, so a sync that reads it does not take a write still
  // under way as covered. The release order pairs with the acquire load in SyncLower.
  const TSK_ReturnStatus status = volume_.Write(handle->backendDesc, &io, false, false);
  // Counted also when it failed: some of it may have reached the lower store.
  handle->completedWrites.fetch_add(1, std::memory_order_release);
  return status;
}

TSK_ReturnStatus LayeredBE::AIODescSubmit(KOLMFiberAIO* batch, int value) {
  if (server_ != nullptr && !server_->IsHealthy()) {
    return TSK_IO_ERROR;
  }
  // Writes are looked for before the first transfer, so a batch refused as read-only has changed
  // nothing.
  bool writes = false;
  for (unsigned i = 0; i < batch->numExtents(); i++) {
    writes = writes || batch->item(i).write;
  }
  if (writes && readOnly_) {
    Warning("BE: %s: batch with writes refused: the back end is read-only\n", ServerName());
    return TSK_READ_ONLY;
  }
  for (unsigned i = 0; i < batch->numExtents(); i++) {
    const KOLMFiberAIO::Item& it = batch->item(i);
    if (it.guestMemory || it.handle == nullptr) {
      // Guest memory is reachable only through a descriptor, which a layered
      // object has none of.
      Warning("BE: %s: batched extent the layered back end cannot reach\n", ServerName());
      return TSK_NOT_SUPPORTED;
    }
    it.handle->submissions.fetch_add(1, std::memory_order_relaxed);
    const TSK_ReturnStatus status = it.write ? WriteOnce(it.handle, it.buffer, it.length, it.offset)
                                             : ReadOnce(it.handle, it.buffer, it.length, it.offset);
    if (status != TSK_OK) {
      Warning("BE: %s: unexpected error: %s\n", ServerName(), TSK_ReturnStatusToString(status));
      return status;
    }
  }
  // SyncLower is called directly, so the SyncsWrites setting that Sync obeys does not matter here.
  // The handle of the first write stands for the batch: MakeDurable acts on the lower store's log
  // and takes no handle.
  if (writes && batch->dataSync()) {
    for (unsigned i = 0; i < batch->numExtents(); i++) {
      if (batch->item(i).write) {
        return SyncLower(batch->item(i).handle);
      }
    }
  }
  return TSK_OK;
}

// Free space is that of the volume holding the file. The cast makes the product 64 bits wide:
// 4096-byte blocks times 1,048,576 free ones is 4,294,967,296, just past what 32 bits hold.
TSK_ReturnStatus LayeredBE::GetFreeSpaceBytes(uint64_t* bytes) {
  P9FSAttr attr{};
  const TSK_ReturnStatus status = volume_.StatFS(false, &attr);
  if (status == TSK_OK) {
    *bytes = static_cast<uint64_t>(attr.bsize) * attr.bfree;
  }
  return status;
}

TSK_ReturnStatus LayeredBE::Unmap(KOLMObjHandleStruct* handle, const ZARNUUID& object,
                                  const std::vector<KOLMExtent>& extents) {
  return TSK_OK;
}

TSK_ReturnStatus LayeredBE::Sync(KOLMObjHandleStruct* handle) {
  if (!SyncsWrites()) {
    return TSK_OK;
  }
  return SyncLower(handle);
}

TSK_ReturnStatus LayeredBE::SyncAlways(KOLMObjHandleStruct* handle) { return SyncLower(handle); }

// Flushes the lower log unless this handle's completed writes are already covered. With
// completedWrites 5 and syncedWrites 3 it flushes and records 5; a sixth write finishing meanwhile
// is left for the next sync.
TSK_ReturnStatus LayeredBE::SyncLower(KOLMObjHandleStruct* handle) {
  if (handle == nullptr || lower_ == nullptr) {
    return TSK_OK;
  }
  if (server_ != nullptr && !server_->IsHealthy()) {
    return TSK_IO_ERROR;
  }
  // Read before the flush: a count taken afterwards could include writes that the flush missed.
  const uint64_t covered = handle->completedWrites.load(std::memory_order_acquire);
  {
    // The mutex is released before MakeDurable, so a slow flush does not hold up others waiting
    // for it; two syncs may then flush at once. A nonzero syncErr forces a flush even when the
    // counts match.
    KOLMMutexGuard guard(handle->syncMtx);
    if (handle->syncErr == 0 && covered == handle->syncedWrites) {
      return TSK_OK;
    }
  }
  handle->syncs.fetch_add(1, std::memory_order_relaxed);
  const TSK_ReturnStatus status = lower_->GetLLog()->MakeDurable();
  if (status != TSK_OK) {
    Warning("BE: %s: %s: the lower store's sync failed: %s\n", ServerName(),
            KOLMUUIDText(handle->object).text, TSK_ReturnStatusToString(status));
    return status;
  }
  KOLMMutexGuard guard(handle->syncMtx);
  // Moves forward only: a sync that covered 5 may get here after one that covered 7.
  if (covered > handle->syncedWrites) {
    handle->syncedWrites = covered;
  }
  return TSK_OK;
}

}  // namespace KOLMObjStoreBackend

namespace {

std::atomic<KOLMObjStoreBackend::LayeredBE::ReleaseLowerFn> gRelease{nullptr};

// `*backend` is set before initialisation, so on failure too the caller receives the object and
// can call BackendExit to give the lower reference back. BackendInit needs a fiber, hence so does
// this.
TSK_ReturnStatus BuildLayered(KOLMStoreContext* server, KOLMStoreContext* lower,
                              KOLMObjStoreBackend::Backend** backend) {
  // Every server of this process is a volume server.
  auto* lowerVol = static_cast<KOLMVolContext*>(lower);
  auto* layered =
      new KOLMObjStoreBackend::LayeredBE(server->param_.readOnly, lowerVol, gRelease.load());
  *backend = layered;
  return layered->BackendInit(lowerVol);
}

}  // namespace

// The release function is stored before the factory is registered, so a back end built straight
// after registration already finds it.
void KOLMInstallLayeredBackend(KOLMObjStoreBackend::LayeredBE::ReleaseLowerFn release) {
  gRelease.store(release);
  KOLMSetLayeredBackendFactory(&BuildLayered);
}
