// The tree engine on the in-memory page store, 16-byte keys and 64-byte
// records in 8 KiB nodes: point inserts, point lookups and range scans per
// second, and the cost of a clone with the first write after it (the copy of
// one path). Beside it LMDB, the reference copy-on-write B+-tree, does the same
// operations with the same sizes in a memory-mapped file without syncs. No
// fiber runtime is needed.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <memory>
#include <random>
#include <vector>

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
  Bench() : store(kShift, 1 << 16), tree(&store, kKeySize, kRcrdSize) {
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

void BM_PointInsert(benchmark::State& state) {
  const std::vector<uint64_t> keys = Keys(kEntries, 2);
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>();
    state.ResumeTiming();
    for (uint64_t k : keys) {
      b->Insert(k);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_PointInsert)->Unit(benchmark::kMillisecond);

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
  for (auto _ : state) {
    const size_t i = rng() % (b.keys.size() - n);
    vxt_test::SetK(from.data(), b.keys[i]);
    vxt_test::SetK(to.data(), b.keys[i + n - 1]);
    int count = 0;
    oc_vxt_lookup_range_b(&b.ctx.wu, &b.tree.state, from.data(), to.data(), n, keys.data(),
                          rcrds.data(), kRcrdSize, &count);
    records += count;
  }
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

// Keys as 16 bytes that sort like the numbers (big-endian, then zeros).
void LmdbKey(uint64_t k, uint8_t out[kKeySize]) {
  memset(out, 0, kKeySize);
  for (int i = 0; i < 8; i++) {
    out[i] = static_cast<uint8_t>(k >> (56 - 8 * i));
  }
}

class Lmdb {
 public:
  Lmdb() {
    char tmpl[] = "/var/tmp/kolm-bench-lmdb-XXXXXX";
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
    mdb_env_create(&env_);
    mdb_env_set_mapsize(env_, size_t(1) << 30);
    if (dir_.empty() ||
        mdb_env_open(env_, dir_.c_str(), MDB_NOSYNC | MDB_NOMETASYNC | MDB_WRITEMAP, 0600) != 0) {
      ok_ = false;
      return;
    }
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi_);
    mdb_txn_commit(txn);
  }
  ~Lmdb() {
    mdb_env_close(env_);
    if (!dir_.empty()) {
      unlink((dir_ + "/data.mdb").c_str());
      unlink((dir_ + "/lock.mdb").c_str());
      rmdir(dir_.c_str());
    }
  }
  bool ok() const { return ok_; }
  // All keys in one write transaction, as the engine inserts without one.
  void Insert(const std::vector<uint64_t>& keys) {
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    uint8_t kb[kKeySize];
    uint8_t vb[kRcrdSize] = {1};
    for (uint64_t k : keys) {
      LmdbKey(k, kb);
      MDB_val key{kKeySize, kb};
      MDB_val val{kRcrdSize, vb};
      mdb_put(txn, dbi_, &key, &val, 0);
    }
    mdb_txn_commit(txn);
  }
  MDB_env* env() { return env_; }
  MDB_dbi dbi() const { return dbi_; }

 private:
  std::string dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  bool ok_ = true;
};

void BM_LmdbPointInsert(benchmark::State& state) {
  const std::vector<uint64_t> keys = Keys(kEntries, 2);
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Lmdb>();
    if (!db->ok()) {
      state.SkipWithError("LMDB environment could not be opened");
      break;
    }
    state.ResumeTiming();
    db->Insert(keys);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_LmdbPointInsert)->Unit(benchmark::kMillisecond);

// range(0) records per lookup, read in one read transaction with a cursor.
void BM_LmdbLookupRange(benchmark::State& state) {
  Lmdb db;
  if (!db.ok()) {
    state.SkipWithError("LMDB environment could not be opened");
    return;
  }
  std::vector<uint64_t> keys = Keys(kEntries, 1);
  db.Insert(keys);
  std::sort(keys.begin(), keys.end());
  const int n = static_cast<int>(state.range(0));
  MDB_txn* txn = nullptr;
  mdb_txn_begin(db.env(), nullptr, MDB_RDONLY, &txn);
  MDB_cursor* cursor = nullptr;
  mdb_cursor_open(txn, db.dbi(), &cursor);
  std::mt19937_64 rng(3);
  uint8_t kb[kKeySize];
  uint8_t out[kRcrdSize];
  int64_t records = 0;
  for (auto _ : state) {
    const size_t i = rng() % (keys.size() - n);
    LmdbKey(keys[i], kb);
    MDB_val key{kKeySize, kb};
    MDB_val val;
    int rc = mdb_cursor_get(cursor, &key, &val, MDB_SET_RANGE);
    for (int j = 0; j < n && rc == 0; j++) {
      memcpy(out, val.mv_data, std::min<size_t>(val.mv_size, kRcrdSize));
      benchmark::DoNotOptimize(out);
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
BENCHMARK(BM_LmdbLookupRange)->Arg(1)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
