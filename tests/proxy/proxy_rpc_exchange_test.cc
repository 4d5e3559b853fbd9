// The TRPC / RRPC exchange of an RPC connection against a fake server that
// the test plays: an exchange that fails leaves no answer behind for the
// next request of the connection, which goes out on a new server socket.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/socket_helpers.h"
#include "tests/p9/socket_peer.h"
#include "tests/proxy/proxy_conn_fixture.h"

namespace proxytest {
namespace {

std::string RRpc(uint16_t tag, const std::string& text) {
  return RawFrame(RRPC, tag, LE32(static_cast<uint32_t>(text.size())) + text);
}

// The server: on its first socket the first TRPC gets a stray RFLUSH
// (the exchange fails) and its RRPC comes only ahead of the next one's;
// on any later socket every TRPC is answered at once.
class FakeRpcServer {
 public:
  FakeRpcServer() {
    EXPECT_EQ(KOLMSockServerPosixInit(true, &port, &listener_), TSK_OK);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeRpcServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

  uint16_t port = 0;
  std::atomic<int> accepted{0};

 private:
  void Run() {
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      const bool first = accepted++ == 0;
      std::string frame;
      int n = 0;
      while (ReadFdFrame(fd, &frame)) {
        const uint16_t tag = P9GetLE16(reinterpret_cast<const uint8_t*>(frame.data()) + 5);
        n++;
        if (!first) {
          WriteFdAll(fd, RRpc(tag, "answer 2"));
        } else if (n == 1) {
          WriteFdAll(fd, RawFrame(RFLUSH, tag, ""));
        } else {
          WriteFdAll(fd, RRpc(tag, "answer 1") + RRpc(tag, "answer 2"));
        }
      }
      close(fd);
    }
  }

  int listener_ = -1;
  std::thread thread_;
};

// An RPC connection whose connect step is a plain connect to the fake
// server.
class FakeServerRpcConn : public KOLMProxyConn {
 public:
  FakeServerRpcConn(KOLMProxyHost* host, KOLMProxy* proxy, uint64_t id, uint16_t port)
      : KOLMProxyConn(host, proxy, "RPC Proxy", id), port_(port) {}

  bool CheckConnectAndRecover(bool, bool, int* err) override {
    snprintf(server.peerAddr, sizeof server.peerAddr, "%s", "127.0.0.1");
    if (server.sock.Connect(mgrIndex, "127.0.0.1", port_, 5000) != TSK_OK ||
        StartServerReading() != TSK_OK) {
      *err = ECONNREFUSED;
      return false;
    }
    server.fd = server.sock.fd();
    reconnectRequested = 0;
    serverIsRemote = 0;
    return true;
  }

 private:
  uint16_t port_;
};

using ProxyRpcExchangeTest = ProxyFixture;

TEST_F(ProxyRpcExchangeTest, AFailedExchangeLeavesNoAnswerForTheNextRequest) {
  FakeRpcServer fake;
  LogCapture log;
  ZARNUUID root;
  KOLMUUIDGen(&root);
  TSK_ReturnStatus first = TSK_OK;
  TSK_ReturnStatus second = TSK_FAILURE;
  std::string reply1;
  std::string reply2;
  KOLMFiber_CreateOn(
      1,
      [&] {
        KOLMProxy proxy(&host);
        ASSERT_EQ(proxy.Init(), TSK_OK);
        auto* conn = new FakeServerRpcConn(&host, &proxy, 5, fake.port);
        {
          KOLMMutexGuard g(proxy.mutex);
          // Manager 0 is the test's thread, which runs no loop here.
          proxy.mgrConnCounts[0] = 1000;
          const int index = proxy.PickManagerForProxyConn();
          ASSERT_GE(index, 0);
          ASSERT_EQ(conn->InitForRpc(static_cast<uint32_t>(index), root), TSK_OK);
          proxy.EnqueueConnection(conn);
        }
        first = conn->ForwardRpc(root, "one", "{\"n\": 1}", &reply1);
        second = conn->ForwardRpc(root, "two", "{\"n\": 2}", &reply2);
        conn->Close();
        proxy.Exit();
      },
      "rpc-exchange-test")
      ->Join();
  EXPECT_NE(first, TSK_OK);
  EXPECT_EQ(CountContaining(": sent TRPC and got RFLUSH"), 1);
  EXPECT_EQ(second, TSK_OK);
  EXPECT_EQ(reply2, "answer 2");
  EXPECT_EQ(fake.accepted.load(), 2);
}

}  // namespace
}  // namespace proxytest
