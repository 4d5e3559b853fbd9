// The single RPC path through the gateway to a real local server, with a
// connect step of the test's (a 9P socket to the gateway's port naming the
// root and the version) and with the connection's own set-up; the server's
// RPC dispatcher then answers the TRPC.

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kolm/p9/wire/p9_frame_builders.h"
#include "kolm/proxy/gateway.h"
#include "kolm/proxy/proxy.h"
#include "kolm/proxy/proxy_rpc.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/json_util.h"
#include "tests/p9/p9_server_fixture.h"
#include "tests/proxy/proxy_host_double.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using proxytest::ProxyHostDouble;

// An RPC connection whose connect step reaches the server through the
// gateway at `port`.
class GatewayRpcConn : public KOLMProxyConn {
 public:
  GatewayRpcConn(KOLMProxyHost* host, KOLMProxy* proxy, uint64_t id, uint16_t port)
      : KOLMProxyConn(host, proxy, "RPC Proxy", id), port_(port) {}

  bool CheckConnectAndRecover(bool checkExists, bool retry, int* err) override {
    snprintf(server.peerAddr, sizeof server.peerAddr, "%s", "127.0.0.1");
    if (server.sock.Init() != TSK_OK ||
        server.sock.Connect(mgrIndex, "127.0.0.1", port_, 5000) != TSK_OK ||
        StartServerReading() != TSK_OK) {
      *err = ECONNREFUSED;
      return false;
    }
    reconnectRequested = 0;
    serverIsRemote = 0;
    // TSETROOTMCSUUID: the root's 16 bytes.
    auto root = std::make_unique<KOLM9PFrame>();
    root->Alloc(32);
    const uint8_t head[7] = {23, 0, 0, 0, TSETROOTMCSUUID, 0xFE, 0xFF};
    memcpy(root->buf, head, sizeof head);
    memcpy(root->buf + 7, &fidState.rootObj, 16);
    root->len = 23;
    auto version = KOLM9PUtil::GenerateTVersion(0, 65536);
    version->desc.tag = 0xFFFE;
    version->Serialize(nullptr);
    for (KOLM9PFrame* f : {root.get(), version.get()}) {
      if (server.sock.WriteFrameSync(f) != TSK_OK || !WaitReply()) {
        *err = EIO;
        return false;
      }
    }
    return true;
  }

 private:
  bool WaitReply() {
    for (int i = 0; i < 40 && server.recvList.empty(); i++) {
      cond.WaitForMSec(&mutex, 500);
    }
    if (server.recvList.empty()) {
      return false;
    }
    server.recvList.pop_front_and_dispose([](KOLM9PFrame* f) { delete f; });
    server.numRecv--;
    return true;
  }

  uint16_t port_;
};

class ProxyRpcServerTest : public p9srvtest::P9ServerTest {
 protected:
  void SetUp() override {
    P9ServerTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    root_ = server()->GetUUID();
    host_.params.port9pint = 0;
    host_.params.port9pext = 0;
    host_.params.listenOnAllInterfaces = false;
    host_.params.enableTLS = 0;
    host_.AddLocalStore(root_);
    host_.SetServer(root_, server());
    TSK_ReturnStatus status = TSK_FAILURE;
    KOLMFiber_CreateOn(
        1, [&] { status = gw_.Init(&host_); }, "gw-test-init")
        ->Join();
    ASSERT_EQ(status, TSK_OK);
  }
  void TearDown() override {
    KOLMFiber_CreateOn(
        1, [&] { gw_.Exit(); }, "gw-test-exit")
        ->Join();
    host_.SetServer(root_, nullptr);
    P9ServerTest::TearDown();
  }

  ProxyHostDouble host_;
  KOLM9PGatewayNS::GatewayServer gw_;
  ZARNUUID root_;
};

// The server's reply to "getinfo", which it refuses by name.
void ExpectRefusedGetinfo(const std::string& reply) {
  // The server's text as it came: its one separator at the end.
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.back(), '\x1e');
  EXPECT_EQ(reply.find('\x1e'), reply.size() - 1);
  boost::property_tree::ptree doc;
  ASSERT_EQ(KOLMParseRequest(reply.substr(0, reply.size() - 1), &doc, nullptr), TSK_OK) << reply;
  EXPECT_EQ(doc.get<std::string>("reason", ""), "Invalid request : getinfo");
  EXPECT_EQ(doc.get<std::string>("status_code", ""), std::to_string(TSK_BAD_PARAM));
}

// With `gatewayConn`, the connect step above; else the connection's own
// set-up, to the port the gateway bound.
TEST_F(ProxyRpcServerTest, OneRequestReturnsTheServersText) {
  const std::string request = "{\"request\": \"getinfo\", \"rootmcs_uuid\": \"" +
                              std::string(KOLMUUIDText(root_).text) + "\"}";
  for (const bool gatewayConn : {true, false}) {
    SCOPED_TRACE(gatewayConn ? "faked connect" : "the connection's set-up");
    LogCapture log;
    std::string reply;
    TSK_ReturnStatus status = TSK_FAILURE;
    KOLMFiber_CreateOn(
        1,
        [&] {
          KOLMProxy proxy(&host_);
          ASSERT_EQ(proxy.Init(), TSK_OK);
          {
            // Manager 0 is the test's thread, which runs no loop here.
            KOLMMutexGuard g(proxy.mutex);
            proxy.mgrConnCounts[0] = 1000;
          }
          const uint16_t port = gw_.port();
          if (gatewayConn) {
            proxy.rpcConnFactory = [&, port](KOLMProxy* p, uint64_t id) -> KOLMProxyConn* {
              return new GatewayRpcConn(&host_, p, id, port);
            };
          }
          status = proxy.SendRpc(request, &reply);
          proxy.Exit();
        },
        "rpc-test")
        ->Join();
    EXPECT_EQ(status, TSK_OK);
    ExpectRefusedGetinfo(reply);
    EXPECT_EQ(host_.HeldReferences(), 0);
    if (!gatewayConn) {
      EXPECT_EQ(LogCapture::Contains(" rpc: Local server connection with 127.0.0.1:"), true);
      EXPECT_EQ(LogCapture::Contains(" FAILED: "), false);
    }
  }
}

// Three requests through the connection's own set-up: one connect to the
// server, whose RPC connection stays open and answers each; Exit closes it
// and gives every server reference back.
TEST_F(ProxyRpcServerTest, LaterRequestsReuseTheServersConnection) {
  const std::string request = "{\"request\": \"getinfo\", \"rootmcs_uuid\": \"" +
                              std::string(KOLMUUIDText(root_).text) + "\"}";
  LogCapture log;
  std::vector<std::string> replies;
  std::vector<TSK_ReturnStatus> statuses;
  size_t idle = 0;
  size_t conns = 0;
  KOLMFiber_CreateOn(
      1,
      [&] {
        KOLMProxy proxy(&host_);
        ASSERT_EQ(proxy.Init(), TSK_OK);
        {
          // Manager 0 is the test's thread, which runs no loop here.
          KOLMMutexGuard g(proxy.mutex);
          proxy.mgrConnCounts[0] = 1000;
        }
        for (int i = 0; i < 3; i++) {
          std::string reply;
          statuses.push_back(proxy.SendRpc(request, &reply));
          replies.push_back(reply);
        }
        idle = proxy.NumIdleRpcConns();
        {
          KOLMMutexGuard g(proxy.mutex);
          conns = proxy.numConns;
        }
        proxy.Exit();
      },
      "rpc-test")
      ->Join();
  EXPECT_EQ(statuses, std::vector<TSK_ReturnStatus>(3, TSK_OK));
  for (const std::string& reply : replies) {
    ExpectRefusedGetinfo(reply);
  }
  EXPECT_EQ(idle, 1u);
  EXPECT_EQ(conns, 1u);
  int connects = 0;
  for (const std::string& line : LogCapture::Lines()) {
    connects += line.find(" rpc: Local server connection with 127.0.0.1:") != std::string::npos;
  }
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(host_.HeldReferences(), 0);
}

}  // namespace
