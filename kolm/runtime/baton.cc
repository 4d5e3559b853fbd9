#include "kolm/runtime/baton.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <memory>

#include "kolm/runtime/fiber_manager.h"

// One waiter, on the waiting caller's stack. A fiber waiter names its manager
// and fiber; a thread waiter sleeps on `futex`.
struct KOLMBaton::Waiter {
  KOLMFiberManager* mgr = nullptr;
  KOLMFiber* fiber = nullptr;
  std::atomic<uint32_t> futex{0};

  // Nothing of the waiter may be touched after the wake-up is handed over:
  // the waiter may return and its stack frame be gone.
  void Wake() {
    if (mgr != nullptr) {
      KOLMFiberManager* m = mgr;
      KOLMFiber* f = fiber;
      m->MakeReady(f);
    } else {
      futex.store(1, std::memory_order_release);
      syscall(SYS_futex, &futex, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }
};

namespace {

// Blocks until `word` is non-zero or `deadline` passes (nullptr: no limit).
// True when the word was set.
bool FutexWaitUntil(std::atomic<uint32_t>& word, const struct timespec* deadline) {
  while (word.load(std::memory_order_acquire) == 0) {
    struct timespec rel;
    struct timespec* relp = nullptr;
    if (deadline != nullptr) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      int64_t ns =
          (deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
      if (ns <= 0) {
        return word.load(std::memory_order_acquire) != 0;
      }
      rel.tv_sec = ns / 1000000000LL;
      rel.tv_nsec = ns % 1000000000LL;
      relp = &rel;
    }
    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, relp, nullptr, 0);
  }
  return true;
}

}  // namespace

bool KOLMBaton::Arm(Waiter* w) {
  uintptr_t cur = state_.load(std::memory_order_acquire);
  for (;;) {
    if (cur == kPosted) {
      return false;
    }
    // kInit, or kTimedOut of an earlier wait that was not Reset.
    if (state_.compare_exchange_weak(cur, reinterpret_cast<uintptr_t>(w), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      return true;
    }
  }
}

void KOLMBaton::Post() {
  uintptr_t old = state_.exchange(kPosted, std::memory_order_acq_rel);
  if (old != kInit && old != kPosted && old != kTimedOut) {
    reinterpret_cast<Waiter*>(old)->Wake();
  }
}

void KOLMBaton::Wait() {
  Waiter w;
  KOLMFiberManager* m = KOLMFiber_CurrentManager();
  if (m != nullptr && m->current() != nullptr) {
    w.mgr = m;
    w.fiber = m->current();
    if (Arm(&w)) {
      m->Suspend();
    }
    return;
  }
  if (Arm(&w)) {
    FutexWaitUntil(w.futex, nullptr);
  }
}

bool KOLMBaton::WaitForMSec(unsigned ms) {
  return WaitForNSec(static_cast<uint64_t>(ms) * 1000000);
}

bool KOLMBaton::WaitForNSec(uint64_t ns) {
  if (state_.load(std::memory_order_acquire) == kPosted) {
    return true;
  }
  KOLMFiberManager* m = KOLMFiber_CurrentManager();
  if (m != nullptr && m->current() != nullptr) {
    return TimedWaitFiber(ns);
  }
  return TimedWaitThread(ns);
}

bool KOLMBaton::TimedWaitFiber(uint64_t ns) {
  KOLMFiberManager* m = KOLMFiber_CurrentManager();
  Waiter w;
  w.mgr = m;
  w.fiber = m->current();
  if (!Arm(&w)) {
    return true;
  }
  // The timer's handler may run after this wait has ended (its expiry can be
  // queued behind the post that woke us), so it shares only this record.
  struct Timeout {
    explicit Timeout(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
    bool active = true;
  };
  auto t = std::make_shared<Timeout>(m->io());
  t->timer.expires_after(std::chrono::nanoseconds(ns));
  t->timer.async_wait([t, this, wp = &w](const boost::system::error_code& ec) {
    if (ec || !t->active) {
      return;
    }
    // Still waiting (handler and waiter share the manager thread): the baton
    // and waiter are alive. Only a failed exchange means a post got there first.
    uintptr_t expected = reinterpret_cast<uintptr_t>(wp);
    if (state_.compare_exchange_strong(expected, kTimedOut, std::memory_order_acq_rel)) {
      wp->mgr->MakeReady(wp->fiber);
    }
  });
  m->Suspend();
  t->active = false;
  t->timer.cancel();
  return state_.load(std::memory_order_acquire) == kPosted;
}

bool KOLMBaton::TimedWaitThread(uint64_t ns) {
  Waiter w;
  if (!Arm(&w)) {
    return true;
  }
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(ns / 1000000000ULL);
  deadline.tv_nsec += static_cast<long>(ns % 1000000000ULL);
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  if (FutexWaitUntil(w.futex, &deadline)) {
    return true;
  }
  uintptr_t expected = reinterpret_cast<uintptr_t>(&w);
  if (state_.compare_exchange_strong(expected, kTimedOut, std::memory_order_acq_rel)) {
    return false;
  }
  // A post took the waiter just now; its wake-up is on the way.
  FutexWaitUntil(w.futex, nullptr);
  return true;
}
