// The proxy's Exit and the fibers it does not join: an encryption change
// asked for before Exit has run when Exit returns; after Exit none starts.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <string>

#include "kolm/proxy/proxy.h"
#include "tests/proxy/proxy_conn_fixture.h"

namespace proxytest {
namespace {

using ProxyExitTest = ProxyFixture;
using boost::property_tree::ptree;

TEST_F(ProxyExitTest, EncryptionChangesRunBeforeExitReturnsAndAreRefusedAfter) {
  RunOnMain([&] {
    LogCapture log;
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    ptree enable;
    enable.put("op", "enable");
    ptree reply;
    EXPECT_EQ(proxy.SecureChannel(enable, &reply), TSK_OK);
    proxy.Exit();
    const int started = LineIndex("PROXY: started fiber ChangeEncryptionState");
    EXPECT_GE(started, 0);
    EXPECT_LT(started, LineIndex("PROXY: joining mgmt fiber"));

    ptree disable;
    disable.put("op", "disable");
    ptree refused;
    EXPECT_EQ(proxy.SecureChannel(disable, &refused), TSK_INVALID_STATE);
    EXPECT_EQ(refused.get<std::string>("reason", ""), "proxy is not running");
    KOLMMutexGuard g(proxy.mutex);
    EXPECT_EQ(proxy.tlsOpt, 1);
    EXPECT_EQ(CountContaining("PROXY: started fiber ChangeEncryptionState"), 1);
  });
}

}  // namespace
}  // namespace proxytest
