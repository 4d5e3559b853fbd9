// The frozen layer of the extent caches on a laid-out store: every read sees
// live over frozen over tree with the answers of one map holding both, before,
// during and after the frozen layer's flush, and after its drop the trees hold
// it; a scan in flight across a freeze, a flush and a drop; commits resolved
// against live over frozen; the free pass over a copy of the frozen entries;
// one freeze at a time; the tuple cache's frozen part and its claimed bytes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kolm/logical/cache_writeback.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/tuple_cache.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/storage/physical_log.h"
#include "tests/logical/cache_samples.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/storage/store_layout.h"

namespace {

using namespace cachetest;

const ZARNUUID kVol = Uuid(0x61, 0x62);
const ZARNUUID kStore = Uuid(0x63, 0x64);
constexpr uint64_t kSpan = 24;  // blocks of each case's object
using Texts = std::vector<std::string>;

FsC::Key FK(uint64_t obj, uint64_t block) { return {kVol, 1, FileKey(obj, block)}; }
RefC::Key RK(uint64_t block) { return {kStore, KOLMRefCountTreeKey::Make(block)}; }

// A change of a case: a file extent of n blocks at pblk, or (pblk 0) a deletion.
struct Op {
  uint64_t from, n, pblk;
};

// What the reads of one object say, block by block.
struct View {
  Texts lookups;         // Lookup through the shared cache
  Texts stackedLookups;  // StackedLookup through a private cache over it
  Texts scan;            // ExternalIterator
  Texts stacked;         // StackedIterator
};

// A lookup's answer for one block: whether a record starts there (TSK_OK and
// TSK_BAD_PARAM alike: a tree record's length changes when a write-back cuts
// it, today's as the frozen layer's), and what the block maps to.
std::string LookupText(TSK_ReturnStatus s, const FsI& out, uint64_t block) {
  std::string t = s == TSK_OK || s == TSK_BAD_PARAM ? "record" : TSK_ReturnStatusToString(s);
  if (out.defined()) {
    t += " pblk " + std::to_string(W::Pblk(out.value) + (block - out.start.word1()));
  } else if (out.state != FsI::UNDEFINED) {
    t += std::string(" ") + KOLMIntervalStateName(out.state);
  }
  return t;
}

class CacheFrozenTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    daemonSizedCache_ = true;
    chunk_ = OpenCCMapStore(2000);
    ASSERT_NE(chunk_, nullptr);
    fs_ = std::make_shared<KOLMFileSysTree>();
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                TSK_ReturnStatus s = fs_->Create(txn, chunk_, 0);
                return s == TSK_OK ? ref_.Create(txn, chunk_, 0) : s;
              }),
              TSK_OK);
  }
  void TearDown() override {
    fs_.reset();
    StoreTest::TearDown();
  }
  template <typename C>
  void Attach(C& c) {
    c.SetPhysicalLog(server_->GetPhysicalLog());
  }
  template <typename F>
  TSK_ReturnStatus Run(F fn) {
    TSK_ReturnStatus s = TSK_OK;
    OnFiber([&] { s = fn(); });
    return s;
  }
  void PutFs(uint64_t obj, const std::vector<Op>& recs) {
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                TSK_ReturnStatus s = TSK_OK;
                for (const Op& r : recs) {
                  s = s == TSK_OK
                          ? fs_->InsertRange(txn, FileKey(obj, r.from), W::MakeExtent(r.n, r.pblk))
                          : s;
                }
                return s;
              }),
              TSK_OK);
  }
  void Apply(FsC::Cache& c, uint64_t obj, const std::vector<Op>& ops) {
    for (const Op& o : ops) {
      const TSK_ReturnStatus s =
          o.pblk == 0 ? c.Delete(FK(obj, o.from), FileKey(obj, o.from + o.n), fs_)
                      : c.InsertInterval(FK(obj, o.from), Ext(obj, o.from, o.n, o.pblk), fs_);
      ASSERT_EQ(s, TSK_OK);
    }
  }
  // Every read of `obj` through `shared` (and a private cache over it).
  // REQUIRES: on a fiber.
  View Observe(FsC::Cache& shared, uint64_t obj) {
    FsC::UnlockedCache priv;
    Attach(priv);
    EXPECT_EQ(priv.InsertInterval(FK(obj, 5), Ext(obj, 5, 2, 7005), fs_), TSK_OK);
    EXPECT_EQ(priv.Delete(FK(obj, 15), FileKey(obj, 17), fs_), TSK_OK);
    View v;
    for (uint64_t b = 0; b < kSpan; b++) {
      FsI out;
      TSK_ReturnStatus s = shared.Lookup(FK(obj, b), fs_, &out);
      v.lookups.push_back(LookupText(s, out, b));
      FsI mine;
      s = priv.StackedLookup(FK(obj, b), &shared, fs_, &mine);
      v.stackedLookups.push_back(LookupText(s, mine, b));
    }
    auto perBlock = [&](auto& it, TSK_ReturnStatus s, auto step) {
      Texts t(kSpan, "-");
      while (s == TSK_OK && !it.AtEnd()) {
        const FsI& i = it.Current();
        for (uint64_t k = 0; k < i.Len(); k++) {
          const uint64_t b = i.start.word1() + k;
          t[b] = t[b] == "-" ? std::to_string(W::Pblk(i.value) + k) : "twice";
        }
        s = step();
      }
      EXPECT_EQ(s, TSK_OK);
      return t;
    };
    FsC::ExternalIterator ext;
    TSK_ReturnStatus s = shared.InitScan(FK(obj, 0), FileKey(obj, kSpan), fs_, &ext);
    v.scan = perBlock(ext, s, [&] { return ext.Advance(); });
    FsC::StackedIterator st;
    s = st.Init(&priv, &shared, fs_, FK(obj, 0), FileKey(obj, kSpan));
    v.stacked = perBlock(st, s, [&] { return st.AdvanceThroughUndefined(); });
    return v;
  }
  static void ExpectSame(const View& got, const View& want, const std::string& where) {
    EXPECT_EQ(got.lookups, want.lookups) << where;
    EXPECT_EQ(got.stackedLookups, want.stackedLookups) << where;
    EXPECT_EQ(got.scan, want.scan) << where;
    EXPECT_EQ(got.stacked, want.stacked) << where;
  }

  KOLMChunk* chunk_ = nullptr;
  std::shared_ptr<KOLMFileSysTree> fs_;
  KOLMRefCountTree ref_;
};

// Each case on an object of its own: the tree's records, the changes frozen,
// then the changes made live over them. Physical blocks of the three differ,
// so that nothing joins across them in the one-map reference.
TEST_F(CacheFrozenTest, FileSystemReadsSeeLiveOverFrozenOverTree) {
  struct Case {
    const char* name;
    std::vector<Op> tree, frozen, live;
  } cases[] = {
      {"frozen alone over the tree", {{0, 4, 9000}, {16, 2, 9016}}, {{2, 8, 1002}, {16, 1, 0}}, {}},
      {"overwrite", {}, {{0, 8, 1000}, {10, 1, 1010}}, {{0, 8, 5000}, {10, 1, 5010}}},
      {"deletion in live over a defined frozen extent", {}, {{0, 8, 1000}}, {{2, 2, 0}}},
      {"deletion reaching over a frozen extent's end", {{6, 4, 9006}}, {{0, 8, 1000}}, {{6, 3, 0}}},
      {"partial overlaps",
       {{20, 2, 9020}},
       {{0, 6, 1000}, {8, 8, 1008}},
       {{4, 6, 5004}, {14, 8, 0}}},
      {"one-block records on both layers",
       {{3, 1, 9003}},
       {{0, 1, 1000}, {1, 1, 1101}, {2, 1, 0}},
       {{1, 1, 5001}, {4, 1, 5004}}},
      {"live over the tree beside frozen deletions",
       {{0, 4, 9000}, {10, 2, 9010}},
       {{2, 1, 0}, {11, 3, 0}},
       {{11, 1, 5011}}},
  };
  uint64_t obj = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    obj++;
    PutFs(obj, c.tree);
    FsC::ConcurrentCache shared, both, liveOnly;
    Attach(shared);
    Attach(both);
    Attach(liveOnly);
    Apply(shared, obj, c.frozen);
    Apply(both, obj, c.frozen);
    Apply(both, obj, c.live);
    Apply(liveOnly, obj, c.live);
    OnFiber([&] {
      const View before = Observe(shared, obj);
      shared.WriteLock();
      ASSERT_EQ(shared.FreezeLocked(), TSK_OK);
      shared.WriteUnlock();
      EXPECT_EQ(shared.size(), 0u);
      ExpectSame(Observe(shared, obj), before, "after the freeze");
      Apply(shared, obj, c.live);
      const View want = Observe(both, obj);
      ExpectSame(Observe(shared, obj), want, "live over frozen");
      // The one map reads the tree as it is at each point of the flush: a key
      // outside every cached range answers as the tree does then (a record
      // the flush cuts starts later), one inside answers as before.
      size_t entries = 0;
      EXPECT_EQ(shared.FlushFrozen([&] {
        entries++;
        ExpectSame(Observe(shared, obj), Observe(both, obj),
                   "after frozen entry " + std::to_string(entries));
      }),
                TSK_OK);
      EXPECT_EQ(entries, shared.frozenSize());
      for (const auto& [k, e] : shared.frozen()) {
        EXPECT_FALSE(e.dirty) << e.interval.String();
      }
      ExpectSame(Observe(shared, obj), Observe(both, obj), "after the flush");
      EXPECT_EQ(Observe(shared, obj).scan, want.scan) << "after the flush";
      shared.DropFrozen();
      EXPECT_FALSE(shared.HasFrozen());
      // The trees hold the frozen layer now: live over tree, whose lookups
      // answer as a tree does.
      ExpectSame(Observe(shared, obj), Observe(liveOnly, obj), "after the drop");
      EXPECT_EQ(Observe(shared, obj).scan, want.scan) << "after the drop";
    });
  }
}

// A scan in flight while its cache is frozen, flushed and dropped, with live
// changes behind it: every block once, from the layer that holds it.
TEST_F(CacheFrozenTest, ScanGoesOnAcrossFreezeFlushAndDrop) {
  struct Case {
    const char* name;
    int freezeAt, flushAt, dropAt;
  } cases[] = {
      {"all in one step", 10, 10, 10},
      {"each in a step of its own", 5, 40, 120},
      {"frozen at the first step", 0, 150, 160},
  };
  uint64_t obj = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    obj++;
    std::vector<Op> tree;
    for (uint64_t b = 0; b < 100; b++) {
      tree.push_back({3 * b + 2, 1, 50000 + 3 * b + 2});
    }
    PutFs(obj, tree);
    FsC::ConcurrentCache shared;
    Attach(shared);
    for (uint64_t b = 0; b < 100; b++) {
      Apply(shared, obj, {{3 * b, 1, 60000 + 3 * b}});
    }
    std::vector<uint64_t> pblk(300, 0);
    std::vector<int> seen(300, 0);
    ASSERT_EQ(Run([&] {
                FsC::ExternalIterator it;
                TSK_ReturnStatus s = shared.InitScan(FK(obj, 0), FileKey(obj, 300), fs_, &it);
                for (int step = 0; s == TSK_OK && !it.AtEnd(); step++) {
                  const FsI& i = it.Current();
                  for (uint64_t k = 0; k < i.Len(); k++) {
                    seen[i.start.word1() + k]++;
                    pblk[i.start.word1() + k] = W::Pblk(i.value) + k;
                  }
                  if (step == c.freezeAt) {
                    shared.WriteLock();
                    s = shared.FreezeLocked();
                    shared.WriteUnlock();
                    // A live change behind the scan only.
                    Apply(shared, obj, {{0, 1, 70000}});
                  }
                  if (s == TSK_OK && step == c.flushAt) {
                    s = shared.FlushFrozen();
                  }
                  if (s == TSK_OK && step == c.dropAt) {
                    shared.DropFrozen();
                  }
                  if (s == TSK_OK) {
                    s = it.Advance();
                  }
                }
                return s;
              }),
              TSK_OK);
    EXPECT_FALSE(shared.HasFrozen());
    for (uint64_t b = 0; b < 300; b++) {
      if (b % 3 == 1) {
        EXPECT_EQ(seen[b], 0) << "block " << b;
        continue;
      }
      EXPECT_EQ(seen[b], 1) << "block " << b;
      EXPECT_EQ(pblk[b], (b % 3 == 0 ? 60000 : 50000) + b) << "block " << b;
    }
  }
}

// A commit's reference-count deltas resolve against live over frozen over the
// tree as against one cache holding both; a scan of the counts agrees too.
TEST_F(CacheFrozenTest, ReferenceCountsResolveAgainstLiveOverFrozen) {
  struct RefOp {
    uint64_t from, to;
    int64_t count;  // kGone: a deletion
  };
  constexpr int64_t kGone = INT64_MIN;
  struct Case {
    const char* name;
    std::vector<RefOp> tree, frozen, live, deltas;
  } cases[] = {
      {"frozen counts under the deltas", {{0, 10, 1}}, {{4, 8, 3}}, {}, {{0, 12, 1}}},
      {"live counts over frozen ones", {}, {{0, 10, 2}}, {{2, 4, 7}, {6, 8, kGone}}, {{0, 10, -1}}},
      {"a live deletion over a frozen count over the tree",
       {{20, 30, 1}},
       {{20, 30, 4}},
       {{22, 25, kGone}},
       {{18, 32, 1}}},
      {"partial overlaps of all three",
       {{40, 44, 1}, {50, 60, 2}},
       {{42, 52, 5}},
       {{48, 55, 6}},
       {{38, 62, 1}, {64, 65, -1}}},
  };
  auto insert = [&](RefC::Cache& c, const RefOp& o) {
    const RefI t = o.count == kGone ? RefRange(o.from, o.to, RefI::UNMAPPED)
                                    : RefDefined(o.from, o.to, o.count);
    return c.InsertInterval(RK(o.from), t, &ref_);
  };
  // The count of every block of [0, 70) as the cache says it ("-" none).
  auto perBlock = [](const RefC::Cache& c) {
    Texts t(70, "-");
    for (const auto& [k, e] : c.map()) {
      for (uint64_t b = e.interval.start.block(); b < e.interval.End().block(); b++) {
        t[b] = e.interval.defined() ? std::to_string(e.interval.value.count())
                                    : KOLMIntervalStateName(e.interval.state);
      }
    }
    return t;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefC::ConcurrentCache layered, both;
    Attach(layered);
    Attach(both);
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                TSK_ReturnStatus s = ref_.DeleteRange(txn, KOLMRefCountTreeKey::Make(0),
                                                      KOLMRefCountTreeKey::Make(100));
                for (const RefOp& o : c.tree) {
                  const RefI r = RefDefined(o.from, o.to, o.count);
                  s = s == TSK_OK ? ref_.InsertRange(txn, r.start, r.value) : s;
                }
                return s;
              }),
              TSK_OK);
    for (const RefOp& o : c.frozen) {
      ASSERT_EQ(insert(layered, o), TSK_OK);
      ASSERT_EQ(insert(both, o), TSK_OK);
    }
    layered.WriteLock();
    ASSERT_EQ(layered.FreezeLocked(), TSK_OK);
    layered.WriteUnlock();
    for (const RefOp& o : c.live) {
      ASSERT_EQ(insert(layered, o), TSK_OK);
      ASSERT_EQ(insert(both, o), TSK_OK);
    }
    Texts resolved[2];
    Texts scanned[2];
    RefC::Cache* sources[2] = {&layered, &both};
    for (int i = 0; i < 2; i++) {
      RefC::UnlockedCache staging;
      for (const RefOp& d : c.deltas) {
        ASSERT_EQ(staging.AggregateInsert(RK(d.from), RefDefined(d.from, d.to, d.count), &ref_),
                  TSK_OK);
      }
      LogCapture quiet;
      ASSERT_EQ(Run([&] { return staging.AggregateStacked(*sources[i]); }), TSK_OK);
      resolved[i] = perBlock(staging);
      scanned[i].assign(70, "-");
      ASSERT_EQ(Run([&] {
                  RefC::ExternalIterator it;
                  TSK_ReturnStatus s =
                      it.Init(&ref_, sources[i], RK(0), KOLMRefCountTreeKey::Make(70));
                  while (s == TSK_OK && !it.AtEnd()) {
                    const RefI& r = it.Current();
                    for (uint64_t b = r.start.block(); b < r.End().block(); b++) {
                      scanned[i][b] = std::to_string(r.value.count());
                    }
                    s = it.Advance();
                  }
                  return s;
                }),
                TSK_OK);
    }
    EXPECT_EQ(resolved[0], resolved[1]);
    EXPECT_EQ(scanned[0], scanned[1]);
  }
}

// The log's free pass over a copy of the frozen Ref entries, its changes put
// back after: the same blocks freed and the same entries unmapped as the pass
// under the write lock over the cache unfrozen.
TEST_F(CacheFrozenTest, FreePassOverACopyOfTheFrozenEntries) {
  const std::vector<RefI> entries = {RefDefined(0, 4, 1),    RefDefined(4, 8, 0),
                                     RefDefined(10, 12, -1), RefRange(12, 14, RefI::UNMAPPED),
                                     RefDefined(20, 30, 0),  RefDefined(40, 42, 2)};
  // Blocks [24, 26) still reserved: counted 0, not freed.
  KOLMLogicalAllocNS::RefIntervalSet reserved;
  reserved.insert(RefDefined(24, 26, 0));
  auto pass = [&](RefC::Cache& cache, Texts* freed) {
    KOLMLogical::LLog::FreeFn free = [freed](uint64_t blk, uint64_t n, KOLMChunk*) {
      freed->push_back(std::to_string(blk) + "+" + std::to_string(n));
      return TSK_OK;
    };
    KOLMLogical::LLog::FreePassEnv env;
    RefC::ExternalCacheIterator it(cache);
    return KOLMLogical::LLog::FreeUnmappedPass(&it, reserved, free, env);
  };
  Texts freedLive, freedFrozen;
  RefC::ConcurrentCache live, frozen;
  for (const RefI& e : entries) {
    ASSERT_EQ(live.InsertInterval({kStore, e.start}, e, &ref_), TSK_OK);
    ASSERT_EQ(frozen.InsertInterval({kStore, e.start}, e, &ref_), TSK_OK);
  }
  LogCapture quiet;
  live.WriteLock();
  ASSERT_EQ(pass(live, &freedLive), TSK_OK);
  live.WriteUnlock();

  frozen.WriteLock();
  ASSERT_EQ(frozen.FreezeLocked(), TSK_OK);
  frozen.WriteUnlock();
  // A live entry over a frozen one the pass must not see.
  ASSERT_EQ(frozen.InsertInterval(RK(4), RefDefined(4, 6, 0), &ref_), TSK_OK);
  RefC::UnlockedCache copy;
  ASSERT_EQ(frozen.CopyFrozenTo(&copy,
                                [](const RefC::Entry& e) {
                                  return e.interval.defined() && e.interval.value.count() <= 0;
                                }),
            TSK_OK);
  EXPECT_EQ(copy.size(), 3u);
  ASSERT_EQ(pass(copy, &freedFrozen), TSK_OK);
  ASSERT_EQ(frozen.UpdateFrozenIntervals(copy), TSK_OK);
  EXPECT_EQ(freedFrozen, freedLive);
  Texts wantLive, gotFrozen;
  for (const auto& [k, e] : live.map()) {
    wantLive.push_back(RefText(e.interval));
  }
  for (const auto& [k, e] : frozen.frozen()) {
    gotFrozen.push_back(RefText(e.interval));
  }
  EXPECT_EQ(gotFrozen, wantLive);
  ASSERT_EQ(frozen.size(), 1u);
  EXPECT_EQ(RefText(frozen.map().begin()->second.interval), "4-6:0");
  // A copy whose range no longer matches is refused, the rest applied.
  RefC::UnlockedCache wrong;
  ASSERT_EQ(wrong.InsertInterval(RK(0), RefDefined(0, 3, 5), &ref_), TSK_OK);
  EXPECT_EQ(frozen.UpdateFrozenIntervals(wrong), TSK_BAD_PARAM);
  EXPECT_EQ(RefText(frozen.frozen().begin()->second.interval), "0-4:1");
}

TEST_F(CacheFrozenTest, OneFrozenLayerAtATime) {
  FsC::ConcurrentCache c;
  Attach(c);
  Apply(c, 1, {{0, 2, 100}});
  c.WriteLock();
  EXPECT_EQ(c.FreezeLocked(), TSK_OK);
  EXPECT_EQ(c.InsertIntervalLocked(FK(1, 4), Ext(1, 4, 2, 104), fs_), TSK_OK);
  EXPECT_EQ(c.FreezeLocked(), TSK_BUSY);
  EXPECT_EQ(c.size(), 1u);  // the refused freeze moved nothing
  EXPECT_EQ(c.frozenSize(), 1u);
  c.WriteUnlock();
  c.DropFrozen();
  c.WriteLock();
  EXPECT_EQ(c.FreezeLocked(), TSK_OK);  // once dropped, the next may come
  c.WriteUnlock();
  EXPECT_EQ(c.frozenSize(), 1u);
  EXPECT_TRUE(c.HoldsGroup(FK(1, 0)));
  c.DropFrozen();
  c.Clear();
  EXPECT_FALSE(c.HoldsGroup(FK(1, 0)));
}

// The tuple cache's freeze moves the whole groups (entries and the rest) and
// refuses a second; its drop gives the frozen claim back, Clear the live one.
class TupleCacheFrozenTest : public FiberRuntimeTest {};

TEST_F(TupleCacheFrozenTest, FreezeAndDropWithClaimedBytes) {
  KOLMResourceManager rm{"tupleMgr", KOLMStat_AdmCtrlBlocked9PReqCount,
                         KOLMStat_AdmCtrlBlocked9PReqCount};
  RunOnMain([&] {
    rm.Init(16000, 0, {}, false);  // transfers of 500 units
    const uint64_t free0 = rm.memSystem().FreeUnits();
    auto shared = std::make_unique<KOLMLogical::SharedTupleCache>();
    shared->admission = &rm;
    ASSERT_TRUE(rm.ClaimMemory(nullptr, 300, true));
    shared->claimedBytes = 300;
    ASSERT_EQ(shared->fs.InsertInterval(FK(1, 0), Ext(1, 0, 1, 10), nullptr), TSK_OK);
    ASSERT_EQ(shared->ref.InsertInterval(RK(0), RefDefined(0, 4, 1), nullptr), TSK_OK);
    shared->deletedRoots = {7, 9};
    shared->maxRootLSN = 44;
    ASSERT_EQ(shared->FreezeAll(), TSK_OK);
    EXPECT_TRUE(shared->HasFrozen());
    EXPECT_EQ(shared->WeightedSize(), 0u);
    EXPECT_EQ(shared->FrozenWeightedSize(),
              KOLMLogical::kTupleWeightFS + KOLMLogical::kTupleWeightRef);
    EXPECT_EQ(shared->frozen.deletedRoots, (std::vector<uint64_t>{7, 9}));
    EXPECT_EQ(shared->frozen.maxRootLSN, 44u);
    EXPECT_EQ(shared->frozen.claimedBytes, 300u);
    EXPECT_TRUE(shared->deletedRoots.empty());
    EXPECT_EQ(shared->claimedBytes, 0u);
    EXPECT_EQ(shared->maxRootLSN, 0u);
    // New groups fill the live part; a second freeze is refused whole.
    ASSERT_TRUE(rm.ClaimMemory(nullptr, 50, true));
    shared->claimedBytes = 50;
    shared->deletedRoots = {8};
    ASSERT_EQ(
        shared->tag.InsertInterval({kStore, KOLMTagTreeKey::Make(Uuid(1, 2), 3)},
                                   KOLMTagInterval::Defined(KOLMTagTreeKey::Make(Uuid(1, 2), 3),
                                                            KOLMTagTreeVal::Make(TSK_OK, 1, 2)),
                                   nullptr),
        TSK_OK);
    EXPECT_EQ(shared->FreezeAll(), TSK_BUSY);
    EXPECT_EQ(shared->tag.size(), 1u);
    EXPECT_EQ(shared->frozen.claimedBytes, 300u);
    EXPECT_EQ(shared->claimedBytes, 50u);
    // Clear keeps to the live part.
    shared->Clear();
    EXPECT_EQ(rm.memSystem().FreeUnits(), free0 - 300);
    EXPECT_EQ(shared->frozen.deletedRoots.size(), 2u);
    EXPECT_EQ(shared->FrozenWeightedSize(),
              KOLMLogical::kTupleWeightFS + KOLMLogical::kTupleWeightRef);
    shared->DropFrozenAll();
    EXPECT_FALSE(shared->HasFrozen());
    EXPECT_EQ(rm.memSystem().FreeUnits(), free0);
    EXPECT_EQ(shared->frozen.claimedBytes, 0u);
    EXPECT_TRUE(shared->frozen.deletedRoots.empty());
    EXPECT_EQ(shared->FrozenWeightedSize(), 0u);
    shared.reset();
    rm.Exit();
  });
}

}  // namespace
