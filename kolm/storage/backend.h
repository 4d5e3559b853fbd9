// KOLMObjStoreBackend::Backend: the one interface through which the storage
// layer creates, opens, sizes, grows, reads, writes, unmaps and deletes the
// backing objects of a server. Shared by every fiber of its server; the base
// class keeps no lock (handle counters are atomic).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kolm/runtime/obj_handle.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/util.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/write_fence.h"

class KOLMFiberAIO;
class KOLMPlatform;
class KOLMStoreContext;
struct KOLMFileIOInfo;

namespace KOLMObjStoreBackend {

// Attempts of a batch that keeps failing with EAGAIN, ENOMEM or ETIMEDOUT, and
// the pause between them.
constexpr unsigned kMaxIOAttempts = 100;
constexpr uint64_t kIORetrySleepUs = 1000;
// Alignment of synchronous reads and writes (offset, length, buffer).
constexpr uint64_t kIOAlignment = 4096;

// The virtual slots keep the order the back ends are written against; add new
// ones after Unmap only.
class Backend {
 public:
  explicit Backend(bool readOnly) : readOnly_(readOnly) {}
  virtual ~Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Releases what the back end holds before the server's other parts go away.
  virtual void BackendExit() = 0;
  // Opens an existing object; the caller owns *handle until Close. `flags` is
  // read by no back end.
  virtual TSK_ReturnStatus Open(const ZARNUUID& object, uint32_t flags,
                                KOLMObjHandleStruct** handle) = 0;
  // Closes and frees *handle and sets it to null.
  virtual TSK_ReturnStatus Close(KOLMObjHandleStruct** handle) = 0;
  // Makes a new object of `size` bytes and writes its UUID to *object; with
  // `useGivenUUID` the UUID already in *object names it. `policy` may be null.
  virtual TSK_ReturnStatus Create(uint64_t size, bool useGivenUUID, const char* policy,
                                  ZARNUUID* object) = 0;
  virtual TSK_ReturnStatus Delete(const ZARNUUID& object) = 0;
  virtual TSK_ReturnStatus GetSize(KOLMObjHandleStruct* handle, uint64_t* bytes) = 0;
  // Makes the object `bytes` longer and adds them to the handle's size.
  virtual TSK_ReturnStatus Grow(KOLMObjHandleStruct* handle, uint64_t bytes) = 0;
  // Whether the object itself may grow, and by how much a new or grown object
  // should be.
  virtual TSK_ReturnStatus GetObjGrowProp(KOLMObjHandleStruct* handle, KOLMStoreContext* server,
                                          bool* canGrow, uint64_t* growBytes,
                                          std::string* policy) = 0;
  // The preferred object size for a policy text.
  virtual TSK_ReturnStatus QueryInfo(const char* policy, uint64_t* objectBytes) = 0;
  virtual TSK_ReturnStatus QueryPolicy(const ZARNUUID& object, std::string* policy) = 0;

  // Synchronous I/O as one-extent batches on the calling fiber.
  // REQUIRES: called inside a fiber.
  virtual TSK_ReturnStatus Read(KOLMObjHandleStruct* handle, void* buffer, uint64_t length,
                                uint64_t offset);
  virtual TSK_ReturnStatus Write(KOLMObjHandleStruct* handle, void* buffer, uint64_t length,
                                 uint64_t offset);
  virtual TSK_ReturnStatus ReadOnce(KOLMObjHandleStruct* handle, void* buffer, uint64_t length,
                                    uint64_t offset);
  virtual TSK_ReturnStatus WriteOnce(KOLMObjHandleStruct* handle, void* buffer, uint64_t length,
                                     uint64_t offset);
  virtual TSK_ReturnStatus ReadWriteOnce(KOLMObjHandleStruct* handle, bool write, void* buffer,
                                         uint64_t length, uint64_t offset);
  // Submits `batch` and waits for it, retrying transient errors. `value` goes
  // with every operation of the batch (callers pass -1). A batch holding a
  // write extent fails whole with TSK_READ_ONLY on a read-only back end.
  // REQUIRES: called inside a fiber.
  virtual TSK_ReturnStatus AIODescSubmit(KOLMFiberAIO* batch, int value);
  virtual void AIODescAddExtent(KOLMFiberAIO* batch, KOLMObjHandleStruct* handle, uint64_t offset,
                                uint64_t length, bool write, const KOLMFileIOInfo& io);
  virtual TSK_ReturnStatus GetFreeSpaceBytes(uint64_t* bytes) = 0;
  // Releases the storage behind the extents; the object keeps its size.
  virtual TSK_ReturnStatus Unmap(KOLMObjHandleStruct* handle, const ZARNUUID& object,
                                 const std::vector<KOLMExtent>& extents) = 0;
  // Puts every write to the object that has completed so far on stable storage (a data
  // sync through the calling fiber's asynchronous queue: no manager thread blocks in it).
  // TSK_OK at once when the server's syncWrites parameter is off or the handle has no I/O
  // descriptor; an EIO fail-stops the server, as a failed batch does. Concurrent callers share
  // the syncs of the handle (one runs at a time, the next covers all who came meanwhile), and
  // once one has failed every later one reports its error.
  virtual TSK_ReturnStatus Sync(KOLMObjHandleStruct* handle);
  // Whether writes with their data sync may be in flight together, each reporting its own
  // failure. Not through the page cache: a write-back error is reported to one sync only,
  // which need not be the one whose pages failed.
  virtual bool SyncedWritesOverlap() const { return false; }
  // Sync whatever syncWrites says: a client's fsync, and the points where the order of the
  // store's own writes must hold on stable storage (a checkpoint). Syncs nothing when no write
  // to the object has completed since the last sync.
  virtual TSK_ReturnStatus SyncAlways(KOLMObjHandleStruct* handle);

  // Zeroes every field, then sets the object, the owner and no I/O descriptor.
  void InitObjHandle(const ZARNUUID& object, KOLMObjHandleStruct* handle);
  // One statistics line, when the handle was used at all.
  void PrintStat(const KOLMObjHandleStruct* handle);
  // TSK_BAD_PARAM unless length, offset and the buffer's address are
  // multiples of kIOAlignment.
  TSK_ReturnStatus CheckIOParams(const KOLMObjHandleStruct* handle, const void* buffer,
                                 uint64_t length, uint64_t offset);
  static TSK_ReturnStatus StressErrorInject() { return TSK_OK; }

  // Set by the back-end selection once initialisation has succeeded.
  void Attach(bool creationFlag, KOLMPlatform* platform, KOLMStoreContext* server) {
    creationFlag_ = creationFlag;
    platform_ = platform;
    server_ = server;
  }
  bool creationFlag() const { return creationFlag_; }
  KOLMPlatform* platform() const { return platform_; }
  KOLMStoreContext* server() const { return server_; }
  bool readOnly() const { return readOnly_; }
  // Whether Sync and the syncs of new and grown objects really sync.
  bool SyncsWrites() const;

 protected:
  // The owning server's log name ("" before Attach).
  const char* ServerName() const;
  // The shared data sync of Sync and SyncAlways.
  TSK_ReturnStatus RunSync(KOLMObjHandleStruct* handle);

  bool creationFlag_ = false;
  KOLMPlatform* platform_ = nullptr;    // not owned
  KOLMStoreContext* server_ = nullptr;  // not owned
  bool readOnly_;
  const uint64_t fenceEpoch_ = KOLMWriteFence::Epoch();
};

}  // namespace KOLMObjStoreBackend
