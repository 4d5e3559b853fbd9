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
#include <memory>
#include <random>
#include <string>
#include <vector>

// Owns one LMDB environment and the temporary directory under it, both gone when the object is
// destroyed; that is why it cannot be copied. Check ok() after construction and before Insert.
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
  // All keys in one write transaction.
  void Insert(const std::vector<uint64_t>& keys) {
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    std::vector<uint8_t> kb(keySize_);
    std::vector<uint8_t> vb(rcrdSize_, 1);
    for (uint64_t k : keys) {
      Key(k, kb.data());
      MDB_val key{keySize_, kb.data()};
      MDB_val val{rcrdSize_, vb.data()};
      // With no flags set, a repeated key overwrites its record. LMDB copies both buffers, so the
      // loop can reuse them.
      mdb_put(txn, dbi_, &key, &val, 0);
    }
    mdb_txn_commit(txn);
  }

  // Inserts of `keys` into a fresh environment per iteration.
  static void PointInsert(benchmark::State& state, const std::vector<uint64_t>& keys,
                          size_t keySize, size_t rcrdSize) {
    for (auto _ : state) {
      // Creating the directory and environment is kept out of the measured time.
      state.PauseTiming();
      auto db = std::make_unique<KOLMLmdbBench>(keySize, rcrdSize);
      if (!db->ok()) {
        state.SkipWithError("LMDB environment could not be opened");
        break;
      }
      state.ResumeTiming();
      db->Insert(keys);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
  }

  // range(0) records per lookup from random keys of `keys`, read in one read transaction
  // with a cursor.
  static void LookupRange(benchmark::State& state, std::vector<uint64_t> keys, size_t keySize,
                          size_t rcrdSize) {
    KOLMLmdbBench db(keySize, rcrdSize);
    if (!db.ok()) {
      state.SkipWithError("LMDB environment could not be opened");
      return;
    }
    db.Insert(keys);
    // Sorted, the vector has the order of the tree, so index i tells how many keys follow the
    // start of a lookup.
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
    for (auto _ : state) {
      // Leaves room for n records after the start: with 1000 distinct keys and n = 100, i is at
      // most 899 and the scan ends by index 998. There must be more than n keys, or the modulus is
      // zero or wraps round.
      const size_t i = rng() % (keys.size() - n);
      db.Key(keys[i], kb.data());
      MDB_val key{keySize, kb.data()};
      MDB_val val;
      int rc = mdb_cursor_get(cursor, &key, &val, MDB_SET_RANGE);
      for (size_t j = 0; j < n && rc == 0; j++) {
        // LMDB returns a pointer into its map; the copy makes the benchmark really read the
        // record, and the minimum keeps it within `out`.
        memcpy(out.data(), val.mv_data, std::min<size_t>(val.mv_size, rcrdSize));
        benchmark::DoNotOptimize(out.data());
        records++;
        // No step is taken past the last record, so n records cost one search and n - 1 steps.
        if (j + 1 < n) {
          rc = mdb_cursor_get(cursor, &key, &val, MDB_NEXT);
        }
      }
    }
    // The cursor of a read-only transaction has to be closed explicitly. Both go before `db` is
    // destroyed and closes the environment.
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
