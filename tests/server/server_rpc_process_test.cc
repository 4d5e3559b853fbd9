// The server's RPC requests through a running kolmd's "-rpc" socket, each
// sent by socat; every reply is read by python's json module and by jq,
// ends in 0x1E and has "status_code" last. Refused texts get a clear error
// reply, and a thousand hostile requests leave the daemon answering with
// as many descriptors open as before.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/runtime/status.h"
#include "tests/manager/process_runner.h"
#include "tests/manager/proxy_client.h"

namespace {

using boost::property_tree::ptree;
using kolm_test::Daemon;
using kolm_test::ReadWholeFile;
using kolm_test::RunProgram;
using kolm_test::RunShell;
using kolm_test::ScratchDir;
using kolm_test::ShellQuote;
using kolm_test::ToolPath;

// The shell's "command -v" exits with 0 when the program is found on the path. The name goes into
// the command line unquoted, so pass plain program names only.
bool Have(const char* program) {
  return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Each test gets its own daemon in its own scratch directory. The helpers keep requests and
// replies in files with fixed names there, so only one exchange may run at a time.
class ServerRpcProcessTest : public ::testing::Test {
 protected:
  // The order matters: the store's UUID file is read once the daemon has logged the end of its
  // start, and the port is taken from the log once the root is served. A skip returns before
  // daemon_ is made, so TearDown has to allow for null.
  void SetUp() override {
    if (!Have("socat") || !Have("jq")) {
      GTEST_SKIP() << "socat and jq are needed (scripts/install-deps.sh)";
    }
    daemon_ = std::make_unique<Daemon>(Daemon::ByScript{}, dir_.path(), dir_.path() + "/kolmd.log");
    ASSERT_TRUE(daemon_->WaitForLine("MNGR: module init done.")) << daemon_->Log();
    root_ = ReadWholeFile(dir_.path() + "/store-uuid");
    // The file's text may end in newlines, which would break the JSON that Req builds and the size
    // check. A UUID in text form is 36 characters: 32 hex digits and 4 dashes.
    while (!root_.empty() && root_.back() == '\n') {
      root_.pop_back();
    }
    ASSERT_EQ(root_.size(), 36u);
    ASSERT_TRUE(daemon_->WaitUntilServed(root_)) << daemon_->Log();
    port_ = kolm_test::ProxyPort(daemon_->Log());
  }
  // gtest calls this after a skipped or failed SetUp too. Otherwise a daemon that does not stop
  // with exit code 0 fails the test, even if every reply was right.
  void TearDown() override {
    if (daemon_ != nullptr) {
      EXPECT_EQ(daemon_->Stop(), 0);
    }
  }

  // Runs text commands through the daemon's plain socket, not the "-rpc" one, each with its own
  // "-c". Commands of one call build on each other: a "cd" holds for those after it.
  int Tool(const std::vector<std::string>& commands, std::string* out) {
    std::vector<std::string> args = {"-s", daemon_->socket()};
    for (const std::string& c : commands) {
      args.push_back("-c");
      args.push_back(c);
    }
    return RunProgram(ToolPath(), args, out);
  }

  // `members` is pasted in as it stands, so it must be finished JSON members without a leading
  // comma. With "\"quota\": \"5\"" the result is {"request": ..., "rootmcs_uuid": ..., "quota":
  // "5"}.
  std::string Req(const std::string& name, const std::string& members = "") const {
    return "{\"request\": \"" + name + "\", \"rootmcs_uuid\": \"" + root_ + "\"" +
           (members.empty() ? "" : ", " + members) + "}";
  }

  // One request (0x1E appended) sent by socat; the reply as it came. Small
  // enough for a fiber's stack.
  std::string Exchange(const std::string& request) {
    const std::string in = dir_.path() + "/rpc-request";
    const std::string out = dir_.path() + "/rpc-reply";
    // The temporary stream is closed at the end of this statement, so the whole request is on disk
    // before socat opens the file.
    std::ofstream(in, std::ios::binary) << request << '\x1e';
    // After the end of its input socat waits only half a second for the other side by default. "-t
    // 30" gives a slow reply up to 30 seconds before it is cut off.
    const std::string cmd = "socat -t 30 - UNIX-CONNECT:" + ShellQuote(daemon_->socket() + "-rpc") +
                            " <" + ShellQuote(in) + " >" + ShellQuote(out);
    EXPECT_EQ(system(cmd.c_str()), 0);
    return ReadWholeFile(out);
  }
  // Exchange, the reply read by python and jq on the way, and parsed. The
  // server's replies end with "status_code"; the proxy answers what it
  // refuses itself with its own error object.
  ptree Send(const std::string& request, bool fromServer = true) {
    return Check(Exchange(request), fromServer);
  }
  ptree Check(const std::string& text, bool fromServer = true) {
    const std::string json = dir_.path() + "/rpc-reply.json";
    std::string ignored;
    // Needed beside the next check: for an empty text find gives npos and size() - 1 wraps round
    // to the same value, so that check alone would pass.
    EXPECT_FALSE(text.empty());
    // find gives the first 0x1E, so this proves both that the reply ends in one and that there is
    // no other before it.
    EXPECT_EQ(text.find('\x1e'), text.size() - 1) << text;
    EXPECT_LT(text.size(), 65536u);
    std::ofstream(json, std::ios::binary) << text.substr(0, text.size() - 1);
    std::string last;
    EXPECT_EQ(RunShell("python3 -c 'import json,sys; json.load(sys.stdin)' <" + ShellQuote(json),
                       &ignored),
              0)
        << text;
    // keys_unsorted keeps the members in the order of the text, where jq's plain "keys" would sort
    // them and hide which came last. "-r" prints the name without quotes.
    EXPECT_EQ(RunShell("jq -r 'keys_unsorted | last' <" + ShellQuote(json), &last, false), 0)
        << text;
    if (fromServer) {
      EXPECT_EQ(last, "status_code\n") << text;
    }
    ptree tree;
    try {
      std::istringstream stream(text.substr(0, text.size() - 1));
      boost::property_tree::read_json(stream, tree);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << ": " << text;
    }
    return tree;
  }

  static std::string Get(const ptree& t, const std::string& path) {
    return t.get<std::string>(ptree::path_type(path, '/'), "<none>");
  }

  // Descriptors open in the daemon (found by its directory on its command
  // line).
  int DaemonDescriptors() {
    // The start script's command line can name the same directory, so it is passed over. The first
    // process left is counted, and -1 means that none was found.
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string cmdline = ReadWholeFile(e.path().string() + "/cmdline");
      if (cmdline.find(dir_.path()) == std::string::npos ||
          cmdline.find("kolmd") == std::string::npos ||
          cmdline.find("start-kolmd") != std::string::npos) {
        continue;
      }
      int n = 0;
      std::error_code ec;
      // If the directory cannot be opened, ec is set and the count stays 0, which the caller's
      // check for more than 0 catches.
      for (auto it = std::filesystem::directory_iterator(e.path() / "fd", ec);
           !ec && it != std::filesystem::directory_iterator(); ++it) {
        n++;
      }
      return n;
    }
    return -1;
  }

  // Members are destroyed in reverse order, so the daemon's object goes before the directory it
  // works in. Keep dir_ above daemon_.
  ScratchDir dir_;
  std::unique_ptr<Daemon> daemon_;
  std::string root_;
  uint16_t port_ = 0;
};

// The steps share one store and build on each other: the file f, the quota of 1048576 and the
// files in d are used again further down.
TEST_F(ServerRpcProcessTest, RequestsThroughTheSocket) {
  std::string out;
  ASSERT_EQ(Tool({"touch f", "write -inputStr=through-rpc f"}, &out), 0) << out;

  // Statistics while a 9P client keeps its connection: three TREADs.
  std::string during;
  ASSERT_NE(port_, 0);
  // Each step runs only if the one before succeeded, so the first failure is the status returned
  // and `during` then stays empty.
  const TSK_ReturnStatus read = kolm_test::With9PSession(port_, [&](KOLM9PClientSession& s) {
    TSK_ReturnStatus st = s.Attach(1, root_ + ":default");
    if (st == TSK_OK) {
      st = s.Walk(1, 2, {"f"});
    }
    if (st == TSK_OK) {
      st = s.Open(2, O_RDONLY);
    }
    for (int i = 0; i < 3 && st == TSK_OK; i++) {
      std::string data;
      st = s.Read(2, 0, 4096, &data);
    }
    if (st == TSK_OK) {
      // Only the raw exchange is done inside the session; Check runs the outside programs and the
      // parser after it has ended.
      during = Exchange(Req("getvolstat"));
    }
    return st;
  });
  ASSERT_EQ(read, TSK_OK) << TSK_ReturnStatusToString(read);
  const ptree v1 = Check(during);
  EXPECT_EQ(Get(v1, "rootmcs_uuid"), root_);
  EXPECT_EQ(Get(v1, "status_code"), "0");
  const auto figures = v1.get_child_optional(ptree::path_type("statfs/" + root_, '/'));
  ASSERT_TRUE(figures.has_value());
  // An exact count: a figure added to this reply has to be added here as well.
  EXPECT_EQ(figures->size(), 8u);
  EXPECT_EQ(figures->get<std::string>("readOpTotal", ""), "3");

  const ptree v2 = Send(Req("getvolstatv2", "\"version\": \"1\""));
  EXPECT_TRUE(v2.get_child_optional(ptree::path_type("statfs/" + root_ + "/opStats", '/')));
  const ptree v2two = Send(Req("getvolstatv2", "\"version\": \"2\""));
  EXPECT_EQ(v2two.size(), 1u);
  // 195887136 is 0x0bad0020, the status listsmallfile gives further down for its own version "2".
  // The 195887111 below is 0x0bad0007.
  EXPECT_EQ(Get(v2two, "status_code"), "195887136");
  const ptree v2none = Send(Req("getvolstatv2"));
  EXPECT_EQ(Get(v2none, "reason").rfind("Exception : ", 0), 0u);
  EXPECT_EQ(Get(v2none, "status_code"), "195887111");

  // Quota: set, read back as the text command shows it; bad numbers change
  // nothing.
  EXPECT_EQ(Get(Send(Req("setquota", "\"quota\": \"1048576\"")), "status_code"), "0");
  EXPECT_EQ(Get(Send(Req("getquota")), "quota"), "1048576");
  ASSERT_EQ(Tool({"getquota"}, &out), 0);
  EXPECT_NE(out.find("\n1048576\n"), std::string::npos) << out;
  for (const char* bad : {"\"quota\": \"-5\"", "\"quota\": \"12abc\"", ""}) {
    EXPECT_EQ(Get(Send(Req("setquota", bad)), "status_code"), "195887111") << bad;
  }
  // Still the value set before the loop, so a refused request has left the quota alone.
  EXPECT_EQ(Get(Send(Req("getquota")), "quota"), "1048576");

  // The store's objects, each once and each a file of the store.
  const ptree objects = Send(Req("get_zarn_object_list"));
  // The set drops repeats while n counts each entry, so equal sizes mean that no object was listed
  // twice.
  std::set<std::string> unique;
  size_t n = 0;
  std::string files;
  // The names are joined into one text and searched for each object, so a file name that merely
  // contains the object's name matches too.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    files += e.path().filename().string() + "\n";
  }
  for (const auto& o : objects.get_child("object_list")) {
    unique.insert(o.second.data());
    n++;
    EXPECT_NE(files.find(o.second.data()), std::string::npos) << o.second.data();
  }
  EXPECT_EQ(unique.size(), n);
  EXPECT_TRUE(unique.count(root_));
  const ptree space = Send(Req("get_space_stats"));
  EXPECT_EQ(Get(space, "quota"), "1048576");
  for (const char* m :
       {"bsize", "blocks", "bfree", "bavail", "files", "ffree", "fsid", "namelen"}) {
    EXPECT_NE(Get(space, std::string("statfs/") + m), "<none>") << m;
  }

  // Attributes.
  EXPECT_FALSE(Send(Req("listxattr", "\"file_path\": \"f\"")).get_child_optional("xattr_list"));
  EXPECT_EQ(Get(Send(Req("setxattr",
                         "\"file_path\": \"f\", \"xattr_list\": "
                         "{\"user.a\":\"1\",\"user.b.c\":\"2\"}")),
                "status_code"),
            "0");
  std::set<std::string> names;
  // The tree needs a name of its own: get_child returns a reference into it, and a temporary
  // returned by Send could be gone before the loop body runs.
  const ptree listed2 = Send(Req("listxattr", "\"file_path\": \"f\""));
  for (const auto& e : listed2.get_child("xattr_list")) {
    names.insert(e.second.data());
  }
  EXPECT_EQ(names, (std::set<std::string>{"user.a", "user.b.c"}));
  std::map<std::string, std::string> values;
  const ptree withValues =
      Send(Req("listxattr", "\"file_path\": \"f\", \"get_xattr_value\": \"true\""));
  for (const auto& e : withValues.get_child("xattr_list")) {
    values[e.first] = e.second.data();
  }
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"user.a", "1"}, {"user.b.c", "2"}}));
  EXPECT_EQ(Get(Send(Req("setxattr", "\"file_path\": \"f\", \"xattr_list\": {\"user.b.c\":\"\"}")),
                "status_code"),
            "0");
  const ptree del =
      Send(Req("delxattr", "\"file_path\": \"f\", \"xattr_list\": [\"user.a\",\"user.none\"]"));
  // 195887105 is 0x0bad0001. One unknown name makes the whole status an error, and error_list
  // tells which name it was.
  EXPECT_EQ(Get(del, "status_code"), "195887105");
  EXPECT_NE(Get(del, "error_list/user.none"), "<none>");
  // With no attributes left the member is missing altogether, not an empty list. So user.a was
  // deleted although user.none failed in the same request, and the setxattr before it took
  // user.b.c away.
  EXPECT_FALSE(Send(Req("listxattr", "\"file_path\": \"f\"")).get_child_optional("xattr_list"));

  // Small files in pages: 70 of 1000 bytes.
  std::vector<std::string> make = {"mkdir d", "cd d"};
  // 70 files of 1000 bytes are 70000 bytes of contents, more than the 65535 Check allows in one
  // reply, so the listing needs a second page.
  for (int i = 0; i < 70; i++) {
    const std::string name = "s" + std::to_string(i);
    make.push_back("touch " + name);
    make.push_back("write -inputStr=" + std::string(1000, static_cast<char>('a' + i % 26)) + " " +
                   name);
  }
  ASSERT_EQ(Tool(make, &out), 0) << out.substr(0, 2000);
  const ptree first = Send(Req("listsmallfile", "\"version\": \"1\", \"dir_path\": \"d\""));
  const std::string next = Get(first, "next_offset");
  ASSERT_NE(next, "<none>");
  // The first page's next_offset goes back unchanged as "offset". A page without that member is
  // the last one.
  const ptree second = Send(Req(
      "listsmallfile", "\"version\": \"1\", \"dir_path\": \"d\", \"offset\": \"" + next + "\""));
  EXPECT_EQ(Get(second, "next_offset"), "<none>");
  std::map<std::string, std::string> listed;
  for (const ptree* page : {&first, &second}) {
    for (const auto& e : page->get_child("file_list")) {
      // A name on both pages fails here, and the total of 70 below shows that none was lost
      // between them.
      EXPECT_EQ(listed.count(e.first), 0u) << e.first;
      listed[e.first] = e.second.data();
    }
  }
  EXPECT_EQ(listed.size(), 70u);
  // 27 % 26 is 1, so s27 was filled with 'b'.
  EXPECT_EQ(listed["s27"], std::string(1000, 'b'));
  EXPECT_EQ(
      Get(Send(Req("listsmallfile", "\"version\": \"1\", \"dir_path\": \"f\"")), "status_code"),
      std::to_string(TSK_NOT_A_DIRECTORY));
  EXPECT_EQ(
      Get(Send(Req("listsmallfile", "\"version\": \"2\", \"dir_path\": \"d\"")), "status_code"),
      std::to_string(0x0bad0020));

  // Snapshot space.
  ASSERT_EQ(Tool({"snapshotvolume -n=s1"}, &out), 0) << out;
  const ptree snap =
      Send(Req("get_snapshot_space", "\"version\": \"1\", \"snapshot_name\": \"s1\""));
  EXPECT_EQ(Get(snap, "block_size"), "4096");
  EXPECT_NE(Get(snap, "blocks_shared"), "<none>");
  EXPECT_NE(Get(snap, "total_blocks"), "<none>");
  EXPECT_TRUE(daemon_->WaitForLine("KOLMTOOL: " + root_ + ": snap: "));
  const ptree unknown =
      Send(Req("get_snapshot_space", "\"version\": \"1\", \"snapshot_name\": \"nosuch\""));
  EXPECT_NE(Get(unknown, "status_code"), "0");
  EXPECT_EQ(Get(unknown, "total_blocks"), "<none>");
}

TEST_F(ServerRpcProcessTest, RefusedTextsAndManyHostileRequests) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;  // prefix; empty: none checked
    // True only for the unknown request, which gets as far as the server; the proxy answers the
    // others itself, without "status_code" at the end.
    bool fromServer;
  };
  const Case cases[] = {
      {"not JSON", "this is not json", "Malformed json request", false},
      {"no request", "{\"rootmcs_uuid\": \"" + root_ + "\"}", "", false},
      {"a bad root", "{\"request\": \"getquota\", \"rootmcs_uuid\": \"nope\"}",
       "Invalid UUID value for rootmcs_uuid nope", false},
      {"an unknown request", Req("nosuch"), "Invalid request : nosuch", true},
      {"100 KB", Req("setxattr", "\"pad\": \"" + std::string(100 * 1000, 'x') + "\""), "", false},
      {"200 nested arrays",
       Req("getquota", "\"deep\": " + std::string(200, '[') + std::string(200, ']')),
       "Malformed json request", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ptree reply = Send(c.text, c.fromServer);
    EXPECT_NE(Get(reply, "status"), "<none>");
    EXPECT_NE(Get(reply, "status"), TSK_ReturnStatusToString(TSK_OK));
    if (!c.reason.empty()) {
      EXPECT_EQ(Get(reply, "reason").rfind(c.reason, 0), 0u) << Get(reply, "reason");
    }
  }

  EXPECT_NE(Get(Send(Req("getquota")), "quota"), "<none>");
  // Counted after the cases above, so descriptors the daemon opens once and keeps from its first
  // requests are in both counts.
  const int before = DaemonDescriptors();
  ASSERT_GT(before, 0);
  // A thousand requests of the fuzz corpus, round and round, from one
  // client process.
  std::vector<std::string> seeds;
  for (const auto& e :
       std::filesystem::directory_iterator(KOLM_SOURCE_DIR "/fuzz/corpus/server_rpc_fuzz")) {
    std::string text = ReadWholeFile(e.path().string());
    // The search goes on from the start of the inserted UUID. That ends, since hex digits and
    // dashes can never spell "ROOT".
    for (size_t at = text.find("ROOT"); at != std::string::npos; at = text.find("ROOT", at)) {
      text.replace(at, 4, root_);
    }
    seeds.push_back(text);
  }
  // The script takes the seed number modulo their count, which would be a division by zero without
  // seeds.
  ASSERT_FALSE(seeds.empty());
  const std::string list = dir_.path() + "/seeds";
  {
    std::ofstream f(list, std::ios::binary);
    for (const std::string& s : seeds) {
      // The length comes first because a seed may hold newlines itself: "hello" is written as "5",
      // a newline and the five bytes. The script reads the length up to the first newline and then
      // exactly that many bytes.
      f << s.size() << "\n" << s;
    }
  }
  // Every request has its own connection, read until the daemon closes it. A reply that is empty
  // or lacks the final 0x1E counts as bad; a refused connection raises an exception, so the
  // script's exit code is not 0.
  const std::string script =
      "import socket, sys\n"
      "data = open(sys.argv[2], 'rb').read()\n"
      "seeds = []\n"
      "while data:\n"
      "    n, _, data = data.partition(b'\\n')\n"
      "    seeds.append(data[:int(n)]); data = data[int(n):]\n"
      "bad = 0\n"
      "for i in range(1000):\n"
      "    s = socket.socket(socket.AF_UNIX)\n"
      "    s.connect(sys.argv[1])\n"
      "    s.sendall(seeds[i % len(seeds)] + b'\\x1e')\n"
      "    got = b''\n"
      "    while True:\n"
      "        chunk = s.recv(65536)\n"
      "        if not chunk: break\n"
      "        got += chunk\n"
      "    s.close()\n"
      "    if not got.endswith(b'\\x1e'): bad += 1\n"
      "print(bad)\n";
  std::string bad;
  ASSERT_EQ(RunShell("python3 -c " + ShellQuote(script) + " " +
                         ShellQuote(daemon_->socket() + "-rpc") + " " + ShellQuote(list),
                     &bad, false),
            0)
      << bad;
  EXPECT_EQ(bad, "0\n");
  EXPECT_NE(Get(Send(Req("getquota")), "quota"), "<none>");
  // The counts must be equal: one descriptor lost per request would leave a thousand more.
  EXPECT_EQ(DaemonDescriptors(), before);
}

}  // namespace
