// Data-block allocation and free through the bitmaps, and the unmapper's
// copies of them: the DataPayload's operations of KOLMConcatChunk.
#include "kolm/storage/data_bitmap.h"

#include <atomic>
#include <memory>

#include "kolm/platform/log.h"
#include "kolm/runtime/layout.h"
#include "kolm/runtime/rwlock.h"
#include "kolm/storage/store_context.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/chunk_store_core.h"
#include "kolm/storage/physical_txn.h"

namespace {

using BM = KOLMDataBitmap;

// Builds the value byte by byte, so the stored order is little-endian on any host and the pointer
// needs no alignment. The bytes 1, 2, 0, 0 give 513.
uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void StoreLE32(uint32_t v, uint8_t* p) {
  for (int i = 0; i < 4; i++) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// A held block of the block cache, given back when it goes.
class HeldBlock {
 public:
  explicit HeldBlock(KOLMPhysicalTxn* txn) : txn_(txn) {}
  ~HeldBlock() { Release(); }
  HeldBlock(const HeldBlock&) = delete;
  HeldBlock& operator=(const HeldBlock&) = delete;

  // Gives back the block held so far before asking for the next, so one holder never has two
  // entries. Data and MarkDirty need an entry, so call them only after a successful Get or Adopt.
  TSK_ReturnStatus Get(KOLMChunk* chunk, uint64_t blk, uint32_t flags) {
    Release();
    return KOLMBlockCacheGet(chunk, blk, flags, &entry_, txn_);
  }
  // Takes over an entry got elsewhere.
  void Adopt(KOLMBlockCacheEntOpaque* entry) {
    Release();
    entry_ = entry;
  }
  void Release() {
    if (entry_ != nullptr) {
      KOLMBlockCacheRelease(entry_, txn_);
      entry_ = nullptr;
    }
  }
  void MarkDirty() { KOLMBlockCacheMarkDirty(txn_, entry_); }
  uint8_t* Data() const { return static_cast<uint8_t*>(KOLMBlockCacheData(entry_)); }
  KOLMBlockCacheEntOpaque* entry() const { return entry_; }

 private:
  KOLMPhysicalTxn* txn_;
  KOLMBlockCacheEntOpaque* entry_ = nullptr;
};

// The geometry of one data store.
struct Geometry {
  uint64_t blockSize = 0;  // B
  uint64_t perBitmap = 0;  // P
  uint64_t perSum = 0;     // S
  uint64_t numSumBlocks = 0;
  uint64_t numDataBlocks = 0;
};

// Sizes in the header are bytes; both divisions drop a partial block at the end. A DataPayload of
// 1 GiB with a data shift of 16 has 16384 data blocks. The metadata shift sizes the bitmap and
// summary blocks, the data shift only the payload.
Geometry GeometryOf(const KOLMStoreContext* server, const KOLMChunkHeaderBlock& header) {
  Geometry g;
  g.blockSize = uint64_t{1} << server->param_.metaBlkShift;
  g.perBitmap = KOLMNumEntPerBitmap(g.blockSize);
  g.perSum = KOLMNumEntPerBitmapSum(g.blockSize);
  g.numSumBlocks = header.concatChunkSize[KOLMConcatChunkType_BitmapSum] / g.blockSize;
  g.numDataBlocks =
      header.concatChunkSize[KOLMConcatChunkType_DataPayload] >> server->param_.dataBlkShift;
  return g;
}

// Shared by all stores of the process and never reset: the first double free met in log recovery
// is logged, later ones are passed over silently.
std::atomic<bool> gLoggedRecoveryDoubleFree{false};

}  // namespace

// The shift range is tested first, so the block size is a sensible power of two before the entry
// count is worked out from it.
bool KOLMDataBitmapShiftFits(uint64_t metaBlkShift) {
  if (metaBlkShift < 12 || metaBlkShift > 31) {
    return false;
  }
  const uint64_t b = uint64_t{1} << metaBlkShift;
  return KOLMNumEntPerBitmap(b) <= BM::kMaxEntries;
}

// The count as stored, with no bound. Use KOLMBitmapBytesInUse wherever it limits an index into
// the block.
uint32_t KOLMBitmapNumBytes(const uint8_t* block) { return LoadLE32(block + BM::kNumBytesOffset); }
// Caps the stored count at what the block can hold, so a damaged count cannot lead a scan past the
// block's end. A block no larger than the offset of its bits has room for none.
uint64_t KOLMBitmapBytesInUse(const uint8_t* block, uint64_t blockSize) {
  const uint64_t most = blockSize > BM::kBitsOffset ? KOLMNumEntPerBitmap(blockSize) / 8 : 0;
  const uint64_t n = KOLMBitmapNumBytes(block);
  return n < most ? n : most;
}

// Lists the groups that are entirely free and not yet marked unmapped. Only groups lying wholly
// within the bits in use are considered, so a partial group at the end is never reported, and the
// walk also stops where the unmapped marks run out.
std::vector<uint64_t> KOLMBitmapFreeGroups(const uint8_t* block, uint64_t blockSize) {
  std::vector<uint64_t> groups;
  const uint64_t inUse = KOLMBitmapBytesInUse(block, blockSize) * 8;
  for (uint64_t g = 0; (g + 1) * BM::kGroupEntries <= inUse && g < BM::kUnmappedBytes * 8; g++) {
    const uint64_t first = g * BM::kGroupEntries;
    // Testing the first entry rejects many used groups without the byte loop below.
    if (KOLMBitmapGroupUnmapped(block, g) || KOLMBitmapTestBit(block, first)) {
      continue;
    }
    bool free = true;
    // Compares whole bytes, which matches the group's bounds only while kGroupEntries is a
    // multiple of 8.
    for (uint64_t byte = first / 8; byte < (first + BM::kGroupEntries) / 8 && free; byte++) {
      free = block[BM::kBitsOffset + byte] == 0;
    }
    if (free) {
      groups.push_back(g);
    }
  }
  return groups;
}
void KOLMBitmapSetNumBytes(uint8_t* block, uint32_t numBytes) {
  StoreLE32(numBytes, block + BM::kNumBytesOffset);
}
// Entries count from the lowest bit of each byte: entry 21 is bit 5 of byte 2. A set bit means the
// data block is in use. The caller keeps the entry within the bits in use; nothing is checked
// here.
bool KOLMBitmapTestBit(const uint8_t* block, uint64_t entry) {
  return (block[BM::kBitsOffset + entry / 8] >> (entry % 8)) & 1;
}
bool KOLMBitmapGroupUnmapped(const uint8_t* block, uint64_t group) {
  return (block[BM::kUnmappedOffset + group / 8] >> (group % 8)) & 1;
}
void KOLMBitmapSetGroupUnmapped(uint8_t* block, uint64_t group, bool unmapped) {
  uint8_t& b = block[BM::kUnmappedOffset + group / 8];
  const uint8_t bit = static_cast<uint8_t>(1u << (group % 8));
  b = unmapped ? static_cast<uint8_t>(b | bit) : static_cast<uint8_t>(b & ~bit);
}

uint32_t KOLMBitmapSumNumEntries(const uint8_t* block) {
  return LoadLE32(block + BM::kSumNumEntriesOffset);
}
void KOLMBitmapSumSetNumEntries(uint8_t* block, uint32_t n) {
  StoreLE32(n, block + BM::kSumNumEntriesOffset);
}
uint32_t KOLMBitmapSumFree(const uint8_t* block, uint64_t j) {
  return LoadLE32(block + BM::kSumEntriesOffset + BM::kSumEntrySize * j);
}
// Rewrites only the first word of the entry, so the initialised flag and the covered count in the
// second word survive.
void KOLMBitmapSumSetFree(uint8_t* block, uint64_t j, uint32_t free) {
  StoreLE32(free, block + BM::kSumEntriesOffset + BM::kSumEntrySize * j);
}
bool KOLMBitmapSumInitialised(const uint8_t* block, uint64_t j) {
  return LoadLE32(block + BM::kSumEntriesOffset + BM::kSumEntrySize * j + 4) & BM::kSumInitialised;
}
uint32_t KOLMBitmapSumCovered(const uint8_t* block, uint64_t j) {
  return LoadLE32(block + BM::kSumEntriesOffset + BM::kSumEntrySize * j + 4) >> 1;
}
// The second word packs the covered count above the flag in bit 0, so the count must stay below
// 2^31. A covered count of 100 with the flag set is stored as 201, and KOLMBitmapSumCovered shifts
// it back to 100.
void KOLMBitmapSumSetEntry(uint8_t* block, uint64_t j, uint32_t free, bool initialised,
                           uint32_t covered) {
  uint8_t* p = block + BM::kSumEntriesOffset + BM::kSumEntrySize * j;
  StoreLE32(free, p);
  StoreLE32(covered << 1 | (initialised ? 1u : 0u), p + 4);
}

// Sets or clears up to `count` entries from the given byte and bit. Setting stops at the first
// entry already in use, so `changed` equals `handled`. Clearing goes on over entries that are
// already clear: they count as handled but not as changed, and the first of them is reported in
// `firstClear`. Both directions stop at the end of the bytes in use, so the caller must compare
// `handled` with what it asked for. The summary block is not touched; the caller adjusts it by
// `changed`.
void KOLMBitmapBlkSetBits(uint8_t* block, uint64_t blockSize, uint64_t byte, uint32_t bit,
                          uint64_t count, bool set, uint64_t* changed, uint64_t* handled,
                          uint64_t* firstClear) {
  *changed = 0;
  *handled = 0;
  if (firstClear != nullptr) {
    *firstClear = UINT64_MAX;
  }
  const uint64_t numBytes = KOLMBitmapBytesInUse(block, blockSize);
  uint8_t* bits = block + BM::kBitsOffset;
  while (*handled < count && byte < numBytes) {
    uint8_t& b = bits[byte];
    // Whole bytes go in one step only when all eight entries need the change; a mixed byte takes
    // the slow path, where the stop and firstClear rules apply per entry. Setting 12 entries from
    // byte 0, bit 6 does two single bits, byte 1 at once, then two bits of byte 2.
    if (bit == 0 && count - *handled >= 8 && b == (set ? 0x00 : 0xff)) {
      b = set ? 0xff : 0x00;
      *changed += 8;
      *handled += 8;
      if (!set) {
        // Freeing takes the group's unmapped mark away, so KOLMBitmapFreeGroups can report the
        // group again once all of it is free.
        KOLMBitmapSetGroupUnmapped(block, byte * 8 / BM::kGroupEntries, false);
      }
      byte++;
      continue;
    }
    const uint8_t mask = static_cast<uint8_t>(1u << bit);
    if (set) {
      if (b & mask) {
        // A used entry ends the run, which keeps every allocation one contiguous range.
        break;
      }
      b = static_cast<uint8_t>(b | mask);
      ++*changed;
    } else {
      if (b & mask) {
        b = static_cast<uint8_t>(b & ~mask);
        ++*changed;
      } else if (firstClear != nullptr && *firstClear == UINT64_MAX) {
        *firstClear = byte * 8 + bit;
      }
      KOLMBitmapSetGroupUnmapped(block, (byte * 8 + bit) / BM::kGroupEntries, false);
    }
    ++*handled;
    if (++bit == 8) {
      bit = 0;
      byte++;
    }
  }
}

// ---------------------------------------------------------------------------
// KOLMConcatChunk: data blocks

TSK_ReturnStatus KOLMConcatChunk::CheckDataOp() const {
  // Gate for the public data-block operations: another concat type, or a chunk without a store, is
  // refused before any lock or block is taken.
  if (identity_.type != KOLMConcatChunkType_DataPayload || store_ == nullptr) {
    return TSK_FAILURE;
  }
  if (!KOLMDataBitmapShiftFits(server_->param_.metaBlkShift)) {
    Warning("GENCHUNK: %s: data bitmaps cannot be kept in blocks of shift %lu\n", GetLogStr(),
            server_->param_.metaBlkShift);
    return TSK_BAD_PARAM;
  }
  return TSK_OK;
}

namespace {

// The summary block of data block v (exclusive) and its entry's index.
TSK_ReturnStatus GetBitmapSumEntry(KOLMChunkStoreCore* store, const Geometry& g, uint64_t v,
                                   HeldBlock* sum, uint64_t* entry) {
  KOLMChunk* chunk = store->GetConcatChunk(KOLMConcatChunkType_BitmapSum);
  if (chunk == nullptr) {
    TSK_ReturnStatus status = KOLMFindChunk(store, store->GetServer(), store->GetUUID(),
                                            KOLMChunkCategory_Concat,
                                            KOLMConcatChunkType_BitmapSum, &chunk);
    if (status != TSK_OK) {
      Log("GENCHUNK: Error finding bitmap summary chunk in %s: %s\n",
          KOLMUUIDText(store->GetUUID()).text, TSK_ReturnStatusToString(status));
      return status;
    }
  }
  const uint64_t bitmapIdx = v / g.perBitmap;
  TSK_ReturnStatus status = sum->Get(chunk, bitmapIdx / g.perSum, KOLMCacheFlagExclusive);
  if (status != TSK_OK) {
    Log("GENCHUNK: Error in cache get in %s: %s\n", KOLMUUIDText(store->GetUUID()).text,
        TSK_ReturnStatusToString(status));
    return status;
  }
  *entry = bitmapIdx % g.perSum;
  return TSK_OK;
}

TSK_ReturnStatus GetBitmapEntry(KOLMChunkStoreCore* store, const char* logName, uint64_t bitmapIdx,
                                bool fresh, HeldBlock* bitmap) {
  KOLMChunk* chunk = store->GetConcatChunk(KOLMConcatChunkType_Bitmap);
  if (chunk == nullptr) {
    TSK_ReturnStatus status =
        KOLMFindChunk(store, store->GetServer(), store->GetUUID(), KOLMChunkCategory_Concat,
                      KOLMConcatChunkType_Bitmap, &chunk);
    if (status != TSK_OK) {
      Log("GENCHUNK: Error finding bitmap chunk in %s: %s\n", KOLMUUIDText(store->GetUUID()).text,
          TSK_ReturnStatusToString(status));
      return status;
    }
  }
  // A bitmap never used before is got without reading its content. The caller must then run
  // InitBitmapEntry before relying on any byte of it.
  const uint32_t flags = KOLMCacheFlagExclusive | (fresh ? KOLMCacheFlagNoRead : 0);
  TSK_ReturnStatus status = bitmap->Get(chunk, bitmapIdx, flags);
  if (status != TSK_OK) {
    Log("GENCHUNK: %s: Error in cache get: %s\n", logName, TSK_ReturnStatusToString(status));
  }
  return status;
}

// A bitmap block's first use: the summary entry turns initialised and the
// block gets its header and numBytes.
void InitBitmapEntry(uint8_t* sum, uint64_t entry, uint8_t* bitmap, uint64_t metaBlkShift) {
  // Nothing has been allocated from this bitmap yet, so its free count is also the number of
  // entries it covers and gives the size of the bits: 4096 free entries need 512 bytes. The free
  // and covered counts are written back unchanged.
  const uint32_t free = KOLMBitmapSumFree(sum, entry);
  KOLMBitmapSumSetEntry(sum, entry, free, true, KOLMBitmapSumCovered(sum, entry));
  KOLMInitHeaderBlk(bitmap, static_cast<uint32_t>(metaBlkShift), KOLM_BLK_TYPE_BITMAP);
  KOLMBitmapSetNumBytes(bitmap, (free + 7) / 8);
}

// The data store's header: from the root header already held when the data
// store is the root store (a second get would wait on our own hold).
TSK_ReturnStatus DataStoreHeader(KOLMChunkStoreCore* store, KOLMStoreContext* server, HeldBlock* root,
                                 KOLMChunkHeaderBlock* header, const char* fn) {
  TSK_ReturnStatus status;
  // The caller must already hold the root header in `root` for this case. Any other store reads
  // its own header in a separate read-only transaction.
  if (store->GetUUID() == server->GetUUID()) {
    status = KOLMChunkHeaderDecode(root->Data(), uint64_t{1} << server->param_.metaBlkShift,
                                   header);
  } else {
    status = store->GetChunkHeaderBlock(header);
  }
  if (status != TSK_OK) {
    Log("GENCHUNK: %s: %s failed GetChunkHeaderBlock: %s\n", KOLMUUIDText(store->GetUUID()).text,
        fn, TSK_ReturnStatusToString(status));
  }
  return status;
}

}  // namespace

// Grants one contiguous range, which may be shorter than `count`; the caller asks again for the
// rest. `start` and `got` are zero on entry, so a failed check leaves an empty result.
TSK_ReturnStatus KOLMConcatChunk::AllocDataBlk(KOLMPhysicalTxn* txn, uint64_t count, uint64_t hint,
                                               uint64_t* start, uint64_t* got) {
  *start = 0;
  *got = 0;
  TSK_ReturnStatus status = CheckDataOp();
  if (status != TSK_OK) {
    return status;
  }
  if (txn == nullptr) {
    txn = server_->GetFiberLocalPtxn();
  }
  status = AllocDataBlkInt(txn, count, hint, false, start, got);
  // The first try never grows the payload. Only a lack of space, with a growth function
  // registered, leads to a second try that grows first; other failures are returned as they are.
  if (status == TSK_NO_SPACE && KOLMGetGrowConcatPayloadFn() != nullptr) {
    status = AllocDataBlkInt(txn, count, hint, true, start, got);
  }
  return status;
}

TSK_ReturnStatus KOLMConcatChunk::AllocDataBlkInt(KOLMPhysicalTxn* txn, uint64_t n, uint64_t hint,
                                                  bool grow, uint64_t* start, uint64_t* got) {
  KOLMRWLock& lock = store_->GetLock();
  // A caller may already hold the store's lock for writing. It is then neither taken again nor
  // released here, so that the caller's section stays intact.
  const bool takeLock = !lock.IsWriteLockedBySelf();
  if (takeLock) {
    lock.WriteLock();
  }
  KOLMAllocationGate& unmapper = server_->GetAllocationGate();
  // Asked for under the store lock; the window it returns names the bitmaps this allocation has to
  // keep away from.
  const KOLMUnmapWindow window = unmapper.BeginAllocation();
  HeldBlock root(txn);
  // Runs on every return path, and before root's own destructor because it is declared later. The
  // header goes back before the store lock is dropped, and the lock is released only if this call
  // took it.
  struct End {
    KOLMAllocationGate& unmapper;
    HeldBlock& root;
    KOLMRWLock* lock;
    ~End() {
      unmapper.EndAllocation();
      root.Release();
      if (lock != nullptr) {
        lock->WriteUnlock();
      }
    }
  } end{unmapper, root, takeLock ? &lock : nullptr};

  KOLMBlockCacheEntOpaque* entry = nullptr;
  TSK_ReturnStatus status = KOLMGetChunkHeader(server_, &entry, txn);
  if (status != TSK_OK) {
    return status;
  }
  root.Adopt(entry);
  if (grow) {
    // The growth function runs without our hold on the header, since growing a store needs its
    // header exclusively, as AllocAppendExt does, and would wait on us if that is the same block.
    // The header is got again afterwards so that the sizes below include the new space.
    root.Release();
    KOLMGrowConcatPayloadFn fn = KOLMGetGrowConcatPayloadFn();
    status = fn != nullptr ? fn(server_, txn, store_->GetUUID(), false) : TSK_NO_SPACE;
    if (status != TSK_OK) {
      return status;
    }
    if ((status = KOLMGetChunkHeader(server_, &entry, txn)) != TSK_OK) {
      return status;
    }
    root.Adopt(entry);
  }
  KOLMChunkHeaderBlock header;
  status = DataStoreHeader(store_, server_, &root, &header, "AllocDataBlkInt");
  if (status != TSK_OK) {
    return status;
  }
  const Geometry g = GeometryOf(server_, header);
  // The window is a run of kBitmaps entries inside one summary block. If it starts at entry 8 of
  // summary block 2, entries 8 up to but not including 8 + kBitmaps of that block are left out,
  // while the same entries of other summary blocks remain usable.
  auto inWindow = [&](uint64_t bitmapIdx) {
    return window.working && bitmapIdx / g.perSum == window.sumBlockIdx &&
           bitmapIdx % g.perSum >= window.blockIdx &&
           bitmapIdx % g.perSum < window.blockIdx + KOLMUnmapWindow::kBitmaps;
  };

  // Zero doubles as "no hint": a hint past the payload or inside the window becomes 0 and goes
  // straight to the summary scan.
  uint64_t from = hint < g.numDataBlocks ? hint : 0;
  if (from != 0 && inWindow(from / g.perBitmap)) {
    from = 0;
  }
  if (n == 0) {
    return TSK_OK;
  }
  if (from != 0) {
    // Tries only the hint's own bitmap, from the hint to its end. No space there falls through to
    // the scan; success or any other failure is final.
    status = AllocDataBlkFromOff(txn, n, from, start, got);
    if (status != TSK_NO_SPACE) {
      if (status == TSK_OK) {
        KOLMUpdateFreeDataBlockCount(txn, -static_cast<int64_t>(*got), root.entry(), server_);
      }
      return status;
    }
  }
  KOLMChunk* sumChunk = store_->GetConcatChunk(KOLMConcatChunkType_BitmapSum);
  if (sumChunk == nullptr) {
    return TSK_INVALID_STATE;
  }
  bool found = false;
  uint64_t best = 0;
  uint64_t bestFree = 0;
  // Looks for the first bitmap with at least n free entries and otherwise settles for the one with
  // the most. For n = 64 and free counts 10, 50, 200, 300 it stops at 200. The counts say nothing
  // about contiguity, so the grant can still be shorter than n. Each summary block is given back
  // before the next is got.
  for (uint64_t k = 0; k < g.numSumBlocks && bestFree < n; k++) {
    HeldBlock sum(txn);
    status = sum.Get(sumChunk, k, KOLMCacheFlagExclusive);
    if (status != TSK_OK) {
      Log("GENCHUNK: Error in cache get in %s: %s\n", KOLMUUIDText(uuid_).text,
          TSK_ReturnStatusToString(status));
      return status;
    }
    const uint64_t entries = KOLMBitmapSumNumEntries(sum.Data());
    for (uint64_t j = 0; j < entries && j < g.perSum && bestFree < n; j++) {
      const uint64_t bitmapIdx = k * g.perSum + j;
      if (inWindow(bitmapIdx)) {
        continue;
      }
      const uint64_t free = KOLMBitmapSumFree(sum.Data(), j);
      // The strict comparison keeps the earliest bitmap among equals and passes over full ones, so
      // `found` stays false when nothing is free.
      if (free > bestFree) {
        best = bitmapIdx;
        bestFree = free;
        found = true;
      }
    }
  }
  if (!found) {
    Log("GENCHUNK: %s: %s no blks, found=%lu nblk=%lu hint=%lu\n", KOLMUUIDText(uuid_).text,
        "AllocDataBlkInt", 0UL, n, hint);
    return TSK_NO_SPACE;
  }
  status = AllocDataBlkFromOff(txn, n, best * g.perBitmap, start, got);
  if (status == TSK_OK) {
    // The store-wide free count moves in the same transaction as the bitmap and its summary, by
    // the blocks actually granted rather than the number requested.
    KOLMUpdateFreeDataBlockCount(txn, -static_cast<int64_t>(*got), root.entry(), server_);
  }
  return status;
}

// Allocates within the one bitmap that covers v, searching from v to its end without wrapping
// round. The caller holds the store lock and root header and updates the store-wide count; this
// method keeps the bitmap and its summary entry in step.
TSK_ReturnStatus KOLMConcatChunk::AllocDataBlkFromOff(KOLMPhysicalTxn* txn, uint64_t n, uint64_t v,
                                                      uint64_t* start, uint64_t* got) {
  const uint64_t blockSize = uint64_t{1} << server_->param_.metaBlkShift;
  Geometry g;
  g.blockSize = blockSize;
  g.perBitmap = KOLMNumEntPerBitmap(blockSize);
  g.perSum = KOLMNumEntPerBitmapSum(blockSize);
  // A grant cannot cross into the next bitmap, so a larger request is cut to one bitmap's worth.
  if (n > g.perBitmap) {
    n = g.perBitmap;
  }
  // The summary block is got before the bitmap here, in FreeDataBlk and in GetBmpSumAndBitmaps.
  // Keep that order: fibers taking the two blocks in opposite orders could wait on each other for
  // good.
  HeldBlock sum(txn);
  uint64_t entry = 0;
  TSK_ReturnStatus status = GetBitmapSumEntry(store_, g, v, &sum, &entry);
  if (status != TSK_OK) {
    return status;
  }
  if (entry >= KOLMBitmapSumNumEntries(sum.Data())) {
    return TSK_NO_SPACE;  // past the payload
  }
  const uint64_t bitmapIdx = v / g.perBitmap;
  const bool fresh = !KOLMBitmapSumInitialised(sum.Data(), entry);
  HeldBlock bitmap(txn);
  status = GetBitmapEntry(store_, GetLogStr(), bitmapIdx, fresh, &bitmap);
  if (status != TSK_OK) {
    return status;
  }
  // Both blocks are marked ahead of the first change. A fresh bitmap is initialised before the
  // search, so that work belongs to the transaction even when no free entry turns up.
  sum.MarkDirty();
  bitmap.MarkDirty();
  if (fresh) {
    InitBitmapEntry(sum.Data(), entry, bitmap.Data(), server_->param_.metaBlkShift);
  }
  uint8_t* bits = bitmap.Data() + KOLMDataBitmap::kBitsOffset;
  const uint64_t numBytes = KOLMBitmapBytesInUse(bitmap.Data(), blockSize);
  const uint64_t first = v % g.perBitmap;
  uint64_t pos = UINT64_MAX;
  for (uint64_t byte = first / 8; byte < numBytes && pos == UINT64_MAX; byte++) {
    if (bits[byte] == 0xff) {
      continue;
    }
    // Only the first byte starts in the middle. For first = 21 the search looks at bits 5 to 7 of
    // byte 2, then at byte 3 from bit 0.
    for (uint32_t bit = byte == first / 8 ? first % 8 : 0; bit < 8; bit++) {
      if (!((bits[byte] >> bit) & 1)) {
        pos = byte * 8 + bit;
        break;
      }
    }
  }
  if (pos == UINT64_MAX) {
    return TSK_NO_SPACE;
  }
  uint64_t changed = 0;
  uint64_t handled = 0;
  // Takes the run of free entries from pos. If entries 21 to 25 are free, 26 is used and n is 8,
  // five blocks are granted.
  KOLMBitmapBlkSetBits(bitmap.Data(), blockSize, pos / 8, static_cast<uint32_t>(pos % 8), n, true,
                       &changed, &handled, nullptr);
  const uint32_t free = KOLMBitmapSumFree(sum.Data(), entry);
  // Lowering the summary by the bits really set keeps it equal to the clear bits of the bitmap,
  // which the scan in AllocDataBlkInt relies on.
  KOLMBitmapSumSetFree(sum.Data(), entry, free - static_cast<uint32_t>(changed));
  *start = g.perBitmap * bitmapIdx + pos;
  *got = changed;
  return TSK_OK;
}

// Frees a range that may span several bitmaps. Outside recovery a block that is already free fails
// the whole call; during log recovery such blocks are tolerated, since replay may meet frees that
// already took effect. The root header stays held throughout, for the final count update.
TSK_ReturnStatus KOLMConcatChunk::FreeDataBlk(KOLMPhysicalTxn* txn, uint64_t start,
                                              uint64_t count) {
  TSK_ReturnStatus status = CheckDataOp();
  if (status != TSK_OK) {
    return status;
  }
  if (txn == nullptr) {
    txn = server_->GetFiberLocalPtxn();
  }
  HeldBlock root(txn);
  KOLMBlockCacheEntOpaque* entry = nullptr;
  if ((status = KOLMGetChunkHeader(server_, &entry, txn)) != TSK_OK) {
    return status;
  }
  root.Adopt(entry);
  KOLMChunkHeaderBlock header;
  if ((status = DataStoreHeader(store_, server_, &root, &header, "FreeDataBlk")) != TSK_OK) {
    return status;
  }
  const Geometry g = GeometryOf(server_, header);
  if (count == 0) {
    return TSK_OK;
  }
  // Subtracting instead of adding start and count avoids overflow. With 1000 data blocks, freeing
  // 20 at 990 fails because only 10 remain.
  if (start >= g.numDataBlocks || count > g.numDataBlocks - start) {
    Warning("GENCHUNK: %s: free of %lu blocks at %lu leaves the %lu data blocks\n", GetLogStr(),
            count, start, g.numDataBlocks);
    return TSK_BAD_PARAM;
  }
  const bool recovery = server_->InLogRecovery();

  // One pass per bitmap block of the range; the first looks only, so that a
  // double free changes nothing at all.
  for (int pass = recovery ? 1 : 0; pass < 2; pass++) {
    const bool apply = pass == 1;
    uint64_t a = start;
    uint64_t n = count;
    uint64_t total = 0;
    while (n > 0) {
      HeldBlock sum(txn);
      uint64_t e = 0;
      if ((status = GetBitmapSumEntry(store_, g, a, &sum, &e)) != TSK_OK) {
        break;
      }
      const uint64_t bitmapIdx = a / g.perBitmap;
      const uint64_t pos = a % g.perBitmap;
      // The part of the range inside this bitmap. With 30000 entries per bitmap, freeing 30 blocks
      // at 29990 handles 10 at position 29990 of bitmap 0, then 20 at position 0 of bitmap 1.
      const uint64_t here = n < g.perBitmap - pos ? n : g.perBitmap - pos;
      // Such a bitmap block has no valid content, so it must not be read. Recovery steps over its
      // part of the range and adds nothing to the total.
      if (!KOLMBitmapSumInitialised(sum.Data(), e)) {
        // Never allocated from: every block of it is free.
        if (!recovery) {
          Log("GENCHUNK: %s: Freeing a block already free'd: %lu: %u, Recovery: %d\n", GetLogStr(),
              pos / 8, static_cast<unsigned>(pos % 8), 0);
          status = TSK_FAILURE;
          break;
        }
        a += here;
        n -= here;
        continue;
      }
      HeldBlock bitmap(txn);
      if ((status = GetBitmapEntry(store_, GetLogStr(), bitmapIdx, false, &bitmap)) != TSK_OK) {
        Log("GENCHUNK: %s: GetBitmapEntry failed: %s\n", GetLogStr(),
            TSK_ReturnStatusToString(status));
        break;
      }
      const uint8_t* bits = bitmap.Data();
      // Checked before the bit tests below, which do no bounds check of their own.
      if (pos + here > KOLMBitmapBytesInUse(bits, g.blockSize) * 8) {
        status = TSK_FAILURE;  // a damaged block: its bits end before the range
        Warning("GENCHUNK: %s: bitmap %lu holds %u bytes, too few for %lu..%lu\n", GetLogStr(),
                bitmapIdx, KOLMBitmapNumBytes(bits), pos, pos + here);
        break;
      }
      uint64_t firstClear = UINT64_MAX;
      for (uint64_t i = pos; i < pos + here && firstClear == UINT64_MAX; i++) {
        if (!KOLMBitmapTestBit(bits, i)) {
          firstClear = i;
        }
      }
      if (firstClear != UINT64_MAX) {
        bool first = false;
        if (recovery) {
          // The exchange lets exactly one fiber see the old false value, so the recovery message
          // appears once even when several fibers meet the case together.
          first = !gLoggedRecoveryDoubleFree.exchange(true);
        }
        if (!recovery || first) {
          Log("GENCHUNK: %s: Freeing a block already free'd: %lu: %u, Recovery: %d\n", GetLogStr(),
              firstClear / 8, static_cast<unsigned>(firstClear % 8), recovery ? 1 : 0);
        }
        if (!recovery) {
          status = TSK_FAILURE;
          break;
        }
      }
      if (apply) {
        sum.MarkDirty();
        bitmap.MarkDirty();
        uint64_t changed = 0;
        uint64_t handled = 0;
        // Clears the range and reports how many bits really changed. In recovery, 8 blocks of
        // which 3 are already free give handled 8 and changed 5, and the summary rises by 5, so it
        // still matches the bits.
        KOLMBitmapBlkSetBits(bitmap.Data(), g.blockSize, pos / 8, static_cast<uint32_t>(pos % 8),
                             here, false, &changed, &handled, nullptr);
        if (handled != here) {
          Log("GENCHUNK: %s: Fatal error! Handled %lu blks instead of %lu\n", GetLogStr(), handled,
              here);
          status = TSK_FAILURE;
          break;
        }
        KOLMBitmapSumSetFree(sum.Data(), e,
                             KOLMBitmapSumFree(sum.Data(), e) + static_cast<uint32_t>(changed));
        total += changed;
      }
      a += here;
      n -= here;
    }
    if (status != TSK_OK) {
      // Only a later bitmap block can fail after the first ones changed:
      // the transaction must not keep half of the free.
      if (apply && total > 0) {
        txn->MarkFailed(status);
      }
      return status;
    }
    if (apply) {
      // Done once, after all bitmaps of the range have changed, with the sum of the changed bits.
      KOLMUpdateFreeDataBlockCount(txn, static_cast<int64_t>(total), root.entry(), server_);
    }
  }
  return TSK_OK;
}

// Copies one summary block and up to maxBitmaps of its bitmaps for work outside the cache. Slot i
// stands for summary entry firstEntry + i, so a caller resumes at firstEntry plus `used`. The
// summary buffer and each bitmap buffer must hold a full metadata block.
TSK_ReturnStatus KOLMConcatChunk::GetBmpSumAndBitmaps(KOLMPhysicalTxn* txn, uint64_t sumIdx,
                                                      uint64_t firstEntry, uint32_t maxBitmaps,
                                                      void* sumCopy, void* const* bitmapCopies,
                                                      uint64_t* bitmapIdx, bool* copied,
                                                      uint32_t* used, bool* endOfSum,
                                                      bool* lastSum) {
  *used = 0;
  *endOfSum = false;
  *lastSum = false;
  for (uint32_t i = 0; i < maxBitmaps; i++) {
    copied[i] = false;
    bitmapIdx[i] = 0;
  }
  TSK_ReturnStatus status = CheckDataOp();
  if (status != TSK_OK) {
    return status;
  }
  if (txn == nullptr) {
    txn = server_->GetFiberLocalPtxn();
  }
  // Shared mode is enough to keep AllocDataBlkInt out while the copies are made, as that takes the
  // same lock for writing.
  KOLMReadGuard shared(store_->GetLock());
  HeldBlock root(txn);
  KOLMBlockCacheEntOpaque* entry = nullptr;
  if ((status = KOLMGetChunkHeader(server_, &entry, txn)) != TSK_OK) {
    return status;
  }
  root.Adopt(entry);
  KOLMChunkHeaderBlock header;
  if ((status = DataStoreHeader(store_, server_, &root, &header, "GetBmpSumAndBitmaps")) !=
      TSK_OK) {
    return status;
  }
  const Geometry g = GeometryOf(server_, header);
  if (sumIdx >= g.numSumBlocks) {
    return TSK_BAD_PARAM;
  }
  HeldBlock sum(txn);
  uint64_t e = 0;
  // The first data block of summary block sumIdx, so the entry index that comes back is 0 and is
  // not used.
  status = GetBitmapSumEntry(store_, g, sumIdx * g.perSum * g.perBitmap, &sum, &e);
  if (status != TSK_OK) {
    Log("GENCHUNK: %s: GetBitmapSumEntry failed, %s\n", GetLogStr(),
        TSK_ReturnStatusToString(status));
    return status;
  }
  memcpy(sumCopy, sum.Data(), g.blockSize);
  const uint64_t entries = KOLMBitmapSumNumEntries(sum.Data());
  uint64_t a = firstEntry;
  uint32_t slot = 0;
  for (; slot < maxBitmaps && a < entries && a < g.perSum; slot++, a++) {
    // A bitmap never used has nothing to copy, yet it consumes its slot: copied stays false and
    // bitmapIdx stays 0, which keeps slots and entries aligned.
    if (!KOLMBitmapSumInitialised(sum.Data(), a)) {
      continue;
    }
    copied[slot] = true;
    bitmapIdx[slot] = g.perSum * sumIdx + a;
    // Scoped to one iteration, so only one bitmap is held at a time beside the summary block.
    HeldBlock bitmap(txn);
    status = GetBitmapEntry(store_, GetLogStr(), bitmapIdx[slot], false, &bitmap);
    if (status != TSK_OK) {
      Log("GENCHUNK: %s: GetBitmapEntry failed, %s\n", GetLogStr(),
          TSK_ReturnStatusToString(status));
      // Slots before this one remain valid, and `used` counts just those.
      copied[slot] = false;
      *used = slot;
      return status;
    }
    memcpy(bitmapCopies[slot], bitmap.Data(), g.blockSize);
  }
  // Every entry is visited before the walk moves on to the next block.
  *endOfSum = a >= entries || a >= g.perSum;
  *lastSum = *endOfSum && sumIdx + 1 == g.numSumBlocks;
  *used = slot;
  return TSK_OK;
}
