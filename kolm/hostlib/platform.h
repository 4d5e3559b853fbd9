// KOLMPlatform: prepares the process for the storage code (allocator
// statistics, zero buffer, resource limits, the file store directory) and
// undoes it at exit; also the exit request, unmap batching, the trace level
// and the process's trace writer. The process manager owns the one instance;
// Init and Exit run once on its start-up and shutdown path, the statics are
// safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/util.h"

class KOLMFiber;
struct KOLMObjHandleStruct;
struct ZARNUUID;

// Largest extent list handed to one back-end unmap call: 2 GiB minus 2 MiB.
constexpr uint64_t KOLMMaxUnmapSize = 0x7fe00000;
constexpr int KOLMMallocStatIntervalMs = 600000;
constexpr int KOLMMaxTraceLevel = 4;

// What Init and the trace start-up take from the process manager.
struct KOLMPlatformOptions {
  std::string workDir;  // the file store directory off the hypervisor host
  // The stores' objects; empty: `workDir`.
  std::string storeDir;
  bool useODirect = false;
  // The process's roles, for the trace file's name.
  bool daemon = false;
  bool serverRole = false;
  bool proxyRole = false;
  // Where trace files go; empty: the system's trace directory.
  std::string traceDir;
};

// The back end's unmap of one batch of an object's extents.
using KOLMUnmapBatchFn = std::function<TSK_ReturnStatus(
    KOLMObjHandleStruct* handle, const ZARNUUID& object, const std::vector<KOLMExtent>& batch)>;

class KOLMPlatform {
 public:
  KOLMPlatform() = default;
  KOLMPlatform(const KOLMPlatform&) = delete;
  KOLMPlatform& operator=(const KOLMPlatform&) = delete;

  // Stops at the first failure; Exit undoes what was done either way, and
  // must come before the destructor once Init has run.
  // REQUIRES: called inside a fiber of manager 0.
  TSK_ReturnStatus Init(const KOLMPlatformOptions& options);
  // REQUIRES: called inside a fiber of manager 0, once, after Init.
  void Exit();
  // REQUIRES: called on a manager thread.
  void RequestExit();
  void WaitForExit();
  // The body of the allocator-statistics fiber.
  void PrintMallocStats();

  // NPROC and CORE soft limits up to their hard limits, at least 16384 open
  // files where the hard limit allows, and the stack limit logged. The open
  // files limit is best effort; the others fail with TSK_FAILURE.
  static TSK_ReturnStatus SetResourceLimits();
  // Sorts and merges `extents` into batches of at most KOLMMaxUnmapSize bytes
  // and hands each to `unmapBatch`, going on past failures. Returns the last
  // failure, or TSK_OK.
  static TSK_ReturnStatus Unmap(KOLMObjHandleStruct* handle, const ZARNUUID& object,
                                const KOLMUnmapBatchFn& unmapBatch,
                                std::vector<KOLMExtent> extents);
  // 0 to KOLMMaxTraceLevel; anything else is TSK_BAD_PARAM and changes nothing.
  static TSK_ReturnStatus SetTraceLevel(int level);

  // Starts the process's trace writer; TSK_OK at once when it runs already,
  // TSK_NOT_FOUND while the trace directory is missing (the caller retries).
  // Leaves no writer and the caller's signal mask as it was when it fails.
  static TSK_ReturnStatus TraceInit(const KOLMPlatformOptions& options, unsigned maxFiles,
                                    unsigned maxFileSize);
  static void TraceExit();
  static void TraceFlush();
  // Queues one trace record; false when no writer runs or it dropped the record.
  static bool TraceRecord(uint16_t traceClass, const void* payload, size_t length);
  // The trace directory and file base (without the writer's suffix).
  static std::string TraceDir(const KOLMPlatformOptions& options);
  static std::string TraceFileBase(const KOLMPlatformOptions& options);

  std::atomic<bool> exitRequested{false};
  bool useODirect = false;
  bool onHost = false;
  // Host set-up done by Init; never set off the hypervisor host.
  bool ruvoContextCreated = false;
  bool ruvoContextEnabled = false;
  bool controlNodeOpen = false;
  KOLMFiber* mallocStatFiber = nullptr;
  KOLMCond cond;
  KOLMMutex mutex;
  uint32_t ruvoContext = 0;

  // Read by the tracers of every manager.
  static inline std::atomic<int> traceLevel{2};
  static inline std::atomic<bool> traceEnabled{false};

 private:
  TSK_ReturnStatus PrepareFileStore(const std::string& dir);

  bool statsStop_ = false;  // guarded by mutex; set by Exit
};

// The trace level at which the 9P server and the proxy record a message of
// `type`; for an error reply, `requestType` is the failed request and `error`
// its errno.
int KOLMP9CmdToTraceLevel(uint8_t type, uint8_t requestType, int error);
