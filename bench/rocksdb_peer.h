// RocksDB as the peer of the durable commit benchmarks, in the same run: F threads, each doing
// synced puts (`WriteOptions::sync`, WAL on, RocksDB's defaults otherwise) of records as large as
// the ones a KOLM commit logs, in a scratch database under the benchmark's directory. RocksDB's
// write group joins concurrent synced puts into one WAL write and one sync, as our group commit
// joins commits. Built where RocksDB was found (KOLM_BENCH_ROCKSDB); without it the programs
// run their own rows only. KOLMBenchPeerReporter prints, after the runs, ours / RocksDB per F.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef KOLM_BENCH_ROCKSDB
#include <rocksdb/db.h>
#include <rocksdb/options.h>

// Writes per WAL sync from the database's cumulative statistics ("writes per sync" of its WAL
// line); 0 when the line is missing.
inline double KOLMBenchRocksDBWritesPerSync(rocksdb::DB* db) {
  std::string stats;
  if (!db->GetProperty("rocksdb.dbstats", &stats)) {
    return 0;
  }
  const size_t wal = stats.find("Cumulative WAL:");
  if (wal == std::string::npos) {
    return 0;
  }
  const size_t syncs = stats.find("syncs, ", wal);
  if (syncs == std::string::npos) {
    return 0;
  }
  return strtod(stats.c_str() + syncs + 7, nullptr);
}

// One benchmark of synced puts: `threads` threads per round, each putting `putsPerRound` records
// of a `keySize`-byte key and a `valueSize`-byte value; a thread's keys cycle over
// `keysPerThread` of its own. Items are puts, each a commit of its own; `syncsPerCommit` shows the
// sharing of WAL syncs.
inline void KOLMBenchRocksDBSyncedPuts(benchmark::State& state, const std::string& dir,
                                       unsigned threads, unsigned putsPerRound, size_t keySize,
                                       size_t valueSize, unsigned keysPerThread) {
  std::string path = dir + "/kolm-bench-rocksdb-XXXXXX";
  if (mkdtemp(path.data()) == nullptr) {
    state.SkipWithError("scratch directory failed");
    return;
  }
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::Open(options, path + "/db", &raw).ok()) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    state.SkipWithError("RocksDB open failed");
    return;
  }
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::WriteOptions sync;
  sync.sync = true;
  std::atomic<bool> failed{false};
  uint64_t round = 0;
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; t++) {
      workers.emplace_back([&, t] {
        std::string key(keySize, '\0');
        std::string value(valueSize, '\0');
        for (unsigned i = 0; i < putsPerRound && !failed; i++) {
          const uint64_t n = (round * putsPerRound + i) % keysPerThread;
          const uint64_t words[2] = {t, n};
          memcpy(key.data(), words, std::min(keySize, sizeof(words)));
          memset(value.data(), static_cast<int>(round + i), valueSize);
          if (!db->Put(sync, key, value).ok()) {
            failed = true;
          }
        }
      });
    }
    for (std::thread& w : workers) {
      w.join();
    }
    round++;
    if (failed) {
      state.SkipWithError("RocksDB put failed");
      break;
    }
  }
  const double writesPerSync = KOLMBenchRocksDBWritesPerSync(db.get());
  db.reset();
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * threads * putsPerRound));
  state.counters["syncsPerCommit"] = writesPerSync > 0 ? 1 / writesPerSync : 0;
}
#endif  // KOLM_BENCH_ROCKSDB

// The display reporter the flags chose, with items per second noted by benchmark and argument
// ("BM_X/4"; the median of repetitions), and after the runs ours / RocksDB for each pair.
// Beside console output the ratios go to stdout, beside CSV or JSON to stderr, so that the
// machine-readable output stays whole.
class KOLMBenchPeerReporter : public benchmark::BenchmarkReporter {
 public:
  struct Pair {
    std::string label;
    std::string ours;
    std::string reference;
  };
  explicit KOLMBenchPeerReporter(std::vector<Pair> pairs)
      : pairs_(std::move(pairs)), inner_(benchmark::CreateDefaultDisplayReporter()) {}

  bool ReportContext(const Context& context) override {
    inner_->SetOutputStream(&GetOutputStream());
    inner_->SetErrorStream(&GetErrorStream());
    return inner_->ReportContext(context);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end() && !r.error_occurred && r.run_type == Run::RT_Iteration) {
        rates_[r.run_name.function_name + "/" + r.run_name.args].push_back(it->second.value);
      }
    }
    inner_->ReportRuns(runs);
  }
  void Finalize() override { inner_->Finalize(); }

  void PrintRatios() const {
    FILE* out = dynamic_cast<benchmark::ConsoleReporter*>(inner_) ? stdout : stderr;
#ifdef KOLM_BENCH_ROCKSDB
    fprintf(out, "\nRatios from this run (ours / RocksDB synced puts; items per second):\n");
    for (const Pair& p : pairs_) {
      const double a = Rate(p.ours);
      const double b = Rate(p.reference);
      if (a <= 0 || b <= 0) {
        fprintf(out, "  %-40s  (not run)\n", p.label.c_str());
      } else {
        fprintf(out, "  %-40s  %.2f\n", p.label.c_str(), a / b);
      }
    }
#else
    fprintf(out, "\nBuilt without RocksDB: no RocksDB rows, no ratios.\n");
#endif
    fflush(out);
  }

 private:
  double Rate(const std::string& name) const {
    auto it = rates_.find(name);
    if (it == rates_.end() || it->second.empty()) {
      return 0;
    }
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  std::vector<Pair> pairs_;
  // The library's reporter for the flags' format, kept for the process: not ours to free.
  benchmark::BenchmarkReporter* inner_;
  std::map<std::string, std::vector<double>> rates_;
};

// The pairs "ours/F" against "BM_RocksDBSyncedPut/F" for each committer count F.
inline std::vector<KOLMBenchPeerReporter::Pair> KOLMBenchRocksDBPairs(
    const std::string& ours, const std::vector<int>& committers) {
  std::vector<KOLMBenchPeerReporter::Pair> pairs;
  for (int f : committers) {
    const std::string arg = std::to_string(f);
    pairs.push_back({arg + " committers / " + arg + " threads", ours + "/" + arg,
                     "BM_RocksDBSyncedPut/" + arg});
  }
  return pairs;
}
