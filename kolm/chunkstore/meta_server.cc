/*
 * Creates, clones and deletes file-system trees in the MetaPayload chunk and keeps the undo
 * records that tell which roots are still unclaimed. NewFSRoot and CloneFSRoot add a record for
 * the tree they build; ClaimFSRoots drops records and keeps the trees, while DeleteFSRoot and
 * SignalRecovered remove both. The writers share one pattern: look up the open undo tree, take the
 * mutex, change the trees in physical-log transactions, leave the locked scope, then flush the
 * log. Deletions work from a list that Scan collected beforehand, so no iterator is open while the
 * undo tree changes.
 */
#include "kolm/chunkstore/meta_server.h"

#include <vector>

#include "kolm/platform/log.h"
#include "kolm/storage/chunk.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/chunkstore/logical_alloc.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/tree_instances.h"

namespace KOLMLogicalAllocNS {

namespace {

// The key directly after `key`, so that [key, NextKey(key)) holds exactly one record for
// DeleteRange. Sequence 7 gives 8 under the same UUID; at UINT64_MAX the UUID is incremented
// instead, words[1] being the low word: {3, UINT64_MAX} becomes {4, 0} with sequence 0.
KOLMUndoTreeKey NextKey(const KOLMUndoTreeKey& key) {
  if (key.seq() != UINT64_MAX) {
    return KOLMUndoTreeKey::Make(key.uuid(), key.seq() + 1);
  }
  ZARNUUID next = key.uuid();
  if (++next.words[1] == 0) {
    ++next.words[0];
  }
  return KOLMUndoTreeKey::Make(next, 0);
}

ZARNUUID AllOnes() {
  ZARNUUID u;
  u.words[0] = UINT64_MAX;
  u.words[1] = UINT64_MAX;
  return u;
}

struct RootRecord {
  KOLMRootUndoTreeKey key;
  KOLMRootUndoTreeVal val;
};

// The records of [start, end) in key order; `firstOnly` stops at the first
// file-system root whose block is `root`.
TSK_ReturnStatus Scan(KOLMRootUndoTree* tree, const KOLMRootUndoTreeKey& start,
                      const KOLMRootUndoTreeKey& end, std::vector<RootRecord>* out) {
  // Cleared first, so the caller gets the records of this scan alone; after an error the list may
  // hold only part of the range.
  out->clear();
  KOLMBTreeIterator<KOLMRootUndoTree> it;
  TSK_ReturnStatus status = tree->InitScan(start, end, it);
  while (status == TSK_OK && !it.AtEnd()) {
    if (it.key() == end) {
      break;  // a scan that takes its end as inclusive
    }
    out->push_back(RootRecord{it.key(), it.rcrd()});
    status = it.Advance();
  }
  return status;
}

// Covers every owner, not just one. The end key itself is left out, so a record at all-ones UUID
// and sequence UINT64_MAX would not be returned.
TSK_ReturnStatus ScanAll(KOLMRootUndoTree* tree, std::vector<RootRecord>* out) {
  return Scan(tree, KOLMRootUndoTreeKey::Make(ZARNUUID{}, 0),
              KOLMRootUndoTreeKey::Make(AllOnes(), UINT64_MAX), out);
}

bool IsFSRoot(const KOLMRootUndoTreeVal& val) {
  // Flags 0x200 pass, since bit 9 lies outside the mask; 0x002 does not.
  return (val.flags() & 0x1ff) == 0;  // bit 0 and the kind bits 1-8 clear
}

}  // namespace

// Both pointers are kept but not owned: the log and the store must outlive this object.
PhysicalMetaServer::PhysicalMetaServer(KOLMPhysicalLog* plog, KOLMChunkStore* mcs,
                                       const ZARNUUID& owner)
    : plog_(plog), mcs_(mcs), owner_(owner) {
  mutex_.SetName("plog-meta-svr");
}

// Asks the store for the chunk first and searches by store UUID and chunk type only when that
// gives null. Callers turn a null into TSK_NOT_FOUND, so the real cause of a failed search appears
// only in the log.
KOLMChunk* PhysicalMetaServer::MetaPayload() {
  KOLMChunk* chunk = mcs_->GetConcatChunk(KOLMConcatChunkType_MetaPayload);
  if (chunk == nullptr) {
    TSK_ReturnStatus status =
        KOLMFindChunk(mcs_, mcs_->GetServer(), mcs_->GetUUID(), KOLMChunkCategory_Concat,
                      KOLMConcatChunkType_MetaPayload, &chunk);
    if (status != TSK_OK) {
      Log("PLOGMETA: Error finding the metadata payload of %s: %s\n",
          KOLMUUIDText(mcs_->GetUUID()).text, TSK_ReturnStatusToString(status));
      return nullptr;
    }
  }
  return chunk;
}

TSK_ReturnStatus PhysicalMetaServer::NewFSRoot(uint64_t* root, uint64_t* lsn) {
  KOLMRootUndoTree* undo = mcs_->Tree<KOLMRootUndoTree>();
  KOLMChunk* payload = MetaPayload();
  if (undo == nullptr || !undo->opened() || payload == nullptr) {
    return TSK_NOT_FOUND;
  }
  TSK_ReturnStatus status = TSK_OK;
  {
    // Held until the transaction is finished but released before FlushDrain, so other writers need
    // not wait for the flush.
    KOLMMutexGuard guard(mutex_);
    KOLMPhysicalTxn txn;
    status = plog_->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
    if (status != TSK_OK) {
      return status;
    }
    KOLMFileSysTree tree;
    uint64_t seq = 0;
    status = tree.Create(&txn, payload, 0);
    if (status == TSK_OK) {
      // Each step runs only if the one before it succeeded, so no sequence number is drawn for a
      // tree that could not be created.
      status = KOLMNewLSN(owner_, mcs_, &txn, &seq);
    }
    if (status == TSK_OK) {
      KOLMRootUndoTreeVal existing;
      // The root block goes in as the record's first word, the one DeleteFSRoot, SignalRecovered
      // and HasFSRoot compare or open.
      status = undo->Insert(&txn, KOLMRootUndoTreeKey::Make(owner_, seq),
                            KOLMRootUndoTreeVal::Make(KOLM_ROOT_UNDO_FS_ROOT, tree.rootBlock(), 0,
                                                      0, 0),
                            &existing);
    }
    txn.Commit(false);
    if (status != TSK_OK) {
      return status;
    }
    *root = tree.rootBlock();
    *lsn = seq;
  }
  // The outputs are already set here: if the flush fails, the caller gets an error although *root
  // and *lsn hold the new values.
  return plog_->FlushDrain(false);
}

TSK_ReturnStatus PhysicalMetaServer::CloneFSRoot(uint64_t source, uint64_t* root, uint64_t* lsn) {
  KOLMRootUndoTree* undo = mcs_->Tree<KOLMRootUndoTree>();
  KOLMChunk* payload = MetaPayload();
  if (undo == nullptr || !undo->opened() || payload == nullptr) {
    return TSK_NOT_FOUND;
  }
  TSK_ReturnStatus status = TSK_OK;
  {
    KOLMMutexGuard guard(mutex_);
    KOLMFileSysTree src;
    // Opened before the transaction begins, so a bad source returns with nothing to undo.
    status = src.Open(payload, source, 0);
    if (status != TSK_OK) {
      return status;
    }
    KOLMPhysicalTxn txn;
    status = plog_->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
    if (status != TSK_OK) {
      return status;
    }
    KOLMFileSysTree clone;
    uint64_t seq = 0;
    status = clone.Clone(&txn, src, 0);
    if (status == TSK_OK) {
      status = KOLMNewLSN(owner_, mcs_, &txn, &seq);
    }
    if (status == TSK_OK) {
      KOLMRootUndoTreeVal existing;
      status = undo->Insert(&txn, KOLMRootUndoTreeKey::Make(owner_, seq),
                            KOLMRootUndoTreeVal::Make(KOLM_ROOT_UNDO_FS_ROOT, clone.rootBlock(),
                                                      0, 0, 0),
                            &existing);
    }
    txn.Commit(false);
    if (status != TSK_OK) {
      return status;
    }
    *root = clone.rootBlock();
    *lsn = seq;
  }
  return plog_->FlushDrain(false);
}

TSK_ReturnStatus PhysicalMetaServer::DeleteFSRoot(uint64_t root) {
  KOLMRootUndoTree* undo = mcs_->Tree<KOLMRootUndoTree>();
  KOLMChunk* payload = MetaPayload();
  if (undo == nullptr || !undo->opened() || payload == nullptr) {
    return TSK_NOT_FOUND;
  }
  TSK_ReturnStatus status = TSK_OK;
  {
    KOLMMutexGuard guard(mutex_);
    std::vector<RootRecord> records;
    // Records are keyed by owner and sequence number, not by root block, so finding one by its
    // root means reading them all.
    status = ScanAll(undo, &records);
    if (status != TSK_OK) {
      return status;
    }
    KOLMPhysicalTxn txn;
    status = plog_->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
    if (status != TSK_OK) {
      return status;
    }
    for (const RootRecord& r : records) {
      // A claimed root has no record left. The loop then matches nothing, status stays TSK_OK and
      // the tree is still deleted below.
      if (IsFSRoot(r.val) && r.val.word(0) == root) {
        status = undo->DeleteRange(&txn, r.key, NextKey(r.key));
        break;
      }
    }
    if (status == TSK_OK) {
      KOLMFileSysTree tree;
      status = tree.Open(payload, root, 0);
      if (status == TSK_OK) {
        status = tree.DeleteTree(&txn);
      }
    }
    txn.Commit(false);
    if (status != TSK_OK) {
      return status;
    }
    Log("PLOGMETA: %s: DeleteFSRoot: deleted root %lu\n", KOLMUUIDText(owner_).text, root);
  }
  return plog_->FlushDrain(false);
}

TSK_ReturnStatus PhysicalMetaServer::ClaimFSRoots(uint64_t lsn) {
  // No sequence number is below 0, so there is nothing to claim; this succeeds even when the undo
  // tree is not open.
  if (lsn == 0) {
    return TSK_OK;
  }
  KOLMRootUndoTree* undo = mcs_->Tree<KOLMRootUndoTree>();
  if (undo == nullptr || !undo->opened()) {
    return TSK_NOT_FOUND;
  }
  uint64_t deleted = 0;
  {
    KOLMMutexGuard guard(mutex_);
    std::vector<RootRecord> records;
    // The end is exclusive: with records 3, 5 and 8 of this owner, an lsn of 8 drops 3 and 5 and
    // keeps 8. Other owners' records lie outside the range.
    TSK_ReturnStatus status = Scan(undo, KOLMRootUndoTreeKey::Make(owner_, 0),
                                   KOLMRootUndoTreeKey::Make(owner_, lsn), &records);
    if (status != TSK_OK) {
      return status;
    }
    for (const RootRecord& r : records) {
      // One transaction per record keeps each small. An error returns at once with the earlier
      // records already dropped; a repeated call with the same lsn scans again and takes up those
      // that remain.
      KOLMPhysicalTxn txn;
      status = plog_->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
      if (status == TSK_OK) {
        status = undo->DeleteRange(&txn, r.key, NextKey(r.key));
        txn.Commit(false);
      }
      if (status != TSK_OK) {
        return status;
      }
      deleted++;
    }
  }
  // Without a deletion there is nothing new in the log to wait for.
  return deleted != 0 ? plog_->FlushDrain(false) : TSK_OK;
}

TSK_ReturnStatus PhysicalMetaServer::SignalRecovered() {
  KOLMRootUndoTree* undo = mcs_->Tree<KOLMRootUndoTree>();
  KOLMChunk* payload = MetaPayload();
  if (undo == nullptr || !undo->opened() || payload == nullptr) {
    return TSK_NOT_FOUND;
  }
  {
    KOLMMutexGuard guard(mutex_);
    std::vector<RootRecord> records;
    // Takes in the records of all owners, so anything a live owner has not yet claimed would be
    // deleted too: call this only when no unclaimed root is still wanted.
    TSK_ReturnStatus status = ScanAll(undo, &records);
    if (status != TSK_OK) {
      return status;
    }
    for (const RootRecord& r : records) {
      if (!IsFSRoot(r.val)) {
        continue;
      }
      KOLMPhysicalTxn txn;
      status = plog_->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
      if (status != TSK_OK) {
        return status;
      }
      KOLMFileSysTree tree;
      status = tree.Open(payload, r.val.word(0), 0);
      if (status == TSK_OK) {
        status = tree.DeleteTree(&txn);
      }
      if (status == TSK_OK) {
        // The record goes only after its tree was deleted without error, because it is what leads
        // a later call back to that root.
        status = undo->DeleteRange(&txn, r.key, NextKey(r.key));
      }
      txn.Commit(false);
      if (status != TSK_OK) {
        return status;
      }
      Log("PLOGMETA: %s: SignalRecovered: deleted orphan root %lu (lsn %lu)\n",
          KOLMUUIDText(r.key.uuid()).text, r.val.word(0), r.key.seq());
    }
  }
  return plog_->FlushDrain(false);
}

// Answers whether the root is still recorded, not whether its tree exists: after ClaimFSRoots the
// result is false though the tree remains. It is also false when the undo tree is missing or not
// open.
bool PhysicalMetaServer::HasFSRoot(uint64_t root) {
  KOLMRootUndoTree* undo = mcs_->Tree<KOLMRootUndoTree>();
  if (undo == nullptr || !undo->opened()) {
    return false;
  }
  std::vector<RootRecord> records;
  (void)ScanAll(undo, &records);  // a failed scan ends it like its end does
  for (const RootRecord& r : records) {
    if (IsFSRoot(r.val) && r.val.word(0) == root) {
      return true;
    }
  }
  return false;
}

}  // namespace KOLMLogicalAllocNS

// The caller owns the result and releases it with KOLMDestroyMetaServer.
KOLMLogicalAllocNS::MetaServer* KOLMNewPhysicalMetaServer(KOLMPhysicalLog* plog,
                                                          KOLMChunkStore* mcs,
                                                          const ZARNUUID& owner) {
  return new KOLMLogicalAllocNS::PhysicalMetaServer(plog, mcs, owner);
}

void KOLMDestroyMetaServer(KOLMLogicalAllocNS::MetaServer* server) {
  // The cast gives null both for a null pointer and for another MetaServer class, so one test
  // covers the two.
  auto* physical = dynamic_cast<KOLMLogicalAllocNS::PhysicalMetaServer*>(server);
  if (physical == nullptr) {
    return;
  }
  physical->Close();
  delete physical;
}
