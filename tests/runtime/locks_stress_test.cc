// Every kind of fiber-aware lock under contention from fibers on all managers
// and from plain threads at once. Runs alone (it loads every CPU).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/rwlock.h"
#include "kolm/runtime/semaphore.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A manager's fibers queue behind each other, so a ticker's gap is the time
// its manager takes to get round its ready fibers once; sanitizers make
// every switch several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kMaxGapMs = 200;
#else
constexpr int64_t kMaxGapMs = 50;
#endif

using LocksStressTest = FiberRuntimeTest;

// Under ThreadSanitizer fewer: 7 managers of 500 stay well below its thread
// limit, and its state per fiber (about 1 MB) below a few GB.
constexpr int kFibersPerManager = kThreadSanitizer ? 500 : 2000;

// Many fibers on every manager plus plain threads, all contending on each
// kind of lock; a ticker fiber per manager measures the longest time its
// manager went without running it. Returns that per manager.
std::vector<int64_t> StressOnce() {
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

  std::atomic<bool> stop{false};
  std::vector<int64_t> maxGapMs(managers, 0);
  std::vector<KOLMFiber*> tickers;
  for (int m = 1; m < managers; m++) {
    tickers.push_back(KOLMFiber_CreateOn(
        m,
        [&, m] {
          auto last = Clock::now();
          while (!stop) {
            KOLMFiber_Usleep(1000);
            auto now = Clock::now();
            maxGapMs[m] = std::max<int64_t>(
                maxGapMs[m], std::chrono::duration_cast<milliseconds>(now - last).count());
            last = now;
          }
        },
        "ticker"));
  }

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
  stop = true;
  for (KOLMFiber* f : tickers) {
    f->Join();
  }

  const uint64_t total = uint64_t(managers - 1) * kFibersPerManager + kThreads * kThreadIters;
  EXPECT_EQ(counter, total);
  EXPECT_EQ(a, b);
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_LE(maxInSem.load(), 3);
  EXPECT_EQ(queued, consumed);
  return maxGapMs;
}

TEST_F(LocksStressTest, AllLocksAcrossManagersAndThreads) {
  if (kThreadSanitizer) {
    printf("ThreadSanitizer build: %d fibers per manager instead of 2000, below its thread limit\n",
           kFibersPerManager);
  }
  // Every run checks the counts. A blocked manager thread shows in every run;
  // a machine that is busy with other work may stall one run now and then,
  // so the gap must stay short in one of three runs.
  std::vector<int64_t> gaps;
  for (int attempt = 0; attempt < 3; attempt++) {
    gaps = StressOnce();
    if (*std::max_element(gaps.begin(), gaps.end()) < kMaxGapMs) {
      break;
    }
  }
  for (size_t m = 1; m < gaps.size(); m++) {
    EXPECT_LT(gaps[m], kMaxGapMs) << "manager " << m << " was blocked";
  }
}

}  // namespace
