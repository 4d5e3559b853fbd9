/*
 * Carries out the I/O and data syncs that storage back ends share, over objects named by handles.
 * Synchronous reads and writes are checked, counted and turned into a one-extent batch;
 * AIODescAddExtent fills a batch and AIODescSubmit runs it, with retries for soft errors. Each
 * submitted write extent raises its handle's completedWrites, which the sync code compares with
 * syncedWrites to tell whether anything is left to sync. An I/O error or a lost connection stops
 * the whole server through FailStop, and later batches and syncs are then turned away by the
 * health check.
 */
#include "kolm/storage/backend.h"

#include <limits.h>

#include <cerrno>
#include <cstring>

#include "kolm/platform/log.h"
#include "kolm/runtime/aio_stat_entry.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/storage/store_context.h"

namespace KOLMObjStoreBackend {

namespace {

// The object's UUID in its 8-4-4-4-12 text form, for messages.
double MegaBytes(uint64_t bytes) { return static_cast<double>(bytes >> 10) / 1024.0; }

}  // namespace

const char* Backend::ServerName() const { return server_ != nullptr ? server_->GetName() : ""; }

TSK_ReturnStatus Backend::Read(KOLMObjHandleStruct* handle, void* buffer, uint64_t length,
                               uint64_t offset) {
  // The check comes before the counter, so a misaligned request is refused without being counted
  // as a read call. ReadOnce is virtual, so a derived back end can replace the transfer and keep
  // the check, the count and the warning.
  TSK_ReturnStatus status = CheckIOParams(handle, buffer, length, offset);
  if (status != TSK_OK) {
    return status;
  }
  handle->readCalls.fetch_add(1);
  status = ReadOnce(handle, buffer, length, offset);
  if (status != TSK_OK) {
    Warning("BE: %s: Failed to read %lu bytes buf=0x%p offset=%lu: %s\n",
            KOLMUUIDText(handle->object).text, length, buffer, offset,
            TSK_ReturnStatusToString(status));
  }
  return status;
}

TSK_ReturnStatus Backend::Write(KOLMObjHandleStruct* handle, void* buffer, uint64_t length,
                                uint64_t offset) {
  // Tested before the alignment, so a misaligned write to a read-only back end reports
  // TSK_READ_ONLY, not TSK_BAD_PARAM.
  if (readOnly_) {
    return TSK_READ_ONLY;
  }
  TSK_ReturnStatus status = CheckIOParams(handle, buffer, length, offset);
  if (status != TSK_OK) {
    return status;
  }
  handle->writeCalls.fetch_add(1);
  status = WriteOnce(handle, buffer, length, offset);
  if (status != TSK_OK) {
    Warning("BE: %s: Failed to write %lu bytes buf=0x%p offset=%lu: %s\n",
            KOLMUUIDText(handle->object).text, length, buffer, offset,
            TSK_ReturnStatusToString(status));
  }
  return status;
}

TSK_ReturnStatus Backend::ReadOnce(KOLMObjHandleStruct* handle, void* buffer, uint64_t length,
                                   uint64_t offset) {
  return ReadWriteOnce(handle, false, buffer, length, offset);
}

TSK_ReturnStatus Backend::WriteOnce(KOLMObjHandleStruct* handle, void* buffer, uint64_t length,
                                    uint64_t offset) {
  return ReadWriteOnce(handle, true, buffer, length, offset);
}

TSK_ReturnStatus Backend::ReadWriteOnce(KOLMObjHandleStruct* handle, bool write, void* buffer,
                                        uint64_t length, uint64_t offset) {
  // The batch lives on this stack frame, which works because AIODescSubmit returns only after the
  // batch has finished or failed.
  KOLMFiberAIO batch(1, IOV_MAX);
  KOLMFileIOInfo io;
  io.offset = offset;
  io.length = length;
  io.mode = KOLMFileIOInfo::kPlain;
  io.firstElem = 0;
  io.elemOffset = 0;
  io.crossFd = -1;
  io.buffer = buffer;
  AIODescAddExtent(&batch, handle, offset, length, write, io);
  return AIODescSubmit(&batch, -1);
}

void Backend::AIODescAddExtent(KOLMFiberAIO* batch, KOLMObjHandleStruct* handle, uint64_t offset,
                               uint64_t length, bool write, const KOLMFileIOInfo& io) {
  if (write && readOnly_) {
    // Kept in the batch so that AIODescSubmit refuses the whole batch, but
    // with no descriptor: even a direct submission could not write it.
    batch->AddExtent(handle, -1, offset, length, true, io);
    // Returning here keeps the refused write out of the byte counters below.
    return;
  }
  batch->AddExtent(handle, handle->ioFd, offset, length, write, io);
  // Bytes are counted when the extent is added, not when it completes: a batch that fails later
  // still shows in these totals, and its retries add nothing more.
  AIOStatEntry* stats = server_ != nullptr ? server_->GetAIOStat() : nullptr;
  if (write) {
    handle->bytesWritten.fetch_add(length);
    if (stats != nullptr) {
      AIOStatEntry::Add(stats->writeBytes, length);
    }
  } else {
    handle->bytesRead.fetch_add(length);
    if (stats != nullptr) {
      AIOStatEntry::Add(stats->readBytes, length);
    }
  }
}

TSK_ReturnStatus Backend::AIODescSubmit(KOLMFiberAIO* batch, int value) {
  if (server_ != nullptr && !server_->IsHealthy()) {
    return TSK_IO_ERROR;
  }
  if (readOnly_) {
    // A read-only back end still accepts batches made up of reads. One write extent is enough to
    // refuse the batch before anything is submitted, so its reads do not run either.
    for (unsigned i = 0; i < batch->numExtents(); i++) {
      if (batch->item(i).write) {
        Warning("BE: %s: batch with writes refused: the back end is read-only\n", ServerName());
        return TSK_READ_ONLY;
      }
    }
  }
  // fenceEpoch_ was taken when this back end was constructed. Once the fence refuses that epoch, a
  // batch with a write is not submitted and the server is stopped, while batches that only read
  // still go through.
  if (KOLMWriteFence::Refuses(fenceEpoch_)) {
    for (unsigned i = 0; i < batch->numExtents(); i++) {
      if (batch->item(i).write) {
        Warning("BE: %s: batch with writes refused: the store is fenced\n", ServerName());
        if (server_ != nullptr) {
          server_->FailStop(TSK_NOT_CONNECTED);
        }
        return TSK_NOT_CONNECTED;
      }
    }
  }
  batch->SetOpTag(value);
  AIOStatEntry* stats = server_ != nullptr ? server_->GetAIOStat() : nullptr;
  int err = 0;
  unsigned attempt = 0;
  for (;;) {
    if (batch->Submit(stats)) {
      err = 0;
      break;
    }
    // errno has to be saved first, since the logging and the sleep below may change it.
    err = errno;
    if (!KOLMFiberAIO::IsSoftError(err)) {
      Log("BE: %s: io error: %s (%d)\n", ServerName(), Err_Errno2String(err), err);
      break;
    }
    Warning("BE: %s: io error, attempt %u/%u: %s\n", ServerName(), attempt, kMaxIOAttempts,
            Err_Errno2String(err));
    KOLMFiber_Usleep(kIORetrySleepUs);
    // With kMaxIOAttempts at 100 and a pause of 1000 microseconds after each failure, a batch that
    // keeps failing softly is submitted 100 times, logged as attempts 0 to 99, and gives up after
    // at least 0.1 seconds of sleep. err then still holds the last soft error, which becomes the
    // result.
    if (++attempt >= kMaxIOAttempts) {
      break;
    }
  }
  // Even a failed batch may have written some of its extents.
  for (unsigned i = 0; i < batch->numExtents(); i++) {
    // Counting failed writes too makes the next SyncAlways run a sync instead of skipping it. The
    // release order pairs with the acquire loads in SyncAlways and RunSync.
    const KOLMFiberAIO::Item& it = batch->item(i);
    if (it.write && it.handle != nullptr) {
      it.handle->completedWrites.fetch_add(1, std::memory_order_release);
    }
  }
  TSK_ReturnStatus status = KOLMWrapErrno(err);
  // These two errors stop the server; other failures are logged and left to the caller.
  if (status == TSK_ECONNRESET || status == TSK_ERRNO_BASE + EIO) {
    if (server_ != nullptr) {
      server_->FailStop(status);
    }
  } else if (status != TSK_OK) {
    Warning("BE: %s: unexpected error: %s\n", ServerName(), TSK_ReturnStatusToString(status));
  }
  return status;
}

// Without a server, that is before Attach, the answer is yes, so syncs are not skipped for want of
// a parameter to read.
bool Backend::SyncsWrites() const { return server_ == nullptr || server_->param_.syncWrites; }

TSK_ReturnStatus Backend::Sync(KOLMObjHandleStruct* handle) {
  if (!SyncsWrites()) {
    return TSK_OK;
  }
  return RunSync(handle);
}

TSK_ReturnStatus Backend::SyncAlways(KOLMObjHandleStruct* handle) {
  if (handle == nullptr || handle->ioFd < 0) {
    return TSK_OK;
  }
  {
    KOLMMutexGuard guard(handle->syncMtx);
    // Equal counts mean that no write has completed since the last successful sync sampled the
    // counter. A stored error must still go to RunSync, which reports it; returning TSK_OK here
    // would hide it.
    if (handle->syncErr == 0 &&
        handle->completedWrites.load(std::memory_order_acquire) == handle->syncedWrites) {
      return TSK_OK;
    }
  }
  return RunSync(handle);
}

TSK_ReturnStatus Backend::RunSync(KOLMObjHandleStruct* handle) {
  if (handle == nullptr || handle->ioFd < 0) {
    return TSK_OK;
  }
  if (server_ != nullptr && !server_->IsHealthy()) {
    return TSK_IO_ERROR;
  }
  handle->syncs.fetch_add(1, std::memory_order_relaxed);
  // A sync already running may have started before the caller's writes completed: the
  // caller's is the next one started, and whoever finds none running starts it.
  handle->syncMtx.Lock();
  // Example: sync 5 is running, so syncsRun is 5 and syncsFinished is 4. A caller arriving now
  // needs 6 and waits through the end of 5. The first one to wake starts 6, the others wait for
  // it, and all of them return when it finishes.
  const uint64_t need = handle->syncsRun + 1;
  while (handle->syncsFinished < need && handle->syncErr == 0) {
    if (handle->syncRunning) {
      handle->syncCond.Wait(&handle->syncMtx);
      continue;
    }
    handle->syncRunning = true;
    const uint64_t mine = ++handle->syncsRun;
    // Sampled before the sync starts, because a write completing during it may not be covered. If
    // 10 writes are complete here and 2 more finish meanwhile, syncedWrites becomes 10 against 12
    // completed, and the next SyncAlways syncs again.
    const uint64_t covered = handle->completedWrites.load(std::memory_order_acquire);
    // The mutex is released for the slow call so that others can queue up; syncRunning keeps them
    // from starting a second sync.
    handle->syncMtx.Unlock();
    const int e = KOLMFiberDataSync(handle->ioFd);
    handle->syncMtx.Lock();
    handle->syncRunning = false;
    handle->syncsFinished = mine;
    if (e == 0 && covered > handle->syncedWrites) {
      handle->syncedWrites = covered;
    }
    if (e != 0 && handle->syncErr == 0) {
      // Pages that failed were written back by this sync and are reported to it alone.
      handle->syncErr = e;
    }
    // Wakes every waiter: those whose number is reached return, and one of the rest starts the
    // next sync.
    handle->syncCond.Broadcast(&handle->syncMtx);
  }
  // Copied under the mutex. RunSync never resets syncErr, so later callers get the same error
  // without a new sync.
  const int err = handle->syncErr;
  handle->syncMtx.Unlock();
  if (err == 0) {
    return TSK_OK;
  }
  const TSK_ReturnStatus status = KOLMWrapErrno(err);
  Warning("BE: %s: %s: data sync failed: %s\n", ServerName(), KOLMUUIDText(handle->object).text,
          Err_Errno2String(err));
  if (status == TSK_ECONNRESET || status == TSK_ERRNO_BASE + EIO) {
    if (server_ != nullptr) {
      server_->FailStop(status);
    }
  }
  return status;
}

void Backend::InitObjHandle(const ZARNUUID& object, KOLMObjHandleStruct* handle) {
  handle->backendDesc = 0;
  handle->lockToken = nullptr;
  handle->size = 0;
  handle->readCalls = 0;
  handle->bytesRead = 0;
  handle->writeCalls = 0;
  handle->bytesWritten = 0;
  handle->submissions = 0;
  handle->syncs = 0;
  handle->syncRunning = false;
  handle->syncsRun = 0;
  handle->syncsFinished = 0;
  handle->syncErr = 0;
  handle->completedWrites = 0;
  handle->syncedWrites = 0;
  handle->object = object;
  handle->owner = this;
  // Until a descriptor is set, Sync and SyncAlways return TSK_OK for this handle without doing
  // anything.
  handle->ioFd = -1;
}

void Backend::PrintStat(const KOLMObjHandleStruct* handle) {
  // readCalls and writeCalls count calls of Read and Write, while the byte totals also include
  // extents added straight to a batch, so bytes can appear beside a call count of 0.
  const uint64_t reads = handle->readCalls.load();
  const uint64_t writes = handle->writeCalls.load();
  const uint64_t submits = handle->submissions.load();
  if (reads + writes + submits == 0) {
    return;
  }
  Log("OBJSTORE: %s: READ: %lu / %.1f MB -- WRITE: %lu / %.1f MB -- AIO_SUBMIT: %lu\n",
      KOLMUUIDText(handle->object).text, reads, MegaBytes(handle->bytesRead.load()), writes,
      MegaBytes(handle->bytesWritten.load()), submits);
}

TSK_ReturnStatus Backend::CheckIOParams(const KOLMObjHandleStruct* handle, const void* buffer,
                                        uint64_t length, uint64_t offset) {
  // An offset of 8192 with a length of 4096 passes if the buffer is aligned; a length of 512 is
  // refused. A length of 0 passes.
  if (length % kIOAlignment != 0 || offset % kIOAlignment != 0 ||
      reinterpret_cast<uintptr_t>(buffer) % kIOAlignment != 0) {
    return TSK_BAD_PARAM;
  }
  return TSK_OK;
}

}  // namespace KOLMObjStoreBackend
