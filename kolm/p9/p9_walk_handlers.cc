// P9Conn's attach and walk: TATTACH, TWALKX and the element walkers of the
// three places that are no plain directory look-up (a volume's snapshot
// directory, the management volume's snapshot directories, its "globalid").

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/fs/mgmt_vol.h"
#include "kolm/fs/node.h"
#include "kolm/fs/snap_diff_ctx.h"
#include "kolm/logical/session.h"
#include "kolm/p9/p9_conn.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_log.h"
#include "kolm/platform/hostinfo.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/runtime/thread.h"
#include "kolm/runtime/util.h"
#include "kolm/server/server.h"
#include "kolm/storage/process_context.h"
#include "kolm/volume/volume.h"

namespace {

constexpr uint32_t kNoFid = 0xFFFFFFFF;
constexpr uint32_t kNoUid = 0xFFFFFFFF;
constexpr uint64_t kRootObjId = 2;
constexpr uint64_t kSnapshotDirObjId = 5;
constexpr uint64_t kNextSnapIdObjId = 6;
constexpr uint64_t kNextSnapIdFileSize = 64;

// Bit 60: the object id of a synthetic file that no tree holds.
bool IsSynthetic(uint64_t objId) { return (objId & KOLM_SYNTHETIC_OBJ_BIT) != 0; }

// The two snapshot ids share one field, the first in the high 32 bits: snapshots 3 and 7 give
// 0x300000007. Such a snapId names no snapshot that could be opened, which HandleWalkGlobalId has
// to allow for.
KOLMGlobalId SnapDiffGlobalId(const ZARNUUID& volume, const KOLMSnapDiffCtx& ctx) {
  KOLMGlobalId id;
  id.volumeId = volume;
  id.snapId = (ctx.snapId1 << 32) | ctx.snapId2;
  id.objId = ctx.startObjid | KOLM_SYNTHETIC_OBJ_BIT;
  return id;
}

KOLMVolLocator LocatorOf(const ZARNUUID& volume, uint64_t snapId) {
  KOLMVolLocator locator;
  locator.volUUID = volume;
  locator.snapId = static_cast<int64_t>(snapId);
  return locator;
}

// The qid of a synthetic difference file named `name` in a session at the
// context's first snapshot; the session end's status.
TSK_ReturnStatus SyntheticQid(KOLMServer* server, const VolHandle& handle,
                              const KOLMSnapDiffCtx& ctx, uint64_t objId, P9Qid* qid) {
  qid->type = static_cast<uint8_t>(P9QidType::FILE);
  qid->version = 1;
  KOLMLogical::Session session;
  TSK_ReturnStatus status =
      KOLMLogical::KOLMInitLogicalTxnAtSnap(server, handle.Volume(), ctx.snapId1, &session, 0);
  uint64_t inode = 0;
  if (status == TSK_OK) {
    status = KOLM_GetInode(&session, objId, &inode);
    if (status == TSK_OK) {
      qid->path = inode;
    }
  }
  return session.End(status);
}

}  // namespace

// ---- attach ----

TSK_ReturnStatus P9Conn::HandleAttach(const P9CmdDesc* request, P9CmdDesc* reply) {
  // Failures are answered in the reply through FailCmdErrno and the method still returns TSK_OK,
  // as the command itself was handled. A successful attach leaves one volume reference behind,
  // held for the new fid.
  const P9CmdTAttach& attach = request->body.tattach;
  // An afid other than the 9P "no fid" value would ask for authentication, which is refused here.
  if (attach.afid != kNoFid) {
    FailCmdErrno(request, EINVAL, reply);
    return TSK_OK;
  }
  KOLMVolLocator locator;
  TSK_ReturnStatus status = locator.ParseFromAname(attach.aname);
  if (status != TSK_OK) {
    FailCmdErrno(request, static_cast<uint32_t>(KOLMWrapStatus(status)), reply);
    return TSK_OK;
  }
  // A client that shares one attach among its users (n_uname -1) names the
  // user only by uname; what it creates is owned by that user, never by -1.
  uint32_t uid = attach.n_uname;
  if (uid == kNoUid) {
    const std::string uname(attach.uname, strnlen(attach.uname, sizeof attach.uname));
    if (!KOLMAsyncWrapper([&] { return Hostinfo_GetUserId(uname, &uid); })) {
      char text[4 * P9_NAME_SIZE];
      P9EscapeName(attach.uname, sizeof attach.uname, text, sizeof text);
      Warning("9PCONN: %s: attach: no user '%s' (n_uname -1)\n", name, text);
      FailCmdErrno(request, EPERM, reply);
      return TSK_OK;
    }
  }
  VolHandle handle;
  if (locator.isDefault) {
    ZARNUUID volume;
    uint64_t snapId = 0;
    if (KOLMVolume::GetDefault(server, &volume, &snapId) == TSK_OK) {
      locator.isDefault = false;
      locator.volUUID = volume;
      locator.snapId = static_cast<int64_t>(snapId);
    }
    status = RefVolume(locator, &handle);
  } else if (locator.isManagement || locator.volUUID.IsNone() ||
             locator.volUUID == server->GetMgmtVolUUID()) {
    {
      KOLMMutexGuard guard(mutex);
      // The mutex guards just the copy of the handle; the reference is taken after it is released.
      // A locator whose volume id is none lands here too.
      handle = mgmtVolHandle;
    }
    status = handle.IsOpen() ? RefVolume(handle) : TSK_INVALID_STATE;
  } else {
    if (locator.snapId == KOLMVolLocatorSnapIdNotGiven) {
      locator.snapId = 0;
    }
    status = RefVolume(locator, &handle);
  }
  if (status != TSK_OK) {
    FailCmdErrno(request, static_cast<uint32_t>(KOLMWrapStatus(status)), reply);
    return TSK_OK;
  }
  P9Qid qid{0, 1, static_cast<uint8_t>(P9QidType::DIR)};
  uint64_t inode = 0;
  status = handle.GetInode(kRootObjId, &inode);
  if (status == TSK_OK) {
    qid.path = inode;
    status = AddFid(attach.fid, kRootObjId, qid, uid, handle, KOLMFidProp{}, nullptr, 0);
  }
  if (status != TSK_OK) {
    UnrefVolume(handle);
    FailCmdErrno(request, static_cast<uint32_t>(KOLMWrapStatus(status)), reply);
    return TSK_OK;
  }
  reply->body.rattach.qid = qid;
  return TSK_OK;
}

// ---- walk ----

TSK_ReturnStatus P9Conn::HandleWalkX(const P9CmdDesc* request, P9CmdDesc* reply) {
  int err = 0;
  HandleWalkXLocal(*request->body.twalk, &reply->body.rwalkx, &err);
  if (err != 0) {
    FailCmdErrno(request, static_cast<uint32_t>(err), reply);
  }
  return TSK_OK;
}

void P9Conn::HandleWalkXLocal(const P9CmdTWalk& walk, P9CmdRWalkX* rwalkx, int* err) {
  *err = 0;
  rwalkx->nwqid = 0;
  P9FidDesc desc;
  // desc is the walk's own copy: the elements change it step by step, and the fid table sees it
  // only after the last one succeeded.
  if (!GetFidDesc(walk.fid, &desc, err, false)) {
    Warning("9PCONN: %s: walkx: invalid fid: %u\n", name, walk.fid);
    return;
  }
  if (walk.nwname > P9_MAX_WALK_ELEMS) {
    Warning("9PCONN: %s: walkx: nwname: %u\n", name, walk.nwname);
    *err = EINVAL;
    return;
  }
  KOLMGlobalId globalId;
  // This is the answer for a walk of no elements, which just copies the fid; a successful element
  // replaces it. A difference file cannot be described by its volume handle, so its id is rebuilt
  // from the context.
  if ((desc.prop.flags & P9_FID_PROP_SNAPDIFF_CTX) != 0) {
    globalId = SnapDiffGlobalId(desc.volHandle.Volume(), desc.prop.ctx);
  } else {
    globalId.volumeId = desc.volHandle.Volume();
    globalId.snapId = desc.volHandle.SnapID();
    globalId.objId = desc.objId;
  }

  // True while desc.volHandle carries a reference taken by this walk. False means it still relies
  // on the starting fid's, which the walk must not drop.
  bool switched = false;
  for (uint16_t i = 0; i < walk.nwname; i++) {
    const char* element = walk.wnames[i];
    int elementErr = 0;
    TSK_ReturnStatus status = TSK_OK;
    // Tested for each element, since an earlier name may have led to a file: in "a/b" with a being
    // a file, b gets ENOTDIR.
    if (desc.qid.type != static_cast<uint8_t>(P9QidType::DIR)) {
      // As a path walk answers for a name below a file, "." and ".." too.
      elementErr = ENOTDIR;
    } else if (!P9NameFits(element)) {
      elementErr = ENAMETOOLONG;
    } else if ((desc.prop.flags2 & P9_FID_PROP2_GLOBALID_DIR) != 0) {
      status = HandleWalkGlobalId(&desc, element, &switched, &globalId);
    } else {
      status = HandleWalkOne(&desc, element, &switched, &elementErr, &globalId);
    }
    if (status != TSK_OK) {
      elementErr = KOLMWrapStatus(status);
    }
    if (elementErr != 0) {
      // Nothing of a failed walk stays: no fid is made or moved.
      if (i > 0) {
        Log("9PCONN: %s: fd=%d only restored %u vs %u path elements\n", name,
            static_cast<int>(walk.fid), static_cast<unsigned>(i),
            static_cast<unsigned>(walk.nwname));
      }
      if (switched) {
        UnrefVolume(desc.volHandle);
      }
      // With three names and a failure at the second, one qid was already stored; the count goes
      // back to 0, so the client gets an error and not a partial walk.
      rwalkx->nwqid = 0;
      *err = elementErr;
      return;
    }
    rwalkx->wqids[rwalkx->nwqid++] = desc.qid;
  }
  P9SetGlobalId(rwalkx->globalId, globalId);

  TSK_ReturnStatus status;
  if (walk.newfid == walk.fid) {
    // A switched walk hands its count over; otherwise the write-back counts
    // the entry itself, against the one the replaced descriptor drops.
    status = SetDescForFid(walk.fid, desc, switched);
  } else {
    // An unswitched walk has been using the starting fid's reference, and the new fid needs one of
    // its own to outlive it.
    if (!switched) {
      RefVolume(desc.volHandle);
    }
    status =
        AddFid(walk.newfid, desc.objId, desc.qid, desc.uid, desc.volHandle, desc.prop, &desc, 0);
    if (status != TSK_OK) {
      // The count of the new fid, taken by the switch or just above.
      UnrefVolume(desc.volHandle);
    }
  }
  if (status != TSK_OK) {
    // Only a switched walk owns a reference here; an unswitched walk in place took none, and a
    // failed AddFid has already had its reference released above.
    if (walk.newfid == walk.fid && switched) {
      UnrefVolume(desc.volHandle);
    }
    rwalkx->nwqid = 0;
    *err = KOLMWrapStatus(status);
  }
}

TSK_ReturnStatus P9Conn::HandleWalkOne(P9FidDesc* desc, const char* element, bool* switched,
                                       int* err, KOLMGlobalId* globalId) {
  *err = 0;
  // Saved because desc is overwritten below, while the management volume's tests still need the
  // directory the name was looked up in.
  const uint64_t parent = desc->objId;
  const bool dotName = std::strcmp(element, ".") == 0 || std::strcmp(element, "..") == 0;
  // "." and ".." take the ordinary path, or they would be read as the name of a snapshot or of a
  // difference.
  if (parent == kSnapshotDirObjId && !dotName) {
    return HandleSnapshotWalk(desc, element, switched, err, globalId);
  }
  uint64_t objId = 0;
  uint32_t qidType = 0;
  uint64_t inode = 0;
  TSK_ReturnStatus status = TSK_OK;
  if (dotName) {
    // The directory itself, or its parent (the root's is the root).
    objId = parent;
    // For "." the second byte is the terminator, so only ".." asks for the parent.
    if (element[1] == '.' && parent != kRootObjId) {
      status = desc->volHandle.LookupParent(parent, &objId);
    }
    if (status == TSK_OK) {
      status = desc->volHandle.LookupByObjId(objId, &qidType, &inode);
    }
  } else {
    KOLMGlobalId found;
    status = desc->volHandle.Lookup(parent, element, ZARNUUID{}, false, P9_NOTAG, &objId, &qidType,
                                    &inode, &found);
  }
  // A missing name is ordinary and is answered without a warning, through *err with TSK_OK; other
  // failures are logged and returned.
  if (status == TSK_NOT_FOUND) {
    *err = ENOENT;
    return TSK_OK;
  }
  if (status != TSK_OK) {
    *err = KOLMWrapStatus(status);
    Warning("9PCONN: %s: walk failed to lookup '%s' in %lu: %s\n", name, element, parent,
            TSK_ReturnStatusToString(status));
    return status;
  }
  desc->objId = objId;
  desc->rwObjId = objId;
  desc->qid.path = inode;
  desc->qid.version = 1;
  desc->qid.type = static_cast<uint8_t>(qidType);
  // The flag belonged to the object just left. It is set again below only when the new object is
  // the globalid directory itself.
  desc->prop.flags2 &= static_cast<uint8_t>(~P9_FID_PROP2_GLOBALID_DIR);
  globalId->volumeId = desc->volHandle.Volume();
  globalId->snapId = desc->volHandle.SnapID();
  globalId->objId = objId;

  if (desc->volHandle.Volume() != server->GetMgmtVolUUID()) {
    return TSK_OK;
  }
  const uint64_t volumesDir = server->GetMgmtRootDirObjId(KOLMMgmtVol::VOLUMES);
  if (objId == server->GetMgmtRootDirObjId(KOLMMgmtVol::GLOBALID)) {
    desc->prop.flags2 |= P9_FID_PROP2_GLOBALID_DIR;
  }
  // A child of the volumes directory is one level short of a snapshot. For "." and "..", parent is
  // where the step started, so the test below would say nothing of the new object's depth.
  if (parent == volumesDir || dotName) {
    return TSK_OK;
  }
  uint64_t grandParent = 0;
  // For volumes/V/S the parent of S is V and the parent of V is volumes, so the walk moves on. One
  // level deeper the grandparent is V and the walk stays in the management volume.
  status = desc->volHandle.LookupParent(parent, &grandParent);
  if (status != TSK_OK) {
    Warning("9PCONN: %s: Failed to look-up parent of obj 0x%lx: %s\n", name, parent,
            TSK_ReturnStatusToString(status));
    return status;
  }
  if (grandParent != volumesDir) {
    return TSK_OK;
  }
  // volumes/<volume>/<snapshot>: on into that snapshot's root.
  std::vector<std::string> path;
  status = desc->volHandle.GetObjPath(objId, &path);
  if (status != TSK_OK) {
    Warning("9PCONN: %s: %u: GetObjPath failed for obj %lu: %s\n", name, 2837u, objId,
            TSK_ReturnStatusToString(status));
    return status;
  }
  ZARNUUID volume;
  uint64_t snapId = 0;
  if (!KOLMMgmtVol::ParsePathVolUUIDSnap(path, &volume, &snapId)) {
    return TSK_OK;
  }
  globalId->volumeId = volume;
  globalId->snapId = snapId;
  globalId->objId = kRootObjId;
  return SwitchToObj(desc, LocatorOf(volume, snapId), kRootObjId, switched);
}

TSK_ReturnStatus P9Conn::HandleSnapshotWalk(P9FidDesc* desc, const char* element, bool* switched,
                                            int* err, KOLMGlobalId* globalId) {
  *err = 0;
  const ZARNUUID volume = desc->volHandle.Volume();
  // A name that is valid for a snapshot is never tried as a difference: when its look-up fails,
  // the walk ends with ENOENT.
  if (KOLMIsSnapNameValid(element)) {
    uint64_t snapId = 0;
    if (KOLMMgmtVol::GetSnapshotId(server, volume, element, &snapId) != TSK_OK) {
      return KOLMWrapErrno(ENOENT);
    }
    globalId->volumeId = volume;
    globalId->snapId = snapId;
    globalId->objId = kRootObjId;
    return SwitchToObj(desc, LocatorOf(volume, snapId), kRootObjId, switched);
  }

  // Any other name asks for the difference of two snapshots.
  const KOLMProcessContext* process = server->GetManager();
  if (process == nullptr || !process->DiffFileEnabled()) {
    Log("9PCONN: Snapshot diff file interface is disabled\n");
    return TSK_NOT_FOUND;
  }
  const size_t length = std::strlen(element);
  // The read lock spans the parsing and the qid's look-up, so each way out below has to pass a
  // ReadUnlock.
  desc->volHandle.ReadLock();
  KOLMSnapDiffCtx ctx;
  if (!KOLMParseDiffArgs(server, volume, element, &ctx, false)) {
    desc->volHandle.ReadUnlock();
    *err = ENOENT;
    return TSK_OK;
  }
  TSK_ReturnStatus status = TSK_OK;
  if (length == 0 || length > 255) {
    status = TSK_BAD_PARAM;
  } else {
    desc->prop.ctx = ctx;
    // A difference file has no object in the volume's tree; its id is built from its name. The
    // volume handle stays the same, so *switched is not touched and no reference moves.
    desc->objId = ConstructSyntheticFileObjId(element, length);
    desc->rwObjId = desc->objId;
    desc->prop.flags2 &= static_cast<uint8_t>(~P9_FID_PROP2_GLOBALID_DIR);
    desc->prop.flags |= P9_FID_PROP_SNAPDIFF_CTX;
    *globalId = SnapDiffGlobalId(volume, ctx);
    status = SyntheticQid(server, desc->volHandle, ctx, desc->objId, &desc->qid);
  }
  desc->volHandle.ReadUnlock();
  // The failure goes out by *err with TSK_OK returned. desc may be partly changed by now, which
  // the caller settles by discarding its copy on an error.
  if (status != TSK_OK) {
    *err = KOLMWrapStatus(status);
  }
  return TSK_OK;
}

// Resolves a global id given as text in the globalid directory. It picks the volume and snapshot
// to open, lets SwitchToObj move the descriptor there, and for a difference file then fills in the
// synthetic object itself. The LookupParent and GetObjPath calls need desc->volHandle to be the
// management volume's, which holds because the directory flag is set only for an object there.
TSK_ReturnStatus P9Conn::HandleWalkGlobalId(P9FidDesc* desc, const char* element, bool* switched,
                                            KOLMGlobalId* globalId) {
  KOLMGlobalId parsed;
  if (parsed.FromString(element) != TSK_OK) {
    Warning("9PCONN: %s: Failed to parse globalId '%s'\n", name, element);
    return TSK_NOT_FOUND;
  }
  *globalId = parsed;
  const ZARNUUID& mgmt = server->GetMgmtVolUUID();
  const bool inMgmt = parsed.volumeId.IsNone() || parsed.volumeId == mgmt;
  // For a synthetic id, snapId holds two packed snapshot ids and names no snapshot, so the volume
  // is opened at 0.
  KOLMVolLocator locator =
      LocatorOf(inMgmt ? mgmt : parsed.volumeId, IsSynthetic(parsed.objId) ? 0 : parsed.snapId);
  desc->prop.flags2 &= static_cast<uint8_t>(~P9_FID_PROP2_GLOBALID_DIR);
  uint64_t objId = parsed.objId;
  if (inMgmt) {
    locator.snapId = 0;
    const uint64_t volumesDir = server->GetMgmtRootDirObjId(KOLMMgmtVol::VOLUMES);
    if (objId == server->GetMgmtRootDirObjId(KOLMMgmtVol::GLOBALID)) {
      desc->prop.flags2 |= P9_FID_PROP2_GLOBALID_DIR;
    }
    uint64_t parent = 0;
    // Stays 0 when the object is the root, the volumes directory or a child of either; none of
    // these can be a snapshot's directory.
    uint64_t grandParent = 0;
    TSK_ReturnStatus status = TSK_OK;
    if (objId != volumesDir && objId != kRootObjId) {
      status = desc->volHandle.LookupParent(objId, &parent);
      if (status == TSK_OK && parent != volumesDir && parent != kRootObjId) {
        status = desc->volHandle.LookupParent(parent, &grandParent);
      }
      if (status != TSK_OK) {
        Warning("9PCONN: %s: Failed to look-up parent of '%s' from 0x%lx: %s\n", name, element,
                desc->objId, TSK_ReturnStatusToString(status));
        return status;
      }
    }
    if (grandParent != 0 && grandParent == volumesDir) {
      // A volume snapshot's directory: on into that snapshot's root.
      std::vector<std::string> path;
      status = desc->volHandle.GetObjPath(objId, &path);
      if (status != TSK_OK) {
        const KOLMUUIDText text(parsed.volumeId);
        Warning("9PCONN: %s: GetObjPath failed for obj %s:%lu: %s\n", name, text.text, objId,
                TSK_ReturnStatusToString(status));
        return status;
      }
      ZARNUUID volume;
      uint64_t snapId = 0;
      if (!KOLMMgmtVol::ParsePathVolUUIDSnap(path, &volume, &snapId)) {
        // Here a path that does not parse fails the walk, while HandleWalkOne stays on the
        // directory it found.
        return TSK_NOT_FOUND;
      }
      locator = LocatorOf(volume, snapId);
      objId = kRootObjId;
    }
  }
  TSK_ReturnStatus status = SwitchToObj(desc, locator, objId, switched);
  if (status != TSK_OK || !IsSynthetic(parsed.objId)) {
    if (status == TSK_OK) {
      desc->rwObjId = desc->objId;
      desc->qid.version = 1;
    }
    return status;
  }
  // A snapshot-difference file named by its global id.
  char diffName[KOLMSnapDiffCtx::kNameBufferSize] = {0};
  // The context and the file's name both come out of the id. The name then gives the object id,
  // through the same function that HandleSnapshotWalk uses.
  desc->prop.ctx.ParseDiffInfoFromGlobalId(parsed, diffName, sizeof diffName);
  desc->prop.flags |= P9_FID_PROP_SNAPDIFF_CTX;
  desc->objId = ConstructSyntheticFileObjId(diffName, std::strlen(diffName));
  desc->rwObjId = desc->objId;
  desc->qid = P9Qid{0, 1, static_cast<uint8_t>(P9QidType::FILE)};
  desc->volHandle.ReadLock();
  status = SyntheticQid(server, desc->volHandle, desc->prop.ctx, desc->objId, &desc->qid);
  desc->volHandle.ReadUnlock();
  return status;
}

// Moves desc to another volume or snapshot, with at most one reference of the walk's own held at a
// time. On return, after a failure too, *switched tells the caller whether desc->volHandle has a
// reference to hand over or drop.
TSK_ReturnStatus P9Conn::SwitchToObj(P9FidDesc* desc, KOLMVolLocator locator, uint64_t objId,
                                     bool* switched) {
  // An earlier element's reference is dropped before the new one is taken. If RefVolume then
  // fails, *switched is already false and the caller does not release it a second time.
  if (*switched) {
    UnrefVolume(desc->volHandle);
    *switched = false;
  }
  VolHandle handle;
  TSK_ReturnStatus status = RefVolume(locator, &handle);
  if (status != TSK_OK) {
    return status;
  }
  desc->volHandle = std::move(handle);
  *switched = true;
  // No tree holds a synthetic object, so there is nothing to look up; the caller fills in the
  // object id and the qid.
  if (IsSynthetic(objId)) {
    return TSK_OK;
  }
  uint32_t qidType = 0;
  uint64_t inode = 0;
  status = desc->volHandle.LookupByObjId(objId, &qidType, &inode);
  // The new reference stays with desc and *switched stays true, so HandleWalkXLocal drops it when
  // it ends the failed walk.
  if (status != TSK_OK) {
    return status;
  }
  desc->objId = objId;
  desc->rwObjId = objId;
  desc->qid.type = static_cast<uint8_t>(qidType);
  desc->qid.path = inode;
  return TSK_OK;
}

TSK_ReturnStatus P9Conn::WriteSnapIdFile(const P9FidDesc& desc, uint64_t id) {
  char buffer[kNextSnapIdFileSize] = {0};
  // Stores the id after the given one: 41 is written as "42" and 62 zero bytes. The whole size is
  // written each time, so no digits of an older value stay behind, and the 20 digits of the
  // largest 64-bit value fit.
  snprintf(buffer, sizeof buffer, "%lu", static_cast<unsigned long>(id + 1));
  KOLMFileIOInfo io;
  io.offset = 0;
  io.length = kNextSnapIdFileSize;
  io.mode = KOLMFileIOInfo::kPlain;
  io.buffer = buffer;
  VolHandle handle = desc.volHandle;
  const TSK_ReturnStatus status = handle.Write(kNextSnapIdObjId, &io, false, false);
  if (status != TSK_OK) {
    Warning("9PCONN: %s: Failed to write to nextSnapID file: %s\n", name,
            TSK_ReturnStatusToString(status));
  }
  return status;
}
