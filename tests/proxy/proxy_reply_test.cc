// The proxy's server-reply path against a real local server: the batched
// release of the tags the server keeps for replay, in every dialect, and
// the slow-command watch over the outstanding requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/proxy/proxy_path_fixture.h"

namespace proxytest {
namespace {

using ProxyReplyTest = ProxyPathTest;

struct TagCounts {
  uint32_t free = 0;
  size_t unclaimed = 0;
  uint32_t total = 0;
};

TagCounts Counts(KOLMProxyConn* conn) {
  KOLMMutexGuard g(conn->mutex);
  return {conn->serverState.numFreeTags, conn->serverState.unclaimedTags.size(),
          conn->serverState.NumTags()};
}

// 63 mutating replies keep their tags; the 64th sends one TCLAIMTAGS of all
// 64, whose RCLAIMTAGS frees them, whatever the dialect.
TEST_F(ProxyReplyTest, TheSixtyFourthMutatingReplyClaimsAllTags) {
  ASSERT_EQ(host.params.maxUnclaimedTags, 64);
  for (const std::string version : {"9P2000.L", "9P2000.X", "9P2000.XR"}) {
    SCOPED_TRACE(version);
    LogCapture log;
    ProxyClient c;
    KOLMProxyConn* conn = Connect(&c);
    ASSERT_NE(conn, nullptr);
    Attach(c, version);
    const TagCounts start = Counts(conn);
    EXPECT_EQ(start.free, start.total);
    for (int i = 0; i < 63; i++) {
      ASSERT_EQ(TypeOf(c.Call(TMkdir(2, 1, version + "-" + std::to_string(i)))), RMKDIR);
    }
    TagCounts mid = Counts(conn);
    EXPECT_EQ(mid.unclaimed, 63u);
    EXPECT_EQ(mid.free, mid.total - 63);
    // Reads and walks free their tags at once.
    ASSERT_EQ(TypeOf(c.Call(TGetAttr(3, 1))), RGETATTR);
    EXPECT_EQ(Counts(conn).free, mid.total - 63);
    ASSERT_EQ(TypeOf(c.Call(TMkdir(4, 1, version + "-last"))), RMKDIR);
    EXPECT_EQ(Counts(conn).unclaimed, 0u);
    EXPECT_TRUE(WaitUntil([&] { return Counts(conn).free == mid.total; }));
    EXPECT_EQ(CountContaining("TCLAIMTAGS failed server side"), 0);
  }
}

// The tags stay bounded over many mutating requests: claims keep up.
TEST_F(ProxyReplyTest, ManyMutatingRequestsNeverRunOutOfTags) {
  LogCapture log;
  ProxyClient c;
  KOLMProxyConn* conn = Connect(&c);
  ASSERT_NE(conn, nullptr);
  Attach(c, "9P2000.XR");
  for (int i = 0; i < 700; i++) {
    ASSERT_EQ(TypeOf(c.Call(TMkdir(static_cast<uint16_t>(i), 1, "m" + std::to_string(i)))),
              RMKDIR)
        << i;
  }
  const TagCounts end = Counts(conn);
  EXPECT_LT(end.unclaimed, 64u);
  EXPECT_TRUE(WaitUntil([&] { return Counts(conn).free + Counts(conn).unclaimed == end.total; }));
}

TEST_F(ProxyReplyTest, SlowCommandWatchCountsFidsAndFindsNothingStuck) {
  LogCapture log;
  ProxyClient c;
  KOLMProxyConn* conn = Connect(&c);
  ASSERT_NE(conn, nullptr);
  Attach(c, "9P2000.L");
  ASSERT_EQ(TypeOf(c.Call(TWalk(2, 1, 2, {}))), RWALK);
  uint32_t nfids = 0;
  EXPECT_FALSE(conn->CheckWarnSlowCmds(&nfids));
  EXPECT_EQ(nfids, 2u);
  EXPECT_EQ(CountContaining("PROXY_WARN: "), 0);
}

}  // namespace
}  // namespace proxytest
