// KOLMDataCache: the optional process-wide cache of file data blocks of the data payload
// chunks, one shard, written through at release. Gets and releases come singly or in batches
// that read or write all their blocks with one asynchronous I/O batch. Thread-safe; Init and
// Exit run alone. With 0 blocks it stays uninitialised, which turns it off.
#pragma once

#include <cstdint>
#include <vector>

#include "kolm/runtime/status.h"
#include "kolm/storage/cache.h"

class KOLMChunk;
class KOLMPhysicalTxn;
class KOLMStoreContext;

// The byte offset of a block in its chunk is the number shifted by the data block shift of the
// chunk's server.
struct KOLMDataCacheKey {
  KOLMChunk* chunk;
  uint64_t blockNum;
};

// Tag of the payload: one data block of the cache's block size at entry->payload.
struct KOLMDataCacheVal {};

template <>
struct KOLMCacheEntryTraits<KOLMDataCacheKey, KOLMDataCacheVal, KOLMPhysicalTxn*> {
  // "Data {[ <chunk UUID> <category name> (<category>) <type name> (<type>)], <block> }".
  static void KeyToCStr(const KOLMDataCacheKey& key, char* buf, size_t size);
  // Reads the block through its chunk.
  static TSK_ReturnStatus ReadPayload(KOLMCacheCore& cache, KOLMPhysicalTxn* txn,
                                      const KOLMDataCacheKey& key, KOLMCacheCore::Entry* entry);
  static const char* ItemName(uint32_t index) { return "Data block"; }
};

class KOLMDataCache : public KOLMCache<KOLMDataCacheKey, KOLMDataCacheVal, true, KOLMPhysicalTxn*> {
 public:
  KOLMDataCache() : KOLMCache("DATACACHE") {}

  using KOLMCache::Get;
  using KOLMCache::Release;

  // Gets every key held as `flags` ask; the misses are read with one batch. `out` receives the
  // entries in the order of `keys`. The keys are taken in key order, so that two batches
  // never wait for each other; a key given twice is refused with TSK_BAD_PARAM. On any failure
  // nothing stays held and `out` is empty.
  // REQUIRES: called inside a fiber; the cache is initialised.
  TSK_ReturnStatus Get(KOLMStoreContext* server, uint32_t flags,
                       const std::vector<KOLMDataCacheKey>& keys, std::vector<Entry*>* out);
  // Releases, writing a dirty entry first. A failed write is logged and returned and the entry
  // stays dirty, to be written by a later release.
  // REQUIRES: called inside a fiber; the caller holds the entry.
  TSK_ReturnStatus ReleaseAndFlush(Entry* entry);
  // Releases every entry, writing the dirty ones with one batch; the batch's status. Entries
  // whose write failed stay dirty.
  // REQUIRES: called inside a fiber; the caller holds every entry, each once.
  TSK_ReturnStatus Release(const std::vector<Entry*>& entries);
  // A single release: with `flush` a dirty entry is written first (as ReleaseAndFlush);
  // without, its dirty mark is dropped unwritten (the caller wrote it otherwise or discards it).
  TSK_ReturnStatus Release(Entry* entry, bool flush);

 private:
  // Writes one entry's block through its chunk, logging a failure.
  TSK_ReturnStatus WriteEntry(Entry* entry);
};

// A single get from the chunk's server's data cache.
// REQUIRES: called inside a fiber for a miss that reads; the cache is initialised.
TSK_ReturnStatus KOLMDataCacheGet(KOLMChunk* chunk, uint64_t blk, uint32_t flags,
                                  KOLMCacheCore::Entry** out);
// The batched get of the server's data cache (KOLMDataCache::Get).
TSK_ReturnStatus KOLMDataCacheGet(KOLMStoreContext* server, uint32_t flags,
                                  const std::vector<KOLMDataCacheKey>& keys,
                                  std::vector<KOLMCacheCore::Entry*>* out);
// ReleaseAndFlush; null does nothing.
TSK_ReturnStatus KOLMDataCacheRelease(KOLMCacheCore::Entry* entry);
// The batched release; an empty vector does nothing.
TSK_ReturnStatus KOLMDataCacheRelease(const std::vector<KOLMCacheCore::Entry*>& entries);
// REQUIRES: the caller holds the entry exclusive and not its lock.
void KOLMDataCacheMarkDirty(KOLMCacheCore::Entry* entry);
inline void* KOLMDataCacheData(KOLMCacheCore::Entry* entry) { return entry->payload; }
// A snapshot of the dirty bit, read under the entry's lock, which the caller does not hold.
bool KOLMDataCacheEntryIsDirty(KOLMCacheCore::Entry* entry);

// Drops every cached block of `chunk` from the hash (holders keep their entries); the chunk's
// destructor calls it. Nothing for a chunk without a server or when the cache is off.
void KOLMDataCacheRemoveChunk(KOLMChunk* chunk);
