// Stored extended attributes: name lengths, the create and replace flags,
// values bounded and written within their announced size, collisions of one
// forced hash, pending values and their commit at the clunk, replacing and
// shrinking values with the blocks they give back, the name list and its
// windows, deleting all attributes, tags, and plain gets of computed names.
// Every test ends with the store check and its attribute part below.
#include "kolm/fs/xattr.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kolm/fs/file_io.h"
#include "kolm/storage/chunk_header.h"
#include "tests/fs/fs_fixture.h"

namespace {

using Session = KOLMLogical::Session;
using Entry = KOLMFSNodeCache::Entry;

// What a replace-only request gets when the owner has no attribute of that name, with size 0 (a
// delete) as well as with a real size.
constexpr TSK_ReturnStatus kNoSuchAttr = 0x2bad003d;
// Given for a size above KOLM_XATTR_MAX_VALUE_SIZE, both when a value is set and when a get finds
// such a size stored.
constexpr TSK_ReturnStatus kTooBig = 0x2bad0007;

// Bytes that cycle through 23 values from `seed`. 23 does not divide the block size, so blocks
// start at different points: byte 4096 is seed + 2, as 4096 = 178 * 23 + 2, and two swapped blocks
// would not compare equal. Patterns of nearby seeds, such as 'o' and 'n', differ at every index,
// so one stale byte of an old value shows.
std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    s[i] = static_cast<char>(seed + i % 23);
  }
  return s;
}

// ---- the fixture ----

class XattrTest : public FSTest {
 protected:
  void SetUp() override {
    FSTest::SetUp();
    ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "f", KOLM_OBJ_FILE, 0644, &file_), TSK_OK);
  }

  // Taken from the server's parameters. The tests with literal counts, such as 2 blocks for 8192
  // bytes, hold only while this is 4096.
  uint64_t BlockSize() const { return uint64_t{1} << server()->param_.dataBlkShift; }

  // ---- the operations, each in a session of its own ----

  TSK_ReturnStatus Set(uint64_t owner, const std::string& name, const std::string& value) {
    // Creates and writes the value in one session with no clunk, so it can be read by name as soon
    // as this returns TSK_OK. Over an existing value it leaves a new data object behind, so an id
    // taken from DataOf before the call is stale afterwards.
    return InSession([&](Session* s) {
      return KOLM_XattrSet(server(), s, owner, name.c_str(), value, nullptr, noChange_);
    });
  }
  TSK_ReturnStatus Get(uint64_t owner, const std::string& name, std::string* value) {
    return InSession(
        [&](Session* s) { return KOLM_XattrGet(server(), s, owner, name.c_str(), value); });
  }
  // Create, update or delete without a value write; pending or not.
  TSK_ReturnStatus Create(uint64_t owner, const std::string& name, uint32_t flags, uint64_t size,
                          uint64_t* dataId = nullptr, bool pending = false) {
    // Size 0 deletes the attribute. Otherwise, with `pending` false, the entry exists when this
    // returns and the data object already has the announced size, though no byte was written.
    return InSession([&](Session* s) {
      return KOLM_XattrCreateWithTxn(server(), s, volume_, 0, owner, name.c_str(), flags, size,
                                     noChange_, pending, nullptr, dataId, nullptr);
    });
  }
  // The 9P attribute create: a pending value in its own session.
  TSK_ReturnStatus CreatePending(uint64_t owner, const std::string& name, uint64_t size,
                                 uint64_t* dataId, uint64_t* inode = nullptr, bool tagged = false,
                                 uint16_t tag = 0, uint32_t flags = 0) {
    // KOLM_XattrCreate takes no session from the caller, so this runs on a fiber and carries the
    // status out by capture. The id left in `dataId` is what Write and Clunk need afterwards.
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      status = KOLM_XattrCreate(server(), volume_, 0, owner, name.c_str(), flags, size, client_,
                                tagged, tag, noChange_, nullptr, dataId, inode);
    });
    return status;
  }
  // `pending` must match the state of `dataId`: true between CreatePending and Clunk, false for a
  // value that an entry already names. The end of the write, offset plus length, is held against
  // the size announced at the create.
  TSK_ReturnStatus Write(uint64_t owner, uint64_t dataId, const std::string& bytes,
                         uint64_t offset = 0, bool pending = true) {
    return InSession([&](Session* s) {
      KOLMFileIOInfo io;
      io.offset = offset;
      io.length = bytes.size();
      // io.buffer is a pointer to non-const, hence the cast. `bytes` outlives the use, since the
      // session has ended when InSession returns its status.
      io.buffer = const_cast<char*>(bytes.data());
      return KOLM_XattrWriteWithTxn(server(), s, owner, dataId, &io, 0, pending);
    });
  }
  // The last step of CreatePending, Write, Clunk. The name is given again here, because the
  // pending object is filed in the unlinked directory under its id and not under the attribute's
  // name.
  TSK_ReturnStatus Clunk(uint64_t owner, uint64_t dataId, const std::string& name) {
    return InSession([&](Session* s) {
      return KOLM_XAttrSaveOnClunk(server(), s, owner, dataId, noChange_, nullptr, false,
                                   name.c_str());
    });
  }
  // The window [offset, offset + capacity) of the name list.
  std::string List(uint64_t owner, uint64_t capacity = 4096, uint64_t offset = 0) {
    // The buffer has its full capacity before the call and is cut to the reported length after it.
    // Each name in the result is followed by a NUL, so expected strings need an explicit length: a
    // plain literal would end at the first name.
    std::string out(capacity, '\0');
    uint64_t length = 0;
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      status =
          KOLM_XattrBuildList(server(), volume_, 0, owner, capacity, offset, out.data(), &length);
    });
    EXPECT_EQ(status, TSK_OK);
    out.resize(length);
    return out;
  }
  // The data object the owner's entry of `name` names; 0 without one.
  uint64_t DataOf(uint64_t owner, const std::string& name) {
    uint64_t id = 0;
    // The status is dropped on purpose: a failed lookup leaves `id` at 0, which the callers read
    // as "no entry".
    InSession(
        [&](Session* s) { return KOLM_LookupXattrEntry(s, owner, name.data(), name.size(), &id); });
    return id;
  }
  // A missing object fails the test here. Where an object is expected to be gone, the tests call
  // GetStat themselves and compare its status.
  KOLMFileSysTreeValStat StatOf(uint64_t objId) {
    KOLMFileSysTreeValStat st;
    EXPECT_EQ(GetStat(objId, &st), TSK_OK);
    return st;
  }

  // ---- counters ----

  struct Counts {
    // The snapshot's objects. Tests compare `blocks` and `free` side by side: a block dropped from
    // the snapshot's count but not given back to the store would change one and not the other.
    uint64_t objs = 0;
    uint64_t blocks = 0;  // the snapshot's
    uint64_t free = 0;    // the data store's free blocks
  };
  // The counters as they stand; the free count after a restart, whose stop gives the
  // logical log's reservations back to the bitmap, so that it counts exactly the blocks not
  // in use.
  Counts CountsNow() {
    // Must come before both reads. It also means that whatever a test has under way, such as a
    // pending value or a saved tag, has to survive a restart wherever CountsNow is called between
    // two steps.
    Restart();
    Counts c;
    // Asked for because the call returns it; no test compares it.
    uint64_t shared = 0;
    EXPECT_EQ(InSession([&](Session* s) {
                return s->SnapCacheGetCounts(volume_, 0, &c.objs, &c.blocks, &shared);
              }),
              TSK_OK);
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      KOLMChunkHeaderBlock header;
      status = dataStore()->GetChunkHeaderBlock(&header);
      c.free = header.freeDataBlkCount;
    });
    EXPECT_EQ(status, TSK_OK);
    return c;
  }

  // The entries of the owner's attributes in key order: (hash word, name).
  std::vector<std::pair<uint64_t, std::string>> EntriesOf(uint64_t owner) {
    std::vector<std::pair<uint64_t, std::string>> out;
    InSession([&](Session* s) {
      // The range runs from the owner's first KEY_XATTR_DIR key up to its first KEY_DIR_PTR key,
      // so it takes in the attribute entries whatever their hash. The delete of all attributes is
      // expected to unmap exactly this range.
      KOLMFSExtentCache::StackedIterator it;
      TSK_ReturnStatus st = s->FSScan(KOLMFileSysTreeKey::Make(owner, KEY_XATTR_DIR, 0),
                                      KOLMFileSysTreeKey::Make(owner, KEY_DIR_PTR, 0), &it);
      while (st == TSK_OK && !it.AtEnd()) {
        KOLMFileSysTreeValExtAttr rec;
        EXPECT_EQ(KOLMFileSysTreeValExtAttr::Decode(it.Current().value.bytes,
                                                    KOLMFileSysTreeMaxRcrdSize, &rec),
                  TSK_OK);
        // word1 holds the name's hash together with its collision index, in the form
        // KOLMNameHashWord(hash, index) builds, so two names of one hash still give different
        // words.
        out.emplace_back(it.Current().start.word1(), rec.name);
        st = it.AdvanceThroughUndefined();
      }
      return st;
    });
    return out;
  }

  // The name a pending value has in the unlinked directory: the decimal id and an "x", so id 42
  // gives "42x".
  static std::string IdName(uint64_t id) { return std::to_string(id) + "x"; }

  // Ignores the change calls. FlagMatrix, which checks them, passes a callback of its own.
  KOLMXattrChangeFn noChange_ = [](uint64_t, const char*, bool) {};
  // Fixed for the whole test, so that a resent tagged create comes from the same client as the
  // first one.
  ZARNUUID client_ = [] {
    ZARNUUID c;
    c.words[0] = 0xc11e47;
    c.words[1] = 0x7a9;
    return c;
  }();
  // The owner of the attributes in the tests, made anew in SetUp and without attributes at first.
  uint64_t file_ = 0;
};

// ---- names, flags and sizes ----

TEST_F(XattrTest, NamesFlagsAndSizesAreCheckedBeforeTheTree) {
  struct Case {
    size_t nameLen;
    uint32_t flags;
    uint64_t size;
    TSK_ReturnStatus want;
    const char* line;  // a log line it gives, or null
  };
  // The limits are tried from both sides: 255 is the longest name accepted and
  // KOLM_XATTR_MAX_VALUE_SIZE itself still passes. No case has size 0, since that would ask for a
  // delete.
  const Case cases[] = {
      {255, 0, 5, TSK_OK, nullptr},
      {256, 0, 5, TSK_BAD_PARAM, "xattr name with unsupported len"},
      {300, 0, 5, TSK_BAD_PARAM, "xattr name with unsupported len"},
      {0, 0, 5, TSK_BAD_PARAM, "xattr name with unsupported len"},
      {8, 3, 5, TSK_BAD_PARAM, nullptr},
      {8, 0, KOLM_XATTR_MAX_VALUE_SIZE, TSK_OK, nullptr},
      {9, 0, KOLM_XATTR_MAX_VALUE_SIZE + 1, kTooBig, nullptr},
  };
  for (const Case& c : cases) {
    const std::string name(c.nameLen, static_cast<char>('a' + c.nameLen % 26));
    SCOPED_TRACE("name length " + std::to_string(c.nameLen) + ", flags " + std::to_string(c.flags) +
                 ", size " + std::to_string(c.size));
    const Counts before = CountsNow();
    LogCapture log;
    uint64_t id = 0;
    EXPECT_EQ(Create(file_, name, c.flags, c.size, &id), c.want);
    if (c.line != nullptr) {
      EXPECT_TRUE(LogCapture::Contains(std::string("FS: ")) && LogCapture::Contains(c.line));
    }
    if (c.want != TSK_OK) {
      // A refused create must not leave a data object behind.
      EXPECT_EQ(CountsNow().objs, before.objs);
      continue;
    }
    EXPECT_EQ(DataOf(file_, name), id);
    // The size is the announced one, though no value byte was written.
    EXPECT_EQ(StatOf(id).size, c.size);
    EXPECT_EQ(StatOf(id).type, KOLM_OBJ_XATTR);
    EXPECT_EQ(Create(file_, name, 0, 0), TSK_OK);  // deleted again
    EXPECT_EQ(DataOf(file_, name), 0u);
  }
  EXPECT_EQ(StatOf(file_).xattr, 0u);
}

TEST_F(XattrTest, FlagMatrix) {
  struct Case {
    bool exists;
    uint32_t flags;
    uint64_t size;
    TSK_ReturnStatus want;
    bool existsAfter;
  };
  // Size 0 is a delete, and the flags bind it too: replace-only with size 0 removes an existing
  // attribute but fails on a missing one.
  const Case cases[] = {
      {true, KOLM_XATTR_CREATE_ONLY, 5, TSK_EXISTS, true},
      {false, KOLM_XATTR_CREATE_ONLY, 5, TSK_OK, true},
      {true, KOLM_XATTR_REPLACE_ONLY, 5, TSK_OK, true},
      {false, KOLM_XATTR_REPLACE_ONLY, 5, kNoSuchAttr, false},
      {false, KOLM_XATTR_REPLACE_ONLY, 0, kNoSuchAttr, false},
      {true, KOLM_XATTR_REPLACE_ONLY, 0, TSK_OK, false},
      {true, 0, 0, TSK_OK, false},
      {true, 0, 7, TSK_OK, true},
      {false, 0, 7, TSK_OK, true},
  };
  const std::string name = "user.flag";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exists ? "existing" : "missing") + ", flags " +
                 std::to_string(c.flags) + ", size " + std::to_string(c.size));
    if (c.exists) {
      ASSERT_EQ(Set(file_, name, "value"), TSK_OK);
    }
    int calls = 0;
    bool lastSet = false;
    // Calls the create directly and not through the helper, which would pass noChange_ and hide
    // the callback.
    const TSK_ReturnStatus status = InSession([&](Session* s) {
      return KOLM_XattrCreateWithTxn(
          server(), s, volume_, 0, file_, name.c_str(), c.flags, c.size,
          [&](uint64_t owner, const char* n, bool set) {
            calls++;
            lastSet = set;
            EXPECT_EQ(owner, file_);
            EXPECT_STREQ(n, name.c_str());
          },
          false, nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(status, c.want);
    // The callback runs once even when the request is refused: create-only over an existing
    // attribute returns TSK_EXISTS, and still there is one call with `set` true, since size 5 is
    // not 0. A call therefore tells what was asked for, not that anything changed.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lastSet, c.size != 0);
    const uint64_t data = DataOf(file_, name);
    EXPECT_EQ(data != 0, c.existsAfter);
    // The owner's xattr field is the length of the name list, with one NUL per name: 9 + 1 = 10
    // for "user.flag".
    EXPECT_EQ(StatOf(file_).xattr, c.existsAfter ? name.size() + 1 : 0u);
    // Leaves the attribute missing, as the cases with `exists` false need it.
    if (data != 0) {
      EXPECT_EQ(Create(file_, name, 0, 0), TSK_OK);
    }
  }
}

TEST_F(XattrTest, ValuesRoundTripAndWritesStayWithinTheAnnouncedSize) {
  for (size_t n : {size_t{1}, size_t{407}, size_t{408}, size_t{4096}, size_t{10000},
                   size_t{KOLM_XATTR_MAX_VALUE_SIZE}}) {
    SCOPED_TRACE(n);
    const std::string value = Pattern(n, 'A');
    // The name stays the same, so from the second pass on each set replaces the value of the pass
    // before, and the last one leaves a value of the largest size for the checks after the loop.
    ASSERT_EQ(Set(file_, "user.v", value), TSK_OK);
    std::string got;
    EXPECT_EQ(Get(file_, "user.v", &got), TSK_OK);
    EXPECT_EQ(got, value);
  }
  EXPECT_EQ(Set(file_, "user.v", Pattern(KOLM_XATTR_MAX_VALUE_SIZE + 1, 'B')), kTooBig);

  // Past the announced size, committed or pending: refused, nothing written.
  const uint64_t committed = DataOf(file_, "user.v");
  // Two bytes from the last valid offset end one byte past the announced size. The offset alone
  // would be in range, so the check has to use the end of the write.
  EXPECT_EQ(Write(file_, committed, "xy", KOLM_XATTR_MAX_VALUE_SIZE - 1, false), TSK_BAD_PARAM);
  uint64_t pending = 0;
  ASSERT_EQ(CreatePending(file_, "user.p", 10, &pending), TSK_OK);
  EXPECT_EQ(Write(file_, pending, Pattern(11, 'C')), TSK_BAD_PARAM);
  // One byte at offset 10 of a 10-byte value: the first offset that is out of range, even for the
  // shortest write.
  EXPECT_EQ(Write(file_, pending, "z", 10), TSK_BAD_PARAM);
  EXPECT_EQ(Write(file_, pending, Pattern(10, 'C')), TSK_OK);
  // The refused set, the three refused writes and the pending create do not count. The pending
  // write already raises the owner's generation, before the clunk makes the value visible.
  EXPECT_EQ(StatOf(file_).xattrgen, 7u);  // six sets and one pending write
  ASSERT_EQ(Clunk(file_, pending, "user.p"), TSK_OK);
  std::string got;
  EXPECT_EQ(Get(file_, "user.p", &got), TSK_OK);
  EXPECT_EQ(got, Pattern(10, 'C'));
}

// ---- collisions ----

uint64_t OneHashForUserNames(const char* name, size_t length) {
  // Names that start with "user." and go on share one hash; any other name hashes to its length.
  // The length is tested first, so strncmp compares only bytes that belong to the name.
  return length > 5 && std::strncmp(name, "user.", 5) == 0 ? 0x5eed5eedULL : length;
}

TEST_F(XattrTest, NamesOfOneHashTakeIndexesAndAreFoundListedAndDeletedByName) {
  // Entries are keyed by the hash, so the override has to be in place before the first set.
  KOLMSetNameHashOverride(&OneHashForUserNames);
  ASSERT_EQ(Set(file_, "user.first", "1"), TSK_OK);
  ASSERT_EQ(Set(file_, "user.second", "22"), TSK_OK);
  const auto entries = EntriesOf(file_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], std::make_pair(KOLMNameHashWord(0x5eed5eed, 0), std::string("user.first")));
  EXPECT_EQ(entries[1],
            std::make_pair(KOLMNameHashWord(0x5eed5eed, 1), std::string("user.second")));
  std::string v;
  EXPECT_EQ(Get(file_, "user.first", &v), TSK_OK);
  EXPECT_EQ(v, "1");
  EXPECT_EQ(Get(file_, "user.second", &v), TSK_OK);
  EXPECT_EQ(v, "22");
  // The hash of "user.third" matches both entries, so the miss shows that a lookup compares the
  // names too.
  EXPECT_EQ(Get(file_, "user.third", &v), TSK_NOT_FOUND);
  // 10 + 1 + 11 + 1 = 23 bytes, in index order.
  EXPECT_EQ(List(file_), std::string("user.first\0user.second\0", 23));

  // The first goes; the second keeps index 1 and is still found; a third takes index 0.
  ASSERT_EQ(Create(file_, "user.first", KOLM_XATTR_REPLACE_ONLY, 0), TSK_OK);
  EXPECT_EQ(DataOf(file_, "user.first"), 0u);
  // Index 0 is now free while index 1 is taken. A lookup that stopped at the first free index
  // would miss "user.second" here.
  EXPECT_EQ(Get(file_, "user.second", &v), TSK_OK);
  EXPECT_EQ(List(file_), std::string("user.second\0", 12));
  ASSERT_EQ(Set(file_, "user.third", "333"), TSK_OK);
  EXPECT_EQ(EntriesOf(file_)[0].first, KOLMNameHashWord(0x5eed5eed, 0));
  ASSERT_EQ(Create(file_, "user.second", KOLM_XATTR_REPLACE_ONLY, 0), TSK_OK);
  EXPECT_EQ(Get(file_, "user.third", &v), TSK_OK);
  EXPECT_EQ(v, "333");
  EXPECT_EQ(StatOf(file_).xattr, std::string("user.third").size() + 1);
}

// ---- pending values ----

TEST_F(XattrTest, PendingValuesAreInvisibleUntilTheClunkAndCommitOnce) {
  const Counts start = CountsNow();
  uint64_t id = 0, inode = 0;
  ASSERT_EQ(CreatePending(file_, "user.p", 6000, &id, &inode), TSK_OK);
  EXPECT_EQ(InSession([&](Session* s) {
              uint64_t want = 0;
              EXPECT_EQ(KOLM_GetInode(s, id, &want), TSK_OK);
              EXPECT_EQ(inode, want);
              return TSK_OK;
            }),
            TSK_OK);
  // Until the clunk the object is reachable only by its id, through the unlinked directory, and
  // has the type of a plain file.
  EXPECT_EQ(Lookup(KOLM_UNLINKED_DIR_OBJ_ID, IdName(id)), id);
  const KOLMFileSysTreeValStat pendingStat = StatOf(id);
  EXPECT_EQ(pendingStat.type, KOLM_OBJ_FILE);
  EXPECT_EQ(pendingStat.mode, 0x8000u);
  EXPECT_EQ(pendingStat.size, 6000u);

  const std::string value = Pattern(6000, 'p');
  // Written in two parts, split at the block boundary: 4096 bytes, then the remaining 1904 at
  // offset 4096. The value therefore takes 2 blocks, the second one partly filled.
  ASSERT_EQ(Write(file_, id, value.substr(0, 4096)), TSK_OK);
  ASSERT_EQ(Write(file_, id, value.substr(4096), 4096), TSK_OK);
  std::string got;
  EXPECT_EQ(DataOf(file_, "user.p"), 0u);
  EXPECT_EQ(Get(file_, "user.p", &got), TSK_NOT_FOUND);
  EXPECT_EQ(List(file_), "");
  EXPECT_EQ(StatOf(file_).blocks, 0u);  // the owner is charged at the commit
  // The snapshot counts the 2 blocks from the write on, although the owner is not charged yet. The
  // restart in CountsNow falls between the writes and the clunk, so the pending value must be
  // found again after it.
  EXPECT_EQ(CountsNow().blocks, start.blocks + 2);

  ASSERT_EQ(Clunk(file_, id, "user.p"), TSK_OK);
  EXPECT_EQ(DataOf(file_, "user.p"), id);
  EXPECT_EQ(Get(file_, "user.p", &got), TSK_OK);
  EXPECT_EQ(got, value);
  EXPECT_EQ(List(file_), std::string("user.p\0", 7));
  // The clunk moves the same object: its id stays, its place in the unlinked directory goes and
  // its type changes to KOLM_OBJ_XATTR.
  EXPECT_EQ(Lookup(KOLM_UNLINKED_DIR_OBJ_ID, IdName(id)), 0u);
  const KOLMFileSysTreeValStat committed = StatOf(id);
  EXPECT_EQ(committed.type, KOLM_OBJ_XATTR);
  EXPECT_EQ(committed.mode, 0x8000u);
  EXPECT_EQ(committed.nlink, 1u);
  const KOLMFileSysTreeValStat owner = StatOf(file_);
  EXPECT_EQ(owner.blocks, 2u);

  // A second commit of the same value changes nothing.
  const Counts once = CountsNow();
  // The object is no longer in the unlinked directory, but the entry of "user.p" already names it,
  // and so the repeat succeeds. A clunk of an object that has neither gives TSK_NOT_FOUND, as a
  // later test shows.
  ASSERT_EQ(Clunk(file_, id, "user.p"), TSK_OK);
  const KOLMFileSysTreeValStat again = StatOf(file_);
  EXPECT_EQ(again.xattr, owner.xattr);
  EXPECT_EQ(again.blocks, owner.blocks);
  // An equal ctime shows that the owner's record was left alone, not rewritten with the same
  // sizes.
  EXPECT_EQ(std::memcmp(&again.ctime, &owner.ctime, sizeof owner.ctime), 0);
  EXPECT_EQ(CountsNow().objs, once.objs);
  EXPECT_EQ(EntriesOf(file_).size(), 1u);
}

TEST_F(XattrTest, ANewValueReplacesTheOldAtTheClunkAndTheOldBlocksComeBack) {
  const Counts start = CountsNow();
  ASSERT_EQ(Set(file_, "user.r", Pattern(8192, 'o')), TSK_OK);
  const uint64_t old = DataOf(file_, "user.r");
  const Counts withOld = CountsNow();
  EXPECT_EQ(withOld.blocks, start.blocks + 2);
  EXPECT_EQ(withOld.free, start.free - 2);
  EXPECT_EQ(withOld.objs, start.objs + 1);

  uint64_t fresh = 0;
  ASSERT_EQ(CreatePending(file_, "user.r", 100, &fresh), TSK_OK);
  // The new value gets an object of its own, which is why the old one can still be read, whole,
  // until the clunk.
  ASSERT_NE(fresh, old);
  ASSERT_EQ(Write(file_, fresh, Pattern(100, 'n')), TSK_OK);
  // The committed value is still the one read.
  std::string got;
  EXPECT_EQ(Get(file_, "user.r", &got), TSK_OK);
  EXPECT_EQ(got, Pattern(8192, 'o'));
  const uint32_t listLength = StatOf(file_).xattr;

  ASSERT_EQ(Clunk(file_, fresh, "user.r"), TSK_OK);
  EXPECT_EQ(Get(file_, "user.r", &got), TSK_OK);
  EXPECT_EQ(got, Pattern(100, 'n'));
  KOLMFileSysTreeValStat gone;
  EXPECT_EQ(GetStat(old, &gone), TSK_NOT_FOUND);
  // Replacing a value must not count its name a second time in the list length.
  EXPECT_EQ(StatOf(file_).xattr, listLength);
  EXPECT_EQ(StatOf(file_).blocks, 0u);  // a 100-byte value is embedded
  const Counts after = CountsNow();
  EXPECT_EQ(after.blocks, start.blocks);
  // Both blocks of the old value return and the embedded one takes none, so the store is back at
  // start.free.
  EXPECT_EQ(after.free, withOld.free + 2);
  EXPECT_EQ(after.objs, start.objs + 1);
}

// A set over a committed value in one session writes a new data object and deletes the
// old one there, whatever the sizes: the old value's blocks are never written, and the
// counters end as if the old value had been removed and the new one created.
TEST_F(XattrTest, ASetOverAValueTakesANewDataObjectAndTheOldOneGoesWithItsBlocks) {
  struct Case {
    uint64_t from, to;
  };
  const Case cases[] = {{8192, 100}, {100, 5000}, {342, 4096}, {5000, 9000}, {9000, 1000},
                        {57, 30}};
  // Values below the embedding threshold take no block, others are rounded up to whole blocks:
  // with 4096-byte blocks, 5000 gives (5000 + 4095) / 4096 = 2 and 9000 gives 3.
  auto blocksOf = [&](uint64_t length) {
    return length < KOLMDefaultEmbeddingThreshold ? 0 : (length + BlockSize() - 1) / BlockSize();
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " bytes, then " + std::to_string(c.to));
    // A new name for each case. The attributes of earlier cases stay on the file, so the counts
    // and the owner's blocks are read afresh in every pass and compared as differences.
    const std::string name = "user.s" + std::to_string(n++);
    const Counts start = CountsNow();
    const uint64_t ownerBlocks = StatOf(file_).blocks;
    ASSERT_EQ(Set(file_, name, Pattern(c.from, 'o')), TSK_OK);
    const uint64_t old = DataOf(file_, name);
    const uint32_t listLength = StatOf(file_).xattr;

    ASSERT_EQ(Set(file_, name, Pattern(c.to, 'n')), TSK_OK);
    const uint64_t fresh = DataOf(file_, name);
    EXPECT_NE(fresh, old);
    KOLMFileSysTreeValStat gone;
    EXPECT_EQ(GetStat(old, &gone), TSK_NOT_FOUND);
    std::string got;
    EXPECT_EQ(Get(file_, name, &got), TSK_OK);
    EXPECT_TRUE(got == Pattern(c.to, 'n'));
    EXPECT_EQ(StatOf(fresh).size, c.to);
    EXPECT_EQ(StatOf(fresh).blocks, blocksOf(c.to));
    EXPECT_EQ(StatOf(file_).xattr, listLength);
    EXPECT_EQ(StatOf(file_).blocks, ownerBlocks + blocksOf(c.to));
    const Counts after = CountsNow();
    EXPECT_EQ(after.objs, start.objs + 1);
    EXPECT_EQ(after.blocks, start.blocks + blocksOf(c.to));
    // Measured from before the first set, so a block still held by the old value would show. For
    // 8192 then 100 bytes the free count must be back where it started.
    EXPECT_EQ(after.free, start.free - blocksOf(c.to));
  }
}

TEST_F(XattrTest, AValueNeverClunkedStaysInUnlinkedWithoutAnEntry) {
  uint64_t id = 0;
  ASSERT_EQ(CreatePending(file_, "user.lost", 20, &id), TSK_OK);
  ASSERT_EQ(Write(file_, id, Pattern(20, 'l')), TSK_OK);
  EXPECT_EQ(Lookup(KOLM_UNLINKED_DIR_OBJ_ID, IdName(id)), id);
  EXPECT_TRUE(EntriesOf(file_).empty());
  EXPECT_EQ(StatOf(file_).xattr, 0u);
  EXPECT_EQ(List(file_), "");
  std::string got;
  EXPECT_EQ(Get(file_, "user.lost", &got), TSK_NOT_FOUND);
  uint64_t size = 0, data = 0;
  KOLMFidProp prop;
  OnFiber([&] {
    // A walk to the empty name opens the name list instead of a value. With only a pending value
    // its size is 0, and the fid is marked as a name list.
    EXPECT_EQ(KOLM_XattrWalk(server(), volume_, 0, file_, "", &size, &data, nullptr, &prop),
              TSK_OK);
  });
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(prop.flags, KOLMFidProp::kNameList);
}

TEST_F(XattrTest, AClunkOfAnObjectNotPendingInUnlinkedChangesNothing) {
  uint64_t other = 0;
  // An ordinary file under the root, so it has no place in the unlinked directory from which a
  // clunk could take it.
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "g", KOLM_OBJ_FILE, 0644, &other), TSK_OK);
  LogCapture log;
  EXPECT_EQ(Clunk(file_, other, "user.x"), TSK_NOT_FOUND);
  EXPECT_TRUE(LogCapture::Contains("Failed to lookup xattr data file in unlinked dir") &&
              LogCapture::Contains("Failed to remove xattr from unlinked dir"));
  // The session was cancelled: the file is still a file, the owner has no entry.
  EXPECT_EQ(StatOf(other).type, KOLM_OBJ_FILE);
  EXPECT_EQ(StatOf(other).nlink, 1u);
  EXPECT_TRUE(EntriesOf(file_).empty());
  EXPECT_EQ(StatOf(file_).xattr, 0u);
}

TEST_F(XattrTest, AGetReadsNoMoreThanTheBound) {
  ASSERT_EQ(Set(file_, "user.v", "small"), TSK_OK);
  const uint64_t id = DataOf(file_, "user.v");
  // Set refuses a size over the bound, so the stat field is changed directly to get one into the
  // store.
  auto setSize = [&](uint64_t size) {
    return SetStatField(id, KOLMFileSysTreeValStat::kSizeOffset, size);
  };
  ASSERT_EQ(setSize(KOLM_XATTR_MAX_VALUE_SIZE + 1), TSK_OK);
  std::string v = "unchanged";
  EXPECT_EQ(Get(file_, "user.v", &v), kTooBig);
  // The size is refused before anything reaches the caller's string.
  EXPECT_EQ(v, "unchanged");
  // 5 is the true length of "small"; the bytes themselves were not touched, so the value reads as
  // before.
  ASSERT_EQ(setSize(5), TSK_OK);
  EXPECT_EQ(Get(file_, "user.v", &v), TSK_OK);
  EXPECT_EQ(v, "small");
}

// ---- shrinking and deleting ----

TEST_F(XattrTest, A64KiBValueShrunkTo1KiBGives15BlocksBackAndItsDeleteTheLast) {
  const Counts start = CountsNow();
  ASSERT_EQ(Set(file_, "user.big", Pattern(65536, 'b')), TSK_OK);
  const Counts big = CountsNow();
  EXPECT_EQ(big.free, start.free - 16);
  EXPECT_EQ(big.blocks, start.blocks + 16);
  EXPECT_EQ(StatOf(file_).blocks, 16u);

  ASSERT_EQ(Set(file_, "user.big", Pattern(1024, 's')), TSK_OK);
  const Counts small = CountsNow();
  // The smaller value is a new object that takes 1 block while the old one gives back 16, which
  // nets 15. Were the old object kept beside it, the free count would fall by 1 instead.
  EXPECT_EQ(small.free, big.free + 15);
  EXPECT_EQ(small.blocks, big.blocks - 15);
  EXPECT_EQ(StatOf(file_).blocks, 1u);
  const uint64_t id = DataOf(file_, "user.big");
  EXPECT_EQ(StatOf(id).size, 1024u);
  EXPECT_EQ(StatOf(id).blocks, 1u);
  std::string got;
  EXPECT_EQ(Get(file_, "user.big", &got), TSK_OK);
  EXPECT_EQ(got, Pattern(1024, 's'));

  ASSERT_EQ(Create(file_, "user.big", KOLM_XATTR_REPLACE_ONLY, 0), TSK_OK);
  const Counts none = CountsNow();
  EXPECT_EQ(none.free, small.free + 1);
  EXPECT_EQ(none.blocks, start.blocks);
  EXPECT_EQ(none.objs, start.objs);
  EXPECT_EQ(StatOf(file_).blocks, 0u);
  EXPECT_EQ(StatOf(file_).xattr, 0u);
}

// A file clone takes the blocks of the source's extents only: the source's
// attribute values stay the source's, and the target keeps its own.
TEST_F(XattrTest, AFileCloneCountsTheSourcesExtentsNotItsValues) {
  const uint64_t blk = BlockSize();
  uint64_t g = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "g", KOLM_OBJ_FILE, 0644, &g), TSK_OK);
  std::string data = Pattern(3 * blk, 'd');
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] {
    KOLMFileIOInfo io;
    io.offset = 0;
    io.length = data.size();
    io.buffer = data.data();
    status = KOLMWrite(server(), volume_, 0, file_, &io, 0, false);
  });
  ASSERT_EQ(status, TSK_OK);
  ASSERT_EQ(Set(file_, "user.big", Pattern(2 * blk, 'v')), TSK_OK);
  ASSERT_EQ(Set(g, "user.own", Pattern(blk, 'w')), TSK_OK);
  // 3 blocks of file data and 2 of the attribute value. The owner's count adds up both, so a clone
  // that took this number as it stands would leave the target at 1 + 5 = 6 and not 4.
  ASSERT_EQ(StatOf(file_).blocks, 5u);
  ASSERT_EQ(StatOf(g).blocks, 1u);
  const Counts before = CountsNow();
  ASSERT_EQ(InSession([&](Session* s) { return KOLMCloneFile(server(), volume_, 0, s, file_, g); }),
            TSK_OK);
  EXPECT_EQ(StatOf(g).blocks, 1u + 3u);
  EXPECT_EQ(StatOf(file_).blocks, 5u);
  // The 3 cloned blocks count in the snapshot once more for the target.
  EXPECT_EQ(CountsNow().blocks, before.blocks + 3);
  std::string got;
  EXPECT_EQ(Get(g, "user.own", &got), TSK_OK);
  EXPECT_EQ(got, Pattern(blk, 'w'));
}

TEST_F(XattrTest, ADeleteReleasesEveryExtentWhateverTheSizeSays) {
  const Counts start = CountsNow();
  ASSERT_EQ(Set(file_, "user.d", Pattern(3 * 4096, 'd')), TSK_OK);
  const uint64_t id = DataOf(file_, "user.d");
  const Counts set = CountsNow();
  // The size claims one block only.
  ASSERT_EQ(SetStatField(id, KOLMFileSysTreeValStat::kSizeOffset, uint64_t{100}), TSK_OK);
  ASSERT_EQ(Create(file_, "user.d", 0, 0), TSK_OK);
  const Counts after = CountsNow();
  // The delete has to go by the extents it finds. One that worked from the stored size of 100
  // would leave at least two of the three blocks in use.
  EXPECT_EQ(after.free, set.free + 3);
  EXPECT_EQ(after.blocks, start.blocks);
  EXPECT_EQ(StatOf(file_).blocks, 0u);
}

// ---- the list ----

// "a" orders before "bc"; other names keep their length as hash.
uint64_t FirstLetterHash(const char* name, size_t length) {
  // The first letter sits above the length and so decides the order: "a" gives 0x61 << 40 | 1 and
  // "bc" gives 0x62 << 40 | 2. The name must have at least one byte.
  return static_cast<uint64_t>(static_cast<unsigned char>(name[0])) << 40 | length;
}

TEST_F(XattrTest, ListWindows) {
  KOLMSetNameHashOverride(&FirstLetterHash);
  // Set in reverse of the hash order, so that the list is seen to follow the keys and not the
  // order of creation.
  ASSERT_EQ(Set(file_, "bc", "2"), TSK_OK);
  ASSERT_EQ(Set(file_, "a", "1"), TSK_OK);
  EXPECT_EQ(StatOf(file_).xattr, 5u);
  struct Case {
    uint64_t capacity;
    uint64_t offset;
    std::string want;
  };
  // The windows cut the bytes a, NUL, b, c, NUL without regard to names. (2, 2) starts at "bc" and
  // loses its NUL, offset 4 gives only the last NUL, and an offset at or past the end (5, 50)
  // gives an empty list and no error.
  const Case cases[] = {
      {100, 0, std::string("a\0bc\0", 5)},
      {5, 0, std::string("a\0bc\0", 5)},
      {2, 2, "bc"},
      {1, 0, "a"},
      {3, 1, std::string("\0bc", 3)},
      {10, 4, std::string("\0", 1)},
      {10, 5, ""},
      {10, 50, ""},
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("window (" + std::to_string(c.offset) + ", " + std::to_string(c.capacity) + ")");
    EXPECT_EQ(List(file_, c.capacity, c.offset), c.want);
  }
  uint64_t size = 0, data = 0;
  OnFiber([&] {
    // The walk reports the size of the full list, 2 + 3 bytes; a null prop is accepted.
    EXPECT_EQ(KOLM_XattrWalk(server(), volume_, 0, file_, "", &size, &data, nullptr, nullptr),
              TSK_OK);
  });
  EXPECT_EQ(size, 5u);
}

// ---- all of an object's attributes ----

TEST_F(XattrTest, DeletingAllIsOneRangeDeleteAndFreesEveryDataObject) {
  const Counts start = CountsNow();
  ASSERT_EQ(Set(file_, "user.one", "1"), TSK_OK);
  ASSERT_EQ(Set(file_, "user.two", Pattern(9000, '2')), TSK_OK);
  ASSERT_EQ(Set(file_, "user.three", Pattern(500, '3')), TSK_OK);
  // The ids are taken now, because without the entries there is no way from a name to its data
  // object.
  std::vector<uint64_t> ids = {DataOf(file_, "user.one"), DataOf(file_, "user.two"),
                               DataOf(file_, "user.three")};
  const Counts set = CountsNow();
  // 9000 bytes take 3 blocks and 500 bytes take 1.
  EXPECT_EQ(set.blocks, start.blocks + 3 + 1);  // "user.one" is embedded
  EXPECT_EQ(set.free, start.free - 4);

  const KOLMFileSysTreeKey from = KOLMFileSysTreeKey::Make(file_, KEY_XATTR_DIR, 0);
  const KOLMFileSysTreeKey to = KOLMFileSysTreeKey::Make(file_, KEY_DIR_PTR, 0);
  ASSERT_EQ(InSession([&](Session* s) {
              Entry* owner = nullptr;
              TSK_ReturnStatus st = s->FSGetExcl(file_, &owner, true);
              if (st == TSK_OK) {
                st = KOLM_XattrDeleteAllExtAttr(server(), volume_, 0, owner, s, file_);
              }
              // The session's own changes over the attribute range: one deletion of all of it.
              int deletions = 0;
              // Looked at inside the session, while its changes are still in its own cache.
              // Deleting name by name would leave several unmapped intervals, or one that does not
              // span the whole range from `from` to `to`.
              for (const auto& [key, e] : s->cache.fs.map()) {
                const KOLMFileSysInterval& iv = e.interval;
                if (key.treeKey.objId() == file_ && iv.state == KOLMIntervalStates::UNMAPPED &&
                    iv.start.type() == KEY_XATTR_DIR) {
                  deletions++;
                  EXPECT_EQ(iv.start, from);
                  EXPECT_EQ(iv.end, to);
                }
              }
              EXPECT_EQ(deletions, 1);
              return st;
            }),
            TSK_OK);
  EXPECT_TRUE(EntriesOf(file_).empty());
  EXPECT_EQ(StatOf(file_).xattr, 0u);
  EXPECT_EQ(StatOf(file_).blocks, 0u);
  for (uint64_t id : ids) {
    KOLMFileSysTreeValStat st;
    EXPECT_EQ(GetStat(id, &st), TSK_NOT_FOUND) << id;
  }
  const Counts after = CountsNow();
  EXPECT_EQ(after.objs, start.objs);
  EXPECT_EQ(after.blocks, start.blocks);
  EXPECT_EQ(after.free, set.free + 4);
  EXPECT_EQ(List(file_), "");
}

TEST_F(XattrTest, AFieldSmallerThanTheNamesStopsTheDeleteOfAll) {
  ASSERT_EQ(Set(file_, "user.one", "1"), TSK_OK);
  ASSERT_EQ(Set(file_, "user.two", "2"), TSK_OK);
  auto setField = [&](uint32_t v) {
    return SetStatField(file_, KOLMFileSysTreeValStat::kXattrOffset, v);
  };
  // 2 * (8 + 1) = 18 bytes of names. A field of 10 still covers the first name with its NUL, so
  // the mismatch appears only at the second one, and the whole delete must fail all the same.
  ASSERT_EQ(setField(10), TSK_OK);  // the names take 18
  LogCapture log;
  EXPECT_EQ(InSession([&](Session* s) {
              Entry* owner = nullptr;
              TSK_ReturnStatus st = s->FSGetExcl(file_, &owner, true);
              return st == TSK_OK
                         ? KOLM_XattrDeleteAllExtAttr(server(), volume_, 0, owner, s, file_)
                         : st;
            }),
            TSK_FAILURE);
  EXPECT_TRUE(LogCapture::Contains("FS: ") &&
              LogCapture::Contains("inconsistent length for xattrNamesSize"));
  // Nothing was deleted.
  EXPECT_EQ(EntriesOf(file_).size(), 2u);
  // Puts the field back to the true length of the two names that are still there.
  ASSERT_EQ(setField(18), TSK_OK);
}

// ---- tags ----

TEST_F(XattrTest, ATaggedCreateIsAnsweredFromItsTagWhenResent) {
  uint64_t id = 0, inode = 0;
  ASSERT_EQ(CreatePending(file_, "user.t", 10, &id, &inode, true, 7), TSK_OK);
  // The restart in here lies between the request and its resend, so the saved answer must outlive
  // it.
  const Counts once = CountsNow();
  uint64_t id2 = 0, inode2 = 0;
  ASSERT_EQ(CreatePending(file_, "user.t", 10, &id2, &inode2, true, 7), TSK_OK);
  EXPECT_EQ(id2, id);
  EXPECT_EQ(inode2, inode);
  EXPECT_EQ(CountsNow().objs, once.objs);
  // Another tag is another request.
  uint64_t id3 = 0;
  ASSERT_EQ(CreatePending(file_, "user.t", 10, &id3, nullptr, true, 8), TSK_OK);
  EXPECT_NE(id3, id);
  EXPECT_EQ(CountsNow().objs, once.objs + 1);

  // A failed request saves nothing (its session is cancelled): resent, it runs again.
  ASSERT_EQ(Clunk(file_, id, "user.t"), TSK_OK);
  // The clunk above made "user.t" exist, so create-only fails under tag 9. After the delete the
  // same tag succeeds; a saved answer would have repeated TSK_EXISTS.
  EXPECT_EQ(CreatePending(file_, "user.t", 10, &id2, nullptr, true, 9, KOLM_XATTR_CREATE_ONLY),
            TSK_EXISTS);
  ASSERT_EQ(Create(file_, "user.t", 0, 0), TSK_OK);
  EXPECT_EQ(CreatePending(file_, "user.t", 10, &id2, nullptr, true, 9, KOLM_XATTR_CREATE_ONLY),
            TSK_OK);
  ASSERT_EQ(Clunk(file_, id2, "user.t"), TSK_OK);
  // Three pending values were made for one name, and the entry follows the order of the clunks,
  // not of the creates: id3 was created before id2 but is clunked last, so it stays.
  ASSERT_EQ(Clunk(file_, id3, "user.t"), TSK_OK);
  EXPECT_EQ(DataOf(file_, "user.t"), id3);
}

// ---- plain gets of computed names ----

TEST_F(XattrTest, PlainGetsOfComputedNames) {
  struct Case {
    const char* name;
    TSK_ReturnStatus want;
  };
  // The snapdiff and readdirplus names give a plain get nothing, whether their arguments are well
  // formed or not, and the same status as a name that was never set. Only the empty name is a bad
  // parameter.
  const Case cases[] = {
      {"", TSK_BAD_PARAM},
      {"trusted.posix.readdirplus.5", TSK_NOT_FOUND},
      {"trusted.posix.readdirplus.x", TSK_NOT_FOUND},
      {"user.DosStream.snapdiff.1^2^0", TSK_NOT_FOUND},
      {"trusted.snapdiff.handle.1^2^0", TSK_NOT_FOUND},
      {"trusted.snapdiff.inode.abc", TSK_NOT_FOUND},
      {"trusted.snapdiff.data.100.abc", TSK_NOT_FOUND},
      {"user.absent", TSK_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string v = "unchanged";
    EXPECT_EQ(Get(file_, c.name, &v), c.want);
  }
  std::string id;
  ASSERT_EQ(Get(file_, kolmSynXattrGlobalIdName, &id), TSK_OK);
  // The one computed name that a plain get does answer, here with nothing stored on the file: the
  // value is the text form of volume, snapshot and object id.
  KOLMGlobalId want;
  want.volumeId = volume_;
  want.snapId = 0;
  want.objId = file_;
  EXPECT_EQ(id, want.ToString());
  EXPECT_EQ(id.size(), KOLM_SYN_XATTR_GLOBAL_ID_SIZE);
  std::string v;
  // The same name is not answered for an object id that carries the synthetic bit.
  EXPECT_EQ(Get(file_ | KOLM_SYNTHETIC_OBJ_BIT, kolmSynXattrGlobalIdName, &v), TSK_NOT_FOUND);
}

}  // namespace
