// Cache streams without a tree below them: cuts at the query's ends, batches
// and refills past the buffer, a refill whose last buffered key was removed
// meanwhile, other groups left out, and the external and stacked iterators
// over caches alone.
#include "kolm/logical/cache_iterators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolm/logical/cache_writeback.h"
#include "tests/logical/cache_samples.h"

namespace {

// Keys and intervals the cases are built from.
using namespace cachetest;

const ZARNUUID kVol = Uuid(3, 3);
const ZARNUUID kStore = Uuid(4, 4);

// The volume and the snapshot stand beside the file key, so one block under two snapshots makes
// two separate entries. With the default of 1, a case names a snapshot only when it wants a second
// group.
FsC::Key FK(uint64_t obj, uint64_t block, uint64_t snap = 1) {
  return {kVol, snap, FileKey(obj, block)};
}
RefC::Key RK(uint64_t block, const ZARNUUID& store = kStore) {
  return {store, KOLMRefCountTreeKey::Make(block)};
}

// Works on whatever has AtEnd, Current and Step and yields reference-count intervals, since
// RefText needs those. The guard ends a stream that never reaches its end after 10000 steps, so
// the comparison in the caller fails instead of the test hanging.
template <typename Stream>
std::vector<std::string> Drain(Stream& s) {
  std::vector<std::string> out;
  for (int guard = 0; !s.AtEnd() && guard < 10000; guard++) {
    out.push_back(RefText(s.Current()));
    EXPECT_EQ(s.Step(), TSK_OK);
  }
  return out;
}
using Texts = std::vector<std::string>;

TEST(CacheIteratorTest, CutsAtTheQueryEnds) {
  RefC::UnlockedCache c;
  ASSERT_EQ(c.InsertInterval(RK(0), RefDefined(0, 10, 1), nullptr), TSK_OK);
  ASSERT_EQ(c.InsertInterval(RK(12), RefDefined(12, 14, 2), nullptr), TSK_OK);
  ASSERT_EQ(c.InsertInterval(RK(18), RefDefined(18, 30, 3), nullptr), TSK_OK);
  ASSERT_EQ(c.InsertInterval(RK(40), RefDefined(40, 45, 4), nullptr), TSK_OK);
  // This entry lies in another store and spans the whole query. If the scan mixed groups, count 9
  // would turn up in the drained text.
  ASSERT_EQ(c.InsertInterval(RK(0, Uuid(4, 5)), RefDefined(0, 99, 9), nullptr), TSK_OK);
  RefC::CacheIterator it;
  ASSERT_EQ(it.Init(&c, RK(5), KOLMRefCountTreeKey::Make(20), false), TSK_OK);
  // The query is [5, 20). It trims the front of 0-10 and the back of 18-30, leaves 12-14 whole and
  // never reaches 40-45. A cut changes the bounds only, so each piece keeps the count of its
  // entry.
  EXPECT_EQ(Drain(it), (Texts{"5-10:1", "12-14:2", "18-20:3"}));
  // An interval that begins at the query end is not included.
  RefC::CacheIterator at;
  // The query [14, 18) fits exactly between two entries. 12-14 ends where it begins and 18-30
  // begins where it ends, and as ranges are half-open neither shares a block with it.
  ASSERT_EQ(at.Init(&c, RK(14), KOLMRefCountTreeKey::Make(18), false), TSK_OK);
  EXPECT_TRUE(at.AtEnd());
}

TEST(CacheIteratorTest, FileExtentsFollowTheCut) {
  FsC::UnlockedCache c;
  ASSERT_EQ(c.InsertInterval(FK(2, 0), Ext(2, 0, 10, 500), nullptr), TSK_OK);
  FsC::CacheIterator it;
  // Cutting the front of a file extent must move its physical block too. Blocks 2/0 to 2/9 lie at
  // 500 to 509, so a query of [3, 8) has to give block 3 at 503 with 5 blocks left.
  ASSERT_EQ(it.Init(&c, FK(2, 3), FileKey(2, 8), true), TSK_OK);
  ASSERT_FALSE(it.AtEnd());
  EXPECT_EQ(it.Current().start, FileKey(2, 3));
  EXPECT_EQ(W::Pblk(it.Current().value), 503u);
  EXPECT_EQ(W::Nblks(it.Current().value), 5u);
  FsC::CacheIterator tail;
  // Here only the back is cut, so the physical start stays at 500 and the length drops from 10 to
  // 4.
  ASSERT_EQ(tail.Init(&c, FK(2, 0), FileKey(2, 4), true), TSK_OK);
  EXPECT_EQ(W::Pblk(tail.Current().value), 500u);
  EXPECT_EQ(W::Nblks(tail.Current().value), 4u);
}

// One-block entries with a one-block gap after each cannot join, so the cache really holds 200 of
// them. Init buffers 32, and the drain can match the whole list only if the refills neither skip
// nor repeat an entry.
TEST(CacheIteratorTest, MoreThanABufferAcrossRefills) {
  RefC::ConcurrentCache c;
  Texts want;
  for (uint64_t b = 0; b < 200; b++) {
    ASSERT_EQ(
        c.InsertInterval(RK(2 * b), RefDefined(2 * b, 2 * b + 1, static_cast<int64_t>(b)), nullptr),
        TSK_OK);
    want.push_back(std::to_string(2 * b) + "-" + std::to_string(2 * b + 1) + ":" +
                   std::to_string(b));
  }
  RefC::CacheIterator it;
  ASSERT_EQ(it.Init(&c, RK(0), KOLMRefCountTreeKey::Make(1000), false), TSK_OK);
  EXPECT_EQ(it.buffered(), 32u);
  EXPECT_EQ(Drain(it), want);
}

TEST(CacheIteratorTest, RefillAfterTheLastBufferedKeyWasRemoved) {
  RefC::ConcurrentCache c;
  for (uint64_t b = 0; b < 100; b++) {
    ASSERT_EQ(c.InsertInterval(RK(2 * b), RefDefined(2 * b, 2 * b + 1, 1 + static_cast<int64_t>(b)),
                               nullptr),
              TSK_OK);
  }
  RefC::CacheIterator it;
  ASSERT_EQ(it.Init(&c, RK(0), KOLMRefCountTreeKey::Make(1000), false), TSK_OK);
  // Init buffered entries 0 to 31. After 31 steps only entry 31 is left, which covers block 62
  // with count 32, and the next step has to refill from the changed cache.
  for (int i = 0; i < 31; i++) {
    it.Advance();
  }
  ASSERT_EQ(it.buffered(), 1u);
  EXPECT_EQ(RefText(it.Current()), "62-63:32");
  // The last buffered key goes, and its neighbour is replaced by a wider one.
  ASSERT_EQ(c.Delete(RK(62), KOLMRefCountTreeKey::Make(63), nullptr), TSK_OK);
  // The wider interval also overwrites the old 64-65 entry with count 33. The first untouched
  // entry after it is therefore 66-67 with count 34.
  ASSERT_EQ(c.InsertInterval(RK(62), RefDefined(62, 66, 500), nullptr), TSK_OK);
  const Texts rest = Drain(it);
  // The fixed indexes below need three elements, so a shorter result must stop the test here.
  ASSERT_GE(rest.size(), 3u);
  EXPECT_EQ(rest[0], "62-63:32");   // the copy it had
  EXPECT_EQ(rest[1], "63-66:500");  // the part of the new entry beyond it
  EXPECT_EQ(rest[2], "66-67:34");
  EXPECT_EQ(rest.back(), "198-199:100");
  // One buffered copy, one remainder of the new entry, and the untouched entries 33 to 99, which
  // are 67.
  EXPECT_EQ(rest.size(), 1 + 1 + 67u);
}

TEST(CacheIteratorTest, ExternalAndStackedOverCachesOnly) {
  FsC::UnlockedCache priv;
  FsC::ConcurrentCache shared;
  // Neither cache nor tree holds anything.
  FsC::StackedIterator empty;
  ASSERT_EQ(empty.Init(&priv, &shared, nullptr, FK(1, 0), FileKey(1, 100)), TSK_OK);
  EXPECT_TRUE(empty.AtEnd());

  ASSERT_EQ(shared.InsertInterval(FK(1, 0), Ext(1, 0, 10, 100), nullptr), TSK_OK);
  // A deletion is kept in the cache as an interval of its own. With no tree below there is nothing
  // for it to hide, and the external scan is expected to pass over it without yielding it.
  ASSERT_EQ(shared.Delete(FK(1, 20), FileKey(1, 30), nullptr), TSK_OK);
  ASSERT_EQ(shared.InsertInterval(FK(1, 40), Ext(1, 40, 5, 400), nullptr), TSK_OK);
  ASSERT_EQ(priv.Delete(FK(1, 2), FileKey(1, 4), nullptr), TSK_OK);
  ASSERT_EQ(priv.InsertInterval(FK(1, 42), Ext(1, 42, 1, 900), nullptr), TSK_OK);
  // Another snapshot's entries stay out.
  ASSERT_EQ(shared.InsertInterval(FK(1, 0, 2), Ext(1, 0, 64, 7), nullptr), TSK_OK);

  FsC::ExternalIterator ext;
  ASSERT_EQ(shared.InitScan(FK(1, 0), FileKey(1, 100), nullptr, &ext), TSK_OK);
  std::vector<std::string> got;
  while (!ext.AtEnd()) {
    const FsI& i = ext.Current();
    got.push_back(std::to_string(i.start.word1()) + "+" + std::to_string(i.Len()) + "@" +
                  std::to_string(W::Pblk(i.value)));
    // Each step can fail, because an external iterator may have a tree to read. The status is
    // checked before the loop looks at the iterator again.
    ASSERT_EQ(ext.Advance(), TSK_OK);
  }
  EXPECT_EQ(got, (Texts{"0+10@100", "40+5@400"}));

  FsC::StackedIterator st;
  ASSERT_EQ(st.Init(&priv, &shared, nullptr, FK(1, 0), FileKey(1, 100)), TSK_OK);
  got.clear();
  while (!st.AtEnd()) {
    const FsI& i = st.Current();
    ASSERT_TRUE(i.defined());
    got.push_back(std::to_string(i.start.word1()) + "+" + std::to_string(i.Len()) + "@" +
                  std::to_string(W::Pblk(i.value)));
    ASSERT_EQ(st.AdvanceThroughUndefined(), TSK_OK);
  }
  // The private cache wins block by block. Its deletion of [2, 4) splits the shared extent at 100
  // into blocks 0-1 and 4-9, the latter now starting at 104. Its block 42 splits the extent at 400
  // into 40-41, 42 at 900, and 43-44 starting at 403.
  EXPECT_EQ(got, (Texts{"0+2@100", "4+6@104", "40+2@400", "42+1@900", "43+2@403"}));
}

TEST(CacheIteratorTest, DifferenceOfTwoSnapshotViews) {
  // Snapshot 2 against snapshot 1: what 2 holds where it differs, UNMAPPED
  // where only 1 has data.
  FsC::UnlockedCache priv1, priv2;
  FsC::ConcurrentCache shared;
  ASSERT_EQ(shared.InsertInterval(FK(1, 0, 1), Ext(1, 0, 10, 100), nullptr), TSK_OK);
  ASSERT_EQ(shared.InsertInterval(FK(1, 20, 1), Ext(1, 20, 5, 300), nullptr), TSK_OK);
  ASSERT_EQ(shared.InsertInterval(FK(1, 0, 2), Ext(1, 0, 10, 100), nullptr), TSK_OK);
  ASSERT_EQ(priv2.InsertInterval(FK(1, 4, 2), Ext(1, 4, 2, 900), nullptr), TSK_OK);
  ASSERT_EQ(priv2.InsertInterval(FK(1, 30, 2), Ext(1, 30, 1, 950), nullptr), TSK_OK);
  // Both views share one cache and differ in the snapshot of their start key and in their private
  // cache. The older private cache stays empty, so that view is the shared entries of snapshot 1
  // alone.
  FsC::StackedIterator newer, older;
  ASSERT_EQ(newer.Init(&priv2, &shared, nullptr, FK(1, 0, 2), FileKey(1, 100)), TSK_OK);
  ASSERT_EQ(older.Init(&priv1, &shared, nullptr, FK(1, 0, 1), FileKey(1, 100)), TSK_OK);
  KOLMMergeIterator<KOLMDiffResolver<FsC::StackedIterator, FsC::StackedIterator>> diff;
  KOLMMergeType type = KOLM_MERGE_NONE;
  // Init sets the type for the first interval and each Advance sets it for the next one, so `type`
  // belongs to whatever Current returns at that moment. In the expected text t1 is data on the
  // newer side only, t2 on the older side only, t3 on both and t0 on neither.
  diff.Init(&newer, &older, &type);
  std::vector<std::string> got;
  for (int guard = 0; !diff.AtEnd() && guard < 100; guard++) {
    const FsI& i = diff.Current();
    got.push_back(std::to_string(i.start.word1()) + "-" + std::to_string(i.End().word1()) + " " +
                  KOLMIntervalStateName(i.state) + " t" + std::to_string(type));
    ASSERT_EQ(diff.Advance(&type), TSK_OK);
  }
  // The newer view cuts the common extent, so its pieces differ from it whole.
  EXPECT_EQ(got, (Texts{"0-4 DEFINED t3", "4-6 DEFINED t3", "6-10 DEFINED t3", "10-20 UNDEFINED t0",
                        "20-25 UNMAPPED t2", "25-30 UNDEFINED t0", "30-31 DEFINED t1"}));
}

TEST(CacheWriteBackDeathTest, ABadlyDefinedIntervalEndsTheProcess) {
  for (uint32_t state : {RefI::UNDEFINED, RefI::INCOMPLETE}) {
    RefC::UnlockedCache c;
    ASSERT_EQ(
        c.InsertInterval(
            RK(3), RefI::Range(KOLMRefCountTreeKey::Make(3), KOLMRefCountTreeKey::Make(9), state),
            nullptr),
        TSK_OK);
    // The statement runs in a child process, so the loop goes on to the second state. Matching the
    // text, such as <3,UNDEFINED,9>, shows that the state check ended the process and not some
    // other failure.
    EXPECT_DEATH(c.FlushIntervals(c.map().begin(), c.map().end()),
                 "EXTCACHE: <3," + std::string(KOLMIntervalStateName(state)) +
                     ",9> is badly defined, cannot write-back");
  }
}

TEST(CacheIteratorTest, ExternalCacheIteratorWalksEveryGroup) {
  RefC::UnlockedCache c;
  ASSERT_EQ(c.InsertInterval(RK(5), RefDefined(5, 6, 1), nullptr), TSK_OK);
  ASSERT_EQ(c.InsertInterval(RK(1, Uuid(9, 9)), RefDefined(1, 3, 2), nullptr), TSK_OK);
  RefC::ExternalCacheIterator it(c);
  // Order goes by group first and by block within it, so 5-6 of the first store comes before 1-3
  // of the other one.
  EXPECT_EQ(Drain(it), (Texts{"5-6:1", "1-3:2"}));
}

}  // namespace

// A join that swallows the last buffered entry and reaches past it: the
// refill goes on inside the joined entry, after what was yielded.
TEST(CacheIteratorTest, RefillAfterAJoinSwallowedTheLastBufferedEntry) {
  FsC::ConcurrentCache c;
  // Each physical block is 1000 plus its logical block. The gaps keep the 40 entries apart for
  // now, but any block put into a gap by the same rule continues its neighbours and joins them.
  for (uint64_t b = 0; b < 80; b += 2) {
    ASSERT_EQ(c.InsertInterval(FK(1, b), Ext(1, b, 1, 1000 + b), nullptr), TSK_OK);
  }
  FsC::CacheIterator it;
  ASSERT_EQ(it.Init(&c, FK(1, 0), FileKey(1, 100), false), TSK_OK);
  std::vector<uint64_t> blocks;
  auto take = [&] {
    const FsI& i = it.Current();
    for (uint64_t k = 0; k < i.Len(); k++) {
      blocks.push_back(i.start.word1() + k);
      // Holds for cut pieces as well. When the refill starts inside the joined entry at block 63,
      // its physical block has to be 1063 and not the 1060 of the whole entry.
      EXPECT_EQ(W::Pblk(i.value) + k, 1000 + i.start.word1() + k);
    }
    it.Advance();
  };
  // Stops with one entry unread, so that the cache changes while the iterator still holds a copy
  // of block 62.
  while (it.buffered() > 1) {
    take();
  }
  ASSERT_EQ(it.Current().start, FileKey(1, 62));
  // [60, 65) becomes one entry, keyed before the buffered 62.
  ASSERT_EQ(c.InsertInterval(FK(1, 61), Ext(1, 61, 1, 1061), nullptr), TSK_OK);
  ASSERT_EQ(c.InsertInterval(FK(1, 63), Ext(1, 63, 1, 1063), nullptr), TSK_OK);
  while (!it.AtEnd()) {
    take();
  }
  std::vector<uint64_t> want;
  for (uint64_t b = 0; b <= 62; b += 2) {
    want.push_back(b);
  }
  // Block 61 is missing from the list because it was inserted behind the scan, which had already
  // passed 60. Block 63 lies ahead of the last yielded block and must appear, followed by 64 from
  // the same joined entry.
  want.push_back(63);
  for (uint64_t b = 64; b < 80; b += 2) {
    want.push_back(b);
  }
  EXPECT_EQ(blocks, want);
}
