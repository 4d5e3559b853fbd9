// Byte layouts of every key and record: what the constructors and encoders
// write is compared with images built by hand from the layout tables (offset,
// width, value), and the accessors and decoders read those images back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kolm/storage/block_header.h"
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
using tree_test::FromBytes;
using tree_test::Hex;
using tree_test::Image;

// The sizes the engine is registered with are the sizes of the images.
static_assert(sizeof(KOLMVolLookupTreeKey) == 16 && sizeof(KOLMVolLookupTreeVal) == 16);
static_assert(sizeof(KOLMMCSTreeKey) == 16 && sizeof(KOLMMCSTreeVal) == 8);
static_assert(sizeof(KOLMDCSIndexTreeKey) == 8 && sizeof(KOLMDCSIndexTreeVal) == 16);
static_assert(sizeof(KOLMDCSAttrTreeKey) == 16 && sizeof(KOLMDCSAttrTreeVal) == 16);
static_assert(sizeof(KOLMVolAttrTreeKey) == 16 && sizeof(KOLMVolAttrTreeVal) == 8);
static_assert(sizeof(KOLMSnapshotTreeKey) == 8 && sizeof(KOLMSnapshotTreeVal) == 24);
// 416 is the size of a whole slot. Records in this tree vary in length and may fill less of it, as
// the 11-byte embedded record below does.
static_assert(sizeof(KOLMFileSysTreeKey) == 16 && sizeof(KOLMFileSysTreeVal) == 416);
static_assert(sizeof(KOLMClientLogTreeKey) == 16 && sizeof(KOLMClientLogTreeVal) == 8);
static_assert(sizeof(KOLMRootUndoTreeKey) == 24 && sizeof(KOLMRootUndoTreeVal) == 40);
// The record's last four bytes, at offset 632, hold its kind, which makes 636 in all.
static_assert(sizeof(KOLMVolSnapTreeKey) == 24 && sizeof(KOLMVolSnapTreeVal) == 636);
// Both sizes depend on packing. The key is 16 + 4 bytes and the value 4 + 8 + 8; with natural
// alignment the value would be padded to 24.
static_assert(sizeof(KOLMTagTreeKey) == 20 && sizeof(KOLMTagTreeVal) == 20);
static_assert(sizeof(KOLMRefCountTreeKey) == 8 && sizeof(KOLMRefCountTreeVal) == 16);
static_assert(sizeof(KOLMReserveUndoTreeKey) == 24 && sizeof(KOLMReserveUndoTreeVal) == 16);
static_assert(sizeof(KOLMChunkTreeKey) == 8 && sizeof(KOLMChunkTreeVal) == 32);
static_assert(sizeof(KOLMMaxObjIdTreeKey) == 16 && sizeof(KOLMMaxObjIdTreeVal) == 8);
static_assert(sizeof(KOLMTestTreeKey) == 4 && sizeof(KOLMTestTreeVal) == 4);
static_assert(sizeof(KOLMExtTestTreeKey) == 4 && sizeof(KOLMExtTestTreeVal) == 16);

// Copies 16 bytes without looking at the size, so the argument must hold at least that many.
ZARNUUID UUIDFrom(const Bytes& b) {
  ZARNUUID u;
  memcpy(&u, b.data(), 16);
  return u;
}

const Bytes kUUID = tree_test::UUIDBytes(0x10);  // 10 11 12 ... 1f
// Must stay below kUUID: objects at namespace scope in one source file are initialised in the
// order of their definitions, and this one reads the other.
const ZARNUUID kU = UUIDFrom(kUUID);

// Works on its own copy of the image and returns it, so calls can be nested around a freshly built
// one. It overwrites and does not grow: the image needs at least offset + 16 bytes.
Bytes WithUUID(Bytes image, size_t offset, const Bytes& uuid = kUUID) {
  memcpy(image.data() + offset, uuid.data(), 16);
  return image;
}

// Fixed-size keys and records: the bytes a constructor writes.
TEST(TreeLayout, FixedImagesMatchHandMadeBytes) {
  // Keeps both sides as bytes, so keys and records of unlike types share one comparison.
  struct Case {
    const char* what;
    Bytes built;
    Bytes expected;
  };
  // The packed fields, worked out: chunk type 4 at offset 8192 is 8192 << 4 | 4 = 0x20004, stored
  // as 04 00 02. Snapshot 7 is 7 << 1 | 1 = 0x0f, with the flag in bit 0. Type 2 in the top four
  // bits of a file-system key makes byte 7 equal 0x20. Hash 0x1f with index 1 is 0x1f << 8 | 1 =
  // 0x1f01, stored as 01 1f. Root undo kind 2 is stored as 4 at offset 32. Bytes an image does not
  // list are zero, so the constructors must write zeros there too.
  const Case cases[] = {
      {"uuid key", BytesOf(KOLMUUIDTreeKey::Make(kU)), kUUID},
      {"u64 key", BytesOf(KOLMU64TreeKey::Make(0x0102030405060708)),
       Hex("08 07 06 05 04 03 02 01")},
      {"dcs attr", BytesOf(KOLMDCSAttrTreeVal::Make(5, 7)), Image(16, {{0, 8, 5}, {8, 8, 7}})},
      {"snapshot val", BytesOf(KOLMSnapshotTreeVal::Make(1, 2, 3)),
       Image(24, {{0, 8, 1}, {8, 8, 2}, {16, 8, 3}})},
      {"chunk key MetaPayload,8192", BytesOf(KOLMChunkTreeKey::Make(4, 8192)),
       Hex("04 00 02 00 00 00 00 00")},
      {"chunk key top", BytesOf(KOLMChunkTreeKey::Make(15, KOLMChunkTreeKey::kMaxOffset)),
       Hex("ff ff ff ff ff ff ff ff")},
      {"chunk val", BytesOf(KOLMChunkTreeVal::Make(kU, 4096, 65536)),
       WithUUID(Image(32, {{16, 8, 4096}, {24, 8, 65536}}), 0)},
      {"test key", BytesOf(KOLMTestTreeKey::Make(0xdeadbeef)), Hex("ef be ad de")},
      {"ext test val", BytesOf(KOLMExtTestTreeVal::Make(100, 3)),
       Image(16, {{0, 8, 100}, {8, 8, 3}})},
      {"ref key", BytesOf(KOLMRefCountTreeKey::Make(100)), Image(8, {{0, 8, 100}})},
      {"ref val count -2", BytesOf(KOLMRefCountTreeVal::Make(3, -2)),
       Hex("03 00 00 00 00 00 00 00 fe ff ff ff ff ff ff ff")},
      {"tag key", BytesOf(KOLMTagTreeKey::Make(kU, 0xffff)),
       WithUUID(Image(20, {{16, 4, 0xffff}}), 0)},
      {"tag val", BytesOf(KOLMTagTreeVal::Make(0x0bad0003, 0x1111, 0x2222)),
       Image(20, {{0, 4, 0x0bad0003}, {4, 8, 0x1111}, {12, 8, 0x2222}})},
      {"undo key", BytesOf(KOLMUndoTreeKey::Make(kU, KOLMUndoSingleEntrySeq)),
       WithUUID(Hex("00000000000000000000000000000000 feffffffffffffff"), 0)},
      {"root undo checkpoint", BytesOf(KOLMRootUndoTreeVal::MakeCheckpoint(0xaa, 9, 0xbb)),
       Image(40, {{0, 8, 0xaa}, {8, 8, 0}, {16, 8, 9}, {24, 8, 0xbb}, {32, 8, 2}})},
      {"root undo old ref tree", BytesOf(KOLMRootUndoTreeVal::Make(2, 777, 0, 0, 0)),
       Image(40, {{0, 8, 777}, {32, 8, 4}})},
      {"reserve undo", BytesOf(KOLMReserveUndoTreeVal::Make(4096, 256)),
       Image(16, {{0, 8, 4096}, {8, 8, 256}})},
      {"volsnap key snapshot 7", BytesOf(KOLMVolSnapTreeKey::Make(kU, true, 7)),
       WithUUID(Image(24, {{16, 8, 0x0f}}), 0)},
      {"volsnap key volume", BytesOf(KOLMVolSnapTreeKey::Make(kU, false, 0)),
       WithUUID(Image(24, {}), 0)},
      {"fs key (5,KEY_FILE,10)", BytesOf(KOLMFileSysTreeKey::Make(5, KEY_FILE, 10)),
       Hex("05 00 00 00 00 00 00 20 0a 00 00 00 00 00 00 00")},
      {"fs key largest object, type 7",
       BytesOf(KOLMFileSysTreeKey::Make(KOLMFileSysTreeKey::kMaxObjId, KEY_AV_METADATA, 0)),
       Hex("ff ff ff ff ff ff ff 7f 00 00 00 00 00 00 00 00")},
      {"fs key dirent hash 0x1f index 1",
       BytesOf(KOLMFileSysTreeKey::Make(2, KEY_DIRENT, KOLMNameHashWord(0x1f, 1))),
       Hex("02 00 00 00 00 00 00 30 01 1f 00 00 00 00 00 00")},
      {"fs key 55-bit hash",
       BytesOf(
           KOLMFileSysTreeKey::Make(1, KEY_XATTR_DIR, KOLMNameHashWord(KOLMNameHashMask, 0xff))),
       Hex("01 00 00 00 00 00 00 40 ff ff ff ff ff ff ff 7f")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.built, c.expected) << c.what;
  }
}

// The accessors of the same images, read from the hand-made bytes.
TEST(TreeLayout, AccessorsReadHandMadeBytes) {
  // Byte 7 is 0x7f: its upper half is type 7 and its lower half belongs to the object id, which is
  // then 60 ones. Word 1 has its top bit set to show that it is read as unsigned.
  const auto fs =
      FromBytes<KOLMFileSysTreeKey>(Hex("ff ff ff ff ff ff ff 7f 02 00 00 00 00 00 00 80"));
  EXPECT_EQ(fs.objId(), KOLMFileSysTreeKey::kMaxObjId);
  EXPECT_EQ(fs.type(), KEY_AV_METADATA);
  EXPECT_EQ(fs.word1(), 0x8000000000000002u);

  // 0x35 splits into type 5 in the low four bits and offset 3 above them.
  const auto ck = FromBytes<KOLMChunkTreeKey>(Hex("35 00 00 00 00 00 00 00"));
  EXPECT_EQ(ck.type(), 5);
  EXPECT_EQ(ck.offset(), 3u);

  const auto cv = FromBytes<KOLMChunkTreeVal>(WithUUID(Image(32, {{16, 8, 12}, {24, 8, 34}}), 0));
  EXPECT_EQ(cv.rawChunk(), kU);
  EXPECT_EQ(cv.rawOffset(), 12u);
  EXPECT_EQ(cv.length(), 34u);

  // 0x0f is read back as flag 1 and id 7, the reverse of the shift in the key's constructor.
  const auto vk = FromBytes<KOLMVolSnapTreeKey>(WithUUID(Image(24, {{16, 8, 0x0f}}), 0));
  EXPECT_EQ(vk.uuid(), kU);
  EXPECT_TRUE(vk.snapshot());
  EXPECT_EQ(vk.snapId(), 7u);

  const auto tk = FromBytes<KOLMTagTreeKey>(WithUUID(Image(20, {{16, 4, 0xfffe}}), 0));
  EXPECT_EQ(tk.client(), kU);
  EXPECT_EQ(tk.tag(), 0xfffeu);
  // The two results start at offsets 4 and 12, neither a multiple of eight, so the accessors have
  // to cope with unaligned words.
  const auto tv = FromBytes<KOLMTagTreeVal>(Image(20, {{0, 4, 7}, {4, 8, 8}, {12, 8, 9}}));
  EXPECT_EQ(tv.status(), 7u);
  EXPECT_EQ(tv.result0(), 8u);
  EXPECT_EQ(tv.result1(), 9u);

  const auto uk = FromBytes<KOLMUndoTreeKey>(WithUUID(Image(24, {{16, 8, 42}}), 0));
  EXPECT_EQ(uk.uuid(), kU);
  EXPECT_EQ(uk.seq(), 42u);
  // The stored 4 stands for the old-ref-tree kind. word(i) reads the eight bytes at offset 8 * i,
  // so word(2) comes from offset 16.
  const auto rv = FromBytes<KOLMRootUndoTreeVal>(Image(40, {{0, 8, 1}, {16, 8, 3}, {32, 8, 4}}));
  EXPECT_EQ(rv.kind(), KOLM_ROOT_UNDO_OLD_REF_TREE);
  EXPECT_EQ(rv.word(0), 1u);
  EXPECT_EQ(rv.word(2), 3u);

  const auto refv =
      FromBytes<KOLMRefCountTreeVal>(Hex("0a 00 00 00 00 00 00 00 ff ff ff ff ff ff ff ff"));
  EXPECT_EQ(refv.length(), 10u);
  // The count is signed: eight bytes of 0xff mean -1, not the largest unsigned value.
  EXPECT_EQ(refv.count(), -1);
}

TEST(TreeLayout, StatRecordRoundTrip) {
  // Each of the four times takes 12 bytes, eight for seconds and four for nanoseconds, so they
  // start at 16, 28, 40 and 52 and the link count follows at 64. Bytes 14 and 15 are not listed
  // and must be zero.
  const Bytes expected = Image(144, {{0, 8, 0x0102030405060708},
                                     {8, 4, 0x81a4},
                                     {12, 1, KOLM_OBJ_FILE},
                                     {13, 1, 0x3},
                                     {16, 8, 1000},
                                     {24, 4, 1},
                                     {28, 8, 2000},
                                     {36, 4, 2},
                                     {40, 8, 3000},
                                     {48, 4, 3},
                                     {52, 8, 4000},
                                     {60, 4, 4},
                                     {64, 8, 2},
                                     {72, 4, 1001},
                                     {76, 4, 1002},
                                     {80, 8, 0x0a0b},
                                     {88, 8, 12345},
                                     {96, 8, 4},
                                     {104, 8, 4096},
                                     {112, 8, 0x55},
                                     {120, 8, 6},
                                     {128, 8, 0x77},
                                     {136, 4, 11},
                                     {140, 4, 12}});
  // Fields of the same width that sit side by side, such as uid and gid or xattr and xattrgen, get
  // different values, so swapping them would change the image.
  KOLMFileSysTreeValStat s;
  s.dev = 0x0102030405060708;
  s.mode = 0x81a4;
  s.type = KOLM_OBJ_FILE;
  // The two flags together give the 0x3 expected at offset 13.
  s.statFlags = KOLMFileSysTreeValStat::kPendingTimes | KOLMFileSysTreeValStat::kUnlinked;
  s.atime = KOLMMakeTimeStamp(1000, 1);
  s.mtime = KOLMMakeTimeStamp(2000, 2);
  s.ctime = KOLMMakeTimeStamp(3000, 3);
  s.btime = KOLMMakeTimeStamp(4000, 4);
  s.nlink = 2;
  s.uid = 1001;
  s.gid = 1002;
  s.rdev = 0x0a0b;
  s.size = 12345;
  s.blocks = 4;
  s.blksize = 4096;
  s.flags = 0x55;
  s.gen = 6;
  s.hashSalt = 0x77;
  s.xattr = 11;
  s.xattrgen = 12;
  // The fill pattern proves that Encode also writes the gap at bytes 14 and 15 instead of leaving
  // what was in the buffer.
  Bytes built(144, 0xee);
  s.Encode(built.data());
  EXPECT_EQ(built, expected);

  KOLMFileSysTreeValStat d;
  ASSERT_EQ(KOLMFileSysTreeValStat::Decode(expected.data(), expected.size(), &d), TSK_OK);
  Bytes again(144);
  // Encode has just been checked against the image, so an equal result here means that Decode
  // recovered every field the image carries. The single checks below then confirm a few values
  // directly.
  d.Encode(again.data());
  EXPECT_EQ(again, expected);
  EXPECT_EQ(KOLMTimeStampSeconds(d.btime), 4000u);
  const uint32_t nsec = d.btime.nsec;  // a packed field: copied, not bound
  EXPECT_EQ(nsec, 4u);
  EXPECT_EQ(d.statFlags, 3);
  EXPECT_EQ(d.xattrgen, 12u);
}

// The record kinds of the file-system tree with their sizes.
TEST(TreeLayout, FileSysRecordsRoundTrip) {
  // The type is the key type under which the record is stored; the size check needs it to know
  // which layout to apply.
  struct Case {
    const char* what;
    uint8_t type;
    Bytes expected;
    Bytes built;
  };
  // The block count is shifted left by two: 4 << 2 = 0x10. The three flags account for bits 1, 60
  // and 61, which gives 0x12 in the first byte and 0x30 in the eighth. The physical block, 100 =
  // 0x64, fills the second word.
  auto extent = [] {
    KOLMFileSysTreeValExtent e;
    e.nblks = 4;
    e.pblkoff = 100;
    e.dirty = true;
    e.shared = true;
    e.opFlag = true;
    Bytes b(16);
    e.Encode(b.data());
    return b;
  };
  // The buffer is a full slot; Encode reports how much it used and the rest is cut off. The header
  // word is the length shifted left by two with bit 0 set, 3 << 2 | 1 = 0x0d, followed by the
  // data, so three characters take 8 + 3 = 11 bytes.
  auto embedded = [] {
    KOLMFileSysTreeValEmbedded e;
    e.data = "ab\n";
    Bytes b(416);
    uint32_t size = 0;
    EXPECT_EQ(e.Encode(b.data(), b.size(), &size), TSK_OK);
    b.resize(size);
    return b;
  };
  // The name starts at the fixed offset 160, far behind the other fields, so the pattern in the
  // buffer shows whether Encode clears the unused bytes between them.
  auto dirent = [] {
    KOLMFileSysTreeValDir d;
    d.objId = 7;
    d.posix = KOLM_DT_REG;
    d.name = "abc";
    Bytes b(416, 0xee);
    uint32_t size = 0;
    EXPECT_EQ(d.Encode(b.data(), b.size(), &size), TSK_OK);
    b.resize(size);
    return b;
  };
  // All fields are set in both variants, but the word at offset 1 has room for one meaning. An
  // embedded attribute stores its byte count, 300, there. Otherwise the word holds the data id
  // with the shared flag in bit 58, and the byte count is not stored.
  auto xattr = [](bool embedded) {
    KOLMFileSysTreeValExtAttr x;
    x.embedded = embedded;
    x.numBytes = 300;
    x.dataId = 9;
    x.shared = true;
    x.name = "user.x";
    Bytes b(416);
    uint32_t size = 0;
    EXPECT_EQ(x.Encode(b.data(), b.size(), &size), TSK_OK);
    b.resize(size);
    return b;
  };
  // The hash takes the seven bytes after the one-byte index. That is 56 bits, enough for a 55-bit
  // hash, and fills the record to 16 bytes.
  auto dirptr = [] {
    KOLMFileSysTreeValDirPtr p{2, 1, 0x1f};
    Bytes b(16);
    p.Encode(b.data());
    return b;
  };
  auto access = [] {
    KOLMFileSysTreeValAccessCount a{5, 6};
    Bytes b(16);
    a.Encode(b.data());
    return b;
  };
  // Only the first byte carries the status. The other 128 must come out as zeros although the
  // buffer was filled with a pattern.
  auto av = [] {
    KOLMFileSysTreeValAV a{KOLM_AV_INFECTED};
    Bytes b(129, 0xee);
    a.Encode(b.data());
    return b;
  };
  // The length at offset 8 counts the terminating zero, so "abc" is stored as 4 and the record
  // ends at 160 + 4 = 164 bytes.
  Bytes dirExpected = Image(164, {{0, 8, 7}, {8, 2, 4}, {10, 1, 8}, {11, 1, 1}});
  // The explicit length keeps the terminating zero in the string; the constructor without one
  // would stop in front of it.
  tree_test::Put(&dirExpected, 160, std::string("abc\0", 4));
  // The name starts at offset 11 and takes seven bytes with its zero, which makes 18.
  Bytes xattrExpected = Image(18, {{0, 1, 0}, {1, 8, 9 | uint64_t{1} << 58}, {9, 2, 7}});
  tree_test::Put(&xattrExpected, 11, std::string("user.x\0", 7));
  Bytes xattrEmbExpected = Image(18, {{0, 1, 1}, {1, 8, 300}, {9, 2, 7}});
  tree_test::Put(&xattrEmbExpected, 11, std::string("user.x\0", 7));
  const Case cases[] = {
      {"extent dirty shared op-flag", KEY_FILE,
       Hex("12 00 00 00 00 00 00 30 64 00 00 00 00 00 00 00"), extent()},
      {"embedded ab\\n", KEY_FILE, Hex("0d 00 00 00 00 00 00 00 61 62 0a"), embedded()},
      {"dirent abc", KEY_DIRENT, dirExpected, dirent()},
      {"xattr by data file", KEY_XATTR_DIR, xattrExpected, xattr(false)},
      {"xattr embedded", KEY_XATTR_DIR, xattrEmbExpected, xattr(true)},
      {"back pointer", KEY_DIR_PTR, Image(16, {{0, 8, 2}, {8, 1, 1}, {9, 7, 0x1f}}), dirptr()},
      {"access counters", KEY_ACCESS_COUNT, Image(16, {{0, 8, 5}, {8, 8, 6}}), access()},
      {"anti-virus", KEY_AV_METADATA, Image(129, {{0, 1, 3}}), av()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.built, c.expected) << c.what;
    // Object id and word 1 are fillers; the type is what varies between rows. KEY_FILE covers two
    // layouts, whose images differ in bit 0 of the first byte: clear for an extent (0x12), set for
    // embedded data (0x0d).
    const KOLMFileSysTreeKey key = KOLMFileSysTreeKey::Make(5, c.type, 0);
    uint32_t size = 0;
    // Given the available length, the check must accept the record and report the size it really
    // occupies.
    EXPECT_EQ(KOLMFileSysTreeRcrdCheck(key, c.expected.data(), c.expected.size(), &size), TSK_OK)
        << c.what;
    EXPECT_EQ(size, c.expected.size()) << c.what;
    auto copy = tree_test::HeapCopy(c.expected.data(), c.expected.size());
    // This callback receives no length, so it has to derive the size from the key and the record's
    // own bytes. Both ways must agree, or the tree would step over records wrongly.
    EXPECT_EQ(KOLMFileSysTreeOps.RcrdValueSize(&key, copy.get()), c.expected.size()) << c.what;
  }

  // Decoding the hand-made bytes gives the fields back.
  KOLMFileSysTreeValExtent e;
  const Bytes ex = Hex("12 00 00 00 00 00 00 30 64 00 00 00 00 00 00 00");
  ASSERT_EQ(KOLMFileSysTreeValExtent::Decode(ex.data(), ex.size(), &e), TSK_OK);
  EXPECT_EQ(e.nblks, 4u);
  EXPECT_EQ(e.pblkoff, 100u);
  EXPECT_TRUE(e.dirty && e.shared && e.opFlag);
  KOLMFileSysTreeValDir d;
  ASSERT_EQ(KOLMFileSysTreeValDir::Decode(dirExpected.data(), dirExpected.size(), &d), TSK_OK);
  EXPECT_EQ(d.objId, 7u);
  EXPECT_EQ(d.posix, KOLM_DT_REG);
  // The stored length of 4 includes the zero, which must not end up in the decoded name.
  EXPECT_EQ(d.name, "abc");
  KOLMFileSysTreeValExtAttr x;
  ASSERT_EQ(KOLMFileSysTreeValExtAttr::Decode(xattrExpected.data(), xattrExpected.size(), &x),
            TSK_OK);
  EXPECT_FALSE(x.embedded);
  // The id has to come back without the shared flag; left in place, bit 58 would turn 9 into a
  // huge number.
  EXPECT_EQ(x.dataId, 9u);
  EXPECT_TRUE(x.shared);
  EXPECT_EQ(x.name, "user.x");
  KOLMFileSysTreeValEmbedded m;
  const Bytes em = Hex("0d 00 00 00 00 00 00 00 61 62 0a");
  ASSERT_EQ(KOLMFileSysTreeValEmbedded::Decode(em.data(), em.size(), &m), TSK_OK);
  EXPECT_EQ(m.data, "ab\n");
  KOLMFileSysTreeValDirPtr p;
  // A plain 8-byte read at offset 9 would run one byte past the end of this record, because the
  // hash has only seven bytes.
  const Bytes pb = Image(16, {{0, 8, 2}, {8, 1, 1}, {9, 7, 0x1f}});
  ASSERT_EQ(KOLMFileSysTreeValDirPtr::Decode(pb.data(), pb.size(), &p), TSK_OK);
  EXPECT_EQ(p.dirId, 2u);
  EXPECT_EQ(p.index, 1);
  EXPECT_EQ(p.nameHash, 0x1fu);
}

TEST(TreeLayout, VolSnapRecordsRoundTrip) {
  // The configuration string has the space from 56 to 568 and the name that from 568 to 632,
  // followed by the kind, 2 for a volume. The flag byte at 44 holds 0x2 for a read-only volume.
  Bytes volExpected = Image(636, {{16, 8, 100},
                                  {24, 4, 5},
                                  {28, 8, 1 << 20},
                                  {36, 8, 1},
                                  {44, 1, 0x2},
                                  {52, 4, 3},
                                  {632, 4, 2}});
  memcpy(volExpected.data(), kUUID.data(), 16);
  tree_test::Put(&volExpected, 56, "dir=/x");
  tree_test::Put(&volExpected, 568, "vol1");
  KOLMVolSnapTreeValVolInfo v =
      KOLMVolSnapTreeValVolInfo::New(kU, KOLMMakeTimeStamp(100, 5), "vol1", 3, "dir=/x");
  // A new volume hands out snapshot ids from 1, and this value appears at offset 36 of the image.
  EXPECT_EQ(v.nextSnapId, 1u);
  v.quota = 1 << 20;
  v.readOnly = true;
  KOLMVolSnapTreeVal built;
  // With the pattern in place, the comparison fails if Encode leaves any byte of the 636
  // unwritten, including the tails behind the two strings.
  memset(built.bytes, 0xee, sizeof built.bytes);
  ASSERT_EQ(v.Encode(&built), TSK_OK);
  EXPECT_EQ(BytesOf(built), volExpected);
  KOLMVolSnapTreeValVolInfo vd;
  ASSERT_EQ(KOLMVolSnapTreeValVolInfo::Decode(FromBytes<KOLMVolSnapTreeVal>(volExpected), &vd),
            TSK_OK);
  EXPECT_EQ(vd.uuid, kU);
  EXPECT_EQ(vd.name, "vol1");
  EXPECT_EQ(vd.backendConfig, "dir=/x");
  EXPECT_EQ(vd.backendType, 3u);
  EXPECT_TRUE(vd.readOnly);
  // Both states share the flag byte, so this shows that 0x2 is not also taken as a partly deleted
  // volume.
  EXPECT_FALSE(vd.partDeleted);
  EXPECT_EQ(vd.quota, 1u << 20);

  // The id is shifted left by one as in the key, but bit 0 stays clear here: 9 is stored as 18.
  // The negative block count is stored in two's complement, and kind 1 at offset 632 marks a
  // snapshot.
  Bytes snapExpected = Image(636, {{16, 8, 9 << 1},
                                   {24, 8, 200},
                                   {32, 4, 6},
                                   {36, 8, uint64_t(-3)},
                                   {44, 8, 4},
                                   {52, 8, 5},
                                   {68, 8, 8192},
                                   {76, 1, 1},
                                   {84, 8, 77},
                                   {632, 4, 1}});
  memcpy(snapExpected.data(), kUUID.data(), 16);
  tree_test::Put(&snapExpected, 92, "liveSubvol");
  // The test sets no name, yet the image expects "liveSubvol" at offset 92, so the type supplies
  // that name itself.
  KOLMVolSnapTreeValSnapInfo s =
      KOLMVolSnapTreeValSnapInfo::New(kU, 9, 8192, KOLMMakeTimeStamp(200, 6));
  EXPECT_EQ(s.nextObjId, 5u);
  s.numBlks = -3;
  s.numObjs = 4;
  s.state = KOLMVolSnapTreeValSnapInfo::kStateDeletePending;
  s.sharedBlks = 77;
  // The buffer still holds the volume record from above. Encode must replace all of it; a leftover
  // "vol1" at offset 568, for example, would break the comparison.
  ASSERT_EQ(s.Encode(&built), TSK_OK);
  EXPECT_EQ(BytesOf(built), snapExpected);
  KOLMVolSnapTreeValSnapInfo sd;
  ASSERT_EQ(KOLMVolSnapTreeValSnapInfo::Decode(FromBytes<KOLMVolSnapTreeVal>(snapExpected), &sd),
            TSK_OK);
  EXPECT_EQ(sd.snapshotId, 9u);
  EXPECT_EQ(sd.numBlks, -3);
  EXPECT_EQ(sd.fsTreeAddr, 8192u);
  EXPECT_EQ(sd.state, 1);
  EXPECT_EQ(sd.sharedBlks, 77u);
  EXPECT_EQ(sd.name, "liveSubvol");

  // A record of the other kind is not decoded as this one.
  EXPECT_EQ(KOLMVolSnapTreeValVolInfo::Decode(FromBytes<KOLMVolSnapTreeVal>(snapExpected), &vd),
            KOLMTreeRcrdCorrupt);
}

// Encoders refuse what their layout cannot hold, and write nothing then.
TEST(TreeLayout, EncodersRefuseWhatDoesNotFit) {
  // The status is computed while the table is being built, so the encoders run there and the loop
  // only compares results.
  struct Case {
    const char* what;
    TSK_ReturnStatus status;
  };
  // As large as a slot of the file-system tree, so the limits below are those of a real record.
  uint8_t buffer[416];
  uint32_t size = 0;
  KOLMFileSysTreeValDir longName;
  longName.name = std::string(256, 'n');
  KOLMFileSysTreeValDir maxName;
  // The longest name that fits: 160 + 255 + 1 for the terminating zero is exactly 416.
  maxName.name = std::string(255, 'n');
  KOLMFileSysTreeValDir emptyName;
  KOLMFileSysTreeValDir zeroInName;
  // The length 3 is needed to carry the zero into the string. Such a name cannot be stored, since
  // readers would take the inner zero as its end.
  zeroInName.name = std::string("a\0b", 3);
  KOLMFileSysTreeValEmbedded bigData;
  bigData.data = std::string(409, 'd');
  KOLMFileSysTreeValEmbedded maxData;
  // The 8-byte header plus 408 bytes of data fill the slot of 416; the 409 above are one too many.
  maxData.data = std::string(408, 'd');
  KOLMVolSnapTreeValVolInfo longVol;
  // The name field has 64 bytes, from 568 to 632, so 64 characters leave no room for the
  // terminating zero.
  longVol.name = std::string(64, 'v');
  KOLMVolSnapTreeVal vs;
  // The last row uses a name that is valid in itself and a buffer one byte too short, so the
  // refusal there can come only from the capacity.
  const Case cases[] = {
      {"256-byte entry name", longName.Encode(buffer, sizeof buffer, &size)},
      {"empty entry name", emptyName.Encode(buffer, sizeof buffer, &size)},
      {"zero inside a name", zeroInName.Encode(buffer, sizeof buffer, &size)},
      {"409 embedded bytes", bigData.Encode(buffer, sizeof buffer, &size)},
      {"64-character volume name", longVol.Encode(&vs)},
      {"entry into a short buffer", maxName.Encode(buffer, 415, &size)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, TSK_BAD_PARAM) << c.what;
  }
  // The counterpart of the refusals: the largest valid inputs must succeed and fill the slot to
  // the last byte, which pins each limit from both sides.
  EXPECT_EQ(maxName.Encode(buffer, sizeof buffer, &size), TSK_OK);
  EXPECT_EQ(size, 416u);
  EXPECT_EQ(maxData.Encode(buffer, sizeof buffer, &size), TSK_OK);
  EXPECT_EQ(size, 416u);
}

// The catalogue of the 17 trees, row by row.
TEST(TreeLayout, CatalogueOfTheStoreTrees) {
  using K = KOLMTreeKind;
  struct Row {
    uint8_t n;
    const char* name;
    uint32_t keySize, rcrdSize, slotSize;
    KOLMTreeKind kind;
    uint32_t scanCapacity;  // 0: no scan of its own
    bool inclusive;
  };
  // Each capacity given equals 8192 divided by key size plus slot size, rounded down. FileSysTree
  // has 8192 / (16 + 416) = 18 and VolSnapTree 8192 / (24 + 636) = 12. The slot size counts, not
  // the record size of 4 in the FileSysTree row. A change to a key or slot size therefore has to
  // be followed in this column too.
  const Row rows[] = {
      {33, "VolLookupTree", 16, 16, 16, K::kPoint, 256, true},
      {34, "MCSTree", 16, 8, 8, K::kPoint, 341, true},
      {35, "DCSIndexTree", 8, 16, 16, K::kPoint, 341, true},
      {36, "DCSAttrTree", 16, 16, 16, K::kPoint, 0, false},
      {37, "VolAttrTree", 16, 8, 8, K::kPoint, 341, true},
      {38, "SnapshotTree", 8, 24, 24, K::kPoint, 0, false},
      {39, "FileSysTree", 16, 4, 416, K::kMixed, 18, false},
      {40, "ClientLogTree", 16, 8, 8, K::kPoint, 0, false},
      {41, "RootUndoTree", 24, 40, 40, K::kPoint, 128, true},
      {42, "VolSnapTree", 24, 636, 636, K::kPoint, 12, false},
      {43, "TagTree", 20, 20, 20, K::kPoint, 204, false},
      {44, "RefCountTree", 8, 16, 16, K::kExtent, 341, false},
      {45, "ReserveUndoTree", 24, 16, 16, K::kPoint, 204, true},
      {46, "ChunkTree", 8, 32, 32, K::kExtent, 204, false},
      {47, "MaxObjIdTree", 16, 8, 8, K::kPoint, 0, false},
      {48, "TestTree", 4, 4, 4, K::kPoint, 0, false},
      {49, "ExtTestTree", 4, 16, 16, K::kExtent, 0, false},
  };
  // Compared first, so a tree added to the catalogue without a row here is noticed.
  ASSERT_EQ(std::size(rows), KOLMNumStoreTrees);
  for (const Row& row : rows) {
    const KOLMTreeInfo* info = KOLMTreeInfoByBlkType(row.n);
    ASSERT_NE(info, nullptr) << row.name;
    EXPECT_STREQ(info->name, row.name);
    EXPECT_STREQ(KOLMBlkTypeName(row.n), row.name);
    EXPECT_EQ(info->keySize, row.keySize) << row.name;
    EXPECT_EQ(info->rcrdSize, row.rcrdSize) << row.name;
    EXPECT_EQ(info->rcrdSlotSize, row.slotSize) << row.name;
    EXPECT_EQ(info->kind, row.kind) << row.name;
    // Of the store trees, only the file-system tree, block type 39, keeps node stamps.
    EXPECT_EQ(info->keepsNodeStamps, row.n == 39) << row.name;
    EXPECT_EQ(info->scanEndInclusive, row.inclusive) << row.name;
    if (row.scanCapacity != 0) {
      EXPECT_EQ(KOLMTreeScanCapacity(*info), row.scanCapacity) << row.name;
    }
  }
  // The root fields lie eight bytes apart, starting at 72 for type 33: type 44 is at 72 + 11 * 8 =
  // 160 and type 49 at 72 + 16 * 8 = 200. Type 39 counts in this spacing although its root is kept
  // in the snapshot record.
  EXPECT_EQ(KOLMSuperblockTreeRootOffset(33), 72u);
  EXPECT_EQ(KOLMSuperblockTreeRootOffset(44), 160u);
  EXPECT_EQ(KOLMSuperblockTreeRootOffset(49), 200u);
  EXPECT_EQ(KOLMTreeInfoByBlkType(39)->root, KOLMTreeRootHome::kSnapshotRecord);
  EXPECT_EQ(KOLMTreeInfoByBlkType(46)->root, KOLMTreeRootHome::kSuperblock);
  // The neighbours of the valid range 33 to 49 must give null, not the nearest row.
  EXPECT_EQ(KOLMTreeInfoByBlkType(32), nullptr);
  EXPECT_EQ(KOLMTreeInfoByBlkType(50), nullptr);
}

}  // namespace
