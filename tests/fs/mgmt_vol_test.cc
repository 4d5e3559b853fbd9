// The management volume: its paths, the generated tree, snapshot directories
// and their ids, and the two snapshot-name resolvers the library installs.
// The management volume is a second volume of the fixture's store.

#include "kolm/fs/mgmt_vol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/readdir.h"
#include "kolm/fs/snap_diff_ctx.h"
#include "kolm/fs/xattr.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/trees/tree_callbacks.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using Path = KOLMMgmtVol::Path;

// Lower case matters here: the path table takes this spelling as a volume and refuses the same id
// in capitals.
const char* const kVolText = "0123abcd-0000-4000-8000-00000000beef";

// Sets a management volume beside the fixture's volume_ and wraps the library calls in sessions or
// fibers. InMgmt helpers look at the directories themselves, while Add and DeleteSnap also run the
// after-commit step that keeps the server's snapshot names in line with them. A test that calls
// KOLMMgmtVol directly in a session changes directories without touching those names, and several
// tests rely on that difference.
class MgmtVolTest : public FSTest {
 protected:
  void SetUp() override {
    FSTest::SetUp();
    // A fatal failure inside a called helper returns from that helper alone, so SetUp has to ask
    // for it and stop by itself.
    if (HasFatalFailure()) {
      return;
    }
    MakeVolume(mgmt_, "Management volume");
    if (HasFatalFailure()) {
      return;
    }
    // CreateDefaultSynDir is given nothing but the server, so the server must know the management
    // volume's id before the call.
    server()->SetMgmtVolUUID(mgmt_);
    ASSERT_EQ(Fiber([&] { return KOLMMgmtVol::CreateDefaultSynDir(server()); }), TSK_OK);
    // Creating the root directories also records their object ids in the server. Zero means none
    // was recorded, and RootDir would then hand the tests a useless id.
    for (size_t i = 0; i < KOLMMgmtVol::kNumRootDirs; i++) {
      ASSERT_NE(server()->GetMgmtRootDirObjId(i), 0u) << i;
    }
  }


  // Object ids belong to a volume, so ids that come from Walk or RootDir must be used in a session
  // opened here, not in one on volume_.
  TSK_ReturnStatus InMgmt(const SessionFn& fn) { return InVolumeSession(mgmt_, fn); }

  uint64_t RootDir(KOLMMgmtVol::RootDirType type) { return server()->GetMgmtRootDirObjId(type); }

  // The object at `path` under the management volume's root; 0 when none.
  uint64_t Walk(const Path& path) {
    // An empty path yields the root itself.
    uint64_t id = KOLM_ROOT_OBJ_ID;
    InMgmt([&](Session* s) {
      for (const std::string& name : path) {
        uint64_t next = 0;
        // Any failed lookup, not just a missing name, ends the walk with 0. The session still
        // returns TSK_OK, so a missing object is an answer for the caller to judge and not a test
        // failure.
        if (KOLM_LookupInCurDir(s, id, name.data(), name.size(), false, &next, nullptr, nullptr) !=
            TSK_OK) {
          id = 0;
          return TSK_OK;
        }
        id = next;
      }
      return TSK_OK;
    });
    return id;
  }

  // The names in a directory of the management volume, "." and ".." left out.
  std::set<std::string> List(uint64_t dir) {
    // Reads the directory reply by reply until the end, taking the cookie of the last entry seen
    // as the start of the next call. As a set, the result has no order and would hide a name
    // returned twice.
    std::set<std::string> names;
    EXPECT_EQ(InMgmt([&](Session* s) {
                std::vector<uint8_t> buffer(1 << 16);
                uint64_t cookie = 0;
                for (;;) {
                  KOLMReadDirReply reply;
                  // The reply's header is cleared and counted as used before each call, so entries
                  // start right behind it and the count read below cannot be left over from the
                  // previous round.
                  std::memset(buffer.data(), 0, KOLM_READDIR_HEADER_SIZE);
                  reply.capacity = static_cast<uint32_t>(buffer.size());
                  reply.used = KOLM_READDIR_HEADER_SIZE;
                  reply.buffer = buffer.data();
                  const TSK_ReturnStatus st =
                      KOLMReadDir(s, dir, cookie, server(), &reply, false, nullptr);
                  if (st != TSK_OK) {
                    return st;
                  }
                  // The entry count sits at byte 4 of the header, little-endian.
                  const uint32_t n = KOLMLoadLE32(buffer.data() + 4);
                  for (uint32_t i = 0; i < n; i++) {
                    // Slots have a fixed size, so entry i starts at header + i * slot size. Within
                    // a slot the cookie is at byte 13 and the NUL-terminated name at byte 22.
                    const uint8_t* p = buffer.data() + KOLM_READDIR_HEADER_SIZE +
                                       size_t{KOLM_READDIR_SLOT_SIZE} * i;
                    cookie = KOLMLoadLE64(p + 13);
                    const std::string name(reinterpret_cast<const char*>(p + 22));
                    if (name != "." && name != "..") {
                      names.insert(name);
                    }
                  }
                  // A short reply ends the listing unless the call says it stopped early. A reply
                  // with exactly KOLM_READDIR_MAX_ENTRIES entries may have more behind it, so
                  // another call is made, and an empty reply then ends the loop.
                  if (n == 0 || (!reply.stopped && n < KOLM_READDIR_MAX_ENTRIES)) {
                    return TSK_OK;
                  }
                }
              }),
              TSK_OK);
    return names;
  }

  // The mode is compared whole, file type bits included: 0x41fd is a directory with 0775, 0x8100 a
  // regular file with 0400. Owner and group must both be 0.
  void ExpectStat(uint64_t objId, uint32_t mode, const std::string& what) {
    KOLMFileSysTreeValStat stat;
    ASSERT_EQ(InMgmt([&](Session* s) { return KOLMGetStat(s, objId, &stat); }), TSK_OK) << what;
    EXPECT_EQ(stat.mode, mode) << what;
    EXPECT_EQ(stat.uid, 0u) << what;
    EXPECT_EQ(stat.gid, 0u) << what;
  }

  std::string ReadFile(uint64_t objId) {
    // One read from offset 0, so at most 4096 bytes come back; a longer file would be cut there.
    // The string is then shrunk to the count actually read, which makes an empty file compare
    // equal to "".
    std::string bytes(4096, '\0');
    uint64_t read = 0;
    EXPECT_EQ(InMgmt([&](Session* s) {
                KOLMFileIOInfo io;
                io.offset = 0;
                io.length = bytes.size();
                io.buffer = bytes.data();
                return KOLMReadWithTxn(server(), s, objId, &io, &read);
              }),
              TSK_OK);
    bytes.resize(read);
    return bytes;
  }

  // AddVolumeSnapshot in a session that starts on the volume itself, as the
  // catalogue's does, and its after-commit step once the session committed.
  TSK_ReturnStatus Add(const ZARNUUID& volume, uint64_t snapId, const std::string& name,
                       uint64_t* inode = nullptr) {
    uint64_t ino = 0;
    const TSK_ReturnStatus status = InVolumeSession(volume, [&](Session* s) {
      const TSK_ReturnStatus st =
          KOLMMgmtVol::AddVolumeSnapshot(server(), s, volume, snapId, name, &ino);
      // The inode is handed out whatever the status, and stays 0 if the call did not set it.
      if (inode != nullptr) {
        *inode = ino;
      }
      return st;
    });
    // The name may enter the server's map only after the commit. A refused add, such as a taken
    // name, must leave the map as it was.
    if (status == TSK_OK) {
      KOLMMgmtVol::SnapshotAdded(server(), volume, snapId, name);
    }
    return status;
  }
  // In a session that starts on the fixture's volume (`volume` may be unknown),
  // then the after-commit step.
  TSK_ReturnStatus DeleteSnap(const ZARNUUID& volume, uint64_t snapId) {
    const TSK_ReturnStatus status = InSession(
        [&](Session* s) { return KOLMMgmtVol::DeleteVolumeSnapshot(server(), s, volume, snapId); });
    // As in Add, the recorded name goes only when the delete was committed, so a failed delete can
    // still be looked up by id.
    if (status == TSK_OK) {
      KOLMMgmtVol::SnapshotDeleted(server(), volume, snapId);
    }
    return status;
  }
  TSK_ReturnStatus GetId(const ZARNUUID& volume, const char* name, uint64_t* id) {
    // The id goes straight through to the resolver, so a test can preset it and see whether a
    // failed lookup wrote to it.
    return Fiber([&] { return KOLMMgmtVol::GetSnapshotId(server(), volume, name, id); });
  }
  void Scan(const ZARNUUID& volume) {
    // The scan gives no status back. Its outcome shows in the server's snapshot names and in the
    // log.
    OnFiber([&] { KOLMMgmtVol::ScanSnapshotsDir(server(), volume); });
  }
  // Overwrites a snapshot directory's "Snapshot_Id" with `text`.
  void SetIdText(uint64_t snapDir, const std::string& text) {
    // Writing the attribute directly allows texts that AddVolumeSnapshot, which takes the id as a
    // number, could not produce.
    ASSERT_EQ(InMgmt([&](Session* s) {
                std::string value = text;
                return KOLM_XattrSet(server(), s, snapDir, KOLMMgmtVol::SNAPSHOT_ID_ATTR, value,
                                     nullptr, {});
              }),
              TSK_OK);
  }
  std::string VolDirName(const ZARNUUID& volume) { return KOLMUUIDToString(volume); }
  // Gives 0 when the volume has no directory, which the tests use to see that it was deleted.
  uint64_t VolDir(const ZARNUUID& volume) { return Walk({"volumes", VolDirName(volume)}); }

  // Set while the fixture is constructed, so the id is ready before SetUp makes the volume. It
  // must differ from volume_, since both live in the same store.
  ZARNUUID mgmt_ = [] {
    ZARNUUID v;
    v.words[0] = 0x5eed5eed00000001ULL;
    v.words[1] = 0x0000000000000002ULL;
    return v;
  }();
};

// Parsing works on the path's text alone, so this test needs no store, server or fiber.
TEST(MgmtVolPathTest, PathsParseAsTheNamespaceHasThem) {
  ZARNUUID expected;
  ASSERT_TRUE(KOLMUUIDParse(kVolText, &expected));
  struct Case {
    Path path;
    bool inRoot;
    KOLMMgmtVol::RootDirType type;
    bool volOk;
    bool snapOk;
    uint64_t snapId;
  };
  // The columns are independent: a path can lie in a root directory without naming a volume, and
  // name a volume without naming a snapshot. As a snapshot, "default" stands for id 0 and "12" for
  // 12, with components behind it ignored, while a name like "weekly" is not resolved here because
  // that would take the server's directories.
  const Case cases[] = {
      {{}, false, KOLMMgmtVol::NONE, false, false, 0},
      {{"policies"}, true, KOLMMgmtVol::POLICIES, false, false, 0},
      {{"globalid", "x"}, true, KOLMMgmtVol::GLOBALID, false, false, 0},
      {{"backend-objects"}, true, KOLMMgmtVol::BACKEND_OBJECTS, false, false, 0},
      {{"volume"}, false, KOLMMgmtVol::NONE, false, false, 0},
      {{"volumes"}, true, KOLMMgmtVol::VOLUMES, false, false, 0},
      {{"volumes", kVolText}, true, KOLMMgmtVol::VOLUMES, true, false, 0},
      {{"volumes", kVolText, "default"}, true, KOLMMgmtVol::VOLUMES, true, true, 0},
      {{"volumes", kVolText, "12", "f"}, true, KOLMMgmtVol::VOLUMES, true, true, 12},
      {{"volumes", kVolText, "weekly"}, true, KOLMMgmtVol::VOLUMES, true, false, 0},
      {{"volumes", "0123ABCD-0000-4000-8000-00000000BEEF", "default"},
       true,
       KOLMMgmtVol::VOLUMES,
       false,
       false,
       0},
      {{"volumes", "not-a-uuid", "default"}, true, KOLMMgmtVol::VOLUMES, false, false, 0},
      // The first component of a snapshot path is not checked.
      {{"policies", kVolText, "3"}, true, KOLMMgmtVol::POLICIES, false, true, 3},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& p : c.path) {
      label += "/" + p;
    }
    // Preset to VOLUMES so that the rows expecting NONE show that a failed match overwrites the
    // type too.
    KOLMMgmtVol::RootDirType type = KOLMMgmtVol::VOLUMES;
    EXPECT_EQ(KOLMMgmtVol::PathIsInRootDirectories(c.path, &type), c.inRoot) << label;
    EXPECT_EQ(type, c.type) << label;
    ZARNUUID volume;
    EXPECT_EQ(KOLMMgmtVol::ParsePathVolUUID(c.path, &volume), c.volOk) << label;
    // The volume is compared only after a successful parse; its value after a failure is left
    // open.
    if (c.volOk) {
      EXPECT_EQ(volume, expected) << label;
    }
    // Preset to a value no row expects, so the 0 for "default" must have been written by the
    // parser.
    uint64_t snapId = 99;
    EXPECT_EQ(KOLMMgmtVol::ParsePathVolUUIDSnap(c.path, &volume, &snapId), c.snapOk) << label;
    if (c.snapOk) {
      EXPECT_EQ(volume, expected) << label;
      EXPECT_EQ(snapId, c.snapId) << label;
    }
  }
}

TEST_F(MgmtVolTest, TheGeneratedTreeWalks) {
  // The table must be filled before CreatePolicyFiles turns it into files. The entry with an empty
  // text checks that it still gets a file, of length 0.
  server()->param_.policies = {{3, "{\"replicas\": 3}"}, {10, "none"}, {0, ""}};
  ASSERT_EQ(Fiber([&] { return KOLMMgmtVol::CreatePolicyFiles(server()); }), TSK_OK);
  ASSERT_EQ(Fiber([&] { return KOLMMgmtVol::CreateBackendObjectEntries(server()); }), TSK_OK);
  // Id 0 with an empty name is the live volume. It becomes the directory "default", which carries
  // no id attribute and gets no entry among the snapshot names, as the checks below show.
  ASSERT_EQ(Add(volume_, 0, ""), TSK_OK);
  ASSERT_EQ(Add(volume_, 7, "weekly"), TSK_OK);

  EXPECT_EQ(List(KOLM_ROOT_OBJ_ID),
            (std::set<std::string>{"volumes", "backend-objects", "policies", "globalid"}));
  for (size_t i = 0; i < KOLMMgmtVol::kNumRootDirs; i++) {
    // The path by name and the id recorded in the server must lead to the same object, since the
    // library can reach these directories either way.
    const uint64_t id = Walk({KOLMMgmtVol::rootDirName[i]});
    EXPECT_EQ(id, server()->GetMgmtRootDirObjId(i)) << KOLMMgmtVol::rootDirName[i];
    ExpectStat(id, 0x41fd, KOLMMgmtVol::rootDirName[i]);
  }
  EXPECT_TRUE(List(RootDir(KOLMMgmtVol::GLOBALID)).empty());

  // Volumes and their snapshots.
  EXPECT_EQ(List(RootDir(KOLMMgmtVol::VOLUMES)), std::set<std::string>{VolDirName(volume_)});
  EXPECT_EQ(List(VolDir(volume_)), (std::set<std::string>{"default", "weekly"}));
  const uint64_t live = Walk({"volumes", VolDirName(volume_), "default"});
  const uint64_t weekly = Walk({"volumes", VolDirName(volume_), "weekly"});
  ASSERT_NE(live, 0u);
  ASSERT_NE(weekly, 0u);
  ExpectStat(VolDir(volume_), 0x41fd, "volume directory");
  ExpectStat(weekly, 0x41fd, "snapshot directory");
  std::string value;
  EXPECT_EQ(InMgmt([&](Session* s) {
              return KOLM_XattrGet(server(), s, live, KOLMMgmtVol::SNAPSHOT_ID_ATTR, &value);
            }),
            TSK_NOT_FOUND);
  ASSERT_EQ(InMgmt([&](Session* s) {
              return KOLM_XattrGet(server(), s, weekly, KOLMMgmtVol::SNAPSHOT_ID_ATTR, &value);
            }),
            TSK_OK);
  // Compared as a C string, so a terminating NUL stored with the value would make no difference.
  EXPECT_STREQ(value.c_str(), "7");
  // Id 0 was added as well, yet only snapshot 7 has a name here.
  EXPECT_EQ(server()->GetSnapNames(volume_), (KOLMFSContext::SnapNameMap{{7, "weekly"}}));

  // Policies: one file per table entry, holding its text.
  EXPECT_EQ(List(RootDir(KOLMMgmtVol::POLICIES)),
            (std::set<std::string>{"0.policy", "3.policy", "10.policy"}));
  const std::map<std::string, std::string> texts = {
      {"0.policy", ""}, {"3.policy", "{\"replicas\": 3}"}, {"10.policy", "none"}};
  for (const auto& [name, text] : texts) {
    const uint64_t id = Walk({"policies", name});
    ASSERT_NE(id, 0u) << name;
    ExpectStat(id, 0x8100, name);
    EXPECT_EQ(ReadFile(id), text) << name;
  }

  // Back-end objects: one empty file per object of each chunk store.
  EXPECT_EQ(List(RootDir(KOLMMgmtVol::BACKEND_OBJECTS)),
            (std::set<std::string>{"clientlogs", "chunkstores"}));
  EXPECT_EQ(List(Walk({"backend-objects", "chunkstores"})),
            (std::set<std::string>{"root", "metadata", "data"}));
  EXPECT_TRUE(List(Walk({"backend-objects", "clientlogs"})).empty());
  // The expected tree is gathered from the chunk stores themselves, keyed by directory name, and
  // not from the listing under test.
  std::map<std::string, std::set<std::string>> expected;
  ASSERT_EQ(Fiber([&] {
              auto add = [&](const char* kind, KOLMChunkStore* store) {
                KOLMUUIDSet objects;
                const TSK_ReturnStatus st = store->GetObjList(&objects);
                for (const ZARNUUID& u : objects) {
                  expected[kind].insert(KOLMUUIDToString(u));
                }
                return st;
              };
              // Naming a key creates its empty set. Without this, a kind with no objects would be
              // missing from the map and its directory would go unchecked in the loop below.
              expected["metadata"];
              expected["data"];
              TSK_ReturnStatus st = add("root", server()->GetRootChunkStore());
              std::vector<KOLMChunkStore*> metas;
              // From here a step runs only while the status is still TSK_OK, so the first failure
              // is the one reported.
              if (st == TSK_OK) {
                st = server()->FindAllMetaChunkStore(&metas);
              }
              for (KOLMChunkStore* m : metas) {
                if (st == TSK_OK) {
                  st = add("metadata", m);
                }
              }
              std::unordered_map<KOLMChunkStore*, uint64_t> datas;
              if (st == TSK_OK) {
                st = server()->FindAllDataChunkStore(&datas);
              }
              for (const auto& [d, index] : datas) {
                if (st == TSK_OK) {
                  st = add("data", d);
                }
              }
              return st;
            }),
            TSK_OK);
  // Guards against an empty pass: with no root objects the loops below would compare nothing for
  // that kind.
  ASSERT_FALSE(expected["root"].empty());
  // The root store's own id is among the objects it lists.
  EXPECT_EQ(expected["root"].count(KOLMUUIDToString(server()->GetRootChunkStore()->GetUUID())), 1u);
  for (const auto& [kind, objects] : expected) {
    const uint64_t dir = Walk({"backend-objects", "chunkstores", kind});
    EXPECT_EQ(List(dir), objects) << kind;
    for (const std::string& object : objects) {
      const uint64_t id = Walk({"backend-objects", "chunkstores", kind, object});
      ASSERT_NE(id, 0u) << kind << "/" << object;
      ExpectStat(id, 0x8100, object);
      EXPECT_EQ(ReadFile(id), "") << object;
    }
  }
}

TEST_F(MgmtVolTest, SnapshotIdsRoundTripAsUnsigned32BitDecimals) {
  struct Case {
    const char* name;
    uint64_t id;
    TSK_ReturnStatus added;
  };
  // The ids lie around the limits of 32 bits: 2^31 + 5 = 2147483653 no longer fits a signed int,
  // 2^32 - 2 = 4294967294 must still be taken, and 2^32 = 4294967296 is refused. "liveSubvolX"
  // begins like the live volume's name but is an ordinary snapshot.
  const Case cases[] = {
      {"first", 1, TSK_OK},
      {"past-signed", (uint64_t{1} << 31) + 5, TSK_OK},
      {"top", (uint64_t{1} << 32) - 2, TSK_OK},
      {"liveSubvolX", 9, TSK_OK},
      {"too-big", uint64_t{1} << 32, TSK_BAD_PARAM},
  };
  uint64_t volDir = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(Add(volume_, c.id, c.name), c.added) << c.name;
    // Every snapshot of the volume goes into the one volume directory.
    if (volDir == 0) {
      // Taken after the first add, which creates the volume directory; later adds must find that
      // one and not make another.
      volDir = VolDir(volume_);
      ASSERT_NE(volDir, 0u);
    }
    EXPECT_EQ(VolDir(volume_), volDir) << c.name;
  }
  EXPECT_EQ(List(RootDir(KOLMMgmtVol::VOLUMES)).size(), 1u);

  KOLMFSContext::SnapNameMap recorded;
  for (const Case& c : cases) {
    uint64_t id = 0;
    if (c.added != TSK_OK) {
      // The refused add left no directory behind, so its name is unknown and does not resolve to
      // some shortened id.
      EXPECT_EQ(GetId(volume_, c.name, &id), TSK_NOT_FOUND) << c.name;
      continue;
    }
    recorded[c.id] = c.name;
    ASSERT_EQ(GetId(volume_, c.name, &id), TSK_OK) << c.name;
    EXPECT_EQ(id, c.id) << c.name;
  }
  EXPECT_EQ(server()->GetSnapNames(volume_), recorded);

  // The scan rebuilds the same names from the directories.
  for (const auto& [id, name] : recorded) {
    // Emptying the map first proves that the names seen after the scan were read from the
    // directories and are not those Add recorded.
    ASSERT_TRUE(server()->RemoveSnapName(volume_, id));
  }
  Scan(volume_);
  EXPECT_EQ(server()->GetSnapNames(volume_), recorded);

  // Only "liveSubvol" itself is the live volume: it answers without a look.
  uint64_t id = 1234;
  // The live name succeeds without writing the id, so 1234 survives. A caller has to set the id it
  // wants for the live volume before the call.
  EXPECT_EQ(GetId(volume_, "liveSubvol", &id), TSK_OK);
  EXPECT_EQ(id, 1234u);
  EXPECT_EQ(GetId(volume_, "liveSubvolY", &id), TSK_NOT_FOUND);
  ZARNUUID other = volume_;
  // One flipped bit gives a volume id with no directory, so even an existing snapshot name is not
  // found under it.
  other.words[1] ^= 1;
  EXPECT_EQ(GetId(other, "first", &id), TSK_NOT_FOUND);
  EXPECT_EQ(id, 1234u);
}

TEST_F(MgmtVolTest, AnIdTextThatIsNoNumberFailsTheLookupAndIsSkippedByTheScan) {
  ASSERT_EQ(Add(volume_, 3, "good"), TSK_OK);
  // Each text breaks the rule in its own way: letters, a sign, 2^32 as the first value out of
  // range, a leading space, a hex prefix, a trailing letter. A plain std::stoi would read " 5" as
  // 5, "12a" as 12 and "0x10" as 0, so the whole text has to be checked.
  const char* const bad[] = {"abc", "-1", "4294967296", " 5", "0x10", "12a"};
  std::vector<std::string> names;
  for (size_t i = 0; i < std::size(bad); i++) {
    names.push_back("bad" + std::to_string(i));
    // Added with a valid id first, so that the directory and its attribute exist, then spoiled.
    ASSERT_EQ(Add(volume_, 100 + i, names.back()), TSK_OK);
    SetIdText(Walk({"volumes", VolDirName(volume_), names.back()}), bad[i]);
  }
  for (size_t i = 0; i < names.size(); i++) {
    uint64_t id = 77;
    // A bad text is told apart from a missing name, which gives TSK_NOT_FOUND, and the caller's id
    // keeps its 77.
    EXPECT_EQ(GetId(volume_, names[i].c_str(), &id), TSK_INVALID_STATE) << bad[i];
    EXPECT_EQ(id, 77u) << bad[i];
  }
  for (size_t i = 0; i < names.size(); i++) {
    // Add recorded these under their valid ids 100 to 105. They must go, or the scan's result
    // would be mixed with them.
    ASSERT_TRUE(server()->RemoveSnapName(volume_, 100 + i));
  }
  ASSERT_TRUE(server()->RemoveSnapName(volume_, 3));
  LogCapture log;
  Scan(volume_);
  // The bad directories are passed over one by one; they do not end the scan, so "good" is still
  // found.
  EXPECT_EQ(server()->GetSnapNames(volume_), (KOLMFSContext::SnapNameMap{{3, "good"}}));
  for (const char* text : bad) {
    // The text is logged as stored, with a full stop right behind it, so "-1" or " 5" must appear
    // unaltered.
    EXPECT_TRUE(LogCapture::Contains(std::string("exception caught stoi snapshotId:") + text + "."))
        << text;
  }
}

TEST_F(MgmtVolTest, TheScanReadsPastOneDirectoryReply) {
  // More snapshot directories than one plain directory read returns.
  constexpr uint64_t kSnapshots = KOLM_READDIR_MAX_ENTRIES + 12;
  KOLMFSContext::SnapNameMap made;
  // All directories are made in one session by calling the library directly, so they commit
  // together and SnapshotAdded does not run.
  ASSERT_EQ(InVolumeSession(volume_,
                            [&](Session* s) {
                              TSK_ReturnStatus st = KOLMMgmtVol::AddVolumeSnapshot(
                                  server(), s, volume_, 0, "", nullptr);
                              for (uint64_t id = 1; id <= kSnapshots && st == TSK_OK; id++) {
                                // The name carries a different number from the id: id 2 becomes
                                // "s15838". An id taken from the name and not from the attribute
                                // would show up in the comparison.
                                const std::string name = "s" + std::to_string(id * 7919);
                                made[id] = name;
                                uint64_t inode = 0;
                                st = KOLMMgmtVol::AddVolumeSnapshot(server(), s, volume_, id, name,
                                                                    &inode);
                              }
                              return st;
                            }),
            TSK_OK);
  // One more than the snapshots, for "default".
  EXPECT_EQ(List(VolDir(volume_)).size(), kSnapshots + 1);
  // Without the after-commit step no name is recorded: only the scan finds them.
  EXPECT_TRUE(server()->GetSnapNames(volume_).empty());
  Scan(volume_);
  EXPECT_EQ(server()->GetSnapNames(volume_), made);
}

TEST_F(MgmtVolTest, FailuresAreLoggedAndLeaveTheNamesAsTheyWere) {
  ASSERT_EQ(Add(volume_, 4, "dup"), TSK_OK);
  ZARNUUID unknown = volume_;
  unknown.words[0] ^= 0xff;
  const std::string srv = server()->GetName();
  const std::string exists = TSK_ReturnStatusToString(TSK_EXISTS);
  const std::string notFound = TSK_ReturnStatusToString(TSK_NOT_FOUND);
  // Copied beforehand, because the repeated CreateDefaultSynDir must not replace the recorded ids
  // when it fails.
  uint64_t ids[KOLMMgmtVol::kNumRootDirs];
  for (size_t i = 0; i < KOLMMgmtVol::kNumRootDirs; i++) {
    ids[i] = server()->GetMgmtRootDirObjId(i);
  }

  struct Case {
    const char* what;
    std::function<TSK_ReturnStatus()> run;
    TSK_ReturnStatus status;
    std::string line;
  };
  // The calls are stored and run later in the loop, whereas the expected lines are built here from
  // the server's name and the status texts.
  const Case cases[] = {
      {"root directories again",
       [&] { return Fiber([&] { return KOLMMgmtVol::CreateDefaultSynDir(server()); }); },
       TSK_EXISTS, "SYNVOL: " + srv + ": Failed to create directory for volumes: " + exists + "\n"},
      {"a snapshot name taken", [&] { return Add(volume_, 5, "dup"); }, TSK_EXISTS,
       "SYNVOL: " + srv + ": Failed to create directory for " + VolDirName(volume_) +
           "/dup: " + exists + "\n"},
      {"a volume without directory", [&] { return DeleteSnap(unknown, 4); }, TSK_NOT_FOUND,
       "SYNVOL: " + srv + ": DeleteVolumeSnapshot: failed to look-up '" + VolDirName(unknown) +
           "': " + notFound + "\n"},
      {"a scan of it",
       [&] {
         // A scan has no status to return, so TSK_OK is only a filler for the table and the log
         // line is the real check.
         Scan(unknown);
         return TSK_OK;
       },
       TSK_OK, "SYNVOL: " + srv + ": ScanSnapshotsDir: failed with error: " + notFound + "\n"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(c.run(), c.status) << c.what;
    const std::vector<std::string> lines = LogCapture::Lines();
    // The line must match whole, from the prefix to the newline.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end())
        << c.what << ": no line " << c.line;
  }
  for (size_t i = 0; i < KOLMMgmtVol::kNumRootDirs; i++) {
    EXPECT_EQ(server()->GetMgmtRootDirObjId(i), ids[i]) << i;
  }
  // Id 5 tried to take the name "dup" and failed, so the name still belongs to id 4 alone.
  EXPECT_EQ(server()->GetSnapNames(volume_), (KOLMFSContext::SnapNameMap{{4, "dup"}}));
  EXPECT_TRUE(server()->GetSnapNames(unknown).empty());
  // There is no "default" here because snapshot 0 was not added in this test.
  EXPECT_EQ(List(VolDir(volume_)), std::set<std::string>{"dup"});
}

TEST_F(MgmtVolTest, DeletingSnapshotsAndTheVolumeDirectory) {
  ASSERT_EQ(Add(volume_, 0, ""), TSK_OK);
  ASSERT_EQ(Add(volume_, 4, "daily"), TSK_OK);
  ASSERT_EQ(Add(volume_, 5, "hourly"), TSK_OK);
  const uint64_t volDir = VolDir(volume_);

  // An id the server has no name for: nothing changes.
  EXPECT_EQ(DeleteSnap(volume_, 6), TSK_NOT_FOUND);
  EXPECT_EQ(List(volDir), (std::set<std::string>{"default", "daily", "hourly"}));
  // Not a volume the management volume knows.
  ZARNUUID other = volume_;
  other.words[0] ^= 1;
  EXPECT_EQ(DeleteSnap(other, 4), TSK_NOT_FOUND);

  // The volume directory still holds its snapshots.
  EXPECT_EQ(
      InVolumeSession(volume_,
                      [&](Session* s) { return KOLMMgmtVol::DeleteVolume(server(), s, volume_); }),
      TSK_NOT_EMPTY);
  // The refused delete left the directory in place, under the same object id.
  EXPECT_EQ(VolDir(volume_), volDir);

  EXPECT_EQ(DeleteSnap(volume_, 4), TSK_OK);
  EXPECT_EQ(List(volDir), (std::set<std::string>{"default", "hourly"}));
  EXPECT_EQ(server()->GetSnapNames(volume_), (KOLMFSContext::SnapNameMap{{5, "hourly"}}));
  // Directory and name are both gone now, which is an error, unlike the case below where the name
  // remains.
  EXPECT_EQ(DeleteSnap(volume_, 4), TSK_NOT_FOUND);

  // A directory already gone: the name goes, the delete succeeds.
  EXPECT_EQ(InMgmt([&](Session* s) {
              return KOLMMgmtVol::DeleteSnapshotDirectory(server(), s, volDir, "hourly");
            }),
            TSK_OK);
  EXPECT_EQ(InMgmt([&](Session* s) {
              return KOLMMgmtVol::DeleteSnapshotDirectory(server(), s, volDir, "hourly");
            }),
            TSK_OK);
  EXPECT_EQ(DeleteSnap(volume_, 5), TSK_OK);
  EXPECT_TRUE(server()->GetSnapNames(volume_).empty());

  // The live volume's directory has no recorded name and is removed by a call of its own. It is
  // the last entry, and only after it can DeleteVolume succeed.
  EXPECT_EQ(InMgmt([&](Session* s) {
              return KOLMMgmtVol::DeleteDefaultSnapDirectory(server(), s, volDir);
            }),
            TSK_OK);
  EXPECT_TRUE(List(volDir).empty());
  EXPECT_EQ(
      InVolumeSession(volume_,
                      [&](Session* s) { return KOLMMgmtVol::DeleteVolume(server(), s, volume_); }),
      TSK_OK);
  EXPECT_EQ(VolDir(volume_), 0u);
  EXPECT_TRUE(List(RootDir(KOLMMgmtVol::VOLUMES)).empty());
  // Gone already.
  EXPECT_EQ(
      InVolumeSession(volume_,
                      [&](Session* s) { return KOLMMgmtVol::DeleteVolume(server(), s, volume_); }),
      TSK_OK);
}

TEST_F(MgmtVolTest, ASnapshotNameMovesALookupToThatSnapshot) {
  uint64_t file = 0;
  // The order sets up the two views: "old" is made before the snapshot and unlinked after it,
  // "new" is made afterwards. Snapshot 7 therefore holds only "old" and the live volume only
  // "new".
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "old", KOLM_OBJ_FILE, 0644, &file), TSK_OK);
  ASSERT_EQ(MakeSnapshot(7), TSK_OK);
  // MakeSnapshot took the snapshot itself; this gives id 7 the name that the lookup resolves.
  ASSERT_EQ(Add(volume_, 7, "weekly"), TSK_OK);
  ASSERT_EQ(Unlink(KOLM_ROOT_OBJ_ID, "old"), TSK_OK);
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "new", KOLM_OBJ_FILE, 0644, &file), TSK_OK);

  struct Case {
    const char* name;
    TSK_ReturnStatus status;
    uint64_t snap;
    bool seesOld;
  };
  // An unknown name reaches the caller as a wrapped ENOENT, not as the TSK_NOT_FOUND that
  // GetSnapshotId returns.
  const Case cases[] = {
      {"weekly", TSK_OK, 7, true},
      {"liveSubvol", TSK_OK, 0, false},
      {"liveSubvolX", KOLMWrapErrno(ENOENT), 0, false},
      {"monthly", KOLMWrapErrno(ENOENT), 0, false},
  };
  for (const Case& c : cases) {
    uint64_t snap = 99;
    uint64_t oldId = 0;
    uint64_t newId = 0;
    const TSK_ReturnStatus status = InSession([&](Session* s) {
      uint64_t root = 0;
      uint32_t qid = 0;
      // Looking a name up in the snapshot directory returns the ordinary root id and switches the
      // session to that snapshot. The lookups that follow must use the same session, since the
      // root id alone does not say which view is meant.
      TSK_ReturnStatus st =
          KOLMLookupObjId(s, KOLM_SNAPSHOT_DIR_OBJ_ID, c.name, true, false, &root, &qid);
      if (st != TSK_OK) {
        return st;
      }
      EXPECT_EQ(root, KOLM_ROOT_OBJ_ID) << c.name;
      EXPECT_EQ(s->curVolume, volume_) << c.name;
      snap = s->curSnapId;
      // One of these two lookups is meant to fail, so their statuses are dropped and an id still
      // at 0 means not found.
      KOLMLookupObjId(s, root, "old", true, false, &oldId, &qid);
      KOLMLookupObjId(s, root, "new", true, false, &newId, &qid);
      return TSK_OK;
    });
    EXPECT_EQ(status, c.status) << c.name;
    if (c.status != TSK_OK) {
      continue;
    }
    EXPECT_EQ(snap, c.snap) << c.name;
    EXPECT_EQ(oldId != 0, c.seesOld) << c.name;
    EXPECT_EQ(newId != 0, !c.seesOld) << c.name;
  }
}

TEST_F(MgmtVolTest, DiffFileNamesResolveThroughTheManagementVolume) {
  ASSERT_EQ(Add(volume_, 7, "weekly"), TSK_OK);
  ASSERT_EQ(Add(volume_, (uint64_t{1} << 31) + 5, "late"), TSK_OK);
  struct Case {
    const char* name;
    bool ok;
    uint64_t first;
    uint64_t second;
  };
  // The first id must be the lower one: the live volume counts as 0 and may precede 7, and 7 may
  // precede 2147483653, but "late^weekly" turns that pair round and is refused. An unknown name on
  // the first side fails the whole parse.
  const Case cases[] = {
      {"liveSubvol^weekly^20", true, 0, 7},   {"weekly^late^21", true, 7, (uint64_t{1} << 31) + 5},
      {"late^weekly^20", false, 0, 0},        {"nosuch^weekly^20", false, 0, 0},
      {"liveSubvolX^weekly^20", false, 0, 0},
  };
  for (const Case& c : cases) {
    KOLMSnapDiffCtx ctx;
    bool ok = false;
    OnFiber([&] { ok = KOLMParseDiffArgs(server(), volume_, c.name, &ctx, false); });
    EXPECT_EQ(ok, c.ok) << c.name;
    // The context's ids are checked only after a successful parse.
    if (c.ok) {
      EXPECT_EQ(ctx.snapId1, c.first) << c.name;
      EXPECT_EQ(ctx.snapId2, c.second) << c.name;
    }
  }
}

}  // namespace
