// Creating objects: one internal path for files, directories, device nodes,
// symbolic links and the entry of a hard link, and the public forms around
// it with their refusals, sessions and request tags.
//
// What a create changes, all in the caller's session:
//   new object   stat record, entry in the parent, back pointer to it; a
//                symbolic link also its target as file data
//   hard link    entry and back pointer; the object's nlink + 1, ctime now
//   parent       nlink + 1 (a directory's nlink is 1 + its entries), its
//                subdirectory count + 1 for a new directory, mtime and ctime
//                now at one instant
#include "kolm/fs/create.h"

#include <cstring>
#include <string>
#include <vector>

#include "kolm/fs/dir_entry.h"
#include "kolm/fs/domain_config.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/fs_context.h"
#include "kolm/fs/node.h"
#include "kolm/fs/obj_path.h"
#include "kolm/fs/stat_copy.h"
#include "kolm/fs/tagged_request.h"
#include "kolm/logical/session.h"
#include "kolm/platform/log.h"

namespace {

using Entry = KOLMFSNodeCache::Entry;
using KOLMLogical::Session;

// Session budgets of the forms that open their own session.
constexpr uint64_t kCreateFileBytes = 6144;
constexpr uint64_t kMakeDevNodeBytes = 20480;
constexpr uint64_t kSymlinkBytes = 20480;

// The length leaves out the terminating zero: sizeof gives 10, less 1 is 9. The junction branch
// compares this many characters and then skips as many to reach the directory name, so the value
// has to fit KOLM_JUNCTION_PREFIX as well.
constexpr size_t kJunctionPrefixLen = 9;  // "JUNCTION@"
static_assert(sizeof("JUNCTION@") - 1 == kJunctionPrefixLen);

// KOLMCreateDir and KOLMCreateFile refuse these three parents; KOLMMakeDevNode tests two of them
// itself. The internal and WithTxn forms do not ask, so whoever calls those directly decides for
// itself.
bool IsReservedDir(uint64_t id) {
  return id == KOLM_KOLM_DIR_OBJ_ID || id == KOLM_UNLINKED_DIR_OBJ_ID ||
         id == KOLM_SNAPSHOT_DIR_OBJ_ID;
}

// The mode a new object of `type` is stored with.
uint32_t StoredMode(KOLMObjType type, uint32_t mode) {
  // The top four bits of a 16-bit mode hold the POSIX file type. For files and directories the
  // caller's type bits are dropped and the right ones set, so the mode cannot contradict `type`:
  // permissions 0755 (0x1ed) are stored as 0x81ed for a file and 0x41ed for a directory.
  switch (type) {
    case KOLM_OBJ_FILE:
      return (mode & ~0xf000u) | 0x8000;
    case KOLM_OBJ_DIR:
      return (mode & ~0xf000u) | 0x4000;
    case KOLM_OBJ_SYMLINK:
      return KOLM_SYMLINK_MODE;
    // Device nodes keep the mode whole, since its type bits tell a character device from a block
    // device; the caller must have set them.
    default:
      return mode;
  }
}

// Writes a new symbolic link's target as its data and counts the blocks this allocates.
TSK_ReturnStatus PersistSymlink(KOLMFSContext* server, Session* session, const ZARNUUID& volume,
                                uint64_t snapId, uint64_t objId, const char* target,
                                size_t targetLen) {
  // The node exists already, because KOLMCreateObjInternal inserts the stat record earlier in the
  // same session. It is taken exclusive since the write below changes it.
  Entry* node = nullptr;
  TSK_ReturnStatus status = session->FSGetExcl(objId, &node, true);
  if (status != TSK_OK) {
    Log("FS: ERROR: get fsNodeEnt failed: %s\n", TSK_ReturnStatusToString(status));
  } else {
    // The io record points straight at the caller's string, without a copy, so the target must
    // stay valid until the write returns. The length excludes the terminating zero: "/a/b" is
    // written as 4 bytes.
    KOLMFileIOInfo io;
    io.offset = 0;
    io.length = targetLen;
    io.buffer = const_cast<char*>(target);
    int64_t blkDelta = 0;
    status = KOLMWriteInt(server, session, node, &io, 0, false, &blkDelta);
    if (status != TSK_OK) {
      Log("FS: ERROR: failed to write content of symlink: %s\n", TSK_ReturnStatusToString(status));
    } else if (blkDelta != 0) {
      // The block count changes in the session that holds the write, so the two commit or vanish
      // together. A write that allocated nothing leaves the superblock alone.
      status = KOLMUpdateSuperBlock(server, volume, snapId, session, 0, blkDelta);
    }
  }
  if (status != TSK_OK) {
    // Printing the target as a string relies on the caller's length check, which found a
    // terminating zero within KOLM_MAX_SYMLINK_TARGET.
    Log("FS: %s: Failed to persist symlink '%s': %s\n", server->GetName(), target,
        TSK_ReturnStatusToString(status));
  }
  return status;
}

}  // namespace

// ---- The internal path ----------------------------------------------------------------

TSK_ReturnStatus KOLMCreateObjInternal(KOLMFSContext* server, const ZARNUUID& volume,
                                       uint64_t snapId, KOLMLogical::Session* session,
                                       uint64_t parentId, const char* name, KOLMObjType type,
                                       uint32_t uid, uint32_t gid, uint32_t mode, uint64_t rdev,
                                       uint64_t existingObjId, bool newObject, bool caseInsensitive,
                                       const char* target, uint64_t* objId, uint64_t* inode,
                                       KOLMFileSysTreeVal* linkedStat) {
  // Arguments are checked before the session is used, so a bad name, target or missing linkedStat
  // returns with nothing changed. The name's length from this check is reused for the directory
  // entry.
  const KOLMNameCheck check = KOLMIsValidName(name);
  if (!check.valid) {
    return TSK_BAD_PARAM;
  }
  size_t targetLen = 0;
  if (newObject && type == KOLM_OBJ_SYMLINK) {
    if (target == nullptr) {
      return TSK_BAD_PARAM;
    }
    // A longer target is refused, not cut.
    targetLen = strnlen(target, KOLM_MAX_SYMLINK_TARGET + 1);
    // The scan stops one byte past the limit, which is enough to tell the cases apart: a target of
    // exactly KOLM_MAX_SYMLINK_TARGET bytes passes, while a result of limit + 1 means the string
    // is at least that long.
    if (targetLen > KOLM_MAX_SYMLINK_TARGET) {
      return TSK_NAME_TOO_LONG;
    }
  }
  // A hard link changes the existing object's stat record in place and nothing here writes it
  // back, so linkedStat has to be the session's own modifiable copy for the new count to commit
  // with the entry.
  if (!newObject && linkedStat == nullptr) {
    return TSK_BAD_PARAM;
  }

  uint64_t id = existingObjId;
  TSK_ReturnStatus status = TSK_OK;
  if (newObject) {
    // Only a new object draws an id; a hard link goes on with existingObjId, so both kinds share
    // the entry and parent steps below.
    status = KOLM_GetObjectId(server, volume, snapId, session, &id);
    if (status != TSK_OK) {
      return status;
    }
  }
  Entry* parentNode = nullptr;
  // The parent is taken exclusive before its entries change, because its link count and times are
  // updated at the end through the pointer fetched here.
  status = session->FSGetExcl(parentId, &parentNode, true);
  if (status != TSK_OK) {
    return status;
  }
  KOLMFileSysTreeVal* parentStat = KOLMNodeStat(session, parentNode);
  if (parentStat == nullptr) {
    return TSK_INVALID_STATE;
  }
  if (!kolm_stat::IsDir(parentStat)) {
    return TSK_NOT_A_DIRECTORY;
  }

  // For a hard link the mode goes into the directory entry just as given, so the caller passes the
  // object's stored mode, type bits included.
  const uint32_t stored = newObject ? StoredMode(type, mode) : mode;
  KOLMFileSysTreeKey key;
  // The entry comes first because this call yields the key whose word1 the back pointer records.
  // If the insert refuses, neither the object's stat record nor a link count has been touched.
  status = KOLMInsertDirEntry(server, session, stored, parentId, id, name, check.length,
                              caseInsensitive, &key);
  if (status != TSK_OK) {
    return status;
  }

  if (newObject) {
    // The stat record must precede the symlink data, as PersistSymlink looks the new node up by
    // its id.
    status = KOLM_InsertFSNode(server, session, volume, id, uid, gid, stored, rdev, 0, type);
    if (status == TSK_OK) {
      status = KOLMInsertDirPtrEntry(session, parentId, key.word1(), id);
    }
    if (status == TSK_OK && type == KOLM_OBJ_SYMLINK) {
      status = PersistSymlink(server, session, volume, snapId, id, target, targetLen);
    }
  } else {
    // An object with one name goes from nlink 1 to 2.
    kolm_stat::SetNlink(linkedStat, kolm_stat::Nlink(linkedStat) + 1);
    kolm_stat::SetCtime(linkedStat, kolm_stat::Now());
    status = KOLMInsertDirPtrEntry(session, parentId, key.word1(), id);
  }
  // Nothing is undone here: the directory entry, and perhaps the stat record or raised link count,
  // are already in the session. After a failure the caller must drop the session instead of
  // committing it.
  if (status != TSK_OK) {
    return status;
  }

  // The parent is counted up only once the other inserts have succeeded. A directory with two
  // entries has nlink 3 and leaves here with 4.
  kolm_stat::AddEntry(parentStat, type == KOLM_OBJ_DIR);
  kolm_stat::SetMtimeCtime(parentStat, kolm_stat::Now());
  if (objId != nullptr) {
    *objId = id;
  }
  if (inode != nullptr) {
    *inode = KOLMComputeInode(session, id);
  }
  return TSK_OK;
}

// ---- Forms in the caller's session -------------------------------------------------------

TSK_ReturnStatus KOLMCreateFileWithTxn(KOLMFSContext* server, KOLMLogical::Session* session,
                                       const ZARNUUID& volume, uint64_t snapId, uint64_t parentId,
                                       const char* name, uint32_t uid, uint32_t gid, uint32_t mode,
                                       bool caseInsensitive, uint64_t* objId, uint64_t* inode) {
  // The two zeros are rdev and existingObjId; the latter is ignored because newObject is true.
  return KOLMCreateObjInternal(server, volume, snapId, session, parentId, name, KOLM_OBJ_FILE, uid,
                               gid, mode, 0, 0, true, caseInsensitive, nullptr, objId, inode,
                               nullptr);
}

// Creates an ordinary directory, except on the file service's root volume, where a name with the
// junction prefix yields a symbolic link to an allocated shard. Reserved parents are not refused
// here but in KOLMCreateDir.
TSK_ReturnStatus KOLMCreateDirInternal(KOLMFSContext* server, const ZARNUUID& volume,
                                       uint64_t snapId, KOLMLogical::Session* session,
                                       uint64_t parentId, const char* name, uint32_t uid,
                                       uint32_t gid, uint32_t mode, bool caseInsensitive,
                                       uint64_t* objId, uint64_t* inode) {
  Entry* parentNode = nullptr;
  TSK_ReturnStatus status = session->FSGetExcl(parentId, &parentNode, true);
  if (status != TSK_OK) {
    return status;
  }
  // The test looks at the session's current volume, not at `volume`, and the link below is created
  // there too, so the caller must pass a session that is on the volume it names.
  if (KOLMDomainConfig::IsFileServiceRootVol(session->curVolume) &&
      std::strncmp(name, KOLM_JUNCTION_PREFIX, kJunctionPrefixLen) == 0) {
    // A junction: a link to a shard of the share named like the parent, a directory of
    // a share's top level (the root holds no share). It reports no id or inode.
    if (objId != nullptr) {
      *objId = 0;
    }
    if (inode != nullptr) {
      *inode = 0;
    }
    std::vector<std::string> components;
    uint64_t grandParent = 0;
    status =
        KOLM_GetObjPathVec(server, session, parentId, false, &components, &grandParent, UINT64_MAX);
    // From here each step runs only while the status is still OK, so the first failure skips the
    // rest and is what the function returns.
    if (status == TSK_OK && components.empty()) {
      status = TSK_NOT_FOUND;
    }
    std::string share;
    if (status == TSK_OK) {
      status = KOLMGetNameAndParentLocked(session, parentId, false, &share, nullptr, nullptr);
    }
    KOLMDomainConfig config;
    if (status == TSK_OK) {
      status = config.Init(share, server, session);
    }
    // The match above guarantees at least nine characters, so the offset stays inside the string:
    // "JUNCTION@docs" gives "docs".
    const std::string dirName(name + kJunctionPrefixLen);
    std::string shard;
    std::string target;
    if (status == TSK_OK) {
      status = config.AllocateShardForDir(share, dirName, &shard, &target);
    }
    if (status == TSK_OK) {
      // The link takes the name without the prefix and points to the allocated target. The
      // requested directory mode is not used, and null outputs leave the zeros set above in place.
      status = KOLM_SymlinkCreateWithTxn(server, session, parentId, dirName.c_str(), target.c_str(),
                                         uid, gid, false, nullptr, nullptr);
    }
    return status;
  }
  return KOLMCreateObjInternal(server, volume, snapId, session, parentId, name, KOLM_OBJ_DIR, uid,
                               gid, mode, 0, 0, true, caseInsensitive, nullptr, objId, inode,
                               nullptr);
}

// Works in the caller's session and leaves the commit to it. A refusal does not touch the outputs,
// so callers go by the status and not by a zero id.
TSK_ReturnStatus KOLMCreateDir(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                               KOLMLogical::Session* session, uint64_t parentId, const char* name,
                               uint32_t uid, uint32_t gid, uint32_t mode, bool caseInsensitive,
                               uint64_t* objId, uint64_t* inode) {
  // Under "unlinked" it would be collected, under "snapshot" unreachable.
  if (IsReservedDir(parentId)) {
    Log("FS: refusing directory creation under .kolm name:'%s'\n", name);
    return TSK_NO_PERMISSION;
  }
  return KOLMCreateDirInternal(server, volume, snapId, session, parentId, name, uid, gid, mode,
                               caseInsensitive, objId, inode);
}

// Volume and snapshot come from the session, so it must already stand at the place where the link
// belongs.
TSK_ReturnStatus KOLM_SymlinkCreateWithTxn(KOLMFSContext* server, KOLMLogical::Session* session,
                                           uint64_t parentId, const char* name, const char* target,
                                           uint32_t uid, uint32_t gid, bool caseInsensitive,
                                           uint64_t* objId, uint64_t* inode) {
  const TSK_ReturnStatus status = KOLMCreateObjInternal(
      server, session->curVolume, session->curSnapId, session, parentId, name, KOLM_OBJ_SYMLINK,
      uid, gid, KOLM_SYMLINK_MODE, 0, 0, true, caseInsensitive, target, objId, inode, nullptr);
  if (status != TSK_OK) {
    // A null target is itself one of the failures logged here, and printing null with %s is
    // undefined.
    Log("FS: ERROR: failed to create symlink '%s': %s\n", target != nullptr ? target : "",
        TSK_ReturnStatusToString(status));
  }
  return status;
}

// ---- Forms with a session of their own ----------------------------------------------------

TSK_ReturnStatus KOLMCreateFile(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                                uint64_t parentId, const char* name, uint32_t uid, uint32_t gid,
                                uint32_t mode, const ZARNUUID& client, bool tagged, uint16_t tag,
                                bool caseInsensitive, uint64_t* objId, uint64_t* inode) {
  // Clearing the outputs first means that a refused or failed create leaves zeros, not stale ids.
  if (objId != nullptr) {
    *objId = 0;
  }
  if (inode != nullptr) {
    *inode = 0;
  }
  if (IsReservedDir(parentId)) {
    Log("FS: refusing file creation under .kolm or it's subdirectories name: '%s'\n", name);
    return TSK_RESERVED_DIR;
  }
  return KOLMCreateFileInternal(server, volume, snapId, parentId, name, uid, gid, mode, client,
                                tagged, tag, caseInsensitive, objId, inode);
}

// Runs the create in a session opened for the request, without the reserved-directory check and
// without clearing the outputs.
TSK_ReturnStatus KOLMCreateFileInternal(KOLMFSContext* server, const ZARNUUID& volume,
                                        uint64_t snapId, uint64_t parentId, const char* name,
                                        uint32_t uid, uint32_t gid, uint32_t mode,
                                        const ZARNUUID& client, bool tagged, uint16_t tag,
                                        bool caseInsensitive, uint64_t* objId, uint64_t* inode) {
  uint64_t id = 0;
  uint64_t ino = 0;
  // Id and inode go to locals, whose addresses the request runner receives too. The caller's
  // outputs are filled only after the whole request has succeeded, so an id from a failed one
  // never gets out.
  const TSK_ReturnStatus status = KOLMRunTaggedRequest(
      server, volume, snapId, kCreateFileBytes, client, tagged, tag, &id, &ino,
      [&](Session* session) {
        // The lambda captures locals and parameters by reference, so it must not be kept beyond
        // this call.
        return KOLMCreateFileWithTxn(server, session, volume, snapId, parentId, name, uid, gid,
                                     mode, caseInsensitive, &id, &ino);
      });
  if (status == TSK_OK) {
    if (objId != nullptr) {
      *objId = id;
    }
    if (inode != nullptr) {
      *inode = ino;
    }
  }
  return status;
}

// Creates a device node in a session of its own; rdev and mode are passed through to the stat
// record unchanged.
TSK_ReturnStatus KOLMMakeDevNode(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                                 uint64_t parentId, const char* name, uint32_t uid, uint32_t gid,
                                 uint32_t mode, uint64_t rdev, const ZARNUUID& client, bool tagged,
                                 uint16_t tag, bool caseInsensitive, uint64_t* objId,
                                 uint64_t* inode) {
  if (objId != nullptr) {
    *objId = 0;
  }
  if (inode != nullptr) {
    *inode = 0;
  }
  // "unlinked" takes device nodes: the collector removes them like files.
  if (parentId == KOLM_KOLM_DIR_OBJ_ID || parentId == KOLM_SNAPSHOT_DIR_OBJ_ID) {
    Log("FS: Cannot mknod inside .kolm name:'%s'\n", name);
    return TSK_NO_PERMISSION;
  }
  uint64_t id = 0;
  uint64_t ino = 0;
  const TSK_ReturnStatus status = KOLMRunTaggedRequest(
      server, volume, snapId, kMakeDevNodeBytes, client, tagged, tag, &id, &ino,
      [&](Session* session) {
        return KOLMCreateObjInternal(server, volume, snapId, session, parentId, name,
                                     KOLM_OBJ_DEVNODE, uid, gid, mode, rdev, 0, true,
                                     caseInsensitive, nullptr, &id, &ino, nullptr);
      });
  if (status == TSK_OK) {
    if (objId != nullptr) {
      *objId = id;
    }
    if (inode != nullptr) {
      *inode = ino;
    }
  }
  return status;
}

// Wraps KOLM_SymlinkCreateWithTxn in a request of its own, with the outputs cleared first and set
// only on success.
TSK_ReturnStatus KOLM_SymlinkCreate(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                                    uint64_t parentId, const char* name, const char* target,
                                    uint32_t uid, uint32_t gid, const ZARNUUID& client, bool tagged,
                                    uint16_t tag, bool caseInsensitive, uint64_t* objId,
                                    uint64_t* inode) {
  if (objId != nullptr) {
    *objId = 0;
  }
  if (inode != nullptr) {
    *inode = 0;
  }
  uint64_t id = 0;
  uint64_t ino = 0;
  const TSK_ReturnStatus status = KOLMRunTaggedRequest(
      server, volume, snapId, kSymlinkBytes, client, tagged, tag, &id, &ino, [&](Session* session) {
        // Neither volume nor snapshot is passed on: the inner form reads both from the session,
        // which therefore has to be opened at the ones given to the runner.
        return KOLM_SymlinkCreateWithTxn(server, session, parentId, name, target, uid, gid,
                                         caseInsensitive, &id, &ino);
      });
  if (status == TSK_OK) {
    if (objId != nullptr) {
      *objId = id;
    }
    if (inode != nullptr) {
      *inode = ino;
    }
  }
  return status;
}
