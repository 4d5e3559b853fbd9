// Replay of the logical journal: every record rebuilds its intervals in the
// shared tuple cache (each logged interval holds what the shared cache held
// after its group, so replaying overwrites and replaying again gives the same
// result); the file-system entries get the trees of their snapshots, and the
// caches are written back whenever they grow large and at the end.
//
// Root deletions are made idempotent across replays: before a root is deleted
// a tombstone naming it and the journal span it was deleted for is recorded
// in the root-undo tree; a replay that meets the same deletion again, while
// the journal has not been checkpointed past it, finds the tombstone and
// leaves the root (whose blocks may belong to another tree by then) alone.

#include <algorithm>
#include <cinttypes>
#include <vector>

#include "kolm/logical/llog.h"
#include "kolm/logical/log_record.h"
#include "kolm/platform/log.h"
#include "kolm/logical/logical_context.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/storage/sequential_io.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/tree_instances.h"

namespace KOLMLogical {

namespace {

// Above this weighted size of the shared cache a replayed record is written
// back at once.
constexpr uint64_t kRecoveryWriteBackBytes = 0x100000;

// The UUID under which the root-undo tree keeps the tombstones of one owner:
// the owner's with both words inverted, a UUID no volume or server carries.
ZARNUUID TombstoneUUID(const ZARNUUID& owner) {
  ZARNUUID u;
  u.words[0] = ~owner.words[0];
  u.words[1] = ~owner.words[1];
  return u;
}

}  // namespace

TSK_ReturnStatus LLog::RecoveryFunc(const uint8_t* payload, uint64_t length) {
  if (payload != nullptr) {
    const TSK_ReturnStatus status = RecoverOneRecord(payload, length);
    if (status != TSK_OK) {
      return status;
    }
    if (shared_.WeightedSize() > kRecoveryWriteBackBytes) {
      return RecoveryWriteBack();
    }
    return TSK_OK;
  }
  TSK_ReturnStatus status = RecoveryWriteBack();
  if (status != TSK_OK) {
    return status;
  }
  KOLMLogicalAllocNS::AllocServer* alloc = dataClient_.server();
  if (alloc != nullptr) {
    status = alloc->SignalRecovered(server_->GetUUID());
    if (status != TSK_OK) {
      AccumulateError(status, "dataClient_.SignalRecovered");
    }
  }
  if (metaServer_ != nullptr) {
    status = metaServer_->SignalRecovered();
    if (status != TSK_OK) {
      AccumulateError(status, "metaServer_.SignalRecovered");
    }
  }
  return Status();
}

TSK_ReturnStatus LLog::RecoverOneRecord(const uint8_t* payload, uint64_t length) {
  TSK_ReturnStatus status = RecoverRecordEntries(payload, length);
  if (status == TSK_OK) {
    status = RecoverFSTrees();
  }
  if (status != TSK_OK) {
    shared_.Clear();
  }
  return status;
}

TSK_ReturnStatus LLog::RecoverRecordEntries(const uint8_t* payload, uint64_t length) {
  KOLMSequentialReaderWriterNS::BufReader reader(payload, length);
  Decoder decoder(&reader);
  // The store of the previous Ref entry, and of the previous VolSnap or Tag
  // entry, of this record.
  ZARNUUID refUUID{};
  KOLMChunkStore* refStore = nullptr;
  ZARNUUID metaUUID{};
  KOLMChunkStore* metaStore = nullptr;
  auto find = [this](const ZARNUUID& uuid, ZARNUUID* last, KOLMChunkStore** store) {
    if (*store != nullptr && *last == uuid) {
      return TSK_OK;
    }
    *store = nullptr;
    const TSK_ReturnStatus status =
        server_ != nullptr ? server_->FindChunkStore(uuid, store, false) : TSK_NOT_FOUND;
    if (status != TSK_OK) {
      Log("LOGTXN: %s: recovery cannot find chunk store %s: %s\n",
          server_ != nullptr ? server_->GetName() : "", KOLMUUIDText(uuid).text,
          TSK_ReturnStatusToString(status));
      *store = nullptr;
      return status;
    }
    *last = uuid;
    return TSK_OK;
  };
  for (;;) {
    EntryType type;
    TSK_ReturnStatus status = decoder.Decode(&type);
    if (status != TSK_OK) {
      return status;
    }
    switch (type) {
      case ENTRY_FS: {
        const FSEntry& e = decoder.fsEntry();
        status = shared_.fs.InsertInterval(e.key, e.interval, nullptr);
        break;
      }
      case ENTRY_REF: {
        const RefEntry& e = decoder.refEntry();
        status = find(e.key.store, &refUUID, &refStore);
        if (status == TSK_OK) {
          status = shared_.ref.InsertInterval(e.key, e.interval, refStore->Tree<KOLMRefCountTree>());
        }
        break;
      }
      case ENTRY_VOLSNAP: {
        const VolSnapEntry& e = decoder.volSnapEntry();
        status = find(e.key.store, &metaUUID, &metaStore);
        if (status == TSK_OK) {
          status =
              shared_.volSnap.InsertInterval(e.key, e.interval, metaStore->Tree<KOLMVolSnapTree>());
        }
        break;
      }
      case ENTRY_TAG: {
        const TagEntry& e = decoder.tagEntry();
        status = find(e.key.store, &metaUUID, &metaStore);
        if (status == TSK_OK) {
          status = shared_.tag.InsertInterval(e.key, e.interval, metaStore->Tree<KOLMTagTree>());
        }
        break;
      }
      case ENTRY_DELETED_ROOT:
        shared_.deletedRoots.push_back(decoder.Word());
        break;
      case ENTRY_ROOT_LSN:
        shared_.maxRootLSN = std::max(shared_.maxRootLSN, decoder.Word());
        break;
      case ENTRY_DATA_CHECK:
        break;  // checked before the record was handed over (CheckLastRecord)
      case ENTRY_END:
        return TSK_OK;
      default:
        Warning("LOGTXN: Unknown entry type: %u\n", static_cast<unsigned>(type));
        return KOLMLogRecordUnknownType;
    }
    if (status != TSK_OK) {
      return status;
    }
  }
}

TSK_ReturnStatus LLog::RecoverFSTrees() {
  std::vector<uint64_t>& roots = shared_.deletedRoots;
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());

  KOLMChunkStore* mcs = metaServer_ != nullptr ? metaServer_->GetChunkStore() : nullptr;
  KOLMVolSnapTree* volSnapTree = mcs != nullptr ? mcs->Tree<KOLMVolSnapTree>() : nullptr;
  KOLMFSExtentCache::ConcurrentCache& fs = shared_.fs;
  // Entries are given trees and the entries of deleted snapshots dropped: the
  // write lock, though no session runs during the replay.
  fs.WriteLock();
  TSK_ReturnStatus status = TSK_OK;
  auto& map = fs.map();
  auto it = map.begin();
  while (it != map.end()) {
    const KOLMFSCacheNS::Key group = it->first;
    auto end = it;
    while (end != map.end() && KOLMFSCacheNS::BTreeGrouping::SameGroup(end->first, group)) {
      ++end;
    }
    const KOLMVolSnapTreeKey key = KOLMVolSnapTreeKey::Make(group.volume, true, group.snapId);
    KOLMVolSnapInterval record;
    status = mcs == nullptr ? TSK_NOT_FOUND
                            : shared_.volSnap.Lookup(KOLMVolSnapCacheNS::Key{mcs->GetUUID(), key},
                                                     volSnapTree, &record);
    if (status == TSK_NOT_FOUND) {
      // A later record deleted the snapshot (or an earlier replay wrote its
      // deletion back): its file-system changes have no tree to go to.
      Log("LOGTXN: %s: recovery drops the changes of deleted snapshot [vol=%s, ss=%" PRIu64
          "]\n",
          server_ != nullptr ? server_->GetName() : "", KOLMUUIDText(group.volume).text,
          group.snapId);
      it = map.erase(it, end);
      status = TSK_OK;
      continue;
    }
    std::shared_ptr<KOLMFileSysTree> tree;
    if (status == TSK_OK && record.value.kind() != KOLMVolSnapTreeVal::kKindSnapshot) {
      status = KOLMLogRecordCorrupt;
    }
    KOLMVolSnapTreeValSnapInfo info;
    if (status == TSK_OK) {
      status = KOLMVolSnapTreeValSnapInfo::Decode(record.value, &info);
    }
    if (status == TSK_OK) {
      status = TreeOpen(info.fsTreeAddr, &tree);
    }
    if (status != TSK_OK) {
      Log("LOGTXN: %s: recovery cannot open the tree of [vol=%s, ss=%" PRIu64 "]: %s\n",
          server_ != nullptr ? server_->GetName() : "", KOLMUUIDText(group.volume).text,
          group.snapId, TSK_ReturnStatusToString(status));
      break;
    }
    for (; it != end; ++it) {
      it->second.tree = tree;
    }
  }
  fs.WriteUnlock();
  return status;
}

TSK_ReturnStatus LLog::RecoveryWriteBack() {
  {
    KOLMMutexGuard guard(group_.mtx);
    group_.commitInProgress = true;
  }
  const TSK_ReturnStatus status = WriteBack(false, false);
  {
    KOLMMutexGuard guard(group_.mtx);
    group_.commitInProgress = false;
  }
  return status;
}

TSK_ReturnStatus LLog::RootTombstoneSpan(uint64_t recordsEnd, uint64_t* version,
                                         uint64_t* checkpointed, uint64_t* end) {
  const KOLMJournalNS::UpdateHeader& h = journal_.GetUpdateHeader();
  *version = h.logVersion;
  *checkpointed = h.checkpointedLength;
  // During the replay the checkpoint stays where the replay began, and every
  // replayed record lies past it.
  if (recordsEnd == kLastRecordEnd) {
    recordsEnd = committedEnd_;
  }
  *end = recovering_ || !AfterCheckpoint(recordsEnd) ? h.checkpointedLength + 1 : recordsEnd;
  return TSK_OK;
}

bool LLog::AfterCheckpoint(uint64_t offset) const {
  // Offsets go round the journal's ring; the live records never take more than half of it,
  // so what lies up to half a ring past the checkpoint is theirs. A journal that never wraps
  // answers as offset > checkpoint.
  const uint64_t checkpoint = journal_.GetUpdateHeader().checkpointedLength;
  const uint64_t area = journal_.AreaSize();
  const uint64_t distance = offset >= checkpoint ? offset - checkpoint : area - checkpoint + offset;
  return distance > 0 && distance <= area / 2;
}

TSK_ReturnStatus LLog::DeleteFSRootOnce(uint64_t root, uint64_t recordsEnd) {
  KOLMChunkStore* mcs = metaServer_ != nullptr ? metaServer_->GetChunkStore() : nullptr;
  KOLMRootUndoTree* undo = mcs != nullptr ? mcs->Tree<KOLMRootUndoTree>() : nullptr;
  if (undo == nullptr || !undo->opened()) {
    return TSK_NOT_FOUND;
  }
  if (root == UINT64_MAX) {
    return TSK_BAD_PARAM;  // no block has that number
  }
  uint64_t version = 0, checkpointed = 0, end = 0;
  RootTombstoneSpan(recordsEnd, &version, &checkpointed, &end);
  const KOLMRootUndoTreeKey key = KOLMRootUndoTreeKey::Make(TombstoneUUID(server_->GetUUID()), root);
  TSK_ReturnStatus status;
  {
    KOLMPhysicalTxn txn;
    status = plog_->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
    if (status != TSK_OK) {
      return status;
    }
    KOLMRootUndoTreeKey foundKey;
    KOLMRootUndoTreeVal found;
    const KOLMRootUndoTreeKey next = KOLMRootUndoTreeKey::Make(key.uuid(), root + 1);
    status = undo->LookupRange(&txn, key, next, &foundKey, &found);
    if (status == TSK_OK && foundKey == key && found.kind() == KOLM_ROOT_UNDO_DELETED_ROOT &&
        found.word(1) == version && AfterCheckpoint(found.word(2))) {
      txn.Commit(false);
      Log("LOGTXN: %s: root %" PRIu64 " was deleted before the crash; not deleting it again\n",
          server_->GetName(), root);
      return TSK_OK;
    }
    if (status == TSK_NOT_FOUND || status == TSK_OK) {
      // Recorded first: a crash between the record and the deletion leaves
      // the tree behind rather than deleting blocks another tree may reuse.
      status = undo->Insert(
          &txn, key,
          KOLMRootUndoTreeVal::Make(KOLM_ROOT_UNDO_DELETED_ROOT, root, version, end, 0));
    }
    txn.Commit(false);
  }
  if (status == TSK_OK) {
    status = metaServer_->DeleteFSRoot(root);
  }
  return status;
}

TSK_ReturnStatus LLog::DropStaleRootTombstones() {
  KOLMChunkStore* mcs = metaServer_ != nullptr ? metaServer_->GetChunkStore() : nullptr;
  KOLMRootUndoTree* undo = mcs != nullptr ? mcs->Tree<KOLMRootUndoTree>() : nullptr;
  if (undo == nullptr || !undo->opened()) {
    return TSK_NOT_FOUND;
  }
  uint64_t version = 0, checkpointed = 0, end = 0;
  RootTombstoneSpan(0, &version, &checkpointed, &end);
  const ZARNUUID uuid = TombstoneUUID(server_->GetUUID());
  std::vector<KOLMRootUndoTreeKey> stale;
  {
    KOLMBTreeIterator<KOLMRootUndoTree> it;
    TSK_ReturnStatus status = undo->InitScan(KOLMRootUndoTreeKey::Make(uuid, 0),
                                             KOLMRootUndoTreeKey::Make(uuid, UINT64_MAX), it);
    while (status == TSK_OK && !it.AtEnd()) {
      const KOLMRootUndoTreeVal& v = it.rcrd();
      if (it.key().uuid() != uuid) {
        break;
      }
      if (v.kind() == KOLM_ROOT_UNDO_DELETED_ROOT &&
          (v.word(1) != version || !AfterCheckpoint(v.word(2)))) {
        stale.push_back(it.key());
      }
      if (it.key().seq() == UINT64_MAX) {
        break;
      }
      status = it.Advance();
    }
    if (status != TSK_OK) {
      return status;
    }
  }
  for (const KOLMRootUndoTreeKey& k : stale) {
    KOLMPhysicalTxn txn;
    TSK_ReturnStatus status = plog_->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
    if (status != TSK_OK) {
      return status;
    }
    status = undo->DeleteRange(&txn, k, KOLMRootUndoTreeKey::Make(uuid, k.seq() + 1));
    txn.Commit(false);
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus LLog::DeleteFSRoots(const std::vector<uint64_t>& roots, uint64_t end) {
  // A ring's offsets come round again: its tombstones go once the checkpoint has passed them,
  // long before that. A plain journal's go with its version at the next truncation.
  if (roots.empty() && !wb_.enabled) {
    return TSK_OK;
  }
  TSK_ReturnStatus status = DropStaleRootTombstones();
  if (status == TSK_NOT_FOUND && roots.empty()) {
    return TSK_OK;  // no tombstone tree: nothing was ever deleted
  }
  for (size_t i = 0; status == TSK_OK && i < roots.size(); i++) {
    status = DeleteFSRootOnce(roots[i], end);
  }
  return status;
}

}  // namespace KOLMLogical
