// Names and paths of objects from their back pointers, and the walk that
// adds a reference-count delta to every data block of a volume snapshot.
// All run inside the session given; only the locked forms take node locks
// (try-locks from the object upward, released and restarted on contention).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kolm/fs/dir_entry.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/fs_node_cache.h"
#include "kolm/trees/file_sys_tree.h"

class KOLMLogicalContext;

namespace KOLMLogical {
class Session;
}

// A back pointer's two words: the directory and the entry's hash word.
struct KOLMDirPtr {
  uint64_t dirId = 0;
  KOLMNameHash hashWord = 0;
};

// Walks stop after this many components (or at an object met twice).
constexpr uint64_t KOLM_MAX_PATH_COMPONENTS = 2048;

// The object's name in its parent through `dirPtr` (null: the first back
// pointer); the root is its own parent with an empty name. Outputs may be null.
TSK_ReturnStatus KOLMGetNameInParent(KOLMLogical::Session* session, uint64_t objId,
                                     const KOLMDirPtr* dirPtr, uint64_t* parentId,
                                     std::string* name);
// The path below the root without a leading "/" and its component count.
TSK_ReturnStatus KOLMReverseLookup(KOLMLogical::Session* session, uint64_t objId,
                                   const KOLMDirPtr* firstDirPtr, std::string* path,
                                   uint64_t* count);
// The name of a regular file in the directory of its first back pointer (""
// without one); TSK_BAD_PARAM for other types.
TSK_ReturnStatus KOLMGetFileName(KOLMLogical::Session* session, uint64_t objId, std::string* name);
// One step up: try-locks the object's node (exclusive and dirty, or shared),
// appends it to `held` when given, and gives its name and parent.
TSK_ReturnStatus KOLMGetNameAndParentLocked(KOLMLogical::Session* session, uint64_t objId,
                                            bool exclusive, std::string* name, uint64_t* parentId,
                                            std::vector<KOLMFSNodeCache::Entry*>* held);
// The components from the root's child down to the object, every node on the
// path locked in the session; at most `maxComponents` from the object up.
TSK_ReturnStatus KOLM_GetObjPathVec(KOLMLogicalContext* server, KOLMLogical::Session* session,
                                    uint64_t objId, bool exclusive,
                                    std::vector<std::string>* components, uint64_t* parentId,
                                    uint64_t maxComponents);
// "/a/b/c"; the root gives "". The string is untouched on failure.
TSK_ReturnStatus KOLM_GetObjPath(KOLMLogicalContext* server, KOLMLogical::Session* session,
                                 uint64_t objId, bool exclusive, std::string* path);
// Adds `delta` to the reference count of every data block of the snapshot's
// non-embedded extents (in lite mode not of shared ones); the session's
// current snapshot is restored afterwards, also on failure. The whole walk
// stays in the caller's session, so it stops with TSK_NO_RESOURCES (logged)
// as soon as the session's changes would no longer fit in one record of the
// logical log, which would fail the commit; the caller then cancels the
// session, so that nothing changes.
TSK_ReturnStatus KOLMFileSysTreeAdjustRefCount(KOLMLogicalContext* server,
                                               KOLMLogical::Session* session,
                                               const ZARNUUID& volume, uint64_t snapId,
                                               int64_t delta);
// The same with the bound of the session's record given in bytes.
TSK_ReturnStatus KOLMFileSysTreeAdjustRefCountWithin(KOLMLogicalContext* server,
                                                     KOLMLogical::Session* session,
                                                     const ZARNUUID& volume, uint64_t snapId,
                                                     int64_t delta, uint64_t maxRecordBytes);
// The largest payload of one record of the session's logical log (all ones
// when the log has no journal open).
uint64_t KOLMLogicalMaxRecordBytes(const KOLMLogical::Session* session);
