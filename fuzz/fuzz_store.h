// The scratch-store set-up the server fuzzers share: the process's manager,
// its cache started on a fiber, the sizes of a small formatted store, and
// the removal of the scratch tree at exit.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "kolm/fsck/format.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/status.h"
#include "kolm/server/server.h"
#include "kolm/storage/backend_select.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/param.h"

// Makes *manager the process's manager (a block cache of 32768 blocks, more
// CPUs, `platform` when given) and starts its cache and tuple-cache
// admission through `onFiber`, which runs a callable on a fiber and waits.
template <typename OnFiber>
TSK_ReturnStatus KOLMFuzzStartManager(std::unique_ptr<KOLMManager>* manager, KOLMPlatform* platform,
                                      OnFiber onFiber) {
  *manager = std::make_unique<KOLMManager>();
  KOLMManager* m = manager->get();
  m->params.blockCacheNumBlks = 32768;
  m->params.useMoreCpus = true;
  if (platform != nullptr) {
    m->platform = platform;
  }
  KOLMSetManager(m);
  TSK_ReturnStatus status = TSK_OK;
  onFiber([&] {
    status = m->cache->Init(m);
    if (status == TSK_OK) {
      status = m->InitTupleCacheAdmission();
    }
  });
  return status;
}

// The sizes of the fuzzers' stores in `dir`, with no log-deadline fiber.
inline void KOLMFuzzStoreParam(const std::string& dir, KOLMParam* p) {
  p->dir = dir;
  p->metaStoreNumBytes = 16ull << 20;
  p->dcsMetaStoreNumBytes = 4ull << 20;
  p->dataStoreNumBytes = 266338304ull;
  p->oneChunkNumBytes = 4ull << 30;
  p->skipLLogDeadlineFiber = true;
}

// Removes the scratch tree `top`, if one was made.
inline void KOLMFuzzRemoveTree(const std::string& top) {
  if (!top.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  }
}

// On a fiber: formats a new store with `formatParam` and starts its server
// with `serveParam` into *server (null when no server could be allocated).
inline TSK_ReturnStatus KOLMFuzzFormatAndStart(KOLMManager* manager, const KOLMParam& formatParam,
                                               const KOLMParam& serveParam, KOLMServer** server) {
  *server = nullptr;
  KOLMServer* format = nullptr;
  TSK_ReturnStatus status = KOLMServer::Allocate(manager, ZARNUUID{}, formatParam, &format);
  if (status != TSK_OK) {
    return status;
  }
  FILE* out = tmpfile();
  status = KOLMFormat::CreateInstance(format, out);
  if (out != nullptr) {
    fclose(out);
  }
  const ZARNUUID uuid = format->GetUUID();
  format->Stop();
  delete format;
  if (status == TSK_OK) {
    status = KOLMServer::Allocate(manager, uuid, serveParam, server);
  }
  if (status == TSK_OK) {
    status = (*server)->Start();
  }
  return status;
}

// A server of the store `uuid` (all zero: a new one to format) over the file
// back end of `platform`; null when the back end cannot be made.
inline std::unique_ptr<KOLMServer> KOLMFuzzNewServer(KOLMManager* manager, KOLMPlatform* platform,
                                                     const KOLMParam& param, const ZARNUUID& uuid) {
  auto server = std::make_unique<KOLMServer>(manager, param, uuid);
  KOLMObjStoreBackend::Backend* be = nullptr;
  if (KOLMObjStoreInit(server.get(), platform, false, nullptr, &be) != TSK_OK) {
    return nullptr;
  }
  server->SetBackend(be);
  return server;
}

// Formats a new store with `param` and starts its server into *server, with
// no background tasks: what their fibers hold between inputs would read as
// leaks of the input that ran meanwhile. The manager runs as a daemon whose
// exit only raises its flag. *what names the step that failed.
template <typename OnFiber>
TSK_ReturnStatus KOLMFuzzServeNewStore(KOLMManager* manager, KOLMPlatform* platform,
                                       const KOLMParam& param, OnFiber onFiber,
                                       std::unique_ptr<KOLMServer>* server, const char** what) {
  TSK_ReturnStatus status = TSK_FAILURE;
  *what = "back end";
  std::unique_ptr<KOLMServer> format = KOLMFuzzNewServer(manager, platform, param, ZARNUUID{});
  if (format == nullptr) {
    return status;
  }
  *what = "format";
  onFiber([&] {
    FILE* out = tmpfile();
    status = KOLMFormat::CreateInstance(format.get(), out);
    if (out != nullptr) {
      fclose(out);
    }
  });
  if (status != TSK_OK) {
    return status;
  }
  const ZARNUUID uuid = format->GetUUID();
  onFiber([&] {
    format->Stop();
    format->RemoveAllChunkStores();
    format->RemoveAllChunks();
  });
  format.reset();
  *what = "back end";
  *server = KOLMFuzzNewServer(manager, platform, param, uuid);
  if (*server == nullptr) {
    return TSK_FAILURE;
  }
  *what = "init";
  status = (*server)->Init();
  if (status != TSK_OK) {
    return status;
  }
  *what = "start";
  onFiber([&] { status = (*server)->Start(); });
  if (status != TSK_OK) {
    return status;
  }
  onFiber([&] { (void)(*server)->StopAsyncTasks(false); });
  manager->mode = KOLMProcessContext::kModeDaemon;
  manager->AddServer(server->get());
  manager->SetExitFn(nullptr);
  return TSK_OK;
}
