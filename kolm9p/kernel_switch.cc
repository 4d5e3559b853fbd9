// The kernel's preemption bracket, information-tree parameters and the
// file-system switch calls, forwarded to the installed switch.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "kolm9p/kernel_internal.h"
#include "kolm9p/kernel_services.h"

namespace {

// Depth is kept per thread, so a saved state has to be restored on the thread that took it.
thread_local int32_t preemptDepth = 0;
// Null until a switch is installed. The forwarding calls load it once into a local, so the null
// check and the call through the table see the same pointer even if another thread swaps it in
// between.
std::atomic<const FSS_Switch*> installed{nullptr};

}  // namespace

// Returns the depth from before the increment, which is what the restore needs. From depth 0, two
// nested calls return 0 and 1 and leave 2; restoring 1 and then 0 unwinds them. Restores must run
// innermost first, because a restore writes the saved value instead of subtracting one.
CpuSched_PreemptState CpuSched_DisablePreemption() { return preemptDepth++; }

void CpuSched_RestorePreemption(CpuSched_PreemptState saved) { preemptDepth = saved; }

int32_t CpuSched_PreemptionDepth() { return preemptDepth; }

uint32_t JEK_ParamListUsedCount(const JEK_ParamList* list) { return list->count; }

// Checks both the list's own count and the array's capacity, so a count larger than the array
// can't lead past its end. The null result can go straight to the getters below, which answer it
// with JEK_STATUS_BAD_TYPE.
const JEK_Param* JEK_ParamListGetParam(const JEK_ParamList* list, uint32_t index) {
  if (index >= list->count || index >= JEK_MAX_PARAMS) {
    return nullptr;
  }
  return &list->params[index];
}

// The string stays owned by the parameter; the caller gets a pointer into it. On failure `*value`
// is left as it was.
TSK_ReturnStatus JEK_ParamGetString(const JEK_Param* param, const char** value) {
  if (param == nullptr || param->type != JEK_PARAM_STRING || param->stringValue == nullptr) {
    return JEK_STATUS_BAD_TYPE;
  }
  *value = param->stringValue;
  return TSK_OK;
}

TSK_ReturnStatus JEK_ParamGetInt(const JEK_Param* param, int64_t* value) {
  if (param == nullptr || param->type != JEK_PARAM_INT) {
    return JEK_STATUS_BAD_TYPE;
  }
  *value = param->intValue;
  return TSK_OK;
}

TSK_ReturnStatus JEK_NULL_Get(const JEK_Node*, uint64_t, void*) { return TSK_OK; }

// Backed by a blocking mutex, so it isn't recursive and must be released by the thread that took
// it.
struct SP_SpinLock {
  std::mutex mutex;
};
SP_SpinLock fsLock;

void SPLockWork(SP_SpinLock* lock) { lock->mutex.lock(); }

void SP_Unlock(SP_SpinLock* lock) { lock->mutex.unlock(); }

// The table is borrowed, not copied: it must outlive every call that may still be running through
// it. Passing null puts the calls back to their answers for no switch.
void FSS_InstallSwitch(const FSS_Switch* sw) { installed.store(sw); }

TSK_ReturnStatus FSS_Probe(const char* deviceName, uint32_t mask, uint32_t fsID, int arg1,
                           int arg2) {
  TSK_ReturnStatus status;
  // An injected failure is returned before the switch is looked at, so it shows up even with none
  // installed.
  if (KOLM9PKernelFailDue("FSS_Probe", &status)) {
    return status;
  }
  const FSS_Switch* sw = installed.load();
  return sw == nullptr ? TSK_NOT_SUPPORTED : sw->probe(deviceName, mask, fsID, arg1, arg2);
}

VC_Volume* VC_FindVolumeByLabel(const char* label) {
  const FSS_Switch* sw = installed.load();
  return sw == nullptr ? nullptr : sw->findByLabel(label);
}

VC_Volume* VC_FindVolumeByDevice(const char* deviceName) {
  const FSS_Switch* sw = installed.load();
  return sw == nullptr ? nullptr : sw->findByDevice(deviceName);
}

VC_Volume* VC_FindVolumeByOID(const FSS_ObjectID* oid) {
  const FSS_Switch* sw = installed.load();
  return sw == nullptr ? nullptr : sw->findByOID(oid);
}

// A null entry is ignored, so the result of a failed lookup can be passed in unchecked.
void VC_ReleaseVolume(VC_Volume* entry) {
  const FSS_Switch* sw = installed.load();
  if (sw != nullptr && entry != nullptr) {
    sw->release(entry);
  }
}

TSK_ReturnStatus VC_UnmountVolume(const FSS_ObjectID* oid) {
  TSK_ReturnStatus status;
  if (KOLM9PKernelFailDue("VC_UnmountVolume", &status)) {
    return status;
  }
  const FSS_Switch* sw = installed.load();
  return sw == nullptr ? TSK_NOT_SUPPORTED : sw->unmount(oid);
}

void OC_ClearAllCachesInt(int flags) {
  const FSS_Switch* sw = installed.load();
  if (sw != nullptr) {
    sw->clearAllCaches(flags);
  }
}

// With no switch this reports success, unlike the reserve and unmount calls, which return
// TSK_NOT_SUPPORTED.
TSK_ReturnStatus OC_FlushAllObjectsInVolumeWithLock(const FSS_ObjectID* oid) {
  const FSS_Switch* sw = installed.load();
  return sw == nullptr ? TSK_OK : sw->flushVolume(oid);
}

TSK_ReturnStatus OC_ReserveVolumeWithLock(const FSS_ObjectID* volumeOid, FSS_Object** volume) {
  TSK_ReturnStatus status;
  if (KOLM9PKernelFailDue("OC_ReserveVolumeWithLock", &status)) {
    return status;
  }
  const FSS_Switch* sw = installed.load();
  return sw == nullptr ? TSK_NOT_SUPPORTED : sw->reserveVolume(volumeOid, volume);
}

void OC_ReleaseVolumeWithLock(FSS_Object* volume) {
  const FSS_Switch* sw = installed.load();
  if (sw != nullptr && volume != nullptr) {
    sw->releaseVolume(volume);
  }
}

TSK_ReturnStatus VCFS_GetVolumeMountPointOID(const FSS_ObjectID* volumeOid, FSS_ObjectID* oid) {
  const FSS_Switch* sw = installed.load();
  return sw == nullptr ? TSK_NOT_SUPPORTED : sw->mountPointOID(volumeOid, oid);
}

// The index isn't checked against the array: the caller must provide at least `index + 1` entries.
TSK_ReturnStatus FSS_FillDirent(FSS_DirEntry* entries, uint32_t index, const char* name,
                                uint32_t fileType, uint64_t uniqueId, uint64_t nextOffset) {
  TSK_ReturnStatus status;
  if (KOLM9PKernelFailDue("FSS_FillDirent", &status)) {
    return status;
  }
  FSS_DirEntry* e = &entries[index];
  size_t length = std::strlen(name);
  // The terminator needs a byte too: a 16-byte field would take 15 characters and refuse 16. The
  // refusal comes before the first write, so the entry keeps its old contents.
  if (length >= sizeof(e->name)) {
    return TSK_BAD_PARAM;
  }
  std::memcpy(e->name, name, length + 1);
  e->fileType = fileType;
  e->uniqueId = uniqueId;
  e->nextOffset = nextOffset;
  return TSK_OK;
}

struct FSS_IOLock {
  std::shared_timed_mutex mutex;
};

FSS_IOLock* FSS_IOLockCreate() { return new FSS_IOLock; }

void FSS_IOLockDestroy(FSS_IOLock* lock) { delete lock; }

// An object without a lock succeeds without locking, and the unlock calls skip it in the same way.
// A timeout of 0 waits without limit. After TSK_TIMEOUT the lock isn't held, so the caller must
// not unlock.
TSK_ReturnStatus FSS_BeginIOShared(FSS_Object* object, uint64_t timeoutMs) {
  if (object->ioLock == nullptr) {
    return TSK_OK;
  }
  if (timeoutMs == 0) {
    object->ioLock->mutex.lock_shared();
    return TSK_OK;
  }
  return object->ioLock->mutex.try_lock_shared_for(std::chrono::milliseconds(timeoutMs))
             ? TSK_OK
             : TSK_TIMEOUT;
}

// Same timeout rules as the shared form, but it also waits for readers to leave. Pair it with
// Mutex_WriteUnlock; Mutex_ReadUnlock releases the shared mode.
TSK_ReturnStatus FSS_BeginIOExclusive(FSS_Object* object, uint64_t timeoutMs) {
  if (object->ioLock == nullptr) {
    return TSK_OK;
  }
  if (timeoutMs == 0) {
    object->ioLock->mutex.lock();
    return TSK_OK;
  }
  return object->ioLock->mutex.try_lock_for(std::chrono::milliseconds(timeoutMs)) ? TSK_OK
                                                                                  : TSK_TIMEOUT;
}

void Mutex_ReadUnlock(FSS_Object* object) {
  if (object->ioLock != nullptr) {
    object->ioLock->mutex.unlock_shared();
  }
}

void Mutex_WriteUnlock(FSS_Object* object) {
  if (object->ioLock != nullptr) {
    object->ioLock->mutex.unlock();
  }
}

uint64_t fssIOSemaTimeoutMs = 30000;

uint32_t World_CurrentStateFlags() { return 0; }

TSK_ReturnStatus BC_GetPageRef() { return TSK_NOT_SUPPORTED; }

TSK_ReturnStatus BC_PutPageRef() { return TSK_NOT_SUPPORTED; }

TSK_ReturnStatus BC_DirtyPage() { return TSK_NOT_SUPPORTED; }

// 64-bit FNV-1a: the byte is mixed in before the multiplication, and overflow wraps modulo 2^64.
// With length 0 `bytes` is never read and the result is the starting constant.
TSK_ReturnStatus tsk_HashBytes(const void* bytes, size_t length, uint64_t* hash) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < length; i++) {
    h = (h ^ p[i]) * 0x100000001b3ULL;
  }
  *hash = h;
  return TSK_OK;
}
