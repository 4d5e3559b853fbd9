// The text outputs of the extent tree: the names of comparison results and
// trace events, statistics, and the tree as a dot graph. The walks of the
// statistics and the graph are shared with the fixed-entry tree
// (oc_tree_output.h).
#include <cstdint>
#include <cstdio>

#include "kolm/btree/oc_xt.h"
#include "kolm/btree/oc_xt_internal.h"
#include "kolm/platform/log.h"

using oc_xt_internal::Eng;
using oc_xt_internal::RcrdText;

// Turns a comparison result into its constant's name. The result is used as the index, so the
// order of the names has to follow the values 0 to 6. The text is static and must not be freed.
const char* oc_xt_string_of_cmp_rc(int rc) {
  static const char* const kNames[] = {"OC_XT_CMP_SML",
                                       "OC_XT_CMP_GRT",
                                       "OC_XT_CMP_EQUAL",
                                       "OC_XT_CMP_COVERED",
                                       "OC_XT_CMP_FULLY_COVERS",
                                       "OC_XT_CMP_PART_OVERLAP_SML",
                                       "OC_XT_CMP_PART_OVERLAP_GRT"};
  // Any other value gives a warning and a null pointer, which the caller has to test before
  // printing the name.
  if (rc < 0 || rc > 6) {
    Warning("sanity\n");
    return nullptr;
  }
  return kNames[rc];
}

// ---------------------------------------------------------------------------
// Statistics

void oc_xt_op_statistics_b(Oc_wu* wu, Oc_xt_state* state, Oc_xt_statistics* st, bool print) {
  // The shared walk is fitted to this tree by a pointer to the member that counts extents and by
  // the label that goes with it. The caller's st receives the figures, and print decides whether
  // they are also written out.
  oc_tree_internal::OcTreeStatistics<Eng>(wu, state, st, &Oc_xt_statistics::num_extents, "extents",
                                          print);
}

void oc_xt_statistics_b(Oc_wu* wu, Oc_xt_state* state) {
  // The figures live only for this call and are printed; a caller that wants to keep them uses
  // oc_xt_op_statistics_b with its own structure.
  Oc_xt_statistics st;
  oc_xt_op_statistics_b(wu, state, &st, true);
}

// ---------------------------------------------------------------------------
// Graph output

void oc_xt_dbg_output_init(FILE* out) { oc_tree_internal::DotBegin(out); }

// Closes the graph that oc_xt_dbg_output_init began. The trees are written between the two calls
// with oc_xt_dbg_output_b, all to the same stream.
void oc_xt_dbg_output_end(FILE* out) { oc_tree_internal::DotEnd(out); }

// A leaf entry is labelled with its extent's text.
void oc_xt_op_output_dot_b(Oc_wu* wu, Oc_xt_state* state, FILE* out, const char* tag) {
  // The shared walk visits the nodes and calls back for the label of a leaf entry. An extent is
  // described by its key and record together, so both are read from the page at position k.
  oc_tree_internal::OcTreeDot<Eng>(wu, state, out, tag, [](Eng& e, uint8_t* pg, int k) {
    return RcrdText(e.cfg(), e.Key(pg, k), e.Val(pg, k));
  });
}

void oc_xt_dbg_output_b(Oc_wu* wu, Oc_xt_state* state, FILE* out, const char* tag) {
  oc_xt_op_output_dot_b(wu, state, out, tag);
}

// The names are found by position, so their order has to follow the event numbers. A new event put
// in the middle of one list and not of the other would shift the name of each event after it.
const char* oc_xt_string_of_trace_event(int event) {
  static const char* const kNames[] = {
      "OC_EV_XT_CREATE",
      "OC_EV_XT_DELETE",
      "OC_EV_XT_COW_ROOT_AND_UPDATE",
      "OC_EV_XT_LOOKUP_RANGE",
      "OC_EV_XT_INSERT_RANGE",
      "OC_EV_XT_REMOVE_RANGE",
      "OC_EV_XT_ATTR_GET",
      "OC_EV_XT_ATTR_SET",
      "OC_EV_XT_QUERY",
      "OC_EV_XT_INIT_CFG",
      "OC_EV_XT_DESTROY_STATE",
      "OC_EV_XT_LEAF_SPLIT",
      "OC_EV_XT_ROOT_SPLIT",
      "OC_EV_XT_INDEX_SPLIT",
      "OC_EV_XT_REBALANCE",
      "OC_EV_XT_REBALANCE2",
      "OC_EV_XT_REPLACE_MIN_IN_INDEX",
      "OC_EV_XT_INSERT_ITER",
      "OC_EV_XT_INSERT_SRC_IN_INDEX",
      "OC_EV_XT_ND_INDEX_LOOKUP",
      "OC_EV_XT_ND_SPLIT",
      "OC_EV_XT_ND_MERGE_AND_DEALLOC",
      "OC_EV_XT_COPY_INTO_ROOT",
      "OC_EV_XT_RMV_KEY",
      "OC_EV_XT_LOOKUP_RNG",
      "OC_EV_XT_LOOKUP_RNG_SEARCH_LEAF",
      "OC_EV_XT_LOOKUP_RNG_SIMPLE_DECENT",
      "OC_EV_XT_LOOKUP_RNG_MINI",
      "OC_EV_XT_LOOKUP_RNG_MINI_ITER",
      "OC_EV_XT_LOOKUP_RNG_MINI_SPLIT",
      "OC_EV_XT_INSERT_RNG",
      "OC_EV_XT_LEAF_REMOVE_RNG",
      "OC_EV_XT_LEAF_REMOVE_RNG_2",
      "OC_EV_XT_INDEX_REMOVE_RNG",
      "OC_EV_XT_ND_INSERT_INTO_LEAF",
      "OC_EV_XT_ND_INSERT_INTO_LEAF_DONE",
      "OC_EV_XT_ND_INSERT_INTO_LEAF_UNDERFLOW_FIX",
      "OC_EV_XT_ND_RMV_KEY_RNG",
      "OC_EV_XT_ND_MOVE_MIN_KEY",
      "OC_EV_XT_ND_MOVE_MAX_KEY",
      "OC_EV_XT_ND_NEW_LEAF_ENTRY",
      "OC_EV_XT_INSERT_RNG_LEN",
      "OC_EV_XT_REMOVE_PART_1",
      "OC_EV_XT_REMOVE_PART_2",
      "OC_EV_XT_FILL_SINGLE_LEAF_1",
      "OC_EV_XT_FILL_SINGLE_LEAF_2",
      "OC_EV_XT_FILL_SINGLE_LEAF_3",
      "OC_EV_XT_REMOVE_RNG",
      "OC_EV_XT_CLONE",
      "OC_EV_XT_VALIDATE_CLONES",
  };
  // The whole table goes to the helper shared between the trees, which picks the entry for the
  // event.
  return oc_tree_internal::EventName(kNames, event);
}
