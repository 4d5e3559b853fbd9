// kolmd's 9P and RPC paths as clients see them: the proxy's TCP port (a
// 9P2000.L client attaching "<root>:default" reads what kolmtool wrote), the
// "-rpc" socket (single and batch requests forwarded to the store's server),
// the proxy's JSON control requests, and the roles apart: a proxy-only
// daemon starts no gateway and, on the directory of a server-only daemon,
// serves that daemon's stores through its gateway.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/runtime/status.h"
#include "tests/manager/process_runner.h"
#include "tests/manager/proxy_client.h"

namespace {

using boost::property_tree::ptree;
using kolm_test::Daemon;
using kolm_test::ProxyPort;
using kolm_test::ReadThroughProxy;
using kolm_test::ReadWholeFile;
using kolm_test::RunProgram;
using kolm_test::RunShell;
using kolm_test::ScratchDir;
using kolm_test::ShellQuote;
using kolm_test::ToolPath;
using kolm_test::With9PSession;

// Runs kolmtool commands on the daemon's text socket; its exit code.
int Tool(const Daemon& daemon, const std::vector<std::string>& commands, std::string* out) {
  std::vector<std::string> args = {"-s", daemon.socket()};
  for (const std::string& c : commands) {
    args.push_back("-c");
    args.push_back(c);
  }
  return RunProgram(ToolPath(), args, out);
}

// One request (0x1E appended) on a new connection to the Unix socket; every
// byte until the daemon closes it.
std::string Exchange(const std::string& socket, const std::string& request) {
  const std::string script =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.connect(sys.argv[1])\n"
      "s.sendall(sys.argv[2].encode() + b'\\x1e')\n"
      "data = b''\n"
      "while True:\n"
      "    chunk = s.recv(65536)\n"
      "    if not chunk: break\n"
      "    data += chunk\n"
      "sys.stdout.buffer.write(data)\n";
  std::string out;
  RunShell(
      "python3 -c " + ShellQuote(script) + " " + ShellQuote(socket) + " " + ShellQuote(request),
      &out, false);
  return out;
}

// A reply text: ends in exactly one 0x1E, the JSON before it.
ptree ParseReply(const std::string& text) {
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find('\x1e'), text.size() - 1) << text;
  ptree tree;
  std::istringstream in(text.substr(0, text.find('\x1e')));
  try {
    boost::property_tree::read_json(in, tree);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << ": " << text;
  }
  return tree;
}

std::string Rpc(const std::string& name, const std::string& root) {
  return "{\"request\": \"" + name + "\", \"rootmcs_uuid\": \"" + root + "\"}";
}

// A port nothing listens on: bound without listening, which refuses
// connections, and held while the object lives, so that no other listener
// (of a test running beside) can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

class ProxyPathProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<Daemon>(Daemon::ByScript{}, dir_.path(), dir_.path() + "/kolmd.log");
    ASSERT_TRUE(daemon_->WaitForLine("MNGR: module init done.")) << daemon_->Log();
    store_ = ReadWholeFile(dir_.path() + "/store-uuid");
    while (!store_.empty() && store_.back() == '\n') {
      store_.pop_back();
    }
    ASSERT_EQ(store_.size(), 36u);
    ASSERT_TRUE(daemon_->WaitUntilServed(store_)) << daemon_->Log();
    port_ = ProxyPort(daemon_->Log());
    ASSERT_NE(port_, 0) << daemon_->Log();
  }

  ScratchDir dir_;
  std::unique_ptr<Daemon> daemon_;
  std::string store_;
  uint16_t port_ = 0;
};

// kolmtool writes, a 9P2000.L client reads it through the proxy, which the
// gateway handed to the server; dump-fids lists the open connection; Exit
// stops the proxy, then the gateway.
TEST_F(ProxyPathProcessTest, ReadsThroughTheProxyAndStopsInOrder) {
  std::string out;
  ASSERT_EQ(Tool(*daemon_, {"touch f1", "write -inputStr=through-the-proxy f1"}, &out), 0) << out;
  std::string data;
  std::string fids;
  std::string channels;
  const TSK_ReturnStatus status = With9PSession(port_, [&](KOLM9PClientSession& s) {
    const TSK_ReturnStatus st = kolm_test::ReadFileOver9P(s, store_ + ":default", "f1", &data);
    if (st == TSK_OK) {
      Tool(*daemon_, {"dump-fids"}, &fids);
      channels = Exchange(daemon_->socket() + "-jsn-proxy",
                          R"({"request": "secure_channel", "op": "list"})");
    }
    return st;
  });
  EXPECT_EQ(status, TSK_OK) << TSK_ReturnStatusToString(status);
  EXPECT_EQ(data, "through-the-proxy");
  EXPECT_NE(fids.find("ProxyConn: "), std::string::npos) << fids;
  // The open connection's channel: to this host's server.
  const ptree list = ParseReply(channels);
  std::vector<std::string> listed;
  if (const auto all = list.get_child_optional("channels")) {
    for (const auto& e : *all) {
      listed.push_back(e.second.get<std::string>("root_uuid", "") + " " +
                       e.second.get<std::string>("9P_server", ""));
    }
  }
  EXPECT_EQ(listed, std::vector<std::string>{store_ + " local"}) << channels;
  const std::string log = daemon_->Log();
  // The start script names the clients of the proxy's port.
  EXPECT_NE(log.find("diodcat -s 127.0.0.1:PORT -a " + store_ + ":default f1"), std::string::npos);
  EXPECT_NE(log.find("GATEWAY: " + store_ + ": conn-"), std::string::npos);
  EXPECT_NE(log.find(": handed off sock="), std::string::npos);

  EXPECT_EQ(daemon_->Stop(), 0);
  const std::string text = daemon_->Log();
  size_t at = text.find("MNGR: module init done.");
  for (const char* line :
       {"MNGR: proxy: shutting down", "MNGR: proxy: stopped", "MNGR: 9p gateway: shutting down",
        "MNGR: 9p gateway: stopped", "MNGR: control server: shutting down"}) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found;
  }
}

// The "-rpc" socket: one request answers the server's own text; a batch of
// three for two stores answers in request order.
TEST_F(ProxyPathProcessTest, RpcSingleAndBatch) {
  std::string out;
  ASSERT_EQ(
      Tool(*daemon_,
           {"format -metaStoreNumBytes=8m -dcsMetaStoreNumBytes=8m -dataStoreNumBytes=64m"}, &out),
      0)
      << out;
  const size_t at = out.find("ROOT_MCS_UUID=");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string second = out.substr(at + 14, 36);
  ASSERT_TRUE(daemon_->WaitForLine("SERVER: " + second + ": started -- ")) << daemon_->Log();
  const std::string rpc = daemon_->socket() + "-rpc";

  const ptree one = ParseReply(Exchange(rpc, Rpc("probe", store_)));
  EXPECT_EQ(one.get<std::string>("reason", ""), "Invalid request : probe");
  EXPECT_EQ(one.get<std::string>("status_code", ""), std::to_string(TSK_BAD_PARAM));

  const std::string batch = "{\"batch_request\": [" + Rpc("a", store_) + ", " + Rpc("b", second) +
                            ", " + Rpc("c", store_) + "]}";
  const ptree reply = ParseReply(Exchange(rpc, batch));
  std::vector<std::string> keys;
  for (const auto& e : reply) {
    keys.push_back(e.first);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"batch_response", "status", "Version"}));
  EXPECT_EQ(reply.get<std::string>("Version", ""), "1.0");
  EXPECT_EQ(reply.get<std::string>("status", ""), TSK_ReturnStatusToString(TSK_OK));
  std::vector<std::string> reasons;
  for (const auto& e : reply.get_child("batch_response")) {
    reasons.push_back(e.second.get<std::string>("reason", ""));
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"Invalid request : a", "Invalid request : b",
                                               "Invalid request : c"}));
}

// need_drop_fscache counts the unlinks clients sent through the proxy, once.
TEST_F(ProxyPathProcessTest, NeedDropFscacheAfterUnlinks) {
  std::string out;
  ASSERT_EQ(Tool(*daemon_, {"touch g1", "touch g2", "touch g3"}, &out), 0) << out;
  const TSK_ReturnStatus status = With9PSession(port_, [&](KOLM9PClientSession& s) {
    TSK_ReturnStatus st = s.Attach(1, store_ + ":default");
    for (const char* name : {"g1", "g2", "g3"}) {
      if (st == TSK_OK) {
        st = s.Unlink(1, name, 0);
      }
    }
    return st;
  });
  ASSERT_EQ(status, TSK_OK) << TSK_ReturnStatusToString(status);
  const std::string request = "{\"request\": \"need_drop_fscache\"}";
  const std::string socket = daemon_->socket() + "-jsn-proxy";
  const ptree first = ParseReply(Exchange(socket, request));
  EXPECT_EQ(first.get<std::string>("result", ""), "true");
  EXPECT_EQ(first.get<std::string>("reason", ""),
            "3 unlinks and 0 tree deletes happened since last call");
  const ptree next = ParseReply(Exchange(socket, request));
  EXPECT_EQ(next.get<std::string>("result", ""), "false");
  EXPECT_NE(next.get<std::string>("reason", "").find("is less than"), std::string::npos);
}

// A machine the virtual-socket device does not know.
TEST_F(ProxyPathProcessTest, SetFsvmUuidOfAnUnknownMachine) {
  const ptree reply =
      ParseReply(Exchange(daemon_->socket() + "-jsn-proxy",
                          "{\"request\": \"set_fsvm_uuid\", \"fsvm_uuid\": \"no-such-vm\"}"));
  EXPECT_EQ(reply.get<std::string>("status", ""), TSK_ReturnStatusToString(TSK_BAD_PARAM));
  EXPECT_EQ(reply.get<std::string>("reason", ""), "failed to find context Id for no-such-vm");
}

// ---- the roles apart ----

std::string FormatStore(const std::string& dir) {
  std::string out;
  EXPECT_EQ(RunProgram(ToolPath(),
                       {"-d", dir, "--log", dir + "/format.log", "-c",
                        "format -metaStoreNumBytes=8m -dcsMetaStoreNumBytes=8m "
                        "-dataStoreNumBytes=64m"},
                       &out),
            0)
      << out;
  const size_t at = out.find("ROOT_MCS_UUID=");
  EXPECT_NE(at, std::string::npos) << out;
  return at == std::string::npos ? std::string() : out.substr(at + 14, 36);
}

// A proxy-only daemon: the proxy without a gateway; a server-only one on
// the same directory serves the read through its gateway, whose port the
// proxy-only daemon is given. An RPC to a store whose gateway is down
// answers the connect failure, in a batch for the later requests too.
TEST(ProxyRolesProcessTest, ProxyOnlyReachesTheServerOnlyGateway) {
  ScratchDir dir;
  const std::string store = FormatStore(dir.path());
  ASSERT_FALSE(store.empty());

  {
    const ClosedPort gatewayDown;
    Daemon down(dir.path(), dir.path() + "/down.log",
                {"--proxyonly", "--port9pint", std::to_string(gatewayDown.port())}, "dsock");
    ASSERT_TRUE(down.WaitForLine("MNGR: module init done.")) << down.Log();
    const std::string log = down.Log();
    EXPECT_NE(ProxyPort(log), 0) << log;
    EXPECT_EQ(log.find("GATEWAY: internal 9P server up"), std::string::npos) << log;
    const ptree single = ParseReply(Exchange(down.socket() + "-rpc", Rpc("a", store)));
    EXPECT_NE(single.get<std::string>("status", ""), TSK_ReturnStatusToString(TSK_OK));
    const std::string batch =
        "{\"batch_request\": [" + Rpc("a", store) + ", " + Rpc("b", store) + "]}";
    const ptree reply = ParseReply(Exchange(down.socket() + "-rpc", batch));
    std::vector<ptree> responses;
    if (const auto list = reply.get_child_optional("batch_response")) {
      for (const auto& e : *list) {
        responses.push_back(e.second);
      }
    }
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_NE(responses[0].get<std::string>("status", ""), TSK_ReturnStatusToString(TSK_OK));
    EXPECT_EQ(responses[1].get<std::string>("status", ""),
              TSK_ReturnStatusToString(TSK_RPC_CONNECT_FAILED));
    EXPECT_EQ(responses[1].get<std::string>("reason", ""),
              "Failed to connect to 9P server 127.0.0.1");
    EXPECT_EQ(down.Stop(), 0) << down.Log();
  }

  Daemon server(dir.path(), dir.path() + "/server.log", {"--serveronly"});
  ASSERT_TRUE(server.WaitUntilServed(store)) << server.Log();
  std::string out;
  ASSERT_EQ(Tool(server, {"touch f1", "write -inputStr=two-roles f1"}, &out), 0) << out;
  const uint16_t gateway = kolm_test::GatewayPort(server.Log());
  ASSERT_NE(gateway, 0) << server.Log();
  EXPECT_EQ(server.Log().find("PROXY: external 9P server up"), std::string::npos);

  Daemon proxy(dir.path(), dir.path() + "/proxy.log",
               {"--proxyonly", "--port9pint", std::to_string(gateway)}, "psock");
  ASSERT_TRUE(proxy.WaitForLine("MNGR: module init done.")) << proxy.Log();
  TSK_ReturnStatus status = TSK_FAILURE;
  const std::string data =
      ReadThroughProxy(ProxyPort(proxy.Log()), store + ":default", "f1", &status);
  EXPECT_EQ(status, TSK_OK) << TSK_ReturnStatusToString(status) << "\n" << proxy.Log();
  EXPECT_EQ(data, "two-roles");
  EXPECT_NE(server.Log().find("GATEWAY: " + store + ": conn-"), std::string::npos);
  EXPECT_EQ(proxy.Stop(), 0) << proxy.Log();
  EXPECT_EQ(server.Stop(), 0) << server.Log();
}

// A session through a proxy-only daemon outlives a kill -9 of the
// server-only daemon: the proxy sets its connection up again with the
// restarted server (on the same gateway port), recovers the open fid and
// the read is answered.
TEST(ProxyRolesProcessTest, ASessionOutlivesAServerRestart) {
  ScratchDir dir;
  const std::string store = FormatStore(dir.path());
  ASSERT_FALSE(store.empty());
  auto server = std::make_unique<Daemon>(dir.path(), dir.path() + "/server1.log",
                                         std::vector<std::string>{"--serveronly"});
  ASSERT_TRUE(server->WaitUntilServed(store)) << server->Log();
  std::string out;
  ASSERT_EQ(Tool(*server, {"touch f1", "write -inputStr=kept f1"}, &out), 0) << out;
  const std::string gateway = std::to_string(kolm_test::GatewayPort(server->Log()));
  Daemon proxy(dir.path(), dir.path() + "/proxy.log", {"--proxyonly", "--port9pint", gateway},
               "psock");
  ASSERT_TRUE(proxy.WaitForLine("MNGR: module init done.")) << proxy.Log();

  std::string before;
  std::string after;
  bool restarted = false;
  const TSK_ReturnStatus status =
      With9PSession(ProxyPort(proxy.Log()), [&](KOLM9PClientSession& s) {
        TSK_ReturnStatus st = s.Attach(1, store + ":default");
        if (st == TSK_OK) {
          st = s.Walk(1, 2, {"f1"});
        }
        if (st == TSK_OK) {
          st = s.Open(2, O_RDONLY);
        }
        if (st == TSK_OK) {
          st = s.Read(2, 0, 4096, &before);
        }
        if (st != TSK_OK) {
          return st;
        }
        server->Kill();
        server = std::make_unique<Daemon>(
            dir.path(), dir.path() + "/server2.log",
            std::vector<std::string>{"--serveronly", "--port9pint", gateway});
        restarted = server->WaitUntilServed(store);
        return restarted ? s.Read(2, 0, 4096, &after) : TSK_FAILURE;
      });
  EXPECT_TRUE(restarted) << server->Log();
  EXPECT_EQ(status, TSK_OK) << TSK_ReturnStatusToString(status) << "\n" << proxy.Log();
  EXPECT_EQ(before, "kept");
  EXPECT_EQ(after, "kept");
  EXPECT_NE(proxy.Log().find("Recovery completed"), std::string::npos) << proxy.Log();
  EXPECT_EQ(proxy.Stop(), 0) << proxy.Log();
  EXPECT_EQ(server->Stop(), 0) << server->Log();
}

}  // namespace
