#include "kolm/server/server.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "kolm/platform/log.h"
#include "kolm/runtime/city_hash.h"
#include "kolm/runtime/fiber.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/chunk_store.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/storage/unmapper.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/tree_instances.h"

namespace {

std::atomic<KOLMServer::ChunkDestroyFn> gChunkDestroy{nullptr};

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

KOLMServer::KOLMServer(KOLMManager* manager, const KOLMParam& param, const ZARNUUID& uuid)
    : param_(param), manager_(manager) {
  lock_.SetName("KOLMServer");
  SetUUID(uuid);
  physicalLog_ = std::make_unique<KOLMPhysicalLog>(this);
  unmapper_ = std::make_unique<KOLMUnmapper>(this);
}

KOLMServer::~KOLMServer() {
  // Its fiber works on this server's stores and log.
  unmapper_->Stop();
  // The log first: its group may still link cache entries of this server's chunks.
  physicalLog_.reset();
  // The stores' trees sit on the chunks.
  RemoveAllChunkStores();
  RemoveAllChunks();
  if (backend_ != nullptr) {
    backend_->BackendExit();
    delete backend_;
    backend_ = nullptr;
  }
}

TSK_ReturnStatus KOLMServer::Start() {
  TSK_ReturnStatus status = TSK_OK;
  if (!param_.skipPlog) {
    status = physicalLog_->Open(GetBlockCache(), uuid_);
    if (status != TSK_OK) {
      Log("SERVER: %s: physical log open failed: %s\n", name_, TSK_ReturnStatusToString(status));
      return status;
    }
  }
  KOLMChunkStore* root = nullptr;
  status = FindChunkStore(uuid_, &root, false);
  if (status != TSK_OK) {
    Log("SERVER: %s: root chunk store open failed: %s\n", name_, TSK_ReturnStatusToString(status));
    return status;
  }
  if (!param_.skipLlog) {
    status = llog_.Open(this);
    if (status != TSK_OK) {
      Log("SERVER: %s: logical log open failed: %s\n", name_, TSK_ReturnStatusToString(status));
      return status;
    }
  }
  SetState(RUNNING);
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::Stop(bool softCrash) {
  SetState(STOPPING);
  TSK_ReturnStatus status = llog_.Exit(softCrash);
  if (physicalLog_->isOpen()) {
    const TSK_ReturnStatus s = physicalLog_->Exit();
    if (status == TSK_OK) {
      status = s;
    }
  }
  return status;
}

KOLMPhysicalTxn* KOLMServer::GetFiberLocalPtxn() const {
  return param_.isLowerInLayeredBE ? KOLMFiber::GetLowFsPtxn() : KOLMFiber::GetPtxn();
}

void KOLMServer::SetFiberLocalPtxn(KOLMPhysicalTxn* txn) const {
  if (param_.isLowerInLayeredBE) {
    KOLMFiber::SetLowFsPtxn(txn);
  } else {
    KOLMFiber::SetPtxn(txn);
  }
}

const char* KOLMServer::StateName(State state) {
  switch (state) {
    case INIT:
      return "INIT";
    case RUNNING:
      return "RUNNING";
    case STOPPING:
      return "STOPPING";
  }
  return "XXX Unknown state";
}

void KOLMServer::SetState(State state) {
  State old = state_.exchange(state, std::memory_order_acq_rel);
  Log("SERVER: %s: state is %s (was %s).\n", name_, StateName(state), StateName(old));
}

bool KOLMServer::IncRefCount() {
  KOLMMutexGuard guard(lock_);
  if (GetState() != RUNNING) {
    return false;
  }
  refCount_++;
  return true;
}

void KOLMServer::DecRefCount() {
  KOLMMutexGuard guard(lock_);
  refCount_--;
}

uint32_t KOLMServer::GetRefCount() {
  KOLMMutexGuard guard(lock_);
  return refCount_;
}

void KOLMServer::SetUUID(const ZARNUUID& uuid) {
  uuid_ = uuid;
  KOLMUUIDUnparse(uuid_, name_);
}

void KOLMServer::FailStop(TSK_ReturnStatus cause) {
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

void KOLMServer::SetStopRequestFn(StopRequestFn fn) {
  KOLMMutexGuard guard(lock_);
  stopRequest_ = std::move(fn);
}

void KOLMServer::CheckCrashPoint(KOLMCrashPoint point) {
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

void KOLMServer::SetCrashPointTicks(uint64_t ticks) {
  KOLMMutexGuard guard(lock_);
  param_.crashPointTicks = ticks;
  param_.crashPoint = KOLMCrashPoint_Ticks;
}

void KOLMServer::DisableCrashPoint() {
  KOLMMutexGuard guard(lock_);
  param_.crashPoint = KOLMCrashPoint_None;
}

uint32_t KOLMServer::ChunkBucket(const ZARNUUID& uuid, uint32_t category, uint8_t type) {
  uint64_t hash = CityHash_HashQuads(uuid.words, 2) ^ CityHash64(&type, sizeof(type)) ^
                  CityHash64(&category, sizeof(category));
  return static_cast<uint32_t>(hash % kChunkBuckets);
}

void KOLMServer::DestroyChunk(KOLMChunk* chunk) {
  ChunkDestroyFn destroy = gChunkDestroy.load(std::memory_order_acquire);
  if (destroy != nullptr) {
    destroy(chunk);
  }
}

void KOLMServer::SetChunkDestroyFn(ChunkDestroyFn fn) {
  gChunkDestroy.store(fn, std::memory_order_release);
}

KOLMChunk* KOLMServer::FindChunk(const ZARNUUID& uuid, uint32_t category, uint8_t type) {
  const std::vector<ChunkEntry>& bucket = chunkBuckets_[ChunkBucket(uuid, category, type)];
  KOLMMutexGuard guard(lock_);
  for (const ChunkEntry& entry : bucket) {
    if (entry.uuid == uuid && entry.identity.category == category && entry.identity.type == type) {
      return entry.chunk;
    }
  }
  return nullptr;
}

bool KOLMServer::InsertChunk(KOLMChunk* chunk, const ZARNUUID& uuid, KOLMChunkIdentity identity) {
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

TSK_ReturnStatus KOLMServer::RemoveChunk(const ZARNUUID& uuid) {
  char text[KOLMUUIDTextBufferSize];
  KOLMUUIDUnparse(uuid, text);
  Log("SERVER: %s: Removing all chunks w/ uuid %s\n", name_, text);
  bool found = false;
  KOLMMutexGuard guard(lock_);
  for (std::vector<ChunkEntry>& bucket : chunkBuckets_) {
    for (size_t i = 0; i < bucket.size();) {
      if (bucket[i].uuid != uuid) {
        i++;
        continue;
      }
      ChunkEntry entry = bucket[i];
      const char* typeName = KOLMChunkTypeName(entry.identity);
      Log("SERVER: %s: removing chunk %s: %s -- %s\n", name_, text,
          typeName != nullptr ? typeName : "", KOLMChunkCategoryName(entry.identity.category));
      bucket[i] = bucket.back();
      bucket.pop_back();
      numChunks_--;
      // Destroyed under the lock, so that a lookup of the same key cannot
      // open the object again while this chunk still holds it.
      DestroyChunk(entry.chunk);
      found = true;
    }
  }
  return found ? TSK_OK : TSK_NOT_FOUND;
}

TSK_ReturnStatus KOLMServer::RemoveAllChunks() {
  KOLMMutexGuard guard(lock_);
  for (std::vector<ChunkEntry>& bucket : chunkBuckets_) {
    while (!bucket.empty()) {
      KOLMChunk* chunk = bucket.back().chunk;
      bucket.pop_back();
      numChunks_--;
      DestroyChunk(chunk);
    }
  }
  return TSK_OK;
}

uint64_t KOLMServer::NumChunks() {
  KOLMMutexGuard guard(lock_);
  return numChunks_;
}

uint32_t KOLMServer::SelectFiberManager(bool task) {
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

void KOLMServer::ReleaseFiberManager(uint32_t index, bool task) {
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

// ---------------------------------------------------------------------------
// Chunk-store registry

uint32_t KOLMServer::StoreBucket(const ZARNUUID& uuid) {
  return static_cast<uint32_t>(CityHash_HashQuads(uuid.words, 2) % kStoreBuckets);
}

KOLMChunkStore* KOLMServer::LookupStoreLocked(const ZARNUUID& uuid) {
  for (KOLMChunkStore* store : storeBuckets_[StoreBucket(uuid)]) {
    if (store->GetUUID() == uuid) {
      return store;
    }
  }
  return nullptr;
}

bool KOLMServer::InsertChunkStore(KOLMChunkStore* store) {
  const KOLMUUIDText text(store->GetUUID());
  Log("SERVER: %s: registering chunkstore %s (%s)\n", name_, text.text,
      KOLMChunkStoreTypeName(store->GetType()));
  KOLMMutexGuard guard(lock_);
  if (LookupStoreLocked(store->GetUUID()) != nullptr) {
    return false;
  }
  storeBuckets_[StoreBucket(store->GetUUID())].push_back(store);
  numStores_++;
  if (store->GetUUID() == uuid_) {
    rootChunkStore_ = store;
  }
  return true;
}

TSK_ReturnStatus KOLMServer::RemoveChunkStore(KOLMChunkStore* store) {
  const KOLMUUIDText text(store->GetUUID());
  Log("SERVER: %s: deregistering chunkstore %s (%s)\n", name_, text.text,
      KOLMChunkStoreTypeName(store->GetType()));
  KOLMMutexGuard guard(lock_);
  std::vector<KOLMChunkStore*>& bucket = storeBuckets_[StoreBucket(store->GetUUID())];
  int unlinked = 0;
  for (size_t i = 0; i < bucket.size();) {
    if (bucket[i]->GetUUID() == store->GetUUID()) {
      if (bucket[i] == rootChunkStore_) {
        rootChunkStore_ = nullptr;
      }
      bucket[i] = bucket.back();
      bucket.pop_back();
      numStores_--;
      unlinked++;
    } else {
      i++;
    }
  }
  return unlinked == 1 ? TSK_OK : TSK_NOT_FOUND;
}

TSK_ReturnStatus KOLMServer::RemoveAllChunkStores() {
  std::vector<KOLMChunkStore*> doomed;
  {
    KOLMMutexGuard guard(lock_);
    for (std::vector<KOLMChunkStore*>& bucket : storeBuckets_) {
      doomed.insert(doomed.end(), bucket.begin(), bucket.end());
      numStores_ -= bucket.size();
      bucket.clear();
    }
    rootChunkStore_ = nullptr;
  }
  // Outside the lock: a store's destructor closes its trees.
  for (KOLMChunkStore* store : doomed) {
    Log("SERVER: %s: Removing chunkstore %s\n", name_, KOLMUUIDText(store->GetUUID()).text);
    delete store;
  }
  return TSK_OK;
}

uint64_t KOLMServer::NumChunkStores() {
  KOLMMutexGuard guard(lock_);
  return numStores_;
}

void KOLMServer::ListAll() {
  KOLMMutexGuard guard(lock_);
  for (const std::vector<KOLMChunkStore*>& bucket : storeBuckets_) {
    for (const KOLMChunkStore* store : bucket) {
      Log("SERVER: - ChunkStore: %s -- type: %s\n", KOLMUUIDText(store->GetUUID()).text,
          KOLMChunkStoreTypeName(store->GetType()));
    }
  }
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

TSK_ReturnStatus KOLMServer::AddChunkStore(const ZARNUUID& uuid, KOLMChunkStore** out,
                                           bool skipTrees) {
  if (out != nullptr) {
    *out = nullptr;
  }
  auto store = std::make_unique<KOLMChunkStore>(uuid);
  TSK_ReturnStatus status = store->Init(this, uuid);
  if (status == TSK_OK) {
    status = store->RetrieveType();
  }
  if (status == TSK_OK) {
    Log("SERVER: %s: Adding chunk store %s (%s)\n", name_, KOLMUUIDText(uuid).text,
        KOLMChunkStoreTypeName(store->GetType()));
    status = store->OpenConcatChunks();
  }
  if (status == TSK_OK) {
    status = store->OpenRootChunkTree();
  }
  if (status == TSK_OK && !skipTrees) {
    status = store->OpenTrees();
  }
  if (status == TSK_OK) {
    status = store->OpenAllChunks();
  }
  uint64_t dataBytes = 0;
  if (status == TSK_OK) {
    status = store->GetDataPayloadSize(&dataBytes);
  }
  if (status == TSK_OK && !InsertChunkStore(store.get())) {
    status = TSK_EXISTS;
  }
  if (status != TSK_OK) {
    Warning("SERVER: %s: Failed to add chunk store %s: %s\n", name_, KOLMUUIDText(uuid).text,
            TSK_ReturnStatusToString(status));
    return status;
  }
  // Only a store with a data payload says how large the payload is.
  if (dataBytes != 0) {
    dataPayloadSize_.store(dataBytes, std::memory_order_release);
  }
  KOLMChunkStore* added = store.release();
  // The log opened the root store's PLog before any store existed.
  if (uuid == uuid_) {
    KOLMFillChunkStorePtrAfterBootstrap(this, uuid, added);
  }
  if (out != nullptr) {
    *out = added;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::FindChunkStore(const ZARNUUID& uuid, KOLMChunkStore** out,
                                            bool skipTrees) {
  for (;;) {
    {
      KOLMMutexGuard guard(lock_);
      for (;;) {
        if (KOLMChunkStore* found = LookupStoreLocked(uuid)) {
          *out = found;
          return TSK_OK;
        }
        // One open per store: a second caller waits for the first one's.
        if (openingStores_.count(uuid) == 0) {
          break;
        }
        openingCond_.Wait(&lock_);
      }
      openingStores_.insert(uuid);
    }
    KOLMChunkStore* added = nullptr;
    TSK_ReturnStatus status = AddChunkStore(uuid, &added, skipTrees);
    {
      KOLMMutexGuard guard(lock_);
      openingStores_.erase(uuid);
      openingCond_.Broadcast(&lock_);
    }
    if (status == TSK_EXISTS) {
      continue;  // registered by someone else (not through this look-up)
    }
    if (status != TSK_OK) {
      Warning("SERVER: %s: failed to init chunkstore %s: %s\n", name_, KOLMUUIDText(uuid).text,
              TSK_ReturnStatusToString(status));
      *out = nullptr;
      return status;
    }
    *out = added;
    return TSK_OK;
  }
}

TSK_ReturnStatus KOLMServer::FindMetaChunkStore(KOLMChunkStore** out) {
  *out = nullptr;
  std::vector<KOLMChunkStore*> all;
  TSK_ReturnStatus status = TSK_OK;
  KOLMChunkStore* root = rootChunkStore_;
  if (root == nullptr) {
    status = FindChunkStore(uuid_, &root, false);
  }
  ZARNUUID mcs;
  if (status == TSK_OK) {
    KOLMMCSTree* tree = root->Tree<KOLMMCSTree>();
    if (!tree->opened()) {
      status = TSK_NOT_FOUND;
    } else {
      KOLMPhysicalTxn txn(this, false, KOLMDefaultPagesPerROTxn, true);
      ZARNUUID top;
      top.words[0] = top.words[1] = UINT64_MAX;
      KOLMMCSTreeKey key;
      status = tree->LookupRange(&txn, KOLMUUIDTreeKey::Make(ZARNUUID()),
                                 KOLMUUIDTreeKey::Make(top), &key, nullptr);
      mcs = key.uuid();
    }
  }
  if (status == TSK_OK) {
    status = FindChunkStore(mcs, out, false);
  }
  if (status != TSK_OK) {
    Log("SERVER: %s: Failed to find metadata chunk store: %s\n", name_,
        TSK_ReturnStatusToString(status));
  }
  return status;
}

TSK_ReturnStatus KOLMServer::FindAllMetaChunkStore(std::vector<KOLMChunkStore*>* stores) {
  KOLMChunkStore* root = rootChunkStore_;
  TSK_ReturnStatus status = root != nullptr ? TSK_OK : FindChunkStore(uuid_, &root, false);
  if (status == TSK_OK && !root->Tree<KOLMMCSTree>()->opened()) {
    status = TSK_NOT_FOUND;
  }
  if (status == TSK_OK) {
    ZARNUUID top;
    top.words[0] = top.words[1] = UINT64_MAX;
    KOLMBTreeIterator<KOLMMCSTree> it;
    status = root->Tree<KOLMMCSTree>()->InitScan(KOLMUUIDTreeKey::Make(ZARNUUID()),
                                                  KOLMUUIDTreeKey::Make(top), it);
    while (status == TSK_OK && !it.AtEnd()) {
      KOLMChunkStore* store = nullptr;
      status = FindChunkStore(it.key().uuid(), &store, false);
      if (status == TSK_OK) {
        stores->push_back(store);
        status = it.Advance();
      }
    }
  }
  if (status != TSK_OK) {
    Log("SERVER: %s: Failed to find metadata chunk store: %s\n", name_,
        TSK_ReturnStatusToString(status));
    return status;
  }
  // Each time read once, not once per comparison.
  std::vector<std::pair<KOLMChunkStoreTime, KOLMChunkStore*>> timed;
  for (KOLMChunkStore* store : *stores) {
    KOLMChunkStoreTime t;
    KOLMChunkStoreCreateTime(store, &t);
    timed.emplace_back(t, store);
  }
  std::stable_sort(timed.begin(), timed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < timed.size(); i++) {
    (*stores)[i] = timed[i].second;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::FindDataChunkStore(uint64_t dcsIndex, KOLMChunkStore** out) {
  *out = nullptr;
  KOLMChunkStore* root = rootChunkStore_;
  TSK_ReturnStatus status = root != nullptr ? TSK_OK : FindChunkStore(uuid_, &root, false);
  ZARNUUID dcs;
  if (status == TSK_OK) {
    KOLMDCSIndexTree* tree = root->Tree<KOLMDCSIndexTree>();
    if (!tree->opened()) {
      status = TSK_NOT_FOUND;
    } else {
      KOLMPhysicalTxn txn(this, false, KOLMDefaultPagesPerROTxn, true);
      KOLMDCSIndexTreeKey key;
      KOLMDCSIndexTreeVal val;
      // [index, index + 1): the largest index has nothing after it.
      const uint64_t end = dcsIndex == UINT64_MAX ? dcsIndex : dcsIndex + 1;
      status = tree->LookupRange(&txn, KOLMU64TreeKey::Make(dcsIndex), KOLMU64TreeKey::Make(end),
                                 &key, &val);
      if (status == TSK_OK && key.value() != dcsIndex) {
        status = TSK_NOT_FOUND;
      }
      dcs = val.uuid();
    }
  }
  if (status == TSK_OK) {
    status = FindChunkStore(dcs, out, false);
  }
  if (status != TSK_OK) {
    Warning("SERVER: %s: Failed to find data cs %lu: %s\n", name_, dcsIndex,
            TSK_ReturnStatusToString(status));
  }
  return status;
}

TSK_ReturnStatus KOLMServer::FindAllDataChunkStore(
    std::unordered_map<KOLMChunkStore*, uint64_t>* stores) {
  KOLMChunkStore* root = rootChunkStore_;
  TSK_ReturnStatus status = root != nullptr ? TSK_OK : FindChunkStore(uuid_, &root, false);
  if (status == TSK_OK && !root->Tree<KOLMDCSIndexTree>()->opened()) {
    status = TSK_NOT_FOUND;
  }
  if (status == TSK_OK) {
    KOLMBTreeIterator<KOLMDCSIndexTree> it;
    status = root->Tree<KOLMDCSIndexTree>()->InitScan(KOLMU64TreeKey::Make(0),
                                                       KOLMU64TreeKey::Make(UINT64_MAX), it);
    while (status == TSK_OK && !it.AtEnd()) {
      KOLMChunkStore* store = nullptr;
      status = FindChunkStore(it.rcrd().uuid(), &store, false);
      if (status == TSK_OK) {
        (*stores)[store] = it.key().value();
        status = it.Advance();
      }
    }
  }
  if (status != TSK_OK) {
    Log("SERVER: %s: Failed to find data chunk store: %s\n", name_,
        TSK_ReturnStatusToString(status));
  }
  return status;
}

TSK_ReturnStatus KOLMServer::DCSBlkNumInfo(uint64_t blockNumber, KOLMChunkStore** store,
                                           uint64_t* offset) {
  const unsigned shift = param_.maxDCSShift;
  if (shift >= 64) {
    return TSK_BAD_PARAM;
  }
  TSK_ReturnStatus status = FindDataChunkStore(blockNumber >> shift, store);
  if (status == TSK_OK && offset != nullptr) {
    *offset = blockNumber & ((uint64_t{1} << shift) - 1);
  }
  return status;
}

TSK_ReturnStatus KOLMChunkStoreCreateTime(KOLMChunkStore* store, KOLMChunkStoreTime* time) {
  KOLMChunkHeaderBlock header;
  const TSK_ReturnStatus status = store->GetChunkHeaderBlock(&header);
  if (status != TSK_OK) {
    Log("SERVER: %s: Failed to retrieve chunk store create time: %s\n",
        store->GetServer()->GetName(), TSK_ReturnStatusToString(status));
    *time = {};
    return status;
  }
  time->sec = header.createTimeSec;
  time->nsec = header.createTimeNsec;
  return TSK_OK;
}
