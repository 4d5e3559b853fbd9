// KOLMFiberManager: one event loop (io_context) with its fiber scheduler.
// Everything but MakeReady, Spawn and the live-fiber count is touched only by the
// manager's own thread. Internal to the runtime and its locks.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kolm/runtime/async_io.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/idle_spin.h"

class KOLMFiberManager;

// Stacks with one guard page, recycled through a per-manager pool.
class KOLMStackPool {
 public:
  explicit KOLMStackPool(size_t size) : size_(size) {}
  ~KOLMStackPool();
  boost::context::stack_context Allocate();
  void Deallocate(boost::context::stack_context& sctx);
  size_t pooled() const { return free_.size(); }
  size_t allocated() const { return allocated_; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kStacksPerSlab = 32;
  void Grow();

  size_t size_;
  size_t allocated_ = 0;
  std::vector<void*> free_;  // lowest addresses (guard page) of free stacks
};

// Scheduler state of one fiber, owned by its KOLMFiber handle.
struct KOLMFiberImpl {
  KOLMFiberManager* mgr = nullptr;
  boost::context::fiber ctx;     // the suspended fiber, resumed by the scheduler
  boost::context::fiber caller;  // the scheduler, resumed by the fiber
  KOLMBaton joinBaton;
  bool started = false;
  bool finished = false;
  void* stackBottom = nullptr;
  size_t stackSize = 0;
  void* asanFakeStack = nullptr;
  // The thread sanitizer's context of the fiber, in that build only.
  void* tsanFiber = nullptr;
  KOLMFiber* remoteNext = nullptr;  // link in the manager's list of fibers woken from elsewhere
  bool urgent = false;  // runs ahead of the manager's other fibers whenever it is ready
};

class KOLMFiberManager {
 public:
  KOLMFiberManager(unsigned index, size_t stackSize);
  ~KOLMFiberManager();

  unsigned index() const { return index_; }
  boost::asio::io_context& io() { return io_; }
  KOLMFiber* current() const { return current_; }
  uint64_t* statCounters() { return statCounters_; }
  KOLMStackPool& stacks() { return stacks_; }
  KOLMAsyncIO& asyncIO() { return *asyncIO_; }
  // Deepest stack use seen; 0 while stack use is not recorded.
  size_t stackWatermark() const { return 0; }

  // Queues a woken fiber to run on this manager. Safe from any thread.
  void MakeReady(KOLMFiber* f);
  // Queues a new fiber; it starts after the woken ones. Safe from any thread.
  void Spawn(KOLMFiber* f);
  // Suspends the running fiber until someone makes it ready again.
  // REQUIRES: on this manager's thread, inside a fiber.
  void Suspend();
  // Re-queues the running fiber behind the ready ones and switches away.
  void YieldCurrent();

  void AddLive() { live_.fetch_add(1, std::memory_order_relaxed); }
  size_t live() const { return live_.load(std::memory_order_acquire); }
  std::unordered_map<uint64_t, KOLMFiber*>& fibers() { return fibers_; }

  // Runs the loop until stopped, then drains the fibers left.
  void RunLoop();
  // Times this manager went to sleep in its loop, and rounds it found work while it polled.
  uint64_t sleeps() const { return sleeps_.load(std::memory_order_relaxed); }
  uint64_t spinHits() const { return spinHits_.load(std::memory_order_relaxed); }
  void Stop() { io_.stop(); }

  std::thread thread;
  // The descriptors whose readiness runs a callback on this loop, by fd.
  struct EventSource {
    KOLMUniqueFunction fn;
    std::unique_ptr<boost::asio::posix::stream_descriptor> sd;
  };
  std::map<int, std::unique_ptr<EventSource>> eventSources;
  std::unique_ptr<boost::asio::signal_set> signals;

  // Stack of the scheduler (the loop thread), for the address sanitizer's
  // switch notes, and the thread sanitizer's context of the loop thread.
  const void* schedStackBottom = nullptr;
  size_t schedStackSize = 0;
  void* tsanSchedFiber = nullptr;

 private:
  void Loop();
  // Moves the fibers woken from other threads to the ready queue; returns how many.
  size_t TakeRemote();
  // Sleeps in the loop unless work came in meanwhile.
  void Sleep();
  void ScheduleRun();
  void RunReady();
  void Resume(KOLMFiber* f);
  void Start(KOLMFiber* f);
  void Finish(KOLMFiber* f);

  unsigned index_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  KOLMStackPool stacks_;
  std::unique_ptr<KOLMAsyncIO> asyncIO_;
  static constexpr size_t kRunsPerRound = 256;
  // Handlers run between two looks at the I/O queue.
  static constexpr size_t kHandlersPerPoll = 64;
  static constexpr size_t kStartsPerRound = 32;
  // Queues a fiber that is ready (new or woken) on this manager's thread.
  void Queue(KOLMFiber* f, std::deque<KOLMFiber*>& queue) {
    (f->impl_->urgent ? urgent_ : queue).push_back(f);
  }
  std::deque<KOLMFiber*> urgent_;  // urgent fibers, new or woken
  std::deque<KOLMFiber*> ready_;  // woken fibers
  std::deque<KOLMFiber*> fresh_;  // fibers not yet started, and those that yielded
  bool runScheduled_ = false;
  bool inRunReady_ = false;
  KOLMFiber* current_ = nullptr;
  std::atomic<size_t> live_{0};
  std::unordered_map<uint64_t, KOLMFiber*> fibers_;
  uint64_t statCounters_[KOLMNumStatCounters] = {};
  // Fibers woken from other threads, newest first, and whether the loop sleeps (or is about
  // to): only then does a waker post to the loop to wake its thread.
  std::atomic<KOLMFiber*> remote_{nullptr};
  std::atomic<bool> sleeping_{false};
  std::atomic<uint64_t> sleeps_{0};
  std::atomic<uint64_t> spinHits_{0};
  KOLMIdleSpin idleSpin_;
};

// The calling thread's manager, or null off the manager threads.
KOLMFiberManager* KOLMFiber_CurrentManager();
