// Creating objects of a volume snapshot: regular files, directories, device
// nodes and symbolic links, and the directory entry of a hard link, through
// one internal path inside a session. The public forms open their own
// session and replay or save a request tag; the WithTxn and Internal forms
// work in the caller's. A "JUNCTION@" directory on the file-service root
// volume becomes a junction link.
#pragma once

#include <cstdint>
#include <string>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/trees/file_sys_tree.h"

class KOLMFSContext;

namespace KOLMLogical {
class Session;
}

// Mode of every symbolic link (0120777).
constexpr uint32_t KOLM_SYMLINK_MODE = 0xa1ff;
// Prefix of a directory name that asks for a junction.
constexpr const char* KOLM_JUNCTION_PREFIX = "JUNCTION@";

// `existingObjId` with !newObject links that object (its stat copy, when
// given, is the one changed). `target`: a symbolic link's target or null.
// objId and inode may be null.
TSK_ReturnStatus KOLMCreateObjInternal(KOLMFSContext* server, const ZARNUUID& volume,
                                       uint64_t snapId, KOLMLogical::Session* session,
                                       uint64_t parentId, const char* name, KOLMObjType type,
                                       uint32_t uid, uint32_t gid, uint32_t mode, uint64_t rdev,
                                       uint64_t existingObjId, bool newObject,
                                       bool caseInsensitive, const char* target,
                                       uint64_t* objId, uint64_t* inode,
                                       KOLMFileSysTreeVal* linkedStat);
TSK_ReturnStatus KOLMCreateFileWithTxn(KOLMFSContext* server, KOLMLogical::Session* session,
                                       const ZARNUUID& volume, uint64_t snapId, uint64_t parentId,
                                       const char* name, uint32_t uid, uint32_t gid,
                                       uint32_t mode, bool caseInsensitive, uint64_t* objId,
                                       uint64_t* inode);
TSK_ReturnStatus KOLMCreateDirInternal(KOLMFSContext* server, const ZARNUUID& volume,
                                       uint64_t snapId, KOLMLogical::Session* session,
                                       uint64_t parentId, const char* name, uint32_t uid,
                                       uint32_t gid, uint32_t mode, bool caseInsensitive,
                                       uint64_t* objId, uint64_t* inode);
// Refuses ".kolm" (and, as a fix, "unlinked" and "snapshot") as parent.
TSK_ReturnStatus KOLMCreateDir(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                               KOLMLogical::Session* session, uint64_t parentId,
                               const char* name, uint32_t uid, uint32_t gid, uint32_t mode,
                               bool caseInsensitive, uint64_t* objId, uint64_t* inode);
TSK_ReturnStatus KOLM_SymlinkCreateWithTxn(KOLMFSContext* server, KOLMLogical::Session* session,
                                           uint64_t parentId, const char* name,
                                           const char* target, uint32_t uid, uint32_t gid,
                                           bool caseInsensitive, uint64_t* objId,
                                           uint64_t* inode);
TSK_ReturnStatus KOLMCreateFile(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                                uint64_t parentId, const char* name, uint32_t uid, uint32_t gid,
                                uint32_t mode, const ZARNUUID& client, bool tagged, uint16_t tag,
                                bool caseInsensitive, uint64_t* objId, uint64_t* inode);
TSK_ReturnStatus KOLMCreateFileInternal(KOLMFSContext* server, const ZARNUUID& volume,
                                        uint64_t snapId, uint64_t parentId, const char* name,
                                        uint32_t uid, uint32_t gid, uint32_t mode,
                                        const ZARNUUID& client, bool tagged, uint16_t tag,
                                        bool caseInsensitive, uint64_t* objId, uint64_t* inode);
TSK_ReturnStatus KOLMMakeDevNode(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                                 uint64_t parentId, const char* name, uint32_t uid, uint32_t gid,
                                 uint32_t mode, uint64_t rdev, const ZARNUUID& client, bool tagged,
                                 uint16_t tag, bool caseInsensitive, uint64_t* objId,
                                 uint64_t* inode);
TSK_ReturnStatus KOLM_SymlinkCreate(KOLMFSContext* server, const ZARNUUID& volume,
                                    uint64_t snapId, uint64_t parentId, const char* name,
                                    const char* target, uint32_t uid, uint32_t gid,
                                    const ZARNUUID& client, bool tagged, uint16_t tag,
                                    bool caseInsensitive, uint64_t* objId, uint64_t* inode);
