// The module's file-system switch side: mounting and unmounting volumes
// (the mount string, the "mount" and "umount" nodes), the object identifier
// and the four operation tables with their operations. Every entry point
// the kernel calls runs with preemption disabled and restores it on return.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm9p/builders.h"
#include "kolm9p/kernel_services.h"

constexpr TSK_ReturnStatus KOLM9P_STATUS_NO_VOLUME = 0x0bad0012;
constexpr const char* KOLM9P_DEVICE_PREFIX = "kolm_9p:";
constexpr uint32_t KOLM9P_PROBE_MASK = 0xcfffffff;
constexpr size_t KOLM9P_MAX_NAME = 255;

// Disables preemption for its lifetime.
class KOLM9PPreemptBracket {
 public:
  KOLM9PPreemptBracket() : saved_(CpuSched_DisablePreemption()) {}
  ~KOLM9PPreemptBracket() { CpuSched_RestorePreemption(saved_); }
  KOLM9PPreemptBracket(const KOLM9PPreemptBracket&) = delete;
  KOLM9PPreemptBracket& operator=(const KOLM9PPreemptBracket&) = delete;

 private:
  CpuSched_PreemptState saved_;
};

// Object kinds of the identifier.
enum KOLM9PObjKind : uint32_t {
  KOLM9P_OBJ_VOL = 0,
  KOLM9P_OBJ_DIR = 1,
  KOLM9P_OBJ_FILE = 2,
  KOLM9P_OBJ_SYMLINK = 3,
  KOLM9P_OBJ_TMP = 4,
};

// The identifier of every object of the module (little-endian, packed).
#pragma pack(push, 1)
struct KOLM9PObjectID {
  uint16_t fsType;      // KOLM9P_FS_ID
  uint16_t dataLength;  // 84
  uint8_t locator[sizeof(KOLM9PVolLocator)];
  uint32_t kind;  // a KOLM9PObjKind
  uint64_t qidPath;
  uint8_t globalId[KOLMGlobalId::kBinarySize];
  uint8_t zero[52];
};
#pragma pack(pop)
static_assert(sizeof(KOLM9PObjectID) == FSS_OID_SIZE);
static_assert(offsetof(KOLM9PObjectID, kind) == 44);
static_assert(offsetof(KOLM9PObjectID, globalId) == 56);
constexpr uint16_t KOLM9P_OID_DATA_LENGTH = 84;

KOLM9PObjectID KOLM9POidMake(const KOLM9PVolLocator& locator, uint32_t kind, uint64_t qidPath,
                             const KOLMGlobalId& globalId);
KOLM9PVolLocator KOLM9POidLocator(const KOLM9PObjectID& oid);
KOLMGlobalId KOLM9POidGlobalId(const KOLM9PObjectID& oid);
uint32_t KOLM9PQidTypeToKind(uint8_t qidType);
// The kernel file type of a directory-entry type or a mode's type nibble;
// 0, with a warning, for any other.
uint32_t KOLM9PDTypeToFSFileType(uint32_t dtype);

// ---- Mounting and unmounting

// The five fields of a mount string, as read.
struct KOLM9PMountFields {
  char type[9];
  char locatorText[85];
  char address[KOLM9P_ADDR_TEXT_SIZE];
  unsigned int port;
  char label[KOLM9P_LABEL_SIZE + 1];
};
// Reads "%8s %84s %45s %u %128s"; TSK_BAD_PARAM, silently, for fewer fields
// or a type other than "9P".
TSK_ReturnStatus KOLM9PReadMountString(const char* text, KOLM9PMountFields* fields);

TSK_ReturnStatus KOLM9PVolumeMount(KOLM9PVolume* volume);
TSK_ReturnStatus KOLM9PVolumeUmount(const char* label);
// "9P LOCATOR ADDRESS PORT LABEL"; *oid (when given) the volume's identifier.
TSK_ReturnStatus KOLM9PMountInit(const char* mountString, FSS_ObjectID* oid);
TSK_ReturnStatus KOLM9PUmountClean(const FSS_ObjectID* oid);
TSK_ReturnStatus KOLM9PVSIGetStrParam(const JEK_ParamList* params, uint32_t index,
                                      const char** text);
TSK_ReturnStatus KOLM9PVSI_Mount(const JEK_Node* node, uint64_t instance,
                                 const JEK_ParamList* params);
TSK_ReturnStatus KOLM9PVSI_Umount(const JEK_Node* node, uint64_t instance,
                                  const JEK_ParamList* params);
// The nodes "mount" and "umount".
constexpr int KOLM9P_VSI_NODES = 2;
extern const JEK_Node kolm9pVSINodes[KOLM9P_VSI_NODES];

// ---- File-system table

TSK_ReturnStatus KOLM9P_NotImplemented();
TSK_ReturnStatus KOLM9P_NotSupported();
TSK_ReturnStatus KOLM9P_NotSupportedSilent();

TSK_ReturnStatus KOLM9POpen(const char* path, uint32_t flags, FSS_Object* object);
TSK_ReturnStatus KOLM9PClose(FSS_Object* object, uint32_t flags);
TSK_ReturnStatus KOLM9PSetAttribute(const char* name, uint32_t mode, uint32_t opFlag);
TSK_ReturnStatus KOLM9PGetAttributes(FSS_Object* volumeObject, FSS_FSAttr* attrs);
TSK_ReturnStatus KOLM9PGetAttributesViaFile(FSS_Object* object, FSS_Object* fileObject,
                                            FSS_FSAttr* attrs);
TSK_ReturnStatus KOLM9PGetVolumeOID(const FSS_ObjectID* oid, FSS_ObjectID* volumeOid);

// The volume object of the volume with that locator; a volume reference.
TSK_ReturnStatus KOLM9PGetVolumeObject(const KOLM9PVolLocator& locator, FSS_Object* object);
TSK_ReturnStatus KOLM9PGetFileSystemIdentifier(const FSS_ObjectID* oid, uint64_t* value);
TSK_ReturnStatus KOLM9PLookup(FSS_Object* object, const char* name, FSS_ObjectID* out);
// The lookup for a switch that makes the object next: the walked fid is not
// clunked but answered in *fid (KOLM9P_NO_FID when none was walked), for
// KOLM9PAdoptLookupFid.
TSK_ReturnStatus KOLM9PLookupKeepingFid(FSS_Object* object, const char* name, FSS_ObjectID* out,
                                        uint32_t* fid);
// Makes `fid`, walked from `directory` by KOLM9PLookupKeepingFid, the fid of
// the object `id` in the qid map, so that its GetObject walks nothing: true.
// When the map has the object already the fid goes to the clunk thread:
// false. REQUIRES: no GetObject or eviction of `id` runs meanwhile.
bool KOLM9PAdoptLookupFid(const FSS_Object* directory, const FSS_ObjectID* id, uint32_t fid);
// Undoes an adoption whose GetObject failed: the entry leaves the qid map and
// its fid goes to the clunk thread.
void KOLM9PDropAdoptedFid(const FSS_Object* directory, const FSS_ObjectID* id);
// *flag is 0. Every object but the volume's holds a fid in the qid map.
TSK_ReturnStatus KOLM9PGetObject(const FSS_ObjectID* oid, FSS_Object* object, uint32_t* flag);

// The qid map's fid of the object, or a new one walked from the volume's
// global-id directory and entered in the map.
TSK_ReturnStatus KOLM9PGetObjectFid(KOLM9PVolume* volume, const KOLM9PObjectID& oid, uint32_t* fid);
void KOLM9PFillFSStat(KOLM9PVolume* volume, const FSS_Object* object, const P9FSAttr& stats,
                      FSS_FSAttr* attrs);
TSK_ReturnStatus KOLM9PEvictCB(FSS_Object* object);
TSK_ReturnStatus KOLM9PLastRefCB(FSS_Object* object);

// ---- File, directory and link tables

TSK_ReturnStatus KOLM9POpenFile(FSS_Object* object);
TSK_ReturnStatus KOLM9POpenDirectory(FSS_Object* object);
TSK_ReturnStatus KOLM9PCloseFile(FSS_Object* object);
TSK_ReturnStatus KOLM9PCloseDirectory(FSS_Object* object);
// Flags: 0x1 asynchronous (not offered), 0x8 read (else write).
TSK_ReturnStatus KOLM9PFileIO(FSS_Object* object, KOLM9PSgArray* sg, uint32_t flags,
                              uint64_t* bytes);
TSK_ReturnStatus KOLM9PGetFileAttributes(FSS_Object* object, FSS_FileAttr* attrs);
// TFSYNC of the object's fid: what the server answered before is durable when it returns, also
// on a server that answers writes before they are (syncWrites off).
TSK_ReturnStatus KOLM9PSyncObject(FSS_Object* object);
// The TSETATTR valid mask and values of a change mask.
uint32_t KOLM9PSetAttrValid(uint32_t changeMask, const FSS_FileAttr& attrs, P9ObjectAttr* out);
TSK_ReturnStatus KOLM9PSetFileAttributes(FSS_Object* object, uint32_t changeMask,
                                         const FSS_FileAttr* attrs);
TSK_ReturnStatus KOLM9PGetFileXattribute(FSS_Object* object, const char* name, void* buffer,
                                         size_t bufferSize, size_t* size);
TSK_ReturnStatus KOLM9PSetFileXattribute(FSS_Object* object, const char* name, const void* value,
                                         size_t valueSize, uint32_t flags);
TSK_ReturnStatus KOLM9PReaddir(FSS_Object* directory, uint32_t maxEntries, uint64_t offset,
                               uint64_t cookie, FSS_DirEntry* entries, FSS_DirResult* result);
TSK_ReturnStatus KOLM9PCreateFileObject(FSS_Object* directory, const char* name,
                                        const FSS_CreateArgs* args, FSS_ObjectID* out);
TSK_ReturnStatus KOLM9PSymlink(FSS_Object* directory, const char* name, const FSS_CreateArgs* args,
                               const char* target);
TSK_ReturnStatus KOLM9PUnlink(FSS_Object* directory, const char* name);
TSK_ReturnStatus KOLM9PRmdir(FSS_Object* directory, const char* name);
TSK_ReturnStatus KOLM9PRenameFile(FSS_Object* oldDirectory, const char* oldName,
                                  FSS_Object* newDirectory, const char* newName);
// The target cut only by the caller's buffer; *length its bytes.
TSK_ReturnStatus KOLM9PReadlink(FSS_Object* link, char* buffer, size_t bufferSize, size_t* length);

extern const FSS_FSOps p9FileOps;
extern const FSS_FSOps p9DirOps;
extern const FSS_FSOps p9SymlinkOps;

// Signatures of the table slots, for callers of the tables.
using KOLM9POpenFn = TSK_ReturnStatus (*)(const char*, uint32_t, FSS_Object*);
using KOLM9PCloseFn = TSK_ReturnStatus (*)(FSS_Object*, uint32_t);
using KOLM9PGetAttributesFn = TSK_ReturnStatus (*)(FSS_Object*, FSS_FSAttr*);
using KOLM9PMountInitFn = TSK_ReturnStatus (*)(const char*, FSS_ObjectID*);
using KOLM9PUmountCleanFn = TSK_ReturnStatus (*)(const FSS_ObjectID*);
// Slots keep every operation as one untyped pointer (by way of void(*)()).
using KOLM9PAnyFn = void (*)();
template <typename Fn>
FSS_OpFn KOLM9PSlot(Fn fn) {
  return reinterpret_cast<FSS_OpFn>(reinterpret_cast<KOLM9PAnyFn>(fn));
}
template <typename Fn>
Fn KOLM9PSlotAs(FSS_OpFn fn) {
  return reinterpret_cast<Fn>(reinterpret_cast<KOLM9PAnyFn>(fn));
}
