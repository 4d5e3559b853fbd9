// Write-back and aggregation of extent caches on a laid-out store, and scans
// of caches over trees: records and range deletes in their batches, failed
// inserts, resolved reference-count and stat deltas, deltas that replace their base taken
// whole, a scan across a write-back and clear, a stacked scan against a three-layer model,
// and random aggregations that only ever leave intervals the write-back takes.
#include "kolm/logical/cache_writeback.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kolm/runtime/fault_injection.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "tests/logical/cache_samples.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/storage/store_layout.h"

namespace {

// Keys and intervals the cases are built from.
using namespace cachetest;

const ZARNUUID kVol = Uuid(0x51, 0x52);
const ZARNUUID kStore = Uuid(0x53, 0x54);

// Takes a complete tree key and not an object and block, so the same helper serves stat records
// and the key with an unused type.
FsC::Key FK(const KOLMFileSysTreeKey& k, uint64_t snap = 1) { return {kVol, snap, k}; }
RefC::Key RK(uint64_t block) { return {kStore, KOLMRefCountTreeKey::Make(block)}; }
using Texts = std::vector<std::string>;

// Gives each test a real store with four empty trees, and caches that can write to them. Tests
// fill a tree directly with PutFs or PutRef, change a cache, run the cache's work on a fiber
// through Run, and then read the tree back with Records to see what arrived.
class CacheWriteBackTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Set before the store is opened below, so that the store comes up with it. The batch counts
    // expected by the tests depend on this size.
    daemonSizedCache_ = true;  // write-back transactions of 1024 pages
    chunk_ = OpenCCMapStore(2000);
    ASSERT_NE(chunk_, nullptr);
    fs_ = std::make_shared<KOLMFileSysTree>();
    // All four trees are created in one transaction. The first failure skips the remaining
    // creations and becomes the status the assertion sees.
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                TSK_ReturnStatus s = fs_->Create(txn, chunk_, 0);
                if (s == TSK_OK) s = volSnap_.Create(txn, chunk_, 0);
                if (s == TSK_OK) s = tags_.Create(txn, chunk_, 0);
                return s == TSK_OK ? ref_.Create(txn, chunk_, 0) : s;
              }),
              TSK_OK);
    // A flush begins its own physical transactions, so each cache that a test writes back needs
    // the log first. Caches built inside a test for aggregation alone go without it.
    KOLMPhysicalLog* plog = server_->GetPhysicalLog();
    fsShared_.SetPhysicalLog(plog);
    fsStaging_.SetPhysicalLog(plog);
    fsPriv_.SetPhysicalLog(plog);
    refShared_.SetPhysicalLog(plog);
    refStaging_.SetPhysicalLog(plog);
    vsShared_.SetPhysicalLog(plog);
    tagShared_.SetPhysicalLog(plog);
  }
  // The file-system caches are emptied before the fixture drops its tree pointer, and both happen
  // before the base class takes the store down. Their entries were inserted with that tree, so
  // they should not outlive it.
  void TearDown() override {
    fsShared_.Clear();
    fsStaging_.Clear();
    fsPriv_.Clear();
    fs_.reset();
    StoreTest::TearDown();
  }

  // Runs `fn` on a fiber and hands its status back to the test body. The status is a local
  // captured by reference and read right after OnFiber, so this relies on OnFiber returning only
  // once the function has finished.
  template <typename F>
  TSK_ReturnStatus Run(F fn) {
    TSK_ReturnStatus s = TSK_OK;
    OnFiber([&] { s = fn(); });
    return s;
  }
  // Writes straight to the tree, past every cache, so the records form the base layer of a test.
  // At most 100 go into one transaction: 1000 records take ten. `done` lives outside the lambda
  // and carries the position from one transaction to the next.
  void PutFs(const std::vector<FsI>& records) {
    for (size_t done = 0; done < records.size();) {
      ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                  TSK_ReturnStatus s = TSK_OK;
                  for (int i = 0; i < 100 && done < records.size() && s == TSK_OK; i++, done++) {
                    s = fs_->InsertRange(txn, records[done].start, records[done].value);
                  }
                  return s;
                }),
                TSK_OK);
    }
  }
  // Puts the whole list into a single transaction, which suits the short lists used here. After a
  // failed insert the rest are skipped and the first error is kept.
  void PutRef(const std::vector<RefI>& records) {
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                TSK_ReturnStatus s = TSK_OK;
                for (const RefI& r : records) {
                  s = s == TSK_OK ? ref_.InsertRange(txn, r.start, r.value) : s;
                }
                return s;
              }),
              TSK_OK);
  }
  // Every record of a tree over [start, end).
  template <typename Tree>
  std::vector<typename KOLMExtentCacheModule<
      std::conditional_t<std::is_same_v<Tree, KOLMFileSysTree>, KOLMFSCacheNS::BTreeGrouping,
                         KOLMRefCacheNS::BTreeGrouping>>::Interval>
  Records(Tree& tree, const typename Tree::KeyType& start, const typename Tree::KeyType& end) {
    using Module = KOLMExtentCacheModule<
        std::conditional_t<std::is_same_v<Tree, KOLMFileSysTree>, KOLMFSCacheNS::BTreeGrouping,
                           KOLMRefCacheNS::BTreeGrouping>>;
    std::vector<typename Module::Interval> out;
    // The tree is read through the cache module's own stream, on a fiber like the other tree work.
    // No cache takes part, so the result shows only what has reached the tree.
    OnFiber([&] {
      typename Module::TreeStream scan;
      EXPECT_EQ(scan.Init(&tree, start, end), TSK_OK);
      while (!scan.AtEnd()) {
        out.push_back(scan.Current());
        EXPECT_EQ(scan.Step(), TSK_OK);
      }
    });
    return out;
  }
  // The texts come in the order of the cache's map, so a comparison checks the order and the cuts
  // of the entries as well as their counts.
  Texts RefTexts(const RefC::Cache& c) {
    Texts out;
    for (const auto& [k, e] : c.map()) {
      out.push_back(RefText(e.interval));
    }
    return out;
  }

  KOLMChunk* chunk_ = nullptr;
  // Held by shared pointer because the file-system caches are handed the tree that way, while the
  // other caches get the plain address of a member tree.
  std::shared_ptr<KOLMFileSysTree> fs_;
  KOLMRefCountTree ref_;
  FsC::ConcurrentCache fsShared_;
  FsC::UnlockedCache fsStaging_;
  FsC::UnlockedCache fsPriv_;
  RefC::ConcurrentCache refShared_;
  RefC::UnlockedCache refStaging_;
  KOLMVolSnapTree volSnap_;
  KOLMTagTree tags_;
  KOLMVolSnapExtentCache::ConcurrentCache vsShared_;
  KOLMTagExtentCache::ConcurrentCache tagShared_;
};

TEST_F(CacheWriteBackTest, DefinedRecordsAndDeletionsReachTheTree) {
  PutFs({Ext(1, 0, 1, 10), Ext(1, 5, 2, 50), Ext(1, 9, 1, 90)});
  ASSERT_EQ(fsShared_.InsertInterval(FK(FileKey(1, 20)), Ext(1, 20, 4, 200), fs_), TSK_OK);
  // The deletion spans [4, 10) and so takes in the records at 5 and 9 but not the one at 0. In the
  // cache it is one more entry beside the new extent, which is why two entries are counted at the
  // end.
  ASSERT_EQ(fsShared_.Delete(FK(FileKey(1, 4)), FileKey(1, 10), fs_), TSK_OK);
  ASSERT_EQ(
      Run([&] { return fsShared_.FlushIntervals(fsShared_.map().begin(), fsShared_.map().end()); }),
      TSK_OK);
  // A flush clears the dirty mark of what it wrote but does not remove the entry.
  for (const auto& [k, e] : fsShared_.map()) {
    EXPECT_FALSE(e.dirty) << e.interval.String();
  }
  const auto recs = Records(*fs_, FileKey(1, 0), FileKey(1, 100));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].start, FileKey(1, 0));
  EXPECT_EQ(recs[1].start, FileKey(1, 20));
  EXPECT_EQ(W::Nblks(recs[1].value), 4u);
  EXPECT_EQ(fsShared_.size(), 2u);  // entries stay until the log clears them
}

TEST_F(CacheWriteBackTest, RangeDeleteOverAThousandExtentsUsesTwoBatches) {
  std::vector<FsI> recs;
  for (uint64_t b = 0; b < 1000; b++) {
    // Physical blocks three apart keep neighbouring records from continuing one another. The tree
    // then holds 1000 separate records for the single deletion to remove.
    recs.push_back(Ext(7, b, 1, 10000 + 3 * b));
  }
  PutFs(recs);
  ASSERT_EQ(Records(*fs_, FileKey(7, 0), FileKey(7, 1000)).size(), 1000u);
  ASSERT_EQ(fsShared_.Delete(FK(FileKey(7, 0)), FileKey(7, 1000), fs_), TSK_OK);
  // Has to exist before the flush, as the lines examined below are those logged while it is alive.
  LogCapture log;
  ASSERT_EQ(
      Run([&] { return fsShared_.FlushIntervals(fsShared_.map().begin(), fsShared_.map().end()); }),
      TSK_OK);
  int restarts = 0;
  for (const std::string& line : LogCapture::Lines()) {
    // The number of pages used stands between the two texts that are matched, so the test does not
    // depend on its exact value. The interval named in the line is the whole deletion, not the
    // part already done.
    if (line.find("pages. Now restart physical txn to get new reservations.") !=
        std::string::npos) {
      restarts++;
      EXPECT_NE(
          line.find("EXTCACHE: when flushing <(7,KEY_FILE,0),UNMAPPED,(7,KEY_FILE,1000)> used "),
          std::string::npos)
          << line;
    }
  }
  EXPECT_EQ(restarts, 1);  // 280 records, then the other 720
  EXPECT_TRUE(Records(*fs_, FileKey(7, 0), FileKey(7, 1000)).empty());
  EXPECT_FALSE(fsShared_.map().begin()->second.dirty);
}

TEST_F(CacheWriteBackTest, BatchSizes) {
  EXPECT_EQ(KOLMExtentCacheMaxParentNodes(1024), 10u);
  // Checks how many entries one transaction may take for its size: 280 for 165 pages and 1998 for
  // 1024. The first number is the first batch of the thousand-record deletion, and the second
  // shows why the remaining 720 need only one more. The first transaction is committed before the
  // second begins.
  EXPECT_EQ(Run([&] {
              KOLMPhysicalTxn first, later;
              EXPECT_EQ(server_->GetPhysicalLog()->Begin(&first, 165), TSK_OK);
              const unsigned a = fsShared_.MaxNumEntriesInTxn(first);
              first.Commit(false);
              EXPECT_EQ(server_->GetPhysicalLog()->Begin(&later, 1024), TSK_OK);
              const unsigned b = fsShared_.MaxNumEntriesInTxn(later);
              later.Commit(false);
              return a == 280 && b == 1998 ? TSK_OK : TSK_FAILURE;
            }),
            TSK_OK);
}

TEST_F(CacheWriteBackTest, DeletionOfAnEmptyRangeBeginsNothing) {
  // The tree has no record under this range. The flush must still mark the deletion clean, or it
  // would stay dirty although there is nothing left to do for it.
  ASSERT_EQ(fsShared_.Delete(FK(FileKey(3, 0)), FileKey(3, 50), fs_), TSK_OK);
  LogCapture log;
  ASSERT_EQ(
      Run([&] { return fsShared_.FlushIntervals(fsShared_.map().begin(), fsShared_.map().end()); }),
      TSK_OK);
  EXPECT_FALSE(fsShared_.map().begin()->second.dirty);
  // Any line about a restart or a failed entry would carry this prefix, so the flush has to finish
  // without either.
  EXPECT_FALSE(LogCapture::Contains("EXTCACHE"));
}

TEST_F(CacheWriteBackTest, AFailedInsertIsReportedAndTheRestWritten) {
  // A key of an unused type: the tree refuses the record before any block changes.
  const KOLMFileSysTreeKey bad = KOLMFileSysTreeKey::Make(2, 9, 0);
  ASSERT_EQ(fsShared_.InsertInterval(FK(FileKey(1, 0)), Ext(1, 0, 1, 5), fs_), TSK_OK);
  // Object 2 sorts between the good records of objects 1 and 3. The flush therefore meets the bad
  // entry in the middle, and only a flush that goes on after a failure can write the third one.
  ASSERT_EQ(fsShared_.Insert(FK(bad), W::MakeExtent(1, 1), fs_), TSK_OK);
  ASSERT_EQ(fsShared_.InsertInterval(FK(FileKey(3, 0)), Ext(3, 0, 1, 6), fs_), TSK_OK);
  LogCapture log;
  const TSK_ReturnStatus status =
      Run([&] { return fsShared_.FlushIntervals(fsShared_.map().begin(), fsShared_.map().end()); });
  EXPECT_NE(status, TSK_OK);
  EXPECT_TRUE(LogCapture::Contains("EXTCACHE: <(2,unknown KOLMFileSysKeyType,0),DEFINED,"));
  EXPECT_TRUE(LogCapture::Contains("could not be inserted"));
  // In key order the entries are good, bad, good. Only the refused one keeps its dirty mark, so it
  // is still known to be unwritten, while the two others are clean and found in the tree.
  auto it = fsShared_.map().begin();
  EXPECT_FALSE(it->second.dirty);
  EXPECT_TRUE((++it)->second.dirty);
  EXPECT_FALSE((++it)->second.dirty);
  EXPECT_EQ(Records(*fs_, FileKey(1, 0), FileKey(4, 0)).size(), 2u);
  // The log is not paralysed: the next transaction begins.
  EXPECT_EQ(InTxn([](KOLMPhysicalTxn*) { return TSK_OK; }), TSK_OK);
}

TEST_F(CacheWriteBackTest, FlushRange) {
  ASSERT_EQ(fsShared_.InsertInterval(FK(FileKey(1, 0)), Ext(1, 0, 1, 5), fs_), TSK_OK);
  ASSERT_EQ(fsShared_.InsertInterval(FK(FileKey(1, 8)), Ext(1, 8, 1, 9), fs_), TSK_OK);
  // A range whose start equals its end is refused as a bad parameter. It is called directly,
  // without a fiber, and expected to return before any tree work.
  EXPECT_EQ(fsShared_.FlushRange(FK(FileKey(1, 0)), FileKey(1, 0)), TSK_BAD_PARAM);
  // The end is exclusive, so the entry that starts at block 8 is left dirty and only block 0
  // reaches the tree.
  ASSERT_EQ(Run([&] { return fsShared_.FlushRange(FK(FileKey(1, 0)), FileKey(1, 8)); }), TSK_OK);
  EXPECT_FALSE(fsShared_.map().begin()->second.dirty);
  EXPECT_TRUE(std::next(fsShared_.map().begin())->second.dirty);
  EXPECT_EQ(Records(*fs_, FileKey(1, 0), FileKey(2, 0)).size(), 1u);
}

// A staged reference count is a change to be added to the count below it, which comes from the
// shared cache where that covers the block and otherwise from the tree. Resolving turns each
// change into a final count, cut wherever the count below changes.
TEST_F(CacheWriteBackTest, ReferenceCountDeltasResolve) {
  PutRef({RefDefined(100, 104, 1), RefDefined(200, 204, 1), RefDefined(312, 315, 2),
          RefDefined(405, 425, 3)});
  ASSERT_EQ(refShared_.InsertInterval(RK(500), RefDefined(500, 510, 4), &ref_), TSK_OK);
  struct Case {
    const char* name;
    RefI delta;
    Texts resolved;
  } cases[] = {
      {"over nothing", RefDefined(0, 4, 1), {"0-4:1"}},
      {"to zero", RefDefined(100, 104, -1), {"100-104:0"}},
      {"below minus one", RefDefined(200, 204, -3), {"200-204:-2"}},
      {"around a tree record", RefDefined(310, 320, 1), {"310-312:1", "312-315:3", "315-320:1"}},
      {"inside a tree record that crosses both ends", RefDefined(410, 420, -1), {"410-420:2"}},
      {"over the shared cache", RefDefined(505, 515, 1), {"505-510:5", "510-515:1"}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    RefC::UnlockedCache staging;
    ASSERT_EQ(staging.AggregateInsert({kStore, c.delta.start}, c.delta, &ref_), TSK_OK);
    ASSERT_EQ(Run([&] { return staging.AggregateStacked(refShared_); }), TSK_OK) << c.name;
    EXPECT_EQ(RefTexts(staging), c.resolved) << c.name;
    // The base count 1 with a change of -3 gives -2, a value the aggregation is expected to
    // mention in the log as well as store.
    if (std::string(c.name) == "below minus one") {
      EXPECT_TRUE(LogCapture::Contains("-2")) << c.name;
    }
    // Resolved pieces must stay dirty and keep their tree, including those newly made by a cut.
    // Without either, a later flush could not write them.
    for (const auto& [k, e] : staging.map()) {
      EXPECT_TRUE(e.dirty && e.tree == &ref_) << c.name;
    }
  }
  // Over the tree alone.
  RefC::UnlockedCache staging;
  ASSERT_EQ(staging.AggregateInsert(RK(400), RefDefined(400, 410, 2), &ref_), TSK_OK);
  // This form consults no other cache. Only 405-410 lies over the tree record with count 3 and
  // becomes 5, while 400-405 keeps its 2.
  ASSERT_EQ(Run([&] { return staging.Aggregate(); }), TSK_OK);
  EXPECT_EQ(RefTexts(staging), (Texts{"400-405:2", "405-410:5"}));
}

// Touching changes join before the commit resolves them; the resolved counts
// part where the counts below differ and stay one where they agree.
TEST_F(CacheWriteBackTest, JoinedReferenceChangesResolvePerBaseCount) {
  PutRef({RefDefined(100, 104, 1), RefDefined(104, 108, 1), RefDefined(312, 315, 2)});
  struct Case {
    const char* name;
    std::vector<RefI> deltas;
    Texts resolved;
  } cases[] = {
      {"over nothing", {RefDefined(1, 2, 1), RefDefined(0, 1, 1)}, {"0-2:1"}},
      {"over two tree records that agree",
       {RefDefined(104, 108, 1), RefDefined(100, 104, 1)},
       {"100-108:2"}},
      {"over a tree record that differs",
       {RefDefined(315, 320, 1), RefDefined(310, 312, 1), RefDefined(312, 315, 1)},
       {"310-312:1", "312-315:3", "315-320:1"}},
  };
  for (const Case& c : cases) {
    RefC::UnlockedCache staging;
    for (const RefI& d : c.deltas) {
      ASSERT_EQ(staging.AggregateInsert({kStore, d.start}, d, &ref_), TSK_OK) << c.name;
    }
    // Makes sure the changes really joined before they are resolved. Otherwise the expected texts
    // could come out right without testing a joined entry.
    EXPECT_EQ(staging.size(), 1u) << c.name;
    ASSERT_EQ(Run([&] { return staging.AggregateStacked(refShared_); }), TSK_OK) << c.name;
    EXPECT_EQ(RefTexts(staging), c.resolved) << c.name;
  }
}

TEST_F(CacheWriteBackTest, StatDeltasResolve) {
  using S = KOLMFileSysTreeValStat;
  const KOLMFileSysTreeKey key = KOLMFileSysTreeKey::Make(9, KEY_STAT, 0);
  // The base differs from the change in seconds, size, blocks and owner, so each decoded field
  // tells which side it came from.
  PutFs({FsI::Defined(key, StatVal(10, 100, 4, 7, false, 1))});
  for (bool pending : {true, false}) {
    FsC::UnlockedCache staging;
    ASSERT_EQ(staging.Insert(FK(key), StatVal(20, 50, 3, 8, pending, 1), fs_), TSK_OK);
    ASSERT_EQ(Run([&] { return staging.AggregateStacked(fsShared_); }), TSK_OK);
    ASSERT_EQ(staging.size(), 1u);
    S got;
    ASSERT_EQ(S::Decode(staging.map().begin()->second.interval.value.bytes, S::kSize, &got),
              TSK_OK);
    EXPECT_EQ(KOLMTimeStampSeconds(got.mtime), 20u);
    // With pending times the record is a change to the base: the newer time wins, the size and
    // owner stay at 100 and 7, and the blocks add up to 4 + 3 = 7. Without them the staged record
    // replaces the base, giving 50, 3 and 8.
    EXPECT_EQ(got.size, pending ? 100u : 50u);
    EXPECT_EQ(got.blocks, pending ? 7u : 3u);
    EXPECT_EQ(got.uid, pending ? 7u : 8u);
  }
}

// A stat delta with pending times over a shared stat that covers its key
// takes the shared stat as its base, with the tree unread (its reads fail
// here); with nothing shared the base comes from the tree, whose failure
// ends the aggregation.
TEST_F(CacheWriteBackTest, ABaseTheSharedCacheCoversIsNotReadFromTheTree) {
  using S = KOLMFileSysTreeValStat;
  const KOLMFileSysTreeKey key = KOLMFileSysTreeKey::Make(9, KEY_STAT, 0);
  PutFs({FsI::Defined(key, StatVal(10, 100, 0, 7, false, 1))});
  KOLMFaultInjector* fi = KOLMFaultInjector::GetProcessInjector();
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared stat" : "tree stat");
    // The second round must start without the shared stat of the first, or it would find its base
    // there and never touch the tree.
    fsShared_.Clear();
    if (shared) {
      ASSERT_EQ(fsShared_.Insert(FK(key), StatVal(15, 300, 0, 5, false, 1), fs_), TSK_OK);
    }
    FsC::UnlockedCache staging;
    ASSERT_EQ(staging.Insert(FK(key), StatVal(20, 50, 0, 8, true, 1), fs_), TSK_OK);
    fi->SetEnabled(true);
    // Tree reads fail from here on, after the setup above has written its record. Success in the
    // shared round then proves that the tree was not needed.
    ASSERT_EQ(fi->Arm(BTREE_CACHE_GET, FAULT_INJECTION_PERMANENT, TSK_IO_ERROR), TSK_OK);
    const TSK_ReturnStatus status = Run([&] { return staging.AggregateStacked(fsShared_); });
    // The injector belongs to the whole process. It is switched off before any assertion can leave
    // the test, so a failure here cannot spoil later tests.
    fi->SetEnabled(false);
    if (!shared) {
      EXPECT_EQ(status, TSK_IO_ERROR);
      continue;
    }
    ASSERT_EQ(status, TSK_OK);
    ASSERT_EQ(staging.size(), 1u);
    S got;
    ASSERT_EQ(S::Decode(staging.map().begin()->second.interval.value.bytes, S::kSize, &got),
              TSK_OK);
    EXPECT_EQ(KOLMTimeStampSeconds(got.mtime), 20u);
    // The shared stat has size 300 and owner 5, the tree's has 100 and 7. These values can only
    // come from the shared base.
    EXPECT_EQ(got.size, 300u);
    EXPECT_EQ(got.uid, 5u);
  }
}

// A delta whose outcome no base changes (a record, a deletion, a stat without pending
// times) goes into the aggregation whole, however the records under it lie.
TEST_F(CacheWriteBackTest, DeltasThatReplaceTheirBaseGoInWhole) {
  // The records and the shared extent at block 8 begin and end inside the new ten-block extent. If
  // the aggregation cut at their edges, the staging cache would end up with several pieces.
  PutFs({Ext(6, 2, 1, 502), Ext(6, 5, 2, 505), Ext(7, 0, 3, 600)});
  ASSERT_EQ(fsShared_.InsertInterval(FK(FileKey(6, 8)), Ext(6, 8, 1, 508), fs_), TSK_OK);
  FsC::UnlockedCache staging;
  const FsI extent = Ext(6, 0, 10, 700);
  const FsI gone = FsI::Range(FileKey(7, 0), FileKey(7, 3), FsI::UNMAPPED);
  ASSERT_EQ(staging.InsertInterval(FK(extent.start), extent, fs_), TSK_OK);
  ASSERT_EQ(staging.InsertInterval(FK(gone.start), gone, fs_), TSK_OK);
  ASSERT_EQ(Run([&] { return staging.AggregateStacked(fsShared_); }), TSK_OK);
  ASSERT_EQ(staging.size(), 2u);
  const FsI& first = staging.map().begin()->second.interval;
  EXPECT_TRUE(first.defined());
  EXPECT_EQ(first.start, extent.start);
  EXPECT_EQ(W::Nblks(first.value), 10u);
  EXPECT_EQ(W::Pblk(first.value), 700u);
  // The deletion lies over a tree record of the same range and has to remain an UNMAPPED interval
  // with its own bounds, since the write-back still needs it to remove that record.
  const FsI& second = std::next(staging.map().begin())->second.interval;
  EXPECT_EQ(second.state, FsI::UNMAPPED);
  EXPECT_EQ(second.start, gone.start);
  EXPECT_EQ(second.End(), gone.End());
}

// Reads an external iterator to its end, written back and cleared after
// `clearAfter` steps: every block once, from the cache or the tree.
TEST_F(CacheWriteBackTest, ScanContinuesAcrossAWriteBackAndClear) {
  std::vector<FsI> tree;
  for (uint64_t b = 0; b < 100; b++) {
    // Odd blocks exist only in the tree and even ones only in the cache. The physical block tells
    // them apart: 5061 for block 61 and 9060 for block 60.
    tree.push_back(Ext(4, 2 * b + 1, 1, 5000 + 2 * b + 1));
  }
  PutFs(tree);
  for (uint64_t b = 0; b < 100; b++) {
    ASSERT_EQ(fsShared_.InsertInterval(FK(FileKey(4, 2 * b)), Ext(4, 2 * b, 1, 9000 + 2 * b), fs_),
              TSK_OK);
  }
  std::vector<uint64_t> blocks, pblks;
  ASSERT_EQ(Run([&] {
              FsC::ExternalIterator it;
              TSK_ReturnStatus s = fsShared_.InitScan(FK(FileKey(4, 0)), FileKey(4, 200), fs_, &it);
              for (int step = 0; s == TSK_OK && !it.AtEnd(); step++) {
                const FsI& i = it.Current();
                for (uint64_t k = 0; k < i.Len(); k++) {
                  blocks.push_back(i.start.word1() + k);
                  pblks.push_back(W::Pblk(i.value) + k);
                }
                // The flush comes first, because clearing entries that are still dirty would lose
                // the even blocks the scan has not reached. Afterwards the iterator has to find
                // those blocks in the tree, with its position kept across the change.
                if (step == 50) {
                  s = fsShared_.FlushIntervals(fsShared_.map().begin(), fsShared_.map().end());
                  fsShared_.Clear();
                }
                if (s == TSK_OK) {
                  s = it.Advance();
                }
              }
              return s;
            }),
            TSK_OK);
  ASSERT_EQ(blocks.size(), 200u);
  for (uint64_t b = 0; b < 200; b++) {
    EXPECT_EQ(blocks[b], b);
    // The even blocks carry the same values before and after the clear, so the reader cannot
    // notice which layer served them.
    EXPECT_EQ(pblks[b], (b % 2 == 0 ? 9000 : 5000) + b);
  }
  EXPECT_EQ(fsShared_.size(), 0u);
}

TEST_F(CacheWriteBackTest, StackedScanMatchesThreeLayerModel) {
  constexpr uint64_t kBlocks = 600;
  constexpr uint64_t kObj = 11;
  // A fixed seed gives the same layout and the same changes in each run, so a failure can be
  // repeated.
  std::mt19937_64 rng(0x17);
  // One block in one layer of the model. Only the sign of `layer` is tested: a negative value
  // means this layer says nothing about the block, which differs from `unmapped`, where the layer
  // says the block is gone.
  struct Cell {
    int layer = -1;  // -1 nothing, else the pblk is meaningful
    bool unmapped = false;
    uint64_t pblk = 0;
  };
  // Model per block: the tree, then the shared cache, then the private cache.
  std::vector<Cell> tree(kBlocks), shared(kBlocks), priv(kBlocks);
  std::vector<FsI> recs;
  for (uint64_t b = 0; b < kBlocks;) {
    const uint64_t n = 1 + rng() % 6;
    // About one extent in three is left out and up to two blocks are skipped after each, which
    // leaves holes. An extent that would pass the last block is not recorded.
    if (rng() % 3 != 0 && b + n <= kBlocks) {
      recs.push_back(Ext(kObj, b, n, 100000 + b));
      for (uint64_t k = b; k < b + n; k++) {
        tree[k] = {0, false, 100000 + k};
      }
    }
    b += n + rng() % 3;
  }
  PutFs(recs);
  // Applies each random change to a cache and to its model together. The base differs per layer,
  // so a physical block names its origin: 200123 is block 123 from the shared cache and 300123 the
  // same block from the private one.
  auto change = [&](FsC::Cache& c, std::vector<Cell>& model, uint64_t base, int ops) {
    for (int op = 0; op < ops; op++) {
      const uint64_t s = rng() % kBlocks;
      // As `s` is below kBlocks, the divisor is at least 1 and `s + n` never passes kBlocks. At s
      // = 599 the length can only be 1.
      const uint64_t n = 1 + rng() % std::min<uint64_t>(8, kBlocks - s);
      if (rng() % 4 == 0) {
        ASSERT_EQ(c.Delete(FK(FileKey(kObj, s)), FileKey(kObj, s + n), fs_), TSK_OK);
        for (uint64_t k = s; k < s + n; k++) model[k] = {1, true, 0};
      } else {
        ASSERT_EQ(c.InsertInterval(FK(FileKey(kObj, s)), Ext(kObj, s, n, base + s), fs_), TSK_OK);
        for (uint64_t k = s; k < s + n; k++) model[k] = {1, false, base + k};
      }
    }
  };
  change(fsShared_, shared, 200000, 150);
  change(fsPriv_, priv, 300000, 100);
  // Enough entries in both caches that the scan cannot be served from one filling of a 32-entry
  // buffer.
  ASSERT_GT(fsShared_.size(), 64u);
  ASSERT_GT(fsPriv_.size(), 32u);

  std::vector<Cell> seen(kBlocks);
  ASSERT_EQ(
      Run([&] {
        FsC::StackedIterator it;
        TSK_ReturnStatus s =
            it.Init(&fsPriv_, &fsShared_, fs_, FK(FileKey(kObj, 0)), FileKey(kObj, kBlocks));
        uint64_t steps = 0;
        while (s == TSK_OK && !it.AtEnd()) {
          const FsI& i = it.Current();
          EXPECT_TRUE(i.defined());
          for (uint64_t k = 0; k < i.Len(); k++) {
            const uint64_t b = i.start.word1() + k;
            EXPECT_EQ(seen[b].layer, -1) << "block " << b << " twice";
            seen[b] = {0, false, W::Pblk(i.value) + k};
          }
          // Others change what lies behind the scan and another snapshot's group.
          const uint64_t behind = i.start.word1();
          // The inserted block is at most `behind - 3`, so it lies fully before the current
          // interval. The scan must not return to it, and a block seen twice would fail the check
          // above.
          if (behind > 4 && steps % 3 == 0) {
            const uint64_t at = rng() % (behind - 2);
            EXPECT_EQ(fsShared_.InsertInterval(FK(FileKey(kObj, at)), Ext(kObj, at, 1, 7), fs_),
                      TSK_OK);
          }
          // The same blocks are changed under snapshot 2, ahead of the scan as well as behind it.
          // A wrong group would show as physical block 1.
          const uint64_t other = rng() % kBlocks;
          EXPECT_EQ(
              fsShared_.InsertInterval(FK(FileKey(kObj, other), 2), Ext(kObj, other, 1, 1), fs_),
              TSK_OK);
          steps++;
          s = it.AdvanceThroughUndefined();
        }
        return s;
      }),
      TSK_OK);
  for (uint64_t b = 0; b < kBlocks; b++) {
    // The topmost layer that says anything decides the block. A deletion there hides the layers
    // below, so such a block must not have been seen, just like one that no layer knows.
    const Cell& top = priv[b].layer >= 0 ? priv[b] : shared[b].layer >= 0 ? shared[b] : tree[b];
    if (top.layer < 0 || top.unmapped) {
      EXPECT_EQ(seen[b].layer, -1) << "block " << b;
    } else {
      EXPECT_EQ(seen[b].layer, 0) << "block " << b;
      EXPECT_EQ(seen[b].pblk, top.pblk) << "block " << b;
    }
  }
}

TEST_F(CacheWriteBackTest, RandomAggregationsLeaveOnlyWhatWriteBackTakes) {
  std::mt19937_64 rng(0xa99);
  constexpr uint64_t kSpan = 400;
  std::vector<RefI> recs;
  for (uint64_t b = 0; b < kSpan;) {
    const uint64_t n = 1 + rng() % 30;
    if (rng() % 2 == 0) {
      recs.push_back(RefDefined(b, b + n, 1 + static_cast<int64_t>(rng() % 3)));
    }
    b += n;
  }
  // The rounds only aggregate and never flush, so the tree keeps these records and each round
  // resolves against the same base.
  PutRef(recs);
  for (int round = 0; round < 150; round++) {
    RefC::ConcurrentCache shared;
    RefC::UnlockedCache staging;
    for (int i = 0; i < 20; i++) {
      const uint64_t s = rng() % kSpan, e = s + 1 + rng() % 40;
      const RefI t = rng() % 5 == 0 ? RefI::Range(KOLMRefCountTreeKey::Make(s),
                                                  KOLMRefCountTreeKey::Make(e), RefI::UNMAPPED)
                                    : RefDefined(s, e, static_cast<int64_t>(rng() % 5) - 2);
      // The shared cache is filled with plain inserts, where a later interval replaces an earlier
      // one. The staging cache below uses AggregateInsert, where overlapping changes are combined.
      ASSERT_EQ(shared.InsertInterval(RK(s), t, &ref_), TSK_OK);
    }
    for (int i = 0; i < 20; i++) {
      const uint64_t s = rng() % kSpan, e = s + 1 + rng() % 40;
      const RefI t = rng() % 6 == 0 ? RefI::Range(KOLMRefCountTreeKey::Make(s),
                                                  KOLMRefCountTreeKey::Make(e), RefI::UNMAPPED)
                                    : RefDefined(s, e, static_cast<int64_t>(rng() % 5) - 2);
      ASSERT_EQ(staging.AggregateInsert(RK(s), t, &ref_), TSK_OK);
    }
    // Random changes can push counts below zero, which the aggregation logs. The capture takes
    // those lines in for the round.
    LogCapture quiet;
    ASSERT_EQ(Run([&] { return staging.AggregateStacked(shared); }), TSK_OK) << "round " << round;
    const RefI* prev = nullptr;
    for (const auto& [k, e] : staging.map()) {
      const RefI& i = e.interval;
      // These are the two states the write-back can handle. An UNDEFINED or INCOMPLETE interval
      // left behind would end the process at the flush.
      EXPECT_TRUE(i.state == RefI::DEFINED || i.state == RefI::UNMAPPED)
          << "round " << round << " " << i.String();
      EXPECT_FALSE(i.Empty());
      // Neighbours in the map may touch but not overlap, so no block is left with two resolved
      // counts.
      if (prev != nullptr) {
        EXPECT_LE(prev->End().block(), i.start.block());
      }
      prev = &i;
    }
  }
}

TEST_F(CacheWriteBackTest, VolumeSnapshotAndTagEntriesReachTheirTrees) {
  using VsC = KOLMVolSnapExtentCache;
  using S = KOLMVolSnapTreeValSnapInfo;
  auto snapRec = [](uint64_t id, int64_t numBlks) {
    S snap = S::New(kVol, id, 10 + id, {});
    snap.numBlks = numBlks;
    KOLMVolSnapTreeVal v;
    EXPECT_EQ(snap.Encode(&v), TSK_OK);
    return v;
  };
  auto sk = [](uint64_t id) { return KOLMVolSnapTreeKey::Make(kVol, true, id); };
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              TSK_ReturnStatus s = TSK_OK;
              for (uint64_t id : {1, 2, 3}) {
                s = s == TSK_OK ? volSnap_.Insert(txn, sk(id), snapRec(id, 100)) : s;
              }
              return s;
            }),
            TSK_OK);
  // What a transaction sees: its delta added to the record below.
  VsC::UnlockedCache priv;
  KOLMVolSnapTreeVal delta;
  // Only the block count is set, which makes this record a change of 5 and not a full description
  // of the snapshot.
  S d;
  d.numBlks = 5;
  ASSERT_EQ(d.Encode(&delta), TSK_OK);
  ASSERT_EQ(priv.Insert({kStore, sk(3)}, delta, &volSnap_), TSK_OK);
  // The end is exclusive: snapshots 1 and 2 are deleted and 3 stays. The scan below then yields
  // one record, 100 + 5 = 105.
  ASSERT_EQ(vsShared_.Delete({kStore, sk(1)}, sk(3), &volSnap_), TSK_OK);
  std::vector<int64_t> seen;
  ASSERT_EQ(Run([&] {
              VsC::StackedIterator it;
              TSK_ReturnStatus s = it.Init(&priv, &vsShared_, &volSnap_, {kStore, sk(0)}, sk(100));
              while (s == TSK_OK && !it.AtEnd()) {
                S got;
                EXPECT_EQ(S::Decode(it.Current().value, &got), TSK_OK);
                seen.push_back(got.numBlks);
                s = it.AdvanceThroughUndefined();
              }
              return s;
            }),
            TSK_OK);
  EXPECT_EQ(seen, (std::vector<int64_t>{105}));
  // The group commit's resolution of the same delta.
  ASSERT_EQ(Run([&] { return priv.AggregateStacked(vsShared_); }), TSK_OK);
  ASSERT_EQ(priv.size(), 1u);
  S resolved;
  ASSERT_EQ(S::Decode(priv.map().begin()->second.interval.value, &resolved), TSK_OK);
  EXPECT_EQ(resolved.numBlks, 105);

  // Write-back: the deletion and a new record, and a tag.
  ASSERT_EQ(vsShared_.Insert({kStore, sk(7)}, snapRec(7, 1), &volSnap_), TSK_OK);
  const KOLMTagTreeKey tag = KOLMTagTreeKey::Make(Uuid(8, 8), 12);
  ASSERT_EQ(
      tagShared_.AggregateInsert(
          {kStore, tag}, KOLMTagInterval::Defined(tag, KOLMTagTreeVal::Make(0, 1, 2)), &tags_),
      TSK_OK);
  ASSERT_EQ(Run([&] {
              TSK_ReturnStatus s =
                  vsShared_.FlushIntervals(vsShared_.map().begin(), vsShared_.map().end());
              // The tag cache is flushed only after the snapshot cache succeeded, so the first
              // error is what the assertion sees.
              return s == TSK_OK ? tagShared_.FlushIntervals(tagShared_.map().begin(),
                                                             tagShared_.map().end())
                                 : s;
            }),
            TSK_OK);
  std::vector<uint64_t> ids;
  OnFiber([&] {
    VsC::TreeStream scan;
    EXPECT_EQ(scan.Init(&volSnap_, sk(0), sk(100)), TSK_OK);
    while (!scan.AtEnd()) {
      ids.push_back(scan.Current().start.snapId());
      EXPECT_EQ(scan.Step(), TSK_OK);
    }
  });
  // The flush removed 1 and 2 and added 7. Snapshot 3 was already in the tree, and the private
  // cache with its new count is not written here.
  EXPECT_EQ(ids, (std::vector<uint64_t>{3, 7}));
  KOLMTagInterval out;
  EXPECT_EQ(Run([&] {
              // A fresh cache holds no entry for the tag, so a successful lookup can only have
              // read it from the tree.
              KOLMTagExtentCache::UnlockedCache empty;
              empty.SetPhysicalLog(server_->GetPhysicalLog());
              return empty.Lookup({kStore, tag}, &tags_, &out);
            }),
            TSK_OK);
  EXPECT_EQ(out.value.result1(), 2u);
}

TEST_F(CacheWriteBackTest, RandomFileAggregationsLeaveOnlyWhatWriteBackTakes) {
  std::mt19937_64 rng(0xf5a);
  constexpr uint64_t kSpan = 300;
  std::vector<FsI> recs;
  for (uint64_t b = 0; b < kSpan;) {
    const uint64_t n = 1 + rng() % 25;
    if (rng() % 2 == 0) {
      recs.push_back(Ext(6, b, n, 70000 + b));
    }
    b += n;
  }
  PutFs(recs);
  for (int round = 0; round < 100; round++) {
    FsC::ConcurrentCache shared;
    FsC::UnlockedCache staging;
    // One generator fills both caches, and the flag picks between replacing and combining. Block k
    // of an extent lies at 90000 + k whichever change wrote it, so pieces of different changes can
    // continue each other.
    auto random = [&](FsC::Cache& c, bool aggregate) {
      for (int i = 0; i < 15; i++) {
        const uint64_t s = rng() % kSpan, n = 1 + rng() % 30;
        const FsI t = rng() % 4 == 0 ? FsI::Range(FileKey(6, s), FileKey(6, s + n), FsI::UNMAPPED)
                                     : Ext(6, s, n, 90000 + s);
        ASSERT_EQ(aggregate ? c.AggregateInsert(FK(t.start), t, fs_)
                            : c.InsertInterval(FK(t.start), t, fs_),
                  TSK_OK);
      }
    };
    random(shared, false);
    random(staging, true);
    ASSERT_EQ(Run([&] { return staging.AggregateStacked(shared); }), TSK_OK) << "round " << round;
    const FsI* prev = nullptr;
    for (const auto& [k, e] : staging.map()) {
      const FsI& i = e.interval;
      EXPECT_TRUE(i.state == FsI::DEFINED || i.state == FsI::UNMAPPED)
          << "round " << round << " " << i.String();
      if (prev != nullptr) {
        // File keys consist of an object, a type and a block, so the order is checked with the
        // tree's own comparison and not on the block number alone.
        EXPECT_FALSE(KOLMFileSysTreeKeyLess(i.start, prev->End()));
      }
      prev = &i;
    }
  }
}

}  // namespace
