#include "kolm/runtime/fiber.h"

#include <glog/logging.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/context/detail/exception.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>

#include "kolm/platform/hostinfo.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber_manager.h"
#include "kolm/runtime/memory.h"

// GCC names the sanitizers by macro; clang before 16 only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define KOLM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOLM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KOLM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KOLM_TSAN 1
#endif
#endif
#if defined(KOLM_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(KOLM_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

#if defined(KOLM_TSAN)
// ThreadSanitizer runs the handler of a signal that lands outside a library
// call at the next library call or atomic operation of the fiber context it
// landed in, and loses one that lands while it creates or destroys a
// context. A fiber that waits right after the landing would hold the signal
// for as long as it waits (an exit signal caught so is never handled). So
// asynchronous signals are blocked around those steps and while a fiber
// switches to the scheduler: the blocking call runs what the leaving context
// holds, and the scheduler's context unblocks once it runs again, where one
// that came meanwhile is delivered. Inlined: the instrumented exit of a
// called function would pop the scheduler's context, not the fiber's.
thread_local sigset_t tlsTsanSchedMask;

__attribute__((always_inline)) inline void TsanBlockAsyncSignals(sigset_t* old) {
  sigset_t async;
  sigfillset(&async);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
    sigdelset(&async, sig);
  }
  pthread_sigmask(SIG_BLOCK, &async, old);
}

__attribute__((always_inline)) inline void TsanSwitchToScheduler(void* sched) {
  TsanBlockAsyncSignals(&tlsTsanSchedMask);
  __tsan_switch_to_fiber(sched, 0);
}

__attribute__((always_inline)) inline void TsanBackInScheduler() {
  pthread_sigmask(SIG_SETMASK, &tlsTsanSchedMask, nullptr);
}
#endif

// Sanitizer frames are larger; give fibers room without changing what the
// process reports as its stack size.
#if defined(KOLM_ASAN) || defined(KOLM_TSAN)
constexpr size_t kStackSizeMultiplier = 4;
#else
constexpr size_t kStackSizeMultiplier = 1;
#endif

// Read on every lock and log line: the library is loaded with the program, so
// the initial-exec model spares the general TLS look-up.
#define KOLM_TLS_FAST __attribute__((tls_model("initial-exec")))
thread_local KOLMFiberManager* tlsManager KOLM_TLS_FAST = nullptr;
thread_local uint64_t tlsNextFiberId KOLM_TLS_FAST = 0;

// Process-wide runtime state, made by KOLMFiber_Init.
class GlogLogSink : public google::LogSink {
 public:
  void send(google::LogSeverity, const char* fullFilename, const char* baseFilename, int line,
            const struct ::tm*, const char* message, size_t messageLen) override {
    // glog passes the text with a length and need not end it with a NUL, so the precision bounds
    // the read.
    Log("FOLLY: %s:%d: %.*s\n", baseFilename, line, static_cast<int>(messageLen), message);
  }
};

// Fiber state-change tracing; kept for debugging, attached to no manager.
class FollibExecDebugObserver {
 public:
  void starting(uintptr_t id) { Log("FIBER: fib 0x%lx starting.\n", id); }
  void runnable(uintptr_t id) { Log("FIBER: fib 0x%lx runnable.\n", id); }
  void stopped(uintptr_t id) { Log("FIBER: fib 0x%lx stopped.\n", id); }
};

// A manager sits in the vector at its own index, and numManagers includes the poll managers. The
// log sink is a member, so it must be unregistered from glog before this is deleted.
struct FollibRuntime {
  std::vector<KOLMFiberManager*> managers;
  KOLMBaton exitBaton;
  std::atomic<bool> exitRequested{false};
  GlogLogSink sink;
  FollibExecDebugObserver observer;
  unsigned numManagers = 0;
  unsigned numPollManagers = 0;
  size_t stackSize = 0;
};

FollibRuntime* gRuntime = nullptr;

// How long a manager out of work polls before it sleeps, with nothing in flight on its I/O
// queue and with operations in flight.
std::atomic<uint64_t> gIdleSpinNs{KOLMFiberDefaultIdleSpinNs};
std::atomic<uint64_t> gIOSpinNs{KOLMFiberDefaultIOSpinNs};

__attribute__((noreturn)) void GlogFailure() { Panic("Glog fatal error.\n"); }

pid_t KernelTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

uint64_t ThreadHash() { return std::hash<std::thread::id>{}(std::this_thread::get_id()); }

// A negative index means the caller's own manager, which is null off the manager threads, so
// callers that accept -1 have to allow for that. An index past the end, or any index before
// start-up, panics.
KOLMFiberManager* ManagerAt(int index) {
  if (index < 0) {
    return tlsManager;
  }
  if (gRuntime == nullptr || static_cast<size_t>(index) >= gRuntime->managers.size()) {
    Panic("FIBER: no fiber manager %d\n", index);
  }
  return gRuntime->managers[index];
}

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

KOLMFiberManager* KOLMFiber_CurrentManager() { return tlsManager; }

// ---------------------------------------------------------------------------
// Stacks

KOLMStackPool::~KOLMStackPool() {
  // Only the stacks in the pool are ours to unmap; a slab may have holes.
  for (void* base : free_) {
    // The base is the address of the guard page, so the mapping is one page longer than the usable
    // stack.
    munmap(base, size_ + PageSize());
  }
}

namespace {

// Guard regions set in the page tables, without splitting the mapping
// (Linux 6.13 and later); older kernels refuse it and get mprotect.
constexpr int kMadvGuardInstall = 102;
// Cleared at the first refusal, after which guards go straight to mprotect. Relaxed order is
// enough: a thread that still reads true only makes one more failing call and then falls back as
// well.
std::atomic<bool> gGuardMadviseWorks{true};

bool InstallGuardPage(void* page) {
  if (gGuardMadviseWorks.load(std::memory_order_relaxed)) {
    if (madvise(page, PageSize(), kMadvGuardInstall) == 0) {
      return true;
    }
    gGuardMadviseWorks.store(false, std::memory_order_relaxed);
  }
  return mprotect(page, PageSize(), PROT_NONE) == 0;
}

}  // namespace

void KOLMStackPool::Grow() {
  // Stacks come in slabs: one mapping for many stacks keeps the address
  // space lock out of the way of fiber creation bursts.
  const size_t total = size_ + PageSize();
  void* slab = mmap(nullptr, total * kStacksPerSlab, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (slab == MAP_FAILED) {
    throw std::bad_alloc();
  }
  // Filling from the top down leaves the lowest stack at the back of the list, so it is the first
  // one handed out.
  for (size_t i = kStacksPerSlab; i-- > 0;) {
    char* base = static_cast<char*>(slab) + i * total;
    // The lowest page of each stack is its guard: an overflow faults
    // instead of running into the next stack.
    if (!InstallGuardPage(base)) {
      // A stack without a guard is unmapped rather than pooled, which leaves a hole in the slab
      // and keeps the rule that every pooled stack has its guard.
      munmap(base, total);
      continue;
    }
    free_.push_back(base);
    allocated_++;
  }
  if (free_.empty()) {
    throw std::bad_alloc();
  }
}

// Takes the most recently returned stack. Stacks grow downwards, so sp is the upper end: with 36
// KiB stacks and 4 KiB pages, sp is base + 0xA000, the usable range starts at base + 0x1000, and
// the page below that is the guard.
boost::context::stack_context KOLMStackPool::Allocate() {
  if (free_.empty()) {
    Grow();
  }
  void* base = free_.back();
  free_.pop_back();
  boost::context::stack_context sctx;
  sctx.size = size_;
  sctx.sp = static_cast<char*>(base) + size_ + PageSize();
  return sctx;
}

// Recovers the mapping's base by undoing the sum in Allocate: base + 0xA000 less 0x9000 of stack
// less a 0x1000 guard. The guard stays in place while the stack is pooled, so reuse needs no
// system call; beyond KOLMFiberMaxPooledStacks free stacks the mapping is released instead.
void KOLMStackPool::Deallocate(boost::context::stack_context& sctx) {
  void* base = static_cast<char*>(sctx.sp) - sctx.size - PageSize();
#if defined(KOLM_ASAN)
  // Frames of the ended fiber may have left poisoned redzones behind, which would raise false
  // reports in the next fiber on this stack.
  ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(base) + PageSize(), sctx.size);
#endif
  if (free_.size() < KOLMFiberMaxPooledStacks) {
    free_.push_back(base);
  } else {
    munmap(base, sctx.size + PageSize());
    allocated_--;
  }
}

namespace {

// Stack allocator handed to boost::context; the pool outlives every fiber of
// its manager.
class PooledStack {
 public:
  PooledStack(KOLMStackPool* pool, KOLMFiberImpl* impl) : pool_(pool), impl_(impl) {}
  boost::context::stack_context allocate() {
    boost::context::stack_context sctx = pool_->Allocate();
    // Resume passes these bounds to the sanitizer before the first switch, so they have to be
    // recorded when the stack is allocated.
    impl_->stackBottom = static_cast<char*>(sctx.sp) - sctx.size;
    impl_->stackSize = sctx.size;
    return sctx;
  }
  void deallocate(boost::context::stack_context& sctx) { pool_->Deallocate(sctx); }

 private:
  KOLMStackPool* pool_;
  KOLMFiberImpl* impl_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Manager and scheduler

KOLMFiberManager::KOLMFiberManager(unsigned index, size_t stackSize)
    : index_(index),
      // One thread runs the loop: its own posts skip the lock and the reactor's wake-up.
      io_(1),
      work_(io_.get_executor()),
      stacks_(stackSize),
      asyncIO_(KOLMAsyncIO::Create(io_)) {}

KOLMFiberManager::~KOLMFiberManager() = default;

void KOLMFiberManager::MakeReady(KOLMFiber* f) {
  if (tlsManager == this) {
    Queue(f, ready_);
    ScheduleRun();
    return;
  }
  // A lock-free push that the loop takes between rounds (or while it polls); the loop's
  // thread is woken through the io_context only when it sleeps.
  KOLMFiber* head = remote_.load(std::memory_order_relaxed);
  do {
    f->impl_->remoteNext = head;
  } while (!remote_.compare_exchange_weak(head, f, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
  if (sleeping_.load(std::memory_order_seq_cst) && sleeping_.exchange(false)) {
    boost::asio::post(io_, [] {});
  }
}

size_t KOLMFiberManager::TakeRemote() {
  if (remote_.load(std::memory_order_relaxed) == nullptr) {
    return 0;
  }
  KOLMFiber* f = remote_.exchange(nullptr, std::memory_order_acquire);
  // Newest first: reversed, so that fibers run in the order they were woken.
  KOLMFiber* order = nullptr;
  size_t n = 0;
  while (f != nullptr) {
    KOLMFiber* next = f->impl_->remoteNext;
    f->impl_->remoteNext = order;
    order = f;
    f = next;
    n++;
  }
  for (; order != nullptr; order = order->impl_->remoteNext) {
    Queue(order, ready_);
  }
  if (n > 0) {
    ScheduleRun();
  }
  return n;
}

void KOLMFiberManager::Sleep() {
  // Either a waker sees `sleeping_` and posts, or this thread sees the woken fiber.
  sleeping_.store(true, std::memory_order_seq_cst);
  if (remote_.load(std::memory_order_seq_cst) != nullptr || !asyncIO_->NotifyWhileAsleep(true)) {
    sleeping_.store(false, std::memory_order_relaxed);
  } else {
    sleeps_.fetch_add(1, std::memory_order_relaxed);
    io_.run_one();
    sleeping_.store(false, std::memory_order_relaxed);
  }
  asyncIO_->NotifyWhileAsleep(false);
}

// Keeps at most one RunReady posted at a time, however many fibers become ready before it runs.
void KOLMFiberManager::ScheduleRun() {
  // Inside RunReady the loop below picks new work up itself.
  if (!runScheduled_ && !inRunReady_) {
    runScheduled_ = true;
    boost::asio::post(io_, [this] { RunReady(); });
  }
}

void KOLMFiberManager::Spawn(KOLMFiber* f) {
  if (tlsManager == this) {
    Queue(f, fresh_);
    ScheduleRun();
  } else {
    boost::asio::post(io_, [this, f] {
      Queue(f, fresh_);
      ScheduleRun();
    });
  }
}

void KOLMFiberManager::RunReady() {
  runScheduled_ = false;
  inRunReady_ = true;
  // Fibers run in FIFO order without a trip through the loop between them,
  // but only so many per round, so that timers, sockets and remote wake-ups
  // interleave with fibers that keep waking each other. Woken fibers go
  // before new ones, and only a few new ones start per round: a start costs
  // a stack and its page faults, and a burst of them must not hold back the
  // fibers that were woken.
  size_t runs = kRunsPerRound;
  size_t starts = kStartsPerRound;
  while (runs > 0) {
    KOLMFiber* f;
    if (!urgent_.empty()) {
      f = urgent_.front();
      urgent_.pop_front();
    } else if (!ready_.empty()) {
      f = ready_.front();
      ready_.pop_front();
    } else if (!fresh_.empty() && (starts > 0 || fresh_.front()->impl_->started)) {
      f = fresh_.front();
      fresh_.pop_front();
      if (!f->impl_->started) {
        starts--;
      }
    } else {
      break;
    }
    Resume(f);
    runs--;
  }
  inRunReady_ = false;
  if (!urgent_.empty() || !ready_.empty() || !fresh_.empty()) {
    ScheduleRun();
  }
}

void KOLMFiberManager::Start(KOLMFiber* f) {
  KOLMFiberImpl* impl = f->impl_;
  impl->started = true;
#if defined(KOLM_TSAN)
  // ThreadSanitizer keeps a context per fiber, as for a thread; each switch
  // below is announced to it, and orders what ran before it before what runs
  // after, as the one loop thread does.
  sigset_t mask;
  TsanBlockAsyncSignals(&mask);
  impl->tsanFiber = __tsan_create_fiber(0);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
#endif
  impl->ctx = boost::context::fiber(
      std::allocator_arg, PooledStack(&stacks_, impl), [f, this](boost::context::fiber&& caller) {
        KOLMFiberImpl* impl = f->impl_;
        impl->caller = std::move(caller);
#if defined(KOLM_ASAN)
        __sanitizer_finish_switch_fiber(nullptr, &schedStackBottom, &schedStackSize);
#endif
        f->id_ = tlsNextFiberId++;
        fibers_.emplace(f->id_, f);
        try {
          f->func_();
        } catch (const boost::context::detail::forced_unwind&) {
          throw;
        } catch (const std::exception& e) {
          Panic("Unhandled exception: %s during %s\n", e.what(), "running Fiber func_");
        } catch (...) {
          Panic("Unhandled exception: %s\n", "running Fiber func_");
        }
        fibers_.erase(f->id_);
        impl->finished = true;
#if defined(KOLM_ASAN)
        __sanitizer_start_switch_fiber(nullptr, schedStackBottom, schedStackSize);
#endif
#if defined(KOLM_TSAN)
        TsanSwitchToScheduler(tsanSchedFiber);
#endif
        return std::move(impl->caller);
      });
}

void KOLMFiberManager::Resume(KOLMFiber* f) {
  KOLMFiberImpl* impl = f->impl_;
  if (!impl->started) {
    Start(f);
  }
  current_ = f;
#if defined(KOLM_ASAN)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, impl->stackBottom, impl->stackSize);
#endif
#if defined(KOLM_TSAN)
  tsanSchedFiber = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(impl->tsanFiber, 0);
#endif
  impl->ctx = std::move(impl->ctx).resume();
#if defined(KOLM_ASAN)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
#if defined(KOLM_TSAN)
  TsanBackInScheduler();
#endif
  current_ = nullptr;
  if (impl->finished) {
#if defined(KOLM_TSAN)
    sigset_t mask;
    TsanBlockAsyncSignals(&mask);
    __tsan_destroy_fiber(impl->tsanFiber);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    impl->tsanFiber = nullptr;
#endif
    Finish(f);
  }
}

void KOLMFiberManager::Finish(KOLMFiber* f) {
  // The fiber's stack is back in the pool by now, so whoever frees the handle
  // cannot pull it from under a running fiber.
  live_.fetch_sub(1, std::memory_order_acq_rel);
  if (f->detached_) {
    delete f;
  } else {
    // A joiner on another thread may delete the handle as soon as this is posted, so f must not be
    // touched afterwards.
    f->impl_->joinBaton.Post();
  }
}

void KOLMFiberManager::Suspend() {
  KOLMFiber* f = current_;
  KOLMFiberImpl* impl = f->impl_;
#if defined(KOLM_ASAN)
  __sanitizer_start_switch_fiber(&impl->asanFakeStack, schedStackBottom, schedStackSize);
#endif
#if defined(KOLM_TSAN)
  TsanSwitchToScheduler(tsanSchedFiber);
#endif
  impl->caller = std::move(impl->caller).resume();
#if defined(KOLM_ASAN)
  __sanitizer_finish_switch_fiber(impl->asanFakeStack, &schedStackBottom, &schedStackSize);
#endif
}

void KOLMFiberManager::YieldCurrent() {
  // Behind the new fibers too, so that every other ready fiber runs first.
  fresh_.push_back(current_);
  ScheduleRun();
  Suspend();
}

void KOLMFiberManager::Loop() {
  // Out of work, the loop polls for a while before it sleeps: a wake-up through the loop's
  // descriptor costs a thread wake-up (tens of microseconds on a virtual machine), a poll
  // only a system call. Meanwhile the I/O queue's completions are reaped here directly.
  // The plain monotonic clock: the process clock may need per-thread set-up.
  const auto now = [] {
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch() /
                                 std::chrono::nanoseconds(1));
  };
  uint64_t idleSince = 0;
  bool polled = false;
  // The start of the idle gap the thread slept in.
  uint64_t sleptSince = 0;
  for (;;) {
    size_t n = 0;
    while (n < kHandlersPerPoll && io_.poll_one() > 0) {
      n++;
    }
    if (io_.stopped()) {
      return;
    }
    n += TakeRemote();
    n += asyncIO_->Poll();
    if (n > 0) {
      const uint64_t base = gIdleSpinNs.load(std::memory_order_relaxed);
      if (polled) {
        spinHits_.fetch_add(1, std::memory_order_relaxed);
        idleSpin_.GapEnded(now() - idleSince, base, false);
      } else if (sleptSince != 0) {
        idleSpin_.GapEnded(now() - sleptSince, base, true);
      }
      idleSince = 0;
      sleptSince = 0;
      polled = false;
      continue;
    }
    const bool io = asyncIO_->InFlight() > 0;
    const uint64_t base = gIdleSpinNs.load(std::memory_order_relaxed);
    const uint64_t limit = io ? gIOSpinNs.load(std::memory_order_relaxed) : idleSpin_.LimitNs(base);
    if (limit > 0) {
      const uint64_t t = now();
      if (idleSince == 0) {
        idleSince = t;
      }
      if (t - idleSince < limit) {
        polled = true;
        if (io || t - idleSince >= base) {
          // With I/O in flight, the kernel's completion work for it may be queued on this CPU
          // (an O_DIRECT write's sync runs in a per-CPU worker); past the base, another
          // thread may want the CPU: let either run rather than spin in its way.
          sched_yield();
        } else {
          __builtin_ia32_pause();
        }
        continue;
      }
    }
    if (sleptSince == 0) {
      sleptSince = idleSince != 0 ? idleSince : now();
    }
    idleSince = 0;
    polled = false;
    Sleep();
  }
}

void KOLMFiberManager::RunLoop() {
  try {
    io_.restart();
    Loop();
  } catch (const std::exception& e) {
    Log("FIBER: evb.loopForever threw: %s\n", e.what());
    KOLM_NOT_IMPLEMENTED();
  } catch (...) {
    Panic("FIBER: unknown exception caught\n");
  }
  // Told to stop: run what is left on this manager to its end.
  asyncIO_->NotifyWhileAsleep(true);
  while (live() > 0) {
    io_.restart();
    sleeping_.store(true, std::memory_order_seq_cst);
    if (TakeRemote() == 0) {
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    sleeping_.store(false, std::memory_order_relaxed);
    TakeRemote();
  }
}

// ---------------------------------------------------------------------------
// Fiber handle

KOLMFiber::~KOLMFiber() { delete impl_; }

// Finish posts the baton as its last use of the handle, which makes the delete sound. Call it once
// per handle, as the handle is gone on return; detached fibers hand out no handle to join.
void KOLMFiber::Join(bool) {
  impl_->joinBaton.Wait();
  delete this;
}

// Off a fiber there is nothing to switch to, so the operating system's yield stands in.
void KOLMFiber::Yield() {
  KOLMFiberManager* m = tlsManager;
  if (m != nullptr && m->current() != nullptr) {
    m->YieldCurrent();
  } else {
    std::this_thread::yield();
  }
}

// The accessors below work on the handle found here, so the transaction pointers follow the fiber
// across suspensions rather than belonging to the thread.
KOLMFiber* KOLMFiber::GetSelf() { return tlsManager != nullptr ? tlsManager->current() : nullptr; }
KOLMPhysicalTxn* KOLMFiber::GetPtxn() { return GetSelf()->ptxn_; }
void KOLMFiber::SetPtxn(KOLMPhysicalTxn* txn) { GetSelf()->ptxn_ = txn; }
KOLMPhysicalTxn* KOLMFiber::GetLowFsPtxn() { return GetSelf()->lowFsPtxn_; }
void KOLMFiber::SetLowFsPtxn(KOLMPhysicalTxn* txn) { GetSelf()->lowFsPtxn_ = txn; }

uint64_t KOLMFiber::RetrieveFiberPtr() {
  KOLMFiber* f = GetSelf();
  return f != nullptr ? reinterpret_cast<uint64_t>(f->impl_) : ~0ULL;
}

KOLMFiber* KOLMFiber_CreateOn(int index, KOLMUniqueFunction fn, std::string name, bool detached) {
  return KOLMFiber_CreateOn(index, std::move(fn), std::move(name), detached, false);
}

KOLMFiber* KOLMFiber_CreateUrgentOn(int index, KOLMUniqueFunction fn, std::string name,
                                    bool detached) {
  return KOLMFiber_CreateOn(index, std::move(fn), std::move(name), detached, true);
}

KOLMFiber* KOLMFiber_CreateOn(int index, KOLMUniqueFunction fn, std::string name, bool detached,
                              bool urgent) {
  KOLMFiberManager* target = ManagerAt(index);
  if (target == nullptr) {
    Panic("FIBER: KOLMFiber_CreateOn(-1) off the manager threads\n");
  }
  KOLMFiber* f = new KOLMFiber();
  f->func_ = std::move(fn);
  f->name_ = std::move(name);
  f->detached_ = detached;  // decided before the fiber can run, so no race with its end
  f->impl_ = new KOLMFiberImpl();
  f->impl_->mgr = target;
  f->impl_->urgent = urgent;
  target->AddLive();
  target->Spawn(f);
  return detached ? nullptr : f;
}

void KOLMFiber_RunSlices(uint64_t n, uint64_t minPerSlice,
                         void (*fn)(void* ctx, uint64_t begin, uint64_t end), void* ctx) {
  if (n == 0) {
    return;
  }
  const unsigned managers = KOLMFiber_GetIOManagers();
  uint64_t slices = minPerSlice == 0 ? n : n / minPerSlice;
  slices = std::min<uint64_t>(slices, managers);
  if (slices <= 1 || !KOLMFiber_OnFiber() || tlsManager->index() >= managers) {
    fn(ctx, 0, n);
    return;
  }
  // Every taker, the caller first, claims slices until none is left: the caller never waits
  // for a helper that has not started (its manager may be busy or blocked), only for slices a
  // running helper took. A helper that starts late finds nothing left and touches nothing but
  // the shared counters.
  struct Shared {
    uint64_t n;
    uint64_t slices;
    void (*fn)(void*, uint64_t, uint64_t);
    void* ctx;
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> finished{0};
    KOLMBaton done;
    // Slices as even as they come: the first n % slices get one item more.
    uint64_t Bound(uint64_t s) const { return s * (n / slices) + std::min(s, n % slices); }
    void Take() {
      for (uint64_t s = next.fetch_add(1); s < slices; s = next.fetch_add(1)) {
        fn(ctx, Bound(s), Bound(s + 1));
        if (finished.fetch_add(1) + 1 == slices) {
          done.Post();
        }
      }
    }
  };
  auto shared = std::make_shared<Shared>();
  shared->n = n;
  shared->slices = slices;
  shared->fn = fn;
  shared->ctx = ctx;
  const unsigned self = tlsManager->index();
  for (uint64_t s = 1; s < slices; s++) {
    const unsigned on = static_cast<unsigned>((self + s) % managers);
    KOLMFiber_CreateUrgentOn(
        static_cast<int>(on), [shared] { shared->Take(); }, "slice", true);
  }
  shared->Take();
  shared->done.Wait();
}

// Nobody else knows this baton, so the wait can end only by its timeout: 5 microseconds become
// 5000 ns.
void KOLMFiber_Usleep(uint64_t microseconds) {
  KOLMBaton baton;
  baton.WaitForNSec(microseconds * 1000);
}

bool KOLMFiber_OnFiber() { return tlsManager != nullptr && tlsManager->current() != nullptr; }

bool KOLMFiber_OnManagerThread() { return tlsManager != nullptr; }

// Inside a fiber the id is the handle's address, which may be used again after the fiber is freed.
// A manager thread outside a fiber gives a fixed base plus its index, so manager 3 yields
// 0x11111103. Other threads give a hash of their thread id.
uint64_t KOLMFiber_GetCtxID() {
  if (tlsManager != nullptr) {
    if (KOLMFiber* f = tlsManager->current()) {
      return reinterpret_cast<uint64_t>(f);
    }
    return 0x11111100ULL + tlsManager->index();
  }
  return ThreadHash();
}

// Fiber 12 on manager 3 prints as f-3-000000012, and the same thread outside a fiber as m-3
// followed by dashes. snprintf cuts the text to fit and still terminates it.
void KOLMFiber_GetCtxStr(char* buf, size_t len) {
  if (buf == nullptr || len == 0) {
    return;
  }
  if (tlsManager != nullptr) {
    if (KOLMFiber* f = tlsManager->current()) {
      snprintf(buf, len, "f-%u-%09lu", tlsManager->index(), f->id());
    } else {
      snprintf(buf, len, "m-%u----------", tlsManager->index());
    }
  } else {
    snprintf(buf, len, "thr-%09x", static_cast<unsigned>(ThreadHash() & 0xffffffffu));
  }
}

// ---------------------------------------------------------------------------
// Runtime control

namespace {

void ManagerThreadMain(KOLMFiberManager* m, KOLMBaton* running) {
  Log("FIBER: thread_id=%u fiberMgr idx=%u started.\n", static_cast<unsigned>(KernelTid()),
      m->index());
  // Linux limits a thread name to 15 characters; the nine-character prefix leaves six for the
  // index.
  std::string name = "kolmtool-" + std::to_string(m->index());
  pthread_setname_np(pthread_self(), name.c_str());
  tlsManager = m;
  tlsNextFiberId = 0;
  KOLMThreadInit();
  // Posted as a handler so that it fires only once the loop is running. The baton lives on the
  // starter's stack and is gone soon after the post, so it is not used again here.
  boost::asio::post(m->io(), [running] { running->Post(); });
  m->RunLoop();
  Log("FIBER: thread %u: %s done.\n", m->index(), "KOLMFiber_RunLoop");
  tlsManager = nullptr;
}

void DestroyManagers() {
  auto& managers = gRuntime->managers;
  // Every loop ends, last manager first, before any manager is freed: a
  // fiber ending on a manager still running may wake a waiter of one that
  // has stopped.
  for (auto it = managers.rbegin(); it != managers.rend(); ++it) {
    KOLMFiberManager* m = *it;
    for (auto& [fd, src] : m->eventSources) {
      src->sd->release();
    }
    m->eventSources.clear();
    if (m->index() > 0) {
      m->Stop();
      if (m->thread.joinable()) {
        m->thread.join();
      }
    } else {
      m->signals.reset();
      tlsManager = nullptr;
    }
  }
  while (!managers.empty()) {
    KOLMFiberManager* m = managers.back();
    managers.pop_back();
    m->fibers().clear();
    delete m;
  }
}

// --managerSpinUsec=IDLE[,IO]: microseconds a manager out of work polls before
// it sleeps.
bool SetSpinFromFlag(const char* value) {
  const char* p = value;
  char* end = nullptr;
  const uint64_t idle = strtoull(p, &end, 10);
  bool ok = end != p && isdigit(static_cast<unsigned char>(*p));
  uint64_t io = idle;
  if (ok && *end == ',') {
    p = end + 1;
    io = strtoull(p, &end, 10);
    ok = end != p && isdigit(static_cast<unsigned char>(*p));
  }
  if (!ok || *end != '\0') {
    Warning("FIBER: bad --managerSpinUsec %s (want --managerSpinUsec=IDLE[,IO])\n", value);
    return false;
  }
  KOLMFiber_SetSpin(idle * 1000, io * 1000);
  return true;
}

}  // namespace

TSK_ReturnStatus KOLMBackendEarlyInit(int argc, const char* const* argv) {
  bool proxyOnly = false;
  bool moreCpus = false;
  bool pollManager = false;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (strcmp(a, "--proxyonly") == 0) {
      proxyOnly = true;
      moreCpus = true;
      break;
    }
    if (strcmp(a, "--serveronly") == 0 || strcmp(a, "--daemon") == 0 ||
        strcmp(a, "--useMoreCpus") == 0) {
      moreCpus = true;
    } else if (strcmp(a, "--pollManager") == 0) {
      pollManager = true;
    }
  }
  // The spin setting is read wherever it stands, in either of the forms the
  // manager's option parser takes.
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    const char* value = nullptr;
    if (strncmp(a, "--managerSpinUsec=", 18) == 0) {
      value = a + 18;
    } else if (strcmp(a, "--managerSpinUsec") == 0 && i + 1 < argc) {
      value = argv[++i];
    }
    if (value != nullptr && !SetSpinFromFlag(value)) {
      return TSK_BAD_PARAM;
    }
  }
  return KOLMFiber_Init(Hostinfo_NumCPUs(), proxyOnly, moreCpus, pollManager) ? TSK_OK
                                                                              : TSK_FAILURE;
}

void KOLMBackendLateExit() { KOLMFiber_Exit(); }

bool KOLMFiber_Init(unsigned numCpus, bool proxyOnly, bool useMoreCpus, bool pollManager) {
  if (gRuntime != nullptr) {
    Warning("FIBER: runtime already started\n");
    return false;
  }
  // Before the managers' threads make their arenas: the commit path's block images are freed in
  // bulk by each write-back and would otherwise be faulted in again by the next commits.
  if (!KOLMMemRetainFreed(KOLMMemDefaultRetainBytes)) {
    Log("FIBER: the allocator keeps its own limits on freed memory\n");
  }
  unsigned cpus = numCpus == 0 ? 1 : numCpus;
  unsigned ioManagers = std::min(cpus, useMoreCpus ? KOLMFiberMaxIOManagers : 2u);
  gRuntime = new FollibRuntime();
  gRuntime->numPollManagers = pollManager ? 1 : 0;
  gRuntime->numManagers = ioManagers + gRuntime->numPollManagers;
  gRuntime->stackSize = proxyOnly ? KOLMFiberProxyOnlyStackSize : KOLMFiberStackSize;
  gRuntime->exitRequested = false;

  if (!google::IsGoogleLoggingInitialized()) {
    if (HostType_OSIsTSK()) {
      FLAGS_log_dir = "/var/run/log/";
    }
    FLAGS_log_prefix = false;
    FLAGS_logtostderr = true;
    google::InitGoogleLogging("kolm");
    google::InstallFailureFunction(&GlogFailure);
  }
  google::AddLogSink(&gRuntime->sink);

  KOLMThreadInit();
  Log("FIBER: numCpus=%u numManagers=%u numPollManagers=%u stackSize=%zu numMaxIOsPerMgr=%u "
      "guardPagesPerStack=%zu\n",
      numCpus, gRuntime->numManagers, gRuntime->numPollManagers, gRuntime->stackSize,
      KOLMFiberMaxIOsPerMgr, static_cast<size_t>(1));

  try {
    for (unsigned i = 0; i < gRuntime->numManagers; i++) {
      auto* m = new KOLMFiberManager(i, gRuntime->stackSize * kStackSizeMultiplier);
      gRuntime->managers.push_back(m);
      if (i > 0) {
        KOLMBaton running;
        m->thread = std::thread(ManagerThreadMain, m, &running);
        running.Wait();
      } else {
        tlsManager = m;
        tlsNextFiberId = 0;
        m->signals = std::make_unique<boost::asio::signal_set>(m->io(), SIGINT);
        auto* sig = m->signals.get();
        struct Rearm {
          boost::asio::signal_set* set;
          void operator()(const boost::system::error_code& ec, int signo) const {
            if (ec) {
              return;
            }
            Warning("FIBER: %s:%u -- got signal %d\n", "signalReceived", 84u, signo);
            set->async_wait(*this);
          }
        };
        sig->async_wait(Rearm{sig});
        Log("FIBER: thread_id=%u fiberMgr idx=%u started.\n", static_cast<unsigned>(KernelTid()),
            0u);
      }
    }
  } catch (const std::exception& e) {
    Warning("FIBER: start-up failed: %s\n", e.what());
    DestroyManagers();
    google::RemoveLogSink(&gRuntime->sink);
    delete gRuntime;
    gRuntime = nullptr;
    return false;
  }
  return true;
}

void KOLMFiber_RunLoop() {
  KOLMFiberManager* m = tlsManager;
  m->RunLoop();
  Log("FIBER: thread %u: %s done.\n", m->index(), "KOLMFiber_RunLoop");
}

// Stops only the calling thread's manager, so it must be called on a manager thread; the others
// run on until KOLMFiber_Exit. The flag is set before the baton is posted, so a thread woken by it
// already sees the request.
void KOLMFiber_RequestExit() {
  gRuntime->exitRequested = true;
  gRuntime->exitBaton.Post();
  KOLMFiberManager* m = tlsManager;
  m->Stop();
  Log("FIBER: thread %u: requesting exit.\n", m->index());
}

bool KOLMFiber_IsExitRequested() { return gRuntime != nullptr && gRuntime->exitRequested; }

void KOLMFiber_WaitForExit() {
  gRuntime->exitBaton.Wait();
  Warning("FIBER: thread %u: waiting for exit.\n", tlsManager != nullptr ? tlsManager->index() : 0);
  fputs("\n", stdout);
  fflush(stdout);
  Warning("Exit requested.\n");
}

// Does nothing when the runtime is not up, so a repeated call is harmless. The managers go first
// because their fibers may log through glog until they end, and the sink is removed before the
// object that contains it is deleted.
void KOLMFiber_Exit() {
  if (gRuntime == nullptr) {
    return;
  }
  Log("FIBER: %s starting\n", "KOLMFiber_Exit");
  DestroyManagers();
  google::RemoveLogSink(&gRuntime->sink);
  google::ShutdownGoogleLogging();
  delete gRuntime;
  gRuntime = nullptr;
  Log("FIBER: follib exit done.\n");
}

void KOLMFiber_RegisterEventCB(int fd, KOLMUniqueFunction fn) {
  KOLMFiberManager* m = tlsManager;
  Log("FIBER: manager %u: registering event cb on fd=%d\n", m->index(), fd);
  if (m->eventSources.count(fd) != 0) {
    KOLMFiber_UnregisterEventCB(fd);
  }
  auto src = std::make_unique<KOLMFiberManager::EventSource>();
  src->fn = std::move(fn);
  src->sd = std::make_unique<boost::asio::posix::stream_descriptor>(m->io(), fd);
  KOLMFiberManager::EventSource* raw = src.get();
  m->eventSources[fd] = std::move(src);
  // Runs while `raw` is still the source registered for `fd`.
  struct Ready {
    KOLMFiberManager* m;
    int fd;
    KOLMFiberManager::EventSource* src;
    bool Current() const {
      auto it = m->eventSources.find(fd);
      return it != m->eventSources.end() && it->second.get() == src;
    }
    void operator()(const boost::system::error_code& ec) const {
      if (ec || !Current()) {
        return;
      }
      src->fn();
      if (Current()) {
        src->sd->async_wait(boost::asio::posix::descriptor_base::wait_read, *this);
      }
    }
  };
  raw->sd->async_wait(boost::asio::posix::descriptor_base::wait_read, Ready{m, fd, raw});
}

void KOLMFiber_UnregisterEventCB(int fd) {
  KOLMFiberManager* m = tlsManager;
  Log("FIBER: manager %u: unregister event cb on fd=%d\n", m->index(), fd);
  auto it = m->eventSources.find(fd);
  if (it != m->eventSources.end()) {
    it->second->sd->cancel();
    it->second->sd->release();  // the descriptor stays the caller's
    m->eventSources.erase(it);
  }
}

unsigned KOLMFiber_GetNumManagers() { return gRuntime != nullptr ? gRuntime->numManagers : 0; }

unsigned KOLMFiber_GetIOManagers() {
  return gRuntime != nullptr ? gRuntime->numManagers - gRuntime->numPollManagers : 0;
}

size_t KOLMFiber_GetStackSize() { return gRuntime != nullptr ? gRuntime->stackSize : 0; }

unsigned KOLMFiber_GetManagerIndex() { return tlsManager->index(); }

boost::asio::io_context* KOLMFiber_GetEvb(int index) { return &ManagerAt(index)->io(); }

uint64_t* KOLMGetStatCounters(int index) { return ManagerAt(index)->statCounters(); }

KOLMAsyncIO* KOLMFiber_GetAsyncIO(int index) { return &ManagerAt(index)->asyncIO(); }

// Each manager's fiber map belongs to its thread, so a short fiber is sent to read it there.
// Joining before the next manager keeps the captured count valid. Only started fibers are in the
// map, so queued ones are neither listed nor counted.
void KOLMFiber_ListAll() {
  unsigned total = 0;
  for (unsigned i = 0; i < KOLMFiber_GetNumManagers(); i++) {
    unsigned count = 0;
    KOLMFiber* lister = KOLMFiber_CreateOn(
        i,
        [&count] {
          KOLMFiberManager* m = tlsManager;
          for (auto& [id, f] : m->fibers()) {
            if (f->name() == "KOLMFiber_ListAll") {
              continue;
            }
            if (f->follyFiber_ == 0) {
              f->follyFiber_ = reinterpret_cast<uint64_t>(f->impl_);
            }
            Warning("f-%u-%09lu: 0x%p: %s\n", m->index(), f->id(),
                    reinterpret_cast<void*>(f->follyFiber_), f->name().c_str());
            count++;
          }
        },
        "KOLMFiber_ListAll");
    lister->Join();
    total += count;
  }
  Warning("Found %u fibers.\n", total);
}

void KOLMFiber_LogStats() {
  // Stack use is not recorded, so there is no watermark to report; a manager
  // prints its pool figures only once one is kept.
  for (unsigned i = 0; i < KOLMFiber_GetNumManagers(); i++) {
    KOLMFiberManager* m = gRuntime->managers[i];
    if (m->stackWatermark() != 0) {
      Log("FIBER: mgr-%u: stack watermark: %zu -- fibers: %zu/%zu\n", i, m->stackWatermark(),
          m->stacks().pooled(), m->stacks().allocated());
    }
  }
}

void KOLMFiber_SetSpin(uint64_t idleNs, uint64_t ioNs) {
  gIdleSpinNs.store(idleNs, std::memory_order_relaxed);
  gIOSpinNs.store(ioNs, std::memory_order_relaxed);
}

uint64_t KOLMFiber_IdleSpinNs() { return gIdleSpinNs.load(std::memory_order_relaxed); }

uint64_t KOLMFiber_IOSpinNs() { return gIOSpinNs.load(std::memory_order_relaxed); }

uint64_t KOLMFiber_ManagerSleeps(int index) { return ManagerAt(index)->sleeps(); }

uint64_t KOLMFiber_ManagerSpinHits(int index) { return ManagerAt(index)->spinHits(); }
