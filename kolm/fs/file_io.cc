// Reads and writes of file data. A write takes an exclusive byte-range lock
// on the blocks it touches (a small file: its node exclusive, since the
// embedded record is rewritten whole), gives the range blocks of its own
// (shared ones are replaced, holes filled) and moves the data through the
// data cache or one batch of asynchronous I/O per window; partial blocks are
// read, patched and written whole. Stat changes of a node held shared are a
// delta stat, merged at commit with those of other writers.
#include "kolm/fs/file_io.h"

#include <limits.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/domain_config.h"
#include "kolm/fs/file_data_internal.h"
#include "kolm/fs/fs_context.h"
#include "kolm/fs/node.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/logical/txn_config.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/city_hash.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/obj_handle.h"
#include "kolm/runtime/zc_mem.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/data_cache.h"
#include "kolm/storage/process_context.h"

using namespace kolm_fs_data;
using LockEntry = KOLMLogical::Session::LockEntry;

namespace {

constexpr uint64_t kIOAlign = 4096;
// Bytes moved per data-cache batch or asynchronous batch.
constexpr uint64_t kWindowBytes = 1 << 20;
// Sessions KOLMWrite starts again after an allocation conflict.
constexpr int kMaxAllocConflicts = 3;

uint64_t BlkSize(const KOLMFSContext* server) { return uint64_t{1} << DataBlkShift(server); }

KOLMTimeStamp Now() {
  KOLMTimeStamp now;
  KOLMGetTime(&now);
  return now;
}

KOLMFileIOInfo PlainIO(uint64_t offset, uint64_t length, void* buffer) {
  KOLMFileIOInfo io;
  io.offset = offset;
  io.length = length;
  io.mode = KOLMFileIOInfo::kPlain;
  io.buffer = buffer;
  return io;
}

bool OnHost() {
  const KOLMProcessContext* process = KOLMGetProcessContext();
  return process != nullptr && process->onHost;
}

KOLMDataCache* EnabledDataCache(const KOLMFSContext* server) {
  KOLMDataCache* cache = server->GetDataCache();
  return cache != nullptr && cache->initialised() ? cache : nullptr;
}

KOLMChunk* DataChunkOf(KOLMChunkStore* store) {
  return store != nullptr ? store->GetConcatChunk(KOLMConcatChunkType_DataPayload) : nullptr;
}

bool Zeroes(const KOLMFileSysExt& e, bool write) {
  return (e.lenAndFlags & KOLM_FSEXT_HOLE) != 0 ||
         (!write && (e.lenAndFlags & KOLM_FSEXT_UNWRITTEN) != 0);
}

// Writes of the data path complete on stable storage: the objects the cached
// blocks were written to are synced once the cache has written them.
TSK_ReturnStatus SyncObjects(const std::set<KOLMObjHandleStruct*>& handles) {
  for (KOLMObjHandleStruct* h : handles) {
    if (h != nullptr && h->owner != nullptr) {
      const TSK_ReturnStatus status = h->owner->Sync(h);
      if (status != TSK_OK) {
        return status;
      }
    }
  }
  return TSK_OK;
}

// The window's blocks through the data cache: holes (and unwritten blocks on
// a read) are zeroed in the caller's memory, the rest copied to or from the
// cache entries, contiguous runs in one copy.
TSK_ReturnStatus CacheTransfer(KOLMFSContext* server, bool write, const KOLMFileIOInfo& xfer,
                               const std::vector<KOLMFileSysExt>& map) {
  const uint64_t shift = DataBlkShift(server);
  const uint64_t bs = uint64_t{1} << shift;
  std::vector<KOLMDataCacheKey> keys;
  std::vector<uint64_t> places;  // byte position of each key's block in the window
  KOLMFileIOInfo zeroCur = xfer;
  uint64_t zeroPos = 0;
  uint64_t pos = 0;
  for (const KOLMFileSysExt& e : map) {
    const uint64_t len = e.length() << shift;
    if (Zeroes(e, write)) {
      if (write) {
        return TSK_INVALID_STATE;  // a write's range has blocks of its own by now
      }
      KOLMAdvanceIO(&zeroCur, pos - zeroPos);
      if (!KOLMZCMemZero(&zeroCur, len)) {
        return TSK_IO_ERROR;
      }
      KOLMAdvanceIO(&zeroCur, len);
      zeroPos = pos + len;
    } else {
      KOLMChunk* chunk = DataChunkOf(e.store);
      if (chunk == nullptr) {
        return TSK_INVALID_STATE;
      }
      for (uint64_t i = 0; i < e.length(); i++) {
        keys.push_back({chunk, e.blk + i});
        places.push_back(pos + (i << shift));
      }
    }
    pos += len;
  }
  if (keys.empty()) {
    return TSK_OK;
  }
  const uint32_t flags = write ? KOLMCacheFlagExclusive | KOLMCacheFlagNoRead : KOLMCacheFlagShared;
  std::vector<KOLMCacheCore::Entry*> entries;
  TSK_ReturnStatus status;
  if (keys.size() == 1) {
    KOLMCacheCore::Entry* e = nullptr;
    status = KOLMDataCacheGet(keys[0].chunk, keys[0].blockNum, flags, &e);
    if (status == TSK_OK) {
      entries.push_back(e);
    }
  } else {
    status = KOLMDataCacheGet(server, flags, keys, &entries);
  }
  if (status != TSK_OK) {
    return status;
  }
  std::set<KOLMObjHandleStruct*> written;
  if (write) {
    // The objects that hold the blocks, to be synced after the cache wrote them.
    for (size_t i = 0; i < keys.size() && status == TSK_OK;) {
      size_t j = i + 1;
      while (j < keys.size() && keys[j].chunk == keys[i].chunk &&
             keys[j].blockNum == keys[j - 1].blockNum + 1) {
        j++;
      }
      std::vector<KOLMFileRawExt> raw;
      status =
          keys[i].chunk->GetRawMapping(keys[i].blockNum << shift, (j - i) << shift, nullptr, &raw);
      for (size_t k = 0; k < raw.size() && status == TSK_OK; k++) {
        written.insert(raw[k].chunk->GetHandle());
        status = server->GetLLog()->BeforeInPlaceWrite(raw[k].chunk->GetHandle(), raw[k].rawOffset,
                                                       raw[k].length);
      }
      i = j;
    }
    if (status != TSK_OK) {
      KOLMDataCacheRelease(entries);
      return status;
    }
    for (KOLMCacheCore::Entry* e : entries) {
      KOLMDataCacheMarkDirty(e);
    }
  }
  KOLMFileIOInfo cur = xfer;
  uint64_t curPos = 0;
  for (size_t i = 0; i < entries.size() && status == TSK_OK;) {
    size_t j = i + 1;
    while (j < entries.size() &&
           static_cast<uint8_t*>(KOLMDataCacheData(entries[j])) ==
               static_cast<uint8_t*>(KOLMDataCacheData(entries[j - 1])) + bs &&
           places[j] == places[j - 1] + bs) {
      j++;
    }
    const uint64_t n = (j - i) << shift;
    KOLMAdvanceIO(&cur, places[i] - curPos);
    if (!KOLMZCMemCopy(&cur, KOLMDataCacheData(entries[i]), n, write)) {
      status = TSK_IO_ERROR;
    }
    KOLMAdvanceIO(&cur, n);
    curPos = places[i] + n;
    i = j;
  }
  const TSK_ReturnStatus released = KOLMDataCacheRelease(entries);
  if (status == TSK_OK) {
    status = released;
  }
  if (status == TSK_OK && write) {
    status = SyncObjects(written);
  }
  return status;
}

// The hashes of a piece's bytes for the session's record, up to the file's size: the block
// that holds the size gets a check of its own, which the next append, writing that block again
// whole, leaves as it is (LLog::BeforeInPlaceWrite).
void AddDataChecks(KOLMLogical::Session* session, KOLMObjHandleStruct* handle,
                   const KOLMFileRawExt& p, const KOLMFileIOInfo& io, uint64_t bs) {
  uint64_t n = p.length;
  if (session->checkedDataEnd < io.offset + n) {
    n = session->checkedDataEnd > io.offset ? session->checkedDataEnd - io.offset : 0;
  }
  const uint64_t whole = n < p.length ? n & ~(bs - 1) : n;
  const auto* bytes = static_cast<const char*>(io.buffer);
  for (const auto& [from, length] : {std::pair{uint64_t{0}, whole}, std::pair{whole, n - whole}}) {
    if (length == 0) {
      continue;
    }
    KOLMDataCheck check;
    check.handle = handle;
    check.offset = p.rawOffset + from;
    check.length = length;
    check.hash = CityHash64(bytes + from, length);
    session->AddDataCheck(check);
  }
}

// The window's blocks as one asynchronous batch of backing-object extents;
// holes (and unwritten blocks on a read) are zeroed in the caller's memory.
TSK_ReturnStatus AIOTransfer(KOLMFSContext* server, KOLMLogical::Session* session, bool write,
                             const KOLMFileIOInfo& xfer, const std::vector<KOLMFileSysExt>& map) {
  const uint64_t shift = DataBlkShift(server);
  std::vector<KOLMFileRawExt> pieces;
  std::vector<KOLMFileIOInfo> pieceIO;
  KOLMFileIOInfo cur = xfer;
  for (const KOLMFileSysExt& e : map) {
    const uint64_t len = e.length() << shift;
    if (Zeroes(e, write)) {
      if (write) {
        return TSK_INVALID_STATE;
      }
      if (!KOLMZCMemZero(&cur, len)) {
        Log("FS: Failed to fill zero : TSK_IO_ERROR\n");
        return TSK_IO_ERROR;
      }
      KOLMAdvanceIO(&cur, len);
      continue;
    }
    KOLMChunk* chunk = DataChunkOf(e.store);
    const size_t before = pieces.size();
    const TSK_ReturnStatus status =
        chunk == nullptr ? TSK_INVALID_STATE
                         : chunk->GetRawMapping(e.blk << shift, len, nullptr, &pieces);
    if (status != TSK_OK) {
      Log("FS: %s: Failed to add aio extent: %s\n", server->GetName(),
          TSK_ReturnStatusToString(status));
      return status;
    }
    for (size_t i = before; i < pieces.size(); i++) {
      pieceIO.push_back(cur);
      pieceIO.back().length = pieces[i].length;
      KOLMAdvanceIO(&cur, pieces[i].length);
    }
  }
  if (pieces.empty()) {
    return TSK_OK;
  }
  const KOLMProcessContext* process = KOLMGetProcessContext();
  const unsigned maxVecs = process != nullptr ? process->maxIoVectors : IOV_MAX;
  uint64_t capacity = pieces.size();
  if (xfer.mode == KOLMFileIOInfo::kZeroCopy) {
    // A piece may cross guest elements: one more extent per element.
    capacity += pieces.size() + (xfer.length + KOLM_GUEST_ELEM_SIZE - 1) / KOLM_GUEST_ELEM_SIZE;
  }
  KOLMObjStoreBackend::Backend* backend = server->GetBackend();
  if (backend == nullptr) {
    return TSK_INVALID_STATE;
  }
  KOLMFiberAIO batch(static_cast<unsigned>(capacity), maxVecs);
  // With syncWrites off nothing waits for stable storage, as the log's writes do not. Otherwise
  // the writes go unsynced: the session's record names the bytes it has in memory by hash and
  // is synced with them (once for the whole group of concurrent commits); the rest (guest
  // pages) its commit syncs before the record, or without the page cache (O_DIRECT) each
  // such write carries its own sync.
  const bool sync = write && backend->SyncsWrites();
  // Bytes in memory are named by hash, also without the page cache: the record's sync covers
  // them.
  const bool checked = sync && session != nullptr && xfer.mode == KOLMFileIOInfo::kPlain;
  const bool ownSync = sync && !checked && backend->SyncedWritesOverlap();
  batch.SetDataSync(ownSync);
  std::set<KOLMObjHandleStruct*> written;
  for (size_t i = 0; i < pieces.size(); i++) {
    const KOLMFileRawExt& p = pieces[i];
    KOLMObjHandleStruct* handle = p.chunk->GetHandle();
    const bool plain = xfer.mode == KOLMFileIOInfo::kPlain && pieceIO[i].buffer != nullptr;
    if (write) {
      const TSK_ReturnStatus status = server->GetLLog()->BeforeInPlaceWrite(
          handle, p.rawOffset, p.length, plain ? pieceIO[i].buffer : nullptr);
      if (status != TSK_OK) {
        return status;
      }
    }
    const TSK_ReturnStatus status =
        p.chunk->AIOAddExtent(&batch, p.rawOffset, p.length, write, pieceIO[i]);
    if (status != TSK_OK) {
      Log("FS: %s: Failed to add aio extent: %s\n", server->GetName(),
          TSK_ReturnStatusToString(status));
      return status;
    }
    if (sync && !ownSync) {
      if (checked && plain) {
        AddDataChecks(session, handle, p, pieceIO[i], uint64_t{1} << shift);
      } else {
        written.insert(handle);
      }
    }
  }
  TSK_ReturnStatus status = backend->AIODescSubmit(&batch, xfer.crossFd);
  if (status == TSK_OK && session != nullptr) {
    for (KOLMObjHandleStruct* h : written) {
      session->AddUnsyncedData(h);
    }
  } else if (status == TSK_OK) {
    status = SyncObjects(written);
  }
  return status;
}

// Moves [first, first + count) blocks between the file and the descriptor,
// which advances past them on success. Off the hypervisor host a buffer not
// aligned for direct I/O goes through an aligned one; so does guest memory on
// the asynchronous path, which can reach it only through the descriptor.
// `known`, when given, is the window's mapping already.
TSK_ReturnStatus TransferWindow(KOLMFSContext* server, KOLMLogical::Session* session,
                                uint64_t objId, bool write, KOLMFileIOInfo* io, uint64_t first,
                                uint64_t count, const std::vector<KOLMFileSysExt>* known) {
  const uint64_t shift = DataBlkShift(server);
  const uint64_t len = count << shift;
  std::vector<KOLMFileSysExt> looked;
  TSK_ReturnStatus status = TSK_OK;
  if (known == nullptr) {
    status = KOLMGetFileMapping(server, session, objId, first, count, KOLM_MAP_ALL, &looked);
    if (status != TSK_OK) {
      return status;
    }
  }
  const std::vector<KOLMFileSysExt>& map = known != nullptr ? *known : looked;
  const bool cached = EnabledDataCache(server) != nullptr;
  bool bounce = false;
  if (!OnHost()) {
    bounce = io->mode == KOLMFileIOInfo::kPlain
                 ? reinterpret_cast<uintptr_t>(io->buffer) % kIOAlign != 0
                 : !cached || io->elemOffset % kIOAlign != 0;
  }
  void* aligned = nullptr;
  KOLMFileIOInfo xfer = *io;
  xfer.length = len;
  if (bounce) {
    aligned = KOLMAlignedMalloc(static_cast<unsigned>(len));
    if (write && !KOLMZCMemCopy(io, aligned, len, true)) {
      KOLMAlignedFree(aligned);
      return TSK_IO_ERROR;
    }
    xfer = PlainIO(io->offset, len, aligned);
  }
  status = cached ? CacheTransfer(server, write, xfer, map) : AIOTransfer(server, session, write, xfer, map);
  if (status == TSK_OK && bounce && !write && !KOLMZCMemCopy(io, aligned, len, false)) {
    status = TSK_IO_ERROR;
  }
  if (aligned != nullptr) {
    KOLMAlignedFree(aligned);
  }
  if (status == TSK_OK) {
    KOLMAdvanceIO(io, len);
  }
  return status;
}

// Zeroes [offset, offset + length) inside one block unless it reads as
// zeros already (a hole or unwritten blocks); blocks this allocates are taken
// from *freed.
TSK_ReturnStatus ZeroPiece(KOLMFSContext* server, KOLMLogical::Session* session,
                           KOLMFSNodeCache::Entry* node, uint64_t offset, uint64_t length,
                           bool embedded, uint64_t* freed) {
  if (length == 0) {
    return TSK_OK;
  }
  const uint64_t objId = NodeObjId(node);
  if (!embedded) {
    std::vector<KOLMFileSysExt> map;
    const TSK_ReturnStatus status = KOLMGetFileMapping(
        server, session, objId, offset >> DataBlkShift(server), 1, KOLM_MAP_ALL, &map);
    if (status != TSK_OK) {
      return status;
    }
    if (map.size() == 1 && Zeroes(map[0], false)) {
      return TSK_OK;
    }
  }
  bool owned = false;
  const uint8_t* zeros = Zeros(length, &owned);
  KOLMFileIOInfo zio = PlainIO(offset, length, const_cast<uint8_t*>(zeros));
  int64_t delta = 0;
  const TSK_ReturnStatus status = KOLMWriteInt(server, session, node, &zio, 0, false, &delta);
  *freed -= static_cast<uint64_t>(delta);
  if (owned) {
    KOLMFree(const_cast<uint8_t*>(zeros));
  }
  return status;
}

// The end of what must read as zeros before the file grows past `size` up to
// `upTo`: the rest of the block that holds the size, when that block holds
// data (a truncation left its old bytes there); `size` itself when nothing is
// to be zeroed (an aligned size, a hole, unwritten blocks, an embedded file).
TSK_ReturnStatus StaleTailEnd(KOLMFSContext* server, KOLMLogical::Session* session,
                              uint64_t objId, uint64_t size, uint64_t upTo, uint64_t* end) {
  *end = size;
  const uint64_t shift = DataBlkShift(server);
  const uint64_t mask = (uint64_t{1} << shift) - 1;
  if ((size & mask) == 0 || upTo <= size) {
    return TSK_OK;
  }
  std::vector<KOLMFileSysExt> map;
  const TSK_ReturnStatus status =
      KOLMGetFileMapping(server, session, objId, size >> shift, 1, KOLM_MAP_ALL, &map);
  // An embedded record maps no block: the listing is empty.
  if (status != TSK_OK || map.size() != 1 || Zeroes(map[0], false)) {
    return status;
  }
  *end = std::min(upTo, (size | mask) + 1);
  return TSK_OK;
}

// Extents from the first block past the file's size on (a truncation cut
// short leaves them) go before the file grows over them, so they never show
// as data. Held shared, the node may have writers beside this one: finding
// any only asks for the node exclusive (*needExcl), where they are freed, at
// most maxNumExtentsToUnmap of them per call (TSK_LIMIT_EXCEEDED: commit and
// call again).
TSK_ReturnStatus FreeExtentsPastSize(KOLMFSContext* server, KOLMLogical::Session* session,
                                     uint64_t objId, LockEntry* le, bool* needExcl) {
  if (HeldShared(le)) {
    return KOLMHasExtentsPastSize(server, session, objId, SizeOf(le->stat), needExcl);
  }
  int64_t delta = 0;
  bool more = false;
  TSK_ReturnStatus status = KOLMFreeExtentsPastSize(
      server, session, objId, &le->stat, std::max<uint64_t>(1, server->param_.maxNumExtentsToUnmap),
      &delta, &more);
  if (status == TSK_OK && delta != 0) {
    status =
        KOLMUpdateSuperBlock(server, session->curVolume, session->curSnapId, session, 0, delta);
  }
  if (status == TSK_OK && more) {
    status = TSK_LIMIT_EXCEEDED;
  }
  return status;
}

}  // namespace

bool KOLMIsValidFileRange(uint64_t offset, uint64_t length) {
  constexpr uint64_t kMax = INT64_MAX;
  return offset <= kMax && length <= kMax && length <= UINT64_MAX - offset;
}

// ---- Writes ----------------------------------------------------------------------

TSK_ReturnStatus KOLMWrite(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                           uint64_t objId, KOLMFileIOInfo* io, KOLMIOFlags flags,
                           bool preallocate) {
  if (!KOLMIsValidFileRange(io->offset, io->length)) {
    return TSK_BAD_PARAM;
  }
  int conflicts = 0;
  for (;;) {
    KOLMLogical::Session session;
    TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxnAtSnap(
        server, volume, snapId, &session, KOLMLogical::KOLMCalcTupleCacheForWrite(server, io));
    if (status == TSK_OK) {
      status = KOLMWriteWithTxn(server, &session, objId, io, flags, preallocate, nullptr);
    }
    if (status == TSK_LIMIT_EXCEEDED) {
      // Only the freeing of extents past the size stops so, before any data
      // moved: what it freed is kept, and the write starts again.
      status = session.End(TSK_OK);
      if (status != TSK_OK) {
        return status;
      }
      continue;
    }
    status = session.End(status);
    // An allocation conflict cancels the session; the descriptor has not moved.
    if (status != TSK_WOULD_BLOCK || ++conflicts > kMaxAllocConflicts) {
      return status;
    }
  }
}

TSK_ReturnStatus KOLMWriteWithTxn(KOLMFSContext* server, KOLMLogical::Session* session,
                                  uint64_t objId, KOLMFileIOInfo* callerIO, KOLMIOFlags flags,
                                  bool preallocate, int64_t* blkDelta) {
  if (blkDelta != nullptr) {
    *blkDelta = 0;
  }
  if (!KOLMIsValidFileRange(callerIO->offset, callerIO->length)) {
    return TSK_BAD_PARAM;
  }
  if (callerIO->length == 0) {
    return TSK_OK;
  }
  KOLMFileIOInfo io = *callerIO;
  // Without a buffer the range is only allocated (unwritten: it reads as
  // zeros); a buffer is written whatever the flag says.
  preallocate = io.buffer == nullptr;
  const uint64_t end = io.offset + io.length;
  // Bytes between the size and here read as zeros once the write grows the
  // file: a preallocation writes none of its range.
  const uint64_t dataFrom = preallocate ? end : io.offset;
  bool wantExcl = false;
  KOLMFSNodeCache::Entry* node = nullptr;
  LockEntry* le = nullptr;
  TSK_ReturnStatus status;
  for (;;) {
    status = session->AcquireRangeLock(true, objId, BlkSize(server), io.offset, io.length, &node);
    if (status != TSK_OK) {
      return status;
    }
    le = HeldNode(session, node);
    if (le == nullptr) {
      return TSK_INVALID_STATE;
    }
    if (HeldShared(le) && (wantExcl || SizeOf(le->stat) < KOLMDefaultEmbeddingThreshold)) {
      // A small file's embedded record is rewritten whole.
      status = session->FSRelease(node);
      if (status == TSK_OK) {
        status = session->FSGetExcl(objId, &node, true);
      }
      if (status != TSK_OK) {
        return status;
      }
      le = HeldNode(session, node);
      if (le == nullptr) {
        return TSK_INVALID_STATE;
      }
    } else if (!HeldShared(le)) {
      session->FSMarkDirty(node);
    }
    const uint8_t type = TypeOf(le->stat);
    if (type != KOLM_OBJ_FILE && !(type == KOLM_OBJ_XATTR && SizeOf(le->stat) >= end)) {
      return TSK_BAD_PARAM;
    }
    if (end <= SizeOf(le->stat)) {
      break;
    }
    bool needExcl = false;
    status = FreeExtentsPastSize(server, session, objId, le, &needExcl);
    if (status == TSK_OK && !needExcl && HeldShared(le)) {
      // Old bytes past the size are zeroed under the node held exclusive, where
      // the size is the file's own and not a copy that other writers may pass.
      uint64_t staleEnd = 0;
      status = StaleTailEnd(server, session, objId, SizeOf(le->stat), dataFrom, &staleEnd);
      needExcl = staleEnd != SizeOf(le->stat);
    }
    if (status != TSK_OK) {
      return status;
    }
    if (!needExcl) {
      // No extent lies past the size: nor in the whole blocks of a write from the size on,
      // which no other writer may enter while the range lock is held.
      const uint64_t size = SizeOf(le->stat);
      if (size >= KOLMMaxEmbeddingThreshold && io.offset >= size) {
        flags |= KOLM_IO_NO_EXTENTS;
      }
      break;
    }
    status = session->FSRelease(node);
    if (status != TSK_OK) {
      return status;
    }
    wantExcl = true;
  }

  KOLMFileSysTreeVal* stat = &le->stat;
  const bool shared = HeldShared(le);
  const KOLMTimeStamp now = Now();
  if (shared) {
    const KOLMTimeStamp mtime = TimeOf(*stat, Stat::kMtimeOffset);
    if (TimeLess(now, mtime) ||
        KOLMTimeStampSeconds(now) - KOLMTimeStampSeconds(mtime) >= server->param_.mtimeInterval) {
      MakeDelta(stat);
    }
  }
  SetTime(stat, Stat::kMtimeOffset, now);
  SetTime(stat, Stat::kCtimeOffset, now);
  const uint64_t oldSize = SizeOf(*stat);
  const bool wasDelta = IsDelta(*stat);

  int64_t delta = 0;
  if (!shared && end > oldSize) {
    // What a truncation left past the size goes before the size passes it.
    status = KOLMZeroPastSize(server, session, node, dataFrom, &delta);
  }
  if (status == TSK_OK) {
    int64_t written = 0;
    status = KOLMWriteInt(server, session, node, &io, flags, preallocate, &written);
    delta += written;
  }
  if (blkDelta != nullptr) {
    *blkDelta = delta;
  }
  if (status != TSK_OK) {
    return status;
  }
  if (oldSize >= KOLMDefaultEmbeddingThreshold) {
    if (delta == 0 && SizeOf(*stat) == oldSize) {
      return TSK_OK;
    }
    if (shared && !wasDelta) {
      MakeDelta(stat);
      AddBlocks(stat, delta);
    }
  }
  if (delta != 0) {
    status =
        KOLMUpdateSuperBlock(server, session->curVolume, session->curSnapId, session, 0, delta);
  }
  return status;
}

TSK_ReturnStatus KOLMWriteInt(KOLMFSContext* server, KOLMLogical::Session* session,
                              KOLMFSNodeCache::Entry* node, KOLMFileIOInfo* io, KOLMIOFlags flags,
                              bool preallocate, int64_t* blkDelta) {
  *blkDelta = 0;
  if (!KOLMIsValidFileRange(io->offset, io->length)) {
    return TSK_BAD_PARAM;
  }
  LockEntry* le = HeldNode(session, node);
  if (le == nullptr) {
    return TSK_INVALID_STATE;
  }
  const uint64_t end = io->offset + io->length;
  int64_t delta = 0;
  const uint64_t checkedBefore = session->checkedDataEnd;
  session->checkedDataEnd = std::max(end, SizeOf(le->stat));
  const TSK_ReturnStatus status = KOLMReadWrite(server, NodeObjId(node), session, true, io, flags,
                                                io->buffer == nullptr, &delta);
  session->checkedDataEnd = checkedBefore;
  AddBlocks(&le->stat, delta);
  if (end > SizeOf(le->stat)) {
    SetSize(&le->stat, end);
  }
  *blkDelta = delta;
  return status;
}

// ---- Reads -----------------------------------------------------------------------

TSK_ReturnStatus KOLMReadWithTxn(KOLMFSContext* server, KOLMLogical::Session* session,
                                 uint64_t objId, KOLMFileIOInfo* callerIO, uint64_t* bytesRead) {
  *bytesRead = 0;
  if (!KOLMIsValidFileRange(callerIO->offset, callerIO->length)) {
    return TSK_BAD_PARAM;
  }
  KOLMFileIOInfo io = *callerIO;
  KOLMFSNodeCache::Entry* node = nullptr;
  TSK_ReturnStatus status =
      session->AcquireRangeLock(false, objId, BlkSize(server), io.offset, io.length, &node);
  if (status != TSK_OK) {
    return status;
  }
  LockEntry* le = HeldNode(session, node);
  if (le == nullptr) {
    return TSK_INVALID_STATE;
  }
  KOLMFileSysTreeVal* stat = &le->stat;

  const KOLMATimeUpdateMode mode =
      session->curSnapId != 0 ? KOLMATimeUpdateMode::NONE : server->param_.atimeUpdateMode;
  const KOLMTimeStamp now = Now();
  const KOLMTimeStamp atime = TimeOf(*stat, Stat::kAtimeOffset);
  bool update = mode == KOLMATimeUpdateMode::STRICT;
  if (mode == KOLMATimeUpdateMode::RELATIME) {
    update =
        TimeLess(atime, TimeOf(*stat, Stat::kMtimeOffset)) ||
        TimeLess(atime, TimeOf(*stat, Stat::kCtimeOffset)) || TimeLess(now, atime) ||
        KOLMTimeStampSeconds(now) - KOLMTimeStampSeconds(atime) >= server->param_.maxATimeInterval;
  }
  if (update) {
    SetTime(stat, Stat::kAtimeOffset, now);
    if (HeldShared(le)) {
      MakeDelta(stat);
    } else {
      session->FSMarkDirty(node);
    }
  }

  const uint64_t size = objId == KOLM_NEXT_SNAP_ID_OBJ_ID ? KOLM_NEXT_SNAP_ID_SIZE : SizeOf(*stat);
  if (io.offset >= size || io.length == 0) {
    return TSK_OK;
  }
  io.length = std::min(io.length, size - io.offset);
  const uint64_t length = io.length;
  const std::string& placeholder = KOLMDomainConfig::KOLM_SHARD_EXPANSION_PLACEHOLDER;
  if (stat->bytes[Stat::kTypeOffset] == KOLM_OBJ_SYMLINK && io.offset == 0 && length == size &&
      size > placeholder.size() + 1 && size <= KOLM_MAX_SYMLINK_TARGET &&
      KOLMDomainConfig::IsFileServiceRootVol(session->curVolume)) {
    // A junction's target reads expanded, in the stored length (zero-padded).
    std::string target(length, '\0');
    KOLMFileIOInfo local = PlainIO(0, length, target.data());
    status = KOLMReadWrite(server, objId, session, false, &local, 0, false, nullptr);
    std::string expanded;
    if (status == TSK_OK && target[0] == '/' &&
        target.compare(1, placeholder.size(), placeholder) == 0) {
      status = KOLMDomainConfig::ExpandLinkTarget(server, session, objId, target, &expanded);
    }
    if (status == TSK_OK && !expanded.empty()) {
      target.assign(expanded);
      target.resize(length, '\0');
    }
    if (status == TSK_OK && !KOLMZCMemCopy(&io, target.data(), length, false)) {
      status = TSK_IO_ERROR;
    }
  } else {
    status = KOLMReadWrite(server, objId, session, false, &io, 0, false, nullptr);
  }
  if (status == TSK_OK) {
    *bytesRead = length;
  }
  return status;
}

TSK_ReturnStatus KOLMGetSymlinkTarget(KOLMFSContext* server, KOLMLogical::Session* session,
                                      uint64_t objId, std::string* target) {
  std::vector<char> buffer(KOLM_MAX_SYMLINK_TARGET);
  KOLMFileIOInfo io = PlainIO(0, buffer.size(), buffer.data());
  uint64_t n = 0;
  const TSK_ReturnStatus status = KOLMReadWithTxn(server, session, objId, &io, &n);
  if (status == TSK_OK) {
    target->assign(buffer.data(), n);
  }
  return status;
}

// ---- Both directions -------------------------------------------------------------

TSK_ReturnStatus KOLMReadWrite(KOLMFSContext* server, uint64_t objId, KOLMLogical::Session* session,
                               bool write, KOLMFileIOInfo* io, KOLMIOFlags flags, bool preallocate,
                               int64_t* blkDelta) {
  int64_t unused = 0;
  if (blkDelta == nullptr) {
    blkDelta = &unused;
  }
  if (!KOLMIsValidFileRange(io->offset, io->length)) {
    return TSK_BAD_PARAM;
  }
  if (!write && objId == KOLM_NEXT_SNAP_ID_OBJ_ID) {
    // The next snapshot id of the session's volume as decimal text, zero-padded.
    char text[KOLM_NEXT_SNAP_ID_SIZE] = {};
    snprintf(text, sizeof text, "%" PRIu64, server->GetHighestSnapId(session->curVolume) + 1);
    const uint64_t n =
        io->offset >= sizeof text ? 0 : std::min<uint64_t>(io->length, sizeof text - io->offset);
    if (n > 0 && !KOLMZCMemCopy(io, text + io->offset, n, false)) {
      return TSK_IO_ERROR;
    }
    KOLMAdvanceIO(io, n);
    return TSK_OK;
  }
  KOLMFileValWrapper wrapper;
  TSK_ReturnStatus status = wrapper.Init(objId, session, true);
  if (status != TSK_OK) {
    return status;
  }
  if (!wrapper.embedded) {
    return KOLMReadWriteRange(server, objId, session, write, io, flags, preallocate, blkDelta);
  }
  if (!write) {
    const uint64_t n = io->length;
    const uint64_t have =
        io->offset < wrapper.length ? std::min(n, wrapper.length - io->offset) : 0;
    if (have > 0 && !KOLMZCMemCopy(io, wrapper.data + io->offset, have, false)) {
      return TSK_IO_ERROR;
    }
    if (have < n) {
      KOLMFileIOInfo rest = *io;
      KOLMAdvanceIO(&rest, have);
      if (!KOLMZCMemZero(&rest, n - have)) {
        return TSK_IO_ERROR;
      }
    }
    KOLMAdvanceIO(io, n);
    return TSK_OK;
  }
  if (io->offset + io->length >= KOLMDefaultEmbeddingThreshold || preallocate) {
    return KOLMUnembedAndWrite(server, objId, &wrapper, session, io, flags, preallocate, blkDelta);
  }
  status = KOLMWriteEmbeddedData(objId, session, &wrapper, io);
  if (status == TSK_OK) {
    KOLMAdvanceIO(io, io->length);
  }
  return status;
}

TSK_ReturnStatus KOLMUnembedAndWrite(KOLMFSContext* server, uint64_t objId,
                                     KOLMFileValWrapper* wrapper, KOLMLogical::Session* session,
                                     KOLMFileIOInfo* io, KOLMIOFlags flags, bool preallocate,
                                     int64_t* blkDelta) {
  TSK_ReturnStatus status = KOLMDeleteEmbeddedFileContent(objId, session);
  if (status != TSK_OK) {
    return status;
  }
  if (wrapper->length > 0) {
    KOLMFileIOInfo old = PlainIO(0, wrapper->length, wrapper->data);
    status = KOLMReadWriteRange(server, objId, session, true, &old, 0, false, blkDelta);
    if (status != TSK_OK) {
      return status;
    }
  }
  wrapper->embedded = false;
  return KOLMReadWriteRange(server, objId, session, true, io, flags, preallocate, blkDelta);
}

namespace {

// A write of whole blocks and a partial one at either end, up to a window, goes as one
// write of the blocks it touches: the partial blocks' other bytes are read first (a hole
// past every extent reads as zeros), then patched in one buffer.
TSK_ReturnStatus WritePatchedSpan(KOLMFSContext* server, uint64_t objId,
                                  KOLMLogical::Session* session, KOLMFileIOInfo* io,
                                  KOLMIOFlags flags, const KOLMExtent parts[3],
                                  int64_t* blkDelta) {
  const uint64_t bs = uint64_t{1} << DataBlkShift(server);
  const uint64_t start = io->offset & ~(bs - 1);
  const uint64_t end = parts[2].length != 0 ? parts[2].offset + bs : parts[2].offset;
  const uint64_t span = end - start;
  auto* block = static_cast<uint8_t*>(KOLMAlignedMalloc(static_cast<unsigned>(span)));
  TSK_ReturnStatus status = TSK_OK;
  if (parts[0].length != 0) {
    KOLMFileIOInfo head = PlainIO(start, bs, block);
    status = KOLMReadWriteBlocks(server, objId, session, false, &head, 0, false, blkDelta);
  }
  if (status == TSK_OK && parts[2].length != 0) {
    // KOLM_IO_NO_EXTENTS covers the whole blocks from the range's start on.
    if ((flags & KOLM_IO_NO_EXTENTS) != 0) {
      memset(block + span - bs, 0, bs);
    } else {
      KOLMFileIOInfo tail = PlainIO(end - bs, bs, block + span - bs);
      status = KOLMReadWriteBlocks(server, objId, session, false, &tail, 0, false, blkDelta);
    }
  }
  if (status == TSK_OK && !KOLMZCMemCopy(io, block + (io->offset - start), io->length, true)) {
    status = TSK_IO_ERROR;
  }
  if (status == TSK_OK) {
    // The partial first block may hold an extent.
    const KOLMIOFlags spanFlags = parts[0].length != 0 ? flags & ~KOLM_IO_NO_EXTENTS : flags;
    KOLMFileIOInfo whole = PlainIO(start, span, block);
    status = KOLMReadWriteBlocks(server, objId, session, true, &whole, spanFlags, false, blkDelta);
  }
  KOLMAlignedFree(block);
  if (status == TSK_OK) {
    KOLMAdvanceIO(io, io->length);
  }
  return status;
}

}  // namespace

TSK_ReturnStatus KOLMReadWriteRange(KOLMFSContext* server, uint64_t objId,
                                    KOLMLogical::Session* session, bool write, KOLMFileIOInfo* io,
                                    KOLMIOFlags flags, bool preallocate, int64_t* blkDelta) {
  KOLMExtent parts[3];
  KOLMSplitRange(io->offset, io->length, static_cast<uint8_t>(DataBlkShift(server)), parts);
  // Patched blocks are always recorded dirty: a clean write keeps its pieces.
  const bool partial = parts[0].length != 0 || parts[2].length != 0;
  const uint64_t pieces = (parts[0].length != 0) + (parts[1].length != 0) + (parts[2].length != 0);
  if (write && !preallocate && io->buffer != nullptr && partial && pieces >= 2 &&
      (flags & KOLM_IO_CLEAN_WRITE) == 0 && io->length <= kWindowBytes) {
    return WritePatchedSpan(server, objId, session, io, flags, parts, blkDelta);
  }
  for (int i = 0; i < 3; i++) {
    if (parts[i].length == 0) {
      continue;
    }
    KOLMFileIOInfo piece = *io;
    piece.length = parts[i].length;
    // KOLM_IO_NO_EXTENTS covers the whole blocks from the range's start on: not the first,
    // partial one.
    const KOLMIOFlags partFlags = i == 0 ? flags & ~KOLM_IO_NO_EXTENTS : flags;
    const TSK_ReturnStatus status =
        i == 1 ? KOLMReadWriteBlocks(server, objId, session, write, &piece, partFlags,
                                     preallocate, blkDelta)
               : KOLMReadWritePartialBlock(server, objId, session, write, &piece, partFlags,
                                           preallocate, blkDelta);
    if (status != TSK_OK) {
      return status;
    }
    KOLMAdvanceIO(io, parts[i].length);
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMReadWritePartialBlock(KOLMFSContext* server, uint64_t objId,
                                           KOLMLogical::Session* session, bool write,
                                           KOLMFileIOInfo* io, KOLMIOFlags flags,
                                           bool preallocate, int64_t* blkDelta) {
  if (io->length == 0) {
    return TSK_OK;
  }
  const uint64_t shift = DataBlkShift(server);
  const uint64_t bs = uint64_t{1} << shift;
  const uint64_t blkOffset = io->offset & ~(bs - 1);
  const uint64_t within = io->offset - blkOffset;
  if (io->length > bs - within) {
    return TSK_BAD_PARAM;
  }
  TSK_ReturnStatus status;
  if (write && preallocate) {
    KOLMFileIOInfo whole = PlainIO(blkOffset, bs, nullptr);
    status = KOLMReadWriteBlocks(server, objId, session, true, &whole, 0, true, blkDelta);
  } else {
    void* block = KOLMAlignedMalloc(static_cast<unsigned>(bs));
    KOLMFileIOInfo whole = PlainIO(blkOffset, bs, block);
    // A block without an extent is a hole: it reads as zeros.
    const bool hole = write && (flags & KOLM_IO_NO_EXTENTS) != 0;
    if (hole) {
      memset(block, 0, bs);
      status = TSK_OK;
    } else {
      status = KOLMReadWriteBlocks(server, objId, session, false, &whole, 0, false, blkDelta);
    }
    if (status == TSK_OK &&
        !KOLMZCMemCopy(io, static_cast<uint8_t*>(block) + within, io->length, write)) {
      status = TSK_IO_ERROR;
    }
    if (status == TSK_OK && write) {
      // No clean-write flag: a patched block is always recorded dirty.
      whole = PlainIO(blkOffset, bs, block);
      status = KOLMReadWriteBlocks(server, objId, session, true, &whole,
                                   hole ? KOLM_IO_NO_EXTENTS : 0, false, blkDelta);
    }
    KOLMAlignedFree(block);
  }
  if (status == TSK_OK) {
    KOLMAdvanceIO(io, io->length);
  }
  return status;
}

TSK_ReturnStatus KOLMReadWriteBlocks(KOLMFSContext* server, uint64_t objId,
                                     KOLMLogical::Session* session, bool write, KOLMFileIOInfo* io,
                                     KOLMIOFlags flags, bool preallocate, int64_t* blkDelta) {
  if (io->length == 0) {
    return TSK_OK;
  }
  const uint64_t shift = DataBlkShift(server);
  const uint64_t mask = (uint64_t{1} << shift) - 1;
  if ((io->offset & mask) != 0 || (io->length & mask) != 0) {
    return TSK_BAD_PARAM;
  }
  const bool allocateOnly = write && preallocate;
  if (io->buffer == nullptr && !allocateOnly) {
    return TSK_IO_ERROR;
  }
  const uint64_t first = io->offset >> shift;
  const uint64_t count = io->length >> shift;
  TSK_ReturnStatus status = TSK_OK;
  // A range past every extent has nothing to drop; the fill lists the write's mapping.
  const bool noExtents = write && (flags & KOLM_IO_NO_EXTENTS) != 0;
  std::vector<KOLMFileSysExt> filled;
  if (write) {
    if (!allocateOnly && !noExtents) {
      // Copy-on-write: blocks shared with a snapshot or clone are dropped from
      // the file and the range gets blocks of its own below. Preallocation
      // keeps them, data and all: it only fills holes.
      std::vector<KOLMFileSysExt> shared;
      bool truncated = false;
      status = KOLM_GetFileExt(server, session, objId, first, count, true, ~uint64_t{0}, &shared,
                               &truncated);
      if (status == TSK_OK) {
        status = KOLMDeleteFileExtRecords(objId, shared, session, blkDelta);
      }
      if (status == TSK_OK) {
        status = KOLMReleaseFileExtRefs(objId, shared, session, server);
      }
    }
    if (status == TSK_OK) {
      status =
          KOLM_FillHole(server, objId, first, count, flags, session, preallocate, blkDelta, &filled);
    }
    if (status != TSK_OK) {
      return status;
    }
  }
  if (allocateOnly) {
    KOLMAdvanceIO(io, io->length);
    return TSK_OK;
  }
  uint64_t window = std::max<uint64_t>(1, kWindowBytes >> shift);
  if (const KOLMDataCache* cache = EnabledDataCache(server)) {
    // A batch holds its entries until it is released: never more than a part of the cache.
    window = std::min<uint64_t>(window, std::max<uint64_t>(1, cache->maxNumEntries() / 4));
  }
  if (write && count <= window) {
    return TransferWindow(server, session, objId, write, io, first, count, &filled);
  }
  for (uint64_t done = 0; done < count && status == TSK_OK;) {
    const uint64_t n = std::min(window, count - done);
    status = TransferWindow(server, session, objId, write, io, first + done, n, nullptr);
    done += n;
  }
  return status;
}

// ---- Unmap -----------------------------------------------------------------------

TSK_ReturnStatus KOLMUnmap(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                           KOLMLogical::Session* session, uint64_t objId, uint64_t offset,
                           uint64_t length) {
  if (!KOLMIsValidFileRange(offset, length)) {
    return TSK_BAD_PARAM;
  }
  KOLMFSNodeCache::Entry* node = nullptr;
  TSK_ReturnStatus status = session->FSGetExcl(objId, &node, true);
  if (status != TSK_OK) {
    return status;
  }
  LockEntry* le = HeldNode(session, node);
  if (le == nullptr) {
    return TSK_INVALID_STATE;
  }
  const KOLMTimeStamp now = Now();
  SetTime(&le->stat, Stat::kAtimeOffset, now);
  SetTime(&le->stat, Stat::kMtimeOffset, now);
  uint64_t freed = 0;
  status = KOLM_UnmapHelper(server, session, node, offset, length, &freed);
  if (status != TSK_OK && status != TSK_LIMIT_EXCEEDED) {
    return status;
  }
  // A pass stopped at the limit is committed by the caller: its count goes with it.
  if (freed != 0) {
    const TSK_ReturnStatus counted =
        KOLMUpdateSuperBlock(server, volume, snapId, session, 0, -static_cast<int64_t>(freed));
    if (counted != TSK_OK) {
      return counted;
    }
  }
  return status;
}

TSK_ReturnStatus KOLM_UnmapHelper(KOLMFSContext* server, KOLMLogical::Session* session,
                                  KOLMFSNodeCache::Entry* node, uint64_t offset, uint64_t length,
                                  uint64_t* freedBlks) {
  LockEntry* le = HeldNode(session, node);
  if (le == nullptr) {
    return TSK_INVALID_STATE;
  }
  if (!KOLMIsValidFileRange(offset, length)) {
    return TSK_BAD_PARAM;
  }
  const uint64_t objId = NodeObjId(node);
  const uint64_t size = SizeOf(le->stat);
  const uint64_t end = offset + length;
  if (end > size) {
    return TSK_BAD_PARAM;
  }
  if (length == 0) {
    return TSK_OK;
  }
  KOLMFileValWrapper wrapper;
  TSK_ReturnStatus status = wrapper.Init(objId, session, size, false);
  if (status != TSK_OK) {
    return status;
  }
  if (wrapper.embedded) {
    return ZeroPiece(server, session, node, offset, length, true, freedBlks);
  }
  const uint64_t shift = DataBlkShift(server);
  const uint64_t bs = uint64_t{1} << shift;
  const uint64_t firstBlk = offset >> shift;
  const uint64_t lastBlk = (end - 1) >> shift;
  uint64_t bodyFirst = 0, bodyEnd = 0;
  if (firstBlk == lastBlk) {
    if (offset % bs == 0 && end == size) {
      bodyFirst = firstBlk;
      bodyEnd = firstBlk + 1;
    } else {
      status = ZeroPiece(server, session, node, offset, length, false, freedBlks);
    }
  } else {
    bodyFirst = firstBlk;
    if (offset % bs != 0) {
      bodyFirst = firstBlk + 1;
      status =
          ZeroPiece(server, session, node, offset, (bodyFirst << shift) - offset, false, freedBlks);
    }
    if (end == size) {
      bodyEnd = lastBlk + 1;  // the last block goes whole
    } else {
      bodyEnd = end >> shift;
      if (status == TSK_OK && end % bs != 0) {
        status = ZeroPiece(server, session, node, bodyEnd << shift, end - (bodyEnd << shift), false,
                           freedBlks);
      }
    }
  }
  if (status != TSK_OK || bodyEnd <= bodyFirst) {
    return status;
  }
  int64_t delta = 0;
  bool truncated = false;
  status = KOLMFreeFileExtents(server, session, objId, bodyFirst, bodyEnd - bodyFirst,
                               std::max<uint64_t>(1, server->param_.maxNumExtentsToUnmap),
                               &le->stat, &delta, &truncated);
  if (status != TSK_OK) {
    return status;
  }
  if (delta != 0) {
    session->FSMarkDirty(node);
    *freedBlks += static_cast<uint64_t>(-delta);
  }
  return truncated ? TSK_LIMIT_EXCEEDED : TSK_OK;
}

// ---- Growth over a truncated tail -------------------------------------------------

TSK_ReturnStatus KOLMZeroPastSize(KOLMFSContext* server, KOLMLogical::Session* session,
                                  KOLMFSNodeCache::Entry* node, uint64_t upTo, int64_t* blkDelta) {
  *blkDelta = 0;
  LockEntry* le = HeldNode(session, node);
  if (le == nullptr || HeldShared(le)) {
    return TSK_INVALID_STATE;
  }
  const uint64_t size = SizeOf(le->stat);
  uint64_t end = size;
  TSK_ReturnStatus status = StaleTailEnd(server, session, NodeObjId(node), size, upTo, &end);
  if (status != TSK_OK || end == size) {
    return status;
  }
  // Beyond the committed size: should the session not commit, nobody sees these zeros.
  bool owned = false;
  const uint8_t* zeros = Zeros(end - size, &owned);
  KOLMFileIOInfo zio = PlainIO(size, end - size, const_cast<uint8_t*>(zeros));
  status = KOLMWriteInt(server, session, node, &zio, 0, false, blkDelta);
  if (owned) {
    KOLMFree(const_cast<uint8_t*>(zeros));
  }
  return status;
}

// ---- Clone -----------------------------------------------------------------------

namespace {}  // namespace

// Lite mode: a block of [blk, blk + n) without a count record has one holder, not
// counted (the count tree of a store turned lite starts empty): it gains that count,
// so that the clone's on top makes two.
TSK_ReturnStatus KOLMCountUncountedHolder(KOLMLogical::Session* session, KOLMChunkStore* store,
                                          uint64_t blk, uint64_t n) {
  const uint64_t end = blk + n;
  std::vector<KOLMLogicalAllocNS::Extent> gaps;
  KOLMRefExtentCache::ExternalIterator it;
  TSK_ReturnStatus status =
      it.Init(store->Tree<KOLMRefCountTree>(), &session->log->shared().ref,
              {store->GetUUID(), KOLMRefCountTreeKey::Make(blk)}, KOLMRefCountTreeKey::Make(end));
  uint64_t at = blk;
  while (status == TSK_OK && !it.AtEnd() && at < end) {
    const KOLMRefCountInterval cur = it.Current();
    const uint64_t from = std::min(std::max(cur.start.block(), at), end);
    if (from > at) {
      gaps.push_back({at, from - at});
    }
    at = std::max(at, std::min(cur.End().block(), end));
    status = it.Advance();
  }
  if (status == TSK_OK && at < end) {
    gaps.push_back({at, end - at});
  }
  for (size_t i = 0; status == TSK_OK && i < gaps.size(); i++) {
    status = session->RefAdjustRange(store, gaps[i], 1);
  }
  return status;
}

TSK_ReturnStatus KOLMCloneFile(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                               KOLMLogical::Session* session, uint64_t srcObjId,
                               uint64_t dstObjId) {
  if (srcObjId == dstObjId) {
    return TSK_BAD_PARAM;
  }
  KOLMFSNodeCache::Entry* srcNode = nullptr;
  KOLMFSNodeCache::Entry* dstNode = nullptr;
  TSK_ReturnStatus status = KOLMLockNodePair(session, srcObjId, dstObjId, &srcNode, &dstNode);
  if (status != TSK_OK) {
    return status;
  }
  LockEntry* src = HeldNode(session, srcNode);
  LockEntry* dst = HeldNode(session, dstNode);
  if (src == nullptr || dst == nullptr) {
    return TSK_INVALID_STATE;
  }
  if (TypeOf(src->stat) != KOLM_OBJ_FILE || TypeOf(dst->stat) != KOLM_OBJ_FILE ||
      SizeOf(dst->stat) != 0) {
    return TSK_BAD_PARAM;
  }

  // What the empty target may still hold past its size goes first.
  int64_t delta = 0;
  bool more = false;
  status =
      KOLMFreeExtentsPastSize(server, session, dstObjId, &dst->stat, ~uint64_t{0}, &delta, &more);
  if (status == TSK_OK) {
    status = session->FSDeleteRange(FileKey(dstObjId, 0), FileEndKey(dstObjId));
  }
  if (status != TSK_OK) {
    return status;
  }

  const KOLMTimeStamp now = Now();
  SetSize(&dst->stat, SizeOf(src->stat));
  SetTime(&dst->stat, Stat::kAtimeOffset, now);
  SetTime(&dst->stat, Stat::kMtimeOffset, now);
  SetTime(&dst->stat, Stat::kCtimeOffset, now);

  // The records first: the copies below change the cache the scan walks.
  std::vector<std::pair<uint64_t, KOLMFileSysTreeVal>> records;
  KOLMFSExtentCache::StackedIterator it;
  status = session->FSScan(FileKey(srcObjId, 0), FileEndKey(srcObjId), &it);
  while (status == TSK_OK && !it.AtEnd()) {
    const KOLMFileSysInterval& cur = it.Current();
    if (cur.defined() && cur.start.type() == KEY_FILE) {
      records.emplace_back(cur.start.word1(), cur.value);
      if (Word0::Embedded(cur.value)) {
        break;
      }
    }
    status = it.AdvanceThroughUndefined();
  }
  if (status != TSK_OK) {
    return status;
  }
  // The target gains the blocks of the source's extents; the source's
  // attribute values stay its own, and so do the target's.
  uint64_t cloned = 0;
  for (const auto& [start, rec] : records) {
    if (!Word0::Embedded(rec)) {
      cloned += Word0::Nblks(rec);
    }
  }
  Set64(&dst->stat, Stat::kBlocksOffset, BlocksOf(dst->stat) + cloned);

  // Each extent of the target holds its blocks by one more count, in either
  // reference mode: its copy is clean and unshared, and the source's records
  // stay as they are.
  for (const auto& [start, rec] : records) {
    KOLMFileSysTreeVal copy = rec;
    if (!Word0::Embedded(rec)) {
      KOLMChunkStore* store = nullptr;
      uint64_t blk = 0;
      status = server->DCSBlkNumInfo(Word0::Pblk(rec), &store, &blk);
      if (status == TSK_OK && LiteRefMode(server)) {
        status = KOLMCountUncountedHolder(session, store, blk, Word0::Nblks(rec));
      }
      if (status == TSK_OK) {
        status =
            session->RefAdjustRange(store, KOLMLogicalAllocNS::Extent{blk, Word0::Nblks(rec)}, 1);
      }
      Word0::Set(&copy, Word0::Get(rec) & ~(Word0::kDirty | Word0::kShared));
    }
    if (status == TSK_OK) {
      status = session->FSInsertRange(FileKey(dstObjId, start), copy);
    }
    if (status != TSK_OK) {
      return status;
    }
  }
  return KOLMUpdateSuperBlock(server, volume, snapId, session, 0,
                              static_cast<int64_t>(cloned) + delta);
}
