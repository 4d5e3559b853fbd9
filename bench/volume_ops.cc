// Catalogue operations against the size of the volume they work on, on a store formatted
// on disk, in both reference modes (LITE 1: the store's lite reference mode, where blocks
// a snapshot shares are not counted per snapshot; LITE 0: every data block of the tree
// gains a reference):
//   BM_CreateVolume/LITE         KOLMVolume::CreateVolume of a new empty volume.
//   BM_SetUp/F/E/LITE            the making of a volume of F files (10^2 to 10^5) of E
//                                extents (1 or 16) each, in sessions of 256 files, once.
//   BM_SnapshotVolume/F/E/LITE   KOLMVolume::SnapshotVolume of the live snapshot of that
//                                volume; every iteration takes the next snapshot.
//   BM_CloneVolume/F/E/LITE      KOLMVolume::CloneVolume of a snapshot of such a volume
//                                into a new volume; every iteration a new clone.
// Each extent is one preallocated data block (KOLMWriteWithTxn without a buffer), one
// block apart within its file so that no two merge. Volumes of more than --max-extents
// extents (default 160000) are skipped, so that a run stays a few minutes. There is no
// kernel peer: the counters give the time in µs (`us`), per extent (`usPerExtent`) and
// its ratio to the first aim (`aimRatio`, at most 1 meets it): a lite-mode snapshot
// under 5 ms at any size, otherwise 1 µs per extent.
// Flags of our own (before the benchmark's):
//   --dir=PATH         directory for the stores (default /tmp)
//   --direct           O_DIRECT object files
//   --max-extents=N    the largest volume built (files times extents)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_instance.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/node.h"
#include "kolm/logical/session.h"
#include "kolm/logical/txn_config.h"
#include "kolm/runtime/fiber.h"
#include "kolm/volume/volume.h"

namespace {

using Clock = std::chrono::steady_clock;
using KOLMLogical::Session;

std::string gDir = "/tmp";
bool gDirect = false;
uint64_t gMaxExtents = 160000;

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kFilesPerSession = 256;
constexpr int64_t kOpsPerShape = 5;      // snapshots, then clones, of each volume
constexpr double kLiteAimUs = 5000;      // a lite-mode snapshot, at any size
constexpr double kPerExtentAimUs = 1.0;  // otherwise, per extent

template <typename F>
void OnFiber(F fn) {
  KOLMBenchInstance::OnFiber(std::move(fn));
}

// A formatted store with one volume of `files` files of `extents` extents each, kept
// between the benchmarks that share its shape.
class VolumeBenchStore {
 public:
  ~VolumeBenchStore() { instance_.Close(); }

  bool Open(uint64_t files, uint64_t extents, bool lite) {
    files_ = files;
    extents_ = extents;
    lite_ = lite;
    KOLMBenchInstanceOptions options;
    options.cacheBlocks = 65536;
    // Room for every extent's block and as many again, in whole bitmap spans.
    constexpr uint64_t kSpan = 266338304ull;
    options.dataStoreBytes =
        std::max<uint64_t>(1, (files * extents * 2 * kBlock + kSpan - 1) / kSpan) * kSpan;
    if (!instance_.Open(gDir, "volume-ops", gDirect, options)) {
      return false;
    }
    if (lite) {
      bool liteOn = false;
      KOLMBenchInstance::OnFiber([&] { liteOn = server()->EnableFeatureSnapshotRefLite() == TSK_OK; });
      if (!liteOn) {
        return false;
      }
    }
    TSK_ReturnStatus status = TSK_OK;
    const Clock::time_point t0 = Clock::now();
    OnFiber([&] {
      uint64_t inode = 0;
      KOLMVolumeConfig config;
      config.name = "bench";
      status = KOLMVolume::CreateVolume(server(), config, &volume_, &inode);
      for (uint64_t first = 0; status == TSK_OK && first < files; first += kFilesPerSession) {
        status = MakeFiles(first, std::min(files, first + kFilesPerSession));
      }
    });
    setUpSeconds_ = KOLMBenchSeconds(t0);
    // Written back before any timing: the first snapshot's flush would write the set-up.
    OnFiber([&] {
      if (status == TSK_OK) {
        status = instance_.llog()->Flush(false, false);
      }
    });
    if (status != TSK_OK) {
      fprintf(stderr, "volume set-up failed: %s\n", TSK_ReturnStatusToString(status));
      return false;
    }
    return true;
  }

  // The seconds Open took for the volume's files.
  double setUpSeconds() const { return setUpSeconds_; }

  bool Fits(uint64_t files, uint64_t extents, bool lite) const {
    return files_ == files && extents_ == extents && lite_ == lite;
  }

  KOLMServer* server() const { return instance_.server(); }
  const ZARNUUID& volume() const { return volume_; }
  uint64_t extents() const { return files_ * extents_; }

  uint64_t lastSnapId() const { return lastSnapId_; }

  // The next snapshot of the live volume; its time added to *seconds. On a fiber.
  TSK_ReturnStatus Snapshot(double* seconds) {
    const uint64_t id = lastSnapId_ + 1;
    uint64_t inode = 0;
    const Clock::time_point t0 = Clock::now();
    const TSK_ReturnStatus status = KOLMVolume::SnapshotVolume(
        server(), volume_, 0, "snap" + std::to_string(id), id, ZARNUUID{}, false, 0, &inode);
    *seconds += KOLMBenchSeconds(t0);
    if (status == TSK_OK) {
      lastSnapId_ = id;
    }
    return status;
  }

  // A new volume cloned from the latest snapshot; its time added to *seconds. On a fiber.
  TSK_ReturnStatus Clone(double* seconds) {
    ZARNUUID clone;
    KOLMUUIDGen(&clone);
    const Clock::time_point t0 = Clock::now();
    const TSK_ReturnStatus status = KOLMVolume::CloneVolume(
        server(), volume_, lastSnapId_, "clone" + std::to_string(++clones_), clone);
    *seconds += KOLMBenchSeconds(t0);
    return status;
  }

 private:
  // Files [first, last) of the root, each with its extents, in one session.
  TSK_ReturnStatus MakeFiles(uint64_t first, uint64_t last) {
    return instance_.InSession(
        volume_,
        [&](Session* s) {
          TSK_ReturnStatus status = TSK_OK;
          for (uint64_t f = first; status == TSK_OK && f < last; f++) {
            const std::string name = "f" + std::to_string(f);
            uint64_t id = 0;
            status =
                instance_.MakeObject(s, KOLM_ROOT_OBJ_ID, name.c_str(), 0644, KOLM_OBJ_FILE, &id);
            for (uint64_t e = 0; status == TSK_OK && e < extents_; e++) {
              KOLMFileIOInfo io;
              io.offset = 2 * e * kBlock;
              io.length = kBlock;
              status = KOLMWriteWithTxn(server(), s, id, &io, 0, true, nullptr);
            }
          }
          return status;
        },
        KOLMLogical::KOLMCalcTupleCacheForBlocks((last - first) * extents_ * 4, server()));
  }

  KOLMBenchInstance instance_;
  ZARNUUID volume_;
  uint64_t files_ = 0;
  uint64_t extents_ = 0;
  bool lite_ = false;
  uint64_t lastSnapId_ = 0;
  uint64_t clones_ = 0;
  double setUpSeconds_ = 0;
};

// The store of the running benchmark; a benchmark of another shape replaces it.
std::unique_ptr<VolumeBenchStore> gStore;

VolumeBenchStore* StoreFor(uint64_t files, uint64_t extents, bool lite) {
  if (gStore == nullptr || !gStore->Fits(files, extents, lite)) {
    gStore.reset();
    auto store = std::make_unique<VolumeBenchStore>();
    if (!store->Open(files, extents, lite)) {
      return nullptr;
    }
    gStore = std::move(store);
  }
  return gStore.get();
}

// Microseconds, per extent and the aim's ratio from the summed seconds of `ops` runs.
void Report(benchmark::State& state, double seconds, uint64_t ops, uint64_t extents, bool lite) {
  const double us = ops > 0 ? seconds * 1e6 / static_cast<double>(ops) : 0;
  const double perExtent = extents > 0 ? us / static_cast<double>(extents) : 0;
  state.counters["us"] = us;
  state.counters["usPerExtent"] = perExtent;
  state.counters["aimRatio"] = lite ? us / kLiteAimUs : perExtent / kPerExtentAimUs;
  state.counters["extents"] = static_cast<double>(extents);
}

bool TooBig(benchmark::State& state, uint64_t files, uint64_t extents) {
  if (files * extents > gMaxExtents) {
    state.SkipWithError(("capped: " + std::to_string(files * extents) + " extents > " +
                         std::to_string(gMaxExtents) + " (--max-extents)")
                            .c_str());
    return true;
  }
  return false;
}

void BM_CreateVolume(benchmark::State& state) {
  const bool lite = state.range(0) != 0;
  VolumeBenchStore* store = StoreFor(0, 0, lite);
  if (store == nullptr) {
    state.SkipWithError("store set-up failed");
    return;
  }
  double seconds = 0;
  uint64_t ops = 0;
  uint64_t n = 0;
  for (auto _ : state) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      KOLMVolumeConfig config;
      config.name = "created" + std::to_string(n++);
      ZARNUUID volume;
      uint64_t inode = 0;
      const Clock::time_point t0 = Clock::now();
      status = KOLMVolume::CreateVolume(store->server(), config, &volume, &inode);
      seconds += KOLMBenchSeconds(t0);
    });
    if (status != TSK_OK) {
      state.SkipWithError(TSK_ReturnStatusToString(status));
      return;
    }
    ops++;
  }
  Report(state, seconds, ops, 0, false);
  state.counters.erase("aimRatio");
  state.counters.erase("usPerExtent");
}
BENCHMARK(BM_CreateVolume)->ArgNames({"LITE"})->Arg(0)->Arg(1)->UseRealTime()->Iterations(50);

// The shape of a benchmark's volume: files, extents per file, lite mode.
struct Shape {
  uint64_t files;
  uint64_t extents;
  bool lite;
};
Shape ShapeOf(const benchmark::State& state) {
  return {static_cast<uint64_t>(state.range(0)), static_cast<uint64_t>(state.range(1)),
          state.range(2) != 0};
}

// A new store with the volume; the time its files took.
void BM_SetUp(benchmark::State& state) {
  const Shape shape = ShapeOf(state);
  if (TooBig(state, shape.files, shape.extents)) {
    return;
  }
  gStore.reset();
  double seconds = 0;
  for (auto _ : state) {
    VolumeBenchStore* store = StoreFor(shape.files, shape.extents, shape.lite);
    if (store == nullptr) {
      state.SkipWithError("store set-up failed");
      return;
    }
    seconds += store->setUpSeconds();
  }
  Report(state, seconds, 1, shape.files * shape.extents, shape.lite);
  state.counters.erase("aimRatio");
}

// Takes the next snapshot of the live volume at every iteration.
void BM_SnapshotVolume(benchmark::State& state) {
  const Shape shape = ShapeOf(state);
  if (TooBig(state, shape.files, shape.extents)) {
    return;
  }
  VolumeBenchStore* store = StoreFor(shape.files, shape.extents, shape.lite);
  if (store == nullptr) {
    state.SkipWithError("store set-up failed");
    return;
  }
  double seconds = 0;
  uint64_t ops = 0;
  for (auto _ : state) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = store->Snapshot(&seconds); });
    if (status != TSK_OK) {
      state.SkipWithError((std::string("snapshot: ") + TSK_ReturnStatusToString(status)).c_str());
      return;
    }
    ops++;
  }
  Report(state, seconds, ops, store->extents(), shape.lite);
}

// Clones the volume's latest snapshot (taken first when there is none) into a new volume
// at every iteration.
void BM_CloneVolume(benchmark::State& state) {
  const Shape shape = ShapeOf(state);
  if (TooBig(state, shape.files, shape.extents)) {
    return;
  }
  VolumeBenchStore* store = StoreFor(shape.files, shape.extents, shape.lite);
  if (store == nullptr) {
    state.SkipWithError("store set-up failed");
    return;
  }
  TSK_ReturnStatus status = TSK_OK;
  if (store->lastSnapId() == 0) {
    double ignored = 0;
    OnFiber([&] { status = store->Snapshot(&ignored); });
  }
  double seconds = 0;
  uint64_t ops = 0;
  for (auto _ : state) {
    if (status == TSK_OK) {
      OnFiber([&] { status = store->Clone(&seconds); });
    }
    if (status != TSK_OK) {
      state.SkipWithError((std::string("clone: ") + TSK_ReturnStatusToString(status)).c_str());
      return;
    }
    ops++;
  }
  Report(state, seconds, ops, store->extents(), shape.lite);
}

// Each shape's benchmarks one after another, so that they share its store: 10^2 to 10^5
// files of 1 and 16 extents, lite mode first.
void RegisterShapes() {
  for (int64_t lite : {1, 0}) {
    for (int64_t files : {100, 1000, 10000, 100000}) {
      for (int64_t extents : {1, 16}) {
        const std::vector<int64_t> args = {files, extents, lite};
        benchmark::RegisterBenchmark("BM_SetUp", BM_SetUp)
            ->ArgNames({"F", "E", "LITE"})
            ->Args(args)
            ->Iterations(1)
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_SnapshotVolume", BM_SnapshotVolume)
            ->ArgNames({"F", "E", "LITE"})
            ->Args(args)
            ->Iterations(kOpsPerShape)
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_CloneVolume", BM_CloneVolume)
            ->ArgNames({"F", "E", "LITE"})
            ->Args(args)
            ->Iterations(kOpsPerShape)
            ->UseRealTime();
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  KOLMBenchStorageArgs args(argc, argv);
  gDir = args.dir;
  gDirect = args.direct;
  std::vector<char*> rest;
  for (char* arg : args.rest) {
    if (strncmp(arg, "--max-extents=", 14) == 0) {
      gMaxExtents = strtoull(arg + 14, nullptr, 10);
    } else {
      rest.push_back(arg);
    }
  }
  int argcRest = static_cast<int>(rest.size());
  if (!KOLMFiber_Init(8, false, true, false)) {
    return 1;
  }
  benchmark::Initialize(&argcRest, rest.data());
  RegisterShapes();
  benchmark::RunSpecifiedBenchmarks();
  gStore.reset();  // on the fiber runtime, before it stops
  benchmark::Shutdown();
  KOLMFiber_Exit();
  return 0;
}
