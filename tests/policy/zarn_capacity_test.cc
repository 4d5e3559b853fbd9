// Capacity and cluster-state helpers over a table-driven fake directory and a
// small fake information tree; and the plain-Linux reader against df.
#include "kolm/policy/zarn_capacity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kolm/policy/zarn_directory.h"
#include "kolm/policy/zarn_directory_linux.h"
#include "kolm/policy/zarn_info_tree.h"
#include "kolm/runtime/settings.h"
#include "tests/policy/zarn_directory_fake.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// Checks capacity sums, overheads, deduplication ratios and cluster-state lookups against a fake
// directory and information tree, then runs the Linux reader against df. CapacityTest installs
// both fakes globally and removes them afterwards; DiskWalkTest adds a shared set of hosts and
// disks. Disk figures are multiples of a small id, which U also turns into a UUID, so an expected
// total is a sum over the ids that count. Tests turn the fakes' public knobs and the settings,
// call a helper, and then look at its outputs, the queries it sent and the log.
ZARNUUID U(uint64_t n) {
  ZARNUUID u;
  u.words[0] = n;
  u.words[1] = 0x5a5a000000000000ull;
  return u;
}

// The tree nodes the helpers read: the host-option node and the encryption
// switch of the module "zarnutil".
class FakeTree : public ZarnInfoTree {
 public:
  // Node ids of the fake's own. kConfig shares a switch with the kJek root ids, so it must differ
  // from them.
  static constexpr uint32_t kConfig = 1;
  static constexpr uint32_t kModules = 2;
  static constexpr uint32_t kEncryption = 3;
  // A module id, not a node id; GetModuleIDForModule hands it out and the lookups compare against
  // it.
  static constexpr uint32_t kZarnUtil = 7;

  // Only two starting points exist: the root in module 0 and the module root of kZarnUtil. Any
  // other pair is not found.
  TSK_ReturnStatus NodeInfoLookup(uint32_t node, uint32_t module, ZarnJekNodeInfo** info) override {
    if (node == kJekRootNode && module == 0) return Info(kJekRootNode, false, false, info);
    if (node == kJekModuleRootNode && module == kZarnUtil) {
      return Info(kJekModuleRootNode, false, false, info);
    }
    return TSK_NOT_FOUND;
  }
  // Resolves one name per call, so a path is walked by feeding each child back in. Two walks reach
  // a readable node: root, config, intOpts, and module root, EnforceEncryptedPlacement. tskModules
  // can be found but has no children here.
  TSK_ReturnStatus ChildNodeLookup(const ZarnJekNodeInfo* info, uint32_t module, const char* name,
                                   ZarnJekNodeInfo** child) override {
    const std::string n = name;
    switch (info->nodeId) {
      case kJekRootNode:
        if (n == "config") return Info(kConfig, true, false, child);
        if (n == "tskModules") return Info(kModules, false, true, child);
        break;
      case kConfig:
        // This child carries the library's own id, the one Get matches for option reads.
        if (n == "intOpts") return Info(kJekNodeConfigIntOpts, true, false, child);
        break;
      case kJekModuleRootNode:
        if (module == kZarnUtil && n == "EnforceEncryptedPlacement") {
          return Info(kEncryption, false, false, child);
        }
        break;
    }
    return TSK_NOT_FOUND;
  }
  TSK_ReturnStatus GetModuleIDForModule(const char* name, uint32_t* module) override {
    if (std::string(name) != "zarnutil") return TSK_NOT_FOUND;
    *module = kZarnUtil;
    return TSK_OK;
  }
  // This lookup and the two after it are refused; the fake offers only lookup by name and Get.
  TSK_ReturnStatus LookupOutputTypeOfGet(uint32_t, uint32_t,
                                         std::shared_ptr<const ZarnJekType>*) override {
    return TSK_NOT_SUPPORTED;
  }
  TSK_ReturnStatus GetInstanceListAlloc(uint32_t, const ZarnJekParamList*,
                                        ZarnJekParamList**) override {
    return TSK_NOT_SUPPORTED;
  }
  TSK_ReturnStatus LookupChildren(uint32_t, uint32_t, std::vector<ZarnJekChild>*) override {
    return TSK_NOT_SUPPORTED;
  }
  // Answers only when node, buffer size and parameters all fit: one byte with the module name for
  // the encryption switch, a whole option record with "ZARN" and the option name for an integer
  // option. A helper that builds its request wrongly gets TSK_NOT_FOUND.
  TSK_ReturnStatus Get(uint32_t node, const ZarnJekParamList* params, void* buffer,
                       uint32_t size) override {
    if (node == kEncryption && size == 1 && params->params.size() == 1 &&
        params->params[0].stringValue == "zarnutil") {
      *static_cast<uint8_t*>(buffer) = encrypted ? 1 : 0;
      return TSK_OK;
    }
    if (node == kJekNodeConfigIntOpts && size == kJekIntOptRecordSize &&
        params->params.size() == 2 && params->params[0].stringValue == "ZARN") {
      auto it = options.find(params->params[1].stringValue);
      // An option missing from the map is an error, not a zero, so tests can tell unset from
      // switched off.
      if (it == options.end()) return TSK_NOT_FOUND;
      std::memset(buffer, 0, size);
      // Four bytes is the size of the map's int32_t. The rest of the record stays zero, so reading
      // at a wrong offset does not find the value.
      std::memcpy(static_cast<uint8_t*>(buffer) + kJekIntOptValueOffset, &it->second, 4);
      return TSK_OK;
    }
    return TSK_NOT_FOUND;
  }
  // With sigOk false the two dates differ and the call fails; the log test looks for exactly these
  // dates. The first is copied into the caller's buffer, the second is a pointer to a literal and
  // stays valid.
  TSK_ReturnStatus CheckSig(char kernelBuildDate[kJekBuildDateSize],
                            const char** ownBuildDate) override {
    std::snprintf(kernelBuildDate, kJekBuildDateSize, "%s", sigOk ? "Jan  2 2027" : "Feb 29 2000");
    *ownBuildDate = "Jan  2 2027";
    return sigOk ? TSK_OK : TSK_FAILURE;
  }

  // Knobs that tests set directly. The tree is a fixture member, so each test starts from these
  // defaults.
  bool encrypted = false;
  bool sigOk = true;
  std::map<std::string, int32_t> options;

 private:
  // Allocates a new record on every call and keeps no pointer to it; the caller takes it over.
  static TSK_ReturnStatus Info(uint32_t id, bool instances, bool moduleDir, ZarnJekNodeInfo** out) {
    auto* info = new ZarnJekNodeInfo;
    info->nodeId = id;
    info->hasInstances = instances;
    info->isModuleDir = moduleDir;
    *out = info;
    return TSK_OK;
  }
};

// A host of the fake cluster.
struct Node {
  uint64_t id;
  uint32_t flags;       // bit 1: witness
  uint32_t decomState;  // 0: not decommissioning
};

// A disk, its health, usage and status; the figures are multiples of the id.
struct Disk {
  uint64_t id;
  uint64_t node;
  uint64_t cache;  // the cache SSD's id
  bool isSsd;
  // Only bits within 0x70 leave a disk out: 0x10, 0x20 and 0x40 do, while 0x08 does not.
  uint32_t healthFlags;
  // Works apart from healthFlags: D9 has no flag set and is still left out because this is false.
  bool healthy;         // the health entry's header flag
  uint32_t dedupScope;  // 2 deduplication, 1 compression only
  bool encrypted;
};

// Holds the fakes and the helpers that fill them. The directory starts without any entries, so a
// test that needs only a few statuses can add its own.
class CapacityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_shared<FakeDirectory>();
    // The fixture keeps its own reference, so tests can change the directory's knobs and entries
    // after it is installed.
    ZarnDirectory_Install(dir_);
    // Installed by plain address, so it has to be uninstalled before the fixture is destroyed.
    ZarnInfoTree_Install(&tree_);
  }
  // Runs even when an ASSERT ended the test early, so neither the fakes nor the single-tier
  // setting reach the next test.
  void TearDown() override {
    ZarnDirectory_Install(nullptr);
    ZarnInfoTree_Install(nullptr);
    KOLMSettings_Get()->Remove(kZarnSingleTierSetting);
  }

  // A host is its own owner: both entries carry its UUID in both places.
  void AddNode(const Node& n) {
    LodexNodeEntry node = {};
    node.flags = n.flags;
    dir_->Add(kZarnDirKindNode, U(n.id), U(n.id), lodexNodeEntryFields, "LodexNodeEntry", node);
    LodexDecomStateEntry decom = {};
    decom.decomState = n.decomState;
    dir_->Add(kZarnDirKindDecomState, U(n.id), U(n.id), lodexDecomStateEntryFields,
              "LodexDecomStateEntry", decom);
  }
  // Stores all the entries of one disk under the same UUID, with the host as owner. For D2 that
  // means capacity 2000, used 20, logical capacity 4000, logical used 40 and deduplication
  // metadata 2, the figures Sum rebuilds.
  void AddDisk(const Disk& d) {
    const ZARNUUID uuid = U(d.id), owner = U(d.node);
    LodexDiskEntry disk = {};
    disk.capacity = d.id * 1000;
    disk.logicalCapacity = d.id * 2000;
    disk.dedupMetadata = d.id;
    disk.isSsd = d.isSsd;
    // Names the cache SSD in front of the disk; a cache SSD names itself.
    disk.ssdUuid = U(d.cache);
    disk.dedupScope = d.dedupScope;
    disk.isEncrypted = d.encrypted;
    dir_->Add(kZarnDirKindDisk, uuid, owner, lodexDiskEntryFields, "LodexDiskEntry", disk);
    LodexHealthStatusEntry health = {};
    health.healthFlags = d.healthFlags;
    // The header flag is given for this entry alone; the other entries of the disk take the
    // default of Add.
    dir_->Add(kZarnDirKindHealth, uuid, owner, lodexHealthStatusEntryFields,
              "LodexHealthStatusEntry", health, d.healthy);
    LodexDiskStatus status = {};
    status.capacityUsed = d.id * 10;
    status.logicalCapacityUsed = d.id * 20;
    // Sets the ratios of the overhead test: group logical 40 over physical 10 is 4 for
    // deduplication, logical 20 over physical 10 is 2 for compression.
    status.physDiskCapacityUsed = d.id * 10;
    status.dgLogicalCapacityUsed = d.id * 40;
    dir_->Add(kZarnDirKindDiskStatus, uuid, owner, lodexDiskStatusFields, "LodexDiskStatus",
              status);
    // Read by the overhead walk. The group's transient space is 100 per id and the disk's own is
    // 7, so the result shows which of them was counted.
    LodexDiskUsage usage = {};
    usage.diskLogicalFSOverhead = d.id * 3;
    usage.diskBlkAttrOverhead = d.id * 5;
    usage.dgTransientCapacityUsed = d.id * 100;
    usage.diskTransientCapacityUsed = d.id * 7;
    dir_->Add(kZarnDirKindDiskUsage, uuid, owner, lodexDiskUsageFields, "LodexDiskUsage", usage);
    LodexDiskCapacityTier tier = {};
    // Three times the disk entry's capacity, so a single-tier sum cannot pass for an ordinary disk
    // walk.
    tier.capacity = d.id * 3000;
    dir_->Add(kZarnDirKindCapacityTier, uuid, owner, lodexDiskCapacityTierFields,
              "LodexDiskCapacityTier", tier);
    LodexDiskCapacityTierStatus tierStatus = {};
    tierStatus.physCapacityUsed = d.id * 30;
    dir_->Add(kZarnDirKindCapacityTierStatus, uuid, owner, lodexDiskCapacityTierStatusFields,
              "LodexDiskCapacityTierStatus", tierStatus);
  }
  void AddClusterCapacity() {
    // Filled by position, so it follows the field order of LodexClusterCapacity. The first five
    // values are the ones Get returns, in that order, and the last four are the overheads. All
    // differ, so swapped outputs show.
    LodexClusterCapacity c = {111, 22, 333, 44, 5, 66, 77, 88, 99};
    dir_->Add(kZarnDirKindClusterCapacity, dir_->cluster, ZARNUUID(), lodexClusterCapacityFields,
              "LodexClusterCapacity", c);
  }

  struct Figures {
    // Starts at 7 so that an output the helper never wrote is not mistaken for a zero.
    uint64_t v[5] = {7, 7, 7, 7, 7};
    bool operator==(const Figures& o) const { return std::memcmp(v, o.v, sizeof v) == 0; }
  };
  // Expected figures in the order of Get: capacity, used, logical capacity, logical used,
  // deduplication metadata. Sum({1, 2, 10, 11}) is 24000, 240, 48000, 480 and 24; Sum({}) is five
  // zeros, which is also what cleared outputs must equal.
  static Figures Sum(std::initializer_list<uint64_t> ids) {
    Figures f;
    for (uint64_t& x : f.v) x = 0;
    for (uint64_t id : ids) {
      f.v[0] += id * 1000;
      f.v[1] += id * 10;
      f.v[2] += id * 2000;
      f.v[3] += id * 20;
      f.v[4] += id;
    }
    return f;
  }
  // Passes the cluster as 0, 0; the tests then expect the queries to name the directory's own
  // cluster.
  static TSK_ReturnStatus Get(Figures* f, const ZARNUUID* entity = nullptr,
                              bool condition = false) {
    return Zarn_GetCapacityWithCondition(0, 0, &f->v[0], &f->v[1], &f->v[2], &f->v[3], &f->v[4],
                                         entity, condition);
  }

  std::shared_ptr<FakeDirectory> dir_;
  FakeTree tree_;
};

// The disks of the walk tests: D1, D2 and D10 count; every other one is left
// out for the reason its comment gives.
const Node kNodes[] = {{1000, 0, 0}, {2000, kLodexNodeWitness, 0}, {3000, 0, 1}};
// With no entity and no encryption, the sums below expect ids 1, 2, 10 and 11. One disk too many
// shows at once: letting D8 in would give a capacity of 32000 instead of 24000.
const Disk kDisks[] = {
    {50, 1000, 50, true, 0, true, 2, true},     // the cache SSD of the group: an SSD
    {51, 1000, 51, true, 0x10, true, 2, true},  // an unhealthy cache SSD
    {1, 1000, 50, false, 0, true, 2, true},
    {2, 1000, 50, false, 0x08, true, 2, false},  // 0x08 is outside 0x70
    {10, 1000, 50, false, 0, true, 1, true},     // compression only
    {3, 2000, 50, false, 0, true, 0, true},      // on a witness host
    {4, 1000, 50, false, 0x20, true, 0, true},   // health bit 0x20
    {5, 1000, 50, false, 0x40, true, 0, true},   // health bit 0x40
    {6, 1000, 50, false, 0x10, true, 0, true},   // health bit 0x10
    {7, 3000, 50, false, 0, true, 0, true},      // its host is being decommissioned
    {8, 1000, 51, false, 0, true, 2, true},      // behind the unhealthy cache
    {9, 1000, 50, false, 0, false, 0, true},     // its health entry is not healthy
    {11, 1000, 50, false, 0, true, 0, true},     // neither deduplication nor compression
};

// Loads the same hosts and disks for every walk test. The cluster record is there as well, so a
// walk over the disks is the helper's choice and not a fallback for a missing record.
class DiskWalkTest : public CapacityTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the directory that the Add helpers write to.
    CapacityTest::SetUp();
    for (const Node& n : kNodes) AddNode(n);
    for (const Disk& d : kDisks) AddDisk(d);
    AddClusterCapacity();
  }
};

// At format 13, with neither entity nor condition, one record answers the whole question. Its
// figures match no sum over the disks, so a walk could not produce them by chance.
TEST_F(DiskWalkTest, FormatThirteenWithoutEntityReadsTheClusterCapacityAlone) {
  dir_->formatVersion = 13;
  Figures f;
  ASSERT_EQ(Get(&f), TSK_OK);
  Figures want;
  const uint64_t expected[5] = {111, 22, 333, 44, 5};
  std::memcpy(want.v, expected, sizeof expected);
  EXPECT_EQ(f, want);
  EXPECT_FALSE(dir_->Asked(kZarnDirKindDisk));
  bool sent = false;
  for (const ZarnDirQuery& q : dir_->queries) {
    if (q.type == kZarnDirKindClusterCapacity) {
      sent = true;
      EXPECT_EQ(q.matchFlags, kZarnDirMatchByUuid);
      EXPECT_EQ(q.uuid, dir_->cluster);
      EXPECT_EQ(q.cluster, dir_->cluster);
    }
  }
  // Without this the loop would also pass if no such query had been sent.
  EXPECT_TRUE(sent);

  // The overheads of the same record.
  uint64_t o[4] = {};
  ASSERT_EQ(Zarn_GetFSOverhead(0, 0, &o[0], &o[1], &o[2], &o[3]), TSK_OK);
  EXPECT_EQ(o[0], 66u);
  EXPECT_EQ(o[1], 77u);
  EXPECT_EQ(o[2], 88u);
  EXPECT_EQ(o[3], 99u);
}

// An entity is left out whether it is a disk, the cache SSD in front of disks or their host.
// Entity 1 turns the id sum of 24 into 23, a capacity of 23000. Entity 50 leaves nothing, since
// D1, D2, D10 and D11 all name SSD 50. An encrypting cluster drops D2, the only one of them that
// is not encrypted.
TEST_F(DiskWalkTest, FormatTwelveSumsTheCountedDisksOnly) {
  struct Case {
    uint32_t format;
    uint64_t entity;  // 0: none
    bool encrypted;   // the cluster encrypts
    Figures want;
  };
  const Case cases[] = {
      {12, 0, false, Sum({1, 2, 10, 11})},
      {13, 1, false, Sum({2, 10, 11})},  // an entity walks the disks at 13 too
      {12, 2, false, Sum({1, 10, 11})},
      {12, 50, false, Sum({})},         // every counted disk sits behind the entity's cache
      {12, 1000, false, Sum({})},       // ... and on the entity's host
      {12, 0, true, Sum({1, 10, 11})},  // D2 is not encrypted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.format << " entity " << c.entity);
    dir_->formatVersion = c.format;
    tree_.encrypted = c.encrypted;
    const ZARNUUID entity = c.entity != 0 ? U(c.entity) : ZARNUUID();
    Figures f;
    // No entity is passed as a null pointer, not as a zero UUID.
    ASSERT_EQ(Get(&f, c.entity != 0 ? &entity : nullptr), TSK_OK);
    EXPECT_EQ(f, c.want);
    EXPECT_FALSE(dir_->Asked(kZarnDirKindClusterCapacity));
    for (const ZarnDirQuery& q : dir_->queries) {
      if (q.type == kZarnDirKindDisk) {
        // The walk asks for all disks whatever the entity is.
        EXPECT_EQ(q.matchFlags, kZarnDirMatchAll);
      }
    }
    // One directory serves every case, so old queries would otherwise be checked against the next
    // case.
    dir_->queries.clear();
  }
}

// The condition makes the helper walk the disks even at format 13 without an entity, asking by
// owner instead of for all disks.
TEST_F(DiskWalkTest, TheConditionAsksForTheConditionOwnersDisks) {
  dir_->formatVersion = 13;
  Figures f;
  ASSERT_EQ(Get(&f, nullptr, true), TSK_OK);
  EXPECT_EQ(f, Sum({1, 2, 10, 11}));
  size_t walks = 0;
  for (const ZarnDirQuery& q : dir_->queries) {
    if (q.type != kZarnDirKindDisk) continue;
    walks++;
    EXPECT_EQ(q.matchFlags, kZarnDirMatchByOwner);
    EXPECT_EQ(q.owner, ZarnDir_ConditionOwner());
    // Looks at the UUID as bytes in memory, which pins the layout and not just the word values.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&q.owner)[3], 2);
    EXPECT_EQ(q.cluster, dir_->cluster);
  }
  // More than one query means the walk went on past its first answer.
  EXPECT_GT(walks, 1u);
}

// TSK_NOT_FOUND is how a walk normally ends; any other end is an error. A caller must then see
// zeros and not a partial sum, whichever step failed.
TEST_F(DiskWalkTest, AWalkThatEndsOtherwiseClearsEveryOutput) {
  struct Case {
    TSK_ReturnStatus walkEnd;
    // Makes the directory fail from the first question on, so the helper already stops at the
    // cluster UUID.
    TSK_ReturnStatus failAll;
    bool sigOk;
    const char* line;
  };
  const Case cases[] = {
      {TSK_FAILURE, TSK_OK, true, "Error getting total raw capacity: "},
      {TSK_NOT_FOUND, TSK_NOT_CONNECTED, true, "Zarn_GetServerClusterUUIDIfNull return "},
      {TSK_NOT_FOUND, TSK_OK, false,
       "JEK MD5 signature mismatch. Teskel builton Feb 29 2000 (my build date: Jan  2 2027)\n"},
  };
  dir_->formatVersion = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    dir_->walkEnd = c.walkEnd;
    dir_->failAll = c.failAll;
    tree_.sigOk = c.sigOk;
    LogCapture log;
    Figures f;
    // The expected status follows the failing step: the directory's own error if it fails
    // outright, the walk's end if the signature matches, and TSK_FAILURE for a mismatch. The last
    // two cases keep walkEnd at its normal value, so their failure must come from elsewhere.
    const TSK_ReturnStatus want = c.failAll != TSK_OK ? c.failAll
                                  : c.sigOk           ? c.walkEnd
                                                      : TSK_FAILURE;
    EXPECT_EQ(Get(&f), want);
    // The outputs started at 7, so zeros prove that they were written.
    EXPECT_EQ(f, Sum({}));
    EXPECT_TRUE(LogCapture::Contains(c.line));
    EXPECT_TRUE(
        LogCapture::Contains(std::string("Zarn_GetCapacityWithCondition fails with status ") +
                             TSK_ReturnStatusToString(want) + ", reset capacity to 0\n"));
  }
  // No reader: the same.
  ZarnDirectory_Install(nullptr);
  Figures f;
  EXPECT_EQ(Zarn_GetCapacity(0, 0, &f.v[0], &f.v[1], &f.v[2], &f.v[3], &f.v[4]), TSK_NOT_CONNECTED);
  EXPECT_EQ(f, Sum({}));
  // The last three outputs may be null, the first two not.
  ZarnDirectory_Install(dir_);
  // The last case left sigOk false; a normal walk needs all three knobs at their good values.
  dir_->walkEnd = TSK_NOT_FOUND;
  dir_->failAll = TSK_OK;
  tree_.sigOk = true;
  uint64_t total = 0, used = 0;
  EXPECT_EQ(Zarn_GetCapacity(0, 0, &total, &used, nullptr, nullptr, nullptr), TSK_OK);
  EXPECT_EQ(total, Sum({1, 2, 10, 11}).v[0]);
  EXPECT_EQ(Zarn_GetCapacity(0, 0, nullptr, &used, nullptr, nullptr, nullptr), TSK_BAD_PARAM);
}

TEST_F(DiskWalkTest, OverheadWalkCountsADedupGroupOnce) {
  dir_->formatVersion = 12;
  // Without this option the ratio falls back to 1.0, and the last overhead would be 247 instead of
  // 137.
  tree_.options["TolpEnableStepFix"] = 1;
  LogCapture log;
  uint64_t o[4] = {7, 7, 7, 7};
  ASSERT_EQ(Zarn_GetFSOverhead(0, 0, &o[0], &o[1], &o[2], &o[3]), TSK_OK);
  // Counted: D1 and D2 (one group behind SSD 50), D10 (compression), D11.
  EXPECT_EQ(o[0], 3u * (1 + 2 + 10 + 11));
  // The ids add up to 24, so the first two overheads are 72 and 120.
  EXPECT_EQ(o[1], 5u * (1 + 2 + 10 + 11));
  // The group's transient space once, from its first disk (D1); D10 and D11
  // their own.
  EXPECT_EQ(o[2], 100u * 1 + 7 * 10 + 7 * 11);
  // Deduplication ratio 40/10 for the group, compression 20/10 for D10.
  EXPECT_EQ(o[3], 100u / 4 + 70 / 2 + 77);
  EXPECT_TRUE(LogCapture::Contains("Skipping unhealthy host for overhead calculation.\n"));
  EXPECT_TRUE(LogCapture::Contains("Skipping unhealthy diskgroup for overhead calculation.\n"));
  EXPECT_TRUE(LogCapture::Contains("Skipping witness host for overhead calculation.\n"));

  // Another walk end clears the outputs.
  dir_->walkEnd = TSK_FAILURE;
  LogCapture log2;
  EXPECT_EQ(Zarn_GetFSOverhead(0, 0, &o[0], &o[1], &o[2], &o[3]), TSK_FAILURE);
  // The OR is zero only if all four outputs are.
  EXPECT_EQ(o[0] | o[1] | o[2] | o[3], 0u);
  EXPECT_TRUE(LogCapture::Contains(
      "Error queryStatus should be TSK_NOT_FOUND at exit of the loop,                but it is "
      "not: "));
  EXPECT_TRUE(LogCapture::Contains("Zarn_GetFSOverhead fails with status "));
}

// The setting turns the sums over to the capacity-tier entries, where health flags,
// decommissioning and encryption play no part. Without an entity the ids add up to 164, giving a
// capacity of 492000 and 4920 used. Leaving out host 1000 leaves D7 alone, as D3 is on the
// witness: 21000 and 210.
TEST_F(DiskWalkTest, SingleTierSumsTheCapacityTiers) {
  KOLMSettings_Get()->Set(kZarnSingleTierSetting, "1");
  ASSERT_TRUE(IsSingleTierCluster(0, 0));
  struct Case {
    uint64_t entity;
    std::vector<uint64_t> counted;
  };
  // Tier entries carry no health; only the witness host's disk is left out.
  const Case cases[] = {
      {0, {50, 51, 1, 2, 10, 4, 5, 6, 7, 8, 9, 11}},
      {1, {50, 51, 2, 10, 4, 5, 6, 7, 8, 9, 11}},
      {1000, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entity);
    const ZARNUUID entity = U(c.entity);
    Figures f;
    ASSERT_EQ(Get(&f, c.entity != 0 ? &entity : nullptr), TSK_OK);
    Figures want;
    // Only capacity and used are summed from the tiers; the other three figures must come back as
    // zero.
    for (uint64_t& x : want.v) x = 0;
    for (uint64_t id : c.counted) {
      want.v[0] += id * 3000;
      want.v[1] += id * 30;
    }
    EXPECT_EQ(f, want);
  }
  EXPECT_TRUE(dir_->Asked(kZarnDirKindCapacityTier));
  EXPECT_TRUE(dir_->Asked(kZarnDirKindCapacityTierStatus));
  EXPECT_FALSE(dir_->Asked(kZarnDirKindDisk));
  EXPECT_FALSE(dir_->Asked(kZarnDirKindClusterCapacity));
  KOLMSettings_Get()->Set(kZarnSingleTierSetting, "0");
  EXPECT_FALSE(IsSingleTierCluster(0, 0));
}

TEST_F(DiskWalkTest, ClusterStateQueries) {
  uint32_t type = 0;
  ASSERT_EQ(ZarnGetNodeType(0, 0, U(2000), &type), TSK_OK);
  EXPECT_EQ(type, kLodexNodeWitness);
  // An unknown host is an error here, while ZARNGetSsdUuidDetails below reports success for an
  // unknown disk and leaves its outputs alone.
  EXPECT_EQ(ZarnGetNodeType(0, 0, U(4000), &type), TSK_NOT_FOUND);

  ZARNUUID ssd;
  // Each flag starts at the opposite of its expected value, so one that is not written fails the
  // check.
  bool isSsd = true, scope2 = false, scope1 = true;
  ASSERT_EQ(ZARNGetSsdUuidDetails(0, 0, U(2), &ssd, &isSsd, &scope2, &scope1), TSK_OK);
  EXPECT_EQ(ssd, U(50));
  EXPECT_FALSE(isSsd);
  EXPECT_TRUE(scope2);
  EXPECT_FALSE(scope1);
  // Not found: untouched.
  ssd = U(77);
  ASSERT_EQ(ZARNGetSsdUuidDetails(0, 0, U(4242), &ssd, &isSsd, &scope2, &scope1), TSK_OK);
  EXPECT_EQ(ssd, U(77));

  ZARNUUID cluster;
  ASSERT_EQ(Zarn_GetServerClusterUUIDIfNull(&cluster), TSK_OK);
  EXPECT_EQ(cluster, dir_->cluster);

  dir_->formatVersion = 13;
  EXPECT_TRUE(Zarn_IsVFVCSDCompatible(0, 0));
  dir_->formatVersion = 12;
  EXPECT_FALSE(Zarn_IsVFVCSDCompatible(0, 0));

  tree_.encrypted = true;
  EXPECT_TRUE(ZarnIsEncryptedCluster());
  tree_.encrypted = false;
  EXPECT_FALSE(ZarnIsEncryptedCluster());

  int64_t value = 0;
  tree_.options["TolpRaid5ConfigNumData"] = 3;
  // The stored option is 32 bits wide and comes back through a 64-bit output.
  ASSERT_EQ(GetJekConfigOptionIntValue("TolpRaid5ConfigNumData", &value), TSK_OK);
  EXPECT_EQ(value, 3);
  LogCapture log;
  EXPECT_EQ(GetJekConfigOptionIntValue("NoSuchOption", &value), TSK_NOT_FOUND);
  EXPECT_TRUE(LogCapture::Contains("Failed to JEK_Get '/config/ZARN/intOpts/NoSuchOption' (0x"));
}

// The ratio is logical over physical space, held between 1 and 10. Deduplication uses the group
// figures, compression the disk's own, and with neither the result is 1 whatever the figures say.
TEST_F(CapacityTest, DedupRatioIsHeldBetweenOneAndTen) {
  struct Case {
    const char* name;
    uint64_t dgLogical, phys, dgPendingDelete, dgPendingWrite;
    uint64_t logical, pendingDelete, pendingWrite;
    uint64_t adjustment;
    bool dedup, compression;
    double want;
  };
  // 5000 / 100 is 50 and is held at 10. The pending case gives (150 + 100 - 50) / (120 - 50) = 200
  // / 70, and the adjustment comes off both sides: (500 - 100) / (200 - 100) = 4. Pending writes
  // larger than the used space count as nothing left and not as a huge unsigned number, giving 1;
  // larger than the physical space, they give 10 and no division by zero.
  const Case cases[] = {
      {"50x", 5000, 100, 0, 0, 0, 0, 0, 0, true, false, 10.0},
      {"2x", 200, 100, 0, 0, 0, 0, 0, 0, true, false, 2.0},
      {"pending counted", 150, 120, 100, 50, 0, 0, 0, 0, true, false, 200.0 / 70},
      {"adjustment", 500, 200, 0, 0, 0, 0, 0, 100, true, false, 4.0},
      {"logical below 1", 0, 100, 0, 0, 0, 0, 0, 0, true, false, 1.0},
      {"below 1x", 50, 100, 0, 0, 0, 0, 0, 0, true, false, 1.0},
      {"pending above used: no wrap", 100, 1000, 0, 300, 0, 0, 0, 0, true, false, 1.0},
      {"pending above physical", 500, 100, 0, 200, 0, 0, 0, 0, true, false, 10.0},
      {"compression", 0, 100, 0, 0, 300, 0, 0, 0, false, true, 3.0},
      {"compression pending above used", 0, 100, 0, 0, 100, 0, 500, 0, false, true, 1.0},
      {"neither", 5000, 100, 0, 0, 5000, 0, 0, 0, false, false, 1.0},
  };
  tree_.options["TolpEnableStepFix"] = 1;
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    LodexDiskStatus s = {};
    s.dgLogicalCapacityUsed = c.dgLogical;
    s.physDiskCapacityUsed = c.phys;
    s.dgPendingDelete = c.dgPendingDelete;
    s.dgPendingWrite = c.dgPendingWrite;
    s.logicalCapacityUsed = c.logical;
    s.pendingDelete = c.pendingDelete;
    s.pendingWrite = c.pendingWrite;
    // Each case gets a disk of its own, so its status does not mix with earlier ones. U(100), the
    // 50x case, is used again below.
    dir_->Add(kZarnDirKindDiskStatus, U(100 + i), U(1000), lodexDiskStatusFields, "LodexDiskStatus",
              s);
    EXPECT_DOUBLE_EQ(ZARNGetDedupRatioForPTS(U(100 + i), c.adjustment, c.dedup, c.compression),
                     c.want);
  }
  LogCapture log;
  EXPECT_DOUBLE_EQ(ZARNGetDedupRatioForPTS(U(100), 0, true, false), 10.0);
  EXPECT_TRUE(LogCapture::Contains("dgLogicalCapacityUsed = 5000 physDiskCapacityUsed = 100"));

  // From here the figures still call for 10, so a result of 1.0 comes from the option alone.
  // Switched off and missing give the same ratio and differ only in the log line.
  tree_.options["TolpEnableStepFix"] = 0;
  EXPECT_DOUBLE_EQ(ZARNGetDedupRatioForPTS(U(100), 0, true, false), 1.0);
  EXPECT_TRUE(LogCapture::Contains("ZARN.TolpEnableStepFix config option is not enabled."));
  tree_.options.erase("TolpEnableStepFix");
  EXPECT_DOUBLE_EQ(ZARNGetDedupRatioForPTS(U(100), 0, true, false), 1.0);
  EXPECT_TRUE(LogCapture::Contains("Failed to read ZARN.TolpEnableStepFix config option."));
}

// df -B1 of `dir`: {size, available}; false when df fails.
bool Df(const std::string& dir, uint64_t* size, uint64_t* avail) {
  // Asks for bytes and for just the two columns, so the line can be read as plain numbers. The
  // quotes keep a path with spaces in one piece; the path itself must not contain a single quote.
  const std::string cmd = "df -B1 --output=size,avail '" + dir + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char header[256], line[256];
  // The first line holds the column titles and is read only to get past it.
  bool ok = std::fgets(header, sizeof header, p) != nullptr &&
            std::fgets(line, sizeof line, p) != nullptr;
  unsigned long long s = 0, a = 0;
  ok = ok && std::sscanf(line, "%llu %llu", &s, &a) == 2;
  // pclose stands first so that it runs even when reading failed; the other way round, the short
  // circuit would leave the pipe open.
  ok = pclose(p) == 0 && ok;
  *size = s;
  *avail = a;
  return ok;
}

// Runs the same helpers over real figures: one node with one disk, whose size and free space are
// those of the file system holding the directory. It has no fixture, so it installs and removes
// the readers and the setting itself.
TEST(LinuxDirectoryTest, OneHostOneDiskOverTheObjectDirectory) {
  TempDir tmp;
  ZarnLinuxDirectoryReader::Options options;
  options.directory = tmp.path();
  auto reader = std::make_shared<ZarnLinuxDirectoryReader>(options);
  ZarnDirectory_Install(reader);

  // The capacity against df taken just before and just after it: other
  // programs write to the same disk, so the reader's free space must lie
  // between the two (within a block). A window in which the free space went
  // out and back past both is measured again.
  bool compared = false;
  uint64_t lastAvail = 0, lastLow = 0, lastHigh = 0;
  for (int attempt = 0; attempt < 20 && !compared; attempt++) {
    uint64_t size0 = 0, avail0 = 0, size1 = 0, avail1 = 0;
    uint64_t total = 0, used = 0, logical = 0, logicalUsed = 0, dedup = 7;
    ASSERT_TRUE(Df(tmp.path(), &size0, &avail0));
    ASSERT_EQ(Zarn_GetCapacity(0, 0, &total, &used, &logical, &logicalUsed, &dedup), TSK_OK);
    ASSERT_TRUE(Df(tmp.path(), &size1, &avail1));
    // Only the free space may move between the two df calls; the size has to stay the same.
    ASSERT_EQ(size0, size1);
    EXPECT_EQ(total, size0);
    EXPECT_EQ(logical, total);
    EXPECT_EQ(logicalUsed, used);
    EXPECT_EQ(dedup, 0u);
    // Fatal, because the subtraction below is unsigned and would wrap.
    ASSERT_LE(used, total);
    lastAvail = total - used;
    // Free space can rise or fall between the calls, so the two readings are put in order first.
    lastLow = std::min(avail0, avail1);
    lastHigh = std::max(avail0, avail1);
    // The block is added on the left side instead of being taken from lastLow, which could wrap
    // near zero. With readings of 100000 and 108192, anything from 95904 to 112288 is accepted.
    compared = lastAvail + 4096 >= lastLow && lastAvail <= lastHigh + 4096;
  }
  EXPECT_TRUE(compared) << "free " << lastAvail << " outside df's [" << lastLow << ", " << lastHigh
                        << "]";

  // The walk over the same figures: one disk, healthy, on a node that is no
  // witness.
  uint64_t walked = 0, walkedUsed = 0, clusterTotal = 0, clusterUsed = 0;
  // Matches neither the node nor the disk, so nothing is left out; it is there to make the helper
  // walk the disks.
  ZARNUUID entity = U(1);
  ASSERT_EQ(
      Zarn_GetCapacityIgnoreEntity(0, 0, &walked, &walkedUsed, nullptr, nullptr, nullptr, &entity),
      TSK_OK);
  ASSERT_EQ(Zarn_GetCapacity(0, 0, &clusterTotal, &clusterUsed, nullptr, nullptr, nullptr), TSK_OK);
  // Only the totals are compared, since the used space may change between the two calls.
  EXPECT_EQ(walked, clusterTotal);
  // Leaving out the node takes its only disk with it, so the walk finds nothing.
  entity = reader->options().node;
  ASSERT_EQ(
      Zarn_GetCapacityIgnoreEntity(0, 0, &walked, &walkedUsed, nullptr, nullptr, nullptr, &entity),
      TSK_OK);
  EXPECT_EQ(walked, 0u);
  uint32_t type = 7;
  ASSERT_EQ(ZarnGetNodeType(0, 0, reader->options().node, &type), TSK_OK);
  EXPECT_EQ(type, 0u);
  ZARNUUID cluster;
  ASSERT_EQ(Zarn_GetServerClusterUUIDIfNull(&cluster), TSK_OK);
  EXPECT_EQ(cluster, reader->options().cluster);
  EXPECT_TRUE(Zarn_IsVFVCSDCompatible(0, 0));
  // Another cluster has nothing.
  uint64_t t = 7, u = 7;
  // The error also has to clear both outputs, which start at 7.
  EXPECT_EQ(Zarn_GetCapacity(1, 2, &t, &u, nullptr, nullptr, nullptr), TSK_NOT_FOUND);
  EXPECT_EQ(t + u, 0u);

  // Single tier: the tier of the one disk.
  KOLMSettings_Get()->Set(kZarnSingleTierSetting, "true");
  uint64_t tier = 0, tierUsed = 0;
  // A check that does not stop the test, so the setting is still removed below.
  EXPECT_EQ(Zarn_GetCapacity(0, 0, &tier, &tierUsed, nullptr, nullptr, nullptr), TSK_OK);
  // The setting is switched on by "true" here and by "1" in the fake's test; both are accepted.
  EXPECT_EQ(tier, clusterTotal);
  KOLMSettings_Get()->Remove(kZarnSingleTierSetting);

  // At format 12 the walks read the disk's own entries.
  ZarnLinuxDirectoryReader::Options twelve = reader->options();
  twelve.formatVersion = 12;
  ZarnDirectory_Install(std::make_shared<ZarnLinuxDirectoryReader>(twelve));
  EXPECT_EQ(Zarn_GetCapacity(0, 0, &t, &u, nullptr, nullptr, nullptr), TSK_OK);
  EXPECT_EQ(t, clusterTotal);
  uint64_t o[4] = {7, 7, 7, 7};
  EXPECT_EQ(Zarn_GetFSOverhead(0, 0, &o[0], &o[1], &o[2], &o[3]), TSK_OK);
  // This reader reports no overheads, and zero is still a successful answer.
  EXPECT_EQ(o[0] | o[1] | o[2] | o[3], 0u);
  ZARNUUID ssd;
  bool isSsd = true, scope2 = true, scope1 = true;
  EXPECT_EQ(ZARNGetSsdUuidDetails(0, 0, twelve.disk, &ssd, &isSsd, &scope2, &scope1), TSK_OK);
  // The one disk names itself as its cache, although it is not reported as an SSD.
  EXPECT_EQ(ssd, twelve.disk);
  EXPECT_FALSE(isSsd || scope2 || scope1);

  // A directory that is gone.
  ZarnLinuxDirectoryReader::Options gone;
  gone.directory = tmp.path() + "/missing";
  ZarnDirectory_Install(std::make_shared<ZarnLinuxDirectoryReader>(gone));
  // The system error reaches the caller as a wrapped errno, not as a general failure.
  EXPECT_EQ(Zarn_GetCapacity(0, 0, &t, &u, nullptr, nullptr, nullptr), KOLMWrapErrno(ENOENT));
  ZarnDirectory_Install(nullptr);
}

// Unset gives 13. A value has to be a whole decimal number from 1 to 4294967295: zero, a sign, a
// trailing space and 2^32 are each refused, not trimmed or cut down.
TEST(LinuxDirectoryTest, FormatVersionSetting) {
  struct Case {
    const char* value;  // null: unset
    TSK_ReturnStatus status;
    uint32_t version;
  };
  const Case cases[] = {{nullptr, TSK_OK, 13},
                        {"12", TSK_OK, 12},
                        {"4294967295", TSK_OK, UINT32_MAX},
                        {"0", TSK_BAD_PARAM, 0},
                        {"-1", TSK_BAD_PARAM, 0},
                        {"12 ", TSK_BAD_PARAM, 0},
                        {"4294967296", TSK_BAD_PARAM, 0},
                        {"", TSK_BAD_PARAM, 0}};
  for (const Case& c : cases) {
    // A null pointer cannot be traced as a string, so the unset case gets a label.
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    // A settings object of its own for each case, so the global settings are neither read nor
    // changed.
    KOLMSettings settings;
    if (c.value != nullptr) settings.Set(kZarnFormatVersionSetting, c.value);
    ZarnLinuxDirectoryReader::Options o;
    ASSERT_EQ(ZarnLinuxDirectoryReader::OptionsFromSettings(settings, &o), c.status);
    // The version is compared only after success; the zeros in the refused cases are fillers.
    if (c.status == TSK_OK) {
      EXPECT_EQ(o.formatVersion, c.version);
    }
  }
}

}  // namespace
