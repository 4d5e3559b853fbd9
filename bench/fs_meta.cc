// Metadata operations of a volume on a store formatted on disk, beside the kernel's own file
// system under --dir, in the same run, as ratios:
//   create  KOLMCreateFile of a new name among 10^4 in one directory, its session committed
//           durably (the store syncs its writes); peer: openat(O_CREAT | O_EXCL) + fsync of
//           the file + close + fsync of the directory;
//   stat    KOLMLookupObjId + KOLMGetAttr of a random name in one read session; peer: fstatat;
//   unlink  KOLMLookupObjId in a read session, then KOLMDeleteFile; peer: unlinkat + fsync of
//           the directory;
// each with 1 and with 16 workers (fibers on seven managers; threads for the peer) sharing
// the directory, the names dealt round; and the read of a directory of 10^5 entries, whole,
// in replies of 128 plain entries and of 64 KiB in the plus format (each reply a session of
// its own), beside getdents64 with a 64 KiB buffer.
// Flags: --dir=PATH (default /tmp; a real disk, not tmpfs), --direct (O_DIRECT store files),
//        --files=N (default 10000), --entries=N (default 100000).
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include "kolm/fs/readdir.h"
#include "kolm/fs/remove.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using KOLMLogical::Session;

// main sets these four from the flags before the fibers are started, and they are only read after
// that.
std::string gDir = "/tmp";
bool gDirect = false;
uint64_t gFiles = 10000;
uint64_t gEntries = 100000;

// Goes both to KOLMFiber_Init and to KOLMBenchOnFibers, so the spread of the workers follows the
// managers that were started.
constexpr unsigned kManagers = 8;
constexpr uint64_t kFillPerSession = 1000;
// Kept equal to kGetdentsBytes: the plus replies and getdents64 are compared at the same buffer
// size, so changing one alone would skew the ratio.
constexpr uint32_t kPlusReplyBytes = 65536;
constexpr size_t kGetdentsBytes = 65536;
// An odd number, so that Median picks a true middle value: of three rates, v[1].
constexpr int kReadPasses = 3;

template <typename F>
void OnFiber(F fn) {
  KOLMBenchInstance::OnFiber(std::move(fn));
}

// Distinct numbers give distinct names, which the O_EXCL creates rely on. The number is padded to
// eight digits, so 42 becomes file-00000042.dat, 17 characters; even a 20-digit number fits the
// 32-byte buffer.
std::string NameOf(uint64_t i) {
  char buf[32];
  snprintf(buf, sizeof buf, "file-%08lu.dat", i);
  return buf;
}

// A permutation of 0..n-1, so the stat phase visits every name exactly once, in an order unrelated
// to the order of creation. The seed is fixed, so a repeated run asks for the names in the same
// order.
std::vector<uint64_t> Shuffled(uint64_t n, uint64_t seed) {
  std::vector<uint64_t> out(n);
  for (uint64_t i = 0; i < n; i++) {
    out[i] = i;
  }
  std::shuffle(out.begin(), out.end(), std::mt19937_64(seed));
  return out;
}

// Takes a copy because it sorts. The vector must not be empty; both callers ask only after every
// pass has succeeded and added its rate.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Operations per second of one side, all workers taken together rather than each.
struct Rates {
  double create = 0;
  double stat = 0;
  double unlink = 0;
};

// ---- the kernel's file system ----

// Runs body(worker) on `workers` threads; the seconds until the last is done.
template <typename F>
double OnThreads(unsigned workers, F body) {
  std::vector<std::thread> threads;
  // The clock starts before the first thread is made, so starting and joining the threads count in
  // the time.
  const Clock::time_point t0 = Clock::now();
  for (unsigned w = 0; w < workers; w++) {
    // w is captured by value because the loop changes it while earlier threads are still starting;
    // body can be a reference since every thread is joined before the return.
    threads.emplace_back([&, w] { body(w); });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  return KOLMBenchSeconds(t0);
}

// Three timed phases over one fresh directory, each needing what the one before left: stat and
// unlink want every name to exist. OnThreads joins its workers between phases, so none starts
// early. When the result is false the rates in *out mean nothing.
bool KernelMeta(unsigned workers, const std::vector<std::string>& names,
                const std::vector<uint64_t>& picks, Rates* out) {
  std::string tmpl = gDir + "/kolm-bench-meta-XXXXXX";
  // mkdtemp writes the real name over the X's in place, so from here on tmpl is the path that open
  // and rmdir use.
  if (mkdtemp(tmpl.data()) == nullptr) {
    return false;
  }
  // One descriptor serves as the base of the *at calls and as the fsync target that makes changes
  // to the directory's names durable.
  const int dfd = open(tmpl.c_str(), O_RDONLY | O_DIRECTORY);
  // Starts false if the directory did not open; the phases then do no operations and control still
  // reaches the clean-up.
  std::atomic<bool> ok{dfd >= 0};
  const uint64_t n = names.size();
  double secs = OnThreads(workers, [&](unsigned w) {
    // Worker w takes names w, w + workers, w + 2 * workers and so on: of 16 workers, number 3
    // takes 3, 19, 35. The shares never overlap, so O_EXCL cannot fail between workers. Reading ok
    // each time lets one failure stop them all.
    for (uint64_t i = w; ok && i < n; i += workers) {
      const int fd = openat(dfd, names[i].c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      // The fsync of the file covers the file itself, the one of the directory its new name; both
      // are needed before the create counts as durable.
      if (fd < 0 || fsync(fd) != 0 || close(fd) != 0 || fsync(dfd) != 0) {
        ok = false;
      }
    }
  });
  out->create = static_cast<double>(n) / secs;
  secs = OnThreads(workers, [&](unsigned w) {
    struct stat st;
    for (uint64_t i = w; ok && i < picks.size(); i += workers) {
      if (fstatat(dfd, names[picks[i]].c_str(), &st, 0) != 0) {
        ok = false;
      }
    }
  });
  out->stat = static_cast<double>(picks.size()) / secs;
  secs = OnThreads(workers, [&](unsigned w) {
    for (uint64_t i = w; ok && i < n; i += workers) {
      if (unlinkat(dfd, names[i].c_str(), 0) != 0 || fsync(dfd) != 0) {
        ok = false;
      }
    }
  });
  out->unlink = static_cast<double>(n) / secs;
  if (dfd >= 0) {
    close(dfd);
  }
  // rmdir removes only an empty directory, so it depends on the unlink phase having taken every
  // file away.
  rmdir(tmpl.c_str());
  return ok;
}

// Entries a second of whole reads of a directory of n entries with getdents64.
bool KernelReadDir(const std::vector<std::string>& names, double* rate) {
  std::string tmpl = gDir + "/kolm-bench-readdir-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    return false;
  }
  const int dfd = open(tmpl.c_str(), O_RDONLY | O_DIRECTORY);
  bool ok = dfd >= 0;
  for (uint64_t i = 0; ok && i < names.size(); i++) {
    const int fd = openat(dfd, names[i].c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    // No fsync here: the filling is not timed, only the reads are.
    ok = fd >= 0 && close(fd) == 0;
  }
  std::vector<char> buf(kGetdentsBytes);
  std::vector<double> rates;
  for (int pass = 0; ok && pass < kReadPasses; pass++) {
    uint64_t seen = 0;
    const Clock::time_point t0 = Clock::now();
    // The pass before left the offset at the end of the directory; without the rewind the next one
    // would see no entries.
    lseek(dfd, 0, SEEK_SET);
    for (;;) {
      const long got = syscall(SYS_getdents64, dfd, buf.data(), buf.size());
      if (got <= 0) {
        // getdents64 returns 0 at the end of the directory and -1 on an error, so only 0 is a good
        // end.
        ok = got == 0;
        break;
      }
      for (long off = 0; off < got;) {
        // The records vary in length with their names, so d_reclen is the only way to the next
        // one.
        const auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + off);
        seen++;
        off += d->d_reclen;
      }
    }
    rates.push_back(static_cast<double>(seen) / KOLMBenchSeconds(t0));
    // The two extra entries are "." and "..": 100000 names must give 100002.
    ok = ok && seen == names.size() + 2;
  }
  // Runs after a failure too. Names that were never created merely make unlinkat fail, which is
  // ignored here.
  for (uint64_t i = 0; dfd >= 0 && i < names.size(); i++) {
    unlinkat(dfd, names[i].c_str(), 0);
  }
  if (dfd >= 0) {
    close(dfd);
  }
  rmdir(tmpl.c_str());
  if (ok) {
    *rate = Median(rates);
  }
  return ok;
}

// ---- the store ----

// The formatted instance with its volume, as the file-system benchmarks share it; its
// sessions commit durably (syncWrites stays on), as the peer's fsync calls make its own.
class MetaBenchStore {
 public:
  // Must succeed before any other method is called, since it fills in volume_, which they all pass
  // on.
  bool Open() { return instance_.OpenWithVolume(gDir, "fs-meta", gDirect, &volume_); }

  // A new directory in the root.
  TSK_ReturnStatus MakeDir(const std::string& name, uint64_t* dirId) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      status = InSession(6144, [&](Session* s) {
        return KOLMCreateDir(server(), volume_, 0, s, KOLM_ROOT_OBJ_ID, name.c_str(), 0, 0, 0755,
                             false, dirId, nullptr);
      });
    });
    return status;
  }

  // The same phases, names, picks and dealing of names as KernelMeta, so that the rates can be
  // divided by each other. Returns the first error noted by any worker; *out is meaningful only
  // with TSK_OK.
  TSK_ReturnStatus Meta(unsigned workers, uint64_t dirId, const std::vector<std::string>& names,
                        const std::vector<uint64_t>& picks, Rates* out) {
    const uint64_t n = names.size();
    std::atomic<TSK_ReturnStatus> failure{TSK_OK};
    auto note = [&](TSK_ReturnStatus s) {
      // The exchange succeeds only while failure is still TSK_OK, so the first error stays and
      // later ones are dropped. A failed exchange overwrites none, hence a fresh one in each call.
      TSK_ReturnStatus none = TSK_OK;
      if (s != TSK_OK) {
        failure.compare_exchange_strong(none, s);
      }
    };
    double secs = OnFibers(workers, [&](unsigned w) {
      for (uint64_t i = w; failure == TSK_OK && i < n; i += workers) {
        note(KOLMCreateFile(server(), volume_, 0, dirId, names[i].c_str(), 0, 0, 0644, {}, false,
                            0xffff, false, nullptr, nullptr));
      }
    });
    out->create = static_cast<double>(n) / secs;
    secs = OnFibers(workers, [&](unsigned w) {
      for (uint64_t i = w; failure == TSK_OK && i < picks.size(); i += workers) {
        note(InSession(KOLMLogical::KOLMCalcTupleCacheForRead(), [&](Session* s) {
          uint64_t obj = 0;
          uint32_t qid = 0;
          P9ObjectAttr attr;
          TSK_ReturnStatus st =
              KOLMLookupObjId(s, dirId, names[picks[i]].c_str(), true, false, &obj, &qid);
          // Without a successful lookup obj is still 0, so the attributes are not asked for and
          // the lookup's own status is returned.
          if (st == TSK_OK) {
            st = KOLMGetAttr(server(), s, obj, &attr, nullptr, nullptr, false);
          }
          return st;
        }));
      }
    });
    out->stat = static_cast<double>(picks.size()) / secs;
    secs = OnFibers(workers, [&](unsigned w) {
      for (uint64_t i = w; failure == TSK_OK && i < n; i += workers) {
        // Declared outside the lambda because the delete, which runs after the lookup's session,
        // needs the id. The rate therefore covers both the lookup and the delete.
        uint64_t obj = 0;
        TSK_ReturnStatus st = InSession(0, [&](Session* s) {
          uint32_t qid = 0;
          return KOLMLookupObjId(s, dirId, names[i].c_str(), true, false, &obj, &qid);
        });
        if (st == TSK_OK) {
          st = KOLMDeleteFile(server(), volume_, 0, dirId, obj, names[i].c_str(), false);
        }
        note(st);
      }
    });
    out->unlink = static_cast<double>(n) / secs;
    return failure.load();
  }

  // A directory of names.size() entries made straight from nodes and entries, 1000 to a
  // session (not measured), then written back.
  TSK_ReturnStatus Fill(uint64_t dirId, const std::vector<std::string>& names) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      for (uint64_t first = 0; status == TSK_OK && first < names.size(); first += kFillPerSession) {
        status = InSession(0, [&](Session* s) {
          TSK_ReturnStatus st = TSK_OK;
          // The second bound ends the last session early: 2500 names go in as 1000, 1000 and 500.
          for (uint64_t i = first; st == TSK_OK && i < names.size() && i < first + kFillPerSession;
               i++) {
            uint64_t obj = 0;
            st = instance_.MakeObject(s, dirId, names[i].c_str(), 0644, KOLM_OBJ_FILE, &obj);
          }
          return st;
        });
      }
      if (status == TSK_OK) {
        status = instance_.llog()->Flush(false, false);
      }
    });
    return status;
  }

  // Entries a second of whole reads of the directory, plain or plus; *seen per pass.
  TSK_ReturnStatus ReadDir(uint64_t dirId, bool plus, double* rate, uint64_t* seen) {
    TSK_ReturnStatus status = TSK_OK;
    std::vector<double> rates;
    OnFiber([&] {
      std::vector<uint8_t> buffer(plus ? kPlusReplyBytes
                                       : KOLM_READDIR_HEADER_SIZE +
                                             KOLM_READDIR_MAX_ENTRIES * KOLM_READDIR_SLOT_STRIDE);
      for (int pass = 0; status == TSK_OK && pass < kReadPasses; pass++) {
        *seen = 0;
        // Each reply has a session of its own, so the cookie alone carries the position from one
        // reply to the next; a pass begins at 0.
        uint64_t cookie = 0;
        const Clock::time_point t0 = Clock::now();
        for (bool end = false; status == TSK_OK && !end;) {
          // The buffer is used again for every reply. Clearing the header keeps the count of the
          // previous reply from being taken for this one's.
          std::memset(buffer.data(), 0, KOLM_READDIR_HEADER_SIZE);
          KOLMReadDirReply reply;
          reply.capacity = static_cast<uint32_t>(buffer.size());
          reply.used = plus ? KOLM_READDIR_HEADER_SIZE : 0;
          reply.plus = plus;
          reply.buffer = buffer.data();
          status = InSession(0, [&](Session* s) {
            return KOLMReadDir(s, dirId, cookie, server(), &reply, false, nullptr);
          });
          // The count lies at byte 0 of the header in the plus format and at byte 4 in the plain
          // one.
          const uint32_t count = KOLMLoadLE32(buffer.data() + (plus ? 0 : 4));
          *seen += count;
          // This is how a plain pass ends, as only the plus branch sets end: a plain read makes
          // one more call after the last entries and gets an empty reply.
          if (count == 0) {
            break;
          }
          if (plus) {
            const uint8_t* e = buffer.data() + KOLM_READDIR_HEADER_SIZE;
            // Plus entries vary in length, so the last cookie is found by walking them all. An
            // entry has 24 fixed bytes, len more, a 4-byte error and, only when that error is 0,
            // the attributes. With len 17 that is 45 bytes, plus sizeof(P9ObjectAttr) on success.
            for (uint32_t i = 0; i < count; i++) {
              cookie = KOLMLoadLE64(e + 13);
              const uint16_t len = KOLMLoadLE16(e + 22);
              const uint32_t err = KOLMLoadLE32(e + 24 + len);
              e += 24 + len + 4 + (err == 0 ? sizeof(P9ObjectAttr) : 0);
            }
            // The header itself marks the last reply, which saves the extra empty call.
            end = buffer[5] == 1;
          } else {
            const uint8_t* last = buffer.data() + KOLM_READDIR_HEADER_SIZE +
                                  size_t{KOLM_READDIR_SLOT_SIZE} * (count - 1);
            cookie = KOLMLoadLE64(last + 13);
          }
        }
        rates.push_back(static_cast<double>(*seen) / KOLMBenchSeconds(t0));
      }
    });
    // On failure *rate is left as the caller set it, while *seen holds the count of the last pass
    // begun.
    if (status == TSK_OK) {
      *rate = Median(rates);
    }
    return status;
  }

 private:
  KOLMServer* server() const { return instance_.server(); }

  template <typename F>
  TSK_ReturnStatus InSession(uint64_t bytes, F fn) {
    return instance_.InSession(volume_, fn, bytes);
  }

  // The counterpart of OnThreads: the result is used as the seconds the whole group took.
  template <typename F>
  double OnFibers(unsigned workers, F body) {
    return KOLMBenchOnFibers(kManagers, workers, "bench-fs-meta-worker", body);
  }

  KOLMBenchInstance instance_;
  ZARNUUID volume_;
};

// A failure on the kernel side ends the run, as there is nothing to divide by. A failure of the
// store's metadata phases only marks the exit code and lets the remaining measures run.
int Run() {
  MetaBenchStore store;
  if (!store.Open()) {
    fprintf(stderr, "store set-up failed\n");
    return 1;
  }
  printf("load %.2f at start; %lu files, %lu entries; store and peer under %s\n",
         KOLMBenchLoadAverage(), gFiles, gEntries, gDir.c_str());
  // One pool for both parts: files and entries are each a prefix of it. Taking the larger count
  // keeps both ranges inside the vector.
  std::vector<std::string> names(std::max(gFiles, gEntries));
  for (uint64_t i = 0; i < names.size(); i++) {
    names[i] = NameOf(i);
  }
  const std::vector<std::string> files(names.begin(), names.begin() + static_cast<long>(gFiles));
  const std::vector<uint64_t> picks = Shuffled(gFiles, 7);
  printf("%-8s | %10s %10s %6s | %10s %10s %6s | %10s %10s %6s\n", "workers", "create/s",
         "kernel/s", "ratio", "stat/s", "kernel/s", "ratio", "unlink/s", "kernel/s", "ratio");
  int rc = 0;
  for (unsigned workers : {1u, 16u}) {
    Rates kernel, kolm;
    if (!KernelMeta(workers, files, picks, &kernel)) {
      fprintf(stderr, "kernel run with %u workers failed\n", workers);
      return 1;
    }
    uint64_t dirId = 0;
    // A directory for each worker count, so the second run starts empty even if the first stopped
    // halfway.
    TSK_ReturnStatus status = store.MakeDir("meta-" + std::to_string(workers), &dirId);
    if (status == TSK_OK) {
      status = store.Meta(workers, dirId, files, picks, &kolm);
    }
    if (status != TSK_OK) {
      fprintf(stderr, "%u workers: %s\n", workers, TSK_ReturnStatusToString(status));
      rc = 1;
      continue;
    }
    // A ratio above 1 means that the store did more operations per second than the kernel.
    printf("%-8u | %10.0f %10.0f %6.2f | %10.0f %10.0f %6.2f | %10.0f %10.0f %6.2f\n", workers,
           kolm.create, kernel.create, kolm.create / kernel.create, kolm.stat, kernel.stat,
           kolm.stat / kernel.stat, kolm.unlink, kernel.unlink, kolm.unlink / kernel.unlink);
    fflush(stdout);
  }

  const std::vector<std::string> entries(names.begin(),
                                         names.begin() + static_cast<long>(gEntries));
  // Measured once and used as the divisor for both the plain and the plus row.
  double kernelRead = 0;
  if (!KernelReadDir(entries, &kernelRead)) {
    fprintf(stderr, "kernel readdir failed\n");
    return 1;
  }
  uint64_t dirId = 0;
  TSK_ReturnStatus status = store.MakeDir("readdir", &dirId);
  if (status == TSK_OK) {
    status = store.Fill(dirId, entries);
  }
  // An error from MakeDir or Fill is carried in status: the first turn then skips the read, prints
  // the error and returns.
  for (bool plus : {false, true}) {
    double rate = 0;
    uint64_t seen = 0;
    if (status == TSK_OK) {
      status = store.ReadDir(dirId, plus, &rate, &seen);
    }
    if (status != TSK_OK || seen != gEntries + 2) {
      fprintf(stderr, "readdir (%s): %s, %lu entries\n", plus ? "plus" : "plain",
              TSK_ReturnStatusToString(status), seen);
      return 1;
    }
    printf("readdir %-5s | %10.0f entries/s, getdents64 %10.0f, ratio %.2f\n",
           plus ? "plus" : "plain", rate, kernelRead, rate / kernelRead);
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
    } else if (strncmp(argv[i], "--files=", 8) == 0) {
      gFiles = strtoull(argv[i] + 8, nullptr, 10);
    } else if (strncmp(argv[i], "--entries=", 10) == 0) {
      gEntries = strtoull(argv[i] + 10, nullptr, 10);
    } else {
      fprintf(stderr, "usage: %s [--dir=PATH] [--direct] [--files=N] [--entries=N]\n", argv[0]);
      return 2;
    }
  }
  // strtoull gives 0 for text that is not a number, so --files=abc is turned away here just like
  // --files=0.
  if (gFiles == 0 || gEntries == 0 || !KOLMFiber_Init(kManagers, false, true, false)) {
    return 1;
  }
  // The store is local to Run and so is destroyed before KOLMFiber_Exit shuts the fibers down;
  // keep that order.
  const int rc = Run();
  KOLMFiber_Exit();
  return rc;
}
