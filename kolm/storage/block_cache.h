// KOLMBlockCache: the process-wide cache of metadata blocks, keyed by (chunk, block number),
// with the page managers from which physical transactions claim cache pages, and the free
// functions through which everything reads, dirties, pins and writes back metadata blocks.
// Thread-safe: any fiber may call the free functions; Init and Exit run alone.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kolm/runtime/status.h"
#include "kolm/storage/cache.h"

class KOLMChunk;
class KOLMPhysicalTxn;
class KOLMResourceManager;
class KOLMStoreContext;

// A block is named by its chunk and its number there; its byte offset in the chunk is the
// number shifted by the metadata block shift of the chunk's server.
struct KOLMBlockCacheKey {
  KOLMChunk* chunk;
  uint64_t blockNum;
};

// Tag of the payload: one block image of the cache's block size at entry->payload, starting
// with its KOLMHeader.
struct KOLMBlockCacheVal {};

// A block-cache entry as the tree engine and the physical log see it. Never defined: its
// pointers are the cache's KOLMCacheCore::Entry pointers.
struct KOLMBlockCacheEntOpaque;

inline KOLMBlockCacheEntOpaque* KOLMBlockCacheOpaque(KOLMCacheCore::Entry* entry) {
  return reinterpret_cast<KOLMBlockCacheEntOpaque*>(entry);
}
inline KOLMCacheCore::Entry* KOLMBlockCacheEntry(KOLMBlockCacheEntOpaque* entry) {
  return reinterpret_cast<KOLMCacheCore::Entry*>(entry);
}

template <>
struct KOLMCacheEntryTraits<KOLMBlockCacheKey, KOLMBlockCacheVal, KOLMPhysicalTxn*> {
  // Block types 0 to 50.
  static constexpr uint32_t kNumItems = 51;

  // "Block {[ <chunk UUID> <category name> (<category>) <type name> (<type>)], <block> }".
  static void KeyToCStr(const KOLMBlockCacheKey& key, char* buf, size_t size);
  // Reads the block through its chunk and verifies its header checksum.
  static TSK_ReturnStatus ReadPayload(KOLMCacheCore& cache, KOLMPhysicalTxn* txn,
                                      const KOLMBlockCacheKey& key, KOLMCacheCore::Entry* entry);
  static uint32_t ShardOf(const KOLMBlockCacheKey& key, uint32_t numShards) {
    // One shard (the default) needs no division; it would be paid at every get and release.
    return numShards <= 1 ? 0 : static_cast<uint32_t>(key.blockNum % numShards);
  }
  // The block type byte of the image.
  static uint32_t ItemIndex(const KOLMCacheCore::Entry* entry);
  // The block type's name; null for an unassigned type.
  static const char* ItemName(uint32_t index);
};

// Which page manager: the ordinary servers' or the lower layer's of a layered back end.
enum KOLMCacheMgrType : uint32_t {
  KOLMCacheMgrType_Cache = 0,
  KOLMCacheMgrType_LowerLayer = 1,
};

class KOLMBlockCache {
 public:
  using Cache = KOLMCache<KOLMBlockCacheKey, KOLMBlockCacheVal, false, KOLMPhysicalTxn*>;
  using Entry = KOLMCacheCore::Entry;

  KOLMBlockCache();
  ~KOLMBlockCache();
  KOLMBlockCache(const KOLMBlockCache&) = delete;
  KOLMBlockCache& operator=(const KOLMBlockCache&) = delete;

  // The cache's Init, then the page managers: with layered file systems enabled (the process
  // manager's parameters) "LowerLayerCachePageMgr" gets half of one shard's entries and
  // "CachePageMgr" the rest, else "CachePageMgr" gets them all. Each reserves maxPagesPerTxn.
  // REQUIRES: the fiber runtime runs.
  TSK_ReturnStatus Init(uint32_t maxNumEntries, uint32_t blockSize, uint32_t numShards,
                        uint32_t maxPagesPerTxn, bool globalOnly, Entry* entries = nullptr);
  // Stops the page managers, then exits the cache.
  // REQUIRES: manager 0's loop runs, or the caller is a fiber of manager 0.
  void Exit();

  Cache& cache() { return cache_; }
  const Cache& cache() const { return cache_; }
  uint32_t blockSize() const { return static_cast<uint32_t>(cache_.payloadSize()); }
  // Null when absent (the lower layer's without layered file systems, both before Init).
  KOLMResourceManager* cachePageMgr() const { return cachePageMgr_.get(); }
  KOLMResourceManager* lowerLayerCachePageMgr() const { return lowerLayerCachePageMgr_.get(); }

  // Writes the dirty entries back after a group commit, one asynchronous batch per shard in
  // shard order; the first failure is logged and returned and later shards are not written.
  // Entries whose write failed stay dirty.
  // REQUIRES: called inside a fiber; no entry lock held; every entry is held by the log's group.
  TSK_ReturnStatus FlushEntries(const std::vector<KOLMBlockCacheEntOpaque*>& entries);
  // Writes one dirty entry back with a fresh header checksum (nothing is written for a deleted
  // one); the entry lock is dropped across the write. A failed write leaves it dirty.
  // REQUIRES: called inside a fiber; the caller holds the entry's lock and saw it dirty.
  TSK_ReturnStatus DoFlushEntry(KOLMPhysicalTxn* txn, KOLMBlockCacheEntOpaque* entry);

 private:
  // The batched write-back of one shard's entries.
  TSK_ReturnStatus DoFlushEntries(uint32_t shard, const std::vector<Entry*>& entries);

  Cache cache_;
  std::unique_ptr<KOLMResourceManager> cachePageMgr_;
  std::unique_ptr<KOLMResourceManager> lowerLayerCachePageMgr_;
};

// The page manager of the process's block cache; null for the lower layer's when layered file
// systems are off, or when there is no process manager. Any other type panics.
KOLMResourceManager* KOLMGetBlockCachePageMgr(KOLMCacheMgrType type);

// Gets a block of `chunk` held as `flags` ask (KOLMCacheFlag*), reading and verifying it on a
// miss unless KOLMCacheFlagNoRead is given (then the image is zero). The transaction is `txn`,
// else the fiber's current one, else none; a clean entry (or any entry in a joinable
// transaction) is charged to the outermost transaction. A full cache ends the process.
// REQUIRES: called inside a fiber for a miss that reads.
TSK_ReturnStatus KOLMBlockCacheGet(KOLMChunk* chunk, uint64_t blk, uint32_t flags,
                                   KOLMBlockCacheEntOpaque** out, KOLMPhysicalTxn* txn = nullptr);
// Gives the hold back and uncharges the page on the same condition as the get; a dirty block
// stays dirty. Null is ignored. Always TSK_OK.
TSK_ReturnStatus KOLMBlockCacheRelease(KOLMBlockCacheEntOpaque* entry,
                                       KOLMPhysicalTxn* txn = nullptr);
// Raises the generation; the first marking of a clean entry links it into the transaction's
// physical-log group (Include) and records the group number.
// REQUIRES: the caller holds the entry exclusive and not its lock.
void KOLMBlockCacheMarkDirty(KOLMPhysicalTxn* txn, KOLMBlockCacheEntOpaque* entry);
// The same without a transaction (the formatter).
void KOLMBlockCacheMarkDirty(KOLMBlockCacheEntOpaque* entry);
// REQUIRES: the caller holds the entry and not its lock.
void KOLMBlockCacheEntryPin(KOLMBlockCacheEntOpaque* entry);
// `server` only finds the cache.
void KOLMBlockCacheEntryUnpin(KOLMStoreContext* server, KOLMBlockCacheEntOpaque* entry);

inline void* KOLMBlockCacheData(KOLMBlockCacheEntOpaque* entry) {
  return KOLMBlockCacheEntry(entry)->payload;
}
// A snapshot of the dirty bit, read under the entry's lock.
// REQUIRES (this and the generation): the caller does not hold the entry's lock.
bool KOLMBlockCacheEntryIsDirty(KOLMBlockCacheEntOpaque* entry);
inline uint64_t KOLMBlockCacheEntryNum(KOLMBlockCacheEntOpaque* entry) {
  return KOLMBlockCacheEntry(entry)->key[1];
}
inline KOLMChunk* KOLMBlockCacheEntryChunk(KOLMBlockCacheEntOpaque* entry) {
  return reinterpret_cast<KOLMChunk*>(KOLMBlockCacheEntry(entry)->key[0]);
}
// Whether the holder of the entry's bytes checked them since they were read, and the mark
// of that check (the tree engine's node pages). REQUIRES: the caller holds the entry.
inline bool KOLMBlockCacheEntryChecked(const KOLMBlockCacheEntOpaque* entry) {
  return KOLMBlockCacheEntry(const_cast<KOLMBlockCacheEntOpaque*>(entry))
             ->contentChecked.load(std::memory_order_relaxed) != 0;
}
inline void KOLMBlockCacheEntrySetChecked(KOLMBlockCacheEntOpaque* entry) {
  KOLMBlockCacheEntry(entry)->contentChecked.store(1, std::memory_order_relaxed);
}
// Changes whenever the entry is marked dirty or leaves the cache.
uint64_t KOLMBlockCacheEntryGenerationNum(KOLMBlockCacheEntOpaque* entry);

// Drops every cached block of `chunk` from the hash (holders keep their entries); the chunk's
// destructor calls it. Nothing for a chunk without a server or without a block cache.
void KOLMBlockCacheRemoveChunk(KOLMChunk* chunk);
