// LMDB, the reference copy-on-write B+-tree, doing a tree benchmark's operations with the
// same keys and sizes in the same run: a memory-mapped file in /var/tmp without syncs, keys of
// `keySize` bytes that sort like the numbers (big-endian, then zeros), records of `rcrdSize`.
#pragma once

#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

// Heap allocations counted by the benchmark's own operator new (KOLMBenchCountAllocs in
// exactly one file of a benchmark program): allocations per operation go beside the timings.
#ifdef KOLM_BENCH_COUNT_ALLOCS
#include <atomic>
#include <new>
inline std::atomic<uint64_t> gKOLMBenchAllocs{0};
// All kept out of line: once inlined, g++ pairs malloc with operator delete (or new with free)
// and warns of a mismatch.
[[gnu::noinline]] void* operator new(size_t size) {
  gKOLMBenchAllocs.fetch_add(1, std::memory_order_relaxed);
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}
[[gnu::noinline]] void* operator new[](size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { free(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { free(p); }
inline uint64_t KOLMBenchAllocs() { return gKOLMBenchAllocs.load(std::memory_order_relaxed); }
#endif

// Items per second of every run, and after the runs the ratios of named pairs (ours / the
// reference) from this same run. With repetitions a benchmark's rate is the median of its
// repetitions' rates, so that a pair measured while the machine's load changes still compares
// like with like (KOLMBenchRatioArgs interleaves the repetitions of all benchmarks).
class KOLMBenchRatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Pair {
    const char* label;
    const char* ours;
    const char* reference;
  };
  explicit KOLMBenchRatioReporter(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end() || r.error_occurred) {
        continue;
      }
      if (r.run_type == Run::RT_Iteration) {
        rates_[r.run_name.str()].push_back(it->second.value);
      } else if (r.aggregate_name == "median") {
        // Shown alone (only aggregates displayed): the library's median of the repetitions.
        medians_[r.run_name.str()] = it->second.value;
        reps_ = std::max<size_t>(reps_, static_cast<size_t>(r.iterations));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median of the benchmark's rates; 0 when it did not run.
  double Rate(const std::string& name) const {
    if (auto m = medians_.find(name); m != medians_.end()) {
      return m->second;
    }
    auto it = rates_.find(name);
    if (it == rates_.end() || it->second.empty()) {
      return 0;
    }
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  void PrintRatios() const {
    size_t reps = reps_;
    for (const auto& [name, v] : rates_) {
      reps = std::max(reps, v.size());
    }
    printf("\nRatios from this run (ours / reference; items per second%s):\n",
           reps > 1 ? ", medians of the repetitions" : "");
    for (const Pair& p : pairs_) {
      const double a = Rate(p.ours);
      const double b = Rate(p.reference);
      if (a <= 0 || b <= 0) {
        printf("  %-44s  (not run)\n", p.label);
        continue;
      }
      printf("  %-44s  %.2f\n", p.label, a / b);
    }
  }

 private:
  std::vector<Pair> pairs_;
  std::map<std::string, std::vector<double>> rates_;
  std::map<std::string, double> medians_;
  size_t reps_ = 0;
};

// The benchmark library's arguments with the ratio benchmarks' defaults added unless the
// caller chose the repetitions: 7 repetitions of at least 0.1 s, those of all benchmarks in
// random order, and only their aggregates shown. Each side of a pair then samples the
// machine across the whole run, not during its own few seconds. The strings are static.
inline std::vector<char*> KOLMBenchRatioArgs(int argc, char** argv) {
  static char reps[] = "--benchmark_repetitions=7";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char minTime[] = "--benchmark_min_time=0.1";
  static char aggregates[] = "--benchmark_display_aggregates_only=true";
  std::vector<char*> out(argv, argv + argc);
  bool chosen = false;
  bool timed = false;
  for (int i = 1; i < argc; i++) {
    chosen = chosen || strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    timed = timed || strncmp(argv[i], "--benchmark_min_time", 20) == 0;
  }
  if (!chosen) {
    out.push_back(reps);
    out.push_back(interleave);
    out.push_back(aggregates);
    if (!timed) {
      out.push_back(minTime);
    }
  }
  out.push_back(nullptr);
  return out;
}

class KOLMLmdbBench {
 public:
  KOLMLmdbBench(size_t keySize, size_t rcrdSize) : keySize_(keySize), rcrdSize_(rcrdSize) {
    char tmpl[] = "/var/tmp/kolm-bench-lmdb-XXXXXX";
    // mkdtemp writes the final name into tmpl, which is then copied. An empty dir_ marks a
    // failure, and the destructor then removes no files.
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
    mdb_env_create(&env_);
    // The map size is the limit to which the data file can grow, here 1 GiB.
    mdb_env_set_mapsize(env_, size_t(1) << 30);
    if (dir_.empty() ||
        mdb_env_open(env_, dir_.c_str(), MDB_NOSYNC | MDB_NOMETASYNC | MDB_WRITEMAP, 0600) != 0) {
      ok_ = false;
      return;
    }
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    // A null name selects the environment's unnamed main database. The handle becomes usable by
    // later transactions once this one commits.
    mdb_dbi_open(txn, nullptr, 0, &dbi_);
    mdb_txn_commit(txn);
  }
  ~KOLMLmdbBench() {
    // LMDB wants the handle closed even after a failed open. The close also comes before the files
    // are unlinked, and rmdir needs the directory empty.
    mdb_env_close(env_);
    if (!dir_.empty()) {
      unlink((dir_ + "/data.mdb").c_str());
      unlink((dir_ + "/lock.mdb").c_str());
      rmdir(dir_.c_str());
    }
  }
  KOLMLmdbBench(const KOLMLmdbBench&) = delete;
  KOLMLmdbBench& operator=(const KOLMLmdbBench&) = delete;

  bool ok() const { return ok_; }
  // All keys in one write transaction, or (perTxn) each in its own.
  void Insert(const std::vector<uint64_t>& keys, bool perTxn = false) {
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    std::vector<uint8_t> kb(keySize_);
    std::vector<uint8_t> vb(rcrdSize_, 1);
    for (uint64_t k : keys) {
      Key(k, kb.data());
      MDB_val key{keySize_, kb.data()};
      MDB_val val{rcrdSize_, vb.data()};
      mdb_put(txn, dbi_, &key, &val, 0);
      if (perTxn) {
        mdb_txn_commit(txn);
        mdb_txn_begin(env_, nullptr, 0, &txn);
      }
    }
    mdb_txn_commit(txn);
  }

  // Inserts of `keys` into a fresh environment per iteration, all in one
  // write transaction, or with range(0) == 1 each in its own.
  static void PointInsert(benchmark::State& state, const std::vector<uint64_t>& keys,
                          size_t keySize, size_t rcrdSize) {
    for (auto _ : state) {
      state.PauseTiming();
      auto db = std::make_unique<KOLMLmdbBench>(keySize, rcrdSize);
      if (!db->ok()) {
        state.SkipWithError("LMDB environment could not be opened");
        break;
      }
      state.ResumeTiming();
      db->Insert(keys, state.range(0) == 1);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
    state.counters["insertsPerTxn"] =
        state.range(0) == 1 ? 1.0 : static_cast<double>(keys.size());
  }

  // range(0) records per lookup from random keys of `keys`, read in one read transaction
  // with one cursor, or with range(1) == 1 (fresh) each in a read transaction and cursor of
  // its own.
  static void LookupRange(benchmark::State& state, std::vector<uint64_t> keys, size_t keySize,
                          size_t rcrdSize) {
    KOLMLmdbBench db(keySize, rcrdSize);
    if (!db.ok()) {
      state.SkipWithError("LMDB environment could not be opened");
      return;
    }
    db.Insert(keys);
    std::sort(keys.begin(), keys.end());
    const size_t n = static_cast<size_t>(state.range(0));
    MDB_txn* txn = nullptr;
    mdb_txn_begin(db.env_, nullptr, MDB_RDONLY, &txn);
    MDB_cursor* cursor = nullptr;
    mdb_cursor_open(txn, db.dbi_, &cursor);
    std::mt19937_64 rng(3);
    std::vector<uint8_t> kb(keySize);
    std::vector<uint8_t> out(rcrdSize);
    int64_t records = 0;
    const bool fresh = state.range(1) == 1;
    for (auto _ : state) {
      const size_t i = rng() % (keys.size() - n);
      db.Key(keys[i], kb.data());
      MDB_val key{keySize, kb.data()};
      MDB_val val;
      if (fresh) {
        mdb_cursor_close(cursor);
        mdb_txn_abort(txn);
        mdb_txn_begin(db.env_, nullptr, MDB_RDONLY, &txn);
        mdb_cursor_open(txn, db.dbi_, &cursor);
      }
      int rc = mdb_cursor_get(cursor, &key, &val, MDB_SET_RANGE);
      for (size_t j = 0; j < n && rc == 0; j++) {
        memcpy(out.data(), val.mv_data, std::min<size_t>(val.mv_size, rcrdSize));
        benchmark::DoNotOptimize(out.data());
        records++;
        if (j + 1 < n) {
          rc = mdb_cursor_get(cursor, &key, &val, MDB_NEXT);
        }
      }
    }
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    state.SetItemsProcessed(records);
  }

 private:
  // Writes the highest byte first, so that LMDB's bytewise comparison gives numeric order: 258
  // ends in bytes 1, 2 and sorts after 255, which ends in 0, 255. A keySize_ below 8 cuts off the
  // low bytes, and numbers differing only there become the same key.
  void Key(uint64_t k, uint8_t* out) const {
    memset(out, 0, keySize_);
    for (size_t i = 0; i < 8 && i < keySize_; i++) {
      out[i] = static_cast<uint8_t>(k >> (56 - 8 * i));
    }
  }

  size_t keySize_;
  size_t rcrdSize_;
  std::string dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  bool ok_ = true;
};
