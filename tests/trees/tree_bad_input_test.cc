// Bad input: records whose own length fields are impossible, extents that
// would wrap past the top of their key space, and names that are unterminated
// or hold control bytes. Each gives an error status or a bounded text, never a
// read past the record (the records live in exact-size heap buffers, so
// AddressSanitizer would see one).
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "kolm/trees/chunk_tree.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/ref_count_tree.h"
#include "kolm/trees/vol_snap_tree.h"
#include "tests/trees/tree_test_util.h"

namespace {

using tree_test::Bytes;
using tree_test::BytesOf;
using tree_test::Image;

// Builds a file-system key and flattens it to raw bytes, the form in which the callback table
// takes its keys.
Bytes Fs(uint64_t obj, uint8_t type, uint64_t w1) {
  return BytesOf(KOLMFileSysTreeKey::Make(obj, type, w1));
}

// Records the checking decoder refuses. `avail` is what the caller holds;
// records whose length field itself is impossible are also fed to every
// callback, which reads only the bytes before that field.
TEST(TreeBadInput, FileSysRecordsWithImpossibleLengths) {
  struct Case {
    const char* what;
    uint8_t type;
    uint64_t word1;
    Bytes rcrd;
    // Also decides how far a case goes: false stops after the checking decoder, true sends the
    // record on through the callbacks as well.
    bool lengthFieldBad;  // RcrdValueSize must answer 0
  };
  // A 160-byte fixed part is followed by the name, and the 16-bit field at offset 8 counts the
  // name with its zero. Length 4 therefore gives 160 + 4 = 164 bytes, and "abcd" fills all four,
  // leaving no room for the zero.
  Bytes noZero = Image(164, {{8, 2, 4}});
  tree_test::Put(&noZero, 160, "abcd");
  Bytes earlyZero = Image(164, {{8, 2, 4}});
  // The explicit count of 4 keeps both zeros; building the string from the bare literal would stop
  // at the first. The last byte is a proper zero here, so what is refused is the zero inside the
  // name.
  tree_test::Put(&earlyZero, 160, std::string("a\0c\0", 4));
  // Attribute records have their 16-bit name length at offset 9 and the name at 11, so 11 + 7 = 18
  // bytes, all seven name bytes being non-zero.
  Bytes xattrNoZero = Image(18, {{9, 2, 7}});
  tree_test::Put(&xattrNoZero, 11, "user.xx");
  // The refused lengths sit just past what a 416-byte record can hold: 160 + 257, 11 + 406 and 8 +
  // 409 each come to 417. For KEY_FILE the first word keeps a kind in its low two bits and a
  // length above them, so 1 | 409 << 2 is an embedded record of 409 bytes. The extent at block
  // 2^64 - 2 with 3 blocks would end one block beyond 2^64.
  const Case cases[] = {
      {"dirent length 999", KEY_DIRENT, 1, Image(160, {{8, 2, 999}}), true},
      {"dirent length 0x7fff", KEY_DIRENT, 1, Image(160, {{8, 2, 0xffff}}), true},
      {"dirent name of zero bytes", KEY_DIRENT, 1, Image(161, {{8, 2, 1}}), true},
      {"dirent length 257", KEY_DIRENT, 1, Image(160, {{8, 2, 257}}), true},
      {"dirent name without its zero", KEY_DIRENT, 1, noZero, false},
      {"dirent name with an early zero", KEY_DIRENT, 1, earlyZero, false},
      {"xattr length 0", KEY_XATTR_DIR, 1, Image(11, {{9, 2, 0}}), true},
      {"xattr length 406", KEY_XATTR_DIR, 1, Image(11, {{9, 2, 406}}), true},
      {"xattr length 65535", KEY_XATTR_DIR, 1, Image(11, {{9, 2, 65535}}), true},
      {"xattr name without a zero", KEY_XATTR_DIR, 1, xattrNoZero, false},
      {"embedded 409 bytes", KEY_FILE, 0, Image(8, {{0, 8, 1 | 409 << 2}}), true},
      {"embedded 2^62 - 1 bytes", KEY_FILE, 0, Image(8, {{0, 8, UINT64_MAX}}), true},
      {"file extent of no blocks", KEY_FILE, 5, Image(16, {{8, 8, 100}}), false},
      {"file extent past the last block", KEY_FILE, UINT64_MAX - 1, Image(16, {{0, 8, 3 << 2}}),
       false},
      {"unused key type 0", 0, 0, Image(16, {}), true},
      {"unused key type 8", 8, 0, Image(16, {}), true},
      {"unused key type 15", 15, 0, Image(16, {}), true},
  };
  for (const Case& c : cases) {
    const Bytes keyBytes = Fs(5, c.type, c.word1);
    const auto key = tree_test::FromBytes<KOLMFileSysTreeKey>(keyBytes);
    auto rcrd = tree_test::HeapCopy(c.rcrd.data(), c.rcrd.size());
    // A marker value: a refused record must leave the caller's size as it was, which the check
    // after the call confirms.
    uint32_t size = 12345;
    EXPECT_EQ(KOLMFileSysTreeRcrdCheck(key, rcrd.get(), c.rcrd.size(), &size), KOLMTreeRcrdCorrupt)
        << c.what;
    EXPECT_EQ(size, 12345u) << c.what;
    if (!c.lengthFieldBad) {
      continue;
    }
    // These callbacks get bare pointers and no buffer size, so the record's own length field is
    // all they have to go by. That is why an impossible length has to be caught inside each of
    // them.
    const KOLMTreeKeyRcrdOps& ops = KOLMFileSysTreeOps;
    EXPECT_EQ(ops.RcrdValueSize(keyBytes.data(), rcrd.get()), 0u) << c.what;
    // The extent length stays 1 even though the value size is 0, so a corrupt record still counts
    // as covering one key position.
    EXPECT_EQ(ops.RcrdExtLength(keyBytes.data(), rcrd.get()), 1u) << c.what;
    const std::string text = tree_test::RcrdText(ops, keyBytes.data(), rcrd.get());
    // Key types inside the known range print as a corrupt record of their kind, while the unused
    // ones print their number instead.
    if (c.type >= KEY_STAT && c.type <= KEY_AV_METADATA) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // that leaves the rest of the kind's name open.
      EXPECT_EQ(text.rfind("(corrupt KEY_", 0), 0u) << c.what << ": " << text;
      // The record is compared with itself, so even identical bytes must not count as equal once
      // the length is impossible.
      EXPECT_EQ(ops.FileRcrdCompare(keyBytes.data(), rcrd.get(), keyBytes.data(), rcrd.get()),
                OC_VXT_CMP_Invalid)
          << c.what;
    } else {
      EXPECT_EQ(text, "(Unknown key type:" + std::to_string(c.type) + ")") << c.what;
    }
    // The cutting and copying callbacks copy nothing of a record without a size.
    Bytes kb[3] = {Bytes(16), Bytes(16), Bytes(16)}, rb[3] = {Bytes(416), Bytes(416), Bytes(416)};
    // Three outputs because a cut by bounds can leave a piece before, inside and after them. Each
    // record buffer has 416 bytes, room for a record of full size.
    void* keys[3] = {kb[0].data(), kb[1].data(), kb[2].data()};
    void* rcrds[3] = {rb[0].data(), rb[1].data(), rb[2].data()};
    // The record's own key serves as both the lower and the upper bound.
    ops.RcrdBoundSplit(keyBytes.data(), rcrd.get(), keyBytes.data(), keyBytes.data(), keys, rcrds);
    void* subKeys[2] = {kb[0].data(), kb[1].data()};
    void* subRcrds[2] = {rb[0].data(), rb[1].data()};
    ops.RcrdSplitIntoSub(keyBytes.data(), rcrd.get(), 2, subKeys, subRcrds);
    ops.CopyExtent(keyBytes.data(), rcrd.get(), kb[0].data(), rb[0].data());
    // The callback takes non-const pointers, hence the cast. The record passed with it is the heap
    // copy, so c.rcrd stays untouched as the reference for the comparison after the four calls.
    void* markKeys[1] = {const_cast<uint8_t*>(keyBytes.data())};
    void* markRcrds[1] = {rcrd.get()};
    ops.VxtMarkShared(markKeys, markRcrds, 1);
    EXPECT_EQ(memcmp(rcrd.get(), c.rcrd.data(), c.rcrd.size()), 0) << c.what;
  }
}

// A pair holds a record of the largest size; impossible lengths inside it
// still print as corrupt rather than as whatever lies behind them.
TEST(TreeBadInput, CorruptPairsPrintAsCorrupt) {
  struct Case {
    uint8_t type;
    Bytes head;
    const char* text;
  };
  // Each head ends right after its length field, so everything behind it in the pair is filler.
  const Case cases[] = {
      {KEY_DIRENT, Image(10, {{8, 2, 300}}), "(corrupt KEY_DIRENT record)"},
      {KEY_XATTR_DIR, Image(11, {{9, 2, 406}}), "(corrupt KEY_XATTR_DIR record)"},
      {KEY_FILE, Image(8, {{0, 8, 1 | 409 << 2}}), "(corrupt KEY_FILE record)"},
  };
  for (const Case& c : cases) {
    KOLMFileSysTreeValPair pair;
    pair.key = KOLMFileSysTreeKey::Make(3, c.type, 0);
    // The filler makes a stray read visible: had the printer trusted the length, x characters
    // would show up in the text and the exact comparison would fail.
    memset(pair.rcrd.bytes, 'x', sizeof pair.rcrd.bytes);
    memcpy(pair.rcrd.bytes, c.head.data(), c.head.size());
    std::ostringstream os;
    os << pair;
    EXPECT_EQ(os.str(), c.text);
  }
}

// Records too short for what their kind needs, as a caller holding a short
// buffer would pass them to the checking decoders.
TEST(TreeBadInput, ShortBuffers) {
  struct Case {
    const char* what;
    uint8_t type;
    Bytes rcrd;
  };
  // A well-formed 164-byte entry, used three ways: cut by one byte in the table, cut again for the
  // direct decoder, and whole as the passing case at the end.
  Bytes dirent = Image(164, {{8, 2, 4}});
  tree_test::Put(&dirent, 160, std::string("abc\0", 4));
  // Some cases cut the fixed part and some the data its length promises. The 10-byte attribute
  // record stops halfway through the length field at 9 and 10; the embedded one needs 8 + 10 = 18
  // bytes and has 12; the extent has a length word of 4, which is one block, but lacks the last of
  // its 16 bytes.
  const Case cases[] = {
      {"stat of 143 bytes", KEY_STAT, Image(143, {})},
      {"dirent header cut", KEY_DIRENT, Image(100, {{8, 2, 4}})},
      {"dirent name cut", KEY_DIRENT, Bytes(dirent.begin(), dirent.end() - 1)},
      {"xattr header cut", KEY_XATTR_DIR, Image(10, {})},
      {"embedded data cut", KEY_FILE, Image(12, {{0, 8, 1 | 10 << 2}})},
      {"embedded header cut", KEY_FILE, Image(7, {})},
      {"extent cut", KEY_FILE, Image(15, {{0, 1, 4}})},
      {"back pointer cut", KEY_DIR_PTR, Image(15, {})},
      {"access counters cut", KEY_ACCESS_COUNT, Image(8, {})},
      {"anti-virus cut", KEY_AV_METADATA, Image(128, {})},
  };
  for (const Case& c : cases) {
    auto rcrd = tree_test::HeapCopy(c.rcrd.data(), c.rcrd.size());
    uint32_t size = 0;
    EXPECT_EQ(KOLMFileSysTreeRcrdCheck(KOLMFileSysTreeKey::Make(5, c.type, 0), rcrd.get(),
                                       c.rcrd.size(), &size),
              KOLMTreeRcrdCorrupt)
        << c.what;
  }
  // The decoders for single kinds are called directly from here on, so they must do their own size
  // checks and not lean on KOLMFileSysTreeRcrdCheck.
  auto cut = tree_test::HeapCopy(dirent.data(), 163);
  KOLMFileSysTreeValDir d;
  EXPECT_EQ(KOLMFileSysTreeValDir::Decode(cut.get(), 163, &d), KOLMTreeRcrdCorrupt);
  KOLMFileSysTreeValStat s;
  EXPECT_EQ(KOLMFileSysTreeValStat::Decode(cut.get(), 143, &s), KOLMTreeRcrdCorrupt);
  KOLMFileSysTreeValExtent e;
  // The word 1 means kind 1 with length 0: an embedded record, which the extent decoder must not
  // accept as an extent.
  const Bytes embedded = Image(8, {{0, 8, 1}});
  EXPECT_EQ(KOLMFileSysTreeValExtent::Decode(embedded.data(), embedded.size(), &e),
            KOLMTreeRcrdCorrupt);
  // At the limits, the same records pass.
  uint32_t size = 0;
  EXPECT_EQ(KOLMFileSysTreeRcrdCheck(KOLMFileSysTreeKey::Make(5, KEY_DIRENT, 0), dirent.data(),
                                     dirent.size(), &size),
            TSK_OK);
  EXPECT_EQ(size, 164u);
  // Two blocks from block 2^64 - 2 cover the last two block numbers and end exactly at 2^64, so
  // this is the longest extent that fits there.
  const Bytes lastBlocks = Image(16, {{0, 8, 2 << 2}});
  EXPECT_EQ(KOLMFileSysTreeRcrdCheck(KOLMFileSysTreeKey::Make(5, KEY_FILE, UINT64_MAX - 1),
                                     lastBlocks.data(), lastBlocks.size(), &size),
            TSK_OK);
}

// Extents whose end would wrap past the top of their key space, or that are
// empty, are refused before they reach a tree.
TEST(TreeBadInput, ExtentsThatWrap) {
  // The highest valid offset, itself included in the space, so the whole space is kTop + 1 long
  // and a record starting at kTop - 9 has room for exactly 10.
  constexpr uint64_t kTop = KOLMChunkTreeKey::kMaxOffset;
  struct Case {
    const char* what;
    TSK_ReturnStatus status;
    TSK_ReturnStatus expected;
  };
  auto chunk = [](uint8_t type, uint64_t off, uint64_t length) {
    return KOLMChunkTreeRcrdCheck(KOLMChunkTreeKey::Make(type, off),
                                  KOLMChunkTreeVal::Make(ZARNUUID{}, 0, length));
  };
  // The key is 32 bits wide but the length is 64, since the full space of 2^32 does not fit in 32
  // bits. Adding in the key's width would go wrong: 0xfffffffe + 4 would come out as 2.
  auto ext = [](uint32_t k, uint64_t length) {
    return KOLMExtTestTreeRcrdCheck(KOLMExtTestTreeKey::Make(k),
                                    KOLMExtTestTreeVal::Make(0, length));
  };
  auto ref = [](uint64_t b, uint64_t length) {
    return KOLMRefCountTreeRcrdCheck(KOLMRefCountTreeKey::Make(b),
                                     KOLMRefCountTreeVal::Make(length, 1));
  };
  // The statuses are computed while the table is built; the loop just compares them. A plain sum
  // of start and length cannot decide these cases: chunk 1 + (2^64 - 1) wraps to 0 and must fail,
  // while the last block 2^64 - 1 with length 1 also wraps to 0 and must pass.
  const Case cases[] = {
      {"chunk ending at the top", chunk(0, kTop - 9, 10), TSK_OK},
      {"chunk crossing the top", chunk(0, kTop - 9, 11), TSK_BAD_PARAM},
      {"chunk of the whole space", chunk(5, 0, kTop + 1), TSK_OK},
      {"chunk longer than the space", chunk(5, 0, kTop + 2), TSK_BAD_PARAM},
      {"chunk of length 2^64 - 1", chunk(5, 1, UINT64_MAX), TSK_BAD_PARAM},
      {"empty chunk record", chunk(3, 100, 0), TSK_BAD_PARAM},
      {"ext test 2^32 - 2 + 4", ext(0xfffffffe, 4), TSK_BAD_PARAM},
      {"ext test 2^32 - 2 + 2", ext(0xfffffffe, 2), TSK_OK},
      {"ext test whole space", ext(0, uint64_t{1} << 32), TSK_OK},
      {"ext test longer than the space", ext(0, (uint64_t{1} << 32) + 1), TSK_BAD_PARAM},
      {"empty ext test record", ext(7, 0), TSK_BAD_PARAM},
      {"ref count last block", ref(UINT64_MAX, 1), TSK_OK},
      {"ref count past the last block", ref(UINT64_MAX, 2), TSK_BAD_PARAM},
      {"empty ref count record", ref(5, 0), TSK_BAD_PARAM},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, c.expected) << c.what;
  }
}

// Names are printed up to their zero or the end of their field, with control
// bytes escaped.
TEST(TreeBadInput, NamesAreBoundedAndEscaped) {
  const ZARNUUID u{};
  const std::string zeros = "00000000-0000-0000-0000-000000000000";
  KOLMVolSnapTreeVal vol;
  // Valid records are encoded first and then damaged in place, so the name is the one thing wrong
  // with them. ASSERT stops the test if encoding fails, as the later steps build on these bytes.
  ASSERT_EQ(KOLMVolSnapTreeValVolInfo::New(u, KOLMMakeTimeStamp(1, 0), "x", 0, "").Encode(&vol),
            TSK_OK);
  KOLMVolSnapTreeVal unterminated = vol;
  memset(unterminated.bytes + 568, 'A', 64);  // no zero in the name field
  KOLMVolSnapTreeVal coloured = vol;
  // Nine characters plus the literal's closing zero make 10 bytes, so this name is terminated and
  // only its control bytes are unusual.
  memcpy(coloured.bytes + 568, "\x1b[31mred\n", 10);
  KOLMVolSnapTreeVal snap;
  ASSERT_EQ(KOLMVolSnapTreeValSnapInfo::New(u, 1, 2, KOLMMakeTimeStamp(1, 0)).Encode(&snap),
            TSK_OK);
  // The snapshot record keeps its name at offset 92, also in a 64-byte field, which is filled
  // completely here.
  memset(snap.bytes + 92, 'S', 64);
  struct Case {
    const char* what;
    KOLMVolSnapTreeVal rcrd;
    std::string text;
  };
  const Case cases[] = {
      {"unterminated volume name", unterminated,
       "(uuid=" + zeros + ",createTime=1.0,quota=0,nextSnapId=1,readOnly=0,partDeleted=0,name='" +
           std::string(64, 'A') + "',)"},
      {"control bytes", coloured,
       "(uuid=" + zeros +
           ",createTime=1.0,quota=0,nextSnapId=1,readOnly=0,partDeleted=0,name='\\x1B[31mred\\x0A',"
           ")"},
      {"unterminated snapshot name", snap,
       "(volUUID=" + zeros +
           ",snapshotId=1,createTime=1.0,numBlks=0,numObjs=0,nextObjId=5,fsTreeAddr=2,name='" +
           std::string(64, 'S') + "',)"},
  };
  for (const Case& c : cases) {
    std::ostringstream os;
    // The same key goes with volume and snapshot records alike, so the choice between the two text
    // forms has to come from the record.
    os << KOLMVolSnapTreeValPair{KOLMVolSnapTreeKey::Make(u, false, 0), c.rcrd};
    EXPECT_EQ(os.str(), c.text) << c.what;
  }
  KOLMVolSnapTreeValVolInfo v;
  // Printing and decoding differ on purpose: the same unterminated names that print as 64
  // characters are refused by the decoders.
  EXPECT_EQ(KOLMVolSnapTreeValVolInfo::Decode(unterminated, &v), KOLMTreeRcrdCorrupt);
  KOLMVolSnapTreeValSnapInfo s;
  EXPECT_EQ(KOLMVolSnapTreeValSnapInfo::Decode(snap, &s), KOLMTreeRcrdCorrupt);

  // File-system names, in records of exactly their size.
  Bytes noZero = Image(164, {{0, 8, 7}, {8, 2, 4}, {10, 1, 8}});
  tree_test::Put(&noZero, 160, "abcd");
  Bytes control = Image(165, {{0, 8, 7}, {8, 2, 5}, {10, 1, 8}});
  // The literal is split because a hex escape takes in every hex digit that follows, so an a
  // directly after \x7f would become part of it. The count of 5 includes the closing zero.
  tree_test::Put(&control, 160,
                 std::string("\x1b\t\x7f"
                             "a\0",
                             5));
  Bytes xattr = Image(14, {{9, 2, 3}});
  tree_test::Put(&xattr, 11, std::string("\x01z\0", 3));
  // Colour codes the printer itself puts around entry names. They appear raw in the output,
  // whereas an escape byte inside a name must come out as \x1B; attribute names get no colour.
  const std::string g = "\033[32m", r = "\033[0m";
  struct FsCase {
    const char* what;
    Bytes key, rcrd;
    std::string text;
  };
  const FsCase fsCases[] = {
      {"entry name without its zero", Fs(2, KEY_DIRENT, 1), noZero,
       "(objId=7,name='" + g + "abcd" + r + "',posix=REG)"},
      {"entry name with control bytes", Fs(2, KEY_DIRENT, 1), control,
       "(objId=7,name='" + g + "\\x1B\\x09\\x7Fa" + r + "',posix=REG)"},
      {"attribute name with a control byte", Fs(2, KEY_XATTR_DIR, 1), xattr,
       "(embedded=false,name='\\x01z',dataId=0)"},
  };
  for (const FsCase& c : fsCases) {
    // The text callback is given no size, so the name length in the record has to stop it at the
    // end of this exact-size copy, even for the name that has no zero.
    auto rcrd = tree_test::HeapCopy(c.rcrd.data(), c.rcrd.size());
    EXPECT_EQ(tree_test::RcrdText(KOLMFileSysTreeOps, c.key.data(), rcrd.get()), c.text) << c.what;
  }
}

}  // namespace
