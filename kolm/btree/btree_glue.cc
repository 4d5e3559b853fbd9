/*
 * Connects the tree engine to the block cache. The engine calls back with its work unit, which
 * leads to the context of the running operation; the context gets, allocates and releases blocks
 * there and lists the entries it holds. The first failure stays in the context and is returned by
 * later gets and allocations, so the engine is left with nothing to do but unwind.
 * VXTConfigurationInit has to fill a configuration before the engine runs on it, since that is
 * where the callbacks are wired in. The VXT operations at the end pass their arguments on to the
 * engine.
 */
#include "kolm/btree/btree_glue.h"

#include <algorithm>
#include <cstring>

#include "kolm/platform/log.h"
#include "kolm/runtime/fault_injection.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/store_context.h"

const char* KOLMBackendException::what() const noexcept {
  return TSK_ReturnStatusToString(status_);
}

// ---------------------------------------------------------------------------
// KOLMBtreeAccessCtx

KOLMBtreeAccessCtx::KOLMBtreeAccessCtx(KOLMChunk* chunk, KOLMPhysicalTxn* txn, uint8_t blkType)
    : blkType_(blkType) {
  wu_.chunk = chunk;
  wu_.txn = txn;
  // The callbacks receive just the work unit, so this back pointer is their way to the context. It
  // points at this very object: a copy would still lead to the first one, and copying is deleted.
  wu_.ctx = this;
}

KOLMBtreeAccessCtx::~KOLMBtreeAccessCtx() = default;

const char* KOLMBtreeAccessCtx::ServerName() const {
  // Chunk and server are both tested for null, because this runs while a failure is being logged
  // and must yield a printable name even then.
  KOLMStoreContext* server = wu_.chunk != nullptr ? wu_.chunk->GetServer() : nullptr;
  return server != nullptr ? server->GetName() : "(no server)";
}

void KOLMBtreeAccessCtx::NoteFailure(TSK_ReturnStatus status) {
  // With failures A and then B the context keeps A, the one that stopped the operation. Passing
  // TSK_OK changes nothing.
  if (failure_ == TSK_OK) {
    failure_ = status;
  }
}

TSK_ReturnStatus KOLMBtreeAccessCtx::Get(uint64_t block, uint32_t mode,
                                         KOLMBlockCacheEntOpaque** out) {
  // After a failure the operation is over: the engine only unwinds from here.
  if (failure_ != TSK_OK) {
    return failure_;
  }
  // The injector is asked before the cache. A status it injects skips the real get, so on that
  // path no entry exists that would have to be released.
  TSK_ReturnStatus status = KOLMFaultInjector::AtSite(BTREE_CACHE_GET, TSK_OK);
  KOLMBlockCacheEntOpaque* entry = nullptr;
  if (status == TSK_OK) {
    status = KOLMBlockCacheGet(wu_.chunk, block, mode, &entry, wu_.txn);
  }
  if (status != TSK_OK) {
    Warning("WRAP: %s: KOLMBlockCacheGet failed: %s\n", ServerName(),
            TSK_ReturnStatusToString(status));
    NoteFailure(status);
    return status;
  }
  // Listed on success only, so HandleError can release the entry if the engine never does. An
  // entry got twice is listed twice and needs two releases.
  held_.push_back(entry);
  *out = entry;
  return TSK_OK;
}

TSK_ReturnStatus KOLMBtreeAccessCtx::AllocMetaBlk(uint64_t* block) {
  if (failure_ != TSK_OK) {
    return failure_;
  }
  TSK_ReturnStatus status = KOLMFaultInjector::AtSite(BTREE_NODE_ALLOC, TSK_OK);
  if (status == TSK_OK) {
    status = KOLMAllocMetaBlk(wu_.chunk, wu_.txn, block);
  }
  if (status != TSK_OK) {
    Warning("WRAP: %s: KOLMAllocMetaBlk failed: %s\n", ServerName(),
            TSK_ReturnStatusToString(status));
    NoteFailure(status);
    return status;
  }
  // A new block counts as a change. It is not added to the held list, because allocation yields a
  // number and no cache entry.
  changed_ = true;
  return TSK_OK;
}

TSK_ReturnStatus KOLMBtreeAccessCtx::Release(KOLMBlockCacheEntOpaque* entry) {
  // HandleError has emptied the list by then. Without this test a late release from the unwinding
  // engine would look like one of a foreign entry and be logged as TSK_INVALID_STATE.
  if (released_) {
    return TSK_OK;
  }
  auto it = std::find(held_.begin(), held_.end(), entry);
  if (it == held_.end()) {
    Warning("WRAP: %s: release of block %lu that the operation does not hold\n", ServerName(),
            entry != nullptr ? KOLMBlockCacheEntryNum(entry) : 0UL);
    NoteFailure(TSK_INVALID_STATE);
    return TSK_INVALID_STATE;
  }
  // Erases one listing, the first that matches. It goes before the cache is called, so HandleError
  // cannot release the entry again even if the call below reports a failure.
  held_.erase(it);
  TSK_ReturnStatus status = KOLMBlockCacheRelease(entry, wu_.txn);
  // Runs after the real release and is given its status, so an injected failure still finds the
  // entry released.
  status = KOLMFaultInjector::AtSite(RELEASE_CACHE, status);
  if (status != TSK_OK) {
    Warning("WRAP: %s: KOLMBlockCacheRelease failed: %s\n", ServerName(),
            TSK_ReturnStatusToString(status));
    NoteFailure(status);
  }
  return status;
}

TSK_ReturnStatus KOLMBtreeAccessCtx::HandleError(TSK_ReturnStatus status) {
  TSK_ReturnStatus result = status;
  for (KOLMBlockCacheEntOpaque* entry : held_) {
    TSK_ReturnStatus s = KOLMBlockCacheRelease(entry, wu_.txn);
    s = KOLMFaultInjector::AtSite(CLEANUP_RELEASE, s);
    if (s != TSK_OK) {
      Warning("WRAP: %s: Failed during clean up: %s\n", ServerName(), TSK_ReturnStatusToString(s));
      // The loop goes on after a failure so that no entry stays behind. Releases giving OK, B, OK,
      // C turn a status A into C. failure() is not updated here and still tells what stopped the
      // operation.
      result = s;
    }
  }
  held_.clear();
  released_ = true;
  return result;
}

// ---------------------------------------------------------------------------
// Fixed callbacks

namespace {

KOLMBtreeAccessCtx* Ctx(Oc_wu* wu) { return KOLMBtreeAccessCtx::Of(wu); }

TSK_ReturnStatus GetNode(Oc_wu* wu, uint64_t block, uint32_t mode, Oc_vxt_state* state,
                         Oc_vxt_ent** out) {
  TSK_ReturnStatus status = Ctx(wu)->Get(block, mode, out);
  // Each successful get of the root refreshes the stamp kept in the state. Callers may pass no
  // state and a tree may have no GetNodeStamp; both cases skip the step. On a failed get *out is
  // not read.
  if (status == TSK_OK && state != nullptr && block == state->root_block &&
      state->cfg->GetNodeStamp != nullptr) {
    oc_vxt_set_root_stamp(state, state->cfg->GetNodeStamp(*out));
  }
  return status;
}

}  // namespace

// Drops one reference of the block; `level` is not used. The held list is not touched, so an entry
// the operation has on this block still needs its own release.
TSK_ReturnStatus BackendFreeNode(Oc_wu* wu, uint64_t block, int level) {
  KOLMBtreeAccessCtx* ctx = Ctx(wu);
  const TSK_ReturnStatus status = KOLMDecRefCountMetaBlk(wu->chunk, wu->txn, block);
  if (status != TSK_OK) {
    ctx->NoteFailure(status);
  } else {
    ctx->NoteChange();
  }
  return status;
}

TSK_ReturnStatus BackendGetNodeShared(Oc_wu* wu, uint64_t block, Oc_vxt_state* state,
                                      Oc_vxt_ent** out) {
  return GetNode(wu, block, KOLMCacheFlagShared, state, out);
}

TSK_ReturnStatus BackendGetNodeExclusive(Oc_wu* wu, uint64_t block, Oc_vxt_state* state,
                                         Oc_vxt_ent** out) {
  return GetNode(wu, block, KOLMCacheFlagExclusive, state, out);
}

void BackendReleaseNode(Oc_wu* wu, Oc_vxt_ent* node) {
  // A failure is kept in the context and ends the operation there.
  Ctx(wu)->Release(node);
}

TSK_ReturnStatus BackendIncRefCount(Oc_wu* wu, uint64_t block) {
  KOLMBtreeAccessCtx* ctx = Ctx(wu);
  const TSK_ReturnStatus status = KOLMIncRefCountMetaBlk(wu->chunk, wu->txn, block);
  if (status != TSK_OK) {
    ctx->NoteFailure(status);
  } else {
    ctx->NoteChange();
  }
  return status;
}

// Narrows a 64-bit count to the engine's signed 32 bits: 3 stays 3, while 5000000000 becomes
// INT32_MAX. A plain cast could turn a large count negative and have it taken for the error value.
int32_t BackendGetRefCount(Oc_wu* wu, uint64_t block) {
  uint64_t count = 0;
  const TSK_ReturnStatus status = KOLMGetRefCountMetaBlk(wu->chunk, block, &count, wu->txn);
  if (status != TSK_OK) {
    // The operation fails on -1; it reports the read's own status.
    Ctx(wu)->NoteFailure(status);
    return -1;
  }
  // Any count above one means shared; it need not fit exactly.
  return static_cast<int32_t>(std::min<uint64_t>(count, INT32_MAX));
}

uint8_t* Oc_page_data(Oc_vxt_ent* node) { return static_cast<uint8_t*>(KOLMBlockCacheData(node)); }

// The node header starts at the first byte of the page, so both accessors return the same address.
uint8_t* Oc_page_hdr(Oc_vxt_ent* node) { return Oc_page_data(node); }

uint64_t Oc_page_disk_addr(const Oc_vxt_ent* node) {
  return KOLMBlockCacheEntryNum(const_cast<Oc_vxt_ent*>(node));
}

uint64_t get_node_addr(const Oc_vxt_ent* node) { return Oc_page_disk_addr(node); }

bool Oc_page_checked(const Oc_vxt_ent* node) { return KOLMBlockCacheEntryChecked(node); }

void Oc_page_set_checked(Oc_vxt_ent* node) { KOLMBlockCacheEntrySetChecked(node); }

// ---------------------------------------------------------------------------
// Configuration and entry points

TSK_ReturnStatus VXTConfigurationInit(Oc_vxt_cfg* cfg, Oc_wu* wu, const KOLMVxtTreeCallbacks& cbs,
                                      uint32_t keySize, uint32_t rcrdSize, uint32_t fanout) {
  // Comes before the server check, so a TSK_BAD_PARAM return leaves zeroes and no stale callbacks.
  memset(cfg, 0, sizeof *cfg);
  KOLMStoreContext* server = wu->chunk != nullptr ? wu->chunk->GetServer() : nullptr;
  if (server == nullptr) {
    Warning("WRAP: tree configuration without a chunk or server\n");
    return TSK_BAD_PARAM;
  }
  cfg->key_size = static_cast<int32_t>(keySize);
  cfg->rcrd_size = static_cast<int32_t>(rcrdSize);
  // A shift of 18 gives 262144 bytes. The one is 64 bits wide so that the shift is not done in
  // int.
  cfg->node_size = uint64_t{1} << server->param_.metaBlkShift;
  cfg->root_fanout_limit = static_cast<int32_t>(fanout);
  cfg->node_fanout_limit = static_cast<int32_t>(fanout);

  // The pointers are copied, so `cbs` need not outlive the call. A null one stays null, which is
  // why GetNode and VxtNodeMarkSharedValues test theirs before use.
  cfg->SetNodeStamp = cbs.SetNodeStamp;
  cfg->GetNodeStamp = cbs.GetNodeStamp;
  cfg->GetGenerationNum = cbs.GetGenerationNum;
  cfg->VxtMarkShared = cbs.VxtMarkShared;
  cfg->VxtNodeAlloc = cbs.VxtNodeAlloc;
  cfg->VxtNodeMarkDirty = cbs.VxtNodeMarkDirty;
  cfg->VxtPerformCOW = cbs.VxtPerformCOW;
  cfg->KeyCompare = cbs.KeyCompare;
  cfg->KeyDec = cbs.KeyDec;
  cfg->KeyInc = cbs.KeyInc;
  cfg->KeyToString = cbs.KeyToString;
  cfg->RcrdCompare = cbs.RcrdCompare;
  cfg->FileRcrdCompare = cbs.FileRcrdCompare;
  cfg->RcrdCompare0 = cbs.RcrdCompare0;
  cfg->RcrdBoundSplit = cbs.RcrdBoundSplit;
  cfg->RcrdEndOffset = cbs.RcrdEndOffset;
  cfg->RcrdChopLength = cbs.RcrdChopLength;
  cfg->RcrdChopTop = cbs.RcrdChopTop;
  cfg->RcrdSplitIntoSub = cbs.RcrdSplitIntoSub;
  cfg->RcrdExtLength = cbs.RcrdExtLength;
  cfg->RcrdValueSize = cbs.RcrdValueSize;
  cfg->RcrdRelease = cbs.RcrdRelease;
  cfg->RcrdToString = cbs.RcrdToString;
  cfg->KeyTypeCanSplit = cbs.KeyTypeCanSplit;

  cfg->free_node = &BackendFreeNode;
  cfg->get_node_sl = &BackendGetNodeShared;
  cfg->get_node_xl = &BackendGetNodeExclusive;
  cfg->release_node = &BackendReleaseNode;
  cfg->add_ref = &BackendIncRefCount;
  cfg->get_ref = &BackendGetRefCount;
  cfg->page_hdr = &Oc_page_hdr;
  cfg->page_disk_addr = &Oc_page_disk_addr;
  cfg->page_checked = &Oc_page_checked;
  cfg->set_page_checked = &Oc_page_set_checked;
  // Has to stay last: it is given the finished configuration, sizes and callbacks included.
  return oc_vxt_init_config(cfg);
}

void VXTConfigurationEnd(Oc_wu* wu) {}

void VxtNodeMarkSharedValues(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_ent* node) {
  const Oc_vxt_cfg* cfg = state->cfg;
  if (cfg->VxtMarkShared == nullptr || !oc_vxt_nd_is_leaf(state, node)) {
    return;
  }
  const int used = oc_vxt_nd_num_used_entries(state, node);
  if (used <= 0) {
    return;
  }
  // The arrays are sized by what the node can hold, not by what it holds now. The count returned
  // by oc_vxt_nd_get_values, not the array size, is what the callback gets as length.
  const int max = oc_vxt_nd_max_ent_in_node(state, node);
  std::vector<Oc_vxt_key*> keys(static_cast<size_t>(max));
  std::vector<Oc_vxt_rcrd*> rcrds(static_cast<size_t>(max));
  const int n = oc_vxt_nd_get_values(state, node, keys.data(), rcrds.data());
  cfg->VxtMarkShared(keys.data(), rcrds.data(), static_cast<uint32_t>(n));
}

TSK_ReturnStatus VXTInsertRange(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* key,
                                const Oc_vxt_rcrd* rec, uint64_t* replaced) {
  return oc_vxt_op_insert_range_b(wu, state, key, rec, replaced);
}

TSK_ReturnStatus VXTLookupRange(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* from,
                                const Oc_vxt_key* to, int max, uint64_t stride, void* keys,
                                void* rcrds, int* count) {
  // The request lives on this stack frame for the length of the call; keys, records and count go
  // straight into the caller's buffers.
  Oc_vxt_lookup_req req;
  req.from = from;
  req.to = to;
  req.max = max;
  req.keys = static_cast<uint8_t*>(keys);
  req.rcrds = static_cast<uint8_t*>(rcrds);
  req.stride = stride;
  req.count = count;
  return oc_vxt_op_lookup_range_b(wu, state, &req);
}

TSK_ReturnStatus VXTLookupRangeReverse(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* from,
                                       const Oc_vxt_key* to, int max, uint64_t stride, void* keys,
                                       void* rcrds, int* count) {
  // The bounds keep their roles for the descending order: `from` is still passed as from and `to`
  // as to, and the engine call alone differs from VXTLookupRange.
  Oc_vxt_lookup_req req;
  req.from = from;
  req.to = to;
  req.max = max;
  req.keys = static_cast<uint8_t*>(keys);
  req.rcrds = static_cast<uint8_t*>(rcrds);
  req.stride = stride;
  req.count = count;
  return oc_vxt_op_lookup_range_reverse_b(wu, state, &req);
}

TSK_ReturnStatus VXTDeleteRange(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* from,
                                const Oc_vxt_key* to, uint64_t* removed) {
  return oc_vxt_op_remove_range_b(wu, state, from, to, removed);
}

TSK_ReturnStatus VXTBtreeClone(Oc_wu* wu, Oc_vxt_state* source, Oc_vxt_state* target,
                               Oc_vxt_ent** out) {
  return oc_vxt_nd_clone_root(wu, source, target, out);
}
