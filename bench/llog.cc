// Logical-log group commit on a store formatted on disk:
//   BM_LLogCommit/F: F committing fibers (1, 16, 256), each committing transactions of one
//     stat record and one reference-count delta and waiting until its group's record is
//     synced in the logical journal; write-backs run as the journal fills, as in service.
//     Items are committed transactions; `groupsPerCommit` and `syncsPerCommit` show how
//     many commits share a record and a data sync.
// Flags of our own (before the benchmark's):
//   --dir=PATH   directory for the store (default /tmp)
//   --direct     O_DIRECT object files
// bench/llog_vs_fio.sh runs it beside fio's fdatasync'd write rate on the same directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kolm/fsck/format.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/async_io.h"
#include "kolm/runtime/fiber.h"
#include "kolm/hostlib/platform.h"
#include "kolm/storage/param.h"
#include "kolm/server/server.h"
#include "kolm/storage/backend_select.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/trees/tree_instances.h"

namespace {

std::string gDir = "/tmp";
bool gDirect = false;

template <typename F>
void OnFiber(F fn) {
  KOLMFiber_CreateOn(1, std::move(fn), "bench-llog")->Join();
}

// The manager, a formatted single-store instance and its opened logs.
class LLogBenchStore {
 public:
  ~LLogBenchStore() { Close(); }

  bool Open() {
    std::string tmpl = gDir + "/kolm-bench-llog-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      return false;
    }
    dir_ = tmpl;
    manager_ = std::make_unique<KOLMManager>();
    manager_->params.blockCacheNumBlks = 32768;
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
    param.metaStoreNumBytes = 256ull << 20;
    param.dataStoreNumBytes = 266338304ull;
    param.oneChunkNumBytes = 4ull << 30;
    ZARNUUID none;
    server_ = std::make_unique<KOLMServer>(manager_.get(), param, none);
    if (!KOLMBenchAttachBackend(server_.get(), gDirect)) {
      return false;
    }
    OnFiber([&] {
      FILE* out = tmpfile();
      ok = KOLMFormat::CreateInstance(server_.get(), out) == TSK_OK;
      fclose(out);
      if (!ok) {
        return;
      }
      formatted_ = true;
      ok = llog()->Open(server_.get()) == TSK_OK &&
           server_->FindDataChunkStore(0, &dcs_) == TSK_OK;
      KOLMLogical::Txn txn;
      txn.Init(llog(), server_->GetPhysicalLog(), KOLMLogical::TxnConfig());
      uint64_t root = 0;
      ok = ok && llog()->TreeCreate(&txn, &root) == TSK_OK &&
           llog()->metaServer()->ClaimFSRoots(txn.cache.maxRootLSN) == TSK_OK;
      if (ok) {
        llog()->TreeOpen(root, &tree_);
      }
    });
    return ok;
  }

  void Close() {
    tree_.reset();
    if (formatted_) {
      OnFiber([&] {
        server_->Stop(false);
        server_->RemoveAllChunkStores();
        server_->RemoveAllChunks();
      });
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

  // One transaction: the stat record of `objId` and a reference delta on `blk`.
  TSK_ReturnStatus CommitOne(uint64_t objId, uint64_t blk) {
    KOLMLogical::Txn txn;
    llog()->Begin(&txn, KOLMLogical::TxnConfig::ForOp(KOLMLogical::Op::UNSPECIFIED));
    ZARNUUID volume;
    volume.words[0] = 1;
    volume.words[1] = 2;
    const KOLMFSExtentCache::Key key{volume, 0, KOLMFileSysTreeKey::Make(objId, KEY_STAT, 0)};
    KOLMFileSysTreeVal stat;
    KOLMStoreLE64(stat.bytes + KOLMFileSysTreeValStat::kSizeOffset, objId);
    TSK_ReturnStatus status =
        txn.cache.fs.InsertInterval(key, KOLMFileSysInterval::Defined(key.treeKey, stat), tree_);
    if (status == TSK_OK) {
      const KOLMRefExtentCache::Key ref{dcs_->GetUUID(), KOLMRefCountTreeKey::Make(blk)};
      status = txn.cache.ref.AggregateInsert(
          ref,
          KOLMRefCountInterval::Defined(KOLMRefCountTreeKey::Make(blk),
                                        KOLMRefCountTreeVal::Make(1, 1)),
          dcs_->Tree<KOLMRefCountTree>());
    }
    if (status != TSK_OK) {
      llog()->EndInFlight(&txn);
      return status;
    }
    return llog()->GroupCommit(&txn, {});
  }

  KOLMLogical::LLog* llog() const { return server_->GetLLog(); }

 private:
  std::string dir_;
  std::unique_ptr<KOLMManager> manager_;
  std::unique_ptr<KOLMServer> server_;
  std::shared_ptr<KOLMFileSysTree> tree_;
  KOLMChunkStore* dcs_ = nullptr;
  bool managerUp_ = false;
  bool formatted_ = false;
};

void BM_LLogCommit(benchmark::State& state) {
  const unsigned fibers = static_cast<unsigned>(state.range(0));
  constexpr unsigned kCommitsPerRound = 16;
  LLogBenchStore store;
  if (!store.Open()) {
    state.SkipWithError("store set-up failed");
    return;
  }
  const uint64_t groups0 = store.llog()->groupCount();
  const uint64_t syncs0 = KOLMAsyncIO_DataSyncCount();
  std::atomic<bool> failed{false};
  uint64_t round = 0;
  for (auto _ : state) {
    std::vector<KOLMFiber*> workers;
    for (unsigned f = 0; f < fibers; f++) {
      workers.push_back(KOLMFiber_CreateOn(
          static_cast<int>(1 + f % (KOLMFiber_GetIOManagers() - 1)),
          [&, f] {
            for (unsigned i = 0; i < kCommitsPerRound && !failed; i++) {
              // Objects cycle over a bounded set, as files are rewritten.
              const uint64_t obj = 20 + (f * kCommitsPerRound + i) % 65536;
              if (store.CommitOne(obj, 1000 + (f * 64 + round) % 60000) != TSK_OK) {
                failed = true;
              }
            }
          },
          "committer"));
    }
    for (KOLMFiber* w : workers) {
      w->Join();
    }
    round++;
    if (failed) {
      state.SkipWithError("commit failed");
      break;
    }
  }
  const double commits = static_cast<double>(state.iterations()) * fibers * kCommitsPerRound;
  const double groups = static_cast<double>(store.llog()->groupCount() - groups0);
  const double syncs = static_cast<double>(KOLMAsyncIO_DataSyncCount() - syncs0);
  state.SetItemsProcessed(static_cast<int64_t>(commits));
  state.counters["groupsPerCommit"] = commits > 0 ? groups / commits : 0;
  state.counters["syncsPerCommit"] = commits > 0 ? syncs / commits : 0;
}
BENCHMARK(BM_LLogCommit)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  KOLMBenchStorageArgs args(argc, argv);
  gDir = args.dir;
  gDirect = args.direct;
  return KOLMBenchMain(args.argc(), args.rest.data(), 8);
}
