// The controller's notices reach the manager's proxy in a proxy daemon: a
// decommission, a decommission marker published, a lost interface and the
// end of the store subscription each act on a client connection accepted
// on the proxy's port; a daemon without the proxy role passes nothing on.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "kolm/manager/controller.h"
#include "kolm/manager/discovery.h"
#include "kolm/manager/manager.h"
#include "kolm/proxy/proxy.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/socket_helpers.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

size_t NumConns(KOLMProxy& proxy) {
  KOLMMutexGuard g(proxy.mutex);
  return proxy.numConns;
}

// The peer's end of the stream has come (without waiting).
bool PeerSeesEnd(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

class ProxyHooksTest : public FiberRuntimeTest {};

TEST_F(ProxyHooksTest, ControllerNoticesReachTheProxy) {
  ZARNUUID root;
  KOLMUUIDGen(&root);
  const std::string rootText = KOLMUUIDText(root).text;
  struct Case {
    const char* name;
    bool proxyRole;
    std::function<void(KOLMController*)> notify;
    std::string line;  // empty: nothing reaches the proxy
    bool closed;       // the client's connection ends
  };
  const Case cases[] = {
      {"decommissioned", true, [&](KOLMController* c) { c->NotifyProxyDecom(root); },
       "PROXY: " + rootText + ": closing conn: obj got deleted\n", true},
      {"decommission marker published", true,
       [&](KOLMController* c) {
         LODEXEntryHeader entry;
         entry.uuid = root;
         c->SubscriptionKOLMDecomCB(&entry, TSK_OK);
       },
       "PROXY: " + rootText + ": closing conn: obj was decommissioned\n", true},
      {"interface down", true, [&](KOLMController* c) { c->SubscriptionNetIfDownCB("10.9.9.9"); },
       ": closing conn: server ip 10.9.9.9 not reachable\n", false},
      {"subscription stopped", true,
       [&](KOLMController* c) { KOLMControllerSubscriptionCB(c, nullptr, 0, TSK_CLOSED); },
       "PROXY: shutting down conn w/ 1/1.\n", true},
      {"no proxy role", false, [&](KOLMController* c) { c->NotifyProxyDecom(root); }, "", false},
  };
  RunOnMain([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      auto manager = std::make_unique<KOLMManager>();
      manager->mode = KOLMProcessContext::kModeDaemon;
      manager->proxyRole = true;
      manager->params.port9pext = 0;
      KOLMProxy& proxy = *manager->proxy;
      ASSERT_EQ(proxy.Init(), TSK_OK);
      int fd = -1;
      ASSERT_EQ(KOLMSockPosixConnect("127.0.0.1", proxy.boundPort(), &fd), TSK_OK);
      ASSERT_TRUE(WaitUntil([&] { return NumConns(proxy) == 1; }));
      {
        KOLMMutexGuard g(proxy.mutex);
        KOLMProxyConn& conn = proxy.conns.front();
        KOLMMutexGuard cg(conn.mutex);
        conn.fidState.rootObj = root;
        snprintf(conn.server.peerAddr, sizeof conn.server.peerAddr, "10.9.9.9");
      }
      manager->proxyRole = c.proxyRole;
      c.notify(manager->controller.get());
      if (c.line.empty()) {
        EXPECT_FALSE(LogCapture::Contains("PROXY: " + rootText));
      } else {
        EXPECT_TRUE(LogCapture::Contains(c.line)) << c.line;
      }
      if (c.closed) {
        EXPECT_TRUE(WaitUntil([&] { return NumConns(proxy) == 0; }));
        EXPECT_TRUE(WaitUntil([&] { return PeerSeesEnd(fd); }));
      } else {
        EXPECT_EQ(NumConns(proxy), 1u);
        EXPECT_FALSE(PeerSeesEnd(fd));
      }
      proxy.Exit();
      close(fd);
    }
  });
}

}  // namespace

namespace {

// The "-rpc" socket opens before the proxy: a request that comes first is
// refused with the invalid-state status, its reply ended like any other.
TEST_F(ProxyHooksTest, RpcBeforeTheProxyStarts) {
  KOLMManager manager;
  manager.mode = KOLMProcessContext::kModeDaemon;
  manager.proxyRole = true;
  ZARNUUID root;
  KOLMUUIDGen(&root);
  const std::string request = "{\"request\": \"probe\", \"rootmcs_uuid\": \"" +
                              std::string(KOLMUUIDText(root).text) + "\"}";
  RunOnMain([&] {
    std::string reply;
    EXPECT_EQ(manager.ProxyRpcCmd(request, &reply), TSK_INVALID_STATE);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.find('\x1e'), reply.size() - 1) << reply;
    EXPECT_NE(reply.find(TSK_ReturnStatusToString(TSK_INVALID_STATE)), std::string::npos) << reply;
  });
}

}  // namespace
