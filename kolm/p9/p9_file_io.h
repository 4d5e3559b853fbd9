// What the 9P data and attribute handlers share: the page-list I/O
// descriptor of TREADX and TWRITEX, the zero-copy limits, the fid property
// bits they test, the attribute fields a getattr fills, and the per-manager
// statistics counters they add to. Plain functions; thread-safe.
#pragma once

#include <cstdint>

#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/fiber_aio.h"

struct P9FidDesc;

// Second flag byte of a fid's properties: an extended-attribute fid (made
// by TXATTRWALK or TXATTRCREATE), whose data object is rwObjId.
constexpr uint8_t P9_FID_PROP2_XATTR = 0x02;

// Largest TREAD.
constexpr uint32_t P9_MAX_READ_COUNT = 65536;
// The fields of RGETATTR the volume layer fills: mode, nlink, uid, gid,
// rdev, atime, mtime, ctime, ino (the qid), size, blocks, btime, gen; not
// data_version.
constexpr uint64_t P9_GETATTR_FILLED = 0x1fff;
// TLOPEN's flags (the Linux open flags): the access mode bits, create,
// exclusive, truncate, directory.
constexpr uint32_t P9_LOPEN_ACCMODE = 03;
constexpr uint32_t P9_LOPEN_CREATE = 0100;
constexpr uint32_t P9_LOPEN_EXCL = 0200;
constexpr uint32_t P9_LOPEN_TRUNC = 01000;
constexpr uint32_t P9_LOPEN_DIRECTORY = 0200000;
// Synchronous writes: O_DSYNC, and the bit O_SYNC adds to it.
constexpr uint32_t P9_LOPEN_DSYNC = 010000;
constexpr uint32_t P9_LOPEN_SYNC = 04000000;
// TLOCK's reclaim flag.
constexpr uint32_t P9_LOCK_FLAG_RECLAIM = 2;

// The difference pseudo-file's attributes: a regular file readable by all,
// one link, 64 KiB.
constexpr uint32_t P9_SNAPDIFF_FILE_MODE = 33060;
constexpr uint64_t KOLMDefaultSnapdiffFileSize = 65536;

// The page-list descriptor of a TREADX or TWRITEX: offset off, length size,
// the data from byte `start` of the first page, one 4096-byte element per
// page of the request (in its order) in a KOLMAlloc array that the caller
// frees with KOLMFree(info->buffer).
void KOLMInitFileIOInfoCmd(KOLMFileIOInfo* info, const P9CmdTReadX& request, int crossFd);
// The request's pages hold its size from its start: start below one page
// and size at most npages pages less start.
bool P9ZeroCopyFits(const P9CmdTReadX& request);

// Whether writes through the fid are refused (EACCES): a snapshot, the
// next-snapshot-id file, a difference pseudo-file.
bool P9FidRefusesWrites(const P9FidDesc& desc);
bool P9FidIsXattr(const P9FidDesc& desc);

// Adds to a statistics counter of the calling fiber manager; nothing off the
// managers' threads.
inline void P9AddStat(uint32_t counter, uint64_t n) {
  if (KOLMFiber_OnManagerThread()) {
    KOLMGetStatCounters(-1)[counter] += n;
  }
}
