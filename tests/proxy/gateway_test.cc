// The gateway against raw TCP clients: first-frame refusals, the ownership
// checks through a discovery and controller double, the first-frame limit,
// the listener's binding, shutdown; and the hand-off to a real 9P server,
// which then answers on the handed-off socket.
#include "kolm/proxy/gateway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/socket_helpers.h"
#include "kolm/storage/server_controller.h"
#include "tests/p9/p9_server_fixture.h"
#include "tests/p9/socket_peer.h"
#include "tests/proxy/proxy_host_double.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using KOLM9PGatewayNS::GatewayServer;
using proxytest::ProxyHostDouble;

std::string UUIDText(const ZARNUUID& u) { return KOLMUUIDText(u).text; }

ZARNUUID NewUUID() {
  ZARNUUID u;
  KOLMUUIDGen(&u);
  return u;
}

std::string SetRootFrame(uint16_t tag, const ZARNUUID& root) {
  return RawFrame(TSETROOTMCSUUID, tag, std::string(reinterpret_cast<const char*>(&root), 16));
}

std::string TVersionFrame(uint16_t tag) {
  const std::string version = "9P2000.L";
  return RawFrame(TVERSION, tag,
                  LE32(8192) + LE16(static_cast<uint16_t>(version.size())) + version);
}

// A blocking client of the gateway's port; reads give up after 20 s.
struct Client {
  explicit Client(uint16_t port) {
    EXPECT_EQ(KOLMSockPosixConnect("127.0.0.1", port, &fd), TSK_OK);
    struct timeval limit = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() { CloseNow(); }
  void CloseNow() {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
  void Send(const std::string& bytes) const {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The next frame; empty at the end of the stream.
  std::string ReadFrame() const {
    std::string head = Receive(4);
    if (head.size() < 4) {
      return "";
    }
    const uint32_t size = P9GetLE32(reinterpret_cast<const uint8_t*>(head.data()));
    return head + Receive(size - 4);
  }
  // A signal meant for the process may land on the test's thread: a read it
  // interrupts is read again.
  static ssize_t ReadSome(int fd, void* buf, size_t n) {
    ssize_t got;
    do {
      got = read(fd, buf, n);
    } while (got < 0 && errno == EINTR);
    return got;
  }
  std::string Receive(size_t n) const {
    std::string out;
    char buf[512];
    while (out.size() < n) {
      ssize_t got = ReadSome(fd, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) {
        break;
      }
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // Nothing more arrives: the gateway closed without a (further) reply.
  testing::AssertionResult SeesEnd() const {
    char c;
    const ssize_t n = ReadSome(fd, &c, 1);
    if (n == 0) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "read " << n << " errno " << errno;
  }
  int fd = -1;
};

// The gateway on manager 1 of the test's runtime, over a host double.
class GatewayHarness {
 public:
  GatewayHarness() { host.params.port9pint = 0; }

  TSK_ReturnStatus Start() {
    TSK_ReturnStatus status = TSK_FAILURE;
    KOLMFiber_CreateOn(
        1, [&] { status = gw.Init(&host); }, "gw-test-init")
        ->Join();
    return status;
  }
  void Stop() {
    KOLMFiber_CreateOn(
        1, [&] { gw.Exit(); }, "gw-test-exit")
        ->Join();
  }
  bool WaitForConns(uint64_t n) {
    return WaitUntil([&] { return gw.NumConnections() == n; });
  }
  // The server-side descriptor of connection `connId`, from its accept line.
  int AcceptedFd(uint64_t connId) {
    const std::string head = "GATEWAY: conn-" + std::to_string(connId) + ": fd=";
    int fd = -1;
    WaitUntil([&] {
      for (const auto& l : LogCapture::Lines()) {
        if (l.rfind(head, 0) == 0 && l.find(" from ") != std::string::npos) {
          fd = atoi(l.c_str() + head.size());
          return true;
        }
      }
      return false;
    });
    return fd;
  }

  ProxyHostDouble host;
  GatewayServer gw;
};

template <typename... A>
std::string Fmt(const char* fmt, A... args) {
  char buf[512];
  snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

bool WaitForLine(const std::string& text) {
  return WaitUntil([&] { return LogCapture::Contains(text); });
}

class GatewayTest : public FiberRuntimeTest {
 protected:
  void SetUp() override {
    FiberRuntimeTest::SetUp();
    ASSERT_EQ(h_.Start(), TSK_OK);
  }
  void TearDown() override {
    h_.Stop();
    FiberRuntimeTest::TearDown();
  }

  LogCapture log_;
  GatewayHarness h_;
};

// A first frame the gateway does not take: no reply, the connection closed,
// the lines naming what came. %d in a line is the accepted descriptor, %lu
// the connection number.
TEST_F(GatewayTest, FirstFramesRefusedWithoutReply) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<const char*> lines;
  };
  const ZARNUUID root = NewUUID();
  const std::vector<Case> cases = {
      {"TVERSION first",
       TVersionFrame(P9_NOTAG),
       {"GATEWAY: 9P gateway conn w/ fd=%d got TVERSION as 1st frame.",
        "GATEWAY: Check port number of mount command."}},
      {"unknown type",
       RawFrame(200, 1, std::string(16, 'x')),
       {"GATEWAY: 9P gateway conn w/ fd=%d got unknown P9 cmd as 1st frame."}},
      {"size field 6",
       RawHeader(6, TSETROOTMCSUUID, 1),
       {"GATEWAY: conn-%lu: connection fd=%d got"}},
      {"size field 9000",
       RawHeader(9000, TSETROOTMCSUUID, 1) + std::string(100, '\0'),
       {"GATEWAY: conn-%lu: connection fd=%d got"}},
      {"body too short", RawFrame(TSETROOTMCSUUID, 1, std::string(8, 'r')), {}},
  };
  h_.host.AddLocalStore(root);
  uint64_t connId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(h_.gw.port());
    const int fd = h_.AcceptedFd(connId);
    ASSERT_GE(fd, 0);
    client.Send(c.bytes);
    EXPECT_TRUE(client.SeesEnd());
    for (const char* line : c.lines) {
      const std::string text = std::string(line).find("%lu") != std::string::npos
                                   ? Fmt(line, static_cast<unsigned long>(connId), fd)
                                   : Fmt(line, fd);
      EXPECT_TRUE(WaitForLine(text)) << text;
    }
    EXPECT_TRUE(h_.WaitForConns(0));
    connId++;
  }
  EXPECT_EQ(h_.host.handoffCalls.load(), 0);
  EXPECT_EQ(h_.host.HeldReferences(), 0);
}

// What discovery and the controller say decides the refusal: RLERROR EIO
// under the request's tag, then the end; a warning for the cases that have one.
TEST_F(GatewayTest, HandOffRefusedWithRLErrorUnderTheRequestTag) {
  const ZARNUUID other = NewUUID();
  const std::string self = UUIDText(h_.host.Self());
  struct Case {
    const char* name;
    std::function<void(const ZARNUUID&)> setUp;
    std::string line;  // after "GATEWAY: <root>: conn-<n>: "; empty: none
  };
  const std::vector<Case> cases = {
      {"unknown to discovery", [](const ZARNUUID&) {}, ""},
      {"owned by another host",
       [&](const ZARNUUID& r) {
         ProxyHostDouble::Store s;
         s.owner = other;
         h_.host.SetStore(r, s);
       },
       "host is not owner: " + self + " vs " + UUIDText(other)},
      {"decommissioned",
       [&](const ZARNUUID& r) {
         h_.host.AddLocalStore(r);
         h_.host.SetDecommissioned(r, true);
       },
       "obj was decommissioned"},
      {"not available",
       [&](const ZARNUUID& r) {
         ProxyHostDouble::Store s;
         s.owner = h_.host.Self();
         s.available = false;
         h_.host.SetStore(r, s);
       },
       "obj local but NOT available"},
      {"availability unknown",
       [&](const ZARNUUID& r) {
         ProxyHostDouble::Store s;
         s.owner = h_.host.Self();
         s.availableStatus = TSK_NOT_FOUND;
         h_.host.SetStore(r, s);
       },
       ""},
      {"server not running", [&](const ZARNUUID& r) { h_.host.AddLocalStore(r); },
       "instance not found."},
  };
  uint64_t connId = 0;
  uint16_t tag = 0x4321;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZARNUUID root = NewUUID();
    c.setUp(root);
    Client client(h_.gw.port());
    client.Send(SetRootFrame(tag, root));
    EXPECT_EQ(client.ReadFrame(), RawFrame(RLERROR, tag, LE32(5)));
    EXPECT_TRUE(client.SeesEnd());
    const std::string head = "GATEWAY: " + UUIDText(root) + ": conn-" + std::to_string(connId);
    EXPECT_TRUE(WaitForLine(head + ": fd=")) << "the incoming-connection line";
    EXPECT_TRUE(h_.WaitForConns(0));
    if (!c.line.empty()) {
      EXPECT_TRUE(LogCapture::Contains(head + ": " + c.line)) << c.line;
    }
    // Only the new-connection line names the root otherwise.
    size_t named = 0;
    for (const auto& l : LogCapture::Lines()) {
      named += l.find(head + ":") != std::string::npos;
    }
    EXPECT_EQ(named, c.line.empty() ? 1u : 2u);
    connId++;
    tag++;
  }
  EXPECT_EQ(h_.host.handoffCalls.load(), 0);
  EXPECT_EQ(h_.host.HeldReferences(), 0);
}

// A peer that connects and goes away: one warning, the connection removed.
TEST_F(GatewayTest, ConnectAndCloseRemovesTheConnection) {
  {
    Client client(h_.gw.port());
    ASSERT_TRUE(h_.WaitForConns(1));
  }
  const int fd = h_.AcceptedFd(0);
  EXPECT_TRUE(WaitForLine(Fmt("GATEWAY: conn-0: connection fd=%d got", fd)));
  EXPECT_TRUE(h_.WaitForConns(0));
}

TEST_F(GatewayTest, PortZeroTakesAFreePortAndOffHostBindsLoopback) {
  const uint16_t port = h_.gw.port();
  EXPECT_NE(port, 0);
  EXPECT_EQ(h_.host.params.port9pint, port);
  sockaddr_storage addr = {};
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(h_.gw.listenFd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(addr.ss_family, AF_INET);
  const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
  EXPECT_EQ(ntohl(in->sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(in->sin_port), port);
  EXPECT_TRUE(LogCapture::Contains(
      Fmt("GATEWAY: internal 9P server up on port %u w/ fd=%d", port, h_.gw.listenFd())));
}

TEST_F(GatewayTest, AcceptDuringShutdownClosesAtOnce) {
  h_.host.exitRequested = true;
  Client client(h_.gw.port());
  EXPECT_TRUE(client.SeesEnd());
  EXPECT_TRUE(WaitUntil([] {
    for (const auto& l : LogCapture::Lines()) {
      if (l.rfind("GATEWAY: accept fd=", 0) == 0 &&
          l.find(" during shutdown.") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_FALSE(LogCapture::Contains("GATEWAY: conn-0:"));
  EXPECT_EQ(h_.gw.NumConnections(), 0u);
}

// The binding of every (host, option) pair: only off the host and without
// listenOnAllInterfaces is it the loopback address.
class GatewayBindTest : public FiberRuntimeTest {};

TEST_F(GatewayBindTest, LoopbackOnlyOffTheHostWithoutTheOption) {
  struct Case {
    bool onHost;
    bool listenOnAll;
    bool loopback;
  };
  for (const Case& c : std::vector<Case>{
           {false, false, true}, {false, true, false}, {true, false, false}, {true, true, false}}) {
    SCOPED_TRACE(testing::Message() << "onHost=" << c.onHost << " all=" << c.listenOnAll);
    GatewayHarness h;
    h.host.onHost = c.onHost;
    h.host.params.listenOnAllInterfaces = c.listenOnAll;
    ASSERT_EQ(h.Start(), TSK_OK);
    sockaddr_storage addr = {};
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(h.gw.listenFd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    bool loopback = false;
    if (addr.ss_family == AF_INET) {
      loopback =
          ntohl(reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr.s_addr) == INADDR_LOOPBACK;
    } else {
      const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr;
      loopback = IN6_IS_ADDR_LOOPBACK(&a6);
    }
    EXPECT_EQ(loopback, c.loopback);
    // Reachable over loopback whatever the binding.
    {
      Client client(h.gw.port());
      EXPECT_TRUE(h.WaitForConns(1));
    }
    h.Stop();
  }
}

class GatewayLifeTest : public FiberRuntimeTest {};

TEST_F(GatewayLifeTest, ExitWithoutInitDoesNothing) {
  LogCapture log;
  GatewayServer gw;
  KOLMFiber_CreateOn(
      1, [&] { gw.Exit(); }, "gw-test-exit")
      ->Join();
  EXPECT_FALSE(LogCapture::Contains("GATEWAY:"));
}

TEST_F(GatewayLifeTest, ExitClosesOpenConnectionsAndWaitsForThem) {
  struct Case {
    int open;
    const char* line;  // the count line, null: none
  };
  for (const Case& c : std::vector<Case>{{0, nullptr},
                                         {1, "GATEWAY: Exit: found 1 connection\n"},
                                         {2, "GATEWAY: Exit: found 2 connections\n"}}) {
    SCOPED_TRACE(c.open);
    LogCapture log;
    GatewayHarness h;
    ASSERT_EQ(h.Start(), TSK_OK);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < c.open; i++) {
      clients.push_back(std::make_unique<Client>(h.gw.port()));
    }
    ASSERT_TRUE(h.WaitForConns(static_cast<uint64_t>(c.open)));
    h.Stop();
    EXPECT_EQ(h.gw.NumConnections(), 0u);
    for (auto& client : clients) {
      EXPECT_TRUE(client->SeesEnd());
    }
    size_t countLines = 0;
    for (const auto& l : LogCapture::Lines()) {
      countLines += l.rfind("GATEWAY: Exit: found ", 0) == 0;
    }
    if (c.line == nullptr) {
      EXPECT_EQ(countLines, 0u);
    } else {
      EXPECT_TRUE(LogCapture::Contains(c.line));
      EXPECT_GE(countLines, 1u);
    }
    // The close of each connection is its own, not its read error's.
    EXPECT_FALSE(LogCapture::Contains(": connection fd="));
  }
}

// No whole first frame within the limit: closed, one warning. The limit is
// shortened; what is checked is the close, not its time.
TEST_F(GatewayLifeTest, NoWholeFirstFrameWithinTheLimitCloses) {
  const ZARNUUID root = NewUUID();
  const std::string frame = SetRootFrame(9, root);
  for (size_t sent : {size_t{0}, size_t{3}, size_t{7}, frame.size() - 1}) {
    SCOPED_TRACE(sent);
    LogCapture log;
    GatewayHarness h;
    h.gw.SetFirstFrameTimeoutMs(200);
    h.host.AddLocalStore(root);
    ASSERT_EQ(h.Start(), TSK_OK);
    Client client(h.gw.port());
    const int fd = h.AcceptedFd(0);
    if (sent > 0) {
      client.Send(frame.substr(0, sent));
    }
    EXPECT_TRUE(client.SeesEnd());
    EXPECT_TRUE(h.WaitForConns(0));
    size_t warnings = 0;
    for (const auto& l : LogCapture::Lines()) {
      warnings += l.find("GATEWAY: conn-0:") == 0 && l.find("from") == std::string::npos;
    }
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(LogCapture::Contains(
        Fmt("GATEWAY: conn-0: fd=%d no first frame within 0.2 sec, closing", fd)));
    h.Stop();
  }
}

// A whole first frame within the limit ends the connection once: the limit's
// watch is stopped with it (OnClose joins it), so no second ending follows.
TEST_F(GatewayLifeTest, TheLimitSparesAFrameThatCameInTime) {
  LogCapture log;
  GatewayHarness h;
  h.gw.SetFirstFrameTimeoutMs(100);
  const ZARNUUID root = NewUUID();
  h.host.AddLocalStore(root);
  ASSERT_EQ(h.Start(), TSK_OK);
  Client client(h.gw.port());
  client.Send(SetRootFrame(3, root));
  EXPECT_EQ(client.ReadFrame(), RawFrame(RLERROR, 3, LE32(5)));
  EXPECT_TRUE(client.SeesEnd());
  EXPECT_TRUE(h.WaitForConns(0));
  EXPECT_FALSE(LogCapture::Contains("no first frame within"));
  EXPECT_FALSE(LogCapture::Contains(": connection fd="));
  h.Stop();
}

// ---------------------------------------------------------------------------
// Hand-off to a real 9P server.

class GatewayHandOffTest : public p9srvtest::P9ServerTest {
 protected:
  void SetUp() override {
    P9ServerTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    root_ = server()->GetUUID();
    h_.host.AddLocalStore(root_);
    h_.host.SetServer(root_, server());
    ASSERT_EQ(h_.Start(), TSK_OK);
  }
  void TearDown() override {
    h_.Stop();
    h_.host.SetServer(root_, nullptr);
    P9ServerTest::TearDown();
  }

  LogCapture log_;
  GatewayHarness h_;
  ZARNUUID root_;
};

TEST_F(GatewayHandOffTest, RunningServerTakesTheSocketAndAnswersOnIt) {
  Client client(h_.gw.port());
  client.Send(SetRootFrame(7, root_));
  EXPECT_EQ(client.ReadFrame(), RawFrame(RSETROOTMCSUUID, 7, ""));
  const int fd = h_.AcceptedFd(0);
  EXPECT_TRUE(
      WaitForLine(Fmt("GATEWAY: %s: conn-0: handed off sock=%d", UUIDText(root_).c_str(), fd)));
  EXPECT_TRUE(h_.WaitForConns(0));
  // The gateway's connection is gone; the descriptor lives on in the server.
  client.Send(TVersionFrame(1));
  const std::string reply = client.ReadFrame();
  ASSERT_GE(reply.size(), 7u);
  EXPECT_EQ(static_cast<uint8_t>(reply[4]), RVERSION);
  EXPECT_EQ(reply.substr(5, 2), LE16(1));
  EXPECT_TRUE(WaitForConns(1));
  EXPECT_EQ(h_.host.HeldReferences(), 0);
}

// The scheduler may put the server's connection on the gateway listener's
// own manager: the gateway's socket lets go of the descriptor before the
// server registers it there.
class ListenerManagerController : public KOLMDefaultServerController {
 public:
  uint32_t SelectFiberManager(KOLMStoreContext* server, bool task) override {
    return task ? KOLMDefaultServerController::SelectFiberManager(server, task) : 1;
  }
  void ReleaseFiberManager(uint32_t index, KOLMStoreContext* server, bool task) override {
    if (task) {
      KOLMDefaultServerController::ReleaseFiberManager(index, server, task);
    }
  }
};

struct ControllerScope {
  ControllerScope(KOLMProcessContext* c, KOLMServerController* controller) : context(c) {
    context->SetServerController(controller);
  }
  ~ControllerScope() { context->SetServerController(nullptr); }
  KOLMProcessContext* context;
};

TEST_F(GatewayHandOffTest, ServerConnectionOnTheListenersManagerAnswers) {
  ListenerManagerController controller;
  ControllerScope scope(manager_.get(), &controller);
  Client client(h_.gw.port());
  client.Send(SetRootFrame(9, root_));
  EXPECT_EQ(client.ReadFrame(), RawFrame(RSETROOTMCSUUID, 9, ""));
  const int fd = h_.AcceptedFd(0);
  EXPECT_TRUE(
      WaitForLine(Fmt("GATEWAY: %s: conn-0: handed off sock=%d", UUIDText(root_).c_str(), fd)));
  EXPECT_TRUE(h_.WaitForConns(0));
  client.Send(TVersionFrame(2));
  const std::string reply = client.ReadFrame();
  ASSERT_GE(reply.size(), 7u);
  EXPECT_EQ(static_cast<uint8_t>(reply[4]), RVERSION);
  EXPECT_EQ(reply.substr(5, 2), LE16(2));
  client.CloseNow();
  EXPECT_TRUE(WaitForConns(0));
  EXPECT_EQ(h_.host.HeldReferences(), 0);
}

// A server that is stopping takes no reference: refused before the reply
// could claim success.
TEST_F(GatewayHandOffTest, StoppingServerIsRefusedBeforeTheReply) {
  server()->SetState(KOLMServer::STOPPING);
  Client client(h_.gw.port());
  client.Send(SetRootFrame(21, root_));
  EXPECT_EQ(client.ReadFrame(), RawFrame(RLERROR, 21, LE32(5)));
  EXPECT_TRUE(client.SeesEnd());
  EXPECT_TRUE(
      WaitForLine("GATEWAY: " + UUIDText(root_) + ": conn-0: instance not found.\n"));
  EXPECT_TRUE(h_.WaitForConns(0));
  server()->SetState(KOLMServer::RUNNING);
  EXPECT_EQ(h_.host.handoffCalls.load(), 0);
  EXPECT_EQ(h_.host.HeldReferences(), 0);
  EXPECT_EQ(NumConns(), 0u);
}

// A hand-off that fails after the reply: the proxy saw RSETROOTMCSUUID and
// then sees the end; the descriptor is closed by the gateway.
TEST_F(GatewayHandOffTest, FailedHandOffAfterTheReplyCloses) {
  struct Case {
    TSK_ReturnStatus status;
    std::string line;
  };
  const std::string head = "GATEWAY: " + UUIDText(root_) + ": conn-";
  uint64_t connId = 0;
  for (const Case& c : std::vector<Case>{{TSK_NOT_FOUND, "instance not found."},
                                         {TSK_FAILURE, "failed to handoff conn sock %d: "}}) {
    SCOPED_TRACE(c.line);
    h_.host.SetHandoff([&](const ZARNUUID&, int, const sockaddr*, uint64_t) { return c.status; });
    Client client(h_.gw.port());
    const int fd = h_.AcceptedFd(connId);
    client.Send(SetRootFrame(11, root_));
    EXPECT_EQ(client.ReadFrame(), RawFrame(RSETROOTMCSUUID, 11, ""));
    EXPECT_TRUE(client.SeesEnd());
    EXPECT_TRUE(WaitForLine(head + std::to_string(connId) + ": " + Fmt(c.line.c_str(), fd)));
    EXPECT_TRUE(h_.WaitForConns(0));
    connId++;
  }
  h_.host.SetHandoff({});
  EXPECT_TRUE(WaitForConns(0));
  EXPECT_EQ(h_.host.HeldReferences(), 0);
}

}  // namespace
