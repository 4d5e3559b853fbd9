// Removing objects and hard links: the last link removes the object and any
// other leaves it with a new ctime; non-empty and reserved directories are
// refused; a stale or wrong name or type changes nothing; tagged requests
// replay their first outcome; links keep their object's entry type and are
// refused for directories; the unlinked flag goes with the entry in
// "unlinked"; a file of many extents goes in several rounds, its name gone after
// the first.
#include "kolm/fs/remove.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kolm/fs/create.h"
#include "kolm/fs/stat_copy.h"
#include "tests/fs/fragmented_file.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using Session = KOLMLogical::Session;

// Folds seconds and nanoseconds into one integer so that two ctimes compare with a single `>`; 5 s
// and 20 ns become 5000000020.
uint64_t Nanos(const KOLMTimeStamp& t) { return KOLMTimeStampSeconds(t) * 1000000000ull + t.nsec; }

// One fixed client for the creates, links and directory removals here: a repeated request counts
// as a repeat when it comes with the same client and the same tag.
ZARNUUID Client() {
  ZARNUUID c;
  c.words[0] = 0xc11e47;
  c.words[1] = 7;
  return c;
}

// Helpers that wrap one file system call each. The creating ones expect success themselves and
// return the new id; LinkTo, Remove and RemoveDir hand the status back, since many tests want a
// refusal.
class RemoveTest : public FragmentedFileTest {
 protected:
  uint64_t NewFile(uint64_t dir, const std::string& name) {
    // Starts at 0 so that a create that sets no id returns 0, the value Lookup also gives for a
    // missing name.
    uint64_t id = 0;
    OnFiber([&] {
      EXPECT_EQ(KOLMCreateFile(server(), volume_, 0, dir, name.c_str(), 0, 0, 0644, Client(), false,
                               0, false, &id, nullptr),
                TSK_OK);
    });
    return id;
  }
  uint64_t NewDir(uint64_t dir, const std::string& name) {
    uint64_t id = 0;
    EXPECT_EQ(InSession([&](Session* s) {
                return KOLMCreateDir(server(), volume_, 0, s, dir, name.c_str(), 0, 0, 0755, false,
                                     &id, nullptr);
              }),
              TSK_OK);
    return id;
  }
  // Makes a file, symlink or device node. Another type, such as KOLM_OBJ_DIR, matches no branch,
  // keeps TSK_BAD_PARAM and fails the expectation below; directories come from NewDir.
  uint64_t NewObject(KOLMObjType type, uint64_t dir, const std::string& name) {
    uint64_t id = 0;
    OnFiber([&] {
      TSK_ReturnStatus st = TSK_BAD_PARAM;
      if (type == KOLM_OBJ_FILE) {
        st = KOLMCreateFile(server(), volume_, 0, dir, name.c_str(), 0, 0, 0644, Client(), false, 0,
                            false, &id, nullptr);
      } else if (type == KOLM_OBJ_SYMLINK) {
        st = KOLM_SymlinkCreate(server(), volume_, 0, dir, name.c_str(), "somewhere", 0, 0,
                                Client(), false, 0, false, &id, nullptr);
      } else if (type == KOLM_OBJ_DEVNODE) {
        st = KOLMMakeDevNode(server(), volume_, 0, dir, name.c_str(), 0, 0, 0x1000 | 0644, 0,
                             Client(), false, 0, false, &id, nullptr);
      }
      EXPECT_EQ(st, TSK_OK);
    });
    return id;
  }
  // Untagged unless the caller asks, so that two equal calls are two separate requests and not a
  // replay.
  TSK_ReturnStatus LinkTo(uint64_t dir, const std::string& name, uint64_t objId,
                          bool tagged = false, uint16_t tag = 0) {
    TSK_ReturnStatus st = TSK_OK;
    OnFiber([&] {
      st = KOLMLink(server(), volume_, 0, dir, name.c_str(), objId, Client(), tagged, tag, false);
    });
    return st;
  }
  // The removal of `name` by the form for its type.
  TSK_ReturnStatus Remove(KOLMObjType type, uint64_t dir, const std::string& name, uint64_t objId) {
    // The file and directory forms take no session and run directly on a fiber; the symlink and
    // device node forms work within the session that InSession supplies.
    if (type == KOLM_OBJ_FILE) {
      TSK_ReturnStatus st = TSK_OK;
      OnFiber([&] { st = KOLMDeleteFile(server(), volume_, 0, dir, objId, name.c_str(), false); });
      return st;
    }
    if (type == KOLM_OBJ_DIR) {
      return RemoveDir(dir, name, objId);
    }
    return InSession([&](Session* s) {
      // Whatever is not a file, directory or symlink ends in the device node form. The type picks
      // the call and is not checked against the entry here, which lets a test send a wrong type on
      // purpose.
      return type == KOLM_OBJ_SYMLINK
                 ? KOLMDeleteSymlinkWithTxn(server(), volume_, 0, s, dir, objId, false,
                                            name.c_str())
                 : KOLMDeleteDevNode(server(), volume_, 0, s, dir, objId, name.c_str(), false);
    });
  }
  TSK_ReturnStatus RemoveDir(uint64_t dir, const std::string& name, uint64_t objId,
                             bool tagged = false, uint16_t tag = 0) {
    TSK_ReturnStatus st = TSK_OK;
    OnFiber([&] {
      st = KOLMDeleteDir(server(), volume_, 0, dir, objId, name.c_str(), Client(), tagged, tag,
                         false);
    });
    return st;
  }
  // A failed lookup is recorded but does not stop the test, so the caller may go on with a default
  // record; tests that expect a missing object call GetStat instead.
  KOLMFileSysTreeValStat Stat(uint64_t id) {
    KOLMFileSysTreeValStat st;
    EXPECT_EQ(GetStat(id, &st), TSK_OK) << "object " << id;
    return st;
  }
  // The object count of snapshot 0; the second counter is needed for the call and dropped.
  uint64_t NumObjs() {
    uint64_t objs = 0, next = 0;
    SnapCounters(0, &objs, &next);
    return objs;
  }
  // The type stored in the directory entry itself, not the one in the object's stat record, so a
  // link that recorded a wrong type is noticed.
  uint32_t EntryQid(uint64_t dir, const std::string& name) {
    uint32_t qid = 0xff;
    EXPECT_EQ(InSession([&](Session* s) {
                return KOLM_LookupInCurDir(s, dir, name.data(), name.size(), false, nullptr,
                                           nullptr, &qid);
              }),
              TSK_OK);
    return qid;
  }
  // Matches a whole captured line, trailing newline included; a part of the message is not enough.
  // Callers keep a LogCapture alive around the request and this check.
  static bool Logged(const std::string& line) {
    const std::vector<std::string> lines = LogCapture::Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// Removing one of two links leaves the object with nlink 1 and a new ctime; removing the
// other removes it and its count. A second link has its object's own entry type.
TEST_F(RemoveTest, TheLastOfTwoLinksRemovesTheObject) {
  struct Case {
    KOLMObjType type;
    uint32_t qid;
  };
  static const Case kCases[] = {
      {KOLM_OBJ_FILE, KOLM_QID_FILE},
      {KOLM_OBJ_SYMLINK, KOLM_QID_SYMLINK},
      {KOLM_OBJ_DEVNODE, KOLM_QID_OTHER},
  };
  // The second link goes into a directory of its own, so that its link count can be followed apart
  // from the root's.
  const uint64_t dir = NewDir(KOLM_ROOT_OBJ_ID, "d");
  for (const Case& c : kCases) {
    // The type number in the names keeps the three cases apart.
    const std::string a = "a" + std::to_string(c.type);
    const std::string b = "b" + std::to_string(c.type);
    SCOPED_TRACE(a);
    const uint64_t id = NewObject(c.type, KOLM_ROOT_OBJ_ID, a);
    ASSERT_NE(id, 0u);
    // Counted after the create but before the link: the same number is expected with two links and
    // with one, so a link must not count as an object.
    const uint64_t objs = NumObjs();
    ASSERT_EQ(LinkTo(dir, b, id), TSK_OK);
    EXPECT_EQ(EntryQid(dir, b), c.qid);
    KOLMFileSysTreeValStat st = Stat(id);
    EXPECT_EQ(st.nlink, 2u);
    // Read after the link was made, so the later comparison shows a change by the removal and not
    // by the link.
    const uint64_t linked = Nanos(st.ctime);
    // Includes the entry just added. A directory's nlink is 1 when empty and grows by one with
    // each entry, so dropping `b` must take one off.
    const uint64_t dirNlink = Stat(dir).nlink;

    ASSERT_EQ(Remove(c.type, KOLM_ROOT_OBJ_ID, a, id), TSK_OK);
    st = Stat(id);
    EXPECT_EQ(st.nlink, 1u);
    // Strictly greater: an unchanged ctime fails too.
    EXPECT_GT(Nanos(st.ctime), linked);
    EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, a), 0u);
    EXPECT_EQ(Lookup(dir, b), id);
    EXPECT_EQ(NumObjs(), objs);

    // Now `b` is the last link, so the same call that only lowered nlink before has to take the
    // object and its count with it.
    ASSERT_EQ(Remove(c.type, dir, b, id), TSK_OK);
    EXPECT_EQ(GetStat(id, &st), TSK_NOT_FOUND);
    EXPECT_EQ(Lookup(dir, b), 0u);
    EXPECT_EQ(Stat(dir).nlink, dirNlink - 1);
    EXPECT_EQ(NumObjs(), objs - 1);
  }
}

// A directory with an entry is refused on every path (0x0bad0056); empty, it goes.
TEST_F(RemoveTest, ANonEmptyDirectoryIsRefused) {
  const uint64_t dir = NewDir(KOLM_ROOT_OBJ_ID, "full");
  const uint64_t file = NewFile(dir, "f");
  {
    LogCapture logs;
    EXPECT_EQ(RemoveDir(KOLM_ROOT_OBJ_ID, "full", dir), TSK_NOT_EMPTY);
    // The directory holds one file, but the message says 2: the number equals the directory's
    // nlink, checked below, which starts at 1 for an empty one.
    EXPECT_TRUE(Logged(std::string("FS: ") + server()->GetName() +
                       ": Failed to delete dir 'full': 2 entries inside\n"));
  }
  // The checked removal without the directory form's own check.
  EXPECT_EQ(InSession([&](Session* s) {
              return KOLMDeleteObj(server(), volume_, 0, s, KOLM_ROOT_OBJ_ID, dir, "full", false,
                                   KOLM_OBJ_DIR);
            }),
            TSK_NOT_EMPTY);
  // Neither refusal may have touched the entry or the directory's own count.
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "full"), dir);
  EXPECT_EQ(Stat(dir).nlink, 2u);

  // Empties the directory, after which the very request refused above has to succeed.
  ASSERT_EQ(Remove(KOLM_OBJ_FILE, dir, "f", file), TSK_OK);
  const uint64_t rootNlink = Stat(KOLM_ROOT_OBJ_ID).nlink;
  EXPECT_EQ(RemoveDir(KOLM_ROOT_OBJ_ID, "full", dir), TSK_OK);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "full"), 0u);
  EXPECT_EQ(Stat(KOLM_ROOT_OBJ_ID).nlink, rootNlink - 1);
}

// ".kolm" in the root and anything in ".kolm" stay; a ".kolm" elsewhere is a directory.
TEST_F(RemoveTest, ReservedDirectoriesStay) {
  // An ordinary directory with a `.kolm` inside shows that the name alone does not protect; the
  // parent matters as well.
  const uint64_t dir = NewDir(KOLM_ROOT_OBJ_ID, "d");
  const uint64_t other = NewDir(dir, ".kolm");
  const std::string name = server()->GetName();
  struct Case {
    uint64_t parent;
    const char* entry;
    uint64_t objId;
    TSK_ReturnStatus status;
    std::string logged;
  };
  // The expected lines contain the parent's id as a literal 3, so they depend on the value of
  // KOLM_KOLM_DIR_OBJ_ID. The last case expects success and has no line to look for.
  const Case kCases[] = {
      {KOLM_ROOT_OBJ_ID, ".kolm", KOLM_KOLM_DIR_OBJ_ID, TSK_NO_PERMISSION,
       "FS: " + name + ": refusing delete dir: '.kolm'\n"},
      {KOLM_KOLM_DIR_OBJ_ID, "unlinked", KOLM_UNLINKED_DIR_OBJ_ID, TSK_NO_PERMISSION,
       "FS: " + name + ": refusing delete dir: 'unlinked' parentDirObjId=3\n"},
      {KOLM_KOLM_DIR_OBJ_ID, "snapshot", KOLM_SNAPSHOT_DIR_OBJ_ID, TSK_NO_PERMISSION,
       "FS: " + name + ": refusing delete dir: 'snapshot' parentDirObjId=3\n"},
      {dir, ".kolm", other, TSK_OK, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.entry);
    LogCapture logs;
    EXPECT_EQ(RemoveDir(c.parent, c.entry, c.objId), c.status);
    if (!c.logged.empty()) {
      EXPECT_TRUE(Logged(c.logged)) << ::testing::PrintToString(LogCapture::Lines());
    }
    // Ties the name to the outcome: a refused directory must still be found, a removed one must
    // not.
    EXPECT_EQ(Lookup(c.parent, c.entry) != 0, c.status != TSK_OK);
  }
}

// A name that is gone, names another object or another type, or breaks the name rule
// changes nothing.
TEST_F(RemoveTest, AStaleOrWrongRequestChangesNothing) {
  const uint64_t a = NewFile(KOLM_ROOT_OBJ_ID, "a");
  const uint64_t b = NewFile(KOLM_ROOT_OBJ_ID, "b");
  struct Case {
    const char* what;
    KOLMObjType type;
    std::string entry;
    uint64_t objId;
    TSK_ReturnStatus status;
    std::string logged;
  };
  // Each request is wrong in one respect. "other object" names `b` with the id of `a`, and the log
  // gives the id found in the entry before the id asked for. An empty `logged` means that no line
  // is checked, not that none may appear.
  const Case kCases[] = {
      {"gone", KOLM_OBJ_FILE, "c", a, TSK_NOT_FOUND, ""},
      {"other object", KOLM_OBJ_FILE, "b", a, TSK_FAILURE,
       "FS: Fatal: dirent.objId different (" + std::to_string(b) + " vs " + std::to_string(a) +
           ")\n"},
      {"other type", KOLM_OBJ_DEVNODE, "a", a, TSK_FAILURE,
       "FS: objType for objId: " + std::to_string(a) + " does not match: 3: 0\n"},
      {"a slash", KOLM_OBJ_FILE, "a/", a, TSK_BAD_PARAM, ""},
      {"dot", KOLM_OBJ_FILE, ".", a, TSK_BAD_PARAM, ""},
  };
  // Taken once before the loop and compared once after it, so a change made by any one case shows
  // up at the end.
  const uint64_t objs = NumObjs();
  const uint64_t rootNlink = Stat(KOLM_ROOT_OBJ_ID).nlink;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    EXPECT_EQ(Remove(c.type, KOLM_ROOT_OBJ_ID, c.entry, c.objId), c.status);
    if (!c.logged.empty()) {
      EXPECT_TRUE(Logged(c.logged)) << ::testing::PrintToString(LogCapture::Lines());
    }
  }
  EXPECT_EQ(NumObjs(), objs);
  EXPECT_EQ(Stat(KOLM_ROOT_OBJ_ID).nlink, rootNlink);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "a"), a);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "b"), b);
  EXPECT_EQ(Stat(a).nlink, 1u);
}

// A tagged request that is repeated gets its first outcome and does nothing more.
TEST_F(RemoveTest, RepeatedTaggedRequestsReturnTheFirstStatus) {
  const uint64_t dir = NewDir(KOLM_ROOT_OBJ_ID, "gone");
  EXPECT_EQ(RemoveDir(KOLM_ROOT_OBJ_ID, "gone", dir, true, 5), TSK_OK);
  // The directory is already gone, so TSK_OK can come only from the remembered outcome of tag 5.
  // Tag 6 and the untagged call are new requests and find nothing.
  EXPECT_EQ(RemoveDir(KOLM_ROOT_OBJ_ID, "gone", dir, true, 5), TSK_OK);
  EXPECT_EQ(RemoveDir(KOLM_ROOT_OBJ_ID, "gone", dir, true, 6), TSK_NOT_FOUND);
  EXPECT_EQ(RemoveDir(KOLM_ROOT_OBJ_ID, "gone", dir), TSK_NOT_FOUND);

  const uint64_t file = NewFile(KOLM_ROOT_OBJ_ID, "f");
  EXPECT_EQ(LinkTo(KOLM_ROOT_OBJ_ID, "g", file, true, 7), TSK_OK);
  // Run anew, this link would hit the existing name, as tag 8 does next with TSK_EXISTS.
  EXPECT_EQ(LinkTo(KOLM_ROOT_OBJ_ID, "g", file, true, 7), TSK_OK);
  EXPECT_EQ(LinkTo(KOLM_ROOT_OBJ_ID, "g", file, true, 8), TSK_EXISTS);
  // The file's own name and `g`: two links after three requests.
  EXPECT_EQ(Stat(file).nlink, 2u);
}

// Links: not to a directory, not into a non-directory, not over a name.
TEST_F(RemoveTest, RefusedLinks) {
  const uint64_t dir = NewDir(KOLM_ROOT_OBJ_ID, "d");
  const uint64_t file = NewFile(KOLM_ROOT_OBJ_ID, "f");
  NewFile(KOLM_ROOT_OBJ_ID, "taken");
  struct Case {
    const char* what;
    uint64_t parent;
    const char* entry;
    uint64_t objId;
    TSK_ReturnStatus status;
  };
  // The second case passes the file both as parent and as target, so the refusal concerns the
  // parent. 999 is an id that no object made here has.
  const Case kCases[] = {
      {"a directory", KOLM_ROOT_OBJ_ID, "d2", dir, TSK_NO_PERMISSION},
      {"into a file", file, "x", file, TSK_NOT_A_DIRECTORY},
      {"over a name", KOLM_ROOT_OBJ_ID, "taken", file, TSK_EXISTS},
      {"no object", KOLM_ROOT_OBJ_ID, "y", 999, TSK_NOT_FOUND},
  };
  const uint64_t objs = NumObjs();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LinkTo(c.parent, c.entry, c.objId), c.status);
  }
  EXPECT_EQ(NumObjs(), objs);
  // Still 1, the count of an empty directory, so the refused link left no trace on its target.
  EXPECT_EQ(Stat(dir).nlink, 1u);
  EXPECT_EQ(Stat(file).nlink, 1u);
}

// Removing an object's entry in "unlinked" while another link stays clears its unlinked
// flag; an object whose only entry is there goes with KOLM_DeleteUnlinkedFile.
TEST_F(RemoveTest, EntriesInUnlinked) {
  const uint64_t kept = NewFile(KOLM_ROOT_OBJ_ID, "kept");
  const uint64_t parked = NewFile(KOLM_ROOT_OBJ_ID, "parked");
  // Both files get a second link in "unlinked", named by their id in decimal, the form in which
  // parked files are looked up there.
  for (uint64_t id : {kept, parked}) {
    ASSERT_EQ(LinkTo(KOLM_UNLINKED_DIR_OBJ_ID, std::to_string(id), id), TSK_OK);
    ASSERT_EQ(InSession([&](Session* s) {
                KOLMFSNodeCache::Entry* node = nullptr;
                const TSK_ReturnStatus st = s->FSGetExcl(id, &node, true);
                if (st == TSK_OK) {
                  // Sets the flag directly in the node's stat record, taken exclusively, so that
                  // both files carry entry and flag together, as ObserveRound expects of a file
                  // being removed in rounds.
                  kolm_stat::SetUnlinked(KOLMNodeStat(s, node), true);
                }
                return st;
              }),
              TSK_OK);
  }
  // Leaves `parked` with its entry in "unlinked" alone, while `kept` still has both names.
  ASSERT_EQ(Remove(KOLM_OBJ_FILE, KOLM_ROOT_OBJ_ID, "parked", parked), TSK_OK);

  // An ordinary removal, with "unlinked" as the directory. The name in the root stays, so the
  // object lives on and must lose the flag.
  ASSERT_EQ(Remove(KOLM_OBJ_FILE, KOLM_UNLINKED_DIR_OBJ_ID, std::to_string(kept), kept), TSK_OK);
  KOLMFileSysTreeValStat st = Stat(kept);
  EXPECT_EQ(st.nlink, 1u);
  EXPECT_EQ(st.statFlags & KOLMFileSysTreeValStat::kUnlinked, 0);

  // Counted with `parked` still present; its flag must have survived the loss of its root name.
  const uint64_t objs = NumObjs();
  EXPECT_TRUE(Stat(parked).statFlags & KOLMFileSysTreeValStat::kUnlinked);
  OnFiber([&] { EXPECT_EQ(KOLM_DeleteUnlinkedFile(server(), volume_, 0, parked), TSK_OK); });
  EXPECT_EQ(GetStat(parked, &st), TSK_NOT_FOUND);
  EXPECT_EQ(Lookup(KOLM_UNLINKED_DIR_OBJ_ID, std::to_string(parked)), 0u);
  EXPECT_EQ(NumObjs(), objs - 1);
  // Back to the count of an empty directory: both entries are gone.
  EXPECT_EQ(Stat(KOLM_UNLINKED_DIR_OBJ_ID).nlink, 1u);
}

// ---- Removals in rounds ----

// What a round hook sees of the file being removed, checked from the removal's own fiber.
struct RoundView {
  KOLMServer* server = nullptr;
  ZARNUUID volume;
  uint64_t dir = 0;
  std::string name;
  // The number of the last round the hook was told of; it stays 0 when a removal needs no further
  // round.
  uint32_t rounds = 0;
  uint32_t stopAt = 0;  // 0: never
  // Starts at the maximum so that the first round passes with any block count.
  uint64_t lastBlocks = UINT64_MAX;
  // Collected as text during the removal; the test checks the list once the call has returned.
  std::vector<std::string> faults;
};
// The hook is a plain function without a context argument, so it reaches the running test's view
// through this pointer. It must be set before the hook is installed.
RoundView* gView = nullptr;

// Reads the state between two rounds through a session of its own and notes what breaks the rules.
// Returning false stops the removal at this point.
bool ObserveRound(uint64_t objId, uint32_t round) {
  RoundView& v = *gView;
  v.rounds = round;
  const std::string at = "round " + std::to_string(round) + ": ";
  Session s;
  TSK_ReturnStatus st = KOLMLogical::KOLMInitLogicalTxnAtSnap(v.server, v.volume, 0, &s, 0);
  uint64_t named = 0;
  // Any result but TSK_NOT_FOUND is a fault, so a lookup that fails for another reason is not
  // taken for a missing name.
  if (st == TSK_OK && KOLM_LookupInCurDir(&s, v.dir, v.name.data(), v.name.size(), false, &named,
                                          nullptr, nullptr) != TSK_NOT_FOUND) {
    v.faults.push_back(at + "the name is still there");
  }
  const std::string idName = std::to_string(objId);
  if (st == TSK_OK &&
      (KOLM_LookupInCurDir(&s, KOLM_UNLINKED_DIR_OBJ_ID, idName.data(), idName.size(), false,
                           &named, nullptr, nullptr) != TSK_OK ||
       named != objId)) {
    v.faults.push_back(at + "no entry in unlinked");
  }
  KOLMFileSysTreeValStat stat;
  // A session that could not be started skips the two lookups above and lands in the else branch,
  // so it still leaves a fault.
  if (st == TSK_OK && KOLMGetStat(&s, objId, &stat) == TSK_OK) {
    if ((stat.statFlags & KOLMFileSysTreeValStat::kUnlinked) == 0) {
      v.faults.push_back(at + "no unlinked flag");
    }
    // Round 1 may only move the name, so an equal count is accepted there; later rounds must
    // release something. 10000 blocks at round 1 are fine, 10000 again at round 2 are a fault.
    if (stat.blocks > v.lastBlocks || (round > 1 && stat.blocks == v.lastBlocks)) {
      v.faults.push_back(at + "blocks " + std::to_string(stat.blocks) + " after " +
                         std::to_string(v.lastBlocks));
    }
    v.lastBlocks = stat.blocks;
  } else {
    v.faults.push_back(at + "no stat record");
  }
  s.End(st);
  // With stopAt 2, round 1 goes on and round 2 stops; with 0 the removal runs to its end.
  return v.stopAt == 0 || round < v.stopAt;
}

// Installs ObserveRound for the whole test, so every file removal in it that takes several rounds
// is watched.
class RemoveRoundsTest : public FragmentedFileTest {
 protected:
  void SetUp() override {
    // The base comes first, since the server and volume put into the view are its work; the hook
    // goes in last, when the view can be used.
    FragmentedFileTest::SetUp();
    view_.server = server();
    view_.volume = volume_;
    gView = &view_;
    KOLMSetDeleteFileRoundHook(&ObserveRound);
  }
  void TearDown() override {
    // The hook goes before the pointer, because ObserveRound uses gView without a check, and both
    // go before the base tears down the server.
    KOLMSetDeleteFileRoundHook(nullptr);
    gView = nullptr;
    FragmentedFileTest::TearDown();
  }
  TSK_ReturnStatus DeleteFile(uint64_t dir, const std::string& name, uint64_t objId) {
    TSK_ReturnStatus st = TSK_OK;
    OnFiber([&] { st = KOLMDeleteFile(server(), volume_, 0, dir, objId, name.c_str(), false); });
    return st;
  }
  RoundView view_;
};

// A file whose extents one unmap call cannot release goes in several committed rounds:
// first its name moves into "unlinked", then each round frees blocks; in the end the
// snapshot has lost its blocks and the object. A file of few extents goes in one.
TEST_F(RemoveRoundsTest, ManyExtentsTakeSeveralRoundsWithoutTheirName) {
  struct Case {
    uint64_t extents;
    uint64_t blocksPer;
    uint32_t minRounds;  // hook calls: rounds that left more to do
    uint32_t maxRounds;
  };
  // Read from the server's parameters, so the expected rounds follow the configured limit.
  const uint64_t limit = server()->param_.maxNumExtentsToUnmap;
  // Minimum and maximum are equal, so the number of hook calls is exact. For the last case, a
  // limit of 3000 would give 1 + 10000 / 3000 = 4: one call for the parking, three for releases
  // that leave 7000, 4000 and 1000 blocks, and none for the final round.
  const Case kCases[] = {
      {20, 1, 0, 0},
      {1, limit + 10, 1, 1},  // more blocks than extents a call takes: parked first
      {10000, 1, 1 + static_cast<uint32_t>(10000 / limit),
       1 + static_cast<uint32_t>(10000 / limit)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.extents) + " x " + std::to_string(c.blocksPer));
    const std::string name = "big" + std::to_string(c.extents);
    const uint64_t id = MakeFragmentedFile(KOLM_ROOT_OBJ_ID, name, c.extents, c.blocksPer);
    ASSERT_NE(id, 0u);
    KOLMFileSysTreeValStat st;
    ASSERT_EQ(GetStat(id, &st), TSK_OK);
    // Makes sure the file has the layout the case counts on before the rounds are judged by it.
    EXPECT_EQ(st.blocks, c.extents * c.blocksPer);
    const uint64_t used = UsedBlocks();
    uint64_t objs = 0, next = 0;
    SnapCounters(0, &objs, &next);

    view_.dir = KOLM_ROOT_OBJ_ID;
    view_.name = name;
    // Needed for each case: a removal without hook calls would keep the old round number, and the
    // block count of a smaller file before would make a larger one look as if it had grown.
    view_.rounds = 0;
    view_.lastBlocks = UINT64_MAX;
    view_.faults.clear();
    ASSERT_EQ(DeleteFile(KOLM_ROOT_OBJ_ID, name, id), TSK_OK);
    EXPECT_GE(view_.rounds, c.minRounds);
    EXPECT_LE(view_.rounds, c.maxRounds);
    EXPECT_TRUE(view_.faults.empty()) << ::testing::PrintToString(view_.faults);
    EXPECT_EQ(GetStat(id, &st), TSK_NOT_FOUND);
    EXPECT_EQ(Lookup(KOLM_UNLINKED_DIR_OBJ_ID, std::to_string(id)), 0u);
    // The blocks are counted for the whole store, so blocks lost between the rounds would show
    // here.
    EXPECT_EQ(UsedBlocks(), used - c.extents * c.blocksPer);
    uint64_t after = 0;
    SnapCounters(0, &after, &next);
    EXPECT_EQ(after, objs - 1);
  }
  KOLMFileSysTreeValStat unlinked;
  ASSERT_EQ(GetStat(KOLM_UNLINKED_DIR_OBJ_ID, &unlinked), TSK_OK);
  EXPECT_EQ(unlinked.nlink, 1u);
}

// Stopped between rounds, as by a crash: the file is in "unlinked" only, with its blocks
// partly released, and the store is consistent; the collector's call finishes it.
TEST_F(RemoveRoundsTest, AStopBetweenRoundsLeavesOnlyTheUnlinkedName) {
  const uint64_t id = MakeFragmentedFile(KOLM_ROOT_OBJ_ID, "big", 10000);
  ASSERT_NE(id, 0u);
  const uint64_t used = UsedBlocks();
  // The first stop comes right after the parking round. The second removal has to start from the
  // entry in "unlinked", as the name in the root is gone, and gets as far as its round 2.
  for (uint32_t stopAt : {1u, 2u}) {
    SCOPED_TRACE(stopAt);
    view_.dir = KOLM_ROOT_OBJ_ID;
    // Stays the root name in the second pass as well, so the hook goes on checking that it does
    // not come back. lastBlocks is not reset either: the second removal may not show more blocks
    // than the first one left.
    view_.name = "big";
    view_.stopAt = stopAt;
    const TSK_ReturnStatus st = stopAt == 1
                                    ? DeleteFile(KOLM_ROOT_OBJ_ID, "big", id)
                                    : DeleteFile(KOLM_UNLINKED_DIR_OBJ_ID, std::to_string(id), id);
    // The status of a removal that the hook ended while there was more to do.
    EXPECT_EQ(st, TSK_LIMIT_EXCEEDED);
    EXPECT_TRUE(view_.faults.empty()) << ::testing::PrintToString(view_.faults);
    EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "big"), 0u);
    EXPECT_EQ(Lookup(KOLM_UNLINKED_DIR_OBJ_ID, std::to_string(id)), id);
    const std::vector<std::string> findings = CheckStore();
    EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
  }
  // The second pass got beyond parking, so some blocks must be released already.
  EXPECT_LT(UsedBlocks(), used);
  view_.stopAt = 0;
  // The hook is still installed and looks up this name in each round; "none" is not an entry of
  // "unlinked", so that check has nothing to report.
  view_.dir = KOLM_UNLINKED_DIR_OBJ_ID;
  view_.name = "none";
  OnFiber([&] { EXPECT_EQ(KOLM_DeleteUnlinkedFile(server(), volume_, 0, id), TSK_OK); });
  KOLMFileSysTreeValStat st;
  EXPECT_EQ(GetStat(id, &st), TSK_NOT_FOUND);
  // The partial releases of both stopped removals and the final one add up to the file's 10000
  // blocks, none missed or released twice.
  EXPECT_EQ(UsedBlocks(), used - 10000);
}

}  // namespace
