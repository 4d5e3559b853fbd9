// The volume handle's operations: snapshot-root times, tag replay of
// directory creates, look-ups and device-node deletes, path walks, access
// counts, the first-entry-name attribute, the case-insensitivity switch,
// empty attributes and handles on a snapshot marked for delete. The
// fixture's volume serves as the management volume.

#include <gtest/gtest.h>

#include <deque>

#include <memory>
#include <string>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/node.h"
#include "kolm/fs/xattr.h"
#include "kolm/logical/session.h"
#include "kolm/runtime/fault_injection.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/volume/vol_fixture.h"

namespace {

// File-type bits plus permissions, in octal: 040000 is a directory, 0100000 a regular file, 020000
// a character device.
constexpr uint32_t kDirMode = 040755;
constexpr uint32_t kFileMode = 0100644;
constexpr uint32_t kCharDevMode = 020644;
// Goes with a false `tagged` argument in the calls below; the tagged calls pass small tags of
// their own, such as 3 or 7.
constexpr uint16_t kNoTag = 0xffff;

// Keeps one live handle, `h_`, open for the whole test, while `snap_` is opened only by the tests
// that need a snapshot. Handle calls go through Fiber or OnFiber, and the helpers below wrap the
// common ones.
class VolHandleOpsTest : public VolRegistryTest {
 protected:
  void SetUp() override {
    VolRegistryTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be looked
    // for here before a handle is opened on the volume.
    if (HasFatalFailure()) {
      return;
    }
    // Every tagged call passes this one client, so a repeat differs from its first call only in
    // what the test changes on purpose.
    client_.words[0] = 0x1234;
    client_.words[1] = 0x5678;
    // Snapshot id 0 stands for the live volume.
    ASSERT_EQ(Open(0, &h_), TSK_OK);
  }
  void CloseHandles() override {
    h_.Close();
    // Reached also by tests that never open `snap_`, so this may close a handle that is not open.
    snap_.Close();
  }

  // A snapshot of the fixture volume.
  TSK_ReturnStatus Open(uint64_t snapId, VolHandle* handle) {
    // The class name is needed: this two-argument Open hides the base one, and an unqualified call
    // with three arguments would not compile.
    return VolRegistryTest::Open(volume_, snapId, handle);
  }

  // Makes an untagged directory and returns its object id. gtest's ASSERT macros need a void
  // function, so a failure is recorded by EXPECT and the test goes on with whatever id was left, 0
  // if the call set none.
  uint64_t MkDir(uint64_t parent, const char* name) {
    uint64_t id = 0;
    uint64_t ino = 0;
    EXPECT_EQ(Fiber([&] {
                return h_.CreateDir(parent, name, 0, 0, kDirMode, ZARNUUID{}, false, kNoTag, &id,
                                    &ino);
              }),
              TSK_OK)
        << name;
    return id;
  }
  uint64_t MkFile(uint64_t parent, const char* name) {
    uint64_t id = 0;
    uint64_t ino = 0;
    EXPECT_EQ(Fiber([&] {
                return h_.CreateFile(parent, name, 0, 0, kFileMode, ZARNUUID{}, false, kNoTag, &id,
                                     &ino);
              }),
              TSK_OK)
        << name;
    return id;
  }
  // Returns the status instead of checking it, since callers also expect TSK_NOT_FOUND and
  // TSK_NO_SNAPSHOT. The handle is a parameter so that the same look-up can run on the live volume
  // or on a snapshot; the type is dropped.
  TSK_ReturnStatus Find(VolHandle& h, uint64_t dir, const char* name, uint64_t* id) {
    uint32_t type = 0;
    return Fiber([&] { return h.Lookup(dir, name, ZARNUUID{}, false, kNoTag, id, &type); });
  }

  VolHandle h_;
  VolHandle snap_;
  ZARNUUID client_;
};

TEST_F(VolHandleOpsTest, SnapshotRootReportsItsCreationTimeAndTheLiveRootItsStoredTimes) {
  P9ObjectAttr set{};
  // 12345 seconds is 03:25:45 on the first day of 1970, so no present-day creation time can be
  // mistaken for it.
  set.atime_sec = 12345;
  set.mtime_sec = 12345;
  ASSERT_EQ(Fiber([&] {
              // The ATIME and MTIME bits choose the fields; as in 9P's setattr, the two _SET bits
              // ask for the values given in `set` instead of the current time.
              return h_.SetAttr(KOLM_ROOT_OBJ_ID, set,
                                KOLM_SETATTR_ATIME | KOLM_SETATTR_MTIME | KOLM_SETATTR_ATIME_SET |
                                    KOLM_SETATTR_MTIME_SET,
                                false);
            }),
            TSK_OK);
  // Taken after the times were set, so the root as stored in the snapshot has 12345 too; the
  // creation time read further down must therefore be put in by the handle.
  ASSERT_EQ(MakeSnapshot(3), TSK_OK);
  uint64_t created = 0;
  ASSERT_EQ(InSession([&](Session* s) { return s->SnapGetCreationTime(volume_, 3, &created); }),
            TSK_OK);
  // If the two were equal, the checks below could not tell a creation time from a stored one.
  ASSERT_NE(created, 12345u);
  ASSERT_EQ(Open(3, &snap_), TSK_OK);

  P9ObjectAttr live{};
  P9ObjectAttr old{};
  KOLMObjType type{};
  uint64_t inode = 0;
  ASSERT_EQ(Fiber([&] { return h_.GetAttr(KOLM_ROOT_OBJ_ID, &live, &type, &inode); }), TSK_OK);
  ASSERT_EQ(Fiber([&] { return snap_.GetAttr(KOLM_ROOT_OBJ_ID, &old, &type, &inode); }), TSK_OK);
  EXPECT_EQ(uint64_t{live.atime_sec}, 12345u);
  EXPECT_EQ(uint64_t{live.mtime_sec}, 12345u);
  EXPECT_EQ(uint64_t{old.atime_sec}, created);
  EXPECT_EQ(uint64_t{old.mtime_sec}, created);
  EXPECT_EQ(uint64_t{old.ctime_sec}, created);
  // SnapGetCreationTime gave one number, compared with the seconds above. The nanoseconds are only
  // compared with each other: all three times must be the same instant.
  EXPECT_EQ(uint64_t{old.mtime_nsec}, uint64_t{old.atime_nsec});
  EXPECT_EQ(uint64_t{old.mtime_nsec}, uint64_t{old.ctime_nsec});

  // Another object of the snapshot keeps its stored times.
  const uint64_t d = MkDir(KOLM_ROOT_OBJ_ID, "d");
  P9ObjectAttr dirAttr{};
  ASSERT_EQ(Fiber([&] { return h_.GetAttr(d, &dirAttr, &type, &inode); }), TSK_OK);
  EXPECT_NE(uint64_t{dirAttr.mtime_sec}, 12345u);
}

TEST_F(VolHandleOpsTest, TaggedCreateDirReplaysTheFirstOutcomeAndRunsAfterAFailure) {
  // Takes the name that the first call with tag 8 then fails on.
  MkDir(KOLM_ROOT_OBJ_ID, "taken");
  uint64_t id1 = 0, ino1 = 0, id2 = 0, ino2 = 0;
  auto create = [&](const char* name, uint16_t tag, uint64_t* id, uint64_t* ino) {
    return Fiber([&] {
      return h_.CreateDir(KOLM_ROOT_OBJ_ID, name, 0, 0, kDirMode, client_, true, tag, id, ino);
    });
  };
  ASSERT_EQ(create("d1", 7, &id1, &ino1), TSK_OK);
  // The repeat (another name to show it creates nothing) gets the first outcome.
  ASSERT_EQ(create("d2", 7, &id2, &ino2), TSK_OK);
  // Both outputs must be filled in from the saved outcome. A repeat that answered TSK_OK alone
  // would leave the zeros they started with.
  EXPECT_EQ(id2, id1);
  EXPECT_EQ(ino2, ino1);
  uint64_t found = 0;
  EXPECT_EQ(Find(h_, KOLM_ROOT_OBJ_ID, "d2", &found), TSK_NOT_FOUND);

  // A failed first call saves nothing: its repeat runs.
  EXPECT_EQ(create("taken", 8, &id1, &ino1), TSK_EXISTS);
  // Tag 8 now holds the success of "d3", which the tagged look-up below relies on.
  ASSERT_EQ(create("d3", 8, &id2, &ino2), TSK_OK);
  ASSERT_EQ(Find(h_, KOLM_ROOT_OBJ_ID, "d3", &found), TSK_OK);
  EXPECT_EQ(found, id2);

  // A tagged look-up whose tag holds a saved success answers the saved id
  // and inode, whatever the name.
  uint64_t id = 0, ino = 0;
  uint32_t qid = 0;
  // The name exists nowhere, so TSK_OK can only come from the outcome saved under tag 8.
  ASSERT_EQ(Fiber([&] {
              return h_.Lookup(KOLM_ROOT_OBJ_ID, "no-such-name", client_, true, 8, &id, &qid, &ino);
            }),
            TSK_OK);
  EXPECT_EQ(id, id2);
  EXPECT_EQ(ino, ino2);
  // 0x80 is the directory bit of a 9P qid type.
  EXPECT_EQ(qid, 0x80u);
  // An unknown tag looks the name up.
  EXPECT_EQ(Fiber([&] {
              // Same client and name as before; only the tag differs, and nothing was saved under
              // 9.
              return h_.Lookup(KOLM_ROOT_OBJ_ID, "no-such-name", client_, true, 9, &id, &qid, &ino);
            }),
            TSK_NOT_FOUND);
}

TEST_F(VolHandleOpsTest, TaggedDeleteDevNodeRepeatGetsTheFirstStatus) {
  uint64_t dev = 0, ino = 0;
  ASSERT_EQ(Fiber([&] {
              return h_.MakeDevNode(KOLM_ROOT_OBJ_ID, "dev", 0, 0, kCharDevMode, 0x0102, ZARNUUID{},
                                    false, kNoTag, &dev, &ino);
            }),
            TSK_OK);
  // The object id, name and tag are fixed, so the calls below differ only in whether the tag
  // counts.
  auto del = [&](bool tagged) {
    return Fiber(
        [&] { return h_.DeleteDevNode(KOLM_ROOT_OBJ_ID, dev, "dev", client_, tagged, 3); });
  };
  ASSERT_EQ(del(true), TSK_OK);
  EXPECT_EQ(del(true), TSK_OK);
  // The untagged call really runs and fails, as the node is gone. This shows that the second
  // TSK_OK was the saved status and not the usual answer for a missing node.
  EXPECT_NE(del(false), TSK_OK);
  uint64_t found = 0;
  EXPECT_EQ(Find(h_, KOLM_ROOT_OBJ_ID, "dev", &found), TSK_NOT_FOUND);
}

TEST_F(VolHandleOpsTest, LookupByPathWalksComponentsAndLeavesTheLastInThePath) {
  const uint64_t a = MkDir(KOLM_ROOT_OBJ_ID, "a");
  const uint64_t b = MkDir(a, "b");
  // `rest` is what the caller's path string must hold after the call, on failure as well as on
  // success.
  struct Case {
    std::string path;
    TSK_ReturnStatus status;
    uint64_t objId;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"a/b", TSK_OK, b, "b"},
      {"a//b", TSK_OK, b, "b"},
      {"/a/b", TSK_OK, b, "b"},
      {"a", TSK_OK, a, "a"},
      {"a/", TSK_FAILURE, 0, ""},  // the empty last piece is refused
      {"a/x", TSK_NOT_FOUND, 0, "x"},
      {std::string(4097, 'a'), TSK_NAME_TOO_LONG, 0, std::string(4097, 'a')},
  };
  for (const Case& c : cases) {
    // A copy, because the call rewrites the string it is given and `c.path` is still needed for
    // the messages.
    std::string path = c.path;
    // No expected id is 99, so a success that leaves the id unset is noticed.
    uint64_t id = 99;
    const TSK_ReturnStatus status =
        Fiber([&] { return h_.LookupByPath(KOLM_ROOT_OBJ_ID, &path, &id); });
    // In the table TSK_FAILURE stands for any error; the other statuses must match exactly.
    if (c.status == TSK_FAILURE) {
      EXPECT_NE(status, TSK_OK) << c.path;
    } else {
      EXPECT_EQ(status, c.status) << c.path;
    }
    if (c.status == TSK_OK) {
      EXPECT_EQ(id, c.objId) << c.path;
    }
    // The path is cut down to the piece being looked up even if that piece is missing: "a/x"
    // leaves "x". The path of 4097 bytes is refused before any walking and comes back whole.
    EXPECT_EQ(path, c.rest) << c.path;
  }
}

TEST_F(VolHandleOpsTest, ReadsAndWritesCountAccessesOnlyForLiveUserFiles) {
  const uint64_t f = MkFile(KOLM_ROOT_OBJ_ID, "f");
  char data[16] = "hello";
  KOLMFileIOInfo w;
  w.length = 5;
  w.buffer = data;
  ASSERT_EQ(Fiber([&] { return h_.Write(f, &w, false, false); }), TSK_OK);
  // Counts files and not accesses: the one write to `f` makes it 1.
  EXPECT_EQ(server()->NumPendingAccessCounts(volume_), 1u);
  // Taken after the write, so the snapshot's `f` has the five bytes that the reads below expect.
  ASSERT_EQ(MakeSnapshot(4), TSK_OK);
  ASSERT_EQ(Open(4, &snap_), TSK_OK);

  struct Case {
    VolHandle* h;
    uint64_t objId;
    bool flag1;
    uint64_t wantBytes;
    uint64_t wantPending;  // files with pending counts afterwards
  };
  // The object id of the file called "nextSnapId" in the table. It is a different file from `f`,
  // so if reading it were counted, the number pending would rise from 1 to 2.
  const uint64_t next = 6;
  const std::vector<Case> cases = {
      {&snap_, f, false, 5, 1},                       // a snapshot counts nothing
      {&h_, next, false, KOLM_NEXT_SNAP_ID_SIZE, 1},  // nor does "nextSnapId"
      {&h_, f, true, 5, 1},                           // nor a flagged read
  };
  for (const Case& c : cases) {
    char buf[128] = {};
    KOLMFileIOInfo r;
    // Longer than either file, so the byte count shows where the file ends: asking for 128 bytes
    // of `f` gives 5.
    r.length = sizeof buf;
    r.buffer = buf;
    uint64_t n = 0;
    ASSERT_EQ(Fiber([&] { return c.h->Read(c.objId, &r, &n, c.flag1, false, false); }), TSK_OK)
        << c.objId;
    EXPECT_EQ(n, c.wantBytes) << c.objId;
    EXPECT_EQ(server()->NumPendingAccessCounts(volume_), c.wantPending) << c.objId;
  }
  char buf[8] = {};
  KOLMFileIOInfo r;
  r.length = 5;
  r.buffer = buf;
  uint64_t n = 0;
  ASSERT_EQ(Fiber([&] { return snap_.Read(f, &r, &n, false, false, false); }), TSK_OK);
  EXPECT_EQ(std::string(buf, n), "hello");
}

TEST_F(VolHandleOpsTest, DirNameFirstReadsShortAndRefusesAnOffsetPastTheEnd) {
  const uint64_t d = MkDir(KOLM_ROOT_OBJ_ID, "dir");
  // The whole value: the parent's global id, ':' and the object's name.
  char whole[256] = {};
  uint64_t length = 0;
  ASSERT_EQ(Fiber([&] { return h_.XattrDirNameFirst(d, sizeof whole, 0, whole, &length); }),
            TSK_OK);
  const std::string value(whole, length);
  // Guards the substr below: with fewer than 4 bytes, size() - 4 would wrap round and substr would
  // throw. Being longer than 4 also means that something stands before ":dir".
  ASSERT_GT(value.size(), 4u);
  EXPECT_EQ(value.substr(value.size() - 4), ":dir");
  const uint64_t n = value.size();
  struct Case {
    // With a value of n bytes, offset n - 2 and count 10 give the last two, "ir". Offset n is
    // still valid and reads nothing; n + 1 is refused even for a count of 0.
    uint64_t count;
    uint64_t offset;
    TSK_ReturnStatus status;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {3, 0, TSK_OK, value.substr(0, 3)},
      {10, n - 2, TSK_OK, "ir"},  // cut short at the end
      {0, n, TSK_OK, ""},
      {1, n, TSK_OK, ""},
      {0, n + 1, TSK_BAD_PARAM, ""},
  };
  for (const Case& c : cases) {
    char buf[16] = {};
    // Set to a wrong value each time, so that the cases reading nothing must really store a length
    // of 0.
    length = 99;
    EXPECT_EQ(Fiber([&] { return h_.XattrDirNameFirst(d, c.count, c.offset, buf, &length); }),
              c.status)
        << c.count << "@" << c.offset;
    if (c.status == TSK_OK) {
      EXPECT_EQ(std::string(buf, length), c.bytes) << c.count << "@" << c.offset;
    }
  }
}

TEST_F(VolHandleOpsTest, CaseInsensitivityAttributeOnTheRootSwitchesLookupsAtOnce) {
  const uint64_t d = MkDir(KOLM_ROOT_OBJ_ID, "Name");
  uint64_t id = 0;
  EXPECT_EQ(Find(h_, KOLM_ROOT_OBJ_ID, "NAME", &id), TSK_NOT_FOUND);
  // Elsewhere the attribute changes nothing.
  ASSERT_EQ(Fiber([&] { return h_.XattrSet(d, kolmCaseInsensitiveVolumeAttr, "1"); }), TSK_OK);
  EXPECT_FALSE(h_.IsVolumeCaseInsensitive());
  ASSERT_EQ(Fiber([&] {
              return h_.XattrSet(KOLM_ROOT_OBJ_ID, kolmCaseInsensitiveVolumeAttr, std::string("1"));
            }),
            TSK_OK);
  EXPECT_TRUE(h_.IsVolumeCaseInsensitive());
  // The entry was made as "Name" before the switch: existing names are found without being written
  // again.
  ASSERT_EQ(Find(h_, KOLM_ROOT_OBJ_ID, "NAME", &id), TSK_OK);
  EXPECT_EQ(id, d);
  ASSERT_EQ(Fiber([&] { return h_.XattrDelete(KOLM_ROOT_OBJ_ID, kolmCaseInsensitiveVolumeAttr); }),
            TSK_OK);
  EXPECT_FALSE(h_.IsVolumeCaseInsensitive());
  EXPECT_EQ(Find(h_, KOLM_ROOT_OBJ_ID, "NAME", &id), TSK_NOT_FOUND);
  // The probe reads the same.
  OnFiber([&] { h_.CacheCaseInsensitiveXattr(); });
  EXPECT_FALSE(h_.IsVolumeCaseInsensitive());
}

TEST_F(VolHandleOpsTest, AttributeSetWithDataOfSizeZeroMakesAnEmptyAttribute) {
  const uint64_t f = MkFile(KOLM_ROOT_OBJ_ID, "f");
  // The buffer holds text in both cases, so the empty value comes from the size of 0 and not from
  // an empty buffer.
  char data[] = "value";
  struct Case {
    const char* name;
    uint64_t size;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"user.empty", 0, ""}, {"user.full", 5, "value"}}) {
    KOLMFileIOInfo io;
    io.length = c.size;
    io.buffer = data;
    uint64_t dataObj = 0, ino = 0;
    ASSERT_EQ(Fiber([&] { return h_.XattrSet(f, c.name, 0, c.size, &io, &dataObj, &ino); }), TSK_OK)
        << c.name;
    // An empty attribute must replace the caller's string and not just leave it alone.
    std::string value = "junk";
    ASSERT_EQ(Fiber([&] { return h_.XattrGet(f, c.name, &value); }), TSK_OK) << c.name;
    EXPECT_EQ(value, c.want) << c.name;
  }
}

TEST_F(VolHandleOpsTest, NamespaceMembersRoundTrip) {
  const uint64_t a = MkDir(KOLM_ROOT_OBJ_ID, "a");
  const uint64_t f = MkFile(a, "f");
  // `f` now has two names in two directories. The rename below changes only the one in `a`, and
  // the object id stays the same under both.
  ASSERT_EQ(Fiber([&] { return h_.Link(KOLM_ROOT_OBJ_ID, "g", f, ZARNUUID{}, false, kNoTag); }),
            TSK_OK);
  ASSERT_EQ(Fiber([&] { return h_.Rename(a, "f", a, "h", ZARNUUID{}, false, kNoTag); }), TSK_OK);
  std::vector<std::string> path;
  ASSERT_EQ(Fiber([&] { return h_.GetObjPath(a, &path); }), TSK_OK);
  EXPECT_EQ(path, std::vector<std::string>{"a"});
  uint64_t parent = 0;
  ASSERT_EQ(Fiber([&] { return h_.LookupParent(a, &parent); }), TSK_OK);
  EXPECT_EQ(parent, KOLM_ROOT_OBJ_ID);
  uint32_t qid = 99;
  uint64_t ino = 0, ino2 = 0;
  ASSERT_EQ(Fiber([&] { return h_.LookupByObjId(f, &qid, &ino); }), TSK_OK);
  // 0 is the 9P qid type of a plain file; 99 above could not pass for it.
  EXPECT_EQ(qid, 0u);
  ASSERT_EQ(Fiber([&] { return h_.GetInode(f, &ino2); }), TSK_OK);
  EXPECT_EQ(ino, ino2);
  uint64_t id = 0;
  KOLMGlobalId gid;
  ASSERT_EQ(
      Fiber([&] { return h_.Lookup(a, "h", ZARNUUID{}, false, kNoTag, &id, &qid, nullptr, &gid); }),
      TSK_OK);
  EXPECT_EQ(id, f);
  EXPECT_EQ(gid.objId, f);
  EXPECT_EQ(gid.volumeId, volume_);
  // The file has to lose both names before its directory can go: removing "g" leaves it reachable
  // as "h", and removing "h" empties `a` for DeleteDir.
  ASSERT_EQ(Fiber([&] { return h_.DeleteFile(KOLM_ROOT_OBJ_ID, f, "g"); }), TSK_OK);
  ASSERT_EQ(Fiber([&] { return h_.DeleteFile(a, f, "h"); }), TSK_OK);
  EXPECT_EQ(Fiber([&] { return h_.DeleteDir(KOLM_ROOT_OBJ_ID, a, "a"); }), TSK_OK);
  EXPECT_EQ(Find(h_, KOLM_ROOT_OBJ_ID, "a", &id), TSK_NOT_FOUND);
}

// A commit that conflicts starts the whole create or rename again, at most 64 times.
TEST_F(VolHandleOpsTest, CreateDirAndRenameRetryConflictsAtMostSixtyFourTimes) {
  // The injector is shared by the whole process, so faults left armed would reach later tests.
  KOLMFaultInjector* fi = KOLMFaultInjector::GetProcessInjector();
  // Clears the faults on every way out of the test, including the early return of a failed ASSERT.
  struct Off {
    KOLMFaultInjector* fi;
    ~Off() {
      fi->ClearAll();
      fi->SetEnabled(false);
    }
  } off{fi};
  fi->SetEnabled(true);
  uint64_t id = 0;
  uint64_t ino = 0;
  const auto mkdir = [&](const char* name) {
    return Fiber([&] {
      return h_.CreateDir(KOLM_ROOT_OBJ_ID, name, 0, 0, kDirMode, ZARNUUID{}, false, kNoTag, &id,
                          &ino);
    });
  };
  const auto rename = [&](const char* from, const char* to) {
    return Fiber([&] {
      return h_.Rename(KOLM_ROOT_OBJ_ID, from, KOLM_ROOT_OBJ_ID, to, ZARNUUID{}, false, kNoTag);
    });
  };

  // Three conflicts, then the commit: one directory, renamed once.
  fi->SimulateReturnPattern(LOGICAL_TXN_COMMIT, FAULT_INJECTION_TRANSIENT,
                            {TSK_TXN_CONFLICT, TSK_TXN_CONFLICT, TSK_TXN_CONFLICT});
  // Each commit takes the next status of the pattern, and once it is used up commits go through:
  // attempts one to three conflict and the fourth makes "d".
  ASSERT_EQ(mkdir("d"), TSK_OK);
  fi->SimulateReturnPattern(LOGICAL_TXN_COMMIT, FAULT_INJECTION_TRANSIENT,
                            {TSK_TXN_CONFLICT, TSK_TXN_CONFLICT});
  ASSERT_EQ(rename("d", "e"), TSK_OK);
  uint64_t found = 0;
  EXPECT_EQ(Find(h_, KOLM_ROOT_OBJ_ID, "e", &found), TSK_OK);
  // `id` was set by the create of "d", so the rename, tried three times, kept the same object.
  EXPECT_EQ(found, id);
  EXPECT_EQ(Find(h_, KOLM_ROOT_OBJ_ID, "d", &found), TSK_NOT_FOUND);

  // Conflicts without end: 64 attempts, then the conflict, logged; nothing made.
  std::deque<TSK_ReturnStatus> always(64, TSK_TXN_CONFLICT);
  always.push_back(TSK_FAILURE);  // a 65th attempt would get this instead
  LogCapture capture;
  fi->SimulateReturnPattern(LOGICAL_TXN_COMMIT, FAULT_INJECTION_TRANSIENT, always);
  EXPECT_EQ(mkdir("never"), TSK_TXN_CONFLICT);
  EXPECT_TRUE(LogCapture::Contains("still conflicting after 64 attempts"));
  // Armed again because the create used up the 64 conflicts; the rename needs a full set of its
  // own.
  fi->SimulateReturnPattern(LOGICAL_TXN_COMMIT, FAULT_INJECTION_TRANSIENT, always);
  EXPECT_EQ(rename("e", "f"), TSK_TXN_CONFLICT);
  // Drops the TSK_FAILURE entry that neither call should have reached before the names are looked
  // up.
  fi->ClearAll();
  EXPECT_EQ(Find(h_, KOLM_ROOT_OBJ_ID, "never", &found), TSK_NOT_FOUND);
  EXPECT_EQ(Find(h_, KOLM_ROOT_OBJ_ID, "e", &found), TSK_OK);
  EXPECT_EQ(Find(h_, KOLM_ROOT_OBJ_ID, "f", &found), TSK_NOT_FOUND);
}

TEST_F(VolHandleOpsTest, HandleOnASnapshotMarkedForDeleteAnswersNoSnapshot) {
  ASSERT_EQ(MakeSnapshot(3), TSK_OK);
  ASSERT_EQ(Open(3, &snap_), TSK_OK);
  // Sets the mark directly on the snapshot's descriptor, holding the volume descriptor's mutex. It
  // runs through OnFiber, like the other work on handles.
  auto mark = [&](bool on) {
    KOLMMutexGuard guard(snap_.GetSnapDesc()->GetVolDesc()->Mutex());
    snap_.GetSnapDesc()->SetMarkedForDelete(on);
  };
  OnFiber([&] { mark(true); });
  P9ObjectAttr attr{};
  uint64_t id = 0;
  EXPECT_EQ(Fiber([&] { return snap_.GetAttr(KOLM_ROOT_OBJ_ID, &attr, nullptr, nullptr); }),
            TSK_NO_SNAPSHOT);
  // There is no "x" in the snapshot, so this answer shows that the mark takes precedence over the
  // result of the look-up.
  EXPECT_EQ(Find(snap_, KOLM_ROOT_OBJ_ID, "x", &id), TSK_NO_SNAPSHOT);
  // The live volume is not affected.
  EXPECT_EQ(Fiber([&] { return h_.GetAttr(KOLM_ROOT_OBJ_ID, &attr, nullptr, nullptr); }), TSK_OK);
  OnFiber([&] { mark(false); });
  // The same open handle works again: the mark is tested on each call and not remembered by the
  // handle.
  EXPECT_EQ(Fiber([&] { return snap_.GetAttr(KOLM_ROOT_OBJ_ID, &attr, nullptr, nullptr); }),
            TSK_OK);
}

TEST_F(VolHandleOpsTest, DataDirectoryAndCounterMembersRoundTrip) {
  const uint64_t r = MkDir(KOLM_ROOT_OBJ_ID, "r");
  const uint64_t x = MkFile(r, "x");
  const uint64_t y = MkFile(r, "y");
  // Three runs of 4096 bytes, 12288 in all. `back` starts as zeros, so the 'q' bytes must come
  // from `y`, which got them only through CloneFile.
  std::vector<char> data(3 * 4096, 'q');
  KOLMFileIOInfo w;
  w.length = data.size();
  w.buffer = data.data();
  ASSERT_EQ(Fiber([&] { return h_.Write(x, &w, false, false); }), TSK_OK);
  ASSERT_EQ(Fiber([&] { return h_.CloneFile(x, y); }), TSK_OK);
  std::vector<char> back(data.size(), 0);
  KOLMFileIOInfo rd;
  rd.length = back.size();
  rd.buffer = back.data();
  uint64_t n = 0;
  ASSERT_EQ(Fiber([&] { return h_.Read(y, &rd, &n, false, false, false); }), TSK_OK);
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(back, data);

  std::vector<KOLMFileSysExt> exts;
  uint64_t blocks = 0;
  ASSERT_EQ(Fiber([&] { return h_.FileExtInfo(r, "x", &exts, &blocks); }), TSK_OK);
  EXPECT_FALSE(exts.empty());
  EXPECT_GT(blocks, 0u);
  ASSERT_EQ(Fiber([&] { return h_.Unmap(x, 0, data.size()); }), TSK_OK);
  // Emptied so that entries from the first call cannot be mistaken for extents left after the
  // unmap.
  exts.clear();
  ASSERT_EQ(Fiber([&] { return h_.FileExtInfo(r, "x", &exts, &blocks); }), TSK_OK);
  EXPECT_TRUE(exts.empty());

  auto reply = std::make_unique<P9CmdRReaddir>();
  ASSERT_EQ(Fiber([&] { return h_.Readdir(r, 0, 8192, reply.get()); }), TSK_OK);
  EXPECT_EQ(reply->numEntries, 4u);  // ".", "..", "x", "y"

  uint64_t objects = 0, blks = 0, shared = 0;
  ASSERT_EQ(Fiber([&] { return h_.GetNumFilesAndBlocks(&objects, &blks, &shared); }), TSK_OK);
  // At least `r`, `x` and `y`; a lower bound, so other objects of the volume may be counted too.
  EXPECT_GE(objects, 3u);
  P9FSAttr fs{};
  EXPECT_EQ(Fiber([&] { return h_.StatFS(true, &fs); }), TSK_OK);

  char text[KOLMGlobalId::kTextLength + 1] = {};
  uint64_t length = 0;
  ASSERT_EQ(Fiber([&] { return h_.XattrGlobalId(x, 0, KOLMGlobalId::kTextLength, text, &length); }),
            TSK_OK);
  KOLMGlobalId want;
  want.volumeId = volume_;
  // The object was reached through the live handle, so its global id carries snapshot id 0.
  want.snapId = 0;
  want.objId = x;
  EXPECT_EQ(std::string(text, length), want.ToString());
}

TEST_F(VolHandleOpsTest, AntiVirusMarksFollowCreatesAndWritesAndTheReadGateFailsClosed) {
  // A volume of its own is needed, because the fixture's is the management volume, whose files the
  // read gate lets through, as the last case shows.
  KOLMVolumeConfig config;
  config.name = "user";
  ZARNUUID user;
  ASSERT_EQ(Fiber([&] { return lib_->Create(config, &user); }), TSK_OK);
  VolHandle uh;
  KOLMVolLocator locator;
  locator.volUUID = user;
  ASSERT_EQ(Fiber([&] { return lib_->Open(&locator, &uh); }), TSK_OK);
  // Switched on before the create, so that the new file already gets its first mark.
  server()->param_.enableAVScan = true;
  uint64_t f = 0, ino = 0;
  ASSERT_EQ(Fiber([&] {
              return uh.CreateFile(KOLM_ROOT_OBJ_ID, "f", 0, 0, kFileMode, ZARNUUID{}, false,
                                   kNoTag, &f, &ino);
            }),
            TSK_OK);
  auto avStatus = [&] {
    // Starts from a status that the test never expects, so a call that stores nothing fails the
    // comparison.
    KOLMFileAVStatus st = KOLM_AV_INFECTED;
    EXPECT_EQ(InVolumeSession(user, [&](Session* s) { return KOLMGetFileAVStatus(s, f, &st); }),
              TSK_OK);
    return st;
  };
  EXPECT_EQ(avStatus(), KOLM_AV_INIT);
  char data[] = "abc";
  KOLMFileIOInfo w;
  w.length = 3;
  w.buffer = data;
  ASSERT_EQ(Fiber([&] { return uh.Write(f, &w, false, false); }), TSK_OK);
  EXPECT_EQ(avStatus(), KOLM_AV_NOT_SCANNED);

  struct Case {
    VolHandle* h;
    uint64_t objId;
    // Passed as the last argument of Read. The first two cases differ only in this, so it alone
    // turns TSK_SCANNING into TSK_OK.
    bool scannerRead;
    TSK_ReturnStatus status;
  };
  const uint64_t mf = MkFile(KOLM_ROOT_OBJ_ID, "mf");
  const std::vector<Case> cases = {
      {&uh, f, false, TSK_SCANNING},  // NOT SCANNED (no scanner): refused
      {&uh, f, true, TSK_OK},         // the scanner's own read
      {&h_, mf, false, TSK_OK},       // the management volume
  };
  for (const Case& c : cases) {
    char buf[8] = {};
    KOLMFileIOInfo r;
    r.length = sizeof buf;
    r.buffer = buf;
    uint64_t n = 0;
    EXPECT_EQ(Fiber([&] { return c.h->Read(c.objId, &r, &n, false, false, c.scannerRead); }),
              c.status)
        << c.objId << " scanner " << c.scannerRead;
  }
  // Put back before the fixture's teardown. `uh` is local and unknown to CloseHandles, so the test
  // closes it itself.
  server()->param_.enableAVScan = false;
  OnFiber([&] { uh.Close(); });
}

TEST_F(VolHandleOpsTest, PendingAttributeWrittenAndSavedAtClunkSwitchesCaseInsensitivity) {
  const uint64_t d = MkDir(KOLM_ROOT_OBJ_ID, "Mixed");
  char one[] = "1";
  uint64_t data = 0, ino = 0;
  // The attribute is set in three steps: XattrCreate announces its size and gives a data object,
  // XattrWrite fills that object, and XattrSaveOnClunk stores it under the name. The switch is
  // checked only after the last step.
  ASSERT_EQ(Fiber([&] {
              return h_.XattrCreate(KOLM_ROOT_OBJ_ID, kolmCaseInsensitiveVolumeAttr, 0, 1, client_,
                                    false, kNoTag, &data, &ino);
            }),
            TSK_OK);
  ASSERT_NE(data, 0u);
  KOLMFileIOInfo io;
  io.length = 1;
  io.buffer = one;
  ASSERT_EQ(Fiber([&] { return h_.XattrWrite(KOLM_ROOT_OBJ_ID, data, &io); }), TSK_OK);
  ASSERT_EQ(Fiber([&] {
              return h_.XattrSaveOnClunk(KOLM_ROOT_OBJ_ID, data, kolmCaseInsensitiveVolumeAttr);
            }),
            TSK_OK);
  EXPECT_TRUE(h_.IsVolumeCaseInsensitive());
  uint64_t id = 0;
  // The directory was made as "Mixed", so finding it by "mixed" proves that look-ups follow the
  // new setting, not only the flag.
  ASSERT_EQ(Find(h_, KOLM_ROOT_OBJ_ID, "mixed", &id), TSK_OK);
  EXPECT_EQ(id, d);

  uint64_t size = 0, walkData = 99, walkIno = 0;
  KOLMFidProp prop;
  ASSERT_EQ(Fiber([&] {
              return h_.XattrWalk(KOLM_ROOT_OBJ_ID, kolmCaseInsensitiveVolumeAttr, &size, &walkData,
                                  &walkIno, &prop);
            }),
            TSK_OK);
  EXPECT_EQ(size, 1u);
  char list[512] = {};
  uint64_t length = 0;
  ASSERT_EQ(
      Fiber([&] { return h_.XattrBuildList(KOLM_ROOT_OBJ_ID, sizeof list, 0, list, &length); }),
      TSK_OK);
  // Searches for the name within the returned bytes, so other attributes on the root would do no
  // harm.
  EXPECT_NE(std::string(list, length).find(kolmCaseInsensitiveVolumeAttr), std::string::npos);
  std::string value;
  ASSERT_EQ(
      Fiber([&] { return h_.XattrGet(KOLM_ROOT_OBJ_ID, kolmCaseInsensitiveVolumeAttr, &value); }),
      TSK_OK);
  EXPECT_EQ(value, "1");
}

}  // namespace
