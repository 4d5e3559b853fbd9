// The JSON control commands: the replies of HandleJsonControlCmd, and a
// server-only daemon answering on its JSON control socket.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/manager/manager.h"
#include "kolm/proxy/proxy.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/status.h"
#include "tests/manager/process_runner.h"
#include "tests/runtime/runtime_fixture.h"

using boost::property_tree::ptree;

namespace {

// Checks the JSON control commands at two levels: in process, through HandleJsonControlCmd on a
// manager, and over the Unix socket of a forked daemon. Each reply goes through ReadReply into a
// property tree, and Keys lists its members, so the tests compare both shape and content. The
// in-process requests run inside RunOnMain, while the daemon test waits for a log line before its
// first connection. Rows of one table share a manager or a daemon, so their order matters where a
// request changes state.
std::string Nested(unsigned depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The reply text without its 0x1E, read as a tree.
ptree ReadReply(const std::string& text) {
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\x1e');
  // Exactly one byte is cut, so the terminator has to come last. read_json throws when the rest is
  // not one JSON value.
  std::istringstream in(text.substr(0, text.size() - 1));
  ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

// A ptree keeps its children as a sequence, so the result has document order and duplicates.
// Comparing it with a literal list therefore catches missing, extra and reordered members. Only
// direct children are listed.
std::vector<std::string> Keys(const ptree& tree) {
  std::vector<std::string> keys;
  for (const auto& e : tree) {
    keys.push_back(e.first);
  }
  return keys;
}

// gtest builds a new fixture for each TEST_F, so the mode, roles and query set on manager_ in one
// test do not reach the next.
class JsonCmdsTest : public FiberRuntimeTest {
 protected:
  KOLMManager manager_;
};

TEST_F(JsonCmdsTest, Errors) {
  struct Case {
    const char* name;
    std::string request;
    TSK_ReturnStatus status;
    std::string reason;  // a prefix
  };
  const std::string bad = TSK_ReturnStatusToString(TSK_BAD_PARAM);
  // The depth limit counts the outer object: its brace plus Nested(32) is 33 levels and is
  // refused, while GetStat passes with 1 + 31. In the long name row the text before the name takes
  // 18 characters, so 237 of the 400 letters fit into the 255 of a reason.
  const Case cases[] = {
      {"malformed", "{\"request\": \"getstat\",}", TSK_BAD_PARAM, "Malformed json request"},
      {"not one value", "{}{}", TSK_BAD_PARAM, "Malformed json request"},
      {"100000 nested brackets", Nested(100000), TSK_BAD_PARAM, "Malformed json request"},
      {"33 levels", "{\"request\": \"getstat\", \"x\": " + Nested(32) + "}", TSK_BAD_PARAM,
       "Malformed json request"},
      {"no request", "{\"stats\": [\"ReadCount\"]}", TSK_BAD_PARAM,
       "Missing required param 'request'"},
      {"unknown", "{\"request\": \"foo\"}", TSK_BAD_PARAM, "Invalid request : foo"},
      {"empty name", "{\"request\": \"\"}", TSK_BAD_PARAM, "Invalid request : "},
      {"long name cut", "{\"request\": \"" + std::string(400, 'n') + "\"}", TSK_BAD_PARAM,
       "Invalid request : " + std::string(255 - 18, 'n')},
      {"getstat without stats", "{\"request\": \"getstat\"}", TSK_BAD_PARAM, "Exception : "},
      {"deleteinstance, not a uuid", "{\"request\": \"deleteinstance\", \"uuid\": \"zz\"}",
       TSK_BAD_PARAM, "invalid uuid string"},
      {"deleteinstance without uuid", "{\"request\": \"deleteinstance\"}", TSK_BAD_PARAM,
       "Exception : No such node (uuid)"},
      {"secure_channel", "{\"request\": \"secure_channel\"}", TSK_FAILURE,
       "instance is not a proxy"},
      {"need_drop_fscache", "{\"request\": \"need_drop_fscache\"}", TSK_FAILURE,
       "instance is not a proxy"},
      {"set_fsvm_uuid", "{\"request\": \"set_fsvm_uuid\", \"fsvm_uuid\": \"x\"}", TSK_FAILURE,
       "instance is not a proxy"},
  };
  // The lambda captures the locals by reference, so it has to finish before the test body returns.
  RunOnMain([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string text;
      EXPECT_EQ(manager_.HandleJsonControlCmd(c.request, &text), c.status);
      const ptree reply = ReadReply(text);
      // The whole key list is compared, so a failure reply may carry nothing besides these two
      // members, in this order.
      EXPECT_EQ(Keys(reply), (std::vector<std::string>{"status", "reason"})) << text;
      EXPECT_EQ(reply.get<std::string>("status"), TSK_ReturnStatusToString(c.status));
      // The default turns a missing reason into a failed comparison below instead of a ptree
      // exception.
      const std::string reason = reply.get<std::string>("reason", "");
      EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason) << text;
      EXPECT_LE(reason.size(), 255u);
    }
  });
}

TEST_F(JsonCmdsTest, GetStat) {
  RunOnMain([&] {
    // Two counter sets get different values, so the 7 expected below is their sum, 3 + 4, and
    // cannot come from either set alone.
    KOLMGetStatCounters(1)[KOLMStat_ReadCount] = 3;
    KOLMGetStatCounters(2)[KOLMStat_ReadCount] = 4;
    // 32 levels are still read.
    const std::string request =
        "{\"request\":\"getstat\",\"stats\":[\"ReadCount\"],\"cache\":\"True\",\"deep\":" +
        Nested(31) + "}";
    std::string text;
    // ASSERT leaves only the lambda, which is enough to keep the checks below off a failure reply
    // without stats.
    ASSERT_EQ(manager_.HandleJsonControlCmd(request, &text), TSK_OK) << text;
    const ptree reply = ReadReply(text);
    EXPECT_EQ(Keys(reply), (std::vector<std::string>{"TimeString", "stats", "status"}));
    EXPECT_EQ(reply.get<std::string>("status"), TSK_ReturnStatusToString(TSK_OK));
    const ptree& stats = reply.get_child("stats");
    EXPECT_EQ(Keys(stats), (std::vector<std::string>{"all", "blockCache", "fsNodeCache"}));
    EXPECT_EQ(Keys(stats.get_child("all")), (std::vector<std::string>{"ReadCount"}));
    EXPECT_EQ(stats.get<std::string>("all.ReadCount"), "7");
    for (const char* cache : {"blockCache", "fsNodeCache"}) {
      EXPECT_EQ(Keys(stats.get_child(cache)), (std::vector<std::string>{"Hit", "Read", "Write"}));
    }
    // Every value is written as a string.
    EXPECT_NE(text.find("\"ReadCount\": \"7\""), std::string::npos) << text;
    // A ptree holds every value as text, so 7 and "7" look the same once parsed; only the raw
    // reply shows the quotes. The blank after the colon is part of the match, so a change in the
    // writer's spacing fails here too.
    EXPECT_NE(text.find("\"Hit\": \"0\""), std::string::npos) << text;
  });
}

// A proxy daemon's requests reach its proxy (not started: these need no
// listener); the context id comes from the query the test installs.
TEST_F(JsonCmdsTest, ProxyRequests) {
  // The role has to be set before any request: without it, Errors expects "instance is not a
  // proxy" for the same commands.
  manager_.mode = KOLMProcessContext::kModeDaemon;
  manager_.proxyRole = true;
  // -1 is the answer for an unknown machine, which the vm-8 row expects to become TSK_BAD_PARAM.
  manager_.vmContextIdQuery = [](const std::string& uuid) { return uuid == "vm-7" ? 7 : -1; };
  manager_.proxy->numUnlinks = 3;
  struct Case {
    const char* name;
    std::string request;
    TSK_ReturnStatus status;
    const char* member;
    std::string value;
    uint32_t expectedId;  // the proxy's expected context id afterwards
  };
  const std::string ok = TSK_ReturnStatusToString(TSK_OK);
  // The rows run in order on one proxy. The first sets the id to 7, and the failing ones after it
  // must leave it there. The first need_drop_fscache reports the 3 unlinks set above and takes the
  // counts, so the same request right after it answers "false".
  const Case cases[] = {
      {"known machine", R"({"request": "set_fsvm_uuid", "fsvm_uuid": "vm-7"})", TSK_OK, "status",
       ok, 7},
      {"unknown machine", R"({"request": "set_fsvm_uuid", "fsvm_uuid": "vm-8"})", TSK_BAD_PARAM,
       "reason", "failed to find context Id for vm-8", 7},
      {"no uuid", R"({"request": "set_fsvm_uuid"})", TSK_BAD_PARAM, "reason",
       "Missing required param 'fsvm_uuid'", 7},
      {"unlinks counted", R"({"request": "need_drop_fscache"})", TSK_OK, "reason",
       "3 unlinks and 0 tree deletes happened since last call", 7},
      {"counts taken", R"({"request": "need_drop_fscache"})", TSK_OK, "result", "false", 7},
      {"channel list", R"({"request": "secure_channel", "op": "list"})", TSK_OK, "status",
       "Success", 7},
      {"bad op", R"({"request": "secure_channel", "op": "bogus"})", TSK_BAD_PARAM, "reason",
       "Invalid op : bogus", 7},
  };
  RunOnMain([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string text;
      EXPECT_EQ(manager_.HandleJsonControlCmd(c.request, &text), c.status) << text;
      EXPECT_EQ(ReadReply(text).get<std::string>(c.member, ""), c.value) << text;
      EXPECT_EQ(manager_.proxy->expectedVmContextId.load(), c.expectedId);
    }
  });
}

// ---- a server-only daemon ----

const std::string kDaemon = KOLM_BINARY_DIR "/kolmd";

// A file that cannot be opened reads as an empty string, which lets the start-up loop poll a log
// that does not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One request on a new connection; the bytes until the daemon closes.
std::string Exchange(const std::string& path, const std::string& request) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array; snprintf cuts a longer path and still ends it with a zero.
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  const std::string message = request + '\x1e';
  size_t sent = 0;
  while (sent < message.size()) {
    // send may take only part of a large request, hence the loop. Without MSG_NOSIGNAL, a daemon
    // that closes early would end the test process by SIGPIPE; here the loop just stops and the
    // reply is still read.
    const ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  ssize_t n;
  // The end of the reply is the end of the stream, so this blocks until the daemon closes the
  // connection.
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

TEST(JsonCmdsProcessTest, ServerOnlyDaemon) {
  char tmpl[] = "/tmp/kolm-json-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string log = dir + "/kolmd.log";
  const pid_t pid = fork();
  if (pid == 0) {
    execl(kDaemon.c_str(), kDaemon.c_str(), "--serveronly", "-d", dir.c_str(), "-s",
          (dir + "/sock").c_str(), "--port9pext", "0", "--port9pint", "0", "--log", log.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers that the
    // child copied from the test process.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Until the daemon is up (ctest bounds the wait).
  while (ReadFile(log).find("MNGR: module init done.") == std::string::npos) {
    int status;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, so a
    // daemon that dies during start-up fails the test with its log instead of being polled
    // forever.
    ASSERT_NE(waitpid(pid, &status, WNOHANG), pid) << ReadFile(log);
    usleep(20000);
  }
  // The JSON socket's path is the -s path with a suffix.
  const std::string socket = dir + "/sock-jsn-server";
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string reason;
  };
  // One daemon serves all rows, each on its own connection. The plain getstat comes last to show
  // that the deep requests before it did not bring the daemon down.
  const Case cases[] = {
      {"secure_channel", "{\"request\": \"secure_channel\"}", TSK_ReturnStatusToString(TSK_FAILURE),
       "instance is not a proxy"},
      {"100000 nested brackets", Nested(100000), TSK_ReturnStatusToString(TSK_BAD_PARAM),
       "Malformed json request"},
      {"deep and unclosed", std::string(200000, '{'), TSK_ReturnStatusToString(TSK_BAD_PARAM),
       "Malformed json request"},
      {"still up", "{\"request\":\"getstat\",\"stats\":[\"ReadCount\"],\"cache\":\"True\"}",
       TSK_ReturnStatusToString(TSK_OK), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = Exchange(socket, c.request);
    const ptree reply = ReadReply(text);
    EXPECT_EQ(reply.get<std::string>("status", ""), c.status) << text;
    EXPECT_EQ(reply.get<std::string>("reason", ""), c.reason) << text;
  }
  // Standard JSON readers take the reply as it is.
  if (system("command -v python3 >/dev/null 2>&1") == 0) {
    const std::string text =
        Exchange(socket, "{\"request\":\"getstat\",\"stats\":[\"ReadCount\"],\"cache\":\"True\"}");
    const std::string file = dir + "/reply.json";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Python opens it.
    std::ofstream(file) << text;
    const std::string check =
        "python3 -c 'import json,sys; d=json.loads(open(sys.argv[1]).read().rstrip(\"\\x1e\")); "
        "s=d[\"stats\"]; assert sorted(s) == [\"all\",\"blockCache\",\"fsNodeCache\"]; "
        "assert isinstance(s[\"all\"][\"ReadCount\"], str); assert d[\"TimeString\"]' " +
        file;
    EXPECT_EQ(system(check.c_str()), 0) << text;
  }
  // The daemon is stopped before its directory goes, since the log shown on failure lies in it.
  EXPECT_EQ(kolm_test::StopProcess(pid, log), 0) << ReadFile(log);
  system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
