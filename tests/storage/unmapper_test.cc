// The unmapper on a laid-out data payload: a freed 512-block group leaves
// the object file within one interval and is marked unmapped, a back end
// that cannot unmap sets the long interval, an allocation in flight holds a
// pass back, and Stop ends the fiber with its two lines; the statistics
// record with its rings, its reset and the periodic report.
#include "kolm/storage/unmapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/runtime/layout.h"
#include "kolm/server/server.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/data_bitmap.h"
#include "kolm/storage/physical_txn.h"
#include "tests/storage/concat_layout.h"

namespace {

bool AllZero(const KOLMUnmapperStats& s) {
  uint64_t any = s.enabled | s.longIdle | s.sumBlockIdx | s.blockIdx | s.uptime | s.bitmapsScanned |
                 s.numRuns | s.numRescans | s.unmappedSize | s.failedSize | s.totalReadTime |
                 s.totalUnmapTime | s.maxReadTime | s.maxUnmapTime | s.errCount | s.successCount;
  for (int i = 0; i < KOLMUnmapperStats::kTimeBuckets; i++) {
    any |= s.metadataReadTimeUsec[i] | s.unmapLatUsec[i];
  }
  for (int i = 0; i < KOLMUnmapperStats::kSizeBuckets; i++) {
    any |= s.unmapSizeMB[i];
  }
  for (int i = 0; i < KOLMUnmapperStats::kRing; i++) {
    any |= s.readTimeRing[i] | s.unmapLatRing[i] | s.unmapSizeRing[i];
  }
  return any == 0;
}

class UnmapperTest : public ConcatStoreTest {
 protected:
  void SetUp() override {
    ConcatStoreTest::SetUp();
    ConcatLayoutOptions concat;
    concat.bitmapBlocks = 2;
    OpenConcatStore(concat);
    data_ = cs_->GetConcatChunk(KOLMConcatChunkType_DataPayload);
    ASSERT_TRUE(
        concatLayout_.Locate(KOLMConcatChunkType_DataPayload, 0, &dataObject_, &dataOffset_));
  }
  void TearDown() override {
    StopUnmapper();
    HookedBackend::Remove(server_);
    ConcatStoreTest::TearDown();
  }

  KOLMUnmapper& Unmapper() { return server_->GetUnmapper(); }
  void StartUnmapper(uint64_t intervalMs) {
    Unmapper().SetIntervalMs(intervalMs);
    OnFiber([&] { Unmapper().Start(); });
  }
  void StopUnmapper() {
    if (server_ != nullptr) {
      OnFiber([&] { Unmapper().Stop(); });
    }
  }
  // Polls `done` every 10 ms for up to 10 s.
  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; i++) {
      if (done()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  uint64_t AllocatedBytes() {
    return static_cast<uint64_t>(Stat(ObjectPath(server_, dataObject_)).st_blocks) * 512;
  }
  // The first `n` data blocks allocated and written with non-zero bytes.
  void AllocateAndWrite(uint64_t n) {
    uint64_t start = 0;
    uint64_t got = 0;
    ASSERT_EQ(
        InTxn([&](KOLMPhysicalTxn* txn) { return data_->AllocDataBlk(txn, n, 0, &start, &got); }),
        TSK_OK);
    ASSERT_EQ(start, 0u);
    ASSERT_EQ(got, n);
    PwriteObject(server_, dataObject_, dataOffset_,
                 std::vector<uint8_t>(n << param_.dataBlkShift, 0x5a));
  }
  TSK_ReturnStatus Free(uint64_t start, uint64_t n) {
    return InTxn([&](KOLMPhysicalTxn* txn) { return data_->FreeDataBlk(txn, start, n); });
  }
  // The unmapped bits of bitmap block 0, read from its object.
  std::vector<uint8_t> UnmappedBits() {
    EXPECT_EQ(Flush(), TSK_OK);
    ZARNUUID object;
    uint64_t offset = 0;
    EXPECT_TRUE(concatLayout_.Locate(KOLMConcatChunkType_Bitmap, 0, &object, &offset));
    const std::vector<uint8_t> block = PreadObject(server_, object, offset, layout_.blockSize);
    return std::vector<uint8_t>(block.begin() + 40, block.begin() + 56);
  }

  KOLMChunk* data_ = nullptr;
  ZARNUUID dataObject_;
  uint64_t dataOffset_ = 0;
};

TEST_F(UnmapperTest, FreedGroupLeavesTheObjectAndIsMarkedUnmapped) {
  ASSERT_EQ(param_.dataBlkShift, 12u);  // 512 blocks are 2 MiB
  AllocateAndWrite(1024);
  const uint64_t before = AllocatedBytes();
  ASSERT_GE(before, uint64_t{4} << 20);
  ASSERT_EQ(Free(0, 512), TSK_OK);
  LogCapture log;
  StartUnmapper(20);
  EXPECT_TRUE(WaitFor([&] { return AllocatedBytes() <= before - (uint64_t{2} << 20); }));
  EXPECT_TRUE(WaitFor([&] { return Unmapper().GetStats().numRuns >= 1; }));
  StopUnmapper();
  EXPECT_EQ(before - AllocatedBytes(), uint64_t{2} << 20);  // the allocated group stays
  // Every wholly free group: all but group 1 (allocated) and the 128th,
  // which 65024 entries do not have.
  const std::vector<uint8_t> bits = UnmappedBits();
  EXPECT_EQ(bits[0], 0xfd);
  for (size_t i = 1; i < 15; i++) {
    EXPECT_EQ(bits[i], 0xff) << i;
  }
  EXPECT_EQ(bits[15], 0x7f);
  const KOLMUnmapperStats stats = Unmapper().GetStats();
  EXPECT_EQ(stats.errCount, 0u);
  EXPECT_GE(stats.successCount, 1u);
  EXPECT_GE(stats.unmappedSize, 2u);
  EXPECT_GE(stats.numRescans, 1u);  // one summary block: every pass reaches the last
  EXPECT_EQ(Unmapper().GetIntervalMs(), KOLMUnmapper::kShortIntervalMs);
  EXPECT_TRUE(log.Contains("Unmapper started"));
  EXPECT_TRUE(log.Contains("Unmapper will exit"));
  EXPECT_TRUE(log.Contains("Unmapper exit!"));
}

// A back end without unmap: no error, the bits stay clear, the long interval.
TEST_F(UnmapperTest, BackEndWithoutUnmapSetsTheLongInterval) {
  AllocateAndWrite(512);
  ASSERT_EQ(Free(0, 512), TSK_OK);
  HookedBackend* be = HookedBackend::Install(server_);
  be->onUnmap = [](const ZARNUUID&) { return KOLMWrapErrno(ENOSYS); };
  StartUnmapper(20);
  EXPECT_TRUE(WaitFor([&] { return Unmapper().GetIntervalMs() == KOLMUnmapper::kLongIntervalMs; }));
  EXPECT_TRUE(WaitFor([&] { return Unmapper().GetStats().numRuns >= 1; }));
  EXPECT_TRUE(Unmapper().IsRunning());  // not a failure
  StopUnmapper();
  HookedBackend::Remove(server_);
  EXPECT_EQ(UnmappedBits()[0], 0);
  EXPECT_GE(Unmapper().GetStats().errCount, 1u);
}

// A failing unmap of another kind ends the fiber; the bits stay clear.
TEST_F(UnmapperTest, FailedUnmapEndsTheFiber) {
  AllocateAndWrite(512);
  ASSERT_EQ(Free(0, 512), TSK_OK);
  HookedBackend* be = HookedBackend::Install(server_);
  be->onUnmap = [](const ZARNUUID&) { return KOLMWrapErrno(EIO); };
  LogCapture log;
  StartUnmapper(20);
  EXPECT_TRUE(WaitFor([&] { return !Unmapper().IsRunning(); }));
  EXPECT_TRUE(log.Contains("Unmapper failed to unmap"));
  EXPECT_FALSE(log.Contains("Unmapper will exit"));
  StopUnmapper();  // joins the ended fiber
  HookedBackend::Remove(server_);
  EXPECT_EQ(UnmappedBits()[0], 0);
}

TEST_F(UnmapperTest, AllocationInFlightDefersThePass) {
  Unmapper().BeginAllocation();
  StartUnmapper(10);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Unmapper().GetStats().numRuns, 0u);
  Unmapper().EndAllocation();
  EXPECT_TRUE(WaitFor([&] { return Unmapper().GetStats().numRuns >= 1; }));
}

TEST_F(UnmapperTest, StopDuringTheIntervalWaitAndRestart) {
  LogCapture log;
  StartUnmapper(KOLMUnmapper::kLongIntervalMs);
  EXPECT_TRUE(Unmapper().IsRunning());
  StopUnmapper();
  EXPECT_FALSE(Unmapper().IsRunning());
  EXPECT_TRUE(log.Contains("Unmapper will exit"));
  EXPECT_TRUE(log.Contains("Unmapper exit!"));
  EXPECT_EQ(Unmapper().GetStats().numRuns, 0u);
  // A stopped unmapper starts again.
  StartUnmapper(10);
  EXPECT_TRUE(WaitFor([&] { return Unmapper().GetStats().numRuns >= 1; }));
}

TEST_F(UnmapperTest, DisabledUnmapperStartsNoFiber) {
  Unmapper().SetEnabled(false);
  StartUnmapper(10);
  EXPECT_FALSE(Unmapper().IsRunning());
  StopUnmapper();
  Unmapper().SetEnabled(true);
}

// The scan of one bitmap copy, without a back end call: groups with an
// allocated block, unmapped groups and the partial last group are passed
// over; with 2 KiB data blocks a free group counts but is not queued.
TEST_F(UnmapperTest, ScanCountsFreeGroups) {
  AllocateAndWrite(1);
  std::vector<uint8_t> copy(layout_.blockSize, 0);
  KOLMBitmapSetNumBytes(copy.data(),
                        static_cast<uint32_t>(KOLMNumEntPerBitmap(layout_.blockSize) / 8));
  // Group 0 has block 5 allocated, group 1 is unmapped already, groups 2..
  // are free.
  copy[64] = 0x20;
  KOLMBitmapSetGroupUnmapped(copy.data(), 1, true);
  HookedBackend* be = HookedBackend::Install(server_);
  int calls = 0;
  be->onUnmap = [&](const ZARNUUID&) {
    calls++;
    return TSK_OK;
  };
  uint64_t bytes = 0;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              return data_->UnmapExtents(txn, 0, 0, 0, nullptr, copy.data(), &bytes);
            }),
            TSK_OK);
  const uint64_t groups = KOLMNumEntPerBitmap(layout_.blockSize) / 512 - 2;
  EXPECT_EQ(bytes, groups * (uint64_t{2} << 20));
  EXPECT_EQ(calls, 1);  // one object, one call
}

}  // namespace

namespace {

// Twelve passes into a new record: the rings hold passes 3 to 10 from the
// cursor on, then 11 and 12; the totals, maxima and histograms count all
// twelve. A reset zeroes the record and leaves the cursor.
TEST_F(UnmapperTest, RecordKeepsTheLastTenPassesAndResetLeavesTheCursor) {
  const uint64_t mib = uint64_t{1} << 20;
  for (uint64_t n = 1; n <= 12; n++) {
    KOLMUnmapper::Pass pass;
    pass.intervalMs = KOLMUnmapper::kShortIntervalMs;
    pass.uptimeSec = 100 + n;
    pass.sumBlockIdx = n / 4;
    pass.blockIdx = n % 4;
    pass.bitmaps = 4;
    pass.rescan = n % 3 == 0;
    pass.bytes = n * mib + 5;  // whole MiB count
    pass.readUsec = 200 * n;   // 200 .. 2400
    pass.passUsec = 1000 * n;  // 1000 .. 12000
    Unmapper().EndPass(pass);
  }
  KOLMUnmapperStats s;
  uint32_t cursor = 99;
  Unmapper().GetStats(&s, &cursor);
  ASSERT_EQ(cursor, 2u);
  for (uint32_t i = 0; i < KOLMUnmapperStats::kRing; i++) {
    const uint64_t n = 3 + i;  // oldest first
    const uint32_t slot = (cursor + i) % KOLMUnmapperStats::kRing;
    EXPECT_EQ(s.unmapSizeRing[slot], n) << i;
    EXPECT_EQ(s.readTimeRing[slot], 200 * n) << i;
    EXPECT_EQ(s.unmapLatRing[slot], 1000 * n) << i;
  }
  EXPECT_EQ(s.enabled, 1);
  EXPECT_EQ(s.longIdle, 0);
  EXPECT_EQ(s.uptime, 112u);
  EXPECT_EQ(s.sumBlockIdx, 3u);
  EXPECT_EQ(s.blockIdx, 0u);
  EXPECT_EQ(s.bitmapsScanned, 48u);
  EXPECT_EQ(s.numRuns, 12u);
  EXPECT_EQ(s.numRescans, 4u);
  EXPECT_EQ(s.unmappedSize, 78u);
  EXPECT_EQ(s.totalReadTime, 200u * 78);
  EXPECT_EQ(s.totalUnmapTime, 1000u * 78);
  EXPECT_EQ(s.maxReadTime, 2400u);
  EXPECT_EQ(s.maxUnmapTime, 12000u);
  // Bounds 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, max; a value
  // goes to the first bound above it.
  const uint64_t readHist[KOLMUnmapperStats::kTimeBuckets] = {1, 1, 3, 5, 2, 0, 0, 0, 0};
  const uint64_t latHist[KOLMUnmapperStats::kTimeBuckets] = {0, 0, 1, 1, 2, 4, 4, 0, 0};
  // Bounds 2, 4, 8, 16, ...: 1 | 2 3 | 4..7 | 8..12.
  const uint64_t sizeHist[KOLMUnmapperStats::kSizeBuckets] = {1, 2, 4, 5, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < KOLMUnmapperStats::kTimeBuckets; i++) {
    EXPECT_EQ(s.metadataReadTimeUsec[i], readHist[i]) << i;
    EXPECT_EQ(s.unmapLatUsec[i], latHist[i]) << i;
  }
  for (int i = 0; i < KOLMUnmapperStats::kSizeBuckets; i++) {
    EXPECT_EQ(s.unmapSizeMB[i], sizeHist[i]) << i;
  }

  Unmapper().AddUnmapResults(3, 5, 2 * mib + 1);
  Unmapper().ResetStats();
  Unmapper().GetStats(&s, &cursor);
  EXPECT_EQ(cursor, 2u);
  EXPECT_TRUE(AllZero(s));
  // The next pass goes on at the kept cursor.
  KOLMUnmapper::Pass pass;
  pass.bytes = 7 * mib;
  Unmapper().EndPass(pass);
  Unmapper().GetStats(&s, &cursor);
  EXPECT_EQ(cursor, 3u);
  EXPECT_EQ(s.unmapSizeRing[2], 7u);
  EXPECT_EQ(s.numRuns, 1u);
}

// What one DataPayload unmap call did: objects that failed and succeeded,
// the failed bytes in whole MiB rounded up.
TEST_F(UnmapperTest, UnmapResultsCountObjectsAndFailedMiB) {
  const uint64_t mib = uint64_t{1} << 20;
  Unmapper().AddUnmapResults(0, 4, 0);
  Unmapper().AddUnmapResults(2, 3, mib + 1);
  const KOLMUnmapperStats s = Unmapper().GetStats();
  EXPECT_EQ(s.errCount, 2u);
  EXPECT_EQ(s.successCount, 5u);
  EXPECT_EQ(s.failedSize, 2u);
}

// The report reaches the log through the server after every 30th pass, and
// after each pass whose interval was above 10000 ms (which starts the count
// again).
TEST_F(UnmapperTest, ReportAfterEvery30thPassAndEachLongIdlePass) {
  struct Step {
    uint64_t intervalMs;
    int passes;
    size_t reportsAfter;  // in total
  };
  const Step steps[] = {
      {KOLMUnmapper::kShortIntervalMs, 29, 0}, {KOLMUnmapper::kShortIntervalMs, 1, 1},
      {KOLMUnmapper::kShortIntervalMs, 29, 1}, {KOLMUnmapper::kLongIntervalMs, 1, 2},
      {KOLMUnmapper::kShortIntervalMs, 29, 2}, {KOLMUnmapper::kShortIntervalMs, 1, 3},
      {KOLMUnmapper::kLongIntervalMs, 3, 6},   {KOLMUnmapper::kShortIntervalMs, 30, 7},
  };
  LogCapture log;
  const std::string prefix = std::string("KOLMTOOL: ") + server_->GetName() + ": UNMAPPER STATS: ";
  auto reports = [&] {
    size_t n = 0;
    for (const std::string& line : LogCapture::Lines()) {
      n += line.find(prefix) == 0 ? 1 : 0;
    }
    return n;
  };
  for (const Step& step : steps) {
    for (int i = 0; i < step.passes; i++) {
      KOLMUnmapper::Pass pass;
      pass.intervalMs = step.intervalMs;
      Unmapper().EndPass(pass);
    }
    EXPECT_EQ(reports(), step.reportsAfter) << step.intervalMs << " x" << step.passes;
  }
  EXPECT_TRUE(LogCapture::Contains(prefix + "enabled=1 longIdle=0 "));
  EXPECT_TRUE(LogCapture::Contains(prefix + "enabled=1 longIdle=1 "));
}

// A server that goes away with its unmapper running stops the fiber first.
TEST_F(UnmapperTest, ServerStopsItsUnmapperWhenItGoes) {
  StartUnmapper(KOLMUnmapper::kLongIntervalMs);
  LogCapture log;
  CloseStore();
  EXPECT_TRUE(log.Contains("Unmapper exit!"));
}

}  // namespace
