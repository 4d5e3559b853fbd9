#include "kolm/server/server.h"

#include "kolm/fsck/format.h"
#include "kolm/platform/log.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/physical_log.h"
#include "kolm/volume/volume.h"

KOLMServer::KOLMServer(KOLMProcessContext* manager, const KOLMParam& param, const ZARNUUID& uuid)
    : KOLMVolContext(manager, param, uuid) {}

KOLMServer::~KOLMServer() = default;

TSK_ReturnStatus KOLMServer::Start() {
  TSK_ReturnStatus status = TSK_OK;
  if (!param_.skipPlog) {
    status = GetPhysicalLog()->Open(GetBlockCache(), uuid_);
    if (status != TSK_OK) {
      Log("SERVER: %s: physical log open failed: %s\n", name_, TSK_ReturnStatusToString(status));
      return status;
    }
  }
  KOLMChunkStore* root = nullptr;
  status = FindChunkStore(uuid_, &root, false);
  if (status != TSK_OK) {
    Log("SERVER: %s: root chunk store open failed: %s\n", name_, TSK_ReturnStatusToString(status));
    return status;
  }
  ZARNUUID mgmt;
  status = KOLMFormat::ReadMgmtVolUUID(this, &mgmt);
  if (status != TSK_OK) {
    Log("SERVER: %s: management volume UUID read failed: %s\n", name_,
        TSK_ReturnStatusToString(status));
    return status;
  }
  SetMgmtVolUUID(mgmt);
  if (!param_.skipLlog) {
    status = llog_.Open(this);
    if (status != TSK_OK) {
      Log("SERVER: %s: logical log open failed: %s\n", name_, TSK_ReturnStatusToString(status));
      return status;
    }
    if (!mgmt.IsNone() && (status = KOLMVolume::FillMgmtVolDirObjIds(this)) != TSK_OK) {
      return status;
    }
  }
  SetState(RUNNING);
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::Stop(bool softCrash) {
  SetState(STOPPING);
  TSK_ReturnStatus status = llog_.Exit(softCrash);
  if (GetPhysicalLog()->isOpen()) {
    const TSK_ReturnStatus s = GetPhysicalLog()->Exit();
    if (status == TSK_OK) {
      status = s;
    }
  }
  return status;
}

const char* KOLMServer::StateName(State state) {
  switch (state) {
    case INIT:
      return "INIT";
    case RUNNING:
      return "RUNNING";
    case STOPPING:
      return "STOPPING";
  }
  return "XXX Unknown state";
}

void KOLMServer::SetState(State state) {
  State old = state_.exchange(state, std::memory_order_acq_rel);
  Log("SERVER: %s: state is %s (was %s).\n", name_, StateName(state), StateName(old));
}

bool KOLMServer::IncRefCount() {
  KOLMMutexGuard guard(lock_);
  if (GetState() != RUNNING) {
    return false;
  }
  refCount_++;
  return true;
}

void KOLMServer::DecRefCount() {
  KOLMMutexGuard guard(lock_);
  refCount_--;
}

uint32_t KOLMServer::GetRefCount() {
  KOLMMutexGuard guard(lock_);
  return refCount_;
}

void KOLMServer::EnableFeatureSnapshotRefLite() {
  SetFeatureBits(GetFeatureBits() | KOLMFeatureRefTreeLite);
}
