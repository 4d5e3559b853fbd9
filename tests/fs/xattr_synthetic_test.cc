// Synthetic extended attributes: the walk's table of names (sizes, kinds,
// cookies, diff contexts, refusals with their lines), global-id windows and
// first entry names, also in a session that holds the object exclusive.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/fs/node.h"
#include "kolm/fs/snap_diff_ctx.h"
#include "kolm/fs/xattr.h"
#include "kolm/fs/xattr_names.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using Session = KOLMLogical::Session;

// Knows just two names and takes the id from the digit, s1 giving 1 and s2 giving 2. Anything else
// is not found, so the number "1" used as a name is refused too.
TSK_ReturnStatus TestNames(KOLMLogicalContext*, const ZARNUUID&, const char* name,
                           uint64_t* snapId) {
  if (strcmp(name, "s1") == 0 || strcmp(name, "s2") == 0) {
    *snapId = static_cast<uint64_t>(name[1] - '0');
    return TSK_OK;
  }
  return TSK_NOT_FOUND;
}

// Setting an attribute takes a change callback; these tests have no interest in it, so this one
// does nothing.
const KOLMXattrChangeFn kNoChange = [](uint64_t, const char*, bool) {};

// Gives each test a small tree: file f and directory d under the root, and file g inside d.
// Together they provide an object with an attribute, a directory without any, and a parent that is
// not the root.
class XattrSyntheticTest : public FSTest {
 protected:
  void SetUp() override {
    FSTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function. Without this check the
    // code would go on to make objects on a server or volume that may not be there.
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "f", KOLM_OBJ_FILE, 0644, &file_), TSK_OK);
    ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "d", KOLM_OBJ_DIR, 0755, &dir_), TSK_OK);
    // Has to follow the creation of d, whose id it uses as the parent.
    ASSERT_EQ(MakeObject(dir_, "g", KOLM_OBJ_FILE, 0644, &inDir_), TSK_OK);
    // Installed for every test here, as the stream and handle attributes carry snapshot names and
    // not ids.
    KOLMSetSnapDiffNameResolver(&TestNames);
  }
  void TearDown() override {
    // Undoes the resolver set in SetUp, before the base teardown, so later tests do not see
    // TestNames.
    KOLMMgmtVol::InstallResolvers();
    FSTest::TearDown();
  }

  std::string Srv() const { return server()->GetName(); }

  std::string GlobalIdText(uint64_t snap, uint64_t objId) const {
    KOLMGlobalId id;
    id.volumeId = volume_;
    id.snapId = snap;
    id.objId = objId;
    return id.ToString();
  }

  // A handle's global id: snapshots 3 and 7, resume object 16.
  std::string Handle() const {
    KOLMSnapDiffCtx ctx;
    ctx.snapId1 = 3;
    ctx.snapId2 = 7;
    ctx.startObjid = 16;
    // The full text has 90 characters and ends in type and hash. Cutting at 70 leaves volume,
    // snapshot word and object, to which the tests append their own "~05~1f" or a malformed tail.
    return ctx.ToString(volume_).substr(0, KOLMGlobalId::kTextLength);
  }

  // The "FS: " and "SNAPDIFF: " lines of the capture.
  static std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const std::string& l : LogCapture::Lines()) {
      // Both prefixes are kept, in the order logged, because one refused walk can log a SNAPDIFF
      // line from the name parser followed by an FS line from the walk.
      if (l.rfind("FS: ", 0) == 0 || l.rfind("SNAPDIFF: ", 0) == 0) {
        out.push_back(l);
      }
    }
    return out;
  }

  uint64_t file_ = 0;
  uint64_t dir_ = 0;
  uint64_t inDir_ = 0;
};

// Expected diff context with zero defaults, so a row can stop after three values and {} means that
// no context was filled.
struct Ctx {
  uint64_t snapId1 = 0, snapId2 = 0, startObjid = 0;
  uint8_t type = 0;
  uint64_t hash = 0;
};

// Collects expectations through the two helpers ok and fail, then walks every row in one loop at
// the end. A new name needs a row only; status, log lines, outputs and the filled record are
// checked for it there.
TEST_F(XattrSyntheticTest, WalkTable) {
  // Stored ahead of the table because three rows rest on it: the name list of f is 7 bytes,
  // "user.a" and its NUL, the value has 3, and its data lives in an object of its own.
  ASSERT_EQ(InSession([&](Session* s) {
              return KOLM_XattrSet(server(), s, file_, "user.a", "xyz", nullptr, kNoChange);
            }),
            TSK_OK);
  // A marker and not an id. The loop turns it into two checks, that the object differs from the
  // owner and is not below the first user id, since the real id is not known in advance.
  constexpr uint64_t kAnyData = ~uint64_t{0};  // a data object other than the owner
  const std::string srv = Srv();
  const std::string h = Handle();
  const std::string bad = TSK_ReturnStatusToString(TSK_BAD_PARAM);
  // The line the walk itself adds when a synthetic name has bad parameters. It quotes the whole
  // attribute name, whereas the parsers' lines quote just the part they were given.
  const auto invalid = [&](const std::string& name) {
    return "FS: " + srv + " Invalid xattr Input " + name + ", Error: " + bad + "\n";
  };
  const std::string rdp = "trusted.posix.readdirplus.";
  const std::string stream = "user.DosStream.snapdiff.";
  const std::string hprefix = "trusted.snapdiff.handle.";
  const std::string inode = "trusted.snapdiff.inode.";
  const std::string data = "trusted.snapdiff.data.";
  const std::string gid = kolmSynXattrGlobalIdName;
  const std::string first = kolmSynXattrDirNameFirst;
  const auto notOnObject = [&](const char* what, uint64_t obj) {
    return "FS: " + srv + ": Snapdiff " + what +
           " is only supported on .kolm/snapshot dir. Current obj id " + std::to_string(obj) + "\n";
  };

  struct Case {
    uint64_t obj = 0;
    std::string name;
    TSK_ReturnStatus status = TSK_OK;
    uint64_t size = 0;
    uint64_t dataObjId = 0;  // 0: the object itself
    uint8_t flag = 0;
    uint64_t cookie = 0;
    Ctx ctx;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases;
  // Adds a row for a successful walk. The trailing defaults say that there is no cookie, an empty
  // context and the object itself as data object, so a row states only what is special about it.
  const auto ok = [&](uint64_t obj, const std::string& name, uint64_t size, uint8_t flag,
                      uint64_t cookie = 0, Ctx ctx = {}, uint64_t dataObjId = 0) {
    Case c;
    c.obj = obj;
    c.name = name;
    c.size = size;
    c.flag = flag;
    c.cookie = cookie;
    c.ctx = ctx;
    c.dataObjId = dataObjId;
    cases.push_back(c);
  };
  // Adds a row for a refused walk. With no lines given the refusal must be silent, as it is for a
  // stored attribute that does not exist.
  const auto fail = [&](uint64_t obj, const std::string& name, TSK_ReturnStatus status,
                        std::vector<std::string> lines = {}) {
    Case c;
    c.obj = obj;
    c.name = name;
    c.status = status;
    c.lines = std::move(lines);
    cases.push_back(c);
  };
  const uint64_t kSnapDir = KOLM_SNAPSHOT_DIR_OBJ_ID;

  // The name list: the owner's xattr field ("user.a" and its NUL).
  ok(file_, "", 7, KOLMFidProp::kNameList);
  // An object without attributes still has a name list; it is empty, not an error.
  ok(dir_, "", 0, KOLMFidProp::kNameList);
  // A stored attribute: the size of its value.
  ok(file_, "user.a", 3, 0, 0, {}, kAnyData);
  fail(file_, "user.none", TSK_NOT_FOUND);
  // A name of 305 characters is treated as one that is not there, not as a bad parameter.
  fail(file_, "user." + std::string(300, 'n'), TSK_NOT_FOUND);
  ok(file_, gid, 70, KOLMFidProp::kGlobalId);
  // 70 characters of the parent's global id, a colon and the one letter f make 72. The root has no
  // name, which leaves the id and the colon, 71.
  ok(file_, first, 72, KOLMFidProp::kDirNameFirst);
  ok(KOLM_ROOT_OBJ_ID, first, 71, KOLMFidProp::kDirNameFirst);
  // With the synthetic bit in the object id the walk gives not found and logs its own line,
  // without the usual invalid-input line after it.
  fail(KOLM_SYNTHETIC_OBJ_BIT | 20, gid, TSK_NOT_FOUND,
       {"FS: GlobalId is not supported for snapshot diff file\n"});
  // Read-dir-plus: cookie, optional size clamped to [1024, 65536].
  ok(dir_, rdp + "5", 65536, KOLMFidProp::kReadDirPlus, 5);
  ok(dir_, rdp + "5.100", 1024, KOLMFidProp::kReadDirPlus, 5);
  // The limits apply silently: 100 becomes 1024, 999999 becomes 65536 and 2000 stays. Leaving the
  // size out gives the upper limit.
  ok(dir_, rdp + "5.999999", 65536, KOLMFidProp::kReadDirPlus, 5);
  ok(dir_, rdp + "5.2000", 2000, KOLMFidProp::kReadDirPlus, 5);
  ok(dir_, rdp + "0", 65536, KOLMFidProp::kReadDirPlus, 0);
  ok(dir_, rdp + "18446744073709551615.1024", 1024, KOLMFidProp::kReadDirPlus, UINT64_MAX);
  ok(kSnapDir, rdp + "7", 65536, KOLMFidProp::kReadDirPlus, 7);
  fail(file_, rdp + "5", TSK_NOT_A_DIRECTORY);
  // The kind of object is checked before the number: on a file even the malformed 5.x yields "not
  // a directory", and nothing is logged.
  fail(file_, rdp + "5.x", TSK_NOT_A_DIRECTORY);
  // The stream and handle names: snapshot names, a suffix after one ':'.
  ok(kSnapDir, stream + "s1^s2^0", 65536, KOLMFidProp::kSnapDiffData, 0, {1, 2, 0});
  ok(kSnapDir, stream + "s1^s2^3^5^1f:stream", 65536, KOLMFidProp::kSnapDiffData, 0,
     {1, 2, 3, 5, 31});
  // The reported size is the fixed length of a handle, 90, whatever context the names describe.
  ok(kSnapDir, hprefix + "s1^s2^0", 90, KOLMFidProp::kSnapDiffHandle, 0, {1, 2, 0});
  // An empty suffix after the colon is allowed; a second colon is not, as the refusals further
  // down show.
  ok(kSnapDir, hprefix + "s1^s2^9:", 90, KOLMFidProp::kSnapDiffHandle, 0, {1, 2, 9});
  // A handle, and a count before one.
  ok(kSnapDir, inode + h, 16, KOLMFidProp::kSnapDiffInode, 0, {3, 7, 16});
  // Type and hash follow the global id as hex fields, so 1f arrives as 31. Without them, as in the
  // row before, both stay 0.
  ok(kSnapDir, inode + h + "~05~1f", 16, KOLMFidProp::kSnapDiffInode, 0, {3, 7, 16, 5, 31});
  ok(kSnapDir, data + "100." + h, 100, KOLMFidProp::kSnapDiffData, 0, {3, 7, 16});
  // The count becomes the reported size, capped at 65536. It has no lower limit, unlike the
  // read-dir-plus size: the next row's 0 stays 0.
  ok(kSnapDir, data + "100000." + h, 65536, KOLMFidProp::kSnapDiffData, 0, {3, 7, 16});
  ok(kSnapDir, data + "0." + h + "~06~2a", 0, KOLMFidProp::kSnapDiffData, 0, {3, 7, 16, 6, 42});
  // Malformed read-dir-plus numbers.
  for (const char* arg : {"5.x", "5.100.1", "-5", "+5", " 5", "5 ", "5.", ".5", "", "x", "0x5",
                          "18446744073709551616", "5.-100", "5.+100", "5.18446744073709551616"}) {
    // Each argument breaks one rule for a number: digits only, no sign or blank, no 0x, nothing
    // empty around the dot, at most two parts, and a value that fits 64 bits. 18446744073709551615
    // is accepted above; one more is refused.
    const std::string name = rdp + arg;
    fail(dir_, name, TSK_BAD_PARAM, {"FS: Invalid params for readdirplus. Input " + name + "\n"});
  }
  // Malformed counts: only the walk's line.
  for (const std::string& arg : {"abc." + h, std::string("100"), "-100." + h, "+100." + h,
                                 " 100." + h, "18446744073709551616." + h, "." + h}) {
    const std::string name = data + arg;
    fail(kSnapDir, name, TSK_BAD_PARAM, {invalid(name)});
  }
  // Malformed handles and diff names: the parser's line, then the walk's.
  struct Refusal {
    std::string name;
    std::string line;
  };
  // Each entry pairs a name with the line of the parser that rejects it. A handle needs either the
  // global id alone or type and hash as well, so "~05" by itself and a fourth field both fail. The
  // global id must be exactly 70 characters: one digit more or one fewer is refused.
  const Refusal refusals[] = {
      {stream + "s1^s2^0:a:b",
       "FS: " + srv + ": Incorrect snapdiff attribute format, input :s1^s2^0:a:b\n"},
      {hprefix + "s1^s2^0:a:b",
       "FS: " + srv + ": Incorrect snapdiff attribute format, input :s1^s2^0:a:b\n"},
      {hprefix + "1^2^0", "SNAPDIFF: " + srv + ": snapshot '1' does not exist.\n"},
      {stream + "s2^s1^0",
       "SNAPDIFF: " + srv +
           ": For snapshot diff, the first snapshot id should be smaller than the second snapshot "
           "id. Input snapshot ids are s2:2, s1:1\n"},
      {inode + h + "~05",
       "FS: " + srv + ": Incorrect snapdiff handle format, input :" + h + "~05\n"},
      {inode + h + "~05~1f~0",
       "FS: " + srv + ": Incorrect snapdiff handle format, input :" + h + "~05~1f~0\n"},
      {inode + h + "0",
       "FS: " + srv + ": Failed to parse globalId in snapshot diff handle, input: " + h + "0'\n"},
      {inode + h.substr(0, 69),
       "FS: " + srv +
           ": Failed to parse globalId in snapshot diff handle, input: " + h.substr(0, 69) + "'\n"},
      {inode + h + "~07~0", "SNAPDIFF: " + srv +
                                ": Invalid type value in snapshot diff param, input: " + h +
                                "~07~0'\n"},
      {data + "100.junk", "FS: " + srv + ": Incorrect snapdiff handle format, input :junk\n"},
  };
  for (const Refusal& r : refusals) {
    // The order in the list is part of the check: the parser logs first and the walk adds its line
    // on the way out.
    fail(kSnapDir, r.name, TSK_BAD_PARAM, {r.line, invalid(r.name)});
  }
  // Any object but the snapshot directory.
  for (const uint64_t obj : {uint64_t{KOLM_ROOT_OBJ_ID}, file_, dir_}) {
    // These names are well formed and work on the snapshot directory, so the object is the sole
    // reason for the refusal. Names holding a diff description report "attribute", names holding a
    // handle report "handle".
    for (const std::string& name : {stream + "s1^s2^0", hprefix + "s1^s2^0"}) {
      fail(obj, name, TSK_BAD_PARAM, {notOnObject("attribute", obj), invalid(name)});
    }
    for (const std::string& name : {inode + h, data + "100." + h}) {
      fail(obj, name, TSK_BAD_PARAM, {notOnObject("handle", obj), invalid(name)});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 120) + " on " + std::to_string(c.obj));
    // Lives for one row, so each comparison sees the lines of a single walk.
    LogCapture log;
    // Odd starting values, so an output that the walk forgets to write does not pass for a size or
    // an object id.
    uint64_t size = 12345;
    uint64_t dataObjId = 12345;
    uint64_t inodeNo = 0;
    uint64_t expectInode = 0;
    KOLMFidProp prop;
    // Whatever the record held before is gone after the walk.
    prop.flags = 0xff;
    prop.cookie = 99;
    prop.ctx.snapId1 = prop.ctx.snapId2 = prop.ctx.startObjid = prop.ctx.hash = 99;
    prop.ctx.extraInfoType = 99;
    const TSK_ReturnStatus status = InSession([&](Session* s) {
      const TSK_ReturnStatus st = KOLM_XattrWalkWithTxn(
          server(), s, volume_, 0, c.obj, c.name.c_str(), &size, &dataObjId, &inodeNo, &prop);
      if (st == TSK_OK) {
        // Computed inside the lambda because it needs the live session, and from the data object
        // the walk returned. For a stored attribute that is the inode of the value's own object,
        // not of the file.
        expectInode = KOLMComputeInode(s, dataObjId);
      }
      return st == c.status ? TSK_OK : st;
    });
    ASSERT_EQ(status, TSK_OK) << "walk gave another status than " << std::hex << c.status;
    // Compares the complete list, so an extra line fails as well; rows that succeed expect none.
    EXPECT_EQ(Lines(), c.lines);
    // For a refused walk the outputs are not examined, so this test promises nothing about their
    // contents.
    if (c.status != TSK_OK) {
      continue;
    }
    EXPECT_EQ(size, c.size);
    if (c.dataObjId == kAnyData) {
      EXPECT_NE(dataObjId, c.obj);
      EXPECT_GE(dataObjId, KOLM_FIRST_USER_OBJ_ID);
    } else {
      // Synthetic values have no object of their own and name the object that was walked.
      EXPECT_EQ(dataObjId, c.obj);
    }
    EXPECT_EQ(inodeNo, expectInode);
    // Equality also proves that the 0xff set before is gone; a stored attribute must end with no
    // flag at all.
    EXPECT_EQ(prop.flags, c.flag);
    EXPECT_EQ(prop.cookie, c.cookie);
    EXPECT_EQ(prop.ctx.snapId1, c.ctx.snapId1);
    EXPECT_EQ(prop.ctx.snapId2, c.ctx.snapId2);
    EXPECT_EQ(prop.ctx.startObjid, c.ctx.startObjid);
    EXPECT_EQ(prop.ctx.extraInfoType, c.ctx.type);
    EXPECT_EQ(prop.ctx.hash, c.ctx.hash);
  }
}

TEST_F(XattrSyntheticTest, WalkWithoutRecordOrInode) {
  // Without outputs for the size or the data object the walk refuses.
  EXPECT_EQ(InSession([&](Session* s) {
              uint64_t v = 0;
              TSK_ReturnStatus st = KOLM_XattrWalkWithTxn(server(), s, volume_, 0, file_, "",
                                                          nullptr, &v, nullptr, nullptr);
              if (st == TSK_BAD_PARAM) {
                st = KOLM_XattrWalkWithTxn(server(), s, volume_, 0, file_, "", &v, nullptr, nullptr,
                                           nullptr);
              }
              return st == TSK_BAD_PARAM ? TSK_OK : st;
            }),
            TSK_OK);
  // A record is optional, also for the names that fill one.
  const std::string name = std::string("trusted.snapdiff.data.100.") + Handle();
  uint64_t size = 0;
  uint64_t dataObjId = 0;
  EXPECT_EQ(InSession([&](Session* s) {
              return KOLM_XattrWalkWithTxn(server(), s, volume_, 0, KOLM_SNAPSHOT_DIR_OBJ_ID,
                                           name.c_str(), &size, &dataObjId, nullptr, nullptr);
            }),
            TSK_OK);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(dataObjId, KOLM_SNAPSHOT_DIR_OBJ_ID);
}

// Checks reads of a part of the global id text, given as count and offset, as a reader with a
// small buffer would issue them.
TEST_F(XattrSyntheticTest, GlobalIdWindows) {
  KOLMGlobalId id;
  id.volumeId = volume_;
  id.snapId = 1;
  id.objId = file_;
  const std::string text = id.ToString();
  ASSERT_EQ(text.size(), 70u);
  struct Case {
    uint64_t count, offset;
    TSK_ReturnStatus status;
    uint64_t length;
  };
  // A window reaching past the end is shortened: 20 from offset 60 gives 10. Offset 70, the end
  // itself, gives zero bytes and success; 71 is refused. A count of 0 is valid.
  const Case kCases[] = {
      {70, 0, TSK_OK, 70}, {100, 0, TSK_OK, 70}, {20, 60, TSK_OK, 10},       {5, 2, TSK_OK, 5},
      {10, 70, TSK_OK, 0}, {0, 0, TSK_OK, 0},    {10, 71, TSK_BAD_PARAM, 0},
  };
  for (const Case& c : kCases) {
    LogCapture log;
    char buffer[128];
    // The marker shows in the last check whether a byte beyond the window was written, a
    // terminating NUL included.
    memset(buffer, '#', sizeof(buffer));
    uint64_t length = 777;
    const TSK_ReturnStatus st = KOLM_XattrGlobalId(id, c.count, c.offset, buffer, &length);
    const std::string what = std::to_string(c.offset) + "+" + std::to_string(c.count);
    ASSERT_EQ(st, c.status) << what;
    if (st != TSK_OK) {
      // The numbers are those of the single refused row, offset 71 and count 10; another refused
      // row would need its own text here.
      EXPECT_TRUE(LogCapture::Contains("KOLMUTL: offset/length out of bounds. off=71 len=10\n"))
          << what;
      continue;
    }
    EXPECT_EQ(length, c.length) << what;
    // The length is given explicitly because the window carries no terminator.
    EXPECT_EQ(std::string(buffer, length), text.substr(c.offset, c.length)) << what;
    // In range for every row: the longest window is 70 bytes and the buffer has 128.
    EXPECT_EQ(buffer[length], '#') << what << ": wrote past the window";
  }
}

TEST_F(XattrSyntheticTest, FirstEntryNamesTheParentAndTheName) {
  // Taken after SetUp made the objects, so that snapshot 1 contains f and the last row can find it
  // there.
  ASSERT_EQ(MakeSnapshot(1), TSK_OK);
  struct Case {
    uint64_t snap;
    uint64_t obj;
    std::string value;
  };
  // The value is the parent's global id, a colon and the entry's name. The id carries the snapshot
  // asked for, so f reads differently at 0 and 1. The root names itself as parent, with an empty
  // name.
  const Case kCases[] = {
      {0, KOLM_ROOT_OBJ_ID, GlobalIdText(0, KOLM_ROOT_OBJ_ID) + ":"},
      {0, file_, GlobalIdText(0, KOLM_ROOT_OBJ_ID) + ":f"},
      {0, inDir_, GlobalIdText(0, dir_) + ":g"},
      {0, KOLM_SNAPSHOT_DIR_OBJ_ID, GlobalIdText(0, KOLM_KOLM_DIR_OBJ_ID) + ":snapshot"},
      {1, file_, GlobalIdText(1, KOLM_ROOT_OBJ_ID) + ":f"},
  };
  for (const Case& c : kCases) {
    ASSERT_EQ(c.value.size(), c.obj == KOLM_ROOT_OBJ_ID ? 71u : c.value.size());
    // In a session of its own.
    std::string own = "untouched";
    // The null session makes the function open its own, which needs a fiber to run on.
    OnFiber([&] {
      EXPECT_EQ(KOLM_XattrGetFirstDirEnt(server(), nullptr, volume_, c.snap, c.obj, &own), TSK_OK);
    });
    EXPECT_EQ(own, c.value);
    // In the caller's session at the same snapshot, and in one at another.
    for (const uint64_t sessionSnap : {c.snap, c.snap == 0 ? uint64_t{1} : uint64_t{0}}) {
      std::string value;
      EXPECT_EQ(InSession(
                    [&](Session* s) {
                      return KOLM_XattrGetFirstDirEnt(server(), s, volume_, c.snap, c.obj, &value);
                    },
                    sessionSnap),
                TSK_OK);
      EXPECT_EQ(value, c.value) << "session at " << sessionSnap;
    }
  }
  // An object without a stat record has no entry: the output stays as it was.
  std::string value = "untouched";
  // Any failure will do here; what counts is that the output string is not touched by it.
  EXPECT_NE(InSession([&](Session* s) {
              return KOLM_XattrGetFirstDirEnt(server(), s, volume_, 0, 999, &value);
            }),
            TSK_OK);
  EXPECT_EQ(value, "untouched");
}

// Asks for the first entry while the caller already holds the nodes exclusively, directly and
// through the walk. Every step runs only if the one before succeeded, so the status that comes
// back is that of the first failure.
TEST_F(XattrSyntheticTest, FirstEntryInASessionHoldingTheObjectExclusive) {
  ASSERT_EQ(MakeSnapshot(1), TSK_OK);
  const std::string want = GlobalIdText(0, KOLM_ROOT_OBJ_ID) + ":f";
  std::string value;
  std::string other;
  uint64_t size = 0;
  uint64_t dataObjId = 0;
  KOLMFidProp prop;
  EXPECT_EQ(
      InSession([&](Session* s) {
        KOLMFSNodeCache::Entry* node = nullptr;
        // Taken before the queries, so they meet a node that this very session already holds.
        TSK_ReturnStatus st = s->FSGetExcl(file_, &node, true);
        // The root too: a walk that went up would find it held as well.
        KOLMFSNodeCache::Entry* root = nullptr;
        if (st == TSK_OK) {
          st = s->FSGetExcl(KOLM_ROOT_OBJ_ID, &root, true);
        }
        if (st == TSK_OK) {
          st = KOLM_XattrGetFirstDirEnt(server(), s, volume_, 0, file_, &value);
        }
        if (st == TSK_OK) {
          // The same question through the attribute name; the walk reports only the size, which
          // must equal the length of the value read directly.
          st = KOLM_XattrWalkWithTxn(server(), s, volume_, 0, file_, kolmSynXattrDirNameFirst,
                                     &size, &dataObjId, nullptr, &prop);
        }
        // Another snapshot's node is another node: a session of its own serves.
        if (st == TSK_OK) {
          st = KOLM_XattrGetFirstDirEnt(server(), s, volume_, 1, file_, &other);
        }
        // The walk left the caller's holds as they were.
        KOLMFSNodeCache::Entry* again = nullptr;
        // Looks the file's node up in the session once more. If the queries had released it, the
        // lookup would fail and the test ends with an invalid-state status.
        if (st == TSK_OK && s->Find(KOLMFSNodeCacheKey{volume_, 0, file_}, &again) != TSK_OK) {
          st = TSK_INVALID_STATE;
        }
        return st;
      }),
      TSK_OK);
  EXPECT_EQ(value, want);
  EXPECT_EQ(size, want.size());
  EXPECT_EQ(dataObjId, file_);
  EXPECT_EQ(prop.flags, KOLMFidProp::kDirNameFirst);
  EXPECT_EQ(other, GlobalIdText(1, KOLM_ROOT_OBJ_ID) + ":f");
}

// Formats a context and parses the text again; all five fields must come back unchanged.
TEST_F(XattrSyntheticTest, HandleOfAContextParsesBackToIt) {
  // The type 0 row has hash 0 because the handle writes zeros for the hash of type 0, so another
  // value could not return. The last row uses the largest object id below bit 60, and its second
  // snapshot id 0 is smaller than the first: a handle is not held to the order that diff names
  // must follow.
  const Ctx kCases[] = {
      {3, 7, 16, 0, 0},
      {3, 7, 16, 5, 31},
      {1, 2, 1152921504606845952ULL, 6, 42},
      {0xffffffff, 0, (uint64_t{1} << 60) - 1, 6, UINT64_MAX},
  };
  for (const Ctx& c : kCases) {
    KOLMSnapDiffCtx ctx;
    ctx.snapId1 = c.snapId1;
    ctx.snapId2 = c.snapId2;
    ctx.startObjid = c.startObjid;
    ctx.extraInfoType = c.type;
    ctx.hash = c.hash;
    const std::string text = ctx.ToString(volume_);
    KOLMSnapDiffCtx back;
    ASSERT_EQ(
        KOLM_XattrParseSnapDiffHandle(server(), KOLM_SNAPSHOT_DIR_OBJ_ID, text.c_str(), &back),
        TSK_OK)
        << text;
    EXPECT_EQ(back.snapId1, c.snapId1) << text;
    EXPECT_EQ(back.snapId2, c.snapId2) << text;
    EXPECT_EQ(back.startObjid, c.startObjid) << text;
    EXPECT_EQ(back.extraInfoType, c.type) << text;
    EXPECT_EQ(back.hash, c.hash) << text;
  }
}

// Classification goes by the name alone, without a session or an object, and hands the rest of the
// name on as an argument.
TEST_F(XattrSyntheticTest, ClassifierKindsInTheWalksOrder) {
  struct Case {
    std::string name;
    KOLMXattrNameKind kind;
    std::string arg;
  };
  // Fixed names must match exactly: one letter more or less makes them stored attributes. Prefixes
  // need their final dot, but nothing has to follow it. The argument is not judged here, so "xyz"
  // passes as a handle and is left for the parser to refuse. For data names the count is split
  // off: "5.xyz" leaves "xyz".
  const Case kCases[] = {
      {"", KOLMXattrNameKind::kNameList, ""},
      {"trusted.gdl.fs.globalid", KOLMXattrNameKind::kGlobalId, ""},
      {"trusted.gdl.fs.globalidx", KOLMXattrNameKind::kStored, ""},
      {"user.DosStream.snapdiff.a^b^0", KOLMXattrNameKind::kSnapDiffStream, "a^b^0"},
      {"user.DosStream.snapdiff", KOLMXattrNameKind::kStored, ""},
      {"trusted.snapdiff.handle.", KOLMXattrNameKind::kSnapDiffHandle, ""},
      {"trusted.snapdiff.inode.xyz", KOLMXattrNameKind::kSnapDiffInode, "xyz"},
      {"trusted.snapdiff.data.5.xyz", KOLMXattrNameKind::kSnapDiffData, "xyz"},
      {"trusted.posix.readdirplus.5", KOLMXattrNameKind::kReadDirPlus, "5"},
      {"trusted.gdl.fs.dirents.name.first", KOLMXattrNameKind::kDirNameFirst, ""},
      {"trusted.gdl.fs.dirents.name.firs", KOLMXattrNameKind::kStored, ""},
      {"user.x", KOLMXattrNameKind::kStored, ""},
  };
  for (const Case& c : kCases) {
    const KOLMXattrName n = KOLMClassifyXattrName(c.name);
    EXPECT_EQ(n.kind, c.kind) << c.name;
    EXPECT_EQ(n.arg, c.arg) << c.name;
  }
}

}  // namespace
