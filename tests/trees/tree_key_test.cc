// Key order and key arithmetic of every tree: KeyCompare's reversed sense, the
// order of the key components, and KeyInc / KeyDec at the edges (largest
// object id, the top four type bits, the 55-bit name hash, UUID carries).
#include <gtest/gtest.h>

#include <cstring>

#include "kolm/trees/chunk_tree.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/ref_count_tree.h"
#include "kolm/trees/store_index_trees.h"
#include "kolm/trees/tag_tree.h"
#include "kolm/trees/tree_catalog.h"
#include "kolm/trees/undo_trees.h"
#include "kolm/trees/vol_snap_tree.h"
#include "tests/trees/tree_test_util.h"

namespace {

using tree_test::Bytes;
using tree_test::BytesOf;

// Keys here are treated as 64-bit little-endian words, so this value is a word with all bits set,
// the last one before a carry.
constexpr uint64_t kMax64 = UINT64_MAX;
// The type takes the top four bits of word 0, which leaves 60 bits for the object id. One more
// than this value would spill into the type.
constexpr uint64_t kMaxObj = KOLMFileSysTreeKey::kMaxObjId;
// Also a 60-bit limit, but a chunk key keeps its type in the low four bits and the offset above
// them, so offset and type are not laid out as in the file-system key.
constexpr uint64_t kMaxOff = KOLMChunkTreeKey::kMaxOffset;

// Builds a UUID from two words written in little-endian order, so byte 0 is the lowest byte of w0
// and byte 8 the lowest of w1. U(5, 9) therefore has 5 in byte 0, 9 in byte 8 and zeros elsewhere.
// Going through a byte array keeps the helper independent of how the UUID type declares its
// fields.
ZARNUUID U(uint64_t w0, uint64_t w1) {
  ZARNUUID u;
  uint8_t b[16];
  KOLMStoreLE64(b, w0);
  KOLMStoreLE64(b + 8, w1);
  memcpy(&u, b, 16);
  return u;
}
// Sets single bytes by position and leaves the rest zero, for cases that depend on the weight of
// one byte. Positions must lie in 0 to 15, since they index the array directly.
ZARNUUID UBytes(std::initializer_list<std::pair<int, uint8_t>> set) {
  uint8_t b[16] = {};
  for (auto [i, v] : set) {
    b[i] = v;
  }
  ZARNUUID u;
  memcpy(&u, b, 16);
  return u;
}

// This helper and those after it turn a typed key into plain bytes. That lets one case table hold
// keys of different trees and sizes, and lets results be compared byte by byte.
Bytes Fs(uint64_t obj, uint8_t type, uint64_t w1) {
  return BytesOf(KOLMFileSysTreeKey::Make(obj, type, w1));
}
Bytes Chunk(uint8_t type, uint64_t off) { return BytesOf(KOLMChunkTreeKey::Make(type, off)); }
Bytes Uuid(const ZARNUUID& u) { return BytesOf(KOLMUUIDTreeKey::Make(u)); }
Bytes VolSnap(const ZARNUUID& u, bool snap, uint64_t id) {
  return BytesOf(KOLMVolSnapTreeKey::Make(u, snap, id));
}
Bytes Tag(const ZARNUUID& u, uint32_t t) { return BytesOf(KOLMTagTreeKey::Make(u, t)); }
Bytes Undo(const ZARNUUID& u, uint64_t s) { return BytesOf(KOLMUndoTreeKey::Make(u, s)); }
Bytes Ref(uint64_t b) { return BytesOf(KOLMRefCountTreeKey::Make(b)); }
Bytes U64(uint64_t v) { return BytesOf(KOLMU64TreeKey::Make(v)); }
Bytes U32(uint32_t v) { return BytesOf(KOLMTestTreeKey::Make(v)); }

// Pairs a < b in each tree's order; KeyCompare(a, b) must be +1 and (b, a) -1.
TEST(TreeKeys, OrderWithReversedSense) {
  // The callbacks take bare pointers without a length, so the keys of a row must have been built
  // for the tree whose ops the row names.
  struct Case {
    const char* what;
    const KOLMTreeKeyRcrdOps* ops;
    Bytes a, b;
  };
  // The base UUID for rows that need a neighbour: U(5, 10) follows it by word 1 and U(6, 0) by
  // word 0.
  const ZARNUUID k = U(5, 9);
  // Each row differs in the component its label names, and often the lesser components pull the
  // other way. Byte 7 set to 1 makes word 0 equal 2^56, which beats 255 in byte 0, so a comparison
  // from byte 0 upwards would fail. Likewise Fs(1, 15, kMax64) must sort before Fs(2, 0, 0),
  // although its type bits lie above the object id within word 0: comparing word 0 as one number
  // would get this wrong.
  const Case cases[] = {
      {"test tree 5 < 7", &KOLMTestTreeOps, U32(5), U32(7)},
      {"test tree unsigned", &KOLMTestTreeOps, U32(0x7fffffff), U32(0x80000000)},
      {"ext test tree", &KOLMExtTestTreeOps, U32(1), U32(0xffffffff)},
      {"uuid: byte 7 outweighs byte 0", &KOLMVolLookupTreeOps, Uuid(UBytes({{0, 255}})),
       Uuid(UBytes({{7, 1}}))},
      {"uuid: word 1 after word 0", &KOLMMCSTreeOps, Uuid(U(1, kMax64)), Uuid(U(2, 0))},
      {"uuid: byte 8 outweighed by byte 15", &KOLMMaxObjIdTreeOps, Uuid(UBytes({{8, 255}})),
       Uuid(UBytes({{15, 1}}))},
      {"u64 index", &KOLMDCSIndexTreeOps, U64(1), U64(1ull << 63)},
      {"snapshot tree", &KOLMSnapshotTreeOps, U64(0), U64(kMax64)},
      {"fs: file before dirent", &KOLMFileSysTreeOps, Fs(5, KEY_FILE, 0), Fs(5, KEY_DIRENT, 0)},
      {"fs: dirent before next object", &KOLMFileSysTreeOps, Fs(5, KEY_DIRENT, 0),
       Fs(6, KEY_STAT, 0)},
      {"fs: type before word 1", &KOLMFileSysTreeOps, Fs(5, KEY_FILE, kMax64),
       Fs(5, KEY_DIRENT, 0)},
      {"fs: object id before type bits", &KOLMFileSysTreeOps, Fs(1, 15, kMax64), Fs(2, 0, 0)},
      {"fs: largest object id last", &KOLMFileSysTreeOps, Fs(kMaxObj - 1, 15, kMax64),
       Fs(kMaxObj, 0, 0)},
      {"fs: word 1 unsigned", &KOLMFileSysTreeOps, Fs(3, KEY_FILE, 1), Fs(3, KEY_FILE, 1ull << 63)},
      {"fs: hash words in order", &KOLMFileSysTreeOps,
       Fs(2, KEY_DIRENT, KOLMNameHashWord(KOLMNameHashMask - 1, 255)),
       Fs(2, KEY_DIRENT, KOLMNameHashWord(KOLMNameHashMask, 0))},
      {"chunk: type before offset", &KOLMChunkTreeOps, Chunk(0, kMaxOff), Chunk(1, 0)},
      {"chunk: offsets", &KOLMChunkTreeOps, Chunk(4, 8192), Chunk(4, 8193)},
      {"ref count", &KOLMRefCountTreeOps, Ref(0), Ref(kMax64)},
      {"tag: by tag", &KOLMTagTreeOps, Tag(k, 1), Tag(k, 2)},
      {"tag: 2 < 0xffff", &KOLMTagTreeOps, Tag(k, 2), Tag(k, 0xffff)},
      {"tag: larger word 0 after every tag", &KOLMTagTreeOps, Tag(k, 0xffffffff), Tag(U(6, 0), 0)},
      {"undo: (U,5) < (U,2^64-2)", &KOLMRootUndoTreeOps, Undo(k, 5),
       Undo(k, KOLMUndoSingleEntrySeq)},
      {"undo: (U,2^64-2) < (U',0)", &KOLMReserveUndoTreeOps, Undo(k, KOLMUndoSingleEntrySeq),
       Undo(U(6, 0), 0)},
      {"volsnap: volume record first", &KOLMVolSnapTreeOps, VolSnap(k, false, 0),
       VolSnap(k, true, 1)},
      {"volsnap: snapshots by id", &KOLMVolSnapTreeOps, VolSnap(k, true, 1), VolSnap(k, true, 2)},
      {"volsnap: flag before id", &KOLMVolSnapTreeOps, VolSnap(k, false, 9), VolSnap(k, true, 0)},
      {"volsnap: next volume after all", &KOLMVolSnapTreeOps,
       VolSnap(k, true, KOLMVolSnapTreeKey::kMaxSnapId), VolSnap(U(5, 10), false, 0)},
  };
  // Both directions and equality are checked, so a comparator that returns a constant or ignores
  // the argument order cannot pass.
  for (const Case& c : cases) {
    EXPECT_EQ(c.ops->KeyCompare(c.a.data(), c.b.data()), 1) << c.what;
    EXPECT_EQ(c.ops->KeyCompare(c.b.data(), c.a.data()), -1) << c.what;
    EXPECT_EQ(c.ops->KeyCompare(c.a.data(), c.a.data()), 0) << c.what;
  }
  // operator< of the volume/snapshot keys agrees with KeyCompare.
  for (const Case& c : cases) {
    // Rows are picked by the address of their ops table, because only these bytes may be
    // reinterpreted as a volume/snapshot key.
    if (c.ops == &KOLMVolSnapTreeOps) {
      auto a = tree_test::FromBytes<KOLMVolSnapTreeKey>(c.a);
      auto b = tree_test::FromBytes<KOLMVolSnapTreeKey>(c.b);
      // Checks what a strict ordering needs: a precedes b, b does not precede a, and no key
      // precedes itself. Here "less" has the ordinary sense, while KeyCompare reports the same
      // pair as +1.
      EXPECT_TRUE(a < b && !(b < a) && !(a < a)) << c.what;
    }
  }
}

// KeyInc(from) == to, and KeyDec(to) == from unless the tree's KeyDec does not
// mirror there (`mirrored` false).
TEST(TreeKeys, IncAndDecAtTheEdges) {
  struct Case {
    const char* what;
    const KOLMTreeKeyRcrdOps* ops;
    Bytes from, to;
    bool mirrored;
  };
  const ZARNUUID k = U(5, 9);
  // A carry runs from the least significant component upwards. For the name hash, 55 hash bits
  // above an 8-bit index fill bits 0 to 62, so adding one to the full word gives exactly 2^63. A
  // snapshot id carries into the UUID and leaves the flag alone: (U(5, 9), false, max) becomes
  // (U(5, 10), false, 0), not (U(5, 9), true, 0), although the latter sorts directly after it. The
  // two rows marked false end at a zero key, where KeyDec stays in chunk type 0 or at ref count 0.
  const Case cases[] = {
      {"test tree wraps", &KOLMTestTreeOps, U32(0xffffffff), U32(0), true},
      {"uuid: word 1 carries into word 0", &KOLMVolLookupTreeOps, Uuid(U(3, kMax64)), Uuid(U(4, 0)),
       true},
      {"uuid: wraps at the top", &KOLMClientLogTreeOps, Uuid(U(kMax64, kMax64)), Uuid(U(0, 0)),
       true},
      {"u64 wraps", &KOLMDCSIndexTreeOps, U64(kMax64), U64(0), true},
      {"fs: word 1", &KOLMFileSysTreeOps, Fs(5, KEY_FILE, 7), Fs(5, KEY_FILE, 8), true},
      {"fs: word 1 carries into the type", &KOLMFileSysTreeOps, Fs(5, KEY_FILE, kMax64),
       Fs(5, KEY_DIRENT, 0), true},
      {"fs: type 15 carries into the object", &KOLMFileSysTreeOps, Fs(5, 15, kMax64), Fs(6, 0, 0),
       true},
      {"fs: 55-bit hash carries into bit 63", &KOLMFileSysTreeOps,
       Fs(2, KEY_DIRENT, KOLMNameHashWord(KOLMNameHashMask, 255)),
       Fs(2, KEY_DIRENT, uint64_t{1} << 63), true},
      {"fs: largest object wraps to zero", &KOLMFileSysTreeOps, Fs(kMaxObj, 15, kMax64),
       Fs(0, 0, 0), true},
      {"chunk: offset", &KOLMChunkTreeOps, Chunk(4, 8191), Chunk(4, 8192), true},
      {"chunk: offset carries into the type", &KOLMChunkTreeOps, Chunk(2, kMaxOff), Chunk(3, 0),
       true},
      {"chunk: type 15 wraps", &KOLMChunkTreeOps, Chunk(15, kMaxOff), Chunk(0, 0), false},
      {"ref count wraps up", &KOLMRefCountTreeOps, Ref(kMax64), Ref(0), false},
      {"ref count", &KOLMRefCountTreeOps, Ref(99), Ref(100), true},
      {"tag carries into the client", &KOLMTagTreeOps, Tag(k, 0xffffffff), Tag(U(5, 10), 0), true},
      {"tag carries word 1 into word 0", &KOLMTagTreeOps, Tag(U(5, kMax64), 0xffffffff),
       Tag(U(6, 0), 0), true},
      {"undo carries through both words", &KOLMRootUndoTreeOps, Undo(U(7, kMax64), kMax64),
       Undo(U(8, 0), 0), true},
      {"undo wraps at the top", &KOLMReserveUndoTreeOps, Undo(U(kMax64, kMax64), kMax64),
       Undo(U(0, 0), 0), true},
      {"volsnap id", &KOLMVolSnapTreeOps, VolSnap(k, true, 7), VolSnap(k, true, 8), true},
      {"volsnap id carries past the flag", &KOLMVolSnapTreeOps,
       VolSnap(k, false, KOLMVolSnapTreeKey::kMaxSnapId), VolSnap(U(5, 10), false, 0), true},
      {"volsnap keeps the flag", &KOLMVolSnapTreeOps,
       VolSnap(U(5, kMax64), true, KOLMVolSnapTreeKey::kMaxSnapId), VolSnap(U(6, 0), true, 0),
       true},
      {"volsnap uuid wraps", &KOLMVolSnapTreeOps,
       VolSnap(U(kMax64, kMax64), true, KOLMVolSnapTreeKey::kMaxSnapId), VolSnap(U(0, 0), true, 0),
       true},
  };
  for (const Case& c : cases) {
    // Filled with a pattern so that bytes the callback fails to write show up as a mismatch.
    Bytes out(c.from.size(), 0xee);
    c.ops->KeyInc(c.from.data(), out.data());
    EXPECT_EQ(out, c.to) << c.what;
    if (c.mirrored) {
      // The buffer still holds the incremented key, so a KeyDec that wrote nothing would leave
      // c.to there and fail.
      c.ops->KeyDec(c.to.data(), out.data());
      EXPECT_EQ(out, c.from) << c.what;
    }
    // In place: the destination may be the source.
    Bytes inPlace = c.from;
    // Guards the aliasing rule: an implementation that clears or partly writes the destination
    // before it has read the whole source would break here, while passing with separate buffers.
    c.ops->KeyInc(inPlace.data(), inPlace.data());
    EXPECT_EQ(inPlace, c.to) << c.what;
  }
}

// KeyDec where it does not mirror KeyInc.
TEST(TreeKeys, DecAtTheBottom) {
  struct Case {
    const char* what;
    const KOLMTreeKeyRcrdOps* ops;
    Bytes from, to;
  };
  // Borrowing mostly mirrors carrying: Tag(U(5, 0), 0) borrows through the tag and word 1 to give
  // Tag(U(4, kMax64), 0xffffffff). The exceptions are chunk type 0, which keeps its type and wraps
  // only the offset, and ref count 0, which does not move. As with KeyInc, the volume/snapshot
  // flag survives a borrow from the UUID.
  const Case cases[] = {
      {"chunk type 0 offset 0 stays in type 0", &KOLMChunkTreeOps, Chunk(0, 0), Chunk(0, kMaxOff)},
      {"chunk type 3 offset 0 borrows", &KOLMChunkTreeOps, Chunk(3, 0), Chunk(2, kMaxOff)},
      {"ref count 0 stays 0", &KOLMRefCountTreeOps, Ref(0), Ref(0)},
      {"fs all-zero to all-ones", &KOLMFileSysTreeOps, Fs(0, 0, 0), Fs(kMaxObj, 15, kMax64)},
      {"fs type 0 borrows from the object", &KOLMFileSysTreeOps, Fs(6, 0, 0), Fs(5, 15, kMax64)},
      {"test tree 0 wraps", &KOLMTestTreeOps, U32(0), U32(0xffffffff)},
      {"uuid 0 wraps", &KOLMVolAttrTreeOps, Uuid(U(0, 0)), Uuid(U(kMax64, kMax64))},
      {"volsnap id 0 borrows from the uuid", &KOLMVolSnapTreeOps, VolSnap(U(5, 9), true, 0),
       VolSnap(U(5, 8), true, KOLMVolSnapTreeKey::kMaxSnapId)},
      {"volsnap uuid 0 becomes all ones", &KOLMVolSnapTreeOps, VolSnap(U(0, 0), false, 0),
       VolSnap(U(kMax64, kMax64), false, KOLMVolSnapTreeKey::kMaxSnapId)},
      {"tag 0 borrows", &KOLMTagTreeOps, Tag(U(5, 0), 0), Tag(U(4, kMax64), 0xffffffff)},
      {"undo all-zero wraps", &KOLMRootUndoTreeOps, Undo(U(0, 0), 0),
       Undo(U(kMax64, kMax64), kMax64)},
  };
  for (const Case& c : cases) {
    // The pattern matters most for ref count 0: staying at 0 still means writing a zero key to the
    // output, not returning early.
    Bytes out(c.from.size(), 0xee);
    c.ops->KeyDec(c.from.data(), out.data());
    EXPECT_EQ(out, c.to) << c.what;
  }
}

// A range [start, end) with start >= end is empty: never a wrapped last key.
TEST(TreeKeys, EmptyRangesHaveNoLastKey) {
  // The last field counts only when nonEmpty is true; the empty rows leave it blank.
  struct Case {
    const char* what;
    const KOLMTreeKeyRcrdOps* ops;
    Bytes start, end;
    bool nonEmpty;
    Bytes last;
  };
  // Ranges ending at the zero key are the delicate ones. Decrementing Fs(0, 0, 0) alone yields the
  // largest key of the tree, which would turn an empty range into a scan of everything, so the
  // bounds have to be compared first.
  const Case cases[] = {
      {"fs end at the smallest key", &KOLMFileSysTreeOps, Fs(0, 0, 0), Fs(0, 0, 0), false, {}},
      {"fs start after end",
       &KOLMFileSysTreeOps,
       Fs(5, KEY_FILE, 9),
       Fs(5, KEY_FILE, 3),
       false,
       {}},
      {"fs one key", &KOLMFileSysTreeOps, Fs(5, KEY_FILE, 3), Fs(5, KEY_FILE, 4), true,
       Fs(5, KEY_FILE, 3)},
      {"ref count end 0", &KOLMRefCountTreeOps, Ref(0), Ref(0), false, {}},
      {"ref count", &KOLMRefCountTreeOps, Ref(0), Ref(10), true, Ref(9)},
      {"test tree end 0", &KOLMTestTreeOps, U32(0), U32(0), false, {}},
      {"chunk end at type 0 offset 0", &KOLMChunkTreeOps, Chunk(0, 0), Chunk(0, 0), false, {}},
      {"uuid", &KOLMMCSTreeOps, Uuid(U(0, 0)), Uuid(U(1, 0)), true, Uuid(U(0, kMax64))},
  };
  for (const Case& c : cases) {
    Bytes last(c.start.size(), 0xee);
    const Bytes untouched = last;
    // The return value tells whether a last key exists. For [U(0, 0), U(1, 0)) it is true and the
    // key is U(0, kMax64), one step below the exclusive end.
    EXPECT_EQ(KOLMTreeRangeLast(*c.ops, c.start.data(), c.end.data(), last.data()), c.nonEmpty)
        << c.what;
    // For an empty range the output must be left exactly as it was, so callers cannot rely on it
    // when the result is false.
    EXPECT_EQ(last, c.nonEmpty ? c.last : untouched) << c.what;
  }
}

// Each tree's callbacks in the catalogue agree with its sizes; every
// callback slot is filled, and the table goes into the engine's configuration
// by plain assignments.
TEST(TreeKeys, CatalogueOpsAreComplete) {
  for (const KOLMTreeInfo& info : KOLMStoreTrees) {
    const KOLMTreeKeyRcrdOps* ops = KOLMTreeOpsByBlkType(info.blkType);
    // A fatal check, because the lines below dereference the pointer.
    ASSERT_NE(ops, nullptr) << info.name;
    EXPECT_EQ(ops->blkType, info.blkType) << info.name;
    EXPECT_EQ(ops->keySize, info.keySize) << info.name;
    EXPECT_EQ(ops->rcrdSize, info.rcrdSize) << info.name;
    // Slot and record size are separate values: in the file-system tree they are 416 and 4.
    EXPECT_EQ(ops->rcrdSlotSize, info.rcrdSlotSize) << info.name;
    // Keeps every key within a buffer of the common maximum size.
    EXPECT_LE(ops->keySize, KOLMTreeMaxKeySize) << info.name;
    // Zeroed first, so a slot that is not filled below stays null and is caught by the final
    // check. The assignments use no casts, so a callback with the wrong signature stops the build.
    Oc_vxt_cfg cfg = {};
    cfg.KeyCompare = ops->KeyCompare;
    cfg.KeyDec = ops->KeyDec;
    cfg.KeyInc = ops->KeyInc;
    cfg.KeyToString = ops->KeyToString;
    cfg.RcrdCompare = ops->RcrdCompare;
    cfg.FileRcrdCompare = ops->FileRcrdCompare;
    cfg.RcrdCompare0 = ops->RcrdCompare0;
    cfg.RcrdBoundSplit = ops->RcrdBoundSplit;
    cfg.RcrdEndOffset = ops->RcrdEndOffset;
    cfg.RcrdChopLength = ops->RcrdChopLength;
    cfg.RcrdChopTop = ops->RcrdChopTop;
    cfg.RcrdSplitIntoSub = ops->RcrdSplitIntoSub;
    cfg.RcrdExtLength = ops->RcrdExtLength;
    cfg.RcrdValueSize = ops->RcrdValueSize;
    cfg.RcrdToString = ops->RcrdToString;
    cfg.KeyTypeCanSplit = ops->KeyTypeCanSplit;
    cfg.VxtMarkShared = ops->VxtMarkShared;
    // CopyExtent and CreateRcrdFromStartAndEndOffset are not copied into the configuration above,
    // so they are tested on the ops table itself.
    EXPECT_TRUE(cfg.KeyCompare && cfg.KeyDec && cfg.KeyInc && cfg.KeyToString && cfg.RcrdCompare &&
                cfg.FileRcrdCompare && cfg.RcrdCompare0 && cfg.RcrdBoundSplit &&
                cfg.RcrdEndOffset && cfg.RcrdChopLength && cfg.RcrdChopTop &&
                cfg.RcrdSplitIntoSub && cfg.RcrdExtLength && cfg.RcrdValueSize &&
                cfg.RcrdToString && cfg.KeyTypeCanSplit && cfg.VxtMarkShared && ops->CopyExtent &&
                ops->CreateRcrdFromStartAndEndOffset)
        << info.name;
  }
  // Block type 0 has ops of its own, with 16-byte records, apart from the store trees numbered 33
  // to 49.
  ASSERT_NE(KOLMTreeOpsByBlkType(0), nullptr);
  EXPECT_EQ(KOLMTreeOpsByBlkType(0)->blkType, 0);
  EXPECT_EQ(KOLMTreeOpsByBlkType(0)->rcrdSize, 16u);
  // 32 and 50 lie just outside the range of store trees, so an off-by-one in the lookup bounds
  // would return a table here.
  EXPECT_EQ(KOLMTreeOpsByBlkType(32), nullptr);
  EXPECT_EQ(KOLMTreeOpsByBlkType(50), nullptr);
}

}  // namespace
