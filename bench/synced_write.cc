// One 16 KiB synced write after another, each waited for, by the ways a queue can run it:
//   BM_SyncedWrite/0/D: pwritev2 with RWF_DSYNC on the caller's thread
//   BM_SyncedWrite/1/D: an io_uring write with RWF_DSYNC, its completion polled (with
//     sched_yield, as a manager with I/O in flight polls)
//   BM_SyncedWrite/2/D: pwritev2 with RWF_DSYNC handed to a thread that spins between jobs
//   BM_SyncedWrite/3/D: the same handed to a thread that sleeps between jobs
//   BM_SyncedWrite/4/D: pwrite, then fdatasync, on the caller's thread (what fio does)
// D is 1 for O_DIRECT. The file is written whole first and then overwritten in sequence.
// Flags of our own (before the benchmark's): --dir=PATH (default /tmp). The disk's synced rate
// drifts within minutes: compare the ways with --benchmark_repetitions=8
// --benchmark_enable_random_interleaving=true, which mixes their runs in time.
// The asynchronous queue runs page-cache synced writes, syncs and a lone O_DIRECT synced write
// (nothing else in flight) the way of case 2, other O_DIRECT synced writes the way of case 1.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <liburing.h>
#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

std::string gDir = "/tmp";
constexpr size_t kWrite = 16 * 1024;
constexpr size_t kFile = 64ULL << 20;

// A thread that runs one synced write per job: spinning or sleeping on `job_` between jobs.
class Helper {
 public:
  Helper(int fd, void* buf, bool spin) : fd_(fd), buf_(buf), spin_(spin) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Helper() {
    stop_.store(true);
    job_.fetch_add(1);
    job_.notify_one();
    thread_.join();
  }
  // False when the write failed.
  bool Write(off_t off) {
    off_ = off;
    const uint32_t n = job_.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (!spin_) {
      job_.notify_one();
    }
    while (done_.load(std::memory_order_acquire) != n) {
      sched_yield();
    }
    return ok_.load(std::memory_order_relaxed);
  }

 private:
  void Run() {
    uint32_t seen = 0;
    for (;;) {
      uint32_t j;
      while ((j = job_.load(std::memory_order_acquire)) == seen) {
        if (spin_) {
          __builtin_ia32_pause();
        } else {
          job_.wait(seen);
        }
      }
      if (stop_.load()) {
        return;
      }
      seen = j;
      iovec v{buf_, kWrite};
      ok_.store(pwritev2(fd_, &v, 1, off_, RWF_DSYNC) == static_cast<ssize_t>(kWrite),
                std::memory_order_relaxed);
      done_.store(j, std::memory_order_release);
    }
  }

  const int fd_;
  void* const buf_;
  const bool spin_;
  off_t off_ = 0;
  std::atomic<uint32_t> job_{0};
  std::atomic<uint32_t> done_{0};
  std::atomic<bool> ok_{true};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_SyncedWrite(benchmark::State& state) {
  const int way = static_cast<int>(state.range(0));
  const bool direct = state.range(1) != 0;
  const std::string path = gDir + "/kolm-synced-write-bench";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  void* buf = aligned_alloc(4096, 1 << 20);
  if (fd < 0 || buf == nullptr) {
    state.SkipWithError(strerror(errno));
    return;
  }
  memset(buf, 'w', 1 << 20);
  for (size_t off = 0; off < kFile; off += 1 << 20) {
    if (pwrite(fd, buf, 1 << 20, static_cast<off_t>(off)) != 1 << 20) {
      state.SkipWithError("laying out the file failed");
      close(fd);
      free(buf);
      return;
    }
  }
  fsync(fd);
  if (direct) {
    close(fd);
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_DIRECT);
    if (fd < 0) {
      state.SkipWithError(strerror(errno));
      free(buf);
      return;
    }
  }
  io_uring ring{};
  const bool useRing = way == 1;
  if (useRing && io_uring_queue_init(8, &ring, 0) < 0) {
    state.SkipWithError("no io_uring");
    close(fd);
    free(buf);
    return;
  }
  std::unique_ptr<Helper> helper;
  if (way == 2 || way == 3) {
    helper = std::make_unique<Helper>(fd, buf, way == 2);
  }
  off_t off = 0;
  bool ok = true;
  for (auto _ : state) {
    switch (way) {
      case 0: {
        iovec v{buf, kWrite};
        ok = pwritev2(fd, &v, 1, off, RWF_DSYNC) == static_cast<ssize_t>(kWrite);
        break;
      }
      case 1: {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        io_uring_prep_write(sqe, fd, buf, kWrite, off);
        sqe->rw_flags = RWF_DSYNC;
        io_uring_submit(&ring);
        io_uring_cqe* cqe = nullptr;
        while (io_uring_peek_cqe(&ring, &cqe) != 0) {
          sched_yield();
        }
        ok = cqe->res == static_cast<int>(kWrite);
        io_uring_cqe_seen(&ring, cqe);
        break;
      }
      case 2:
      case 3:
        ok = helper->Write(off);
        break;
      default:
        ok = pwrite(fd, buf, kWrite, off) == static_cast<ssize_t>(kWrite) && fdatasync(fd) == 0;
        break;
    }
    if (!ok) {
      state.SkipWithError("synced write failed");
      break;
    }
    off = static_cast<off_t>((static_cast<size_t>(off) + kWrite) % kFile);
  }
  state.SetItemsProcessed(state.iterations());
  helper.reset();
  if (useRing) {
    io_uring_queue_exit(&ring);
  }
  close(fd);
  free(buf);
  unlink(path.c_str());
}
BENCHMARK(BM_SyncedWrite)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  int n = 1;
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--dir=", 6) == 0) {
      gDir = argv[i] + 6;
    } else {
      argv[n++] = argv[i];
    }
  }
  argc = n;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
