#include "kolm/runtime/async_io.h"

#include <fcntl.h>
#include <liburing.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/idle_spin.h"
#include "kolm/runtime/spin_lock.h"
#include "kolm/runtime/thread.h"

namespace {

std::atomic<bool> gForceFallback{false};
std::atomic<uint64_t> gDataSyncs{0};
std::atomic<uint64_t> gDataSyncsOnManagers{0};
std::atomic<uint64_t> gSyncThreadOps{0};
std::atomic<uint64_t> gInlineWrites{0};
std::atomic<bool> gFallbackLogged{false};

// Runs one operation with the plain system calls; the result as io_uring
// would give it, which also reads and writes pipes and sockets at their
// current position whatever the offset.
int64_t RunBlocking(const KOLMAsyncIOOp& op) {
  bool stream = false;
  for (;;) {
    const auto* vec = static_cast<const iovec*>(op.buf);
    const int n = static_cast<int>(op.length);
    const off_t off = static_cast<off_t>(op.offset);
    ssize_t r;
    switch (op.kind) {
      case KOLMAsyncIOOp::kRead:
        r = stream ? read(op.fd, op.buf, op.length) : pread(op.fd, op.buf, op.length, off);
        break;
      case KOLMAsyncIOOp::kWrite:
        if (op.dataSync && !stream) {
          iovec one = {op.buf, op.length};
          r = pwritev2(op.fd, &one, 1, off, RWF_DSYNC);
        } else {
          r = stream ? write(op.fd, op.buf, op.length) : pwrite(op.fd, op.buf, op.length, off);
        }
        break;
      case KOLMAsyncIOOp::kReadv:
        r = stream ? readv(op.fd, vec, n) : preadv(op.fd, vec, n, off);
        break;
      case KOLMAsyncIOOp::kDataSync:
        if (KOLMFiber_OnManagerThread()) {
          gDataSyncsOnManagers.fetch_add(1, std::memory_order_relaxed);
        }
        r = fdatasync(op.fd);
        break;
      case KOLMAsyncIOOp::kFileSync:
        if (KOLMFiber_OnManagerThread()) {
          gDataSyncsOnManagers.fetch_add(1, std::memory_order_relaxed);
        }
        r = fsync(op.fd);
        break;
      case KOLMAsyncIOOp::kWritev:
      default:
        r = stream ? writev(op.fd, vec, n)
                   : pwritev2(op.fd, vec, n, off, op.dataSync ? RWF_DSYNC : 0);
        break;
    }
    if (r >= 0) {
      return r;
    }
    if (errno == ESPIPE && !stream) {
      stream = true;
    } else if (errno != EINTR) {
      return -errno;
    }
  }
}

// Shared by both engines: the slot count and the queue of waiting operations.
class EngineBase : public KOLMAsyncIO {
 public:
  explicit EngineBase(boost::asio::io_context& io) : timer_(io) {}
  ~EngineBase() override { timer_.cancel(); }

  void Watch(KOLMAsyncIOWatch* w) override {
    w->next = nullptr;
    w->prev = tail_;
    if (tail_ != nullptr) {
      tail_->next = w;
    } else {
      head_ = w;
    }
    tail_ = w;
    w->linked = true;
    if (!armed_) {
      ArmFor(w);
    }
  }

  void Unwatch(KOLMAsyncIOWatch* w) override {
    if (!w->linked) {
      return;
    }
    (w->prev != nullptr ? w->prev->next : head_) = w->next;
    (w->next != nullptr ? w->next->prev : tail_) = w->prev;
    w->prev = w->next = nullptr;
    w->linked = false;
  }

  uint64_t WatchArms() const override { return watchArms_; }

  int Submit(KOLMAsyncIOOp* op) override {
    if (op->kind == KOLMAsyncIOOp::kDataSync || op->kind == KOLMAsyncIOOp::kFileSync ||
        op->dataSync) {
      gDataSyncs.fetch_add(1, std::memory_order_relaxed);
    }
    if (inFlight_ >= kSlots) {
      queued_.push_back(op);
      return 0;
    }
    int r = Start(op);
    if (r == 0) {
      inFlight_++;
    }
    return r;
  }
  unsigned InFlight() const override { return inFlight_; }
  size_t Queued() const override { return queued_.size(); }

 protected:
  virtual int Start(KOLMAsyncIOOp* op) = 0;

  // On the loop thread: one operation finished.
  void Complete(KOLMAsyncIOOp* op, int64_t result) {
    // The slot is freed before done runs, so a callback that submits again can use it at once. The
    // operation is not touched after done, because its owner may free it there.
    inFlight_--;
    op->done(op, result);
    StartQueued();
  }

  void StartQueued() {
    // Both conditions are read afresh on each pass, since a done callback run below may itself
    // submit.
    while (inFlight_ < kSlots && !queued_.empty()) {
      KOLMAsyncIOOp* op = queued_.front();
      queued_.pop_front();
      int r = Start(op);
      if (r == 0) {
        inFlight_++;
      } else {
        op->done(op, r);  // it can no longer fail synchronously
      }
    }
  }

  unsigned inFlight_ = 0;
  std::deque<KOLMAsyncIOOp*> queued_;

 private:
  // Batches are watched in the order they start, so the head is the oldest. The timer stays
  // armed past the batches it was armed for; when it fires it reports what is overdue and
  // re-arms for the oldest batch left, if any.
  void ArmFor(const KOLMAsyncIOWatch* w) {
    const uint64_t age = KOLMGetTimeElapsedNSec(w->startNs);
    const uint64_t wait = age >= kSlowNs ? 0 : kSlowNs - age;
    armed_ = true;
    watchArms_++;
    timer_.expires_after(std::chrono::nanoseconds(wait));
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) {
        return;  // cancelled: the queue is going away
      }
      armed_ = false;
      while (head_ != nullptr && KOLMGetTimeElapsedNSec(head_->startNs) >= kSlowNs) {
        KOLMAsyncIOWatch* w = head_;
        Unwatch(w);
        w->slow(w);
      }
      if (head_ != nullptr) {
        ArmFor(head_);
      }
    });
  }

  boost::asio::steady_timer timer_;
  KOLMAsyncIOWatch* head_ = nullptr;
  KOLMAsyncIOWatch* tail_ = nullptr;
  bool armed_ = false;
  uint64_t watchArms_ = 0;
};

// Threads that run blocking operations, made as they are needed up to `maxThreads`; after each
// operation a thread spins for `spinNs`, and no longer than a manager with I/O in flight polls
// (KOLMFiber_SetSpin), before it sleeps. A push never waits on a lock that a
// fiber could hold while suspended: pushes come from fibers and from the managers' loops alike,
// and a lock passed to a fiber of the loop's own manager would stall that loop for good.
class HelperThreads {
 public:
  // Runs on the helper thread once the operation returned.
  using Finished = void (*)(void* owner, KOLMAsyncIOOp* op, int64_t result);

  HelperThreads(unsigned maxThreads, uint64_t spinNs) : maxThreads_(maxThreads), spinNs_(spinNs) {}

  // Runs the jobs left, then joins.
  ~HelperThreads() {
    stop_.store(true, std::memory_order_seq_cst);
    wake_.fetch_add(1, std::memory_order_seq_cst);
    wake_.notify_all();
    threads_.clear();
  }

  // False when no thread could be made to run `op`.
  bool Push(KOLMAsyncIOOp* op, Finished finished, void* owner) {
    bool make = false;
    {
      KOLMSpinGuard g(lock_);
      if (idle_.load(std::memory_order_seq_cst) == 0 && made_ < maxThreads_) {
        made_++;
        idle_.fetch_add(1, std::memory_order_seq_cst);  // idle until it takes its first job
        make = true;
      }
    }
    if (make) {
      try {
        auto t = std::make_unique<KOLMThread>([this] { Worker(); });
        KOLMSpinGuard g(lock_);
        threads_.push_back(std::move(t));
      } catch (const std::system_error&) {
        KOLMSpinGuard g(lock_);
        made_--;
        idle_.fetch_sub(1, std::memory_order_seq_cst);
        if (made_ == 0) {
          return false;
        }
      }
    }
    {
      KOLMSpinGuard g(lock_);
      jobs_.push_back({op, finished, owner});
    }
    wake_.fetch_add(1, std::memory_order_seq_cst);
    wake_.notify_one();
    return true;
  }

 private:
  struct Job {
    KOLMAsyncIOOp* op;
    Finished finished;
    void* owner;
  };

  bool TryTake(Job* job) {
    KOLMSpinGuard g(lock_);
    if (jobs_.empty()) {
      return false;
    }
    *job = jobs_.front();
    jobs_.pop_front();
    return true;
  }

  void Worker() {
    // The spin follows the gaps between jobs as a manager's idle poll does: a steady stream
    // of synced writes whose next job comes a little after the base would otherwise pay a
    // thread wake-up per job.
    KOLMIdleSpin idleSpin;
    uint64_t idleSince = 0;
    bool slept = false;
    for (;;) {
      // Read before looking, so that a job pushed (or the stop) after the look changes it.
      const uint32_t seen = wake_.load(std::memory_order_seq_cst);
      const uint64_t base = std::min(spinNs_, KOLMFiber_IOSpinNs());
      Job job{};
      if (TryTake(&job)) {
        if (idleSince != 0) {
          idleSpin.GapEnded(KOLMGetTimeSteadyNanoSec() - idleSince, base, slept);
          idleSince = 0;
          slept = false;
        }
        idle_.fetch_sub(1, std::memory_order_seq_cst);
        const int64_t result = RunBlocking(*job.op);
        idle_.fetch_add(1, std::memory_order_seq_cst);
        job.finished(job.owner, job.op, result);
        continue;
      }
      if (stop_.load(std::memory_order_seq_cst)) {
        return;  // no job left
      }
      // A moment's spin before sleeping: the next job usually follows soon. Past the base,
      // another thread that wants the CPU gets it.
      uint64_t now = KOLMGetTimeSteadyNanoSec();
      if (idleSince == 0) {
        idleSince = now;
      }
      const uint64_t limit = std::min(idleSpin.LimitNs(base), KOLMFiber_IOSpinNs());
      while (wake_.load(std::memory_order_seq_cst) == seen && now - idleSince < limit) {
        if (now - idleSince < base) {
          __builtin_ia32_pause();
        } else {
          sched_yield();
        }
        now = KOLMGetTimeSteadyNanoSec();
      }
      if (wake_.load(std::memory_order_seq_cst) == seen) {
        slept = true;
      }
      wake_.wait(seen, std::memory_order_seq_cst);  // returns at once once it changed
    }
  }

  const unsigned maxThreads_;
  const uint64_t spinNs_;
  KOLMSpinLock lock_;  // jobs_, made_, threads_
  std::deque<Job> jobs_;
  unsigned made_ = 0;
  std::atomic<uint32_t> wake_{0};  // bumped for each job and at the end; idle threads wait on it
  std::atomic<unsigned> idle_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<KOLMThread>> threads_;
};

// Synced writes through the page cache and syncs of whole files block in the kernel: the ring
// hands each of them to a kernel worker that it must wake first, a tenth of the time of a
// synced 8 KiB write. The sync threads stay awake for a moment after each operation, so that
// the next one, which a committer issues right after the last returned, starts at once. A few
// of them, so that syncs of different files do not wait for each other. A finished operation
// goes on a list the manager's loop polls, or, while the loop sleeps, also signals the loop's
// descriptor.
class SyncLane {
 public:
  static constexpr unsigned kMaxThreads = 4;
  static constexpr uint64_t kSpinNs = 200 * 1000;

  explicit SyncLane(int notifyFd) : notifyFd_(notifyFd) {}

  ~SyncLane() {
    threads_.reset();  // joins
    // The ring is going away: nobody waits for these any more.
    Take([](KOLMAsyncIOOp*, int64_t) {});
  }

  // Whether `op` goes here: a sync, or a synced write that is not O_DIRECT or is a lone one (an
  // O_DIRECT write's sync is cheap to start, and several of them overlap on the ring).
  static bool Wants(const KOLMAsyncIOOp& op) {
    if (op.kind == KOLMAsyncIOOp::kDataSync || op.kind == KOLMAsyncIOOp::kFileSync) {
      return true;
    }
    if (!op.dataSync || (op.kind != KOLMAsyncIOOp::kWrite && op.kind != KOLMAsyncIOOp::kWritev)) {
      return false;
    }
    if (op.lone || op.fileKind == KOLMAsyncIOOp::kPageCacheFile) {
      return true;
    }
    if (op.fileKind == KOLMAsyncIOOp::kDirectFile) {
      return false;
    }
    const int flags = fcntl(op.fd, F_GETFL);
    return flags >= 0 && (flags & O_DIRECT) == 0;
  }

  // On the manager's thread. False when no thread could take `op`: the ring runs it then.
  bool Push(KOLMAsyncIOOp* op) { return threads_->Push(op, &SyncLane::Finished, this); }

  bool HasDone() const { return done_.load(std::memory_order_seq_cst) != nullptr; }

  // On the manager's thread: runs the finished operations' completions, oldest first.
  template <typename F>
  size_t Take(F&& complete) {
    Done* d = done_.exchange(nullptr, std::memory_order_seq_cst);
    Done* rev = nullptr;
    while (d != nullptr) {
      Done* next = d->next;
      d->next = rev;
      rev = d;
      d = next;
    }
    size_t n = 0;
    while (rev != nullptr) {
      Done* next = rev->next;
      complete(rev->op, rev->result);
      delete rev;
      rev = next;
      n++;
    }
    return n;
  }

  // The manager is about to sleep (true) or awake (false): asleep, a finished operation
  // signals its descriptor.
  void SetAsleep(bool asleep) { asleep_.store(asleep, std::memory_order_seq_cst); }

 private:
  struct Done {
    KOLMAsyncIOOp* op;
    int64_t result;
    Done* next;
  };

  static void Finished(void* owner, KOLMAsyncIOOp* op, int64_t result) {
    gSyncThreadOps.fetch_add(1, std::memory_order_relaxed);
    auto* lane = static_cast<SyncLane*>(owner);
    auto* d = new Done{op, result, lane->done_.load(std::memory_order_relaxed)};
    while (!lane->done_.compare_exchange_weak(d->next, d, std::memory_order_seq_cst,
                                              std::memory_order_relaxed)) {
    }
    if (lane->asleep_.load(std::memory_order_seq_cst)) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t r = write(lane->notifyFd_, &one, sizeof one);
    }
  }

  const int notifyFd_;
  std::atomic<bool> asleep_{true};  // as the ring's eventfd notification starts
  std::atomic<Done*> done_{nullptr};
  std::unique_ptr<HelperThreads> threads_ = std::make_unique<HelperThreads>(kMaxThreads, kSpinNs);
};

class RingIO final : public EngineBase {
 public:
  static constexpr uint64_t kAsyncReadBytes = 256 * 1024;
  // The largest unsynced write into the page cache copied in the submitting call.
  static constexpr uint64_t kInlineWriteBytes = 256 * 1024;
  static uint64_t VecBytes(const KOLMAsyncIOOp* op) {
    const auto* vec = static_cast<const iovec*>(op->buf);
    uint64_t n = 0;
    for (uint64_t i = 0; i < op->length; i++) {
      n += vec[i].iov_len;
    }
    return n;
  }

  explicit RingIO(boost::asio::io_context& io) : EngineBase(io), notify_(io) {}

  ~RingIO() override {
    // A failed Init has already torn the ring down and left ready_ false, so it must not be exited
    // a second time.
    if (ready_) {
      notify_.cancel();
      io_uring_queue_exit(&ring_);
    }
  }

  // 0, or the negative errno that stopped the ring's set-up.
  int Init() {
    int r = io_uring_queue_init(kSlots, &ring_, 0);
    if (r < 0) {
      return r;
    }
    int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (efd < 0) {
      r = -errno;
      io_uring_queue_exit(&ring_);
      return r;
    }
    r = io_uring_register_eventfd(&ring_, efd);
    if (r < 0) {
      close(efd);
      io_uring_queue_exit(&ring_);
      return r;
    }
    notify_.assign(efd);
    lane_ = std::make_unique<SyncLane>(efd);
    ready_ = true;
    Arm();
    return 0;
  }

  bool UsesRing() const override { return true; }

  bool CopiesInline(const KOLMAsyncIOOp& op) const override {
    if ((op.kind != KOLMAsyncIOOp::kWrite && op.kind != KOLMAsyncIOOp::kWritev) || op.dataSync) {
      return false;
    }
    const uint64_t bytes = op.kind == KOLMAsyncIOOp::kWrite ? op.length : VecBytes(&op);
    if (bytes > kInlineWriteBytes) {
      return false;
    }
    // Only a regular file's page cache: a pipe or socket may block, O_DIRECT goes to the
    // device asynchronously on the ring.
    if (op.fileKind != KOLMAsyncIOOp::kUnknownFile) {
      return op.fileKind == KOLMAsyncIOOp::kPageCacheFile;
    }
    struct stat st;
    if (fstat(op.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return false;
    }
    const int flags = fcntl(op.fd, F_GETFL);
    return flags >= 0 && (flags & O_DIRECT) == 0;
  }

  size_t Poll() override {
    if (io_uring_cq_ready(&ring_) == 0 && !lane_->HasDone()) {
      return 0;
    }
    return Reap();
  }

  bool NotifyWhileAsleep(bool asleep) override {
    if (notifying_ != asleep) {
      notifying_ = asleep;
      io_uring_cq_eventfd_toggle(&ring_, asleep);
      lane_->SetAsleep(asleep);
    }
    // A completion posted before the switch signalled nobody: look once more.
    return !asleep || (io_uring_cq_ready(&ring_) == 0 && !lane_->HasDone());
  }

  void Plug() override { plugged_++; }
  void Unplug() override {
    // Plugs nest, and only the outermost Unplug submits: after two Plugs the first Unplug leaves
    // the count at 1 and sends nothing.
    if (--plugged_ == 0) {
      Flush();
    }
  }

 protected:
  int Start(KOLMAsyncIOOp* op) override {
    if (SyncLane::Wants(*op) && lane_->Push(op)) {
      return 0;
    }
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr) {
      Flush();  // the submission ring is full of held-back entries
      sqe = io_uring_get_sqe(&ring_);
      if (sqe == nullptr) {
        return -EBUSY;
      }
    }
    switch (op->kind) {
      case KOLMAsyncIOOp::kRead:
        io_uring_prep_read(sqe, op->fd, op->buf, static_cast<unsigned>(op->length), op->offset);
        break;
      case KOLMAsyncIOOp::kWrite:
        io_uring_prep_write(sqe, op->fd, op->buf, static_cast<unsigned>(op->length), op->offset);
        break;
      case KOLMAsyncIOOp::kReadv:
        io_uring_prep_readv(sqe, op->fd, static_cast<const iovec*>(op->buf),
                            static_cast<unsigned>(op->length), op->offset);
        break;
      case KOLMAsyncIOOp::kWritev:
        io_uring_prep_writev(sqe, op->fd, static_cast<const iovec*>(op->buf),
                             static_cast<unsigned>(op->length), op->offset);
        break;
      case KOLMAsyncIOOp::kDataSync:
        io_uring_prep_fsync(sqe, op->fd, IORING_FSYNC_DATASYNC);
        break;
      case KOLMAsyncIOOp::kFileSync:
        io_uring_prep_fsync(sqe, op->fd, 0);
        break;
    }
    if (op->dataSync && (op->kind == KOLMAsyncIOOp::kWrite || op->kind == KOLMAsyncIOOp::kWritev)) {
      sqe->rw_flags = RWF_DSYNC;
    }
    // A large read would be copied out of the page cache inside the submitting call, on the
    // manager's thread: it goes to the kernel's workers instead, so the fiber that wants the
    // bytes later (a read-ahead) does not stall the others.
    if ((op->kind == KOLMAsyncIOOp::kRead && op->length >= kAsyncReadBytes) ||
        (op->kind == KOLMAsyncIOOp::kReadv && VecBytes(op) >= kAsyncReadBytes)) {
      sqe->flags |= IOSQE_ASYNC;
    }
    io_uring_sqe_set_data(sqe, op);
    held_ = true;
    if (plugged_ == 0) {
      Flush();
    }
    return 0;
  }

 private:
  // Once an entry is in the ring the kernel will run it: a failed enter is
  // retried rather than reported, or its owner would free a live buffer.
  void Flush() {
    // One submit may accept only part of the entries. If 6 of 10 are taken, 4 remain ready, held_
    // stays true and the loop goes round again.
    while (held_) {
      int r = io_uring_submit(&ring_);
      if (r >= 0) {
        held_ = io_uring_sq_ready(&ring_) > 0;
        continue;
      }
      if (r != -EINTR && r != -EAGAIN && r != -EBUSY) {
        Panic("FIBER: io_uring_submit failed: %s\n", strerror(-r));
      }
      // Reaping makes room in the completion queue, whose lack can cause EBUSY. Completion
      // callbacks may therefore run inside Submit or Unplug.
      Reap();
    }
  }

  void Arm() {
    notify_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                       [this](const boost::system::error_code& ec) {
                         if (ec) {
                           return;
                         }
                         // One read takes the whole count and clears it.
                         uint64_t n;
                         [[maybe_unused]] ssize_t r = read(notify_.native_handle(), &n, sizeof n);
                         Reap();
                         Arm();
                       });
  }

  size_t Reap() {
    // Operations started from completions go to the kernel together.
    plugged_++;
    size_t n = lane_->Take([this](KOLMAsyncIOOp* op, int64_t res) { Complete(op, res); });
    io_uring_cqe* cqe;
    while (io_uring_peek_cqe(&ring_, &cqe) == 0) {
      auto* op = static_cast<KOLMAsyncIOOp*>(io_uring_cqe_get_data(cqe));
      int64_t res = cqe->res;
      io_uring_cqe_seen(&ring_, cqe);
      Complete(op, res);
      n++;
    }
    plugged_--;
    if (plugged_ == 0) {
      Flush();
    }
    return n;
  }

  io_uring ring_{};
  unsigned plugged_ = 0;
  bool held_ = false;  // prepared entries not yet handed to the kernel
  bool notifying_ = true;  // the kernel signals the eventfd for each completion
  boost::asio::posix::stream_descriptor notify_;
  std::unique_ptr<SyncLane> lane_;  // after notify_: its threads signal notify_'s descriptor
  bool ready_ = false;
};

// Helper threads shared by every manager without a ring; they sleep between jobs.
constexpr unsigned kPoolThreads = 4;

HelperThreads& Pool() {
  static HelperThreads pool(kPoolThreads, 0);
  return pool;
}

class ThreadIO final : public EngineBase {
 public:
  explicit ThreadIO(boost::asio::io_context& io) : EngineBase(io), io_(io) {}
  bool UsesRing() const override { return false; }

 protected:
  int Start(KOLMAsyncIOOp* op) override {
    return Pool().Push(op, &ThreadIO::Finished, this) ? 0 : -EAGAIN;
  }

 private:
  // On the helper thread: the completion runs on the loop.
  static void Finished(void* owner, KOLMAsyncIOOp* op, int64_t result) {
    auto* self = static_cast<ThreadIO*>(owner);
    boost::asio::post(self->io_, [self, op, result] { self->Complete(op, result); });
  }

  boost::asio::io_context& io_;
};

}  // namespace

std::unique_ptr<KOLMAsyncIO> KOLMAsyncIO::Create(boost::asio::io_context& io) {
  int err = 0;
  if (!gForceFallback.load()) {
    auto ring = std::make_unique<RingIO>(io);
    err = ring->Init();
    if (err == 0) {
      return ring;
    }
  }
  if (!gFallbackLogged.exchange(true)) {
    if (err != 0) {
      Warning("FIBER: io_uring unavailable (%s); asynchronous I/O runs on %u helper threads\n",
              strerror(-err), kPoolThreads);
    } else {
      Log("FIBER: asynchronous I/O runs on %u helper threads\n", kPoolThreads);
    }
  }
  return std::make_unique<ThreadIO>(io);
}

uint64_t KOLMAsyncIO_DataSyncCount() { return gDataSyncs.load(std::memory_order_relaxed); }

uint64_t KOLMAsyncIO_SyncThreadOps() { return gSyncThreadOps.load(std::memory_order_relaxed); }

uint64_t KOLMAsyncIO_InlineWrites() { return gInlineWrites.load(std::memory_order_relaxed); }

int64_t KOLMAsyncIO::RunNow(const KOLMAsyncIOOp& op) {
  if (op.kind == KOLMAsyncIOOp::kWrite || op.kind == KOLMAsyncIOOp::kWritev) {
    gInlineWrites.fetch_add(1, std::memory_order_relaxed);
  }
  return RunBlocking(op);
}

uint64_t KOLMAsyncIO_DataSyncsOnManagerThreads() {
  return gDataSyncsOnManagers.load(std::memory_order_relaxed);
}

void KOLMAsyncIO_ForceFallback(bool force) {
  gForceFallback = force;
  gFallbackLogged = false;
}

bool KOLMAsyncIO_FallbackForced() { return gForceFallback.load(); }
