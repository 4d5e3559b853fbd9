// Set-up of the fixed-entry tree and what it does as a whole: configuration,
// state, creation, the root's copy-on-write, clones, deletion, iteration over
// the nodes, and the cost table of oc_bpt_query_b.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "kolm/btree/oc_bpt.h"
#include "kolm/btree/oc_bpt_internal.h"

using oc_bpt_internal::Api;
using oc_bpt_internal::Eng;

// ---------------------------------------------------------------------------
// Set-up

void oc_bpt_init(void) {}
void oc_bpt_free_resources(void) {}

// The caller must have set data_size in cfg beforehand, since it is read here to be passed on.
int oc_bpt_init_config(Oc_bpt_cfg* cfg) {
  return oc_tree_internal::InitConfig(cfg, cfg->data_size, "Oc_bpt_nd_hdr", "Oc_bpt_nd_hdr_root");
}

void oc_bpt_init_state_b(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_cfg* cfg, uint64_t tid) {
  // Clearing comes first, as it would wipe a lock already initialised. It also leaves root_addr at
  // 0, which stands for a state without a tree.
  memset(state, 0, sizeof(*state));
  oc_crt_init_rw_lock(&state->lock);
  state->cfg = cfg;
  state->tid = tid;
}

// Only forgets the root address. No node is freed, so a tree that is to go away needs
// oc_bpt_delete_b first.
void oc_bpt_destroy_state(Oc_wu* wu, Oc_bpt_state* state) { state->root_addr = 0; }

uint64_t oc_bpt_create_b(Oc_wu* wu, Oc_bpt_state* state) { return Api::Create(wu, state); }

// Writes an empty root at an address the caller has chosen. No state is touched, so the caller has
// to record the address as a root itself.
void oc_bpt_init_map(Oc_wu* wu, Oc_bpt_cfg* cfg, uint64_t addr) {
  Eng e(wu, cfg);
  e.Run([&] {
    Eng::Node* n = e.Track(cfg->node_alloc_at(wu, addr));
    e.InitEmptyRoot(e.P(n));
    e.Release(n);
  });
}

uint64_t oc_bpt_get_tid(const Oc_bpt_state* state) { return state->tid; }

void oc_bpt_cow_root_and_update_b(Oc_wu* wu, Oc_bpt_state* state, uint8_t* field, int width) {
  Api::CowRootAndUpdate(wu, state, field, width);
}

// ---------------------------------------------------------------------------
// Clones and deletion

uint64_t oc_bpt_nd_clone_root(Oc_wu* wu, Oc_bpt_state* src, Oc_bpt_state* dst) {
  return Api::CloneRoot(wu, src, dst);
}

uint64_t oc_bpt_clone_b(Oc_wu* wu, Oc_bpt_state* src, Oc_bpt_state* dst) {
  return oc_bpt_nd_clone_root(wu, src, dst);
}

void oc_bpt_delete_b(Oc_wu* wu, Oc_bpt_state* state) { Api::Delete(wu, state); }

void oc_bpt_utl_delete_subtree_b(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_node* node) {
  Api::DeleteSubtree(wu, state, node);
}

void oc_bpt_utl_delete_all_b(Oc_wu* wu, Oc_bpt_state* state) { Api::DeleteAll(wu, state); }

// ---------------------------------------------------------------------------
// Iteration and query costs

void oc_bpt_utl_iter_b(Oc_wu* wu, Oc_bpt_state* state, void (*fn)(Oc_wu* wu, Oc_bpt_node* node)) {
  if (state->root_addr == 0) return;
  Eng e(wu, state->cfg);
  e.Run([&] {
    std::unordered_set<uint64_t> seen;
    Eng::Node* root = e.GetSl(state->root_addr, true);
    e.Walk(root, 1, &seen, [&](Eng::Node* n, int) { fn(wu, n); });
    e.Release(root);
  });
}

void oc_bpt_iter_b(Oc_wu* wu, Oc_bpt_state* state, void (*fn)(Oc_wu* wu, Oc_bpt_node* node)) {
  oc_bpt_utl_iter_b(wu, state, fn);
}

// Adds the costs of one operation to the two counters without resetting them, so the caller sets
// their start values and can sum over several calls. A kind without a case adds nothing.
void oc_bpt_query_b(Oc_wu* wu, Oc_bpt_cfg* cfg, uint32_t* first, uint32_t* second, int kind,
                    int n) {
  switch (kind) {
    case 0:
      *first += 1;
      *second += 1;
      break;
    case 1:
      *first += 1;
      break;
    case 2:
    case 7:
    case 8:
      *first += 6;
      break;
    case 3:
    case 6:
      *first += 3;
      *second += 6;
      break;
    case 4:
      *first += 2;
      *second += 6;
      break;
    case 5:
      *first += 2;
      break;
    case 9:
      *first += 3;
      break;
    case 10: {
      // Counts leaves as if each were half full. With a leaf_fanout of 100 and n of 120, half is
      // 50, 120 / 50 gives 2, and second grows by 6 * 2 + 6 = 18. A fanout below 2 makes half 0,
      // and the test then avoids dividing by it.
      const int half = cfg->leaf_fanout / 2;
      *first += 3;
      *second += static_cast<uint32_t>(6 * (half > 0 ? n / half : 0) + 6);
      break;
    }
    case 11:
      *first += 4;
      *second += 18;
      break;
    default:
      break;
  }
}
