// The logical log's write-backs and failures: a full journal written back
// and truncated, the deadline fiber's flush, large groups, injected failures
// before and after the shared caches change, the sticky status and its log
// lines, and the soft-crash exit.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kolm/runtime/fault_injection.h"
#include "kolm/runtime/fiber.h"
#include "tests/logical/llog_fixture.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using KOLMLogical::Txn;

class LLogWriteBackTest : public LLogTest {
 protected:
  void TearDown() override {
    KOLMFaultInjector::GetProcessInjector()->ClearAll();
    KOLMFaultInjector::GetProcessInjector()->SetEnabled(false);
    LLogTest::TearDown();
  }
  static void Inject(FaultInjectionSite site, TSK_ReturnStatus status,
                     FaultInjectionPolicy policy = FAULT_INJECTION_TRANSIENT) {
    KOLMFaultInjector* fi = KOLMFaultInjector::GetProcessInjector();
    ASSERT_EQ(fi->Arm(site, policy, status), TSK_OK);
    fi->SetEnabled(true);
  }
  // Write-backs in the leader's place, the journal truncated after each.
  static KOLMParam InPlaceParam() {
    KOLMParam p = SmallParam();
    p.backgroundWriteBack = false;
    return p;
  }
  static uint64_t StatSum(int counter) {
    uint64_t n = 0;
    for (unsigned i = 0; i < KOLMFiber_GetIOManagers(); i++) {
      n += KOLMGetStatCounters(static_cast<int>(i))[counter];
    }
    return n;
  }
  // `n` stat records of objects from `first` in one transaction.
  TSK_ReturnStatus CommitStats(const std::shared_ptr<KOLMFileSysTree>& tree, uint64_t first,
                               uint64_t n, uint64_t size) {
    return Commit([&](Txn* t) {
      TSK_ReturnStatus s = TSK_OK;
      for (uint64_t i = 0; i < n && s == TSK_OK; i++) {
        s = InsertStat(t, tree, first + i, size);
      }
      return s;
    });
  }
};

// Every record takes at least one journal block: a few hundred groups fill
// the journal, which is then written back and truncated under the commits.
TEST_F(LLogWriteBackTest, AFullJournalIsWrittenBackAndTruncatedAndNothingIsLost) {
  CreateStore(InPlaceParam());
  const uint64_t root = NewFSTree();
  constexpr uint64_t kCommits = 700;
  const uint64_t truncations = StatSum(KOLMStat_WriteBackAndTruncateCount);
  const uint64_t groups0 = llog()->groupCount();
  {
    auto tree = OpenFSTree(root);
    OnFiber([&] {
      for (uint64_t i = 0; i < kCommits; i++) {
        ASSERT_EQ(Commit([&](Txn* t) { return InsertStat(t, tree, 100 + i, i); }), TSK_OK) << i;
      }
    });
  }
  EXPECT_GE(llog()->writeBackCount(), 1u);
  EXPECT_GE(StatSum(KOLMStat_WriteBackAndTruncateCount), truncations + 1);
  EXPECT_EQ(llog()->groupCount() - groups0, kCommits);
  // What the last truncation left is fewer records than commits.
  EXPECT_LT(llog()->journal().GetEnd() / 8192, kCommits);
  Restart();
  ASSERT_EQ(stopStatus_, TSK_OK);
  auto tree = OpenFSTree(root);
  OnFiber([&] {
    for (uint64_t i = 0; i < kCommits; i++) {
      uint64_t size = UINT64_MAX;
      ASSERT_EQ(ReadStat(tree, 100 + i, &size), TSK_OK) << i;
      EXPECT_EQ(size, i);
    }
  });
}

TEST_F(LLogWriteBackTest, AnIdleLogIsWrittenBackByItsDeadlineFiber) {
  KOLMParam param = SmallParam();
  param.skipLLogDeadlineFiber = false;
  CreateStore(param);
  std::shared_ptr<KOLMFileSysTree> tree;
  NewFSTree(&tree);
  const uint64_t before = llog()->writeBackCount();
  OnFiber([&] { ASSERT_EQ(Commit([&](Txn* t) { return InsertStat(t, tree, 30, 3); }), TSK_OK); });
  EXPECT_TRUE(WaitUntil([&] { return llog()->writeBackCount() > before; }));
  OnFiber([&] {
    EXPECT_EQ(llog()->shared().fs.size(), 0u);
    uint64_t size = 0;
    EXPECT_EQ(ReadStat(tree, 30, &size), TSK_OK);
    EXPECT_EQ(size, 3u);
  });
}

// The leader's own transaction is folded whatever its size; a group whose
// record outgrows the journal's usable length writes back and truncates
// right after it.
TEST_F(LLogWriteBackTest, LargeTransactionsCommitAlone) {
  CreateStore(InPlaceParam());
  std::shared_ptr<KOLMFileSysTree> tree;
  NewFSTree(&tree);
  const uint64_t limit = llog()->journal().GetUsableSize();
  struct Case {
    uint64_t entries;
    bool truncates;
  };
  // Weighted beyond the fold limit but a small record; then a record beyond
  // the usable length.
  for (const Case& c : {Case{limit / 512 + 10, false}, Case{limit / 204 + 10, true}}) {
    SCOPED_TRACE(c.entries);
    const uint64_t writeBacks = llog()->writeBackCount();
    OnFiber([&] { EXPECT_EQ(CommitStats(tree, 1000, c.entries, c.entries), TSK_OK); });
    EXPECT_EQ(llog()->Status(), TSK_OK);
    EXPECT_EQ(llog()->writeBackCount(), writeBacks + (c.truncates ? 1 : 0));
    if (c.truncates) {
      EXPECT_EQ(llog()->journal().GetEnd(), 0u);
    }
    OnFiber([&] {
      uint64_t size = 0;
      EXPECT_EQ(ReadStat(tree, 1000 + c.entries - 1, &size), TSK_OK);
      EXPECT_EQ(size, c.entries);
    });
  }
}

// Transactions a group cannot take lead the next groups: none fails.
TEST_F(LLogWriteBackTest, TransactionsLeftOutOfAGroupCommitInTheNextOnes) {
  CreateStore();
  std::shared_ptr<KOLMFileSysTree> tree;
  NewFSTree(&tree);
  // Each a little over a third of a group: three fill more than one group.
  const uint64_t n = llog()->journal().GetUsableSize() / 512 / 3 + 50;
  constexpr int kFibers = 6;
  const uint64_t folded0 = llog()->foldedCount();
  const uint64_t groups0 = llog()->groupCount();
  std::atomic<int> failures{0};
  std::vector<KOLMFiber*> fibers;
  for (int f = 0; f < kFibers; f++) {
    fibers.push_back(KOLMFiber_CreateOn(
        1 + f % 4,
        [&, f] {
          if (CommitStats(tree, 10000 + f * n, n, f) != TSK_OK) {
            failures++;
          }
        },
        "big-committer"));
  }
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(llog()->foldedCount() - folded0, static_cast<uint64_t>(kFibers));
  EXPECT_GE(llog()->groupCount() - groups0, 2u);
  EXPECT_EQ(llog()->inFlightCount(), 0u);
  OnFiber([&] {
    for (int f = 0; f < kFibers; f++) {
      uint64_t size = 0;
      EXPECT_EQ(ReadStat(tree, 10000 + f * n + n - 1, &size), TSK_OK);
      EXPECT_EQ(size, static_cast<uint64_t>(f));
    }
  });
}

// A failure while the group is resolved, before the shared caches change,
// drops that group only: what was committed before stays, and the log is
// not paralysed.
TEST_F(LLogWriteBackTest, AFailureBeforeTheSharedCachesChangeDropsOnlyItsGroup) {
  CreateStore();
  std::shared_ptr<KOLMFileSysTree> tree;
  NewFSTree(&tree);
  OnFiber([&] { ASSERT_EQ(Commit([&](Txn* t) { return InsertStat(t, tree, 40, 4); }), TSK_OK); });
  Inject(LLOG_GROUP_AGGREGATION, TSK_NO_MEMORY);
  const uint64_t groups = llog()->groupCount();
  OnFiber([&] {
    EXPECT_EQ(Commit([&](Txn* t) { return InsertStat(t, tree, 41, 5); }), TSK_NO_MEMORY);
    EXPECT_EQ(llog()->inFlightCount(), 0u);
    uint64_t size = 0;
    EXPECT_EQ(ReadStat(tree, 40, &size), TSK_OK);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(ReadStat(tree, 41, &size), TSK_NOT_FOUND);
  });
  EXPECT_EQ(llog()->groupCount(), groups);
  EXPECT_FALSE(llog()->paralysed());
  EXPECT_EQ(llog()->Status(), TSK_NO_MEMORY);
  EXPECT_FALSE(server()->AdmitsRequests());
}

// An I/O error while a group is logged: the status sticks, the log stops
// writing back, later commits are refused and not logged; a restart keeps
// what was committed before.
TEST_F(LLogWriteBackTest, AnIOErrorWhileLoggingIsStickyAndRefusesLaterCommits) {
  CreateStore();
  const uint64_t root = NewFSTree();
  {
    auto tree = OpenFSTree(root);
    OnFiber([&] {
      ASSERT_EQ(Commit([&](Txn* t) { return InsertStat(t, tree, 50, 5); }), TSK_OK);
      ASSERT_EQ(llog()->Flush(false, false), TSK_OK);
    });
    Inject(LLOG_LOGGING, TSK_IO_ERROR);
    LogCapture log;
    const uint64_t groups = llog()->groupCount();
    const uint64_t writeBacks = llog()->writeBackCount();
    OnFiber([&] {
      EXPECT_EQ(Commit([&](Txn* t) { return InsertStat(t, tree, 51, 6); }), TSK_IO_ERROR);
      // The injection is used up: the refusal is the log's own.
      EXPECT_EQ(Commit([&](Txn* t) { return InsertStat(t, tree, 52, 7); }), TSK_IO_ERROR);
      EXPECT_EQ(llog()->Flush(false, false), TSK_IO_ERROR);
      EXPECT_EQ(llog()->WriteBack(false, false), TSK_IO_ERROR);
      uint64_t size = 0;
      EXPECT_EQ(ReadStat(tree, 51, &size), TSK_NOT_FOUND);
      EXPECT_EQ(ReadStat(tree, 52, &size), TSK_NOT_FOUND);
      EXPECT_EQ(llog()->inFlightCount(), 0u);
    });
    EXPECT_TRUE(llog()->paralysed());
    EXPECT_FALSE(server()->AdmitsRequests());
    EXPECT_EQ(llog()->groupCount(), groups);
    EXPECT_EQ(llog()->writeBackCount(), writeBacks);
    const std::string name = server()->GetName();
    EXPECT_TRUE(LogCapture::Contains("LOGTXN: " + name +
                                     ": CommitGroup failed while logging: " +
                                     TSK_ReturnStatusToString(TSK_IO_ERROR) + ". Inflight: "));
  }
  Restart();
  EXPECT_EQ(stopStatus_, TSK_IO_ERROR);
  EXPECT_EQ(llog()->Status(), TSK_OK);
  EXPECT_TRUE(server()->AdmitsRequests());
  auto tree = OpenFSTree(root);
  OnFiber([&] {
    uint64_t size = 0;
    EXPECT_EQ(ReadStat(tree, 50, &size), TSK_OK);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(ReadStat(tree, 51, &size), TSK_NOT_FOUND);
    EXPECT_EQ(Commit([&](Txn* t) { return InsertStat(t, tree, 53, 8); }), TSK_OK);
  });
}

TEST_F(LLogWriteBackTest, AccumulateErrorKeepsTheFirstFailureAndLogsEveryOne) {
  CreateStore();
  const std::string name = server()->GetName();
  LogCapture log;
  llog()->AccumulateError(TSK_NO_SPACE, nullptr);
  llog()->AccumulateError(TSK_IO_ERROR, "flush");
  EXPECT_EQ(llog()->Status(), TSK_NO_SPACE);
  const std::string noSpace = TSK_ReturnStatusToString(TSK_NO_SPACE);
  const std::string io = TSK_ReturnStatusToString(TSK_IO_ERROR);
  EXPECT_TRUE(LogCapture::Contains("LOGTXN: " + name + ": LLog observed status: " + noSpace + "\n"));
  EXPECT_TRUE(LogCapture::Contains("LOGTXN: " + name + ": flush: LLog observed status: " + io +
                                   " (already: " + noSpace + ")\n"));
}

TEST_F(LLogWriteBackTest, ASoftCrashExitSkipsTheFinalFlush) {
  CreateStore();
  std::shared_ptr<KOLMFileSysTree> tree;
  NewFSTree(&tree);
  OnFiber([&] { ASSERT_EQ(Commit([&](Txn* t) { return InsertStat(t, tree, 60, 6); }), TSK_OK); });
  const uint64_t writeBacks = llog()->writeBackCount();
  const uint64_t end = llog()->journal().GetEnd();
  EXPECT_GT(end, 0u);
  LogCapture log;
  OnFiber([&] { EXPECT_EQ(llog()->Exit(true), TSK_OK); });
  EXPECT_EQ(llog()->writeBackCount(), writeBacks);
  EXPECT_TRUE(LogCapture::Contains(": llog exit starting SOFTCRASH\n"));
  EXPECT_EQ(llog()->shared().fs.size(), 0u);
}

}  // namespace
