/*
 * Keeps the opened chunk stores of one server in hash buckets and opens a store when a look-up
 * first asks for it. Look-ups by role (metadata, data index, data block number) read UUIDs from
 * the root store's trees and pass them to FindChunkStore, which returns the registered store or
 * has AddChunkStore open and register one. The buckets, the set of UUIDs being opened and the kept
 * data-store answer change under lock_, while stores are opened and destroyed outside it. Pointers
 * handed out stay owned by the registry and are good only until their store leaves it.
 */
#include "kolm/chunkstore/chunk_store_context.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/city_hash.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/tree_instances.h"

KOLMChunkStoreContext::KOLMChunkStoreContext(KOLMProcessContext* manager, const KOLMParam& param,
                                             const ZARNUUID& uuid)
    : KOLMStoreContext(manager, param, uuid) {}

KOLMChunkStoreContext::~KOLMChunkStoreContext() {
  StopUnmapperAndLog();
  // The stores' trees sit on the chunks.
  RemoveAllChunkStores();
}

KOLMChunkStoreCore* KOLMChunkStoreContext::RootStore() const { return rootChunkStore_; }

TSK_ReturnStatus KOLMChunkStoreContext::FindDataStore(uint64_t dcsIndex,
                                                      KOLMChunkStoreCore** store) {
  // A KOLMChunkStore** does not convert to a KOLMChunkStoreCore**, so the answer goes through a
  // local and is converted as a plain pointer. A failed look-up leaves null in it, which reaches
  // the caller too.
  KOLMChunkStore* found = nullptr;
  const TSK_ReturnStatus status = FindDataChunkStore(dcsIndex, &found);
  *store = found;
  return status;
}

// ---------------------------------------------------------------------------
// Chunk-store registry

uint32_t KOLMChunkStoreContext::StoreBucket(const ZARNUUID& uuid) {
  // The remainder is 0 to 15, so it indexes storeBuckets_ directly. Insertion, look-up and removal
  // must all pick the bucket through this function, or a registered store would not be found.
  return static_cast<uint32_t>(CityHash_HashQuads(uuid.words, 2) % kStoreBuckets);
}

// The caller holds lock_. Clearing the pointer drops an answer already kept; the counter stops a
// FindDataChunkStore still under way from keeping one that it found before the change.
void KOLMChunkStoreContext::ForgetDataStoreLocked() {
  registryChanges_++;
  dcsCached_ = nullptr;
}

KOLMChunkStore* KOLMChunkStoreContext::LookupStoreLocked(const ZARNUUID& uuid) {
  for (KOLMChunkStore* store : storeBuckets_[StoreBucket(uuid)]) {
    if (store->GetUUID() == uuid) {
      return store;
    }
  }
  return nullptr;
}

// On false the caller still owns the store; on true the registry does. The duplicate test and the
// push happen under one hold of lock_, which keeps each UUID to one entry.
bool KOLMChunkStoreContext::InsertChunkStore(KOLMChunkStore* store) {
  const KOLMUUIDText text(store->GetUUID());
  Log("SERVER: %s: registering chunkstore %s (%s)\n", name_, text.text,
      KOLMChunkStoreTypeName(store->GetType()));
  KOLMMutexGuard guard(lock_);
  if (LookupStoreLocked(store->GetUUID()) != nullptr) {
    return false;
  }
  storeBuckets_[StoreBucket(store->GetUUID())].push_back(store);
  numStores_++;
  ForgetDataStoreLocked();
  if (store->GetUUID() == uuid_) {
    rootChunkStore_ = store;
  }
  return true;
}

// The entry is matched by UUID, not by address. The kept data-store answer is dropped before the
// unlinking, since it may point to the very store that the caller is about to own and may destroy.
TSK_ReturnStatus KOLMChunkStoreContext::RemoveChunkStore(KOLMChunkStore* store) {
  const KOLMUUIDText text(store->GetUUID());
  Log("SERVER: %s: deregistering chunkstore %s (%s)\n", name_, text.text,
      KOLMChunkStoreTypeName(store->GetType()));
  KOLMMutexGuard guard(lock_);
  ForgetDataStoreLocked();
  std::vector<KOLMChunkStore*>& bucket = storeBuckets_[StoreBucket(store->GetUUID())];
  int unlinked = 0;
  // The last entry fills the gap, so the index moves on only when nothing was removed. With A, B,
  // C in the bucket, removing A leaves C, B, and slot 0 is looked at again to check C. The order
  // within a bucket is therefore not kept.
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

TSK_ReturnStatus KOLMChunkStoreContext::RemoveAllChunkStores() {
  // The pointers are moved out and the buckets cleared in one hold of lock_, so no later look-up
  // can return a store that is about to be deleted. Callers must be done with pointers they got
  // earlier.
  std::vector<KOLMChunkStore*> doomed;
  {
    KOLMMutexGuard guard(lock_);
    for (std::vector<KOLMChunkStore*>& bucket : storeBuckets_) {
      doomed.insert(doomed.end(), bucket.begin(), bucket.end());
      numStores_ -= bucket.size();
      bucket.clear();
    }
    rootChunkStore_ = nullptr;
    ForgetDataStoreLocked();
  }
  // Outside the lock: a store's destructor closes its trees.
  for (KOLMChunkStore* store : doomed) {
    Log("SERVER: %s: Removing chunkstore %s\n", name_, KOLMUUIDText(store->GetUUID()).text);
    delete store;
  }
  return TSK_OK;
}

uint64_t KOLMChunkStoreContext::NumChunkStores() {
  KOLMMutexGuard guard(lock_);
  return numStores_;
}

std::vector<KOLMChunkStore*> KOLMChunkStoreContext::RegisteredChunkStores(uint8_t typeBits) {
  std::vector<KOLMChunkStore*> stores;
  KOLMMutexGuard guard(lock_);
  for (const std::vector<KOLMChunkStore*>& bucket : storeBuckets_) {
    for (KOLMChunkStore* store : bucket) {
      // A store whose type byte is 0 matches no mask, not even 0xFF.
      if ((store->GetType() & typeBits) != 0) {
        stores.push_back(store);
      }
    }
  }
  return stores;
}

void KOLMChunkStoreContext::ListAll() {
  {
    KOLMMutexGuard guard(lock_);
    for (const std::vector<KOLMChunkStore*>& bucket : storeBuckets_) {
      for (const KOLMChunkStore* store : bucket) {
        Log("SERVER: - ChunkStore: %s -- type: %s\n", KOLMUUIDText(store->GetUUID()).text,
            KOLMChunkStoreTypeName(store->GetType()));
      }
    }
  }
  // Runs after the scope above has released lock_, which the chunk registry shares.
  ListChunks();
}

TSK_ReturnStatus KOLMChunkStoreContext::AddChunkStore(const ZARNUUID& uuid, KOLMChunkStore** out,
                                                      bool skipTrees) {
  if (out != nullptr) {
    *out = nullptr;
  }
  // The unique_ptr owns the store through every step below, so an early return on failure destroys
  // it together with whatever it had opened.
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
    // Read before the store is registered, so that a failure here leaves no entry behind in the
    // registry.
    status = store->GetDataPayloadSize(&dataBytes);
  }
  // Registration comes last because other threads can find the store from this point on; by then
  // its chunks, and its trees unless skipped, are open.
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
  // From here the registry alone owns the store. Without the release, the unique_ptr would destroy
  // a registered store on return.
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

// skipTrees counts only when this call opens the store. One that is already registered is returned
// as it stands, perhaps with its trees unopened, which is why the role look-ups test opened()
// before they use a tree.
TSK_ReturnStatus KOLMChunkStoreContext::FindChunkStore(const ZARNUUID& uuid, KOLMChunkStore** out,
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
        // The condition serves all UUIDs, so a wake-up may concern another store. The loop looks
        // again: the store is there if the open succeeded; if it failed, the UUID is gone from the
        // set and this caller opens the store itself.
        openingCond_.Wait(&lock_);
      }
      // Done in the same hold of lock_ as the test above, so two callers cannot both become the
      // opener of one UUID.
      openingStores_.insert(uuid);
    }
    KOLMChunkStore* added = nullptr;
    TSK_ReturnStatus status = AddChunkStore(uuid, &added, skipTrees);
    {
      KOLMMutexGuard guard(lock_);
      // Must happen after a failed open as well, or the waiters for this UUID would sleep on and
      // later callers would join them.
      openingStores_.erase(uuid);
      openingCond_.Broadcast(&lock_);
    }
    if (status == TSK_EXISTS) {
      // AddChunkStore has destroyed its own copy by now; the next pass normally finds the
      // registered one.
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

TSK_ReturnStatus KOLMChunkStoreContext::FindMetaChunkStore(KOLMChunkStore** out) {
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
      // The transaction lives only in this block, so it has ended before FindChunkStore opens
      // another store below.
      KOLMPhysicalTxn txn(this, false, KOLMDefaultPagesPerROTxn, true);
      ZARNUUID top;
      top.words[0] = top.words[1] = UINT64_MAX;
      KOLMMCSTreeKey key;
      // The range runs from the zero UUID to the all-ones UUID. The store is named by the key
      // itself, so no value is asked for.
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

// Found stores are appended to the vector, and the sort at the end covers whatever it held before.
// On failure it keeps the stores found so far, unsorted.
TSK_ReturnStatus KOLMChunkStoreContext::FindAllMetaChunkStore(
    std::vector<KOLMChunkStore*>* stores) {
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
    // The status can be ignored: on failure the time is set to zero, so such a store sorts first
    // instead of failing the whole call.
    KOLMChunkStoreCreateTime(store, &t);
    timed.emplace_back(t, store);
  }
  // Seconds decide before nanoseconds: 5 s 900 ns comes before 6 s 100 ns. Stores with equal times
  // keep their tree order.
  std::stable_sort(timed.begin(), timed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < timed.size(); i++) {
    (*stores)[i] = timed[i].second;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMChunkStoreContext::FindDataChunkStore(uint64_t dcsIndex,
                                                           KOLMChunkStore** out) {
  *out = nullptr;
  uint64_t changes = 0;
  {
    KOLMMutexGuard guard(lock_);
    if (dcsCached_ != nullptr && dcsCachedIndex_ == dcsIndex) {
      *out = dcsCached_;
      return TSK_OK;
    }
    // Taken in the same hold of lock_ as the cache miss, so that any registry change after this
    // point shows up in the comparison below.
    changes = registryChanges_;
  }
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
      // The key is compared as well, so a record of another index is never taken for the wanted
      // store.
      if (status == TSK_OK && key.value() != dcsIndex) {
        status = TSK_NOT_FOUND;
      }
      dcs = val.uuid();
    }
  }
  if (status == TSK_OK) {
    status = FindChunkStore(dcs, out, false);
  }
  if (status == TSK_OK) {
    // A look-up that opens the store itself does not keep its answer, because registering moves
    // the counter: read as 4 above, it is 5 here. The next look-up finds the store registered,
    // sees 5 both times and keeps it; later ones for that index skip the tree.
    KOLMMutexGuard guard(lock_);
    // Kept only when no store came or went since the look-up began.
    if (registryChanges_ == changes) {
      dcsCachedIndex_ = dcsIndex;
      dcsCached_ = *out;
    }
  }
  if (status != TSK_OK) {
    Warning("SERVER: %s: Failed to find data cs %lu: %s\n", name_, dcsIndex,
            TSK_ReturnStatusToString(status));
  }
  return status;
}

// Maps each store to its index, taken from the record and the key of the index tree. The map is
// not cleared first, and after a failure it holds the stores reached until then.
TSK_ReturnStatus KOLMChunkStoreContext::FindAllDataChunkStore(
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

TSK_ReturnStatus KOLMChunkStoreContext::DCSBlkNumInfo(uint64_t blockNumber, KOLMChunkStore** store,
                                                      uint64_t* offset) {
  const unsigned shift = param_.maxDCSShift;
  // Shifting a 64-bit value by 64 or more is undefined in C++, so such a shift is refused before
  // it is used; *store is not written in that case.
  if (shift >= 64) {
    return TSK_BAD_PARAM;
  }
  TSK_ReturnStatus status = FindDataChunkStore(blockNumber >> shift, store);
  // With a shift of 4, block 0x53 lies in data store 5 at block 3: 0x53 >> 4 is 5, and 0x53 & 15
  // is 3. On failure *offset is left unchanged.
  if (status == TSK_OK && offset != nullptr) {
    *offset = blockNumber & ((uint64_t{1} << shift) - 1);
  }
  return status;
}

TSK_ReturnStatus KOLMChunkStoreCreateTime(KOLMChunkStoreCore* store, KOLMChunkStoreTime* time) {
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
