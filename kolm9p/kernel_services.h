// The kernel's module API as the 9P client module uses it: heaps, the log
// component, stress options, lock domains and spin locks, service and module
// identifiers and the file-system switch registration. Implemented once for
// plain Linux: a heap is capped and counts its live bytes, kernel objects made
// for a module are charged to the heap named at their creation, and tests can
// make any one call fail (by name, or the n-th heap allocation).
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/platform/bit_vector.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/status.h"

using TSK_ModuleID = int32_t;
using TSK_ServiceID = uint32_t;
using TSK_LockDomainID = uint32_t;
using TSK_SpinlockHandle = uint32_t;
using TSK_StressOptionHandle = uint32_t;
using TSK_LogHandle = uint32_t;  // 0 is none

// All ones: no domain, lock or stress option.
constexpr uint32_t TSK_INVALID_HANDLE_ID = 0xFFFFFFFF;
constexpr TSK_ModuleID TSK_INVALID_MODULE_ID = -1;

struct TSK_Heap;
using TSK_HeapID = TSK_Heap*;  // null is none

constexpr size_t TSK_NAME_LENGTH = 32;
struct TSK_Name {
  char string[TSK_NAME_LENGTH];
};
// Copies `text`, cut to TSK_NAME_LENGTH - 1 characters.
void tsk_NameInitialize(TSK_Name* name, const char* text);

// The text of a status (never null).
const char* tsk_StatusToString(TSK_ReturnStatus status);

// ---- Modules

// The identifier of the module being loaded.
TSK_ModuleID World_GetLastModID();
TSK_ModuleID tsk_ModuleCurrentID();
TSK_ReturnStatus tsk_ModuleSetHeapID(TSK_ModuleID module, TSK_HeapID heap);
// Null when the module has no heap.
TSK_HeapID tsk_ModuleGetHeapID(TSK_ModuleID module);
void tsk_ModuleIncUseCount(TSK_ModuleID module);
void tsk_ModuleDecUseCount(TSK_ModuleID module);

// ---- Heaps

struct TSK_HeapAllocClass {
  uint32_t size;
  uint32_t count;
};
// Bytes a heap needs to hold `n` classes of objects at once.
TSK_ReturnStatus tsk_HeapDetermineMaxSize(const TSK_HeapAllocClass* classes, size_t n,
                                          uint64_t* size);

enum TSK_HeapKind : int { TSK_HEAP_DEFAULT = 0 };
struct TSK_HeapCreateProps {
  TSK_Name name;
  TSK_ModuleID module = TSK_INVALID_MODULE_ID;
  TSK_HeapKind kind = TSK_HEAP_DEFAULT;
  uint32_t initialSize = 0;
  uint32_t maximumSize = 0;
};
TSK_ReturnStatus tsk_HeapCreate(const TSK_HeapCreateProps* props, TSK_HeapID* heap);
// TSK_BUSY (the heap stays) while allocations of it are live.
TSK_ReturnStatus tsk_HeapDestroy(TSK_HeapID heap);
// Null past the heap's maximum size or when a test fails this allocation.
void* tsk_HeapAlloc(TSK_HeapID heap, size_t size);
// The same; `ra` is the caller's return address, for the kernel's records.
void* tsk_HeapAllocWithRA(TSK_HeapID heap, size_t size, void* ra);
void tsk_HeapFree(TSK_HeapID heap, void* mem);
uint64_t tsk_HeapLiveBytes(TSK_HeapID heap);
// Bytes of a hash table of `entries` entries.
size_t tsk_HashGetAllocSize(uint32_t entries);

// ---- Log components

// A component's level comes from the setting "<name>.logLevel" (default 0).
TSK_ReturnStatus tsk_LogRegister(const char* name, TSK_ModuleID module, TSK_HeapID heap,
                                 TSK_LogHandle* handle);
void tsk_LogUnregister(TSK_LogHandle handle);
// "" for no component.
const char* tsk_LogGetName(TSK_LogHandle handle);
int tsk_LogGetCurrentLogLevel(TSK_LogHandle handle);
void tsk_LogSetCurrentLogLevel(TSK_LogHandle handle, int level);
// Component lines (the caller writes the prefix) and plain module lines.
void _tsk_Log(TSK_LogHandle handle, const char* fmt, ...) KOLM_PRINTF(2, 3);
void _tsk_Warning(TSK_LogHandle handle, const char* fmt, ...) KOLM_PRINTF(2, 3);
void _tsk_LogMessage(const char* fmt, ...) KOLM_PRINTF(1, 2);
void _tsk_WarningMessage(const char* fmt, ...) KOLM_PRINTF(1, 2);
// A back trace of the calling thread to the log.
void Log_Backtrace();

// ---- Stress options

constexpr size_t TSK_STRESS_DESCRIPTION_LENGTH = 384;
struct TSK_StressOptionProps {
  TSK_Name name;
  uint32_t settings[4] = {0, 0, 0, 0};
  TSK_ModuleID module = TSK_INVALID_MODULE_ID;
  TSK_HeapID heap = nullptr;
  char description[TSK_STRESS_DESCRIPTION_LENGTH];
};
// TSK_EXISTS for a name already created.
TSK_ReturnStatus tsk_StressOptionCreate(const TSK_StressOptionProps* props);
TSK_ReturnStatus tsk_StressOptionDestroy(const char* name);
TSK_ReturnStatus tsk_StressOptionOpen(const char* name, TSK_StressOptionHandle* handle);
TSK_ReturnStatus tsk_StressOptionClose(TSK_StressOptionHandle handle);
// The option's value (0 is off). The counter hits every value-th call; the
// random value is below the value.
uint32_t tsk_StressOptionValue(TSK_StressOptionHandle handle);
bool tsk_StressOptionCounter(TSK_StressOptionHandle handle);
uint32_t tsk_StressOptionRandValue(TSK_StressOptionHandle handle);
// Suspend saves the value in *saved and turns the option off; Restore puts
// it back.
TSK_ReturnStatus tsk_StressOptionSuspend(TSK_StressOptionHandle handle, uint32_t* saved);
TSK_ReturnStatus tsk_StressOptionRestore(TSK_StressOptionHandle handle, uint32_t saved);
TSK_ReturnStatus tsk_StressOptionSet(TSK_StressOptionHandle handle, uint32_t value);
// Sets an option by name (the stress settings of a test); TSK_NOT_FOUND when
// it does not exist.
TSK_ReturnStatus tsk_StressOptionSetByName(const char* name, uint32_t value);

// ---- Locks

TSK_ReturnStatus tsk_LockDomainCreate(const char* name, TSK_ModuleID module, TSK_HeapID heap,
                                      TSK_LockDomainID* domain);
void tsk_LockDomainDestroy(TSK_LockDomainID domain);

struct TSK_SpinlockProps {
  TSK_Name name;
  TSK_ModuleID module = TSK_INVALID_MODULE_ID;
  TSK_HeapID heap = nullptr;
  TSK_LockDomainID domain = TSK_INVALID_HANDLE_ID;
  uint32_t rank = 0;
};
TSK_ReturnStatus tsk_SpinlockCreate(const TSK_SpinlockProps* props, TSK_SpinlockHandle* lock);
void tsk_SpinlockDestroy(TSK_SpinlockHandle lock);
// Taking a lock whose rank is not above every spin lock the thread holds in
// the same domain ends the process.
void tsk_SpinlockLock(TSK_SpinlockHandle lock);
void tsk_SpinlockUnlock(TSK_SpinlockHandle lock);
// Spin locks the calling thread holds.
int tsk_SpinlocksHeld();
// Ends the process when the calling thread holds a spin lock: the check of
// every call that may sleep.
void tsk_AssertMaySleep(const char* call);

// Sleeping locks. Taking one ends the process when the thread holds a spin
// lock, or a mutex of the same domain whose rank is not below this one's.
using TSK_MutexHandle = uint32_t;
struct TSK_MutexProps {
  TSK_Name name;
  TSK_ModuleID module = TSK_INVALID_MODULE_ID;
  TSK_HeapID heap = nullptr;
  TSK_LockDomainID domain = TSK_INVALID_HANDLE_ID;
  uint32_t rank = 0;
};
TSK_ReturnStatus tsk_MutexCreate(const TSK_MutexProps* props, TSK_MutexHandle* mutex);
void tsk_MutexDestroy(TSK_MutexHandle mutex);
void tsk_MutexLock(TSK_MutexHandle mutex);
void tsk_MutexUnlock(TSK_MutexHandle mutex);

// Counting semaphores: `count` tokens at first.
using TSK_SemaHandle = uint32_t;
TSK_ReturnStatus tsk_SemaCreate(const char* name, TSK_ModuleID module, TSK_HeapID heap,
                                uint32_t count, TSK_SemaHandle* sema);
void tsk_SemaDestroy(TSK_SemaHandle sema);
// Sleeps until a token is free (a spin lock held ends the process).
void tsk_SemaLock(TSK_SemaHandle sema);
void tsk_SemaUnlock(TSK_SemaHandle sema);
// Takes a free token without waiting: false when there is none.
bool tsk_SemaTryLock(TSK_SemaHandle sema);

// ---- Worlds: the kernel's threads

using TSK_WorldID = uint32_t;  // 0 is none
using TSK_WorldFn = void (*)(void* data);
struct TSK_WorldProps {
  TSK_Name name;
  TSK_ModuleID module = TSK_INVALID_MODULE_ID;
  TSK_HeapID heap = nullptr;
  TSK_WorldFn fn = nullptr;
  void* data = nullptr;
};
// Starts `fn(data)` on a world of its own.
TSK_ReturnStatus tsk_WorldCreate(const TSK_WorldProps* props, TSK_WorldID* world);
// Asks the world to die: its waits, now and later, answer TSK_DRAINED. Its
// function still has to return. TSK_NOT_FOUND for an unknown world.
TSK_ReturnStatus tsk_WorldDestroy(TSK_WorldID world);
// Waits until the world's function has returned and forgets the world.
TSK_ReturnStatus tsk_WorldWaitForDeath(TSK_WorldID world);
// The calling thread's world (a thread not created as one gets an id too).
TSK_WorldID tsk_WorldGetID();
// Sleeps until a wake-up of `event`, releasing `lock` (unless it is
// TSK_INVALID_HANDLE_ID) once the wait is registered, so a wake-up made
// under that lock is never lost; the lock is not held on return. TSK_OK when
// woken (callers check their condition again), TSK_TIMEOUT after
// `timeoutMs` (0: none), TSK_DRAINED when the world is destroyed. Any other
// spin lock held ends the process.
TSK_ReturnStatus tsk_WorldWait(const void* event, TSK_SpinlockHandle lock, const char* reason,
                               uint64_t timeoutMs);
// Wakes every wait on `event`, and no other.
void tsk_WorldWakeup(const void* event);

// A machine address as the module's virtual address: the same here.
inline void* tsk_MA2VA(uint64_t machineAddress) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(machineAddress));
}

// ---- Hash tables: 64-bit keys to pointers. Not synchronised: the owner
// locks around them.

struct TSK_Hash;
using TSK_HashTable = TSK_Hash*;
// A table charged tsk_HashGetAllocSize(sizeHint) bytes of `heap`.
TSK_ReturnStatus tsk_HashAlloc(TSK_HeapID heap, uint32_t sizeHint, TSK_HashTable* table);
// Null is ignored; the values are the caller's.
void tsk_HashRelease(TSK_HashTable table);
// TSK_EXISTS when the key is there already.
TSK_ReturnStatus tsk_HashKeyInsert(TSK_HashTable table, uint64_t key, void* value);
// TSK_NOT_FOUND when absent; *value is left alone then.
TSK_ReturnStatus tsk_HashKeyFind(TSK_HashTable table, uint64_t key, void** value);
// Removes the key; *value (when given) its value. TSK_NOT_FOUND when absent.
TSK_ReturnStatus tsk_HashKeyDelete(TSK_HashTable table, uint64_t key, void** value);
enum TSK_HashIterAction : int { TSK_HASH_ITER_CONTINUE = 0, TSK_HASH_ITER_DELETE = 1 };
using TSK_HashIterFn = TSK_HashIterAction (*)(uint64_t key, void* value, void* data);
// Visits every entry once; an entry whose visit answers DELETE is removed.
void tsk_HashKeyIterate(TSK_HashTable table, TSK_HashIterFn fn, void* data);
uint64_t tsk_HashCount(TSK_HashTable table);

// ---- Bit vectors, all bits clear at allocation, from a module's heap. Not
// synchronised.

// Null when the heap refuses it.
BitVector* tsk_BitVectorAlloc(TSK_HeapID heap, uint32_t numBits);
// Null is ignored.
void tsk_BitVectorFree(TSK_HeapID heap, BitVector* bv);
void tsk_BitVectorSet(BitVector* bv, uint32_t n);
void tsk_BitVectorClear(BitVector* bv, uint32_t n);
bool tsk_BitVectorTest(const BitVector* bv, uint32_t n);
// The nearest bit of value `set` at or after (Next) or at or before (Prev)
// `start`; BITVECTOR_NONE when there is none.
uint32_t tsk_BitVectorNextBit(const BitVector* bv, uint32_t start, bool set);
uint32_t tsk_BitVectorPrevBit(const BitVector* bv, uint32_t start, bool set);
bool tsk_BitVectorIsZero(const BitVector* bv);

// ---- Blocking IPv4 TCP sockets

struct TSK_Socket;
using TSK_SocketHandle = TSK_Socket*;  // null is none
constexpr int TSK_SOCKET_AF_INET = 2;
constexpr int TSK_SOCKET_STREAM = 1;
constexpr int TSK_SOCKET_PROTO_TCP = 6;
constexpr int TSK_SOCKET_LEVEL_TCP = 6;
constexpr int TSK_SOCKET_TCP_NODELAY = 1;
// An IPv4 socket address: length 16, family 2, port (network order), address.
struct TSK_SocketAddrIn {
  uint8_t length;
  uint8_t family;
  uint16_t port;
  uint8_t address[4];
  uint8_t zero[8];
};
static_assert(sizeof(TSK_SocketAddrIn) == 16);
// Reads a dotted IPv4 text of at most `maxLength` characters into *addr
// (port 0). TSK_BAD_PARAM for any other text or family.
TSK_ReturnStatus tsk_SocketStringToAddr(int family, const char* text, size_t maxLength,
                                        TSK_SocketAddrIn* addr);
TSK_ReturnStatus tsk_SocketCreate(int family, int type, int protocol, TSK_SocketHandle* sock);
// Blocking connect.
TSK_ReturnStatus tsk_SocketConnect(TSK_SocketHandle sock, const TSK_SocketAddrIn* addr);
TSK_ReturnStatus tsk_SocketSetSockOpt(TSK_SocketHandle sock, int level, int option,
                                      const void* value, uint32_t length);
// Sends some of `buf` (blocking until at least one byte went); *sent the
// bytes sent.
TSK_ReturnStatus tsk_SocketSendTo(TSK_SocketHandle sock, const void* buf, size_t length,
                                  size_t* sent);
// Waits for bytes and reads at most `length`; *received 0 at the end of the
// stream. The peer's address goes to *from when given. TSK_DRAINED when the
// calling world is destroyed while it waits.
TSK_ReturnStatus tsk_SocketRecvFrom(TSK_SocketHandle sock, void* buf, size_t length,
                                    size_t* received, TSK_SocketAddrIn* from);
// Waits at most `timeoutMs` for bytes to read (or the stream's end) without
// taking them: TSK_OK when there are some, TSK_TIMEOUT when none came,
// TSK_DRAINED when the calling world is destroyed.
TSK_ReturnStatus tsk_SocketWaitReadable(TSK_SocketHandle sock, uint32_t timeoutMs);
// Null is ignored.
void tsk_SocketClose(TSK_SocketHandle sock);

// ---- Services and the file-system switch

// The identifiers of the kernel's services ("scsi" and a few others).
TSK_ReturnStatus tsk_ServiceGetID(const char* name, TSK_ServiceID* id);

// 26 operation slots; an empty slot is null.
constexpr int FSS_OP_SLOTS = 26;
using FSS_OpFn = TSK_ReturnStatus (*)();
struct FSS_FSOps {
  const char* fsName;
  FSS_OpFn slots[FSS_OP_SLOTS];
};
// TSK_EXISTS when the type or the table is already registered.
TSK_ReturnStatus FSS_RegisterFS(const FSS_FSOps* ops, TSK_ModuleID module, uint32_t fsID);
void FSS_UnregisterFS(const FSS_FSOps* ops, TSK_ModuleID module);
// The table registered for a type; null when none.
const FSS_FSOps* FSS_LookupFS(const char* fsName);

// ---- Preemption: a per-thread depth of disables

using CpuSched_PreemptState = int32_t;
// Disables preemption; the saved state goes back to Restore.
CpuSched_PreemptState CpuSched_DisablePreemption();
void CpuSched_RestorePreemption(CpuSched_PreemptState saved);
// Disables the calling thread has not restored.
int32_t CpuSched_PreemptionDepth();

// ---- Information-tree parameters and nodes

constexpr TSK_ReturnStatus JEK_STATUS_BAD_TYPE = 0x0bad0084;
enum JEK_ParamType : int { JEK_PARAM_INT = 0, JEK_PARAM_STRING = 1 };
struct JEK_Param {
  int type;  // a JEK_ParamType
  int64_t intValue;
  const char* stringValue;
};
constexpr uint32_t JEK_MAX_PARAMS = 8;
struct JEK_ParamList {
  uint32_t count;
  JEK_Param params[JEK_MAX_PARAMS];
};
uint32_t JEK_ParamListUsedCount(const JEK_ParamList* list);
// Null past the used count.
const JEK_Param* JEK_ParamListGetParam(const JEK_ParamList* list, uint32_t index);
// JEK_STATUS_BAD_TYPE for a parameter of the other type or none.
TSK_ReturnStatus JEK_ParamGetString(const JEK_Param* param, const char** value);
TSK_ReturnStatus JEK_ParamGetInt(const JEK_Param* param, int64_t* value);

struct JEK_Node;
using JEK_GetFn = TSK_ReturnStatus (*)(const JEK_Node* node, uint64_t instance, void* out);
using JEK_SetFn = TSK_ReturnStatus (*)(const JEK_Node* node, uint64_t instance,
                                       const JEK_ParamList* params);
struct JEK_Node {
  const char* name;
  JEK_GetFn get;
  JEK_SetFn set;
};
// The getter of nodes that are only set.
TSK_ReturnStatus JEK_NULL_Get(const JEK_Node* node, uint64_t instance, void* out);

// ---- The file-system switch: objects, the object cache and the volume cache

// The kernel's file-system lock around object-cache calls.
struct SP_SpinLock;
extern SP_SpinLock fsLock;
void SPLockWork(SP_SpinLock* lock);
void SP_Unlock(SP_SpinLock* lock);

constexpr size_t FSS_OID_SIZE = 140;
struct FSS_ObjectID {
  uint8_t bytes[FSS_OID_SIZE];
};

struct FSS_Object;
struct FSS_IOLock;
using FSS_ObjectCB = TSK_ReturnStatus (*)(FSS_Object* object);
constexpr size_t FSS_OBJECT_NAME_SIZE = 128;
// A kernel object: what the file system fills and the object cache keeps.
struct FSS_Object {
  FSS_ObjectID oid;
  const FSS_FSOps* ops;
  uint32_t type;
  uint8_t flags;
  char name[FSS_OBJECT_NAME_SIZE];
  void* privateData;
  FSS_Object* volumeObject;
  int32_t useCount;  // the object cache's holders
  FSS_ObjectCB evictCB;
  FSS_ObjectCB lastRefCB;
  FSS_IOLock* ioLock;  // null: nothing to wait for
};

// A file system's attributes as the switch keeps them.
struct FSS_FSAttr {
  uint8_t flags;
  char fsType[12];
  uint32_t version;
  uint32_t reserved;
  FSS_ObjectID rootOID;
  char label[128];
  char deviceName[128];
  char longName[1024];
  char extentKind[16];
  uint32_t sectorSize;
  uint32_t blockSize;
  uint64_t totalBlocks;
  uint64_t maxBlocks;
  uint64_t usedBlocks;
  uint64_t availBlocks;
  uint32_t files;
  uint32_t freeFiles;
  uint64_t zero[2];
  uint8_t volumeUUID[16];
  uint32_t locks;
  uint8_t local;
  uint8_t writable;
};

// A volume-cache entry: names and the two identifiers of a mounted volume.
struct VC_Volume {
  char label[128];
  char deviceName[128];
  char name[128];
  FSS_ObjectID volumeOID;
  FSS_ObjectID rootOID;
};

// The switch behind the calls below; tests install one. Without one the
// probe and the unmount answer TSK_NOT_SUPPORTED and nothing is found.
struct FSS_Switch {
  TSK_ReturnStatus (*probe)(const char* deviceName, uint32_t mask, uint32_t fsID, int arg1,
                            int arg2);
  VC_Volume* (*findByLabel)(const char* label);
  VC_Volume* (*findByDevice)(const char* deviceName);
  VC_Volume* (*findByOID)(const FSS_ObjectID* oid);
  void (*release)(VC_Volume* entry);
  TSK_ReturnStatus (*unmount)(const FSS_ObjectID* oid);
  void (*clearAllCaches)(int flags);
  TSK_ReturnStatus (*flushVolume)(const FSS_ObjectID* oid);
  TSK_ReturnStatus (*reserveVolume)(const FSS_ObjectID* volumeOid, FSS_Object** volume);
  void (*releaseVolume)(FSS_Object* volume);
  TSK_ReturnStatus (*mountPointOID)(const FSS_ObjectID* volumeOid, FSS_ObjectID* oid);
};
// Null uninstalls.
void FSS_InstallSwitch(const FSS_Switch* sw);

TSK_ReturnStatus FSS_Probe(const char* deviceName, uint32_t mask, uint32_t fsID, int arg1,
                           int arg2);
// Held entries (null when none) go back by VC_ReleaseVolume; null is ignored.
VC_Volume* VC_FindVolumeByLabel(const char* label);
VC_Volume* VC_FindVolumeByDevice(const char* deviceName);
VC_Volume* VC_FindVolumeByOID(const FSS_ObjectID* oid);
void VC_ReleaseVolume(VC_Volume* entry);
TSK_ReturnStatus VC_UnmountVolume(const FSS_ObjectID* oid);
// Evicts the cached objects nobody holds.
void OC_ClearAllCachesInt(int flags);
// REQUIRES: fsLock held.
TSK_ReturnStatus OC_FlushAllObjectsInVolumeWithLock(const FSS_ObjectID* oid);

// ---- Objects of the switch: their records, I/O access and the cache

struct FSS_FileAttr {
  uint64_t size;
  uint32_t allocUnit;
  uint32_t blockSize;
  uint64_t blocks;
  uint32_t fileType;
  uint32_t hwVersion;
  uint32_t descNum;
  uint64_t uniqueId;
  int32_t mtime;
  int32_t mtimeNs;
  int32_t ctime;
  int32_t ctimeNs;
  int32_t atime;
  int32_t atimeNs;
  uint32_t uid;
  uint32_t gid;
  uint32_t mode;
  uint32_t numLinks;
  uint64_t generation;
  uint32_t flags;
};
constexpr uint32_t FSS_ATTR_REMOTE = 0x100;
// Change-mask bits of an attribute write.
constexpr uint32_t FSS_SET_ATTR_HWVERSION = 0x4;
constexpr uint32_t FSS_SET_ATTR_SIZE = 0x8;
constexpr uint32_t FSS_SET_ATTR_MODE = 0x10;
constexpr uint32_t FSS_SET_ATTR_UID = 0x20;
constexpr uint32_t FSS_SET_ATTR_GID = 0x40;
constexpr uint32_t FSS_SET_ATTR_ATIME = 0x800;
constexpr uint32_t FSS_SET_ATTR_MTIME = 0x1000;
// With ATIME or MTIME: the time is given even when zero (the epoch). The
// kernel's own switch never sets them: its zero time means "now".
constexpr uint32_t FSS_SET_ATTR_ATIME_GIVEN = 0x10000;
constexpr uint32_t FSS_SET_ATTR_MTIME_GIVEN = 0x20000;

// Kernel file types.
enum FSS_FileType : uint32_t {
  FSS_TYPE_NONE = 0,
  FSS_TYPE_REGULAR = 1,
  FSS_TYPE_DIRECTORY = 2,
  FSS_TYPE_BLOCKDEV = 3,
  FSS_TYPE_CHARDEV = 4,
  FSS_TYPE_SYMLINK = 5,
  FSS_TYPE_SOCKET = 6,
  FSS_TYPE_FIFO = 7,
};

struct FSS_CreateArgs {
  uint32_t fileType;
  uint32_t mode;
  uint32_t gid;
  uint32_t major;
  uint32_t minor;
};

struct FSS_DirEntry {
  char name[256];
  uint32_t fileType;
  uint64_t uniqueId;
  uint64_t nextOffset;
};
struct FSS_DirResult {
  uint32_t count;
  uint64_t cookie;
  uint8_t eof;
};
// Fills entries[index]; TSK_BAD_PARAM for a name that does not fit.
TSK_ReturnStatus FSS_FillDirent(FSS_DirEntry* entries, uint32_t index, const char* name,
                                uint32_t fileType, uint64_t uniqueId, uint64_t nextOffset);

// An object's I/O access: shared for transfers, exclusive for close.
struct FSS_IOLock;
FSS_IOLock* FSS_IOLockCreate();
void FSS_IOLockDestroy(FSS_IOLock* lock);
// An object without a lock has nothing to wait for. `timeoutMs` 0 is none;
// TSK_TIMEOUT when it passes.
TSK_ReturnStatus FSS_BeginIOShared(FSS_Object* object, uint64_t timeoutMs);
TSK_ReturnStatus FSS_BeginIOExclusive(FSS_Object* object, uint64_t timeoutMs);
void Mutex_ReadUnlock(FSS_Object* object);
void Mutex_WriteUnlock(FSS_Object* object);
extern uint64_t fssIOSemaTimeoutMs;
// The calling world's state flags (0x8: its I/O waits time out).
uint32_t World_CurrentStateFlags();

// The volume object the switch keeps for a volume identifier; REQUIRES:
// fsLock held.
TSK_ReturnStatus OC_ReserveVolumeWithLock(const FSS_ObjectID* volumeOid, FSS_Object** volume);
void OC_ReleaseVolumeWithLock(FSS_Object* volume);
// The identifier of the directory a volume is mounted on.
TSK_ReturnStatus VCFS_GetVolumeMountPointOID(const FSS_ObjectID* volumeOid, FSS_ObjectID* oid);

// The buffer cache's page calls; not offered here.
TSK_ReturnStatus BC_GetPageRef();
TSK_ReturnStatus BC_PutPageRef();
TSK_ReturnStatus BC_DirtyPage();

TSK_ReturnStatus tsk_HashBytes(const void* bytes, size_t length, uint64_t* hash);

// ---- Test controls

// The next call of the kernel call named `call` (or its n-th call from now,
// n >= 1) answers `status` without doing anything.
void tsk_TestFailCall(const char* call, TSK_ReturnStatus status, int nth = 1);
// The n-th heap allocation from now (n >= 1) answers null.
void tsk_TestFailAllocation(int nth);
void tsk_TestClearFailures();
// Live bytes of every heap, kernel objects charged to them included.
uint64_t tsk_TestLiveBytes();
// Heaps not yet destroyed.
int tsk_TestHeapCount();
// The largest size asked of any heap since the last reset, refused ones too.
uint64_t tsk_TestLargestAllocation();
void tsk_TestResetLargestAllocation();
// Waits registered on `event` now.
uint32_t tsk_TestWorldWaiters(const void* event);
// Waits woken that found neither their event moved on nor their world
// destroyed, since the start.
uint64_t tsk_TestWorldFutileWakeups();
