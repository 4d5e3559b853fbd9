// kolmfs: mounts a store through the 9P client module on FUSE.
//   kolmfs HOST:PORT ANAME MOUNTPOINT [-f] [-d] [-o FUSE-OPTIONS]
//          [--label NAME] [--log FILE]
// Loads the module, mounts through its "mount" node and serves the mount
// until it is unmounted (fusermount3 -u) or a SIGTERM comes; then evicts
// every node, unmounts through the "umount" node and unloads. Exit 0 after
// an unmount, 1 when the mount fails, 2 for a usage error. Without -f it
// goes to the background once mounted. With --log every line goes to the
// file; standard error then gets only usage errors and, when the mount
// fails, the lines of the attempt.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm9p/fs_ops.h"
#include "kolm9p/fuse/fuse_switch.h"
#include "kolm9p/module.h"

namespace {

struct Args {
  std::string host;
  int64_t port = 0;
  std::string aname;
  std::string mountPoint;
  bool foreground = false;
  bool frames = false;
  std::string fuseOptions;
  std::string label;
  std::string logFile;
};

int logFd = -1;
bool logToStderr = true;
// With a log file: the lines of the mount attempt, kept for standard error
// in case it fails.
std::mutex attemptMutex;
bool keepAttempt = false;
std::string attemptLines;

void Output(int, const char* message) {
  size_t length = std::strlen(message);
  if (logFd >= 0 && write(logFd, message, length) < 0) {
    logFd = -1;
  }
  if (logToStderr && write(STDERR_FILENO, message, length) < 0) {
    logToStderr = false;
  }
  std::lock_guard<std::mutex> hold(attemptMutex);
  if (keepAttempt) {
    attemptLines.append(message, length);
  }
}

void KeepAttempt(bool keep) {
  std::lock_guard<std::mutex> hold(attemptMutex);
  keepAttempt = keep;
  attemptLines.clear();
}

// The kept lines of a failed attempt, to standard error when the log file
// has taken them from there.
void ShowFailedAttempt() {
  std::string lines;
  {
    std::lock_guard<std::mutex> hold(attemptMutex);
    keepAttempt = false;
    lines.swap(attemptLines);
  }
  if (!logToStderr && !lines.empty() && write(STDERR_FILENO, lines.data(), lines.size()) < 0) {
    // Nothing is left to report it to.
  }
}

int Usage(const char* why) {
  if (why != nullptr) {
    std::fprintf(stderr, "kolmfs: %s\n", why);
  }
  std::fprintf(stderr,
               "usage: kolmfs HOST:PORT ANAME MOUNTPOINT [-f] [-d] [-o FUSE-OPTIONS] "
               "[--label NAME] [--log FILE]\n");
  return 2;
}

// 0 when read; else the exit code of a usage error.
int Parse(int argc, char** argv, Args* args) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        return false;
      }
      *out = argv[++i];
      return true;
    };
    if (a == "-f") {
      args->foreground = true;
    } else if (a == "-d") {
      args->frames = true;
    } else if (a == "-o") {
      std::string o;
      if (!value(&o)) {
        return Usage("-o needs its options");
      }
      args->fuseOptions += (args->fuseOptions.empty() ? "" : ",") + o;
    } else if (a == "--label") {
      if (!value(&args->label) || args->label.empty()) {
        return Usage("--label needs a name");
      }
    } else if (a == "--log") {
      if (!value(&args->logFile)) {
        return Usage("--log needs a file");
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage(("unknown option " + a).c_str());
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 3) {
    return Usage("HOST:PORT, ANAME and MOUNTPOINT expected");
  }
  const std::string& endpoint = positional[0];
  size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == endpoint.size()) {
    return Usage(("HOST:PORT expected, not '" + endpoint + "'").c_str());
  }
  args->host = endpoint.substr(0, colon);
  std::string port = endpoint.substr(colon + 1);
  if (port.size() > 18 || port.find_first_not_of("0123456789") != std::string::npos) {
    return Usage(("bad port '" + port + "'").c_str());
  }
  args->port = std::strtoll(port.c_str(), nullptr, 10);
  args->aname = positional[1];
  args->mountPoint = positional[2];
  // Absolute: the background server works from "/".
  char* real = realpath(args->mountPoint.c_str(), nullptr);
  if (real != nullptr) {
    args->mountPoint = real;
    std::free(real);
  }
  if (args->label.empty()) {
    std::string base = args->mountPoint;
    while (base.size() > 1 && base.back() == '/') {
      base.pop_back();
    }
    size_t slash = base.rfind('/');
    args->label = slash == std::string::npos ? base : base.substr(slash + 1);
    if (args->label.empty()) {
      args->label = "kolmfs";
    }
  }
  return 0;
}

JEK_Param Str(const std::string& s) {
  JEK_Param p{};
  p.type = JEK_PARAM_STRING;
  p.stringValue = s.c_str();
  return p;
}

JEK_Param Int(int64_t v) {
  JEK_Param p{};
  p.type = JEK_PARAM_INT;
  p.intValue = v;
  return p;
}

// Tells the waiting parent the outcome of the mount (once).
void Report(int* fd, char code) {
  if (*fd >= 0) {
    if (write(*fd, &code, 1) < 0) {
      // The parent is gone; nothing waits for the answer.
    }
    close(*fd);
    *fd = -1;
  }
}

// Standard input, output and error to /dev/null.
void Detach() {
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) {
      close(null);
    }
  }
  logToStderr = false;
  if (chdir("/") != 0) {
    // The mount does not depend on the working directory.
  }
}

int Serve(const Args& args, int reportFd) {
  if (!args.logFile.empty()) {
    logFd = open(args.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) {
      std::fprintf(stderr, "kolmfs: cannot open log %s: %s\n", args.logFile.c_str(),
                   std::strerror(errno));
      Report(&reportFd, 1);
      return 1;
    }
    logToStderr = false;
  }
  Log_InitWithCustomInt(Output);
  if (init_module() != 0) {
    std::fprintf(stderr, "kolmfs: the 9P client module failed to load\n");
    Report(&reportFd, 1);
    return 1;
  }
  if (args.frames) {
    tsk_LogSetCurrentLogLevel(kolm9p.logHandle, 1);
  }
  int code = 0;
  {
    KOLMFuseSwitch sw({args.mountPoint, args.fuseOptions, false});
    JEK_ParamList params{};
    for (const JEK_Param& p : {Str(args.host), Int(args.port), Str(args.aname), Str(args.label)}) {
      params.params[params.count++] = p;
    }
    KeepAttempt(true);
    TSK_ReturnStatus status = kolm9pVSINodes[0].set(&kolm9pVSINodes[0], 0, &params);
    if (status != TSK_OK || !sw.Mounted()) {
      Warning("kolmfs: mounting %s from %s:%ld on %s failed: %s\n", args.aname.c_str(),
              args.host.c_str(), static_cast<long>(args.port), args.mountPoint.c_str(),
              tsk_StatusToString(status));
      ShowFailedAttempt();
      sw.EndSession();
      cleanup_module();
      Log_Exit();
      Report(&reportFd, 1);
      return 1;
    }
    KeepAttempt(false);
    Log("kolmfs: %s mounted on %s as '%s'\n", args.aname.c_str(), args.mountPoint.c_str(),
        args.label.c_str());
    if (!args.foreground) {
      Detach();
    }
    Report(&reportFd, 0);

    int rc = sw.Run();
    if (rc != 0) {
      Warning("kolmfs: the FUSE loop ended: %s\n", std::strerror(-rc));
    }
    // The kernel holds no node once the session is gone.
    sw.EndSession();
    sw.EvictAll();
    JEK_ParamList umount{};
    umount.params[umount.count++] = Str(args.label);
    status = kolm9pVSINodes[1].set(&kolm9pVSINodes[1], 0, &umount);
    if (status != TSK_OK) {
      Warning("kolmfs: unmounting '%s' failed: %s\n", args.label.c_str(),
              tsk_StatusToString(status));
      code = 1;
    } else {
      Log("kolmfs: '%s' unmounted\n", args.label.c_str());
    }
  }
  cleanup_module();
  Log_Exit();
  if (logFd >= 0) {
    close(logFd);
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  int usage = Parse(argc, argv, &args);
  if (usage != 0) {
    return usage;
  }
  if (args.foreground) {
    return Serve(args, -1);
  }
  // The module's threads do not survive a fork: the child is the server
  // from the start, and the parent waits for the outcome of its mount.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "kolmfs: pipe: %s\n", std::strerror(errno));
    return 1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "kolmfs: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (pid == 0) {
    close(fds[0]);
    setsid();
    return Serve(args, fds[1]);
  }
  close(fds[1]);
  char code = 1;
  ssize_t n;
  do {
    n = read(fds[0], &code, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? code : 1;
}
