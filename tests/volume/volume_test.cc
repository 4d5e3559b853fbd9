// The volume catalogue: creating volumes (their objects, records, back ends,
// tags and management-volume directory), existence, the default volume,
// look-ups by name, aliases, and the management volume's "default" link and
// root-directory ids. The fixture's volume is the store's management volume;
// every volume a test makes is checked at its end.

#include "kolm/volume/volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kolm/fs/file_io.h"
#include "kolm/fs/xattr.h"
#include "kolm/logical/obj_id.h"
#include "tests/fs/fs_fixture.h"
#include "tests/fs/tree_records.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using fstest::Uuid;

// Fixture whose helpers fall into two kinds: Create drives the catalogue's public call on a fiber,
// while Volumes, VolumeRecord, LookupIn and DefaultDirOf read the stored records back directly.
// Tests compare the two, so an answer from KOLMVolume is checked against what the store holds.
class VolumeTest : public FSTest {
 protected:
  // Set in the constructor because GoogleTest runs that before any SetUp, so the flag is in place
  // by the time the fixture prepares its store.
  VolumeTest() { useMgmtVolume_ = true; }

  // Writes `inode` whatever the status; it is 0 if the call set none. Callers that don't need it
  // leave it out.
  TSK_ReturnStatus Create(const KOLMVolumeConfig& config, ZARNUUID* volume,
                          uint64_t* inode = nullptr) {
    uint64_t ino = 0;
    const TSK_ReturnStatus status =
        Fiber([&] { return KOLMVolume::CreateVolume(server(), config, volume, &ino); });
    // Success alone is not enough: a replayed tagged creation returns TSK_OK with a none UUID, and
    // no volume was made by that call, so nothing is appended.
    if (status == TSK_OK && !volume->IsNone()) {
      made_.push_back(*volume);
    }
    if (inode != nullptr) {
      *inode = ino;
    }
    return status;
  }
  // A none `volume`, the default, leaves the choice of UUID to the creation; a given one must not
  // exist yet, or the creation ends in TSK_EXISTS.
  static KOLMVolumeConfig Config(const std::string& name, const ZARNUUID& volume = {}) {
    KOLMVolumeConfig c;
    c.name = name;
    c.volume = volume;
    return c;
  }

  // Every volume record, in UUID order.
  std::vector<KOLMVolSnapTreeValVolInfo> Volumes() {
    std::vector<KOLMVolSnapTreeValVolInfo> out;
    EXPECT_EQ(InSession([&](Session* s) {
                auto it = KOLMVolSnapTreeNS::MakeUnique<KOLMVolSnapTreeNS::VolumeIterator>();
                TSK_ReturnStatus st = KOLMVolSnapTreeNS::VolSnapView(s).ScanVolumes(it.get());
                while (st == TSK_OK && !it->AtEnd()) {
                  // The scan also yields snapshot records; only those whose key has snapshot 0 are
                  // decoded as volumes.
                  if (!it->Current().start.snapshot()) {
                    KOLMVolSnapTreeValVolInfo v;
                    st = KOLMVolSnapTreeValVolInfo::Decode(it->Current().value, &v);
                    out.push_back(v);
                  }
                  // A failed decode skips the advance and ends the loop, so its status leaves the
                  // lambda unchanged and fails the expectation around the session.
                  if (st == TSK_OK) {
                    st = it->Advance();
                  }
                }
                return st;
              }),
              TSK_OK);
    return out;
  }
  // A failed look-up records a test failure but does not stop the test; the caller then gets the
  // record as default-constructed or as far as it was filled.
  KOLMVolSnapTreeValVolInfo VolumeRecord(const ZARNUUID& v) {
    KOLMVolSnapTreeValVolInfo info;
    EXPECT_EQ(InSession([&](Session* s) {
                return KOLMVolSnapTreeNS::VolSnapView(s).LookupVolume(v, &info);
              }),
              TSK_OK);
    return info;
  }

  // The object `name` of `dir` in the live snapshot of `volume`; 0 when none.
  uint64_t LookupIn(const ZARNUUID& volume, uint64_t dir, const std::string& name) {
    uint64_t id = 0;
    // The session's status is dropped on purpose of the 0 result: callers tell a missing name by
    // id 0, which no object they look for has.
    InVolumeSession(volume, [&](Session* s) {
      return KOLM_LookupInCurDir(s, dir, name.data(), name.size(), false, &id, nullptr, nullptr);
    });
    return id;
  }
  uint64_t VolumesDir() { return server()->GetMgmtRootDirObjId(KOLMMgmtVol::VOLUMES); }
  // volumes/<uuid>/default in the management volume; 0 when missing.
  uint64_t DefaultDirOf(const ZARNUUID& v) {
    const uint64_t dir = LookupIn(volume_, VolumesDir(), KOLMUUIDToString(v));
    // Stops at the first missing step, so that 0 is not used as a directory id in the second
    // look-up.
    return dir == 0 ? 0 : LookupIn(volume_, dir, "default");
  }

  // Compares whole lines, so the text passed must include the prefix and the closing newline.
  // LogCapture::Contains, by contrast, is used here for a mere part of a line.
  static bool HasLine(const std::string& line) {
    const std::vector<std::string> lines = LogCapture::Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string Srv() const { return server()->GetName(); }
  static std::string St(TSK_ReturnStatus s) { return TSK_ReturnStatusToString(s); }

  // Appended to by Create alone, in order of creation. The records written straight into a session
  // in the default-volume test don't appear here.
  std::vector<ZARNUUID> made_;
};

TEST_F(VolumeTest, ANewVolumeHoldsExactlyItsReservedObjects) {
  LogCapture log;
  ZARNUUID vol;
  uint64_t inode = 0;
  ASSERT_EQ(Create(Config("alpha"), &vol, &inode), TSK_OK);
  ASSERT_FALSE(vol.IsNone());
  const std::string text = KOLMUUIDToString(vol);
  EXPECT_TRUE(HasLine("KOLMVOL: " + Srv() + ": Creating volume " + text + "\n"));
  EXPECT_TRUE(HasLine("KOLMVOL: " + Srv() + ": volume " + text + " created.\n"));
  // The inode handed back is that of the nextSnapId file (object 6) in snapshot 0, the live one,
  // and not that of the volume's root (object 2).
  EXPECT_EQ(inode, KOLMComputeInode(vol, 0, KOLM_NEXT_SNAP_ID_OBJ_ID));

  fstest::TreeRecords tree;
  std::vector<std::string> findings;
  ASSERT_EQ(
      InVolumeSession(vol, [&](Session* s) { return fstest::ScanTree(s, &tree, &findings); }),
      TSK_OK);
  EXPECT_TRUE(findings.empty());
  std::map<uint64_t, uint32_t> modes;
  for (const auto& [id, stat] : tree.stats) {
    // Only the permission bits go in the map; the file type in the upper bits is checked
    // separately below.
    modes[id] = stat.mode & 07777;
    EXPECT_EQ(stat.uid, 0u) << id;
    EXPECT_EQ(stat.gid, 0u) << id;
  }
  // Comparing whole maps makes an extra object fail as surely as a missing one or a wrong mode.
  // Object 6, the nextSnapId file, is read-only for everyone.
  EXPECT_EQ(modes,
            (std::map<uint64_t, uint32_t>{{2, 0777}, {3, 0755}, {4, 0755}, {5, 0755}, {6, 0444}}));
  for (uint64_t id : {3, 4, 5}) {
    // Under the mask 0xf000 the POSIX type bits are 0x4000 for a directory and 0x8000 for a
    // regular file. An absent id would be default-inserted by operator[] here.
    EXPECT_EQ(tree.stats[id].mode & 0xf000, 0x4000u) << id;
  }
  EXPECT_EQ(tree.stats[6].mode & 0xf000, 0x8000u);
  std::set<std::tuple<uint64_t, std::string, uint64_t>> entries;
  for (const fstest::TreeEntry& e : tree.entries) {
    entries.emplace(e.dirId, e.rcrd.name, e.rcrd.objId);
  }
  // Each tuple is directory, name, object: the root (2) holds .kolm (3), which in turn holds the
  // two directories and the file.
  EXPECT_EQ(entries,
            (std::set<std::tuple<uint64_t, std::string, uint64_t>>{
                {2, ".kolm", 3}, {3, "unlinked", 4}, {3, "snapshot", 5}, {3, "nextSnapId", 6}}));
  EXPECT_EQ(tree.numObjs, KOLM_NUM_OBJS_IN_EMPTY_FS);
  EXPECT_TRUE(tree.others.empty());

  const KOLMVolSnapTreeValVolInfo rec = VolumeRecord(vol);
  EXPECT_EQ(rec.name, "alpha");
  // Id 0 is taken by the live snapshot, so the first snapshot made later can have 1.
  EXPECT_EQ(rec.nextSnapId, 1u);
  EXPECT_EQ(rec.quota, 0u);
  EXPECT_EQ(rec.backendType, 0u);
  KOLMVolSnapTreeValSnapInfo live;
  ASSERT_EQ(InSession([&](Session* s) {
              return KOLMVolSnapTreeNS::VolSnapView(s).LookupSnapshot(vol, 0, &live);
            }),
            TSK_OK);
  EXPECT_EQ(live.name, "liveSubvol");
  // The stored counter is not itself an object id; KOLMObjIdFor converts it first. The file made
  // at the end of the test confirms that this id is the one really handed out.
  EXPECT_EQ(KOLMLogical::KOLMObjIdFor(live.nextObjId), KOLM_FIRST_USER_OBJ_ID);

  EXPECT_NE(DefaultDirOf(vol), 0u);
  // The next object of the volume is the first ordinary one.
  uint64_t id = 0;
  EXPECT_EQ(InVolumeSession(vol,
                            [&](Session* s) {
                              return MakeObject(s, KOLM_ROOT_OBJ_ID, "f", KOLM_OBJ_FILE, 0644, &id);
                            }),
            TSK_OK);
  EXPECT_EQ(id, KOLM_FIRST_USER_OBJ_ID);
}

TEST_F(VolumeTest, AUUIDThatExistsIsRefusedAndTheFirstVolumeStays) {
  const ZARNUUID want = Uuid(0x1111, 0x2222);
  ZARNUUID vol;
  ASSERT_EQ(Create(Config("first", want), &vol), TSK_OK);
  EXPECT_EQ(vol, want);
  const size_t before = Volumes().size();

  LogCapture log;
  // Starts as some other UUID so that the check for none proves the failed call cleared it.
  ZARNUUID again = Uuid(1, 1);
  EXPECT_EQ(Create(Config("second", want), &again), TSK_EXISTS);
  EXPECT_TRUE(again.IsNone());
  EXPECT_TRUE(HasLine("KOLMVOL: " + Srv() + ": Failed to create volume: " + St(TSK_EXISTS) + "\n"));
  // The refusal comes before the creation is announced, so the log holds the failure line without
  // a "Creating volume" line ahead of it.
  EXPECT_FALSE(LogCapture::Contains("Creating volume"));
  EXPECT_EQ(Volumes().size(), before);
  EXPECT_EQ(VolumeRecord(want).name, "first");
  // The refused attempt must not have removed or replaced what the two share by UUID: the
  // directory in the management volume and the volume's own objects.
  EXPECT_NE(DefaultDirOf(want), 0u);
  EXPECT_EQ(LookupIn(want, KOLM_KOLM_DIR_OBJ_ID, "nextSnapId"), KOLM_NEXT_SNAP_ID_OBJ_ID);
}

TEST_F(VolumeTest, ATaggedCreationReplaysItsOutcome) {
  struct Case {
    const char* what;
    ZARNUUID volume;
    uint16_t tag;
  };
  // Both cases use the same client, so the tags must differ; with one tag for both, the second
  // creation would count as a repeat of the first.
  const Case cases[] = {
      {"a new UUID", ZARNUUID{}, 9},
      {"a given UUID", Uuid(0x3333, 0x4444), 10},
  };
  for (const Case& c : cases) {
    KOLMVolumeConfig config = Config(c.what, c.volume);
    config.client = Uuid(0xc1, 0xc2);
    config.tagged = true;
    config.tag = c.tag;
    ZARNUUID vol;
    uint64_t inode = 0;
    ASSERT_EQ(Create(config, &vol, &inode), TSK_OK) << c.what;
    const size_t before = Volumes().size();

    LogCapture log;
    ZARNUUID replayed = Uuid(1, 1);
    uint64_t replayedInode = 0;
    // The same config goes in again. For the given UUID an ordinary second creation would end in
    // TSK_EXISTS, so TSK_OK shows that the stored outcome answered.
    EXPECT_EQ(Create(config, &replayed, &replayedInode), TSK_OK) << c.what;
    EXPECT_EQ(replayedInode, inode) << c.what;
    // A replay brings back the status and the inode but not the UUID, which is cleared from its
    // starting value. A caller has to identify the volume by the inode.
    EXPECT_TRUE(replayed.IsNone()) << c.what;
    EXPECT_FALSE(LogCapture::Contains("Creating volume")) << c.what;
    EXPECT_EQ(Volumes().size(), before) << c.what;
  }
}

TEST_F(VolumeTest, BackEndTypes) {
  struct Case {
    const char* type;
    TSK_ReturnStatus status;
    uint32_t stored;
  };
  // Names match by exact case, so "S3" is refused although "s3" is known. The empty name is valid
  // and stands for no back end, stored as 0.
  const Case cases[] = {
      {"", TSK_OK, 0},    {"mock", TSK_OK, 1},           {"s3", TSK_OK, 2},
      {"dir", TSK_OK, 3}, {"ftp", TSK_NOT_SUPPORTED, 0}, {"S3", TSK_NOT_SUPPORTED, 0},
  };
  for (const Case& c : cases) {
    // Starts as mock, which is 1, so the empty type passes only if the parser really writes 0.
    KOLMBackendType parsed = KOLM_BACKEND_MOCK;
    EXPECT_EQ(KOLMBackendTypeFromString(c.type, &parsed), c.status) << c.type;
    if (c.status == TSK_OK) {
      EXPECT_EQ(parsed, c.stored) << c.type;
    }

    const size_t before = Volumes().size();
    KOLMVolumeConfig config = Config(std::string("tiered-") + c.type);
    config.backendType = c.type;
    config.backendConfig = std::string("config of ") + c.type;
    ZARNUUID vol;
    ASSERT_EQ(Create(config, &vol), c.status) << c.type;
    if (c.status != TSK_OK) {
      EXPECT_TRUE(vol.IsNone()) << c.type;
      EXPECT_EQ(Volumes().size(), before) << c.type;
      // A refused type has left no volume behind, so there is no record or attribute to look at.
      continue;
    }
    const KOLMVolSnapTreeValVolInfo rec = VolumeRecord(vol);
    EXPECT_EQ(rec.backendType, c.stored) << c.type;
    EXPECT_EQ(rec.backendConfig, config.backendConfig) << c.type;
    std::string state;
    // The root directory carries the stub state only when the volume has a back end; for stored
    // type 0 the read has to fail.
    const TSK_ReturnStatus st = InVolumeSession(vol, [&](Session* s) {
      return KOLM_XattrGet(server(), s, KOLM_ROOT_OBJ_ID, KOLMVolume::kStubStateAttr, &state);
    });
    if (c.stored == 0) {
      EXPECT_NE(st, TSK_OK) << c.type;
    } else {
      EXPECT_EQ(st, TSK_OK) << c.type;
      // The value may carry a terminating NUL, so the comparison stops at the first one. Without
      // any, find gives npos and substr keeps the whole string.
      EXPECT_EQ(state.substr(0, state.find('\0')), "stubbed") << c.type;
    }
  }
}

TEST_F(VolumeTest, TheDefaultIsTheOldestVolumeButTheManagementOne) {
  ZARNUUID none = Uuid(1, 1);
  uint64_t snap = 0;
  // With just the management volume in the store there is no default: the UUID is cleared and the
  // snapshot id becomes INT64_MAX, which can't be mistaken for the live snapshot, 0.
  EXPECT_EQ(Fiber([&] { return KOLMVolume::GetDefault(server(), &none, &snap); }), TSK_NOT_FOUND);
  EXPECT_TRUE(none.IsNone());
  EXPECT_EQ(snap, static_cast<uint64_t>(INT64_MAX));

  // The older volume has the larger UUID.
  ZARNUUID older, newer;
  // The records are kept in UUID order, so a search that took the first one met would answer
  // `newer`; only a comparison of creation times gives `older`.
  ASSERT_EQ(Create(Config("older", Uuid(~0ULL - 1, 0)), &older), TSK_OK);
  ASSERT_EQ(Create(Config("newer", Uuid(1, 0)), &newer), TSK_OK);
  ZARNUUID def;
  // Any value but 0 will do, so that the 0 expected below must have been written by the call.
  snap = 5;
  EXPECT_EQ(Fiber([&] { return KOLMVolume::GetDefault(server(), &def, &snap); }), TSK_OK);
  EXPECT_EQ(def, older);
  EXPECT_EQ(snap, 0u);

  // Of two volumes made at the same instant, before the others, the smaller UUID.
  const KOLMVolSnapTreeValVolInfo oldest = VolumeRecord(volume_);
  OnFiber([&] {
    Session s;
    ASSERT_EQ(KOLMLogical::KOLMInitLogicalTxn(llog(), KOLMLogical::Op::FIND_DEFAULT_VOLUME, &s, 0),
              TSK_OK);
    KOLMVolSnapTreeNS::VolSnapView view(&s);
    // The larger UUID is written first, so neither the order of writing nor the last write
    // explains the answer 0x5.
    for (const ZARNUUID& u : {Uuid(0x7, 0), Uuid(0x5, 0)}) {
      KOLMVolSnapTreeValVolInfo v;
      KOLMVolSnapTreeNS::VolSnapView::InitVolume(&v, u, "tie", 0, "");
      // Replaces the time set by InitVolume with the management volume's own, the earliest in the
      // store. All three are then equally old, and the management volume must still be passed
      // over.
      v.createTime = oldest.createTime;
      ASSERT_EQ(view.UpdateVolume(v, true), TSK_OK);
    }
    // Uses the variant that takes a session, since the two records exist only inside this
    // uncommitted transaction.
    EXPECT_EQ(KOLMVolume::GetDefaultInTxn(&s, server(), &def, &snap), TSK_OK);
    EXPECT_EQ(def, Uuid(0x5, 0));
    // Aborted because the two records have no objects or directories behind them; committed, they
    // would be volumes with nothing in them.
    s.End(TSK_ABORTED);
  });
}

TEST_F(VolumeTest, VolumesAndSnapshotsByNameAndExistence) {
  ZARNUUID alpha;
  ASSERT_EQ(Create(Config("alpha"), &alpha), TSK_OK);
  // The snapshot belongs to the fixture's volume, not to `alpha`, which the existence checks below
  // rely on.
  ASSERT_EQ(MakeSnapshot(7), TSK_OK);

  struct VolCase {
    std::string name;
    TSK_ReturnStatus status;
    ZARNUUID volume;
  };
  // A name must match in full, so "alph" does not find "alpha". An empty name is rejected as a bad
  // parameter instead of being reported as not found.
  const VolCase volCases[] = {
      {"alpha", TSK_OK, alpha},
      {"Management volume", TSK_OK, volume_},
      {"alph", TSK_NOT_FOUND, ZARNUUID{}},
      {"", TSK_BAD_PARAM, ZARNUUID{}},
  };
  for (const VolCase& c : volCases) {
    ZARNUUID found = Uuid(9, 9);
    EXPECT_EQ(Fiber([&] { return KOLMVolume::FindVolume(server(), c.name, &found); }), c.status)
        << c.name;
    EXPECT_EQ(found, c.volume) << c.name;
  }

  struct SnapCase {
    ZARNUUID volume;
    std::string name;
    TSK_ReturnStatus status;
    uint64_t snapId;
  };
  // A failed search sets the id to 1 in place of the 42 it starts with, so the id alone does not
  // tell failure from a hit; the status does.
  const SnapCase snapCases[] = {
      {alpha, "liveSubvol", TSK_OK, 0},
      // The snapshot keeps the live record's name: the live one comes first.
      {volume_, "liveSubvol", TSK_OK, 0},
      {alpha, "daily", TSK_NOT_FOUND, 1},
      {Uuid(9, 9), "liveSubvol", TSK_NOT_FOUND, 1},
  };
  for (const SnapCase& c : snapCases) {
    uint64_t id = 42;
    EXPECT_EQ(Fiber([&] { return KOLMVolume::FindSnapshot(server(), c.volume, c.name, &id); }),
              c.status)
        << c.name;
    EXPECT_EQ(id, c.snapId) << c.name;
  }

  EXPECT_EQ(InSession([&](Session* s) {
              // Without a snapshot id the question is about the volume alone. With one, the
              // snapshot must belong to that very volume: 7 exists for volume_ but not for
              // `alpha`.
              EXPECT_TRUE(KOLMVolume::Exists(s, alpha));
              EXPECT_TRUE(KOLMVolume::Exists(s, alpha, 0));
              EXPECT_FALSE(KOLMVolume::Exists(s, alpha, 7));
              EXPECT_TRUE(KOLMVolume::Exists(s, volume_, 7));
              EXPECT_FALSE(KOLMVolume::Exists(s, volume_, 8));
              EXPECT_FALSE(KOLMVolume::Exists(s, Uuid(9, 9)));
              EXPECT_FALSE(KOLMVolume::Exists(s, Uuid(9, 9), 7));
              return TSK_OK;
            }),
            TSK_OK);
}

TEST_F(VolumeTest, AliasesFollowTheVolumesAge) {
  KOLMVolume::AliasMap aliases;
  uint64_t next = 0;
  // Works on the caller's map and counter only: the alias is "vol" plus the counter, which then
  // goes up by one, so two calls from 0 give vol0 and vol1 and leave 2.
  KOLMVolume::AddUUIDMap(Uuid(1, 2), aliases, next);
  KOLMVolume::AddUUIDMap(Uuid(3, 4), aliases, next);
  EXPECT_EQ(aliases, (KOLMVolume::AliasMap{{"vol0", Uuid(1, 2)}, {"vol1", Uuid(3, 4)}}));
  EXPECT_EQ(next, 2u);

  ZARNUUID older, newer;
  // Again the older volume has the larger UUID, so numbering in UUID order would swap vol1 and
  // vol2.
  ASSERT_EQ(Create(Config("older", Uuid(~0ULL, 5)), &older), TSK_OK);
  ASSERT_EQ(Create(Config("newer", Uuid(2, 0)), &newer), TSK_OK);
  ASSERT_EQ(Fiber([&] { return KOLMVolume::PopulateUUIDMap(server()); }), TSK_OK);
  // The management volume is numbered too, unlike in the search for the default, and as the oldest
  // it gets vol0.
  EXPECT_EQ(server()->GetVolAliases(),
            (KOLMFSContext::VolAliasMap{{"vol0", volume_}, {"vol1", older}, {"vol2", newer}}));
  EXPECT_EQ(server()->GetNextVolAlias(), 3u);
}

TEST_F(VolumeTest, TheDefaultLinkOfTheManagementVolume) {
  ZARNUUID vol;
  ASSERT_EQ(Create(Config("first"), &vol), TSK_OK);
  // The target is relative, so it resolves from the volumes directory, where the link itself lies
  // beside the directories named by UUID.
  const std::string target = KOLMUUIDToString(vol) + "/default";
  {
    LogCapture log;
    ASSERT_EQ(Fiber([&] { return KOLMVolume::AddDefaultSymlink(server(), vol); }), TSK_OK);
    EXPECT_TRUE(HasLine("KOLMVOL: " + KOLMUUIDToString(volume_) + ": default vol symlink: '" +
                        target + "' -> 'default'.\n"));
  }
  const uint64_t link = LookupIn(volume_, VolumesDir(), "default");
  ASSERT_NE(link, 0u);
  KOLMFileSysTreeValStat st;
  ASSERT_EQ(GetStat(link, &st), TSK_OK);
  // 0xa1ff is 0xa000, the type bits of a symbolic link, plus 0x1ff, which is 0777.
  EXPECT_EQ(st.mode, 0xa1ffu);
  std::string read(st.size, '\0');
  uint64_t bytes = 0;
  // The target is stored as the link's file data, so an ordinary read of st.size bytes from offset
  // 0 returns it.
  ASSERT_EQ(InSession([&](Session* s) {
              KOLMFileIOInfo io;
              io.offset = 0;
              io.length = st.size;
              io.buffer = read.data();
              return KOLMReadWithTxn(server(), s, link, &io, &bytes);
            }),
            TSK_OK);
  EXPECT_EQ(read.substr(0, bytes), target);

  LogCapture log;
  // An existing link is neither replaced nor accepted as done, even with the same target. The two
  // log lines differ in order: the success line names the target first, the failure line the link.
  EXPECT_EQ(Fiber([&] { return KOLMVolume::AddDefaultSymlink(server(), vol); }), TSK_EXISTS);
  EXPECT_TRUE(HasLine("KOLMVOL: Failed to create symlink: 'default' -> '" + target +
                      "': " + St(TSK_EXISTS) + "\n"));
}

TEST_F(VolumeTest, TheManagementVolumesRootDirectoryIds) {
  uint64_t ids[KOLMMgmtVol::kNumRootDirs];
  for (size_t i = 0; i < KOLMMgmtVol::kNumRootDirs; i++) {
    ids[i] = server()->GetMgmtRootDirObjId(i);
    ASSERT_NE(ids[i], 0u);
    // Zeroed after saving, so the ids compared below can only come from the look-ups by name.
    server()->SetMgmtRootDirObjId(i, 0);
  }
  ASSERT_EQ(Fiber([&] { return KOLMVolume::FillMgmtVolDirObjIds(server()); }), TSK_OK);
  for (size_t i = 0; i < KOLMMgmtVol::kNumRootDirs; i++) {
    EXPECT_EQ(server()->GetMgmtRootDirObjId(i), ids[i]) << i;
  }

  // A management volume without them: the first name's failure, no id changed.
  ZARNUUID plain;
  ASSERT_EQ(Create(Config("plain"), &plain), TSK_OK);
  // A fresh volume's root holds nothing but .kolm, so the very first look-up, for "volumes",
  // fails.
  server()->SetMgmtVolUUID(plain);
  {
    LogCapture log;
    EXPECT_EQ(Fiber([&] { return KOLMVolume::FillMgmtVolDirObjIds(server()); }), TSK_NOT_FOUND);
    EXPECT_TRUE(
        HasLine("KOLMVOL: Lookup failed for /volumes in mgmt volume: " + St(TSK_NOT_FOUND) + "\n"));
  }
  server()->SetMgmtVolUUID(volume_);
  for (size_t i = 0; i < KOLMMgmtVol::kNumRootDirs; i++) {
    EXPECT_EQ(server()->GetMgmtRootDirObjId(i), ids[i]) << i;
  }
}

// What a starting server reads back of the catalogue after a crash: the
// management volume's ids, the default, the names, the aliases, and the
// volume's objects (the store check), all from the replayed log.
TEST_F(VolumeTest, ACreatedVolumeIsFoundAgainAfterARestart) {
  ZARNUUID older, newer;
  ASSERT_EQ(Create(Config("older", Uuid(~0ULL, 1)), &older), TSK_OK);
  ASSERT_EQ(Create(Config("newer", Uuid(3, 0)), &newer), TSK_OK);
  // Copied out before the restart, since afterwards the server has only what it read back itself.
  uint64_t ids[KOLMMgmtVol::kNumRootDirs];
  for (size_t i = 0; i < KOLMMgmtVol::kNumRootDirs; i++) {
    ids[i] = server()->GetMgmtRootDirObjId(i);
  }
  Restart(true);
  // A fatal assertion inside a helper returns from that helper only; without this check the test
  // would go on with a server that may not have started.
  ASSERT_FALSE(HasFatalFailure());
  // The start found the management volume and its directories.
  EXPECT_EQ(server()->GetMgmtVolUUID(), volume_);
  for (size_t i = 0; i < KOLMMgmtVol::kNumRootDirs; i++) {
    EXPECT_EQ(server()->GetMgmtRootDirObjId(i), ids[i]) << i;
  }
  ZARNUUID def;
  uint64_t snap = 1;
  EXPECT_EQ(Fiber([&] { return KOLMVolume::GetDefault(server(), &def, &snap); }), TSK_OK);
  EXPECT_EQ(def, older);
  ZARNUUID found;
  EXPECT_EQ(Fiber([&] { return KOLMVolume::FindVolume(server(), "newer", &found); }), TSK_OK);
  EXPECT_EQ(found, newer);
  // The start gave every volume its alias, the oldest first, beside the
  // store's own names (one store: all three name the root).
  const ZARNUUID root = server()->GetUUID();
  // PopulateUUIDMap is not called here as it is in the alias test; the start has to have filled
  // the map itself.
  EXPECT_EQ(server()->GetVolAliases(),
            (KOLMFSContext::VolAliasMap{{"dcs0", root},
                                        {"mcs0", root},
                                        {"rmcs", root},
                                        {"vol0", volume_},
                                        {"vol1", older},
                                        {"vol2", newer}}));
  EXPECT_NE(DefaultDirOf(older), 0u);
  EXPECT_NE(DefaultDirOf(newer), 0u);
  EXPECT_EQ(LookupIn(newer, KOLM_KOLM_DIR_OBJ_ID, "snapshot"), KOLM_SNAPSHOT_DIR_OBJ_ID);
}

}  // namespace
