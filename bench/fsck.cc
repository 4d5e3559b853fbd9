// The consistency check over a populated store: DIRS directories of FILES
// files each in one volume (even-numbered files 100 bytes, odd ones 16 KiB),
// written through volume handles by 16 fibers; with --tree=PATH the same
// names and sizes also go under PATH as plain files (for a peer's image).
// Then, RUNS times, a freshly opened server (a new server object and a new
// block cache: cold block cache, warm page cache) runs one all-volume
// check-only pass, timed alone; the median and every run are printed. The
// same again after a snapshot of the volume.
//
//   ./build/bench/bench_fsck [--dir=PATH] [--tree=PATH] [--dirs=N] [--files=N] [--runs=N]
//                            [--no-snapshot]
//
// Lines for scripts: "kolm_fsck <label> median_s=<s> runs_s=<s,s,...>".
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kolm/fs/node.h"
#include "kolm/fsck/format.h"
#include "kolm/fsck/fsck.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/server.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/param.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"

namespace {

// Passed to KOLMFiber_Init as its first argument. Populate places its writers on indices 1 to
// kManagers - 1, so the modulus there needs this to be at least 2.
constexpr unsigned kManagers = 8;
constexpr unsigned kWriters = 16;

std::string gDir = "/tmp";
std::string gTree;
uint64_t gDirs = 100;
uint64_t gFiles = 1000;
unsigned gRuns = 5;
bool gSnapshot = true;

using Clock = std::chrono::steady_clock;

// Joins before returning, so callers can capture locals by reference and read their status right
// after the call. Without the join those references could outlive the caller's frame.
template <typename F>
void OnFiber(F fn) {
  KOLMFiber_CreateOn(1, std::move(fn), "bench-fsck")->Join();
}

// The width is a minimum, not a limit: 7 gives "d007" and 1000 gives "d1000", so names stay
// distinct for large counts. The buffer holds the letter, the 20 digits of the largest 64-bit
// number and the terminator.
std::string DirName(uint64_t d) {
  char name[24];
  snprintf(name, sizeof(name), "d%03llu", static_cast<unsigned long long>(d));
  return name;
}
std::string FileName(uint64_t f) {
  char name[24];
  snprintf(name, sizeof(name), "f%04llu", static_cast<unsigned long long>(f));
  return name;
}
// Populate and WriteTree both take sizes from here, which keeps the two trees equal. Both write
// from a 16384-byte buffer, so a larger size here needs larger buffers there. With the defaults a
// directory holds 500 * 100 + 500 * 16384 = 8242000 bytes, and 100 directories about 824 MB.
size_t FileBytes(uint64_t f) { return f % 2 == 0 ? 100 : 16384; }

class Store {
 public:
  // The server goes first, then the block cache, then the manager that owns the cache. The first
  // two steps return early when there is nothing to stop, so this also works after Close.
  ~Store() {
    DropServer();
    StopCache();
    KOLMBenchDropManagerAndDir(&manager_, &dir_);
  }

  bool Create() {
    // mkdtemp replaces the X's in place, hence a local, writable string. dir_ is set only once the
    // directory exists.
    std::string tmpl = gDir + "/kolm-bench-fsck-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      return false;
    }
    dir_ = tmpl;
    manager_ = std::make_unique<KOLMManager>();
    // Set before StartCache, which hands the manager to the cache's Init.
    manager_->params.blockCacheNumBlks = 65536;
    manager_->params.useMoreCpus = true;
    KOLMSetManager(manager_.get());
    if (!StartCache()) {
      return false;
    }
    param_.dir = dir_;
    param_.metaStoreNumBytes = 1ull << 30;
    // Eight bitmap spans: room for the files' 800 MB.
    param_.dataStoreNumBytes = 8 * 266338304ull;
    param_.oneChunkNumBytes = 4ull << 30;
    param_.skipLLogDeadlineFiber = true;
    if (!NewServer(ZARNUUID{})) {
      return false;
    }
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      FILE* out = tmpfile();
      status = KOLMFormat::CreateInstance(server_.get(), out);
      fclose(out);
    });
    if (status != TSK_OK) {
      return false;
    }
    started_ = true;
    // Kept here because Close destroys the server object; Reopen passes it on to get a server for
    // the same store.
    uuid_ = server_->GetUUID();
    OnFiber([&] {
      KOLMVolumeConfig config;
      config.name = "bench";
      uint64_t inode = 0;
      status = KOLMVolume::CreateVolume(server_.get(), config, &volume_, &inode);
    });
    return status == TSK_OK;
  }

  // The directories and files, through one handle per writer fiber.
  bool Populate() {
    // Shared by all the writers, which run concurrently, hence atomic.
    std::atomic<int> failures{0};
    std::vector<KOLMFiber*> fibers;
    for (unsigned w = 0; w < kWriters; w++) {
      // Indices run from 1 to 7 and wrap: writer 0 goes to 1, writer 6 to 7, writer 7 to 1 again.
      // Index 0 gets no writer. The lambda copies w, since the loop changes it while earlier
      // fibers may be running.
      fibers.push_back(KOLMFiber_CreateOn(
          static_cast<int>(1 + w % (kManagers - 1)),
          [&, w] {
            KOLMVolLocator locator;
            locator.volUUID = volume_;
            locator.snapId = 0;
            VolHandle h;
            if (server_->GetVolLib()->Open(&locator, &h) != TSK_OK) {
              failures++;
              return;
            }
            std::string bytes(16384, 'b');
            // Striding by the writer count gives each directory exactly one writer, so no two
            // fibers create names in the same directory. With 100 directories writer 0 takes 0,
            // 16, ... 96 (seven) and writer 4 takes 4, 20, ... 84 (six). With fewer directories
            // than writers, the surplus writers create nothing.
            for (uint64_t d = w; d < gDirs; d += kWriters) {
              uint64_t dir = 0, inode = 0;
              TSK_ReturnStatus s = h.CreateDir(KOLM_ROOT_OBJ_ID, DirName(d).c_str(), 0, 0, 0755,
                                               ZARNUUID{}, false, 0xffff, &dir, &inode);
              for (uint64_t f = 0; s == TSK_OK && f < gFiles; f++) {
                uint64_t id = 0;
                s = h.CreateFile(dir, FileName(f).c_str(), 0, 0, 0644, ZARNUUID{}, false, 0xffff,
                                 &id, &inode);
                KOLMFileIOInfo io;
                io.length = FileBytes(f);
                io.buffer = bytes.data();
                // A failed create skips the write, and either failure ends the loop through its
                // condition, leaving s for the report below.
                if (s == TSK_OK) {
                  s = h.Write(id, &io, false, false);
                }
              }
              if (s != TSK_OK) {
                fprintf(stderr, "populate: %s\n", TSK_ReturnStatusToString(s));
                failures++;
                return;
              }
            }
          },
          "bench-fsck-writer"));
    }
    // Every fiber is joined even if one has failed, because they all hold references to this
    // frame. The count is final only after the last join.
    for (KOLMFiber* f : fibers) {
      f->Join();
    }
    return failures == 0;
  }

  bool Snapshot() {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      uint64_t inode = 0;
      status = KOLMVolume::SnapshotVolume(server_.get(), volume_, 0, "s1", 1, ZARNUUID{}, false,
                                          0xffff, &inode);
    });
    return status == TSK_OK;
  }

  // Stops the server and drops the block cache; the next Reopen starts both anew.
  void Close() {
    DropServer();
    StopCache();
  }

  bool Reopen() {
    // The cache comes up before the server, the reverse of Close. The uuid selects the store that
    // Create formatted.
    if (!StartCache() || !NewServer(uuid_)) {
      return false;
    }
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = server_->Start(); });
    started_ = status == TSK_OK;
    return started_;
  }

  // One all-volume check-only pass; its seconds, or a negative number when it
  // did not end TSK_OK.
  double Check() {
    // The report is collected in memory and printed only on failure, so terminal output is not
    // part of the timing.
    std::ostringstream out;
    KOLMFsckNS::Params params;
    params.server = server_.get();
    params.out = &out;
    TSK_ReturnStatus status = TSK_OK;
    double seconds = 0;
    OnFiber([&] {
      // The clock is read inside the fiber, which leaves fiber creation and the join out of the
      // result.
      const Clock::time_point t0 = Clock::now();
      status = KOLMFsck(&params);
      seconds = KOLMBenchSeconds(t0);
    });
    if (status != TSK_OK) {
      fprintf(stderr, "check: %s\n%s", TSK_ReturnStatusToString(status), out.str().c_str());
      return -1;
    }
    return seconds;
  }

 private:
  bool StartCache() {
    if (cacheUp_) {
      return true;
    }
    bool ok = false;
    OnFiber([&] {
      ok = manager_->cache->Init(manager_.get()) == TSK_OK &&
           manager_->InitTupleCacheAdmission() == TSK_OK;
    });
    cacheUp_ = ok;
    return ok;
  }
  void StopCache() {
    if (!cacheUp_) {
      return;
    }
    // Undoes StartCache in reverse: admission first, then the cache.
    KOLMBenchOnManager0([&] {
      manager_->ExitTupleCacheAdmission();
      manager_->cache->Exit();
    });
    cacheUp_ = false;
  }

  // Call only with server_ empty, as after DropServer: assigning over a live server would destroy
  // it without the Stop.
  bool NewServer(const ZARNUUID& uuid) {
    server_ = KOLMBenchAllocate(manager_.get(), param_, uuid, false);
    return server_ != nullptr;
  }
  void DropServer() {
    if (server_ == nullptr) {
      return;
    }
    OnFiber([&] { server_->Stop(); });
    started_ = false;
    server_.reset();
  }

  std::string dir_;
  std::unique_ptr<KOLMManager> manager_;
  std::unique_ptr<KOLMServer> server_;
  // Filled once by Create and reused for each new server, so a reopened store has the same
  // directory and sizes.
  KOLMParam param_;
  ZARNUUID uuid_;
  ZARNUUID volume_;
  bool cacheUp_ = false;
  bool started_ = false;
};

// The same names and sizes as plain files under gTree.
bool WriteTree() {
  const std::string bytes(16384, 'b');
  // An existing directory is accepted and files are truncated, so a tree can be written again in
  // place. Files left by an earlier run with larger counts stay. mkdir makes one level only, so
  // the parent of gTree must exist.
  if (mkdir(gTree.c_str(), 0755) != 0 && errno != EEXIST) {
    return false;
  }
  for (uint64_t d = 0; d < gDirs; d++) {
    const std::string dir = gTree + "/" + DirName(d);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return false;
    }
    for (uint64_t f = 0; f < gFiles; f++) {
      std::ofstream out(dir + "/" + FileName(f), std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(FileBytes(f)));
      if (!out) {
        return false;
      }
    }
  }
  return true;
}

// Each run closes first, so even the first one does not reuse the server and cache that did the
// writing. One failed run abandons the whole measurement without printing a line.
bool Measure(Store* store, const char* label) {
  std::vector<double> runs;
  for (unsigned r = 0; r < gRuns; r++) {
    store->Close();
    if (!store->Reopen()) {
      fprintf(stderr, "reopen failed\n");
      return false;
    }
    const double s = store->Check();
    if (s < 0) {
      return false;
    }
    runs.push_back(s);
  }
  // A sorted copy, so that the runs print in the order they were made. Five runs give the third
  // smallest; four also give the third, the upper of the middle two, not their mean.
  std::vector<double> sorted = runs;
  std::sort(sorted.begin(), sorted.end());
  printf("kolm_fsck %s median_s=%.3f runs_s=", label, sorted[sorted.size() / 2]);
  for (size_t i = 0; i < runs.size(); i++) {
    printf("%s%.3f", i == 0 ? "" : ",", runs[i]);
  }
  printf("\n");
  fflush(stdout);
  return true;
}

int Run() {
  Store store;
  // Starts before Create, so the printed time covers formatting and volume creation as well as the
  // files.
  const Clock::time_point t0 = Clock::now();
  if (!store.Create() || !store.Populate()) {
    fprintf(stderr, "store set-up failed\n");
    return 1;
  }
  printf("populated %llu files in %.1f s\n", static_cast<unsigned long long>(gDirs * gFiles),
         KOLMBenchSeconds(t0));
  if (!gTree.empty() && !WriteTree()) {
    fprintf(stderr, "tree under %s failed\n", gTree.c_str());
    return 1;
  }
  if (!Measure(&store, "no_snapshot")) {
    return 1;
  }
  if (gSnapshot) {
    // Measure leaves its last reopened server running, and the snapshot is taken on that one.
    if (!store.Snapshot()) {
      fprintf(stderr, "snapshot failed\n");
      return 1;
    }
    if (!Measure(&store, "snapshot")) {
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool ok = true;
  for (int i = 1; i < argc && ok; i++) {
    if (strncmp(argv[i], "--dir=", 6) == 0) {
      gDir = argv[i] + 6;
    } else if (strncmp(argv[i], "--tree=", 7) == 0) {
      gTree = argv[i] + 7;
    } else if (strncmp(argv[i], "--dirs=", 7) == 0) {
      gDirs = strtoull(argv[i] + 7, nullptr, 10);
      // Text without leading digits parses as 0 and is refused here, as is a plain 0.
      ok = gDirs > 0;
    } else if (strncmp(argv[i], "--files=", 8) == 0) {
      gFiles = strtoull(argv[i] + 8, nullptr, 10);
      ok = gFiles > 0;
    } else if (strncmp(argv[i], "--runs=", 7) == 0) {
      gRuns = static_cast<unsigned>(strtoul(argv[i] + 7, nullptr, 10));
      ok = gRuns > 0;
    } else if (strcmp(argv[i], "--no-snapshot") == 0) {
      gSnapshot = false;
    } else {
      ok = false;
    }
  }
  if (!ok) {
    fprintf(stderr,
            "usage: %s [--dir=PATH] [--tree=PATH] [--dirs=N] [--files=N] [--runs=N] "
            "[--no-snapshot]\n",
            argv[0]);
    return 2;
  }
  if (!KOLMFiber_Init(kManagers, false, true, false)) {
    return 1;
  }
  // The store is local to Run, so its destructor, which runs fibers, has finished before
  // KOLMFiber_Exit.
  const int rc = Run();
  KOLMFiber_Exit();
  return rc;
}
