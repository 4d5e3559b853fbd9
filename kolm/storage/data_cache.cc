/*
 * Caches data blocks in memory, keyed by chunk pointer and block number, and moves them to and
 * from disk through the chunk. A single get goes through the cache core, with the traits supplying
 * key text and block reads. A batch get takes its entries in key order and then reads the misses
 * in one batch I/O. A flushing release writes a dirty entry before giving up the hold, so write
 * errors come back from the release. Entry state is changed under the entry's lock, but batch
 * reads and writes run without it.
 */
#include "kolm/storage/data_cache.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "kolm/platform/log.h"
#include "kolm/storage/cache_io.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/store_context.h"

namespace {

using Entry = KOLMCacheCore::Entry;
using Traits = KOLMCacheEntryTraits<KOLMDataCacheKey, KOLMDataCacheVal, KOLMPhysicalTxn*>;

constexpr const char* kLogName = "DATACACHE";
// Key texts in log lines are cut to 63 characters.
constexpr size_t kKeyTextSize = 64;

// Key word 0 is the chunk's address and word 1 the block number, so this pointer is good only
// while the chunk lives; KOLMDataCacheRemoveChunk drops a chunk's entries.
KOLMChunk* ChunkOf(const Entry* e) { return reinterpret_cast<KOLMChunk*>(e->key[0]); }

// With a dataBlkShift of 13, block 3 starts at byte 3 << 13 = 24576.
uint64_t ByteOffset(const KOLMChunk* chunk, uint64_t blockNum) {
  return blockNum << chunk->GetServer()->param_.dataBlkShift;
}

KOLMDataCache* CacheOf(const Entry* e) { return ChunkOf(e)->GetServer()->GetDataCache(); }

// Compares addresses as integers because < on unrelated pointers has no guaranteed order. The
// order holds only within one process run, which is enough for taking entries and finding
// duplicates.
bool KeyLess(const KOLMDataCacheKey& a, const KOLMDataCacheKey& b) {
  const auto ca = reinterpret_cast<uintptr_t>(a.chunk);
  const auto cb = reinterpret_cast<uintptr_t>(b.chunk);
  return ca != cb ? ca < cb : a.blockNum < b.blockNum;
}

}  // namespace

// ---------------------------------------------------------------------------
// Traits

void Traits::KeyToCStr(const KOLMDataCacheKey& key, char* buf, size_t size) {
  KOLMCacheChunkBlockKeyText("Data", key.chunk, key.blockNum, buf, size);
}

TSK_ReturnStatus Traits::ReadPayload(KOLMCacheCore& cache, KOLMPhysicalTxn* txn,
                                     const KOLMDataCacheKey& key, Entry* entry) {
  const uint64_t length = cache.payloadSize();
  const uint64_t offset = ByteOffset(key.chunk, key.blockNum);
  const TSK_ReturnStatus status = key.chunk->ReadWrite(offset, length, false, entry->payload);
  if (status != TSK_OK) {
    Warning("%s: %s: Failed to read %lu bytes at offset %lu: %s\n", kLogName,
            key.chunk->GetServer()->GetName(), length, offset, TSK_ReturnStatusToString(status));
  }
  return status;
}

// ---------------------------------------------------------------------------
// KOLMDataCache

TSK_ReturnStatus KOLMDataCache::Get(KOLMStoreContext* server, uint32_t flags,
                                    const std::vector<KOLMDataCacheKey>& keys,
                                    std::vector<Entry*>* out) {
  out->clear();
  // One order for every batch: a batch holding a key only ever waits for a later one.
  std::vector<size_t> order(keys.size());
  // Sorts indices, not keys, so results keep the caller's order: blocks 7, 2, 5 of one chunk give
  // order 1, 2, 0, and got[0] is still block 7.
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&keys](size_t a, size_t b) { return KeyLess(keys[a], keys[b]); });
  // In sorted order, neighbours that are not strictly less are equal. A duplicate is refused
  // before any entry is taken, since its second lookup would meet an entry this same call already
  // holds or has in I/O state.
  for (size_t i = 1; i < order.size(); i++) {
    if (!KeyLess(keys[order[i - 1]], keys[order[i]])) {
      return TSK_BAD_PARAM;
    }
  }

  Shard* shard = GetShard(0);
  std::vector<Entry*> got(keys.size(), nullptr);
  std::vector<size_t> misses;  // indices of the entries handed over in I/O state
  TSK_ReturnStatus status = TSK_OK;
  for (size_t i : order) {
    uint64_t words[kMaxKeyWords];
    KeyToWords(keys[i], words);
    Entry* e = nullptr;
    status = shard->GetInternal(nullptr, words, flags | KOLMCacheFlagCallerReads, &e, 0);
    if (status != TSK_OK) {
      break;
    }
    got[i] = e;
    // Only this caller clears the I/O state of a miss it was handed.
    KOLMMutexGuard g(e->lock);
    if ((e->state & kInIO) != 0) {
      misses.push_back(i);
    }
  }

  if (status == TSK_OK && !misses.empty()) {
    std::vector<KOLMCacheIORange> ranges;
    ranges.reserve(misses.size());
    for (size_t i : misses) {
      Entry* e = got[i];
      ranges.push_back({ChunkOf(e), ByteOffset(ChunkOf(e), e->key[1]), payloadSize(), e->payload});
    }
    status = KOLMCacheBatchIO(server, ranges, false);
    // The caller-reads flag only concerned the lookup; the hold is taken with the remaining flags.
    const uint32_t holdFlags = flags & ~KOLMCacheFlagCallerReads;
    for (size_t i : misses) {
      Entry* e = got[i];
      KOLMMutexGuard g(e->lock);
      e->state &= ~kInIO;
      if (status == TSK_OK) {
        shard->UseEntry(holdFlags, e);
        // After an exclusive get the waiters are left asleep, as the entry is now held exclusively
        // by this caller.
        if ((holdFlags & KOLMCacheFlagExclusive) == 0) {
          shard->WakeWaiters(e);
        }
      } else {
        // Its waiters retry and read the block themselves.
        shard->DeallocEntry(e);
        // Cleared so that the clean-up loop below does not deallocate the entry a second time.
        got[i] = nullptr;
      }
    }
  }
  if (status == TSK_OK) {
    *out = std::move(got);
    return TSK_OK;
  }

  // Give back what was taken: the hits held, the misses not read.
  std::vector<bool> isMiss(keys.size(), false);
  for (size_t i : misses) {
    isMiss[i] = true;
  }
  for (size_t i = 0; i < got.size(); i++) {
    Entry* e = got[i];
    if (e == nullptr) {
      continue;
    }
    // Reached only when a lookup failed part way: these misses were never read and are still in
    // I/O state, so they are dropped rather than released.
    if (isMiss[i]) {
      KOLMMutexGuard g(e->lock);
      shard->DeallocEntry(e);
    } else {
      shard->Release(e);
    }
  }
  return status;
}

// Changes no state bits; the caller passes the result to PostFlush.
TSK_ReturnStatus KOLMDataCache::WriteEntry(Entry* e) {
  KOLMChunk* chunk = ChunkOf(e);
  const uint64_t offset = ByteOffset(chunk, e->key[1]);
  const TSK_ReturnStatus status = chunk->ReadWrite(offset, payloadSize(), true, e->payload);
  if (status != TSK_OK) {
    Warning("%s: %s: Failed to write %lu bytes at offset %lu: %s\n", kLogName,
            chunk->GetServer()->GetName(), payloadSize(), offset, TSK_ReturnStatusToString(status));
  }
  return status;
}

TSK_ReturnStatus KOLMDataCache::ReleaseAndFlush(Entry* e) { return Release(e, true); }

// Without flush, a dirty entry loses its dirty mark and is not written. With flush, a deleted
// entry skips the disk write and is reported to PostFlush as TSK_OK.
TSK_ReturnStatus KOLMDataCache::Release(Entry* e, bool flush) {
  Shard* shard = GetShard(0);
  TSK_ReturnStatus status = TSK_OK;
  e->lock.Lock();
  e->state &= ~kSkipRd;
  const bool deleted = (e->state & kDel) != 0;
  if ((e->state & kDirty) != 0) {
    if (!flush) {
      e->state &= ~kDirty;
    } else if (deleted) {
      shard->PostFlush(e, TSK_OK);
    } else {
      // Still held, so nothing evicts or changes it while it is written unlocked.
      e->lock.Unlock();
      status = WriteEntry(e);
      e->lock.Lock();
      shard->PostFlush(e, status);
    }
  }
  // The key text is copied while the entry is still held and locked; after PostRelease the entry
  // may no longer carry this key.
  char keyText[kKeyTextSize] = {};
  if (status != TSK_OK) {
    KeyToCStr(e->key, keyText, sizeof(keyText));
  }
  shard->PostRelease(e, deleted);
  e->lock.Unlock();
  if (status != TSK_OK) {
    Warning("%s: shard %u: %s for %s\n", kLogName, 0u, TSK_ReturnStatusToString(status), keyText);
  }
  return status;
}

// Works in three passes: collect the dirty entries, write them in one batch, then release
// everything. No hold is given up before the I/O is done.
TSK_ReturnStatus KOLMDataCache::Release(const std::vector<Entry*>& entries) {
  if (entries.empty()) {
    return TSK_OK;
  }
  Shard* shard = GetShard(0);
  std::vector<bool> deleted(entries.size());
  std::vector<Entry*> written;
  std::vector<KOLMCacheIORange> ranges;
  for (size_t i = 0; i < entries.size(); i++) {
    Entry* e = entries[i];
    KOLMMutexGuard g(e->lock);
    e->state &= ~kSkipRd;
    deleted[i] = (e->state & kDel) != 0;
    if ((e->state & kDirty) != 0 && !deleted[i]) {
      written.push_back(e);
      ranges.push_back({ChunkOf(e), ByteOffset(ChunkOf(e), e->key[1]), payloadSize(), e->payload});
    }
  }
  TSK_ReturnStatus status = TSK_OK;
  if (!ranges.empty()) {
    // The first range's store serves the whole batch, so the entries must all belong to one store.
    status = KOLMCacheBatchIO(ranges.front().chunk->GetServer(), ranges, true);
    // The batch has a single status, so if one range of three fails, all three entries are marked
    // with the failure.
    for (Entry* e : written) {
      KOLMMutexGuard g(e->lock);
      shard->PostFlush(e, status);
    }
  }
  for (size_t i = 0; i < entries.size(); i++) {
    KOLMMutexGuard g(entries[i]->lock);
    shard->PostRelease(entries[i], deleted[i]);
  }
  return status;
}

// ---------------------------------------------------------------------------
// Free functions

TSK_ReturnStatus KOLMDataCacheGet(KOLMChunk* chunk, uint64_t blk, uint32_t flags, Entry** out) {
  KOLMStoreContext* server = chunk->GetServer();
  // With key checking on, a chunk other than a data-payload concat chunk panics here instead of
  // entering the cache.
  if (server->param_.checkCacheKeys &&
      !(chunk->GetIdentity() ==
        KOLMChunkIdentity{KOLMChunkCategory_Concat, KOLMConcatChunkType_DataPayload})) {
    Panic("VERIFY %s:%d\n", __FILE__, __LINE__);
  }
  return server->GetDataCache()->Get(nullptr, KOLMDataCacheKey{chunk, blk}, flags, out, 0);
}

TSK_ReturnStatus KOLMDataCacheGet(KOLMStoreContext* server, uint32_t flags,
                                  const std::vector<KOLMDataCacheKey>& keys,
                                  std::vector<Entry*>* out) {
  return server->GetDataCache()->Get(server, flags, keys, out);
}

TSK_ReturnStatus KOLMDataCacheRelease(Entry* entry) {
  if (entry == nullptr) {
    return TSK_OK;
  }
  return CacheOf(entry)->ReleaseAndFlush(entry);
}

// The first entry picks the cache for all of them and must not be null.
TSK_ReturnStatus KOLMDataCacheRelease(const std::vector<Entry*>& entries) {
  if (entries.empty()) {
    return TSK_OK;
  }
  return CacheOf(entries.front())->Release(entries);
}

void KOLMDataCacheMarkDirty(Entry* entry) { CacheOf(entry)->GetShard(0)->MarkDirty(entry); }

bool KOLMDataCacheEntryIsDirty(Entry* entry) {
  KOLMMutexGuard g(entry->lock);
  return (entry->state & KOLMCacheCore::kDirty) != 0;
}

// Must run before the chunk's memory is reused: keys hold only the address, so a new chunk at the
// same address would match the old entries.
void KOLMDataCacheRemoveChunk(KOLMChunk* chunk) {
  KOLMStoreContext* server = chunk->GetServer();
  KOLMDataCache* cache = server != nullptr ? server->GetDataCache() : nullptr;
  if (cache == nullptr) {
    return;
  }
  // The lambda captures nothing so that it can pass as a plain function pointer; the chunk reaches
  // it through arg.
  cache->RemoveKeysIf(
      [](const uint64_t* key, void* arg) { return key[0] == reinterpret_cast<uint64_t>(arg); },
      chunk);
}
