// The volume handle's cost: each operation through a VolHandle member, through the
// file-system operation the member calls, and on the kernel's file system under the same
// --dir, in the same run, on a store formatted on disk whose sessions commit durably:
//   create  VolHandle::CreateFile; KOLMCreateFile; openat(O_CREAT | O_EXCL) + fsync of the
//           file + close + fsync of the directory
//   stat    VolHandle::Lookup then VolHandle::GetAttr of a random name; KOLMLookupObjId and
//           KOLMGetAttr, each in a session of its own as the members run them; fstatat
//   unlink  VolHandle::Lookup then VolHandle::DeleteFile; KOLMLookupObjId in a session,
//           then KOLMDeleteFile; unlinkat + fsync of the directory
//   write   VolHandle::Write of 4 KiB at a random block of a written 16 MiB file (an
//           overwrite in place, one synced block write) and of 1 MiB sequential pieces;
//           KOLMWrite; pwrite + fdatasync
//   read    VolHandle::Read of 4 KiB at random blocks and 1 MiB sequential pieces;
//           KOLMReadWithTxn in a read session of its own; pread (from the page cache)
// among --files names in one directory (a fresh one per side and round), or one file per
// worker, with 1 and 16 workers (fibers on seven managers, a handle copy each; threads for
// the kernel). Within a round the three sides take turns a chunk of operations at a time
// (100 creates or unlinks, 5000 stats; 100, 16, 5000 and 128 data operations a worker, a
// quarter of that with 16), so that the disk's swings fall on all three; each figure is
// the median of the rounds. It prints handle / direct (the handle's overhead, with the
// range of the rounds' own ratios) and store / kernel of each row.
// Then the stall of snapshots: 16 writer fibers overwrite random 4 KiB blocks of their
// own files through their handles while snapshots of the live volume are taken one after
// the other, with writes between them; for each snapshot it prints its duration, the
// longest write that overlapped it, the median write of the gap before it, and that
// longest write over the median and over the logical log's group commit (the mean of the
// statistics counters GroupCommitTimeNSec / GroupCommitCount over the run); with
// --flush-first also the write-back's time and the longest write beside it.
// Flags: --dir=PATH (default /tmp; a real disk, not tmpfs), --direct (O_DIRECT store
//        files), --files=N (names per metadata row, default 5000), --rounds=N (default
//        3), --scale=X (data operations per row times X), --workers=N[,N] (default 1,16),
//        --ops=NAME[,NAME...] (meta: create, stat and unlink; write4k, write1m, read4k,
//        read1m, stall; default all), --sides=handle,direct,kernel (for profiling
//        one side), --stat-passes=N (stats of every name per round, default 1: more for
//        profiling), --stall-rounds=N (default 1), --snapshots=N (a stall run's
//        snapshots, default 10; at most 32 in all runs), --snapshot-gap-ms=N (writes before
//        each snapshot and after the last, default 500), --flush-first (the logical log
//        written back just before each snapshot, outside the snapshot's time, and the
//        write-back's time printed), --lite (the store in its lite reference mode, where a
//        snapshot adds no reference per extent), --background-writeback (the logical log
//        writes back beside its group commits).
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
#include "kolm/fs/attr.h"
#include "kolm/fs/create.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/remove.h"
#include "kolm/logical/session.h"
#include "kolm/logical/txn_config.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/memory.h"
#include "kolm/server/server.h"
#include "kolm/server/stats_manager.h"
#include "kolm/volume/vol_lib.h"

namespace {

using Clock = std::chrono::steady_clock;
using KOLMLogical::Session;

std::string gDir = "/tmp";
bool gDirect = false;
uint64_t gFiles = 5000;
unsigned gRounds = 3;
double gScale = 1;
std::vector<unsigned> gWorkers = {1, 16};
std::string gOps;    // empty: all
std::string gSides;  // empty: all three
uint64_t gStatPasses = 1;
unsigned gStallRounds = 1;
unsigned gSnapshots = 10;
uint64_t gSnapshotGapMs = 500;
bool gFlushFirst = false;
bool gLite = false;
bool gBackgroundWriteBack = false;

constexpr unsigned kManagers = 8;
constexpr unsigned kMaxWorkers = 16;
constexpr unsigned kStallWriters = 16;
constexpr uint64_t kFileBytes = 16ull << 20;
constexpr uint64_t kBlock = 4096;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kFileMode = 0100644;
constexpr uint32_t kDirMode = 040755;
constexpr uint16_t kNoTag = 0xffff;
const ZARNUUID kNoClient{};

enum Side { kHandle = 0, kDirectFS = 1, kKernel = 2, kSides = 3 };
const char* const kSideNames[kSides] = {"handle", "direct", "kernel"};

bool Listed(const std::string& list, const std::string& name) {
  return list.empty() || ("," + list + ",").find("," + name + ",") != std::string::npos;
}

bool SideOn(Side side) { return Listed(gSides, kSideNames[side]); }

template <typename F>
void OnFiber(F fn) {
  KOLMBenchInstance::OnFiber(std::move(fn));
}

double Median(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

uint64_t Scaled(uint64_t n) {
  const double v = static_cast<double>(n) * gScale;
  return v < 1 ? 1 : static_cast<uint64_t>(v);
}

std::string NameOf(uint64_t i) {
  char buf[32];
  snprintf(buf, sizeof buf, "file-%08lu.dat", i);
  return buf;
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
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  char* data;
};

// One data row: each worker `ops` operations of `size` bytes on its own file, sequential
// from 0 or at random blocks.
struct DataWork {
  const char* name;
  bool write;
  uint64_t size;
  bool random;
  uint64_t ops;  // per worker
};

uint64_t OffsetOf(const DataWork& work, uint64_t i, std::mt19937_64* rng) {
  if (work.random) {
    return (*rng)() % (kFileBytes / kBlock) * kBlock;
  }
  return i * work.size % kFileBytes;
}

// The metadata phases; a stat takes names[picks[i]], the others names[i].
enum Phase { kCreate = 0, kStat = 1, kUnlink = 2, kPhases = 3 };
const char* const kPhaseNames[kPhases] = {"create", "stat", "unlink"};
// Names (picks) of one phase a side runs before the next side's turn.
constexpr uint64_t kMetaChunk[kPhases] = {100, 5000, 100};

// Runs body(worker) on `workers` threads; the seconds until the last is done.
template <typename F>
double OnThreads(unsigned workers, F body) {
  std::vector<std::thread> threads;
  const Clock::time_point t0 = Clock::now();
  for (unsigned w = 0; w < workers; w++) {
    threads.emplace_back([&, w] { body(w); });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  return KOLMBenchSeconds(t0);
}

template <typename F>
double OnFibers(unsigned workers, F body) {
  return KOLMBenchOnFibers(kManagers, workers, "bench-vol-handle", body);
}

// Notes the first failure of many workers.
class FirstFailure {
 public:
  void Note(TSK_ReturnStatus s) {
    TSK_ReturnStatus none = TSK_OK;
    if (s != TSK_OK) {
      failure_.compare_exchange_strong(none, s);
    }
  }
  bool Ok() const { return failure_.load() == TSK_OK; }
  TSK_ReturnStatus Get() const { return failure_.load(); }

 private:
  std::atomic<TSK_ReturnStatus> failure_{TSK_OK};
};

// ---- the kernel's file system ----

class KernelPeer {
 public:
  ~KernelPeer() {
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

  // The scratch directory beside the store, with one 16 MiB file per worker, written and
  // synced.
  bool Open() {
    std::string tmpl = gDir + "/kolm-bench-vol-handle-peer-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      return false;
    }
    dir_ = tmpl;
    AlignedBuffer buf(kMiB);
    for (unsigned i = 0; i < kMaxWorkers; i++) {
      paths_.push_back(dir_ + "/f" + std::to_string(i));
      const int fd = open(paths_.back().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        return false;
      }
      fds_.push_back(fd);
      for (uint64_t off = 0; off < kFileBytes; off += kMiB) {
        if (pwrite(fd, buf.data, kMiB, static_cast<off_t>(off)) != static_cast<ssize_t>(kMiB)) {
          return false;
        }
      }
      if (fdatasync(fd) != 0) {
        return false;
      }
    }
    return true;
  }

  // A fresh directory for a metadata round (closed and removed by EndMetaDir).
  bool BeginMetaDir() {
    std::string tmpl = dir_ + "/meta-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      return false;
    }
    metaDir_ = tmpl;
    metaFd_ = open(tmpl.c_str(), O_RDONLY | O_DIRECTORY);
    return metaFd_ >= 0;
  }
  void EndMetaDir() {
    if (metaFd_ >= 0) {
      close(metaFd_);
      metaFd_ = -1;
    }
    rmdir(metaDir_.c_str());
  }

  // The seconds of one phase over items [first, last) in the round's directory; -1 on a
  // failure.
  double Meta(Phase phase, unsigned workers, const std::vector<std::string>& names,
              const std::vector<uint64_t>& picks, uint64_t first, uint64_t last) {
    std::atomic<bool> ok{true};
    const int dfd = metaFd_;
    const double secs = OnThreads(workers, [&](unsigned w) {
      struct stat st;
      for (uint64_t i = first + w; ok && i < last; i += workers) {
        if (phase == kCreate) {
          const int fd = openat(dfd, names[i].c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
          if (fd < 0 || fsync(fd) != 0 || close(fd) != 0 || fsync(dfd) != 0) {
            ok = false;
          }
        } else if (phase == kStat) {
          ok = fstatat(dfd, names[picks[i]].c_str(), &st, 0) == 0;
        } else {
          ok = unlinkat(dfd, names[i].c_str(), 0) == 0 && fsync(dfd) == 0;
        }
      }
    });
    return ok ? secs : -1;
  }

  // The seconds of each worker's operations [first, last) of `work` on `workers` threads;
  // -1 on a failure.
  double Data(const DataWork& work, unsigned workers, uint64_t first, uint64_t last) {
    std::atomic<bool> ok{true};
    const double secs = OnThreads(workers, [&](unsigned w) {
      AlignedBuffer buf(work.size);
      std::mt19937_64 rng(w + 1 + first * kMaxWorkers);
      for (uint64_t i = first; i < last && ok; i++) {
        const off_t off = static_cast<off_t>(OffsetOf(work, i, &rng));
        if (work.write) {
          ok = pwrite(fds_[w], buf.data, work.size, off) == static_cast<ssize_t>(work.size) &&
               fdatasync(fds_[w]) == 0;
        } else {
          ok = pread(fds_[w], buf.data, work.size, off) == static_cast<ssize_t>(work.size);
        }
      }
    });
    return ok ? secs : -1;
  }

 private:
  std::string dir_;
  std::string metaDir_;
  int metaFd_ = -1;
  std::vector<std::string> paths_;
  std::vector<int> fds_;
};

// ---- the store ----

// The formatted instance with one volume, its sessions committed durably (syncWrites stays
// on), as the peer's fsync calls make its own; a handle on the live volume for every
// worker, and two sets of files, the handle's and the direct calls'.
class HandleBenchStore {
 public:
  ~HandleBenchStore() { Close(); }

  bool Open() {
    KOLMBenchInstanceOptions options;
    options.dataStoreBytes = 4 * 266338304ull;  // four bitmap spans: 1 GiB
    options.oneChunkBytes = 8ull << 30;
    options.skipLLogDeadlineFiber = false;
    options.backgroundWriteBack = gBackgroundWriteBack;
    if (!instance_.OpenWithVolume(gDir, "vol-handle", gDirect, &volume_, options)) {
      return false;
    }
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      if (gLite) {
        status = server()->EnableFeatureSnapshotRefLite();
        if (status != TSK_OK) {
          return;
        }
      }
      KOLMVolLocator locator;
      locator.volUUID = volume_;
      locator.snapId = 0;
      status = server()->GetVolLib()->Open(&locator, &handles_[0]);
      for (unsigned w = 1; status == TSK_OK && w < kMaxWorkers; w++) {
        handles_[w] = handles_[0];
      }
      // Worker w's two files one after the other, so that they are laid out alike.
      for (unsigned w = 0; status == TSK_OK && w < kMaxWorkers; w++) {
        for (int side = 0; status == TSK_OK && side < 2; side++) {
          status = MakeWrittenFile(std::string(side == 0 ? "h" : "d") + std::to_string(w),
                                   &files_[side][w]);
        }
      }
    });
    if (status != TSK_OK) {
      fprintf(stderr, "store set-up: %s\n", TSK_ReturnStatusToString(status));
      return false;
    }
    open_ = true;
    return true;
  }

  void Close() {
    if (open_) {
      OnFiber([&] {
        for (VolHandle& h : handles_) {
          h.Close();
        }
        if (server()->GetVolLib()->NumOpenVolumes() != 0) {
          fprintf(stderr, "volume registry still busy at the end\n");
        }
      });
      open_ = false;
    }
    instance_.Close();
  }

  // A new directory in the root, made through the handle.
  TSK_ReturnStatus MakeDir(const std::string& name, uint64_t* dirId) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      uint64_t inode = 0;
      status = handles_[0].CreateDir(KOLM_ROOT_OBJ_ID, name.c_str(), 0, 0, kDirMode, kNoClient,
                                     false, kNoTag, dirId, &inode);
    });
    return status;
  }

  // The seconds of one phase over items [first, last) in `dirId`; -1 on a failure.
  double Meta(Side side, Phase phase, unsigned workers, uint64_t dirId,
              const std::vector<std::string>& names, const std::vector<uint64_t>& picks,
              uint64_t first, uint64_t last) {
    FirstFailure failure;
    const double secs = OnFibers(workers, [&](unsigned w) {
      for (uint64_t i = first + w; failure.Ok() && i < last; i += workers) {
        if (phase == kCreate) {
          failure.Note(Create(side, w, dirId, names[i]));
        } else if (phase == kStat) {
          failure.Note(Stat(side, w, dirId, names[picks[i]]));
        } else {
          failure.Note(Unlink(side, w, dirId, names[i]));
        }
      }
    });
    if (!failure.Ok()) {
      fprintf(stderr, "%s %s: %s\n", kSideNames[side], kPhaseNames[phase],
              TSK_ReturnStatusToString(failure.Get()));
      return -1;
    }
    return secs;
  }

  // The seconds of each worker's operations [first, last) of `work` on `workers` fibers,
  // each on the side's own file; -1 on a failure.
  double Data(Side side, const DataWork& work, unsigned workers, uint64_t first, uint64_t last) {
    FirstFailure failure;
    const double secs = OnFibers(workers, [&](unsigned w) {
      AlignedBuffer buf(work.size);
      std::mt19937_64 rng(w + 1 + first * kMaxWorkers);
      for (uint64_t i = first; i < last && failure.Ok(); i++) {
        KOLMFileIOInfo io;
        io.offset = OffsetOf(work, i, &rng);
        io.length = work.size;
        io.buffer = buf.data;
        const uint64_t obj = files_[side][w];
        TSK_ReturnStatus status = TSK_OK;
        uint64_t n = work.size;
        if (work.write) {
          status = side == kHandle ? handles_[w].Write(obj, &io, false, false)
                                   : KOLMWrite(server(), volume_, 0, obj, &io, 0, false);
        } else if (side == kHandle) {
          status = handles_[w].Read(obj, &io, &n, false, false, false);
        } else {
          status = instance_.InSession(
              volume_, [&](Session* s) { return KOLMReadWithTxn(server(), s, obj, &io, &n); },
              KOLMLogical::KOLMCalcTupleCacheForRead());
        }
        if (status == TSK_OK && n != work.size) {
          status = TSK_READ_ERROR;
        }
        failure.Note(status);
      }
    });
    if (!failure.Ok()) {
      fprintf(stderr, "%s %s: %s\n", kSideNames[side], work.name,
              TSK_ReturnStatusToString(failure.Get()));
      return -1;
    }
    return secs;
  }

  // One stall run: kStallWriters fibers overwrite random blocks of the handle's files
  // through their handles while `snapshots` snapshots of the live volume are taken, one
  // every `gapMs` milliseconds of writes (and the same after the last).
  struct SnapStall {
    double durationMs = 0;
    double flushMs = 0;         // the write-back before it, with --flush-first
    double maxFlushUs = 0;      // the longest write that overlapped that write-back
    double maxAroundUs = 0;     // the longest write that overlapped the snapshot
    double medianBeforeUs = 0;  // the median write of the gap before it
    uint64_t around = 0;
  };
  struct Stall {
    std::vector<SnapStall> snaps;
    double maxElsewhereUs = 0;  // the longest write that overlapped no snapshot
    double groupCommitUs = 0;   // the logical log's mean group commit over the run
    uint64_t groups = 0;
    uint64_t writes = 0;
  };
  TSK_ReturnStatus StallRun(uint64_t gapMs, unsigned snapshots, unsigned round, Stall* out) {
    struct Op {
      int64_t startNs;
      int64_t endNs;
    };
    std::vector<std::vector<Op>> ops(kStallWriters);
    std::atomic<bool> stop{false};
    FirstFailure failure;
    const Clock::time_point t0 = Clock::now();
    auto nsSince = [&] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    };
    // [start, end) of each snapshot, in the run's nanoseconds.
    std::vector<std::pair<int64_t, int64_t>> spans(snapshots);
    std::vector<std::pair<int64_t, int64_t>> flushes(snapshots);  // with --flush-first
    out->snaps.assign(snapshots, SnapStall{});
    const uint64_t commitNs0 = KOLMStatsManager::GetStat(KOLMStat_GroupCommitTimeNSec);
    const uint64_t commits0 = KOLMStatsManager::GetStat(KOLMStat_GroupCommitCount);
    std::vector<KOLMFiber*> fibers;
    for (unsigned w = 0; w < kStallWriters; w++) {
      fibers.push_back(KOLMFiber_CreateOn(
          static_cast<int>(1 + w % (kManagers - 1)),
          [&, w] {
            AlignedBuffer buf(kBlock);
            std::mt19937_64 rng(1000 * round + w + 1);
            ops[w].reserve(1 << 16);
            while (!stop.load(std::memory_order_relaxed) && failure.Ok()) {
              KOLMFileIOInfo io;
              io.offset = rng() % (kFileBytes / kBlock) * kBlock;
              io.length = kBlock;
              io.buffer = buf.data;
              const int64_t start = nsSince();
              failure.Note(handles_[w].Write(files_[kHandle][w], &io, false, false));
              ops[w].push_back({start, nsSince()});
            }
          },
          "bench-vol-handle-writer"));
    }
    // The snapshot taker has a handle of its own.
    VolHandle taker;
    KOLMFiber* snapper = KOLMFiber_CreateOn(
        static_cast<int>(kManagers - 1),
        [&] {
          taker = handles_[0];
          for (unsigned i = 0; i < snapshots && failure.Ok(); i++) {
            KOLMFiber_Usleep(gapMs * 1000);
            if (gFlushFirst) {
              flushes[i].first = nsSince();
              failure.Note(instance_.llog()->Flush(false, false));
              flushes[i].second = nsSince();
              out->snaps[i].flushMs =
                  static_cast<double>(flushes[i].second - flushes[i].first) / 1e6;
            }
            uint64_t id = 0;
            spans[i].first = nsSince();
            failure.Note(
                taker.Snapshot("stall" + std::to_string(round) + "-" + std::to_string(i), &id));
            spans[i].second = nsSince();
          }
          KOLMFiber_Usleep(gapMs * 1000);
          stop = true;
          taker.Close();
        },
        "bench-vol-handle-snapshot");
    snapper->Join();
    for (KOLMFiber* f : fibers) {
      f->Join();
    }
    if (!failure.Ok()) {
      return failure.Get();
    }
    const uint64_t commits = KOLMStatsManager::GetStat(KOLMStat_GroupCommitCount) - commits0;
    const uint64_t commitNs = KOLMStatsManager::GetStat(KOLMStat_GroupCommitTimeNSec) - commitNs0;
    out->groups = commits;
    out->groupCommitUs = commits > 0 ? static_cast<double>(commitNs) / 1000 / commits : 0;
    // Each write goes with every snapshot it overlapped, or else with the gap it fell in
    // (gap i lies before snapshot i; the last one after the last snapshot).
    std::vector<std::vector<double>> gaps(snapshots + 1);
    for (const std::vector<Op>& list : ops) {
      for (const Op& op : list) {
        const double us = static_cast<double>(op.endNs - op.startNs) / 1000;
        out->writes++;
        // The first snapshot that ends after the write starts.
        const size_t first = static_cast<size_t>(
            std::upper_bound(
                spans.begin(), spans.end(), op.startNs,
                [](int64_t t, const std::pair<int64_t, int64_t>& sp) { return t < sp.second; }) -
            spans.begin());
        for (size_t i = 0; gFlushFirst && i < flushes.size(); i++) {
          if (op.startNs < flushes[i].second && op.endNs > flushes[i].first) {
            out->snaps[i].maxFlushUs = std::max(out->snaps[i].maxFlushUs, us);
          }
        }
        bool overlapped = false;
        for (size_t i = first; i < spans.size() && spans[i].first < op.endNs; i++) {
          overlapped = true;
          out->snaps[i].around++;
          out->snaps[i].maxAroundUs = std::max(out->snaps[i].maxAroundUs, us);
        }
        if (!overlapped) {
          out->maxElsewhereUs = std::max(out->maxElsewhereUs, us);
          gaps[first].push_back(us);
        }
      }
    }
    for (unsigned i = 0; i < snapshots; i++) {
      out->snaps[i].medianBeforeUs = Median(gaps[i]);
      out->snaps[i].durationMs = static_cast<double>(spans[i].second - spans[i].first) / 1e6;
    }
    return TSK_OK;
  }

 private:
  KOLMServer* server() const { return instance_.server(); }

  // A file in the root, made through the handle and filled with 1 MiB writes (not
  // measured), so that every row overwrites data in place.
  TSK_ReturnStatus MakeWrittenFile(const std::string& name, uint64_t* obj) {
    uint64_t inode = 0;
    TSK_ReturnStatus status = handles_[0].CreateFile(
        KOLM_ROOT_OBJ_ID, name.c_str(), 0, 0, kFileMode, kNoClient, false, kNoTag, obj, &inode);
    AlignedBuffer buf(kMiB);
    for (uint64_t off = 0; status == TSK_OK && off < kFileBytes; off += kMiB) {
      KOLMFileIOInfo io;
      io.offset = off;
      io.length = kMiB;
      io.buffer = buf.data;
      status = KOLMWrite(server(), volume_, 0, *obj, &io, 0, false);
    }
    return status;
  }

  TSK_ReturnStatus Create(Side side, unsigned w, uint64_t dirId, const std::string& name) {
    uint64_t obj = 0;
    uint64_t inode = 0;
    if (side == kHandle) {
      return handles_[w].CreateFile(dirId, name.c_str(), 0, 0, kFileMode, kNoClient, false, kNoTag,
                                    &obj, &inode);
    }
    return KOLMCreateFile(server(), volume_, 0, dirId, name.c_str(), 0, 0, kFileMode, kNoClient,
                          false, kNoTag, false, &obj, &inode);
  }

  // The name's object, as Lookup finds it: a session of its own.
  TSK_ReturnStatus Find(Side side, unsigned w, uint64_t dirId, const std::string& name,
                        uint64_t* obj) {
    uint32_t type = 0;
    if (side == kHandle) {
      return handles_[w].Lookup(dirId, name.c_str(), kNoClient, false, kNoTag, obj, &type);
    }
    return instance_.InSession(volume_, [&](Session* s) {
      return KOLMLookupObjId(s, dirId, name.c_str(), true, false, obj, &type);
    });
  }

  TSK_ReturnStatus Stat(Side side, unsigned w, uint64_t dirId, const std::string& name) {
    uint64_t obj = 0;
    TSK_ReturnStatus status = Find(side, w, dirId, name, &obj);
    if (status != TSK_OK) {
      return status;
    }
    P9ObjectAttr attr;
    KOLMObjType type{};
    uint64_t inode = 0;
    if (side == kHandle) {
      return handles_[w].GetAttr(obj, &attr, &type, &inode);
    }
    return instance_.InSession(volume_, [&](Session* s) {
      return KOLMGetAttr(server(), s, obj, &attr, &type, &inode, false);
    });
  }

  TSK_ReturnStatus Unlink(Side side, unsigned w, uint64_t dirId, const std::string& name) {
    uint64_t obj = 0;
    TSK_ReturnStatus status = Find(side, w, dirId, name, &obj);
    if (status != TSK_OK) {
      return status;
    }
    if (side == kHandle) {
      return handles_[w].DeleteFile(dirId, obj, name.c_str());
    }
    return KOLMDeleteFile(server(), volume_, 0, dirId, obj, name.c_str(), false);
  }

  KOLMBenchInstance instance_;
  ZARNUUID volume_;
  VolHandle handles_[kMaxWorkers];
  uint64_t files_[2][kMaxWorkers] = {};
  bool open_ = false;
};

// ---- the table ----

// Medians over the rounds of each side's figure.
struct RowFigures {
  std::vector<double> v[kSides];
  double Get(Side side) const { return Median(v[side]); }
};

void PrintHeader() {
  printf("%-10s %-7s | %10s %10s %10s | %13s %8s %13s | %12s %12s\n", "op", "workers", "handle/s",
         "direct/s", "kernel/s", "handle/direct", "overhead", "rounds' range", "handle/kernel",
         "direct/kernel");
}

void PrintRow(const char* op, unsigned workers, const RowFigures& f) {
  const double h = f.Get(kHandle);
  const double d = f.Get(kDirectFS);
  const double k = f.Get(kKernel);
  char hd[16] = "-", over[16] = "-", range[32] = "-", hk[16] = "-", dk[16] = "-";
  if (h > 0 && d > 0) {
    snprintf(hd, sizeof hd, "%.3f", h / d);
    snprintf(over, sizeof over, "%+.1f%%", (d / h - 1) * 100);
  }
  // Each round's own handle / direct: both sides ran in the same minutes.
  if (f.v[kHandle].size() == f.v[kDirectFS].size() && !f.v[kHandle].empty()) {
    std::vector<double> ratios;
    for (size_t r = 0; r < f.v[kHandle].size(); r++) {
      ratios.push_back(f.v[kDirectFS][r] > 0 ? f.v[kHandle][r] / f.v[kDirectFS][r] : 0);
    }
    std::sort(ratios.begin(), ratios.end());
    snprintf(range, sizeof range, "%.3f-%.3f", ratios.front(), ratios.back());
  }
  if (h > 0 && k > 0) {
    snprintf(hk, sizeof hk, "%.2f", h / k);
  }
  if (d > 0 && k > 0) {
    snprintf(dk, sizeof dk, "%.2f", d / k);
  }
  printf("%-10s %-7u | %10.0f %10.0f %10.0f | %13s %8s %13s | %12s %12s\n", op, workers, h, d, k,
         hd, over, range, hk, dk);
  fflush(stdout);
}

// The order of the sides in turn t: the six orders in turn, so that each side comes first,
// and after each other, as often as the others.
Side SideAt(uint64_t turn, int i) {
  static constexpr int kOrders[6][kSides] = {{0, 1, 2}, {1, 0, 2}, {2, 0, 1},
                                             {0, 2, 1}, {1, 2, 0}, {2, 1, 0}};
  return static_cast<Side>(kOrders[turn % 6][i]);
}

// Runs items [0, n) on every side in chunks of `chunk`, the sides taking turns chunk by
// chunk (so that the disk's swings fall on all of them), run(side, first, last) giving
// the seconds of one chunk; *secs receives each side's sum. False on a failure.
template <typename F>
bool Interleaved(uint64_t n, uint64_t chunk, unsigned round, F run, double secs[kSides]) {
  for (int side = 0; side < kSides; side++) {
    secs[side] = 0;
  }
  uint64_t turn = round;
  for (uint64_t first = 0; first < n; first += chunk, turn++) {
    const uint64_t last = std::min(n, first + chunk);
    for (int i = 0; i < kSides; i++) {
      const Side side = SideAt(turn, i);
      if (!SideOn(side)) {
        continue;
      }
      const double s = run(side, first, last);
      if (s < 0) {
        return false;
      }
      secs[side] += s;
    }
  }
  return true;
}

int Run() {
  printf("load %.2f at start; store and peer under %s%s; %lu names, %u rounds\n",
         KOLMBenchLoadAverage(), gDir.c_str(), gDirect ? " (store files O_DIRECT)" : "", gFiles,
         gRounds);
  KernelPeer peer;
  if (!peer.Open()) {
    fprintf(stderr, "peer set-up failed\n");
    return 1;
  }
  HandleBenchStore store;
  if (!store.Open()) {
    fprintf(stderr, "store set-up failed\n");
    return 1;
  }
  std::vector<std::string> names(gFiles);
  for (uint64_t i = 0; i < gFiles; i++) {
    names[i] = NameOf(i);
  }
  std::vector<uint64_t> picks;
  std::mt19937_64 rng(7);
  for (uint64_t pass = 0; pass < gStatPasses; pass++) {
    std::vector<uint64_t> order(gFiles);
    for (uint64_t i = 0; i < gFiles; i++) {
      order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), rng);
    picks.insert(picks.end(), order.begin(), order.end());
  }

  PrintHeader();
  int rc = 0;
  uint64_t dirs = 0;
  for (unsigned workers : gWorkers) {
    if (!Listed(gOps, "meta")) {
      break;
    }
    RowFigures rows[kPhases];
    for (unsigned round = 0; round < gRounds && rc == 0; round++) {
      uint64_t dirIds[2] = {};
      for (int side = 0; side < 2 && rc == 0; side++) {
        if (store.MakeDir("meta-" + std::to_string(dirs++), &dirIds[side]) != TSK_OK) {
          rc = 1;
        }
      }
      if (rc != 0 || !peer.BeginMetaDir()) {
        fprintf(stderr, "metadata directories failed\n");
        return 1;
      }
      for (int phase = 0; phase < kPhases && rc == 0; phase++) {
        double secs[kSides];
        const uint64_t n = phase == kStat ? picks.size() : gFiles;
        const bool ok = Interleaved(
            n, kMetaChunk[phase], round,
            [&](Side side, uint64_t first, uint64_t last) {
              const Phase ph = static_cast<Phase>(phase);
              return side == kKernel
                         ? peer.Meta(ph, workers, names, picks, first, last)
                         : store.Meta(side, ph, workers, dirIds[side], names, picks, first, last);
            },
            secs);
        if (!ok) {
          rc = 1;
          break;
        }
        for (int side = 0; side < kSides; side++) {
          if (SideOn(static_cast<Side>(side))) {
            rows[phase].v[side].push_back(static_cast<double>(n) / secs[side]);
          }
        }
      }
      peer.EndMetaDir();
    }
    for (int phase = 0; phase < kPhases; phase++) {
      PrintRow(kPhaseNames[phase], workers, rows[phase]);
    }
  }

  const uint64_t seq = kFileBytes / kMiB;
  // Operations per worker with one worker, and a side's turn of them.
  const std::vector<std::pair<DataWork, uint64_t>> works = {
      {{"write4k", true, kBlock, true, Scaled(1000)}, 100},
      {{"write1m", true, kMiB, false, Scaled(8 * seq)}, 16},
      {{"read4k", false, kBlock, true, Scaled(50000)}, 5000},
      {{"read1m", false, kMiB, false, Scaled(64 * seq)}, 128},
  };
  for (const auto& [work0, chunk0] : works) {
    if (!Listed(gOps, work0.name) || rc != 0) {
      continue;
    }
    for (unsigned workers : gWorkers) {
      // With more workers a quarter of the operations each, and a quarter to a turn.
      DataWork work = work0;
      uint64_t chunk = chunk0;
      if (workers > 1) {
        work.ops = std::max<uint64_t>(1, work.ops / 4);
        chunk = std::max<uint64_t>(1, chunk / 4);
      }
      RowFigures f;
      for (unsigned round = 0; round < gRounds && rc == 0; round++) {
        double secs[kSides];
        const bool ok = Interleaved(
            work.ops, chunk, round,
            [&](Side side, uint64_t first, uint64_t last) {
              return side == kKernel ? peer.Data(work, workers, first, last)
                                     : store.Data(side, work, workers, first, last);
            },
            secs);
        if (!ok) {
          rc = 1;
          break;
        }
        for (int side = 0; side < kSides; side++) {
          if (SideOn(static_cast<Side>(side))) {
            f.v[side].push_back(static_cast<double>(work.ops * workers) / secs[side]);
          }
        }
      }
      PrintRow(work.name, workers, f);
    }
  }

  if (Listed(gOps, "stall") && rc == 0) {
    for (unsigned round = 0; round < gStallRounds; round++) {
      HandleBenchStore::Stall s;
      const TSK_ReturnStatus status = store.StallRun(gSnapshotGapMs, gSnapshots, round, &s);
      if (status != TSK_OK) {
        fprintf(stderr, "stall run %u: %s\n", round, TSK_ReturnStatusToString(status));
        rc = 1;
        break;
      }
      printf(
          "\nsnapshots%s during %u writers of 4 KiB (handle), %lu ms of writes between them, "
          "run %u: %lu writes; group commit %.0f us (mean of %lu); longest write beside no "
          "snapshot %.0f us\n",
          gLite ? " (lite)" : "", kStallWriters, gSnapshotGapMs, round, s.writes, s.groupCommitUs,
          s.groups, s.maxElsewhereUs);
      printf("%-4s | %11s | %6s | %11s | %10s | %8s | %11s | %8s %15s\n", "snap", "snapshot ms",
             "writes", "longest us", "median us", "x median", "x gr.commit", "flush ms",
             "longest beside");
      for (size_t i = 0; i < s.snaps.size(); i++) {
        const HandleBenchStore::SnapStall& n = s.snaps[i];
        char flush[16] = "-";
        char beside[24] = "-";
        if (gFlushFirst) {
          snprintf(flush, sizeof flush, "%.1f", n.flushMs);
          snprintf(beside, sizeof beside, "%.0f us", n.maxFlushUs);
        }
        printf("%-4zu | %11.1f | %6lu | %11.0f | %10.0f | %8.1f | %11.1f | %8s %15s\n", i + 1,
               n.durationMs, n.around, n.maxAroundUs, n.medianBeforeUs,
               n.medianBeforeUs > 0 ? n.maxAroundUs / n.medianBeforeUs : 0,
               s.groupCommitUs > 0 ? n.maxAroundUs / s.groupCommitUs : 0, flush, beside);
      }
      fflush(stdout);
    }
  }
  printf("load %.2f at end\n", KOLMBenchLoadAverage());
  return rc;
}

std::vector<unsigned> ParseList(const char* text) {
  std::vector<unsigned> out;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const unsigned long v = strtoul(p, &end, 10);
    if (end == p || v == 0 || v > kMaxWorkers) {
      return {};
    }
    out.push_back(static_cast<unsigned>(v));
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') {
      return {};
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool ok = true;
  for (int i = 1; i < argc && ok; i++) {
    if (strncmp(argv[i], "--dir=", 6) == 0) {
      gDir = argv[i] + 6;
    } else if (strcmp(argv[i], "--direct") == 0) {
      gDirect = true;
    } else if (strncmp(argv[i], "--files=", 8) == 0) {
      gFiles = strtoull(argv[i] + 8, nullptr, 10);
      ok = gFiles > 0;
    } else if (strncmp(argv[i], "--rounds=", 9) == 0) {
      gRounds = static_cast<unsigned>(strtoul(argv[i] + 9, nullptr, 10));
      ok = gRounds > 0;
    } else if (strncmp(argv[i], "--scale=", 8) == 0) {
      gScale = strtod(argv[i] + 8, nullptr);
      ok = gScale > 0;
    } else if (strncmp(argv[i], "--workers=", 10) == 0) {
      gWorkers = ParseList(argv[i] + 10);
      ok = !gWorkers.empty();
    } else if (strncmp(argv[i], "--ops=", 6) == 0) {
      gOps = argv[i] + 6;
    } else if (strncmp(argv[i], "--sides=", 8) == 0) {
      gSides = argv[i] + 8;
    } else if (strncmp(argv[i], "--stat-passes=", 14) == 0) {
      gStatPasses = strtoull(argv[i] + 14, nullptr, 10);
      ok = gStatPasses > 0;
    } else if (strcmp(argv[i], "--background-writeback") == 0) {
      gBackgroundWriteBack = true;
    } else if (strcmp(argv[i], "--lite") == 0) {
      gLite = true;
    } else if (strcmp(argv[i], "--flush-first") == 0) {
      gFlushFirst = true;
    } else if (strncmp(argv[i], "--stall-rounds=", 15) == 0) {
      gStallRounds = static_cast<unsigned>(strtoul(argv[i] + 15, nullptr, 10));
      ok = gStallRounds > 0;
    } else if (strncmp(argv[i], "--snapshots=", 12) == 0) {
      gSnapshots = static_cast<unsigned>(strtoul(argv[i] + 12, nullptr, 10));
      ok = gSnapshots > 0;
    } else if (strncmp(argv[i], "--snapshot-gap-ms=", 18) == 0) {
      gSnapshotGapMs = strtoull(argv[i] + 18, nullptr, 10);
      ok = gSnapshotGapMs > 0;
    } else {
      ok = false;
    }
  }
  if (ok && Listed(gOps, "stall") && gStallRounds * gSnapshots > KOLMMaxSnapshotNames) {
    fprintf(stderr, "a volume holds at most %zu snapshots: --stall-rounds x --snapshots\n",
            KOLMMaxSnapshotNames);
    ok = false;
  }
  if (!ok) {
    fprintf(
        stderr,
        "usage: %s [--dir=PATH] [--direct] [--files=N] [--rounds=N] [--scale=X] "
        "[--workers=N[,N]] [--ops=meta,write4k,write1m,read4k,read1m,stall] "
        "[--sides=handle,direct,kernel] [--stat-passes=N] [--stall-rounds=N] "
        "[--snapshots=N] [--snapshot-gap-ms=N] [--flush-first] [--lite] [--background-writeback]\n",
        argv[0]);
    return 2;
  }
  if (!KOLMFiber_Init(kManagers, false, true, false)) {
    return 1;
  }
  const int rc = Run();
  KOLMFiber_Exit();
  return rc;
}
