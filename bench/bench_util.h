// Helpers shared by the benchmark programs that run on the fiber runtime.
#pragma once

#include <benchmark/benchmark.h>

#include "kolm/runtime/fiber.h"

// Runs `body` in a fiber of manager 0 (the benchmark's thread) and returns
// when it has finished.
template <typename F>
void KOLMBenchOnManager0(F body) {
  KOLMFiber_CreateOn(
      0,
      [&] {
        body();
        KOLMFiber_RequestExit();
      },
      "bench", true);
  KOLMFiber_RunLoop();
}

// Starts `managers` fiber managers around the benchmarks.
inline int KOLMBenchMain(int argc, char** argv, unsigned managers) {
  if (!KOLMFiber_Init(managers, false, true, false)) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  KOLMFiber_Exit();
  return 0;
}
