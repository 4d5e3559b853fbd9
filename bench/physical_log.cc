// Physical-log throughput on a store formatted on disk:
//   BM_PLogDurableCommit/F: F writing fibers (1, 4, 16, 64), each committing a change of its own
//     metadata block and waiting until it is durable in the journal (Commit, then WaitDurable),
//     with syncing on; items are durable commits, `flushesPerCommit` and `syncsPerCommit` show
//     the sharing of journal records and data syncs.
//   BM_RocksDBSyncedPut/F: the peer, RocksDB in a scratch database under --dir with F threads
//     (1, 4, 16, 64), each putting an 8 KiB record (its own key, rewritten, as each fiber above
//     rewrites its own block) with synced writes; items are puts. The ratios of the commits/s to
//     RocksDB's puts/s per F are printed at the end (where RocksDB was built in).
//   BM_PLogReplay: the replay of a journal holding 120 MB of committed, unapplied groups
//     (100 blocks each), as a restart after a crash does; bytes are image bytes replayed.
// Flags of our own (before the benchmark's):
//   --dir=PATH   directory for the store (default /tmp)
//   --direct     O_DIRECT object files, as a daemon given --unbuf uses them
// KOLM_BENCH_NOSYNC=1 in the environment turns syncing off: the commit path's own cost, without
// the device's syncs (diagnostics only; such commits are not durable).
// bench/physical_log_vs_fio.sh runs it beside fio's synchronous writes of the same sizes.
#include "kolm/storage/physical_log.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/rocksdb_peer.h"
#include "kolm/hostlib/platform.h"
#include "kolm/manager/manager.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/async_io.h"
#include "kolm/server/server.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/backend_select.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/param.h"
#include "kolm/storage/physical_txn.h"

namespace {

std::string gDir = "/tmp";
bool gDirect = false;
KOLMManager* gManager = nullptr;

constexpr uint32_t kShift = 13;
constexpr uint64_t kBlockSize = 1ull << kShift;
constexpr uint64_t kReplayGroupBlocks = 100;
constexpr uint64_t kReplayGroups = 150;  // 120 MB of images, within the journal's 128 MB
// Long rounds, so that starting and joining the committers is a small share of a round.
constexpr unsigned kCommitsPerRound = 256;

uint64_t FlushCount() {
  uint64_t n = 0;
  for (unsigned i = 0; i < KOLMFiber_GetIOManagers(); i++) {
    n += KOLMGetStatCounters(static_cast<int>(i))[KOLMStat_PLogFlushCount];
  }
  return n;
}

// A formatted one-object store in a directory of its own, removed at the end.
class BenchStore {
 public:
  ~BenchStore() {
    server_.reset();
    std::error_code ec;
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // REQUIRES: called inside a fiber.
  bool Format() {
    std::string tmpl = gDir + "/kolm-bench-plog-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      return false;
    }
    dir_ = tmpl;
    KOLMUUIDGen(&uuid_);
    if (!Start()) {
      return false;
    }
    const KOLMParam& param = server_->param_;
    uint32_t mask = 0;
    uint64_t sizes[KOLMChunkHeaderBlock::kNumSubChunks] = {};
    KOLMFormatSubChunkLayout(KOLM_CS_TYPE_ONE_GCS, param, &mask, sizes);
    KOLMSubChunkExtent extents[KOLMChunkHeaderBlock::kNumSubChunks];
    const uint64_t end = KOLMFormatSubChunkExtents(mask, sizes, param.metaBlkShift, extents);
    ccmapBlock_ = extents[KOLMSubChunkType_CCMap].byteOff / kBlockSize;
    ZARNUUID object = uuid_;
    return server_->GetBackend()->Create(end, true, nullptr, &object) == TSK_OK &&
           KOLMFormatWriteChunkHeader(server_.get(), param, KOLM_CS_TYPE_ONE_GCS, sizes, mask,
                                      uuid_, KOLMFeatureRefTreeLite) == TSK_OK &&
           WarmJournal(extents[KOLMSubChunkType_PLog]) &&
           server_->GetPhysicalLog()->Create(&Cache()) == TSK_OK;
  }

  // Writes the journal's data area once, as its first cycle does, so that the runs measure a
  // journal in steady state (overwriting allocated blocks), as fio's laid-out file is.
  bool WarmJournal(const KOLMSubChunkExtent& plog) {
    const std::string path = dir_ + "/" + KOLMUUIDToString(uuid_);
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) {
      return false;
    }
    std::vector<uint8_t> zeros(1 << 20, 0);
    bool ok = true;
    for (uint64_t off = plog.byteOff + 2 * kBlockSize; ok && off < plog.byteOff + plog.numBytes;
         off += zeros.size()) {
      const uint64_t n = std::min<uint64_t>(zeros.size(), plog.byteOff + plog.numBytes - off);
      ok = pwrite(fd, zeros.data(), n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    close(fd);
    return ok;
  }

  // A server on the store, as after a restart; its log is not opened.
  bool Start() {
    server_.reset();
    KOLMParam param;
    param.dir = dir_;
    param.metaBlkShift = kShift;
    if (getenv("KOLM_BENCH_NOSYNC") != nullptr) {
      param.syncWrites = false;  // diagnostics: the commit path without the device's syncs
    }
    server_ = std::make_unique<KOLMServer>(nullptr, param, uuid_);
    return KOLMBenchAttachBackend(server_.get(), gDirect);
  }

  KOLMChunk* CCMap() {
    KOLMChunk* chunk = nullptr;
    KOLMFindChunk(nullptr, server_.get(), uuid_, KOLMChunkCategory_Sub, KOLMSubChunkType_CCMap,
                  &chunk);
    return chunk;
  }

  // A test block of the CCMap as the log would log it: its home in the header.
  void FillImage(uint64_t blk, uint8_t seed, uint8_t* image) const {
    KOLMInitHeaderBlk(image, kShift, KOLM_BLK_TYPE_PHYSICAL_TEST);
    KOLMHeader h;
    KOLMHeaderDecode(image, kBlockSize, &h);
    h.rawChunkUUID = uuid_;
    h.rawBlkNum = ccmapBlock_ + blk;
    KOLMHeaderEncode(h, image);
    memset(image + KOLMHeader::kSize, seed, kBlockSize - KOLMHeader::kSize);
    KOLMHeaderChecksumSet(image, kBlockSize);
  }

  static KOLMBlockCache& Cache() { return gManager->cache->blockCache(); }
  KOLMServer* server() const { return server_.get(); }
  KOLMPhysicalLog* log() const { return server_->GetPhysicalLog(); }
  const ZARNUUID& uuid() const { return uuid_; }

 private:
  std::string dir_;
  ZARNUUID uuid_;
  uint64_t ccmapBlock_ = 0;
  std::unique_ptr<KOLMServer> server_;
};

// Runs `body` on manager 0 with the block cache up.
template <typename F>
void WithCache(benchmark::State& state, F body) {
  KOLMBenchOnManager0([&] {
    if (BenchStore::Cache().Init(32768, kBlockSize, 1, KOLMDefaultPLogMaxPagesPerTxn, false) !=
        TSK_OK) {
      state.SkipWithError("block cache init failed");
      return;
    }
    body();
    BenchStore::Cache().Exit();
  });
}

void BM_PLogDurableCommit(benchmark::State& state) {
  const unsigned fibers = static_cast<unsigned>(state.range(0));
  // Commits of every run of this case in the process (Google Benchmark's trial runs too), so
  // that a count taken over the whole process, as the device's flush count is, has its divisor.
  static uint64_t processCommits[65] = {};
  uint64_t flushes = 0;
  uint64_t syncs = 0;
  WithCache(state, [&] {
    BenchStore store;
    if (!store.Format()) {
      state.SkipWithError("store set-up failed");
      return;
    }
    KOLMPhysicalLog* log = store.log();
    KOLMChunk* chunk = store.CCMap();
    const uint64_t before = FlushCount();
    const uint64_t syncsBefore = KOLMAsyncIO_DataSyncCount();
    bool failed = false;
    for (auto _ : state) {
      std::vector<KOLMFiber*> workers;
      for (unsigned f = 0; f < fibers; f++) {
        workers.push_back(KOLMFiber_CreateOn(
            static_cast<int>(1 + f % (KOLMFiber_GetIOManagers() - 1)),
            [&, f] {
              std::vector<uint8_t> img(kBlockSize);
              for (unsigned i = 0; i < kCommitsPerRound && !failed; i++) {
                KOLMPhysicalTxn txn;
                KOLMBlockCacheEntOpaque* e = nullptr;
                if (log->Begin(&txn, KOLMDefaultPLogPagesPerTxn) != TSK_OK ||
                    KOLMBlockCacheGet(chunk, f, KOLMCacheFlagExclusive | KOLMCacheFlagNoRead, &e,
                                      &txn) != TSK_OK) {
                  failed = true;
                  return;
                }
                store.FillImage(f, static_cast<uint8_t>(i), img.data());
                memcpy(KOLMBlockCacheData(e), img.data(), kBlockSize);
                KOLMBlockCacheMarkDirty(&txn, e);
                KOLMBlockCacheRelease(e, &txn);
                txn.Commit(false);
                if (log->WaitDurable(txn.group()) != TSK_OK) {
                  failed = true;
                }
              }
            },
            "committer"));
      }
      for (KOLMFiber* w : workers) {
        w->Join();
      }
      if (failed) {
        state.SkipWithError("commit failed");
        break;
      }
    }
    flushes = FlushCount() - before;
    syncs = KOLMAsyncIO_DataSyncCount() - syncsBefore;
    log->Exit();
  });
  const double commits = static_cast<double>(state.iterations()) * fibers * kCommitsPerRound;
  processCommits[fibers] += static_cast<uint64_t>(commits);
  state.SetItemsProcessed(static_cast<int64_t>(commits));
  state.counters["processCommits"] = static_cast<double>(processCommits[fibers]);
  state.counters["flushesPerCommit"] = commits > 0 ? flushes / commits : 0;
  state.counters["syncsPerCommit"] = commits > 0 ? syncs / commits : 0;
}
BENCHMARK(BM_PLogDurableCommit)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime()->MinTime(2.0);

#ifdef KOLM_BENCH_ROCKSDB
constexpr size_t kRocksDBKeySize = 16;

void BM_RocksDBSyncedPut(benchmark::State& state) {
  KOLMBenchRocksDBSyncedPuts(state, gDir, static_cast<unsigned>(state.range(0)), kCommitsPerRound,
                             kRocksDBKeySize, kBlockSize, 1);
}
BENCHMARK(BM_RocksDBSyncedPut)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime()->MinTime(2.0);
#endif

// Writes kReplayGroups committed records straight into the store's journal, as a crash right
// after their commits leaves it.
bool WriteUnappliedGroups(BenchStore* store) {
  KOLMJournalNS::Journal journal;
  if (journal.Init(store->server(), store->uuid(), KOLMPLogIdentity, false,
                   [](const uint8_t*, uint64_t) { return TSK_OK; }) != TSK_OK) {
    return false;
  }
  std::vector<uint8_t> image(kBlockSize);
  for (uint64_t g = 0; g < kReplayGroups; g++) {
    if (journal.AllocRecord(kReplayGroupBlocks * kBlockSize) != TSK_OK) {
      return false;
    }
    for (uint64_t b = 0; b < kReplayGroupBlocks; b++) {
      store->FillImage(b, static_cast<uint8_t>(g), image.data());
      if (journal.Write(image.data(), kBlockSize, nullptr) != TSK_OK) {
        return false;
      }
    }
    if (journal.CommitRecord(nullptr) != TSK_OK) {
      return false;
    }
  }
  return journal.Exit(true) == TSK_OK;
}

void BM_PLogReplay(benchmark::State& state) {
  WithCache(state, [&] {
    BenchStore store;
    if (!store.Format() || store.log()->Exit() != TSK_OK) {
      state.SkipWithError("store set-up failed");
      return;
    }
    for (auto _ : state) {
      state.PauseTiming();
      const bool ready = store.Start() && WriteUnappliedGroups(&store) && store.Start();
      state.ResumeTiming();
      if (!ready) {
        state.SkipWithError("journal set-up failed");
        break;
      }
      if (store.log()->Open(&BenchStore::Cache(), store.uuid()) != TSK_OK) {
        state.SkipWithError("replay failed");
        break;
      }
      state.PauseTiming();
      store.log()->Exit();
      state.ResumeTiming();
    }
  });
  state.SetBytesProcessed(state.iterations() * kReplayGroups * kReplayGroupBlocks * kBlockSize);
}
BENCHMARK(BM_PLogReplay)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  KOLMBenchStorageArgs args(argc, argv);
  gDir = args.dir;
  gDirect = args.direct;
  int n = args.argc();
  if (!KOLMFiber_Init(8, false, true, false)) {
    return 1;
  }
  auto manager = std::make_unique<KOLMManager>();
  gManager = manager.get();
  KOLMSetManager(gManager);
  benchmark::Initialize(&n, args.rest.data());
  KOLMBenchPeerReporter reporter(KOLMBenchRocksDBPairs("BM_PLogDurableCommit", {1, 4, 16, 64}));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  KOLMSetManager(nullptr);
  KOLMFiber_Exit();
  return 0;
}
