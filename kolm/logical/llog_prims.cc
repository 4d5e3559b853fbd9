// The primitives the logical log offers to sessions and to the volume code:
// lookups through a transaction's private cache and the shared cache, the
// roots of file-system trees, data blocks and object ids.
#include <memory>

#include "kolm/logical/llog.h"
#include "kolm/logical/obj_id.h"
#include "kolm/logical/session.h"
#include "kolm/storage/process_context.h"
#include "kolm/logical/logical_context.h"
#include "kolm/storage/chunk.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/trees/tree_instances.h"

namespace KOLMLogical {

namespace {

// The write-back claims the roots whose undo records lie below the maximum
// root LSN: a root made under `lsn` is claimed by a bound of lsn + 1.
void NoteRootLSN(Txn* txn, TSK_ReturnStatus status, uint64_t lsn) {
  if (status == TSK_OK && lsn + 1 > txn->cache.maxRootLSN) {
    txn->cache.maxRootLSN = lsn + 1;
  }
}

}  // namespace

TSK_ReturnStatus LLog::Lookup(Txn* txn, const KOLMFSExtentCache::Key& key,
                              const std::shared_ptr<KOLMFileSysTree>& tree,
                              KOLMFileSysTreeVal* val) {
  KOLMFileSysInterval mine;
  TSK_ReturnStatus status = txn->cache.fs.LookupCacheOnlyUnlocked(key, &mine);
  if (status == TSK_OK) {
    *val = mine.value;
    return TSK_OK;
  }
  if (status != TSK_NOT_FOUND) {
    return status;
  }
  if (mine.state != KOLMFileSysInterval::UNDEFINED) {
    // This transaction's own interval answers for the key: a deletion, or a
    // longer record that holds it.
    return TSK_NOT_FOUND;
  }
  KOLMFileSysInterval shared;
  status = shared_.fs.Lookup(key, tree, &shared);
  if (status == TSK_OK) {
    *val = shared.value;
  }
  return status;
}

TSK_ReturnStatus LLog::TreeCreate(Txn* txn, uint64_t* root) {
  if (metaServer_ == nullptr) {
    return TSK_INVALID_STATE;
  }
  uint64_t lsn = 0;
  const TSK_ReturnStatus status = metaServer_->NewFSRoot(root, &lsn);
  NoteRootLSN(txn, status, lsn);
  return status;
}

TSK_ReturnStatus LLog::TreeClone(Txn* txn, uint64_t source, uint64_t* root) {
  if (metaServer_ == nullptr) {
    return TSK_INVALID_STATE;
  }
  uint64_t lsn = 0;
  const TSK_ReturnStatus status = metaServer_->CloneFSRoot(source, root, &lsn);
  NoteRootLSN(txn, status, lsn);
  return status;
}

TSK_ReturnStatus LLog::TreeDelete(Txn* txn, uint64_t root) {
  txn->cache.deletedRoots.push_back(root);
  return TSK_OK;
}

TSK_ReturnStatus LLog::TreeOpen(uint64_t root, std::shared_ptr<KOLMFileSysTree>* handle) {
  KOLMChunkStore* mcs = MetaStore();
  KOLMChunk* payload = mcs != nullptr ? mcs->GetConcatChunk(KOLMConcatChunkType_MetaPayload)
                                      : nullptr;
  if (mcs != nullptr && payload == nullptr) {
    KOLMFindChunk(mcs, mcs->GetServer(), mcs->GetUUID(), KOLMChunkCategory_Concat,
                  KOLMConcatChunkType_MetaPayload, &payload);
  }
  auto tree = std::make_shared<KOLMFileSysTree>();
  if (payload != nullptr) {
    // Binds the tree to its chunk and sets up its callbacks; reads nothing.
    tree->Open(payload, root, 0);
  }
  *handle = std::move(tree);
  return TSK_OK;
}

TSK_ReturnStatus LLog::Alloc(Txn* txn, KOLMChunkStore* store, uint64_t numBlks,
                             KOLMLogicalAllocNS::Extent* extent) {
  KOLMLogicalAllocNS::Allocation allocation;
  allocation.extent = extent;
  const TSK_ReturnStatus status = dataClient_.Alloc(store, numBlks, &allocation, true, this);
  if (status != TSK_OK || extent->numBlks == 0) {
    return status;
  }
  return txn->resSet.Add(KOLMLogicalAllocNS::ResID{allocation.dcs, allocation.lsn});
}

TSK_ReturnStatus LLog::AllocObjId(const ZARNUUID& volume, uint64_t snapId, uint64_t* id) {
  KOLMChunkStore* mcs = MetaStore();
  if (mcs == nullptr) {
    return TSK_INVALID_STATE;
  }
  return KOLMAllocObjId(&objIdMtx_, &shared_, mcs->GetUUID(), mcs->Tree<KOLMVolSnapTree>(),
                        volume, snapId, id);
}

KOLMFSNodeCache* LLog::GetFSNodes() const {
  KOLMProcessContext* manager = server_ != nullptr ? server_->GetManager() : KOLMGetProcessContext();
  return manager != nullptr ? manager->cache->fsNodeCache() : nullptr;
}

uint32_t LLog::DataBlkSize() const {
  return server_ != nullptr ? uint32_t{1} << (server_->param_.dataBlkShift & 31) : 0;
}

KOLMChunkStore* LLog::MetaStore() const {
  return metaServer_ != nullptr ? metaServer_->GetChunkStore() : nullptr;
}

}  // namespace KOLMLogical
