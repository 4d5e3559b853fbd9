// The main loop's reconnects against a real local server behind the
// gateway: a server that completes every set-up and then closes on the
// resent request is reconnected to at the attempt pause, within the
// connect limit (on the test clock), not at once without end; a close
// right after a set-up's last reply reconnects; an exit during the attempt
// pause is no success; a new owner that the directory names ends the pause.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "kolm/p9/p9_server.h"
#include "kolm/p9/p9_server_conn.h"
#include "tests/proxy/proxy_path_fixture.h"

namespace proxytest {
namespace {

struct TestClockScope {
  TestClockScope() { KOLMProxyConn::SetClockForTest(&FakeNow); }
  ~TestClockScope() { KOLMProxyConn::SetClockForTest(nullptr); }
};

class ProxyReconnectTest : public ProxyPathTest {
 protected:
  // Every server connection from here on ends when a request of `type`
  // comes: its socket is shut down and the test clock moves on `advance`.
  void CloseOn(uint8_t type, double advance) {
    OnEachServerConn([this, type, advance](KOLM9PServerNS::P9ServerConn* c, int fd) {
      c->conn.SetTestHandler(type, [this, fd, advance](P9Conn*, const P9CmdDesc*, P9CmdDesc*) {
        closes++;
        AdvanceClock(advance);
        shutdown(fd, SHUT_RDWR);
        return TSK_HOST_DOWN;
      });
    });
  }
  // Hands every server connection from here on to the server as the host
  // does, `setUp` running on it (with its descriptor) before it reads.
  void OnEachServerConn(std::function<void(KOLM9PServerNS::P9ServerConn*, int)> setUp) {
    host.SetHandoff([this, setUp](const ZARNUUID&, int fd, const sockaddr* peer,
                                  uint64_t connId) {
      setups++;
      KOLM9PServerNS::P9Server* p9 = KOLM9PServerNS::GetP9Server(server());
      KOLM9PServerNS::P9ServerConn* c = p9->ConnectionAlloc(fd, peer, connId);
      setUp(c, fd);
      if (c->Init() != TSK_OK) {
        p9->ConnectionShutdown(c);  // the descriptor is the server's still
      }
      return TSK_OK;
    });
  }

  std::atomic<int> setups{0};
  std::atomic<int> closes{0};
};

TEST_F(ProxyReconnectTest, AServerClosingOnTheResentRequestEndsTheConnectionAtTheLimit) {
  TestClockScope clock;
  LogCapture log;
  CloseOn(TGETATTR, 130.0);
  ProxyClient c;
  ASSERT_NE(Connect(&c), nullptr);
  Attach(c, "9P2000.L");
  c.Send(TGetAttr(2, 1));
  // The first reconnect resends at once; the next ones follow a close of a
  // set-up that resent, after the pause; the fourth would come 260 s after
  // the second: the connection ends unanswered.
  const std::string r = c.ReadFrame();
  EXPECT_EQ(r, "") << "type " << int(TypeOf(r));
  EXPECT_EQ(closes.load(), 4);
  EXPECT_EQ(setups.load(), 4);
  EXPECT_EQ(CountContaining(": server closed after 3 set-ups in 260.0 sec with no reply, closing."),
            1);
}

// The server's close comes right after the reply that ends a set-up: the
// main loop connects again at once, with no other event to wake it.
TEST_F(ProxyReconnectTest, ACloseRightAfterTheLastSetUpReplyReconnectsAtOnce) {
  LogCapture log;
  ProxyClient c;
  KOLMProxyConn* conn = Connect(&c);
  ASSERT_NE(conn, nullptr);
  Attach(c, "9P2000.L");
  const int before = host.handoffCalls.load();
  // The next server connection answers recovery's TATTACH and closes at
  // once, while the test holds the connection's mutex: the reply's and the
  // close's callbacks both run before the waiting set-up goes on.
  std::atomic<int> armed{1};
  OnEachServerConn([&](KOLM9PServerNS::P9ServerConn* sc, int fd) {
    if (armed.exchange(0) == 0) {
      return;
    }
    sc->conn.SetTestHandler(TATTACH, [fd, conn](P9Conn*, const P9CmdDesc* request, P9CmdDesc*) {
      KOLMMutexGuard g(conn->mutex);
      const uint32_t before = conn->NumCallbackFibers();
      const std::string rattach = RawFrame(RATTACH, request->tag, std::string(13, '\0'));
      EXPECT_EQ(write(fd, rattach.data(), rattach.size()), static_cast<ssize_t>(rattach.size()));
      shutdown(fd, SHUT_RDWR);
      // Both callbacks wait on fibers of their own, unless the socket's
      // admission retry fiber delivered the reply: it then waits on the mutex
      // itself, uncounted, and holds reading (and so the close) until the
      // mutex is free. Wait a bounded time for the usual order only.
      for (int i = 0; i < 2000 && conn->NumCallbackFibers() < before + 2; i++) {
        KOLMFiber_Usleep(1000);
      }
      return TSK_HOST_DOWN;
    });
  });
  int result = -1;
  KOLMFiber_CreateOn(
      2, [&] { result = conn->RequestReconnection(); }, "reconnect-request")
      ->Join();
  EXPECT_EQ(result, 0);
  // Recovery's attach on the closing connection, then one more set-up.
  EXPECT_TRUE(WaitUntil([&] { return host.handoffCalls.load() == before + 2; }));
  EXPECT_TRUE(WaitUntil([] { return CountContaining("Recovery completed") == 2; }));
  EXPECT_EQ(TypeOf(c.Call(TGetAttr(3, 1))), RGETATTR);
  host.SetHandoff(nullptr);
}

// A reconnect whose attempts fail (no owner known) pauses between them; the
// directory naming a new owner ends the pause at once, and while the new
// owner's server is not up yet the attempts come quickly. The pause is an
// hour here: only the wake-up and the quick attempts let the reconnect end.
TEST_F(ProxyReconnectTest, ANewOwnerEndsTheAttemptPause) {
  struct PauseScope {
    PauseScope() { KOLMProxyConn::SetAttemptPauseForTest(3600ull * 1000000); }
    ~PauseScope() { KOLMProxyConn::SetAttemptPauseForTest(0); }
  } pause;
  LogCapture log;
  ProxyClient c;
  KOLMProxyConn* conn = Connect(&c);
  ASSERT_NE(conn, nullptr);
  Attach(c, "9P2000.L");
  const ZARNUUID oldOwner = host.Self();
  host.RemoveStore(root_);
  int result = -1;
  KOLMFiber* waiter = KOLMFiber_CreateOn(
      2, [&] { result = conn->RequestReconnection(); }, "reconnect-request");
  const bool failed = WaitUntil([] { return LogCapture::Contains(": attempt 1: failed: "); });
  // A new owner is named: this host under another identity. The store still
  // names the old one, so the gateway refuses the set-up at first.
  ZARNUUID newOwner;
  KOLMUUIDGen(&newOwner);
  ProxyHostDouble::Store store;
  store.owner = oldOwner;
  host.SetStore(root_, store);
  host.SetSelf(newOwner);
  conn->ToggleConnectionState(newOwner, true);
  const bool refused =
      WaitUntil([] { return LogCapture::Contains("sent TSETROOTMCSUUID and got RLERROR"); });
  // The new owner's server is up.
  host.AddLocalStore(root_);
  const bool recovered = WaitUntil([] { return CountContaining("Recovery completed") == 1; });
  if (!recovered) {
    conn->RequestExit();  // ends the paused reconnect
  }
  waiter->Join();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(refused);
  ASSERT_TRUE(recovered);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(TypeOf(c.Call(TGetAttr(3, 1))), RGETATTR);
}

using ProxyReconnectExitTest = ProxyFixture;

// An exit requested while a reconnect pauses between failed attempts: the
// reconnect failed, with no reason known.
TEST_F(ProxyReconnectExitTest, AnExitDuringTheAttemptPauseIsNoSuccess) {
  RunOnMain([&] {
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    LogCapture log;
    SocketPair client;
    // Not listed: the test frees it.
    auto* conn = new KOLMProxyConn(&host, &proxy, "10.0.0.1", 41);
    {
      KOLMMutexGuard g(proxy.mutex);
      ASSERT_EQ(conn->Init(client.conn, 1, 0), TSK_OK);
    }
    ZARNUUID root;
    KOLMUUIDGen(&root);  // a store the host does not know: every attempt fails
    {
      KOLMMutexGuard g(conn->mutex);
      conn->fidState.rootObj = root;
    }
    int result = -2;
    KOLMFiber* waiter = KOLMFiber_CreateOn(
        2, [&] { result = conn->RequestReconnection(); }, "reconnect-waiter");
    ASSERT_TRUE(WaitUntil([] { return LogCapture::Contains(": attempt 1: failed: "); }));
    conn->RequestExit();
    waiter->Join();
    EXPECT_EQ(result, ENOLINK);
    EXPECT_EQ(CountContaining(": server reconnect failed: "), 0);
    ASSERT_TRUE(WaitUntil([&] { return conn->MainLoopEnded(); }));
    conn->Exit();
    delete conn;
    proxy.Exit();
  });
}

}  // namespace
}  // namespace proxytest
