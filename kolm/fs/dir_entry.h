// Directory entries (KEY_DIRENT under the directory, keyed by the name's hash
// word) and their back pointers (KEY_DIR_PTR under the named object), name
// lookup in exact and case-insensitive mode, the parent of an object, entry
// removal and the locking of two nodes. Everything works on the current
// volume snapshot of the session given and becomes durable when it commits;
// node locks taken here are held until the session ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/runtime/status.h"
#include "kolm/storage/fs_node_cache.h"
#include "kolm/trees/file_sys_tree.h"

class KOLMLogicalContext;

namespace KOLMLogical {
class Session;
}

// The hash word of entries, attributes and back pointers: bits 62-8 a 55-bit
// hash, bits 7-0 the collision index. Words 0 and 1 stand for "." and "..".
using KOLMNameHash = uint64_t;

// The stat copy of a node the session holds; null when it holds none.
KOLMFileSysTreeVal* KOLMNodeStat(KOLMLogical::Session* session, KOLMFSNodeCache::Entry* node);
// Holds objId's node through the session, exclusive and marked dirty or
// shared, and gives its stat copy; TSK_INVALID_STATE when the session then
// has no copy of it.
TSK_ReturnStatus KOLMHoldNode(KOLMLogical::Session* session, uint64_t objId, bool exclusive,
                              KOLMFSNodeCache::Entry** node, KOLMFileSysTreeVal** stat);
// The POSIX entry type of a mode (KOLMPosixEntryType), 0 when unknown.
uint8_t KOLMPosixTypeOfMode(uint32_t mode);
// The qid type of a POSIX entry type: 0x80 dir, 0 file, 2 link, else 4.
uint32_t KOLMQidTypeOfPosix(uint8_t posixType);

// Inserts the entry `name` -> objId in the directory. TSK_EXISTS when the
// name (in case-insensitive mode: the name up to case) is there already,
// TSK_NO_SPACE when 256 entries share the hash. *key is the entry's key.
// REQUIRES: the directory node held exclusive by the session; a valid name.
TSK_ReturnStatus KOLMInsertDirEntry(KOLMLogicalContext* server, KOLMLogical::Session* session,
                                    uint32_t mode, uint64_t dirId, uint64_t objId,
                                    const char* name, size_t nameLen, bool caseInsensitive,
                                    KOLMFileSysTreeKey* key);
// On entry *key names object, type, hash and the first index to try; on
// success its index byte is the first free one from there.
TSK_ReturnStatus KOLM_FindUnusedHashIndex(KOLMLogical::Session* session, KOLMFileSysTreeKey* key);
// Records the back pointer of objId to the entry (dirId, hashWord).
TSK_ReturnStatus KOLMInsertDirPtrEntry(KOLMLogical::Session* session, uint64_t dirId,
                                       KOLMNameHash hashWord, uint64_t objId);
// Finds `name` in the directory; every output may be null. TSK_NOT_FOUND
// for no entry or an entry naming object 0.
TSK_ReturnStatus KOLM_LookupInCurDir(KOLMLogical::Session* session, uint64_t dirId,
                                     const char* name, size_t nameLen, bool caseInsensitive,
                                     uint64_t* objId, KOLMNameHash* hashWord, uint32_t* qidType);
// One path component: ".", "..", a snapshot name in the snapshot directory,
// or a name, with the directory's node locked (shared or exclusive).
TSK_ReturnStatus KOLMLookupObjId(KOLMLogical::Session* session, uint64_t dirId, const char* name,
                                 bool shared, bool caseInsensitive, uint64_t* objId,
                                 uint32_t* qidType);
// The first back pointer's directory and entry hash word (the root: itself);
// parent 0 for an object without back pointers. hashWord may be null.
TSK_ReturnStatus KOLMLookupParentDir(KOLMLogical::Session* session, uint64_t objId,
                                     uint64_t* parentId, KOLMNameHash* hashWord);
// Deletes the object's back pointer to (dirId, hashWord); none is TSK_OK.
TSK_ReturnStatus KOLMDeleteBackPtr(KOLMLogical::Session* session, uint64_t objId, uint64_t dirId,
                                   KOLMNameHash hashWord);
// Removes the entry and its back pointer, lowering both link counts.
// REQUIRES: both nodes held exclusive (marked dirty) by the session.
TSK_ReturnStatus KOLMRemoveDirEnt(KOLMLogical::Session* session, KOLMFSNodeCache::Entry* dirNode,
                                  KOLMFSNodeCache::Entry* objNode, KOLMNameHash hashWord);
// Both nodes exclusive (marked dirty) without deadlock; either output may
// be null. One id twice gives that node in both.
TSK_ReturnStatus KOLMLockNodePair(KOLMLogical::Session* session, uint64_t firstId,
                                  uint64_t secondId, KOLMFSNodeCache::Entry** first,
                                  KOLMFSNodeCache::Entry** second);

// The snapshot id of a name looked up in the snapshot directory, installed by
// the management volume; while none is installed such names are ENOENT.
using KOLMSnapshotNameResolver = TSK_ReturnStatus (*)(KOLMLogical::Session* session,
                                                     const char* name, uint64_t* snapId);
void KOLMSetSnapshotNameResolver(KOLMSnapshotNameResolver fn);
