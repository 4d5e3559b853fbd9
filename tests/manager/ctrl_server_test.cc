// The control sockets of a daemon driven by real peers: raw Unix-domain
// clients on plain threads (the text socket's command lines, their status
// lines, limits and refusals, the JSON sockets' one exchange) and the tool's
// control client on a fiber (one connection across commands, a fake status
// line in the output).
#include "kolm/manager/ctrl_server.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kolm/manager/control_client.h"
#include "kolm/manager/ctrl_conn.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/socket_helpers.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using KOLMControlNS::CtrlServer;

// Runs `fn` on a plain thread while the calling fiber waits without blocking its manager.
template <typename F>
void OffFiber(F fn) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  t.join();
}

int ConnectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // A reply that never comes fails the test, not CTest.
  struct timeval limit = {20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// The status numbers of the status lines in `text`, in order.
std::vector<std::string> StatusLines(const std::string& text) {
  std::vector<std::string> out;
  const std::string prefix = KOLMControlNS::kCtrlStatusLinePrefix;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.compare(0, prefix.size(), prefix) == 0) {
      out.push_back(
          line.substr(prefix.size() - 2, line.find(' ', prefix.size()) - prefix.size() + 2));
    }
    if (nl == std::string::npos) {
      break;
    }
    pos = nl + 1;
  }
  return out;
}

struct Exchange {
  std::string reply;
  bool closed = false;  // the daemon ended the connection
  bool connected = false;
};

// Connects to `path`, sends `bytes` in one write and reads until `statusLines`
// status lines (or `endByte`) have arrived or the daemon closes. On a plain thread.
Exchange Talk(const std::string& path, const std::string& bytes, size_t statusLines,
              int endByte = -1) {
  Exchange ex;
  int fd = ConnectTo(path);
  if (fd < 0) {
    return ex;
  }
  ex.connected = true;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    off += static_cast<size_t>(n);
  }
  char buf[4096];
  for (;;) {
    if (statusLines > 0 && StatusLines(ex.reply).size() >= statusLines && !ex.reply.empty() &&
        ex.reply.back() == '\n') {
      break;
    }
    if (endByte >= 0 && !ex.reply.empty() && ex.reply.back() == static_cast<char>(endByte)) {
      break;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      ex.closed = true;
      break;
    }
    ex.reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ex;
}

class CtrlServerTest : public FiberRuntimeTest {
 protected:
  void SetUp() override {
    FiberRuntimeTest::SetUp();
    manager_ = std::make_unique<KOLMManager>();
    manager_->mode = KOLMProcessContext::kModeDaemon;
    manager_->serverRole = true;
    manager_->params.socket = dir_.File("ctl");
  }
  void TearDown() override {
    manager_.reset();
    FiberRuntimeTest::TearDown();
  }

  bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }

  TempDir dir_;
  std::unique_ptr<KOLMManager> manager_;
};

TEST_F(CtrlServerTest, TextCommandsEachEndWithTheirStatusLine) {
  RunOnMain([&] {
    CtrlServer server;
    ASSERT_EQ(server.Init(manager_.get(), true, false), TSK_OK);
    const std::string path = manager_->params.socket;
    struct Case {
      const char* name;
      std::string bytes;
      std::vector<std::string> statuses;
      std::vector<std::string> contains;
    };
    const Case cases[] = {
        {"a manager word", "help -s\n", {"0x0"}, {"help ", "Server command status: 0x0 -- "}},
        {"an empty line", "\n", {"0xbad0003"}, {"Failed to handle command ''"}},
        {"an unknown word",
         "nosuchword\n",
         {"0xbad0003"},
         {"Failed to handle command 'nosuchword'"}},
        {"two commands in one write", "nosuchword\nhelp -s\n", {"0xbad0003", "0x0"}, {}},
        {"a NUL ends a command", std::string("help -s\0", 8), {"0x0"}, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Exchange ex;
      OffFiber([&] { ex = Talk(path, c.bytes, c.statuses.size()); });
      EXPECT_TRUE(ex.connected);
      EXPECT_FALSE(ex.closed) << ex.reply;
      EXPECT_EQ(StatusLines(ex.reply), c.statuses) << ex.reply;
      for (const std::string& s : c.contains) {
        EXPECT_NE(ex.reply.find(s), std::string::npos) << s << " in " << ex.reply;
      }
    }
    // Socket file mode: ours alone.
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // "stop!" asks the process to exit; later connections are closed at once.
    Exchange stop;
    OffFiber([&] { stop = Talk(path, "stop!\n", 1); });
    EXPECT_EQ(StatusLines(stop.reply), std::vector<std::string>{"0x0"});
    EXPECT_TRUE(manager_->ExitRequested());
    Exchange late;
    OffFiber([&] { late = Talk(path, "help -s\n", 1); });
    EXPECT_TRUE(late.closed);
    EXPECT_EQ(late.reply, "");

    server.Exit();
    EXPECT_EQ(server.NumLiveConnections(), 0u);
    EXPECT_FALSE(Exists(path));
  });
}

TEST_F(CtrlServerTest, OverLongMessagesCloseTheConnection) {
  RunOnMain([&] {
    LogCapture capture;
    CtrlServer server;
    ASSERT_EQ(server.Init(manager_.get(), true, false), TSK_OK);
    struct Case {
      const char* name;
      std::string path;
      std::string bytes;
    };
    const Case cases[] = {
        {"text", manager_->params.socket,
         std::string(KOLMControlNS::kCtrlMaxTextMessage + 16, 'x')},
        {"json", manager_->params.socket + "-jsn-server",
         std::string(KOLMControlNS::kCtrlMaxJsonMessage + 16, '{')},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Exchange ex;
      OffFiber([&] { ex = Talk(c.path, c.bytes, 1); });
      EXPECT_TRUE(ex.closed);
      EXPECT_EQ(ex.reply, "");
    }
    EXPECT_TRUE(LogCapture::Contains("message longer than 65536 bytes, closing."));
    EXPECT_TRUE(LogCapture::Contains("message longer than 1048576 bytes, closing."));
    // The connections are gone; the listener still serves.
    EXPECT_TRUE(WaitUntil([&] { return server.NumLinkedConnections() == 0; }));
    Exchange ok;
    OffFiber([&] { ok = Talk(manager_->params.socket, "help -s\n", 1); });
    EXPECT_EQ(StatusLines(ok.reply), std::vector<std::string>{"0x0"});
    server.Exit();
  });
}

TEST_F(CtrlServerTest, ListenersByRoleAndJsonExchanges) {
  struct Case {
    const char* name;
    bool serverRole, proxyRole, ctlServerInProxy;
    bool cli, rpc, jsnServer, jsnProxy;
  };
  const Case cases[] = {
      {"server", true, false, false, true, false, true, false},
      {"proxy", false, true, false, false, true, false, true},
      {"proxy with the text socket", false, true, true, true, true, false, true},
      {"both", true, true, false, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->serverRole = c.serverRole;
    manager_->proxyRole = c.proxyRole;
    manager_->params.ctlServerInProxy = c.ctlServerInProxy;
    const std::string base = manager_->params.socket;
    RunOnMain([&] {
      CtrlServer server;
      ASSERT_EQ(server.Init(manager_.get(), c.serverRole, c.proxyRole), TSK_OK);
      EXPECT_EQ(Exists(base), c.cli);
      EXPECT_EQ(Exists(base + "-rpc"), c.rpc);
      EXPECT_EQ(Exists(base + "-jsn-server"), c.jsnServer);
      EXPECT_EQ(Exists(base + "-jsn-proxy"), c.jsnProxy);
      // Each JSON socket answers one request, ended by 0x1E, then closes.
      for (const char* suffix : {"-rpc", "-jsn-server", "-jsn-proxy"}) {
        if (!Exists(base + suffix)) {
          continue;
        }
        SCOPED_TRACE(suffix);
        Exchange ex;
        OffFiber([&] { ex = Talk(base + suffix, "{\"command\":\n \"getstat\"}\x1e{}\x1e", 0); });
        ASSERT_FALSE(ex.reply.empty());
        EXPECT_EQ(ex.reply.back(), '\x1e');
        EXPECT_NE(ex.reply.find("\"reason\""), std::string::npos) << ex.reply;
        // One request is answered per connection.
        EXPECT_EQ(std::count(ex.reply.begin(), ex.reply.end(), '\x1e'), 1);
        EXPECT_TRUE(ex.closed);
      }
      // An idle text connection is shut down by Exit.
      int idle = -1;
      if (c.cli) {
        OffFiber([&] { idle = ConnectTo(base); });
        EXPECT_TRUE(WaitUntil([&] { return server.NumLinkedConnections() == 1; }));
      }
      server.Exit();
      EXPECT_EQ(server.NumLiveConnections(), 0u);
      if (idle >= 0) {
        char b;
        EXPECT_EQ(read(idle, &b, 1), 0);
        close(idle);
      }
      for (const char* suffix : {"", "-rpc", "-jsn-server", "-jsn-proxy"}) {
        EXPECT_FALSE(Exists(base + suffix)) << suffix;
      }
    });
  }
}

TEST_F(CtrlServerTest, ActiveSocketRefusedStaleFileReplaced) {
  RunOnMain([&] {
    LogCapture capture;
    const std::string path = manager_->params.socket;
    // A socket file nobody listens on (a daemon that died).
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    close(stale);
    ASSERT_TRUE(Exists(path));

    CtrlServer first;
    ASSERT_EQ(first.Init(manager_.get(), true, false), TSK_OK);
    CtrlServer second;
    EXPECT_EQ(second.Init(manager_.get(), true, false), KOLMWrapErrno(EADDRINUSE));
    EXPECT_TRUE(LogCapture::Contains("SOCK: socket '" + path + "' is active, bailing out."));
    second.Exit();
    // The first one still serves.
    Exchange ex;
    OffFiber([&] { ex = Talk(path, "help -s\n", 1); });
    EXPECT_EQ(StatusLines(ex.reply), std::vector<std::string>{"0x0"});
    first.Exit();
  });
}

TEST_F(CtrlServerTest, PeersOfAnotherUserAreRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to connect as another user";
  }
  RunOnMain([&] {
    LogCapture capture;
    // The other user must reach the socket's directory.
    chmod(dir_.path().c_str(), 0777);
    CtrlServer server;
    ASSERT_EQ(server.Init(manager_.get(), true, false), TSK_OK);
    chmod(manager_->params.socket.c_str(), 0666);
    const std::string path = manager_->params.socket;
    int childStatus = -1;
    OffFiber([&] {
      pid_t pid = fork();
      if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
          _exit(2);
        }
        int fd = ConnectTo(path);
        if (fd < 0) {
          _exit(3);
        }
        const char line[] = "help -s\n";
        (void)!send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
        char b;
        // Refused: the end of the stream (or a reset), no reply. The refusal may
        // come before the send, which then fails quietly.
        _exit(read(fd, &b, 1) <= 0 ? 0 : 1);
      }
      waitpid(pid, &childStatus, 0);
    });
    EXPECT_TRUE(WIFEXITED(childStatus));
    EXPECT_EQ(WEXITSTATUS(childStatus), 0);
    EXPECT_TRUE(LogCapture::Contains("refusing uds connection"));
    EXPECT_EQ(server.NumLinkedConnections(), 0u);
    server.Exit();
  });
}

// The tool's client against the daemon's text socket: one connection for
// several commands, and command output that looks like a status line.
TEST_F(CtrlServerTest, ControlClientRunsCommandsOnOneConnection) {
  RunOnMain([&] {
    CtrlServer server;
    server.SetTextHandler([&](const std::string& line, FILE* out) {
      if (line == "fake") {
        fprintf(out, "Server command status: 0x0 -- fake\n");
        fflush(out);
        fprintf(out, "after the fake\n");
        return manager_->HandleCmd("help -s", false, out);
      }
      return manager_->HandleCmd(line, false, out);
    });
    ASSERT_EQ(server.Init(manager_.get(), true, false), TSK_OK);
    KOLMFiber_CreateOn(
        1,
        [&] {
          KOLMControlClient client;
          ASSERT_EQ(client.Init(manager_->params.socket), TSK_OK);
          EXPECT_EQ(client.path(), manager_->params.socket);
          ASSERT_EQ(client.Connect(), TSK_OK);
          EXPECT_EQ(client.Connect(), TSK_ALREADY_CONNECTED);
          struct Case {
            const char* command;
            std::string status;
            const char* contains;
          };
          const Case cases[] = {
              {"fake", "0x0", " Server command status: 0x0 -- fake\nafter the fake\n"},
              {"nosuchword", "0xbad0003", "Failed to handle command 'nosuchword'"},
              {"help -s", "0x0", "help "},
          };
          for (const Case& c : cases) {
            SCOPED_TRACE(c.command);
            ASSERT_EQ(client.Send(c.command), TSK_OK);
            std::string reply;
            EXPECT_EQ(client.Recv([&](TSK_ReturnStatus s, const char* d, size_t n) {
              reply.assign(d, n);
              return s;
            }),
                      TSK_OK);
            EXPECT_EQ(StatusLines(reply), std::vector<std::string>{c.status}) << reply;
            EXPECT_NE(reply.find(c.contains), std::string::npos) << reply;
            EXPECT_TRUE(client.connected());
          }
          EXPECT_EQ(server.NumLinkedConnections(), 1u);
          client.Close();
          EXPECT_FALSE(client.connected());
        },
        "client")
        ->Join();
    EXPECT_TRUE(WaitUntil([&] { return server.NumLinkedConnections() == 0; }));
    server.Exit();
  });
}

// crossfd: the connection stops reading after the word, so that the command
// reads the 11 id bytes and the passed descriptor from the socket itself;
// no status line follows it, and the connection serves on afterwards.
TEST_F(CtrlServerTest, CrossfdReadsTheRestOfTheSocketItself) {
  RunOnMain([&] {
    CtrlServer server;
    std::string id;
    int passed = -1;
    TSK_ReturnStatus recvStatus = TSK_FAILURE;
    server.SetTextHandler([&](const std::string& line, FILE* out) {
      if (line != "crossfd") {
        return manager_->HandleCmd(line, false, out);
      }
      char buf[11];
      int fd = KOLMControlNS::CtrlConnFdOfStream(out);
      EXPECT_GE(fd, 0);
      recvStatus = KOLMControlNS::CtrlRecvWithin(fd, buf, sizeof buf, &passed, 5000);
      id.assign(buf, sizeof buf);
      return recvStatus;
    });
    ASSERT_EQ(server.Init(manager_.get(), true, false), TSK_OK);
    Exchange ex;
    OffFiber([&] {
      int fd = ConnectTo(manager_->params.socket);
      ASSERT_GE(fd, 0);
      int mem = memfd_create("crossfd-test", MFD_CLOEXEC);
      ASSERT_EQ(write(mem, "shared", 6), 6);
      // The word and the id in one write: the id must stay for the command.
      const char word[] = "crossfd\n0123";
      ASSERT_EQ(send(fd, word, sizeof word - 1, 0), static_cast<ssize_t>(sizeof word - 1));
      char rest[] = "4567890";
      struct iovec iov = {rest, 7};
      alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      struct msghdr msg = {};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(c), &mem, sizeof mem);
      ASSERT_EQ(sendmsg(fd, &msg, 0), 7);
      close(mem);
      const char next[] = "help -s\n";
      ASSERT_EQ(send(fd, next, sizeof next - 1, 0), static_cast<ssize_t>(sizeof next - 1));
      char buf[4096];
      while (StatusLines(ex.reply).size() < 1 || ex.reply.back() != '\n') {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
          ex.closed = true;
          break;
        }
        ex.reply.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    });
    EXPECT_EQ(recvStatus, TSK_OK);
    EXPECT_EQ(id, "01234567890");
    ASSERT_GE(passed, 0);
    char shared[6];
    EXPECT_EQ(pread(passed, shared, sizeof shared, 0), 6);
    EXPECT_EQ(std::string(shared, 6), "shared");
    close(passed);
    // Only the next command's status line: crossfd writes none.
    EXPECT_EQ(StatusLines(ex.reply), std::vector<std::string>{"0x0"}) << ex.reply;
    server.Exit();
  });
}

TEST_F(CtrlServerTest, RecvWithinEndsAtItsLimitOrTheEnd) {
  RunOnMain([&] {
    struct Case {
      const char* name;
      std::string sent;
      bool closeWriter;
      TSK_ReturnStatus status;
    };
    const Case cases[] = {
        {"all bytes", "abcd", false, TSK_OK},
        {"too few bytes in time", "ab", false, TSK_TIMEOUT},
        {"the end of the stream", "ab", true, TSK_RETRY},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      ASSERT_EQ(write(sv[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
      if (c.closeWriter) {
        close(sv[1]);
        sv[1] = -1;
      }
      char buf[4];
      int passed = 7;
      EXPECT_EQ(KOLMControlNS::CtrlRecvWithin(sv[0], buf, sizeof buf, &passed, 50), c.status);
      EXPECT_EQ(passed, -1);
      close(sv[0]);
      if (sv[1] >= 0) {
        close(sv[1]);
      }
    }
  });
}

// Exit while a command runs: the command and the one queued behind it run
// to their end and their replies go out before the connection closes.
TEST_F(CtrlServerTest, ExitDrainsTheCommandsOfAConnection) {
  RunOnMain([&] {
    LogCapture capture;
    CtrlServer server;
    std::atomic<bool> entered{false};
    KOLMBaton release;
    server.SetTextHandler([&](const std::string& line, FILE* out) {
      if (line == "slow") {
        entered = true;
        release.Wait();
      }
      return manager_->HandleCmd(line == "slow" ? "help -s" : line, false, out);
    });
    ASSERT_EQ(server.Init(manager_.get(), true, false), TSK_OK);
    Exchange ex;
    std::atomic<bool> talked{false};
    std::thread peer([&] {
      ex = Talk(manager_->params.socket, "slow\nnosuchword\n", 2);
      talked = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    // Let the command go once Exit has begun.
    KOLMFiber_CreateOn(
        2,
        [&] {
          EXPECT_TRUE(WaitUntil([] { return LogCapture::Contains("ctrl server exit starting."); }));
          release.Post();
        },
        "release", true);
    server.Exit();
    EXPECT_EQ(server.NumLiveConnections(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return talked.load(); }));
    peer.join();
    EXPECT_EQ(StatusLines(ex.reply), (std::vector<std::string>{"0x0", "0xbad0003"})) << ex.reply;
  });
}

// socat as the peer: it sends its input, ends its half of the stream and
// prints what comes back until the daemon closes.
TEST_F(CtrlServerTest, SocatDrivesTheSockets) {
  if (system("command -v socat >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "socat is not installed";
  }
  RunOnMain([&] {
    CtrlServer server;
    ASSERT_EQ(server.Init(manager_.get(), true, false), TSK_OK);
    struct Case {
      const char* name;
      const char* input;  // printf format
      std::string suffix;
      std::vector<std::string> statuses;
      char last;
    };
    const Case cases[] = {
        {"two commands, then the end of the stream",
         "help -s\\nnosuchword\\n",
         "",
         {"0x0", "0xbad0003"},
         '\n'},
        {"a JSON control request",
         "{\\\"command\\\": \\\"getstat\\\"}\\036",
         "-jsn-server",
         {},
         '\x1e'},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string cmd = std::string("printf \"") + c.input +
                              "\" | socat -t 20 - UNIX-CONNECT:" + manager_->params.socket +
                              c.suffix;
      std::string out;
      OffFiber([&] {
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
          out.append(buf, n);
        }
        EXPECT_EQ(pclose(p), 0);
      });
      EXPECT_EQ(StatusLines(out), c.statuses) << out;
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.back(), c.last);
    }
    server.Exit();
  });
}

// "default" and an empty socket option both take the default path of the
// suffix; any other option is a path that the suffix extends.
TEST_F(CtrlServerTest, SocketOptionNamesThePath) {
  RunOnMain([&] {
    CtrlServer server;
    const std::string suffix = "-ctrltest-" + std::to_string(getpid());
    std::string defaultPath;
    KOLMSockGetDefaultControlSockPath(&defaultPath, suffix);
    struct Case {
      std::string option;
      std::string path;
    };
    const Case cases[] = {
        {"default", defaultPath},
        {"", defaultPath},
        {dir_.File("named"), dir_.File("named") + suffix},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.option);
      CtrlServer::UdsServer listener("test");
      ASSERT_EQ(server.InitUdsServer(&listener, c.option, suffix), TSK_OK);
      EXPECT_EQ(listener.path, c.path);
      EXPECT_TRUE(Exists(c.path));
      listener.Exit();
      EXPECT_FALSE(Exists(c.path));
    }
  });
}

// A peer that stops reading cannot hold the command's fiber: a reply write
// that makes no progress within the stall limit closes the connection, and
// the command's later writes fail at once.
TEST_F(CtrlServerTest, AStalledReplyClosesTheConnection) {
  RunOnMain([&] {
    LogCapture capture;
    CtrlServer server;
    server.SetWriteStallMs(200);
    std::atomic<bool> returned{false};
    size_t written = 0;
    server.SetTextHandler([&](const std::string& line, FILE* out) {
      const std::string block(64 * 1024, 'f');
      // Far more than the socket buffers hold.
      for (int i = 0; i < 256; i++) {
        written += fwrite(block.data(), 1, block.size(), out);
      }
      returned = true;
      return TSK_OK;
    });
    ASSERT_EQ(server.Init(manager_.get(), true, false), TSK_OK);
    int peer = -1;
    OffFiber([&] {
      peer = ConnectTo(manager_->params.socket);
      ASSERT_GE(peer, 0);
      ASSERT_EQ(send(peer, "flood\n", 6, 0), 6);
    });
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
    EXPECT_TRUE(LogCapture::Contains("reply write stalled for 200 ms, closing."));
    EXPECT_LT(written, 256u * 64 * 1024);
    EXPECT_TRUE(WaitUntil([&] { return server.NumLinkedConnections() == 0; }));
    close(peer);
    server.Exit();
    EXPECT_EQ(server.NumLiveConnections(), 0u);
  });
}

}  // namespace
