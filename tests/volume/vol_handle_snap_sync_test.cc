// A snapshot through the volume handle lets its writers go once its record is
// in the logical log, before the record's sync: a writer of the same volume
// whose write runs then completes, and its synced commit takes the
// snapshot's record to stable storage with its own (with no writer, the
// snapshot syncs it itself before it answers). A power cut (a back end
// that loses every unsynced write) at that point leaves no snapshot and no
// part of one when it strikes before any sync, and exactly the frozen point
// when it strikes after a writer's commit synced the record, though the
// snapshot's caller was not answered yet. Each case reopens the store after
// the cut and runs the consistency check of every tree; both reference modes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>

#include "kolm/fs/mgmt_vol.h"
#include "kolm/logical/llog.h"
#include "kolm/runtime/fiber.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_fixture.h"
#include "tests/storage/power_loss_be.h"
#include "tests/support/crash_child.h"

namespace {

constexpr uint32_t kFileMode = 0100644;
constexpr uint16_t kNoTag = 0xffff;
constexpr uint64_t kBlock = 4096;
constexpr uint64_t kNoSnapshot = ~uint64_t{0};

// A block of `seq`: every byte from it, so that a mix of two shows.
std::string Block(uint8_t seq) { return std::string(kBlock, static_cast<char>(seq)); }

// What happens while the snapshot waits for its record's sync.
struct Case {
  const char* name;
  bool writer;        // a writer of the volume completes
  bool cut;           // then the power goes
  bool snapshotKept;  // after the cut and the replay
};

constexpr Case kCases[] = {
    {"Alone", false, false, true},  // the snapshot syncs its record itself
    {"Writer", true, false, true},
    {"CutBeforeSync", false, true, false},
    {"WriterThenCut", true, true, true},
};

class SnapshotSyncTest : public ReopenFixture<FSTest>,
                         public testing::WithParamInterface<std::tuple<Case, bool>> {
 protected:
  SnapshotSyncTest() { useMgmtVolume_ = true; }

  void SetUp() override {
    FSTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    if (std::get<1>(GetParam())) {
      ASSERT_EQ(Fiber([&] { return server()->EnableFeatureSnapshotRefLite(); }), TSK_OK);
    }
    KOLMVolumeConfig config;
    config.name = "snapvol";
    uint64_t inode = 0;
    ASSERT_EQ(Fiber([&] { return KOLMVolume::CreateVolume(server(), config, &vol_, &inode); }),
              TSK_OK);
    storeDir_ = dir_.path();
    storeUUID_ = uuid_;
    Shutdown();
  }

  void TearDown() override {
    if (started_) {
      CloseStore();
    }
    FSTest::TearDown();
  }

  TSK_ReturnStatus Open(KOLMObjStoreBackend::FileBE* be = nullptr) {
    ReopenOptions options;
    options.be = be;
    const TSK_ReturnStatus status = OpenExisting(storeDir_, storeUUID_, options);
    lib_ = status == TSK_OK ? server()->GetVolLib() : nullptr;
    return status != TSK_OK ? status : lib_ != nullptr ? TSK_OK : TSK_FAILURE;
  }
  TSK_ReturnStatus CloseStore() {
    lib_ = nullptr;
    return CloseExisting();
  }

  // On a fiber, as the two below.
  TSK_ReturnStatus OpenAt(uint64_t snapId, VolHandle* h) {
    KOLMVolLocator locator;
    locator.volUUID = vol_;
    locator.snapId = static_cast<int64_t>(snapId);
    return lib_->Open(&locator, h);
  }
  static TSK_ReturnStatus Put(VolHandle& h, uint64_t id, const std::string& data) {
    KOLMFileIOInfo io;
    io.offset = 0;
    io.length = data.size();
    io.buffer = const_cast<char*>(data.data());
    return h.Write(id, &io, false, false);
  }
  // The seq of file "f"'s first block at `snapId`, or -1 when it is no whole block of one.
  int ReadSeq(uint64_t snapId) {
    int seq = -1;
    EXPECT_EQ(Fiber([&] {
                VolHandle h;
                TSK_ReturnStatus st = OpenAt(snapId, &h);
                uint64_t id = 0;
                uint32_t type = 0;
                if (st == TSK_OK) {
                  st = h.Lookup(KOLM_ROOT_OBJ_ID, "f", ZARNUUID{}, false, kNoTag, &id, &type);
                }
                std::string buf(kBlock, '\0');
                uint64_t n = 0;
                if (st == TSK_OK) {
                  KOLMFileIOInfo io;
                  io.offset = 0;
                  io.length = buf.size();
                  io.buffer = buf.data();
                  st = h.Read(id, &io, &n, false, false, false);
                }
                if (st == TSK_OK && n == kBlock && buf == Block(static_cast<uint8_t>(buf[0]))) {
                  seq = static_cast<uint8_t>(buf[0]);
                }
                h.Close();
                return st;
              }),
              TSK_OK)
        << "file f at snapshot " << snapId;
    return seq;
  }

  ZARNUUID vol_;
  std::string storeDir_;
  ZARNUUID storeUUID_;
  VolLib* lib_ = nullptr;
};

TEST_P(SnapshotSyncTest, WritersGoOnBeforeTheRecordsSyncAndACutKeepsAllOrNothing) {
  const Case& c = std::get<0>(GetParam());
  auto* be = new KOLMTestPowerLossBE();
  ASSERT_EQ(Open(be), TSK_OK);
  VolHandle live;
  uint64_t file = 0;
  ASSERT_EQ(Fiber([&] {
              TSK_ReturnStatus st = OpenAt(0, &live);
              uint64_t inode = 0;
              if (st == TSK_OK) {
                st = live.CreateFile(KOLM_ROOT_OBJ_ID, "f", 0, 0, kFileMode, ZARNUUID{}, false,
                                     kNoTag, &file, &inode);
              }
              return st == TSK_OK ? Put(live, file, Block(1)) : st;
            }),
            TSK_OK);

  KOLMLogical::LLog* log = server()->GetLLog();
  // Whether a record written waits for its sync.
  auto pending = [log] { return log->recordsDurable() < log->recordsLogged(); };
  int hooked = 0;
  bool lockHeld = true;
  bool pendingAtHook = false;
  bool pendingAfterWrite = true;
  TSK_ReturnStatus writeStatus = TSK_FAILURE;
  lib_->SetTestHook([&](VolLib::HookPoint point, const ZARNUUID& volume, uint64_t snapId) {
    if (point != VolLib::HookPoint::kAfterFreeze || hooked++ != 0) {
      return;
    }
    EXPECT_EQ(volume, vol_);
    EXPECT_EQ(snapId, 0u);
    // On the snapshot's own fiber: its exclusive hold has ended, its record waits.
    lockHeld = live.GetSnapDesc()->Lock().IsWriteLockedBySelf();
    pendingAtHook = pending();
    if (c.writer && !lockHeld) {
      VolHandle other = live;
      writeStatus = Put(other, file, Block(2));
      other.Close();
      pendingAfterWrite = pending();
    }
    if (c.cut) {
      be->Cut();
    }
  });
  uint64_t snapId = kNoSnapshot;
  const TSK_ReturnStatus snapped = Fiber([&] { return live.Snapshot("s1", &snapId); });
  const bool pendingAtAnswer = pending();
  lib_->SetTestHook(nullptr);
  ASSERT_EQ(hooked, 1);
  EXPECT_FALSE(lockHeld) << "the snapshot lock is held while the record waits for its sync";
  EXPECT_TRUE(pendingAtHook) << "the record was synced before the writers went on";
  if (c.writer) {
    EXPECT_EQ(writeStatus, TSK_OK);
    EXPECT_FALSE(pendingAfterWrite) << "the writer's commit left the snapshot's record unsynced";
  }
  if (c.cut && !c.writer) {
    EXPECT_NE(snapped, TSK_OK) << "a snapshot whose record never reached stable storage";
  } else {
    EXPECT_EQ(snapped, TSK_OK);
    EXPECT_EQ(snapId, 1u);
    EXPECT_FALSE(pendingAtAnswer) << "answered before its record's sync";
  }

  // The power goes now whatever came before: only what was synced stays.
  OnFiber([&] { live.Close(); });
  be->Cut();
  OnFiber([&] { server_->SoftCrashStop(); });
  started_ = false;
  be->Restore();
  CloseStore();
  ASSERT_EQ(Open(), TSK_OK);

  uint64_t named = kNoSnapshot;
  const TSK_ReturnStatus lookedUp =
      Fiber([&] { return KOLMMgmtVol::GetSnapshotId(server(), vol_, "s1", &named); });
  if (c.snapshotKept) {
    ASSERT_EQ(lookedUp, TSK_OK);
    EXPECT_EQ(named, 1u);
    EXPECT_EQ(ReadSeq(1), 1) << "the snapshot holds the frozen point";
  } else {
    EXPECT_EQ(lookedUp, TSK_NOT_FOUND);
    VolHandle h;
    EXPECT_NE(Fiber([&] { return OpenAt(1, &h); }), TSK_OK) << "a snapshot record without name";
    OnFiber([&] { h.Close(); });
  }
  EXPECT_EQ(ReadSeq(0), c.writer ? 2 : 1) << "the live volume";
  const std::vector<std::string> findings = CheckWholeStore();
  EXPECT_TRUE(findings.empty()) << "consistency check:\n" << JoinFindings(findings);
  ASSERT_EQ(CloseStore(), TSK_OK);
}

INSTANTIATE_TEST_SUITE_P(Cases, SnapshotSyncTest,
                         testing::Combine(testing::ValuesIn(kCases), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<Case, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Lite" : "Counted");
                         });

}  // namespace
