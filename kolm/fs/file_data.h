// A file's data records (KEY_FILE): the embedded record of a small file and
// the extent records of a larger one; listings of a range's extents and
// holes, hole filling with new blocks, and the removal of records and of the
// file's block references. Everything runs inside the session given and
// changes only its private state; locking the file is the caller's.
#pragma once

#include <cstdint>
#include <vector>

#include "kolm/runtime/status.h"
#include "kolm/runtime/util.h"
#include "kolm/runtime/uuid.h"
#include "kolm/logical/session.h"

class KOLMFSContext;
struct KOLMFileIOInfo;

// Data stays embedded while every byte written lies below this offset.
// (KOLMDefaultEmbeddingThreshold, 408, is in kolm/trees/file_sys_tree.h.)
// The embedded record is looked for only in files smaller than this.
constexpr uint64_t KOLMMaxEmbeddingThreshold = 4096;

// Flags of KOLMFileSysExt::lenAndFlags above the 60-bit length.
constexpr uint64_t KOLM_FSEXT_HOLE = uint64_t{1} << 60;
constexpr uint64_t KOLM_FSEXT_SHARED = uint64_t{1} << 61;
constexpr uint64_t KOLM_FSEXT_DIRTY = uint64_t{1} << 62;
constexpr uint64_t KOLM_FSEXT_UNWRITTEN = uint64_t{1} << 63;

// Listing modes of KOLMGetFileMapping: holes are always listed.
constexpr uint32_t KOLM_MAP_UNWRITTEN = 0x2;
constexpr uint32_t KOLM_MAP_WRITTEN = 0x4;
constexpr uint32_t KOLM_MAP_HOLES = 1;
constexpr uint32_t KOLM_MAP_HOLES_UNWRITTEN = 3;
constexpr uint32_t KOLM_MAP_ALL = 7;

// I/O flags of reads and writes.
using KOLMIOFlags = uint32_t;
constexpr KOLMIOFlags KOLM_IO_CLEAN_WRITE = 0x1;  // extents recorded without the dirty bit
// No extent lies in the blocks that start at or after the range's start (a write from the
// file's size on, with none past the size): the write looks none up there.
constexpr KOLMIOFlags KOLM_IO_NO_EXTENTS = 0x2;

// The embedded-data view of one file. `data` is owned by the wrapper.
struct KOLMFileValWrapper {
  bool embedded = false;
  uint64_t length = 0;
  uint8_t* data = nullptr;

  KOLMFileValWrapper() = default;
  KOLMFileValWrapper(const KOLMFileValWrapper&) = delete;
  KOLMFileValWrapper& operator=(const KOLMFileValWrapper&) = delete;
  ~KOLMFileValWrapper();

  // Takes the node shared and uses the size of the session's copy.
  TSK_ReturnStatus Init(uint64_t objId, KOLMLogical::Session* session, bool loadData);
  TSK_ReturnStatus Init(uint64_t objId, KOLMLogical::Session* session, uint64_t fileSize,
                        bool loadData);
};

// Blocks [first, first + count) in order, holes included; `mode` picks the
// extents listed (KOLM_MAP_*). The vector is cleared first.
TSK_ReturnStatus KOLMGetFileMapping(KOLMFSContext* server, KOLMLogical::Session* session,
                                    uint64_t objId, uint64_t firstBlk, uint64_t numBlks,
                                    uint32_t mode, std::vector<KOLMFileSysExt>* out);
// As KOLMGetFileMapping (whole extents, not cut to the range), with each
// listed extent's block address as its record stores it (0 for a hole).
TSK_ReturnStatus KOLMGetFileMappingAddrs(KOLMFSContext* server, KOLMLogical::Session* session,
                                         uint64_t objId, uint64_t firstBlk, uint64_t numBlks,
                                         uint32_t mode, std::vector<KOLMFileSysExt>* out,
                                         std::vector<uint64_t>* addrs);
// The mapped extents of the range (~0: to the end of the file), appended;
// `sharedOnly` keeps the shared blocks only: those counted above one and, in
// lite mode, whole records with the shared bit (KOLM_FSEXT_SHARED). *truncated
// when the maximum stopped the listing.
TSK_ReturnStatus KOLM_GetFileExt(KOLMFSContext* server, KOLMLogical::Session* session,
                                 uint64_t objId, uint64_t firstBlk, uint64_t numBlks,
                                 bool sharedOnly, uint64_t maxExtents,
                                 std::vector<KOLMFileSysExt>* out, bool* truncated);
// Byte ranges of dirty extents from the block of `offset` on, touching ones
// merged; in a session of its own.
TSK_ReturnStatus KOLMGetDirtyRanges(KOLMFSContext* server, const ZARNUUID& volume,
                                    uint64_t snapId, uint64_t objId, uint64_t offset,
                                    uint64_t maxRanges, std::vector<KOLMExtent>* out);
// Gives the range's holes (and, unless `unwritten`, its unwritten extents)
// blocks of their own; *blkDelta grows by the blocks allocated. With
// KOLM_IO_NO_EXTENTS the whole range is taken as one hole. Unless `unwritten`,
// `filled`, when given, gets the range's mapping after the fill, as
// KOLMGetFileMapping with KOLM_MAP_ALL lists it.
TSK_ReturnStatus KOLM_FillHole(KOLMFSContext* server, uint64_t objId, uint64_t firstBlk,
                               uint64_t numBlks, KOLMIOFlags flags, KOLMLogical::Session* session,
                               bool unwritten, int64_t* blkDelta,
                               std::vector<KOLMFileSysExt>* filled = nullptr);
TSK_ReturnStatus KOLMDeleteFileExtRecords(uint64_t objId, const std::vector<KOLMFileSysExt>& exts,
                                          KOLMLogical::Session* session, int64_t* blkDelta);
// Drops one count per listed extent; in lite mode none for one with
// KOLM_FSEXT_SHARED, whose blocks the trees sharing the leaf hold uncounted.
TSK_ReturnStatus KOLMReleaseFileExtRefs(uint64_t objId, const std::vector<KOLMFileSysExt>& exts,
                                        KOLMLogical::Session* session, KOLMFSContext* server);
// Frees at most `maxExtents` of the extents over [firstBlk, firstBlk + numBlks)
// (~0: to the end of the file): their records are deleted, their block
// references released, and `stat`, the session's copy of the file's stat
// record, loses their blocks. *blkDelta falls by the blocks freed;
// *truncated when the maximum left others.
TSK_ReturnStatus KOLMFreeFileExtents(KOLMFSContext* server, KOLMLogical::Session* session,
                                     uint64_t objId, uint64_t firstBlk, uint64_t numBlks,
                                     uint64_t maxExtents, KOLMFileSysTreeVal* stat,
                                     int64_t* blkDelta, bool* truncated);
// The extents that lie wholly past the size in the stat copy `stat`: a
// truncation broken off between its passes leaves them, and they go before
// the file grows over them or is cut again. At most `maxExtents` are freed as
// KOLMFreeFileExtents frees them; *more when others remain.
TSK_ReturnStatus KOLMFreeExtentsPastSize(KOLMFSContext* server, KOLMLogical::Session* session,
                                         uint64_t objId, KOLMFileSysTreeVal* stat,
                                         uint64_t maxExtents, int64_t* blkDelta, bool* more);
// Whether the file has an extent wholly past `size` bytes.
TSK_ReturnStatus KOLMHasExtentsPastSize(KOLMFSContext* server, KOLMLogical::Session* session,
                                        uint64_t objId, uint64_t size, bool* any);
// REQUIRES: length <= KOLMDefaultEmbeddingThreshold.
TSK_ReturnStatus KOLMInsertEmbeddedData(uint64_t objId, KOLMLogical::Session* session,
                                        const void* bytes, uint64_t length);
TSK_ReturnStatus KOLMWriteEmbeddedData(uint64_t objId, KOLMLogical::Session* session,
                                       KOLMFileValWrapper* wrapper, KOLMFileIOInfo* io);
TSK_ReturnStatus KOLMDeleteEmbeddedFileContent(uint64_t objId, KOLMLogical::Session* session);
TSK_ReturnStatus KOLMIsFileEmbedded(uint64_t objId, KOLMLogical::Session* session, bool* embedded);

// Test hook: stands in for LLog::Alloc in KOLM_FillHole (null: the log's).
using KOLMFillHoleAllocFn = TSK_ReturnStatus (*)(KOLMLogical::Session* session,
                                                 KOLMChunkStore* store, uint64_t numBlks,
                                                 KOLMLogicalAllocNS::Extent* out);
void KOLMSetFillHoleAllocFn(KOLMFillHoleAllocFn fn);
