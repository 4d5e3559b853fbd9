// "show-unmap-stats" and "reset-unmap-stats": the four-line report of a
// known record through the manager, its rings from the oldest pass on, the
// attempted size less the failed one (0 when failures exceed it), the reset
// to zeros, extra tokens taken silently, the report into the log without a
// stream, and both words through the built kolmtool on a formatted store.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "kolm/server/server.h"
#include "kolm/storage/unmapper.h"
#include "tests/manager/process_runner.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/server/cmd_fixture.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
// What the manager adds after a command that succeeded.
const char kSuccess[] = "Server command status: 0x0 -- Success\n";
const char kZeroRing[] = "0 0 0 0 0 0 0 0 0 0 ";
const std::string kZeroReport = std::string(
                                    "UNMAPPER STATS: enabled=0 longIdle=0 uptime=0sec numRuns=0 "
                                    "numRescans=0 sumBlockIdx=0 blockIdx=0\n"
                                    "unmappedSize=0MB unmapTime=0usec maxReadTime=0usec "
                                    "maxUnmapTime=0usec\n"
                                    "unmapSizeMB: ") +
                                kZeroRing + " -- metadataReadTimeUsec: " + kZeroRing +
                                "\nunmapLatUsec: " + kZeroRing +
                                " -- errCount=0 failedSize=0MB successCount=0\n";

class CmdUnmapStatsTest : public CmdStoreTest {
 protected:
  void SetUp() override {
    CmdStoreTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    // No pass of the fiber changes the record under the test.
    OnFiber([&] { Unmapper().Stop(); });
    Unmapper().ResetStats();
  }

  KOLMUnmapper& Unmapper() { return server()->GetUnmapper(); }
  // Pass n (from 1): n MiB, read time 10 n, pass time 100 n microseconds.
  void Passes(uint64_t from, uint64_t to, uint64_t intervalMs = KOLMUnmapper::kShortIntervalMs) {
    for (uint64_t n = from; n <= to; n++) {
      KOLMUnmapper::Pass pass;
      pass.intervalMs = intervalMs;
      pass.uptimeSec = 40 + n;
      pass.sumBlockIdx = 1;
      pass.blockIdx = 4 * n;
      pass.bitmaps = 4;
      pass.rescan = n % 5 == 0;
      pass.bytes = n * kMiB;
      pass.readUsec = 10 * n;
      pass.passUsec = 100 * n;
      Unmapper().EndPass(pass);
    }
  }
};

TEST_F(CmdUnmapStatsTest, ReportOfTwelvePassesRunsFromTheOldest) {
  Passes(1, 12);
  Unmapper().AddUnmapResults(2, 7, 3 * kMiB);
  const Result r = Run("show-unmap-stats");
  ASSERT_EQ(r.status, TSK_OK) << r.output;
  EXPECT_EQ(r.output,
            "UNMAPPER STATS: enabled=1 longIdle=0 uptime=52sec numRuns=12 numRescans=2 "
            "sumBlockIdx=1 blockIdx=48\n"
            "unmappedSize=75MB unmapTime=7800usec maxReadTime=120usec maxUnmapTime=1200usec\n"
            "unmapSizeMB: 3 4 5 6 7 8 9 10 11 12  -- metadataReadTimeUsec: "
            "30 40 50 60 70 80 90 100 110 120 \n"
            "unmapLatUsec: 300 400 500 600 700 800 900 1000 1100 1200  -- errCount=2 "
            "failedSize=3MB successCount=5\n" +
                std::string(kSuccess));
}

// The size printed is the attempted one less the failed one, never below 0.
TEST_F(CmdUnmapStatsTest, UnmappedSizeLessFailedDoesNotWrap) {
  struct Case {
    uint64_t attemptedMiB;
    uint64_t failedBytes;
    const char* expected;
  };
  const Case cases[] = {
      {5, 2 * kMiB, "unmappedSize=3MB "},
      {5, 5 * kMiB, "unmappedSize=0MB "},
      {1, 3 * kMiB, "unmappedSize=0MB "},
      {0, 1, "unmappedSize=0MB "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Unmapper().ResetStats();
    KOLMUnmapper::Pass pass;
    pass.bytes = c.attemptedMiB * kMiB;
    Unmapper().EndPass(pass);
    Unmapper().AddUnmapResults(1, 1, c.failedBytes);
    const Result r = Run("show-unmap-stats");
    ASSERT_EQ(r.status, TSK_OK);
    EXPECT_NE(r.output.find(std::string("\n") + c.expected), std::string::npos) << r.output;
    const std::string failed = "failedSize=" + std::to_string((c.failedBytes + kMiB - 1) / kMiB);
    EXPECT_NE(r.output.find(failed + "MB successCount=0\n"), std::string::npos) << r.output;
  }
}

// Reset clears everything, flags included, until the next pass; tokens after
// either word are taken without a word.
TEST_F(CmdUnmapStatsTest, ResetPrintsZerosAndExtraTokensAreAccepted) {
  Passes(1, 3, KOLMUnmapper::kLongIntervalMs);
  Unmapper().AddUnmapResults(1, 4, kMiB);
  const Result before = Run("show-unmap-stats -x=1 extra");
  ASSERT_EQ(before.status, TSK_OK);
  EXPECT_EQ(before.output.rfind("UNMAPPER STATS: enabled=1 longIdle=1 uptime=43sec numRuns=3 ", 0),
            0u)
      << before.output;
  LogCapture log;
  const Result reset = Run("reset-unmap-stats one two");
  ASSERT_EQ(reset.status, TSK_OK) << reset.output;
  EXPECT_EQ(reset.output, kSuccess);
  const Result after = Run("show-unmap-stats more tokens");
  ASSERT_EQ(after.status, TSK_OK);
  EXPECT_EQ(after.output, kZeroReport + kSuccess);
  EXPECT_FALSE(LogCapture::Contains("Extra argument"));
  // The next pass writes on at the kept cursor: the newest entry comes last.
  Passes(9, 9);
  const Result next = Run("show-unmap-stats");
  EXPECT_NE(next.output.find("unmapSizeMB: 0 0 0 0 0 0 0 0 0 9  -- "), std::string::npos)
      << next.output;
}

// With no stream the report goes only to the log, once, after the prefix and
// the server's name.
TEST_F(CmdUnmapStatsTest, NoStreamLogsTheReportOnce) {
  LogCapture log;
  TSK_ReturnStatus status = TSK_FAILURE;
  OnFiber([&] { status = server()->CmdShowUnmapStats(nullptr, nullptr); });
  ASSERT_EQ(status, TSK_OK);
  const std::string expected = std::string("KOLMTOOL: ") + server()->GetName() + ": " + kZeroReport;
  int found = 0;
  int reports = 0;
  for (const std::string& line : LogCapture::Lines()) {
    found += line == expected ? 1 : 0;
    reports += line.find("UNMAPPER STATS") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(found, 1);
  EXPECT_EQ(reports, 1);
}

// Both words in the built tool on a store it formatted: the unmapper runs,
// so the record is enabled; after the reset it is all zeros.
TEST(CmdUnmapStatsProcessTest, ShowAndResetThroughTheTool) {
  using kolm_test::ReadWholeFile;
  using kolm_test::RunProgram;
  using kolm_test::ScratchDir;
  using kolm_test::ToolPath;
  ScratchDir dir;
  std::string out;
  ASSERT_EQ(RunProgram(ToolPath(),
                       {"-d", dir.path(), "--log", dir.path() + "/format.log", "-c",
                        "format -metaStoreNumBytes=8m -dcsMetaStoreNumBytes=8m "
                        "-dataStoreNumBytes=64m"},
                       &out, false),
            0)
      << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("ROOT_MCS_UUID=([0-9a-f-]{36})\n"))) << out;
  const std::string store = m[1].str();
  ASSERT_EQ(RunProgram(ToolPath(),
                       {"-d", dir.path(), "--log", dir.path() + "/log", "--root", store, "-c",
                        "show-unmap-stats", "-c", "reset-unmap-stats extra -tokens=1", "-c",
                        "show-unmap-stats a b"},
                       &out, false),
            0)
      << out << ReadWholeFile(dir.path() + "/log");
  const std::string ring = "((\\d+ ){10})";
  const std::regex first(
      "UNMAPPER STATS: enabled=1 longIdle=0 uptime=\\d+sec numRuns=\\d+ numRescans=\\d+ "
      "sumBlockIdx=\\d+ blockIdx=\\d+\n"
      "unmappedSize=\\d+MB unmapTime=\\d+usec maxReadTime=\\d+usec maxUnmapTime=\\d+usec\n"
      "unmapSizeMB: " +
      ring + " -- metadataReadTimeUsec: " + ring + "\nunmapLatUsec: " + ring +
      " -- errCount=\\d+ failedSize=\\d+MB successCount=\\d+\n");
  EXPECT_TRUE(std::regex_search(out, first)) << out;
  const size_t reset = out.find("reset-unmap-stats");
  ASSERT_NE(reset, std::string::npos) << out;
  EXPECT_NE(out.find(kZeroReport, reset), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to handle"), std::string::npos) << out;
}

}  // namespace
