// What the three-host cluster tests share: the harness (cluster.sh beside
// this file) on this build's programs, a scratch cluster per test, its hosts'
// logs and 9P sessions through a host's proxy from its network namespace.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/manager/process_runner.h"
#include "tests/manager/proxy_client.h"

namespace kolm_cluster {

using kolm_test::ReadWholeFile;
using kolm_test::RunShell;
using kolm_test::ShellQuote;

// Why the cluster cannot run here (root, network namespaces, `tools` on the
// PATH); empty when it can.
inline std::string MissingPrerequisite(const std::vector<std::string>& tools) {
  if (geteuid() != 0) {
    return "needs root for network namespaces";
  }
  std::string out;
  for (const std::string& tool : tools) {
    if (RunShell("command -v " + tool, &out) != 0) {
      return "no " + tool + " on the PATH";
    }
  }
  const std::string ns = "kolm-probe-" + std::to_string(getpid());
  if (RunShell("ip netns add " + ns + " && ip netns del " + ns, &out) != 0) {
    return "ip netns is not available here: " + out;
  }
  return "";
}

// While it lives, this thread's sockets are made in `ns`; threads it starts
// inherit that.
class InNamespace {
 public:
  explicit InNamespace(const std::string& ns) {
    self_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = self_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) {
      close(fd);
    }
  }
  ~InNamespace() {
    if (self_ >= 0) {
      EXPECT_EQ(setns(self_, CLONE_NEWNET), 0);
      close(self_);
    }
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool ok() const { return ok_; }

 private:
  int self_ = -1;
  bool ok_ = false;
};

// Whether `pid` runs (not reaped yet and no zombie either: its parent was a
// shell that ended).
inline bool Alive(pid_t pid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

constexpr uint32_t kRoot = 1;
constexpr uint32_t kFile = 2;

// Creates `name` in the volume `aname` with `data`.
inline TSK_ReturnStatus WriteNewFile(KOLM9PClientSession& s, const std::string& aname,
                                     const std::string& name, const std::string& data) {
  TSK_ReturnStatus status = s.Attach(kRoot, aname);
  if (status == TSK_OK) {
    status = s.Walk(kRoot, kFile, {});
  }
  if (status == TSK_OK) {
    status = s.Create(kFile, name, 0644, O_RDWR);
  }
  if (status == TSK_OK) {
    uint32_t written = 0;
    status = s.Write(kFile, 0, data.data(), static_cast<uint32_t>(data.size()), &written);
  }
  if (status == TSK_OK) {
    status = s.Clunk(kFile);
  }
  if (status == TSK_OK) {
    status = s.Clunk(kRoot);
  }
  return status;
}

// A cluster of its own per test, up before the test and down after it.
class ClusterFixture : public ::testing::Test {
 protected:
  // `scriptEnv`: variables cluster.sh runs with ("CLUSTER_TLS=1 "); `tools`:
  // the programs the tests need.
  ClusterFixture(std::string scriptEnv, std::vector<std::string> tools)
      : script_(std::move(scriptEnv) + "KOLM_BIN=" + ShellQuote(KOLM_BINARY_DIR) + " " +
                ShellQuote(KOLM_SOURCE_DIR "/tests/manager/cluster/cluster.sh")),
        tools_(std::move(tools)) {}

  void SetUp() override {
    const std::string missing = MissingPrerequisite(tools_);
    if (!missing.empty()) {
      GTEST_SKIP() << "three-host cluster skipped: " << missing;
    }
    dir_ = std::make_unique<kolm_test::ScratchDir>();
    std::string out;
    ASSERT_EQ(Cluster("up", &out), 0) << out;
    up_ = true;
    std::istringstream env(ReadWholeFile(dir_->path() + "/env"));
    std::string line;
    while (std::getline(env, line)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) {
        env_[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
    ASSERT_FALSE(Env("STORE_B").empty());
  }
  void TearDown() override {
    if (up_) {
      std::string out;
      EXPECT_EQ(Cluster("down", &out), 0) << out;
    }
  }

  int Cluster(const std::string& verb, std::string* out) {
    return RunShell(script_ + " " + verb + " " + ShellQuote(dir_->path()) + " </dev/null", out);
  }
  // cluster.sh with a host: "kill", "start", "exec" and the like.
  int OnHost(const std::string& verb, char host, const std::string& rest, std::string* out) {
    return RunShell(script_ + " " + verb + " " + ShellQuote(dir_->path()) + " " + host + " " +
                        rest + " </dev/null",
                    out);
  }
  std::string Env(const std::string& key) const {
    auto it = env_.find(key);
    return it == env_.end() ? "" : it->second;
  }
  std::string Ns(char host) const { return Env(std::string("NS_") + char(host - 'a' + 'A')); }
  std::string Path(const std::string& rel) const { return dir_->path() + "/" + rel; }
  std::string LogPath(char host) const { return Path(std::string(1, host) + "/kolmd.log"); }
  std::string Log(char host) const { return ReadWholeFile(LogPath(host)); }
  // Waits up to `seconds` for `line` in host's log past byte `from`.
  bool WaitForLog(char host, const std::string& line, size_t from, int seconds) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      const std::string text = Log(host);
      if (text.size() > from && text.find(line, from) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // A 9P session through `host`'s proxy (its port 1565), from its namespace.
  TSK_ReturnStatus Session(char host,
                           const std::function<TSK_ReturnStatus(KOLM9PClientSession&)>& body) {
    InNamespace in(Ns(host));
    if (!in.ok()) {
      ADD_FAILURE() << "cannot enter " << Ns(host);
      return TSK_FAILURE;
    }
    return kolm_test::With9PSession(1565, body);
  }

  std::unique_ptr<kolm_test::ScratchDir> dir_;
  std::map<std::string, std::string> env_;
  bool up_ = false;

 private:
  std::string script_;
  std::vector<std::string> tools_;
};

}  // namespace kolm_cluster
