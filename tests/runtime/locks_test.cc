// Fiber-aware locks from fibers and plain threads at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "kolm/runtime/baton.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/lock_stats.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/rwlock.h"
#include "kolm/runtime/semaphore.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using LocksTest = FiberRuntimeTest;

// Runs `fn` in a fiber of manager `index` and waits for it from this thread.
template <typename F>
void OnManager(int index, F fn) {
  KOLMFiber_CreateOn(index, std::move(fn), "test")->Join();
}

TEST_F(LocksTest, IsLockedAnswersForTheCallerOnly) {
  KOLMMutex m;
  KOLMRWLock rw;
  m.Lock();
  rw.WriteLock();
  EXPECT_TRUE(m.IsLocked());
  EXPECT_TRUE(rw.IsWriteLockedBySelf());
  std::thread([&] {
    EXPECT_FALSE(m.IsLocked());
    EXPECT_FALSE(m.TryLock());
    EXPECT_FALSE(rw.IsWriteLockedBySelf());
  }).join();
  OnManager(2, [&] {
    EXPECT_FALSE(m.IsLocked());
    EXPECT_FALSE(rw.IsWriteLockedBySelf());
  });
  rw.WriteUnlock();
  m.Unlock();
  EXPECT_FALSE(m.IsLocked());
  EXPECT_TRUE(m.TryLock());
  m.Unlock();
}

// The writer's identity is read by everyone who asks while writers come and
// go on other threads: each asker sees itself as the writer exactly while it
// holds the lock.
TEST_F(LocksTest, IsWriteLockedBySelfWhileWritersComeAndGo) {
  constexpr int kRounds = 2000;
  KOLMRWLock rw;
  std::atomic<int> writersLeft{2};
  std::atomic<int> wrong{0};
  auto writer = [&] {
    for (int i = 0; i < kRounds; i++) {
      rw.WriteLock();
      wrong += !rw.IsWriteLockedBySelf();
      rw.WriteUnlock();
      wrong += rw.IsWriteLockedBySelf();
    }
    writersLeft--;
  };
  auto asker = [&] {
    while (writersLeft.load() > 0) {
      wrong += rw.IsWriteLockedBySelf();
      KOLMFiber::Yield();
    }
  };
  KOLMFiber* fiberWriter = KOLMFiber_CreateOn(1, writer, "writer");
  KOLMFiber* fiberAsker = KOLMFiber_CreateOn(2, asker, "asker");
  std::thread threadWriter(writer);
  std::thread threadAsker(asker);
  threadWriter.join();
  threadAsker.join();
  fiberWriter->Join();
  fiberAsker->Join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(LocksTest, UnlockServesWaitingThreadsBeforeFibers) {
  KOLMMutex m;
  std::vector<char> order;  // written under m
  m.Lock();
  KOLMFiber* fiber = KOLMFiber_CreateOn(
      3,
      [&] {
        m.Lock();
        order.push_back('f');
        m.Unlock();
      },
      "fiber-waiter");
  std::this_thread::sleep_for(milliseconds(50));  // the fiber queues first
  std::thread thread([&] {
    m.Lock();
    order.push_back('t');
    m.Unlock();
  });
  std::this_thread::sleep_for(milliseconds(50));
  m.Unlock();
  thread.join();
  fiber->Join();
  EXPECT_EQ(order, (std::vector<char>{'t', 'f'}));
}

// Unlock hands the mutex to a fiber waiting on the unlocker's own manager, but
// only wakes one waiting on another manager, which retries at the head of the
// queue and is handed the mutex once it has lost kMaxRetries races.
TEST_F(LocksTest, UnlockHandsOverOnlyToAWaiterThatCanRunAtOnce) {
  struct Case {
    const char* name;
    int waiterManager;
    unsigned racesBeforeHandOff;  // at most
  };
  const Case cases[] = {
      {"same manager", 2, 0},
      {"other manager", 3, KOLMMutex::kMaxRetries},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KOLMMutex m;
    std::atomic<bool> waiterOwns{false};
    OnManager(2, [&] {
      m.Lock();
      KOLMFiber* waiter = KOLMFiber_CreateOn(
          c.waiterManager,
          [&] {
            m.Lock();
            waiterOwns = true;
            m.Unlock();
          },
          "waiter");
      unsigned races = 0;
      for (;;) {
        ASSERT_TRUE(WaitUntil([&] { return m.HasWaiters() || waiterOwns.load(); }));
        m.Unlock();
        if (!m.TryLock()) {
          break;  // handed over
        }
        if (waiterOwns.load()) {
          m.Unlock();
          break;
        }
        races++;
        ASSERT_LE(races, c.racesBeforeHandOff);
      }
      waiter->Join();
      EXPECT_TRUE(waiterOwns.load());
      EXPECT_TRUE(m.TryLock());
      m.Unlock();
    });
  }
}

TEST_F(LocksTest, QueuedWriterHoldsBackLaterReaders) {
  KOLMRWLock rw;
  std::vector<char> order;
  KOLMMutex orderMu;
  auto note = [&](char c) {
    KOLMMutexGuard g(orderMu);
    order.push_back(c);
  };
  rw.ReadLock();
  KOLMFiber* writer = KOLMFiber_CreateOn(
      1,
      [&] {
        rw.WriteLock();
        note('w');
        rw.WriteUnlock();
      },
      "writer");
  std::this_thread::sleep_for(milliseconds(50));
  KOLMFiber* reader = KOLMFiber_CreateOn(
      2,
      [&] {
        rw.ReadLock();
        note('r');
        rw.ReadUnlock();
      },
      "reader");
  std::this_thread::sleep_for(milliseconds(50));
  {
    KOLMMutexGuard g(orderMu);
    EXPECT_TRUE(order.empty());  // the late reader waits behind the writer
  }
  rw.ReadUnlock();
  writer->Join();
  reader->Join();
  EXPECT_EQ(order, (std::vector<char>{'w', 'r'}));
}

// Timed waits of batons and conditions, from a fiber and from a thread.
TEST_F(LocksTest, TimedWaitsTimeOutOnTimeAndWakeWhenPosted) {
  auto check = [](const char* where) {
    SCOPED_TRACE(where);
    KOLMBaton baton;
    auto start = Clock::now();
    EXPECT_FALSE(baton.WaitForMSec(40));
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, milliseconds(40));
    EXPECT_LT(waited, milliseconds(2000));
    baton.Reset();
    baton.Post();
    EXPECT_TRUE(baton.WaitForMSec(0));  // posted: returns at once
    baton.Reset();

    KOLMBaton late;
    std::thread poster([&] {
      std::this_thread::sleep_for(milliseconds(20));
      late.Post();
    });
    EXPECT_TRUE(late.WaitForMSec(5000));
    poster.join();

    KOLMMutex m;
    KOLMCond c;
    m.Lock();
    EXPECT_FALSE(c.WaitForMSec(&m, 0));  // released and re-taken
    EXPECT_TRUE(m.IsLocked());
    c.Signal(&m);  // nobody waits: the signal is lost
    start = Clock::now();
    EXPECT_FALSE(c.WaitForMSec(&m, 30));
    EXPECT_GE(Clock::now() - start, milliseconds(30));
    EXPECT_EQ(c.NumWaiters(), 0u);
    std::thread signaller([&] {
      std::this_thread::sleep_for(milliseconds(20));
      m.Lock();
      c.Signal(&m);
      m.Unlock();
    });
    EXPECT_TRUE(c.WaitForMSec(&m, 5000));
    m.Unlock();
    signaller.join();
  };
  OnManager(4, [&] { check("fiber"); });
  std::thread([&] { check("thread"); }).join();
}

TEST_F(LocksTest, BroadcastWakesEveryWaiter) {
  KOLMMutex m;
  KOLMCond c;
  std::vector<int> woke;  // under m
  int waiting = 0;        // under m
  std::vector<KOLMFiber*> fibers;
  for (int i = 0; i < 6; i++) {
    fibers.push_back(KOLMFiber_CreateOn(
        1,
        [&, i] {
          m.Lock();
          waiting++;
          c.Wait(&m);
          woke.push_back(i);
          m.Unlock();
        },
        "cond-waiter"));
  }
  for (;;) {
    KOLMMutexGuard g(m);
    if (waiting == 6) {
      break;
    }
  }
  m.Lock();
  EXPECT_EQ(c.NumWaiters(), 6u);
  c.Broadcast(&m);
  m.Unlock();
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  // The order in which they take the mutex again is the scheduler's: the
  // last waiter may not have gone to sleep yet when the broadcast comes.
  std::sort(woke.begin(), woke.end());
  EXPECT_EQ(woke, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Waiters taken under the mutex are woken only by Wake, after the mutex is
// let go; a timed waiter whose time runs out in between still waits for its
// post (its node lives on its stack) and counts as woken. A timed waiter
// whose time ran out before TakeAll (a slow machine) is simply not taken.
TEST_F(LocksTest, TakenWaitersWakeOnlyWhenWokenEvenAfterTheirTimeRanOut) {
  KOLMMutex m;
  KOLMCond c;
  int waiting = 0;   // under m
  int timedOut = 0;  // under m: returned unsignalled
  std::atomic<int> woke{0};
  std::atomic<int> signalled{0};
  std::vector<KOLMFiber*> fibers;
  for (int i = 0; i < 4; i++) {
    fibers.push_back(KOLMFiber_CreateOn(
        1 + i % 2,
        [&, i] {
          m.Lock();
          waiting++;
          // Two wait without limit, two for 20 ms.
          const bool got = i < 2 ? (c.Wait(&m), true) : c.WaitForMSec(&m, 20);
          timedOut += got ? 0 : 1;
          m.Unlock();
          signalled += got ? 1 : 0;
          woke++;
        },
        "cond-waiter"));
  }
  KOLMWaitList taken;
  int early = 0;
  for (;;) {
    KOLMMutexGuard g(m);
    if (waiting == 4) {
      c.TakeAll(&m, &taken);
      EXPECT_EQ(c.NumWaiters(), 0u);
      early = timedOut;
      break;
    }
  }
  EXPECT_EQ(taken.size(), 4u - early);
  EXPECT_GE(taken.size(), 2u);
  // Long past the timed waiters' 20 ms: none that was taken may return.
  std::this_thread::sleep_for(milliseconds(80));
  EXPECT_EQ(signalled.load(), 0);
  const size_t numTaken = taken.size();
  KOLMCond::Wake(&taken);
  EXPECT_TRUE(taken.empty());
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  EXPECT_EQ(woke.load(), 4);
  EXPECT_EQ(signalled.load(), static_cast<int>(numTaken));
}

TEST_F(LocksTest, SemaphoreCountsTokens) {
  KOLMSemaphore sem(2);
  EXPECT_TRUE(sem.TryWait());
  EXPECT_TRUE(sem.TryWait());
  EXPECT_FALSE(sem.TryWait());
  std::atomic<bool> got{false};
  KOLMFiber* f = KOLMFiber_CreateOn(
      5,
      [&] {
        sem.Wait();
        got = true;
      },
      "sem-waiter");
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(got);
  sem.Post();  // handed to the waiter, not kept
  f->Join();
  EXPECT_TRUE(got);
  EXPECT_FALSE(sem.TryWait());
  sem.Post();
  EXPECT_TRUE(sem.TryWait());
}

TEST(LockStatsTest, LineFormatAndSums) {
  LogCapture capture;
  KOLMLockStats idle;
  strcpy(idle.name, "idle");
  idle.Log();
  ASSERT_EQ(LogCapture::Lines().size(), 1u);
  EXPECT_NE(LogCapture::Lines()[0].find(" idle "), std::string::npos);
  EXPECT_EQ(LogCapture::Lines()[0].rfind("MUTEX idle 0x"), 0u);
  EXPECT_NE(LogCapture::Lines()[0].find(" 0 0 0 0.000 0.000 0.000 0.000 0.000\n"),
            std::string::npos);

  KOLMLockStats rw;
  rw.kind = KOLMLockStatsRWLockKind;
  strcpy(rw.name, "tree");
  rw.CaptureLocked(KOLM_LOCK_SHARED, 1000, 0);
  rw.CaptureLocked(KOLM_LOCK_SHARED, 2000, 2000000);  // second holder, waited 2 ms
  EXPECT_EQ(rw.holders.load(), 2);
  EXPECT_EQ(rw.lockedAt, 1000u);  // the first holder's time stands
  rw.CaptureUnlocked(KOLM_LOCK_SHARED);
  EXPECT_EQ(rw.holdNs[KOLM_LOCK_SHARED], 0u);  // holders left: nothing counted yet
  rw.CaptureUnlocked(KOLM_LOCK_SHARED);
  rw.CaptureLocked(KOLM_LOCK_EXCL, KOLMGetTimeSteadyNanoSec(), 0);
  EXPECT_EQ(rw.ownerChanges, 1u);
  rw.CaptureUnlocked(KOLM_LOCK_EXCL);
  EXPECT_EQ(rw.lastOwner, 0u);
  rw.Log();
  const std::string line = LogCapture::Lines().back();
  EXPECT_EQ(line.rfind("RWLOCK tree 0x"), 0u) << line;
  // Three acquisitions over both types, one owner change, one contended, 2 ms waited.
  EXPECT_NE(line.find(" 3 1 1 2.000 0.667 "), std::string::npos) << line;
}

}  // namespace
