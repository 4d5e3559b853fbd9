// Validation of the extent tree: the whole-tree check (the walk shared with
// the fixed-entry tree, oc_tree_api.h), with extents ordered by the record
// comparison and each node bounded by its end.
#include <cstdint>
#include <cstdio>

#include "kolm/btree/oc_xt.h"
#include "kolm/btree/oc_xt_internal.h"

using oc_xt_internal::Api;
using oc_xt_internal::Eng;

namespace {

struct XtChecks {
  static bool Ordered(Eng& e, uint8_t* pg, int k) {
    if (!Eng::Leaf(pg)) return e.Cmp(e.Key(pg, k - 1), e.Key(pg, k)) == 1;
    return e.cfg()->rcrd_compare(e.Key(pg, k - 1), e.Val(pg, k - 1), e.Key(pg, k), e.Val(pg, k)) ==
           OC_XT_CMP_SML;
  }
  static bool Fail(Eng& e, uint8_t* pg) {
    printf("   // node %s did not pass validation\n", Api::NodeText(e, pg).c_str());
    printf("   // num_entries=%d\n", Eng::Num(pg));
    return false;
  }
  static bool DepthFail(Eng& e, uint8_t* pg, uint64_t, int, int) { return Fail(e, pg); }
};

}  // namespace

int oc_xt_op_validate_b(Oc_wu* wu, Oc_xt_state* state) {
  return Api::Validate<XtChecks>(wu, state);
}

int oc_xt_dbg_validate_b(Oc_wu* wu, Oc_xt_state* state) { return oc_xt_op_validate_b(wu, state); }

int oc_xt_dbg_validate_clones_b(Oc_wu*, int, Oc_xt_state**) { return 0; }
