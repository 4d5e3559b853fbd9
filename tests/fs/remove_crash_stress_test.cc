// Crashes during the removal of a file that takes several rounds: a process
// killed with SIGKILL between rounds or at a random moment, and a power cut
// that drops every write not yet synced, between rounds or inside one. After
// the restart no client-visible name shows the file (or, when the removal
// had not begun, the file is whole), the store check is clean, and the
// collector's call finishes the removal with the snapshot's counts right.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kolm/fs/remove.h"
#include "tests/fs/fragmented_file.h"
#include "tests/storage/power_loss_be.h"
#include "tests/storage/store_layout.h"
#include "tests/support/crash_child.h"

namespace {

using Session = KOLMLogical::Session;

constexpr const char* kChildEnv = "KOLM_REMOVE_CRASH_CHILD";
constexpr uint64_t kExtents = 10000;

// What a round hook does: kill the process or cut the power at a round, else go on.
struct CrashPlan {
  uint32_t killAt = 0;
  uint32_t cutAt = 0;
  KOLMTestPowerLossBE* be = nullptr;
};
CrashPlan gPlan;

bool CrashAtRound(uint64_t, uint32_t round) {
  if (gPlan.killAt != 0 && round == gPlan.killAt) {
    kill(getpid(), SIGKILL);
  }
  if (gPlan.cutAt != 0 && round == gPlan.cutAt) {
    gPlan.be->Cut();
    return false;
  }
  return true;
}

class RemoveCrashTest : public ReopenFixture<FragmentedFileTest> {
 protected:
  void SetUp() override {
    if (crashchild::IsChild(kChildEnv)) {
      LLogTest::SetUp();  // the child opens the parent's store
      return;
    }
    FragmentedFileTest::SetUp();
  }

  void TearDown() override {
    KOLMSetDeleteFileRoundHook(nullptr);
    gPlan = CrashPlan();
    if (started_) {
      // The store check of the reopened store, then its stop.
      if (!HasFatalFailure()) {
        const std::vector<std::string> findings = CheckStore();
        EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
      }
      Close();
    }
    checkStore_ = false;
    FragmentedFileTest::TearDown();
  }

  // The server of the store in `dir` started by a fresh manager, so that what another
  // process or a power cut left is read from the files; `be` (owned by the server)
  // replaces the file back end.
  TSK_ReturnStatus Reopen(const std::string& dir, const ZARNUUID& uuid,
                          KOLMObjStoreBackend::FileBE* be = nullptr) {
    ReopenOptions options;
    options.be = be;
    return OpenExisting(dir, uuid, options);
  }
  // Stops what Reopen started and ends the manager.
  void Close() { EXPECT_EQ(CloseExisting(), TSK_OK); }

  // The file "big" of kExtents extents in the root, and the snapshot's counts with it.
  void MakeBig(uint64_t* id) {
    *id = MakeFragmentedFile(KOLM_ROOT_OBJ_ID, "big", kExtents);
    ASSERT_NE(*id, 0u);
    used_ = UsedBlocks();
    uint64_t next = 0;
    SnapCounters(0, &objs_, &next);
  }
  // The test's store with the file made, stopped cleanly; its directory and UUID.
  void PrepareFile(uint64_t* id) {
    MakeBig(id);
    storeDir_ = dir_.path();
    storeUUID_ = server()->GetUUID();
    Shutdown();
  }

  // The file's state after a crash: either the removal had not begun (the name and all
  // blocks there), or the name is gone and the file is in "unlinked" with the blocks of
  // the committed rounds released, or it is gone; the snapshot's counts agree.
  void CheckAfterCrash(uint64_t id, bool mayBeUntouched) {
    const uint64_t named = Lookup(KOLM_ROOT_OBJ_ID, "big");
    KOLMFileSysTreeValStat st;
    const TSK_ReturnStatus stat = GetStat(id, &st);
    uint64_t objs = 0, next = 0;
    SnapCounters(0, &objs, &next);
    if (named != 0) {
      EXPECT_TRUE(mayBeUntouched) << "the name survived a crash between rounds";
      EXPECT_EQ(named, id);
      ASSERT_EQ(stat, TSK_OK);
      EXPECT_EQ(st.blocks, kExtents);
      EXPECT_EQ(UsedBlocks(), used_);
      EXPECT_EQ(objs, objs_);
      return;
    }
    if (stat == TSK_NOT_FOUND) {
      EXPECT_EQ(Lookup(KOLM_UNLINKED_DIR_OBJ_ID, std::to_string(id)), 0u);
      EXPECT_EQ(UsedBlocks(), used_ - kExtents);
      EXPECT_EQ(objs, objs_ - 1);
      return;
    }
    ASSERT_EQ(stat, TSK_OK);
    EXPECT_EQ(Lookup(KOLM_UNLINKED_DIR_OBJ_ID, std::to_string(id)), id);
    EXPECT_NE(st.statFlags & KOLMFileSysTreeValStat::kUnlinked, 0);
    EXPECT_EQ(st.nlink, 1u);
    EXPECT_EQ(UsedBlocks(), used_ - (kExtents - st.blocks));
    EXPECT_EQ(objs, objs_);
  }

  // Ends the removal as the collector would and checks the snapshot's counts.
  void FinishRemoval(uint64_t id) {
    if (Lookup(KOLM_ROOT_OBJ_ID, "big") == id) {
      OnFiber([&] {
        EXPECT_EQ(KOLMDeleteFile(server(), volume_, 0, KOLM_ROOT_OBJ_ID, id, "big", false), TSK_OK);
      });
    } else if (Lookup(KOLM_UNLINKED_DIR_OBJ_ID, std::to_string(id)) == id) {
      OnFiber([&] { EXPECT_EQ(KOLM_DeleteUnlinkedFile(server(), volume_, 0, id), TSK_OK); });
    }
    KOLMFileSysTreeValStat st;
    EXPECT_EQ(GetStat(id, &st), TSK_NOT_FOUND);
    EXPECT_EQ(UsedBlocks(), used_ - kExtents);
    uint64_t objs = 0, next = 0;
    SnapCounters(0, &objs, &next);
    EXPECT_EQ(objs, objs_ - 1);
  }

  struct ChildArgs {
    std::string dir;
    ZARNUUID uuid;
    uint64_t objId = 0;
    uint32_t killAt = 0;  // 0: killed after delayUs instead
    uint64_t delayUs = 0;
  };
  static std::string Encode(const ChildArgs& a) {
    return crashchild::Env(kChildEnv, a.dir, a.uuid, a.objId, a.killAt, a.delayUs);
  }
  static ChildArgs Decode() {
    ChildArgs a;
    crashchild::Fields(kChildEnv) >> a.dir >> a.uuid >> a.objId >> a.killAt >> a.delayUs;
    return a;
  }
  int RunChild(const ChildArgs& args, const std::string& log) {
    return RunTestChild("RemoveCrashTest.DISABLED_RemoveChild", Encode(args), dir_.File(log));
  }

  std::string storeDir_;
  ZARNUUID storeUUID_;
  uint64_t used_ = 0;
  uint64_t objs_ = 0;
};

// The parent's store, where the removal of the file runs until the process is killed: at
// the hook of round killAt, or after delayUs. A removal that ends first exits with the
// crash-point status.
TEST_F(RemoveCrashTest, DISABLED_RemoveChild) {
  const ChildArgs a = Decode();
  ASSERT_EQ(Reopen(a.dir, a.uuid), TSK_OK);
  std::thread killer;
  if (a.killAt != 0) {
    gPlan.killAt = a.killAt;
    KOLMSetDeleteFileRoundHook(&CrashAtRound);
  } else {
    killer = crashchild::KillAfter(a.delayUs);
  }
  const bool unlinked = Lookup(KOLM_ROOT_OBJ_ID, "big") != a.objId;
  OnFiber([&] {
    if (unlinked) {
      KOLM_DeleteUnlinkedFile(server(), volume_, 0, a.objId);
    } else {
      KOLMDeleteFile(server(), volume_, 0, KOLM_ROOT_OBJ_ID, a.objId, "big", false);
    }
  });
  _exit(KOLMCrashPointExitStatus);
}

// kill -9 right after the parking round and after a round of released blocks: no name is
// left but the one in "unlinked", and the store is consistent each time.
TEST_F(RemoveCrashTest, AKillBetweenRoundsLeavesNoName) {
  uint64_t id = 0;
  PrepareFile(&id);
  uint64_t blocks = kExtents + 1;
  for (uint32_t killAt : {1u, 2u}) {
    SCOPED_TRACE("killed at round " + std::to_string(killAt));
    ChildArgs args{storeDir_, storeUUID_, id, killAt, 0};
    EXPECT_EQ(RunChild(args, "kill-" + std::to_string(blocks) + ".log"), -1);
    ASSERT_EQ(Reopen(storeDir_, storeUUID_), TSK_OK);
    CheckAfterCrash(id, false);
    KOLMFileSysTreeValStat st;
    ASSERT_EQ(GetStat(id, &st), TSK_OK);
    EXPECT_LT(st.blocks, blocks);  // every round released some, and they stayed released
    blocks = st.blocks;
    const std::vector<std::string> findings = CheckStore();
    EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
    Close();
  }
  ASSERT_EQ(Reopen(storeDir_, storeUUID_), TSK_OK);
  FinishRemoval(id);
}

// kill -9 at random moments of the removal: the file is whole under its name, or in
// "unlinked" only, or gone (and then a new one is made for the next kill).
TEST_F(RemoveCrashTest, AKillAtARandomMomentLeavesTheFileWholeOrUnnamed) {
  uint64_t id = 0;
  PrepareFile(&id);
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  for (int i = 0; i < 8; i++) {
    // The child's removal takes some 100 ms once its store is open.
    const uint64_t delay = rng() % 150000;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", killed after " + std::to_string(delay) +
                 " us");
    ChildArgs args{storeDir_, storeUUID_, id, 0, delay};
    const int status = RunChild(args, "random-" + std::to_string(i) + ".log");
    EXPECT_TRUE(status == -1 || status == KOLMCrashPointExitStatus) << status;
    ASSERT_EQ(Reopen(storeDir_, storeUUID_), TSK_OK);
    CheckAfterCrash(id, true);
    const std::vector<std::string> findings = CheckStore();
    EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
    KOLMFileSysTreeValStat st;
    if (GetStat(id, &st) == TSK_NOT_FOUND) {
      MakeBig(&id);
    }
    Close();
  }
  ASSERT_EQ(Reopen(storeDir_, storeUUID_), TSK_OK);
  FinishRemoval(id);
}

// A power cut between rounds, and inside a round: after the restart what the committed
// rounds did is there and nothing of the cut one.
TEST_F(RemoveCrashTest, APowerCutLeavesNoNameAndACleanStore) {
  uint64_t id = 0;
  PrepareFile(&id);
  struct Case {
    uint32_t cutAt;   // at the hook of this round
    uint64_t cutOps;  // or before this many I/Os of the removal (0: none)
  };
  std::mt19937 rng(4711);
  const Case kCases[] = {{1, 0}, {0, 1 + rng() % 6}, {1, 0}, {0, 1 + rng() % 6}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("cut at round " + std::to_string(c.cutAt) + " / op " + std::to_string(c.cutOps));
    auto* be = new KOLMTestPowerLossBE();
    ASSERT_EQ(Reopen(storeDir_, storeUUID_, be), TSK_OK);
    const bool named = Lookup(KOLM_ROOT_OBJ_ID, "big") == id;
    gPlan.be = be;
    gPlan.cutAt = c.cutAt;
    KOLMSetDeleteFileRoundHook(&CrashAtRound);
    if (c.cutOps != 0) {
      be->CutBeforeOp(c.cutOps);
    }
    OnFiber([&] {
      const TSK_ReturnStatus st =
          named ? KOLMDeleteFile(server(), volume_, 0, KOLM_ROOT_OBJ_ID, id, "big", false)
                : KOLM_DeleteUnlinkedFile(server(), volume_, 0, id);
      // Parking is a round with more to do, so its hook cuts; later ones may come too late.
      if (c.cutAt != 0 && named) {
        EXPECT_EQ(st, TSK_LIMIT_EXCEEDED);
      }
    });
    KOLMSetDeleteFileRoundHook(nullptr);
    OnFiber([&] { server_->SoftCrashStop(); });  // fails: no power
    started_ = false;
    be->Restore();  // the server owns the back end: before it goes
    Shutdown();
    ASSERT_EQ(Reopen(storeDir_, storeUUID_), TSK_OK);
    CheckAfterCrash(id, named && c.cutOps != 0);
    const std::vector<std::string> findings = CheckStore();
    EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(findings);
    Close();
  }
  ASSERT_EQ(Reopen(storeDir_, storeUUID_), TSK_OK);
  FinishRemoval(id);
}

}  // namespace
