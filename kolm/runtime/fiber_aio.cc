/*
 * Turns file extents into asynchronous reads and writes and parks the calling fiber until they
 * finish; two standalone sync calls use the same queue. Extents are collected in items_, which
 * PrepareIocb then compacts in place into operations, so they must be added before the first
 * Submit. Submit fills ops_ from items_, and completions come back through Complete, which counts
 * them, settles on one error and wakes the fiber at the last. A batch can be submitted again after
 * a failure: the prepared operations stay and only the per-run state is reset.
 */
#include "kolm/runtime/fiber_aio.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kolm/platform/log.h"
#include "kolm/runtime/aio_stat_entry.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/obj_handle.h"

static_assert(sizeof(iovec) == 16, "merged operations hand (address u64, length u64) pairs");

namespace {

// Set in an address handed to the queue to mark guest memory; plain buffers go without it.
constexpr uint64_t kGuestMemoryBit = 1ULL << 63;

// The object's UUID text for messages; zeros when the extent has no handle.
}  // namespace

namespace {

struct SyncOp : KOLMAsyncIOOp {
  KOLMBaton baton;
  int64_t result = 0;
};

void SyncDone(KOLMAsyncIOOp* op, int64_t result) {
  auto* s = static_cast<SyncOp*>(op);
  s->result = result;
  // Post comes last: once woken, the waiter may return, and the operation lives on its stack.
  s->baton.Post();
}

int SyncThroughQueue(int fd, bool data) {
  if (!KOLMFiber_OnFiber()) {
    return (data ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : errno;
  }
  SyncOp op;
  op.kind = data ? KOLMAsyncIOOp::kDataSync : KOLMAsyncIOOp::kFileSync;
  op.fd = fd;
  op.done = &SyncDone;
  // A refused submission returns before the wait, as the baton would have nobody to post it.
  const int r = KOLMFiber_GetAsyncIO(-1)->Submit(&op);
  if (r < 0) {
    return -r;
  }
  op.baton.Wait();
  return op.result < 0 ? static_cast<int>(-op.result) : 0;
}

}  // namespace

int KOLMFiberDataSync(int fd) { return SyncThroughQueue(fd, true); }

int KOLMFiberFileSync(int fd) { return SyncThroughQueue(fd, false); }

KOLMFiberAIO::KOLMFiberAIO(unsigned capacity, unsigned maxMerge)
    : capacity_(capacity),
      maxMerge_(maxMerge),
      items_(static_cast<Item*>(KOLMCalloc(capacity == 0 ? 1 : capacity, sizeof(Item)))) {}

KOLMFiberAIO::~KOLMFiberAIO() {
  if (prepared_) {
    for (unsigned i = 0; i < numOps_; i++) {
      // Only merged operations own their buffer, the iovec array from PrepareIocb. Data buffers
      // stay the caller's.
      if (items_[i].numVecs >= 2) {
        KOLMFree(items_[i].buffer);
      }
    }
  }
  KOLMFree(ops_);
  KOLMFree(items_);
}

void KOLMFiberAIO::AddExtent(KOLMObjHandleStruct* handle, int fd, uint64_t offset, uint64_t length,
                             bool write, const KOLMFileIOInfo& io) {
  if (io.mode == KOLMFileIOInfo::kPlain) {
    AddExtentHelper(handle, fd, offset, length, write, io.buffer, false);
    return;
  }
  const auto* elems = static_cast<const KOLMGuestMemElem*>(io.buffer);
  uint32_t e = io.firstElem;
  uint64_t within = io.elemOffset;
  while (length > 0) {
    // With elements of 4096 and 8192 bytes, elemOffset 1024 and length 6000, the pieces are 3072
    // bytes from the first and 2928 from the start of the second. The loop ends on length alone,
    // so the elements must cover it.
    uint64_t piece = std::min(length, elems[e].length - within);
    AddExtentHelper(handle, fd, offset, piece, write,
                    reinterpret_cast<void*>(elems[e].addr + within), true);
    e++;
    within = 0;
    offset += piece;
    length -= piece;
  }
}

void KOLMFiberAIO::AddExtentHelper(KOLMObjHandleStruct* handle, int fd, uint64_t offset,
                                   uint64_t length, bool write, void* buffer, bool guestMemory) {
  if (numExtents_ > 0) {
    Item& last = items_[numExtents_ - 1];
    // Grows the last item when the new extent continues it both in the file and in memory: 4096
    // bytes at offset 0 followed by the next 4096 of both become one item of 8192. This comes
    // before the capacity check, so such an extent fits even into a full batch.
    if (last.fd == fd && last.handle == handle && last.write == write && last.numVecs == 1 &&
        last.guestMemory == guestMemory && last.offset + last.length == offset &&
        static_cast<char*>(last.buffer) + last.length == buffer) {
      last.length += length;
      return;
    }
  }
  if (numExtents_ >= capacity_) {
    Panic("FIBER: batch of %u extents overfilled\n", capacity_);
  }
  items_[numExtents_++] = {handle, buffer, offset, length, 1, fd, write, guestMemory};
}

void KOLMFiberAIO::PrepareIocb() {
  // Items are rewritten in place, so a second pass would treat operations as extents. Resubmission
  // relies on this early return.
  if (prepared_) {
    return;
  }
  prepared_ = true;
  const unsigned limit = maxMerge_ <= 1 ? 1 : maxMerge_;
  unsigned out = 0;
  unsigned i = 0;
  while (i < numExtents_) {
    unsigned n = 1;
    while (i + n < numExtents_ && n < limit) {
      const Item& prev = items_[i + n - 1];
      const Item& next = items_[i + n];
      // Here only the file ranges must touch; the buffers may lie apart. With a limit of 4, 4K
      // extents at offsets 0, 4K, 8K and 20K give a 12K operation of three vectors and a single 4K
      // one.
      if (next.fd != items_[i].fd || next.write != items_[i].write ||
          prev.offset + prev.length != next.offset) {
        break;
      }
      n++;
    }
    // A merged operation keeps the handle of its first extent, which messages and the submission
    // count then use.
    Item op = items_[i];
    if (n >= 2) {
      auto* vec = static_cast<iovec*>(KOLMAlloc(n * sizeof(iovec)));
      uint64_t total = 0;
      for (unsigned k = 0; k < n; k++) {
        vec[k].iov_base = items_[i + k].buffer;
        vec[k].iov_len = items_[i + k].length;
        total += items_[i + k].length;
      }
      op.buffer = vec;
      op.numVecs = n;
      op.length = total;
    }
    // Operation `out` lies at or before the group's first extent.
    items_[out++] = op;
    i += n;
  }
  numOps_ = out;
  for (unsigned k = 0; k < numOps_; k++) {
    if (items_[k].handle != nullptr) {
      items_[k].handle->submissions.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

bool KOLMFiberAIO::Submit(AIOStatEntry* stats) {
  completed_ = 0;
  ctxErr_ = 0;
  slow_ = false;
  baton_.Reset();
  PrepareIocb();
  start_ = KOLMGetTimeSteady();
  if (numOps_ > 0) {
    KOLMAsyncIO* aio = KOLMFiber_GetAsyncIO(-1);
    uint64_t* counters = KOLMGetStatCounters(-1);
    if (ops_ == nullptr) {
      // Reused by resubmissions; numOps_ never exceeds the capacity.
      ops_ = static_cast<Op*>(KOLMCalloc(capacity_ == 0 ? 1 : capacity_, sizeof(Op)));
    }
    aio->Plug();
    for (unsigned i = 0; i < numOps_; i++) {
      const Item& it = items_[i];
      Op& op = ops_[i];
      op.batch = this;
      op.index = i;
      op.fd = it.fd;
      op.offset = it.offset;
      op.bufIndex = opTag_;
      op.dataSync = dataSync_ && it.write;
      op.lone = op.dataSync && lone_;
      // The handle's file kind describes its ioFd only, so an extent on another descriptor is
      // passed as unknown.
      op.fileKind = it.handle != nullptr && it.handle->ioFd == it.fd
                        ? static_cast<KOLMAsyncIOOp::FileKind>(it.handle->ioFdKind)
                        : KOLMAsyncIOOp::kUnknownFile;
      op.done = &OnDone;
      if (it.numVecs >= 2) {
        auto* vec = static_cast<iovec*>(it.buffer);
        if (it.guestMemory) {
          // Only the first vector carries the mark. Setting it again on resubmission changes
          // nothing.
          vec[0].iov_base = reinterpret_cast<void*>(reinterpret_cast<uint64_t>(vec[0].iov_base) |
                                                    kGuestMemoryBit);
        }
        op.kind = it.write ? KOLMAsyncIOOp::kWritev : KOLMAsyncIOOp::kReadv;
        op.buf = vec;
        // For vectored operations this is the number of vectors; the byte total stays in the item,
        // where Complete compares it with the result.
        op.length = it.numVecs;
      } else {
        op.kind = it.write ? KOLMAsyncIOOp::kWrite : KOLMAsyncIOOp::kRead;
        uint64_t addr = reinterpret_cast<uint64_t>(it.buffer);
        op.buf = reinterpret_cast<void*>(it.guestMemory ? addr | kGuestMemoryBit : addr);
        op.length = it.length;
      }
      if (it.write) {
        counters[KOLMStat_WriteAIOCount]++;
        if (stats != nullptr) {
          AIOStatEntry::Add(stats->writeCount, 1);
        }
      } else {
        counters[KOLMStat_ReadAIOCount]++;
        if (stats != nullptr) {
          AIOStatEntry::Add(stats->readCount, 1);
        }
      }
      if (!it.guestMemory && aio->CopiesInline(op)) {
        // Completes within this loop, so the batch may be done before the fiber would wait.
        Complete(i, KOLMAsyncIO::RunNow(op));
        continue;
      }
      int r = aio->Submit(&op);
      if (r < 0) {
        KOLMUUIDText id(it.handle != nullptr ? it.handle->object : ZARNUUID{});
        Warning("FIBER: %s: io_submit %d/%u failed: err=%d -- %s\n", id.text, static_cast<int>(i),
                numOps_, -r, Err_Errno2String(-r));
        // A refused operation still counts as completed; otherwise completed_ would never reach
        // numOps_ and the wait would not end.
        Complete(i, r);
      }
    }
    aio->Unplug();
    if (completed_ != numOps_) {
      // The queue's one timer marks the batch slow after 2 seconds.
      watch_.startNs = KOLMGetTimeSteadyNanoSec();
      watch_.slow = &OnSlow;
      watch_.batch = this;
      aio->Watch(&watch_);
      while (completed_ != numOps_) {
        baton_.Wait();
      }
      // The watch is a member of the batch, so it is withdrawn before Submit returns and the batch
      // can go away.
      aio->Unwatch(&watch_);
    }
  }
  float secs = KOLMGetTimeElapsedSec(start_);
  if (stats != nullptr) {
    stats->UpdateLatencyHist(secs, completed_);
  }
  if (slow_) {
    Warning("FIBER: IO_SLOW: %u IO%s took %.1f sec\n", completed_, completed_ >= 2 ? "s" : "",
            secs);
  }
  // Set last, since the logging and clock calls above may change errno. It is 0 on success.
  errno = ctxErr_;
  return ctxErr_ == 0;
}

void KOLMFiberAIO::OnDone(KOLMAsyncIOOp* op, int64_t result) {
  Op* o = static_cast<Op*>(op);
  o->batch->Complete(o->index, result);
}

void KOLMFiberAIO::OnSlow(KOLMAsyncIOWatch* watch) {
  // On the manager's loop thread while the batch's fiber waits.
  static_cast<Watch*>(watch)->batch->slow_ = true;
}

void KOLMFiberAIO::Complete(unsigned i, int64_t r) {
  const Item& it = items_[i];
  int err;
  // Negative results must be caught first: cast to unsigned they would look like huge byte counts
  // and pass as complete.
  if (r < 0) {
    err = static_cast<int>(-r);
  } else if (static_cast<uint64_t>(r) >= it.length) {
    err = 0;
  } else {
    Warning("FIBER: short %s: %d vs %zd\n", it.write ? "write" : "read", static_cast<int>(r),
            static_cast<ssize_t>(it.length));
    Log();
    // A short transfer, say 4096 of 8192 bytes, counts as a soft error for the whole operation.
    err = EAGAIN;
  }
  completed_++;
  if (err != 0) {
    // A hard error is never overwritten; a soft one gives way to what follows.
    if (ctxErr_ == 0 || IsSoftError(ctxErr_)) {
      ctxErr_ = err;
    }
    KOLMUUIDText id(it.handle != nullptr ? it.handle->object : ZARNUUID{});
    Warning("IO_ERROR: %s: op #%d (%u/%u) %s (%d) -- ctxErr=%d\n", id.text, static_cast<int>(i),
            completed_, numOps_, Err_Errno2String(err), err, ctxErr_);
  }
  if (slow_) {
    KOLMUUIDText id(it.handle != nullptr ? it.handle->object : ZARNUUID{});
    Warning("IO_SLOW: %s: op #%d (%u/%u) numBytes=%zu sgLen=%u off=0x%lx took %.1f sec\n", id.text,
            static_cast<int>(i), completed_, numOps_, static_cast<size_t>(it.length), it.numVecs,
            it.offset, KOLMGetTimeElapsedSec(start_));
  }
  // Posts once per submission, after the last use of the batch's fields here.
  if (completed_ == numOps_) {
    baton_.Post();
  }
}

void KOLMFiberAIO::Log() const {
  // Lists extents before preparation and operations after it; for a merged operation the printed
  // buffer is its iovec array.
  unsigned n = prepared_ ? numOps_ : numExtents_;
  for (unsigned i = 0; i < n; i++) {
    const Item& it = items_[i];
    ::Log("AIO: ctx[%d/%u]: fd=%d %s offset=0x%lx len=%zu buf=0x%p\n", static_cast<int>(i), n,
          it.fd, it.write ? "WRITE" : "READ", it.offset, static_cast<size_t>(it.length), it.buffer);
  }
}
