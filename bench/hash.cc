// Throughput of the two hash families on key-sized (16 B), line-sized (64 B)
// and block-sized (8 KiB) inputs, with the fixed-length CityHash forms beside
// the general one. No fiber runtime is needed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "kolm/runtime/city_hash.h"
#include "kolm/runtime/sip_hash.h"

namespace {

// Fills the buffer from a xorshift generator with a fixed start value, so each run hashes the same
// bytes. The size is rounded up to whole words: 20 bytes take (20 + 7) / 8 = 3 words.
std::vector<uint64_t> Input(size_t bytes) {
  std::vector<uint64_t> words((bytes + 7) / 8);
  // The start value must not be zero, as the shifts and xors below would then yield nothing but
  // zeros.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (uint64_t& w : words) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    w = x;
  }
  return words;
}

void BM_SipHashCalc(benchmark::State& state) {
  size_t n = state.range(0);
  std::vector<uint64_t> in = Input(n);
  for (auto _ : state) {
    // Without DoNotOptimize the compiler could drop a call whose result nobody reads.
    benchmark::DoNotOptimize(SipHash_Calc(in.data(), n));
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_SipHashCalc)->Arg(16)->Arg(64)->Arg(8192);

// The stored-hash callers' pattern: one 16-byte and one 8-byte update.
void BM_SipHashIncremental16Plus8(benchmark::State& state) {
  std::vector<uint64_t> in = Input(24);
  for (auto _ : state) {
    // The state is built anew in each iteration, so set-up and finalisation count towards the
    // measured cost.
    SipHashState s;
    SipHash_Init(&s);
    SipHash_SetDefaultKey(&s);
    SipHash_Update(&s, in.data(), 16);
    // The pointer steps over two 8-byte words, so this update goes on at byte 16, where the first
    // one stopped.
    SipHash_Update(&s, in.data() + 2, 8);
    uint64_t out;
    SipHash_Final(&s, &out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * 24);
}
BENCHMARK(BM_SipHashIncremental16Plus8);

void BM_CityHash64(benchmark::State& state) {
  size_t n = state.range(0);
  std::vector<uint64_t> in = Input(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CityHash64(in.data(), n));
  }
  state.SetBytesProcessed(state.iterations() * n);
}
// The 4096 case puts the general form beside BM_CityHashPage at the same size.
BENCHMARK(BM_CityHash64)->Arg(16)->Arg(64)->Arg(4096)->Arg(8192);

void BM_CityHashQuads(benchmark::State& state) {
  size_t n = state.range(0);
  std::vector<uint64_t> in = Input(n);
  for (auto _ : state) {
    // The length is passed in 8-byte words, so 64 bytes become 8; sizes given to this benchmark
    // must be multiples of 8.
    benchmark::DoNotOptimize(CityHash_HashQuads(in.data(), static_cast<uint32_t>(n / 8)));
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_CityHashQuads)->Arg(16)->Arg(64)->Arg(8192);

void BM_CityHashPage(benchmark::State& state) {
  std::vector<uint64_t> in = Input(4096);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CityHash_HashPage(in.data()));
  }
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_CityHashPage);

}  // namespace

BENCHMARK_MAIN();
