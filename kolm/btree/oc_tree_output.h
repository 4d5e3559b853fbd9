// The text outputs the two sister trees share: the text of a key, the tree as
// a dot graph, and the statistics of one walk. Templates over the tree's
// engine (oc_tree_eng.h) and state; internal to the oc_bpt_* and oc_xt_*
// files, which print what differs (a leaf entry's label, the noun of the
// leaf entries) through the arguments.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "kolm/btree/oc_crt.h"
#include "kolm/btree/oc_tree.h"

namespace oc_tree_internal {

constexpr int kTextSize = 256;

// The key's text by the configuration's key_string; empty without one.
template <class Cfg>
std::string KeyText(Cfg* cfg, const void* key) {
  char buf[kTextSize] = {};
  if (cfg->key_string != nullptr) cfg->key_string(key, buf, kTextSize);
  buf[kTextSize - 1] = '\0';
  return buf;
}

// ---- Dot graph ----

inline void DotBegin(FILE* out) {
  fprintf(out, "digraph G {\n");
  fprintf(out, "    node [shape=record, color=yellow]\n");
}

inline void DotEnd(FILE* out) { fprintf(out, "}\n"); }

// One node and, below it, its subtree. A node is named by its level and its
// first key; an index entry is labelled with its key, leaf entry k with
// leaf_field(e, pg, k).
template <class Eng, class LeafField>
void DotNode(Eng& e, FILE* out, const char* tag, typename Eng::Node* n, int level, int depth,
             std::unordered_set<uint64_t>* seen, const LeafField& leaf_field) {
  if (depth > kOcMaxDepth) e.Corrupt("deeper than any tree", e.A(n));
  if (!seen->insert(e.A(n)).second) e.Corrupt("reached twice", e.A(n));
  auto* cfg = e.cfg();
  uint8_t* pg = e.P(n);
  const int num = Eng::Num(pg);
  const std::string me = num > 0 ? KeyText(cfg, e.Key(pg, 0)) : "_";
  fprintf(out, "    %s_%d_%s [label=\"", tag, level, me.c_str());
  for (int k = 0; k < num; k++) {
    const std::string f = Eng::Leaf(pg) ? leaf_field(e, pg, k) : KeyText(cfg, e.Key(pg, k));
    fprintf(out, "%s<f%d> %s", k > 0 ? "| " : "", k, f.c_str());
  }
  fprintf(out, "\"];\n");
  if (Eng::Leaf(pg)) return;
  for (int k = 0; k < num; k++) {
    typename Eng::Node* child = e.GetSl(e.Child(pg, k), false);
    uint8_t* cp = e.P(child);
    const std::string ct = Eng::Num(cp) > 0 ? KeyText(cfg, e.Key(cp, 0)) : "_";
    fprintf(out, "    %s_%d_%s -> %s_%d_%s;\n", tag, level, me.c_str(), tag, level + 1, ct.c_str());
    DotNode(e, out, tag, child, level + 1, depth + 1, seen, leaf_field);
    e.Release(child);
  }
}

// The tree's nodes and edges, to go between DotBegin and DotEnd. A damaged
// node ends the output with a comment line.
template <class Eng, class State, class LeafField>
void OcTreeDot(Oc_wu* wu, State* state, FILE* out, const char* tag, const LeafField& leaf_field) {
  Eng e(wu, state->cfg);
  try {
    e.Run([&] {
      if (state->root_addr == 0) {
        fprintf(out, "    // tree is empty\n");
        return;
      }
      typename Eng::Node* root = e.GetSl(state->root_addr, true);
      if (Eng::Num(e.P(root)) == 0) {
        fprintf(out, "    // tree is empty\n");
      } else {
        std::unordered_set<uint64_t> seen;
        DotNode(e, out, tag, root, 0, 1, &seen, leaf_field);
      }
      e.Release(root);
    });
  } catch (const KOLMBackendException& ex) {
    if (ex.status() != kOcNodeCorrupt) throw;
    fprintf(out, "    // damaged node; output stops here\n");
  }
}

// ---- Statistics ----

// The statistics of a sister tree (Oc_bpt_statistics, Oc_xt_statistics: the
// same fields, the leaf-entry count named `entries` here) from one walk under
// the state's lock; printed when `print`, the leaf entries called `noun`. A
// damaged node ends the walk and the figures stop there.
template <class Eng, class State, class Stats>
void OcTreeStatistics(Oc_wu* wu, State* state, Stats* st, uint32_t Stats::*entries,
                      const char* noun, bool print) {
  memset(st, 0, sizeof(*st));
  auto* cfg = state->cfg;
  st->min_fanout = static_cast<uint32_t>(cfg->index_fanout);
  st->min_leaf_ent = static_cast<uint32_t>(cfg->leaf_fanout);
  oc_crt_lock_write(&state->lock);
  bool damaged = false;
  if (state->root_addr != 0) {
    Eng e(wu, cfg);
    try {
      e.Run([&] {
        std::unordered_set<uint64_t> seen;
        typename Eng::Node* root = e.GetSl(state->root_addr, true);
        st->root_degree = static_cast<uint32_t>(Eng::Num(e.P(root)));
        bool first_leaf = true;
        e.Walk(root, 1, &seen, [&](typename Eng::Node* n, int depth) {
          uint8_t* pg = e.P(n);
          const uint32_t num = static_cast<uint32_t>(Eng::Num(pg));
          st->num_nodes++;
          st->depth = std::max(st->depth, static_cast<uint32_t>(depth));
          if (Eng::Leaf(pg)) {
            st->num_leaves++;
            st->*entries += num;
            st->max_leaf_ent = std::max(st->max_leaf_ent, num);
            st->min_leaf_ent = std::min(st->min_leaf_ent, num);
            if (first_leaf) st->working_depth = static_cast<uint32_t>(depth);
            first_leaf = false;
          } else {
            st->num_index_nodes++;
            st->tot_index_ent += num;
            st->max_fanout = std::max(st->max_fanout, num);
            st->min_fanout = std::min(st->min_fanout, num);
          }
        });
        e.Release(root);
      });
    } catch (const KOLMBackendException& ex) {
      if (ex.status() != kOcNodeCorrupt) {
        oc_crt_unlock(&state->lock);
        throw;
      }
      damaged = true;
    }
  }
  oc_crt_unlock(&state->lock);
  const uint32_t n = st->*entries;
  if (st->num_index_nodes != 0) st->avg_fanout = double(st->tot_index_ent) / st->num_index_nodes;
  if (st->num_leaves != 0) {
    st->avg_leaf_ent = double(n) / st->num_leaves;
    st->leaf_bytes = uint64_t{n} * static_cast<uint64_t>(cfg->leaf_ent_size);
    st->leaf_util = double(st->leaf_bytes) * 100 / (double(st->num_leaves) * cfg->node_size);
    st->leaf_util_no_meta =
        double(st->leaf_bytes) * 100 / (double(st->num_leaves) * (cfg->node_size - kOcNdHdrSize));
  }
  if (!print) return;
  if (damaged) printf("//  the tree has a damaged node; the figures stop there\n");
  if (n == 0) {
    printf("Empty tree/n");
    return;
  }
  printf("\n//********Btree Statistics:\n");
  printf("//  Contains %u %s and %u nodes (%u leaves, %u index_nodes)\n", n, noun, st->num_nodes,
         st->num_leaves, st->num_index_nodes);
  printf("//  Tree depth is: %u\n", st->depth);
  printf("//  Root degree is: %u \n", st->root_degree);
  printf("//  Tree fanout statistics: average=%.2f, max=%u, min=%u \n", st->avg_fanout,
         st->max_fanout, st->min_fanout);
  printf("//  Leaf capacity statistics: average=%.2f, max=%u, min=%u \n", st->avg_leaf_ent,
         st->max_leaf_ent, st->min_leaf_ent);
  printf("//  Leaf utilization: %.2f%% (exclude node meta data: %.2f%%)\n", st->leaf_util,
         st->leaf_util_no_meta);
}

}  // namespace oc_tree_internal
