// KOLMBaton: a one-shot wake-up for one waiter, the primitive under every
// fiber-aware lock. A waiting fiber is suspended and resumed by its own
// manager; a waiting plain thread blocks on a futex. Post is safe from any
// thread, fiber or loop callback.
#pragma once

#include <atomic>
#include <cstdint>

class KOLMBaton {
 public:
  KOLMBaton() = default;
  ~KOLMBaton() = default;
  KOLMBaton(const KOLMBaton&) = delete;
  KOLMBaton& operator=(const KOLMBaton&) = delete;

  void Wait();
  // True when posted within `ms` milliseconds.
  bool WaitForMSec(unsigned ms);
  bool WaitForNSec(uint64_t ns);
  void Post();
  // Makes a posted or timed-out baton waitable again.
  // REQUIRES: nobody waits.
  void Reset() { state_.store(kInit, std::memory_order_relaxed); }
  bool IsPosted() const { return state_.load(std::memory_order_acquire) == kPosted; }

  struct Waiter;

 private:
  static constexpr uintptr_t kInit = 0;
  static constexpr uintptr_t kPosted = 1;
  static constexpr uintptr_t kTimedOut = 2;

  // Installs `w` as the waiter; false when the baton is already posted.
  bool Arm(Waiter* w);
  bool TimedWaitFiber(uint64_t ns);
  bool TimedWaitThread(uint64_t ns);

  // kInit, kPosted, kTimedOut, or the address of the one waiter.
  std::atomic<uintptr_t> state_{kInit};
};
