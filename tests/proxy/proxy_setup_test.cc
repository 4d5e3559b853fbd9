// The proxy's set-up through the gateway to a real local server: the
// version the proxy answers, the attach that connects (with and without a
// store named), the set-up order in the log, and a reconnect to a restarted
// server that restores walked fids and resends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kolm/runtime/settings.h"
#include "kolm/storage/param.h"
#include "tests/proxy/proxy_path_fixture.h"

namespace proxytest {
namespace {

using ProxySetupTest = ProxyPathTest;

TEST_F(ProxySetupTest, VersionIsAnsweredByTheProxy) {
  struct Case {
    uint32_t msize;
    std::string version;
    uint8_t type;
    uint32_t answer;  // msize of an RVERSION, errno of an RLERROR
  };
  const std::vector<Case> cases = {
      {100000, "9P2000.L", RVERSION, 65536}, {65536, "9P2000.X", RVERSION, 65536},
      {8192, "9P2000.L", RVERSION, 8192},    {4096, "9P2000.L", RVERSION, 4096},
      {4095, "9P2000.L", RLERROR, EINVAL},   {8192, "9P2000.u", RLERROR, EPROTONOSUPPORT},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msize);
    SCOPED_TRACE(c.version);
    ProxyClient client;
    ASSERT_NE(Connect(&client), nullptr);
    const std::string r = client.Call(TVersion(P9_NOTAG, c.msize, c.version));
    ASSERT_EQ(TypeOf(r), c.type);
    EXPECT_EQ(TagOf(r), P9_NOTAG);
    if (c.type == RVERSION) {
      EXPECT_EQ(r, RawFrame(RVERSION, P9_NOTAG, LE32(c.answer) + Str(c.version)));
    } else {
      EXPECT_EQ(ErrnoOf(r), c.answer);
    }
    // Nothing reached the server: no connect before the attach.
    EXPECT_EQ(host.handoffCalls.load(), 0);
  }
}

TEST_F(ProxySetupTest, AuthIsRefusedAndTheAttachConnectsInTheSetUpOrder) {
  LogCapture log;
  ProxyClient client;
  KOLMProxyConn* conn = Connect(&client);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(TypeOf(client.Call(TVersion(P9_NOTAG, 65536, "9P2000.L"))), RVERSION);
  // TAUTH, before and after the attach, from its header alone.
  const std::string auth = RawFrame(TAUTH, 3, LE32(0xFFFFFFFF) + Str("u") + Str("") + LE32(0));
  EXPECT_EQ(client.Call(auth), RawFrame(RLERROR, 3, LE32(ENOENT)));
  const std::string ra =
      client.Call(TAttach(4, 1, KOLMUUIDText(root_).text + std::string(":management")));
  ASSERT_EQ(TypeOf(ra), RATTACH) << ErrnoOf(ra);
  EXPECT_EQ(TagOf(ra), 4);
  EXPECT_EQ(client.Call(auth), RawFrame(RLERROR, 3, LE32(ENOENT)));
  EXPECT_EQ(host.handoffCalls.load(), 1);
  const std::vector<std::string> order = {
      ": attach from ", ": Local server connection with 127.0.0.1:", ": clt: ",
  };
  int last = -1;
  for (const std::string& line : order) {
    const int at = LineIndex(line);
    EXPECT_GT(at, last) << line;
    last = at;
  }
  // No set-up step failed.
  EXPECT_EQ(CountContaining(" FAILED: "), 0);
  EXPECT_GE(CountContaining(std::string(KOLMUUIDText(root_).text) + " conn-"), 1);
}

TEST_F(ProxySetupTest, AnAttachNameWithoutAStoreTakesTheDefaultStore) {
  struct Case {
    const char* aname;
  };
  const std::vector<Case> cases = {{""}, {"ctl"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aname);
    LogCapture log;
    ProxyClient client;
    ASSERT_NE(Connect(&client), nullptr);
    EXPECT_EQ(TypeOf(client.Call(TVersion(P9_NOTAG, 65536, "9P2000.L"))), RVERSION);
    const std::string ra = client.Call(TAttach(9, 1, c.aname));
    EXPECT_EQ(TypeOf(ra), RATTACH) << ErrnoOf(ra);
    EXPECT_EQ(TagOf(ra), 9);
    EXPECT_EQ(CountContaining(": Using default RootMCS: " + std::string(KOLMUUIDText(root_).text)),
              1);
    // Still served: a management attach on the same connection.
    const std::string rm =
        client.Call(TAttach(10, 2, KOLMUUIDText(root_).text + std::string(":management")));
    EXPECT_EQ(TypeOf(rm), RATTACH) << ErrnoOf(rm);
  }
}

TEST_F(ProxySetupTest, AnAttachOfADecommissionedStoreIsRefusedWithENOENT) {
  LogCapture log;
  ProxyClient client;
  ASSERT_NE(Connect(&client), nullptr);
  EXPECT_EQ(TypeOf(client.Call(TVersion(P9_NOTAG, 65536, "9P2000.L"))), RVERSION);
  ZARNUUID other;
  KOLMUUIDGen(&other);
  host.AddLocalStore(other);
  host.SetDecommissioned(other, true);
  const std::string ra =
      client.Call(TAttach(5, 1, KOLMUUIDText(other).text + std::string(":management")));
  EXPECT_EQ(ra, RawFrame(RLERROR, 5, LE32(ENOENT)));
  EXPECT_EQ(CountContaining(": RootMCS was recently decommissioned."), 1);
  EXPECT_TRUE(client.SeesEnd());
  EXPECT_EQ(host.handoffCalls.load(), 0);
}

// The server goes away and comes back: the walked fid is restored by a walk
// from recovery's own management attach, and works again.
TEST_F(ProxySetupTest, AReconnectRestoresWalkedFids) {
  LogCapture log;
  ProxyClient client;
  KOLMProxyConn* conn = Connect(&client);
  ASSERT_NE(conn, nullptr);
  Attach(client, "9P2000.L");
  ASSERT_EQ(TypeOf(client.Call(TMkdir(2, 1, "d"))), RMKDIR);
  const std::string rw = client.Call(TWalk(3, 1, 7, {"d"}));
  ASSERT_EQ(TypeOf(rw), RWALK);
  // A new server on the same store; the old server's sockets end.
  RestartServer();
  EXPECT_TRUE(WaitUntil([] { return LogCapture::Contains("Recovery completed"); }));
  EXPECT_EQ(CountContaining(": Running recovery (nfids: 2)."), 1);
  EXPECT_EQ(CountContaining(": Recovering fid 1   tattach '"), 1);
  EXPECT_EQ(CountContaining(": Recovering fid 7   (1) "), 1);
  EXPECT_EQ(CountContaining(": Recovery of fid"), 0);
  const std::string ra = client.Call(TGetAttr(4, 7));
  EXPECT_EQ(TypeOf(ra), RGETATTR) << ErrnoOf(ra);
  // Recovery's management fid was clunked: only the client's two remain.
  KOLMMutexGuard g(conn->mutex);
  EXPECT_EQ(conn->fidState.fidDescMap.size(), 2u);
}

}  // namespace
}  // namespace proxytest

namespace proxytest {
namespace {

// A self-signed certificate and key in `dir`, named by the TLS settings.
bool MakeCertificate(const TempDir& dir) {
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=kolm-test -keyout '" +
      dir.File("key.pem") + "' -out '" + dir.File("cert.pem") + "' >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0) {
    return false;
  }
  KOLMSettings_Get()->Set("kolmTLSCert", dir.File("cert.pem"));
  KOLMSettings_Get()->Set("kolmTLSPkey", dir.File("key.pem"));
  return true;
}

class ProxyTLSSetupTest : public ProxyPathTest {
 protected:
  void SetUp() override {
    if (!MakeCertificate(certDir_)) {
      GTEST_SKIP() << "no openssl to make a test certificate";
    }
    tlsSetting_ = KOLMEnableTLS_All;
    ProxyPathTest::SetUp();
  }
  void TearDown() override {
    ProxyPathTest::TearDown();
    KOLMSettings_Get()->Remove("kolmTLSCert");
    KOLMSettings_Get()->Remove("kolmTLSPkey");
  }
  TempDir certDir_;
};

// TLS setting 2: the local server too is reached over TLS, after the
// TTLSHANDSHAKE, and serves on it.
TEST_F(ProxyTLSSetupTest, EveryServerIsReachedOverTLS) {
  LogCapture log;
  ProxyClient c;
  KOLMProxyConn* conn = Connect(&c);
  ASSERT_NE(conn, nullptr);
  Attach(c, "9P2000.L");
  std::string version;
  std::string cipher;
  EXPECT_TRUE(conn->IsEncrypted(&version, &cipher));
  EXPECT_EQ(TypeOf(c.Call(TGetAttr(2, 1))), RGETATTR);
  EXPECT_EQ(CountContaining("TLS handshake with server"), 0);
}

}  // namespace
}  // namespace proxytest
