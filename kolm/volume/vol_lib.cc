/*
 * Keeps a registry of open volumes and their snapshots as reference-counted descriptors, which
 * VolHandle copies, moves and releases. An open passes a gate, resolves its locator, checks the
 * catalogue in a logical session, then takes a reference on the volume's descriptor and one on the
 * snapshot's. The opener that creates a snapshot descriptor probes it for case insensitivity, and
 * openers that share it wait for the result. Where both mutexes are needed, the registry's is
 * taken before the volume's, and catalogue reads run with neither held. A close goes snapshot
 * first, volume second.
 */
#include "kolm/volume/vol_lib.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "kolm/fs/node.h"
#include "kolm/fs/xattr.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/volume.h"
#include "kolm/volume/volume_internal.h"

using KOLMLogical::Session;
using kolmvol::UUIDBytes;

// Extended attribute read from a volume's root object by ProbeAndMarkReady. The text is the lookup
// key, so changing it would make volumes already marked read as case sensitive.
const char* const kolmCaseInsensitiveVolumeAttr = "Gondil CaseInsensitive Volume";

namespace {

// The probe's session.
constexpr uint64_t kProbeBytes = 20480;

}  // namespace

// ---- VolSnapDesc ----

VolSnapDesc::VolSnapDesc(VolDesc* volDesc, const ZARNUUID& volume, uint64_t snapId)
    : volDesc_(volDesc), volume_(volume), snapId_(snapId) {
  lock_.SetName("VolSnapDesc");
  countMutex_.SetName("ObjRefCountMap");
}

// Drops one handle's reference. With two handles the first close takes the count from 2 to 1 and
// returns; the second reaches 0 and destroys the descriptor. The caller must still hold its volume
// reference, because the volume's mutex is used here.
void VolSnapDesc::Close() {
  VolDesc* volDesc = volDesc_;
  // Declared ahead of the guarded block so that the descriptor is destroyed after the volume's
  // mutex is released.
  std::unique_ptr<VolSnapDesc> doomed;
  {
    KOLMMutexGuard guard(volDesc->mutex_);
    if (--refCount_ > 0) {
      return;
    }
    auto it = volDesc->snaps_.find(snapId_);
    // The pointer is compared as well as the id: once this descriptor is detached, another may be
    // registered under the same snapshot id, and erasing by id alone would drop that one.
    if (it != volDesc->snaps_.end() && it->second.get() == this) {
      doomed = std::move(it->second);
      volDesc->snaps_.erase(it);
    }
  }
  if (doomed == nullptr) {
    // Detached from the map: its handles owned it.
    delete this;
  }
}

uint32_t VolSnapDesc::GetObjRefCount(uint64_t objId) {
  KOLMMutexGuard guard(countMutex_);
  auto it = objRefCounts_.find(objId);
  return it == objRefCounts_.end() ? 0 : static_cast<uint32_t>(it->second);
}

// Counts a use of an object and, if given, of a second one. A second id of 0 or equal to the first
// is ignored: (7, 9) adds one to each, while (7, 0) and (7, 7) add one to 7 only. Release with the
// same pair, since DecObjRefCount applies the same rule.
TSK_ReturnStatus VolSnapDesc::IncObjRefCount(uint64_t objId, uint64_t rwObjId) {
  KOLMMutexGuard guard(countMutex_);
  // Both ids are tested for a delete mark before either count moves, so a refusal leaves nothing
  // to undo.
  const bool second = rwObjId != 0 && rwObjId != objId;
  // Both or neither.
  if (objsBeingDeleted_.count(objId) != 0 || (second && objsBeingDeleted_.count(rwObjId) != 0)) {
    return TSK_NO_SNAPSHOT;
  }
  TSK_ReturnStatus status = IncObjRefCountWithLock(objId);
  if (status == TSK_OK && second) {
    status = IncObjRefCountWithLock(rwObjId);
  }
  return status;
}

void VolSnapDesc::DecObjRefCount(uint64_t objId, uint64_t rwObjId) {
  KOLMMutexGuard guard(countMutex_);
  DecObjRefCountWithLock(objId);
  if (rwObjId != 0 && rwObjId != objId) {
    DecObjRefCountWithLock(rwObjId);
  }
}

TSK_ReturnStatus VolSnapDesc::IncObjRefCountWithLock(uint64_t objId) {
  if (objsBeingDeleted_.count(objId) != 0) {
    return TSK_NO_SNAPSHOT;
  }
  objRefCounts_[objId]++;
  return TSK_OK;
}

// The zero test and the mark happen under one hold of countMutex_, so no IncObjRefCount can slip
// in between. Once marked, the object refuses new references until UnmarkObjForDelete. The count
// is reported on success too, where it is 0.
bool VolSnapDesc::MarkObjForDeleteIfUnused(uint64_t objId, uint32_t* count) {
  KOLMMutexGuard guard(countMutex_);
  auto it = objRefCounts_.find(objId);
  *count = it == objRefCounts_.end() ? 0 : static_cast<uint32_t>(it->second);
  if (*count != 0) {
    return false;
  }
  objsBeingDeleted_.insert(objId);
  return true;
}

void VolSnapDesc::UnmarkObjForDelete(uint64_t objId) {
  KOLMMutexGuard guard(countMutex_);
  objsBeingDeleted_.erase(objId);
}

// Requires countMutex_. An id with no entry is ignored, and an entry at 1 is erased rather than
// stored as 0, so the map holds only objects in use and a missing entry reads as 0.
void VolSnapDesc::DecObjRefCountWithLock(uint64_t objId) {
  auto it = objRefCounts_.find(objId);
  if (it == objRefCounts_.end()) {
    return;
  }
  if (it->second <= 1) {
    objRefCounts_.erase(it);
  } else {
    it->second--;
  }
}

// ---- VolDesc ----

VolDesc::VolDesc(KOLMVolContext* server, const ZARNUUID& volume)
    : server_(server), volume_(volume) {
  mutex_.SetName("VolDesc");
  KOLMUUIDUnparse(volume, volumeText_);
}

// The caller holds mutex_. The pointer is borrowed from the map, so a caller that keeps it after
// unlocking must raise refCount_ first.
bool VolDesc::LookupSnap(uint64_t snapId, VolSnapDesc** out) {
  auto it = snaps_.find(snapId);
  *out = it == snaps_.end() ? nullptr : it->second.get();
  return *out != nullptr;
}

// ---- VolHandle ----

VolHandle::VolHandle(const VolHandle& other) { *this = other; }

VolHandle& VolHandle::operator=(const VolHandle& other) {
  if (this == &other) {
    return *this;
  }
  // The old reference goes first. If both handles share a descriptor, the reference held by the
  // other one keeps it alive across this call.
  Close();
  if (other.snapDesc_ == nullptr) {
    return *this;
  }
  VolDesc* volDesc = other.snapDesc_->volDesc_;
  {
    // The volume's count changes under both mutexes, the snapshot's under
    // the volume's; the copied handle keeps both descriptors alive.
    KOLMMutexGuard registry(other.lib_->Mutex());
    KOLMMutexGuard guard(volDesc->mutex_);
    volDesc->refCount_++;
    other.snapDesc_->refCount_++;
  }
  lib_ = other.lib_;
  snapDesc_ = other.snapDesc_;
  volume_ = other.volume_;
  return *this;
}

// Takes over the references without touching the counts or any mutex. It must stay noexcept: a
// growing std::vector would otherwise copy its handles, and a copy locks the registry mutex that
// OpenSnapshotHandles already holds.
VolHandle::VolHandle(VolHandle&& other) noexcept
    : lib_(other.lib_), snapDesc_(other.snapDesc_), volume_(other.volume_) {
  other.lib_ = nullptr;
  other.snapDesc_ = nullptr;
  other.volume_ = ZARNUUID{};
}

VolHandle& VolHandle::operator=(VolHandle&& other) noexcept {
  if (this != &other) {
    // Closing first leaves this handle without a descriptor, so after the swaps the source is the
    // closed one.
    Close();
    std::swap(lib_, other.lib_);
    std::swap(snapDesc_, other.snapDesc_);
    std::swap(volume_, other.volume_);
  }
  return *this;
}

void VolHandle::Close() {
  if (snapDesc_ == nullptr) {
    return;
  }
  // Read before the snapshot's Close, which may destroy the object it is read from. The volume's
  // reference is dropped last because that Close locks the volume's mutex.
  VolDesc* volDesc = snapDesc_->volDesc_;
  snapDesc_->Close();
  lib_->CloseVolume(volDesc);
  snapDesc_ = nullptr;
  volume_ = ZARNUUID{};
}

// ---- VolLib ----

VolLib::VolLib(KOLMVolContext* server) : server_(server) { mutex_.SetName("VolLib.mtx"); }

TSK_ReturnStatus VolLib::Open(KOLMVolLocator* locator, VolHandle* handle) {
  return OpenSnapshot(locator, handle);
}

TSK_ReturnStatus VolLib::OpenSnapshot(KOLMVolLocator* locator, VolHandle* handle) {
  // Whatever the handle held is released before the gate, so a failed open leaves it closed rather
  // than on its old snapshot.
  handle->Close();
  EnterOpen();
  const TSK_ReturnStatus status = OpenSnapshotGated(locator, handle);
  LeaveOpen();
  return status;
}

// Does the open between EnterOpen and LeaveOpen. The locator is also an output: a snapshot id that
// was not given becomes 0, the live snapshot, and a default locator receives the volume and
// snapshot it resolved to.
TSK_ReturnStatus VolLib::OpenSnapshotGated(KOLMVolLocator* locator, VolHandle* handle) {
  if (locator->snapId == KOLMVolLocatorSnapIdNotGiven) {
    locator->snapId = 0;
  }
  // A named volume counts as being opened from before the session; the
  // default one once it is known.
  bool opening = false;
  TSK_ReturnStatus status = TSK_OK;
  if (!locator->isDefault && !locator->isManagement) {
    status = BeginOpen(locator->volUUID);
    if (status != TSK_OK) {
      return status;
    }
    opening = true;
  }
  Session s;
  status =
      KOLMLogical::KOLMInitLogicalTxn(server_->GetLLog(), KOLMLogical::Op::VOL_LIB_OPEN, &s, 0);
  if (status == TSK_OK) {
    RunHook(HookPoint::kCatalogueSession, locator->volUUID, static_cast<uint64_t>(locator->snapId));
  }
  if (status == TSK_OK && locator->isDefault) {
    ZARNUUID volume;
    uint64_t snapId = 0;
    status = KOLMVolume::GetDefaultInTxn(&s, server_, &volume, &snapId);
    if (status == TSK_OK) {
      locator->volUUID = volume;
      locator->snapId = static_cast<int64_t>(snapId);
      if (!locator->isManagement) {
        // The locator already holds the resolved volume, so the EndOpen at the end names the same
        // key. If this is refused, opening stays false and no EndOpen follows.
        status = BeginOpen(volume);
        opening = status == TSK_OK;
      }
    }
  }
  VolDesc* volDesc = nullptr;
  if (status == TSK_OK) {
    status = OpenVolume(&s, *locator, &volDesc);
  }
  VolSnapDesc* snapDesc = nullptr;
  bool created = false;
  if (status == TSK_OK) {
    status = OpenSnapDesc(&s, volDesc, static_cast<uint64_t>(locator->snapId), &snapDesc, &created);
  }
  // Filled in before the session ends, so that a failure from End can be undone through the
  // handle's Close.
  if (snapDesc != nullptr) {
    handle->lib_ = this;
    handle->snapDesc_ = snapDesc;
    handle->volume_ = locator->volUUID;
  }
  // Ending the session can itself turn a good open into a failed one, so the status is tested
  // again below.
  status = s.End(status);
  // With the session ended: a new descriptor is probed (whatever the
  // outcome, for the openers that wait for it); a shared one may still be.
  if (created) {
    ProbeAndMarkReady(snapDesc);
  } else if (snapDesc != nullptr && status == TSK_OK) {
    WaitReady(snapDesc);
  }
  if (status != TSK_OK) {
    // A filled handle owns both references and Close returns both. If only the volume was opened,
    // its single reference is returned directly.
    if (handle->IsOpen()) {
      handle->Close();
    } else if (volDesc != nullptr) {
      CloseVolume(volDesc);
    }
  }
  // Last, so the volume still counts as being opened while a failed open gives its references
  // back.
  if (opening) {
    EndOpen(locator->volUUID);
  }
  return status;
}

// Refuses a volume listed in deleting_; otherwise counts this open in opening_. Both are looked at
// under one hold of the registry mutex. Each success needs one EndOpen, which removes the entry at
// zero.
TSK_ReturnStatus VolLib::BeginOpen(const ZARNUUID& volume) {
  KOLMMutexGuard registry(mutex_);
  if (deleting_.count(volume) != 0) {
    return TSK_NO_SNAPSHOT;
  }
  opening_[volume]++;
  return TSK_OK;
}

void VolLib::EndOpen(const ZARNUUID& volume) {
  KOLMMutexGuard registry(mutex_);
  auto it = opening_.find(volume);
  if (it != opening_.end() && --it->second <= 0) {
    opening_.erase(it);
  }
}

// Returns the volume's descriptor with one reference taken for the caller, who gives it back
// through CloseVolume.
TSK_ReturnStatus VolLib::OpenVolume(Session* session, KOLMVolLocator locator, VolDesc** out) {
  *out = nullptr;
  if (locator.isManagement) {
    Log("VOLLIB: error: cannot open the mgmt subvolume through vollib\n");
    return TSK_NOT_SUPPORTED;
  }
  const ZARNUUID& volume = locator.volUUID;
  VolDesc* volDesc = nullptr;
  {
    KOLMMutexGuard registry(mutex_);
    if (LookupVolByUUID(volume, &volDesc)) {
      KOLMMutexGuard guard(volDesc->mutex_);
      volDesc->refCount_++;
      *out = volDesc;
      return TSK_OK;
    }
  }
  // Not open: the catalogue decides, with no mutex held.
  if (!KOLMVolume::Exists(session, volume)) {
    const UUIDBytes u(volume);
    Warning("VOLLIB: %s: volume " KOLM_UUID_FMT " does not exist.\n", server_->GetName(),
            KOLM_UUID_ARGS(u));
    return TSK_NOT_FOUND;
  }
  KOLMMutexGuard registry(mutex_);
  // The registry was unlocked during the catalogue read, so another opener may have registered the
  // volume meanwhile. Looking again keeps one descriptor per volume.
  if (LookupVolByUUID(volume, &volDesc)) {
    KOLMMutexGuard guard(volDesc->mutex_);
    volDesc->refCount_++;
  } else {
    // No increment on this branch: the new descriptor's initial count has to stand for this
    // opener.
    auto made = std::make_unique<VolDesc>(server_, volume);
    volDesc = made.get();
    volumes_.emplace(volume, std::move(made));
  }
  *out = volDesc;
  return TSK_OK;
}

// The caller holds the registry mutex; the pointer is borrowed from the map.
bool VolLib::LookupVolByUUID(const ZARNUUID& volume, VolDesc** out) const {
  auto it = volumes_.find(volume);
  *out = it == volumes_.end() ? nullptr : it->second.get();
  return *out != nullptr;
}

// Returns the snapshot's descriptor with a reference for the caller. When created comes back true,
// the caller must run ProbeAndMarkReady, or later openers of that snapshot would wait forever.
TSK_ReturnStatus VolLib::OpenSnapDesc(Session* session, VolDesc* volDesc, uint64_t snapId,
                                      VolSnapDesc** out, bool* created) {
  *out = nullptr;
  *created = false;
  // A snapshot's record is read on every open, so that one marked for
  // deletion in the catalogue is refused whatever descriptor is registered;
  // the live snapshot's only when it has none. No mutex is held meanwhile.
  const bool checkFirst = snapId != 0;
  VolSnapDesc* snapDesc = nullptr;
  if (checkFirst) {
    // A descriptor marked by a deletion refuses opens even once the record
    // is gone.
    {
      KOLMMutexGuard guard(volDesc->mutex_);
      if (volDesc->LookupSnap(snapId, &snapDesc) && snapDesc->markedForDelete_) {
        return TSK_NO_SNAPSHOT;
      }
    }
    const TSK_ReturnStatus status = CheckSnapshot(session, volDesc->volume_, snapId);
    if (status != TSK_OK) {
      return status;
    }
  }
  {
    KOLMMutexGuard guard(volDesc->mutex_);
    if (volDesc->LookupSnap(snapId, &snapDesc)) {
      // The mark is tested again because a deletion may have set it while the record was being
      // read with the mutex released.
      if (snapDesc->markedForDelete_) {
        return TSK_NO_SNAPSHOT;
      }
      snapDesc->refCount_++;
      *out = snapDesc;
      return TSK_OK;
    }
  }
  if (!checkFirst) {
    const TSK_ReturnStatus status = CheckSnapshot(session, volDesc->volume_, snapId);
    if (status != TSK_OK) {
      return status;
    }
  }
  KOLMMutexGuard guard(volDesc->mutex_);
  // Another opener may have added the descriptor during an unlocked check. Sharing it leaves
  // created false, so only the opener that inserted it runs the probe.
  if (volDesc->LookupSnap(snapId, &snapDesc)) {
    if (snapDesc->markedForDelete_) {
      return TSK_NO_SNAPSHOT;
    }
    snapDesc->refCount_++;
  } else {
    auto made = std::make_unique<VolSnapDesc>(volDesc, volDesc->volume_, snapId);
    snapDesc = made.get();
    volDesc->snaps_.emplace(snapId, std::move(made));
    *created = true;
  }
  *out = snapDesc;
  return TSK_OK;
}

// A record pending deletion gives TSK_NO_SNAPSHOT without a warning, while a missing one gives
// TSK_NOT_FOUND and is logged.
TSK_ReturnStatus VolLib::CheckSnapshot(Session* session, const ZARNUUID& volume, uint64_t snapId) {
  TSK_ReturnStatus status = TSK_OK;
  if (snapId == 0) {
    // The live snapshot exists with its volume.
    status = KOLMVolume::Exists(session, volume) ? TSK_OK : TSK_NOT_FOUND;
  } else {
    KOLMVolSnapTreeValSnapInfo info;
    status = KOLMVolSnapTreeNS::VolSnapView(session).LookupSnapshot(volume, snapId, &info);
    if (status == TSK_OK && info.state == KOLMVolSnapTreeValSnapInfo::kStateDeletePending) {
      return TSK_NO_SNAPSHOT;
    }
  }
  if (status == TSK_NOT_FOUND) {
    const UUIDBytes u(volume);
    Warning("VOLLIB: %s: vol~snap " KOLM_UUID_FMT "~%ld does not exist.\n", server_->GetName(),
            KOLM_UUID_ARGS(u), static_cast<long>(snapId));
  }
  return status;
}

void VolLib::ProbeAndMarkReady(VolSnapDesc* snapDesc) {
  RunHook(HookPoint::kProbe, snapDesc->volume_, snapDesc->snapId_);
  bool caseInsensitive = false;
  {
    KOLMReadGuard lock(snapDesc->lock_);
    Session s;
    TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxnAtSnapOp(
        server_, snapDesc->volume_, snapDesc->snapId_, KOLMLogical::Op::XATTR_GET, &s, kProbeBytes);
    std::string value;
    if (status == TSK_OK) {
      status = KOLM_XattrGet(server_, &s, KOLM_ROOT_OBJ_ID, kolmCaseInsensitiveVolumeAttr, &value);
    }
    // Presence is what counts: a non-empty value means case insensitive whatever its bytes are,
    // and a missing attribute or failed read means case sensitive.
    caseInsensitive = status == TSK_OK && !value.empty();
    // Read only: the probe's own outcome never fails the open.
    s.End(status);
  }
  // Stored before ready_ is set under the mutex, so an opener released from WaitReady sees the
  // final value.
  snapDesc->SetCaseInsensitive(caseInsensitive);
  VolDesc* volDesc = snapDesc->volDesc_;
  KOLMMutexGuard guard(volDesc->mutex_);
  snapDesc->ready_ = true;
  volDesc->readyCond_.Broadcast(&volDesc->mutex_);
}

void VolLib::WaitReady(VolSnapDesc* snapDesc) {
  VolDesc* volDesc = snapDesc->volDesc_;
  KOLMMutexGuard guard(volDesc->mutex_);
  // The condition is shared by all of the volume's snapshots, so a wake-up may be for another one
  // and the flag is tested again.
  while (!snapDesc->ready_) {
    volDesc->readyCond_.Wait(&volDesc->mutex_);
  }
}

void VolLib::CloseVolume(VolDesc* volDesc) {
  // Declared before the registry guard, so it is destroyed after that guard unlocks and the
  // descriptor is freed outside the registry mutex.
  std::unique_ptr<VolDesc> doomed;
  // Held from the decrement through the erase. References are added under this mutex too, so a
  // count that reached 0 cannot rise again before the entry is gone.
  KOLMMutexGuard registry(mutex_);
  {
    KOLMMutexGuard guard(volDesc->mutex_);
    if (--volDesc->refCount_ > 0) {
      return;
    }
  }
  auto it = volumes_.find(volDesc->volume_);
  if (it != volumes_.end() && it->second.get() == volDesc) {
    doomed = std::move(it->second);
    volumes_.erase(it);
  }
}

TSK_ReturnStatus VolLib::Create(const KOLMVolumeConfig& config, ZARNUUID* volume) {
  Log("VOLLIB: %s: Creating volume '%s'.\n", server_->GetName(), config.name.c_str());
  uint64_t inode = 0;
  const TSK_ReturnStatus status = KOLMVolume::CreateVolume(server_, config, volume, &inode);
  if (status != TSK_OK) {
    Log("VOLLIB: %s: Failed to create volume '%s': %s\n", server_->GetName(), config.name.c_str(),
        TSK_ReturnStatusToString(status));
  }
  return status;
}

TSK_ReturnStatus VolLib::CreateWithUUID(const std::string& name, const ZARNUUID& volume,
                                        const ZARNUUID& client, uint16_t tag, uint64_t* rootObjId) {
  const UUIDBytes u(volume);
  Log("VOLLIB: %s: Creating volume " KOLM_UUID_FMT ": '%s'.\n", server_->GetName(),
      KOLM_UUID_ARGS(u), name.c_str());
  KOLMVolumeConfig config;
  config.name = name;
  config.volume = volume;
  config.client = client;
  config.tagged = true;
  config.tag = tag;
  // Receives the id CreateVolume reports; the caller already knows it, having supplied it in the
  // config.
  ZARNUUID scratch;
  const TSK_ReturnStatus status = KOLMVolume::CreateVolume(server_, config, &scratch, rootObjId);
  if (status != TSK_OK) {
    Log("VOLLIB: %s: Failed to create volume '%s': %s\n", server_->GetName(), name.c_str(),
        TSK_ReturnStatusToString(status));
  }
  return status;
}

// Closes nothing: it logs each volume still registered and returns TSK_BUSY until every handle has
// been closed.
TSK_ReturnStatus VolLib::Teardown() {
  KOLMMutexGuard registry(mutex_);
  for (const auto& [volume, volDesc] : volumes_) {
    const UUIDBytes u(volume);
    Warning("VOLLIB: %s: subvolume " KOLM_UUID_FMT " '%s' still open: refCount=%ld\n",
            server_->GetName(), KOLM_UUID_ARGS(u), volDesc->volumeText_,
            static_cast<long>(volDesc->refCount_));
  }
  return volumes_.empty() ? TSK_OK : TSK_BUSY;
}

size_t VolLib::NumOpenVolumes() const {
  KOLMMutexGuard registry(mutex_);
  return volumes_.size();
}

int64_t VolLib::VolumeRefCount(const ZARNUUID& volume) const {
  KOLMMutexGuard registry(mutex_);
  VolDesc* volDesc = nullptr;
  // The registry mutex is enough for this read, since changes to a volume's count are made with it
  // held.
  return LookupVolByUUID(volume, &volDesc) ? volDesc->refCount_ : 0;
}

int64_t VolLib::SnapshotRefCount(const ZARNUUID& volume, uint64_t snapId) const {
  KOLMMutexGuard registry(mutex_);
  VolDesc* volDesc = nullptr;
  if (!LookupVolByUUID(volume, &volDesc)) {
    return 0;
  }
  KOLMMutexGuard guard(volDesc->mutex_);
  VolSnapDesc* snapDesc = nullptr;
  return volDesc->LookupSnap(snapId, &snapDesc) ? snapDesc->refCount_ : 0;
}

// ---- Closing the registry to opens ----

void VolLib::EnterOpen() {
  // Waits while opens are blocked, then counts this one in. A thread that has called BlockOpens
  // must not open a volume before UnblockOpens, or it would wait here for itself.
  KOLMMutexGuard registry(mutex_);
  while (opensBlocked_) {
    opensCond_.Wait(&mutex_);
  }
  opensInFlight_++;
}

void VolLib::LeaveOpen() {
  KOLMMutexGuard registry(mutex_);
  // Only the last open to leave wakes the blocker: with two in flight, 2 to 1 is silent and 1 to 0
  // broadcasts.
  if (--opensInFlight_ == 0 && opensBlocked_) {
    opensCond_.Broadcast(&mutex_);
  }
}

// Returns once no open is in flight and new ones are held back. Handles already open are
// unaffected and can still be copied or closed. Pair it with UnblockOpens.
void VolLib::BlockOpens() {
  KOLMMutexGuard registry(mutex_);
  while (opensBlocked_) {
    opensCond_.Wait(&mutex_);
  }
  // Set before the drain, so that newly arriving opens cannot keep the in-flight count above 0.
  opensBlocked_ = true;
  while (opensInFlight_ > 0) {
    opensCond_.Wait(&mutex_);
  }
}

void VolLib::UnblockOpens() {
  KOLMMutexGuard registry(mutex_);
  opensBlocked_ = false;
  // Broadcast, because held-back opens and another BlockOpens caller may both be waiting on this
  // condition.
  opensCond_.Broadcast(&mutex_);
}

// Returns one handle for each registered snapshot, ordered by volume and then snapshot id. The
// references keep the descriptors alive until the caller drops the handles.
std::vector<VolHandle> VolLib::OpenSnapshotHandles() {
  std::vector<VolHandle> handles;
  KOLMMutexGuard registry(mutex_);
  for (const auto& [volume, volDesc] : volumes_) {
    KOLMMutexGuard guard(volDesc->mutex_);
    for (const auto& [snapId, snapDesc] : volDesc->snaps_) {
      // Each handle holds a reference on both descriptors, as a copy does.
      volDesc->refCount_++;
      snapDesc->refCount_++;
      VolHandle h;
      h.lib_ = this;
      h.snapDesc_ = snapDesc.get();
      h.volume_ = volume;
      handles.push_back(std::move(h));
    }
  }
  // The registry mutex is still held, so the sort depends on handles being moved, not copied.
  std::sort(handles.begin(), handles.end(), [](const VolHandle& a, const VolHandle& b) {
    return std::make_pair(a.Volume(), a.SnapID()) < std::make_pair(b.Volume(), b.SnapID());
  });
  return handles;
}
