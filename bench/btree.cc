// The tree engine on the in-memory page store, 16-byte keys and 64-byte
// records in 8 KiB nodes: point inserts, point lookups and range scans per
// second, and the cost of a clone with the first write after it (the copy of
// one path). Beside it LMDB, the reference copy-on-write B+-tree, does the same
// operations with the same sizes in a memory-mapped file without syncs. No
// fiber runtime is needed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#define KOLM_BENCH_COUNT_ALLOCS
#include "bench/lmdb_bench.h"
#include "kolm/btree/vxt.h"
#include "tests/btree/vxt_test_store.h"

namespace {

constexpr uint32_t kShift = 13;
constexpr int kKeySize = 16;
constexpr int kRcrdSize = 64;
constexpr int kEntries = 100000;

std::vector<uint64_t> Keys(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> keys(n);
  for (uint64_t& k : keys) {
    k = rng() >> 8;
  }
  return keys;
}

// One tree and buffers for calling the engine with one key and one record.
struct Bench {
  Bench() : store(kShift, 1 << 16, true), tree(&store, kKeySize, kRcrdSize) {
    store.record_gets = false;
    tree.Create();
    key = tree.Key(0);
    VxtExt e;
    e.len = 1;
    rec = tree.Rcrd(e);
    ctx = tree.Ctx();
  }
  TSK_ReturnStatus Insert(uint64_t k) {
    vxt_test::SetK(key.data(), k);
    return oc_vxt_op_insert_range_b(&ctx.wu, &tree.state, key.data(), rec.data(), nullptr);
  }
  void Load() {
    keys = Keys(kEntries, 1);
    for (uint64_t k : keys) {
      Insert(k);
    }
    std::sort(keys.begin(), keys.end());
  }

  VxtTestStore store;
  VxtTestTree tree;
  VxtTestCtx ctx;
  std::vector<uint8_t> key;
  std::vector<uint8_t> rec;
  std::vector<uint64_t> keys;
};

// Point records (each covers one key) at random keys into an empty tree;
// items are inserts. The engine has no transactions: the whole run is one
// batch, like LMDB's batched run.
void BM_PointInsert(benchmark::State& state) {
  const std::vector<uint64_t> keys = Keys(kEntries, 2);
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>();
    const uint64_t before = KOLMBenchAllocs();
    state.ResumeTiming();
    for (uint64_t k : keys) {
      b->Insert(k);
    }
    state.PauseTiming();
    allocs += KOLMBenchAllocs() - before;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  state.counters["allocsPerOp"] = double(allocs) / double(state.iterations() * kEntries);
}
BENCHMARK(BM_PointInsert)->Unit(benchmark::kMillisecond);

// Extents of 16 keys at random starts: each insert first cuts back or removes
// the older extents it overlaps.
void BM_ExtentInsert(benchmark::State& state) {
  const std::vector<uint64_t> keys = Keys(kEntries, 4);
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>();
    OcVxtStore64(b->rec.data(), 16);
    state.ResumeTiming();
    for (uint64_t k : keys) {
      b->Insert(k);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ExtentInsert)->Unit(benchmark::kMillisecond);

// range(0) records per lookup: 1 is a point lookup, more a range scan.
void BM_LookupRange(benchmark::State& state) {
  Bench b;
  b.Load();
  const int n = static_cast<int>(state.range(0));
  std::vector<uint8_t> keys(size_t(n) * kKeySize);
  std::vector<uint8_t> rcrds(size_t(n) * kRcrdSize);
  auto from = b.tree.Key(0);
  auto to = b.tree.Key(0);
  std::mt19937_64 rng(3);
  int64_t records = 0;
  const uint64_t before = KOLMBenchAllocs();
  for (auto _ : state) {
    const size_t i = rng() % (b.keys.size() - n);
    vxt_test::SetK(from.data(), b.keys[i]);
    vxt_test::SetK(to.data(), b.keys[i + n - 1]);
    int count = 0;
    oc_vxt_lookup_range_b(&b.ctx.wu, &b.tree.state, from.data(), to.data(), n, keys.data(),
                          rcrds.data(), kRcrdSize, &count);
    records += count;
  }
  state.counters["allocsPerOp"] =
      double(KOLMBenchAllocs() - before) / double(std::max<int64_t>(1, state.iterations()));
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_LookupRange)->Arg(1)->Arg(16)->Arg(256);

// A clone, then one insert into the source: the nodes on its path below the
// root are copied. The clone is deleted outside the timing.
void BM_CloneAndFirstWrite(benchmark::State& state) {
  Bench b;
  b.Load();
  VxtTestTree clone(&b.store, kKeySize, kRcrdSize);
  std::mt19937_64 rng(5);
  for (auto _ : state) {
    clone.CloneFrom(b.tree);
    b.Insert(rng() >> 8);
    state.PauseTiming();
    clone.Delete();
    state.ResumeTiming();
  }
  state.counters["height"] = b.tree.state.height;
}
BENCHMARK(BM_CloneAndFirstWrite);

// ---- LMDB with the same keys and record size ----

// range(0): 0 all inserts in one write transaction, 1 each in its own.
void BM_LmdbPointInsert(benchmark::State& state) {
  KOLMLmdbBench::PointInsert(state, Keys(kEntries, 2), kKeySize, kRcrdSize);
}
BENCHMARK(BM_LmdbPointInsert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// range(0) records per lookup; range(1): 0 one read transaction for all, 1 a
// fresh one per lookup.
void BM_LmdbLookupRange(benchmark::State& state) {
  KOLMLmdbBench::LookupRange(state, Keys(kEntries, 1), kKeySize, kRcrdSize);
}
BENCHMARK(BM_LmdbLookupRange)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({16, 0})
    ->Args({256, 0});

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args = KOLMBenchRatioArgs(argc, argv);
  int n = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&n, args.data());
  KOLMBenchRatioReporter reporter({
      {"point insert / LMDB batched", "BM_PointInsert", "BM_LmdbPointInsert/0"},
      {"point insert / LMDB one txn per insert", "BM_PointInsert", "BM_LmdbPointInsert/1"},
      {"extent insert / LMDB batched point insert", "BM_ExtentInsert", "BM_LmdbPointInsert/0"},
      {"point lookup / LMDB reused read txn", "BM_LookupRange/1", "BM_LmdbLookupRange/1/0"},
      {"point lookup / LMDB fresh read txn", "BM_LookupRange/1", "BM_LmdbLookupRange/1/1"},
      {"scan of 16 / LMDB", "BM_LookupRange/16", "BM_LmdbLookupRange/16/0"},
      {"scan of 256 / LMDB", "BM_LookupRange/256", "BM_LmdbLookupRange/256/0"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
