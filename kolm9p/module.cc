/*
 * Brings the module up and down through a table of named steps and holds the global state those
 * steps fill in. Loading runs the rows from top to bottom; unloading, or a failing row, runs the
 * exits of the finished rows from bottom to top. Later rows use what earlier ones stored in
 * `kolm9p`, such as the module ID, the heap and the lock domain, so the order of the rows matters.
 * The remaining functions are helpers for locks, frame logging and the stress options, and rely on
 * the handles set up by those steps.
 */
#include "kolm9p/module.h"

#include <cstdio>

#include "kolm/p9/wire/p9_log.h"
#include "kolm9p/volume.h"

KOLM9PModule kolm9p;

namespace {

constexpr const char* kHeapName = "kolm_9p-heap";
constexpr const char* kLogName = "kolm_9p";
constexpr const char* kDomainName = "kolm_9p-domain";
constexpr const char* kLockName = "kolm_9p-lock";
constexpr uint32_t kModuleLockRank = 1;

TSK_ReturnStatus KOLM9PInitModule() {
  // An empty circular list is a head that points at itself; walks over the volumes stop when they
  // come back to it.
  kolm9p.volumes.prev = &kolm9p.volumes;
  kolm9p.volumes.next = &kolm9p.volumes;
  kolm9p.moduleID = World_GetLastModID();
  return TSK_OK;
}

void KOLM9PExitModule() {}

TSK_ReturnStatus KOLM9PInitHeap() {
  TSK_HeapAllocClass classes[KOLM9P_HEAP_CLASSES];
  KOLM9PHeapClasses(classes);
  uint64_t size = 0;
  TSK_ReturnStatus status = tsk_HeapDetermineMaxSize(classes, KOLM9P_HEAP_CLASSES, &size);
  if (status != TSK_OK) {
    _tsk_WarningMessage("Failed to create heap: %s\n", tsk_StatusToString(status));
    return status;
  }
  uint64_t maximum = KOLM9PHeapMaxSize(size);
  TSK_HeapCreateProps props;
  tsk_NameInitialize(&props.name, kHeapName);
  props.module = kolm9p.moduleID;
  props.kind = TSK_HEAP_DEFAULT;
  // The heap starts at a thirty-second of its maximum: a maximum of 3200 bytes gives 100 to begin
  // with.
  props.initialSize = static_cast<uint32_t>(maximum / 32);
  props.maximumSize = static_cast<uint32_t>(maximum);
  status = tsk_HeapCreate(&props, &kolm9p.heapID);
  if (status != TSK_OK) {
    _tsk_WarningMessage("Failed to create heap: %s\n", tsk_StatusToString(status));
    kolm9p.heapID = nullptr;
    return status;
  }
  status = tsk_ModuleSetHeapID(kolm9p.moduleID, kolm9p.heapID);
  if (status != TSK_OK) {
    _tsk_WarningMessage("Failed to create heap: %s\n", tsk_StatusToString(status));
    // A row that fails isn't marked done and its exit won't run, so it has to undo its own work.
    // Here that means destroying the heap it has just created.
    tsk_HeapDestroy(kolm9p.heapID);
    kolm9p.heapID = nullptr;
  }
  return status;
}

// Volumes still in the list are only reported, never unmounted here.
void KOLM9PExitHeap() {
  // A null link means the list head was never initialized, and there is nothing to walk.
  if (kolm9p.volumes.next != nullptr) {
    for (KOLM9PListLinks* l = kolm9p.volumes.next; l != &kolm9p.volumes; l = l->next) {
      _tsk_WarningMessage("%s is still mounted\n", KOLM9PVolumeLabelOfLinks(l));
    }
  }
  tsk_HeapDestroy(kolm9p.heapID);
  kolm9p.heapID = nullptr;
}

TSK_ReturnStatus KOLM9PInitLog() {
  return tsk_LogRegister(kLogName, kolm9p.moduleID, kolm9p.heapID, &kolm9p.logHandle);
}

void KOLM9PExitLog() {
  tsk_LogUnregister(kolm9p.logHandle);
  kolm9p.logHandle = 0;
}

// Serves as the row's exit and as the undo of a half-finished KOLM9PStressInit. The handle and the
// `created` flag are tested separately because an option may exist without having been opened.
// Both are reset, so a second call does nothing.
void KOLM9PStressCleanup() {
  for (KOLM9PStressOption& option : kolm9pStressOptions) {
    if (option.handle != TSK_INVALID_HANDLE_ID) {
      // The handle is closed before the option behind it is destroyed. Errors are reported and the
      // loop goes on, so one bad option doesn't keep the others from being cleaned up.
      if (tsk_StressOptionClose(option.handle) != TSK_OK) {
        _tsk_WarningMessage("KOLM9PStressCleanup: error closing %s\n", option.name);
      }
      option.handle = TSK_INVALID_HANDLE_ID;
    }
    if (option.created) {
      if (tsk_StressOptionDestroy(option.name) != TSK_OK) {
        _tsk_WarningMessage("KOLM9PStressCleanup: error destroying %s\n", option.name);
      }
      option.created = false;
    }
  }
}

TSK_ReturnStatus KOLM9PStressInit() {
  for (KOLM9PStressOption& option : kolm9pStressOptions) {
    TSK_StressOptionProps props;
    tsk_NameInitialize(&props.name, option.name);
    for (int i = 0; i < 4; i++) {
      props.settings[i] = option.settings[i];
    }
    props.module = kolm9p.moduleID;
    // This is the heap that KOLM9PInitHeap attached to the module, so the heap row has to come
    // first.
    props.heap = tsk_ModuleGetHeapID(kolm9p.moduleID);
    // At most 383 characters are taken from the description, and snprintf bounds the result by the
    // field's size as well.
    std::snprintf(props.description, sizeof(props.description), "%.383s", option.description);
    _tsk_WarningMessage("module = %d, heap = %p.\n\n", props.module,
                        static_cast<void*>(props.heap));
    TSK_ReturnStatus status = tsk_StressOptionCreate(&props);
    if (status != TSK_OK) {
      _tsk_WarningMessage("KOLM9PStressInit: error creating option %s\n", option.name);
    } else {
      // Set before the open is tried, so that the cleanup destroys the option if opening fails.
      option.created = true;
      status = tsk_StressOptionOpen(option.name, &option.handle);
      if (status != TSK_OK) {
        option.handle = TSK_INVALID_HANDLE_ID;
        _tsk_WarningMessage("KOLM9PStressInit: error opening option %s\n", option.name);
      }
    }
    if (status != TSK_OK) {
      _tsk_WarningMessage("KOLM9PStressInit failed: %s\n", tsk_StatusToString(status));
      // Also removes the options that earlier rounds of the loop finished, since the exit of a
      // failed row isn't called.
      KOLM9PStressCleanup();
      return status;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLM9PInitLock() {
  TSK_ReturnStatus status =
      tsk_LockDomainCreate(kDomainName, kolm9p.moduleID, kolm9p.heapID, &kolm9p.lockDomain);
  if (status != TSK_OK) {
    _tsk_WarningMessage("Lock domain creation failed: %s\n", tsk_StatusToString(status));
    kolm9p.lockDomain = TSK_INVALID_HANDLE_ID;
    return status;
  }
  // KOLM9PLockCreate reads `kolm9p.lockDomain`, so the domain must exist by now. If the lock
  // fails, the domain is destroyed again.
  status = KOLM9PLockCreate(kLockName, kModuleLockRank, &kolm9p.lock);
  if (status != TSK_OK) {
    tsk_LockDomainDestroy(kolm9p.lockDomain);
    kolm9p.lockDomain = TSK_INVALID_HANDLE_ID;
  }
  return status;
}

// The lock belongs to the domain and goes first.
void KOLM9PExitLock() {
  tsk_SpinlockDestroy(kolm9p.lock);
  kolm9p.lock = TSK_INVALID_HANDLE_ID;
  tsk_LockDomainDestroy(kolm9p.lockDomain);
  kolm9p.lockDomain = TSK_INVALID_HANDLE_ID;
}

TSK_ReturnStatus KOLM9PInitServiceID() { return tsk_ServiceGetID("scsi", &kolm9p.serviceID); }

TSK_ReturnStatus KOLM9PInitFS() { return FSS_RegisterFS(&p9FSOps, kolm9p.moduleID, KOLM9P_FS_ID); }

void KOLM9PExitFS() { FSS_UnregisterFS(&p9FSOps, kolm9p.moduleID); }

}  // namespace

// The file system is registered last and so unregistered first: it is announced once the heap, log
// and locks exist, and withdrawn before they go away. The service ID row acquires nothing that its
// exit would have to return, hence the null.
KOLM9PModuleInitRow moduleTableInit[KOLM9P_MODULE_INIT_ROWS] = {
    {"module", KOLM9PInitModule, KOLM9PExitModule, 0},
    {"heap", KOLM9PInitHeap, KOLM9PExitHeap, 0},
    {"log component", KOLM9PInitLog, KOLM9PExitLog, 0},
    {"stress", KOLM9PStressInit, KOLM9PStressCleanup, 0},
    {"lock", KOLM9PInitLock, KOLM9PExitLock, 0},
    {"serviceID", KOLM9PInitServiceID, nullptr, 0},
    {"file-system", KOLM9PInitFS, KOLM9PExitFS, 0},
};

// The position in this array is the index that the KOLM9PStress accessors take, so reordering the
// entries changes which option a caller reaches. The last two fields are run-time state and start
// as not created and not open.
KOLM9PStressOption kolm9pStressOptions[KOLM9P_STRESS_OPTIONS] = {
    {"Kolm9pFidAllocFail",
     {0, 1, 1, 0},
     "Inject fid allocation failure in KOLM9PVolumeFidAlloc",
     false,
     TSK_INVALID_HANDLE_ID},
    {"Kolm9pFsOpenFail",
     {0, 1, 1, 0},
     "Inject open failure in KOLM9POpen",
     false,
     TSK_INVALID_HANDLE_ID},
};

// The hash and volume entries are computed, so they follow changes to those structures; the other
// sizes are fixed numbers that must be kept up by hand.
void KOLM9PHeapClasses(TSK_HeapAllocClass classes[KOLM9P_HEAP_CLASSES]) {
  classes[0] = {136, 32};
  classes[1] = {8200, 64};
  classes[2] = {static_cast<uint32_t>(tsk_HashGetAllocSize(128)), 64};
  classes[3] = {static_cast<uint32_t>(sizeof(KOLM9PVolume)), 32};
  classes[4] = {2048, 4096};
}

// Adds a fifth to the size the classes need, rounding down: 1000 gives 120000, then 30000, then
// 1200.
uint64_t KOLM9PHeapMaxSize(uint64_t classesSize) { return ((classesSize * 120) / 4) / 25; }

TSK_ReturnStatus KOLM9P_Init() {
  // Clears marks left by an earlier load, so that a failure now can't run the exit of a row that
  // this load never reached.
  for (KOLM9PModuleInitRow& row : moduleTableInit) {
    row.done = 0;
  }
  for (KOLM9PModuleInitRow& row : moduleTableInit) {
    if (row.init != nullptr) {
      _tsk_LogMessage("Initializing %s.\n", row.name);
      TSK_ReturnStatus status = row.init();
      if (status != TSK_OK) {
        _tsk_WarningMessage("Failed to initialize %s: %s\n", row.name, tsk_StatusToString(status));
        // The failing row still has `done` at 0, so the exits run just for the rows before it.
        KOLM9PModuleExit();
        return status;
      }
    }
    // Reached by a row without an init function too; its exit, if it has one, then still runs.
    row.done = 1;
  }
  return TSK_OK;
}

// Runs in reverse so that a row's exit can still use what earlier rows set up: stress options, for
// example, are destroyed while their heap exists.
void KOLM9PModuleExit() {
  for (int i = KOLM9P_MODULE_INIT_ROWS - 1; i >= 0; i--) {
    KOLM9PModuleInitRow& row = moduleTableInit[i];
    if (row.exit != nullptr && row.done) {
      _tsk_LogMessage("Deinitializing %s.\n", row.name);
      row.exit();
    }
  }
}

void KOLM9P_Exit() { KOLM9PModuleExit(); }

// Turns the status into the loader's convention, where 0 means loaded and anything else is a
// failure.
int init_module() { return KOLM9P_Init() == TSK_OK ? 0 : 1; }

void cleanup_module() { KOLM9P_Exit(); }

// Usable once the heap and the lock domain exist, since it takes both from `kolm9p`. The lock
// starts out as the invalid handle, so a caller has a defined value before the creation is tried.
TSK_ReturnStatus KOLM9PLockCreate(const char* name, uint32_t rank, TSK_SpinlockHandle* lock) {
  *lock = TSK_INVALID_HANDLE_ID;
  TSK_SpinlockProps props;
  tsk_NameInitialize(&props.name, name);
  props.module = kolm9p.moduleID;
  props.heap = kolm9p.heapID;
  props.domain = kolm9p.lockDomain;
  props.rank = rank;
  return tsk_SpinlockCreate(&props, lock);
}

void KOLM9PLogFrame(const P9CmdDesc* desc, const char* prefix) {
  // Tested before formatting, so that frames cost almost nothing while logging is off.
  if (tsk_LogGetCurrentLogLevel(kolm9p.logHandle) <= 0) {
    return;
  }
  char line[P9_LOG_LINE_SIZE];
  P9CmdFormat(desc, prefix, line, sizeof(line));
  _tsk_Log(kolm9p.logHandle, "%s\n", line);
}

void KOLM9PBacktraceAt(int line, const char* function) {
  _tsk_LogMessage("9p: %d: : %s\n", line, function);
  Log_Backtrace();
}

// This and the accessors below use the index unchecked: it must be at least 0 and below
// KOLM9P_STRESS_OPTIONS, and the option must be open, which holds between the stress row's init
// and its exit.
uint32_t KOLM9PStressValue(int index) {
  return tsk_StressOptionValue(kolm9pStressOptions[index].handle);
}

bool KOLM9PStressCounter(int index) {
  return tsk_StressOptionCounter(kolm9pStressOptions[index].handle);
}

uint32_t KOLM9PStressRandValue(int index) {
  return tsk_StressOptionRandValue(kolm9pStressOptions[index].handle);
}

// The value stored in `saved` is what KOLM9PStressRestore takes back for the same index.
TSK_ReturnStatus KOLM9PStressSuspend(int index, uint32_t* saved) {
  return tsk_StressOptionSuspend(kolm9pStressOptions[index].handle, saved);
}

TSK_ReturnStatus KOLM9PStressRestore(int index, uint32_t saved) {
  return tsk_StressOptionRestore(kolm9pStressOptions[index].handle, saved);
}

TSK_ReturnStatus KOLM9PStressSet(int index, uint32_t value) {
  return tsk_StressOptionSet(kolm9pStressOptions[index].handle, value);
}
