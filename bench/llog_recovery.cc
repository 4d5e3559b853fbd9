// Replay time of the logical log per MiB of journal: a formatted store whose
// logical journal is filled with committed groups (each a few sessions of a
// stat change and a reference delta), left as a crash leaves it; each
// iteration restarts the server on a copy of it and times the start, the
// replay of the journal and its write-back into the trees included. A start
// on the same store with an empty journal is timed apart and subtracted.
// The copy keeps the store's holes and is synced before the clock starts, so
// that the start does not pay for writing the copy's pages out.
//
//   bench_llog_recovery [--dir=PATH] [benchmark options]
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "kolm/fsck/format.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/manager/manager.h"
#include "kolm/hostlib/platform.h"
#include "kolm/storage/param.h"
#include "kolm/server/server.h"
#include "kolm/storage/backend_select.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/trees/vol_snap_tree.h"

namespace {

std::string gParent = "/tmp";

template <typename F>
void OnFiber(F fn) {
  KOLMFiber_CreateOn(1, std::move(fn), "bench-recovery")->Join();
}

KOLMParam BenchParam(const std::string& dir) {
  KOLMParam p;
  p.metaStoreNumBytes = 64ull << 20;
  p.dcsMetaStoreNumBytes = 16ull << 20;
  p.dataStoreNumBytes = 266338304ull;
  p.oneChunkNumBytes = 4ull << 30;
  p.skipLLogDeadlineFiber = true;
  p.dir = dir;
  return p;
}

// The process's manager with its caches, and servers on a directory.
class Harness {
 public:
  bool Up() {
    manager_ = std::make_unique<KOLMManager>();
    manager_->params.blockCacheNumBlks = 65536;
    manager_->params.useMoreCpus = true;
    KOLMSetManager(manager_.get());
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = manager_->cache->Init(manager_.get()); });
    if (status == TSK_OK) {
      OnFiber([&] { status = manager_->InitTupleCacheAdmission(); });
    }
    return status == TSK_OK;
  }
  void Down() {
    server_.reset();
    if (manager_ != nullptr) {
      KOLMBenchOnManager0([&] {
        manager_->ExitTupleCacheAdmission();
        manager_->cache->Exit();
      });
      KOLMSetManager(nullptr);
      manager_.reset();
    }
  }
  KOLMServer* NewServer(const std::string& dir, const ZARNUUID& uuid) {
    server_ = KOLMBenchAllocate(manager_.get(), BenchParam(dir), uuid, false);
    return server_.get();
  }
  void EndServer() {
    if (server_ != nullptr) {
      OnFiber([&] { server_->Stop(); });
      server_.reset();
    }
  }
  KOLMServer* server() const { return server_.get(); }

 private:
  std::unique_ptr<KOLMManager> manager_;
  std::unique_ptr<KOLMServer> server_;
};

// Copies the regular file `from` to `to` with its holes (only the data
// extents are copied) and syncs it. False on a failure.
bool CopySparse(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return false;
  }
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    close(in);
    return false;
  }
  const off_t size = lseek(in, 0, SEEK_END);
  bool ok = size >= 0 && ftruncate(out, size) == 0;
  off_t pos = 0;
  while (ok && pos < size) {
    const off_t data = lseek(in, pos, SEEK_DATA);
    if (data < 0) {
      break;  // only a hole is left
    }
    const off_t hole = lseek(in, data, SEEK_HOLE);
    ok = hole > data;
    off_t src = data;
    off_t dst = data;
    while (ok && src < hole) {
      const ssize_t n = copy_file_range(in, &src, out, &dst, static_cast<size_t>(hole - src), 0);
      ok = n > 0;
    }
    pos = hole;
  }
  ok = ok && fsync(out) == 0;
  close(out);
  close(in);
  return ok;
}

// A copy of the directory tree `from` at `to` (which must not exist),
// synced. False on a failure.
bool CopyStore(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_directory(to, ec);
  if (ec) {
    return false;
  }
  for (const auto& e : std::filesystem::directory_iterator(from, ec)) {
    const std::filesystem::path target = to / e.path().filename();
    const bool ok = e.is_directory() ? CopyStore(e.path(), target)
                                     : e.is_regular_file() && CopySparse(e.path(), target);
    if (!ok) {
      return false;
    }
  }
  if (ec) {
    return false;
  }
  const int dir = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool ok = dir >= 0 && fsync(dir) == 0;
  if (dir >= 0) {
    close(dir);
  }
  return ok;
}

ZARNUUID Volume() {
  ZARNUUID v;
  v.words[0] = 0x5151;
  v.words[1] = 0x7272;
  return v;
}

// A store in `dir` whose logical journal holds about `bytes` of records;
// *journalBytes the bytes it holds. False on a failure.
bool MakeStore(const std::string& dir, uint64_t bytes, ZARNUUID* uuid, uint64_t* journalBytes) {
  Harness h;
  if (!h.Up()) {
    return false;
  }
  KOLMServer* server = h.NewServer(dir, ZARNUUID{});
  bool ok = server != nullptr;
  if (ok) {
    OnFiber([&] {
      FILE* out = tmpfile();
      ok = KOLMFormat::CreateInstance(server, out) == TSK_OK;
      fclose(out);
      if (!ok) {
        return;
      }
      KOLMLogical::LLog* log = server->GetLLog();
      KOLMChunkStore* dcs = nullptr;
      KOLMChunkStore* mcs = nullptr;
      ok = server->FindDataChunkStore(0, &dcs) == TSK_OK && server->FindMetaChunkStore(&mcs) == TSK_OK;
      uint64_t root = 0;
      std::shared_ptr<KOLMFileSysTree> tree;
      {
        KOLMLogical::Txn txn;
        log->Begin(&txn, KOLMLogical::TxnConfig::ForOp(KOLMLogical::Op::UNSPECIFIED));
        ok = ok && log->TreeCreate(&txn, &root) == TSK_OK && log->TreeOpen(root, &tree) == TSK_OK;
        KOLMVolSnapTreeVal val;
        ok = ok && KOLMVolSnapTreeValSnapInfo::New(Volume(), 0, root, KOLMTimeStamp{}).Encode(&val) ==
                       TSK_OK;
        const KOLMVolSnapTreeKey key = KOLMVolSnapTreeKey::Make(Volume(), true, 0);
        ok = ok && txn.cache.volSnap.InsertInterval({mcs->GetUUID(), key},
                                                    KOLMVolSnapInterval::Defined(key, val),
                                                    mcs->Tree<KOLMVolSnapTree>()) == TSK_OK;
        ok = ok && log->GroupCommit(&txn, KOLMLogical::LogCommitFlags::FromBits(2)) == TSK_OK;
      }
      // Groups of 16 sessions until the journal holds about `bytes`.
      const uint64_t start = log->journal().GetEnd();
      for (uint64_t id = 1000; ok && log->journal().GetEnd() - start < bytes; id += 16) {
        KOLMLogical::Txn txn;
        log->Begin(&txn, KOLMLogical::TxnConfig::ForOp(KOLMLogical::Op::UNSPECIFIED));
        for (uint64_t i = id; ok && i < id + 16; i++) {
          const KOLMFSExtentCache::Key fk{Volume(), 0, KOLMFileSysTreeKey::Make(i, KEY_STAT, 0)};
          KOLMFileSysTreeVal stat;
          stat.bytes[KOLMFileSysTreeValStat::kTypeOffset] = KOLM_OBJ_FILE;
          KOLMStoreLE64(stat.bytes + KOLMFileSysTreeValStat::kSizeOffset, i);
          ok = txn.cache.fs.InsertInterval(fk, KOLMFileSysInterval::Defined(fk.treeKey, stat),
                                           tree) == TSK_OK;
          const KOLMRefExtentCache::Key rk{dcs->GetUUID(), KOLMRefCountTreeKey::Make(2 * i)};
          ok = ok && txn.cache.ref.AggregateInsert(
                         rk,
                         KOLMRefCountInterval::Defined(rk.treeKey, KOLMRefCountTreeVal::Make(1, 1)),
                         dcs->Tree<KOLMRefCountTree>()) == TSK_OK;
        }
        ok = ok && log->GroupCommit(&txn, KOLMLogical::LogCommitFlags{}) == TSK_OK;
      }
      *journalBytes = log->journal().GetEnd() - start;
      *uuid = server->GetUUID();
      // As a crash leaves it: the journal is kept, nothing is written back.
      server->SoftCrashStop();
    });
  }
  h.EndServer();
  h.Down();
  return ok;
}

// Seconds one start of the store in `dir` takes.
double TimeStart(const std::string& dir, const ZARNUUID& uuid, bool* ok) {
  Harness h;
  *ok = h.Up();
  double seconds = 0;
  KOLMServer* server = *ok ? h.NewServer(dir, uuid) : nullptr;
  *ok = *ok && server != nullptr;
  if (*ok) {
    OnFiber([&] {
      const auto t0 = std::chrono::steady_clock::now();
      *ok = server->Start() == TSK_OK;
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      server->Stop();
    });
  }
  h.EndServer();
  h.Down();
  return seconds;
}

void BM_LLogRecoveryPerMiB(benchmark::State& state) {
  const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 10;
  std::string tmpl = gParent + "/kolm-bench-llog-recovery-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string base = tmpl;
  const std::string master = base + "/master";
  std::filesystem::create_directory(master);
  ZARNUUID uuid;
  uint64_t journalBytes = 0;
  if (!MakeStore(master, bytes, &uuid, &journalBytes)) {
    state.SkipWithError("store");
    std::filesystem::remove_all(base);
    return;
  }
  double replay = 0;
  double empty = 0;
  uint64_t runs = 0;
  for (auto _ : state) {
    const std::string copy = base + "/copy";
    std::filesystem::remove_all(copy);
    if (!CopyStore(master, copy)) {
      state.SkipWithError("copy");
      break;
    }
    bool ok = false;
    const double t = TimeStart(copy, uuid, &ok);  // replays the journal
    const double e = TimeStart(copy, uuid, &ok);  // the journal is empty now
    if (!ok) {
      state.SkipWithError("start");
      break;
    }
    state.SetIterationTime(t);
    replay += t;
    empty += e;
    runs++;
  }
  std::filesystem::remove_all(base);
  if (runs == 0) {
    return;
  }
  const double mib = static_cast<double>(journalBytes) / (1 << 20);
  state.counters["journal_MiB"] = mib;
  state.counters["start_ms"] = replay / runs * 1e3;
  state.counters["empty_start_ms"] = empty / runs * 1e3;
  state.counters["replay_ms_per_MiB"] = (replay - empty) / runs * 1e3 / mib;
}
BENCHMARK(BM_LLogRecoveryPerMiB)
    ->Arg(1024)
    ->Arg(3584)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  KOLMBenchStorageArgs args(argc, argv);
  gParent = args.dir;
  int n = args.argc();
  return KOLMBenchMain(n, args.rest.data(), 4);
}
