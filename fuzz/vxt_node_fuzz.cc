// Arbitrary bytes as the node pages of one tree of any layout (the typed
// trees' key and record callbacks, or the self-tests' extent layout): the
// range lookups both ways, the prefetch, the node health check, the
// statistics walk, the printers, the validator and a cursor must answer a
// status for any pages, never hang or read past a page.
//
// Input: byte 0 picks the layout, byte 1 the node size (1, 4 or 8 KiB), the
// rest are the pages, the first being the root. A child's block number b
// names page (b - 1) mod the number of pages, so damaged entries reach real
// pages, loops included.
//
// Built with -DVXT_NODE_FUZZ_SEEDS as a plain program, it writes the seed
// corpus: valid trees of every layout into the directory given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "kolm/btree/vxt.h"
#include "kolm/btree/vxt_node.h"
#include "kolm/platform/log.h"
#include "kolm/trees/tree_callbacks.h"
#include "kolm/trees/tree_catalog.h"

namespace {

struct Page {
  uint64_t block;
  std::vector<uint8_t> bytes;
};

struct Store {
  Oc_wu wu{};  // first: the callbacks find the store from the work unit
  size_t node_size = 0;
  std::deque<Page> pages;  // held pages stay where they are while others are added
};

Store* StoreOf(Oc_wu* wu) { return reinterpret_cast<Store*>(wu); }
Page* PageOf(const Oc_vxt_ent* e) { return reinterpret_cast<Page*>(const_cast<Oc_vxt_ent*>(e)); }

uint8_t* PageHdr(Oc_vxt_ent* e) { return PageOf(e)->bytes.data(); }
uint64_t DiskAddr(const Oc_vxt_ent* e) { return PageOf(e)->block; }
uint64_t GetStamp(Oc_vxt_ent* e) { return OcVxtLoad64(PageHdr(e) + kOcVxtStampOff); }
void SetStamp(Oc_vxt_ent* e, uint64_t v) { OcVxtStore64(PageHdr(e) + kOcVxtStampOff, v); }

TSK_ReturnStatus GetNode(Oc_wu* wu, uint64_t b, Oc_vxt_state* st, Oc_vxt_ent** out) {
  Store* s = StoreOf(wu);
  if (s->pages.empty() || b == 0) {
    return TSK_NOT_FOUND;
  }
  Page* pg = &s->pages[(b - 1) % s->pages.size()];
  *out = reinterpret_cast<Oc_vxt_ent*>(pg);
  if (b == st->root_block) {
    st->root_stamp = GetStamp(*out);
  }
  return TSK_OK;
}
void ReleaseNode(Oc_wu*, Oc_vxt_ent*) {}
int32_t GetRef(Oc_wu*, uint64_t) { return 1; }
TSK_ReturnStatus AddRef(Oc_wu*, uint64_t) { return TSK_OK; }
TSK_ReturnStatus FreeNode(Oc_wu*, uint64_t, int) { return TSK_OK; }
void MarkDirty(Oc_wu*, Oc_vxt_ent**, bool, Oc_vxt_state*) {}
TSK_ReturnStatus PerformCOW(Oc_wu*, Oc_vxt_ent**, bool, Oc_vxt_state*) { return TSK_FAILURE; }
void RcrdRelease(Oc_wu*, const Oc_vxt_key*, const Oc_vxt_rcrd*) {}
uint64_t Gen(const Oc_vxt_ent*) { return 0; }

// Pages are appended; block numbers count from 1.
TSK_ReturnStatus Alloc(Oc_wu* wu, uint8_t, uint8_t, Oc_vxt_ent** out) {
  Store* s = StoreOf(wu);
  if (s->pages.size() >= 64) {
    return TSK_NO_SPACE;
  }
  s->pages.push_back(Page{s->pages.size() + 1, std::vector<uint8_t>(s->node_size, 0)});
  *out = reinterpret_cast<Oc_vxt_ent*>(&s->pages.back());
  return TSK_OK;
}

void Silent(int, const char*) {}

// Layout n: the self-tests' extent layout for 0, else typed tree 33 + n - 1.
const KOLMTreeKeyRcrdOps* Layout(uint8_t n) {
  const uint8_t pick = n % (KOLMNumStoreTrees + 1);
  return KOLMTreeOpsByBlkType(pick == 0 ? 0 : static_cast<uint8_t>(KOLMFirstStoreTree + pick - 1));
}

bool Configure(const KOLMTreeKeyRcrdOps* ops, uint32_t shift, Oc_vxt_cfg* cfg) {
  *cfg = Oc_vxt_cfg{};
  cfg->key_size = static_cast<int32_t>(ops->keySize);
  cfg->rcrd_size = static_cast<int32_t>(ops->rcrdSize);
  cfg->node_size = uint64_t{1} << shift;
  cfg->GetNodeStamp = GetStamp;
  cfg->SetNodeStamp = SetStamp;
  cfg->GetGenerationNum = Gen;
  cfg->VxtMarkShared = ops->VxtMarkShared;
  cfg->VxtNodeAlloc = Alloc;
  cfg->VxtNodeMarkDirty = MarkDirty;
  cfg->VxtPerformCOW = PerformCOW;
  cfg->free_node = FreeNode;
  cfg->get_node_sl = GetNode;
  cfg->get_node_xl = GetNode;
  cfg->release_node = ReleaseNode;
  cfg->add_ref = AddRef;
  cfg->get_ref = GetRef;
  cfg->page_hdr = PageHdr;
  cfg->page_disk_addr = DiskAddr;
  cfg->KeyCompare = ops->KeyCompare;
  cfg->KeyDec = ops->KeyDec;
  cfg->KeyInc = ops->KeyInc;
  cfg->KeyToString = ops->KeyToString;
  cfg->RcrdCompare = ops->RcrdCompare;
  cfg->FileRcrdCompare = ops->FileRcrdCompare;
  cfg->RcrdCompare0 = ops->RcrdCompare0;
  cfg->RcrdBoundSplit = ops->RcrdBoundSplit;
  cfg->RcrdEndOffset = ops->RcrdEndOffset;
  cfg->RcrdChopLength = ops->RcrdChopLength;
  cfg->RcrdChopTop = ops->RcrdChopTop;
  cfg->RcrdSplitIntoSub = ops->RcrdSplitIntoSub;
  cfg->RcrdExtLength = ops->RcrdExtLength;
  cfg->RcrdValueSize = ops->RcrdValueSize;
  cfg->RcrdRelease = RcrdRelease;
  cfg->RcrdToString = ops->RcrdToString;
  cfg->KeyTypeCanSplit = ops->KeyTypeCanSplit;
  return oc_vxt_init_config(cfg) == TSK_OK;
}

void Exercise(Store* store, Oc_vxt_cfg* cfg, const uint8_t* key_bytes) {
  Oc_vxt_state state{};
  oc_vxt_init_state_b(&store->wu, &state, cfg);
  state.root_block = 1;
  for (Page& pg : store->pages) {
    Oc_vxt_ent* e = reinterpret_cast<Oc_vxt_ent*>(&pg);
    (void)oc_vxt_nd_is_node_healthy(&state, e);
    oc_vxt_nd_print(&state, e);
  }
  // Lookups over the whole key space and from a key of the input.
  std::vector<uint8_t> lo(cfg->key_size, 0);
  std::vector<uint8_t> hi(cfg->key_size, 0xff);
  std::vector<uint8_t> from(key_bytes, key_bytes + cfg->key_size);
  constexpr int kMax = 16;
  std::vector<uint8_t> keys(size_t{kMax} * cfg->key_size);
  std::vector<uint8_t> rcrds(size_t{kMax} * cfg->max_value_size);
  int count = 0;
  for (const uint8_t* f : {lo.data(), from.data()}) {
    (void)oc_vxt_lookup_range_b(&store->wu, &state, f, hi.data(), kMax, keys.data(), rcrds.data(),
                                cfg->max_value_size, &count);
  }
  (void)oc_vxt_lookup_range_reverse_b(&store->wu, &state, lo.data(), hi.data(), kMax, keys.data(),
                                      rcrds.data(), cfg->max_value_size, &count);
  (void)oc_vxt_op_prefetch_range_b(&store->wu, &state, from.data(), hi.data());
  Oc_vxt_stats stats{};
  (void)oc_vxt_op_statistics_b(&store->wu, &state, &stats, true);
  (void)oc_vxt_print_tree(&store->wu, &state, state.root_block);
  (void)oc_vxt_op_validate_b(&store->wu, &state);
  Oc_vxt_cursor* cu = nullptr;
  if (init_vxt_tree_cursor(&store->wu, &state, state.root_block, lo.data(), &cu) == TSK_OK) {
    for (int steps = 0; steps < 4096 && oc_vxt_next_key(cu) == 1; steps++) {
    }
    exit_vxt_tree_cursor(cu);
  }
}

}  // namespace

#ifndef VXT_NODE_FUZZ_SEEDS

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Log_InitWithCustomInt(Silent);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const KOLMTreeKeyRcrdOps* ops = Layout(data[0]);
  static constexpr uint32_t kShifts[4] = {10, 12, 13, 10};
  const uint32_t shift = kShifts[data[1] & 3];
  Oc_vxt_cfg cfg;
  if (ops == nullptr || !Configure(ops, shift, &cfg)) {
    return 0;
  }
  Store store;
  const size_t page = cfg.node_size;
  store.node_size = page;
  data += 2;
  size -= 2;
  for (size_t at = 0; at < size && store.pages.size() < 16; at += page) {
    Page pg{store.pages.size() + 1, std::vector<uint8_t>(page, 0)};
    memcpy(pg.bytes.data(), data + at, std::min(page, size - at));
    store.pages.push_back(std::move(pg));
  }
  if (store.pages.empty()) {
    return 0;
  }
  // A key of the input: the first bytes after the root's header.
  std::vector<uint8_t> key(cfg.key_size, 0);
  memcpy(key.data(), store.pages[0].bytes.data() + kOcVxtNdHdrRootSize,
         std::min<size_t>(cfg.key_size, page - kOcVxtNdHdrRootSize));
  Exercise(&store, &cfg, key.data());
  return 0;
}

#else  // VXT_NODE_FUZZ_SEEDS

namespace {

// A tree of `n` one-unit records with keys two units apart, grown through the
// engine: a root index node above leaves once n passes the root's fanout.
bool Build(const KOLMTreeKeyRcrdOps* ops, Oc_vxt_cfg* cfg, int n, Store* store) {
  Oc_vxt_state state{};
  oc_vxt_init_state_b(&store->wu, &state, cfg);
  if (oc_vxt_create_b(&store->wu, &state) != TSK_OK) {
    return false;
  }
  std::vector<uint8_t> key(cfg->key_size, 0);
  std::vector<uint8_t> zero(cfg->max_value_size, 0);
  std::vector<uint8_t> k2(cfg->key_size, 0);
  std::vector<uint8_t> rec(cfg->max_value_size, 0);
  for (int i = 0; i < n; i++) {
    ops->KeyInc(key.data(), key.data());
    ops->KeyInc(key.data(), key.data());
    ops->CreateRcrdFromStartAndEndOffset(key.data(), key.data(), key.data(), zero.data(),
                                         k2.data(), rec.data());
    if (ops->RcrdValueSize(k2.data(), rec.data()) == 0 &&
        ops->RcrdExtLength(k2.data(), rec.data()) == 0) {
      return i > 0;
    }
    if (oc_vxt_op_insert_range_b(&store->wu, &state, k2.data(), rec.data(), nullptr) != TSK_OK) {
      return i > 0;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
    return 2;
  }
  Log_InitWithCustomInt(Silent);
  for (uint8_t layout = 0; layout <= KOLMNumStoreTrees; layout++) {
    const KOLMTreeKeyRcrdOps* ops = Layout(layout);
    Oc_vxt_cfg cfg;
    uint8_t size_pick = 0;
    if (ops == nullptr) {
      continue;
    }
    if (!Configure(ops, 10, &cfg)) {
      size_pick = 1;
      if (!Configure(ops, 12, &cfg)) {
        continue;
      }
    }
    struct Seed {
      int n;
      uint8_t size_pick;
    };
    const int big = cfg.root_fanout + 2;
    for (Seed seed : {Seed{0, size_pick}, Seed{3, size_pick}, Seed{big, size_pick}, Seed{3, 2}}) {
      const int n = seed.n;
      if (seed.size_pick == 2 && !Configure(ops, 13, &cfg)) {
        continue;
      }
      Store store;
      store.node_size = cfg.node_size;
      if (!Build(ops, &cfg, n, &store)) {
        continue;
      }
      std::string path = std::string(argv[1]) + "/layout" + std::to_string(layout) + "_" +
                         std::to_string(n) + (seed.size_pick == 2 ? "_8k" : "");
      FILE* f = fopen(path.c_str(), "wb");
      if (f == nullptr) {
        return 1;
      }
      const uint8_t head[2] = {layout, seed.size_pick};
      fwrite(head, 1, 2, f);
      for (const Page& pg : store.pages) {
        fwrite(pg.bytes.data(), 1, pg.bytes.size(), f);
      }
      fclose(f);
    }
  }
  return 0;
}

#endif  // VXT_NODE_FUZZ_SEEDS
