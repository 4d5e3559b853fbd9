// KOLMChunkStore: one storage unit of a volume store, a root backing object
// with its chunk header and sub-chunks plus the concat chunks grown over
// further objects. Shared by all fibers of its server: the header is read and
// changed only through the block cache, and "CkStoreRWLck" guards the
// store's allocation state.
#pragma once

#include <cstdint>

#include "kolm/runtime/rwlock.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/chunk_identity.h"

class KOLMChunk;
class KOLMPhysicalTxn;
class KOLMServer;
struct KOLMChunkHeaderBlock;

class KOLMChunkStore {
 public:
  KOLMChunkStore();
  explicit KOLMChunkStore(const ZARNUUID& uuid);
  ~KOLMChunkStore() = default;
  KOLMChunkStore(const KOLMChunkStore&) = delete;
  KOLMChunkStore& operator=(const KOLMChunkStore&) = delete;

  // Records server and UUID and finds the root raw chunk, the CCMap and the
  // CCMapRefC sub-chunks, in that order; a failure clears all three and is
  // returned.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus Init(KOLMServer* server, const ZARNUUID& uuid);

  // A copy of the chunk header, read in a read-only physical transaction of
  // its own.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus GetChunkHeaderBlock(KOLMChunkHeaderBlock* header);
  // Reads the header and caches its csType.
  TSK_ReturnStatus RetrieveType();
  // The DataPayload's concat size from the header; logged with the store
  // type.
  TSK_ReturnStatus GetDataPayloadSize(uint64_t* bytes);

  // Hands out the next piece of backing-object space for concat chunk `type`
  // inside `txn`: up to `wanted` bytes at the end of the object its allocator
  // fills, growing that object, or, when it cannot grow, ending it and moving
  // the allocator to a new object (the piece is then the old object's unused
  // tail, perhaps empty). Reports the piece's length, its logical offset in
  // the concat chunk and, when asked, the concat chunk's new size, and the
  // object and offset that hold it; the caller records the piece in the root
  // chunk tree and calls again for the rest. TSK_BAD_PARAM (nothing changed)
  // for a type that is no concat type; any other failure paralyses the
  // physical log and fail-stops the server, since the caller's growth is
  // then half done.
  // REQUIRES: called inside a fiber, in a begun write transaction (`txn`, or
  // the fiber's current one when null).
  TSK_ReturnStatus AllocAppendExt(KOLMConcatChunkType type, KOLMPhysicalTxn* txn, uint64_t wanted,
                                  uint64_t* appended, uint64_t* logicalOffset, uint64_t* newSize,
                                  ZARNUUID* object, uint64_t* objectOffset);

  const ZARNUUID& GetUUID() const { return uuid_; }
  KOLMServer* GetServer() const { return server_; }
  void SetServer(KOLMServer* server) { server_ = server; }
  uint8_t GetType() const { return csType_; }
  void SetType(uint8_t csType) { csType_ = csType; }
  bool IsInitialized() const { return initialized_; }
  KOLMRWLock& GetLock() { return lock_; }

  KOLMChunk* GetRootRawChunk() const { return rootRawChunk_; }
  KOLMChunk* GetCCMapChunk() const { return ccmapChunk_; }
  KOLMChunk* GetCCMapRefCChunk() const { return ccmapRefCChunk_; }

 private:
  // Paralyses the log of `txn` and fail-stops the server with `status`.
  TSK_ReturnStatus Stop(KOLMPhysicalTxn* txn, TSK_ReturnStatus status);

  bool initialized_ = false;
  ZARNUUID uuid_;
  uint8_t csType_ = 0;
  // Chunks belong to the server's registry.
  KOLMChunk* rootRawChunk_ = nullptr;
  KOLMChunk* ccmapChunk_ = nullptr;
  KOLMChunk* ccmapRefCChunk_ = nullptr;
  KOLMRWLock lock_;               // "CkStoreRWLck"
  KOLMServer* server_ = nullptr;  // not owned
};
