// What the files of the extent tree (oc_xt_*.cc) share: the tree's policy for
// the engine (oc_tree_eng.h) and the shared entry-point bodies
// (oc_tree_api.h), the text of a record, and the buffers and cut of extents.
// Internal to those files.
//
// The tree keeps one entry per extent under its first unit, so the shared
// engine's key-ordered operations carry it; what is particular to extents
// (cutting at the ends of a range, clipping, the overwrite of an insert) is
// done in these files around them with the record callbacks.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/btree/oc_tree_api.h"
#include "kolm/btree/oc_tree_eng.h"
#include "kolm/btree/oc_tree_output.h"
#include "kolm/btree/oc_xt.h"

namespace oc_xt_internal {

struct XtPolicy {
  static void Release(Oc_wu* wu, Oc_xt_cfg* cfg, uint8_t* key, uint8_t* rcrd) {
    if (cfg->rcrd_release != nullptr) cfg->rcrd_release(wu, key, rcrd);
  }
  // A leaf ends at the last unit of its last extent, an index node at its
  // last key.
  template <class E>
  static void End(E& e, uint8_t* pg, uint8_t* out) {
    const int n = E::Num(pg);
    if (E::Leaf(pg)) {
      e.cfg()->rcrd_end_offset(e.Key(pg, n - 1), e.Val(pg, n - 1), out);
    } else {
      memcpy(out, e.Key(pg, n - 1), static_cast<size_t>(e.cfg()->key_size));
    }
  }
};

using Eng = oc_tree_internal::OcEng<Oc_xt_cfg, XtPolicy>;
using Api = oc_tree_internal::OcTreeApi<Oc_xt_cfg, XtPolicy, Oc_xt_state>;
using oc_tree_internal::KeyText;
using oc_tree_internal::kTextSize;

inline std::string RcrdText(Oc_xt_cfg* cfg, const void* key, const void* rcrd) {
  char buf[kTextSize] = {};
  if (cfg->rcrd_string != nullptr) cfg->rcrd_string(key, rcrd, buf, kTextSize);
  buf[kTextSize - 1] = '\0';
  return buf;
}

// Buffers of one extent.
struct Ext {
  std::vector<uint8_t> key;
  std::vector<uint8_t> rcrd;
  explicit Ext(const Oc_xt_cfg* c)
      : key(static_cast<size_t>(c->key_size)), rcrd(static_cast<size_t>(c->rcrd_size)) {}
};

// The three parts of an extent cut by [lo, hi]; a part is present when its
// flag is set.
struct Parts {
  Ext below, inside, above;
  bool has[3];
  explicit Parts(const Oc_xt_cfg* c) : below(c), inside(c), above(c), has{} {}
};

inline void Cut(Oc_xt_cfg* cfg, const void* key, const void* rcrd, const void* lo, const void* hi,
                Parts* p) {
  void* keys[3] = {p->below.key.data(), p->inside.key.data(), p->above.key.data()};
  void* rcrds[3] = {p->below.rcrd.data(), p->inside.rcrd.data(), p->above.rcrd.data()};
  cfg->rcrd_bound_split(key, rcrd, lo, hi, keys, rcrds);
  for (int i = 0; i < 3; i++) p->has[i] = keys[i] != nullptr && rcrds[i] != nullptr;
}

}  // namespace oc_xt_internal
