#include "kolm/volume/vol_context.h"

#include <algorithm>

#include "kolm/volume/vol_lib.h"

KOLMVolContext::KOLMVolContext(KOLMProcessContext* manager, const KOLMParam& param,
                               const ZARNUUID& uuid)
    : KOLMFSContext(manager, param, uuid) {
  mutex_.SetName("VolContext");
}

KOLMVolContext::CurrentVolume KOLMVolContext::GetCurrentVolume() {
  KOLMMutexGuard guard(mutex_);
  return current_;
}

void KOLMVolContext::SetCurrentVolume(const ZARNUUID& volume, uint64_t snapId) {
  KOLMMutexGuard guard(mutex_);
  current_ = {volume, snapId};
}

VolHandle KOLMVolContext::CtxVH() { return {}; }

void KOLMVolContext::CreateSnapDeleteMgr(const ZARNUUID& volume) {
  KOLMMutexGuard guard(mutex_);
  // A second one for a volume replaces the first.
  if (std::find(snapDeleteMgrVolumes_.begin(), snapDeleteMgrVolumes_.end(), volume) ==
      snapDeleteMgrVolumes_.end()) {
    snapDeleteMgrVolumes_.push_back(volume);
  }
}

TSK_ReturnStatus KOLMVolContext::InitiateSnapshotDeleteAsync(
    const ZARNUUID& volume, uint64_t snapId, const ZARNUUID& client, std::optional<uint16_t> tag,
    std::optional<KOLMFileSysTreeKey> checkpoint) {
  KOLMMutexGuard guard(mutex_);
  queuedDeletes_.push_back({volume, snapId, client, tag, checkpoint});
  return TSK_OK;
}

std::vector<ZARNUUID> KOLMVolContext::GetSnapDeleteMgrVolumes() {
  KOLMMutexGuard guard(mutex_);
  return snapDeleteMgrVolumes_;
}

std::vector<KOLMVolContext::QueuedSnapshotDelete> KOLMVolContext::GetQueuedSnapshotDeletes() {
  KOLMMutexGuard guard(mutex_);
  return queuedDeletes_;
}
