// KOLMStoreContext: what the storage layers below the server need of the
// instance serving one volume store, the store named by the UUID of its root
// chunk store: its parameters, name, back end, chunk registry, caches,
// physical log, unmapper, health and crash points. The server derives from it
// (through the chunk-store and logical contexts above). Thread-safe: the
// registry and crash-point fields are guarded by the context lock; the healthy
// flag is atomic; param_ is otherwise changed only while starting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kolm/runtime/aio_stat_entry.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/chunk_identity.h"
#include "kolm/storage/param.h"

class KOLMAllocationGate;
class KOLMBlockCache;
class KOLMChunk;
class KOLMChunkStoreCore;
class KOLMDataCache;
class KOLMPhysicalLog;
class KOLMPhysicalTxn;
class KOLMProcessContext;
class KOLMServerController;
class KOLMUnmapper;
struct KOLMObjHandleStruct;
namespace KOLMObjStoreBackend {
class Backend;
}

// Exit status of a process that hits an armed crash point.
constexpr int KOLMCrashPointExitStatus = 42;

class KOLMStoreContext {
 public:
  // Destroys a chunk that leaves the registry (its virtual destructor closes
  // it). Installed once by the chunk layer; until then removed chunks are
  // only unlinked.
  using ChunkDestroyFn = void (*)(KOLMChunk* chunk);

  // Stops the unmapper and closes the physical log (unless a context above
  // did), then destroys every chunk still registered and the back end.
  virtual ~KOLMStoreContext();
  KOLMStoreContext(const KOLMStoreContext&) = delete;
  KOLMStoreContext& operator=(const KOLMStoreContext&) = delete;

  // The id of the most recent snapshot taken on this server (0 at start);
  // new file-system tree nodes carry it as their stamp.
  uint64_t GetLatestSnapId() const { return latestSnapId_.load(std::memory_order_acquire); }
  void SetLatestSnapId(uint64_t id) { latestSnapId_.store(id, std::memory_order_release); }

  // Stores the UUID and prints it into the name.
  void SetUUID(const ZARNUUID& uuid);
  const ZARNUUID& GetUUID() const { return uuid_; }
  // The UUID text: the "%s" of the server's log lines.
  const char* GetName() const { return name_; }
  KOLMProcessContext* GetManager() const { return manager_; }
  AIOStatEntry* GetAIOStat() { return &aioStat_; }
  // The store's feature bits (KOLMFeatureRefTreeLite: the reference-count
  // tree in lite mode), the root chunk header's featureCompat as the server
  // caches it. Set before the store takes work; the server's SetFeatureBits
  // is the upgrade that changes the store.
  uint32_t GetFeatureBits() const { return featureBits_.load(std::memory_order_relaxed); }
  void SetCachedFeatureBits(uint32_t bits) { featureBits_.store(bits, std::memory_order_relaxed); }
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
  // The unmapper as data-block allocation sees it.
  KOLMAllocationGate& GetAllocationGate();
  // The unmapper's periodic report of its statistics, called on its fiber
  // with none of its locks held; the server logs the record. Does nothing
  // here.
  virtual void ReportUnmapStats() {}

  // The server owns its back end: the destructor calls BackendExit and
  // deletes it. Set once, while the server is built.
  void SetBackend(KOLMObjStoreBackend::Backend* backend) { backend_ = backend; }
  KOLMObjStoreBackend::Backend* GetBackend() const { return backend_; }

  // The fail-stop latch: true until FailStop; while set the server is usable.
  bool IsHealthy() const { return healthy_.load(std::memory_order_acquire); }
  // Clears the latch after a failure the server cannot survive; only the
  // call that cleared it logs and asks the controller to stop the server
  // (NotifyServerStop) when StopOnFailStop says so. Later calls do nothing.
  void FailStop(TSK_ReturnStatus cause);
  // Whether a fail-stop asks the controller to stop the store's servers;
  // true here.
  virtual bool StopOnFailStop() const { return true; }

  // The controller of the process's servers: the manager's (or the process
  // context's), else the default one.
  KOLMServerController* GetController() const;

  // Test crash points, in param_.crashPoint and param_.crashPointTicks (a
  // server starts with the manager's). Ends the process at once with
  // KOLMCrashPointExitStatus when `point` is armed, or in tick mode when the
  // count has run out; otherwise counts one tick down (in any mode). With
  // nothing armed and no ticks left it is one atomic load.
  void CheckCrashPoint(KOLMCrashPoint point);
  // The point a crash-point name arms: "createDirEnt" gives
  // KOLMCrashPoint_CreateDirEnt, any other name KOLMCrashPoint_Unknown.
  static KOLMCrashPoint StrToCrashPoint(const std::string& name);
  // Arms `point`; the tick count stays.
  void SetCrashPoint(KOLMCrashPoint point);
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
  // Chunks leave the registry under the context lock and are destroyed
  // after it is released (a destructor closes its object).
  TSK_ReturnStatus RemoveChunk(const ZARNUUID& uuid);
  // Removes and destroys every chunk, as RemoveChunk does.
  TSK_ReturnStatus RemoveAllChunks();
  uint64_t NumChunks();
  // The open object handle of every raw chunk, each once.
  void ObjectHandles(std::vector<KOLMObjHandleStruct*>* handles);
  static void SetChunkDestroyFn(ChunkDestroyFn fn);
  static ChunkDestroyFn GetChunkDestroyFn();
  // Logs the chunk registry.
  void ListChunks();

  // What the chunk layer needs of the chunk-store registry above it: the root
  // chunk store (null until it is registered) and the data store of index
  // `dcsIndex` (TSK_NOT_FOUND when there is none).
  // REQUIRES: FindDataStore is called inside a fiber.
  virtual KOLMChunkStoreCore* RootStore() const = 0;
  virtual TSK_ReturnStatus FindDataStore(uint64_t dcsIndex, KOLMChunkStoreCore** store) = 0;

  // A fiber-manager index for a background fiber of this server (`task` is
  // true for background tasks, false for connections), chosen by the
  // controller; every selection is given back by one release.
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
  // store; the crash-point fields change under the context lock, through the
  // crash-point calls above only.
  KOLMParam param_;

 protected:
  // Built only as the base of the contexts above (and so of a server).
  KOLMStoreContext(KOLMProcessContext* manager, const KOLMParam& param, const ZARNUUID& uuid);

  // Stops the unmapper's fiber and closes the physical log: its group may
  // still link cache entries of this server's chunks. Contexts above call it
  // before they take down what sits on the chunks; again, it does nothing.
  void StopUnmapperAndLog();

  ZARNUUID uuid_;
  char name_[KOLMUUIDTextBufferSize] = {};
  KOLMMutex lock_;  // "KOLMServer"
  std::atomic<uint64_t> dataPayloadSize_{0};

 private:
  struct ChunkEntry {
    ZARNUUID uuid;
    KOLMChunkIdentity identity;
    KOLMChunk* chunk;
  };
  static constexpr uint32_t kChunkBuckets = 128;
  static uint32_t ChunkBucket(const ZARNUUID& uuid, uint32_t category, uint8_t type);
  static void DestroyChunk(KOLMChunk* chunk);
  // crashPointArmed_ from the crash-point fields.
  // REQUIRES: lock_ is held, or the context is being built.
  void UpdateCrashPointArmed();

  std::unique_ptr<KOLMUnmapper> unmapper_;
  std::atomic<bool> inLogRecovery_{false};
  std::unique_ptr<KOLMPhysicalLog> physicalLog_;
  KOLMProcessContext* manager_;  // not owned
  KOLMObjStoreBackend::Backend* backend_ = nullptr;
  AIOStatEntry aioStat_;
  std::atomic<bool> healthy_{true};
  std::atomic<uint32_t> featureBits_{0};
  std::vector<ChunkEntry> chunkBuckets_[kChunkBuckets];
  uint64_t numChunks_ = 0;
  // Whether a crash point is armed or ticks are left, so that CheckCrashPoint
  // takes the lock only then; changed with the crash-point fields.
  std::atomic<bool> crashPointArmed_{false};
  std::atomic<uint64_t> latestSnapId_{0};
};
