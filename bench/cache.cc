// The sharded cache engine: shared get + release hits and miss fills per second from fibers on 1
// and on 8 managers, and the hit ratio of its HOT/COLD/ghost replacement on a Zipf(0.99) key
// stream beside an exact LRU of the same capacity.
#include "kolm/storage/cache.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <list>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench/bench_util.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"

namespace {

using Entry = KOLMCacheCore::Entry;

constexpr uint32_t kPayload = 4096;

struct BenchKey {
  uint64_t id;
  uint64_t zero;
};
struct BenchVal {};

struct BenchTraits {
  static void KeyToCStr(const BenchKey& k, char* buf, size_t size) {
    snprintf(buf, size, "Bench {%lu}", k.id);
  }
  // Fills the block from the key, as cheap as a read can be.
  static TSK_ReturnStatus ReadPayload(KOLMCacheCore& cache, void*, const BenchKey& key, Entry* e) {
    uint64_t* w = static_cast<uint64_t*>(e->payload);
    for (uint32_t i = 0; i < kPayload / 8; i++) {
      w[i] = key.id + i;
    }
    return TSK_OK;
  }
};

using BenchCache = KOLMCache<BenchKey, BenchVal, false, void*, BenchTraits>;

// Runs `perFiber(fiberIndex)` in one fiber on each of `managers` managers and waits for all.
template <typename F>
void OnManagers(unsigned managers, F perFiber) {
  std::vector<KOLMFiber*> fibers;
  for (unsigned m = 0; m < managers; m++) {
    fibers.push_back(KOLMFiber_CreateOn(
        static_cast<int>(m), [&perFiber, m] { perFiber(m); }, "cache-bench"));
  }
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
}

constexpr unsigned kBatch = 1 << 16;

// Every fiber gets and releases its own 64 cached keys round the clock.
void BM_CacheSharedHit(benchmark::State& state) {
  const unsigned managers = static_cast<unsigned>(state.range(0));
  KOLMBenchOnManager0([&] {
    BenchCache cache("BENCHCACHE");
    if (cache.Init(1024, kPayload, 1) != TSK_OK) {
      state.SkipWithError("Init failed");
      return;
    }
    for (uint64_t k = 0; k < 8 * 64; k++) {
      Entry* e = nullptr;
      if (cache.Get(nullptr, BenchKey{k, 0}, KOLMCacheFlagShared, &e) == TSK_OK) {
        cache.Release(e);
      }
    }
    for (auto _ : state) {
      OnManagers(managers, [&](unsigned m) {
        for (unsigned i = 0; i < kBatch; i++) {
          Entry* e = nullptr;
          if (cache.Get(nullptr, BenchKey{m * 64 + i % 64, 0}, KOLMCacheFlagShared, &e) == TSK_OK) {
            cache.Release(e);
          }
        }
      });
    }
    state.SetItemsProcessed(state.iterations() * managers * kBatch);
    cache.Exit();
  });
}
BENCHMARK(BM_CacheSharedHit)->Arg(1)->Arg(8)->UseRealTime();

// Every get is of a new key: allocation (eviction once full), insertion and the fill.
void BM_CacheMissFill(benchmark::State& state) {
  const unsigned managers = static_cast<unsigned>(state.range(0));
  KOLMBenchOnManager0([&] {
    BenchCache cache("BENCHCACHE");
    if (cache.Init(8192, kPayload, 1) != TSK_OK) {
      state.SkipWithError("Init failed");
      return;
    }
    uint64_t next = 0;
    for (auto _ : state) {
      const uint64_t base = next;
      next += uint64_t(managers) * kBatch;
      OnManagers(managers, [&](unsigned m) {
        for (unsigned i = 0; i < kBatch; i++) {
          Entry* e = nullptr;
          if (cache.Get(nullptr, BenchKey{base + uint64_t(m) * kBatch + i, 0}, KOLMCacheFlagShared,
                        &e) == TSK_OK) {
            cache.Release(e);
          }
        }
      });
    }
    state.SetItemsProcessed(state.iterations() * managers * kBatch);
    cache.Exit();
  });
}
BENCHMARK(BM_CacheMissFill)->Arg(1)->Arg(8)->UseRealTime();

// Keys 0 .. n-1 with P(k) proportional to 1 / (k + 1)^s; fixed seed.
std::vector<uint64_t> ZipfStream(uint64_t n, double s, size_t length) {
  std::vector<double> cdf(n);
  double sum = 0;
  for (uint64_t k = 0; k < n; k++) {
    sum += 1.0 / std::pow(double(k + 1), s);
    cdf[k] = sum;
  }
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0, sum);
  // Ranks are scattered over the key space so that hot keys do not share neighbours.
  std::vector<uint64_t> perm(n);
  for (uint64_t k = 0; k < n; k++) {
    perm[k] = k;
  }
  std::shuffle(perm.begin(), perm.end(), rng);
  std::vector<uint64_t> out(length);
  for (auto& x : out) {
    x = perm[std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin()];
  }
  return out;
}

class ExactLRU {
 public:
  explicit ExactLRU(size_t capacity) : capacity_(capacity) {}
  // True on a hit.
  bool Access(uint64_t key) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return true;
    }
    if (map_.size() == capacity_) {
      map_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(key);
    map_[key] = order_.begin();
    return false;
  }

 private:
  size_t capacity_;
  std::list<uint64_t> order_;
  std::unordered_map<uint64_t, std::list<uint64_t>::iterator> map_;
};

// One pass of the stream per iteration through both policies; the counters are hit ratios.
void BM_CacheZipfHitRatio(benchmark::State& state) {
  constexpr uint32_t kCapacity = 4096;
  static const std::vector<uint64_t> stream = ZipfStream(10 * kCapacity, 0.99, 1 << 20);
  KOLMBenchOnManager0([&] {
    uint64_t cacheHits = 0, lruHits = 0, total = 0;
    for (auto _ : state) {
      BenchCache cache("BENCHCACHE");
      if (cache.Init(kCapacity, kPayload, 1) != TSK_OK) {
        state.SkipWithError("Init failed");
        return;
      }
      ExactLRU lru(kCapacity);
      for (uint64_t k : stream) {
        Entry* e = nullptr;
        if (cache.Get(nullptr, BenchKey{k, 0}, KOLMCacheFlagShared, &e) == TSK_OK) {
          cache.Release(e);
        }
        lruHits += lru.Access(k) ? 1 : 0;
      }
      cacheHits += KOLMCacheCore::Stats::Get(cache.GetShard(0)->stats().numHit);
      total += stream.size();
      cache.Exit();
    }
    state.counters["cache_hit_ratio"] = double(cacheHits) / double(total);
    state.counters["lru_hit_ratio"] = double(lruHits) / double(total);
    state.SetItemsProcessed(int64_t(total));
  });
}
BENCHMARK(BM_CacheZipfHitRatio)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every cache built in a benchmark logs its set-up and statistics; only warnings are shown.
void WarningsOnly(int level, const char* message) {
  if (level <= KOLM_LOG_WARNING) {
    fputs(message, stderr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Log_InitWithCustomInt(&WarningsOnly);
  return KOLMBenchMain(argc, argv, 8);
}
