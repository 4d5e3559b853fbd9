// Attributes of an object (getattr and setattr over its stat record),
// file-system statistics of a volume snapshot, the stored per-file access
// counts and the per-file anti-virus status byte. The functions given a
// session work on its current volume snapshot; the others run sessions of
// their own. Calls run on fibers; the pending access counts they share live in
// the fs context, under its mutex.
#pragma once

#include <cstdint>

#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/trees/file_sys_tree.h"

class KOLMFSContext;

namespace KOLMLogical {
class Session;
}

// The 9P2000.L setattr mask bits.
constexpr uint32_t KOLM_SETATTR_MODE = 0x1;
constexpr uint32_t KOLM_SETATTR_UID = 0x2;
constexpr uint32_t KOLM_SETATTR_GID = 0x4;
constexpr uint32_t KOLM_SETATTR_SIZE = 0x8;
constexpr uint32_t KOLM_SETATTR_ATIME = 0x10;
constexpr uint32_t KOLM_SETATTR_MTIME = 0x20;
constexpr uint32_t KOLM_SETATTR_CTIME = 0x40;
constexpr uint32_t KOLM_SETATTR_ATIME_SET = 0x80;
constexpr uint32_t KOLM_SETATTR_MTIME_SET = 0x100;

// statfs types: for the 9P layer, and for the server's own callers.
constexpr uint32_t KOLM_STATFS_TYPE_9P = 0x01021997;
constexpr uint32_t KOLM_STATFS_TYPE_INTERNAL = 0x20150720;
// Bytes of free space per file the statistics count.
constexpr uint64_t KOLM_STATFS_BYTES_PER_FILE = 1728;
constexpr uint32_t KOLM_STATFS_NAMELEN = 255;

// The one object id under which a volume keeps every file's access counts.
constexpr uint64_t KOLM_ACCESS_COUNT_OBJ_ID = 0x0ffffffffffffc00;
// Most files whose counts one session stores.
constexpr uint64_t KOLM_ACCESS_COUNTS_PER_SESSION = 256;

// The object's attributes from the session's copy of its stat record (blocks
// in 512-byte units, one link less while an unlinked non-directory keeps
// others, a directory's links 2 + its subdirectories, object 6 sized 64).
// Every output may be null. `exclusive` takes the node exclusively, marked
// dirty; otherwise shared.
TSK_ReturnStatus KOLMGetAttr(KOLMFSContext* server, KOLMLogical::Session* session, uint64_t objId,
                             P9ObjectAttr* attr, KOLMObjType* type, uint64_t* inode,
                             bool exclusive);

// Applies the mask's fields of `attr` to a live object. A smaller size is
// committed first and the blocks past it freed in as many further sessions as
// the per-call extent limit needs; before any size is set, blocks that a
// broken-off truncation left past the old size are freed, so that a larger
// size shows zeros. `truncateOnly` applies the size alone, and refuses
// (TSK_BUSY, nothing changed) a file with other links. TSK_NO_PERMISSION on a
// snapshot; a size on a directory TSK_IS_A_DIRECTORY, on a link or device
// TSK_BAD_PARAM, above 2^63 - 1 TSK_BAD_PARAM.
TSK_ReturnStatus KOLMSetAttr(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                             uint64_t objId, const P9ObjectAttr& attr, uint32_t mask,
                             bool truncateOnly);

// Statistics of the volume snapshot, against its quota and the free space of
// the back end less the space kept for privileged users.
TSK_ReturnStatus KOLMStatFS(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                            bool for9P, P9FSAttr* out);

// Stores the volume's pending access counts, added to the stored ones, in
// sessions of at most KOLM_ACCESS_COUNTS_PER_SESSION files. Counts a session
// did not store go back to the pending map; a file deleted meanwhile loses
// its counts, and a file whose node another session holds exclusive waits
// for the next call.
TSK_ReturnStatus KOLMPersistAccessCount(KOLMFSContext* server, const ZARNUUID& volume);
// Forgets the object's pending counts and deletes its stored ones in the
// session (whose current volume is the object's).
// REQUIRES: the session holds the object's node exclusive and deletes the
// object in it, so that no store of counts runs between the two.
TSK_ReturnStatus KOLMDeleteAccessCount(KOLMLogical::Session* session, uint64_t objId);
// The stored counts of a file: TSK_NOT_FOUND without a record.
TSK_ReturnStatus KOLMGetAccessCount(KOLMLogical::Session* session, uint64_t objId, uint64_t* reads,
                                    uint64_t* writes);

// Sets the file's anti-virus status in a session of its own at the file's
// volume snapshot.
TSK_ReturnStatus KOLMUpdateFileAVStatus(KOLMFSContext* server, const ZARNUUID& volume,
                                        uint64_t snapId, uint64_t objId, KOLMFileAVStatus status);
// The same inside the caller's session, so that it commits with the caller's
// changes.
TSK_ReturnStatus KOLMUpdateFileAVStatus(KOLMLogical::Session* session, uint64_t objId,
                                        KOLMFileAVStatus status);
// TSK_NOT_FOUND without a record.
TSK_ReturnStatus KOLMGetFileAVStatus(KOLMLogical::Session* session, uint64_t objId,
                                     KOLMFileAVStatus* status);
TSK_ReturnStatus KOLMDeleteFileAVStatus(KOLMLogical::Session* session, uint64_t objId);

// Test hook: called after each committed setattr pass (from 1) that leaves
// more to do; false stops there, as a crash between passes would, and the
// call answers TSK_LIMIT_EXCEEDED. Null: no hook.
using KOLMSetAttrPassHook = bool (*)(uint32_t pass);
void KOLMSetSetAttrPassHook(KOLMSetAttrPassHook fn);
