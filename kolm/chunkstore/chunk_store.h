// KOLMChunkStore: one storage unit of a volume store with its trees: the root
// chunk tree that maps the concat chunks onto backing objects and the trees
// named by its chunk-store superblock. What the chunk layer below needs of a
// store is its core (kolm/storage/chunk_store_core.h).
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/chunk_store_core.h"

class KOLMChunk;
class KOLMConcatChunk;
class KOLMDurableMapBase;
class KOLMPhysicalTxn;
class KOLMChunkStoreContext;
struct KOLMChunkHeaderBlock;
struct KOLMChunkStoreSuperBlock;

class KOLMChunkStore : public KOLMChunkStoreCore {
 public:
  KOLMChunkStore();
  explicit KOLMChunkStore(const ZARNUUID& uuid);
  // Exit: closes the trees that are open.
  ~KOLMChunkStore() override;
  KOLMChunkStore(const KOLMChunkStore&) = delete;
  KOLMChunkStore& operator=(const KOLMChunkStore&) = delete;

  // Opening, in the order the server's AddChunkStore runs them after Init,
  // RetrieveType and OpenConcatChunks; each returns its first failure.
  // REQUIRES: called inside a fiber (all of the opening and closing steps).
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

  // A new empty RefCountTree replaces the store's: its root goes into the
  // superblock. The old tree's blocks stay allocated: its owner records its
  // root and deletes it (the server's reference-tree upgrade does, in
  // transactions of its own).
  // REQUIRES: called inside a fiber, in a begun write transaction.
  TSK_ReturnStatus ReplaceRefTree(KOLMPhysicalTxn* txn);

  // The store's backing objects: every object the chunk tree names, and the
  // store's own.
  // REQUIRES: called inside a fiber (and for the static forms).
  TSK_ReturnStatus GetObjList(KOLMUUIDSet* objects);
  static TSK_ReturnStatus GetObjList(const ZARNUUID& uuid, KOLMChunkStoreContext* server,
                                     KOLMUUIDSet* objects);
  // The objects of the whole instance: of the metadata, data and root
  // stores; of the root store alone when it is a single store.
  static TSK_ReturnStatus GetZARNObjList(KOLMChunkStoreContext* server, KOLMUUIDSet* objects);

  // Shuts the server's physical log down, drops the store and its chunks,
  // then deletes every backing object through the back end in ascending
  // order, going on past failures. Returns the first failure (the status of
  // the deregistration when all deletions succeed). Failures are written to
  // `out`.
  static TSK_ReturnStatus DeleteChunkStore(KOLMChunkStoreContext* server, std::ostream& out,
                                           const ZARNUUID& uuid, bool skipTrees);

  // Deletes the whole instance: the data store, the metadata store, then the
  // root store (the root store alone when it is a single store); stops at
  // the first failure. Progress and failures go to `out`.
  static TSK_ReturnStatus DeleteInstance(KOLMChunkStoreContext* server, std::ostream& out);

  // Writes the store's metadata (the sub-chunks and every concat range but
  // the DataPayload's) into sparse files "<dir>/<object>-<window start>", one
  // per object window of `fileSize` bytes, mode 0600; all-zero 64 KiB slices
  // are skipped. TSK_IO_ERROR for a file that cannot be made, written or
  // closed; a read failure as it is. Progress and failures go to `out`.
  TSK_ReturnStatus DumpMetaToDir(const std::string& dir, uint64_t fileSize, std::ostream& out);

  // The chunk tree's record of concat chunk `type` for `offset`.
  TSK_ReturnStatus LookupConcatExtent(uint8_t type, uint64_t offset, uint64_t length,
                                      KOLMConcatExtent* found) override;

  // The store of a chunk that belongs to a chunk store (every chunk store is one).
  static KOLMChunkStore* Of(KOLMChunkStoreCore* core) { return static_cast<KOLMChunkStore*>(core); }
  // The server as the chunk-store registry sees it.
  KOLMChunkStoreContext* GetContext() const;

 private:
  static constexpr int kNumTrees = 17;
  static constexpr uint8_t kFirstTree = 33;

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

  std::unique_ptr<KOLMDurableMapBase> chunkTree_;  // type 46, on the CCMap
  std::unique_ptr<KOLMDurableMapBase> trees_[kNumTrees];  // types 33..49, on the MetaPayload
};
