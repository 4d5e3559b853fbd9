// Helpers shared by the benchmark programs that run on the fiber runtime.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "kolm/hostlib/platform.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/server.h"
#include "kolm/storage/backend_select.h"

// Runs `body` in a fiber of manager 0 (the benchmark's thread) and returns
// when it has finished.
template <typename F>
void KOLMBenchOnManager0(F body) {
  KOLMFiber_CreateOn(
      0,
      [&] {
        body();
        KOLMFiber_RequestExit();
      },
      "bench", true);
  KOLMFiber_RunLoop();
}

// Starts `managers` fiber managers around the benchmarks.
inline int KOLMBenchMain(int argc, char** argv, unsigned managers) {
  if (!KOLMFiber_Init(managers, false, true, false)) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  KOLMFiber_Exit();
  return 0;
}

// The storage benchmarks' own options, taken out of argv: --dir=PATH (where the store
// lives) and --direct (O_DIRECT). The rest is left for the benchmark library.
struct KOLMBenchStorageArgs {
  std::string dir = "/tmp";
  bool direct = false;
  std::vector<char*> rest;

  KOLMBenchStorageArgs(int argc, char** argv) {
    for (int i = 0; i < argc; i++) {
      if (strncmp(argv[i], "--dir=", 6) == 0) {
        dir = argv[i] + 6;
      } else if (strcmp(argv[i], "--direct") == 0) {
        direct = true;
      } else {
        rest.push_back(argv[i]);
      }
    }
  }
  int argc() const { return static_cast<int>(rest.size()); }
};

// The end of a benchmark store's teardown: the process's manager unset and freed, then the
// store's directory removed (both may already be gone).
inline void KOLMBenchDropManagerAndDir(std::unique_ptr<KOLMManager>* manager, std::string* dir) {
  if (*manager != nullptr) {
    KOLMSetManager(nullptr);
    manager->reset();
  }
  std::error_code ec;
  if (!dir->empty()) {
    std::filesystem::remove_all(*dir, ec);
    dir->clear();
  }
}

// Gives `server` the file back end over its directory, with O_DIRECT files when `direct`.
inline bool KOLMBenchAttachBackend(KOLMServer* server, bool direct) {
  KOLMPlatform platform;
  platform.useODirect = direct;
  KOLMObjStoreBackend::Backend* be = nullptr;
  if (KOLMObjStoreInit(server, &platform, false, nullptr, &be) != TSK_OK) {
    return false;
  }
  server->SetBackend(be);
  return true;
}

// The platform of the benchmarks' back ends: O_DIRECT files when `direct`.
inline KOLMPlatform* KOLMBenchPlatform(bool direct) {
  static KOLMPlatform* platforms[2] = {[] {
                                         auto* p = new KOLMPlatform();
                                         p->useODirect = false;
                                         return p;
                                       }(),
                                       [] {
                                         auto* p = new KOLMPlatform();
                                         p->useODirect = true;
                                         return p;
                                       }()};
  return platforms[direct ? 1 : 0];
}

// A server of `manager` for the store `uuid` in param.dir, allocated (its Init
// builds the file back end, with O_DIRECT files when `direct`); null on a
// failure.
inline std::unique_ptr<KOLMServer> KOLMBenchAllocate(KOLMManager* manager, const KOLMParam& param,
                                                     const ZARNUUID& uuid, bool direct) {
  manager->platform = KOLMBenchPlatform(direct);
  KOLMServer* server = nullptr;
  if (KOLMServer::Allocate(manager, uuid, param, &server) != TSK_OK) {
    return nullptr;
  }
  return std::unique_ptr<KOLMServer>(server);
}

// Seconds on the steady clock since `since`.
inline double KOLMBenchSeconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs body(worker) on `workers` fibers spread over managers 1 to
// `managers` - 1 (manager 0 keeps the benchmark's own work); the seconds
// until the last is done. From the benchmark's thread.
template <typename F>
double KOLMBenchOnFibers(unsigned managers, unsigned workers, const char* name, F body) {
  std::vector<KOLMFiber*> fibers;
  const auto t0 = std::chrono::steady_clock::now();
  for (unsigned w = 0; w < workers; w++) {
    fibers.push_back(KOLMFiber_CreateOn(
        static_cast<int>(1 + w % (managers - 1)), [&body, w] { body(w); }, name));
  }
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  return KOLMBenchSeconds(t0);
}

// The machine's one-minute load average, printed beside figures that depend on it; -1
// when unknown.
inline double KOLMBenchLoadAverage() {
  double load = -1;
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    if (fscanf(f, "%lf", &load) != 1) {
      load = -1;
    }
    fclose(f);
  }
  return load;
}
