// kolmd killed in the middle of writes and started again: the start script
// formats and serves a fresh directory, kolmtool writes small files through
// the daemon's text socket while the daemon gets SIGKILL, and after the
// restart (same script, same directory) every write the tool saw succeed
// reads back, through the text socket and one through the proxy's 9P port
// (counted by getstat on the JSON socket); SIGTERM then ends it with 0.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/manager/process_runner.h"
#include "tests/manager/proxy_client.h"

namespace {

using kolm_test::Daemon;
using kolm_test::JsonRequest;
using kolm_test::ProxyPort;
using kolm_test::ReadThroughProxy;
using kolm_test::RunProgram;
using kolm_test::ScratchDir;
using kolm_test::ToolPath;

// Acknowledged writes before the kill.
constexpr int kAckedBeforeKill = 12;

// The tool's writes (a new file each), one after the other on a thread of
// their own; the numbers of those that exited 0. Once the end is announced
// (the daemon is about to go) the first failed write ends the thread; a
// failure before that is kept as a fault.
class Writer {
 public:
  explicit Writer(std::string socket) : socket_(std::move(socket)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Writer() {
    ending_ = true;
    Join();
  }

  void AnnounceEnd() { ending_ = true; }
  void Join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  size_t NumAcked() {
    std::lock_guard<std::mutex> hold(mu_);
    return acked_.size();
  }
  std::vector<int> Acked() {
    std::lock_guard<std::mutex> hold(mu_);
    return acked_;
  }
  bool running() const { return running_; }
  std::string earlyFailure() {
    std::lock_guard<std::mutex> hold(mu_);
    return earlyFailure_;
  }

 private:
  void Run() {
    for (int i = 0;; i++) {
      const std::string n = std::to_string(i);
      std::string out;
      // The tool's status is that of its last command.
      const int rc = RunProgram(
          ToolPath(),
          {"-s", socket_, "-c", "touch f" + n, "-c", "write -inputStr=v" + n + " f" + n}, &out);
      std::lock_guard<std::mutex> hold(mu_);
      if (rc == 0) {
        acked_.push_back(i);
        continue;
      }
      if (!ending_) {
        earlyFailure_ = "write " + n + ": exit " + std::to_string(rc) + "\n" + out;
      }
      break;
    }
    running_ = false;
  }

  std::string socket_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> acked_;
  std::string earlyFailure_;
  std::atomic<bool> ending_{false};
  std::atomic<bool> running_{true};
};

// The sum of ReadCount that getstat answers on the JSON socket; -1 when the
// reply is not a success with that count.
long ReadCount(const std::string& jsonSocket) {
  const std::string out = JsonRequest(jsonSocket, R"({"request":"getstat","stats":["ReadCount"]})",
                                      "reply['status'] + '|' + reply['stats']['all']['ReadCount']");
  const std::string ok = "Success|";
  if (out.rfind(ok, 0) != 0) {
    ADD_FAILURE() << "getstat: " << out;
    return -1;
  }
  return strtol(out.c_str() + ok.size(), nullptr, 10);
}

TEST(KolmdRestartProcessTest, AcknowledgedWritesSurviveAKill) {
  ScratchDir dir;
  const std::string firstLog = dir.path() + "/kolmd.log";
  std::string store;
  std::vector<int> acked;
  {
    Daemon daemon(Daemon::ByScript{}, dir.path(), firstLog);
    store = daemon.WaitUntilFormattedStoreServed(dir.path());
    ASSERT_FALSE(store.empty());
    ASSERT_NE(daemon.Log().find("store:   " + store + "\n"), std::string::npos) << daemon.Log();

    // The kill lands while the writer's tools keep coming.
    Writer writer(daemon.socket());
    while (writer.NumAcked() < static_cast<size_t>(kAckedBeforeKill) && writer.running()) {
      usleep(5000);
    }
    ASSERT_EQ(writer.earlyFailure(), "");
    writer.AnnounceEnd();
    EXPECT_EQ(daemon.Kill(), 128 + SIGKILL) << daemon.Log();
    writer.Join();
    acked = writer.Acked();
  }
  ASSERT_GE(acked.size(), static_cast<size_t>(kAckedBeforeKill));

  // The same directory again: the store is replayed and served.
  Daemon daemon(Daemon::ByScript{}, dir.path(), dir.path() + "/kolmd2.log");
  ASSERT_TRUE(daemon.WaitForLine("CNTRLR: " + store + ": starting instance")) << daemon.Log();
  ASSERT_TRUE(daemon.WaitUntilServed(store)) << daemon.Log();
  for (int i : acked) {
    SCOPED_TRACE(i);
    std::string out;
    EXPECT_EQ(RunProgram(ToolPath(),
                         {"-s", daemon.socket(), "-c",
                          "read -expectedStr=v" + std::to_string(i) + " f" + std::to_string(i)},
                         &out),
              0)
        << out;
  }

  // The last acknowledged file through the proxy, its TREAD counted.
  const std::string jsonSocket = daemon.socket() + "-jsn-server";
  const long before = ReadCount(jsonSocket);
  const int last = acked.back();
  ASSERT_TRUE(daemon.WaitForLine("MNGR: module init done.")) << daemon.Log();
  TSK_ReturnStatus status = TSK_OK;
  const std::string data = ReadThroughProxy(ProxyPort(daemon.Log()), store + ":default",
                                            "f" + std::to_string(last), &status);
  EXPECT_EQ(status, TSK_OK) << TSK_ReturnStatusToString(status);
  EXPECT_EQ(data, "v" + std::to_string(last));
  const long after = ReadCount(jsonSocket);
  EXPECT_GE(before, 0);
  EXPECT_GT(after, before);

  EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
}

}  // namespace
