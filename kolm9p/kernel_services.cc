/*
 * Models in one process the kernel services a module calls: size-limited heaps, log components,
 * stress options, ranked spin locks and a registry of file systems. The shared state is one Kernel
 * object reached through K(); helpers ending in Locked expect its mutex to be held already. Log
 * components, lock domains, spin locks and stress options each charge a block to the heap their
 * creator names, so that heap cannot be destroyed before they are. Failures armed by the tsk_Test
 * calls are met before the chosen call changes any object. The spin locks a thread holds are
 * recorded per thread, to check rank order and sleeping calls.
 */
#include "kolm9p/kernel_services.h"

#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kolm/runtime/settings.h"
#include "kolm9p/kernel_internal.h"

namespace {

// Each allocation carries this header: its size and the heap that owns it.
struct AllocHeader {
  // The whole charge, rounding and header included, so that a free gives back exactly what the
  // allocation took from the heap's limit.
  uint64_t size;
  TSK_Heap* heap;
};
// The caller's pointer lies this far behind malloc's, so a multiple of 16 preserves a 16-byte
// alignment.
constexpr size_t kAllocHeaderSize = 16;
static_assert(sizeof(AllocHeader) == kAllocHeaderSize);

// A heap allocation is rounded up to 16 bytes and carries its header; the
// sizing of tsk_HeapDetermineMaxSize counts the same.
uint64_t ChargeOf(uint64_t size) { return ((size + 15) & ~uint64_t{15}) + kAllocHeaderSize; }

struct LogComponent {
  std::string name;
  TSK_HeapID heap;
  void* charge;
  int level;
};

struct LockDomain {
  std::string name;
  TSK_HeapID heap;
  void* charge;
};

struct Spinlock {
  std::string name;
  TSK_HeapID heap;
  void* charge;
  TSK_LockDomainID domain;
  uint32_t rank;
  std::mutex mutex;
};

// A `value` of 0 switches the option off. `calls` advances only in tsk_StressOptionCounter while
// the option is on, and `opens` counts the handles that keep it from being destroyed.
struct StressOption {
  TSK_StressOptionProps props;
  void* charge;
  uint32_t value;
  uint64_t calls;
  int opens;
};

struct Failure {
  TSK_ReturnStatus status;
  // Calls left up to and including the one that fails; 1 means the next call.
  int countdown;
};

// The kernel's state; one lock over all of it (spin locks themselves are
// taken outside it) but the spin-lock table, which every lock and unlock
// reads: it has a reader-writer lock of its own, taken after `mutex`.
struct Kernel {
  std::mutex mutex;
  std::shared_mutex spinlockTable;
  // Nothing here changes it, so the current module is always 1.
  TSK_ModuleID lastModID = 1;
  std::map<TSK_ModuleID, TSK_HeapID> moduleHeaps;
  std::map<TSK_ModuleID, int> moduleUses;
  std::set<TSK_Heap*> heaps;
  std::map<uint32_t, LogComponent> logs;
  std::map<uint32_t, LockDomain> domains;
  // Changed with both `mutex` and `spinlockTable` held, so holding either one is enough to read
  // it.
  std::map<uint32_t, Spinlock*> spinlocks;
  std::map<std::string, StressOption> stress;
  std::map<uint32_t, std::string> stressHandles;
  std::map<std::string, const FSS_FSOps*> fileSystems;
  // One counter serves log components, lock domains, spin locks and stress handles, so an id of
  // one kind is not also in use for another. It starts at 1, which leaves 0 free as the "no
  // component" answer of tsk_LogRegister.
  uint32_t nextId = 1;
  std::map<std::string, Failure> failures;
  // failures.size(), read without the lock by the calls' fail checks.
  std::atomic<size_t> armedFailures{0};
  // Allocations left up to and including the one that fails; 0 means none is armed.
  int allocCountdown = 0;
  uint64_t largestAlloc = 0;
  // The fixed seed gives the same sequence of numbers in each run.
  std::minstd_rand random{1};
};

// Made on first use and never deleted, so threads and static destructors that run late in the
// process can still use it.
Kernel& K() {
  static Kernel* kernel = new Kernel;
  return *kernel;
}

}  // namespace

struct TSK_Heap {
  std::string name;
  TSK_ModuleID module;
  // Limits the sum of the charges, not of the requested sizes.
  uint64_t maximumSize;
  uint64_t liveBytes = 0;
};

namespace {

// True when a test armed a failure of `call` that is due now.
// REQUIRES: K().mutex held.
bool FailDueLocked(const char* call, TSK_ReturnStatus* status) {
  // Armed with a countdown of 3, the first two calls lower it to 2 and 1 and proceed; the third
  // reaches 0 and fails. The entry is then erased, so a failure strikes once.
  auto it = K().failures.find(call);
  if (it == K().failures.end() || --it->second.countdown > 0) {
    return false;
  }
  *status = it->second.status;
  K().failures.erase(it);
  K().armedFailures = K().failures.size();
  return true;
}

// Returns from the enclosing function, which must therefore hold the kernel's mutex through a
// guard and return a TSK_ReturnStatus. Place it after the output is reset and before anything is
// allocated or stored.
#define TSK_FAIL_POINT(call)               \
  do {                                     \
    TSK_ReturnStatus injected_;            \
    if (FailDueLocked(call, &injected_)) { \
      return injected_;                    \
    }                                      \
  } while (0)

// REQUIRES: K().mutex held.
void* HeapAllocLocked(TSK_HeapID heap, size_t size) {
  if (heap == nullptr || K().heaps.count(heap) == 0) {
    return nullptr;
  }
  // Counts allocations on any live heap, the charges of kernel objects included. A null or unknown
  // heap was turned away above and does not use up the countdown.
  if (K().allocCountdown > 0 && --K().allocCountdown == 0) {
    return nullptr;
  }
  // Recorded before the limit is checked, so a request refused for its size still shows in
  // tsk_TestLargestAllocation.
  K().largestAlloc = std::max<uint64_t>(K().largestAlloc, size);
  uint64_t charge = ChargeOf(size);
  // The size is compared first because the charge of a huge one wraps: 2^64 - 1 would round to 0
  // and be charged 16. With a limit of 256, two allocations of 100 bytes fit exactly, at 128 each,
  // and a third is refused.
  if (size > heap->maximumSize || heap->liveBytes + charge > heap->maximumSize) {
    return nullptr;
  }
  void* raw = std::malloc(charge);
  if (raw == nullptr) {
    return nullptr;
  }
  auto* header = static_cast<AllocHeader*>(raw);
  header->size = charge;
  header->heap = heap;
  heap->liveBytes += charge;
  return static_cast<char*>(raw) + kAllocHeaderSize;
}

// REQUIRES: K().mutex held.
void HeapFreeLocked(TSK_HeapID heap, void* mem) {
  if (mem == nullptr) {
    return;
  }
  auto* header = reinterpret_cast<AllocHeader*>(static_cast<char*>(mem) - kAllocHeaderSize);
  // `mem` must have come from HeapAllocLocked, since the owner is read from the 16 bytes before
  // it. Freeing through another heap would corrupt both byte counts.
  if (header->heap != heap) {
    Panic("tsk_HeapFree: %p does not belong to heap %p\n", mem, static_cast<void*>(heap));
  }
  heap->liveBytes -= header->size;
  std::free(header);
}

// Kernel objects made for a module take this much of its heap.
constexpr size_t kObjectCharge = 64;

// Ranks held by the calling thread: (domain, rank) per spin lock, in order.
thread_local std::vector<std::pair<TSK_LockDomainID, uint32_t>> heldLocks;

void LogLine(int level, TSK_LogHandle handle, const char* fmt, va_list ap) {
  (void)handle;
  LogV(level, fmt, ap);
}

}  // namespace

void tsk_NameInitialize(TSK_Name* name, const char* text) {
  // A longer text is cut to fit, and the result is terminated either way.
  std::snprintf(name->string, sizeof(name->string), "%s", text);
}

const char* tsk_StatusToString(TSK_ReturnStatus status) { return TSK_ReturnStatusToString(status); }

TSK_ModuleID World_GetLastModID() {
  std::lock_guard<std::mutex> lock(K().mutex);
  return K().lastModID;
}

TSK_ModuleID tsk_ModuleCurrentID() { return World_GetLastModID(); }

TSK_ReturnStatus tsk_ModuleSetHeapID(TSK_ModuleID module, TSK_HeapID heap) {
  std::lock_guard<std::mutex> lock(K().mutex);
  TSK_FAIL_POINT("tsk_ModuleSetHeapID");
  // A null heap clears the module's entry, after which tsk_ModuleGetHeapID answers null.
  if (heap == nullptr) {
    K().moduleHeaps.erase(module);
  } else {
    K().moduleHeaps[module] = heap;
  }
  return TSK_OK;
}

TSK_HeapID tsk_ModuleGetHeapID(TSK_ModuleID module) {
  std::lock_guard<std::mutex> lock(K().mutex);
  auto it = K().moduleHeaps.find(module);
  return it == K().moduleHeaps.end() ? nullptr : it->second;
}

void tsk_ModuleIncUseCount(TSK_ModuleID module) {
  std::lock_guard<std::mutex> lock(K().mutex);
  ++K().moduleUses[module];
}

void tsk_ModuleDecUseCount(TSK_ModuleID module) {
  std::lock_guard<std::mutex> lock(K().mutex);
  if (--K().moduleUses[module] < 0) {
    Panic("tsk_ModuleDecUseCount: module %d has no use count\n", module);
  }
}

TSK_ReturnStatus tsk_HeapDetermineMaxSize(const TSK_HeapAllocClass* classes, size_t n,
                                          uint64_t* size) {
  std::lock_guard<std::mutex> lock(K().mutex);
  TSK_FAIL_POINT("tsk_HeapDetermineMaxSize");
  uint64_t total = 0;
  for (size_t i = 0; i < n; i++) {
    // A class of 3 allocations of 100 bytes adds (112 + 16) * 3 = 384. A heap of the resulting
    // size holds all the classes at their full counts at once.
    total += ChargeOf(classes[i].size) * classes[i].count;
  }
  *size = total;
  return TSK_OK;
}

TSK_ReturnStatus tsk_HeapCreate(const TSK_HeapCreateProps* props, TSK_HeapID* heap) {
  std::lock_guard<std::mutex> lock(K().mutex);
  *heap = nullptr;
  TSK_FAIL_POINT("tsk_HeapCreate");
  // initialSize is only checked here; no memory is set aside for it.
  if (props->maximumSize == 0 || props->initialSize > props->maximumSize) {
    return TSK_BAD_PARAM;
  }
  auto* h = new TSK_Heap;
  h->name = props->name.string;
  h->module = props->module;
  h->maximumSize = props->maximumSize;
  K().heaps.insert(h);
  *heap = h;
  return TSK_OK;
}

TSK_ReturnStatus tsk_HeapDestroy(TSK_HeapID heap) {
  std::lock_guard<std::mutex> lock(K().mutex);
  TSK_FAIL_POINT("tsk_HeapDestroy");
  if (K().heaps.count(heap) == 0) {
    return TSK_INVALID_HANDLE;
  }
  // TSK_BUSY leaves the heap as it was, so the call can be repeated once the remaining blocks are
  // freed.
  if (heap->liveBytes != 0) {
    Warning("tsk_HeapDestroy: heap %s still has %lu live bytes\n", heap->name.c_str(),
            static_cast<unsigned long>(heap->liveBytes));
    return TSK_BUSY;
  }
  // Without this a module could still be handed the deleted heap by tsk_ModuleGetHeapID.
  for (auto it = K().moduleHeaps.begin(); it != K().moduleHeaps.end();) {
    it = it->second == heap ? K().moduleHeaps.erase(it) : std::next(it);
  }
  K().heaps.erase(heap);
  delete heap;
  return TSK_OK;
}

void* tsk_HeapAlloc(TSK_HeapID heap, size_t size) {
  std::lock_guard<std::mutex> lock(K().mutex);
  return HeapAllocLocked(heap, size);
}

void* tsk_HeapAllocWithRA(TSK_HeapID heap, size_t size, void* ra) {
  (void)ra;
  return tsk_HeapAlloc(heap, size);
}

void tsk_HeapFree(TSK_HeapID heap, void* mem) {
  std::lock_guard<std::mutex> lock(K().mutex);
  HeapFreeLocked(heap, mem);
}

uint64_t tsk_HeapLiveBytes(TSK_HeapID heap) {
  std::lock_guard<std::mutex> lock(K().mutex);
  return K().heaps.count(heap) != 0 ? heap->liveBytes : 0;
}

size_t tsk_HashGetAllocSize(uint32_t entries) { return 64 + size_t{entries} * 16; }

TSK_ReturnStatus tsk_LogRegister(const char* name, TSK_ModuleID module, TSK_HeapID heap,
                                 TSK_LogHandle* handle) {
  int64_t level = 0;
  // Read before the lock is taken, so no settings code runs under the kernel's mutex. A component
  // named "abc" reads the key "abc.logLevel".
  KOLMSettings_Get()->GetInt64(std::string(name) + ".logLevel", &level);
  std::lock_guard<std::mutex> lock(K().mutex);
  *handle = 0;
  TSK_FAIL_POINT("tsk_LogRegister");
  // With its header this takes 80 bytes of the heap until tsk_LogUnregister returns them.
  void* charge = HeapAllocLocked(heap, kObjectCharge);
  if (charge == nullptr) {
    return TSK_NO_MEMORY;
  }
  uint32_t id = K().nextId++;
  K().logs[id] = LogComponent{name, heap, charge, static_cast<int>(level)};
  *handle = id;
  return TSK_OK;
}

void tsk_LogUnregister(TSK_LogHandle handle) {
  std::lock_guard<std::mutex> lock(K().mutex);
  auto it = K().logs.find(handle);
  if (it != K().logs.end()) {
    HeapFreeLocked(it->second.heap, it->second.charge);
    K().logs.erase(it);
  }
}

const char* tsk_LogGetName(TSK_LogHandle handle) {
  std::lock_guard<std::mutex> lock(K().mutex);
  auto it = K().logs.find(handle);
  // The names live as long as their component; a line written after the
  // unregistration has no name.
  return it == K().logs.end() ? "" : it->second.name.c_str();
}

int tsk_LogGetCurrentLogLevel(TSK_LogHandle handle) {
  std::lock_guard<std::mutex> lock(K().mutex);
  auto it = K().logs.find(handle);
  return it == K().logs.end() ? 0 : it->second.level;
}

void tsk_LogSetCurrentLogLevel(TSK_LogHandle handle, int level) {
  std::lock_guard<std::mutex> lock(K().mutex);
  auto it = K().logs.find(handle);
  if (it != K().logs.end()) {
    it->second.level = level;
  }
}

void _tsk_Log(TSK_LogHandle handle, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The component's own log level is not consulted here; the line goes out at info level whatever
  // it is.
  LogLine(KOLM_LOG_INFO, handle, fmt, ap);
  va_end(ap);
}

void _tsk_Warning(TSK_LogHandle handle, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogLine(KOLM_LOG_WARNING, handle, fmt, ap);
  va_end(ap);
}

void _tsk_LogMessage(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogV(KOLM_LOG_INFO, fmt, ap);
  va_end(ap);
}

void _tsk_WarningMessage(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogV(KOLM_LOG_WARNING, fmt, ap);
  va_end(ap);
}

void Log_Backtrace() {
  void* frames[32];
  int n = backtrace(frames, 32);
  // The names come as one malloc block, so the single free below releases them all. On failure the
  // result is null; the frames are then printed as "?" and the free does nothing.
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n; i++) {
    Log("  [%d] %s\n", i, names != nullptr ? names[i] : "?");
  }
  std::free(names);
}

TSK_ReturnStatus tsk_StressOptionCreate(const TSK_StressOptionProps* props) {
  std::lock_guard<std::mutex> lock(K().mutex);
  TSK_FAIL_POINT("tsk_StressOptionCreate");
  std::string name = props->name.string;
  if (K().stress.count(name) != 0) {
    return TSK_EXISTS;
  }
  void* charge = HeapAllocLocked(props->heap, kObjectCharge);
  if (charge == nullptr) {
    return TSK_NO_MEMORY;
  }
  StressOption option{*props, charge, props->settings[0], 0, 0};
  // The description is copied from the caller's props and may fill its array, so the last byte is
  // forced to end it.
  option.props.description[TSK_STRESS_DESCRIPTION_LENGTH - 1] = '\0';
  K().stress.emplace(name, option);
  return TSK_OK;
}

TSK_ReturnStatus tsk_StressOptionDestroy(const char* name) {
  std::lock_guard<std::mutex> lock(K().mutex);
  TSK_FAIL_POINT("tsk_StressOptionDestroy");
  auto it = K().stress.find(name);
  if (it == K().stress.end()) {
    return TSK_NOT_FOUND;
  }
  // Handles find their option by name, so the option has to stay until the last of them is closed.
  if (it->second.opens != 0) {
    return TSK_BUSY;
  }
  HeapFreeLocked(it->second.props.heap, it->second.charge);
  K().stress.erase(it);
  return TSK_OK;
}

TSK_ReturnStatus tsk_StressOptionOpen(const char* name, TSK_StressOptionHandle* handle) {
  std::lock_guard<std::mutex> lock(K().mutex);
  *handle = TSK_INVALID_HANDLE_ID;
  TSK_FAIL_POINT("tsk_StressOptionOpen");
  auto it = K().stress.find(name);
  if (it == K().stress.end()) {
    return TSK_NOT_FOUND;
  }
  it->second.opens++;
  uint32_t id = K().nextId++;
  // Handles opened under one name share that option's value and call count.
  K().stressHandles[id] = name;
  *handle = id;
  return TSK_OK;
}

namespace {

// REQUIRES: K().mutex held.
StressOption* StressOfLocked(TSK_StressOptionHandle handle) {
  auto it = K().stressHandles.find(handle);
  if (it == K().stressHandles.end()) {
    return nullptr;
  }
  auto option = K().stress.find(it->second);
  return option == K().stress.end() ? nullptr : &option->second;
}

}  // namespace

TSK_ReturnStatus tsk_StressOptionClose(TSK_StressOptionHandle handle) {
  std::lock_guard<std::mutex> lock(K().mutex);
  TSK_FAIL_POINT("tsk_StressOptionClose");
  StressOption* option = StressOfLocked(handle);
  if (option == nullptr) {
    return TSK_INVALID_HANDLE;
  }
  option->opens--;
  K().stressHandles.erase(handle);
  return TSK_OK;
}

uint32_t tsk_StressOptionValue(TSK_StressOptionHandle handle) {
  std::lock_guard<std::mutex> lock(K().mutex);
  StressOption* option = StressOfLocked(handle);
  return option == nullptr ? 0 : option->value;
}

bool tsk_StressOptionCounter(TSK_StressOptionHandle handle) {
  std::lock_guard<std::mutex> lock(K().mutex);
  StressOption* option = StressOfLocked(handle);
  if (option == nullptr || option->value == 0) {
    return false;
  }
  // With a value of 3, calls 3, 6 and 9 answer true; with 1 each call does. The count is shared by
  // all handles of the option.
  return ++option->calls % option->value == 0;
}

uint32_t tsk_StressOptionRandValue(TSK_StressOptionHandle handle) {
  std::lock_guard<std::mutex> lock(K().mutex);
  StressOption* option = StressOfLocked(handle);
  if (option == nullptr || option->value == 0) {
    return 0;
  }
  // The result lies between 0 and value - 1, so a value of 1 gives 0, the same answer as an option
  // that is off.
  return static_cast<uint32_t>(K().random() % option->value);
}

TSK_ReturnStatus tsk_StressOptionSuspend(TSK_StressOptionHandle handle, uint32_t* saved) {
  std::lock_guard<std::mutex> lock(K().mutex);
  StressOption* option = StressOfLocked(handle);
  if (option == nullptr) {
    return TSK_INVALID_HANDLE;
  }
  *saved = option->value;
  // Only the value is cleared; the call count stays, and tsk_StressOptionRestore leaves it alone
  // too, so the counter goes on where it stopped. A second suspend before the restore would save
  // 0, so the first saved value is the one to keep.
  option->value = 0;
  return TSK_OK;
}

TSK_ReturnStatus tsk_StressOptionRestore(TSK_StressOptionHandle handle, uint32_t saved) {
  std::lock_guard<std::mutex> lock(K().mutex);
  StressOption* option = StressOfLocked(handle);
  if (option == nullptr) {
    return TSK_INVALID_HANDLE;
  }
  option->value = saved;
  return TSK_OK;
}

TSK_ReturnStatus tsk_StressOptionSet(TSK_StressOptionHandle handle, uint32_t value) {
  std::lock_guard<std::mutex> lock(K().mutex);
  StressOption* option = StressOfLocked(handle);
  if (option == nullptr) {
    return TSK_INVALID_HANDLE;
  }
  option->value = value;
  // A new value starts a new count: after setting 5, the fifth counter call is the first to answer
  // true.
  option->calls = 0;
  return TSK_OK;
}

TSK_ReturnStatus tsk_StressOptionSetByName(const char* name, uint32_t value) {
  std::lock_guard<std::mutex> lock(K().mutex);
  auto it = K().stress.find(name);
  if (it == K().stress.end()) {
    return TSK_NOT_FOUND;
  }
  it->second.value = value;
  it->second.calls = 0;
  return TSK_OK;
}

TSK_ReturnStatus tsk_LockDomainCreate(const char* name, TSK_ModuleID module, TSK_HeapID heap,
                                      TSK_LockDomainID* domain) {
  std::lock_guard<std::mutex> lock(K().mutex);
  *domain = TSK_INVALID_HANDLE_ID;
  TSK_FAIL_POINT("tsk_LockDomainCreate");
  void* charge = HeapAllocLocked(heap, kObjectCharge);
  if (charge == nullptr) {
    return TSK_NO_MEMORY;
  }
  uint32_t id = K().nextId++;
  K().domains[id] = LockDomain{name, heap, charge};
  *domain = id;
  return TSK_OK;
}

void tsk_LockDomainDestroy(TSK_LockDomainID domain) {
  std::lock_guard<std::mutex> lock(K().mutex);
  auto it = K().domains.find(domain);
  if (it == K().domains.end()) {
    return;
  }
  // Taken after the kernel's mutex, as everywhere that needs both; the opposite order could
  // deadlock.
  std::shared_lock<std::shared_mutex> table(K().spinlockTable);
  for (const auto& [id, spinlock] : K().spinlocks) {
    // A spin lock's rank has meaning only within its domain, so the locks have to be destroyed
    // before the domain is.
    if (spinlock->domain == domain) {
      Panic("tsk_LockDomainDestroy: %s still holds spin lock %s\n", it->second.name.c_str(),
            spinlock->name.c_str());
    }
  }
  HeapFreeLocked(it->second.heap, it->second.charge);
  K().domains.erase(it);
}

TSK_ReturnStatus tsk_SpinlockCreate(const TSK_SpinlockProps* props, TSK_SpinlockHandle* lock) {
  std::lock_guard<std::mutex> guard(K().mutex);
  *lock = TSK_INVALID_HANDLE_ID;
  TSK_FAIL_POINT("tsk_SpinlockCreate");
  if (K().domains.count(props->domain) == 0) {
    return TSK_INVALID_HANDLE;
  }
  void* charge = HeapAllocLocked(props->heap, kObjectCharge);
  if (charge == nullptr) {
    return TSK_NO_MEMORY;
  }
  auto* spinlock = new Spinlock;
  spinlock->name = props->name.string;
  spinlock->heap = props->heap;
  spinlock->charge = charge;
  spinlock->domain = props->domain;
  spinlock->rank = props->rank;
  uint32_t id = K().nextId++;
  // Taken only once the spin lock is filled in, so a reader of the table never finds an unfinished
  // one and waits only for the insertion.
  std::unique_lock<std::shared_mutex> table(K().spinlockTable);
  K().spinlocks[id] = spinlock;
  *lock = id;
  return TSK_OK;
}

// No thread may hold or wait for the lock at this point, since destroying a locked std::mutex is
// undefined. An unknown id is ignored.
void tsk_SpinlockDestroy(TSK_SpinlockHandle lock) {
  std::lock_guard<std::mutex> guard(K().mutex);
  std::unique_lock<std::shared_mutex> table(K().spinlockTable);
  auto it = K().spinlocks.find(lock);
  if (it == K().spinlocks.end()) {
    return;
  }
  HeapFreeLocked(it->second->heap, it->second->charge);
  delete it->second;
  K().spinlocks.erase(it);
}

namespace {

Spinlock* SpinlockOf(TSK_SpinlockHandle lock) {
  std::shared_lock<std::shared_mutex> table(K().spinlockTable);
  auto it = K().spinlocks.find(lock);
  if (it == K().spinlocks.end()) {
    Panic("spin lock %u does not exist\n", lock);
  }
  return it->second;
}

}  // namespace

void tsk_SpinlockLock(TSK_SpinlockHandle lock) {
  Spinlock* spinlock = SpinlockOf(lock);
  for (const auto& [domain, rank] : heldLocks) {
    // Ranks must rise strictly within a domain: holding rank 2, a thread may take 3 but not 2 or
    // 1. This also catches a thread taking the same lock twice. Locks of different domains are not
    // compared. The check comes before the wait for the mutex, so a wrong order is reported rather
    // than left to deadlock.
    if (domain == spinlock->domain && rank >= spinlock->rank) {
      Panic("spin lock %s (rank %u) taken while holding rank %u\n", spinlock->name.c_str(),
            spinlock->rank, rank);
    }
  }
  spinlock->mutex.lock();
  heldLocks.emplace_back(spinlock->domain, spinlock->rank);
}

void tsk_SpinlockUnlock(TSK_SpinlockHandle lock) {
  Spinlock* spinlock = SpinlockOf(lock);
  auto it = std::find(heldLocks.rbegin(), heldLocks.rend(),
                      std::make_pair(spinlock->domain, spinlock->rank));
  if (it == heldLocks.rend()) {
    Panic("spin lock %s released but not held\n", spinlock->name.c_str());
  }
  // Turns the reverse iterator into a forward one to the same element: with A, B, C held and `it`
  // at B, it.base() points to C and std::next(it).base() to B. Locks may therefore be released in
  // any order.
  heldLocks.erase(std::next(it).base());
  spinlock->mutex.unlock();
}

int tsk_SpinlocksHeld() { return static_cast<int>(heldLocks.size()); }

void tsk_AssertMaySleep(const char* call) {
  // Called by the blocking socket calls before they wait. A thread sleeping with a spin lock would
  // stall the others that want it.
  if (!heldLocks.empty()) {
    Panic("%s may sleep but %zu spin locks are held\n", call, heldLocks.size());
  }
}

// The kernel-object charge of a module's heap, under the kernel's lock.
void* KOLM9PKernelCharge(TSK_HeapID heap) {
  std::lock_guard<std::mutex> lock(K().mutex);
  return HeapAllocLocked(heap, kObjectCharge);
}

void KOLM9PKernelUncharge(TSK_HeapID heap, void* charge) {
  std::lock_guard<std::mutex> lock(K().mutex);
  HeapFreeLocked(heap, charge);
}

bool KOLM9PKernelFailDue(const char* call, TSK_ReturnStatus* status) {
  // With nothing armed, the hash and socket calls get by without the kernel's mutex. A nonzero
  // count is only a hint: FailDueLocked looks again under the lock, so a failure another thread
  // has just used up is not found.
  if (K().armedFailures.load(std::memory_order_acquire) == 0) {
    return false;
  }
  std::lock_guard<std::mutex> lock(K().mutex);
  return FailDueLocked(call, status);
}

bool KOLM9PKernelHoldsSpinlock(TSK_SpinlockHandle lock, std::string* name) {
  Spinlock* spinlock = SpinlockOf(lock);
  *name = spinlock->name;
  // heldLocks belongs to the calling thread, so a lock held by another thread answers false.
  return std::find(heldLocks.begin(), heldLocks.end(),
                   std::make_pair(spinlock->domain, spinlock->rank)) != heldLocks.end();
}

TSK_ReturnStatus tsk_ServiceGetID(const char* name, TSK_ServiceID* id) {
  static const char* const kServices[] = {"scsi", "net", "vmk"};
  std::lock_guard<std::mutex> lock(K().mutex);
  TSK_FAIL_POINT("tsk_ServiceGetID");
  // Ids start at 1: "net", at index 1, gets 2. An unknown name leaves *id unwritten.
  for (uint32_t i = 0; i < std::size(kServices); i++) {
    if (std::strcmp(kServices[i], name) == 0) {
      *id = i + 1;
      return TSK_OK;
    }
  }
  return TSK_NOT_FOUND;
}

TSK_ReturnStatus FSS_RegisterFS(const FSS_FSOps* ops, TSK_ModuleID module, uint32_t fsID) {
  std::lock_guard<std::mutex> lock(K().mutex);
  TSK_FAIL_POINT("FSS_RegisterFS");
  if (K().fileSystems.count(ops->fsName) != 0) {
    return TSK_EXISTS;
  }
  // Only the pointer is kept, so the table must outlive its registration, which ends at
  // FSS_UnregisterFS.
  K().fileSystems[ops->fsName] = ops;
  return TSK_OK;
}

void FSS_UnregisterFS(const FSS_FSOps* ops, TSK_ModuleID module) {
  std::lock_guard<std::mutex> lock(K().mutex);
  auto it = K().fileSystems.find(ops->fsName);
  // A table whose registration was refused as a duplicate cannot remove the one registered under
  // the same name.
  if (it != K().fileSystems.end() && it->second == ops) {
    K().fileSystems.erase(it);
  }
}

const FSS_FSOps* FSS_LookupFS(const char* fsName) {
  std::lock_guard<std::mutex> lock(K().mutex);
  auto it = K().fileSystems.find(fsName);
  return it == K().fileSystems.end() ? nullptr : it->second;
}

void tsk_TestFailCall(const char* call, TSK_ReturnStatus status, int nth) {
  std::lock_guard<std::mutex> lock(K().mutex);
  // Arming the same call again replaces its earlier failure, status and countdown both. An `nth`
  // below 1 counts as 1, the next call.
  K().failures[call] = Failure{status, std::max(nth, 1)};
  K().armedFailures = K().failures.size();
}

void tsk_TestFailAllocation(int nth) {
  std::lock_guard<std::mutex> lock(K().mutex);
  // Separate from the named failures: the allocation returns null, and its caller decides what
  // status that becomes.
  K().allocCountdown = std::max(nth, 1);
}

void tsk_TestClearFailures() {
  std::lock_guard<std::mutex> lock(K().mutex);
  K().failures.clear();
  K().armedFailures = 0;
  K().allocCountdown = 0;
}

uint64_t tsk_TestLiveBytes() {
  std::lock_guard<std::mutex> lock(K().mutex);
  uint64_t total = 0;
  for (TSK_Heap* heap : K().heaps) {
    // Sums charges, not requested sizes: a single live block of 100 bytes counts as 128.
    total += heap->liveBytes;
  }
  return total;
}

int tsk_TestHeapCount() {
  std::lock_guard<std::mutex> lock(K().mutex);
  return static_cast<int>(K().heaps.size());
}

uint64_t tsk_TestLargestAllocation() {
  std::lock_guard<std::mutex> lock(K().mutex);
  // The size as it was requested, without rounding or header, over all heaps since the last reset.
  return K().largestAlloc;
}

void tsk_TestResetLargestAllocation() {
  std::lock_guard<std::mutex> lock(K().mutex);
  K().largestAlloc = 0;
}
