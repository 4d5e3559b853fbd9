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
// A main of its own printing one table, since the rows are ratios of two measures.
// Flags: --dir=PATH (default /tmp; a real disk, not tmpfs), --direct (O_DIRECT store files),
//        --sets=N (per row, default 1000), --gets=N (per row, default 20000).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/node.h"
#include "kolm/fs/xattr.h"
#include "kolm/fsck/format.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/server.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/param.h"

namespace {

using Clock = std::chrono::steady_clock;
using KOLMLogical::Session;

std::string gDir = "/tmp";
bool gDirect = false;
uint64_t gSets = 1000;
uint64_t gGets = 20000;

constexpr const char* kName = "user.bench";

template <typename F>
void OnFiber(F fn) {
  KOLMFiber_CreateOn(1, std::move(fn), "bench-fs-xattr")->Join();
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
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

bool KernelRun(size_t want, size_t* used, Rates* out) {
  std::string tmpl = gDir + "/kolm-bench-xattr-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    return false;
  }
  const std::string path = tmpl + "/f";
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
  bool ok = fd >= 0 && fsync(fd) == 0;
  *used = ok ? KernelValueSize(fd, want) : 0;
  ok = ok && *used != 0;
  Clock::time_point t0 = Clock::now();
  for (uint64_t i = 0; ok && i < gSets; i++) {
    const std::string v = Value(*used, i);
    ok = fsetxattr(fd, kName, v.data(), v.size(), 0) == 0 && fsync(fd) == 0;
  }
  out->set = static_cast<double>(gSets) / Seconds(t0);
  out->set9p = out->set;
  std::string buf(*used, '\0');
  t0 = Clock::now();
  for (uint64_t i = 0; ok && i < gGets; i++) {
    ok = fgetxattr(fd, kName, buf.data(), buf.size()) == static_cast<ssize_t>(*used);
  }
  out->get = static_cast<double>(gGets) / Seconds(t0);
  if (fd >= 0) {
    close(fd);
  }
  unlink(path.c_str());
  rmdir(tmpl.c_str());
  return ok;
}

// ---- the store ----

class XattrBenchStore {
 public:
  ~XattrBenchStore() { Close(); }

  bool Open() {
    std::string tmpl = gDir + "/kolm-bench-fs-xattr-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      return false;
    }
    dir_ = tmpl;
    manager_ = std::make_unique<KOLMManager>();
    manager_->params.blockCacheNumBlks = 65536;
    manager_->params.useMoreCpus = true;
    KOLMSetManager(manager_.get());
    bool ok = false;
    OnFiber([&] {
      ok = manager_->cache->Init(manager_.get()) == TSK_OK &&
           manager_->InitTupleCacheAdmission() == TSK_OK;
    });
    if (!ok) {
      return false;
    }
    managerUp_ = true;
    KOLMParam param;
    param.dir = dir_;
    param.metaStoreNumBytes = 1ull << 30;
    param.dataStoreNumBytes = 266338304ull;
    param.oneChunkNumBytes = 4ull << 30;
    param.skipLLogDeadlineFiber = true;
    ZARNUUID none;
    server_ = std::make_unique<KOLMServer>(manager_.get(), param, none);
    if (!KOLMBenchAttachBackend(server_.get(), gDirect)) {
      return false;
    }
    KOLMUUIDGen(&volume_);
    OnFiber([&] {
      FILE* out = tmpfile();
      ok = KOLMFormat::CreateInstance(server_.get(), out) == TSK_OK;
      fclose(out);
      if (!ok) {
        return;
      }
      formatted_ = true;
      ok = llog()->Open(server_.get()) == TSK_OK && MakeVolume() == TSK_OK;
    });
    return ok;
  }

  void Close() {
    if (formatted_) {
      OnFiber([&] {
        server_->Stop(false);
        server_->RemoveAllChunkStores();
        server_->RemoveAllChunks();
      });
      formatted_ = false;
    }
    server_.reset();
    if (managerUp_) {
      KOLMBenchOnManager0([&] {
        manager_->ExitTupleCacheAdmission();
        manager_->cache->Exit();
      });
      managerUp_ = false;
    }
    KOLMBenchDropManagerAndDir(&manager_, &dir_);
  }

  // Sets and gets of one name of `file` with values of `size` bytes. On a fiber.
  TSK_ReturnStatus Run(uint64_t file, size_t size, Rates* out) {
    TSK_ReturnStatus status = TSK_OK;
    Clock::time_point t0 = Clock::now();
    for (uint64_t i = 0; status == TSK_OK && i < gSets; i++) {
      status = Set9P(file, Value(size, i));
    }
    out->set9p = static_cast<double>(gSets) / Seconds(t0);
    t0 = Clock::now();
    for (uint64_t i = 0; status == TSK_OK && i < gSets; i++) {
      status = SetOneSession(file, Value(size, i + 7));
    }
    out->set = static_cast<double>(gSets) / Seconds(t0);
    const std::string want = Value(size, gSets - 1 + 7);
    uint64_t wrong = 0;
    t0 = Clock::now();
    for (uint64_t i = 0; status == TSK_OK && i < gGets; i++) {
      std::string value;
      status = InSession(
          [&](Session* s) { return KOLM_XattrGet(server_.get(), s, file, kName, &value); },
          KOLMLogical::KOLMCalcTupleCacheForRead());
      wrong += value == want ? 0 : 1;
    }
    out->get = static_cast<double>(gGets) / Seconds(t0);
    return status == TSK_OK && wrong != 0 ? TSK_FAILURE : status;
  }

  // A new empty file in the root. On a fiber.
  TSK_ReturnStatus MakeFile(const char* name, uint64_t* id) {
    return InSession(
        [&](Session* s) { return MakeObject(s, KOLM_ROOT_OBJ_ID, name, 0644, KOLM_OBJ_FILE, id); });
  }

 private:
  KOLMLogical::LLog* llog() const { return server_->GetLLog(); }

  TSK_ReturnStatus Set9P(uint64_t file, const std::string& value) {
    uint64_t id = 0;
    TSK_ReturnStatus status = KOLM_XattrCreate(server_.get(), volume_, 0, file, kName, 0,
                                               value.size(), client_, false, 0, noChange_,
                                               nullptr, &id, nullptr);
    if (status == TSK_OK) {
      status = InSession(
          [&](Session* s) { return Write(s, file, id, value); },
          KOLMLogical::KOLMCalcTupleCacheForWrite(value.size(), server_->param_.dataBlkShift));
    }
    if (status == TSK_OK) {
      status = InSession(
          [&](Session* s) {
            return KOLM_XAttrSaveOnClunk(server_.get(), s, file, id, noChange_, nullptr, false,
                                         kName);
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
              KOLM_XattrCreateWithTxn(server_.get(), s, volume_, 0, file, kName, 0, value.size(),
                                      noChange_, true, nullptr, &id, nullptr);
          if (st == TSK_OK) {
            st = Write(s, file, id, value);
          }
          if (st == TSK_OK) {
            st = KOLM_XAttrSaveOnClunk(server_.get(), s, file, id, noChange_, nullptr, false,
                                       kName);
          }
          return st;
        },
        204800);
  }

  TSK_ReturnStatus Write(Session* s, uint64_t file, uint64_t id, const std::string& value) {
    KOLMFileIOInfo io;
    io.length = value.size();
    io.buffer = const_cast<char*>(value.data());
    return KOLM_XattrWriteWithTxn(server_.get(), s, file, id, &io, 0, true);
  }

  template <typename F>
  TSK_ReturnStatus InSession(F fn, uint64_t bytes = 0) {
    Session s;
    TSK_ReturnStatus status =
        KOLMLogical::KOLMInitLogicalTxnAtSnap(server_.get(), volume_, 0, &s, bytes);
    if (status == TSK_OK) {
      status = fn(&s);
    }
    return s.End(status);
  }

  // A new object in `dir`, as the create operation makes it.
  TSK_ReturnStatus MakeObject(Session* s, uint64_t dir, const char* name, uint32_t perm,
                              KOLMObjType type, uint64_t* id) {
    TSK_ReturnStatus status = KOLM_GetObjectId(server_.get(), volume_, 0, s, id);
    KOLMFSNodeCache::Entry* dirNode = nullptr;
    if (status == TSK_OK) {
      status = s->FSGetExcl(dir, &dirNode, true);
    }
    const uint32_t mode = perm | (type == KOLM_OBJ_DIR ? 0x4000 : 0x8000);
    KOLMFileSysTreeKey key;
    if (status == TSK_OK) {
      status = KOLMInsertDirEntry(server_.get(), s, mode, dir, *id, name, strlen(name), false,
                                  &key);
    }
    if (status == TSK_OK) {
      status = KOLM_InsertFSNode(server_.get(), s, volume_, *id, 0, 0, mode, 0, 0, type);
    }
    if (status == TSK_OK) {
      status = KOLMInsertDirPtrEntry(s, dir, key.word1(), *id);
    }
    if (status == TSK_OK) {
      KOLMFileSysTreeVal* dirStat = KOLMNodeStat(s, dirNode);
      const uint64_t nlink = KOLMLoadLE64(dirStat->bytes + KOLMFileSysTreeValStat::kNlinkOffset);
      KOLMStoreLE64(dirStat->bytes + KOLMFileSysTreeValStat::kNlinkOffset, nlink + 1);
    }
    return status;
  }

  // The volume's record, its live snapshot on a new tree, and objects 2 to 6.
  TSK_ReturnStatus MakeVolume() {
    Session s;
    TSK_ReturnStatus status =
        KOLMLogical::KOLMInitLogicalTxn(llog(), KOLMLogical::Op::CREATE_VOLUME, &s, 0);
    uint64_t root = 0;
    if (status == TSK_OK) {
      status = llog()->TreeCreate(&s, &root);
    }
    KOLMVolSnapTreeNS::VolSnapView v(&s);
    KOLMVolSnapTreeValVolInfo vi;
    KOLMVolSnapTreeNS::VolSnapView::InitVolume(&vi, volume_, "bench", 0, "");
    if (status == TSK_OK) {
      status = v.UpdateVolume(vi, true);
    }
    KOLMVolSnapTreeValSnapInfo si;
    KOLMVolSnapTreeNS::VolSnapView::InitSnapshot(&si, volume_, 0, root);
    si.nextObjId = KOLM_KOLM_DIR_OBJ_ID;
    if (status == TSK_OK) {
      status = v.UpdateSnapshot(si, true);
    }
    status = s.End(status);
    if (status != TSK_OK) {
      return status;
    }
    return InSession([&](Session* t) {
      TSK_ReturnStatus st = KOLM_InsertFSNode(server_.get(), t, volume_, KOLM_ROOT_OBJ_ID, 0, 0,
                                              0777, 0, 0, KOLM_OBJ_DIR);
      struct Reserved {
        uint64_t dir;
        const char* name;
        KOLMObjType type;
        uint32_t perm;
      };
      const Reserved reserved[] = {
          {KOLM_ROOT_OBJ_ID, ".kolm", KOLM_OBJ_DIR, 0755},
          {KOLM_KOLM_DIR_OBJ_ID, "unlinked", KOLM_OBJ_DIR, 0755},
          {KOLM_KOLM_DIR_OBJ_ID, "snapshot", KOLM_OBJ_DIR, 0755},
          {KOLM_KOLM_DIR_OBJ_ID, "nextSnapId", KOLM_OBJ_FILE, 0444},
      };
      for (const Reserved& r : reserved) {
        uint64_t id = 0;
        if (st == TSK_OK) {
          st = MakeObject(t, r.dir, r.name, r.perm, r.type, &id);
        }
      }
      return st;
    });
  }

  std::string dir_;
  std::unique_ptr<KOLMManager> manager_;
  std::unique_ptr<KOLMServer> server_;
  ZARNUUID volume_;
  ZARNUUID client_{};
  KOLMXattrChangeFn noChange_ = [](uint64_t, const char*, bool) {};
  bool managerUp_ = false;
  bool formatted_ = false;
};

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

int Run() {
  XattrBenchStore store;
  if (!store.Open()) {
    fprintf(stderr, "store set-up failed\n");
    return 1;
  }
  printf("load %.2f at start; %lu sets and %lu gets a row; store and peer under %s\n",
         LoadAverage(), gSets, gGets, gDir.c_str());
  printf("%-6s %-6s | %10s %10s %6s | %10s %6s | %10s %10s %6s\n", "value", "peer", "set9p/s",
         "kernel/s", "ratio", "set/s", "ratio", "get/s", "kernel/s", "ratio");
  int rc = 0;
  int n = 0;
  for (size_t size : {size_t{64}, size_t{4096}}) {
    size_t used = 0;
    Rates kernel;
    if (!KernelRun(size, &used, &kernel)) {
      fprintf(stderr, "kernel run of %zu-byte values failed\n", size);
      return 1;
    }
    Rates kolm;
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      const std::string name = "f" + std::to_string(n++);
      uint64_t file = 0;
      status = store.MakeFile(name.c_str(), &file);
      if (status == TSK_OK) {
        status = store.Run(file, size, &kolm);
      }
    });
    if (status != TSK_OK) {
      fprintf(stderr, "%zu-byte values: %s\n", size, TSK_ReturnStatusToString(status));
      rc = 1;
      continue;
    }
    printf("%-6zu %-6zu | %10.0f %10.0f %6.2f | %10.0f %6.2f | %10.0f %10.0f %6.2f\n", size,
           used, kolm.set9p, kernel.set, kolm.set9p / kernel.set, kolm.set,
           kolm.set / kernel.set, kolm.get, kernel.get, kolm.get / kernel.get);
    fflush(stdout);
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
    } else if (strncmp(argv[i], "--sets=", 7) == 0) {
      gSets = strtoull(argv[i] + 7, nullptr, 10);
    } else if (strncmp(argv[i], "--gets=", 7) == 0) {
      gGets = strtoull(argv[i] + 7, nullptr, 10);
    } else {
      fprintf(stderr, "usage: %s [--dir=PATH] [--direct] [--sets=N] [--gets=N]\n", argv[0]);
      return 2;
    }
  }
  if (gSets == 0 || gGets == 0 || !KOLMFiber_Init(8, false, true, false)) {
    return 1;
  }
  const int rc = Run();
  KOLMFiber_Exit();
  return rc;
}
