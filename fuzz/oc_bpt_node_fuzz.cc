// Arbitrary node pages of the fixed-entry tree: byte 0 picks the node size
// (512 or 1024 bytes), the rest is cut into pages 1, 2, ... with page 1 the
// root. Lookups, range lookups, an insert and a removal, the validation, the
// statistics walk and the printers must end with a result or the corruption
// status: no crash, no hang, no read past a page.
// KOLM_OC_WRITE_SEEDS=<dir> writes seed inputs of valid trees and exits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kolm/btree/oc_bpt.h"
#include "tests/btree/oc_test_store.h"

namespace {

constexpr size_t kMaxPages = 64;

void Configure(OcTestStore* store, Oc_bpt_cfg* cfg) {
  *cfg = Oc_bpt_cfg{};
  cfg->key_size = 8;
  cfg->data_size = 8;
  store->Install(cfg);
  cfg->key_compare = oc_test::KeyCompare;
  cfg->key_inc = oc_test::KeyInc;
  cfg->key_string = oc_test::KeyString;
  cfg->data_string = oc_test::KeyString;
  oc_bpt_init_config(cfg);
}

void WriteSeeds(const char* dir) {
  int file = 0;
  for (int sel = 0; sel < 2; sel++) {
    for (int keys : {0, 3, 40, 400}) {
      OcTestStore store(512 << sel);
      Oc_bpt_cfg cfg;
      Configure(&store, &cfg);
      Oc_bpt_state st;
      oc_bpt_init_state_b(store.wu(), &st, &cfg, 1);
      oc_bpt_create_b(store.wu(), &st);
      uint8_t k[8], v[8];
      for (int i = 0; i < keys; i++) {
        oc_test::Put64(k, static_cast<uint64_t>(i) * 7 + 1);
        oc_test::Put64(v, static_cast<uint64_t>(i));
        oc_bpt_insert_key_b(store.wu(), &st, k, v);
      }
      const std::string path = std::string(dir) + "/seed" + std::to_string(file++);
      if (!oc_test::WriteFile(path, store.Image(static_cast<char>(sel), kMaxPages))) exit(1);
    }
  }
  exit(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = getenv("KOLM_OC_WRITE_SEEDS")) WriteSeeds(dir);
  // The printers write to standard output.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int node_size = 512 << (data[0] & 1);
  OcTestStore store(node_size);
  Oc_bpt_cfg cfg;
  Configure(&store, &cfg);
  store.AddRawPages(data + 1, size - 1, kMaxPages);
  Oc_bpt_state st;
  oc_bpt_init_state_b(store.wu(), &st, &cfg, 1);
  st.root_addr = 1;
  Oc_wu* wu = store.wu();
  uint8_t k[8], v[8];
  auto run = [&](bool changing, auto&& fn) { (void)oc_tree_guard_b(wu, changing, fn); };
  for (uint64_t key : {uint64_t{0}, uint64_t{1}, uint64_t{100}, ~uint64_t{0}}) {
    oc_test::Put64(k, key);
    run(false, [&] { oc_bpt_lookup_key_b(wu, &st, k, v); });
  }
  uint8_t lo[8], hi[8], keys[32 * 8], vals[32 * 8];
  oc_test::Put64(lo, 0);
  oc_test::Put64(hi, ~uint64_t{0});
  int n = 0;
  run(false, [&] { oc_bpt_lookup_range_b(wu, &st, lo, hi, 32, keys, vals, &n); });
  run(false, [&] { oc_bpt_dbg_validate_b(wu, &st); });
  run(false, [&] { oc_bpt_statistics_b(wu, &st); });
  run(false, [&] { oc_bpt_dbg_output_b(wu, &st, "F"); });
  Oc_bpt_state* one[] = {&st};
  run(false, [&] { oc_bpt_dbg_validate_clones_b(wu, 1, one); });
  run(false, [&] { oc_bpt_dbg_output_clones_b(wu, 1, one, "F"); });
  oc_pbt_nd_print(&st, OcTestStore::Ent(store.Page(1)));
  oc_test::Put64(k, 42);
  run(true, [&] { oc_bpt_insert_key_b(wu, &st, k, v); });
  uint8_t batch[3 * 8], bdata[3 * 8] = {};
  for (int i = 0; i < 3; i++) oc_test::Put64(batch + i * 8, static_cast<uint64_t>(i) * 50 + 3);
  run(true, [&] { oc_bpt_insert_range_b(wu, &st, 3, batch, bdata); });
  oc_test::Put64(k, 1);
  run(true, [&] { oc_bpt_remove_key_b(wu, &st, k); });
  oc_test::Put64(lo, 40);
  oc_test::Put64(hi, 140);
  run(true, [&] { oc_bpt_remove_range_b(wu, &st, lo, hi); });
  if (store.Held() != 0) abort();  // a failed operation left a hold behind
  return 0;
}
