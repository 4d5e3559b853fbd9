// Set-up of the extent tree and what it does as a whole: configuration,
// state, creation, the root's copy-on-write and the hand-over of its hold,
// clones, deletion, and the cost table of oc_xt_query_b.
#include <cstdint>
#include <cstring>

#include "kolm/btree/oc_xt.h"
#include "kolm/btree/oc_xt_internal.h"

using oc_xt_internal::Api;
using oc_xt_internal::Eng;

// ---------------------------------------------------------------------------
// Set-up

void oc_xt_init(void) {}
void oc_xt_free_resources(void) {}

int oc_xt_init_config(Oc_xt_cfg* cfg) {
  // The record size is read from the configuration itself, so the caller must have filled it in
  // before this call.
  return oc_tree_internal::InitConfig(cfg, cfg->rcrd_size, "Oc_xt_nd_hdr", "Oc_xt_nd_hdr_root");
}

void oc_xt_init_state_b(Oc_wu* wu, Oc_xt_state* state, Oc_xt_cfg* cfg) {
  // Clearing comes first, as it would wipe the lock and the configuration pointer if done later.
  // It also leaves root_addr at 0, which the range operations take as having no tree.
  memset(state, 0, sizeof(*state));
  oc_crt_init_rw_lock(&state->lock);
  state->cfg = cfg;
}

// Only forgets the root address. The tree's nodes stay as they are; deleting them is the work of
// oc_xt_delete_b.
void oc_xt_destroy_state(Oc_wu* wu, Oc_xt_state* state) { state->root_addr = 0; }

uint64_t oc_xt_create_b(Oc_wu* wu, Oc_xt_state* state) { return Api::Create(wu, state); }

void oc_xt_cow_root_and_update_b(Oc_wu* wu, Oc_xt_state* state, uint8_t* field, int width) {
  Api::CowRootAndUpdate(wu, state, field, width);
}

void oc_xt_nd_swap_root_ref(Oc_xt_state* state, Oc_wu* from, Oc_wu* to) {
  Eng e(from, state->cfg);
  Eng::Node* root = e.Run([&] { return e.GetXl(state->root_addr, true); });
  // The root was fetched under one Oc_wu and is released under the other. Untrack takes it out of
  // the engine's care first, so that the release below is the only one.
  e.Untrack(root);
  state->cfg->node_release(to, root);
}

void oc_xt_swap_root_ref(Oc_xt_state* state, Oc_wu* from, Oc_wu* to) {
  oc_xt_nd_swap_root_ref(state, from, to);
}

// ---------------------------------------------------------------------------
// Clones and deletion

uint64_t oc_xt_nd_clone_root(Oc_wu* wu, Oc_xt_state* src, Oc_xt_state* dst) {
  return Api::CloneRoot(wu, src, dst);
}

uint64_t oc_xt_clone_b(Oc_wu* wu, Oc_xt_state* src, Oc_xt_state* dst) {
  return oc_xt_nd_clone_root(wu, src, dst);
}

void oc_xt_op_delete_b(Oc_wu* wu, Oc_xt_state* state) { Api::Delete(wu, state); }

void oc_xt_delete_b(Oc_wu* wu, Oc_xt_state* state) { oc_xt_op_delete_b(wu, state); }

void oc_xt_utl_delete_all_b(Oc_wu* wu, Oc_xt_state* state) { Api::DeleteAll(wu, state); }

void oc_xt_utl_delete_subtree_b(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node) {
  Api::DeleteSubtree(wu, state, node);
}

// ---------------------------------------------------------------------------
// Query costs

void oc_xt_query_b(Oc_wu* wu, Oc_xt_cfg* cfg, uint32_t* c, int kind, int n) {
  // The costs are added to what the array holds, so the caller sets the starting values. The
  // references point into c, and a nested query therefore adds to the same counters.
  uint32_t& first = c[1];
  uint32_t& second = c[2];
  uint32_t& third = c[3];
  auto nested = [&](void (*fn)(uint32_t*, int)) {
    // A configuration without a nested query adds nothing for it.
    if (fn != nullptr) fn(c, 1);
  };
  switch (kind) {
    case 0:
      second += 1;
      first += 1;
      nested(cfg->nested_query_1);
      break;
    case 2:
      third += 6;
      nested(cfg->nested_query_2);
      break;
    case 3:
    case 4:
      third += 6;
      break;
    case 5:
      third += 3;
      break;
    case 6: {
      // The half fanout is tested before the division, as a fanout of 0 or 1 makes it 0. With a
      // fanout of 100 and n = 409600, 100 / 50 gives 2, and first grows by 2 * (3 * 2 + 3) = 18.
      const int half = cfg->leaf_fanout / 2;
      second += 3;
      first += static_cast<uint32_t>(2 * (3 * (half > 0 ? (n / 4096) / half : 0) + 3));
      nested(cfg->nested_query_1);
      break;
    }
    case 7:
      second += 4;
      first += 18;
      nested(cfg->nested_query_2);
      first += 6;
      break;
    case 9:
      second += 1;
      first += 1;
      break;
    // Kinds without a case of their own leave the counters unchanged.
    default:
      break;
  }
}
