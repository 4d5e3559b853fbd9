// Logical-log group commit on a store formatted on disk:
//   BM_LLogCommit/F: F committing fibers (1, 4, 16, 64, 256), each committing transactions of one
//     stat record and one reference-count delta and waiting until its group's record is
//     synced in the logical journal; write-backs run as the journal fills, as in service.
//     Items are committed transactions; `groupsPerCommit` and `syncsPerCommit` show how
//     many commits share a record and a data sync.
//   BM_RocksDBSyncedPut/F: the peer, RocksDB in a scratch database under --dir with F threads
//     (1, 4, 16, 64), each putting records of the bytes one transaction above logs (its stat
//     and reference entries, 256 bytes of key and value) with synced writes, over 16 keys of
//     its own as each fiber rewrites 16 objects; items are puts. The ratios of the commits/s
//     to RocksDB's puts/s per F are printed at the end (where RocksDB was built in).
// Flags of our own (before the benchmark's):
//   --dir=PATH   directory for the store (default /tmp)
//   --direct     O_DIRECT object files
// bench/llog_vs_fio.sh runs it beside fio's fdatasync'd write rate on the same directory.
#include "kolm/logical/llog.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_instance.h"
#include "bench/rocksdb_peer.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/logical/session.h"
#include "kolm/runtime/async_io.h"
#include "kolm/runtime/fiber.h"
#include "kolm/trees/tree_instances.h"

namespace {

std::string gDir = "/tmp";
bool gDirect = false;

constexpr unsigned kCommitsPerRound = 16;

template <typename F>
void OnFiber(F fn) {
  KOLMBenchInstance::OnFiber(std::move(fn));
}

// A formatted single-store instance, its opened logs and one file-system tree.
class LLogBenchStore {
 public:
  ~LLogBenchStore() { Close(); }

  bool Open() {
    KOLMBenchInstanceOptions options;
    options.cacheBlocks = 32768;
    options.metaStoreBytes = 256ull << 20;
    options.skipLLogDeadlineFiber = false;
    if (!instance_.Open(gDir, "llog", gDirect, options)) {
      return false;
    }
    bool ok = false;
    OnFiber([&] {
      ok = instance_.server()->FindDataChunkStore(0, &dcs_) == TSK_OK;
      KOLMLogical::Txn txn;
      txn.Init(llog(), instance_.server()->GetPhysicalLog(), KOLMLogical::TxnConfig());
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
    instance_.Close();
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

  KOLMLogical::LLog* llog() const { return instance_.llog(); }

 private:
  KOLMBenchInstance instance_;
  std::shared_ptr<KOLMFileSysTree> tree_;
  KOLMChunkStore* dcs_ = nullptr;
};

void BM_LLogCommit(benchmark::State& state) {
  const unsigned fibers = static_cast<unsigned>(state.range(0));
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
BENCHMARK(BM_LLogCommit)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Arg(256)->UseRealTime()->MinTime(3.0);

#ifdef KOLM_BENCH_ROCKSDB
// The logged bytes of one transaction: its stat entry (type, 40-byte cache key, 16-byte tree key,
// state, length, 144-byte record: 204) and its reference entry (type, 24, 8, state, length, 16:
// 52), as a 16-byte key and a 240-byte value.
constexpr size_t kRocksDBKeySize = 16;
constexpr size_t kRocksDBValueSize = 204 + 52 - kRocksDBKeySize;

void BM_RocksDBSyncedPut(benchmark::State& state) {
  KOLMBenchRocksDBSyncedPuts(state, gDir, static_cast<unsigned>(state.range(0)), kCommitsPerRound,
                             kRocksDBKeySize, kRocksDBValueSize, kCommitsPerRound);
}
BENCHMARK(BM_RocksDBSyncedPut)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime()->MinTime(3.0);
#endif

}  // namespace

int main(int argc, char** argv) {
  KOLMBenchStorageArgs args(argc, argv);
  gDir = args.dir;
  gDirect = args.direct;
  int n = args.argc();
  if (!KOLMFiber_Init(8, false, true, false)) {
    return 1;
  }
  benchmark::Initialize(&n, args.rest.data());
  KOLMBenchPeerReporter reporter(KOLMBenchRocksDBPairs("BM_LLogCommit", {1, 4, 16, 64}));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  KOLMFiber_Exit();
  return 0;
}
