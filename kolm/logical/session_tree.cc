// The tree operations of a session on its current volume snapshot and on
// reference counts: changes go to the transaction's private caches only; reads
// see the private cache, then the log's shared cache, then the tree.
#include <algorithm>

#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/chunkstore/chunk_store.h"

namespace KOLMLogical {

// ---- Transaction primitives ------------------------------------------------------

TSK_ReturnStatus Txn::Delete(const KOLMFSExtentCache::Key& start, const KOLMFileSysTreeKey& end,
                             const std::shared_ptr<KOLMFileSysTree>& tree) {
  return cache.fs.Delete(start, end, tree);
}

// Deletes one item as the range from its key up to the next possible key, which serves as the
// exclusive end.
TSK_ReturnStatus Txn::DeleteItem(const KOLMFSExtentCache::Key& key,
                                 const std::shared_ptr<KOLMFileSysTree>& tree) {
  if (key.treeKey.type() == KEY_FILE) {
    return TSK_BAD_PARAM;  // file extents go by range
  }
  KOLMFileSysTreeKey end;
  // The highest key has no successor to serve as the end, so the call fails with nothing deleted.
  if (!KOLMFSCacheNS::BTreeGrouping::Successor(key.treeKey, &end)) {
    return TSK_END_OF_KEYSPACE;
  }
  return cache.fs.Delete(key, end, tree);
}

// ---- File-system tree of the current snapshot ------------------------------------

TSK_ReturnStatus Session::FSLookup(const KOLMFileSysTreeKey& key, KOLMFileSysTreeVal* val) {
  // The local copy keeps the tree alive through the call, even if curTree is switched to another
  // snapshot meanwhile.
  const std::shared_ptr<KOLMFileSysTree> tree = curTree;
  return log->Lookup(this, {curVolume, curSnapId, key}, tree, val);
}

TSK_ReturnStatus Session::FSInsertRange(const KOLMFileSysTreeKey& key,
                                        const KOLMFileSysTreeVal& val) {
  const std::shared_ptr<KOLMFileSysTree> tree = curTree;
  return cache.fs.InsertInterval({curVolume, curSnapId, key}, KOLMFileSysInterval::Defined(key, val),
                                 tree);
}

TSK_ReturnStatus Session::FSDeleteRange(const KOLMFileSysTreeKey& from,
                                        const KOLMFileSysTreeKey& to) {
  const std::shared_ptr<KOLMFileSysTree> tree = curTree;
  return Delete({curVolume, curSnapId, from}, to, tree);
}

// Refuses file extent keys, as DeleteItem does; those go through FSDeleteRange.
TSK_ReturnStatus Session::FSTreeDelete(const KOLMFileSysTreeKey& key) {
  const std::shared_ptr<KOLMFileSysTree> tree = curTree;
  return DeleteItem({curVolume, curSnapId, key}, tree);
}

TSK_ReturnStatus Session::FSScan(const KOLMFileSysTreeKey& from, const KOLMFileSysTreeKey& to,
                                 KOLMFSExtentCache::StackedIterator* it) {
  // The transaction's cache is the top layer, so the scan also sees this session's uncommitted
  // changes.
  return it->Init(&cache.fs, &log->shared().fs, curTree, {curVolume, curSnapId, from}, to);
}

// ---- Reference counts -------------------------------------------------------------

TSK_ReturnStatus Session::RefAdjustRange(KOLMChunkStore* store,
                                         const KOLMLogicalAllocNS::Extent& extent, int64_t delta) {
  if (extent.numBlks == 0) {
    return TSK_BAD_PARAM;
  }
  const KOLMRefCountTreeKey start = KOLMRefCountTreeKey::Make(extent.blkAddr);
  // The record carries a change of the count, not the count itself, so it has to be aggregated
  // with what the cache holds rather than replace it.
  return cache.ref.AggregateInsert(
      {store->GetUUID(), start},
      KOLMRefCountInterval::Defined(start, KOLMRefCountTreeVal::Make(extent.numBlks, delta)),
      store->Tree<KOLMRefCountTree>());
}

// Reports the parts of a physical range whose count is not 1, as file extents. It reads the shared
// cache and the tree but not the session's own cache, so adjustments made by RefAdjustRange in
// this transaction do not show. The caller must clear *truncated beforehand, since it is only ever
// set here.
TSK_ReturnStatus Session::RefMapSharedOnly(KOLMChunkStore* store, uint64_t fileBlk, uint64_t blk,
                                           uint64_t numBlks, uint64_t maxEntries,
                                           std::vector<KOLMFileSysExt>* out, bool* truncated) {
  if (numBlks == 0) {
    return TSK_OK;
  }
  const uint64_t end = blk + numBlks;
  // The sum wrapped past 64 bits, so there is no valid end.
  if (end < blk) {
    return TSK_BAD_PARAM;
  }
  KOLMRefExtentCache::ExternalIterator it;
  TSK_ReturnStatus status =
      it.Init(store->Tree<KOLMRefCountTree>(), &log->shared().ref,
              {store->GetUUID(), KOLMRefCountTreeKey::Make(blk)}, KOLMRefCountTreeKey::Make(end));
  while (status == TSK_OK && !it.AtEnd()) {
    const KOLMRefCountInterval cur = it.Current();
    // A record may start before the range or run past it and is clipped to it. With blk 100,
    // numBlks 50 and fileBlk 1000, a shared record over 90 to 120 gives file block 1000, physical
    // block 100, length 20.
    const uint64_t from = std::max(cur.start.block(), blk);
    if (from >= end) {
      break;
    }
    // Entries already in out count towards the limit. The test comes before the count is looked
    // at, so truncated means the scan stopped early, not that another shared piece surely follows.
    if (out->size() >= maxEntries) {
      *truncated = true;
      break;
    }
    const uint64_t to = std::min(cur.End().block(), end);
    if (cur.value.count() != 1 && to > from) {
      // Blocks without a count record are free and not part of any file: the
      // file block follows the physical block's place in the extent.
      out->push_back({store, fileBlk + (from - blk), from, (to - from) & KOLMFileSysExt::kLengthMask});
    }
    // A failure here ends the loop and is returned, with the pieces found so far left in out.
    status = it.Advance();
  }
  return status;
}

}  // namespace KOLMLogical
