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
