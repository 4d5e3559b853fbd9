// Records as extents: comparison, cutting at bounds, chopping, splitting into
// pieces and shared marking, by tables of cases for the file-extent, reference
// count, chunk and extent test records; then random range inserts and removes
// applied through the split callbacks to a std::map of extents, checked key by
// key against a plain model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "kolm/trees/chunk_tree.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/ref_count_tree.h"
#include "kolm/trees/store_index_trees.h"
#include "kolm/trees/tag_tree.h"
#include "kolm/trees/undo_trees.h"
#include "kolm/trees/vol_snap_tree.h"
#include "tests/trees/tree_test_util.h"

namespace {

using tree_test::Bytes;
using tree_test::BytesOf;
using tree_test::Image;

constexpr uint64_t kMax64 = UINT64_MAX;

// Both test trees take their keys from this builder: the extent test tree with an `ExtV` value,
// and the plain test tree with a second `Ext` as its value.
Bytes Ext(uint32_t k) { return BytesOf(KOLMExtTestTreeKey::Make(k)); }
// The value moves with the key when an extent is cut, so key 10 with `ExtV(1000, 5)` maps keys 10
// to 14 to 1000 to 1004, and the piece that starts at 12 must carry 1002.
Bytes ExtV(uint64_t value, uint64_t length) {
  return BytesOf(KOLMExtTestTreeVal::Make(value, length));
}
Bytes Ref(uint64_t b) { return BytesOf(KOLMRefCountTreeKey::Make(b)); }
// Only the length changes when a reference count extent is cut. The count belongs to each block
// and is copied whole into the pieces.
Bytes RefV(uint64_t length, int64_t count) {
  return BytesOf(KOLMRefCountTreeVal::Make(length, count));
}
Bytes Chunk(uint8_t type, uint64_t off) { return BytesOf(KOLMChunkTreeKey::Make(type, off)); }
// The UUID is the same for every chunk value built here, so two values differ only by raw start
// and length. The raw start moves forward with the offset when a chunk is cut.
Bytes ChunkV(uint64_t raw, uint64_t length) {
  return BytesOf(KOLMChunkTreeVal::Make(ZARNUUID{{0x1111, 0x2222}}, raw, length));
}
Bytes Fs(uint64_t obj, uint8_t type, uint64_t w1) {
  return BytesOf(KOLMFileSysTreeKey::Make(obj, type, w1));
}
// Object 7 is the file used throughout. Keys of another type or of object 8 are built with `Fs`,
// to stand beside these extents.
Bytes File(uint64_t block) { return Fs(7, KEY_FILE, block); }
// The three flags default to false and are carried unchanged into the pieces of a cut, while
// `pblk` advances by the number of file blocks cut off the front.
Bytes FileV(uint64_t nblks, uint64_t pblk, bool dirty = false, bool shared = false,
            bool opFlag = false) {
  KOLMFileSysTreeValExtent e;
  e.nblks = nblks;
  e.pblkoff = pblk;
  e.dirty = dirty;
  e.shared = shared;
  e.opFlag = opFlag;
  Bytes b(16);
  e.Encode(b.data());
  return b;
}
// An embedded record has no fixed size. It is encoded into a buffer with room to spare and then
// trimmed to the size `Encode` reports, because the checks below compare sizes as well as bytes.
// The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
Bytes Embedded(const std::string& data) {
  KOLMFileSysTreeValEmbedded e{data};
  Bytes b(416);
  uint32_t size = 0;
  EXPECT_EQ(e.Encode(b.data(), b.size(), &size), TSK_OK);
  b.resize(size);
  return b;
}
Bytes StatV(uint64_t size) {
  KOLMFileSysTreeValStat s;
  s.size = size;
  Bytes b(144);
  s.Encode(b.data());
  return b;
}
Bytes Tag(uint32_t t) { return BytesOf(KOLMTagTreeKey::Make(ZARNUUID{{5, 9}}, t)); }
Bytes TagV() { return BytesOf(KOLMTagTreeVal::Make(0, 1, 2)); }

// One expected output slot: the bytes of a key and of its record. The same type lists the slots of
// a bound split and the pieces of a sub-split.
struct Piece {
  Bytes key;  // empty: the slot is not produced
  Bytes rcrd;
};
const Piece kNone{};

// Runs RcrdBoundSplit and compares the slots.
void CheckSplit(const char* what, const KOLMTreeKeyRcrdOps& ops, int result, const Bytes& s,
                const Bytes& r, int expected, const Piece (&slots)[3], void** keys, void** rcrds) {
  EXPECT_EQ(result, expected) << what;
  for (int i = 0; i < 3; i++) {
    // A slot that is not produced must have both of its pointers set to null by the callback. The
    // caller passes all three in non-null, so a callback that merely leaves the buffer alone fails
    // here.
    if (slots[i].key.empty()) {
      EXPECT_EQ(keys[i], nullptr) << what << " slot " << i;
      EXPECT_EQ(rcrds[i], nullptr) << what << " slot " << i;
      continue;
    }
    // ASSERT returns from this helper only. A missing slot ends the check of this case, and the
    // caller's loop goes on with the next one.
    ASSERT_NE(keys[i], nullptr) << what << " slot " << i;
    ASSERT_NE(rcrds[i], nullptr) << what << " slot " << i;
    const uint8_t* k = static_cast<uint8_t*>(keys[i]);
    const uint8_t* v = static_cast<uint8_t*>(rcrds[i]);
    EXPECT_EQ(Bytes(k, k + ops.keySize), slots[i].key) << what << " slot " << i;
    // The size is asked of the callback rather than taken from the buffer, since a slot has
    // `rcrdSlotSize` bytes and a record such as embedded data may fill just part of it.
    EXPECT_EQ(ops.RcrdValueSize(k, v), slots[i].rcrd.size()) << what << " slot " << i;
    EXPECT_EQ(Bytes(v, v + slots[i].rcrd.size()), slots[i].rcrd) << what << " slot " << i;
  }
}

// Both bounds are inclusive. Slot 0 receives the part below `lo`, slot 1 the part from `lo` to
// `hi` and slot 2 the part above `hi`; the result code says how the record lies relative to the
// bounds. A record wholly outside is returned entire in slot 0 or slot 2, and a record of a single
// key is never cut.
TEST(TreeExtents, BoundSplitCutsAsTheRulesSay) {
  struct Case {
    const char* what;
    const KOLMTreeKeyRcrdOps* ops;
    Bytes s, r, lo, hi;
    int result;
    Piece slots[3];
  };
  // Most of the extent cases cut this one record, which holds keys 10 to 14 with values 1000 to
  // 1004.
  const Bytes e10 = Ext(10), v10 = ExtV(1000, 5);
  // In the first case bounds 12 to 13 leave keys 10 to 11, 12 to 13 and 14, with values starting
  // at 1000, 1002 and 1004. The case at the top starts at `kMax64 - 3` with length 4, so its last
  // block is exactly `kMax64`; start plus length would wrap to 0, which is why ends have to be
  // handled as inclusive keys.
  const Case cases[] = {
      {"ext inside",
       &KOLMExtTestTreeOps,
       e10,
       v10,
       Ext(12),
       Ext(13),
       OC_VXT_CMP_FULLY_COVERS,
       {{Ext(10), ExtV(1000, 2)}, {Ext(12), ExtV(1002, 2)}, {Ext(14), ExtV(1004, 1)}}},
      {"ext front",
       &KOLMExtTestTreeOps,
       e10,
       v10,
       Ext(8),
       Ext(11),
       OC_VXT_CMP_PART_OVERLAP_GRT,
       {kNone, {Ext(10), ExtV(1000, 2)}, {Ext(12), ExtV(1002, 3)}}},
      {"ext back",
       &KOLMExtTestTreeOps,
       e10,
       v10,
       Ext(12),
       Ext(20),
       OC_VXT_CMP_PART_OVERLAP_SML,
       {{Ext(10), ExtV(1000, 2)}, {Ext(12), ExtV(1002, 3)}, kNone}},
      {"ext equal",
       &KOLMExtTestTreeOps,
       e10,
       v10,
       Ext(10),
       Ext(14),
       OC_VXT_CMP_EQUAL,
       {kNone, {e10, v10}, kNone}},
      {"ext covered",
       &KOLMExtTestTreeOps,
       e10,
       v10,
       Ext(9),
       Ext(20),
       OC_VXT_CMP_COVERED,
       {kNone, {e10, v10}, kNone}},
      {"ext below",
       &KOLMExtTestTreeOps,
       e10,
       v10,
       Ext(15),
       Ext(20),
       OC_VXT_CMP_SML,
       {{e10, v10}, kNone, kNone}},
      {"ext above",
       &KOLMExtTestTreeOps,
       e10,
       v10,
       Ext(0),
       Ext(9),
       OC_VXT_CMP_GRT,
       {kNone, kNone, {e10, v10}}},
      {"ext same start, longer",
       &KOLMExtTestTreeOps,
       e10,
       v10,
       Ext(10),
       Ext(12),
       OC_VXT_CMP_FULLY_COVERS,
       {kNone, {Ext(10), ExtV(1000, 3)}, {Ext(13), ExtV(1003, 2)}}},
      {"ext same end, earlier",
       &KOLMExtTestTreeOps,
       e10,
       v10,
       Ext(13),
       Ext(14),
       OC_VXT_CMP_FULLY_COVERS,
       {{Ext(10), ExtV(1000, 3)}, {Ext(13), ExtV(1003, 2)}, kNone}},
      {"ref count keeps its count",
       &KOLMRefCountTreeOps,
       Ref(100),
       RefV(10, 7),
       Ref(103),
       Ref(104),
       OC_VXT_CMP_FULLY_COVERS,
       {{Ref(100), RefV(3, 7)}, {Ref(103), RefV(2, 7)}, {Ref(105), RefV(5, 7)}}},
      {"ref count at block 0",
       &KOLMRefCountTreeOps,
       Ref(0),
       RefV(4, -1),
       Ref(0),
       Ref(1),
       OC_VXT_CMP_FULLY_COVERS,
       {kNone, {Ref(0), RefV(2, -1)}, {Ref(2), RefV(2, -1)}}},
      {"ref count at the top",
       &KOLMRefCountTreeOps,
       Ref(kMax64 - 3),
       RefV(4, 1),
       Ref(kMax64 - 1),
       Ref(kMax64),
       OC_VXT_CMP_FULLY_COVERS,
       {{Ref(kMax64 - 3), RefV(2, 1)}, {Ref(kMax64 - 1), RefV(2, 1)}, kNone}},
      {"chunk MetaPayload",
       &KOLMChunkTreeOps,
       Chunk(4, 8192),
       ChunkV(4096, 65536),
       Chunk(4, 16384),
       Chunk(4, 24576 - 1),
       OC_VXT_CMP_FULLY_COVERS,
       {{Chunk(4, 8192), ChunkV(4096, 8192)},
        {Chunk(4, 16384), ChunkV(12288, 8192)},
        {Chunk(4, 24576), ChunkV(20480, 49152)}}},
      {"chunk types never overlap",
       &KOLMChunkTreeOps,
       Chunk(0, KOLMChunkTreeKey::kMaxOffset - 9),
       ChunkV(0, 10),
       Chunk(1, 0),
       Chunk(1, 10),
       OC_VXT_CMP_SML,
       {{Chunk(0, KOLMChunkTreeKey::kMaxOffset - 9), ChunkV(0, 10)}, kNone, kNone}},
      {"file extent keeps its flags",
       &KOLMFileSysTreeOps,
       File(10),
       FileV(4, 100, true, true, true),
       File(11),
       File(12),
       OC_VXT_CMP_FULLY_COVERS,
       {{File(10), FileV(1, 100, true, true, true)},
        {File(11), FileV(2, 101, true, true, true)},
        {File(13), FileV(1, 103, true, true, true)}}},
      {"file extent vs other types",
       &KOLMFileSysTreeOps,
       File(10),
       FileV(4, 100),
       Fs(7, KEY_DIRENT, 0),
       Fs(7, KEY_DIRENT, kMax64),
       OC_VXT_CMP_SML,
       {{File(10), FileV(4, 100)}, kNone, kNone}},
      {"embedded data is a point",
       &KOLMFileSysTreeOps,
       File(0),
       Embedded("hello"),
       File(0),
       File(3),
       OC_VXT_CMP_COVERED,
       {kNone, {File(0), Embedded("hello")}, kNone}},
      {"stat record whole",
       &KOLMFileSysTreeOps,
       Fs(7, KEY_STAT, 0),
       StatV(9),
       Fs(7, KEY_STAT, 0),
       Fs(7, KEY_STAT, 0),
       OC_VXT_CMP_EQUAL,
       {kNone, {Fs(7, KEY_STAT, 0), StatV(9)}, kNone}},
      {"point below",
       &KOLMTagTreeOps,
       Tag(5),
       TagV(),
       Tag(6),
       Tag(9),
       OC_VXT_CMP_SML,
       {{Tag(5), TagV()}, kNone, kNone}},
      {"point inside",
       &KOLMTagTreeOps,
       Tag(7),
       TagV(),
       Tag(6),
       Tag(9),
       OC_VXT_CMP_COVERED,
       {kNone, {Tag(7), TagV()}, kNone}},
      {"point on both bounds",
       &KOLMTagTreeOps,
       Tag(7),
       TagV(),
       Tag(7),
       Tag(7),
       OC_VXT_CMP_EQUAL,
       {kNone, {Tag(7), TagV()}, kNone}},
      {"point on the low bound",
       &KOLMTagTreeOps,
       Tag(6),
       TagV(),
       Tag(6),
       Tag(9),
       OC_VXT_CMP_COVERED,
       {kNone, {Tag(6), TagV()}, kNone}},
      {"point above",
       &KOLMTagTreeOps,
       Tag(10),
       TagV(),
       Tag(6),
       Tag(9),
       OC_VXT_CMP_GRT,
       {kNone, kNone, {Tag(10), TagV()}}},
  };
  for (const Case& c : cases) {
    // The buffers are filled with 0xee so that bytes the callback fails to write differ from the
    // expected ones instead of passing as zeros.
    std::vector<Bytes> kb(3, Bytes(c.ops->keySize, 0xee)), rb(3, Bytes(c.ops->rcrdSlotSize, 0xee));
    // The pointer arrays are set up afresh for each case, because the callback overwrites entries
    // with null.
    void* keys[3] = {kb[0].data(), kb[1].data(), kb[2].data()};
    void* rcrds[3] = {rb[0].data(), rb[1].data(), rb[2].data()};
    const int result =
        c.ops->RcrdBoundSplit(c.s.data(), c.r.data(), c.lo.data(), c.hi.data(), keys, rcrds);
    CheckSplit(c.what, *c.ops, result, c.s, c.r, c.result, c.slots, keys, rcrds);
  }
}

// The record's value equals the expected bytes, size included.
bool SameValue(const KOLMTreeKeyRcrdOps* ops, const void* key, const void* rcrd,
               const Bytes& expected) {
  const uint8_t* r = static_cast<const uint8_t*>(rcrd);
  return ops->RcrdValueSize(key, rcrd) == expected.size() &&
         Bytes(r, r + expected.size()) == expected;
}

// RcrdSplit of a stored extent by a new one tells an insertion whether the
// stored extent already holds the new record: result 2 or 4 with slot 1 equal.
TEST(TreeExtents, SplitRecognisesARecordAlreadyHeld) {
  struct Case {
    const char* what;
    const KOLMTreeKeyRcrdOps* ops;
    Bytes s, r, s2, r2;
    int result;
    // True when the stored extent already gives the new record's keys the same values, so that
    // inserting it would change nothing.
    bool held;
  };
  // Blocks 100 to 109 with count 7, split by blocks 103 to 104, give slot 1 as key 103, length 2,
  // count 7. That equals a new record with count 7 and differs from one with count 8, though the
  // result code is the same for both. For mapped extents the start must agree too: file block 11
  // lies at 101 inside the stored extent, so a new record at 200 is not held.
  const Case cases[] = {
      {"ref count inside, same count", &KOLMRefCountTreeOps, Ref(100), RefV(10, 7), Ref(103),
       RefV(2, 7), OC_VXT_CMP_FULLY_COVERS, true},
      {"ref count inside, other count", &KOLMRefCountTreeOps, Ref(100), RefV(10, 7), Ref(103),
       RefV(2, 8), OC_VXT_CMP_FULLY_COVERS, false},
      {"ref count equal", &KOLMRefCountTreeOps, Ref(100), RefV(10, 7), Ref(100), RefV(10, 7),
       OC_VXT_CMP_EQUAL, true},
      {"ref count crossing", &KOLMRefCountTreeOps, Ref(100), RefV(10, 7), Ref(105), RefV(10, 7),
       OC_VXT_CMP_PART_OVERLAP_SML, false},
      {"file extent same mapping", &KOLMFileSysTreeOps, File(10), FileV(4, 100), File(11),
       FileV(2, 101), OC_VXT_CMP_FULLY_COVERS, true},
      {"file extent moved blocks", &KOLMFileSysTreeOps, File(10), FileV(4, 100), File(11),
       FileV(2, 200), OC_VXT_CMP_FULLY_COVERS, false},
      {"chunk same raw range", &KOLMChunkTreeOps, Chunk(5, 0), ChunkV(1000, 100), Chunk(5, 10),
       ChunkV(1010, 5), OC_VXT_CMP_FULLY_COVERS, true},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> kb(3, Bytes(c.ops->keySize)), rb(3, Bytes(c.ops->rcrdSlotSize));
    void* keys[3] = {kb[0].data(), kb[1].data(), kb[2].data()};
    void* rcrds[3] = {rb[0].data(), rb[1].data(), rb[2].data()};
    // Unlike the bound split, the second range is given as a key and record, here `s2` and `r2`.
    // Blocks 100 to 109 against 105 to 114 therefore report a partial overlap on the low side.
    const int result =
        KOLMTreeRcrdSplit(*c.ops, c.s.data(), c.r.data(), c.s2.data(), c.r2.data(), keys, rcrds);
    EXPECT_EQ(result, c.result) << c.what;
    // Each case here overlaps, so slot 1 must exist. The check has to stop the test, since the
    // lines below read through `keys[1]`.
    ASSERT_NE(keys[1], nullptr) << c.what;
    // All three conditions are needed. The code shows that the stored extent reaches over the
    // whole new one, the key that slot 1 starts at the same place, and the value that length and
    // contents agree. A reference count value holds no position, so it could not stand in for the
    // key.
    const bool held = (result == OC_VXT_CMP_EQUAL || result == OC_VXT_CMP_FULLY_COVERS) &&
                      Bytes(static_cast<uint8_t*>(keys[1]),
                            static_cast<uint8_t*>(keys[1]) + c.ops->keySize) == c.s2 &&
                      SameValue(c.ops, keys[1], rcrds[1], c.r2);
    EXPECT_EQ(held, c.held) << c.what;
  }
}

// The code describes the first extent as seen from the second, so swapping the two turns smaller
// into greater and covered into fully covers.
TEST(TreeExtents, CompareExtents) {
  struct Case {
    const char* what;
    const KOLMTreeKeyRcrdOps* ops;
    Bytes a, ra, b, rb;
    int cmp;
  };
  // Most cases set an extent against blocks 10 to 14: 0 to 9 is smaller, 11 to 12 is covered, 9 to
  // 15 fully covers, 8 to 11 overlaps low and 12 to 19 overlaps high. The equal case has counts 1
  // and 2, which shows that only the ranges matter. For chunks the type decides before the offset,
  // and for files the object does.
  const Case cases[] = {
      {"before", &KOLMRefCountTreeOps, Ref(0), RefV(10, 1), Ref(10), RefV(5, 1), OC_VXT_CMP_SML},
      {"after", &KOLMRefCountTreeOps, Ref(15), RefV(1, 1), Ref(10), RefV(5, 1), OC_VXT_CMP_GRT},
      {"equal", &KOLMRefCountTreeOps, Ref(10), RefV(5, 1), Ref(10), RefV(5, 2), OC_VXT_CMP_EQUAL},
      {"covered", &KOLMRefCountTreeOps, Ref(11), RefV(2, 1), Ref(10), RefV(5, 1),
       OC_VXT_CMP_COVERED},
      {"covered same start", &KOLMRefCountTreeOps, Ref(10), RefV(2, 1), Ref(10), RefV(5, 1),
       OC_VXT_CMP_COVERED},
      {"fully covers", &KOLMRefCountTreeOps, Ref(9), RefV(7, 1), Ref(10), RefV(5, 1),
       OC_VXT_CMP_FULLY_COVERS},
      {"overlap low", &KOLMRefCountTreeOps, Ref(8), RefV(4, 1), Ref(10), RefV(5, 1),
       OC_VXT_CMP_PART_OVERLAP_SML},
      {"overlap high", &KOLMRefCountTreeOps, Ref(12), RefV(8, 1), Ref(10), RefV(5, 1),
       OC_VXT_CMP_PART_OVERLAP_GRT},
      {"chunk: type 0 at the top before type 1", &KOLMChunkTreeOps,
       Chunk(0, KOLMChunkTreeKey::kMaxOffset), ChunkV(0, 1), Chunk(1, 0), ChunkV(0, 1),
       OC_VXT_CMP_SML},
      {"chunk: type 1 after type 0", &KOLMChunkTreeOps, Chunk(1, 0), ChunkV(0, 1),
       Chunk(0, KOLMChunkTreeKey::kMaxOffset), ChunkV(0, 1), OC_VXT_CMP_GRT},
      {"file: other object", &KOLMFileSysTreeOps, File(0), FileV(100, 1), Fs(8, KEY_FILE, 0),
       FileV(1, 1), OC_VXT_CMP_SML},
      {"file: extents", &KOLMFileSysTreeOps, File(10), FileV(4, 1), File(12), FileV(4, 1),
       OC_VXT_CMP_PART_OVERLAP_SML},
      {"file: embedded is one key", &KOLMFileSysTreeOps, File(0), Embedded("x"), File(1),
       FileV(4, 1), OC_VXT_CMP_SML},
      {"point equal", &KOLMTagTreeOps, Tag(3), TagV(), Tag(3), TagV(), OC_VXT_CMP_EQUAL},
      {"point before", &KOLMTagTreeOps, Tag(3), TagV(), Tag(4), TagV(), OC_VXT_CMP_SML},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ops->RcrdCompare(c.a.data(), c.ra.data(), c.b.data(), c.rb.data()), c.cmp)
        << c.what;
  }
}

// The result is 1 when the key lies before the extent, 0 when it is inside and -1 when it lies
// after. This is the sign `KeyCompare` uses as well, where a positive result means that the first
// key comes first.
TEST(TreeExtents, KeyAgainstExtent) {
  struct Case {
    const char* what;
    const KOLMTreeKeyRcrdOps* ops;
    Bytes p, s, r;
    int cmp;
  };
  // The extent 100 with length 10 holds keys 100 to 109, so 109 gives 0 and 110 gives -1. A chunk
  // key of another type is outside even when its offset would fall in range, as with type 3 at 105
  // against type 4 from 100 to 109.
  const Case cases[] = {
      {"99", &KOLMRefCountTreeOps, Ref(99), Ref(100), RefV(10, 1), 1},
      {"100", &KOLMRefCountTreeOps, Ref(100), Ref(100), RefV(10, 1), 0},
      {"109", &KOLMRefCountTreeOps, Ref(109), Ref(100), RefV(10, 1), 0},
      {"110", &KOLMRefCountTreeOps, Ref(110), Ref(100), RefV(10, 1), -1},
      {"chunk: greater type", &KOLMChunkTreeOps, Chunk(5, 0), Chunk(4, 100), ChunkV(0, 10), -1},
      {"chunk: smaller type", &KOLMChunkTreeOps, Chunk(3, 105), Chunk(4, 100), ChunkV(0, 10), 1},
      {"chunk: inside", &KOLMChunkTreeOps, Chunk(4, 109), Chunk(4, 100), ChunkV(0, 10), 0},
      {"file: inside", &KOLMFileSysTreeOps, File(13), File(10), FileV(4, 1), 0},
      {"file: after", &KOLMFileSysTreeOps, File(14), File(10), FileV(4, 1), -1},
      {"file: stat of the object before", &KOLMFileSysTreeOps, Fs(7, KEY_STAT, 0), File(10),
       FileV(4, 1), 1},
      {"point: KeyCompare", &KOLMTagTreeOps, Tag(2), Tag(3), TagV(), 1},
      {"point: equal", &KOLMTagTreeOps, Tag(3), Tag(3), TagV(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ops->RcrdCompare0(c.p.data(), c.s.data(), c.r.data()), c.cmp) << c.what;
  }
}

// `RcrdChopLength` takes n keys off the front: the key and any mapped start move up by n and the
// length shrinks by n. `RcrdChopTop` keeps the front and drops everything from the given key on,
// so that key is the first one lost.
TEST(TreeExtents, ChopLengthAndTop) {
  struct Case {
    const char* what;
    const KOLMTreeKeyRcrdOps* ops;
    Bytes s, r;
    bool top;  // RcrdChopTop at `arg`, else RcrdChopLength by n
    uint64_t n;
    // Used by the `RcrdChopTop` cases only; the others leave it empty and use `n`.
    Bytes arg;
    Bytes s2, r2;  // after
  };
  const ZARNUUID u{{5, 9}};
  // For blocks 100 to 109, a top of 105 leaves length 5, a top of 109 leaves 9, and a top of 200
  // lies past the end and changes nothing. Records of a single key keep their value and only the
  // key moves, by a rule that depends on the tree: the undo and plain test trees step by one
  // whatever non-zero n is given, while the snapshot and tag trees add n. Tag 0xfffffffe plus 3
  // wraps in 32 bits to 1.
  const Case cases[] = {
      {"ref chop 4",
       &KOLMRefCountTreeOps,
       Ref(100),
       RefV(10, 3),
       false,
       4,
       {},
       Ref(104),
       RefV(6, 3)},
      {"ref top 105", &KOLMRefCountTreeOps, Ref(100), RefV(10, 3), true, 0, Ref(105), Ref(100),
       RefV(5, 3)},
      {"ref top 200 unchanged", &KOLMRefCountTreeOps, Ref(100), RefV(10, 3), true, 0, Ref(200),
       Ref(100), RefV(10, 3)},
      {"ref top at the end", &KOLMRefCountTreeOps, Ref(100), RefV(10, 3), true, 0, Ref(109),
       Ref(100), RefV(9, 3)},
      {"file chop 1",
       &KOLMFileSysTreeOps,
       File(10),
       FileV(4, 100, true, true, true),
       false,
       1,
       {},
       File(11),
       FileV(3, 101, true, true, true)},
      {"file chop 0",
       &KOLMFileSysTreeOps,
       File(10),
       FileV(4, 100),
       false,
       0,
       {},
       File(10),
       FileV(4, 100)},
      {"file top 12", &KOLMFileSysTreeOps, File(10), FileV(4, 100, true), true, 0, File(12),
       File(10), FileV(2, 100, true)},
      {"file top 20 unchanged", &KOLMFileSysTreeOps, File(10), FileV(4, 100), true, 0, File(20),
       File(10), FileV(4, 100)},
      {"embedded top does nothing", &KOLMFileSysTreeOps, File(0), Embedded("abc"), true, 0, File(0),
       File(0), Embedded("abc")},
      {"chunk chop",
       &KOLMChunkTreeOps,
       Chunk(4, 8192),
       ChunkV(4096, 65536),
       false,
       100,
       {},
       Chunk(4, 8292),
       ChunkV(4196, 65436)},
      {"chunk top", &KOLMChunkTreeOps, Chunk(4, 8192), ChunkV(4096, 65536), true, 0, Chunk(4, 9000),
       Chunk(4, 8192), ChunkV(4096, 808)},
      {"ext chop",
       &KOLMExtTestTreeOps,
       Ext(10),
       ExtV(1000, 5),
       false,
       2,
       {},
       Ext(12),
       ExtV(1002, 3)},
      {"ext top", &KOLMExtTestTreeOps, Ext(10), ExtV(1000, 5), true, 0, Ext(13), Ext(10),
       ExtV(1000, 3)},
      {"undo chop 5 steps once",
       &KOLMRootUndoTreeOps,
       BytesOf(KOLMUndoTreeKey::Make(u, 7)),
       Image(40, {}),
       false,
       5,
       {},
       BytesOf(KOLMUndoTreeKey::Make(u, 8)),
       Image(40, {})},
      {"volsnap chop adds to the id",
       &KOLMVolSnapTreeOps,
       BytesOf(KOLMVolSnapTreeKey::Make(u, true, 4)),
       Image(636, {}),
       false,
       3,
       {},
       BytesOf(KOLMVolSnapTreeKey::Make(u, true, 7)),
       Image(636, {})},
      {"tag chop adds to the tag",
       &KOLMTagTreeOps,
       Tag(0xfffffffe),
       TagV(),
       false,
       3,
       {},
       Tag(1),
       TagV()},
      {"test tree chop 0 keeps the key",
       &KOLMTestTreeOps,
       Ext(4),
       Ext(9),
       false,
       0,
       {},
       Ext(4),
       Ext(9)},
      {"test tree chop 7 steps once",
       &KOLMTestTreeOps,
       Ext(4),
       Ext(9),
       false,
       7,
       {},
       Ext(5),
       Ext(9)},
  };
  for (const Case& c : cases) {
    // The callbacks change the key and record in place, so they work on copies of the constant
    // case.
    Bytes s = c.s, r = c.r;
    if (c.top) {
      c.ops->RcrdChopTop(s.data(), r.data(), c.arg.data());
    } else {
      c.ops->RcrdChopLength(s.data(), r.data(), c.n);
    }
    EXPECT_EQ(s, c.s2) << c.what;
    EXPECT_EQ(r, c.r2) << c.what;
  }
}

// The length is divided by n and rounded down, and the last piece takes the remainder: 10 blocks
// into 3 give 3, 3 and 4. A single-key record cannot be divided and is copied n times under the
// same key. With n of zero or less nothing is written.
TEST(TreeExtents, SplitIntoSubPieces) {
  struct Case {
    const char* what;
    const KOLMTreeKeyRcrdOps* ops;
    Bytes s, r;
    int n;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"5 into 2",
       &KOLMExtTestTreeOps,
       Ext(10),
       ExtV(1000, 5),
       2,
       {{Ext(10), ExtV(1000, 2)}, {Ext(12), ExtV(1002, 3)}}},
      {"5 into 1", &KOLMExtTestTreeOps, Ext(10), ExtV(1000, 5), 1, {{Ext(10), ExtV(1000, 5)}}},
      {"ref 10 into 3",
       &KOLMRefCountTreeOps,
       Ref(100),
       RefV(10, 4),
       3,
       {{Ref(100), RefV(3, 4)}, {Ref(103), RefV(3, 4)}, {Ref(106), RefV(4, 4)}}},
      {"file 5 into 2",
       &KOLMFileSysTreeOps,
       File(10),
       FileV(5, 100, true),
       2,
       {{File(10), FileV(2, 100, true)}, {File(12), FileV(3, 102, true)}}},
      {"chunk into 2",
       &KOLMChunkTreeOps,
       Chunk(1, 0),
       ChunkV(50, 9),
       2,
       {{Chunk(1, 0), ChunkV(50, 4)}, {Chunk(1, 4), ChunkV(54, 5)}}},
      {"point copies under its key",
       &KOLMTagTreeOps,
       Tag(3),
       TagV(),
       2,
       {{Tag(3), TagV()}, {Tag(3), TagV()}}},
      {"nothing for 0", &KOLMExtTestTreeOps, Ext(10), ExtV(1000, 5), 0, {}},
      {"nothing for -1", &KOLMExtTestTreeOps, Ext(10), ExtV(1000, 5), -1, {}},
  };
  // One more than the largest number of pieces asked for below, so at least one slot stays unused
  // in each case and can show a write beyond the last piece.
  constexpr size_t kSlots = 4;
  for (const Case& c : cases) {
    // Exact-size buffers of their own, so that AddressSanitizer sees a write
    // past any one of them.
    std::vector<Bytes> kb(kSlots, Bytes(c.ops->keySize, 0xee));
    // The record buffers have the size of the source record, since pieces of an extent are encoded
    // in the same number of bytes as the whole.
    std::vector<Bytes> rb(kSlots, Bytes(c.r.size(), 0xee));
    void* keys[kSlots];
    void* rcrds[kSlots];
    for (size_t i = 0; i < kSlots; i++) {
      keys[i] = kb[i].data();
      rcrds[i] = rb[i].data();
    }
    c.ops->RcrdSplitIntoSub(c.s.data(), c.r.data(), c.n, keys, rcrds);
    // Here the pointers must come back unchanged, used or not. This differs from the bound split,
    // which sets the pointers of unused slots to null.
    for (size_t i = 0; i < kSlots; i++) {
      EXPECT_EQ(keys[i], kb[i].data()) << c.what << " pointer " << i;
      EXPECT_EQ(rcrds[i], rb[i].data()) << c.what << " pointer " << i;
      if (i < c.pieces.size()) {
        EXPECT_EQ(kb[i], c.pieces[i].key) << c.what << " piece " << i;
        EXPECT_EQ(rb[i], c.pieces[i].rcrd) << c.what << " piece " << i;
      } else {
        // Nothing beyond the n pieces is touched.
        EXPECT_EQ(kb[i], Bytes(c.ops->keySize, 0xee)) << c.what << " slot " << i;
        EXPECT_EQ(rb[i], Bytes(c.r.size(), 0xee)) << c.what << " slot " << i;
      }
    }
  }
}

// The end key is the last key the record holds, not the one after it: key plus length minus 1. A
// record of a single key ends at its own key and has length 1.
TEST(TreeExtents, EndKeyAndLength) {
  struct Case {
    const char* what;
    const KOLMTreeKeyRcrdOps* ops;
    Bytes s, r, end;
    uint64_t length;
  };
  // In the wrapping case 0xfffffffe + 4 - 1 passes the top of 32 bits and becomes key 1, while the
  // length is still reported as 4.
  const Case cases[] = {
      {"ref 100+10", &KOLMRefCountTreeOps, Ref(100), RefV(10, 1), Ref(109), 10},
      {"file 10+4", &KOLMFileSysTreeOps, File(10), FileV(4, 1), File(13), 4},
      {"embedded is one key", &KOLMFileSysTreeOps, File(0), Embedded("abcdef"), File(0), 1},
      {"stat is one key", &KOLMFileSysTreeOps, Fs(7, KEY_STAT, 0), StatV(1), Fs(7, KEY_STAT, 0), 1},
      {"ext test wraps in 32 bits", &KOLMExtTestTreeOps, Ext(0xfffffffe), ExtV(0, 4), Ext(1), 4},
      {"chunk", &KOLMChunkTreeOps, Chunk(2, 10), ChunkV(0, 5), Chunk(2, 14), 5},
      {"point", &KOLMTagTreeOps, Tag(9), TagV(), Tag(9), 1},
  };
  for (const Case& c : cases) {
    // The 0xee fill makes a callback that sets only some fields of the end key fail the
    // comparison.
    Bytes end(c.ops->keySize, 0xee);
    c.ops->RcrdEndOffset(c.s.data(), c.r.data(), end.data());
    EXPECT_EQ(end, c.end) << c.what;
    EXPECT_EQ(c.ops->RcrdExtLength(c.s.data(), c.r.data()), c.length) << c.what;
  }
}

// This comparison looks at record contents, and the key type decides how they are read. The answer
// in these cases is either equal or `OC_VXT_CMP_Invalid`, which here stands for different; no
// order comes out of it.
TEST(TreeExtents, FileRecordComparison) {
  struct Case {
    const char* what;
    const KOLMTreeKeyRcrdOps* ops;
    Bytes a, ra, b, rb;
    int cmp;
  };
  Bytes statOther = StatV(1);
  // Byte 143 is the last of the 144 in a stat record, so a comparison that stops short of the end
  // would miss the difference.
  statOther[143] = 1;
  Bytes embAB = Embedded("ab");
  Bytes embABCountChanged = Embedded("ab");
  embABCountChanged[0] = static_cast<uint8_t>(1 | 1 << 2);  // one byte instead of two
  const Bytes dir = Image(164, {{8, 2, 4}});
  // What counts as a difference varies by type. Two directory entries are equal even with other
  // keys, contents and sizes, and extents compare length and physical start but not the dirty
  // flag. The reference count cases pass keys of another tree: block 1 counts as equal despite
  // different counts, while a block with bit 60 set is read as another key type and the same
  // difference is reported.
  const Case cases[] = {
      {"key types differ", &KOLMFileSysTreeOps, Fs(7, KEY_DIR_PTR, 0), FileV(1, 1),
       Fs(7, KEY_ACCESS_COUNT, 0), FileV(1, 1), OC_VXT_CMP_Invalid},
      {"two directory entries", &KOLMFileSysTreeOps, Fs(7, KEY_DIRENT, 1), dir,
       Fs(7, KEY_DIRENT, 2), Image(165, {{8, 2, 5}, {0, 8, 99}}), OC_VXT_CMP_EQUAL},
      {"embedded equal", &KOLMFileSysTreeOps, File(0), embAB, File(0), Embedded("ab"),
       OC_VXT_CMP_EQUAL},
      {"embedded bytes differ", &KOLMFileSysTreeOps, File(0), embAB, File(0), Embedded("ac"),
       OC_VXT_CMP_Invalid},
      {"embedded counts differ", &KOLMFileSysTreeOps, File(0), embAB, File(0), embABCountChanged,
       OC_VXT_CMP_Invalid},
      {"embedded vs extent", &KOLMFileSysTreeOps, File(0), embAB, File(0), FileV(1, 1),
       OC_VXT_CMP_Invalid},
      {"extents same mapping, other dirty bit", &KOLMFileSysTreeOps, File(0), FileV(4, 9, true),
       File(0), FileV(4, 9, false), OC_VXT_CMP_EQUAL},
      {"extents other blocks", &KOLMFileSysTreeOps, File(0), FileV(4, 9), File(0), FileV(4, 10),
       OC_VXT_CMP_Invalid},
      {"stat differs in its last byte", &KOLMFileSysTreeOps, Fs(7, KEY_STAT, 0), StatV(1),
       Fs(7, KEY_STAT, 0), statOther, OC_VXT_CMP_Invalid},
      {"stat equal", &KOLMFileSysTreeOps, Fs(7, KEY_STAT, 0), StatV(1), Fs(7, KEY_STAT, 0),
       StatV(1), OC_VXT_CMP_EQUAL},
      {"access counts", &KOLMFileSysTreeOps, Fs(7, KEY_ACCESS_COUNT, 0), Image(16, {{0, 8, 1}}),
       Fs(7, KEY_ACCESS_COUNT, 0), Image(16, {{8, 8, 1}}), OC_VXT_CMP_Invalid},
      // Other trees read their small keys and records as far as they go.
      {"test tree", &KOLMTestTreeOps, Ext(1), Ext(2), Ext(1), Ext(3), OC_VXT_CMP_EQUAL},
      {"ref count reads as key type 0", &KOLMRefCountTreeOps, Ref(1), RefV(1, 1), Ref(1),
       RefV(1, 2), OC_VXT_CMP_EQUAL},
      {"ref count key read as a stat key", &KOLMRefCountTreeOps, Ref(uint64_t{1} << 60), RefV(1, 1),
       Ref(uint64_t{1} << 60), RefV(1, 2), OC_VXT_CMP_Invalid},
  };
  for (const Case& c : cases) {
    // Exact-size copies: a read past a record shows under AddressSanitizer.
    auto ka = tree_test::HeapCopy(c.a.data(), c.a.size());
    auto kb = tree_test::HeapCopy(c.b.data(), c.b.size());
    auto ra = tree_test::HeapCopy(c.ra.data(), c.ra.size());
    auto rb = tree_test::HeapCopy(c.rb.data(), c.rb.size());
    EXPECT_EQ(c.ops->FileRcrdCompare(ka.get(), ra.get(), kb.get(), rb.get()), c.cmp) << c.what;
  }
}

// `VxtMarkShared` takes parallel arrays of keys and records, changes the records in place and
// stops at the first null key. The second half checks which keys `KeyTypeCanSplit` accepts.
TEST(TreeExtents, SharedMarkingAndSplitRoom) {
  // The empty entry at index 4 becomes a null pointer below. The extent behind it would be marked
  // if the callback skipped nulls instead of stopping.
  Bytes k[6] = {File(1), File(0), Fs(7, KEY_STAT, 0), Fs(7, KEY_XATTR_DIR, 5), {}, File(9)};
  Bytes xattr = Image(18, {{1, 8, 9}, {9, 2, 7}});
  // The name takes 7 bytes from offset 11 and so ends exactly at the record's 18 bytes. The length
  // is passed explicitly to keep the terminating zero in the string.
  tree_test::Put(&xattr, 11, std::string("user.x\0", 7));
  Bytes r[6] = {FileV(4, 1), Embedded("e"), StatV(3), xattr, {}, FileV(1, 1)};
  // Copies are taken before the call, because `rcrds` points into `r` and the marking overwrites
  // those bytes.
  const Bytes before[6] = {r[0], r[1], r[2], r[3], r[4], r[5]};
  void* keys[6];
  void* rcrds[6];
  for (int i = 0; i < 6; i++) {
    keys[i] = k[i].empty() ? nullptr : k[i].data();
    rcrds[i] = r[i].empty() ? nullptr : r[i].data();
  }
  // The count passed is 6 with the null entry included, so only the null key can end the walk
  // early.
  KOLMFileSysTreeOps.VxtMarkShared(keys, rcrds, 6);
  EXPECT_EQ(r[0], FileV(4, 1, false, true));  // bit 60
  EXPECT_EQ(r[1], before[1]);                 // embedded data left alone
  EXPECT_EQ(r[2], before[2]);
  Bytes xattrShared = before[3];
  xattrShared[8] |= 0x04;  // bit 2 of byte 8
  EXPECT_EQ(r[3], xattrShared);
  EXPECT_EQ(r[5], before[5]);  // after the first null key

  Bytes ref = RefV(4, 1), refKeyBytes = Ref(0);
  void* refKey[1] = {refKeyBytes.data()};
  void* refRcrd[1] = {ref.data()};
  // Reference count records carry no shared flag, and the call must leave the record as it was.
  KOLMRefCountTreeOps.VxtMarkShared(refKey, refRcrd, 1);
  EXPECT_EQ(ref, RefV(4, 1));

  struct Case {
    const char* what;
    const KOLMTreeKeyRcrdOps* ops;
    Bytes key;
    bool canSplit;
  };
  // The callback is given a key without its record. File block 0 answers false although an extent
  // can start there, since embedded data sits under that same key and the key alone cannot tell
  // them apart. The extent test tree also answers false, even though its records are extents.
  const Case cases[] = {
      {"file block 0", &KOLMFileSysTreeOps, File(0), false},
      {"file block 1", &KOLMFileSysTreeOps, File(1), true},
      {"dirent", &KOLMFileSysTreeOps, Fs(7, KEY_DIRENT, 1), false},
      {"ref count", &KOLMRefCountTreeOps, Ref(0), true},
      {"chunk", &KOLMChunkTreeOps, Chunk(4, 0), true},
      {"extent test", &KOLMExtTestTreeOps, Ext(5), false},
      {"tag", &KOLMTagTreeOps, Tag(1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ops->KeyTypeCanSplit(c.key.data()), c.canSplit) << c.what;
  }
}

// ---- Model test ----

// A std::map of extents kept with the split callbacks, as a leaf keeps them.
class ExtentMap {
 public:
  // Both the member and the comparator refer to the caller's `ops` without copying it, so that
  // object must outlive the map.
  explicit ExtentMap(const KOLMTreeKeyRcrdOps& ops) : ops_(ops), map_(Less{&ops}) {}

  // Removes all keys from `lo` to `hi`, both included, keeping what sticks out on either side.
  // With blocks 100 to 109 stored, removing 103 to 104 leaves 100 to 102 and 105 to 109.
  void Remove(const Bytes& lo, const Bytes& hi) {
    // The loop walks a copy because it erases from the map and adds pieces to it. The copy also
    // keeps `k` valid after the entry has been erased.
    std::vector<std::pair<Bytes, Bytes>> entries(map_.begin(), map_.end());
    for (const auto& [k, r] : entries) {
      std::vector<Bytes> kb(3, Bytes(ops_.keySize)), rb(3, Bytes(ops_.rcrdSlotSize));
      void* keys[3] = {kb[0].data(), kb[1].data(), kb[2].data()};
      void* rcrds[3] = {rb[0].data(), rb[1].data(), rb[2].data()};
      const int res = ops_.RcrdBoundSplit(k.data(), r.data(), lo.data(), hi.data(), keys, rcrds);
      // These two results mean that the record lies wholly outside the range, so the entry stays
      // as it is.
      if (res == OC_VXT_CMP_SML || res == OC_VXT_CMP_GRT) {
        continue;
      }
      // The erase must come before the pieces are stored. The piece below `lo` has the same key as
      // the original, and erasing afterwards would throw it away.
      map_.erase(k);
      // Slot 1 holds the part inside the range, and leaving it out is what removes it.
      for (int slot : {0, 2}) {
        if (keys[slot] != nullptr) {
          Put(static_cast<uint8_t*>(keys[slot]), static_cast<uint8_t*>(rcrds[slot]));
        }
      }
    }
  }
  // Replaces whatever the new record overlaps. `RcrdEndOffset` gives its last key, which suits the
  // inclusive upper bound of `Remove`. The range is cleared first; done the other way round, the
  // new record would be removed too. Neighbours with equal values are not joined, so 0 to 4 and 5
  // to 9 stay two entries.
  void Insert(const Bytes& k, const Bytes& r) {
    Bytes end(ops_.keySize);
    ops_.RcrdEndOffset(k.data(), r.data(), end.data());
    Remove(k, end);
    map_[k] = r;
  }
  // Neighbours never overlap.
  bool Ordered() const {
    // The test against `end()` comes first so that `std::next` is not applied to the end of an
    // empty map. Comparing adjacent entries is enough, as the map already holds them in key order.
    for (auto it = map_.begin(); it != map_.end() && std::next(it) != map_.end(); ++it) {
      auto next = std::next(it);
      if (ops_.RcrdCompare(it->first.data(), it->second.data(), next->first.data(),
                           next->second.data()) != OC_VXT_CMP_SML) {
        return false;
      }
    }
    return true;
  }
  const auto& entries() const { return map_; }

 private:
  struct Less {
    const KOLMTreeKeyRcrdOps* ops;
    // The map needs "a before b", which `KeyCompare` reports as a positive number. The byte order
    // of `Bytes` itself is not used, because it need not agree with the order of the tree's keys.
    bool operator()(const Bytes& a, const Bytes& b) const {
      return ops->KeyCompare(a.data(), b.data()) > 0;
    }
  };
  // Stores just the bytes that belong to the record, not the whole slot, so that entries can be
  // compared with freshly built values.
  void Put(const uint8_t* k, const uint8_t* r) {
    map_[Bytes(k, k + ops_.keySize)] = Bytes(r, r + ops_.RcrdValueSize(k, r));
  }

  const KOLMTreeKeyRcrdOps& ops_;
  std::map<Bytes, Bytes, Less> map_;
};

// A fixed seed repeats the same operations on every run. The output of `std::mt19937_64` is laid
// down by the standard, and the tests reduce it with plain remainders, so a failing step can be
// reproduced on another platform.
constexpr uint32_t kModelSeed = 20240611;
constexpr int kModelOps = 400;
// The range is small next to 400 operations of up to 40 keys each, which makes cuts, overwrites
// and removals of existing pieces frequent.
constexpr uint64_t kSpan = 200;

// Reference counts: the model holds one count per block.
TEST(TreeExtentModel, RefCountExtents) {
  // The second base puts the last key of the span, base + 199, exactly at `kMax64`. The same
  // operations then run where start plus length can wrap to 0.
  for (const uint64_t base : {uint64_t{0}, kMax64 - kSpan + 1}) {
    SCOPED_TRACE(testing::Message() << "seed " << kModelSeed << " base " << base);
    std::mt19937_64 rng(kModelSeed);
    ExtentMap map(KOLMRefCountTreeOps);
    std::map<uint64_t, int64_t> model;
    for (int op = 0; op < kModelOps; op++) {
      const uint64_t first = base + rng() % kSpan;
      // Limits the length so that a range never leaves the span. For `first` at base + 199 the
      // room is 1 and the length must be 1; at base + 180 it is 1 to 20, and from 40 blocks of
      // room upwards it is 1 to 40.
      const uint64_t room = kSpan - (first - base);  // blocks to the end of the span
      const uint64_t length = 1 + rng() % std::min<uint64_t>(room, 40);
      if (rng() % 3 == 0) {
        map.Remove(Ref(first), Ref(first + length - 1));
        // The condition uses the distance from `first` because `first + length` may wrap. With
        // `first` at `kMax64` and length 1 the sum is 0, and `b < first + length` would skip the
        // block; the distance 0 is below 1, so the block is visited, and after `b` wraps to 0 the
        // distance is 1 and the loop ends.
        for (uint64_t b = first; b - first < length; b++) {
          model.erase(b);
        }
      } else {
        // Gives counts from -2 to 2, so zero and negative counts are stored as well. The cast
        // comes before the subtraction to keep the arithmetic signed.
        const int64_t count = static_cast<int64_t>(rng() % 5) - 2;
        const auto key = KOLMRefCountTreeKey::Make(first);
        const auto rcrd = KOLMRefCountTreeVal::Make(length, count);
        // Confirms that the generated record passes the tree's own check, so a later mismatch
        // points to the cutting and not to bad input.
        ASSERT_EQ(KOLMRefCountTreeRcrdCheck(key, rcrd), TSK_OK);
        map.Insert(BytesOf(key), BytesOf(rcrd));
        for (uint64_t b = first; b - first < length; b++) {
          model[b] = count;
        }
      }
      ASSERT_TRUE(map.Ordered()) << "op " << op;
      // The extents are expanded to one entry per block, which makes the comparison independent of
      // how the ranges happen to be cut up. An overlap could be hidden by the later write to the
      // same block, and that is what the `Ordered` check before it catches.
      std::map<uint64_t, int64_t> seen;
      for (const auto& [k, r] : map.entries()) {
        const auto key = tree_test::FromBytes<KOLMRefCountTreeKey>(k);
        const auto rcrd = tree_test::FromBytes<KOLMRefCountTreeVal>(r);
        // An extent of length 0 would add nothing to `seen` and go unnoticed in the comparison, so
        // it is ruled out here.
        ASSERT_GE(rcrd.length(), 1u);
        for (uint64_t i = 0; i < rcrd.length(); i++) {
          seen[key.block() + i] = rcrd.count();
        }
      }
      ASSERT_EQ(seen, model) << "op " << op;
    }
  }
}

// File extents of object 7 between its stat record and directory entries and
// the next object's data; the model holds one (physical block, dirty) per
// file block, and the neighbours must survive every change.
TEST(TreeExtentModel, FileExtents) {
  for (const uint64_t base : {uint64_t{0}, kMax64 - kSpan + 1}) {
    SCOPED_TRACE(testing::Message() << "seed " << kModelSeed << " base " << base);
    std::mt19937_64 rng(kModelSeed + 1);
    ExtentMap map(KOLMFileSysTreeOps);
    // The stat key sorts just before the file extents of object 7 and the directory entry after
    // them, while object 8 follows. At the high base an extent can end at block `kMax64`, directly
    // below the directory entry's key type.
    const Bytes statKey = Fs(7, KEY_STAT, 0), direntKey = Fs(7, KEY_DIRENT, 0x1f01);
    const Bytes nextKey = Fs(8, KEY_FILE, 0);
    Bytes dirent = Image(164, {{0, 8, 9}, {8, 2, 4}});
    // The four bytes from offset 160 fill the image to its 164 bytes, with the terminating zero
    // kept by the explicit length.
    tree_test::Put(&dirent, 160, std::string("abc\0", 4));
    map.Insert(statKey, StatV(5));
    map.Insert(direntKey, dirent);
    map.Insert(nextKey, FileV(50, 7000));
    std::map<uint64_t, std::pair<uint64_t, bool>> model;
    for (int op = 0; op < kModelOps; op++) {
      const uint64_t first = base + rng() % kSpan;
      const uint64_t room = kSpan - (first - base);
      const uint64_t length = 1 + rng() % std::min<uint64_t>(room, 40);
      if (rng() % 3 == 0) {
        map.Remove(File(first), File(first + length - 1));
        for (uint64_t b = first; b - first < length; b++) {
          model.erase(b);
        }
      } else {
        const uint64_t pblk = rng() % 100000;
        const bool dirty = rng() % 2;
        const Bytes key = File(first), rcrd = FileV(length, pblk, dirty);
        uint32_t size = 0;
        ASSERT_EQ(KOLMFileSysTreeRcrdCheck(tree_test::FromBytes<KOLMFileSysTreeKey>(key),
                                           rcrd.data(), rcrd.size(), &size),
                  TSK_OK);
        map.Insert(key, rcrd);
        for (uint64_t b = first; b - first < length; b++) {
          // Each file block remembers its own physical block. After writing blocks 10 to 13 at 100
          // and then overwriting block 11, block 12 must still map to 102, which fails if a cut
          // moves the key without moving `pblkoff`.
          model[b] = {pblk + (b - first), dirty};
        }
      }
      ASSERT_TRUE(map.Ordered()) << "op " << op;
      std::map<uint64_t, std::pair<uint64_t, bool>> seen;
      int neighbours = 0;
      for (const auto& [k, r] : map.entries()) {
        // The three neighbours are recognised by their exact keys. One that was lost, or moved to
        // another key, lowers the count checked below.
        if (k == statKey || k == direntKey || k == nextKey) {
          neighbours++;
          continue;
        }
        const auto key = tree_test::FromBytes<KOLMFileSysTreeKey>(k);
        KOLMFileSysTreeValExtent e;
        ASSERT_EQ(KOLMFileSysTreeValExtent::Decode(r.data(), r.size(), &e), TSK_OK);
        // Whatever remains must be file data of object 7. A piece whose block number had carried
        // into the type or object would be caught here.
        ASSERT_EQ(key.objId(), 7u);
        ASSERT_EQ(key.type(), KEY_FILE);
        for (uint64_t i = 0; i < e.nblks; i++) {
          seen[key.word1() + i] = {e.pblkoff + i, e.dirty};
        }
      }
      ASSERT_EQ(neighbours, 3) << "op " << op;
      ASSERT_EQ(seen, model) << "op " << op;
    }
    // The loop checks only that the neighbours' keys are present, so their contents are compared
    // once at the end. Nothing in the loop stores new values under these keys, so damage done by
    // an earlier step would still show.
    EXPECT_EQ(map.entries().at(statKey), StatV(5));
    EXPECT_EQ(map.entries().at(direntKey), dirent);
    EXPECT_EQ(map.entries().at(nextKey), FileV(50, 7000));
  }
}

}  // namespace
