/*
 * Caches metadata blocks in memory, keyed by chunk and block number, and ties their use to
 * physical transactions. KOLMBlockCacheGet finds or loads a block and holds it,
 * KOLMBlockCacheMarkDirty enters a changed block in the transaction's log group, the flush methods
 * write blocks back, and KOLMBlockCacheRelease gives the hold back. Get and release also charge
 * and uncharge pages on the transaction, and both must see the same transaction for the counts to
 * balance. An entry's lock guards its state and is not held during the write-back I/O.
 */
#include "kolm/storage/block_cache.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kolm/storage/process_context.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/storage/store_context.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/cache_io.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_store_core.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"

namespace {

using Entry = KOLMCacheCore::Entry;
using Traits = KOLMCacheEntryTraits<KOLMBlockCacheKey, KOLMBlockCacheVal, KOLMPhysicalTxn*>;

constexpr const char* kLogName = "BLKCACHE";

// The first key word is the chunk's address and the second its block number. An entry holds no
// more than this raw pointer, so the chunk has to outlive its entries; KOLMBlockCacheRemoveChunk
// takes them out.
KOLMChunk* ChunkOf(const Entry* e) { return reinterpret_cast<KOLMChunk*>(e->key[0]); }

uint64_t ByteOffset(const KOLMChunk* chunk, uint64_t blockNum) {
  // With a metaBlkShift of 12, for example, block 3 starts at byte 3 << 12 = 12288 of the chunk.
  return blockNum << chunk->GetServer()->param_.metaBlkShift;
}

// The cache of the entry's chunk's server.
KOLMBlockCache* CacheOf(const Entry* e) { return ChunkOf(e)->GetServer()->GetBlockCache(); }

KOLMPhysicalTxn* EffectiveTxn(KOLMStoreContext* server, KOLMPhysicalTxn* txn) {
  // A transaction passed in wins. Otherwise a fiber uses its own local one, and a thread outside a
  // fiber gets null, which means no page accounting.
  if (txn != nullptr || !KOLMFiber_OnFiber()) {
    return txn;
  }
  return server->GetFiberLocalPtxn();
}

// A key the callers can never mean: a raw chunk holds only its first block and its chunk
// header in the cache, a sub-chunk belongs to its store and is one of the four kinds, a concat
// chunk is one of the six.
bool PlausibleKey(const KOLMChunk* chunk, uint64_t blockNum) {
  const KOLMChunkIdentity id = chunk->GetIdentity();
  switch (id.category) {
    case KOLMChunkCategory_Raw:
      // Blocks 0 and 1 are the two that are allowed.
      return blockNum <= 1;
    case KOLMChunkCategory_Sub:
      return (chunk->GetStore() == nullptr || chunk->GetStore()->GetUUID() == chunk->GetUUID()) &&
             id.type >= KOLMSubChunkType_Header && id.type <= KOLMSubChunkType_CCMap;
    case KOLMChunkCategory_Concat:
      return id.type <= KOLMConcatChunkType_DataPayload;
    default:
      return true;
  }
}

void LogGetFailure(const ZARNUUID& root, const char* what) {
  Warning("BLOCKCACHE: %s: %s", KOLMUUIDText(root).text, what);
}

// Locks, clears skipRd, gives the hold back; whether the entry is dirty afterwards.
bool ReleaseLocked(KOLMCacheCore::Shard* shard, Entry* e) {
  KOLMMutexGuard g(e->lock);
  e->state &= ~KOLMCacheCore::kSkipRd;
  shard->PostRelease(e);
  // Read after PostRelease but still under the entry's lock, so it is the state this release left
  // behind.
  return (e->state & KOLMCacheCore::kDirty) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Traits

void Traits::KeyToCStr(const KOLMBlockCacheKey& key, char* buf, size_t size) {
  KOLMCacheChunkBlockKeyText("Block", key.chunk, key.blockNum, buf, size);
}

TSK_ReturnStatus Traits::ReadPayload(KOLMCacheCore& cache, KOLMPhysicalTxn* txn,
                                     const KOLMBlockCacheKey& key, Entry* entry) {
  KOLMStoreContext* server = key.chunk->GetServer();
  const uint64_t length = cache.payloadSize();
  const uint64_t offset = ByteOffset(key.chunk, key.blockNum);
  // Reads one whole block straight from the chunk into the entry's payload.
  TSK_ReturnStatus status = key.chunk->ReadWrite(offset, length, false, entry->payload);
  if (status != TSK_OK) {
    Warning("%s: %s: Failed to read %lu bytes at offset %lu: %s\n", kLogName, server->GetName(),
            length, offset, TSK_ReturnStatusToString(status));
    return status;
  }
  // A block whose checksum does not match is reported as a failed read, although the I/O itself
  // succeeded.
  return KOLMHeaderChecksumVerify(entry->payload, static_cast<uint32_t>(length));
}

uint32_t Traits::ItemIndex(const Entry* entry) {
  // An entry without a payload has no type byte to read and is counted under index 0.
  if (entry->payload == nullptr) {
    return 0;
  }
  return static_cast<const uint8_t*>(entry->payload)[KOLMHeader::kBlkTypeOffset];
}

const char* Traits::ItemName(uint32_t index) {
  // The index comes from a byte of the block itself and may lie beyond the known types; null says
  // there is no name for it.
  return index <= KOLMMaxBlkType ? KOLMBlkTypeName(static_cast<uint8_t>(index)) : nullptr;
}

// ---------------------------------------------------------------------------
// KOLMBlockCache

KOLMBlockCache::KOLMBlockCache() : cache_(kLogName) {
  // Nothing here or in the physical log counts readers or takes an entry exclusive outside
  // the cache's own get.
  cache_.AllowLockFreeShared();
}

KOLMBlockCache::~KOLMBlockCache() { Exit(); }

TSK_ReturnStatus KOLMBlockCache::Init(uint32_t maxNumEntries, uint32_t blockSize,
                                      uint32_t numShards, uint32_t maxPagesPerTxn, bool globalOnly,
                                      Entry* entries) {
  TSK_ReturnStatus status = cache_.Init(maxNumEntries, blockSize, numShards, entries);
  if (status != TSK_OK) {
    return status;
  }
  // The budget is one shard's share, not the whole cache, because a block can live only in the
  // shard its key maps to. With 1000 entries in 8 shards it is 125 pages; with layering on, the
  // lower layer gets 62 and the manager below the remaining 63. The test for 0 avoids a division
  // by zero.
  const uint64_t perShard = numShards == 0 ? 0 : maxNumEntries / numShards;
  const KOLMProcessContext* manager = KOLMGetProcessContext();
  uint64_t lowerShare = 0;
  // Without layering the lower manager stays null and lowerShare 0, so the full share goes to
  // cachePageMgr_.
  if (manager != nullptr && manager->params.enableLayeredFs) {
    lowerShare = perShard / 2;
    lowerLayerCachePageMgr_ = std::make_unique<KOLMResourceManager>(
        "LowerLayerCachePageMgr", KOLMStat_AdmCtrlBlockedLowerLayerReqCount,
        KOLMStat_AdmCtrlBlockedLowerLayerReqTime);
    lowerLayerCachePageMgr_->Init(lowerShare, maxPagesPerTxn, {}, globalOnly);
  }
  cachePageMgr_ = std::make_unique<KOLMResourceManager>("CachePageMgr",
                                                        KOLMStat_AdmCtrlBlockedBlockCacheReqCount,
                                                        KOLMStat_AdmCtrlBlockedBlockCacheReqTime);
  cachePageMgr_->Init(perShard - lowerShare, maxPagesPerTxn, {}, globalOnly);
  return TSK_OK;
}

void KOLMBlockCache::Exit() {
  // Either manager may be missing, after a failed Init or without layering. Resetting the pointers
  // lets the destructor call Exit again after an explicit one.
  for (auto* mgr : {&cachePageMgr_, &lowerLayerCachePageMgr_}) {
    if (*mgr != nullptr) {
      (*mgr)->Exit();
      mgr->reset();
    }
  }
  cache_.Exit();
}

TSK_ReturnStatus KOLMBlockCache::FlushEntries(
    const std::vector<KOLMBlockCacheEntOpaque*>& entries) {
  // Entries are grouped by shard because each shard does the bookkeeping of its own flushes. For
  // entries in shards 2, 0 and 2, shard 0 is written first with one entry, then shard 2 with two.
  const uint32_t numShards = cache_.numShards();
  std::vector<std::vector<Entry*>> byShard(numShards);
  for (KOLMBlockCacheEntOpaque* opaque : entries) {
    Entry* e = KOLMBlockCacheEntry(opaque);
    byShard[cache_.ShardOf(e->key)].push_back(e);
  }
  for (uint32_t s = 0; s < numShards; s++) {
    if (byShard[s].empty()) {
      continue;
    }
    const TSK_ReturnStatus status = DoFlushEntries(s, byShard[s]);
    // The first failing shard ends the flush: shards before it are already written, those after it
    // are not attempted.
    if (status != TSK_OK) {
      Warning("%s: shard %u - %zu entries: %s\n", kLogName, s, byShard[s].size(),
              TSK_ReturnStatusToString(status));
      return status;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMBlockCache::DoFlushEntries(uint32_t shard,
                                                const std::vector<Entry*>& entries) {
  const uint64_t length = cache_.payloadSize();
  std::vector<KOLMCacheIORange> ranges;
  ranges.reserve(entries.size());
  // Each lock is held just long enough to describe its block; none is held while the batch is
  // written. The list must not be empty, since ranges.front() is used below; FlushEntries skips
  // empty shards for that reason.
  for (Entry* e : entries) {
    KOLMMutexGuard g(e->lock);
    KOLMChunk* chunk = ChunkOf(e);
    ranges.push_back({chunk, ByteOffset(chunk, e->key[1]), length, e->payload});
  }
  // One group belongs to one server's log, so its back end takes the whole batch.
  const TSK_ReturnStatus status = KOLMCacheBatchIO(ranges.front().chunk->GetServer(), ranges, true);
  if (status != TSK_OK) {
    Warning("%s: CACHE: %zu entries: %s\n", kLogName, entries.size(),
            TSK_ReturnStatusToString(status));
  }
  KOLMCacheCore::Shard* s = cache_.GetShard(shard);
  // The batch has one result, so every entry gets the same status, and PostFlush runs for each of
  // them after a failure too.
  for (Entry* e : entries) {
    KOLMMutexGuard g(e->lock);
    s->PostFlush(e, status);
  }
  return status;
}

TSK_ReturnStatus KOLMBlockCache::DoFlushEntry(KOLMPhysicalTxn* txn,
                                              KOLMBlockCacheEntOpaque* opaque) {
  Entry* e = KOLMBlockCacheEntry(opaque);
  TSK_ReturnStatus status = TSK_OK;
  // The caller must hold the entry's lock: it is dropped around the I/O and taken again before
  // PostFlush, so the caller still holds it on return. An entry marked kDel is not written, yet
  // still goes through PostFlush, with TSK_OK.
  if ((e->state & KOLMCacheCore::kDel) == 0) {
    e->lock.Unlock();
    KOLMChunk* chunk = ChunkOf(e);
    const uint32_t length = blockSize();
    const uint64_t offset = ByteOffset(chunk, e->key[1]);
    // The checksum has to be stored in the block before the write, since ReadPayload verifies it
    // when the block is loaded again.
    status = KOLMHeaderChecksumSet(e->payload, length);
    if (status == TSK_OK) {
      status = chunk->ReadWrite(offset, length, true, e->payload);
      if (status != TSK_OK) {
        Warning("%s: %s: Failed to write %u bytes at offset %lu: %s\n", kLogName,
                chunk->GetServer()->GetName(), length, offset, TSK_ReturnStatusToString(status));
      }
    }
    e->lock.Lock();
  }
  cache_.ShardOfEntry(e)->PostFlush(e, status);
  return status;
}

// ---------------------------------------------------------------------------
// Free functions

KOLMResourceManager* KOLMGetBlockCachePageMgr(KOLMCacheMgrType type) {
  // The result can be null in two ways: the manager cache does not exist, or the lower-layer
  // manager was not created because layering is off.
  KOLMManagerCache* caches = KOLMGetManagerCache();
  switch (type) {
    case KOLMCacheMgrType_Cache:
      return caches != nullptr ? caches->blockCache().cachePageMgr() : nullptr;
    case KOLMCacheMgrType_LowerLayer:
      return caches != nullptr ? caches->blockCache().lowerLayerCachePageMgr() : nullptr;
  }
  Panic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
}

TSK_ReturnStatus KOLMBlockCacheGet(KOLMChunk* chunk, uint64_t blk, uint32_t flags,
                                   KOLMBlockCacheEntOpaque** out, KOLMPhysicalTxn* txn) {
  KOLMStoreContext* server = chunk->GetServer();
  // Resolved once here, so that the get, the log protection and the page charge all use the same
  // transaction.
  txn = EffectiveTxn(server, txn);
  // This check is optional, switched by the server's checkCacheKeys parameter. A key that fails it
  // stops the process, before the cache is searched.
  if (server->param_.checkCacheKeys && !PlausibleKey(chunk, blk)) {
    Panic("VERIFY %s:%d\n", __FILE__, __LINE__);
  }
  KOLMBlockCache::Cache& cache = server->GetBlockCache()->cache();
  Entry* e = nullptr;
  uint64_t state = 0;
  uint64_t words[KOLMCacheCore::kMaxKeyWords];
  KOLMBlockCache::Cache::KeyToWords(KOLMBlockCacheKey{chunk, blk}, words);
  // The shard follows from the key words alone, so it is known before there is an entry.
  KOLMCacheCore::Shard* shard = cache.GetShard(cache.ShardOf(words));
  // A plain shared hit first tries the way without the entry's lock.
  const TSK_ReturnStatus status =
      (flags & ~KOLMCacheFlagShared) == 0 && shard->TryGetShared(words, &e, &state)
          ? TSK_OK
          : shard->GetInternal(txn, words, flags, &e, 0, &state);
  if (status != TSK_OK) {
    char what[160];
    snprintf(what, sizeof(what), "KOLMBlockCacheGet() failed with %s.",
             TSK_ReturnStatusToString(status));
    LogGetFailure(server->GetUUID(), what);
    if (status == TSK_NO_RESOURCES) {
      // Page admission exists so that this never happens: a full cache is a sizing fault.
      LogGetFailure(server->GetUUID(), "Shutting down KOLMD Server Daemon.");
      // _exit does not flush stdio buffers, so the messages are pushed out first.
      fflush(nullptr);
      _exit(-1);
    }
    return status;
  }
  if (txn != nullptr) {
    // Dirty as the get found it, under the get's own hold of the entry lock; an exclusive get
    // inside a log's transaction looks again after the log has protected the image.
    bool dirty = (state & KOLMCacheCore::kDirty) != 0;
    if ((flags & KOLMCacheFlagExclusive) != 0 && txn->outermost()->log() != nullptr) {
      // The lock is needed for both steps: ProtectForWrite works on the entry's image, and the
      // dirty bit read after it may differ from the one the get returned.
      KOLMMutexGuard g(e->lock);
      // Before the payload can change: the physical log keeps a closing group's image whole.
      txn->outermost()->log()->ProtectForWrite(txn, e);
      dirty = (e->state & KOLMCacheCore::kDirty) != 0;
    }
    // A page that is already dirty costs a transaction nothing unless the transaction is joinable;
    // a clean page is charged to either kind.
    if (!dirty || txn->joinable()) {
      txn->ChargePage();
    }
  }
  *out = KOLMBlockCacheOpaque(e);
  return TSK_OK;
}

TSK_ReturnStatus KOLMBlockCacheRelease(KOLMBlockCacheEntOpaque* opaque, KOLMPhysicalTxn* txn) {
  if (opaque == nullptr) {
    return TSK_OK;
  }
  Entry* e = KOLMBlockCacheEntry(opaque);
  // Looked up before the hold is given back, because afterwards the entry may no longer belong to
  // this chunk.
  KOLMStoreContext* server = ChunkOf(e)->GetServer();
  txn = EffectiveTxn(server, txn);
  KOLMCacheCore::Shard* shard = server->GetBlockCache()->cache().ShardOfEntry(e);
  // Read while still held: a snapshot, as the locked release reads it (only a write-back
  // changes it meanwhile).
  const uint64_t state = e->state;
  const bool dirty = shard->TryReleaseShared(e) ? (state & KOLMCacheCore::kDirty) != 0
                                                : ReleaseLocked(shard, e);
  // The same test as in the get, but on the state at release. A non-joinable transaction that got
  // a clean page and dirtied it was charged once and is not uncharged here, so the dirtied page
  // stays on its account; a page left clean is given back.
  if (txn != nullptr && (!dirty || txn->joinable())) {
    txn->UnchargePage();
  }
  return TSK_OK;
}

void KOLMBlockCacheMarkDirty(KOLMPhysicalTxn* txn, KOLMBlockCacheEntOpaque* opaque) {
  Entry* e = KOLMBlockCacheEntry(opaque);
  KOLMCacheCore::Shard* shard = CacheOf(e)->cache().ShardOfEntry(e);
  KOLMMutexGuard g(e->lock);
  // The entry joins the transaction's group when MarkDirtyLocked returns true, and remembers that
  // group in logGroup. Without a transaction it becomes dirty but is entered in no group.
  if (shard->MarkDirtyLocked(e) && txn != nullptr) {
    // Lock order: the entry's lock before the log's group mutex.
    e->logGroup = txn->Include(opaque);
  }
}

void KOLMBlockCacheMarkDirty(KOLMBlockCacheEntOpaque* entry) {
  KOLMBlockCacheMarkDirty(nullptr, entry);
}

void KOLMBlockCacheEntryPin(KOLMBlockCacheEntOpaque* opaque) {
  Entry* e = KOLMBlockCacheEntry(opaque);
  CacheOf(e)->cache().ShardOfEntry(e)->Pin(e);
}

void KOLMBlockCacheEntryUnpin(KOLMStoreContext* server, KOLMBlockCacheEntOpaque* opaque) {
  Entry* e = KOLMBlockCacheEntry(opaque);
  // The server comes from the caller here, whereas KOLMBlockCacheEntryPin finds it through the
  // entry's chunk.
  server->GetBlockCache()->cache().ShardOfEntry(e)->Unpin(e);
}

bool KOLMBlockCacheEntryIsDirty(KOLMBlockCacheEntOpaque* opaque) {
  Entry* e = KOLMBlockCacheEntry(opaque);
  // The lock makes the read consistent, but the answer may be out of date once it is released,
  // unless the caller keeps others from changing the entry.
  KOLMMutexGuard g(e->lock);
  return (e->state & KOLMCacheCore::kDirty) != 0;
}

uint64_t KOLMBlockCacheEntryGenerationNum(KOLMBlockCacheEntOpaque* opaque) {
  Entry* e = KOLMBlockCacheEntry(opaque);
  KOLMMutexGuard g(e->lock);
  return e->generation;
}

void KOLMBlockCacheRemoveChunk(KOLMChunk* chunk) {
  KOLMStoreContext* server = chunk->GetServer();
  KOLMBlockCache* cache = server != nullptr ? server->GetBlockCache() : nullptr;
  // With no server or no block cache there are no entries to remove.
  if (cache == nullptr) {
    return;
  }
  // Matches on the first key word, so every block of the chunk goes, whatever its number. This
  // must happen before the chunk is freed: a new chunk at the same address would otherwise match
  // the old one's entries.
  cache->cache().RemoveKeysIf(
      [](const uint64_t* key, void* arg) { return key[0] == reinterpret_cast<uint64_t>(arg); },
      chunk);
}
