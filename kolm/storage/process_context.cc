/*
 * Sets up the state that a process's storage layers share and publishes the context through one
 * atomic pointer. The delete permits are a counter under deleteLock_. The tuple-cache admission
 * controller calls back into SyncTupleCacheFlush, which runs whatever function was last installed.
 */
#include "kolm/storage/process_context.h"

#include <unistd.h>

#include <atomic>

#include "kolm/platform/hostinfo.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/server_controller.h"

namespace {

// The hypervisor host's limit; elsewhere the system's.
constexpr uint32_t kHostMaxIoVectors = 8192;

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// context built behind it.
std::atomic<KOLMProcessContext*> gContext{nullptr};

uint32_t SystemMaxIoVectors() {
  const long n = sysconf(_SC_IOV_MAX);
  // No stated limit: the POSIX minimum every system supports.
  return n > 0 ? static_cast<uint32_t>(n) : 16;
}

}  // namespace

KOLMProcessContext::KOLMProcessContext()
    : cache(std::make_unique<KOLMManagerCache>()), onHost(HostType_OSIsTSK()) {
  params.checkCacheKeys = true;
  maxIoVectors = onHost ? kHostMaxIoVectors : SystemMaxIoVectors();
  deleteLock_.SetName("delete-permits");
}

// Defaulted here because the header only forward-declares the types its unique_ptr members own.
KOLMProcessContext::~KOLMProcessContext() = default;

bool KOLMProcessContext::IncNumOutstandingDelete() {
  KOLMMutexGuard guard(deleteLock_);
  // One timed wait, not a loop: the second test decides, so a waiter that wakes to find the permit
  // taken again gets false.
  if (deletePermits_ == 0) {
    deleteCond_.WaitForMSec(&deleteLock_, 50);
  }
  if (deletePermits_ == 0) {
    return false;
  }
  deletePermits_--;
  return true;
}

void KOLMProcessContext::DecNumOutstandingDelete() {
  KOLMMutexGuard guard(deleteLock_);
  deletePermits_++;
  deleteCond_.Signal(&deleteLock_);
}

uint32_t KOLMProcessContext::GetNumOutstandingDelete() {
  KOLMMutexGuard guard(deleteLock_);
  return deletePermits_;
}

TSK_ReturnStatus KOLMProcessContext::InitTupleCacheAdmission() {
  if (admCtrlTupleCache != nullptr) {
    return TSK_OK;
  }
  // With 1 GiB reserved the share is 429496729 bytes, above the default 335544320, so the pool
  // grows; a smaller share changes nothing.
  const uint64_t share = static_cast<uint64_t>(static_cast<double>(params.numBytesReserved) * 0.4);
  if (share > tupleMemoryBytes) {
    Log("MNGR: Updating Tuple Cache memory from: %lu to %lu\n",
        static_cast<unsigned long>(tupleMemoryBytes), static_cast<unsigned long>(share));
    tupleMemoryBytes = share;
  }
  admCtrlTupleCache = std::make_unique<KOLMResourceManager>(
      "TupleCacheAdmCtrlMgr", KOLMStat_AdmCtrlBlockedTupleCacheReqCount,
      KOLMStat_AdmCtrlBlockedTupleCacheReqTime);
  admCtrlTupleCache->Init(
      tupleMemoryBytes, kTupleCacheGranule, [this] { SyncTupleCacheFlush(); }, false);
  return TSK_OK;
}

void KOLMProcessContext::ExitTupleCacheAdmission() {
  if (admCtrlTupleCache != nullptr) {
    admCtrlTupleCache->Exit();
    admCtrlTupleCache.reset();
  }
}

void KOLMProcessContext::SetTupleCacheFlushFn(std::function<void()> fn) {
  KOLMMutexGuard guard(tupleFlushMutex_);
  tupleFlush_ = std::move(fn);
}

void KOLMProcessContext::SyncTupleCacheFlush() {
  // Copied under the mutex but run outside it, so a long flush does not block
  // SetTupleCacheFlushFn. A function just replaced may therefore still be running.
  std::function<void()> fn;
  {
    KOLMMutexGuard guard(tupleFlushMutex_);
    fn = tupleFlush_;
  }
  if (fn) {
    fn();
  }
}

KOLMServerController* KOLMProcessContext::GetServerController() const {
  return controller_ != nullptr ? controller_ : KOLMGetDefaultServerController();
}

KOLMProcessContext* KOLMGetProcessContext() { return gContext.load(std::memory_order_acquire); }

void KOLMSetProcessContext(KOLMProcessContext* context) {
  gContext.store(context, std::memory_order_release);
}
