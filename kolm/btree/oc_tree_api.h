// The bodies of the entry points the two sister trees share, as one class
// template over the tree's configuration record and policy (those of its
// engine, oc_tree_eng.h) and its state. Each tree's files call them under the
// tree's own names; what differs between the trees comes from the policy,
// which besides Release gives
//   static void End(Eng& e, uint8_t* pg, uint8_t* out)
// the last unit a node with entries covers (key_size bytes): its greatest
// key, or in an extent leaf the last unit of its last extent.
// Internal to the oc_bpt_* and oc_xt_* files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "kolm/btree/oc_tree.h"
#include "kolm/btree/oc_tree_eng.h"
#include "kolm/btree/oc_tree_output.h"
#include "kolm/platform/log.h"

namespace oc_tree_internal {

// The name of trace event `event` in the tree's table; null (and the
// warning "no such case") past its ends.
template <size_t N>
const char* EventName(const char* const (&names)[N], int event) {
  if (event < 0 || event >= static_cast<int>(N)) {
    Warning("no such case\n");
    return nullptr;
  }
  return names[event];
}

template <class Cfg, class Policy, class State>
struct OcTreeApi {
  using Eng = OcEng<Cfg, Policy>;
  using Node = typename Eng::Node;

  // ---- Tree lifetime ----

  static uint64_t Create(Oc_wu* wu, State* state) {
    Eng e(wu, state->cfg);
    return e.Run([&] {
      Node* root = e.Alloc();
      e.InitEmptyRoot(e.P(root));
      state->root_addr = e.A(root);
      e.Release(root);
      return state->root_addr;
    });
  }

  static void CowRootAndUpdate(Oc_wu* wu, State* state, uint8_t* field, int width) {
    Eng e(wu, state->cfg);
    e.Run([&] {
      const uint64_t before = state->root_addr;
      Node* root = e.GetRootForWrite(&state->root_addr);
      if (state->root_addr != before && field != nullptr) {
        uint8_t a[8];
        PutLe64(a, state->root_addr);
        memcpy(field, a, static_cast<size_t>(std::min(std::max(width, 0), 8)));
      }
      e.Release(root);
    });
  }

  // The clone's root is a copy of the source's; the children gain a reference.
  static uint64_t CloneRoot(Oc_wu* wu, State* src, State* dst) {
    Eng es(wu, src->cfg);
    Eng ed(wu, dst->cfg);
    return es.Run([&] {
      Node* sr = es.GetSl(src->root_addr, true);
      const uint64_t addr = ed.Run([&] {
        Node* d = ed.Alloc();
        uint8_t* sp = es.P(sr);
        memcpy(ed.P(d) + kOcNdFlagsOff, sp + kOcNdFlagsOff,
               static_cast<size_t>(src->cfg->node_size) - kOcNdFlagsOff);
        if (!Eng::Leaf(sp)) {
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

  static void Delete(Oc_wu* wu, State* state) {
    if (state->root_addr == 0) return;
    Eng e(wu, state->cfg);
    e.Run([&] { e.DeleteTree(state->root_addr); });
    state->root_addr = 0;
  }

  static void DeleteAll(Oc_wu* wu, State* state) {
    if (state->root_addr == 0) return;
    Eng e(wu, state->cfg);
    e.Run([&] { e.EmptyTree(&state->root_addr); });
  }

  static void DeleteSubtree(Oc_wu* wu, State* state, Node* node) {
    Eng e(wu, state->cfg);
    e.Track(node);
    e.Run([&] {
      std::unordered_set<uint64_t> seen;
      e.DeleteSubtree(node, 1, &seen);
    });
  }

  // ---- Validation ----

  // The walk of a whole-tree validation. What a tree checks in its own way
  // comes from Checks:
  //   static bool Ordered(Eng& e, uint8_t* pg, int k)  entries k-1 and k in order
  //   static bool Fail(Eng& e, uint8_t* pg)            prints why the node failed; false
  //   static bool DepthFail(Eng& e, uint8_t* pg, uint64_t addr, int depth, int leaf_depth)
  //                                                    the same for a leaf at another depth
  template <class Checks>
  struct Validator {
    Eng& e;
    std::unordered_set<uint64_t> seen;
    int leaf_depth = -1;

    // lo: the parent's index key (null at the root); hi: the next one or the
    // parent's own bound (null: none).
    bool Visit(Node* n, const uint8_t* lo, const uint8_t* hi, int depth) {
      uint8_t* pg = e.P(n);
      Cfg* cfg = e.cfg();
      const uint64_t addr = e.A(n);
      const int num = Eng::Num(pg);
      if (depth > kOcMaxDepth || !seen.insert(addr).second) {
        printf("   // node %lu is reached twice or too deep\n", static_cast<unsigned long>(addr));
        return false;
      }
      for (int k = 1; k < num; k++) {
        if (!Checks::Ordered(e, pg, k)) return Checks::Fail(e, pg);
      }
      if (!Eng::Root(pg) && num < cfg->min_num_ent) return Checks::Fail(e, pg);
      if (Eng::Root(pg) && !Eng::Leaf(pg) && num == 1) return Checks::Fail(e, pg);
      if (num > 0) {
        ScratchBuf end(static_cast<size_t>(cfg->key_size));
        Policy::End(e, pg, end.data());
        if (lo != nullptr && e.Cmp(e.Key(pg, 0), lo) == 1) {
          printf("    // range violation range->lo_p=%s > lo=%s\n", KeyText(cfg, lo).c_str(),
                 KeyText(cfg, e.Key(pg, 0)).c_str());
          return false;
        }
        if (hi != nullptr && e.Cmp(end.data(), hi) != 1) {
          printf("    // range violation hi_p=%s >= range_p->hi_p=%s \n",
                 KeyText(cfg, end.data()).c_str(), KeyText(cfg, hi).c_str());
          return false;
        }
      }
      if (Eng::Leaf(pg)) {
        if (leaf_depth < 0) leaf_depth = depth;
        if (leaf_depth != depth) return Checks::DepthFail(e, pg, addr, depth, leaf_depth);
        return true;
      }
      for (int k = 0; k < num; k++) {
        Node* child = e.GetSl(e.Child(pg, k), false);
        const bool good =
            Visit(child, e.Key(pg, k), k + 1 < num ? e.Key(pg, k + 1) : hi, depth + 1);
        e.Release(child);
        if (!good) return false;
      }
      return true;
    }
  };

  // 1 when the tree passes; a damaged page fails it with a comment line.
  template <class Checks>
  static int Validate(Oc_wu* wu, State* state) {
    if (state->root_addr == 0) return 1;
    Eng e(wu, state->cfg);
    try {
      return e.Run([&] {
        Validator<Checks> v{e, {}, -1};
        Node* root = e.GetSl(state->root_addr, true);
        const bool ok = v.Visit(root, nullptr, nullptr, 1);
        e.Release(root);
        return ok ? 1 : 0;
      });
    } catch (const KOLMBackendException& ex) {
      if (ex.status() != kOcNodeCorrupt) throw;
      printf("   // node did not pass validation: damaged page\n");
      return 0;
    }
  }

  // ---- Text forms ----

  // "first,last" of a node (its first key and End), "_,_" when it is empty.
  static std::string NodeText(Eng& e, uint8_t* pg) {
    if (Eng::Num(pg) == 0) return "_,_";
    ScratchBuf end(static_cast<size_t>(e.cfg()->key_size));
    Policy::End(e, pg, end.data());
    return KeyText(e.cfg(), e.Key(pg, 0)) + "," + KeyText(e.cfg(), end.data());
  }

  static void StringOfKey(State* state, const void* key, char* buf, int size) {
    if (size <= 0) return;
    snprintf(buf, static_cast<size_t>(size), "%s", KeyText(state->cfg, key).c_str());
  }

  static void StringOf2Key(State* state, const void* k1, const void* k2, char* buf, int size) {
    if (size <= 0) return;
    snprintf(buf, static_cast<size_t>(size), "%s,%s", KeyText(state->cfg, k1).c_str(),
             KeyText(state->cfg, k2).c_str());
  }

  static void StringOfNode(State* state, Node* node, char* buf, int size) {
    if (size <= 0) return;
    Eng e(nullptr, state->cfg);
    snprintf(buf, static_cast<size_t>(size), "%s", NodeText(e, e.P(node)).c_str());
  }

  // Prints the node's entries on one line: index entries as
  // "(key=%s, child=%lu) ", leaf entry k by print_leaf(e, pg, k).
  template <class PrintLeaf>
  static void Print(State* state, Node* node, const PrintLeaf& print_leaf) {
    Eng e(nullptr, state->cfg);
    uint8_t* pg = e.P(node);
    if (!e.Check(pg)) {
      printf("damaged node\n");
      return;
    }
    for (int k = 0; k < Eng::Num(pg); k++) {
      if (Eng::Leaf(pg)) {
        print_leaf(e, pg, k);
      } else {
        printf("(key=%s, child=%lu) ", KeyText(state->cfg, e.Key(pg, k)).c_str(),
               static_cast<unsigned long>(e.Child(pg, k)));
      }
    }
    printf("\n");
  }

  // ---- Node level (positions in key order) ----

  // 1 when every unit of the node lies in [lo, hi].
  static int Covered(State* state, Node* node, const void* lo, const void* hi) {
    Eng e(nullptr, state->cfg);
    uint8_t* pg = e.P(node);
    const int n = Eng::Num(pg);
    if (n == 0) return 1;
    ScratchBuf end(static_cast<size_t>(state->cfg->key_size));
    Policy::End(e, pg, end.data());
    return e.Cmp(lo, e.Key(pg, 0)) != -1 && e.Cmp(end.data(), hi) != -1 ? 1 : 0;
  }

  static void CreateRoot(Oc_wu* wu, State* state, Node* node) {
    Eng e(wu, state->cfg);
    e.InitEmptyRoot(e.P(node));
  }

  static uint8_t* RootAttrs(State* state, Node* node) {
    Eng e(nullptr, state->cfg);
    uint8_t* pg = e.P(node);
    return Eng::Root(pg) ? pg + kOcNdHdrSize : nullptr;
  }

  static uint8_t* KthKey(State* state, Node* node, int k) {
    Eng e(nullptr, state->cfg);
    uint8_t* pg = e.P(node);
    return k >= 0 && k < Eng::Num(pg) ? e.Key(pg, k) : nullptr;
  }

  static int MaxEntries(State* state, Node* node) {
    Eng e(nullptr, state->cfg);
    return e.Fanout(e.P(node));
  }

  static int NumEntries(State* state, Node* node) {
    Eng e(nullptr, state->cfg);
    return Eng::Num(e.P(node));
  }

  static int IsFull(State* state, Node* node) {
    Eng e(nullptr, state->cfg);
    return e.Full(e.P(node)) ? 1 : 0;
  }

  static int IsLeaf(State* state, Node* node) {
    Eng e(nullptr, state->cfg);
    return Eng::Leaf(e.P(node)) ? 1 : 0;
  }

  static int IsRoot(State* state, Node* node) {
    Eng e(nullptr, state->cfg);
    return Eng::Root(e.P(node)) ? 1 : 0;
  }

  static void SetLeaf(State* state, Node* node) {
    Eng e(nullptr, state->cfg);
    uint8_t* pg = e.P(node);
    if (Eng::Leaf(pg)) return;
    // The entry size changes with the kind: only an empty node may turn.
    e.Reinit(pg, static_cast<uint8_t>(pg[kOcNdFlagsOff] | kOcNdFlagLeaf));
  }

  static int Check(State* state, Node* node) {
    Eng e(nullptr, state->cfg);
    return e.Check(e.P(node)) ? 1 : 0;
  }

  // The child for `key` (0 when the key is below the first key); *pos its position.
  static uint64_t IndexLookupKey(State* state, Node* node, const void* key, int* pos) {
    Eng e(nullptr, state->cfg);
    uint8_t* pg = e.P(node);
    const int p = e.Le(pg, key);
    if (pos != nullptr) *pos = p;
    return p >= 0 ? e.Child(pg, p) : 0;
  }

  // The child of the first (or, with `last`, the last) entry; 0 when empty.
  static uint64_t IndexEdgeChild(State* state, Node* node, bool last) {
    Eng e(nullptr, state->cfg);
    uint8_t* pg = e.P(node);
    return Eng::Num(pg) > 0 ? e.Child(pg, last ? Eng::Num(pg) - 1 : 0) : 0;
  }

  static void LeafGetKth(State* state, Node* node, int k, uint8_t** key, uint8_t** val) {
    Eng e(nullptr, state->cfg);
    uint8_t* pg = e.P(node);
    *key = e.Key(pg, k);
    *val = e.Val(pg, k);
  }

  static void IndexGetKth(State* state, Node* node, int k, uint8_t** key, uint64_t* addr) {
    Eng e(nullptr, state->cfg);
    uint8_t* pg = e.P(node);
    *key = e.Key(pg, k);
    *addr = e.Child(pg, k);
  }

  static void IndexSetKth(State* state, Node* node, int k, const void* key, uint64_t addr) {
    Eng e(nullptr, state->cfg);
    uint8_t* pg = e.P(node);
    memmove(e.Key(pg, k), key, static_cast<size_t>(state->cfg->key_size));
    e.SetChild(pg, k, addr);
  }

  static void IndexReplaceW2(State* state, Node* node, int k, Node* left, Node* right) {
    Eng e(nullptr, state->cfg);
    e.IndexReplaceW2(e.P(node), k, left, right);
  }

  static void IndexReplaceMinKey(State* state, Node* node, const void* key) {
    Eng e(nullptr, state->cfg);
    uint8_t* pg = e.P(node);
    if (Eng::Num(pg) > 0) memmove(e.Key(pg, 0), key, static_cast<size_t>(state->cfg->key_size));
  }

  static Node* Split(Oc_wu* wu, State* state, Node* node) {
    Eng e(wu, state->cfg);
    return e.Run([&] { return e.Split(node); });
  }

  static void SplitRoot(Oc_wu* wu, State* state, Node* root) {
    Eng e(wu, state->cfg);
    e.Run([&] { e.SplitRoot(root); });
  }

  // Moves entries from `neighbour` into `node`, leaving the neighbour at
  // least `keep` of them (0: b).
  static void Rebalance(Oc_wu* wu, State* state, Node* node, Node* neighbour, int keep) {
    Eng e(wu, state->cfg);
    uint8_t* np = e.P(node);
    uint8_t* bp = e.P(neighbour);
    const bool left = Eng::Num(bp) > 0 && Eng::Num(np) > 0 &&
                      e.Cmp(e.Key(bp, Eng::Num(bp) - 1), e.Key(np, Eng::Num(np) - 1)) == 1;
    e.Rebalance(node, neighbour, left, keep);
  }

  static void MoveMinKey(State* state, Node* dst, Node* src) {
    Eng e(nullptr, state->cfg);
    uint8_t* sp = e.P(src);
    uint8_t* dp = e.P(dst);
    if (Eng::Num(sp) == 0 || e.Full(dp)) return;
    e.CopyEnt(dp, Eng::Num(dp), sp, 0);
    e.RemoveAt(sp, 0);
  }

  static void MoveMaxKey(State* state, Node* dst, Node* src) {
    Eng e(nullptr, state->cfg);
    uint8_t* sp = e.P(src);
    uint8_t* dp = e.P(dst);
    if (Eng::Num(sp) == 0 || e.Full(dp)) return;
    e.CopyEnt(dp, 0, sp, Eng::Num(sp) - 1);
    e.RemoveAt(sp, Eng::Num(sp) - 1);
  }

  static void MoveAndDealloc(Oc_wu* wu, State* state, Node* dst, Node* src) {
    Eng e(wu, state->cfg);
    uint8_t* dp = e.P(dst);
    uint8_t* sp = e.P(src);
    const bool left =
        Eng::Num(sp) > 0 && Eng::Num(dp) > 0 && e.Cmp(e.Key(sp, 0), e.Key(dp, 0)) == 1;
    e.MoveAll(dst, src, left);
    e.Dealloc(src);
  }

  // `tree` opens the warning: "OC_BPT", "OC_XT".
  static void CopyIntoRootAndDealloc(Oc_wu* wu, State* state, Node* root, Node* child,
                                     const char* tree) {
    Eng e(wu, state->cfg);
    if (!e.CopyIntoRoot(root, child)) {
      Warning("%s: child of %d entries does not fit the root\n", tree, Eng::Num(e.P(child)));
    }
  }

  static Node* GetForWrite(Oc_wu* wu, State* state, Node* parent, int pos) {
    Eng e(wu, state->cfg);
    return e.Run([&] {
      if (parent == nullptr) return e.GetRootForWrite(&state->root_addr);
      uint8_t* pp = e.P(parent);
      return e.GetForWrite(pp, pos, e.Child(pp, pos), false);
    });
  }

  // Drops the node's reference; the last one releases a leaf's values.
  static void DeleteNode(Oc_wu* wu, State* state, Node* node) {
    Eng e(wu, state->cfg);
    const uint64_t addr = e.A(node);
    uint8_t* pg = e.P(node);
    if (e.RefCount(addr) <= 1 && Eng::Leaf(pg)) {
      for (int k = 0; k < Eng::Num(pg); k++)
        Policy::Release(wu, state->cfg, e.Key(pg, k), e.Val(pg, k));
    }
    e.Dealloc(node);
  }
};

}  // namespace oc_tree_internal
