// Directory reads: "." and ".." with their offsets, the hidden ".kolm",
// reads continued by cookies and the 128-entry limit of the plain format, the
// plain buffer through the 9P codec's RREADDIR, capacities that stop a read,
// hiding "default", entries without a stat record, the plus format with its
// attributes and end byte, and the snapshot-name set form with the registry.
#include "kolm/fs/readdir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/fs/fs_context.h"
#include "kolm/p9/wire/p9_codec.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using Session = KOLMLogical::Session;

// One entry as a reader of either format sees it.
struct Seen {
  // Both formats open an entry with the same 22 bytes: qid path at 0, qid version at 8, qid type
  // at 12, offset at 13 and POSIX type at 21. The offset is the cookie that resumes the listing
  // after this entry.
  uint64_t qidPath = 0;
  uint32_t qidVersion = 0;
  uint8_t qidType = 0;
  uint64_t offset = 0;
  uint8_t posix = 0;
  std::string name;
  // A nonzero value means the entry ends right after this field, with no attribute block following
  // it.
  uint32_t err = 0;      // plus
  bool hasAttr = false;  // plus
  P9ObjectAttr attr{};   // plus, when hasAttr
};

// Decodes the fixed head that plain and plus share, so p needs 22 readable bytes. The fields are
// unaligned (the offset starts at byte 13), which is why they go through the load helpers and not
// a struct cast. What follows byte 22 differs by format and is left to the caller.
void ReadHead(const uint8_t* p, Seen* e) {
  e->qidPath = KOLMLoadLE64(p);
  e->qidVersion = KOLMLoadLE32(p + 8);
  e->qidType = p[12];
  e->offset = KOLMLoadLE64(p + 13);
  e->posix = p[21];
}

// A read's outcome: status, the reply and its entries.
struct Read {
  TSK_ReturnStatus status = TSK_OK;
  KOLMReadDirReply reply;
  std::vector<Seen> entries;
  uint32_t headerBytes = 0;  // plain
  bool endByte = false;      // plus
  std::vector<uint8_t> buffer;
};

// Keeps listing order and repeated names, so a comparison with a vector also checks order and
// duplicates. Tests that turn the result into a set have to compare the sizes separately.
std::vector<std::string> Names(const Read& r) {
  std::vector<std::string> out;
  for (const Seen& e : r.entries) {
    out.push_back(e.name);
  }
  return out;
}

// In the plain format the reply's used is a byte account, not a position in the buffer. It starts
// at 4 and grows by KOLM_READDIR_SLOT_STRIDE per entry, while the slots themselves lie after the
// header at multiples of KOLM_READDIR_SLOT_SIZE.
constexpr uint32_t kPlainStart = 4;  // bytes used as the 9P readdir starts a reply
// Bytes 0 to 3 hold the entry count, byte 4 belongs to the caller and byte 5 is the end byte. Here
// used is a real buffer position, since entries are packed straight after these six bytes.
constexpr uint32_t kPlusStart = 6;   // the plus buffer's header
constexpr size_t kPlainBufferSize = sizeof(P9CmdRReaddir);

class ReadDirTest : public FSTest {
 protected:
  // Reads a directory in the plain format and decodes each fixed-size slot. The capacity only
  // limits the reply's accounting; the buffer keeps its full size whatever capacity is passed. A
  // non-null snapIds selects the set form, even when the set is empty.
  Read ReadPlain(uint64_t dir, uint64_t cookie, uint32_t capacity = 65536, bool hideDefault = false,
                 const std::set<uint64_t>* snapIds = nullptr) {
    Read r;
    // The slots start out as 0xee so that the padding check below sees any byte the read left
    // unwritten. The header has to be zeroed, because the entry count is taken from it even when
    // the read adds nothing.
    r.buffer.assign(kPlainBufferSize, 0xee);
    std::memset(r.buffer.data(), 0, KOLM_READDIR_HEADER_SIZE);
    r.reply.capacity = capacity;
    r.reply.used = kPlainStart;
    r.reply.plus = false;
    r.reply.buffer = r.buffer.data();
    r.status = InSession([&](Session* s) {
      return KOLMReadDir(s, dir, cookie, server(), &r.reply, hideDefault, snapIds);
    });
    r.headerBytes = KOLMLoadLE32(r.buffer.data());
    // The header's first word counts bytes and its second counts entries. With no entries the loop
    // is skipped and the result is an empty list.
    const uint32_t n = KOLMLoadLE32(r.buffer.data() + 4);
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t* p = r.buffer.data() + KOLM_READDIR_HEADER_SIZE + KOLM_READDIR_SLOT_SIZE * i;
      Seen e;
      ReadHead(p, &e);
      const char* name = reinterpret_cast<const char*>(p + 22);
      // The length is bounded at 256, so a name without a terminator cannot make the helper run on
      // through the rest of the buffer.
      e.name.assign(name, strnlen(name, 256));
      // The slot is NUL-padded.
      for (size_t k = 22 + e.name.size(); k < KOLM_READDIR_SLOT_SIZE; k++) {
        EXPECT_EQ(p[k], 0) << e.name << " byte " << k;
      }
      r.entries.push_back(e);
    }
    return r;
  }

  // Reads in the plus format, where entries vary in length and must be walked from the first. The
  // buffer is exactly capacity bytes, so capacity must cover at least the six header bytes that
  // are touched here before and after the read.
  Read ReadPlus(uint64_t dir, uint64_t cookie, uint32_t capacity = 1 << 20,
                bool hideDefault = false, const std::set<uint64_t>* snapIds = nullptr) {
    Read r;
    r.buffer.assign(capacity, 0);
    // The caller's byte is set to a nonzero value so that a test can tell whether the read left it
    // alone.
    r.buffer[4] = 1;
    r.reply.capacity = capacity;
    r.reply.used = kPlusStart;
    r.reply.plus = true;
    r.reply.buffer = r.buffer.data();
    r.status = InSession([&](Session* s) {
      return KOLMReadDir(s, dir, cookie, server(), &r.reply, hideDefault, snapIds);
    });
    r.endByte = r.buffer[5] == 1;
    const uint32_t n = KOLMLoadLE32(r.buffer.data());
    size_t at = kPlusStart;
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t* p = r.buffer.data() + at;
      Seen e;
      ReadHead(p, &e);
      const uint16_t len = KOLMLoadLE16(p + 22);
      e.name.assign(reinterpret_cast<const char*>(p + 24), len);
      e.err = KOLMLoadLE32(p + 24 + len);
      // 28 is the 22-byte head, two bytes of name length and four of error code; the name sits
      // between the last two. An entry with an error stops here: "lost" takes 32 bytes.
      at += 28 + len;
      if (e.err == 0) {
        const uint8_t* a = p + 28 + len;
        e.hasAttr = true;
        e.attr.mode = KOLMLoadLE32(a);
        e.attr.uid = KOLMLoadLE32(a + 4);
        e.attr.gid = KOLMLoadLE32(a + 8);
        // The attribute block is three 32-bit values and then fifteen 64-bit ones, 12 + 15 * 8 =
        // 132 bytes. An entry with attributes thus takes 160 bytes plus its name: 161 for "." and
        // 166 for "a-name". The index of each word below is its place on the wire, so the order of
        // these assignments matters.
        uint64_t w[15];
        for (size_t k = 0; k < 15; k++) {
          w[k] = KOLMLoadLE64(a + 12 + 8 * k);
        }
        // P9ObjectAttr is packed: its fields are assigned, never pointed at.
        e.attr.nlink = w[0];
        e.attr.rdev = w[1];
        e.attr.size = w[2];
        e.attr.blksize = w[3];
        e.attr.blocks = w[4];
        e.attr.atime_sec = w[5];
        e.attr.atime_nsec = w[6];
        e.attr.mtime_sec = w[7];
        e.attr.mtime_nsec = w[8];
        e.attr.ctime_sec = w[9];
        e.attr.ctime_nsec = w[10];
        e.attr.btime_sec = w[11];
        e.attr.btime_nsec = w[12];
        e.attr.gen = w[13];
        e.attr.data_version = w[14];
        at += 132;
      }
      r.entries.push_back(e);
    }
    // The walk has to end exactly where the read says it stopped. A wrong length anywhere would
    // shift each later entry and show up here.
    EXPECT_EQ(at, r.reply.used);
    return r;
  }

  // The session's status is dropped, so a failed lookup comes back as 0 and shows only through the
  // comparison the caller makes with it.
  uint64_t Inode(uint64_t objId) {
    uint64_t inode = 0;
    InSession([&](Session* s) { return KOLM_GetInode(s, objId, &inode); });
    return inode;
  }
  // Returns the hash word under which the directory files the name. A listed entry's offset is
  // this word plus 1. As with Inode, a failed lookup yields 0.
  KOLMNameHash WordOf(uint64_t dir, const std::string& name) {
    KOLMNameHash word = 0;
    InSession([&](Session* s) {
      return KOLM_LookupInCurDir(s, dir, name.data(), name.size(), false, nullptr, &word, nullptr);
    });
    return word;
  }
  uint64_t MakeDir(uint64_t parent, const std::string& name) {
    uint64_t id = 0;
    EXPECT_EQ(MakeObject(parent, name, KOLM_OBJ_DIR, 0755, &id), TSK_OK);
    return id;
  }
  uint64_t MakeFile(uint64_t parent, const std::string& name) {
    uint64_t id = 0;
    EXPECT_EQ(MakeObject(parent, name, KOLM_OBJ_FILE, 0644, &id), TSK_OK);
    return id;
  }
};

TEST_F(ReadDirTest, AnEmptyDirectoryHoldsDotAndDotDot) {
  const uint64_t dir = MakeDir(KOLM_ROOT_OBJ_ID, "d");
  const Read plain = ReadPlain(dir, 0);
  const Read plus = ReadPlus(dir, 0);
  for (const Read* r : {&plain, &plus}) {
    SCOPED_TRACE(r->reply.plus ? "plus" : "plain");
    ASSERT_EQ(r->status, TSK_OK);
    EXPECT_FALSE(r->reply.stopped);
    ASSERT_EQ(Names(*r), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(r->entries[0].offset, 1u);
    EXPECT_EQ(r->entries[1].offset, 2u);
    EXPECT_EQ(r->entries[0].qidPath, Inode(dir));
    EXPECT_EQ(r->entries[1].qidPath, Inode(KOLM_ROOT_OBJ_ID));
    for (const Seen& e : r->entries) {
      EXPECT_EQ(e.qidType, KOLM_QID_DIR);
      EXPECT_EQ(e.posix, KOLM_DT_DIR);
    }
  }
  EXPECT_EQ(plain.reply.used, kPlainStart + 2 * KOLM_READDIR_SLOT_STRIDE);
  // The header's byte count leaves out the four starting bytes that used includes.
  EXPECT_EQ(plain.headerBytes, 2 * KOLM_READDIR_SLOT_STRIDE);
  EXPECT_TRUE(plus.endByte);
  EXPECT_EQ(plus.buffer[4], 1);  // the header's byte is the caller's
  // From cookie 1 only "..", from 2 nothing; the plus end byte either way.
  EXPECT_EQ(Names(ReadPlain(dir, 1)), (std::vector<std::string>{".."}));
  const Read after = ReadPlus(dir, 2);
  EXPECT_TRUE(after.entries.empty());
  EXPECT_TRUE(after.endByte);
}

TEST_F(ReadDirTest, TheRootIsItsOwnParentAndHidesKolm) {
  const uint64_t a = MakeFile(KOLM_ROOT_OBJ_ID, "a");
  const Read r = ReadPlain(KOLM_ROOT_OBJ_ID, 0);
  ASSERT_EQ(r.status, TSK_OK);
  ASSERT_EQ(Names(r), (std::vector<std::string>{".", "..", "a"}));
  EXPECT_EQ(r.entries[1].qidPath, Inode(KOLM_ROOT_OBJ_ID));
  EXPECT_EQ(r.entries[2].qidPath, Inode(a));
  EXPECT_EQ(r.entries[2].offset, WordOf(KOLM_ROOT_OBJ_ID, "a") + 1);
  EXPECT_EQ(r.entries[2].qidType, KOLM_QID_FILE);
  EXPECT_EQ(r.entries[2].posix, KOLM_DT_REG);
  // ".kolm" shows its own children.
  const Read kolm = ReadPlain(KOLM_KOLM_DIR_OBJ_ID, 0);
  std::set<std::string> names;
  for (const Seen& e : kolm.entries) {
    names.insert(e.name);
  }
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "unlinked", "snapshot", "nextSnapId"}));
}

// The 198 names plus "." and ".." make 200 entries, so the first read stops at 128 and the second,
// resumed from the last offset, returns the other 72.
TEST_F(ReadDirTest, TwoHundredEntriesTakeTwoReadsAndDecodeAsRreaddir) {
  const uint64_t dir = MakeDir(KOLM_ROOT_OBJ_ID, "many");
  std::set<std::string> made;
  ASSERT_EQ(InSession([&](Session* s) {
              for (int i = 0; i < 198; i++) {
                const std::string name = "file-" + std::to_string(i);
                uint64_t id = 0;
                const TSK_ReturnStatus st =
                    MakeObject(s, dir, name, i % 3 == 0 ? KOLM_OBJ_DIR : KOLM_OBJ_FILE, 0644, &id);
                if (st != TSK_OK) {
                  return st;
                }
                made.insert(name);
              }
              return TSK_OK;
            }),
            TSK_OK);

  const Read first = ReadPlain(dir, 0);
  ASSERT_EQ(first.status, TSK_OK);
  ASSERT_EQ(first.entries.size(), 128u);
  EXPECT_EQ(first.reply.used, kPlainStart + 128 * KOLM_READDIR_SLOT_STRIDE);
  const Read second = ReadPlain(dir, first.entries.back().offset);
  ASSERT_EQ(second.status, TSK_OK);
  ASSERT_EQ(second.entries.size(), 72u);
  EXPECT_FALSE(second.reply.stopped);

  std::set<std::string> listed;
  // Kept across both reads on purpose: the second read's first offset must also exceed the first
  // read's last one. Starting at 0 works because "." has offset 1.
  uint64_t last = 0;
  for (const Read* r : {&first, &second}) {
    for (const Seen& e : r->entries) {
      EXPECT_GT(e.offset, last) << e.name;  // hash-word order
      last = e.offset;
      if (e.name != "." && e.name != "..") {
        // The set spans both reads, so a name returned again after the cookie fails here, and the
        // comparison with made afterwards catches one that was skipped.
        EXPECT_TRUE(listed.insert(e.name).second) << e.name;
        EXPECT_EQ(e.offset, WordOf(dir, e.name) + 1);
      }
    }
  }
  EXPECT_EQ(listed, made);

  // The 9P layer encodes the buffer as it stands; a client decodes the same entries.
  for (const Read* r : {&first, &second}) {
    P9CmdDescHolder reply(RREADDIR, 7);
    // The read's buffer has the layout of P9CmdRReaddir and its exact size, so it can be copied
    // whole into the message body without translation.
    std::memcpy(reply->body.rreaddir, r->buffer.data(), kPlainBufferSize);
    std::vector<uint8_t> frame(1 << 16);
    P9Buff out{frame.data(), frame.size(), 0};
    ASSERT_EQ(P9Cmd_Serialize(reply.get(), &out), TSK_OK);
    P9CmdDescHolder decoded(RREADDIR);
    // A 9P message starts with a four-byte size field, which the decoder is not given. The length
    // shrinks by the same four bytes.
    P9Buff in{frame.data() + 4, out.pos - 4, 0};
    ASSERT_EQ(P9Cmd_Deserialize(&in, decoded.get()), TSK_OK);
    const P9CmdRReaddir* d = decoded->body.rreaddir;
    const uint32_t numEntries = d->numEntries;
    ASSERT_EQ(numEntries, r->entries.size());
    uint64_t wire = 0;
    for (uint32_t i = 0; i < d->numEntries; i++) {
      const Seen& e = r->entries[i];
      // Packed fields: copied out, never bound to a reference.
      const uint64_t path = d->entries[i].qid.path;
      const uint32_t version = d->entries[i].qid.version;
      const uint8_t qidType = d->entries[i].qid.type;
      const uint64_t offset = d->entries[i].offset;
      const uint8_t type = d->entries[i].type;
      EXPECT_EQ(path, e.qidPath);
      EXPECT_EQ(version, e.qidVersion);
      EXPECT_EQ(qidType, e.qidType);
      EXPECT_EQ(offset, e.offset);
      EXPECT_EQ(type, e.posix);
      EXPECT_EQ(std::string(d->entries[i].name), e.name);
      // On the wire an entry is a 13-byte qid, 8 bytes of offset, 1 of type, 2 of name length and
      // the name without padding. "." takes 25 bytes and "file-0" takes 30. The decoded count must
      // equal this sum, not a multiple of the fixed slot.
      wire += 24 + e.name.size();
    }
    const uint32_t count = d->count;
    EXPECT_EQ(count, wire);
  }
}

TEST_F(ReadDirTest, ACookieBetweenHashWordsContinuesAtTheNextEntry) {
  const uint64_t dir = MakeDir(KOLM_ROOT_OBJ_ID, "d");
  std::vector<std::pair<KOLMNameHash, std::string>> words;
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    MakeFile(dir, name);
    words.emplace_back(WordOf(dir, name), name);
  }
  // Sorting by hash word gives the order in which the directory lists them, so the index i is also
  // the number of entries a cookie at that word skips.
  std::sort(words.begin(), words.end());
  for (size_t i = 0; i < words.size(); i++) {
    SCOPED_TRACE(words[i].second);
    // The entry's own word lists it first; one past it lists the rest.
    Read at = ReadPlain(dir, words[i].first);
    ASSERT_FALSE(at.entries.empty());
    EXPECT_EQ(at.entries.front().name, words[i].second);
    EXPECT_EQ(at.entries.size(), words.size() - i);
    Read past = ReadPlain(dir, words[i].first + 1);
    EXPECT_EQ(past.entries.size(), words.size() - i - 1);
  }
  EXPECT_TRUE(ReadPlain(dir, ~uint64_t{0}).entries.empty());
}

TEST_F(ReadDirTest, ACapacityBelowOneEntryStopsEmpty) {
  const uint64_t dir = MakeDir(KOLM_ROOT_OBJ_ID, "d");
  MakeFile(dir, "a-name");
  // The rows sit in pairs around a limit, one byte short and then exact. In the last pair the
  // header and two entries use 6 + 161 + 162 = 329 bytes; a capacity of 494 leaves 165, one too
  // few for "a-name", while 495 fits it. Filling the capacity exactly does not count as stopped
  // when nothing remains to list.
  struct Case {
    bool plus;
    uint32_t capacity;
    size_t entries;
    bool stopped;
  };
  const Case cases[] = {
      {false, 0, 0, true},
      {false, kPlainStart + KOLM_READDIR_SLOT_STRIDE - 1, 0, true},
      {false, kPlainStart + KOLM_READDIR_SLOT_STRIDE, 1, true},
      {false, kPlainStart + 3 * KOLM_READDIR_SLOT_STRIDE, 3, false},
      {true, kPlusStart + 1 + KOLM_READDIR_PLUS_ENTRY_ROOM - 1, 0, true},
      {true, kPlusStart + 1 + KOLM_READDIR_PLUS_ENTRY_ROOM, 1, true},
      // "." and ".." take 161 and 162 bytes; "a-name" needs 166 bytes of room.
      {true, kPlusStart + 161 + 162 + 166 - 1, 2, true},
      {true, kPlusStart + 161 + 162 + 166, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plus ? "plus " : "plain ") + std::to_string(c.capacity));
    const Read r = c.plus ? ReadPlus(dir, 0, c.capacity) : ReadPlain(dir, 0, c.capacity);
    EXPECT_EQ(r.status, TSK_OK);
    EXPECT_EQ(r.entries.size(), c.entries);
    EXPECT_EQ(r.reply.stopped, c.stopped);
    // With capacity 0 the read adds nothing and used stays at its starting value, which is above
    // the capacity. That is why the bound is the larger of the two.
    EXPECT_LE(r.reply.used, std::max(c.capacity, c.plus ? kPlusStart : kPlainStart));
    if (c.plus) {
      EXPECT_EQ(r.endByte, !c.stopped);
    }
  }
}

// The match is on the whole name and is case sensitive: "Default" and "defaults" stay listed.
TEST_F(ReadDirTest, HidingDefaultHidesThatNameAlone) {
  const uint64_t dir = MakeDir(KOLM_ROOT_OBJ_ID, "d");
  for (const char* name : {"default", "Default", "defaults", "x"}) {
    MakeFile(dir, name);
  }
  struct Case {
    bool hide;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {false, {".", "..", "default", "Default", "defaults", "x"}},
      {true, {".", "..", "Default", "defaults", "x"}},
  };
  for (const Case& c : cases) {
    for (bool plus : {false, true}) {
      SCOPED_TRACE(std::string(c.hide ? "hide " : "show ") + (plus ? "plus" : "plain"));
      const Read r = plus ? ReadPlus(dir, 0, 1 << 20, c.hide) : ReadPlain(dir, 0, 65536, c.hide);
      ASSERT_EQ(r.status, TSK_OK);
      const std::vector<std::string> names = Names(r);
      EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.names);
      // The set above would swallow a name listed twice; the count does not.
      EXPECT_EQ(names.size(), c.names.size());
    }
  }
}

TEST_F(ReadDirTest, AnEntryWithoutStatRecordIsReportedAndTheRestListed) {
  const uint64_t dir = MakeDir(KOLM_ROOT_OBJ_ID, "d");
  const uint64_t lost = MakeFile(dir, "lost");
  const uint64_t sub = MakeDir(dir, "sub");
  const uint64_t kept = MakeFile(dir, "kept");
  // Take the stat record away for the reads, and put it back for the store check.
  const KOLMFileSysTreeKey key = KOLMFileSysTreeKey::Make(lost, KEY_STAT, 0);
  KOLMFileSysTreeVal saved;
  ASSERT_EQ(InSession([&](Session* s) {
              TSK_ReturnStatus st = s->FSLookup(key, &saved);
              return st == TSK_OK ? s->FSTreeDelete(key) : st;
            }),
            TSK_OK);

  // Has to exist before the reads, as it is their message that is looked up below.
  LogCapture logs;
  const Read plain = ReadPlain(dir, 0);
  const Read plus = ReadPlus(dir, 0);
  EXPECT_TRUE(LogCapture::Contains("entry 'lost' names object " + std::to_string(lost) +
                                   ", which has no stat record"));
  // The reads' results are checked only after this. A fatal assertion before it would leave the
  // test with the record still missing.
  ASSERT_EQ(InSession([&](Session* s) { return s->FSInsertRange(key, saved); }), TSK_OK);

  for (const Read* r : {&plain, &plus}) {
    SCOPED_TRACE(r->reply.plus ? "plus" : "plain");
    ASSERT_EQ(r->status, TSK_OK);
    std::map<std::string, Seen> byName;
    for (const Seen& e : r->entries) {
      byName[e.name] = e;
    }
    ASSERT_EQ(byName.size(), 5u);
    // The reference stays valid while other keys are looked up, since inserting into a std::map
    // does not move its elements. A missing name would give a zeroed entry and fail the
    // comparisons.
    const Seen& l = byName["lost"];
    EXPECT_EQ(l.qidPath, Inode(lost));
    EXPECT_EQ(l.posix, KOLM_DT_REG);  // the entry's own type
    EXPECT_EQ(l.qidType, KOLM_QID_FILE);
    EXPECT_EQ(l.offset, WordOf(dir, "lost") + 1);
    EXPECT_EQ(byName["sub"].qidPath, Inode(sub));
    EXPECT_EQ(byName["kept"].qidPath, Inode(kept));
    if (r->reply.plus) {
      // The failure is reported inside the entry and the read as a whole still succeeds, reaching
      // the end byte.
      EXPECT_EQ(l.err, static_cast<uint32_t>(ENOENT));
      EXPECT_FALSE(l.hasAttr);
      EXPECT_TRUE(byName["kept"].hasAttr);
      EXPECT_TRUE(r->endByte);
    }
  }
}

TEST_F(ReadDirTest, PlusEntriesCarryTheAttributes) {
  const uint64_t dir = MakeDir(KOLM_ROOT_OBJ_ID, "d");
  const uint64_t file = MakeFile(dir, "f");
  const uint64_t sub = MakeDir(dir, "s");
  MakeFile(sub, "inside");
  uint64_t link = 0;
  ASSERT_EQ(MakeObject(dir, "l", KOLM_OBJ_SYMLINK, 0777, &link), TSK_OK);

  const Read r = ReadPlus(dir, 0);
  ASSERT_EQ(r.status, TSK_OK);
  ASSERT_EQ(r.entries.size(), 5u);
  for (const Seen& e : r.entries) {
    SCOPED_TRACE(e.name);
    const uint64_t id = e.name == "."    ? dir
                        : e.name == ".." ? KOLM_ROOT_OBJ_ID
                        : e.name == "f"  ? file
                        : e.name == "s"  ? sub
                                         : link;
    // Zeroed because the comparison below covers the whole struct. Seen's attributes start zeroed
    // as well, so a field that KOLMGetAttr sets and the plus entry does not carry would show as a
    // difference.
    P9ObjectAttr want{};
    ASSERT_EQ(InSession([&](Session* s) {
                return KOLMGetAttr(server(), s, id, &want, nullptr, nullptr, false);
              }),
              TSK_OK);
    ASSERT_TRUE(e.hasAttr);
    EXPECT_EQ(e.err, 0u);
    EXPECT_EQ(std::memcmp(&e.attr, &want, sizeof want), 0);
    EXPECT_EQ(e.qidPath, Inode(id));
    KOLMFileSysTreeValStat st;
    ASSERT_EQ(GetStat(id, &st), TSK_OK);
    EXPECT_EQ(e.posix, KOLMPosixTypeOfMode(st.mode));
    // The qid holds only the low 32 bits of the object's generation.
    EXPECT_EQ(e.qidVersion, static_cast<uint32_t>(st.gen));
  }
  const std::map<std::string, uint8_t> types = {
      {"f", KOLM_QID_FILE}, {"s", KOLM_QID_DIR}, {"l", KOLM_QID_SYMLINK}};
  for (const Seen& e : r.entries) {
    if (types.count(e.name) != 0) {
      EXPECT_EQ(e.qidType, types.at(e.name)) << e.name;
    }
  }
  EXPECT_TRUE(r.endByte);
  // The snapshot directory never gets the end byte.
  const Read snap = ReadPlus(KOLM_SNAPSHOT_DIR_OBJ_ID, 0);
  EXPECT_EQ(Names(snap), (std::vector<std::string>{".", ".."}));
  EXPECT_FALSE(snap.endByte);
}

// Calls the single-entry writer directly. 255 bytes is the longest name accepted, and a refused
// name must leave used as it was so that the reply can still be filled.
TEST_F(ReadDirTest, ALongNameIsRefused) {
  const uint64_t file = MakeFile(KOLM_ROOT_OBJ_ID, "f");
  std::vector<uint8_t> buffer(kPlainBufferSize, 0);
  KOLMReadDirReply reply;
  reply.capacity = 65536;
  reply.used = kPlainStart;
  reply.buffer = buffer.data();
  EXPECT_EQ(InSession([&](Session* s) {
              return KOLMReadDirFillEntry(s, server(), file, 40, std::string(256, 'n'), &reply);
            }),
            TSK_NAME_TOO_LONG);
  EXPECT_EQ(reply.used, kPlainStart);
  EXPECT_EQ(InSession([&](Session* s) {
              return KOLMReadDirFillEntry(s, server(), file, 40, std::string(255, 'n'), &reply);
            }),
            TSK_OK);
  EXPECT_EQ(reply.used, kPlainStart + KOLM_READDIR_SLOT_STRIDE);
  // The accepted entry lies in the first slot, so the refused one took none. The offset written is
  // the given cookie plus 1: 40 becomes 41.
  EXPECT_EQ(KOLMLoadLE64(buffer.data() + KOLM_READDIR_HEADER_SIZE + 13), 41u);
}

// An entry is listed when three things hold: the directory's name parses as a volume UUID, the
// registry has that name for that volume, and the snapshot's id is not in the set passed in.
TEST_F(ReadDirTest, TheSetFormListsTheListedVolumesLiveSnapshots) {
  // As the management volume lays it out: a directory named by the volume's UUID,
  // one directory per snapshot name and "default" for the live one.
  ZARNUUID listed;
  listed.words[0] = 0x1122334455667788ULL;
  listed.words[1] = 0x99aabbccddeeff00ULL;
  ZARNUUID other = listed;
  // Changes only the last byte, 0x00 to 0xff, so the two volumes share most of their UUID and the
  // registry has to compare all of it to keep them apart.
  other.words[1] ^= 0xff;
  const uint64_t volumes = MakeDir(KOLM_ROOT_OBJ_ID, "volumes");
  const uint64_t dir = MakeDir(volumes, KOLMUUIDToString(listed));
  const uint64_t unnamed = MakeDir(volumes, "not-a-uuid");
  // Both directories get the same children. "unknown" is never registered and "fromOther" is
  // registered only for the other volume, so neither may appear.
  for (const char* name : {"default", "snapA", "snapB", "snapC", "unknown", "fromOther"}) {
    MakeDir(dir, name);
    MakeDir(unnamed, name);
  }
  server()->SetSnapName(listed, 5, "snapA");
  server()->SetSnapName(listed, 6, "snapB");
  server()->SetSnapName(listed, 7, "old");
  server()->SetSnapName(listed, 7, "snapC");  // the second name stands
  server()->SetSnapName(other, 9, "fromOther");
  EXPECT_EQ(server()->GetSnapNames(listed),
            (KOLMFSContext::SnapNameMap{{5, "snapA"}, {6, "snapB"}, {7, "snapC"}}));

  struct Case {
    uint64_t dir;
    // Ids whose snapshots are to be left out although they are still registered. With {6}, "snapB"
    // disappears and the other two remain.
    std::set<uint64_t> pending;
    std::vector<std::string> names;  // after "." and ".."
  };
  const Case cases[] = {
      {dir, {}, {"snapA", "snapB", "snapC"}},
      {dir, {6}, {"snapA", "snapC"}},
      {dir, {5, 6, 7}, {}},
      {unnamed, {}, {}},
  };
  for (const Case& c : cases) {
    for (bool plus : {false, true}) {
      SCOPED_TRACE(std::to_string(c.pending.size()) + (plus ? " plus" : " plain"));
      const Read r = plus ? ReadPlus(c.dir, 0, 1 << 20, true, &c.pending)
                          : ReadPlain(c.dir, 0, 65536, true, &c.pending);
      ASSERT_EQ(r.status, TSK_OK);
      std::vector<std::string> names = Names(r);
      ASSERT_GE(names.size(), 2u);
      EXPECT_EQ(names[0], ".");
      EXPECT_EQ(names[1], "..");
      names.erase(names.begin(), names.begin() + 2);
      // Entries come in hash-word order, which says nothing about the alphabet, so they are sorted
      // before the comparison.
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, c.names);
      // This tells something only for plus, where the set form leaves the end byte unset even
      // after a full listing; ReadPlain does not fill the field.
      EXPECT_FALSE(r.endByte);
    }
  }

  // The result says whether there was a name to remove. The second call finds none, and id 5
  // exists for the listed volume but not for the other.
  EXPECT_TRUE(server()->RemoveSnapName(listed, 6));
  EXPECT_FALSE(server()->RemoveSnapName(listed, 6));
  EXPECT_FALSE(server()->RemoveSnapName(other, 5));
  // Passed as an empty set and not as null, because null would select the ordinary listing, with
  // "unknown" and "fromOther" in it.
  const std::set<uint64_t> none;
  const Read r = ReadPlain(dir, 2, 65536, true, &none);
  std::vector<std::string> names = Names(r);
  std::sort(names.begin(), names.end());
  // The directory "snapB" is still there; removing its name from the registry is enough to drop it
  // from the listing. Cookie 2 has already skipped "." and "..".
  EXPECT_EQ(names, (std::vector<std::string>{"snapA", "snapC"}));
  EXPECT_TRUE(server()->RemoveSnapName(other, 9));
  EXPECT_TRUE(server()->GetSnapNames(other).empty());
}

}  // namespace
