// Logical-log record payloads: exact sizes, entry order, random caches that
// round-trip and that a decoder written here from the byte layout parses the
// same way, refused entries, encoder write failures, the record printer and
// the FS-cache dump.
#include "kolm/logical/log_record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/logical/vec_writer.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using namespace KOLMLogical;
using FsI = KOLMFileSysInterval;
using RefI = KOLMRefCountInterval;
using VsI = KOLMVolSnapInterval;
using TagI = KOLMTagInterval;

// Sets the two words as they stand; in a record they appear least significant byte first, so
// Uuid(7, 1) becomes 7, seven zeros, 1, seven zeros.
ZARNUUID Uuid(uint64_t w0, uint64_t w1) {
  ZARNUUID u;
  u.words[0] = w0;
  u.words[1] = w1;
  return u;
}
// The sixteen bytes all differ, so a swapped word or byte shows in the printed form that
// PrinterLines checks.
const ZARNUUID kStore = Uuid(0x1122334455667788, 0x99aabbccddeeff00);
const ZARNUUID kVol = Uuid(7, 1);
const ZARNUUID kClient = Uuid(9, 2);

// Each call also holds the encoder to its own size forecast: CacheEncSize must name exactly the
// bytes written. The checks are EXPECT because gtest's ASSERT macros return without a value and
// cannot stand in a function that returns one.
std::vector<uint8_t> Encode(const UnlockedTupleCache& c) {
  VecWriter w;
  Encoder e(&w);
  EXPECT_EQ(e.EncodeCache(c), TSK_OK);
  uint64_t size = 0;
  EXPECT_EQ(Encoder::CacheEncSize(c, &size), TSK_OK);
  EXPECT_EQ(size, w.bytes.size());
  return w.bytes;
}

KOLMFileSysTreeVal StatVal(uint8_t fill) {
  KOLMFileSysTreeVal v;
  memset(v.bytes, fill, KOLMFileSysTreeValStat::kSize);
  return v;
}
// Lays out a directory entry value: the name length, zero included, is a 16-bit word at byte 8,
// and the name starts at byte 160. DirVal(5) is thus a four-letter name and takes 160 + 5 = 165
// bytes.
KOLMFileSysTreeVal DirVal(uint16_t nameLen) {  // with its terminating zero
  KOLMFileSysTreeVal v;
  v.bytes[0] = 42;
  KOLMStoreLE16(v.bytes + 8, nameLen);
  memset(v.bytes + 160, 'a', nameLen - 1);
  return v;
}
// The first word carries the length above two flag bits, and its lowest bit marks embedded data.
// For n = 10 it is 10 << 2 | 1 = 41, and the value takes 8 + 10 = 18 bytes.
KOLMFileSysTreeVal EmbeddedVal(uint64_t n) {
  KOLMFileSysTreeVal v;
  KOLMStoreLE64(v.bytes, n << 2 | 1);
  memset(v.bytes + 8, 'e', n);
  return v;
}

// The interval's own start doubles as the tree key, so the map key and the interval agree. A
// failed ASSERT here leaves only this helper; the calling test goes on with the cache as it is.
void PutFs(UnlockedTupleCache& c, const FsI& i, uint64_t snap = 3) {
  ASSERT_EQ(c.fs.InsertInterval({kVol, snap, i.start}, i, nullptr), TSK_OK);
}
void PutRef(UnlockedTupleCache& c, const RefI& i) {
  ASSERT_EQ(c.ref.InsertInterval({kStore, i.start}, i, nullptr), TSK_OK);
}
void PutVs(UnlockedTupleCache& c, const VsI& i) {
  ASSERT_EQ(c.volSnap.InsertInterval({kStore, i.start}, i, nullptr), TSK_OK);
}
void PutTag(UnlockedTupleCache& c, const TagI& i) {
  ASSERT_EQ(c.tag.InsertInterval({kStore, i.start}, i, nullptr), TSK_OK);
}

FsI Stat(uint64_t obj, uint8_t fill = 1) {
  return FsI::Defined(KOLMFileSysTreeKey::Make(obj, KEY_STAT, 0), StatVal(fill));
}
// A deletion carries no value: the encoder writes the end key in its place. The range is half
// open, so offset 100 is not part of it.
FsI FsGone(uint64_t obj) {
  return FsI::Range(KOLMFileSysTreeKey::Make(obj, KEY_FILE, 0),
                    KOLMFileSysTreeKey::Make(obj, KEY_FILE, 100), FsI::UNMAPPED);
}
RefI RefDelta(uint64_t from, uint64_t len, int64_t count) {
  return RefI::Defined(KOLMRefCountTreeKey::Make(from), KOLMRefCountTreeVal::Make(len, count));
}
// The state is passed as a plain number so that the random test can draw it; it should be a state
// whose entry carries an end key, not DEFINED.
RefI RefRange(uint64_t from, uint64_t to, uint32_t state) {
  return RefI::Range(KOLMRefCountTreeKey::Make(from), KOLMRefCountTreeKey::Make(to), state);
}
// Marks the first and the last byte of the value, so a copy that stops short or starts at the
// wrong place loses one of them. Only the low eight bits of the id go into the first byte.
VsI SnapRecord(uint64_t id) {
  KOLMVolSnapTreeVal v;
  v.bytes[0] = static_cast<uint8_t>(id);
  v.bytes[KOLMVolSnapTreeVal::kSize - 1] = 0xee;
  return VsI::Defined(KOLMVolSnapTreeKey::Make(kVol, true, id), v);
}
TagI TagRecord(uint32_t tag) {
  return TagI::Defined(KOLMTagTreeKey::Make(kClient, tag), KOLMTagTreeVal::Make(TSK_OK, tag, 1));
}

// ---- Sizes and order ----------------------------------------------------------

TEST(LogRecordTest, EmptyCacheIsTenBytes) {
  // What is left with nothing cached is the trailer: type 6 with its eight-byte LSN, then type 7
  // for the end, 9 + 1 = 10 bytes. The second half of the test shows that the LSN goes out least
  // significant byte first.
  UnlockedTupleCache c;
  const std::vector<uint8_t> expect = {6, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_EQ(Encode(c), expect);
  c.maxRootLSN = 0x0102030405060708;
  const std::vector<uint8_t> withLSN = {6, 8, 7, 6, 5, 4, 3, 2, 1, 7};
  EXPECT_EQ(Encode(c), withLSN);
}

// A tree entry is a type byte, the cache key, the interval's start, a state byte, a two-byte
// length, then the value or the end key. For FS that is 1 + 40 + 16 + 1 + 2 = 60 bytes before the
// tail: a stat adds 144 and makes 204, a deletion adds a 16-byte end key and makes 76. The same
// sum gives 36 bytes before a reference's tail, 60 before a tag's and 68 before a volsnap's.
TEST(LogRecordTest, EntrySizes) {
  struct Case {
    const char* name;
    void (*fill)(UnlockedTupleCache&);
    uint64_t size;
  };
  const Case cases[] = {
      {"stat", [](UnlockedTupleCache& c) { PutFs(c, Stat(5)); }, 204},
      {"fs deletion", [](UnlockedTupleCache& c) { PutFs(c, FsGone(5)); }, 76},
      {"file extent",
       [](UnlockedTupleCache& c) {
         PutFs(c, FsI::Defined(KOLMFileSysTreeKey::Make(5, KEY_FILE, 0),
                               KOLMFileSysRcrdWord0::MakeExtent(4, 100)));
       },
       76},
      {"embedded 10",
       [](UnlockedTupleCache& c) {
         PutFs(c, FsI::Defined(KOLMFileSysTreeKey::Make(5, KEY_FILE, 0), EmbeddedVal(10)));
       },
       78},
      {"dirent name 4",
       [](UnlockedTupleCache& c) {
         PutFs(c, FsI::Defined(KOLMFileSysTreeKey::Make(5, KEY_DIRENT, 77), DirVal(5)));
       },
       225},
      {"ref delta", [](UnlockedTupleCache& c) { PutRef(c, RefDelta(10, 3, -1)); }, 52},
      {"ref unmapped", [](UnlockedTupleCache& c) { PutRef(c, RefRange(10, 20, RefI::UNMAPPED)); },
       44},
      {"tag", [](UnlockedTupleCache& c) { PutTag(c, TagRecord(4)); }, 80},
      {"tag range",
       [](UnlockedTupleCache& c) {
         PutTag(c, TagI::Range(KOLMTagTreeKey::Make(kClient, 1), KOLMTagTreeKey::Make(kClient, 9),
                               TagI::UNMAPPED));
       },
       80},
      {"volsnap record", [](UnlockedTupleCache& c) { PutVs(c, SnapRecord(4)); }, 704},
      {"volsnap range",
       [](UnlockedTupleCache& c) {
         PutVs(c, VsI::Range(KOLMVolSnapTreeKey::Make(kVol, true, 1),
                             KOLMVolSnapTreeKey::Make(kVol, true, 5), VsI::UNMAPPED));
       },
       92},
      {"deleted root", [](UnlockedTupleCache& c) { c.deletedRoots = {77}; }, 9},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    UnlockedTupleCache c;
    k.fill(c);
    // Encode always appends the root LSN and the End entry, so their size is added to the entry's
    // own.
    EXPECT_EQ(Encode(c).size(), k.size + kRecordTrailerSize);
  }
}

TEST(LogRecordTest, EntriesGoFsRefTagVolSnapRootsLSNEnd) {
  // The caches are filled in the reverse of the order expected below, so the order in the record
  // can only come from the encoder.
  UnlockedTupleCache c;
  PutVs(c, SnapRecord(2));
  PutTag(c, TagRecord(1));
  PutRef(c, RefDelta(1, 1, 1));
  PutFs(c, Stat(9));
  c.deletedRoots = {4, 6};
  c.maxRootLSN = 12;
  const std::vector<uint8_t> bytes = Encode(c);
  KOLMSequentialReaderWriterNS::BufReader r(bytes.data(), bytes.size());
  Decoder d(&r);
  std::vector<int> types;
  std::vector<uint64_t> words;
  for (;;) {
    EntryType t;
    ASSERT_EQ(d.Decode(&t), TSK_OK);
    types.push_back(t);
    if (t == ENTRY_DELETED_ROOT || t == ENTRY_ROOT_LSN) {
      // Word() belongs to the entry decoded last, so it has to be read before the next Decode.
      words.push_back(d.Word());
    }
    if (t == ENTRY_END) {
      break;
    }
  }
  // The order is not that of the type numbers: tags (3) go before volsnap entries (2).
  EXPECT_EQ(types, (std::vector<int>{0, 1, 3, 2, 5, 5, 6, 7}));
  EXPECT_EQ(words, (std::vector<uint64_t>{4, 6, 12}));
}

// ---- Round trips against a decoder of the byte layout ---------------------------

// One tree entry as the layout describes it, parsed without the library.
struct RawEntry {
  // The defaults stand for fields an entry does not have. A root or LSN entry keeps state -1 and
  // empty keys on both the parsed and the expected side, so all fields can be compared without
  // looking at the type.
  int type = -1;
  std::vector<uint8_t> key, start;
  int state = -1;
  std::vector<uint8_t> tail = {};  // value or end key
  uint64_t word = 0;          // DeletedRoot, RootLSN
};

// Walks the bytes by the layout alone, so that an error shared by the library's encoder and
// decoder still shows. It succeeds only if an End entry is met and is the very last byte; empty
// input, a missing End or bytes after it give false. On failure, out keeps the entries parsed so
// far.
bool ParseRaw(const std::vector<uint8_t>& b, std::vector<RawEntry>* out) {
  // Indexed by entry type: FS, reference, volsnap, tag. A key is a 16-byte UUID and the tree key,
  // with the snapshot id between them for FS: 16 + 8 + 16 = 40, 16 + 8 = 24, 16 + 24 = 40, 16 + 20
  // = 36.
  static const size_t keyLen[4] = {40, 24, 40, 36};
  static const size_t startLen[4] = {16, 8, 24, 20};
  size_t p = 0;
  // Copies the next n bytes and moves on, or leaves both the position and the vector alone when
  // fewer than n are left.
  auto take = [&](size_t n, std::vector<uint8_t>* v) {
    if (p + n > b.size()) {
      return false;
    }
    v->assign(b.begin() + p, b.begin() + p + n);
    p += n;
    return true;
  };
  while (p < b.size()) {
    RawEntry e;
    e.type = b[p++];
    if (e.type <= 3) {
      std::vector<uint8_t> st, len;
      if (!take(keyLen[e.type], &e.key) || !take(startLen[e.type], &e.start) || !take(1, &st) ||
          !take(2, &len)) {
        return false;
      }
      e.state = st[0];
      // The length is little endian: bytes 0xa5, 0x00 mean a tail of 165 bytes.
      if (!take(len[0] | len[1] << 8, &e.tail)) {
        return false;
      }
    } else if (e.type == 5 || e.type == 6) {
      std::vector<uint8_t> w;
      if (!take(8, &w)) {
        return false;
      }
      // Goes from the last byte to the first because the word is stored little endian and each
      // step shifts the earlier bytes up.
      for (int i = 7; i >= 0; i--) {
        e.word = e.word << 8 | w[i];
      }
    } else if (e.type != 7) {
      // Type 4 and the types above 7 end here; this parser knows no layout for them.
      return false;
    }
    out->push_back(e);
    if (e.type == 7) {
      return p == b.size();
    }
  }
  return false;
}

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const auto* c = static_cast<const uint8_t*>(p);
  return {c, c + n};
}
std::vector<uint8_t> UuidBytes(const ZARNUUID& u) {
  std::vector<uint8_t> v(16);
  for (int i = 0; i < 8; i++) {
    v[i] = static_cast<uint8_t>(u.words[0] >> (8 * i));
    v[8 + i] = static_cast<uint8_t>(u.words[1] >> (8 * i));
  }
  return v;
}
// Takes its first argument by value, so calls nest without changing their inputs. std::begin and
// std::end let the second be a vector or the plain byte array of a tree key.
template <typename T>
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const T& b) {
  a.insert(a.end(), std::begin(b), std::end(b));
  return a;
}

// Works out a value's length from its key type and its own bytes, apart from the library. An odd
// first byte in a file value means embedded data: 41 gives 8 + (41 >> 2) = 18 bytes, while an
// extent is a fixed 16. For a name, the top bit of the length word is masked off as not being part
// of the length.
size_t FsValueLen(const FsI& i) {
  const uint8_t* v = i.value.bytes;
  switch (i.start.type()) {
    case KEY_STAT:
      return 144;
    case KEY_FILE:
      return (v[0] & 1) ? 8 + (KOLMLoadLE64(v) >> 2) : 16;
    case KEY_DIRENT:
      return 160 + ((v[8] | v[9] << 8) & 0x7fff);
    default:
      return 0;
  }
}

// The parameter is the seed of the random generator, so a failing case can be run again by its
// number.
class RandomCaches : public ::testing::TestWithParam<int> {};

TEST_P(RandomCaches, RoundTripAndLayout) {
  std::mt19937_64 rng(GetParam());
  UnlockedTupleCache c;
  const int n = 1 + static_cast<int>(rng() % 40);
  for (int i = 0; i < n; i++) {
    const uint64_t obj = 1 + rng() % 50;
    switch (rng() % 9) {
      case 0:
        PutFs(c, Stat(obj, static_cast<uint8_t>(rng())), 1 + rng() % 3);
        break;
      case 1:
        // The length runs from 2 to 256, that is names of 1 to 255 letters and the zero. The
        // longest value is 160 + 256 = 416 bytes.
        PutFs(c, FsI::Defined(KOLMFileSysTreeKey::Make(obj, KEY_DIRENT, rng() >> 1),
                              DirVal(static_cast<uint16_t>(2 + rng() % 255))));
        break;
      case 2:
        // From 0 to 408 bytes of data, so empty data is covered and the longest value is 8 + 408 =
        // 416 bytes, the same as for the longest name.
        PutFs(c, FsI::Defined(KOLMFileSysTreeKey::Make(obj, KEY_FILE, 0),
                              EmbeddedVal(rng() % 409)));
        break;
      case 3: {
        const uint64_t at = rng() % 1000;
        PutFs(c, FsI::Defined(KOLMFileSysTreeKey::Make(obj, KEY_FILE, at),
                              KOLMFileSysRcrdWord0::MakeExtent(1 + rng() % 8, rng() % 100000)));
        break;
      }
      case 4:
        PutFs(c, FsGone(obj));
        break;
      case 5: {
        const uint64_t at = rng() % 10000;
        if (rng() % 2) {
          // Counts run from -3 to 3, zero included.
          PutRef(c, RefDelta(at, 1 + rng() % 9, static_cast<int64_t>(rng() % 7) - 3));
        } else {
          // The end is 1 to 9 past the start, so the range is never empty. The state is 2 or 3; 4
          // is already refused by the decoder.
          PutRef(c, RefRange(at, at + 1 + rng() % 9, 2 + rng() % 2));
        }
        break;
      }
      case 6:
        PutVs(c, SnapRecord(1 + rng() % 100));
        break;
      case 7:
        PutTag(c, TagRecord(static_cast<uint32_t>(rng() % 65536)));
        break;
      default:
        c.deletedRoots.push_back(rng() % 1000);
        break;
    }
  }
  c.maxRootLSN = rng();
  const std::vector<uint8_t> bytes = Encode(c);

  // What the layout says the bytes hold, built from the cache's maps.
  std::vector<RawEntry> expect;
  // The expectation is read from the maps and not from the calls above, so keys drawn twice or
  // ranges that overlap need no prediction here. The loops must follow the encoder's order: FS,
  // reference, tag, volsnap, roots, LSN, End.
  for (const auto& [k, e] : c.fs.map()) {
    RawEntry r{0, Cat(Cat(UuidBytes(k.volume), Bytes(&k.snapId, 8)), k.treeKey.bytes),
               Bytes(e.interval.start.bytes, 16), static_cast<int>(e.interval.state)};
    r.tail = e.interval.defined() ? Bytes(e.interval.value.bytes, FsValueLen(e.interval))
                                  : Bytes(e.interval.end.bytes, 16);
    expect.push_back(r);
  }
  for (const auto& [k, e] : c.ref.map()) {
    RawEntry r{1, Cat(UuidBytes(k.store), k.treeKey.bytes), Bytes(e.interval.start.bytes, 8),
               static_cast<int>(e.interval.state)};
    r.tail = e.interval.defined() ? Bytes(e.interval.value.bytes, 16) : Bytes(e.interval.end.bytes, 8);
    expect.push_back(r);
  }
  for (const auto& [k, e] : c.tag.map()) {
    RawEntry r{3, Cat(UuidBytes(k.store), k.treeKey.bytes), Bytes(e.interval.start.bytes, 20),
               static_cast<int>(e.interval.state)};
    r.tail = e.interval.defined() ? Bytes(e.interval.value.bytes, 20) : Bytes(e.interval.end.bytes, 20);
    expect.push_back(r);
  }
  for (const auto& [k, e] : c.volSnap.map()) {
    RawEntry r{2, Cat(UuidBytes(k.store), k.treeKey.bytes), Bytes(e.interval.start.bytes, 24),
               static_cast<int>(e.interval.state)};
    r.tail =
        e.interval.defined() ? Bytes(e.interval.value.bytes, 636) : Bytes(e.interval.end.bytes, 24);
    expect.push_back(r);
  }
  for (const uint64_t root : c.deletedRoots) {
    RawEntry r;
    r.type = 5;
    r.word = root;
    expect.push_back(r);
  }
  RawEntry lsn;
  lsn.type = 6;
  lsn.word = c.maxRootLSN;
  expect.push_back(lsn);
  RawEntry end;
  end.type = 7;
  expect.push_back(end);

  std::vector<RawEntry> raw;
  ASSERT_TRUE(ParseRaw(bytes, &raw));
  // Must stop the test on a mismatch, since the loop indexes both vectors by the same i.
  ASSERT_EQ(raw.size(), expect.size());
  for (size_t i = 0; i < raw.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(raw[i].type, expect[i].type);
    EXPECT_EQ(raw[i].key, expect[i].key);
    EXPECT_EQ(raw[i].start, expect[i].start);
    EXPECT_EQ(raw[i].state, expect[i].state);
    EXPECT_EQ(raw[i].tail, expect[i].tail);
    EXPECT_EQ(raw[i].word, expect[i].word);
  }

  // The library's decoder gives back every entry of the cache, in order.
  KOLMSequentialReaderWriterNS::BufReader reader(bytes.data(), bytes.size());
  Decoder d(&reader);
  UnlockedTupleCache back;
  for (;;) {
    EntryType t;
    ASSERT_EQ(d.Decode(&t), TSK_OK);
    // Tested ahead of the switch because a break inside the switch would leave only the switch and
    // the loop would read on past the end.
    if (t == ENTRY_END) {
      break;
    }
    switch (t) {
      case ENTRY_FS:
        // Entries go straight into the maps, not through InsertInterval, so the cache holds just
        // what was decoded. emplace ignores a key that is already there; a repeated key would show
        // in the comparison of bytes and sizes below.
        back.fs.map().emplace(d.fsEntry().key, KOLMFSExtentCache::Entry{d.fsEntry().interval});
        break;
      case ENTRY_REF:
        back.ref.map().emplace(d.refEntry().key, KOLMRefExtentCache::Entry{d.refEntry().interval});
        break;
      case ENTRY_VOLSNAP:
        back.volSnap.map().emplace(d.volSnapEntry().key,
                                   KOLMVolSnapExtentCache::Entry{d.volSnapEntry().interval});
        break;
      case ENTRY_TAG:
        back.tag.map().emplace(d.tagEntry().key, KOLMTagExtentCache::Entry{d.tagEntry().interval});
        break;
      case ENTRY_DELETED_ROOT:
        back.deletedRoots.push_back(d.Word());
        break;
      case ENTRY_ROOT_LSN:
        back.maxRootLSN = d.Word();
        break;
      default:
        FAIL() << "type " << int(t);
    }
  }
  EXPECT_EQ(Encode(back), bytes);
  EXPECT_EQ(back.deletedRoots, c.deletedRoots);
  EXPECT_EQ(back.fs.size(), c.fs.size());
  EXPECT_EQ(back.ref.size(), c.ref.size());
  EXPECT_EQ(back.volSnap.size(), c.volSnap.size());
  EXPECT_EQ(back.tag.size(), c.tag.size());
}

// The end of Range is exclusive: the seeds are 1 to 40.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomCaches, ::testing::Range(1, 41));

// ---- Refused records ------------------------------------------------------------

std::vector<uint8_t> OneEntry(void (*fill)(UnlockedTupleCache&)) {
  UnlockedTupleCache c;
  fill(c);
  return Encode(c);
}

// The offsets follow from the layout. In an FS entry the state is at 1 + 40 + 16 = 57, the length
// at 58 and 59 and the value from 60; in a reference entry the state is at 1 + 24 + 8 = 33 and the
// length at 34.
TEST(LogRecordTest, BadEntriesAreRefused) {
  const std::vector<uint8_t> stat = OneEntry([](UnlockedTupleCache& c) { PutFs(c, Stat(5)); });
  const std::vector<uint8_t> ref =
      OneEntry([](UnlockedTupleCache& c) { PutRef(c, RefDelta(10, 3, 1)); });
  const std::vector<uint8_t> gone = OneEntry([](UnlockedTupleCache& c) { PutFs(c, FsGone(5)); });
  const std::vector<uint8_t> dir = OneEntry([](UnlockedTupleCache& c) {
    PutFs(c, FsI::Defined(KOLMFileSysTreeKey::Make(5, KEY_DIRENT, 77), DirVal(5)));
  });
  // Works on a copy, so the calls can nest and the good records stay as they are for the other
  // cases.
  auto with = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    TSK_ReturnStatus status;
  };
  // Bytes that contradict the layout are corrupt, while bytes that merely run out are incomplete.
  // The length 0x01a1 is 417, one more than the 416 bytes of the longest name or embedded value.
  // In the name case the entry still says 165 bytes, but the changed name length asks for 160 + 6
  // = 166. Cutting at 20 leaves 19 of the 40 key bytes, cutting at 150 leaves 90 of the 144 value
  // bytes.
  const Case cases[] = {
      {"state 4", with(stat, 57, 4), KOLMLogRecordCorrupt},
      {"state 255", with(ref, 33, 255), KOLMLogRecordCorrupt},
      {"stat one byte short", with(stat, 58, 143), KOLMLogRecordCorrupt},
      {"ref value of 15", with(ref, 34, 15), KOLMLogRecordCorrupt},
      {"ref value of 0", with(ref, 34, 0), KOLMLogRecordCorrupt},
      {"end key of 15", with(gone, 58, 15), KOLMLogRecordCorrupt},
      {"length past the largest record", with(with(stat, 58, 0xa1), 59, 1), KOLMLogRecordCorrupt},
      {"length of 64k", with(with(stat, 58, 0xff), 59, 0xff), KOLMLogRecordCorrupt},
      {"name length disagrees", with(dir, 60 + 8, 6), KOLMLogRecordCorrupt},
      {"unknown type", with(stat, 0, 9), KOLMLogRecordUnknownType},
      {"cut in the key", std::vector<uint8_t>(stat.begin(), stat.begin() + 20), TSK_INCOMPLETE},
      {"cut in the value", std::vector<uint8_t>(stat.begin(), stat.begin() + 150), TSK_INCOMPLETE},
      {"empty", {}, TSK_INCOMPLETE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    KOLMSequentialReaderWriterNS::BufReader r(k.bytes.data(), k.bytes.size());
    // A new decoder for each case, so an entry area filled by an earlier case cannot hide or fake
    // a result.
    Decoder d(&r);
    EntryType t;
    EXPECT_EQ(d.Decode(&t), k.status);
    // Nothing of the bad entry reached the decoder's entry area.
    EXPECT_EQ(d.fsEntry().interval.state, FsI::UNDEFINED);
    EXPECT_EQ(d.refEntry().interval.state, RefI::UNDEFINED);
  }
  // A generic entry is read and kept.
  std::vector<uint8_t> generic(25, 0xab);
  // A generic entry has no length field: the type byte is followed by a fixed 24 bytes, which
  // buffer() returns without the type.
  generic[0] = ENTRY_GENERIC;
  KOLMSequentialReaderWriterNS::BufReader r(generic.data(), generic.size());
  Decoder d(&r);
  EntryType t;
  EXPECT_EQ(d.Decode(&t), TSK_OK);
  EXPECT_EQ(t, ENTRY_GENERIC);
  EXPECT_EQ(d.buffer(), std::vector<uint8_t>(24, 0xab));
}

TEST(LogRecordTest, EncoderStopsAtTheFirstFailedWrite) {
  UnlockedTupleCache c;
  PutFs(c, Stat(5));
  PutRef(c, RefDelta(1, 1, 1));
  // The whole record takes 204 + 52 + 10 = 266 bytes, so every limit is too small. They fall
  // before the first byte, after the type, inside the stat's header, exactly after the stat,
  // inside the reference entry and exactly before the trailer.
  for (uint64_t limit : {0, 1, 59, 204, 230, 256}) {
    SCOPED_TRACE(limit);
    LogCapture log;
    VecWriter w(limit);
    Encoder e(&w);
    EXPECT_EQ(e.EncodeCache(c), TSK_NO_SPACE);
    EXPECT_LE(w.bytes.size(), limit);
    EXPECT_TRUE(LogCapture::Contains("LOGTXN: Failed to encode cache: "));
  }
}

TEST(LogRecordTest, ImpossibleFsValueIsNotEncoded) {
  UnlockedTupleCache c;
  KOLMFileSysTreeVal v;
  KOLMStoreLE16(v.bytes + 8, 0x7fff);  // a name far past the largest record
  // Placed in the map directly, to test the encoder's own check and not that of InsertInterval.
  // The name length asks for 160 + 32767 = 32927 bytes, far above 416.
  c.fs.map().emplace(KOLMFSCacheNS::Key{kVol, 3, KOLMFileSysTreeKey::Make(1, KEY_DIRENT, 0)},
                     KOLMFSExtentCache::Entry{
                         FsI::Defined(KOLMFileSysTreeKey::Make(1, KEY_DIRENT, 0), v)});
  VecWriter w;
  Encoder e(&w);
  EXPECT_EQ(e.EncodeCache(c), KOLMLogRecordCorrupt);
  // The value is checked before anything of its entry is written, even the type byte.
  EXPECT_TRUE(w.bytes.empty());
}

// ---- Printing -----------------------------------------------------------------

std::vector<std::string> Lines(const std::function<void(FILE*)>& print) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  print(f);
  // open_memstream settles buf and len only on a flush or close, so the stream is closed before
  // they are read. The buffer then belongs to the caller and is freed once the string has its
  // copy.
  fclose(f);
  std::vector<std::string> out;
  std::string s(buf, len);
  free(buf);
  size_t p = 0;
  while (p < s.size()) {
    const size_t nl = s.find('\n', p);
    out.push_back(s.substr(p, nl - p));
    p = nl == std::string::npos ? s.size() : nl + 1;
  }
  return out;
}

TEST(LogRecordTest, PrinterLines) {
  UnlockedTupleCache c;
  PutFs(c, FsGone(5), 12);
  PutRef(c, RefDelta(10, 2, 1));
  PutVs(c, SnapRecord(4));
  PutTag(c, TagRecord(513));
  c.deletedRoots = {77};
  c.maxRootLSN = 9;
  // The record numbers expected below count entries in encoded order, roots and LSN included. End
  // prints no line.
  const std::vector<uint8_t> bytes = Encode(c);
  const std::string store = KOLMUUIDText(kStore).text;
  const std::string vol = KOLMUUIDText(kVol).text;
  const std::string client = KOLMUUIDText(kClient).text;
  EXPECT_EQ(store, "88776655-4433-2211-00ff-eeddccbbaa99");  // bytes in order
  const std::vector<std::string> expect = {
      "txn 3 rec 0 FileSys key:[vol=" + vol + ", ss=12]," +
          (std::ostringstream() << KOLMFileSysTreeKey::Make(5, KEY_FILE, 0)).str() +
          " interval:" + FsGone(5).String(),
      "txn 3 rec 1 RefCount key:" + store + ",10 interval:<10,DEFINED,2,1>",
      "txn 3 rec 2 Tag key:" + store + "," + client + ",513 interval:" + TagRecord(513).String(),
      "txn 3 rec 3 VolSnap key:" + store + "," + vol + ",1,4 interval:" + SnapRecord(4).String(),
      "txn 3 rec 4 DeletedRoot: 77",
      "txn 3 rec 5 RootLSN: 9",
  };
  EXPECT_EQ(Lines([&](FILE* f) { PrintLogRecord(f, 3, bytes.data(), bytes.size()); }), expect);

  // Without its End entry the record ends with the decode-error line.
  std::vector<std::string> cut =
      Lines([&](FILE* f) { PrintLogRecord(f, 3, bytes.data(), bytes.size() - 1); });
  ASSERT_EQ(cut.size(), expect.size() + 1);
  EXPECT_EQ(cut.back(), "txn 3 decode error " + std::to_string(static_cast<int>(TSK_INCOMPLETE)) +
                            " (" + TSK_ReturnStatusToString(TSK_INCOMPLETE) + ")");
  // Cut inside the first entry: only the error line.
  cut = Lines([&](FILE* f) { PrintLogRecord(f, 0, bytes.data(), 30); });
  ASSERT_EQ(cut.size(), 1u);
  // rfind with position 0 can match only at the start, which makes this a test of the prefix.
  EXPECT_EQ(cut[0].rfind("txn 0 decode error ", 0), 0u);
}

TEST(LogRecordTest, DumpFSCache) {
  // Two intervals in snapshot 1 and one in snapshot 2 show that the heading is printed once per
  // snapshot and not once per entry. Ranges print as half open with their state, a defined entry
  // as key and value.
  UnlockedTupleCache c;
  PutFs(c, FsGone(5), 1);
  PutFs(c, FsI::Range(KOLMFileSysTreeKey::Make(6, KEY_DIRENT, KOLMNameHashWord(0x1ab, 7)),
                      KOLMFileSysTreeKey::Make(6, KEY_DIRENT, KOLMNameHashWord(0x1ab, 9)),
                      FsI::INCOMPLETE),
        1);
  PutFs(c, Stat(9), 2);
  const std::string vol = KOLMUUIDText(kVol).text;
  KOLMFileSysTreeValPair pair{Stat(9).start, Stat(9).value};
  const std::vector<std::string> expect = {
      "[vol=" + vol + ", ss=1]:",
      "  [(5,KEY_FILE,0), (5,KEY_FILE,100)): UNMAPPED",
      "  [(6,KEY_DIRENT,0x1ab7), (6,KEY_DIRENT,0x1ab9)): INCOMPLETE",
      "[vol=" + vol + ", ss=2]:",
      "  (9,KEY_STAT,0) -> " + (std::ostringstream() << pair).str(),
  };
  EXPECT_EQ(Lines([&](FILE* f) { DumpFSCache(c.fs, f); }), expect);
}

}  // namespace
