// Names in one directory of 10^3, 10^4 and 10^5 entries, on a store formatted on disk, beside
// the kernel's own file system in a directory of the same size under --dir, in the same run:
//   create  a node, its directory entry and its back pointer, 1000 to a session (one group
//           commit each); peer: openat(O_CREAT | O_EXCL) + close of an empty file;
//   lookup  KOLMLookupObjId of a random name with the directory held shared, 100 lookups to
//           a read session, after a write-back (the entries are read from the tree through
//           the block cache); peer: fstatat of a random name;
//   walk    the same with a session of its own per lookup, as one 9P walk has.
// Each size runs twice: with the real name hash, and with collisions forced through
// KOLMSetNameHashOverride (16 names to every 55-bit hash, so that a lookup compares 16 names).
// A main of its own printing one table, since the rows are ratios of two measures.
// Flags: --dir=PATH (default /tmp; a real disk, not tmpfs), --direct (O_DIRECT store files),
//        --lookups=N (per row, default 200000), --sizes=N[,N...] (default 1000,10000,100000).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_instance.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/node.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/logical/txn_config.h"
#include "kolm/runtime/fiber.h"

namespace {

using Clock = std::chrono::steady_clock;
using KOLMLogical::Session;

std::string gDir = "/tmp";
bool gDirect = false;
uint64_t gLookups = 200000;
std::vector<uint64_t> gSizes = {1000, 10000, 100000};

constexpr uint64_t kCreatesPerSession = 1000;
constexpr uint64_t kLookupsPerSession = 100;
constexpr uint64_t kNamesPerForcedHash = 16;

template <typename F>
void OnFiber(F fn) {
  KOLMBenchInstance::OnFiber(std::move(fn));
}

std::string NameOf(uint64_t i) {
  char buf[32];
  snprintf(buf, sizeof buf, "file-%08lu.dat", i);
  return buf;
}

// The forced hash: the name's number divided by the group size, mixed; the
// normalised copy keeps the digits, so the case-insensitive part agrees.
uint64_t ForcedHash(const char* name, size_t length) {
  uint64_t n = 0;
  size_t i = 0;
  while (i < length && (name[i] < '0' || name[i] > '9')) {
    i++;
  }
  for (; i < length && name[i] >= '0' && name[i] <= '9'; i++) {
    n = n * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  uint64_t z = n / kNamesPerForcedHash + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return (z ^ (z >> 31)) & KOLMNameHashMask;
}

std::vector<uint64_t> RandomPicks(uint64_t n, uint64_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<uint64_t> pick(0, n - 1);
  std::vector<uint64_t> out(count);
  for (uint64_t& v : out) {
    v = pick(rng);
  }
  return out;
}

// ---- the kernel's file system ----

struct Rates {
  double create = 0;
  double lookup = 0;
  double walk = 0;
};

bool KernelRun(uint64_t n, const std::vector<std::string>& names,
               const std::vector<uint64_t>& picks, Rates* out) {
  std::string tmpl = gDir + "/kolm-bench-names-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    return false;
  }
  const int dfd = open(tmpl.c_str(), O_RDONLY | O_DIRECTORY);
  bool ok = dfd >= 0;
  Clock::time_point t0 = Clock::now();
  for (uint64_t i = 0; ok && i < n; i++) {
    const int fd = openat(dfd, names[i].c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ok = fd >= 0 && close(fd) == 0;
  }
  out->create = static_cast<double>(n) / KOLMBenchSeconds(t0);
  t0 = Clock::now();
  struct stat st;
  for (uint64_t i = 0; ok && i < picks.size(); i++) {
    ok = fstatat(dfd, names[picks[i]].c_str(), &st, 0) == 0;
  }
  out->lookup = static_cast<double>(picks.size()) / KOLMBenchSeconds(t0);
  out->walk = out->lookup;
  for (uint64_t i = 0; dfd >= 0 && i < n; i++) {
    unlinkat(dfd, names[i].c_str(), 0);
  }
  if (dfd >= 0) {
    close(dfd);
  }
  rmdir(tmpl.c_str());
  return ok;
}

// ---- the store ----

class NamesBenchStore {
 public:
  bool Open() { return instance_.OpenWithVolume(gDir, "fs-names", gDirect, &volume_); }

  // A new directory in the root with n entries; the create rate in *out. On a fiber.
  TSK_ReturnStatus Fill(uint64_t n, const std::vector<std::string>& names, uint64_t* dirId,
                        double* rate) {
    *dirId = nextObjId_++;
    TSK_ReturnStatus status = InSession([&](Session* s) {
      return KOLM_InsertFSNode(server(), s, volume_, *dirId, 0, 0, 0755, 0, 0, KOLM_OBJ_DIR);
    });
    const Clock::time_point t0 = Clock::now();
    for (uint64_t first = 0; status == TSK_OK && first < n; first += kCreatesPerSession) {
      status = InSession([&](Session* s) {
        KOLMFSNodeCache::Entry* dir = nullptr;
        TSK_ReturnStatus st = s->FSGetExcl(*dirId, &dir, true);
        for (uint64_t i = first; st == TSK_OK && i < n && i < first + kCreatesPerSession; i++) {
          const uint64_t obj = nextObjId_++;
          st = KOLM_InsertFSNode(server(), s, volume_, obj, 0, 0, 0644, 0, 0, KOLM_OBJ_FILE);
          KOLMFileSysTreeKey key;
          if (st == TSK_OK) {
            st = KOLMInsertDirEntry(server(), s, 0100644, *dirId, obj, names[i].data(),
                                    names[i].size(), false, &key);
          }
          if (st == TSK_OK) {
            st = KOLMInsertDirPtrEntry(s, *dirId, key.word1(), obj);
          }
        }
        return st;
      });
    }
    *rate = static_cast<double>(n) / KOLMBenchSeconds(t0);
    // Write-back, so that the lookups read the tree as they would in steady state.
    if (status == TSK_OK) {
      status = instance_.llog()->Flush(false, false);
    }
    return status;
  }

  // Lookups of picks, `perSession` to a session; their rate. On a fiber.
  TSK_ReturnStatus Lookups(uint64_t dirId, const std::vector<std::string>& names,
                           const std::vector<uint64_t>& picks, uint64_t perSession, double* rate) {
    TSK_ReturnStatus status = TSK_OK;
    uint64_t misses = 0;
    const Clock::time_point t0 = Clock::now();
    for (uint64_t first = 0; status == TSK_OK && first < picks.size(); first += perSession) {
      status = InSession(
          [&](Session* s) {
            TSK_ReturnStatus st = TSK_OK;
            for (uint64_t i = first; st == TSK_OK && i < picks.size() && i < first + perSession;
                 i++) {
              uint64_t obj = 0;
              uint32_t qid = 0;
              st = KOLMLookupObjId(s, dirId, names[picks[i]].c_str(), true, false, &obj, &qid);
              misses += obj == 0 ? 1 : 0;
            }
            return st;
          },
          KOLMLogical::KOLMCalcTupleCacheForRead());
    }
    *rate = static_cast<double>(picks.size()) / KOLMBenchSeconds(t0);
    return status == TSK_OK && misses != 0 ? TSK_NOT_FOUND : status;
  }

 private:
  KOLMServer* server() const { return instance_.server(); }

  template <typename F>
  TSK_ReturnStatus InSession(F fn, uint64_t bytes = 0) {
    return instance_.InSession(volume_, fn, bytes);
  }

  KOLMBenchInstance instance_;
  ZARNUUID volume_;
  uint64_t nextObjId_ = KOLM_FIRST_USER_OBJ_ID;
};

int Run() {
  NamesBenchStore store;
  if (!store.Open()) {
    fprintf(stderr, "store set-up failed\n");
    return 1;
  }
  printf("load %.2f at start; %lu lookups a row; store and peer under %s\n", KOLMBenchLoadAverage(),
         gLookups, gDir.c_str());
  printf("%-8s %-7s | %12s %12s %6s | %12s %12s %6s | %12s %6s\n", "names", "hash", "create/s",
         "kernel/s", "ratio", "lookup/s", "fstatat/s", "ratio", "walk/s", "ratio");
  int rc = 0;
  for (uint64_t n : gSizes) {
    std::vector<std::string> names(n);
    for (uint64_t i = 0; i < n; i++) {
      names[i] = NameOf(i);
    }
    const std::vector<uint64_t> picks = RandomPicks(n, gLookups, n);
    Rates kernel;
    if (!KernelRun(n, names, picks, &kernel)) {
      fprintf(stderr, "kernel run of %lu names failed\n", n);
      return 1;
    }
    for (bool forced : {false, true}) {
      KOLMSetNameHashOverride(forced ? ForcedHash : nullptr);
      Rates kolm;
      TSK_ReturnStatus status = TSK_OK;
      OnFiber([&] {
        uint64_t dirId = 0;
        status = store.Fill(n, names, &dirId, &kolm.create);
        if (status == TSK_OK) {
          status = store.Lookups(dirId, names, picks, kLookupsPerSession, &kolm.lookup);
        }
        if (status == TSK_OK) {
          status = store.Lookups(dirId, names, picks, 1, &kolm.walk);
        }
      });
      KOLMSetNameHashOverride(nullptr);
      if (status != TSK_OK) {
        fprintf(stderr, "%lu names: %s\n", n, TSK_ReturnStatusToString(status));
        rc = 1;
        continue;
      }
      printf("%-8lu %-7s | %12.0f %12.0f %6.2f | %12.0f %12.0f %6.2f | %12.0f %6.2f\n", n,
             forced ? "16/hash" : "sip", kolm.create, kernel.create, kolm.create / kernel.create,
             kolm.lookup, kernel.lookup, kolm.lookup / kernel.lookup, kolm.walk,
             kolm.walk / kernel.lookup);
      fflush(stdout);
    }
  }
  printf("load %.2f at end\n", KOLMBenchLoadAverage());
  return rc;
}

bool ParseSizes(const char* text) {
  gSizes.clear();
  while (*text != '\0') {
    char* end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    if (end == text || v == 0) {
      return false;
    }
    gSizes.push_back(v);
    text = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') {
      return false;
    }
  }
  return !gSizes.empty();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--dir=", 6) == 0) {
      gDir = argv[i] + 6;
    } else if (strcmp(argv[i], "--direct") == 0) {
      gDirect = true;
    } else if (strncmp(argv[i], "--lookups=", 10) == 0) {
      gLookups = strtoull(argv[i] + 10, nullptr, 10);
    } else if (strncmp(argv[i], "--sizes=", 8) == 0 && ParseSizes(argv[i] + 8)) {
    } else {
      fprintf(stderr, "usage: %s [--dir=PATH] [--direct] [--lookups=N] [--sizes=N[,N...]]\n",
              argv[0]);
      return 2;
    }
  }
  if (gLookups == 0 || !KOLMFiber_Init(8, false, true, false)) {
    return 1;
  }
  const int rc = Run();
  KOLMFiber_Exit();
  return rc;
}
