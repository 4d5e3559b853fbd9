// Costs of memory admission: a claim and its return on the fast path (the
// manager's own pool, no lock), through the RAII guard, and with a transfer
// size of 1, where every claim and every return goes through the global pool.
#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/resource_manager.h"

namespace {

// A controller with `numUnits` units, set up and shut down around `body`.
template <typename F>
void WithController(uint64_t numUnits, F body) {
  KOLMBenchOnManager0([&] {
    KOLMResourceManager rm("benchMgr", KOLMStat_AdmCtrlBlockedTestReqCount,
                           KOLMStat_AdmCtrlBlockedTestReqTime);
    rm.Init(numUnits, 0, {}, false);
    body(rm);
    rm.Exit();
  });
}

// Transfers of 2^35 units: the loop never leaves the private pool.
constexpr uint64_t kLargeBudget = 1ULL << 40;

void BM_ClaimReturnFastPath(benchmark::State& state) {
  WithController(kLargeBudget, [&](KOLMResourceManager& rm) {
    for (auto _ : state) {
      bool granted = rm.ClaimMemory(nullptr, 1, true);
      benchmark::DoNotOptimize(granted);
      rm.UnclaimMemory(nullptr, 1);
    }
  });
}
BENCHMARK(BM_ClaimReturnFastPath);

void BM_ClaimReturnGuard(benchmark::State& state) {
  WithController(kLargeBudget, [&](KOLMResourceManager& rm) {
    for (auto _ : state) {
      KOLMResourceClaim guard(&rm);
      TSK_ReturnStatus status = guard.Claim(1, true);
      benchmark::DoNotOptimize(status);
    }
  });
}
BENCHMARK(BM_ClaimReturnGuard);

void BM_ClaimReturnThroughGlobalPool(benchmark::State& state) {
  // 4 units per I/O manager: transfers of 1, so each claim refills and each
  // return goes back under the global mutex.
  WithController(4ULL * KOLMFiber_GetIOManagers(), [&](KOLMResourceManager& rm) {
    for (auto _ : state) {
      bool granted = rm.ClaimMemory(nullptr, 1, true);
      benchmark::DoNotOptimize(granted);
      rm.UnclaimMemory(nullptr, 1);
    }
  });
}
BENCHMARK(BM_ClaimReturnThroughGlobalPool);

}  // namespace

int main(int argc, char** argv) { return KOLMBenchMain(argc, argv, 8); }
