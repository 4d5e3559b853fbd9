// The logical log's group commit on a formatted store: single and
// concurrent commits, one journal record per group, the in-flight gate, the
// write-back into the trees and what survives a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "kolm/logical/log_record.h"
#include "kolm/runtime/fiber.h"
#include "tests/logical/llog_fixture.h"

namespace {

using KOLMLogical::LogCommitFlags;
using KOLMLogical::Txn;

// Drives the log through whole commits on a formatted store and checks its counters, its shared
// caches and the raw journal against each other. Each test makes a store first, then runs log
// calls on fibers through OnFiber or fibers of its own. A commit adds a journal record and leaves
// its changes in the shared caches; a flush moves them into the trees and empties the journal's
// replay range. Counters are compared with values sampled earlier in the test, so work done during
// setup does not count.
class LLogGroupCommitTest : public LLogTest {
 protected:
  // Records after the journal's checkpoint, each with its entry types.
  std::vector<std::vector<uint8_t>> JournalRecords() {
    std::vector<std::vector<uint8_t>> records;
    OnFiber([&] {
      // The callback copies each payload into a vector of its own, so the records can be examined
      // after Print has returned.
      llog()->journal().Print(false, true, 1000000,
                              [&](FILE*, uint64_t, const uint8_t* payload, uint64_t length) {
                                records.emplace_back(payload, payload + length);
                              });
    });
    return records;
  }
};

TEST_F(LLogGroupCommitTest, OneTransactionLeadsItsOwnGroupAndReachesTheSharedCache) {
  CreateStore();
  std::shared_ptr<KOLMFileSysTree> tree;
  NewFSTree(&tree);
  // Sampled after the tree is made, so the difference checked below belongs to the single commit.
  const uint64_t groups = llog()->groupCount();
  OnFiber([&] {
    EXPECT_EQ(Commit([&](Txn* t) { return InsertStat(t, tree, 20, 4096); }), TSK_OK);
    EXPECT_EQ(llog()->inFlightCount(), 0u);
    uint64_t size = 0;
    EXPECT_EQ(ReadStat(tree, 20, &size), TSK_OK);
    EXPECT_EQ(size, 4096u);
  });
  EXPECT_EQ(llog()->groupCount(), groups + 1);
  const auto records = JournalRecords();
  // An ASSERT, since records[0] is indexed next and an empty journal has to stop the test here.
  ASSERT_EQ(records.size(), 1u);
  // A stat entry (204 bytes) and the trailer.
  EXPECT_EQ(records[0].size(), 204u + 10u);
  EXPECT_EQ(records[0][0], KOLMLogical::ENTRY_FS);
  // The stat entry is still in the shared cache because nothing has flushed it.
  EXPECT_EQ(llog()->shared().fs.size(), 1u);
  EXPECT_EQ(llog()->Status(), TSK_OK);
}

TEST_F(LLogGroupCommitTest, FlushWritesTheSharedCachesIntoTheTreesAndEmptiesThem) {
  CreateStore();
  std::shared_ptr<KOLMFileSysTree> tree;
  NewFSTree(&tree);
  OnFiber([&] {
    ASSERT_EQ(Commit([&](Txn* t) {
                TSK_ReturnStatus s = InsertStat(t, tree, 21, 7);
                // A failed insert returns its own status, so the reference delta is added only
                // after the stat went in.
                return s == TSK_OK ? AddRef(t, 5000, 3, 1) : s;
              }),
              TSK_OK);
    const uint64_t before = llog()->writeBackCount();
    ASSERT_EQ(llog()->Flush(false, false), TSK_OK);
    EXPECT_EQ(llog()->writeBackCount(), before + 1);
    EXPECT_EQ(llog()->shared().fs.size(), 0u);
    EXPECT_EQ(llog()->shared().ref.size(), 0u);
    EXPECT_EQ(llog()->shared().claimedBytes, 0u);
    uint64_t size = 0;
    EXPECT_EQ(ReadStat(tree, 21, &size), TSK_OK);
    EXPECT_EQ(size, 7u);
    int64_t count = 0;
    // The delta covers blocks 5000 to 5002; looking up 5001 shows that a block inside the range is
    // found, not just its first.
    EXPECT_EQ(TreeRefCount(5001, &count), TSK_OK);
    EXPECT_EQ(count, 1);
  });
  // The write-back moved the checkpoint: nothing is left to replay.
  EXPECT_TRUE(JournalRecords().empty());
}

TEST_F(LLogGroupCommitTest, ChangesSurviveACleanRestart) {
  CreateStore();
  const uint64_t root = NewFSTree();
  {
    // The inner scope drops this tree handle before Restart; the check afterwards opens the root
    // anew.
    auto tree = OpenFSTree(root);
    OnFiber([&] {
      for (uint64_t i = 0; i < 10; i++) {
        // Sizes run from 1 to 10, never 0, so a lookup that left size at its initial 0 would fail
        // the comparison.
        ASSERT_EQ(Commit([&](Txn* t) { return InsertStat(t, tree, 100 + i, i + 1); }), TSK_OK);
      }
    });
  }
  Restart();
  EXPECT_EQ(stopStatus_, TSK_OK);
  auto tree = OpenFSTree(root);
  OnFiber([&] {
    for (uint64_t i = 0; i < 10; i++) {
      uint64_t size = 0;
      ASSERT_EQ(ReadStat(tree, 100 + i, &size), TSK_OK) << i;
      EXPECT_EQ(size, i + 1);
    }
  });
}

TEST_F(LLogGroupCommitTest, ManyConcurrentCommittersShareGroupsAndAllSucceed) {
  CreateStore();
  std::shared_ptr<KOLMFileSysTree> tree;
  NewFSTree(&tree);
  constexpr int kFibers = 256;
  constexpr int kRounds = 4;
  const uint64_t groups0 = llog()->groupCount();
  const uint64_t folded0 = llog()->foldedCount();
  std::atomic<int> failures{0};
  std::vector<KOLMFiber*> fibers;
  for (int f = 0; f < kFibers; f++) {
    fibers.push_back(KOLMFiber_CreateOn(
        1 + f % 4,
        [&, f] {
          for (int r = 0; r < kRounds; r++) {
            // Ids are unique per fiber and round: fiber 0 uses 1000 to 1003, fiber 255 uses 2020
            // to 2023. No two commits touch the same stat or reference block, and the final loop
            // can walk 1000 to 2023 without gaps.
            const uint64_t obj = 1000 + static_cast<uint64_t>(f) * kRounds + r;
            if (Commit([&](Txn* t) {
                  TSK_ReturnStatus s = InsertStat(t, tree, obj, obj);
                  return s == TSK_OK ? AddRef(t, 10000 + obj, 1, 1) : s;
                }) != TSK_OK) {
              failures++;
            }
          }
        },
        "committer"));
  }
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  EXPECT_EQ(failures.load(), 0);
  const uint64_t groups = llog()->groupCount() - groups0;
  EXPECT_GT(groups, 0u);
  // Committers that arrive while a group commits wait for the next one.
  EXPECT_LT(groups, static_cast<uint64_t>(kFibers * kRounds) / 2);
  EXPECT_EQ(llog()->foldedCount() - folded0, static_cast<uint64_t>(kFibers * kRounds));
  // One record per group (nothing was written back in between).
  EXPECT_EQ(JournalRecords().size(), groups);
  EXPECT_EQ(llog()->inFlightCount(), 0u);
  OnFiber([&] {
    for (uint64_t obj = 1000; obj < 1000 + kFibers * kRounds; obj++) {
      uint64_t size = 0;
      ASSERT_EQ(ReadStat(tree, obj, &size), TSK_OK) << obj;
      EXPECT_EQ(size, obj);
    }
  });
}

TEST_F(LLogGroupCommitTest, TheBeginBeyondTheInFlightLimitWaitsForASlot) {
  CreateStore();
  std::vector<std::unique_ptr<Txn>> txns;
  OnFiber([&] {
    for (uint32_t i = 0; i < KOLMLogical::kInFlightLimit; i++) {
      // Each Txn lives on the heap, so its address stays the same while the vector grows and
      // EndInFlight later gets the pointer Begin was given.
      txns.push_back(std::make_unique<Txn>());
      llog()->Begin(txns.back().get(), KOLMLogical::TxnConfig());
    }
  });
  EXPECT_EQ(llog()->inFlightCount(), KOLMLogical::kInFlightLimit);
  std::atomic<bool> begun{false};
  Txn last;
  KOLMFiber* waiter = KOLMFiber_CreateOn(
      2,
      [&] {
        llog()->Begin(&last, KOLMLogical::TxnConfig());
        begun = true;
      },
      "1025th");
  // Give it every chance to get through; it must not.
  OnFiber([] { KOLMFiber_Usleep(50000); });
  EXPECT_FALSE(begun.load());
  // Giving a slot back twice frees one slot only.
  OnFiber([&] {
    llog()->EndInFlight(txns[0].get());
    llog()->EndInFlight(txns[0].get());
  });
  // Join returns only once the waiter's Begin has obtained the freed slot.
  waiter->Join();
  EXPECT_TRUE(begun.load());
  // One slot was freed and the waiter took it, so the count is back at the limit; a second freed
  // slot would leave it one lower.
  EXPECT_EQ(llog()->inFlightCount(), KOLMLogical::kInFlightLimit);
  OnFiber([&] {
    for (auto& t : txns) {
      // For txns[0] this is a third call, which must again change nothing for the count to end at
      // exactly 0.
      llog()->EndInFlight(t.get());
    }
    llog()->EndInFlight(&last);
  });
  EXPECT_EQ(llog()->inFlightCount(), 0u);
}

TEST_F(LLogGroupCommitTest, ExitAfterExitReturnsAtOnce) {
  CreateStore();
  OnFiber([&] {
    EXPECT_EQ(llog()->Exit(false), TSK_OK);
    EXPECT_EQ(llog()->Exit(false), TSK_OK);
    // Exit detaches the log from its server, which is why Open is handed the server again.
    EXPECT_EQ(llog()->server(), nullptr);
    // The server's own stop finds it closed.
    EXPECT_EQ(llog()->Open(server()), TSK_OK);
  });
}

}  // namespace
