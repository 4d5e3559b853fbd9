// Stored extended attributes: the owner's KEY_XATTR_DIR entries, their type-4
// data objects, the pending values of the 9P attribute create parked in
// "unlinked", listing, get and the deletion of all of an object's attributes.
//
// Attribute entry, key {owner, KEY_XATTR_DIR, name hash << 8 | collision index}:
//
//   offset  width  field
//   0       1      0
//   1       8      data-object id (low 58 bits), top 6 bits 0
//   9       2      name length + 1
//   11      len    the name, then one zero byte
//
// An attribute is absent, pending (a regular file "%lux" in "unlinked", no
// entry, its blocks not yet the owner's) or committed (an entry naming a
// type-4 object). The owner's stat keeps xattr = sum of (name length + 1) over
// the committed ones, xattrgen (one more per value write), and blocks, which
// include the committed data objects' blocks.
//
// Lock order: "unlinked" (4), then the owner, then the data object.
#include "kolm/fs/xattr.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "kolm/fs/dir_entry.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/fs_context.h"
#include "kolm/fs/node.h"
#include "kolm/fs/xattr_names.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/session.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/util.h"

namespace {

using KOLMLogical::Session;
using Entry = KOLMFSNodeCache::Entry;
using Stat = KOLMFileSysTreeValStat;

// Names are measured up to one byte past the longest, so that an over-long
// name shows as 256.
constexpr size_t kNameBound = KOLMFileSysMaxNameLen + 1;
// "%lux" of an object id.
constexpr size_t kIdNameSize = 32;

// Reservations of a create in its own session; a delete may free blocks.
constexpr uint64_t kCreateReservation = 12288;
constexpr uint64_t kDeleteReservation = 204800;

const char* ServerName(const KOLMFSContext* server) {
  return server != nullptr ? server->GetName() : "";
}

const char* StatusText(TSK_ReturnStatus status) { return TSK_ReturnStatusToString(status); }

// ---- the owner's and the data object's stat copies ----

uint32_t Load32(const KOLMFileSysTreeVal* s, size_t off) { return KOLMLoadLE32(s->bytes + off); }
uint64_t Load64(const KOLMFileSysTreeVal* s, size_t off) { return KOLMLoadLE64(s->bytes + off); }
void Store32(KOLMFileSysTreeVal* s, size_t off, uint32_t v) { KOLMStoreLE32(s->bytes + off, v); }
void Store64(KOLMFileSysTreeVal* s, size_t off, uint64_t v) { KOLMStoreLE64(s->bytes + off, v); }

// Applies a signed change to the unsigned block count and stops at zero instead of wrapping round:
// from 5 blocks, a delta of -3 leaves 2, and a delta of -8 leaves 0.
void AddBlocks(KOLMFileSysTreeVal* s, int64_t delta) {
  const uint64_t blocks = Load64(s, Stat::kBlocksOffset);
  const uint64_t next = delta >= 0 ? blocks + static_cast<uint64_t>(delta)
                        : blocks > static_cast<uint64_t>(-delta)
                            ? blocks - static_cast<uint64_t>(-delta)
                            : 0;
  Store64(s, Stat::kBlocksOffset, next);
}

void SetTimeNow(KOLMFileSysTreeVal* s, size_t off) {
  KOLMTimeStamp now;
  KOLMGetTime(&now);
  KOLMEncodeTimeStamp(now, s->bytes + off);
}

// A node the session holds exclusive, marked to be written at commit, and its stat copy.
struct Held {
  Entry* node = nullptr;
  KOLMFileSysTreeVal* stat = nullptr;
};

TSK_ReturnStatus LockExcl(Session* session, uint64_t objId, Held* held) {
  return KOLMHoldNode(session, objId, true, &held->node, &held->stat);
}

// The owner, then its data object.
TSK_ReturnStatus LockOwnerAndValue(Session* session, uint64_t ownerId, uint64_t dataObjId,
                                   Held* owner, Held* value) {
  const TSK_ReturnStatus status = LockExcl(session, ownerId, owner);
  return status == TSK_OK ? LockExcl(session, dataObjId, value) : status;
}

// The length of an attribute name; 0, logged, for one that is empty or longer
// than the longest.
size_t CheckedNameLength(const KOLMFSContext* server, const char* name) {
  // strnlen stops at kNameBound, so a name of any greater length is measured as 256 and refused,
  // while 255 bytes still pass. An empty name is refused too, which leaves 0 free to mean failure.
  const size_t length = strnlen(name, kNameBound);
  if (length == 0 || length >= kNameBound) {
    Log("FS: %s: xattr name with unsupported len '%s'\n", ServerName(server), name);
    return 0;
  }
  return length;
}

// ---- entries ----

// The first key of `hash` under the owner's attributes; a hash past 55 bits is
// the first key after them.
KOLMFileSysTreeKey XattrKey(uint64_t ownerId, uint64_t hash, uint8_t index) {
  // FindXattr uses hash + 1 as the end of its range. For the largest hash that sum no longer fits
  // the hash field, so the range has to end at the first KEY_DIR_PTR key instead.
  if (hash > KOLMNameHashMask) {
    return KOLMFileSysTreeKey::Make(ownerId, KEY_DIR_PTR, 0);
  }
  return KOLMFileSysTreeKey::Make(ownerId, KEY_XATTR_DIR, KOLMNameHashWord(hash, index));
}

KOLMFileSysTreeKey AllXattrsFrom(uint64_t ownerId) {
  return KOLMFileSysTreeKey::Make(ownerId, KEY_XATTR_DIR, 0);
}
KOLMFileSysTreeKey AllXattrsTo(uint64_t ownerId) {
  return KOLMFileSysTreeKey::Make(ownerId, KEY_DIR_PTR, 0);
}

uint64_t NameHash(const char* name, size_t length) {
  return length == 0 ? 0 : KOLM_GetHashForName(name, length);
}

// The fields of an entry, checked against the record's bounds.
struct XattrRecord {
  uint64_t dataId = 0;
  const char* name = nullptr;
  size_t length = 0;  // without the terminator
};

// Decodes an entry without copying it: out->name points into val, so a visitor must finish with
// the name before the iterator moves on. *out is written only when the entry has passed the
// checks.
bool ReadXattrRecord(const KOLMFileSysTreeVal& val, XattrRecord* out) {
  using R = KOLMFileSysTreeValExtAttr;
  const uint16_t stored = KOLMLoadLE16(val.bytes + R::kLengthOffset);
  // The stored length counts the terminator, so the smallest legal value is 2 and the largest is
  // 256. For the name "ab" it is 3, the zero must stand at byte 11 + 2 = 13, and the length handed
  // out is 2.
  if ((val.bytes[R::kFlagsOffset] & 1) != 0 || stored < 2 || stored > kNameBound ||
      val.bytes[R::kNameOffset + stored - 1] != 0) {
    return false;
  }
  out->dataId = KOLMLoadLE64(val.bytes + R::kIdOffset) & R::kDataIdMask;
  out->name = reinterpret_cast<const char*>(val.bytes + R::kNameOffset);
  out->length = stored - 1u;
  return true;
}

// Comparing the lengths first keeps memcmp within both names. The match is byte for byte, so case
// counts here even on a case-insensitive volume.
bool SameName(const XattrRecord& rec, const char* name, size_t length) {
  return rec.length == length && std::memcmp(rec.name, name, length) == 0;
}

// Calls visit(key, record) for the entries in [from, to) in key order until it
// returns false; an entry that cannot be read is KOLMTreeRcrdCorrupt. The scan
// is gone when this returns, so the caller may change the range afterwards.
template <typename Visit>
TSK_ReturnStatus WalkXattrs(Session* session, const KOLMFileSysTreeKey& from,
                            const KOLMFileSysTreeKey& to, Visit visit) {
  KOLMFSExtentCache::StackedIterator it;
  TSK_ReturnStatus status = session->FSScan(from, to, &it);
  // A visitor that stops early yields TSK_OK, just as a full walk or an empty range does, so a
  // caller that must tell them apart keeps a variable of its own, such as `found` or
  // `inconsistent`.
  while (status == TSK_OK && !it.AtEnd()) {
    XattrRecord rec;
    if (!ReadXattrRecord(it.Current().value, &rec)) {
      return KOLMTreeRcrdCorrupt;
    }
    if (!visit(it.Current().start, rec)) {
      return TSK_OK;
    }
    status = it.AdvanceThroughUndefined();
  }
  return status;
}

// The owner's entry of `name`: its key and data object; TSK_NOT_FOUND without one.
TSK_ReturnStatus FindXattr(Session* session, uint64_t ownerId, const char* name, size_t length,
                           KOLMFileSysTreeKey* key, uint64_t* dataId) {
  // Names with the same hash differ in the collision index, the low byte of the key word, so the
  // range takes in every index of this hash: hash 5 is scanned from 0x500 up to 0x600. The stored
  // name then decides which entry is meant.
  const uint64_t hash = NameHash(name, length);
  bool found = false;
  const TSK_ReturnStatus status =
      WalkXattrs(session, XattrKey(ownerId, hash, 0), XattrKey(ownerId, hash + 1, 0),
                 [&](const KOLMFileSysTreeKey& k, const XattrRecord& rec) {
                   if (!SameName(rec, name, length)) {
                     return true;
                   }
                   found = true;
                   *key = k;
                   *dataId = rec.dataId;
                   return false;
                 });
  // A failed or corrupt walk must not pass for an absent name, or a caller would go on to create a
  // second entry for it.
  if (status != TSK_OK) {
    return status;
  }
  return found ? TSK_OK : TSK_NOT_FOUND;
}

// Builds the entry naming dataId, picks its collision index and inserts it.
// `failedIndex` and `failedInsert` are the lines of the two failures.
TSK_ReturnStatus InsertXattrEntry(const KOLMFSContext* server, Session* session, uint64_t ownerId,
                                  const char* name, size_t length, uint64_t dataId,
                                  const char* failedIndex, const char* failedInsert) {
  // The name is not checked against existing entries: the caller must have found it absent or
  // deleted its old entry, or two entries would carry the same name at different collision
  // indexes. The key starts at index 0 and KOLM_FindUnusedHashIndex settles the final one.
  KOLMFileSysTreeKey key = XattrKey(ownerId, NameHash(name, length), 0);
  TSK_ReturnStatus status = KOLM_FindUnusedHashIndex(session, &key);
  if (status != TSK_OK) {
    // Both message arguments serve as format strings, so each needs exactly two %s, for the server
    // name and then the status.
    Log(failedIndex, ServerName(server), StatusText(status));
    return status;
  }
  KOLMFileSysTreeValExtAttr rcrd;
  rcrd.dataId = dataId;
  rcrd.name.assign(name, length);
  KOLMFileSysTreeVal val;
  uint32_t size = 0;
  status = rcrd.Encode(val.bytes, sizeof val.bytes, &size);
  if (status == TSK_OK) {
    status = session->FSInsertRange(key, val);
  }
  if (status != TSK_OK) {
    Log(failedInsert, ServerName(server), StatusText(status));
  }
  return status;
}

// ---- data-object content ----

// Releases every block of the held object's content from file block
// `firstBlk` on, whatever its size says, and leaves the size as it was.
// *freed counts the blocks released.
TSK_ReturnStatus ReleaseBlocksFrom(KOLMFSContext* server, Session* session,
                                   KOLMFileSysTreeVal* stat, uint64_t objId, uint64_t firstBlk,
                                   uint64_t* freed) {
  // The change in blocks comes back negative for a release, so its negation is counted: a delta of
  // -3 adds 3. *freed is added to and not set, so the caller has to start it at 0.
  int64_t delta = 0;
  bool more = false;
  const TSK_ReturnStatus status = KOLMFreeFileExtents(
      server, session, objId, firstBlk, ~uint64_t{0}, ~uint64_t{0}, stat, &delta, &more);
  *freed += static_cast<uint64_t>(-delta);
  return status;
}

// A value that fits the embedded record starts as an empty one: a new object
// with a size but no record would take a block for its first byte.
TSK_ReturnStatus StartEmbedded(Session* session, uint64_t objId, uint64_t size) {
  return size != 0 && size < KOLMDefaultEmbeddingThreshold
             ? KOLMInsertEmbeddedData(objId, session, nullptr, 0)
             : TSK_OK;
}

}  // namespace

// ---- lookup ------------------------------------------------------------------------

TSK_ReturnStatus KOLM_LookupXattrEntry(KOLMLogical::Session* session, uint64_t ownerId,
                                       const char* name, size_t nameLen, uint64_t* dataObjId) {
  if (nameLen > KOLMFileSysMaxNameLen) {
    return TSK_NOT_FOUND;  // no entry has such a name
  }
  KOLMFileSysTreeKey key;
  uint64_t id = 0;
  const TSK_ReturnStatus status = FindXattr(session, ownerId, name, nameLen, &key, &id);
  if (status == TSK_OK) {
    *dataObjId = id;
  }
  return status;
}

// ---- data objects ------------------------------------------------------------------

TSK_ReturnStatus KOLM_XattrCreateEntry(KOLMFSContext* server, const ZARNUUID& volume,
                                       uint64_t snapId, KOLMLogical::Session* session,
                                       KOLMFSNodeCache::Entry* ownerNode, const char* name,
                                       size_t nameLen, uint64_t size, uint64_t ownerId,
                                       bool caseInsensitive, bool pending, uint64_t* dataObjId) {
  // The object is built from the inside out: id, node, optional embedded record, and last the name
  // that reaches it, either in "unlinked" or among the owner's attributes. A failure part-way
  // returns at once and undoes nothing, so the earlier steps remain in the session for the caller
  // to end with that failure.
  uint64_t id = 0;
  TSK_ReturnStatus status = KOLM_GetObjectId(server, volume, snapId, session, &id);
  if (status != TSK_OK) {
    Log("FS: %s: failed to get next object id: %s\n", ServerName(server), StatusText(status));
    return status;
  }
  KOLMFileSysTreeVal* ownerStat = nullptr;
  if (!pending) {
    ownerStat = KOLMNodeStat(session, ownerNode);
    if (ownerStat == nullptr) {
      return TSK_INVALID_STATE;
    }
  }

  // A pending value is a regular file until its commit makes it the owner's.
  status =
      pending ? KOLM_InsertFSNode(server, session, volume, id, 0, 0, 0x8000, 0, size, KOLM_OBJ_FILE)
              : KOLM_InsertFSNode(server, session, volume, id, 0, 0, 0, 0, size, KOLM_OBJ_XATTR);
  if (status != TSK_OK) {
    Log(pending ? "FS: %s: ERROR creating xattr data file: %s\n"
                : "FS: %s: failed to create xattr data file: %s\n",
        ServerName(server), StatusText(status));
    return status;
  }
  status = StartEmbedded(session, id, size);
  if (status != TSK_OK) {
    return status;
  }

  if (pending) {
    // KOLM_XattrCreateWithTxn has already taken "unlinked" before the owner, so for it this call
    // just gets at the stat. A caller that came here holding the owner but not "unlinked" would
    // take the two in the wrong order.
    Held unlinked;
    status = LockExcl(session, KOLM_UNLINKED_DIR_OBJ_ID, &unlinked);
    if (status != TSK_OK) {
      return status;
    }
    char idName[kIdNameSize];
    // KOLM_XAttrSaveOnClunk rebuilds this name from the object id to find the entry again, so both
    // places must format it the same way.
    KOLMObjIdToString(idName, sizeof idName, id, true);
    KOLMFileSysTreeKey key;
    status = KOLMInsertDirEntry(server, session, 0x8000, KOLM_UNLINKED_DIR_OBJ_ID, id, idName,
                                std::strlen(idName), caseInsensitive, &key);
    if (status != TSK_OK) {
      Log("FS: %s: failed to add xattr data file to unlinked dir: %s\n", ServerName(server),
          StatusText(status));
      return status;
    }
    status = KOLMInsertDirPtrEntry(session, KOLM_UNLINKED_DIR_OBJ_ID, key.word1(), id);
    if (status != TSK_OK) {
      return status;
    }
    KOLMTimeStamp now;
    KOLMGetTime(&now);
    Store64(unlinked.stat, Stat::kNlinkOffset, Load64(unlinked.stat, Stat::kNlinkOffset) + 1);
    KOLMEncodeTimeStamp(now, unlinked.stat->bytes + Stat::kMtimeOffset);
    KOLMEncodeTimeStamp(now, unlinked.stat->bytes + Stat::kCtimeOffset);
  } else {
    status = InsertXattrEntry(server, session, ownerId, name, nameLen, id,
                              "FS: %s: failed to find unused hash index: %s\n",
                              "FS: %s: failed to insert range: %s\n");
    if (status != TSK_OK) {
      return status;
    }
    // The total counts the terminator of each name: a 4-byte name adds 5. KOLM_XattrBuildList and
    // KOLM_XattrDeleteAllExtAttr take a total of 0 to mean that there are no attributes, so an
    // entry inserted without this step could be missed by both.
    Store32(ownerStat, Stat::kXattrOffset,
            Load32(ownerStat, Stat::kXattrOffset) + static_cast<uint32_t>(nameLen + 1));
  }
  *dataObjId = id;
  return TSK_OK;
}

TSK_ReturnStatus KOLM_XattrDeleteEntry(KOLMFSContext* server, const ZARNUUID& volume,
                                       uint64_t snapId, const KOLMFileSysTreeKey& ownerKey,
                                       KOLMLogical::Session* session, const char* name,
                                       size_t nameLen, uint64_t ownerId, uint64_t dataObjId) {
  // The data object is taken first here, so the lock order holds only if the caller already holds
  // the owner, as KOLM_XattrCreateWithTxn does. A nameLen of 0 means that the caller has dealt
  // with the entry and the name total; then name may be null, and what remains is the content, the
  // node and the block counts.
  Held value;
  TSK_ReturnStatus status = LockExcl(session, dataObjId, &value);
  if (status != TSK_OK) {
    Log("FS: %s: get xattrNodeEnt failed: %s\n", ServerName(server), StatusText(status));
    return status;
  }

  // An embedded record goes first, so that no listing of extents stops at it (the size
  // given is 0: the record is looked for whatever the stat says); then every extent,
  // whatever the size says.
  uint64_t freed = 0;
  KOLMFileValWrapper first;
  status = first.Init(dataObjId, session, 0, false);
  if (status == TSK_OK && first.embedded) {
    status = KOLMDeleteEmbeddedFileContent(dataObjId, session);
  }
  if (status == TSK_OK) {
    status = ReleaseBlocksFrom(server, session, value.stat, dataObjId, 0, &freed);
  }
  if (status != TSK_OK) {
    return status;
  }
  uint64_t deleted = 0;
  status = KOLM_DeleteFSNode(server, session, dataObjId, KOLM_OBJ_XATTR, &deleted);
  if (status != TSK_OK) {
    return status;
  }

  Held owner;
  // The owner is needed if its name total or its block count will change. With neither, owner.stat
  // stays null, which is why the uses below sit behind the same conditions.
  if (nameLen != 0 || freed != 0) {
    status = LockExcl(session, ownerId, &owner);
    if (status != TSK_OK) {
      return status;
    }
  }

  if (nameLen != 0) {
    KOLMFileSysTreeKey key;
    uint64_t named = 0;
    status = FindXattr(session, ownerKey.objId(), name, nameLen, &key, &named);
    // This catches a caller whose ownerKey and ownerId name two objects, and the next test an
    // entry that names another data object. Both fail before the entry is deleted, but the value's
    // content has already been released in this session.
    if (status == TSK_OK && key.objId() != ownerId) {
      Log("FS: Fatal: objId different (%lu vs %lu) for '%s'\n",
          static_cast<unsigned long>(key.objId()), static_cast<unsigned long>(ownerId), name);
      status = TSK_FAILURE;
    } else if (status == TSK_OK && named != dataObjId) {
      Log("FS: Fatal: xattr inode different '%s': %lu vs %lu\n", name,
          static_cast<unsigned long>(named), static_cast<unsigned long>(dataObjId));
      status = TSK_FAILURE;
    }
    if (status == TSK_OK) {
      status = session->DeleteItem({session->curVolume, session->curSnapId, key}, session->curTree);
    }
    if (status != TSK_OK) {
      Log("FS: %s: could not delete the XATTR_DIR entry: %s\n", ServerName(server),
          StatusText(status));
      return status;
    }
    // A total smaller than the name it should contain is logged and left alone, since subtracting
    // would wrap: a 4-byte name takes a total of 12 to 7 and one of 5 to 0, but a total of 4 stays
    // 4. The deletion itself still goes on.
    const uint32_t names = Load32(owner.stat, Stat::kXattrOffset);
    if (names < nameLen + 1) {
      Log("FS: %s: inconsistent length for xattrNamesSize (%u|%zu)\n", ServerName(server), names,
          nameLen);
    } else {
      Store32(owner.stat, Stat::kXattrOffset, names - static_cast<uint32_t>(nameLen + 1));
    }
  }

  if (freed == 0 && deleted == 0) {
    return TSK_OK;
  }
  if (freed != 0) {
    AddBlocks(owner.stat, -static_cast<int64_t>(freed));
  }
  return KOLMUpdateSuperBlock(server, volume, snapId, session, -static_cast<int64_t>(deleted),
                              -static_cast<int64_t>(freed));
}

// ---- create, update, delete ----------------------------------------------------------

TSK_ReturnStatus KOLM_XattrCreateWithTxn(KOLMFSContext* server, KOLMLogical::Session* session,
                                         const ZARNUUID& volume, uint64_t snapId, uint64_t ownerId,
                                         const char* name, uint32_t flags, uint64_t size,
                                         const KOLMXattrChangeFn& onChange, bool pending,
                                         const KOLMVolHandleView* handle, uint64_t* dataObjId,
                                         uint64_t* inode) {
  const size_t length = CheckedNameLength(server, name);
  if (length == 0) {
    return TSK_BAD_PARAM;
  }
  if ((flags & KOLM_XATTR_CREATE_ONLY) != 0 && (flags & KOLM_XATTR_REPLACE_ONLY) != 0) {
    return TSK_BAD_PARAM;
  }
  if (size > KOLM_XATTR_MAX_VALUE_SIZE) {
    return KOLMWrapErrno(E2BIG);
  }

  TSK_ReturnStatus status;
  if (pending) {
    // A pending create will add an entry to "unlinked", which comes before the owner in the lock
    // order, so it is taken now, before it is known whether the attribute exists. The hold belongs
    // to the session and outlasts this block.
    Held unlinked;
    status = LockExcl(session, KOLM_UNLINKED_DIR_OBJ_ID, &unlinked);
    if (status != TSK_OK) {
      return status;
    }
  }
  Held owner;
  status = LockExcl(session, ownerId, &owner);
  if (status != TSK_OK) {
    Log("FS: %s: get fsNodeEnt failed for %lu: %s\n", ServerName(server),
        static_cast<unsigned long>(ownerId), StatusText(status));
    return status;
  }
  // The callback runs before the look-up, so it also hears of requests that then fail, for
  // instance because KOLM_XATTR_CREATE_ONLY meets an existing name. Its last argument is false for
  // a size of 0.
  if (onChange) {
    onChange(ownerId, name, size != 0);
  }
  // This bears on the object's name in "unlinked" and not on the attribute's own name, which
  // SameName compares byte by byte. A null handle counts as case-sensitive.
  const bool caseInsensitive = handle != nullptr && handle->IsVolumeCaseInsensitive();

  uint64_t id = 0;
  status = KOLM_LookupXattrEntry(session, ownerId, name, length, &id);
  if (status != TSK_OK && status != TSK_NOT_FOUND) {
    return status;
  }
  // A size of 0 deletes an attribute that exists, but for an absent name it goes on to the create
  // and makes an empty one. KOLM_XATTR_REPLACE_ONLY turns that second case into ENODATA.
  if (status == TSK_NOT_FOUND) {
    if ((flags & KOLM_XATTR_REPLACE_ONLY) != 0) {
      return KOLMWrapErrno(ENODATA);
    }
    status = KOLM_XattrCreateEntry(server, volume, snapId, session, owner.node, name, length, size,
                                   ownerId, caseInsensitive, pending, &id);
    if (status != TSK_OK) {
      Log("FS: %s: failed to create xattr '%s': %s\n", ServerName(server), name,
          StatusText(status));
      return status;
    }
  } else {
    if ((flags & KOLM_XATTR_CREATE_ONLY) != 0) {
      return TSK_EXISTS;
    }
    const char* op = size != 0 ? "update" : "delete";
    if (size == 0) {
      status = KOLM_XattrDeleteEntry(server, volume, snapId,
                                     KOLMFileSysTreeKey::Make(ownerId, KEY_STAT, 0), session, name,
                                     length, ownerId, id);
    } else if (pending) {
      // The committed value stays readable until the clunk replaces it.
      status = KOLM_XattrCreateEntry(server, volume, snapId, session, owner.node, name, length,
                                     size, ownerId, caseInsensitive, true, &id);
    } else {
      // The new value goes to a data object of its own, the old one goes with its entry:
      // the old value's blocks stay as they are until the session commits.
      Held value;
      status = LockExcl(session, id, &value);
      if (status != TSK_OK) {
        Log("FS: ERROR: get xattrNodeEnt failed: %s\n", StatusText(status));
      } else {
        status = KOLM_XattrDeleteEntry(server, volume, snapId,
                                       KOLMFileSysTreeKey::Make(ownerId, KEY_STAT, 0), session,
                                       name, length, ownerId, id);
      }
      // The old entry has to go before the new one comes, or the name would have two. The owner's
      // name total goes down and up by the same amount, for a 4-byte name 12 to 7 and back to 12.
      // On success id names the new object, and the old id is no longer valid.
      if (status == TSK_OK) {
        status = KOLM_XattrCreateEntry(server, volume, snapId, session, owner.node, name, length,
                                       size, ownerId, caseInsensitive, false, &id);
      }
    }
    if (status != TSK_OK) {
      Log("FS: %s: failed to %s xattr '%s': %s\n", ServerName(server), op, name,
          StatusText(status));
      return status;
    }
  }
  SetTimeNow(owner.stat, Stat::kCtimeOffset);

  if (dataObjId != nullptr) {
    *dataObjId = id;
  }
  if (inode != nullptr) {
    return KOLM_GetInode(session, id, inode);
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLM_XattrCreate(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                                  uint64_t ownerId, const char* name, uint32_t flags, uint64_t size,
                                  const ZARNUUID& client, bool tagged, uint16_t tag,
                                  const KOLMXattrChangeFn& onChange,
                                  const KOLMVolHandleView* handle, uint64_t* dataObjId,
                                  uint64_t* inode) {
  // Runs the create in a session of its own, and every return goes through End. The value is
  // created as pending, so it is not among the owner's attributes until KOLM_XAttrSaveOnClunk
  // commits it; with size 0 an existing attribute is deleted straight away, hence the other
  // reservation.
  Session s;
  TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxnAtSnapOp(
      server, volume, snapId, KOLMLogical::Op::XATTR_CREATE, &s,
      size != 0 ? kCreateReservation : kDeleteReservation);
  if (status != TSK_OK) {
    return s.End(status);
  }
  uint64_t id = 0;
  uint64_t ino = 0;
  auto answer = [&] {
    if (status == TSK_OK && dataObjId != nullptr) {
      *dataObjId = id;
    }
    if (status == TSK_OK && inode != nullptr) {
      *inode = ino;
    }
  };
  // A look-up that fails answers as saved, with its failure: the request may
  // have run, so it must not run again.
  if (tagged && s.LookupTag(client, tag, &status, &id, &ino)) {
    answer();
    return s.End(status);
  }
  status = KOLM_XattrCreateWithTxn(server, &s, volume, snapId, ownerId, name, flags, size, onChange,
                                   true, handle, &id, &ino);
  answer();
  // id may already be set when a later step such as KOLM_GetInode fails, so a failed outcome is
  // saved with zeros and not with a half-made result.
  if (tagged) {
    // An outcome that cannot be saved makes End cancel the session.
    const uint64_t r0 = status == TSK_OK ? id : 0;
    const uint64_t r1 = status == TSK_OK ? ino : 0;
    s.SaveTag(client, tag, status, &r0, &r1);
  }
  return s.End(status);
}

// ---- values --------------------------------------------------------------------------

TSK_ReturnStatus KOLM_XattrWriteWithTxn(KOLMFSContext* server, KOLMLogical::Session* session,
                                        uint64_t ownerId, uint64_t dataObjId, KOLMFileIOInfo* io,
                                        KOLMIOFlags flags, bool pending) {
  Held owner;
  Held value;
  TSK_ReturnStatus status = LockOwnerAndValue(session, ownerId, dataObjId, &owner, &value);
  if (status != TSK_OK) {
    return status;
  }
  // The announced size bounds the value, pending or committed.
  const uint64_t size = Load64(value.stat, Stat::kSizeOffset);
  // The test subtracts instead of adding offset and length, because their sum could wrap. With a
  // size of 100 and an offset of 60, a length of 40 passes and 41 is refused; an offset equal to
  // the size passes with length 0. A write therefore cannot take a value past the size in its
  // stat.
  if (io->offset > size || io->length > size - io->offset) {
    return TSK_BAD_PARAM;
  }
  int64_t added = 0;
  status = KOLMWriteWithTxn(server, session, dataObjId, io, flags, false, &added);
  if (status != TSK_OK) {
    return status;
  }
  Store32(owner.stat, Stat::kXattrgenOffset, Load32(owner.stat, Stat::kXattrgenOffset) + 1);
  // A pending value's blocks become the owner's at the commit.
  if (!pending && added != 0) {
    // KOLM_XAttrSaveOnClunk adds the object's whole block count to the owner, so adding a pending
    // write's blocks here as well would count them twice.
    AddBlocks(owner.stat, added);
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLM_XattrSet(KOLMFSContext* server, KOLMLogical::Session* session,
                               uint64_t ownerId, const char* name, const std::string& value,
                               const KOLMVolHandleView* handle, const KOLMXattrChangeFn& onChange) {
  if (name == nullptr || name[0] == '\0') {
    return TSK_BAD_PARAM;
  }
  uint64_t id = 0;
  // With no flags set this creates or replaces. The full size is announced up front because
  // KOLM_XattrWriteWithTxn refuses bytes past it, and pending is false, so the entry is in place
  // before the value is written; both belong to the caller's session.
  TSK_ReturnStatus status =
      KOLM_XattrCreateWithTxn(server, session, session->curVolume, session->curSnapId, ownerId,
                              name, 0, value.size(), onChange, false, handle, &id, nullptr);
  if (status != TSK_OK || value.empty()) {
    return status;  // an empty value deleted the attribute, or made an empty one
  }
  KOLMFileIOInfo io;
  io.offset = 0;
  io.length = value.size();
  io.buffer = const_cast<char*>(value.data());
  return KOLM_XattrWriteWithTxn(server, session, ownerId, id, &io, 0, false);
}

// ---- commit at clunk -----------------------------------------------------------------

TSK_ReturnStatus KOLM_XAttrSaveOnClunk(KOLMFSContext* server, KOLMLogical::Session* session,
                                       uint64_t ownerId, uint64_t dataObjId,
                                       const KOLMXattrChangeFn& onChange,
                                       const KOLMVolHandleView* handle, bool caseInsensitive,
                                       const char* name) {
  // Turns a pending object into the owner's attribute: drop the value now committed under the
  // name, relabel the object, insert the entry, add its name and blocks to the owner's totals,
  // then take it out of "unlinked". The steps share the caller's session, and a failure returns
  // without undoing the earlier ones.
  const size_t length = CheckedNameLength(server, name);
  if (length == 0) {
    return TSK_BAD_PARAM;
  }
  uint64_t existing = 0;
  TSK_ReturnStatus status = KOLM_LookupXattrEntry(session, ownerId, name, length, &existing);
  if (status != TSK_OK && status != TSK_NOT_FOUND) {
    Log("FS: %s: Failed to look up xattr entry: %s\n", ServerName(server), StatusText(status));
    return status;
  }
  const bool found = status == TSK_OK;
  // A repeated commit ends here, before the link count and the owner's totals could be raised a
  // second time.
  if (found && existing == dataObjId) {
    return TSK_OK;  // committed already
  }

  Held unlinked;
  // Held before this method first locks the owner, whether through the deletion below or
  // LockOwnerAndValue, to keep the lock order. The deletion runs with pending false and so would
  // not take it itself.
  status = LockExcl(session, KOLM_UNLINKED_DIR_OBJ_ID, &unlinked);
  if (status != TSK_OK) {
    return status;
  }
  if (found) {
    // Replacing with size 0 is the deletion path, so the old entry, its object and the owner's
    // counts are handled there, and onChange is called with false. When the name has no committed
    // value, onChange is not called from here.
    status = KOLM_XattrCreateWithTxn(server, session, session->curVolume, session->curSnapId,
                                     ownerId, name, KOLM_XATTR_REPLACE_ONLY, 0, onChange, false,
                                     handle, nullptr, nullptr);
    if (status != TSK_OK && status != KOLMWrapErrno(ENODATA)) {
      Log("FS: %s: Failed to delete existing xattr: %s\n", ServerName(server), StatusText(status));
      return status;
    }
  }

  Held owner;
  Held value;
  status = LockOwnerAndValue(session, ownerId, dataObjId, &owner, &value);
  if (status != TSK_OK) {
    return status;
  }
  Store64(value.stat, Stat::kNlinkOffset, Load64(value.stat, Stat::kNlinkOffset) + 1);
  Store32(value.stat, Stat::kModeOffset, 0x8000);
  // KOLM_XattrDeleteEntry deletes the object as KOLM_OBJ_XATTR, so its stat must carry that type
  // once it is committed.
  value.stat->bytes[Stat::kTypeOffset] = KOLM_OBJ_XATTR;

  status = InsertXattrEntry(server, session, ownerId, name, length, dataObjId,
                            "FS: %s: ERROR: failed to find unused hash index: %s\n",
                            "FS: %s: ERROR: failed to insert KEY_XATTR_DIR: %s\n");
  if (status != TSK_OK) {
    Log("FS: %s: Failed to create KEY_XATTR_DIR: %s\n", ServerName(server), StatusText(status));
    return status;
  }
  Store32(owner.stat, Stat::kXattrOffset,
          Load32(owner.stat, Stat::kXattrOffset) + static_cast<uint32_t>(length + 1));
  // The blocks gathered while the value was pending are charged to the owner in one sum, the
  // counterpart of the subtraction in KOLM_XattrDeleteEntry.
  AddBlocks(owner.stat, static_cast<int64_t>(Load64(value.stat, Stat::kBlocksOffset)));

  char idName[kIdNameSize];
  KOLMObjIdToString(idName, sizeof idName, dataObjId, true);
  uint64_t inDir = 0;
  KOLMNameHash hashWord = 0;
  // hashWord receives the word that locates the entry in "unlinked"; removing the entry and
  // removing the back pointer both depend on it, so the look-up has to come first. caseInsensitive
  // should match the value used when the entry was made.
  status = KOLM_LookupInCurDir(session, KOLM_UNLINKED_DIR_OBJ_ID, idName, std::strlen(idName),
                               caseInsensitive, &inDir, &hashWord, nullptr);
  if (status != TSK_OK) {
    Log("FS: %s: Failed to lookup xattr data file in unlinked dir: %s\n", ServerName(server),
        StatusText(status));
  } else if (inDir != dataObjId) {
    Log("FS: %s: objId found in unlinked dir: %lu, but expected: %lu\n", ServerName(server),
        static_cast<unsigned long>(inDir), static_cast<unsigned long>(dataObjId));
    status = TSK_BAD_PARAM;
  } else {
    status = KOLMRemoveDirEnt(session, unlinked.node, value.node, hashWord);
    if (status != TSK_OK) {
      Log("FS: %s: Failed to remove XATTR unlinked direntry: %s\n", ServerName(server),
          StatusText(status));
    } else {
      status = KOLMDeleteBackPtr(session, dataObjId, KOLM_UNLINKED_DIR_OBJ_ID, hashWord);
      if (status != TSK_OK) {
        Log("FS: %s: Failed to delete XATTR unlinked dir back ptr: %s\n", ServerName(server),
            StatusText(status));
      }
    }
  }
  // By now the attribute entry and the owner's totals are already changed in the session, so this
  // failure must reach the caller's End; otherwise the object could be committed while still
  // listed in "unlinked".
  if (status != TSK_OK) {
    Log("FS: %s: Failed to remove xattr from unlinked dir: %s\n", ServerName(server),
        StatusText(status));
  }
  return status;
}

// ---- listing and deletion of all -----------------------------------------------------

TSK_ReturnStatus KOLM_XattrBuildList(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                                     uint64_t ownerId, uint64_t capacity, uint64_t offset,
                                     char* buffer, uint64_t* length) {
  *length = 0;
  // Produces the names as one byte stream, each followed by its zero, and copies the window of at
  // most `capacity` bytes that begins at `offset`. The node is not held exclusive, because nothing
  // is changed. An offset at or past the end gives a length of 0.
  Session s;
  TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server, volume, snapId, &s, 0);
  Entry* owner = nullptr;
  KOLMFileSysTreeVal* stat = nullptr;
  if (status == TSK_OK) {
    status = KOLMHoldNode(&s, ownerId, false, &owner, &stat);
  }
  if (status != TSK_OK || Load32(stat, Stat::kXattrOffset) == 0 || capacity == 0) {
    return s.End(status);
  }
  uint64_t pos = 0;
  status = WalkXattrs(&s, AllXattrsFrom(ownerId), AllXattrsTo(ownerId),
                      [&](const KOLMFileSysTreeKey&, const XattrRecord& rec) {
                        const uint64_t span = rec.length + 1;  // with its zero
                        // pos is where this name starts in the whole stream. Take "ab" and "cde",
                        // 3 and 4 bytes with their zeros, an offset of 4 and a capacity of 2: the
                        // first name ends at 3 and is skipped, the second starts at 3, so from is
                        // 1, n is cut from 3 to 2, and "de" is copied. A name may thus be split
                        // between two calls.
                        if (offset < pos + span) {
                          const uint64_t from = offset > pos ? offset - pos : 0;
                          uint64_t n = span - from;
                          if (n > capacity - *length) {
                            n = capacity - *length;
                          }
                          std::memcpy(buffer + *length, rec.name + from, n);
                          *length += n;
                        }
                        pos += span;
                        // Stops the walk once the buffer is full. Names come in key order, by hash
                        // and not by alphabet, and each call has its own session, so attributes
                        // added or removed between two calls can shift what an offset means.
                        return *length < capacity;
                      });
  return s.End(status);
}

TSK_ReturnStatus KOLM_XattrDeleteAllExtAttr(KOLMFSContext* server, const ZARNUUID& volume,
                                            uint64_t snapId, KOLMFSNodeCache::Entry* ownerNode,
                                            KOLMLogical::Session* session, uint64_t ownerId) {
  KOLMFileSysTreeVal* stat = KOLMNodeStat(session, ownerNode);
  if (stat == nullptr) {
    return TSK_INVALID_STATE;
  }
  if (Load32(stat, Stat::kXattrOffset) == 0) {
    return TSK_OK;
  }
  // The ids are gathered first and the objects deleted later, because the scan has to be gone
  // before the range it runs over is changed.
  std::vector<uint64_t> ids;
  bool inconsistent = false;
  TSK_ReturnStatus status =
      WalkXattrs(session, AllXattrsFrom(ownerId), AllXattrsTo(ownerId),
                 [&](const KOLMFileSysTreeKey&, const XattrRecord& rec) {
                   // The total is read anew for each entry, since the previous one lowered it:
                   // entries of 5 and 7 bytes take it from 12 to 7 to 0. An entry larger than what
                   // is left fails the whole deletion, where KOLM_XattrDeleteEntry would log and
                   // carry on.
                   const uint32_t names = Load32(stat, Stat::kXattrOffset);
                   const uint32_t stored = static_cast<uint32_t>(rec.length + 1);
                   if (names < stored) {
                     Log("FS: %s: inconsistent length for xattrNamesSize (%u|%u)\n",
                         ServerName(server), names, stored);
                     inconsistent = true;
                     return false;
                   }
                   // The node was passed in by the caller and not taken through LockExcl, so it is
                   // marked here before its stat changes.
                   session->FSMarkDirty(ownerNode);
                   Store32(stat, Stat::kXattrOffset, names - stored);
                   ids.push_back(rec.dataId);
                   return true;
                 });
  if (status == TSK_OK && inconsistent) {
    status = TSK_FAILURE;
  }
  if (status != TSK_OK) {
    return status;
  }
  status = session->FSDeleteRange(AllXattrsFrom(ownerId), AllXattrsTo(ownerId));
  const KOLMFileSysTreeKey ownerKey = KOLMFileSysTreeKey::Make(ownerId, KEY_STAT, 0);
  for (size_t i = 0; status == TSK_OK && i < ids.size(); i++) {
    // The null name with length 0 makes KOLM_XattrDeleteEntry skip the entry and the name total,
    // both settled above; it still takes the freed blocks off the owner and updates the
    // superblock.
    status = KOLM_XattrDeleteEntry(server, volume, snapId, ownerKey, session, nullptr, 0, ownerId,
                                   ids[i]);
  }
  return status;
}

// ---- walk and get --------------------------------------------------------------------

TSK_ReturnStatus KOLM_XattrWalk(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                                uint64_t objId, const char* name, uint64_t* size,
                                uint64_t* dataObjId, uint64_t* inode, KOLMFidProp* prop) {
  Session s;
  TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server, volume, snapId, &s, 0);
  if (status == TSK_OK) {
    status = KOLM_XattrWalkWithTxn(server, &s, volume, snapId, objId, name, size, dataObjId, inode,
                                   prop);
  }
  return s.End(status);
}

TSK_ReturnStatus KOLM_XattrGet(KOLMFSContext* server, KOLMLogical::Session* session, uint64_t objId,
                               const char* name, std::string* value) {
  if (name == nullptr || name[0] == '\0') {
    return TSK_BAD_PARAM;
  }
  // Names with computed values are sorted out before any stored entry is looked for, so a stored
  // attribute under such a name would not be found here.
  switch (KOLMClassifyXattrName(name).kind) {
    case KOLMXattrNameKind::kGlobalId: {
      if ((objId & KOLM_SYNTHETIC_OBJ_BIT) != 0) {
        Log("FS: GlobalId is not supported for snapshot diff file\n");
        return TSK_NOT_FOUND;
      }
      KOLMGlobalId id;
      id.volumeId = session->curVolume;
      id.snapId = session->curSnapId;
      id.objId = objId;
      *value = id.ToString();
      return TSK_OK;
    }
    case KOLMXattrNameKind::kDirNameFirst:
      return KOLM_XattrGetFirstDirEnt(server, session, session->curVolume, session->curSnapId,
                                      objId, value);
    case KOLMXattrNameKind::kStored:
      break;
    default:
      // Snapshot-difference and read-dir-plus values live in a fid's property record, which
      // a plain get has not: for it these names name nothing.
      return TSK_NOT_FOUND;
  }
  uint64_t size = 0;
  uint64_t dataId = 0;
  KOLMFidProp prop;
  TSK_ReturnStatus status =
      KOLM_XattrWalkWithTxn(server, session, session->curVolume, session->curSnapId, objId, name,
                            &size, &dataId, nullptr, &prop);
  if (status != TSK_OK) {
    return status;
  }
  if (prop.flags != 0) {
    return TSK_NOT_FOUND;  // computed, not stored: nothing a plain get reads
  }
  if (size > KOLM_XATTR_MAX_VALUE_SIZE) {
    return KOLMWrapErrno(E2BIG);
  }
  std::string bytes(size, '\0');
  KOLMFileIOInfo io;
  io.offset = 0;
  io.length = size;
  io.buffer = bytes.data();
  uint64_t read = 0;
  status = size != 0 ? KOLMReadWithTxn(server, session, dataId, &io, &read) : TSK_OK;
  if (status != TSK_OK) {
    return status;
  }
  // Trims the string to the bytes actually read, so a short read does not leave zeros at the end
  // that look like part of the value. *value is assigned after this, so a failed read leaves it
  // unchanged.
  bytes.resize(read);
  *value = std::move(bytes);
  return TSK_OK;
}
