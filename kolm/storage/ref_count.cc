// Metadata block allocation and reference counts of KOLMChunk, and the
// formatter's free list.
//
// Reference-count block (block type 6), one metadata block of the
// reference-count chunk, little-endian:
//
//   offset   width  field
//   0        40     KOLMHeader, blkType 6 (RefCount)
//   40       4      numEntries: entries of this block initialised so far
//   44       4      reserved, zero
//   48 + 8k  8      entry k: counted block (block number x N + k)
//
// N = (B - 48) / 8 entries per block, B the data block size when the counted
// chunk is the DataPayload and the metadata block size otherwise. An entry is
// bit 0 allocated, bits 1-63 the reference count (allocated) or the next free
// block (free, 0 at the end). In block 0, entry 0 is the free list's head and
// entry 2 the number of free blocks, both in bits 1-63 with bit 0 kept set.
#include <atomic>

#include "kolm/platform/log.h"
#include "kolm/runtime/layout.h"
#include "kolm/runtime/rwlock.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_store_core.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/storage/store_context.h"

namespace {

constexpr size_t kNumEntriesOffset = 40;
constexpr size_t kEntriesOffset = 48;
constexpr uint64_t kAllocated = 1;
constexpr uint32_t kHeadEntry = 0;
constexpr uint32_t kFreeCountEntry = 2;
constexpr uint64_t kMaxCount = UINT64_MAX >> 1;

std::atomic<KOLMGrowConcatPayloadFn> growFn{nullptr};

uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) {
    v = v << 8 | p[i];
  }
  return v;
}

void StoreLE64(uint64_t v, uint8_t* p) {
  for (int i = 0; i < 8; i++) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// The caller's transaction, else the fiber's current one: a block marked
// dirty outside any transaction would never reach the log.
KOLMPhysicalTxn* TxnOf(KOLMStoreContext* server, KOLMPhysicalTxn* txn) {
  return txn != nullptr ? txn : server->GetFiberLocalPtxn();
}

// One held block of the reference-count chunk, given back when it goes.
class RefBlock {
 public:
  explicit RefBlock(KOLMPhysicalTxn* txn) : txn_(txn) {}
  ~RefBlock() { Release(); }
  RefBlock(const RefBlock&) = delete;
  RefBlock& operator=(const RefBlock&) = delete;

  TSK_ReturnStatus Get(KOLMChunk* chunk, uint64_t blk, uint32_t flags) {
    return KOLMBlockCacheGet(chunk, blk, flags, &entry_, txn_);
  }
  // The block of `counted`'s reference-count chunk that holds the entry of `blk`, got as
  // `flags` ask, and the entry's index; a failed get is logged at `level`.
  TSK_ReturnStatus GetEntryOf(KOLMChunk* counted, uint64_t blk, uint32_t flags, int level,
                              uint32_t* k) {
    KOLMChunk* rc = nullptr;
    TSK_ReturnStatus status = counted->GetRefCountChunk(&rc);
    if (status != TSK_OK) {
      return status;
    }
    uint64_t rcBlk = 0;
    counted->CalcRefCountBlkInfo(blk, &rcBlk, k);
    if ((status = Get(rc, rcBlk, flags)) != TSK_OK) {
      LogLevel(level, "GENCHUNK: %s: Error in cache get: %lu : %s\n",
               counted->GetServer()->GetName(), rcBlk, TSK_ReturnStatusToString(status));
    }
    return status;
  }
  void Release() {
    if (entry_ != nullptr) {
      KOLMBlockCacheRelease(entry_, txn_);
      entry_ = nullptr;
    }
  }
  void MarkDirty() { KOLMBlockCacheMarkDirty(txn_, entry_); }
  uint8_t* Data() const { return static_cast<uint8_t*>(KOLMBlockCacheData(entry_)); }
  uint64_t Entry(uint32_t k) const { return LoadLE64(Data() + kEntriesOffset + 8 * uint64_t{k}); }
  void SetEntry(uint32_t k, uint64_t v) { StoreLE64(v, Data() + kEntriesOffset + 8 * uint64_t{k}); }
  void SetNumEntries(uint32_t n) {
    for (int i = 0; i < 4; i++) {
      Data()[kNumEntriesOffset + i] = static_cast<uint8_t>(n >> (8 * i));
    }
  }

 private:
  KOLMPhysicalTxn* txn_;
  KOLMBlockCacheEntOpaque* entry_ = nullptr;
};

// Blocks 0 and 2 carry the allocator's own words: counting or freeing them
// would rewrite the free list's head or its length.
bool IsReserved(uint64_t blk) { return blk == kHeadEntry || blk == kFreeCountEntry; }

}  // namespace

void KOLMSetGrowConcatPayloadFn(KOLMGrowConcatPayloadFn fn) { growFn.store(fn); }

KOLMGrowConcatPayloadFn KOLMGetGrowConcatPayloadFn() { return growFn.load(); }

TSK_ReturnStatus KOLMChunk::GetRefCountChunk(KOLMChunk** refCountChunk) {
  if (identity_.category == KOLMChunkCategory_Sub) {
    return KOLMFindChunk(store_, server_, uuid_, KOLMChunkCategory_Sub, KOLMSubChunkType_CCMapRefC,
                         refCountChunk);
  }
  return KOLMFindChunk(store_, server_, uuid_, KOLMChunkCategory_Concat,
                       KOLMConcatChunkType_RefCount, refCountChunk);
}

void KOLMChunk::CalcRefCountBlkInfo(uint64_t blk, uint64_t* refCountBlk, uint32_t* entry) const {
  const bool data = identity_.category == KOLMChunkCategory_Concat &&
                    identity_.type == KOLMConcatChunkType_DataPayload;
  const uint64_t n = KOLMNumEntPerRefCBlk(
      1ull << (data ? server_->param_.dataBlkShift : server_->param_.metaBlkShift));
  *refCountBlk = blk / n;
  *entry = static_cast<uint32_t>(blk % n);
}

TSK_ReturnStatus KOLMChunk::AllocMetaBlk(KOLMPhysicalTxn* txn, uint64_t* blk) {
  txn = TxnOf(server_, txn);
  const char* name = server_->GetName();
  KOLMRWLock* lock = store_ != nullptr ? &store_->GetLock() : nullptr;
  const bool takeLock = lock != nullptr && !lock->IsWriteLockedBySelf();
  if (takeLock) {
    lock->WriteLock();
  }
  struct Unlock {
    KOLMRWLock* lock;
    ~Unlock() {
      if (lock != nullptr) {
        lock->WriteUnlock();
      }
    }
  } unlock{takeLock ? lock : nullptr};

  KOLMChunk* rc = nullptr;
  TSK_ReturnStatus status = GetRefCountChunk(&rc);
  if (status != TSK_OK) {
    return status;
  }
  RefBlock b0(txn);
  auto getBlock0 = [&] {
    TSK_ReturnStatus s = b0.Get(rc, 0, KOLMCacheFlagExclusive);
    if (s != TSK_OK) {
      Warning("GENCHUNK: %s: AllocMetaBlk: cat=%d type=%d CacheGet blk 0: %s\n", name,
              static_cast<int>(identity_.category), static_cast<int>(identity_.type),
              TSK_ReturnStatusToString(s));
    }
    return s;
  };
  if ((status = getBlock0()) != TSK_OK) {
    return status;
  }
  if (b0.Entry(kFreeCountEntry) >> 1 == 0) {
    if (KOLMGrowConcatPayloadFn grow = growFn.load()) {
      b0.Release();
      status = grow(server_, txn, uuid_, true);
      if (status != TSK_OK || (status = getBlock0()) != TSK_OK) {
        return status;
      }
    }
  }
  const uint64_t free = b0.Entry(kFreeCountEntry) >> 1;
  if (free == 0) {
    return TSK_NO_SPACE;
  }
  const uint64_t head = b0.Entry(kHeadEntry) >> 1;
  uint64_t rcBlk = 0;
  uint32_t k = 0;
  CalcRefCountBlkInfo(head, &rcBlk, &k);
  RefBlock other(txn);
  if (rcBlk != 0 && (status = other.Get(rc, rcBlk, KOLMCacheFlagExclusive)) != TSK_OK) {
    Warning("GENCHUNK: %s: AllocMetaBlk: cat=%d type=%d CacheGet blk %lu: %s\n", name,
            static_cast<int>(identity_.category), static_cast<int>(identity_.type), rcBlk,
            TSK_ReturnStatusToString(status));
    return status;
  }
  RefBlock& hb = rcBlk != 0 ? other : b0;
  const uint64_t headEntry = hb.Entry(k);
  // Handing out a block that is in use, or one of the allocator's own, would
  // give two owners the same block.
  if (IsReserved(head) || (headEntry & kAllocated) != 0) {
    Warning("GENCHUNK: %s: AllocMetaBlk: cat=%d type=%d free list head %lu is not free\n", name,
            static_cast<int>(identity_.category), static_cast<int>(identity_.type), head);
    return TSK_FAILURE;
  }
  hb.MarkDirty();
  if (rcBlk != 0) {
    b0.MarkDirty();
  }
  b0.SetEntry(kHeadEntry, (headEntry & ~kAllocated) | (b0.Entry(kHeadEntry) & kAllocated));
  hb.SetEntry(k, 1 << 1 | kAllocated);
  b0.SetEntry(kFreeCountEntry, (free - 1) << 1 | (b0.Entry(kFreeCountEntry) & kAllocated));
  *blk = head;
  return TSK_OK;
}

TSK_ReturnStatus KOLMChunk::FreeMetaBlk(KOLMPhysicalTxn* txn, uint64_t blk) {
  txn = TxnOf(server_, txn);
  const char* name = server_->GetName();
  if (IsReserved(blk)) {
    Warning("GENCHUNK: %s: Error: Freeing reserved blk: %lu\n", name, blk);
    return TSK_BAD_PARAM;
  }
  KOLMChunk* rc = nullptr;
  TSK_ReturnStatus status = GetRefCountChunk(&rc);
  if (status != TSK_OK) {
    return status;
  }
  uint64_t rcBlk = 0;
  uint32_t k = 0;
  CalcRefCountBlkInfo(blk, &rcBlk, &k);
  RefBlock b0(txn);
  RefBlock other(txn);
  if ((status = b0.Get(rc, 0, KOLMCacheFlagExclusive)) != TSK_OK ||
      (rcBlk != 0 && (status = other.Get(rc, rcBlk, KOLMCacheFlagExclusive)) != TSK_OK)) {
    Warning("GENCHUNK: %s: FreeMetaBlk: cat=%d type=%d CacheGet blk %lu: %s\n", name,
            static_cast<int>(identity_.category), static_cast<int>(identity_.type), rcBlk,
            TSK_ReturnStatusToString(status));
    return status;
  }
  RefBlock& bb = rcBlk != 0 ? other : b0;
  // A second free would link the block in twice: the list would turn into
  // a cycle and the block would go to two owners.
  if ((bb.Entry(k) & kAllocated) == 0) {
    Warning("GENCHUNK: %s: Error: Freeing free blk: %lu\n", name, blk);
    return TSK_INVALID_STATE;
  }
  b0.MarkDirty();
  if (rcBlk != 0) {
    bb.MarkDirty();
  }
  const uint64_t head = b0.Entry(kHeadEntry);
  bb.SetEntry(k, head & ~kAllocated);
  b0.SetEntry(kHeadEntry, blk << 1 | (head & kAllocated));
  const uint64_t count = b0.Entry(kFreeCountEntry);
  b0.SetEntry(kFreeCountEntry, ((count >> 1) + 1) << 1 | (count & kAllocated));
  return TSK_OK;
}

TSK_ReturnStatus KOLMChunk::IncDecRefCountWorker(KOLMPhysicalTxn* txn, uint64_t blk,
                                                 bool increment) {
  txn = TxnOf(server_, txn);
  const char* name = server_->GetName();
  const char* what = increment ? "Incrementing" : "Decrementing";
  if (IsReserved(blk)) {
    Warning("GENCHUNK: %s: Error: %s ref count on reserved blk: %lu\n", name, what, blk);
    return TSK_BAD_PARAM;
  }
  uint32_t k = 0;
  RefBlock b(txn);
  TSK_ReturnStatus status = b.GetEntryOf(this, blk, KOLMCacheFlagExclusive, KOLM_LOG_WARNING, &k);
  if (status != TSK_OK) {
    return status;
  }
  const uint64_t e = b.Entry(k);
  // The bits of a free entry are the next free block: counting them would
  // corrupt the free list.
  if ((e & kAllocated) == 0) {
    Warning("GENCHUNK: %s: Error: %s ref count on unallocated blk: %lu\n", name, what, blk);
    return TSK_INVALID_STATE;
  }
  const uint64_t count = e >> 1;
  if (increment ? count == kMaxCount : count == 0) {
    Warning("GENCHUNK: %s: Error: %s ref count %lu of blk: %lu\n", name, what, count, blk);
    return increment ? TSK_LIMIT_EXCEEDED : TSK_INVALID_STATE;
  }
  if (!increment && count == 1) {
    // FreeMetaBlk writes the whole entry, and block 0 comes before any other.
    b.Release();
    return FreeMetaBlk(txn, blk);
  }
  b.MarkDirty();
  b.SetEntry(k, (increment ? count + 1 : count - 1) << 1 | kAllocated);
  return TSK_OK;
}

TSK_ReturnStatus KOLMChunk::IncRefCount(KOLMPhysicalTxn* txn, uint64_t blk) {
  return IncDecRefCountWorker(txn, blk, true);
}

TSK_ReturnStatus KOLMChunk::DecRefCount(KOLMPhysicalTxn* txn, uint64_t blk) {
  return IncDecRefCountWorker(txn, blk, false);
}

TSK_ReturnStatus KOLMChunk::GetRefCount(uint64_t blk, uint64_t* count, KOLMPhysicalTxn* txn) {
  txn = TxnOf(server_, txn);
  const char* name = server_->GetName();
  *count = 0;
  if (IsReserved(blk)) {
    Warning("GENCHUNK: %s: Error: Getting ref count on reserved blk: %lu\n", name, blk);
    return TSK_BAD_PARAM;
  }
  uint32_t k = 0;
  RefBlock b(txn);
  TSK_ReturnStatus status = b.GetEntryOf(this, blk, KOLMCacheFlagShared, KOLM_LOG_INFO, &k);
  if (status != TSK_OK) {
    return status;
  }
  const uint64_t e = b.Entry(k);
  if ((e & kAllocated) == 0) {
    Log("GENCHUNK: %s: Error: Getting ref count on unallocated blk: %lu\n", name, blk);
    return TSK_INVALID_STATE;
  }
  *count = e >> 1;
  return TSK_OK;
}

TSK_ReturnStatus KOLMAllocMetaBlk(KOLMChunk* chunk, KOLMPhysicalTxn* txn, uint64_t* blk) {
  TSK_ReturnStatus status = chunk->AllocMetaBlk(txn, blk);
  if (status != TSK_OK) {
    Warning("GENCHUNK: %s: Failed to allocate meta block: %s\n",
            KOLMUUIDText(chunk->GetServer()->GetUUID()).text, TSK_ReturnStatusToString(status));
  }
  return status;
}

TSK_ReturnStatus KOLMFreeMetaBlk(KOLMChunk* chunk, KOLMPhysicalTxn* txn, uint64_t blk) {
  return chunk->FreeMetaBlk(txn, blk);
}

TSK_ReturnStatus KOLMIncRefCountMetaBlk(KOLMChunk* chunk, KOLMPhysicalTxn* txn, uint64_t blk) {
  return chunk->IncRefCount(txn, blk);
}

TSK_ReturnStatus KOLMDecRefCountMetaBlk(KOLMChunk* chunk, KOLMPhysicalTxn* txn, uint64_t blk) {
  return chunk->DecRefCount(txn, blk);
}

TSK_ReturnStatus KOLMGetRefCountMetaBlk(KOLMChunk* chunk, uint64_t blk, uint64_t* count,
                                        KOLMPhysicalTxn* txn) {
  return chunk->GetRefCount(blk, count, txn);
}

TSK_ReturnStatus KOLMFormatRefCountBlocks(uint64_t metaBlkShift, KOLMPhysicalTxn* txn,
                                          KOLMChunk* refCountChunk, uint64_t n, uint64_t start) {
  txn = TxnOf(refCountChunk->GetServer(), txn);
  // An empty growth would still move the head to `start`, a block that was
  // never linked in.
  if (n == 0) {
    return TSK_OK;
  }
  if (start == 0 && n < 3) {
    return TSK_BAD_PARAM;
  }
  const uint64_t perBlock = KOLMNumEntPerRefCBlk(1ull << metaBlkShift);
  const uint32_t shift = static_cast<uint32_t>(metaBlkShift);
  const uint64_t last = start + n - 1;

  RefBlock b0(txn);
  TSK_ReturnStatus status =
      b0.Get(refCountChunk, 0, KOLMCacheFlagExclusive | (start == 0 ? KOLMCacheFlagNoRead : 0));
  if (status != TSK_OK) {
    return status;
  }
  b0.MarkDirty();
  uint64_t oldHead = 0;
  if (start == 0) {
    KOLMInitHeaderBlk(b0.Data(), shift, KOLM_BLK_TYPE_REF_COUNT);
  } else {
    oldHead = b0.Entry(kHeadEntry) >> 1;
    const uint64_t count = b0.Entry(kFreeCountEntry);
    b0.SetEntry(kFreeCountEntry, ((count >> 1) + n) << 1 | (count & kAllocated));
  }

  for (uint64_t rcBlk = start / perBlock; rcBlk <= last / perBlock; rcBlk++) {
    const uint64_t first = rcBlk == start / perBlock ? start % perBlock : 0;
    RefBlock other(txn);
    if (rcBlk != 0) {
      // A block entered part-way holds older entries; any other is new.
      status = other.Get(refCountChunk, rcBlk,
                         KOLMCacheFlagExclusive | (first == 0 ? KOLMCacheFlagNoRead : 0));
      if (status != TSK_OK) {
        return status;
      }
      other.MarkDirty();
      if (first == 0) {
        KOLMInitHeaderBlk(other.Data(), shift, KOLM_BLK_TYPE_REF_COUNT);
      }
    }
    RefBlock& b = rcBlk != 0 ? other : b0;
    uint64_t k = first;
    for (; k < perBlock && rcBlk * perBlock + k <= last; k++) {
      const uint64_t blk = rcBlk * perBlock + k;
      b.SetEntry(static_cast<uint32_t>(k), (blk == last ? oldHead : blk + 1) << 1);
    }
    b.SetNumEntries(static_cast<uint32_t>(k));
  }

  if (start == 0) {
    b0.SetEntry(kHeadEntry, 1 << 1 | kAllocated);
    b0.SetEntry(1, 3 << 1);
    b0.SetEntry(kFreeCountEntry, (n - 2) << 1 | kAllocated);
  } else {
    b0.SetEntry(kHeadEntry, start << 1 | (b0.Entry(kHeadEntry) & kAllocated));
  }
  return TSK_OK;
}
