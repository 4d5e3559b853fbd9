// KOLMChunkStoreContext: the store context with the chunk-store registry, what
// the chunk stores, the allocators above the typed trees and the layers above
// them need of the server. The registry owns the stores it holds and shares the
// context lock with the chunk registry below.
#pragma once

#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/store_context.h"

class KOLMChunkStore;

class KOLMChunkStoreContext : public KOLMStoreContext {
 public:
  // Stops the unmapper and the physical log, then destroys every registered
  // store (their trees sit on the chunks the context below destroys).
  ~KOLMChunkStoreContext() override;

  // The context of a store context: every store context is built as part of
  // a server, which derives from this one (the constructors are protected).
  static KOLMChunkStoreContext* Of(KOLMStoreContext* context) {
    return static_cast<KOLMChunkStoreContext*>(context);
  }

  KOLMChunkStore* GetRootChunkStore() const { return rootChunkStore_; }

  // Chunk-store registry, keyed by the store's UUID; it owns what it holds.
  // The registered store of `uuid`, opened and registered on first use
  // (AddChunkStore). Concurrent first look-ups open the store once: the
  // others wait for that open and take its store (or try again when it
  // failed). *store is null on failure.
  // REQUIRES: called inside a fiber (all the look-ups that may open a store).
  TSK_ReturnStatus FindChunkStore(const ZARNUUID& uuid, KOLMChunkStore** store, bool skipTrees);
  // Opens the store (Init, RetrieveType, concat chunks, chunk tree, its
  // trees unless `skipTrees`, its objects, the DataPayload size) and
  // registers it; TSK_EXISTS when it was registered meanwhile. A failed open
  // destroys the store. `store` may be null.
  TSK_ReturnStatus AddChunkStore(const ZARNUUID& uuid, KOLMChunkStore** store, bool skipTrees);
  // False, nothing changed, when a store of that UUID is registered. The
  // store of the server's UUID becomes the root chunk store.
  bool InsertChunkStore(KOLMChunkStore* store);
  // Unlinks the store (the caller owns it then); TSK_NOT_FOUND when it was
  // not registered.
  TSK_ReturnStatus RemoveChunkStore(KOLMChunkStore* store);
  // Destroys every registered store, outside the server lock.
  TSK_ReturnStatus RemoveAllChunkStores();
  uint64_t NumChunkStores();
  // The registered stores whose type byte shares a bit with `typeBits`, in
  // registry order, copied under the server lock; nothing is opened.
  std::vector<KOLMChunkStore*> RegisteredChunkStores(uint8_t typeBits);
  // Logs both registries.
  void ListAll();
  // The first metadata store of the root store's MCS tree.
  TSK_ReturnStatus FindMetaChunkStore(KOLMChunkStore** store);
  // Every metadata store, earliest created first.
  TSK_ReturnStatus FindAllMetaChunkStore(std::vector<KOLMChunkStore*>* stores);
  // The data store of index `dcsIndex` in the root store's DCS index tree;
  // TSK_NOT_FOUND when there is none.
  TSK_ReturnStatus FindDataChunkStore(uint64_t dcsIndex, KOLMChunkStore** store);
  TSK_ReturnStatus FindAllDataChunkStore(std::unordered_map<KOLMChunkStore*, uint64_t>* stores);
  // Splits a data block number: its high bits (above param_.maxDCSShift)
  // name the data store, the rest is the block in it (when `offset` is given).
  TSK_ReturnStatus DCSBlkNumInfo(uint64_t blockNumber, KOLMChunkStore** store, uint64_t* offset);

  KOLMChunkStoreCore* RootStore() const override;
  TSK_ReturnStatus FindDataStore(uint64_t dcsIndex, KOLMChunkStoreCore** store) override;

 protected:
  KOLMChunkStoreContext(KOLMProcessContext* manager, const KOLMParam& param, const ZARNUUID& uuid);

 private:
  static constexpr uint32_t kStoreBuckets = 16;
  static uint32_t StoreBucket(const ZARNUUID& uuid);
  KOLMChunkStore* LookupStoreLocked(const ZARNUUID& uuid);
  // Drops FindDataChunkStore's kept answer: the registry changes.
  void ForgetDataStoreLocked();

  KOLMChunkStore* rootChunkStore_ = nullptr;                  // owned by the registry
  std::vector<KOLMChunkStore*> storeBuckets_[kStoreBuckets];  // under lock_
  uint64_t numStores_ = 0;                                    // under lock_
  std::set<ZARNUUID> openingStores_;                          // under lock_
  KOLMCond openingCond_;                                      // with lock_
  // FindDataChunkStore's last answer, kept while the registry is unchanged (the index tree
  // is written only when the store is formatted); all under lock_.
  uint64_t registryChanges_ = 0;
  uint64_t dcsCachedIndex_ = 0;
  KOLMChunkStore* dcsCached_ = nullptr;
};

// When a chunk store was made: seconds and nanoseconds from its chunk header.
// Zero (logged) when the header cannot be read.
struct KOLMChunkStoreTime {
  uint64_t sec = 0;
  uint32_t nsec = 0;
  friend auto operator<=>(const KOLMChunkStoreTime&, const KOLMChunkStoreTime&) = default;
};
// REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMChunkStoreCreateTime(KOLMChunkStoreCore* store, KOLMChunkStoreTime* time);
