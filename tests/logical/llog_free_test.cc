// The free pass over a Ref cache and the allocator's reserved extents: which
// blocks reach the free callback, which entries turn UNMAPPED, and how double
// frees, anomalies and earlier passes are handled.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/llog.h"
#include "tests/logical/cache_samples.h"
#include "tests/logical/llog_recovery_fixture.h"

namespace {

using namespace cachetest;
using KOLMLogical::LLog;
using ResSet = KOLMLogicalAllocNS::RefIntervalSet;

struct Freed {
  uint64_t blk;
  uint64_t n;
  friend bool operator==(const Freed&, const Freed&) = default;
};

std::ostream& operator<<(std::ostream& os, const Freed& f) {
  return os << "[" << f.blk << "+" << f.n << "]";
}

const ZARNUUID kStoreA = Uuid(1, 1);
const ZARNUUID kStoreB = Uuid(2, 2);

class FreePass {
 public:
  void Add(const ZARNUUID& store, const RefI& interval) {
    RefC::Key key{store, interval.start};
    ASSERT_EQ(cache.InsertInterval(key, interval, nullptr), TSK_OK);
  }
  void Reserve(uint64_t from, uint64_t to) { reserved.insert(RefDefined(from, to, 1)); }

  TSK_ReturnStatus Run() {
    RefC::ExternalCacheIterator it(cache);
    LLog::FreePassEnv env;
    env.name = "test";
    env.recovering = recovering;
    env.negativeCheck = negativeCheck;
    env.printJournal = [this] { journalPrints++; };
    env.findChunk = [this](const ZARNUUID& store, KOLMChunk** chunk) {
      lookups.push_back(store);
      *chunk = nullptr;
      return lookupStatus;
    };
    const LLog::FreeFn free = [this](uint64_t blk, uint64_t n, KOLMChunk*) {
      freed.push_back({blk, n});
      const TSK_ReturnStatus s = failAt == freed.size() ? failStatus : TSK_OK;
      return s;
    };
    return LLog::FreeUnmappedPass(&it, reserved, free, env);
  }

  // "from-end:count" or the state, per entry in map order.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& [key, entry] : cache.map()) {
      out.push_back(RefText(entry.interval));
    }
    return out;
  }

  RefC::UnlockedCache cache;
  ResSet reserved;
  std::vector<Freed> freed;
  std::vector<ZARNUUID> lookups;
  bool recovering = false;
  bool negativeCheck = false;
  int journalPrints = 0;
  size_t failAt = 0;  // 1-based call of the callback that fails
  TSK_ReturnStatus failStatus = TSK_FAILURE;
  TSK_ReturnStatus lookupStatus = TSK_OK;
};

struct Case {
  const char* name;
  std::vector<RefI> cache;
  std::vector<std::pair<uint64_t, uint64_t>> reserved;
  std::vector<Freed> freed;
  std::vector<std::string> after;
  int journalPrints = 0;
};

TEST(LLogFreePass, Table) {
  const std::vector<Case> cases = {
      {"count 0, not reserved", {RefDefined(100, 110, 0)}, {}, {{100, 10}}, {"100-110:UNMAPPED"}},
      {"count 0 inside a reservation",
       {RefDefined(100, 110, 0)},
       {{90, 120}},
       {},
       {"100-110:UNMAPPED"}},
      {"count 0 half reserved",
       {RefDefined(100, 110, 0)},
       {{105, 120}},
       {{100, 5}},
       {"100-110:UNMAPPED"}},
      {"reservation in the middle",
       {RefDefined(100, 110, 0)},
       {{103, 105}},
       {{100, 3}, {105, 5}},
       {"100-110:UNMAPPED"}},
      {"count -1 freed like 0", {RefDefined(7, 9, -1)}, {}, {{7, 2}}, {"7-9:UNMAPPED"}},
      {"count -2 prints the journal", {RefDefined(7, 9, -2)}, {}, {{7, 2}}, {"7-9:UNMAPPED"}, 1},
      {"still referenced", {RefDefined(7, 9, 1), RefDefined(20, 30, 3)}, {}, {}, {"7-9:1", "20-30:3"}},
      {"reserved and referenced", {RefDefined(7, 9, 2)}, {{0, 100}}, {}, {"7-9:2"}},
      {"reserved with count -1 stays", {RefDefined(7, 9, -1)}, {{0, 100}}, {}, {"7-9:-1"}},
      {"mixed entries and reservations",
       {RefDefined(10, 20, 0), RefDefined(30, 40, 1), RefDefined(50, 60, 0)},
       {{0, 5}, {15, 35}, {58, 70}},
       {{10, 5}, {50, 8}},
       {"10-20:UNMAPPED", "30-40:1", "50-60:UNMAPPED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreePass p;
    for (const RefI& i : c.cache) {
      p.Add(kStoreA, i);
    }
    for (const auto& [from, to] : c.reserved) {
      p.Reserve(from, to);
    }
    EXPECT_EQ(p.Run(), TSK_OK);
    EXPECT_EQ(p.freed, c.freed);
    EXPECT_EQ(p.Entries(), c.after);
    EXPECT_EQ(p.journalPrints, c.journalPrints);
  }
}

TEST(LLogFreePass, EmptyCacheDoesNothing) {
  FreePass p;
  p.Reserve(0, 10);
  EXPECT_EQ(p.Run(), TSK_OK);
  EXPECT_TRUE(p.freed.empty());
  EXPECT_TRUE(p.lookups.empty());
}

TEST(LLogFreePass, OneLookupPerStoreChange) {
  FreePass p;
  p.Add(kStoreA, RefDefined(1, 2, 0));
  p.Add(kStoreA, RefDefined(5, 6, 0));
  p.Add(kStoreB, RefDefined(1, 2, 0));
  EXPECT_EQ(p.Run(), TSK_OK);
  EXPECT_EQ(p.lookups, (std::vector<ZARNUUID>{kStoreA, kStoreB}));
  EXPECT_EQ(p.freed, (std::vector<Freed>{{1, 1}, {5, 1}, {1, 1}}));
}

TEST(LLogFreePass, FailedLookupEndsThePass) {
  FreePass p;
  p.lookupStatus = TSK_NOT_FOUND;
  p.Add(kStoreA, RefDefined(1, 2, 0));
  EXPECT_EQ(p.Run(), TSK_NOT_FOUND);
  EXPECT_TRUE(p.freed.empty());
  EXPECT_EQ(p.Entries(), (std::vector<std::string>{"1-2:0"}));
}

TEST(LLogFreePass, DoubleFreeFailsOutsideRecovery) {
  FreePass p;
  p.Add(kStoreA, RefDefined(1, 2, 0));
  p.Add(kStoreA, RefDefined(5, 6, 0));
  p.failAt = 1;
  EXPECT_EQ(p.Run(), TSK_FAILURE);
  // The pass stops before the next piece; the blocks refused are free anyway.
  EXPECT_EQ(p.freed, (std::vector<Freed>{{1, 1}}));
  EXPECT_EQ(p.Entries(), (std::vector<std::string>{"1-2:UNMAPPED", "5-6:0"}));
}

TEST(LLogFreePass, DoubleFreeToleratedInRecovery) {
  FreePass p;
  p.recovering = true;
  p.Add(kStoreA, RefDefined(1, 2, 0));
  p.Add(kStoreA, RefDefined(5, 6, 0));
  p.failAt = 1;
  EXPECT_EQ(p.Run(), TSK_OK);
  EXPECT_EQ(p.freed, (std::vector<Freed>{{1, 1}, {5, 1}}));
  EXPECT_EQ(p.Entries(), (std::vector<std::string>{"1-2:UNMAPPED", "5-6:UNMAPPED"}));
}

TEST(LLogFreePass, OtherFailureKeepsTheEntry) {
  FreePass p;
  p.recovering = true;
  p.Add(kStoreA, RefDefined(1, 2, 0));
  p.Add(kStoreA, RefDefined(5, 6, 0));
  p.failAt = 1;
  p.failStatus = TSK_IO_ERROR;
  EXPECT_EQ(p.Run(), TSK_IO_ERROR);
  EXPECT_EQ(p.Entries(), (std::vector<std::string>{"1-2:0", "5-6:0"}));
}

TEST(LLogFreePass, NeverFreesAgainWhatAnEarlierPassFreed) {
  FreePass p;
  p.Add(kStoreA, RefDefined(1, 2, 0));
  p.Add(kStoreA, RefDefined(5, 6, 0));
  p.Add(kStoreA, RefDefined(9, 10, 0));
  p.failAt = 2;
  p.failStatus = TSK_IO_ERROR;
  EXPECT_EQ(p.Run(), TSK_IO_ERROR);
  EXPECT_EQ(p.freed, (std::vector<Freed>{{1, 1}, {5, 1}}));
  // The next write-back's pass meets 1-2 UNMAPPED: it was freed, only the
  // others are freed now.
  p.freed.clear();
  p.failAt = 0;
  EXPECT_EQ(p.Run(), TSK_OK);
  EXPECT_EQ(p.freed, (std::vector<Freed>{{5, 1}, {9, 1}}));
  EXPECT_EQ(p.Entries(),
            (std::vector<std::string>{"1-2:UNMAPPED", "5-6:UNMAPPED", "9-10:UNMAPPED"}));
}

TEST(LLogFreePass, NegativeCountCheckStopsBeforeFreeing) {
  FreePass p;
  p.negativeCheck = true;
  p.Add(kStoreA, RefDefined(1, 2, 0));
  p.Add(kStoreA, RefDefined(5, 6, -3));
  EXPECT_EQ(p.Run(), TSK_INVALID_STATE);
  EXPECT_EQ(p.freed, (std::vector<Freed>{{1, 1}}));
  EXPECT_EQ(p.journalPrints, 1);
  EXPECT_EQ(p.Entries(), (std::vector<std::string>{"1-2:UNMAPPED", "5-6:-3"}));

  // While recovering the check does not stop the pass.
  FreePass r;
  r.negativeCheck = true;
  r.recovering = true;
  r.Add(kStoreA, RefDefined(5, 6, -3));
  EXPECT_EQ(r.Run(), TSK_OK);
  EXPECT_EQ(r.freed, (std::vector<Freed>{{5, 1}}));
}

}  // namespace

// ---- On a store ----


namespace {

class LLogFreeStoreTest : public RecoveryTest {};

// A reference count that reaches 0 gives its blocks back to the data store's
// bitmap and its record leaves the tree.
TEST_F(LLogFreeStoreTest, CountReachingZeroReturnsTheBlocksToTheBitmap) {
  CreateStore();
  KOLMChunk* data = Dcs()->GetConcatChunk(KOLMConcatChunkType_DataPayload);
  ASSERT_NE(data, nullptr);
  const KOLMLogical::LogCommitFlags force = KOLMLogical::LogCommitFlags::FromBits(2);
  OnFiber([&] {
    uint64_t start = 0;
    uint64_t got = 0;
    {
      KOLMPhysicalTxn txn;
      ASSERT_EQ(server()->GetPhysicalLog()->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_OK);
      ASSERT_EQ(data->AllocDataBlk(&txn, 8, 0, &start, &got), TSK_OK);
      txn.Commit(false);
    }
    ASSERT_EQ(got, 8u);
    ASSERT_EQ(Commit([&](KOLMLogical::Txn* t) { return AddDataRef(t, start, 8, 1); }, force),
              TSK_OK);
    int64_t count = 0;
    ASSERT_EQ(RefCountOf(start, &count), TSK_OK);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(Commit([&](KOLMLogical::Txn* t) { return AddDataRef(t, start, 8, -1); }, force),
              TSK_OK);
    ASSERT_EQ(RefCountOf(start, &count), TSK_OK);
    EXPECT_EQ(count, 0);
    // Free already: a second free is refused, and the allocator hands the
    // blocks out again.
    KOLMPhysicalTxn txn;
    ASSERT_EQ(server()->GetPhysicalLog()->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_OK);
    EXPECT_EQ(data->FreeDataBlk(&txn, start, 8), TSK_FAILURE);
    uint64_t again = 0;
    EXPECT_EQ(data->AllocDataBlk(&txn, 8, start, &again, &got), TSK_OK);
    EXPECT_EQ(again, start);
    txn.Commit(false);
  });
  EXPECT_EQ(llog()->Status(), TSK_OK);
}

// Blocks go back to the bitmap; freeing them again outside recovery is
// refused with TSK_FAILURE, and freeing nothing does nothing.
TEST_F(LLogFreeStoreTest, FreeExtentBlksFreesOnceAndRefusesADoubleFree) {
  CreateStore();
  KOLMChunk* data = Dcs()->GetConcatChunk(KOLMConcatChunkType_DataPayload);
  ASSERT_NE(data, nullptr);
  OnFiber([&] {
    uint64_t start = 0;
    uint64_t got = 0;
    {
      KOLMPhysicalTxn txn;
      ASSERT_EQ(server()->GetPhysicalLog()->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_OK);
      ASSERT_EQ(data->AllocDataBlk(&txn, 64, 0, &start, &got), TSK_OK);
      txn.Commit(false);
    }
    ASSERT_EQ(got, 64u);
    EXPECT_EQ(llog()->FreeExtentBlks(start, 0, data), TSK_OK);
    EXPECT_EQ(llog()->FreeExtentBlks(start, 64, data), TSK_OK);
    EXPECT_EQ(llog()->FreeExtentBlks(start, 64, data), TSK_FAILURE);
  });
}

}  // namespace

namespace {

class SnapDeleteCheckpointTest : public RecoveryTest {
 protected:
  static ZARNUUID Vol(uint64_t w) {
    ZARNUUID v;
    v.words[0] = w;
    v.words[1] = w * 3;
    return v;
  }
  void PutCheckpoint(const ZARNUUID& volume, uint64_t snapId) {
    OnFiber([&] {
      KOLMPhysicalTxn txn;
      ASSERT_EQ(server()->GetPhysicalLog()->Begin(&txn, KOLMDefaultPLogPagesPerTxn), TSK_OK);
      EXPECT_EQ(Mcs()->Tree<KOLMRootUndoTree>()->Insert(
                    &txn, KOLMRootUndoTreeKey::Make(volume, KOLMUndoSingleEntrySeq),
                    KOLMRootUndoTreeVal::MakeCheckpoint(0x55, snapId, 0x66)),
                TSK_OK);
      txn.Commit(false);
    });
  }
  bool HasCheckpoint(const ZARNUUID& volume) {
    bool found = false;
    OnFiber([&] {
      KOLMPhysicalTxn ro(server()->GetPhysicalLog(), false, KOLMDefaultPagesPerROTxn, true);
      const KOLMRootUndoTreeKey k = KOLMRootUndoTreeKey::Make(volume, KOLMUndoSingleEntrySeq);
      KOLMRootUndoTreeKey fk;
      KOLMRootUndoTreeVal fv;
      found = Mcs()->Tree<KOLMRootUndoTree>()->LookupRange(
                  &ro, k, KOLMRootUndoTreeKey::Make(volume, UINT64_MAX), &fk, &fv) == TSK_OK &&
              fk == k;
    });
    return found;
  }
  // The shared cache deletes the snapshot record (volume, snapId).
  void DeleteSnapshotInShared(const ZARNUUID& volume, uint64_t snapId) {
    const KOLMVolSnapTreeKey s = KOLMVolSnapTreeKey::Make(volume, true, snapId);
    const KOLMVolSnapTreeKey e = KOLMVolSnapTreeKey::Make(volume, true, snapId + 1);
    ASSERT_EQ(llog()->shared().volSnap.InsertInterval(
                  {Mcs()->GetUUID(), s}, KOLMVolSnapInterval::Range(s, e, KOLMVolSnapInterval::UNMAPPED),
                  Mcs()->Tree<KOLMVolSnapTree>()),
              TSK_OK);
  }
};

// A deleted snapshot's checkpoint goes; a checkpoint of another snapshot of
// the volume stays, and a deletion without a checkpoint is no failure.
TEST_F(SnapDeleteCheckpointTest, DeletedSnapshotsLoseTheirCheckpoints) {
  CreateStore();
  PutCheckpoint(Vol(1), 5);
  PutCheckpoint(Vol(2), 7);
  DeleteSnapshotInShared(Vol(1), 5);
  DeleteSnapshotInShared(Vol(2), 8);
  DeleteSnapshotInShared(Vol(3), 1);
  TSK_ReturnStatus status = TSK_FAILURE;
  OnFiber([&] { status = llog()->RemoveSnapDeleteCheckpoints(); });
  EXPECT_EQ(status, TSK_OK);
  EXPECT_FALSE(HasCheckpoint(Vol(1)));
  EXPECT_TRUE(HasCheckpoint(Vol(2)));
  llog()->shared().volSnap.Clear();
}

}  // namespace
