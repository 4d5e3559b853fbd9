// KOLMSpinLock: a one-byte spin lock for the inner state of the fiber-aware
// locks. Held only for a few instructions; never across a fiber switch.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>

class KOLMSpinLock {
 public:
  bool TryLock() { return !flag_.exchange(1, std::memory_order_acquire); }

  void Lock() {
    unsigned spins = 0;
    while (!TryLock()) {
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins < kMaxSpins) {
          __builtin_ia32_pause();
        } else {
          // A holder that lost its CPU: give ours up rather than burn it.
          sched_yield();
        }
      }
    }
  }

  void Unlock() { flag_.store(0, std::memory_order_release); }

  bool IsLocked() const { return flag_.load(std::memory_order_relaxed) != 0; }

 private:
  static constexpr unsigned kMaxSpins = 4000;
  std::atomic<uint8_t> flag_{0};
};

class KOLMSpinGuard {
 public:
  explicit KOLMSpinGuard(KOLMSpinLock& l) : l_(l) { l_.Lock(); }
  ~KOLMSpinGuard() { l_.Unlock(); }
  KOLMSpinGuard(const KOLMSpinGuard&) = delete;
  KOLMSpinGuard& operator=(const KOLMSpinGuard&) = delete;

 private:
  KOLMSpinLock& l_;
};
