// The proxy connection with its request, reply and set-up steps faked:
// owner toggles and what they close, the 240 s discard, the ends by client
// close and by RequestExit, RPC connections, RequestReconnection's answers,
// the memory each client frame is admitted with and the pause of client
// reading above 799 outstanding requests.

#include "kolm/proxy/proxy_conn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "kolm/p9/wire/p9_types.h"
#include "kolm/proxy/proxy.h"
#include "kolm/runtime/fiber.h"
#include "tests/proxy/proxy_conn_fixture.h"

namespace proxytest {
namespace {

using ProxyConnTest = ProxyFixture;

// A TVERSION frame with tag NOTAG, as a client sends it.
std::string TVersionFrame() {
  const std::string version = "9P2000.X";
  std::string body;
  const uint32_t msize = 65536;
  body.append(reinterpret_cast<const char*>(&msize), 4);
  const uint16_t n = static_cast<uint16_t>(version.size());
  body.append(reinterpret_cast<const char*>(&n), 2);
  body += version;
  const uint32_t size = static_cast<uint32_t>(7 + body.size());
  std::string frame(reinterpret_cast<const char*>(&size), 4);
  frame += static_cast<char>(TVERSION);
  frame += "\xff\xff";
  return frame + body;
}

void SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

// The server side of `conn` on the connection end of `pair`, as a connect
// leaves it.
void ConnectServerSide(KOLMProxyConn* conn, SocketPair& pair) {
  KOLMMutexGuard g(conn->mutex);
  ASSERT_EQ(conn->server.sock.InitFromFD(pair.conn, static_cast<int>(conn->mgrIndex)), TSK_OK);
  snprintf(conn->server.peerAddr, sizeof conn->server.peerAddr, "10.9.9.9");
  ASSERT_EQ(conn->StartServerReading(), TSK_OK);
  pair.conn = -1;
}

TEST_F(ProxyConnTest, OwnerTogglesCloseTheServerSideOnlyWhenTheyMust) {
  ZARNUUID a;
  ZARNUUID b;
  KOLMUUIDGen(&a);
  KOLMUUIDGen(&b);
  struct Case {
    const char* name;
    bool storedA;  // else the stored owner is zero
    bool enabled;
    bool givenA;  // else b
    bool connect;
    bool logged;
    bool closes;
  };
  const Case cases[] = {
      {"unknown owner, connect while enabled", false, true, true, true, false, false},
      {"same owner, connect while enabled", true, true, true, true, false, false},
      {"same owner, connect while disabled", true, false, true, true, true, false},
      {"new owner", true, true, false, true, true, true},
      {"connect false", true, true, true, false, true, true},
  };
  RunOnMain([&] {
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      SocketPair client;
      SocketPair server;
      auto* conn = new FakeStepsConn(&host, &proxy, "10.0.0.1", 0);
      Enqueue(proxy, conn, client);
      ConnectServerSide(conn, server);
      {
        KOLMMutexGuard g(conn->mutex);
        conn->owner = c.storedA ? a : ZARNUUID();
        conn->connectEnabled = c.enabled ? 1 : 0;
        conn->unavailableSince = c.enabled ? 0 : FakeNow();
      }
      conn->ToggleConnectionState(c.givenA ? a : b, c.connect);
      {
        KOLMMutexGuard g(conn->mutex);
        EXPECT_EQ(conn->connectEnabled, c.connect ? 1 : 0);
        EXPECT_EQ(conn->owner, c.givenA ? a : b);
        EXPECT_EQ(conn->server.fd < 0, c.closes);
        if (!(c.closes && c.connect)) {
          // A connect while enabled may have reconnected already.
          EXPECT_EQ(conn->reconnectRequested, c.closes ? 1 : 0);
        }
        EXPECT_EQ(conn->serverReaderStopped, c.closes ? 1 : 0);
        EXPECT_EQ(conn->unavailableSince, c.closes ? FakeNow() : 0);
      }
      EXPECT_EQ(CountContaining(") toggle state: connect: "), c.logged ? 1 : 0);
      EXPECT_EQ(CountContaining(": new owner: localhost -> localhost\n"),
                c.connect && c.closes ? 1 : 0);
      EXPECT_EQ(CountContaining(": 10.9.9.9 fd="), c.closes ? 1 : 0);
      EXPECT_EQ(PeerSeesEnd(server.peer), c.closes);
      if (c.closes) {
        // The close asked the main loop for a reconnect.
        EXPECT_TRUE(WaitUntil([&] { return conn->connectCalls.load() >= 1; }));
      } else {
        EXPECT_EQ(conn->connectCalls.load(), 0);
      }
      conn->RequestExit();
      EXPECT_TRUE(WaitForConns(proxy, 0));
    }
    proxy.Exit();
  });
}

TEST_F(ProxyConnTest, ConnectingDisabledFor240SecondsIsPermanent) {
  struct Case {
    bool enabled;
    double elapsed;
    bool permanent;
  };
  const Case cases[] = {
      {true, 1000.0, false}, {false, 0.0, false},  {false, 239.9, false},
      {false, 240.0, true},  {false, 600.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed);
    LogCapture log;
    KOLMProxyConn conn(&host, nullptr, "10.0.0.1", 3);
    conn.connectEnabled = c.enabled ? 1 : 0;
    conn.unavailableSince = FakeNow();
    AdvanceClock(c.elapsed);
    EXPECT_EQ(conn.IsPermanentlyUnavailable(), c.permanent);
    EXPECT_EQ(CountContaining(": connection inactive for "), c.permanent ? 1 : 0);
  }
}

TEST_F(ProxyConnTest, TheManagementLoopDiscardsAConnectionInactiveFor240s) {
  RunOnMain([&] {
    LogCapture log;
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    SocketPair client;
    KOLMProxyConn* conn = AcceptPair(proxy, client, Ipv4Peer("10.0.0.1", 4000));
    ASSERT_NE(conn, nullptr);
    const std::string name = conn->name;
    ZARNUUID owner;
    KOLMUUIDGen(&owner);
    conn->ToggleConnectionState(owner, false);
    AdvanceClock(240.0);
    Kick(proxy);
    EXPECT_TRUE(WaitForConns(proxy, 0));
    EXPECT_EQ(CountContaining("PROXY_ERROR: " + name +
                              ": connection inactive for 240.0 sec, discarding.\n"),
              1);
    EXPECT_GE(CountContaining(": shutdown done\n"), 1);
    EXPECT_EQ(CountContaining(": exit done\n"), 1);
    EXPECT_TRUE(PeerSeesEnd(client.peer));
    proxy.Exit();
  });
}

TEST_F(ProxyConnTest, TheEndsOfAClientConnection) {
  struct Case {
    const char* name;
    bool clientCloses;  // else the proxy's RequestExit
    std::string line;
  };
  const Case cases[] = {
      {"client close", true, ": 10.0.0.1 fd=%d: client connection closed\n"},
      {"request exit", false, ": 10.0.0.1 fd=%d: closing connection\n"},
  };
  RunOnMain([&] {
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      SocketPair client;
      const int fd = client.conn;
      KOLMProxyConn* conn = AcceptPair(proxy, client, Ipv4Peer("10.0.0.1", 4000));
      ASSERT_NE(conn, nullptr);
      const std::string name = conn->name;
      EXPECT_EQ(name, "conn-" + std::to_string(conn->connNum) +
                          " client: 10.0.0.1 fd=" + std::to_string(fd));
      if (c.clientCloses) {
        close(client.peer);
        client.peer = -1;
      } else {
        conn->RequestExit();
      }
      EXPECT_TRUE(WaitForConns(proxy, 0));
      char line[128];
      snprintf(line, sizeof line, c.line.c_str(), fd);
      EXPECT_EQ(CountContaining("PROXY: " + name + line), 1) << line;
      EXPECT_EQ(CountContaining("PROXY: " + name + ": 10.0.0.1 fd=" + std::to_string(fd) +
                                ": closing proxied connection\n"),
                1);
      EXPECT_EQ(CountContaining("PROXY: " + name + ": 10.0.0.1 fd=" + std::to_string(fd) +
                                ": closing conn\n"),
                1);
      EXPECT_EQ(CountContaining("PROXY: " + name + ": 10.0.0.1 fd=-1: shutdown done\n"), 1);
      EXPECT_EQ(CountContaining("PROXY: " + name + ": 10.0.0.1 fd=-1: discarding connection.\n"),
                1);
      EXPECT_EQ(CountContaining("PROXY: " + name + ": 10.0.0.1 fd=-1: exit done\n"), 1);
      EXPECT_GT(LineIndex(": exit done\n"), LineIndex(": shutdown done\n"));
      if (!c.clientCloses) {
        EXPECT_TRUE(PeerSeesEnd(client.peer));
      }
    }
    proxy.Exit();
  });
}

TEST_F(ProxyConnTest, AnRPCConnectionHasNoMainLoop) {
  RunOnMain([&] {
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    ZARNUUID root;
    KOLMUUIDGen(&root);
    LogCapture log;
    auto* conn = new KOLMProxyConn(&host, &proxy, "", 12);
    {
      KOLMMutexGuard g(proxy.mutex);
      const int index = proxy.PickManagerForProxyConn();
      ASSERT_GE(index, 0);
      ASSERT_EQ(conn->InitForRpc(static_cast<uint32_t>(index), root), TSK_OK);
      proxy.EnqueueConnection(conn);
    }
    EXPECT_EQ(std::string(conn->name), std::string(KOLMUUIDText(root).text) + " conn-12 rpc");
    EXPECT_EQ(conn->clientReaderStopped, 1);
    EXPECT_EQ(CountContaining("PROXY: numRpcs=1 numConns=1\n"), 1);
    // No main loop to reconnect it.
    EXPECT_EQ(conn->RequestReconnection(), ENOLINK);
    // The exchange is not built yet; without a server the connect fails.
    std::string reply = "stale";
    EXPECT_NE(conn->ForwardRpc(root, "getInfo", "{}", &reply), TSK_OK);
    EXPECT_TRUE(reply.empty());
    const size_t before = LogCapture::Lines().size();
    conn->Exit();
    EXPECT_EQ(LogCapture::Lines().size(), before);
    conn->Close();
    EXPECT_TRUE(WaitForConns(proxy, 0));
    EXPECT_EQ(CountContaining(" conn-12 rpc:  fd=-1: shutdown done\n"), 1);
    EXPECT_EQ(CountContaining("discarding connection"), 0);
    {
      KOLMMutexGuard g(proxy.mutex);
      EXPECT_EQ(proxy.numRpcConns, 0u);
    }
    proxy.Exit();
  });
}

TEST_F(ProxyConnTest, RequestReconnectionAnswers) {
  struct Case {
    const char* name;
    bool ended;  // the main loop has ended before the call
    bool connectOk;
    int connectErr;
    int result;
  };
  const Case cases[] = {
      {"after the end", true, true, 0, ENOLINK},
      {"reconnected", false, true, 0, 0},
      {"failed with an errno", false, false, ETIMEDOUT, ETIMEDOUT},
      {"failed without a reason", false, false, -1, ENOLINK},
  };
  RunOnMain([&] {
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      SocketPair client;
      SocketPair server;
      // Not listed: the test frees it.
      auto* conn = new FakeStepsConn(&host, &proxy, "10.0.0.1", 40);
      {
        KOLMMutexGuard g(proxy.mutex);
        ASSERT_EQ(conn->Init(client.conn, 1, 0), TSK_OK);
      }
      ConnectServerSide(conn, server);
      conn->connectOk = c.connectOk;
      conn->connectErr = c.connectErr;
      if (c.ended) {
        conn->RequestExit();
        ASSERT_TRUE(WaitUntil([&] { return conn->MainLoopEnded(); }));
      }
      EXPECT_EQ(conn->RequestReconnection(), c.result);
      EXPECT_EQ(conn->connectCalls.load(), c.ended ? 0 : 1);
      if (!c.ended) {
        // The reconnect closed the server side first.
        EXPECT_TRUE(PeerSeesEnd(server.peer));
      }
      if (!c.connectOk && c.connectErr > 0) {
        EXPECT_EQ(CountContaining(": client 10.0.0.1 fd=" + std::to_string(client.conn) +
                                  ": server reconnect failed: "),
                  1);
      }
      conn->RequestExit();
      ASSERT_TRUE(WaitUntil([&] { return conn->MainLoopEnded(); }));
      conn->Exit();
      delete conn;
    }
    proxy.Exit();
  });
}

TEST_F(ProxyConnTest, CallbackFibersAreCountedUntilTheirEnd) {
  RunOnMain([&] {
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    LogCapture log;
    SocketPair client;
    // Not listed: the test frees it.
    auto* conn = new FakeStepsConn(&host, &proxy, "10.0.0.1", 41);
    {
      KOLMMutexGuard g(proxy.mutex);
      ASSERT_EQ(conn->Init(client.conn, 2, 0), TSK_OK);
    }
    EXPECT_EQ(conn->NumCallbackFibers(), 0u);
    conn->mutex.Lock();
    // The error report's fiber waits for the mutex.
    close(client.peer);
    client.peer = -1;
    EXPECT_TRUE(WaitUntil([&] { return conn->NumCallbackFibers() == 1; }));
    EXPECT_EQ(conn->exitRequested, 0);
    conn->mutex.Unlock();
    ASSERT_TRUE(WaitUntil([&] { return conn->MainLoopEnded(); }));
    conn->Exit();
    EXPECT_EQ(conn->NumCallbackFibers(), 0u);
    EXPECT_EQ(CountContaining(": client connection closed\n"), 1);
    delete conn;
    proxy.Exit();
  });
}

// A connection that keeps its client frames queued: its request step is
// faked to handle none.
class HoldingConn : public FakeStepsConn {
 public:
  using FakeStepsConn::FakeStepsConn;
  void ProcessClientFramesReceived() override {}
  bool CanProcessClientFrames() override { return false; }
};

TEST_F(ProxyConnTest, ClientFramesClaimAFixedAmountAndPauseAbove799) {
  RunOnMain([&] {
    Admission admission(1ull << 30);
    host.memoryAdmission = &admission.rm;
    {
      KOLMProxy proxy(&host);
      ASSERT_EQ(proxy.Init(), TSK_OK);
      SocketPair client;
      auto* conn = new HoldingConn(&host, &proxy, "10.0.0.1", 0);
      Enqueue(proxy, conn, client);
      EXPECT_EQ(conn->ComputeMemoryRequirement(nullptr), 132352u);
      const std::string frame = TVersionFrame();
      auto numRecv = [&] {
        KOLMMutexGuard g(conn->mutex);
        return conn->client.numRecv;
      };
      SendAll(client.peer, frame);
      ASSERT_TRUE(WaitUntil([&] { return numRecv() == 1; }));
      {
        KOLMMutexGuard g(conn->mutex);
        const KOLM9PFrame& f = conn->client.recvList.front();
        EXPECT_EQ(f.claimedMem, 132352u);
        EXPECT_NE(f.claimOwner, nullptr);
        EXPECT_EQ(f.claimOwner, conn->client.sock.claimOwner);
        EXPECT_EQ(conn->numOutstanding, 1u);
      }
      std::string many;
      for (int i = 1; i < 799; i++) {
        many += frame;
      }
      SendAll(client.peer, many);
      ASSERT_TRUE(WaitUntil([&] { return numRecv() == 799; }));
      {
        KOLMMutexGuard g(conn->mutex);
        EXPECT_EQ(conn->clientReadPaused, 0);
      }
      SendAll(client.peer, frame);
      ASSERT_TRUE(WaitUntil([&] { return numRecv() == 800; }));
      {
        KOLMMutexGuard g(conn->mutex);
        EXPECT_EQ(conn->numOutstanding, 800u);
        EXPECT_EQ(conn->clientReadPaused, 1);
        EXPECT_TRUE(conn->client.sock.userPaused());
      }
      proxy.Exit();
    }
    host.memoryAdmission = nullptr;
  });
}

// Keeps the frames of both sockets queued.
class HoldingBothConn : public HoldingConn {
 public:
  using HoldingConn::HoldingConn;
  void ProcessServerFramesReceived() override {}
  bool ShouldProcessServerFrames() override { return false; }
};

// Frames read while the mutex is held wait for it, on one fiber; frames read
// as the mutex comes free, or while fibers on other managers take and drop
// it, must queue behind them, on either socket.
TEST_F(ProxyConnTest, FramesQueueInArrivalOrderWhetherOrNotTheMutexIsFree) {
  for (bool serverSide : {false, true}) {
    for (bool contended : {false, true}) {
      SCOPED_TRACE(serverSide ? "server socket" : "client socket");
      SCOPED_TRACE(contended ? "mutex contended" : "mutex held, then free");
      RunOnMain([&] {
        KOLMProxy proxy(&host);
        ASSERT_EQ(proxy.Init(), TSK_OK);
        SocketPair client;
        SocketPair server;
        auto* conn = new HoldingBothConn(&host, &proxy, "10.0.0.1", 0);
        Enqueue(proxy, conn, client);
        const int peer = serverSide ? server.peer : client.peer;
        if (serverSide) {
          ConnectServerSide(conn, server);
        }
        auto frames = [](uint16_t from, uint16_t to) {
          std::string bytes;
          for (uint16_t tag = from; tag < to; tag++) {
            std::string f = TVersionFrame();
            memcpy(&f[5], &tag, 2);
            bytes += f;
          }
          return bytes;
        };
        KOLMProxyConn::P9Endpoint& side = serverSide ? conn->server : conn->client;
        auto numRecv = [&] {
          KOLMMutexGuard g(conn->mutex);
          return side.numRecv;
        };
        // Under the client's bound of outstanding requests.
        constexpr uint16_t kHeld = 50;
        constexpr uint16_t kAll = 790;
        std::atomic<bool> stop{false};
        std::vector<KOLMFiber*> lockers;
        if (contended) {
          for (int m = 1; m <= 3; m++) {
            lockers.push_back(KOLMFiber_CreateOn(
                m,
                [&] {
                  while (!stop.load()) {
                    conn->mutex.Lock();
                    KOLMFiber_Usleep(20);
                    conn->mutex.Unlock();
                    KOLMFiber::Yield();
                  }
                },
                "locker"));
          }
          for (uint16_t from = 0; from < kAll; from += 10) {
            SendAll(peer, frames(from, from + 10));
            KOLMFiber_Usleep(50);
          }
        } else {
          conn->mutex.Lock();
          SendAll(peer, frames(0, kHeld));
          EXPECT_TRUE(WaitUntil(
              [&] { return conn->NumInboxed() == kHeld && conn->NumCallbackFibers() == 1; }));
          conn->mutex.Unlock();
          SendAll(peer, frames(kHeld, kAll));
        }
        ASSERT_TRUE(WaitUntil([&] { return numRecv() == kAll; }));
        stop = true;
        for (KOLMFiber* f : lockers) {
          f->Join();
        }
        {
          KOLMMutexGuard g(conn->mutex);
          uint16_t want = 0;
          for (const KOLM9PFrame& f : side.recvList) {
            EXPECT_EQ(f.Tag(), want);
            want++;
          }
        }
        proxy.Exit();
      });
    }
  }
}

}  // namespace
}  // namespace proxytest
