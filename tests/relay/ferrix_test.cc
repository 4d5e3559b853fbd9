#include "relay/ferrix.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kolm/runtime/status.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// --- Endpoint and mapping texts ---

TEST(FerrixPortDescTest, ParsesAndPrintsEndpoints) {
  struct Case {
    const char* text;
    int kind;
    int port;
    const char* addr;
    const char* printed;
  } cases[] = {
      {"tcp:1565", PortDesc::kTcp, 1565, "", "tcp:1565:"},
      {"tcp:1565:10.1.2.3", PortDesc::kTcp, 1565, "10.1.2.3", "tcp:1565:10.1.2.3"},
      {"tcp:5000:::1", PortDesc::kTcp, 5000, "::1", "tcp:5000:::1"},
      {"tcp: +80", PortDesc::kTcp, 80, "", "tcp:80:"},   // blanks and a sign
      {"tcp:80abc", PortDesc::kTcp, 80, "", "tcp:80:"},  // trailing characters ignored
      {"tcp:0", PortDesc::kTcp, 0, "", "tcp:0:"},        // a mapping refuses it, not the endpoint
      {"tcp:65535:", PortDesc::kTcp, 65535, "", "tcp:65535:"},
      {"vsock:1024:2", PortDesc::kVsock, 1024, "2", "vsock:1024:2"},
      {"vsock:1024", PortDesc::kVsock, 1024, "", "vsock:1024:"},
      {"unix:/tmp/a:b:c", PortDesc::kUnix, 0, "/tmp/a:b:c", "unix:/tmp/a:b:c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PortDesc d;
    ASSERT_EQ(d.FromString(c.text), TSK_OK);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.port, c.port);
    EXPECT_EQ(d.addr, c.addr);
    EXPECT_EQ(d.ToString(), c.printed);
    EXPECT_EQ(d.IsTcpAddr(), c.kind == PortDesc::kTcp);
    EXPECT_EQ(d.IsUnixAddr(), c.kind == PortDesc::kUnix);
    EXPECT_EQ(d.IsVsockAddr(), c.kind == PortDesc::kVsock);
    PortDesc again;  // the text form reads back as the same endpoint
    ASSERT_EQ(again.FromString(d.ToString()), TSK_OK);
    EXPECT_EQ(again.ToString(), d.ToString());
  }
}

TEST(FerrixPortDescTest, RefusesBadEndpoints) {
  const char* cases[] = {
      "tcp:abc",
      "udp:1",
      "",
      "tcp",
      "TCP:80",
      "tcp:",
      "tcp::1.2.3.4",
      // A port must fit 16 bits, not be cut down to another port.
      "tcp:-1",
      "tcp:65536",
      "tcp:99999999999",
      "vsock:70000:2",
      // No path, nothing to listen on or connect to.
      "unix:",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    LogCapture log;
    PortDesc d;
    ASSERT_EQ(d.FromString("tcp:7:1.2.3.4"), TSK_OK);
    EXPECT_EQ(d.FromString(text), TSK_FAILURE);
    EXPECT_TRUE(LogCapture::Contains(std::string("FERRIX: Failed to parse '") + text + "'."));
    EXPECT_EQ(d.ToString(), "tcp:7:1.2.3.4");  // untouched
  }
}

TEST(FerrixServerPortMapTest, ParsesMappingsAndRefusesBadOnes) {
  struct Case {
    const char* text;
    TSK_ReturnStatus status;
    const char* printedOrMessage;  // ToString on success, else the warning
  } cases[] = {
      {"tcp:5000,tcp:6000", TSK_OK, "tcp:5000: <-> tcp:6000:"},
      {"tcp:5000:127.0.0.1,unix:/run/x,y", TSK_OK, "tcp:5000:127.0.0.1 <-> unix:/run/x,y"},
      {"vsock:1024,tcp:22:::1", TSK_OK, "vsock:1024: <-> tcp:22:::1"},
      {"unix:/a,unix:/b", TSK_OK, "unix:/a <-> unix:/b"},
      {"tcp:1", TSK_FAILURE, "FERRIX: Failed to identify dest start: tcp:1"},
      {"", TSK_FAILURE, "FERRIX: Failed to identify dest start: "},
      {"foo:1,tcp:2", TSK_FAILURE, "FERRIX: Failed to extract src endpoint: foo:1,tcp:2"},
      {"tcp:1,tcp:x", TSK_FAILURE, "FERRIX: Failed to extract dst endpoint: tcp:1,tcp:x"},
      {"tcp:0,tcp:80", TSK_FAILURE,
       "FERRIX: Need to set both src & dst port for tcp/vsock endpoint: tcp:0,tcp:80"},
      {"unix:/a,vsock:0:2", TSK_FAILURE,
       "FERRIX: Need to set both src & dst port for tcp/vsock endpoint: unix:/a,vsock:0:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    ServerPortMap m;
    EXPECT_EQ(m.FromString(c.text), c.status);
    if (c.status == TSK_OK) {
      EXPECT_EQ(m.ToString(), c.printedOrMessage);
      EXPECT_TRUE(LogCapture::Contains(std::string("FERRIX: Get mapping: ") + c.printedOrMessage));
    } else {
      EXPECT_TRUE(LogCapture::Contains(c.printedOrMessage));
      EXPECT_EQ(m.src.kind, 0);
    }
    EXPECT_EQ(m.fd, -1);
  }
}

// --- Buffer arithmetic ---

TEST(FerrixBufferTest, FillAndDrainKeepTheWindow) {
  constexpr uint64_t kSize = RelayConnection::Buffer::kSize;
  static_assert(kSize >= 64 * 1024, "one read or send per socket queue, not per page");
  struct Step {
    bool fill;  // else drain
    uint64_t n;
    uint64_t filled;
    uint64_t written;
  } steps[] = {
      {true, 100, 100, 0},
      {false, 40, 100, 40},
      {true, kSize - 100, kSize, 40},  // full although 40 bytes were sent: no compaction
      {false, kSize - 96, kSize, kSize - 56},
      {false, 56, 0, 0},  // all sent: both back to 0
      {true, kSize, kSize, 0},
      {false, kSize, 0, 0},
      {false, 0, 0, 0},
  };
  RelayConnection::Buffer b;
  ASSERT_NE(b.data, nullptr);
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Room(), kSize);
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << (s.fill ? "fill " : "drain ") << s.n);
    s.fill ? b.Fill(s.n) : b.Drain(s.n);
    EXPECT_EQ(b.filled, s.filled);
    EXPECT_EQ(b.written, s.written);
    EXPECT_EQ(b.Room(), kSize - s.filled);
    EXPECT_EQ(b.Pending(), s.filled - s.written);
    EXPECT_EQ(b.Empty(), s.filled == s.written);
  }
}

// --- Test peers ---

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    ASSERT_GT(n, 0) << strerror(errno);
    done += n;
  }
}

// Reads until end of stream; gives up (and the caller's comparison fails)
// after 30 s without data.
std::string ReadToEof(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, 30000);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      ADD_FAILURE() << "no data for 30 s";
      return out;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return out;
    }
    out.append(buf, n);
  }
}

int AcceptWithin(int listenFd, int ms) {
  for (;;) {
    struct pollfd p = {listenFd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      return -1;
    }
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) {
      continue;
    }
    return fd;
  }
}

sockaddr_un UnixAddr(const std::string& path) {
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

int UnixListen(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = UnixAddr(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    ADD_FAILURE() << "listen on " << path << ": " << strerror(errno);
  }
  return fd;
}

int UnixConnect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = UnixAddr(path);
  while (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "connect to " << path << ": " << strerror(errno);
      break;
    }
  }
  return fd;
}

std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) {
    c = static_cast<char>(gen());
  }
  return s;
}

// --- Read and Write steps on a socket pair ---

TEST(FerrixConnectionTest, ReadAndWriteSteps) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  Ferrix relay(-1);
  RelayConnection conn(&relay, -1, nullptr, 7);
  EXPECT_STREQ(conn.Name(), "conn-7 srcFd=-1");
  RelayConnection::Buffer b;
  bool eof = false;

  EXPECT_TRUE(conn.Read(b, sv[0], eof));  // nothing there yet: would block
  EXPECT_EQ(b.filled, 0u);
  ASSERT_EQ(write(sv[1], "hello", 5), 5);
  EXPECT_TRUE(conn.Read(b, sv[0], eof));
  EXPECT_EQ(b.filled, 5u);
  EXPECT_FALSE(eof);

  // Sends go on, partially, until the socket is full; none fails.
  auto pattern = [](uint64_t offset) { return static_cast<uint8_t>(offset % 251); };
  RelayConnection::Buffer out;
  uint64_t sent = 0;
  for (int round = 0;; round++) {
    ASSERT_LT(round, 100000) << "the socket never filled up";
    if (out.Empty()) {
      for (uint64_t i = 0; i < out.kSize; i++) {
        out.data[i] = pattern(sent + i);
      }
      out.Fill(out.kSize);
    }
    uint64_t before = out.Pending();
    ASSERT_TRUE(conn.Write(out, sv[1]));
    if (out.Pending() == before) {
      break;  // would block
    }
    sent += before - out.Pending();
  }

  // Everything sent arrives in order, then the end of stream.
  ASSERT_EQ(shutdown(sv[1], SHUT_WR), 0);
  uint64_t received = 0;
  while (!eof) {
    RelayConnection::Buffer in;
    ASSERT_TRUE(conn.Read(in, sv[0], eof));
    for (uint64_t i = 0; i < in.filled; i++) {
      ASSERT_EQ(in.data[i], pattern(received + i)) << "at " << received + i;
    }
    received += in.filled;
  }
  EXPECT_EQ(received, sent);

  // A peer that is gone fails the send; the process stays (no SIGPIPE).
  close(sv[0]);
  EXPECT_FALSE(conn.Write(out, sv[1]));
  EXPECT_FALSE(conn.Read(b, -1, eof));  // a read error fails the step
  close(sv[1]);
}

// Pump moves bytes until one side would block, and says which one.
TEST(FerrixConnectionTest, PumpMovesUntilASocketWouldBlock) {
  int in[2];   // the test writes in[1], the pump reads in[0]
  int out[2];  // the pump sends to out[0], the test reads out[1]
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, in), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, out), 0);
  Ferrix relay(-1);
  RelayConnection conn(&relay, -1, nullptr, 1);
  RelayConnection::Buffer b;
  ASSERT_NE(b.data, nullptr);
  const std::string data = RandomBytes(100000, 3);
  std::string got;
  auto drainOut = [&] {
    char buf[65536];
    for (ssize_t n; (n = read(out[1], buf, sizeof buf)) > 0;) {
      got.append(buf, n);
    }
  };

  // Everything queued passes in one call; the source is found empty.
  ASSERT_EQ(write(in[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  bool eof = false, canRead = true, canWrite = true;
  ASSERT_TRUE(conn.Pump(b, in[0], out[0], eof, canRead, canWrite));
  EXPECT_FALSE(canRead);
  EXPECT_TRUE(canWrite);
  EXPECT_TRUE(b.Empty());
  drainOut();
  EXPECT_TRUE(got == data);

  // With nobody reading the far side, the pump stops once that queue is full
  // and keeps what it could not send; the rest follows once there is room.
  got.clear();
  uint64_t written = 0;
  std::string stream;
  canWrite = true;
  for (int round = 0; canWrite; round++) {
    ASSERT_LT(round, 10000) << "the far side never filled up";
    std::string more = RandomBytes(65536, 100 + round);
    ssize_t n = write(in[1], more.data(), more.size());
    ASSERT_GT(n, 0);
    stream.append(more, 0, n);
    written += n;
    canRead = true;
    ASSERT_TRUE(conn.Pump(b, in[0], out[0], eof, canRead, canWrite));
  }
  EXPECT_FALSE(b.Empty());
  ASSERT_EQ(shutdown(in[1], SHUT_WR), 0);
  while (!eof || !b.Empty()) {
    drainOut();
    canRead = canWrite = true;
    ASSERT_TRUE(conn.Pump(b, in[0], out[0], eof, canRead, canWrite));
  }
  drainOut();
  EXPECT_EQ(got.size(), written);
  EXPECT_TRUE(got == stream);

  // A send to a peer that is gone fails the pump.
  close(out[1]);
  b.Fill(1);
  canWrite = true;
  EXPECT_FALSE(conn.Pump(b, in[0], out[0], eof, canRead, canWrite));
  for (int fd : {in[0], in[1], out[0]}) {
    close(fd);
  }
}

// --- A relay in this process ---

// Runs a relay's accept loop on a thread; stops it on Stop or destruction.
class RelayRunner {
 public:
  RelayRunner() { EXPECT_EQ(pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0); }
  ~RelayRunner() {
    Stop();
    close(pipe_[0]);
    close(pipe_[1]);
  }

  Ferrix& relay() { return *relay_; }

  TSK_ReturnStatus Start(const std::vector<std::string>& maps, uint32_t maxConns = 0) {
    relay_ = std::make_unique<Ferrix>(pipe_[0]);
    if (maxConns != 0) {
      relay_->maxConns = maxConns;
    }
    for (const std::string& text : maps) {
      relay_->maps.emplace_back();
      if (TSK_ReturnStatus s = relay_->maps.back().FromString(text); s != TSK_OK) {
        return s;
      }
    }
    return Run();
  }

  // One mapping from TCP port 0 (the address after `addrSuffix`, as in
  // "tcp:0:127.0.0.2") to `dst`. The mapping text refuses port 0, so the
  // endpoints go in as such; the relay listens on a port the system picks
  // and Port() tells which.
  TSK_ReturnStatus StartOnAnyPort(const std::string& addrSuffix, const std::string& dst) {
    relay_ = std::make_unique<Ferrix>(pipe_[0]);
    relay_->maps.emplace_back();
    ServerPortMap& m = relay_->maps.back();
    if (TSK_ReturnStatus s = m.src.FromString("tcp:0" + addrSuffix); s != TSK_OK) {
      return s;
    }
    if (TSK_ReturnStatus s = m.dst.FromString(dst); s != TSK_OK) {
      return s;
    }
    return Run();
  }
  uint16_t Port() const { return static_cast<uint16_t>(relay_->maps[0].src.port); }

  // Returns the accept loop's status.
  TSK_ReturnStatus Stop() {
    if (relay_ == nullptr) {
      return loopStatus_;
    }
    char one = 1;
    EXPECT_EQ(write(pipe_[1], &one, 1), 1);
    if (loop_.joinable()) {
      loop_.join();
    }
    relay_->Exit();
    relay_.reset();
    return loopStatus_;
  }

 private:
  TSK_ReturnStatus Run() {
    if (TSK_ReturnStatus s = relay_->Init(); s != TSK_OK) {
      return s;
    }
    loop_ = std::thread([this] { loopStatus_ = relay_->AcceptLoop(); });
    return TSK_OK;
  }

  int pipe_[2] = {-1, -1};
  std::unique_ptr<Ferrix> relay_;
  std::thread loop_;
  TSK_ReturnStatus loopStatus_ = TSK_FAILURE;
};

TEST(FerrixRelayTest, TcpSourceListensOnlyOnItsAddress) {
  // Whether this machine has an IPv6 loopback to try.
  bool haveIPv6 = false;
  if (int s = socket(AF_INET6, SOCK_STREAM, 0); s >= 0) {
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    haveIPv6 = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
  }
  struct Case {
    const char* addrSuffix;  // after "tcp:PORT"
    TSK_ReturnStatus status;
    const char* bound;
    bool needsIPv6;
  } cases[] = {
      {"", TSK_OK, "127.0.0.1", false},  // no address: loopback, never every address
      {":127.0.0.2", TSK_OK, "127.0.0.2", false},
      {":::1", TSK_OK, "::1", true},
      {":0.0.0.0", TSK_OK, "0.0.0.0", false},  // every address only when asked for
      {":localhost", TSK_BAD_PARAM, nullptr, false},
      {":256.0.0.1", TSK_BAD_PARAM, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addrSuffix);
    if (c.needsIPv6 && !haveIPv6) {
      continue;
    }
    LogCapture log;
    RelayRunner runner;
    ASSERT_EQ(runner.StartOnAnyPort(c.addrSuffix, "unix:/nonexistent"), c.status);
    if (c.status != TSK_OK) {
      continue;
    }
    sockaddr_storage ss = {};
    socklen_t len = sizeof ss;
    ASSERT_EQ(getsockname(runner.relay().maps[0].fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    char text[64] = "";
    uint16_t boundPort = 0;
    if (ss.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      boundPort = ntohs(in->sin_port);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      boundPort = ntohs(in6->sin6_port);
    }
    EXPECT_STREQ(text, c.bound);
    // Port 0 took a port the system picked, which the mapping and a warning now name.
    EXPECT_NE(boundPort, 0);
    EXPECT_EQ(runner.Port(), boundPort);
    const std::string src = "tcp:" + std::to_string(boundPort) +
                            (*c.addrSuffix == '\0' ? std::string(":") : c.addrSuffix);
    EXPECT_TRUE(LogCapture::Contains("FERRIX: tcp source port 0 bound to port " +
                                     std::to_string(boundPort) + ": " + src +
                                     " <-> unix:/nonexistent\n"));
    EXPECT_EQ(runner.Stop(), TSK_OK);
  }
}

// Sends SIGUSR2 to every other thread of the process until stopped, so that
// the relay's polls keep being interrupted.
class SignalStorm {
 public:
  SignalStorm() {
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    sa.sa_flags = SA_RESTART;  // the test's own blocking calls go on; poll never restarts
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, &old_);
    thread_ = std::thread([this] {
      const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
      while (!stop_.load()) {
        DIR* dir = opendir("/proc/self/task");
        while (dirent* e = dir != nullptr ? readdir(dir) : nullptr) {
          pid_t tid = atoi(e->d_name);
          if (tid > 0 && tid != self && syscall(SYS_tgkill, getpid(), tid, SIGUSR2) == 0) {
            sent_++;
          }
        }
        if (dir != nullptr) {
          closedir(dir);
        }
        usleep(200);
      }
    });
  }
  ~SignalStorm() {
    stop_.store(true);
    thread_.join();
    // Ignoring first discards signals still pending on some thread, which the
    // old (default) action would turn into the end of the process.
    signal(SIGUSR2, SIG_IGN);
    sigaction(SIGUSR2, &old_, nullptr);
  }
  uint64_t sent() const { return sent_.load(); }

 private:
  struct sigaction old_ = {};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// The client sends its request and half-closes; the server answers only
// after it has seen the end of the request, so the relay must pass the
// half-close on and keep the other direction open.
TEST(FerrixRelayTest, HalfCloseIsPassedOnAndTheReplyArrives) {
  struct Case {
    const char* name;
    bool signalStorm;  // interrupted polls must not end the connection
  } cases[] = {{"quiet", false}, {"signals", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string request = RandomBytes(3 << 20, 1);
    const std::string reply = RandomBytes((2 << 20) + 17, 2);
    int listenFd = UnixListen(dir.File("dst"));
    RelayRunner runner;
    ASSERT_EQ(runner.Start({"unix:" + dir.File("src") + ",unix:" + dir.File("dst")}), TSK_OK);
    std::unique_ptr<SignalStorm> storm;
    if (c.signalStorm) {
      storm = std::make_unique<SignalStorm>();
    }

    std::string serverGot;
    std::thread server([&] {
      int fd = AcceptWithin(listenFd, 10000);
      ASSERT_GE(fd, 0);
      serverGot = ReadToEof(fd);  // ends only with the client's half-close
      // The relay waits in its poll for the reply while signals keep coming:
      // at least 100 of them, however fast the request went through (10 s at
      // most; the check below reports a storm that stalled).
      if (storm != nullptr) {
        const uint64_t from = storm->sent();
        for (int i = 0; i < 100000 && storm->sent() < from + 100; i++) {
          usleep(100);
        }
      }
      WriteAll(fd, reply);
      close(fd);
    });
    int client = UnixConnect(dir.File("src"));
    WriteAll(client, request);
    ASSERT_EQ(shutdown(client, SHUT_WR), 0);
    std::string clientGot = ReadToEof(client);
    server.join();
    close(client);
    if (storm != nullptr) {
      EXPECT_GT(storm->sent(), 100u);
      storm.reset();
    }
    EXPECT_TRUE(serverGot == request) << serverGot.size() << " of " << request.size();
    EXPECT_TRUE(clientGot == reply) << clientGot.size() << " of " << reply.size();
    EXPECT_EQ(runner.Stop(), TSK_OK);
    close(listenFd);
  }
}

// Connections that end as soon as they start: the client half-closes at
// once and the destination closes on accept. A connection thread then
// relays, ends and is reaped while the accept loop is still starting it, so
// nothing of the connection may be touched once its thread is let go.
TEST(FerrixRelayTest, QuickHalfClosedConnectionsAllEndAndAreReaped) {
  constexpr int kClients = 8;
  constexpr int kConnsEach = 100;
  TempDir dir;
  int listenFd = UnixListen(dir.File("dst"));
  RelayRunner runner;
  ASSERT_EQ(runner.Start({"unix:" + dir.File("src") + ",unix:" + dir.File("dst")}), TSK_OK);
  std::atomic<bool> serving{true};
  std::thread server([&] {
    while (serving.load()) {
      int fd = AcceptWithin(listenFd, 10);
      if (fd >= 0) {
        close(fd);
      }
    }
  });
  std::atomic<int> ended{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; t++) {
    clients.emplace_back([&] {
      for (int i = 0; i < kConnsEach; i++) {
        int fd = UnixConnect(dir.File("src"));
        EXPECT_EQ(shutdown(fd, SHUT_WR), 0);
        if (ReadToEof(fd).empty()) {
          ended++;
        }
        close(fd);
      }
    });
  }
  for (std::thread& t : clients) {
    t.join();
  }
  EXPECT_EQ(ended.load(), kClients * kConnsEach);
  EXPECT_TRUE(WaitUntil([&] { return runner.relay().ConnCount() == 0; }));
  serving.store(false);
  server.join();
  EXPECT_EQ(runner.Stop(), TSK_OK);
  close(listenFd);
}

int TcpConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  while (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "connect to port " << port << ": " << strerror(errno);
      break;
    }
  }
  return fd;
}

// One end of a relayed connection: sends `out` and half-closes while it reads
// to the end; with `readAfterSending` it reads only once all is sent, so the
// direction towards it stalls in the relay meanwhile.
std::string SendAndReceive(int fd, const std::string& out, bool readAfterSending) {
  std::thread writer([&] {
    WriteAll(fd, out);
    EXPECT_EQ(shutdown(fd, SHUT_WR), 0);
  });
  if (readAfterSending) {
    writer.join();
  }
  std::string got = ReadToEof(fd);
  if (writer.joinable()) {
    writer.join();
  }
  return got;
}

// Many buffers' worth each way at once, TCP to Unix: every byte arrives in
// order, each end of stream is passed on once its direction is drained, and
// one direction held up by a slow reader does not hold up the other.
TEST(FerrixRelayTest, LargeTransfersBothWaysWithHalfCloseArriveWhole) {
  struct Case {
    const char* name;
    size_t upload;
    size_t download;
    bool clientReadsLate;
    bool serverReadsLate;
  } cases[] = {
      {"both at once", (24 << 20) + 5, (24 << 20) + 11, false, false},
      {"server reads late", (16 << 20) + 1, 16 << 20, false, true},
      {"client reads late", 16 << 20, (16 << 20) + 3, true, false},
      {"upload only", (16 << 20) + 7, 0, false, false},
      {"download only", 0, (16 << 20) + 9, false, false},
  };
  const std::string upload = RandomBytes(24 << 20 | 0xff, 4);
  const std::string download = RandomBytes(24 << 20 | 0xff, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string up = upload.substr(0, c.upload);
    const std::string down = download.substr(0, c.download);
    int listenFd = UnixListen(dir.File("dst"));
    RelayRunner runner;
    ASSERT_EQ(runner.StartOnAnyPort("", "unix:" + dir.File("dst")), TSK_OK);
    std::string serverGot;
    std::thread server([&] {
      int fd = AcceptWithin(listenFd, 10000);
      ASSERT_GE(fd, 0);
      serverGot = SendAndReceive(fd, down, c.serverReadsLate);
      close(fd);
    });
    int client = TcpConnect(runner.Port());
    std::string clientGot = SendAndReceive(client, up, c.clientReadsLate);
    server.join();
    close(client);
    EXPECT_EQ(serverGot.size(), up.size());
    EXPECT_TRUE(serverGot == up) << "upload differs";
    EXPECT_EQ(clientGot.size(), down.size());
    EXPECT_TRUE(clientGot == down) << "download differs";
    EXPECT_TRUE(WaitUntil([&] { return runner.relay().ConnCount() == 0; }));
    EXPECT_EQ(runner.Stop(), TSK_OK);
    close(listenFd);
  }
}

TEST(FerrixRelayTest, UnreachableDestinationClosesTheSourceAndRelayingGoesOn) {
  TempDir dir;
  RelayRunner runner;
  ASSERT_EQ(runner.Start({"unix:" + dir.File("src") + ",unix:" + dir.File("nobody")}), TSK_OK);
  for (int i = 0; i < 2; i++) {
    int client = UnixConnect(dir.File("src"));
    EXPECT_EQ(ReadToEof(client), "");
    close(client);
  }
  EXPECT_TRUE(WaitUntil([&] { return runner.relay().ConnCount() == 0; }));
  EXPECT_EQ(runner.Stop(), TSK_OK);
}

TEST(FerrixRelayTest, ConnectionsBeyondTheLimitAreRefused) {
  TempDir dir;
  LogCapture log;
  int listenFd = UnixListen(dir.File("dst"));
  RelayRunner runner;
  ASSERT_EQ(runner.Start({"unix:" + dir.File("src") + ",unix:" + dir.File("dst")}, 2), TSK_OK);

  // Opens a client and checks one byte gets through; returns both ends.
  auto relayed = [&](int* client, int* server) {
    *client = UnixConnect(dir.File("src"));
    *server = AcceptWithin(listenFd, 10000);
    ASSERT_GE(*server, 0);
    WriteAll(*client, "x");
    char ch = 0;
    ASSERT_EQ(read(*server, &ch, 1), 1);
    EXPECT_EQ(ch, 'x');
  };
  int c1, s1, c2, s2;
  relayed(&c1, &s1);
  relayed(&c2, &s2);

  int refused = UnixConnect(dir.File("src"));
  EXPECT_EQ(ReadToEof(refused), "");  // accepted and closed at once
  close(refused);
  EXPECT_TRUE(LogCapture::Contains("FERRIX: Refusing connection"));
  EXPECT_EQ(AcceptWithin(listenFd, 100), -1);  // it never reached the destination

  // Once one connection has ended, a new one is relayed again.
  close(c1);
  EXPECT_EQ(ReadToEof(s1), "");
  close(s1);
  ASSERT_TRUE(WaitUntil([&] { return runner.relay().ConnCount() < 2; }));
  int c3, s3;
  relayed(&c3, &s3);
  for (int fd : {c2, s2, c3, s3}) {
    close(fd);
  }
  EXPECT_EQ(runner.Stop(), TSK_OK);
  close(listenFd);
}

TEST(FerrixRelayTest, ExitEndsTheAcceptLoopAndOpenConnections) {
  TempDir dir;
  int listenFd = UnixListen(dir.File("dst"));
  RelayRunner runner;
  ASSERT_EQ(runner.Start({"unix:" + dir.File("src") + ",unix:" + dir.File("dst")}), TSK_OK);
  int client = UnixConnect(dir.File("src"));
  int server = AcceptWithin(listenFd, 10000);
  ASSERT_GE(server, 0);
  EXPECT_EQ(runner.Stop(), TSK_OK);  // returns once every connection has ended
  EXPECT_EQ(ReadToEof(client), "");
  EXPECT_EQ(ReadToEof(server), "");
  for (int fd : {client, server, listenFd}) {
    close(fd);
  }
}

}  // namespace
