// The memory admission controller on a runtime of 4 I/O managers.
#include "kolm/runtime/resource_manager.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "kolm/runtime/mutex.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// Exercises a controller that hands out a fixed budget of units through one global pool and a pool
// per manager. A blocking claim that its manager's pool cannot cover brings in one transfer from
// the global pool, or waits in line for it. Returned units gather on the returning manager and
// move to the global pool once they reach a transfer. Test bodies run in a fiber through RunOnMain
// and reach a manager's pool with On. Exit logs an Imbalance line unless claims and returns add
// up, so the tests balance their totals before calling it.
constexpr uint64_t kCountStat = KOLMStat_AdmCtrlBlockedTestReqCount;
constexpr uint64_t kTimeStat = KOLMStat_AdmCtrlBlockedTestReqTime;
// Long enough that the idle detector makes only its first pass (at start,
// when no pool has seen activity) during a test.
constexpr uint32_t kQuietIntervalMs = 3600 * 1000;

class ResourceManagerTest : public FiberRuntimeTest {
 protected:
  // Four managers are part of the arithmetic below: a transfer is numUnits / 16, so the usual 1600
  // units give transfers of 100.
  void SetUp() override { ASSERT_TRUE(KOLMFiber_Init(4, false, true, false)); }
};

// Runs `fn` in a fiber of manager `index` and waits for it.
// REQUIRES: called from a fiber.
template <typename F>
void On(int index, F fn) {
  // The join keeps the caller's frame alive until fn has run, so fn may capture locals by
  // reference and the caller may read its results afterwards.
  KOLMFiber_CreateOn(index, std::move(fn), "test")->Join();
}

struct Controller {
  // The interval is in place before a test calls Init. rm is declared further down, but members
  // are constructed before this body runs.
  explicit Controller(uint32_t intervalMs = kQuietIntervalMs) { rm.SetIdleIntervalMs(intervalMs); }
  KOLMResourceManager rm{"memMgr", kCountStat, kTimeStat};
  KOLMMemSystem& ms() { return rm.memSystem(); }

  void Claim(int manager, uint64_t units) {
    // ASSERT_TRUE leaves only the lambda: a refused claim is recorded as a failure, but the
    // calling test goes on.
    On(manager, [&] { ASSERT_TRUE(rm.ClaimMemory(nullptr, units, true)); });
  }
  void Unclaim(int manager, uint64_t units) {
    // The units are credited to the manager named here, not to the one that claimed them. Tests
    // use this to send units to another manager's waiters.
    On(manager, [&] { rm.UnclaimMemory(nullptr, units); });
  }
  // Pool fields are read on their own manager.
  uint64_t PoolAvailable(int manager) {
    uint64_t v = 0;
    On(manager, [&] { v = ms().poolAvailable(manager); });
    return v;
  }
  // Units given back on this manager that have not reached the global pool yet. They are counted
  // apart from the available ones.
  uint64_t PoolReleased(int manager) {
    uint64_t v = 0;
    On(manager, [&] { v = ms().poolReleased(manager); });
    return v;
  }
  // The head of a manager's queue is still counted here while it also waits in the global list.
  size_t LocalWaiters(int manager) {
    size_t v = 0;
    On(manager, [&] { v = ms().numLocalWaiters(manager); });
    return v;
  }
  // Takes the whole global pool of a 1600-unit controller on `manager`.
  void Exhaust(int manager) {
    // 16 claims of 100 each use up exactly one transfer, so the manager's own pool ends empty
    // along with the global one.
    for (int i = 0; i < 16; i++) {
      Claim(manager, 100);
    }
    ASSERT_EQ(ms().globalAvailable(), 0u);
  }
};

// A blocked claim is counted on the manager whose fiber made it, not on the one whose return ended
// the wait.
uint64_t Counter(int manager, uint64_t stat) { return KOLMGetStatCounters(manager)[stat]; }

// A blocking claim on its own fiber, which records when it is done.
struct PendingClaim {
  // Borrowed. The fiber also captures `this`, so a PendingClaim must stay in place until Join has
  // returned.
  KOLMResourceManager* rm;
  void* owner;
  uint64_t units;
  KOLMFiber* fiber = nullptr;
  // Starts as a failure, so a claim that has not finished cannot pass for one that was granted.
  TSK_ReturnStatus status = TSK_FAILURE;
  bool done = false;  // under `mu`
  KOLMMutex mu;

  PendingClaim(KOLMResourceManager* r, void* o, uint64_t u) : rm(r), owner(o), units(u) {}
  void Start(int manager, KOLMMutex* orderMu = nullptr, std::vector<int>* order = nullptr,
             int tag = 0) {
    fiber = KOLMFiber_CreateOn(
        manager,
        [this, orderMu, order, tag] {
          TSK_ReturnStatus s = rm->Claim(owner, units, true);
          // Claims on different managers share one order vector, hence a mutex of its own. The
          // inner scope lets go of it before `mu` is taken, so the two are never held together.
          if (order != nullptr) {
            KOLMMutexGuard g(*orderMu);
            order->push_back(tag);
          }
          KOLMMutexGuard g(mu);
          status = s;
          done = true;
        },
        "claimer");
  }
  // Lets a test check that a claim is still waiting, which Join cannot do without blocking.
  bool Done() {
    KOLMMutexGuard g(mu);
    return done;
  }
  void Join() {
    // After this the fiber has ended, so tests read status without taking `mu`. Join works once
    // per Start because the pointer is dropped.
    fiber->Join();
    fiber = nullptr;
  }
};

std::vector<int> Snapshot(KOLMMutex& mu, const std::vector<int>& v) {
  // The returned copy is made before the guard's destructor runs, so the whole copy happens under
  // the mutex.
  KOLMMutexGuard g(mu);
  return v;
}

TEST_F(ResourceManagerTest, TransferUnitsAreAQuarterOfAManagersShare) {
  struct Case {
    uint64_t numUnits;
    bool globalOnly;
    uint64_t transferUnits;
  } cases[] = {
      {1600, false, 100}, {1603, false, 100}, {16, false, 1}, {15, false, 0}, {1600, true, 1600},
  };
  RunOnMain([&] {
    LogCapture log;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.numUnits);
      Controller ctl;
      ctl.rm.Init(c.numUnits, 7, {}, c.globalOnly);
      // Integer division by 16: 1603 still gives 100, and 15 gives 0. In global-only mode the
      // transfer is the whole budget.
      EXPECT_EQ(ctl.ms().transferUnits(), c.transferUnits);
      EXPECT_EQ(ctl.ms().numUnits(), c.numUnits);
      EXPECT_EQ(ctl.ms().reserveUnits(), 7u);
      EXPECT_EQ(ctl.ms().globalAvailable(), c.numUnits);
      EXPECT_EQ(ctl.ms().numPools(), 4u);
      ctl.rm.Exit();
      EXPECT_TRUE(ctl.rm.exited());
    }
    EXPECT_FALSE(LogCapture::Contains("Imbalance"));
  });
}

TEST_F(ResourceManagerTest, FirstClaimMovesOneTransferWithoutWaiting) {
  RunOnMain([] {
    Controller ctl;
    ctl.rm.Init(1600, 0, {}, false);
    // The pool starts empty, so the claim moves 100 units in from the global pool and leaves 90.
    // The blocked count stays 0 because the global pool could cover the transfer at once.
    ctl.Claim(2, 10);
    EXPECT_EQ(ctl.PoolAvailable(2), 90u);
    EXPECT_EQ(ctl.ms().globalAvailable(), 1500u);
    EXPECT_EQ(Counter(2, kCountStat), 0u);
    ctl.Unclaim(2, 10);
    ctl.rm.Exit();
  });
}

TEST_F(ResourceManagerTest, NonBlockingClaimIsServedOnlyFromThePool) {
  RunOnMain([] {
    Controller ctl;
    ctl.rm.Init(1600, 0, {}, false);
    // A non-blocking claim never refills, so the first two fail although 1600 units are free. The
    // blocking claim brings in 100 and leaves 90, which the next non-blocking claim takes to the
    // last unit; one more is refused.
    On(1, [&] {
      EXPECT_EQ(ctl.rm.Claim(nullptr, 10, false), TSK_WOULD_BLOCK);  // global pool is full
      EXPECT_FALSE(ctl.rm.ClaimMemory(nullptr, 10, false));
      EXPECT_EQ(ctl.rm.Claim(nullptr, 10, true), TSK_OK);
      EXPECT_EQ(ctl.rm.Claim(nullptr, 90, false), TSK_OK);
      EXPECT_EQ(ctl.rm.Claim(nullptr, 1, false), TSK_WOULD_BLOCK);
    });
    EXPECT_EQ(ctl.ms().globalAvailable(), 1500u);
    EXPECT_EQ(Counter(1, kCountStat), 0u);
    ctl.Unclaim(1, 100);
    ctl.rm.Exit();
  });
}

// The threshold is one transfer, but everything gathered moves together: returning 150 raises the
// global pool from 1400 to 1550, not 1500. A return of 50 stays on its manager, and 60 followed by
// 40 moves when the sum reaches 100.
TEST_F(ResourceManagerTest, ReturnsReachTheGlobalPoolOneTransferAtATime) {
  struct Case {
    const char* name;
    int manager;
    std::vector<uint64_t> pieces;
    uint64_t released;
    uint64_t global;
  } cases[] = {
      {"150 at once", 1, {150}, 0, 1550},           {"50 stays", 1, {50}, 50, 1400},
      {"60 then 40", 1, {60, 40}, 0, 1500},         {"on another manager", 3, {150}, 0, 1550},
      {"50 on another manager", 3, {50}, 50, 1400},
  };
  RunOnMain([&] {
    LogCapture log;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Controller ctl;
      ctl.rm.Init(1600, 0, {}, false);
      ctl.Claim(1, 100);
      ctl.Claim(1, 50);  // refills: leaves 50 in manager 1's pool
      ASSERT_EQ(ctl.ms().globalAvailable(), 1400u);
      uint64_t returned = 0;
      for (uint64_t p : c.pieces) {
        ctl.Unclaim(c.manager, p);
        returned += p;
      }
      EXPECT_EQ(ctl.PoolReleased(c.manager), c.released);
      EXPECT_EQ(ctl.ms().globalAvailable(), c.global);
      // Brings the total returned to 150. After a case that gave everything back this is a call
      // with 0 units.
      ctl.Unclaim(1, 150 - returned);
      ctl.rm.Exit();
    }
    EXPECT_FALSE(LogCapture::Contains("Imbalance"));
  });
}

TEST_F(ResourceManagerTest, FlushRunsOnTheClaimingFiberBelowThreeQuarters) {
  struct Case {
    const char* name;
    bool globalOnly;
    bool withFlush;
    int claims;
    uint64_t unitsEach;
    // Indexes of the claims during which the callback must run, counted from 0.
    std::vector<int> flushedAtClaim;
  } cases[] = {
      // Each claim of 100 refills: 1500, 1400, 1300, 1200 (not below 1200), 1100.
      {"four transfers", false, true, 4, 100, {}},
      {"fifth transfer", false, true, 5, 100, {4}},
      {"sixth transfer", false, true, 6, 100, {4, 5}},
      {"global only takes it all", true, true, 3, 1, {0}},
      {"no callback", false, false, 6, 100, {}},
  };
  RunOnMain([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Controller ctl;
      std::vector<int> flushedAt;
      // Stays -1 until the loop starts, so a flush outside a claim would show up in flushedAt as
      // -1.
      int current = -1;
      KOLMFiber* claimer = nullptr;
      bool onClaimer = true;
      std::function<void()> flush;
      if (c.withFlush) {
        flush = [&] {
          // Records which claim caused the flush. The limit is 1200 of 1600 units, so claim 4,
          // which leaves 1100, is the first to go below it. In global-only mode the first claim
          // moves all 1600 units at once, and the next two are served from the pool without a
          // flush.
          flushedAt.push_back(current);
          onClaimer &= KOLMFiber::GetSelf() == claimer;
        };
      }
      ctl.rm.Init(1600, 0, flush, c.globalOnly);
      On(1, [&] {
        claimer = KOLMFiber::GetSelf();
        // The captured variable is itself the loop counter, which is how the callback knows the
        // claim in progress.
        for (current = 0; current < c.claims; current++) {
          ASSERT_TRUE(ctl.rm.ClaimMemory(nullptr, c.unitsEach, true));
        }
      });
      EXPECT_EQ(flushedAt, c.flushedAtClaim);
      EXPECT_TRUE(onClaimer);
      // Read under the mutex: the idle detector's first pass may still move pools.
      EXPECT_EQ(c.withFlush && ctl.ms().globalAvailable() < 1600 * 3 / 4,
                c.withFlush && !c.flushedAtClaim.empty());
      ctl.Unclaim(1, c.claims * c.unitsEach);
      ctl.rm.Exit();
    }
  });
}

TEST_F(ResourceManagerTest, LocalWaitersAreServedInArrivalOrder) {
  RunOnMain([] {
    LogCapture log;
    Controller ctl;
    ctl.rm.Init(1600, 0, {}, false);
    ctl.Exhaust(1);
    ASSERT_EQ(Counter(1, kCountStat), 0u);
    KOLMMutex orderMu;
    std::vector<int> order;
    const uint64_t units[] = {60, 30, 50, 10};
    // PendingClaim objects are held by pointer so that growing the vector does not move them while
    // their fibers use them.
    std::vector<std::unique_ptr<PendingClaim>> claims;
    for (int i = 0; i < 4; i++) {
      claims.push_back(std::make_unique<PendingClaim>(&ctl.rm, nullptr, units[i]));
      claims.back()->Start(1, &orderMu, &order, i);
      // Waits until each claim is queued before starting the next one, which fixes the arrival
      // order.
      ASSERT_TRUE(WaitUntil([&] { return ctl.LocalWaiters(1) == static_cast<size_t>(i + 1); }));
    }
    // 100 units serve 60 and 30; 50 then waits at the head for the next 100,
    // and 10, which would fit, does not pass it. Two claims served by one
    // release may resume in either order: each release's set is checked.
    const auto sorted = [](std::vector<int> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    // Returned on manager 2, a full transfer goes straight on to the global pool and from there to
    // manager 1's head. It serves 60 and 30 and leaves 10; with the second transfer there are 110
    // units, enough for 50 and 10.
    ctl.Unclaim(2, 100);
    EXPECT_TRUE(WaitUntil([&] { return Snapshot(orderMu, order).size() == 2; }));
    EXPECT_EQ(sorted(Snapshot(orderMu, order)), (std::vector<int>{0, 1}));
    EXPECT_EQ(ctl.LocalWaiters(1), 2u);
    ctl.Unclaim(2, 100);
    for (auto& c : claims) {
      c->Join();
      EXPECT_EQ(c->status, TSK_OK);
    }
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(sorted({order[0], order[1]}), (std::vector<int>{0, 1}));
    EXPECT_EQ(sorted({order[2], order[3]}), (std::vector<int>{2, 3}));
    // Each of the four claims counts as blocked once, including those that waited behind the head
    // without asking the global pool.
    EXPECT_EQ(Counter(1, kCountStat), 4u);
    EXPECT_GT(Counter(1, kTimeStat), 0u);
    EXPECT_FALSE(LogCapture::Contains("ADM_SLOW"));
    // Exhaust took 1600, of which 200 came back on manager 2, and the four claims took 60 + 30 +
    // 50 + 10 = 150.
    ctl.Unclaim(1, 1600 - 200 + 150);
    ctl.rm.Exit();
    EXPECT_FALSE(LogCapture::Contains("Imbalance"));
  });
}

TEST_F(ResourceManagerTest, GlobalWaitersAreServedInArrivalOrder) {
  RunOnMain([] {
    Controller ctl;
    ctl.rm.Init(1600, 0, {}, false);
    ctl.Exhaust(1);
    KOLMMutex orderMu;
    std::vector<int> order;
    // Arrival order differs from index order here, so a list served by manager index would fail
    // the check.
    const int managers[] = {3, 2, 0};
    std::vector<std::unique_ptr<PendingClaim>> claims;
    for (int i = 0; i < 3; i++) {
      claims.push_back(std::make_unique<PendingClaim>(&ctl.rm, nullptr, 10));
      claims.back()->Start(managers[i], &orderMu, &order, managers[i]);
      ASSERT_TRUE(
          WaitUntil([&] { return ctl.ms().numGlobalWaiters() == static_cast<size_t>(i + 1); }));
    }
    std::vector<int> expected;
    for (int m : managers) {
      // Serves exactly one waiter: each asks for a whole transfer of 100 even though its claim is
      // only 10, and keeps the other 90 in its manager's pool.
      ctl.Unclaim(1, 100);
      expected.push_back(m);
      EXPECT_TRUE(WaitUntil([&] { return Snapshot(orderMu, order).size() == expected.size(); }));
      EXPECT_EQ(Snapshot(orderMu, order), expected);
    }
    for (int i = 0; i < 3; i++) {
      claims[i]->Join();
      EXPECT_EQ(claims[i]->status, TSK_OK);
      ctl.Unclaim(managers[i], 10);
    }
    ctl.Unclaim(1, 1600 - 300);
    LogCapture log;
    ctl.rm.Exit();
    EXPECT_FALSE(LogCapture::Contains("Imbalance"));
  });
}

// A head that moves its pool into the global pool must hand those units to
// the global waiters ahead of it, or both wait with the units in reach.
TEST_F(ResourceManagerTest, UnitsMovedInByAHeadServeEarlierGlobalWaiters) {
  RunOnMain([] {
    Controller ctl;
    ctl.rm.Init(1600, 0, {}, false);
    ctl.Claim(2, 1);  // manager 2 keeps 99
    for (int i = 0; i < 15; i++) {
      ctl.Claim(3, 100);
    }
    // The 50 are below one transfer and stay as released units beside the 99 available ones.
    ctl.Unclaim(2, 50);  // manager 2 now holds 149 in its pool, global is 0
    ASSERT_EQ(ctl.ms().globalAvailable(), 0u);
    PendingClaim early(&ctl.rm, nullptr, 10);
    early.Start(1);
    ASSERT_TRUE(WaitUntil([&] { return ctl.ms().numGlobalWaiters() == 1; }));
    // The 99 available units do not cover 100, so this claim turns to the global pool and puts its
    // manager's units in first.
    PendingClaim head(&ctl.rm, nullptr, 100);
    head.Start(2);  // moves 149 in: 100 of them are the early waiter's
    EXPECT_TRUE(WaitUntil([&] { return early.Done(); }));
    EXPECT_TRUE(WaitUntil([&] { return ctl.ms().numGlobalWaiters() == 1; }));
    EXPECT_FALSE(head.Done());
    // The head's 149 units less the early waiter's 100 left 49 in the global pool. These 100 make
    // it 149, enough for the head's own transfer.
    ctl.Unclaim(3, 100);
    early.Join();
    head.Join();
    EXPECT_EQ(early.status, TSK_OK);
    EXPECT_EQ(head.status, TSK_OK);
    ctl.Unclaim(1, 10);
    ctl.Unclaim(2, 101);
    // Only the total has to match: 10 + 101 + 1350 = 1461. That is the early claim's 10, the 1 +
    // 100 claimed on manager 2 and the 1500 on manager 3, less the 50 and 100 returned earlier.
    ctl.Unclaim(3, 1500 - 150);
    LogCapture log;
    ctl.rm.Exit();
    EXPECT_FALSE(LogCapture::Contains("Imbalance"));
  });
}

TEST_F(ResourceManagerTest, AbortCancelsEveryWaitingClaimOfTheOwner) {
  RunOnMain([] {
    Controller ctl;
    ctl.rm.Init(1600, 0, {}, false);
    void* a = ctl.rm.NewRequesterId();
    void* b = ctl.rm.NewRequesterId();
    // An owner without any claim: aborting it must leave every queue as it was.
    void* idle = ctl.rm.NewRequesterId();
    ASSERT_NE(a, b);
    ASSERT_NE(b, idle);
    ASSERT_NE(a, nullptr);
    ctl.Exhaust(1);
    struct Waiting {
      int manager;
      void* owner;
      uint64_t units;
      TSK_ReturnStatus expected;
      size_t localWaiters;  // on its manager once queued
    } waiting[] = {
        {1, a, 60, TSK_ABORTED, 1},  // head of manager 1, waits in the global list
        {1, b, 30, TSK_OK, 2},       // becomes the head when the head is cancelled
        {1, a, 20, TSK_ABORTED, 3},  // behind it
        {2, a, 10, TSK_ABORTED, 1},  // head of manager 2
    };
    std::vector<std::unique_ptr<PendingClaim>> claims;
    for (const Waiting& w : waiting) {
      claims.push_back(std::make_unique<PendingClaim>(&ctl.rm, w.owner, w.units));
      claims.back()->Start(w.manager);
      ASSERT_TRUE(WaitUntil([&] { return ctl.LocalWaiters(w.manager) == w.localWaiters; }));
    }
    // Two waiters and not four, because only the head of each manager's queue asks the global
    // pool.
    ASSERT_TRUE(WaitUntil([&] { return ctl.ms().numGlobalWaiters() == 2; }));

    ctl.rm.Abort(idle);
    EXPECT_EQ(ctl.ms().numGlobalWaiters(), 2u);
    EXPECT_EQ(ctl.LocalWaiters(1), 3u);

    // Reaches all three claims of this owner: two heads on different managers, and one queued
    // behind another owner's claim.
    ctl.rm.Abort(a);
    for (int i : {0, 2, 3}) {
      claims[i]->Join();
      EXPECT_EQ(claims[i]->status, TSK_ABORTED) << i;
    }
    // The owner-b claim is now the head and asks the global pool itself.
    EXPECT_TRUE(WaitUntil([&] { return ctl.ms().numGlobalWaiters() == 1; }));
    EXPECT_EQ(ctl.LocalWaiters(1), 1u);
    EXPECT_EQ(ctl.LocalWaiters(2), 0u);
    EXPECT_FALSE(claims[1]->Done());
    ctl.Unclaim(3, 100);
    claims[1]->Join();
    EXPECT_EQ(claims[1]->status, TSK_OK);

    // Exhaust took 1600, 100 came back on manager 3, and only the claim of 30 was granted. The
    // aborted claims hold nothing, so they return nothing.
    ctl.Unclaim(1, 1600 - 100 + 30);
    LogCapture log;
    ctl.rm.Exit();
    EXPECT_FALSE(LogCapture::Contains("Imbalance"));
  });
}

// A head cancelled while it runs the flush callback gives its transfer back
// to the global pool; the head Abort appointed fetches its own.
TEST_F(ResourceManagerTest, HeadCancelledDuringFlushHandsItsTransferBack) {
  RunOnMain([] {
    Controller ctl;
    KOLMBaton gate;
    std::atomic<int> flushes{0};
    ctl.rm.Init(
        1600, 0,
        [&] {
          // Only the first flush blocks. The second, run by the next head, has to pass, or that
          // claim could not finish while the first is stuck.
          if (flushes++ == 0) {
            gate.Wait();
          }
        },
        false);
    for (int i = 0; i < 4; i++) {
      ctl.Claim(1, 100);  // down to 1200: no flush yet
    }
    void* a = ctl.rm.NewRequesterId();
    void* b = ctl.rm.NewRequesterId();
    PendingClaim head(&ctl.rm, a, 10);
    head.Start(1);  // takes the global pool to 1100 and blocks in the flush
    ASSERT_TRUE(WaitUntil([&] { return flushes == 1; }));
    PendingClaim next(&ctl.rm, b, 20);
    next.Start(1);
    ASSERT_TRUE(WaitUntil([&] { return ctl.LocalWaiters(1) == 2; }));
    ctl.rm.Abort(a);
    // The join returns while the cancelled head is still inside its callback, so the new head does
    // not depend on the old one's transfer.
    next.Join();
    EXPECT_EQ(next.status, TSK_OK);
    EXPECT_EQ(flushes, 2);
    // Lets the cancelled head go on and find out that it was aborted.
    gate.Post();
    head.Join();
    EXPECT_EQ(head.status, TSK_ABORTED);
    // The two heads took the pool from 1200 to 1000, and the returned transfer makes it 1100. The
    // next claim's own transfer, less its 20 units, leaves 80 in the manager's pool.
    EXPECT_EQ(ctl.ms().globalAvailable(), 1100u);
    EXPECT_EQ(ctl.PoolAvailable(1), 80u);
    ctl.Unclaim(1, 420);
    LogCapture log;
    ctl.rm.Exit();
    EXPECT_FALSE(LogCapture::Contains("Imbalance"));
  });
}

// Fibers on every manager claim units of random sizes, hold them across a
// yield and give them back; afterwards every unit is home and nobody waits.
TEST_F(ResourceManagerTest, ConcurrentClaimsAndReturnsKeepTheBalance) {
  RunOnMain([] {
    Controller ctl(20);  // idle pools come back quickly, as at run time
    ctl.rm.Init(1600, 0, {}, false);
    constexpr int kFibersPerManager = 6;
    constexpr int kRounds = 400;
    std::atomic<int> failures{0};
    std::vector<KOLMFiber*> fibers;
    for (int m = 0; m < 4; m++) {
      for (int f = 0; f < kFibersPerManager; f++) {
        unsigned seed = m * kFibersPerManager + f;
        fibers.push_back(KOLMFiber_CreateOn(
            m,
            [&, seed] {
              std::mt19937 rng(seed);
              for (int r = 0; r < kRounds; r++) {
                // At most 100, one transfer; a larger claim would be refused outright. The 24
                // fibers can want up to 2400 units of the 1600, so blocking claims may have to
                // wait.
                uint64_t units = 1 + rng() % 100;
                bool blocking = rng() % 4 != 0;
                if (!ctl.rm.ClaimMemory(nullptr, units, blocking)) {
                  // Adds 1 only when a blocking claim was refused.
                  failures += blocking;  // only non-blocking claims may be refused
                  continue;
                }
                if (rng() % 2 == 0) {
                  KOLMFiber::Yield();
                }
                ctl.rm.UnclaimMemory(nullptr, units);
              }
            },
            "racer"));
      }
    }
    for (KOLMFiber* f : fibers) {
      f->Join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ctl.ms().numGlobalWaiters(), 0u);
    LogCapture log;
    ctl.rm.Exit();
    EXPECT_FALSE(LogCapture::Contains("Imbalance"));
  });
}

// Every manager's fibers claim one unit at a time for one owner until the
// budget is gone and all of them wait; Abort ends every loop. Abort reaches
// the managers one after another, so units returned by loops that already
// ended may still grant a claim on a manager not yet reached: the loops stop
// claiming once told, as any user of Abort must.
TEST_F(ResourceManagerTest, AbortEndsBlockedClaimLoopsOnEveryManager) {
  RunOnMain([] {
    Controller ctl;
    ctl.rm.Init(1600, 0, {}, false);
    void* owner = ctl.rm.NewRequesterId();
    constexpr int kFibersPerManager = 3;
    std::atomic<uint64_t> granted{0};
    std::atomic<bool> stopping{false};
    std::vector<KOLMFiber*> fibers;
    for (int m = 0; m < 4; m++) {
      for (int f = 0; f < kFibersPerManager; f++) {
        fibers.push_back(KOLMFiber_CreateOn(
            m,
            [&] {
              uint64_t mine = 0;
              // Two things end the loop: the flag, tested before every claim, and a refused claim,
              // which is how a fiber already waiting learns of the abort.
              while (!stopping && ctl.rm.ClaimMemory(owner, 1, true)) {
                mine++;
                granted++;
                KOLMFiber_Usleep(1);
              }
              // Everything granted goes back in one call, so the total balances wherever the abort
              // caught the loop.
              ctl.rm.UnclaimMemory(owner, mine);
            },
            "looper"));
      }
    }
    // With all 12 fibers waiting, `granted` no longer changes and can be compared with the global
    // pool.
    ASSERT_TRUE(WaitUntil([&] {
      for (int m = 0; m < 4; m++) {
        if (ctl.LocalWaiters(m) != kFibersPerManager) {
          return false;
        }
      }
      return true;
    }));
    // What is not held sits in pools the waiting heads have emptied.
    EXPECT_EQ(ctl.ms().globalAvailable(), 1600 - granted.load());
    // Set before Abort. The other way round, a loop whose claim was just granted could claim again
    // after Abort had passed its manager and wait with nobody left to cancel it.
    stopping = true;
    ctl.rm.Abort(owner);
    for (KOLMFiber* f : fibers) {
      f->Join();
    }
    EXPECT_EQ(ctl.ms().numGlobalWaiters(), 0u);
    LogCapture log;
    ctl.rm.Exit();
    EXPECT_FALSE(LogCapture::Contains("Imbalance"));
  });
}

TEST_F(ResourceManagerTest, IdleManagerGivesItsPoolBack) {
  RunOnMain([] {
    Controller ctl(20);
    ctl.rm.Init(1600, 0, {}, false);
    ctl.Claim(2, 60);
    ctl.Unclaim(2, 50);  // manager 2: 40 available, 50 released
    // The claim moved 100 units in, so the global pool was at 1500. The detector returns the 40
    // available and the 50 released; the missing 10 are still claimed.
    EXPECT_TRUE(WaitUntil([&] { return ctl.ms().globalAvailable() == 1590; }));
    EXPECT_EQ(ctl.PoolAvailable(2), 0u);
    EXPECT_EQ(ctl.PoolReleased(2), 0u);
    ctl.Unclaim(2, 10);
    LogCapture log;
    ctl.rm.Exit();
    EXPECT_FALSE(LogCapture::Contains("Imbalance"));
  });
}

// The detector empties idle pools into the global pool on their managers
// while the count runs: every unit is counted once, never in neither place.
TEST_F(ResourceManagerTest, FreeUnitsCountsEachUnitOnceWhileIdlePoolsMove) {
  RunOnMain([] {
    // With an interval of 1 ms the detector moves pools while the loop below is counting.
    Controller ctl(1);
    ctl.rm.Init(1600, 0, {}, false);
    int counts = 0;
    int wrong = 0;
    for (int round = 0; round < 20; round++) {
      for (int m = 1; m < 4; m++) {
        ctl.Claim(m, 30);
        ctl.Unclaim(m, 30);  // manager m: 70 available, 30 released
      }
      ASSERT_TRUE(WaitUntil([&] {
        counts++;
        // Nothing is claimed during the poll, so the count must be 1600 on every pass, also while
        // a pool is on its way to the global one.
        wrong += ctl.ms().FreeUnits() != 1600;
        return ctl.ms().globalAvailable() == 1600;
      }));
    }
    EXPECT_EQ(wrong, 0) << "of " << counts;
    LogCapture log;
    ctl.rm.Exit();
    EXPECT_FALSE(LogCapture::Contains("Imbalance"));
  });
}

TEST_F(ResourceManagerTest, ClaimThatCanNeverBeCoveredFailsAtOnce) {
  // A controller that never had Init, or has been Reset, must refuse a claim instead of leaving it
  // to wait.
  enum Setup { kInit, kNoInit, kInitThenReset };
  struct Case {
    const char* name;
    Setup setup;
    uint64_t numUnits;
    bool globalOnly;
    uint64_t units;
    bool blocking;
    TSK_ReturnStatus expected;
  } cases[] = {
      {"one transfer", kInit, 1600, false, 100, true, TSK_OK},
      {"beyond one transfer", kInit, 1600, false, 101, true, TSK_NO_RESOURCES},
      {"beyond one transfer, not blocking", kInit, 1600, false, 101, false, TSK_NO_RESOURCES},
      {"transfer size 0", kInit, 15, false, 1, true, TSK_NO_RESOURCES},
      {"global only, beyond the budget", kInit, 50, true, 51, true, TSK_NO_RESOURCES},
      {"global only, the whole budget", kInit, 50, true, 50, true, TSK_OK},
      {"not initialised", kNoInit, 0, false, 1, true, TSK_NO_RESOURCES},
      {"after Reset", kInitThenReset, 1600, false, 1, true, TSK_NO_RESOURCES},
  };
  RunOnMain([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A new capture for each case, so the line count below belongs to a single claim.
      LogCapture log;
      Controller ctl;
      if (c.setup != kNoInit) {
        ctl.rm.Init(c.numUnits, 0, {}, c.globalOnly);
      }
      if (c.setup == kInitThenReset) {
        ctl.rm.Reset();
      }
      TSK_ReturnStatus status = TSK_FAILURE;
      // The limit is the transfer size, not the free units: 101 fails with 1600 free, and with 15
      // units, where a transfer is 0, even 1 fails. The blocking flag makes no difference. If such
      // a claim waited instead, the join inside On would never return.
      On(1, [&] { status = ctl.rm.Claim(nullptr, c.units, c.blocking); });
      EXPECT_EQ(status, c.expected);
      int lines = 0;
      for (const auto& l : LogCapture::Lines()) {
        lines += l.find("can never be granted") != std::string::npos;
      }
      if (c.expected == TSK_OK) {
        EXPECT_EQ(lines, 0);
        ctl.Unclaim(1, c.units);
      } else {
        EXPECT_EQ(lines, 1);
        // A refused claim moves nothing, so the global pool still holds the full budget, after
        // Reset too.
        EXPECT_EQ(ctl.ms().globalAvailable(), c.numUnits);
        EXPECT_EQ(ctl.ms().numGlobalWaiters(), 0u);
      }
      ctl.rm.Exit();
      EXPECT_FALSE(LogCapture::Contains("Imbalance"));
    }
  });
}

TEST_F(ResourceManagerTest, ShutdownReportsUnitsNeverReturned) {
  struct Case {
    const char* name;
    uint64_t returned;  // of 30 claimed on manager 1
    const char* line;   // nullptr: none
  } cases[] = {
      {"all returned", 30, nullptr},
      {"never returned", 0,
       "Imbalance: memMgr: sum-of-pools: 70 -- globalAvail: 1500 -- numUnits=1600 -- "
       "not-accounted-for=30\n"},
      {"returned more than claimed", 40,
       "Imbalance: memMgr: sum-of-pools: 110 -- globalAvail: 1500 -- numUnits=1600 -- "
       "not-accounted-for=-10\n"},
  };
  RunOnMain([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Controller ctl;
      ctl.rm.Init(1600, 0, {}, false);
      ctl.Claim(1, 30);
      if (c.returned > 0) {
        ctl.Unclaim(1, c.returned);
      }
      LogCapture log;
      // After the claim of 30 the pool has 70 and the global pool 1500, so 1600 - 70 - 1500 = 30
      // are missing. Returning 40 makes the pool 110 and the difference -10, so the figure is
      // signed and also shows returns beyond what was claimed.
      ctl.rm.Exit();
      EXPECT_TRUE(ctl.rm.exited());
      std::vector<std::string> imbalance;
      for (const auto& l : LogCapture::Lines()) {
        if (l.find("Imbalance") != std::string::npos) {
          imbalance.push_back(l);
        }
      }
      if (c.line == nullptr) {
        EXPECT_TRUE(imbalance.empty());
      } else {
        EXPECT_EQ(imbalance, std::vector<std::string>{c.line});
      }
    }
  });
}

TEST_F(ResourceManagerTest, ClaimGuardGivesBackWhatItHolds) {
  RunOnMain([] {
    Controller ctl;
    ctl.rm.Init(1600, 0, {}, false);
    On(1, [&] {
      // The guard lives inside the lambda, so its destructor returns what is still held on manager
      // 1, before On comes back.
      KOLMResourceClaim guard(&ctl.rm);
      EXPECT_EQ(guard.Claim(30, true), TSK_OK);
      EXPECT_EQ(guard.Claim(20, false), TSK_OK);
      EXPECT_EQ(guard.Claim(101, true), TSK_NO_RESOURCES);
      EXPECT_EQ(guard.Claim(60, false), TSK_WOULD_BLOCK);
      // Only the claims of 30 and 20 count. The refused 101 and the 60 that the remaining 50 could
      // not cover leave the held amount alone.
      EXPECT_EQ(guard.held(), 50u);
      guard.Return(10);
      EXPECT_EQ(guard.held(), 40u);
    });
    // 40 came back below one transfer: manager 1 keeps 50 available, 50 released.
    EXPECT_EQ(ctl.ms().FreeUnits(), 1600u);
    LogCapture log;
    ctl.rm.Exit();
    EXPECT_FALSE(LogCapture::Contains("Imbalance"));
  });
}

TEST_F(ResourceManagerTest, ProcessControllerIsTheOneRegistered) {
  KOLMResourceManager rm("9PAdmCtrlMgr", KOLMStat_AdmCtrlBlocked9PReqCount,
                         KOLMStat_AdmCtrlBlocked9PReqTime);
  KOLMSetMemoryManager(&rm);
  EXPECT_EQ(KOLMGetMemoryManager(), &rm);
  // rm is a local variable, so it is unregistered before it goes out of scope.
  KOLMSetMemoryManager(nullptr);
  EXPECT_EQ(KOLMGetMemoryManager(), nullptr);
}

// Waits about 5.3 seconds: the slow-wait report has a fixed 5-second threshold.
TEST_F(ResourceManagerTest, SlowClaimOverFiveSecondsLogsAdmSlow) {
  RunOnMain([] {
    LogCapture log;
    Controller ctl;
    ctl.rm.Init(1600, 0, {}, false);
    ctl.Exhaust(1);
    PendingClaim slow(&ctl.rm, nullptr, 10);
    slow.Start(2);
    ASSERT_TRUE(WaitUntil([&] { return ctl.ms().numGlobalWaiters() == 1; }));
    KOLMFiber_Usleep(5300 * 1000);
    ctl.Unclaim(1, 100);
    slow.Join();
    EXPECT_EQ(slow.status, TSK_OK);
    EXPECT_EQ(Counter(2, kCountStat), 1u);
    // Only one claim blocked on manager 2, so the counter is exactly this claim's wait and can be
    // used to build the expected line.
    uint64_t ns = Counter(2, kTimeStat);
    EXPECT_GT(ns, 5000000000u);
    char expected[128];
    // The fraction is a single digit, cut off and not rounded: 5380000000 ns prints as 5.3.
    snprintf(expected, sizeof(expected),
             "ADM_SLOW: memMgr: request waited %lu.%lu sec for numUnits=10\n", ns / 1000000000,
             (ns % 1000000000) / 100000000);
    std::vector<std::string> slowLines;
    for (const auto& l : LogCapture::Lines()) {
      if (l.find("ADM_SLOW") != std::string::npos) {
        slowLines.push_back(l);
      }
    }
    EXPECT_EQ(slowLines, std::vector<std::string>{expected});
    ctl.Unclaim(2, 10);
    // Exhaust took 1600 and 100 of them ended the wait, so 1500 are left to return.
    ctl.Unclaim(1, 1500);
    ctl.rm.Exit();
  });
}

}  // namespace
