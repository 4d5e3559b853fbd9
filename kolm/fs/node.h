// Object identity inside one volume snapshot: the reserved object ids, the
// name rule, the name and back-pointer hashes, inode numbers, and the
// node-level operations on an object's stat record and the snapshot's object
// and block counters. The hashes and the name rule are pure and thread-safe;
// the rest works on the current volume snapshot of the session it is given,
// whose owning fiber calls it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/trees/file_sys_tree.h"

class KOLMLogicalContext;

namespace KOLMLogical {
class Session;
}

// Object ids every volume reserves. 0 and 1 are no objects (0 in an output
// or an entry means none); 7 to 19 are never handed out.
constexpr uint64_t KOLM_ROOT_OBJ_ID = 2;
constexpr uint64_t KOLM_KOLM_DIR_OBJ_ID = 3;       // ".kolm" in the root
constexpr uint64_t KOLM_UNLINKED_DIR_OBJ_ID = 4;   // "unlinked" in ".kolm"
constexpr uint64_t KOLM_SNAPSHOT_DIR_OBJ_ID = 5;   // "snapshot" in ".kolm"
constexpr uint64_t KOLM_NEXT_SNAP_ID_OBJ_ID = 6;   // "nextSnapId" in ".kolm"
constexpr uint64_t KOLM_FIRST_USER_OBJ_ID = 20;
// Objects an empty volume counts: the reserved ones but the root.
constexpr uint64_t KOLM_NUM_OBJS_IN_EMPTY_FS = 4;

// Qid types of the 9P layer, as KOLMGetObjType and the lookups give them.
constexpr uint32_t KOLM_QID_DIR = 0x80;
constexpr uint32_t KOLM_QID_FILE = 0;
constexpr uint32_t KOLM_QID_SYMLINK = 2;
constexpr uint32_t KOLM_QID_OTHER = 4;

// Bits of the 55-bit name hash: the case-insensitive part above, the exact
// part below.
constexpr unsigned KOLM_NAME_HASH_EXACT_BITS = 22;
constexpr unsigned KOLM_NAME_HASH_CI_BITS = 33;
constexpr uint64_t KOLM_NAME_HASH_EXACT_MASK = (uint64_t{1} << KOLM_NAME_HASH_EXACT_BITS) - 1;

// The result of the name rule: `length` counts up to 256 bytes whatever the
// verdict.
struct KOLMNameCheck {
  bool valid;
  uint64_t length;
};

// A name of 1 to 255 bytes, not "." or "..", without '/'.
KOLMNameCheck KOLMIsValidName(const char* name);
// The same rule for a counted name; a NUL inside the length is invalid.
bool KOLMIsValidName(const char* name, size_t length);

// The n-bit fold of SipHash-2-4 of the bytes (1 <= n <= 63).
uint64_t KOLM_GetHashForNameInt(const void* bytes, size_t length, unsigned n);
// The 55-bit name hash of `length` bytes: H33 of the case-normalised copy
// above H22 of the name. A length above 255 has no hash: the result is 0 and
// *status (when given) TSK_BAD_PARAM.
uint64_t KOLM_GetHashForName(const char* name, size_t length, TSK_ReturnStatus* status = nullptr);
// H33 alone, the case-insensitive part.
uint64_t KOLMNameHashCI(const char* name, size_t length);
// The case-normalised copy: even positions lower case, odd upper case
// (ASCII letters only). REQUIRES: `out` holds `length` bytes.
void KOLMNormaliseName(const char* name, size_t length, char* out);
// The 55-bit hash that keys an object's back pointer to an entry.
uint64_t KOLMDirPtrHash(uint64_t dirId, uint64_t hashWord);

// Inode numbers: SipHash of (volume, snapshot unless 1, object) to 60 bits.
uint64_t KOLMComputeInode(const ZARNUUID& volume, uint64_t snapId, uint64_t objId);
uint64_t KOLMComputeInode(KOLMLogical::Session* session, uint64_t objId);
TSK_ReturnStatus KOLM_GetInode(KOLMLogical::Session* session, uint64_t objId, uint64_t* inode);

// Builds and inserts the stat record of a new object; allocates, links and
// counts nothing.
TSK_ReturnStatus KOLM_InsertFSNode(KOLMLogicalContext* server, KOLMLogical::Session* session,
                                   const ZARNUUID& volume, uint64_t objId, uint32_t uid,
                                   uint32_t gid, uint32_t mode, uint64_t rdev, uint64_t size,
                                   KOLMObjType type);
// Deletes the object's stat record and drops its node from the node cache;
// counts the object in *counter (also when it had no record).
TSK_ReturnStatus KOLM_DeleteFSNode(KOLMLogicalContext* server, KOLMLogical::Session* session,
                                   uint64_t objId, KOLMObjType type, uint64_t* counter);
// TSK_NOT_FOUND (output untouched) without a stat record.
TSK_ReturnStatus KOLMGetStat(KOLMLogical::Session* session, uint64_t objId,
                             KOLMFileSysTreeValStat* stat);
// The qid type of the object's mode: 0x80 directory, 0 file, 2 link, else 4.
TSK_ReturnStatus KOLMGetObjType(KOLMLogical::Session* session, uint64_t objId, uint32_t* qidType);
// Hands out the snapshot's next object id and counts one more object.
TSK_ReturnStatus KOLM_GetObjectId(KOLMLogicalContext* server, const ZARNUUID& volume,
                                  uint64_t snapId, KOLMLogical::Session* session,
                                  uint64_t* objId);
// Adds the deltas to the snapshot's object and block counts.
TSK_ReturnStatus KOLMUpdateSuperBlock(KOLMLogicalContext* server, const ZARNUUID& volume,
                                      uint64_t snapId, KOLMLogical::Session* session,
                                      int64_t objDelta, int64_t blkDelta);

// Test hook: when set, KOLM_GetHashForName gives fn(name) (a 55-bit hash)
// and KOLMNameHashCI gives fn(normalised copy) >> 22, so that tests can
// force collisions. Null restores SipHash.
using KOLMNameHashOverride = uint64_t (*)(const char* name, size_t length);
void KOLMSetNameHashOverride(KOLMNameHashOverride fn);
