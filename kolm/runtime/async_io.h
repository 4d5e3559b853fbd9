// KOLMAsyncIO: the asynchronous I/O queue of one fiber manager. Reads and
// writes go to an io_uring of 4096 entries whose completion eventfd the
// manager's loop watches; operations beyond the free slots wait in a queue.
// Syncs and synced writes through the page cache, which block in the kernel,
// skip the ring: a few threads of the queue's own run them, and stay awake a
// moment after each for the next (the ring would wake a kernel worker for
// every one). So does an O_DIRECT synced write marked `lone`. Where no ring can be made (an old
// kernel, a sandbox) a small process-wide pool of helper threads does preadv/pwritev instead.
// Either way completions run on the manager's loop thread, outside any fiber. Submit is called only
// on the owning manager's thread. A small unsynced write into the page cache need not come here
// at all: CopiesInline says so, and its submitter runs it with RunNow.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <deque>
#include <memory>

namespace boost::asio {
class io_context;
}

// One operation; owned by the submitter until its completion has run.
struct KOLMAsyncIOOp {
  // kDataSync and kFileSync: fdatasync and fsync of `fd` (buf, length and
  // offset unused); the result is 0 or a negative errno.
  enum Kind : uint8_t { kRead, kWrite, kReadv, kWritev, kDataSync, kFileSync };
  Kind kind = kRead;
  int fd = -1;
  void* buf = nullptr;  // data, or the iovec array of a vectored operation
  uint64_t length = 0;  // bytes, or the number of iovecs of a vectored operation
  uint64_t offset = 0;
  int bufIndex = -1;  // the caller's tag of the buffer
  bool dataSync = false;  // a write that completes only once its data is on stable storage
  // A synced write its caller waits for with nothing else in flight beside it: a sync thread
  // runs it at once even with O_DIRECT, where the ring overlaps several but a thread's plain
  // system call returns one alone sooner.
  bool lone = false;
  // What `fd` is, when the submitter knows: a regular file through the page cache or opened
  // O_DIRECT. Unknown, the queue asks the kernel (fstat, fcntl) where it matters.
  enum FileKind : uint8_t { kUnknownFile, kPageCacheFile, kDirectFile };
  FileKind fileKind = kUnknownFile;
  // Called once with the bytes transferred or a negative errno.
  void (*done)(KOLMAsyncIOOp* op, int64_t result) = nullptr;
  void* ctx = nullptr;
};

// A batch of operations watched for slowness while they run: linked by the
// queue, no allocation. `slow` runs on the manager's loop thread once the
// batch has been watched for kSlowNs.
struct KOLMAsyncIOWatch {
  uint64_t startNs = 0;  // steady clock
  void (*slow)(KOLMAsyncIOWatch* watch) = nullptr;
  KOLMAsyncIOWatch* prev = nullptr;
  KOLMAsyncIOWatch* next = nullptr;
  bool linked = false;
};

class KOLMAsyncIO {
 public:
  static constexpr unsigned kSlots = 4096;

  virtual ~KOLMAsyncIO() = default;

  // A ring on `io`'s loop, or the helper-thread engine when the ring cannot
  // be made or the fallback is forced.
  static std::unique_ptr<KOLMAsyncIO> Create(boost::asio::io_context& io);

  // Starts `op` now if a slot is free, else queues it. Returns 0, or a
  // negative errno when the operation could not be handed to the kernel;
  // then its completion does not run.
  virtual int Submit(KOLMAsyncIOOp* op) = 0;
  // Between Plug and Unplug submissions are held back and handed to the
  // kernel together (one system call for a whole batch on the ring).
  virtual void Plug() {}
  virtual void Unplug() {}
  virtual bool UsesRing() const = 0;
  // Runs the completions the kernel has already posted, without waiting and without a wake-up
  // through the loop; returns how many ran. The manager's loop calls it between rounds.
  virtual size_t Poll() { return 0; }
  // The loop is about to sleep (true) or is awake again (false). While it is awake and
  // polling, the queue does not signal the loop's descriptor for each completion. Returns
  // false when completions are already waiting, so the loop must not sleep.
  virtual bool NotifyWhileAsleep(bool asleep) {
    (void)asleep;
    return true;
  }
  // Whether `op` is a plain write into the page cache small enough to copy in the submitting
  // call; RunNow runs it there. The ring hands such a write to a kernel worker whenever the
  // file system cannot take it without waiting (ext4 never can): a thread wake-up each way,
  // and under load a wait for a CPU, around a copy of a few microseconds.
  virtual bool CopiesInline(const KOLMAsyncIOOp& op) const {
    (void)op;
    return false;
  }
  // Runs `op` with plain system calls on the calling thread; the result as its completion
  // would give it.
  static int64_t RunNow(const KOLMAsyncIOOp& op);

  // Operations started and not yet completed, and operations queued.
  virtual unsigned InFlight() const = 0;
  virtual size_t Queued() const = 0;

  // One timer per queue watches every running batch: it is armed only when
  // none is armed, for the oldest watched batch, so a batch costs no system
  // call and no allocation of its own. Called on the owning manager's thread.
  static constexpr uint64_t kSlowNs = 2ULL * 1000 * 1000 * 1000;
  virtual void Watch(KOLMAsyncIOWatch* watch) = 0;
  // Does nothing for a batch no longer linked (already reported slow).
  virtual void Unwatch(KOLMAsyncIOWatch* watch) = 0;
  // Times the watch timer was armed (for tests).
  virtual uint64_t WatchArms() const = 0;
};

// Data syncs run through the queues of this process, and those of them that
// ran on a manager's own thread (there should be none: a sync is handed to the
// kernel's ring or to a helper thread).
uint64_t KOLMAsyncIO_DataSyncCount();
uint64_t KOLMAsyncIO_DataSyncsOnManagerThreads();
// Operations a ring's sync threads ran, and writes copied in the submitting call (for tests).
uint64_t KOLMAsyncIO_SyncThreadOps();
uint64_t KOLMAsyncIO_InlineWrites();

// Makes managers created from now on use the helper threads instead of a ring.
void KOLMAsyncIO_ForceFallback(bool force);
bool KOLMAsyncIO_FallbackForced();
