// The proxy's walks over its connections call into each one without the
// proxy's mutex: a connection whose mutex its main fiber holds (a connect,
// a synchronous write) keeps the walk waiting, not the proxy.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <functional>
#include <string>

#include "kolm/proxy/proxy.h"
#include "kolm/proxy/proxy_conn.h"
#include "kolm/runtime/fiber.h"
#include "tests/proxy/proxy_conn_fixture.h"

namespace proxytest {
namespace {

using ProxyLockingTest = ProxyFixture;

TEST_F(ProxyLockingTest, AWalkWaitingForAConnectionLeavesTheProxyMutexFree) {
  ZARNUUID root;
  KOLMUUIDGen(&root);
  struct Case {
    const char* name;
    std::function<void(KOLMProxy&)> walk;  // on a fiber of its own
  };
  const Case cases[] = {
      {"management pass", [](KOLMProxy& p) { ProxyFixture::Kick(p); }},
      {"decommission", [&](KOLMProxy& p) { p.NotifyDecommissioned(root); }},
      {"owner toggle", [&](KOLMProxy& p) { p.ToggleConnectionState(root, host.Self(), true); }},
      {"interface down", [](KOLMProxy& p) { p.NotifyNetIfDisabled("10.9.9.9"); }},
      {"channel list",
       [](KOLMProxy& p) {
         boost::property_tree::ptree request;
         boost::property_tree::ptree reply;
         request.put("op", "list");
         p.SecureChannel(request, &reply);
       }},
  };
  RunOnMain([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      LogCapture log;
      KOLMProxy proxy(&host);
      ASSERT_EQ(proxy.Init(), TSK_OK);
      SocketPair client;
      KOLMProxyConn* conn = AcceptPair(proxy, client, Ipv4Peer("10.0.0.1", 4001));
      ASSERT_NE(conn, nullptr);
      conn->mutex.Lock();
      KOLMFiber* walker = KOLMFiber_CreateOn(
          2, [&] { c.walk(proxy); }, "locking-test-walk");
      EXPECT_TRUE(WaitUntil([&] { return conn->mutex.HasWaiters(); }));
      // Other fibers (the management pass on its timer, the connection's own) hold the
      // proxy's mutex for moments: it must come free while the walk still waits.
      const bool free = WaitUntil([&] {
        if (!proxy.mutex.TryLock()) {
          return false;
        }
        proxy.mutex.Unlock();
        return true;
      });
      conn->mutex.Unlock();
      walker->Join();
      EXPECT_TRUE(free);
      proxy.Exit();
    }
  });
}

}  // namespace
}  // namespace proxytest
