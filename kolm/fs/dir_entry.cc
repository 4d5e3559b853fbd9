// Directory entries and back pointers: keys with collision indexes, exact and
// case-insensitive lookup, parents, removal and the locking of node pairs.
//
// An entry inserted in exact mode is keyed by the 55-bit name hash (H33 above
// H22), one inserted in case-insensitive mode by H33 alone (H22 = 0, "the
// case-insensitive slot"). A directory may hold both kinds once its mode has
// changed, so:
//   - a case-insensitive scan covers every hash with the name's H33;
//   - an exact scan covers the name's case-insensitive slot and its exact
//     hash (one range: the slot comes first, other exact parts between are
//     skipped), and a byte-equal name in either is the name.
#include "kolm/fs/dir_entry.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "kolm/fs/file_data_internal.h"
#include "kolm/fs/node.h"
#include "kolm/fs/stat_copy.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/logical_context.h"
#include "kolm/logical/session.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"

namespace {

using KOLMLogical::Session;
using Entry = KOLMFSNodeCache::Entry;

std::atomic<KOLMSnapshotNameResolver> gSnapshotNameResolver{nullptr};

constexpr unsigned kIndexLimit = 256;  // collision indexes 0 to 255
constexpr uint64_t kCIStep = uint64_t{1} << KOLM_NAME_HASH_EXACT_BITS;

// The first key of hash `hash` (index `index`) under `objId` and `type`; a hash past 55
// bits is the first key of the next key type.
KOLMFileSysTreeKey HashKey(uint64_t objId, uint8_t type, uint64_t hash, uint8_t index) {
  if (hash > KOLMNameHashMask) {
    return KOLMFileSysTreeKey::Make(objId, static_cast<uint8_t>(type + 1), 0);
  }
  return KOLMFileSysTreeKey::Make(objId, type, KOLMNameHashWord(hash, index));
}

uint64_t CISlot(uint64_t h33) { return h33 << KOLM_NAME_HASH_EXACT_BITS; }
uint64_t CIPartOf(uint64_t hash) { return hash >> KOLM_NAME_HASH_EXACT_BITS; }

// A name given with its length: 1 to 255 bytes, none of them NUL.
bool CountedNameOk(const char* name, size_t length) {
  return length != 0 && length <= KOLMFileSysMaxNameLen &&
         std::memchr(name, '\0', length) == nullptr;
}

// The fields of a directory-entry record that lookups read, checked against the record's
// bounds; false for a record whose name length or terminator is impossible.
struct DirRecord {
  uint64_t objId;
  uint8_t posix;
  const char* name;
  size_t length;  // without the terminator
};

bool ReadDirRecord(const KOLMFileSysTreeVal& val, DirRecord* out) {
  const uint16_t stored = KOLMLoadLE16(val.bytes + KOLMFileSysTreeValDir::kNameLenOffset) &
                          KOLMFileSysTreeValDir::kNameLenMask;
  if (stored < 2 || stored > KOLMFileSysMaxNameLen + 1 ||
      val.bytes[KOLMFileSysTreeValDir::kNameOffset + stored - 1] != 0) {
    return false;
  }
  out->objId = KOLMLoadLE64(val.bytes + KOLMFileSysTreeValDir::kObjIdOffset);
  out->posix = val.bytes[KOLMFileSysTreeValDir::kPosixOffset];
  out->name = reinterpret_cast<const char*>(val.bytes + KOLMFileSysTreeValDir::kNameOffset);
  out->length = stored - 1;
  return true;
}

bool SameBytes(const DirRecord& rec, const char* name, size_t length) {
  return rec.length == length && std::memcmp(rec.name, name, length) == 0;
}

// REQUIRES: `norm` is the normalised form of a name of `length` bytes.
bool SameUpToCase(const DirRecord& rec, const char* norm, size_t length) {
  if (rec.length != length) {
    return false;
  }
  char recNorm[KOLMFileSysMaxNameLen + 1];
  KOLMNormaliseName(rec.name, rec.length, recNorm);
  return std::memcmp(recNorm, norm, length) == 0;
}

// Where a name lives in a directory: its hashes and the key ranges a scan in its mode
// covers. Without a hash override the exact hash's upper part is H33, and an exact scan is
// the one range from the case-insensitive slot to the exact hash.
struct NameSlots {
  uint64_t h33;
  uint64_t exact;    // the 55-bit name hash
  uint64_t keyHash;  // the hash an insert in this mode keys the entry by
  KOLMFileSysTreeKey from[2], to[2];
  int ranges = 1;

  NameSlots(uint64_t dirId, const char* name, size_t length, bool caseInsensitive)
      : h33(KOLMNameHashCI(name, length)), exact(KOLM_GetHashForName(name, length)) {
    keyHash = caseInsensitive ? CISlot(h33) : exact;
    if (caseInsensitive) {
      from[0] = HashKey(dirId, KEY_DIRENT, CISlot(h33), 0);
      to[0] = HashKey(dirId, KEY_DIRENT, CISlot(h33) + kCIStep, 0);
    } else if (CIPartOf(exact) == h33) {
      from[0] = HashKey(dirId, KEY_DIRENT, CISlot(h33), 0);
      to[0] = HashKey(dirId, KEY_DIRENT, exact + 1, 0);
    } else {
      from[0] = HashKey(dirId, KEY_DIRENT, exact, 0);
      to[0] = HashKey(dirId, KEY_DIRENT, exact + 1, 0);
      from[1] = HashKey(dirId, KEY_DIRENT, CISlot(h33), 0);
      to[1] = HashKey(dirId, KEY_DIRENT, CISlot(h33) + 1, 0);
      ranges = 2;
    }
  }
  // An exact-mode name is found at its own hash or in its case-insensitive slot.
  bool ExactHome(uint64_t hash) const { return hash == exact || hash == CISlot(h33); }
};

// Calls visit(hash word, record) for the entries of the name's ranges in key order until it
// returns false; a record that cannot be read is KOLMTreeRcrdCorrupt.
template <typename Visit>
TSK_ReturnStatus WalkNameSlots(Session* session, const NameSlots& slots, Visit visit) {
  for (int r = 0; r < slots.ranges; r++) {
    KOLMFSExtentCache::StackedIterator it;
    TSK_ReturnStatus status = session->FSScan(slots.from[r], slots.to[r], &it);
    while (status == TSK_OK && !it.AtEnd()) {
      const KOLMFileSysInterval& cur = it.Current();
      DirRecord rec;
      if (!ReadDirRecord(cur.value, &rec)) {
        return KOLMTreeRcrdCorrupt;
      }
      if (!visit(cur.start.word1(), rec)) {
        return TSK_OK;
      }
      status = it.AdvanceThroughUndefined();
    }
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus StatCopies(Session* session, Entry* dirNode, Entry* objNode,
                            KOLMFileSysTreeVal** dirStat, KOLMFileSysTreeVal** objStat) {
  *dirStat = KOLMNodeStat(session, dirNode);
  *objStat = KOLMNodeStat(session, objNode);
  return *dirStat != nullptr && *objStat != nullptr ? TSK_OK : TSK_INVALID_STATE;
}

uint64_t Nlink(const KOLMFileSysTreeVal* stat) {
  return KOLMLoadLE64(stat->bytes + KOLMFileSysTreeValStat::kNlinkOffset);
}
void SetNlink(KOLMFileSysTreeVal* stat, uint64_t nlink) {
  KOLMStoreLE64(stat->bytes + KOLMFileSysTreeValStat::kNlinkOffset, nlink);
}

}  // namespace

// ---- Small maps -------------------------------------------------------------------

KOLMFileSysTreeVal* KOLMNodeStat(KOLMLogical::Session* session, KOLMFSNodeCache::Entry* node) {
  Session::LockEntry* held = kolm_fs_data::HeldNode(session, node);
  return held != nullptr ? &held->stat : nullptr;
}

TSK_ReturnStatus KOLMHoldNode(KOLMLogical::Session* session, uint64_t objId, bool exclusive,
                              KOLMFSNodeCache::Entry** node, KOLMFileSysTreeVal** stat) {
  const TSK_ReturnStatus status =
      exclusive ? session->FSGetExcl(objId, node, true) : session->FSGetShared(objId, node);
  if (status != TSK_OK) {
    return status;
  }
  *stat = KOLMNodeStat(session, *node);
  return *stat != nullptr ? TSK_OK : TSK_INVALID_STATE;
}

uint8_t KOLMPosixTypeOfMode(uint32_t mode) {
  const uint8_t t = static_cast<uint8_t>(mode >> 12 & 0xf);
  switch (t) {
    case KOLM_DT_FIFO:
    case KOLM_DT_CHR:
    case KOLM_DT_DIR:
    case KOLM_DT_BLK:
    case KOLM_DT_REG:
    case KOLM_DT_LNK:
    case KOLM_DT_SOCK:
      return t;
    default:
      return KOLM_DT_UNKNOWN;
  }
}

uint32_t KOLMQidTypeOfPosix(uint8_t posixType) {
  switch (posixType) {
    case KOLM_DT_DIR:
      return KOLM_QID_DIR;
    case KOLM_DT_REG:
      return KOLM_QID_FILE;
    case KOLM_DT_LNK:
      return KOLM_QID_SYMLINK;
    default:
      return KOLM_QID_OTHER;
  }
}

// ---- Inserting ----------------------------------------------------------------------

TSK_ReturnStatus KOLMInsertDirEntry(KOLMLogicalContext* server, KOLMLogical::Session* session,
                                    uint32_t mode, uint64_t dirId, uint64_t objId, const char* name,
                                    size_t nameLen, bool caseInsensitive, KOLMFileSysTreeKey* key) {
  if (!KOLMIsValidName(name, nameLen)) {
    return TSK_BAD_PARAM;
  }
  const NameSlots slots(dirId, name, nameLen, caseInsensitive);
  // Hash words 0 and 1 are the cookies of "." and "..".
  const unsigned firstIndex = slots.keyHash == 0 ? 2 : 0;
  char norm[KOLMFileSysMaxNameLen + 1];
  if (caseInsensitive) {
    KOLMNormaliseName(name, nameLen, norm);
  }

  unsigned counter = firstIndex;
  bool gapFound = false;
  bool exists = false;
  TSK_ReturnStatus status = WalkNameSlots(session, slots, [&](uint64_t word, const DirRecord& rec) {
    const uint64_t hash = KOLMNameHashOf(word);
    exists = caseInsensitive ? CIPartOf(hash) == slots.h33 && SameUpToCase(rec, norm, nameLen)
                             : slots.ExactHome(hash) && SameBytes(rec, name, nameLen);
    if (exists) {
      return false;
    }
    // Only the entries of the key's own hash hold its indexes.
    const unsigned index = KOLMNameIndexOf(word);
    if (!gapFound && hash == slots.keyHash && index >= firstIndex) {
      if (index == counter) {
        counter++;
      } else {
        gapFound = true;
      }
    }
    return true;
  });
  if (status == TSK_OK && exists) {
    status = TSK_EXISTS;
  }
  const uint8_t index = static_cast<uint8_t>(counter < kIndexLimit ? counter : 0);
  *key = KOLMFileSysTreeKey::Make(dirId, KEY_DIRENT, KOLMNameHashWord(slots.keyHash, index));
  if (status != TSK_OK) {
    return status;
  }
  if (counter >= kIndexLimit) {
    return TSK_NO_SPACE;
  }

  KOLMFileSysTreeValDir rcrd;
  rcrd.objId = objId;
  rcrd.posix = KOLMPosixTypeOfMode(mode);
  rcrd.inserted = 1;
  rcrd.name.assign(name, nameLen);
  KOLMFileSysTreeVal val;
  uint32_t size = 0;
  status = rcrd.Encode(val.bytes, sizeof val.bytes, &size);
  if (status != TSK_OK) {
    return status;
  }
  status = session->FSInsertRange(*key, val);
  if (status == TSK_OK && server != nullptr) {
    server->CheckCrashPoint(KOLMCrashPoint_CreateDirEnt);
  }
  return status;
}

TSK_ReturnStatus KOLM_FindUnusedHashIndex(KOLMLogical::Session* session, KOLMFileSysTreeKey* key) {
  const uint64_t hash = KOLMNameHashOf(key->word1());
  const KOLMFileSysTreeKey to = HashKey(key->objId(), key->type(), hash + 1, 0);
  KOLMFSExtentCache::StackedIterator it;
  TSK_ReturnStatus status = session->FSScan(*key, to, &it);
  unsigned counter = KOLMNameIndexOf(key->word1());
  while (status == TSK_OK && !it.AtEnd()) {
    if (KOLMNameIndexOf(it.Current().start.word1()) != counter) {
      break;
    }
    counter++;
    status = it.AdvanceThroughUndefined();
  }
  if (status != TSK_OK) {
    return status;
  }
  if (counter >= kIndexLimit) {
    return TSK_NO_SPACE;
  }
  key->set_word1(KOLMNameHashWord(hash, static_cast<uint8_t>(counter)));
  return TSK_OK;
}

TSK_ReturnStatus KOLMInsertDirPtrEntry(KOLMLogical::Session* session, uint64_t dirId,
                                       KOLMNameHash hashWord, uint64_t objId) {
  KOLMFileSysTreeKey key = KOLMFileSysTreeKey::Make(
      objId, KEY_DIR_PTR, KOLMNameHashWord(KOLMDirPtrHash(dirId, hashWord), 0));
  const TSK_ReturnStatus status = KOLM_FindUnusedHashIndex(session, &key);
  if (status != TSK_OK) {
    return status;
  }
  KOLMFileSysTreeValDirPtr ptr;
  ptr.dirId = dirId;
  ptr.index = KOLMNameIndexOf(hashWord);
  ptr.nameHash = KOLMNameHashOf(hashWord);
  KOLMFileSysTreeVal val;
  ptr.Encode(val.bytes);
  return session->FSInsertRange(key, val);
}

// ---- Lookups ------------------------------------------------------------------------

TSK_ReturnStatus KOLM_LookupInCurDir(KOLMLogical::Session* session, uint64_t dirId,
                                     const char* name, size_t nameLen, bool caseInsensitive,
                                     uint64_t* objId, KOLMNameHash* hashWord, uint32_t* qidType) {
  if (objId != nullptr) {
    *objId = 0;
  }
  if (!CountedNameOk(name, nameLen)) {
    return TSK_BAD_PARAM;
  }
  const NameSlots slots(dirId, name, nameLen, caseInsensitive);
  char norm[KOLMFileSysMaxNameLen + 1];
  if (caseInsensitive) {
    KOLMNormaliseName(name, nameLen, norm);
  }

  // In case-insensitive mode a byte-equal name wins over one equal up to case, so that
  // entries made in exact mode stay reachable by their own names.
  bool found = false;
  uint64_t foundWord = 0;
  uint64_t foundObj = 0;
  uint8_t foundPosix = 0;
  // Most names sit alone at the first index of the slot this mode inserts them at: one point
  // look-up finds them without setting up a scan. Names are unique in a directory, so a
  // byte-equal entry there is the answer in either mode.
  {
    const uint64_t word = KOLMNameHashWord(slots.keyHash, slots.keyHash == 0 ? 2 : 0);
    KOLMFileSysTreeVal val;
    const TSK_ReturnStatus status =
        session->FSLookup(KOLMFileSysTreeKey::Make(dirId, KEY_DIRENT, word), &val);
    DirRecord rec;
    if (status == TSK_OK && ReadDirRecord(val, &rec) && SameBytes(rec, name, nameLen)) {
      found = true;
      foundWord = word;
      foundObj = rec.objId;
      foundPosix = rec.posix;
    } else if (status != TSK_OK && status != TSK_NOT_FOUND) {
      return status;
    }
  }
  const TSK_ReturnStatus status =
      found ? TSK_OK : WalkNameSlots(session, slots, [&](uint64_t word, const DirRecord& rec) {
        const uint64_t hash = KOLMNameHashOf(word);
        bool exactHit = false;
        bool caseHit = false;
        if (caseInsensitive) {
          if (CIPartOf(hash) == slots.h33) {
            exactHit = SameBytes(rec, name, nameLen);
            caseHit = !found && !exactHit && SameUpToCase(rec, norm, nameLen);
          }
        } else {
          exactHit = slots.ExactHome(hash) && SameBytes(rec, name, nameLen);
        }
        if (exactHit || caseHit) {
          found = true;
          foundWord = word;
          foundObj = rec.objId;
          foundPosix = rec.posix;
        }
        return !exactHit;
      });
  if (status != TSK_OK) {
    return status;
  }
  if (!found) {
    return TSK_NOT_FOUND;
  }
  if (hashWord != nullptr) {
    *hashWord = foundWord;
  }
  if (qidType != nullptr) {
    *qidType = KOLMQidTypeOfPosix(foundPosix);
  }
  if (foundObj == 0) {
    return TSK_NOT_FOUND;
  }
  if (objId != nullptr) {
    *objId = foundObj;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMLookupObjId(KOLMLogical::Session* session, uint64_t dirId, const char* name,
                                 bool shared, bool caseInsensitive, uint64_t* objId,
                                 uint32_t* qidType) {
  const size_t length = strnlen(name, KOLMFileSysMaxNameLen + 1);
  if (length == 0 || length > KOLMFileSysMaxNameLen) {
    return TSK_BAD_PARAM;
  }
  if (dirId == KOLM_SNAPSHOT_DIR_OBJ_ID) {
    const KOLMSnapshotNameResolver resolve = gSnapshotNameResolver.load(std::memory_order_acquire);
    uint64_t snapId = 0;
    if (resolve == nullptr || resolve(session, name, &snapId) != TSK_OK) {
      return KOLMWrapErrno(ENOENT);
    }
    const ZARNUUID volume = session->curVolume;
    const TSK_ReturnStatus status = session->FSChangeCurrent(volume, snapId);
    if (status != TSK_OK) {
      return status;
    }
    *objId = KOLM_ROOT_OBJ_ID;
    *qidType = KOLM_QID_DIR;
    return TSK_OK;
  }
  if (length == 1 && name[0] == '.') {
    *objId = dirId;
    *qidType = KOLM_QID_DIR;
    return TSK_OK;
  }
  Entry* dir = nullptr;
  TSK_ReturnStatus status =
      shared ? session->FSGetShared(dirId, &dir) : session->FSGetExcl(dirId, &dir, false);
  if (status != TSK_OK) {
    return status;
  }
  if (length == 2 && name[0] == '.' && name[1] == '.') {
    *qidType = KOLM_QID_DIR;
    return KOLMLookupParentDir(session, dirId, objId, nullptr);
  }
  return KOLM_LookupInCurDir(session, dirId, name, length, caseInsensitive, objId, nullptr,
                             qidType);
}

TSK_ReturnStatus KOLMLookupParentDir(KOLMLogical::Session* session, uint64_t objId,
                                     uint64_t* parentId, KOLMNameHash* hashWord) {
  *parentId = 0;
  if (hashWord != nullptr) {
    *hashWord = 0;
  }
  if (objId == KOLM_ROOT_OBJ_ID) {
    *parentId = KOLM_ROOT_OBJ_ID;
    return TSK_OK;
  }
  KOLMFSExtentCache::StackedIterator it;
  const TSK_ReturnStatus status =
      session->FSScan(KOLMFileSysTreeKey::Make(objId, KEY_DIR_PTR, 0),
                      KOLMFileSysTreeKey::Make(objId, KEY_ACCESS_COUNT, 0), &it);
  if (status != TSK_OK || it.AtEnd()) {
    return status;
  }
  KOLMFileSysTreeValDirPtr ptr;
  const TSK_ReturnStatus decoded = KOLMFileSysTreeValDirPtr::Decode(
      it.Current().value.bytes, KOLMFileSysTreeValDirPtr::kSize, &ptr);
  if (decoded != TSK_OK) {
    return decoded;
  }
  *parentId = ptr.dirId;
  if (hashWord != nullptr) {
    *hashWord = KOLMNameHashWord(ptr.nameHash, ptr.index);
  }
  return TSK_OK;
}

// ---- Removal ------------------------------------------------------------------------

namespace {

// The key of the object's back pointer to (dirId, hashWord) among those of one hash;
// TSK_NOT_FOUND when there is none.
TSK_ReturnStatus FindBackPtr(Session* session, uint64_t objId, uint64_t dirId,
                             KOLMNameHash hashWord, KOLMFileSysTreeKey* key) {
  const uint64_t hash = KOLMDirPtrHash(dirId, hashWord);
  KOLMFSExtentCache::StackedIterator it;
  TSK_ReturnStatus status = session->FSScan(HashKey(objId, KEY_DIR_PTR, hash, 0),
                                            HashKey(objId, KEY_DIR_PTR, hash + 1, 0), &it);
  const uint64_t wanted = KOLMNameHashWord(KOLMNameHashOf(hashWord), KOLMNameIndexOf(hashWord));
  while (status == TSK_OK && !it.AtEnd()) {
    KOLMFileSysTreeValDirPtr ptr;
    status = KOLMFileSysTreeValDirPtr::Decode(it.Current().value.bytes,
                                              KOLMFileSysTreeValDirPtr::kSize, &ptr);
    if (status != TSK_OK) {
      return status;
    }
    if (ptr.dirId == dirId && KOLMNameHashWord(ptr.nameHash, ptr.index) == wanted) {
      *key = it.Current().start;
      return TSK_OK;
    }
    status = it.AdvanceThroughUndefined();
  }
  return status != TSK_OK ? status : TSK_NOT_FOUND;
}

}  // namespace

TSK_ReturnStatus KOLMDeleteBackPtr(KOLMLogical::Session* session, uint64_t objId, uint64_t dirId,
                                   KOLMNameHash hashWord) {
  KOLMFileSysTreeKey key;
  const TSK_ReturnStatus status = FindBackPtr(session, objId, dirId, hashWord, &key);
  if (status == TSK_NOT_FOUND) {
    return TSK_OK;
  }
  if (status != TSK_OK) {
    return status;
  }
  return session->DeleteItem({session->curVolume, session->curSnapId, key}, session->curTree);
}

TSK_ReturnStatus KOLMRemoveDirEnt(KOLMLogical::Session* session, KOLMFSNodeCache::Entry* dirNode,
                                  KOLMFSNodeCache::Entry* objNode, KOLMNameHash hashWord) {
  KOLMFileSysTreeVal* dirStat = nullptr;
  KOLMFileSysTreeVal* objStat = nullptr;
  TSK_ReturnStatus status = StatCopies(session, dirNode, objNode, &dirStat, &objStat);
  if (status != TSK_OK) {
    return status;
  }
  const uint64_t dirId = KOLMFSNodeCache::KeyOf(dirNode).objectId;
  const uint64_t objId = KOLMFSNodeCache::KeyOf(objNode).objectId;

  // Everything is checked before anything changes: a link count of 0 is never lowered.
  KOLMFileSysTreeKey ptrKey;
  status = FindBackPtr(session, objId, dirId, hashWord, &ptrKey);
  const bool havePtr = status == TSK_OK;
  if (status != TSK_OK && status != TSK_NOT_FOUND) {
    return status;
  }
  for (auto [id, stat] : {std::pair{dirId, dirStat}, std::pair{objId, objStat}}) {
    if (Nlink(stat) == 0 && (stat == dirStat || havePtr)) {
      Log("FS: %s: nlink of objId %lu is 0; entry 0x%lx of dir %lu not removed\n",
          session->LogName(), static_cast<unsigned long>(id), static_cast<unsigned long>(hashWord),
          static_cast<unsigned long>(dirId));
      return TSK_INVALID_STATE;
    }
  }

  status = session->DeleteItem({session->curVolume, session->curSnapId,
                                KOLMFileSysTreeKey::Make(dirId, KEY_DIRENT, hashWord)},
                               session->curTree);
  if (status != TSK_OK) {
    return status;
  }
  KOLMTimeStamp now;
  KOLMGetTime(&now);
  kolm_stat::DropEntry(dirStat, kolm_stat::IsDir(objStat));
  KOLMEncodeTimeStamp(now, dirStat->bytes + KOLMFileSysTreeValStat::kMtimeOffset);
  KOLMEncodeTimeStamp(now, dirStat->bytes + KOLMFileSysTreeValStat::kCtimeOffset);
  if (!havePtr) {
    return TSK_OK;
  }
  status = session->FSTreeDelete(ptrKey);
  if (status != TSK_OK) {
    return status;
  }
  SetNlink(objStat, Nlink(objStat) - 1);
  return TSK_OK;
}

// ---- Locks --------------------------------------------------------------------------

TSK_ReturnStatus KOLMLockNodePair(KOLMLogical::Session* session, uint64_t firstId,
                                  uint64_t secondId, KOLMFSNodeCache::Entry** first,
                                  KOLMFSNodeCache::Entry** second) {
  std::vector<uint64_t> ids{firstId};
  if (secondId != firstId) {
    ids.push_back(secondId);
  }
  std::vector<Entry*> entries;
  const TSK_ReturnStatus status = session->FSGetAllExcl(ids, &entries, true);
  if (status != TSK_OK) {
    return status;
  }
  if (first != nullptr) {
    *first = entries[0];
  }
  if (second != nullptr) {
    *second = entries.back();
  }
  return TSK_OK;
}

void KOLMSetSnapshotNameResolver(KOLMSnapshotNameResolver fn) {
  gSnapshotNameResolver.store(fn, std::memory_order_release);
}
