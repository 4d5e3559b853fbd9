// The module's operation tables for the file-system switch and their
// operations: the volume object, objects made from identifiers that carry
// the locator and the global id, lookups, attributes, directories, links,
// extended attributes and file I/O, each in 9P terms.
#include "kolm9p/fs_ops.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

namespace {

constexpr uint64_t kObjectEyeCatcher = 0x66696c656f626a2dULL;
// Equals the low fourteen bits, so a bit added to the mask trips the assertion in
// KOLM9PGetFileAttributes.
constexpr uint32_t kGetAttrAll = 0x3fff;
// The flag KOLM9PRmdir passes to the unlink request. KOLM9PUnlink passes 0, so the same message
// serves both and the server tells them apart by this bit.
constexpr uint32_t kUnlinkDir = 0x200;
constexpr uint32_t kAsyncIO = 0x1;
// Selects a read in KOLM9PFileIO; with the bit clear the call is a write. Flags 0x8 read, 0x0
// write, and 0x9 is refused because kAsyncIO is set too.
constexpr uint32_t kReadIO = 0x8;
constexpr uint32_t kWorldIOTimeout = 0x8;
constexpr size_t kReadlinkSize = 4096;

// 9P attribute-write bits.
constexpr uint32_t kSetMode = 0x1;
constexpr uint32_t kSetUid = 0x2;
constexpr uint32_t kSetGid = 0x4;
constexpr uint32_t kSetSize = 0x8;
constexpr uint32_t kSetAtime = 0x10;
constexpr uint32_t kSetMtime = 0x20;
// Goes along with kSetAtime, never alone: it says the message carries the time to store. With
// kSetAtime by itself the server takes its own clock. kSetMtimeValue pairs with kSetMtime in the
// same way.
constexpr uint32_t kSetAtimeValue = 0x80;
constexpr uint32_t kSetMtimeValue = 0x100;

constexpr uint8_t kQidDir = 0x80;
constexpr uint8_t kQidSymlink = 0x02;
constexpr uint8_t kQidFile = 0x00;

// The privateData of files, directories and links. A volume object keeps its KOLM9PVolume pointer
// in that same field, so check IsVolumeObject before casting it. KOLM9PGetObject allocates the
// record and KOLM9PEvictCB frees it.
struct KOLM9PObjPrivate {
  uint64_t eyeCatcher;
  uint64_t zero;
};

// Indexed by the KOLM9P_OBJ_ kind, so the order must follow those constants. KindName takes
// KOLM9P_OBJ_TMP as the last valid index; a kind added after it needs a name here and a new bound
// there.
const char* const kKindNames[] = {"VOL", "DIR", "FILE", "SYMLINK", "TMP"};

const char* KindName(uint32_t kind) {
  return kind <= KOLM9P_OBJ_TMP ? kKindNames[kind] : "unknown type";
}

// Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble.
// OidOf reads the size of one type and ToFss the size of the other, so both stay in bounds only
// while the two types have the same size.
KOLM9PObjectID OidOf(const FSS_ObjectID* id) {
  KOLM9PObjectID oid;
  std::memcpy(&oid, id, sizeof(oid));
  return oid;
}

FSS_ObjectID ToFss(const KOLM9PObjectID& oid) {
  FSS_ObjectID id;
  std::memcpy(&id, &oid, sizeof(id));
  return id;
}

// Depends on the locator alone: the qid path is all ones and KOLM9POidMake leaves the global id
// bytes zero for this kind. Two identifiers built from equal locators are therefore equal byte for
// byte, whichever object they were derived from.
KOLM9PObjectID VolumeOid(const KOLM9PVolLocator& locator) {
  return KOLM9POidMake(locator, KOLM9P_OBJ_VOL, ~uint64_t{0}, KOLMGlobalId{});
}

KOLM9PObjectID RootOid(const KOLM9PVolume* volume) {
  return KOLM9POidMake(volume->locator, KOLM9P_OBJ_DIR, volume->rootQidPath, volume->rootGlobalId);
}

// KOLM9PGetVolumeObject stores null in volumeObject and KOLM9PGetObject stores the reserved volume
// object, so this field alone tells the two apart. KOLM9PEvictCB clears it last, after which the
// test no longer holds for an evicted object.
bool IsVolumeObject(const FSS_Object* object) { return object->volumeObject == nullptr; }

// The volume of any object of the module.
KOLM9PVolume* VolumeOf(const FSS_Object* object) {
  const FSS_Object* holder = IsVolumeObject(object) ? object : object->volumeObject;
  return static_cast<KOLM9PVolume*>(holder->privateData);
}

// The fid of an object's qid path in the qid map; KOLM9P_NO_FID with the
// lookup's status when it has none.
TSK_ReturnStatus ObjectFid(KOLM9PVolume* volume, const FSS_Object* object, uint32_t* fid) {
  KOLM9PObjectID oid = OidOf(&object->oid);
  TSK_ReturnStatus status = KOLM9PVolumeQidMapLookup(volume, oid.qidPath, fid, nullptr);
  if (status != TSK_OK) {
    *fid = KOLM9P_NO_FID;
  }
  return status;
}

uint64_t IOTimeout() {
  return (World_CurrentStateFlags() & kWorldIOTimeout) != 0 ? fssIOSemaTimeoutMs : 0;
}

bool NameTooLong(const char* name) { return std::strlen(name) > KOLM9P_MAX_NAME; }

// Keeps times before 1970 intact in the 64-bit wire field: -1 becomes 0xffffffffffffffff, where a
// plain widening through uint32_t would give 0xffffffff, a date in 2106.
uint64_t SignExtend(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Truncates to size - 1 characters and terminates the result, so size must not be 0 if the caller
// relies on the terminator.
void CopyText(char* out, size_t size, const char* text) { std::snprintf(out, size, "%s", text); }

void WarnNoVolume(const KOLM9PVolLocator& locator) {
  char text[KOLM9P_VOL_LOCATOR_TEXT_SIZE];
  KOLM9PVolLocatorFormat(locator, text, sizeof(text));
  // Cuts the text at its last '~', so the warning shows only what stands before it. A text without
  // one is logged whole.
  char* tilde = std::strrchr(text, '~');
  if (tilde != nullptr) {
    *tilde = '\0';
  }
  KOLM9P_WARN("Can't find volume for %s\n", text);
}

// Volume objects and all others get the same pair of callbacks; KOLM9PEvictCB sorts them out
// itself by IsVolumeObject.
void InstallCallbacks(FSS_Object* object) {
  object->evictCB = KOLM9PEvictCB;
  object->lastRefCB = KOLM9PLastRefCB;
}

}  // namespace

KOLM9PObjectID KOLM9POidMake(const KOLM9PVolLocator& locator, uint32_t kind, uint64_t qidPath,
                             const KOLMGlobalId& globalId) {
  KOLM9PObjectID oid;
  // Clears padding and unset fields as well, so identifiers made from equal arguments are equal as
  // raw bytes after ToFss.
  std::memset(&oid, 0, sizeof(oid));
  oid.fsType = KOLM9P_FS_ID;
  oid.dataLength = KOLM9P_OID_DATA_LENGTH;
  std::memcpy(oid.locator, &locator, sizeof(locator));
  oid.kind = kind;
  oid.qidPath = qidPath;
  // A volume identifier ignores the globalId argument and keeps zero bytes there, as VolumeOid
  // depends on.
  if (kind != KOLM9P_OBJ_VOL) {
    globalId.Serialize(oid.globalId);
  }
  return oid;
}

KOLM9PVolLocator KOLM9POidLocator(const KOLM9PObjectID& oid) {
  KOLM9PVolLocator locator;
  std::memcpy(&locator, oid.locator, sizeof(locator));
  return locator;
}

KOLMGlobalId KOLM9POidGlobalId(const KOLM9PObjectID& oid) {
  KOLMGlobalId globalId;
  globalId.Deserialize(oid.globalId);
  return globalId;
}

// Compares the whole type byte and does not test single bits: 0x80 is a directory, but 0x80 with
// any further bit set falls through to KOLM9P_OBJ_TMP. KOLM9PGetObject gives that kind the file
// operations.
uint32_t KOLM9PQidTypeToKind(uint8_t qidType) {
  switch (qidType) {
    case kQidDir:
      return KOLM9P_OBJ_DIR;
    case kQidSymlink:
      return KOLM9P_OBJ_SYMLINK;
    case kQidFile:
      return KOLM9P_OBJ_FILE;
    default:
      return KOLM9P_OBJ_TMP;
  }
}

// Takes the type nibble of a Unix mode, which is also the type number of a directory entry, so
// KOLM9PGetFileAttributes and KOLM9PReaddir share it. An unlisted number is logged and answered as
// FSS_TYPE_NONE, not as a failure.
uint32_t KOLM9PDTypeToFSFileType(uint32_t dtype) {
  switch (dtype) {
    case 1:
      return FSS_TYPE_FIFO;
    case 2:
      return FSS_TYPE_CHARDEV;
    case 4:
      return FSS_TYPE_DIRECTORY;
    case 6:
      return FSS_TYPE_BLOCKDEV;
    case 8:
      return FSS_TYPE_REGULAR;
    case 10:
      return FSS_TYPE_SYMLINK;
    case 12:
      return FSS_TYPE_SOCKET;
    default:
      KOLM9P_WARN("Unhandled type: 0x%x\n", dtype);
      return FSS_TYPE_NONE;
  }
}

TSK_ReturnStatus KOLM9P_NotImplemented() {
  KOLM9P_Backtrace(__func__);
  return TSK_NOT_IMPLEMENTED;
}

TSK_ReturnStatus KOLM9P_NotSupported() {
  KOLM9P_Backtrace(__func__);
  return TSK_NOT_SUPPORTED;
}

// For slots where a refusal is ordinary: unlike KOLM9P_NotSupported it leaves no backtrace in the
// log.
TSK_ReturnStatus KOLM9P_NotSupportedSilent() { return TSK_NOT_SUPPORTED; }

// ---- The volume object

TSK_ReturnStatus KOLM9PGetVolumeObject(const KOLM9PVolLocator& locator, FSS_Object* object) {
  // The lookup, the unmounting test and the new reference form one step under this lock. If it
  // were released before KOLM9PVolumeRef, the volume could go away between being found and being
  // held.
  tsk_SpinlockLock(kolm9p.lock);
  KOLM9PVolume* volume = KOLM9PVolumeLookupByVolLoc(locator);
  // A volume being unmounted is answered like a missing one, so no new references are handed out
  // while it is torn down.
  if (volume == nullptr || volume->unmounting != 0) {
    tsk_SpinlockUnlock(kolm9p.lock);
    WarnNoVolume(locator);
    return KOLM9P_STATUS_NO_VOLUME;
  }
  KOLM9PVolumeRef(volume);
  tsk_SpinlockUnlock(kolm9p.lock);
  // The object now owns the reference taken above; KOLM9PClose or KOLM9PEvictCB gives it back. On
  // the failure path before this point the object has not been touched.
  object->privateData = volume;
  object->flags = 0;
  object->ops = &p9FSOps;
  CopyText(object->name, sizeof(object->name), volume->locatorText);
  object->type = 1;
  object->volumeObject = nullptr;
  InstallCallbacks(object);
  object->oid = ToFss(VolumeOid(volume->locator));
  return TSK_OK;
}

// Expects the device prefix followed by a locator. A wrong prefix, a locator that does not parse
// and a volume that is not found are all answered with KOLM9P_STATUS_NO_VOLUME, so the log is the
// place to tell them apart.
TSK_ReturnStatus KOLM9POpen(const char* path, uint32_t flags, FSS_Object* object) {
  KOLM9PPreemptBracket bracket;
  KOLM9P_LOG("trying to open '%s' w/ flags 0x%x\n", path, flags);
  size_t prefix = std::strlen(KOLM9P_DEVICE_PREFIX);
  if (std::strncmp(path, KOLM9P_DEVICE_PREFIX, prefix) != 0) {
    return KOLM9P_STATUS_NO_VOLUME;
  }
  KOLM9PVolLocator locator;
  if (KOLM9PParseVolLocator(path + prefix, &locator) != TSK_OK) {
    return KOLM9P_STATUS_NO_VOLUME;
  }
  TSK_ReturnStatus status = KOLM9PGetVolumeObject(locator, object);
  if (status != TSK_OK) {
    return KOLM9P_STATUS_NO_VOLUME;
  }
  // Stress testing can fail an open that has already succeeded. The volume reference must then be
  // returned here and the pointer cleared, because the caller sees a failure and will not close
  // the object.
  if (KOLM9PStressCounter(KOLM9P_STRESS_FS_OPEN_FAIL)) {
    KOLM9PVolumeUnref(static_cast<KOLM9PVolume*>(object->privateData));
    object->privateData = nullptr;
    return KOLM9P_STATUS_NO_VOLUME;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLM9PClose(FSS_Object* object, uint32_t flags) {
  KOLM9PPreemptBracket bracket;
  KOLM9P_LOG("closing %p w/ flags 0x%x\n", static_cast<void*>(object), flags);
  auto* volume = static_cast<KOLM9PVolume*>(object->privateData);
  // The pointer is read before it may be cleared. Once the use count is 0 it is set to null, so a
  // later KOLM9PEvictCB finds no volume and does not drop the same reference twice. While other
  // users remain it stays for them.
  if (object->useCount == 0) {
    object->privateData = nullptr;
  }
  if (volume != nullptr) {
    KOLM9PVolumeUnref(volume);
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLM9PSetAttribute(const char* name, uint32_t mode, uint32_t opFlag) {
  KOLM9PPreemptBracket bracket;
  KOLM9P_WARN("name: '%s' mode: 0x%x opFlag: 0x%x\n", name, mode, opFlag);
  return TSK_NOT_SUPPORTED;
}

// Builds the whole answer from the statfs reply and the volume's own fields. The structure is
// cleared first, so fields not set here read as zero. The flags come from the object passed in,
// which need not be the one whose fid was asked.
void KOLM9PFillFSStat(KOLM9PVolume* volume, const FSS_Object* object, const P9FSAttr& stats,
                      FSS_FSAttr* attrs) {
  std::memset(attrs, 0, sizeof(*attrs));
  attrs->flags = object->flags;
  CopyText(attrs->fsType, sizeof(attrs->fsType), "9P");
  attrs->version = 1;
  attrs->reserved = 0;
  attrs->rootOID = ToFss(RootOid(volume));
  CopyText(attrs->label, sizeof(attrs->label), volume->label);
  CopyText(attrs->deviceName, sizeof(attrs->deviceName), volume->locatorText);
  CopyText(attrs->longName, sizeof(attrs->longName), volume->locatorText);
  CopyText(attrs->extentKind, sizeof(attrs->extentKind), "notDCS");
  attrs->sectorSize = 512;
  attrs->blockSize = 4096;
  attrs->totalBlocks = stats.blocks;
  attrs->maxBlocks = stats.blocks;
  // The counts are unsigned, so the subtraction must be guarded. With 1000 total and 400 free, 600
  // are in use; with 100 total and 120 free the difference would wrap to a huge number, so 0 is
  // reported and a warning logged.
  if (stats.blocks < stats.bfree) {
    char text[KOLM9P_VOL_LOCATOR_TEXT_SIZE];
    CopyText(text, sizeof(text), volume->locatorText);
    char* tilde = std::strrchr(text, '~');
    if (tilde != nullptr) {
      *tilde = '\0';
    }
    KOLM9P_WARN("Found total block count less than free block count in %s, total:%lu, free:%lu\n",
                text, static_cast<unsigned long>(stats.blocks),
                static_cast<unsigned long>(stats.bfree));
    attrs->usedBlocks = 0;
  } else {
    attrs->usedBlocks = stats.blocks - stats.bfree;
  }
  attrs->availBlocks = stats.bavail;
  attrs->files = static_cast<uint32_t>(stats.files);
  attrs->freeFiles = static_cast<uint32_t>(stats.ffree);
  std::memcpy(attrs->volumeUUID, &volume->locator.volUUID, sizeof(attrs->volumeUUID));
  attrs->locks = 2;
  attrs->local = 1;
  attrs->writable = 1;
}

TSK_ReturnStatus KOLM9PGetAttributes(FSS_Object* volumeObject, FSS_FSAttr* attrs) {
  KOLM9PPreemptBracket bracket;
  KOLM9PVolume* volume = VolumeOf(volumeObject);
  KOLM9P_LOG("type: 0x%x label: '%s' - %s vol->refCount: %ld\n", volumeObject->type, volume->label,
             volume->locatorText, static_cast<long>(volume->refCount));
  P9FSAttr stats;
  // Fid 0 is used directly: a volume identifier carries an all-ones qid path made up by VolumeOid,
  // not one from the server to look up in the qid map.
  TSK_ReturnStatus status = KOLM9PVolumeSendStatfs(volume, 0, &stats);
  if (status == TSK_OK) {
    KOLM9PFillFSStat(volume, volumeObject, stats, attrs);
  }
  return status;
}

// Finds the volume through fileObject and asks the server with that file's fid, while the flags in
// the answer come from object.
TSK_ReturnStatus KOLM9PGetAttributesViaFile(FSS_Object* object, FSS_Object* fileObject,
                                            FSS_FSAttr* attrs) {
  KOLM9PPreemptBracket bracket;
  KOLM9PVolume* volume = VolumeOf(fileObject);
  uint32_t fid;
  ObjectFid(volume, fileObject, &fid);
  P9FSAttr stats;
  TSK_ReturnStatus status = KOLM9PVolumeSendStatfs(volume, fid, &stats);
  if (status == TSK_OK) {
    KOLM9PFillFSStat(volume, object, stats, attrs);
  }
  return status;
}

// Worked out from the identifier alone, without looking up the volume or asking the server, so it
// answers for a volume that is not mounted as well. The result has the same bytes as the oid
// KOLM9PGetVolumeObject stores.
TSK_ReturnStatus KOLM9PGetVolumeOID(const FSS_ObjectID* oid, FSS_ObjectID* volumeOid) {
  KOLM9PPreemptBracket bracket;
  *volumeOid = ToFss(VolumeOid(KOLM9POidLocator(OidOf(oid))));
  return TSK_OK;
}

// Hashes the two UUIDs of the locator separately and then hashes the pair of results. Kind, qid
// path and global id do not enter, so all objects of one volume get the same value, and the order
// of h[0] and h[1] is part of it.
TSK_ReturnStatus KOLM9PGetFileSystemIdentifier(const FSS_ObjectID* oid, uint64_t* value) {
  KOLM9PPreemptBracket bracket;
  KOLM9PVolLocator locator = KOLM9POidLocator(OidOf(oid));
  uint64_t h[2];
  tsk_HashBytes(&locator.rootUUID, sizeof(locator.rootUUID), &h[0]);
  tsk_HashBytes(&locator.volUUID, sizeof(locator.volUUID), &h[1]);
  return tsk_HashBytes(h, sizeof(h), value);
}

// ---- Objects from identifiers

TSK_ReturnStatus KOLM9PGetObjectFid(KOLM9PVolume* volume, const KOLM9PObjectID& oid,
                                    uint32_t* fid) {
  // The qid map is the cache of fids already walked. A hit costs no message, and the fid stays
  // owned by the map, so callers must not clunk it.
  if (KOLM9PVolumeQidMapLookup(volume, oid.qidPath, fid, nullptr) == TSK_OK) {
    return TSK_OK;
  }
  KOLMGlobalId globalId = KOLM9POidGlobalId(oid);
  // One byte longer than the text and zeroed, so the name is terminated although ToString is given
  // only kTextLength as its limit.
  char name[KOLMGlobalId::kTextLength + 1] = {};
  uint64_t copied = 0;
  globalId.ToString(name, 0, KOLMGlobalId::kTextLength, &copied);
  uint32_t newFid = KOLM9PVolumeFidAlloc(volume);
  if (newFid == KOLM9P_NO_FID) {
    return KOLM9PVolumeNoFidStatus(volume);
  }
  // An identifier holds no path. The object is found instead by walking from the global-id
  // directory to an entry named by the text of its global id, which works wherever the object lies
  // in the tree.
  TSK_ReturnStatus status =
      KOLM9PVolumeSendWalk(volume, volume->globalIdDirFid, newFid, name, nullptr, nullptr);
  if (status != TSK_OK) {
    KOLM9P_LOG("%s: Send TWALK failed qid.path=0x%lx name='%s': %s\n", volume->locatorText,
               static_cast<unsigned long>(oid.qidPath), name, tsk_StatusToString(status));
    // After a failed walk the server does not know newFid, so only the local number is returned.
    // Once the walk has succeeded, as below, the fid must be clunked on the server too, or it
    // would stay open there.
    KOLM9PVolumeFidFree(volume, newFid);
    return status;
  }
  status = KOLM9PVolumeQidMapInsertKey(volume, oid.qidPath, newFid, globalId);
  if (status != TSK_OK) {
    KOLM9PVolumeClunkAndFree(volume, newFid, true);
    return status;
  }
  *fid = newFid;
  return TSK_OK;
}

// Turns an identifier into an object. Success leaves three things held until KOLM9PEvictCB undoes
// them: a reservation of the volume object, a reference on the volume and the private record. The
// fid lives in the qid map. On failure the reservation and the record are released here and the
// object stays unfilled.
TSK_ReturnStatus KOLM9PGetObject(const FSS_ObjectID* id, FSS_Object* object, uint32_t* flag) {
  KOLM9PPreemptBracket bracket;
  *flag = 0;
  KOLM9PObjectID oid = OidOf(id);
  KOLM9PVolLocator locator = KOLM9POidLocator(oid);
  if (oid.kind == KOLM9P_OBJ_VOL) {
    return KOLM9PGetVolumeObject(locator, object);
  }
  FSS_ObjectID volumeOid = ToFss(VolumeOid(locator));
  FSS_Object* volumeObject = nullptr;
  // The names of the reserve and release calls ask for fsLock to be held. It is dropped before the
  // fid lookup, which may send a walk and wait for the server.
  SPLockWork(&fsLock);
  TSK_ReturnStatus status = OC_ReserveVolumeWithLock(&volumeOid, &volumeObject);
  SP_Unlock(&fsLock);
  if (status != TSK_OK) {
    char text[KOLM9P_VOL_LOCATOR_TEXT_SIZE];
    KOLM9PVolLocatorFormat(locator, text, sizeof(text));
    *std::strrchr(text, '~') = '\0';
    KOLM9P_WARN("Failed to reserve volume: %s\n", text);
    return status;
  }
  // The reservation keeps the volume object, but its privateData can already be null after a close
  // or an eviction, hence the check for a null volume below.
  auto* volume = static_cast<KOLM9PVolume*>(volumeObject->privateData);
  void* mem = tsk_HeapAlloc(kolm9p.heapID, sizeof(KOLM9PObjPrivate));
  uint32_t fid = KOLM9P_NO_FID;
  if (mem == nullptr) {
    status = TSK_NO_MEMORY;
  } else if (volume == nullptr) {
    status = KOLM9P_STATUS_NO_VOLUME;
  } else {
    status = KOLM9PGetObjectFid(volume, oid, &fid);
  }
  if (status != TSK_OK) {
    if (mem != nullptr) {
      tsk_HeapFree(kolm9p.heapID, mem);
    }
    KOLM9P_LOG("GetFileObject failed: %-7s qid: 0x%lx objId: 0x%lx: %s\n", KindName(oid.kind),
               static_cast<unsigned long>(oid.qidPath),
               static_cast<unsigned long>(KOLM9POidGlobalId(oid).objId),
               tsk_StatusToString(status));
    SPLockWork(&fsLock);
    OC_ReleaseVolumeWithLock(volumeObject);
    SP_Unlock(&fsLock);
    return status;
  }
  auto* record = new (mem) KOLM9PObjPrivate{kObjectEyeCatcher, 0};
  InstallCallbacks(object);
  switch (oid.kind) {
    case KOLM9P_OBJ_FILE:
      object->type = 3;
      object->ops = &p9FileOps;
      break;
    case KOLM9P_OBJ_SYMLINK:
      object->type = 4;
      object->ops = &p9SymlinkOps;
      break;
    case KOLM9P_OBJ_DIR:
      object->type = 2;
      object->ops = &p9DirOps;
      break;
    // KOLM9P_OBJ_TMP and unknown kinds end here: device nodes and pipes from MakeAndWalk, and qid
    // types that KOLM9PQidTypeToKind does not list. They get a type of their own but share the
    // file operations.
    default:
      object->type = 8;
      object->ops = &p9FileOps;
      break;
  }
  object->oid = *id;
  object->privateData = record;
  // A reference for the object itself, apart from the one each open takes in KOLM9POpenFile. It is
  // taken last, when nothing can fail any more, so the error path above has none to return.
  KOLM9PVolumeRef(volume);
  object->volumeObject = volumeObject;
  return TSK_OK;
}

namespace {

// The lookup; with `kept` the walked fid is answered there instead of
// clunked (KOLM9P_NO_FID when nothing was walked).
TSK_ReturnStatus LookupWalk(FSS_Object* object, const char* name, FSS_ObjectID* out,
                            uint32_t* kept) {
  if (kept != nullptr) {
    *kept = KOLM9P_NO_FID;
  }
  // The longest name let through is 255 bytes. The check comes before a fid is allocated, so there
  // is nothing to undo.
  if (std::strlen(name) >= 256) {
    return KOLM9P_STATUS_NAME_TOO_LONG;
  }
  KOLM9PVolume* volume = VolumeOf(object);
  // The volume object has a single child, the root directory. Whatever name is asked, the root's
  // identifier is answered without a message, and *kept stays KOLM9P_NO_FID.
  if (IsVolumeObject(object)) {
    *out = ToFss(RootOid(volume));
    return TSK_OK;
  }
  KOLM9PObjectID oid = OidOf(&object->oid);
  // The root's parent lies outside the volume, so ".." is answered from the mount table and never
  // reaches the server. In other directories ".." is walked like an ordinary name.
  if (std::strcmp(name, "..") == 0 && oid.qidPath == volume->rootQidPath) {
    FSS_ObjectID volumeOid = ToFss(VolumeOid(volume->locator));
    return VCFS_GetVolumeMountPointOID(&volumeOid, out);
  }
  uint32_t fid;
  ObjectFid(volume, object, &fid);
  uint32_t newFid = KOLM9PVolumeFidAlloc(volume);
  if (newFid == KOLM9P_NO_FID) {
    return KOLM9PVolumeNoFidStatus(volume);
  }
  KOLM9PQid qid;
  KOLMGlobalId globalId;
  TSK_ReturnStatus status = KOLM9PVolumeSendWalk(volume, fid, newFid, name, &qid, &globalId);
  if (status != TSK_OK) {
    KOLM9PVolumeFidFree(volume, newFid);
    return status;
  }
  // With kept, the fid passes to the caller, who must hand it to KOLM9PAdoptLookupFid or clunk it.
  // Otherwise the walk was needed only for the qid and the global id, and the fid is given back at
  // once.
  if (kept != nullptr) {
    *kept = newFid;
  } else {
    KOLM9PVolumeClunkAndFree(volume, newFid, true);
  }
  *out = ToFss(KOLM9POidMake(volume->locator, KOLM9PQidTypeToKind(qid.type), qid.path, globalId));
  return TSK_OK;
}

}  // namespace

TSK_ReturnStatus KOLM9PLookup(FSS_Object* object, const char* name, FSS_ObjectID* out) {
  KOLM9PPreemptBracket bracket;
  return LookupWalk(object, name, out, nullptr);
}

TSK_ReturnStatus KOLM9PLookupKeepingFid(FSS_Object* object, const char* name, FSS_ObjectID* out,
                                        uint32_t* fid) {
  KOLM9PPreemptBracket bracket;
  return LookupWalk(object, name, out, fid);
}

// Ends the caller's ownership of a fid from KOLM9PLookupKeepingFid either way: true means the qid
// map now holds it, false that it was clunked or that there was none. Adopting it saves
// KOLM9PGetObjectFid a second walk.
bool KOLM9PAdoptLookupFid(const FSS_Object* directory, const FSS_ObjectID* id, uint32_t fid) {
  KOLM9PPreemptBracket bracket;
  if (fid == KOLM9P_NO_FID) {
    return false;
  }
  KOLM9PVolume* volume = VolumeOf(directory);
  KOLM9PObjectID oid = OidOf(id);
  // An existing entry wins, since other calls may be using its fid. If another thread adds the
  // path between the lookup and the insert, a refused insert leads to the clunk below as well.
  if (KOLM9PVolumeQidMapLookup(volume, oid.qidPath, nullptr, nullptr) != TSK_OK &&
      KOLM9PVolumeQidMapInsertKey(volume, oid.qidPath, fid, KOLM9POidGlobalId(oid)) == TSK_OK) {
    return true;
  }
  KOLM9PVolumeClunkAndFree(volume, fid, false);
  return false;
}

// Takes back a successful KOLM9PAdoptLookupFid when no object came of it; otherwise KOLM9PEvictCB
// does this work. A path that is not in the map is left alone.
void KOLM9PDropAdoptedFid(const FSS_Object* directory, const FSS_ObjectID* id) {
  KOLM9PPreemptBracket bracket;
  KOLM9PVolume* volume = VolumeOf(directory);
  KOLM9PObjectID oid = OidOf(id);
  uint32_t fid;
  if (KOLM9PVolumeQidMapLookup(volume, oid.qidPath, &fid, nullptr) == TSK_OK) {
    // The entry goes before the fid is freed. In the other order a lookup could still find a
    // number that is already clunked, or already reused for another file.
    KOLM9PVolumeQidMapRemoveKey(volume, oid.qidPath);
    KOLM9PVolumeClunkAndFree(volume, fid, false);
  }
}

TSK_ReturnStatus KOLM9PEvictCB(FSS_Object* object) {
  KOLM9PPreemptBracket bracket;
  // A volume object holds only its volume reference. KOLM9PClose may have dropped it and cleared
  // the pointer already, hence the null check.
  if (IsVolumeObject(object)) {
    auto* volume = static_cast<KOLM9PVolume*>(object->privateData);
    if (object->useCount == 0) {
      object->privateData = nullptr;
    }
    if (volume != nullptr) {
      KOLM9PVolumeUnref(volume);
    }
    return TSK_OK;
  }
  KOLM9PVolume* volume = VolumeOf(object);
  KOLM9PObjectID oid = OidOf(&object->oid);
  KOLMGlobalId globalId = KOLM9POidGlobalId(oid);
  // The fids of the root and of the global-id directory belong to the volume, not to this object,
  // and must outlive it: KOLM9PGetObjectFid starts its walks from the latter. Only other objects
  // take their fid along.
  if (!(globalId == volume->rootGlobalId) && !(globalId == volume->globalIdDirId)) {
    uint32_t fid;
    if (KOLM9PVolumeQidMapLookup(volume, oid.qidPath, &fid, nullptr) == TSK_OK) {
      KOLM9PVolumeQidMapRemoveKey(volume, oid.qidPath);
      KOLM9PVolumeClunkAndFree(volume, fid, false);
    }
  }
  // Returns what KOLM9PGetObject took. Nothing below uses the volume, because this may be the last
  // reference. The volume object must be released before object->volumeObject is cleared, as that
  // field is the only pointer to it here.
  KOLM9PVolumeUnref(volume);
  SPLockWork(&fsLock);
  OC_ReleaseVolumeWithLock(object->volumeObject);
  SP_Unlock(&fsLock);
  void* record = object->privateData;
  object->volumeObject = nullptr;
  object->privateData = nullptr;
  tsk_HeapFree(kolm9p.heapID, record);
  return TSK_OK;
}

// Nothing is released when the last user leaves; the fid and the private record stay for the next
// one until KOLM9PEvictCB runs.
TSK_ReturnStatus KOLM9PLastRefCB(FSS_Object*) { return TSK_OK; }

// ---- Files, directories and links

TSK_ReturnStatus KOLM9POpenFile(FSS_Object* object) {
  KOLM9PPreemptBracket bracket;
  KOLM9PVolumeRef(VolumeOf(object));
  return TSK_OK;
}

TSK_ReturnStatus KOLM9POpenDirectory(FSS_Object* object) { return KOLM9POpenFile(object); }

TSK_ReturnStatus KOLM9PCloseDirectory(FSS_Object* object) {
  KOLM9PPreemptBracket bracket;
  KOLM9PVolumeUnref(VolumeOf(object));
  return TSK_OK;
}

TSK_ReturnStatus KOLM9PCloseFile(FSS_Object* object) {
  KOLM9PPreemptBracket bracket;
  // Exclusive entry waits for the shared entries of KOLM9PFileIO and KOLM9PSetFileAttributes to
  // leave. If it is not granted, the reference is dropped all the same and only the unlock is
  // skipped, so a close cannot leak the volume.
  TSK_ReturnStatus status = FSS_BeginIOExclusive(object, IOTimeout());
  KOLM9PVolumeUnref(VolumeOf(object));
  if (status == TSK_OK) {
    Mutex_WriteUnlock(object);
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLM9PFileIO(FSS_Object* object, KOLM9PSgArray* sg, uint32_t flags,
                              uint64_t* bytes) {
  KOLM9PPreemptBracket bracket;
  *bytes = 0;
  // Refused before the object is entered, so there is no lock to undo. *bytes has been zeroed by
  // then, so callers read 0 after an early failure.
  if ((flags & kAsyncIO) != 0) {
    return TSK_NOT_IMPLEMENTED;
  }
  TSK_ReturnStatus status = FSS_BeginIOShared(object, IOTimeout());
  if (status != TSK_OK) {
    return status;
  }
  KOLM9PVolume* volume = VolumeOf(object);
  uint32_t fid;
  ObjectFid(volume, object, &fid);
  // A TSK_OK here does not mean that the whole range was moved. Callers must look at *bytes, since
  // a short transfer counts as success.
  status = KOLM9PVolumeSendRW(volume, fid, (flags & kReadIO) != 0, sg, bytes);
  Mutex_ReadUnlock(object);
  return status;
}

TSK_ReturnStatus KOLM9PSyncObject(FSS_Object* object) {
  KOLM9PPreemptBracket bracket;
  KOLM9PVolume* volume = VolumeOf(object);
  uint32_t fid;
  ObjectFid(volume, object, &fid);
  TSK_ReturnStatus status = KOLM9PVolumeSendFsync(volume, fid);
  if (status != TSK_OK) {
    KOLM9P_LOG("%s: Failed to send fsync: %s\n", volume->locatorText, tsk_StatusToString(status));
  }
  return status;
}

TSK_ReturnStatus KOLM9PGetFileAttributes(FSS_Object* object, FSS_FileAttr* attrs) {
  KOLM9PPreemptBracket bracket;
  KOLM9PVolume* volume = VolumeOf(object);
  uint32_t fid;
  ObjectFid(volume, object, &fid);
  P9ObjectAttr attr;
  KOLM9PQid qid;
  TSK_ReturnStatus status = KOLM9PVolumeSendGetAttr(volume, fid, &attr, &qid);
  // Nothing has been written to attrs yet, so a failed request leaves the caller's structure as it
  // was.
  if (status != TSK_OK) {
    KOLM9P_LOG("%s: Failed to send getattr: %s\n", volume->locatorText, tsk_StatusToString(status));
    return status;
  }
  static_assert(kGetAttrAll == 0x3fff);
  std::memset(attrs, 0, sizeof(*attrs));
  attrs->size = attr.size;
  attrs->allocUnit = 512;
  attrs->blockSize = static_cast<uint32_t>(attr.blksize);
  attrs->blocks = attr.blocks;
  // Bits 12 to 15 of the mode hold the type: 0x81a4 (octal 100644) gives 8, a regular file, and
  // 0x41ed (octal 40755) gives 4, a directory. The full mode is still passed on below.
  attrs->fileType = KOLM9PDTypeToFSFileType((attr.mode >> 12) & 0xF);
  attrs->hwVersion = 24;
  // Only the low 32 bits fit: the path 0x100000002 gives 2, the same as the path 2. uniqueId
  // carries all 64 bits and is the one to compare.
  attrs->descNum = static_cast<uint32_t>(qid.path);
  attrs->uniqueId = qid.path;
  attrs->mtime = static_cast<int32_t>(attr.mtime_sec);
  attrs->mtimeNs = static_cast<int32_t>(attr.mtime_nsec);
  attrs->ctime = static_cast<int32_t>(attr.ctime_sec);
  attrs->ctimeNs = static_cast<int32_t>(attr.ctime_nsec);
  attrs->atime = static_cast<int32_t>(attr.atime_sec);
  attrs->atimeNs = static_cast<int32_t>(attr.atime_nsec);
  attrs->uid = attr.uid;
  attrs->gid = attr.gid;
  attrs->mode = attr.mode;
  attrs->numLinks = static_cast<uint32_t>(attr.nlink);
  attrs->generation = ~uint64_t{0};
  attrs->flags |= FSS_ATTR_REMOTE;
  return TSK_OK;
}

// Translates the change mask into the wire's valid bits and copies just the fields they cover; the
// rest of *out is zero. For example, mode and access time with a zero time give 0x1 | 0x10 = 0x11,
// and with a non-zero time 0x91. A result of 0 means there is nothing to send.
uint32_t KOLM9PSetAttrValid(uint32_t changeMask, const FSS_FileAttr& attrs, P9ObjectAttr* out) {
  std::memset(out, 0, sizeof(*out));
  uint32_t valid = 0;
  if ((changeMask & FSS_SET_ATTR_SIZE) != 0) {
    valid |= kSetSize;
    out->size = attrs.size;
  }
  if ((changeMask & FSS_SET_ATTR_MODE) != 0) {
    valid |= kSetMode;
    out->mode = attrs.mode;
  }
  if ((changeMask & FSS_SET_ATTR_UID) != 0) {
    valid |= kSetUid;
    out->uid = attrs.uid;
  }
  if ((changeMask & FSS_SET_ATTR_GID) != 0) {
    valid |= kSetGid;
    out->gid = attrs.gid;
  }
  // A zero time is "now": the server's clock, unless marked given. A given
  // time is stored as given.
  if ((changeMask & FSS_SET_ATTR_ATIME) != 0) {
    valid |= kSetAtime;
    // FSS_SET_ATTR_ATIME_GIVEN is what lets a caller store the epoch itself. Without it, zero
    // seconds and zero nanoseconds ask for the server's clock.
    if (attrs.atime != 0 || attrs.atimeNs != 0 || (changeMask & FSS_SET_ATTR_ATIME_GIVEN) != 0) {
      valid |= kSetAtimeValue;
      out->atime_sec = SignExtend(attrs.atime);
      out->atime_nsec = SignExtend(attrs.atimeNs);
    }
  }
  if ((changeMask & FSS_SET_ATTR_MTIME) != 0) {
    valid |= kSetMtime;
    if (attrs.mtime != 0 || attrs.mtimeNs != 0 || (changeMask & FSS_SET_ATTR_MTIME_GIVEN) != 0) {
      valid |= kSetMtimeValue;
      out->mtime_sec = SignExtend(attrs.mtime);
      out->mtime_nsec = SignExtend(attrs.mtimeNs);
    }
  }
  return valid;
}

TSK_ReturnStatus KOLM9PSetFileAttributes(FSS_Object* object, uint32_t changeMask,
                                         const FSS_FileAttr* attrs) {
  KOLM9PPreemptBracket bracket;
  KOLM9PVolume* volume = VolumeOf(object);
  uint32_t fid;
  TSK_ReturnStatus status = ObjectFid(volume, object, &fid);
  P9ObjectAttr attr;
  uint32_t valid = KOLM9PSetAttrValid(changeMask, *attrs, &attr);
  // A mask without a known bit sends no message and does not enter the object; the answer is just
  // the result of the fid lookup.
  if (valid == 0) {
    return status;
  }
  status = FSS_BeginIOShared(object, IOTimeout());
  if (status != TSK_OK) {
    return status;
  }
  status = KOLM9PVolumeSendSetAttr(volume, fid, valid, attr);
  Mutex_ReadUnlock(object);
  return status;
}

TSK_ReturnStatus KOLM9PGetFileXattribute(FSS_Object* object, const char* name, void* buffer,
                                         size_t bufferSize, size_t* size) {
  KOLM9PPreemptBracket bracket;
  // The buffer is not checked here, only the name and the place for the size.
  if (name == nullptr || size == nullptr) {
    return TSK_BAD_PARAM;
  }
  KOLM9PVolume* volume = VolumeOf(object);
  uint32_t fid;
  ObjectFid(volume, object, &fid);
  return KOLM9PVolumeGetFileXattr(volume, fid, name, buffer, bufferSize, size);
}

TSK_ReturnStatus KOLM9PSetFileXattribute(FSS_Object* object, const char* name, const void* value,
                                         size_t valueSize, uint32_t flags) {
  KOLM9PPreemptBracket bracket;
  size_t length = std::strlen(name);
  if (length >= 256) {
    KOLM9P_LOG("setxattr failed: name is too long: len=%lu '%s'\n",
               static_cast<unsigned long>(length), name);
    return KOLM9P_STATUS_NAME_TOO_LONG;
  }
  KOLM9PVolume* volume = VolumeOf(object);
  KOLM9PObjectID oid = OidOf(&object->oid);
  uint32_t xfid = KOLM9PVolumeFidAlloc(volume);
  if (xfid == KOLM9P_NO_FID) {
    return KOLM9PVolumeNoFidStatus(volume);
  }
  uint32_t fid;
  ObjectFid(volume, object, &fid);
  // The xattr-create request turns the fid it is given into a handle for the attribute's value. It
  // therefore works on a clone, so the object's own fid in the qid map goes on naming the file.
  TSK_ReturnStatus status = KOLM9PVolumeSendCloneFid(volume, fid, xfid);
  if (status != TSK_OK) {
    KOLM9PVolumeFidFree(volume, xfid);
  } else {
    status = KOLM9PVolumeSendXAttrCreate(volume, xfid, name, valueSize, flags);
    if (status == TSK_OK) {
      status = FSS_BeginIOShared(object, IOTimeout());
      if (status == TSK_OK) {
        // The element must directly follow the header, because KOLM9PSgElems looks for it at sg +
        // 1. That holds here: the header has 16 bytes, a multiple of the element's alignment, so
        // there is no padding. The virtual address type makes the value's pointer usable as it is.
        struct {
          KOLM9PSgArray header;
          KOLM9PSgElem elem;
        } sg = {{KOLM9P_SG_VIRT_ADDR, 1, 1, 0},
                {0, reinterpret_cast<uint64_t>(value), static_cast<uint32_t>(valueSize), 0}};
        uint64_t done = 0;
        status = KOLM9PVolumeSendRWOne(volume, xfid, false, &sg.header, &done);
        Mutex_ReadUnlock(object);
      }
    }
    // Reached whenever the clone succeeded, even if a later step failed, since the server knows
    // xfid from then on. When the clone itself failed, freeing the number is enough.
    KOLM9PVolumeClunkAndFree(volume, xfid, true);
  }
  if (status != TSK_OK) {
    KOLM9P_LOG("Failed to set xattr '%s' for 0x%lx: %s\n", name,
               static_cast<unsigned long>(oid.qidPath), tsk_StatusToString(status));
  }
  return status;
}

TSK_ReturnStatus KOLM9PReaddir(FSS_Object* directory, uint32_t maxEntries, uint64_t offset,
                               uint64_t cookie, FSS_DirEntry* entries, FSS_DirResult* result) {
  KOLM9PPreemptBracket bracket;
  KOLM9PVolume* volume = VolumeOf(directory);
  uint32_t fid;
  ObjectFid(volume, directory, &fid);
  KOLM9PCmdFrame* reply = nullptr;
  TSK_ReturnStatus status = KOLM9PVolumeSendReaddir(volume, fid, offset, &reply);
  if (status != TSK_OK) {
    KOLM9PFrameFree(reply);
    return status;
  }
  const P9CmdRReaddir* r = reply->desc.body.rreaddir;
  // A reply without a directory body counts as one with no entries, and so reports the end of the
  // directory below.
  uint32_t n = r == nullptr ? 0 : r->numEntries;
  result->count = 0;
  // Stops at the caller's limit even if the reply holds more. The entries left over are not kept;
  // each entry handed out carries its own offset, from which a later call can go on.
  for (uint32_t i = 0; i < n && result->count < maxEntries; i++) {
    const P9DirEntry& e = r->entries[i];
    status = FSS_FillDirent(entries, result->count, e.name, KOLM9PDTypeToFSFileType(e.type),
                            e.qid.path, e.offset);
    // The names point into the reply frame, so it is freed only after the entry has been filled,
    // here and on the normal path.
    if (status != TSK_OK) {
      KOLM9P_LOG("%s: Failed to process entries #%u\n", volume->locatorText, i);
      KOLM9PFrameFree(reply);
      return status;
    }
    result->count++;
  }
  result->cookie = cookie;
  // The end is reported only when the server sends no entries at all. A directory whose three
  // entries fit in one reply is read with eof 0, and the next call, getting none, answers eof 1.
  result->eof = n == 0 ? 1 : 0;
  KOLM9PFrameFree(reply);
  return TSK_OK;
}

namespace {

// TMKDIR or TMKNOD, then a walk to the new name for its fid-free identifier.
TSK_ReturnStatus MakeAndWalk(KOLM9PVolume* volume, FSS_Object* directory, const char* name,
                             const FSS_CreateArgs& args, bool dir, KOLM9PObjectID* out) {
  uint32_t dfid;
  ObjectFid(volume, directory, &dfid);
  // Allocated before anything is made, so running out of fids fails while the server's directory
  // is still unchanged.
  uint32_t fid = KOLM9PVolumeFidAlloc(volume);
  if (fid == KOLM9P_NO_FID) {
    return KOLM9PVolumeNoFidStatus(volume);
  }
  KOLM9PQid made;
  TSK_ReturnStatus status =
      dir ? KOLM9PVolumeSendMkdir(volume, dfid, args.gid, args.mode, name, &made)
          : KOLM9PVolumeSendMknod(volume, dfid, name, args.mode, args.major, args.minor, args.gid,
                                  &made);
  if (status == TSK_OK) {
    KOLM9PQid walked;
    KOLMGlobalId globalId;
    // The make reply yields only a qid, while an identifier also needs the global id. The walk
    // supplies both.
    status = KOLM9PVolumeSendWalk(volume, dfid, fid, name, &walked, &globalId);
    if (status != TSK_OK) {
      KOLM9P_LOG("Send TWALK failed qid.path=0x%lx name='%s': %s\n",
                 static_cast<unsigned long>(OidOf(&directory->oid).qidPath), name,
                 tsk_StatusToString(status));
    } else {
      // The paths differ if the name came to mean another object between the two requests. That is
      // logged but is no failure, and the identifier describes the object that was walked to.
      if (made.path != walked.path) {
        if (dir) {
          KOLM9P_WARN("MKDIR vs WALK: 0x%lx vs 0x%lx\n", static_cast<unsigned long>(made.path),
                      static_cast<unsigned long>(walked.path));
        } else {
          KOLM9P_WARN("MKNOD vs WALK: 0x%lx vs 0x%lx\n", static_cast<unsigned long>(made.path),
                      static_cast<unsigned long>(walked.path));
        }
      }
      *out = KOLM9POidMake(volume->locator, dir ? KOLM9P_OBJ_DIR : KOLM9P_OBJ_TMP, walked.path,
                           globalId);
      // Only a successful walk made the fid known to the server, so the clunk belongs to this
      // branch. The local number is freed below on every path.
      KOLM9PVolumeSendClunk(volume, fid);
    }
  }
  KOLM9PVolumeFidFree(volume, fid);
  return status;
}

}  // namespace

TSK_ReturnStatus KOLM9PCreateFileObject(FSS_Object* directory, const char* name,
                                        const FSS_CreateArgs* args, FSS_ObjectID* out) {
  KOLM9PPreemptBracket bracket;
  if (std::strlen(name) >= 256) {
    return KOLM9P_STATUS_NAME_TOO_LONG;
  }
  // Sockets, block devices and links are refused here; links are made through KOLM9PSymlink.
  if (args->fileType != FSS_TYPE_REGULAR && args->fileType != FSS_TYPE_DIRECTORY &&
      args->fileType != FSS_TYPE_CHARDEV && args->fileType != FSS_TYPE_FIFO) {
    KOLM9P_WARN("fs object type: 0x%x not supported.\n", args->fileType);
    return TSK_NOT_SUPPORTED;
  }
  KOLM9PObjectID oid;
  // Reads *out before writing it, so the caller must pass an initialised identifier. Its bytes
  // stay as they were on a later failure, except that the file-system type is set to KOLM9P_FS_ID.
  std::memcpy(&oid, out, sizeof(oid));
  oid.fsType = KOLM9P_FS_ID;
  *out = ToFss(oid);
  KOLM9PVolume* volume = VolumeOf(directory);
  TSK_ReturnStatus status;
  if (args->fileType == FSS_TYPE_REGULAR) {
    uint32_t fid = KOLM9PVolumeFidAlloc(volume);
    if (fid == KOLM9P_NO_FID) {
      return KOLM9PVolumeNoFidStatus(volume);
    }
    uint32_t dfid;
    ObjectFid(volume, directory, &dfid);
    // In 9P a create turns the directory's fid into the fid of the new file. A clone is used up
    // for this, so the directory's own fid in the qid map stays a directory.
    status = KOLM9PVolumeSendCloneFid(volume, dfid, fid);
    if (status != TSK_OK) {
      KOLM9PVolumeFidFree(volume, fid);
      return status;
    }
    KOLM9PQid qid;
    KOLMGlobalId globalId;
    status = KOLM9PVolumeSendCreate(volume, fid, args->gid, args->mode, name, &qid, &globalId);
    if (status == TSK_OK) {
      oid = KOLM9POidMake(volume->locator, KOLM9P_OBJ_FILE, qid.path, globalId);
    }
    // The clone is known to the server whether or not the create succeeded, so it is clunked in
    // both cases. The new file gets a fid of its own when KOLM9PGetObject first asks for it.
    KOLM9PVolumeClunkAndFree(volume, fid, true);
  } else {
    status =
        MakeAndWalk(volume, directory, name, *args, args->fileType == FSS_TYPE_DIRECTORY, &oid);
  }
  if (status == TSK_OK) {
    *out = ToFss(oid);
  }
  return status;
}

// Of args only the group is used. The target is checked against the same length limit as the name.
TSK_ReturnStatus KOLM9PSymlink(FSS_Object* directory, const char* name, const FSS_CreateArgs* args,
                               const char* target) {
  KOLM9PPreemptBracket bracket;
  if (NameTooLong(name) || NameTooLong(target)) {
    return KOLM9P_STATUS_NAME_TOO_LONG;
  }
  KOLM9PVolume* volume = VolumeOf(directory);
  uint32_t dfid;
  ObjectFid(volume, directory, &dfid);
  return KOLM9PVolumeSendSymlink(volume, dfid, name, target, args->gid);
}

namespace {

// Opens no preempt bracket itself; KOLM9PUnlink and KOLM9PRmdir hold one around the call, as the
// callers of LookupWalk do.
TSK_ReturnStatus UnlinkAt(FSS_Object* directory, const char* name, uint32_t flags) {
  if (NameTooLong(name)) {
    return KOLM9P_STATUS_NAME_TOO_LONG;
  }
  KOLM9PVolume* volume = VolumeOf(directory);
  uint32_t dfid;
  ObjectFid(volume, directory, &dfid);
  return KOLM9PVolumeSendUnlinkAt(volume, dfid, flags, name);
}

}  // namespace

TSK_ReturnStatus KOLM9PUnlink(FSS_Object* directory, const char* name) {
  KOLM9PPreemptBracket bracket;
  return UnlinkAt(directory, name, 0);
}

TSK_ReturnStatus KOLM9PRmdir(FSS_Object* directory, const char* name) {
  KOLM9PPreemptBracket bracket;
  return UnlinkAt(directory, name, kUnlinkDir);
}

TSK_ReturnStatus KOLM9PRenameFile(FSS_Object* oldDirectory, const char* oldName,
                                  FSS_Object* newDirectory, const char* newName) {
  KOLM9PPreemptBracket bracket;
  if (NameTooLong(oldName) || NameTooLong(newName)) {
    return KOLM9P_STATUS_NAME_TOO_LONG;
  }
  // Both directories are looked up in the qid map of this one volume, so they must belong to the
  // same volume. Qid paths of another volume would mean nothing in this map.
  KOLM9PVolume* volume = VolumeOf(oldDirectory);
  uint32_t oldFid;
  uint32_t newFid;
  ObjectFid(volume, oldDirectory, &oldFid);
  ObjectFid(volume, newDirectory, &newFid);
  return KOLM9PVolumeSendRename(volume, oldFid, oldName, newFid, newName);
}

TSK_ReturnStatus KOLM9PReadlink(FSS_Object* link, char* buffer, size_t bufferSize, size_t* length) {
  KOLM9PPreemptBracket bracket;
  KOLM9PVolume* volume = VolumeOf(link);
  uint32_t fid;
  ObjectFid(volume, link, &fid);
  char* target = static_cast<char*>(tsk_HeapAlloc(kolm9p.heapID, kReadlinkSize));
  if (target == nullptr) {
    return TSK_NO_MEMORY;
  }
  TSK_ReturnStatus status = KOLM9PVolumeSendReadlink(volume, fid, target, kReadlinkSize);
  if (status == TSK_OK) {
    *length = std::min(bufferSize, std::strlen(target));
    // *length is the number of bytes copied, without a terminator, and the terminator is added
    // only if there is room. With 8 bytes, the target "abc" gives 3 and a NUL, while a target of 8
    // or more characters fills the buffer and is not terminated.
    std::memcpy(buffer, target, *length);
    if (*length < bufferSize) {
      buffer[*length] = '\0';
    }
  }
  tsk_HeapFree(kolm9p.heapID, target);
  return status;
}

// ---- The tables

namespace {

// Slots that a table does not name stay zero. The number's meaning depends on the table: slot 7 is
// the lookup in p9FSOps but the setting of an extended attribute in p9FileOps. An index is not
// checked against the array, and a repeated one would overwrite the earlier entry.
FSS_FSOps Table(std::initializer_list<std::pair<int, FSS_OpFn>> slots) {
  FSS_FSOps ops{"9P", {}};
  for (const auto& [slot, fn] : slots) {
    ops.slots[slot] = fn;
  }
  return ops;
}

// These three must stay above the tables. Variables initialised at run time are set up in the
// order of their definition within a source file, so a table placed earlier could copy them while
// they are still zero.
const FSS_OpFn kNotImplemented = KOLM9PSlot(&KOLM9P_NotImplemented);
const FSS_OpFn kNotSupported = KOLM9PSlot(&KOLM9P_NotSupported);
const FSS_OpFn kSilent = KOLM9PSlot(&KOLM9P_NotSupportedSilent);

}  // namespace

const FSS_FSOps p9FSOps = Table({
    {0, kNotImplemented},
    {1, kNotImplemented},
    {2, KOLM9PSlot(&KOLM9POpen)},
    {3, KOLM9PSlot(&KOLM9PClose)},
    {4, KOLM9PSlot(&KOLM9PSetAttribute)},
    {5, KOLM9PSlot(&KOLM9PGetAttributes)},
    {6, kSilent},
    {7, KOLM9PSlot(&KOLM9PLookup)},
    {8, kSilent},
    {9, KOLM9PSlot(&KOLM9PGetObject)},
    {10, KOLM9PSlot(&KOLM9PGetVolumeOID)},
    {11, KOLM9PSlot(&KOLM9PGetFileSystemIdentifier)},
    {15, KOLM9PSlot(&KOLM9PMountInit)},
    {16, KOLM9PSlot(&KOLM9PUmountClean)},
    {17, kNotSupported},
    {18, kSilent},
    {19, kNotSupported},
    {21, KOLM9PSlot(&KOLM9PGetAttributesViaFile)},
});

// Also serves objects of the kind KOLM9P_OBJ_TMP. The page slots go straight to the BC_ functions,
// not through a wrapper of this module.
const FSS_FSOps p9FileOps = Table({
    {0, KOLM9PSlot(&KOLM9POpenFile)},
    {1, KOLM9PSlot(&KOLM9PCloseFile)},
    {2, KOLM9PSlot(&KOLM9PFileIO)},
    {4, KOLM9PSlot(&KOLM9PGetFileAttributes)},
    {5, KOLM9PSlot(&KOLM9PSetFileAttributes)},
    {6, KOLM9PSlot(&KOLM9PGetFileXattribute)},
    {7, KOLM9PSlot(&KOLM9PSetFileXattribute)},
    {23, KOLM9PSlot(&BC_GetPageRef)},
    {24, KOLM9PSlot(&BC_PutPageRef)},
    {25, KOLM9PSlot(&BC_DirtyPage)},
});

// Shares the attribute and extended-attribute functions with p9FileOps under the same slot
// numbers; they work on directories because they depend only on the object's fid.
const FSS_FSOps p9DirOps = Table({
    {0, KOLM9PSlot(&KOLM9POpenDirectory)},
    {1, KOLM9PSlot(&KOLM9PCloseDirectory)},
    {2, kNotSupported},
    {3, kNotSupported},
    {4, KOLM9PSlot(&KOLM9PGetFileAttributes)},
    {5, KOLM9PSlot(&KOLM9PSetFileAttributes)},
    {6, KOLM9PSlot(&KOLM9PGetFileXattribute)},
    {7, KOLM9PSlot(&KOLM9PSetFileXattribute)},
    {8, kNotSupported},
    {9, kNotSupported},
    {10, kNotSupported},
    {11, kNotSupported},
    {12, KOLM9PSlot(&KOLM9PReaddir)},
    {13, KOLM9PSlot(&KOLM9PCreateFileObject)},
    {15, KOLM9PSlot(&KOLM9PSymlink)},
    {16, KOLM9PSlot(&KOLM9PUnlink)},
    {17, KOLM9PSlot(&KOLM9PRmdir)},
    {18, KOLM9PSlot(&KOLM9PRenameFile)},
    {19, kNotSupported},
    {20, kNotSupported},
    {21, kNotSupported},
});

const FSS_FSOps p9SymlinkOps = Table({
    {0, kNotSupported},
    {1, kNotSupported},
    {2, kNotSupported},
    {3, KOLM9PSlot(&KOLM9PReadlink)},
    {4, KOLM9PSlot(&KOLM9PGetFileAttributes)},
    {6, kNotSupported},
    {7, kNotSupported},
});
