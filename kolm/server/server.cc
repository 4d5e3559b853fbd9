#include "kolm/server/server.h"

#include "kolm/fs/domain_config.h"
#include "kolm/fsck/format.h"
#include "kolm/platform/log.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/storage/unmapper.h"
#include "kolm/volume/volume.h"

KOLMServer::KOLMServer(KOLMProcessContext* manager, const KOLMParam& param, const ZARNUUID& uuid)
    : KOLMVolContext(manager, param, uuid) {
  ctxMutex_.SetName("CtxVH");
}

KOLMServer::~KOLMServer() {
  if (ownedVolLib_ != nullptr && Exit() != TSK_OK) {
    // Its open handles keep pointing at its descriptors.
    (void)ownedVolLib_.release();
  }
}

void KOLMServer::Init() {
  if (ownedVolLib_ == nullptr) {
    ownedVolLib_ = std::make_unique<VolLib>(this);
    SetVolLib(ownedVolLib_.get());
  }
}

TSK_ReturnStatus KOLMServer::Exit() {
  if (ownedVolLib_ == nullptr) {
    return TSK_OK;
  }
  VolHandle closing;
  {
    KOLMMutexGuard guard(ctxMutex_);
    closing = std::move(ctxVH_);
  }
  closing.Close();
  const TSK_ReturnStatus status = ownedVolLib_->Teardown();
  if (status != TSK_OK) {
    return status;
  }
  SetVolLib(nullptr);
  ownedVolLib_.reset();
  return TSK_OK;
}

VolHandle KOLMServer::CtxVH() {
  VolLib* lib = GetVolLib();
  if (lib == nullptr) {
    return {};
  }
  const CurrentVolume current = GetCurrentVolume();
  VolHandle stale;
  {
    KOLMMutexGuard guard(ctxMutex_);
    if (ctxVH_.IsOpen() && ctxVH_.Volume() == current.volume && ctxVH_.SnapID() == current.snapId) {
      return ctxVH_;
    }
    // The current volume changed: the old handle goes, whatever the open gives.
    stale = std::move(ctxVH_);
  }
  stale.Close();
  if (current.volume.IsNone()) {
    return {};
  }
  // Opened with no server mutex held; the registry takes its own.
  KOLMVolLocator locator;
  locator.volUUID = current.volume;
  locator.snapId = static_cast<int64_t>(current.snapId);
  VolHandle fresh;
  if (lib->Open(&locator, &fresh) != TSK_OK) {
    return {};
  }
  VolHandle replaced;
  {
    KOLMMutexGuard guard(ctxMutex_);
    const CurrentVolume now = GetCurrentVolume();
    if (now.volume == current.volume && now.snapId == current.snapId) {
      replaced = std::move(ctxVH_);
      ctxVH_ = fresh;
    }
  }
  return fresh;
}

void KOLMServer::SetFileServiceRootVolume() {
  if (!param_.domainRoot) {
    return;
  }
  const VolHandle handle = CtxVH();
  if (handle.IsOpen()) {
    KOLMDomainConfig::SetFileServiceRootVol(handle.Volume());
  }
}

TSK_ReturnStatus KOLMServer::Start() {
  startTime_ = gcClock_.steadyNow();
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
  if ((status = LoadFeatureBits()) != TSK_OK) {
    Log("SERVER: %s: chunk header read failed: %s\n", name_, TSK_ReturnStatusToString(status));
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
    // The catalogue's state of the server: the highest snapshot id of every
    // volume (with its deletion manager) and the volume aliases.
    if ((status = KOLMVolume::GetSubvolMaxSnapId(this)) != TSK_OK ||
        (status = KOLMVolume::PopulateUUIDMap(this)) != TSK_OK) {
      Log("SERVER: %s: volume catalogue scan failed: %s\n", name_, TSK_ReturnStatusToString(status));
      return status;
    }
  }
  SetState(RUNNING);
  SetFileServiceRootVolume();
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::Stop(bool softCrash) {
  SetState(STOPPING);
  // The background tasks work through sessions and the stores: they end
  // before the logs close and the stores go.
  (void)StopAsyncTasks(false);
  TSK_ReturnStatus status = llog_.Exit(softCrash);
  if (GetPhysicalLog()->isOpen()) {
    const TSK_ReturnStatus s = GetPhysicalLog()->Exit();
    if (status == TSK_OK) {
      status = s;
    }
  }
  return status;
}

TSK_ReturnStatus KOLMServer::StartAsyncTasks() {
  if (gc_ == nullptr) {
    KOLMGarbageCollector::Env env;
    env.clock = gcClock_;
    env.startTime = startTime_;
    env.isRunning = [this] { return GetState() == RUNNING; };
    gc_ = std::make_unique<KOLMGarbageCollector>(this, std::move(env));
    gc_->Start();
  }
  GetUnmapper().Start();
  return KOLMVolume::ResumePendingSnapshotDeletion(this);
}

TSK_ReturnStatus KOLMServer::StopAsyncTasks(bool whenIdle) {
  StopSnapshotDeletion(whenIdle);
  GetUnmapper().Stop();
  if (gc_ != nullptr) {
    gc_->Stop();
    gc_.reset();
  }
  return TSK_OK;
}

void KOLMServer::StopSnapshotDeletion(bool /*whenIdle*/) {}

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

TSK_ReturnStatus KOLMServer::LoadFeatureBits() {
  KOLMPhysicalTxn txn(this, false, KOLMDefaultPagesPerROTxn, true);
  KOLMBlockCacheEntOpaque* header = nullptr;
  TSK_ReturnStatus status = KOLMGetChunkHeader(this, &header, &txn);
  if (status != TSK_OK) {
    return status;
  }
  SetCachedFeatureBits(KOLMLoadLE32(static_cast<const uint8_t*>(KOLMBlockCacheData(header)) +
                                    KOLMChunkHeaderBlock::kFeatureCompatOffset));
  return KOLMBlockCacheRelease(header, &txn);
}
