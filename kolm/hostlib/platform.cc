#include "kolm/hostlib/platform.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "kolm/hostlib/object_lib.h"
#include "kolm/hostlib/trace_writer.h"
#include "kolm/platform/file_util.h"
#include "kolm/platform/hostinfo.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/rwlock.h"

namespace {

constexpr rlim_t kMinOpenFiles = 0x4000;  // 16384
// The trace library's first argument: MiB of records it may hold in memory.
constexpr unsigned kTraceQueueMiB = 8;

// The process's one trace writer. Tracers hold the lock shared only while
// they queue a record, so TraceExit never frees a writer under them. The lock
// is never destroyed: a tracer may still run while the process ends.
KOLMRWLock& gTraceLock = *new KOLMRWLock;
KOLMTraceWriter* gTraceWriter = nullptr;  // guarded by gTraceLock

TSK_ReturnStatus GetLimit(int resource, const char* name, struct rlimit* limit) {
  if (getrlimit(resource, limit) != 0) {
    int err = errno;
    Log("BACKEND: Failed to get rlimit(%s): %s\n", name, Err_Errno2String(err));
    return TSK_FAILURE;
  }
  return TSK_OK;
}

TSK_ReturnStatus SetLimit(int resource, const char* name, const struct rlimit& limit) {
  Log("BACKEND: rlimit(%s): %lu / %lu\n", name, static_cast<unsigned long>(limit.rlim_cur),
      static_cast<unsigned long>(limit.rlim_max));
  if (setrlimit(resource, &limit) != 0) {
    int err = errno;
    Log("BACKEND: Failed to set rlimit(%s) at %lu: %s\n", name,
        static_cast<unsigned long>(limit.rlim_max), Err_Errno2String(err));
    return TSK_FAILURE;
  }
  return TSK_OK;
}

// Soft limit up to the hard limit, which any process may do.
TSK_ReturnStatus RaiseToHard(int resource, const char* name) {
  struct rlimit limit;
  TSK_ReturnStatus status = GetLimit(resource, name, &limit);
  if (status != TSK_OK) {
    return status;
  }
  limit.rlim_cur = limit.rlim_max;
  return SetLimit(resource, name, limit);
}

// Blocks SIGTERM and SIGINT for a scope and then restores the mask exactly:
// the caller may be a helper thread that must keep them blocked.
class ScopedTermSignalsBlocked {
 public:
  ScopedTermSignalsBlocked() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    error_ = pthread_sigmask(SIG_BLOCK, &block, &old_);
    if (error_ != 0) {
      Warning("KOLMUTL: pthread_sigmask with BLOCK, failed: %s\n", Err_Errno2String(error_));
    }
  }
  ~ScopedTermSignalsBlocked() {
    if (error_ == 0) {
      int err = pthread_sigmask(SIG_SETMASK, &old_, nullptr);
      if (err != 0) {
        Warning("KOLMUTL: pthread_sigmask with UNBLOCK, failed: %s\n", Err_Errno2String(err));
      }
    }
  }
  ScopedTermSignalsBlocked(const ScopedTermSignalsBlocked&) = delete;
  ScopedTermSignalsBlocked& operator=(const ScopedTermSignalsBlocked&) = delete;

  int error() const { return error_; }

 private:
  sigset_t old_;
  int error_;
};

// 9P message type -> trace level; RLERROR (7) is decided by its request.
constexpr uint8_t kP9RLError = 7;
constexpr uint8_t kP9TXattrWalk = 30;
constexpr uint8_t kP9TWalkX = 86;
constexpr unsigned kP9LastType = 133;

struct LevelRange {
  uint8_t first;
  uint8_t last;
  uint8_t level;
};

// Everything not listed here is level 3.
constexpr LevelRange kTraceLevelRanges[] = {
    {6, 6, 2},   {24, 27, 4}, {30, 33, 4},   {40, 41, 4},   {52, 55, 2},
    {70, 71, 2}, {80, 85, 2}, {86, 87, 4},   {90, 91, 2},   {92, 93, 4},
    {94, 95, 2}, {96, 99, 4}, {100, 109, 2}, {116, 120, 4}, {132, 133, 4},
};

constexpr std::array<uint8_t, kP9LastType + 1> MakeTraceLevels() {
  std::array<uint8_t, kP9LastType + 1> levels{};
  for (uint8_t& level : levels) {
    level = 3;
  }
  for (const LevelRange& r : kTraceLevelRanges) {
    for (unsigned t = r.first; t <= r.last; t++) {
      levels[t] = r.level;
    }
  }
  return levels;
}

constexpr std::array<uint8_t, kP9LastType + 1> kTraceLevels = MakeTraceLevels();

}  // namespace

TSK_ReturnStatus KOLMPlatform::Init(const KOLMPlatformOptions& options) {
  Panic_SetPanicMsgPost(nullptr);
  onHost = HostType_OSIsTSK();
  useODirect = options.useODirect;

  mallocStatFiber = KOLMFiber_CreateOn(
      -1, [this] { PrintMallocStats(); }, "malloc-stat");

  TSK_ReturnStatus status = KOLMMemInit();
  if (status != TSK_OK) {
    return status;
  }
  // zlib's crc32 (Crc32_Compute) needs no table set-up.

  status = SetResourceLimits();
  if (status != TSK_OK) {
    return status;
  }

  status = PrepareFileStore(options.workDir);
  if (status != TSK_OK || !onHost) {
    return status;
  }
  // The cluster object library's stand-in keeps its objects in the stores'
  // directory.
  const std::string& objects = options.storeDir.empty() ? options.workDir : options.storeDir;
  const PondoError error = Pondo_Init(objects.c_str());
  if (!PondoIsOK(error)) {
    Warning("BACKEND: Failed to set up the object library: %s\n", Pondo_Err2String(error));
    return TSK_IO_ERROR;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMPlatform::PrepareFileStore(const std::string& dir) {
  if (useODirect) {
    Warning("BACKEND: Using O_DIRECT.\n");
  }
  Log("BACKEND: Using file store at '%s'\n", dir.c_str());
  int err = File_CreateDirectory(dir.c_str());
  if (err != 0 && err != EEXIST) {
    Log("BACKEND: Failed to create dir '%s': %s.\n", dir.c_str(), Err_Errno2String(err));
    return KOLMWrapErrno(err);
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Warning("BACKEND: Path '%s' does not exist or isn't a directory.\n", dir.c_str());
    return TSK_BAD_PARAM;
  }
  return TSK_OK;
}

void KOLMPlatform::Exit() {
  if (onHost) {
    Pondo_Exit();
  }
  {
    // The flag, not only the signal: a fiber between two waits would miss a
    // bare signal and sleep out its whole interval.
    KOLMMutexGuard g(mutex);
    statsStop_ = true;
    cond.Signal(&mutex);
  }
  if (mallocStatFiber != nullptr) {
    Log("BACKEND: Joining malloc stats fiber\n");
    mallocStatFiber->Join();
    mallocStatFiber = nullptr;
  }
  KOLMMemExit();
}

void KOLMPlatform::RequestExit() {
  exitRequested = true;
  KOLMFiber_RequestExit();
}

void KOLMPlatform::WaitForExit() { KOLMFiber_WaitForExit(); }

void KOLMPlatform::PrintMallocStats() {
  while (!exitRequested) {
    // mallinfo2: the int fields of mallinfo wrap above 2 GiB.
    struct mallinfo2 mi = KOLMMallInfo();
    Log("MALLOC_STATS: total=%.1f MB -- arena=%zu ordblks=%zu smblks=%zu hblks=%zu hblkhd=%zu "
        "fsmblks=%zu uordblks=%zu fordblks=%zu keepcost=%zu\n",
        static_cast<double>(mi.hblkhd + mi.uordblks) / 1048576, mi.arena, mi.ordblks, mi.smblks,
        mi.hblks, mi.hblkhd, mi.fsmblks, mi.uordblks, mi.fordblks, mi.keepcost);
    bool stop;
    {
      KOLMMutexGuard g(mutex);
      if (!statsStop_) {
        cond.WaitForMSec(&mutex, KOLMMallocStatIntervalMs);
      }
      stop = statsStop_;
    }
    if (stop) {
      Log("BACKEND: MallocStats fiber is exiting\n");
      return;
    }
  }
}

TSK_ReturnStatus KOLMPlatform::SetResourceLimits() {
  TSK_ReturnStatus status = RaiseToHard(RLIMIT_NPROC, "NPROC");
  if (status != TSK_OK) {
    return status;
  }

  // At least 16384 open files where the hard limit allows it; a larger soft
  // limit stays, and the hard limit is never touched, since an unprivileged
  // process could not raise it again.
  struct rlimit files;
  status = GetLimit(RLIMIT_NOFILE, "NOFILE", &files);
  if (status != TSK_OK) {
    return status;
  }
  files.rlim_cur = std::min(files.rlim_max, std::max(files.rlim_cur, kMinOpenFiles));
  // Fewer open files is no reason to refuse to start; the line says why.
  SetLimit(RLIMIT_NOFILE, "NOFILE", files);

  status = RaiseToHard(RLIMIT_CORE, "CORE");
  if (status != TSK_OK) {
    return status;
  }

  struct rlimit stack;
  status = GetLimit(RLIMIT_STACK, "STACK", &stack);
  if (status != TSK_OK) {
    return status;
  }
  Log("BACKEND: rlimit(STACK): %lu / %lu\n", static_cast<unsigned long>(stack.rlim_cur),
      static_cast<unsigned long>(stack.rlim_max));
  return TSK_OK;
}

TSK_ReturnStatus KOLMPlatform::Unmap(KOLMObjHandleStruct* handle, const ZARNUUID& object,
                                     const KOLMUnmapBatchFn& unmapBatch,
                                     std::vector<KOLMExtent> extents) {
  std::vector<std::vector<KOLMExtent>> batches;
  MergeAndBreakUnmapExtent(extents, KOLMMaxUnmapSize, batches);
  TSK_ReturnStatus last = TSK_OK;
  for (const std::vector<KOLMExtent>& batch : batches) {
    TSK_ReturnStatus status = unmapBatch(handle, object, batch);
    if (status != TSK_OK) {
      last = status;
    }
  }
  return last;
}

TSK_ReturnStatus KOLMPlatform::SetTraceLevel(int level) {
  if (static_cast<unsigned>(level) > KOLMMaxTraceLevel) {
    return TSK_BAD_PARAM;
  }
  traceLevel = level;
  return TSK_OK;
}

std::string KOLMPlatform::TraceDir(const KOLMPlatformOptions& options) {
  if (!options.traceDir.empty()) {
    return options.traceDir;
  }
  return HostType_OSIsTSK() ? "/var/log/zarntraces" : "/tmp";
}

std::string KOLMPlatform::TraceFileBase(const KOLMPlatformOptions& options) {
  std::string base = TraceDir(options) + "/zarntracesKOLM";
  if (options.daemon) {
    if (options.serverRole && options.proxyRole) {
      base += "Daemon";
    } else if (options.proxyRole) {
      base += "Proxy";
    } else if (options.serverRole) {
      base += "Server";
    }
  }
  return base;
}

TSK_ReturnStatus KOLMPlatform::TraceInit(const KOLMPlatformOptions& options, unsigned maxFiles,
                                         unsigned maxFileSize) {
  KOLMWriteGuard g(gTraceLock);
  if (traceEnabled) {
    return TSK_OK;
  }
  const std::string dir = TraceDir(options);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    Log("KOLMTRACE: Failed to find trace volume '%s'\n", dir.c_str());
    return TSK_NOT_FOUND;
  }
  // The writer thread inherits the mask in force at its creation. The guard
  // restores the mask on every path, failures included.
  ScopedTermSignalsBlocked blocked;
  if (blocked.error() != 0) {
    return KOLMWrapErrno(blocked.error());
  }
  const std::string base = TraceFileBase(options);
  KOLMTraceWriter* writer =
      TraceLogThread_Create(kTraceQueueMiB, maxFiles, maxFileSize, base.c_str());
  if (writer == nullptr) {
    Log("KOLMTRACE: Failed to create KOLM tracing thread.\n");
    return TSK_NO_MEMORY;
  }
  if (TraceLogThread_Start(writer) != TSK_OK) {
    Log("KOLMTRACE: Failed to start KOLM tracing thread.\n");
    TraceLogThread_Destroy(writer);
    return TSK_FAILURE;
  }
  Log("KOLMTRACE: Initialized KOLM tracing (maxFiles=%u, maxFileSize=%u).\n", maxFiles,
      maxFileSize);
  gTraceWriter = writer;
  traceEnabled = true;
  return TSK_OK;
}

void KOLMPlatform::TraceExit() {
  KOLMTraceWriter* writer;
  {
    KOLMWriteGuard g(gTraceLock);
    writer = gTraceWriter;
    gTraceWriter = nullptr;
    traceEnabled = false;
  }
  // Stopping writes what is queued; no tracer can reach the writer any more.
  TraceLogThread_Destroy(writer);
}

void KOLMPlatform::TraceFlush() {
  KOLMReadGuard g(gTraceLock);
  if (gTraceWriter != nullptr) {
    TraceLogThreadFlush(gTraceWriter);
  }
}

bool KOLMPlatform::TraceRecord(uint16_t traceClass, const void* payload, size_t length) {
  KOLMReadGuard g(gTraceLock);
  return gTraceWriter != nullptr && gTraceWriter->Append(traceClass, payload, length);
}

int KOLMP9CmdToTraceLevel(uint8_t type, uint8_t requestType, int error) {
  if (type == kP9RLError) {
    // Missing attributes and names are routine answers, not worth level 2.
    if ((requestType == kP9TXattrWalk && error == ENODATA) ||
        (requestType == kP9TWalkX && error == ENOENT)) {
      return 4;
    }
    return 2;
  }
  return type <= kP9LastType ? kTraceLevels[type] : 3;
}
