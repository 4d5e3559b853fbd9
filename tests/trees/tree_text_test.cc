// Text forms of keys and records, as the dump and listing commands print
// them, and their cutting to the caller's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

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
using tree_test::KeyText;
using tree_test::RcrdText;

// Terminal colour codes that the printers put into the text itself, so the expected strings must
// carry them. In the cases below they wrap the stat type, the dirent name and the anti-virus
// status, while xattr names are printed plain.
const std::string kGreen = "\033[32m", kReset = "\033[0m";

// The sixteen bytes run from 0x10 to 0x1f with no repeat, so a printer that swaps bytes inside a
// group or prints groups out of order gives a different text.
ZARNUUID TestUUID() {
  ZARNUUID u;
  memcpy(&u, tree_test::UUIDBytes(0x10).data(), 16);
  return u;
}
// The text of TestUUID() in memory order, grouped as 4-2-2-2-6 bytes. It is 36 characters long,
// which the buffer cutting cases at the end count on.
const std::string kUText = "10111213-1415-1617-1819-1a1b1c1d1e1f";

// Raw key bytes for a file-system key. The meaning of w1 depends on the type: a block number for
// KEY_FILE, a packed hash and index for the name-hashed types.
Bytes Fs(uint64_t obj, uint8_t type, uint64_t w1) {
  return BytesOf(KOLMFileSysTreeKey::Make(obj, type, w1));
}

// One row of a text table. An empty rcrd selects the key printer, so a record of zero bytes cannot
// be expressed here; a record that prints as nothing needs real bytes and an empty text.
struct TextCase {
  const char* what;
  const KOLMTreeKeyRcrdOps* ops;
  Bytes key;
  Bytes rcrd;  // empty: the key's text is checked
  std::string text;
};

// Runs a table through the ops of each row. The checks are EXPECTs labelled with `what`, so one
// wrong text does not hide the rows after it.
void CheckTexts(const TextCase* cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const TextCase& c = cases[i];
    // The key is needed for records too: RcrdToString takes both, and in the file-system tree the
    // key's type decides how the record bytes are read.
    auto key = tree_test::HeapCopy(c.key.data(), c.key.size());
    if (c.rcrd.empty()) {
      EXPECT_EQ(KeyText(*c.ops, key.get()), c.text) << c.what;
    } else {
      auto rcrd = tree_test::HeapCopy(c.rcrd.data(), c.rcrd.size());
      EXPECT_EQ(RcrdText(*c.ops, key.get(), rcrd.get()), c.text) << c.what;
    }
  }
}

TEST(TreeText, StoreIndexAndSmallTrees) {
  const ZARNUUID u = TestUUID();
  // Serves as key and also as record, since the record in the 33 and 35 rows is itself a plain
  // UUID.
  const Bytes uk = BytesOf(KOLMUUIDTreeKey::Make(u));
  // Rows sit at the edges of the number formats: 18446744073709551615 is 2^64 - 1 and must print
  // unsigned, whereas the reference count -2 must keep its sign. A chunk type without a name gives
  // an empty text for the whole key, not just for the type. The root undo checkpoint prints its
  // first word alone, so 9 and 55 must not appear.
  const TextCase cases[] = {
      {"33 key", &KOLMVolLookupTreeOps, uk, {}, kUText},
      {"33 record", &KOLMVolLookupTreeOps, uk, uk, kUText},
      {"34 record 0", &KOLMMCSTreeOps, uk, BytesOf(KOLMU64TreeVal::Make(0)), "0"},
      {"35 key", &KOLMDCSIndexTreeOps, BytesOf(KOLMU64TreeKey::Make(7)), {}, "7"},
      {"35 record", &KOLMDCSIndexTreeOps, BytesOf(KOLMU64TreeKey::Make(7)), uk, kUText},
      {"36 record", &KOLMDCSAttrTreeOps, uk, BytesOf(KOLMDCSAttrTreeVal::Make(5, 7)), "5,7"},
      {"37 record", &KOLMVolAttrTreeOps, uk, BytesOf(KOLMU64TreeVal::Make(18446744073709551615u)),
       "18446744073709551615"},
      {"38 key", &KOLMSnapshotTreeOps, BytesOf(KOLMU64TreeKey::Make(12)), {}, "12"},
      {"38 record", &KOLMSnapshotTreeOps, BytesOf(KOLMU64TreeKey::Make(12)),
       BytesOf(KOLMSnapshotTreeVal::Make(1, 2, 3)), "1,2,3"},
      {"40 record", &KOLMClientLogTreeOps, uk, BytesOf(KOLMU64TreeVal::Make(4)), "4"},
      {"47 record 0", &KOLMMaxObjIdTreeOps, uk, BytesOf(KOLMU64TreeVal::Make(0)), "0"},
      {"chunk key",
       &KOLMChunkTreeOps,
       BytesOf(KOLMChunkTreeKey::Make(4, 8192)),
       {},
       "MetaPayload,8192"},
      {"chunk key type 0", &KOLMChunkTreeOps, BytesOf(KOLMChunkTreeKey::Make(0, 0)), {}, "LLog,0"},
      {"chunk key without a name",
       &KOLMChunkTreeOps,
       BytesOf(KOLMChunkTreeKey::Make(9, 1)),
       {},
       ""},
      {"chunk record", &KOLMChunkTreeOps, BytesOf(KOLMChunkTreeKey::Make(4, 8192)),
       BytesOf(KOLMChunkTreeVal::Make(u, 4096, 65536)), kUText + ",4096,65536"},
      {"test key", &KOLMTestTreeOps, BytesOf(KOLMTestTreeKey::Make(4294967295u)), {}, "4294967295"},
      {"test record", &KOLMTestTreeOps, BytesOf(KOLMTestTreeKey::Make(1)),
       BytesOf(KOLMTestTreeKey::Make(9)), "9"},
      {"ext test record", &KOLMExtTestTreeOps, BytesOf(KOLMTestTreeKey::Make(1)),
       BytesOf(KOLMExtTestTreeVal::Make(100, 3)), "100,3"},
      {"ref key", &KOLMRefCountTreeOps, BytesOf(KOLMRefCountTreeKey::Make(100)), {}, "100"},
      {"ref record", &KOLMRefCountTreeOps, BytesOf(KOLMRefCountTreeKey::Make(100)),
       BytesOf(KOLMRefCountTreeVal::Make(3, -2)), "3,-2"},
      {"tag key", &KOLMTagTreeOps, BytesOf(KOLMTagTreeKey::Make(u, 7)), {}, kUText + ",7"},
      {"tag record", &KOLMTagTreeOps, BytesOf(KOLMTagTreeKey::Make(u, 7)),
       BytesOf(KOLMTagTreeVal::Make(0, 1, 2)), "<none>"},
      {"undo key",
       &KOLMRootUndoTreeOps,
       BytesOf(KOLMUndoTreeKey::Make(u, KOLMUndoSingleEntrySeq)),
       {},
       kUText + ",18446744073709551614"},
      {"root undo checkpoint prints word 0", &KOLMRootUndoTreeOps,
       BytesOf(KOLMUndoTreeKey::Make(u, 1)),
       BytesOf(KOLMRootUndoTreeVal::MakeCheckpoint(123456789, 9, 55)), "123456789"},
      {"reserve undo", &KOLMReserveUndoTreeOps, BytesOf(KOLMUndoTreeKey::Make(u, 1)),
       BytesOf(KOLMReserveUndoTreeVal::Make(4096, 256)), "4096,256"},
      {"volsnap key",
       &KOLMVolSnapTreeOps,
       BytesOf(KOLMVolSnapTreeKey::Make(u, true, 7)),
       {},
       kUText + ",1,7"},
      {"volsnap volume key",
       &KOLMVolSnapTreeOps,
       BytesOf(KOLMVolSnapTreeKey::Make(u, false, 0)),
       {},
       kUText + ",0,0"},
      {"volsnap record is empty", &KOLMVolSnapTreeOps,
       BytesOf(KOLMVolSnapTreeKey::Make(u, true, 7)), Image(636, {{632, 4, 1}}), ""},
  };
  CheckTexts(cases, std::size(cases));
}

// The third part of a key is printed by type. Stat, file and unnamed types show it in decimal;
// name-hashed types show the hash in hex followed directly by the index in decimal. Hash 0x1f with
// index 1 gives 0x1f1, and index 255 gives the digits 255 rather than ff, so the printed text is
// not the packed word and cannot be parsed back as one hex number.
TEST(TreeText, FileSysKeys) {
  const TextCase cases[] = {
      {"stat", &KOLMFileSysTreeOps, Fs(2, KEY_STAT, 0), {}, "(2,KEY_STAT,0)"},
      {"dirent hash and index",
       &KOLMFileSysTreeOps,
       Fs(2, KEY_DIRENT, KOLMNameHashWord(0x1f, 1)),
       {},
       "(2,KEY_DIRENT,0x1f1)"},
      {"largest hash",
       &KOLMFileSysTreeOps,
       Fs(1, KEY_XATTR_DIR, KOLMNameHashWord(KOLMNameHashMask, 255)),
       {},
       "(1,KEY_XATTR_DIR,0x7fffffffffffff255)"},
      {"back pointer",
       &KOLMFileSysTreeOps,
       Fs(9, KEY_DIR_PTR, KOLMNameHashWord(0xabc, 0)),
       {},
       "(9,KEY_DIR_PTR,0xabc0)"},
      {"file block", &KOLMFileSysTreeOps, Fs(5, KEY_FILE, 10), {}, "(5,KEY_FILE,10)"},
      {"largest object",
       &KOLMFileSysTreeOps,
       Fs(KOLMFileSysTreeKey::kMaxObjId, KEY_AV_METADATA, 0),
       {},
       "(1152921504606846975,KEY_AV_METADATA,0)"},
      {"access count",
       &KOLMFileSysTreeOps,
       Fs(4, KEY_ACCESS_COUNT, 0),
       {},
       "(4,KEY_ACCESS_COUNT,0)"},
      {"type 0", &KOLMFileSysTreeOps, Fs(3, 0, 9), {}, "(3,unknown KOLMFileSysKeyType,9)"},
      {"type 15",
       &KOLMFileSysTreeOps,
       Fs(3, 15, 18446744073709551615u),
       {},
       "(3,unknown KOLMFileSysKeyType,18446744073709551615)"},
  };
  CheckTexts(cases, std::size(cases));
}

// A directory entry: 160 fixed bytes, then the name. The length at offset 8 counts the terminator,
// which the zeroed image already supplies, so "abc" stores 4 and the record takes 164 bytes.
Bytes Dirent(uint64_t objId, uint8_t posix, const std::string& name) {
  Bytes b = Image(160 + name.size() + 1, {{0, 8, objId}, {8, 2, name.size() + 1}, {10, 1, posix}});
  tree_test::Put(&b, 160, name);
  return b;
}

// An xattr record with an 11-byte packed head, which leaves the 8-byte id unaligned at offset 1.
// The id is read by the flag: a byte count when embedded, otherwise the id of the data file. As
// with Dirent the stored name length includes the terminator, so "u.y" stores 4.
Bytes Xattr(bool embedded, uint64_t id, const std::string& name) {
  Bytes b = Image(11 + name.size() + 1,
                  {{0, 1, embedded ? 1u : 0u}, {1, 8, id}, {9, 2, name.size() + 1}});
  tree_test::Put(&b, 11, name);
  return b;
}

TEST(TreeText, FileSysRecords) {
  // Printed fields get distinct values, so a wrong offset shows up as a wrong number. The text
  // does not follow the storage order: nlink=2 comes from offset 64 but is printed before atime,
  // from offset 16. The 99s at offsets 52 and 60 belong to no printed field and would give away a
  // printer that reads there.
  const Bytes stat =
      Image(144, {{0, 8, 1},    {8, 4, 0x81a4}, {12, 1, 0},   {13, 1, 1},     {16, 8, 6},
                  {24, 4, 7},   {28, 8, 8},     {36, 4, 9},   {40, 8, 10},    {48, 4, 11},
                  {52, 8, 99},  {60, 4, 99},    {64, 8, 2},   {72, 4, 3},     {76, 4, 4},
                  {80, 8, 5},   {88, 8, 12},    {96, 8, 14},  {104, 8, 4096}, {112, 8, 15},
                  {120, 8, 16}, {128, 8, 17},   {136, 4, 13}, {140, 4, 18}});
  Bytes statBadType = stat;
  // Only the type byte changes and the mode stays 0x81a4, so the row proves that the printed type
  // comes from byte 12 and not from the mode bits.
  statBadType[12] = 7;
  const Bytes file = Fs(5, KEY_FILE, 10);
  // In a KEY_FILE record, bit 0 of the first word marks embedded data and the count starts at bit
  // 2. 0x12 is 4 * 4 + 2: four blocks, dirty, not embedded. 0x0d is 3 * 4 + 1: three embedded
  // bytes after the 8-byte head. One unprintable byte, here 0x0a, turns the whole data into hex
  // escapes. The shared flag is bit 60, the 0x10 in the top byte. In the data file xattr row, bit
  // 58 of the id must be dropped, leaving dataId=9.
  const TextCase cases[] = {
      {"stat", &KOLMFileSysTreeOps, Fs(2, KEY_STAT, 0), stat,
       "(dev=1,mode=0x81a4,type=" + kGreen + "FILE" + kReset +
           ",nlink=2,uid=3,gid=4,rdev=5,atime=6.7,mtime=8.9,ctime=10.11,size=12,xattr=13,"
           "blocks=14,blksize=4096,flags=15,gen=16,hashSalt=17,xattrgen=18)"},
      {"stat of an invalid type", &KOLMFileSysTreeOps, Fs(2, KEY_STAT, 0), statBadType,
       "(dev=1,mode=0x81a4,type=" + kGreen + "XXX: invalid type" + kReset +
           ",nlink=2,uid=3,gid=4,rdev=5,atime=6.7,mtime=8.9,ctime=10.11,size=12,xattr=13,"
           "blocks=14,blksize=4096,flags=15,gen=16,hashSalt=17,xattrgen=18)"},
      {"extent", &KOLMFileSysTreeOps, file,
       tree_test::Hex("12 00 00 00 00 00 00 00 64 00 00 00 00 00 00 00"),
       "(pblkoff=100,nblks=4,dirty=1,shared=0)"},
      {"shared extent", &KOLMFileSysTreeOps, file,
       tree_test::Hex("04 00 00 00 00 00 00 10 07 00 00 00 00 00 00 00"),
       "(pblkoff=7,nblks=1,dirty=0,shared=1)"},
      {"embedded binary", &KOLMFileSysTreeOps, Fs(5, KEY_FILE, 0),
       tree_test::Hex("0d 00 00 00 00 00 00 00 61 62 0a"),
       "(embeddedFile,numBytes=3, data:bin=\\x61\\x62\\x0A)"},
      {"embedded text", &KOLMFileSysTreeOps, Fs(5, KEY_FILE, 0),
       tree_test::Hex("09 00 00 00 00 00 00 00 61 62"), "(embeddedFile,numBytes=2, data:txt=ab)"},
      {"embedded empty", &KOLMFileSysTreeOps, Fs(5, KEY_FILE, 0),
       tree_test::Hex("01 00 00 00 00 00 00 00"), "(embeddedFile,numBytes=0, data:txt=)"},
      {"dirent", &KOLMFileSysTreeOps, Fs(2, KEY_DIRENT, 0x1f01), Dirent(7, 8, "abc"),
       "(objId=7,name='" + kGreen + "abc" + kReset + "',posix=REG)"},
      {"dirent posix DIR", &KOLMFileSysTreeOps, Fs(2, KEY_DIRENT, 1), Dirent(3, 4, "d"),
       "(objId=3,name='" + kGreen + "d" + kReset + "',posix=DIR)"},
      {"dirent posix 3", &KOLMFileSysTreeOps, Fs(2, KEY_DIRENT, 1), Dirent(3, 3, "d"),
       "(objId=3,name='" + kGreen + "d" + kReset + "',posix=ERROR)"},
      {"xattr by data file", &KOLMFileSysTreeOps, Fs(2, KEY_XATTR_DIR, 1),
       Xattr(false, 9 | uint64_t{1} << 58, "user.x"), "(embedded=false,name='user.x',dataId=9)"},
      {"xattr embedded", &KOLMFileSysTreeOps, Fs(2, KEY_XATTR_DIR, 1), Xattr(true, 300, "u.y"),
       "(embedded=true,name='u.y',numBytes=300)"},
      {"back pointer", &KOLMFileSysTreeOps, Fs(3, KEY_DIR_PTR, 0x1f01),
       Image(16, {{0, 8, 2}, {8, 1, 1}, {9, 7, 0x1f}}), "(dirId=2,nameHash=0x1f,index=1)"},
      {"access counters", &KOLMFileSysTreeOps, Fs(3, KEY_ACCESS_COUNT, 0),
       Image(16, {{0, 8, 5}, {8, 8, 6}}), "(readcount=5,writecount=6)"},
      {"anti-virus", &KOLMFileSysTreeOps, Fs(3, KEY_AV_METADATA, 0), Image(129, {{0, 1, 3}}),
       "(fileAVStatus=" + kGreen + "INFECTED" + kReset + ")"},
      {"anti-virus not scanned", &KOLMFileSysTreeOps, Fs(3, KEY_AV_METADATA, 0),
       Image(129, {{0, 1, 1}}), "(fileAVStatus=" + kGreen + "NOT SCANNED" + kReset + ")"},
      {"anti-virus invalid", &KOLMFileSysTreeOps, Fs(3, KEY_AV_METADATA, 0),
       Image(129, {{0, 1, 9}}), "(fileAVStatus=" + kGreen + "XXX: invalid status" + kReset + ")"},
      {"unknown type", &KOLMFileSysTreeOps, Fs(3, 9, 0), Image(16, {}), "(Unknown key type:9)"},
  };
  CheckTexts(cases, std::size(cases));
}

TEST(TreeText, TimeStamps) {
  struct Case {
    uint64_t sec;
    uint32_t nsec;
    const char* text;
  };
  const Case cases[] = {{5, 7, "5.7"},
                        {5, 70, "5.70"},
                        {0, 0, "0.0"},
                        {4294967296, 999999999, "4294967296.999999999"}};
  for (const Case& c : cases) {
    std::ostringstream os;
    os << KOLMMakeTimeStamp(c.sec, c.nsec);
    EXPECT_EQ(os.str(), c.text);
  }
}

// Volume and snapshot records are printed through a key and record pair, because RcrdToString of
// this tree yields an empty text.
TEST(TreeText, VolSnapPairs) {
  const ZARNUUID u = TestUUID();
  struct Case {
    const char* what;
    KOLMVolSnapTreeVal rcrd;
    std::string text;
  };
  KOLMVolSnapTreeVal vol, snap, other;
  // Asserted rather than expected, since the rows below would otherwise print a record that was
  // never filled in.
  ASSERT_EQ(
      KOLMVolSnapTreeValVolInfo::New(u, KOLMMakeTimeStamp(100, 5), "vol1", 0, "").Encode(&vol),
      TSK_OK);
  KOLMVolSnapTreeValSnapInfo s =
      KOLMVolSnapTreeValSnapInfo::New(u, 9, 8192, KOLMMakeTimeStamp(200, 6));
  // A negative block count must survive encoding and print with its sign. The snapshot's name and
  // next object id are not passed in here, so the expected text also pins what New fills in.
  s.numBlks = -3;
  s.numObjs = 4;
  ASSERT_EQ(s.Encode(&snap), TSK_OK);
  // The record's kind is the 32-bit word at offset 632. 3 is neither a volume nor a snapshot, so
  // the printer must fall back to naming the number.
  KOLMStoreLE32(other.bytes + 632, 3);
  KOLMVolSnapTreeValVolInfo flagged =
      KOLMVolSnapTreeValVolInfo::New(u, KOLMMakeTimeStamp(1, 2), "v", 0, "");
  // The flags are set before Encode because only the encoded bytes reach the printer.
  flagged.readOnly = true;
  flagged.partDeleted = true;
  KOLMVolSnapTreeVal flaggedVal;
  ASSERT_EQ(flagged.Encode(&flaggedVal), TSK_OK);
  // The comma before the closing parenthesis is part of the format, for both kinds of record.
  const Case cases[] = {
      {"volume", vol,
       "(uuid=" + kUText +
           ",createTime=100.5,quota=0,nextSnapId=1,readOnly=0,partDeleted=0,name='vol1',)"},
      {"volume flags", flaggedVal,
       "(uuid=" + kUText +
           ",createTime=1.2,quota=0,nextSnapId=1,readOnly=1,partDeleted=1,name='v',)"},
      {"snapshot", snap,
       "(volUUID=" + kUText +
           ",snapshotId=9,createTime=200.6,numBlks=-3,numObjs=4,nextObjId=5,fsTreeAddr=8192,"
           "name='liveSubvol',)"},
      {"kind 3", other, "(Unknown key type:3)"},
  };
  for (const Case& c : cases) {
    std::ostringstream os;
    // All rows share one snapshot key, even the volume ones, so the layout printed has to follow
    // the kind stored in the record and not the key.
    os << KOLMVolSnapTreeValPair{KOLMVolSnapTreeKey::Make(u, true, 9), c.rcrd};
    EXPECT_EQ(os.str(), c.text) << c.what;
  }
}

// Both printers cut their text to the buffer size - 1 and terminate it.
TEST(TreeText, TextsAreCutToTheBuffer) {
  const ZARNUUID u = TestUUID();
  const Bytes uk = BytesOf(KOLMUUIDTreeKey::Make(u));
  const Bytes fsKey = Fs(2, KEY_STAT, 0);
  const Bytes tagKey = BytesOf(KOLMTagTreeKey::Make(u, 7));
  struct Case {
    const char* what;
    const KOLMTreeKeyRcrdOps* ops;
    Bytes key, rcrd;
    size_t size;
    std::string text;
  };
  // A buffer of n bytes holds n - 1 characters. The 36-character UUID therefore fits whole into 37
  // but loses its last digit in 36, and "123456789,-1" cut to 8 leaves "1234567". Size 1 has room
  // for the terminator alone.
  const Case cases[] = {
      {"record into 10", &KOLMVolLookupTreeOps, uk, uk, 10, kUText.substr(0, 9)},
      {"record into 4", &KOLMTagTreeOps, tagKey, BytesOf(KOLMTagTreeVal::Make(0, 0, 0)), 4, "<no"},
      {"record into 8", &KOLMRefCountTreeOps, BytesOf(KOLMRefCountTreeKey::Make(1)),
       BytesOf(KOLMRefCountTreeVal::Make(123456789, -1)), 8, "1234567"},
      {"record into 1", &KOLMRefCountTreeOps, BytesOf(KOLMRefCountTreeKey::Make(1)),
       BytesOf(KOLMRefCountTreeVal::Make(1, 1)), 1, ""},
      {"key into 5", &KOLMFileSysTreeOps, fsKey, {}, 5, "(2,K"},
      {"uuid key into 37", &KOLMMCSTreeOps, uk, {}, 37, kUText},
      {"uuid key into 36", &KOLMMCSTreeOps, uk, {}, 36, kUText.substr(0, 35)},
      {"tag key into 20", &KOLMTagTreeOps, tagKey, {}, 20, kUText.substr(0, 19)},
  };
  for (const Case& c : cases) {
    // Eight guard bytes follow the size that the printer is told about. They lie inside the
    // vector, so an overrun shows as a changed '#' even without AddressSanitizer.
    std::vector<char> buffer(c.size + 8, '#');
    if (c.rcrd.empty()) {
      c.ops->KeyToString(c.key.data(), buffer.data(), c.size);
    } else {
      c.ops->RcrdToString(c.key.data(), c.rcrd.data(), buffer.data(), c.size);
    }
    EXPECT_EQ(std::string(buffer.data()), c.text) << c.what;
    // Not a byte past the buffer.
    for (size_t i = c.size; i < buffer.size(); i++) {
      EXPECT_EQ(buffer[i], '#') << c.what;
    }
  }
  // A size of 0 writes nothing at all.
  char untouched[4] = {'#', '#', '#', '#'};
  // With size 0 not even a terminator may be written. The array has none of its own either, which
  // is why the comparison below builds its string with an explicit length of 4.
  KOLMFileSysTreeOps.KeyToString(fsKey.data(), untouched, 0);
  // The key bytes stand in for the record as well; their content does not matter, as no text may
  // come out.
  KOLMRefCountTreeOps.RcrdToString(fsKey.data(), fsKey.data(), untouched, 0);
  EXPECT_EQ(std::string(untouched, 4), "####");
}

}  // namespace
