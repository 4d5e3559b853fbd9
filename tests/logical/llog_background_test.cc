// The logical log's background write-back: the journal a ring, the shared caches frozen and
// written into the trees on the log's own fiber while groups go on committing, the checkpoint
// moved by the next leader; nothing committed is lost across clean and crashed restarts.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "kolm/chunkstore/logical_alloc.h"
#include "kolm/runtime/fiber.h"
#include "kolm/storage/chunk_header.h"
#include "tests/logical/llog_recovery_fixture.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/storage/power_loss_be.h"

namespace {

using KOLMLogical::Txn;

class LLogBackgroundTest : public RecoveryTest {
 protected:
  static KOLMParam BackgroundParam() {
    KOLMParam p = SmallParam();
    p.backgroundWriteBack = true;
    return p;
  }
  void TearDown() override {
    Release();
    RecoveryTest::TearDown();
  }
  // A formatted store with a file-system tree and the snapshot record naming it (a replay
  // gives file-system changes the trees of their snapshots).
  uint64_t StoreWithTree(std::shared_ptr<KOLMFileSysTree>* tree = nullptr) {
    CreateStore(BackgroundParam());
    const uint64_t root = NewFSTree(tree);
    OnFiber([&] { EXPECT_EQ(Commit([&](Txn* t) { return PutSnapshot(t, root); }), TSK_OK); });
    return root;
  }
  // Every write-back stops in the log's hook until Release (the leader's too).
  void Hold() {
    held_.store(false);
    release_.store(false);
    llog()->SetWriteBackHook([this] {
      held_.store(true);
      while (!release_.load()) {
        KOLMFiber::Yield();
      }
    });
  }
  // The hook stays (it may be running on the write-back fiber): from now on it returns at once.
  void Release() { release_.store(true); }
  // Commits stats [first, first + n), one group each.
  void CommitRange(const std::shared_ptr<KOLMFileSysTree>& tree, uint64_t first, uint64_t n) {
    OnFiber([&] {
      for (uint64_t i = first; i < first + n; i++) {
        ASSERT_EQ(Commit([&](Txn* t) { return InsertStat(t, tree, i, i * 3); }), TSK_OK) << i;
      }
    });
  }
  // Commits stats from 100 on until a write-back starts (and stops in the hook); the next one.
  uint64_t CommitUntilHeld(const std::shared_ptr<KOLMFileSysTree>& tree) {
    uint64_t next = 100;
    while (!held_.load() && next < 3000) {
      CommitRange(tree, next, 50);
      next += 50;
    }
    return next;
  }
  void ExpectRange(const std::shared_ptr<KOLMFileSysTree>& tree, uint64_t first, uint64_t n) {
    OnFiber([&] {
      for (uint64_t i = first; i < first + n; i++) {
        uint64_t size = UINT64_MAX;
        ASSERT_EQ(ReadStat(tree, i, &size), TSK_OK) << i;
        ASSERT_EQ(size, i * 3) << i;
      }
    });
  }
  uint64_t Truncations() {
    uint64_t n = 0;
    for (unsigned i = 0; i < KOLMFiber_GetIOManagers(); i++) {
      n += KOLMGetStatCounters(static_cast<int>(i))[KOLMStat_WriteBackAndTruncateCount];
    }
    return n;
  }

  // Each group takes at least a journal block, so 1,500 groups pass the usable size (4 MiB)
  // several times: each time a write-back starts beside the commits, and the journal is never
  // emptied under them.
  void CommitPastSeveralWriteBacksAndRestart(bool softCrash) {
    const uint64_t root = StoreWithTree();
    const uint64_t truncations = Truncations();
    constexpr uint64_t kCommits = 1500;
    CommitRange(OpenFSTree(root), 100, kCommits);
    EXPECT_GE(llog()->backgroundWriteBacks(), 2u);
    EXPECT_EQ(Truncations(), truncations);
    EXPECT_LT(llog()->journal().LiveBytes(), 3 * llog()->journal().GetUsableSize());
    Restart(softCrash);
    ASSERT_EQ(stopStatus_, TSK_OK);
    ExpectRange(OpenFSTree(root), 100, kCommits);
  }

  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
};

TEST_F(LLogBackgroundTest, WriteBacksBesideTheCommitsLoseNothingAcrossACleanStop) {
  CommitPastSeveralWriteBacksAndRestart(false);
}

TEST_F(LLogBackgroundTest, WriteBacksBesideTheCommitsLoseNothingAcrossACrash) {
  CommitPastSeveralWriteBacksAndRestart(true);
}

// A write-back held halfway (the file-system trees written, the counts not) holds up no commit
// and no read: the frozen entries read as before, the new ones beside them. Once it goes on,
// the next group moves the checkpoint.
TEST_F(LLogBackgroundTest, CommitsAndReadsGoOnWhileAWriteBackIsHeld) {
  std::shared_ptr<KOLMFileSysTree> tree;
  const uint64_t root = StoreWithTree(&tree);
  const uint64_t done = llog()->backgroundWriteBacks();
  Hold();
  uint64_t next = CommitUntilHeld(tree);
  ASSERT_TRUE(held_.load());
  const uint64_t checkpoint = llog()->journal().GetUpdateHeader().checkpointedLength;
  CommitRange(tree, next, 200);
  next += 200;
  ExpectRange(tree, 100, next - 100);
  EXPECT_EQ(llog()->backgroundWriteBacks(), done);
  Release();
  EXPECT_TRUE(WaitUntil([&] { return llog()->backgroundWriteBacks() == done + 1; }));
  CommitRange(tree, next, 1);
  next += 1;
  EXPECT_TRUE(WaitUntil(
      [&] { return llog()->journal().GetUpdateHeader().checkpointedLength != checkpoint; }));
  ExpectRange(tree, 100, next - 100);
  // The frozen layer is gone: its entries are read from the trees.
  OnFiber([&] { EXPECT_FALSE(llog()->shared().fs.HasFrozen()); });
  tree.reset();
  Restart(true);
  ExpectRange(OpenFSTree(root), 100, next - 100);
}

// A crash while a write-back is under way (or done and its checkpoint not yet moved) replays
// the records from the old checkpoint over trees that hold part of them.
TEST_F(LLogBackgroundTest, ACrashBesideAWriteBackReplaysFromTheOldCheckpoint) {
  std::shared_ptr<KOLMFileSysTree> tree;
  const uint64_t root = StoreWithTree(&tree);
  Hold();
  uint64_t next = CommitUntilHeld(tree);
  ASSERT_TRUE(held_.load());
  CommitRange(tree, next, 20);
  next += 20;
  // The stop waits for the write-back, which goes on once released; no group moves the
  // checkpoint after it.
  Release();
  tree.reset();
  Restart(true);
  ASSERT_EQ(stopStatus_, TSK_OK);
  ExpectRange(OpenFSTree(root), 100, next - 100);
}

// A flush with the background write-back: the trees hold every commit before it when it
// returns, and the groups after it stay in the live layer.
TEST_F(LLogBackgroundTest, AFlushWritesBackBesideTheCommits) {
  std::shared_ptr<KOLMFileSysTree> tree;
  const uint64_t root = StoreWithTree(&tree);
  CommitRange(tree, 100, 30);
  const uint64_t before = llog()->backgroundWriteBacks();
  OnFiber([&] {
    ASSERT_EQ(llog()->Flush(false, false), TSK_OK);
    EXPECT_EQ(llog()->backgroundWriteBacks(), before + 1);
    EXPECT_EQ(llog()->shared().fs.size(), 0u);
  });
  CommitRange(tree, 130, 5);
  ExpectRange(tree, 100, 35);
  tree.reset();
  Restart();
  ExpectRange(OpenFSTree(root), 100, 35);
}

// A write-back beside the commits frees a block whose last reference went; a writer's
// reservation takes it again and a record uses it, all before the checkpoint passes the record
// that freed it. A power cut then replays that record, and enough after it that the replay
// writes back (and frees) in between: the reservation keeps the block from being freed, and
// it ends used, with its one reference.
TEST_F(LLogBackgroundTest, ABlockFreedBesideTheCommitsAndReservedAgainSurvivesAPowerCut) {
  using KOLMLogicalAllocNS::Reservation;
  using KOLMLogicalAllocNS::ResID;
  uint64_t root = 0;
  PrepareStore(&root);
  auto* be = new KOLMTestPowerLossBE();
  ASSERT_EQ(OpenExisting(dir_path_, uuid_, be, KOLMCrashPoint_None, true), TSK_OK);
  std::shared_ptr<KOLMFileSysTree> tree = OpenFSTree(root);
  ASSERT_NE(tree, nullptr);
  KOLMLogicalAllocNS::AllocServer alloc(Dcs(), server_->GetPhysicalLog());
  const ZARNUUID client = server_->GetUUID();
  const KOLMLogical::LogCommitFlags force = KOLMLogical::LogCommitFlags::FromBits(2);
  constexpr uint64_t kBlocks = 8;
  uint64_t blk = 0;
  OnFiber([&] {
    // The block: reserved, referenced once and written back, its reservation released (the
    // count keeps it); then its last reference goes.
    std::list<Reservation> first;
    ASSERT_EQ(alloc.Reserve(client, &first), TSK_OK);
    blk = first.front().free.blkAddr;
    ASSERT_EQ(Commit([&](Txn* t) { return AddDataRef(t, blk, kBlocks, 1); }, force), TSK_OK);
    std::vector<ResID> ids;
    for (const Reservation& r : first) {
      ids.push_back(r.id);
    }
    ASSERT_EQ(alloc.Release(client, ids), TSK_OK);
    ASSERT_EQ(Commit([&](Txn* t) { return AddDataRef(t, blk, kBlocks, -1); }), TSK_OK);
  });
  Hold();
  KOLMFiber* flush = KOLMFiber_CreateOn(
      1, [this] { llog()->Flush(false, false); }, "flush");
  ASSERT_TRUE(WaitUntil([&] { return held_.load(); }));
  // Held after its frees: more than a replay holds before it writes back, then the block
  // reserved again and used.
  uint64_t next = 100;
  while (llog()->shared().WeightedSize() < (2u << 20) && next < 200000) {
    OnFiber([&] {
      ASSERT_EQ(Commit([&](Txn* t) {
                  TSK_ReturnStatus s = TSK_OK;
                  for (uint64_t i = next; i < next + 2000 && s == TSK_OK; i++) {
                    s = InsertStat(t, tree, i, i);
                  }
                  return s;
                }),
                TSK_OK);
    });
    next += 2000;
  }
  OnFiber([&] {
    std::list<Reservation> again;
    ASSERT_EQ(alloc.Reserve(client, &again), TSK_OK);
    bool covered = false;
    for (const Reservation& r : again) {
      covered =
          covered || (r.free.blkAddr <= blk && blk + kBlocks <= r.free.blkAddr + r.free.numBlks);
    }
    ASSERT_TRUE(covered) << "the freed block was not reserved again";
    ASSERT_EQ(Commit([&](Txn* t) {
                const TSK_ReturnStatus s = AddDataRef(t, blk, kBlocks, 1);
                return s == TSK_OK ? InsertStat(t, tree, 7, 7) : s;
              }),
              TSK_OK);
  });
  be->Cut();
  Release();
  flush->Join();
  tree.reset();
  OnFiber([&] { server_->SoftCrashStop(); });  // fails: no power
  started_ = false;
  be->Restore();
  CloseExisting();
  ASSERT_EQ(OpenExisting(dir_path_, uuid_, nullptr, KOLMCrashPoint_None, true), TSK_OK);
  tree = OpenFSTree(root);
  ASSERT_NE(tree, nullptr);
  OnFiber([&] {
    uint64_t size = 0;
    EXPECT_EQ(ReadStat(tree, 7, &size), TSK_OK);
    EXPECT_EQ(size, 7u);
    // One holder: the record of 1, or (in the lite mode, the reservation released) none.
    int64_t count = 0;
    EXPECT_EQ(RefCountOf(blk, &count), TSK_OK);
    EXPECT_TRUE(count == 1 || (count == 0 && (server_->GetFeatureBits() & KOLMFeatureRefTreeLite)))
        << count;
    // Still allocated: the bitmap hands out other blocks.
    KOLMChunk* data = Dcs()->GetConcatChunk(KOLMConcatChunkType_DataPayload);
    ASSERT_NE(data, nullptr);
    KOLMPhysicalTxn txn;
    ASSERT_EQ(server_->GetPhysicalLog()->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_OK);
    uint64_t start = 0;
    uint64_t got = 0;
    EXPECT_EQ(data->AllocDataBlk(&txn, kBlocks, blk, &start, &got), TSK_OK);
    EXPECT_TRUE(start + got <= blk || start >= blk + kBlocks) << start << "+" << got;
    EXPECT_EQ(data->FreeDataBlk(&txn, start, got), TSK_OK);
    txn.Commit(false);
  });
  tree.reset();
  EXPECT_EQ(CloseExisting(), TSK_OK);
}

}  // namespace
