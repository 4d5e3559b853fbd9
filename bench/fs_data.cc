// File data through the store beside the kernel's file system in the same directory and
// run: one file per writer (16 MiB each), on a store formatted on disk with synced commits.
//   write 1 MiB  sequential KOLMWrite of 1 MiB pieces, each its own committed session;
//                peer: pwrite of 1 MiB + fdatasync
//   write 4 KiB  KOLMWrite of one block at a random block of the written file (an
//                overwrite in place); peer: pwrite of 4 KiB + fdatasync
//   read 4 KiB   KOLMReadWithTxn of a random block in a read session of its own; peer:
//                pread of 4 KiB (the page cache holds the file)
//   read 1 MiB   the same, sequential 1 MiB pieces
// each with 1 and with 16 writers (or readers) at once, each on its own file, and the
// whole set twice: without a data cache (blocks through batched asynchronous I/O) and with
// one (blocks through the cache, written back by it). The two sides alternate in rounds
// (three by default) and each figure is the median of its rounds.
// A main of its own printing one table, since the rows are ratios of two measures.
// Flags: --dir=PATH (default /tmp; a real disk, not tmpfs), --direct (O_DIRECT store
//        files), --scale=X (operations per row times X, default 1), --cache=off|on|both,
//        --rows=N[,N...] (only those rows, counted from 0: for profiling; the write rows
//        fill the files the read rows read), --rounds=N.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_instance.h"
#include "bench/bench_util.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/node.h"
#include "kolm/fsck/format.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/logical/txn_config.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/memory.h"
#include "kolm/server/server.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/param.h"

namespace {

using Clock = std::chrono::steady_clock;
using KOLMLogical::Session;

std::string gDir = "/tmp";
bool gDirect = false;
double gScale = 1;
bool gCacheOff = true, gCacheOn = true;
std::string gRows;  // row numbers to run, as "4,5"; empty: all
unsigned gRounds = 3;

constexpr unsigned kMaxWriters = 16;
constexpr uint64_t kFileBytes = 16ull << 20;
constexpr uint64_t kBlock = 4096;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kDataCacheBlocks = 65536;  // 256 MiB: every file fits

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double LoadAverage() {
  double load = -1;
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    if (fscanf(f, "%lf", &load) != 1) {
      load = -1;
    }
    fclose(f);
  }
  return load;
}

template <typename F>
void OnFiber(F fn) {
  KOLMFiber_CreateOn(1, std::move(fn), "bench-fs-data")->Join();
}

// One row of work: `writers` workers, each `ops` operations of `size` bytes on its own
// file, sequential from 0 or at random blocks.
struct Work {
  const char* name;
  bool write;
  uint64_t size;
  bool random;
  uint64_t ops;  // per worker
};

// The offset of a worker's operation i.
uint64_t OffsetOf(const Work& work, uint64_t i, std::mt19937_64* rng) {
  if (work.random) {
    return (*rng)() % (kFileBytes / kBlock) * kBlock;
  }
  return i * work.size % kFileBytes;
}

// A buffer of aligned memory with a pattern.
struct AlignedBuffer {
  explicit AlignedBuffer(uint64_t size)
      : data(static_cast<char*>(KOLMAlignedMalloc(static_cast<unsigned>(size)))) {
    for (uint64_t i = 0; i < size; i++) {
      data[i] = static_cast<char>(i * 7 + 1);
    }
  }
  ~AlignedBuffer() { KOLMAlignedFree(data); }
  char* data;
};

// ---- the kernel's file system ----

class PeerFiles {
 public:
  ~PeerFiles() {
    for (int fd : fds_) {
      close(fd);
    }
    for (const std::string& p : paths_) {
      unlink(p.c_str());
    }
    if (!dir_.empty()) {
      rmdir(dir_.c_str());
    }
  }
  bool Open() {
    std::string tmpl = gDir + "/kolm-bench-data-peer-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      return false;
    }
    dir_ = tmpl;
    for (unsigned i = 0; i < kMaxWriters; i++) {
      paths_.push_back(dir_ + "/f" + std::to_string(i));
      const int fd = open(paths_.back().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        return false;
      }
      fds_.push_back(fd);
    }
    return true;
  }
  // Operations per second of `work` with `writers` threads.
  double Run(const Work& work, unsigned writers) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    const Clock::time_point t0 = Clock::now();
    for (unsigned w = 0; w < writers; w++) {
      threads.emplace_back([&, w] {
        AlignedBuffer buf(work.size);
        std::mt19937_64 rng(w + 1);
        for (uint64_t i = 0; i < work.ops && ok; i++) {
          const off_t off = static_cast<off_t>(OffsetOf(work, i, &rng));
          if (work.write) {
            ok = pwrite(fds_[w], buf.data, work.size, off) == static_cast<ssize_t>(work.size) &&
                 fdatasync(fds_[w]) == 0;
          } else {
            ok = pread(fds_[w], buf.data, work.size, off) == static_cast<ssize_t>(work.size);
          }
        }
      });
    }
    for (std::thread& t : threads) {
      t.join();
    }
    const double s = Seconds(t0);
    return ok ? static_cast<double>(work.ops * writers) / s : -1;
  }

 private:
  std::string dir_;
  std::vector<std::string> paths_;
  std::vector<int> fds_;
};

// ---- the store ----

class DataBenchStore {
 public:
  bool Open(bool dataCache) {
    KOLMBenchInstanceOptions options;
    options.dataCacheBlocks = dataCache ? kDataCacheBlocks : 0;
    options.dataStoreBytes = 4 * 266338304ull;  // four bitmap spans: 1 GiB
    options.oneChunkBytes = 8ull << 30;
    options.skipLLogDeadlineFiber = false;
    if (!instance_.OpenWithVolume(gDir, "fs-data", gDirect, &volume_, options)) {
      return false;
    }
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = MakeFiles(); });
    return status == TSK_OK;
  }

  // Operations per second of `work` with `writers` fibers, spread over the managers;
  // *groups (when given) the logical log's committed groups per operation.
  double Run(const Work& work, unsigned writers, double* groups = nullptr) {
    const uint64_t groups0 = llog()->groupCount();
    std::atomic<bool> ok{true};
    std::atomic<TSK_ReturnStatus> failure{TSK_OK};
    std::vector<KOLMFiber*> fibers;
    const Clock::time_point t0 = Clock::now();
    for (unsigned w = 0; w < writers; w++) {
      fibers.push_back(KOLMFiber_CreateOn(
          static_cast<int>(1 + w % (KOLMFiber_GetIOManagers() - 1)),
          [&, w] {
            AlignedBuffer buf(work.size);
            std::mt19937_64 rng(w + 1);
            for (uint64_t i = 0; i < work.ops && ok; i++) {
              KOLMFileIOInfo io;
              io.offset = OffsetOf(work, i, &rng);
              io.length = work.size;
              io.buffer = buf.data;
              TSK_ReturnStatus status = TSK_OK;
              if (work.write) {
                status = KOLMWrite(server(), volume_, 0, files_[w], &io, 0, false);
              } else {
                Session s;
                status = KOLMLogical::KOLMInitLogicalTxnAtSnap(
                    server(), volume_, 0, &s, KOLMLogical::KOLMCalcTupleCacheForRead());
                uint64_t n = 0;
                if (status == TSK_OK) {
                  status = KOLMReadWithTxn(server(), &s, files_[w], &io, &n);
                }
                status = s.End(status);
                if (status == TSK_OK && n != work.size) {
                  fprintf(stderr, "worker %u: %lu bytes at %lu of file %lu\n", w, n, io.offset,
                          files_[w]);
                  status = TSK_READ_ERROR;
                }
              }
              if (status != TSK_OK) {
                failure = status;
                ok = false;
              }
            }
          },
          "bench-fs-data"));
    }
    for (KOLMFiber* f : fibers) {
      f->Join();
    }
    const double s = Seconds(t0);
    if (!ok) {
      fprintf(stderr, "%s: %s\n", work.name, TSK_ReturnStatusToString(failure.load()));
      return -1;
    }
    if (groups != nullptr) {
      *groups = static_cast<double>(llog()->groupCount() - groups0) /
                static_cast<double>(work.ops * writers);
    }
    return static_cast<double>(work.ops * writers) / s;
  }

 private:
  KOLMServer* server() const { return instance_.server(); }
  KOLMLogical::LLog* llog() const { return instance_.llog(); }

  // One file per writer in the volume's root.
  TSK_ReturnStatus MakeFiles() {
    return instance_.InSession(volume_, [&](KOLMLogical::Session* s) {
      TSK_ReturnStatus st = TSK_OK;
      for (unsigned i = 0; st == TSK_OK && i < kMaxWriters; i++) {
        const std::string name = "f" + std::to_string(i);
        uint64_t obj = 0;
        st = instance_.MakeObject(s, KOLM_ROOT_OBJ_ID, name.c_str(), 0644, KOLM_OBJ_FILE, &obj);
        files_.push_back(obj);
      }
      return st;
    });
  }

  KOLMBenchInstance instance_;
  ZARNUUID volume_;
  std::vector<uint64_t> files_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

uint64_t Scaled(uint64_t n) {
  const double v = static_cast<double>(n) * gScale;
  return v < 1 ? 1 : static_cast<uint64_t>(v);
}

int Run() {
  printf("load %.2f at start; store and peer under %s%s\n", LoadAverage(), gDir.c_str(),
         gDirect ? " (store files O_DIRECT)" : "");
  printf("%-12s %-7s %-5s | %10s %10s %6s | %5s | %9s\n", "op", "workers", "cache", "store/s",
         "kernel/s", "ratio", "aim", "groups/op");
  PeerFiles peer;
  if (!peer.Open()) {
    fprintf(stderr, "peer set-up failed\n");
    return 1;
  }
  struct Row {
    Work work;
    unsigned workers;
    double aim;  // 0: none
  };
  // The 1 MiB writes fill each file first, so that the others find it written.
  const uint64_t seq = kFileBytes / kMiB;
  const std::vector<Row> rows = {
      {{"write 1 MiB", true, kMiB, false, seq}, 1, 0.7},
      {{"write 1 MiB", true, kMiB, false, seq}, 16, 0.7},
      {{"write 4 KiB", true, kBlock, true, Scaled(1000)}, 1, 0.5},
      {{"write 4 KiB", true, kBlock, true, Scaled(250)}, 16, 1.0},
      {{"read 4 KiB", false, kBlock, true, Scaled(20000)}, 1, 0.7},
      {{"read 4 KiB", false, kBlock, true, Scaled(5000)}, 16, 0.7},
      {{"read 1 MiB", false, kMiB, false, Scaled(4 * seq)}, 1, 0.7},
      {{"read 1 MiB", false, kMiB, false, Scaled(seq)}, 16, 0.7},
  };
  int rc = 0;
  for (bool cache : {false, true}) {
    if ((cache && !gCacheOn) || (!cache && !gCacheOff)) {
      continue;
    }
    DataBenchStore store;
    if (!store.Open(cache)) {
      fprintf(stderr, "store set-up failed\n");
      return 1;
    }
    for (size_t r = 0; r < rows.size(); r++) {
      const Row& row = rows[r];
      if (!gRows.empty() && ("," + gRows + ",").find("," + std::to_string(r) + ",") ==
                                std::string::npos) {
        continue;
      }
      // The sides alternate, and each figure is the median of its rounds: the disk's synced
      // rate swings within seconds.
      std::vector<double> kernels, mines, groups;
      for (unsigned round = 0; round < gRounds; round++) {
        kernels.push_back(peer.Run(row.work, row.workers));
        groups.push_back(0);
        mines.push_back(store.Run(row.work, row.workers, &groups.back()));
      }
      const double kernel = Median(kernels);
      const double mine = Median(mines);
      if (*std::min_element(kernels.begin(), kernels.end()) <= 0 ||
          *std::min_element(mines.begin(), mines.end()) <= 0) {
        rc = 1;
      }
      char aim[16] = "";
      if (row.aim > 0) {
        snprintf(aim, sizeof aim, "%.1f", row.aim);
      }
      char perOp[16] = "";
      if (row.work.write) {
        snprintf(perOp, sizeof perOp, "%.3f", Median(groups));
      }
      printf("%-12s %-7u %-5s | %10.0f %10.0f %6.2f | %5s | %9s\n", row.work.name, row.workers,
             cache ? "on" : "off", mine, kernel, kernel > 0 ? mine / kernel : 0, aim, perOp);
      fflush(stdout);
    }
  }
  printf("load %.2f at end\n", LoadAverage());
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--dir=", 6) == 0) {
      gDir = argv[i] + 6;
    } else if (strcmp(argv[i], "--direct") == 0) {
      gDirect = true;
    } else if (strncmp(argv[i], "--scale=", 8) == 0) {
      gScale = strtod(argv[i] + 8, nullptr);
    } else if (strcmp(argv[i], "--cache=off") == 0) {
      gCacheOn = false;
    } else if (strcmp(argv[i], "--cache=on") == 0) {
      gCacheOff = false;
    } else if (strncmp(argv[i], "--rounds=", 9) == 0) {
      gRounds = static_cast<unsigned>(strtoul(argv[i] + 9, nullptr, 10));
    } else if (strncmp(argv[i], "--rows=", 7) == 0) {
      gRows = argv[i] + 7;
    } else if (strcmp(argv[i], "--cache=both") == 0) {
    } else {
      fprintf(stderr,
              "usage: %s [--dir=PATH] [--direct] [--scale=X] [--cache=off|on|both] "
              "[--rows=N[,N...]] [--rounds=N]\n",
              argv[0]);
      return 2;
    }
  }
  if (gScale <= 0 || gRounds == 0 || !KOLMFiber_Init(8, false, true, false)) {
    return 1;
  }
  const int rc = Run();
  KOLMFiber_Exit();
  return rc;
}
