// Rename and clone-on-rename.
//
// A rename looks both names up without locks, locks every node it may change
// in one deadlock-free call, and looks the names up again: a change in
// between is 0x0bad0097 (the caller retries), so nothing is acted on that was
// not seen under the locks. A directory that changes parent is moved with the
// root directory locked as well: that orders all such moves, so two of them
// cannot each pass the subtree check and together detach a loop.
#include "kolm/fs/rename.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/fs/create.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/fs_context.h"
#include "kolm/fs/mgmt_vol.h"
#include "kolm/fs/node.h"
#include "kolm/fs/obj_path.h"
#include "kolm/fs/remove.h"
#include "kolm/fs/stat_copy.h"
#include "kolm/logical/session.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/util.h"

namespace {

using KOLMLogical::Session;
using Entry = KOLMFSNodeCache::Entry;

constexpr uint64_t kRenameReservation = 18432;
constexpr uint64_t kCloneReservation = 40960;
constexpr const char kCloneSuffix[] = "@clone";
constexpr size_t kCloneSuffixLen = sizeof kCloneSuffix - 1;

std::atomic<KOLMRenameHook> gLockHook{nullptr};

uint64_t Nlink(const KOLMFileSysTreeVal* stat) {
  return KOLMLoadLE64(stat->bytes + KOLMFileSysTreeValStat::kNlinkOffset);
}
void AddNlink(KOLMFileSysTreeVal* stat, int64_t delta) {
  KOLMStoreLE64(stat->bytes + KOLMFileSysTreeValStat::kNlinkOffset,
                Nlink(stat) + static_cast<uint64_t>(delta));
}
uint32_t Mode(const KOLMFileSysTreeVal* stat) {
  return KOLMLoadLE32(stat->bytes + KOLMFileSysTreeValStat::kModeOffset);
}
uint32_t FileType(const KOLMFileSysTreeVal* stat) { return Mode(stat) & 0xf000; }
bool IsDir(const KOLMFileSysTreeVal* stat) { return FileType(stat) == 0x4000; }

void SetUnlinkedFlag(KOLMFileSysTreeVal* stat, bool on) {
  uint8_t& flags = stat->bytes[KOLMFileSysTreeValStat::kStatFlagsOffset];
  flags = on ? flags | KOLMFileSysTreeValStat::kUnlinked
             : flags & static_cast<uint8_t>(~KOLMFileSysTreeValStat::kUnlinked);
}

// Objects a rename never moves: ".kolm" and what it holds.
bool IsReservedObj(uint64_t objId) {
  return objId >= KOLM_KOLM_DIR_OBJ_ID && objId <= KOLM_NEXT_SNAP_ID_OBJ_ID;
}

// Directories nothing is renamed into: ".kolm" and "snapshot".
bool IsClosedDir(uint64_t dirId) {
  return dirId == KOLM_KOLM_DIR_OBJ_ID || dirId == KOLM_SNAPSHOT_DIR_OBJ_ID;
}

// TSK_OK when the object is a directory, 0x0bad0054 when it is something else.
TSK_ReturnStatus CheckIsDir(Session* session, uint64_t objId) {
  KOLMFileSysTreeValStat stat;
  const TSK_ReturnStatus status = KOLMGetStat(session, objId, &stat);
  if (status != TSK_OK) {
    return status;
  }
  return (stat.mode & 0xf000) == 0x4000 ? TSK_OK : TSK_NOT_A_DIRECTORY;
}

// The checks both paths share, before anything is looked up.
TSK_ReturnStatus CheckDirs(Session* session, uint64_t srcDirId, uint64_t dstDirId) {
  if (IsClosedDir(dstDirId)) {
    return TSK_NO_PERMISSION;
  }
  TSK_ReturnStatus status = CheckIsDir(session, srcDirId);
  if (status == TSK_OK && dstDirId != srcDirId) {
    status = CheckIsDir(session, dstDirId);
  }
  return status;
}

// 0x2bad0016 when `dirId` is `objId` or lies below it; the walk follows first back
// pointers up to the root, at most KOLM_MAX_PATH_COMPONENTS steps (beyond: ELOOP).
TSK_ReturnStatus CheckNotInSubtree(Session* session, uint64_t objId, uint64_t dirId) {
  uint64_t cur = dirId;
  for (uint64_t steps = 0; steps <= KOLM_MAX_PATH_COMPONENTS; steps++) {
    if (cur == objId) {
      return KOLMWrapErrno(EINVAL);
    }
    if (cur == KOLM_ROOT_OBJ_ID || cur == 0) {
      return TSK_OK;
    }
    uint64_t parent = 0;
    const TSK_ReturnStatus status = KOLMLookupParentDir(session, cur, &parent, nullptr);
    if (status != TSK_OK) {
      return status;
    }
    cur = parent;
  }
  return KOLMWrapErrno(ELOOP);
}

void PushUnique(std::vector<uint64_t>* ids, uint64_t id) {
  for (uint64_t have : *ids) {
    if (have == id) {
      return;
    }
  }
  ids->push_back(id);
}

// The node of `objId` among those FSGetAllExcl gave for `ids`.
Entry* NodeOf(const std::vector<uint64_t>& ids, const std::vector<Entry*>& nodes, uint64_t objId) {
  for (size_t i = 0; i < ids.size(); i++) {
    if (ids[i] == objId) {
      return nodes[i];
    }
  }
  return nullptr;
}

struct Names {
  const char* src;
  size_t srcLen;
  const char* dst;
  size_t dstLen;
};

// Steps 8 to 14 of a rename, after the unlocked lookups gave S (srcObj) and D (dstObj, 0
// when absent).
TSK_ReturnStatus RenameLocked(KOLMFSContext* server, Session* session, const ZARNUUID& volume,
                              uint64_t snapId, uint64_t srcDirId, uint64_t dstDirId,
                              const Names& names, bool caseInsensitive, uint64_t srcObj,
                              bool srcIsDirEntry, uint64_t dstObj) {
  std::vector<uint64_t> ids;
  PushUnique(&ids, srcDirId);
  PushUnique(&ids, dstDirId);
  PushUnique(&ids, srcObj);
  if (dstObj != 0) {
    PushUnique(&ids, dstObj);
  }
  // "unlinked" is needed only to park a destination, and one that was not there before
  // the locks ends the call with a retry; so is the root only for moving a directory
  // (directories have one link, so the entry's type is the object's).
  const bool lockUnlinked = dstObj != 0 && srcDirId != KOLM_UNLINKED_DIR_OBJ_ID &&
                            dstDirId != KOLM_UNLINKED_DIR_OBJ_ID &&
                            dstObj != KOLM_UNLINKED_DIR_OBJ_ID;
  if (lockUnlinked) {
    PushUnique(&ids, KOLM_UNLINKED_DIR_OBJ_ID);
  }
  const bool movesDir = srcIsDirEntry && srcDirId != dstDirId;
  if (movesDir) {
    PushUnique(&ids, KOLM_ROOT_OBJ_ID);
  }
  std::vector<Entry*> nodes;
  TSK_ReturnStatus status = session->FSGetAllExcl(ids, &nodes, false);
  if (status == TSK_NOT_FOUND) {
    // An object seen by the lookups is gone: the names have changed.
    return TSK_TXN_CONFLICT;
  }
  if (status != TSK_OK) {
    return status;
  }

  uint64_t srcNow = 0;
  KOLMNameHash srcWord = 0;
  status = KOLM_LookupInCurDir(session, srcDirId, names.src, names.srcLen, caseInsensitive, &srcNow,
                               &srcWord, nullptr);
  if (status == TSK_NOT_FOUND || (status == TSK_OK && srcNow != srcObj)) {
    return TSK_TXN_CONFLICT;
  }
  if (status != TSK_OK) {
    return status;
  }
  uint64_t dstNow = 0;
  KOLMNameHash dstWord = 0;
  status = KOLM_LookupInCurDir(session, dstDirId, names.dst, names.dstLen, caseInsensitive, &dstNow,
                               &dstWord, nullptr);
  if (status != TSK_OK && status != TSK_NOT_FOUND) {
    return status;
  }
  if (dstNow != dstObj) {
    return TSK_TXN_CONFLICT;
  }
  status = TSK_OK;

  Entry* srcDirNode = NodeOf(ids, nodes, srcDirId);
  Entry* dstDirNode = NodeOf(ids, nodes, dstDirId);
  Entry* srcNode = NodeOf(ids, nodes, srcObj);
  Entry* dstNode = dstObj != 0 ? NodeOf(ids, nodes, dstObj) : nullptr;
  KOLMFileSysTreeVal* srcStat = KOLMNodeStat(session, srcNode);
  KOLMFileSysTreeVal* dstStat = dstNode != nullptr ? KOLMNodeStat(session, dstNode) : nullptr;
  if (srcStat == nullptr || (dstNode != nullptr && dstStat == nullptr)) {
    return TSK_INVALID_STATE;
  }

  // The order of the refusals is the kernel's: a directory into its own subtree, a
  // destination above the source, then types, then emptiness.
  const bool srcIsDir = IsDir(srcStat);
  if (srcIsDir != srcIsDirEntry) {
    return TSK_INVALID_STATE;  // the entry's type is not its object's
  }
  const bool replaces = dstObj != 0 && dstObj != srcObj;
  const bool dstIsDir = replaces && IsDir(dstStat);
  if (movesDir) {
    status = CheckNotInSubtree(session, srcObj, dstDirId);
    if (status != TSK_OK) {
      return status;
    }
  }
  if (dstIsDir && !srcIsDir) {
    status = CheckNotInSubtree(session, dstObj, srcDirId);
    if (status != TSK_OK) {
      return status == KOLMWrapErrno(EINVAL) ? TSK_NOT_EMPTY : status;
    }
  }
  if (replaces) {
    if (!srcIsDir && dstIsDir) {
      return TSK_IS_A_DIRECTORY;
    }
    if (srcIsDir && !dstIsDir) {
      return TSK_NOT_A_DIRECTORY;
    }
    if (dstIsDir && Nlink(dstStat) > 1) {
      return TSK_NOT_EMPTY;
    }
  }

  uint64_t blksReleased = 0;
  uint64_t objsRemoved = 0;
  if (dstObj == srcObj) {
    // Only into "unlinked": S keeps its link there and loses the source name.
    session->FSMarkDirty(srcDirNode);
    session->FSMarkDirty(srcNode);
    status = KOLMDeleteObjEntry(server, session, volume, snapId, srcDirNode, srcNode, names.src,
                                names.srcLen, caseInsensitive, &blksReleased, &objsRemoved);
  } else {
    if (dstObj != 0) {
      const uint32_t type = FileType(dstStat);
      const bool parkable = ((type == 0x8000 || type == 0xa000) && Nlink(dstStat) < 2) ||
                            (type == 0x4000 && Nlink(dstStat) == 1);
      if (lockUnlinked && parkable) {
        char idName[32];
        KOLMObjIdToString(idName, sizeof idName, dstObj, false);
        session->FSMarkDirty(dstNode);
        status = KOLMMoveDirEntry(
            session, server, dstNode, dstDirNode,
            KOLMFSNodeCacheKey{session->curVolume, session->curSnapId, KOLM_UNLINKED_DIR_OBJ_ID},
            dstWord, idName, false);
        if (status == TSK_OK) {
          SetUnlinkedFlag(dstStat, true);
        }
      } else {
        session->FSMarkDirty(dstDirNode);
        session->FSMarkDirty(dstNode);
        status = KOLMDeleteObjEntry(server, session, volume, snapId, dstDirNode, dstNode, names.dst,
                                    names.dstLen, caseInsensitive, &blksReleased, &objsRemoved);
      }
    }
    if (status == TSK_OK) {
      status =
          KOLMMoveDirEntry(session, server, srcNode, srcDirNode, KOLMFSNodeCache::KeyOf(dstDirNode),
                           srcWord, names.dst, caseInsensitive);
    }
  }
  if (status == TSK_OK &&
      (dstDirId == KOLM_UNLINKED_DIR_OBJ_ID || srcDirId == KOLM_UNLINKED_DIR_OBJ_ID)) {
    session->FSMarkDirty(srcNode);
    SetUnlinkedFlag(srcStat, dstDirId == KOLM_UNLINKED_DIR_OBJ_ID);
  }
  if (status == TSK_OK && (blksReleased != 0 || objsRemoved != 0)) {
    status =
        KOLMUpdateSuperBlock(server, volume, snapId, session, -static_cast<int64_t>(objsRemoved),
                             -static_cast<int64_t>(blksReleased));
  }
  return status;
}

std::atomic<KOLMVolumeCloneFn> gVolumeClone{nullptr};

// A directory "volumes/<uuid>/<default or snapshot id>" of the management
// volume cloned into the new volume whose UUID is `base`. The path is read
// without taking further locks: the rename holds the directory and its
// parent, and the levels above are the management volume's fixed ones.
TSK_ReturnStatus CloneSnapshotDir(KOLMFSContext* server, Session* session, const ZARNUUID& volume,
                                  uint64_t dirObj, const std::string& base) {
  std::string text;
  uint64_t count = 0;
  TSK_ReturnStatus status = KOLMReverseLookup(session, dirObj, nullptr, &text, &count);
  if (status != TSK_OK) {
    return status;
  }
  KOLMMgmtVol::Path path;
  for (size_t from = 0; from <= text.size();) {
    const size_t slash = std::min(text.find('/', from), text.size());
    path.push_back(text.substr(from, slash - from));
    from = slash + 1;
  }
  ZARNUUID source;
  uint64_t sourceSnap = 0;
  if (volume != server->GetMgmtVolUUID() ||
      !KOLMMgmtVol::ParsePathVolUUIDSnap(path, &source, &sourceSnap)) {
    return TSK_FAILURE;
  }
  ZARNUUID target;
  if (!KOLMUUIDParse(base.c_str(), &target)) {
    return TSK_BAD_PARAM;
  }
  uint8_t b[sizeof(ZARNUUID)];
  std::memcpy(b, &source, sizeof b);
  Warning(
      "FS: Cloning "
      "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%"
      "02hhx%02hhx~%ld to %s\n",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
      b[14], b[15], static_cast<long>(sourceSnap), base.c_str());
  const KOLMVolumeCloneFn clone = gVolumeClone.load(std::memory_order_acquire);
  if (clone == nullptr) {
    return TSK_NOT_SUPPORTED;
  }
  return clone(server, session, source, sourceSnap, target, "blah");
}

// The clone path: `base` is the destination name without its last "@clone".
TSK_ReturnStatus CloneLocked(KOLMFSContext* server, Session* session, const ZARNUUID& volume,
                             uint64_t snapId, uint64_t srcDirId, uint64_t dstDirId,
                             const char* srcName, size_t srcLen, const std::string& base,
                             bool caseInsensitive) {
  // The lookups take the directories' locks; both are taken first in one call, so that
  // two clones in opposite directions cannot each hold one and wait for the other.
  uint64_t srcObj = 0;
  TSK_ReturnStatus status = KOLM_LookupInCurDir(session, srcDirId, srcName, srcLen, caseInsensitive,
                                                &srcObj, nullptr, nullptr);
  if (status != TSK_OK) {
    return status;
  }
  if (IsReservedObj(srcObj)) {
    return TSK_NO_PERMISSION;
  }
  std::vector<uint64_t> ids;
  PushUnique(&ids, srcDirId);
  PushUnique(&ids, dstDirId);
  PushUnique(&ids, srcObj);
  std::vector<Entry*> nodes;
  status = session->FSGetAllExcl(ids, &nodes, false);
  if (status == TSK_NOT_FOUND) {
    return TSK_TXN_CONFLICT;
  }
  if (status != TSK_OK) {
    return status;
  }
  uint64_t srcNow = 0;
  uint32_t qidType = 0;
  status = KOLMLookupObjId(session, srcDirId, srcName, false, caseInsensitive, &srcNow, &qidType);
  if (status == TSK_NOT_FOUND || (status == TSK_OK && srcNow != srcObj)) {
    return TSK_TXN_CONFLICT;
  }
  if (status != TSK_OK) {
    return status;
  }
  uint64_t baseObj = 0;
  uint32_t baseQid = 0;
  status =
      KOLMLookupObjId(session, dstDirId, base.c_str(), false, caseInsensitive, &baseObj, &baseQid);
  if (status == TSK_OK) {
    return TSK_EXISTS;
  }
  if (status != TSK_NOT_FOUND) {
    return status;
  }

  if (qidType == KOLM_QID_DIR) {
    return CloneSnapshotDir(server, session, volume, srcObj, base);
  }
  if (qidType != KOLM_QID_FILE) {
    Log("FS: tried to clone object '%s' of type %u.\n", srcName, qidType);
    return TSK_BAD_PARAM;
  }
  const KOLMFileSysTreeVal* srcStat = KOLMNodeStat(session, NodeOf(ids, nodes, srcObj));
  if (srcStat == nullptr) {
    return TSK_INVALID_STATE;
  }
  KOLMFileSysTreeValStat stat;
  status = KOLMFileSysTreeValStat::Decode(srcStat->bytes, KOLMFileSysTreeValStat::kSize, &stat);
  if (status != TSK_OK) {
    return status;
  }
  uint64_t newObj = 0;
  status = KOLMCreateObjInternal(server, volume, snapId, session, dstDirId, base.c_str(),
                                 KOLM_OBJ_FILE, stat.uid, stat.gid, stat.mode, stat.rdev, 0, true,
                                 caseInsensitive, nullptr, &newObj, nullptr, nullptr);
  if (status != TSK_OK) {
    return status;
  }
  return KOLMCloneFile(server, volume, snapId, session, srcObj, newObj);
}

// Replays a saved outcome into *status; false when the request is to be carried out.
bool ReplayTag(Session* session, bool tagged, const ZARNUUID& client, uint16_t tag,
               TSK_ReturnStatus* status) {
  if (!tagged) {
    return false;
  }
  return session->LookupTag(client, tag, status, nullptr, nullptr);
}

void SaveTag(Session* session, bool tagged, const ZARNUUID& client, uint16_t tag,
             TSK_ReturnStatus status) {
  if (tagged) {
    const uint64_t zero = 0;
    session->SaveTag(client, tag, status, &zero, &zero);
  }
}

bool EndsWithClone(const char* name, size_t length) {
  return length >= kCloneSuffixLen &&
         std::memcmp(name + length - kCloneSuffixLen, kCloneSuffix, kCloneSuffixLen) == 0;
}

TSK_ReturnStatus CloneOnRename(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                               uint64_t srcDirId, const char* srcName, size_t srcLen,
                               uint64_t dstDirId, const char* dstName, size_t dstLen,
                               const ZARNUUID& client, bool caseInsensitive, bool tagged,
                               uint16_t tag) {
  Log("FS: Clone File src='%s' dst='%s'\n", srcName, dstName);
  const std::string dst(dstName, dstLen);
  const std::string base = dst.substr(0, dst.rfind(kCloneSuffix));
  Session session;
  TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalCloneTxnAtSnap(server, volume, snapId,
                                                                       &session, kCloneReservation);
  if (status != TSK_OK) {
    return session.End(status);
  }
  if (ReplayTag(&session, tagged, client, tag, &status)) {
    return session.End(status);
  }
  status = CheckDirs(&session, srcDirId, dstDirId);
  if (status == TSK_OK) {
    status = CloneLocked(server, &session, volume, snapId, srcDirId, dstDirId, srcName, srcLen,
                         base, caseInsensitive);
  }
  if (status == TSK_OK) {
    SaveTag(&session, tagged, client, tag, status);
  }
  return session.End(status);
}

}  // namespace

void KOLMSetRenameLockHook(KOLMRenameHook fn) { gLockHook.store(fn, std::memory_order_release); }

void KOLMSetVolumeCloneHook(KOLMVolumeCloneFn fn) {
  gVolumeClone.store(fn, std::memory_order_release);
}

TSK_ReturnStatus KOLMMoveDirEntry(KOLMLogical::Session* session, KOLMFSContext* server,
                                  KOLMFSNodeCache::Entry* objNode,
                                  KOLMFSNodeCache::Entry* oldDirNode,
                                  const KOLMFSNodeCacheKey& newDirKey, uint64_t oldHashWord,
                                  const char* newName, bool caseInsensitive) {
  Entry* newDirNode = nullptr;
  TSK_ReturnStatus status = session->Find(newDirKey, &newDirNode);
  KOLMFileSysTreeVal* objStat = KOLMNodeStat(session, objNode);
  KOLMFileSysTreeVal* newDirStat = KOLMNodeStat(session, newDirNode);
  if (status != TSK_OK || objStat == nullptr || newDirStat == nullptr) {
    return TSK_INVALID_STATE;
  }
  session->FSMarkDirty(objNode);
  session->FSMarkDirty(oldDirNode);
  session->FSMarkDirty(newDirNode);
  status = KOLMRemoveDirEnt(session, oldDirNode, objNode, oldHashWord);
  if (status != TSK_OK) {
    return status;
  }
  const uint64_t objId = KOLMFSNodeCache::KeyOf(objNode).objectId;
  const size_t nameLen = strnlen(newName, KOLMFileSysMaxNameLen + 1);
  KOLMFileSysTreeKey key;
  status = KOLMInsertDirEntry(server, session, Mode(objStat), newDirKey.objectId, objId, newName,
                              nameLen, caseInsensitive, &key);
  if (status != TSK_OK) {
    return status;
  }
  KOLMTimeStamp now;
  KOLMGetTime(&now);
  AddNlink(objStat, 1);
  KOLMEncodeTimeStamp(now, objStat->bytes + KOLMFileSysTreeValStat::kCtimeOffset);
  status = KOLMInsertDirPtrEntry(session, newDirKey.objectId, key.word1(), objId);
  if (status != TSK_OK) {
    Log("FS: Failed to insert DIR_PTR entry for 0x%lx: %s\n",
        static_cast<unsigned long>(newDirKey.objectId), TSK_ReturnStatusToString(status));
    return status;
  }
  kolm_stat::AddEntry(newDirStat, IsDir(objStat));
  KOLMEncodeTimeStamp(now, newDirStat->bytes + KOLMFileSysTreeValStat::kMtimeOffset);
  KOLMEncodeTimeStamp(now, newDirStat->bytes + KOLMFileSysTreeValStat::kCtimeOffset);
  return TSK_OK;
}

TSK_ReturnStatus KOLMRename(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                            uint64_t srcDirId, const char* srcName, uint64_t dstDirId,
                            const char* dstName, const ZARNUUID& client, bool caseInsensitive,
                            bool tagged, uint16_t tag) {
  const size_t srcLen = strnlen(srcName, KOLMFileSysMaxNameLen + 1);
  const size_t dstLen = strnlen(dstName, KOLMFileSysMaxNameLen + 1);
  if (srcLen == 0 || srcLen > KOLMFileSysMaxNameLen || !KOLMIsValidName(dstName, dstLen)) {
    return TSK_BAD_PARAM;
  }
  if (server->param_.enableFileClone && EndsWithClone(dstName, dstLen)) {
    return CloneOnRename(server, volume, snapId, srcDirId, srcName, srcLen, dstDirId, dstName,
                         dstLen, client, caseInsensitive, tagged, tag);
  }

  Session session;
  TSK_ReturnStatus status =
      KOLMLogical::KOLMInitLogicalTxnAtSnap(server, volume, snapId, &session, kRenameReservation);
  if (status != TSK_OK) {
    return session.End(status);
  }
  if (ReplayTag(&session, tagged, client, tag, &status)) {
    return session.End(status);
  }
  status = CheckDirs(&session, srcDirId, dstDirId);
  uint64_t srcObj = 0;
  KOLMNameHash srcWord = 0;
  uint32_t srcQid = 0;
  if (status == TSK_OK) {
    status = KOLM_LookupInCurDir(&session, srcDirId, srcName, srcLen, caseInsensitive, &srcObj,
                                 &srcWord, &srcQid);
  }
  if (status == TSK_OK && IsReservedObj(srcObj)) {
    status = TSK_NO_PERMISSION;
  }
  uint64_t dstObj = 0;
  KOLMNameHash dstWord = 0;
  if (status == TSK_OK) {
    status = KOLM_LookupInCurDir(&session, dstDirId, dstName, dstLen, caseInsensitive, &dstObj,
                                 &dstWord, nullptr);
    if (status == TSK_NOT_FOUND) {
      status = TSK_OK;
    } else if (status == TSK_OK && IsReservedObj(dstObj)) {
      status = TSK_NO_PERMISSION;
    }
  }
  if (status != TSK_OK) {
    return session.End(status);
  }
  // A name onto itself, or onto another link of the same object: nothing to do. So is an
  // entry of "unlinked" renamed onto itself.
  if (dstObj == srcObj &&
      (dstDirId != KOLM_UNLINKED_DIR_OBJ_ID || (srcDirId == dstDirId && srcWord == dstWord))) {
    SaveTag(&session, tagged, client, tag, TSK_OK);
    return session.End(TSK_OK);
  }
  if (const KOLMRenameHook hook = gLockHook.load(std::memory_order_acquire); hook != nullptr) {
    hook();
  }
  status = RenameLocked(server, &session, volume, snapId, srcDirId, dstDirId,
                        Names{srcName, srcLen, dstName, dstLen}, caseInsensitive, srcObj,
                        srcQid == KOLM_QID_DIR, dstObj);
  if (status == TSK_OK) {
    SaveTag(&session, tagged, client, tag, status);
  }
  return session.End(status);
}
