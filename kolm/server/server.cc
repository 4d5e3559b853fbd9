/*
 * Carries a server from construction to its end: Init builds the parts around it (back end, 9P
 * server, gateway, scanner), Start opens the store on them, StopSteps closes the store and Exit
 * takes the parts down. The state goes from INIT to RUNNING at the end of a successful Start, and
 * to STOPPING as the first act of a stop. New references are granted only in RUNNING, so a stop
 * can wait for the count to reach zero and then close what the holders were using. A failed Init
 * or Start undoes nothing by itself; the destructor runs Exit for whatever had been built.
 */
#include "kolm/server/server.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fs/domain_config.h"
#include "kolm/fs/mgmt_vol.h"
#include "kolm/fsck/format.h"
#include "kolm/fsck/fsck.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/settings.h"
#include "kolm/runtime/util.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/backend_select.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/storage/process_context.h"
#include "kolm/storage/server_controller.h"
#include "kolm/storage/unmapper.h"
#include "kolm/volume/layered_backend.h"
#include "kolm/volume/volume.h"

namespace {

// Allocated once on first use and never deleted, so the mutex stays valid while other static
// objects are destroyed at process exit.
KOLMMutex& FactoryMutex() {
  static KOLMMutex* mutex = [] {
    KOLMMutex* m = new KOLMMutex();
    m->SetName("P9ServerFactory");
    return m;
  }();
  return *mutex;
}

// Empty until SetP9ServerFactory fills it, and an empty factory means servers run without a 9P
// part. Callers hold FactoryMutex while they touch the reference.
KOLMServer::P9ServerFactory& Factory() {
  static KOLMServer::P9ServerFactory* factory = new KOLMServer::P9ServerFactory();
  return *factory;
}

// The UUID as the server's lines print it.
std::string Text(const ZARNUUID& uuid) { return KOLMUUIDText(uuid).text; }

}  // namespace

// Takes effect for servers whose Init runs later; one already initialised keeps the 9P server it
// got.
void KOLMServer::SetP9ServerFactory(P9ServerFactory factory) {
  KOLMMutexGuard guard(FactoryMutex());
  Factory() = std::move(factory);
}

// ---- construction, Init, Exit ------------------------------------------------------

TSK_ReturnStatus KOLMServer::Allocate(KOLMProcessContext* manager, const ZARNUUID& uuid,
                                      const KOLMParam& param, KOLMServer** out) {
  *out = nullptr;
  // The unique_ptr makes the failure path run the destructor, and through it Exit, on a partly
  // built server. On success the caller owns the raw pointer.
  auto server = std::make_unique<KOLMServer>(manager, param, uuid);
  const TSK_ReturnStatus status = server->Init();
  if (status != TSK_OK) {
    server.reset();
    // The server and its name_ are gone by now, so the line is built from the caller's UUID.
    Warning("SERVER: %s: Failed to initialize server: %s\n", Text(uuid).c_str(),
            TSK_ReturnStatusToString(status));
    return status;
  }
  *out = server.release();
  return TSK_OK;
}

KOLMServer::KOLMServer(KOLMProcessContext* manager, const KOLMParam& param, const ZARNUUID& uuid)
    : KOLMVolContext(manager, param, uuid), creationTime_(gcClock_.steadyNow()) {}

// Exit runs here unless it already has, which covers a failed Init as well as an owner that just
// deletes the server. Without Init there is nothing for Exit to undo, and only the remaining
// members are released.
KOLMServer::~KOLMServer() {
  if (initRan_ && !exited_) {
    Exit();
  }
  // What a server built without Init may still run.
  (void)StopAsyncTasks(false);
  ownedAVScanner_.reset();
  ReplaceWorkingState({}, {}, 0, {});
  // Still set after Exit only if the teardown there failed, so this is a second try. If that fails
  // too, the library is leaked on purpose rather than freed under its open handles.
  if (ownedVolLib_ != nullptr) {
    if (ownedVolLib_->Teardown() != TSK_OK) {
      // Its open handles keep pointing at its descriptors.
      (void)ownedVolLib_.release();
    }
    SetVolLib(nullptr);
  }
}

const char* KOLMServer::DomainRootSuffix() const {
  return param_.domainRoot ? " (domainRoot)" : "";
}

TSK_ReturnStatus KOLMServer::Init() {
  AssertStateIs(INIT);
  // Set before the first step that can fail, so that every early return below is still cleaned up
  // by Exit.
  initRan_ = true;
  Log("SERVER: %s: init starting.\n", name_);
  KOLMServerController* controller = GetController();
  KOLMServer* lower = nullptr;
  if (param_.hasLowerFileSys) {
    KOLMInstallLayeredBackend(
        [](KOLMVolContext* held) { static_cast<KOLMServer*>(held)->DecRefCount(); });
    // The reference is the layered back end's, for the server's whole life.
    lower = static_cast<KOLMServer*>(controller->FindServer(param_.lowerFileSysUuid, false));
    if (lower == nullptr) {
      Log("SERVER: %s: Init: invalid lower FS uuid %s\n", name_,
          Text(param_.lowerFileSysUuid).c_str());
      return TSK_BAD_PARAM;
    }
  }
  if (GetBackend() == nullptr) {
    KOLMProcessContext* manager = GetManager() != nullptr ? GetManager() : KOLMGetProcessContext();
    if (manager == nullptr || manager->platform == nullptr) {
      // No back end exists yet to take over the lower server's reference, so it is given back
      // here; otherwise the lower server could not quiesce.
      Log("SERVER: %s: Init: no platform to build the back end on\n", name_);
      if (lower != nullptr) {
        lower->DecRefCount();
      }
      return TSK_INVALID_STATE;
    }
    KOLMObjStoreBackend::Backend* backend = nullptr;
    const TSK_ReturnStatus status =
        KOLMObjStoreInit(this, manager->platform, false, lower, &backend);
    // A back end that failed its initialisation is still ended by Exit.
    SetBackend(backend);
    if (status != TSK_OK) {
      // Once a back end exists it owns the reference to the lower server, even if its
      // initialisation failed, and dropping it here as well would count it down twice. Only when
      // none was made is the reference still ours.
      if (lower != nullptr && backend == nullptr) {
        lower->DecRefCount();
      }
      return status;
    }
  }
  {
    P9ServerFactory factory;
    {
      // The factory is copied under the mutex and called without it, so a slow factory does not
      // hold up other servers.
      KOLMMutexGuard guard(FactoryMutex());
      factory = Factory();
    }
    if (factory) {
      p9Server_ = factory(this);
    }
  }
  TSK_ReturnStatus status = gateway_.Init(this);
  if (status != TSK_OK) {
    return status;
  }
  if (ownedVolLib_ == nullptr) {
    ownedVolLib_ = std::make_unique<VolLib>(this);
    SetVolLib(ownedVolLib_.get());
  }
  // The controller's answer replaces the configured domainRoot flag. TSK_NOT_FOUND keeps the
  // configured value, and any other failure ends Init.
  if (!uuid_.IsNone()) {
    bool domainRoot = param_.domainRoot;
    status = controller->IsDomainRoot(uuid_, &domainRoot);
    if (status == TSK_OK) {
      param_.domainRoot = domainRoot;
    } else if (status != TSK_NOT_FOUND) {
      return status;
    }
  }
  // Both groups of settings are read before the scanner is built, so unusable settings fail Init
  // without leaving a scanner behind.
  if (param_.enableAVScan && ownedAVScanner_ == nullptr) {
    ICAPServerConfig icap;
    status = ICAPServerConfig_FromSettings(*KOLMSettings_Get(), &icap);
    if (status != TSK_OK) {
      Log("SERVER: %s: The ICAP server's settings are not usable: %s\n", name_,
          TSK_ReturnStatusToString(status));
      return status;
    }
    uint32_t connections = 0;
    status = ICAPConnections_FromSettings(*KOLMSettings_Get(), &connections);
    if (status != TSK_OK) {
      Log("SERVER: %s: The ICAP server's settings are not usable: %s\n", name_,
          TSK_ReturnStatusToString(status));
      return status;
    }
    ownedAVScanner_ = std::make_unique<KOLMAVScanner>(this, icap);
    ownedAVScanner_->SetConnections(connections);
    ownedAVScanner_->Init(this);
  }
  Log("SERVER: %s: init done%s.\n", name_, DomainRootSuffix());
  return TSK_OK;
}

// Always runs the stop steps itself, also after an earlier Stop. The back end goes last because
// the logs, chunks and volume library above it must be closed first.
void KOLMServer::Exit() {
  Log("SERVER: %s: exit starting%s\n", name_, DomainRootSuffix());
  Stop();
  AssertStateIs(STOPPING);
  p9Server_.reset();
  gateway_.Exit();
  if (ownedVolLib_ != nullptr) {
    if (ownedVolLib_->Teardown() == TSK_OK) {
      SetVolLib(nullptr);
      ownedVolLib_.reset();
    }
  }
  if (KOLMObjStoreBackend::Backend* backend = GetBackend()) {
    backend->BackendExit();
    delete backend;
    SetBackend(nullptr);
  }
  exited_ = true;
  Log("SERVER: %s: exit done.\n", name_);
}

// ---- Start -----------------------------------------------------------------------

TSK_ReturnStatus KOLMServer::RecoverPhysicalJournal() {
  return GetPhysicalLog()->Open(GetBlockCache(), uuid_);
}

TSK_ReturnStatus KOLMServer::RecoverLogicalJournal() { return llog_.Open(this); }

// Expects a server that Init has prepared. On failure the state stays INIT and whatever was opened
// stays open until Exit closes it. The order follows the layers: physical log, root chunk store,
// its parameters, logical log, then the volumes.
TSK_ReturnStatus KOLMServer::Start() {
  AssertStateIs(INIT);
  Log("SERVER: %s: starting%s\n", name_, DomainRootSuffix());
  TSK_ReturnStatus status = TSK_OK;
  if (!param_.skipPlog && (status = RecoverPhysicalJournal()) != TSK_OK) {
    Log("SERVER: %s: physical log open failed: %s\n", name_, TSK_ReturnStatusToString(status));
    return status;
  }
  KOLMChunkStore* root = nullptr;
  if ((status = AddChunkStore(uuid_, &root, false)) != TSK_OK) {
    Log("SERVER: %s: root chunk store open failed: %s\n", name_, TSK_ReturnStatusToString(status));
    return status;
  }
  if (!param_.skipPlog &&
      (status = KOLMFillChunkStorePtrAfterBootstrap(this, uuid_, root)) != TSK_OK) {
    return status;
  }
  // The store's format fields, feature bits and management volume.
  if ((status = GetParamFromChunkStore(root)) != TSK_OK) {
    return status;
  }
  if (!param_.skipLlog && (status = RecoverLogicalJournal()) != TSK_OK) {
    Log("SERVER: %s: logical log open failed: %s\n", name_, TSK_ReturnStatusToString(status));
    return status;
  }
  // An import a stop interrupted: its staging copy goes, the target keeps
  // whichever tree it had.
  if (!param_.skipLlog && !param_.readOnly &&
      (status = KOLMVolume::DropUnfinishedImports(this)) != TSK_OK) {
    Log("SERVER: %s: unfinished import clean-up failed: %s\n", name_,
        TSK_ReturnStatusToString(status));
    return status;
  }
  if (p9Server_ != nullptr && (status = p9Server_->Init()) != TSK_OK) {
    return status;
  }
  if (!param_.skipLlog) {
    if ((status = BuildUUIDMap()) != TSK_OK) {
      Log("SERVER: %s: volume alias scan failed: %s\n", name_, TSK_ReturnStatusToString(status));
      return status;
    }
    if (!GetMgmtVolUUID().IsNone() && (status = KOLMVolume::FillMgmtVolDirObjIds(this)) != TSK_OK) {
      return status;
    }
    // Sets the current volume, which the snapshot directory scan below and
    // SetFileServiceRootVolume both use.
    if ((status = SetDefaultWorkDir(stdout)) != TSK_OK) {
      return status;
    }
    // Each volume's newest snapshot id, with its deletion manager.
    if ((status = KOLMVolume::GetSubvolMaxSnapId(this)) != TSK_OK) {
      Log("SERVER: %s: volume catalogue scan failed: %s\n", name_,
          TSK_ReturnStatusToString(status));
      return status;
    }
    KOLMMgmtVol::ScanSnapshotsDir(this, GetCurrentVolume().volume);
  }
  // A read-only server neither upgrades nor starts background tasks. The upgrade comes first so
  // that the reference tree is not replaced while the tasks run.
  if (!param_.readOnly) {
    (void)FeatureUpgrade();  // a failed upgrade leaves the store as it was
    if ((status = StartAsyncTasks()) != TSK_OK) {
      return status;
    }
  }
  const uint32_t bits = GetFeatureBits();
  Log("SERVER: %s: Feature bits: 0x%x, refTreeLite: %d, RdOnly: %d, skipPlog: %d, skipLlog: %d\n",
      name_, bits, (bits & KOLMFeatureRefTreeLite) != 0 ? 1 : 0, param_.readOnly ? 1 : 0,
      param_.skipPlog ? 1 : 0, param_.skipLlog ? 1 : 0);
  // From here on IncRefCount succeeds and the garbage collector's isRunning answers true, although
  // the collector was started earlier.
  SetState(RUNNING);
  uint64_t freeBytes = 0;
  if (GetBackend() != nullptr) {
    (void)GetBackend()->GetFreeSpaceBytes(&freeBytes);
  }
  char freeText[128];
  KOLMPrettyPrintSize(freeBytes, freeText, sizeof freeText);
  Log("SERVER: %s: started -- free space: %s\n", name_, freeText);
  SetFileServiceRootVolume();
  return TSK_OK;
}

void KOLMServer::SetFileServiceRootVolume() {
  if (param_.domainRoot) {
    KOLMDomainConfig::SetFileServiceRootVol(GetCurrentVolume().volume);
  }
}

// ---- Stop ------------------------------------------------------------------------

void KOLMServer::Stop() { StopSteps(false); }

// Differs from Stop in two ways: the scanner's last snapshot is kept, and the logical log is told
// that it is a crash.
void KOLMServer::SoftCrashStop() { StopSteps(true); }

// Every step runs even when an earlier one failed, since the later ones still have resources to
// release. stopStatus_ keeps the first failure: if close-volume and stop-plog both fail, both are
// logged but close-volume's status stays.
void KOLMServer::StopSteps(bool softCrash) {
  Log("SERVER: %s: stopping -- %s\n", name_, StateName(GetState()));
  // Must precede the wait below; while the state is RUNNING new references could keep the count
  // above zero.
  SetState(STOPPING);
  stopStatus_ = TSK_OK;
  auto step = [this](TSK_ReturnStatus status, const char* what) {
    if (status != TSK_OK) {
      Warning("SERVER: %s: %s: %s failed: %s\n", name_, "Stop", what,
              TSK_ReturnStatusToString(status));
      if (stopStatus_ == TSK_OK) {
        stopStatus_ = status;
      }
    }
  };
  step(WaitForRefCount(), "wait-refcount");
  Log("SERVER: %s: wait-refcount\n", name_);
  step(Stop9PServer(), "stop-9p-conns");
  Log("SERVER: %s: stop-9p-conns\n", name_);
  // The references and the 9P handlers are gone: nothing uses the scanner
  // any more. The snapshot of its last scan goes with it (a crash keeps it
  // for the next start).
  if (ownedAVScanner_ != nullptr) {
    if (!softCrash) {
      TSK_ReturnStatus status = ownedAVScanner_->DeletePrevSnapshot();
      KOLMProcessContext* process = GetManager();
      // TSK_ABORTED counts as success only when the process or this fiber was asked to exit.
      // Without such a request it is recorded as a failed step.
      if (status == TSK_ABORTED &&
          ((process != nullptr && process->ExitRequested()) || KOLMFiber_IsExitRequested())) {
        // The process's exit cut the deletion short; the snapshot is marked
        // and its deletion goes on at the next start.
        Log("SERVER: %s: the scan snapshot's deletion goes on at the next start\n", name_);
        status = TSK_OK;
      }
      step(status, "delete-av-snapshot");
    }
    ownedAVScanner_->Stop();
    ownedAVScanner_.reset();
  }
  // Background work ends before the volume and the logs it may use are closed. The logical log
  // then exits before the physical log, which must still be open for what the logical log writes
  // out.
  step(StopAsyncTasks(false), "stop-async-tasks");
  Log("SERVER: %s: stop-async-tasks\n", name_);
  step(CloseVolume(), "close-volume");
  step(llog_.Exit(softCrash), "stop-llog");
  Log("SERVER: %s: stop-llog\n", name_);
  step(GetPhysicalLog()->Exit(), "stop-plog");
  Log("SERVER: %s: stop-plog\n", name_);
  // The stores first: their trees sit on the chunks.
  step(RemoveAllChunkStores(), "remove-chunk-store");
  step(RemoveAllChunks(), "remove-chunks");
}

// Returns only once the count is zero; at the time limit it ends the whole process instead. The
// count is polled every 100000 microseconds, so five minutes make roughly 3000 polls.
TSK_ReturnStatus KOLMServer::WaitForRefCount() {
  AssertStateIs(STOPPING);
  const KOLMClock::time_point start = KOLMGetTimeSteady();
  uint32_t count = GetRefCount();
  if (count == 0) {
    return TSK_OK;
  }
  for (uint32_t polls = 1;; polls++) {
    if (polls == 1) {
      Warning("SERVER: %s: quiescing\n", name_);
    }
    if (Util_Throttle(polls - 1)) {
      Log("SERVER: %s: refCount = %u (n=%u)\n", name_, count, polls);
    }
    const double elapsed = KOLMGetTimeElapsedSec(start);
    if (elapsed >= kQuiesceLimitSec) {
      Warning("SERVER: %s: failed to quiesce within 5 minutes (refCount = %u); exiting\n", name_,
              count);
      // _exit skips static destructors and exit handlers, which could otherwise tear down objects
      // that the remaining reference holders still use.
      _exit(kQuiesceTimeoutExitStatus);
    }
    KOLMFiber_Usleep(100000);
    if ((count = GetRefCount()) == 0) {
      break;
    }
  }
  Warning("SERVER: %s: took %.1f sec to quiesce.\n", name_,
          static_cast<double>(KOLMGetTimeElapsedSec(start)));
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::Stop9PServer() {
  if (p9Server_ != nullptr) {
    (void)p9Server_->Exit();
  }
  return TSK_OK;
}

// ---- background tasks --------------------------------------------------------------

void KOLMServer::SetGCClock(KOLMGarbageCollector::Clock clock) {
  // Call this before StartAsyncTasks, which copies the clock into the collector. The creation time
  // is read again so that it and the collector's later readings come from the same clock.
  gcClock_ = std::move(clock);
  creationTime_ = gcClock_.steadyNow();
}

// Can be called again after StopAsyncTasks. A collector that already exists is left alone, and a
// rebuilt one gets the server's creation time as its start, not the time of the restart.
TSK_ReturnStatus KOLMServer::StartAsyncTasks() {
  if (gc_ == nullptr) {
    KOLMGarbageCollector::Env env;
    env.clock = gcClock_;
    env.startTime = creationTime_;
    env.isRunning = [this] { return GetState() == RUNNING; };
    gc_ = std::make_unique<KOLMGarbageCollector>(this, std::move(env));
    gc_->Start();
  }
  GetUnmapper().Start();
  // A stopped manager runs nothing: the requeue below needs running ones.
  ReplaceShutDownSnapDeleteMgrs();
  return KOLMVolume::ResumePendingSnapshotDeletion(this);
}

TSK_ReturnStatus KOLMServer::CheckSnapTree(KOLMLogical::Session* session, const ZARNUUID& volume,
                                           uint64_t snapId, std::string* findings) {
  return KOLMFsckSnapTree(this, session, volume, snapId, findings);
}

// whenIdle reaches only the snapshot deletion; the unmapper and the collector are stopped either
// way. The collector is also destroyed, so the next StartAsyncTasks builds a fresh one.
TSK_ReturnStatus KOLMServer::StopAsyncTasks(bool whenIdle) {
  StopSnapshotDeletion(whenIdle);
  GetUnmapper().Stop();
  if (gc_ != nullptr) {
    gc_->Stop();
    gc_.reset();
  }
  return TSK_OK;
}

// ---- state and references ------------------------------------------------------------

const char* KOLMServer::StateName(State state) {
  switch (state) {
    case INIT:
      return "INIT";
    case RUNNING:
      return "RUNNING";
    case STOPPING:
      return "STOPPING";
  }
  // Reached only by a value outside the enum; the switch has no default, which lets compilers warn
  // about a new state left out.
  return "XXX Unknown state";
}

void KOLMServer::SetState(State state) {
  // The exchange swaps and reads the old state in one step, so the logged pair is right even with
  // concurrent callers. Exit after Stop logs STOPPING (was STOPPING).
  State old = state_.exchange(state, std::memory_order_acq_rel);
  Log("SERVER: %s: state is %s (was %s).\n", name_, StateName(state), StateName(old));
}

// A caller that gets false holds no reference and must not call DecRefCount. The check and the
// increment share one hold of lock_, which GetRefCount takes too: a caller that saw RUNNING just
// before a stop has counted itself before WaitForRefCount can read the count.
bool KOLMServer::IncRefCount() {
  KOLMMutexGuard guard(lock_);
  if (GetState() != RUNNING) {
    return false;
  }
  refCount_++;
  return true;
}

// Works in any state, as holders give their references back during STOPPING. Each call must match
// one granted reference: one too many at zero would make GetRefCount return 4294967295, and a stop
// would wait until its limit.
void KOLMServer::DecRefCount() {
  KOLMMutexGuard guard(lock_);
  refCount_--;
}

uint32_t KOLMServer::GetRefCount() {
  KOLMMutexGuard guard(lock_);
  return refCount_;
}
