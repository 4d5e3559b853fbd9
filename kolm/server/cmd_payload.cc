// "payload" works straight on the metadata or the data payload of one chunk
// store: it uses up the backing object the payload grows into, grows the
// payload, allocates and frees blocks, changes the reference counts of
// metadata blocks and reports or asserts the allocation state. Each change
// is made through the chunk allocator in physical transactions of its own,
// so a later consistency check sees whatever it left unbalanced.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fsck/payload_growth.h"
#include "kolm/runtime/layout.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/server.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/data_bitmap.h"
#include "kolm/storage/param.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/tree_callbacks.h"

namespace {

// Free prints this for a range it refuses, an end past the last block of the payload included.
// Point 3 is enforced for the metadata payload only.
constexpr const char* kFreeRangeText =
    "Bad Parameter, please make sure\n"
    " 1) The start block number is not KOLM_BLK_NUM_INVALID\n"
    " 2) The end block number should be greater than start block number\n"
    " 3) The range does not contain KOLM_BLK_NUM_RESERVED (2)\n"
    " 4) No extra args\n ";
// Ref also prints this when the data payload is chosen, since point 4 is tested together with the
// range.
constexpr const char* kRefRangeText =
    "Bad Parameter, please make sure\n"
    " 1) The start block number is not KOLM_BLK_NUM_INVALID\n"
    " 2) The end block number should be greater than start block number\n"
    " 3) The range does not contain KOLM_BLK_NUM_RESERVED (2)\n"
    " 4) The chunk type must be meta payload\n"
    " 5) No extra args\n ";
// Check accepts the reserved block 2, which the changing commands refuse for metadata: it only
// reads.
constexpr const char* kCheckRangeText =
    "Bad Parameter, please make sure\n"
    " 1) The start block number is not KOLM_BLK_NUM_INVALID\n"
    " 2) The end block number should be greater than start block number\n ";

// Metadata block 2 is never handed out: its entry holds the free count.
constexpr uint64_t kReservedBlk = 2;
// Entry 2 of reference-count block 0.
constexpr size_t kFreeCountOffset = 48 + kReservedBlk * 8;
// Metadata blocks freed per transaction: their reference-count blocks stay
// a few pages of the transaction's budget.
constexpr uint64_t kMetaFreeBatch = 1024;
// Bitmap blocks a data free changes per transaction.
constexpr uint64_t kDataFreeBitmaps = 32;

// The names check -concatType takes.
const std::map<std::string, uint8_t>& ConcatTypeNames() {
  // Built on the first call and shared by later ones. The values index concatChunkSize in
  // CheckConcatSize, so a new name needs a type which that array covers.
  static const std::map<std::string, uint8_t> names = {
      {"bitmap", KOLMConcatChunkType_Bitmap},
      {"bitmapsum", KOLMConcatChunkType_BitmapSum},
      {"refcount", KOLMConcatChunkType_RefCount},
      {"metapayload", KOLMConcatChunkType_MetaPayload},
      {"datapayload", KOLMConcatChunkType_DataPayload},
  };
  return names;
}

// One payload command: the server, the store, the payload type and the
// command's stream.
class PayloadCmd {
 public:
  // The object borrows the server, the store and the stream and frees none of them, so all three
  // must outlive it. CmdPayload keeps it on its stack for one command.
  PayloadCmd(KOLMServer* server, KOLMChunkStore* store, uint8_t type, FILE* out)
      : server_(server), store_(store), type_(type), out_(out) {}

  TSK_ReturnStatus Exhaust(KOLMArgs* args);
  TSK_ReturnStatus Grow(KOLMArgs* args);
  TSK_ReturnStatus Alloc(KOLMArgs* args);
  TSK_ReturnStatus Free(KOLMArgs* args);
  TSK_ReturnStatus Ref(KOLMArgs* args);
  TSK_ReturnStatus Check(KOLMArgs* args);

 private:
  // Decides the block size and the block routines used. Any type other than the metadata payload
  // takes the data path, so a third payload type would need its own test in the callers.
  bool Metadata() const { return type_ == KOLMConcatChunkType_MetaPayload; }
  // The store's own chunk header, read shared in `txn`.
  TSK_ReturnStatus ReadHeader(KOLMPhysicalTxn* txn, KOLMChunkHeaderBlock* header);
  // Blocks of the payload, from the store's chunk header.
  TSK_ReturnStatus PayloadBlocks(uint64_t* blocks);
  // TSK_NOT_FOUND for a store laid out without the payload: nothing may
  // grow one there or take blocks from it.
  TSK_ReturnStatus RequirePayload() {
    // The zero test works on whole blocks: a payload smaller than one block shifts down to 0 and
    // counts as absent. A failed header read keeps its own status.
    uint64_t blocks = 0;
    const TSK_ReturnStatus status = PayloadBlocks(&blocks);
    return status != TSK_OK ? status : blocks == 0 ? TSK_NOT_FOUND : TSK_OK;
  }
  // Looks a chunk up by the UUID of the store and a type given by the caller, so the checks can
  // reach the bitmap and reference-count chunks as well as the payload that type_ names.
  TSK_ReturnStatus FindConcat(uint8_t type, KOLMChunk** chunk) {
    return KOLMFindChunk(store_, server_, store_->GetUUID(), KOLMChunkCategory_Concat, type, chunk);
  }
  TSK_ReturnStatus CheckFreeCount(KOLMArgs* args);
  TSK_ReturnStatus CheckConcatSize(KOLMArgs* args, const std::string& name);
  TSK_ReturnStatus CheckBitmap(KOLMArgs* args, uint64_t first, uint64_t end);
  TSK_ReturnStatus CheckRefCounts(KOLMArgs* args, uint64_t first, uint64_t end);
  // Whether data block `u` is free in the bitmaps.
  TSK_ReturnStatus DataBlockFree(KOLMPhysicalTxn* txn, KOLMChunk* sum, KOLMChunk* bitmap,
                                 uint64_t u, bool* free);

  KOLMServer* server_;
  KOLMChunkStore* store_;
  // Besides choosing the path, this value indexes concatChunkSize and concatChunkAllocator in the
  // decoded header.
  uint8_t type_;
  FILE* out_;
};

// Decodes block 1 of the store's raw chunk into the caller's header. The cache entry is taken
// within the caller's transaction, which must therefore be live during the call. The header is
// meaningful only when TSK_OK comes back.
TSK_ReturnStatus PayloadCmd::ReadHeader(KOLMPhysicalTxn* txn, KOLMChunkHeaderBlock* header) {
  KOLMChunk* raw = nullptr;
  TSK_ReturnStatus status =
      KOLMFindChunk(store_, server_, store_->GetUUID(), KOLMChunkCategory_Raw, 0, &raw);
  if (status != TSK_OK) {
    return status;
  }
  KOLMBlockCacheEntOpaque* entry = nullptr;
  if ((status = KOLMBlockCacheGet(raw, 1, KOLMCacheFlagShared, &entry, txn)) != TSK_OK) {
    return status;
  }
  status = KOLMChunkHeaderDecode(KOLMBlockCacheData(entry),
                                 size_t{1} << server_->param_.metaBlkShift, header);
  // The release follows the decode, which still reads the bytes of the entry, and it also runs
  // when the decode fails, so the entry is not left held.
  KOLMBlockCacheRelease(entry, txn);
  return status;
}

TSK_ReturnStatus PayloadCmd::PayloadBlocks(uint64_t* blocks) {
  KOLMPhysicalTxn ro(server_->GetPhysicalLog(), false,
                     static_cast<uint32_t>(KOLMDefaultPagesPerROTxn), true);
  KOLMChunkHeaderBlock header;
  const TSK_ReturnStatus status = ReadHeader(&ro, &header);
  // Sizes are kept in bytes, and metadata and data have block shifts of their own. With a shift of
  // 12, a size of 1048576 gives 256 blocks, so the last block number is 255.
  const uint64_t shift = Metadata() ? server_->param_.metaBlkShift : server_->param_.dataBlkShift;
  *blocks = status == TSK_OK ? header.concatChunkSize[type_] >> shift : 0;
  return status;
}

// Overwrites the used field of the allocator slot that belongs to the payload with
// KOLMDefaultOneChunkNumBytes, so that a later grow meets a used-up backing object. No block is
// allocated and the payload keeps its size.
TSK_ReturnStatus PayloadCmd::Exhaust(KOLMArgs* args) {
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  TSK_ReturnStatus status = RequirePayload();
  if (status != TSK_OK) {
    return status;
  }
  KOLMPhysicalTxn txn;
  status =
      server_->GetPhysicalLog()->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
  if (status != TSK_OK) {
    return status;
  }
  KOLMChunk* raw = nullptr;
  KOLMBlockCacheEntOpaque* entry = nullptr;
  status = KOLMFindChunk(store_, server_, store_->GetUUID(), KOLMChunkCategory_Raw, 0, &raw);
  if (status == TSK_OK) {
    // The header block is held exclusively from here to the release. ReadHeader would not do, as
    // it takes the block shared and lets it go: the slot number could then change before the field
    // is written.
    status = KOLMBlockCacheGet(raw, 1, KOLMCacheFlagExclusive, &entry, &txn);
  }
  KOLMChunkHeaderBlock header;
  if (status == TSK_OK) {
    status = KOLMChunkHeaderDecode(KOLMBlockCacheData(entry),
                                   size_t{1} << server_->param_.metaBlkShift, &header);
  }
  // The slot is turned into a byte offset below, so a number at or above kNumAllocators would put
  // the write outside the allocator table.
  if (status == TSK_OK &&
      header.concatChunkAllocator[type_] >= KOLMChunkHeaderBlock::kNumAllocators) {
    status = TSK_INVALID_STATE;
  }
  if (status == TSK_OK) {
    const size_t slot = header.concatChunkAllocator[type_];
    // An allocator entry begins with a UUID and the used field follows it. For slot 2 the address
    // is two entry sizes past kAllocatorOffset, plus the size of the UUID.
    uint8_t* used = static_cast<uint8_t*>(KOLMBlockCacheData(entry)) +
                    KOLMChunkHeaderBlock::kAllocatorOffset +
                    slot * KOLMChunkHeaderBlock::kAllocatorEntrySize + sizeof(ZARNUUID);
    KOLMBlockCacheMarkDirty(&txn, entry);
    KOLMStoreLE64(used, KOLMDefaultOneChunkNumBytes);
  }
  KOLMBlockCacheRelease(entry, &txn);
  // After a successful Begin, failures fall through to this point instead of returning, so the
  // transaction is ended on each path. On a failure it carries no change, because the only write
  // comes after the last test.
  txn.Commit(false);
  return status;
}

// With -setRawChunkGrowSize the command only sets a parameter of the running server, not of the
// one store, and grows nothing. A size of 0 reads the same as a missing option and leads on to the
// growth by a block count.
TSK_ReturnStatus PayloadCmd::Grow(KOLMArgs* args) {
  uint64_t size = 0;
  KOLMGetOptUInt64WithUnit(server_->param_, args, "setRawChunkGrowSize", 0, &size);
  if (size != 0) {
    if (KOLMHasExtraArgs(args)) {
      return TSK_BAD_PARAM;
    }
    server_->param_.oneChunkNumBytes = size;
    return TSK_OK;
  }
  uint64_t count = 0;
  KOLMGetArgUInt64(args, 1, 0, &count);
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  // The growth counts bytes: a count whose bytes overflow is no size.
  const uint64_t shift = Metadata() ? server_->param_.metaBlkShift : server_->param_.dataBlkShift;
  // With a shift of 12 the largest count let through is 2^51 - 1, whose bytes stay below 2^63. The
  // extra bit in the shift means that two such sizes can be added without wrapping.
  if (count > (UINT64_MAX >> (shift + 1))) {
    return TSK_BAD_PARAM;
  }
  const TSK_ReturnStatus status = RequirePayload();
  if (status != TSK_OK) {
    return status;
  }
  return KOLMFormat::GrowConcatPayload(server_, store_->GetUUID(), count, type_);
}

TSK_ReturnStatus PayloadCmd::Alloc(KOLMArgs* args) {
  uint64_t count = 0;
  uint64_t hint = 0;
  KOLMGetArgUInt64(args, 1, 0, &count);
  KOLMGetOptUInt64(args, "at", 0, &hint);
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  KOLMChunk* chunk = nullptr;
  TSK_ReturnStatus status = RequirePayload();
  if (status == TSK_OK) {
    status = FindConcat(type_, &chunk);
  }
  if (status != TSK_OK) {
    return status;
  }
  // Each pass runs in its own transaction, so a later failure leaves the blocks of earlier passes
  // allocated. A count of 0 skips the loop and is answered with OK and 0 blocks.
  for (uint64_t done = 0; done < count;) {
    KOLMPhysicalTxn txn;
    status = server_->GetPhysicalLog()->Begin(&txn,
                                              static_cast<uint32_t>(KOLMDefaultPLogMaxPagesPerTxn));
    uint64_t got = 0;
    if (status == TSK_OK) {
      // Metadata blocks are taken one per transaction, and the -at hint plays no part in choosing
      // them.
      if (Metadata()) {
        uint64_t blk = 0;
        status = KOLMAllocMetaBlk(chunk, &txn, &blk);
        got = status == TSK_OK ? 1 : 0;
      } else {
        uint64_t start = 0;
        // The allocator may hand out fewer blocks than asked. With a count of 10 and a first grant
        // of 6, the next pass asks for 4 with the hint moved on by 6.
        status = chunk->AllocDataBlk(&txn, count - done, hint, &start, &got);
      }
      txn.Commit(false);
    }
    // A success that found nothing would repeat for ever.
    if (status == TSK_OK && got == 0) {
      status = TSK_NO_SPACE;
    }
    if (status != TSK_OK) {
      LogWithFile(out_, "Failed, %s\n", TSK_ReturnStatusToString(status));
      return status;
    }
    hint += got;
    done += got;
  }
  LogWithFile(out_, "OK, allocated %" PRIu64 " blocks\n", count);
  return TSK_OK;
}

TSK_ReturnStatus PayloadCmd::Free(KOLMArgs* args) {
  uint64_t first = 0;
  uint64_t end = 0;
  KOLMGetArgUInt64(args, 1, 0, &first);
  // Without -to the range is the single block [first, first + 1). A first of UINT64_MAX wraps to
  // an end of 0, which the test first > end refuses.
  KOLMGetOptUInt64(args, "to", first + 1, &end);
  uint64_t blocks = 0;
  TSK_ReturnStatus status = PayloadBlocks(&blocks);
  if (status != TSK_OK) {
    return status;
  }
  // For metadata, [1, 2) and [3, 9) pass this test while [1, 3) and [2, 3) contain block 2 and do
  // not. A store without the payload has 0 blocks, so end > blocks refuses whatever the earlier
  // tests let through, and RequirePayload is not needed.
  if (first == 0 || first > end || (Metadata() && first <= kReservedBlk && kReservedBlk < end) ||
      end > blocks || KOLMHasExtraArgs(args)) {
    LogWithFile(out_, "%s", kFreeRangeText);
    return TSK_BAD_PARAM;
  }
  KOLMChunk* chunk = nullptr;
  if ((status = FindConcat(type_, &chunk)) != TSK_OK) {
    return status;
  }
  if (Metadata()) {
    // Bounded transactions: each batch is committed before the next begins.
    uint64_t b = first;
    do {
      KOLMPhysicalTxn txn;
      status =
          server_->GetPhysicalLog()->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
      if (status != TSK_OK) {
        return status;
      }
      // The stop is computed once per batch because b moves in the loop. [10, 2500) is freed as
      // [10, 1034), [1034, 2058) and [2058, 2500). When a block fails, the commit below still
      // keeps the ones freed before it.
      for (const uint64_t stop = b + std::min(kMetaFreeBatch, end - b); b < stop; b++) {
        if ((status = KOLMFreeMetaBlk(chunk, &txn, b)) != TSK_OK) {
          break;
        }
      }
      txn.Commit(false);
    } while (status == TSK_OK && b < end);
  } else {
    // A batch ends on a bitmap boundary and spans a bounded number of
    // bitmap blocks, so its pages fit the transaction's budget.
    const uint64_t span =
        kDataFreeBitmaps * KOLMNumEntPerBitmap(uint64_t{1} << server_->param_.metaBlkShift);
    uint64_t b = first;
    do {
      KOLMPhysicalTxn txn;
      status =
          server_->GetPhysicalLog()->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
      if (status != TSK_OK) {
        return status;
      }
      // If span were 100, [150, 420) would be freed as [150, 200), [200, 300), [300, 400) and
      // [400, 420): a short first batch puts the later ones on a boundary.
      const uint64_t stop = std::min(end, (b / span + 1) * span);
      status = chunk->FreeDataBlk(&txn, b, stop - b);
      txn.Commit(false);
      b = stop;
    } while (status == TSK_OK && b < end);
  }
  if (status == TSK_OK) {
    LogWithFile(out_, "OK, freed in [%" PRIu64 ", %" PRIu64 ")\n", first, end);
  }
  return status;
}

// Raises the reference count of each block in the range, or lowers it with -dec, as many times as
// the second number says. Each block has a transaction of its own.
TSK_ReturnStatus PayloadCmd::Ref(KOLMArgs* args) {
  const bool dec = KOLMGetOpt(args, "dec");
  uint64_t first = 0;
  uint64_t end = 0;
  uint64_t times = 0;
  KOLMGetArgUInt64(args, 1, 0, &first);
  KOLMGetOptUInt64(args, "to", first + 1, &end);
  KOLMGetArgUInt64(args, 2, 0, &times);
  uint64_t blocks = 0;
  // For the data payload the header is not read and blocks stays 0; the !Metadata() test below
  // refuses the command.
  if (Metadata()) {
    const TSK_ReturnStatus status = PayloadBlocks(&blocks);
    if (status != TSK_OK) {
      return status;
    }
  }
  if (KOLMHasExtraArgs(args) || first == 0 || first > end ||
      (first <= kReservedBlk && kReservedBlk < end) || !Metadata() || end > blocks) {
    LogWithFile(out_, "%s", kRefRangeText);
    return TSK_BAD_PARAM;
  }
  KOLMChunk* chunk = nullptr;
  TSK_ReturnStatus status = FindConcat(KOLMConcatChunkType_MetaPayload, &chunk);
  if (status != TSK_OK) {
    return status;
  }
  for (uint64_t b = first; b < end && status == TSK_OK; b++) {
    KOLMPhysicalTxn txn;
    status =
        server_->GetPhysicalLog()->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
    // Leaving the loop instead of returning lets a failed Begin reach the "Failed" line below.
    if (status != TSK_OK) {
      break;
    }
    // The changes to one block share a transaction. If the third of five fails, the first two are
    // still committed, and the blocks after this one are left alone.
    for (uint64_t i = 0; i < times && status == TSK_OK; i++) {
      status =
          dec ? KOLMDecRefCountMetaBlk(chunk, &txn, b) : KOLMIncRefCountMetaBlk(chunk, &txn, b);
    }
    txn.Commit(false);
  }
  if (status != TSK_OK) {
    LogWithFile(out_, "Failed, %s\n", TSK_ReturnStatusToString(status));
    return status;
  }
  LogWithFile(out_, "OK, %s refcount in [%" PRIu64 ", %" PRIu64 ")\n",
              dec ? "decreased" : "increased", first, end);
  return TSK_OK;
}

// The forms are tried in a fixed order: -freeCount, then -concatType, then a block range. The
// first one present decides, so the range is not read when an option before it is given.
TSK_ReturnStatus PayloadCmd::Check(KOLMArgs* args) {
  if (KOLMGetOpt(args, "freeCount")) {
    return CheckFreeCount(args);
  }
  std::string name;
  KOLMGetOptStr(args, "concatType", "unused", &name);
  // The default word marks a missing option, so -concatType=unused also goes on to the range
  // check.
  if (name != "unused") {
    return CheckConcatSize(args, name);
  }
  uint64_t first = 0;
  uint64_t end = 0;
  KOLMGetArgUInt64(args, 1, 0, &first);
  KOLMGetOptUInt64(args, "to", first + 1, &end);
  uint64_t blocks = 0;
  const TSK_ReturnStatus status = PayloadBlocks(&blocks);
  if (status != TSK_OK) {
    return status;
  }
  // A missing start number reads as 0 and is refused here along with an explicit block 0.
  if (first == 0 || first > end || end > blocks) {
    LogWithFile(out_, "%s", kCheckRangeText);
    return TSK_BAD_PARAM;
  }
  return Metadata() ? CheckRefCounts(args, first, end) : CheckBitmap(args, first, end);
}

TSK_ReturnStatus PayloadCmd::CheckFreeCount(KOLMArgs* args) {
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  KOLMPhysicalTxn ro(server_->GetPhysicalLog(), false,
                     static_cast<uint32_t>(KOLMDefaultPagesPerROTxn), true);
  uint64_t count = 0;
  KOLMBlockCacheEntOpaque* entry = nullptr;
  TSK_ReturnStatus status = TSK_OK;
  if (Metadata()) {
    KOLMChunk* refCount = nullptr;
    status = FindConcat(KOLMConcatChunkType_RefCount, &refCount);
    if (status == TSK_OK) {
      status = KOLMBlockCacheGet(refCount, 0, KOLMCacheFlagShared, &entry, &ro);
    }
    if (status == TSK_OK) {
      // The entry lies at byte 48 + 2 * 8 = 64 of reference-count block 0. Its lowest bit is not
      // part of the count and is shifted out: a stored 21 means 10 free blocks.
      count =
          KOLMLoadLE64(static_cast<const uint8_t*>(KOLMBlockCacheData(entry)) + kFreeCountOffset) >>
          1;
    }
  } else {
    status = KOLMGetChunkHeader(server_, &entry, &ro);
    KOLMChunkHeaderBlock header;
    if (status == TSK_OK) {
      status = KOLMChunkHeaderDecode(KOLMBlockCacheData(entry),
                                     size_t{1} << server_->param_.metaBlkShift, &header);
    }
    count = header.freeDataBlkCount;
  }
  KOLMBlockCacheRelease(entry, &ro);
  if (status != TSK_OK) {
    return status;
  }
  LogWithFile(out_, "OK, free count is %" PRIu64 "\n", count);
  return TSK_OK;
}

// Reports the size in bytes as the header holds it, without turning it into blocks. The type comes
// from the name, so -cstype has no effect on the answer.
TSK_ReturnStatus PayloadCmd::CheckConcatSize(KOLMArgs* args, const std::string& name) {
  const auto it = ConcatTypeNames().find(name);
  if (it == ConcatTypeNames().end() || KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  KOLMPhysicalTxn ro(server_->GetPhysicalLog(), false,
                     static_cast<uint32_t>(KOLMDefaultPagesPerROTxn), true);
  KOLMChunkHeaderBlock header;
  const TSK_ReturnStatus status = ReadHeader(&ro, &header);
  if (status != TSK_OK) {
    return status;
  }
  LogWithFile(out_, "OK, chunk %s size is %" PRIu64 " bytes\n", name.c_str(),
              header.concatChunkSize[it->second]);
  return TSK_OK;
}

// Looks a block up in two levels: the summary entry tells whether the bitmap block is in use, and
// only then is the bitmap block read. Each entry is released before the next is taken, so no more
// than one is held at a time.
TSK_ReturnStatus PayloadCmd::DataBlockFree(KOLMPhysicalTxn* txn, KOLMChunk* sum, KOLMChunk* bitmap,
                                           uint64_t u, bool* free) {
  const uint64_t blockSize = uint64_t{1} << server_->param_.metaBlkShift;
  const uint64_t n = KOLMNumEntPerBitmap(blockSize);
  const uint64_t m = KOLMNumEntPerBitmapSum(blockSize);
  const uint64_t c = u / n;
  KOLMBlockCacheEntOpaque* entry = nullptr;
  // Here c is the number of the bitmap block that covers u. Its summary entry is number c % m in
  // summary block c / m.
  TSK_ReturnStatus status = KOLMBlockCacheGet(sum, c / m, KOLMCacheFlagShared, &entry, txn);
  if (status != TSK_OK) {
    return status;
  }
  const uint8_t* flags = static_cast<const uint8_t*>(KOLMBlockCacheData(entry)) +
                         KOLMDataBitmap::kSumEntriesOffset +
                         (c % m) * KOLMDataBitmap::kSumEntrySize + 4;
  // Without this flag the bitmap block is not consulted at all, and each data block it covers
  // counts as free.
  const bool initialised = (KOLMLoadLE32(flags) & KOLMDataBitmap::kSumInitialised) != 0;
  KOLMBlockCacheRelease(entry, txn);
  if (!initialised) {
    *free = true;
    return TSK_OK;
  }
  if ((status = KOLMBlockCacheGet(bitmap, c, KOLMCacheFlagShared, &entry, txn)) != TSK_OK) {
    return status;
  }
  const uint64_t e = u % n;
  // Bits are numbered from the lowest in each byte. For e = 13 the byte is 1 and the bit is 5; a
  // set bit means allocated.
  const uint8_t byte =
      static_cast<const uint8_t*>(KOLMBlockCacheData(entry))[KOLMDataBitmap::kBitsOffset + e / 8];
  *free = (byte >> (e % 8) & 1) == 0;
  KOLMBlockCacheRelease(entry, txn);
  return TSK_OK;
}

// Without -isFree the blocks are expected to be allocated. A block in the other state ends the
// check with TSK_FAILURE and its number, while a failed read returns its own status with no line
// from here.
TSK_ReturnStatus PayloadCmd::CheckBitmap(KOLMArgs* args, uint64_t first, uint64_t end) {
  const bool wantFree = KOLMGetOpt(args, "isFree");
  const char* label = wantFree ? "freed" : "alloc'd";
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  KOLMChunk* sum = nullptr;
  KOLMChunk* bitmap = nullptr;
  TSK_ReturnStatus status = FindConcat(KOLMConcatChunkType_BitmapSum, &sum);
  if (status == TSK_OK) {
    status = FindConcat(KOLMConcatChunkType_Bitmap, &bitmap);
  }
  if (status != TSK_OK) {
    return status;
  }
  KOLMPhysicalTxn ro(server_->GetPhysicalLog(), false,
                     static_cast<uint32_t>(KOLMDefaultPagesPerROTxn), true);
  // One read-only transaction serves the whole range. An empty range, where first equals end, is
  // reported as verified.
  for (uint64_t u = first; u < end; u++) {
    bool free = false;
    if ((status = DataBlockFree(&ro, sum, bitmap, u, &free)) != TSK_OK) {
      return status;
    }
    if (free != wantFree) {
      LogWithFile(out_, "Fail, when verifying %s at %" PRIu64 "\n", label, u);
      return TSK_FAILURE;
    }
  }
  LogWithFile(out_, "OK, verified %s in [%" PRIu64 ", %" PRIu64 ")\n", label, first, end);
  return TSK_OK;
}

// Hands each block to CmdVerifyRefCount as a command line of its own, so that handler does the
// comparison and writes to the same stream. The first failure ends the check, and without
// -refcount the expected count is 0.
TSK_ReturnStatus PayloadCmd::CheckRefCounts(KOLMArgs* args, uint64_t first, uint64_t end) {
  uint64_t expected = 0;
  KOLMGetOptUInt64(args, "refcount", 0, &expected);
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  const KOLMUUIDText text(store_->GetUUID());
  for (uint64_t o = first; o < end; o++) {
    // For block 5 and an expected count of 1 the line ends in "-rc=1 5". It has to follow the
    // syntax CmdVerifyRefCount reads, so a change to those options must be made here too.
    const std::string line = "verify-raw-rc  -uuid=" + std::string(text.text) +
                             " -rc=" + std::to_string(expected) + " " + std::to_string(o);
    KOLMArgs verify;
    TSK_ReturnStatus status = KOLMPrepareArgs(line, &verify);
    if (status == TSK_OK) {
      status = server_->CmdVerifyRefCount(out_, &verify);
    }
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

}  // namespace

// Resolves the store and the payload type first, then picks the subcommand from argument 0. An
// unknown store is therefore reported before a bad -cstype or an unknown subcommand. Without -uuid
// the server's own UUID is used.
TSK_ReturnStatus KOLMServer::CmdPayload(FILE* out, KOLMArgs* args) {
  ZARNUUID uuid;
  // A text that names no store is refused, not read as whatever the parse left.
  if (KOLMGetOptUUID(this, args, "uuid", GetUUID(), &uuid) != TSK_OK) {
    return TSK_BAD_PARAM;
  }
  // An unknown store is refused before any open: a missing chunk file
  // stops the server.
  TSK_ReturnStatus status = KOLMKnownStoreObject(this, uuid);
  KOLMChunkStore* store = nullptr;
  if (status == TSK_OK) {
    status = FindChunkStore(uuid, &store, false);
  }
  if (status != TSK_OK) {
    return status;
  }
  std::string cstype;
  KOLMGetOptStr(args, "cstype", "metadata", &cstype);
  uint8_t type = 0;
  if (cstype == "metadata") {
    type = KOLMConcatChunkType_MetaPayload;
  } else if (cstype == "data") {
    type = KOLMConcatChunkType_DataPayload;
  } else {
    return TSK_BAD_PARAM;
  }
  std::string sub;
  KOLMGetArgStr(args, 0, "", &sub);
  PayloadCmd cmd(this, store, type, out);
  // The changing subcommands are gathered in one pointer so that they all pass through the durable
  // wait below. A new one that changes the store belongs in this chain.
  TSK_ReturnStatus (PayloadCmd::*change)(KOLMArgs*) = nullptr;
  if (sub == "exhaust") {
    change = &PayloadCmd::Exhaust;
  } else if (sub == "grow") {
    change = &PayloadCmd::Grow;
  } else if (sub == "alloc") {
    change = &PayloadCmd::Alloc;
  } else if (sub == "free") {
    change = &PayloadCmd::Free;
  } else if (sub == "ref") {
    change = &PayloadCmd::Ref;
  }
  if (change != nullptr) {
    status = (cmd.*change)(args);
    // What the command committed is durable once it has answered: a crash
    // right after it finds the same store.
    const TSK_ReturnStatus durable = GetPhysicalLog()->WaitDurable();
    // The wait also runs after a failure, since batches before the failing one may be committed.
    // The status of the command takes precedence, and a failed wait shows only when the command
    // itself succeeded.
    return status != TSK_OK ? status : durable;
  }
  // Check only reads, so it returns without waiting for the log.
  if (sub == "check") {
    return cmd.Check(args);
  }
  return TSK_BAD_PARAM;
}
