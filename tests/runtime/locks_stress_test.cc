// Every kind of fiber-aware lock under contention from fibers on all managers
// and from plain threads at once. Runs alone (it loads every CPU).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/rwlock.h"
#include "kolm/runtime/semaphore.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using LocksStressTest = FiberRuntimeTest;

// Under ThreadSanitizer fewer: 7 managers of 500 stay well below its thread
// limit, and its state per fiber (about 1 MB) below a few GB.
constexpr int kFibersPerManager = kThreadSanitizer ? 500 : 2000;

// Many fibers on every manager plus plain threads, all contending on each
// kind of lock; every count must come out exact.
void StressOnce() {
  constexpr int kThreads = 4;
  constexpr int kThreadIters = 2000;
  const int managers = static_cast<int>(KOLMFiber_GetIOManagers());

  KOLMMutex mutex(100);
  uint64_t counter = 0;  // guarded by mutex

  KOLMRWLock rw;
  uint64_t a = 0, b = 0;  // guarded by rw; always equal outside a write
  std::atomic<uint64_t> torn{0};

  KOLMSemaphore sem(3);
  std::atomic<int> inSem{0};
  std::atomic<int> maxInSem{0};

  KOLMMutex qmu;
  KOLMCond qcond;
  uint64_t queued = 0, consumed = 0;  // guarded by qmu

  auto work = [&](int i) {
    {
      KOLMMutexGuard g(mutex);
      counter++;
      if (i % 7 == 0) {
        KOLMFiber::Yield();  // hold it across a switch now and then
      }
    }
    if (i % 5 == 0) {
      KOLMWriteGuard g(rw);
      a++;
      KOLMFiber::Yield();
      b++;
    } else {
      KOLMReadGuard g(rw);
      if (a != b) {
        torn++;
      }
    }
    sem.Wait();
    int now = ++inSem;
    int prev = maxInSem.load();
    while (now > prev && !maxInSem.compare_exchange_weak(prev, now)) {
    }
    KOLMFiber::Yield();
    --inSem;
    sem.Post();
    // Producer/consumer pairs over one condition.
    qmu.Lock();
    if (i % 2 == 0) {
      queued++;
      qcond.Signal(&qmu);
    } else {
      while (queued == consumed) {
        qcond.Wait(&qmu);
      }
      consumed++;
    }
    qmu.Unlock();
  };

  std::vector<KOLMFiber*> fibers;
  for (int m = 1; m < managers; m++) {
    for (int i = 0; i < kFibersPerManager; i++) {
      fibers.push_back(KOLMFiber_CreateOn(
          m, [&work, i] { work(i); }, "worker"));
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kThreadIters; i++) {
        work(i);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (KOLMFiber* f : fibers) {
    f->Join();
  }

  const uint64_t total = uint64_t(managers - 1) * kFibersPerManager + kThreads * kThreadIters;
  EXPECT_EQ(counter, total);
  EXPECT_EQ(a, b);
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_LE(maxInSem.load(), 3);
  EXPECT_EQ(queued, consumed);
}

TEST_F(LocksStressTest, AllLocksAcrossManagersAndThreads) {
  if (kThreadSanitizer) {
    printf("ThreadSanitizer build: %d fibers per manager instead of 2000, below its thread limit\n",
           kFibersPerManager);
  }
  StressOnce();
}

// Fibers queued on every kind of lock held by a plain thread leave their
// managers running: a ticker fiber beside them on each manager keeps
// counting. A waiter that blocked its manager's thread would stop that
// manager's ticker for good, which the 60 s limit turns into a failure.
TEST_F(LocksStressTest, WaitersLeaveTheirManagersRunning) {
  constexpr int kWaitersPerLock = 50;
  constexpr uint64_t kTicksWanted = 20;
  const int managers = static_cast<int>(KOLMFiber_GetIOManagers());
  ASSERT_GT(managers, 1);

  KOLMMutex mutex;
  KOLMRWLock rw;
  KOLMSemaphore sem(1);
  KOLMMutex qmu;
  KOLMCond qcond;
  bool released = false;  // guarded by qmu
  std::atomic<int> queuedUp{0};

  mutex.Lock();
  rw.WriteLock();
  sem.Wait();

  std::vector<KOLMFiber*> waiters;
  for (int m = 1; m < managers; m++) {
    for (int i = 0; i < kWaitersPerLock; i++) {
      waiters.push_back(KOLMFiber_CreateOn(
          m,
          [&] {
            queuedUp++;
            KOLMMutexGuard g(mutex);
          },
          "mutex-waiter"));
      waiters.push_back(KOLMFiber_CreateOn(
          m,
          [&] {
            queuedUp++;
            KOLMReadGuard g(rw);
          },
          "rw-waiter"));
      waiters.push_back(KOLMFiber_CreateOn(
          m,
          [&] {
            queuedUp++;
            sem.Wait();
            sem.Post();
          },
          "sem-waiter"));
      waiters.push_back(KOLMFiber_CreateOn(
          m,
          [&] {
            queuedUp++;
            KOLMMutexGuard g(qmu);
            while (!released) {
              qcond.Wait(&qmu);
            }
          },
          "cond-waiter"));
    }
  }
  const int total = static_cast<int>(waiters.size());

  std::atomic<bool> stop{false};
  std::vector<std::atomic<uint64_t>> ticks(managers);
  std::vector<KOLMFiber*> tickers;
  for (int m = 1; m < managers; m++) {
    tickers.push_back(KOLMFiber_CreateOn(
        m,
        [&, m] {
          while (!stop) {
            ticks[m]++;
            KOLMFiber_Usleep(1000);
          }
        },
        "ticker"));
  }

  // Every waiter has started (and so is queued or about to be); then each
  // ticker must count on while they wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto waitFor = [&](const std::function<bool()>& done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  EXPECT_TRUE(waitFor([&] { return queuedUp.load() == total; }));
  std::vector<uint64_t> base(managers);
  for (int m = 1; m < managers; m++) {
    base[m] = ticks[m].load();
  }
  for (int m = 1; m < managers; m++) {
    EXPECT_TRUE(waitFor([&] { return ticks[m].load() >= base[m] + kTicksWanted; }))
        << "manager " << m << " stopped while its fibers waited";
  }
  EXPECT_TRUE(mutex.HasWaiters());

  mutex.Unlock();
  rw.WriteUnlock();
  sem.Post();
  qmu.Lock();
  released = true;
  qcond.Broadcast(&qmu);
  qmu.Unlock();
  for (KOLMFiber* f : waiters) {
    f->Join();
  }
  stop = true;
  for (KOLMFiber* f : tickers) {
    f->Join();
  }
}

}  // namespace
