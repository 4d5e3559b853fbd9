// The fiber runtime: a fixed set of fiber managers, each an event loop
// (boost::asio::io_context) with a fiber scheduler on its own thread (manager 0
// on the thread that starts the runtime). A fiber runs from start to end on the
// manager it was created on. Created once by KOLMFiber_Init, stopped by
// KOLMFiber_Exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "kolm/runtime/function.h"
#include "kolm/runtime/status.h"

namespace boost::asio {
class io_context;
}

class KOLMAsyncIO;
class KOLMPhysicalTxn;
class KOLMFiberManager;
struct KOLMFiberImpl;

constexpr unsigned KOLMFiberMaxIOManagers = 8;
constexpr unsigned KOLMFiberMaxIOsPerMgr = 4096;
constexpr size_t KOLMFiberStackSize = 0x9000;           // 36 KiB
constexpr size_t KOLMFiberProxyOnlyStackSize = 0x6000;  // 24 KiB
constexpr size_t KOLMFiberMaxPooledStacks = 1000;
constexpr unsigned KOLMNumStatCounters = 34;
// A manager that runs out of work keeps polling for more this long before its thread sleeps.
constexpr uint64_t KOLMFiberDefaultIdleSpinNs = 50 * 1000;
// The same while operations of its I/O queue are in flight: long enough to cover a synced
// write (0.15-0.7 ms here), since a sleeping manager pays a thread wake-up (about 20 us on a
// virtual machine) before the fiber waiting for the completion runs again.
constexpr uint64_t KOLMFiberDefaultIOSpinNs = 1000 * 1000;

// Per-manager statistics counters, added to by the manager's own fibers.
enum KOLMStatCounter : unsigned {
  KOLMStat_ReadCount,
  KOLMStat_ReadByteCount,
  KOLMStat_ReadTimeNSec,
  KOLMStat_ReadXCount,
  KOLMStat_ReadXByteCount,
  KOLMStat_ReadXTimeNSec,
  KOLMStat_WriteCount,
  KOLMStat_WriteByteCount,
  KOLMStat_WriteTimeNSec,
  KOLMStat_WriteXCount,
  KOLMStat_WriteXByteCount,
  KOLMStat_WriteXTimeNSec,
  KOLMStat_SetAttrCount,
  KOLMStat_GetAttrCount,
  KOLMStat_GroupCommitCount,
  KOLMStat_GroupCommitTimeNSec,
  KOLMStat_GroupCommitWaitTimeNSec,
  KOLMStat_CommitCount,
  KOLMStat_CommitTimeNSec,
  KOLMStat_PLogFlushCount,
  KOLMStat_WriteBackAndTruncateTimeNSec,
  KOLMStat_WriteBackAndTruncateCount,
  KOLMStat_AdmCtrlBlocked9PReqCount,
  KOLMStat_AdmCtrlBlocked9PReqTime,
  KOLMStat_AdmCtrlBlockedBlockCacheReqCount,
  KOLMStat_AdmCtrlBlockedBlockCacheReqTime,
  KOLMStat_AdmCtrlBlockedTupleCacheReqCount,
  KOLMStat_AdmCtrlBlockedTupleCacheReqTime,
  KOLMStat_AdmCtrlBlockedLowerLayerReqCount,
  KOLMStat_AdmCtrlBlockedLowerLayerReqTime,
  KOLMStat_AdmCtrlBlockedTestReqCount,
  KOLMStat_AdmCtrlBlockedTestReqTime,
  KOLMStat_WriteAIOCount,
  KOLMStat_ReadAIOCount,
};

// The handle of one fiber. Made only by KOLMFiber_CreateOn; freed by Join, or
// by the fiber itself when it was created detached.
class KOLMFiber {
 public:
  // Waits until the fiber's function has returned, then frees the handle.
  // The argument is accepted and ignored.
  void Join(bool unused = false);

  // Lets every other ready fiber of this manager run once, then continues.
  static void Yield();
  // REQUIRES: called inside a fiber made by KOLMFiber_CreateOn.
  static KOLMFiber* GetSelf();
  static KOLMPhysicalTxn* GetPtxn();
  static void SetPtxn(KOLMPhysicalTxn* txn);
  static KOLMPhysicalTxn* GetLowFsPtxn();
  static void SetLowFsPtxn(KOLMPhysicalTxn* txn);
  // The scheduler's current fiber object, or all ones outside a fiber.
  static uint64_t RetrieveFiberPtr();

  uint64_t id() const { return id_; }
  const std::string& name() const { return name_; }

 private:
  friend class KOLMFiberManager;
  friend KOLMFiber* KOLMFiber_CreateOn(int, KOLMUniqueFunction, std::string, bool, bool);
  friend void KOLMFiber_ListAll();
  KOLMFiber() = default;
  ~KOLMFiber();

  KOLMUniqueFunction func_;
  uint64_t id_ = 0;
  KOLMFiberImpl* impl_ = nullptr;  // scheduler state: context, stack, join baton
  KOLMPhysicalTxn* ptxn_ = nullptr;
  KOLMPhysicalTxn* lowFsPtxn_ = nullptr;
  bool detached_ = false;
  uint64_t follyFiber_ = 0;  // filled in by the fiber listing
  std::string name_;
};

// Process entry points for the daemon and tool mains.
TSK_ReturnStatus KOLMBackendEarlyInit(int argc, const char* const* argv);
void KOLMBackendLateExit();

bool KOLMFiber_Init(unsigned numCpus, bool proxyOnly, bool useMoreCpus, bool pollManager);
// Runs the calling thread's manager until told to stop, then every fiber left
// on it to the end.
void KOLMFiber_RunLoop();
void KOLMFiber_RequestExit();
void KOLMFiber_WaitForExit();
void KOLMFiber_Exit();
bool KOLMFiber_IsExitRequested();

// A callback run on the calling manager's loop thread, outside any fiber,
// whenever `fd` is readable; one per descriptor (a second registration of the
// same descriptor replaces the first), any number per manager.
void KOLMFiber_RegisterEventCB(int fd, KOLMUniqueFunction fn);
void KOLMFiber_UnregisterEventCB(int fd);

// Creates a fiber that runs `fn` on manager `index` (-1: the caller's). The
// fiber starts when that manager's scheduler picks it; the call never waits.
// A detached fiber frees its own handle at its end; then nullptr is returned,
// since the handle may be gone before the caller could use it.
KOLMFiber* KOLMFiber_CreateOn(int index, KOLMUniqueFunction fn, std::string name,
                              bool detached = false);
// The same for a fiber that runs ahead of its manager's other fibers whenever it is ready
// (started or woken): short work on a latency path, such as a journal record's write and
// sync, which would otherwise wait behind every fiber ready before it.
KOLMFiber* KOLMFiber_CreateUrgentOn(int index, KOLMUniqueFunction fn, std::string name,
                                    bool detached = false);
KOLMFiber* KOLMFiber_CreateOn(int index, KOLMUniqueFunction fn, std::string name, bool detached,
                              bool urgent);
// Runs fn(begin, end) over the items [0, n) cut into consecutive slices, one per I/O manager at
// most and none smaller than `minPerSlice`, taken by the caller and by a fiber on each of the
// next managers, whoever comes first: the caller never waits for a manager that is busy, only
// for slices already running elsewhere. Returns once every slice has run. With one slice (or
// off the managers) fn(0, n) runs right here; with n == 0 nothing runs.
// REQUIRES: `fn` is safe to run on several threads at once.
void KOLMFiber_RunSlices(uint64_t n, uint64_t minPerSlice,
                         void (*fn)(void* ctx, uint64_t begin, uint64_t end), void* ctx);
template <typename F>
void KOLMFiber_RunSlices(uint64_t n, uint64_t minPerSlice, F&& fn) {
  using Fn = std::remove_reference_t<F>;
  KOLMFiber_RunSlices(
      n, minPerSlice,
      [](void* ctx, uint64_t begin, uint64_t end) { (*static_cast<Fn*>(ctx))(begin, end); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}
// Sleeps without blocking the manager (a plain thread blocks).
void KOLMFiber_Usleep(uint64_t microseconds);
bool KOLMFiber_OnFiber();
uint64_t KOLMFiber_GetCtxID();
void KOLMFiber_GetCtxStr(char* buf, size_t len);

// How long a manager out of work polls before it sleeps (0: at once), with nothing in flight
// on its I/O queue and with operations in flight. Applies to every manager from its next
// round on; safe from any thread.
void KOLMFiber_SetSpin(uint64_t idleNs, uint64_t ioNs);
uint64_t KOLMFiber_IdleSpinNs();
uint64_t KOLMFiber_IOSpinNs();
// Times manager `index` slept in its loop, and times its polling found work before it slept.
uint64_t KOLMFiber_ManagerSleeps(int index);
uint64_t KOLMFiber_ManagerSpinHits(int index);

unsigned KOLMFiber_GetNumManagers();
unsigned KOLMFiber_GetIOManagers();
// Stack size of this process's fibers (before any sanitizer allowance).
size_t KOLMFiber_GetStackSize();
// REQUIRES: called on a manager thread.
unsigned KOLMFiber_GetManagerIndex();
// True on a manager's own thread (inside or outside a fiber).
bool KOLMFiber_OnManagerThread();
boost::asio::io_context* KOLMFiber_GetEvb(int index);
uint64_t* KOLMGetStatCounters(int index);
// The asynchronous I/O queue of manager `index` (-1: the caller's).
// REQUIRES: used only on that manager's thread.
KOLMAsyncIO* KOLMFiber_GetAsyncIO(int index);
void KOLMFiber_ListAll();
void KOLMFiber_LogStats();
