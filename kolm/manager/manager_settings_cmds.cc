// The manager's settings and diagnostic commands.

#include <fcntl.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kolm/hostlib/platform.h"
#include "kolm/manager/controller.h"
#include "kolm/manager/ctrl_conn.h"
#include "kolm/manager/manager.h"
#include "kolm/p9/p9_gux_context.h"
#include "kolm/p9/p9_server.h"
#include "kolm/platform/log.h"
#include "kolm/platform/log_level.h"
#include "kolm/proxy/proxy.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/runtime/util.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/server.h"

namespace {

// Bytes of the context id that precede the descriptor, and how long they may take.
constexpr size_t kCrossFdIdBytes = 11;
constexpr int kCrossFdIdTimeoutMs = 5000;

// Reads exactly `n` bytes within the time-out, in fiber sleeps. 0, or an errno.
int RecvExact(int fd, char* buf, size_t n, int timeoutMs) {
  // The time-out becomes nanoseconds: 5000 ms gives 5,000,000,000, which a 32-bit int cannot hold,
  // hence the widening before the multiplication.
  const KOLMClock::time_point deadline =
      KOLMGetTimeSteady() + static_cast<int64_t>(timeoutMs) * 1000000;
  size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, buf + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    // The peer closed before all `n` bytes came. recv sets no errno for that, so one is supplied.
    if (r == 0) {
      return ECONNRESET;
    }
    if (errno != EAGAIN && errno != EINTR) {
      return errno;
    }
    if (KOLMGetTimeSteady() >= deadline) {
      return ETIMEDOUT;
    }
    // Yields to other fibers between polls; a blocking recv would hold up the thread they share.
    KOLMFiber_Usleep(1000);
  }
  return 0;
}

}  // namespace

bool KOLMManager::SetLogLevel(const std::string& module, uint64_t level) {
  Log("MNGR: Setting loglevel %9s to %lu\n", module.c_str(), static_cast<unsigned long>(level));
  if (module == "all") {
    // One recursive call per module name. The table must not hold "all" itself, or the recursion
    // would not end.
    for (const char* m : KOLMLogModules) {
      SetLogLevel(m, level);
    }
    return true;
  }
  // Clamped before narrowing: 3000000000 becomes 2147483647 instead of a negative level.
  const int l = level > INT32_MAX ? INT32_MAX : static_cast<int>(level);
  return LogLevel_Set("kolm", module.c_str(), l) != -1;
}

TSK_ReturnStatus KOLMManager::CmdSetLogLevel(FILE* out, KOLMArgs* args) {
  if (KOLMGetArgNonOptCount(args) != 2) {
    LogWithFile(out, "setloglevel requires 2 arguments.\n");
    return TSK_BAD_PARAM;
  }
  std::string module;
  uint64_t level = 0;
  KOLMGetArgStr(args, 0, "", &module);
  KOLMGetArgUInt64(args, 1, 0, &level);
  // Asked after the reads above, so that what is left over is what the command does not know.
  // Nothing has been changed yet if it refuses.
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  if (SetLogLevel(module, level)) {
    LogWithFile(out, "Loglevel of module '%s' is now %lu.\n", module.c_str(),
                static_cast<unsigned long>(level));
    return TSK_OK;
  }
  LogWithFile(out, "Failed to set loglevel '%s' at %lu\n", module.c_str(),
              static_cast<unsigned long>(level));
  return TSK_BAD_PARAM;
}

TSK_ReturnStatus KOLMManager::CmdSetTraceLevel(FILE* out, KOLMArgs* args) {
  if (KOLMGetArgNonOptCount(args) != 1) {
    LogWithFile(out, "settracelevel requires 1 arguments.\n");
    return TSK_BAD_PARAM;
  }
  uint64_t level = 0;
  KOLMGetArgUInt64(args, 0, 0, &level);
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  // The range is checked on the 64-bit value: 4294967296 cast to int first would become 0 and pass
  // as a valid level.
  const TSK_ReturnStatus status = level > static_cast<uint64_t>(KOLMMaxTraceLevel)
                                      ? TSK_BAD_PARAM
                                      : KOLMPlatform::SetTraceLevel(static_cast<int>(level));
  if (status != TSK_OK) {
    LogWithFile(out, "Invalid trace level. %d <= valid trace level <= %d.\n", 0,
                KOLMMaxTraceLevel);
  }
  // Printed after a refusal too, so the caller sees the level still in force.
  LogWithFile(out, "Trace level is now %d.\n", KOLMPlatform::traceLevel.load());
  return status;
}

TSK_ReturnStatus KOLMManager::CmdSetMtimeInterval(FILE* out, KOLMArgs* args) {
  // Without an argument this doubles as the query: the current interval is printed, though the
  // status is still TSK_BAD_PARAM.
  if (KOLMGetArgNonOptCount(args) != 1) {
    LogWithFile(out, "setmtimeinterval requires 1 argument, current mtime interval is %lu second(s)\n",
                static_cast<unsigned long>(params.mtimeInterval));
    return TSK_BAD_PARAM;
  }
  uint64_t seconds = 0;
  KOLMGetArgUInt64(args, 0, params.mtimeInterval, &seconds);
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  // Written to the manager's own parameters, which CmdFormat copies for each store it makes.
  params.mtimeInterval = seconds;
  LogWithFile(out, "The interval of mtime is now %lu second(s).\n",
              static_cast<unsigned long>(seconds));
  return TSK_OK;
}

// Until the controller exists: the feature upgrade of every server of the
// table, the last failure returned.
TSK_ReturnStatus KOLMManager::CmdEnableRefTreeLite(FILE* out, KOLMArgs* args) {
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  return controller->EnableRefTreeLite(out);
}

TSK_ReturnStatus KOLMManager::CmdMallInfo(FILE* out, KOLMArgs* args) {
  if (KOLMGetArgSize(args) > 1) {
    LogWithFile(out, "This command does not accept any arguments:\n");
    return TSK_BAD_PARAM;
  }
  const struct mallinfo2 mi = KOLMMallInfo();
  // The ten values are matched to the text by position alone, so a change to either list must be
  // made in both.
  LogWithFile(out,
              "KOLM Malloc Status:\nNon-mmapped space allocated (arena): %d (bytes)\nNumber of "
              "free chunks: %d\nNumber of free faskbin blocks: %d\nNumber of mmapped regions: "
              "%d\nSpace allocated in mmapped regions: %d (bytes)\nMaximum total allocated "
              "space: %d (bytes)\nSpace in freed fastbin blocks: %d (bytes)\nTotal allocated "
              "space: %d (bytes)\nTotal free space: %d (bytes)\nTop-most releasable space: %d "
              "(bytes)\n",
              static_cast<int>(mi.arena), static_cast<int>(mi.ordblks),
              static_cast<int>(mi.smblks), static_cast<int>(mi.hblks),
              static_cast<int>(mi.hblkhd), static_cast<int>(mi.usmblks),
              static_cast<int>(mi.fsmblks), static_cast<int>(mi.uordblks),
              static_cast<int>(mi.fordblks), static_cast<int>(mi.keepcost));
  return TSK_OK;
}

// Sets one flag per call and reports through the log, not to `out`. A missing -item reads as an
// empty string and ends in TSK_NOT_FOUND.
TSK_ReturnStatus KOLMManager::CmdEnableDebug(FILE* out, KOLMArgs* args) {
  std::string item;
  KOLMGetOptStr(args, "item", "", &item);
  if (item == "refcount") {
    params.debugInstrumentationA = true;
    Log("MNGR: enabled instrumentation for refcount\n");
    return TSK_OK;
  }
  if (item == "secondary") {
    params.debugInstrumentationB = true;
    Log("MNGR: enabled instrumentation for secondary\n");
    return TSK_OK;
  }
  Log("MNGR: no debug instrumentation  enabled\n");
  return TSK_NOT_FOUND;
}

// Takes a context id and then a descriptor from the socket the command came in on, and files the
// descriptor under that id. A new context enters the table only after its descriptor has arrived,
// so a failed receive leaves no half-made entry.
TSK_ReturnStatus KOLMManager::CmdCrossFd(FILE* out, KOLMArgs* args) {
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  if (out == nullptr) {
    return TSK_BAD_PARAM;
  }
  // A control connection's stream writes through a cookie; its socket is
  // kept beside it.
  int fd = KOLMControlNS::CtrlConnFdOfStream(out);
  if (fd < 0) {
    fd = fileno(out);
  }
  // The extra zero byte ends the string for strtol and for the warning below, even when all 11
  // bytes are digits.
  char text[kCrossFdIdBytes + 1] = {};
  // Not a byte more than the id may be read here: what follows on the socket is for
  // KOLMZCCrossFdRecv.
  const int err = RecvExact(fd, text, kCrossFdIdBytes, kCrossFdIdTimeoutMs);
  if (err != 0) {
    Warning("MNGR: Failed recv wexa id from gux: %s (%u)\n", strerror(err),
            static_cast<unsigned>(err));
    return KOLMWrapErrno(err);
  }
  // A context id is a non-zero number that fits 32 bits; padding after it
  // (spaces or NULs) is allowed.
  char* end = nullptr;
  // strtol reports overflow through errno but never clears it, so an older error would look like a
  // bad id.
  errno = 0;
  // Base 0 also accepts hex and octal: "0x2a" and seven NULs gives 42 with `end` at 4, and the
  // loop below then moves it to 11.
  const long parsed = strtol(text, &end, 0);
  while (end != nullptr && end < text + kCrossFdIdBytes && (*end == ' ' || *end == '\0')) {
    end++;
  }
  // `end` must have reached the full length: "12ab" stops at 2 and is refused. The digit test
  // rejects the leading blanks and signs that strtol itself would skip or accept.
  if (end != text + kCrossFdIdBytes || errno != 0 || parsed <= 0 || parsed > UINT32_MAX ||
      !isdigit(static_cast<unsigned char>(text[0]))) {
    Warning("MNGR: crossfd: '%s' is not a context id\n", text);
    return TSK_BAD_PARAM;
  }
  const uint32_t id = static_cast<uint32_t>(parsed);
  KOLMGuxContext* context = nullptr;
  std::unique_ptr<KOLMGuxContext> fresh;
  {
    // The lock covers the lookup only, not the receive, which waits on the peer. Another crossfd
    // can therefore add the same id meanwhile; the insertion at the end deals with that.
    KOLMMutexGuard guard(vmContextLock_);
    auto it = vmContexts_.find(id);
    if (it != vmContexts_.end()) {
      context = it->second.get();
    } else {
      fresh = std::make_unique<KOLMGuxContext>();
      context = fresh.get();
    }
  }
  const TSK_ReturnStatus status = context->KOLMZCCrossFdRecv(fd, id);
  if (status != TSK_OK) {
    return status;  // a fresh context goes with `fresh`
  }
  // The sending process, for its connections on the machines' Unix socket.
  struct ucred cred = {};
  socklen_t credLen = sizeof cred;
  // Missing credentials are no error; the process is then just not recorded. A later crossfd from
  // the same process replaces its id.
  const bool havePeer =
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) == 0 && cred.pid > 0;
  if (havePeer) {
    KOLMMutexGuard guard(vmContextLock_);
    vmProcessIds_[cred.pid] = id;
  }
  if (fresh != nullptr) {
    KOLMMutexGuard guard(vmContextLock_);
    // try_emplace leaves `fresh` untouched when the id is already present, which is why it can
    // still be used below.
    auto [it, inserted] = vmContexts_.try_emplace(id, std::move(fresh));
    if (!inserted) {
      // A concurrent crossfd recorded this id first, and connections may be
      // bound to that context: it takes the newer descriptor.
      const int dupFd = fcntl(fresh->GetCrossFd(), F_DUPFD_CLOEXEC, 0);
      if (dupFd < 0) {
        return KOLMWrapErrno(errno);
      }
      it->second->SetCrossFd(dupFd, id);
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMManager::CmdAddFaultInj(FILE* out, KOLMArgs* args) {
  Warning("fault injection disabled in non-debug build\n");
  return TSK_FAILURE;
}

TSK_ReturnStatus KOLMManager::CmdListFibers(FILE* out, KOLMArgs* args) {
  KOLMFiber_ListAll();
  return TSK_OK;
}

TSK_ReturnStatus KOLMManager::CmdDumpFids(FILE* out, KOLMArgs* args) {
  {
    // Held for the walk over the connections and released before the controller is called, so the
    // two are never nested here.
    KOLMMutexGuard guard(proxy->mutex);
    for (KOLMProxyConn& conn : proxy->conns) {
      conn.DumpFidDescs(out);
    }
  }
  controller->DumpFidInfo(out);
  return TSK_OK;
}
