/*
 * Starts the process, runs the manager on a fiber and turns the outcome into an exit code.
 * KOLMManagerMain settles the arguments and signals, opens the log and starts the fiber runtime,
 * in that order, then runs the fiber loop on the calling thread. Body, on the main fiber, takes
 * the manager through its life and ends by asking the loop to stop. The result travels back
 * through gExitCode, which is read only after the loop has returned.
 */
#include "kolm/manager/manager_main.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/manager/manager.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/log_setup.h"

namespace {

int gExitCode = 0;

// KOLMManagerMain adds --daemon for kolmd only when none of these is present.
bool IsRoleOption(const char* a) {
  return strcmp(a, "--daemon") == 0 || strcmp(a, "--serveronly") == 0 ||
         strcmp(a, "--proxyonly") == 0;
}

// The log identity (the last role option wins) and the -l/--log path.
void ScanForLog(int argc, char** argv, std::string* ident, std::string* logPath) {
  *ident = "kolmtool";
  // Runs ahead of the manager's own parsing because the log is opened first. It accepts "-l x",
  // "--log x", "--log=x" and "-lx"; a later path replaces an earlier one, and a final -l or --log
  // without a value is passed over.
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (strcmp(a, "--daemon") == 0) {
      *ident = "kolmd";
    } else if (strcmp(a, "--serveronly") == 0) {
      *ident = "kolmd-server";
    } else if (strcmp(a, "--proxyonly") == 0) {
      *ident = "kolmd-proxy";
    } else if ((strcmp(a, "-l") == 0 || strcmp(a, "--log") == 0) && i + 1 < argc) {
      *logPath = argv[++i];
    } else if (strncmp(a, "--log=", 6) == 0) {
      *logPath = a + 6;
    } else if (strncmp(a, "-l", 2) == 0 && a[2] != '\0') {
      *logPath = a + 2;
    }
  }
}

// Failed arguments skip both Init and Exit, whereas a failed Init is still followed by Exit. The
// manager is deleted before the loop is told to stop, so its destructor runs while the fiber
// runtime is up.
void Body(int argc, char** argv, bool daemon) {
  auto* manager = new KOLMManager();
  manager->daemonProgram = daemon;
  TSK_ReturnStatus status = manager->GetArgs(argc, argv);
  if (status != TSK_OK) {
    gExitCode = 1;
  } else if (!manager->ExitRequested()) {  // --help ends before Init
    status = manager->Init();
    if (status != TSK_OK) {
      gExitCode = 1;
    } else if (manager->IsDaemon()) {
      manager->WaitForExit();
    } else if (manager->HandleCmds() != TSK_OK) {
      gExitCode = 1;
    }
    manager->Exit();
  }
  delete manager;
  fflush(stdout);
  KOLMFiber_RequestExit();
}

}  // namespace

int KOLMManagerMain(int argc, char** argv, bool daemon) {
  // A copy, so that an option can be inserted without touching the caller's array.
  std::vector<char*> args(argv, argv + argc);
  static char daemonOption[] = "--daemon";
  if (daemon) {
    bool role = false;
    for (int i = 1; i < argc; i++) {
      role = role || IsRoleOption(argv[i]);
    }
    if (!role) {
      // Goes right after the program name: "kolmd -l x" becomes "kolmd --daemon -l x".
      args.insert(args.begin() + 1, daemonOption);
    }
  }
  // Keeps the convention that argv ends in a null pointer; `n` leaves it out of the count. No
  // element may be added after this, since `v` points into the vector's storage.
  args.push_back(nullptr);
  const int n = static_cast<int>(args.size()) - 1;
  char** v = args.data();

  // The exit signals wait until the manager's handler is in place; every
  // thread the runtime starts inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection closed by its peer then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  std::string ident;
  std::string logPath;
  ScanForLog(n, v, &ident, &logPath);
  if (KOLMLog_Init(ident.c_str(), logPath, false) != TSK_OK) {
    fprintf(stderr, "%s: cannot open the log '%s'\n", ident.c_str(), logPath.c_str());
    return 1;
  }
  if (KOLMBackendEarlyInit(n, v) != TSK_OK) {
    fprintf(stderr, "%s: the fiber runtime did not start\n", ident.c_str());
    KOLMLog_Exit();
    return 1;
  }
  // The fiber uses `v`, which stays valid because `args` lives in this frame until the loop below
  // has returned.
  KOLMFiber_CreateOn(0, [n, v, daemon] { Body(n, v, daemon); }, "main", true);
  KOLMFiber_RunLoop();
  KOLMBackendLateExit();
  KOLMLog_Exit();
  return gExitCode;
}
