/*
 * Keeps the chunk registry, health latch and crash points of one store's server and takes its
 * parts down in order. Chunks hash into fixed buckets guarded by the context lock; removal unlinks
 * them under that lock and destroys them after it. The crash-point fields share the lock, with an
 * atomic flag mirroring them for the common unarmed case. Teardown runs from the unmapper to the
 * log, the chunks and last the back end, since each may still use what follows it.
 */
#include "kolm/storage/store_context.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "kolm/platform/log.h"
#include "kolm/runtime/city_hash.h"
#include "kolm/runtime/fiber.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/process_context.h"
#include "kolm/storage/server_controller.h"
#include "kolm/storage/unmapper.h"

namespace {

// One function for every context in the process. The release store and acquire loads let a thread
// that sees the pointer also see what its installer set up before.
std::atomic<KOLMStoreContext::ChunkDestroyFn> gChunkDestroy{nullptr};

}  // namespace

KOLMStoreContext::KOLMStoreContext(KOLMProcessContext* manager, const KOLMParam& param,
                                   const ZARNUUID& uuid)
    : param_(param), manager_(manager) {
  lock_.SetName("KOLMServer");
  // No lock is needed yet because no other fiber can reach the object; the copied parameters may
  // already arm a point.
  UpdateCrashPointArmed();
  SetUUID(uuid);
  // Both constructors get a context whose derived part does not exist yet, so they must not call
  // RootStore or FindDataStore, which are still pure virtual here.
  physicalLog_ = std::make_unique<KOLMPhysicalLog>(this);
  unmapper_ = std::make_unique<KOLMUnmapper>(this);
}

KOLMStoreContext::~KOLMStoreContext() {
  StopUnmapperAndLog();
  // Must precede the back end's exit, because destroying a chunk closes its object.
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
    // Stops the unmapper but keeps the object, so references from GetUnmapper and
    // GetAllocationGate hold until the context is destroyed. The log pointer, in contrast, is null
    // afterwards.
    unmapper_->Stop();
  }
  // The log first: its group may still link cache entries of this server's chunks.
  physicalLog_.reset();
}

// Getter and setter pick the slot by the same flag; changing it while a transaction is set would
// make the getter look in the other slot.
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
  // When several fibers fail at once, the exchange succeeds for exactly one, so only its cause is
  // logged. The latch is already down when the controller hears of it.
  if (!healthy_.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) {
    return;
  }
  Warning("SERVER: %s: server unrecoverable error: %s\n", name_, TSK_ReturnStatusToString(cause));
  if (StopOnFailStop()) {
    GetController()->NotifyServerStop(uuid_);
  }
}

KOLMServerController* KOLMStoreContext::GetController() const {
  const KOLMProcessContext* manager = manager_ != nullptr ? manager_ : KOLMGetProcessContext();
  return manager != nullptr ? manager->GetServerController() : KOLMGetDefaultServerController();
}

void KOLMStoreContext::CheckCrashPoint(KOLMCrashPoint point) {
  if (!crashPointArmed_.load(std::memory_order_acquire)) {
    return;
  }
  KOLMMutexGuard guard(lock_);
  bool crash = false;
  if (param_.crashPoint == point) {
    crash = true;
  } else if (param_.crashPoint == KOLMCrashPoint_Ticks) {
    // The check that finds zero exits: with 2 ticks, two checks count down to 0 and the third ends
    // the process.
    if (param_.crashPointTicks == 0) {
      crash = true;
    } else {
      param_.crashPointTicks--;
    }
  } else if (param_.crashPointTicks != 0) {
    // Leftover ticks drain even with no point armed; once they reach zero, the update below clears
    // the flag and later checks skip the lock.
    param_.crashPointTicks--;
  }
  if (crash) {
    Warning("WARNING: KOLMServer hit crash point %d and is exiting immediately with status %d\n",
            static_cast<int>(point), KOLMCrashPointExitStatus);
    // A crash, not a shutdown: no exit handlers, no flushing.
    _exit(KOLMCrashPointExitStatus);
  }
  UpdateCrashPointArmed();
}

KOLMCrashPoint KOLMStoreContext::StrToCrashPoint(const std::string& name) {
  return name == "createDirEnt" ? KOLMCrashPoint_CreateDirEnt : KOLMCrashPoint_Unknown;
}

void KOLMStoreContext::SetCrashPoint(KOLMCrashPoint point) {
  KOLMMutexGuard guard(lock_);
  param_.crashPoint = point;
  UpdateCrashPointArmed();
}

void KOLMStoreContext::SetCrashPointTicks(uint64_t ticks) {
  KOLMMutexGuard guard(lock_);
  // Count and mode change under one lock, so no check can see tick mode with the old count.
  param_.crashPointTicks = ticks;
  param_.crashPoint = KOLMCrashPoint_Ticks;
  UpdateCrashPointArmed();
}

void KOLMStoreContext::DisableCrashPoint() {
  KOLMMutexGuard guard(lock_);
  param_.crashPoint = KOLMCrashPoint_None;
  UpdateCrashPointArmed();
}

void KOLMStoreContext::UpdateCrashPointArmed() {
  crashPointArmed_.store(param_.crashPoint != KOLMCrashPoint_None || param_.crashPointTicks != 0,
                         std::memory_order_release);
}

uint32_t KOLMStoreContext::ChunkBucket(const ZARNUUID& uuid, uint32_t category, uint8_t type) {
  // Mixes the whole key, so chunks of one UUID usually land in different buckets. A combined hash
  // of 300 gives bucket 300 % 128 = 44.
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

KOLMStoreContext::ChunkDestroyFn KOLMStoreContext::GetChunkDestroyFn() {
  return gChunkDestroy.load(std::memory_order_acquire);
}

KOLMChunk* KOLMStoreContext::FindChunk(const ZARNUUID& uuid, uint32_t category, uint8_t type) {
  // The bucket array has a fixed size, so choosing a bucket needs no lock; reading its entries
  // does.
  const std::vector<ChunkEntry>& bucket = chunkBuckets_[ChunkBucket(uuid, category, type)];
  KOLMMutexGuard guard(lock_);
  for (const ChunkEntry& entry : bucket) {
    if (entry.uuid == uuid && entry.identity.category == category && entry.identity.type == type) {
      // The pointer carries no reference and is good only until the chunk is removed.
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
      // The registry has not taken the chunk, so it stays the caller's to destroy.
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
    // The category and type are unknown here and are part of the hash, so every bucket has to be
    // searched.
    for (std::vector<ChunkEntry>& bucket : chunkBuckets_) {
      for (size_t i = 0; i < bucket.size();) {
        if (bucket[i].uuid != uuid) {
          i++;
          continue;
        }
        // A copy, because the slot is overwritten below while the entry is still needed.
        const ChunkEntry entry = bucket[i];
        const char* typeName = KOLMChunkTypeName(entry.identity);
        Log("SERVER: %s: removing chunk %s: %s -- %s\n", name_, text,
            typeName != nullptr ? typeName : "", KOLMChunkCategoryName(entry.identity.category));
        // Fills the hole with the last entry and leaves `i` in place so that the moved entry is
        // tested too: removing A from [A1, B, A2] gives [A2, B], then [B].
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
  // An empty registry counts as success here, unlike in RemoveChunk.
  return TSK_OK;
}

uint64_t KOLMStoreContext::NumChunks() {
  KOLMMutexGuard guard(lock_);
  return numChunks_;
}

uint32_t KOLMStoreContext::SelectFiberManager(bool task) {
  return GetController()->SelectFiberManager(this, task);
}

void KOLMStoreContext::ReleaseFiberManager(uint32_t index, bool task) {
  GetController()->ReleaseFiberManager(index, this, task);
}

void KOLMStoreContext::ObjectHandles(std::vector<KOLMObjHandleStruct*>* handles) {
  KOLMMutexGuard guard(lock_);
  for (const std::vector<ChunkEntry>& bucket : chunkBuckets_) {
    for (const ChunkEntry& entry : bucket) {
      // This test must come before the cast below, which is valid for raw chunks only.
      if (entry.identity.category != KOLMChunkCategory_Raw || entry.chunk == nullptr) {
        continue;
      }
      KOLMObjHandleStruct* h = static_cast<KOLMRawChunk*>(entry.chunk)->GetHandle();
      // Appends to what the caller passed in, so handles already in the vector are not added
      // again.
      if (h != nullptr && std::find(handles->begin(), handles->end(), h) == handles->end()) {
        handles->push_back(h);
      }
    }
  }
}

void KOLMStoreContext::ListChunks() {
  KOLMMutexGuard guard(lock_);
  for (const std::vector<ChunkEntry>& bucket : chunkBuckets_) {
    for (const ChunkEntry& entry : bucket) {
      const char* typeName = entry.identity.category == KOLMChunkCategory_Raw
                                 ? "Raw"
                                 : KOLMChunkTypeName(entry.identity);
      // The empty string stands in for a null type name, which "%s" must not receive.
      Log("SERVER:  ** Chunk: %s -- %11s -- %s\n", KOLMUUIDText(entry.uuid).text,
          typeName != nullptr ? typeName : "", KOLMChunkCategoryName(entry.identity.category));
    }
  }
}
