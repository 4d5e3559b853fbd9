// Costs of the fiber runtime: fiber create+join, baton ping-pong on one
// manager and across two, and a mutex/condition hand-off between two fibers
// beside the same hand-off between two std::threads.
#include "kolm/runtime/fiber.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/bench_util.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/mutex.h"

namespace {

void BM_FiberCreateJoin(benchmark::State& state) {
  KOLMBenchOnManager0([&] {
    for (auto _ : state) {
      KOLMFiber* f = KOLMFiber_CreateOn(
          -1, [] {}, "empty");
      f->Join();
    }
  });
}
BENCHMARK(BM_FiberCreateJoin)->UseRealTime();

// One iteration is a round trip: two switches between fibers.
void BatonPingPong(benchmark::State& state, int peerManager) {
  KOLMBenchOnManager0([&] {
    KOLMBaton ping, pong;
    bool stop = false;
    KOLMFiber* peer = KOLMFiber_CreateOn(
        peerManager,
        [&] {
          for (;;) {
            ping.Wait();
            ping.Reset();
            if (stop) {
              return;
            }
            pong.Post();
          }
        },
        "pong");
    for (auto _ : state) {
      ping.Post();
      pong.Wait();
      pong.Reset();
    }
    stop = true;
    ping.Post();
    peer->Join();
  });
}
void BM_BatonPingPongSameManager(benchmark::State& state) { BatonPingPong(state, 0); }
void BM_BatonPingPongCrossManager(benchmark::State& state) { BatonPingPong(state, 1); }
// The same with managers that sleep as soon as they run out of work: every wake-up goes
// through the sleeping thread's loop descriptor.
void BM_BatonPingPongCrossManagerNoSpin(benchmark::State& state) {
  const uint64_t idle = KOLMFiber_IdleSpinNs();
  const uint64_t io = KOLMFiber_IOSpinNs();
  KOLMFiber_SetSpin(0, 0);
  BatonPingPong(state, 1);
  KOLMFiber_SetSpin(idle, io);
}
BENCHMARK(BM_BatonPingPongSameManager)->UseRealTime();
BENCHMARK(BM_BatonPingPongCrossManager)->UseRealTime();
BENCHMARK(BM_BatonPingPongCrossManagerNoSpin)->UseRealTime();

// Strict alternation under a mutex and a condition: each iteration hands the
// mutex over twice.
void MutexHandoff(benchmark::State& state, int peerManager) {
  KOLMBenchOnManager0([&] {
    KOLMMutex m;
    KOLMCond c;
    int turn = 0;
    bool stop = false;
    KOLMFiber* peer = KOLMFiber_CreateOn(
        peerManager,
        [&] {
          m.Lock();
          for (;;) {
            while (turn != 1 && !stop) {
              c.Wait(&m);
            }
            if (stop) {
              break;
            }
            turn = 0;
            c.Signal(&m);
          }
          m.Unlock();
        },
        "peer");
    for (auto _ : state) {
      m.Lock();
      turn = 1;
      c.Signal(&m);
      while (turn != 0) {
        c.Wait(&m);
      }
      m.Unlock();
    }
    m.Lock();
    stop = true;
    c.Signal(&m);
    m.Unlock();
    peer->Join();
  });
}
void BM_MutexHandoffFibersSameManager(benchmark::State& state) { MutexHandoff(state, 0); }
void BM_MutexHandoffFibersCrossManager(benchmark::State& state) { MutexHandoff(state, 1); }
void BM_MutexHandoffFibersCrossManagerNoSpin(benchmark::State& state) {
  const uint64_t idle = KOLMFiber_IdleSpinNs();
  const uint64_t io = KOLMFiber_IOSpinNs();
  KOLMFiber_SetSpin(0, 0);
  MutexHandoff(state, 1);
  KOLMFiber_SetSpin(idle, io);
}
BENCHMARK(BM_MutexHandoffFibersSameManager)->UseRealTime();
BENCHMARK(BM_MutexHandoffFibersCrossManager)->UseRealTime();
BENCHMARK(BM_MutexHandoffFibersCrossManagerNoSpin)->UseRealTime();

// An uncontended lock and unlock, in a fiber, beside std::mutex on the same thread.
void BM_MutexUncontendedFiber(benchmark::State& state) {
  KOLMBenchOnManager0([&] {
    KOLMMutex m;
    for (auto _ : state) {
      m.Lock();
      benchmark::DoNotOptimize(&m);
      m.Unlock();
    }
  });
}
BENCHMARK(BM_MutexUncontendedFiber);

void BM_MutexUncontendedStd(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::DoNotOptimize(&m);
    m.unlock();
  }
}
BENCHMARK(BM_MutexUncontendedStd);

void BM_MutexHandoffStdThreads(benchmark::State& state) {
  std::mutex m;
  std::condition_variable c;
  int turn = 0;
  bool stop = false;
  std::thread peer([&] {
    std::unique_lock<std::mutex> l(m);
    for (;;) {
      c.wait(l, [&] { return turn == 1 || stop; });
      if (stop) {
        return;
      }
      turn = 0;
      c.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> l(m);
    turn = 1;
    c.notify_one();
    c.wait(l, [&] { return turn == 0; });
  }
  {
    // This scope releases the mutex before the notify, so the woken peer need not block on it.
    std::lock_guard<std::mutex> l(m);
    stop = true;
  }
  c.notify_one();
  peer.join();
}
// Wall time, since the default CPU time covers the benchmark's own thread and would leave out the
// peer's share.
BENCHMARK(BM_MutexHandoffStdThreads)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return KOLMBenchMain(argc, argv, 8); }
