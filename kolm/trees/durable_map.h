// KOLMVarExtDurableMap: one typed tree of a volume store, its fixed-size keys and
// records bound to the copy-on-write B+-tree engine, every operation run in the
// caller's physical transaction. A handle holds no lock: readers and writers of
// one tree are kept apart by the block cache; create, clone, open and delete
// are run by the handle's owner alone.
#pragma once

#include <cstdint>
#include <ostream>

#include "kolm/btree/btree_glue.h"
#include "kolm/btree/vxt.h"
#include "kolm/runtime/status.h"
#include "kolm/storage/block_header.h"
#include "kolm/trees/chunk_tree.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/node_callbacks.h"
#include "kolm/trees/ref_count_tree.h"
#include "kolm/trees/tree_callbacks.h"
#include "kolm/trees/tree_catalog.h"

class KOLMChunk;
class KOLMPhysicalTxn;
template <typename Map>
class KOLMBTreeIterator;

// What GetStats reports of a tree.
struct KOLMBTreeStats {
  uint32_t numNodes = 0;
  uint32_t depth = 0;
  uint32_t leafNodes = 0;
  uint32_t indexNodes = 0;
  uint64_t keys = 0;  // records in all leaves
  uint16_t rootFanout = 0;
  uint64_t rootStamp = 0;
  uint16_t indexFanoutMax = 0;
  uint16_t indexFanoutMin = 0;
  uint16_t leafCapacityMax = 0;
  uint16_t leafCapacityMin = 0;
  uint16_t leafCountByStamp[255] = {};  // leaves of stamp 0 .. 254
  uint16_t nodeAddr[255] = {};          // low 16 bits of the first 255 nodes' blocks
  uint16_t nodeRefCnt[255] = {};        // their reference counts
  uint32_t utilization = 0;             // leaf entry bytes * 100 / (leaves * node size)
  uint32_t utilizationNoMeta = 0;       // the same without the leaves' metadata
  uint64_t intPagesMinSid = 0;
  uint64_t intPagesMaxSid = 0;
  uint64_t leafPageMinSid = 0;
  uint64_t leafPageMaxSid = 0;
};
// What a walk of a checked tree (KOLMDurableMapBase::WalkChecked) shows of
// one node.
struct KOLMTreeWalkNode {
  uint64_t block = 0;
  uint64_t stamp = 0;  // the tree's node stamp, 0 in trees without stamps
  int level = 0;
  int used = 0;  // entries
  bool root = false;
  bool leaf = false;
};

// The receiver of such a walk.
class KOLMTreeWalkVisitor {
 public:
  virtual ~KOLMTreeWalkVisitor() = default;
  virtual void Node(const KOLMTreeWalkNode& node) = 0;
  // One record of the leaf shown last, in key order: its key, its record of
  // `size` bytes (the record's own length fields), both valid until the next
  // call. The records of a leaf that the tree's lookups hand out as shared
  // come marked so, in a copy.
  virtual void Record(const void* key, const void* rcrd, uint32_t size) = 0;
};

// The statistics as lines of "<label>:\t<value>": keys, depth, node counts,
// the root, the leaves of stamps 0 to 2, one line per entry of the node
// table (entries past the 255 kept print 0), the index fan-out and leaf
// capacity as min / avg / max and the utilisation, averages and percentages
// with two decimals (an average over no nodes is 0.00).
std::ostream& operator<<(std::ostream& os, const KOLMBTreeStats& stats);

// The key and record callbacks of tree N: the catalogue's, unless a test
// tree of its own specialises this.
template <KOLMBlkType N>
struct KOLMDurableMapOps {
  static const KOLMTreeKeyRcrdOps* Get() { return KOLMTreeOpsByBlkType(N); }
};

// The part of a typed tree that does not depend on its key and record types;
// keys and records are the engine's byte buffers of the registered sizes.
class KOLMDurableMapBase {
 public:
  KOLMDurableMapBase(const KOLMTreeKeyRcrdOps* ops, KOLMBlkType type,
                     decltype(Oc_vxt_cfg::VxtNodeAlloc) nodeAlloc, uint32_t keySize,
                     uint32_t slotSize);
  // Ends the configuration of an opened tree; frees nothing on disk.
  ~KOLMDurableMapBase();
  KOLMDurableMapBase(const KOLMDurableMapBase&) = delete;
  KOLMDurableMapBase& operator=(const KOLMDurableMapBase&) = delete;

  // Fills the configuration (the tree's callbacks, the block-cache glue, the
  // node size of the chunk's server) and zeroes the state.
  // REQUIRES: the chunk is set (Create, Clone and Open set it first).
  // TSK_BAD_PARAM for a tree without callbacks or of other sizes, and the
  // engine's refusal of the configuration.
  TSK_ReturnStatus Setup(uint32_t fanout);
  // Opens an existing tree of `chunk` whose root is `rootBlock`. The fanout
  // shapes the node pages: it must be the one the tree was created with (0
  // for every tree of a store).
  TSK_ReturnStatus Open(KOLMChunk* chunk, uint64_t rootBlock, uint32_t fanout = 0);
  // An empty tree in `chunk`; the handle is opened.
  TSK_ReturnStatus Create(KOLMPhysicalTxn* txn, KOLMChunk* chunk, uint32_t fanout);
  // This handle becomes a copy-on-write clone of `source` (same instance);
  // TSK_BAD_PARAM for a fanout other than the source's.
  TSK_ReturnStatus CloneFrom(KOLMPhysicalTxn* txn, KOLMDurableMapBase* source, uint32_t fanout);
  // Drops every record and the root block. The handle still names the old
  // root; its owner discards it.
  TSK_ReturnStatus DeleteTree(KOLMPhysicalTxn* txn);
  // The first record of [start, end) into the outputs (not written when none):
  // TSK_NOT_FOUND for none, also for an empty range (start >= end).
  TSK_ReturnStatus LookupRange(KOLMPhysicalTxn* txn, const void* start, const void* end,
                               void* foundKey, void* foundRcrd);
  // With `existing` a key that is present is refused with TSK_EXISTS and its
  // record copied out; without it the record is inserted or overwritten.
  TSK_ReturnStatus Insert(KOLMPhysicalTxn* txn, const void* key, const void* rcrd, void* existing);
  // The record replaces whatever the tree held in the keys it covers.
  TSK_ReturnStatus InsertRange(KOLMPhysicalTxn* txn, const void* key, const void* rcrd);
  // Deletes [start, end); nothing for an empty range.
  TSK_ReturnStatus DeleteRange(KOLMPhysicalTxn* txn, const void* start, const void* end);
  // Walks every node; the record is left unchanged on failure.
  TSK_ReturnStatus GetStats(KOLMPhysicalTxn* txn, KOLMBTreeStats* stats);
  // Shows every node to the visitor in key order, a node before its
  // children, and with `records` every record of each leaf after the leaf.
  // Reads the pages shared without checking them again: REQUIRES the tree
  // passed the engine's validator (oc_vxt_op_validate_b) and nothing changed
  // it since. A failing get is returned.
  TSK_ReturnStatus WalkChecked(KOLMPhysicalTxn* txn, KOLMTreeWalkVisitor* visitor, bool records);
  // The leaf `block` and its records as WalkChecked shows them, the root
  // stamped `rootStamp` (a handle learns its root's stamp only when it gets
  // the root); the walks of several leaves may run at once. REQUIRES: as for
  // WalkChecked, and `block` is a leaf of the tree.
  TSK_ReturnStatus WalkLeafChecked(KOLMPhysicalTxn* txn, uint64_t block, uint64_t rootStamp,
                                   KOLMTreeWalkVisitor* visitor);

  // One scan batch: up to `capacity` records overlapping [from, last] in a
  // read-only physical transaction of its own (joined to the fiber's).
  TSK_ReturnStatus LoadBatch(const void* from, const void* last, int capacity, void* keys,
                             void* rcrds, int* loaded);
  // The key after the extent (key, rcrd) into *next; false when there is
  // none: the extent ends at the top of the key space.
  bool NextKeyAfter(const void* key, const void* rcrd, void* next) const;
  // The scan's inclusive last key for its end `end`; false when the range
  // from `start` is empty. Trees whose scans take the end as inclusive keep it.
  bool ScanLastKey(const void* start, const void* end, bool inclusive, void* last) const;
  // Whether InitScan of this tree takes its end as inclusive.
  bool ScanEndInclusive() const;

  bool opened() const { return opened_; }
  KOLMChunk* chunk() const { return wu_.chunk; }
  uint64_t rootBlock() const { return state_.root_block; }
  uint64_t rootStamp() const { return oc_vxt_root_stamp(&state_); }
  uint8_t blkType() const { return blkType_; }
  uint32_t keySize() const { return keySize_; }
  uint32_t slotSize() const { return slotSize_; }
  const KOLMTreeKeyRcrdOps* ops() const { return ops_; }
  Oc_vxt_cfg* cfg() { return &cfg_; }
  Oc_vxt_state* state() { return &state_; }

 protected:
  // Ends an operation: a failure the callbacks met wins over the engine's
  // answer (it is the block layer's own status), every entry still held is
  // released, and a change that failed after it touched a block marks the
  // transaction failed, so that half of it never becomes durable.
  static TSK_ReturnStatus Finish(KOLMBtreeAccessCtx& ctx, TSK_ReturnStatus status);

  // First: the handle's address is that of its configuration.
  Oc_vxt_cfg cfg_ = {};
  Oc_vxt_state state_ = {};
  Oc_wu wu_ = {};
  uint8_t blkType_ = 0;
  bool opened_ = false;

 private:
  // The first record of [from, last] into the outputs (those not null).
  TSK_ReturnStatus LookupFirst(KOLMPhysicalTxn* txn, const void* from, const void* last,
                               void* foundKey, void* foundRcrd);

  const KOLMTreeKeyRcrdOps* ops_;
  decltype(Oc_vxt_cfg::VxtNodeAlloc) nodeAlloc_;
  KOLMBlkType type_;
  uint32_t keySize_;
  uint32_t slotSize_;
};

// The record checks of the trees whose records carry lengths: a record that
// would break the tree's order is refused before any node changes. Other
// trees take every record.
template <typename Key, typename Val>
TSK_ReturnStatus KOLMDurableMapRcrdCheck(const Key&, const Val&) {
  return TSK_OK;
}
TSK_ReturnStatus KOLMDurableMapRcrdCheck(const KOLMRefCountTreeKey& key,
                                         const KOLMRefCountTreeVal& rcrd);
TSK_ReturnStatus KOLMDurableMapRcrdCheck(const KOLMChunkTreeKey& key, const KOLMChunkTreeVal& rcrd);
TSK_ReturnStatus KOLMDurableMapRcrdCheck(const KOLMExtTestTreeKey& key,
                                         const KOLMExtTestTreeVal& rcrd);
TSK_ReturnStatus KOLMDurableMapRcrdCheck(const KOLMFileSysTreeKey& key,
                                         const KOLMFileSysTreeVal& rcrd);

// The typed tree: Key and Val are the on-disk key and the record slot (the
// largest record) of tree N.
template <typename Key, typename Val, KOLMBlkType N>
class KOLMVarExtDurableMap : public KOLMDurableMapBase {
 public:
  using KeyType = Key;
  using ValType = Val;
  static constexpr KOLMBlkType kBlkType = N;

  KOLMVarExtDurableMap()
      : KOLMDurableMapBase(KOLMDurableMapOps<N>::Get(), N, &KOLMVxtNodeAlloc<N>, sizeof(Key),
                           sizeof(Val)) {}

  TSK_ReturnStatus Clone(KOLMPhysicalTxn* txn, KOLMVarExtDurableMap& source, uint32_t fanout) {
    return CloneFrom(txn, &source, fanout);
  }
  TSK_ReturnStatus LookupRange(KOLMPhysicalTxn* txn, const Key& start, const Key& end,
                               Key* foundKey, Val* foundRcrd) {
    return KOLMDurableMapBase::LookupRange(txn, &start, &end, foundKey, foundRcrd);
  }
  TSK_ReturnStatus Insert(KOLMPhysicalTxn* txn, const Key& key, const Val& rcrd,
                          Val* existing = nullptr) {
    const TSK_ReturnStatus status = KOLMDurableMapRcrdCheck(key, rcrd);
    return status != TSK_OK ? status : KOLMDurableMapBase::Insert(txn, &key, &rcrd, existing);
  }
  TSK_ReturnStatus InsertRange(KOLMPhysicalTxn* txn, const Key& key, const Val& rcrd) {
    const TSK_ReturnStatus status = KOLMDurableMapRcrdCheck(key, rcrd);
    return status != TSK_OK ? status : KOLMDurableMapBase::InsertRange(txn, &key, &rcrd);
  }
  TSK_ReturnStatus DeleteRange(KOLMPhysicalTxn* txn, const Key& start, const Key& end) {
    return KOLMDurableMapBase::DeleteRange(txn, &start, &end);
  }
  TSK_ReturnStatus GetStats(KOLMPhysicalTxn* txn, KOLMBTreeStats& stats) {
    return KOLMDurableMapBase::GetStats(txn, &stats);
  }
  // Starts a buffered scan of [start, end) (of [start, end] in the trees
  // that take the end as inclusive) and loads its first batch. Defined with
  // the iterator (kolm/trees/btree_iterator.h).
  TSK_ReturnStatus InitScan(const Key& start, const Key& end,
                            KOLMBTreeIterator<KOLMVarExtDurableMap>& it);
};
