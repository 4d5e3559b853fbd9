// P9Conn's shared-memory commands that move data through the client's
// pages: TREADX, TWRITEX, TSYMLINKX, TXATTRSETX, TXATTRGETX, TREADDIRX and
// TREADLINKX. Each works on the server's copy of the command (cmd->bytes):
// the request fields are read from it, the reply fields written into it,
// and the pages it lists are reached through the cross descriptor the
// command holds. Buffer fields are checked before any page is touched.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "kolm/fs/xattr.h"
#include "kolm/p9/p9_conn.h"
#include "kolm/p9/p9_file_io.h"
#include "kolm/p9/p9_gux_context.h"
#include "kolm/p9/p9_shm_cmd.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/zc_mem.h"

namespace {

// Field offsets from the command's start.
constexpr uint32_t kIoFidAt = 19;  // TREADX, TWRITEX
constexpr uint32_t kIoStartAt = 35;
constexpr uint32_t kIoNpagesAt = 39;

constexpr uint32_t kSymFidAt = 19;  // TSYMLINKX
constexpr uint32_t kSymNameAt = 23;
constexpr uint32_t kSymGidAt = 279;
constexpr uint32_t kSymLengthAt = 283;
constexpr uint32_t kSymStartAt = 287;
constexpr uint32_t kSymNpagesAt = 291;
constexpr uint32_t kSymQidAt = 8487;

constexpr uint32_t kXsetFidAt = 19;  // TXATTRSETX
constexpr uint32_t kXsetNameAt = 23;
constexpr uint32_t kXsetFlagsAt = 279;
constexpr uint32_t kXsetLengthAt = 283;
constexpr uint32_t kXsetStartAt = 291;
constexpr uint32_t kXsetNpagesAt = 295;

constexpr uint32_t kXgetFidAt = 19;  // TXATTRGETX
constexpr uint32_t kXgetNameAt = 23;
constexpr uint32_t kXgetLengthAt = 279;
constexpr uint32_t kXgetStartAt = 287;
constexpr uint32_t kXgetNpagesAt = 291;
constexpr uint32_t kXgetSizeAt = 8487;

constexpr uint32_t kDirFidAt = 19;  // TREADDIRX
constexpr uint32_t kDirOffsetAt = 23;
constexpr uint32_t kDirCountAt = 31;
constexpr uint32_t kDirStartAt = 35;
constexpr uint32_t kDirNpagesAt = 39;
constexpr uint32_t kDirBytesAt = 2091;
constexpr uint32_t kDirEntriesAt = 2095;

constexpr uint32_t kLinkFidAt = 19;  // TREADLINKX
constexpr uint32_t kLinkLengthAt = 23;
constexpr uint32_t kLinkStartAt = 27;

constexpr uint8_t kQidFile = static_cast<uint8_t>(P9QidType::FILE);
constexpr uint8_t kQidSymlink = static_cast<uint8_t>(P9QidType::SYMLINK);

template <typename T>
T Get(const P9ShmCmd* cmd, uint32_t at) {
  T v;
  std::memcpy(&v, cmd->bytes + at, sizeof(v));
  return v;
}

template <typename T>
void Put(P9ShmCmd* cmd, uint32_t at, T v) {
  std::memcpy(cmd->bytes + at, &v, sizeof(v));
}

// The command's guest-memory buffer, its element array freed on every
// path. `fits`: the buffer fields passed the checks (the page list within
// its room, start within the first page, the data within the pages); an
// empty buffer, length 0 without pages, passes and names no memory.
class ShmBuffer {
 public:
  ShmBuffer(const P9ShmCmd* cmd, uint64_t length, uint32_t startAt, uint32_t npagesAt) {
    elems_ = KOLMInitFileIOInfoShmCmd(&info, cmd->bytes, cmd->extent, cmd->crossFd.fd());
    if (elems_ != nullptr) {
      fits = true;
      return;
    }
    const uint32_t start = Get<uint32_t>(cmd, startAt);
    const uint32_t npages = Get<uint32_t>(cmd, npagesAt);
    fits = length == 0 && npages == 0 && start < KOLM_GUEST_ELEM_SIZE;
  }
  ~ShmBuffer() { KOLMFree(elems_); }
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;

  KOLMFileIOInfo info;
  bool fits = false;

 private:
  KOLMGuestMemElem* elems_ = nullptr;
};

// A name field of the command as it came: the workers refuse one without
// an end within its 256 bytes (P9NameFits).
void CopyName(const P9ShmCmd* cmd, uint32_t at, char* name) {
  std::memcpy(name, cmd->bytes + at, P9_NAME_SIZE);
}

}  // namespace

void P9Conn::HandleShmReadX(P9ShmCmd* cmd) {
  P9FidDesc desc;
  if (!GetFidDesc(Get<uint32_t>(cmd, kIoFidAt), &desc, &cmd->err, false)) {
    return;
  }
  // Only a plain file's own data: attribute fids and difference files have
  // no zero-copy reading here.
  const bool attribute = P9FidIsXattr(desc) || desc.prop.flags != 0 || desc.rwObjId != desc.objId ||
                         !desc.xattrName.empty();
  if (desc.qid.type != kQidFile || attribute) {
    cmd->err = EINVAL;
    return;
  }
  const uint32_t size = Get<uint32_t>(cmd, P9_SHM_RW_SIZE_AT);
  ShmBuffer buffer(cmd, size, kIoStartAt, kIoNpagesAt);
  if (!buffer.fits) {
    cmd->err = EINVAL;
    return;
  }
  uint64_t n = 0;
  if (size != 0) {
    const TSK_ReturnStatus status =
        desc.volHandle.Read(desc.rwObjId, &buffer.info, &n, false, false, false);
    if (status != TSK_OK) {
      cmd->err = KOLMWrapStatus(status);
      return;
    }
  }
  Put<uint32_t>(cmd, P9_SHM_RW_COUNT_AT, static_cast<uint32_t>(std::min<uint64_t>(n, size)));
}

void P9Conn::HandleShmWriteX(P9ShmCmd* cmd) {
  P9FidDesc desc;
  if (!GetFidDesc(Get<uint32_t>(cmd, kIoFidAt), &desc, &cmd->err, false)) {
    return;
  }
  // As a frame's TWRITEX: an attribute fid writes its pending value, and
  // keeps the qid of its object.
  if (desc.qid.type != kQidFile && !P9FidIsXattr(desc)) {
    cmd->err = EINVAL;
    return;
  }
  if (P9FidRefusesWrites(desc)) {
    cmd->err = EACCES;
    return;
  }
  const uint32_t size = Get<uint32_t>(cmd, P9_SHM_RW_SIZE_AT);
  ShmBuffer buffer(cmd, size, kIoStartAt, kIoNpagesAt);
  if (!buffer.fits) {
    cmd->err = EINVAL;
    return;
  }
  if (size != 0) {
    TSK_ReturnStatus status =
        P9FidIsXattr(desc) ? desc.volHandle.XattrWrite(desc.objId, desc.rwObjId, &buffer.info)
                           : desc.volHandle.Write(desc.rwObjId, &buffer.info, false, false);
    if (status == TSK_OK && desc.syncIO) {
      status = MakeDurable();
    }
    if (status != TSK_OK) {
      cmd->err = KOLMWrapStatus(status);
      return;
    }
  }
  Put<uint32_t>(cmd, P9_SHM_RW_COUNT_AT, size);
}

void P9Conn::HandleShmSymlinkX(P9ShmCmd* cmd) {
  const uint32_t length = Get<uint32_t>(cmd, kSymLengthAt);
  // The target and its terminator fit the record.
  if (length >= P9_SYMTGT_SIZE) {
    cmd->err = EINVAL;
    return;
  }
  ShmBuffer buffer(cmd, length, kSymStartAt, kSymNpagesAt);
  if (!buffer.fits) {
    cmd->err = EINVAL;
    return;
  }
  auto symlink = std::make_unique<P9CmdTSymlink>();
  if (!KOLMZCMemCopy(&buffer.info, symlink->symtgt, length, true)) {
    cmd->err = EIO;
    return;
  }
  symlink->symtgt[length] = '\0';
  symlink->fid = Get<uint32_t>(cmd, kSymFidAt);
  CopyName(cmd, kSymNameAt, symlink->name);
  symlink->gid = Get<uint32_t>(cmd, kSymGidAt);
  P9CmdRSymlink reply{};
  HandleSymlinkLocal(*symlink, &reply, cmd->tag, &cmd->err);
  if (cmd->err == 0) {
    std::memcpy(cmd->bytes + kSymQidAt, &reply, sizeof(reply));
  }
}

void P9Conn::HandleShmXattrSetX(P9ShmCmd* cmd) {
  cmd->err = 0;
  const uint64_t length = Get<uint64_t>(cmd, kXsetLengthAt);
  ShmBuffer buffer(cmd, length, kXsetStartAt, kXsetNpagesAt);
  if (!buffer.fits) {
    cmd->err = EINVAL;
    return;
  }
  // Refused as the volume layer refuses it, before anything is allocated.
  if (length > KOLM_XATTR_MAX_VALUE_SIZE) {
    cmd->err = E2BIG;
    return;
  }
  uint8_t* value = static_cast<uint8_t*>(KOLMAlloc(std::max<uint64_t>(length, 1)));
  if (!KOLMZCMemCopy(&buffer.info, value, length, true)) {
    KOLMFree(value);
    cmd->err = EPERM;
    return;
  }
  P9CmdTXAttrSet set{};
  set.fid = Get<uint32_t>(cmd, kXsetFidAt);
  CopyName(cmd, kXsetNameAt, set.name);
  set.attr_size = length;
  set.flags = Get<uint32_t>(cmd, kXsetFlagsAt);
  set.reserved = 0;
  set.value = value;
  int err = 0;
  HandleExtAttrSetLocal(set, &err);
  cmd->err = err;
  KOLMFree(value);
}

void P9Conn::HandleShmXattrGetX(P9ShmCmd* cmd) {
  cmd->err = 0;
  const uint64_t length = Get<uint64_t>(cmd, kXgetLengthAt);
  ShmBuffer buffer(cmd, length, kXgetStartAt, kXgetNpagesAt);
  if (!buffer.fits) {
    cmd->err = EINVAL;
    return;
  }
  P9FidDesc desc;
  if (!GetFidDesc(Get<uint32_t>(cmd, kXgetFidAt), &desc, &cmd->err, false)) {
    return;
  }
  char name[P9_NAME_SIZE];
  CopyName(cmd, kXgetNameAt, name);
  if (!P9NameFits(name)) {
    cmd->err = ERANGE;
    return;
  }
  std::string value;
  const TSK_ReturnStatus status = desc.volHandle.XattrGet(desc.objId, name, &value);
  if (status != TSK_OK) {
    // An absent attribute is getxattr(2)'s ENODATA.
    cmd->err = status == TSK_NOT_FOUND ? ENODATA : KOLMWrapStatus(status);
    return;
  }
  // The whole length, whatever part of the value the buffer takes.
  Put<uint64_t>(cmd, kXgetSizeAt, value.size());
  const uint64_t copied = std::min<uint64_t>(value.size(), length);
  if (copied != 0 && !KOLMZCMemCopy(&buffer.info, value.data(), copied, false)) {
    cmd->err = EIO;
  }
}

void P9Conn::HandleShmReaddirX(P9ShmCmd* cmd) {
  const uint32_t count = Get<uint32_t>(cmd, kDirCountAt);
  ShmBuffer buffer(cmd, count, kDirStartAt, kDirNpagesAt);
  if (!buffer.fits) {
    cmd->err = EINVAL;
    return;
  }
  P9CmdTReaddir request{};
  request.fid = Get<uint32_t>(cmd, kDirFidAt);
  request.offset = Get<uint64_t>(cmd, kDirOffsetAt);
  request.count = count;
  auto reply = std::make_unique<P9CmdRReaddir>();
  HandleReaddirLocal(request, count, reply.get(), &cmd->err);
  if (cmd->err != 0) {
    return;
  }
  // Whole records only, as many as the buffer takes: each entry names the
  // offset of the next, so the client goes on after the last one copied.
  const uint32_t filled = std::min<uint32_t>(reply->numEntries, P9_MAX_DIR_ENTRIES);
  const uint32_t entries = std::min<uint32_t>(filled, count / sizeof(P9DirEntry));
  const uint32_t bytes = entries * static_cast<uint32_t>(sizeof(P9DirEntry));
  if (bytes != 0 && !KOLMZCMemCopy(&buffer.info, reply->entries, bytes, false)) {
    cmd->err = EPERM;
    return;
  }
  Put<uint32_t>(cmd, kDirBytesAt, bytes);
  Put<uint32_t>(cmd, kDirEntriesAt, entries);
}

void P9Conn::HandleShmReadlinkX(P9ShmCmd* cmd) {
  const uint32_t length = Get<uint32_t>(cmd, kLinkLengthAt);
  ShmBuffer buffer(cmd, length, kLinkStartAt, P9_SHM_READLINK_NPAGES_AT);
  if (!buffer.fits) {
    cmd->err = EINVAL;
    return;
  }
  P9FidDesc desc;
  if (!GetFidDesc(Get<uint32_t>(cmd, kLinkFidAt), &desc, &cmd->err, false)) {
    return;
  }
  // As TREADLINK: only a link has a target.
  if (desc.qid.type != kQidSymlink) {
    cmd->err = EINVAL;
    return;
  }
  if (length == 0) {
    return;
  }
  uint64_t n = 0;
  // The second flag reads the link's target.
  const TSK_ReturnStatus status =
      desc.volHandle.Read(desc.objId, &buffer.info, &n, false, true, false);
  if (status != TSK_OK) {
    cmd->err = KOLMWrapStatus(status);
  }
}
