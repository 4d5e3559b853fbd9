// Configuration, state, node page format and node primitives of the
// copy-on-write B+-tree. The page layout is drawn in vxt_node.h.
#include "kolm/btree/vxt_node.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "kolm/btree/vxt.h"
#include "kolm/platform/log.h"

namespace {

// Slot values are u16 and so are the counters.
constexpr int64_t kMaxFanout = 0xffff;

// Scratch space of the calling thread. Nothing that uses it can suspend the
// fiber (only pure key and record callbacks run meanwhile), so fibers of one
// thread never see each other's contents.
uint8_t* CompactBuffer(size_t size) {
  thread_local std::vector<uint8_t> buffer;
  // The buffer grows and is not cleared, so it still holds what an earlier call left there.
  // oc_vxt_pg_compact and ProbeValueSize share it: neither may rely on its contents once the other
  // has run, and a later, larger request may move it.
  if (buffer.size() < size) {
    buffer.resize(size);
  }
  return buffer.data();
}

std::vector<uint16_t>& SlotBuffer(size_t size) {
  thread_local std::vector<uint16_t> buffer;
  // Every caller gets the same vector, so a nested call overwrites what the outer one gathered. A
  // caller must write its slots back to the page before it calls anything that comes here too.
  buffer.resize(size);
  return buffer;
}

void ReadSlots(const uint8_t* p, int from, int n, uint16_t* out) {
  // The positions are not checked against the page; from + n must stay within its slot array.
  for (int i = 0; i < n; i++) {
    out[i] = static_cast<uint16_t>(oc_vxt_pg_slot(p, from + i));
  }
}

void WriteSlots(uint8_t* p, int from, int n, const uint16_t* in) {
  for (int i = 0; i < n; i++) {
    oc_vxt_pg_set_slot(p, from + i, in[i]);
  }
}

// Shifts slot positions [from, from + n) by `by` positions (either way).
void ShiftSlots(uint8_t* p, int from, int n, int by) {
  // memmove because source and target overlap whenever n exceeds the distance. Only slot values
  // travel; the cells they name stay where they are.
  if (n > 0) {
    memmove(oc_vxt_pg_slot_addr(p, from + by), oc_vxt_pg_slot_addr(p, from), 2 * size_t(n));
  }
}

// Puts the free run slots at positions [first, first + n) into ascending
// length order; the new runs are those at [first, first + fresh), the rest
// are already ordered.
void OrderRuns(const Oc_vxt_cfg* c, uint8_t* p, int first, int fresh, int n) {
  auto len = [&](uint16_t cell) { return oc_vxt_pg_run_len(c, p, cell); };
  // With few new runs the insertion works directly on the page. Going from the last new run to the
  // first, everything right of i is ordered already. Lengths 3, 1 | 2, 4 with fresh = 2: the 1
  // stays, then the 3 passes 1 and 2, which gives 1, 2, 3, 4.
  if (fresh <= 9) {
    // Each new run, from the last to the first, moves right past the shorter runs.
    for (int i = first + fresh - 1; i >= first; i--) {
      uint16_t v = static_cast<uint16_t>(oc_vxt_pg_slot(p, i));
      int l = len(v);
      int j = i;
      while (j + 1 < first + n && len(static_cast<uint16_t>(oc_vxt_pg_slot(p, j + 1))) < l) {
        oc_vxt_pg_set_slot(p, j, oc_vxt_pg_slot(p, j + 1));
        j++;
      }
      oc_vxt_pg_set_slot(p, j, v);
    }
    return;
  }
  std::vector<uint16_t>& runs = SlotBuffer(n);
  ReadSlots(p, first, n, runs.data());
  auto shorter = [&](uint16_t a, uint16_t b) { return len(a) < len(b); };
  // Just the new part needs sorting, as the rest is in order; the merge then joins the two ordered
  // parts.
  std::sort(runs.begin(), runs.begin() + fresh, shorter);
  std::inplace_merge(runs.begin(), runs.begin() + fresh, runs.end(), shorter);
  WriteSlots(p, first, n, runs.data());
}

}  // namespace

const char* oc_vxt_string_of_cmp_rc(int rc) {
  static const char* const kNames[] = {
      "OC_VXT_CMP_SML",
      "OC_VXT_CMP_GRT",
      "OC_VXT_CMP_EQUAL",
      "OC_VXT_CMP_COVERED",
      "OC_VXT_CMP_FULLY_COVERS",
      "OC_VXT_CMP_PART_OVERLAP_SML",
      "OC_VXT_CMP_PART_OVERLAP_GRT",
  };
  // kNames is indexed by rc itself, so its order must follow the values of the enum, and this
  // bound must name the last of them.
  if (rc < 0 || rc > OC_VXT_CMP_PART_OVERLAP_GRT) {
    Warning("sanity");
    return "OC_VXT_CMP_Invalid";
  }
  return kNames[rc];
}

TSK_ReturnStatus oc_vxt_init_config(Oc_vxt_cfg* cfg) {
  // Stays 0 on each early return; 1 is set in the last step, so a rejected configuration is never
  // marked as usable.
  cfg->initialised = 0;
  bool bad = false;
  if (cfg->key_size % 4 != 0 || cfg->rcrd_size % 4 != 0 || cfg->node_size % 4 != 0) {
    Warning("key(%u)/data(%u)/node(%lu) size are misaligned: not divisible by 4",
            static_cast<unsigned>(cfg->key_size), static_cast<unsigned>(cfg->rcrd_size),
            static_cast<unsigned long>(cfg->node_size));
  }
  if (cfg->node_size < kOcVxtNdHdrSize) {
    Warning("node size is too tmall. smaller then Oc_vxt_nd_hdr");
    bad = true;
  }
  if (cfg->node_size < kOcVxtNdHdrRootSize) {
    Warning("node size is too tmall. smaller then Oc_vxt_nd_hdr_root");
    bad = true;
  }
  cfg->leaf_cell_size = cfg->key_size + cfg->rcrd_size;
  if (cfg->leaf_cell_size < 2 || cfg->key_size <= 0 || cfg->rcrd_size < 0) {
    Warning("entry minimal size is too small.");
    bad = true;
  }
  cfg->index_entry_size = cfg->key_size + 8;
  // Leaves before the fanouts are computed: the subtraction of the header size below is unsigned
  // and would wrap for a node smaller than its header.
  if (bad) {
    return TSK_BAD_PARAM;
  }
  const uint64_t node = cfg->node_size;
  // The 2 extra bytes are the slot each entry needs besides its cell. With a 16-byte key and a
  // 16-byte record, a leaf entry costs 32 + 2 = 34 bytes and an index entry 16 + 8 + 2 = 26.
  const uint64_t cell = static_cast<uint64_t>(cfg->leaf_cell_size) + 2;
  const uint64_t entry = static_cast<uint64_t>(cfg->index_entry_size) + 2;
  int64_t leaf = static_cast<int64_t>((node - kOcVxtNdHdrSize) / cell);
  int64_t index = static_cast<int64_t>((node - kOcVxtNdHdrSize) / entry);
  // The root turns from a leaf into an index node as the tree grows and keeps one fanout for both,
  // so it takes the smaller of the two.
  int64_t root = static_cast<int64_t>(
      std::min((node - kOcVxtNdHdrRootSize) / cell, (node - kOcVxtNdHdrRootSize) / entry));
  if (cfg->root_fanout_limit > 0) {
    root = std::min<int64_t>(root, cfg->root_fanout_limit);
  }
  if (cfg->node_fanout_limit > 0) {
    leaf = std::min<int64_t>(leaf, cfg->node_fanout_limit);
    index = std::min<int64_t>(index, cfg->node_fanout_limit);
  }
  // A root split hands the root's entries to non-root nodes, and a collapse
  // hands them back, so the root may never hold more than they do.
  if (root > leaf || root > index) {
    Warning("The root-fanout cannot be larger than the node fanout");
    bad = true;
  }
  if (leaf < 5 || index < 5 || root < 5) {
    Warning("Fanout of a b-tree node cannot be smaller than 5 in any of its nodes");
    bad = true;
  }
  if (leaf > kMaxFanout || index > kMaxFanout || root > kMaxFanout) {
    Warning("Fanout of a b-tree node cannot be larger than %ld", static_cast<long>(kMaxFanout));
    bad = true;
  }
  if (bad) {
    return TSK_BAD_PARAM;
  }
  cfg->leaf_fanout = static_cast<int32_t>(leaf);
  cfg->index_fanout = static_cast<int32_t>(index);
  cfg->root_fanout = static_cast<int32_t>(root);
  cfg->min_entries = 2;
  // Five entries of this size fill at most a root leaf, so any two siblings
  // with five entries between them fit into one node.
  cfg->max_value_size = (cfg->root_fanout / 5) * cfg->leaf_cell_size - cfg->key_size;
  cfg->initialised = 1;
  return TSK_OK;
}

void oc_vxt_init_state_b(Oc_wu* /*wu*/, Oc_vxt_state* state, Oc_vxt_cfg* cfg) {
  *state = Oc_vxt_state{};
  // Must follow the assignment above, which would overwrite an initialised lock. The state keeps
  // the pointer to cfg and no copy, so cfg has to outlive it.
  oc_crt_init_rw_lock(&state->lock);
  state->cfg = cfg;
}

void oc_vxt_nd_create_root(Oc_vxt_state* state, Oc_vxt_ent* node) {
  const Oc_vxt_cfg* c = state->cfg;
  uint8_t* p = c->page_hdr(node);
  // oc_vxt_pg_init leaves the bytes between the counters and the slot array alone, so a new root
  // has to clear them here. What lies before the flags is kept.
  memset(p + kOcVxtFlagsOff, 0, c->node_size - kOcVxtFlagsOff);
  oc_vxt_pg_init(c, p, true, true, 0);
  // A new tree is one empty leaf that is also the root: level 0, height 1.
  state->height = 1;
}

// ---- Primitives ----

void oc_vxt_pg_init(const Oc_vxt_cfg* c, uint8_t* p, bool root, bool leaf, int level) {
  // The flags go in first, because the fanout and the slot offset asked for below depend on the
  // kind of page.
  p[kOcVxtFlagsOff] = static_cast<uint8_t>((root ? kOcVxtFlagRoot : 0) |
                                           (leaf ? kOcVxtFlagLeaf : 0) | level << kOcVxtLevelShift);
  memset(p + kOcVxtFlagsOff + 1, 0, kOcVxtUsedOff - kOcVxtFlagsOff - 1);
  const int f = oc_vxt_pg_fanout(c, p);
  const size_t off = oc_vxt_pg_slots_off(p);
  // Up to the end of the page: no bytes of an earlier layout stay behind.
  memset(p + off, 0, c->node_size - off);
  oc_vxt_pg_set_used(p, 0);
  // An empty leaf has a single free run of all f cells starting at cell 0. A run has no record of
  // its own: its slot names its first cell, and that cell's first two bytes hold its length.
  if (leaf) {
    oc_vxt_pg_set_runs(p, 1);
    oc_vxt_pg_set_free_cells(p, f);
    oc_vxt_pg_set_slot(p, 0, 0);
    OcVxtStore16(oc_vxt_pg_cell(c, p, 0), static_cast<uint16_t>(f));
  } else {
    oc_vxt_pg_set_runs(p, 0);
    oc_vxt_pg_set_free_cells(p, 0);
    // An index page needs no runs, as each entry takes one cell. Its slots are a permutation of
    // all f cells: the first `used` name the entries in key order, the rest name the unused cells.
    for (int i = 0; i < f; i++) {
      oc_vxt_pg_set_slot(p, i, i);
    }
  }
}

// Reserves n adjacent cells and gives them the slot at position `used`, behind the existing
// entries. The new entry counts as used before its bytes exist, so the caller must fill it before
// anything reads entry sizes. The page must have n free cells in total, though not in one run.
int oc_vxt_pg_leaf_alloc(const Oc_vxt_cfg* c, uint8_t* p, int n) {
  int used = oc_vxt_pg_used(p);
  int runs = oc_vxt_pg_runs(p);
  assert(oc_vxt_pg_free_cells(p) >= n);
  auto len_at = [&](int pos) { return oc_vxt_pg_run_len(c, p, oc_vxt_pg_slot(p, pos)); };
  int r = -1;
  // The shortest run is tried first. The runs are in ascending length order, so if it is too short
  // the search below finds the first one that is long enough, which leaves the longer runs whole.
  if (runs > 0 && len_at(used) >= n) {
    r = used;
  } else if (runs >= 2) {
    int lo = used + 1;
    int hi = used + runs;
    while (lo < hi) {
      int mid = lo + (hi - lo) / 2;
      if (len_at(mid) >= n) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    if (lo < used + runs) {
      r = lo;
    }
  }
  // Enough cells are free but no run is long enough. Compaction joins all free cells into one run;
  // the count and order of the entries stay, but cell numbers read earlier no longer hold.
  if (r < 0) {
    oc_vxt_pg_compact(c, p);
    used = oc_vxt_pg_used(p);
    runs = oc_vxt_pg_runs(p);
    assert(runs == 1 && len_at(used) >= n);
    r = used;
  }
  const int first = oc_vxt_pg_slot(p, r);
  const int len = oc_vxt_pg_run_len(c, p, first);
  // Both branches free position `used` for the new entry and keep the runs ordered behind it. An
  // exact fit overwrites slot r, so one run fewer remains.
  if (len == n) {
    // The run is used up: open position `used` by shifting the shorter runs.
    ShiftSlots(p, used, r - used, 1);
    runs--;
  } else {
    // The remainder keeps a slot and moves left past the longer runs.
    ShiftSlots(p, used, runs, 1);
    // The entry takes the front of the run and the rest becomes a shorter run with its own length.
    // Runs of 2, 5 and 9 cells with n = 4: the 5 is taken, its remainder of 1 moves left past the
    // 2, and the runs read 1, 2, 9.
    const int rest = first + n;
    const int rest_len = len - n;
    OcVxtStore16(oc_vxt_pg_cell(c, p, rest), static_cast<uint16_t>(rest_len));
    int pos = r + 1;
    while (pos > used + 1 && len_at(pos - 1) > rest_len) {
      oc_vxt_pg_set_slot(p, pos, oc_vxt_pg_slot(p, pos - 1));
      pos--;
    }
    oc_vxt_pg_set_slot(p, pos, rest);
  }
  oc_vxt_pg_set_slot(p, used, first);
  oc_vxt_pg_set_used(p, used + 1);
  oc_vxt_pg_set_runs(p, runs);
  oc_vxt_pg_set_free_cells(p, oc_vxt_pg_free_cells(p) - n);
  return first;
}

// Returns the position of the new entry, which is the last one whatever its key, so the caller
// must append in key order or rotate the slot into place. key and rec must not point into p: the
// allocation may compact the page and move its cells.
int oc_vxt_pg_leaf_append(const Oc_vxt_cfg* c, uint8_t* p, const void* key, const void* rec) {
  const int n = oc_vxt_pg_cells_of(c, key, rec);
  const int first = oc_vxt_pg_leaf_alloc(c, p, n);
  uint8_t* dst = oc_vxt_pg_cell(c, p, first);
  memcpy(dst, key, c->key_size);
  memcpy(dst + c->key_size, rec, c->RcrdValueSize(key, rec));
  return oc_vxt_pg_used(p) - 1;
}

void oc_vxt_pg_compact(const Oc_vxt_cfg* c, uint8_t* p) {
  uint8_t* old = CompactBuffer(c->node_size);
  // The whole page is copied first, since the init below clears the slots and the cells the
  // entries are read from.
  memcpy(old, p, c->node_size);
  oc_vxt_pg_init(c, p, oc_vxt_pg_is_root(old), true, oc_vxt_pg_level(old));
  const int used = oc_vxt_pg_used(old);
  for (int k = 0; k < used; k++) {
    const uint8_t* key = oc_vxt_pg_key(c, old, k);
    // Appending in slot order keeps each entry at its position, but pointers into the page go
    // stale. The rebuilt page has one run with room for all that follow, so this append does not
    // compact again and overwrite `old`.
    oc_vxt_pg_leaf_append(c, p, key, key + c->key_size);
  }
}

void oc_vxt_pg_leaf_free_range(const Oc_vxt_cfg* c, uint8_t* p, int a, int b) {
  const int k = b - a;
  if (k <= 0) {
    return;
  }
  const int used = oc_vxt_pg_used(p);
  const int runs = oc_vxt_pg_runs(p);
  std::vector<uint16_t>& freed = SlotBuffer(k);
  int cells = 0;
  for (int i = 0; i < k; i++) {
    // The size must be read before the store below, which puts the run length over the first two
    // bytes of the entry's key.
    const int n = oc_vxt_pg_entry_cells(c, p, a + i);
    const int first = oc_vxt_pg_slot(p, a + i);
    OcVxtStore16(oc_vxt_pg_cell(c, p, first), static_cast<uint16_t>(n));
    freed[i] = static_cast<uint16_t>(first);
    cells += n;
  }
  // The remaining entries close up; the freed slots become the first runs.
  ShiftSlots(p, b, used - b, -k);
  // With used = 5, a = 1 and b = 3, entries 3 and 4 move to positions 1 and 2 and the freed slots
  // go to 3 and 4, directly before the old runs. Lowering `used` to 3 then makes them runs without
  // moving those.
  WriteSlots(p, used - k, k, freed.data());
  oc_vxt_pg_set_used(p, used - k);
  oc_vxt_pg_set_runs(p, runs + k);
  oc_vxt_pg_set_free_cells(p, oc_vxt_pg_free_cells(p) + cells);
  // Needs the new lengths in the cells and the freed slots already on the page, as it may reuse
  // the buffer behind `freed`. Neighbouring runs are not joined here; oc_vxt_pg_compact does that
  // when an allocation finds no run that is long enough.
  OrderRuns(c, p, used - k, k, runs + k);
}

void oc_vxt_pg_index_remove_range(const Oc_vxt_cfg* c, uint8_t* p, int a, int b) {
  const int k = b - a;
  if (k <= 0) {
    return;
  }
  const int used = oc_vxt_pg_used(p);
  std::vector<uint16_t>& removed = SlotBuffer(k);
  ReadSlots(p, a, k, removed.data());
  ShiftSlots(p, b, used - b, -k);
  // The removed cell numbers go to the unused tail instead of being dropped. Otherwise the slots
  // would stop being a permutation, and a later insert could take a cell that is in use.
  WriteSlots(p, used - k, k, removed.data());
  oc_vxt_pg_set_used(p, used - k);
}

void oc_vxt_pg_index_insert(const Oc_vxt_cfg* c, uint8_t* p, int pos, const void* key,
                            uint64_t child) {
  const int used = oc_vxt_pg_used(p);
  assert(used < oc_vxt_pg_fanout(c, p));
  // The first unused position names a free cell. The entry is written there as the last one, and
  // only its slot is then rotated to pos, which must lie in 0..used.
  uint8_t* cell = oc_vxt_pg_cell(c, p, oc_vxt_pg_slot(p, used));
  memcpy(cell, key, c->key_size);
  OcVxtStore64(cell + c->key_size, child);
  oc_vxt_pg_set_used(p, used + 1);
  oc_vxt_pg_rotate_last_to(p, used + 1, pos);
}

void oc_vxt_pg_rotate_last_to(uint8_t* p, int used, int pos) {
  // Already in place. Otherwise, with used = 5 and pos = 1, slot 4 is kept aside, slots 1 to 3
  // move to 2 to 4, and the kept value goes to 1. The slots from `used` on, where a leaf has its
  // runs, are not touched.
  if (pos >= used - 1) {
    return;
  }
  const int v = oc_vxt_pg_slot(p, used - 1);
  ShiftSlots(p, pos, used - 1 - pos, 1);
  oc_vxt_pg_set_slot(p, pos, v);
}

// Copies entries [a, b) of src behind those of dst. dst must be another page of the same kind with
// room for them, and the moved keys must all sort after its own, or before them when to_front is
// set; no order is checked here.
void oc_vxt_pg_move(const Oc_vxt_cfg* c, uint8_t* src, int a, int b, uint8_t* dst, bool to_front,
                    bool discard_src) {
  const int old = oc_vxt_pg_used(dst);
  const bool leaf = oc_vxt_pg_is_leaf(src);
  for (int k = a; k < b; k++) {
    const uint8_t* key = oc_vxt_pg_key(c, src, k);
    if (leaf) {
      oc_vxt_pg_leaf_append(c, dst, key, key + c->key_size);
    } else {
      oc_vxt_pg_index_insert(c, dst, old + (k - a), key, OcVxtLoad64(key + c->key_size));
    }
  }
  const int moved = b - a;
  if (to_front && old > 0 && moved > 0) {
    std::vector<uint16_t>& slots = SlotBuffer(old + moved);
    ReadSlots(dst, 0, old + moved, slots.data());
    // With 3 old and 2 moved entries, slots 0 1 2 3 4 become 3 4 0 1 2, so the moved ones lead in
    // their own order. Rotating once at the end spares a shift of the slots for each entry.
    std::rotate(slots.begin(), slots.begin() + old, slots.end());
    WriteSlots(dst, 0, old + moved, slots.data());
  }
  // With discard_src the source still lists the moved entries, so both pages hold them until the
  // caller gives src up.
  if (!discard_src) {
    if (leaf) {
      oc_vxt_pg_leaf_free_range(c, src, a, b);
    } else {
      oc_vxt_pg_index_remove_range(c, src, a, b);
    }
  }
}

// Returns the number of entries that stay in the lower half, which is also the position of the
// first one in the upper half. Leaves are halved by cells, since entries differ in size.
int oc_vxt_pg_split_point(const Oc_vxt_cfg* c, const uint8_t* p) {
  const int used = oc_vxt_pg_used(p);
  if (!oc_vxt_pg_is_leaf(p)) {
    return used / 2;
  }
  const int half = std::max(0, (oc_vxt_pg_fanout(c, p) - oc_vxt_pg_free_cells(p)) / 2);
  int acc = 0;
  int k = 0;
  while (k < used && acc < half) {
    acc += oc_vxt_pg_entry_cells(c, p, k);
    k++;
  }
  // Cells alone may leave one big entry on a side; each half keeps the
  // minimum fill of a non-root node.
  if (used >= 2 * c->min_entries) {
    // Entries of 2, 2, 2, 2 and 12 cells give half = 10; the walk reaches it only at k = 5, which
    // would leave the upper half empty. The clamp to 2..3 makes it 3.
    k = std::clamp(k, int(c->min_entries), used - c->min_entries);
  }
  return k;
}

bool oc_vxt_pg_full_for_insert(const Oc_vxt_cfg* c, const uint8_t* p, const void* key,
                               const void* rec) {
  const int used = oc_vxt_pg_used(p);
  const int f = oc_vxt_pg_fanout(c, p);
  if (!oc_vxt_pg_is_leaf(p)) {
    return used >= f;
  }
  // An extent that may be cut needs room for two entries: an insert into its
  // middle leaves the older extent's two ends.
  const bool can_split = c->KeyTypeCanSplit(key);
  // With f = 10, a key that can be split is refused from 9 used entries on, any other at 10. This
  // counts slots; the test below counts cells, which run out sooner when records span several.
  if (used > f - 2 + (can_split ? 0 : 1)) {
    return true;
  }
  return oc_vxt_pg_free_cells(p) < (can_split ? 2 : 1) * oc_vxt_pg_cells_of(c, key, rec);
}

bool oc_vxt_pg_can_take(const Oc_vxt_cfg* c, const uint8_t* p, const uint8_t* from, int k) {
  if (!oc_vxt_pg_is_leaf(p)) {
    return oc_vxt_pg_used(p) < oc_vxt_pg_fanout(c, p);
  }
  // Entry k is measured on its own page `from`; the free cells of p need not be adjacent, as the
  // allocation compacts if it must.
  return oc_vxt_pg_free_cells(p) >= oc_vxt_pg_entry_cells(c, from, k);
}

int oc_vxt_pg_leaf_used_cells(const Oc_vxt_cfg* c, const uint8_t* p) {
  int cells = 0;
  for (int k = 0, used = oc_vxt_pg_used(p); k < used; k++) {
    cells += oc_vxt_pg_entry_cells(c, p, k);
  }
  return cells;
}

uint64_t oc_vxt_pg_leaf_length(const Oc_vxt_cfg* c, const uint8_t* p) {
  uint64_t total = 0;
  for (int k = 0, used = oc_vxt_pg_used(p); k < used; k++) {
    total += c->RcrdExtLength(oc_vxt_pg_key(c, p, k), oc_vxt_pg_rcrd(c, p, k));
  }
  return total;
}

// ---- Searches ----

int oc_vxt_pg_index_le(const Oc_vxt_cfg* c, const uint8_t* p, const void* key) {
  // A configuration may bring its own search, which has to give the same answers as the generic
  // one. The result is the last entry whose key is not above `key`; the lookups take a negative
  // one to mean that there is none and go down along entry 0.
  if (c->search_index_le != nullptr) {
    return c->search_index_le(c, p, key);
  }
  return OcVxtSearchIndexLe(c, p, key, c->KeyCompare);
}

int oc_vxt_pg_leaf_ge(const Oc_vxt_cfg* c, const uint8_t* p, const void* key) {
  // The lookups treat a negative result as no such entry, both here and in oc_vxt_pg_leaf_le, so a
  // search supplied by the configuration must keep to that.
  if (c->search_leaf_ge != nullptr) {
    return c->search_leaf_ge(c, p, key);
  }
  return OcVxtSearchLeafGe(c, p, key, c->RcrdCompare0);
}

int oc_vxt_pg_leaf_le(const Oc_vxt_cfg* c, const uint8_t* p, const void* key) {
  if (c->search_leaf_le != nullptr) {
    return c->search_leaf_le(c, p, key);
  }
  return OcVxtSearchLeafLe(c, p, key, c->RcrdCompare0);
}

const uint8_t* oc_vxt_pg_max_ofs(const Oc_vxt_cfg* c, const uint8_t* p, uint8_t* buf) {
  const int last = oc_vxt_pg_used(p) - 1;
  assert(last >= 0);
  // For an index page the result points into the page and buf stays unused, so it is valid just as
  // long as the page is. It is the separator of the last child, not the end of what lies below it.
  // A leaf's end is computed from its last record into buf.
  if (!oc_vxt_pg_is_leaf(p)) {
    return oc_vxt_pg_key(c, p, last);
  }
  c->RcrdEndOffset(oc_vxt_pg_key(c, p, last), oc_vxt_pg_rcrd(c, p, last), buf);
  return buf;
}

// ---- Node accessors ----

bool oc_vxt_nd_is_leaf(const Oc_vxt_state* state, Oc_vxt_ent* node) {
  return oc_vxt_pg_is_leaf(state->cfg->page_hdr(node));
}

bool oc_vxt_nd_is_root(const Oc_vxt_state* state, Oc_vxt_ent* node) {
  return oc_vxt_pg_is_root(state->cfg->page_hdr(node));
}

int oc_vxt_nd_get_level(const Oc_vxt_state* state, Oc_vxt_ent* node) {
  return oc_vxt_pg_level(state->cfg->page_hdr(node));
}

int oc_vxt_nd_num_used_entries(const Oc_vxt_state* state, Oc_vxt_ent* node) {
  return oc_vxt_pg_used(state->cfg->page_hdr(node));
}

uint64_t oc_vxt_nd_get_stamp(const Oc_vxt_state* state, Oc_vxt_ent* node) {
  return oc_vxt_pg_stamp(state->cfg->page_hdr(node));
}

uint64_t oc_vxt_nd_get_gen_num(const Oc_vxt_state* state, const Oc_vxt_ent* node) {
  return state->cfg->GetGenerationNum != nullptr ? state->cfg->GetGenerationNum(node) : 0;
}

int oc_vxt_nd_max_ent_in_node(const Oc_vxt_state* state, Oc_vxt_ent* node) {
  return oc_vxt_pg_fanout(state->cfg, state->cfg->page_hdr(node));
}

int oc_vxt_nd_get_values(const Oc_vxt_state* state, Oc_vxt_ent* node, Oc_vxt_key** keys,
                         Oc_vxt_rcrd** rcrds) {
  const Oc_vxt_cfg* c = state->cfg;
  const uint8_t* p = c->page_hdr(node);
  const int used = oc_vxt_pg_used(p);
  // The pointers lead into the page, so they hold until the node is changed or released. Both
  // arrays need room for every used entry; oc_vxt_nd_max_ent_in_node gives a sufficient size.
  for (int k = 0; k < used; k++) {
    keys[k] = oc_vxt_pg_key(c, p, k);
    rcrds[k] = oc_vxt_pg_rcrd(c, p, k);
  }
  return used;
}

uint8_t* oc_vxt_nd_get_root_attrs(const Oc_vxt_state* state, Oc_vxt_ent* node) {
  // Meaningful for a root only: its larger header keeps the attributes here, where the space for
  // slots and cells begins in other nodes.
  return state->cfg->page_hdr(node) + kOcVxtNdHdrSize;
}

bool oc_vxt_nd_is_full_for_insert(const Oc_vxt_state* state, Oc_vxt_ent* node,
                                  const Oc_vxt_key* key, const Oc_vxt_rcrd* rec) {
  return oc_vxt_pg_full_for_insert(state->cfg, state->cfg->page_hdr(node), key, rec);
}

// ---- Checks of pages that come from outside ----

namespace {

// One bit per cell of the page being checked: which cells are claimed.
class CellClaims {
 public:
  explicit CellClaims(int cells) : bits_(Bits()) {
    // The bits belong to the thread, so one object at a time may be in use on it. The word count
    // is rounded up: 65 cells take 2 words.
    bits_.assign((static_cast<size_t>(cells) + 63) / 64, 0);
  }
  // False when a cell of [first, first + n) is claimed already.
  bool Claim(int first, int n) {
    // The range must lie within the page's cells, which callers test first. After a false result
    // the cells before the clash remain claimed, so the check has to end there.
    for (int i = first; i < first + n; i++) {
      uint64_t& w = bits_[static_cast<size_t>(i) / 64];
      const uint64_t bit = uint64_t{1} << (i % 64);
      if ((w & bit) != 0) {
        return false;
      }
      w |= bit;
    }
    return true;
  }

 private:
  static std::vector<uint64_t>& Bits() {
    thread_local std::vector<uint64_t> bits;
    return bits;
  }
  std::vector<uint64_t>& bits_;
};

// The value size of the entry at `key`. The size callback may read more of a
// record than the nominal size (its length fields); near the end of the page
// it reads a copy padded with zeros instead, so that it never reads past the
// page, and the cells of the size it answers are then bounded by the page.
uint64_t ProbeValueSize(const Oc_vxt_cfg* c, const uint8_t* p, const uint8_t* key) {
  // key must lie inside the page, or the unsigned difference wraps; the caller has compared the
  // cell number with the fanout before.
  const size_t room = c->node_size - static_cast<size_t>(key - p);
  const size_t need = static_cast<size_t>(c->key_size) + static_cast<size_t>(c->max_value_size);
  if (room >= need) {
    return c->RcrdValueSize(key, key + c->key_size);
  }
  uint8_t* copy = CompactBuffer(need);
  memcpy(copy, key, room);
  memset(copy + room, 0, need - room);
  return c->RcrdValueSize(copy, copy + c->key_size);
}

}  // namespace

// Checks just the header against the place where the page was expected, without reading slots or
// entries. The codes match those of oc_vxt_pg_fault, and 15 stands for a page in the wrong place.
int oc_vxt_pg_place_fault(const Oc_vxt_cfg* c, const uint8_t* p, int want) {
  const bool leaf = oc_vxt_pg_is_leaf(p);
  const int level = oc_vxt_pg_level(p);
  // A wanted root must carry the root flag, whatever its level. A wanted level of 2 rejects a root
  // and any page of another level; kOcVxtAnyLevel accepts both.
  if (want == kOcVxtRootLevel ? !oc_vxt_pg_is_root(p)
                              : want != kOcVxtAnyLevel && (oc_vxt_pg_is_root(p) || level != want)) {
    return 15;
  }
  if (leaf != (level == 0)) {
    return 13;
  }
  const int used = oc_vxt_pg_used(p);
  if (used > oc_vxt_pg_fanout(c, p)) {
    return 3;
  }
  // An index node without entries has no child to descend to. An empty leaf is allowed, as a new
  // tree consists of one.
  if (!leaf && used == 0) {
    return 14;
  }
  return 0;
}

// Returns 0 or the code of the first fault met; `warn` affects logging only. The order matters:
// counts are bounded before slots are read, slots before cells, and sizes before keys are
// compared, so each step relies on what the earlier ones established.
int oc_vxt_pg_fault(const Oc_vxt_cfg* c, const uint8_t* p, bool warn) {
  const int used = oc_vxt_pg_used(p);
  const int f = oc_vxt_pg_fanout(c, p);
  const bool leaf = oc_vxt_pg_is_leaf(p);
  if (used > f) {
    if (warn) {
      Warning("%u: num_used_entries: %u  vs max_ent_in_node: %u\n", 3u, used, f);
    }
    return 3;
  }
  if (leaf != (oc_vxt_pg_level(p) == 0)) {
    if (warn) {
      Warning("%u: level: %u leaf: %u\n", 13u, oc_vxt_pg_level(p), leaf ? 1u : 0u);
    }
    return 13;
  }
  CellClaims claims(f);
  if (!leaf) {
    if (used == 0) {
      if (warn) {
        Warning("%u: num_used_entries: %u\n", 14u, used);
      }
      return 14;
    }
    // Every slot names a cell, each cell once: an insert takes the cell of
    // the first unused position.
    for (int k = 0; k < f; k++) {
      const int cell = oc_vxt_pg_slot(p, k);
      // The bound is tested first, because Claim does not check that a cell is within its bitmap.
      if (cell >= f || !claims.Claim(cell, 1)) {
        if (warn) {
          Warning("%u: slot %u: cell %u\n", 12u, k, cell);
        }
        return 12;
      }
    }
    for (int k = 0; k + 1 < used; k++) {
      // KeyCompare gives 1 when the first key is the smaller, so equal neighbours are a fault too.
      if (c->KeyCompare(oc_vxt_pg_key(c, p, k), oc_vxt_pg_key(c, p, k + 1)) != 1) {
        if (warn) {
          Warning("%u:\n", 10u);
        }
        return 10;
      }
    }
    return 0;
  }
  const int runs = oc_vxt_pg_runs(p);
  // Each entry and each run owns at least one cell, so together they cannot outnumber the cells;
  // this also keeps the loops below inside the slot array.
  if (used + runs > f) {
    if (warn) {
      Warning("%u: num_used_entries: %u vs %u\n", 8u, used + runs, f);
    }
    return 8;
  }
  int prev = 0;
  int free_cells = 0;
  for (int k = used; k < used + runs; k++) {
    const int cell = oc_vxt_pg_slot(p, k);
    // The length is read from the cell only if the cell exists; a bad cell number counts as length
    // 0 and is reported as 6. Lengths must not decrease, since the binary search in
    // oc_vxt_pg_leaf_alloc depends on it.
    const int len = cell < f ? oc_vxt_pg_run_len(c, p, cell) : 0;
    if (len == 0 || len < prev) {
      if (warn) {
        Warning("%u: num_slots: %u, prev_num_slots: %u\n", 6u, len, prev);
      }
      return 6;
    }
    if (cell + len > f || !claims.Claim(cell, len)) {
      if (warn) {
        Warning("%u: cells %u+%u\n", 11u, cell, len);
      }
      return 11;
    }
    prev = len;
    free_cells += len;
  }
  if (free_cells != oc_vxt_pg_free_cells(p)) {
    if (warn) {
      Warning("%u: total_free_slots: %u vs %u\n", 7u, free_cells, oc_vxt_pg_free_cells(p));
    }
    return 7;
  }
  int used_cells = 0;
  for (int k = 0; k < used; k++) {
    const int cell = oc_vxt_pg_slot(p, k);
    if (cell >= f) {
      if (warn) {
        Warning("%u: cells %u+%u\n", 11u, cell, 1u);
      }
      return 11;
    }
    // A record's size is bounded by the cells left in its page and by the
    // scratch buffers of the engine.
    const uint64_t size = ProbeValueSize(c, p, oc_vxt_pg_cell(c, p, cell));
    // Key and value are rounded up to whole cells: a 16-byte key, a 50-byte value and 32-byte
    // cells give (16 + 50 + 31) / 32 = 3. A value that is too large becomes f + 1, which fails the
    // next test from any cell and keeps a huge size out of the int.
    const int n = size <= static_cast<uint64_t>(c->max_value_size)
                      ? static_cast<int>((c->key_size + size + c->leaf_cell_size - 1) /
                                         c->leaf_cell_size)
                      : f + 1;
    if (cell + n > f || !claims.Claim(cell, n)) {
      if (warn) {
        Warning("%u: cells %u+%u\n", 11u, cell, n);
      }
      return 11;
    }
    used_cells += n;
  }
  // The claims rule out overlaps and this sum rules out gaps: each cell belongs to one entry or to
  // one free run.
  if (used_cells + free_cells != f) {
    if (warn) {
      Warning("%u: num_used_entries: %u vs %u\n", 8u, used_cells + free_cells, f);
    }
    return 8;
  }
  for (int k = 0; k + 1 < used; k++) {
    const uint8_t* a = oc_vxt_pg_key(c, p, k);
    const uint8_t* b = oc_vxt_pg_key(c, p, k + 1);
    // Anything but SML is a fault, so neighbours must neither be out of order nor overlap. This
    // comes last because the callback reads whole records, whose sizes are known to fit the page
    // by now.
    if (c->RcrdCompare(a, a + c->key_size, b, b + c->key_size) != OC_VXT_CMP_SML) {
      if (warn) {
        Warning("%u:\n", 9u);
      }
      return 9;
    }
  }
  return 0;
}
