// Crashes of the clone-difference import and export. A child process imports
// an archive of some 3,000 entries into a clone of its `from` snapshot and is
// killed with SIGKILL at a drawn moment, or ends at the import's crash points;
// a power cut (a back end that loses every unsynced write) falls inside an
// import in-process. After each restart the target reads wholly as `from` or
// wholly as `to`, no staging volume is left, the store check is clean and the
// archive reads byte for byte as written. A child killed inside an export of
// the same difference leaves the whole archive or none (missing or empty),
// and an empty one is refused by the import.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/runtime/fiber.h"
#include "kolm/volume/archive.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_model.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/storage/power_loss_be.h"
#include "tests/storage/store_layout.h"
#include "tests/support/crash_child.h"
#include "tests/volume/archive_fixture.h"
#include "tests/volume/fs_model_handle.h"

namespace {

using namespace archivetest;  // NOLINT: the fixture's helpers
using fsmodel::OpKind;

constexpr const char* kChildEnv = "KOLM_ARCHIVE_CRASH_CHILD";
constexpr const char* kArchive = "delta";

// The difference: 50 files of `from` overwritten, cut, removed or kept; 500
// new ones in 20 directories (embedded, one extent of 16 blocks, three
// extents with holes between, empty), some with attributes and hard links.
// No symbolic links: the model's dump reads a link's target as a counted
// read of the live volume, which the store check then finds extra.
constexpr int kBaseFiles = 50;
constexpr int kNewFiles = 500;

std::string Bytes(uint64_t len, uint64_t seed) {
  std::string s(len, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (uint64_t i = 0; i < len; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x | 1);
  }
  return s;
}

class ArchiveCrashTest : public ReopenFixture<ArchiveFixture> {
 protected:
  void SetUp() override {
    if (crashchild::IsChild(kChildEnv)) {
      LLogTest::SetUp();  // the child opens the parent's store
      return;
    }
    ArchiveFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_NO_FATAL_FAILURE(BuildDifference());
    const auto exportStart = std::chrono::steady_clock::now();
    ASSERT_EQ(Export(kArchive, s1_, s2_), TSK_OK);
    exportUs_ = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - exportStart)
                                          .count());
    archiveId_ = Lookup(kArchive);
    ASSERT_NE(archiveId_, 0u);
    const Read r = ReadArchive(archiveId_);
    ASSERT_EQ(r.check, TSK_OK) << r.reason;
    archive_ = r.bytes;
    entries_ = r.contents.entries.size();
    oldTree_ = DumpOf(vol_, s1_);
    newTree_ = DumpOf(vol_, s2_);
    ASSERT_NE(oldTree_, newTree_);

    // One import run whole: it works, and how long it takes bounds the kills.
    const ZARNUUID probe = CloneOf(s1_, "probe");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Import(probe), TSK_OK);
    importUs_ = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    ASSERT_EQ(DumpOf(probe, 0), newTree_);
    EXPECT_EQ(JoinFindings(CheckStore()), "");
    ASSERT_EQ(Fiber([&] { return lib_->Delete(probe, ZARNUUID{}, false, 0xffff); }), TSK_OK);
    std::cout << entries_ << " entries, " << archive_.size() << " bytes; the export takes "
              << exportUs_ / 1000 << " ms, an import " << importUs_ / 1000 << " ms\n"
              << std::flush;

    storeDir_ = dir_.path();
    storeUUID_ = uuid_;
    OnFiber([&] {
      CloseHandles();
      server()->CloseVolume();
    });
    Shutdown();  // written back; nothing of the store stays open here
    FreshRuntime();
  }

  void TearDown() override {
    if (started_) {
      OnFiber([&] {
        CloseHandles();
        server()->CloseVolume();
      });
      CloseExisting();
    }
    lib_ = nullptr;  // the store is closed: nothing for the registry fixture to close
    ArchiveFixture::TearDown();
  }

  void BuildDifference() {
    Do(OpKind::kMkdir, "base");
    for (int i = 0; i < kBaseFiles; i++) {
      const std::string p = "base/b" + std::to_string(i);
      Do(OpKind::kCreate, p);
      Write(p, 0, Bytes(3 * kBlk, 1000 + i));
    }
    s1_ = Snap("s1");
    for (int i = 0; i < kBaseFiles; i++) {
      const std::string p = "base/b" + std::to_string(i);
      switch (i % 4) {
        case 0:
          Do(OpKind::kUnlink, p);
          break;
        case 1:
          Write(p, kBlk + 10, Bytes(kBlk, 2000 + i));
          break;
        case 2:
          Truncate(p, kBlk + 5);
          break;
        default:
          break;
      }
    }
    for (int d = 0; d < 20; d++) {
      Do(OpKind::kMkdir, "d" + std::to_string(d));
    }
    for (int i = 0; i < kNewFiles; i++) {
      const std::string p = "d" + std::to_string(i % 20) + "/f" + std::to_string(i);
      Do(OpKind::kCreate, p);
      switch (i % 4) {
        case 0:
          Write(p, 0, "embedded " + std::to_string(i));
          break;
        case 1:
          Write(p, 0, Bytes(16 * kBlk, i));
          break;
        case 2:
          for (uint64_t b : {0, 3, 7}) {
            Write(p, b * kBlk, Bytes(kBlk, i * 10 + b));
          }
          break;
        default:
          break;
      }
      if (i % 10 == 0) {
        Do(OpKind::kSetXattr, p, "user.n", "value " + std::to_string(i));
      }
      if (i % 15 == 0) {
        Do(OpKind::kLink, p, p + ".hard");
      }
    }
    s2_ = Snap("s2");
  }

  // The fixture ends the manager on manager 0 through KOLMFiber_RequestExit, whose flag
  // stays set: a fresh runtime for the next start.
  void FreshRuntime() {
    KOLMFiber_Exit();
    EXPECT_TRUE(KOLMFiber_Init(8, false, true, false));
  }
  // The store opened again, the fixture's handle on the live volume with it.
  TSK_ReturnStatus Reopen(KOLMObjStoreBackend::FileBE* be = nullptr,
                          KOLMCrashPoint point = KOLMCrashPoint_None) {
    ReopenOptions options;
    options.be = be;
    options.crashPoint = point;
    TSK_ReturnStatus status = OpenExisting(storeDir_, storeUUID_, options);
    if (status != TSK_OK) {
      return status;
    }
    lib_ = server()->GetVolLib();
    status = Open(vol_, 0, &h_);
    if (status == TSK_OK) {
      target_ = std::make_unique<fsmodel::HandleTarget>(&h_);
    }
    return status;
  }
  TSK_ReturnStatus CloseStore() {
    OnFiber([&] {
      CloseHandles();
      server()->CloseVolume();
    });
    const TSK_ReturnStatus status = CloseExisting();
    lib_ = nullptr;
    FreshRuntime();
    return status;
  }

  TSK_ReturnStatus Import(const ZARNUUID& target) {
    return Fiber([&] { return h_.ImportExoClone(archiveId_, {target, 0}); });
  }

  // After a restart: the target is `from` or `to` whole, nothing staged is
  // left, the store is clean and the archive is as written. Whether it is `to`.
  bool CheckTarget(const ZARNUUID& target, const std::string& when) {
    const fsmodel::Tree now = DumpOf(target, 0);
    const bool isNew = now == newTree_;
    EXPECT_TRUE(isNew || now == oldTree_)
        << when << ": the target is neither tree (" << now.size() << " names; from "
        << oldTree_.size() << ", to " << newTree_.size() << ")";
    EXPECT_EQ(StagingVolumes(), 0u) << when;
    EXPECT_EQ(JoinFindings(CheckStore()), "") << when;
    EXPECT_EQ(Lookup(kArchive), archiveId_) << when;
    const Read r = ReadArchive(archiveId_);
    EXPECT_EQ(r.check, TSK_OK) << when << ": " << r.reason;
    EXPECT_TRUE(r.bytes == archive_) << when << ": the archive changed";
    // The tree the import left is the source's, not a shadow of it.
    EXPECT_EQ(DumpOf(vol_, s2_), newTree_) << when;
    return isNew;
  }

  // One round in a child with the import of a fresh clone of `from`: killed
  // after `delayUs` (0: never) or ended at `point`. Whether the target ended
  // as `to`.
  bool ChildRound(const std::string& tag, uint64_t delayUs, KOLMCrashPoint point) {
    EXPECT_EQ(Reopen(), TSK_OK);
    const ZARNUUID target = CloneOf(s1_, "t" + tag);
    EXPECT_EQ(CloseStore(), TSK_OK);
    const int rc = RunTestChild("ArchiveCrashTest.DISABLED_ImportChild",
                                crashchild::Env(kChildEnv, storeDir_, storeUUID_, vol_, archiveId_,
                                                target, delayUs, static_cast<uint32_t>(point)),
                                scratch_.File("child-" + tag + ".log"));
    EXPECT_EQ(rc, point == KOLMCrashPoint_None ? -1 : KOLMCrashPointExitStatus) << tag;
    EXPECT_EQ(Reopen(), TSK_OK);
    const bool isNew = CheckTarget(target, tag);
    EXPECT_EQ(Fiber([&] { return lib_->Delete(target, ZARNUUID{}, false, 0xffff); }), TSK_OK);
    EXPECT_EQ(JoinFindings(CheckStore()), "") << tag << ": after the target's deletion";
    EXPECT_EQ(CloseStore(), TSK_OK);
    return isNew;
  }

  uint64_t s1_ = 0;
  uint64_t s2_ = 0;
  uint64_t archiveId_ = 0;
  size_t entries_ = 0;
  uint64_t importUs_ = 0;
  uint64_t exportUs_ = 0;
  std::string archive_;
  fsmodel::Tree oldTree_;
  fsmodel::Tree newTree_;
  std::string storeDir_;
  ZARNUUID storeUUID_;
  TempDir scratch_;
};

// The child of the import rounds: the import into the parent's clone, killed
// after the delay or ended by the armed crash point.
TEST_F(ArchiveCrashTest, DISABLED_ImportChild) {
  std::string dir;
  ZARNUUID uuid;
  ZARNUUID target;
  uint64_t delayUs = 0;
  uint32_t point = 0;
  crashchild::Fields(kChildEnv) >> dir >> uuid >> vol_ >> archiveId_ >> target >> delayUs >> point;
  storeDir_ = dir;
  storeUUID_ = uuid;
  ASSERT_EQ(Reopen(nullptr, static_cast<KOLMCrashPoint>(point)), TSK_OK);
  if (delayUs == 0) {
    // Ends at the crash point; an import that returns did not meet it.
    ADD_FAILURE() << "the import returned " << TSK_ReturnStatusToString(Import(target));
    _exit(1);
  }
  std::thread killer = crashchild::KillAfter(delayUs);
  const TSK_ReturnStatus status = Import(target);
  EXPECT_EQ(status, TSK_OK);
  killer.join();  // never returns: the process is killed
}

// The child of the export rounds: the export of s1 -> s2 into `name`, killed
// after the delay.
TEST_F(ArchiveCrashTest, DISABLED_ExportChild) {
  std::string dir;
  std::string name;
  ZARNUUID uuid;
  uint64_t delayUs = 0;
  crashchild::Fields(kChildEnv) >> dir >> uuid >> vol_ >> s1_ >> s2_ >> name >> delayUs;
  storeDir_ = dir;
  storeUUID_ = uuid;
  ASSERT_EQ(Reopen(), TSK_OK);
  std::thread killer = crashchild::KillAfter(delayUs);
  EXPECT_EQ(Export(name, s1_, s2_), TSK_OK);
  killer.join();  // never returns: the process is killed
}

// Ten killed imports in two tests of five (each well inside the test time
// limit in the sanitizer builds): rounds [first, first + 5).
class ArchiveCrashKillTest : public ArchiveCrashTest,
                             public ::testing::WithParamInterface<unsigned> {};

TEST_P(ArchiveCrashKillTest, AKillNineLeavesTheOldTreeOrTheNewOneWhole) {
  constexpr unsigned kRounds = 5;
  const unsigned first = GetParam();
  std::mt19937 rng(std::random_device{}());
  // The child's start comes before its timer; the kill falls inside the
  // import or a little after it.
  const uint64_t span = importUs_ * 6 / 5 + 1;
  unsigned news = 0;
  for (unsigned r = first; r < first + kRounds; r++) {
    const uint64_t delay = 1 + rng() % span;
    SCOPED_TRACE("round " + std::to_string(r) + ", killed after " + std::to_string(delay) + " us");
    news += ChildRound("kill" + std::to_string(r), delay, KOLMCrashPoint_None) ? 1 : 0;
    if (HasFailure()) {
      return;
    }
  }
  std::cout << news << " of " << kRounds << " targets ended as the new tree\n" << std::flush;
}

INSTANTIATE_TEST_SUITE_P(FirstRound, ArchiveCrashKillTest, ::testing::Values(0u, 5u));

TEST_F(ArchiveCrashTest, TheCrashPointsLeaveTheOldTreeThenTheNewOne) {
  struct Case {
    KOLMCrashPoint point;
    bool isNew;
  } cases[] = {
      {KOLMCrashPoint_ImportBatchCommitted, false},
      {KOLMCrashPoint_ImportSwapped, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("crash point " + std::to_string(c.point));
    EXPECT_EQ(ChildRound("point" + std::to_string(c.point), 0, c.point), c.isNew);
  }
}

TEST_F(ArchiveCrashTest, APowerCutLeavesTheOldTreeOrTheNewOneWhole) {
  constexpr unsigned kRounds = 3;
  std::mt19937 rng(7106);
  for (unsigned r = 0; r < kRounds; r++) {
    SCOPED_TRACE("round " + std::to_string(r));
    auto* be = new KOLMTestPowerLossBE();
    ASSERT_EQ(Reopen(be), TSK_OK);
    const ZARNUUID target = CloneOf(s1_, "p" + std::to_string(r));
    std::atomic<bool> done{false};
    TSK_ReturnStatus status = TSK_OK;
    bool ackedBeforeCut = false;
    const uint64_t delay = rng() % (importUs_ + 1);
    KOLMFiber* import = KOLMFiber_CreateOn(
        1,
        [&] {
          status = h_.ImportExoClone(archiveId_, {target, 0});
          done = true;
        },
        "archive-import");
    OnFiber([&] {
      KOLMFiber_Usleep(delay);
      ackedBeforeCut = done.load() && status == TSK_OK;
      be->Cut();
    });
    import->Join();
    OnFiber([&] {
      CloseHandles();
      server()->CloseVolume();
      server_->SoftCrashStop();  // fails: no power
    });
    started_ = false;
    be->Restore();  // the server owns the back end: before it goes
    CloseExisting();
    lib_ = nullptr;
    FreshRuntime();
    ASSERT_EQ(Reopen(), TSK_OK);
    const bool isNew = CheckTarget(target, "after the cut " + std::to_string(r));
    if (ackedBeforeCut) {
      EXPECT_TRUE(isNew) << "an acknowledged import was lost";
    }
    std::cout << "power cut " << r << " after " << delay / 1000 << " ms: import "
              << (done ? TSK_ReturnStatusToString(status) : "unfinished") << ", the target is "
              << (isNew ? "new" : "old") << "\n"
              << std::flush;
    ASSERT_EQ(CloseStore(), TSK_OK);
    if (HasFailure()) {
      return;
    }
  }
}

TEST_F(ArchiveCrashTest, AKilledExportLeavesTheWholeArchiveOrNone) {
  constexpr unsigned kRounds = 6;
  std::mt19937 rng(std::random_device{}());
  // The child's start comes before its timer; the kill falls inside the
  // export or a little after it.
  const uint64_t span = exportUs_ * 3 / 2 + 1;
  bool emptySeen = false;
  for (unsigned r = 0; r < kRounds; r++) {
    const uint64_t delay = 1 + rng() % span;
    const std::string name = "exp" + std::to_string(r);
    SCOPED_TRACE("round " + std::to_string(r) + ", killed after " + std::to_string(delay) + " us");
    EXPECT_EQ(
        RunTestChild("ArchiveCrashTest.DISABLED_ExportChild",
                     crashchild::Env(kChildEnv, storeDir_, storeUUID_, vol_, s1_, s2_, name, delay),
                     scratch_.File("export-" + std::to_string(r) + ".log")),
        -1);
    ASSERT_EQ(Reopen(), TSK_OK);
    const uint64_t id = Lookup(name);
    std::string state = "missing";
    if (id != 0) {
      const Read got = ReadArchive(id);
      if (got.bytes.empty()) {
        state = "empty";
        emptySeen = true;
        const ZARNUUID target = CloneOf(s1_, "e" + std::to_string(r));
        const fsmodel::Tree before = DumpOf(target, 0);
        EXPECT_EQ(Fiber([&] { return h_.ImportExoClone(id, {target, 0}); }), TSK_BAD_PARAM);
        EXPECT_EQ(DumpOf(target, 0), before);
        EXPECT_EQ(Fiber([&] { return lib_->Delete(target, ZARNUUID{}, false, 0xffff); }), TSK_OK);
      } else {
        state = "whole";
        EXPECT_EQ(got.check, TSK_OK) << got.bytes.size() << " bytes: " << got.reason;
        EXPECT_EQ(got.contents.entries.size(), entries_);
        EXPECT_EQ(got.bytes.size(), archive_.size());
      }
      Do(OpKind::kUnlink, name);
    }
    EXPECT_EQ(StagingVolumes(), 0u);
    EXPECT_EQ(JoinFindings(CheckStore()), "");
    std::cout << "export " << r << " killed after " << delay / 1000 << " ms: " << state << "\n"
              << std::flush;
    ASSERT_EQ(CloseStore(), TSK_OK);
    if (HasFailure()) {
      return;
    }
  }
  if (!emptySeen) {
    // No kill left an empty file: an empty one made here is refused the same.
    ASSERT_EQ(Reopen(), TSK_OK);
    Do(OpKind::kCreate, "empty");
    const ZARNUUID target = CloneOf(s1_, "empty");
    EXPECT_EQ(Fiber([&] {
                return h_.ImportExoClone(Lookup("empty"), {target, 0});
              }),
              TSK_BAD_PARAM);
    EXPECT_EQ(DumpOf(target, 0), oldTree_);
    ASSERT_EQ(CloseStore(), TSK_OK);
  }
}

}  // namespace
