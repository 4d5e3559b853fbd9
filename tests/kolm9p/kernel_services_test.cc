/*
 * Exercises the kernel service calls on a small heap: allocation accounting, injected failures,
 * log components and the rank checks on spin locks. The base fixture clears armed failures and
 * creates a fresh heap for each test. Its teardown destroys that heap, which fails while bytes are
 * live, so a leak in a test body shows up there. The spin lock fixture adds two lock domains and
 * three locks, and has to destroy them before the base teardown reaches the heap. Misuse that ends
 * the process runs inside death tests.
 */
#include "kolm9p/kernel_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kolm/runtime/settings.h"
#include "tests/kolm9p/kolm9p_fixture.h"

namespace {

class KOLM9PKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tsk_TestClearFailures();
    TSK_HeapCreateProps props;
    tsk_NameInitialize(&props.name, "test-heap");
    props.module = 1;
    props.initialSize = 1024;
    props.maximumSize = 4096;
    ASSERT_EQ(tsk_HeapCreate(&props, &heap_), TSK_OK);
  }
  void TearDown() override {
    tsk_TestClearFailures();
    EXPECT_EQ(tsk_HeapDestroy(heap_), TSK_OK);
    EXPECT_EQ(tsk_TestHeapCount(), 0);
  }
  TSK_HeapID heap_ = nullptr;
};

// Allocations count their rounded size and a 16-byte header; past the cap
// they fail, and a heap with live bytes cannot be destroyed.
TEST_F(KOLM9PKernelTest, HeapIsCappedAndCountsLiveBytes) {
  std::vector<void*> live;
  struct Step {
    size_t size;
    bool fits;
    uint64_t liveAfter;
  };
  // Size 17 rounds up to 32 and costs 48 with its header, taking 64 to 112. Size 4000 would need
  // 4016 more, reaching 4128, past the cap of 4096. Size 3952 is already a multiple of 16, so 3968
  // more gives 4080. The 16 bytes left cannot hold a one-byte block, which costs 32, but do hold a
  // zero-size one, which costs just its header.
  const Step steps[] = {
      {1, true, 32},      {16, true, 64},   {17, true, 112}, {4000, false, 112},
      {3952, true, 4080}, {1, false, 4080}, {0, true, 4096}, {0, false, 4096},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.size);
    void* p = tsk_HeapAlloc(heap_, s.size);
    EXPECT_EQ(p != nullptr, s.fits);
    if (p != nullptr) {
      live.push_back(p);
      std::memset(p, 0xab, s.size);
    }
    EXPECT_EQ(tsk_HeapLiveBytes(heap_), s.liveAfter);
  }
  // The refused destroy must leave the heap working, because the frees below and the destroy in
  // TearDown still use it.
  EXPECT_EQ(tsk_HeapDestroy(heap_), TSK_BUSY);
  for (void* p : live) {
    tsk_HeapFree(heap_, p);
  }
  EXPECT_EQ(tsk_HeapLiveBytes(heap_), 0u);
  EXPECT_EQ(tsk_TestLiveBytes(), 0u);
}

TEST_F(KOLM9PKernelTest, TestsFailOneCallOrOneAllocation) {
  // By name: only the n-th call of that name fails, once.
  TSK_ServiceID id = 0;
  tsk_TestFailCall("tsk_ServiceGetID", TSK_NO_RESOURCES, 2);
  EXPECT_EQ(tsk_ServiceGetID("scsi", &id), TSK_OK);
  EXPECT_EQ(tsk_ServiceGetID("scsi", &id), TSK_NO_RESOURCES);
  EXPECT_EQ(tsk_ServiceGetID("scsi", &id), TSK_OK);
  EXPECT_EQ(tsk_ServiceGetID("iscsi-none", &id), TSK_NOT_FOUND);

  // The n-th allocation from now, whoever makes it.
  tsk_TestFailAllocation(3);
  // The countdown includes allocations made inside service calls. This one is the first; the
  // domain succeeds, so it uses at most the second, and the log registration runs into the third.
  // The failure is then spent, so b succeeds.
  void* a = tsk_HeapAlloc(heap_, 8);
  TSK_LockDomainID domain = TSK_INVALID_HANDLE_ID;
  EXPECT_EQ(tsk_LockDomainCreate("d", 1, heap_, &domain), TSK_OK);
  // A nonzero start value shows that the failed registration itself resets the handle to 0.
  TSK_LogHandle log = 7;
  EXPECT_EQ(tsk_LogRegister("comp", 1, heap_, &log), TSK_NO_MEMORY);
  EXPECT_EQ(log, 0u);
  void* b = tsk_HeapAlloc(heap_, 8);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  tsk_HeapFree(heap_, a);
  tsk_HeapFree(heap_, b);
  tsk_LockDomainDestroy(domain);
  EXPECT_EQ(tsk_HeapLiveBytes(heap_), 0u);
}

TEST_F(KOLM9PKernelTest, LogComponentLevelIsASetting) {
  // The level is read during registration: the setting has to exist before it, and removing it
  // afterwards leaves the component at 2.
  KOLMSettings_Get()->Set("kolm9p-test.logLevel", "2");
  TSK_LogHandle log = 0;
  ASSERT_EQ(tsk_LogRegister("kolm9p-test", 1, heap_, &log), TSK_OK);
  KOLMSettings_Get()->Remove("kolm9p-test.logLevel");
  EXPECT_STREQ(tsk_LogGetName(log), "kolm9p-test");
  EXPECT_EQ(tsk_LogGetCurrentLogLevel(log), 2);
  tsk_LogSetCurrentLogLevel(log, 0);
  EXPECT_EQ(tsk_LogGetCurrentLogLevel(log), 0);
  KOLM9PLogCapture capture;
  _tsk_Log(log, "%s: line %d\n", tsk_LogGetName(log), 1);
  _tsk_WarningMessage("plain %s\n", "warning");
  EXPECT_EQ(KOLM9PLogCapture::Lines(),
            (std::vector<std::string>{"kolm9p-test: line 1\n", "plain warning\n"}));
  tsk_LogUnregister(log);
  EXPECT_STREQ(tsk_LogGetName(log), "");
}

class KOLM9PSpinlockTest : public KOLM9PKernelTest {
 protected:
  void SetUp() override {
    KOLM9PKernelTest::SetUp();
    ASSERT_EQ(tsk_LockDomainCreate("domain", 1, heap_, &domain_), TSK_OK);
    ASSERT_EQ(tsk_LockDomainCreate("other", 1, heap_, &other_), TSK_OK);
    locks_[0] = Create("rank1", 1, domain_);
    locks_[1] = Create("rank2", 2, domain_);
    locks_[2] = Create("other-rank1", 1, other_);
  }
  void TearDown() override {
    for (TSK_SpinlockHandle lock : locks_) {
      tsk_SpinlockDestroy(lock);
    }
    tsk_LockDomainDestroy(domain_);
    tsk_LockDomainDestroy(other_);
    EXPECT_EQ(tsk_HeapLiveBytes(heap_), 0u);
    KOLM9PKernelTest::TearDown();
  }
  // Returns a value, so it cannot use ASSERT macros, which need a void function; a failed creation
  // is reported and the test goes on.
  TSK_SpinlockHandle Create(const char* name, uint32_t rank, TSK_LockDomainID domain) {
    TSK_SpinlockProps props;
    tsk_NameInitialize(&props.name, name);
    props.heap = heap_;
    props.domain = domain;
    props.rank = rank;
    TSK_SpinlockHandle lock = TSK_INVALID_HANDLE_ID;
    EXPECT_EQ(tsk_SpinlockCreate(&props, &lock), TSK_OK);
    return lock;
  }
  TSK_LockDomainID domain_ = TSK_INVALID_HANDLE_ID;
  TSK_LockDomainID other_ = TSK_INVALID_HANDLE_ID;
  TSK_SpinlockHandle locks_[3];
};

// Lock orders: which nestings are allowed and which end the process.
TEST_F(KOLM9PSpinlockTest, RanksOrderTheLocksOfADomain) {
  struct Case {
    std::vector<int> order;  // indexes into locks_, taken in this order
    bool allowed;
  };
  const Case cases[] = {
      {{0, 1}, true},     // rank 1 then rank 2
      {{1, 0}, false},    // inverted
      {{0, 0}, false},    // the same rank again
      {{2, 0, 1}, true},  // another domain's ranks are its own
  };
  for (const Case& c : cases) {
    auto take = [&] {
      for (int i : c.order) {
        tsk_SpinlockLock(locks_[i]);
      }
      for (auto it = c.order.rbegin(); it != c.order.rend(); ++it) {
        tsk_SpinlockUnlock(locks_[*it]);
      }
    };
    if (c.allowed) {
      take();
      EXPECT_EQ(tsk_SpinlocksHeld(), 0);
    } else {
      // The death test runs take() in a child process, so the locks taken there are not held here
      // when the next case starts.
      EXPECT_DEATH(take(), "taken while holding rank");
    }
  }
}

TEST_F(KOLM9PSpinlockTest, SleepingWithASpinLockHeldEndsTheProcess) {
  tsk_AssertMaySleep("before");
  EXPECT_DEATH(
      {
        tsk_SpinlockLock(locks_[0]);
        tsk_AssertMaySleep("tsk_WorldWait");
      },
      "tsk_WorldWait may sleep but 1 spin locks are held");
}

}  // namespace
