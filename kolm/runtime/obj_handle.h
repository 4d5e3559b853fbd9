// KOLMObjHandleStruct: the open handle of one backing object, made by a back
// end's Open and freed by its Close. Shared by the fibers of every manager:
// the counters are atomic, the sync state is under syncMtx, the rest is set at open.
#pragma once

#include <atomic>
#include <cstdint>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/uuid.h"

namespace KOLMObjStoreBackend {
class Backend;
}

struct KOLMObjHandleStruct {
  uint64_t backendDesc = 0;   // the back end's own reference to the object
  int32_t ioFd = -1;          // descriptor for asynchronous I/O; -1 when none
  uint8_t ioFdKind = 0;       // what ioFd is: a KOLMAsyncIOOp::FileKind, 0 when unknown
  void* lockToken = nullptr;  // file lock held while open (file back end)
  ZARNUUID object;
  uint64_t size = 0;  // bytes; read at open, raised by Grow
  std::atomic<uint64_t> readCalls{0};
  std::atomic<uint64_t> bytesRead{0};
  std::atomic<uint64_t> writeCalls{0};
  std::atomic<uint64_t> bytesWritten{0};
  std::atomic<uint64_t> submissions{0};  // I/O operations submitted for the handle
  std::atomic<uint64_t> syncs{0};        // data syncs of the object through the handle
  // Batches with writes to the object that have completed: a sync that read it before it ran
  // covers that many (syncedWrites, under syncMtx, is the last such count a sync covered).
  std::atomic<uint64_t> completedWrites{0};
  KOLMObjStoreBackend::Backend* owner = nullptr;
  // The data syncs run one at a time and are shared (Backend::Sync): a caller that comes
  // while one runs waits for the next, which covers its writes and every other waiter's.
  // Counted in syncsRun; the first failure stays, every later sync reports it.
  KOLMMutex syncMtx;
  KOLMCond syncCond;
  bool syncRunning = false;
  uint64_t syncsRun = 0;       // started
  uint64_t syncsFinished = 0;  // the last finished, by its number in syncsRun
  int syncErr = 0;
  uint64_t syncedWrites = 0;
};
