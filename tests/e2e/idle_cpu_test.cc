// kolmd serving nothing takes (almost) no CPU: right after its start, and
// again once a burst of synced writes and creates through the proxy has
// ended and the server's log has written back what it left. Every thread
// that spins for work (fiber managers, I/O completion pollers, sync threads,
// the proxy) must end its spin and block. Only the daemon's own CPU time
// counts (utime + stime of all its threads), not wall time, so a loaded
// machine does not change the verdict.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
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

#include "kolm/p9/wire/p9_types.h"
#include "tests/e2e/e2e_env.h"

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

// One blocking 9P2000.L connection, one request at a time.
class Conn {
 public:
  ~Conn() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }

  bool Connect(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{kWaitSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error_ = std::string("connect: ") + strerror(errno);
      return false;
    }
    return true;
  }
  bool Setup(const std::string& aname) {
    std::string v;
    Put32(&v, 65536);
    PutStr(&v, "9P2000.L");
    std::string a;
    Put32(&a, kRootFid);
    Put32(&a, 0xFFFFFFFF);
    PutStr(&a, "root");
    PutStr(&a, aname);
    Put32(&a, 0);
    return Call(TVERSION, v, 0xFFFF) && Call(TATTACH, a);
  }
  // Creates `name` in the root, open read-write on `fid`.
  bool Create(uint32_t fid, const std::string& name) {
    std::string w;
    Put32(&w, kRootFid);
    Put32(&w, fid);
    Put16(&w, 0);
    std::string c;
    Put32(&c, fid);
    PutStr(&c, name);
    Put32(&c, 02 /* O_RDWR */);
    Put32(&c, 0100644);
    Put32(&c, 0);
    return Call(TWALK, w) && Call(TLCREATE, c);
  }
  bool Write(uint32_t fid, uint64_t offset, const std::string& data) {
    std::string b;
    Put32(&b, fid);
    Put64(&b, offset);
    Put32(&b, static_cast<uint32_t>(data.size()));
    b += data;
    return Call(TWRITE, b);
  }
  bool Fsync(uint32_t fid) {
    std::string b;
    Put32(&b, fid);
    Put32(&b, 1 /* data only */);
    return Call(TFSYNC, b);
  }
  bool Clunk(uint32_t fid) {
    std::string b;
    Put32(&b, fid);
    return Call(TCLUNK, b);
  }
  const std::string& error() const { return error_; }

  static constexpr uint32_t kRootFid = 1;

 private:
  static void Put16(std::string* b, uint16_t v) {
    b->push_back(static_cast<char>(v));
    b->push_back(static_cast<char>(v >> 8));
  }
  static void Put32(std::string* b, uint32_t v) {
    Put16(b, static_cast<uint16_t>(v));
    Put16(b, static_cast<uint16_t>(v >> 16));
  }
  static void Put64(std::string* b, uint64_t v) {
    Put32(b, static_cast<uint32_t>(v));
    Put32(b, static_cast<uint32_t>(v >> 32));
  }
  static void PutStr(std::string* b, const std::string& s) {
    Put16(b, static_cast<uint16_t>(s.size()));
    *b += s;
  }

  bool Io(bool out, char* p, size_t len) {
    for (size_t done = 0; done < len;) {
      const ssize_t n =
          out ? send(fd_, p + done, len - done, MSG_NOSIGNAL) : recv(fd_, p + done, len - done, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        error_ = std::string(out ? "send: " : "recv: ") + (n == 0 ? "closed" : strerror(errno));
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Sends the request and reads its reply; an RLERROR or another reply type is a failure.
  bool Call(uint8_t type, const std::string& body, int tag = 1) {
    std::string f;
    Put32(&f, static_cast<uint32_t>(7 + body.size()));
    f.push_back(static_cast<char>(type));
    Put16(&f, static_cast<uint16_t>(tag));
    f += body;
    unsigned char head[7];
    if (!Io(true, f.data(), f.size()) || !Io(false, reinterpret_cast<char*>(head), sizeof head)) {
      return false;
    }
    const uint32_t size =
        head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
    if (size < 7 || size > (1u << 20)) {
      error_ = "bad reply size " + std::to_string(size);
      return false;
    }
    std::string r(size - 7, '\0');
    if (!Io(false, r.data(), r.size())) {
      return false;
    }
    if (head[4] != type + 1) {
      error_ = "reply type " + std::to_string(head[4]) + " to type " + std::to_string(type);
      return false;
    }
    return true;
  }

  int fd_ = -1;
  std::string error_;
};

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
      Conn conn;
      const std::string name = "idle" + std::to_string(c);
      const std::string block(kWriteBytes, static_cast<char>('a' + c));
      bool ok = conn.Connect(port) && conn.Setup(aname) && conn.Create(2, name);
      for (uint64_t i = 0; ok && std::chrono::steady_clock::now() < end; i++) {
        ok = conn.Write(2, i * kWriteBytes, block) && conn.Fsync(2);
        if (ok) {
          done++;
        }
        if (ok && i % kWritesPerCreate == 0) {
          ok = conn.Create(3, name + "-" + std::to_string(i)) && conn.Clunk(3);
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
