// What the files of the fixed-entry tree (oc_bpt_*.cc) share: the tree's
// policy for the engine (oc_tree_eng.h) and the shared entry-point bodies
// (oc_tree_api.h), and the text of a value. Internal to those files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "kolm/btree/oc_bpt.h"
#include "kolm/btree/oc_tree_api.h"
#include "kolm/btree/oc_tree_eng.h"
#include "kolm/btree/oc_tree_output.h"

namespace oc_bpt_internal {

struct BptPolicy {
  static void Release(Oc_wu* wu, Oc_bpt_cfg* cfg, uint8_t* key, uint8_t* data) {
    if (cfg->data_release != nullptr) cfg->data_release(wu, data);
  }
  // A node ends at its greatest key.
  template <class E>
  static void End(E& e, uint8_t* pg, uint8_t* out) {
    memcpy(out, e.Key(pg, E::Num(pg) - 1), static_cast<size_t>(e.cfg()->key_size));
  }
};

using Eng = oc_tree_internal::OcEng<Oc_bpt_cfg, BptPolicy>;
using Api = oc_tree_internal::OcTreeApi<Oc_bpt_cfg, BptPolicy, Oc_bpt_state>;
using oc_tree_internal::KeyText;
using oc_tree_internal::kTextSize;

inline std::string DataText(Oc_bpt_cfg* cfg, const void* data) {
  char buf[kTextSize] = {};
  if (cfg->data_string != nullptr) cfg->data_string(data, buf, kTextSize);
  buf[kTextSize - 1] = '\0';
  return buf;
}

}  // namespace oc_bpt_internal
