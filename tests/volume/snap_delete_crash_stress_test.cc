// Crashes of a snapshot deletion run by the volume's deletion manager: a
// power cut (a back end that loses every unsynced write) at a back-end
// operation drawn from a fixed seed, and each of the deletion's crash points
// (after a batch's commit, before and after the catalogue's delete) armed in
// a child process, for a queued deletion and for one run on the caller's
// fiber. After reopening, the deletion resumes and ends, the live files and
// the newer snapshot read back, the store check with nothing forgiven is
// clean, and the data store's free count is exactly what it was plus the
// blocks the snapshot alone held: none leaked, none freed twice. A volume
// deletion cut after a batch of its blocks is ended by the restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/mgmt_vol.h"
#include "kolm/fs/node.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/runtime/fiber.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/volume/snap_delete_engine.h"
#include "kolm/volume/snap_delete_mgr.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/vol_locator.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_check.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/storage/power_loss_be.h"
#include "tests/storage/store_layout.h"
#include "tests/support/crash_child.h"

namespace {

using Session = KOLMLogical::Session;
using SnapInfo = KOLMVolSnapTreeValSnapInfo;

constexpr const char* kChildEnv = "KOLM_SNAPDEL_CRASH_CHILD";
constexpr uint64_t kBlk = 4096;
// 16 files of 64 blocks, written one block of each file in turn: 1024
// one-block extents, 342 batches of the engine.
constexpr unsigned kFiles = 16;
constexpr uint64_t kFileBlocks = 64;
constexpr uint64_t kBlocks = kFiles * kFileBlocks;

// Block `blk` of file `file` at `version`; every 8-byte word differs.
void FillBlock(uint64_t version, unsigned file, uint64_t blk, char* out) {
  uint64_t x = (version << 48) ^ (static_cast<uint64_t>(file) << 32) ^ blk ^ 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < kBlk; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    memcpy(out + i, &x, 8);
  }
}

std::string FileName(unsigned i) { return "f" + std::to_string(i); }

// A block-aligned buffer of one block.
struct AlignedBlock {
  AlignedBlock() : p(static_cast<char*>(aligned_alloc(kBlk, kBlk))) {}
  ~AlignedBlock() { free(p); }
  char* p;
};

class SnapDeleteCrashTest : public ReopenFixture<FSTest> {
 protected:
  // The fixture volume is the store's management volume.
  SnapDeleteCrashTest() { useMgmtVolume_ = true; }

  void SetUp() override {
    if (crashchild::IsChild(kChildEnv)) {
      LLogTest::SetUp();  // the child opens the parent's store
      return;
    }
    FSTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    storeDir_ = dir_.path();
    storeUUID_ = uuid_;
    ASSERT_EQ(CloseStore(), TSK_OK);  // written back; nothing of the store stays open here
  }

  void TearDown() override {
    if (started_) {
      CloseStore();
    }
    FSTest::TearDown();
  }

  // CloseExisting, then a fresh fiber runtime: the fixture ends the manager
  // on manager 0 through KOLMFiber_RequestExit, whose flag stays set, and
  // every deletion manager started after it would stop at once.
  TSK_ReturnStatus CloseStore() {
    const TSK_ReturnStatus status = CloseExisting();
    KOLMFiber_Exit();
    EXPECT_TRUE(KOLMFiber_Init(8, false, true, false));
    return status;
  }

  TSK_ReturnStatus Open(KOLMObjStoreBackend::FileBE* be = nullptr,
                        KOLMCrashPoint point = KOLMCrashPoint_None) {
    ReopenOptions options;
    options.be = be;
    options.crashPoint = point;
    TSK_ReturnStatus status = OpenExisting(storeDir_, storeUUID_, options);
    if (status == TSK_OK) {
      volume_ = server()->GetMgmtVolUUID();
      status = volume_.IsNone() ? TSK_FAILURE : TSK_OK;
    }
    return status;
  }

  // ---- the volume, its files and snapshots, through handles ----

  TSK_ReturnStatus WithHandle(uint64_t snapId,
                              const std::function<TSK_ReturnStatus(VolHandle&)>& fn) {
    return Fiber([&] {
      KOLMVolLocator locator;
      locator.volUUID = vol_;
      locator.snapId = static_cast<int64_t>(snapId);
      VolHandle h;
      TSK_ReturnStatus status = server()->GetVolLib()->Open(&locator, &h);
      if (status == TSK_OK) {
        status = fn(h);
        h.Close();
      }
      return status;
    });
  }
  // Every file at `version`, made at the first write; one block of each file
  // in turn, so that each block is an extent of its own.
  TSK_ReturnStatus WriteFiles(uint64_t version, bool create) {
    return WithHandle(0, [&](VolHandle& h) {
      std::vector<uint64_t> ids(kFiles);
      TSK_ReturnStatus status = TSK_OK;
      for (unsigned i = 0; status == TSK_OK && i < kFiles; i++) {
        uint64_t inode = 0;
        uint32_t qid = 0;
        status = create ? h.CreateFile(KOLM_ROOT_OBJ_ID, FileName(i).c_str(), 0, 0, 0644,
                                       ZARNUUID{}, false, 0xffff, &ids[i], &inode)
                        : h.Lookup(KOLM_ROOT_OBJ_ID, FileName(i).c_str(), ZARNUUID{}, false, 0xffff,
                                   &ids[i], &qid);
      }
      AlignedBlock block;
      for (uint64_t b = 0; status == TSK_OK && b < kFileBlocks; b++) {
        for (unsigned i = 0; status == TSK_OK && i < kFiles; i++) {
          FillBlock(version, i, b, block.p);
          KOLMFileIOInfo io;
          io.offset = b * kBlk;
          io.length = kBlk;
          io.buffer = block.p;
          status = h.Write(ids[i], &io, false, false);
        }
      }
      return status;
    });
  }
  // What of the files of `snapId` differs from `version`.
  std::vector<std::string> CheckFiles(uint64_t snapId, uint64_t version) {
    std::vector<std::string> bad;
    const TSK_ReturnStatus status = WithHandle(snapId, [&](VolHandle& h) {
      AlignedBlock got;
      std::string want(kBlk, '\0');
      TSK_ReturnStatus st = TSK_OK;
      for (unsigned i = 0; st == TSK_OK && i < kFiles; i++) {
        uint64_t id = 0;
        uint32_t qid = 0;
        st = h.Lookup(KOLM_ROOT_OBJ_ID, FileName(i).c_str(), ZARNUUID{}, false, 0xffff, &id, &qid);
        for (uint64_t b = 0; st == TSK_OK && b < kFileBlocks; b++) {
          KOLMFileIOInfo io;
          io.offset = b * kBlk;
          io.length = kBlk;
          io.buffer = got.p;
          uint64_t n = 0;
          st = h.Read(id, &io, &n, false, false, false);
          FillBlock(version, i, b, want.data());
          if (st == TSK_OK && (n != kBlk || memcmp(got.p, want.data(), kBlk) != 0)) {
            bad.push_back(FileName(i) + " block " + std::to_string(b) + " of ~" +
                          std::to_string(snapId));
          }
        }
      }
      return st;
    });
    if (status != TSK_OK) {
      bad.push_back(std::string("read ~") + std::to_string(snapId) + ": " +
                    TSK_ReturnStatusToString(status));
    }
    return bad;
  }
  TSK_ReturnStatus Snapshot(const std::string& name, uint64_t* snapId) {
    return WithHandle(0, [&](VolHandle& h) { return h.Snapshot(name, snapId); });
  }
  // The snapshot's record: TSK_NOT_FOUND once it is gone.
  TSK_ReturnStatus SnapRecord(uint64_t snapId, SnapInfo* info) {
    return Fiber([&] {
      Session s;
      TSK_ReturnStatus status =
          KOLMLogical::KOLMInitLogicalTxn(server()->GetLLog(), KOLMLogical::Op::FIND_VOLUME, &s, 0);
      if (status == TSK_OK) {
        status = KOLMVolSnapTreeNS::VolSnapView(&s).LookupSnapshot(vol_, snapId, info);
      }
      return s.End(status);
    });
  }
  // Waits until the volume's deletion manager has nothing left.
  bool WaitForIdleManager() {
    return WaitUntil([&] { return server()->GetSnapDeleteTasks(vol_).empty(); });
  }
  // The data blocks the header counts free, read right after an open (whose
  // start gave the log's reservations back).
  uint64_t FreeCount() {
    uint64_t free = 0;
    OnFiber([&] {
      KOLMChunkStore* store = nullptr;
      KOLMChunkHeaderBlock header;
      ASSERT_EQ(server()->FindDataChunkStore(0, &store), TSK_OK);
      EXPECT_EQ(store->GetChunkHeaderBlock(&header), TSK_OK);
      free = header.freeDataBlkCount;
    });
    return free;
  }
  void ExpectStrictlyClean(const std::string& when) {
    std::vector<std::string> findings;
    OnFiber([&] { findings = fstest::FSCheckStrict(server()); });
    EXPECT_TRUE(findings.empty()) << when << ":\n" << JoinFindings(findings);
  }

  // A round's snapshots: live files at 2r + 1, snapshot a, the files at
  // 2r + 2, snapshot b (newer, so a may be queued), then closed: a alone
  // holds its blocks.
  void Prepare(unsigned round, uint64_t* a, uint64_t* b) {
    ASSERT_EQ(Open(), TSK_OK);
    if (vol_.IsNone()) {
      KOLMVolumeConfig config;
      config.name = "crash";
      ASSERT_EQ(Fiber([&] { return server()->GetVolLib()->Create(config, &vol_); }), TSK_OK);
    }
    ASSERT_EQ(WriteFiles(2 * round + 1, round == 0), TSK_OK);
    ASSERT_EQ(Snapshot("a" + std::to_string(round), a), TSK_OK);
    ASSERT_EQ(WriteFiles(2 * round + 2, false), TSK_OK);
    ASSERT_EQ(Snapshot("b" + std::to_string(round), b), TSK_OK);
    ASSERT_EQ(CloseStore(), TSK_OK);
  }

  // The reopened store after the crash: the deletion of `a` resumes and ends
  // (or, never marked, is started now), the files read back, the check is
  // clean and, once the store was opened again, `a`'s blocks are free on top
  // of `freeBefore`; then `b` goes, as it came, with nothing freed.
  void FinishRound(unsigned round, uint64_t a, uint64_t b, uint64_t freeBefore) {
    ASSERT_EQ(Open(), TSK_OK);
    ASSERT_TRUE(WaitForIdleManager());
    SnapInfo info;
    TSK_ReturnStatus status = SnapRecord(a, &info);
    if (status == TSK_OK) {
      // Cut before its mark was kept: the snapshot is whole and unmarked.
      EXPECT_NE(info.state, SnapInfo::kStateDeletePending) << "marked, but not resumed";
      ASSERT_EQ(Fiber([&] {
                  return server()->InitiateSnapshotDeleteAsync(vol_, a, ZARNUUID{}, std::nullopt,
                                                               std::nullopt);
                }),
                TSK_OK);
      ASSERT_TRUE(WaitForIdleManager());
      status = SnapRecord(a, &info);
    }
    EXPECT_EQ(status, TSK_NOT_FOUND);
    EXPECT_EQ(SnapRecord(b, &info), TSK_OK);
    EXPECT_EQ(CheckFiles(0, 2 * round + 2), std::vector<std::string>{});
    EXPECT_EQ(CheckFiles(b, 2 * round + 2), std::vector<std::string>{});
    ExpectStrictlyClean("after the resumed deletion");
    ASSERT_EQ(CloseStore(), TSK_OK);
    ASSERT_EQ(Open(), TSK_OK);
    EXPECT_EQ(FreeCount(), freeBefore + kBlocks) << "the blocks only the snapshot held";
    ASSERT_EQ(Fiber([&] {
                return server()->GetVolLib()->DeleteSnapshot(vol_, b, ZARNUUID{}, false, 0xffff);
              }),
              TSK_OK);
    ASSERT_EQ(CloseStore(), TSK_OK);
    ASSERT_EQ(Open(), TSK_OK);
    EXPECT_EQ(FreeCount(), freeBefore + kBlocks) << "the newest shared every block";
    ExpectStrictlyClean("after the round");
    ASSERT_EQ(CloseStore(), TSK_OK);
  }
  uint64_t FreeAfterOpen() {
    EXPECT_EQ(Open(), TSK_OK);
    const uint64_t free = FreeCount();
    EXPECT_EQ(CloseStore(), TSK_OK);
    return free;
  }

  std::string storeDir_;
  ZARNUUID storeUUID_;
  ZARNUUID vol_;
  TempDir scratch_;
};

// A deletion of `a` (queued, or run here) with the crash point armed: the
// process ends at the point with status 42.
TEST_F(SnapDeleteCrashTest, DISABLED_DeletionChild) {
  std::string dir;
  ZARNUUID uuid;
  uint64_t a = 0;
  int point = 0;
  int queued = 0;
  crashchild::Fields(kChildEnv) >> dir >> uuid >> vol_ >> a >> point >> queued;
  storeDir_ = dir;
  storeUUID_ = uuid;
  ASSERT_EQ(Open(nullptr, static_cast<KOLMCrashPoint>(point)), TSK_OK);
  if (queued != 0) {
    ASSERT_EQ(Fiber([&] {
                return server()->InitiateSnapshotDeleteAsync(vol_, a, ZARNUUID{}, std::nullopt,
                                                             std::nullopt);
              }),
              TSK_OK);
    EXPECT_TRUE(WaitForIdleManager());
  } else {
    EXPECT_EQ(Fiber([&] {
                return server()->GetVolLib()->DeleteSnapshot(vol_, a, ZARNUUID{}, false, 0xffff);
              }),
              TSK_OK);
  }
  ADD_FAILURE() << "the deletion ended without reaching crash point " << point;
}

TEST_F(SnapDeleteCrashTest, EachCrashPointOfADeletionIsResumedToAnExactFreeCount) {
  struct Case {
    KOLMCrashPoint point;
    bool queued;
  };
  const Case kCases[] = {
      {KOLMCrashPoint_SnapDelBatchCommitted, true},  {KOLMCrashPoint_SnapDelBatchCommitted, false},
      {KOLMCrashPoint_SnapDelBeforeCatalogue, true}, {KOLMCrashPoint_SnapDelBeforeCatalogue, false},
      {KOLMCrashPoint_SnapDelAfterCatalogue, true},  {KOLMCrashPoint_SnapDelAfterCatalogue, false},
  };
  for (unsigned r = 0; r < std::size(kCases); r++) {
    const Case& c = kCases[r];
    SCOPED_TRACE("crash point " + std::to_string(c.point) + (c.queued ? ", queued" : ", direct"));
    uint64_t a = 0;
    uint64_t b = 0;
    ASSERT_NO_FATAL_FAILURE(Prepare(r, &a, &b));
    const uint64_t free = FreeAfterOpen();
    EXPECT_EQ(RunTestChild("SnapDeleteCrashTest.DISABLED_DeletionChild",
                           crashchild::Env(kChildEnv, storeDir_, storeUUID_, vol_, a,
                                           static_cast<int>(c.point), c.queued ? 1 : 0),
                           scratch_.File("child-" + std::to_string(r) + ".log")),
              KOLMCrashPointExitStatus);
    ASSERT_NO_FATAL_FAILURE(FinishRound(r, a, b, free));
    if (HasFailure()) {
      return;
    }
  }
}

// The deletion of the newest snapshot (which only a direct deletion may
// take) cut after its first batch: the restart takes it up again and ends it;
// the live files, which shared every block with it, keep them.
TEST_F(SnapDeleteCrashTest, ACrashedDeletionOfTheNewestSnapshotIsResumed) {
  uint64_t a = 0;
  uint64_t b = 0;
  ASSERT_NO_FATAL_FAILURE(Prepare(0, &a, &b));
  const uint64_t free = FreeAfterOpen();
  EXPECT_EQ(RunTestChild("SnapDeleteCrashTest.DISABLED_DeletionChild",
                         crashchild::Env(kChildEnv, storeDir_, storeUUID_, vol_, b,
                                         static_cast<int>(KOLMCrashPoint_SnapDelBatchCommitted), 0),
                         scratch_.File("child.log")),
            KOLMCrashPointExitStatus);
  const TSK_ReturnStatus opened = Open();
  ASSERT_EQ(opened, TSK_OK) << TSK_ReturnStatusToString(opened)
                            << ": the store does not start again";
  ASSERT_TRUE(WaitForIdleManager());
  SnapInfo info;
  EXPECT_EQ(SnapRecord(b, &info), TSK_NOT_FOUND);
  EXPECT_EQ(SnapRecord(a, &info), TSK_OK);
  EXPECT_EQ(CheckFiles(0, 2), std::vector<std::string>{});
  EXPECT_EQ(CheckFiles(a, 1), std::vector<std::string>{});
  ExpectStrictlyClean("after the resumed deletion");
  ASSERT_EQ(CloseStore(), TSK_OK);
  EXPECT_EQ(FreeAfterOpen(), free);
}

// The deletion of the volume, with the crash point armed.
TEST_F(SnapDeleteCrashTest, DISABLED_VolumeDeletionChild) {
  std::string dir;
  ZARNUUID uuid;
  int point = 0;
  crashchild::Fields(kChildEnv) >> dir >> uuid >> vol_ >> point;
  storeDir_ = dir;
  storeUUID_ = uuid;
  ASSERT_EQ(Open(nullptr, static_cast<KOLMCrashPoint>(point)), TSK_OK);
  EXPECT_EQ(
      Fiber([&] { return KOLMVolume::DeleteVolume(server(), vol_, ZARNUUID{}, false, 0xffff); }),
      TSK_OK);
  ADD_FAILURE() << "the deletion ended without reaching crash point " << point;
}

// A volume deletion cut after its first batch, which left the files their sizes but not
// their blocks: the restart ends it. The volume and its directory are gone, the check is
// clean and every block of its files is free again.
TEST_F(SnapDeleteCrashTest, ACrashedVolumeDeletionIsEndedByTheRestart) {
  ASSERT_EQ(Open(), TSK_OK);
  KOLMVolumeConfig config;
  config.name = "doomed";
  ASSERT_EQ(Fiber([&] { return server()->GetVolLib()->Create(config, &vol_); }), TSK_OK);
  ASSERT_EQ(WriteFiles(1, true), TSK_OK);
  ASSERT_EQ(CloseStore(), TSK_OK);
  const uint64_t free = FreeAfterOpen();
  EXPECT_EQ(RunTestChild("SnapDeleteCrashTest.DISABLED_VolumeDeletionChild",
                         crashchild::Env(kChildEnv, storeDir_, storeUUID_, vol_,
                                         static_cast<int>(KOLMCrashPoint_SnapDelBatchCommitted)),
                         scratch_.File("child.log")),
            KOLMCrashPointExitStatus);
  ASSERT_EQ(Open(), TSK_OK);
  KOLMVolSnapTreeValVolInfo info;
  EXPECT_EQ(Fiber([&] {
              Session s;
              TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxn(
                  server()->GetLLog(), KOLMLogical::Op::FIND_VOLUME, &s, 0);
              if (status == TSK_OK) {
                status = KOLMVolSnapTreeNS::VolSnapView(&s).LookupVolume(vol_, &info);
              }
              return s.End(status);
            }),
            TSK_NOT_FOUND)
      << "the volume is still there";
  const std::string name = KOLMUUIDToString(vol_);
  uint64_t dir = 0;
  EXPECT_EQ(InSession([&](Session* s) {
              return KOLM_LookupInCurDir(s, server()->GetMgmtRootDirObjId(KOLMMgmtVol::VOLUMES),
                                         name.data(), name.size(), false, &dir, nullptr, nullptr);
            }),
            TSK_NOT_FOUND)
      << "its directory is still there";
  ExpectStrictlyClean("after the ended deletion");
  ASSERT_EQ(CloseStore(), TSK_OK);
  EXPECT_EQ(FreeAfterOpen(), free + kBlocks) << "the blocks of the volume's files";
}

TEST_F(SnapDeleteCrashTest, APowerCutDuringAQueuedDeletionIsResumedToAnExactFreeCount) {
  constexpr unsigned kRounds = 6;
  std::mt19937 rng(6161);
  // The back-end operations of a whole deletion, from round 0, which runs
  // without a cut; later rounds cut at one drawn among them.
  uint64_t wholeOps = 0;
  for (unsigned r = 0; r < kRounds; r++) {
    SCOPED_TRACE("round " + std::to_string(r));
    uint64_t a = 0;
    uint64_t b = 0;
    ASSERT_NO_FATAL_FAILURE(Prepare(r, &a, &b));
    const uint64_t free = FreeAfterOpen();

    auto* be = new KOLMTestPowerLossBE();
    ASSERT_EQ(Open(be), TSK_OK);
    const uint64_t start = be->Ops();
    const uint64_t cutAt = r == 0 ? UINT64_MAX : rng() % wholeOps;
    if (r > 0) {
      be->CutBeforeOp(cutAt);
    }
    const TSK_ReturnStatus queued = Fiber([&] {
      return server()->InitiateSnapshotDeleteAsync(vol_, a, ZARNUUID{}, std::nullopt, std::nullopt);
    });
    EXPECT_TRUE(r > 0 || queued == TSK_OK) << TSK_ReturnStatusToString(queued);
    EXPECT_TRUE(WaitForIdleManager());
    if (r == 0) {
      wholeOps = be->Ops() - start;
      ASSERT_GT(wholeOps, 0u);
    }
    std::cout << "round " << r << ": cut at operation "
              << (r == 0 ? std::string("none") : std::to_string(cutAt)) << " of " << wholeOps
              << ", queueing " << TSK_ReturnStatusToString(queued) << "\n"
              << std::flush;
    OnFiber([&] { server_->SoftCrashStop(); });  // fails once the power is off
    started_ = false;
    be->Restore();  // the server owns the back end: before it goes
    CloseStore();
    ASSERT_NO_FATAL_FAILURE(FinishRound(r, a, b, free));
    if (HasFailure()) {
      return;
    }
  }
}

}  // namespace
