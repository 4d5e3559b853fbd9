/*
 * Tests worlds, which run a function concurrently with the test, through their waits, wake-ups,
 * destruction and semaphores, and the checks on sleeping and lock ranks. Start hands a world a
 * pointer to a struct that lives in the test body, so the test waits for the world's death before
 * reading the plain fields or letting the struct go. Shared state is changed under the fixture's
 * spin lock. A wait is entered with that lock held and comes back without it, so the waiting loops
 * lock again before they recheck their condition.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolm9p/kernel_services.h"

namespace {

// A heap, a lock domain and a spin lock for the worlds of a test.
class KOLM9PWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tsk_TestClearFailures();
    TSK_HeapCreateProps props;
    tsk_NameInitialize(&props.name, "world-heap");
    props.maximumSize = 1 << 20;
    ASSERT_EQ(tsk_HeapCreate(&props, &heap_), TSK_OK);
    ASSERT_EQ(tsk_LockDomainCreate("world-domain", 1, heap_, &domain_), TSK_OK);
    TSK_SpinlockProps lock;
    tsk_NameInitialize(&lock.name, "world-lock");
    lock.heap = heap_;
    lock.domain = domain_;
    lock.rank = 2;
    ASSERT_EQ(tsk_SpinlockCreate(&lock, &lock_), TSK_OK);
    // The outer lock gets the lower rank so that it may be taken before lock_. The nested wait
    // case relies on this order to fail on sleeping and not on rank.
    lock.rank = 1;
    tsk_NameInitialize(&lock.name, "outer-lock");
    ASSERT_EQ(tsk_SpinlockCreate(&lock, &outer_), TSK_OK);
  }
  void TearDown() override {
    tsk_SpinlockDestroy(lock_);
    tsk_SpinlockDestroy(outer_);
    tsk_LockDomainDestroy(domain_);
    EXPECT_EQ(tsk_HeapLiveBytes(heap_), 0u);
    EXPECT_EQ(tsk_HeapDestroy(heap_), TSK_OK);
  }

  // Passes data on as a bare pointer, so what it points to must outlive the world. A failed
  // creation is reported without stopping the test; callers that depend on the world check the id
  // or its death.
  TSK_WorldID Start(TSK_WorldFn fn, void* data) {
    TSK_WorldProps props;
    tsk_NameInitialize(&props.name, "test-world");
    props.heap = heap_;
    props.fn = fn;
    props.data = data;
    TSK_WorldID id = 0;
    EXPECT_EQ(tsk_WorldCreate(&props, &id), TSK_OK);
    return id;
  }

  TSK_HeapID heap_ = nullptr;
  TSK_LockDomainID domain_ = TSK_INVALID_HANDLE_ID;
  TSK_SpinlockHandle lock_ = TSK_INVALID_HANDLE_ID;
  TSK_SpinlockHandle outer_ = TSK_INVALID_HANDLE_ID;
};

// One world waiting on an event under the spin lock, as the module's
// threads do: until `ready`, or until the wait answers anything but TSK_OK.
struct Waiter {
  KOLM9PWorldTest* test;
  TSK_SpinlockHandle lock;
  uint64_t timeoutMs;
  // Plain, because it is read and written under the lock. The flag below is atomic because the
  // test polls it without the lock.
  bool ready = false;
  std::atomic<bool> waiting{false};
  TSK_WorldID seenID = 0;
  // Both answers start at a value that no case expects, so a wait that did not run cannot pass for
  // one that did.
  TSK_ReturnStatus answer = TSK_FAILURE;
  TSK_ReturnStatus later = TSK_FAILURE;

  static void Main(void* data) {
    auto* w = static_cast<Waiter*>(data);
    w->seenID = tsk_WorldGetID();
    tsk_SpinlockLock(w->lock);
    // Checking before the first wait matters: if the test sets ready before this world gets the
    // lock, no wake-up is still to come and a wait without timeout would not end.
    while (!w->ready) {
      w->waiting = true;
      // The address of the Waiter serves as the event. The lock is taken again even after a failed
      // answer, because the unlock behind the loop expects it held.
      w->answer = tsk_WorldWait(w, w->lock, "test wait", w->timeoutMs);
      tsk_SpinlockLock(w->lock);
      if (w->answer != TSK_OK) {
        break;
      }
    }
    tsk_SpinlockUnlock(w->lock);
    // Waits without a lock on an event nobody wakes. It times out after 1 ms, unless the world was
    // destroyed, in which case it must answer TSK_DRAINED a second time.
    w->later = tsk_WorldWait(&w->later, TSK_INVALID_HANDLE_ID, "after", 1);
  }
};

TEST_F(KOLM9PWorldTest, WaitsAnswerWakeupTimeoutOrDestruction) {
  enum Ending { WAKEUP, DESTROY, TIMEOUT };
  struct Case {
    Ending ending;
    uint64_t timeoutMs;
    TSK_ReturnStatus answer;
    TSK_ReturnStatus later;
  };
  const Case cases[] = {
      {WAKEUP, 0, TSK_OK, TSK_TIMEOUT},
      {DESTROY, 0, TSK_DRAINED, TSK_DRAINED},
      {TIMEOUT, 5, TSK_TIMEOUT, TSK_TIMEOUT},
  };
  std::set<TSK_WorldID> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ending));
    Waiter w{this, lock_, c.timeoutMs};
    TSK_WorldID id = Start(&Waiter::Main, &w);
    ASSERT_NE(id, 0u);
    // Ids must differ even though the worlds of earlier cases are already dead.
    EXPECT_TRUE(ids.insert(id).second);
    if (c.ending == WAKEUP) {
      // The test does not wait for the world to sleep first. Since ready and the wake-up change
      // together under the lock, the world either sees ready at once or is already waiting.
      tsk_SpinlockLock(lock_);
      w.ready = true;
      tsk_WorldWakeup(&w);
      tsk_SpinlockUnlock(lock_);
    } else if (c.ending == DESTROY) {
      // The flag is set just before the wait, so the destroy may arrive slightly before the world
      // sleeps; the answer must be TSK_DRAINED either way.
      while (!w.waiting) {
        tsk_WorldWakeup(&ids);  // an unrelated event: yields nothing
      }
      EXPECT_EQ(tsk_WorldDestroy(id), TSK_OK);
    }
    ASSERT_EQ(tsk_WorldWaitForDeath(id), TSK_OK);
    EXPECT_EQ(w.seenID, id);
    // In the wake-up case the world may have found ready set and skipped the wait, leaving answer
    // at its start value.
    if (c.ending != WAKEUP || w.waiting) {
      EXPECT_EQ(w.answer, c.answer);
    }
    EXPECT_EQ(w.later, c.later);
    EXPECT_EQ(tsk_WorldDestroy(id), TSK_NOT_FOUND);
    EXPECT_EQ(tsk_WorldWaitForDeath(id), TSK_NOT_FOUND);
  }
}

// Tokens passed around a ring of worlds, each waiting for its turn under the
// spin lock: a lost wake-up would stop the ring.
struct Ring {
  TSK_SpinlockHandle lock;
  int worlds;
  int rounds;
  int turn = 0;
  int passes = 0;
};

struct RingMember {
  Ring* ring;
  int index;
  static void Main(void* data) {
    auto* m = static_cast<RingMember*>(data);
    Ring* r = m->ring;
    for (int round = 0; round < r->rounds; round++) {
      tsk_SpinlockLock(r->lock);
      // The members share one event, so a pass also wakes worlds whose turn has not come; they
      // find turn unchanged for them and wait again.
      while (r->turn != m->index) {
        EXPECT_EQ(tsk_WorldWait(r, r->lock, "ring", 0), TSK_OK);
        tsk_SpinlockLock(r->lock);
      }
      // With 8 worlds, member 3 passes to 4 and member 7 passes to (7 + 1) % 8 = 0.
      r->turn = (r->turn + 1) % r->worlds;
      r->passes++;
      tsk_WorldWakeup(r);
      tsk_SpinlockUnlock(r->lock);
    }
  }
};

TEST_F(KOLM9PWorldTest, NoWakeupIsLost) {
  Ring ring{lock_, 8, 300};
  std::vector<RingMember> members;
  for (int i = 0; i < ring.worlds; i++) {
    members.push_back(RingMember{&ring, i});
  }
  std::vector<TSK_WorldID> ids;
  // Started in a second loop, because growing the vector could move members whose addresses worlds
  // already hold.
  for (RingMember& m : members) {
    ids.push_back(Start(&RingMember::Main, &m));
  }
  for (TSK_WorldID id : ids) {
    ASSERT_EQ(tsk_WorldWaitForDeath(id), TSK_OK);
  }
  // 8 worlds times 300 rounds make 2400 passes, a multiple of 8, so the turn ends at 0 again.
  EXPECT_EQ(ring.passes, ring.worlds * ring.rounds);
  EXPECT_EQ(ring.turn, 0);
}

// A wake-up of one event leaves the waits on others asleep: replies to other
// requests do not wake a waiter.
TEST_F(KOLM9PWorldTest, WakeupReachesOnlyItsEvent) {
  Waiter w{this, lock_, 0};
  TSK_WorldID id = Start(&Waiter::Main, &w);
  // Polls the count of waiters rather than w.waiting, which is set before the world has entered
  // its wait.
  while (tsk_TestWorldWaiters(&w) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  uint64_t futile = tsk_TestWorldFutileWakeups();
  int other = 0;
  for (int i = 0; i < 200; i++) {
    tsk_WorldWakeup(&other);
  }
  EXPECT_EQ(tsk_TestWorldWaiters(&w), 1u);
  tsk_SpinlockLock(lock_);
  w.ready = true;
  tsk_WorldWakeup(&w);
  tsk_SpinlockUnlock(lock_);
  ASSERT_EQ(tsk_WorldWaitForDeath(id), TSK_OK);
  EXPECT_EQ(w.answer, TSK_OK);
  EXPECT_EQ(tsk_TestWorldWaiters(&w), 0u);
  EXPECT_EQ(tsk_TestWorldFutileWakeups(), futile);
}

TEST_F(KOLM9PWorldTest, CreationCanFail) {
  const struct { bool byName; } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    uint64_t before = tsk_HeapLiveBytes(heap_);
    if (c.byName) {
      tsk_TestFailCall("tsk_WorldCreate", TSK_NO_RESOURCES);
    } else {
      tsk_TestFailAllocation(1);
    }
    TSK_WorldProps props;
    tsk_NameInitialize(&props.name, "never");
    props.heap = heap_;
    props.fn = [](void*) { ADD_FAILURE() << "ran"; };
    // The nonzero start shows that a failed creation clears the id. The unchanged live bytes show
    // that it gave back whatever it had allocated.
    TSK_WorldID id = 5;
    EXPECT_EQ(tsk_WorldCreate(&props, &id), c.byName ? TSK_NO_RESOURCES : TSK_NO_MEMORY);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(tsk_HeapLiveBytes(heap_), before);
  }
}

struct SemaUser {
  TSK_SemaHandle sema;
  std::atomic<int>* inside;
  std::atomic<int>* most;
  static void Main(void* data) {
    auto* u = static_cast<SemaUser*>(data);
    for (int i = 0; i < 200; i++) {
      tsk_SemaLock(u->sema);
      int now = ++*u->inside;
      int seen = u->most->load();
      // Raises the recorded maximum. A failed exchange reloads seen, so the loop ends when the
      // swap succeeds or another world has stored a value at least as high.
      while (now > seen && !u->most->compare_exchange_weak(seen, now)) {
      }
      --*u->inside;
      tsk_SemaUnlock(u->sema);
    }
  }
};

TEST_F(KOLM9PWorldTest, SemaphoreAdmitsItsCount) {
  TSK_SemaHandle sema;
  ASSERT_EQ(tsk_SemaCreate("sema", 1, heap_, 2, &sema), TSK_OK);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<SemaUser> users(6, SemaUser{sema, &inside, &most});
  std::vector<TSK_WorldID> ids;
  for (SemaUser& u : users) {
    ids.push_back(Start(&SemaUser::Main, &u));
  }
  for (TSK_WorldID id : ids) {
    ASSERT_EQ(tsk_WorldWaitForDeath(id), TSK_OK);
  }
  EXPECT_LE(most.load(), 2);
  // The lower bound is just 1, since scheduling may happen to keep two users from overlapping.
  EXPECT_GE(most.load(), 1);
  tsk_SemaDestroy(sema);
}

// What ends the process: a sleeping call with a spin lock held (the wait's
// own lock excepted), a mutex rank inverted.
TEST_F(KOLM9PWorldTest, SleepingAndRanksAreChecked) {
  TSK_MutexProps props;
  tsk_NameInitialize(&props.name, "kolm-mutex-class");
  props.heap = heap_;
  props.domain = domain_;
  props.rank = 0x8001;
  TSK_MutexHandle send;
  ASSERT_EQ(tsk_MutexCreate(&props, &send), TSK_OK);
  props.rank = 0x8000;
  TSK_MutexHandle lower;
  ASSERT_EQ(tsk_MutexCreate(&props, &lower), TSK_OK);
  // Allowed: the lower rank first, a spin lock inside a mutex.
  tsk_MutexLock(lower);
  tsk_MutexLock(send);
  // lock_ has rank 2 in the same domain, far below the mutex ranks, and is still allowed here:
  // held mutexes do not bar a spin lock by rank.
  tsk_SpinlockLock(lock_);
  tsk_SpinlockUnlock(lock_);
  tsk_MutexUnlock(send);
  tsk_MutexUnlock(lower);

  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas capture nothing and get the handles as arguments.
    void (*run)(KOLM9PWorldTest*, TSK_MutexHandle, TSK_MutexHandle, TSK_SpinlockHandle,
                TSK_SpinlockHandle);
    const char* death;
  };
  const Case cases[] = {
      {"mutex rank inverted",
       [](KOLM9PWorldTest*, TSK_MutexHandle send, TSK_MutexHandle lower, TSK_SpinlockHandle,
          TSK_SpinlockHandle) {
         tsk_MutexLock(send);
         tsk_MutexLock(lower);
       },
       "taken while holding rank"},
      {"mutex under a spin lock",
       [](KOLM9PWorldTest*, TSK_MutexHandle send, TSK_MutexHandle, TSK_SpinlockHandle lock,
          TSK_SpinlockHandle) {
         tsk_SpinlockLock(lock);
         tsk_MutexLock(send);
       },
       "tsk_MutexLock may sleep"},
      {"wait under another spin lock",
       [](KOLM9PWorldTest*, TSK_MutexHandle, TSK_MutexHandle, TSK_SpinlockHandle lock,
          TSK_SpinlockHandle outer) {
         tsk_SpinlockLock(outer);
         tsk_SpinlockLock(lock);
         tsk_WorldWait(&lock, lock, "nested", 1);
       },
       "may sleep but 2 spin locks are held"},
      {"wait without its lock",
       [](KOLM9PWorldTest*, TSK_MutexHandle, TSK_MutexHandle, TSK_SpinlockHandle lock,
          TSK_SpinlockHandle) { tsk_WorldWait(&lock, lock, "unheld", 1); },
       "is not held"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.run(this, send, lower, lock_, outer_), c.death);
  }
  tsk_MutexDestroy(send);
  tsk_MutexDestroy(lower);
}

TEST(KOLM9PKernelAddressTest, MachineAddressIsTheVirtualOne) {
  int object = 0;
  EXPECT_EQ(tsk_MA2VA(reinterpret_cast<uintptr_t>(&object)), &object);
}

}  // namespace
