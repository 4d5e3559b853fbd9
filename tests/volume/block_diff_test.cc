// The three-way block diff of a snapshot deletion: the segments and classes
// of hand-made triples, a randomized comparison per file block against a
// classifier written from the class table, and the equality of file-system
// intervals the diff decides with. Pure computation: no store, no files.
#include "kolm/volume/block_diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using KOLMVolSnapDelete::BlockDiff;
using FsI = KOLMFileSysInterval;
using W = KOLMFileSysRcrdWord0;

// A walk that has not ended after this many segments is stuck.
constexpr int kMaxSegments = 10000;

// The file block is the key's word1, the number that Seg keeps as from and to.
KOLMFileSysTreeKey FileKey(uint64_t obj, uint64_t block) {
  return KOLMFileSysTreeKey::Make(obj, KEY_FILE, block);
}
// Maps nblks file blocks from block on to data blocks from pblk on: Ext(20, 4, 6, 104) covers file
// blocks 4 to 9 on data blocks 104 to 109, and its end key is block 10.
FsI Ext(uint64_t obj, uint64_t block, uint64_t nblks, uint64_t pblk, uint64_t flags = 0) {
  return FsI::Defined(FileKey(obj, block), W::MakeExtent(nblks, pblk, flags));
}

// One segment as the walk reports it; pblk only for DEFINED ones.
struct Seg {
  // Half-open, and the end may lie in another object: a blank segment can run from (20, 4) to (21,
  // 0).
  uint64_t obj, from, toObj, to;
  uint32_t state;
  int cls;
  uint64_t pblk;
  bool operator==(const Seg&) const = default;
};
// gtest prints segments with this when a list does not match or a check in Walk fails.
std::ostream& operator<<(std::ostream& os, const Seg& s) {
  return os << "[" << s.obj << ":" << s.from << ", " << s.toObj << ":" << s.to << ") state "
            << s.state << " class " << s.cls << " pblk " << s.pblk;
}
// A DEFINED segment inside one object.
Seg Def(uint64_t obj, uint64_t from, uint64_t to, int cls, uint64_t pblk) {
  return {obj, from, obj, to, BlockDiff::kDefined, cls, pblk};
}
// A segment without blocks from (obj, from) to (toObj, to).
Seg Blank(uint64_t obj, uint64_t from, uint64_t toObj, uint64_t to, uint32_t state, int cls) {
  return {obj, from, toObj, to, state, cls, 0};
}

// Walks the triple to its end; false when it does not end or a segment does
// not move forward.
bool Walk(const std::vector<FsI>& prev, const std::vector<FsI>& deleted,
          const std::vector<FsI>& next, std::vector<Seg>* out) {
  BlockDiff diff;
  diff.Init(&prev, &deleted, &next);
  // There is no earlier start to compare the first segment with, so it is exempt from the order
  // check.
  bool first = true;
  KOLMFileSysTreeKey last;
  for (int n = 0; !diff.Done(); n++) {
    if (n == kMaxSegments) {
      return false;
    }
    const FsI& s = diff.Segment();
    // A DEFINED segment derives its end from its start and value; the other states carry the end
    // as a field.
    const KOLMFileSysTreeKey end = s.defined() ? s.End() : s.end;
    // Each segment must be non-empty and start after the one before. Whether it begins exactly
    // where the last one ended is not checked here; the tables of expected segments cover that.
    if (!KOLMFileSysTreeKeyLess(s.start, end) ||
        (!first && !KOLMFileSysTreeKeyLess(last, s.start))) {
      return false;
    }
    first = false;
    last = s.start;
    out->push_back({s.start.objId(), s.start.word1(), end.objId(), end.word1(), s.state,
                    diff.SegmentClass(), s.defined() ? W::Pblk(s.value) : 0});
    // When the diff cuts an extent, the block count has to shrink along with the keys: the tail
    // from block 4 of a ten-block extent must count 6.
    if (s.defined() && W::IsExtent(s.start, s.value)) {
      EXPECT_EQ(W::Nblks(s.value), end.word1() - s.start.word1()) << out->back();
    }
    // The segment was copied into out first, because s refers to the diff's current segment, which
    // this call moves on.
    EXPECT_EQ(diff.Advance(), TSK_OK);
  }
  return true;
}

// Where deleted holds blocks, 11 means that neither neighbour has any, 6, 7 and 8 that next,
// previous or both hold different ones, and 12, 13 and 14 that next, previous or both hold the
// same. An equal neighbour outweighs a different one: previous equal and next different gives 13.
TEST(BlockDiffTest, Classes) {
  // The dirty bit takes part in equality: data block 10 with the bit on one side only gives class
  // 6, while the shared bit on one side still gives 12.
  constexpr uint64_t kDirty = W::kDirty;
  struct Case {
    const char* name;
    std::vector<FsI> prev, deleted, next;
    // Where only the neighbours hold blocks, next goes first: with next on [0, 4) from data block
    // 1 and previous on [2, 6) from 2, blocks 2 and 3 are reported with next's data block 3 as
    // class 9, and only blocks 4 and 5 with previous's data block 4 as class 10.
    std::vector<Seg> want;
  };
  // Segments are cut wherever one of the three sets begins or ends an extent, and the data block
  // moves with the cut. Deleted [0, 10) at 100 against next [4, 10) at 104 splits at 4: the front
  // is class 11 at 100, and the tail starts at 100 + 4 = 104, equals next and is class 12.
  const Case cases[] = {
      {"three empty vectors: over at once", {}, {}, {}, {}},
      {"deleted only: owned", {}, {Ext(20, 0, 8, 100)}, {}, {Def(20, 0, 8, 11, 100)}},
      {"next holds the tail of a deleted extent with the same blocks",
       {},
       {Ext(20, 0, 10, 100)},
       {Ext(20, 4, 6, 104)},
       {Def(20, 0, 4, 11, 100), Def(20, 4, 10, 12, 104)}},
      {"identical in all three",
       {Ext(20, 0, 8, 50)},
       {Ext(20, 0, 8, 50)},
       {Ext(20, 0, 8, 50)},
       {Def(20, 0, 8, 14, 50)}},
      {"identical in deleted and next",
       {},
       {Ext(20, 0, 8, 50)},
       {Ext(20, 0, 8, 50)},
       {Def(20, 0, 8, 12, 50)}},
      {"identical in deleted and previous only",
       {Ext(20, 0, 8, 50)},
       {Ext(20, 0, 8, 50)},
       {},
       {Def(20, 0, 8, 13, 50)}},
      {"overwritten after the previous",
       {Ext(20, 0, 8, 70)},
       {Ext(20, 0, 8, 50)},
       {},
       {Def(20, 0, 8, 7, 50)}},
      {"overwritten before the next",
       {},
       {Ext(20, 0, 8, 50)},
       {Ext(20, 0, 8, 60)},
       {Def(20, 0, 8, 6, 50)}},
      {"differs from both",
       {Ext(20, 0, 8, 70)},
       {Ext(20, 0, 8, 50)},
       {Ext(20, 0, 8, 60)},
       {Def(20, 0, 8, 8, 50)}},
      {"equal to previous, next differs",
       {Ext(20, 0, 8, 50)},
       {Ext(20, 0, 8, 50)},
       {Ext(20, 0, 8, 60)},
       {Def(20, 0, 8, 13, 50)}},
      {"only the dirty bit differs",
       {},
       {Ext(20, 0, 4, 10, kDirty)},
       {Ext(20, 0, 4, 10)},
       {Def(20, 0, 4, 6, 10)}},
      {"the shared bit does not count",
       {},
       {Ext(20, 0, 4, 10, W::kShared)},
       {Ext(20, 0, 4, 10)},
       {Def(20, 0, 4, 12, 10)}},
      {"a FILE extent of another object between",
       {},
       {Ext(20, 0, 4, 10), Ext(22, 0, 4, 30)},
       {Ext(21, 0, 4, 20)},
       {Def(20, 0, 4, 11, 10), Blank(20, 4, 21, 0, BlockDiff::kGap, 3), Def(21, 0, 4, 9, 20),
        Blank(21, 4, 22, 0, BlockDiff::kUndefined, 2), Def(22, 0, 4, 11, 30)}},
      {"a gap in deleted under one next extent",
       {},
       {Ext(20, 0, 2, 10), Ext(20, 5, 3, 15)},
       {Ext(20, 0, 8, 10)},
       {Def(20, 0, 2, 12, 10), Def(20, 2, 5, 9, 12), Def(20, 5, 8, 12, 15)}},
      {"a gap in all three",
       {Ext(20, 0, 2, 10), Ext(20, 6, 2, 30)},
       {Ext(20, 0, 2, 10), Ext(20, 6, 2, 30)},
       {Ext(20, 0, 2, 10), Ext(20, 6, 2, 31)},
       {Def(20, 0, 2, 14, 10), Blank(20, 2, 20, 6, BlockDiff::kGap, 5), Def(20, 6, 8, 13, 30)}},
      // The front was shared with both; the rest only with next, once.
      {"previous ends inside an extent deleted and next hold whole",
       {Ext(20, 0, 4, 100)},
       {Ext(20, 0, 10, 100)},
       {Ext(20, 0, 10, 100)},
       {Def(20, 0, 4, 14, 100), Def(20, 4, 10, 12, 104)}},
      {"likewise with next ending inside",
       {Ext(20, 0, 10, 100)},
       {Ext(20, 0, 10, 100)},
       {Ext(20, 0, 3, 100)},
       {Def(20, 0, 3, 14, 100), Def(20, 3, 10, 13, 103)}},
      {"neighbours without deleted",
       {Ext(20, 2, 4, 2)},
       {},
       {Ext(20, 0, 4, 1)},
       {Def(20, 0, 2, 9, 1), Def(20, 2, 4, 9, 3), Def(20, 4, 6, 10, 4)}},
      {"deleted ends before the neighbours begin",
       {Ext(20, 6, 2, 60)},
       {Ext(20, 0, 2, 10)},
       {Ext(20, 4, 2, 40)},
       {Def(20, 0, 2, 11, 10), Blank(20, 2, 20, 4, BlockDiff::kUndefined, 9), Def(20, 4, 6, 9, 40),
        Def(20, 6, 8, 10, 60)}},
      {"an empty extent holds nothing",
       {},
       {Ext(20, 0, 0, 5), Ext(20, 0, 4, 10), Ext(20, 6, 0, 7)},
       {},
       {Def(20, 0, 4, 11, 10)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Seg> got;
    ASSERT_TRUE(Walk(c.prev, c.deleted, c.next, &got));
    EXPECT_EQ(got, c.want);
  }
}

TEST(BlockDiffTest, DoneAtOnceAndAfterTheEnd) {
  BlockDiff diff;
  // A null vector counts as an empty one.
  diff.Init(nullptr, nullptr, nullptr);
  EXPECT_TRUE(diff.Done());
  const std::vector<FsI> empty, one = {Ext(20, 0, 2, 9)};
  // One object is used for several walks, so Init has to drop the state of the walk before, even
  // of one that has ended.
  diff.Init(&empty, &empty, &empty);
  EXPECT_TRUE(diff.Done());
  EXPECT_EQ(diff.Advance(), TSK_OK);
  EXPECT_TRUE(diff.Done());
  // After the end the current segment can still be read: it is not DEFINED and starts at the
  // largest key.
  EXPECT_EQ(diff.Segment().start, KOLMLimits<KOLMFileSysTreeKey>::Max());
  EXPECT_FALSE(diff.Segment().defined());
  diff.Init(&empty, &one, &empty);
  EXPECT_FALSE(diff.Done());
  EXPECT_EQ(diff.SegmentClass(), BlockDiff::kDeletedOwns);
  EXPECT_EQ(diff.Advance(), TSK_OK);
  EXPECT_TRUE(diff.Done());
  // Advancing past the end is allowed, reports success and changes nothing.
  EXPECT_EQ(diff.Advance(), TSK_OK);
  EXPECT_TRUE(diff.Done());
}

// Blocks are freed only where deleted holds them and neither neighbour holds the same ones.
// Classes 12 to 14 are still in use by a neighbour, and in 9 and 10 the blocks were not deleted's
// to begin with.
TEST(BlockDiffTest, FreesExactlyTheOwnedClasses) {
  for (int cls = 0; cls <= 14; cls++) {
    EXPECT_EQ(BlockDiff::Frees(cls), cls == 6 || cls == 7 || cls == 8 || cls == 11) << cls;
  }
}

// Records other than file extents count one key each and compare by bytes.
TEST(BlockDiffTest, PointRecords) {
  KOLMFileSysTreeValStat st;
  st.size = 4096;
  // Two encodings of the same kind of record that differ in the size field, 4096 against 8192.
  KOLMFileSysTreeVal a, b;
  st.Encode(a.bytes);
  st.size = 8192;
  st.Encode(b.bytes);
  const KOLMFileSysTreeKey k = KOLMFileSysTreeKey::Make(20, KEY_STAT, 0);
  const std::vector<FsI> sameA = {FsI::Defined(k, a)}, otherB = {FsI::Defined(k, b)};
  std::vector<Seg> got;
  ASSERT_TRUE(Walk({}, sameA, sameA, &got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cls, BlockDiff::kSharedNext);
  // The record sits at word1 0 and covers that single key, so the segment ends at 1.
  EXPECT_EQ(got[0].to, 1u);
  got.clear();
  ASSERT_TRUE(Walk(sameA, sameA, otherB, &got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cls, BlockDiff::kSharedPrev);
}

// Unordered and overlapping vectors break the contract; the walk still ends.
TEST(BlockDiffTest, BadInputEnds) {
  // There is no expected list: for such input only the end of the walk and rising starts are
  // promised, and Walk checks both.
  struct Case {
    const char* name;
    std::vector<FsI> prev, deleted, next;
  };
  // In the wrapping case the extent starts at 2^64 - 3 and counts 8 blocks, so its computed end is
  // 5, before its start.
  const Case cases[] = {
      {"unordered", {}, {Ext(20, 8, 2, 50), Ext(20, 0, 4, 10)}, {Ext(20, 0, 9, 10)}},
      {"overlapping", {Ext(20, 0, 10, 1), Ext(20, 5, 10, 2)}, {Ext(20, 3, 4, 10)}, {}},
      {"wrapping past the last block", {}, {Ext(20, ~uint64_t{0} - 2, 8, 10)}, {}},
      {"empty only", {Ext(21, 3, 0, 1)}, {Ext(20, 0, 0, 1)}, {Ext(22, 9, 0, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Seg> got;
    EXPECT_TRUE(Walk(c.prev, c.deleted, c.next, &got));
  }
}

// ---- Randomized: per file block against the class table -------------------

constexpr uint64_t kObjs[] = {20, 21, 23};
// Sizes the arrays per object, so it has to follow kObjs; ObjIndex has to match as well.
constexpr int kNumObjs = 3;
// Every generated extent ends at or before this block, since the layouts are indexed by file block
// without a further check.
constexpr uint64_t kSpan = 20;  // file blocks per object

// Any object other than 20 and 21 lands on index 2, so callers may pass only those of kObjs.
int ObjIndex(uint64_t obj) { return obj == 20 ? 0 : obj == 21 ? 1 : 2; }

struct Extent {
  uint64_t obj, start, len, pblk;
  bool dirty;
};

// What one set holds at each file block: present, data block, dirty.
struct At {
  bool present = false;
  uint64_t pblk = 0;
  bool dirty = false;
};
struct Layout {
  At at[kNumObjs][kSpan];
};

// A set of extents in key order and its layout per file block.
struct Set {
  // Take keeps both members in step: the extents become the input of the diff, and the layout is
  // what the reference reads. Sorting changes only the extents, as the layout is indexed by
  // position.
  std::vector<Extent> extents;
  Layout layout;

  bool Fits(const Extent& e) const {
    for (uint64_t b = e.start; b < e.start + e.len; b++) {
      if (layout.at[ObjIndex(e.obj)][b].present) {
        return false;
      }
    }
    return true;
  }
  // Does not look for overlaps, so the caller must know that the blocks are free. AddFresh asks
  // Fits first; Derive need not, because its extents lie within the disjoint extents of the
  // deleted set.
  void Take(const Extent& e) {
    for (uint64_t b = e.start; b < e.start + e.len; b++) {
      layout.at[ObjIndex(e.obj)][b] = {true, e.pblk + (b - e.start), e.dirty};
    }
    extents.push_back(e);
  }
  // Needed because AddFresh may append runs that lie before or between those Derive took, while
  // the diff expects key order.
  void Sort() {
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) {
      return std::tie(a.obj, a.start) < std::tie(b.obj, b.start);
    });
  }
};

// Blocks that several sets agree on come from one layout, so that equal and
// shifted runs are common.
uint64_t Base(uint64_t obj, uint64_t block) { return obj * 10000 + block; }
// Starts at 500000, above the highest Base value of 230019, so such a run cannot match one from
// Base by chance.
uint64_t Elsewhere(std::mt19937_64& rng) { return 500000 + rng() % 1000000; }

// Random runs over some of the objects, around what the set holds already.
void AddFresh(std::mt19937_64& rng, Set* set) {
  for (const uint64_t obj : kObjs) {
    if (rng() % 4 == 0) {
      continue;
    }
    // Runs of 1 to 5 blocks, cut off at kSpan, with holes of 0 to 3 blocks between them; a hole of
    // 0 puts two runs side by side.
    for (uint64_t pos = rng() % 4; pos < kSpan;) {
      const uint64_t len = std::min<uint64_t>(1 + rng() % 5, kSpan - pos);
      // Two runs in three take their data blocks from Base. It depends only on object and block,
      // so runs of different sets agree wherever they overlap: from start 3 or from start 5, block
      // 5 of object 20 is at 200005.
      const uint64_t pblk = rng() % 3 != 0 ? Base(obj, pos) : Elsewhere(rng);
      const Extent e{obj, pos, len, pblk, rng() % 10 == 0};
      // A run that touches a block already held is dropped whole, not trimmed.
      if (set->Fits(e)) {
        set->Take(e);
      }
      pos += len + rng() % 4;
    }
  }
}

// A neighbour: extents of the deleted set kept, moved to other blocks, given
// the other dirty bit, cut or dropped, and runs of its own between them.
void Derive(std::mt19937_64& rng, const Set& deleted, Set* set) {
  for (const Extent& d : deleted.extents) {
    Extent e = d;
    // Of ten draws four keep the extent, one moves it, one flips its dirty bit, two cut it and two
    // drop it.
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
        break;
      case 4:
        e.pblk = Elsewhere(rng);
        break;
      case 5:
        e.dirty = !e.dirty;
        break;
      case 6:
      case 7: {
        // The cut keeps at least one block, and the data block follows the new start. With start
        // 4, length 5 and data block 100, a = 6 and b = 8 leave blocks 6 and 7 at data block 102.
        const uint64_t a = d.start + rng() % d.len;
        const uint64_t b = a + 1 + rng() % (d.start + d.len - a);
        e = {d.obj, a, b - a, d.pblk + (a - d.start), d.dirty};
        break;
      }
      default:
        // Goes on with the loop, so the extent is dropped without reaching Take below.
        continue;
    }
    set->Take(e);
  }
  if (rng() % 2 == 0) {
    AddFresh(rng, set);
  }
}

// The set must be sorted by now. The vector is cleared because the random test reuses it for each
// triple.
void ToIntervals(const Set& set, std::vector<FsI>* out) {
  out->clear();
  for (const Extent& e : set.extents) {
    out->push_back(Ext(e.obj, e.start, e.len, e.pblk, e.dirty ? W::kDirty : 0));
  }
}

// Six dirty blocks from file block 4 of object 20 at data block 104 read as 20:[4,10)@104d.
std::string Text(const Set& set) {
  std::ostringstream os;
  for (const Extent& e : set.extents) {
    os << " " << e.obj << ":[" << e.start << "," << e.start + e.len << ")@" << e.pblk
       << (e.dirty ? "d" : "");
  }
  return os.str();
}

// What becomes of one block of the deleted set.
enum Fate : int { kNoBlock = -1, kFreed, kWithNext, kWithPrev, kWithBoth };
// The data block is kept beside the fate, so that a right class with a wrong offset into the
// extent still shows up.
struct Fates {
  struct One {
    int fate = kNoBlock;
    uint64_t pblk = 0;
  };
  One at[kNumObjs][kSpan];
};

// Straight from the class table, one file block at a time.
void Reference(const Set& prev, const Set& deleted, const Set& next, Fates* out) {
  *out = Fates{};
  for (int o = 0; o < kNumObjs; o++) {
    for (uint64_t b = 0; b < kSpan; b++) {
      // Only blocks of the deleted set get a fate; what the neighbours hold elsewhere is none of
      // its concern.
      const At& d = deleted.layout.at[o][b];
      if (!d.present) {
        continue;
      }
      const At& n = next.layout.at[o][b];
      const At& p = prev.layout.at[o][b];
      const bool eqN = n.present && n.pblk == d.pblk && n.dirty == d.dirty;
      const bool eqP = p.present && p.pblk == d.pblk && p.dirty == d.dirty;
      // A neighbour with another data block or dirty bit counts the same as one that holds
      // nothing, so classes 6, 7, 8 and 11 all fall together as kFreed.
      const int fate = eqN && eqP ? kWithBoth : eqN ? kWithNext : eqP ? kWithPrev : kFreed;
      out->at[o][b] = {fate, d.pblk};
    }
  }
}

// The fates the diff gives; false when a file block is given two.
bool FromDiff(const std::vector<Seg>& segs, Fates* out, bool* seen) {
  *out = Fates{};
  for (const Seg& s : segs) {
    if (s.state != BlockDiff::kDefined) {
      continue;
    }
    int fate;
    if (BlockDiff::Frees(s.cls)) {
      fate = kFreed;
    } else if (s.cls == BlockDiff::kSharedNext) {
      fate = kWithNext;
    } else if (s.cls == BlockDiff::kSharedPrev) {
      fate = kWithPrev;
    } else if (s.cls == BlockDiff::kSharedBoth) {
      fate = kWithBoth;
    } else {
      // DEFINED segments also occur where only a neighbour holds blocks, as classes 9 and 10. They
      // say nothing about the deleted set and are left out, as the reference does.
      continue;
    }
    // Only ever set, not cleared, so the caller collects classes over all triples. The array needs
    // 15 entries, as the class is the index.
    seen[s.cls] = true;
    for (uint64_t b = s.from; b < s.to; b++) {
      Fates::One& one = out->at[ObjIndex(s.obj)][b];
      // A file block in two segments could be freed twice or be both freed and shared, so it fails
      // at once, even when both fates agree.
      if (one.fate != kNoBlock) {
        return false;
      }
      one = {fate, s.pblk + (b - s.from)};
    }
  }
  return true;
}

// The first file block whose fates differ, as text; empty when none does.
std::string FirstDifference(const Fates& got, const Fates& want) {
  for (int o = 0; o < kNumObjs; o++) {
    for (uint64_t b = 0; b < kSpan; b++) {
      const Fates::One &g = got.at[o][b], &w = want.at[o][b];
      // Data blocks are compared only where the reference has one; a fate given to a block it
      // lacks already fails the first comparison.
      if (g.fate != w.fate || (w.fate != kNoBlock && g.pblk != w.pblk)) {
        std::ostringstream os;
        // Fates are printed as numbers: -1 no block, 0 freed, 1 with next, 2 with previous, 3 with
        // both.
        os << "object " << kObjs[o] << " block " << b << ": diff fate " << g.fate << "@" << g.pblk
           << ", reference " << w.fate << "@" << w.pblk;
        return os.str();
      }
    }
  }
  return {};
}

// Fewer triples under AddressSanitizer, where every key compare is slow.
#if defined(__SANITIZE_ADDRESS__)
#define KOLM_BLOCK_DIFF_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the sanitizer with a macro, Clang through __has_feature. That test is nested
// because a preprocessor without __has_feature could not parse the call.
#define KOLM_BLOCK_DIFF_SANITIZED 1
#endif
#endif
#ifndef KOLM_BLOCK_DIFF_SANITIZED
#define KOLM_BLOCK_DIFF_SANITIZED 0
#endif
// Both counts use the same seed, so the shorter run covers the first 25000 triples of the longer
// one.
constexpr int kTriples = KOLM_BLOCK_DIFF_SANITIZED ? 25000 : 100000;

TEST(BlockDiffTest, RandomTriplesMatchPerBlockReference) {
  // The standard fixes the output of mt19937_64, and the generator only takes remainders of it, so
  // a failing triple comes back under the same number in each run.
  constexpr uint64_t kSeed = 0x5eed0109;
  std::mt19937_64 rng(kSeed);
  std::vector<FsI> prevI, delI, nextI;
  std::vector<Seg> segs;
  Fates got, want;
  bool seen[15] = {};
  for (int t = 0; t < kTriples; t++) {
    Set deleted, next, prev;
    // One set in sixteen stays empty. With an empty deleted set, Derive has nothing to copy and
    // can only add runs of its own.
    if (rng() % 16 != 0) {
      AddFresh(rng, &deleted);
    }
    if (rng() % 16 != 0) {
      Derive(rng, deleted, &next);
    }
    if (rng() % 16 != 0) {
      Derive(rng, deleted, &prev);
    }
    for (Set* s : {&deleted, &next, &prev}) {
      s->Sort();
    }
    ToIntervals(prev, &prevI);
    ToIntervals(deleted, &delI);
    ToIntervals(next, &nextI);
    // The text is built only when an assertion fails, since gtest evaluates the streamed part only
    // then; passing triples do not pay for it.
    const auto what = [&] {
      return "seed " + std::to_string(kSeed) + " triple " + std::to_string(t) +
             "\n prev:" + Text(prev) + "\n deleted:" + Text(deleted) + "\n next:" + Text(next);
    };
    segs.clear();
    ASSERT_TRUE(Walk(prevI, delI, nextI, &segs)) << what();
    ASSERT_TRUE(FromDiff(segs, &got, seen)) << "a block classified twice; " << what();
    Reference(prev, deleted, next, &want);
    const std::string diff = FirstDifference(got, want);
    ASSERT_TRUE(diff.empty()) << diff << "; " << what();
  }
  // The generator reaches every class that frees or shares blocks.
  for (const int cls : {6, 7, 8, 11, 12, 13, 14}) {
    // A class that was not generated would pass the comparison unnoticed.
    EXPECT_TRUE(seen[cls]) << "class " << cls << " never seen, seed " << kSeed;
  }
}

// ---- Interval equality ------------------------------------------------------

TEST(BlockDiffIntervalEqualityTest, Table) {
  KOLMFileSysTreeVal embedded;
  W::Set(&embedded, W::kEmbedded | uint64_t{3} << 2);
  // The table compares this value with itself and expects false: for embedded data, equality does
  // not even hold between identical intervals.
  const FsI emb = FsI::Defined(FileKey(20, 0), embedded);

  const KOLMFileSysTreeKey statKey = KOLMFileSysTreeKey::Make(20, KEY_STAT, 0);
  KOLMFileSysTreeValStat st;
  st.size = 7;
  KOLMFileSysTreeVal s1, s2, s3;
  st.Encode(s1.bytes);
  s2 = s1;
  // Only the bytes of the encoded record count, so a change five bytes past its end must leave the
  // two equal.
  s2.bytes[KOLMFileSysTreeValStat::kSize + 5] = 0x55;  // beyond the record
  s3 = s1;
  // Flips one bit inside the record, which must make the two unequal.
  s3.bytes[KOLMFileSysTreeValStat::kSizeOffset] ^= 1;

  KOLMFileSysTreeVal bad1, bad2;  // KEY_DIRENT without a valid name length
  // With no valid length to limit the comparison, even a difference as far in as byte 300 has to
  // count.
  bad1.bytes[300] = 1;
  bad2.bytes[300] = 2;
  const KOLMFileSysTreeKey dirKey = KOLMFileSysTreeKey::Make(20, KEY_DIRENT, 77);

  struct Case {
    const char* name;
    FsI a, b;
    bool equal;
  };
  // In the row of defined against undefined both intervals cover blocks 4 to 11, so the state
  // alone makes them differ.
  const Case cases[] = {
      {"same extent", Ext(20, 4, 8, 100), Ext(20, 4, 8, 100), true},
      {"other data block", Ext(20, 4, 8, 100), Ext(20, 4, 8, 101), false},
      {"other length", Ext(20, 4, 8, 100), Ext(20, 4, 7, 100), false},
      {"other start", Ext(20, 4, 8, 100), Ext(20, 5, 8, 100), false},
      {"other object", Ext(20, 4, 8, 100), Ext(21, 4, 8, 100), false},
      {"dirty differs", Ext(20, 4, 8, 100, W::kDirty), Ext(20, 4, 8, 100), false},
      {"both dirty", Ext(20, 4, 8, 100, W::kDirty), Ext(20, 4, 8, 100, W::kDirty), true},
      {"shared bit ignored", Ext(20, 4, 8, 100, W::kShared), Ext(20, 4, 8, 100), true},
      {"embedded never equal", emb, emb, false},
      {"defined against undefined", Ext(20, 4, 8, 100),
       FsI::Range(FileKey(20, 4), FileKey(20, 12), FsI::UNDEFINED), false},
      {"undefined, same end", FsI::Range(FileKey(20, 0), FileKey(20, 9), FsI::UNDEFINED),
       FsI::Range(FileKey(20, 0), FileKey(20, 9), FsI::UNDEFINED), true},
      {"undefined, other end", FsI::Range(FileKey(20, 0), FileKey(20, 9), FsI::UNDEFINED),
       FsI::Range(FileKey(20, 0), FileKey(20, 8), FsI::UNDEFINED), false},
      {"unmapped, same end", FsI::Range(FileKey(20, 0), FileKey(20, 9), FsI::UNMAPPED),
       FsI::Range(FileKey(20, 0), FileKey(20, 9), FsI::UNMAPPED), true},
      {"stat, same record", FsI::Defined(statKey, s1), FsI::Defined(statKey, s1), true},
      {"stat, bytes beyond the record", FsI::Defined(statKey, s1), FsI::Defined(statKey, s2), true},
      {"stat, other size field", FsI::Defined(statKey, s1), FsI::Defined(statKey, s3), false},
      {"unsized record, same bytes", FsI::Defined(dirKey, bad1), FsI::Defined(dirKey, bad1), true},
      {"unsized record, other bytes", FsI::Defined(dirKey, bad1), FsI::Defined(dirKey, bad2),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is checked in both orders and with the negated operator, so that the three cannot
    // disagree.
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

}  // namespace
