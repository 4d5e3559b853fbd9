// Batched asynchronous reads from a file through KOLMFiberAIO: random 4 KiB
// reads 32 to a batch, and sequential 1 MiB reads 8 to a batch, with
// O_DIRECT. Durable 8 KiB sequential writes from one fiber beside a plain
// thread's pwrite + fdatasync (fio's --fdatasync=1) of the same file, in
// alternating slices so that both see the same device. Flags of our own
// (before the benchmark's):
//   --file=PATH      file to read (made, 256 MiB, when missing)
//   --fallback       helper threads instead of io_uring
// bench/aio_vs_fio.sh runs both engines beside fio on the same file.
#include "kolm/runtime/fiber_aio.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/memory.h"

namespace {

std::string gPath = "/tmp/kolm-bench-aio.dat";
constexpr uint64_t kFileBytes = 256ULL << 20;
int gFd = -1;

// Every batch reads into the same buffers, so their allocation stays outside the timed loop. One
// iteration is one batch: it adds perBatch reads and then submits them together.
void ReadBatches(benchmark::State& state, uint64_t ioSize, unsigned perBatch, bool random) {
  std::vector<void*> bufs(perBatch);
  for (auto& b : bufs) {
    // O_DIRECT wants aligned memory, and aligned_alloc wants a size that is a multiple of the
    // alignment; 4096 and 1 MiB both are.
    b = aligned_alloc(4096, ioSize);
  }
  // The fixed seed makes repeated runs read the same sequence of offsets.
  std::mt19937_64 rng(42);
  uint64_t next = 0;
  KOLMBenchOnManager0([&] {
    for (auto _ : state) {
      KOLMFiberAIO batch(perBatch, 1);
      for (unsigned i = 0; i < perBatch; i++) {
        uint64_t off;
        if (random) {
          // Picks a whole slot, which keeps the offset aligned and the read inside the first
          // kFileBytes. With 4 KiB reads there are 65536 slots, so a draw of 65537 gives slot 1,
          // offset 4096.
          off = (rng() % (kFileBytes / ioSize)) * ioSize;
        } else {
          off = next;
          // The position carries over from batch to batch. At 1 MiB a read, the 256th brings it to
          // 256 MiB, which wraps to exactly 0.
          next = (next + ioSize) % kFileBytes;
        }
        KOLMFileIOInfo io;
        io.buffer = bufs[i];
        batch.AddExtent(nullptr, gFd, off, ioSize, false, io);
      }
      if (!batch.Submit(nullptr)) {
        state.SkipWithError(strerror(errno));
        break;
      }
    }
  });
  state.SetBytesProcessed(state.iterations() * ioSize * perBatch);
  state.SetItemsProcessed(state.iterations() * perBatch);
  for (auto b : bufs) {
    free(b);
  }
}

void BM_RandomRead4KiB_QD32(benchmark::State& state) { ReadBatches(state, 4096, 32, true); }
void BM_SeqRead1MiB_QD8(benchmark::State& state) { ReadBatches(state, 1 << 20, 8, false); }
BENCHMARK(BM_RandomRead4KiB_QD32)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SeqRead1MiB_QD8)->UseRealTime()->MinTime(2.0);

// One durable write: a single-extent batch whose write completes once on stable storage.
bool FiberDurableWrite(int fd, void* buf, uint64_t off) {
  KOLMFiberAIO batch(1, 1);
  KOLMFileIOInfo io;
  io.buffer = buf;
  batch.AddExtent(nullptr, fd, off, 8192, true, io);
  batch.SetDataSync(true);
  return batch.Submit(nullptr);
}

// Args: how long a manager with I/O in flight polls before it sleeps (us); O_DIRECT (0 or 1).
// One iteration: a slice of writes from a fiber on manager 1, then as many from a thread.
void BM_DurableWrite8KiB(benchmark::State& state) {
  constexpr uint64_t kBytes = 64ULL << 20;
  constexpr uint64_t kWrite = 8192;
  constexpr unsigned kSlice = 100;
  const bool direct = state.range(1) != 0;
  const std::string path = gPath + ".durable";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && lseek(fd, 0, SEEK_END) < static_cast<off_t>(kBytes)) {
    std::vector<char> chunk(1 << 20, 'd');
    for (uint64_t off = 0; off < kBytes; off += chunk.size()) {
      if (pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(off)) < 0) {
        break;
      }
    }
    fsync(fd);
  }
  if (fd >= 0 && direct) {
    close(fd);
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_DIRECT);
  }
  if (fd < 0) {
    state.SkipWithError(strerror(errno));
    return;
  }
  void* buf = aligned_alloc(4096, kWrite);
  memset(buf, 'w', kWrite);
  const uint64_t idleSpin = KOLMFiber_IdleSpinNs();
  const uint64_t ioSpin = KOLMFiber_IOSpinNs();
  KOLMFiber_SetSpin(idleSpin, static_cast<uint64_t>(state.range(0)) * 1000);
  using Clock = std::chrono::steady_clock;
  double fiberSec = 0;
  double threadSec = 0;
  uint64_t next = 0;
  bool failed = false;
  KOLMBenchOnManager0([&] {
    for (auto _ : state) {
      auto t0 = Clock::now();
      KOLMFiber* writer = KOLMFiber_CreateOn(
          1,
          [&] {
            for (unsigned i = 0; i < kSlice && !failed; i++) {
              failed = !FiberDurableWrite(fd, buf, next);
              next = (next + kWrite) % kBytes;
            }
          },
          "durable writer");
      writer->Join();
      auto t1 = Clock::now();
      std::thread plain([&] {
        for (unsigned i = 0; i < kSlice && !failed; i++) {
          failed = pwrite(fd, buf, kWrite, static_cast<off_t>(next)) != kWrite || fdatasync(fd) != 0;
          next = (next + kWrite) % kBytes;
        }
      });
      plain.join();
      auto t2 = Clock::now();
      fiberSec += std::chrono::duration<double>(t1 - t0).count();
      threadSec += std::chrono::duration<double>(t2 - t1).count();
      if (failed) {
        state.SkipWithError("durable write failed");
        break;
      }
    }
  });
  KOLMFiber_SetSpin(idleSpin, ioSpin);
  const double ops = static_cast<double>(state.iterations()) * kSlice;
  state.SetItemsProcessed(static_cast<int64_t>(ops));
  state.counters["fiberPerSec"] = fiberSec > 0 ? ops / fiberSec : 0;
  state.counters["threadPerSec"] = threadSec > 0 ? ops / threadSec : 0;
  state.counters["ratio"] = fiberSec > 0 ? threadSec / fiberSec : 0;
  free(buf);
  close(fd);
}
BENCHMARK(BM_DurableWrite8KiB)
    ->ArgsProduct({{0, 50, 1000}, {0, 1}})
    ->UseRealTime()
    ->MinTime(3.0);

bool PrepareFile() {
  int fd = open(gPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror(gPath.c_str());
    return false;
  }
  off_t size = lseek(fd, 0, SEEK_END);
  // A short file is written again from the start with real data, which leaves no holes for the
  // reads to hit. A longer file is kept, and just its first kFileBytes are read.
  if (size < static_cast<off_t>(kFileBytes)) {
    std::vector<char> chunk(1 << 20, 'k');
    for (uint64_t off = 0; off < kFileBytes; off += chunk.size()) {
      if (pwrite(fd, chunk.data(), chunk.size(), off) != static_cast<ssize_t>(chunk.size())) {
        perror("pwrite");
        return false;
      }
    }
    // Gets the new data to disk now, so that its write-back does not run beside the timed reads.
    fsync(fd);
  }
  close(fd);
  // A second descriptor, because the writes above come from a vector without the alignment that
  // O_DIRECT needs.
  gFd = open(gPath.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (gFd < 0) {
    perror("open O_DIRECT");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  bool fallback = false;
  for (int i = 0; i < argc; i++) {
    if (strncmp(argv[i], "--file=", 7) == 0) {
      gPath = argv[i] + 7;
    } else if (strcmp(argv[i], "--fallback") == 0) {
      fallback = true;
    } else {
      // argv[0] lands here too, so the program name stays first, where benchmark::Initialize
      // expects it.
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  if (!PrepareFile()) {
    return 1;
  }
  KOLMAsyncIO_ForceFallback(fallback);
  if (!KOLMFiber_Init(2, false, true, false)) {
    return 1;
  }
  benchmark::Initialize(&n, rest.data());
  benchmark::AddCustomContext("engine", fallback ? "helper threads" : "io_uring");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  KOLMFiber_Exit();
  close(gFd);
  return 0;
}
