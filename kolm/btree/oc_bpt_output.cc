// The text outputs of the fixed-entry tree: statistics, the tree and a set of
// clones as dot graphs, and the names of its trace events. The walks of the
// statistics and the tree graph are shared with the extent tree
// (oc_tree_output.h); the clone graph is this tree's own.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "kolm/btree/oc_bpt.h"
#include "kolm/btree/oc_bpt_internal.h"

using oc_bpt_internal::Eng;
using oc_bpt_internal::KeyText;

// ---------------------------------------------------------------------------
// Statistics

void oc_bpt_op_statistics_b(Oc_wu* wu, Oc_bpt_state* state, Oc_bpt_statistics* st, bool print) {
  // The member pointer tells the shared walk which field of this tree's statistics takes the entry
  // count, and the word is the name of those entries in the printed text.
  oc_tree_internal::OcTreeStatistics<Eng>(wu, state, st, &Oc_bpt_statistics::num_keys, "keys",
                                          print);
}

// The figures are dropped on return; the call is made for its printed text alone.
void oc_bpt_statistics_b(Oc_wu* wu, Oc_bpt_state* state) {
  Oc_bpt_statistics st;
  oc_bpt_op_statistics_b(wu, state, &st, true);
}

// ---------------------------------------------------------------------------
// Graph output

void oc_bpt_dbg_output_init(void) { oc_tree_internal::DotBegin(stdout); }

// Closes the graph that oc_bpt_dbg_output_init opened on stdout. The trees and clone sets printed
// by the dbg functions belong between the two calls.
void oc_bpt_dbg_output_end(void) { oc_tree_internal::DotEnd(stdout); }

// A leaf entry is labelled with its key.
void oc_bpt_op_output_dot_b(Oc_wu* wu, Oc_bpt_state* state, FILE* out, const char* tag) {
  oc_tree_internal::OcTreeDot<Eng>(wu, state, out, tag, [](Eng& e, uint8_t* pg, int k) {
    return KeyText(e.cfg(), e.Key(pg, k));
  });
}

void oc_bpt_dbg_output_b(Oc_wu* wu, Oc_bpt_state* state, const char* tag) {
  oc_bpt_op_output_dot_b(wu, state, stdout, tag);
}

namespace {

// Draws several trees that may share nodes as one graph. One object serves all the clones of a
// call, so a node shared by two of them appears once, with an edge from each parent.
struct CloneDot {
  Eng& e;
  FILE* out;
  const char* tag;
  // Maps a node's address to its number in the graph. Entries stay for the life of the object,
  // which is what carries sharing over from one clone to the next.
  std::unordered_map<uint64_t, int> numbers;
  int next = 0;

  // Prints the node once; returns its number.
  int Node(uint64_t addr, bool root, uint64_t tid, int depth) {
    auto it = numbers.find(addr);
    // A node met again is neither printed nor descended into; the caller still draws its own edge
    // to the returned number.
    if (it != numbers.end()) return it->second;
    // Bounds the recursion when damaged pages give a chain of child addresses that does not end.
    // The root counts as depth 1.
    if (depth > kOcMaxDepth) e.Corrupt("deeper than any tree", addr);
    const int me = next++;
    // Recorded before the children are visited, so a child address that leads back to this node
    // ends at the lookup above.
    numbers[addr] = me;
    Eng::Node* n = e.GetSl(addr, root);
    uint8_t* pg = e.P(n);
    Oc_bpt_cfg* cfg = e.cfg();
    fprintf(out, "    %s_%d [label=\"", tag, me);
    // A root is labelled with its tree's tid, other nodes with their reference count, taken as 1
    // when no refcount callback is set. A root with tid 7 and keys 10 and 20 gets the fields C7,
    // 10 and 20, numbered f0 to f2.
    if (root) {
      fprintf(out, "<f0> C%lu", static_cast<unsigned long>(tid));
    } else {
      fprintf(out, "<f0> FS%d",
              cfg->fs_get_refcount != nullptr ? cfg->fs_get_refcount(e.wu(), addr) : 1);
    }
    for (int k = 0; k < Eng::Num(pg); k++) {
      fprintf(out, "| <f%d> %s", k + 1, KeyText(cfg, e.Key(pg, k)).c_str());
    }
    // The label has to be finished before the recursion below, since each child prints lines of
    // its own.
    fprintf(out, "\"];\n");
    if (!Eng::Leaf(pg)) {
      for (int k = 0; k < Eng::Num(pg); k++) {
        const int child = Node(e.Child(pg, k), false, 0, depth + 1);
        fprintf(out, "    %s_%d -> %s_%d;\n", tag, me, tag, child);
      }
    }
    // The node is held during the visits to its children because the loop keeps reading its page;
    // one node per level is held at a time.
    e.Release(n);
    return me;
  }
};

}  // namespace

void oc_bpt_op_output_clones_dot_b(Oc_wu* wu, int count, Oc_bpt_state** states, FILE* out,
                                   const char* tag) {
  // Must come before the engine is set up, which reads states[0]. That configuration is used for
  // all the trees, so the clones have to agree on it.
  if (count <= 0) return;
  Eng e(wu, states[0]->cfg);
  fprintf(out, "subgraph cluster_%s {\n", tag);
  try {
    e.Run([&] {
      CloneDot d{e, out, tag, {}, 0};
      for (int i = 0; i < count; i++) {
        // A root address of 0 means the state has no tree, and it adds nothing to the graph.
        if (states[i]->root_addr != 0) d.Node(states[i]->root_addr, true, states[i]->tid, 1);
      }
    });
  } catch (const KOLMBackendException& ex) {
    // Damage ends the drawing with a dot comment, and the closing brace is still written. Other
    // failures go on to the caller.
    if (ex.status() != kOcNodeCorrupt) throw;
    fprintf(out, "    // damaged node; output stops here\n");
  }
  fprintf(out, "}\n");
}

void oc_bpt_dbg_output_clones_b(Oc_wu* wu, int count, Oc_bpt_state** states, const char* tag) {
  oc_bpt_op_output_clones_dot_b(wu, count, states, stdout, tag);
}

// The name is picked by event number, so the order of the table is part of its meaning: a new
// event needs its name at the matching place.
const char* oc_bpt_string_of_trace_event(int event) {
  static const char* const kNames[] = {
      "OC_EV_BPT_LOOKUP_KEY",
      "OC_EV_BPT_INSERT",
      "OC_EV_BPT_LOOKUP_KEY_WITH_COW",
      "OC_EV_BPT_REMOVE_KEY",
      "OC_EV_BPT_DELETE",
      "OC_EV_BPT_LOOKUP_RANGE",
      "OC_EV_BPT_INSERT_RANGE",
      "OC_EV_BPT_REMOVE_RANGE",
      "OC_EV_BPT_VALIDATE",
      "OC_EV_BPT_VALIDATE_CLONES",
      "OC_EV_BPT_ATTR_INIT",
      "OC_EV_BPT_ATTR_SET",
      "OC_EV_BPT_ATTR_GET",
      "OC_EV_BPT_QUERY",
      "OC_EV_BPT_INIT_CFG",
      "OC_EV_BPT_DESTROY_STATE",
      "OC_EV_BPT_LEAF_SPLIT",
      "OC_EV_BPT_ROOT_SPLIT",
      "OC_EV_BPT_INDEX_SPLIT",
      "OC_EV_BPT_REBALANCE",
      "OC_EV_BPT_REBALANCE2",
      "OC_EV_BPT_REPLACE_MIN_IN_INDEX",
      "OC_EV_BPT_INSERT_ITER",
      "OC_EV_BPT_INSERT_SRC_IN_INDEX",
      "OC_EV_BPT_ND_INDEX_LOOKUP",
      "OC_EV_BPT_ND_SPLIT",
      "OC_EV_BPT_ND_MERGE_AND_DEALLOC",
      "OC_EV_BPT_COPY_INTO_ROOT",
      "OC_EV_BPT_RMV_KEY",
      "OC_EV_BPT_LOOKUP_RNG",
      "OC_EV_BPT_INSERT_RNG",
      "OC_EV_BPT_REMOVE_RNG",
      "OC_EV_BPT_ND_INSERT_ARRAY_INTO_LEAF",
      "OC_EV_BPT_ND_RMV_KEY_RNG",
      "OC_EV_BPT_ND_MOVE_MIN_KEY",
      "OC_EV_BPT_ND_MOVE_MAX_KEY",
      "OC_EV_BPT_ND_NEW_LEAF_ENTRY",
      "OC_EV_BPT_COW_ROOT_AND_UPDATE",
      "OC_EV_BPT_CLONE",
      "OC_EV_BPT_INIT_STATE",
      "OC_EV_BPT_ITER",
  };
  return oc_tree_internal::EventName(kNames, event);
}
