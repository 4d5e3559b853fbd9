#include "kolm/trees/node_callbacks.h"

#include <atomic>
#include <cstring>

#include "kolm/btree/btree_glue.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/mutex.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/store_context.h"
#include "kolm/trees/tree_callbacks.h"

namespace {

uint8_t* Page(Oc_vxt_ent* node) { return static_cast<uint8_t*>(KOLMBlockCacheData(node)); }

}  // namespace

uint64_t KOLMVxtGetNodeStampNone(Oc_vxt_ent* node) { return 0; }

void KOLMVxtSetNodeStampNone(Oc_vxt_ent* node, uint64_t stamp) {}

uint64_t KOLMFileSysTreeGetNodeStamp(Oc_vxt_ent* node) {
  return KOLMLoadLE64(Page(node) + KOLMHeader::kNodeStampOffset);
}

void KOLMFileSysTreeSetNodeStamp(Oc_vxt_ent* node, uint64_t stamp) {
  KOLMStoreLE64(Page(node) + KOLMHeader::kNodeStampOffset, stamp);
}

uint64_t KOLMLatestSnapId(KOLMStoreContext* server) {
  return server != nullptr ? server->GetLatestSnapId() : 0;
}

uint64_t KOLMVxtGetGenerationNum(const Oc_vxt_ent* node) {
  return KOLMBlockCacheEntryGenerationNum(const_cast<Oc_vxt_ent*>(node));
}

void KOLMVxtNodeMarkDirty(Oc_wu* wu, Oc_vxt_ent** node, bool copied, Oc_vxt_state* state) {
  KOLMBlockCacheMarkDirty(wu->txn, *node);
  KOLMBtreeAccessCtx::Of(wu)->NoteChange();
}

void KOLMVxtMarkSharedNone(Oc_vxt_key* const* keys, Oc_vxt_rcrd* const* rcrds, uint32_t count) {}

void KOLMVxtRcrdRelease(Oc_wu* wu, const Oc_vxt_key* key, const Oc_vxt_rcrd* rec) {}

TSK_ReturnStatus KOLMVxtNodeAllocOfType(Oc_wu* wu, KOLMBlkType type, Oc_vxt_ent** out) {
  KOLMBtreeAccessCtx* ctx = KOLMBtreeAccessCtx::Of(wu);
  uint64_t block = 0;
  TSK_ReturnStatus status = ctx->AllocMetaBlk(&block);
  if (status != TSK_OK) {
    return status;
  }
  // A new block: nothing on disk worth reading.
  Oc_vxt_ent* node = nullptr;
  status = ctx->Get(block, KOLMCacheFlagExclusive | KOLMCacheFlagNoRead, &node);
  if (status != TSK_OK) {
    // The block stays allocated; the operation has failed and its transaction
    // with it, so the allocation never becomes durable.
    return status;
  }
  KOLMStoreContext* server = wu->chunk->GetServer();
  KOLMInitHeaderBlk(Page(node), static_cast<uint32_t>(server->param_.metaBlkShift), type);
  if (type == KOLM_BLK_TYPE_FILE_SYS_TREE) {
    KOLMFileSysTreeSetNodeStamp(node, KOLMLatestSnapId(server));
  }
  KOLMVxtNodeMarkDirty(wu, &node, false, nullptr);
  *out = node;
  return TSK_OK;
}

TSK_ReturnStatus KOLMVxtPerformCOW(Oc_wu* wu, Oc_vxt_ent** node, bool copied, Oc_vxt_state* state) {
  KOLMBtreeAccessCtx* ctx = KOLMBtreeAccessCtx::Of(wu);
  const Oc_vxt_cfg* cfg = state->cfg;
  Oc_vxt_ent* old = *node;
  const uint64_t oldBlock = KOLMBlockCacheEntryNum(old);
  const int level = oc_vxt_nd_get_level(state, old);
  Oc_vxt_ent* copy = nullptr;
  TSK_ReturnStatus status =
      cfg->VxtNodeAlloc(wu, state->height, static_cast<uint8_t>(level), &copy);
  if (status != TSK_OK) {
    return status;
  }
  if (copy == nullptr) {
    KOLM_NOT_IMPLEMENTED();
  }
  // The copy keeps the header of its own block (its identity and type); only
  // the node itself is copied. A
  // header naming the old block would send the copy's next write-back and
  // read to the wrong place.
  KOLMCacheCore::Entry* src = KOLMBlockCacheEntry(old);
  const uint64_t size = cfg->node_size;
  {
    KOLMMutexGuard guard(src->lock);
    memcpy(Page(copy) + KOLMHeader::kSize, Page(old) + KOLMHeader::kSize, size - KOLMHeader::kSize);
  }
  // The copy is this tree's own: it takes the tree root's stamp.
  if (cfg->SetNodeStamp != nullptr) {
    cfg->SetNodeStamp(copy, oc_vxt_root_stamp(state));
  }
  if (oc_vxt_nd_is_leaf(state, copy)) {
    VxtNodeMarkSharedValues(wu, state, copy);
  }
  status = cfg->free_node(wu, oldBlock, level);
  if (status != TSK_OK) {
    // The engine keeps the old node and releases it; the copy goes now.
    ctx->Release(copy);
    return status;
  }
  *node = copy;
  return ctx->Release(old);
}
