// The main loop's reconnects against a real local server behind the
// gateway: a server that completes every set-up and then closes on the
// resent request is reconnected to at the attempt pause, within the
// connect limit (on the test clock), not at once without end.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
    host.SetHandoff([this, type, advance](const ZARNUUID&, int fd, const sockaddr* peer,
                                          uint64_t connId) {
      setups++;
      KOLM9PServerNS::P9Server* p9 = KOLM9PServerNS::GetP9Server(server());
      KOLM9PServerNS::P9ServerConn* c = p9->ConnectionAlloc(fd, peer, connId);
      c->conn.SetTestHandler(type, [this, fd, advance](P9Conn*, const P9CmdDesc*, P9CmdDesc*) {
        closes++;
        AdvanceClock(advance);
        shutdown(fd, SHUT_RDWR);
        return TSK_HOST_DOWN;
      });
      const TSK_ReturnStatus status = c->Init();
      if (status != TSK_OK) {
        p9->ConnectionShutdown(c);
      }
      return status;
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
