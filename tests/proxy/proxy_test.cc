// The proxy object: placement of connections on fiber managers, the accept
// path's context-identifier check on built peer addresses, the listener,
// the TLS setting, the memory threshold, the fid-total warnings of the
// management loop, notifications before Init and the shutdown of every
// connection.

#include "kolm/proxy/proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "kolm/runtime/socket_helpers.h"
#include "kolm/storage/param.h"
#include "tests/proxy/proxy_conn_fixture.h"

namespace proxytest {
namespace {

using ProxyTest = ProxyFixture;

// Runs one checking pass or more of the management loop (one per second of
// the proxy's clock) that asks `conn` for its fids.
bool CheckingPass(KOLMProxy& proxy, FakeStepsConn* conn) {
  const int calls = conn->slowCalls.load();
  return WaitUntil([&] {
    if (conn->slowCalls.load() > calls) {
      return true;
    }
    AdvanceClock(1.0);
    ProxyFixture::Kick(proxy);
    return false;
  });
}

TEST_F(ProxyTest, PlacementTakesTheFirstLeastLoadedManager) {
  struct Case {
    std::vector<int32_t> counts;
    int picked;
    std::vector<int32_t> after;
  };
  const Case cases[] = {
      {{2, 1, 1}, 1, {2, 2, 1}},
      {{0, 0, 0}, 0, {1, 0, 0}},
      {{3, 3, 3, 2}, 3, {3, 3, 3, 3}},
      {{5}, 0, {6}},
      // Before Init sized the table there is nothing to place on.
      {{}, -1, {}},
  };
  for (const Case& c : cases) {
    KOLMProxy proxy(&host);
    KOLMMutexGuard g(proxy.mutex);
    proxy.mgrConnCounts = c.counts;
    EXPECT_EQ(proxy.PickManagerForProxyConn(), c.picked);
    EXPECT_EQ(proxy.mgrConnCounts, c.after);
  }
}

TEST_F(ProxyTest, AFailedConnectionInitLeavesTheCounts) {
  RunOnMain([&] {
    LogCapture log;
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    std::vector<int32_t> before;
    {
      KOLMMutexGuard g(proxy.mutex);
      proxy.mgrConnCounts[1] = 2;
      before = proxy.mgrConnCounts;
    }
    // A pipe is no socket: the connection's Init fails.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const PeerAddr addr = Ipv4Peer("10.0.0.1", 4000);
    proxy.AcceptPeer(p[0], addr.sa(), addr.len);
    {
      KOLMMutexGuard g(proxy.mutex);
      EXPECT_EQ(proxy.mgrConnCounts, before);
      EXPECT_EQ(proxy.numConns, 0u);
      // The identifier is used up all the same.
      EXPECT_EQ(proxy.nextConnId, 1u);
      proxy.mgrConnCounts[1] = 0;
    }
    EXPECT_FALSE(IsOpenFd(p[0]));
    close(p[1]);
    proxy.Exit();
  });
}

TEST_F(ProxyTest, OnlyVsockPeersAreCheckedAndHaveAContextId) {
  const std::string hint =
      "PROXY: Proxy was started with 'verifyVmContextId' option - use RPC \"set_fsvm_uuid\" to "
      "let proxy know FSVM's UUID before FSVM requests connection.\n";
  struct Case {
    const char* name;
    PeerAddr addr;
    bool onHost;
    bool verify;
    uint32_t expected;
    bool accepted;
    uint32_t contextId;
    std::string line;
  };
  // An IPv6 address whose bytes at offset 8 of the socket address read 7.
  const Case cases[] = {
      {"vsock, none expected", VsockPeer(KOLMProxyVsockFamily, 7, 1565), false, true, 0, false, 0,
       hint},
      {"vsock, another expected", VsockPeer(KOLMProxyVsockFamily, 7, 1565), false, true, 9, false,
       0, "PROXY: Context identifier 7 not expected: 9.\n"},
      {"vsock, the one expected", VsockPeer(KOLMProxyVsockFamily, 7, 1565), false, true, 7, true, 7,
       ""},
      {"vsock, option off", VsockPeer(KOLMProxyVsockFamily, 7, 1565), false, false, 9, true, 7, ""},
      {"host vsock family on the host", VsockPeer(KOLMProxyHostVsockFamily, 7, 1565), true, true, 9,
       false, 0, "PROXY: Context identifier 7 not expected: 9.\n"},
      {"host vsock family off the host", VsockPeer(KOLMProxyHostVsockFamily, 7, 1565), false, true,
       9, true, 0, ""},
      {"IPv6 TCP", Ipv6Peer("700::1", 4000), false, true, 9, true, 0, ""},
      {"IPv4 TCP", Ipv4Peer("10.1.2.3", 4000), true, true, 9, true, 0, ""},
  };
  RunOnMain([&] {
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    // Alive to the end: a closed peer would end its connection meanwhile.
    std::vector<std::unique_ptr<SocketPair>> pairs;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      host.onHost = c.onHost;
      host.params.verifyVmContextId = c.verify;
      proxy.expectedVmContextId = c.expected;
      pairs.push_back(std::make_unique<SocketPair>());
      SocketPair& pair = *pairs.back();
      KOLMProxyConn* conn = AcceptPair(proxy, pair, c.addr);
      EXPECT_EQ(conn != nullptr, c.accepted);
      if (conn != nullptr) {
        KOLMMutexGuard g(conn->mutex);
        EXPECT_EQ(conn->vmContextId, c.contextId);
      } else {
        EXPECT_FALSE(IsOpenFd(pair.conn));
        EXPECT_TRUE(PeerSeesEnd(pair.peer));
      }
      if (!c.line.empty()) {
        EXPECT_EQ(CountContaining(c.line), 1) << c.line;
      }
      host.onHost = false;
    }
    proxy.Exit();
    EXPECT_EQ(NumConns(proxy), 0u);
  });
}

TEST_F(ProxyTest, TheListenerIsLocalOnlyAndAcceptsTCPClients) {
  RunOnMain([&] {
    LogCapture log;
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    EXPECT_EQ(CountContaining("PROXY: Accepting connections on only local interfaces\n"), 1);
    ASSERT_NE(proxy.boundPort(), 0);
    EXPECT_EQ(host.params.port9pext, proxy.boundPort());
    EXPECT_EQ(CountContaining("PROXY: external 9P server up on tcp port " +
                              std::to_string(proxy.boundPort()) + " w/ fd="),
              1);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(proxy.tcpListener->fd(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);

    int fd = -1;
    ASSERT_EQ(KOLMSockPosixConnect("127.0.0.1", proxy.boundPort(), &fd), TSK_OK);
    EXPECT_TRUE(WaitForConns(proxy, 1));
    {
      KOLMMutexGuard g(proxy.mutex);
      ASSERT_FALSE(proxy.conns.empty());
      KOLMProxyConn& conn = proxy.conns.front();
      KOLMMutexGuard cg(conn.mutex);
      EXPECT_EQ(std::string(conn.name).rfind("conn-0 client: 127.0.0.1 fd=", 0), 0u) << conn.name;
      EXPECT_EQ(conn.vmContextId, 0u);
    }
    // An accept error is only logged: accepting goes on.
    KOLMSocketException ex;
    ex.kind = KOLMSocketErrorKind::INTERNAL_ERROR;
    ex.errnoValue = EMFILE;
    proxy.AcceptErrorCB(ex);
    EXPECT_EQ(CountContaining("PROXY: Failed to accept: "), 1);
    int second = -1;
    ASSERT_EQ(KOLMSockPosixConnect("127.0.0.1", proxy.boundPort(), &second), TSK_OK);
    EXPECT_TRUE(WaitForConns(proxy, 2));
    // Once the process exits, accepted descriptors are closed at once.
    SocketPair late;
    host.exitRequested = true;
    proxy.AcceptConnCB(late.conn);
    host.exitRequested = false;
    EXPECT_EQ(
        CountContaining("PROXY: accept fd=" + std::to_string(late.conn) + " during shutdown.\n"),
        1);
    EXPECT_FALSE(IsOpenFd(late.conn));
    EXPECT_EQ(NumConns(proxy), 2u);
    proxy.Exit();
    EXPECT_TRUE(PeerSeesEnd(fd));
    EXPECT_TRUE(PeerSeesEnd(second));
    close(fd);
    close(second);
  });
}

TEST_F(ProxyTest, AListenerThatCannotOpenFailsInitAfterExit) {
  RunOnMain([&] {
    uint16_t port = 0;
    int taken = -1;
    ASSERT_EQ(KOLMSockServerPosixInit(true, &port, &taken), TSK_OK);
    host.params.port9pext = port;
    LogCapture log;
    KOLMProxy proxy(&host);
    EXPECT_NE(proxy.Init(), TSK_OK);
    EXPECT_EQ(proxy.tcpListener, nullptr);
    EXPECT_EQ(proxy.mgmtFiber, nullptr);
    EXPECT_EQ(CountContaining("PROXY: mgmt fiber joined\n"), 1);
    EXPECT_EQ(CountContaining("TLS parameter has been set"), 0);
    proxy.Exit();
    EXPECT_EQ(CountContaining("PROXY: joining mgmt fiber\n"), 1);
    close(taken);
  });
}

TEST_F(ProxyTest, TheTLSSettingFollowsEnableTLS) {
  struct Case {
    uint8_t option;
    bool onHost;
    const char* hostSetting;  // null: not set
    uint8_t before;
    uint8_t setting;
    std::string line;
  };
  const Case cases[] = {
      {2, false, nullptr, 0, 2, ""},
      {1, false, nullptr, 0, 1, ""},
      {0, false, nullptr, 2, 0, ""},
      {3, false, "on", 0, 0, ""},
      {3, false, nullptr, 2, 2, ""},
      {7, false, nullptr, 2, 0, ""},
      {3, true, "on", 0, 1, "PROXY:SetTLSOpt: DIT encryption: on\n"},
      {3, true, "off", 2, 0, "PROXY:SetTLSOpt: DIT encryption: off\n"},
      {3, true, nullptr, 0, 1, "PROXY:SetTLSOpt: Failed to get DIT encryption state: "},
      {3, true, "maybe", 0, 1, "PROXY:SetTLSOpt: Failed to get DIT encryption state: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "enableTLS " << int(c.option) << " onHost " << c.onHost
                                    << " setting " << (c.hostSetting ? c.hostSetting : "-"));
    LogCapture log;
    host.params.enableTLS = c.option;
    host.onHost = c.onHost;
    host.settings.Clear();
    if (c.hostSetting != nullptr) {
      host.settings.Set("dit_encryption", c.hostSetting);
    }
    KOLMProxy proxy(&host);
    proxy.tlsOpt = c.before;
    proxy.SetTLSOpt();
    EXPECT_EQ(proxy.tlsOpt, c.setting);
    EXPECT_EQ(CountContaining("PROXY:SetTLSOpt: TLS parameter has been set to " +
                              std::to_string(c.setting) + "\n"),
              1);
    if (!c.line.empty()) {
      EXPECT_EQ(CountContaining(c.line), 1) << c.line;
    }
  }
}

TEST_F(ProxyTest, TheMemoryThresholdOfACombinedDaemon) {
  struct Case {
    bool daemon;
    bool serverRole;
    uint64_t reserved;
    uint64_t thresholdMB;
  };
  const Case cases[] = {
      {true, true, 838860800, 640},
      {true, true, 0, 80},
      {true, false, 838860800, 80},
      {false, true, 838860800, 80},
  };
  RunOnMain([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.reserved);
      host.daemon = c.daemon;
      host.serverRole = c.serverRole;
      host.params.numBytesReserved = c.reserved;
      KOLMProxy proxy(&host);
      EXPECT_EQ(proxy.memThresholdMB, 80u);
      ASSERT_EQ(proxy.Init(), TSK_OK);
      EXPECT_EQ(proxy.memThresholdMB, c.thresholdMB);
      proxy.Exit();
    }
  });
}

TEST_F(ProxyTest, FidTotalsAreWarnedAboutInStepsOf5000) {
  RunOnMain([&] {
    LogCapture log;
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    SocketPair pair;
    auto* conn = new FakeStepsConn(&host, &proxy, "10.0.0.1", 0);
    Enqueue(proxy, conn, pair);
    // A repeated pass with the same total warns no more than one pass.
    for (uint32_t total : {4999u, 5000u, 7000u, 10000u}) {
      conn->nfids = total;
      ASSERT_TRUE(CheckingPass(proxy, conn));
    }
    EXPECT_EQ(CountContaining("PROXY_WARN: numFidsTotal="), 2);
    EXPECT_EQ(CountContaining("PROXY_WARN: numFidsTotal=5000 numConns=1\n"), 1);
    EXPECT_EQ(CountContaining("PROXY_WARN: numFidsTotal=10000 numConns=1\n"), 1);
    EXPECT_EQ(CountContaining("PROXY_WARN: numFidsMax="), 0);
    proxy.Exit();
    EXPECT_EQ(CountContaining("PROXY_WARN: numFidsMax=10000\n"), 1);
  });
}

TEST_F(ProxyTest, BelowTheFirstStepNoMaximumIsLogged) {
  RunOnMain([&] {
    LogCapture log;
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    SocketPair pair;
    auto* conn = new FakeStepsConn(&host, &proxy, "10.0.0.1", 0);
    Enqueue(proxy, conn, pair);
    conn->nfids = 4999;
    ASSERT_TRUE(CheckingPass(proxy, conn));
    proxy.Exit();
    EXPECT_EQ(CountContaining("PROXY_WARN: numFids"), 0);
  });
}

TEST_F(ProxyTest, BeforeInitNothingChanges) {
  RunOnMain([&] {
    LogCapture log;
    KOLMProxy proxy(&host);
    ZARNUUID root;
    KOLMUUIDGen(&root);
    proxy.NotifyDecommissioned(root);
    proxy.ToggleConnectionState(root, host.Self(), false);
    proxy.NotifyNetIfDisabled("127.0.0.1");
    proxy.ShutdownAllConnections();
    proxy.Exit();
    {
      KOLMMutexGuard g(proxy.mutex);
      EXPECT_EQ(proxy.PickManagerForProxyConn(), -1);
      EXPECT_TRUE(proxy.mgrConnCounts.empty());
      EXPECT_EQ(proxy.numConns, 0u);
      EXPECT_EQ(proxy.nextConnId, 0u);
      EXPECT_EQ(proxy.mgmtFiber, nullptr);
    }
    EXPECT_EQ(CountContaining("PROXY"), 0);
  });
}

TEST_F(ProxyTest, ExitShutsDownEveryConnectionInListOrder) {
  RunOnMain([&] {
    LogCapture log;
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    SocketPair a;
    SocketPair b;
    ASSERT_NE(AcceptPair(proxy, a, Ipv4Peer("10.0.0.1", 4001)), nullptr);
    ASSERT_NE(AcceptPair(proxy, b, Ipv4Peer("10.0.0.2", 4002)), nullptr);
    EXPECT_EQ(CountContaining("PROXY: numRpcs=0 numConns=2\n"), 1);
    proxy.Exit();
    const int first = LineIndex("PROXY: shutting down conn w/ 1/2.\n");
    const int second = LineIndex("PROXY: shutting down conn w/ 2/2.\n");
    const int done = LineIndex("PROXY: shut down 2 conns.\n");
    EXPECT_GE(first, 0);
    EXPECT_GT(second, first);
    EXPECT_GT(done, second);
    EXPECT_EQ(CountContaining(": shutdown done\n"), 2);
    EXPECT_EQ(NumConns(proxy), 0u);
    EXPECT_TRUE(PeerSeesEnd(a.peer));
    EXPECT_TRUE(PeerSeesEnd(b.peer));
    {
      KOLMMutexGuard g(proxy.mutex);
      EXPECT_EQ(proxy.mgrConnCounts, std::vector<int32_t>(proxy.mgrConnCounts.size(), 0));
    }
    // Notifications after Exit find no listener.
    ZARNUUID root;
    KOLMUUIDGen(&root);
    proxy.NotifyDecommissioned(root);
  });
}

TEST_F(ProxyTest, NotificationsCloseTheConnectionsTheyName) {
  ZARNUUID root;
  KOLMUUIDGen(&root);
  const std::string rootText = KOLMUUIDText(root).text;
  struct Case {
    const char* name;
    std::function<void(KOLMProxy&)> notify;
    std::string line;
  };
  const Case cases[] = {
      {"decommissioned", [&](KOLMProxy& p) { p.NotifyDecommissioned(root); },
       "PROXY: " + rootText + ": closing conn: obj got deleted\n"},
      {"toggle of a decommissioned root",
       [&](KOLMProxy& p) {
         host.SetDecommissioned(root, true);
         p.ToggleConnectionState(root, host.Self(), true);
         host.SetDecommissioned(root, false);
       },
       "PROXY: " + rootText + ": closing conn: obj was decommissioned\n"},
  };
  RunOnMain([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      KOLMProxy proxy(&host);
      ASSERT_EQ(proxy.Init(), TSK_OK);
      SocketPair named;
      SocketPair other;
      KOLMProxyConn* conn = AcceptPair(proxy, named, Ipv4Peer("10.0.0.1", 4001));
      ASSERT_NE(conn, nullptr);
      ASSERT_NE(AcceptPair(proxy, other, Ipv4Peer("10.0.0.2", 4002)), nullptr);
      {
        KOLMMutexGuard g(conn->mutex);
        conn->fidState.rootObj = root;
      }
      c.notify(proxy);
      EXPECT_EQ(CountContaining(c.line), 1) << c.line;
      EXPECT_TRUE(WaitForConns(proxy, 1));
      EXPECT_TRUE(PeerSeesEnd(named.peer));
      EXPECT_FALSE(PeerSeesEnd(other.peer));
      proxy.Exit();
    }
  });
}

TEST_F(ProxyTest, ALostInterfaceDropsTheServerSidesOnIt) {
  RunOnMain([&] {
    LogCapture log;
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    SocketPair onIt;
    SocketPair other;
    KOLMProxyConn* conn = AcceptPair(proxy, onIt, Ipv4Peer("10.0.0.1", 4001));
    KOLMProxyConn* otherConn = AcceptPair(proxy, other, Ipv4Peer("10.0.0.2", 4002));
    ASSERT_NE(conn, nullptr);
    ASSERT_NE(otherConn, nullptr);
    const std::string name = conn->name;
    {
      KOLMMutexGuard g(conn->mutex);
      snprintf(conn->server.peerAddr, sizeof conn->server.peerAddr, "10.9.9.9");
    }
    {
      KOLMMutexGuard g(otherConn->mutex);
      snprintf(otherConn->server.peerAddr, sizeof otherConn->server.peerAddr, "10.9.9.90");
    }
    proxy.NotifyNetIfDisabled("10.9.9.9");
    EXPECT_EQ(
        CountContaining("PROXY: " + name + ": closing conn: server ip 10.9.9.9 not reachable\n"),
        1);
    EXPECT_EQ(CountContaining("not reachable"), 1);
    {
      KOLMMutexGuard g(conn->mutex);
      EXPECT_EQ(conn->connectEnabled, 0);
      EXPECT_TRUE(conn->owner.IsNone());
    }
    {
      KOLMMutexGuard g(otherConn->mutex);
      EXPECT_EQ(otherConn->connectEnabled, 1);
    }
    proxy.Exit();
  });
}

}  // namespace
}  // namespace proxytest
