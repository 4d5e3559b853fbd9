// Arbitrary text command lines through the manager's HandleCmd in daemon
// mode, on a scratch store that lives for the whole run (its state moves on
// from input to input). Each line of an input is one command. Whatever a
// line holds, the command ends with a status and the reply ends with the
// status line of that status; the server stays running, no command keeps
// its reference, and the next line still runs. Local files a command names
// land in a scratch directory inside the store's work directory (where a
// daemon takes them), the process's working directory. The server's
// background tasks are stopped.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "fuzz/fuzz_store.h"
#include "kolm/fsck/format.h"
#include "kolm/hostlib/platform.h"
#include "kolm/manager/manager.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/server.h"
#include "kolm/storage/backend_select.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/param.h"

namespace {

struct State {
  std::unique_ptr<KOLMManager> manager;
  std::unique_ptr<KOLMServer> server;
  KOLMParam param;
  KOLMPlatform platform;
  std::string top;
};

State* g = nullptr;

template <typename F>
void OnFiber(F fn) {
  KOLMFiber_CreateOn(1, std::move(fn), "cmd-fuzz")->Join();
}

void Fail(const char* what) {
  fprintf(stderr, "cmd_handle_fuzz: %s\n", what);
  abort();
}

void QuietLog(int, const char*) {}

void RemoveScratch() {
  if (g != nullptr) {
    KOLMFuzzRemoveTree(g->top);
  }
}

// A formatted store with one volume, started; the manager runs as a daemon.
void MakeStore() {
  char tmpl[] = "/tmp/kolm-cmd-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    Fail("mkdtemp");
  }
  g->top = tmpl;
  atexit(RemoveScratch);
  const std::string store = g->top + "/store";
  const std::string local = store + "/local";
  mkdir(store.c_str(), 0755);
  mkdir(local.c_str(), 0755);
  if (chdir(local.c_str()) != 0) {
    Fail("chdir");
  }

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
  OnFiber([&] {
    (void)g->manager->HandleCmd("createvolume -n=fuzz", false, nullptr);
    (void)g->manager->HandleCmd("pwd", false, nullptr);
  });
}

void RunLine(const std::string& line) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] { status = g->manager->HandleCmd(line, false, out); });
  fclose(out);
  char tail[128];
  snprintf(tail, sizeof tail, "Server command status: 0x%x -- %s\n", status,
           TSK_ReturnStatusToString(status));
  const size_t n = strlen(tail);
  const bool ended = size >= n && memcmp(text + size - n, tail, n) == 0;
  free(text);
  if (!ended) {
    Fail("a reply without its status line");
  }
  if (g->server->GetState() != KOLMServer::RUNNING || g->server->GetRefCount() != 0) {
    Fail("the server lost its state or a reference");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g = new State;
  if (getenv("KOLM_CMD_FUZZ_VERBOSE") == nullptr) {
    Log_InitWithCustomInt(QuietLog);
  }
  if (!KOLMFiber_Init(8, false, true, false)) {
    Fail("fiber runtime");
  }
  MakeStore();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A few lines per input keep a run's commands short.
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (int lines = 0; lines < 8 && start <= input.size(); lines++) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) {
      end = input.size();
    }
    RunLine(input.substr(start, end - start));
    start = end + 1;
  }
  // The next command still runs.
  RunLine("pwd");
  return 0;
}
