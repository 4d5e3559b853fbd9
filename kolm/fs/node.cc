// Object identity: the name rule, the name, back-pointer and inode hashes,
// and the node-level operations on stat records and snapshot counters.
#include "kolm/fs/node.h"

#include <atomic>
#include <cstring>

#include "kolm/logical/logical_context.h"
#include "kolm/logical/session.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/sip_hash.h"

namespace {

// Null selects the built-in hashes. Hash functions load it with acquire on each call, pairing with
// the release store in the setter.
std::atomic<KOLMNameHashOverride> gNameHashOverride{nullptr};

constexpr uint64_t kInodeMask = (uint64_t{1} << 60) - 1;
// The normalised copy lives on the stack: one byte more than the longest name.
constexpr size_t kNameBufSize = KOLMFileSysMaxNameLen + 1;

KOLMFileSysTreeKey StatKey(uint64_t objId) { return KOLMFileSysTreeKey::Make(objId, KEY_STAT, 0); }

// Only ASCII letters change, independent of locale; bytes of multi-byte characters pass through,
// so accented letters stay case-sensitive.
char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsDotOrDotDot(const char* name, size_t length) {
  return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

// The file-type bits InsertFSNode ORs into the mode of each object type.
uint32_t TypeBits(KOLMObjType type) {
  switch (type) {
    case KOLM_OBJ_FILE:
      return 0x8000;
    case KOLM_OBJ_DIR:
      return 0x4000;
    case KOLM_OBJ_SYMLINK:
      return 0xa000;
    default:
      return 0;
  }
}

}  // namespace

// ---- Names ------------------------------------------------------------------------

KOLMNameCheck KOLMIsValidName(const char* name) {
  // The scan stops one byte past the limit, so an overlong name yields limit + 1, which the check
  // below rejects; that length is then not the name's real one.
  const size_t length = strnlen(name, KOLMFileSysMaxNameLen + 1);
  return {KOLMIsValidName(name, length), length};
}

bool KOLMIsValidName(const char* name, size_t length) {
  if (length == 0 || length > KOLMFileSysMaxNameLen || IsDotOrDotDot(name, length)) {
    return false;
  }
  return std::memchr(name, '/', length) == nullptr && std::memchr(name, '\0', length) == nullptr;
}

// Folds a 64-bit hash to n bits by XORing high bits into the low n. With n = 33 the shift is 33
// and the upper 31 bits are folded in; with n = 22 it is 42, so the top 22 bits are. n must be 1
// to 63, as 0 would shift by 64.
uint64_t KOLM_GetHashForNameInt(const void* bytes, size_t length, unsigned n) {
  const uint64_t h = SipHash_Calc(bytes, length);
  const unsigned shift = n > 32 ? n : 64 - n;
  return (h & ((uint64_t{1} << n) - 1)) ^ (h >> shift);
}

// Alternates case by byte position, lower at even indexes and upper at odd: "README" and "ReadMe"
// both become "rEaDmE". Writes exactly length bytes and no terminator.
void KOLMNormaliseName(const char* name, size_t length, char* out) {
  for (size_t i = 0; i < length; i++) {
    out[i] = (i & 1) == 0 ? ToLower(name[i]) : ToUpper(name[i]);
  }
}

uint64_t KOLMNameHashCI(const char* name, size_t length) {
  // Must precede the normalising step, which would otherwise overrun the stack buffer. The 0
  // returned here can also be a genuine hash.
  if (length > KOLMFileSysMaxNameLen) {
    return 0;
  }
  char norm[kNameBufSize];
  KOLMNormaliseName(name, length, norm);
  if (KOLMNameHashOverride fn = gNameHashOverride.load(std::memory_order_acquire)) {
    // Drops the exact-name bits, leaving a value of the same layout as the upper part of a full
    // name hash.
    return (fn(norm, length) & KOLMNameHashMask) >> KOLM_NAME_HASH_EXACT_BITS;
  }
  return KOLM_GetHashForNameInt(norm, length, KOLM_NAME_HASH_CI_BITS);
}

// An overlong name gives 0 and TSK_BAD_PARAM; a caller passing a null status cannot tell that 0
// from a real hash.
uint64_t KOLM_GetHashForName(const char* name, size_t length, TSK_ReturnStatus* status) {
  if (length > KOLMFileSysMaxNameLen) {
    if (status != nullptr) {
      *status = TSK_BAD_PARAM;
    }
    return 0;
  }
  if (status != nullptr) {
    *status = TSK_OK;
  }
  if (KOLMNameHashOverride fn = gNameHashOverride.load(std::memory_order_acquire)) {
    return fn(name, length) & KOLMNameHashMask;
  }
  const uint64_t h33 = KOLMNameHashCI(name, length);
  const uint64_t h22 = KOLM_GetHashForNameInt(name, length, KOLM_NAME_HASH_EXACT_BITS);
  // The case-insensitive part sits on top, so under the built-in hashes "README" and "readme"
  // agree in the high bits and are told apart by the low ones.
  return h33 << KOLM_NAME_HASH_EXACT_BITS | h22;
}

uint64_t KOLMDirPtrHash(uint64_t dirId, uint64_t hashWord) {
  uint8_t bytes[16];
  // Fixed little-endian order keeps the hash the same on hosts of either byte order.
  KOLMStoreLE64(bytes, dirId);
  KOLMStoreLE64(bytes + 8, hashWord);
  const uint64_t h = SipHash_Calc(bytes, sizeof bytes);
  return (h & KOLMNameHashMask) ^ (h >> 55);
}

// Passing null restores the built-in hashes. Values computed before and after a change are not
// comparable.
void KOLMSetNameHashOverride(KOLMNameHashOverride fn) {
  gNameHashOverride.store(fn, std::memory_order_release);
}

// ---- Inode numbers ----------------------------------------------------------------

uint64_t KOLMComputeInode(const ZARNUUID& volume, uint64_t snapId, uint64_t objId) {
  // Snapshot 1 leaves its id out, so that its inodes are those of the volume alone.
  uint8_t bytes[32];
  size_t n = 0;
  std::memcpy(bytes, volume.words, sizeof volume.words);
  n += sizeof volume.words;
  // Only id 1 is special; the live snapshot 0 is hashed with its id like the rest.
  if (snapId != 1) {
    KOLMStoreLE64(bytes + n, snapId);
    n += 8;
  }
  KOLMStoreLE64(bytes + n, objId);
  n += 8;
  return SipHash_Calc(bytes, n) & kInodeMask;
}

// The result depends on the volume and snapshot the session is on at the time of the call.
uint64_t KOLMComputeInode(KOLMLogical::Session* session, uint64_t objId) {
  return KOLMComputeInode(session->curVolume, session->curSnapId, objId);
}

TSK_ReturnStatus KOLM_GetInode(KOLMLogical::Session* session, uint64_t objId, uint64_t* inode) {
  *inode = KOLMComputeInode(session, objId);
  // Nothing is looked up, so an id without a stat record also gets an inode number.
  return TSK_OK;
}

// ---- Stat records -----------------------------------------------------------------

TSK_ReturnStatus KOLM_InsertFSNode(KOLMLogicalContext* server, KOLMLogical::Session* session,
                                   const ZARNUUID& volume, uint64_t objId, uint32_t uid,
                                   uint32_t gid, uint32_t mode, uint64_t rdev, uint64_t size,
                                   KOLMObjType type) {
  KOLMTimeStamp now;
  KOLMGetTime(&now);
  KOLMFileSysTreeValStat stat;
  // Permission 0x1fd with a directory type becomes 0x41fd. Type bits already present in mode must
  // agree with type, since OR cannot clear them.
  stat.mode = mode | TypeBits(type);
  stat.type = type;
  stat.atime = stat.mtime = stat.ctime = stat.btime = now;
  stat.nlink = 1;
  stat.uid = uid;
  stat.gid = gid;
  stat.rdev = rdev;
  stat.size = size;
  // The mask keeps the shift defined: 12 gives 4096, while 64 would wrap to 0 and give 1.
  stat.blksize = uint64_t{1} << (server->param_.dataBlkShift & 63);
  KOLMFileSysTreeVal val;
  stat.Encode(val.bytes);
  return session->FSInsertRange(StatKey(objId), val);
}

TSK_ReturnStatus KOLM_DeleteFSNode(KOLMLogicalContext* server, KOLMLogical::Session* session,
                                   uint64_t objId, KOLMObjType type, uint64_t* counter) {
  TSK_ReturnStatus status =
      session->FSDeleteRange(StatKey(objId), KOLMFileSysTreeKey::Make(objId, KEY_FILE, 0));
  if (status != TSK_OK) {
    return status;
  }
  // A node that is not held and has no record any more cannot be locked: there is nothing
  // of it in the cache to drop.
  status = session->FSCacheRemove(objId);
  if (status != TSK_OK && status != TSK_NOT_FOUND) {
    return status;
  }
  // Added to, not set, so one counter can total several deletions; it moves only once both steps
  // above have succeeded.
  ++*counter;
  return TSK_OK;
}

TSK_ReturnStatus KOLMGetStat(KOLMLogical::Session* session, uint64_t objId,
                             KOLMFileSysTreeValStat* stat) {
  KOLMFileSysTreeVal val;
  const TSK_ReturnStatus status = session->FSLookup(StatKey(objId), &val);
  if (status != TSK_OK) {
    return status;
  }
  return KOLMFileSysTreeValStat::Decode(val.bytes, sizeof val.bytes, stat);
}

TSK_ReturnStatus KOLMGetObjType(KOLMLogical::Session* session, uint64_t objId, uint32_t* qidType) {
  KOLMFileSysTreeValStat stat;
  const TSK_ReturnStatus status = KOLMGetStat(session, objId, &stat);
  if (status != TSK_OK) {
    return status;
  }
  // Decides by the mode's top four bits, not the stored type field: 0x41fd gives 0x4000, a
  // directory. Devices, sockets and the like fall to the default.
  switch (stat.mode & 0xf000) {
    case 0x4000:
      *qidType = KOLM_QID_DIR;
      break;
    case 0x8000:
      *qidType = KOLM_QID_FILE;
      break;
    case 0xa000:
      *qidType = KOLM_QID_SYMLINK;
      break;
    default:
      *qidType = KOLM_QID_OTHER;
      break;
  }
  return TSK_OK;
}

// ---- Snapshot counters ------------------------------------------------------------

TSK_ReturnStatus KOLM_GetObjectId(KOLMLogicalContext* server, const ZARNUUID& volume,
                                  uint64_t snapId, KOLMLogical::Session* session, uint64_t* objId) {
  // Raising the object count by one and obtaining the new id happen in one call; the block count
  // stays unchanged.
  return session->SnapCacheUpdateCounts(volume, snapId, 1, 0, true, objId);
}

TSK_ReturnStatus KOLMUpdateSuperBlock(KOLMLogicalContext* server, const ZARNUUID& volume,
                                      uint64_t snapId, KOLMLogical::Session* session,
                                      int64_t objDelta, int64_t blkDelta) {
  // Applies both deltas, which may be negative, without requesting an id, hence the null output.
  return session->SnapCacheUpdateCounts(volume, snapId, objDelta, blkDelta, false, nullptr);
}
