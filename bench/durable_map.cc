// A typed tree through the block cache and the physical log, on a small store laid out on disk:
// 16-byte keys and 64-byte records in 8 KiB nodes, every node of the tree in the metadata block
// cache (a cached tree of 100,000 records: about 2,000 nodes in a cache of 8,192 blocks).
//   BM_DMapInsert/B: 100,000 point inserts at random keys into an empty tree, B per write
//     transaction (1: each in its own; 100: batches), each transaction committed without a
//     flush; items are inserts.
//   BM_DMapLookup/F: point lookups at random present keys, F=1 a read-only transaction each,
//     F=0 one read-only transaction for all.
//   BM_DMapScan/N: buffered scans of N records (16, 256) from random present keys; items are
//     records, `scans` the scans per second.
// The lookups and scans run on the tree the last insert run built (built first if they run
// alone). LMDB runs with the same keys and sizes, one transaction per insert and batched,
// lookups with a fresh and a reused read transaction; the ratios of the pairs are printed at
// the end. bench_btree does the same beside the bare tree engine.
// Flags of our own (before the benchmark's):
//   --dir=PATH   directory for the store (default /tmp)
//   --direct     O_DIRECT object files, as a daemon given --unbuf uses them
#include "kolm/trees/durable_map.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_store.h"
#include "bench/bench_util.h"
#define KOLM_BENCH_COUNT_ALLOCS
#include "bench/lmdb_bench.h"
#include "kolm/manager/manager.h"
#include "kolm/hostlib/platform.h"
#include "kolm/storage/param.h"
#include "kolm/server/server.h"
#include "kolm/storage/backend_select.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/tree_ops_impl.h"
#include "tests/storage/store_layout.h"

namespace {

// The bench tree's key: two little-endian u64, ordered by word 0, then word 1.
struct BenchKey {
  static constexpr size_t kSize = 16;
  uint8_t bytes[kSize] = {};

  static BenchKey Make(uint64_t value) {
    BenchKey k;
    KOLMStoreLE64(k.bytes, value);
    return k;
  }
};

struct BenchVal {
  static constexpr size_t kSize = 64;
  uint8_t bytes[kSize] = {};

  static BenchVal Make(uint64_t value) {
    BenchVal v;
    for (size_t off = 0; off < kSize; off += 8) {
      KOLMStoreLE64(v.bytes + off, value + off);
    }
    return v;
  }
};

struct BenchTraits : KOLMTreeImpl::PointTraits {
  using Key = BenchKey;
  static constexpr uint8_t kBlkType = KOLM_BLK_TYPE_TEST_TREE_BIG;
  static constexpr uint32_t kKeySize = BenchKey::kSize;
  static constexpr uint32_t kRcrdSize = BenchVal::kSize;

  static int Cmp(const Key& a, const Key& b) { return KOLMTreeImpl::CmpUUID(a.bytes, b.bytes); }
  static void Inc(Key* k) { KOLMTreeImpl::IncUUID(k->bytes); }
  static void Dec(Key* k) { KOLMTreeImpl::DecUUID(k->bytes); }
  static std::string KeyText(const Key& k) { return std::to_string(KOLMLoadLE64(k.bytes)); }
  static std::string RcrdText(const Key&, const uint8_t* r) {
    return std::to_string(KOLMLoadLE64(r));
  }
};

const KOLMTreeKeyRcrdOps kBenchOps = KOLMTreeImpl::MakeOps<BenchTraits>();

}  // namespace

// No store tree has this block type: the bench tree brings its own callbacks.
template <>
struct KOLMDurableMapOps<KOLM_BLK_TYPE_TEST_TREE_BIG> {
  static const KOLMTreeKeyRcrdOps* Get() { return &kBenchOps; }
};

namespace {

using BenchMap = KOLMVarExtDurableMap<BenchKey, BenchVal, KOLM_BLK_TYPE_TEST_TREE_BIG>;

constexpr uint64_t kEntries = 100000;
constexpr uint64_t kCacheBlocks = KOLMToolBlockCacheMaxNumBlks;  // 8192 of 8 KiB
// Room for the tree several times over, so that the blocks copy-on-write and splits free and
// allocate never run out.
constexpr uint64_t kCCMapBlocks = 16384;
constexpr uint64_t kCCMapRefCBlocks = 24;

std::string gDir = "/tmp";
bool gDirect = false;

// Random 56-bit keys, as bench_btree draws them.
std::vector<uint64_t> Keys(uint64_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> keys(n);
  for (uint64_t& k : keys) {
    k = rng() >> 8;
  }
  return keys;
}

// Runs `fn` on a fiber of manager 1 and waits for it from the benchmark's thread.
template <typename F>
void OnFiber(F fn) {
  KOLMFiber_CreateOn(1, std::move(fn), "bench-dmap")->Join();
}

// The process's manager and caches, one server on a laid-out store with its physical log, the
// store's CCMap and the tree in it. Built and torn down from the benchmark's thread.
class BenchStore {
 public:
  bool Open() {
    StoreLayoutOptions options;
    options.ccmapRefCBlocks = kCCMapRefCBlocks;
    options.ccmapBlocks = kCCMapBlocks;
    if (!base_.Open(gDir, "dmap", gDirect, kCacheBlocks, options)) {
      return false;
    }
    bool ok = false;
    OnFiber([&] {
      const ZARNUUID& uuid = base_.store()->GetUUID();
      ok = KOLMFindChunk(base_.store(), base_.server(), uuid, KOLMChunkCategory_Sub,
                         KOLMSubChunkType_CCMap, &ccmap_) == TSK_OK;
    });
    map_ = std::make_unique<BenchMap>();
    return ok && InTxn([&](KOLMPhysicalTxn* txn) {
                   return FormatCCMapRefCounts(base_.server(), txn, base_.layout());
                 }) == TSK_OK &&
           InTxn([&](KOLMPhysicalTxn* txn) { return map_->Create(txn, ccmap_, 0); }) == TSK_OK;
  }

  // One write transaction on a fiber: Begin, `fn`, Commit. fn's status.
  template <typename F>
  TSK_ReturnStatus InTxn(F fn) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = InTxnHere(fn); });
    return status;
  }
  // The same on the caller's fiber.
  template <typename F>
  TSK_ReturnStatus InTxnHere(F fn, uint64_t pages = KOLMDefaultPLogPagesPerTxn) {
    return base_.InTxnHere(fn, pages);
  }

  KOLMServer* server() const { return base_.server(); }
  BenchMap& map() { return *map_; }

 private:
  KOLMBenchStore base_;  // declared first: the map goes before the store
  KOLMChunk* ccmap_ = nullptr;
  std::unique_ptr<BenchMap> map_;
};

// The store of the last insert run, with the tree it built, and that tree's keys in order.
std::unique_ptr<BenchStore> gStore;
std::vector<uint64_t> gSortedKeys;

// Inserts `keys` into the store's tree, `batch` per write transaction. On a fiber.
TSK_ReturnStatus InsertAll(BenchStore* store, const std::vector<uint64_t>& keys, size_t from,
                           size_t to, size_t batch) {
  // A batch dirties up to one leaf per insert, and the splits' nodes and reference counts: as
  // many pages as the cache's page managers hand out at a time (8192 / 8 / 4).
  const uint64_t pages = batch == 1 ? KOLMDefaultPLogPagesPerTxn : kCacheBlocks / 8 / 4;
  for (size_t i = from; i < to; i += batch) {
    const size_t end = std::min(to, i + batch);
    const TSK_ReturnStatus status = store->InTxnHere(
        [&](KOLMPhysicalTxn* txn) {
          TSK_ReturnStatus s = TSK_OK;
          for (size_t j = i; j < end && s == TSK_OK; j++) {
            s = store->map().Insert(txn, BenchKey::Make(keys[j]), BenchVal::Make(keys[j]));
          }
          return s;
        },
        pages);
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

// A new store whose tree holds `keys`, built untimed; null on failure.
std::unique_ptr<BenchStore> BuildStore(const std::vector<uint64_t>& keys) {
  auto store = std::make_unique<BenchStore>();
  if (!store->Open()) {
    return nullptr;
  }
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] { status = InsertAll(store.get(), keys, 0, keys.size(), 100); });
  return status == TSK_OK ? std::move(store) : nullptr;
}

void SetSortedKeys(std::vector<uint64_t> keys) {
  std::sort(keys.begin(), keys.end());
  gSortedKeys = std::move(keys);
}

void BM_DMapInsert(benchmark::State& state) {
  const size_t batch = static_cast<size_t>(state.range(0));
  const std::vector<uint64_t> keys = Keys(kEntries, 2);
  gStore.reset();
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    gStore.reset();
    auto store = std::make_unique<BenchStore>();
    if (!store->Open()) {
      state.SkipWithError("store set-up failed");
      break;
    }
    const uint64_t before = KOLMBenchAllocs();
    state.ResumeTiming();
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = InsertAll(store.get(), keys, 0, keys.size(), batch); });
    state.PauseTiming();
    allocs += KOLMBenchAllocs() - before;
    state.ResumeTiming();
    if (status != TSK_OK) {
      state.SkipWithError("insert failed");
      break;
    }
    state.PauseTiming();
    gStore = std::move(store);
    state.ResumeTiming();
  }
  if (gStore != nullptr) {
    SetSortedKeys(keys);
    // The tree's nodes against the cache's 8192 blocks: all of them stay cached.
    KOLMBTreeStats stats;
    if (gStore->InTxn([&](KOLMPhysicalTxn* txn) { return gStore->map().GetStats(txn, stats); }) ==
        TSK_OK) {
      state.counters["nodes"] = stats.numNodes;
      state.counters["depth"] = stats.depth;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
  state.counters["insertsPerTxn"] = static_cast<double>(batch);
  state.counters["entries"] = static_cast<double>(kEntries);
  state.counters["allocsPerOp"] =
      double(allocs) / double(std::max<uint64_t>(1, state.iterations() * kEntries));
}
BENCHMARK(BM_DMapInsert)
    ->Arg(1)
    ->Arg(100)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The tree of the last insert run, or one built now.
bool HaveTree(benchmark::State& state) {
  if (gStore == nullptr) {
    const std::vector<uint64_t> keys = Keys(kEntries, 2);
    gStore = BuildStore(keys);
    if (gStore == nullptr) {
      state.SkipWithError("tree set-up failed");
      return false;
    }
    SetSortedKeys(keys);
  }
  return true;
}

// range(0): 1 a fresh read-only transaction per lookup, 0 one for all of them.
void BM_DMapLookup(benchmark::State& state) {
  if (!HaveTree(state)) {
    return;
  }
  BenchStore* store = gStore.get();
  const bool fresh = state.range(0) == 1;
  bool failed = false;
  uint64_t allocs = 0;
  OnFiber([&] {
    std::mt19937_64 rng(3);
    BenchKey foundKey;
    BenchVal foundVal;
    KOLMPhysicalTxn shared(store->server(), false, KOLMDefaultPagesPerROTxn, true);
    const uint64_t before = KOLMBenchAllocs();
    for (auto _ : state) {
      const uint64_t k = gSortedKeys[rng() % gSortedKeys.size()];
      TSK_ReturnStatus s;
      if (fresh) {
        KOLMPhysicalTxn txn(store->server(), false, KOLMDefaultPagesPerROTxn, true);
        s = store->map().LookupRange(&txn, BenchKey::Make(k), BenchKey::Make(k + 1), &foundKey,
                                     &foundVal);
      } else {
        s = store->map().LookupRange(&shared, BenchKey::Make(k), BenchKey::Make(k + 1),
                                     &foundKey, &foundVal);
      }
      if (s != TSK_OK) {
        failed = true;
        break;
      }
      benchmark::DoNotOptimize(foundVal);
    }
    allocs = KOLMBenchAllocs() - before;
  });
  if (failed) {
    state.SkipWithError("lookup failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["entries"] = static_cast<double>(gSortedKeys.size());
  state.counters["allocsPerOp"] =
      double(allocs) / double(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_DMapLookup)->Arg(1)->Arg(0)->UseRealTime();

void BM_DMapScan(benchmark::State& state) {
  if (!HaveTree(state)) {
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  BenchStore* store = gStore.get();
  int64_t records = 0;
  bool failed = false;
  OnFiber([&] {
    std::mt19937_64 rng(3);
    for (auto _ : state) {
      const size_t i = rng() % (gSortedKeys.size() - n);
      KOLMBTreeIterator<BenchMap> it;
      // [first, last + 1): exactly n records.
      TSK_ReturnStatus s = store->map().InitScan(BenchKey::Make(gSortedKeys[i]),
                                                 BenchKey::Make(gSortedKeys[i + n - 1] + 1), it);
      while (s == TSK_OK && !it.AtEnd()) {
        benchmark::DoNotOptimize(it.rcrd());
        records++;
        s = it.Advance();
      }
      if (s != TSK_OK) {
        failed = true;
        break;
      }
    }
  });
  if (failed) {
    state.SkipWithError("scan failed");
  }
  state.SetItemsProcessed(records);
  state.counters["scans"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["entries"] = static_cast<double>(gSortedKeys.size());
}
BENCHMARK(BM_DMapScan)->Arg(16)->Arg(256)->UseRealTime();

// LMDB in the same run, with the same keys and sizes.
// range(0): 0 all inserts in one write transaction, 1 each in its own.
void BM_LmdbPointInsert(benchmark::State& state) {
  KOLMLmdbBench::PointInsert(state, Keys(kEntries, 2), BenchKey::kSize, BenchVal::kSize);
}
BENCHMARK(BM_LmdbPointInsert)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// range(0) records per lookup; range(1): 1 a fresh read transaction per lookup, 0 one for all.
void BM_LmdbLookupRange(benchmark::State& state) {
  KOLMLmdbBench::LookupRange(state, Keys(kEntries, 2), BenchKey::kSize, BenchVal::kSize);
}
BENCHMARK(BM_LmdbLookupRange)->Args({1, 1})->Args({1, 0})->Args({16, 0})->Args({256, 0});

}  // namespace

int main(int argc, char** argv) {
  KOLMBenchStorageArgs args(argc, argv);
  gDir = args.dir;
  gDirect = args.direct;
  std::vector<char*> rest = KOLMBenchRatioArgs(args.argc(), args.rest.data());
  int n = static_cast<int>(rest.size()) - 1;
  if (!KOLMFiber_Init(8, false, true, false)) {
    return 1;
  }
  benchmark::Initialize(&n, rest.data());
  KOLMBenchRatioReporter reporter({
      {"insert, one txn each / LMDB one txn each", "BM_DMapInsert/1/iterations:1/real_time",
       "BM_LmdbPointInsert/1"},
      {"insert, 100 per txn / LMDB batched", "BM_DMapInsert/100/iterations:1/real_time",
       "BM_LmdbPointInsert/0"},
      {"lookup, fresh read txn / LMDB fresh", "BM_DMapLookup/1/real_time",
       "BM_LmdbLookupRange/1/1"},
      {"lookup, reused read txn / LMDB reused", "BM_DMapLookup/0/real_time",
       "BM_LmdbLookupRange/1/0"},
      {"scan of 16 / LMDB", "BM_DMapScan/16/real_time", "BM_LmdbLookupRange/16/0"},
      {"scan of 256 / LMDB", "BM_DMapScan/256/real_time", "BM_LmdbLookupRange/256/0"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  gStore.reset();
  KOLMFiber_Exit();
  return 0;
}
