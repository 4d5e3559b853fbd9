/*
 * Grows a store's payloads together with the bookkeeping blocks that must match their size.
 * Requests come in by UUID, through the offline and online entry points or the allocation hook;
 * once the store is resolved, GrowData or GrowMeta does the work. Both append extents first and
 * format the bookkeeping afterwards, while GrowthTxn settles whether changes are committed here or
 * left to the caller's transaction. A null transaction pointer means "use own transactions" all
 * the way down. Only the hook consults the growth switch, so direct calls grow even when it is
 * off.
 */
#include "kolm/fsck/payload_growth.h"

#include <algorithm>
#include <atomic>

#include "kolm/fsck/chunk_create.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fault_injection.h"
#include "kolm/runtime/layout.h"
#include "kolm/logical/logical_context.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"

namespace {

// Constant-initialized, so it already reads true when the initializer of `installed` hooks up the
// growth at load time.
std::atomic<bool> growSwitch{true};

// Pages of a transaction that the reference-count blocks of one metadata
// batch may fill: the largest transaction less a read-only one's pages and a
// margin for the blocks around them.
constexpr uint64_t kMetaBatchRefBlocks =
    KOLMDefaultPLogMaxPagesPerTxn - KOLMDefaultPagesPerROTxn - 30;

constexpr size_t kFreeCountOffset = 48 + 2 * 8;  // entry 2 of reference-count block 0

// Rounds up: CeilDiv(9, 8) is 2, CeilDiv(8, 8) is 1 and CeilDiv(0, 8) is 0. `b` must not be zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// An own transaction of `pages` on the server's log when the caller gave
// none; Commit commits only an own one, Fail marks whichever is in use.
class GrowthTxn {
 public:
  GrowthTxn(KOLMLogicalContext* server, KOLMPhysicalTxn* caller) : server_(server), caller_(caller) {}
  // Leaving the scope ends an own transaction on every path, so a path that fails after changing
  // blocks has to call Fail first.
  ~GrowthTxn() { Commit(); }

  TSK_ReturnStatus Begin() {
    if (caller_ != nullptr) {
      return TSK_OK;
    }
    TSK_ReturnStatus status = server_->GetPhysicalLog()->Begin(
        &own_, static_cast<uint32_t>(KOLMDefaultPLogMaxPagesPerTxn));
    begun_ = status == TSK_OK;
    return status;
  }
  KOLMPhysicalTxn* get() { return caller_ != nullptr ? caller_ : &own_; }
  // With a caller's transaction this marks the caller's, so whatever else that transaction did
  // fails along with the growth.
  void Fail(TSK_ReturnStatus status) { get()->MarkFailed(status); }
  // Does nothing for a caller's transaction, after a failed Begin or when repeated, because begun_
  // is set only by a successful Begin and cleared here. The destructor can therefore follow an
  // explicit call.
  void Commit() {
    if (begun_) {
      own_.Commit(false);
      begun_ = false;
    }
  }

 private:
  KOLMLogicalContext* server_;
  KOLMPhysicalTxn* caller_;
  KOLMPhysicalTxn own_;
  bool begun_ = false;
};

// The store's open concat chunk of `type`; TSK_NOT_FOUND for a store that
// has not opened it (a store laid out without it).
TSK_ReturnStatus FindConcat(KOLMChunkStore* store, KOLMConcatChunkType type, KOLMChunk** chunk) {
  *chunk = store->GetConcatChunk(type);
  return *chunk != nullptr ? TSK_OK : TSK_NOT_FOUND;
}

// The store of `uuid` as the server already holds it: its root store, or the
// store its registered root raw chunk belongs to. Opens nothing.
TSK_ReturnStatus FindHeldStore(KOLMLogicalContext* server, const ZARNUUID& uuid, KOLMChunkStore** store) {
  KOLMChunkStore* root = server->GetRootChunkStore();
  if (root != nullptr && root->GetUUID() == uuid) {
    *store = root;
    return TSK_OK;
  }
  KOLMChunk* raw = server->FindChunk(uuid, KOLMChunkCategory_Raw, 0);
  if (raw == nullptr || raw->GetStore() == nullptr) {
    return TSK_NOT_FOUND;
  }
  *store = KOLMChunkStore::Of(raw->GetStore());
  return TSK_OK;
}

// One transaction covers all steps. Each step runs only while status is TSK_OK, so the first
// failure skips the rest and reaches Fail. `bytes` must be a multiple of d * b, since the
// divisions below drop any remainder.
TSK_ReturnStatus GrowData(KOLMLogicalContext* server, KOLMPhysicalTxn* callerTxn, KOLMChunkStore* store,
                          uint64_t bytes) {
  const uint64_t m = uint64_t{1} << server->param_.metaBlkShift;
  const uint64_t d = uint64_t{1} << server->param_.dataBlkShift;
  const uint64_t b = KOLMNumEntPerBitmap(m);
  const uint64_t s = KOLMNumEntPerBitmapSum(m);
  GrowthTxn txn(server, callerTxn);
  TSK_ReturnStatus status = txn.Begin();
  if (status != TSK_OK) {
    return status;
  }
  uint64_t oldSize = 0;
  uint64_t newSize = 0;
  status = KOLMFormatAppendConcatExtents(store, KOLMConcatChunkType_DataPayload, txn.get(), bytes,
                                         &oldSize, &newSize);
  // g counts the bitmap blocks the old payload needed, f those being added. With b = 100, an old
  // payload of 300 data blocks gives g = 3, and growth by 200 blocks gives f = 2.
  const uint64_t g = oldSize / d / b;
  const uint64_t f = bytes / d / b;
  if (status == TSK_OK && newSize > server->GetDataPayloadSize()) {
    server->SetDataPayloadSize(newSize);
  }
  if (status == TSK_OK) {
    status = KOLMFormatAppendConcatExtents(store, KOLMConcatChunkType_Bitmap, txn.get(), f * m,
                                           nullptr, nullptr);
  }
  // New summary blocks are needed only when the bitmap count crosses a multiple of s. With s =
  // 100, going from g = 99 by f = 2 needs CeilDiv(101, 100) - CeilDiv(99, 100) = 1 more; going
  // from g = 50 needs none, as the existing block still has room.
  if (status == TSK_OK && CeilDiv(g + f, s) != CeilDiv(g, s)) {
    status = KOLMFormatAppendConcatExtents(store, KOLMConcatChunkType_BitmapSum, txn.get(),
                                           (CeilDiv(g + f, s) - CeilDiv(g, s)) * m, nullptr,
                                           nullptr);
  }
  if (status == TSK_OK) {
    // Sits after the extents are appended and before the summary is written, so an injected error
    // exercises the half-done state that Fail must cover.
    status = KOLMFaultInjector::AtSite(GROW_DATA_PAYLOAD, TSK_OK);
  }
  if (status == TSK_OK) {
    KOLMChunk* sum = nullptr;
    status = FindConcat(store, KOLMConcatChunkType_BitmapSum, &sum);
    if (status == TSK_OK) {
      status = KOLMFormatBitmapSum(server, txn.get(), sum, f, g);
    }
  }
  if (status != TSK_OK) {
    txn.Fail(status);
  }
  txn.Commit();
  Log("FORMAT: %s: %s returning with status: %s\n", server->GetName(),
      "KOLMFormatGrowDataPayload", TSK_ReturnStatusToString(status));
  return status;
}

// Works in two phases: the extents first, then the free-list links in batches. With a caller's
// transaction both phases and all batches land in that one. `bytes` must be a multiple of m,
// because links are made per whole block.
TSK_ReturnStatus GrowMeta(KOLMLogicalContext* server, KOLMPhysicalTxn* callerTxn, KOLMChunkStore* store,
                          uint64_t bytes) {
  const uint64_t shift = server->param_.metaBlkShift;
  const uint64_t m = uint64_t{1} << shift;
  uint64_t oldSize = 0;
  {
    // The inner scope makes the destructor commit the extents before the first batch begins its
    // own transaction.
    GrowthTxn txn(server, callerTxn);
    TSK_ReturnStatus status = txn.Begin();
    if (status != TSK_OK) {
      return status;
    }
    status = KOLMFormatAppendConcatExtents(store, KOLMConcatChunkType_MetaPayload, txn.get(),
                                           bytes, &oldSize, nullptr);
    // Sizes are compared for the whole payload, not for `bytes` alone, so room left in the
    // existing reference-count blocks is used before more are appended.
    const uint64_t before = KOLMGetRefCountChunkSize(static_cast<uint32_t>(m), oldSize);
    const uint64_t after = KOLMGetRefCountChunkSize(static_cast<uint32_t>(m), oldSize + bytes);
    if (status == TSK_OK && after > before) {
      status = KOLMFormatAppendConcatExtents(store, KOLMConcatChunkType_RefCount, txn.get(),
                                             after - before, nullptr, nullptr);
    }
    if (status != TSK_OK) {
      txn.Fail(status);
      return status;
    }
  }
  KOLMChunk* refCount = nullptr;
  TSK_ReturnStatus status = FindConcat(store, KOLMConcatChunkType_RefCount, &refCount);
  if (status != TSK_OK) {
    return status;
  }
  // Each batch links whole blocks, fully, in one transaction: a later failure
  // leaves the earlier batches usable.
  const uint64_t limit = KOLMFormat::KOLMMetaPayloadSizeLimit(m);
  for (uint64_t linked = 0; linked < bytes;) {
    const uint64_t batch = std::min(limit, bytes - linked);
    GrowthTxn txn(server, callerTxn);
    // Both calls come before this batch touches a block, so there is nothing of its own to mark
    // failed on this return.
    if ((status = KOLMFaultInjector::AtSite(GROW_REF_TXN_START_FORMAT, TSK_OK)) != TSK_OK ||
        (status = txn.Begin()) != TSK_OK) {
      return status;
    }
    // Passes a block count and the first new block's number. With m = 4096, oldSize = 40960 and a
    // batch of 8192 bytes, that is 2 blocks from block 10; `linked` moves the start on for later
    // batches.
    status = KOLMFormatRefCountBlocks(shift, txn.get(), refCount, batch / m, (linked + oldSize) / m);
    if (status != TSK_OK) {
      txn.Fail(status);
      return status;
    }
    linked += batch;
  }
  return TSK_OK;
}

// Whether `store` has a metadata payload whose free list is empty.
bool MetaPayloadExhausted(KOLMChunkStore* store, KOLMPhysicalTxn* txn) {
  KOLMChunk* refCount = nullptr;
  if (FindConcat(store, KOLMConcatChunkType_RefCount, &refCount) != TSK_OK) {
    return false;
  }
  // An unreadable block counts as "not exhausted", so the hook then leaves the payload alone
  // instead of growing it on a guess.
  KOLMBlockCacheEntOpaque* entry = nullptr;
  if (KOLMBlockCacheGet(refCount, 0, KOLMCacheFlagShared, &entry, txn) != TSK_OK) {
    return false;
  }
  const uint8_t* p = static_cast<const uint8_t*>(KOLMBlockCacheData(entry)) + kFreeCountOffset;
  uint64_t word = 0;
  // Assembles the 8 bytes as little-endian, highest byte first, whatever the host's byte order.
  for (int i = 7; i >= 0; i--) {
    word = word << 8 | p[i];
  }
  KOLMBlockCacheRelease(entry, txn);
  // The lowest bit is not part of the count: words 0 and 1 both mean empty, while 2 means one free
  // block.
  return word >> 1 == 0;
}

// Returns TSK_OK both when it grew and when it chose not to, so success does not promise new
// space.
TSK_ReturnStatus GrowHook(KOLMStoreContext* context, KOLMPhysicalTxn* txn, const ZARNUUID& uuid,
                          bool metadata) {
  KOLMLogicalContext* server = KOLMLogicalContext::Of(context);
  if (!KOLMFormat::ShouldGrow()) {
    return TSK_OK;
  }
  KOLMChunkStore* store = nullptr;
  if (FindHeldStore(server, uuid, &store) != TSK_OK) {
    return TSK_OK;  // no store with payloads: nothing to grow
  }
  if (metadata && !MetaPayloadExhausted(store, txn)) {
    return TSK_OK;  // another chunk's list ran out, not the payload's
  }
  KOLMChunk* data = nullptr;
  if (!metadata && FindConcat(store, KOLMConcatChunkType_DataPayload, &data) != TSK_OK) {
    return TSK_OK;  // a store without a data payload
  }
  // Resolves the UUID a second time, but finds the same held store first, so no store is opened
  // from within the allocating transaction.
  return KOLMFormat::GrowConcatPayloadOnline(server, txn, uuid, metadata);
}

[[maybe_unused]] const bool installed = [] {
  KOLMFormat::InstallPayloadGrowth();
  return true;
}();

}  // namespace

TSK_ReturnStatus KOLMFormatFindStore(KOLMLogicalContext* server, const ZARNUUID& uuid,
                                     KOLMChunkStore** store) {
  // Held stores are tried first; the registry is asked only when that fails.
  if (FindHeldStore(server, uuid, store) == TSK_OK) {
    return TSK_OK;
  }
  return server->FindChunkStore(uuid, store, false);
}

TSK_ReturnStatus KOLMFormatGrowDataPayload(KOLMLogicalContext* server, KOLMPhysicalTxn* txn,
                                           const ZARNUUID& uuid, uint64_t bytes) {
  KOLMChunkStore* store = nullptr;
  TSK_ReturnStatus status = KOLMFormatFindStore(server, uuid, &store);
  return status != TSK_OK ? status : GrowData(server, txn, store, bytes);
}

TSK_ReturnStatus KOLMFormatGrowMetaPayload(KOLMLogicalContext* server, KOLMPhysicalTxn* txn,
                                           const ZARNUUID& uuid, uint64_t bytes) {
  KOLMChunkStore* store = nullptr;
  TSK_ReturnStatus status = KOLMFormatFindStore(server, uuid, &store);
  return status != TSK_OK ? status : GrowMeta(server, txn, store, bytes);
}

namespace KOLMFormat {

TSK_ReturnStatus GrowConcatPayload(KOLMLogicalContext* server, const ZARNUUID& store, uint64_t blocks,
                                   uint8_t concatType) {
  const uint64_t m = uint64_t{1} << server->param_.metaBlkShift;
  const uint64_t d = uint64_t{1} << server->param_.dataBlkShift;
  switch (concatType) {
    case KOLMConcatChunkType_MetaPayload:
      return KOLMFormatGrowMetaPayload(server, nullptr, store, blocks * m);
    case KOLMConcatChunkType_DataPayload:
      // The rounding supplies the whole bitmap spans GrowData relies on: with 100 entries per
      // bitmap, a request for 150 blocks becomes 200.
      return KOLMFormatGrowDataPayload(server, nullptr, store,
                                       KOLMDataPayloadRoundByteSize(m, d, blocks * d));
    default:
      return TSK_BAD_PARAM;
  }
}

TSK_ReturnStatus GrowConcatPayloadOnline(KOLMLogicalContext* server, KOLMPhysicalTxn* txn,
                                         const ZARNUUID& store, bool metadata) {
  // Null must be refused here, since further down it would start separate transactions instead of
  // joining the caller's.
  if (txn == nullptr) {
    return TSK_BAD_PARAM;
  }
  const uint64_t m = uint64_t{1} << server->param_.metaBlkShift;
  const uint64_t d = uint64_t{1} << server->param_.dataBlkShift;
  if (metadata) {
    // The parameter is used as a number of blocks, despite its name, and becomes bytes through the
    // multiplication by m.
    return KOLMFormatGrowMetaPayload(server, txn, store, server->param_.NumBytesMetaGrowOnline() * m);
  }
  return KOLMFormatGrowDataPayload(server, txn, store, server->param_.NumBytesDataGrowOnline() * d);
}

uint64_t KOLMMetaPayloadSizeLimit(uint64_t metaBlkSize) {
  // One reference-count block describes KOLMNumEntPerRefCBlk blocks of metaBlkSize bytes, so a
  // batch of this size fills kMetaBatchRefBlocks of them. A batch starting partway into one
  // touches one block more, which comes out of the margin.
  return metaBlkSize * KOLMNumEntPerRefCBlk(metaBlkSize) * kMetaBatchRefBlocks;
}

// Relaxed order is enough because the flag guards no other data; a growth already under way is not
// stopped by turning it off.
bool ShouldGrow() { return growSwitch.load(std::memory_order_relaxed); }
void EnableGrow() { growSwitch.store(true, std::memory_order_relaxed); }
void DisableGrow() { growSwitch.store(false, std::memory_order_relaxed); }

void InstallPayloadGrowth() { KOLMSetGrowConcatPayloadFn(&GrowHook); }

}  // namespace KOLMFormat
