// Rename within one volume snapshot, replacing or parking the destination in
// "unlinked"; with the file-clone option a destination ending "@clone"
// clones the source instead. One session per call; 0x0bad0097 asks the
// caller to retry when the names changed under it.
#pragma once

#include <cstdint>
#include <string>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/fs_node_cache.h"

class KOLMFSContext;

namespace KOLMLogical {
class Session;
}

TSK_ReturnStatus KOLMRename(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                            uint64_t srcDirId, const char* srcName, uint64_t dstDirId,
                            const char* dstName, const ZARNUUID& client, bool caseInsensitive,
                            bool tagged, uint16_t tag);
// Test hook: called between the unlocked lookups and the locks of a rename
// (null: none), so that a test can change the names in between.
using KOLMRenameHook = void (*)();
void KOLMSetRenameLockHook(KOLMRenameHook fn);

// The clone of a volume snapshot into a new volume (`newVolume`, named
// `name`) in the caller's session, which a rename of a management-volume
// snapshot directory to "<uuid>@clone" asks for. The volume layer installs
// it when its library loads; without it such a rename is TSK_NOT_SUPPORTED.
using KOLMVolumeCloneFn = TSK_ReturnStatus (*)(KOLMFSContext* server,
                                               KOLMLogical::Session* session,
                                               const ZARNUUID& volume, uint64_t snapId,
                                               const ZARNUUID& newVolume, const std::string& name);
void KOLMSetVolumeCloneHook(KOLMVolumeCloneFn fn);

// REQUIRES: the object and both directories held exclusive by the session.
TSK_ReturnStatus KOLMMoveDirEntry(KOLMLogical::Session* session, KOLMFSContext* server,
                                  KOLMFSNodeCache::Entry* objNode,
                                  KOLMFSNodeCache::Entry* oldDirNode,
                                  const KOLMFSNodeCacheKey& newDirKey, uint64_t oldHashWord,
                                  const char* newName, bool caseInsensitive);
