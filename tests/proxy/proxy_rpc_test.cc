// The JSON RPC path of the proxy over RPC connections whose connect step
// hands a socket pair to a scripted server (a thread that answers each TRPC
// with a text of the test's), and the JSON control requests
// need_drop_fscache and secure_channel.

#include "kolm/proxy/proxy_rpc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kolm/p9/wire/p9_types.h"
#include "kolm/proxy/proxy.h"
#include "kolm/server/json_util.h"
#include "tests/proxy/proxy_conn_fixture.h"
#include "tests/proxy/rpc_frames.h"

namespace proxytest {
namespace {

using boost::property_tree::ptree;

std::atomic<int> gServerThreads{0};
std::mutex gGotMutex;

ZARNUUID NewUuid() {
  ZARNUUID u;
  KOLMUUIDGen(&u);
  return u;
}

// Answers every TRPC on `fd` with RRPC answer(request text), until the
// other end closes. Records the texts it got.
void ServeRpc(int fd, std::function<std::string(const std::string&)> answer,
              std::shared_ptr<std::vector<std::string>> got) {
  std::string text;
  uint8_t tag[2];
  while (ReadTrpc(fd, &text, tag)) {
    {
      // Servers of several connections record at once.
      std::lock_guard<std::mutex> g(gGotMutex);
      got->push_back(text);
    }
    if (!WriteRrpc(fd, tag, answer(text))) {
      break;
    }
  }
  close(fd);
  gServerThreads--;
}

// The reply of the scripted server: the request's name echoed.
std::string EchoName(const std::string& request) {
  ptree doc;
  if (KOLMParseRequest(request, &doc, nullptr) != TSK_OK) {
    return "{}\x1e";
  }
  return "{\"echo\": \"" + doc.get<std::string>("request", "") + "\"}\x1e";
}

// An RPC connection whose connect step reaches the scripted server (or, with
// the server down, fails as a refused connect to 127.0.0.1 does).
class ScriptedRpcConn : public KOLMProxyConn {
 public:
  ScriptedRpcConn(KOLMProxyHost* host, KOLMProxy* proxy, uint64_t id, bool up,
                  std::function<std::string(const std::string&)> answer,
                  std::shared_ptr<std::vector<std::string>> got)
      : KOLMProxyConn(host, proxy, "RPC Proxy", id),
        up_(up),
        answer_(std::move(answer)),
        got_(std::move(got)) {}

  bool CheckConnectAndRecover(bool checkExists, bool retry, int* err) override {
    connects++;
    snprintf(server.peerAddr, sizeof server.peerAddr, "%s", "127.0.0.1");
    if (!up_) {
      *err = ECONNREFUSED;
      return false;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      *err = errno;
      return false;
    }
    gServerThreads++;
    std::thread(ServeRpc, fds[1], answer_, got_).detach();
    if (server.sock.InitFromFD(fds[0], static_cast<int>(mgrIndex)) != TSK_OK ||
        StartServerReading() != TSK_OK) {
      *err = EIO;
      return false;
    }
    serverIsRemote = 0;
    reconnectRequested = 0;
    return true;
  }

  std::atomic<int> connects{0};

 private:
  bool up_;
  std::function<std::string(const std::string&)> answer_;
  std::shared_ptr<std::vector<std::string>> got_;
};

class ProxyRpcTest : public ProxyFixture {
 protected:
  // Installs scripted connections on `proxy`: roots in `down` fail to connect.
  void Script(KOLMProxy& proxy, std::vector<ZARNUUID> down = {},
              std::function<std::string(const std::string&)> answer = EchoName) {
    proxy.rpcConnFactory = [this, down, answer](KOLMProxy* p, uint64_t id) -> KOLMProxyConn* {
      made++;
      return new DeferredRoot(&host, p, id, down, answer, got);
    };
  }
  // The root is known only at InitForRpc: the connect step looks it up then.
  class DeferredRoot : public ScriptedRpcConn {
   public:
    DeferredRoot(KOLMProxyHost* host, KOLMProxy* proxy, uint64_t id, std::vector<ZARNUUID> down,
                 std::function<std::string(const std::string&)> answer,
                 std::shared_ptr<std::vector<std::string>> got)
        : ScriptedRpcConn(host, proxy, id, true, std::move(answer), std::move(got)),
          down_(std::move(down)) {}
    bool CheckConnectAndRecover(bool checkExists, bool retry, int* err) override {
      for (const ZARNUUID& d : down_) {
        if (d == fidState.rootObj) {
          snprintf(server.peerAddr, sizeof server.peerAddr, "%s", "127.0.0.1");
          *err = ECONNREFUSED;
          return false;
        }
      }
      return ScriptedRpcConn::CheckConnectAndRecover(checkExists, retry, err);
    }

   private:
    std::vector<ZARNUUID> down_;
  };

  static std::string Uuid(const ZARNUUID& u) { return KOLMUUIDText(u).text; }
  static ptree Parse(const std::string& reply) {
    ptree doc;
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), '\x1e');
    EXPECT_EQ(KOLMParseRequest(KOLMRpcReplyWithoutSeparator(reply), &doc, nullptr), TSK_OK)
        << reply;
    return doc;
  }
  void TearDown() override {
    EXPECT_TRUE(WaitUntil([] { return gServerThreads.load() == 0; }));
    ProxyFixture::TearDown();
  }

  std::atomic<int> made{0};
  std::shared_ptr<std::vector<std::string>> got = std::make_shared<std::vector<std::string>>();
};

TEST_F(ProxyRpcTest, RefusedRequestsAnswerTheirErrorDocument) {
  struct Case {
    std::string text;
    TSK_ReturnStatus status;
    std::string reason;
  };
  const Case cases[] = {
      {"not json", TSK_BAD_PARAM, "Malformed json request"},
      {"{\"request\": \"x\"}", TSK_BAD_PARAM, "Missing required param 'rootmcs_uuid'"},
      {"{\"request\": \"x\", \"rootmcs_uuid\": \"nope\"}", TSK_BAD_PARAM,
       "Invalid UUID value for rootmcs_uuid nope"},
  };
  RunOnMain([&] {
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    Script(proxy);
    for (const Case& c : cases) {
      std::string reply;
      EXPECT_EQ(proxy.SendRpc(c.text, &reply), c.status) << c.text;
      const ptree doc = Parse(reply);
      EXPECT_EQ(doc.get<std::string>("reason", ""), c.reason);
      EXPECT_EQ(doc.get<std::string>("status", ""), TSK_ReturnStatusToString(c.status));
    }
    EXPECT_EQ(made.load(), 0);
    proxy.Exit();
  });
}

TEST_F(ProxyRpcTest, OneRequestReturnsTheServersTextWithOneSeparator) {
  struct Case {
    std::string serverText;
    std::string reply;
  };
  const Case cases[] = {
      {"{\"status\": \"x\"}\x1e", "{\"status\": \"x\"}\x1e"},
      // A reply without the separator gets one; a last byte that is not
      // the separator is kept.
      {"{\"status\": \"y\"}", "{\"status\": \"y\"}\x1e"},
      {"", "\x1e"},
  };
  const ZARNUUID root = NewUuid();
  const std::string request =
      "{\"request\": \"getinfo\", \"rootmcs_uuid\": \"" + Uuid(root) + "\"}";
  RunOnMain([&] {
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    // The connection of the first case is kept idle and serves the others:
    // the server answers the case at hand.
    std::atomic<const Case*> current{nullptr};
    Script(proxy, {}, [&](const std::string&) { return current.load()->serverText; });
    for (const Case& c : cases) {
      {
        std::lock_guard<std::mutex> g(gGotMutex);
        got->clear();
      }
      current = &c;
      std::string reply;
      EXPECT_EQ(proxy.SendRpc(request, &reply), TSK_OK);
      EXPECT_EQ(reply, c.reply);
      // Sent unchanged, in one TRPC.
      std::lock_guard<std::mutex> g(gGotMutex);
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ((*got)[0], request);
    }
    proxy.Exit();
    EXPECT_EQ(NumConns(proxy), 0u);
  });
}

TEST_F(ProxyRpcTest, ABatchIsAnsweredInRequestOrder) {
  const ZARNUUID a = NewUuid();
  const ZARNUUID b = NewUuid();
  auto entry = [](const std::string& name, const ZARNUUID& root) {
    return "{\"request\": \"" + name + "\", \"rootmcs_uuid\": \"" + Uuid(root) + "\"}";
  };
  const std::string batch = "{\"batch_request\": [" + entry("one", a) + ", " + entry("two", b) +
                            ", {\"request\": \"lost\"}, " + entry("three", a) + "]}";
  RunOnMain([&] {
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    // The answer to "three" comes without its separator: nothing else is cut.
    Script(proxy, {}, [](const std::string& request) {
      std::string text = EchoName(request);
      if (text.find("three") != std::string::npos) {
        text.pop_back();
      }
      return text;
    });
    std::string reply;
    EXPECT_EQ(proxy.SendRpc(batch, &reply), TSK_OK);
    const ptree doc = Parse(reply);
    EXPECT_EQ(doc.get<std::string>("status", ""), TSK_ReturnStatusToString(TSK_OK));
    EXPECT_EQ(doc.get<std::string>("Version", ""), "1.0");
    std::vector<std::string> answers;
    for (const auto& r : doc.get_child("batch_response")) {
      answers.push_back(r.second.get<std::string>("echo", r.second.get<std::string>("reason", "")));
    }
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "one", "two", "Missing required param 'rootmcs_uuid'", "three"}));
    // One connection per root object.
    EXPECT_EQ(made.load(), 2);
    proxy.Exit();
  });
}

TEST_F(ProxyRpcTest, AServerThatIsDownFailsItsGroupAfterOneConnect) {
  const ZARNUUID down = NewUuid();
  const ZARNUUID up = NewUuid();
  auto entry = [](const std::string& name, const ZARNUUID& root) {
    return "{\"request\": \"" + name + "\", \"rootmcs_uuid\": \"" + Uuid(root) + "\"}";
  };
  const std::string batch = "{\"batch_request\": [" + entry("d1", down) + ", " + entry("u1", up) +
                            ", " + entry("d2", down) + ", " + entry("d3", down) + "]}";
  RunOnMain([&] {
    LogCapture log;
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    Script(proxy, {down});
    std::string reply;
    EXPECT_EQ(proxy.SendRpc(batch, &reply), TSK_OK);
    const ptree doc = Parse(reply);
    std::vector<std::pair<std::string, std::string>> answers;
    for (const auto& r : doc.get_child("batch_response")) {
      answers.emplace_back(
          r.second.get<std::string>("status", ""),
          r.second.get<std::string>("reason", r.second.get<std::string>("echo", "")));
    }
    const std::string refused = TSK_ReturnStatusToString(KOLMWrapErrno(ECONNREFUSED));
    const std::string failed = TSK_ReturnStatusToString(TSK_RPC_CONNECT_FAILED);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0], std::make_pair(refused, std::string()));
    EXPECT_EQ(answers[1], std::make_pair(std::string(), std::string("u1")));
    for (int i : {2, 3}) {
      EXPECT_EQ(answers[i],
                std::make_pair(failed, std::string("Failed to connect to 9P server 127.0.0.1")));
    }
    // The single request answers the connection's status.
    std::string single;
    EXPECT_EQ(proxy.SendRpc(entry("d4", down), &single), KOLMWrapErrno(ECONNREFUSED));
    EXPECT_EQ(Parse(single).get<std::string>("status", ""), refused);
    proxy.Exit();
  });
}

TEST_F(ProxyRpcTest, RequestsBeforeInitAnswerInvalidState) {
  const ZARNUUID root = NewUuid();
  const std::string one = "{\"request\": \"x\", \"rootmcs_uuid\": \"" + Uuid(root) + "\"}";
  RunOnMain([&] {
    KOLMProxy proxy(&host);
    Script(proxy);
    std::string reply;
    EXPECT_EQ(proxy.SendRpc(one, &reply), TSK_INVALID_STATE);
    EXPECT_EQ(Parse(reply).get<std::string>("status", ""),
              TSK_ReturnStatusToString(TSK_INVALID_STATE));
    EXPECT_EQ(proxy.SendRpc("{\"batch_request\": [" + one + "]}", &reply), TSK_OK);
    EXPECT_EQ(Parse(reply).get_child("batch_response").front().second.get<std::string>("status"),
              TSK_ReturnStatusToString(TSK_INVALID_STATE));
    EXPECT_EQ(made.load(), 0);
  });
}

TEST_F(ProxyRpcTest, NeedDropFscacheReportsCountsThenMemory) {
  struct Case {
    uint64_t unlinks;
    uint64_t treeDeletes;
    uint64_t thresholdMB;
    std::string result;
    std::string reason;  // a prefix for the memory cases
  };
  const Case cases[] = {
      {3, 0, 1 << 20, "true", "3 unlinks and 0 tree deletes happened since last call"},
      {0, 2, 1 << 20, "true", "0 unlinks and 2 tree deletes happened since last call"},
      {0, 0, 1 << 20, "false", "memory usage "},
      {0, 0, 0, "true", "memory usage "},
  };
  KOLMProxy proxy(&host);
  for (const Case& c : cases) {
    proxy.numUnlinks = c.unlinks;
    proxy.numTreeDeletes = c.treeDeletes;
    proxy.memThresholdMB = c.thresholdMB;
    ptree reply;
    EXPECT_EQ(proxy.NeedDropFscache(ptree(), &reply), TSK_OK);
    EXPECT_EQ(reply.get<std::string>("result", ""), c.result);
    const std::string reason = reply.get<std::string>("reason", "");
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    if (c.unlinks == 0 && c.treeDeletes == 0) {
      const std::string tail =
          (c.result == "true" ? " reached threshold " : " is less than threshold ") +
          std::to_string(c.thresholdMB) + " MB";
      EXPECT_NE(reason.find(tail), std::string::npos) << reason;
    }
    EXPECT_EQ(reply.get<std::string>("status", ""), "Success");
    // The order of the members.
    std::vector<std::string> keys;
    for (const auto& kv : reply) {
      keys.push_back(kv.first);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"result", "reason", "status"}));
    EXPECT_EQ(proxy.numUnlinks.load(), 0u);
    EXPECT_EQ(proxy.numTreeDeletes.load(), 0u);
  }
}

TEST_F(ProxyRpcTest, SecureChannelOps) {
  struct Case {
    std::string request;
    TSK_ReturnStatus status;
    std::string reason;
    int tlsOpt;  // -1: unchanged (2)
  };
  const Case cases[] = {
      {"{}", TSK_BAD_PARAM, "Missing required param 'op'", -1},
      {"{\"op\": \"bogus\"}", TSK_BAD_PARAM, "Invalid op : bogus", -1},
      {"{\"op\": \"enable\"}", TSK_OK, "", 1},
      {"{\"op\": \"disable\"}", TSK_OK, "", 0},
  };
  RunOnMain([&] {
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    for (const Case& c : cases) {
      {
        KOLMMutexGuard g(proxy.mutex);
        proxy.tlsOpt = 2;
      }
      ptree request;
      ASSERT_EQ(KOLMParseRequest(c.request, &request, nullptr), TSK_OK);
      ptree reply;
      EXPECT_EQ(proxy.SecureChannel(request, &reply), c.status) << c.request;
      EXPECT_EQ(reply.get<std::string>("reason", ""), c.reason);
      EXPECT_EQ(reply.get<std::string>("status", ""),
                c.status == TSK_OK ? "Success" : TSK_ReturnStatusToString(c.status));
      KOLMMutexGuard g(proxy.mutex);
      EXPECT_EQ(proxy.tlsOpt, c.tlsOpt < 0 ? 2 : c.tlsOpt);
    }
    proxy.Exit();
  });
}

TEST_F(ProxyRpcTest, ListShowsLocalAndRemoteChannels) {
  const ZARNUUID local = NewUuid();
  const ZARNUUID remote = NewUuid();
  RunOnMain([&] {
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    SocketPair pairs[3];
    FakeStepsConn* conns[3];
    const ZARNUUID roots[3] = {local, remote, ZARNUUID()};
    for (int i = 0; i < 3; i++) {
      uint64_t id;
      {
        KOLMMutexGuard g(proxy.mutex);
        id = proxy.nextConnId++;
      }
      conns[i] = new FakeStepsConn(&host, &proxy, "10.0.0.1", id);
      Enqueue(proxy, conns[i], pairs[i]);
      KOLMMutexGuard g(conns[i]->mutex);
      conns[i]->fidState.rootObj = roots[i];
      conns[i]->serverIsRemote = i == 1 ? 1 : 0;
    }
    ptree request;
    request.put("op", "list");
    ptree reply;
    EXPECT_EQ(proxy.SecureChannel(request, &reply), TSK_OK);
    std::vector<std::string> seen;
    for (const auto& ch : reply.get_child("channels")) {
      std::string line =
          ch.second.get<std::string>("root_uuid") + " " + ch.second.get<std::string>("9P_server");
      if (auto e = ch.second.get_optional<std::string>("encryption")) {
        line += " " + *e;
      }
      seen.push_back(line);
    }
    // The all-zero root is left out.
    EXPECT_EQ(seen, (std::vector<std::string>{Uuid(local) + " local",
                                              Uuid(remote) + " remote disabled"}));
    EXPECT_EQ(reply.get<std::string>("status"), "Success");
    proxy.Exit();
  });
}

// A remote channel whose reconnect waits for the test: the proxy mutex must
// be free meanwhile, and the RPC connection is not asked.
class GatedConn : public FakeStepsConn {
 public:
  using FakeStepsConn::FakeStepsConn;
  bool CheckConnectAndRecover(bool checkExists, bool retry, int* err) override {
    entered++;
    // As a set-up waiting for the server does: without the mutex.
    mutex.Unlock();
    gate.Wait();
    mutex.Lock();
    reconnectRequested = 0;
    return true;
  }
  std::atomic<int> entered{0};
  KOLMBaton gate;
};

TEST_F(ProxyRpcTest, ChangeEncryptionStateReconnectsWithoutTheProxyMutex) {
  RunOnMain([&] {
    LogCapture log;
    KOLMProxy proxy(&host);
    ASSERT_EQ(proxy.Init(), TSK_OK);
    SocketPair pair;
    uint64_t id;
    {
      KOLMMutexGuard g(proxy.mutex);
      id = proxy.nextConnId++;
    }
    auto* conn = new GatedConn(&host, &proxy, "10.0.0.1", id);
    Enqueue(proxy, conn, pair);
    const ZARNUUID root = NewUuid();
    {
      KOLMMutexGuard g(conn->mutex);
      conn->fidState.rootObj = root;
      conn->serverIsRemote = 1;
    }
    // An RPC connection to a remote server is not asked to reconnect (it
    // has no main loop to answer).
    KOLMProxyConn* rpc;
    {
      KOLMMutexGuard g(proxy.mutex);
      rpc = new KOLMProxyConn(&host, &proxy, "RPC Proxy", proxy.nextConnId++);
      ASSERT_EQ(rpc->InitForRpc(1, NewUuid()), TSK_OK);
      proxy.mgrConnCounts[1]++;
      proxy.EnqueueConnection(rpc);
    }
    {
      KOLMMutexGuard g(rpc->mutex);
      rpc->fidState.rootObj = NewUuid();
      rpc->serverIsRemote = 1;
    }
    ptree request;
    request.put("op", "enable");
    ptree reply;
    EXPECT_EQ(proxy.SecureChannel(request, &reply), TSK_OK);
    ASSERT_TRUE(WaitUntil([&] { return conn->entered.load() == 1; }));
    // The reconnect is under way: the proxy's mutex is free and the
    // connection held.
    {
      KOLMMutexGuard g(proxy.mutex);
      EXPECT_EQ(proxy.connHolds, 1u);
    }
    conn->gate.Post();
    ASSERT_TRUE(WaitUntil([&] {
      KOLMMutexGuard g(proxy.mutex);
      return proxy.connHolds == 0;
    }));
    EXPECT_EQ(
        CountContaining("PROXY: ChangeEncryptionState: " + Uuid(root) + ": encryption enabled"), 1);
    EXPECT_EQ(CountContaining("PROXY: started fiber ChangeEncryptionState"), 1);
    EXPECT_EQ(CountContaining("encryption failed"), 0);
    rpc->Close();
    proxy.Exit();
  });
}

}  // namespace
}  // namespace proxytest
