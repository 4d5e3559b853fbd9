// KOLMChunkStoreCore: what the chunk layer knows of a chunk store, one storage
// unit of a volume store: a root backing object with its chunk header and
// sub-chunks plus the concat chunks grown over further objects. The chunk
// store above the typed trees derives from it and adds the store's trees
// (KOLMChunkStore). Shared by all fibers of its server: the header is read and
// changed only through the block cache, and "CkStoreRWLck" guards the store's
// allocation state.
#pragma once

#include <cstdint>
#include <set>

#include "kolm/runtime/rwlock.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/chunk_identity.h"

class KOLMChunk;
class KOLMConcatChunk;
class KOLMPhysicalTxn;
class KOLMStoreContext;
struct KOLMChunkHeaderBlock;

// Orders UUIDs by their sixteen bytes in storage order.
struct KOLMUUIDLess {
  bool operator()(const ZARNUUID& a, const ZARNUUID& b) const;
};
using KOLMUUIDSet = std::set<ZARNUUID, KOLMUUIDLess>;

// One record of the store's chunk tree: `length` bytes of concat chunk `type`
// from logical offset `start` lie in object `rawChunk` from `rawOffset`.
struct KOLMConcatExtent {
  uint8_t type = 0;
  uint64_t start = 0;
  uint64_t length = 0;
  ZARNUUID rawChunk;
  uint64_t rawOffset = 0;
};

class KOLMChunkStoreCore {
 public:
  KOLMChunkStoreCore();
  explicit KOLMChunkStoreCore(const ZARNUUID& uuid);
  virtual ~KOLMChunkStoreCore();
  KOLMChunkStoreCore(const KOLMChunkStoreCore&) = delete;
  KOLMChunkStoreCore& operator=(const KOLMChunkStoreCore&) = delete;

  // Records server and UUID and finds the root raw chunk, the CCMap and the
  // CCMapRefC sub-chunks, in that order; a failure clears all three and is
  // returned.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus Init(KOLMStoreContext* server, const ZARNUUID& uuid);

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

  // The six concat chunks, types 0 to 5: the first opening step after Init
  // and RetrieveType.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus OpenConcatChunks();

  // The chunk-tree record of concat chunk `type` that holds logical offset
  // `offset` (the first record of that type at or after it; the caller checks
  // that it covers the offset), looked up in a read-only transaction of its
  // own. TSK_INVALID_STATE while the chunk tree is not open, TSK_BAD_PARAM for
  // an empty range or an offset past the tree's keys, TSK_NOT_FOUND when no
  // record of the type follows.
  // REQUIRES: called inside a fiber.
  virtual TSK_ReturnStatus LookupConcatExtent(uint8_t type, uint64_t offset, uint64_t length,
                                              KOLMConcatExtent* found) = 0;

  KOLMConcatChunk* GetConcatChunk(uint8_t type) const {
    return type < kNumConcat ? concat_[type] : nullptr;
  }
  const ZARNUUID& GetUUID() const { return uuid_; }
  KOLMStoreContext* GetServer() const { return server_; }
  void SetServer(KOLMStoreContext* server) { server_ = server; }
  uint8_t GetType() const { return csType_; }
  void SetType(uint8_t csType) { csType_ = csType; }
  bool IsInitialized() const { return initialized_; }
  KOLMRWLock& GetLock() { return lock_; }

  KOLMChunk* GetRootRawChunk() const { return rootRawChunk_; }
  KOLMChunk* GetCCMapChunk() const { return ccmapChunk_; }
  KOLMChunk* GetCCMapRefCChunk() const { return ccmapRefCChunk_; }

 protected:
  static constexpr int kNumConcat = 6;

  // Paralyses the log of `txn` (or the server's) and fail-stops the server;
  // returns `status`.
  TSK_ReturnStatus Stop(KOLMPhysicalTxn* txn, TSK_ReturnStatus status);

  bool initialized_ = false;
  ZARNUUID uuid_;
  uint8_t csType_ = 0;
  // Chunks belong to the server's registry.
  KOLMChunk* rootRawChunk_ = nullptr;
  KOLMChunk* ccmapChunk_ = nullptr;
  KOLMChunk* ccmapRefCChunk_ = nullptr;
  KOLMConcatChunk* concat_[kNumConcat] = {};
  KOLMRWLock lock_;                     // "CkStoreRWLck"
  KOLMStoreContext* server_ = nullptr;  // not owned
};
