/*
 * Creates a chunk store from its backing object up to its initial on-disk contents.
 * KOLMFormatCreateChunkStore makes the object and its header, registers the store with the server
 * and then runs FormatStoreContents in one physical transaction. The order there matters: the
 * CCMap reference counts come before block allocation, the superblock and chunk tree before the
 * first extents, and the extents before the concat chunks are opened and filled. Errors travel up
 * as status codes, and the outermost function undoes the work when it created the object itself.
 */
#include "kolm/fsck/chunk_create.h"

#include <cstring>

#include "kolm/platform/log.h"
#include "kolm/runtime/layout.h"
#include "kolm/storage/param.h"
#include "kolm/logical/logical_context.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/chunkstore/superblock.h"
#include "kolm/trees/tree_instances.h"

namespace {

// The metaPolicy value for which no policy text is looked up; the backend then gets a null policy.
constexpr uint64_t kNoMetaPolicy = 10;
constexpr size_t kSumCountOffset = 40;
constexpr size_t kSumEntriesOffset = 48;

// Rounds up, so 9 items in groups of 8 need 2 groups and 0 items need none. The divisor must not
// be 0, and a + b - 1 must fit in 64 bits.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Writes little-endian regardless of the host, matching the byte-wise loaders in block_print.cc.
void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Holds one block-cache entry until it goes out of scope.
class Page {
 public:
  explicit Page(KOLMPhysicalTxn* txn) : txn_(txn) {}
  ~Page() { Release(); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  TSK_ReturnStatus Get(KOLMChunk* chunk, uint64_t blk, uint32_t flags) {
    // Gives back the entry held so far, so one Page can be used for several blocks in turn without
    // losing a release. The transaction must outlive the Page, because releasing needs it.
    Release();
    return KOLMBlockCacheGet(chunk, blk, flags, &entry_, txn_);
  }
  void Release() {
    if (entry_ != nullptr) {
      KOLMBlockCacheRelease(entry_, txn_);
      entry_ = nullptr;
    }
  }
  // Valid only after a successful Get and before Release; the pointer must not be kept beyond
  // that.
  uint8_t* Data() const { return static_cast<uint8_t*>(KOLMBlockCacheData(entry_)); }
  void MarkDirty() { KOLMBlockCacheMarkDirty(txn_, entry_); }
  KOLMBlockCacheEntOpaque* entry() const { return entry_; }

 private:
  KOLMPhysicalTxn* txn_;
  KOLMBlockCacheEntOpaque* entry_ = nullptr;
};

// The store's chunk tree, opened at the root its superblock (CCMap block 1)
// names.
TSK_ReturnStatus OpenChunkTree(KOLMChunkStore* store, KOLMPhysicalTxn* txn, KOLMChunkTree* tree) {
  KOLMChunk* ccmap = store->GetCCMapChunk();
  if (ccmap == nullptr) {
    return TSK_INVALID_STATE;
  }
  Page sb(txn);
  TSK_ReturnStatus status = sb.Get(ccmap, KOLMSuperBlockBlkNum, KOLMCacheFlagShared);
  if (status != TSK_OK) {
    return status;
  }
  KOLMRootChunkSuperBlock root;
  const uint64_t bs = uint64_t{1} << store->GetServer()->param_.metaBlkShift;
  // Decoding fills a local copy, so the superblock can be released before the status is examined
  // and before the tree is opened.
  status = KOLMRootChunkSBDecode(sb.Data(), bs, &root);
  sb.Release();
  if (status != TSK_OK) {
    return status;
  }
  return tree->Open(ccmap, root.chunkTreeRootAddr);
}

}  // namespace

TSK_ReturnStatus KOLMFormatCreateRawChunk(KOLMLogicalContext* server, const KOLMParam& param,
                                          bool useGivenUUID, ZARNUUID* uuid) {
  KOLMObjStoreBackend::Backend* be = server->GetBackend();
  if (be == nullptr) {
    return TSK_INVALID_STATE;
  }
  uint64_t size = param.oneChunkNumBytes;
  const char* policy = nullptr;
  // A numbered policy must have a text in param.policies. The pointer taken from it stays owned by
  // param and is used only during this call.
  if (param.metaPolicy != kNoMetaPolicy) {
    auto it = param.policies.find(param.metaPolicy);
    if (it == param.policies.end()) {
      // A policy number that names no text: refuse rather than create an
      // object the administrator did not ask for.
      Log("FORMAT: No storage policy text numbered %lu\n", param.metaPolicy);
      return TSK_BAD_PARAM;
    }
    policy = it->second.c_str();
  }
  // The backend is asked for a size only if the configured one is still the default and a policy
  // is given. An explicitly configured size is therefore kept.
  if (size == KOLMDefaultOneChunkNumBytes && policy != nullptr) {
    TSK_ReturnStatus status = be->QueryInfo(policy, &size);
    if (status != TSK_OK) {
      return status;
    }
  }
  TSK_ReturnStatus status = be->Create(size, useGivenUUID, policy, uuid);
  if (status != TSK_OK) {
    Log("FORMAT: Failed to create chunk: %s\n", TSK_ReturnStatusToString(status));
  }
  return status;
}

TSK_ReturnStatus KOLMFormatAppendConcatExtents(KOLMChunkStore* store, uint8_t type,
                                               KOLMPhysicalTxn* txn, uint64_t bytes,
                                               uint64_t* firstStart, uint64_t* newSize) {
  if (bytes == 0) {
    return TSK_OK;
  }
  // The store's own handle when it is open, so that its view of the tree
  // stays the tree's; a handle of our own before the store opened it.
  KOLMChunkTree own;
  KOLMChunkTree* tree = static_cast<KOLMChunkTree*>(store->GetRootChunkTree());
  TSK_ReturnStatus status = TSK_OK;
  if (tree == nullptr || !tree->opened()) {
    tree = &own;
    if ((status = OpenChunkTree(store, txn, tree)) != TSK_OK) {
      return status;
    }
  }
  const uint64_t rootBefore = tree->rootBlock();
  uint64_t covered = 0;
  bool first = true;
  // The allocator may grant less than was asked for, so the loop requests the remainder: after 4
  // MB of 10 MB, the next call asks for 6 MB. firstStart keeps the start from the first round,
  // while newSize ends with the size from the last. A failure midway leaves the earlier ranges in
  // the transaction, so the caller must fail it.
  while (covered < bytes) {
    uint64_t length = 0;
    uint64_t start = 0;
    uint64_t size = 0;
    ZARNUUID object;
    uint64_t objectOffset = 0;
    status = store->AllocAppendExt(static_cast<KOLMConcatChunkType>(type), txn, bytes - covered,
                                   &length, &start, &size, &object, &objectOffset);
    if (status != TSK_OK) {
      return status;
    }
    if (newSize != nullptr) {
      *newSize = size;
    }
    // A grant of length 0 adds no range to the chunk tree.
    if (length != 0) {
      status = tree->InsertRange(txn, KOLMChunkTreeKey::Make(type, start),
                                KOLMChunkTreeVal::Make(object, objectOffset, length));
      if (status != TSK_OK) {
        Log("FORMAT: Failed to insert the chunk range on object %s\n", KOLMUUIDText(object).text);
        return status;
      }
    }
    if (first && firstStart != nullptr) {
      *firstStart = start;
    }
    first = false;
    covered += length;
  }
  // The engine keeps a tree's root in place; a moved one would be lost.
  if (tree->rootBlock() != rootBefore) {
    Warning("FORMAT: %s: chunk tree root moved from %lu to %lu\n", store->GetServer()->GetName(),
            rootBefore, tree->rootBlock());
    return TSK_FAILURE;
  }
  return TSK_OK;
}

// Sizes the bitmap for one bit per data block and the summary for one 8-byte entry per bitmap
// block, after headers of 64 and 48 bytes. With both shifts 12 and 1 GB of data: 262144 data
// blocks need 32768 bitmap bytes, which take 9 blocks of 4032 usable bytes, and 9 entries fit in 1
// summary block of 506. The metadata block must be larger than 64 bytes.
void KOLMFormatBitmapBlocks(uint64_t metaBlkShift, uint64_t dataBlkShift, uint64_t dataBytes,
                            uint64_t* bitmapBlocks, uint64_t* summaryBlocks) {
  const uint64_t m = uint64_t{1} << metaBlkShift;
  const uint64_t d = uint64_t{1} << dataBlkShift;
  const uint64_t dataBlocks = CeilDiv(dataBytes, d);
  const uint64_t bitmapBytes = CeilDiv(dataBlocks, 8);
  *bitmapBlocks = CeilDiv(bitmapBytes, m - 64);
  *summaryBlocks = CeilDiv(*bitmapBlocks, (m - 48) / 8);
}

TSK_ReturnStatus KOLMFormatBitmapSum(KOLMLogicalContext* server, KOLMPhysicalTxn* txn,
                                     KOLMChunk* bitmapSum, uint64_t n, uint64_t start) {
  if (n == 0) {
    return TSK_OK;
  }
  if (txn == nullptr) {
    txn = server->GetFiberLocalPtxn();
  }
  const uint32_t shift = static_cast<uint32_t>(server->param_.metaBlkShift);
  const uint64_t m = uint64_t{1} << shift;
  const uint64_t perBlock = KOLMNumEntPerBitmapSum(m);
  const uint64_t b = KOLMNumEntPerBitmap(m);
  TSK_ReturnStatus status = TSK_OK;
  KOLMBlockCacheEntOpaque* hdr = nullptr;
  // A start of 0 means first formatting, and the free data block count is left alone. A later
  // start means growth, where the new blocks are added to it, so the header is fetched before any
  // summary entry changes.
  if (start != 0) {
    status = KOLMGetChunkHeader(server, &hdr, txn);
    if (status != TSK_OK) {
      return status;
    }
  }
  struct HdrRelease {
    KOLMBlockCacheEntOpaque* entry;
    KOLMPhysicalTxn* txn;
    ~HdrRelease() {
      if (entry != nullptr) KOLMBlockCacheRelease(entry, txn);
    }
  } hdrRelease{hdr, txn};

  // Entries start to last are written, both included. With 506 entries per block, start = 500 and
  // n = 10, last is 509: block 0 gets entries 500 to 505 and a count of 506, block 1 gets entries
  // 0 to 3 and a count of 4.
  const uint64_t last = start + n - 1;
  for (uint64_t blk = start / perBlock; blk <= last / perBlock; blk++) {
    const uint64_t firstIndex = blk == start / perBlock ? start % perBlock : 0;
    Page page(txn);
    // A block filled from its first entry is initialized here, so reading it would be wasted. If
    // it starts in the middle, the entries before firstIndex must survive and the block has to be
    // read.
    status = page.Get(bitmapSum, blk,
                      KOLMCacheFlagExclusive | (firstIndex == 0 ? KOLMCacheFlagNoRead : 0));
    if (status != TSK_OK) {
      return status;
    }
    page.MarkDirty();
    if (firstIndex == 0) {
      KOLMInitHeaderBlk(page.Data(), shift, KOLM_BLK_TYPE_BITMAP_SUM);
    }
    uint64_t k = firstIndex;
    for (; k < perBlock && blk * perBlock + k <= last; k++) {
      uint8_t* e = page.Data() + kSumEntriesOffset + 8 * k;
      // Both words describe an entirely free bitmap block: the first is the entry count b, the
      // second is b shifted left by one, which leaves its lowest bit 0.
      Store32(e, static_cast<uint32_t>(b));
      Store32(e + 4, static_cast<uint32_t>(b << 1));
    }
    Store32(page.Data() + kSumCountOffset, static_cast<uint32_t>(k));
  }
  if (hdr != nullptr) {
    KOLMUpdateFreeDataBlockCount(txn, static_cast<int64_t>(n * b), hdr, server);
  }
  return TSK_OK;
}

namespace {

// Steps 4 to 9 of a chunk store's creation, inside `txn`.
TSK_ReturnStatus FormatStoreContents(KOLMLogicalContext* server, KOLMChunkStore* store,
                                     KOLMPhysicalTxn* txn, uint32_t groups, uint64_t ccmapBytes,
                                     uint64_t metaBytes, uint64_t dataBytes) {
  const uint64_t shift = server->param_.metaBlkShift;
  const uint64_t m = uint64_t{1} << shift;
  TSK_ReturnStatus status =
      KOLMFormatRefCountBlocks(shift, txn, store->GetCCMapRefCChunk(), ccmapBytes / m, 0);
  if (status != TSK_OK) {
    return status;
  }
  // Block 1 of the fresh CCMap list is the superblock; the tree's root follows.
  KOLMChunk* ccmap = store->GetCCMapChunk();
  uint64_t sbBlk = 0;
  if ((status = KOLMAllocMetaBlk(ccmap, txn, &sbBlk)) != TSK_OK) {
    return status;
  }
  // Readers look for the superblock at this fixed number, as OpenChunkTree does. Any other result
  // means that the list was not fresh, and formatting stops.
  if (sbBlk != KOLMSuperBlockBlkNum) {
    Warning("FORMAT: %s: CCMap superblock got block %lu\n", server->GetName(), sbBlk);
    return TSK_FAILURE;
  }
  // The tree is created before the superblock is written, because the superblock records the
  // tree's root block.
  KOLMChunkTree tree;
  if ((status = tree.Create(txn, ccmap, 0)) != TSK_OK) {
    return status;
  }
  {
    // The inner scope ends the exclusive hold on the superblock before the store is asked to open
    // its tree.
    Page sb(txn);
    status = sb.Get(ccmap, KOLMSuperBlockBlkNum, KOLMCacheFlagExclusive | KOLMCacheFlagNoRead);
    if (status != TSK_OK) {
      return status;
    }
    sb.MarkDirty();
    KOLMRootChunkSuperBlock root;
    root.chunkTreeRootAddr = tree.rootBlock();
    KOLMInitRootChunkSB(sb.Data(), static_cast<uint32_t>(shift), root);
  }
  if ((status = store->OpenRootChunkTree()) != TSK_OK) {
    return status;
  }

  const uint64_t refBytes = KOLMGetRefCountChunkSize(static_cast<uint32_t>(m), metaBytes);
  uint64_t bitmapBlocks = 0;
  uint64_t summaryBlocks = 0;
  KOLMFormatBitmapBlocks(shift, server->param_.dataBlkShift, dataBytes, &bitmapBlocks,
                         &summaryBlocks);
  struct Append {
    uint32_t group;
    KOLMConcatChunkType type;
    uint64_t bytes;
  };
  // Lists the extents by group, and the loop below appends those whose group bit is set. Reference
  // counts are sized from the metadata bytes, and the bitmap and summary from the data bytes, so
  // each belongs to the group of the payload it describes.
  const Append appends[] = {
      {KOLMFormatGroupLLog, KOLMConcatChunkType_LLog,
       (KOLMDefaultMaxNumLLogBlocks + KOLMLogNumHdrBlks) * m},
      {KOLMFormatGroupMeta, KOLMConcatChunkType_MetaPayload, metaBytes},
      {KOLMFormatGroupMeta, KOLMConcatChunkType_RefCount, refBytes},
      {KOLMFormatGroupData, KOLMConcatChunkType_DataPayload, dataBytes},
      {KOLMFormatGroupData, KOLMConcatChunkType_Bitmap, bitmapBlocks * m},
      {KOLMFormatGroupData, KOLMConcatChunkType_BitmapSum, summaryBlocks * m},
  };
  for (const Append& a : appends) {
    if ((groups & a.group) != 0 &&
        (status = KOLMFormatAppendConcatExtents(store, a.type, txn, a.bytes, nullptr, nullptr)) !=
            TSK_OK) {
      return status;
    }
  }

  // Comes after the appends so that the chunks are opened over extents already in the tree. The
  // two fills below fetch their chunks from the store and depend on this step.
  if ((status = store->OpenConcatChunks()) != TSK_OK) {
    return status;
  }
  if ((groups & KOLMFormatGroupMeta) != 0 &&
      (status = KOLMFormatRefCountBlocks(shift, txn,
                                         store->GetConcatChunk(KOLMConcatChunkType_RefCount),
                                         CeilDiv(metaBytes, m), 0)) != TSK_OK) {
    return status;
  }
  if ((groups & KOLMFormatGroupData) != 0 &&
      (status = KOLMFormatBitmapSum(server, txn,
                                    store->GetConcatChunk(KOLMConcatChunkType_BitmapSum),
                                    bitmapBlocks, 0)) != TSK_OK) {
    return status;
  }
  return TSK_OK;
}

}  // namespace

TSK_ReturnStatus KOLMFormatCreateChunkStore(KOLMLogicalContext* server, const KOLMParam& param,
                                            uint8_t csType, uint32_t groups, uint64_t metaBytes,
                                            uint64_t dataBytes, ZARNUUID* uuid, bool createObject,
                                            KOLMChunkStore** out) {
  if (out != nullptr) {
    *out = nullptr;
  }
  uint32_t mask = 0;
  uint64_t sizes[KOLMChunkHeaderBlock::kNumSubChunks];
  KOLMFormatSubChunkLayout(csType, param, &mask, sizes);
  TSK_ReturnStatus status = TSK_OK;
  // Without createObject, uuid must already name an object; neither the object nor its header is
  // written here. If creating the object fails, the early return is enough because there is
  // nothing to undo, while a failed header write goes on to the cleanup below.
  if (createObject) {
    if ((status = KOLMFormatCreateRawChunk(server, param, false, uuid)) != TSK_OK) {
      return status;
    }
    status = KOLMFormatWriteChunkHeader(server, param, csType, sizes, mask, *uuid, 0);
  }
  const ZARNUUID id = *uuid;
  KOLMChunkStore* store = nullptr;
  if (status == TSK_OK) {
    auto made = std::make_unique<KOLMChunkStore>(id);
    status = made->Init(server, id);
    if (status == TSK_OK) {
      made->SetType(csType);
      // The unique_ptr gives up the store only once the server has accepted it. If the server
      // refuses, the store is destroyed at the end of this block and the pointer used by the
      // cleanup stays null.
      if (server->InsertChunkStore(made.get())) {
        store = made.release();
      } else {
        status = TSK_FAILURE;
      }
    }
  }
  // Tests a bit rather than the whole value, so a combined type that includes this role takes the
  // step too.
  if (status == TSK_OK && (csType & KOLM_CS_TYPE_ROOT_MCS) != 0) {
    status = KOLMFillChunkStorePtrAfterBootstrap(server, id, store);
  }
  if (status == TSK_OK) {
    KOLMPhysicalTxn txn;
    status =
        server->GetPhysicalLog()->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogMaxPagesPerTxn));
    if (status != TSK_OK) {
      Warning("FORMAT: %s: Failed to start physical transaction for formatting: %s",
              server->GetName(), TSK_ReturnStatusToString(status));
    } else {
      const uint64_t m = uint64_t{1} << param.metaBlkShift;
      // Rounds the CCMap size up to whole metadata blocks, because FormatStoreContents divides it
      // by the block size: 10000 bytes with 4096-byte blocks become 3 blocks, 12288 bytes.
      const uint64_t ccmapBytes = (sizes[KOLMSubChunkType_CCMap] + m - 1) / m * m;
      status = FormatStoreContents(server, store, &txn, groups, ccmapBytes, metaBytes, dataBytes);
      // A half-made store must never become durable: the failed transaction
      // flushes nothing.
      txn.MarkFailed(status);
      txn.Commit(false);
    }
  }
  if (status != TSK_OK) {
    // An object supplied by the caller is not deleted on failure; one created here is.
    if (createObject) {
      // The store and the chunks of its object go first, so that nothing
      // holds the object open.
      if (store != nullptr && server->RemoveChunkStore(store) == TSK_OK) {
        delete store;
      }
      server->RemoveChunk(id);
      // A failed deletion is logged but does not replace the error that caused the cleanup, which
      // is what the caller receives.
      TSK_ReturnStatus deleted = server->GetBackend()->Delete(id);
      if (deleted != TSK_OK) {
        Log("FORMAT: Failed to delete chunk %s: %s\n", KOLMUUIDText(id).text,
            TSK_ReturnStatusToString(deleted));
      }
    }
    return status;
  }
  if (out != nullptr) {
    *out = store;
  }
  return TSK_OK;
}
