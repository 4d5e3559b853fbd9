// A layered store served by kolmd: a store formatted as a lower file system,
// kolmd on it with --enableLayeredFs, its upper store formatted in that
// process; 64 MiB written with kolmtool read back byte for byte by diodcat
// through the proxy, both consistency checks clean; kolmd killed with
// SIGKILL under 9P writes, started again: every acknowledged write reads
// back and both checks stay clean. An upper store over a store without the
// mark is refused. Skips without diodcat.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/e2e_env.h"
#include "tests/e2e/recording_load.h"

namespace {

using namespace e2e;

constexpr int kRecordingConns = 3;
constexpr int kLoadSeconds = 5;
constexpr size_t kBigBytes = 64u << 20;

// The value after `key=` in the tool's output; "" when none.
std::string ValueOf(const std::string& out, const std::string& key) {
  const size_t at = out.find(key + "=");
  if (at == std::string::npos) {
    return "";
  }
  const size_t from = at + key.size() + 1;
  return out.substr(from, out.find('\n', from) - from);
}

class LayeredStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("diodcat")) {
      GTEST_SKIP() << "diodcat is not installed (scripts/install-deps.sh installs it)";
    }
    socket_ = dir_.path() + "/sock";
  }

  // Formats a store in the directory with the tool; its UUID.
  std::string Format(const std::string& options) {
    std::string out;
    EXPECT_EQ(RunProgram(ToolPath(),
                         {"-d", dir_.path(), "--log", dir_.path() + "/format.log", "-c",
                          "format " + options},
                         &out),
              0)
        << out;
    return ValueOf(out, "ROOT_MCS_UUID");
  }

  // kolmd serving `root` with layered file systems; its proxy port.
  int Start(const std::string& root, const std::string& logName) {
    daemon_ = std::make_unique<Kolmd>(
        Kolmd::DirectArgs(dir_.path(),
                          {"--root", root, "--enableLayeredFs", "--numBytesReserved", "1500000000",
                           "-s", socket_, "--port9pext", "0", "--port9pint", "0"}),
        dir_.path() + "/" + logName);
    const int port = daemon_->ProxyPort();
    EXPECT_TRUE(daemon_->WaitUntilServed(socket_, root)) << daemon_->Log();
    return port;
  }

  // Both checks of the store: the plain server's and the upper one's.
  void ExpectBothChecksClean() {
    for (const char* cmd : {"fsck", "fsck -lowerLayeredBE"}) {
      std::string out;
      EXPECT_EQ(Tool(socket_, {cmd}, &out), 0) << cmd << "\n" << out;
      EXPECT_NE(out.find("FSCK completed with status: Success"), std::string::npos) << cmd << "\n"
                                                                                    << out;
    }
  }

  std::string Cat(int port, const std::string& root, const std::string& name) {
    std::string out;
    EXPECT_EQ(
        Stock("diodcat -s 127.0.0.1:" + std::to_string(port) + " -a " + root + ":default " + name,
              &out, false),
        0);
    return out;
  }

  ScratchDir dir_;
  std::string socket_;
  std::unique_ptr<Kolmd> daemon_;
};

TEST_F(LayeredStoreTest, UpperStoreServedAndKilledUnderLoad) {
  const std::string lower = Format("-isLowerFileSys");
  ASSERT_EQ(lower.size(), 36u);
  int port = Start(lower, "kolmd1.log");
  ASSERT_GT(port, 0) << daemon_->Log();
  EXPECT_TRUE(
      daemon_->WaitForLine("CNTRLR: Failed to bootstrap upper FS. Maybe not yet formatted?"))
      << daemon_->Log();
  std::string out;
  ASSERT_EQ(Tool(socket_, {"format -lowerFileSysUuid=" + lower}, &out), 0) << out;
  EXPECT_EQ(ValueOf(out, "ROOT_MCS_UUID"), lower) << out;

  std::string big(kBigBytes, '\0');
  std::mt19937_64 rng(75);
  for (size_t i = 0; i < big.size(); i += 8) {
    const uint64_t x = rng();
    memcpy(&big[i], &x, 8);
  }
  const std::string input = dir_.path() + "/big.in";
  WriteWholeFile(input, big);
  ASSERT_EQ(Tool(socket_, {"touch big", "write -inputFile=" + input + " big"}, &out), 0) << out;
  // The upper store holds it: the lower one's root holds only the upper's
  // backing file.
  ASSERT_EQ(Tool(socket_, {"ls"}, &out), 0) << out;
  EXPECT_EQ(out.find(lower), std::string::npos) << out;
  EXPECT_TRUE(Cat(port, lower, "big") == big);
  ExpectBothChecksClean();

  RecordingLoad rec(port, lower + ":default", kRecordingConns);
  rec.Start();
  sleep(kLoadSeconds);
  ASSERT_EQ(rec.Errors(), std::vector<std::string>{});
  EXPECT_EQ(daemon_->Kill(), 128 + SIGKILL);
  rec.Stop();
  ASSERT_GT(rec.NumAcked(), 0u);

  port = Start(lower, "kolmd2.log");
  ASSERT_GT(port, 0) << daemon_->Log();
  ASSERT_TRUE(daemon_->WaitForLine("SERVER: " + lower + ": started -- ", 0)) << daemon_->Log();
  EXPECT_EQ(daemon_->Log().find("CNTRLR: Failed to bootstrap upper FS"), std::string::npos)
      << daemon_->Log();
  EXPECT_EQ(rec.Verify(port), std::vector<std::string>{});
  EXPECT_TRUE(Cat(port, lower, "big") == big);
  ExpectBothChecksClean();
  EXPECT_EQ(daemon_->Stop(), 0) << daemon_->Log();
}

TEST_F(LayeredStoreTest, UpperOverAStoreWithoutTheMarkIsRefused) {
  const std::string plain = Format("");
  ASSERT_EQ(plain.size(), 36u);
  ASSERT_GT(Start(plain, "kolmd.log"), 0) << daemon_->Log();
  std::string out;
  EXPECT_NE(Tool(socket_, {"format -lowerFileSysUuid=" + plain}, &out), 0) << out;
  EXPECT_TRUE(daemon_->WaitForLine(
      "LAYEREDBE: error: Layered backend not on a file system marked as lowerFileSys " + plain))
      << daemon_->Log();
  // The plain server goes on serving; no upper one started, and no backing
  // file was made for it.
  ASSERT_EQ(Tool(socket_, {"touch f", "ls"}, &out), 0) << out;
  EXPECT_NE(out.find("REG f"), std::string::npos) << out;
  EXPECT_EQ(out.find(plain), std::string::npos) << out;
  const std::string log = daemon_->Log();
  const std::string started = "SERVER: " + plain + ": started -- ";
  EXPECT_EQ(log.find(started, log.find(started) + 1), std::string::npos) << log;
  EXPECT_EQ(daemon_->Stop(), 0) << daemon_->Log();
}

}  // namespace
