// The node layer and the whole-tree algorithms the two sister trees share,
// as a template over the tree's configuration record (Oc_bpt_cfg, Oc_xt_cfg:
// the same sizes and page callbacks under the same names) and a policy that
// releases a leaf value (and, for oc_tree_api.h, tells where a node ends).
// Internal to the oc_bpt_* and oc_xt_* files; the entry-point bodies the
// trees share are in oc_tree_api.h, their text outputs in oc_tree_output.h.
//
// One OcEng serves one operation. It records every node it holds; when an
// exception leaves an operation run through Run(), every recorded node is
// released before the exception goes on, so a failed callback or a damaged
// page never leaves a hold behind.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "kolm/btree/btree_glue.h"
#include "kolm/btree/oc_crt.h"
#include "kolm/btree/oc_tree.h"
#include "kolm/platform/log.h"

namespace oc_tree_internal {

inline uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}
inline void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Scratch bytes of one key or value: on the stack when small.
class ScratchBuf {
 public:
  explicit ScratchBuf(size_t n) : n_(n) {
    if (n > sizeof(local_)) heap_.resize(n);
  }
  uint8_t* data() { return n_ > sizeof(local_) ? heap_.data() : local_; }
  size_t size() const { return n_; }

 private:
  size_t n_;
  uint8_t local_[128];
  std::vector<uint8_t> heap_;
};

struct SearchResult {
  bool found;
  int pos;  // the match, else the insertion position
};

// Completes the fanouts and the minimal fill of either tree's configuration;
// every problem is warned and the record completed all the same. 1 when the
// result is usable.
template <class Cfg>
int InitConfig(Cfg* cfg, int val_size, const char* hdr, const char* root_hdr) {
  bool usable = true;
  if (cfg->key_size % 4 != 0 || val_size % 4 != 0 || cfg->node_size % 4 != 0) {
    Warning("key/data/node size are misaligned; not divisible by 4\n");
  }
  if (cfg->node_size < kOcNdHdrSize) {
    Warning("node size is too tmall. smaller then %s\n", hdr);
  }
  if (cfg->node_size < kOcNdRootHdrSize) {
    Warning("node size is too tmall. smaller then %s\n", root_hdr);
  }
  cfg->leaf_ent_size = cfg->key_size + val_size;
  cfg->index_ent_size = cfg->key_size + 8;
  if (cfg->key_size <= 0 || val_size < 0) {
    Warning("key and data sizes must be positive\n");
    cfg->leaf_fanout = cfg->index_fanout = cfg->root_fanout = 0;
    return 0;
  }
  const int body = cfg->node_size - kOcNdHdrSize;
  const int root_body = cfg->node_size - kOcNdRootHdrSize;
  cfg->leaf_fanout = body > 0 ? body / cfg->leaf_ent_size : 0;
  cfg->index_fanout = body > 0 ? body / cfg->index_ent_size : 0;
  cfg->root_fanout =
      root_body > 0 ? std::min(root_body / cfg->leaf_ent_size, root_body / cfg->index_ent_size) : 0;
  if (cfg->cfg_root_fanout > cfg->cfg_non_root_fanout) {
    Warning("The root-fanout cannot be larger than the node fanout\n");
  }
  if (cfg->cfg_root_fanout > 0) cfg->root_fanout = std::min(cfg->root_fanout, cfg->cfg_root_fanout);
  if (cfg->cfg_non_root_fanout > 0) {
    cfg->leaf_fanout = std::min(cfg->leaf_fanout, cfg->cfg_non_root_fanout);
    cfg->index_fanout = std::min(cfg->index_fanout, cfg->cfg_non_root_fanout);
  }
  cfg->leaf_fanout = std::min(cfg->leaf_fanout, kOcNdMaxEnt);
  cfg->index_fanout = std::min(cfg->index_fanout, kOcNdMaxEnt);
  cfg->root_fanout = std::min(cfg->root_fanout, kOcNdMaxEnt);
  const int least = std::min({cfg->leaf_fanout, cfg->index_fanout, cfg->root_fanout});
  if (least < 5) {
    Warning("Fanout of a b-tree node cannot be smaller than 5 in any of its nodes\n");
    usable = false;
  }
  if (cfg->min_num_ent == 0) {
    cfg->min_num_ent =
        std::min({cfg->leaf_fanout / 3, cfg->index_fanout / 3, cfg->root_fanout / 3});
    if (cfg->min_num_ent < 2) {
      cfg->min_num_ent = std::min(
          {(cfg->leaf_fanout - 1) / 2, (cfg->index_fanout - 1) / 2, (cfg->root_fanout - 1) / 2});
      if (cfg->min_num_ent < 2) {
        Warning("The minimal number of entries cannot be smaller than 2\n");
        usable = false;
      }
    }
  }
  if (2 * cfg->min_num_ent + 1 > least) {
    Warning("The number of entries in a node is not (even) between b and 2b+1\n");
    usable = false;
  }
  cfg->initialized = 1;
  return usable ? 1 : 0;
}

template <class Cfg, class Policy>
class OcEng {
 public:
  using Node = KOLMBlockCacheEntOpaque;
  static constexpr int kMaxHeld = 2 * kOcMaxDepth + 8;

  OcEng(Oc_wu* wu, Cfg* cfg) : wu_(wu), c_(cfg) {}
  OcEng(const OcEng&) = delete;
  OcEng& operator=(const OcEng&) = delete;

  Cfg* cfg() const { return c_; }
  Oc_wu* wu() const { return wu_; }
  int held() const { return nheld_; }

  template <class F>
  auto Run(F&& fn) -> decltype(fn()) {
    try {
      return fn();
    } catch (...) {
      ReleaseAll();
      throw;
    }
  }

  [[noreturn]] void Corrupt(const char* what, uint64_t addr) {
    Warning("OC_TREE: damaged node %lu: %s\n", static_cast<unsigned long>(addr), what);
    throw KOLMBackendException(kOcNodeCorrupt);
  }

  // ---- Page access ----

  uint8_t* P(Node* n) const {
    return c_->page_data != nullptr ? c_->page_data(n) : Oc_page_data(n);
  }
  uint64_t A(const Node* n) const {
    return c_->node_addr != nullptr ? c_->node_addr(n) : get_node_addr(n);
  }

  static bool Leaf(const uint8_t* pg) { return (pg[kOcNdFlagsOff] & kOcNdFlagLeaf) != 0; }
  static bool Root(const uint8_t* pg) { return (pg[kOcNdFlagsOff] & kOcNdFlagRoot) != 0; }
  static int Num(const uint8_t* pg) { return static_cast<int32_t>(Le32(pg + kOcNdNumOff)); }
  static void SetNum(uint8_t* pg, int n) { PutLe32(pg + kOcNdNumOff, static_cast<uint32_t>(n)); }
  static uint8_t* Map(uint8_t* pg) { return pg + kOcNdMapOff; }
  static const uint8_t* Map(const uint8_t* pg) { return pg + kOcNdMapOff; }

  int KeySize() const { return c_->key_size; }
  int ValSize() const { return c_->leaf_ent_size - c_->key_size; }
  int EntSize(const uint8_t* pg) const { return Leaf(pg) ? c_->leaf_ent_size : c_->index_ent_size; }
  int PayloadSize(const uint8_t* pg) const { return EntSize(pg) - c_->key_size; }
  static int Base(const uint8_t* pg) { return Root(pg) ? kOcNdRootHdrSize : kOcNdHdrSize; }
  int CapFor(int base, int ent) const {
    if (ent <= 0 || c_->node_size <= base) return 0;
    return std::min(kOcNdMaxEnt, (c_->node_size - base) / ent);
  }
  int Cap(const uint8_t* pg) const { return CapFor(Base(pg), EntSize(pg)); }
  uint8_t* Ent(uint8_t* pg, int k) const { return pg + Base(pg) + Map(pg)[k] * EntSize(pg); }
  uint8_t* Key(uint8_t* pg, int k) const { return Ent(pg, k); }
  uint8_t* Val(uint8_t* pg, int k) const { return Ent(pg, k) + c_->key_size; }
  uint64_t Child(uint8_t* pg, int k) const { return Le64(Ent(pg, k) + c_->key_size); }
  void SetChild(uint8_t* pg, int k, uint64_t a) const { PutLe64(Ent(pg, k) + c_->key_size, a); }
  int Fanout(const uint8_t* pg) const {
    const int f = Root(pg) ? c_->root_fanout : Leaf(pg) ? c_->leaf_fanout : c_->index_fanout;
    return std::min(f, Cap(pg));
  }
  bool Full(const uint8_t* pg) const { return Num(pg) >= Fanout(pg); }
  int Cmp(const void* a, const void* b) const { return c_->key_compare(a, b); }

  // The checks that keep every later access of the page inside it: the
  // used slots lie in the page; for a page about to change (`full`) the
  // first `cap` positions of the map must also be a permutation, since an
  // insert takes the free slot at position n and must not reuse a used one.
  bool Check(const uint8_t* pg, bool full = true) const {
    if ((pg[kOcNdFlagsOff] & ~(kOcNdFlagRoot | kOcNdFlagLeaf)) != 0) return false;
    const int cap = Cap(pg);
    const int n = Num(pg);
    if (cap <= 0 || n < 0 || n > cap) return false;
    const uint8_t* map = Map(pg);
    if (!full) {
      for (int k = 0; k < n; k++) {
        if (map[k] >= cap) return false;
      }
      return true;
    }
    bool seen[kOcNdMaxEnt] = {};
    for (int k = 0; k < cap; k++) {
      if (map[k] >= cap || seen[map[k]]) return false;
      seen[map[k]] = true;
    }
    return true;
  }

  // Header, slot map identity, no entries; the root attributes stay.
  void Reinit(uint8_t* pg, uint8_t flags) const {
    memset(pg + kOcNdFlagsOff, 0, kOcNdHdrSize - kOcNdFlagsOff);
    pg[kOcNdFlagsOff] = flags;
    for (int k = 0; k < kOcNdMaxEnt; k++) Map(pg)[k] = static_cast<uint8_t>(k);
  }
  void InitEmptyRoot(uint8_t* pg) const {
    memset(pg + kOcNdFlagsOff, 0, static_cast<size_t>(c_->node_size) - kOcNdFlagsOff);
    Reinit(pg, kOcNdFlagRoot | kOcNdFlagLeaf);
  }

  void InsertAt(uint8_t* pg, int k, const void* key, const void* payload) const {
    const int n = Num(pg);
    uint8_t* map = Map(pg);
    const uint8_t slot = map[n];
    uint8_t* e = pg + Base(pg) + slot * EntSize(pg);
    memmove(e, key, static_cast<size_t>(c_->key_size));
    memmove(e + c_->key_size, payload, static_cast<size_t>(PayloadSize(pg)));
    memmove(map + k + 1, map + k, static_cast<size_t>(n - k));
    map[k] = slot;
    SetNum(pg, n + 1);
  }
  void InsertChild(uint8_t* pg, int k, const void* key, uint64_t addr) const {
    uint8_t a[8];
    PutLe64(a, addr);
    InsertAt(pg, k, key, a);
  }
  void RemoveAt(uint8_t* pg, int k) const {
    const int n = Num(pg);
    uint8_t* map = Map(pg);
    const uint8_t slot = map[k];
    memmove(map + k, map + k + 1, static_cast<size_t>(n - 1 - k));
    map[n - 1] = slot;
    SetNum(pg, n - 1);
  }
  // Copies entry k of src to position d of dst (nodes of one kind).
  void CopyEnt(uint8_t* dst, int d, uint8_t* src, int k) const {
    InsertAt(dst, d, Key(src, k), Key(src, k) + c_->key_size);
  }

  // Binary search of the node's entries by where(k): 0 the sought entry is
  // entry k, 1 it lies before it, -1 after it.
  template <class Where>
  SearchResult SearchBy(uint8_t* pg, const Where& where) const {
    int lo = 0;
    int hi = Num(pg);
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      const int c = where(mid);
      if (c == 0) return {true, mid};
      if (c == 1) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return {false, lo};
  }
  SearchResult Search(uint8_t* pg, const void* key) const {
    return SearchBy(pg, [&](int k) { return Cmp(key, Key(pg, k)); });
  }
  int Ge(uint8_t* pg, const void* key) const {
    const SearchResult s = Search(pg, key);
    return s.pos < Num(pg) ? s.pos : -1;
  }
  int Le(uint8_t* pg, const void* key) const {
    const SearchResult s = Search(pg, key);
    return s.found ? s.pos : s.pos - 1;
  }
  int Gt(uint8_t* pg, const void* key) const {
    const SearchResult s = Search(pg, key);
    const int p = s.found ? s.pos + 1 : s.pos;
    return p < Num(pg) ? p : -1;
  }

  // ---- Holds ----

  Node* Track(Node* n) {
    if (n == nullptr) {
      throw KOLMBackendException(TSK_FAILURE);
    }
    if (nheld_ == kMaxHeld) {
      c_->node_release(wu_, n);
      Corrupt("too many nodes held (links loop)", 0);
    }
    held_[nheld_++] = n;
    return n;
  }
  void Untrack(Node* n) {
    for (int i = nheld_ - 1; i >= 0; i--) {
      if (held_[i] == n) {
        held_[i] = held_[--nheld_];
        return;
      }
    }
  }
  void Retrack(Node* old, Node* now) {
    for (int i = nheld_ - 1; i >= 0; i--) {
      if (held_[i] == old) {
        held_[i] = now;
        return;
      }
    }
  }
  void Release(Node* n) {
    Untrack(n);
    c_->node_release(wu_, n);
  }
  void ReleaseAll() {
    while (nheld_ > 0) {
      c_->node_release(wu_, held_[--nheld_]);
    }
  }
  // A child that names a node this operation already holds would wait for
  // itself: a link loop.
  void CheckNotHeld(uint64_t addr) {
    for (int i = 0; i < nheld_; i++) {
      if (A(held_[i]) == addr) Corrupt("links back to a node on its path", addr);
    }
  }
  void Verify(Node* n, uint64_t addr, bool root, bool full = true) {
    const uint8_t* pg = P(n);
    if (!Check(pg, full)) Corrupt("bad entry count or slot map", addr);
    if (Root(pg) != root) Corrupt(root ? "root without the root flag" : "inner root flag", addr);
    if (!Leaf(pg) && Num(pg) == 0) Corrupt("index node without entries", addr);
  }
  Node* GetSl(uint64_t addr, bool root) {
    CheckNotHeld(addr);
    Node* n = Track(c_->node_get_sl(wu_, addr));
    Verify(n, addr, root, false);
    return n;
  }
  Node* GetXl(uint64_t addr, bool root) {
    CheckNotHeld(addr);
    Node* n = Track(c_->node_get_xl(wu_, addr));
    Verify(n, addr, root);
    return n;
  }
  int RefCount(uint64_t addr) {
    return c_->fs_get_refcount != nullptr ? c_->fs_get_refcount(wu_, addr) : 1;
  }
  Node* Alloc() {
    Node* n = Track(c_->node_alloc(wu_));
    MarkDirty(&n, false);
    return n;
  }
  void MarkDirty(Node** n, bool shared) {
    Node* old = *n;
    c_->node_mark_dirty(wu_, n, shared ? 1 : 0);
    if (*n != old) Retrack(old, *n);
  }
  void Dealloc(Node* n) {
    const uint64_t addr = A(n);
    Release(n);
    c_->node_dealloc(wu_, addr);
  }

  // The node at `addr` held exclusive, dirty and private; a shared one is
  // copied (an index node's children first gain the copy's reference) and
  // the parent's entry `pos` repointed.
  Node* GetForWrite(uint8_t* parent, int pos, uint64_t addr, bool root) {
    Node* n = GetXl(addr, root);
    const bool shared = RefCount(addr) > 1;
    if (shared && !Leaf(P(n))) {
      uint8_t* pg = P(n);
      for (int k = 0; k < Num(pg); k++) c_->fs_inc_refcount(wu_, Child(pg, k));
    }
    MarkDirty(&n, shared);
    if (shared) Verify(n, A(n), root);
    if (parent != nullptr && A(n) != addr) SetChild(parent, pos, A(n));
    return n;
  }
  Node* GetRootForWrite(uint64_t* root_addr) {
    Node* r = GetForWrite(nullptr, 0, *root_addr, true);
    *root_addr = A(r);
    return r;
  }

  // ---- Node changes ----

  Node* Split(Node* node) {
    uint8_t* pg = P(node);
    Node* right = Alloc();
    uint8_t* rp = P(right);
    memcpy(rp + kOcNdFlagsOff, pg + kOcNdFlagsOff,
           static_cast<size_t>(c_->node_size) - kOcNdFlagsOff);
    const int n = Num(pg);
    const int h = n / 2;
    const int cap = Cap(pg);
    SetNum(pg, h);
    std::rotate(Map(rp), Map(rp) + h, Map(rp) + cap);
    SetNum(rp, n - h);
    return right;
  }

  void SplitRoot(Node* root) {
    uint8_t* rp = P(root);
    Node* low = Alloc();
    uint8_t* lp = P(low);
    memcpy(lp + kOcNdFlagsOff, rp + kOcNdFlagsOff, kOcNdHdrSize - kOcNdFlagsOff);
    lp[kOcNdFlagsOff] &= static_cast<uint8_t>(~kOcNdFlagRoot);
    memcpy(lp + kOcNdHdrSize, rp + kOcNdRootHdrSize,
           static_cast<size_t>(c_->node_size) - kOcNdRootHdrSize);
    Node* high = Split(low);
    Reinit(rp, kOcNdFlagRoot);
    InsertChild(rp, 0, Key(lp, 0), A(low));
    InsertChild(rp, 1, Key(P(high), 0), A(high));
    Release(low);
    Release(high);
  }

  // Entry k names `left`; the right half follows with its first key.
  void IndexReplaceW2(uint8_t* pg, int k, Node* left, Node* right) {
    SetChild(pg, k, A(left));
    InsertChild(pg, k + 1, Key(P(right), 0), A(right));
  }

  // Moves t = (nb - b + 1) / 2 entries (at least `min_after` in `node`
  // afterwards when given) from the neighbour.
  void Rebalance(Node* node, Node* nb, bool from_left, int min_after) {
    uint8_t* np = P(node);
    uint8_t* bp = P(nb);
    const int b = c_->min_num_ent;
    int t = (Num(bp) - b + 1) / 2;
    if (Num(np) + t < min_after) t = min_after - Num(np);
    t = std::max(1, std::min(t, Num(bp) - 1));
    t = std::min(t, Fanout(np) - Num(np));
    for (int i = 0; i < t; i++) {
      if (from_left) {
        CopyEnt(np, 0, bp, Num(bp) - 1);
        RemoveAt(bp, Num(bp) - 1);
      } else {
        CopyEnt(np, Num(np), bp, 0);
        RemoveAt(bp, 0);
      }
    }
  }

  // Every entry of src into dst (before dst's when src lies left).
  void MoveAll(Node* dst, Node* src, bool src_left) {
    uint8_t* dp = P(dst);
    uint8_t* sp = P(src);
    const int n = Num(sp);
    for (int k = 0; k < n; k++) {
      CopyEnt(dp, src_left ? k : Num(dp), sp, k);
    }
    SetNum(sp, 0);
  }

  // The root takes the child's kind and entries; false when they do not fit.
  bool CopyIntoRoot(Node* root, Node* child) {
    uint8_t* rp = P(root);
    uint8_t* cp = P(child);
    const bool leaf = Leaf(cp);
    const int cap = CapFor(kOcNdRootHdrSize, leaf ? c_->leaf_ent_size : c_->index_ent_size);
    const int fan = std::min(cap, c_->root_fanout);
    if (Num(cp) > fan) return false;
    Reinit(rp, static_cast<uint8_t>(kOcNdFlagRoot | (leaf ? kOcNdFlagLeaf : 0)));
    for (int k = 0; k < Num(cp); k++) CopyEnt(rp, k, cp, k);
    Dealloc(child);
    return true;
  }

  // ---- Whole-tree algorithms over start keys ----

  // 1 when the key was there (its old value released).
  int LeafPut(Node* leaf, const void* key, const void* val, bool release = true) {
    uint8_t* pg = P(leaf);
    const SearchResult s = Search(pg, key);
    if (s.found) {
      if (release) Policy::Release(wu_, c_, Key(pg, s.pos), Val(pg, s.pos));
      memmove(Val(pg, s.pos), val, static_cast<size_t>(ValSize()));
      return 1;
    }
    InsertAt(pg, s.pos, key, val);
    return 0;
  }

  int LeafDel(Node* leaf, const void* key, bool release = true) {
    uint8_t* pg = P(leaf);
    const SearchResult s = Search(pg, key);
    if (!s.found) return 0;
    if (release) Policy::Release(wu_, c_, Key(pg, s.pos), Val(pg, s.pos));
    RemoveAt(pg, s.pos);
    return 1;
  }

  // The top-down descent of a change at `key`: the root split when full,
  // index keys lowered to the key on its path, full children split before
  // they are entered. At the leaf, at_leaf(leaf, bound) makes the change; the
  // bound is the exclusive upper end of the leaf's key range (the next index
  // key on the path; null when none). Returns what at_leaf returns.
  template <class AtLeaf>
  int Descend(uint64_t* root_addr, const void* key, AtLeaf&& at_leaf) {
    ScratchBuf bound(static_cast<size_t>(KeySize()));
    bool bounded = false;
    Node* node = GetRootForWrite(root_addr);
    if (Full(P(node))) SplitRoot(node);
    if (Leaf(P(node))) {
      const int r = at_leaf(node, static_cast<const uint8_t*>(nullptr));
      Release(node);
      return r;
    }
    for (int depth = 1;; depth++) {
      if (depth > kOcMaxDepth) Corrupt("deeper than any tree", A(node));
      uint8_t* np = P(node);
      if (Cmp(key, Key(np, 0)) == 1) memmove(Key(np, 0), key, static_cast<size_t>(KeySize()));
      int pos = Le(np, key);
      Node* child = GetForWrite(np, pos, Child(np, pos), false);
      if (Full(P(child))) {
        Node* right = Split(child);
        IndexReplaceW2(np, pos, child, right);
        if (Cmp(key, Key(P(right), 0)) != 1) {
          Release(child);
          child = right;
          pos++;
        } else {
          Release(right);
        }
      }
      if (pos + 1 < Num(np)) {
        memcpy(bound.data(), Key(np, pos + 1), bound.size());
        bounded = true;
      }
      if (Leaf(P(child))) {
        const int r = at_leaf(child, bounded ? static_cast<const uint8_t*>(bound.data()) : nullptr);
        Release(child);
        Release(node);
        return r;
      }
      Release(node);
      node = child;
    }
  }

  struct NoChop {
    void operator()(uint8_t*, const uint8_t*) const {}
  };

  // Puts (key, val); 1 when the key was there. `chop(val, bound)` runs at the
  // leaf before the value is placed, so that an extent can be cut to what the
  // leaf's key range may hold.
  template <class Chop = NoChop>
  int Insert(uint64_t* root_addr, const void* key, const void* val, bool release = true,
             Chop&& chop = Chop()) {
    ScratchBuf work(static_cast<size_t>(ValSize()));
    memcpy(work.data(), val, work.size());
    return Descend(root_addr, key, [&](Node* leaf, const uint8_t* bound) {
      chop(work.data(), bound);
      return LeafPut(leaf, key, work.data(), release);
    });
  }

  // Puts the leading entries of sorted arrays that belong to the leaf of the
  // first key, in one descent, until the leaf is full; returns how many it
  // took (at least one) and adds the keys that were there to *existed.
  int InsertBatch(uint64_t* root_addr, int count, const uint8_t* keys, const uint8_t* vals,
                  int* existed) {
    const size_t ks = static_cast<size_t>(KeySize());
    const size_t vs = static_cast<size_t>(ValSize());
    return Descend(root_addr, keys, [&](Node* leaf, const uint8_t* bound) {
      uint8_t* pg = P(leaf);
      int done = 0;
      while (done < count) {
        const uint8_t* k = keys + done * ks;
        if (done > 0 && bound != nullptr && Cmp(k, bound) != 1) break;
        if (done > 0 && !Search(pg, k).found && Full(pg)) break;
        *existed += LeafPut(leaf, k, vals + done * vs);
        done++;
      }
      return done;
    });
  }

  int Lookup(uint64_t root_addr, const void* key, void* val) {
    Node* node = GetSl(root_addr, true);
    for (int depth = 1; !Leaf(P(node)); depth++) {
      if (depth > kOcMaxDepth) Corrupt("deeper than any tree", A(node));
      uint8_t* np = P(node);
      const int pos = Le(np, key);
      if (pos < 0) {
        Release(node);
        return 0;
      }
      Node* child = GetSl(Child(np, pos), false);
      Release(node);
      node = child;
    }
    uint8_t* pg = P(node);
    const SearchResult s = Search(pg, key);
    if (s.found && val != nullptr) memcpy(val, Val(pg, s.pos), static_cast<size_t>(ValSize()));
    Release(node);
    return s.found ? 1 : 0;
  }

  // Fixes a child with b entries or fewer against its neighbours; *pos
  // follows the child when it merged into its left neighbour's place.
  Node* Fix(Node* node, int* pos, Node* child) {
    uint8_t* np = P(node);
    const int b = c_->min_num_ent;
    const int n = Num(np);
    const int p = *pos;
    Node* left = p > 0 ? GetForWrite(np, p - 1, Child(np, p - 1), false) : nullptr;
    if (left != nullptr && Num(P(left)) > b + 1) {
      Rebalance(child, left, true, 0);
      memmove(Key(np, p), Key(P(child), 0), static_cast<size_t>(KeySize()));
      Release(left);
      return child;
    }
    Node* right = p + 1 < n ? GetForWrite(np, p + 1, Child(np, p + 1), false) : nullptr;
    if (right != nullptr && Num(P(right)) > b + 1) {
      Rebalance(child, right, false, 0);
      memmove(Key(np, p + 1), Key(P(right), 0), static_cast<size_t>(KeySize()));
      if (left != nullptr) Release(left);
      Release(right);
      return child;
    }
    if (left != nullptr) {
      // The left neighbour's entry keeps its key and now names the child.
      MoveAll(child, left, true);
      SetChild(np, p - 1, A(child));
      RemoveAt(np, p);
      *pos = p - 1;
      Dealloc(left);
      if (right != nullptr) Release(right);
      return child;
    }
    if (right != nullptr) {
      MoveAll(child, right, false);
      RemoveAt(np, p + 1);
      Dealloc(right);
    }
    return child;
  }

  int Remove(uint64_t* root_addr, const void* key, bool release = true) {
    Node* node = GetRootForWrite(root_addr);
    for (int depth = 1;; depth++) {
      if (depth > kOcMaxDepth) Corrupt("deeper than any tree", A(node));
      uint8_t* np = P(node);
      if (Leaf(np)) {
        const int r = LeafDel(node, key, release);
        Release(node);
        return r;
      }
      int pos = Le(np, key);
      if (pos < 0) {
        Release(node);
        return 0;
      }
      Node* child = GetForWrite(np, pos, Child(np, pos), false);
      if (Num(P(child)) <= c_->min_num_ent) {
        child = Fix(node, &pos, child);
        if (Root(np) && Num(np) == 1 && CopyIntoRoot(node, child)) {
          continue;  // the tree lost a level; look at the root again
        }
      }
      if (Leaf(P(child))) {
        const int r = LeafDel(child, key, release);
        Release(child);
        Release(node);
        return r;
      }
      Release(node);
      node = child;
    }
  }

  // The entry with the greatest key at or below `key`: copied out, true.
  bool FindLe(Node* node, const void* key, void* key_out, void* val_out, int depth) {
    if (depth == 1) find_budget_ = 4 * kOcMaxDepth;
    // A sound tree steps back at most once per level.
    if (depth > kOcMaxDepth || --find_budget_ < 0) Corrupt("deeper than any tree", A(node));
    uint8_t* pg = P(node);
    const int pos = Le(pg, key);
    if (Leaf(pg)) {
      if (pos < 0) return false;
      memcpy(key_out, Key(pg, pos), static_cast<size_t>(KeySize()));
      memcpy(val_out, Val(pg, pos), static_cast<size_t>(ValSize()));
      return true;
    }
    // Index keys are lower bounds: the child may hold only greater keys, and
    // the answer is then its left neighbour's greatest.
    for (int p = pos; p >= 0 && p >= pos - 1; p--) {
      Node* child = GetSl(Child(pg, p), false);
      const bool found = FindLe(child, key, key_out, val_out, depth + 1);
      Release(child);
      if (found) return true;
    }
    return false;
  }

  // ---- Range lookup ----

  struct RangeOut {
    const void* lo;
    const void* hi;
    int max;
    uint8_t* keys;
    uint8_t* vals;
    int count;
    bool done;
    long budget;
  };

  void VisitRange(Node* node, RangeOut* out, int depth) {
    // Leaves other than the two at the ends give at least two results each.
    if (depth > kOcMaxDepth || --out->budget < 0) Corrupt("deeper than any tree", A(node));
    uint8_t* pg = P(node);
    if (Leaf(pg)) {
      for (int k = std::max(0, Search(pg, out->lo).pos); k < Num(pg); k++) {
        if (Cmp(Key(pg, k), out->hi) == -1 || out->count >= out->max) {
          out->done = true;
          return;
        }
        memcpy(out->keys + out->count * KeySize(), Key(pg, k), static_cast<size_t>(KeySize()));
        if (out->vals != nullptr) {
          memcpy(out->vals + out->count * ValSize(), Val(pg, k), static_cast<size_t>(ValSize()));
        }
        out->count++;
      }
      return;
    }
    const int first = std::max(0, Le(pg, out->lo));
    for (int k = first; k < Num(pg) && !out->done; k++) {
      if (k > first && Cmp(Key(pg, k), out->hi) == -1) {
        out->done = true;
        return;
      }
      Node* child = GetSl(Child(pg, k), false);
      VisitRange(child, out, depth + 1);
      Release(child);
    }
  }

  int LookupRange(uint64_t root_addr, const void* lo, const void* hi, int max, uint8_t* keys,
                  uint8_t* vals) {
    if (max <= 0 || Cmp(lo, hi) == -1) return 0;
    RangeOut out{lo, hi, max, keys, vals, 0, false, (long{max} + 4) * kOcMaxDepth};
    Node* root = GetSl(root_addr, true);
    VisitRange(root, &out, 1);
    Release(root);
    return out.count;
  }

  // The smallest (or, with `last`, the greatest) key of the tree into out;
  // false when the tree is empty.
  bool EdgeKey(uint64_t root_addr, bool last, void* out, void* val_out = nullptr) {
    Node* node = GetSl(root_addr, true);
    for (int depth = 1; !Leaf(P(node)); depth++) {
      if (depth > kOcMaxDepth) Corrupt("deeper than any tree", A(node));
      uint8_t* pg = P(node);
      Node* child = GetSl(Child(pg, last ? Num(pg) - 1 : 0), false);
      Release(node);
      node = child;
    }
    uint8_t* pg = P(node);
    const int n = Num(pg);
    if (n > 0) {
      memcpy(out, Key(pg, last ? n - 1 : 0), static_cast<size_t>(KeySize()));
      if (val_out != nullptr)
        memcpy(val_out, Val(pg, last ? n - 1 : 0), static_cast<size_t>(ValSize()));
    }
    Release(node);
    return n > 0;
  }

  // The sum of weigh(key, value) over the leaf entries of the tree.
  template <class Weigh>
  uint64_t SumEntries(uint64_t root_addr, Weigh&& weigh) {
    uint64_t n = 0;
    std::unordered_set<uint64_t> seen;
    Node* root = GetSl(root_addr, true);
    Walk(root, 1, &seen, [&](Node* node, int) {
      uint8_t* pg = P(node);
      if (!Leaf(pg)) return;
      for (int k = 0; k < Num(pg); k++) n += weigh(Key(pg, k), Val(pg, k));
    });
    Release(root);
    return n;
  }

  // Every entry goes; the root stays, an empty leaf at its address. Shared
  // subtrees only lose this tree's reference and are not copied.
  void EmptyTree(uint64_t* root_addr) {
    Node* root = GetRootForWrite(root_addr);
    uint8_t* rp = P(root);
    std::unordered_set<uint64_t> seen;
    seen.insert(A(root));
    for (int k = 0; k < Num(rp); k++) {
      if (Leaf(rp)) {
        Policy::Release(wu_, c_, Key(rp, k), Val(rp, k));
      } else {
        Node* child = GetSl(Child(rp, k), false);
        DeleteSubtree(child, 2, &seen);
      }
    }
    Reinit(rp, kOcNdFlagRoot | kOcNdFlagLeaf);
    Release(root);
  }

  // ---- Deletion ----

  void DeleteSubtree(Node* node, int depth, std::unordered_set<uint64_t>* seen) {
    const uint64_t addr = A(node);
    if (depth > kOcMaxDepth) Corrupt("deeper than any tree", addr);
    if (!seen->insert(addr).second) Corrupt("reached twice", addr);
    const int refs = RefCount(addr);
    uint8_t* pg = P(node);
    if (refs <= 1) {
      if (!Leaf(pg)) {
        for (int k = 0; k < Num(pg); k++) {
          Node* child = GetSl(Child(pg, k), false);
          DeleteSubtree(child, depth + 1, seen);
        }
      } else {
        for (int k = 0; k < Num(pg); k++) Policy::Release(wu_, c_, Key(pg, k), Val(pg, k));
      }
    }
    Dealloc(node);
  }

  void DeleteTree(uint64_t root_addr) {
    std::unordered_set<uint64_t> seen;
    Node* root = GetXl(root_addr, true);
    DeleteSubtree(root, 1, &seen);
  }

  // Every node of the tree once, parents first; `fn` may not keep the node.
  template <class F>
  void Walk(Node* node, int depth, std::unordered_set<uint64_t>* seen, F&& fn) {
    const uint64_t addr = A(node);
    if (depth > kOcMaxDepth) Corrupt("deeper than any tree", addr);
    if (!seen->insert(addr).second) Corrupt("reached twice", addr);
    fn(node, depth);
    uint8_t* pg = P(node);
    if (!Leaf(pg)) {
      for (int k = 0; k < Num(pg); k++) {
        Node* child = GetSl(Child(pg, k), false);
        Walk(child, depth + 1, seen, fn);
        Release(child);
      }
    }
  }

 private:
  Oc_wu* wu_;
  Cfg* c_;
  Node* held_[kMaxHeld];
  int nheld_ = 0;
  int find_budget_ = 0;
};

}  // namespace oc_tree_internal
