#include "kolm/runtime/socket_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/vm_sockets.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kolm/platform/hostinfo.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

bool IsCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Leaves a socket file at `path` that nobody listens on.
void MakeStaleSocket(const std::string& path) {
  // bind creates the file and close leaves it behind. Without a listen in between, later connects
  // to it are refused.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  close(fd);
}

// Reads everything from `fd` until end of stream.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  // Ends at 0, once the other end is closed, and also at -1 for an error. While a writer stays
  // open it blocks.
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, n);
  }
  return out;
}

TEST(SocketHelpersTest, ControlSocketPaths) {
  // The user name is passed in, so the results don't depend on who runs the test. On the host the
  // suffix also picks the base name: -rpc and -jsn-proxy lead to kolm-proxy-socket, -jsn to
  // kolmd-socket. Off the host, -rpc keeps kolmd-socket and the user is appended.
  struct Case {
    bool onHost;
    const char* suffix;
    const char* expected;
  } cases[] = {
      {true, "-rpc", "/var/run/kolm-proxy-socket-rpc"},
      {true, "-jsn-proxy", "/var/run/kolm-proxy-socket-jsn-proxy"},
      {true, "-jsn", "/var/run/kolmd-socket-jsn"},
      {true, "", "/var/run/kolmd-socket"},
      {false, "-x", "/tmp/kolmd-socket-x-root"},
      {false, "-rpc", "/tmp/kolmd-socket-rpc-root"},
      {false, "", "/tmp/kolmd-socket-root"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMSockControlSockPathFor(c.onHost, c.suffix, "root"), c.expected)
        << "onHost=" << c.onHost << " suffix=" << c.suffix;
  }

  std::string path;
  KOLMSockGetDefaultControlSockPath(&path, "-x");
  EXPECT_EQ(path, "/tmp/kolmd-socket-x-" + Hostinfo_GetUser());
}

TEST(SocketHelpersTest, UnixServerAcceptsClientsWithPrivateMode) {
  TempDir dir;
  const std::string path = dir.File("ctl");
  // With no umask at all the file would be 0777; the helper must still make it 0600.
  mode_t oldMask = umask(0);
  int server = -1;
  TSK_ReturnStatus status = KOLMSockServerUnixInit(path, &server);
  // The mask belongs to the whole process, so it is put back before an ASSERT can leave the test.
  umask(oldMask);
  ASSERT_EQ(status, TSK_OK);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  int client = -1;
  ASSERT_EQ(KOLMSockUnixConnect(path, &client), TSK_OK);
  int accepted = accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(IsCloseOnExec(server));
  EXPECT_TRUE(IsCloseOnExec(client));
  close(accepted);
  close(client);
  close(server);
}

TEST(SocketHelpersTest, UnixServerReplacesOnlyOwnStaleSocket) {
  TempDir dir;
  const std::string path = dir.File("ctl");
  MakeStaleSocket(path);
  LogCapture capture;
  int server = -1;
  ASSERT_EQ(KOLMSockServerUnixInit(path, &server), TSK_OK);
  EXPECT_TRUE(LogCapture::Contains("SOCK: Unlinking stale socket '" + path + "'"));
  int client = -1;
  EXPECT_EQ(KOLMSockUnixConnect(path, &client), TSK_OK);
  close(client);
  close(server);
}

TEST(SocketHelpersTest, UnixServerLeavesLiveSocketInPlace) {
  TempDir dir;
  const std::string path = dir.File("ctl");
  int first = -1;
  ASSERT_EQ(KOLMSockServerUnixInit(path, &first), TSK_OK);
  struct stat before;
  ASSERT_EQ(lstat(path.c_str(), &before), 0);

  int second = 123;
  EXPECT_EQ(KOLMSockServerUnixInit(path, &second), KOLMWrapErrno(EADDRINUSE));
  EXPECT_EQ(second, -1);

  struct stat after;
  ASSERT_EQ(lstat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  int client = -1;
  ASSERT_EQ(KOLMSockUnixConnect(path, &client), TSK_OK);  // still served by the first
  int accepted = accept(first, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  close(accepted);
  close(client);
  close(first);
}

TEST(SocketHelpersTest, UnixServerLeavesForeignFilesAlone) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& path, const std::string& dir)> make;  // false: skip
  } cases[] = {
      {"regular file",
       [](const std::string& path, const std::string&) {
         std::ofstream(path) << "keep me";
         return true;
       }},
      {"symlink to a stale socket of ours",
       [](const std::string& path, const std::string& dir) {
         MakeStaleSocket(dir + "/target");
         // The target alone would count as our own stale socket and be replaced; being reached
         // through a link is what makes it foreign.
         return symlink((dir + "/target").c_str(), path.c_str()) == 0;
       }},
      {"stale socket of another user",
       [](const std::string& path, const std::string&) {
         // The socket is then handed to user 65534. A process already running as 65534 would still
         // own it, so the case is skipped there.
         MakeStaleSocket(path);
         // Needs CAP_CHOWN; without it the case cannot be set up.
         return geteuid() != 65534 && lchown(path.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("ctl");
    if (!c.make(path, dir.path())) {
      printf("case '%s' skipped: cannot be set up here\n", c.name);
      continue;
    }
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    int fd = 123;
    EXPECT_EQ(KOLMSockServerUnixInit(path, &fd), KOLMWrapErrno(EADDRINUSE));
    EXPECT_EQ(fd, -1);
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (S_ISREG(after.st_mode)) {
      std::ifstream in(path);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    }
  }
}

TEST(SocketHelpersTest, UnixPathLengthLimit) {
  TempDir dir;
  auto pathOfLength = [&](size_t length) {
    std::string path = dir.path() + "/";
    // Pads to an exact total. The directory and slash take 22 characters, so length 107 adds 85. A
    // length below that prefix would wrap the unsigned subtraction.
    return path + std::string(length - path.size(), 's');
  };
  // Linux gives sun_path 108 bytes, so 107 characters and the ending zero just fit and 108 do not.
  // A longer path must be refused rather than cut short, and the lstat below checks that no file
  // appeared.
  struct Case {
    size_t length;
    TSK_ReturnStatus server;
    TSK_ReturnStatus connect;
  } cases[] = {
      {107, TSK_OK, TSK_OK},
      {108, TSK_BAD_PARAM, TSK_BAD_PARAM},
      {300, TSK_BAD_PARAM, TSK_BAD_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string path = pathOfLength(c.length);
    int server = 123;
    EXPECT_EQ(KOLMSockServerUnixInit(path, &server), c.server);
    int client = 123;
    EXPECT_EQ(KOLMSockUnixConnect(path, &client), c.connect);
    if (c.server != TSK_OK) {
      EXPECT_EQ(server, -1);
      EXPECT_EQ(client, -1);
      struct stat st;
      EXPECT_NE(lstat(path.c_str(), &st), 0);
    }
    close(client);
    close(server);
  }
}

TEST(SocketHelpersTest, UnixConnectToMissingPathFails) {
  TempDir dir;
  int fd = 123;
  EXPECT_EQ(KOLMSockUnixConnect(dir.File("none"), &fd), KOLMWrapErrno(ENOENT));
  EXPECT_EQ(fd, -1);
}

TEST(SocketHelpersTest, TcpServerAndClients) {
  // The wide listener is a single IPv6 socket that must take IPv4 clients too, so it is tried
  // through both address families.
  struct Case {
    bool localOnly;
    int family;
    std::vector<const char*> hosts;  // nullptr: the default loopback
  } cases[] = {
      {true, AF_INET, {"127.0.0.1"}},
      {false, AF_INET6, {"127.0.0.1", "::1", nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.localOnly);
    LogCapture capture;
    // Port 0 lets the system choose; the helper writes the chosen port back, and getsockname must
    // agree.
    uint16_t port = 0;
    int server = 123;
    ASSERT_EQ(KOLMSockServerPosixInit(c.localOnly, &port, &server), TSK_OK);
    EXPECT_NE(port, 0);
    EXPECT_TRUE(IsCloseOnExec(server));

    struct sockaddr_storage bound;
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(server, reinterpret_cast<struct sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(bound.ss_family, c.family);
    char text[KOLM_SOCK_ADDR_TEXT_SIZE];
    uint16_t boundPort = 0;
    KOLMSockAddr2IP(reinterpret_cast<struct sockaddr*>(&bound), text, sizeof text, &boundPort);
    EXPECT_EQ(boundPort, port);
    if (c.localOnly) {
      EXPECT_STREQ(text, "127.0.0.1");
      EXPECT_TRUE(LogCapture::Contains("listening on 127.0.0.1:" + std::to_string(port) +
                                       " (localhost)\n"));
    } else {
      int v6only = 1;
      socklen_t optLen = sizeof v6only;
      ASSERT_EQ(getsockopt(server, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &optLen), 0);
      EXPECT_EQ(v6only, 0);
      EXPECT_FALSE(LogCapture::Contains("(localhost)"));
    }

    for (const char* host : c.hosts) {
      SCOPED_TRACE(host != nullptr ? host : "(default)");
      int client = 123;
      ASSERT_EQ(KOLMSockPosixConnect(host, port, &client), TSK_OK);
      int noDelay = 0;
      socklen_t optLen = sizeof noDelay;
      ASSERT_EQ(getsockopt(client, IPPROTO_TCP, TCP_NODELAY, &noDelay, &optLen), 0);
      EXPECT_NE(noDelay, 0);
      EXPECT_TRUE(IsCloseOnExec(client));
      int accepted = accept(server, nullptr, nullptr);
      EXPECT_GE(accepted, 0);
      close(accepted);
      close(client);
    }
    if (c.hosts.back() == nullptr) {
      EXPECT_TRUE(LogCapture::Contains("connected to localhost:" + std::to_string(port)));
    }

    // The wanted port is the one bound: a second listener on it collides.
    uint16_t samePort = port;
    int second = 123;
    EXPECT_EQ(KOLMSockServerPosixInit(c.localOnly, &samePort, &second), KOLMWrapErrno(EADDRINUSE));
    EXPECT_EQ(second, -1);
    close(server);
  }
}

TEST(SocketHelpersTest, TcpConnectFailures) {
  // A port bound without listening refuses connections; held to the end, so
  // that no other listener can take it meanwhile.
  int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(bound, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(bound, reinterpret_cast<struct sockaddr*>(&addr), &len), 0);
  const uint16_t closedPort = ntohs(addr.sin_port);

  struct Case {
    const char* host;
    TSK_ReturnStatus expected;
  } cases[] = {
      {"localhost", TSK_FAILURE},  // names are never looked up
      {"example.invalid", TSK_FAILURE},
      {"127.0.0.1.5", TSK_FAILURE},
      {"127.0.0.1", KOLMWrapErrno(ECONNREFUSED)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    int fd = 123;
    EXPECT_EQ(KOLMSockPosixConnect(c.host, closedPort, &fd), c.expected);
    EXPECT_EQ(fd, -1);
  }
  close(bound);
}

TEST(SocketHelpersTest, AddressText) {
  struct sockaddr_in v4 = {};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(80);
  inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
  struct sockaddr_in6 v6 = {};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(4430);
  inet_pton(AF_INET6, "fd00::2", &v6.sin6_addr);
  struct sockaddr_vm vm = {};
  vm.svm_family = AF_VSOCK;
  vm.svm_port = 77;
  // 0xfffffffe is 4294967294, above the signed 32-bit range, so the text would turn negative if
  // printed as signed.
  vm.svm_cid = 0xfffffffeu;

  struct Case {
    const struct sockaddr* addr;
    const char* text;
    uint16_t port;  // 9 when the port must stay untouched
  } cases[] = {
      {reinterpret_cast<const struct sockaddr*>(&v4), "10.1.2.3", 80},
      {reinterpret_cast<const struct sockaddr*>(&v6), "fd00::2", 4430},
      {reinterpret_cast<const struct sockaddr*>(&vm), "WEXA-4294967294", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char buffer[KOLM_SOCK_ADDR_TEXT_SIZE];
    // A vsock address leaves the port alone, so 9 must survive there. For the IP families the
    // value comes back in host byte order, 80 and not htons(80).
    uint16_t port = 9;
    KOLMSockAddr2IP(c.addr, buffer, sizeof buffer, &port);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(port, c.port);
    KOLMSockAddr2IP(c.addr, buffer, sizeof buffer, nullptr);
    EXPECT_STREQ(buffer, c.text);
    // A buffer too small for the text still comes back terminated.
    char tiny[4] = {'x', 'x', 'x', 'x'};
    KOLMSockAddr2IP(c.addr, tiny, sizeof tiny, nullptr);
    // strnlen returns 4 when it finds no zero, and the x bytes mean that a zero found here was
    // written by the call.
    EXPECT_LT(strnlen(tiny, sizeof tiny), sizeof tiny);
  }
}

TEST(SocketHelpersTest, LogsLoopbackAddress) {
  LogCapture capture;
  KOLMSockLogLocalIPs();
  EXPECT_TRUE(LogCapture::Contains("SOCK: --       lo: 127.0.0.1\n"));
  for (const std::string& line : LogCapture::Lines()) {
    EXPECT_EQ(line.rfind("SOCK: -- ", 0), 0u) << line;
  }
}

TEST(SocketHelpersTest, VsockCidText) {
  // Decimal, hex and leading-zero text is read, up to the 32-bit maximum. 0x100000002 is
  // 4294967298, whose low 32 bits are 2, so it has to be refused before narrowing. The last value
  // overflows even a 64-bit long and so reports ERANGE instead of TSK_BAD_PARAM.
  struct Case {
    const char* text;
    TSK_ReturnStatus status;
    uint32_t cid;
  } cases[] = {
      {"2", TSK_OK, 2},
      {"0x2", TSK_OK, 2},
      {"02", TSK_OK, 2},
      {"0x10", TSK_OK, 16},
      {"4294967295", TSK_OK, 0xffffffffu},
      {"", TSK_BAD_PARAM, 0},
      {nullptr, TSK_BAD_PARAM, 0},
      {"abc", TSK_BAD_PARAM, 0},  // strtol alone would read cid 0
      {"2x", TSK_BAD_PARAM, 0},
      {"-1", TSK_BAD_PARAM, 0},
      {"0x100000002", TSK_BAD_PARAM, 0},  // must not truncate to 2
      {"99999999999999999999", KOLMWrapErrno(ERANGE), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    uint32_t cid = 0;
    EXPECT_EQ(KOLMSockParseCid(c.text, &cid), c.status);
    if (c.status == TSK_OK) {
      EXPECT_EQ(cid, c.cid);
    }
  }
}

TEST(SocketHelpersTest, VsockWithOrWithoutFamily) {
  EXPECT_FALSE(KOLMSock_IsVsockAvailable(-1));
  EXPECT_TRUE(KOLMSock_IsVsockAvailable(40));
  bool available;
  {
    KOLMSockVsockFamily probe;
    EXPECT_GE(probe.family(), -1);
    available = KOLMSock_IsVsockAvailable(probe.family());
  }
  EXPECT_EQ(KOLMSock_IsVsockAvailable(), available);

  int fd = 123;
  // The empty CID matters after the family does: with vsock it is a bad parameter, without vsock
  // the missing family is reported first.
  EXPECT_EQ(KOLMSockPosixVsockConnect("", 1234, &fd), available ? TSK_BAD_PARAM : TSK_FAILURE);
  EXPECT_EQ(fd, -1);
  // These calls run just where the family is missing; with vsock present, their result would
  // depend on the machine.
  if (!available) {
    fd = 123;
    EXPECT_EQ(KOLMSockPosixVsockConnect("2", 1234, &fd), TSK_FAILURE);
    EXPECT_EQ(fd, -1);
    fd = 123;
    EXPECT_EQ(KOLMSockServerPosixVsockInit(1234, &fd), TSK_FAILURE);
    EXPECT_EQ(fd, -1);
  }
}

TEST(SocketHelpersTest, PosixWrite) {
  // Without this, writing to a closed peer would kill the process by signal before EPIPE could be
  // returned.
  signal(SIGPIPE, SIG_IGN);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // 3 MiB is more than a socket buffer holds by default, so the write can finish only while the
  // reader thread drains it.
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) {
    // i * 131 repeats every 256 bytes. Adding i >> 12 shifts the pattern by one in each 4096-byte
    // block, so byte 4096 is 1 where byte 0 is 0, and a lost or swapped block shows.
    data[i] = static_cast<char>(i * 131 + (i >> 12));
  }
  std::string received;
  std::thread reader([&] { received = ReadAll(pair[1]); });
  EXPECT_EQ(KOLMPosixWrite(pair[0], data.data(), data.size()), TSK_OK);
  EXPECT_EQ(KOLMPosixWrite(pair[0], data.data(), 0), TSK_OK);
  // Closing the write end is what ends ReadAll, so joining first would wait forever. The received
  // string is complete once join has returned.
  close(pair[0]);
  reader.join();
  EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";

  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  close(pair[1]);
  EXPECT_EQ(KOLMPosixWrite(pair[0], "x", 1), KOLMWrapErrno(EPIPE));
  close(pair[0]);
  EXPECT_EQ(KOLMPosixWrite(pair[0], "x", 1), KOLMWrapErrno(EBADF));
}

TEST(SocketHelpersTest, SocketOptions) {
  TempDir dir;
  // O_APPEND is set here so that the check below can show that turning on O_NONBLOCK keeps the
  // flags already there.
  int fd = open(dir.File("f").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(KOLMSockSetNonBlock(fd), TSK_OK);
  int flags = fcntl(fd, F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_TRUE(flags & O_APPEND);
  close(fd);
  EXPECT_EQ(KOLMSockSetNonBlock(fd), KOLMWrapErrno(EBADF));
  EXPECT_EQ(KOLMSockSetNoDelay(fd), KOLMWrapErrno(EBADF));
}

}  // namespace
