// Removing a named entry of an object, and with its last link the object
// (data, extended attributes, anti-virus and access-count records, stat
// record); adding a hard link. Large files are released over several
// committed rounds, first parked in "unlinked" under their id.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/fs_node_cache.h"
#include "kolm/trees/file_sys_tree.h"

class KOLMFSContext;

namespace KOLMLogical {
class Session;
}

// REQUIRES: parent and object held exclusive by the session.
TSK_ReturnStatus KOLMDeleteObjEntry(KOLMFSContext* server, KOLMLogical::Session* session,
                                    const ZARNUUID& volume, uint64_t snapId,
                                    KOLMFSNodeCache::Entry* parentNode,
                                    KOLMFSNodeCache::Entry* objNode, const char* name,
                                    size_t nameLen, bool caseInsensitive, uint64_t* blksReleased,
                                    uint64_t* objsRemoved);
TSK_ReturnStatus KOLMDeleteObj(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                               KOLMLogical::Session* session, uint64_t parentId, uint64_t objId,
                               const char* name, bool caseInsensitive, KOLMObjType expected);
TSK_ReturnStatus KOLMDeleteDirWithTxn(KOLMFSContext* server, KOLMLogical::Session* session,
                                      const ZARNUUID& volume, uint64_t snapId, uint64_t parentId,
                                      uint64_t objId, const char* name, bool caseInsensitive);
TSK_ReturnStatus KOLMDeleteDir(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                               uint64_t parentId, uint64_t objId, const char* name,
                               const ZARNUUID& client, bool tagged, uint16_t tag,
                               bool caseInsensitive);
TSK_ReturnStatus KOLMDeleteFile(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                                uint64_t parentId, uint64_t objId, const char* name,
                                bool caseInsensitive);
TSK_ReturnStatus KOLMDeleteDevNode(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                                   KOLMLogical::Session* session, uint64_t parentId,
                                   uint64_t objId, const char* name, bool caseInsensitive);
TSK_ReturnStatus KOLMDeleteSymlinkWithTxn(KOLMFSContext* server, const ZARNUUID& volume,
                                          uint64_t snapId, KOLMLogical::Session* session,
                                          uint64_t parentId, uint64_t objId, bool caseInsensitive,
                                          const char* name);
TSK_ReturnStatus KOLM_DeleteUnlinkedFile(KOLMFSContext* server, const ZARNUUID& volume,
                                         uint64_t snapId, uint64_t objId);
TSK_ReturnStatus KOLMLink(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                          uint64_t newParentId, const char* name, uint64_t objId,
                          const ZARNUUID& client, bool tagged, uint16_t tag,
                          bool caseInsensitive);

// Test hook: called after each committed round of a file's removal that
// leaves more to do (from 1; the round that parks the file in "unlinked" is
// the first); false stops there, as a crash between rounds would, and the
// removal answers TSK_LIMIT_EXCEEDED. Null: no hook.
using KOLMDeleteFileRoundHook = bool (*)(uint64_t objId, uint32_t round);
void KOLMSetDeleteFileRoundHook(KOLMDeleteFileRoundHook fn);
