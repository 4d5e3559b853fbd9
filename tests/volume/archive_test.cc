// Clone-difference archives: the layout's arithmetic, encode and check round
// trips, the key order and interval ends, every malformed archive the check
// refuses, and an archive written and read back through a file of a volume.
#include "kolm/volume/archive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/fs/node.h"
#include "kolm/trees/tree_callbacks.h"
#include "tests/fs/fs_fixture.h"

namespace {

using KOLMSequentialReaderWriterNS::BufReader;
using KOLMSequentialReaderWriterNS::Writer;

// Assembles archives in memory from lists of intervals, damages them in chosen places, and
// compares what the check makes of them with written-out sizes, offsets and reasons. `Build`
// encodes header, entries, snapshot entry and end entry as separate pieces and notes each entry's
// offset, so a case can edit whole pieces or single bytes. `Check` then parses the joined bytes
// from a memory reader. The last test sends an archive through a real file of a volume, with the
// writer and the reader working in separate sessions.
constexpr uint32_t kShift = 12;
// Must stay equal to 1 << `kShift`: the check is given the shift, while the test data is sized
// with this.
constexpr uint64_t kBlk = 4096;

// Appends to a string it does not own, so the string must outlive the writer. The owner may clear
// it between writes, which lets one writer produce piece after piece.
class StringWriter : public Writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  TSK_ReturnStatus Write(const void* data, uint64_t length, uint64_t* written) override {
    out_->append(static_cast<const char*>(data), length);
    if (written != nullptr) {
      *written = length;
    }
    return TSK_OK;
  }

 private:
  std::string* out_;
};

ZARNUUID Uuid(uint8_t b) {
  ZARNUUID u;
  memset(static_cast<void*>(&u), b, sizeof u);
  return u;
}

// Volume `Uuid(7)` and snapshot 2 must match the key `Build` gives its entries, since the check
// refuses entries of another snapshot. `nextObjId` is the bound that the object ids in the entries
// are checked against.
KOLMVolSnapTreeValSnapInfo SnapInfo(uint64_t nextObjId) {
  KOLMVolSnapTreeValSnapInfo info =
      KOLMVolSnapTreeValSnapInfo::New(Uuid(7), 2, 1234, KOLMMakeTimeStamp(100, 5));
  info.numBlks = 9;
  info.numObjs = 4;
  info.nextObjId = nextObjId;
  return info;
}

// A regular file of two blocks, the length of the extent that `Valid` gives object 20.
KOLMFileSysInterval StatAt(uint64_t objId) {
  KOLMFileSysTreeValStat stat;
  stat.mode = 0100644;
  stat.nlink = 1;
  stat.size = 2 * kBlk;
  KOLMFileSysTreeVal v;
  stat.Encode(v.bytes);
  return KOLMFileSysInterval::Defined(KOLMFileSysTreeKey::Make(objId, KEY_STAT, 0), v);
}

// The key is made from the fixed hash 77 and not from `name`, so two entries in the same directory
// would get the same key.
KOLMFileSysInterval DirentAt(uint64_t dir, uint64_t target, const std::string& name) {
  KOLMFileSysTreeValDir d;
  d.objId = target;
  d.posix = KOLM_DT_REG;
  d.name = name;
  KOLMFileSysTreeVal v;
  uint32_t size = 0;
  EXPECT_EQ(d.Encode(v.bytes, sizeof v.bytes, &size), TSK_OK);
  return KOLMFileSysInterval::Defined(
      KOLMFileSysTreeKey::Make(dir, KEY_DIRENT, KOLMNameHashWord(77, 0)), v);
}

// Shares the key type `KEY_FILE` with extents; whether such a record is embedded data or an extent
// is told by its value.
KOLMFileSysInterval EmbeddedAt(uint64_t objId, const std::string& data) {
  KOLMFileSysTreeValEmbedded e;
  e.data = data;
  KOLMFileSysTreeVal v;
  uint32_t size = 0;
  EXPECT_EQ(e.Encode(v.bytes, sizeof v.bytes, &size), TSK_OK);
  return KOLMFileSysInterval::Defined(KOLMFileSysTreeKey::Make(objId, KEY_FILE, 0), v);
}

// The access counts of `objId`, a record of the volume's one holder object.
KOLMFileSysInterval AccessCountOf(uint64_t objId) {
  // The counted object is in word1 of the key, while the key's object id is the holder's. The two
  // 8-byte words make up the 16 bytes this record type takes.
  KOLMFileSysTreeVal v;
  KOLMStoreLE64(v.bytes, 3);
  KOLMStoreLE64(v.bytes + 8, 1);
  return KOLMFileSysInterval::Defined(
      KOLMFileSysTreeKey::Make(KOLM_ACCESS_COUNT_OBJ_ID, KEY_ACCESS_COUNT, objId), v);
}

// One archive in pieces, so that a case can drop, repeat or reorder entries.
struct Archive {
  KOLMArchiveHeader header;
  // Entry `i` is piece `i + 1`. With the five entries of `Valid`, piece 6 is the snapshot entry
  // and piece 7 the end entry.
  std::vector<std::string> pieces;  // header, entries, snapshot entry, end entry
  std::string data;                 // the data region
  std::vector<uint64_t> entryAt;    // offset of each difference entry

  std::string Bytes() const {
    std::string out;
    for (const std::string& p : pieces) {
      out += p;
    }
    // Zeros fill the gap up to the data region, so the data keeps its offset when a case drops or
    // adds pieces. The header isn't adjusted and goes on describing the unedited archive. The
    // edited pieces must still fit before `dataOffset`, or this would cut them.
    out.resize(header.dataOffset, '\0');
    return out + data;
  }
};

// An archive of `to` = {Uuid(7), 2} holding `entries`, whose extent values
// are given as data region block indices and rewritten to archive blocks, and
// `dataBlks` blocks of data.
Archive Build(std::vector<KOLMFileSysInterval> entries, uint64_t dataBlks,
              uint64_t nextObjId = 30) {
  Archive a;
  // The header is encoded first and holds the metadata size and data offset, so the sizes of all
  // entries are summed before anything is written.
  uint64_t meta = KOLMArchiveHeaderSize + KOLMArchiveTrailerSize;
  for (const KOLMFileSysInterval& e : entries) {
    meta += KOLMArchiveFsEntrySize(e);
  }
  a.header.metadataSize = meta;
  a.header.dataOffset = KOLMArchiveDataOffset(meta, kShift);
  a.header.dataLength = dataBlks * kBlk;
  std::string piece;
  StringWriter w(&piece);
  EXPECT_EQ(KOLMArchiveEncodeHeader(&w, a.header), TSK_OK);
  a.pieces.push_back(piece);
  uint64_t at = KOLMArchiveHeaderSize;
  const KOLMSnapshotCacheKey to{Uuid(7), 2};
  // Taken by value because an extent's value is rewritten below.
  for (KOLMFileSysInterval e : entries) {
    if (e.defined() && KOLMFileSysRcrdWord0::IsExtent(e.start, e.value)) {
      // Data block index 0 becomes archive block 1 when the data starts at offset 4096. The value
      // keeps its 16 bytes, so the size summed earlier still holds.
      e.value =
          KOLMArchiveExtentValue(KOLMFileSysRcrdWord0::Nblks(e.value),
                                 a.header.dataOffset / kBlk + KOLMFileSysRcrdWord0::Pblk(e.value));
    }
    piece.clear();
    EXPECT_EQ(KOLMArchiveEncodeFsEntry(&w, to, e), TSK_OK);
    // The recorded offsets and the header's metadata size rest on the computed size, so it has to
    // match what was really encoded.
    EXPECT_EQ(piece.size(), KOLMArchiveFsEntrySize(e));
    a.entryAt.push_back(at);
    at += piece.size();
    a.pieces.push_back(piece);
  }
  piece.clear();
  EXPECT_EQ(KOLMArchiveEncodeSnapEntry(&w, SnapInfo(nextObjId)), TSK_OK);
  EXPECT_EQ(piece.size(), KOLMArchiveSnapEntrySize);
  a.pieces.push_back(piece);
  piece.clear();
  EXPECT_EQ(KOLMArchiveEncodeEnd(&w), TSK_OK);
  a.pieces.push_back(piece);
  for (uint64_t b = 0; b < dataBlks; b++) {
    // Each block is filled with one letter, 'a' for block 0, 'b' for block 1, starting again after
    // 26.
    a.data += std::string(kBlk, static_cast<char>('a' + b % 26));
  }
  return a;
}

// Obj 2's entry naming 20; 20's stat and two-block extent; 21's embedded
// data; a removed range of 22.
Archive Valid(uint64_t nextObjId = 30) {
  // Entries start at 25, 247, 451, 527 and 600, the snapshot entry at 676 and the one-byte end
  // entry at 1380, for 1381 bytes of metadata. The extent uses two of the three data blocks.
  // Object 22 is the highest id, so a `nextObjId` of 22 is enough to make the archive invalid.
  return Build({DirentAt(2, 20, "f"), StatAt(20),
                KOLMFileSysInterval::Defined(KOLMFileSysTreeKey::Make(20, KEY_FILE, 0),
                                             KOLMFileSysRcrdWord0::MakeExtent(2, 0)),
                EmbeddedAt(21, "hello"),
                KOLMFileSysInterval::Range(KOLMFileSysTreeKey::Make(22, KEY_FILE, 0),
                                           KOLMFileSysTreeKey::Make(22, KEY_FILE, 10),
                                           KOLMIntervalStates::UNMAPPED)},
               3, nextObjId);
}

TSK_ReturnStatus Check(const std::string& bytes, KOLMArchiveContents* out,
                       const KOLMArchiveMapped& mapped = {}, std::string* reason = nullptr) {
  // The length is passed to the check as well as to the reader, so a truncated string is seen as a
  // shorter file.
  BufReader reader(bytes.data(), bytes.size());
  return KOLMArchiveCheck(&reader, bytes.size(), kShift, mapped, out, reason);
}

// The header's words start right after its type byte: metadata size at offset 1, data offset at 9,
// data length at 17.
void PutHeaderWord(std::string* bytes, size_t offset, uint64_t v) {
  KOLMStoreLE64(reinterpret_cast<uint8_t*>(bytes->data()) + offset, v);
}

// The buffered writer and reader move the same bytes in any cut of pieces,
// around and across their capacity, and the reader stops at the stream's end.
TEST(ArchiveBufferTest, PiecesOfAnySizeKeepTheBytes) {
  constexpr size_t kCap = 64;
  std::string data;
  for (int i = 0; i < 1000; i++) {
    // The pattern repeats after 256 bytes, so bytes that were lost, doubled or moved by a smaller
    // distance show up in the comparison.
    data.push_back(static_cast<char>(i * 7 + 3));
  }
  // The sizes lie around the capacity of 64: nothing, one less, exact, one more, and two or more
  // buffers at once. The first three add up to exactly 64. The list sums to 591, so it is gone
  // through a second time and the last piece is clipped to fit 1000.
  const std::vector<size_t> cuts = {1, 0, 63, 64, 65, 1, 200, 2, 128, 64, 3};
  std::string out;
  StringWriter inner(&out);
  KOLMArchiveBufferedWriter w(&inner, kCap);
  size_t at = 0;
  for (size_t i = 0; at < data.size(); i++) {
    const size_t n = std::min(cuts[i % cuts.size()], data.size() - at);
    // Starts at a value no piece has, so the test notices if a write, even one of 0 bytes, leaves
    // it unset.
    uint64_t written = 99;
    ASSERT_EQ(w.Write(data.data() + at, n, &written), TSK_OK);
    EXPECT_EQ(written, n);
    at += n;
    // `out` holds what has reached the inner writer, so the difference is what is still buffered.
    EXPECT_LE(at - out.size(), kCap) << "more than the capacity held back";
  }
  // The tail of the data may still be in the buffer; without the flush the comparison could miss
  // it.
  ASSERT_EQ(w.Flush(), TSK_OK);
  EXPECT_EQ(out, data);

  BufReader source(data.data(), data.size());
  KOLMArchiveBufferedReader r(&source, data.size(), kCap);
  std::string back;
  at = 0;
  for (size_t i = 0; at < data.size(); i++) {
    // Starting five places further on gives the reads other boundaries than the writes had.
    const size_t n = std::min(cuts[(i + 5) % cuts.size()], data.size() - at);
    std::string piece(n, '\0');
    ASSERT_EQ(r.Read(piece.data(), n, nullptr), TSK_OK) << "at " << at;
    back += piece;
    at += n;
  }
  EXPECT_EQ(back, data);
  char more = 0;
  uint64_t got = 7;
  // Reading past the stream's end gives `TSK_RETRY` and sets the count to 0, which is why `got`
  // begins at 7.
  EXPECT_EQ(r.Read(&more, 1, &got), TSK_RETRY);
  EXPECT_EQ(got, 0u);
}

TEST(ArchiveFormatTest, IdenticalSnapshotsGiveTheBareLayout) {
  const Archive a = Build({}, 0);
  // 25 bytes of header plus 705 of trailer, the trailer being the snapshot entry of 704 bytes and
  // the end entry of 1.
  EXPECT_EQ(a.header.metadataSize, 730u);
  EXPECT_EQ(a.header.dataOffset, 4096u);
  const std::string bytes = a.Bytes();
  EXPECT_EQ(bytes.size(), 4096u);
  // Type byte 4 opens the header. Offset 25, the first byte after it, holds the snapshot entry's
  // type 2, and offset 729, the last metadata byte, the end entry's 7.
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 4);
  EXPECT_EQ(KOLMLoadLE64(reinterpret_cast<const uint8_t*>(bytes.data()) + 1), 730u);
  EXPECT_EQ(KOLMLoadLE64(reinterpret_cast<const uint8_t*>(bytes.data()) + 9), 4096u);
  EXPECT_EQ(KOLMLoadLE64(reinterpret_cast<const uint8_t*>(bytes.data()) + 17), 0u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[25]), 2);
  EXPECT_EQ(static_cast<uint8_t>(bytes[729]), 7);
  KOLMArchiveContents c;
  ASSERT_EQ(Check(bytes, &c), TSK_OK);
  EXPECT_TRUE(c.entries.empty());
  EXPECT_EQ(c.snapshot.nextObjId, 30u);
  EXPECT_EQ(c.snapshot.numBlks, 9);
  EXPECT_EQ(c.snapshot.volUUID, Uuid(7));
}

// Access counts sit under the holder's id, far past nextObjId, and travel.
TEST(ArchiveFormatTest, AccessCountsOfTheHolderPassTheCheck) {
  // The next object id is 30 here. The holder's own id is exempt from that bound, but the object
  // being counted, 20, is not: a count for object 40 is refused in `DamagedArchivesAreRefused`.
  const Archive a = Build({StatAt(20), AccessCountOf(20)}, 0);
  KOLMArchiveContents c;
  std::string reason;
  ASSERT_EQ(Check(a.Bytes(), &c, {}, &reason), TSK_OK) << reason;
  ASSERT_EQ(c.entries.size(), 2u);
  EXPECT_EQ(c.entries[1].interval.start.objId(), KOLM_ACCESS_COUNT_OBJ_ID);
}

TEST(ArchiveFormatTest, DataOffsetAndEntrySizes) {
  // The results fit the metadata size plus 32, rounded up to a block: 4064 + 32 is exactly 4096,
  // while one byte more takes a second block. With 512-byte blocks, 480 + 32 still fits in one.
  struct Case {
    uint64_t meta;
    uint32_t shift;
    uint64_t offset;
  } cases[] = {{730, 12, 4096}, {4064, 12, 4096}, {4065, 12, 8192},
               {1, 12, 4096},   {730, 9, 1024},   {480, 9, 512}};
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMArchiveDataOffset(c.meta, c.shift), c.offset) << c.meta << " " << c.shift;
  }
  // A defined entry is 60 fixed bytes plus its value. A directory entry's value is 160 bytes, the
  // name and one byte more, so "abc" adds 4.
  EXPECT_EQ(KOLMArchiveFsEntrySize(StatAt(20)), 60u + 144u);
  EXPECT_EQ(KOLMArchiveFsEntrySize(DirentAt(2, 20, "abc")), 60u + 160u + 4u);
  EXPECT_EQ(KOLMArchiveFsEntrySize(EmbeddedAt(21, "hello")), 60u + 8u + 5u);
  // A removed range has no value; its 16-byte end key takes that place, giving 60 + 16.
  EXPECT_EQ(KOLMArchiveFsEntrySize(KOLMFileSysInterval::Range(
                KOLMFileSysTreeKey::Make(5, KEY_STAT, 0), KOLMFileSysTreeKey::Make(5, KEY_STAT, 1),
                KOLMIntervalStates::UNMAPPED)),
            76u);
  // Types without a known value give length 0 instead of an error.
  struct Len {
    uint8_t type;
    uint32_t length;
  } lens[] = {{KEY_STAT, 144},
              {KEY_DIR_PTR, 16},
              {KEY_ACCESS_COUNT, 16},
              {KEY_AV_METADATA, 129},
              {0, 0},
              {8, 0},
              {15, 0}};
  for (const Len& l : lens) {
    EXPECT_EQ(KOLMArchiveValueLength(KOLMFileSysTreeKey::Make(9, l.type, 0), KOLMFileSysTreeVal{}),
              l.length)
        << int{l.type};
  }
  // The first word holds the count shifted left by two, 5 << 2 = 20, and the second the block
  // number as it is.
  const KOLMFileSysTreeVal ext = KOLMArchiveExtentValue(5, 3);
  EXPECT_EQ(KOLMLoadLE64(ext.bytes), 5u << 2);
  EXPECT_EQ(KOLMLoadLE64(ext.bytes + 8), 3u);
  EXPECT_EQ(KOLMArchiveValueLength(KOLMFileSysTreeKey::Make(9, KEY_FILE, 0), ext), 16u);
}

TEST(ArchiveFormatTest, ValidArchiveRoundTrips) {
  const Archive a = Valid();
  const std::string bytes = a.Bytes();
  EXPECT_EQ(a.header.dataOffset, 4096u);
  EXPECT_EQ(bytes.size(), 4096u + 3 * kBlk);
  KOLMArchiveContents c;
  ASSERT_EQ(Check(bytes, &c), TSK_OK);
  EXPECT_EQ(c.header.metadataSize, a.header.metadataSize);
  EXPECT_EQ(c.header.dataLength, 3 * kBlk);
  ASSERT_EQ(c.entries.size(), 5u);
  for (size_t i = 0; i < c.entries.size(); i++) {
    EXPECT_EQ(c.entries[i].offset, a.entryAt[i]);
    EXPECT_EQ(c.entries[i].volume, Uuid(7));
    EXPECT_EQ(c.entries[i].snapId, 2u);
  }
  // Given as data block 0, and read back as archive block 1 because the data region begins at
  // offset 4096.
  EXPECT_EQ(KOLMFileSysRcrdWord0::Pblk(c.entries[2].interval.value), 1u);
  EXPECT_EQ(KOLMFileSysRcrdWord0::Nblks(c.entries[2].interval.value), 2u);
  EXPECT_EQ(c.entries[4].interval.state, KOLMIntervalStates::UNMAPPED);
  EXPECT_EQ(c.entries[4].interval.end.word1(), 10u);
  // Re-encoding the parsed entries gives the same bytes.
  std::string again;
  // Encoding what was parsed shows that the check dropped or changed no field. Padding and data
  // aren't encoded again, so the comparison stops at the metadata size.
  StringWriter w(&again);
  ASSERT_EQ(KOLMArchiveEncodeHeader(&w, c.header), TSK_OK);
  for (const KOLMArchiveEntry& e : c.entries) {
    ASSERT_EQ(KOLMArchiveEncodeFsEntry(&w, {e.volume, e.snapId}, e.interval), TSK_OK);
  }
  ASSERT_EQ(KOLMArchiveEncodeSnapEntry(&w, c.snapshot), TSK_OK);
  ASSERT_EQ(KOLMArchiveEncodeEnd(&w), TSK_OK);
  EXPECT_EQ(again, bytes.substr(0, a.header.metadataSize));
  // A state other than 1 or 3 is never written.
  EXPECT_EQ(
      KOLMArchiveEncodeFsEntry(&w, {Uuid(7), 2},
                               KOLMFileSysInterval::Range(KOLMFileSysTreeKey::Make(22, KEY_FILE, 0),
                                                          KOLMFileSysTreeKey::Make(22, KEY_FILE, 1),
                                                          KOLMIntervalStates::INCOMPLETE)),
      KOLMLogical::KOLMLogRecordCorrupt);
}

TEST(ArchiveFormatTest, KeyOrderAndIntervalEnds) {
  using K = KOLMFileSysTreeKey;
  struct Order {
    K a, b;
    // The sign is the reverse of `strcmp`'s: 1 means that `a` sorts before `b`. Object id decides
    // first, then type, then word1, which is compared unsigned, so 1 comes before 1 << 63.
    int sign;
  } orders[] = {
      {K::Make(2, KEY_STAT, 0), K::Make(3, KEY_STAT, 0), 1},
      {K::Make(3, KEY_STAT, 0), K::Make(2, KEY_AV_METADATA, 9), -1},
      {K::Make(5, KEY_STAT, 7), K::Make(5, KEY_FILE, 0), 1},
      {K::Make(5, KEY_FILE, 1), K::Make(5, KEY_FILE, 0), -1},
      {K::Make(5, KEY_FILE, 4), K::Make(5, KEY_FILE, 4), 0},
      {K::Make(5, KEY_DIRENT, 1), K::Make(5, KEY_DIRENT, uint64_t{1} << 63), 1},
      {K::Make(K::kMaxObjId, KEY_STAT, 0), K::Make(1, KEY_AV_METADATA, ~uint64_t{0}), -1},
  };
  for (const Order& o : orders) {
    EXPECT_EQ(KOLMFileSysTreeKeyCompare(o.a, o.b), o.sign) << o.a << " " << o.b;
    // Swapping the arguments must flip the sign, and equal keys must give 0 both ways.
    EXPECT_EQ(KOLMFileSysTreeKeyCompare(o.b, o.a), -o.sign) << o.a << " " << o.b;
  }
  // An extent ends at its start plus its block count, 4 + 6 = 10, and any other defined record at
  // word1 + 1. A range takes just word1 from its end key: the last case ends in object 12, yet the
  // result stays in object 9 with the start's type.
  struct End {
    KOLMFileSysInterval interval;
    K end;
  } ends[] = {
      {KOLMFileSysInterval::Defined(K::Make(9, KEY_FILE, 4),
                                    KOLMFileSysRcrdWord0::MakeExtent(6, 100)),
       K::Make(9, KEY_FILE, 10)},
      {EmbeddedAt(9, "xy"), K::Make(9, KEY_FILE, 1)},
      {StatAt(9), K::Make(9, KEY_STAT, 1)},
      {DirentAt(9, 20, "n"), K::Make(9, KEY_DIRENT, KOLMNameHashWord(77, 0) + 1)},
      {KOLMFileSysInterval::Range(K::Make(9, KEY_FILE, 3), K::Make(9, KEY_FILE, 8),
                                  KOLMIntervalStates::UNMAPPED),
       K::Make(9, KEY_FILE, 8)},
      {KOLMFileSysInterval::Range(K::Make(9, KEY_STAT, 0), K::Make(12, KEY_DIRENT, 40),
                                  KOLMIntervalStates::UNMAPPED),
       K::Make(9, KEY_STAT, 40)},
  };
  for (const End& e : ends) {
    EXPECT_EQ(KOLMFileSysIntervalEnd(e.interval), e.end) << e.interval.String();
  }
}

// Offset of field `at` of difference entry `i`.
size_t EntryField(const Archive& a, size_t i, size_t at) { return a.entryAt[i] + at; }

// Each case damages one valid archive and expects both a status and a piece of the reason, so a
// refusal on other grounds doesn't count. Within an entry the cases patch the snapshot id at 17,
// the cache key at 25, the start key at 41, the state at 57, the value length at 58, and the value
// or end key at 60.
TEST(ArchiveCheckTest, DamagedArchivesAreRefused) {
  const Archive base = Valid();
  const std::string good = base.Bytes();
  const size_t snapAt = base.header.metadataSize - KOLMArchiveTrailerSize;
  // Edits a copy of the pieces and joins them again. Later metadata moves, while the data region
  // and the header's numbers stay as they were.
  auto withPieces = [&](const std::function<void(std::vector<std::string>*)>& edit) {
    Archive a = base;
    edit(&a.pieces);
    return a.Bytes();
  };
  // Overwrites bytes in place, so the file keeps its length and all other offsets hold.
  auto patched = [&](size_t offset, const std::string& bytes) {
    std::string s = good;
    s.replace(offset, bytes.size(), bytes);
    return s;
  };
  // Low byte first, the order in which the entry stores its value length.
  auto u16 = [](uint16_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
  };
  auto key = [](const KOLMFileSysTreeKey& k) {
    return std::string(reinterpret_cast<const char*>(k.bytes), KOLMFileSysTreeKey::kSize);
  };
  auto header = [&](size_t field, uint64_t v) {
    std::string s = good;
    PutHeaderWord(&s, field, v);
    return s;
  };
  // The extent entry (index 2) with another archive block, keys and count kept.
  auto extentAt = [&](uint64_t nblks, uint64_t fileBlk) {
    // The file is four blocks long, block 0 metadata and 1 to 3 data. Two blocks from 0 start
    // before the data, and two blocks from 3 run past its end.
    const KOLMFileSysTreeVal v = KOLMArchiveExtentValue(nblks, fileBlk);
    return patched(EntryField(base, 2, 60),
                   std::string(reinterpret_cast<const char*>(v.bytes), 16));
  };
  auto withObjId = [&](size_t i, uint64_t objId) {
    std::string s = good;
    KOLMFileSysTreeKey k;
    // Type and word1 are taken from the entry's start key, so the object id is all that changes.
    // Both copies of the key are then replaced, as differing copies would be refused for that
    // reason instead.
    memcpy(k.bytes, s.data() + EntryField(base, i, 41), 16);
    k = KOLMFileSysTreeKey::Make(objId, k.type(), k.word1());
    s.replace(EntryField(base, i, 25), 16, key(k));
    s.replace(EntryField(base, i, 41), 16, key(k));
    return s;
  };
  auto typed = [&](uint8_t type) {
    return withPieces([&](std::vector<std::string>* p) {
      // The odd entry goes in after the header and the first entry, so the parser meets it between
      // good ones. The table expects `TSK_FAILURE` for these types, where other damage gives
      // `TSK_BAD_PARAM`.
      p->insert(p->begin() + 2, std::string(1, static_cast<char>(type)) + std::string(80, '\0'));
    });
  };
  const uint64_t dataEnd = good.size();
  struct Case {
    const char* name;
    std::string bytes;
    TSK_ReturnStatus status;
    const char* reason;
    // Tells whether a byte range of the file is mapped. It is left empty except in the hole case,
    // whose function accepts ranges ending by 8192 and so rejects the extent at 4096 to 12288.
    KOLMArchiveMapped mapped = {};
  };
  // The numbers sit one step off the limit where they can: a metadata size of 1380 leaves out the
  // end entry's single byte, and value lengths of 161 and 163 surround the right 162. The object
  // ids 40 are past the default next id of 30.
  std::vector<Case> cases = {
      {"empty", "", TSK_BAD_PARAM, "empty"},
      {"entry 4 missing", withPieces([](auto* p) { p->erase(p->begin()); }), TSK_BAD_PARAM,
       "no header entry at offset 0"},
      {"entry 4 second", withPieces([](auto* p) { std::swap((*p)[0], (*p)[1]); }), TSK_BAD_PARAM,
       "no header entry at offset 0"},
      {"entry 4 twice", withPieces([](auto* p) { p->insert(p->begin() + 1, (*p)[0]); }),
       TSK_BAD_PARAM, "second header entry at offset 25"},
      {"metadata size past the file", header(1, dataEnd + 1), TSK_BAD_PARAM, "at offset 1"},
      {"metadata size short of the end entry", header(1, base.header.metadataSize - 1),
       TSK_BAD_PARAM, "no end entry within the metadata size"},
      {"data offset not aligned", header(9, 4097), TSK_BAD_PARAM, "at offset 9"},
      {"data length disagrees", header(17, 2 * kBlk), TSK_BAD_PARAM, "at offset 17"},
      {"entry type 1", typed(1), TSK_FAILURE, "unexpected type 1"},
      {"entry type 3", typed(3), TSK_FAILURE, "unexpected type 3"},
      {"entry type 5", typed(5), TSK_FAILURE, "unexpected type 5"},
      {"entry type 6", typed(6), TSK_FAILURE, "unexpected type 6"},
      {"entry type 200", typed(200), TSK_FAILURE, "unexpected type 200"},
      {"state 2", patched(EntryField(base, 4, 57), "\x02"), TSK_BAD_PARAM, "entry state 2"},
      {"value one byte short", patched(EntryField(base, 0, 58), u16(160 + 2 - 1)), TSK_BAD_PARAM,
       "malformed entry"},
      {"value one byte long", patched(EntryField(base, 0, 58), u16(160 + 2 + 1)), TSK_BAD_PARAM,
       "malformed entry"},
      {"stat of 143 bytes", withPieces([](auto* p) {
         // Piece 2 is the stat entry. Its length field becomes 143 (0x8f) and its last byte is
         // dropped, so the two agree and the fault is the size itself, 144 being required.
         std::string& s = (*p)[2];
         s.replace(58, 2, std::string{'\x8f', '\0'});
         s.pop_back();
       }),
       TSK_BAD_PARAM, "malformed entry"},
      {"extent past the data region", extentAt(2, 1 + 2), TSK_BAD_PARAM,
       "extent outside the data region"},
      {"extent before the data region", extentAt(2, 0), TSK_BAD_PARAM,
       "extent outside the data region"},
      {"hole in the data region", good, TSK_BAD_PARAM, "extent over a hole",
       [](uint64_t off, uint64_t len) { return off + len <= 4096 + kBlk; }},
      {"two type-2 entries", withPieces([&](auto* p) { p->insert(p->end() - 1, (*p)[6]); }),
       TSK_BAD_PARAM, "second snapshot entry"},
      {"no end entry", withPieces([](auto* p) { p->pop_back(); }), TSK_BAD_PARAM, "no end entry"},
      {"end entry only", withPieces([](auto* p) { p->erase(p->begin() + 1, p->end() - 1); }),
       TSK_BAD_PARAM, "end entry without a snapshot entry"},
      {"object id 0", withObjId(1, 0), TSK_BAD_PARAM, "object id 0"},
      {"entry naming object id 0", patched(EntryField(base, 0, 60), std::string(8, '\0')),
       TSK_BAD_PARAM, "entry names object id 0"},
      {"entry naming an object past nextObjId", Build({DirentAt(2, 40, "f")}, 0).Bytes(),
       TSK_BAD_PARAM, "entry names object id 40"},
      {"object id past nextObjId", Valid(22).Bytes(), TSK_BAD_PARAM, "past the next object id 22"},
      {"access count of an object past nextObjId", Build({AccessCountOf(40)}, 0).Bytes(),
       TSK_BAD_PARAM, "access count of object id 40"},
      {"cache key differs",
       patched(EntryField(base, 1, 25), key(KOLMFileSysTreeKey::Make(3, 1, 0))), TSK_BAD_PARAM,
       "cache key and start key differ"},
      {"entries out of order", withPieces([](auto* p) { std::swap((*p)[1], (*p)[2]); }),
       TSK_BAD_PARAM, "out of key order"},
      {"removed range across objects",
       patched(EntryField(base, 4, 60), key(KOLMFileSysTreeKey::Make(23, KEY_FILE, 10))),
       TSK_BAD_PARAM, "not inside one object"},
      {"removed range ending at its start",
       patched(EntryField(base, 4, 60), key(KOLMFileSysTreeKey::Make(22, KEY_FILE, 0))),
       TSK_BAD_PARAM, "not inside one object"},
      {"entry of another snapshot", patched(EntryField(base, 3, 17), std::string(1, '\x05')),
       TSK_BAD_PARAM, "entry of another snapshot"},
      {"snapshot entry of state 3", patched(snapAt + 65, "\x03"), TSK_BAD_PARAM, "malformed entry"},
  };
  // The archive cut at 16 points of its length.
  for (int i = 1; i <= 16; i++) {
    // Dividing by 17 keeps the cuts away from both ends. The first, at 963, falls inside the
    // snapshot entry, the second, at 1927, in the padding, and the last, at 15420, in the data.
    const size_t at = good.size() * i / 17;
    cases.push_back({"cut", good.substr(0, at), TSK_BAD_PARAM, "at offset"});
  }
  // Leaves 1380 bytes, so the header's metadata size of 1381 reaches past the file and the reason
  // points at that field, offset 1.
  cases.push_back({"cut inside the end entry", good.substr(0, base.header.metadataSize - 1),
                   TSK_BAD_PARAM, "at offset 1"});
  for (const Case& c : cases) {
    KOLMArchiveContents out;
    std::string reason;
    EXPECT_EQ(Check(c.bytes, &out, c.mapped, &reason), c.status) << c.name << ": " << reason;
    // A search for a substring lets the table leave out the changing parts of a message, such as
    // offsets.
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
  }
  // The unharmed archive passes, with the stand-in of a fully mapped file too.
  KOLMArchiveContents out;
  EXPECT_EQ(Check(good, &out, [](uint64_t, uint64_t) { return true; }), TSK_OK);
}

// An archive written into a file of the volume and checked through the reader.
class ArchiveFileTest : public FSTest {};

TEST_F(ArchiveFileTest, WrittenArchiveReadsBackAndChecks) {
  uint64_t id = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "archive", KOLM_OBJ_FILE, 0755, &id), TSK_OK);
  // The identical-snapshot archive: one block of metadata.
  const std::string bytes = Build({}, 0).Bytes();
  const std::string* content = &bytes;
  ASSERT_EQ(InSession([&](Session* s) {
              KOLMFSNodeCache::Entry* node = nullptr;
              // The writer works on a node held exclusively by this session, so the file object
              // must exist beforehand.
              TSK_ReturnStatus status = s->FSGetExcl(id, &node, true);
              if (status != TSK_OK) {
                return status;
              }
              KOLMArchiveWriter writer;
              writer.Init(server(), node, s, 0, id);
              // Two pieces, so that the offset moves.
              uint64_t written = 7;
              // The pieces are 100 and 3996 bytes, so the second write begins inside the block the
              // first one used.
              status = writer.Write(content->data(), 100, &written);
              EXPECT_EQ(written, 100u);
              EXPECT_EQ(writer.offset(), 100u);
              if (status == TSK_OK) {
                status = writer.Write(content->data() + 100, content->size() - 100, &written);
              }
              EXPECT_EQ(writer.offset(), content->size());
              // 4096 bytes over two writes must take one block; the second write may not allocate
              // another for the same place.
              EXPECT_EQ(writer.allocatedBlks(), 1);
              if (status == TSK_OK) {
                // The writer just reports how many blocks it allocated. Adding them to the
                // volume's totals is up to its caller and is done here in the same session.
                status = KOLMUpdateSuperBlock(server(), s->curVolume, s->curSnapId, s, 0,
                                              writer.allocatedBlks());
              }
              return status;
            }),
            TSK_OK);
  KOLMArchiveContents out;
  // A new session reads what the first one left behind, and not its working state.
  ASSERT_EQ(InSession([&](Session* s) {
              KOLMFSNodeCache::Entry* node = nullptr;
              TSK_ReturnStatus status = s->FSGetExcl(id, &node, true);
              if (status != TSK_OK) {
                return status;
              }
              KOLMArchiveReader reader;
              reader.Init(server(), id, s, 0);
              return KOLMArchiveCheck(&reader, content->size(), kShift, {}, &out);
            }),
            TSK_OK);
  EXPECT_TRUE(out.entries.empty());
  EXPECT_EQ(out.header.metadataSize, 730u);
  EXPECT_EQ(out.snapshot.nextObjId, 30u);
  // Read back byte for byte.
  std::string back(content->size(), '\0');
  ASSERT_EQ(InSession([&](Session* s) {
              KOLMArchiveReader reader;
              reader.Init(server(), id, s, 0);
              // 25 bytes is exactly the header, so the second read has to continue from a moved
              // offset that is not block aligned.
              TSK_ReturnStatus status = reader.Read(back.data(), 25, nullptr);
              EXPECT_EQ(reader.offset(), 25u);
              if (status == TSK_OK) {
                status = reader.Read(back.data() + 25, back.size() - 25, nullptr);
              }
              return status;
            }),
            TSK_OK);
  EXPECT_EQ(back, *content);
}

}  // namespace
