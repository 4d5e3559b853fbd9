// kolmd serving nothing takes (almost) no CPU: right after its start, and
// again once a burst of synced writes and creates through the proxy has
// ended and the server's log has written back what it left. Every thread
// that spins for work (fiber managers, I/O completion pollers, sync threads,
// the proxy) must end its spin and block. Only the daemon's own CPU time
// counts (utime + stime of all its threads), not wall time, so a loaded
// machine does not change the verdict.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_env.h"
#include "tests/e2e/recording_load.h"

namespace {

using namespace e2e;

constexpr int kIdleSeconds = 10;
// Under 1 % of one CPU over the idle period.
constexpr double kMaxIdleCpuSeconds = 0.01 * kIdleSeconds;
constexpr int kLoadConns = 4;
constexpr int kLoadSeconds = 4;
constexpr int kDrainSeconds = 2;
// The server's log writes back what the burst left in its caches at its
// next checkpoint deadline (every 5 s), or the one after when a write-back
// ran during the burst: real work, waited for before the idle window.
constexpr int kCheckpointDeadlineSeconds = 5;
constexpr int kWriteBackSeconds = 2 * kCheckpointDeadlineSeconds;
constexpr size_t kWriteBytes = 4096;
// Every this many synced writes a connection also creates a file.
constexpr int kWritesPerCreate = 8;

// utime + stime in clock ticks, fields 14 and 15 of a stat file (the name
// in field 2 may hold spaces, so count from its closing parenthesis).
long TicksOf(const std::string& statFile) {
  const std::string s = ReadWholeFile(statFile);
  const size_t paren = s.rfind(')');
  if (paren == std::string::npos) {
    return -1;
  }
  std::istringstream in(s.substr(paren + 2));
  std::string field;
  long utime = -1;
  long stime = -1;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) {
      utime = std::stol(field);
    } else if (i == 15) {
      stime = std::stol(field);
    }
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

struct ThreadTicks {
  std::string tid;
  std::string name;
  long ticks;
};

std::vector<ThreadTicks> ThreadsOf(pid_t pid) {
  std::vector<ThreadTicks> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(task.c_str());
  if (d == nullptr) {
    return out;
  }
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') {
      continue;
    }
    const std::string dir = task + "/" + e->d_name;
    std::string name = ReadWholeFile(dir + "/comm");
    if (!name.empty() && name.back() == '\n') {
      name.pop_back();
    }
    out.push_back({e->d_name, name, TicksOf(dir + "/stat")});
  }
  closedir(d);
  return out;
}

// The process's CPU over `seconds`; *report names the threads that used any.
double IdleCpuSeconds(pid_t pid, int seconds, std::string* report) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  const std::vector<ThreadTicks> before = ThreadsOf(pid);
  const long start = TicksOf(stat);
  sleep(static_cast<unsigned>(seconds));
  const long end = TicksOf(stat);
  const std::vector<ThreadTicks> after = ThreadsOf(pid);
  if (start < 0 || end < 0) {
    *report = "no stat for pid " + std::to_string(pid);
    return 1e9;
  }
  std::ostringstream r;
  for (const ThreadTicks& a : after) {
    long was = 0;
    for (const ThreadTicks& b : before) {
      if (b.tid == a.tid) {
        was = b.ticks;
      }
    }
    if (a.ticks > was) {
      r << "thread " << a.tid << " (" << a.name << "): " << a.ticks - was << " ticks\n";
    }
  }
  *report = r.str();
  return static_cast<double>(end - start) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Connections that each write 4 KiB blocks with a data sync after each, and
// create a file now and then, for kLoadSeconds; the failures, and in *ops
// the synced writes done.
std::vector<std::string> RunBurst(int port, const std::string& aname, size_t* ops) {
  std::mutex mu;
  std::vector<std::string> errors;
  std::atomic<size_t> done{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kLoadSeconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < kLoadConns; c++) {
    threads.emplace_back([&, c] {
      e2e::Raw9P conn;
      const std::string name = "idle" + std::to_string(c);
      const std::string block(kWriteBytes, static_cast<char>('a' + c));
      bool ok = conn.Connect(port, kWaitSeconds) && conn.Version(65536) && conn.Attach(1, aname) &&
                conn.Walk(1, 2, {}) && conn.Create(2, name);
      for (uint64_t i = 0; ok && std::chrono::steady_clock::now() < end; i++) {
        ok = conn.Write(2, i * kWriteBytes, block) && conn.Fsync(2);
        if (ok) {
          done++;
        }
        if (ok && i % kWritesPerCreate == 0) {
          ok = conn.Walk(1, 3, {}) && conn.Create(3, name + "-" + std::to_string(i)) &&
               conn.Clunk(3);
        }
      }
      if (!ok) {
        std::lock_guard<std::mutex> hold(mu);
        errors.push_back(name + ": " + conn.error());
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  *ops = done;
  return errors;
}

TEST(IdleCpuTest, NoCpuWhenIdleAfterStartAndAfterLoad) {
  ScratchDir dir;
  const std::string socket = dir.path() + "/sock";
  Kolmd kolmd(Kolmd::ScriptArgs(dir.path(),
                                {"--daemon", "-s", socket, "--port9pext", "0", "--port9pint", "0"}),
              dir.path() + "/kolmd.log");
  const int port = kolmd.ProxyPort();
  ASSERT_GT(port, 0) << kolmd.Log();
  const std::string store = StoreOf(dir.path());
  ASSERT_TRUE(kolmd.WaitUntilServed(socket, store)) << kolmd.Log();

  // The daemon's own line names its process.
  std::smatch m;
  const std::string log = kolmd.Log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(LOG: kolmd: build .* -- pid: (\d+))")))
      << log;
  const pid_t pid = static_cast<pid_t>(std::stol(m[1]));
  char exe[4096] = {};
  ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1), 0);
  ASSERT_EQ(std::string(exe).substr(std::string(exe).rfind('/') + 1), "kolmd");

  std::string report;
  const double afterStart = IdleCpuSeconds(pid, kIdleSeconds, &report);
  EXPECT_LT(afterStart, kMaxIdleCpuSeconds) << "idle after start:\n" << report;

  size_t ops = 0;
  EXPECT_EQ(RunBurst(port, store + ":default", &ops), std::vector<std::string>{});
  EXPECT_GT(ops, 0u);
  sleep(kDrainSeconds + kWriteBackSeconds);
  const double afterLoad = IdleCpuSeconds(pid, kIdleSeconds, &report);
  EXPECT_LT(afterLoad, kMaxIdleCpuSeconds) << "idle after " << ops << " synced writes:\n" << report;
  std::cout << "idle CPU: " << afterStart << " s after start, " << afterLoad << " s after " << ops
            << " synced writes, in " << kIdleSeconds << " s each\n"
            << report << std::flush;
  EXPECT_EQ(kolmd.Stop(), 0) << kolmd.Log();
}

}  // namespace
