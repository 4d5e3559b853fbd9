// P9Conn's namespace changes and clunk: TLCREATEX, TMKDIR (also snapshots
// and, in the management volume, volumes and their snapshots), TMKNOD,
// TSYMLINK, TLINK, TUNLINKAT (also snapshot deletion), TRENAMEAT (also the
// asynchronous delete through "unlinked" and the management volume's
// "@delete") and TCLUNK.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kolm/fs/mgmt_vol.h"
#include "kolm/p9/p9_conn.h"
#include "kolm/p9/p9_file_io.h"
#include "kolm/p9/p9_lock_table.h"
#include "kolm/p9/p9_server.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/util.h"
#include "kolm/server/server.h"

namespace {

// Fixed object ids within a volume. IsReserved tests 3 to 6 as one range, so those four must stay
// consecutive; the root, 2, lies outside it and takes ordinary entries.
constexpr uint64_t kRootObjId = 2;
constexpr uint64_t kKolmDirObjId = 3;
constexpr uint64_t kUnlinkedDirObjId = 4;
constexpr uint64_t kSnapshotDirObjId = 5;
constexpr uint64_t kNextSnapIdObjId = 6;
// The value of Linux's AT_REMOVEDIR, which tells an rmdir(2) from an unlink(2) in a TUNLINKAT.
constexpr uint32_t kAtRemoveDir = 0x200;
constexpr const char* kKolmDirName = ".kolm";

constexpr uint8_t kQidDir = static_cast<uint8_t>(P9QidType::DIR);
constexpr uint8_t kQidFile = static_cast<uint8_t>(P9QidType::FILE);
constexpr uint8_t kQidSymlink = static_cast<uint8_t>(P9QidType::SYMLINK);
// Device nodes carry this type: HandleMkNod replies with it, and HandleUnlinkAt sends entries of
// this type to DeleteDevNode.
constexpr uint8_t kQidTmp = static_cast<uint8_t>(P9QidType::TMP);

// Objects 3 to 6: ".kolm", "unlinked", "snapshot", "nextSnapId".
bool IsReserved(uint64_t objId) { return objId >= kKolmDirObjId && objId <= kNextSnapIdObjId; }

bool IsDir(const P9FidDesc& desc) { return desc.qid.type == kQidDir; }

// Changes are refused in a snapshot, on "nextSnapId" and through a
// snapshot-difference fid.
bool IsReadOnly(const P9FidDesc& desc) {
  return desc.volHandle.SnapID() != 0 || desc.objId == kNextSnapIdObjId ||
         (desc.prop.flags & P9_FID_PROP_SNAPDIFF_CTX) != 0;
}

int Errno(TSK_ReturnStatus status) { return KOLMWrapStatus(status); }

const char* St(TSK_ReturnStatus status) { return TSK_ReturnStatusToString(status); }

// The errno of a directory fid and an entry name as the *at(2) calls check
// them: the directory first (ENOTDIR), then the name (ENAMETOOLONG); 0 for
// both fine.
int DirAndNameErrno(const P9FidDesc& dir, const char* entry) {
  if (!IsDir(dir)) {
    return ENOTDIR;
  }
  // Frames with longer names are refused by the codec; the shared-memory
  // path's names are checked here.
  return P9NameFits(entry) ? 0 : ENAMETOOLONG;
}

}  // namespace

// ---- TLCREATEX ----

TSK_ReturnStatus P9Conn::HandleCreateX(const P9CmdDesc* request, P9CmdDesc* reply) {
  // err starts at 0 and becomes an error reply only when the Local half sets it. That half takes
  // the bare request and reply structures, so it can also run for a caller that has no P9CmdDesc.
  // The other handlers here with a Local half follow the same split.
  int err = 0;
  HandleCreateXLocal(request->body.tlcreate, &reply->body.rlcreatex, request->tag, &err);
  if (err != 0) {
    FailCmdErrno(request, static_cast<uint32_t>(err), reply);
  }
  return TSK_OK;
}

// The fid comes in naming the parent directory and, on success, goes out naming the new file, as a
// create does in 9P. The work is done on a copy of the descriptor, so a failure before
// SetDescForFid leaves the fid on the directory.
void P9Conn::HandleCreateXLocal(const P9CmdTLCreate& create, P9CmdRLCreateX* reply, uint16_t tag,
                                int* err) {
  P9FidDesc desc;
  if (!GetFidDesc(create.fid, &desc, err, false)) {
    return;
  }
  *err = DirAndNameErrno(desc, create.name);
  if (*err != 0) {
    return;
  }
  if (IsReadOnly(desc)) {
    *err = EACCES;
    return;
  }
  // The management volume's directories stand for volumes and their snapshots, so plain files have
  // no place in it; TMKNOD, TSYMLINK and TLINK refuse it with EACCES too.
  if (desc.volHandle.Volume() == server->GetMgmtVolUUID()) {
    Warning("9PCONN: %s: Failed to create file '%s'\n", name, create.name);
    *err = EACCES;
    return;
  }
  uint64_t objId = 0;
  uint64_t inode = 0;
  KOLMGlobalId globalId;
  TSK_ReturnStatus status =
      desc.volHandle.CreateFile(desc.objId, create.name, desc.uid, create.gid, create.mode,
                                GetClientUUID(), true, tag, &objId, &inode, &globalId);
  if (status != TSK_OK) {
    Warning("9PCONN: %s: tlcreatex failed '%s' -- objId: %lu mode: 0x%x: %s\n", name, create.name,
            desc.objId, create.mode, St(status));
    *err = Errno(status);
    return;
  }
  // The volume handle and uid stay those of the directory's descriptor; the object ids, the qid
  // and the sync flag are replaced.
  desc.objId = objId;
  desc.rwObjId = objId;
  desc.qid = P9Qid{inode, 1, kQidFile};
  // HandleWrite and HandleWriteX look at this and call MakeDurable before they reply.
  desc.syncIO = (create.flags & (P9_LOPEN_DSYNC | P9_LOPEN_SYNC)) != 0;
  status = SetDescForFid(create.fid, desc);
  // The file has been created by now; an error here says only that the fid could not be switched
  // to it.
  if (status != TSK_OK) {
    *err = Errno(status);
    return;
  }
  reply->qid = desc.qid;
  reply->iounit = 0;
  P9SetGlobalId(reply->globalId, globalId);
}

// ---- TMKDIR ----

TSK_ReturnStatus P9Conn::HandleMkdir(const P9CmdDesc* request, P9CmdDesc* reply) {
  int err = 0;
  HandleMkdirLocal(request->body.tmkdir, &reply->body.rmkdir, request->tag, &err);
  if (err != 0) {
    FailCmdErrno(request, static_cast<uint32_t>(err), reply);
  }
  return TSK_OK;
}

void P9Conn::HandleMkdirLocal(const P9CmdTMkdir& mkdir, P9CmdRMkdir* reply, uint16_t tag,
                              int* err) {
  P9FidDesc desc;
  if (!GetFidDesc(mkdir.dfid, &desc, err, false)) {
    return;
  }
  *err = DirAndNameErrno(desc, mkdir.name);
  if (*err != 0) {
    return;
  }
  // Becomes the path of the reply's qid, filled in by CreateDir, SnapshotInt or CreateWithUUID,
  // depending on what the mkdir turns out to mean.
  uint64_t path = 0;
  *err = HandleMkdirWork(desc, mkdir.name, mkdir.gid, mkdir.mode, tag, &path);
  if (*err == 0) {
    reply->qid = P9Qid{path, 1, kQidDir};
  }
}

// Gives a mkdir one of three meanings by where it happens: in the management volume it makes a
// volume or a snapshot, in the snapshot directory a snapshot of this volume, and elsewhere an
// ordinary directory. Returns an errno, 0 for success; the caller uses *path only after a 0.
int P9Conn::HandleMkdirWork(const P9FidDesc& desc, const char* dirName, uint32_t gid, uint32_t mode,
                            uint16_t tag, uint64_t* path) {
  if (desc.volHandle.Volume() == server->GetMgmtVolUUID()) {
    return HandleMkdirInMgmtVol(desc, dirName, tag, path);
  }
  const uint64_t parent = desc.objId;
  // With snapshots switched off, the snapshot directory falls under the reserved check below and a
  // mkdir in it gets EACCES.
  const bool snapshotDir = parent == kSnapshotDirObjId && server->IsSnapshotEnabled();
  if (IsReserved(parent) && !snapshotDir) {
    Warning("9PCONN: %s: refusing dir creation '%s' inside reserved dir 0x%lx\n", name, dirName,
            parent);
    return EACCES;
  }
  if (IsReadOnly(desc)) {
    Warning("9PCONN: %s: refusing dir creation of '%s' inside snapshot dir 0x%lx\n", name, dirName,
            parent);
    return EACCES;
  }
  const ZARNUUID client = GetClientUUID();
  VolHandle handle = desc.volHandle;
  if (snapshotDir) {
    if (!KOLMIsSnapNameValid(dirName)) {
      Warning("9PCONN: %s: snapshot name: %s not correct\n", name, dirName);
      return EINVAL;
    }
    // The file names the id after the one this snapshot is about to take;
    // the id itself is reserved in one step with the snapshot, so that
    // concurrent snapshots take distinct ids, and the file follows the id
    // taken when another snapshot came between.
    const ZARNUUID volume = handle.Volume();
    // If the highest id is 7, the file says 8 before the snapshot is taken. Should another
    // snapshot take 8 in between, this one may get 9, which differs from expected, and the file is
    // rewritten to 9.
    const uint64_t expected = server->GetHighestSnapId(volume) + 1;
    TSK_ReturnStatus status = WriteSnapIdFile(desc, expected);
    if (status != TSK_OK) {
      Warning("9PCONN: %s: Failed to update nextSnapshot file: %s\n", name, St(status));
      return Errno(status);
    }
    uint64_t id = 0;
    status = handle.SnapshotInt(dirName, std::nullopt, client, true, tag, &id, path);
    if (status != TSK_OK) {
      Warning("9PCONN: %s: Failed to snapshot: %s.\n", name, St(status));
      // No snapshot took the id: the file names the next one again.
      WriteSnapIdFile(desc, server->GetHighestSnapId(volume));
      return Errno(status);
    }
    if (id != expected) {
      status = WriteSnapIdFile(desc, id);
      if (status != TSK_OK) {
        Warning("9PCONN: %s: Failed to update nextSnapshot file: %s\n", name, St(status));
        return Errno(status);
      }
    }
    server->CheckCrashPoint(P9_CRASH_POINT_SNAPSHOT_MKDIR);
    return 0;
  }
  uint64_t objId = 0;
  const TSK_ReturnStatus status =
      handle.CreateDir(parent, dirName, desc.uid, gid, mode, client, true, tag, &objId, path);
  if (status != TSK_OK) {
    Warning("9PCONN: %s: mkdir failed '%s' objId: %lu: %s \n", name, dirName, parent, St(status));
    return Errno(status);
  }
  return 0;
}

// Two levels take a mkdir: in the volumes directory the name is the UUID of a volume to create,
// and in volumes/<volume> it is the name of a snapshot to take of that volume. Other places get
// EACCES.
int P9Conn::HandleMkdirInMgmtVol(const P9FidDesc& desc, const char* dirName, uint16_t tag,
                                 uint64_t* path) {
  const uint64_t volumesDir = server->GetMgmtRootDirObjId(KOLMMgmtVol::VOLUMES);
  const ZARNUUID client = GetClientUUID();
  VolLib* lib = server->GetVolLib();
  if (desc.objId == volumesDir) {
    ZARNUUID volume;
    // A UUID that parses but is the none value names no volume, so it is refused like malformed
    // text.
    if (KOLMUUIDFromString(dirName, &volume) != TSK_OK || volume.IsNone()) {
      return EINVAL;
    }
    const TSK_ReturnStatus status = lib->CreateWithUUID("new volume", volume, client, tag, path);
    return status == TSK_OK ? 0 : Errno(status);
  }
  VolHandle mgmt = desc.volHandle;
  uint64_t parent = 0;
  TSK_ReturnStatus status = mgmt.LookupParent(desc.objId, &parent);
  if (status != TSK_OK) {
    return Errno(status);
  }
  // Tests the parent and not the directory itself: only a direct child of the volumes directory
  // stands for a volume.
  if (parent != volumesDir) {
    return EACCES;
  }
  // volumes/<volume>: a snapshot of that volume.
  std::vector<std::string> components;
  // The volume's UUID has to be recovered from the directory's path, since the fid's own handle
  // belongs to the management volume.
  status = mgmt.GetObjPath(desc.objId, &components);
  if (status != TSK_OK) {
    Warning("9PCONN: %s: GetObjPath failed for objId: %ld: %s\n", name,
            static_cast<long>(desc.objId), St(status));
    return Errno(status);
  }
  ZARNUUID volume;
  if (!KOLMMgmtVol::ParsePathVolUUID(components, &volume)) {
    return EINVAL;
  }
  if (!KOLMIsSnapNameValid(dirName)) {
    Warning("9PCONN: %s: snapshot name: %s not correct\n", name, dirName);
    return EINVAL;
  }
  // Snapshot id 0 opens the live volume. The snapshot must be taken through that handle and not
  // through the fid's, which refers to the management volume.
  KOLMVolLocator locator;
  locator.volUUID = volume;
  locator.snapId = 0;
  VolHandle live;
  status = lib->Open(&locator, &live);
  if (status != TSK_OK) {
    return Errno(status);
  }
  // The snapshotted volume's own "nextSnapId", through the handle opened
  // for it.
  P9FidDesc liveDesc;
  // Only the handle is filled in here. Should WriteSnapIdFile come to use another field of the
  // descriptor, that field has to be set here as well.
  liveDesc.volHandle = live;
  const uint64_t expected = server->GetHighestSnapId(volume) + 1;
  status = WriteSnapIdFile(liveDesc, expected);
  if (status != TSK_OK) {
    Warning("9PCONN: %s: Failed to update nextSnapshot file: %s\n", name, St(status));
    return Errno(status);
  }
  uint64_t id = 0;
  status = live.SnapshotInt(dirName, std::nullopt, client, true, tag, &id, path);
  if (status != TSK_OK) {
    Warning("9PCONN: %s: Failed to snapshot: %s.\n", name, St(status));
    WriteSnapIdFile(liveDesc, server->GetHighestSnapId(volume));
    return Errno(status);
  }
  // The same steps as in HandleMkdirWork, on another volume's handle, so a change to their order
  // there concerns this copy too.
  if (id != expected) {
    status = WriteSnapIdFile(liveDesc, id);
    if (status != TSK_OK) {
      Warning("9PCONN: %s: Failed to update nextSnapshot file: %s\n", name, St(status));
      return Errno(status);
    }
  }
  return 0;
}

// ---- TMKNOD ----

TSK_ReturnStatus P9Conn::HandleMkNod(const P9CmdDesc* request, P9CmdDesc* reply) {
  const P9CmdTMkNod& mknod = request->body.tmknod;
  P9FidDesc desc;
  int err = 0;
  if (!GetFidDesc(mknod.dfid, &desc, &err, false)) {
    FailCmdErrno(request, static_cast<uint32_t>(err), reply);
    return TSK_OK;
  }
  err = DirAndNameErrno(desc, mknod.name);
  // The checks form one chain in which the first failure wins; the node is made only if err is
  // still 0 after it.
  if (err != 0) {
    // err is set.
  } else if (IsReadOnly(desc) || desc.volHandle.Volume() == server->GetMgmtVolUUID()) {
    err = EACCES;
  } else if (IsReserved(desc.objId)) {
    Warning("9PCONN: %s: refusing mknod of '%s' inside reserved dir 0x%lx\n", name, mknod.name,
            desc.objId);
    err = EPERM;
  }
  if (err == 0) {
    // Leaves 20 bits for the minor number, as Linux does: major 8 and minor 1 give 0x800001.
    const uint64_t device = (static_cast<uint64_t>(mknod.major) << 20) | mknod.minor;
    uint64_t objId = 0;
    uint64_t inode = 0;
    const TSK_ReturnStatus status =
        desc.volHandle.MakeDevNode(desc.objId, mknod.name, desc.uid, mknod.gid, mknod.mode, device,
                                   GetClientUUID(), true, request->tag, &objId, &inode);
    if (status != TSK_OK) {
      err = Errno(status);
    } else {
      reply->body.rmknod.qid = P9Qid{inode, 1, kQidTmp};
    }
  }
  if (err != 0) {
    FailCmdErrno(request, static_cast<uint32_t>(err), reply);
  }
  return TSK_OK;
}

// ---- TSYMLINK ----

TSK_ReturnStatus P9Conn::HandleSymlink(const P9CmdDesc* request, P9CmdDesc* reply) {
  int err = 0;
  HandleSymlinkLocal(*request->body.tsymlink, &reply->body.rsymlink, request->tag, &err);
  if (err != 0) {
    FailCmdErrno(request, static_cast<uint32_t>(err), reply);
  }
  return TSK_OK;
}

void P9Conn::HandleSymlinkLocal(const P9CmdTSymlink& symlink, P9CmdRSymlink* reply, uint16_t tag,
                                int* err) {
  P9FidDesc desc;
  if (!GetFidDesc(symlink.fid, &desc, err, false)) {
    return;
  }
  *err = DirAndNameErrno(desc, symlink.name);
  if (*err != 0) {
    return;
  }
  if (IsReadOnly(desc) || desc.volHandle.Volume() == server->GetMgmtVolUUID()) {
    *err = EACCES;
    return;
  }
  if (IsReserved(desc.objId)) {
    Warning("9PCONN: %s: refusing symlink '%s' inside reserved dir 0x%lx\n", name, symlink.name,
            desc.objId);
    *err = EPERM;
    return;
  }
  uint64_t objId = 0;
  uint64_t inode = 0;
  // The target text is passed on unresolved, so a link may point to a name that does not exist, as
  // symlink(2) allows.
  const TSK_ReturnStatus status =
      desc.volHandle.SymlinkCreate(desc.objId, symlink.name, symlink.symtgt, desc.uid, symlink.gid,
                                   GetClientUUID(), true, tag, &objId, &inode);
  if (status != TSK_OK) {
    Warning("9PCONN: %s: symlink creation failed '%s' -- objId: %lu -- '%s': %s\n", name,
            symlink.name, desc.objId, symlink.name, St(status));
    *err = Errno(status);
    return;
  }
  reply->qid = P9Qid{inode, 1, kQidSymlink};
}

// ---- TLINK ----

TSK_ReturnStatus P9Conn::HandleLink(const P9CmdDesc* request, P9CmdDesc* reply) {
  const P9CmdTLink& link = request->body.tlink;
  P9FidDesc dir;
  P9FidDesc target;
  int err = 0;
  // The directory's fid is resolved and checked before the target's, so when both are wrong the
  // client gets the directory's error.
  if (!GetFidDesc(link.dfid, &dir, &err, false)) {
    FailCmdErrno(request, static_cast<uint32_t>(err), reply);
    return TSK_OK;
  }
  if (IsReadOnly(dir)) {
    err = EACCES;
  } else if ((err = DirAndNameErrno(dir, link.name)) != 0) {
    // err is set.
  } else if (!GetFidDesc(link.fid, &target, &err, false)) {
    // err is set.
  } else if (!target.volHandle.RefEquals(dir.volHandle)) {
    // Both fids must refer to the same open volume, since the target is passed to Link by object
    // id alone and looked up through the directory's handle.
    err = EINVAL;
  } else if (target.volHandle.Volume() == server->GetMgmtVolUUID()) {
    err = EACCES;
  } else if (IsReserved(dir.objId)) {
    Warning("9PCONN: %s: refusing link '%s' inside reserved dir 0x%lx\n", name, link.name,
            dir.objId);
    err = EPERM;
  } else {
    const TSK_ReturnStatus status =
        dir.volHandle.Link(dir.objId, link.name, target.objId, GetClientUUID(), true, request->tag);
    if (status != TSK_OK) {
      err = Errno(status);
    }
  }
  if (err != 0) {
    FailCmdErrno(request, static_cast<uint32_t>(err), reply);
  }
  return TSK_OK;
}

// ---- TUNLINKAT ----

TSK_ReturnStatus P9Conn::HandleUnlink(const P9CmdDesc* request, P9CmdDesc* reply) {
  int err = 0;
  HandleUnlinkAt(request->body.tunlinkat, request->tag, &err);
  if (err != 0) {
    FailCmdErrno(request, static_cast<uint32_t>(err), reply);
  }
  return TSK_OK;
}

// In the snapshot directory the name stands for a snapshot, whose deletion is only started here.
// Elsewhere the entry is looked up first, because its type decides which flags are valid and which
// delete call applies.
void P9Conn::HandleUnlinkAt(const P9CmdTUnlinkAt& unlink, uint16_t tag, int* err) {
  P9FidDesc dir;
  if (!GetFidDesc(unlink.dirfid, &dir, err, false)) {
    Warning("9PCONN: %s: unlink: invalid fid: %u\n", name, unlink.dirfid);
    return;
  }
  *err = DirAndNameErrno(dir, unlink.name);
  if (*err != 0) {
    return;
  }
  if (IsReadOnly(dir)) {
    *err = EACCES;
    return;
  }
  if (dir.volHandle.Volume() == server->GetMgmtVolUUID()) {
    Warning("9PCONN: Failed to delete file in mgmt subvolume '%s'\n", unlink.name);
    *err = EACCES;
    return;
  }
  const ZARNUUID client = GetClientUUID();
  const uint64_t parent = dir.objId;
  if (parent == kSnapshotDirObjId) {
    uint64_t snapId = 0;
    // Whatever status the name fails to resolve with, the client sees ENOENT.
    if (KOLMMgmtVol::GetSnapshotId(server, dir.volHandle.Volume(), unlink.name, &snapId) !=
        TSK_OK) {
      *err = ENOENT;
      return;
    }
    const TSK_ReturnStatus status = server->InitiateSnapshotDeleteAsync(
        dir.volHandle.Volume(), snapId, client, tag, std::nullopt);
    if (status != TSK_OK) {
      *err = Errno(status);
    }
    return;
  }
  uint64_t objId = 0;
  uint32_t qidType = 0;
  TSK_ReturnStatus status =
      dir.volHandle.Lookup(parent, unlink.name, client, true, tag, &objId, &qidType);
  if (status != TSK_OK) {
    *err = Errno(status);
    return;
  }
  if (objId == 0) {
    // Carried out already under this client's tag.
    return;
  }
  status = VerifyUnlinkFlag(unlink, qidType);
  if (status != TSK_OK) {
    *err = Errno(status);
    return;
  }
  // Comes after the lookup and the flag check, so a name that does not exist or a wrong flag is
  // reported in preference to EPERM.
  if (IsReserved(parent)) {
    Warning("9PCONN: %s: refusing obj deletion of '%s' from reserved dir 0x%lx\n", name,
            unlink.name, parent);
    *err = EPERM;
    return;
  }
  // The root is not a reserved directory, so its own protected entry has to be tested by name.
  if (parent == kRootObjId && std::strcmp(unlink.name, kKolmDirName) == 0) {
    Warning("9PCONN: %s: refusing delete dir: '%s'\n", name, unlink.name);
    *err = EPERM;
    return;
  }
  if (qidType == kQidTmp) {
    status = dir.volHandle.DeleteDevNode(parent, objId, unlink.name, client, true, tag);
  } else if (qidType == kQidDir) {
    status = dir.volHandle.DeleteDirWithTag(parent, objId, unlink.name, client, tag);
  } else {
    status = HandleFileUnlink(dir, unlink.name, objId, tag);
  }
  if (status != TSK_OK) {
    Warning("9PCONN: %s: unlink of '%s' failed: %s\n", name, unlink.name, St(status));
    *err = Errno(status);
  }
}

// Flag and type must agree, as for unlinkat(2): 0x200 on a file gives ENOTDIR, and a directory
// without it gives EISDIR. Any other nonzero flag value on a file, link or device is a bad
// parameter. A directory needs exactly 0x200, so extra bits also end in EISDIR. Types other than
// these four pass.
TSK_ReturnStatus P9Conn::VerifyUnlinkFlag(const P9CmdTUnlinkAt& unlink, uint32_t qidType) {
  if (qidType == kQidFile || qidType == kQidSymlink || qidType == kQidTmp) {
    if (unlink.flags == 0) {
      return TSK_OK;
    }
    Warning(
        "9PCONN: %s: Not supported: unlink of a file/symlink/device '%s' with flag 0x%x, should "
        "be 0\n",
        name, unlink.name, unlink.flags);
    return unlink.flags == kAtRemoveDir ? KOLMWrapErrno(ENOTDIR) : TSK_BAD_PARAM;
  }
  if (qidType == kQidDir && unlink.flags != kAtRemoveDir) {
    Warning("9PCONN: %s: Not supported: unlink of a directory  '%s' without AT_REMOVEDIR flag\n",
            name, unlink.name);
    return KOLMWrapErrno(EISDIR);
  }
  return TSK_OK;
}

// Removes a name by renaming its object into "unlinked", so the object outlives the name. The new
// name is the object id, so two files both called "a" do not collide there. MarkQidUnlinked runs
// only after the rename has succeeded; a failed unlink leaves the fids as they were.
TSK_ReturnStatus P9Conn::HandleFileUnlink(const P9FidDesc& dir, const char* entry, uint64_t objId,
                                          uint16_t tag) {
  char idText[32];
  KOLMObjIdToString(idText, sizeof idText, objId, false);
  VolHandle handle = dir.volHandle;
  const TSK_ReturnStatus status =
      handle.Rename(dir.objId, entry, kUnlinkedDirObjId, idText, GetClientUUID(), true, tag);
  if (status != TSK_OK) {
    Warning("9PCONN: %s: unlink: mv '%s' to unlinked dir failed: %s\n", name, entry, St(status));
    return status;
  }
  MarkQidUnlinked(handle, objId);
  return TSK_OK;
}

// ---- TRENAMEAT ----

TSK_ReturnStatus P9Conn::HandleRename(const P9CmdDesc* request, P9CmdDesc* reply) {
  int err = 0;
  HandleRenameLocal(request->body.trenameat, request->tag, &err);
  if (err != 0) {
    FailCmdErrno(request, static_cast<uint32_t>(err), reply);
  }
  return TSK_OK;
}

// *err is written only on failure, so the caller sets it to 0 first. One request type carries
// several operations: an ordinary rename, a delete when the target directory is "unlinked", and in
// the management volume a delete or a clone, told apart by the new name.
void P9Conn::HandleRenameLocal(const P9CmdTRenameAt& rename, uint16_t tag, int* err) {
  P9FidDesc oldDir;
  P9FidDesc newDir;
  if (!GetFidDesc(rename.olddirfid, &oldDir, err, false) ||
      !GetFidDesc(rename.newdirfid, &newDir, err, false)) {
    return;
  }
  // Both directories first, then both names, as renameat(2) resolves them.
  if (!IsDir(oldDir) || !IsDir(newDir)) {
    *err = ENOTDIR;
    return;
  }
  if (!P9NameFits(rename.oldname) || !P9NameFits(rename.newname)) {
    *err = ENAMETOOLONG;
    return;
  }
  // A rename stays within one open volume; a second volume or another snapshot of the same one
  // gives EINVAL.
  if (!oldDir.volHandle.RefEquals(newDir.volHandle)) {
    *err = EINVAL;
    return;
  }
  if (IsReadOnly(newDir) || IsReadOnly(oldDir)) {
    *err = EACCES;
    return;
  }
  if (oldDir.volHandle.Volume() == server->GetMgmtVolUUID()) {
    if (KOLMUtilIsDeleteOp(rename.newname)) {
      *err = HandleMgmtDelete(rename.oldname, rename.newname, oldDir, newDir, tag);
      return;
    }
    // A clone name is not handled here: it goes on through the reserved checks to the ordinary
    // Rename below.
    if (!KOLMUtilIsCloneOp(rename.newname)) {
      *err = EINVAL;
      return;
    }
  }
  if (IsReserved(oldDir.objId)) {
    Warning("9PCONN: %s: refusing rename of '%s' -> '%s' from reserved dir 0x%lx\n", name,
            rename.oldname, rename.newname, oldDir.objId);
    *err = EPERM;
    return;
  }
  TSK_ReturnStatus status;
  // Tested before the reserved check, as "unlinked" is itself reserved (object 4) and would
  // otherwise be refused.
  if (newDir.objId == kUnlinkedDirObjId) {
    status = HandleAsyncDelete(oldDir.volHandle, oldDir.objId, rename.oldname, tag);
  } else if (IsReserved(newDir.objId)) {
    Warning("9PCONN: %s: refusing rename of '%s' -> '%s' into reserved dir 0x%lx\n", name,
            rename.oldname, rename.newname, newDir.objId);
    *err = EPERM;
    return;
  } else {
    status = oldDir.volHandle.Rename(oldDir.objId, rename.oldname, newDir.objId, rename.newname,
                                     GetClientUUID(), true, tag);
  }
  if (status != TSK_OK) {
    *err = Errno(status);
  }
}

// Moves the entry into "unlinked" under its object id; the new name that the client sent is not
// used. A directory goes in with its contents by a single rename, and nothing here asks whether it
// is empty.
TSK_ReturnStatus P9Conn::HandleAsyncDelete(const VolHandle& volHandle, uint64_t oldDir,
                                           const char* oldname, uint16_t tag) {
  VolHandle handle = volHandle;
  const ZARNUUID client = GetClientUUID();
  uint64_t objId = 0;
  uint32_t qidType = 0;
  TSK_ReturnStatus status = handle.Lookup(oldDir, oldname, client, true, tag, &objId, &qidType);
  // An object id of 0 with a good status means that this tagged request has been carried out
  // before, so TSK_OK is returned without a second move.
  if (status != TSK_OK || objId == 0) {
    return status;
  }
  char idText[32];
  KOLMObjIdToString(idText, sizeof idText, objId, false);
  status = handle.Rename(oldDir, oldname, kUnlinkedDirObjId, idText, client, true, tag);
  if (status != TSK_OK) {
    Warning("9PCONN: %s: Async delete: mv '%s' to unlinked dir failed: %s\n", name, oldname,
            St(status));
    return status;
  }
  // Directories are left unmarked, which matches the unlink path, where they do not reach
  // HandleFileUnlink.
  if (qidType != kQidDir) {
    MarkQidUnlinked(handle, objId);
  }
  return TSK_OK;
}

namespace {

// Makes the fids of the volume snapshot (every snapshot for
// P9_ALL_SNAPSHOTS) stale on every connection of the 9P server, so that none
// keeps it open through the deletion; `self` too when it is served by none.
void InvalidateFidsEverywhere(P9Conn* self, const ZARNUUID& volume, uint64_t snapId) {
  KOLM9PServerNS::P9Server* p9 = KOLM9PServerNS::GetP9Server(self->server);
  bool selfSeen = false;
  if (p9 != nullptr) {
    // Held over the whole walk, so that the list of connections cannot change under the loop.
    KOLMMutexGuard guard(p9->mutex);
    for (KOLM9PServerNS::P9ServerConn& c : p9->conns) {
      selfSeen = selfSeen || &c.conn == self;
      c.conn.InvalidateFids(volume, snapId);
    }
  }
  if (!selfSeen) {
    self->InvalidateFids(volume, snapId);
  }
}

}  // namespace

// Deletes what an entry of the management volume stands for: in the volumes directory a whole
// volume named by its UUID, in volumes/<volume> one snapshot named by its id. Both directories of
// the rename must be the same, since the new name only marks the deletion and nothing is moved.
// Returns an errno, 0 for success.
int P9Conn::HandleMgmtDelete(const char* oldname, const char* newname, const P9FidDesc& oldDir,
                             const P9FidDesc& newDir, uint16_t tag) {
  (void)newname;
  if (oldDir.objId != newDir.objId) {
    return EINVAL;
  }
  const ZARNUUID client = GetClientUUID();
  VolLib* lib = server->GetVolLib();
  const uint64_t volumesDir = server->GetMgmtRootDirObjId(KOLMMgmtVol::VOLUMES);
  if (oldDir.objId == volumesDir) {
    ZARNUUID volume;
    if (KOLMUUIDFromString(oldname, &volume) != TSK_OK || volume.IsNone()) {
      return EINVAL;
    }
    const KOLMUUIDText text(volume);
    Warning("9PCONN: %s: Deleting volume %s.\n", name, text.text);
    // Done before the delete, because a fid still open would keep the volume open through it. The
    // fids stay stale even if the delete then fails.
    InvalidateFidsEverywhere(this, volume, P9_ALL_SNAPSHOTS);
    const TSK_ReturnStatus status = lib->Delete(volume, client, true, tag);
    if (status != TSK_OK) {
      Warning("9PCONN: %s: Failed to delete volume %s: %s\n", name, text.text, St(status));
      return Errno(status);
    }
    return 0;
  }
  VolHandle mgmt = oldDir.volHandle;
  uint64_t parent = 0;
  TSK_ReturnStatus status = mgmt.LookupParent(oldDir.objId, &parent);
  if (status != TSK_OK) {
    Warning("9PCONN: %s: Failed to look-up parent of obj 0x%lx: %s\n", name, oldDir.objId,
            St(status));
    return Errno(status);
  }
  if (parent != volumesDir) {
    // Only volumes and their snapshots are deleted this way.
    return EINVAL;
  }
  std::vector<std::string> components;
  status = mgmt.GetObjPath(oldDir.objId, &components);
  if (status != TSK_OK) {
    Warning("9PCONN: %s: GetObjPath failed for objId: 0x%lx: %s\n", name, oldDir.objId, St(status));
    return Errno(status);
  }
  ZARNUUID volume;
  uint64_t snapId = 0;
  // The path gives the volume and the entry name the snapshot. If either fails to parse, the
  // request ends before any fid is made stale.
  if (!KOLMMgmtVol::ParsePathVolUUID(components, &volume) ||
      !KOLMUtilParseSnapId(oldname, &snapId)) {
    return EINVAL;
  }
  const KOLMUUIDText text(volume);
  Warning("9PCONN: %s: Deleting vol~snap %s~%lu\n", name, text.text, snapId);
  // Passes the one snapshot id, so fids on the live volume and on other snapshots stay usable.
  InvalidateFidsEverywhere(this, volume, snapId);
  status = lib->DeleteSnapshot(volume, snapId, client, true, tag);
  if (status != TSK_OK) {
    Warning("9PCONN: %s: Failed to delete vol~snap %s~%lu: %s\n", name, text.text, snapId,
            St(status));
    return Errno(status);
  }
  return 0;
}

// ---- TCLUNK ----

TSK_ReturnStatus P9Conn::HandleClunk(const P9CmdDesc* request, P9CmdDesc* reply) {
  int err = 0;
  HandleClunkLocal(request->body.tclunk, &err);
  if (err != 0) {
    FailCmdErrno(request, static_cast<uint32_t>(err), reply);
  }
  return TSK_OK;
}

// Writes *err only on failure. A failed save of an attribute does not stop the clunk: the fid is
// removed all the same, as 9P gives up a fid even when its clunk returns an error.
void P9Conn::HandleClunkLocal(const P9CmdTClunk& clunk, int* err) {
  P9FidDesc desc;
  if (!GetFidDesc(clunk.fid, &desc, err, true)) {
    return;
  }
  if (desc.volHandle.IsOpen() && desc.qid.type == kQidFile && lockTable_ != nullptr) {
    lockTable_->ClearLockEntries(desc.volHandle.Volume(), desc.volHandle.SnapID(), desc.objId);
  }
  if (desc.volHandle.IsOpen() && !desc.xattrName.empty()) {
    // The save is put off until the fid is clunked, so this reply is where the client learns that
    // storing the attribute failed.
    const TSK_ReturnStatus status =
        desc.volHandle.XattrSaveOnClunk(desc.objId, desc.rwObjId, desc.xattrName.c_str());
    if (status == TSK_NOT_FOUND) {
      *err = ENODATA;
    } else if (status != TSK_OK) {
      *err = Errno(status);
    }
  }
  P9FidDesc removed;
  // A fid that is gone by now replaces any error from the save with EBADF, and nothing is
  // released.
  if (RemoveFid(clunk.fid, &removed) != TSK_OK) {
    *err = EBADF;
    return;
  }
  // Releases the descriptor that RemoveFid handed back and not the copy read earlier, so only the
  // call that took the fid out of the table releases it.
  ReleaseFidDesc(removed);
}
