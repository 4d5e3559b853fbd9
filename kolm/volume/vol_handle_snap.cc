// The volume handle's members that act on a snapshot as a whole: taking
// snapshots, cloning, deleting volumes and snapshots, marking snapshots for
// background deletion, quota, the pending deletions, the "snapshot"
// directory and its read-dir-plus attribute; and the registry's forms of
// them, each through a handle of its own, with ClaimTags.
//
// The members that change the set of snapshots take the snapshot lock
// exclusive, after the volume descriptor's mutex (never the other way
// round). The marked-for-delete flag is set and cleared under the volume
// descriptor's mutex, which is where the ordinary members read it.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kolm/fs/dir_entry.h"
#include "kolm/fs/mgmt_vol.h"
#include "kolm/fs/node.h"
#include "kolm/fs/readdir.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/logical/txn_config.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/util.h"
#include "kolm/trees/tree_callbacks.h"
#include "kolm/volume/snap_delete_engine.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "kolm/volume/volume_internal.h"

using KOLMLogical::Session;
using kolmvol::St;
using kolmvol::UUIDBytes;

namespace {

// The "no snapshot" id: INT64_MAX.
constexpr uint64_t kNoSnapId = 9223372036854775807ull;
constexpr uint16_t kUntaggedTag = 0xffff;
// Tuple-cache reservations, in bytes.
constexpr uint64_t kSetQuotaBytes = 40960;
constexpr uint64_t kClaimBytesPerTag = 256;
// The read-dir-plus attribute: the smallest read, the header.
constexpr uint64_t kReadDirPlusMinBytes = 422;
constexpr uint32_t kPlusHeaderBytes = 6;
constexpr size_t kPlusEndByte = 5;
// The plain reply's header: u32 bytes, u32 entries.
constexpr uint32_t kPlainHeaderUsed = 4;
// Refused by the handle whatever the name rule says.
constexpr const char* kReservedSnapNames[] = {KOLMMgmtVol::DEFAULT_DIR,
                                              KOLMMgmtVol::DEFAULT_SNAPSHOT};
constexpr size_t kHandleTextBytes = 80;

const ZARNUUID kNoClient{};

KOLMVolContext* Srv(const VolHandle& h) { return h.GetVolLib()->GetServer(); }

bool SnapNameOk(const std::string& name) {
  if (name.empty() || name.size() > KOLMMaxSnapshotNameBytes ||
      std::strlen(name.c_str()) != name.size() || !KOLMIsSnapNameValid(name.c_str())) {
    return false;
  }
  for (const char* reserved : kReservedSnapNames) {
    if (name == reserved) {
      return false;
    }
  }
  return true;
}

// The entries now in a reply of either format.
uint32_t EntriesIn(const KOLMReadDirReply* reply) {
  return KOLMLoadLE32(reply->buffer + (reply->plus ? 0 : 4));
}

// Releases the snapshot lock held exclusive when the scope ends.
class ExclusiveHold {
 public:
  explicit ExclusiveHold(const VolHandle& h) : h_(h) {}
  ~ExclusiveHold() { Release(); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;
  void Release() {
    if (held_) {
      held_ = false;
      h_.WriteUnlock();
    }
  }

 private:
  const VolHandle& h_;
  bool held_ = true;
};

// Takes the snapshot lock exclusive with the volume descriptor's mutex held
// only while waiting for it.
void TakeExclusive(const VolHandle& h) {
  KOLMMutexGuard guard(h.GetSnapDesc()->GetVolDesc()->Mutex());
  h.WriteLock();
}

// Opens {volume, snapId} on `lib` into *h.
TSK_ReturnStatus OpenOn(VolLib* lib, const ZARNUUID& volume, uint64_t snapId, VolHandle* h) {
  KOLMVolLocator locator;
  locator.volUUID = volume;
  locator.snapId = static_cast<int64_t>(snapId);
  return lib->Open(&locator, h);
}

// Runs act(handle) on a handle opened on {volume, snapId} for the call; the
// open's failure is the result.
template <typename Act>
TSK_ReturnStatus WithHandle(VolLib* lib, const ZARNUUID& volume, uint64_t snapId, Act act) {
  VolHandle h;
  TSK_ReturnStatus status = OpenOn(lib, volume, snapId, &h);
  if (status == TSK_OK) {
    status = act(h);
    h.Close();
  }
  return status;
}

}  // namespace

// ---- Snapshots and clones --------------------------------------------------------

// The session of a freeze writes the logical log back under the exclusive
// lock; written back just before, with no lock held, it finds there only what
// was committed since. A write-back holds up every commit while it runs, but
// not the operations on the volume that have yet to commit, nor their wait
// for the snapshot lock.
TSK_ReturnStatus VolHandle::WriteBackBeforeFreeze() const {
  const TSK_ReturnStatus status = Srv(*this)->GetLLog()->Flush(false, false);
  lib_->RunHook(VolLib::HookPoint::kBeforeFreeze, volume_, SnapID());
  return status;
}

TSK_ReturnStatus VolHandle::Snapshot(const std::string& name, uint64_t* newId) {
  return SnapshotInt(name, std::nullopt, kNoClient, false, kUntaggedTag, newId, nullptr);
}

TSK_ReturnStatus VolHandle::SnapshotWithID(const std::string& name, uint64_t snapId,
                                           const ZARNUUID& client, uint16_t tag, uint64_t* result) {
  if (snapId == kNoSnapId) {
    return TSK_BAD_PARAM;
  }
  uint64_t scratch = 0;
  return SnapshotInt(name, snapId, client, true, tag, &scratch, result);
}

namespace {

// The management volume's volumes/<uuid> must not hold the name yet:
// TSK_EXISTS when it does, TSK_OK when it (or the volume's directory) is
// missing. Nothing to check without a management volume.
TSK_ReturnStatus CheckNameInMgmt(KOLMVolContext* server, const ZARNUUID& volume,
                                 const std::string& name) {
  const ZARNUUID& mgmt = server->GetMgmtVolUUID();
  if (mgmt.IsNone()) {
    return TSK_OK;
  }
  Session s;
  TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server, mgmt, 0, &s, 0);
  if (status == TSK_OK) {
    const KOLMUUIDText text(volume);
    uint64_t volDir = 0;
    status = KOLM_LookupInCurDir(&s, server->GetMgmtRootDirObjId(KOLMMgmtVol::VOLUMES), text.text,
                                 std::strlen(text.text), false, &volDir, nullptr, nullptr);
    if (status == TSK_OK) {
      status = KOLM_LookupInCurDir(&s, volDir, name.c_str(), name.size(), false, nullptr, nullptr,
                                   nullptr);
      status = status == TSK_OK ? KOLMWrapErrno(EEXIST) : status;
    }
    if (status == TSK_NOT_FOUND) {
      status = TSK_OK;
    }
  }
  return s.End(status);
}

}  // namespace

TSK_ReturnStatus VolHandle::SnapshotInt(const std::string& name, std::optional<uint64_t> wantId,
                                        const ZARNUUID& client, bool tagged, uint16_t tag,
                                        uint64_t* newId, uint64_t* result) {
  if (newId != nullptr) {
    *newId = kNoSnapId;
  }
  TSK_ReturnStatus status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  KOLMVolContext* server = Srv(*this);
  const char* sn = server->GetName();
  const UUIDBytes u(volume_);
  const long snapId = static_cast<long>(SnapID());
  if (!SnapNameOk(name)) {
    Log("VOLLIB: %s: snapshot volume " KOLM_UUID_FMT "~%ld: invalid snapshot name '%s'.\n", sn,
        KOLM_UUID_ARGS(u), snapId, name.c_str());
    return TSK_BAD_PARAM;
  }

  status = WriteBackBeforeFreeze();
  if (status != TSK_OK) {
    return status;
  }
  TakeExclusive(*this);
  ExclusiveHold hold(*this);
  status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  uint64_t nextId = 0;
  uint64_t highest = 0;
  const bool taken = !wantId.has_value();
  if (taken) {
    // Read and raised in one step: a concurrent creation takes the next one.
    nextId = server->TakeNextSnapId(volume_);
    highest = nextId - 1;
  } else {
    nextId = *wantId;
    highest = server->GetHighestSnapId(volume_);
  }
  // A taken id goes back when no snapshot gets it.
  struct GiveBack {
    KOLMVolContext* server;
    const ZARNUUID& volume;
    uint64_t id;
    bool armed;
    ~GiveBack() {
      if (armed) {
        server->ReturnSnapId(volume, id);
      }
    }
  } giveBack{server, volume_, nextId, taken};
  if (nextId != highest + 1) {
    Log("VOLLIB: %s: snapshot volume stopped " KOLM_UUID_FMT "~%ld (next=%ld currentSnapId=%ld).\n",
        sn, KOLM_UUID_ARGS(u), snapId, static_cast<long>(nextId), static_cast<long>(highest));
    return KOLMWrapErrno(EINVAL);
  }
  // GetSnapNames reads under "snapLock" shared.
  if (server->GetSnapNames(volume_).size() >= KOLMMaxSnapshotNames) {
    Log("VOLLIB: %s: Snapshot limit(32) reached for " KOLM_UUID_FMT "~%ld\n", sn, KOLM_UUID_ARGS(u),
        snapId);
    return TSK_BAD_PARAM;
  }
  if (nextId >= KOLMMaxNumSnapshots) {
    Log("VOLLIB: %s: Snapshot id limit reached " KOLM_UUID_FMT
        "~%ld (next=%ld currentSnapId=%ld).\n",
        sn, KOLM_UUID_ARGS(u), snapId, static_cast<long>(nextId), static_cast<long>(highest));
    return KOLMWrapErrno(EINVAL);
  }
  Log("VOLLIB: %s: snapshot volume " KOLM_UUID_FMT "~%ld (next=%ld) name: %s.\n", sn,
      KOLM_UUID_ARGS(u), snapId, static_cast<long>(nextId), name.c_str());

  status = CheckNameInMgmt(server, volume_, name);
  if (status != TSK_OK) {
    hold.Release();
    Log("VOLLIB: %s: snapshot volume " KOLM_UUID_FMT "~%ld lookup failed: %s.\n", sn,
        KOLM_UUID_ARGS(u), snapId, name.c_str());
    return status;
  }
  uint64_t scratch = 0;
  // The writers go on once the frozen point is in the log; the snapshot's
  // answer waits for its record's sync, which their commits may share.
  status = KOLMVolume::SnapshotVolume(server, volume_, SnapID(), name, nextId, client, tagged, tag,
                                      result != nullptr ? result : &scratch, [&] {
                                        hold.Release();
                                        lib_->RunHook(VolLib::HookPoint::kAfterFreeze, volume_,
                                                      SnapID());
                                      });
  if (status != TSK_OK) {
    return status;
  }
  giveBack.armed = false;
  if (newId != nullptr) {
    *newId = nextId;
  }
  Log("VOLLIB: %s: new snapshot " KOLM_UUID_FMT ": %ld -> %ld\n", sn, KOLM_UUID_ARGS(u), snapId,
      static_cast<long>(nextId));
  Log("VOLLIB: %s: setting snapshot " KOLM_UUID_FMT ": %ld -> %ld\n", sn, KOLM_UUID_ARGS(u),
      static_cast<long>(server->GetHighestSnapId(volume_)), static_cast<long>(nextId));
  return TSK_OK;
}

TSK_ReturnStatus VolHandle::Clone(const std::string& name, ZARNUUID* newVolume) {
  TSK_ReturnStatus status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  KOLMUUIDGen(newVolume);
  status = WriteBackBeforeFreeze();
  if (status != TSK_OK) {
    return status;
  }
  KOLMWriteGuard lock(snapDesc_->Lock());
  status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  return KOLMVolume::CloneVolume(Srv(*this), volume_, SnapID(), name, *newVolume);
}

// ---- Deletion ----------------------------------------------------------------------

TSK_ReturnStatus VolHandle::DeleteVolAndRequireClose(const ZARNUUID& client, bool tagged,
                                                     uint16_t tag) {
  TSK_ReturnStatus status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  KOLMVolContext* server = Srv(*this);
  VolDesc* volDesc = snapDesc_->GetVolDesc();
  {
    // Decided under both mutexes: the volume's count and the opens under
    // way change only with the registry's held. From here on opens of the
    // volume are refused until the deletion has ended.
    KOLMMutexGuard registry(lib_->Mutex());
    KOLMMutexGuard guard(volDesc->Mutex());
    if (volDesc->GetRefCount() != 1 || lib_->opening_.count(volume_) != 0) {
      return TSK_BUSY;
    }
    lib_->deleting_.insert(volume_);
  }
  lib_->RunHook(VolLib::HookPoint::kVolumeDelete, volume_, SnapID());
  status = KOLMVolume::DeleteVolume(server, volume_, client, tagged, tag);
  const UUIDBytes u(volume_);
  if (status != TSK_OK) {
    Log("VOLLIB: %s: Failed to delete volume " KOLM_UUID_FMT ": %s\n", server->GetName(),
        KOLM_UUID_ARGS(u), St(status));
  } else {
    Log("VOLLIB: %s: Volume " KOLM_UUID_FMT " deleted.\n", server->GetName(), KOLM_UUID_ARGS(u));
    // The caller's handle, the only one, answers as on a deleted snapshot
    // until it closes.
    snapDesc_->SetMarkedForDelete(true);
  }
  KOLMMutexGuard registry(lib_->Mutex());
  lib_->deleting_.erase(volume_);
  return status;
}

TSK_ReturnStatus VolHandle::DeleteSnapshotAndRequireClose(const ZARNUUID& client, bool tagged,
                                                          uint16_t tag) {
  TSK_ReturnStatus status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  KOLMVolContext* server = Srv(*this);
  VolDesc* volDesc = snapDesc_->GetVolDesc();
  const UUIDBytes u(volume_);
  const unsigned long snapId = static_cast<unsigned long>(SnapID());
  lib_->RunHook(VolLib::HookPoint::kSnapshotDelete, volume_, SnapID());
  volDesc->Mutex().Lock();
  WriteLock();
  // Another handle's deletion may have ended while this one waited.
  status = CheckNotDeleted();
  if (status == TSK_OK && snapDesc_->GetRefCount() >= 3) {
    Log("VOLLIB: Snapshot " KOLM_UUID_FMT "~%lu: refCount=%lu\n", KOLM_UUID_ARGS(u), snapId,
        static_cast<unsigned long>(snapDesc_->GetRefCount()));
    status = TSK_BUSY;
  } else if (status == TSK_OK && SnapID() == 0) {
    Log("VOLLIB: Snapshot " KOLM_UUID_FMT "~%lu is the default snapshot.\n", KOLM_UUID_ARGS(u),
        snapId);
    status = TSK_BAD_PARAM;
  }
  if (status != TSK_OK) {
    WriteUnlock();
    volDesc->Mutex().Unlock();
    return status;
  }
  // Marked before the deletion starts, so that new opens and the other
  // handle's members are refused from now on; undone if the mark fails.
  snapDesc_->SetMarkedForDelete(true);
  volDesc->Mutex().Unlock();
  // Marked in the catalogue too (its directory goes with the mark): a
  // deletion cut short is found marked at the next start and goes on.
  status = KOLMVolume::UpdateSnapshotState(server, volume_, ZARNUUID{}, SnapID(), false, 0,
                                           kolmvol::SnapInfo::kStateDeletePending);
  if (status != TSK_OK) {
    snapDesc_->SetMarkedForDelete(false);
  } else {
    KOLMVolSnapDelete::SnapshotDeleteEngine::Final final;
    final.client = client;
    final.tagged = tagged;
    final.tag = tag;
    status = KOLMVolSnapDelete::RunSnapshotDeletion(server, volume_, SnapID(), final);
  }
  if (status != TSK_OK) {
    Warning("VOLLIB: %s: Failed to delete snapshot " KOLM_UUID_FMT "~%lu: %s\n", server->GetName(),
            KOLM_UUID_ARGS(u), snapId, St(status));
  }
  WriteUnlock();
  return status;
}

TSK_ReturnStatus VolHandle::MarkSnapshotForDelete(const ZARNUUID& client, bool tagged,
                                                  uint16_t tag) {
  TSK_ReturnStatus status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  KOLMVolContext* server = Srv(*this);
  VolDesc* volDesc = snapDesc_->GetVolDesc();
  const UUIDBytes u(volume_);
  const unsigned long snapId = static_cast<unsigned long>(SnapID());
  if (SnapID() == 0) {
    Log("VOLLIB: Snapshot " KOLM_UUID_FMT "~%lu is the default snapshot.\n", KOLM_UUID_ARGS(u),
        snapId);
    return TSK_BAD_PARAM;
  }
  {
    KOLMMutexGuard guard(volDesc->Mutex());
    WriteLock();
    if (snapDesc_->IsMarkedForDelete()) {
      WriteUnlock();
      return TSK_NO_SNAPSHOT;
    }
    snapDesc_->SetMarkedForDelete(true);
  }
  status = KOLMVolume::UpdateSnapshotState(server, volume_, client, SnapID(), tagged, tag, 1);
  if (status != TSK_OK) {
    Warning("VOLLIB: %s: Failed to mark snapshot for delete " KOLM_UUID_FMT "~%lu: %s\n",
            server->GetName(), KOLM_UUID_ARGS(u), snapId, St(status));
  }
  if (status != TSK_OK) {
    snapDesc_->SetMarkedForDelete(false);
  }
  WriteUnlock();
  if (status != TSK_OK) {
    return status;
  }
  KOLMMutexGuard guard(volDesc->Mutex());
  // Detached: the handles that hold the descriptor own it now, and the last
  // Close frees it; a later open builds a new one from the catalogue.
  auto it = volDesc->snaps_.find(SnapID());
  if (it != volDesc->snaps_.end() && it->second.get() == snapDesc_) {
    (void)it->second.release();
    volDesc->snaps_.erase(it);
  }
  return TSK_OK;
}

// ---- Quota and pending deletions -------------------------------------------------------

TSK_ReturnStatus VolHandle::GetQuota(uint64_t* quota) {
  TSK_ReturnStatus status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  KOLMReadGuard lock(snapDesc_->Lock());
  status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  Session s;
  status =
      KOLMLogical::KOLMInitLogicalTxn(Srv(*this)->GetLLog(), KOLMLogical::Op::UNSPECIFIED, &s, 0);
  if (status == TSK_OK) {
    status = s.GetQuota(volume_, quota);
  }
  return s.End(status);
}

TSK_ReturnStatus VolHandle::SetQuota(uint64_t quota) {
  TSK_ReturnStatus status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  KOLMReadGuard lock(snapDesc_->Lock());
  status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  Session s;
  status = KOLMLogical::KOLMInitLogicalTxnAtSnap(Srv(*this), volume_, SnapID(), &s, kSetQuotaBytes);
  if (status == TSK_OK) {
    status = s.SetQuota(volume_, quota);
  }
  return s.End(status);
}

TSK_ReturnStatus VolHandle::GetPendingSnapshots(std::set<uint64_t>* ids) {
  TSK_ReturnStatus status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  Session s;
  status =
      KOLMLogical::KOLMInitLogicalTxn(Srv(*this)->GetLLog(), KOLMLogical::Op::LIST_VOLUMES, &s, 0);
  if (status == TSK_OK) {
    status = KOLMVolume::GetPendingSnapshotsForVolume(&s, &volume_, ids);
  }
  return s.End(status);
}

// ---- The snapshot directory ----------------------------------------------------------------

TSK_ReturnStatus VolHandle::ReadSnapshotDir(uint64_t dir, uint64_t offset, uint32_t count,
                                            P9CmdRReaddir* p9Reply, KOLMReadDirReply* reply) {
  TSK_ReturnStatus status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  KOLMVolContext* server = Srv(*this);
  KOLMReadDirReply plain;
  if (reply == nullptr) {
    p9Reply->count = 0;
    p9Reply->numEntries = 0;
    plain.capacity = count;
    plain.used = kPlainHeaderUsed;
    plain.plus = false;
    plain.stopped = false;
    plain.buffer = reinterpret_cast<uint8_t*>(p9Reply);
    reply = &plain;
  }
  if (offset < 2) {
    const uint32_t before = EntriesIn(reply);
    status = ReadDirInternal(dir, offset, reply, false, nullptr);
    if (status != TSK_OK) {
      Log("VOLLIB: %s: readdir failed: %s\n", server->GetName(), St(status));
      return status;
    }
    offset += EntriesIn(reply) - before;
    // Full before ".." was in: the rest comes with the next read.
    if (reply->stopped || offset < 2) {
      return TSK_OK;
    }
  }
  if (SnapID() == 0) {
    std::set<uint64_t> pending;
    status = GetPendingSnapshots(&pending);
    if (status != TSK_OK) {
      Log("VOLLIB: %s: getpendingsnaps failed: %s\n", server->GetName(), St(status));
      return status;
    }
    status = ReadSnapshotDirFromMgmt(offset, reply, pending);
    if (status != TSK_OK) {
      return status;
    }
  }
  if (reply->plus && !reply->stopped) {
    reply->buffer[kPlusEndByte] = 1;
  }
  return TSK_OK;
}

TSK_ReturnStatus VolHandle::ReadSnapshotDirFromMgmt(uint64_t offset, KOLMReadDirReply* reply,
                                                    const std::set<uint64_t>& pending) {
  TSK_ReturnStatus status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  KOLMVolContext* server = Srv(*this);
  const KOLMUUIDText text(volume_);
  const ZARNUUID mgmt = server->GetMgmtVolUUID();
  Session s;
  status = KOLMLogical::KOLMInitLogicalTxn(server->GetLLog(), KOLMLogical::Op::UNSPECIFIED, &s, 0);
  if (status != TSK_OK) {
    Log("VOLLIB: ERROR: init logical txn failed %s, %s\n", text.text, St(status));
    s.End(status);
    return status;
  }
  uint64_t volDir = 0;
  status = s.FSChangeCurrent(mgmt, 0);
  if (status != TSK_OK) {
    Log("VOLLIB: ERROR: fs change current failed %s, %s\n", text.text, St(status));
  } else {
    status = KOLM_LookupInCurDir(&s, server->GetMgmtRootDirObjId(KOLMMgmtVol::VOLUMES), text.text,
                                 std::strlen(text.text), false, &volDir, nullptr, nullptr);
    if (status != TSK_OK) {
      Log("VOLLIB: ERROR: lookupInCurDir failed for %s, %s\n", text.text, St(status));
    }
  }
  status = s.End(status);
  if (status != TSK_OK) {
    return status;
  }
  VolHandle m;
  status = OpenOn(lib_, mgmt, 0, &m);
  if (status != TSK_OK) {
    Log("VOLLIB: ERROR: open mgmt vol failed, %s\n", St(status));
    return status;
  }
  status = m.ReadDirInternal(volDir, offset, reply, true, &pending);
  m.Close();
  return status;
}

TSK_ReturnStatus VolHandle::XattrReadDirPlus(uint64_t dir, uint64_t offset, uint64_t readSize,
                                             uint64_t attrOffset, char* buffer, uint64_t* length) {
  *length = 0;
  TSK_ReturnStatus status = CheckNotDeleted();
  if (status != TSK_OK || attrOffset != 0) {
    return status;
  }
  if (readSize < kReadDirPlusMinBytes) {
    Log("VOLLIB: %s: at least %lu bytes are required for read dir plus xattr read, given read "
        "size %lu\n",
        Srv(*this)->GetName(), static_cast<unsigned long>(kReadDirPlusMinBytes),
        static_cast<unsigned long>(readSize));
    return TSK_BUFFER_TOO_SMALL;
  }
  uint8_t* out = reinterpret_cast<uint8_t*>(buffer);
  KOLMStoreLE32(out, 0);
  out[4] = 1;
  out[kPlusEndByte] = 0;
  KOLMReadDirReply reply;
  reply.capacity = readSize > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(readSize);
  reply.used = kPlusHeaderBytes;
  reply.plus = true;
  reply.stopped = false;
  reply.buffer = out;
  status = dir == KOLM_SNAPSHOT_DIR_OBJ_ID
               ? ReadSnapshotDir(KOLM_SNAPSHOT_DIR_OBJ_ID, offset, 0, nullptr, &reply)
               : ReadDirInternal(dir, offset, &reply, false, nullptr);
  if (status == TSK_OK) {
    *length = reply.used;
  }
  return status;
}

// ---- Small members ------------------------------------------------------------------------------

std::string VolHandle::String() const {
  if (snapDesc_ == nullptr) {
    return "VHndl{closed}";
  }
  const UUIDBytes u(volume_);
  char text[kHandleTextBytes];
  snprintf(text, sizeof text, "VHndl{" KOLM_UUID_FMT "~%ld}", KOLM_UUID_ARGS(u),
           static_cast<long>(SnapID()));
  return text;
}

bool VolHandle::RefEquals(const VolHandle& other) const {
  return snapDesc_ != nullptr && other.snapDesc_ != nullptr && snapDesc_ == other.snapDesc_;
}

// ---- The registry's forms ----------------------------------------------------------------------

TSK_ReturnStatus VolLib::Clone(const ZARNUUID& volume, uint64_t snapId, const std::string& name,
                               ZARNUUID* newVolume) {
  const UUIDBytes u(volume);
  Log("VOLLIB: %s: Cloning volume~snapshot " KOLM_UUID_FMT "~%ld.\n", server_->GetName(),
      KOLM_UUID_ARGS(u), static_cast<long>(snapId));
  return WithHandle(this, volume, snapId, [&](VolHandle& h) { return h.Clone(name, newVolume); });
}

TSK_ReturnStatus VolLib::Delete(const ZARNUUID& volume, const ZARNUUID& client, bool tagged,
                                uint16_t tag) {
  const UUIDBytes u(volume);
  Log("VOLLIB: %s: Deleting volume " KOLM_UUID_FMT ".\n", server_->GetName(), KOLM_UUID_ARGS(u));
  return WithHandle(this, volume, 0, [&](VolHandle& h) {
    const TSK_ReturnStatus status = h.DeleteVolAndRequireClose(client, tagged, tag);
    if (status == TSK_OK) {
      Log("VOLLIB: %s: volume " KOLM_UUID_FMT " deleted.\n", server_->GetName(), KOLM_UUID_ARGS(u));
    }
    return status;
  });
}

TSK_ReturnStatus VolLib::DeleteSnapshot(const ZARNUUID& volume, uint64_t snapId,
                                        const ZARNUUID& client, bool tagged, uint16_t tag) {
  const UUIDBytes u(volume);
  const unsigned long id = static_cast<unsigned long>(snapId);
  Log("VOLLIB: %s: Deleting snapshot " KOLM_UUID_FMT "~%lu.\n", server_->GetName(),
      KOLM_UUID_ARGS(u), id);
  return WithHandle(this, volume, snapId, [&](VolHandle& h) {
    const TSK_ReturnStatus status = h.DeleteSnapshotAndRequireClose(client, tagged, tag);
    if (status == TSK_OK) {
      Log("VOLLIB: %s: Snapshot " KOLM_UUID_FMT "~%lu deleted.\n", server_->GetName(),
          KOLM_UUID_ARGS(u), id);
    }
    return status;
  });
}

TSK_ReturnStatus VolLib::MarkSnapshotForDelete(const ZARNUUID& volume, uint64_t snapId,
                                               const ZARNUUID& client, bool tagged, uint16_t tag) {
  const UUIDBytes u(volume);
  const unsigned long id = static_cast<unsigned long>(snapId);
  Log("VOLLIB: %s: Marking snapshot for delete " KOLM_UUID_FMT "~%lu.\n", server_->GetName(),
      KOLM_UUID_ARGS(u), id);
  return WithHandle(this, volume, snapId, [&](VolHandle& h) {
    const TSK_ReturnStatus status = h.MarkSnapshotForDelete(client, tagged, tag);
    if (status == TSK_OK) {
      Log("VOLLIB: %s: Mark snapshot " KOLM_UUID_FMT "~%lu for delete.\n", server_->GetName(),
          KOLM_UUID_ARGS(u), id);
    }
    return status;
  });
}

TSK_ReturnStatus VolLib::ClaimTags(const ZARNUUID& client, const std::vector<uint16_t>& tags) {
  VolHandle h = server_->CtxVH();
  TSK_ReturnStatus status = TSK_INVALID_HANDLE;
  if (h.IsOpen()) {
    Session s;
    status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server_, h.Volume(), h.SnapID(), &s,
                                                   kClaimBytesPerTag * tags.size());
    if (status == TSK_OK) {
      status = s.ClaimTags(client, tags);
    }
    status = s.End(status);
  }
  if (status != TSK_OK) {
    Warning("VOLLIB: %s: Failed to claim %zu tags: %s\n", server_->GetName(), tags.size(),
            St(status));
  }
  h.Close();
  return status;
}
