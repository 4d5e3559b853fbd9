// Validation of the fixed-entry tree: the whole-tree check (the walk shared
// with the extent tree, oc_tree_api.h, with the checks and texts of this
// tree), the clone labels, and the check of clones' reference counts against
// the labels.
#include <cstdint>
#include <cstdio>

#include "kolm/btree/oc_bpt.h"
#include "kolm/btree/oc_bpt_internal.h"
#include "kolm/btree/oc_utl.h"
#include "kolm/btree/pl.h"

using oc_bpt_internal::Api;
using oc_bpt_internal::Eng;
using oc_bpt_internal::KeyText;

// ---------------------------------------------------------------------------
// Validation

namespace {

// The parts of validation that are this tree's own, handed to the shared walk as a template
// argument. The two failure functions print their finding and return false, so their result can
// serve directly as the outcome of the check.
struct BptChecks {
  // A comparison yields 1 when its first key is the smaller, so the order must be strict: 10
  // before 20 passes, 20 before 20 does not. It reads entry k - 1, so k starts at 1.
  static bool Ordered(Eng& e, uint8_t* pg, int k) {
    return e.Cmp(e.Key(pg, k - 1), e.Key(pg, k)) == 1;
  }
  static bool Fail(Eng& e, uint8_t* pg) {
    const int num = Eng::Num(pg);
    // An empty node has no first or last key to show, hence the underscore in their place.
    printf("   // node did not pass validation lo_p=%s hi=%s\n",
           num > 0 ? KeyText(e.cfg(), e.Key(pg, 0)).c_str() : "_",
           num > 0 ? KeyText(e.cfg(), e.Key(pg, num - 1)).c_str() : "_");
    printf("   // num_entries=%d\n", num);
    return false;
  }
  static bool DepthFail(Eng& e, uint8_t* pg, uint64_t addr, int depth, int leaf_depth) {
    printf("   // leaf %lu at depth %d, others at %d\n", static_cast<unsigned long>(addr), depth,
           leaf_depth);
    return false;
  }
};

}  // namespace

int oc_bpt_op_validate_b(Oc_wu* wu, Oc_bpt_state* state) {
  return Api::Validate<BptChecks>(wu, state);
}

int oc_bpt_dbg_validate_b(Oc_wu* wu, Oc_bpt_state* state) {
  return oc_bpt_op_validate_b(wu, state);
}

// ---------------------------------------------------------------------------
// Clone labels

struct Oc_bpt_label_tbl {
  Oc_utl_htbl table;
};

namespace {

constexpr int kLabelBuckets = 10000;

// One record per node address. oc_bpt_label_get allocates it, and oc_bpt_label_free gives it back.
struct LabelRec {
  void* link;
  uint64_t addr;
  int label;
};

uint32_t LabelHash(const void* key, int n, int) {
  // The remainder is taken in 64 bits before narrowing, so the high part of an address counts too.
  // With 10000 buckets, address 70582 gives 70582 / 35291 = 2 and lands in bucket 2.
  return static_cast<uint32_t>((*static_cast<const uint64_t*>(key) / 35291) %
                               static_cast<uint64_t>(n));
}

// Answers 1 for a match and 0 otherwise, unlike memcmp.
int LabelCompare(const void* element, const void* key) {
  return static_cast<const LabelRec*>(element)->addr == *static_cast<const uint64_t*>(key) ? 1 : 0;
}

}  // namespace

// Returns null when memory or the table cannot be had; in the second case the outer struct is
// freed first. The caller owns the result and ends it with oc_bpt_label_free.
Oc_bpt_label_tbl* oc_bpt_label_init(void) {
  auto* t = static_cast<Oc_bpt_label_tbl*>(pl_mm_malloc(sizeof(Oc_bpt_label_tbl)));
  if (t == nullptr) return nullptr;
  if (oc_utl_htbl_create(&t->table, kLabelBuckets, nullptr, LabelHash, LabelCompare) == 0) {
    pl_mm_free(t);
    return nullptr;
  }
  return t;
}

// Counts a visit as well as reading the label: the first call for an address returns 1, the next
// 2. Use oc_bpt_label_peek to look without counting; it gives 0 for an unknown address and adds no
// record.
int oc_bpt_label_get(Oc_bpt_label_tbl* tbl, uint64_t addr) {
  auto* rec = static_cast<LabelRec*>(oc_utl_htbl_lookup(&tbl->table, &addr));
  if (rec == nullptr) {
    rec = static_cast<LabelRec*>(pl_mm_malloc(sizeof(LabelRec)));
    if (rec == nullptr) throw KOLMBackendException(TSK_NO_MEMORY);
    rec->link = nullptr;
    rec->addr = addr;
    rec->label = 0;
    oc_utl_htbl_insert(&tbl->table, &addr, rec);
  }
  return ++rec->label;
}

int oc_bpt_label_peek(Oc_bpt_label_tbl* tbl, uint64_t addr) {
  auto* rec = static_cast<LabelRec*>(oc_utl_htbl_lookup(&tbl->table, &addr));
  return rec != nullptr ? rec->label : 0;
}

// Frees from the inside out: the records, then the table, then the struct that contains the table.
// Null is accepted.
void oc_bpt_label_free(Oc_bpt_label_tbl* tbl) {
  if (tbl == nullptr) return;
  oc_utl_htbl_iter_discard(
      &tbl->table,
      [](void* e, void*) {
        pl_mm_free(e);
        return 1;
      },
      nullptr);
  oc_utl_htbl_free(&tbl->table);
  pl_mm_free(tbl);
}

namespace {

void LabelWalk(Eng& e, Oc_bpt_label_tbl* tbl, uint64_t addr, bool root, int depth) {
  // Each arrival raises the label, but only the first one descends. Thus a label counts the direct
  // references to a node: if two roots share a child, the child gets 2 while the nodes below it
  // get 1.
  if (oc_bpt_label_get(tbl, addr) > 1) return;
  if (depth > kOcMaxDepth) e.Corrupt("deeper than any tree", addr);
  Eng::Node* n = e.GetSl(addr, root);
  uint8_t* pg = e.P(n);
  if (!Eng::Leaf(pg)) {
    for (int k = 0; k < Eng::Num(pg); k++) LabelWalk(e, tbl, e.Child(pg, k), false, depth + 1);
  }
  e.Release(n);
}

}  // namespace

// Checks each tree on its own first, then labels all of them into one table and compares the
// labels with the reference counts. Returns 1 if all agree, also for an empty list, and 0
// otherwise.
int oc_bpt_op_validate_clones_b(Oc_wu* wu, int count, Oc_bpt_state** states) {
  for (int i = 0; i < count; i++) {
    if (oc_bpt_op_validate_b(wu, states[i]) == 0) return 0;
  }
  if (count <= 0) return 1;
  Oc_bpt_label_tbl* tbl = oc_bpt_label_init();
  if (tbl == nullptr) return 0;
  Eng e(wu, states[0]->cfg);
  int ok = 1;
  try {
    e.Run([&] {
      for (int i = 0; i < count; i++) {
        if (states[i]->root_addr != 0) LabelWalk(e, tbl, states[i]->root_addr, true, 1);
      }
    });
    // The table's callback has no captures, so its inputs and its verdict travel through this
    // struct as the argument.
    struct Check {
      Oc_wu* wu;
      Oc_bpt_cfg* cfg;
      int ok;
    } check{wu, states[0]->cfg, 1};
    oc_utl_htbl_iter(
        &tbl->table,
        [](void* el, void* arg) {
          auto* c = static_cast<Check*>(arg);
          auto* rec = static_cast<LabelRec*>(el);
          const int refs =
              c->cfg->fs_get_refcount != nullptr ? c->cfg->fs_get_refcount(c->wu, rec->addr) : 1;
          // A mismatch is noted without ending the iteration, so one run prints the other
          // mismatches too. Without a refcount callback the expected count is 1.
          if (rec->label != refs) {
            printf("label=%d  fs_refcount=%d\n", rec->label, refs);
            c->ok = 0;
          }
        },
        &check);
    ok = check.ok;
  } catch (const KOLMBackendException& ex) {
    // The table is released before the status is examined, as both ways out leave the function. A
    // damaged node counts as failed validation, while other errors, such as lack of memory, reach
    // the caller.
    oc_bpt_label_free(tbl);
    if (ex.status() != kOcNodeCorrupt) throw;
    return 0;
  }
  oc_bpt_label_free(tbl);
  return ok;
}

int oc_bpt_dbg_validate_clones_b(Oc_wu* wu, int count, Oc_bpt_state** states) {
  return oc_bpt_op_validate_clones_b(wu, count, states);
}
