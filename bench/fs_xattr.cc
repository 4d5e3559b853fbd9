// Stored extended attributes of one file, on a store formatted on disk, beside the kernel's
// own file system on a file in a scratch directory under --dir, in the same run:
//   set9p   the 9P path, one session each: the attribute create (a pending value), the
//           write of the value, the commit at the clunk; three group commits, each synced;
//   set     the same three steps in one session: one synced group commit;
//           peer of both: setxattr + fsync (the journal commit that makes it durable);
//   get     KOLM_XattrGet in a read session of its own; peer: getxattr.
// Every set replaces the value of one name, as a repeated setxattr does. Values of 64 bytes
// and of 4 KiB; the peer's file system may refuse 4096 bytes in one block (ext4 without
// large attributes): its row then uses the largest value it takes, as printed.
// The shared disk's sync rate drifts within seconds, so the two sides alternate in rounds
// and each figure is the median over the rounds (ratios: the median of the rounds' ratios).
// A main of its own printing one table, since the rows are ratios of two measures.
// Flags: --dir=PATH (default /tmp; a real disk, not tmpfs), --direct (O_DIRECT store files),
//        --sets=N and --gets=N (per round and row, defaults 200 and 5000), --rounds=R (7).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_instance.h"
#include "kolm/fs/node.h"
#include "kolm/fs/xattr.h"
#include "kolm/logical/session.h"
#include "kolm/logical/txn_config.h"
#include "kolm/runtime/fiber.h"

namespace {

using Clock = std::chrono::steady_clock;
using KOLMLogical::Session;

std::string gDir = "/tmp";
bool gDirect = false;
uint64_t gSets = 200;
uint64_t gGets = 5000;
uint64_t gRounds = 7;

constexpr const char* kName = "user.bench";

template <typename F>
void OnFiber(F fn) {
  KOLMBenchInstance::OnFiber(std::move(fn));
}

std::string Value(size_t n, uint64_t round) {
  std::string v(n, '\0');
  for (size_t i = 0; i < n; i++) {
    v[i] = static_cast<char>('a' + (i + round) % 26);
  }
  return v;
}

struct Rates {
  double set9p = 0;
  double set = 0;
  double get = 0;
};

// ---- the kernel's file system ----

// The largest value up to `want` bytes the file system takes for one attribute of the file.
size_t KernelValueSize(int fd, size_t want) {
  for (size_t n = want; n > 0; n -= n > 64 ? 16 : 1) {
    const std::string v = Value(n, 0);
    if (fsetxattr(fd, kName, v.data(), v.size(), 0) == 0) {
      return n;
    }
  }
  return 0;
}

// One file in a scratch directory of its own.
class KernelFile {
 public:
  ~KernelFile() {
    if (fd_ >= 0) {
      close(fd_);
      unlink(path_.c_str());
    }
    if (!dir_.empty()) {
      rmdir(dir_.c_str());
    }
  }

  // The file, and the value size it takes for `want`; false on failure.
  bool Open(size_t want) {
    std::string tmpl = gDir + "/kolm-bench-xattr-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      return false;
    }
    dir_ = tmpl;
    path_ = dir_ + "/f";
    fd_ = open(path_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
    if (fd_ < 0 || fsync(fd_) != 0) {
      return false;
    }
    size_ = KernelValueSize(fd_, want);
    return size_ != 0;
  }

  size_t size() const { return size_; }

  bool Round(uint64_t round, Rates* out) {
    bool ok = true;
    Clock::time_point t0 = Clock::now();
    for (uint64_t i = 0; ok && i < gSets; i++) {
      const std::string v = Value(size_, round * gSets + i);
      ok = fsetxattr(fd_, kName, v.data(), v.size(), 0) == 0 && fsync(fd_) == 0;
    }
    out->set = static_cast<double>(gSets) / KOLMBenchSeconds(t0);
    out->set9p = out->set;
    std::string buf(size_, '\0');
    t0 = Clock::now();
    for (uint64_t i = 0; ok && i < gGets; i++) {
      ok = fgetxattr(fd_, kName, buf.data(), buf.size()) == static_cast<ssize_t>(size_);
    }
    out->get = static_cast<double>(gGets) / KOLMBenchSeconds(t0);
    return ok;
  }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
  size_t size_ = 0;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- the store ----

class XattrBenchStore {
 public:
  bool Open() { return instance_.OpenWithVolume(gDir, "fs-xattr", gDirect, &volume_); }

  // One round of sets and gets of one name of `file` with values of `size` bytes. On a
  // fiber.
  TSK_ReturnStatus Round(uint64_t file, size_t size, uint64_t round, Rates* out) {
    TSK_ReturnStatus status = TSK_OK;
    const uint64_t base = round * 2 * gSets;
    Clock::time_point t0 = Clock::now();
    for (uint64_t i = 0; status == TSK_OK && i < gSets; i++) {
      status = Set9P(file, Value(size, base + i));
    }
    out->set9p = static_cast<double>(gSets) / KOLMBenchSeconds(t0);
    t0 = Clock::now();
    for (uint64_t i = 0; status == TSK_OK && i < gSets; i++) {
      status = SetOneSession(file, Value(size, base + gSets + i));
    }
    out->set = static_cast<double>(gSets) / KOLMBenchSeconds(t0);
    const std::string want = Value(size, base + 2 * gSets - 1);
    uint64_t wrong = 0;
    t0 = Clock::now();
    for (uint64_t i = 0; status == TSK_OK && i < gGets; i++) {
      std::string value;
      status =
          InSession([&](Session* s) { return KOLM_XattrGet(server(), s, file, kName, &value); },
                    KOLMLogical::KOLMCalcTupleCacheForRead());
      wrong += value == want ? 0 : 1;
    }
    out->get = static_cast<double>(gGets) / KOLMBenchSeconds(t0);
    return status == TSK_OK && wrong != 0 ? TSK_FAILURE : status;
  }

  // A new empty file in the root. On a fiber.
  TSK_ReturnStatus MakeFile(const char* name, uint64_t* id) {
    return InSession([&](Session* s) {
      return instance_.MakeObject(s, KOLM_ROOT_OBJ_ID, name, 0644, KOLM_OBJ_FILE, id);
    });
  }

 private:
  KOLMServer* server() const { return instance_.server(); }

  TSK_ReturnStatus Set9P(uint64_t file, const std::string& value) {
    uint64_t id = 0;
    TSK_ReturnStatus status = KOLM_XattrCreate(server(), volume_, 0, file, kName, 0, value.size(),
                                               client_, false, 0, noChange_, nullptr, &id, nullptr);
    if (status == TSK_OK) {
      status = InSession(
          [&](Session* s) { return Write(s, file, id, value); },
          KOLMLogical::KOLMCalcTupleCacheForWrite(value.size(), server()->param_.dataBlkShift));
    }
    if (status == TSK_OK) {
      status = InSession(
          [&](Session* s) {
            return KOLM_XAttrSaveOnClunk(server(), s, file, id, noChange_, nullptr, false, kName);
          },
          204800);
    }
    return status;
  }

  TSK_ReturnStatus SetOneSession(uint64_t file, const std::string& value) {
    return InSession(
        [&](Session* s) {
          uint64_t id = 0;
          TSK_ReturnStatus st =
              KOLM_XattrCreateWithTxn(server(), s, volume_, 0, file, kName, 0, value.size(),
                                      noChange_, true, nullptr, &id, nullptr);
          if (st == TSK_OK) {
            st = Write(s, file, id, value);
          }
          if (st == TSK_OK) {
            st = KOLM_XAttrSaveOnClunk(server(), s, file, id, noChange_, nullptr, false, kName);
          }
          return st;
        },
        204800);
  }

  TSK_ReturnStatus Write(Session* s, uint64_t file, uint64_t id, const std::string& value) {
    KOLMFileIOInfo io;
    io.length = value.size();
    io.buffer = const_cast<char*>(value.data());
    return KOLM_XattrWriteWithTxn(server(), s, file, id, &io, 0, true);
  }

  template <typename F>
  TSK_ReturnStatus InSession(F fn, uint64_t bytes = 0) {
    return instance_.InSession(volume_, fn, bytes);
  }

  KOLMBenchInstance instance_;
  ZARNUUID volume_;
  ZARNUUID client_{};
  KOLMXattrChangeFn noChange_ = [](uint64_t, const char*, bool) {};
};

int Run() {
  XattrBenchStore store;
  if (!store.Open()) {
    fprintf(stderr, "store set-up failed\n");
    return 1;
  }
  printf("load %.2f at start; %lu rounds of %lu sets and %lu gets a row; store and peer under %s\n",
         KOLMBenchLoadAverage(), gRounds, gSets, gGets, gDir.c_str());
  printf("%-6s %-6s | %10s %10s %6s | %10s %6s | %10s %10s %6s\n", "value", "peer", "set9p/s",
         "kernel/s", "ratio", "set/s", "ratio", "get/s", "kernel/s", "ratio");
  int rc = 0;
  int n = 0;
  for (size_t size : {size_t{64}, size_t{4096}}) {
    KernelFile kernelFile;
    if (!kernelFile.Open(size)) {
      fprintf(stderr, "kernel file for %zu-byte values failed\n", size);
      return 1;
    }
    uint64_t file = 0;
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      const std::string name = "f" + std::to_string(n++);
      status = store.MakeFile(name.c_str(), &file);
    });
    std::vector<double> kSet, kGet, oSet9p, oSet, oGet, rSet9p, rSet, rGet;
    for (uint64_t r = 0; status == TSK_OK && r < gRounds; r++) {
      Rates kernel, kolm;
      if (!kernelFile.Round(r, &kernel)) {
        fprintf(stderr, "kernel round of %zu-byte values failed\n", size);
        return 1;
      }
      OnFiber([&] { status = store.Round(file, size, r, &kolm); });
      kSet.push_back(kernel.set);
      kGet.push_back(kernel.get);
      oSet9p.push_back(kolm.set9p);
      oSet.push_back(kolm.set);
      oGet.push_back(kolm.get);
      rSet9p.push_back(kolm.set9p / kernel.set);
      rSet.push_back(kolm.set / kernel.set);
      rGet.push_back(kolm.get / kernel.get);
    }
    if (status != TSK_OK) {
      fprintf(stderr, "%zu-byte values: %s\n", size, TSK_ReturnStatusToString(status));
      rc = 1;
      continue;
    }
    printf("%-6zu %-6zu | %10.0f %10.0f %6.2f | %10.0f %6.2f | %10.0f %10.0f %6.2f\n", size,
           kernelFile.size(), Median(oSet9p), Median(kSet), Median(rSet9p), Median(oSet),
           Median(rSet), Median(oGet), Median(kGet), Median(rGet));
    fflush(stdout);
  }
  printf("load %.2f at end\n", KOLMBenchLoadAverage());
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--dir=", 6) == 0) {
      gDir = argv[i] + 6;
    } else if (strcmp(argv[i], "--direct") == 0) {
      gDirect = true;
    } else if (strncmp(argv[i], "--sets=", 7) == 0) {
      gSets = strtoull(argv[i] + 7, nullptr, 10);
    } else if (strncmp(argv[i], "--gets=", 7) == 0) {
      gGets = strtoull(argv[i] + 7, nullptr, 10);
    } else if (strncmp(argv[i], "--rounds=", 9) == 0) {
      gRounds = strtoull(argv[i] + 9, nullptr, 10);
    } else {
      fprintf(stderr, "usage: %s [--dir=PATH] [--direct] [--sets=N] [--gets=N] [--rounds=R]\n",
              argv[0]);
      return 2;
    }
  }
  if (gSets == 0 || gGets == 0 || gRounds == 0 || !KOLMFiber_Init(8, false, true, false)) {
    return 1;
  }
  const int rc = Run();
  KOLMFiber_Exit();
  return rc;
}
