// The engine's sister trees on the in-memory page store of their tests, 8-byte
// keys in 4 KiB nodes: the fixed-entry tree's point inserts, lookups, range
// scans, removals and clone with first write; the extent tree's extent
// inserts (each overwrites what it overlaps) and clipped range lookups.
// std::map does the same work beside them as a yardstick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "kolm/btree/oc_bpt.h"
#include "kolm/btree/oc_xt.h"
#include "tests/btree/oc_test_store.h"

namespace {

using oc_test::Get64;
using oc_test::Put64;

constexpr int kNodeSize = 4096;
constexpr int kEntries = 100000;

// The fixed seed makes benchmarks that pass the same n and seed work on identical keys, in the
// same random order. Duplicates are not filtered out.
std::vector<uint64_t> Keys(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> keys(static_cast<size_t>(n));
  // The shift keeps keys below 2^56, so an all-ones upper bound lies above each of them and the
  // end of a short extent cannot wrap.
  for (uint64_t& k : keys) k = rng() >> 8;
  return keys;
}

// One tree with its own store and configuration. Members are initialized before the constructor
// body runs, so configuration fields not assigned there stay zero. The calls receive addresses of
// the members, so keep the object in place; the benchmarks hold it on the heap or as a local.
struct Bpt {
  Bpt() : store(kNodeSize) {
    cfg.key_size = 8;
    cfg.data_size = 8;
    store.Install(&cfg);
    cfg.key_compare = oc_test::KeyCompare;
    cfg.key_inc = oc_test::KeyInc;
    cfg.key_string = oc_test::KeyString;
    // Sizes, store hooks and key callbacks are filled in before this call; the state is then set
    // up from the finished configuration, and the tree created last.
    oc_bpt_init_config(&cfg);
    oc_bpt_init_state_b(store.wu(), &state, &cfg, 1);
    oc_bpt_create_b(store.wu(), &state);
  }
  // The value stored is the key itself. The buffers must match key_size and data_size.
  int Insert(uint64_t k) {
    uint8_t kb[8], vb[8];
    Put64(kb, k);
    Put64(vb, k);
    return oc_bpt_insert_key_b(store.wu(), &state, kb, vb);
  }
  // The value found lands in a local buffer and is dropped; callers see only the return code.
  int Lookup(uint64_t k) {
    uint8_t kb[8], vb[8];
    Put64(kb, k);
    return oc_bpt_lookup_key_b(store.wu(), &state, kb, vb);
  }
  int Remove(uint64_t k) {
    uint8_t kb[8];
    Put64(kb, k);
    return oc_bpt_remove_key_b(store.wu(), &state, kb);
  }
  OcTestStore store;
  Oc_bpt_cfg cfg{};
  Oc_bpt_state state{};
};

void BM_BptInsert(benchmark::State& st) {
  const auto keys = Keys(kEntries, 1);
  // Each iteration fills an empty tree, built with the clock paused. Items are keys, so the rate
  // compares directly with the map's.
  for (auto _ : st) {
    st.PauseTiming();
    auto t = std::make_unique<Bpt>();
    st.ResumeTiming();
    for (uint64_t k : keys) t->Insert(k);
  }
  st.SetItemsProcessed(st.iterations() * kEntries);
}
BENCHMARK(BM_BptInsert)->Unit(benchmark::kMillisecond);

// The same keys sorted, in calls of 1000: one descent per leaf's worth.
void BM_BptInsertRangeSorted(benchmark::State& st) {
  auto keys = Keys(kEntries, 1);
  std::sort(keys.begin(), keys.end());
  std::vector<uint8_t> kb(keys.size() * 8), vb(keys.size() * 8);
  for (size_t i = 0; i < keys.size(); i++) {
    Put64(&kb[i * 8], keys[i]);
    Put64(&vb[i * 8], keys[i]);
  }
  for (auto _ : st) {
    st.PauseTiming();
    auto t = std::make_unique<Bpt>();
    st.ResumeTiming();
    for (size_t i = 0; i < keys.size(); i += 1000) {
      // With 100000 keys this makes 100 full calls; the minimum only matters when kEntries is not
      // a multiple of 1000, where it shortens the last call.
      const int n = static_cast<int>(std::min<size_t>(1000, keys.size() - i));
      oc_bpt_insert_range_b(t->store.wu(), &t->state, n, &kb[i * 8], &vb[i * 8]);
    }
  }
  st.SetItemsProcessed(st.iterations() * kEntries);
}
BENCHMARK(BM_BptInsertRangeSorted)->Unit(benchmark::kMillisecond);

void BM_MapInsert(benchmark::State& st) {
  const auto keys = Keys(kEntries, 1);
  for (auto _ : st) {
    // The map's construction and destruction both fall inside the timed body.
    std::map<uint64_t, uint64_t> m;
    for (uint64_t k : keys) m[k] = k;
    benchmark::DoNotOptimize(m);
  }
  st.SetItemsProcessed(st.iterations() * kEntries);
}
BENCHMARK(BM_MapInsert)->Unit(benchmark::kMillisecond);

void BM_BptLookup(benchmark::State& st) {
  Bpt t;
  const auto keys = Keys(kEntries, 1);
  for (uint64_t k : keys) t.Insert(k);
  size_t i = 0;
  for (auto _ : st) {
    // Keys are looked up in insertion order, which is random with respect to the tree, and each
    // one was inserted before. The index wraps after the last key.
    benchmark::DoNotOptimize(t.Lookup(keys[i++ % keys.size()]));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BptLookup);

void BM_MapLookup(benchmark::State& st) {
  std::map<uint64_t, uint64_t> m;
  const auto keys = Keys(kEntries, 1);
  for (uint64_t k : keys) m[k] = k;
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(m.find(keys[i++ % keys.size()]));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_MapLookup);

void BM_BptScan256(benchmark::State& st) {
  Bpt t;
  const auto keys = Keys(kEntries, 1);
  for (uint64_t k : keys) t.Insert(k);
  // Room for 256 entries of 8 bytes each; these sizes must follow the limit passed to the range
  // lookup.
  std::vector<uint8_t> out(256 * 8), data(256 * 8);
  uint8_t lo[8], hi[8];
  // No key reaches this bound, so the limit of 256 ends a scan unless the tree runs out of keys
  // first.
  Put64(hi, ~uint64_t{0});
  size_t i = 0;
  for (auto _ : st) {
    Put64(lo, keys[i++ % keys.size()]);
    int n = 0;
    oc_bpt_lookup_range_b(t.store.wu(), &t.state, lo, hi, 256, out.data(), data.data(), &n);
    benchmark::DoNotOptimize(n);
  }
  st.SetItemsProcessed(st.iterations() * 256);
}
BENCHMARK(BM_BptScan256);

void BM_BptRemove(benchmark::State& st) {
  const auto keys = Keys(kEntries, 1);
  // Removal empties the tree, so each iteration needs a newly filled one, built off the clock.
  for (auto _ : st) {
    st.PauseTiming();
    auto t = std::make_unique<Bpt>();
    for (uint64_t k : keys) t->Insert(k);
    st.ResumeTiming();
    for (uint64_t k : keys) t->Remove(k);
  }
  st.SetItemsProcessed(st.iterations() * kEntries);
}
BENCHMARK(BM_BptRemove)->Unit(benchmark::kMillisecond);

// A clone and the first write into it: one copied path.
void BM_BptCloneAndWrite(benchmark::State& st) {
  Bpt t;
  const auto keys = Keys(kEntries, 1);
  for (uint64_t k : keys) t.Insert(k);
  size_t i = 0;
  for (auto _ : st) {
    Oc_bpt_state c;
    // The clone gets its own state on the same store and configuration, with 2 where the base tree
    // passed 1.
    oc_bpt_init_state_b(t.store.wu(), &c, &t.cfg, 2);
    oc_bpt_clone_b(t.store.wu(), &t.state, &c);
    uint8_t kb[8], vb[8] = {};
    Put64(kb, keys[i++ % keys.size()]);
    // The key is already in the base tree and the value is zero, so this replaces a value in the
    // clone and adds no entry.
    oc_bpt_insert_key_b(t.store.wu(), &c, kb, vb);
    st.PauseTiming();
    // Deleting the clone keeps clones from piling up in the store over the iterations; it is not
    // part of the measured cost.
    oc_bpt_delete_b(t.store.wu(), &c);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_BptCloneAndWrite);

// Extents: {u64 length, u64 payload}.
uint64_t XLen(const void* r) { return Get64(r); }
// Places the first extent relative to the second, both as inclusive ranges, so lengths must be at
// least 1. Equality is tested before the two cover cases because equal extents would satisfy those
// too. 10..17 against 12..15 fully covers; against 14..21 it is a partial overlap on the small
// side.
Oc_xt_cmp XCompare(const void* k1, const void* r1, const void* k2, const void* r2) {
  const uint64_t s1 = Get64(k1), e1 = s1 + XLen(r1) - 1, s2 = Get64(k2), e2 = s2 + XLen(r2) - 1;
  if (e1 < s2) return OC_XT_CMP_SML;
  if (s1 > e2) return OC_XT_CMP_GRT;
  if (s1 == s2 && e1 == e2) return OC_XT_CMP_EQUAL;
  if (s1 >= s2 && e1 <= e2) return OC_XT_CMP_COVERED;
  if (s1 <= s2 && e1 >= e2) return OC_XT_CMP_FULLY_COVERS;
  return s1 < s2 ? OC_XT_CMP_PART_OVERLAP_SML : OC_XT_CMP_PART_OVERLAP_GRT;
}
// The sign tells where the extent lies as seen from the key: for 16..23, key 15 gives 1, key 23
// gives 0 and key 24 gives -1.
int XKeyIn(const void* key, const void* ek, const void* er) {
  const uint64_t k = Get64(key), s = Get64(ek);
  return k < s ? 1 : k > s + XLen(er) - 1 ? -1 : 0;
}
// Writes one piece of a split as an inclusive range, or reports it absent by nulling the caller's
// pointers. A slot that is already null is left alone.
void XPart(void** key, void** rcrd, uint64_t from, uint64_t to, bool present) {
  if (key == nullptr || *key == nullptr) return;
  if (!present || from > to) {
    *key = nullptr;
    *rcrd = nullptr;
    return;
  }
  Put64(*key, from);
  Put64(*rcrd, to - from + 1);
  // The payload is the record's second word; pieces get zero, as inserted extents do.
  Put64(static_cast<uint8_t*>(*rcrd) + 8, 0);
}
// Cuts an extent into the parts before, inside and after lo..hi. For 10..29 cut by 15..20 the
// pieces are 10..14, 15..20 and 21..29. Key, record and bounds are read before any piece is
// written, so an output buffer may be the input's.
void XSplit(const void* key, const void* rcrd, const void* lo, const void* hi, void* keys[3],
            void* rcrds[3]) {
  const uint64_t k = Get64(key), e = k + XLen(rcrd) - 1, l = Get64(lo), h = Get64(hi);
  // Without the l > k test, l - 1 would wrap at 0; the test h < e below guards h + 1 likewise. An
  // extent wholly outside the bounds goes complete into an outer piece, and the middle one comes
  // out with from above to, hence absent.
  XPart(&keys[0], &rcrds[0], k, l > k ? std::min(e, l - 1) : 0, l > k);
  XPart(&keys[1], &rcrds[1], std::max(k, l), std::min(e, h), true);
  XPart(&keys[2], &rcrds[2], h < e ? std::max(k, h + 1) : 1, e, h < e);
}
void XEnd(const void* k, const void* r, void* out) { Put64(out, Get64(k) + XLen(r) - 1); }
// Start and length move together so the end stays put: 16..23 chopped by 3 becomes 19..23. n must
// stay below the length, or no valid extent remains.
void XChopHead(void* k, void* r, uint64_t n) {
  Put64(k, Get64(k) + n);
  Put64(r, XLen(r) - n);
}
// The bound itself is cut off: 16..23 chopped at 20 keeps 16..19, and a bound past the end changes
// nothing. It must lie above the start.
void XChopAt(void* k, void* r, const void* b) { Put64(r, std::min(XLen(r), Get64(b) - Get64(k))); }
uint64_t XLength(const void*, const void* r) { return XLen(r); }

struct Xt {
  Xt() : store(kNodeSize) {
    cfg.key_size = 8;
    cfg.rcrd_size = 16;
    store.Install(&cfg);
    cfg.key_compare = oc_test::KeyCompare;
    cfg.key_inc = oc_test::KeyInc;
    cfg.key_string = oc_test::KeyString;
    // These callbacks define the extent format for the tree. A change to the record layout has to
    // reach all of them, rcrd_size and Insert together.
    cfg.rcrd_compare = XCompare;
    cfg.key_in_rcrd = XKeyIn;
    cfg.rcrd_bound_split = XSplit;
    cfg.rcrd_end_offset = XEnd;
    cfg.rcrd_chop_head = XChopHead;
    cfg.rcrd_chop_at_bound = XChopAt;
    cfg.rcrd_ext_length = XLength;
    oc_xt_init_config(&cfg);
    oc_xt_init_state_b(store.wu(), &state, &cfg);
    oc_xt_create_b(store.wu(), &state);
  }
  // len must be at least 1, since the callbacks compute the end as start + len - 1.
  int64_t Insert(uint64_t start, uint64_t len) {
    uint8_t k[8], r[16] = {};
    Put64(k, start);
    Put64(r, len);
    return oc_xt_insert_range_b(store.wu(), &state, k, r);
  }
  OcTestStore store;
  Oc_xt_cfg cfg{};
  Oc_xt_state state{};
};

void BM_XtInsertExtent(benchmark::State& st) {
  const auto keys = Keys(kEntries, 3);
  for (auto _ : st) {
    st.PauseTiming();
    auto t = std::make_unique<Xt>();
    st.ResumeTiming();
    // Clearing the low four bits puts starts on multiples of 16, so extents of 8 never overlap in
    // part: key 37 becomes 32..39, and the next possible start is 48. Only keys in the same
    // 16-wide slot meet, and they name the same extent.
    for (uint64_t k : keys) t->Insert(k & ~uint64_t{15}, 8);
  }
  st.SetItemsProcessed(st.iterations() * kEntries);
}
BENCHMARK(BM_XtInsertExtent)->Unit(benchmark::kMillisecond);

void BM_XtLookupRange(benchmark::State& st) {
  Xt t;
  const auto keys = Keys(kEntries, 3);
  for (uint64_t k : keys) t.Insert(k & ~uint64_t{15}, 8);
  const int max = static_cast<int>(st.range(0));
  std::vector<uint8_t> out(static_cast<size_t>(max) * 8), rcrds(static_cast<size_t>(max) * 16);
  uint8_t lo[8], hi[8];
  Put64(hi, ~uint64_t{0});
  size_t i = 0;
  for (auto _ : st) {
    // Masked as at insertion, so the scan begins exactly at the start of a stored extent.
    Put64(lo, keys[i++ % keys.size()] & ~uint64_t{15});
    int n = 0;
    oc_xt_lookup_range_b(t.store.wu(), &t.state, lo, hi, max, out.data(), rcrds.data(), &n);
    benchmark::DoNotOptimize(n);
  }
  st.SetItemsProcessed(st.iterations() * max);
}
BENCHMARK(BM_XtLookupRange)->Arg(1)->Arg(256);

}  // namespace

// Expands to main, which must stand outside the unnamed namespace to be the program's entry point.
BENCHMARK_MAIN();
