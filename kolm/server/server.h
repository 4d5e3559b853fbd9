// KOLMServer: one file-system instance, serving the volume store named by the
// UUID of its root chunk store. Every storage operation reaches its parameters,
// back end, chunk registry and health through it. Thread-safe: the registry,
// reference count and crash-point fields are guarded by the server lock; the
// healthy flag is atomic; param_ is otherwise changed only while starting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "kolm/logical/llog.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/server/aio_stat_entry.h"
#include "kolm/server/param.h"
#include "kolm/storage/chunk_identity.h"

class KOLMBlockCache;
class KOLMChunk;
class KOLMChunkStore;
class KOLMDataCache;
class KOLMManager;
class KOLMPhysicalLog;
class KOLMPhysicalTxn;
class KOLMUnmapper;
struct KOLMBlockCacheEntOpaque;
namespace KOLMObjStoreBackend {
class Backend;
}

// Exit status of a process that hits an armed crash point.
constexpr int KOLMCrashPointExitStatus = 42;

class KOLMServer {
 public:
  enum State : uint32_t {
    INIT = 0,
    RUNNING = 1,
    STOPPING = 2,
  };

  // Destroys a chunk that leaves the registry (its virtual destructor closes
  // it). Installed once by the chunk layer; until then removed chunks are
  // only unlinked.
  using ChunkDestroyFn = void (*)(KOLMChunk* chunk);
  // Asks the controller to stop a server; called once, by FailStop.
  using StopRequestFn = std::function<void(KOLMServer* server)>;

  KOLMServer(KOLMManager* manager, const KOLMParam& param, const ZARNUUID& uuid);
  // Destroys every chunk still registered and the back end.
  ~KOLMServer();
  KOLMServer(const KOLMServer&) = delete;
  KOLMServer& operator=(const KOLMServer&) = delete;

  // Opens the store and its logs: replays the physical log, opens the root
  // chunk store, then opens (and replays) the logical log; RUNNING on
  // success. Each step is skipped when its skip parameter is set.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus Start();
  // Closes the logical log (flushing it unless `softCrash`), then the
  // physical log; the first failure is returned.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus Stop(bool softCrash);

  // The server's logical log.
  KOLMLogical::LLog* GetLLog() { return &llog_; }
  const KOLMLogical::LLog* GetLLog() const { return &llog_; }
  // Client requests are refused while the logical log holds a failure.
  bool AdmitsRequests() const { return llog_.Status() == TSK_OK; }

  // The id of the most recent snapshot taken on this server (0 at start);
  // new file-system tree nodes carry it as their stamp.
  uint64_t GetLatestSnapId() const { return latestSnapId_.load(std::memory_order_acquire); }
  void SetLatestSnapId(uint64_t id) { latestSnapId_.store(id, std::memory_order_release); }

  static const char* StateName(State state);
  State GetState() const { return state_.load(std::memory_order_acquire); }
  // Logs the change; refuses no transition.
  void SetState(State state);

  // Takes a reference while RUNNING; false (count unchanged) otherwise.
  bool IncRefCount();
  void DecRefCount();
  uint32_t GetRefCount();

  // Stores the UUID and prints it into the name.
  void SetUUID(const ZARNUUID& uuid);
  const ZARNUUID& GetUUID() const { return uuid_; }
  // The UUID text: the "%s" of the server's log lines.
  const char* GetName() const { return name_; }
  KOLMManager* GetManager() const { return manager_; }
  AIOStatEntry* GetAIOStat() { return &aioStat_; }
  uint32_t GetFeatureBits() const { return featureBits_; }
  KOLMChunkStore* GetRootChunkStore() const { return rootChunkStore_; }
  // The DataPayload size of the last store opened that has one.
  uint64_t GetDataPayloadSize() const { return dataPayloadSize_.load(std::memory_order_acquire); }
  // Data payload growth records the grown size.
  void SetDataPayloadSize(uint64_t bytes) {
    dataPayloadSize_.store(bytes, std::memory_order_release);
  }
  // Set while the server replays its logs: a double free of data blocks is
  // then a replayed one.
  bool InLogRecovery() const { return inLogRecovery_.load(std::memory_order_acquire); }
  void SetInLogRecovery(bool recovering) {
    inLogRecovery_.store(recovering, std::memory_order_release);
  }
  // The server's unmapper: its fiber, its window, the unmap mutex.
  KOLMUnmapper& GetUnmapper() { return *unmapper_; }

  // The server owns its back end: the destructor calls BackendExit and
  // deletes it. Set once, while the server is built.
  void SetBackend(KOLMObjStoreBackend::Backend* backend) { backend_ = backend; }
  KOLMObjStoreBackend::Backend* GetBackend() const { return backend_; }

  // False once FailStop ran: the server must take no new work.
  bool IsHealthy() const { return healthy_.load(std::memory_order_acquire); }
  // Marks the server unhealthy after a failure it cannot survive; only the
  // first call logs and asks the controller to stop the server.
  void FailStop(TSK_ReturnStatus cause);
  void SetStopRequestFn(StopRequestFn fn);

  // Test crash points: ends the process at once with KOLMCrashPointExitStatus
  // when `point` is armed, or in tick mode when the count has run out;
  // otherwise counts one tick down.
  void CheckCrashPoint(KOLMCrashPoint point);
  // Arms tick mode with `ticks` checks to go.
  void SetCrashPointTicks(uint64_t ticks);
  // Disarms the point; the tick count stays.
  void DisableCrashPoint();

  // Chunk registry, keyed by (UUID, category, type). The registry owns what
  // it holds. `uuid` and `identity` must be those of the chunk.
  KOLMChunk* FindChunk(const ZARNUUID& uuid, uint32_t category, uint8_t type);
  // False, and nothing changes, when a chunk with the same key is registered.
  bool InsertChunk(KOLMChunk* chunk, const ZARNUUID& uuid, KOLMChunkIdentity identity);
  // Removes and destroys every chunk with that UUID; TSK_NOT_FOUND if none.
  TSK_ReturnStatus RemoveChunk(const ZARNUUID& uuid);
  // Removes and destroys every chunk.
  TSK_ReturnStatus RemoveAllChunks();
  uint64_t NumChunks();
  static void SetChunkDestroyFn(ChunkDestroyFn fn);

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

  // A fiber-manager index for a background fiber of this server (`task` is
  // true for background tasks, false for connections), the least loaded I/O
  // manager; every selection is given back by one release.
  uint32_t SelectFiberManager(bool task);
  void ReleaseFiberManager(uint32_t index, bool task);

  // The fiber's current physical transaction: the lower file system of a
  // layered back end keeps its own slot, so that it can run inside the upper
  // server's transaction on the same fiber.
  // REQUIRES: called inside a fiber.
  KOLMPhysicalTxn* GetFiberLocalPtxn() const;
  void SetFiberLocalPtxn(KOLMPhysicalTxn* txn) const;

  // The process's caches, owned by the process manager's cache set.
  KOLMBlockCache* GetBlockCache() const;
  KOLMDataCache* GetDataCache() const;

  // The server's physical log, made with the server and owned by it.
  KOLMPhysicalLog* GetPhysicalLog() const { return physicalLog_.get(); }

  // Copy of the parameters; Start replaces the block-size fields from the
  // store; the crash-point fields change under the server lock.
  KOLMParam param_;

 private:
  struct ChunkEntry {
    ZARNUUID uuid;
    KOLMChunkIdentity identity;
    KOLMChunk* chunk;
  };
  static constexpr uint32_t kChunkBuckets = 128;
  static uint32_t ChunkBucket(const ZARNUUID& uuid, uint32_t category, uint8_t type);
  static void DestroyChunk(KOLMChunk* chunk);

  static constexpr uint32_t kStoreBuckets = 16;
  static uint32_t StoreBucket(const ZARNUUID& uuid);
  KOLMChunkStore* LookupStoreLocked(const ZARNUUID& uuid);

  KOLMChunkStore* rootChunkStore_ = nullptr;  // owned by the chunk-store registry
  std::unique_ptr<KOLMUnmapper> unmapper_;
  std::atomic<uint64_t> dataPayloadSize_{0};
  std::atomic<bool> inLogRecovery_{false};
  std::vector<KOLMChunkStore*> storeBuckets_[kStoreBuckets];  // under lock_
  uint64_t numStores_ = 0;                                    // under lock_
  std::set<ZARNUUID> openingStores_;                          // under lock_
  KOLMCond openingCond_;                                      // with lock_
  std::unique_ptr<KOLMPhysicalLog> physicalLog_;
  KOLMManager* manager_;  // not owned
  KOLMObjStoreBackend::Backend* backend_ = nullptr;
  AIOStatEntry aioStat_;
  ZARNUUID uuid_;
  char name_[KOLMUUIDTextBufferSize] = {};
  std::atomic<State> state_{INIT};
  KOLMMutex lock_;  // "KOLMServer"
  uint32_t refCount_ = 0;
  std::atomic<bool> healthy_{true};
  uint32_t featureBits_ = 0;
  std::vector<ChunkEntry> chunkBuckets_[kChunkBuckets];
  uint64_t numChunks_ = 0;
  KOLMMutex stopRequestLock_;
  StopRequestFn stopRequest_;
  std::atomic<uint64_t> latestSnapId_{0};
  // Closed (Stop) before the server goes; its caches point into the stores.
  KOLMLogical::LLog llog_;
};

// When a chunk store was made: seconds and nanoseconds from its chunk header.
// Zero (logged) when the header cannot be read.
struct KOLMChunkStoreTime {
  uint64_t sec = 0;
  uint32_t nsec = 0;
  friend auto operator<=>(const KOLMChunkStoreTime&, const KOLMChunkStoreTime&) = default;
};
// REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMChunkStoreCreateTime(KOLMChunkStore* store, KOLMChunkStoreTime* time);
