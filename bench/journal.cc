// Journal append-and-commit throughput: records of 4 KiB and 64 KiB written
// and committed one after another into the physical log's journal of a small
// store laid out on disk, each commit synced (the server's default); a full
// journal is checkpointed and truncated.
// Flags of our own (before the benchmark's):
//   --dir=PATH   directory for the store (default /tmp)
//   --direct     O_DIRECT object files, as a daemon given --unbuf uses them
// bench/journal_vs_fio.sh runs it beside fio's sequential writes.
#include "kolm/storage/journal.h"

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
#include "kolm/hostlib/platform.h"
#include "kolm/server/server.h"
#include "kolm/storage/backend_select.h"
#include "kolm/storage/param.h"
#include "tests/storage/store_layout.h"

namespace {

std::string gDir = "/tmp";
bool gDirect = false;

// Writes the journal's area once, as its first cycle does, so that the run measures a journal
// in steady state (overwriting allocated blocks), as fio's laid-out file is.
bool WarmArea(KOLMServer* server, const StoreLayout& layout) {
  const KOLMExtent plog = layout.subChunks[KOLMSubChunkType_PLog];
  const int fd = open(ObjectPath(server, layout.plogObject).c_str(), O_WRONLY);
  if (fd < 0) {
    return false;
  }
  std::vector<uint8_t> zeros(1 << 20, 0);
  bool ok = true;
  for (uint64_t off = plog.offset; ok && off < plog.offset + plog.length; off += zeros.size()) {
    const uint64_t n = std::min<uint64_t>(zeros.size(), plog.offset + plog.length - off);
    ok = pwrite(fd, zeros.data(), n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  close(fd);
  return ok;
}

void BM_JournalAppendCommit(benchmark::State& state) {
  const uint64_t recordBytes = static_cast<uint64_t>(state.range(0));
  std::string tmpl = gDir + "/kolm-bench-journal-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string dir = tmpl;
  KOLMBenchOnManager0([&] {
    KOLMParam param;
    param.dir = dir;
    ZARNUUID uuid;
    KOLMUUIDGen(&uuid);
    auto server = std::make_unique<KOLMServer>(nullptr, param, uuid);
    if (!KOLMBenchAttachBackend(server.get(), gDirect)) {
      state.SkipWithError("no back end");
      return;
    }
    StoreLayoutOptions options;
    options.plogBlocks = KOLMLogNumHdrBlks + KOLMDefaultMaxNumPLogBlocks;
    StoreLayout layout;
    KOLMJournalNS::Journal journal;
    if (LayOutStore(server.get(), options, &layout) != TSK_OK || !WarmArea(server.get(), layout) ||
        journal.Init(server.get(), uuid, KOLMPLogIdentity, true,
                     [](const uint8_t*, uint64_t) { return TSK_OK; }) != TSK_OK) {
      state.SkipWithError("store set-up failed");
      return;
    }
    std::vector<uint8_t> payload(recordBytes, 0x5a);
    uint64_t end = 0;
    uint64_t truncations = 0;
    for (auto _ : state) {
      TSK_ReturnStatus s = journal.AllocRecord(recordBytes);
      if (s == TSK_NO_SPACE) {
        // What a checkpoint does once the blocks are home: free the log.
        if (journal.UpdateCheckpointedRegion(end) != TSK_OK || journal.Truncate() != TSK_OK) {
          state.SkipWithError("truncate failed");
          break;
        }
        truncations++;
        s = journal.AllocRecord(recordBytes);
      }
      uint64_t n = 0;
      if (s != TSK_OK || journal.Write(payload.data(), recordBytes, &n) != TSK_OK ||
          journal.CommitRecord(&end) != TSK_OK) {
        state.SkipWithError("append failed");
        break;
      }
    }
    state.counters["truncations"] = static_cast<double>(truncations);
    journal.Exit(false);
  });
  state.SetBytesProcessed(state.iterations() * recordBytes);
  state.SetItemsProcessed(state.iterations());  // commits
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_JournalAppendCommit)->Arg(4096)->Arg(65536)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  KOLMBenchStorageArgs args(argc, argv);
  gDir = args.dir;
  gDirect = args.direct;
  return KOLMBenchMain(args.argc(), args.rest.data(), 2);
}
