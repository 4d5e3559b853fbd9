// Costs of the byte-range lock from a fiber: one acquire+release pair with
// nobody else around, beside a number of held pieces (the search), and while
// fibers on other managers acquire and release ranges of their own.
#include "kolm/runtime/range_lock.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "bench/bench_util.h"
#include "kolm/runtime/fiber.h"

namespace {

constexpr uint32_t kLength = 4096;

void BM_RangeLockExclusiveUncontended(benchmark::State& state) {
  KOLMBenchOnManager0([&] {
    RangeLock l;
    for (auto _ : state) {
      l.AcquireExclusive(0, kLength);
      l.Release(0, kLength);
    }
  });
}
BENCHMARK(BM_RangeLockExclusiveUncontended)->UseRealTime();

void BM_RangeLockSharedUncontended(benchmark::State& state) {
  KOLMBenchOnManager0([&] {
    RangeLock l;
    for (auto _ : state) {
      l.AcquireShared(0, kLength);
      l.Release(0, kLength);
    }
  });
}
BENCHMARK(BM_RangeLockSharedUncontended)->UseRealTime();

// range(0) exclusive pieces stay held, every other block of kLength; the
// measured pair takes a free block in the middle of them.
void BM_RangeLockBesideHeldPieces(benchmark::State& state) {
  KOLMBenchOnManager0([&] {
    RangeLock l;
    const int64_t held = state.range(0);
    for (int64_t i = 0; i < held; i++) {
      l.AcquireExclusive(uint64_t(2 * i) * kLength, kLength);
    }
    const uint64_t free = uint64_t(held | 1) * kLength;  // an odd block: never held
    for (auto _ : state) {
      l.AcquireExclusive(free, kLength);
      l.Release(free, kLength);
    }
    for (int64_t i = 0; i < held; i++) {
      l.Release(uint64_t(2 * i) * kLength, kLength);
    }
  });
}
BENCHMARK(BM_RangeLockBesideHeldPieces)->Arg(16)->Arg(1024)->UseRealTime();

void Cycle(RangeLock& l, uint64_t offset, bool shared) {
  if (shared) {
    l.AcquireShared(offset, kLength);
  } else {
    l.AcquireExclusive(offset, kLength);
  }
  l.Release(offset, kLength);
}

// range(0) - 1 fibers on managers 1.. loop over ranges of their own while the
// measured fiber does the same; the pieces never overlap, so only the lock's
// mutex is shared.
void RangeLockNonOverlapping(benchmark::State& state, bool shared) {
  KOLMBenchOnManager0([&] {
    RangeLock l;
    std::atomic<bool> stop{false};
    std::vector<KOLMFiber*> peers;
    const unsigned managers = KOLMFiber_GetIOManagers();
    for (int64_t i = 1; i < state.range(0); i++) {
      peers.push_back(KOLMFiber_CreateOn(
          1 + (i - 1) % (managers - 1),
          [&, i] {
            const uint64_t offset = uint64_t(i) * kLength;
            while (!stop.load(std::memory_order_relaxed)) {
              Cycle(l, offset, shared);
            }
          },
          "peer"));
    }
    for (auto _ : state) {
      Cycle(l, 0, shared);
    }
    stop = true;
    for (KOLMFiber* f : peers) {
      f->Join();
    }
  });
}
void BM_RangeLockExclusiveNonOverlapping(benchmark::State& state) {
  RangeLockNonOverlapping(state, false);
}
void BM_RangeLockSharedNonOverlapping(benchmark::State& state) {
  RangeLockNonOverlapping(state, true);
}
BENCHMARK(BM_RangeLockExclusiveNonOverlapping)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK(BM_RangeLockSharedNonOverlapping)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return KOLMBenchMain(argc, argv, 4); }
