// The proxy's client-request path against a real local server: the
// rewrites to the X forms and back, requests the proxy answers itself, the
// zero-copy refusal of the X dialects, and hostile frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/proxy/proxy_path_fixture.h"

namespace proxytest {
namespace {

using ProxyRequestTest = ProxyPathTest;

const std::string kXDialect = "9P2000.X";
const std::string kLDialect = "9P2000.L";

// The same walk and create from a stock client and an X client: the stock
// replies are the X ones without their 32-byte global id.
TEST_F(ProxyRequestTest, WalkAndCreateRepliesLoseTheGlobalIdForStockClients) {
  LogCapture log;
  ProxyClient l;
  ProxyClient x;
  ASSERT_NE(Connect(&l), nullptr);
  ASSERT_NE(Connect(&x), nullptr);
  Attach(l, kLDialect);
  Attach(x, kXDialect);
  ASSERT_EQ(TypeOf(l.Call(TMkdir(2, 1, "a"))), RMKDIR);

  struct Case {
    const char* name;
    std::string stock;
    std::string xform;
    uint8_t stockType;
    uint8_t xType;
  };
  const std::vector<Case> cases = {
      {"walk", TWalk(3, 1, 5, {"a"}), TWalk(3, 1, 5, {"a"}, TWALKX), RWALK, RWALKX},
      {"clone", TWalk(4, 1, 6, {}), TWalk(4, 1, 6, {}, TWALKX), RWALK, RWALKX},
      {"lcreate", TLCreate(5, 5, "f"), TLCreate(5, 5, "g", TLCREATEX), RLCREATE, RLCREATEX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rs = l.Call(c.stock);
    const std::string rx = x.Call(c.xform);
    ASSERT_EQ(TypeOf(rs), c.stockType) << ErrnoOf(rs);
    ASSERT_EQ(TypeOf(rx), c.xType) << ErrnoOf(rx);
    EXPECT_EQ(rs.size() + 32, rx.size());
    EXPECT_EQ(P9GetLE32(reinterpret_cast<const uint8_t*>(rs.data())), rs.size());
    EXPECT_EQ(TagOf(rs), TagOf(c.stock));
    // The bodies agree but for the qids' versions and paths of different files.
    EXPECT_EQ(rs.substr(7, 2), rx.substr(7, 2)) << "same count";
  }
}

// Requests the proxy answers without the server.
TEST_F(ProxyRequestTest, RequestsAnsweredLocally) {
  LogCapture log;
  ProxyClient c;
  KOLMProxyConn* conn = Connect(&c);
  ASSERT_NE(conn, nullptr);
  Attach(c, kLDialect);
  ASSERT_EQ(TypeOf(c.Call(TWalk(2, 1, 7, {}))), RWALK);
  {
    // A fid recovery could not restore.
    KOLMMutexGuard g(conn->mutex);
    KOLMFidRecoveryDesc* d = conn->fidState.LookupFidDesc(7);
    ASSERT_NE(d, nullptr);
    d->isValid = 0;
  }
  ZARNUUID other;
  KOLMUUIDGen(&other);
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"flush of an unknown tag", TFlush(10, 77), RawFrame(RFLUSH, 10, "")},
      {"flush of NOTAG", TFlush(11, P9_NOTAG), RawFrame(RFLUSH, 11, "")},
      {"unknown fid", TGetAttr(12, 99), RawFrame(RLERROR, 12, LE32(EBADF))},
      {"invalid fid", TGetAttr(13, 7), RawFrame(RLERROR, 13, LE32(EINVAL))},
      {"invalid fid's clunk", TClunk(14, 7), RawFrame(RCLUNK, 14, "")},
      {"claim tags", RawFrame(TCLAIMTAGS, 15, LE32(2) + LE16(0) + LE16(1)),
       RawFrame(RCLAIMTAGS, 15, "")},
      {"version after the attach", TVersion(16, 8192, kLDialect),
       RawFrame(RLERROR, 16, LE32(EINVAL))},
      {"client uuid after the attach", RawFrame(TSETCLIENTUUID, 17, std::string(16, 'u')),
       RawFrame(RLERROR, 17, LE32(EINVAL))},
      {"root after the attach", RawFrame(TSETROOTMCSUUID, 18, std::string(16, 'r')),
       RawFrame(RLERROR, 18, LE32(EINVAL))},
      {"attach of another store",
       TAttach(19, 3, KOLMUUIDText(other).text + std::string(":management")),
       RawFrame(RLERROR, 19, LE32(EINVAL))},
      {"a body that does not decode", RawFrame(TWALK, 20, LE32(1)),
       RawFrame(RLERROR, 20, LE32(EINVAL))},
      {"type 200", RawFrame(200, 21, std::string(8, 'z')), RawFrame(RLERROR, 21, LE32(EINVAL))},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(c.Call(k.request), k.reply);
  }
  // The connection still serves, and no server tag leaked.
  EXPECT_EQ(TypeOf(c.Call(TGetAttr(30, 1))), RGETATTR);
  EXPECT_TRUE(WaitUntil([&] {
    KOLMMutexGuard g(conn->mutex);
    return conn->serverState.numFreeTags + conn->serverState.unclaimedTags.size() ==
           conn->serverState.NumTags();
  }));
  KOLMMutexGuard g(conn->mutex);
  EXPECT_EQ(conn->fidState.LookupFidDesc(7), nullptr);
}

TEST_F(ProxyRequestTest, BeforeTheAttachOnlyVersionAndAttachAreServed) {
  LogCapture log;
  ProxyClient c;
  ASSERT_NE(Connect(&c), nullptr);
  EXPECT_EQ(TypeOf(c.Call(TVersion(P9_NOTAG, 65536, kLDialect))), RVERSION);
  EXPECT_EQ(c.Call(TGetAttr(1, 1)), RawFrame(RLERROR, 1, LE32(EINVAL)));
  EXPECT_EQ(c.Call(RawFrame(200, 2, "")), RawFrame(RLERROR, 2, LE32(EINVAL)));
  EXPECT_EQ(c.Call(RawFrame(TATTACH, 3, LE32(1))), RawFrame(RLERROR, 3, LE32(EINVAL)));
  EXPECT_EQ(CountContaining(": Got unexpected cmd "), 1);
  EXPECT_EQ(host.handoffCalls.load(), 0);
  const std::string ra =
      c.Call(TAttach(4, 1, KOLMUUIDText(root_).text + std::string(":management")));
  EXPECT_EQ(TypeOf(ra), RATTACH) << ErrnoOf(ra);
}

// The X dialects' first plain read on a local server is refused once.
TEST_F(ProxyRequestTest, FirstPlainReadOfAnXClientIsRefusedOnce) {
  struct Case {
    std::string version;
    bool refused;
  };
  for (const Case& k : std::vector<Case>{{kXDialect, true}, {"9P2000.XR", true}, {kLDialect, false}}) {
    SCOPED_TRACE(k.version);
    LogCapture log;
    ProxyClient c;
    ASSERT_NE(Connect(&c), nullptr);
    Attach(c, k.version);
    ASSERT_EQ(TypeOf(c.Call(TWalk(2, 1, 2, {}))), k.version == kLDialect ? RWALK : RWALK);
    ASSERT_EQ(TypeOf(c.Call(TLCreate(3, 2, "r" + k.version))), RLCREATE);
    const std::string read = p9srvtest::TRead(4, 2, 0, 100);
    const std::string first = c.Call(read);
    if (k.refused) {
      EXPECT_EQ(first, RawFrame(RLERROR, 4, LE32(ENXIO)));
      EXPECT_EQ(CountContaining(": Failing non zero copy request once: local server"), 1);
      EXPECT_EQ(TypeOf(c.Call(read)), RREAD);
    } else {
      EXPECT_EQ(TypeOf(first), RREAD);
      EXPECT_EQ(CountContaining("Failing non zero copy"), 0);
    }
  }
}

// Frames the socket cannot take end the connection; nothing is claimed.
TEST_F(ProxyRequestTest, HostileSizeFieldsClose) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"size 0", RawHeader(0, TGETATTR, 1) + std::string(16, '\0')},
      {"size 6", RawHeader(6, TGETATTR, 1) + std::string(16, '\0')},
      {"above msize", RawHeader(8193, TWRITE, 1) + std::string(64, '\0')},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture log;
    ProxyClient c;
    ASSERT_NE(Connect(&c), nullptr);
    EXPECT_EQ(TypeOf(c.Call(TVersion(P9_NOTAG, 8192, kLDialect))), RVERSION);
    c.Send(k.bytes);
    EXPECT_TRUE(c.SeesEnd());
  }
  EXPECT_EQ(host.handoffCalls.load(), 0);
}

}  // namespace
}  // namespace proxytest
