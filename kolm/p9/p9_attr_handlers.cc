// P9Conn's requests that move no file data: open, attributes, file-system
// statistics, directory reads, symbolic-link targets, extended attributes
// and byte-range locks. The Local workers serve the shared-memory path too.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kolm/fs/attr.h"
#include "kolm/fs/node.h"
#include "kolm/fs/xattr.h"
#include "kolm/p9/p9_conn.h"
#include "kolm/p9/p9_file_io.h"
#include "kolm/p9/p9_lock_table.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/platform/log.h"
#include "kolm/server/server.h"

namespace {

// The type alone is not enough: HandleExtAttrWalk gives attribute fids the FILE type too.
bool IsPlainFile(const P9FidDesc& desc) {
  return desc.qid.type == static_cast<uint8_t>(P9QidType::FILE) && !P9FidIsXattr(desc);
}

bool IsDir(const P9FidDesc& desc) { return desc.qid.type == static_cast<uint8_t>(P9QidType::DIR); }

// What open(2) of an existing object answers for these flags: a directory
// takes no write access, creation or truncation (creation with O_EXCL finds
// it there), and only a directory takes O_DIRECTORY; 0 when the open goes on.
int OpenRefusal(const P9FidDesc& desc, uint32_t flags) {
  if (!IsDir(desc)) {
    return (flags & P9_LOPEN_DIRECTORY) != 0 ? ENOTDIR : 0;
  }
  // Must come before the EISDIR test, which would also match these flags because they include
  // CREATE.
  if ((flags & (P9_LOPEN_CREATE | P9_LOPEN_EXCL)) == (P9_LOPEN_CREATE | P9_LOPEN_EXCL)) {
    return EEXIST;
  }
  if ((flags & P9_LOPEN_ACCMODE) != 0 || (flags & (P9_LOPEN_CREATE | P9_LOPEN_TRUNC)) != 0) {
    return EISDIR;
  }
  return 0;
}

// The inclusive range of a TLOCK or TGETLOCK into `entry`: length 0 runs to
// the end of the file. False for a range past the last byte.
bool LockRange(uint64_t start, uint64_t length, P9LockEntry* entry) {
  entry->start = start;
  entry->end = P9_LOCK_END_OF_FILE;
  if (length != 0) {
    // Subtracting before adding lets a range end exactly on the last byte without wrapping: start
    // 10 and length 5 end at 14.
    entry->end = start + (length - 1);
    // A wrapped sum lands below start: start 2^64-1 with length 2 gives end 0 and is refused.
    if (entry->end < start) {
      return false;
    }
  }
  return true;
}

// Built from the object and not the fid, so locks taken through different fids of one object meet
// under the same key, while the same object in another snapshot has its own.
P9LockObject LockKey(const P9FidDesc& desc) {
  P9LockObject key;
  key.volume = desc.volHandle.Volume();
  key.snapId = desc.volHandle.SnapID();
  key.objId = desc.objId;
  return key;
}

}  // namespace

// Like the other Handle methods with a reply descriptor, returns TSK_OK even when the request
// fails: the errno goes into the reply through FailCmdErrno, so the return value does not tell
// whether the open worked.
TSK_ReturnStatus P9Conn::HandleOpen(const P9CmdDesc* request, P9CmdDesc* reply) {
  const P9CmdTLOpen& req = request->body.tlopen;
  P9FidDesc desc;
  if (!GetFidDescOrFail(request, req.fid, &desc, reply)) {
    return TSK_OK;
  }
  // Decided before the truncation below, so a refused open leaves the object unchanged.
  const int refusal = OpenRefusal(desc, req.flags);
  if (refusal != 0) {
    FailCmdErrno(request, refusal, reply);
    return TSK_OK;
  }
  // Every access is checked when it happens; only a truncation is done here.
  if ((req.flags & P9_LOPEN_TRUNC) != 0 && IsPlainFile(desc)) {
    // Tested only when truncating; without P9_LOPEN_TRUNC, opening such a fid for writing succeeds
    // here.
    if (P9FidRefusesWrites(desc)) {
      FailCmdErrno(request, EACCES, reply);
      return TSK_OK;
    }
    P9ObjectAttr attr{};
    attr.size = 0;
    const TSK_ReturnStatus status = desc.volHandle.SetAttr(
        desc.objId, attr, KOLM_SETATTR_SIZE | KOLM_SETATTR_MTIME | KOLM_SETATTR_CTIME, false);
    if (status != TSK_OK) {
      FailCmdErrno(request, KOLMWrapStatus(status), reply);
      return TSK_OK;
    }
  }
  if (IsPlainFile(desc)) {
    // Called with false as well, so an open without DSYNC or SYNC states that explicitly for the
    // fid.
    SetFidSyncIO(req.fid, (req.flags & (P9_LOPEN_DSYNC | P9_LOPEN_SYNC)) != 0);
  }
  reply->body.rlopen.qid = desc.qid;
  reply->body.rlopen.iounit = 0;
  return TSK_OK;
}

// Reports through *err, an errno with 0 for success, and needs no message descriptor;
// HandleGetAttr turns that errno into an error reply. The same split is used for the other Local
// workers.
void P9Conn::HandleGetAttrLocal(const P9CmdTGetAttr& request, P9CmdRGetAttr* reply, int* err) {
  *err = 0;
  P9FidDesc desc;
  if (!GetFidDesc(request.fid, &desc, err, false)) {
    return;
  }
  // Only fields both asked for and in P9_GETATTR_FILLED are announced as valid.
  reply->valid = request.request_mask & P9_GETATTR_FILLED;
  reply->qid = desc.qid;
  P9ObjectAttr attr{};
  TSK_ReturnStatus status = TSK_OK;
  // The difference pseudo-file borrows the snapshot directory's attributes, then has link count,
  // mode and size replaced so that clients see a file they can read. The status of either branch
  // is checked once, below.
  if ((desc.prop.flags & P9_FID_PROP_SNAPDIFF_CTX) != 0) {
    // The snapshot directory's attributes, as a readable regular file.
    status = desc.volHandle.GetAttr(KOLM_SNAPSHOT_DIR_OBJ_ID, &attr, nullptr, nullptr);
    attr.nlink = 1;
    attr.mode = P9_SNAPDIFF_FILE_MODE;
    attr.size = KOLMDefaultSnapdiffFileSize;
  } else {
    status = desc.volHandle.GetAttr(desc.objId, &attr, nullptr, nullptr);
  }
  if (status != TSK_OK) {
    *err = KOLMWrapStatus(status);
  }
  reply->attr = attr;
  P9AddStat(KOLMStat_GetAttrCount, 1);
}

TSK_ReturnStatus P9Conn::HandleGetAttr(const P9CmdDesc* request, P9CmdDesc* reply) {
  int err = 0;
  HandleGetAttrLocal(request->body.tgetattr, &reply->body.rgetattr, &err);
  if (err != 0) {
    FailCmdErrno(request, err, reply);
  }
  return TSK_OK;
}

void P9Conn::HandleSetAttrLocal(const P9CmdTSetAttr& request, int* err) {
  *err = 0;
  P9FidDesc desc;
  // Whatever errno the lookup stored, the caller gets EBADFD.
  if (!GetFidDesc(request.fid, &desc, err, false)) {
    *err = EBADFD;
    return;
  }
  if (P9FidRefusesWrites(desc)) {
    *err = EACCES;
    return;
  }
  const P9ObjectAttr attr = request.attr;
  const TSK_ReturnStatus status = desc.volHandle.SetAttr(desc.objId, attr, request.valid, false);
  if (status != TSK_OK) {
    *err = KOLMWrapStatus(status);
    return;
  }
  // Reached only after a successful change, so refused and failed requests are not counted.
  P9AddStat(KOLMStat_SetAttrCount, 1);
}

TSK_ReturnStatus P9Conn::HandleSetAttr(const P9CmdDesc* request, P9CmdDesc* reply) {
  int err = 0;
  HandleSetAttrLocal(request->body.tsetattr, &err);
  if (err != 0) {
    FailCmdErrno(request, err, reply);
  }
  return TSK_OK;
}

TSK_ReturnStatus P9Conn::HandleStatfs(const P9CmdDesc* request, P9CmdDesc* reply) {
  P9FidDesc desc;
  if (!GetFidDescOrFail(request, request->body.tstatfs.fid, &desc, reply)) {
    return TSK_OK;
  }
  P9FSAttr stats{};
  // The fid serves only to find the volume; its object id is not used. The figures reach the reply
  // only on success.
  const TSK_ReturnStatus status = desc.volHandle.StatFS(true, &stats);
  if (status != TSK_OK) {
    FailCmdErrno(request, KOLMWrapStatus(status), reply);
    return TSK_OK;
  }
  reply->body.rstatfs = stats;
  return TSK_OK;
}

void P9Conn::HandleReaddirLocal(const P9CmdTReaddir& request, uint32_t byteBudget,
                                P9CmdRReaddir* reply, int* err) {
  *err = 0;
  // Cleared before the checks, so each early return leaves an empty listing in the reply.
  reply->count = 0;
  reply->numEntries = 0;
  P9FidDesc desc;
  if (!GetFidDesc(request.fid, &desc, err, false)) {
    return;
  }
  if (desc.qid.type != static_cast<uint8_t>(P9QidType::DIR)) {
    *err = EINVAL;
    return;
  }
  const uint64_t offset = request.offset;
  // The snapshot directory has its own read call; other directories go through Readdir. Both
  // receive the client's offset and the same byte budget.
  const TSK_ReturnStatus status =
      desc.objId == KOLM_SNAPSHOT_DIR_OBJ_ID
          ? desc.volHandle.ReadSnapshotDir(KOLM_SNAPSHOT_DIR_OBJ_ID, offset, byteBudget, reply,
                                           nullptr)
          : desc.volHandle.Readdir(desc.objId, offset, byteBudget, reply);
  if (status != TSK_OK) {
    const uint64_t qidPath = desc.qid.path;
    Log("9PCONN: %s: readdir failed on fid: %d objId: %lu qid: 0x%lx offset: 0x%lx: %s\n", name,
        request.fid, desc.objId, qidPath, offset, TSK_ReturnStatusToString(status));
    *err = KOLMWrapStatus(status);
  }
}

TSK_ReturnStatus P9Conn::HandleReaddir(const P9CmdDesc* request, P9CmdDesc* reply) {
  int err = 0;
  // The budget is the room the reply has for its body. rreaddir is a pointer, so it must already
  // refer to the reply buffer when this handler runs.
  HandleReaddirLocal(request->body.treaddir, reply->maxReplyBody, reply->body.rreaddir, &err);
  if (err != 0) {
    FailCmdErrno(request, err, reply);
  }
  return TSK_OK;
}

TSK_ReturnStatus P9Conn::HandleReadlink(const P9CmdDesc* request, P9CmdDesc* reply) {
  P9FidDesc desc;
  if (!GetFidDescOrFail(request, request->body.treadlink.fid, &desc, reply)) {
    return TSK_OK;
  }
  // Only a link has a target: readlink(2) of anything else is EINVAL.
  if (desc.qid.type != static_cast<uint8_t>(P9QidType::SYMLINK)) {
    FailCmdErrno(request, EINVAL, reply);
    return TSK_OK;
  }
  char* target = reply->body.rreadlink->target;
  // The byte count from the read is not passed on, so zeros must mark where a target shorter than
  // the buffer ends. rreadlink must already point to a buffer with P9_SYMTGT_SIZE bytes for the
  // target.
  std::memset(target, 0, P9_SYMTGT_SIZE);
  KOLMFileIOInfo io;
  io.offset = 0;
  io.length = P9_SYMTGT_SIZE;
  io.mode = KOLMFileIOInfo::kPlain;
  io.crossFd = -1;
  io.buffer = target;
  uint64_t n = 0;
  // The second flag reads the link's target.
  const TSK_ReturnStatus status = desc.volHandle.Read(desc.objId, &io, &n, false, true, false);
  if (status != TSK_OK) {
    FailCmdErrno(request, KOLMWrapStatus(status), reply);
  }
  return TSK_OK;
}

// Makes a fid through which the named attribute is read: either the request's own fid is rewritten
// in place, when newfid equals fid, or a new fid is added. The reply carries the attribute's size.
TSK_ReturnStatus P9Conn::HandleExtAttrWalk(const P9CmdDesc* request, P9CmdDesc* reply) {
  const P9CmdTXAttrWalk& req = request->body.txattrwalk;
  P9FidDesc desc;
  if (!GetFidDescOrFail(request, req.fid, &desc, reply)) {
    return TSK_OK;
  }
  if (!P9NameFits(req.name)) {
    FailCmdErrno(request, ERANGE, reply);
    return TSK_OK;
  }
  uint64_t size = 0;
  uint64_t xattrObjId = 0;
  uint64_t inode = 0;
  KOLMFidProp prop;
  TSK_ReturnStatus status =
      desc.volHandle.XattrWalk(desc.objId, req.name, &size, &xattrObjId, &inode, &prop);
  if (status != TSK_OK) {
    // ENODATA is what Linux getxattr(2) answers for a missing attribute, so not-found is
    // translated here and not by the general mapping.
    FailCmdErrno(request, status == TSK_NOT_FOUND ? ENODATA : KOLMWrapStatus(status), reply);
    return TSK_OK;
  }
  prop.flags2 |= P9_FID_PROP2_XATTR;
  if (req.newfid == req.fid) {
    // As AddFid passes a difference pseudo-file's context on to a new fid.
    if ((desc.prop.flags & P9_FID_PROP_SNAPDIFF_CTX) != 0) {
      prop.flags |= P9_FID_PROP_SNAPDIFF_CTX;
      // With kSnapDiffData set, the context that came from XattrWalk is kept; otherwise the old
      // fid's context is carried over.
      if ((prop.flags & KOLMFidProp::kSnapDiffData) == 0) {
        prop.ctx = desc.prop.ctx;
      }
    }
    // An id of 0 means the attribute has no object of its own: with xattrObjId 0 and objId 42,
    // reads and writes go to 42.
    desc.rwObjId = xattrObjId != 0 ? xattrObjId : desc.objId;
    desc.qid.path = inode;
    desc.qid.type = static_cast<uint8_t>(P9QidType::FILE);
    desc.prop = prop;
    status = SetDescForFid(req.fid, desc);
  } else {
    // The new fid needs its own volume reference, taken before AddFid and given back below if that
    // fails. The in-place branch takes none, since the number of fids does not change.
    RefVolume(desc.volHandle);
    const P9Qid qid{inode, 1, static_cast<uint8_t>(P9QidType::FILE)};
    status =
        AddFid(req.newfid, desc.objId, qid, desc.uid, desc.volHandle, prop, &desc, xattrObjId);
    if (status != TSK_OK) {
      UnrefVolume(desc.volHandle);
    }
  }
  if (status != TSK_OK) {
    FailCmdErrno(request, KOLMWrapStatus(status), reply);
    return TSK_OK;
  }
  reply->body.rxattrwalk.size = size;
  return TSK_OK;
}

// Prepares the fid to receive an attribute value and changes the fid's descriptor only once
// XattrCreate has succeeded.
TSK_ReturnStatus P9Conn::HandleExtAttrCreate(const P9CmdDesc* request, P9CmdDesc* reply) {
  const P9CmdTXAttrCreate& req = request->body.txattrcreate;
  P9FidDesc desc;
  if (!GetWritableFidDescOrFail(request, req.fid, &desc, reply)) {
    return TSK_OK;
  }
  if (!P9NameFits(req.name)) {
    FailCmdErrno(request, ERANGE, reply);
    return TSK_OK;
  }
  const uint64_t attrSize = req.attr_size;
  uint64_t xattrObjId = 0;
  uint64_t inode = 0;
  TSK_ReturnStatus status =
      desc.volHandle.XattrCreate(desc.objId, req.name, req.flags, attrSize, GetClientUUID(), true,
                                 request->tag, &xattrObjId, &inode);
  if (status == TSK_OK) {
    // The value comes with the fid's writes; its clunk commits the name.
    if (attrSize != 0) {
      // Recorded only for a non-empty value; a size of 0 brings no writes to wait for.
      desc.xattrName = req.name;
    }
    desc.prop.flags2 |= P9_FID_PROP2_XATTR;
    desc.rwObjId = xattrObjId != 0 ? xattrObjId : desc.objId;
    desc.qid.path = inode;
    // desc is a local copy, so the changes above take effect only through this call. Its failure
    // shares the error reply below.
    status = SetDescForFid(req.fid, desc);
  }
  if (status != TSK_OK) {
    FailCmdErrno(request, KOLMWrapStatus(status), reply);
  }
  return TSK_OK;
}

// Sets an attribute whose whole value arrives in the request, with no create, write and clunk
// sequence. The result is given twice, as a status and as an errno in *err.
TSK_ReturnStatus P9Conn::HandleExtAttrSetLocal(const P9CmdTXAttrSet& request, int* err) {
  // Counted and timed from the start, so refused requests show up as writes too, while the byte
  // count grows only on success.
  P9AddStat(KOLMStat_WriteCount, 1);
  ScopedTime timer(KOLMStat_WriteTimeNSec);
  *err = 0;
  P9FidDesc desc;
  if (!GetFidDesc(request.fid, &desc, err, false)) {
    return KOLMWrapErrno(*err);
  }
  if (P9FidRefusesWrites(desc)) {
    *err = EACCES;
    return KOLMWrapErrno(EACCES);
  }
  if (!P9NameFits(request.name)) {
    *err = ERANGE;
    return KOLMWrapErrno(ERANGE);
  }
  const uint64_t attrSize = request.attr_size;
  KOLMFileIOInfo io;
  io.offset = 0;
  io.length = attrSize;
  io.mode = KOLMFileIOInfo::kPlain;
  io.crossFd = -1;
  // KOLMFileIOInfo has one non-const buffer pointer for both directions; here it is the source of
  // the data.
  io.buffer = const_cast<uint8_t*>(request.value);
  uint64_t xattrObjId = 0;
  uint64_t inode = 0;
  const TSK_ReturnStatus status = desc.volHandle.XattrSet(
      desc.objId, request.name, request.flags, attrSize, &io, &xattrObjId, &inode);
  if (status != TSK_OK) {
    *err = KOLMWrapStatus(status);
    return status;
  }
  P9AddStat(KOLMStat_WriteByteCount, attrSize);
  return TSK_OK;
}

TSK_ReturnStatus P9Conn::HandleExtAttrSet(const P9CmdDesc* request, P9CmdDesc* reply) {
  int err = 0;
  // The returned status is dropped because err already carries the outcome.
  HandleExtAttrSetLocal(request->body.txattrset, &err);
  if (err != 0) {
    FailCmdErrno(request, err, reply);
  }
  return TSK_OK;
}

// Checks the request body first, then the fid, then the lock table, so a malformed range gets a
// lock status even when the fid is unknown.
TSK_ReturnStatus P9Conn::HandleLock(const P9CmdDesc* request, P9CmdDesc* reply) {
  const P9CmdTLock& req = request->body.tlock;
  const uint64_t start = req.start;
  const uint64_t length = req.length;
  const uint8_t type = req.type;
  // A request body that makes no sense is an error status, not an RLERROR.
  auto answer = [&](uint8_t status) {
    reply->body.rlock.status = status;
    return TSK_OK;
  };
  // A length with the top bit set would be negative as a signed 64-bit file offset. Reclaim
  // requests are refused as well.
  if ((req.flags & P9_LOCK_FLAG_RECLAIM) != 0 || type > P9_LOCK_TYPE_UNLCK ||
      (length >> 63) != 0) {
    return answer(P9_LOCK_ERROR);
  }
  P9LockEntry entry;
  if (!LockRange(start, length, &entry)) {
    return answer(P9_LOCK_ERROR);
  }
  P9FidDesc desc;
  if (!GetFidDescOrFail(request, req.fid, &desc, reply)) {
    return TSK_OK;
  }
  if (lockTable_ == nullptr) {
    FailCmdErrno(request, ENOLCK, reply);
    return TSK_OK;
  }
  entry.clientId = req.client_id;
  entry.procId = req.proc_id;
  entry.type = type;
  // Ties the entry to this connection, in addition to the client's own id and process id.
  entry.conn = this;
  const P9LockObject key = LockKey(desc);
  bool blocked = false;
  const TSK_ReturnStatus status = lockTable_->HandlePosixLock(key, entry, &blocked);
  if (status != TSK_OK) {
    FailCmdErrno(request, KOLMWrapStatus(status), reply);
    return TSK_OK;
  }
  // Only a lock request can answer BLOCKED; an unlock that got this far reports success whatever
  // blocked says.
  return answer(type != P9_LOCK_TYPE_UNLCK && blocked ? P9_LOCK_BLOCKED : P9_LOCK_SUCCESS);
}

// Asks whether a lock could be taken, without taking it. Malformed requests get EINVAL here, since
// the 9P getlock reply has no status field as the lock reply does.
TSK_ReturnStatus P9Conn::HandleGetLock(const P9CmdDesc* request, P9CmdDesc* reply) {
  const P9CmdTGetLock& req = request->body.tgetlock;
  P9CmdRGetLock& out = reply->body.rgetlock;
  // Unless a lock is found, the answer is the request with type UNLCK.
  out.type = P9_LOCK_TYPE_UNLCK;
  out.start = req.start;
  out.length = req.length;
  out.proc_id = req.proc_id;
  std::memcpy(out.client_id, req.client_id, sizeof out.client_id);
  if (req.type > P9_LOCK_TYPE_UNLCK || (req.length >> 63) != 0) {
    FailCmdErrno(request, EINVAL, reply);
    return TSK_OK;
  }
  P9LockEntry asked;
  if (!LockRange(req.start, req.length, &asked)) {
    FailCmdErrno(request, EINVAL, reply);
    return TSK_OK;
  }
  P9FidDesc desc;
  if (!GetFidDescOrFail(request, req.fid, &desc, reply)) {
    return TSK_OK;
  }
  // An unlock conflicts with nothing, so the prepared answer stands, even without a lock table.
  if (req.type == P9_LOCK_TYPE_UNLCK) {
    return TSK_OK;
  }
  if (lockTable_ == nullptr) {
    FailCmdErrno(request, ENOLCK, reply);
    return TSK_OK;
  }
  asked.clientId = req.client_id;
  asked.procId = req.proc_id;
  asked.type = req.type;
  asked.conn = this;
  const P9LockObject key = LockKey(desc);
  P9LockEntry held;
  if (lockTable_->TestPosixLock(key, asked, &held)) {
    out.type = held.type;
    out.start = held.start;
    // Turns the inclusive range back into a length: 10 to 14 gives 5, and a lock to the end of the
    // file gives 0, the reverse of LockRange.
    out.length = held.end == P9_LOCK_END_OF_FILE ? 0 : held.end - held.start + 1;
    out.proc_id = held.procId;
    // Cuts an id that is too long for the field and still terminates it.
    std::snprintf(out.client_id, sizeof out.client_id, "%s", held.clientId.c_str());
  }
  return TSK_OK;
}
