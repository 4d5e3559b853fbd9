// Arbitrary text as one JSON RPC request through KOLMServer::HandleRpc, on
// a scratch store made once: a volume with small files, a directory, a file
// with attributes and a snapshot (its state moves on from input to input).
// Whatever the text, the reply is one JSON object ending in 0x1E whose last
// member is "status_code" with the returned status, it fits one RRPC, and
// the server keeps running without a reference left. An input that starts
// with '{' is sent as it is; any other is also sent with this store's root
// filled into a request of the command its first byte picks, so that the
// commands themselves see the bytes. The server's background tasks are
// stopped.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "fuzz/fuzz_store.h"
#include "kolm/fsck/format.h"
#include "kolm/hostlib/platform.h"
#include "kolm/manager/manager.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/server.h"
#include "kolm/storage/backend_select.h"
#include "kolm/storage/param.h"

namespace {

struct State {
  std::unique_ptr<KOLMManager> manager;
  std::unique_ptr<KOLMServer> server;
  KOLMParam param;
  KOLMPlatform platform;
  std::string top;
  std::string root;
};

State* g = nullptr;

template <typename F>
void OnFiber(F fn) {
  KOLMFiber_CreateOn(1, std::move(fn), "rpc-fuzz")->Join();
}

void Fail(const char* what, const std::string& reply = "") {
  fprintf(stderr, "server_rpc_fuzz: %s\n%s\n", what, reply.c_str());
  abort();
}

void QuietLog(int, const char*) {}

void RemoveScratch() {
  if (g != nullptr) {
    KOLMFuzzRemoveTree(g->top);
  }
}

void MakeStore() {
  char tmpl[] = "/tmp/kolm-rpc-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    Fail("mkdtemp");
  }
  g->top = tmpl;
  atexit(RemoveScratch);
  const std::string store = g->top + "/store";
  mkdir(store.c_str(), 0755);

  TSK_ReturnStatus status =
      KOLMFuzzStartManager(&g->manager, &g->platform, [](auto fn) { OnFiber(std::move(fn)); });
  if (status != TSK_OK) {
    Fail("manager");
  }
  KOLMFuzzStoreParam(store, &g->param);
  const char* what = "";
  if (KOLMFuzzServeNewStore(
          g->manager.get(), &g->platform, g->param, [](auto fn) { OnFiber(std::move(fn)); },
          &g->server, &what) != TSK_OK) {
    Fail(what);
  }
  g->root = KOLMUUIDToString(g->server->GetUUID());
  OnFiber([&] {
    for (const char* line :
         {"createvolume -n=fuzz", "pwd", "mkdir d", "touch f", "write -inputStr=abc f",
          "setxattr -name=user.a -val=1 f", "setxattr -name=user.b.c -val=2 f", "cd d", "touch a",
          "write -inputStr=small a", "touch b", "cd ..", "snapshotvolume -n=s1"}) {
      (void)g->manager->HandleCmd(line, false, nullptr);
    }
  });
}

void Check(const std::string& request) {
  std::string reply;
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] { status = g->server->HandleRpc(request, &reply); });
  if (reply.empty() || reply.back() != '\x1e' || reply.find('\x1e') != reply.size() - 1) {
    Fail("a reply without its one closing 0x1E", reply);
  }
  if (reply.size() > KOLMServer::kRpcReplyRoom) {
    Fail("a reply larger than one RRPC", reply);
  }
  boost::property_tree::ptree tree;
  try {
    std::istringstream in(reply.substr(0, reply.size() - 1));
    boost::property_tree::read_json(in, tree);
  } catch (const std::exception& e) {
    Fail("a reply that does not parse", reply);
  }
  if (tree.empty() || tree.back().first != "status_code" ||
      tree.back().second.data() != std::to_string(status)) {
    Fail("a reply whose last member is not the status", reply);
  }
  if (g->server->GetState() != KOLMServer::RUNNING || g->server->GetRefCount() != 0) {
    Fail("the server lost its state or a reference", reply);
  }
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g = new State;
  if (getenv("KOLM_RPC_FUZZ_VERBOSE") == nullptr) {
    Log_InitWithCustomInt(QuietLog);
  }
  if (!KOLMFiber_Init(8, false, true, false)) {
    Fail("fiber runtime");
  }
  MakeStore();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // A literal "ROOT" in an input stands for this store's root.
  std::string text = input;
  for (size_t at = text.find("ROOT"); at != std::string::npos; at = text.find("ROOT", at)) {
    text.replace(at, 4, g->root);
    at += g->root.size();
  }
  Check(text);
  if (!input.empty() && input[0] != '{') {
    static const char* const kNames[] = {
        "getvolstat",        "getvolstatv2", "setquota", "getquota", "get_zarn_object_list",
        "get_space_stats",   "listxattr",    "setxattr", "delxattr", "listsmallfile",
        "get_snapshot_space"};
    const std::string name = kNames[static_cast<unsigned char>(input[0]) % 11];
    const std::string rest = input.substr(1);
    // The rest as every member's value, or as members of their own.
    Check("{\"request\": \"" + name + "\", \"rootmcs_uuid\": \"" + g->root +
          "\", \"version\": \"1\", \"quota\": " + Quoted(rest) +
          ", \"file_path\": " + Quoted(rest) + ", \"dir_path\": " + Quoted(rest) +
          ", \"snapshot_name\": " + Quoted(rest) + ", \"offset\": " + Quoted(rest) +
          ", \"xattr_list\": [" + Quoted(rest) + "]}");
    Check("{\"request\": \"" + name + "\", \"rootmcs_uuid\": \"" + g->root + "\", " + rest + "}");
  }
  return 0;
}
