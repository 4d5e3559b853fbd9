// Snapshots and clones of the catalogue: both make a new snapshot record
// that keeps the source's frozen tree while the source continues on a
// copy-on-write clone of it. The server's highest snapshot id, latest stamp
// and snapshot names follow only a committed session.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "kolm/fs/fs_context.h"
#include "kolm/fs/mgmt_vol.h"
#include "kolm/fs/obj_path.h"
#include "kolm/fs/rename.h"
#include "kolm/hostlib/platform.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/volume.h"
#include "kolm/volume/volume_internal.h"

using KOLMLogical::Session;
using KOLMVolSnapTreeNS::VolSnapView;
using namespace kolmvol;

namespace {

// Trace records of the catalogue: a snapshot taken, its id (u64, little-endian).
constexpr uint16_t kVolumeTraceClass = 75;
// Longest snapshot-record name.
constexpr size_t kMaxSnapName = 64;

void TraceSnapshot(uint64_t snapId) {
  if (!KOLMPlatform::traceEnabled.load(std::memory_order_relaxed)) {
    return;
  }
  uint8_t rec[sizeof snapId];
  for (size_t i = 0; i < sizeof rec; i++) {
    rec[i] = static_cast<uint8_t>(snapId >> (8 * i));
  }
  KOLMPlatform::TraceRecord(kVolumeTraceClass, rec, sizeof rec);
}

TSK_ReturnStatus BeginClone(KOLMVolContext* server, const KOLMVolume::SessionKind& kind,
                            Session* s) {
  return KOLMLogical::KOLMInitLogicalCloneTxn(server->GetLLog(), kind.op, s, kind.bytes);
}

// Clones the source's tree root at the source's snapshot, the session's
// current tree put back afterwards whatever happened.
TSK_ReturnStatus CloneTreeAt(KOLMVolContext* server, Session* session, const ZARNUUID& volume,
                             uint64_t snapId, uint64_t root, uint64_t* newRoot) {
  const ZARNUUID savedVolume = session->curVolume;
  const uint64_t savedSnapId = session->curSnapId;
  std::shared_ptr<KOLMFileSysTree> savedTree = session->curTree;
  TSK_ReturnStatus status = session->FSChangeCurrent(volume, snapId);
  if (status == TSK_OK) {
    status = server->GetLLog()->TreeClone(session, root, newRoot);
  }
  session->curVolume = savedVolume;
  session->curSnapId = savedSnapId;
  session->curTree = std::move(savedTree);
  return status;
}

// A writable new volume goes on with a clone of the frozen tree it was given,
// so that its tree too tells the nodes it shares from its own; the frozen
// root is given up (its nodes stay with the two clones).
TSK_ReturnStatus ReRootOnClone(KOLMVolContext* server, Session* session, const ZARNUUID& volume) {
  VolSnapView view(session);
  SnapInfo info;
  TSK_ReturnStatus status = view.LookupSnapshot(volume, 0, &info);
  uint64_t root = 0;
  if (status == TSK_OK) {
    status = CloneTreeAt(server, session, volume, 0, info.fsTreeAddr, &root);
  }
  if (status != TSK_OK) {
    Log("KOLMVOL: %s: Failed to clone fs tree: %s\n", server->GetName(), St(status));
    return status;
  }
  // The record is this session's own: written again whole, not as changes.
  SnapInfo moved = info;
  moved.fsTreeAddr = root;
  status = view.UpdateSnapshot(moved, false);
  if (status == TSK_OK) {
    status = server->GetLLog()->TreeDelete(session, info.fsTreeAddr);
  }
  return status;
}

// The rename layer's "<uuid>@clone" of a management-volume snapshot directory.
TSK_ReturnStatus CloneForRename(KOLMFSContext* server, Session* session, const ZARNUUID& volume,
                                uint64_t snapId, const ZARNUUID& newVolume,
                                const std::string& name) {
  return KOLMVolume::CloneVolumeWithTxn(KOLMVolContext::Of(server), session, volume, snapId,
                                        newVolume, name);
}

[[maybe_unused]] const bool gCloneHookInstalled = [] {
  KOLMSetVolumeCloneHook(&CloneForRename);
  return true;
}();

}  // namespace

TSK_ReturnStatus KOLMVolumeCloneSnapshotInt(KOLMVolContext* server, Session* session,
                                            const ZARNUUID& dstVolume, uint64_t dstSnapId,
                                            const ZARNUUID& srcVolume, uint64_t srcSnapId,
                                            const std::string& name, uint64_t* outInode,
                                            bool copyName, bool mgmtDir) {
  VolSnapView view(session);
  SnapInfo src;
  TSK_ReturnStatus status = view.LookupSnapshot(srcVolume, srcSnapId, &src);
  if (status != TSK_OK) {
    return status;
  }
  // The new record: the source's tree root and counters.
  SnapInfo dst = src;
  KOLMGetTime(&dst.createTime);
  dst.volUUID = dstVolume;
  dst.snapshotId = dstSnapId;
  if (copyName) {
    dst.name = name.substr(0, kMaxSnapName);
  }
  status = view.UpdateSnapshot(dst, true);
  if (status != TSK_OK) {
    return status;
  }
  if ((server->GetFeatureBits() & KOLMFeatureRefTreeLite) == 0) {
    status = KOLMFileSysTreeAdjustRefCount(server, session, srcVolume, srcSnapId, 1);
    if (status != TSK_OK) {
      return status;
    }
  }

  uint64_t newRoot = 0;
  status = CloneTreeAt(server, session, srcVolume, srcSnapId, src.fsTreeAddr, &newRoot);
  const UUIDBytes s(srcVolume);
  if (status != TSK_OK) {
    Log("KOLMVOL: %s: Failed to clone fs tree: %s\n", server->GetName(), St(status));
    return status;
  }
  Log("KOLMVOL: %s: CloneTree " KOLM_UUID_FMT "~%lu rootAddr=%lu\n", server->GetName(),
      KOLM_UUID_ARGS(s), static_cast<unsigned long>(srcSnapId),
      static_cast<unsigned long>(newRoot));

  // The source goes on with the clone; counters written as 0 stay, and the
  // shared count grows to all of its blocks.
  SnapInfo moved = src;
  moved.fsTreeAddr = newRoot;
  moved.numBlks = 0;
  moved.numObjs = 0;
  moved.sharedBlks = static_cast<uint64_t>(src.numBlks) - src.sharedBlks;
  status = view.UpdateSnapshot(moved, false);
  if (status != TSK_OK) {
    return status;
  }
  // Without a management volume (the format's own first volume) there is no
  // directory to make.
  if (server->GetMgmtVolUUID().IsNone() || !mgmtDir) {
    return TSK_OK;
  }
  return KOLMMgmtVol::AddVolumeSnapshot(server, session, dstVolume, dstSnapId, name, outInode);
}

TSK_ReturnStatus KOLMVolume::SnapshotVolume(KOLMVolContext* server, const ZARNUUID& volume,
                                            uint64_t sourceSnapId, const std::string& name,
                                            uint64_t snapId, const ZARNUUID& client, bool tagged,
                                            uint16_t tag, uint64_t* outInode,
                                            const std::function<void()>& frozen) {
  const UUIDBytes u(volume);
  // A deletion batch's view of who holds a block stays true until it commits.
  KOLMMutexGuard deletions(server->SnapDeleteBatchLock());
  Session s;
  TSK_ReturnStatus status = BeginClone(server, kSnapshotVolume, &s);
  if (status != TSK_OK) {
    status = s.End(status);
    Warning("KOLMVOL: %s: Failed to snapshot volume " KOLM_UUID_FMT ": %s\n", server->GetName(),
            KOLM_UUID_ARGS(u), St(status));
    return status;
  }
  TSK_ReturnStatus saved = TSK_OK;
  if (tagged && s.LookupTag(client, tag, &saved, outInode, nullptr)) {
    return s.End(saved);
  }
  VolSnapView view(&s);
  VolInfo vol;
  status = view.LookupVolume(volume, &vol);
  if (status == TSK_OK && snapId < vol.nextSnapId) {
    Log("KOLMVOL: %s: snapshot id %" PRIu64 " of volume " KOLM_UUID_FMT
        " is below its next id %" PRIu64 "\n",
        server->GetName(), snapId, KOLM_UUID_ARGS(u), vol.nextSnapId);
    status = KOLMWrapErrno(EINVAL);
  }
  if (status == TSK_OK) {
    vol.nextSnapId = snapId + 1;
    status = view.UpdateVolume(vol, false);
  }
  if (status == TSK_OK) {
    status = KOLMVolumeCloneSnapshotInt(server, &s, volume, snapId, volume, sourceSnapId, name,
                                        outInode, false);
  }
  if (status == TSK_OK && tagged && !s.SaveTag(client, tag, TSK_OK, outInode, nullptr)) {
    status = s.forcedFailure != TSK_OK ? s.forcedFailure : TSK_FAILURE;
  }
  if (status == TSK_OK) {
    TraceSnapshot(snapId);
  }
  // The commit returns once the record is written and the shared caches hold
  // the frozen point; its sync waits until the caller has let its writers go.
  s.deferSync = true;
  status = s.End(status);
  if (status != TSK_OK) {
    Warning("KOLMVOL: %s: Failed to snapshot volume " KOLM_UUID_FMT ": %s\n", server->GetName(),
            KOLM_UUID_ARGS(u), St(status));
    return status;
  }
  // In the log: now the server may show it.
  server->RaiseHighestSnapId(volume, snapId);
  server->SetLatestStamp(snapId);
  KOLMMgmtVol::SnapshotAdded(server, volume, snapId, name);
  if (frozen) {
    frozen();
  }
  status = server->GetLLog()->WaitDurable(s.recordSeq);
  if (status != TSK_OK) {
    Warning("KOLMVOL: %s: Failed to snapshot volume " KOLM_UUID_FMT ": %s\n", server->GetName(),
            KOLM_UUID_ARGS(u), St(status));
    return status;
  }
  Log("KOLMVOL: %s: volume " KOLM_UUID_FMT " successfully snapshotted. New stamp updated to: %lu\n",
      server->GetName(), KOLM_UUID_ARGS(u),
      static_cast<unsigned long>(server->GetHighestSnapId(volume)));
  return TSK_OK;
}

TSK_ReturnStatus KOLMVolume::CloneVolume(KOLMVolContext* server, const ZARNUUID& volume,
                                         uint64_t snapId, const std::string& name,
                                         const ZARNUUID& newVolume) {
  KOLMMutexGuard deletions(server->SnapDeleteBatchLock());
  Session s;
  TSK_ReturnStatus status = BeginClone(server, kCloneVolume, &s);
  if (status == TSK_OK) {
    status = CloneVolumeWithTxn(server, &s, volume, snapId, newVolume, name);
    if (status != TSK_OK) {
      return s.End(status);  // logged by the clone
    }
  }
  status = s.End(status);
  if (status != TSK_OK) {
    const UUIDBytes u(volume);
    Log("KOLMVOL: %s: Failed to clone volume " KOLM_UUID_FMT "~%lu: %s\n", server->GetName(),
        KOLM_UUID_ARGS(u), static_cast<unsigned long>(snapId), St(status));
  }
  return status;
}

TSK_ReturnStatus KOLMVolume::CloneVolumeWithTxn(KOLMVolContext* server, Session* session,
                                                const ZARNUUID& volume, uint64_t snapId,
                                                const ZARNUUID& newVolume,
                                                const std::string& name) {
  const UUIDBytes u(volume);
  const UUIDBytes n(newVolume);
  Log("KOLMVOL: %s: Cloning volume " KOLM_UUID_FMT "~%ld into " KOLM_UUID_FMT "~%ld\n",
      server->GetName(), KOLM_UUID_ARGS(u), static_cast<long>(snapId), KOLM_UUID_ARGS(n), 0L);
  VolInfo info;
  VolSnapView::InitVolume(&info, newVolume, name, KOLM_BACKEND_NONE, "");
  TSK_ReturnStatus status = VolSnapView(session).UpdateVolume(info, true);
  if (status == TSK_OK) {
    status = KOLMVolumeCloneSnapshotInt(server, session, newVolume, 0, volume, snapId, name,
                                        nullptr, true);
  }
  if (status == TSK_OK) {
    status = ReRootOnClone(server, session, newVolume);
  }
  if (status == TSK_OK) {
    Log("KOLMVOL: %s: Volume: " KOLM_UUID_FMT " created from " KOLM_UUID_FMT "~%lu\n",
        server->GetName(), KOLM_UUID_ARGS(n), KOLM_UUID_ARGS(u),
        static_cast<unsigned long>(snapId));
  } else {
    Log("KOLMVOL: %s: Failed to clone volume " KOLM_UUID_FMT "~%lu: %s\n", server->GetName(),
        KOLM_UUID_ARGS(u), static_cast<unsigned long>(snapId), St(status));
  }
  return status;
}
