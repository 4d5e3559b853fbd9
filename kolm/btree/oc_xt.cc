/*
 * Implements an extent tree: each entry is a run of consecutive units, stored under its first
 * unit, and no two entries overlap. The tree-level calls build an engine object on the state's
 * cfg, work through its key-ordered operations and keep the address of the root in the state. An
 * insert first removes the range it will cover and then places the new extent in pieces that fit
 * between index keys; a remove or a lookup treats the extent that starts below the range apart
 * from those that start inside it. The validator and the dot output walk the tree from the root,
 * and the node-level calls work on one page the caller already holds. Throughout, comparing a with
 * b gives 1 when a is the smaller, 0 when they are equal and -1 when a is the greater, and both
 * ends of a range belong to it.
 */
#include "kolm/btree/oc_xt.h"

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "kolm/btree/oc_tree_eng.h"
#include "kolm/platform/log.h"

// The tree keeps one entry per extent under its first unit, so the shared
// engine's key-ordered operations carry it; what is particular to extents
// (cutting at the ends of a range, clipping, the overwrite of an insert) is
// done here around them with the record callbacks.

namespace {

// The hook through which a record is given up. The callback is optional: without it, records are
// dropped with no further action. The code below calls it directly as well, for the part of an
// extent that a cut takes away.
struct XtPolicy {
  static void Release(Oc_wu* wu, Oc_xt_cfg* cfg, uint8_t* key, uint8_t* rcrd) {
    if (cfg->rcrd_release != nullptr) cfg->rcrd_release(wu, key, rcrd);
  }
};

using Eng = oc_tree_internal::OcEng<Oc_xt_cfg, XtPolicy>;

constexpr int kTextSize = 256;
// Entries read per round by the range removal. It sizes the two copy buffers and also decides when
// the loop stops, so both uses need the same value.
constexpr int kBatch = 64;

// A cfg without a key_string callback gives an empty string. The last byte is set by hand, so a
// callback that fills all 256 bytes still leaves a terminated string of at most 255 characters.
std::string KeyText(Oc_xt_cfg* cfg, const void* key) {
  char buf[kTextSize] = {};
  if (cfg->key_string != nullptr) cfg->key_string(key, buf, kTextSize);
  buf[kTextSize - 1] = '\0';
  return buf;
}

std::string RcrdText(Oc_xt_cfg* cfg, const void* key, const void* rcrd) {
  char buf[kTextSize] = {};
  if (cfg->rcrd_string != nullptr) cfg->rcrd_string(key, rcrd, buf, kTextSize);
  buf[kTextSize - 1] = '\0';
  return buf;
}

// Buffers of one extent.
struct Ext {
  // Sized from the cfg at construction, because the sizes of keys and records are known only at
  // run time. The copies below rely on these sizes matching the cfg they are used with.
  std::vector<uint8_t> key;
  std::vector<uint8_t> rcrd;
  explicit Ext(const Oc_xt_cfg* c)
      : key(static_cast<size_t>(c->key_size)), rcrd(static_cast<size_t>(c->rcrd_size)) {}
};

// The three parts of an extent cut by [lo, hi]; a part is present when its
// flag is set.
struct Parts {
  Ext below, inside, above;
  // Index 0 is below, 1 inside, 2 above. Test the flag before reading a part: the buffers of an
  // absent part may still hold bytes of an earlier cut, since one Parts object is used for many
  // cuts.
  bool has[3];
  explicit Parts(const Oc_xt_cfg* c) : below(c), inside(c), above(c), has{} {}
};

// Splits one extent by the inclusive range [lo, hi]. For example, 10..29 cut by [15, 20] gives
// 10..14 below, 15..20 inside and 21..29 above. The tree is not touched; the caller must store or
// release the parts.
void Cut(Oc_xt_cfg* cfg, const void* key, const void* rcrd, const void* lo, const void* hi,
         Parts* p) {
  void* keys[3] = {p->below.key.data(), p->inside.key.data(), p->above.key.data()};
  void* rcrds[3] = {p->below.rcrd.data(), p->inside.rcrd.data(), p->above.rcrd.data()};
  // The callback gets arrays of pointers to the part buffers and reports an absent part by setting
  // its key or record pointer to null. That is why the arrays are local and are filled anew for
  // each cut.
  cfg->rcrd_bound_split(key, rcrd, lo, hi, keys, rcrds);
  for (int i = 0; i < 3; i++) p->has[i] = keys[i] != nullptr && rcrds[i] != nullptr;
}

// The text of a node: its min key and its end, "_,_" when empty.
std::string NodeText(Eng& e, uint8_t* pg) {
  const int n = Eng::Num(pg);
  if (n == 0) return "_,_";
  Oc_xt_cfg* cfg = e.cfg();
  std::vector<uint8_t> end(static_cast<size_t>(cfg->key_size));
  // A leaf knows the last unit it holds, from its last extent. An index node shows only its last
  // key here, which is where its last child begins and not where that child's extents end.
  if (Eng::Leaf(pg)) {
    cfg->rcrd_end_offset(e.Key(pg, n - 1), e.Val(pg, n - 1), end.data());
  } else {
    memcpy(end.data(), e.Key(pg, n - 1), end.size());
  }
  return KeyText(cfg, e.Key(pg, 0)) + "," + KeyText(cfg, end.data());
}

}  // namespace

// The code is the index into the table, so the order of the names has to follow the values of the
// OC_XT_CMP codes, and the limit of 6 has to move with the table. Any other code gives a warning
// and null, which a caller must not print as a string.
const char* oc_xt_string_of_cmp_rc(int rc) {
  static const char* const kNames[] = {"OC_XT_CMP_SML",
                                       "OC_XT_CMP_GRT",
                                       "OC_XT_CMP_EQUAL",
                                       "OC_XT_CMP_COVERED",
                                       "OC_XT_CMP_FULLY_COVERS",
                                       "OC_XT_CMP_PART_OVERLAP_SML",
                                       "OC_XT_CMP_PART_OVERLAP_GRT"};
  if (rc < 0 || rc > 6) {
    Warning("sanity\n");
    return nullptr;
  }
  return kNames[rc];
}

// ---------------------------------------------------------------------------
// Set-up

void oc_xt_init(void) {}
void oc_xt_free_resources(void) {}

int oc_xt_init_config(Oc_xt_cfg* cfg) {
  return oc_tree_internal::InitConfig(cfg, cfg->rcrd_size, "Oc_xt_nd_hdr", "Oc_xt_nd_hdr_root");
}

// Zeroing leaves root_addr at 0, which the operations below read as "no tree yet". The memset has
// to come before the lock and cfg are set, or it would wipe them.
void oc_xt_init_state_b(Oc_wu* wu, Oc_xt_state* state, Oc_xt_cfg* cfg) {
  memset(state, 0, sizeof(*state));
  oc_crt_init_rw_lock(&state->lock);
  state->cfg = cfg;
}

// Only forgets the root address. The pages of the tree stay allocated; oc_xt_delete_b is the call
// that gives them back.
void oc_xt_destroy_state(Oc_wu* wu, Oc_xt_state* state) { state->root_addr = 0; }

// Allocates a page, makes it an empty root and records its address. An address already in the
// state is overwritten without being looked at, so call this on a state that holds no tree.
uint64_t oc_xt_create_b(Oc_wu* wu, Oc_xt_state* state) {
  Eng e(wu, state->cfg);
  return e.Run([&] {
    Eng::Node* root = e.Alloc();
    e.InitEmptyRoot(e.P(root));
    state->root_addr = e.A(root);
    e.Release(root);
    return state->root_addr;
  });
}

// Gets the root for writing, which may move it to a new address, and then mirrors the new address
// into the caller's field. The field is left as it was when the root did not move.
void oc_xt_cow_root_and_update_b(Oc_wu* wu, Oc_xt_state* state, uint8_t* field, int width) {
  Eng e(wu, state->cfg);
  e.Run([&] {
    const uint64_t before = state->root_addr;
    Eng::Node* root = e.GetRootForWrite(&state->root_addr);
    if (state->root_addr != before && field != nullptr) {
      uint8_t a[8];
      oc_tree_internal::PutLe64(a, state->root_addr);
      // The address is laid out with its low byte first and the width is clamped to 0..8, so a
      // narrow field gets the low bytes. With address 0x1234 and width 2 the field becomes 34 12.
      memcpy(field, a, static_cast<size_t>(std::min(std::max(width, 0), 8)));
    }
    e.Release(root);
  });
}

// Takes a reference on the root under one wu and gives it back under the other. Untrack comes in
// between so that the engine object, which belongs to `from`, no longer counts the node among
// those it has to release.
void oc_xt_nd_swap_root_ref(Oc_xt_state* state, Oc_wu* from, Oc_wu* to) {
  Eng e(from, state->cfg);
  Eng::Node* root = e.Run([&] { return e.GetXl(state->root_addr, true); });
  e.Untrack(root);
  state->cfg->node_release(to, root);
}

void oc_xt_swap_root_ref(Oc_xt_state* state, Oc_wu* from, Oc_wu* to) {
  oc_xt_nd_swap_root_ref(state, from, to);
}

// ---------------------------------------------------------------------------
// Operations

namespace {

// Places an extent over units no other extent holds, in passes: each pass
// cuts it at the upper bound of the leaf its first unit belongs to, so that no
// extent reaches past the next index key of its leaf.
void PutExtent(Eng& e, Oc_xt_state* state, const uint8_t* key, const uint8_t* rcrd) {
  Oc_xt_cfg* cfg = state->cfg;
  // The loop runs on units, not entries: one extent may end up as several entries. An extent of
  // length 0 places nothing.
  const uint64_t total = cfg->rcrd_ext_length(key, rcrd);
  uint64_t done = 0;
  Ext work(cfg);
  while (done < total) {
    memcpy(work.key.data(), key, work.key.size());
    memcpy(work.rcrd.data(), rcrd, work.rcrd.size());
    // Each pass starts from the caller's whole extent and drops the units already placed, so
    // nothing of the previous pass's cut remains. For 100..109 with an index key at 104, the first
    // pass stores 100..103 (4 units), the second drops 4 and stores 104..109, and done reaches 10.
    if (done > 0) cfg->rcrd_chop_head(work.key.data(), work.rcrd.data(), done);
    uint64_t placed = 0;
    e.Insert(&state->root_addr, work.key.data(), work.rcrd.data(), false,
             [&](uint8_t* val, const uint8_t* bound) {
               // A null bound means no index key limits the leaf. Otherwise the extent is
               // shortened only if the bound falls inside it. The length is taken after the cut,
               // since that is what tells the outer loop how far it got.
               if (bound != nullptr && cfg->key_in_rcrd(bound, work.key.data(), val) == 0) {
                 cfg->rcrd_chop_at_bound(work.key.data(), val, bound);
               }
               placed = cfg->rcrd_ext_length(work.key.data(), val);
             });
    // When the bound equals the first unit nothing is left after the cut. Without this check the
    // loop would try the same units again without end.
    if (placed == 0) e.Corrupt("an index key inside the extent being placed", state->root_addr);
    done += placed;
  }
}

}  // namespace

// Removes the units in [lo, hi] and returns how many were really held; gaps count for nothing.
// With 0..9, 10..19 and 20..29, removing [5, 24] shortens the first to 0..4, drops the second,
// leaves 25..29 of the third and returns 5 + 10 + 5 = 20. No tree, or lo above hi, gives 0.
uint64_t oc_xt_op_remove_range64_b(Oc_wu* wu, Oc_xt_state* state, const void* lo, const void* hi) {
  Oc_xt_cfg* cfg = state->cfg;
  if (state->root_addr == 0 || cfg->key_compare(lo, hi) == -1) return 0;
  Eng e(wu, cfg);
  return e.Run([&] {
    uint64_t removed = 0;
    Ext ext(cfg);
    Parts parts(cfg);
    // A range over the whole tree drops its subtrees whole (shared ones are
    // not copied only to be emptied).
    {
      std::vector<uint8_t> end(static_cast<size_t>(cfg->key_size));
      // An empty tree has no lowest key, and there is nothing to remove. Past this point the tree
      // holds at least one extent.
      if (!e.EdgeKey(state->root_addr, false, ext.key.data())) return uint64_t{0};
      // lo must be at or below the lowest key and hi at or above the last unit of the highest
      // extent. Both tests are needed: if the last extent reached past hi, its upper part would
      // have to survive.
      if (cfg->key_compare(lo, ext.key.data()) != -1) {
        e.EdgeKey(state->root_addr, true, ext.key.data(), ext.rcrd.data());
        cfg->rcrd_end_offset(ext.key.data(), ext.rcrd.data(), end.data());
        if (cfg->key_compare(end.data(), hi) != -1) {
          // The lengths are added up while the entries can still be read; after EmptyTree there is
          // nothing left to count.
          removed = e.SumEntries(state->root_addr, [&](const uint8_t* k, const uint8_t* r) {
            return cfg->rcrd_ext_length(k, r);
          });
          e.EmptyTree(&state->root_addr);
          return removed;
        }
      }
    }
    // The extent that starts below lo and reaches into the range.
    Eng::Node* root = e.GetSl(state->root_addr, true);
    const bool found = e.FindLe(root, lo, ext.key.data(), ext.rcrd.data(), 1);
    e.Release(root);
    // The entry found may start exactly at lo, in which case the loop below handles it, or may end
    // before lo, in which case the range does not touch it. Only an extent that starts below lo
    // and contains lo is cut here.
    if (found && cfg->key_compare(ext.key.data(), lo) == 1 &&
        cfg->key_in_rcrd(lo, ext.key.data(), ext.rcrd.data()) == 0) {
      Cut(cfg, ext.key.data(), ext.rcrd.data(), lo, hi, &parts);
      if (parts.has[1]) {
        removed += cfg->rcrd_ext_length(parts.inside.key.data(), parts.inside.rcrd.data());
        // Only the inside part is released, because the parts below and above live on in the tree.
        XtPolicy::Release(wu, cfg, parts.inside.key.data(), parts.inside.rcrd.data());
      }
      // The lower part has the same first unit as the old entry, so it goes in under the same key,
      // with no removal before it, and takes the old entry's place. It goes in first, so that the
      // old extent no longer covers the units of the upper part when that is placed.
      if (parts.has[0]) PutExtent(e, state, parts.below.key.data(), parts.below.rcrd.data());
      if (parts.has[2]) PutExtent(e, state, parts.above.key.data(), parts.above.rcrd.data());
    }
    // Extents that start inside the range; only the last may reach beyond hi.
    std::vector<uint8_t> keys(static_cast<size_t>(kBatch) * cfg->key_size);
    std::vector<uint8_t> rcrds(static_cast<size_t>(kBatch) * cfg->rcrd_size);
    std::vector<uint8_t> end(static_cast<size_t>(cfg->key_size));
    for (;;) {
      // Works on copies, so the entries can be removed and inserted while the batch is walked. The
      // search starts at lo again each round; that makes progress because each entry returned is
      // removed, and an upper part put back starts above hi and is not found again.
      const int n = e.LookupRange(state->root_addr, lo, hi, kBatch, keys.data(), rcrds.data());
      for (int i = 0; i < n; i++) {
        uint8_t* k = keys.data() + static_cast<size_t>(i) * cfg->key_size;
        uint8_t* r = rcrds.data() + static_cast<size_t>(i) * cfg->rcrd_size;
        cfg->rcrd_end_offset(k, r, end.data());
        if (cfg->key_compare(end.data(), hi) != -1) {
          removed += cfg->rcrd_ext_length(k, r);
          // The extent lies wholly inside the range, so the entry goes with true. The cut case
          // further down passes false, having already released just the part that disappears.
          e.Remove(&state->root_addr, k, true);
          continue;
        }
        Cut(cfg, k, r, lo, hi, &parts);
        if (parts.has[1]) {
          removed += cfg->rcrd_ext_length(parts.inside.key.data(), parts.inside.rcrd.data());
          XtPolicy::Release(wu, cfg, parts.inside.key.data(), parts.inside.rcrd.data());
        }
        // The old entry leaves before its upper part is placed, since the two cover the same units
        // and PutExtent expects its units to be free. The upper part gets a new key, the unit
        // after hi.
        e.Remove(&state->root_addr, k, false);
        if (parts.has[2]) PutExtent(e, state, parts.above.key.data(), parts.above.rcrd.data());
      }
      // A short batch shows that no more extents start in the range. A full one does not: with
      // exactly 64 entries a second lookup is made, returns 0 and ends the loop.
      if (n < kBatch) break;
    }
    return removed;
  });
}

// Narrows the count to 32 bits. A count of 2^31 or more does not fit the result; the 64-bit form
// returns it whole.
int32_t oc_xt_op_remove_range_b(Oc_wu* wu, Oc_xt_state* state, const void* lo, const void* hi) {
  return static_cast<int32_t>(oc_xt_op_remove_range64_b(wu, state, lo, hi));
}

int32_t oc_xt_remove_range_b(Oc_wu* wu, Oc_xt_state* state, const void* lo, const void* hi) {
  return oc_xt_op_remove_range_b(wu, state, lo, hi);
}

// Overwrites: whatever the tree holds between the extent's first and last unit is removed first,
// and the number of units replaced is returned. Writing 5..14 over 0..9 leaves 0..4 and 5..14 and
// returns 5. An extent of length 0 changes nothing and returns 0.
int64_t oc_xt_op_insert_range_b(Oc_wu* wu, Oc_xt_state* state, const void* key, const void* rcrd) {
  Oc_xt_cfg* cfg = state->cfg;
  if (cfg->rcrd_ext_length(key, rcrd) == 0) return 0;
  std::vector<uint8_t> end(static_cast<size_t>(cfg->key_size));
  cfg->rcrd_end_offset(key, rcrd, end.data());
  // Has to come before the placement, because PutExtent relies on its units being free of other
  // extents.
  const uint64_t removed = oc_xt_op_remove_range64_b(wu, state, key, end.data());
  Eng e(wu, cfg);
  e.Run([&] {
    PutExtent(e, state, static_cast<const uint8_t*>(key), static_cast<const uint8_t*>(rcrd));
  });
  return static_cast<int64_t>(removed);
}

int64_t oc_xt_insert_range_b(Oc_wu* wu, Oc_xt_state* state, const void* key, const void* rcrd) {
  return oc_xt_op_insert_range_b(wu, state, key, rcrd);
}

// Returns the extents that meet [lo, hi], clipped to it, in key order. The caller's arrays need
// room for max keys and max records. With 0..9 and 20..29, the range [5, 22] gives 5..9 and
// 20..22. The count is 0 for no tree, a max of 0 or less, or lo above hi.
void oc_xt_op_lookup_range_b(Oc_wu* wu, Oc_xt_state* state, const void* lo, const void* hi, int max,
                             uint8_t* keys, uint8_t* rcrds, int* count) {
  Oc_xt_cfg* cfg = state->cfg;
  *count = 0;
  if (max <= 0 || state->root_addr == 0 || cfg->key_compare(lo, hi) == -1) return;
  Eng e(wu, cfg);
  const size_t ks = static_cast<size_t>(cfg->key_size);
  const size_t rs = static_cast<size_t>(cfg->rcrd_size);
  *count = e.Run([&] {
    int n = 0;
    Ext ext(cfg);
    Parts parts(cfg);
    // Appends the inside part at position n and advances n, so an extent with nothing in the range
    // leaves no hole in the output.
    auto clip = [&](const uint8_t* k, const uint8_t* r) {
      Cut(cfg, k, r, lo, hi, &parts);
      if (!parts.has[1]) return;
      memcpy(keys + n * ks, parts.inside.key.data(), ks);
      memcpy(rcrds + n * rs, parts.inside.rcrd.data(), rs);
      n++;
    };
    Eng::Node* root = e.GetSl(state->root_addr, true);
    const bool found = e.FindLe(root, lo, ext.key.data(), ext.rcrd.data(), 1);
    e.Release(root);
    // An extent that starts below lo is not met by the range lookup, which goes by first units, so
    // it is fetched here. One that starts exactly at lo is left to that lookup; otherwise it would
    // be returned twice.
    if (found && cfg->key_compare(ext.key.data(), lo) == 1 &&
        cfg->key_in_rcrd(lo, ext.key.data(), ext.rcrd.data()) == 0) {
      clip(ext.key.data(), ext.rcrd.data());
    }
    if (n < max) {
      std::vector<uint8_t> k(static_cast<size_t>(max - n) * ks);
      std::vector<uint8_t> r(static_cast<size_t>(max - n) * rs);
      // Asks for no more than the slots still free. As clip adds at most one result per entry, the
      // output never passes max.
      const int got = e.LookupRange(state->root_addr, lo, hi, max - n, k.data(), r.data());
      for (int i = 0; i < got; i++) clip(k.data() + i * ks, r.data() + i * rs);
    }
    return n;
  });
}

void oc_xt_lookup_range_b(Oc_wu* wu, Oc_xt_state* state, const void* lo, const void* hi, int max,
                          uint8_t* keys, uint8_t* rcrds, int* count) {
  oc_xt_op_lookup_range_b(wu, state, lo, hi, max, keys, rcrds, count);
}

// Drops the whole tree and sets the address to 0, so a second call does nothing. The address is
// cleared only after DeleteTree returned, so an error thrown there leaves it in place.
void oc_xt_op_delete_b(Oc_wu* wu, Oc_xt_state* state) {
  if (state->root_addr == 0) return;
  Eng e(wu, state->cfg);
  e.Run([&] { e.DeleteTree(state->root_addr); });
  state->root_addr = 0;
}

void oc_xt_delete_b(Oc_wu* wu, Oc_xt_state* state) { oc_xt_op_delete_b(wu, state); }
// Unlike oc_xt_delete_b this keeps a tree: it ends up empty but still has a root, and root_addr
// goes on naming it.
void oc_xt_utl_delete_all_b(Oc_wu* wu, Oc_xt_state* state) {
  if (state->root_addr == 0) return;
  Eng e(wu, state->cfg);
  e.Run([&] { e.EmptyTree(&state->root_addr); });
}

void oc_xt_utl_delete_subtree_b(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node) {
  Eng e(wu, state->cfg);
  // The node comes from the caller, not from this engine object, so it is handed over before the
  // delete. The set of addresses seen starts empty and is shared by the whole descent.
  e.Track(node);
  e.Run([&] {
    std::unordered_set<uint64_t> seen;
    e.DeleteSubtree(node, 1, &seen);
  });
}

// Makes a second tree that shares everything below the root. Only the root page is copied; its
// children gain a reference each, so that neither tree frees or changes them while the other still
// uses them. The size copied comes from src's cfg, so dst's cfg must use the same node size.
uint64_t oc_xt_nd_clone_root(Oc_wu* wu, Oc_xt_state* src, Oc_xt_state* dst) {
  Eng es(wu, src->cfg);
  Eng ed(wu, dst->cfg);
  return es.Run([&] {
    Eng::Node* sr = es.GetSl(src->root_addr, true);
    const uint64_t addr = ed.Run([&] {
      Eng::Node* d = ed.Alloc();
      uint8_t* sp = es.P(sr);
      // The copy begins at the flags, so the bytes in front of them stay those of the new page.
      // Flags, entry count and entries come over together.
      memcpy(ed.P(d) + kOcNdFlagsOff, sp + kOcNdFlagsOff,
             static_cast<size_t>(src->cfg->node_size) - kOcNdFlagsOff);
      if (!Eng::Leaf(sp)) {
        // One more reference for each direct child is enough: deeper nodes are still reached only
        // through those children.
        for (int k = 0; k < Eng::Num(sp); k++) src->cfg->fs_inc_refcount(wu, es.Child(sp, k));
      }
      const uint64_t a = ed.A(d);
      ed.Release(d);
      return a;
    });
    es.Release(sr);
    dst->root_addr = addr;
    return addr;
  });
}

uint64_t oc_xt_clone_b(Oc_wu* wu, Oc_xt_state* src, Oc_xt_state* dst) {
  return oc_xt_nd_clone_root(wu, src, dst);
}

// Adds the cost of an operation to the caller's counters. It accumulates, so the caller clears the
// array first, and c[0] is not touched here. The nested callbacks are optional and receive the
// same array, so they add to the same totals. A kind without a case adds nothing.
void oc_xt_query_b(Oc_wu* wu, Oc_xt_cfg* cfg, uint32_t* c, int kind, int n) {
  uint32_t& first = c[1];
  uint32_t& second = c[2];
  uint32_t& third = c[3];
  auto nested = [&](void (*fn)(uint32_t*, int)) {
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
      const int half = cfg->leaf_fanout / 2;
      second += 3;
      // Integer division rounds down twice. With leaf_fanout 100 and n = 1048576, half is 50, n /
      // 4096 is 256, 256 / 50 is 5, and first grows by 2 * (3 * 5 + 3) = 36. The test on half
      // keeps a fanout below 2 from dividing by zero.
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
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Statistics, validation, output

void oc_xt_op_statistics_b(Oc_wu* wu, Oc_xt_state* state, Oc_xt_statistics* st, bool print) {
  oc_tree_internal::OcTreeStatistics<Eng>(wu, state, st, &Oc_xt_statistics::num_extents, "extents",
                                          print);
}

void oc_xt_statistics_b(Oc_wu* wu, Oc_xt_state* state) {
  Oc_xt_statistics st;
  oc_xt_op_statistics_b(wu, state, &st, true);
}

namespace {

// State of one validation walk. `seen` catches a page reached by two paths within the tree, and
// leaf_depth stays at -1 until the first leaf sets the depth the others must share. Use a new
// object for each walk.
struct Validator {
  Eng& e;
  std::unordered_set<uint64_t> seen;
  int leaf_depth = -1;

  bool Fail(uint8_t* pg) {
    printf("   // node %s did not pass validation\n", NodeText(e, pg).c_str());
    printf("   // num_entries=%d\n", Eng::Num(pg));
    return false;
  }

  // Checks one node and then its children. lo is the key the parent holds for this node, hi the
  // parent's next key; null means no limit, as at the root. It stops at the first problem, after
  // printing it, and returns false all the way up.
  bool Node(Eng::Node* n, const uint8_t* lo, const uint8_t* hi, int depth) {
    uint8_t* pg = e.P(n);
    Oc_xt_cfg* cfg = e.cfg();
    const uint64_t addr = e.A(n);
    const int num = Eng::Num(pg);
    // Checked before anything else, so that a damaged tree with a loop in it ends the walk instead
    // of running on for ever.
    if (depth > kOcMaxDepth || !seen.insert(addr).second) {
      printf("   // node %lu is reached twice or too deep\n", static_cast<unsigned long>(addr));
      return false;
    }
    for (int k = 1; k < num; k++) {
      // In a leaf it is not enough for first units to rise: the previous extent must lie wholly
      // before the next, so an overlap fails as well. Index nodes have only keys to compare, and
      // equal keys fail.
      const bool ordered = Eng::Leaf(pg)
                               ? cfg->rcrd_compare(e.Key(pg, k - 1), e.Val(pg, k - 1), e.Key(pg, k),
                                                   e.Val(pg, k)) == OC_XT_CMP_SML
                               : e.Cmp(e.Key(pg, k - 1), e.Key(pg, k)) == 1;
      if (!ordered) return Fail(pg);
    }
    // The root may hold fewer entries than the minimum, but an index root with a single child is
    // refused, as it would be a level without a purpose.
    if (!Eng::Root(pg) && num < cfg->min_num_ent) return Fail(pg);
    if (Eng::Root(pg) && !Eng::Leaf(pg) && num == 1) return Fail(pg);
    if (num > 0) {
      std::vector<uint8_t> end(static_cast<size_t>(cfg->key_size));
      if (Eng::Leaf(pg)) {
        cfg->rcrd_end_offset(e.Key(pg, num - 1), e.Val(pg, num - 1), end.data());
      } else {
        memcpy(end.data(), e.Key(pg, num - 1), end.size());
      }
      if (lo != nullptr && e.Cmp(e.Key(pg, 0), lo) == 1) {
        printf("    // range violation range->lo_p=%s > lo=%s\n", KeyText(cfg, lo).c_str(),
               KeyText(cfg, e.Key(pg, 0)).c_str());
        return false;
      }
      // The last unit has to be strictly below hi, because hi is the first key of the next
      // subtree. This is the rule PutExtent keeps by cutting at the bound.
      if (hi != nullptr && e.Cmp(end.data(), hi) != 1) {
        printf("    // range violation hi_p=%s >= range_p->hi_p=%s \n",
               KeyText(cfg, end.data()).c_str(), KeyText(cfg, hi).c_str());
        return false;
      }
    }
    if (Eng::Leaf(pg)) {
      if (leaf_depth < 0) leaf_depth = depth;
      if (leaf_depth != depth) return Fail(pg);
      return true;
    }
    for (int k = 0; k < num; k++) {
      Eng::Node* child = e.GetSl(e.Child(pg, k), false);
      // A child's range runs from its own key to the next key in this node. The last child has no
      // next key and takes over the limit this node was given.
      const bool good = Node(child, e.Key(pg, k), k + 1 < num ? e.Key(pg, k + 1) : hi, depth + 1);
      e.Release(child);
      if (!good) return false;
    }
    return true;
  }
};

}  // namespace

// Returns 1 for a sound tree and for no tree at all, 0 for a failed check. A damaged page is an
// answer here and not an error, so that one exception becomes 0; others go on to the caller.
int oc_xt_op_validate_b(Oc_wu* wu, Oc_xt_state* state) {
  if (state->root_addr == 0) return 1;
  Eng e(wu, state->cfg);
  try {
    return e.Run([&] {
      Validator v{e, {}, -1};
      Eng::Node* root = e.GetSl(state->root_addr, true);
      const bool ok = v.Node(root, nullptr, nullptr, 1);
      e.Release(root);
      return ok ? 1 : 0;
    });
  } catch (const KOLMBackendException& ex) {
    if (ex.status() != kOcNodeCorrupt) throw;
    printf("   // node did not pass validation: damaged page\n");
    return 0;
  }
}

int oc_xt_dbg_validate_b(Oc_wu* wu, Oc_xt_state* state) { return oc_xt_op_validate_b(wu, state); }

int oc_xt_dbg_validate_clones_b(Oc_wu*, int, Oc_xt_state**) { return 0; }

void oc_xt_dbg_output_init(FILE* out) {
  fprintf(out, "digraph G {\n");
  fprintf(out, "    node [shape=record, color=yellow]\n");
}

void oc_xt_dbg_output_end(FILE* out) { fprintf(out, "}\n"); }

namespace {

// Writes one record node, then an edge and the subtree for each child. A node is named by tag,
// level and first key, and the edge builds the child's name from the same three, so both places
// must change together or the edges point at nothing. An empty node uses "_" as its key.
void DotNode(Eng& e, FILE* out, const char* tag, Eng::Node* n, int level, int depth,
             std::unordered_set<uint64_t>* seen) {
  if (depth > kOcMaxDepth) e.Corrupt("deeper than any tree", e.A(n));
  if (!seen->insert(e.A(n)).second) e.Corrupt("reached twice", e.A(n));
  Oc_xt_cfg* cfg = e.cfg();
  uint8_t* pg = e.P(n);
  const int num = Eng::Num(pg);
  const std::string me = num > 0 ? KeyText(cfg, e.Key(pg, 0)) : "_";
  fprintf(out, "    %s_%d_%s [label=\"", tag, level, me.c_str());
  for (int k = 0; k < num; k++) {
    const std::string f =
        Eng::Leaf(pg) ? RcrdText(cfg, e.Key(pg, k), e.Val(pg, k)) : KeyText(cfg, e.Key(pg, k));
    fprintf(out, "%s<f%d> %s", k > 0 ? "| " : "", k, f.c_str());
  }
  fprintf(out, "\"];\n");
  if (Eng::Leaf(pg)) return;
  for (int k = 0; k < num; k++) {
    Eng::Node* child = e.GetSl(e.Child(pg, k), false);
    uint8_t* cp = e.P(child);
    const std::string ct = Eng::Num(cp) > 0 ? KeyText(cfg, e.Key(cp, 0)) : "_";
    fprintf(out, "    %s_%d_%s -> %s_%d_%s;\n", tag, level, me.c_str(), tag, level + 1, ct.c_str());
    DotNode(e, out, tag, child, level + 1, depth + 1, seen);
    e.Release(child);
  }
}

}  // namespace

void oc_xt_op_output_dot_b(Oc_wu* wu, Oc_xt_state* state, FILE* out, const char* tag) {
  Eng e(wu, state->cfg);
  try {
    e.Run([&] {
      if (state->root_addr == 0) {
        fprintf(out, "    // tree is empty\n");
        return;
      }
      Eng::Node* root = e.GetSl(state->root_addr, true);
      if (Eng::Num(e.P(root)) == 0) {
        fprintf(out, "    // tree is empty\n");
      } else {
        std::unordered_set<uint64_t> seen;
        DotNode(e, out, tag, root, 0, 1, &seen);
      }
      e.Release(root);
    });
  } catch (const KOLMBackendException& ex) {
    // Damage ends the drawing with a remark in the output, and what was written before it stays.
    // Other exceptions are passed on.
    if (ex.status() != kOcNodeCorrupt) throw;
    fprintf(out, "    // damaged node; output stops here\n");
  }
}

void oc_xt_dbg_output_b(Oc_wu* wu, Oc_xt_state* state, FILE* out, const char* tag) {
  oc_xt_op_output_dot_b(wu, state, out, tag);
}

// The event number is the index into the table, so a name added in the middle shifts the meaning
// of those after it. The limit follows the table's size by itself. A number outside it gives a
// warning and null.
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
  if (event < 0 || event >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) {
    Warning("no such case\n");
    return nullptr;
  }
  return kNames[event];
}

// Answers 1 when the node lies within [lo, hi], and also for an empty node. For an index node the
// end compared is its last key, so the answer says nothing about how far the extents under its
// last child reach.
int oc_xt_utl_covered(Oc_xt_state* state, Oc_xt_node* node, const void* lo, const void* hi) {
  Eng e(nullptr, state->cfg);
  uint8_t* pg = e.P(node);
  const int n = Eng::Num(pg);
  if (n == 0) return 1;
  std::vector<uint8_t> end(static_cast<size_t>(state->cfg->key_size));
  oc_xt_nd_max_ofs(state, node, end.data());
  return e.Cmp(lo, e.Key(pg, 0)) != -1 && e.Cmp(end.data(), hi) != -1 ? 1 : 0;
}

int oc_xt_leaf_nd_meta_size(void) { return kOcNdHdrSize; }

// ---------------------------------------------------------------------------
// Node level

#define OC_XT_ENG(wu, s) Eng e((wu), (s)->cfg)

namespace {

// Search of a leaf by extent: the extent holding the key, else the insertion
// position among the extents.
oc_tree_internal::SearchResult LeafSearch(Eng& e, uint8_t* pg, const void* key) {
  Oc_xt_cfg* cfg = e.cfg();
  int lo = 0;
  int hi = Eng::Num(pg);
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    // The callback answers 0 when the key lies in the extent, 1 when it lies before it, and
    // otherwise the key lies after it. With 10..19 and 30..39, key 35 gives found at 1, and key 25
    // gives not found with position 1.
    const int c = cfg->key_in_rcrd(key, e.Key(pg, mid), e.Val(pg, mid));
    if (c == 0) return {true, mid};
    if (c == 1) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return {false, lo};
}

}  // namespace

void oc_xt_nd_create_root(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node) {
  OC_XT_ENG(wu, state);
  e.InitEmptyRoot(e.P(node));
}

// The attributes sit directly behind the node header, in a root only; another node gives null. The
// pointer leads into the page, so it is good only while the caller holds the node.
uint8_t* oc_xt_nd_get_root_attrs(Oc_xt_state* state, Oc_xt_node* node) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  return Eng::Root(pg) ? pg + kOcNdHdrSize : nullptr;
}

uint8_t* oc_xt_nd_get_kth_key(Oc_xt_state* state, Oc_xt_node* node, int k) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  return k >= 0 && k < Eng::Num(pg) ? e.Key(pg, k) : nullptr;
}

int oc_xt_nd_max_ent_in_node(Oc_xt_state* state, Oc_xt_node* node) {
  OC_XT_ENG(nullptr, state);
  return e.Fanout(e.P(node));
}

int oc_xt_nd_index_lookup_ge_key(Oc_xt_state* state, Oc_xt_node* node, const void* key) {
  OC_XT_ENG(nullptr, state);
  return e.Ge(e.P(node), key);
}

// Position of the extent that holds the key, or else of the first one after it; -1 when the leaf
// ends before the key. With 10..19 and 30..39, key 25 gives 1 and key 45 gives -1.
int oc_xt_nd_leaf_lookup_ge_key(Oc_xt_state* state, Oc_xt_node* node, const void* key) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  const auto s = LeafSearch(e, pg, key);
  return s.pos < Eng::Num(pg) ? s.pos : -1;
}

int oc_xt_nd_index_lookup_le_key(Oc_xt_state* state, Oc_xt_node* node, const void* key) {
  OC_XT_ENG(nullptr, state);
  return e.Le(e.P(node), key);
}

int oc_xt_nd_leaf_lookup_le_key(Oc_xt_state* state, Oc_xt_node* node, const void* key) {
  OC_XT_ENG(nullptr, state);
  const auto s = LeafSearch(e, e.P(node), key);
  // When no extent holds the key, the insertion position is one past the last extent before it.
  // Key 25 between 10..19 and 30..39 gives 1 - 1 = 0; a key before the first extent gives -1.
  return s.found ? s.pos : s.pos - 1;
}

// Finds the child whose subtree would hold the key. A key below the node's first key has no such
// child: the result is then 0 and the position is -1.
uint64_t oc_xt_nd_index_lookup_key(Oc_xt_state* state, Oc_xt_node* node, const void* key,
                                   int* pos) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  const int p = e.Le(pg, key);
  if (pos != nullptr) *pos = p;
  return p >= 0 ? e.Child(pg, p) : 0;
}

uint64_t oc_xt_nd_index_lookup_min_key(Oc_xt_state* state, Oc_xt_node* node) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  return Eng::Num(pg) > 0 ? e.Child(pg, 0) : 0;
}

uint8_t* oc_xt_nd_min_key(Oc_xt_state* state, Oc_xt_node* node) {
  return oc_xt_nd_get_kth_key(state, node, 0);
}

// For an empty node the position asked for is -1, which the range check in oc_xt_nd_get_kth_key
// turns into null.
uint8_t* oc_xt_nd_max_key(Oc_xt_state* state, Oc_xt_node* node) {
  return oc_xt_nd_get_kth_key(state, node, oc_xt_nd_num_entries(state, node) - 1);
}

// An empty node leaves out_key unwritten, so check the count first or fill the buffer beforehand.
// A leaf gives the last unit of its last extent, an index node its last key.
void oc_xt_nd_max_ofs(Oc_xt_state* state, Oc_xt_node* node, void* out_key) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  const int n = Eng::Num(pg);
  if (n == 0) return;
  if (Eng::Leaf(pg)) {
    state->cfg->rcrd_end_offset(e.Key(pg, n - 1), e.Val(pg, n - 1), out_key);
  } else {
    memcpy(out_key, e.Key(pg, n - 1), static_cast<size_t>(state->cfg->key_size));
  }
}

// No range check: k must be between 0 and the entry count minus 1. The results point into the
// page, so a later insert or removal in the node can change what they show.
void oc_xt_nd_leaf_get_kth(Oc_xt_state* state, Oc_xt_node* node, int k, uint8_t** key,
                           uint8_t** rcrd) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  *key = e.Key(pg, k);
  *rcrd = e.Val(pg, k);
}

void oc_xt_nd_index_get_kth(Oc_xt_state* state, Oc_xt_node* node, int k, uint8_t** key,
                            uint64_t* addr) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  *key = e.Key(pg, k);
  *addr = e.Child(pg, k);
}

void oc_xt_nd_index_set_kth(Oc_xt_state* state, Oc_xt_node* node, int k, const void* key,
                            uint64_t addr) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  // memmove, because the key passed in may itself point into this page, as the pointers from the
  // get calls do.
  memmove(e.Key(pg, k), key, static_cast<size_t>(state->cfg->key_size));
  e.SetChild(pg, k, addr);
}

void oc_xt_nd_remove_kth(Oc_xt_state* state, Oc_xt_node* node, int k) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  if (k >= 0 && k < Eng::Num(pg)) e.RemoveAt(pg, k);
}

void oc_xt_nd_remove_range_of_entries(Oc_xt_state* state, Oc_xt_node* node, int first, int last) {
  // Goes from the back, so that a removal does not shift the entries still to be removed. For 2..4
  // it removes 4, then 3, then 2. Positions outside the node are skipped.
  for (int k = last; k >= first; k--) oc_xt_nd_remove_kth(state, node, k);
}

// Clears [lo, hi] within one leaf and returns the units removed. If the range lies inside a single
// extent, that extent leaves two pieces and the leaf may need one more slot; ovf takes the upper
// piece when there is none. The flag in ovf is only set here and not cleared, so clear it before
// the call. The parent's keys are not adjusted.
uint64_t oc_xt_nd_leaf_remove_range(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node, const void* lo,
                                    const void* hi, Oc_xt_overflow* ovf) {
  OC_XT_ENG(wu, state);
  Oc_xt_cfg* cfg = state->cfg;
  uint8_t* pg = e.P(node);
  if (cfg->key_compare(lo, hi) == -1) return 0;
  const int first = oc_xt_nd_leaf_lookup_ge_key(state, node, lo);
  const int last = oc_xt_nd_leaf_lookup_le_key(state, node, hi);
  // A range that falls into a gap ends here. With 10..19 and 30..39 and the range [22, 27], first
  // is 1 and last is 0.
  if (first < 0 || last < 0 || last < first) return 0;
  uint64_t removed = 0;
  Parts parts(cfg);
  const size_t ks = static_cast<size_t>(cfg->key_size);
  const size_t rs = static_cast<size_t>(cfg->rcrd_size);
  // Cuts the extent at position k; false when it left the node.
  auto cut = [&](int k) {
    Ext copy(cfg);
    memcpy(copy.key.data(), e.Key(pg, k), ks);
    memcpy(copy.rcrd.data(), e.Val(pg, k), rs);
    Cut(cfg, copy.key.data(), copy.rcrd.data(), lo, hi, &parts);
    if (parts.has[1]) {
      removed += cfg->rcrd_ext_length(parts.inside.key.data(), parts.inside.rcrd.data());
      XtPolicy::Release(wu, cfg, parts.inside.key.data(), parts.inside.rcrd.data());
    }
    if (!parts.has[0] && !parts.has[2]) {
      e.RemoveAt(pg, k);
      return;
    }
    // The remaining piece is written over the old entry in place. If only the upper piece is left,
    // the entry's key moves up to the unit after hi, which is still below the next extent, so the
    // order holds.
    const Ext& keep = parts.has[0] ? parts.below : parts.above;
    memcpy(e.Key(pg, k), keep.key.data(), ks);
    memcpy(e.Val(pg, k), keep.rcrd.data(), rs);
    if (parts.has[0] && parts.has[2]) {
      if (!e.Full(pg)) {
        e.InsertAt(pg, k + 1, parts.above.key.data(), parts.above.rcrd.data());
      } else if (ovf != nullptr) {
        memcpy(ovf->key, parts.above.key.data(), ks);
        memcpy(ovf->rcrd, parts.above.rcrd.data(), rs);
        ovf->flag = 1;
      } else {
        // Nowhere to keep it: the caller broke the precondition.
        Warning("OC_XT: upper part of a cut extent lost: leaf full, no overflow record\n");
      }
    }
  };
  // With a single extent touched, both ends of the range cut the same entry. Calling cut for last
  // and again for first would cut it twice.
  if (first == last) {
    cut(first);
    return removed;
  }
  // Works from the back to the front, so positions still to be visited stay valid when entries
  // leave. The extents strictly between last and first lie wholly inside the range and go without
  // a cut; only the two outer ones can leave a piece.
  cut(last);
  for (int k = last - 1; k > first; k--) {
    removed += cfg->rcrd_ext_length(e.Key(pg, k), e.Val(pg, k));
    XtPolicy::Release(wu, cfg, e.Key(pg, k), e.Val(pg, k));
    e.RemoveAt(pg, k);
  }
  cut(first);
  return removed;
}

uint64_t oc_xt_nd_leaf_length(Oc_xt_state* state, Oc_xt_node* node) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  uint64_t len = 0;
  for (int k = 0; k < Eng::Num(pg); k++)
    len += state->cfg->rcrd_ext_length(e.Key(pg, k), e.Val(pg, k));
  return len;
}

// Writes an extent into this leaf, replacing what it covers, and returns the units replaced. As no
// overflow record is passed to the removal, the leaf needs two free slots when the extent falls
// inside an existing one; oc_xt_nd_is_full_for_insert tests for that.
uint64_t oc_xt_nd_insert_into_leaf(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node, const void* key,
                                   const void* rcrd) {
  OC_XT_ENG(wu, state);
  Oc_xt_cfg* cfg = state->cfg;
  uint8_t* pg = e.P(node);
  const int n = Eng::Num(pg);
  std::vector<uint8_t> end(static_cast<size_t>(cfg->key_size));
  if (n > 0) oc_xt_nd_max_ofs(state, node, end.data());
  // An extent that starts after the last unit held overlaps nothing, so it is appended without a
  // search or a removal. An empty leaf takes the same path.
  if (n == 0 || cfg->key_compare(key, end.data()) == -1) {
    e.InsertAt(pg, n, key, rcrd);
    return 0;
  }
  std::vector<uint8_t> last(static_cast<size_t>(cfg->key_size));
  cfg->rcrd_end_offset(key, rcrd, last.data());
  const uint64_t removed = oc_xt_nd_leaf_remove_range(wu, state, node, key, last.data(), nullptr);
  const int b = cfg->min_num_ent;
  const int now = Eng::Num(pg);
  // Searched only now, since the removal may have shifted the entries. The units of the new extent
  // are free at this point, so the result is its insertion position.
  const int pos = e.Search(pg, key).pos;
  // The removal can take many entries and the insert gives back only one. Below b - 1 that one
  // would not reach the minimum. With b = 4 and one entry left, the extent goes in as 3 pieces and
  // the leaf holds 4. The root has no minimum, and without the callback the extent goes in whole.
  if (!Eng::Root(pg) && now < b - 1 && cfg->rcrd_split_into_sub != nullptr) {
    // Cut into sub-extents so the leaf ends with exactly b entries.
    const int parts = b - now;
    std::vector<uint8_t> keys(static_cast<size_t>(parts) * cfg->key_size);
    std::vector<uint8_t> rcrds(static_cast<size_t>(parts) * cfg->rcrd_size);
    cfg->rcrd_split_into_sub(key, rcrd, parts, keys.data(), rcrds.data());
    for (int i = 0; i < parts; i++) {
      e.InsertAt(pg, pos + i, keys.data() + i * cfg->key_size, rcrds.data() + i * cfg->rcrd_size);
    }
  } else {
    e.InsertAt(pg, pos, key, rcrd);
  }
  return removed;
}

void oc_xt_nd_index_replace_w2(Oc_xt_state* state, Oc_xt_node* node, int k, Oc_xt_node* left,
                               Oc_xt_node* right) {
  OC_XT_ENG(nullptr, state);
  e.IndexReplaceW2(e.P(node), k, left, right);
}

void oc_xt_nd_index_replace_min_key(Oc_xt_state* state, Oc_xt_node* node, const void* key) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  if (Eng::Num(pg) > 0) memmove(e.Key(pg, 0), key, static_cast<size_t>(state->cfg->key_size));
}

Oc_xt_node* oc_xt_nd_split(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node) {
  OC_XT_ENG(wu, state);
  return e.Run([&] { return e.Split(node); });
}

void oc_xt_nd_split_root(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* root) {
  OC_XT_ENG(wu, state);
  e.Run([&] { e.SplitRoot(root); });
}

void oc_xt_nd_rebalance_skewed(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node,
                               Oc_xt_node* neighbour) {
  OC_XT_ENG(wu, state);
  uint8_t* np = e.P(node);
  uint8_t* bp = e.P(neighbour);
  // Finds out which side the neighbour is on by comparing the last keys. If either node is empty
  // there is nothing to compare, and the neighbour is taken to be on the right.
  const bool left = Eng::Num(bp) > 0 && Eng::Num(np) > 0 &&
                    e.Cmp(e.Key(bp, Eng::Num(bp) - 1), e.Key(np, Eng::Num(np) - 1)) == 1;
  e.Rebalance(node, neighbour, left, state->cfg->min_num_ent + 2);
}

// Moves src's first entry to the end of dst, so dst has to be the left one of two neighbours.
// Nothing happens when src is empty or dst is full. The parent's key for src is not changed here;
// that is left to the caller.
void oc_xt_nd_move_min_key(Oc_xt_state* state, Oc_xt_node* dst, Oc_xt_node* src) {
  OC_XT_ENG(nullptr, state);
  uint8_t* sp = e.P(src);
  uint8_t* dp = e.P(dst);
  if (Eng::Num(sp) == 0 || e.Full(dp)) return;
  e.CopyEnt(dp, Eng::Num(dp), sp, 0);
  e.RemoveAt(sp, 0);
}

// The mirror image: src's last entry becomes the first of dst, so dst has to be the right one. The
// first key of dst gets smaller, and the parent's key for it has to follow.
void oc_xt_nd_move_max_key(Oc_xt_state* state, Oc_xt_node* dst, Oc_xt_node* src) {
  OC_XT_ENG(nullptr, state);
  uint8_t* sp = e.P(src);
  uint8_t* dp = e.P(dst);
  if (Eng::Num(sp) == 0 || e.Full(dp)) return;
  e.CopyEnt(dp, 0, sp, Eng::Num(sp) - 1);
  e.RemoveAt(sp, Eng::Num(sp) - 1);
}

void oc_xt_nd_move_and_dealloc(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* dst, Oc_xt_node* src) {
  OC_XT_ENG(wu, state);
  uint8_t* dp = e.P(dst);
  uint8_t* sp = e.P(src);
  // First keys tell whether src's entries belong before or after those of dst. The comparison has
  // to be made before the move, while both nodes still have their entries.
  const bool left = Eng::Num(sp) > 0 && Eng::Num(dp) > 0 && e.Cmp(e.Key(sp, 0), e.Key(dp, 0)) == 1;
  e.MoveAll(dst, src, left);
  e.Dealloc(src);
}

void oc_xt_nd_copy_into_root_and_dealloc(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* root,
                                         Oc_xt_node* child) {
  OC_XT_ENG(wu, state);
  // Too many entries for the root is reported by a warning only; the caller gets no result to
  // test.
  if (!e.CopyIntoRoot(root, child)) {
    Warning("OC_XT: child of %d entries does not fit the root\n", Eng::Num(e.P(child)));
  }
}

// A null parent asks for the tree's root, and pos is then ignored. Otherwise pos must be a valid
// entry of an index node the caller holds. The node returned is held too, and goes back through
// oc_xt_nd_release.
Oc_xt_node* oc_xt_nd_get_for_read(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* parent, int pos) {
  OC_XT_ENG(wu, state);
  return e.Run([&] {
    if (parent == nullptr) return e.GetSl(state->root_addr, true);
    return e.GetSl(e.Child(e.P(parent), pos), false);
  });
}

Oc_xt_node* oc_xt_nd_get_for_write(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* parent, int pos) {
  OC_XT_ENG(wu, state);
  return e.Run([&] {
    if (parent == nullptr) return e.GetRootForWrite(&state->root_addr);
    uint8_t* pp = e.P(parent);
    // The parent's page and the position go along with the child's address, because a child that
    // is copied before the write gets a new address, which the parent must then show. So the
    // parent itself has to be held for writing.
    return e.GetForWrite(pp, pos, e.Child(pp, pos), false);
  });
}

void oc_xt_nd_release(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node) {
  state->cfg->node_release(wu, node);
}

void oc_xt_nd_delete(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node) {
  OC_XT_ENG(wu, state);
  const uint64_t addr = e.A(node);
  uint8_t* pg = e.P(node);
  // The records are released only when this is the last reference to the leaf. While another tree
  // still shares the page, its records are in use there. For an index node only the node itself is
  // given up here; its children are not visited.
  if (e.RefCount(addr) <= 1 && Eng::Leaf(pg)) {
    for (int k = 0; k < Eng::Num(pg); k++)
      XtPolicy::Release(wu, state->cfg, e.Key(pg, k), e.Val(pg, k));
  }
  e.Dealloc(node);
}

void oc_xt_nd_delete_locked(Oc_wu* wu, Oc_xt_state* state, Oc_xt_node* node) {
  oc_xt_nd_delete(wu, state, node);
}

int oc_xt_nd_is_full(Oc_xt_state* state, Oc_xt_node* node) {
  OC_XT_ENG(nullptr, state);
  return e.Full(e.P(node)) ? 1 : 0;
}

int oc_xt_nd_is_full_for_insert(Oc_xt_state* state, Oc_xt_node* node) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  if (!Eng::Leaf(pg)) return e.Full(pg) ? 1 : 0;
  return Eng::Num(pg) > e.Fanout(pg) - 2 ? 1 : 0;
}

int oc_xt_nd_is_leaf(Oc_xt_state* state, Oc_xt_node* node) {
  OC_XT_ENG(nullptr, state);
  return Eng::Leaf(e.P(node)) ? 1 : 0;
}

void oc_xt_nd_set_leaf(Oc_xt_state* state, Oc_xt_node* node) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  // A node that is already a leaf keeps its entries. Otherwise the page is set up again with the
  // leaf bit added to its present flags, so a root stays a root.
  if (!Eng::Leaf(pg)) e.Reinit(pg, static_cast<uint8_t>(pg[kOcNdFlagsOff] | kOcNdFlagLeaf));
}

int oc_xt_nd_is_root(Oc_xt_state* state, Oc_xt_node* node) {
  OC_XT_ENG(nullptr, state);
  return Eng::Root(e.P(node)) ? 1 : 0;
}

int oc_xt_nd_num_entries(Oc_xt_state* state, Oc_xt_node* node) {
  OC_XT_ENG(nullptr, state);
  return Eng::Num(e.P(node));
}

// Text longer than the buffer is cut off and still terminated. A size of 0 or less writes nothing,
// not even the terminator. The same holds for the other text calls below.
void oc_xt_nd_string_of_key(Oc_xt_state* state, const void* key, char* buf, int size) {
  if (size > 0) snprintf(buf, static_cast<size_t>(size), "%s", KeyText(state->cfg, key).c_str());
}

void oc_xt_nd_string_of_rcrd(Oc_xt_state* state, const void* key, const void* rcrd, char* buf,
                             int size) {
  if (size > 0) {
    snprintf(buf, static_cast<size_t>(size), "%s", RcrdText(state->cfg, key, rcrd).c_str());
  }
}

void oc_xt_nd_string_of_2key(Oc_xt_state* state, const void* k1, const void* k2, char* buf,
                             int size) {
  if (size > 0) {
    snprintf(buf, static_cast<size_t>(size), "%s,%s", KeyText(state->cfg, k1).c_str(),
             KeyText(state->cfg, k2).c_str());
  }
}

void oc_xt_nd_string_of_node(Oc_xt_state* state, Oc_xt_node* node, char* buf, int size) {
  if (size <= 0) return;
  OC_XT_ENG(nullptr, state);
  snprintf(buf, static_cast<size_t>(size), "%s", NodeText(e, e.P(node)).c_str());
}

void oc_xt_nd_print(Oc_xt_state* state, Oc_xt_node* node) {
  OC_XT_ENG(nullptr, state);
  uint8_t* pg = e.P(node);
  // The page is checked before its entry count is used, so that a damaged count does not lead the
  // loop outside the page.
  if (!e.Check(pg)) {
    printf("damaged node\n");
    return;
  }
  for (int k = 0; k < Eng::Num(pg); k++) {
    if (Eng::Leaf(pg)) {
      printf("(ext=%s) ", RcrdText(state->cfg, e.Key(pg, k), e.Val(pg, k)).c_str());
    } else {
      printf("(key=%s, child=%lu) ", KeyText(state->cfg, e.Key(pg, k)).c_str(),
             static_cast<unsigned long>(e.Child(pg, k)));
    }
  }
  printf("\n");
}

int oc_xt_nd_check(Oc_xt_state* state, Oc_xt_node* node) {
  OC_XT_ENG(nullptr, state);
  return e.Check(e.P(node)) ? 1 : 0;
}
