// P9Conn's data requests: TREAD and TWRITE with the bytes in the frame,
// TREADX and TWRITEX through the client's pages, and the reads of the
// synthetic attributes and difference listings that a fid's properties
// name.

#include <algorithm>
#include <cerrno>
#include <string>

#include "kolm/fs/node.h"
#include "kolm/fs/xattr.h"
#include "kolm/p9/p9_conn.h"
#include "kolm/p9/p9_file_io.h"
#include "kolm/p9/p9_gux_context.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/global_id.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/zc_mem.h"
#include "kolm/server/server.h"
#include "kolm/volume/snap_differ.h"
#include "kolm/volume/vol_lib.h"

namespace {

// Smallest difference read.
constexpr uint64_t kMinDiffReadBytes = KOLMSnapDiffMinReadSize;

// The element array of a page-list descriptor, freed on every path.
class PageList {
 public:
  // The element array belongs to this object from here on. crossFd is only stored, so the caller's
  // hold on that descriptor must outlive it.
  PageList(const P9CmdTReadX& request, int crossFd) {
    KOLMInitFileIOInfoCmd(&info, request, crossFd);
  }
  ~PageList() { KOLMFree(info.buffer); }
  PageList(const PageList&) = delete;
  PageList& operator=(const PageList&) = delete;

  KOLMFileIOInfo info;
};

// Describes one contiguous buffer in this process, so no cross descriptor is needed (-1). The
// buffer stays the caller's: HandleRead passes its heap block, HandleWrite the bytes of the
// request.
KOLMFileIOInfo PlainIO(uint64_t offset, uint64_t length, void* buffer) {
  KOLMFileIOInfo io;
  io.offset = offset;
  io.length = length;
  io.mode = KOLMFileIOInfo::kPlain;
  io.crossFd = -1;
  io.buffer = buffer;
  return io;
}

// A hold on the cross descriptor of the connection's context, kept for the
// whole transfer; -1 without one.
KOLMCrossFdHold CrossFdOf(P9Conn* conn) {
  KOLMGuxContext* context = conn->GetVMContext();
  return context != nullptr ? context->HoldCrossFd() : KOLMCrossFdHold();
}

// Compares the whole type byte, not single bits. Both reads require this type, while the writes
// use RefusesData, which lets an attribute fid through whatever its type bits.
bool IsPlainFile(const P9FidDesc& desc) {
  return desc.qid.type == static_cast<uint8_t>(P9QidType::FILE);
}

// Directories and symbolic links take no writes of data.
bool RefusesData(const P9FidDesc& desc) {
  // One mask catches either kind. An attribute fid is exempt because its bytes go to XattrWrite
  // and not to the object's own data.
  const uint8_t kinds =
      static_cast<uint8_t>(P9QidType::DIR) | static_cast<uint8_t>(P9QidType::SYMLINK);
  return (desc.qid.type & kinds) != 0 && !P9FidIsXattr(desc);
}

}  // namespace

// Turns a request's page numbers into a zero-copy descriptor: each page becomes one element of
// P9_PAGE_SIZE bytes, and start becomes the offset into the first. The length is taken over
// without comparing it with the pages, so the handlers run P9ZeroCopyFits before they come here.
// The caller owns info->buffer afterwards and frees it with KOLMFree, as PageList does.
void KOLMInitFileIOInfoCmd(KOLMFileIOInfo* info, const P9CmdTReadX& request, int crossFd) {
  const uint32_t asked = request.npages;
  const uint32_t npages = std::min(asked, P9_MAX_PAGES);
  // A request with no pages still allocates one element, so the size asked for is never 0.
  auto* elems = static_cast<KOLMGuestMemElem*>(
      KOLMAlloc(std::max<size_t>(npages, 1) * sizeof(KOLMGuestMemElem)));
  for (uint32_t i = 0; i < npages; i++) {
    elems[i].addr = request.pages[i] * P9_PAGE_SIZE;
    elems[i].length = P9_PAGE_SIZE;
  }
  *info = KOLMFileIOInfo{};
  info->mode = KOLMFileIOInfo::kZeroCopy;
  info->firstElem = 0;
  info->elemOffset = request.start;
  info->offset = request.off;
  info->length = request.size;
  info->crossFd = crossFd;
  info->buffer = elems;
}

// True when the request's bytes lie within its pages. The product is made in 64 bits, and start is
// subtracted from room only once room >= start is known, so neither step can wrap. Three pages and
// a start of 100 allow a size of up to three pages less 100 bytes; no pages allow only start 0
// with size 0.
bool P9ZeroCopyFits(const P9CmdTReadX& request) {
  if (request.start >= P9_PAGE_SIZE || request.npages > P9_MAX_PAGES) {
    return false;
  }
  const uint64_t room = uint64_t{request.npages} * P9_PAGE_SIZE;
  return room >= request.start && request.size <= room - request.start;
}

bool P9FidIsXattr(const P9FidDesc& desc) { return (desc.prop.flags2 & P9_FID_PROP2_XATTR) != 0; }

bool P9FidRefusesWrites(const P9FidDesc& desc) {
  return desc.volHandle.SnapID() != 0 || desc.objId == KOLM_NEXT_SNAP_ID_OBJ_ID ||
         (desc.prop.flags & P9_FID_PROP_SNAPDIFF_CTX) != 0;
}

// Serves the framed and the zero-copy read alike: info says where the bytes go, and *count is what
// the reply reports, 0 until everything has succeeded.
TSK_ReturnStatus P9Conn::HandleDiffRead(const P9FidDesc& fidDesc, uint32_t /*fid*/,
                                        KOLMFileIOInfo* info, uint64_t* count) {
  *count = 0;
  // The listing is read at offset 0 only: each such read takes the next
  // page, and a read elsewhere is the end of the file.
  if (info->offset != 0) {
    return TSK_OK;
  }
  // An offset past 0 ends the listing, so the rest of a page could not be fetched by a second
  // read. Too small a buffer is therefore an error and not a short read.
  if (info->length < kMinDiffReadBytes) {
    Log("9PCONN: %s: %u bytes required for snapshot diff vs size %lu\n", server->GetName(),
        static_cast<unsigned>(kMinDiffReadBytes), info->length);
    return TSK_BUFFER_TOO_SMALL;
  }
  // A page is held in memory whole: a larger request gets the largest page
  // and, zero-copy, zeros after it.
  const uint64_t readSize = std::min<uint64_t>(info->length, KOLMSnapDiffMaxReadSize);
  KOLMSnapshotDiffer differ(server, fidDesc.volHandle, readSize);
  TSK_ReturnStatus status = differ.ReadSnapDiff(fidDesc.prop.ctx);
  if (status != TSK_OK) {
    return status;
  }
  const std::string& page = differ.page();
  const uint64_t pageBytes = std::min<uint64_t>(page.size(), info->length);
  if (!KOLMZCMemCopy(info, const_cast<char*>(page.data()), pageBytes, false)) {
    return TSK_IO_ERROR;
  }
  uint64_t n = pageBytes;
  // A zero-copy read always fills and reports the whole request.
  if (info->mode == KOLMFileIOInfo::kZeroCopy && n < info->length) {
    // The advance is made on a copy, so it does not move *info. If a 65536-byte request gets a
    // 10000-byte page, 55536 zero bytes follow it and 65536 is reported; a plain read of that page
    // reports 10000.
    KOLMFileIOInfo rest = *info;
    KOLMAdvanceIO(&rest, n);
    if (!KOLMZCMemZero(&rest, info->length - n)) {
      return TSK_IO_ERROR;
    }
    n = info->length;
  }
  *count = n;
  return TSK_OK;
}

// Answers a TREAD from a heap buffer that the reply points to. The fid's flags choose the source
// and the first match wins; with none set, the object's data or attribute is read. Failures go
// into the reply through FailCmdErrno and the method still returns TSK_OK, so its return value
// does not tell whether the read worked.
TSK_ReturnStatus P9Conn::HandleRead(const P9CmdDesc* request, P9CmdDesc* reply) {
  P9AddStat(KOLMStat_ReadCount, 1);
  ScopedTime timer(KOLMStat_ReadTimeNSec);
  const P9CmdTRead& req = request->body.tread;
  P9FidDesc desc;
  if (!GetFidDescOrFail(request, req.fid, &desc, reply)) {
    return TSK_OK;
  }
  if (!IsPlainFile(desc) || req.count > P9_MAX_READ_COUNT) {
    FailCmdErrno(request, EINVAL, reply);
    return TSK_OK;
  }
  // RREAD's body is the count and the data: a larger request reads short.
  const uint32_t room = reply->maxReplyBody > 4 ? reply->maxReplyBody - 4 : 0;
  const uint32_t asked = req.count;
  const uint32_t count = std::min(asked, room);
  const uint64_t offset = req.offset;
  // At least one byte is allocated, so a count of 0 still has a buffer. It is freed here only on
  // failure; on success it goes out with the reply.
  char* buffer = static_cast<char*>(KOLMAlloc(std::max<uint32_t>(count, 1)));
  const uint8_t flags = desc.prop.flags;
  const KOLMSnapDiffCtx& ctx = desc.prop.ctx;
  uint64_t n = 0;
  TSK_ReturnStatus status = TSK_OK;
  if ((flags & KOLMFidProp::kNameList) != 0) {
    status = desc.volHandle.XattrBuildList(desc.rwObjId, count, offset, buffer, &n);
  } else if ((flags & KOLMFidProp::kGlobalId) != 0) {
    if ((flags & P9_FID_PROP_SNAPDIFF_CTX) != 0) {
      KOLMGlobalId id;
      id.volumeId = desc.volHandle.Volume();
      // Both snapshot ids share one 64-bit field, the first in the upper half: 3 and 5 give
      // 0x300000005. The bit added to the object id below keeps the result apart from startObjid
      // itself.
      id.snapId = (ctx.snapId1 << 32) | ctx.snapId2;
      id.objId = ctx.startObjid | KOLM_SYNTHETIC_OBJ_BIT;
      status = KOLM_XattrGlobalId(id, count, offset, buffer, &n);
    } else {
      // Offset comes before count in this call, the reverse of the calls around it. Both are
      // integers, so a swap would compile silently.
      status = desc.volHandle.XattrGlobalId(desc.rwObjId, offset, count, buffer, &n);
    }
  } else if ((flags & KOLMFidProp::kSnapDiffHandle) != 0) {
    status = KOLMFillBuffer(ctx.ToString(desc.volHandle.Volume()), KOLMSnapDiffCtx::kHandleLength,
                            buffer, offset, count, &n);
  } else if ((flags & KOLMFidProp::kSnapDiffInode) != 0) {
    std::string text;
    status = ctx.InodeString(server, desc.volHandle, &text);
    if (status == TSK_OK) {
      status = KOLMFillBuffer(text, 16, buffer, offset, count, &n);
    }
  } else if ((flags & (P9_FID_PROP_SNAPDIFF_CTX | KOLMFidProp::kSnapDiffData)) != 0) {
    KOLMFileIOInfo io = PlainIO(offset, count, buffer);
    status = HandleDiffRead(desc, req.fid, &io, &n);
  } else if ((flags & KOLMFidProp::kDirNameFirst) != 0) {
    status = desc.volHandle.XattrDirNameFirst(desc.rwObjId, count, offset, buffer, &n);
  } else if ((flags & KOLMFidProp::kReadDirPlus) != 0) {
    status = desc.volHandle.XattrReadDirPlus(desc.rwObjId, desc.prop.cookie, count, offset, buffer,
                                             &n);
  } else {
    KOLMFileIOInfo io = PlainIO(offset, count, buffer);
    status = desc.volHandle.Read(desc.rwObjId, &io, &n, P9FidIsXattr(desc), false, false);
  }
  if (status != TSK_OK) {
    KOLMFree(buffer);
    FailCmdErrno(request, KOLMWrapStatus(status), reply);
    return TSK_OK;
  }
  n = std::min<uint64_t>(n, count);
  reply->body.rread.count = static_cast<uint32_t>(n);
  reply->body.rread.data = reinterpret_cast<const uint8_t*>(buffer);
  P9AddStat(KOLMStat_ReadByteCount, n);
  return TSK_OK;
}

TSK_ReturnStatus P9Conn::HandleReadX(const P9CmdDesc* request, P9CmdDesc* reply) {
  // Declared before the page list so that it is destroyed after it: the descriptor stays held
  // through the transfers below and on each return path.
  const KOLMCrossFdHold crossFd = CrossFdOf(this);
  P9AddStat(KOLMStat_ReadXCount, 1);
  ScopedTime timer(KOLMStat_ReadXTimeNSec);
  const P9CmdTReadX& req = *request->body.treadx;
  P9FidDesc desc;
  if (!GetFidDescOrFail(request, req.fid, &desc, reply)) {
    return TSK_OK;
  }
  // Refused before any of the client's memory is touched.
  if (!IsPlainFile(desc) || !P9ZeroCopyFits(req)) {
    FailCmdErrno(request, EINVAL, reply);
    return TSK_OK;
  }
  const uint8_t flags = desc.prop.flags;
  PageList pages(req, crossFd.fd());
  uint64_t n = 0;
  TSK_ReturnStatus status = TSK_OK;
  if ((flags & (P9_FID_PROP_SNAPDIFF_CTX | KOLMFidProp::kSnapDiffData)) != 0) {
    status = HandleDiffRead(desc, req.fid, &pages.info, &n);
  } else if ((flags & KOLMFidProp::kReadDirPlus) != 0) {
    // Formatted here first, then copied into the pages.
    const uint32_t size = req.size;
    // Zeroed memory, so bytes the formatter skips cannot carry old heap contents to the client.
    char* buffer = static_cast<char*>(KOLMCalloc(std::max<uint32_t>(size, 1), 1));
    status = desc.volHandle.XattrReadDirPlus(desc.rwObjId, desc.prop.cookie, req.size, req.off,
                                             buffer, &n);
    n = std::min<uint64_t>(n, size);
    if (status == TSK_OK && !KOLMZCMemCopy(&pages.info, buffer, n, false)) {
      status = TSK_IO_ERROR;
    }
    KOLMFree(buffer);
  } else if ((flags & (KOLMFidProp::kSnapDiffHandle | KOLMFidProp::kSnapDiffInode)) != 0) {
    // The 90-byte handle and 16-byte inode attributes have no zero-copy form.
    FailCmdErrno(request, EINVAL, reply);
    return TSK_OK;
  } else {
    // Name lists, global ids and first names read their rwObjId here too.
    status = desc.volHandle.Read(desc.rwObjId, &pages.info, &n, P9FidIsXattr(desc), false, false);
  }
  if (status != TSK_OK) {
    FailCmdErrno(request, KOLMWrapStatus(status), reply);
    return TSK_OK;
  }
  reply->body.rcount.count = static_cast<uint32_t>(n);
  P9AddStat(KOLMStat_ReadXByteCount, n);
  return TSK_OK;
}

// Hands the request's bytes to the volume without a copy made here. Success is reported for the
// whole count, since neither write call gives back a byte count.
TSK_ReturnStatus P9Conn::HandleWrite(const P9CmdDesc* request, P9CmdDesc* reply) {
  P9AddStat(KOLMStat_WriteCount, 1);
  ScopedTime timer(KOLMStat_WriteTimeNSec);
  const P9CmdTWrite& req = request->body.twrite;
  P9FidDesc desc;
  if (!GetWritableFidDescOrFail(request, req.fid, &desc, reply)) {
    return TSK_OK;
  }
  if (RefusesData(desc)) {
    FailCmdErrno(request, EINVAL, reply);
    return TSK_OK;
  }
  KOLMFileIOInfo io = PlainIO(req.offset, req.count, const_cast<uint8_t*>(req.data));
  TSK_ReturnStatus status = P9FidIsXattr(desc)
                                ? desc.volHandle.XattrWrite(desc.objId, desc.rwObjId, &io)
                                : desc.volHandle.Write(desc.rwObjId, &io, false, false);
  // For a fid opened for synchronous writes the reply must not go out before the data is durable.
  // If MakeDurable fails, the client gets an error although the write itself has been applied.
  if (status == TSK_OK && desc.syncIO) {
    status = MakeDurable();
  }
  if (status != TSK_OK) {
    FailCmdErrno(request, KOLMWrapStatus(status), reply);
    return TSK_OK;
  }
  reply->body.rcount.count = req.count;
  P9AddStat(KOLMStat_WriteByteCount, req.count);
  return TSK_OK;
}

TSK_ReturnStatus P9Conn::HandleWriteX(const P9CmdDesc* request, P9CmdDesc* reply) {
  const KOLMCrossFdHold crossFd = CrossFdOf(this);
  P9AddStat(KOLMStat_WriteXCount, 1);
  ScopedTime timer(KOLMStat_WriteXTimeNSec);
  // A TWRITEX arrives in the same body member as a TREADX, which is why P9ZeroCopyFits and
  // PageList accept it as it is.
  const P9CmdTWriteX& req = *request->body.treadx;
  P9FidDesc desc;
  if (!GetWritableFidDescOrFail(request, req.fid, &desc, reply)) {
    return TSK_OK;
  }
  if (RefusesData(desc) || !P9ZeroCopyFits(req)) {
    FailCmdErrno(request, EINVAL, reply);
    return TSK_OK;
  }
  PageList pages(req, crossFd.fd());
  TSK_ReturnStatus status = P9FidIsXattr(desc)
                                ? desc.volHandle.XattrWrite(desc.objId, desc.rwObjId, &pages.info)
                                : desc.volHandle.Write(desc.rwObjId, &pages.info, false, false);
  if (status == TSK_OK && desc.syncIO) {
    status = MakeDurable();
  }
  if (status != TSK_OK) {
    FailCmdErrno(request, KOLMWrapStatus(status), reply);
    return TSK_OK;
  }
  reply->body.rcount.count = req.size;
  P9AddStat(KOLMStat_WriteXByteCount, req.size);
  return TSK_OK;
}
