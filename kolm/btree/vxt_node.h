// Node page format of the copy-on-write B+-tree and the node primitives every
// tree operation is built from. Functions of the page bytes and the tree's
// configuration only; the caller holds the page exclusive to change it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kolm/btree/vxt.h"
#include "kolm/storage/block_header.h"

// Node page, integers little-endian:
//
//   offset      width  field
//   0           32     block header (KOLMHeader)
//   32          8      node stamp (the header's last field)
//   40          1      flags: bit 0 root, bit 1 leaf, bits 2-7 level (0 for leaves)
//   41          3      zero
//   44          2      used entries
//   46          2      free runs (leaves; 0 in index nodes)
//   48          2      free cells (leaves; 0 in index nodes)
//   50          128    root only: root attributes, zero at creation
//   50 or 178   2 F    slot array: F u16 slots, F the node's fanout
//   then        F S    cells of S bytes (leaf cell size or index entry size)
//   then        rest   not used
//
// Index node: the slot array is a permutation of the cells; positions
// 0..used-1 are the entries in key order, each the key and the child's u64
// block number. Leaf: positions 0..used-1 name the first cell of each entry in
// key order, used..used+runs-1 the first cell of each free run by ascending
// length. An entry is the key and its record and takes ceil((key + value size)
// / S) consecutive cells; the first u16 of a free run holds its length.
constexpr size_t kOcVxtStampOff = KOLMHeader::kNodeStampOffset;
constexpr size_t kOcVxtFlagsOff = 40;
constexpr size_t kOcVxtUsedOff = 44;
constexpr size_t kOcVxtFreeRunsOff = 46;
constexpr size_t kOcVxtFreeCellsOff = 48;
constexpr size_t kOcVxtNdHdrSize = 50;
constexpr size_t kOcVxtRootAttrsSize = 128;
constexpr size_t kOcVxtNdHdrRootSize = kOcVxtNdHdrSize + kOcVxtRootAttrsSize;
constexpr uint8_t kOcVxtFlagRoot = 1;
constexpr uint8_t kOcVxtFlagLeaf = 2;
constexpr int kOcVxtLevelShift = 2;

static_assert(kOcVxtStampOff == 32);
static_assert(kOcVxtFlagsOff == KOLMHeader::kSize);
static_assert((0xff >> kOcVxtLevelShift) + 1 == kOcVxtMaxLevels);
static_assert(kOcVxtUsedOff == kOcVxtFlagsOff + 1 + 3);
static_assert(kOcVxtFreeRunsOff == kOcVxtUsedOff + sizeof(uint16_t));
static_assert(kOcVxtFreeCellsOff == kOcVxtFreeRunsOff + sizeof(uint16_t));
static_assert(kOcVxtNdHdrSize == kOcVxtFreeCellsOff + sizeof(uint16_t));
static_assert(kOcVxtNdHdrRootSize == 178);

// Little-endian fields: one move each on a little-endian host.
inline uint16_t OcVxtLoad16(const uint8_t* p) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint16_t v;
  memcpy(&v, p, sizeof(v));
  return v;
#else
  return static_cast<uint16_t>(p[0] | p[1] << 8);
#endif
}
inline void OcVxtStore16(uint8_t* p, uint16_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  memcpy(p, &v, sizeof(v));
#else
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
#endif
}
inline uint64_t OcVxtLoad64(const uint8_t* p) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return v;
#else
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) {
    v = v << 8 | p[i];
  }
  return v;
#endif
}
inline void OcVxtStore64(uint8_t* p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  memcpy(p, &v, sizeof(v));
#else
  for (int i = 0; i < 8; i++) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
#endif
}

// ---- Header fields ----

inline bool oc_vxt_pg_is_root(const uint8_t* p) { return p[kOcVxtFlagsOff] & kOcVxtFlagRoot; }
inline bool oc_vxt_pg_is_leaf(const uint8_t* p) { return p[kOcVxtFlagsOff] & kOcVxtFlagLeaf; }
inline int oc_vxt_pg_level(const uint8_t* p) { return p[kOcVxtFlagsOff] >> kOcVxtLevelShift; }
inline int oc_vxt_pg_used(const uint8_t* p) { return OcVxtLoad16(p + kOcVxtUsedOff); }
inline int oc_vxt_pg_runs(const uint8_t* p) { return OcVxtLoad16(p + kOcVxtFreeRunsOff); }
inline int oc_vxt_pg_free_cells(const uint8_t* p) { return OcVxtLoad16(p + kOcVxtFreeCellsOff); }
inline void oc_vxt_pg_set_used(uint8_t* p, int v) {
  OcVxtStore16(p + kOcVxtUsedOff, static_cast<uint16_t>(v));
}
inline void oc_vxt_pg_set_runs(uint8_t* p, int v) {
  OcVxtStore16(p + kOcVxtFreeRunsOff, static_cast<uint16_t>(v));
}
inline void oc_vxt_pg_set_free_cells(uint8_t* p, int v) {
  OcVxtStore16(p + kOcVxtFreeCellsOff, static_cast<uint16_t>(v));
}
inline uint64_t oc_vxt_pg_stamp(const uint8_t* p) { return OcVxtLoad64(p + kOcVxtStampOff); }

// ---- Geometry ----

inline int oc_vxt_pg_fanout(const Oc_vxt_cfg* c, const uint8_t* p) {
  if (oc_vxt_pg_is_root(p)) {
    return c->root_fanout;
  }
  return oc_vxt_pg_is_leaf(p) ? c->leaf_fanout : c->index_fanout;
}
inline size_t oc_vxt_pg_slots_off(const uint8_t* p) {
  return oc_vxt_pg_is_root(p) ? kOcVxtNdHdrRootSize : kOcVxtNdHdrSize;
}
inline int oc_vxt_pg_cell_size(const Oc_vxt_cfg* c, const uint8_t* p) {
  return oc_vxt_pg_is_leaf(p) ? c->leaf_cell_size : c->index_entry_size;
}
inline uint8_t* oc_vxt_pg_slot_addr(const uint8_t* p, int pos) {
  return const_cast<uint8_t*>(p) + oc_vxt_pg_slots_off(p) + 2 * static_cast<size_t>(pos);
}
inline int oc_vxt_pg_slot(const uint8_t* p, int pos) {
  return OcVxtLoad16(oc_vxt_pg_slot_addr(p, pos));
}
inline void oc_vxt_pg_set_slot(uint8_t* p, int pos, int cell) {
  OcVxtStore16(oc_vxt_pg_slot_addr(p, pos), static_cast<uint16_t>(cell));
}
inline uint8_t* oc_vxt_pg_cell(const Oc_vxt_cfg* c, const uint8_t* p, int cell) {
  return const_cast<uint8_t*>(p) + oc_vxt_pg_slots_off(p) +
         2 * static_cast<size_t>(oc_vxt_pg_fanout(c, p)) +
         static_cast<size_t>(cell) * oc_vxt_pg_cell_size(c, p);
}
// Entry k (a slot position below used).
inline uint8_t* oc_vxt_pg_key(const Oc_vxt_cfg* c, const uint8_t* p, int k) {
  return oc_vxt_pg_cell(c, p, oc_vxt_pg_slot(p, k));
}
inline uint8_t* oc_vxt_pg_rcrd(const Oc_vxt_cfg* c, const uint8_t* p, int k) {
  return oc_vxt_pg_key(c, p, k) + c->key_size;
}
inline uint64_t oc_vxt_pg_child(const Oc_vxt_cfg* c, const uint8_t* p, int k) {
  return OcVxtLoad64(oc_vxt_pg_key(c, p, k) + c->key_size);
}
inline void oc_vxt_pg_set_child(const Oc_vxt_cfg* c, uint8_t* p, int k, uint64_t block) {
  OcVxtStore64(oc_vxt_pg_key(c, p, k) + c->key_size, block);
}
// Cells of a leaf entry with this key and record.
inline int oc_vxt_pg_cells_of(const Oc_vxt_cfg* c, const void* key, const void* rec) {
  uint64_t bytes = static_cast<uint64_t>(c->key_size) + c->RcrdValueSize(key, rec);
  return static_cast<int>((bytes + c->leaf_cell_size - 1) / c->leaf_cell_size);
}
inline int oc_vxt_pg_entry_cells(const Oc_vxt_cfg* c, const uint8_t* p, int k) {
  const uint8_t* key = oc_vxt_pg_key(c, p, k);
  return oc_vxt_pg_cells_of(c, key, key + c->key_size);
}
// Length of the free run starting at `cell`.
inline int oc_vxt_pg_run_len(const Oc_vxt_cfg* c, const uint8_t* p, int cell) {
  return OcVxtLoad16(oc_vxt_pg_cell(c, p, cell));
}

// ---- Primitives ----

// Writes the flags and counters of an empty node and zeroes the page from its
// slot array on; the root attributes of a root page are kept.
void oc_vxt_pg_init(const Oc_vxt_cfg* c, uint8_t* p, bool root, bool leaf, int level);
// Allocates n consecutive cells for a new leaf entry whose slot becomes
// position used (used grows by one), compacting the leaf when no free run is
// long enough. Returns the first cell. REQUIRES: free cells >= n.
int oc_vxt_pg_leaf_alloc(const Oc_vxt_cfg* c, uint8_t* p, int n);
// oc_vxt_pg_leaf_alloc and the copy of the key and its value bytes; returns
// the new entry's position (used - 1).
int oc_vxt_pg_leaf_append(const Oc_vxt_cfg* c, uint8_t* p, const void* key, const void* rec);
// Moves the entries of the leaf together at its first cells, in key order,
// leaving one free run. Uses a buffer of the engine, not a page.
void oc_vxt_pg_compact(const Oc_vxt_cfg* c, uint8_t* p);
// Frees the leaf entries at positions [a, b); their cells become free runs.
void oc_vxt_pg_leaf_free_range(const Oc_vxt_cfg* c, uint8_t* p, int a, int b);
// Drops index entries [a, b); their cells stay in the permutation.
void oc_vxt_pg_index_remove_range(const Oc_vxt_cfg* c, uint8_t* p, int a, int b);
// Places (key, child) at position pos. REQUIRES: used < fanout.
void oc_vxt_pg_index_insert(const Oc_vxt_cfg* c, uint8_t* p, int pos, const void* key,
                            uint64_t child);
// Moves the slot at position used - 1 to position pos.
void oc_vxt_pg_rotate_last_to(uint8_t* p, int used, int pos);
// Moves entries [a, b) of src to the end of dst (to its front with `to_front`),
// then drops them from src unless `discard_src`. REQUIRES: dst has room.
void oc_vxt_pg_move(const Oc_vxt_cfg* c, uint8_t* src, int a, int b, uint8_t* dst, bool to_front,
                    bool discard_src);
// Leading entries that stay in the node when it is split.
int oc_vxt_pg_split_point(const Oc_vxt_cfg* c, const uint8_t* p);
bool oc_vxt_pg_full_for_insert(const Oc_vxt_cfg* c, const uint8_t* p, const void* key,
                               const void* rec);
// Whether the node can take entry k of `from` as one more entry.
bool oc_vxt_pg_can_take(const Oc_vxt_cfg* c, const uint8_t* p, const uint8_t* from, int k);
// Cells in use by the entries of a leaf.
int oc_vxt_pg_leaf_used_cells(const Oc_vxt_cfg* c, const uint8_t* p);
// Sum of RcrdExtLength over a leaf.
uint64_t oc_vxt_pg_leaf_length(const Oc_vxt_cfg* c, const uint8_t* p);

// ---- Checks of pages that come from outside ----

// The page's flags, counters, slots, free runs and entry sizes agree with the
// format, and its keys ascend: every primitive and search of this file then
// stays within the page. 0 when sound, else the number of the failed check;
// with `warn` each failure warns the health check's line for it.
// Checks 3 and 6-14 of the health check (the others need the tree).
int oc_vxt_pg_fault(const Oc_vxt_cfg* c, const uint8_t* p, bool warn);
// What every get checks in O(1): `want` is kOcVxtRootLevel for the tree's
// root, kOcVxtAnyLevel for a node of unknown place, else the level a child
// must have (one below its parent). 0 when sound, else the check's number.
constexpr int kOcVxtRootLevel = -1;
constexpr int kOcVxtAnyLevel = -2;
int oc_vxt_pg_place_fault(const Oc_vxt_cfg* c, const uint8_t* p, int want);

// ---- Searches (-1 when no entry qualifies) ----

// The geometry of one page, read once for a whole search: the comparisons in
// between could change the page as far as the compiler knows.
struct OcVxtPageView {
  OcVxtPageView(const Oc_vxt_cfg* c, const uint8_t* p)
      : slots(p + oc_vxt_pg_slots_off(p)),
        cells(slots + 2 * static_cast<size_t>(oc_vxt_pg_fanout(c, p))),
        cell_size(static_cast<size_t>(oc_vxt_pg_cell_size(c, p))),
        used(oc_vxt_pg_used(p)) {}
  const uint8_t* key(int k) const { return cells + OcVxtLoad16(slots + 2 * size_t(k)) * cell_size; }
  // Starts the loads of every key the next kPrefetchSteps steps of a binary search over
  // [lo, hi) may probe (the whole range once it is that small), so that their cache misses
  // overlap instead of following one another. Loads nothing but the slots. Always inlined:
  // g++ takes a function whose only effect is a prefetch for one without effects and drops
  // its calls.
  [[gnu::always_inline]] void PrefetchSteps(int lo, int hi) const {
    if (hi - lo <= kSmallRange) {
      for (int k = lo; k < hi; k++) {
        __builtin_prefetch(key(k));
      }
      return;
    }
    PrefetchLevels<kPrefetchSteps>(lo, hi);
  }

  // Steps of a binary search whose probes one PrefetchSteps covers.
  static constexpr int kPrefetchSteps = 4;
  static constexpr int kSmallRange = (1 << kPrefetchSteps) - 1;

  const uint8_t* slots;
  const uint8_t* cells;
  size_t cell_size;
  int used;

 private:
  // The probes of `levels` steps: the middle of [lo, hi), then those of either half.
  template <int levels>
  [[gnu::always_inline]] void PrefetchLevels(int lo, int hi) const {
    if constexpr (levels > 0) {
      if (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        __builtin_prefetch(key(mid));
        PrefetchLevels<levels - 1>(lo, mid);
        PrefetchLevels<levels - 1>(mid + 1, hi);
      }
    }
  }
};

// The three searches over a comparison given as a callable: `cmp(entry key,
// key)` as KeyCompare answers, `cmp0(key, entry key, entry record)` as
// RcrdCompare0 answers. The tree's typed callbacks instantiate them with their
// own comparison (Oc_vxt_cfg::search_index_le and the like).
template <typename Cmp>
int OcVxtSearchIndexLe(const Oc_vxt_cfg* c, const uint8_t* p, const void* key, Cmp cmp) {
  const OcVxtPageView v(c, p);
  int lo = 0;
  int hi = v.used;
  for (int step = 0; lo < hi; step++) {  // first entry above key
    if (step % OcVxtPageView::kPrefetchSteps == 0) {
      v.PrefetchSteps(lo, hi);
    }
    const int mid = lo + (hi - lo) / 2;
    if (cmp(v.key(mid), key) == -1) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo - 1;
}
template <typename Cmp0>
int OcVxtSearchLeafGe(const Oc_vxt_cfg* c, const uint8_t* p, const void* key, Cmp0 cmp0) {
  const OcVxtPageView v(c, p);
  const size_t ks = static_cast<size_t>(c->key_size);
  int lo = 0;
  int hi = v.used;
  for (int step = 0; lo < hi; step++) {
    if (step % OcVxtPageView::kPrefetchSteps == 0) {
      v.PrefetchSteps(lo, hi);
    }
    const int mid = lo + (hi - lo) / 2;
    const uint8_t* k = v.key(mid);
    if (cmp0(key, k, k + ks) == -1) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < v.used ? lo : -1;
}
template <typename Cmp0>
int OcVxtSearchLeafLe(const Oc_vxt_cfg* c, const uint8_t* p, const void* key, Cmp0 cmp0) {
  const OcVxtPageView v(c, p);
  const size_t ks = static_cast<size_t>(c->key_size);
  int lo = 0;
  int hi = v.used;
  for (int step = 0; lo < hi; step++) {  // first entry that key precedes
    if (step % OcVxtPageView::kPrefetchSteps == 0) {
      v.PrefetchSteps(lo, hi);
    }
    const int mid = lo + (hi - lo) / 2;
    const uint8_t* k = v.key(mid);
    if (cmp0(key, k, k + ks) == 1) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo - 1;
}

// Last index entry whose key is not above key.
int oc_vxt_pg_index_le(const Oc_vxt_cfg* c, const uint8_t* p, const void* key);
// First leaf entry containing or following key.
int oc_vxt_pg_leaf_ge(const Oc_vxt_cfg* c, const uint8_t* p, const void* key);
// Last leaf entry containing or preceding key.
int oc_vxt_pg_leaf_le(const Oc_vxt_cfg* c, const uint8_t* p, const void* key);
// For a leaf the last unit of its last entry (into buf), for an index node its
// last key. REQUIRES: used > 0; buf holds a key.
const uint8_t* oc_vxt_pg_max_ofs(const Oc_vxt_cfg* c, const uint8_t* p, uint8_t* buf);
