// Fixture of the logical-layer tests: the process's manager with its caches
// and tuple-cache admission controller, and one server on a store formatted
// in the test's directory, with its physical log, chunk stores, an opened
// logical log and the management volume the format makes. Restart() stops the server and starts a new one on the same
// objects, as a process restart would. Work on the store runs on fibers of
// manager 1 (OnFiber); the test's thread stays free.
//
//   class MyTest : public LLogTest {};
//   TEST_F(MyTest, X) {
//     CreateStore();
//     uint64_t root = NewFSTree();
//     OnFiber([&] {
//       EXPECT_EQ(Commit([&](KOLMLogical::Txn* t) { return InsertStat(t, root, 20, 1); }),
//                 TSK_OK);
//     });
//     Restart();
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "kolm/fsck/format.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/storage/param.h"
#include "kolm/server/server.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/tree_instances.h"
#include "tests/storage/backend_fixture.h"

class LLogTest : public BackendTest {
 protected:
  void TearDown() override {
    Shutdown();
    BackendTest::TearDown();
  }

  // A single-store layout with small payloads, so that a format stays
  // quick. The deadline fiber is off (a test that wants it turns it on), so
  // that no write-back comes between a test's steps.
  static KOLMParam SmallParam() {
    KOLMParam p;
    p.metaStoreNumBytes = 16ull << 20;
    p.dcsMetaStoreNumBytes = 4ull << 20;
    p.dataStoreNumBytes = 266338304ull;  // one bitmap span
    p.oneChunkNumBytes = 4ull << 30;
    p.skipLLogDeadlineFiber = true;
    return p;
  }

  // The manager, a formatted store (with its management volume), its
  // physical log, and the logical log formatted and opened.
  void CreateStore(KOLMParam param = SmallParam()) {
    StartManager(param);
    param.dir = dir_.path();
    param_ = param;
    ZARNUUID none;
    MakeServer(none);
    TSK_ReturnStatus status = TSK_OK;
    FILE* out = tmpfile();
    // The format leaves the logical log open; what it committed (the
    // management volume) is written back, so that a test's journal and
    // shared caches hold only its own changes.
    OnFiber([&] {
      status = KOLMFormat::CreateInstance(server_, out);
      formatted_ = status == TSK_OK;
      if (status == TSK_OK) {
        status = llog()->Flush(false, false);
      }
    });
    fclose(out);
    ASSERT_EQ(status, TSK_OK);
    uuid_ = server_->GetUUID();
    FindStores();
  }

  // Stops the server (the logical log flushes unless `softCrash`, which
  // leaves its journal as a crash would) and starts a new server object on
  // the same store: the physical log replays, then the logical log.
  void Restart(bool softCrash = false) { Restart(softCrash, param_); }
  void Restart(bool softCrash, const KOLMParam& param) {
    StopServer(softCrash);
    param_ = param;
    param_.dir = dir_.path();
    MakeServer(uuid_);
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = server_->Start(); });
    formatted_ = true;
    ASSERT_EQ(status, TSK_OK);
    FindStores();
  }

  // The server's stop and the end of its objects; the manager stays.
  void StopServer(bool softCrash = false) {
    if (server_ == nullptr) {
      return;
    }
    OnFiber([&] {
      if (formatted_ && softCrash) {
        server_->SoftCrashStop();
      } else {
        server_->Stop();
      }
    });
    if (formatted_) {
      stopStatus_ = server_->StopStatus();
      formatted_ = false;
    }
    servers_.clear();
    server_ = nullptr;
    dcs_ = mcs_ = nullptr;
  }

  void Shutdown() {
    StopServer();
    if (manager_ != nullptr) {
      RunOnMain([&] {
        manager_->ExitTupleCacheAdmission();
        manager_->cache->Exit();
      });
      KOLMSetManager(nullptr);
      manager_.reset();
    }
  }

  KOLMLogical::LLog* llog() const { return server_->GetLLog(); }
  KOLMServer* server() const { return server_; }
  KOLMChunkStore* dataStore() const { return dcs_; }
  KOLMChunkStore* metaStore() const { return mcs_; }
  KOLMRefCountTree* refTree() const { return dcs_->Tree<KOLMRefCountTree>(); }

  // ---- transactions without sessions ----

  // Begins `txn`, runs fill(txn) and group-commits it with `flags`; a failed
  // fill gives the slot back and drops the changes. On a fiber.
  TSK_ReturnStatus Commit(const std::function<TSK_ReturnStatus(KOLMLogical::Txn*)>& fill,
                          KOLMLogical::LogCommitFlags flags = {}) {
    KOLMLogical::Txn txn;
    llog()->Begin(&txn, KOLMLogical::TxnConfig::ForOp(KOLMLogical::Op::UNSPECIFIED));
    TSK_ReturnStatus status = fill(&txn);
    if (status != TSK_OK) {
      llog()->EndInFlight(&txn);
      txn.Init(nullptr, nullptr, KOLMLogical::TxnConfig());
      return status;
    }
    return llog()->GroupCommit(&txn, flags);
  }

  // A new, empty file-system tree (its root recorded by the meta server, as
  // a new snapshot's would be) and the handle of it.
  uint64_t NewFSTree(std::shared_ptr<KOLMFileSysTree>* handle = nullptr) {
    uint64_t root = 0;
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      KOLMLogical::Txn txn;
      txn.Init(llog(), server_->GetPhysicalLog(), KOLMLogical::TxnConfig());
      status = llog()->TreeCreate(&txn, &root);
      // Committed at once, as a snapshot record naming it would be.
      if (status == TSK_OK) {
        status = llog()->metaServer()->ClaimFSRoots(txn.cache.maxRootLSN);
      }
      if (status == TSK_OK && handle != nullptr) {
        llog()->TreeOpen(root, handle);
      }
    });
    EXPECT_EQ(status, TSK_OK);
    return root;
  }
  // A handle of the tree at `root` (after a restart, the old handles name
  // chunks that are gone).
  std::shared_ptr<KOLMFileSysTree> OpenFSTree(uint64_t root) {
    std::shared_ptr<KOLMFileSysTree> tree;
    OnFiber([&] { llog()->TreeOpen(root, &tree); });
    return tree;
  }

  // The volume and snapshot the tests' FS keys belong to.
  static ZARNUUID TestVolume() {
    ZARNUUID v;
    v.words[0] = 0x1111;
    v.words[1] = 0x2222;
    return v;
  }
  static KOLMFileSysTreeKey StatKey(uint64_t objId) {
    return KOLMFileSysTreeKey::Make(objId, KEY_STAT, 0);
  }
  // A stat record whose size field holds `size`.
  static KOLMFileSysTreeVal StatVal(uint64_t size) {
    KOLMFileSysTreeVal v;
    v.bytes[KOLMFileSysTreeValStat::kTypeOffset] = KOLM_OBJ_FILE;
    KOLMStoreLE64(v.bytes + KOLMFileSysTreeValStat::kSizeOffset, size);
    return v;
  }
  static uint64_t StatSize(const KOLMFileSysTreeVal& v) {
    return KOLMLoadLE64(v.bytes + KOLMFileSysTreeValStat::kSizeOffset);
  }

  // The stat record of `objId` in the tree at `root`, in `txn`'s cache.
  TSK_ReturnStatus InsertStat(KOLMLogical::Txn* txn, const std::shared_ptr<KOLMFileSysTree>& tree,
                              uint64_t objId, uint64_t size, uint64_t snapId = 0) {
    const KOLMFSExtentCache::Key key{TestVolume(), snapId, StatKey(objId)};
    return txn->cache.fs.InsertInterval(key, KOLMFileSysInterval::Defined(key.treeKey, StatVal(size)),
                                        tree);
  }
  // A reference-count delta on [blk, blk + n) of the data store in `txn`'s cache.
  TSK_ReturnStatus AddRef(KOLMLogical::Txn* txn, uint64_t blk, uint64_t n, int64_t delta) {
    const KOLMRefExtentCache::Key key{dcs_->GetUUID(), KOLMRefCountTreeKey::Make(blk)};
    return txn->cache.ref.AggregateInsert(
        key,
        KOLMRefCountInterval::Defined(KOLMRefCountTreeKey::Make(blk),
                                      KOLMRefCountTreeVal::Make(n, delta)),
        refTree());
  }

  // The stat record of `objId` as a new transaction sees it: shared cache,
  // then the tree. On a fiber.
  TSK_ReturnStatus ReadStat(const std::shared_ptr<KOLMFileSysTree>& tree, uint64_t objId,
                            uint64_t* size, uint64_t snapId = 0) {
    KOLMLogical::Txn txn;
    txn.Init(llog(), server_->GetPhysicalLog(), KOLMLogical::TxnConfig());
    KOLMFileSysTreeVal v;
    const TSK_ReturnStatus status =
        llog()->Lookup(&txn, {TestVolume(), snapId, StatKey(objId)}, tree, &v);
    if (status == TSK_OK) {
      *size = StatSize(v);
    }
    return status;
  }
  // The reference count of `blk` in the data store's tree (0 without a
  // record). On a fiber.
  TSK_ReturnStatus TreeRefCount(uint64_t blk, int64_t* count) {
    KOLMPhysicalTxn ro(server_->GetPhysicalLog(), false, KOLMDefaultPagesPerROTxn, true);
    KOLMRefCountTreeKey k;
    KOLMRefCountTreeVal v;
    TSK_ReturnStatus status = refTree()->LookupRange(&ro, KOLMRefCountTreeKey::Make(blk),
                                                     KOLMRefCountTreeKey::Make(blk + 1), &k, &v);
    *count = 0;
    if (status == TSK_NOT_FOUND) {
      return TSK_OK;
    }
    if (status == TSK_OK) {
      *count = v.count();
    }
    return status;
  }

  std::unique_ptr<KOLMManager> manager_;
  // Blocks of the data cache of the manager CreateStore starts; 0 leaves it off.
  uint64_t dataCacheBlocks_ = 0;
  KOLMServer* server_ = nullptr;
  KOLMParam param_;
  ZARNUUID uuid_;
  TSK_ReturnStatus stopStatus_ = TSK_OK;

 private:
  void StartManager(const KOLMParam& param) {
    manager_ = std::make_unique<KOLMManager>();
    // Large enough that one transaction may claim the 1024 pages of a chunk-store creation.
    manager_->params.blockCacheNumBlks = 32768;
    manager_->params.useMoreCpus = true;
    manager_->params.metaBlkShift = param.metaBlkShift;
    manager_->params.dataBlkShift = param.dataBlkShift;
    manager_->params.dataCacheNumBlks = dataCacheBlocks_;
    manager_->platform = &platform_;
    KOLMSetManager(manager_.get());
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = manager_->cache->Init(manager_.get()); });
    ASSERT_EQ(status, TSK_OK);
    OnFiber([&] { status = manager_->InitTupleCacheAdmission(); });
    ASSERT_EQ(status, TSK_OK);
  }

  void MakeServer(const ZARNUUID& uuid) {
    KOLMServer* server = nullptr;
    ASSERT_EQ(KOLMServer::Allocate(manager_.get(), uuid, param_, &server), TSK_OK);
    server_ = server;
    servers_.emplace_back(server);
  }

  void FindStores() {
    OnFiber([&] {
      ASSERT_EQ(server_->FindDataChunkStore(0, &dcs_), TSK_OK);
      ASSERT_EQ(server_->FindMetaChunkStore(&mcs_), TSK_OK);
    });
  }

  bool formatted_ = false;
  KOLMChunkStore* dcs_ = nullptr;
  KOLMChunkStore* mcs_ = nullptr;
};
