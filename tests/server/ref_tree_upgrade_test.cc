// The reference-tree upgrade of a store formatted with featureCompat 0: the
// record of the old tree, the new tree and bit 0 in one transaction, the old
// tree deleted in transactions of a thousand keys, only once, only in a single
// chunk store; failures that keep the store as committed; a process killed
// inside the upgrade or the deletion, whose restart ends the upgrade once
// with every earlier file intact; the snapshot switch and the formatter's
// question on and off the hypervisor host.
#include "kolm/server/ref_tree_upgrade.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/platform/hostinfo.h"
#include "kolm/runtime/fault_injection.h"
#include "kolm/runtime/status.h"
#include "kolm/server/server.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/server_controller.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/tree_instances.h"
#include "tests/fs/file_fixture.h"
#include "tests/server/server_store_fixture.h"
#include "tests/support/crash_child.h"

namespace {

using Step = KOLMRefTreeUpgradeStep;

// What the hook saw: every step with its deletion count, and at the upgrade's
// commit the old-tree record and the old root's reference count.
struct Seen {
  std::vector<std::pair<Step, uint64_t>> steps;
  TSK_ReturnStatus recordStatus = TSK_FAILURE;
  KOLMRootUndoTreeKey recordKey;
  KOLMRootUndoTreeVal recordVal;
  TSK_ReturnStatus oldRootStatus = TSK_FAILURE;
  uint64_t oldRootCount = 0;
  uint64_t oldRoot = 0;  // set by the test before the upgrade
};
Seen gSeen;

// The first kind-2 record of the root store's root-undo tree; TSK_NOT_FOUND
// for none.
TSK_ReturnStatus FindOldTreeRecord(KOLMServer* server, KOLMRootUndoTreeKey* key,
                                   KOLMRootUndoTreeVal* val) {
  KOLMRootUndoTree* undo = server->GetRootChunkStore()->Tree<KOLMRootUndoTree>();
  KOLMRootUndoTreeKey top;
  memset(top.bytes, 0xff, sizeof top.bytes);
  KOLMBTreeIterator<KOLMRootUndoTree> it;
  TSK_ReturnStatus status = undo->InitScan(KOLMRootUndoTreeKey(), top, it);
  while (status == TSK_OK && !it.AtEnd()) {
    if (it.rcrd().kind() == KOLM_ROOT_UNDO_OLD_REF_TREE) {
      *key = it.key();
      *val = it.rcrd();
      return TSK_OK;
    }
    status = it.Advance();
  }
  return status == TSK_OK ? TSK_NOT_FOUND : status;
}

KOLMChunk* MetaPayload(KOLMServer* server) {
  KOLMChunkStore* mcs = nullptr;
  KOLMChunk* payload = nullptr;
  EXPECT_EQ(server->FindMetaChunkStore(&mcs), TSK_OK);
  EXPECT_EQ(KOLMFindChunk(mcs, server, mcs->GetUUID(), KOLMChunkCategory_Concat,
                          KOLMConcatChunkType_MetaPayload, &payload),
            TSK_OK);
  return payload;
}

void Record(KOLMServer* server, Step step, uint64_t deleted) {
  gSeen.steps.emplace_back(step, deleted);
  if (step == Step::kUpgradeCommitted) {
    gSeen.recordStatus = FindOldTreeRecord(server, &gSeen.recordKey, &gSeen.recordVal);
    gSeen.oldRootStatus =
        KOLMGetRefCountMetaBlk(MetaPayload(server), gSeen.oldRoot, &gSeen.oldRootCount, nullptr);
  }
}

// On the host with the cluster at format version 13 the upgrade waits for
// the controller's callback: starts keep word 0.
class VersionThirteenController : public KOLMDefaultServerController {
 public:
  TSK_ReturnStatus GetZARNFormatVersion(uint32_t* version) override {
    *version = 13;
    return TSK_OK;
  }
  void RegisterKOLMUpgradeCB() override { registered++; }
  int registered = 0;
};

class RefTreeUpgradeTest : public ServerStoreTest {
 protected:
  void SetUp() override {
    ServerStoreTest::SetUp();
    gSeen = Seen();
  }
  void TearDown() override {
    KOLMSetRefTreeUpgradeHook(nullptr);
    HostType_SetOSIsTSKForTest(false);
    if (manager_ != nullptr) {
      manager_->onHost = false;
      manager_->SetServerController(nullptr);
    }
    KOLMFaultInjector::GetProcessInjector()->ClearAll();
    KOLMFaultInjector::GetProcessInjector()->SetEnabled(false);
    ServerStoreTest::TearDown();
  }

  // Starts keep word 0 from here on (the process on the host, the cluster
  // not yet upgraded); OffTheHost ends it.
  void HoldUpgrades() {
    manager_->onHost = true;
    manager_->SetServerController(&heldController_);
  }
  void OffTheHost() { manager_->onHost = false; }

  VersionThirteenController heldController_;
};

// Off the host a store with word 0 is upgraded at its first start: the record
// of the old tree, a new tree and bit 0 in the header, then the old tree's
// 2500 keys deleted with commits after the 1001st and the 2001st deletion and
// at the end, its blocks freed; the next start deletes nothing.
TEST_F(RefTreeUpgradeTest, TheFirstStartUpgradesAndDeletesTheOldTree) {
  CreateStore();
  ASSERT_EQ(server()->GetFeatureBits(), 0u);
  AddRefRecords(2500);
  gSeen.oldRoot = refTree()->rootBlock();
  KOLMSetRefTreeUpgradeHook(&Record);
  LogCapture log;
  Restart();
  const std::string name = KOLMUUIDToString(uuid_);

  const std::vector<std::pair<Step, uint64_t>> expected = {{Step::kRefTreeReplaced, 0},
                                                           {Step::kUpgradeCommitted, 0},
                                                           {Step::kOldTreeCommitted, 1001},
                                                           {Step::kOldTreeCommitted, 2001},
                                                           {Step::kOldTreeDeleted, 2500}};
  EXPECT_EQ(gSeen.steps, expected);
  // The upgrade's transaction held the record, and the old tree was whole.
  ASSERT_EQ(gSeen.recordStatus, TSK_OK);
  EXPECT_EQ(gSeen.recordKey, KOLMOldRefTreeKey(uuid_));
  EXPECT_EQ(gSeen.recordKey.seq(), UINT64_MAX - 1);
  EXPECT_EQ(gSeen.recordVal, KOLMOldRefTreeVal(gSeen.oldRoot));
  EXPECT_EQ(gSeen.recordVal.flags(), 4u);
  EXPECT_EQ(gSeen.oldRootStatus, TSK_OK);
  EXPECT_EQ(gSeen.oldRootCount, 1u);

  EXPECT_EQ(HeaderWord(KOLMChunkHeaderBlock::kFeatureCompatOffset), 1u);
  EXPECT_EQ(server()->GetFeatureBits(), 1u);
  EXPECT_EQ(CountLogLines(name + ": RefTreeLiteEnabled: 1\n"), 1);
  EXPECT_EQ(CountLogLines("SERVER: " + name + ": rootBlk:" + std::to_string(gSeen.oldRoot) +
                          " for RefCntTree deleted.\n"),
            1);
  OnFiber([&] {
    KOLMRootUndoTreeKey key;
    KOLMRootUndoTreeVal val;
    EXPECT_EQ(FindOldTreeRecord(server(), &key, &val), TSK_NOT_FOUND);
    uint64_t count = 0;
    EXPECT_NE(KOLMGetRefCountMetaBlk(MetaPayload(server()), gSeen.oldRoot, &count, nullptr),
              TSK_OK);
    // The new tree is empty.
    KOLMPhysicalTxn ro(server(), false, KOLMDefaultPagesPerROTxn, true);
    EXPECT_NE(refTree()->rootBlock(), gSeen.oldRoot);
    EXPECT_EQ(refTree()->LookupRange(&ro, KOLMRefCountTreeKey::Make(0),
                                     KOLMRefCountTreeKey::Make(UINT64_MAX), nullptr, nullptr),
              TSK_NOT_FOUND);
  });

  // The next start finds no old tree.
  gSeen.steps.clear();
  Restart();
  EXPECT_TRUE(gSeen.steps.empty());
  EXPECT_EQ(CountLogLines("RefTreeLiteEnabled"), 1);
  EXPECT_EQ(CountLogLines("for RefCntTree deleted."), 1);
  EXPECT_EQ(server()->GetFeatureBits(), 1u);
}

// A store of three chunk stores keeps word 0 (with a warning) and no record;
// enabling the mode there sets the bit only while its tree is empty.
TEST_F(RefTreeUpgradeTest, OnlyASingleChunkStoreIsUpgraded) {
  KOLMParam param = SmallParam();
  param.oneGcs = false;
  CreateStore(param);
  LogCapture log;
  Restart();
  const std::string name = KOLMUUIDToString(uuid_);
  EXPECT_EQ(server()->GetFeatureBits(), 0u);
  EXPECT_EQ(CountLogLines("SERVER: " + name +
                          ": featureCompat: 0x0 not upgraded: not a single chunk store\n"),
            1);
  EXPECT_EQ(CountLogLines("RefTreeLiteEnabled"), 0);

  AddRefRecords(3);
  OnFiber([&] { EXPECT_EQ(server()->EnableFeatureSnapshotRefLite(), TSK_NOT_SUPPORTED); });
  EXPECT_EQ(server()->GetFeatureBits(), 0u);
  // The same store with its tree emptied again.
  OnFiber([&] {
    KOLMPhysicalTxn txn;
    ASSERT_EQ(server()->GetPhysicalLog()->Begin(&txn, 100), TSK_OK);
    EXPECT_EQ(refTree()->DeleteRange(&txn, KOLMRefCountTreeKey::Make(0),
                                     KOLMRefCountTreeKey::Make(UINT64_MAX)),
              TSK_OK);
    txn.Commit(false);
  });
  const uint64_t root = refTree()->rootBlock();
  OnFiber([&] { EXPECT_EQ(server()->EnableFeatureSnapshotRefLite(), TSK_OK); });
  EXPECT_EQ(server()->GetFeatureBits(), 1u);
  EXPECT_EQ(refTree()->rootBlock(), root);
  EXPECT_EQ(HeaderWord(KOLMChunkHeaderBlock::kFeatureCompatOffset), 1u);
  EXPECT_EQ(CountLogLines(name + ": RefTreeLiteEnabled: 1\n"), 1);
}

// Blocks shared through their counts (a snapshot or clone made in the
// counted mode) and snapshots keep the store in that mode: the lite tree
// would lose the counts and free a shared block at its first overwrite. Once
// nothing is shared the next start upgrades.
TEST_F(RefTreeUpgradeTest, SharedBlocksKeepTheCountedMode) {
  CreateStore();
  AddRefRecords(3);
  OnFiber([&] {
    KOLMPhysicalTxn txn;
    ASSERT_EQ(server()->GetPhysicalLog()->Begin(&txn, 100), TSK_OK);
    EXPECT_EQ(refTree()->InsertRange(&txn, KOLMRefCountTreeKey::Make(7),
                                     KOLMRefCountTreeVal::Make(4, 2)),
              TSK_OK);
    txn.Commit(false);
    EXPECT_EQ(server()->GetPhysicalLog()->FlushDrain(false), TSK_OK);
  });
  const uint64_t root = refTree()->rootBlock();
  LogCapture log;
  Restart();
  const std::string name = KOLMUUIDToString(uuid_);
  EXPECT_EQ(server()->GetFeatureBits(), 0u);
  EXPECT_EQ(HeaderWord(KOLMChunkHeaderBlock::kFeatureCompatOffset), 0u);
  EXPECT_EQ(refTree()->rootBlock(), root);
  EXPECT_EQ(CountLogLines("SERVER: " + name +
                          ": featureCompat: 0x0 not upgraded: 4 blocks have more than one "
                          "reference\n"),
            1);
  OnFiber([&] { EXPECT_EQ(server()->EnableFeatureSnapshotRefLite(), TSK_NOT_SUPPORTED); });

  OnFiber([&] {
    KOLMPhysicalTxn txn;
    ASSERT_EQ(server()->GetPhysicalLog()->Begin(&txn, 100), TSK_OK);
    EXPECT_EQ(refTree()->DeleteRange(&txn, KOLMRefCountTreeKey::Make(7),
                                     KOLMRefCountTreeKey::Make(11)),
              TSK_OK);
    txn.Commit(false);
    EXPECT_EQ(server()->GetPhysicalLog()->FlushDrain(false), TSK_OK);
  });
  // A snapshot shares the volume's tree nodes, whatever the counts say.
  const ZARNUUID volume = fstest::Uuid(7, 7);
  server()->SetHighestSnapId(volume, 1);
  OnFiber([&] { EXPECT_EQ(server()->EnableFeatureSnapshotRefLite(), TSK_NOT_SUPPORTED); });
  EXPECT_EQ(CountLogLines("SERVER: " + name + ": featureCompat: 0x0 not upgraded: a volume has "
                          "snapshots\n"),
            1);
  server()->SetHighestSnapId(volume, 0);
  Restart();
  EXPECT_EQ(server()->GetFeatureBits(), 1u);
  EXPECT_EQ(CountLogLines(name + ": RefTreeLiteEnabled: 1\n"), 1);
}

// Whichever step of the upgrade fails (every node allocation in turn, also
// after the record is in: "Failed at :413" of the new tree), the transaction
// is marked failed and nothing of it is durable: after the restart the
// header says 0, the old tree is the store's tree and no record names it.
TEST_F(RefTreeUpgradeTest, AFailedUpgradeKeepsNothingOfIt) {
  CreateStore();
  HoldUpgrades();
  (void)RootPath();
  AddRefRecords(5);
  const uint64_t live = refTree()->rootBlock();
  KOLMFaultInjector* injector = KOLMFaultInjector::GetProcessInjector();
  injector->SetEnabled(true);
  bool failedAfterTheRecord = false;
  TSK_ReturnStatus status = TSK_FAILURE;
  for (uint64_t pass = 0; pass < 32 && status != TSK_OK; pass++) {
    SCOPED_TRACE("allocations let through: " + std::to_string(pass));
    ASSERT_EQ(injector->Arm(BTREE_NODE_ALLOC, FAULT_INJECTION_TRANSIENT, TSK_NO_SPACE, pass),
              TSK_OK);
    LogCapture log;
    OnFiber([&] { status = server()->EnableFeatureSnapshotRefLite(); });
    injector->ClearAll();
    if (status == TSK_OK) {
      break;
    }
    EXPECT_EQ(server()->GetFeatureBits(), 0u);
    if (CountLogLines("Create new RefTree failed.") == 1) {
      EXPECT_FALSE(server()->IsHealthy());
    }
    failedAfterTheRecord |= CountLogLines(": Failed at :413 ") == 1;
    StopServer();
    EXPECT_EQ(HeaderWord(KOLMChunkHeaderBlock::kFeatureCompatOffset), 0u);
    Restart();
    EXPECT_EQ(server()->GetFeatureBits(), 0u);
    EXPECT_EQ(refTree()->rootBlock(), live);
    OnFiber([&] {
      KOLMRootUndoTreeKey key;
      KOLMRootUndoTreeVal val;
      EXPECT_EQ(FindOldTreeRecord(server(), &key, &val), TSK_NOT_FOUND);
    });
  }
  EXPECT_TRUE(failedAfterTheRecord);
  // Once nothing fails the upgrade goes through.
  ASSERT_EQ(status, TSK_OK);
  EXPECT_EQ(server()->GetFeatureBits(), 1u);
  EXPECT_EQ(HeaderWord(KOLMChunkHeaderBlock::kFeatureCompatOffset), 1u);
}

// After the first commit of a deletion a key's deletion fails: the
// transaction is marked failed and the record kept; after the restart the
// keys of that commit stay deleted and the next call deletes the rest.
void FailAfterFirstCommit(KOLMServer*, Step step, uint64_t deleted) {
  gSeen.steps.emplace_back(step, deleted);
  if (step == Step::kOldTreeCommitted) {
    KOLMFaultInjector::GetProcessInjector()->Arm(BTREE_CACHE_GET, FAULT_INJECTION_PERMANENT,
                                                 TSK_IO_ERROR);
  }
}

TEST_F(RefTreeUpgradeTest, AFailedDeletionKeepsTheRecord) {
  CreateStore();
  HoldUpgrades();
  AddRefRecords(1500);
  const uint64_t old = refTree()->rootBlock();
  OffTheHost();
  KOLMFaultInjector* injector = KOLMFaultInjector::GetProcessInjector();
  injector->SetEnabled(true);
  KOLMSetRefTreeUpgradeHook(&FailAfterFirstCommit);
  LogCapture log;
  OnFiber([&] { EXPECT_EQ(server()->FeatureUpgrade(), TSK_OK); });
  injector->ClearAll();
  const std::string name = KOLMUUIDToString(uuid_);
  EXPECT_EQ(CountLogLines("SERVER: " + name + ": refCntTree delete failed: "), 1);
  EXPECT_EQ(CountLogLines("for RefCntTree deleted."), 0);
  EXPECT_FALSE(server()->IsHealthy());
  StopServer();

  // The restart finds the record and deletes what the first commit left.
  gSeen.steps.clear();
  KOLMSetRefTreeUpgradeHook(&Record);
  Restart();
  OnFiber([&] {
    KOLMRootUndoTreeKey key;
    KOLMRootUndoTreeVal val;
    EXPECT_EQ(FindOldTreeRecord(server(), &key, &val), TSK_NOT_FOUND);
  });
  // Only the keys after the first commit were left.
  ASSERT_FALSE(gSeen.steps.empty());
  EXPECT_EQ(gSeen.steps.back(), std::make_pair(Step::kOldTreeDeleted, uint64_t{1500 - 1001}));
  EXPECT_EQ(CountLogLines("SERVER: " + name + ": rootBlk:" + std::to_string(old) +
                          " for RefCntTree deleted.\n"),
            1);
}

// Snapshots and the formatter's question: off the host always; on it the
// latch, the bit and the snapshot-disabled flag decide, and the cluster's
// version cannot be read here (discovery "not found").
TEST_F(RefTreeUpgradeTest, SnapshotSwitchAndRefLiteQuestionOnAndOffTheHost) {
  KOLMServer off(nullptr, KOLMParam(), fstest::Uuid(1, 2));
  EXPECT_TRUE(off.IsSnapshotEnabled());
  bool enabled = false;
  EXPECT_EQ(off.GetRefliteEnableStatus(&enabled), TSK_OK);
  EXPECT_TRUE(enabled);

  HostType_SetOSIsTSKForTest(true);
  KOLMServer a(nullptr, KOLMParam(), fstest::Uuid(3, 4));
  KOLMServer b(nullptr, KOLMParam(), fstest::Uuid(5, 6));
  enabled = false;
  EXPECT_EQ(a.GetRefliteEnableStatus(&enabled), TSK_NOT_FOUND);
  EXPECT_TRUE(enabled);
  EXPECT_FALSE(a.IsSnapshotEnabled());
  a.SetSnapshotDisabled(false);
  EXPECT_TRUE(a.IsSnapshotEnabled());
  a.SetSnapshotDisabled(true);
  EXPECT_FALSE(b.IsSnapshotEnabled());
  // One server with bit 0 latches every server of the process.
  a.SetCachedFeatureBits(KOLMFeatureRefTreeLite);
  EXPECT_TRUE(a.IsSnapshotEnabled());
  EXPECT_TRUE(b.IsSnapshotEnabled());
  // On the host the upgrade needs the cluster's version: its failure is returned.
  EXPECT_EQ(b.FeatureUpgrade(), TSK_NOT_FOUND);
  EXPECT_EQ(b.GetFeatureBits(), 0u);
}

// ---- a process killed inside the upgrade ----

constexpr const char* kChildEnv = "KOLM_REF_TREE_UPGRADE_CHILD";
Step gKillAt = Step::kRefTreeReplaced;

void KillAt(KOLMServer*, Step step, uint64_t) {
  if (step == gKillAt) {
    kill(getpid(), SIGKILL);
  }
}

const char* StepName(Step step) {
  switch (step) {
    case Step::kRefTreeReplaced:
      return "TreeReplaced";
    case Step::kUpgradeCommitted:
      return "UpgradeCommitted";
    case Step::kOldTreeCommitted:
      return "DeletionCommitted";
    case Step::kOldTreeDeleted:
      return "OldTreeDeleted";
  }
  return "?";
}

class UpgradeCrashBase : public ReopenFixture<FileTest> {
 protected:
  void SetUp() override {
    if (crashchild::IsChild(kChildEnv)) {
      LLogTest::SetUp();  // the child opens the parent's store
      return;
    }
    FileTest::SetUp();
  }
  void TearDown() override {
    KOLMSetRefTreeUpgradeHook(nullptr);
    if (started_) {
      EXPECT_EQ(CloseExisting(), TSK_OK);
    }
    FileTest::TearDown();
  }
};

class UpgradeCrashChild : public UpgradeCrashBase {};

// Only ever run by the parent below, in a process of its own: the store's
// start and upgrade until the hook kills the process at its step.
TEST_F(UpgradeCrashChild, DISABLED_Child) {
  std::string dir;
  ZARNUUID uuid;
  int step = 0;
  crashchild::Fields(kChildEnv) >> dir >> uuid >> step;
  gKillAt = static_cast<Step>(step);
  KOLMSetRefTreeUpgradeHook(&KillAt);
  ASSERT_EQ(OpenExisting(dir, uuid), TSK_OK);
  OnFiber([&] { server()->FeatureUpgrade(); });
  _exit(KOLMCrashPointExitStatus);
}

class UpgradeCrashTest : public UpgradeCrashBase, public ::testing::WithParamInterface<Step> {
 protected:
  // Every file as written, and the feature bits on disk and in memory.
  void ExpectFilesAndUpgrade() {
    for (const auto& [obj, bytes] : model_) {
      EXPECT_EQ(ReadAll(obj), bytes) << "file " << obj;
    }
    EXPECT_EQ(server()->GetFeatureBits(), 1u);
    OnFiber([&] {
      KOLMRootUndoTreeKey key;
      KOLMRootUndoTreeVal val;
      EXPECT_EQ(FindOldTreeRecord(server(), &key, &val), TSK_NOT_FOUND);
    });
  }
};

// kill -9 inside the upgrade's transaction, after its commit, and after the
// deletion's first commit: the restart opens the store, the upgrade ends
// there once (one deletion line in all), the files read back, and a further
// restart has nothing left to do.
TEST_P(UpgradeCrashTest, ARestartEndsTheUpgradeOnce) {
  const uint64_t a = NewFile("a");
  const uint64_t b = NewFile("b");
  ASSERT_EQ(Write(a, 0, Pattern(3 * kBlk + 100, 1)), TSK_OK);
  ASSERT_EQ(Write(b, 5000, Pattern(20000, 2)), TSK_OK);
  // An old tree with more keys than one deletion transaction takes.
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] {
    status = llog()->Flush(false, true);
    for (uint64_t done = 0; done < 1500 && status == TSK_OK;) {
      KOLMPhysicalTxn txn;
      status = server()->GetPhysicalLog()->Begin(&txn, 100);
      for (int i = 0; i < 200 && done < 1500 && status == TSK_OK; i++, done++) {
        status = refTree()->InsertRange(&txn, KOLMRefCountTreeKey::Make((1u << 20) + 2 * done),
                                        KOLMRefCountTreeVal::Make(1, 1));
      }
      txn.Commit(false);
    }
  });
  ASSERT_EQ(status, TSK_OK);
  const std::string dir = dir_.path();
  const ZARNUUID uuid = server()->GetUUID();
  const std::string name = KOLMUUIDToString(uuid);
  Shutdown();

  EXPECT_EQ(RunTestChild("UpgradeCrashChild.DISABLED_Child",
                         crashchild::Env(kChildEnv, dir, uuid, static_cast<int>(GetParam())),
                         dir_.File("child.log")),
            -1);

  LogCapture log;
  ASSERT_EQ(OpenExisting(dir, uuid), TSK_OK);
  OnFiber([&] { EXPECT_EQ(server()->FeatureUpgrade(), TSK_OK); });
  ExpectFilesAndUpgrade();
  EXPECT_EQ(CountLogLines("for RefCntTree deleted."), 1);
  const int enabled = CountLogLines(name + ": RefTreeLiteEnabled: 1\n");
  // The child's upgrade counts as done once its commit became durable.
  if (GetParam() == Step::kRefTreeReplaced) {
    EXPECT_EQ(enabled, 1);
  } else if (GetParam() == Step::kOldTreeCommitted) {
    EXPECT_EQ(enabled, 0);
  }
  const std::vector<std::string> findings = CheckStore();
  EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
  ASSERT_EQ(CloseExisting(), TSK_OK);

  ASSERT_EQ(OpenExisting(dir, uuid), TSK_OK);
  OnFiber([&] { EXPECT_EQ(server()->FeatureUpgrade(), TSK_OK); });
  ExpectFilesAndUpgrade();
  EXPECT_EQ(CountLogLines("for RefCntTree deleted."), 1);
  EXPECT_EQ(CountLogLines("RefTreeLiteEnabled"), enabled);
}

INSTANTIATE_TEST_SUITE_P(Steps, UpgradeCrashTest,
                         ::testing::Values(Step::kRefTreeReplaced, Step::kUpgradeCommitted,
                                           Step::kOldTreeCommitted),
                         [](const ::testing::TestParamInfo<Step>& info) {
                           return std::string(StepName(info.param));
                         });

}  // namespace
