// Replays of the operation-log records that the hooks of Oc_vxt_cfg emit:
// each re-applies one logged change to the nodes it is given (held
// exclusive), doing the parts the state's flags ask for.
#include <algorithm>
#include <cstring>

#include "kolm/btree/vxt.h"
#include "kolm/btree/vxt_internal.h"
#include "kolm/btree/vxt_node.h"

namespace {

bool Part(const Oc_vxt_state* st, uint8_t bit) { return (st->flags & bit) != 0; }

uint8_t* Pg(const Oc_vxt_state* st, Oc_vxt_ent* node) { return st->cfg->page_hdr(node); }

// Makes `fresh` an empty node of the template's kind and level (not root),
// with the template's stamp, as a split makes its new nodes.
void InitBeside(const Oc_vxt_cfg* c, const uint8_t* tmpl, uint8_t* fresh) {
  memcpy(fresh + kOcVxtStampOff, tmpl + kOcVxtStampOff, kOcVxtFlagsOff - kOcVxtStampOff);
  oc_vxt_pg_init(c, fresh, false, oc_vxt_pg_is_leaf(tmpl), oc_vxt_pg_level(tmpl));
}

// Copies entries [a, b) of src to the end of dst (its front with to_front).
// With drop, they then leave src; without, src keeps them.
void MoveParts(const Oc_vxt_cfg* c, uint8_t* src, int a, int b, uint8_t* dst, bool to_front,
               bool copy, bool drop) {
  if (copy) {
    oc_vxt_pg_move(c, src, a, b, dst, to_front, !drop);
  } else if (drop) {
    if (oc_vxt_pg_is_leaf(src)) {
      oc_vxt_pg_leaf_free_range(c, src, a, b);
    } else {
      oc_vxt_pg_index_remove_range(c, src, a, b);
    }
  }
}

void SetSep(const Oc_vxt_cfg* c, uint8_t* parent, int index, const uint8_t* child) {
  if (oc_vxt_pg_used(child) > 0) {
    memcpy(oc_vxt_pg_key(c, parent, index), oc_vxt_pg_key(c, child, 0), c->key_size);
  }
}

}  // namespace

void oc_vxt_recover_idx_entry_update(Oc_wu* /*wu*/, Oc_vxt_state* st, Oc_vxt_ent* node, int index,
                                     uint64_t child) {
  oc_vxt_pg_set_child(st->cfg, Pg(st, node), index, child);
}

void oc_vxt_recover_nd_split(Oc_wu* /*wu*/, Oc_vxt_state* st, Oc_vxt_ent* node, Oc_vxt_ent* fresh,
                             Oc_vxt_ent* parent, int index) {
  const Oc_vxt_cfg* c = st->cfg;
  uint8_t* p = Pg(st, node);
  uint8_t* f = Pg(st, fresh);
  const int at = oc_vxt_pg_split_point(c, p);
  const int used = oc_vxt_pg_used(p);
  const bool copy = Part(st, kOcVxtRecoverDest);
  if (copy) {
    InitBeside(c, p, f);
  }
  MoveParts(c, p, at, used, f, false, copy, Part(st, kOcVxtRecoverSource));
  if (parent != nullptr && Part(st, kOcVxtRecoverParent)) {
    uint8_t* pp = Pg(st, parent);
    uint8_t* entry = oc_vxt_pg_key(c, pp, index);
    memcpy(entry, oc_vxt_pg_key(c, p, 0), c->key_size);
    OcVxtStore64(entry + c->key_size, c->page_disk_addr(node));
    oc_vxt_pg_index_insert(c, pp, index + 1, oc_vxt_pg_key(c, f, 0), c->page_disk_addr(fresh));
  }
}

void oc_vxt_recover_split_root(Oc_wu* /*wu*/, Oc_vxt_state* st, Oc_vxt_ent* root,
                               Oc_vxt_ent* first, Oc_vxt_ent* second) {
  const Oc_vxt_cfg* c = st->cfg;
  uint8_t* p = Pg(st, root);
  uint8_t* a = Pg(st, first);
  uint8_t* b = Pg(st, second);
  const int level = oc_vxt_pg_level(p);
  if (level == kOcVxtMaxLevels - 1) {
    return;  // never split live (the insert refuses), so never logged
  }
  if (Part(st, kOcVxtRecoverDest)) {
    const int at = oc_vxt_pg_split_point(c, p);
    const int used = oc_vxt_pg_used(p);
    InitBeside(c, p, a);
    InitBeside(c, p, b);
    oc_vxt_pg_move(c, p, 0, at, a, false, true);
    oc_vxt_pg_move(c, p, at, used, b, false, true);
  }
  if (Part(st, kOcVxtRecoverSource)) {
    oc_vxt_pg_init(c, p, true, false, level + 1);
    oc_vxt_pg_index_insert(c, p, 0, oc_vxt_pg_key(c, a, 0), c->page_disk_addr(first));
    oc_vxt_pg_index_insert(c, p, 1, oc_vxt_pg_key(c, b, 0), c->page_disk_addr(second));
    st->height = static_cast<uint8_t>(level + 2);
  }
}

void oc_vxt_recover_rebalance(Oc_wu* /*wu*/, Oc_vxt_state* st, Oc_vxt_ent* src, Oc_vxt_ent* dst,
                              Oc_vxt_ent* parent, int side, int count, int index) {
  const Oc_vxt_cfg* c = st->cfg;
  uint8_t* s = Pg(st, src);
  uint8_t* d = Pg(st, dst);
  const int used = oc_vxt_pg_used(s);
  const bool from_left = side == 0;
  count = std::clamp(count, 0, used);
  MoveParts(c, s, from_left ? used - count : 0, from_left ? used : count, d, from_left,
            Part(st, kOcVxtRecoverDest), Part(st, kOcVxtRecoverSource));
  if (parent != nullptr && Part(st, kOcVxtRecoverParent)) {
    // The separator of whichever of the two now lies on the right.
    SetSep(c, Pg(st, parent), from_left ? index : index + 1, from_left ? d : s);
  }
}

void oc_vxt_recover_nd_merge(Oc_wu* /*wu*/, Oc_vxt_state* st, Oc_vxt_ent* kept, Oc_vxt_ent* parent,
                             int kept_index, int removed_index) {
  if (!Part(st, kOcVxtRecoverParent)) {
    return;
  }
  const Oc_vxt_cfg* c = st->cfg;
  uint8_t* pp = Pg(st, parent);
  SetSep(c, pp, kept_index, Pg(st, kept));
  oc_vxt_pg_index_remove_range(c, pp, removed_index, removed_index + 1);
}

uint64_t oc_vxt_recover_nd_delete(Oc_wu* wu, Oc_vxt_state* st, Oc_vxt_ent* leaf,
                                  const Oc_vxt_key* from, const Oc_vxt_key* to) {
  // A tail that would not fit was logged again as the insert that put it back.
  OcVxtOverflow ignored;
  return OcVxtLeafRemoveRange(wu, st->cfg, Pg(st, leaf), from, to, &ignored, 0);
}

uint64_t oc_vxt_recover_nd_insert(Oc_wu* wu, Oc_vxt_state* st, Oc_vxt_ent* leaf,
                                  const Oc_vxt_key* key, const Oc_vxt_rcrd* rec) {
  OcVxtHold h(wu, st);
  h.Adopt(leaf);
  OcVxtOverflow ignored;
  const uint64_t removed = OcVxtPlaceInLeaf(h, static_cast<const uint8_t*>(key),
                                            static_cast<const uint8_t*>(rec), &ignored);
  h.Detach();
  return removed;
}

namespace {

// One entry from src to dst: direction 0 src's last to dst's front (dst its
// right neighbour, at `index`), 1 src's first to dst's end (dst its left
// neighbour, at `index`).
void KeyMove(Oc_vxt_state* st, Oc_vxt_ent* parent, Oc_vxt_ent* dst, Oc_vxt_ent* src, int index,
             int direction) {
  const Oc_vxt_cfg* c = st->cfg;
  uint8_t* s = Pg(st, src);
  uint8_t* d = Pg(st, dst);
  const int used = oc_vxt_pg_used(s);
  if (used == 0) {
    return;
  }
  const int k = direction == 0 ? used - 1 : 0;
  MoveParts(c, s, k, k + 1, d, direction == 0, Part(st, kOcVxtRecoverDest),
            Part(st, kOcVxtRecoverSource));
  if (parent != nullptr && Part(st, kOcVxtRecoverParent)) {
    SetSep(c, Pg(st, parent), direction == 0 ? index : index + 1, direction == 0 ? d : s);
  }
}

}  // namespace

void oc_vxt_recover_min_key_move(Oc_wu* /*wu*/, Oc_vxt_state* st, Oc_vxt_ent* parent,
                                 Oc_vxt_ent* dst, Oc_vxt_ent* src, int index) {
  KeyMove(st, parent, dst, src, index, 1);
}

void oc_vxt_recover_max_key_move(Oc_wu* /*wu*/, Oc_vxt_state* st, Oc_vxt_ent* parent,
                                 Oc_vxt_ent* dst, Oc_vxt_ent* src, int index) {
  KeyMove(st, parent, dst, src, index, 0);
}
