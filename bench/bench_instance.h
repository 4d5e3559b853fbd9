// A formatted single-store instance on disk, for the benchmarks above the
// logical log: the process's manager with its caches and tuple-cache
// admission, a server over a file back end in a fresh directory, the store
// formatted and its logical log opened; and, for the file-system benchmarks,
// a volume with its live snapshot and the objects every new volume has (2 the
// root, 3 ".kolm", 4 "unlinked", 5 "snapshot", 6 "nextSnapId"). Built and
// torn down from the benchmark's thread; work runs on fibers of manager 1.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "bench/bench_util.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/node.h"
#include "kolm/fsck/format.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/server.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/param.h"
#include "kolm/volume/volume.h"

struct KOLMBenchInstanceOptions {
  uint64_t cacheBlocks = 65536;
  uint64_t metaStoreBytes = 1ull << 30;
  uint64_t dataStoreBytes = 266338304ull;
  uint64_t oneChunkBytes = 4ull << 30;
  // Blocks of the data cache; 0 runs without it.
  uint64_t dataCacheBlocks = 0;
  // Write-backs only as the journal fills, none on a deadline.
  bool skipLLogDeadlineFiber = true;
  bool backgroundWriteBack = false;
};

class KOLMBenchInstance {
 public:
  using Session = KOLMLogical::Session;

  KOLMBenchInstance() = default;
  KOLMBenchInstance(const KOLMBenchInstance&) = delete;
  KOLMBenchInstance& operator=(const KOLMBenchInstance&) = delete;
  ~KOLMBenchInstance() { Close(); }

  // Runs `fn` on a fiber of manager 1 and waits for it from the benchmark's thread.
  template <typename F>
  static void OnFiber(F fn) {
    KOLMFiber_CreateOn(1, std::move(fn), "bench-instance")->Join();
  }

  // A directory named from `name` under `parent`, the instance formatted in it.
  bool Open(const std::string& parent, const char* name, bool direct,
            const KOLMBenchInstanceOptions& options = {}) {
    std::string tmpl = parent + "/kolm-bench-" + name + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      return false;
    }
    dir_ = tmpl;
    manager_ = std::make_unique<KOLMManager>();
    manager_->params.blockCacheNumBlks = options.cacheBlocks;
    manager_->params.dataCacheNumBlks = options.dataCacheBlocks;
    manager_->params.useMoreCpus = true;
    KOLMSetManager(manager_.get());
    bool ok = false;
    OnFiber([&] {
      ok = manager_->cache->Init(manager_.get()) == TSK_OK &&
           manager_->InitTupleCacheAdmission() == TSK_OK;
    });
    if (!ok) {
      return false;
    }
    managerUp_ = true;
    KOLMParam param;
    param.dir = dir_;
    param.metaStoreNumBytes = options.metaStoreBytes;
    param.dataStoreNumBytes = options.dataStoreBytes;
    param.oneChunkNumBytes = options.oneChunkBytes;
    param.skipLLogDeadlineFiber = options.skipLLogDeadlineFiber;
    param.backgroundWriteBack = options.backgroundWriteBack;
    ZARNUUID none;
    server_ = KOLMBenchAllocate(manager_.get(), param, none, direct);
    if (server_ == nullptr) {
      return false;
    }
    OnFiber([&] {
      FILE* out = tmpfile();
      // The format leaves the logical log open.
      ok = KOLMFormat::CreateInstance(server_.get(), out) == TSK_OK;
      fclose(out);
      formatted_ = ok;
    });
    return ok;
  }

  // Open, then a new volume "bench" (MakeVolume); its UUID in *volume.
  bool OpenWithVolume(const std::string& parent, const char* name, bool direct, ZARNUUID* volume,
                      const KOLMBenchInstanceOptions& options = {}) {
    if (!Open(parent, name, direct, options)) {
      return false;
    }
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = MakeVolume("bench", volume); });
    return status == TSK_OK;
  }

  void Close() {
    if (formatted_) {
      OnFiber([&] { server_->Stop(); });
      formatted_ = false;
    }
    server_.reset();
    if (managerUp_) {
      KOLMBenchOnManager0([&] {
        manager_->ExitTupleCacheAdmission();
        manager_->cache->Exit();
      });
      managerUp_ = false;
    }
    KOLMBenchDropManagerAndDir(&manager_, &dir_);
  }

  KOLMServer* server() const { return server_.get(); }
  KOLMLogical::LLog* llog() const { return server_->GetLLog(); }

  // ---- a volume, for the file-system benchmarks; all on a fiber ----

  // One session at `snapId` of `volume` on the caller's fiber, reserving `bytes`: `fn`,
  // then End with fn's status.
  template <typename F>
  TSK_ReturnStatus InSession(const ZARNUUID& volume, F fn, uint64_t bytes = 0,
                             uint64_t snapId = 0) {
    Session s;
    TSK_ReturnStatus status =
        KOLMLogical::KOLMInitLogicalTxnAtSnap(server(), volume, snapId, &s, bytes);
    if (status == TSK_OK) {
      status = fn(&s);
    }
    return s.End(status);
  }

  // A new object `name` in `dir` of the session's snapshot, as the create operation makes
  // it: a new id, the directory held exclusive, its entry, stat record and back pointer,
  // the directory's nlink + 1.
  TSK_ReturnStatus MakeObject(Session* s, uint64_t dir, const char* name, uint32_t perm,
                              KOLMObjType type, uint64_t* id) {
    TSK_ReturnStatus status = KOLM_GetObjectId(server(), s->curVolume, s->curSnapId, s, id);
    KOLMFSNodeCache::Entry* dirNode = nullptr;
    if (status == TSK_OK) {
      status = s->FSGetExcl(dir, &dirNode, true);
    }
    const uint32_t mode = perm | (type == KOLM_OBJ_DIR ? 0x4000 : 0x8000);
    KOLMFileSysTreeKey key;
    if (status == TSK_OK) {
      status = KOLMInsertDirEntry(server(), s, mode, dir, *id, name, strlen(name), false, &key);
    }
    if (status == TSK_OK) {
      status = KOLM_InsertFSNode(server(), s, s->curVolume, *id, 0, 0, mode, 0, 0, type);
    }
    if (status == TSK_OK) {
      status = KOLMInsertDirPtrEntry(s, dir, key.word1(), *id);
    }
    if (status == TSK_OK) {
      KOLMFileSysTreeVal* dirStat = KOLMNodeStat(s, dirNode);
      const uint64_t nlink = KOLMLoadLE64(dirStat->bytes + KOLMFileSysTreeValStat::kNlinkOffset);
      KOLMStoreLE64(dirStat->bytes + KOLMFileSysTreeValStat::kNlinkOffset, nlink + 1);
    }
    return status;
  }

  // A new volume named `name`, as the catalogue makes one (objects 2 to 6); its UUID in
  // *volume.
  TSK_ReturnStatus MakeVolume(const char* name, ZARNUUID* volume) {
    KOLMVolumeConfig config;
    config.name = name;
    uint64_t inode = 0;
    return KOLMVolume::CreateVolume(server(), config, volume, &inode);
  }

 private:
  std::string dir_;
  std::unique_ptr<KOLMManager> manager_;
  std::unique_ptr<KOLMServer> server_;
  bool managerUp_ = false;
  bool formatted_ = false;
};
