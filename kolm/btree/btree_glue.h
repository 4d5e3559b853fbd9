// The tree engine's side of the block cache: the access context of one tree
// operation (the engine's work unit and every block-cache entry the operation
// holds), the page and reference-count callbacks installed in every tree's
// configuration, and the VXT* entry points the typed trees call the engine by.
// A context belongs to one fiber and one operation; nothing in it is locked.
#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "kolm/btree/vxt.h"
#include "kolm/runtime/status.h"

class KOLMChunk;
class KOLMPhysicalTxn;
struct KOLMBlockCacheEntOpaque;

// A block-layer failure met in the middle of a tree operation, for the code
// above the engine that unwinds by exception (the engine itself only ever
// sees statuses). what() is the status text.
class KOLMBackendException : public std::exception {
 public:
  explicit KOLMBackendException(TSK_ReturnStatus status) : status_(status) {}
  ~KOLMBackendException() override = default;
  const char* what() const noexcept override;
  TSK_ReturnStatus status() const { return status_; }

 private:
  TSK_ReturnStatus status_;
};

// The context of one tree operation, built on the caller's stack:
//
//   KOLMBtreeAccessCtx ctx(chunk, txn, blkType);
//   TSK_ReturnStatus s = oc_vxt_...(ctx.wu(), ...);
//   if (s != TSK_OK) s = ctx.HandleError(s);
//
// The engine reaches the block cache only through the callbacks below, which
// record every entry they hand out here. A failure of the block layer is
// logged and returned to the engine, which unwinds and releases what it
// holds; the first such failure is kept (failure()), and every later get of
// the operation fails with it, so that the operation ends at once.
class KOLMBtreeAccessCtx {
 public:
  // `txn` may be null (reads outside a transaction); `blkType` is the tree's
  // block type or 0.
  KOLMBtreeAccessCtx(KOLMChunk* chunk, KOLMPhysicalTxn* txn, uint8_t blkType);
  // Frees the list only: every entry must have been released by then, one by
  // one or by HandleError.
  ~KOLMBtreeAccessCtx();
  KOLMBtreeAccessCtx(const KOLMBtreeAccessCtx&) = delete;
  KOLMBtreeAccessCtx& operator=(const KOLMBtreeAccessCtx&) = delete;

  // The context that embeds `wu`.
  static KOLMBtreeAccessCtx* Of(Oc_wu* wu) { return wu->ctx; }

  // KOLMBlockCacheGet of `block` in `mode` (KOLMCacheFlag* bits), recorded as
  // held. On failure logs "WRAP: %s: KOLMBlockCacheGet failed: %s\n" and
  // returns the status; *out is untouched.
  TSK_ReturnStatus Get(uint64_t block, uint32_t mode, KOLMBlockCacheEntOpaque** out);
  // One new metadata block of the chunk in the transaction; on failure logs
  // "WRAP: %s: KOLMAllocMetaBlk failed: %s\n".
  TSK_ReturnStatus AllocMetaBlk(uint64_t* block);
  // Releases one held entry and drops it from the list; nothing once
  // HandleError ran. The cache's release happens even when it reports a
  // failure ("WRAP: %s: KOLMBlockCacheRelease failed: %s\n"), so an entry is
  // never released twice nor left held. An entry this context does not hold
  // is refused with TSK_INVALID_STATE and not touched.
  TSK_ReturnStatus Release(KOLMBlockCacheEntOpaque* entry);
  // Releases every entry still held, in the order got; a failing release
  // logs "WRAP: %s: Failed during clean up: %s\n" and becomes the result (the
  // last one wins), else the result is `status`. Later Releases do nothing.
  TSK_ReturnStatus HandleError(TSK_ReturnStatus status);

  // Records a failure of the operation: the first one is kept.
  void NoteFailure(TSK_ReturnStatus status);
  // Records that the operation changed a block (dirtied, allocated, counted).
  void NoteChange() { changed_ = true; }

  Oc_wu* wu() { return &wu_; }
  KOLMChunk* chunk() const { return wu_.chunk; }
  KOLMPhysicalTxn* txn() const { return wu_.txn; }
  uint8_t blkType() const { return blkType_; }
  // The first failure the callbacks met; TSK_OK when none.
  TSK_ReturnStatus failure() const { return failure_; }
  bool changed() const { return changed_; }
  size_t numHeld() const { return held_.size(); }
  // The name of the chunk's server, for log lines.
  const char* ServerName() const;

 private:
  // A descent holds a few nodes at a time: no heap allocation per operation.
  boost::container::small_vector<KOLMBlockCacheEntOpaque*, 8> held_;
  Oc_wu wu_;
  uint8_t blkType_;
  bool released_ = false;
  bool changed_ = false;
  TSK_ReturnStatus failure_ = TSK_OK;
};

// The tree's own callbacks that VXTConfigurationInit installs: the seven node
// callbacks, then the key and record callbacks, in registration order.
struct KOLMVxtTreeCallbacks {
  decltype(Oc_vxt_cfg::SetNodeStamp) SetNodeStamp;
  decltype(Oc_vxt_cfg::GetNodeStamp) GetNodeStamp;
  decltype(Oc_vxt_cfg::GetGenerationNum) GetGenerationNum;
  decltype(Oc_vxt_cfg::VxtMarkShared) VxtMarkShared;
  decltype(Oc_vxt_cfg::VxtNodeAlloc) VxtNodeAlloc;
  decltype(Oc_vxt_cfg::VxtNodeMarkDirty) VxtNodeMarkDirty;
  decltype(Oc_vxt_cfg::VxtPerformCOW) VxtPerformCOW;
  decltype(Oc_vxt_cfg::KeyCompare) KeyCompare;
  decltype(Oc_vxt_cfg::KeyDec) KeyDec;
  decltype(Oc_vxt_cfg::KeyInc) KeyInc;
  decltype(Oc_vxt_cfg::KeyToString) KeyToString;
  decltype(Oc_vxt_cfg::RcrdCompare) RcrdCompare;
  decltype(Oc_vxt_cfg::FileRcrdCompare) FileRcrdCompare;
  decltype(Oc_vxt_cfg::RcrdCompare0) RcrdCompare0;
  decltype(Oc_vxt_cfg::RcrdBoundSplit) RcrdBoundSplit;
  decltype(Oc_vxt_cfg::RcrdEndOffset) RcrdEndOffset;
  decltype(Oc_vxt_cfg::RcrdChopLength) RcrdChopLength;
  decltype(Oc_vxt_cfg::RcrdChopTop) RcrdChopTop;
  decltype(Oc_vxt_cfg::RcrdSplitIntoSub) RcrdSplitIntoSub;
  decltype(Oc_vxt_cfg::RcrdExtLength) RcrdExtLength;
  decltype(Oc_vxt_cfg::RcrdValueSize) RcrdValueSize;
  decltype(Oc_vxt_cfg::RcrdRelease) RcrdRelease;
  decltype(Oc_vxt_cfg::RcrdToString) RcrdToString;
  decltype(Oc_vxt_cfg::KeyTypeCanSplit) KeyTypeCanSplit;
};

// Zeroes `cfg` and fills it: the sizes, the node size 2^metaBlkShift of the
// server of wu's chunk, `fanout` as both fanout limits (0: derived from the
// node size), the tree's callbacks and the fixed ones of this file; then
// oc_vxt_init_config, whose status is returned. TSK_BAD_PARAM without a chunk
// or server.
TSK_ReturnStatus VXTConfigurationInit(Oc_vxt_cfg* cfg, Oc_wu* wu, const KOLMVxtTreeCallbacks& cbs,
                                      uint32_t keySize, uint32_t rcrdSize, uint32_t fanout);
// The counterpart of VXTConfigurationInit: nothing to undo.
void VXTConfigurationEnd(Oc_wu* wu);

// The fixed callbacks, also callable on their own.
// KOLMDecRefCountMetaBlk of the block.
TSK_ReturnStatus BackendFreeNode(Oc_wu* wu, uint64_t block, int level);
TSK_ReturnStatus BackendGetNodeShared(Oc_wu* wu, uint64_t block, Oc_vxt_state* state,
                                      Oc_vxt_ent** out);
TSK_ReturnStatus BackendGetNodeExclusive(Oc_wu* wu, uint64_t block, Oc_vxt_state* state,
                                         Oc_vxt_ent** out);
void BackendReleaseNode(Oc_wu* wu, Oc_vxt_ent* node);
// KOLMIncRefCountMetaBlk of the block.
TSK_ReturnStatus BackendIncRefCount(Oc_wu* wu, uint64_t block);
// The block's reference count, -1 when it cannot be read (the engine then
// fails the operation rather than write a possibly shared node in place).
int32_t BackendGetRefCount(Oc_wu* wu, uint64_t block);

// Page accessors: the node's page bytes and block number.
uint8_t* Oc_page_data(Oc_vxt_ent* node);
uint8_t* Oc_page_hdr(Oc_vxt_ent* node);
uint64_t Oc_page_disk_addr(const Oc_vxt_ent* node);
uint64_t get_node_addr(const Oc_vxt_ent* node);
// Whether the engine checked the node's page since it was read, and the mark.
bool Oc_page_checked(const Oc_vxt_ent* node);
void Oc_page_set_checked(Oc_vxt_ent* node);

// Hands the keys and records of a leaf with entries to the tree's
// VxtMarkShared; index nodes and empty leaves are left alone.
void VxtNodeMarkSharedValues(Oc_wu* wu, Oc_vxt_state* state, Oc_vxt_ent* node);

// The engine's entry points as the typed trees call them.
TSK_ReturnStatus VXTInsertRange(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* key,
                                const Oc_vxt_rcrd* rec, uint64_t* replaced);
// Up to `max` extents overlapping [from, to] (inclusive), record i at
// rcrds + i * stride.
TSK_ReturnStatus VXTLookupRange(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* from,
                                const Oc_vxt_key* to, int max, uint64_t stride, void* keys,
                                void* rcrds, int* count);
// The same in descending key order.
TSK_ReturnStatus VXTLookupRangeReverse(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* from,
                                       const Oc_vxt_key* to, int max, uint64_t stride, void* keys,
                                       void* rcrds, int* count);
// Removes [from, to] (inclusive); *removed (may be null) = units removed.
TSK_ReturnStatus VXTDeleteRange(Oc_wu* wu, Oc_vxt_state* state, const Oc_vxt_key* from,
                                const Oc_vxt_key* to, uint64_t* removed);
// `target` becomes a clone of `source`; its new root comes back held in *out.
TSK_ReturnStatus VXTBtreeClone(Oc_wu* wu, Oc_vxt_state* source, Oc_vxt_state* target,
                               Oc_vxt_ent** out);
