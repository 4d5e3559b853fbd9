// One server on a laid-out store with its physical log, for the storage benchmarks: the
// process's manager and caches, a file back end in a fresh directory, and the store's chunk
// store object. Built and torn down from the benchmark's thread; work runs on manager 1.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "bench/bench_util.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/hostlib/platform.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/layout.h"
#include "kolm/server/server.h"
#include "kolm/storage/backend_select.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/param.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "tests/storage/store_layout.h"

// Runs `fn` on a fiber of manager 1 and waits for it from the benchmark's thread.
template <typename F>
void KOLMBenchOnFiber(F fn) {
  KOLMFiber_CreateOn(1, std::move(fn), "bench-store")->Join();
}

class KOLMBenchStore {
 public:
  KOLMBenchStore() = default;
  KOLMBenchStore(const KOLMBenchStore&) = delete;
  KOLMBenchStore& operator=(const KOLMBenchStore&) = delete;
  ~KOLMBenchStore() { Close(); }

  // A directory named from `name` under `parent`; the store laid out with `options` (the
  // physical log's size is set here) and its chunk store object initialised.
  bool Open(const std::string& parent, const char* name, bool direct, uint64_t cacheBlocks,
            StoreLayoutOptions options) {
    std::string tmpl = parent + "/kolm-bench-" + name + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      return false;
    }
    dir_ = tmpl;
    manager_ = std::make_unique<KOLMManager>();
    manager_->params.blockCacheNumBlks = cacheBlocks;
    KOLMSetManager(manager_.get());
    bool ok = false;
    KOLMBenchOnFiber([&] { ok = manager_->cache->Init(manager_.get()) == TSK_OK; });
    if (!ok) {
      return false;
    }
    cacheUp_ = true;
    KOLMParam param;
    param.dir = dir_;
    ZARNUUID uuid;
    KOLMUUIDGen(&uuid);
    server_ = std::make_unique<KOLMServer>(manager_.get(), param, uuid);
    if (!KOLMBenchAttachBackend(server_.get(), direct)) {
      return false;
    }
    options.plogBlocks = KOLMLogNumHdrBlks + KOLMDefaultMaxNumPLogBlocks;
    KOLMBenchOnFiber([&] {
      ok = LayOutStore(server_.get(), options, &layout_) == TSK_OK &&
           server_->GetPhysicalLog()->Create(&manager_->cache->blockCache()) == TSK_OK;
      if (!ok) {
        return;
      }
      logUp_ = true;
      store_ = std::make_unique<KOLMChunkStore>(uuid);
      ok = store_->Init(server_.get(), uuid) == TSK_OK;
    });
    return ok;
  }

  void Close() {
    if (logUp_) {
      KOLMBenchOnFiber([&] { server_->GetPhysicalLog()->Exit(); });
      logUp_ = false;
    }
    store_.reset();
    server_.reset();
    if (cacheUp_) {
      KOLMBenchOnManager0([&] { manager_->cache->Exit(); });
      cacheUp_ = false;
    }
    KOLMBenchDropManagerAndDir(&manager_, &dir_);
  }

  // One write transaction on the caller's fiber: Begin, `fn`, Commit. fn's status.
  template <typename F>
  TSK_ReturnStatus InTxnHere(F fn, uint64_t pages = KOLMDefaultPLogPagesPerTxn) {
    KOLMPhysicalTxn txn;
    TSK_ReturnStatus status = server_->GetPhysicalLog()->Begin(&txn, static_cast<uint32_t>(pages));
    if (status == TSK_OK) {
      status = fn(&txn);
      txn.Commit(false);
    }
    return status;
  }

  KOLMServer* server() const { return server_.get(); }
  KOLMChunkStore* store() const { return store_.get(); }
  const StoreLayout& layout() const { return layout_; }

 private:
  std::string dir_;
  std::unique_ptr<KOLMManager> manager_;
  std::unique_ptr<KOLMServer> server_;
  std::unique_ptr<KOLMChunkStore> store_;
  StoreLayout layout_;
  bool cacheUp_ = false;
  bool logUp_ = false;
};
