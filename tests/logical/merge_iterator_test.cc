// The merge iterator over vectors of intervals with each resolver: gaps as
// UNDEFINED intervals, the difference pieces and types, equal streams, a
// stream that ends early, deletions that hide, cut extents and aggregation.
#include "kolm/logical/merge_iterator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/logical/cache_samples.h"

namespace {

using FsI = KOLMFileSysInterval;
using W = KOLMFileSysRcrdWord0;
using Vec = std::vector<FsI>;
using It = STLIterator<Vec, FsI>;

// Builds small interval streams by hand, runs two at a time through the merge iterator and checks
// the merged sequence for three resolvers. FileKey, Ext and Hole make the input, Walk drives Init,
// Current and Advance to the end, and Text turns each merged interval into a string to compare.
// Tests that skip intervals or need the raw keys and values drive an iterator themselves. The
// order of the two streams matters: the first is the one whose extents and deletions win over the
// second.
KOLMFileSysTreeKey FileKey(uint64_t obj, uint64_t block) {
  return KOLMFileSysTreeKey::Make(obj, KEY_FILE, block);
}
// The range is half open and MakeExtent takes a length, so `to` must be above `from` or the
// unsigned difference wraps. Ext(0, 3, 6, 103) covers blocks 3, 4 and 5 at 103, 104 and 105.
FsI Ext(uint64_t obj, uint64_t from, uint64_t to, uint64_t pblk) {
  return FsI::Defined(FileKey(obj, from), W::MakeExtent(to - from, pblk));
}
FsI Hole(uint64_t obj, uint64_t from, uint64_t to, uint32_t state = FsI::UNMAPPED) {
  return FsI::Range(FileKey(obj, from), FileKey(obj, to), state);
}

// "obj [from,to) STATE@pblk" of a merged interval of one object's file blocks.
std::string Text(const FsI& i) {
  // Only the start's object id is printed. An interval that ends in another object shows that
  // object's block as its end, so the numbers can seem to run backwards.
  std::string s = std::to_string(i.start.objId()) + " [" + std::to_string(i.start.word1()) + "," +
                  std::to_string(i.End().word1()) + ") " + KOLMIntervalStateName(i.state);
  if (i.defined()) {
    // The physical block shows whether a cut extent moved its start along: 200 cut two blocks in
    // must print 202.
    s += "@" + std::to_string(W::Pblk(i.value));
  }
  return s;
}

// Every merged interval with Init and Advance, with its type when asked.
template <typename Resolver>
std::vector<std::string> Walk(Vec a, Vec b, bool withType) {
  It first(a), second(b);
  KOLMMergeIterator<Resolver> m;
  KOLMMergeType type = KOLM_MERGE_NONE;
  m.Init(&first, &second, withType ? &type : nullptr);
  std::vector<std::string> out;
  // The bound turns an Advance that makes no progress into a failed AtEnd check below instead of a
  // hang.
  for (int guard = 0; !m.AtEnd() && guard < 100; guard++) {
    out.push_back(Text(m.Current()) + (withType ? " t" + std::to_string(type) : ""));
    EXPECT_EQ(m.Advance(withType ? &type : nullptr), TSK_OK);
  }
  EXPECT_TRUE(m.AtEnd());
  EXPECT_EQ(m.Current().start, KOLMLimits<KOLMFileSysTreeKey>::Max());
  return out;
}
using Texts = std::vector<std::string>;
using Merge = KOLMMergeResolver<It, It>;
using Diff = KOLMDiffResolver<It, It>;

TEST(MergeIteratorTest, BothEmpty) {
  EXPECT_TRUE(Walk<Merge>({}, {}, false).empty());
  Vec a, b;
  It first(a), second(b);
  KOLMMergeIterator<Diff> m;
  m.Init(&first, &second, nullptr);
  EXPECT_TRUE(m.AtEnd());
  EXPECT_EQ(m.Current().state, FsI::UNDEFINED);
  // Skipping at the end is not an error, so callers need no AtEnd check first.
  EXPECT_EQ(m.SkipUndefinedIntervals(), TSK_OK);
}

TEST(MergeIteratorTest, MergeYieldsGapsAsUndefined) {
  const Texts got = Walk<Merge>({Ext(0, 0, 20, 100), Ext(5, 0, 20, 200)}, {}, false);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "0 [0,20) DEFINED@100");
  EXPECT_EQ(got[2], "5 [0,20) DEFINED@200");
  // Only the prefix is compared.
  EXPECT_EQ(got[1].substr(0, 7), "0 [20,0");  // a gap up to object 5 block 0
}

TEST(MergeIteratorTest, MergeGapEndsAtTheNextObject) {
  Vec a{Ext(0, 0, 20, 100), Ext(5, 0, 20, 200)}, b;
  It first(a), second(b);
  KOLMMergeIterator<Merge> m;
  m.Init(&first, &second, nullptr);
  ASSERT_EQ(m.Advance(nullptr), TSK_OK);
  EXPECT_EQ(m.Current().state, FsI::UNDEFINED);
  EXPECT_EQ(m.Current().start, FileKey(0, 20));
  // Compares whole keys, since the text form leaves out the object of the end key.
  EXPECT_EQ(m.Current().End(), FileKey(5, 0));
}

TEST(MergeIteratorTest, DifferenceExample) {
  // In the output t1 marks pieces only the first stream has, t2 those only the second has, and t3
  // those in both. Where both map a block differently the first one's value is given, and a block
  // only the second has comes out UNMAPPED. Block 4 is only in the first extent that starts at 3,
  // hence 103 + 1 = 104.
  const Texts got = Walk<Diff>({Ext(0, 1, 2, 101), Ext(0, 3, 6, 103), Ext(0, 7, 8, 107)},
                               {Ext(0, 1, 4, 201), Ext(0, 5, 7, 205), Ext(0, 8, 9, 208)}, true);
  EXPECT_EQ(got, (Texts{"0 [1,2) DEFINED@101 t3", "0 [2,3) UNMAPPED t2", "0 [3,4) DEFINED@103 t3",
                        "0 [4,5) DEFINED@104 t1", "0 [5,6) DEFINED@105 t3", "0 [6,7) UNMAPPED t2",
                        "0 [7,8) DEFINED@107 t1", "0 [8,9) UNMAPPED t2"}));
}

TEST(MergeIteratorTest, DifferenceOfEqualStreams) {
  // Pieces that match in both streams, the deletion included, come out UNDEFINED. The gap [4,9) is
  // not expected as a piece of its own here.
  const Vec v{Ext(0, 2, 4, 10), Ext(0, 9, 12, 50), Hole(1, 0, 3)};
  EXPECT_EQ(Walk<Diff>(v, v, true),
            (Texts{"0 [2,4) UNDEFINED t3", "0 [9,12) UNDEFINED t3", "1 [0,3) UNDEFINED t3"}));
  Vec a = v, b = v;
  It first(a), second(b);
  KOLMMergeIterator<Diff> m;
  m.Init(&first, &second, nullptr);
  ASSERT_EQ(m.SkipUndefinedIntervals(), TSK_OK);
  EXPECT_TRUE(m.AtEnd());
}

// Once the first stream has run out, the rest of the second must still be reported. The gap [2,4),
// which neither stream covers, has type t0.
TEST(MergeIteratorTest, DifferenceWhereTheFirstEndsEarly) {
  EXPECT_EQ(Walk<Diff>({Ext(0, 0, 2, 10)}, {Ext(0, 0, 2, 10), Ext(0, 4, 6, 20)}, true),
            (Texts{"0 [0,2) UNDEFINED t3", "0 [2,4) UNMAPPED t0", "0 [4,6) UNMAPPED t2"}));
}

// The deletion [2,8) is split at the tree extents' edges 4 and 6, which gives three UNMAPPED
// pieces.
TEST(MergeIteratorTest, MergeRuleHidesAndCuts) {
  // A deletion over tree records is the merged interval there.
  EXPECT_EQ(Walk<Merge>({Hole(0, 2, 8)}, {Ext(0, 0, 4, 100), Ext(0, 6, 10, 200)}, false),
            (Texts{"0 [0,2) DEFINED@100", "0 [2,4) UNMAPPED", "0 [4,6) UNMAPPED",
                   "0 [6,8) UNMAPPED", "0 [8,10) DEFINED@202"}));
  // A cache extent inside a tree extent: the tree's parts around it.
  EXPECT_EQ(Walk<Merge>({Ext(0, 3, 5, 900)}, {Ext(0, 0, 10, 100)}, false),
            (Texts{"0 [0,3) DEFINED@100", "0 [3,5) DEFINED@900", "0 [5,10) DEFINED@105"}));
  // Skipping passes over the deletion.
  Vec a{Hole(0, 0, 10)}, b{Ext(0, 0, 4, 100), Ext(0, 12, 13, 7)};
  It first(a), second(b);
  KOLMMergeIterator<Merge> m;
  m.Init(&first, &second, nullptr);
  // Passes over UNMAPPED pieces as well as the gap [10,12), so one call lands on the extent at 12.
  ASSERT_EQ(m.SkipUndefinedIntervals(), TSK_OK);
  EXPECT_EQ(Text(m.Current()), "0 [12,13) DEFINED@7");
  // Leaves the current defined interval first; with nothing defined after it, this reaches the end
  // and still returns TSK_OK.
  ASSERT_EQ(m.AdvanceThroughUndefined(), TSK_OK);
  EXPECT_TRUE(m.AtEnd());
}

TEST(MergeIteratorTest, AggregationOfStatDeltas) {
  using S = KOLMFileSysTreeValStat;
  using Agg = KOLMAggResolver<It, It, KOLMFSCacheNS::BTreeGrouping>;
  const KOLMFileSysTreeKey key = KOLMFileSysTreeKey::Make(4, KEY_STAT, 0);
  auto stat = [&](uint64_t sec, uint64_t size, uint64_t blocks, uint32_t uid, bool pending) {
    return FsI::Defined(key, cachetest::StatVal(sec, size, blocks, uid, pending));
  };
  // In the first case the blocks add up, 2 + 5 = 7, while size 50 and uid 2 match the base and
  // mtime 30 the delta. In the other two the delta's fields stand alone.
  struct Case {
    const char* name;
    FsI delta, base;
    uint64_t mtime, size, blocks;
    uint32_t uid;
  } cases[] = {
      {"pending delta adds in", stat(30, 10, 2, 1, true), stat(20, 50, 5, 2, false), 30, 50, 7, 2},
      {"without the bit the delta", stat(30, 10, 2, 1, false), stat(20, 50, 5, 2, false), 30, 10, 2,
       1},
      {"over a deletion the delta", stat(30, 10, 2, 1, true),
       FsI::Range(key, KOLMFileSysTreeKey::Make(4, KEY_STAT, 1), FsI::UNMAPPED), 30, 10, 2, 1},
  };
  for (const Case& c : cases) {
    Vec a{c.delta}, b{c.base};
    It first(a), second(b);
    KOLMMergeIterator<Agg> m;
    m.Init(&first, &second, nullptr);
    // Stops here if nothing is defined, because the value is decoded next.
    ASSERT_TRUE(m.Current().defined()) << c.name;
    S got;
    ASSERT_EQ(S::Decode(m.Current().value.bytes, S::kSize, &got), TSK_OK);
    EXPECT_EQ(KOLMTimeStampSeconds(got.mtime), c.mtime) << c.name;
    EXPECT_EQ(got.size, c.size) << c.name;
    EXPECT_EQ(got.blocks, c.blocks) << c.name;
    EXPECT_EQ(got.uid, c.uid) << c.name;
  }
}

}  // namespace
