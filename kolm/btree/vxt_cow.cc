// Node holds, copy-on-write, reference counts, creation, clone and deletion.
//
// Trees share subtrees after a clone. A node is changed in place only while
// its block is referenced once; a writer that meets a node referenced more
// often copies it first, points its own parent at the copy and drops one
// reference of the original. A root is never shared: a clone copies it at once.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "kolm/btree/vxt.h"
#include "kolm/btree/vxt_internal.h"
#include "kolm/btree/vxt_node.h"
#include "kolm/platform/log.h"

// ---- Holds ----

void OcVxtHold::Adopt(Oc_vxt_ent* ent) {
  Release();
  ent_ = ent;
  p_ = state_->cfg->page_hdr(ent);
}

Oc_vxt_ent* OcVxtHold::Detach() {
  Oc_vxt_ent* e = ent_;
  ent_ = nullptr;
  p_ = nullptr;
  return e;
}

void OcVxtHold::Release() {
  if (ent_ != nullptr) {
    state_->cfg->release_node(wu_, Detach());
  }
}

TSK_ReturnStatus OcVxtCheckNode(const Oc_vxt_state* state, Oc_vxt_ent* node, int want) {
  const Oc_vxt_cfg* c = state->cfg;
  const uint8_t* p = c->page_hdr(node);
  int fault = oc_vxt_pg_place_fault(c, p, want);
  const bool checked = c->page_checked != nullptr && c->page_checked(node);
  if (fault == 0 && !checked) {
    fault = oc_vxt_pg_fault(c, p, false);
    if (fault == 0 && c->set_page_checked != nullptr) {
      c->set_page_checked(node);
    }
  }
  if (fault != 0) {
    Warning("VXT: block %lu: damaged node (check %d, level %d, %d entries)\n",
            static_cast<unsigned long>(c->page_disk_addr(node)), fault, oc_vxt_pg_level(p),
            oc_vxt_pg_used(p));
    return OC_VXT_BAD_NODE;
  }
  return TSK_OK;
}

TSK_ReturnStatus OcVxtHold::Get(uint64_t block, bool excl, int want) {
  Release();
  Oc_vxt_ent* e = nullptr;
  TSK_ReturnStatus s = excl ? state_->cfg->get_node_xl(wu_, block, state_, &e)
                            : state_->cfg->get_node_sl(wu_, block, state_, &e);
  if (s != TSK_OK) {
    return s;
  }
  Adopt(e);
  if ((s = OcVxtCheckNode(state_, e, want)) != TSK_OK) {
    Release();
  }
  return s;
}

TSK_ReturnStatus OcVxtHold::GetSlUnchecked(uint64_t block) {
  Release();
  Oc_vxt_ent* e = nullptr;
  TSK_ReturnStatus s = state_->cfg->get_node_sl(wu_, block, state_, &e);
  if (s == TSK_OK) {
    Adopt(e);
  }
  return s;
}

TSK_ReturnStatus OcVxtHold::GetSl(uint64_t block, int want) { return Get(block, false, want); }

TSK_ReturnStatus OcVxtHold::GetXl(uint64_t block, int want) { return Get(block, true, want); }

TSK_ReturnStatus OcVxtHold::GetChildSl(const uint8_t* parent, int index) {
  return GetSl(oc_vxt_pg_child(state_->cfg, parent, index), OcVxtChildLevel(parent));
}

TSK_ReturnStatus OcVxtHold::GetChildXl(const uint8_t* parent, int index) {
  return GetXl(oc_vxt_pg_child(state_->cfg, parent, index), OcVxtChildLevel(parent));
}

TSK_ReturnStatus OcVxtHold::GetChildForWrite(const OcVxtHold& parent, int index) {
  return GetForWrite(oc_vxt_pg_child(state_->cfg, parent.p(), index), parent.ent(), index,
                     OcVxtChildLevel(parent.p()));
}

TSK_ReturnStatus OcVxtHold::CopyNeeded(bool* copy, bool* raise, int32_t* refs_out) {
  const Oc_vxt_cfg* c = state_->cfg;
  const uint64_t b = block();
  *copy = *raise = false;
  if (b == state_->root_block) {
    // A root is never shared (a clone copies it at once): its count is not
    // read, and a count of 0 cannot be told from a freed block there.
    return TSK_OK;
  }
  if (c->get_ref != nullptr) {
    const int32_t refs = c->get_ref(wu_, b);
    if (refs_out != nullptr) {
      *refs_out = refs;
    }
    if (refs < 0) {
      // Taking an unreadable count for 1 would write a shared node in place.
      Warning("VXT: reference count of block %lu cannot be read\n", static_cast<unsigned long>(b));
      return TSK_IO_ERROR;
    }
    *copy = *raise = refs > 1;
  }
  if (!*copy && c->sharing_test != nullptr && b != state_->root_block &&
      c->sharing_test(ent_, state_->root_block, wu_) != 0) {
    *copy = true;
  }
  return TSK_OK;
}

TSK_ReturnStatus OcVxtHold::GetForWrite(uint64_t block, Oc_vxt_ent* parent, int index, int want) {
  // One exclusive hold: the copy decision is made under it, and a copy comes
  // back held exclusive from the copy callback.
  TSK_ReturnStatus s = GetXl(block, want);
  if (s != TSK_OK) {
    return s;
  }
  return MakePrivate(parent, index, true);
}

TSK_ReturnStatus OcVxtHold::MakePrivate(Oc_vxt_ent* parent, int index, bool may_copy,
                                        bool retaken) {
  const Oc_vxt_cfg* c = state_->cfg;
  const uint64_t block = this->block();
  bool copy = false;
  bool raise = false;
  int32_t refs = 1;
  TSK_ReturnStatus s = CopyNeeded(&copy, &raise, &refs);
  // A retaken block without references was deleted meanwhile (a deletion
  // does not mark its nodes dirty, so their generation stays).
  if (s == TSK_OK && ((copy && !may_copy) || (retaken && refs == 0))) {
    s = TSK_RETRY;
  }
  if (s != TSK_OK) {
    Release();
    return s;
  }
  if (copy) {
    // The copy and the original both point at the children.
    if (raise && !oc_vxt_pg_is_leaf(p_)) {
      assert(c->add_ref != nullptr);
      for (int k = 0, used = oc_vxt_pg_used(p_); k < used; k++) {
        if ((s = c->add_ref(wu_, oc_vxt_pg_child(c, p_, k))) != TSK_OK) {
          Release();
          return s;
        }
      }
    }
    s = c->VxtPerformCOW(wu_, &ent_, true, state_);
    p_ = c->page_hdr(ent_);
    if (s != TSK_OK) {
      Release();
      return s;
    }
    const uint64_t target = c->page_disk_addr(ent_);
    if (parent != nullptr && target != block) {
      oc_vxt_pg_set_child(c, c->page_hdr(parent), index, target);
      if (c->log_index_update != nullptr && OcVxtLogLoud(state_)) {
        c->log_index_update(wu_, index, block, ent_, parent);
      }
    }
  }
  c->VxtNodeMarkDirty(wu_, &ent_, copy, state_);
  p_ = c->page_hdr(ent_);
  return TSK_OK;
}

TSK_ReturnStatus OcVxtHold::Upgrade(int want, Oc_vxt_ent* parent, int index, bool may_copy) {
  const Oc_vxt_cfg* c = state_->cfg;
  const uint64_t b = block();
  const uint64_t gen = c->GetGenerationNum != nullptr ? c->GetGenerationNum(ent_) : 0;
  const Oc_vxt_ent* old = ent_;
  Release();
  // Compared before it is checked: the block may have been freed or reused
  // for another node meanwhile.
  Oc_vxt_ent* e = nullptr;
  TSK_ReturnStatus s = c->get_node_xl(wu_, b, state_, &e);
  if (s != TSK_OK) {
    return s;
  }
  Adopt(e);
  if (!oc_vxt_nd_ent_is_same(state_, ent_, old, b, gen)) {
    Release();
    return TSK_RETRY;
  }
  if ((s = OcVxtCheckNode(state_, ent_, want)) != TSK_OK) {
    Release();
    return s;
  }
  return MakePrivate(parent, index, may_copy, true);
}

TSK_ReturnStatus OcVxtHold::AllocBeside(const uint8_t* tmpl) {
  const Oc_vxt_cfg* c = state_->cfg;
  Oc_vxt_ent* e = nullptr;
  const int level = oc_vxt_pg_level(tmpl);
  TSK_ReturnStatus s = c->VxtNodeAlloc(wu_, state_->height, static_cast<uint8_t>(level), &e);
  if (s != TSK_OK) {
    return s;
  }
  Adopt(e);
  c->VxtNodeMarkDirty(wu_, &ent_, false, state_);
  p_ = c->page_hdr(ent_);
  // The stamp of the template; the block header stays that of the new block.
  memcpy(p_ + kOcVxtStampOff, tmpl + kOcVxtStampOff, kOcVxtFlagsOff - kOcVxtStampOff);
  oc_vxt_pg_init(c, p_, false, oc_vxt_pg_is_leaf(tmpl), level);
  return TSK_OK;
}

TSK_ReturnStatus OcVxtHold::Dealloc() {
  const uint64_t b = block();
  const int level = oc_vxt_pg_level(p_);
  Release();
  return state_->cfg->free_node(wu_, b, level);
}

TSK_ReturnStatus OcVxtHold::Delete() {
  const Oc_vxt_cfg* c = state_->cfg;
  if (oc_vxt_pg_is_leaf(p_) && c->RcrdRelease != nullptr) {
    for (int k = 0, used = oc_vxt_pg_used(p_); k < used; k++) {
      c->RcrdRelease(wu_, oc_vxt_pg_key(c, p_, k), oc_vxt_pg_rcrd(c, p_, k));
    }
  }
  return Dealloc();
}

// ---- Public node gets ----

TSK_ReturnStatus oc_vxt_nd_get_for_write(Oc_wu* wu, Oc_vxt_state* state, uint64_t block,
                                         Oc_vxt_ent* parent, int index, Oc_vxt_ent** out) {
  OcVxtHold h(wu, state);
  TSK_ReturnStatus s =
      h.GetForWrite(block, parent, index,
                    parent != nullptr ? OcVxtChildLevel(state->cfg->page_hdr(parent))
                    : block == state->root_block ? kOcVxtRootLevel
                                                 : kOcVxtAnyLevel);
  if (s == TSK_OK) {
    *out = h.Detach();
  }
  return s;
}

TSK_ReturnStatus oc_vxt_nd_get_for_read(Oc_wu* wu, Oc_vxt_state* state, uint64_t block,
                                        Oc_vxt_ent** out) {
  OcVxtHold h(wu, state);
  TSK_ReturnStatus s =
      h.GetSl(block, block == state->root_block ? kOcVxtRootLevel : kOcVxtAnyLevel);
  if (s == TSK_OK) {
    *out = h.Detach();
  }
  return s;
}

void oc_vxt_nd_release(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_ent* node) {
  state->cfg->release_node(wu, node);
}

bool oc_vxt_nd_require_xl(Oc_wu* wu, Oc_vxt_state* state, uint64_t block) {
  const Oc_vxt_cfg* c = state->cfg;
  if (c->get_ref != nullptr) {
    return c->get_ref(wu, block) != 1;
  }
  if (c->sharing_test == nullptr || block == state->root_block) {
    return false;
  }
  OcVxtHold h(wu, state);
  if (h.GetSl(block, kOcVxtAnyLevel) != TSK_OK) {
    return false;
  }
  return c->sharing_test(h.ent(), state->root_block, wu) != 0;
}

bool oc_vxt_nd_ent_is_same(const Oc_vxt_state* state, const Oc_vxt_ent* node,
                           const Oc_vxt_ent* old, uint64_t block, uint64_t generation) {
  const Oc_vxt_cfg* c = state->cfg;
  if (node != old || c->page_disk_addr(node) != block) {
    return false;
  }
  return c->GetGenerationNum == nullptr || c->GetGenerationNum(node) == generation;
}

TSK_ReturnStatus oc_vxt_nd_convert_sl_to_xl(Oc_wu* wu, Oc_vxt_state* state, uint64_t block,
                                            Oc_vxt_ent* parent, int index, Oc_vxt_ent** node) {
  OcVxtHold h(wu, state);
  h.Adopt(*node);
  *node = nullptr;
  (void)block;
  TSK_ReturnStatus s = h.Upgrade(parent != nullptr ? OcVxtChildLevel(state->cfg->page_hdr(parent))
                                 : h.block() == state->root_block ? kOcVxtRootLevel
                                                                  : kOcVxtAnyLevel,
                                 parent, index, true);
  if (s == TSK_OK) {
    *node = h.Detach();
  }
  return s;
}

TSK_ReturnStatus oc_vxt_nd_reacquire_xl(Oc_wu* wu, Oc_vxt_state* state, uint64_t block,
                                        uint64_t generation, const Oc_vxt_ent* old,
                                        Oc_vxt_ent** out) {
  OcVxtHold h(wu, state);
  Oc_vxt_ent* got = nullptr;
  TSK_ReturnStatus s = state->cfg->get_node_xl(wu, block, state, &got);
  if (s != TSK_OK) {
    return s;
  }
  h.Adopt(got);
  if (!oc_vxt_nd_ent_is_same(state, h.ent(), old, block, generation)) {
    return TSK_RETRY;  // the hold's destructor releases it
  }
  if ((s = OcVxtCheckNode(state, got, block == state->root_block ? kOcVxtRootLevel
                                                                  : kOcVxtAnyLevel)) != TSK_OK) {
    return s;
  }
  Oc_vxt_ent* e = h.ent();
  state->cfg->VxtNodeMarkDirty(wu, &e, false, state);
  h.Detach();
  *out = e;
  return TSK_OK;
}

// ---- Creation and clone ----

TSK_ReturnStatus oc_vxt_create_b(Oc_wu* wu, Oc_vxt_state* state) {
  const Oc_vxt_cfg* c = state->cfg;
  Oc_vxt_ent* e = nullptr;
  TSK_ReturnStatus s = c->VxtNodeAlloc(wu, 1, 0, &e);
  if (s != TSK_OK) {
    return s;
  }
  OcVxtHold root(wu, state);
  root.Adopt(e);
  state->root_block = root.block();
  oc_vxt_set_root_stamp(state, c->GetNodeStamp != nullptr ? c->GetNodeStamp(e) : 0);
  oc_vxt_nd_create_root(state, e);
  return TSK_OK;
}

TSK_ReturnStatus oc_vxt_nd_clone_root(Oc_wu* wu, Oc_vxt_state* source, Oc_vxt_state* target,
                                      Oc_vxt_ent** out) {
  const Oc_vxt_cfg* sc = source->cfg;
  const Oc_vxt_cfg* tc = target->cfg;
  OcVxtHold src(wu, source);
  TSK_ReturnStatus s = src.GetForWrite(source->root_block, nullptr, 0, kOcVxtRootLevel);
  if (s != TSK_OK) {
    return s;
  }
  Oc_vxt_ent* e = nullptr;
  s = tc->VxtNodeAlloc(wu, source->height, static_cast<uint8_t>(oc_vxt_pg_level(src.p())), &e);
  if (s != TSK_OK) {
    return s;
  }
  OcVxtHold dst(wu, target);
  dst.Adopt(e);
  target->root_block = dst.block();
  // Every node of the source carries at most the source root's stamp, so a
  // stamp above it (the allocation's, or one more than the source root's)
  // tells them all as shared in the clone, and the nodes the clone writes
  // later (which take its root's stamp) as its own.
  uint64_t stamp = tc->GetNodeStamp != nullptr ? tc->GetNodeStamp(e) : 0;
  if (tc->SetNodeStamp != nullptr && sc->GetNodeStamp != nullptr) {
    stamp = std::max(stamp, sc->GetNodeStamp(src.ent()) + 1);
  }
  oc_vxt_set_root_stamp(target, stamp);
  // The clone's root takes the source's flags and entries but keeps the block
  // header of its own block and its own stamp: a header naming the source's
  // block would point the clone's image at the wrong home.
  memcpy(dst.p() + kOcVxtFlagsOff, src.p() + kOcVxtFlagsOff, sc->node_size - kOcVxtFlagsOff);
  if (tc->SetNodeStamp != nullptr) {
    tc->SetNodeStamp(e, stamp);
  }
  if (!oc_vxt_pg_is_leaf(src.p()) && sc->add_ref != nullptr) {
    for (int k = 0, used = oc_vxt_pg_used(src.p()); k < used; k++) {
      if ((s = sc->add_ref(wu, oc_vxt_pg_child(sc, src.p(), k))) != TSK_OK) {
        return s;
      }
    }
  }
  target->height = source->height;
  src.Release();
  if (out != nullptr) {
    *out = dst.Detach();
  }
  return TSK_OK;
}

TSK_ReturnStatus oc_vxt_clone_b(Oc_wu* wu, Oc_vxt_state* source, Oc_vxt_state* target) {
  return oc_vxt_nd_clone_root(wu, source, target, nullptr);
}

// ---- Deletion ----

TSK_ReturnStatus OcVxtDeleteSubtree(OcVxtHold& node) {
  const Oc_vxt_cfg* c = node.state()->cfg;
  if (c->get_ref != nullptr) {
    const int32_t refs = c->get_ref(node.wu(), node.block());
    if (refs < 0) {
      Warning("VXT: reference count of block %lu cannot be read\n",
              static_cast<unsigned long>(node.block()));
      return TSK_IO_ERROR;
    }
    if (refs > 1) {
      // The rest of the subtree stays for the other trees.
      return node.Dealloc();
    }
  }
  TSK_ReturnStatus s = OcVxtDeleteAllBelow(node);
  if (s != TSK_OK) {
    return s;
  }
  return node.Delete();
}

TSK_ReturnStatus OcVxtDeleteAllBelow(OcVxtHold& node) {
  if (oc_vxt_pg_is_leaf(node.p())) {
    return TSK_OK;
  }
  for (int k = 0, used = oc_vxt_pg_used(node.p()); k < used; k++) {
    OcVxtHold child(node.wu(), node.state());
    TSK_ReturnStatus s = child.GetChildXl(node.p(), k);
    if (s == TSK_OK) {
      s = OcVxtDeleteSubtree(child);
    }
    if (s != TSK_OK) {
      return s;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus oc_vxt_utl_delete_subtree_b(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_ent* node) {
  OcVxtHold h(wu, state);
  h.Adopt(node);
  return OcVxtDeleteSubtree(h);
}

TSK_ReturnStatus oc_vxt_op_remove_all_b(Oc_wu* wu, Oc_vxt_state* state) {
  OcVxtHold root(wu, state);
  TSK_ReturnStatus s = root.GetForWrite(state->root_block, nullptr, 0, kOcVxtRootLevel);
  if (s == TSK_OK) {
    s = OcVxtDeleteAllBelow(root);
  }
  if (s == TSK_OK) {
    oc_vxt_nd_create_root(state, root.ent());
  }
  return s;
}

TSK_ReturnStatus oc_vxt_op_delete_b(Oc_wu* wu, Oc_vxt_state* state) {
  TSK_ReturnStatus s = oc_vxt_op_remove_all_b(wu, state);
  if (s != TSK_OK) {
    return s;
  }
  return state->cfg->free_node(wu, state->root_block, 0);
}

// ---- Snapshot deletion ----

namespace {

// Whether the tree of the held root `other` reaches `block` at `level` when
// descending by `key`. Only nodes above that level are taken (shared), so a
// block of this tree held exclusive is never asked for again.
TSK_ReturnStatus ReachedFrom(const OcVxtHold& other, const uint8_t* key, int level, uint64_t block,
                             bool* reached) {
  const Oc_vxt_cfg* c = other.state()->cfg;
  *reached = false;
  OcVxtHold node(other.wu(), other.state());
  const uint8_t* p = other.p();
  while (oc_vxt_pg_level(p) > level && oc_vxt_pg_used(p) > 0) {
    const int i = std::max(0, oc_vxt_pg_index_le(c, p, key));
    if (oc_vxt_pg_level(p) == level + 1) {
      *reached = oc_vxt_pg_child(c, p, i) == block;
      return TSK_OK;
    }
    TSK_ReturnStatus s = node.GetChildSl(p, i);
    if (s != TSK_OK) {
      return s;
    }
    p = node.p();
  }
  return TSK_OK;
}

// Deletes what the snapshot owns below `node`, an index node held exclusive.
TSK_ReturnStatus SnapDeleteBelow(OcVxtHold& node, void* filter_arg, const OcVxtHold* other) {
  const Oc_vxt_cfg* c = node.state()->cfg;
  for (int k = 0, used = oc_vxt_pg_used(node.p()); k < used; k++) {
    OcVxtHold child(node.wu(), node.state());
    TSK_ReturnStatus s = child.GetChildXl(node.p(), k);
    if (s != TSK_OK) {
      return s;
    }
    if (c->deletion_filter != nullptr && c->deletion_filter(filter_arg, node.wu(), child.ent()) == 0) {
      continue;  // not this snapshot's
    }
    if (other != nullptr && other->held()) {
      const uint8_t* first = oc_vxt_pg_used(child.p()) > 0 ? oc_vxt_pg_key(c, child.p(), 0)
                                                          : oc_vxt_pg_key(c, node.p(), k);
      bool reached = false;
      if ((s = ReachedFrom(*other, first, oc_vxt_pg_level(child.p()), child.block(), &reached)) !=
          TSK_OK) {
        return s;
      }
      if (reached) {
        // The other tree keeps it; with counts this tree's reference goes.
        if (c->get_ref != nullptr && (s = child.Dealloc()) != TSK_OK) {
          return s;
        }
        continue;
      }
    }
    if (c->get_ref != nullptr) {
      const int32_t refs = c->get_ref(node.wu(), child.block());
      if (refs < 0) {
        Warning("VXT: reference count of block %lu cannot be read\n",
                static_cast<unsigned long>(child.block()));
        return TSK_IO_ERROR;
      }
      if (refs > 1) {
        if ((s = child.Dealloc()) != TSK_OK) {
          return s;
        }
        continue;
      }
    }
    if (!oc_vxt_pg_is_leaf(child.p()) && (s = SnapDeleteBelow(child, filter_arg, other)) != TSK_OK) {
      return s;
    }
    if ((s = child.Delete()) != TSK_OK) {
      return s;
    }
  }
  return TSK_OK;
}

}  // namespace

TSK_ReturnStatus oc_vxt_snap_delete_btree(Oc_wu* wu, Oc_vxt_state* state, void* filter_arg,
                                          uint64_t root, uint64_t other_root) {
  OcVxtHold r(wu, state);
  TSK_ReturnStatus s = r.GetForWrite(root, nullptr, 0, kOcVxtRootLevel);
  if (s != TSK_OK) {
    return s;
  }
  OcVxtHold other(wu, state);
  if (other_root != 0 && other_root != root &&
      (s = other.GetForWrite(other_root, nullptr, 0, kOcVxtRootLevel)) != TSK_OK) {
    return s;
  }
  if (!oc_vxt_pg_is_leaf(r.p()) &&
      (s = SnapDeleteBelow(r, filter_arg, other.held() ? &other : nullptr)) != TSK_OK) {
    return s;
  }
  other.Release();
  return r.Delete();
}
