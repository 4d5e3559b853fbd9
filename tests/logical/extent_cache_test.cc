// Extent caches without a tree below them: where a range lies in the map, the
// replacing and combining inserts with their splits and merges, groups kept
// apart, clears, refused tag deltas, exhausted memory and the lock interface.
#include "kolm/logical/extent_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/logical/cache_samples.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// Keys and intervals the cases are built from.
using namespace cachetest;
using VsC = KOLMVolSnapExtentCache;
using TagC = KOLMTagExtentCache;

const ZARNUUID kStore = Uuid(5, 5);
const ZARNUUID kOther = Uuid(5, 6);

// Keys default to kStore, so a case names a store only when it is about more than one.
KOLMRefCacheNS::Key RK(uint64_t block, const ZARNUUID& store = kStore) {
  return {store, KOLMRefCountTreeKey::Make(block)};
}
// Takes the key from the interval's own start, which the cache demands. Cases that need a
// mismatched key call the cache directly.
TSK_ReturnStatus Put(RefC::Cache& c, const RefI& i, const ZARNUUID& store = kStore) {
  return c.InsertInterval(RK(i.start.block(), store), i, nullptr);
}
TSK_ReturnStatus Agg(RefC::Cache& c, const RefI& i, const ZARNUUID& store = kStore) {
  return c.AggregateInsert(RK(i.start.block(), store), i, nullptr);
}

// The texts of one group's intervals in map order, "*" after a dirty one.
template <typename Cache>
std::vector<std::string> Dump(const Cache& c, const ZARNUUID& group) {
  // For DEFINED the third field is a length, for UNMAPPED it is the end: "<10,DEFINED,10,1>"
  // covers blocks 10 to 19 with count 1, while "<5,UNMAPPED,50>" covers 5 to 49.
  std::vector<std::string> out;
  for (const auto& [key, entry] : c.map()) {
    if (key.store == group) {
      out.push_back(entry.interval.String() + (entry.dirty ? "*" : ""));
    }
  }
  return out;
}
// Lists the whole map without telling groups apart or marking dirty entries, so it suits a cache
// that holds one group.
std::vector<std::string> Dump(const FsC::Cache& c) {
  std::vector<std::string> out;
  for (const auto& [key, entry] : c.map()) {
    out.push_back(entry.interval.String());
  }
  return out;
}

using Texts = std::vector<std::string>;

TEST(ExtentCacheTest, PrepareQueryForRanges) {
  RefC::UnlockedCache c;
  RefC::BTreeIntervalSetItor prev, first, stop;
  auto& m = c.map();
  // In an empty map all three iterators come back as end().
  RefC::PrepareQueryForRanges(m, RK(10), KOLMRefCountTreeKey::Make(20), &prev, &first, &stop);
  EXPECT_TRUE(prev == m.end() && first == m.end() && stop == m.end());

  // Only another group before the start: no previous entry.
  ASSERT_EQ(Put(c, RefDefined(0, 100, 1), Uuid(1, 1)), TSK_OK);
  RefC::PrepareQueryForRanges(m, RK(10), KOLMRefCountTreeKey::Make(20), &prev, &first, &stop);
  EXPECT_TRUE(prev == m.end() && first == m.end() && stop == m.end());

  ASSERT_EQ(Put(c, RefDefined(0, 5, 1)), TSK_OK);
  ASSERT_EQ(Put(c, RefDefined(12, 14, 2)), TSK_OK);
  ASSERT_EQ(Put(c, RefDefined(20, 30, 3)), TSK_OK);
  // For [10, 20), prev is the entry before the start even though [0, 5) ends short of it. The
  // entry at 20 is the stop, because the end is exclusive.
  RefC::PrepareQueryForRanges(m, RK(10), KOLMRefCountTreeKey::Make(20), &prev, &first, &stop);
  EXPECT_EQ(prev->first.treeKey.block(), 0u);
  EXPECT_EQ(first->first.treeKey.block(), 12u);
  EXPECT_EQ(stop->first.treeKey.block(), 20u);
  // A null stop is accepted. Past the last entry, first is end() but prev is still found.
  RefC::PrepareQueryForRanges(m, RK(40), KOLMRefCountTreeKey::Make(50), &prev, &first, nullptr);
  EXPECT_EQ(prev->first.treeKey.block(), 20u);
  EXPECT_TRUE(first == m.end());
}

// Each case fills a fresh cache, inserts one interval and compares the whole group, so cuts, joins
// and untouched remains are all seen.
TEST(ExtentCacheTest, InsertIntervalReplaces) {
  struct Case {
    const char* name;
    std::vector<RefI> before;
    RefI insert;
    Texts after;
  } cases[] = {
      {"inside one entry",
       {RefDefined(10, 40, 1)},
       RefDefined(20, 30, 2),
       {"<10,DEFINED,10,1>*", "<20,DEFINED,10,2>*", "<30,DEFINED,10,1>*"}},
      {"unmapped over two, gaps play no part",
       {RefDefined(10, 20, 1), RefDefined(30, 60, 2)},
       RefRange(5, 50, RefI::UNMAPPED),
       {"<5,UNMAPPED,50>*", "<50,DEFINED,10,2>*"}},
      {"joins the right neighbour",
       {RefDefined(20, 30, 2)},
       RefDefined(10, 20, 2),
       {"<10,DEFINED,20,2>*"}},
      {"other count stays apart",
       {RefDefined(20, 30, 2)},
       RefDefined(10, 20, 3),
       {"<10,DEFINED,10,3>*", "<20,DEFINED,10,2>*"}},
      {"joins both neighbours",
       {RefDefined(0, 10, 4), RefDefined(20, 30, 4)},
       RefDefined(10, 20, 4),
       {"<0,DEFINED,30,4>*"}},
      {"unmapped joins unmapped",
       {RefRange(0, 10, RefI::UNMAPPED)},
       RefRange(10, 15, RefI::UNMAPPED),
       {"<0,UNMAPPED,15>*"}},
      {"replaces an equal range",
       {RefDefined(10, 20, 1)},
       RefDefined(10, 20, 9),
       {"<10,DEFINED,10,9>*"}},
      {"empty interval inside an entry",
       {RefDefined(10, 40, 1)},
       RefRange(20, 20, RefI::UNMAPPED),
       {"<10,DEFINED,30,1>*"}},
  };
  for (const Case& c : cases) {
    RefC::UnlockedCache cache;
    // These go in through the same insert as the one under test, so entries meant to stay separate
    // must not touch with equal values.
    for (const RefI& i : c.before) {
      ASSERT_EQ(Put(cache, i), TSK_OK) << c.name;
    }
    // The empty interval too must return TSK_OK, and it must not cut the entry around it.
    EXPECT_EQ(Put(cache, c.insert), TSK_OK) << c.name;
    EXPECT_EQ(Dump(cache, kStore), c.after) << c.name;
  }
}

TEST(ExtentCacheTest, InsertAndDeleteForms) {
  RefC::UnlockedCache c;
  // Insert takes the extent from the value: three blocks from 7 cover 7 to 9. Delete takes an
  // exclusive end, so [8, 9) removes block 8 alone and leaves one block on either side.
  ASSERT_EQ(c.Insert(RK(7), KOLMRefCountTreeVal::Make(3, 1), nullptr), TSK_OK);
  ASSERT_EQ(c.Delete(RK(8), KOLMRefCountTreeKey::Make(9), nullptr), TSK_OK);
  EXPECT_EQ(Dump(c, kStore), (Texts{"<7,DEFINED,1,1>*", "<8,UNMAPPED,9>*", "<9,DEFINED,1,1>*"}));
}

TEST(ExtentCacheTest, AggregateInsertCombines) {
  struct Case {
    const char* name;
    std::vector<RefI> before;
    RefI delta;
    Texts after;
  } cases[] = {
      {"over part of an entry",
       {RefDefined(5, 15, 2)},
       RefDefined(0, 10, -1),
       {"<0,DEFINED,5,-1>*", "<5,DEFINED,5,1>*", "<10,DEFINED,5,2>*"}},
      {"into nothing", {}, RefDefined(0, 10, 1), {"<0,DEFINED,10,1>*"}},
      {"gaps between entries",
       {RefDefined(2, 4, 1), RefDefined(6, 8, 1)},
       RefDefined(0, 10, 1),
       {"<0,DEFINED,2,1>*", "<2,DEFINED,2,2>*", "<4,DEFINED,2,1>*", "<6,DEFINED,2,2>*",
        "<8,DEFINED,2,1>*"}},
  };
  // In the first case the delta -1 over [0, 10) meets [5, 15) with count 2. Blocks 0 to 4 have no
  // entry and take -1 as it is, blocks 5 to 9 become 2 - 1 = 1, and blocks 10 to 14 keep 2.
  for (const Case& c : cases) {
    RefC::UnlockedCache cache;
    for (const RefI& i : c.before) {
      ASSERT_EQ(Put(cache, i), TSK_OK) << c.name;
    }
    EXPECT_EQ(Agg(cache, c.delta), TSK_OK) << c.name;
    EXPECT_EQ(Dump(cache, kStore), c.after) << c.name;
  }
}

// Touching changes that say the same are one entry, in whatever order they
// came: a walk of one-block extents whose blocks lie side by side keeps one
// entry per run, not one per extent.
TEST(ExtentCacheTest, AggregateInsertJoinsTouchingEqualChanges) {
  struct Case {
    const char* name;
    std::vector<RefI> deltas;
    Texts after;
  } cases[] = {
      {"in block order",
       {RefDefined(0, 1, 1), RefDefined(1, 2, 1), RefDefined(2, 3, 1)},
       {"<0,DEFINED,3,1>*"}},
      {"a gap filled last",
       {RefDefined(2, 3, 1), RefDefined(0, 1, 1), RefDefined(1, 2, 1)},
       {"<0,DEFINED,3,1>*"}},
      {"different changes stay apart",
       {RefDefined(0, 1, 1), RefDefined(1, 2, -1)},
       {"<0,DEFINED,1,1>*", "<1,DEFINED,1,-1>*"}},
      {"not touching",
       {RefDefined(0, 1, 1), RefDefined(2, 3, 1)},
       {"<0,DEFINED,1,1>*", "<2,DEFINED,1,1>*"}},
      {"a change over a joined run parts it",
       {RefDefined(0, 2, 1), RefDefined(2, 4, 1), RefDefined(1, 3, 1)},
       {"<0,DEFINED,1,1>*", "<1,DEFINED,2,2>*", "<3,DEFINED,1,1>*"}},
      {"parted runs join again when they agree",
       {RefDefined(0, 4, 1), RefDefined(1, 3, 1), RefDefined(0, 1, 1), RefDefined(3, 4, 1)},
       {"<0,DEFINED,4,2>*"}},
  };
  for (const Case& c : cases) {
    RefC::UnlockedCache cache;
    // Only the end result is compared. In the last case [0, 4) holds 1, the second delta lifts [1,
    // 3) to 2, and the last two lift blocks 0 and 3 to 2 as well, so three entries become one.
    for (const RefI& d : c.deltas) {
      ASSERT_EQ(Agg(cache, d), TSK_OK) << c.name;
    }
    EXPECT_EQ(Dump(cache, kStore), c.after) << c.name;
  }
  // Touching runs of two stores stay apart.
  RefC::UnlockedCache cache;
  // The blocks touch and the counts agree, so the store alone keeps these two entries apart.
  ASSERT_EQ(Agg(cache, RefDefined(0, 1, 1), kOther), TSK_OK);
  ASSERT_EQ(Agg(cache, RefDefined(1, 2, 1)), TSK_OK);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(ExtentCacheTest, RefCountBelowMinusOneIsLogged) {
  LogCapture log;
  RefC::UnlockedCache c;
  ASSERT_EQ(Put(c, RefDefined(0, 4, 1)), TSK_OK);
  // The sum is 1 - 3 = -2. It is stored and the insert still returns TSK_OK, so the log is the one
  // place where the low count shows.
  ASSERT_EQ(Agg(c, RefDefined(0, 4, -3)), TSK_OK);
  EXPECT_EQ(Dump(c, kStore), (Texts{"<0,DEFINED,4,-2>*"}));
  // The message must hold both the resulting count and the delta that led to it.
  EXPECT_TRUE(LogCapture::Contains("-2")) << testing::PrintToString(LogCapture::Lines());
  EXPECT_TRUE(LogCapture::Contains("-3"));
}

TEST(ExtentCacheTest, GroupsStayApart) {
  RefC::UnlockedCache c;
  ASSERT_EQ(Put(c, RefDefined(0, 100, 1), kOther), TSK_OK);
  ASSERT_EQ(Put(c, RefDefined(10, 20, 1)), TSK_OK);
  ASSERT_EQ(Put(c, RefDefined(20, 30, 1)), TSK_OK);
  // Replaces the joined entry [10, 30) and covers the gaps around it, leaving one unmapped entry.
  ASSERT_EQ(Put(c, RefRange(0, 50, RefI::UNMAPPED)), TSK_OK);
  // Blocks 40 to 49 are unmapped and stay so. Blocks 50 to 59 have no entry and take the count 5.
  ASSERT_EQ(Agg(c, RefDefined(40, 60, 5)), TSK_OK);
  EXPECT_EQ(Dump(c, kOther), (Texts{"<0,DEFINED,100,1>*"}));
  EXPECT_EQ(Dump(c, kStore), (Texts{"<0,UNMAPPED,50>*", "<50,DEFINED,10,5>*"}));
  // A neighbour of another group that touches is not joined.
  RefC::UnlockedCache d;
  ASSERT_EQ(Put(d, RefDefined(0, 10, 1), Uuid(5, 4)), TSK_OK);
  ASSERT_EQ(Put(d, RefDefined(10, 20, 1)), TSK_OK);
  EXPECT_EQ(d.size(), 2u);
}

TEST(ExtentCacheTest, FileExtentsMergeWhenContiguous) {
  const ZARNUUID vol = Uuid(9, 9);
  auto key = [&](uint64_t block) {
    return KOLMFSCacheNS::Key{vol, 3, KOLMFileSysTreeKey::Make(12, KEY_FILE, block)};
  };
  auto ext = [&](uint64_t block, uint64_t n, uint64_t pblk) {
    return FsI::Defined(key(block).treeKey, W::MakeExtent(n, pblk));
  };
  // The first extent puts blocks 0 to 3 on 100 to 103. A second one at 104 carries on and joins,
  // while one at 105 leaves a physical gap and must stay apart although the file blocks touch.
  for (uint64_t pblk : {104u, 105u}) {
    FsC::UnlockedCache c;
    ASSERT_EQ(c.InsertInterval(key(0), ext(0, 4, 100), nullptr), TSK_OK);
    ASSERT_EQ(c.InsertInterval(key(4), ext(4, 2, pblk), nullptr), TSK_OK);
    if (pblk == 104) {
      ASSERT_EQ(c.size(), 1u);
      EXPECT_EQ(W::Nblks(c.map().begin()->second.interval.value), 6u);
    } else {
      EXPECT_EQ(c.size(), 2u);
    }
  }
  // Joining the right neighbour moves its start and physical block back.
  FsC::UnlockedCache c;
  // The later extent goes in first, so the join has to extend an existing entry to the left.
  ASSERT_EQ(c.InsertInterval(key(4), ext(4, 2, 104), nullptr), TSK_OK);
  ASSERT_EQ(c.InsertInterval(key(0), ext(0, 4, 100), nullptr), TSK_OK);
  ASSERT_EQ(c.size(), 1u);
  // Refers into the map, so it is read before the Delete below cuts this entry.
  const FsI& joined = c.map().begin()->second.interval;
  // The map key must move back along with the interval, or the rule that keys equal starts would
  // break.
  EXPECT_EQ(c.map().begin()->first.treeKey, key(0).treeKey);
  EXPECT_EQ(W::Pblk(joined.value), 100u);
  EXPECT_EQ(W::Nblks(joined.value), 6u);
  // A cut extent keeps its blocks where they were.
  ASSERT_EQ(c.Delete(key(2), key(3).treeKey, nullptr), TSK_OK);
  const Texts texts = Dump(c);
  // Removing block 2 from blocks 0 to 5 on 100 to 105 leaves two blocks at 100, the deletion, and
  // three blocks from file block 3. That last piece must start at 100 + 3 = 103.
  ASSERT_EQ(texts.size(), 3u);
  auto it = c.map().begin();
  EXPECT_EQ(W::Pblk(it->second.interval.value), 100u);
  EXPECT_EQ(W::Nblks(it->second.interval.value), 2u);
  ++it;
  EXPECT_EQ(texts[1], "<(12,KEY_FILE,2),UNMAPPED,(12,KEY_FILE,3)>");
  ++it;
  EXPECT_EQ(W::Pblk(it->second.interval.value), 103u);
  EXPECT_EQ(W::Nblks(it->second.interval.value), 3u);
}

TEST(ExtentCacheTest, FileSysStatDeltas) {
  using S = KOLMFileSysTreeValStat;
  const ZARNUUID vol = Uuid(9, 9);
  const KOLMFSCacheNS::Key key{vol, 1, KOLMFileSysTreeKey::Make(40, KEY_STAT, 0)};
  // The seconds also serve as the uid, so the uid tells which of the records a result was built
  // on.
  auto stat = [](uint64_t sec, uint64_t size, uint64_t blocks, bool pending) {
    return StatVal(sec, size, blocks, static_cast<uint32_t>(sec), pending, 7);
  };
  // Reads the first entry of the map, which is enough because the test uses a single key.
  auto decoded = [](const FsC::Cache& c) {
    S s;
    EXPECT_EQ(S::Decode(c.map().begin()->second.interval.value.bytes, S::kSize, &s), TSK_OK);
    return s;
  };
  FsC::UnlockedCache c;
  ASSERT_EQ(c.Insert(key, stat(100, 4096, 8, false), nullptr), TSK_OK);
  // With the pending bit set, the block counts add up (8 + 2 = 10) and the newer mtime is taken.
  // The size stays 4096 although the delta says 1000.
  ASSERT_EQ(c.AggregateInsert(key, FsI::Defined(key.treeKey, stat(200, 1000, 2, true)), nullptr),
            TSK_OK);
  S s = decoded(c);
  EXPECT_EQ(KOLMTimeStampSeconds(s.mtime), 200u);
  EXPECT_EQ(s.size, 4096u);
  EXPECT_EQ(s.blocks, 10u);
  EXPECT_EQ(s.uid, 100u);  // the rest of the stored record stays
  // Without the pending bit the delta replaces the record.
  ASSERT_EQ(c.AggregateInsert(key, FsI::Defined(key.treeKey, stat(50, 1, 1, false)), nullptr),
            TSK_OK);
  // The block count is now 1, not 11, which shows that nothing was added to the old record.
  s = decoded(c);
  EXPECT_EQ(s.uid, 50u);
  EXPECT_EQ(s.blocks, 1u);
}

TEST(ExtentCacheTest, VolSnapAggregate) {
  using S = KOLMVolSnapTreeValSnapInfo;
  const ZARNUUID vol = Uuid(3, 4);
  S base = S::New(vol, 2, 777, KOLMMakeTimeStamp(10, 0));
  base.numBlks = 10;
  base.numObjs = 3;
  base.nextObjId = 50;
  base.sharedBlks = 4;
  base.name = "base";
  // Made without a volume, so it may change the counters but not the snapshot's identity; its name
  // must not reach the result.
  S delta;
  delta.numBlks = 5;
  delta.numObjs = -1;
  delta.nextObjId = 60;
  delta.sharedBlks = 1;
  delta.name = "ignored";
  KOLMVolSnapTreeVal bv, dv;
  ASSERT_EQ(base.Encode(&bv), TSK_OK);
  ASSERT_EQ(delta.Encode(&dv), TSK_OK);
  const KOLMVolSnapCacheNS::Key key{kStore, KOLMVolSnapTreeKey::Make(vol, true, 2)};
  VsC::UnlockedCache c;
  ASSERT_EQ(c.Insert(key, bv, nullptr), TSK_OK);
  ASSERT_EQ(c.AggregateInsert(key, KOLMVolSnapInterval::Defined(key.treeKey, dv), nullptr), TSK_OK);
  S got;
  ASSERT_EQ(S::Decode(c.map().begin()->second.interval.value, &got), TSK_OK);
  // Block, object and shared counts are summed: 10 + 5, 3 - 1 and 4 + 1. The next object id is not
  // a sum: 60 is taken over 50.
  EXPECT_EQ(got.numBlks, 15);
  EXPECT_EQ(got.numObjs, 2);
  EXPECT_EQ(got.sharedBlks, 5u);
  EXPECT_EQ(got.nextObjId, 60u);
  EXPECT_EQ(got.name, "base");
  EXPECT_EQ(got.snapshotId, 2u);
  EXPECT_EQ(got.fsTreeAddr, 777u);
  EXPECT_EQ(KOLMTimeStampSeconds(got.createTime), 10u);

  // A delta with a volume takes its identity fields, name cut at 63.
  S named = S::New(vol, 9, 888, KOLMMakeTimeStamp(20, 5));
  named.name = std::string(63, 'n');
  named.state = 1;
  ASSERT_EQ(named.Encode(&dv), TSK_OK);
  // Starts again from the encoded base and calls Aggregate without a cache, so the block count
  // expected below is 10 and not the 15 reached above.
  KOLMVolSnapInterval target = KOLMVolSnapInterval::Defined(key.treeKey, bv);
  KOLMVolSnapCacheNS::BTreeGrouping::Aggregate(KOLMVolSnapInterval::Defined(key.treeKey, dv),
                                               &target);
  ASSERT_EQ(S::Decode(target.value, &got), TSK_OK);
  EXPECT_EQ(got.snapshotId, 9u);
  EXPECT_EQ(got.fsTreeAddr, 888u);
  EXPECT_EQ(got.name, std::string(63, 'n'));
  EXPECT_EQ(got.state, 1);
  EXPECT_EQ(got.numBlks, 10);

  // A volume record is replaced; a deletion replaces everything.
  KOLMVolSnapTreeVal volRec;
  ASSERT_EQ(KOLMVolSnapTreeValVolInfo::New(vol, {}, "v", 0, "").Encode(&volRec), TSK_OK);
  // Here the target holds a volume record, which has no counters to combine with a snapshot's, so
  // the delta's bytes are expected unchanged.
  KOLMVolSnapInterval vt = KOLMVolSnapInterval::Defined(key.treeKey, volRec);
  KOLMVolSnapCacheNS::BTreeGrouping::Aggregate(KOLMVolSnapInterval::Defined(key.treeKey, dv), &vt);
  EXPECT_EQ(vt.value, dv);
  KOLMVolSnapCacheNS::BTreeGrouping::Aggregate(
      KOLMVolSnapInterval::Range(key.treeKey, KOLMVolSnapTreeKey::Make(vol, true, 3),
                                 KOLMVolSnapInterval::UNMAPPED),
      &vt);
  // This differs from reference counts, where a deletion combined into a held count leaves it in
  // place.
  EXPECT_EQ(vt.state, KOLMVolSnapInterval::UNMAPPED);
}

TEST(ExtentCacheTest, TagDeltaOverCachedTagIsRefused) {
  TagC::UnlockedCache c;
  const KOLMTagCacheNS::Key k1{kStore, KOLMTagTreeKey::Make(Uuid(1, 2), 1)};
  const KOLMTagCacheNS::Key k3{kStore, KOLMTagTreeKey::Make(Uuid(1, 2), 3)};
  const KOLMTagTreeVal v = KOLMTagTreeVal::Make(TSK_OK, 1, 2);
  // Tag 3 is held first, so the range that follows meets one held tag with a gap on each side.
  ASSERT_EQ(c.AggregateInsert(k3, KOLMTagInterval::Defined(k3.treeKey, v), nullptr), TSK_OK);
  // A range delta over [1, 5): the gaps are taken, the held tag 3 is not.
  const KOLMTagInterval range = KOLMTagInterval::Range(
      k1.treeKey, KOLMTagTreeKey::Make(Uuid(1, 2), 5), KOLMTagInterval::UNMAPPED);
  // The status is TSK_EXISTS although part of the range was taken. A caller must not read this
  // error as "nothing changed": the map now holds [1, 3) unmapped, tag 3, and [4, 5) unmapped.
  EXPECT_EQ(c.AggregateInsert(k1, range, nullptr), TSK_EXISTS);
  ASSERT_EQ(c.size(), 3u);
  auto it = c.map().begin();
  EXPECT_EQ(it->second.interval.state, KOLMTagInterval::UNMAPPED);
  ++it;
  EXPECT_TRUE(it->second.interval.defined());
  // The held tag must keep its old value as well as its state.
  EXPECT_EQ(it->second.interval.value, v);
}

TEST(ExtentCacheTest, KeyOtherThanTheIntervalStartIsRefused) {
  RefC::UnlockedCache c;
  ASSERT_EQ(Put(c, RefDefined(10, 20, 1)), TSK_OK);
  // The interval starts at 0 but the key says 50, so the insert is refused. The interval overlaps
  // the held entry, so any cut made before the check would show in the dump below.
  EXPECT_EQ(c.InsertInterval(RK(50), RefDefined(0, 30, 2), nullptr), TSK_BAD_PARAM);
  EXPECT_EQ(c.AggregateInsert(RK(5), RefDefined(0, 30, 2), nullptr), TSK_BAD_PARAM);
  EXPECT_EQ(Dump(c, kStore), (Texts{"<10,DEFINED,10,1>*"}));
}

TEST(ExtentCacheTest, ClearAdvancesGeneration) {
  RefC::UnlockedCache c;
  // Clearing counts even when the cache is empty, so a generation change does not mean that
  // entries were lost.
  c.Clear();
  EXPECT_EQ(c.generation(), 1u);
  ASSERT_EQ(Put(c, RefDefined(0, 4, 1)), TSK_OK);
  c.Clear();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.generation(), 2u);
}

TEST(ExtentCacheTest, ExhaustedMemoryIsAStatusAndChangesNothing) {
  RefC::UnlockedCache c;
  ASSERT_EQ(Put(c, RefDefined(10, 40, 1)), TSK_OK);
  RefC::UnlockedCache fresh;
  // 0 makes the very next allocation fail, and -1 switches the failures off. The setting is not
  // tied to one cache, so it has to be reset before inserts that should succeed.
  KOLMExtentCacheFailAllocsAfter(0);
  EXPECT_EQ(Put(fresh, RefDefined(20, 30, 2)), TSK_NO_MEMORY);
  EXPECT_EQ(Agg(fresh, RefDefined(20, 30, 2)), TSK_NO_MEMORY);
  KOLMExtentCacheFailAllocsAfter(-1);
  EXPECT_EQ(fresh.size(), 0u);
  // A cache whose spare entries run out part-way refuses before it cuts.
  RefC::UnlockedCache big;
  // Twenty one-block entries with a gap after each, so a combining insert over [0, 40) needs
  // twenty new entries for the gaps.
  for (uint64_t b = 0; b < 40; b += 2) {
    ASSERT_EQ(Put(big, RefDefined(b, b + 1, static_cast<int64_t>(b))), TSK_OK);
  }
  const Texts before = Dump(big, kStore);
  // Three allocations succeed before one fails, so the insert runs out with some of its entries
  // already in hand.
  KOLMExtentCacheFailAllocsAfter(3);
  EXPECT_EQ(Agg(big, RefDefined(0, 40, 1)), TSK_NO_MEMORY);
  KOLMExtentCacheFailAllocsAfter(-1);
  // Equality with the earlier dump shows that no entry was cut, added or summed before the
  // refusal.
  EXPECT_EQ(Dump(big, kStore), before);
  // The same insert succeeds once memory is back. Block 0 becomes 0 + 1 = 1 and the gap at block 1
  // takes 1, so they join; later even blocks hold 3, 5 and so on and stay apart from their gaps.
  EXPECT_EQ(Agg(big, RefDefined(0, 40, 1)), TSK_OK);
  // Forty entries, of which the first two both say 1 and join.
  EXPECT_EQ(big.size(), 39u);
}

TEST(ExtentCacheTest, UnlockedCacheLockCallsDoNothing) {
  RefC::UnlockedCache c;
  // The calls go through the base class, as they do from code that doesn't know which kind of
  // cache it was given.
  const RefC::Cache& base = c;
  for (int i = 0; i < 3; i++) {
    // The order is wrong on purpose: reading while the write hold is still out would hang on a
    // real lock, and the asserts run after the write hold is given back.
    base.WriteLock();
    base.ReadLock();
    base.ReadLock();
    base.WriteUnlock();
    base.AssertReadLocked();
    base.AssertWriteLocked();
  }
  // The unlock has no matching hold left to pair with and must still do nothing.
  base.ReadUnlock();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(Put(c, RefDefined(0, 4, 1)), TSK_OK);
}

TEST(ExtentCacheTest, ConcurrentCacheReadersShareWritersWait) {
  // Held by pointer so that the test can destroy the cache at a chosen point, after both threads
  // have ended.
  auto c = std::make_unique<RefC::ConcurrentCache>();
  ASSERT_EQ(Put(*c, RefDefined(0, 4, 1)), TSK_OK);
  // The first of two read holds. The second is taken on another thread, which ends without giving
  // it back.
  c->ReadLock();
  std::atomic<bool> secondReader{false}, writer{false};
  std::thread r([&] {
    c->ReadLock();
    secondReader = true;
  });
  // The second reader must get in while this thread still holds its own read lock. Waiting here
  // also makes sure that both holds exist before the writer starts.
  ASSERT_TRUE(WaitUntil([&] { return secondReader.load(); }));
  std::thread w([&] {
    c->WriteLock();
    writer = true;
    c->WriteUnlock();
  });
  // A writer slow to start also leaves the flag false, so the sleep can miss a fault but cannot
  // cause a false failure.
  KOLMFiber_Usleep(20000);
  EXPECT_FALSE(writer.load());
  // One of the two read holds is gone, and the writer must go on waiting for the other.
  c->ReadUnlock();
  KOLMFiber_Usleep(20000);
  EXPECT_FALSE(writer.load());
  r.join();
  c->ReadUnlock();  // the second reader's hold, released for it
  // Returns only after the writer has had the lock, so the flag needs no further wait.
  w.join();
  EXPECT_TRUE(writer.load());
  // Destroyed with entries and no holder.
  c.reset();
}

}  // namespace
