// KOLM9PUtil: builders of single, ready-to-send 9P frames, and the tag rule
// of the proxy. Each builder returns a new frame whose buffer holds the
// encoded message (its descriptor decoded, its time stamp the end of the
// build), or null when an argument breaks the protocol's limits: a name over
// 255 bytes is refused, never cut (a cut name would name another file).
// Counts must fit the catalogue and at most P9_MAX_CLAIM_TAGS tags are
// passed. No shared state: safe from any thread.
//
// The attach-name helpers that need the volume locator live in
// kolm/p9/p9_aname.h.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kolm/p9/wire/p9_frame.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/uuid.h"

namespace KOLM9PUtil {

constexpr uint32_t kNoFid = 0xFFFFFFFF;
// The longest name a frame carries.
constexpr size_t kMaxNameLength = P9_NAME_SIZE - 1;

using FramePtr = std::unique_ptr<KOLM9PFrame>;

// flags: 1 when `create`, plus 2 when `replace`.
FramePtr GenerateTXAttrCreate(uint16_t tag, uint32_t fid, uint64_t size, bool create, bool replace,
                              const char* name);
FramePtr GenerateTXAttrWalk(uint16_t tag, uint32_t fid, uint32_t newfid, const char* name);
FramePtr GenerateTReadlink(uint16_t tag, uint32_t fid);
FramePtr GenerateTReadDir(uint16_t tag, uint32_t fid, uint64_t offset, uint32_t count);
FramePtr GenerateTRead(uint32_t fid, uint16_t tag, uint64_t offset, uint32_t count);
// Copies count bytes of data into the frame.
FramePtr GenerateTWrite(uint32_t fid, uint16_t tag, uint64_t offset, uint32_t count,
                        const uint8_t* data);
// Tag NOTAG, afid NOFID, empty uname, n_uname 0; the aname is the root's
// UUID text followed by ":management" or ":default".
FramePtr GenerateTAttach(const ZARNUUID& root, uint32_t fid, bool management);
// Mode 0x41ED (a directory, 755), gid 0.
FramePtr GenerateTMkdir(uint16_t tag, uint32_t dfid, const char* name);
// One name, or none (a clone) for an empty name.
FramePtr GenerateTWalk(uint16_t tag, uint32_t fid, uint32_t newfid, const char* name);
// Version text of protocol 0 to 3, "unknown-9p-protocol" for any other.
FramePtr GenerateTVersion(uint32_t protocol, uint32_t msize);
// msize cut to 65536; the request's version text.
FramePtr GenerateRVersion(const P9CmdTVersion& request, uint16_t tag);
FramePtr GenerateRSetRootMCS(uint16_t tag);
FramePtr GenerateRShmMap(uint16_t tag);
FramePtr GenerateRShmUnmap(uint16_t tag);
FramePtr GenerateRFlush(uint16_t tag);
FramePtr GenerateTFSync(uint16_t tag, uint32_t fid);
FramePtr GenerateRLError(uint16_t tag, uint32_t errnoValue);
FramePtr GenerateTFlush(uint16_t tag, uint16_t oldtag);
// Tag NOTAG; the tags in list order.
FramePtr GenerateTClaimTags(const std::vector<uint16_t>& tags);
// Tag NOTAG; flags 0x200 (AT_REMOVEDIR) when rmdir.
FramePtr GenerateTUnlink(uint32_t dirfid, bool rmdir, const char* name);
// Tag NOTAG; mode 0x81ED (a regular file, 755), gid 0, flags 0.
FramePtr GenerateTLCreate(uint32_t fid, const char* name);
FramePtr GenerateTClunk(uint16_t tag, uint32_t fid);
FramePtr GenerateRClunk(uint16_t tag);

// Whether a request of this type, once answered, keeps its tag in the
// owning server's replay record until a TCLAIMTAGS releases it: false for
// the 17 requests that change nothing or record no outcome, true for every
// other byte value.
bool OpNeedsClaimTags(uint8_t type);

}  // namespace KOLM9PUtil
