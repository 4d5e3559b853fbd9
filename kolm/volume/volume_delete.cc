// Deleting snapshots and volumes, the snapshot state, and the start-up scans
// of the catalogue: each volume's highest snapshot id and its deletion
// manager, and the deletions a restart resumes.

#include <algorithm>
#include <cinttypes>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fs/mgmt_vol.h"
#include "kolm/fs/obj_path.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/mutex.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/tag_tree.h"
#include "kolm/trees/tree_instances.h"
#include "kolm/trees/undo_trees.h"
#include "kolm/volume/snap_delete_engine.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/volume.h"
#include "kolm/volume/volume_internal.h"

using KOLMLogical::Session;
using KOLMVolSnapTreeNS::VolSnapView;
using namespace kolmvol;

namespace {

// Begins a session that changes file-system trees (the log flushed first).
TSK_ReturnStatus BeginClone(KOLMVolContext* server, const KOLMVolume::SessionKind& kind,
                            Session* s) {
  return KOLMLogical::KOLMInitLogicalCloneTxn(server->GetLLog(), kind.op, s, kind.bytes);
}

// The tag look-up of the deletions: true when the request was answered
// before (*saved its status). A failed look-up is only warned about and the
// request goes on untagged.
bool AnsweredBefore(Session* s, const ZARNUUID& client, uint16_t tag, TSK_ReturnStatus* saved) {
  KOLMTagTreeVal val;
  const TSK_ReturnStatus status =
      s->log != nullptr ? s->log->LookupTag(s, client, tag, &val) : TSK_INVALID_STATE;
  if (status == TSK_EXISTS) {
    *saved = val.status();
    return true;
  }
  if (status != TSK_NOT_FOUND) {
    Warning("LLOG: Failed to look-up tag 0x%x: %s\n", tag, St(status));
  }
  return false;
}

// Saves the outcome of a tagged request; a tag that cannot be saved makes the
// session fail at its end.
TSK_ReturnStatus SaveOutcome(Session* s, const ZARNUUID& client, uint16_t tag,
                             TSK_ReturnStatus status) {
  if (!s->SaveTag(client, tag, status, nullptr, nullptr) && status == TSK_OK) {
    return s->forcedFailure != TSK_OK ? s->forcedFailure : TSK_FAILURE;
  }
  return status;
}

// The volume deletions this process runs: the start of the background tasks, which ends
// the deletions a crash cut short, leaves a running one to its caller.
class RunningDeletions {
 public:
  // Counted for as long as it lives.
  class Scope {
   public:
    Scope(const KOLMVolContext* server, const ZARNUUID& volume) : key_(server, volume) {
      KOLMMutexGuard guard(Get().mutex_);
      Get().running_.insert(key_);
    }
    ~Scope() {
      KOLMMutexGuard guard(Get().mutex_);
      Get().running_.erase(Get().running_.find(key_));
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::pair<const KOLMVolContext*, ZARNUUID> key_;
  };

  static bool Contains(const KOLMVolContext* server, const ZARNUUID& volume) {
    KOLMMutexGuard guard(Get().mutex_);
    return Get().running_.count({server, volume}) != 0;
  }

 private:
  static RunningDeletions& Get() {
    static RunningDeletions deletions;
    return deletions;
  }
  KOLMMutex mutex_;
  std::multiset<std::pair<const KOLMVolContext*, ZARNUUID>> running_;
};

// Marks the volume's live snapshot as being deleted, in a session of its own.
TSK_ReturnStatus MarkLiveDeletePending(KOLMVolContext* server, const ZARNUUID& volume) {
  Session s;
  TSK_ReturnStatus status = Begin(server, KOLMVolume::kSnapshotStateUpdate, &s);
  if (status == TSK_OK) {
    status = s.SnapCacheSetState(volume, 0, SnapInfo::kStateDeletePending);
  }
  return s.End(status);
}

// A snapshot deletion recorded in the root undo tree.
struct Checkpoint {
  ZARNUUID volume;
  uint64_t snapId;
  KOLMFileSysTreeKey reached;
};

// Every deletion checkpoint of the root undo tree, in key order.
TSK_ReturnStatus ScanCheckpoints(KOLMRootUndoTree* undo, std::vector<Checkpoint>* out) {
  ZARNUUID last;
  last.words[0] = UINT64_MAX;
  last.words[1] = UINT64_MAX;
  const KOLMRootUndoTreeKey end = KOLMRootUndoTreeKey::Make(last, UINT64_MAX);
  KOLMBTreeIterator<KOLMRootUndoTree> it;
  TSK_ReturnStatus status = undo->InitScan(KOLMRootUndoTreeKey::Make(ZARNUUID{}, 0), end, it);
  while (status == TSK_OK && !it.AtEnd()) {
    const KOLMRootUndoTreeKey key = it.key();
    const KOLMRootUndoTreeVal& val = it.rcrd();
    if (val.kind() == KOLM_ROOT_UNDO_SNAP_DELETE) {
      const uint64_t word0 = val.word(0);
      out->push_back({key.uuid(), val.word(2),
                      KOLMFileSysTreeKey::Make(word0 & KOLMFileSysTreeKey::kMaxObjId,
                                               static_cast<uint8_t>(word0 >> 60), val.word(3))});
    }
    if (key == end) {
      break;
    }
    status = it.Advance();
  }
  return status;
}

}  // namespace

// ---- deletions ----------------------------------------------------------------------

TSK_ReturnStatus KOLMVolumeDeleteSnapTree(KOLMVolContext* server, Session* session,
                                          const ZARNUUID& volume, uint64_t snapId) {
  VolSnapView view(session);
  SnapInfo info;
  TSK_ReturnStatus status = view.LookupSnapshot(volume, snapId, &info);
  if (status != TSK_OK) {
    return status;
  }
  const UUIDBytes u(volume);
  Log("KOLMVOL: %s: Deleting FS tree for snapshot " KOLM_UUID_FMT "~%" PRIu64 ".\n",
      server->GetName(), KOLM_UUID_ARGS(u), snapId);
  // Its data blocks went with the deletion engine: only the nodes go here.
  status = server->GetLLog()->TreeDelete(session, info.fsTreeAddr);
  if (status == TSK_OK) {
    status = view.DeleteSnapshot(volume, snapId);
  }
  if (status != TSK_OK) {
    Log("KOLMVOL: %s: Failed to delete snapshot " KOLM_UUID_FMT "~%" PRIu64 ": %s\n",
        server->GetName(), KOLM_UUID_ARGS(u), snapId, St(status));
  }
  return status;
}

TSK_ReturnStatus KOLMVolume::DeleteSnapshot(KOLMVolContext* server, const ZARNUUID& volume,
                                            uint64_t snapId, const ZARNUUID& client, bool tagged,
                                            uint16_t tag, bool deleteDirInMgmtVol) {
  const UUIDBytes u(volume);
  Log("KOLMVOL: %s: Deleting snapshot " KOLM_UUID_FMT "~%" PRIu64 ".\n", server->GetName(),
      KOLM_UUID_ARGS(u), snapId);
  Session s;
  TSK_ReturnStatus status = BeginClone(server, kDeleteSnapshot, &s);
  TSK_ReturnStatus saved = TSK_OK;
  if (status == TSK_OK && tagged && AnsweredBefore(&s, client, tag, &saved)) {
    status = s.End(saved);
    if (status != TSK_OK) {
      Log("KOLMVOL: %s: Failed to delete snapshot " KOLM_UUID_FMT "~%" PRIu64 ": %s\n",
          server->GetName(), KOLM_UUID_ARGS(u), snapId, St(status));
    }
    return status;
  }
  if (status == TSK_OK) {
    status = KOLMVolumeDeleteSnapTree(server, &s, volume, snapId);
  }
  if (status == TSK_OK && deleteDirInMgmtVol) {
    status = KOLMMgmtVol::DeleteVolumeSnapshot(server, &s, volume, snapId);
  }
  if (status == TSK_OK && tagged) {
    status = SaveOutcome(&s, client, tag, status);
  }
  if (status == TSK_OK) {
    Log("KOLMVOL: %s: Snapshot " KOLM_UUID_FMT "~%" PRIu64
        " successfully deleted. deleteDirInMgmtVol:%d\n",
        server->GetName(), KOLM_UUID_ARGS(u), snapId, deleteDirInMgmtVol ? 1 : 0);
  }
  status = s.End(status);
  if (status != TSK_OK) {
    Log("KOLMVOL: %s: Failed to delete snapshot " KOLM_UUID_FMT "~%" PRIu64 ": %s\n",
        server->GetName(), KOLM_UUID_ARGS(u), snapId, St(status));
    return status;
  }
  // Committed: the name goes with its directory, and the snapshot counts.
  if (deleteDirInMgmtVol) {
    KOLMMgmtVol::SnapshotDeleted(server, volume, snapId);
  }
  server->CountProcessedSnap();
  return TSK_OK;
}

TSK_ReturnStatus KOLMVolume::DeleteVolume(KOLMVolContext* server, const ZARNUUID& volume,
                                          const ZARNUUID& client, bool tagged, uint16_t tag) {
  const UUIDBytes u(volume);
  Log("KOLMVOL: %s: Deleting volume " KOLM_UUID_FMT ".\n", server->GetName(), KOLM_UUID_ARGS(u));
  const RunningDeletions::Scope running(server, volume);
  TSK_ReturnStatus status = TSK_OK;
  TSK_ReturnStatus saved = TSK_OK;
  {
    // Answered before, or kept by snapshots (pending deletions too): nothing
    // is freed.
    Session q;
    status = Begin(server, kFindVolume, &q);
    bool answered = status == TSK_OK && tagged && AnsweredBefore(&q, client, tag, &saved);
    bool snapshots = false;
    if (status == TSK_OK && !answered) {
      status = ForEachSnapshot(&q, volume, [&](const SnapInfo& info) {
        snapshots = snapshots || info.snapshotId != 0;
        return TSK_OK;
      });
    }
    status = q.End(status);
    if (status == TSK_OK && answered) {
      return saved;
    }
    if (status == TSK_OK && snapshots) {
      status = TSK_NOT_EMPTY;
    }
    // Marked before any block goes: a deletion cut short leaves files without their data,
    // and the next start finds the mark and ends it.
    if (status == TSK_OK) {
      status = MarkLiveDeletePending(server, volume);
    }
    // The live tree's blocks go first, batch by batch; the session below
    // removes the records and nodes.
    if (status == TSK_OK) {
      KOLMVolSnapDelete::SnapshotDeleteEngine::Final final;
      final.run = false;
      status = KOLMVolSnapDelete::RunSnapshotDeletion(server, volume, 0, final);
    }
    if (status != TSK_OK) {
      Log("KOLMVOL: %s: Failed to delete volume " KOLM_UUID_FMT ": %s\n", server->GetName(),
          KOLM_UUID_ARGS(u), St(status));
      return status;
    }
  }
  Session s;
  status = BeginClone(server, kDeleteVolume, &s);
  if (status == TSK_OK && tagged && AnsweredBefore(&s, client, tag, &saved)) {
    status = s.End(saved);
    if (status != TSK_OK) {
      Log("KOLMVOL: %s: Failed to delete volume " KOLM_UUID_FMT ": %s\n", server->GetName(),
          KOLM_UUID_ARGS(u), St(status));
    }
    return status;
  }
  if (status == TSK_OK) {
    status = KOLMVolumeDeleteSnapTree(server, &s, volume, 0);
  }
  // The live volume's directory and then the volume's own, when the store
  // has a management volume (a volume made without one has neither).
  if (status == TSK_OK && !server->GetMgmtVolUUID().IsNone()) {
    status = KOLMMgmtVol::DeleteVolumeSnapshot(server, &s, volume, 0);
    if (status == TSK_OK) {
      status = KOLMMgmtVol::DeleteVolume(server, &s, volume);
    }
  }
  // TSK_NOT_EMPTY while other snapshots remain: the whole session goes.
  if (status == TSK_OK) {
    status = VolSnapView(&s).DeleteVolume(volume);
  }
  if (status == TSK_OK && tagged) {
    status = SaveOutcome(&s, client, tag, TSK_OK);
  }
  if (status == TSK_OK) {
    Log("KOLMVOL: %s: Volume " KOLM_UUID_FMT " successfully deleted.\n", server->GetName(),
        KOLM_UUID_ARGS(u));
  }
  status = s.End(status);
  if (status != TSK_OK) {
    Log("KOLMVOL: %s: Failed to delete volume " KOLM_UUID_FMT ": %s\n", server->GetName(),
        KOLM_UUID_ARGS(u), St(status));
  }
  return status;
}

TSK_ReturnStatus KOLMVolume::UpdateSnapshotState(KOLMVolContext* server, const ZARNUUID& volume,
                                                 const ZARNUUID& client, uint64_t snapId,
                                                 bool tagged, uint16_t tag, SnapState state) {
  const UUIDBytes u(volume);
  Session s;
  TSK_ReturnStatus status = Begin(server, kSnapshotStateUpdate, &s);
  TSK_ReturnStatus saved = TSK_OK;
  if (status == TSK_OK && tagged && AnsweredBefore(&s, client, tag, &saved)) {
    return s.End(saved);
  }
  if (status == TSK_OK) {
    status = s.SnapCacheSetState(volume, snapId, state);
  }
  bool dirRemoved = false;
  if (status == TSK_OK && !server->GetMgmtVolUUID().IsNone()) {
    // A snapshot without a directory (or a name) has nothing to remove.
    dirRemoved = true;
    status = KOLMMgmtVol::DeleteVolumeSnapshot(server, &s, volume, snapId);
    if (status == TSK_NOT_FOUND) {
      status = TSK_OK;
    }
  }
  Log("KOLMVOL: %s: Volume " KOLM_UUID_FMT " set deleted state: %s\n", server->GetName(),
      KOLM_UUID_ARGS(u), St(status));
  status = s.End(status);
  if (status == TSK_OK && dirRemoved) {
    KOLMMgmtVol::SnapshotDeleted(server, volume, snapId);
  }
  return status;
}

// ---- start-up scans -----------------------------------------------------------------

TSK_ReturnStatus KOLMVolume::GetSubvolMaxSnapId(KOLMVolContext* server) {
  Session s;
  TSK_ReturnStatus status = Begin(server, kStartupScan, &s);
  if (status != TSK_OK) {
    return s.End(status);
  }
  std::vector<VolInfo> volumes;
  status = ScanVolumeRecords(&s, &volumes);
  std::vector<std::pair<ZARNUUID, uint64_t>> highest;
  for (size_t i = 0; status == TSK_OK && i < volumes.size(); i++) {
    uint64_t largest = 0;
    status = ForEachSnapshot(&s, volumes[i].uuid, [&](const SnapInfo& info) {
      largest = std::max(largest, info.snapshotId);
      return TSK_OK;
    });
    highest.emplace_back(volumes[i].uuid, std::max(volumes[i].nextSnapId - 1, largest));
  }
  status = s.End(status);
  if (status != TSK_OK) {
    return status;
  }
  const ZARNUUID& mgmt = server->GetMgmtVolUUID();
  for (const auto& [volume, snapId] : highest) {
    server->SetHighestSnapId(volume, snapId);
    if (volume != mgmt) {
      server->CreateSnapDeleteMgr(volume);
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMVolume::ResumePendingSnapshotDeletion(KOLMVolContext* server) {
  KOLMChunkStore* store = server->GetLLog()->MetaStore();
  return ResumeSnapshotDeletions(server,
                                 store != nullptr ? store->Tree<KOLMRootUndoTree>() : nullptr);
}

TSK_ReturnStatus kolmvol::ResumeSnapshotDeletions(KOLMVolContext* server, KOLMRootUndoTree* undo) {
  if (undo == nullptr || !undo->opened()) {
    return TSK_OK;
  }
  std::vector<Checkpoint> checkpoints;
  TSK_ReturnStatus status = ScanCheckpoints(undo, &checkpoints);
  if (status != TSK_OK) {
    return status;
  }
  // A checkpointed deletion also has its snapshot marked: it resumes from the
  // checkpoint only.
  std::set<std::pair<ZARNUUID, uint64_t>> resumed;
  for (const Checkpoint& c : checkpoints) {
    const KOLMFileSysTreeKey& k = c.reached;
    // One deletion that cannot be queued (logged) keeps neither the others
    // nor the store from starting.
    (void)server->InitiateSnapshotDeleteAsync(c.volume, c.snapId, ZARNUUID{}, std::nullopt, k);
    Log("KOLMVOL: %s: snapDelCkpt objId=%" PRIu64 " type=%" PRIu64 " snapId=%" PRIu64
        " blkOff=%" PRIu64 "\n",
        server->GetName(), k.objId(), static_cast<uint64_t>(k.type()), c.snapId, k.word1());
    resumed.emplace(c.volume, c.snapId);
  }

  Session s;
  status = Begin(server, KOLMVolume::kStartupScan, &s);
  std::vector<VolInfo> volumes;
  if (status == TSK_OK) {
    status = ScanVolumeRecords(&s, &volumes);
  }
  std::vector<std::pair<ZARNUUID, uint64_t>> marked;
  std::vector<ZARNUUID> deletedVolumes;  // their live snapshot marked
  for (size_t i = 0; status == TSK_OK && i < volumes.size(); i++) {
    status = ForEachSnapshot(&s, volumes[i].uuid, [&](const SnapInfo& info) {
      if (info.state != SnapInfo::kStateDeletePending) {
        return TSK_OK;
      }
      if (info.snapshotId == 0) {
        if (!RunningDeletions::Contains(server, volumes[i].uuid)) {
          deletedVolumes.push_back(volumes[i].uuid);
        }
      } else if (resumed.count({volumes[i].uuid, info.snapshotId}) == 0) {
        marked.emplace_back(volumes[i].uuid, info.snapshotId);
      }
      return TSK_OK;
    });
  }
  // Queued after the scan's session, which the queueing must not wait on.
  status = s.End(status);
  for (size_t i = 0; status == TSK_OK && i < marked.size(); i++) {
    (void)server->InitiateSnapshotDeleteAsync(marked[i].first, marked[i].second, ZARNUUID{},
                                              std::nullopt, std::nullopt);
  }
  // A volume deletion cut short has freed some of its files' blocks: it is ended here (at a
  // start, before the store serves anyone), so that nobody finds the volume again. A failure
  // is logged by the deletion and tried again at the next start.
  for (size_t i = 0; status == TSK_OK && i < deletedVolumes.size(); i++) {
    const UUIDBytes u(deletedVolumes[i]);
    Log("KOLMVOL: %s: Ending the deletion of volume " KOLM_UUID_FMT ".\n", server->GetName(),
        KOLM_UUID_ARGS(u));
    (void)KOLMVolume::DeleteVolume(server, deletedVolumes[i], ZARNUUID{}, false, 0);
  }
  return status;
}

TSK_ReturnStatus KOLMVolume::GetPendingSnapshotsForVolume(Session* session, const ZARNUUID* volume,
                                                          std::set<uint64_t>* ids) {
  return ForEachSnapshot(session, *volume, [&](const SnapInfo& info) {
    if (info.state == SnapInfo::kStateDeletePending) {
      ids->insert(info.snapshotId);
    }
    return TSK_OK;
  });
}
