// The proxy's idle RPC connections: one connection serves later requests to
// its root object, a connection whose server went away is not used again, a
// request that failed on an idle connection goes out once more on a new one
// only when it cannot run twice, and Exit closes what is idle.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kolm/p9/wire/p9_types.h"
#include "kolm/proxy/proxy.h"
#include "kolm/proxy/proxy_rpc.h"
#include "kolm/server/json_util.h"
#include "tests/proxy/proxy_conn_fixture.h"
#include "tests/proxy/rpc_frames.h"

namespace proxytest {
namespace {

using boost::property_tree::ptree;

// What the scripted server of a connection does with a TRPC.
enum class Serve { kAnswer, kAnswerThenClose, kCloseUnanswered };

// The scripted servers: request texts by connection, in arrival order, and
// the plan, asked with the connection's index and the request's.
struct Servers {
  std::mutex m;
  std::vector<std::vector<std::string>> got;
  std::function<Serve(size_t conn, size_t request)> plan = [](size_t, size_t) {
    return Serve::kAnswer;
  };
  std::atomic<int> running{0};

  size_t NewConn() {
    std::lock_guard<std::mutex> g(m);
    got.emplace_back();
    return got.size() - 1;
  }
  std::vector<std::vector<std::string>> Got() {
    std::lock_guard<std::mutex> g(m);
    return got;
  }
};

// Answers each TRPC on `fd` with {"echo": <request name>} as the plan says,
// until either end closes.
void Serve9P(int fd, size_t conn, Servers* servers) {
  std::string text;
  uint8_t tag[2];
  for (size_t n = 0; ReadTrpc(fd, &text, tag); n++) {
    Serve action;
    {
      std::lock_guard<std::mutex> g(servers->m);
      servers->got[conn].push_back(text);
      action = servers->plan(conn, n);
    }
    if (action == Serve::kCloseUnanswered) {
      break;
    }
    ptree doc;
    std::string name;
    if (KOLMParseRequest(text, &doc, nullptr) == TSK_OK) {
      name = doc.get<std::string>("request", "");
    }
    if (!WriteRrpc(fd, tag, "{\"echo\": \"" + name + "\"}\x1e") ||
        action == Serve::kAnswerThenClose) {
      break;
    }
  }
  close(fd);
  servers->running--;
}

// An RPC connection whose every connect reaches a new scripted server.
class PoolConn : public KOLMProxyConn {
 public:
  PoolConn(KOLMProxyHost* host, KOLMProxy* proxy, uint64_t id, Servers* servers)
      : KOLMProxyConn(host, proxy, "RPC Proxy", id), servers_(servers) {}

  bool CheckConnectAndRecover(bool checkExists, bool retry, int* err) override {
    snprintf(server.peerAddr, sizeof server.peerAddr, "%s", "127.0.0.1");
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      *err = errno;
      return false;
    }
    servers_->running++;
    std::thread(Serve9P, fds[1], servers_->NewConn(), servers_).detach();
    if (server.sock.InitFromFD(fds[0], static_cast<int>(mgrIndex)) != TSK_OK ||
        StartServerReading() != TSK_OK) {
      *err = EIO;
      return false;
    }
    serverIsRemote = 0;
    reconnectRequested = 0;
    return true;
  }

 private:
  Servers* servers_;
};

class ProxyRpcPoolTest : public ProxyFixture {
 protected:
  void Install(KOLMProxy& proxy) {
    proxy.rpcConnFactory = [this](KOLMProxy* p, uint64_t id) -> KOLMProxyConn* {
      auto* conn = new PoolConn(&host, p, id, &servers);
      std::lock_guard<std::mutex> g(madeMutex);
      made.push_back(conn);
      return conn;
    };
  }
  size_t Made() {
    std::lock_guard<std::mutex> g(madeMutex);
    return made.size();
  }
  KOLMProxyConn* MadeAt(size_t i) {
    std::lock_guard<std::mutex> g(madeMutex);
    return made.at(i);
  }
  static std::string Request(const std::string& name, const ZARNUUID& root) {
    return "{\"request\": \"" + name + "\", \"rootmcs_uuid\": \"" + KOLMUUIDText(root).text + "\"}";
  }
  // The echoed name of a reply, or its status when it is an error.
  static std::string Answer(const std::string& reply) {
    ptree doc;
    if (reply.empty() || reply.back() != '\x1e' ||
        KOLMParseRequest(KOLMRpcReplyWithoutSeparator(reply), &doc, nullptr) != TSK_OK) {
      return "unparsed: " + reply;
    }
    return doc.get<std::string>("echo", doc.get<std::string>("status", ""));
  }
  void TearDown() override {
    EXPECT_TRUE(WaitUntil([this] { return servers.running.load() == 0; }));
    ProxyFixture::TearDown();
  }

  Servers servers;
  std::mutex madeMutex;
  std::vector<KOLMProxyConn*> made;
};

ZARNUUID NewUuid() {
  ZARNUUID u;
  KOLMUUIDGen(&u);
  return u;
}

// Requests to one root object, single and in a batch, share one connection
// and one server socket; another root object gets its own; Exit closes the
// idle ones, which leaves no connection and ends the servers.
TEST_F(ProxyRpcPoolTest, LaterRequestsReuseTheIdleConnectionOfTheirRoot) {
  const ZARNUUID a = NewUuid();
  const ZARNUUID b = NewUuid();
  RunOnMain([&] {
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    Install(proxy);
    std::string reply;
    for (const char* name : {"one", "two", "three"}) {
      EXPECT_EQ(proxy.SendRpc(Request(name, a), &reply), TSK_OK);
      EXPECT_EQ(Answer(reply), name);
    }
    EXPECT_EQ(proxy.SendRpc(Request("other", b), &reply), TSK_OK);
    EXPECT_EQ(proxy.SendRpc(
                  "{\"batch_request\": [" + Request("four", a) + ", " + Request("five", a) + "]}",
                  &reply),
              TSK_OK);
    EXPECT_EQ(Made(), 2u);
    EXPECT_EQ(proxy.NumIdleRpcConns(), 2u);
    EXPECT_EQ(NumConns(proxy), 2u);
    const auto got = servers.Got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 5u);
    EXPECT_EQ(got[1], std::vector<std::string>{Request("other", b)});
    proxy.Exit();
    EXPECT_EQ(proxy.NumIdleRpcConns(), 0u);
    EXPECT_EQ(NumConns(proxy), 0u);
  });
}

// The second request of a root after its server closed the first connection:
// who sends what, and how the request ends.
TEST_F(ProxyRpcPoolTest, AServerThatWentAwayIsNotUsedAgain) {
  struct Case {
    const char* name;
    // The first server's handling of its second request (its first is
    // answered); kAnswerThenClose: it closes after the first.
    Serve second;
    const char* request;
    std::string answer;
    // Requests each server got, and the connections made.
    std::vector<size_t> got;
  };
  const Case cases[] = {
      {"closed while idle: a mutating request goes on a new connection",
       Serve::kAnswerThenClose,
       "setquota",
       "setquota",
       {1, 1}},
      {"closed unanswered: a read-only request goes once more on a new one",
       Serve::kCloseUnanswered,
       "getquota",
       "getquota",
       {2, 1}},
      {"closed unanswered: a mutating request is not sent twice",
       Serve::kCloseUnanswered,
       "setxattr",
       TSK_ReturnStatusToString(TSK_FAILURE),
       {2}},
  };
  RunOnMain([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const ZARNUUID root = NewUuid();
      {
        std::lock_guard<std::mutex> g(servers.m);
        servers.got.clear();
        const Serve second = c.second;
        servers.plan = [second](size_t conn, size_t request) {
          if (conn != 0) {
            return Serve::kAnswer;
          }
          if (second == Serve::kAnswerThenClose) {
            return request == 0 ? Serve::kAnswerThenClose : Serve::kAnswer;
          }
          return request == 0 ? Serve::kAnswer : second;
        };
      }
      {
        std::lock_guard<std::mutex> g(madeMutex);
        made.clear();
      }
      LogCapture log;
      KOLMProxy proxy(&host);
      ASSERT_EQ(proxy.Init(), TSK_OK);
      Install(proxy);
      std::string reply;
      EXPECT_EQ(proxy.SendRpc(Request("first", root), &reply), TSK_OK);
      EXPECT_EQ(Answer(reply), "first");
      ASSERT_EQ(proxy.NumIdleRpcConns(), 1u);
      if (c.second == Serve::kAnswerThenClose) {
        // The close reaches the idle connection before the next request.
        EXPECT_TRUE(WaitUntil([&] { return !MadeAt(0)->RpcConnUsable(); }));
      }
      proxy.SendRpc(Request(c.request, root), &reply);
      EXPECT_EQ(Answer(reply), c.answer);
      std::vector<size_t> got;
      for (const auto& texts : servers.Got()) {
        got.push_back(texts.size());
        for (size_t i = 1; i < texts.size(); i++) {
          EXPECT_EQ(texts[i], Request(c.request, root));
        }
      }
      EXPECT_EQ(got, c.got);
      EXPECT_EQ(Made(), c.got.size());
      // The failed connection is gone; a later request is served.
      EXPECT_EQ(proxy.SendRpc(Request("later", root), &reply), TSK_OK);
      EXPECT_EQ(Answer(reply), "later");
      EXPECT_EQ(proxy.NumIdleRpcConns(), 1u);
      proxy.Exit();
      EXPECT_EQ(NumConns(proxy), 0u);
      EXPECT_TRUE(WaitUntil([this] { return servers.running.load() == 0; }));
    }
  });
}

// An idle connection the proxy asked to end (its root object was
// decommissioned) is closed at the next request, not used.
TEST_F(ProxyRpcPoolTest, AnIdleConnectionEndedByTheProxyIsClosed) {
  const ZARNUUID root = NewUuid();
  RunOnMain([&] {
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    Install(proxy);
    std::string reply;
    EXPECT_EQ(proxy.SendRpc(Request("one", root), &reply), TSK_OK);
    proxy.NotifyDecommissioned(root);
    EXPECT_FALSE(MadeAt(0)->RpcConnUsable());
    EXPECT_EQ(proxy.SendRpc(Request("two", root), &reply), TSK_OK);
    EXPECT_EQ(Answer(reply), "two");
    EXPECT_EQ(Made(), 2u);
    EXPECT_EQ(proxy.NumIdleRpcConns(), 1u);
    // The ended one leaves the list.
    EXPECT_TRUE(WaitForConns(proxy, 1));
    proxy.Exit();
    EXPECT_EQ(NumConns(proxy), 0u);
  });
}

}  // namespace
}  // namespace proxytest
