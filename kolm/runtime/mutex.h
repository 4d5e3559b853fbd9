// KOLMMutex and KOLMCond: a mutex and condition variable usable from fibers
// (a waiter is suspended, its manager runs on) and plain threads (a waiter
// blocks) at once. Not recursive. Unlock hands the mutex to the first waiting
// thread, else to the first waiting fiber.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kolm/platform/log.h"

struct KOLMMutexInner;
struct KOLMCondInner;

class KOLMMutex {
 public:
  // A non-zero spinCount makes that many quick attempts before queuing.
  explicit KOLMMutex(unsigned spinCount = 0);
  ~KOLMMutex();
  KOLMMutex(const KOLMMutex&) = delete;
  KOLMMutex& operator=(const KOLMMutex&) = delete;

  void Lock();
  bool TryLock();
  void Unlock();
  // True when the caller is the recorded owner.
  bool IsLocked() const;
  void SetName(const char* fmt, ...) KOLM_PRINTF(2, 3) {}
  static size_t NumBytesRequired();

  // std::lock_guard / std::unique_lock compatibility.
  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }

 private:
  void RecordOwner();

  std::unique_ptr<KOLMMutexInner> inner_;
  uint64_t owner_ = 0;
  uint64_t ownerFiber_ = 0;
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
