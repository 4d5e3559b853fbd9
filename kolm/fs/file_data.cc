// A file's KEY_FILE records, as the file-system operations write them:
//
// Embedded data, key {object, KEY_FILE, 0}, 8 + n bytes (n < 408 as written
// by the data path, at most 408 for the record):
//   offset  width  field
//   0       8      bit 0 = 1 (embedded), bit 1 = 0, bits 2-63 n
//   8       n      the file's bytes
//
// Extent, key {object, KEY_FILE, first file block}, 16 bytes:
//   offset  width  field
//   0       8      bit 0 = 0; bit 1 dirty (written without the clean-write
//                  flag); bits 2-59 block count; bit 60 shared (lite reference
//                  mode); bit 61 unwritten (reads as zeros); bits 62-63 zero
//   8       8      block address of the first block: data-store index above
//                  the store shift, the block in that store below it
//
// The tree is an extent tree: a record covers the keys of its blocks, so an
// insert over part of an extent or a range delete clips what was there.
#include "kolm/fs/file_data.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fs/file_data_internal.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/fs_context.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/llog.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/zc_mem.h"

namespace kolm_fs_data {

// Maps file blocks to stored extents, fills holes, releases blocks and keeps small files inside a
// single tree record. The listings and the embedded check walk the records through ScanFile.
// Filling lists the range, then allocates blocks for its holes, takes references and inserts
// records; freeing lists the extents first, deletes their records and then drops the references.
// Changes in block count go back through blkDelta, and the tree and reference changes belong to
// the caller's session, so a caller that gets an error must not keep half of them.
bool LiteRefMode(const KOLMFSContext* server) {
  return (server->GetFeatureBits() & kFeatureRefLite) != 0;
}

uint64_t DataBlkShift(const KOLMFSContext* server) { return server->param_.dataBlkShift; }

namespace {
constexpr uint64_t kZeroRegion = 64 * 1024;
// One read-only block shared by the callers of Zeros, aligned to 4096 bytes. It must not be
// written to.
alignas(4096) const uint8_t kZeroBytes[kZeroRegion] = {};
}  // namespace

// Lengths up to 64 KiB get the shared static bytes, longer ones a fresh zeroed allocation. *owned
// tells the caller which: true means the memory is the caller's to free, false that it must not be
// freed.
const uint8_t* Zeros(uint64_t length, bool* owned) {
  if (length <= kZeroRegion) {
    *owned = false;
    return kZeroBytes;
  }
  *owned = true;
  return static_cast<const uint8_t*>(KOLMCalloc(length, 1));
}

}  // namespace kolm_fs_data

using namespace kolm_fs_data;

namespace {

// Null stands for the logical log's own allocator; see Allocate.
std::atomic<KOLMFillHoleAllocFn> gFillHoleAlloc{nullptr};

// Splits block addresses, keeping the store of the last index: the look-up
// reads the root store's index tree.
class StoreResolver {
 public:
  explicit StoreResolver(KOLMFSContext* server) : server_(server) {}
  TSK_ReturnStatus Split(uint64_t addr, KOLMChunkStore** store, uint64_t* blk) {
    const unsigned shift = server_->param_.maxDCSShift;
    // Shifting a 64-bit value by 64 or more is undefined in C++, so such a shift is treated as a
    // single store with index 0. With a shift of 40, address (3 << 40) + 5 gives index 3 and block
    // 5.
    const uint64_t index = shift >= 64 ? 0 : addr >> shift;
    // The null test forces the first look-up, as index_ starts at 0 and would otherwise match
    // store 0 before any store is known.
    if (store_ == nullptr || index != index_) {
      KOLMChunkStore* found = nullptr;
      // The cached pair changes after success alone, so a failed look-up leaves the last good
      // store and index together.
      const TSK_ReturnStatus status = server_->DCSBlkNumInfo(addr, &found, nullptr);
      if (status != TSK_OK) {
        return status;
      }
      store_ = found;
      index_ = index;
    }
    *store = store_;
    *blk = shift >= 64 ? addr : addr & ((uint64_t{1} << shift) - 1);
    return TSK_OK;
  }

 private:
  KOLMFSContext* server_;
  KOLMChunkStore* store_ = nullptr;
  uint64_t index_ = 0;
};

// Calls fn(first block, record clipped to the range, &stop) for each record
// of the file over [first, first + count) in block order.
template <typename Fn>
TSK_ReturnStatus ScanFile(KOLMLogical::Session* session, uint64_t objId, uint64_t first,
                          uint64_t count, Fn fn) {
  KOLMFSExtentCache::StackedIterator it;
  // The range end is exclusive, and a count of ~0 is what callers pass for the rest of the file.
  TSK_ReturnStatus status =
      session->FSScan(FileKey(objId, first), RangeEndKey(objId, first, count), &it);
  bool stop = false;
  while (status == TSK_OK && !stop && !it.AtEnd()) {
    const KOLMFileSysInterval& cur = it.Current();
    // Leaves out intervals without a value and keys of another object or type, so fn sees just
    // this file's records.
    if (cur.defined() && cur.start.type() == KEY_FILE && cur.start.objId() == objId) {
      // An error from fn ends the scan and becomes its result, whereas *stop ends it early with
      // TSK_OK. Callers use the second for full lists.
      status = fn(cur.start.word1(), cur.value, &stop);
      if (status != TSK_OK || stop) {
        break;
      }
    }
    // Steps over undefined stretches, so holes are not reported here. MapRange works them out from
    // the gaps between records.
    status = it.AdvanceThroughUndefined();
  }
  return status;
}

KOLMFileSysExt Hole(uint64_t fileBlk, uint64_t count) {
  // A hole has no store and block 0, so users must test KOLM_FSEXT_HOLE before they touch either
  // field.
  return {nullptr, fileBlk, 0, (count & KOLMFileSysExt::kLengthMask) | KOLM_FSEXT_HOLE};
}

// KOLMGetFileMapping, with the block address of each extent listed (0 for a
// hole) when `addrs` is given.
TSK_ReturnStatus MapRange(KOLMFSContext* server, KOLMLogical::Session* session, uint64_t objId,
                          uint64_t first, uint64_t count, uint32_t mode,
                          std::vector<KOLMFileSysExt>* out, std::vector<uint64_t>* addrs) {
  out->clear();
  if (addrs != nullptr) {
    addrs->clear();
  }
  if (count == 0) {
    return TSK_OK;
  }
  // Saturates instead of wrapping, so a count of ~0 from block 10 ends at the largest block
  // number.
  const uint64_t end = count > ~uint64_t{0} - first ? ~uint64_t{0} : first + count;
  StoreResolver stores(server);
  // The first block not yet accounted for. For blocks 10 to 19 with one record of 3 blocks at 12,
  // the list is a hole of 2 at 10, the extent of 3 at 12 and, after the scan, a hole of 5 at 15.
  uint64_t cursor = first;
  // Appends to both lists at once, which keeps addrs[i] the address of out[i]. KOLM_FillHole
  // relies on that.
  auto push = [&](const KOLMFileSysExt& e, uint64_t addr) {
    out->push_back(e);
    if (addrs != nullptr) {
      addrs->push_back(addr);
    }
  };
  TSK_ReturnStatus status =
      ScanFile(session, objId, first, count,
               [&](uint64_t start, const KOLMFileSysTreeVal& v, bool*) -> TSK_ReturnStatus {
                 // An embedded record is one key long and maps no block.
                 const bool embedded = Word0::Embedded(v);
                 const uint64_t len = embedded ? 1 : Word0::Nblks(v);
                 // Holes are listed whatever the mode says; the mode picks among the written and
                 // unwritten extents.
                 if (cursor < start) {
                   push(Hole(cursor, start - cursor), 0);
                 }
                 const bool unwritten = (Word0::Get(v) & kUnwritten) != 0;
                 if (!embedded && ((unwritten && (mode & KOLM_MAP_UNWRITTEN) != 0) ||
                                   (!unwritten && (mode & KOLM_MAP_WRITTEN) != 0))) {
                   KOLMFileSysExt e;
                   const TSK_ReturnStatus s = stores.Split(Word0::Pblk(v), &e.store, &e.blk);
                   if (s != TSK_OK) {
                     return s;
                   }
                   e.fileBlk = start;
                   e.lenAndFlags =
                       (len & KOLMFileSysExt::kLengthMask) | (unwritten ? KOLM_FSEXT_UNWRITTEN : 0);
                   push(e, Word0::Pblk(v));
                 }
                 // Moves on even for a record the mode left out or an embedded one. Otherwise its
                 // blocks would show up as a hole, and a fill would allocate over them.
                 cursor = std::max(cursor, start + len);
                 return TSK_OK;
               });
  // The tail after the last record, or the whole range when the file has no record in it.
  if (status == TSK_OK && cursor < end) {
    push(Hole(cursor, end - cursor), 0);
  }
  return status;
}

TSK_ReturnStatus Allocate(KOLMFSContext* server, KOLMLogical::Session* session,
                          KOLMChunkStore* store, uint64_t numBlks,
                          KOLMLogicalAllocNS::Extent* out) {
  // An installed function takes over completely, without falling back to the log's allocator when
  // it fails. The acquire load pairs with the release store in KOLMSetFillHoleAllocFn, so whatever
  // was set up before installing is visible here.
  if (KOLMFillHoleAllocFn fn = gFillHoleAlloc.load(std::memory_order_acquire)) {
    return fn(session, store, numBlks, out);
  }
  return server->GetLLog()->Alloc(session, store, numBlks, out);
}

}  // namespace

void KOLMSetFillHoleAllocFn(KOLMFillHoleAllocFn fn) {
  gFillHoleAlloc.store(fn, std::memory_order_release);
}

// ---- Listings -------------------------------------------------------------------

TSK_ReturnStatus KOLMGetFileMapping(KOLMFSContext* server, KOLMLogical::Session* session,
                                    uint64_t objId, uint64_t firstBlk, uint64_t numBlks,
                                    uint32_t mode, std::vector<KOLMFileSysExt>* out) {
  return MapRange(server, session, objId, firstBlk, numBlks, mode, out, nullptr);
}

TSK_ReturnStatus KOLMGetFileMappingAddrs(KOLMFSContext* server, KOLMLogical::Session* session,
                                         uint64_t objId, uint64_t firstBlk, uint64_t numBlks,
                                         uint32_t mode, std::vector<KOLMFileSysExt>* out,
                                         std::vector<uint64_t>* addrs) {
  // As KOLMGetFileMapping, but also gives the full block addresses, which a new record needs and
  // the store-relative blk of an extent does not hold.
  return MapRange(server, session, objId, firstBlk, numBlks, mode, out, addrs);
}

TSK_ReturnStatus KOLM_GetFileExt(KOLMFSContext* server, KOLMLogical::Session* session,
                                 uint64_t objId, uint64_t firstBlk, uint64_t numBlks,
                                 bool sharedOnly, uint64_t maxExtents,
                                 std::vector<KOLMFileSysExt>* out, bool* truncated) {
  *truncated = false;
  // Read once for the scan, since it decides below whether a record's shared bit can be relied on.
  const bool lite = LiteRefMode(server);
  StoreResolver stores(server);
  return ScanFile(session, objId, firstBlk, numBlks,
                  [&](uint64_t start, const KOLMFileSysTreeVal& v, bool* stop) -> TSK_ReturnStatus {
                    // Tested when a further record turns up, so a file with exactly maxExtents
                    // records is not reported as truncated. The list is not cleared here, and
                    // entries already in it count towards the limit.
                    if (out->size() >= maxExtents) {
                      *truncated = true;
                      *stop = true;
                      return TSK_OK;
                    }
                    if (Word0::Embedded(v)) {
                      *stop = true;  // an embedded file has no extents
                      return TSK_OK;
                    }
                    KOLMFileSysExt e;
                    TSK_ReturnStatus s = stores.Split(Word0::Pblk(v), &e.store, &e.blk);
                    if (s != TSK_OK) {
                      return s;
                    }
                    const uint64_t w = Word0::Get(v);
                    e.fileBlk = start;
                    e.lenAndFlags = (Word0::Nblks(v) & KOLMFileSysExt::kLengthMask) |
                                    ((w & Word0::kShared) != 0 ? KOLM_FSEXT_SHARED : 0) |
                                    ((w & Word0::kDirty) != 0 ? KOLM_FSEXT_DIRTY : 0) |
                                    ((w & kUnwritten) != 0 ? KOLM_FSEXT_UNWRITTEN : 0);
                    // In lite mode a record of a leaf shared with another tree says so
                    // by its bit; any other block is shared when it counts above one.
                    if (!sharedOnly || (lite && (w & Word0::kShared) != 0)) {
                      out->push_back(e);
                      return TSK_OK;
                    }
                    // Neither the mode nor the bit settles it, so the reference counts decide
                    // block by block, and one record may yield several shared pieces or none. The
                    // callee shares the same limit and truncation flag.
                    s = session->RefMapSharedOnly(e.store, start, e.blk, e.length(), maxExtents,
                                                  out, truncated);
                    if (s == TSK_OK && *truncated) {
                      *stop = true;
                    }
                    return s;
                  });
}

TSK_ReturnStatus KOLMGetDirtyRanges(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                                    uint64_t objId, uint64_t offset, uint64_t maxRanges,
                                    std::vector<KOLMExtent>* out) {
  out->clear();
  // Checks the offset alone, with length 0, as the scan runs to the end of the file.
  if (!KOLMIsValidFileRange(offset, 0)) {
    return TSK_BAD_PARAM;
  }
  const uint64_t shift = DataBlkShift(server);
  // A session of its own, opened on the given snapshot, so the ranges describe that snapshot and
  // not a caller's pending changes.
  KOLMLogical::Session session;
  TSK_ReturnStatus status =
      KOLMLogical::KOLMInitLogicalTxnAtSnap(server, volume, snapId, &session, 0);
  if (status == TSK_OK) {
    status =
        ScanFile(&session, objId, offset >> shift, ~uint64_t{0},
                 [&](uint64_t start, const KOLMFileSysTreeVal& v, bool* stop) -> TSK_ReturnStatus {
                   // Embedded records are passed over along with clean extents, so an embedded
                   // file gives an empty list.
                   if (Word0::Embedded(v) || (Word0::Get(v) & Word0::kDirty) == 0) {
                     return TSK_OK;
                   }
                   const KOLMExtent range{start << shift, Word0::Nblks(v) << shift};
                   // Joins neighbours before the limit is tested, so a full list can still grow
                   // its last range. With a shift of 12, 2 blocks at 3 give 12288 + 8192 = 20480,
                   // where a record at block 5 begins, and the two become one range.
                   if (!out->empty() && out->back().offset + out->back().length == range.offset) {
                     out->back().length += range.length;
                   } else if (out->size() >= maxRanges) {
                     *stop = true;
                   } else {
                     out->push_back(range);
                   }
                   return TSK_OK;
                 });
  }
  // Reached on failure too: the session gets the status and is ended in either case.
  return session.End(status);
}

// ---- Allocation and release ------------------------------------------------------

TSK_ReturnStatus KOLM_FillHole(KOLMFSContext* server, uint64_t objId, uint64_t firstBlk,
                               uint64_t numBlks, KOLMIOFlags flags, KOLMLogical::Session* session,
                               bool unwritten, int64_t* blkDelta,
                               std::vector<KOLMFileSysExt>* filled) {
  if (filled != nullptr) {
    filled->clear();
  }
  if (numBlks == 0) {
    return TSK_OK;
  }
  KOLMChunkStore* store = nullptr;
  TSK_ReturnStatus status = server->FindDataChunkStore(0, &store);
  if (status != TSK_OK) {
    return status;
  }
  // The mapping after the fill is listed only where no unwritten block is left.
  const bool list = filled != nullptr && !unwritten;
  std::vector<KOLMFileSysExt> map;
  std::vector<uint64_t> addrs;
  // The flag is the caller's word that the range has no records. The mapping is then skipped and
  // the range taken as a single hole, so records that do exist would go unnoticed.
  if ((flags & KOLM_IO_NO_EXTENTS) != 0) {
    map.push_back(Hole(firstBlk, numBlks));
    addrs.push_back(0);
  } else {
    // Asks for as little as the job needs: everything when the result is listed, holes alone when
    // the new blocks stay unwritten, otherwise holes and the unwritten extents to convert.
    status = MapRange(server, session, objId, firstBlk, numBlks,
                      list ? KOLM_MAP_ALL : unwritten ? KOLM_MAP_HOLES : KOLM_MAP_HOLES_UNWRITTEN,
                      &map, &addrs);
  }
  if (status != TSK_OK) {
    return status;
  }
  StoreResolver stores(server);
  // Applies to new extents and to converted ones alike, and it is what KOLMGetDirtyRanges later
  // looks for.
  const uint64_t dirty = (flags & KOLM_IO_CLEAN_WRITE) != 0 ? 0 : Word0::kDirty;
  uint64_t hintOff = 0;
  for (size_t i = 0; i < map.size(); i++) {
    KOLMFileSysExt ext = map[i];
    // Existing extents keep their blocks, so no allocation, reference or block count changes in
    // this branch.
    if ((ext.lenAndFlags & KOLM_FSEXT_HOLE) == 0) {
      if ((ext.lenAndFlags & KOLM_FSEXT_UNWRITTEN) != 0) {
        // Unwritten blocks become written in place.
        status = session->FSInsertRange(FileKey(objId, ext.fileBlk),
                                        Word0::MakeExtent(ext.length(), addrs[i], dirty));
        if (status != TSK_OK) {
          return status;
        }
        // Clears the flag in the copy, so the list given back shows the state after the fill.
        ext.lenAndFlags &= ~KOLM_FSEXT_UNWRITTEN;
      }
      if (list) {
        filled->push_back(ext);
      }
      continue;
    }
    uint64_t fileBlk = ext.fileBlk;
    uint64_t need = ext.length();
    // The allocator may grant less than asked, and each grant becomes a record of its own. A need
    // of 10 answered with 6 inserts 6 blocks, then asks for the other 4 at fileBlk + 6.
    while (need > 0) {
      KOLMLogicalAllocNS::Extent got;
      status = Allocate(server, session, store, need, &got);
      // Kept apart from the other failures because the caller has to give up the session and try
      // again, which is no sign of a full store.
      if (status == TSK_WOULD_BLOCK) {
        Log("FS: %s: deadlock: caller must cancel/retry\n", server->GetName());
        return status;
      }
      // A grant of 0 would keep this loop running forever, and one above the need would wrap the
      // unsigned count below zero.
      if (status == TSK_OK && (got.numBlks == 0 || got.numBlks > need)) {
        status = TSK_NO_SPACE;
      }
      if (status != TSK_OK) {
        Log("FS: %s: allocation num=%ld hintOff=%lu failed: %s\n", server->GetName(),
            static_cast<long>(need), static_cast<unsigned long>(hintOff),
            TSK_ReturnStatusToString(status));
        return status;
      }
      *blkDelta += static_cast<int64_t>(got.numBlks);
      // The new record holds one reference on its blocks, the one KOLMReleaseFileExtRefs gives
      // back when the record goes.
      status = session->RefAdjustRange(store, got, 1);
      if (status != TSK_OK) {
        return status;
      }
      // Inserted as unwritten when the caller asks for it, so the blocks read as zeros until a
      // later fill or write converts them.
      status = session->FSInsertRange(
          FileKey(objId, fileBlk),
          Word0::MakeExtent(got.numBlks, got.blkAddr, dirty | (unwritten ? kUnwritten : 0)));
      if (status == TSK_OK && list) {
        KOLMFileSysExt e;
        // The allocator returns a full address, while a listed extent carries the store and the
        // block within it.
        status = stores.Split(got.blkAddr, &e.store, &e.blk);
        e.fileBlk = fileBlk;
        e.lenAndFlags = (got.numBlks & KOLMFileSysExt::kLengthMask) |
                        (unwritten ? KOLM_FSEXT_UNWRITTEN : 0);
        filled->push_back(e);
      }
      if (status != TSK_OK) {
        return status;
      }
      fileBlk += got.numBlks;
      need -= got.numBlks;
      hintOff = got.blkAddr + got.numBlks;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMDeleteFileExtRecords(uint64_t objId, const std::vector<KOLMFileSysExt>& exts,
                                          KOLMLogical::Session* session, int64_t* blkDelta) {
  // The count falls by the full length of each extent, shared or not. It is lowered before the
  // delete, so after an error it includes the extent that failed; KOLMFreeFileExtents passes a
  // local for that reason.
  for (const KOLMFileSysExt& e : exts) {
    if (e.length() == 0) {
      continue;
    }
    *blkDelta -= static_cast<int64_t>(e.length());
    const TSK_ReturnStatus status = session->FSDeleteRange(
        FileKey(objId, e.fileBlk), RangeEndKey(objId, e.fileBlk, e.length()));
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMReleaseFileExtRefs(uint64_t objId, const std::vector<KOLMFileSysExt>& exts,
                                        KOLMLogical::Session* session, KOLMFSContext* server) {
  const bool lite = LiteRefMode(server);
  for (const KOLMFileSysExt& e : exts) {
    // In lite mode a shared record's blocks are still named by the other tree, and no reference is
    // dropped for them here. The flag has to come from the listing, as the records may be deleted
    // by now.
    if (e.length() == 0 || (lite && (e.lenAndFlags & KOLM_FSEXT_SHARED) != 0)) {
      continue;
    }
    const TSK_ReturnStatus status =
        session->RefAdjustRange(e.store, KOLMLogicalAllocNS::Extent{e.blk, e.length()}, -1);
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

namespace {

// The first block wholly past `size` bytes.
uint64_t FirstBlkPastSize(const KOLMFSContext* server, uint64_t size) {
  const uint64_t shift = DataBlkShift(server);
  // Rounds up to whole blocks, so a block partly inside the size is kept. With a shift of 12, size
  // 10000 gives 2 + 1 = 3, 8192 gives 2 and 0 gives 0.
  return (size >> shift) + ((size & ((uint64_t{1} << shift) - 1)) != 0 ? 1 : 0);
}

}  // namespace

TSK_ReturnStatus KOLMFreeFileExtents(KOLMFSContext* server, KOLMLogical::Session* session,
                                     uint64_t objId, uint64_t firstBlk, uint64_t numBlks,
                                     uint64_t maxExtents, KOLMFileSysTreeVal* stat,
                                     int64_t* blkDelta, bool* truncated) {
  std::vector<KOLMFileSysExt> exts;
  // Listed before anything is deleted, since the records are what names the blocks to release. An
  // embedded file lists nothing and is left alone.
  TSK_ReturnStatus status = KOLM_GetFileExt(server, session, objId, firstBlk, numBlks, false,
                                            maxExtents, &exts, truncated);
  if (status != TSK_OK || exts.empty()) {
    return status;
  }
  // Collected apart, so the stat copy and the caller's total change after both steps have worked,
  // and by the same amount.
  int64_t delta = 0;
  status = KOLMDeleteFileExtRecords(objId, exts, session, &delta);
  if (status == TSK_OK) {
    status = KOLMReleaseFileExtRefs(objId, exts, session, server);
  }
  if (status != TSK_OK) {
    return status;
  }
  AddBlocks(stat, delta);
  *blkDelta += delta;
  return TSK_OK;
}

TSK_ReturnStatus KOLMFreeExtentsPastSize(KOLMFSContext* server, KOLMLogical::Session* session,
                                         uint64_t objId, KOLMFileSysTreeVal* stat,
                                         uint64_t maxExtents, int64_t* blkDelta, bool* more) {
  // Takes the size from the stat copy, so a truncation must store the new size there first. While
  // *more comes back true, a repeated call goes on with the extents that are left, as those
  // already freed no longer appear.
  return KOLMFreeFileExtents(server, session, objId, FirstBlkPastSize(server, SizeOf(*stat)),
                             ~uint64_t{0}, maxExtents, stat, blkDelta, more);
}

TSK_ReturnStatus KOLMHasExtentsPastSize(KOLMFSContext* server, KOLMLogical::Session* session,
                                        uint64_t objId, uint64_t size, bool* any) {
  std::vector<KOLMFileSysExt> exts;
  bool truncated = false;
  const TSK_ReturnStatus status =
      KOLM_GetFileExt(server, session, objId, FirstBlkPastSize(server, size), ~uint64_t{0}, false,
                      1, &exts, &truncated);
  *any = status == TSK_OK && !exts.empty();
  return status;
}

// ---- Embedded data ---------------------------------------------------------------

TSK_ReturnStatus KOLMInsertEmbeddedData(uint64_t objId, KOLMLogical::Session* session,
                                        const void* bytes, uint64_t length) {
  // Keeps the copy below within the record's value. A longer file has to go to extents instead.
  if (length > KOLMDefaultEmbeddingThreshold) {
    return TSK_BAD_PARAM;
  }
  KOLMFileSysTreeVal v;
  // The length sits above the two flag bits: 5 bytes give 5 << 2 = 20, and with the embedded bit
  // 21.
  Word0::Set(&v, Word0::kEmbedded | length << 2);
  if (length > 0) {
    std::memcpy(v.bytes + KOLMFileSysTreeValEmbedded::kHeaderSize, bytes, length);
  }
  return session->FSInsertRange(FileKey(objId, 0), v);
}

TSK_ReturnStatus KOLMWriteEmbeddedData(uint64_t objId, KOLMLogical::Session* session,
                                       KOLMFileValWrapper* wrapper, KOLMFileIOInfo* io) {
  const uint64_t end = io->offset + io->length;
  if (io->length > KOLMDefaultEmbeddingThreshold || end > KOLMDefaultEmbeddingThreshold) {
    return TSK_BAD_PARAM;
  }
  // A write inside the data keeps the old length, one past it extends the data. With 10 bytes
  // stored, 4 bytes at offset 20 give a length of 24.
  const uint64_t newLen = std::max(end, wrapper->length);
  // Zeroed memory, so a gap between the old end and the offset, bytes 10 to 19 in that case, reads
  // as zeros. At least one byte is requested, even for a length of 0.
  auto* data = static_cast<uint8_t*>(KOLMCalloc(newLen == 0 ? 1 : newLen, 1));
  // Needs a wrapper initialised with loadData. Without it length is 0, and the old bytes would be
  // missing from the new record.
  if (wrapper->length > 0) {
    std::memcpy(data, wrapper->data, wrapper->length);
  }
  // Old bytes first, then the caller's on top. A failed copy leaves both the record and the
  // wrapper as they were.
  if (!KOLMZCMemCopy(io, data + io->offset, io->length, true)) {
    KOLMFree(data);
    return TSK_IO_ERROR;
  }
  const TSK_ReturnStatus status = KOLMInsertEmbeddedData(objId, session, data, newLen);
  if (status != TSK_OK) {
    KOLMFree(data);
    return status;
  }
  // The view follows the record.
  KOLMFree(wrapper->data);
  // The wrapper takes over the new buffer and frees it in its destructor. The file size in the
  // stat copy is not touched here and is left to the caller.
  wrapper->data = data;
  wrapper->length = newLen;
  wrapper->embedded = true;
  return TSK_OK;
}

TSK_ReturnStatus KOLMDeleteEmbeddedFileContent(uint64_t objId, KOLMLogical::Session* session) {
  // Covers key 0 alone, the one key an embedded record takes. On a file with extents it would cut
  // off the first block, so the caller must know that the file is embedded.
  return session->FSDeleteRange(FileKey(objId, 0), FileKey(objId, 1));
}

KOLMFileValWrapper::~KOLMFileValWrapper() { KOLMFree(data); }

TSK_ReturnStatus KOLMFileValWrapper::Init(uint64_t objId, KOLMLogical::Session* session,
                                          bool loadData) {
  KOLMFSNodeCache::Entry* node = nullptr;
  const TSK_ReturnStatus status = session->FSGetShared(objId, &node);
  if (status != TSK_OK) {
    return status;
  }
  // The size comes from the session's own stat copy, so changes made earlier in the same session
  // count.
  const KOLMLogical::Session::LockEntry* le = HeldNode(session, node);
  if (le == nullptr) {
    return TSK_INVALID_STATE;
  }
  return Init(objId, session, SizeOf(le->stat), loadData);
}

TSK_ReturnStatus KOLMFileValWrapper::Init(uint64_t objId, KOLMLogical::Session* session,
                                          uint64_t fileSize, bool loadData) {
  // Drops what an earlier Init loaded, so a wrapper can be used again for another file.
  KOLMFree(data);
  data = nullptr;
  length = 0;
  embedded = false;
  // A file of this size cannot be embedded, which saves the scan. The wrapper then says not
  // embedded, with no data.
  if (fileSize >= KOLMMaxEmbeddingThreshold) {
    return TSK_OK;
  }
  bool found = false;
  TSK_ReturnStatus status =
      ScanFile(session, objId, 0, ~uint64_t{0},
               [&](uint64_t, const KOLMFileSysTreeVal& v, bool* stop) -> TSK_ReturnStatus {
                 *stop = true;
                 // The first record settles the question, so the scan ends after one.
                 found = true;
                 embedded = Word0::Embedded(v);
                 // Without loadData, length stays 0 even for an embedded file, so a caller must
                 // not read it as the file's length.
                 if (!embedded || !loadData) {
                   return TSK_OK;
                 }
                 const uint64_t n = EmbeddedLength(v);
                 // The length comes from the stored record, so it is checked before it sizes the
                 // copy. A larger one is reported as a corrupt record.
                 if (n > KOLMDefaultEmbeddingThreshold) {
                   return KOLMTreeRcrdCorrupt;
                 }
                 length = n;
                 data = static_cast<uint8_t*>(KOLMAlloc(n == 0 ? 1 : n));
                 std::memcpy(data, v.bytes + KOLMFileSysTreeValEmbedded::kHeaderSize, n);
                 return TSK_OK;
               });
  if (status == TSK_OK && !found) {
    // An empty file without a record counts as embedded: its first small
    // write makes the record.
    embedded = fileSize == 0;
  }
  return status;
}

TSK_ReturnStatus KOLMIsFileEmbedded(uint64_t objId, KOLMLogical::Session* session, bool* embedded) {
  // Uses a wrapper without loading data, so nothing is copied. *embedded is set on success alone,
  // and an empty file without records counts as embedded.
  KOLMFileValWrapper wrapper;
  const TSK_ReturnStatus status = wrapper.Init(objId, session, false);
  if (status == TSK_OK) {
    *embedded = wrapper.embedded;
  }
  return status;
}
