// Reading and writing file data between a caller's I/O descriptor and a file
// of a volume snapshot: byte-range locks, embedded files and their
// conversion to extents, the block path through the data cache or batched
// asynchronous I/O, copy-on-write of shared blocks, preallocation, unmap,
// file clone and symbolic-link targets. All but KOLMWrite run inside the
// caller's session; KOLMWrite opens and ends its own.
#pragma once

#include <cstdint>
#include <string>

#include "kolm/fs/file_data.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/fs_node_cache.h"

class KOLMFSContext;
class KOLMChunkStore;

namespace KOLMLogical {
class Session;
}

// The length of object 6's text as reads see it.
constexpr uint64_t KOLM_NEXT_SNAP_ID_SIZE = 64;
// Longest symbolic-link target.
constexpr uint64_t KOLM_MAX_SYMLINK_TARGET = 4096;

// KOLMWrite, KOLMWriteWithTxn and KOLMReadWithTxn leave the caller's
// descriptor as it was; the calls below them advance the one they are given.
// A write descriptor without a buffer only allocates its range, as blocks
// that read as zeros until written (the preallocate flag asks for that and
// has no other effect there); one with a buffer is written.
// KOLMWrite starts its session again after an allocation conflict
// (TSK_WOULD_BLOCK), a few times.
TSK_ReturnStatus KOLMWrite(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                           uint64_t objId, KOLMFileIOInfo* io, KOLMIOFlags flags,
                           bool preallocate);
// blkDelta may be null. TSK_LIMIT_EXCEEDED (0x0bad0006) before any data
// moved: extents left past the size were freed up to the unmap limit; commit
// and call again.
TSK_ReturnStatus KOLMWriteWithTxn(KOLMFSContext* server, KOLMLogical::Session* session,
                                  uint64_t objId, KOLMFileIOInfo* io, KOLMIOFlags flags,
                                  bool preallocate, int64_t* blkDelta);
TSK_ReturnStatus KOLMWriteInt(KOLMFSContext* server, KOLMLogical::Session* session,
                              KOLMFSNodeCache::Entry* node, KOLMFileIOInfo* io, KOLMIOFlags flags,
                              bool preallocate, int64_t* blkDelta);
TSK_ReturnStatus KOLMReadWithTxn(KOLMFSContext* server, KOLMLogical::Session* session,
                                 uint64_t objId, KOLMFileIOInfo* io, uint64_t* bytesRead);
TSK_ReturnStatus KOLMReadWrite(KOLMFSContext* server, uint64_t objId,
                               KOLMLogical::Session* session, bool write, KOLMFileIOInfo* io,
                               KOLMIOFlags flags, bool preallocate, int64_t* blkDelta);
TSK_ReturnStatus KOLMReadWriteRange(KOLMFSContext* server, uint64_t objId,
                                    KOLMLogical::Session* session, bool write, KOLMFileIOInfo* io,
                                    KOLMIOFlags flags, bool preallocate, int64_t* blkDelta);
TSK_ReturnStatus KOLMReadWritePartialBlock(KOLMFSContext* server, uint64_t objId,
                                           KOLMLogical::Session* session, bool write,
                                           KOLMFileIOInfo* io, KOLMIOFlags flags,
                                           bool preallocate, int64_t* blkDelta);
TSK_ReturnStatus KOLMReadWriteBlocks(KOLMFSContext* server, uint64_t objId,
                                     KOLMLogical::Session* session, bool write, KOLMFileIOInfo* io,
                                     KOLMIOFlags flags, bool preallocate, int64_t* blkDelta);
TSK_ReturnStatus KOLMUnembedAndWrite(KOLMFSContext* server, uint64_t objId,
                                     KOLMFileValWrapper* wrapper, KOLMLogical::Session* session,
                                     KOLMFileIOInfo* io, KOLMIOFlags flags, bool preallocate,
                                     int64_t* blkDelta);
TSK_ReturnStatus KOLMGetSymlinkTarget(KOLMFSContext* server, KOLMLogical::Session* session,
                                      uint64_t objId, std::string* target);
TSK_ReturnStatus KOLMUnmap(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                           KOLMLogical::Session* session, uint64_t objId, uint64_t offset,
                           uint64_t length);
// TSK_LIMIT_EXCEEDED (0x0bad0006) when the extent limit stopped it: commit
// and call again for the rest.
TSK_ReturnStatus KOLM_UnmapHelper(KOLMFSContext* server, KOLMLogical::Session* session,
                                  KOLMFSNodeCache::Entry* node, uint64_t offset, uint64_t length,
                                  uint64_t* freedBlks);
// Zeroes the bytes of the file's last block from its size up to `upTo` (at
// most to the block's end) when that block holds data: a truncation leaves
// them as they were, beyond the size, and whatever grows the file over them
// zeroes them first. The size rises to the end of the zeros; *blkDelta (the
// node's blocks already follow) counts blocks a copy-on-write allocated.
// REQUIRES: the node held exclusive by the session.
TSK_ReturnStatus KOLMZeroPastSize(KOLMFSContext* server, KOLMLogical::Session* session,
                                  KOLMFSNodeCache::Entry* node, uint64_t upTo, int64_t* blkDelta);
// Lite mode: the blocks of [blk, blk + n) without a count record have one holder,
// uncounted; they gain that count, so that a second holder's on top makes two.
TSK_ReturnStatus KOLMCountUncountedHolder(KOLMLogical::Session* session, KOLMChunkStore* store,
                                          uint64_t blk, uint64_t n);
// Gives the empty regular file dstObjId the size, blocks and data of srcObjId:
// each extent is copied clean and takes one more count of its blocks, so that
// copy-on-write on either side leaves the other's bytes; an embedded record is
// copied as it is.
TSK_ReturnStatus KOLMCloneFile(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                               KOLMLogical::Session* session, uint64_t srcObjId,
                               uint64_t dstObjId);

// A range the file-data calls accept: offset + length within 2^64 and both
// below 2^63.
bool KOLMIsValidFileRange(uint64_t offset, uint64_t length);
