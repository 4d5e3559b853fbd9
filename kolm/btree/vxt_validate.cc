// Tree statistics, the node health check, the whole-tree validator and the
// printers. All of them read nodes shared and change nothing.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/btree/vxt.h"
#include "kolm/btree/vxt_internal.h"
#include "kolm/btree/vxt_node.h"
#include "kolm/platform/log.h"

namespace {

// Caps two fixed-size records filled by StatsWalk: the per-node address and reference-count lists,
// and the leaf count per stamp. A bigger tree is still counted in full; nodes visited after the
// first 255, and leaves whose stamp is 255 or more, just leave no entry there.
constexpr int kStatSlots = 255;

// Without a GetNodeStamp hook a node counts as stamp 0. The health check's comparison with the
// root stamp then cannot fail, and the statistics put every leaf under stamp 0.
uint64_t Stamp(const Oc_vxt_cfg* c, Oc_vxt_ent* e) {
  return c->GetNodeStamp != nullptr ? c->GetNodeStamp(e) : 0;
}

// The key range a node's parent gives it.
struct Range {
  const void* lo;  // null: unbounded
  const void* hi;  // exclusive; null: unbounded
};

// Whether the node's keys lie within the range. Walks that check it visit a
// page at most once even when a damaged parent names it more than once: the
// ranges of one level do not overlap.
bool InRange(const Oc_vxt_cfg* c, const uint8_t* p, Range range) {
  // An empty node has no first or last key to read, so it has to pass before the lookups below.
  if (oc_vxt_pg_used(p) == 0) {
    return true;
  }
  OcVxtBuf end(c->key_size);
  // KeyCompare answers 1 when its first argument is the smaller and -1 when it is the greater, the
  // opposite sign of memcmp. The lower bound may equal the first key, but the upper bound must lie
  // above the node's last unit: in a range of 40 to 70, a node covering 40 to 69 passes and one
  // whose last unit is 70 does not.
  if (range.lo != nullptr && c->KeyCompare(range.lo, oc_vxt_pg_key(c, p, 0)) == -1) {
    return false;
  }
  return range.hi == nullptr || c->KeyCompare(oc_vxt_pg_max_ofs(c, p, end.data()), range.hi) == 1;
}

// The child's range runs from its own entry's key up to the next entry's key; the last child
// inherits the node's upper bound. With entries 10, 40 and 70 under an upper bound of 100, child 1
// gets 40 to 70 and child 2 gets 70 to 100. The bounds point into the parent's page, so the parent
// must stay held while the child's subtree is walked, as the recursive walks here do.
Range ChildRange(const Oc_vxt_cfg* c, const uint8_t* p, int k, Range range) {
  return Range{oc_vxt_pg_key(c, p, k),
               k + 1 < oc_vxt_pg_used(p) ? oc_vxt_pg_key(c, p, k + 1) : range.hi};
}

// Warns and hands back the status in one step, so a walk can return it directly. Traverse calls it
// for the warning alone.
TSK_ReturnStatus OutOfRange(const OcVxtHold& node) {
  Warning("VXT: block %lu: keys outside the range of its parent's entry\n",
          static_cast<unsigned long>(node.block()));
  return OC_VXT_BAD_NODE;
}

// ---- Statistics ----

TSK_ReturnStatus StatsWalk(OcVxtHold& node, Oc_vxt_stats* st, uint32_t* depth, Range range) {
  // Adds this node to the totals in st, then recurses into its children with the same st. The
  // depth handed back is the number of levels below the node: 0 for a leaf, 1 for an index node
  // over leaves. The first child that cannot be read or lies out of range ends the whole walk,
  // leaving st partly filled.
  const Oc_vxt_cfg* c = node.state()->cfg;
  const uint8_t* p = node.p();
  if (!InRange(c, p, range)) {
    return OutOfRange(node);
  }
  const int used = oc_vxt_pg_used(p);
  const uint64_t stamp = Stamp(c, node.ent());
  // The count of nodes so far doubles as the slot for this node, so the lists are in visiting
  // order, parents before children. It must be read before the increment below. Addresses and
  // reference counts are narrowed to 16 bits.
  if (st->nodes < kStatSlots && c->get_ref != nullptr) {
    st->node_addrs[st->nodes] = static_cast<uint16_t>(node.block());
    st->node_refcnts[st->nodes] = static_cast<uint16_t>(c->get_ref(node.wu(), node.block()));
  }
  st->nodes++;
  if (oc_vxt_pg_is_root(p)) {
    st->root_degree = used;
    st->root_stamp = stamp;
    st->root_node_stamp = stamp;
  }
  *depth = 0;
  if (oc_vxt_pg_is_leaf(p)) {
    st->leaves++;
    if (stamp < kStatSlots) {
      st->leaves_per_stamp[stamp]++;
    }
    st->extents += used;
    st->max_leaf_entries = std::max<uint32_t>(st->max_leaf_entries, used);
    st->min_leaf_entries = std::min<uint32_t>(st->min_leaf_entries, used);
    st->leaf_bytes_used += uint64_t(oc_vxt_pg_leaf_used_cells(c, p)) * c->leaf_cell_size;
    st->min_leaf_stamp = std::min(st->min_leaf_stamp, stamp);
    st->max_leaf_stamp = std::max(st->max_leaf_stamp, stamp);
    return TSK_OK;
  }
  st->index_nodes++;
  st->index_entries += used;
  st->max_index_fanout = std::max<uint32_t>(st->max_index_fanout, used);
  st->min_index_fanout = std::min<uint32_t>(st->min_index_fanout, used);
  st->min_index_stamp = std::min(st->min_index_stamp, stamp);
  st->max_index_stamp = std::max(st->max_index_stamp, stamp);
  uint32_t deepest = 0;
  for (int k = 0; k < used; k++) {
    OcVxtHold child(node.wu(), node.state());
    TSK_ReturnStatus s = child.GetChildSl(p, k);
    uint32_t d = 0;
    if (s == TSK_OK) {
      s = StatsWalk(child, st, &d, ChildRange(c, p, k, range));
    }
    if (s != TSK_OK) {
      return s;
    }
    // Takes the deepest child instead of assuming that all are equally deep.
    deepest = std::max(deepest, d);
  }
  *depth = deepest + 1;
  return TSK_OK;
}

std::string KeyText(const Oc_vxt_cfg* c, const void* key) {
  // Starts out empty so that a missing hook yields an empty string. The result is a std::string
  // copy, so callers may use several of these texts in one print call.
  char buf[256] = "";
  if (c->KeyToString != nullptr) {
    c->KeyToString(key, buf, sizeof(buf));
  }
  return buf;
}

std::string RcrdText(const Oc_vxt_cfg* c, const void* key, const void* rec) {
  char buf[256] = "";
  if (c->RcrdToString != nullptr) {
    c->RcrdToString(key, rec, buf, sizeof(buf));
  }
  return buf;
}

// ---- Validation ----

bool CheckNode(Oc_wu* wu, Oc_vxt_state* state, OcVxtHold& node, Range range, int level) {
  // Checks the node by itself, then its place in the tree, then its children depth first, and
  // stops at the first failure. The expected level comes from the parent and not from the page:
  // below a root at level 2, children must be at level 1 and grandchildren at level 0.
  const Oc_vxt_cfg* c = state->cfg;
  const uint8_t* p = node.p();
  const int used = oc_vxt_pg_used(p);
  bool ok = oc_vxt_nd_is_node_healthy(state, node.ent());
  // Level 0 must be a leaf and any other level an index node, which also bounds the recursion:
  // even if damaged child pointers form a loop, the walk ends at level 0. The root flag must be
  // set on the tree's root block and on no other.
  if (oc_vxt_pg_level(p) != level || (oc_vxt_pg_is_leaf(p) != (level == 0)) ||
      oc_vxt_pg_is_root(p) != (node.block() == state->root_block)) {
    Warning("    // level %d where %d belongs\n", oc_vxt_pg_level(p), level);
    ok = false;
  }
  // Keys are read only once the node has passed the checks above, since the key positions of a
  // damaged page cannot be relied on.
  if (ok && used > 0) {
    OcVxtBuf end(c->key_size);
    const uint8_t* lo = oc_vxt_pg_key(c, p, 0);
    const uint8_t* hi = oc_vxt_pg_max_ofs(c, p, end.data());
    if (range.lo != nullptr && c->KeyCompare(range.lo, lo) == -1) {
      Warning("    // range violation range->lo_p=%s > lo=%s\n", KeyText(c, range.lo).c_str(),
              KeyText(c, lo).c_str());
      ok = false;
    }
    if (range.hi != nullptr && c->KeyCompare(hi, range.hi) != 1) {
      Warning("    // range violation hi_p=%s >= range_p->hi_p=%s \n", KeyText(c, hi).c_str(),
              KeyText(c, range.hi).c_str());
      ok = false;
    }
  }
  // Only the failing node prints these lines; its ancestors pass the false upwards without a
  // message of their own.
  if (!ok) {
    Warning("   // node %lu did not pass validation\n", static_cast<unsigned long>(node.block()));
    Warning("   // num_entries=%d\n", used);
    return false;
  }
  if (oc_vxt_pg_is_leaf(p)) {
    return true;
  }
  for (int k = 0; k < used; k++) {
    OcVxtHold child(wu, state);
    // Read without the level check that GetChildSl makes possible, because CheckNode compares
    // level, kind and root flag itself and reports what differs.
    if (child.GetSlUnchecked(oc_vxt_pg_child(c, p, k)) != TSK_OK) {
      Warning("    // child %d of node %lu cannot be read\n", k,
              static_cast<unsigned long>(node.block()));
      return false;
    }
    if (!CheckNode(wu, state, child, ChildRange(c, p, k, range), level - 1)) {
      return false;
    }
  }
  return true;
}

// Prints the header counters first, then the slot table, then the entries. The caller must hold
// the node, as nothing is locked or fetched here.
void PrintNode(const Oc_vxt_cfg* c, Oc_vxt_ent* e) {
  const uint8_t* p = c->page_hdr(e);
  const int used = oc_vxt_pg_used(p);
  const int runs = oc_vxt_pg_runs(p);
  const bool leaf = oc_vxt_pg_is_leaf(p);
  Log("Node Addr:%lu\n", static_cast<unsigned long>(c->page_disk_addr(e)));
  Log("\nNode %s/%s hdr @%p\n", oc_vxt_pg_is_root(p) ? "root" : "non-root", leaf ? "leaf" : "index",
      static_cast<const void*>(p));
  Log("header_stamp:0x%lx hdr @%p level:%d\n", static_cast<unsigned long>(oc_vxt_pg_stamp(p)),
      static_cast<const void*>(p), oc_vxt_pg_level(p));
  Log("used entries = %d, freed entries/slots = %d/%d\n", used, runs, oc_vxt_pg_free_cells(p));
  const int fault = oc_vxt_pg_fault(c, p, false);
  if (fault != 0) {
    // Nothing of a damaged page is read beyond its counters.
    Log("damaged node: check %d failed\n", fault);
    return;
  }
  Log("(%d) Used entries:\n", used);
  for (int k = 0; k < used; k++) {
    Log("%d -> %d\n", k, oc_vxt_pg_slot(p, k));
  }
  if (leaf) {
    // In a leaf the slot table continues past the used entries with the starts of the freed runs:
    // with 5 used entries and 2 runs, slots 5 and 6 describe free space.
    Log("(%d) Freed entries:\n", runs);
    for (int k = used; k < used + runs; k++) {
      Log("%d: freed(%d slots)\n", oc_vxt_pg_slot(p, k),
          oc_vxt_pg_run_len(c, p, oc_vxt_pg_slot(p, k)));
    }
  }
  Log("Entries:");
  for (int k = 0; k < used; k++) {
    const uint8_t* key = oc_vxt_pg_key(c, p, k);
    if (leaf) {
      Log("%d:Key:%s Value:%s\n", k, KeyText(c, key).c_str(),
          RcrdText(c, key, key + c->key_size).c_str());
    } else {
      Log("%d:Key:%s Value:%s -> %ld\n", k, KeyText(c, key).c_str(), "",
          static_cast<long>(oc_vxt_pg_child(c, p, k)));
    }
  }
}

TSK_ReturnStatus PrintWalk(OcVxtHold& node, int* index, Range range) {
  const Oc_vxt_cfg* c = node.state()->cfg;
  if (!InRange(c, node.p(), range)) {
    return OutOfRange(node);
  }
  // The index is shared by the whole walk through the pointer, so nodes are numbered in visiting
  // order, each parent before its children.
  Log("Index:%d Node Address:%lu level:%d\n", (*index)++, static_cast<unsigned long>(node.block()),
      oc_vxt_pg_level(node.p()));
  PrintNode(c, node.ent());
  if (oc_vxt_pg_is_leaf(node.p())) {
    return TSK_OK;
  }
  for (int k = 0, used = oc_vxt_pg_used(node.p()); k < used; k++) {
    OcVxtHold child(node.wu(), node.state());
    TSK_ReturnStatus s = child.GetChildSl(node.p(), k);
    if (s == TSK_OK) {
      s = PrintWalk(child, index, ChildRange(c, node.p(), k, range));
    }
    if (s != TSK_OK) {
      return s;
    }
  }
  return TSK_OK;
}

}  // namespace

TSK_ReturnStatus oc_vxt_op_statistics_b(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_stats* st,
                                        bool print) {
  const Oc_vxt_cfg* c = state->cfg;
  // Does not take state->lock itself; oc_vxt_statistics_b wraps this call in the read lock.
  OcVxtHold root(wu, state);
  TSK_ReturnStatus s = root.GetSl(state->root_block, kOcVxtRootLevel);
  if (s != TSK_OK) {
    if (print) {
      Log("Get root node failed: %d\n", static_cast<int>(s));
    }
    return s;
  }
  // The totals start again from zero, and the minimums from the configured fan-outs so that
  // visited nodes can only lower them. A tree whose root is a leaf has no index node and so keeps
  // index_fanout as its index minimum. The maxima, the leaf byte total and the per-stamp counts
  // are not reset here and build on what the caller passes in.
  st->extents = st->nodes = st->leaves = st->index_nodes = st->index_entries = 0;
  st->depth = st->root_level = st->work_depth = st->root_degree = 0;
  st->min_index_fanout = c->index_fanout;
  st->min_leaf_entries = c->leaf_fanout;
  // An empty tree still has its root page, but it is reported with zero nodes and depth 0.
  if (oc_vxt_pg_used(root.p()) == 0) {
    if (print) {
      Log("Empty tree");
    }
    return TSK_OK;
  }
  uint32_t depth = 0;
  if ((s = StatsWalk(root, st, &depth, Range{nullptr, nullptr})) != TSK_OK) {
    return s;
  }
  // StatsWalk counts the levels below the root, so one is added for the root itself: a lone leaf
  // has depth 1 and root level 0.
  st->depth = depth + 1;
  st->root_level = oc_vxt_pg_level(root.p());
  // Averages are integers scaled by 100 and printed as whole part and two decimals: 7 entries over
  // 2 nodes give 350, shown as 3.50. The test avoids a division by zero when the root is a leaf.
  if (st->index_nodes > 0) {
    st->avg_index_fanout_x100 = st->index_entries * 100 / st->index_nodes;
  }
  if (st->leaves > 0) {
    st->avg_leaf_entries_x100 = st->extents * 100 / st->leaves;
    // The header plus two bytes for each of leaf_fanout slots. Taking this off the node size rates
    // the leaves against the room left for entries alone.
    const uint64_t meta = kOcVxtNdHdrSize + 2 * uint64_t(c->leaf_fanout);
    st->leaf_util_x100 =
        static_cast<uint32_t>(st->leaf_bytes_used * 100 / (st->leaves * c->node_size));
    st->leaf_util_no_meta_x100 =
        static_cast<uint32_t>(st->leaf_bytes_used * 100 / (st->leaves * (c->node_size - meta)));
  }
  if (print) {
    Log("\n//********Btree Statistics:");
    Log("//  Contains %u extents and %u nodes (%u leaves, %u index_nodes)\n", st->extents,
        st->nodes, st->leaves, st->index_nodes);
    Log("//  Tree depth is: %u\n", st->depth);
    Log("//  Root is at level (tree depth - 1): %u\n", st->root_level);
    Log("//  Root degree is: %u\n", st->root_degree);
    Log("//  Tree fanout statistics: average=%d.%02d, max=%u, min=%u\n",
        st->avg_index_fanout_x100 / 100, st->avg_index_fanout_x100 % 100, st->max_index_fanout,
        st->min_index_fanout);
    Log("//  Leaf capacity statistics: average=%d.%02d, max=%u, min=%u\n",
        st->avg_leaf_entries_x100 / 100, st->avg_leaf_entries_x100 % 100, st->max_leaf_entries,
        st->min_leaf_entries);
    Log("//  Leaf utilization: %d.%02d%% (exclude node meta data: %d.%02d%%)\n",
        st->leaf_util_x100 / 100, st->leaf_util_x100 % 100, st->leaf_util_no_meta_x100 / 100,
        st->leaf_util_no_meta_x100 % 100);
  }
  return TSK_OK;
}

bool oc_vxt_nd_is_node_healthy(const Oc_vxt_state* state, Oc_vxt_ent* node) {
  // The checks run in a fixed order, and the number printed first in each warning names the one
  // that failed. Both CheckNode and Traverse build on this function, which looks at the node alone
  // and not at its parent or children.
  if (node == nullptr) {
    Warning("%u:\n", 1u);
    return false;
  }
  const Oc_vxt_cfg* c = state->cfg;
  const uint8_t* p = c->page_hdr(node);
  const int used = oc_vxt_pg_used(p);
  const int f = oc_vxt_pg_fanout(c, p);
  // No node may carry a later stamp than the root.
  if (Stamp(c, node) > oc_vxt_root_stamp(state)) {
    Warning("%u:\n", 2u);
    return false;
  }
  if (used > f) {
    Warning("%u: num_used_entries: %u  vs max_ent_in_node: %u\n", 3u, used, f);
    return false;
  }
  // Removal collapses a root index node that is left with one child, so finding one here is a
  // failure.
  if (oc_vxt_pg_is_root(p) && !oc_vxt_pg_is_leaf(p) && used == 1) {
    Warning("%u: num_used_entries: %u\n", 4u, used);
    return false;
  }
  // The root is exempt, as a small or empty tree may hold fewer entries than the minimum. Removal
  // refills the nodes on its path when they drop below min_entries + 2, a little earlier than this
  // limit.
  if (!oc_vxt_pg_is_root(p) && used < c->min_entries) {
    Warning("%u: num_used_entries: %u  vs min_num_ent: %u\n", 5u, used, c->min_entries);
    return false;
  }
  // The structural check comes last and gives no warning in this function; it just makes the
  // result false.
  return oc_vxt_pg_fault(c, p, true) == 0;
}

TSK_ReturnStatus oc_vxt_op_validate_b(Oc_wu* wu, Oc_vxt_state* state) {
  OcVxtHold root(wu, state);
  // Read without a level so that a root page in the wrong shape can still be examined and reported
  // below.
  TSK_ReturnStatus s = root.GetSlUnchecked(state->root_block);
  if (s != TSK_OK) {
    return s;
  }
  const uint8_t* p = root.p();
  if (!oc_vxt_pg_is_root(p)) {
    Warning("   // node %lu did not pass validation\n", static_cast<unsigned long>(root.block()));
    return TSK_FAILURE;
  }
  // A height of 0 skips the comparison. Otherwise it counts levels, so a root at level 2 needs a
  // height of 3; a root split and a collapse must keep the two in step.
  if (state->height != 0 && state->height != oc_vxt_pg_level(p) + 1) {
    Warning("    // height %u with the root at level %d\n", state->height, oc_vxt_pg_level(p));
    return TSK_FAILURE;
  }
  if (oc_vxt_pg_is_leaf(p) && oc_vxt_pg_used(p) == 0) {
    return oc_vxt_nd_is_node_healthy(state, root.ent()) ? TSK_OK : TSK_FAILURE;
  }
  // CheckNode answers only true or false, so a child that cannot be read becomes TSK_FAILURE. Only
  // a failed read of the root returns its own status.
  return CheckNode(wu, state, root, Range{nullptr, nullptr}, oc_vxt_pg_level(p)) ? TSK_OK
                                                                                 : TSK_FAILURE;
}

void oc_vxt_nd_print(const Oc_vxt_state* state, Oc_vxt_ent* node) { PrintNode(state->cfg, node); }

TSK_ReturnStatus oc_vxt_print_tree(Oc_wu* wu, Oc_vxt_state* state, uint64_t root_block) {
  OcVxtHold root(wu, state);
  // The root block comes from the caller and not from state->root_block, so the tree printed need
  // not be the state's current one.
  TSK_ReturnStatus s = root.GetSl(root_block, kOcVxtRootLevel);
  if (s != TSK_OK) {
    Log("Error getting root addr %lu: %d\n", static_cast<unsigned long>(root_block),
        static_cast<int>(s));
    return s;
  }
  if (oc_vxt_pg_used(root.p()) == 0) {
    Log("Empty tree");
    return TSK_OK;
  }
  Log("Root Address:%lu\n", static_cast<unsigned long>(root_block));
  int index = 0;
  return PrintWalk(root, &index, Range{nullptr, nullptr});
}

TSK_ReturnStatus oc_vxt_statistics_b(Oc_wu* wu, Oc_vxt_state* state) {
  Oc_vxt_stats st{};
  // Held across the whole walk and the printing; the status is kept aside so that the lock is
  // released on failure too.
  oc_crt_lock_read(&state->lock);
  const TSK_ReturnStatus s = oc_vxt_op_statistics_b(wu, state, &st, true);
  oc_crt_unlock(&state->lock);
  return s;
}

TSK_ReturnStatus oc_vxt_dbg_validate_b(Oc_wu* wu, Oc_vxt_state* state) {
  return oc_vxt_op_validate_b(wu, state);
}

int oc_vxt_dbg_validate_clones_b(Oc_wu* /*wu*/, Oc_vxt_state* /*state*/) { return 0; }

namespace {

// Health check of the node and, when it passes, of its children in turn.
TSK_ReturnStatus Traverse(OcVxtHold& node, Range range, bool* healthy) {
  const Oc_vxt_cfg* c = node.state()->cfg;
  // Unlike CheckNode, this walk goes on to the siblings after a bad node, so one run can report
  // several. The flag is only ever cleared, never set again, and the returned status is kept for
  // failed reads, which do end the walk. Children of an unhealthy node are not visited, since its
  // child pointers cannot be relied on.
  if (!oc_vxt_nd_is_node_healthy(node.state(), node.ent())) {
    *healthy = false;
    return TSK_OK;
  }
  if (!InRange(c, node.p(), range)) {
    // The returned status is dropped on purpose: a range error is reported through the flag so
    // that the walk continues.
    OutOfRange(node);
    *healthy = false;
    return TSK_OK;
  }
  if (oc_vxt_pg_is_leaf(node.p())) {
    return TSK_OK;
  }
  for (int k = 0, used = oc_vxt_pg_used(node.p()); k < used; k++) {
    OcVxtHold child(node.wu(), node.state());
    TSK_ReturnStatus s = child.GetSlUnchecked(oc_vxt_pg_child(c, node.p(), k));
    if (s != TSK_OK) {
      return s;
    }
    // Checks that the child fits the level below this node before descending, as Traverse has no
    // expected level of its own to compare.
    if (oc_vxt_pg_place_fault(c, child.p(), OcVxtChildLevel(node.p())) != 0) {
      Warning("   // node %lu did not pass validation\n", static_cast<unsigned long>(child.block()));
      *healthy = false;
      continue;
    }
    if ((s = Traverse(child, ChildRange(c, node.p(), k, range), healthy)) != TSK_OK) {
      return s;
    }
  }
  return TSK_OK;
}

char* TextBuffer(int which) {
  // One buffer per text function and thread. A returned pointer stays good until the same function
  // is called again on that thread, so two calls to it within one print statement would show the
  // same text twice.
  thread_local char buffers[4][256];
  return buffers[which];
}

}  // namespace

TSK_ReturnStatus oc_vxt_traverse_tree(Oc_wu* wu, Oc_vxt_state* state, uint64_t root_block) {
  OcVxtHold root(wu, state);
  TSK_ReturnStatus s = root.GetSlUnchecked(root_block);
  if (s != TSK_OK) {
    return s;
  }
  if (!oc_vxt_pg_is_root(root.p())) {
    Warning("   // node %lu did not pass validation\n", static_cast<unsigned long>(root_block));
    return TSK_FAILURE;
  }
  bool healthy = true;
  s = Traverse(root, Range{nullptr, nullptr}, &healthy);
  if (s != TSK_OK) {
    return s;
  }
  return healthy ? TSK_OK : TSK_FAILURE;
}

TSK_ReturnStatus print_node(Oc_wu* wu, Oc_vxt_state* state, uint64_t block) {
  OcVxtHold node(wu, state);
  TSK_ReturnStatus s = node.GetSlUnchecked(block);
  if (s == TSK_OK) {
    oc_vxt_nd_print(state, node.ent());
  }
  return s;
}

const char* oc_vxt_nd_string_of_key(const Oc_vxt_state* state, const Oc_vxt_key* key) {
  char* buf = TextBuffer(0);
  // The size is spelled out because buf is a plain pointer here; it must match the length in
  // TextBuffer. Longer text is cut to 255 characters.
  snprintf(buf, 256, "%s", KeyText(state->cfg, key).c_str());
  return buf;
}

const char* oc_vxt_nd_string_of_rcrd(const Oc_vxt_state* state, const Oc_vxt_key* key,
                                     const Oc_vxt_rcrd* rcrd) {
  char* buf = TextBuffer(1);
  snprintf(buf, 256, "%s", RcrdText(state->cfg, key, rcrd).c_str());
  return buf;
}

const char* oc_vxt_nd_string_of_2key(const Oc_vxt_state* state, const Oc_vxt_key* a,
                                     const Oc_vxt_key* b) {
  char* buf = TextBuffer(2);
  // Both keys are formatted into one buffer, which the single-key function could not do for two
  // keys in one statement. The limit applies to the joined text, so a long first key can push out
  // the second.
  snprintf(buf, 256, "%s,%s", KeyText(state->cfg, a).c_str(), KeyText(state->cfg, b).c_str());
  return buf;
}

const char* oc_vxt_nd_string_of_node(const Oc_vxt_state* state, Oc_vxt_ent* node) {
  const Oc_vxt_cfg* c = state->cfg;
  const uint8_t* p = c->page_hdr(node);
  char* buf = TextBuffer(3);
  // The fault check must come before any key is read; empty and damaged nodes get the same
  // placeholder.
  if (oc_vxt_pg_used(p) == 0 || oc_vxt_pg_fault(c, p, false) != 0) {
    snprintf(buf, 256, "_,_");
    return buf;
  }
  OcVxtBuf end(c->key_size);
  snprintf(buf, 256, "%s,%s", KeyText(c, oc_vxt_pg_key(c, p, 0)).c_str(),
           KeyText(c, oc_vxt_pg_max_ofs(c, p, end.data())).c_str());
  return buf;
}

const char* oc_vxt_string_of_trace_event(int event) {
  // The position in this table is the event number: 0 is the create event and 49 the last. A new
  // name must go in at the matching position, since the assertion below catches a wrong count but
  // not a wrong order.
  static const char* const kNames[] = {
      "OC_EV_VXT_CREATE",
      "OC_EV_VXT_DELETE",
      "OC_EV_VXT_COW_ROOT_AND_UPDATE",
      "OC_EV_VXT_LOOKUP_RANGE",
      "OC_EV_VXT_INSERT_RANGE",
      "OC_EV_VXT_REMOVE_RANGE",
      "OC_EV_VXT_ATTR_GET",
      "OC_EV_VXT_ATTR_SET",
      "OC_EV_VXT_QUERY",
      "OC_EV_VXT_INIT_CFG",
      "OC_EV_VXT_DESTROY_STATE",
      "OC_EV_VXT_LEAF_SPLIT",
      "OC_EV_VXT_ROOT_SPLIT",
      "OC_EV_VXT_INDEX_SPLIT",
      "OC_EV_VXT_REBALANCE",
      "OC_EV_VXT_REBALANCE2",
      "OC_EV_VXT_REPLACE_MIN_IN_INDEX",
      "OC_EV_VXT_INSERT_ITER",
      "OC_EV_VXT_INSERT_SRC_IN_INDEX",
      "OC_EV_VXT_ND_INDEX_LOOKUP",
      "OC_EV_VXT_ND_SPLIT",
      "OC_EV_VXT_ND_MERGE_AND_DEALLOC",
      "OC_EV_VXT_COPY_INTO_ROOT",
      "OC_EV_VXT_RMV_KEY",
      "OC_EV_VXT_LOOKUP_RNG",
      "OC_EV_VXT_LOOKUP_RNG_SEARCH_LEAF",
      "OC_EV_VXT_LOOKUP_RNG_SIMPLE_DECENT",
      "OC_EV_VXT_LOOKUP_RNG_MINI",
      "OC_EV_VXT_LOOKUP_RNG_MINI_ITER",
      "OC_EV_VXT_LOOKUP_RNG_MINI_SPLIT",
      "OC_EV_VXT_INSERT_RNG",
      "OC_EV_VXT_LEAF_REMOVE_RNG",
      "OC_EV_VXT_LEAF_REMOVE_RNG_2",
      "OC_EV_VXT_INDEX_REMOVE_RNG",
      "OC_EV_VXT_ND_INSERT_INTO_LEAF",
      "OC_EV_VXT_ND_INSERT_INTO_LEAF_DONE",
      "OC_EV_VXT_ND_INSERT_INTO_LEAF_UNDERFLOW_FIX",
      "OC_EV_VXT_ND_RMV_KEY_RNG",
      "OC_EV_VXT_ND_MOVE_MIN_KEY",
      "OC_EV_VXT_ND_MOVE_MAX_KEY",
      "OC_EV_VXT_ND_NEW_LEAF_ENTRY",
      "OC_EV_VXT_INSERT_RNG_LEN",
      "OC_EV_VXT_REMOVE_PART_1",
      "OC_EV_VXT_REMOVE_PART_2",
      "OC_EV_VXT_FILL_SINGLE_LEAF_1",
      "OC_EV_VXT_FILL_SINGLE_LEAF_2",
      "OC_EV_VXT_FILL_SINGLE_LEAF_3",
      "OC_EV_VXT_REMOVE_RNG",
      "OC_EV_VXT_CLONE",
      "OC_EV_VXT_VALIDATE_CLONES",
  };
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == 50);
  // An unknown number yields a fixed text and not null, so the result can go straight into a print
  // call.
  if (event < 0 || event >= 50) {
    Warning("no such case");
    return "OC_EV_VXT_Invalid";
  }
  return kNames[event];
}

// ---- Graphviz output ----

void oc_vxt_dbg_output_init(FILE* file) {
  // Opens the graph that oc_vxt_dbg_output_end closes. The tree output between them writes only
  // node and edge statements, so several trees can share one graph when their tags differ.
  fprintf(file, "digraph G {\n");
  fprintf(file, "    node [shape=record, color=yellow]\n");
}

void oc_vxt_dbg_output_end(FILE* file) { fprintf(file, "}\n"); }

namespace {

void DotName(FILE* file, const char* tag, const OcVxtHold& node) {
  // Node statements and edges must spell a name the same way for Graphviz to join them, so both
  // come from here. Tag t and leaf block 12 give t_12_leaf.
  fprintf(file, "%s_%d_%s", tag, static_cast<int>(node.block()),
          oc_vxt_pg_is_leaf(node.p()) ? "leaf" : "index");
}

TSK_ReturnStatus DotWalk(FILE* file, const char* tag, OcVxtHold& node, Range range) {
  const Oc_vxt_cfg* c = node.state()->cfg;
  const uint8_t* p = node.p();
  if (!InRange(c, p, range)) {
    return OutOfRange(node);
  }
  const int used = oc_vxt_pg_used(p);
  fprintf(file, "    ");
  DotName(file, tag, node);
  fprintf(file, " [label=\"");
  for (int k = 0; k < used; k++) {
    // Each key becomes one field of the record, with its entry number as the port name.
    fprintf(file, "%s<f%d> %s", k > 0 ? " | " : "", k, KeyText(c, oc_vxt_pg_key(c, p, k)).c_str());
  }
  fprintf(file, "\"];\n");
  if (oc_vxt_pg_is_leaf(p)) {
    return TSK_OK;
  }
  for (int k = 0; k < used; k++) {
    OcVxtHold child(node.wu(), node.state());
    // The child is fetched before its edge is written, because DotName needs the child's page to
    // tell leaf from index. A failed read is also noted in the output file.
    TSK_ReturnStatus s = child.GetChildSl(p, k);
    if (s != TSK_OK) {
      fprintf(file, "\nnode_get_sl failed: %d\n", static_cast<int>(s));
      return s;
    }
    fprintf(file, "    ");
    DotName(file, tag, node);
    fprintf(file, " -> ");
    DotName(file, tag, child);
    fprintf(file, ";\n");
    if ((s = DotWalk(file, tag, child, ChildRange(c, p, k, range))) != TSK_OK) {
      return s;
    }
  }
  return TSK_OK;
}

}  // namespace

TSK_ReturnStatus oc_vxt_op_output_dot_b(Oc_wu* wu, Oc_vxt_state* state, FILE* file,
                                        const char* tag) {
  OcVxtHold root(wu, state);
  TSK_ReturnStatus s = root.GetSl(state->root_block, kOcVxtRootLevel);
  if (s != TSK_OK) {
    fprintf(file, "get root node failed: %d\n", static_cast<int>(s));
    return s;
  }
  if (oc_vxt_pg_used(root.p()) == 0) {
    // Written as a comment in the dot language, so the surrounding graph still parses.
    fprintf(file, "    // tree is empty\n");
    return TSK_OK;
  }
  return DotWalk(file, tag != nullptr ? tag : "", root, Range{nullptr, nullptr});
}

TSK_ReturnStatus oc_vxt_dbg_output_b(Oc_wu* wu, Oc_vxt_state* state, FILE* file,
                                     const char* tag) {
  return oc_vxt_op_output_dot_b(wu, state, file, tag);
}

// ---- Query walker ----

namespace {

TSK_ReturnStatus QueryWalk(OcVxtHold& node, Oc_vxt_query* q, Range range) {
  const Oc_vxt_cfg* c = node.state()->cfg;
  const uint8_t* p = node.p();
  if (!InRange(c, p, range)) {
    return OutOfRange(node);
  }
  const int level = oc_vxt_pg_level(p);
  const int used = oc_vxt_pg_used(p);
  // Totals are kept per level, with leaves at index 0, so the root's figures stand at index levels
  // - 1.
  q->nodes[level]++;
  q->entries[level] += used;
  // Counts nodes whose own reference count is above one. A node below a shared one is not added
  // unless its own count says so too.
  if (c->get_ref != nullptr && c->get_ref(node.wu(), node.block()) > 1) {
    q->shared++;
  }
  if (oc_vxt_pg_is_leaf(p)) {
    // Units and value bytes come from the leaf extents alone; index entries add only to the
    // per-level counts.
    for (int k = 0; k < used; k++) {
      const uint8_t* key = oc_vxt_pg_key(c, p, k);
      q->units += c->RcrdExtLength(key, key + c->key_size);
      q->value_bytes += c->RcrdValueSize(key, key + c->key_size);
    }
    return TSK_OK;
  }
  for (int k = 0; k < used; k++) {
    OcVxtHold child(node.wu(), node.state());
    TSK_ReturnStatus s = child.GetChildSl(p, k);
    if (s == TSK_OK) {
      s = QueryWalk(child, q, ChildRange(c, p, k, range));
    }
    if (s != TSK_OK) {
      return s;
    }
  }
  return TSK_OK;
}

}  // namespace

TSK_ReturnStatus oc_vxt_query_b(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_query* out) {
  *out = Oc_vxt_query{};
  OcVxtHold root(wu, state);
  // The output was cleared first, so a failed root read leaves it all zero, while a failure
  // further down leaves partial counts.
  TSK_ReturnStatus s = root.GetSl(state->root_block, kOcVxtRootLevel);
  if (s != TSK_OK) {
    return s;
  }
  out->levels = oc_vxt_pg_level(root.p()) + 1;
  return QueryWalk(root, out, Range{nullptr, nullptr});
}

bool oc_vxt_empty_btree(Oc_wu* wu, Oc_vxt_state* state, uint64_t root_block) {
  OcVxtHold root(wu, state);
  // A root that cannot be read also answers false, so false does not prove that the tree holds
  // entries.
  return root.GetSl(root_block, kOcVxtRootLevel) == TSK_OK && oc_vxt_pg_used(root.p()) == 0;
}
