/*
 * Cross-checks the records that say which data blocks of a chunk store are taken, and reports
 * mismatches as findings without stopping at them. Init finds the stores and sets up the two block
 * cursors, so it has to come before Run. Run sizes the concat chunks first, then loads
 * reservations and walks the file system trees, which fill the in-use map and reference counts
 * held in the shared context. Only then are the bitmaps, their summaries, the reference count tree
 * and the header's free count compared with that result. A status other than TSK_OK from a read or
 * a scan generally ends the check, unlike a finding.
 */
#include "kolm/fsck/chunk_store_check.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fsck/block_names.h"
#include "kolm/fsck/fs_tree_check.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/layout.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/data_bitmap.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/node_callbacks.h"
#include "kolm/trees/tree_instances.h"
#include "kolm/volume/vol_context.h"

namespace KOLMFsckNS {

int lockWaitMSec = 30000;
uint64_t repairTupleBytes = 1488;

namespace {

// Rounds up without adding d - 1 to n first, so an n near UINT64_MAX cannot wrap. CeilDiv(65, 64)
// is 1 + 1 = 2 and CeilDiv(64, 64) is 1. d must not be 0.
uint64_t CeilDiv(uint64_t n, uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

std::string U(uint64_t v) { return std::to_string(v); }
std::string S(int64_t v) { return std::to_string(v); }

// Progress text is dropped when the caller gave no stream; findings go through AppendFinding
// instead.
void Print(Params* params, const std::string& text) {
  if (params->out != nullptr) {
    *params->out << text;
  }
}

// Returns nothing, so a mismatch never ends the step that found it; callers go on to the next
// block or field.
void Finding(Params* params, const std::string& item, const std::string& actual,
             const std::string& expected) {
  AppendFinding(params, "ERROR: " + item + ", actual=" + actual + ", expected=" + expected + "\n");
}

// Bits [pos, pos + 64) of a bit array in words, zero past its end.
uint64_t Bits64(const std::vector<uint64_t>& words, uint64_t pos) {
  const uint64_t i = pos / 64;
  const unsigned shift = static_cast<unsigned>(pos % 64);
  const uint64_t lo = i < words.size() ? words[i] : 0;
  // A shift of 0 must return here, since hi << 64 below would be undefined. With pos 70, i is 1
  // and shift is 6: the result is the upper 58 bits of words[1] with the low 6 bits of words[2]
  // above them.
  if (shift == 0) {
    return lo;
  }
  const uint64_t hi = i + 1 < words.size() ? words[i + 1] : 0;
  return lo >> shift | hi << (64 - shift);
}

// Bits [k, k + 64) of a bitmap block's bits, k a multiple of 8: those of its
// first `numBytes` bytes, zero past them.
uint64_t BitmapBits64(const uint8_t* bits, uint64_t numBytes, uint64_t k) {
  const uint64_t first = k / 8;
  if (first >= numBytes) {
    return 0;
  }
  // The zeroed buffer supplies the bits past the end. With numBytes 10 and k 64, first is 8, two
  // bytes are copied and the upper 48 bits of the result stay clear.
  uint8_t bytes[8] = {};
  memcpy(bytes, bits + first, std::min<uint64_t>(8, numBytes - first));
  uint64_t w = 0;
  // Puts byte 0 lowest whatever the host's byte order, so bit n of the word is block bit k + n.
  // That is the order BitmapBit reads and the order of the words in inUse_, which lets
  // VerifyBitmap compare them directly.
  for (int i = 7; i >= 0; i--) {
    w = w << 8 | bytes[i];
  }
  return w;
}

// The low n bits.
uint64_t Low(uint64_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// Never returns null, because callers pass the result to a %s and to a std::string constructor,
// and neither accepts null.
const char* ConcatName(uint8_t type) {
  const char* name = KOLMFormat::ConcatChunkType2String(type);
  return name != nullptr ? name : "";
}

}  // namespace

// ---- BlockCursor ----

ChunkStoreCheck::BlockCursor& ChunkStoreCheck::BlockCursor::operator=(
    BlockCursor&& other) noexcept {
  // On self-assignment Release would give up the very entry the cursor is meant to keep.
  if (this != &other) {
    Release();
    store_ = other.store_;
    chunk_ = other.chunk_;
    entry_ = other.entry_;
    blockNum_ = other.blockNum_;
    serverName_ = other.serverName_;
    // The entry now belongs to this cursor alone; left in place it would be released twice.
    other.entry_ = nullptr;
  }
  return *this;
}

// The cursor holds one cache entry at a time and answers a repeated read of the same block from
// it. *data therefore points into the held entry and is good only until this cursor reads another
// block, is released or is assigned to. Summaries and bitmaps have a cursor each, so a summary
// block stays readable while its bitmaps are fetched.
TSK_ReturnStatus ChunkStoreCheck::BlockCursor::Read(uint64_t blk, const uint8_t** data) {
  if (entry_ != nullptr && blockNum_ == blk) {
    *data = static_cast<const uint8_t*>(KOLMBlockCacheData(entry_));
    return TSK_OK;
  }
  TSK_ReturnStatus status = Release();
  if (status != TSK_OK) {
    return status;
  }
  // True of a cursor that was never given a chunk, or was given a null one.
  if (chunk_ == nullptr) {
    return TSK_INVALID_STATE;
  }
  status = KOLMBlockCacheGet(chunk_, blk, KOLMCacheFlagShared, &entry_);
  if (status != TSK_OK) {
    // A failed get leaves nothing to release, and entry_ is what Release and the next Read go by.
    entry_ = nullptr;
    Log("FSCK: %s: Failed to read block %u: %s\n", serverName_, static_cast<unsigned>(blk),
        TSK_ReturnStatusToString(status));
    return status;
  }
  blockNum_ = blk;
  *data = static_cast<const uint8_t*>(KOLMBlockCacheData(entry_));
  return TSK_OK;
}

TSK_ReturnStatus ChunkStoreCheck::BlockCursor::Release() {
  if (entry_ == nullptr) {
    return TSK_OK;
  }
  // entry_ is cleared before the call, so the entry is not released a second time even if the
  // release reports a failure.
  KOLMBlockCacheEntOpaque* entry = entry_;
  entry_ = nullptr;
  return KOLMBlockCacheRelease(entry);
}

// ---- ChunkStoreCheck ----

ChunkStoreCheck::ChunkStoreCheck(CheckContext* context, KOLMVolContext* server)
    : context(context),
      parameters(context->params),
      session(context->session),
      server(server),
      rootStore_(server->GetRootChunkStore()),
      dataBlkSize_(1u << server->param_.dataBlkShift),
      metaBlkSize_(1u << server->param_.metaBlkShift),
      numEntPerBmpSum_(KOLMNumEntPerBitmapSum(metaBlkSize_)),
      numEntPerBmp_(KOLMNumEntPerBitmap(metaBlkSize_)),
      maxBytePerBmp_(numEntPerBmp_ / 8),
      numEntPerRefCBlk_(KOLMNumEntPerRefCBlk(metaBlkSize_)) {}

TSK_ReturnStatus ChunkStoreCheck::Init() {
  TSK_ReturnStatus status = server->FindDataChunkStore(0, &dataStore_);
  if (status != TSK_OK) {
    return status;
  }
  status = server->FindMetaChunkStore(&metaStore_);
  if (status != TSK_OK) {
    return status;
  }
  // The cursors take their chunks from dataStore_, so the lookup above has to succeed first.
  bmpCursor_ = BlockCursor(dataStore_, dataStore_->GetConcatChunk(KOLMConcatChunkType_Bitmap),
                           server->GetName());
  sumCursor_ = BlockCursor(dataStore_, dataStore_->GetConcatChunk(KOLMConcatChunkType_BitmapSum),
                           server->GetName());
  return TSK_OK;
}

// After Run a cursor may still hold the last block it read; this gives it back. It may be called
// repeatedly, and a later Read simply fetches its block again.
void ChunkStoreCheck::ReleaseCursors() {
  bmpCursor_.Release();
  sumCursor_.Release();
}

// In this mode no block reference counts are collected and the reference count tree is not
// checked, while the order in which volumes are walked starts to matter.
bool ChunkStoreCheck::Lite() const {
  return (server->GetFeatureBits() & KOLMFeatureRefTreeLite) != 0;
}

TSK_ReturnStatus ChunkStoreCheck::Run() {
  Print(parameters, "FSCK Ver: 0.2\n");
  parameters->status = TSK_OK;
  parameters->errors.clear();

  static constexpr KOLMConcatChunkType kOrder[] = {
      KOLMConcatChunkType_DataPayload, KOLMConcatChunkType_Bitmap,   KOLMConcatChunkType_BitmapSum,
      KOLMConcatChunkType_MetaPayload, KOLMConcatChunkType_RefCount, KOLMConcatChunkType_LLog};
  // Runs parallel to kOrder: the count for kOrder[i] goes to *counts[i], so an entry added or
  // moved in one must be added or moved in the other.
  uint64_t* const counts[] = {&dataBlkCnt_, &bmpBlkCnt_,  &sumBlkCnt_,
                              &metaBlkCnt_, &refcBlkCnt_, &llogBlkCnt_};
  TSK_ReturnStatus status = TSK_OK;
  for (size_t i = 0; i < std::size(kOrder); i++) {
    status = VerifyConcatChunkBlkCnt(kOrder[i], counts[i]);
    if (status != TSK_OK) {
      return status;
    }
  }

  // With 1000 entries to a bitmap block, 2500 data blocks need CeilDiv(2500, 1000) = 3 bitmap
  // blocks.
  const uint64_t expectedBmp = CeilDiv(dataBlkCnt_, numEntPerBmp_);
  if (bmpBlkCnt_ != expectedBmp) {
    Finding(parameters, "bmpBlkCnt_ not equal to expectedBmpBlkCnt", U(bmpBlkCnt_), U(expectedBmp));
  }
  // Judged by the bitmap blocks that are there, not by expectedBmp, so a wrong bitmap count is not
  // reported again as a wrong summary count.
  const uint64_t expectedSum = CeilDiv(bmpBlkCnt_, numEntPerBmpSum_);
  if (sumBlkCnt_ != expectedSum) {
    Finding(parameters, "sumBlkCnt_ not equal to expectedSumBlkCnt", U(sumBlkCnt_), U(expectedSum));
  }
  const uint64_t expectedRefc = CeilDiv(metaBlkCnt_, numEntPerRefCBlk_);
  if (refcBlkCnt_ != expectedRefc) {
    Finding(parameters, "refcBlkCnt_ not equal to expectedRefcBlkCnt", U(refcBlkCnt_),
            U(expectedRefc));
  }

  // The in-use map covers the payload, never past the header's; the tree
  // checkers mark (and outside the lite mode count) every walked extent in
  // it, in every mode, so that an extent over a free bit is found in a
  // check of one snapshot too. Only a walk of every volume makes it whole.
  payloadBlks_ = std::min(dataBlkCnt_, headerBlkCnt_[KOLMConcatChunkType_DataPayload]);
  // Needs payloadBlks_, which sizes the reservation map and clips its extents.
  status = LoadReservations();
  if (status != TSK_OK) {
    return status;
  }
  context->usedBlocks = std::make_shared<UsedBlockMap>(payloadBlks_, false);
  if (payloadBlks_ > 0) {
    (*context->usedBlocks)[0] = true;  // the first data block is always in use
  }
  if (!Lite()) {
    context->blockRefs = std::make_shared<BlockRefCounts>(payloadBlks_);
  }
  // Has to be settled before the walks, because VerifySnapshotFSTree writes the walked volume into
  // parameters->volUUID. The volume is copied below for the same reason.
  wholeStore_ = parameters->volUUID.IsNone();
  if (!wholeStore_) {
    const ZARNUUID volume = parameters->volUUID;
    // The snapshot id sits above bit 0, which tells whether the id is to be used: 11 is id 5 with
    // the bit set, so just that snapshot is walked. 10 is id 5 with the bit clear, and the entire
    // volume is walked.
    const uint64_t snapId = parameters->snap >> 1;
    // Bit 0 with the largest id: the caller named no snapshot.
    if ((parameters->snap & 1) != 0 && snapId != KOLMVolSnapTreeKey::kMaxSnapId) {
      status = VerifySnapshotFSTree(volume, snapId);
    } else {
      status = VerifyVolumeFSTrees(volume);
    }
  } else {
    status = VerifyAllFSTrees();
  }
  if (status != TSK_OK) {
    return status;
  }

  // Comes after the walks, since it takes a block that no tree or reservation has marked to be
  // free.
  status = VerifyDataChunkStore();
  if (status != TSK_OK) {
    return status;
  }
  Print(parameters, std::string("FSCK completed with status: ") +
                        TSK_ReturnStatusToString(parameters->status) + "\n");
  return parameters->status;
}

// Adds up the extents of one type in the chunk tree and compares the sum with the size in the
// chunk header. The tree's count goes to *count and the header's to headerBlkCnt_. Where the two
// disagree, later steps take the smaller one as the bound for what they read.
TSK_ReturnStatus ChunkStoreCheck::VerifyConcatChunkBlkCnt(KOLMConcatChunkType type,
                                                          uint64_t* count) {
  auto* tree = static_cast<KOLMChunkTree*>(dataStore_->GetRootChunkTree());
  KOLMChunkTreeKey first, last;
  memset(last.bytes, 0xff, sizeof last.bytes);
  KOLMBTreeIterator<KOLMChunkTree> it;
  TSK_ReturnStatus status = tree != nullptr ? tree->InitScan(first, last, it) : TSK_INVALID_STATE;
  if (status != TSK_OK) {
    Log("FSCK: %s: Failed to init scan for root chunk tree: %s\n", server->GetName(),
        TSK_ReturnStatusToString(status));
    return status;
  }
  uint64_t sum = 0;
  bool overflow = false;
  while (status == TSK_OK && !it.AtEnd()) {
    if (it.key().type() == type) {
      const uint64_t length = it.rcrd().length();
      // An unsigned sum that wraps comes out smaller than before. What is left in sum after that
      // does not matter, as the header's size replaces it below.
      if (sum + length < sum) {
        overflow = true;
      } else {
        sum += length;
      }
    }
    status = it.Advance();
  }
  if (status != TSK_OK) {
    return status;
  }
  // Only the data payload is measured in data blocks; the other concat chunks are made of metadata
  // blocks.
  const uint64_t blockSize = type == KOLMConcatChunkType_DataPayload ? dataBlkSize_ : metaBlkSize_;
  auto found = [&](uint64_t bytes) {
    char line[96];
    snprintf(line, sizeof line, "Found %8" PRIu64 " blocks in chunk %s\n",
             CeilDiv(bytes, blockSize), ConcatName(type));
    Print(parameters, line);
  };
  if (!overflow) {
    found(sum);
  }
  KOLMChunkHeaderBlock header;
  status = dataStore_->GetChunkHeaderBlock(&header);
  if (status != TSK_OK) {
    Log("FSCK: %s: Failed to read chunk header block: %s\n", server->GetName(),
        TSK_ReturnStatusToString(status));
    return status;
  }
  const uint64_t headerBytes = header.concatChunkSize[type];
  headerBlkCnt_[type] = CeilDiv(headerBytes, blockSize);
  if (overflow) {
    // One finding; the header's size stands in for the sum.
    Finding(parameters, std::string(ConcatName(type)) + " chunk extent lengths overflow",
            ">" + U(UINT64_MAX), U(headerBytes));
    sum = headerBytes;
    found(sum);
  } else if (headerBytes != sum) {
    // The header's size is reported as the actual value and the tree's sum as the expected one, so
    // the tree is what the header is measured against.
    Finding(parameters, std::string(ConcatName(type)) + " chunk size is corrupted", U(headerBytes),
            U(sum));
  }
  *count = CeilDiv(sum, blockSize);
  return TSK_OK;
}

// Moves the session to the snapshot and writes it into the shared parameters before the tree check
// starts. Bit 0 of snap is carried over: id 5 with the bit set becomes 5 << 1 | 1 = 11. Each tree
// gets a new FSTreeCheck, but all of them work on the same context, where the marks and counts add
// up over the walks.
TSK_ReturnStatus ChunkStoreCheck::VerifySnapshotFSTree(const ZARNUUID& volume, uint64_t snapId) {
  TSK_ReturnStatus status = session->FSChangeCurrent(volume, snapId);
  if (status != TSK_OK) {
    return status;
  }
  parameters->volUUID = volume;
  parameters->snap = snapId << 1 | (parameters->snap & 1);
  auto check = std::make_unique<FSTreeCheck>(context);
  return check->Run();
}

TSK_ReturnStatus ChunkStoreCheck::VerifyVolumeFSTrees(const ZARNUUID& volume) {
  Print(parameters, "Verifying volume " + KOLMUUIDToString(volume) + " ...\n");
  // The ids first: a repair writes snapshot records into the session the
  // scan reads.
  std::vector<uint64_t> snapIds;
  {
    KOLMVolSnapTreeNS::SnapIterator it;
    TSK_ReturnStatus status = KOLMVolSnapTreeNS::VolSnapView(session).ScanSnapshots(volume, &it);
    while (status == TSK_OK && !it.AtEnd()) {
      const KOLMVolSnapInterval& cur = it.Current();
      // Id 0 is left out because it is walked by itself at the end. Taken here too, its extents
      // would be counted twice and disagree with the reference count tree.
      if (cur.defined() && cur.start.snapshot() && cur.start.snapId() != 0) {
        snapIds.push_back(cur.start.snapId());
      }
      status = it.AdvanceThroughUndefined();
    }
    if (status != TSK_OK) {
      return status;
    }
  }
  for (uint64_t snapId : snapIds) {
    const TSK_ReturnStatus status = VerifySnapshotFSTree(volume, snapId);
    if (status != TSK_OK) {
      return status;
    }
  }
  return VerifySnapshotFSTree(volume, 0);
}

TSK_ReturnStatus ChunkStoreCheck::VerifyAllFSTrees() {
  std::vector<ZARNUUID> volumes;
  {
    // The ids are copied out and the iterator is gone before the first walk, which changes the
    // session's current volume and may write to it.
    auto it = KOLMVolSnapTreeNS::MakeUnique<KOLMVolSnapTreeNS::VolumeIterator>();
    TSK_ReturnStatus status = KOLMVolSnapTreeNS::VolSnapView(session).ScanVolumes(it.get());
    while (status == TSK_OK && !it->AtEnd()) {
      const KOLMVolSnapInterval& cur = it->Current();
      if (cur.defined() && !cur.start.snapshot()) {
        volumes.push_back(cur.start.uuid());
      }
      status = it->Advance();
    }
    if (status != TSK_OK) {
      return status;
    }
  }
  if (Lite()) {
    // Without reference counts a block reached again must come through an
    // extent marked shared, and only the tree of the least root stamp that
    // reaches a node sees it unshared: the tree that wrote it. A clone's
    // trees are stamped above the snapshot it came from, so the volumes go
    // by the least root stamp of their trees (the key order among equals),
    // each volume's snapshots by id as before, so that every node's own tree
    // comes first.
    std::vector<std::pair<uint64_t, ZARNUUID>> ordered;
    ordered.reserve(volumes.size());
    for (const ZARNUUID& volume : volumes) {
      ordered.emplace_back(LeastRootStamp(volume), volume);
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < ordered.size(); i++) {
      volumes[i] = ordered[i].second;
    }
  }
  for (const ZARNUUID& volume : volumes) {
    const TSK_ReturnStatus status = VerifyVolumeFSTrees(volume);
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

// Gives only a sort key. A volume with no readable root gets UINT64_MAX and goes last, and a scan
// that fails just ends the search with the least stamp so far; VerifyVolumeFSTrees scans the same
// snapshots again and returns its own status.
uint64_t ChunkStoreCheck::LeastRootStamp(const ZARNUUID& volume) {
  uint64_t least = UINT64_MAX;
  KOLMVolSnapTreeNS::SnapIterator it;
  TSK_ReturnStatus status = KOLMVolSnapTreeNS::VolSnapView(session).ScanSnapshots(volume, &it);
  while (status == TSK_OK && !it.AtEnd()) {
    const KOLMVolSnapInterval& cur = it.Current();
    KOLMVolSnapTreeValSnapInfo info;
    std::shared_ptr<KOLMFileSysTree> tree;
    KOLMBlockCacheEntOpaque* root = nullptr;
    // A tree whose root is not read is left to its own check.
    if (cur.defined() && cur.start.snapshot() &&
        KOLMVolSnapTreeValSnapInfo::Decode(cur.value, &info) == TSK_OK &&
        session->log->TreeOpen(info.fsTreeAddr, &tree) == TSK_OK &&
        KOLMBlockCacheGet(tree->chunk(), tree->rootBlock(), KOLMCacheFlagShared, &root) ==
            TSK_OK) {
      least = std::min(least, KOLMFileSysTreeGetNodeStamp(root));
      // The condition ends with the cache get, so root is held exactly when this branch runs and
      // has to be given back on each pass.
      KOLMBlockCacheRelease(root);
    }
    status = it.AdvanceThroughUndefined();
  }
  return least;
}

TSK_ReturnStatus ChunkStoreCheck::VerifyDataChunkStore() {
  // The walks are done: what is in use, as words, for the checks below.
  inUse_.assign((payloadBlks_ + 63) / 64, 0);
  if (context->usedBlocks != nullptr) {
    // InUse joins the walked blocks with the reserved ones, so both end up in the words. Block 130
    // becomes bit 2 of word 2.
    for (uint64_t d = 0; d < payloadBlks_; d++) {
      if (InUse(d)) {
        inUse_[d / 64] |= uint64_t{1} << (d % 64);
      }
    }
  }
  // The bitmaps go first because this pass fills bmpInit_. The reference count check reads bitmap
  // bits through it, and a bitmap not marked there reads as all clear.
  TSK_ReturnStatus status = VerifyBitmapAndBitmapSum();
  if (status == TSK_OK) {
    status = VerifyRefCountTree();
  }
  if (status == TSK_OK) {
    status = VerifyAllChunkHeaders();
  }
  return status;
}

TSK_ReturnStatus ChunkStoreCheck::VerifyBitmapAndBitmapSum() {
  const uint64_t bitmaps = std::min(bmpBlkCnt_, headerBlkCnt_[KOLMConcatChunkType_Bitmap]);
  // Covers only bitmap blocks that both the tree and the header account for. Later lookups test
  // against its size and take a block beyond it as clear.
  bmpInit_.assign(bitmaps, false);
  if (sumBlkCnt_ == 0) {
    return TSK_OK;
  }
  const uint64_t sums = std::min(sumBlkCnt_, headerBlkCnt_[KOLMConcatChunkType_BitmapSum]);
  // sumBlkCnt_ is not 0 here, so the subtraction cannot wrap.
  const uint64_t beforeLast = (sumBlkCnt_ - 1) * numEntPerBmpSum_;
  for (uint64_t i = 0; i < sums; i++) {
    const uint8_t* sum = nullptr;
    TSK_ReturnStatus status = sumCursor_.Read(i, &sum);
    if (status != TSK_OK) {
      return status;
    }
    // Summary blocks before the last must be full and the last holds the rest. With 100 entries
    // each, 250 bitmaps and 3 summaries, beforeLast is 200 and the blocks should hold 100, 100 and
    // 50. If only 200 bitmaps exist, the third should hold 0. The test uses sumBlkCnt_ rather than
    // sums, so a clipped loop does not mistake its own last block for the chunk's last.
    const uint64_t expected = i + 1 < sumBlkCnt_        ? numEntPerBmpSum_
                              : bmpBlkCnt_ > beforeLast ? bmpBlkCnt_ - beforeLast
                                                        : 0;
    const uint32_t numEntries = KOLMBitmapSumNumEntries(sum);
    if (numEntries != expected) {
      Finding(parameters, "sumBlk->numEntries not equal to expectedEntries", U(numEntries),
              U(expected));
    }
    // A damaged count reads no entry past the block or bitmap past the chunk.
    const uint64_t entries = std::min<uint64_t>(numEntries, numEntPerBmpSum_);
    for (uint64_t j = 0; j < entries && i * numEntPerBmpSum_ + j < bitmaps; j++) {
      status = VerifyBitmapSum(sum, i, j);
      if (status != TSK_OK) {
        return status;
      }
    }
  }
  return TSK_OK;
}

// Checks entry j of summary block i, which describes bitmap block b: with 100 entries to a
// summary, entry 5 of block 2 stands for bitmap 205. An initialised bitmap is read and compared,
// both bit by bit and by its free count. An uninitialised one is not read at all.
TSK_ReturnStatus ChunkStoreCheck::VerifyBitmapSum(const uint8_t* sum, uint64_t i, uint64_t j) {
  const uint64_t b = i * numEntPerBmpSum_ + j;
  const uint32_t free = KOLMBitmapSumFree(sum, j);
  const std::string entry =
      "numFreeBlks of bitmapSum(" + U(i) + ":" + U(j) + ") does not match with ";
  if (KOLMBitmapSumInitialised(sum, j)) {
    bmpInit_[b] = true;
    const uint8_t* block = nullptr;
    const TSK_ReturnStatus status = bmpCursor_.Read(b, &block);
    if (status != TSK_OK) {
      return status;
    }
    const uint32_t numBytes = KOLMBitmapNumBytes(block);
    if (numBytes != maxBytePerBmp_) {
      Finding(parameters, "bmpBlk->numBytes not equal to maxBytePerBmp_", U(numBytes),
              U(maxBytePerBmp_));
    }
    VerifyBitmap(block, b);
    const uint32_t counted = GetFreeBlockCount(block);
    if (counted != free) {
      Finding(parameters, entry + "bitmap blk #" + U(b), U(free), U(counted));
    }
    return TSK_OK;
  }
  // The full entry count is expected even of a last bitmap that reaches past the end of the
  // payload.
  if (free != numEntPerBmp_) {
    Finding(parameters, entry + "uninitialized bitmap blk #" + U(b), U(free), U(numEntPerBmp_));
  }
  // Never written: every bit of it is clear, so no block under it is used.
  if (context->usedBlocks != nullptr) {
    const uint64_t from = b * numEntPerBmp_;
    const uint64_t to = std::min(from + numEntPerBmp_, payloadBlks_);
    for (uint64_t d = from; d < to; d++) {
      // Skips a whole word of inUse_ with nothing set. d must be a multiple of 64 to match one
      // word, and 64 blocks must remain so that the jump stays within the range; the loop's own
      // d++ adds the 64th.
      if (d % 64 == 0 && to - d >= 64 && inUse_[d / 64] == 0) {
        d += 63;  // none of these
        continue;
      }
      if (InUse(d)) {
        Finding(parameters,
                "bitmap(" + U(b) + ":" + U(d - from) +
                    ") does not match with alloc state of data blk #" + U(d),
                "0", "1");
      }
    }
  }
  return TSK_OK;
}

// Bits count from the low end of each byte: k = 13 is bit 5 of byte 1. A bit past the block's own
// byte count, or past the most a block can hold, reads as clear, so a damaged count causes no read
// outside the bits.
bool ChunkStoreCheck::BitmapBit(const uint8_t* block, uint64_t k) const {
  const uint64_t numBytes = std::min<uint64_t>(KOLMBitmapNumBytes(block), maxBytePerBmp_);
  if (k / 8 >= numBytes) {
    return false;
  }
  return ((block[KOLMDataBitmap::kBitsOffset + k / 8] >> (k % 8)) & 1) != 0;
}

// A block is in use when a walked tree or a held reservation has it. Blocks past the payload are
// never in use, which is why a set bitmap bit out there shows up as a mismatch in a check of the
// whole store.
bool ChunkStoreCheck::InUse(uint64_t d) const {
  if (d >= payloadBlks_) {
    return false;
  }
  const bool used = context->usedBlocks != nullptr && d < context->usedBlocks->size() &&
                    (*context->usedBlocks)[d];
  return used || (d < reserved_.size() && reserved_[d]);
}

void ChunkStoreCheck::VerifyBitmap(const uint8_t* block, uint64_t b) {
  if (context->usedBlocks == nullptr) {
    return;
  }
  const uint64_t numBytes = std::min<uint64_t>(KOLMBitmapNumBytes(block), maxBytePerBmp_);
  const uint8_t* bits = block + KOLMDataBitmap::kBitsOffset;
  for (uint64_t k = 0; k < numEntPerBmp_; k++) {
    const uint64_t d = b * numEntPerBmp_ + k;
    if (k % 64 == 0) {
      // 64 bits at once; a group that differs is looked at bit by bit.
      const uint64_t n = std::min<uint64_t>(64, numEntPerBmp_ - k);
      // k is a multiple of 64 here, which meets BitmapBits64's need for a multiple of 8. d need
      // not be one, so Bits64 may join two words. Low(n) cuts off what belongs to the next bitmap
      // block when fewer than 64 entries remain.
      const uint64_t set = BitmapBits64(bits, numBytes, k) & Low(n);
      const uint64_t used = Bits64(inUse_, d) & Low(n);
      // With set 0110 and used 0011, a whole-store check sees 0101 and looks at both differing
      // blocks. A partial check sees only 0001, the used block with a clear bit, since the other
      // set bit may belong to a volume that was not walked.
      if ((wholeStore_ ? set ^ used : used & ~set) == 0) {
        k += n - 1;
        continue;
      }
    }
    const bool bit = BitmapBit(block, k);
    const bool used = InUse(d);
    // Without every volume walked only a used block over a clear bit shows.
    if (bit == used || (!wholeStore_ && bit)) {
      continue;
    }
    Finding(
        parameters,
        "bitmap(" + U(b) + ":" + U(k) + ") does not match with alloc state of data blk #" + U(d),
        bit ? "1" : "0", used ? "1" : "0");
  }
}

// Counts the clear bits in the bytes the block says it has: bytes 0xFF and 0x0F give 0 + 4 = 4
// free. A byte count that is too small therefore lowers the result as well.
uint32_t ChunkStoreCheck::GetFreeBlockCount(const uint8_t* block) const {
  const uint64_t numBytes = std::min<uint64_t>(KOLMBitmapNumBytes(block), maxBytePerBmp_);
  const uint8_t* bits = block + KOLMDataBitmap::kBitsOffset;
  uint32_t free = 0;
  for (uint64_t i = 0; i < numBytes; i++) {
    free += 8 - static_cast<uint32_t>(std::popcount(bits[i]));
  }
  return free;
}

// Answers from bmpInit_ where it can: a bitmap that is uninitialised or out of range gives a clear
// bit and TSK_OK without a read.
TSK_ReturnStatus ChunkStoreCheck::ReadBit(uint64_t d, bool* bit) {
  *bit = false;
  const uint64_t b = d / numEntPerBmp_;
  if (b >= bmpInit_.size() || !bmpInit_[b]) {
    return TSK_OK;
  }
  const uint8_t* block = nullptr;
  const TSK_ReturnStatus status = bmpCursor_.Read(b, &block);
  if (status == TSK_OK) {
    *bit = BitmapBit(block, d % numEntPerBmp_);
  }
  return status;
}

// Compares the bitmap bits of blocks [first, end) with a reference count that holds for all of
// them. Only whether c is 0 matters for the comparison; its value is just printed in the finding.
// An empty range does nothing.
TSK_ReturnStatus ChunkStoreCheck::CheckRange(uint64_t first, uint64_t end, int64_t c) {
  const bool expected = c != 0;
  for (uint64_t d = first; d < end; d++) {
    const uint64_t k = d % numEntPerBmp_;
    // The quick path needs a group that starts on a multiple of 64 within its bitmap block and
    // lies wholly inside both the range and that block. Other blocks are tested singly.
    if (k % 64 == 0 && end - d >= 64 && numEntPerBmp_ - k >= 64) {
      // 64 bits of one bitmap block at once; a group that differs from what
      // the count says is looked at bit by bit.
      const uint64_t b = d / numEntPerBmp_;
      uint64_t set = 0;
      if (b < bmpInit_.size() && bmpInit_[b]) {
        const uint8_t* block = nullptr;
        const TSK_ReturnStatus status = bmpCursor_.Read(b, &block);
        if (status != TSK_OK) {
          return status;
        }
        const uint64_t numBytes = std::min<uint64_t>(KOLMBitmapNumBytes(block), maxBytePerBmp_);
        set = BitmapBits64(block + KOLMDataBitmap::kBitsOffset, numBytes, k);
      }
      // Reservations are not considered here. A group that differs because of them falls through
      // to the single-bit test, which lets them pass.
      if (set == (expected ? ~uint64_t{0} : 0)) {
        d += 63;
        continue;
      }
    }
    bool bit = false;
    const TSK_ReturnStatus status = ReadBit(d, &bit);
    if (status != TSK_OK) {
      return status;
    }
    // A held reservation's blocks are allocated before anything counts them.
    if (bit == expected || (bit && d < reserved_.size() && reserved_[d])) {
      continue;
    }
    const uint64_t b = d / numEntPerBmp_;
    Finding(parameters,
            "bitmap(" + U(b) + ":" + U(d % numEntPerBmp_) + ") is inconsistent with refCount(" +
                S(c) + ")" + " of data block #" + U(d),
            bit ? "1" : "0", expected ? "1" : "0");
  }
  return TSK_OK;
}

// Makes two comparisons in one pass over the tree: counts against bitmap bits, through CheckRange,
// and counts against the references the walks collected, through compare. p is the first block
// whose bit is still unchecked and compared the first whose references are, so gaps between
// extents are checked as count 0.
TSK_ReturnStatus ChunkStoreCheck::VerifyRefCountTree() {
  if (Lite()) {
    Print(parameters, "RefTree not enabled.\n");
    return TSK_OK;
  }
  Print(parameters, "RefTreeLite is not enabled!! please double check\n");
  KOLMRefExtentCache::ExternalIterator it;
  TSK_ReturnStatus status = it.Init(
      dataStore_->Tree<KOLMRefCountTree>(), &session->log->shared().ref,
      {dataStore_->GetUUID(), KOLMRefCountTreeKey::Make(0)}, KOLMRefCountTreeKey::Make(UINT64_MAX));
  if (status != TSK_OK) {
    return status;
  }
  // The walks stay inside the payload (and its bitmaps).
  const uint64_t limit = payloadBlks_;
  const std::shared_ptr<BlockRefCounts> refs = context->blockRefs;
  // Data blocks [from, to) counted c times by the tree against the walked
  // extents' references: equal when every volume was walked, else at least.
  uint64_t compared = 0;
  auto compare = [&](uint64_t from, uint64_t to, int64_t c) {
    if (refs == nullptr) {
      return;
    }
    to = std::min(to, refs->Size());
    for (uint64_t d = from; d < to; d++) {
      // NextOther steps over blocks whose references already equal c. A negative count has no
      // unsigned equal, so its blocks are looked at one by one.
      d = c < 0 ? d : refs->NextOther(d, to, static_cast<uint64_t>(c));
      if (d >= to) {
        break;
      }
      const int64_t n = static_cast<int64_t>(refs->Get(d));
      // With c = 2, one walked reference is a finding only if the whole store was walked, since
      // another volume may hold the second. Three references are a finding either way.
      if (wholeStore_ ? n != c : n > c) {
        Finding(
            parameters,
            "refCount of data block #" + U(d) + " does not match with references of file extents",
            S(c), S(n));
      }
    }
    compared = std::max(compared, to);
  };

  // Block 0 must have its bit set whether or not the tree lists it. The min leaves the range empty
  // when the payload has no blocks.
  status = CheckRange(0, std::min<uint64_t>(1, limit), 1);
  uint64_t p = 1;
  while (status == TSK_OK && !it.AtEnd()) {
    const KOLMRefCountInterval& cur = it.Current();
    const int64_t c = cur.value.count();
    const uint64_t f = cur.start.block();
    uint64_t e = cur.End().block();
    // Intervals with count 0 are passed over without moving p, so they are checked together with
    // the gap around them. With extents [1, 10) and [20, 30), the calls cover [1, 10), then [10,
    // 20) as free, then [20, 30), and p ends at 30.
    if (c != 0) {
      if (e < f || e > limit) {
        // One finding, the rest clipped: nothing is walked past the payload.
        Finding(parameters,
                "refCount extent of data block #" + U(f) + " reaches past the data payload",
                U(e < f ? UINT64_MAX : e), U(limit));
        e = limit;
      }
      const uint64_t from = std::min(f, limit);
      if (from > p) {
        status = CheckRange(p, from, 0);
      }
      if (status == TSK_OK && e > from) {
        status = CheckRange(std::max<uint64_t>(from, 1), e, c);  // block 0 is checked above
      }
      compare(compared, from, 0);
      compare(from, e, c);
      p = std::max(p, e);
    }
    if (status == TSK_OK) {
      status = it.Advance();
    }
  }
  if (status != TSK_OK) {
    return status;
  }
  // The rest of the last bitmap block touched is free.
  const uint64_t tail = std::min(CeilDiv(p, numEntPerBmp_) * numEntPerBmp_,
                                 static_cast<uint64_t>(bmpInit_.size()) * numEntPerBmp_);
  // With 1000 entries to a bitmap and p at 1200, blocks 1200 to 1999 must be clear. If the known
  // bitmaps end before p, tail is not above it and nothing is read.
  if (tail > p) {
    status = CheckRange(p, tail, 0);
  }
  compare(compared, limit, 0);
  return status;
}

TSK_ReturnStatus ChunkStoreCheck::VerifyAllChunkHeaders() {
  // The data store's free count is kept in the server's root store: the
  // data store's own header in a single store, the root metadata store's
  // beside a separate data store (whose own header keeps the format's count).
  return VerifyChunkHeader(rootStore_ != nullptr ? rootStore_ : dataStore_);
}

TSK_ReturnStatus ChunkStoreCheck::VerifyChunkHeader(KOLMChunkStore* store) {
  KOLMChunkHeaderBlock header;
  TSK_ReturnStatus status = store->GetChunkHeaderBlock(&header);
  if (status != TSK_OK) {
    return status;
  }
  const uint8_t type = store->GetType();
  uint64_t expected = 0;
  if (type == KOLM_CS_TYPE_ONE_GCS || type == KOLM_CS_TYPE_DCS || type == KOLM_CS_TYPE_ROOT_MCS) {
    // After a partial walk the unwalked volumes' blocks would look free, so no expected count can
    // be given.
    if (context->usedBlocks == nullptr || !wholeStore_) {
      return TSK_OK;
    }
    uint64_t used = 0;
    for (uint64_t w : inUse_) {
      used += static_cast<uint64_t>(std::popcount(w));
    }
    // inUse_ has no bits past payloadBlks_, which is at most dataBlkCnt_, so this cannot go below
    // 0. With 1000 data blocks and 400 walked or reserved, the header should say 600.
    expected = dataBlkCnt_ - used;
  }
  if (header.freeDataBlkCount != expected) {
    Finding(parameters,
            std::string("ChunkHeader.freeDataBlkCount in ") + KOLMChunkStoreTypeName(type) + "(" +
                KOLMUUIDToString(store->GetUUID()) + ") is corrupted",
            U(header.freeDataBlkCount), U(expected));
  }
  return TSK_OK;
}

TSK_ReturnStatus ChunkStoreCheck::LoadReservations() {
  // Sized even when there is no undo tree, so that an absent tree means no reservations.
  reserved_.assign(payloadBlks_, false);
  KOLMReserveUndoTree* undo = dataStore_->Tree<KOLMReserveUndoTree>();
  if (undo == nullptr || !undo->opened()) {
    return TSK_OK;
  }
  KOLMReserveUndoTreeKey first, last;
  memset(last.bytes, 0xff, sizeof last.bytes);
  KOLMBTreeIterator<KOLMReserveUndoTree> it;
  TSK_ReturnStatus status = undo->InitScan(first, last, it);
  while (status == TSK_OK && !it.AtEnd()) {
    // A record under the largest seq is not read as a reservation.
    if (it.key().seq() != UINT64_MAX) {
      const uint64_t from = std::min(it.rcrd().first(), payloadBlks_);
      // The count is clipped before it is added, so a huge one cannot wrap the sum. With a payload
      // of 1000, first 900 and count UINT64_MAX, the sum is 900 + 1000 and to becomes 1000.
      const uint64_t to = std::min(from + std::min(it.rcrd().count(), payloadBlks_), payloadBlks_);
      for (uint64_t d = from; d < to; d++) {
        reserved_[d] = true;
      }
    }
    status = it.Advance();
  }
  return status;
}

}  // namespace KOLMFsckNS
