/*
 * Binds fixed-size keys and records to the B+-tree engine, as untyped byte buffers, and runs
 * buffered scans over them. Create, Open and CloneFrom set the chunk, have Setup build the engine
 * configuration and then name a root; the other operations work on that state. Tree operations
 * open an access context on the transaction, call the engine and pass its answer through Finish,
 * which settles errors. Half-open caller ranges become inclusive ones before they reach the
 * engine. The iterator part copies batches through LoadBatch and steps between them with
 * NextKeyAfter, so it holds no tree page between calls.
 */
#include "kolm/trees/durable_map.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "kolm/btree/vxt_node.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/memory.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/storage/store_context.h"
#include "kolm/trees/btree_iterator.h"

namespace {

// Buffers for one key and one record slot of any tree.
constexpr uint32_t kMaxSlotSize = 1024;

// Setup refuses a tree whose key or slot is larger than these two buffers. That check is what lets
// the methods below copy keySize_ or slotSize_ bytes into them without testing the size again.
struct KeyBuf {
  alignas(8) uint8_t bytes[KOLMTreeMaxKeySize] = {};
};
struct SlotBuf {
  alignas(8) uint8_t bytes[kMaxSlotSize] = {};
};

// Whether records read from this leaf may be shared with another tree: the
// rule by which the engine's lookups mark them, the root stamped `rootStamp`.
bool LeafShared(Oc_wu* wu, const Oc_vxt_state* st, uint64_t rootStamp, Oc_vxt_ent* leaf,
                const uint8_t* p) {
  const Oc_vxt_cfg* c = st->cfg;
  // With get_ref set, node stamps decide: a leaf whose stamp differs from the root's counts as
  // shared, so a leaf stamped 5 under a root stamped 7 is shared and one stamped 7 is not.
  if (c->get_ref != nullptr) {
    const uint64_t stamp = c->GetNodeStamp != nullptr ? c->GetNodeStamp(leaf) : 0;
    return stamp != rootStamp;
  }
  // Without get_ref the engine's sharing test decides. A root leaf is answered first and counts as
  // unshared, and so does every leaf when there is no test.
  return !oc_vxt_pg_is_root(p) && c->sharing_test != nullptr &&
         c->sharing_test(leaf, st->root_block, wu) != 0;
}

// The copy of a shared record that a walk hands out; past the record's bytes
// the slot holds zeros (`written`: the bytes that may not be zero).
struct WalkCopy {
  // One copy serves a whole walk and is passed down by pointer, so the recursion does not put a
  // key and a full slot into each stack frame. Each shared record overwrites the one before it,
  // which is why the visitor may use a record only until its next call.
  KeyBuf key;
  SlotBuf rcrd;
  uint32_t written = 0;
};

// The walk of WalkChecked below `block`, the node held while its children
// are walked; `rootStamp` null: the state's, learnt by the get of the root.
TSK_ReturnStatus WalkBelow(Oc_wu* wu, Oc_vxt_state* st, uint64_t block, const uint64_t* rootStamp,
                           KOLMTreeWalkVisitor* visitor, bool records, WalkCopy* copy) {
  const Oc_vxt_cfg* c = st->cfg;
  Oc_vxt_ent* ent = nullptr;
  // If the get fails there is nothing to release yet, hence the direct return. Once it succeeds,
  // every path must reach release_node at the bottom.
  TSK_ReturnStatus status = c->get_node_sl(wu, block, st, &ent);
  if (status != TSK_OK) {
    return status;
  }
  const uint8_t* p = c->page_hdr(ent);
  KOLMTreeWalkNode node;
  node.block = block;
  node.stamp = c->GetNodeStamp != nullptr ? c->GetNodeStamp(ent) : 0;
  node.level = oc_vxt_pg_level(p);
  node.used = oc_vxt_pg_used(p);
  node.root = oc_vxt_pg_is_root(p);
  node.leaf = oc_vxt_pg_is_leaf(p);
  visitor->Node(node);
  if (node.leaf) {
    if (records) {
      // On a walk from the root, the root was fetched before any leaf is reached, so the state's
      // stamp is known by now. A walk that starts at a leaf has not fetched the root and must
      // bring the stamp along.
      const uint64_t root = rootStamp != nullptr ? *rootStamp : oc_vxt_root_stamp(st);
      const bool shared = c->VxtMarkShared != nullptr && LeafShared(wu, st, root, ent, p);
      for (int k = 0; k < node.used; k++) {
        const uint8_t* k0 = oc_vxt_pg_key(c, p, k);
        const uint8_t* r0 = k0 + c->key_size;
        const uint32_t size = static_cast<uint32_t>(c->RcrdValueSize(k0, r0));
        if (!shared) {
          // An unshared record is shown in place: the pointers lead into the page, which stays
          // held until this call releases it.
          visitor->Record(k0, r0, size);
          continue;
        }
        // Marking changes the record, and the page is held only for reading, so the mark goes into
        // a copy. The copy is cut at the slot size.
        const uint32_t n = std::min<uint32_t>(size, kMaxSlotSize);
        memcpy(copy->key.bytes, k0, static_cast<size_t>(c->key_size));
        memcpy(copy->rcrd.bytes, r0, n);
        // Only the tail left by a longer predecessor needs clearing. After a record of 100 bytes,
        // one of 40 clears bytes 40 to 99 and sets `written` to 40.
        if (copy->written > n) {
          memset(copy->rcrd.bytes + n, 0, copy->written - n);
        }
        copy->written = n;
        Oc_vxt_key* keys[1] = {copy->key.bytes};
        Oc_vxt_rcrd* rcrds[1] = {copy->rcrd.bytes};
        c->VxtMarkShared(keys, rcrds, 1);
        visitor->Record(copy->key.bytes, copy->rcrd.bytes, n);
      }
    }
  } else {
    // A failing child ends the loop but not the function, so this node is still released and the
    // child's status is returned. The nodes held at one time are those on the path from the start
    // block down.
    for (int k = 0; k < node.used && status == TSK_OK; k++) {
      status = WalkBelow(wu, st, oc_vxt_pg_child(c, p, k), rootStamp, visitor, records, copy);
    }
  }
  c->release_node(wu, ent);
  return status;
}

}  // namespace

// The arguments are only stored. Whether the callbacks exist and match the sizes of the C++ types
// is checked in Setup, where a status can be returned.
KOLMDurableMapBase::KOLMDurableMapBase(const KOLMTreeKeyRcrdOps* ops, KOLMBlkType type,
                                       decltype(Oc_vxt_cfg::VxtNodeAlloc) nodeAlloc,
                                       uint32_t keySize, uint32_t slotSize)
    : ops_(ops), nodeAlloc_(nodeAlloc), type_(type), keySize_(keySize), slotSize_(slotSize) {}

KOLMDurableMapBase::~KOLMDurableMapBase() {
  // Only a handle that was opened ends its configuration; one that was never set up has none to
  // end.
  if (opened_) {
    opened_ = false;
    VXTConfigurationEnd(&wu_);
  }
}

TSK_ReturnStatus KOLMDurableMapBase::Setup(uint32_t fanout) {
  memset(&state_, 0, sizeof state_);
  state_.cfg = &cfg_;
  // The callbacks work on raw bytes, so the sizes they were written for must equal those of the
  // handle's key and slot types. A mismatch would make every copy and page access use the wrong
  // width.
  if (ops_ == nullptr || ops_->keySize != keySize_ || ops_->rcrdSlotSize != slotSize_ ||
      keySize_ > KOLMTreeMaxKeySize || slotSize_ > kMaxSlotSize) {
    Warning("WRAP: tree of block type %u: no callbacks for keys of %u and records of %u bytes\n",
            type_, keySize_, slotSize_);
    return TSK_BAD_PARAM;
  }
  // Only the file-system tree keeps stamps in its nodes. The others get the stampless pair of
  // callbacks.
  const bool stamps = type_ == KOLM_BLK_TYPE_FILE_SYS_TREE;
  KOLMVxtTreeCallbacks cbs;
  cbs.SetNodeStamp = stamps ? &KOLMFileSysTreeSetNodeStamp : &KOLMVxtSetNodeStampNone;
  cbs.GetNodeStamp = stamps ? &KOLMFileSysTreeGetNodeStamp : &KOLMVxtGetNodeStampNone;
  cbs.GetGenerationNum = &KOLMVxtGetGenerationNum;
  cbs.VxtMarkShared = ops_->VxtMarkShared != nullptr ? ops_->VxtMarkShared : &KOLMVxtMarkSharedNone;
  cbs.VxtNodeAlloc = nodeAlloc_;
  cbs.VxtNodeMarkDirty = &KOLMVxtNodeMarkDirty;
  cbs.VxtPerformCOW = &KOLMVxtPerformCOW;
  cbs.KeyCompare = ops_->KeyCompare;
  cbs.KeyDec = ops_->KeyDec;
  cbs.KeyInc = ops_->KeyInc;
  cbs.KeyToString = ops_->KeyToString;
  cbs.RcrdCompare = ops_->RcrdCompare;
  cbs.FileRcrdCompare = ops_->FileRcrdCompare;
  cbs.RcrdCompare0 = ops_->RcrdCompare0;
  cbs.RcrdBoundSplit = ops_->RcrdBoundSplit;
  cbs.RcrdEndOffset = ops_->RcrdEndOffset;
  cbs.RcrdChopLength = ops_->RcrdChopLength;
  cbs.RcrdChopTop = ops_->RcrdChopTop;
  cbs.RcrdSplitIntoSub = ops_->RcrdSplitIntoSub;
  cbs.RcrdExtLength = ops_->RcrdExtLength;
  cbs.RcrdValueSize = ops_->RcrdValueSize;
  cbs.RcrdRelease = &KOLMVxtRcrdRelease;
  cbs.RcrdToString = ops_->RcrdToString;
  cbs.KeyTypeCanSplit = ops_->KeyTypeCanSplit;
  // The engine is given rcrdSize, while the check above compared rcrdSlotSize, the size of the
  // buffer a caller supplies for one record.
  TSK_ReturnStatus status =
      VXTConfigurationInit(&cfg_, &wu_, cbs, ops_->keySize, ops_->rcrdSize, fanout);
  // Only as a set: they stand for KeyCompare and RcrdCompare0 of the same ops.
  if (ops_->SearchIndexLe != nullptr && ops_->SearchLeafGe != nullptr &&
      ops_->SearchLeafLe != nullptr) {
    cfg_.search_index_le = ops_->SearchIndexLe;
    cfg_.search_leaf_ge = ops_->SearchLeafGe;
    cfg_.search_leaf_le = ops_->SearchLeafLe;
  }
  state_.cfg = &cfg_;
  return status;
}

TSK_ReturnStatus KOLMDurableMapBase::Open(KOLMChunk* chunk, uint64_t rootBlock, uint32_t fanout) {
  wu_.chunk = chunk;
  wu_.txn = nullptr;
  blkType_ = type_;
  TSK_ReturnStatus status = Setup(fanout);
  if (status != TSK_OK) {
    return status;
  }
  // Setup zeroes the state, so the root can be set only after it. The block is recorded but not
  // read here.
  state_.root_block = rootBlock;
  state_.height = 0;
  // Set last, so that a handle whose Setup failed is not ended by the destructor.
  opened_ = true;
  return TSK_OK;
}

// Callers pass the engine call as the second argument, so it has run before ctx.failure() is read
// here. Success returns without releasing anything, which is why Create and CloneFrom release the
// root themselves first.
TSK_ReturnStatus KOLMDurableMapBase::Finish(KOLMBtreeAccessCtx& ctx, TSK_ReturnStatus status) {
  if (ctx.failure() != TSK_OK) {
    status = ctx.failure();
  }
  if (status == TSK_OK) {
    return TSK_OK;
  }
  status = ctx.HandleError(status);
  // A failed operation that changed nothing leaves the transaction usable. One that already
  // changed a block must not let it commit half a change.
  if (ctx.changed() && ctx.txn() != nullptr) {
    ctx.txn()->MarkFailed(status);
  }
  return status;
}

TSK_ReturnStatus KOLMDurableMapBase::Create(KOLMPhysicalTxn* txn, KOLMChunk* chunk,
                                            uint32_t fanout) {
  wu_.chunk = chunk;
  wu_.txn = nullptr;
  blkType_ = type_;
  TSK_ReturnStatus status = Setup(fanout);
  if (status != TSK_OK) {
    return status;
  }
  KOLMBtreeAccessCtx ctx(chunk, txn, 0);
  Oc_vxt_ent* root = nullptr;
  status = cfg_.VxtNodeAlloc(ctx.wu(), 1, 0, &root);
  if (status == TSK_OK) {
    // The state must name the new root, and the node must be laid out as an empty root, before its
    // stamp is read and remembered as the root stamp.
    state_.root_block = Oc_page_disk_addr(root);
    oc_vxt_nd_create_root(&state_, root);
    oc_vxt_set_root_stamp(&state_, cfg_.GetNodeStamp(root));
    state_.height = 0;
    status = ctx.Release(root);
  }
  status = Finish(ctx, status);
  opened_ = status == TSK_OK;
  return status;
}

TSK_ReturnStatus KOLMDurableMapBase::CloneFrom(KOLMPhysicalTxn* txn, KOLMDurableMapBase* source,
                                               uint32_t fanout) {
  // The clone's pages are copies of the source's: another fanout would read
  // them in another layout.
  if (static_cast<int32_t>(fanout) != source->cfg_.node_fanout_limit) {
    Warning("WRAP: clone of a tree of fanout %d with fanout %u\n", source->cfg_.node_fanout_limit,
            fanout);
    return TSK_BAD_PARAM;
  }
  wu_.chunk = source->chunk();
  wu_.txn = nullptr;
  blkType_ = type_;
  TSK_ReturnStatus status = Setup(fanout);
  if (status != TSK_OK) {
    return status;
  }
  // The context uses the source's chunk, which is also the clone's: both trees live in the same
  // chunk.
  KOLMBtreeAccessCtx ctx(source->chunk(), txn, 0);
  Oc_vxt_ent* root = nullptr;
  status = VXTBtreeClone(ctx.wu(), &source->state_, &state_, &root);
  if (status == TSK_OK) {
    // A root leaf's records now belong to both trees.
    if (oc_vxt_nd_is_leaf(&state_, root)) {
      VxtNodeMarkSharedValues(ctx.wu(), &state_, root);
    }
    status = ctx.Release(root);
  }
  status = Finish(ctx, status);
  opened_ = status == TSK_OK;
  return status;
}

TSK_ReturnStatus KOLMDurableMapBase::DeleteTree(KOLMPhysicalTxn* txn) {
  KOLMBtreeAccessCtx ctx(chunk(), txn, 0);
  // The root is freed after the rest, since the removal starts from it. If the removal fails, the
  // root is kept and the failure goes through Finish.
  TSK_ReturnStatus status = oc_vxt_op_remove_all_b(ctx.wu(), &state_);
  if (status == TSK_OK) {
    // The root's own reference: a failure here leaks the block, so it is
    // reported like any other.
    status = cfg_.free_node(ctx.wu(), state_.root_block, 0);
  }
  return Finish(ctx, status);
}

TSK_ReturnStatus KOLMDurableMapBase::LookupFirst(KOLMPhysicalTxn* txn, const void* from,
                                                 const void* last, void* foundKey,
                                                 void* foundRcrd) {
  // The result is read into local buffers first, so the caller's outputs stay untouched on failure
  // or when nothing is found, and either output may be null.
  KOLMBtreeAccessCtx ctx(chunk(), txn, blkType_);
  KeyBuf key;
  SlotBuf rcrd;
  int count = 0;
  const TSK_ReturnStatus status = Finish(
      ctx,
      VXTLookupRange(ctx.wu(), &state_, from, last, 1, slotSize_, key.bytes, rcrd.bytes, &count));
  if (status != TSK_OK) {
    return status;
  }
  if (count == 0) {
    return TSK_NOT_FOUND;
  }
  if (foundKey != nullptr) {
    memcpy(foundKey, key.bytes, keySize_);
  }
  if (foundRcrd != nullptr) {
    memcpy(foundRcrd, rcrd.bytes, slotSize_);
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMDurableMapBase::LookupRange(KOLMPhysicalTxn* txn, const void* start,
                                                 const void* end, void* foundKey, void* foundRcrd) {
  KeyBuf last;
  // The engine takes an inclusive last key. For u32 keys, [5, 9) becomes 5 to 8, while [5, 5) has
  // no last key and is answered without a lookup.
  if (!oc_vxt_range_last_key(&state_, start, end, last.bytes)) {
    return TSK_NOT_FOUND;
  }
  return LookupFirst(txn, start, last.bytes, foundKey, foundRcrd);
}

TSK_ReturnStatus KOLMDurableMapBase::Insert(KOLMPhysicalTxn* txn, const void* key, const void* rcrd,
                                            void* existing) {
  // Only the record's first key is probed. For an extent of 5 keys at key 10 the lookup covers key
  // 10 alone; whatever lies in keys 11 to 14 is replaced by the insert.
  if (existing != nullptr) {
    // [key, key] itself: a range ending at KeyInc(key) would be empty for the
    // largest key and let its record be overwritten.
    const TSK_ReturnStatus status = LookupFirst(txn, key, key, nullptr, existing);
    if (status == TSK_OK) {
      return TSK_EXISTS;
    }
    // Not found is the one answer that lets the insert go on; any other failure must stop it,
    // because presence is then unknown.
    if (status != TSK_NOT_FOUND) {
      return status;
    }
  }
  return InsertRange(txn, key, rcrd);
}

TSK_ReturnStatus KOLMDurableMapBase::InsertRange(KOLMPhysicalTxn* txn, const void* key,
                                                 const void* rcrd) {
  KOLMBtreeAccessCtx ctx(chunk(), txn, blkType_);
  return Finish(ctx, VXTInsertRange(ctx.wu(), &state_, key, rcrd, nullptr));
}

TSK_ReturnStatus KOLMDurableMapBase::DeleteRange(KOLMPhysicalTxn* txn, const void* start,
                                                 const void* end) {
  // An empty range deletes nothing: the KeyDec of the smallest key may wrap
  // to the largest, which would make [min, min) the whole tree.
  KeyBuf last;
  if (!oc_vxt_range_last_key(&state_, start, end, last.bytes)) {
    return TSK_OK;
  }
  KOLMBtreeAccessCtx ctx(chunk(), txn, blkType_);
  return Finish(ctx, VXTDeleteRange(ctx.wu(), &state_, start, last.bytes, nullptr));
}

TSK_ReturnStatus KOLMDurableMapBase::GetStats(KOLMPhysicalTxn* txn, KOLMBTreeStats* stats) {
  KOLMBtreeAccessCtx ctx(chunk(), txn, 0);
  Oc_vxt_stats es = {};
  // The walk only lowers these.
  es.min_index_stamp = UINT64_MAX;
  es.min_leaf_stamp = UINT64_MAX;
  const TSK_ReturnStatus status =
      Finish(ctx, oc_vxt_op_statistics_b(ctx.wu(), &state_, &es, false));
  if (status != TSK_OK) {
    return status;
  }
  // The report's fields are narrower than the engine's counters, so large values are capped: 70000
  // is reported as 65535 and not as its low bits, 4464.
  auto u16 = [](uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, UINT16_MAX)); };
  stats->numNodes = es.nodes;
  stats->depth = es.depth;
  stats->leafNodes = es.leaves;
  stats->indexNodes = es.index_nodes;
  stats->keys = es.extents;
  stats->rootFanout = u16(es.root_degree);
  stats->rootStamp = es.root_node_stamp;
  stats->indexFanoutMax = u16(es.max_index_fanout);
  stats->indexFanoutMin = u16(es.index_nodes > 0 ? es.min_index_fanout : 0);
  stats->leafCapacityMax = u16(es.max_leaf_entries);
  stats->leafCapacityMin = u16(es.leaves > 0 ? es.min_leaf_entries : 0);
  // The byte counts come from the report's arrays, so the engine's arrays must have the same
  // element width and at least 255 entries.
  memcpy(stats->leafCountByStamp, es.leaves_per_stamp, sizeof stats->leafCountByStamp);
  memcpy(stats->nodeAddr, es.node_addrs, sizeof stats->nodeAddr);
  memcpy(stats->nodeRefCnt, es.node_refcnts, sizeof stats->nodeRefCnt);
  stats->utilization = es.leaf_util_x100;
  stats->utilizationNoMeta = es.leaf_util_no_meta_x100;
  // With no index node, or no leaf below, the minimum still holds its starting value UINT64_MAX; 0
  // is reported in its place.
  stats->intPagesMinSid = es.index_nodes > 0 ? es.min_index_stamp : 0;
  stats->intPagesMaxSid = es.max_index_stamp;
  stats->leafPageMinSid = es.leaves > 0 ? es.min_leaf_stamp : 0;
  stats->leafPageMaxSid = es.max_leaf_stamp;
  return TSK_OK;
}

TSK_ReturnStatus KOLMDurableMapBase::WalkChecked(KOLMPhysicalTxn* txn, KOLMTreeWalkVisitor* visitor,
                                                 bool records) {
  KOLMBtreeAccessCtx ctx(chunk(), txn, 0);
  WalkCopy copy;
  // The null stamp tells the walk to use the state's root stamp, which the get of the root
  // supplies.
  return Finish(ctx,
                WalkBelow(ctx.wu(), &state_, state_.root_block, nullptr, visitor, records, &copy));
}

TSK_ReturnStatus KOLMDurableMapBase::WalkLeafChecked(KOLMPhysicalTxn* txn, uint64_t block,
                                                     uint64_t rootStamp,
                                                     KOLMTreeWalkVisitor* visitor) {
  KOLMBtreeAccessCtx ctx(chunk(), txn, 0);
  // Each call has its own context and its own record copy, so walks of different leaves share no
  // buffer.
  WalkCopy copy;
  return Finish(ctx, WalkBelow(ctx.wu(), &state_, block, &rootStamp, visitor, true, &copy));
}

namespace {

// Hundredths as "%d.%02d".
std::string Hundredths(uint64_t value) {
  // The remainder is padded to two digits: 1234 prints as 12.34 and 5 as 0.05.
  char text[32];
  snprintf(text, sizeof text, "%" PRIu64 ".%02" PRIu64, value / 100, value % 100);
  return text;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const KOLMBTreeStats& stats) {
  constexpr uint32_t kTable = sizeof stats.nodeAddr / sizeof stats.nodeAddr[0];
  const uint64_t index = stats.indexNodes, leaves = stats.leafNodes;
  os << "Keys:\t\t" << stats.keys << "\n"
     << "Depth:\t\t" << stats.depth << "\n"
     << "Index nodes:\t" << index << "\n"
     << "Leaf nodes:\t" << leaves << "\n"
     << "Root fanout:\t" << stats.rootFanout << "\n"
     << "Root stamp:\t" << stats.rootStamp << "\n";
  for (uint32_t stamp = 0; stamp < 3; stamp++) {
    os << "LeafCount with stamp " << stamp << ":\t" << stats.leafCountByStamp[stamp] << "\n";
  }
  for (uint32_t i = 0; i < stats.numNodes; i++) {
    // numNodes counts the whole tree but the tables keep 255 entries, so the index must be tested
    // before each read.
    const uint32_t addr = i < kTable ? stats.nodeAddr[i] : 0;
    const uint32_t refCnt = i < kTable ? stats.nodeRefCnt[i] : 0;
    os << "NodeAddr:\t" << addr << " has refCnt" << i << ":\t" << refCnt << "\n";
  }
  // Every node but the root hangs below an index node.
  const uint64_t fanoutAvg = index > 0 ? (index + leaves - 1) * 100 / index : 0;
  // Averages are computed in hundredths to keep two decimals in integers: 250 keys in 4 leaves
  // give 6250, printed as 62.50.
  const uint64_t capacityAvg = leaves > 0 ? stats.keys * 100 / leaves : 0;
  os << "Index fanout:\tmin = " << (index > 0 ? stats.indexFanoutMin : 0)
     << ", avg = " << Hundredths(fanoutAvg) << ", max = " << stats.indexFanoutMax << "\n"
     << "Leaf capacity:\tmin = " << stats.leafCapacityMin << ", avg = " << Hundredths(capacityAvg)
     << ", max = " << stats.leafCapacityMax << "\n"
     << "Utilization:\t" << Hundredths(stats.utilization) << "% ("
     << Hundredths(stats.utilizationNoMeta) << "% without meta data)\n";
  return os;
}

TSK_ReturnStatus KOLMDurableMapBase::LoadBatch(const void* from, const void* last, int capacity,
                                               void* keys, void* rcrds, int* loaded) {
  *loaded = 0;
  // Read-only and never committed: it only bounds the pages the load holds.
  KOLMPhysicalTxn txn(chunk()->GetServer(), false, static_cast<uint32_t>(KOLMDefaultPagesPerROTxn),
                      true);
  // Declared after the transaction, so it is destroyed before it.
  KOLMBtreeAccessCtx ctx(chunk(), &txn, 0);
  int count = 0;
  const TSK_ReturnStatus status = Finish(
      ctx, VXTLookupRange(ctx.wu(), &state_, from, last, capacity, slotSize_, keys, rcrds, &count));
  if (status == TSK_OK) {
    *loaded = count;
  }
  return status;
}

// The record's end is the last key it covers. An extent of 5 keys at key 10 ends at 14, so the
// next key is 15. `next` is written even when the answer is false and must then not be used.
bool KOLMDurableMapBase::NextKeyAfter(const void* key, const void* rcrd, void* next) const {
  KeyBuf end;
  ops_->RcrdEndOffset(key, rcrd, end.bytes);
  ops_->KeyInc(end.bytes, next);
  // A step that does not move past the extent's end wrapped at the top of
  // the key space (or of a key component that does not carry).
  return ops_->KeyCompare(end.bytes, next) == 1;
}

bool KOLMDurableMapBase::ScanLastKey(const void* start, const void* end, bool inclusive,
                                     void* last) const {
  if (inclusive) {
    // KeyCompare answers -1 when its first key is the larger and 1 when the second is. Equal keys
    // pass, so the inclusive range [7, 7] holds one key where the exclusive [7, 7) holds none.
    if (ops_->KeyCompare(start, end) == -1) {
      return false;
    }
    memcpy(last, end, keySize_);
    return true;
  }
  return oc_vxt_range_last_key(&state_, start, end, last);
}

bool KOLMDurableMapBase::ScanEndInclusive() const {
  const KOLMTreeInfo* info = KOLMTreeInfoByBlkType(type_);
  // A type the catalogue does not know scans with an exclusive end.
  return info != nullptr && info->scanEndInclusive;
}

// ---------------------------------------------------------------------------
// KOLMBTreeIteratorBase

void KOLMBTreeIteratorBase::FreeBuffers() {
  // The pointers are nulled because the destructor frees again after a Clear.
  KOLMFree(keyBuf_);
  KOLMFree(rcrdBuf_);
  keyBuf_ = nullptr;
  rcrdBuf_ = nullptr;
}

void KOLMBTreeIteratorBase::Clear() {
  FreeBuffers();
  // The keys and the record belong to the typed iterator and are known here only by address, so
  // the sizes must still be set when they are zeroed. A null map means that no sizes were ever
  // set. The destructor calls FreeBuffers instead of this, since the derived members are gone by
  // then.
  if (map_ != nullptr) {
    memset(curKey_, 0, keySize_);
    memset(loadKey_, 0, keySize_);
    memset(endKey_, 0, keySize_);
    memset(curRcrd_, 0, slotSize_);
  }
  map_ = nullptr;
  valid_ = 0;
  loaded_ = 0;
  index_ = 0;
  capacity_ = 0;
  slotSize_ = 0;
  keySize_ = 0;
  empty_ = false;
}

TSK_ReturnStatus KOLMBTreeIteratorBase::Start(KOLMDurableMapBase* map, const void* start,
                                              const void* end, bool inclusive, uint64_t budget) {
  // This zeroes the iterator's own keys, so `start` and `end` must not point at them.
  Clear();
  map_ = map;
  keySize_ = map->keySize();
  slotSize_ = map->slotSize();
  memcpy(curKey_, start, keySize_);
  memcpy(loadKey_, start, keySize_);
  empty_ = !map->ScanLastKey(start, end, inclusive, endKey_);
  // Each entry costs a key and a full slot, whatever the record's real length. In the chunk tree
  // that is 8 + 32 bytes, so a budget of 4000 gives 100 entries. A budget below one entry gives 0,
  // and the scan is at end at once.
  capacity_ = static_cast<int>(budget / (keySize_ + slotSize_));
  keyBuf_ = static_cast<uint8_t*>(KOLMAlloc(static_cast<size_t>(capacity_) * keySize_));
  rcrdBuf_ = static_cast<uint8_t*>(KOLMAlloc(static_cast<size_t>(capacity_) * slotSize_));
  const TSK_ReturnStatus status = LoadBuffer();
  if (status != TSK_OK) {
    Clear();
  }
  return status;
}

void KOLMBTreeIteratorBase::CopyCurrent() {
  memcpy(curKey_, keyBuf_ + static_cast<size_t>(index_) * keySize_, keySize_);
  memcpy(curRcrd_, rcrdBuf_ + static_cast<size_t>(index_) * slotSize_, slotSize_);
  valid_ = 1;
}

TSK_ReturnStatus KOLMBTreeIteratorBase::LoadBuffer() {
  valid_ = 0;
  index_ = 0;
  // An empty range must not reach the engine, because endKey_ may hold no usable key then.
  if (empty_ || capacity_ <= 0) {
    loaded_ = 0;
    return TSK_OK;
  }
  KeyBuf from;
  memcpy(from.bytes, curKey_, keySize_);
  int loaded = 0;
  const TSK_ReturnStatus status =
      map_->LoadBatch(from.bytes, endKey_, capacity_, keyBuf_, rcrdBuf_, &loaded);
  // After a failure this is 0, so AtEnd() is true as well; the status alone tells a failed load
  // from the end of the scan. The current key is unchanged, so Reinit can try the same load again.
  loaded_ = loaded;
  if (status != TSK_OK) {
    return status;
  }
  memcpy(loadKey_, from.bytes, keySize_);
  // When nothing is found the current key stays where the search began, and valid() is false.
  if (loaded_ > 0) {
    CopyCurrent();
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMBTreeIteratorBase::Advance() {
  index_++;
  // While the batch lasts, a step is only a copy and touches no tree page.
  if (index_ < loaded_) {
    CopyCurrent();
    return TSK_OK;
  }
  valid_ = 0;
  // The next start comes from the last buffered record's end, not its key; otherwise a long extent
  // would be loaded again. At end loaded_ is 0 and this index would wrap, hence the precondition.
  const size_t last = static_cast<size_t>(loaded_ - 1);
  KeyBuf next;
  if (!map_->NextKeyAfter(keyBuf_ + last * keySize_, rcrdBuf_ + last * slotSize_, next.bytes)) {
    loaded_ = 0;
    index_ = 0;
    return TSK_OK;
  }
  memcpy(curKey_, next.bytes, keySize_);
  // LoadBuffer records the load key only on success; setting it here keeps the attempted start
  // visible if the load fails.
  memcpy(loadKey_, next.bytes, keySize_);
  // A batch that came back short does not end the scan. The end shows when a load finds nothing,
  // or when no next key exists.
  return LoadBuffer();
}

TSK_ReturnStatus KOLMBTreeIteratorBase::Reinit() {
  // An iterator that was never started, or was cleared, has no tree to load from.
  if (map_ == nullptr) {
    return TSK_INVALID_STATE;
  }
  memset(keyBuf_, 0, static_cast<size_t>(capacity_) * keySize_);
  memset(rcrdBuf_, 0, static_cast<size_t>(capacity_) * slotSize_);
  // If the current record was deleted meanwhile, the next one in range becomes current.
  return LoadBuffer();
}

// ---------------------------------------------------------------------------
// Record checks

TSK_ReturnStatus KOLMDurableMapRcrdCheck(const KOLMRefCountTreeKey& key,
                                         const KOLMRefCountTreeVal& rcrd) {
  // These overloads are preferred to the header's template, which accepts every record, so the
  // typed Insert and InsertRange run them before the engine is called.
  return KOLMRefCountTreeRcrdCheck(key, rcrd);
}

// An extent starting at offset 2^60 - 4096 with a length of 8192 is refused, since it would run
// past its concat chunk's last offset.
TSK_ReturnStatus KOLMDurableMapRcrdCheck(const KOLMChunkTreeKey& key,
                                         const KOLMChunkTreeVal& rcrd) {
  return KOLMChunkTreeRcrdCheck(key, rcrd);
}

// Both test trees share one key type, so the record type selects this overload; the plain test
// tree's u32 records take the template.
TSK_ReturnStatus KOLMDurableMapRcrdCheck(const KOLMExtTestTreeKey& key,
                                         const KOLMExtTestTreeVal& rcrd) {
  return KOLMExtTestTreeRcrdCheck(key, rcrd);
}

// The whole slot is passed as the bound for the record's own length. The size the check reports is
// not needed here and is dropped.
TSK_ReturnStatus KOLMDurableMapRcrdCheck(const KOLMFileSysTreeKey& key,
                                         const KOLMFileSysTreeVal& rcrd) {
  uint32_t size = 0;
  return KOLMFileSysTreeRcrdCheck(key, rcrd.bytes, sizeof rcrd.bytes, &size);
}
