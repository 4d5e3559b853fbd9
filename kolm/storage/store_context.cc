#include "kolm/storage/store_context.h"

#include <unistd.h>

#include <utility>

#include "kolm/platform/log.h"
#include "kolm/runtime/city_hash.h"
#include "kolm/runtime/fiber.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/unmapper.h"

namespace {

std::atomic<KOLMStoreContext::ChunkDestroyFn> gChunkDestroy{nullptr};

// Placements of server fibers on the I/O managers of the process, shared by
// all servers so that their background tasks spread out.
struct FiberPlacement {
  KOLMMutex mutex;  // "fiber-scheduler"
  std::vector<uint32_t> conns;
  std::vector<uint32_t> tasks;
};

FiberPlacement& Placement() {
  static FiberPlacement* placement = [] {
    FiberPlacement* p = new FiberPlacement();
    p->mutex.SetName("fiber-scheduler");
    return p;
  }();
  return *placement;
}

}  // namespace

KOLMStoreContext::KOLMStoreContext(KOLMProcessContext* manager, const KOLMParam& param,
                                   const ZARNUUID& uuid)
    : param_(param), manager_(manager) {
  lock_.SetName("KOLMServer");
  SetUUID(uuid);
  physicalLog_ = std::make_unique<KOLMPhysicalLog>(this);
  unmapper_ = std::make_unique<KOLMUnmapper>(this);
}

KOLMStoreContext::~KOLMStoreContext() {
  StopUnmapperAndLog();
  RemoveAllChunks();
  if (backend_ != nullptr) {
    backend_->BackendExit();
    delete backend_;
    backend_ = nullptr;
  }
}

KOLMAllocationGate& KOLMStoreContext::GetAllocationGate() { return *unmapper_; }

void KOLMStoreContext::StopUnmapperAndLog() {
  // Its fiber works on this server's stores and log.
  if (unmapper_ != nullptr) {
    unmapper_->Stop();
  }
  // The log first: its group may still link cache entries of this server's chunks.
  physicalLog_.reset();
}

KOLMPhysicalTxn* KOLMStoreContext::GetFiberLocalPtxn() const {
  return param_.isLowerInLayeredBE ? KOLMFiber::GetLowFsPtxn() : KOLMFiber::GetPtxn();
}

void KOLMStoreContext::SetFiberLocalPtxn(KOLMPhysicalTxn* txn) const {
  if (param_.isLowerInLayeredBE) {
    KOLMFiber::SetLowFsPtxn(txn);
  } else {
    KOLMFiber::SetPtxn(txn);
  }
}

void KOLMStoreContext::SetUUID(const ZARNUUID& uuid) {
  uuid_ = uuid;
  KOLMUUIDUnparse(uuid_, name_);
}

void KOLMStoreContext::FailStop(TSK_ReturnStatus cause) {
  bool expected = true;
  if (!healthy_.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) {
    return;
  }
  Warning("SERVER: %s: server unrecoverable error: %s\n", name_, TSK_ReturnStatusToString(cause));
  StopRequestFn request;
  {
    KOLMMutexGuard guard(lock_);
    request = stopRequest_;
  }
  if (request) {
    request(this);
  }
}

void KOLMStoreContext::SetStopRequestFn(StopRequestFn fn) {
  KOLMMutexGuard guard(lock_);
  stopRequest_ = std::move(fn);
}

void KOLMStoreContext::CheckCrashPoint(KOLMCrashPoint point) {
  KOLMMutexGuard guard(lock_);
  bool crash = false;
  if (param_.crashPoint == point) {
    crash = true;
  } else if (param_.crashPoint == KOLMCrashPoint_Ticks) {
    if (param_.crashPointTicks == 0) {
      crash = true;
    } else {
      param_.crashPointTicks--;
    }
  } else if (param_.crashPointTicks != 0) {
    param_.crashPointTicks--;
  }
  if (crash) {
    Warning("WARNING: KOLMServer hit crash point %d and is exiting immediately with status %d\n",
            static_cast<int>(point), KOLMCrashPointExitStatus);
    // A crash, not a shutdown: no exit handlers, no flushing.
    _exit(KOLMCrashPointExitStatus);
  }
}

void KOLMStoreContext::SetCrashPointTicks(uint64_t ticks) {
  KOLMMutexGuard guard(lock_);
  param_.crashPointTicks = ticks;
  param_.crashPoint = KOLMCrashPoint_Ticks;
}

void KOLMStoreContext::DisableCrashPoint() {
  KOLMMutexGuard guard(lock_);
  param_.crashPoint = KOLMCrashPoint_None;
}

uint32_t KOLMStoreContext::ChunkBucket(const ZARNUUID& uuid, uint32_t category, uint8_t type) {
  uint64_t hash = CityHash_HashQuads(uuid.words, 2) ^ CityHash64(&type, sizeof(type)) ^
                  CityHash64(&category, sizeof(category));
  return static_cast<uint32_t>(hash % kChunkBuckets);
}

void KOLMStoreContext::DestroyChunk(KOLMChunk* chunk) {
  ChunkDestroyFn destroy = gChunkDestroy.load(std::memory_order_acquire);
  if (destroy != nullptr) {
    destroy(chunk);
  }
}

void KOLMStoreContext::SetChunkDestroyFn(ChunkDestroyFn fn) {
  gChunkDestroy.store(fn, std::memory_order_release);
}

KOLMChunk* KOLMStoreContext::FindChunk(const ZARNUUID& uuid, uint32_t category, uint8_t type) {
  const std::vector<ChunkEntry>& bucket = chunkBuckets_[ChunkBucket(uuid, category, type)];
  KOLMMutexGuard guard(lock_);
  for (const ChunkEntry& entry : bucket) {
    if (entry.uuid == uuid && entry.identity.category == category && entry.identity.type == type) {
      return entry.chunk;
    }
  }
  return nullptr;
}

bool KOLMStoreContext::InsertChunk(KOLMChunk* chunk, const ZARNUUID& uuid,
                                   KOLMChunkIdentity identity) {
  std::vector<ChunkEntry>& bucket =
      chunkBuckets_[ChunkBucket(uuid, identity.category, identity.type)];
  KOLMMutexGuard guard(lock_);
  for (const ChunkEntry& entry : bucket) {
    if (entry.uuid == uuid && entry.identity == identity) {
      return false;
    }
  }
  bucket.push_back({uuid, identity, chunk});
  numChunks_++;
  return true;
}

TSK_ReturnStatus KOLMStoreContext::RemoveChunk(const ZARNUUID& uuid) {
  char text[KOLMUUIDTextBufferSize];
  KOLMUUIDUnparse(uuid, text);
  Log("SERVER: %s: Removing all chunks w/ uuid %s\n", name_, text);
  std::vector<KOLMChunk*> removed;
  {
    KOLMMutexGuard guard(lock_);
    for (std::vector<ChunkEntry>& bucket : chunkBuckets_) {
      for (size_t i = 0; i < bucket.size();) {
        if (bucket[i].uuid != uuid) {
          i++;
          continue;
        }
        const ChunkEntry entry = bucket[i];
        const char* typeName = KOLMChunkTypeName(entry.identity);
        Log("SERVER: %s: removing chunk %s: %s -- %s\n", name_, text,
            typeName != nullptr ? typeName : "", KOLMChunkCategoryName(entry.identity.category));
        bucket[i] = bucket.back();
        bucket.pop_back();
        numChunks_--;
        removed.push_back(entry.chunk);
      }
    }
  }
  // Outside the lock: a chunk's destructor closes its object.
  for (KOLMChunk* chunk : removed) {
    DestroyChunk(chunk);
  }
  return removed.empty() ? TSK_NOT_FOUND : TSK_OK;
}

TSK_ReturnStatus KOLMStoreContext::RemoveAllChunks() {
  std::vector<KOLMChunk*> removed;
  {
    KOLMMutexGuard guard(lock_);
    for (std::vector<ChunkEntry>& bucket : chunkBuckets_) {
      for (const ChunkEntry& entry : bucket) {
        removed.push_back(entry.chunk);
      }
      numChunks_ -= bucket.size();
      bucket.clear();
    }
  }
  for (KOLMChunk* chunk : removed) {
    DestroyChunk(chunk);
  }
  return TSK_OK;
}

uint64_t KOLMStoreContext::NumChunks() {
  KOLMMutexGuard guard(lock_);
  return numChunks_;
}

uint32_t KOLMStoreContext::SelectFiberManager(bool task) {
  FiberPlacement& placement = Placement();
  const uint32_t n = KOLMFiber_GetIOManagers();
  KOLMMutexGuard guard(placement.mutex);
  if (placement.conns.size() < n) {
    placement.conns.resize(n, 0);
    placement.tasks.resize(n, 0);
  }
  // With eight managers, manager 0 is kept for the domain root.
  const bool reserve = param_.reserveRootManager && n == 8;
  uint32_t best = 0;
  if (!(reserve && param_.domainRoot) && n > 1) {
    const uint32_t first = reserve ? 1 : 0;
    best = first;
    uint64_t bestLoad = placement.conns[first] + placement.tasks[first];
    for (uint32_t i = first + 1; i < n && bestLoad != 0; i++) {
      const uint64_t load = placement.conns[i] + placement.tasks[i];
      if (load < bestLoad) {
        best = i;
        bestLoad = load;
      }
    }
  }
  if (best < placement.conns.size()) {
    (task ? placement.tasks : placement.conns)[best]++;
  }
  return best;
}

void KOLMStoreContext::ReleaseFiberManager(uint32_t index, bool task) {
  FiberPlacement& placement = Placement();
  KOLMMutexGuard guard(placement.mutex);
  if (index >= placement.conns.size()) {
    return;
  }
  uint32_t& count = (task ? placement.tasks : placement.conns)[index];
  if (count > 0) {
    count--;
  }
}

void KOLMStoreContext::ListChunks() {
  KOLMMutexGuard guard(lock_);
  for (const std::vector<ChunkEntry>& bucket : chunkBuckets_) {
    for (const ChunkEntry& entry : bucket) {
      const char* typeName = entry.identity.category == KOLMChunkCategory_Raw
                                 ? "Raw"
                                 : KOLMChunkTypeName(entry.identity);
      Log("SERVER:  ** Chunk: %s -- %11s -- %s\n", KOLMUUIDText(entry.uuid).text,
          typeName != nullptr ? typeName : "", KOLMChunkCategoryName(entry.identity.category));
    }
  }
}
