// Arbitrary node pages of the extent tree: byte 0 picks the node size (640
// or 1024 bytes), the rest is cut into pages 1, 2, ... with page 1 the root.
// Range lookups, an insert and a removal, the validation, the statistics walk
// and the printers must end with a result or the corruption status: no
// crash, no hang, no read past a page. Records are {u64 length, u64 base}.
// KOLM_OC_WRITE_SEEDS=<dir> writes seed inputs of valid trees and exits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kolm/btree/oc_xt.h"
#include "tests/btree/oc_test_store.h"

namespace {

using oc_test::Get64;
using oc_test::Put64;

constexpr size_t kMaxPages = 64;

// Lengths of damaged records can be anything: 0 counts as 1, and ends wrap
// to the largest unit.
uint64_t Len(const void* r) { return std::max<uint64_t>(1, Get64(r)); }
// The last unit is inclusive: start 10 with length 5 ends at 14. Comparing l - 1 with the room
// left above s avoids the overflow that s + l - 1 could have.
uint64_t End(const void* k, const void* r) {
  const uint64_t s = Get64(k);
  const uint64_t l = Len(r);
  return l - 1 > ~uint64_t{0} - s ? ~uint64_t{0} : s + l - 1;
}
// A null key slot means the caller doesn't want this piece. An empty piece, from > to, is reported
// by setting both of the caller's pointers to null.
void Put(void** key, void** rcrd, uint64_t from, uint64_t to, uint64_t base) {
  if (key == nullptr || *key == nullptr) return;
  if (from > to) {
    *key = nullptr;
    *rcrd = nullptr;
    return;
  }
  Put64(*key, from);
  Put64(*rcrd, to - from + 1);
  Put64(static_cast<uint8_t*>(*rcrd) + 8, base);
}

// The order of the tests matters: disjoint extents leave first, and equal ones must be caught
// before the covered test, which they would also pass. For example, 10..14 against 12..20 falls
// through to PART_OVERLAP_SML.
Oc_xt_cmp Compare(const void* k1, const void* r1, const void* k2, const void* r2) {
  const uint64_t s1 = Get64(k1), e1 = End(k1, r1), s2 = Get64(k2), e2 = End(k2, r2);
  if (e1 < s2) return OC_XT_CMP_SML;
  if (s1 > e2) return OC_XT_CMP_GRT;
  if (s1 == s2 && e1 == e2) return OC_XT_CMP_EQUAL;
  if (s1 >= s2 && e1 <= e2) return OC_XT_CMP_COVERED;
  if (s1 <= s2 && e1 >= e2) return OC_XT_CMP_FULLY_COVERS;
  return s1 < s2 ? OC_XT_CMP_PART_OVERLAP_SML : OC_XT_CMP_PART_OVERLAP_GRT;
}
// The sign tells where the extent lies as seen from the key: 1 when the key is before it, -1 when
// the key is past its end, 0 inside.
int KeyInRcrd(const void* key, const void* ek, const void* er) {
  const uint64_t k = Get64(key);
  return k < Get64(ek) ? 1 : k > End(ek, er) ? -1 : 0;
}
void BoundSplit(const void* key, const void* rcrd, const void* lo, const void* hi, void* keys[3],
                void* rcrds[3]) {
  const uint64_t k = Get64(key), e = End(key, rcrd), l = Get64(lo), h = Get64(hi);
  const uint64_t base = Get64(static_cast<const uint8_t*>(rcrd) + 8);
  Put(&keys[0], &rcrds[0], k, l > k ? std::min(e, l - 1) : 0, base);
  // For k = 0 the call above gets 0..0, which is a valid one-unit piece; the pair 1, 0 forces it
  // to be empty.
  if (l <= k) Put(&keys[0], &rcrds[0], 1, 0, 0);
  Put(&keys[1], &rcrds[1], std::max(k, l), std::min(e, h), base);
  // Testing h < e first also keeps h + 1 from wrapping when hi is the largest key.
  if (h < e) {
    Put(&keys[2], &rcrds[2], std::max(k, h + 1), e, base);
  } else {
    Put(&keys[2], &rcrds[2], 1, 0, 0);
  }
}
void EndOffset(const void* k, const void* r, void* out) { Put64(out, End(k, r)); }
// Moves the start up by n and shortens the length to match, never below 1: 10 with length 5
// chopped by 2 becomes 12 with length 3. The base is not changed.
void ChopHead(void* k, void* r, uint64_t n) {
  Put64(k, Get64(k) + n);
  Put64(r, Len(r) > n ? Len(r) - n : 1);
}
// The bound is exclusive: start 10, length 10 and bound 15 leave length 5. A bound at or before
// the start changes nothing.
void ChopAtBound(void* k, void* r, const void* bound) {
  if (Get64(bound) > Get64(k)) Put64(r, std::min(Len(r), Get64(bound) - Get64(k)));
}
// The first len % count parts get one extra unit: length 10 in 3 parts gives 4, 3 and 3 at offsets
// 0, 4 and 7. A part of zero units is stored with length 1.
void SplitIntoSub(const void* k, const void* r, int count, uint8_t* keys, uint8_t* rcrds) {
  const uint64_t len = Len(r);
  uint64_t at = 0;
  for (int i = 0; i < count; i++) {
    const uint64_t part = len / count + (static_cast<uint64_t>(i) < len % count ? 1 : 0);
    Put64(keys + i * 8, Get64(k) + at);
    Put64(rcrds + i * 16, std::max<uint64_t>(part, 1));
    Put64(rcrds + i * 16 + 8, 0);
    at += part;
  }
}
uint64_t ExtLength(const void*, const void* r) { return Len(r); }
void RcrdString(const void* k, const void* r, char* buf, int size) {
  snprintf(buf, static_cast<size_t>(size), "%lu+%lu", static_cast<unsigned long>(Get64(k)),
           static_cast<unsigned long>(Len(r)));
}

void Configure(OcTestStore* store, Oc_xt_cfg* cfg) {
  *cfg = Oc_xt_cfg{};
  cfg->key_size = 8;
  cfg->rcrd_size = 16;
  store->Install(cfg);
  cfg->key_compare = oc_test::KeyCompare;
  cfg->key_inc = oc_test::KeyInc;
  cfg->key_string = oc_test::KeyString;
  cfg->rcrd_compare = Compare;
  cfg->key_in_rcrd = KeyInRcrd;
  cfg->rcrd_bound_split = BoundSplit;
  cfg->rcrd_end_offset = EndOffset;
  cfg->rcrd_chop_head = ChopHead;
  cfg->rcrd_chop_at_bound = ChopAtBound;
  cfg->rcrd_split_into_sub = SplitIntoSub;
  cfg->rcrd_ext_length = ExtLength;
  cfg->rcrd_string = RcrdString;
  // Runs last, once the sizes and callbacks are in place.
  oc_xt_init_config(cfg);
}

int NodeSize(uint8_t sel) { return (sel & 1) != 0 ? 1024 : 640; }

void WriteSeeds(const char* dir) {
  int file = 0;
  for (int sel = 0; sel < 2; sel++) {
    for (int exts : {0, 3, 40, 300}) {
      OcTestStore store(NodeSize(static_cast<uint8_t>(sel)));
      Oc_xt_cfg cfg;
      Configure(&store, &cfg);
      Oc_xt_state st;
      oc_xt_init_state_b(store.wu(), &st, &cfg);
      oc_xt_create_b(store.wu(), &st);
      uint8_t k[8], r[16];
      for (int i = 0; i < exts; i++) {
        // Extents start 10 apart and are 5 to 8 long, so neighbours never touch: 30..37 is
        // followed by 40..44.
        Put64(k, static_cast<uint64_t>(i) * 10);
        Put64(r, 5 + static_cast<uint64_t>(i % 4));
        Put64(r + 8, static_cast<uint64_t>(i));
        oc_xt_insert_range_b(store.wu(), &st, k, r);
      }
      const std::string path = std::string(dir) + "/seed" + std::to_string(file++);
      // The selector goes in as the image's first byte, so the fuzz target picks the node size the
      // tree was built with.
      if (!oc_test::WriteFile(path, store.Image(static_cast<char>(sel), kMaxPages))) exit(1);
    }
  }
  exit(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = getenv("KOLM_OC_WRITE_SEEDS")) WriteSeeds(dir);
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int node_size = NodeSize(data[0]);
  OcTestStore store(node_size);
  Oc_xt_cfg cfg;
  Configure(&store, &cfg);
  store.AddRawPages(data + 1, size - 1, kMaxPages);
  Oc_xt_state st;
  oc_xt_init_state_b(store.wu(), &st, &cfg);
  // Takes input page 1 as the root instead of creating a tree.
  st.root_addr = 1;
  Oc_wu* wu = store.wu();
  // The status is dropped because corruption is an accepted result here; changing is true just for
  // the insert and the removal.
  auto run = [&](bool changing, auto&& fn) { (void)oc_tree_guard_b(wu, changing, fn); };
  uint8_t lo[8], hi[8], keys[32 * 8], rcrds[32 * 16];
  int n = 0;
  for (uint64_t from : {uint64_t{0}, uint64_t{25}, uint64_t{1000}}) {
    Put64(lo, from);
    Put64(hi, from + 500);
    // The limit of 32 matches the room in keys and rcrds.
    run(false, [&] { oc_xt_lookup_range_b(wu, &st, lo, hi, 32, keys, rcrds, &n); });
  }
  run(false, [&] { oc_xt_dbg_validate_b(wu, &st); });
  run(false, [&] { oc_xt_statistics_b(wu, &st); });
  run(false, [&] { oc_xt_dbg_output_b(wu, &st, stdout, "F"); });
  oc_xt_nd_print(&st, OcTestStore::Ent(store.Page(1)));
  uint8_t k[8], r[16];
  // Inserts 12..41, which in the larger seed trees cuts into 10..15 and 40..44 and covers 20..26
  // and 30..37 whole.
  Put64(k, 12);
  Put64(r, 30);
  Put64(r + 8, 0);
  run(true, [&] { oc_xt_insert_range_b(wu, &st, k, r); });
  Put64(lo, 3);
  Put64(hi, 77);
  run(true, [&] { oc_xt_remove_range_b(wu, &st, lo, hi); });
  // Holds must be balanced whether the operations above succeeded or failed.
  if (store.Held() != 0) abort();
  return 0;
}
