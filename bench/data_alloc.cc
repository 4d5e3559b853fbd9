// Data-block allocation and the unmapper's scan, on stores laid out on disk
// (sparse files) through the block cache and the physical log.
//   BM_DataAlloc/N: allocations of N data blocks (1, 64, 4096) from a data
//     payload of 1 TiB of address space (4,129 bitmap blocks of 4 KiB data
//     blocks), each in its own write transaction with hint 0; items are
//     allocations. When the payload nears full it is emptied again with the
//     timer stopped.
//   BM_UnmapperPass: one sweep of the unmapper over a payload whose 79
//     initialised bitmap blocks hold 10,033 free 512-block groups: the copies
//     of four bitmap blocks and their summary block at a time, then the scan,
//     the hole punches and the unmapped-bit updates, as the unmapper's passes
//     do; `per_free_group` is the sweep's time per free group.
// Flags of our own (before the benchmark's):
//   --dir=PATH   directory for the store (default /tmp)
//   --direct     O_DIRECT object files
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_store.h"
#include "bench/bench_util.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/layout.h"
#include "kolm/hostlib/platform.h"
#include "kolm/storage/param.h"
#include "kolm/server/server.h"
#include "kolm/storage/backend_select.h"
#include "kolm/storage/chunk.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/storage/data_bitmap.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/storage/unmapper.h"
#include "tests/storage/concat_layout.h"
#include "tests/storage/store_layout.h"

namespace {

std::string gDir = "/tmp";
bool gDirect = false;
constexpr uint64_t kCacheBlocks = 8192;

template <typename F>
void OnFiber(F fn) {
  KOLMFiber_CreateOn(1, std::move(fn), "bench-alloc")->Join();
}

// A manager with its caches and one server on a store whose data payload has
// `bitmapBlocks` bitmap blocks, opened through the registry.
class BenchStore {
 public:
  bool Open(uint64_t bitmapBlocks) {
    if (!base_.Open(gDir, "alloc", gDirect, kCacheBlocks, StoreLayoutOptions{})) {
      return false;
    }
    bool ok = false;
    OnFiber([&] {
      ConcatLayoutOptions concat;
      concat.bitmapBlocks = bitmapBlocks;
      ConcatLayout placed;
      KOLMServer* server = base_.server();
      ok = LayOutConcatChunks(server, base_.store(), concat, &placed) == TSK_OK &&
           server->FindChunkStore(base_.store()->GetUUID(), &registered_, false) == TSK_OK;
    });
    if (ok) {
      data_ = registered_->GetConcatChunk(KOLMConcatChunkType_DataPayload);
    }
    return ok;
  }

  template <typename F>
  TSK_ReturnStatus InTxnHere(F fn) {
    return base_.InTxnHere(fn);
  }

  KOLMServer* server() const { return base_.server(); }
  KOLMChunk* data() const { return data_; }

 private:
  KOLMBenchStore base_;
  KOLMChunkStore* registered_ = nullptr;
  KOLMChunk* data_ = nullptr;
};

// 1 TiB of 4 KiB data blocks, in whole bitmap blocks of 65,024.
constexpr uint64_t kTiBBitmaps = ((uint64_t{1} << 40) / 4096 + 65023) / 65024;

void BM_DataAlloc(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  BenchStore store;
  if (!store.Open(kTiBBitmaps)) {
    state.SkipWithError("store set-up failed");
    return;
  }
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (auto _ : state) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      status = store.InTxnHere([&](KOLMPhysicalTxn* txn) {
        uint64_t start = 0;
        uint64_t got = 0;
        TSK_ReturnStatus s = store.data()->AllocDataBlk(txn, n, 0, &start, &got);
        runs.push_back({start, got});
        return s;
      });
    });
    if (status != TSK_OK) {
      state.SkipWithError("allocation failed");
      break;
    }
    // Keep the payload far from full: give everything back, untimed.
    if (runs.size() >= 20000) {
      state.PauseTiming();
      OnFiber([&] {
        for (const auto& [start, got] : runs) {
          store.InTxnHere(
              [&](KOLMPhysicalTxn* txn) { return store.data()->FreeDataBlk(txn, start, got); });
        }
      });
      runs.clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["blocks"] = static_cast<double>(n);
}
BENCHMARK(BM_DataAlloc)->Arg(1)->Arg(64)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_UnmapperPass(benchmark::State& state) {
  constexpr uint64_t kBitmaps = 79;
  BenchStore store;
  if (!store.Open(kBitmaps)) {
    state.SkipWithError("store set-up failed");
    return;
  }
  const uint64_t blockSize = uint64_t{1} << store.server()->param_.metaBlkShift;
  const uint64_t p = KOLMNumEntPerBitmap(blockSize);
  const uint64_t perSum = KOLMNumEntPerBitmapSum(blockSize);
  // Every bitmap block initialised and wholly free again: its unmapped bits
  // clear, all of its groups candidates.
  auto refree = [&] {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      for (uint64_t j = 0; j < kBitmaps && status == TSK_OK; j++) {
        uint64_t start = 0;
        uint64_t got = 0;
        status = store.InTxnHere([&](KOLMPhysicalTxn* txn) {
          TSK_ReturnStatus s = store.data()->AllocDataBlk(txn, p, j * p, &start, &got);
          return s == TSK_OK ? store.data()->FreeDataBlk(txn, start, got) : s;
        });
      }
    });
    return status;
  };
  std::vector<std::vector<uint8_t>> buffers(KOLMUnmapper::kWindowBitmaps,
                                            std::vector<uint8_t>(blockSize));
  std::vector<uint8_t> sum(blockSize);
  void* copies[KOLMUnmapper::kWindowBitmaps];
  for (uint32_t i = 0; i < KOLMUnmapper::kWindowBitmaps; i++) {
    copies[i] = buffers[i].data();
  }
  uint64_t groups = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (refree() != TSK_OK) {
      state.SkipWithError("re-freeing failed");
      break;
    }
    state.ResumeTiming();
    uint64_t bytes = 0;
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      const uint64_t sums = (kBitmaps + perSum - 1) / perSum;
      for (uint64_t k = 0; k < sums && status == TSK_OK; k++) {
        for (uint64_t first = 0; status == TSK_OK;) {
          uint64_t idx[KOLMUnmapper::kWindowBitmaps];
          bool copied[KOLMUnmapper::kWindowBitmaps];
          uint32_t used = 0;
          bool endOfSum = false;
          bool lastSum = false;
          status = store.InTxnHere([&](KOLMPhysicalTxn* txn) {
            return store.data()->GetBmpSumAndBitmaps(txn, k, first, KOLMUnmapper::kWindowBitmaps,
                                                     sum.data(), copies, idx, copied, &used,
                                                     &endOfSum, &lastSum);
          });
          for (uint32_t i = 0; i < used && status == TSK_OK; i++) {
            if (copied[i]) {
              status = store.InTxnHere([&](KOLMPhysicalTxn* txn) {
                return store.data()->UnmapExtents(txn, k, first + i, idx[i], sum.data(), copies[i],
                                                  &bytes);
              });
            }
          }
          if (endOfSum) {
            break;
          }
          first += used;
        }
      }
    });
    if (status != TSK_OK) {
      state.SkipWithError("sweep failed");
      break;
    }
    groups = bytes / (512 * 4096);
  }
  state.counters["free_groups"] = static_cast<double>(groups);
  state.counters["per_free_group"] = benchmark::Counter(
      static_cast<double>(groups), benchmark::Counter::kIsIterationInvariantRate |
                                       benchmark::Counter::kInvert);
  std::printf("unmapper sweep: %lu free groups\n", static_cast<unsigned long>(groups));
}
BENCHMARK(BM_UnmapperPass)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  KOLMBenchStorageArgs args(argc, argv);
  gDir = args.dir;
  gDirect = args.direct;
  return KOLMBenchMain(args.argc(), args.rest.data(), 8);
}
