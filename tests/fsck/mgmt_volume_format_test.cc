// The format's volume steps, in both store layouts: the management volume
// with its generated tree, its UUID found again by a starting server, and
// the "default" volume the format command adds with its link.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "kolm/fs/file_io.h"
#include "kolm/fs/mgmt_vol.h"
#include "kolm/fsck/format.h"
#include "kolm/logical/vol_snap_view.h"
#include "tests/fs/fs_check.h"
#include "tests/fs/tree_records.h"
#include "tests/fsck/default_volume.h"
#include "tests/logical/llog_fixture.h"

namespace {

using KOLMLogical::Session;

struct Layout {
  const char* name;
  bool oneGcs;
};
void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

constexpr uint64_t kPolicy = 3;
constexpr const char* kPolicyText = "replicas=2\n";

class MgmtVolumeFormatTest : public LLogTest, public ::testing::WithParamInterface<Layout> {
 protected:
  void SetUp() override {
    LLogTest::SetUp();
    KOLMParam param = SmallParam();
    param.oneGcs = GetParam().oneGcs;
    param.policies[kPolicy] = kPolicyText;
    CreateStore(param);
  }

  // fn in one session at the live snapshot of `volume`, ended with its status.
  TSK_ReturnStatus InVolume(const ZARNUUID& volume,
                            const std::function<TSK_ReturnStatus(Session*)>& fn) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      Session s;
      status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server(), volume, 0, &s, 0);
      if (status == TSK_OK) {
        status = fn(&s);
      }
      status = s.End(status);
    });
    return status;
  }

  // Every object of the volume's live snapshot by its path ("a/b", the root
  // ""), with its mode; the consistency check's findings (every volume) into *findings.
  std::map<std::string, uint32_t> Tree(const ZARNUUID& volume, std::vector<std::string>* findings) {
    fstest::TreeRecords tree;
    std::vector<std::string> undecodable;
    EXPECT_EQ(InVolume(volume, [&](Session* s) { return fstest::ScanTree(s, &tree, &undecodable); }),
              TSK_OK);
    EXPECT_TRUE(undecodable.empty()) << ::testing::PrintToString(undecodable);
    OnFiber([&] { *findings = fstest::FSCheck(server()); });
    std::map<uint64_t, std::pair<uint64_t, std::string>> parent;
    for (const fstest::TreeEntry& e : tree.entries) {
      parent[e.rcrd.objId] = {e.dirId, e.rcrd.name};
    }
    std::map<std::string, uint32_t> paths;
    for (const auto& [id, stat] : tree.stats) {
      std::string path;
      for (uint64_t cur = id; cur != KOLM_ROOT_OBJ_ID;) {
        auto it = parent.find(cur);
        if (it == parent.end()) {
          path = "?" + std::to_string(cur);  // the store check names it
          break;
        }
        path = path.empty() ? it->second.second : it->second.second + "/" + path;
        cur = it->second.first;
      }
      paths[path] = stat.mode;
    }
    return paths;
  }

  // The object `name` of `dir` in the live snapshot of `volume`; 0 when none.
  uint64_t LookupIn(const ZARNUUID& volume, uint64_t dir, const std::string& name) {
    uint64_t id = 0;
    InVolume(volume, [&](Session* s) {
      return KOLM_LookupInCurDir(s, dir, name.data(), name.size(), false, &id, nullptr, nullptr);
    });
    return id;
  }
  // The bytes of file or link `objId` of the volume's live snapshot.
  std::string Contents(const ZARNUUID& volume, uint64_t objId) {
    std::string bytes(4096, '\0');
    uint64_t got = 0;
    EXPECT_EQ(InVolume(volume,
                       [&](Session* s) {
                         KOLMFileIOInfo io;
                         io.offset = 0;
                         io.length = bytes.size();
                         io.buffer = bytes.data();
                         return KOLMReadWithTxn(server(), s, objId, &io, &got);
                       }),
              TSK_OK);
    bytes.resize(got);
    return bytes;
  }

  uint64_t RootDir(KOLMMgmtVol::RootDirType type) const {
    return server()->GetMgmtRootDirObjId(type);
  }
};

constexpr uint32_t kDir = KOLMMgmtVol::kDirMode;
constexpr uint32_t kFile = KOLMMgmtVol::kFileMode;

TEST_P(MgmtVolumeFormatTest, TheManagementVolumeHoldsItsGeneratedTree) {
  const ZARNUUID mgmt = server()->GetMgmtVolUUID();
  ASSERT_FALSE(mgmt.IsNone());
  KOLMVolSnapTreeValVolInfo record;
  ASSERT_EQ(InVolume(mgmt,
                     [&](Session* s) {
                       return KOLMVolSnapTreeNS::VolSnapView(s).LookupVolume(mgmt, &record);
                     }),
            TSK_OK);
  EXPECT_EQ(record.name, "Management volume");
  EXPECT_EQ(record.backendType, 0u);

  // The objects of every volume, then the generated tree: one file per
  // back-end object of each store role, and the policy.
  const std::string root = KOLMUUIDToString(server()->GetUUID());
  const std::string meta = KOLMUUIDToString(metaStore()->GetUUID());
  const std::string data = KOLMUUIDToString(dataStore()->GetUUID());
  const std::string stores = "backend-objects/chunkstores/";
  const std::map<std::string, uint32_t> want = {
      {"", 040777},
      {".kolm", 040755},
      {".kolm/unlinked", 040755},
      {".kolm/snapshot", 040755},
      {".kolm/nextSnapId", 0100444},
      {"volumes", kDir},
      {"backend-objects", kDir},
      {"backend-objects/clientlogs", kDir},
      {"backend-objects/chunkstores", kDir},
      {stores + "root", kDir},
      {stores + "metadata", kDir},
      {stores + "data", kDir},
      {stores + "root/" + root, kFile},
      {stores + "metadata/" + meta, kFile},
      {stores + "data/" + data, kFile},
      {"policies", kDir},
      {"policies/3.policy", kFile},
      {"globalid", kDir},
  };
  std::vector<std::string> findings;
  EXPECT_EQ(Tree(mgmt, &findings), want);
  EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
  // The single store plays all three roles.
  EXPECT_EQ(meta == root && data == root, GetParam().oneGcs);

  for (size_t i = 0; i < KOLMMgmtVol::kNumRootDirs; i++) {
    EXPECT_EQ(RootDir(static_cast<KOLMMgmtVol::RootDirType>(i)),
              LookupIn(mgmt, KOLM_ROOT_OBJ_ID, KOLMMgmtVol::rootDirName[i]))
        << i;
  }
  const uint64_t policy = LookupIn(mgmt, RootDir(KOLMMgmtVol::POLICIES), "3.policy");
  ASSERT_NE(policy, 0u);
  EXPECT_EQ(Contents(mgmt, policy), kPolicyText);
}

TEST_P(MgmtVolumeFormatTest, AStartingServerFindsTheManagementVolumeAgain) {
  const ZARNUUID mgmt = server()->GetMgmtVolUUID();
  ASSERT_FALSE(mgmt.IsNone());
  uint64_t ids[KOLMMgmtVol::kNumRootDirs];
  for (size_t i = 0; i < KOLMMgmtVol::kNumRootDirs; i++) {
    ids[i] = server()->GetMgmtRootDirObjId(i);
    EXPECT_NE(ids[i], 0u) << i;
  }
  // A clean stop, then a crash that leaves the journal to replay.
  for (bool softCrash : {false, true}) {
    Restart(softCrash);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(server()->GetMgmtVolUUID(), mgmt) << softCrash;
    for (size_t i = 0; i < KOLMMgmtVol::kNumRootDirs; i++) {
      EXPECT_EQ(server()->GetMgmtRootDirObjId(i), ids[i]) << softCrash << " " << i;
    }
    ZARNUUID stored;
    OnFiber([&] { EXPECT_EQ(KOLMFormat::ReadMgmtVolUUID(server(), &stored), TSK_OK); });
    EXPECT_EQ(stored, mgmt);
  }
}

TEST_P(MgmtVolumeFormatTest, TheDefaultVolumeIsLinkedFromTheManagementVolume) {
  const ZARNUUID mgmt = server()->GetMgmtVolUUID();
  ZARNUUID volume;
  TSK_ReturnStatus status = TSK_FAILURE;
  OnFiber([&] { status = fscktest::CreateDefaultVolume(server(), &volume); });
  ASSERT_EQ(status, TSK_OK);
  ASSERT_FALSE(volume.IsNone());
  ZARNUUID found;
  uint64_t snap = 1;
  OnFiber([&] { EXPECT_EQ(KOLMVolume::GetDefault(server(), &found, &snap), TSK_OK); });
  EXPECT_EQ(found, volume);
  EXPECT_EQ(snap, 0u);

  Restart();
  ASSERT_FALSE(HasFatalFailure());
  const std::string uuid = KOLMUUIDToString(volume);
  std::vector<std::string> findings;
  const std::map<std::string, uint32_t> tree = Tree(mgmt, &findings);
  EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
  auto mode = [&](const std::string& path) {
    auto it = tree.find(path);
    return it == tree.end() ? 0u : it->second;
  };
  EXPECT_EQ(mode("volumes/" + uuid), kDir);
  EXPECT_EQ(mode("volumes/" + uuid + "/default"), kDir);
  EXPECT_EQ(mode("volumes/default"), 0120777u);
  const uint64_t link = LookupIn(mgmt, RootDir(KOLMMgmtVol::VOLUMES), "default");
  ASSERT_NE(link, 0u);
  EXPECT_EQ(Contents(mgmt, link), uuid + "/default");
  // The management volume itself has no directory of its own there.
  EXPECT_EQ(mode("volumes/" + KOLMUUIDToString(mgmt)), 0u);

  // The new volume is a whole one.
  findings.clear();
  OnFiber([&] { findings = fstest::FSCheck(server()); });
  EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MgmtVolumeFormatTest,
                         ::testing::Values(Layout{"OneStore", true}, Layout{"ThreeStores", false}),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
