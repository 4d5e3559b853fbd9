// Intervals of the four cached trees: lengths and ends, clipping, merging,
// holes, key order and the interval texts.
#include "kolm/trees/interval.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using FsI = KOLMFileSysInterval;
using RefI = KOLMRefCountInterval;
using W = KOLMFileSysRcrdWord0;

KOLMFileSysTreeKey FileKey(uint64_t obj, uint64_t block) {
  return KOLMFileSysTreeKey::Make(obj, KEY_FILE, block);
}
// The caller gives no end key, because a DEFINED interval gets its end from the block count in its
// value: Extent(3, 10, 5, 1000) covers blocks 10 to 14 and ends at block 15.
FsI Extent(uint64_t obj, uint64_t block, uint64_t nblks, uint64_t pblk, uint64_t flags = 0) {
  return FsI::Defined(FileKey(obj, block), W::MakeExtent(nblks, pblk, flags));
}
// For the states whose length isn't held in a value, so the end key is stored. It is exclusive:
// from 4 to 9 is five blocks.
FsI FsRange(uint64_t obj, uint64_t from, uint64_t to, uint32_t state) {
  return FsI::Range(FileKey(obj, from), FileKey(obj, to), state);
}
// The key holds just the first block; the length sits in the value beside the count.
RefI RefDefined(uint64_t block, uint64_t length, int64_t count) {
  return RefI::Defined(KOLMRefCountTreeKey::Make(block), KOLMRefCountTreeVal::Make(length, count));
}
RefI RefRange(uint64_t from, uint64_t to, uint32_t state) {
  return RefI::Range(KOLMRefCountTreeKey::Make(from), KOLMRefCountTreeKey::Make(to), state);
}
ZARNUUID Uuid(uint64_t w0, uint64_t w1) {
  ZARNUUID u;
  u.words[0] = w0;
  u.words[1] = w1;
  return u;
}

// A fresh interval starts at the largest key, so a start nobody has set can't pass for a real
// position near the front of the tree.
TEST(IntervalTest, NewIntervalIsEmptyAndUndefined) {
  const FsI fs;
  EXPECT_EQ(fs.state, FsI::UNDEFINED);
  EXPECT_EQ(fs.start, KOLMLimits<KOLMFileSysTreeKey>::Max());
  EXPECT_NE(fs.String().find(",UNDEFINED,"), std::string::npos);
  const RefI ref;
  EXPECT_EQ(ref.start.block(), ~uint64_t{0});
  EXPECT_EQ(ref.value, KOLMRefCountTreeVal{});
  // Compares addresses, not values: both calls must return a reference to the same object.
  EXPECT_EQ(&KOLMLimits<KOLMRefCountTreeKey>::Max(), &KOLMLimits<KOLMRefCountTreeKey>::Max());
}

TEST(IntervalTest, FileSysLengthsAndEnds) {
  const FsI ext = Extent(3, 10, 5, 1000);
  EXPECT_EQ(ext.Len(), 5u);
  EXPECT_EQ(ext.End(), FileKey(3, 15));
  KOLMFileSysTreeVal embedded;
  // An embedded value counts as one block, whatever number is stored above its low two bits; the
  // 40 here must not turn into a length.
  W::Set(&embedded, W::kEmbedded | uint64_t{40} << 2);
  EXPECT_EQ(FsI::Defined(FileKey(3, 0), embedded).Len(), 1u);
  // The key type decides before the value does: the value says 9 blocks, but under a KEY_STAT key
  // the record is one unit long, so its end is word 1 plus one.
  const FsI stat = FsI::Defined(KOLMFileSysTreeKey::Make(3, KEY_STAT, 0), W::MakeExtent(9, 0));
  EXPECT_EQ(stat.Len(), 1u);
  EXPECT_EQ(stat.End(), KOLMFileSysTreeKey::Make(3, KEY_STAT, 1));
  const FsI hole = FsRange(3, 4, 9, FsI::UNMAPPED);
  EXPECT_EQ(hole.Len(), 5u);
  EXPECT_EQ(hole.End(), FileKey(3, 9));
  // Another state's end whatever word 0 says; the FS helper keeps word 0.
  const FsI wide =
      FsI::Range(FileKey(3, 4), KOLMFileSysTreeKey::Make(4, KEY_STAT, 7), FsI::UNMAPPED);
  EXPECT_EQ(wide.End(), KOLMFileSysTreeKey::Make(4, KEY_STAT, 7));
  // End() gives back the stored key, object 4 and KEY_STAT included. The helper takes just the 7
  // from it and puts that on the start's object 3 and KEY_FILE.
  EXPECT_EQ(KOLMFileSysIntervalEnd(wide), FileKey(3, 7));
  EXPECT_EQ(KOLMFileSysIntervalEnd(ext), ext.End());
}

TEST(IntervalTest, OtherTreesLengthsAndEnds) {
  // 100 + 8 = 108; the negative count plays no part in the length.
  EXPECT_EQ(RefDefined(100, 8, -1).End().block(), 108u);
  EXPECT_EQ(RefRange(100, 108, RefI::UNMAPPED).Len(), 8u);
  const ZARNUUID vol = Uuid(1, 2);
  const KOLMVolSnapInterval snap =
      KOLMVolSnapInterval::Defined(KOLMVolSnapTreeKey::Make(vol, true, 41), KOLMVolSnapTreeVal{});
  // The value carries no length, so a defined record spans one step of the key's last number, with
  // the volume and the flag unchanged.
  EXPECT_EQ(snap.End(), KOLMVolSnapTreeKey::Make(vol, true, 42));
  EXPECT_EQ(snap.Len(), 1u);
  const KOLMTagInterval tag =
      KOLMTagInterval::Defined(KOLMTagTreeKey::Make(vol, 0xffffffff), KOLMTagTreeVal{});
  EXPECT_EQ(tag.End(), KOLMTagTreeKey::Make(vol, 0));  // the tag wraps in its 32 bits
  EXPECT_EQ(KOLMTagInterval::Range(KOLMTagTreeKey::Make(vol, 3), KOLMTagTreeKey::Make(vol, 10),
                                   KOLMTagInterval::UNMAPPED)
                .Len(),
            7u);
}

TEST(IntervalTest, ClipExtent) {
  // A file extent [10, 20) at 1000 onto [12, 15): 1002, 3 blocks, flags kept.
  FsI t = FsRange(1, 12, 15, FsI::UNDEFINED);
  // The piece starts 12 - 10 = 2 blocks into the extent, so the physical block moves on by 2 as
  // well, and the count shrinks to 15 - 12.
  t.ClipExtent(Extent(1, 10, 10, 1000, W::kDirty | W::kOpFlag));
  EXPECT_EQ(t.state, FsI::DEFINED);
  EXPECT_EQ(W::Pblk(t.value), 1002u);
  EXPECT_EQ(W::Nblks(t.value), 3u);
  EXPECT_EQ(W::Get(t.value) & (W::kDirty | W::kOpFlag), W::kDirty | W::kOpFlag);

  // Each piece is clipped against [100, 110) with count 2. Starting inside but running past the
  // end (105 to 120) gives INCOMPLETE; lying fully inside gives DEFINED. A piece that ends exactly
  // at 100 has no block in common and stays UNDEFINED. The length is 0 where it isn't checked.
  struct Case {
    uint64_t from, to;
    uint32_t state;
    uint64_t length;
  } cases[] = {
      {105, 120, RefI::INCOMPLETE, 0}, {102, 104, RefI::DEFINED, 2},
      {200, 210, RefI::UNDEFINED, 0},  {90, 100, RefI::UNDEFINED, 0},
      {100, 110, RefI::DEFINED, 10},
  };
  for (const Case& c : cases) {
    RefI r = RefRange(c.from, c.to, RefI::UNDEFINED);
    r.ClipExtent(RefDefined(100, 10, 2));
    EXPECT_EQ(r.state, c.state) << c.from;
    EXPECT_EQ(r.start.block(), c.from);
    // A DEFINED piece now carries its extent in the value, so the length is checked there; in the
    // other states the end key must be untouched.
    if (c.state == RefI::DEFINED) {
      EXPECT_EQ(r.value.length(), c.length);
      EXPECT_EQ(r.value.count(), 2);
    } else {
      EXPECT_EQ(r.end.block(), c.to);
    }
  }
  // A covering deletion gives its state and keeps the piece's own end.
  RefI r = RefRange(103, 105, RefI::UNDEFINED);
  r.ClipExtent(RefRange(100, 200, RefI::UNMAPPED));
  EXPECT_EQ(r.state, RefI::UNMAPPED);
  EXPECT_EQ(r.end.block(), 105u);
}

// Two pieces join when the first ends where the second starts, both have the same state, and that
// state is DEFINED or UNMAPPED. Extents must also agree in flags and run on physically: blocks 0
// to 3 at 100 need the next one at 104.
TEST(IntervalTest, CanMerge) {
  struct Case {
    const char* name;
    FsI a, b;
    bool merges;
  } cases[] = {
      {"contiguous extents", Extent(1, 0, 4, 100), Extent(1, 4, 2, 104), true},
      {"physical gap", Extent(1, 0, 4, 100), Extent(1, 4, 2, 105), false},
      {"same flags", Extent(1, 0, 4, 100, W::kDirty | W::kShared),
       Extent(1, 4, 2, 104, W::kDirty | W::kShared), true},
      // A join keeps the first piece's flags: a dropped shared bit would let a write
      // overwrite blocks another file still reads, a dropped dirty bit hide a change.
      {"dirty differs", Extent(1, 0, 4, 100, W::kDirty), Extent(1, 4, 2, 104), false},
      {"shared differs", Extent(1, 0, 4, 100), Extent(1, 4, 2, 104, W::kShared), false},
      {"bit 61 differs", Extent(1, 0, 4, 100, W::kOpFlag), Extent(1, 4, 2, 104), false},
      {"other object", Extent(1, 0, 4, 100), Extent(2, 4, 2, 104), false},
      {"not touching", Extent(1, 0, 4, 100), Extent(1, 5, 2, 104), false},
      {"touching unmapped", FsRange(1, 0, 4, FsI::UNMAPPED), FsRange(1, 4, 9, FsI::UNMAPPED), true},
      {"undefined never", FsRange(1, 0, 4, FsI::UNDEFINED), FsRange(1, 4, 9, FsI::UNDEFINED),
       false},
      {"incomplete never", FsRange(1, 0, 4, FsI::INCOMPLETE), FsRange(1, 4, 9, FsI::INCOMPLETE),
       false},
      {"states differ", Extent(1, 0, 4, 100), FsRange(1, 4, 9, FsI::UNMAPPED), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.CanMerge(c.b), c.merges) << c.name;
  }
  // The embedded value covers block 0 alone, so the extent at block 1 does touch it. Touching keys
  // are not enough to join the two kinds.
  KOLMFileSysTreeVal embedded;
  W::Set(&embedded, W::kEmbedded | uint64_t{1} << 2);
  EXPECT_FALSE(FsI::Defined(FileKey(1, 0), embedded).CanMerge(Extent(1, 1, 1, 0)));
}

TEST(IntervalTest, SetEndAndOverlap) {
  FsI t = Extent(1, 10, 5, 100);
  // An end before the start leaves nothing of the interval: it collapses to an empty one at the
  // new end, so the start moves too, from 10 down to 4.
  t.SetEnd(FileKey(1, 4));
  EXPECT_EQ(t.state, FsI::UNDEFINED);
  EXPECT_EQ(t.start, FileKey(1, 4));
  EXPECT_EQ(t.end, FileKey(1, 4));
  EXPECT_TRUE(t.Empty());
  FsI u = FsRange(1, 2, 8, FsI::UNMAPPED);
  // An end inside the range just shortens it; start and state stay.
  u.SetEnd(FileKey(1, 6));
  EXPECT_EQ(u.start, FileKey(1, 2));
  EXPECT_EQ(u.End(), FileKey(1, 6));

  // Ends are exclusive: block 3 belongs to both ranges here, while in the next check the first
  // range stops at 4, where the second begins.
  EXPECT_TRUE(Extent(1, 0, 4, 0).IsOverlapping(FsRange(1, 3, 9, FsI::UNMAPPED)));
  EXPECT_FALSE(Extent(1, 0, 4, 0).IsOverlapping(FsRange(1, 4, 9, FsI::UNMAPPED)));
}

TEST(IntervalTest, FileSysKeyOrderAndText) {
  const KOLMFileSysTreeKey stat = KOLMFileSysTreeKey::Make(5, KEY_STAT, 0);
  EXPECT_EQ(KOLMFileSysTreeKeyCompare(stat, stat), 0);
  // The result is positive when the first argument sorts earlier, the reverse of strcmp. Here the
  // stat record comes before block 0 of the same object.
  EXPECT_EQ(KOLMFileSysTreeKeyCompare(stat, FileKey(5, 0)), 1);
  EXPECT_EQ(KOLMFileSysTreeKeyCompare(FileKey(5, 0), stat), -1);
  // The object outranks the block number: even the last possible block of object 4 precedes
  // everything in object 5.
  EXPECT_EQ(KOLMFileSysTreeKeyCompare(FileKey(4, ~uint64_t{0}), stat), 1);

  // Word 1 is printed in hex for directory entries and in decimal otherwise. Types 0 and 12 have
  // no name and must still give a readable text.
  struct Case {
    KOLMFileSysTreeKey key;
    const char* text;
  } cases[] = {
      {KOLMFileSysTreeKey::Make(7, KEY_DIRENT, KOLMNameHashWord(0x1f, 2)), "(7,KEY_DIRENT,0x1f2)"},
      {FileKey(9, 4096), "(9,KEY_FILE,4096)"},
      {KOLMFileSysTreeKey::Make(9, 0, 3), "(9,unknown KOLMFileSysKeyType,3)"},
      {KOLMFileSysTreeKey::Make(9, 12, 3), "(9,unknown KOLMFileSysKeyType,3)"},
  };
  for (const Case& c : cases) {
    std::ostringstream os;
    os << c.key;
    EXPECT_EQ(os.str(), c.text);
  }
}

TEST(IntervalTest, Texts) {
  EXPECT_EQ(RefDefined(100, 8, -1).String(), "<100,DEFINED,8,-1>");
  EXPECT_EQ(RefRange(100, 108, RefI::UNMAPPED).String(), "<100,UNMAPPED,108>");
  EXPECT_EQ(FsRange(2, 0, 4, FsI::UNMAPPED).String(), "<(2,KEY_FILE,0),UNMAPPED,(2,KEY_FILE,4)>");
  // Checks just the start and the closing bracket, leaving the wording of the extent's value free
  // to change.
  const std::string ext = Extent(2, 0, 4, 100).String();
  EXPECT_EQ(ext.rfind("<(2,KEY_FILE,0),DEFINED,(", 0), 0u) << ext;
  EXPECT_EQ(ext.back(), '>');

  // Each word is printed from its lowest byte up, so these words spell the bytes 00 to 0f in
  // order.
  const ZARNUUID u = Uuid(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull);
  const std::string ut = "00010203-0405-0607-0809-0a0b0c0d0e0f";
  EXPECT_EQ(KOLMVolSnapInterval::Defined(KOLMVolSnapTreeKey::Make(u, true, 5), {}).String(),
            "<" + ut + ",1,5,DEFINED,>");
  EXPECT_EQ(KOLMVolSnapInterval::Range(KOLMVolSnapTreeKey::Make(u, false, 0),
                                       KOLMVolSnapTreeKey::Make(u, false, 3),
                                       KOLMVolSnapInterval::UNMAPPED)
                .String(),
            "<" + ut + ",0,0,UNMAPPED," + ut + ",0,3>");
  EXPECT_EQ(KOLMTagInterval::Defined(KOLMTagTreeKey::Make(u, 3), {}).String(),
            "<" + ut + ",3,DEFINED,<none>>");
}

// Defined intervals differ by count or length even at the same key; ranges differ by end or by
// state alone.
TEST(IntervalTest, RefEquality) {
  EXPECT_TRUE(RefDefined(1, 2, 3) == RefDefined(1, 2, 3));
  EXPECT_FALSE(RefDefined(1, 2, 3) == RefDefined(1, 2, 4));
  EXPECT_FALSE(RefDefined(1, 2, 3) == RefDefined(1, 3, 3));
  EXPECT_TRUE(RefRange(1, 5, RefI::UNMAPPED) == RefRange(1, 5, RefI::UNMAPPED));
  EXPECT_FALSE(RefRange(1, 5, RefI::UNMAPPED) == RefRange(1, 6, RefI::UNMAPPED));
  EXPECT_FALSE(RefRange(1, 5, RefI::UNMAPPED) == RefRange(1, 5, RefI::UNDEFINED));
}

}  // namespace
