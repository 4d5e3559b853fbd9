// KOLMChunkStore: one storage unit of a volume store, a root backing object
// with its chunk header and sub-chunks plus the concat chunks grown over
// further objects. Shared by all fibers of its server: the header is read and
// changed only through the block cache, and "CkStoreRWLck" guards the
// store's allocation state.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "kolm/runtime/rwlock.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/chunk_identity.h"

class KOLMChunk;
class KOLMConcatChunk;
class KOLMDurableMapBase;
class KOLMPhysicalTxn;
class KOLMServer;
struct KOLMChunkHeaderBlock;
struct KOLMChunkStoreSuperBlock;

// Orders UUIDs by their sixteen bytes in storage order.
struct KOLMUUIDLess {
  bool operator()(const ZARNUUID& a, const ZARNUUID& b) const;
};
using KOLMUUIDSet = std::set<ZARNUUID, KOLMUUIDLess>;

class KOLMChunkStore {
 public:
  KOLMChunkStore();
  explicit KOLMChunkStore(const ZARNUUID& uuid);
  // Exit: closes the trees that are open.
  ~KOLMChunkStore();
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

  // Opening, in the order the server's AddChunkStore runs them after Init
  // and RetrieveType; each returns its first failure.
  // REQUIRES: called inside a fiber (all of the opening and closing steps).
  // The six concat chunks, types 0 to 5.
  TSK_ReturnStatus OpenConcatChunks();
  // The chunk tree from CCMap block 1: TSK_FAILURE (logged) unless that block
  // is a root-chunk superblock.
  TSK_ReturnStatus OpenRootChunkTree();
  // The trees named by MetaPayload block 1 (a chunk-store superblock, else
  // its type check's status).
  TSK_ReturnStatus OpenTrees();
  // Opens every tree whose root slot is not 0 on the MetaPayload; trees with
  // slot 0 stay unopened (and closed when they were open).
  TSK_ReturnStatus OpenTreesInSuperBlock(const KOLMChunkStoreSuperBlock& sb);
  // The raw chunk of every backing object of the store.
  TSK_ReturnStatus OpenAllChunks();
  void CloseRootChunkTree();
  // The 17 trees in type order, then the chunk tree.
  void CloseTrees();
  // CloseTrees when initialised; clears the initialised flag.
  void Exit();

  // The tree of block type `type` (33 to 49), opened or not; null for any
  // other type.
  KOLMDurableMapBase* GetTree(uint8_t type) const;
  // The typed handle: Tree<KOLMMCSTree>() and so on.
  template <typename Map>
  Map* Tree() const {
    return static_cast<Map*>(GetTree(static_cast<uint8_t>(Map::kBlkType)));
  }
  KOLMDurableMapBase* GetRootChunkTree() const { return chunkTree_.get(); }
  KOLMConcatChunk* GetConcatChunk(uint8_t type) const {
    return type < kNumConcat ? concat_[type] : nullptr;
  }

  // A new empty RefCountTree replaces the store's: its root goes into the
  // superblock, and the old tree's blocks are freed in the same transaction.
  // REQUIRES: called inside a fiber, in a begun write transaction.
  TSK_ReturnStatus ReplaceRefTree(KOLMPhysicalTxn* txn);

  // The store's backing objects: every object the chunk tree names, and the
  // store's own.
  // REQUIRES: called inside a fiber (and for the static forms).
  TSK_ReturnStatus GetObjList(KOLMUUIDSet* objects);
  static TSK_ReturnStatus GetObjList(const ZARNUUID& uuid, KOLMServer* server,
                                     KOLMUUIDSet* objects);
  // The objects of the whole instance: of the metadata, data and root
  // stores; of the root store alone when it is a single store.
  static TSK_ReturnStatus GetZARNObjList(KOLMServer* server, KOLMUUIDSet* objects);

  // Shuts the server's physical log down, drops the store and its chunks,
  // then deletes every backing object through the back end in ascending
  // order, going on past failures. Returns the first failure (the status of
  // the deregistration when all deletions succeed). Failures are written to
  // `out`.
  static TSK_ReturnStatus DeleteChunkStore(KOLMServer* server, std::ostream& out,
                                           const ZARNUUID& uuid, bool skipTrees);

  // Deletes the whole instance: the data store, the metadata store, then the
  // root store (the root store alone when it is a single store); stops at
  // the first failure. Progress and failures go to `out`.
  static TSK_ReturnStatus DeleteInstance(KOLMServer* server, std::ostream& out);

  // Writes the store's metadata (the sub-chunks and every concat range but
  // the DataPayload's) into sparse files "<dir>/<object>-<window start>", one
  // per object window of `fileSize` bytes, mode 0600; all-zero 64 KiB slices
  // are skipped. TSK_IO_ERROR for a file that cannot be made, written or
  // closed; a read failure as it is. Progress and failures go to `out`.
  TSK_ReturnStatus DumpMetaToDir(const std::string& dir, uint64_t fileSize, std::ostream& out);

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
  static constexpr int kNumConcat = 6;
  static constexpr int kNumTrees = 17;
  static constexpr uint8_t kFirstTree = 33;

  // Paralyses the log of `txn` and fail-stops the server with `status`.
  TSK_ReturnStatus Stop(KOLMPhysicalTxn* txn, TSK_ReturnStatus status);
  // The metadata store (first key of the MCS tree) and the data store (the
  // first record of the DCS index tree) this root store names.
  TSK_ReturnStatus IndexedStores(ZARNUUID* mcs, ZARNUUID* dcs);
  // An unopened handle of tree `type` in its slot.
  void ResetTree(uint8_t type);
  struct DumpState;
  TSK_ReturnStatus DumpChunkRange(DumpState* state, const ZARNUUID& object, uint64_t offset,
                                  uint64_t length);
  TSK_ReturnStatus DumpOneChunkRange(DumpState* state, KOLMChunk* raw, const ZARNUUID& object,
                                     uint64_t window, uint64_t offset, uint64_t length);
  TSK_ReturnStatus GetChunkFileDesc(DumpState* state, const ZARNUUID& object, uint64_t window,
                                    int* fd);

  bool initialized_ = false;
  ZARNUUID uuid_;
  uint8_t csType_ = 0;
  // Chunks belong to the server's registry.
  KOLMChunk* rootRawChunk_ = nullptr;
  KOLMChunk* ccmapChunk_ = nullptr;
  KOLMChunk* ccmapRefCChunk_ = nullptr;
  KOLMConcatChunk* concat_[kNumConcat] = {};
  std::unique_ptr<KOLMDurableMapBase> chunkTree_;  // type 46, on the CCMap
  std::unique_ptr<KOLMDurableMapBase> trees_[kNumTrees];  // types 33..49, on the MetaPayload
  KOLMRWLock lock_;               // "CkStoreRWLck"
  KOLMServer* server_ = nullptr;  // not owned
};
