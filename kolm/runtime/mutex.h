// KOLMMutex and KOLMCond: a mutex and condition variable usable from fibers
// (a waiter is suspended, its manager runs on) and plain threads (a waiter
// blocks) at once. Not recursive.
//
// An uncontended Lock and Unlock are one compare-and-swap each on the state
// word. Waiters queue in arrival order, plain threads before fibers. Unlock
// hands the mutex straight to the first waiting thread, or to the first
// waiting fiber when that fiber can run at once (it waits on the unlocker's
// own manager) or has already lost kMaxRetries races. A fiber waiting on
// another manager is instead woken with the mutex released and retries at the
// head of the queue: a mutex is never owned for the length of a cross-thread
// wake-up by a fiber that is not running.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kolm/platform/log.h"
#include "kolm/runtime/wait_list.h"

struct KOLMMutexInner;
struct KOLMCondInner;

class KOLMMutex {
 public:
  // A non-zero spinCount makes that many quick attempts before queuing.
  explicit KOLMMutex(unsigned spinCount = 0);
  ~KOLMMutex();
  KOLMMutex(const KOLMMutex&) = delete;
  KOLMMutex& operator=(const KOLMMutex&) = delete;

  // Lost races after which a woken fiber is handed the mutex whatever its
  // manager.
  static constexpr unsigned kMaxRetries = 4;

  void Lock() {
    uint32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      LockSlow();
    }
    RecordOwner();
  }
  bool TryLock();
  void Unlock() {
    owner_.store(0, std::memory_order_relaxed);
    ownerFiber_.store(0, std::memory_order_relaxed);
    uint32_t expected = kLocked;
    if (!state_.compare_exchange_strong(expected, 0, std::memory_order_release,
                                        std::memory_order_relaxed)) {
      UnlockSlow();
    }
  }
  // True when the caller is the recorded owner.
  bool IsLocked() const;
  // Whether a caller is queued for the mutex (diagnostics and tests).
  bool HasWaiters() const { return (state_.load(std::memory_order_acquire) & kWaiters) != 0; }
  void SetName(const char* fmt, ...) KOLM_PRINTF(2, 3) {}
  static size_t NumBytesRequired();

  // std::lock_guard / std::unique_lock compatibility.
  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }

 private:
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kWaiters = 2;  // the queues are not empty

  void RecordOwner();
  void LockSlow();
  void UnlockSlow();

  std::atomic<uint32_t> state_{0};
  std::unique_ptr<KOLMMutexInner> inner_;
  // Written by the holder; read by the holder's own checks and diagnostics.
  std::atomic<uint64_t> owner_{0};
  std::atomic<uint64_t> ownerFiber_{0};
  unsigned spinCount_;
};

// Always used under the one KOLMMutex that its callers hold; that mutex also
// guards the waiter list.
class KOLMCond {
 public:
  KOLMCond();
  ~KOLMCond();
  KOLMCond(const KOLMCond&) = delete;
  KOLMCond& operator=(const KOLMCond&) = delete;

  // REQUIRES: the caller holds m.
  void Wait(KOLMMutex* m) { WaitForMSec(m, -1); }
  // True when woken by Signal or Broadcast; false when the time ran out. A
  // negative ms waits without limit.
  bool WaitForMSec(KOLMMutex* m, int ms);
  void Signal(KOLMMutex* m);
  void Broadcast(KOLMMutex* m);
  // A broadcast in two steps, so that the wake-ups run after m is let go:
  // TakeAll marks every waiter woken and moves it to `out` (REQUIRES: the
  // caller holds m); Wake posts them, with or without m.
  void TakeAll(KOLMMutex* m, KOLMWaitList* out);
  static void Wake(KOLMWaitList* taken);
  uint64_t NumWaiters() const;
  static size_t NumBytesRequired();

 private:
  std::unique_ptr<KOLMCondInner> inner_;
};

// Holds a KOLMMutex for a scope.
class KOLMMutexGuard {
 public:
  explicit KOLMMutexGuard(KOLMMutex& m) : m_(m) { m_.Lock(); }
  ~KOLMMutexGuard() { m_.Unlock(); }
  KOLMMutexGuard(const KOLMMutexGuard&) = delete;
  KOLMMutexGuard& operator=(const KOLMMutexGuard&) = delete;

 private:
  KOLMMutex& m_;
};
