// The 9P client module's once-per-load state: the record `kolm9p`, the
// ordered table of initialisation steps and its unwinding, the heap, the log
// component and its line macros, the stress options and the module spin lock.
// Loading and unloading run on one thread; the volume list is guarded by the
// module spin lock.
#pragma once

#include <cstdint>

#include "kolm9p/kernel_services.h"

// A link pair of a circular doubly linked list; a head links to itself when
// the list is empty.
struct KOLM9PListLinks {
  KOLM9PListLinks* prev;
  KOLM9PListLinks* next;
};

struct KOLM9PModule {
  TSK_HeapID heapID = nullptr;
  TSK_ModuleID moduleID = TSK_INVALID_MODULE_ID;
  TSK_LogHandle logHandle = 0;
  TSK_LockDomainID lockDomain = TSK_INVALID_HANDLE_ID;
  TSK_SpinlockHandle lock = TSK_INVALID_HANDLE_ID;
  TSK_ServiceID serviceID = 0;
  KOLM9PListLinks volumes = {nullptr, nullptr};
};
extern KOLM9PModule kolm9p;

// Component lines: the prefix "%s: %s:%d: " (component, function, line),
// then the text.
#define KOLM9P_LOG(fmt, ...)                                                                \
  _tsk_Log(kolm9p.logHandle, "%s: %s:%d: " fmt, tsk_LogGetName(kolm9p.logHandle), __func__, \
           __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define KOLM9P_WARN(fmt, ...)                                                                   \
  _tsk_Warning(kolm9p.logHandle, "%s: %s:%d: " fmt, tsk_LogGetName(kolm9p.logHandle), __func__, \
               __LINE__ __VA_OPT__(, ) __VA_ARGS__)

struct P9CmdDesc;
// Writes a whole 9P message to the component behind `prefix` ("TX:" or
// "RX:") when the component's level is above 0.
void KOLM9PLogFrame(const P9CmdDesc* desc, const char* prefix);

struct KOLM9PModuleInitRow {
  const char* name;
  TSK_ReturnStatus (*init)();
  void (*exit)();
  uint8_t done;
};
constexpr int KOLM9P_MODULE_INIT_ROWS = 7;
extern KOLM9PModuleInitRow moduleTableInit[KOLM9P_MODULE_INIT_ROWS];

struct KOLM9PStressOption {
  const char* name;
  uint32_t settings[4];
  const char* description;
  bool created;
  TSK_StressOptionHandle handle;
};
enum KOLM9PStressIndex : int {
  KOLM9P_STRESS_FID_ALLOC_FAIL = 0,
  KOLM9P_STRESS_FS_OPEN_FAIL = 1,
  KOLM9P_STRESS_OPTIONS = 2,
};
extern KOLM9PStressOption kolm9pStressOptions[KOLM9P_STRESS_OPTIONS];

// The kernel's load and unload entries: 0 or 1.
int init_module();
void cleanup_module();
TSK_ReturnStatus KOLM9P_Init();
void KOLM9P_Exit();
// Runs the exits of the done rows, last row first.
void KOLM9PModuleExit();

// A spin lock of the module's domain; *lock is all ones unless it succeeds.
TSK_ReturnStatus KOLM9PLockCreate(const char* name, uint32_t rank, TSK_SpinlockHandle* lock);
// "9p: %d: : %s\n", then a back trace of the calling thread.
#define KOLM9P_Backtrace(function) KOLM9PBacktraceAt(__LINE__, function)
void KOLM9PBacktraceAt(int line, const char* function);

uint32_t KOLM9PStressValue(int index);
bool KOLM9PStressCounter(int index);
uint32_t KOLM9PStressRandValue(int index);
TSK_ReturnStatus KOLM9PStressSuspend(int index, uint32_t* saved);
TSK_ReturnStatus KOLM9PStressRestore(int index, uint32_t saved);
TSK_ReturnStatus KOLM9PStressSet(int index, uint32_t value);

// The file-system table registered as "9P" and its identifier.
constexpr uint32_t KOLM9P_FS_ID = 0x9B9B;
extern const FSS_FSOps p9FSOps;

// The heap's allocation classes (size, count), in sizing order.
constexpr int KOLM9P_HEAP_CLASSES = 5;
void KOLM9PHeapClasses(TSK_HeapAllocClass classes[KOLM9P_HEAP_CLASSES]);
// Maximum heap size for the classes' size S: S × 120 / 100.
uint64_t KOLM9PHeapMaxSize(uint64_t classesSize);
