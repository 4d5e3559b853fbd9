// The manager's commands on whole volume stores: "format" makes a store with
// its default volume and hands its server to the controller,
// "deleteinstance" destroys a store for good, "dumpmeta" copies a store's
// metadata into a directory; and the JSON request "deleteinstance".
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fsck/format.h"
#include "kolm/fsck/payload_growth.h"
#include "kolm/logical/llog.h"
#include "kolm/manager/controller.h"
#include "kolm/manager/discovery.h"
#include "kolm/manager/manager.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/layout.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/json_util.h"
#include "kolm/server/server.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/chunk_identity.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"

namespace {

// The smallest metadata payloads, in metadata blocks.
constexpr uint64_t kMinMetaBlocks = 512;
// CreateInstance's transient failures: attempts in all, and the pause.
constexpr int kFormatAttempts = 5;
constexpr uint64_t kFormatRetryUsec = 100000;
// The wait of a deletion for its decommissioned entry to go.
constexpr unsigned kDecomWaitSec = 60;
constexpr uint64_t kDecomPollUsec = 250000;
constexpr uint64_t kDefaultDumpChunkBytes = 0x8000000;
constexpr uint64_t kPageBytes = 4096;
constexpr uint64_t kNoPolicy = 10;

// Owns a server no controller holds: stops and destroys it unless released.
class ServerOwner {
 public:
  explicit ServerOwner(KOLMServer* server = nullptr) : server_(server) {}
  ~ServerOwner() { Reset(); }
  ServerOwner(const ServerOwner&) = delete;
  ServerOwner& operator=(const ServerOwner&) = delete;
  KOLMServer* get() const { return server_; }
  KOLMServer* Release() {
    KOLMServer* s = server_;
    server_ = nullptr;
    return s;
  }
  void Reset(KOLMServer* server = nullptr) {
    if (server_ != nullptr) {
      server_->Stop();
      delete server_;
    }
    server_ = server;
  }

 private:
  KOLMServer* server_;
};

}  // namespace

// ---- format ----

TSK_ReturnStatus KOLMManager::CmdFormat(FILE* out, KOLMArgs* args) {
  KOLMParam p = params;
  KOLMGetOptUInt64(args, "metaPolicy", kNoPolicy, &p.metaPolicy);
  KOLMGetOptUInt64(args, "dataPolicy", kNoPolicy, &p.dataPolicy);
  KOLMGetOptUInt64WithUnit(p, args, "oneChunkNumBytes", KOLMDefaultOneChunkNumBytes,
                           &p.oneChunkNumBytes);
  KOLMGetOptUInt64WithUnit(p, args, "metaStoreNumBytes", KOLMDefaultMCSMetaPayloadNumBytes,
                           &p.metaStoreNumBytes);
  KOLMGetOptUInt64WithUnit(p, args, "dataStoreNumBytes", KOLMDefaultDCSDataPayloadNumBytes,
                           &p.dataStoreNumBytes);
  KOLMGetOptUInt64WithUnit(p, args, "dcsMetaStoreNumBytes", KOLMDefaultDCSMetaPayloadNumBytes,
                           &p.dcsMetaStoreNumBytes);
  uint64_t quota = KOLMDefaultQuotaNumBytes;
  KOLMGetOptUInt64WithUnit(p, args, "quotaNumBytes", KOLMDefaultQuotaNumBytes, &quota);
  const uint64_t b = uint64_t{1} << p.metaBlkShift;
  const uint64_t d = uint64_t{1} << p.dataBlkShift;
  if (p.metaStoreNumBytes % b != 0 || p.dcsMetaStoreNumBytes % b != 0 ||
      p.dataStoreNumBytes % b != 0) {
    return TSK_BAD_PARAM;
  }
  // The data payload is whole bitmap spans (step below): any size up to one
  // span becomes one span, so only an empty one is too small.
  if (p.metaStoreNumBytes < kMinMetaBlocks * b || p.dcsMetaStoreNumBytes < kMinMetaBlocks * b ||
      KOLMDataPayloadRoundByteSize(b, d, p.dataStoreNumBytes) <
          KOLMDataPayloadRoundByteSize(b, d, 1)) {
    LogWithFile(out, "Format payload size too small\n");
    return TSK_BAD_PARAM;
  }
  if (controller->NumServers() >= p.maxKolmServers) {
    Warning("MNGR: Failed to format new RootMCS, as this host is already running %u servers\n",
            p.maxKolmServers);
    return TSK_NO_RESOURCES;
  }
  p.dataStoreNumBytes = KOLMDataPayloadRoundByteSize(b, d, p.dataStoreNumBytes);

  ZARNUUID rootMcs;
  ZARNUUID lower;
  if (KOLMGetOptUUID(args, "rootMcsUuid", ZARNUUID(), &rootMcs) != TSK_OK) {
    return TSK_BAD_PARAM;
  }
  p.rootMcsUuid = rootMcs;
  p.isLowerFileSys = KOLMGetOpt(args, "isLowerFileSys");
  if (KOLMGetOptUUID(args, "lowerFileSysUuid", ZARNUUID(), &lower) != TSK_OK) {
    return TSK_BAD_PARAM;
  }
  // A store over a lower file system is its upper layer, rooted at the
  // lower store's UUID.
  const bool upper = !lower.IsNone();
  if (upper) {
    p.hasLowerFileSys = true;
    p.lowerFileSysUuid = lower;
    p.rootMcsUuid = lower;
  }
  if (KOLMGetOpt(args, "3gcs")) {
    p.oneGcs = false;
  } else {
    p.oneChunkNumBytes = std::max(p.oneChunkNumBytes, KOLMOneChunkSize(p));
  }
  for (uint64_t i = 0; i < 10; i++) {
    std::string text;
    KOLMGetOptStr(args, "policy" + std::to_string(i), "", &text);
    if (!text.empty()) {
      p.policies[i] = text;
    }
  }
  const bool domainRoot = KOLMGetOpt(args, "domainRoot");

  KOLMServer* made = nullptr;
  TSK_ReturnStatus status = KOLMServer::Allocate(this, ZARNUUID(), p, &made);
  if (status != TSK_OK) {
    return status;
  }
  ServerOwner owner(made);
  if (domainRoot) {
    LogWithFile(out, "Creating domain root volume.\n");
    p.domainRoot = true;
    made->param_.domainRoot = true;
  }
  if (KOLMHasExtraArgs(args)) {
    LogWithFile(out, " Bad arguments: found unrecognized arguments\n");
    return TSK_BAD_PARAM;
  }
  // The store starts with the smallest metadata store and grows to the
  // requested size once it exists.
  const uint64_t wantedMeta = p.metaStoreNumBytes;
  p.metaStoreNumBytes = kMinMetaBlocks * b;
  made->param_.metaStoreNumBytes = p.metaStoreNumBytes;
  for (int attempt = 1;; attempt++) {
    status = KOLMFormat::CreateInstance(owner.get(), out);
    if (status != TSK_TRANSIENT || attempt == kFormatAttempts) {
      break;
    }
    // A failed attempt leaves its logs' first error in the server: the
    // next one gets a fresh server.
    KOLMFiber_Usleep(kFormatRetryUsec);
    owner.Reset();
    if ((status = KOLMServer::Allocate(this, ZARNUUID(), p, &made)) != TSK_OK) {
      return status;
    }
    owner.Reset(made);
  }
  if (status != TSK_OK) {
    return status;
  }
  KOLMServer* server = owner.get();
  const ZARNUUID store = server->GetUUID();
  const KOLMUUIDText storeText(store);
  server->param_.metaStoreNumBytes = wantedMeta;
  ZARNUUID volume;
  // Until the hand-over, a failure destroys the server and deletes the store.
  auto undo = [&](TSK_ReturnStatus failed) {
    owner.Reset();
    DeleteInstance(store, out);
    return failed;
  };
  KOLMChunkStore* meta = nullptr;
  KOLMChunkHeaderBlock header;
  if ((status = server->FindMetaChunkStore(&meta)) != TSK_OK ||
      (status = meta->GetChunkHeaderBlock(&header)) != TSK_OK) {
    return undo(status);
  }
  const uint64_t metaNow = header.concatChunkSize[KOLMConcatChunkType_MetaPayload];
  if (wantedMeta > metaNow &&
      (status = KOLMFormat::GrowConcatPayload(server, meta->GetUUID(), (wantedMeta - metaNow) / b,
                                              KOLMConcatChunkType_MetaPayload)) != TSK_OK) {
    return undo(status);
  }
  KOLMVolumeConfig config;
  config.name = "default";
  uint64_t inode = 0;
  if ((status = KOLMVolume::CreateVolume(server, config, &volume, &inode)) != TSK_OK) {
    return undo(status);
  }
  const KOLMUUIDText volumeText(volume);
  Log("MNGR: %s: Default vol: %s~%ld\n", storeText.text, volumeText.text, 0L);
  if ((status = server->BuildUUIDMap()) != TSK_OK ||
      (status = KOLMVolume::AddDefaultSymlink(server, volume)) != TSK_OK) {
    return undo(status);
  }
  // Stop writes everything out; the controller starts the server afresh.
  server->SetState(KOLMServer::RUNNING);
  server->Stop();
  server->SetState(KOLMServer::INIT);
  if ((status = server->StopStatus()) != TSK_OK) {
    return undo(status);
  }

  if ((status = controller->ServerFinalize(server, upper)) != TSK_OK) {
    return undo(status);
  }
  owner.Release();
  LogWithFile(out, "ROOT_MCS_UUID=%s\n", storeText.text);
  LogWithFile(out, "DEFAULT_VOL_UUID=%s\n", volumeText.text);
  // After the hand-over the server is the controller's: a failure takes it
  // back (stopped, out of the table, its store lock released) before the
  // store goes.
  auto takeBack = [&](TSK_ReturnStatus failed) {
    controller->StopServer(store);
    DeleteInstance(store, out);
    return failed;
  };
  if (quota != KOLMDefaultQuotaNumBytes) {
    KOLMServer* running = controller->FindServer(store, upper);
    status = TSK_NOT_FOUND;
    if (running != nullptr) {
      VolHandle handle = running->CtxVH();
      status = handle.SetQuota(quota);
      running->DecRefCount();
    }
    if (status != TSK_OK) {
      LogWithFile(out, "Failed to set quota to %lu for ROOT_MCS_UUID(%s)\n",
                  static_cast<unsigned long>(quota), storeText.text);
      return takeBack(status);
    }
  }
  if (!upper && (status = discovery->RootMCSRegister(store, domainRoot)) != TSK_OK) {
    return takeBack(status);
  }
  if (domainRoot) {
    controller->SetDomainRoot(store);
  }
  return TSK_OK;
}

// ---- deleteinstance ----

TSK_ReturnStatus KOLMManager::CmdDeleteInstance(FILE* out, KOLMArgs* args) {
  ZARNUUID store;
  if (KOLMGetOptUUID(args, "uuid", GetRootUUID(), &store) != TSK_OK || KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  return DeleteInstanceCommon(store, out);
}

TSK_ReturnStatus KOLMManager::DeleteInstanceCommon(const ZARNUUID& store, FILE* out) {
  if (store.IsNone()) {
    Warning("MNGR: no rootMCS uuid specified.\n");
    return TSK_BAD_PARAM;
  }
  const KOLMUUIDText text(store);
  TSK_ReturnStatus status = discovery->ObjectIsKOLM(store);
  if (status != TSK_OK) {
    Warning("MNGR: no such UUID exists: %s: %s\n", text.text, TSK_ReturnStatusToString(status));
    return status;
  }
  KOLMStoreLock lock;
  if (!IsDaemon()) {
    if (onHost) {
      LogWithFile(out, "MNGR: %s: make sure no kolm daemons are running.\n",
                  "DeleteInstanceCommon");
    }
    // The tool deletes the store itself: its own servers go first, and a
    // store that another process serves is refused before it is marked.
    controller->DestroyAllServers();
    if ((status = lock.Acquire(params.StoreDir(), store)) != TSK_OK) {
      LogWithFile(out, "MNGR: %s: store in use by another process\n", text.text);
      return status;
    }
  }
  Log("MNGR: Deleting instance %s\n", text.text);
  discovery->RootMCSDecommissionPublish(store);
  if (!IsDaemon() && (status = DeleteInstanceLocked(store, &lock, out)) != TSK_OK) {
    return status;
  }
  // In a daemon the controller of the owning host deletes the store when it
  // sees the decommissioned entry.
  static unsigned waitLogs = 0;
  const auto start = std::chrono::steady_clock::now();
  while (!ExitRequested()) {
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(kDecomWaitSec)) {
      Log("MNGR: %s: KOLM_DECOMMISSIONED not deleted within %u sec.\n", text.text, kDecomWaitSec);
      return TSK_FAILURE;
    }
    if (discovery->IsDecommissioned(store) == TSK_NOT_FOUND) {
      Log("MNGR: %s: KOLM_DECOMMISSIONED was deleted.\n", text.text);
      return TSK_OK;
    }
    LogThrottled(&waitLogs, "MNGR: %s: waiting for KOLM_DECOMMISSIONED deletion\n", text.text);
    KOLMFiber_Usleep(kDecomPollUsec);
  }
  return TSK_BAD_PARAM;
}

TSK_ReturnStatus KOLMManager::DeleteInstance(const ZARNUUID& store, FILE* out) {
  KOLMStoreLock lock;
  TSK_ReturnStatus status = lock.Acquire(params.StoreDir(), store);
  if (status != TSK_OK) {
    LogWithFile(out, "MNGR: %s: deleting instance\n", KOLMUUIDText(store).text);
    Log("MNGR: %s: failed to delete instance: %s\n", KOLMUUIDText(store).text,
        TSK_ReturnStatusToString(status));
    return status;
  }
  return DeleteInstanceLocked(store, &lock, out);
}

TSK_ReturnStatus KOLMManager::DeleteInstanceLocked(const ZARNUUID& store, KOLMStoreLock* lock,
                                                   FILE* out) {
  const KOLMUUIDText text(store);
  LogWithFile(out, "MNGR: %s: deleting instance\n", text.text);
  KOLMServer* made = nullptr;
  TSK_ReturnStatus status = KOLMServer::Allocate(this, store, params, &made);
  ServerOwner owner(made);
  if (status == TSK_OK) {
    status = made->Start();
  }
  if (status == TSK_OK) {
    status = made->StopAsyncTasks(false);
  }
  // The logical log is written out and closed first: nothing may write to
  // the stores once they are going.
  if (status == TSK_OK && (status = made->CloseVolume()) == TSK_OK) {
    status = made->GetLLog()->Exit(false);
  }
  if (status == TSK_OK) {
    std::ostringstream progress;
    status = KOLMChunkStore::DeleteInstance(made, progress);
    if (out != nullptr) {
      fputs(progress.str().c_str(), out);
    }
  }
  owner.Reset();
  if (status != TSK_OK) {
    Log("MNGR: %s: failed to delete instance: %s\n", text.text, TSK_ReturnStatusToString(status));
    return status;
  }
  // Nothing of the store is left to guard; the lock is released after.
  unlink(KOLMStoreLock::Path(params.StoreDir(), store).c_str());
  const TSK_ReturnStatus unpublished = discovery->RootMCSDecommissionUnpublish(store);
  if (unpublished != TSK_OK) {
    Warning("MNGR: %s: Failed to delete DECOM entry: %s\n", text.text,
            TSK_ReturnStatusToString(unpublished));
  }
  lock->Release();
  return status;
}

TSK_ReturnStatus KOLMManager::HandleCtrlDeleteInstance(const boost::property_tree::ptree& request,
                                                       boost::property_tree::ptree* reply) {
  // A missing member throws; the JSON dispatcher answers with the exception.
  const std::string text = request.get<std::string>("uuid");
  ZARNUUID store;
  if (!KOLMUUIDParse(text.c_str(), &store)) {
    *reply = KOLMJsonErrorResponse("invalid uuid string", TSK_BAD_PARAM);
    return TSK_BAD_PARAM;
  }
  const TSK_ReturnStatus status = DeleteInstanceCommon(store, stdout);
  if (status != TSK_OK) {
    *reply = KOLMJsonErrorResponse("Failed to delete RootMCS", status);
    return status;
  }
  reply->put("status", TSK_ReturnStatusToString(TSK_OK));
  return TSK_OK;
}

// ---- the store of a command that names none ----

TSK_ReturnStatus KOLMManager::DefaultStore(FILE* out, ZARNUUID* store) {
  *store = GetRootUUID();
  if (!store->IsNone() || IsDaemon()) {
    return TSK_OK;
  }
  const std::string file = params.dir + "/" + KOLMDiscovery::kFileName;
  const std::vector<ZARNUUID> stores = discovery->EnumerateKOLMObjects(true);
  if (stores.empty()) {
    LogWithFile(out, "No store listed in '%s': format one, or name one with -r\n", file.c_str());
    return TSK_NOT_FOUND;
  }
  if (stores.size() > 1) {
    std::string list;
    for (const ZARNUUID& s : stores) {
      list += std::string(" ") + KOLMUUIDText(s).text;
    }
    LogWithFile(out, "%zu stores listed in '%s', name one with -r:%s\n", stores.size(),
                file.c_str(), list.c_str());
    return TSK_BAD_PARAM;
  }
  const KOLMUUIDText text(stores[0]);
  Log("MNGR: %s: the one store of '%s'\n", text.text, file.c_str());
  const TSK_ReturnStatus status = controller->StartRoot(stores[0]);
  if (status != TSK_OK) {
    LogWithFile(out, "RootMCS %s not started: %s%s\n", text.text, TSK_ReturnStatusToString(status),
                status == TSK_BUSY ? " (store in use by another process)" : "");
    return status;
  }
  *store = stores[0];
  return TSK_OK;
}

// ---- dumpmeta ----

TSK_ReturnStatus KOLMManager::CmdDumpMeta(FILE* out, KOLMArgs* args) {
  ZARNUUID store;
  if (KOLMGetOptUUID(args, "uuid", ZARNUUID(), &store) != TSK_OK) {
    return TSK_BAD_PARAM;
  }
  if (store.IsNone()) {
    const TSK_ReturnStatus found = DefaultStore(out, &store);
    if (found != TSK_OK) {
      return found;
    }
  }
  const KOLMUUIDText text(store);
  Log("MNGR: DumpMeta UUID: %s\n", text.text);
  KOLMServer* server = controller->FindServer(store, false);
  if (server == nullptr) {
    server = controller->FindServer(store, true);
  }
  if (server == nullptr) {
    LogWithFile(out, "RootMCS %s not found\n", text.text);
    return TSK_NOT_FOUND;
  }
  uint64_t maxChunk = kDefaultDumpChunkBytes;
  KOLMGetOptUInt64WithUnit(server->param_, args, "maxChunkNumBytes", kDefaultDumpChunkBytes,
                           &maxChunk);
  std::string dir;
  KOLMGetArgStr(args, 0, "", &dir);
  TSK_ReturnStatus status = TSK_OK;
  if (KOLMHasExtraArgs(args)) {
    status = TSK_BAD_PARAM;
  } else if (maxChunk % kPageBytes != 0) {
    LogWithFile(out, "Max chunk size %lu is not aligned to page size\n",
                static_cast<unsigned long>(maxChunk));
    status = TSK_BAD_PARAM;
  } else if (dir.empty()) {
    LogWithFile(out, "Target dir expected \n");
    status = TSK_BAD_PARAM;
  } else {
    status = server->DumpMeta(out, dir.c_str(), maxChunk);
  }
  server->DecRefCount();
  return status;
}
