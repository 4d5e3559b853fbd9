// What the fuzz targets share.
#pragma once

#include <cstdlib>
#include <string>
#include <thread>

#include "kolm/platform/log.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"

// Keeps a run's output to the fuzzer's own: the code under test logs what it
// refuses.
inline void KOLMFuzzQuietLog() {
  Log_InitWithCustomInt([](int, const char*) {});
}

// A new scratch directory from `tmpl` ("/tmp/name-XXXXXX"); empty when it
// cannot be made.
inline std::string KOLMFuzzScratchDir(const char* tmpl) {
  std::string dir = tmpl;
  return mkdtemp(dir.data()) != nullptr ? dir : std::string();
}

// Starts the fiber runtime (eight managers) with manager 0's loop on a
// thread of its own, so that the fuzzer's thread only waits for the fibers
// it starts. False when the runtime cannot start.
inline bool KOLMFuzzStartFibersOnThread() {
  KOLMBaton started;
  bool ok = false;
  std::thread([&started, &ok] {
    ok = KOLMFiber_Init(8, false, true, false);
    started.Post();
    if (ok) {
      KOLMFiber_RunLoop();
    }
  }).detach();
  started.Wait();
  return ok;
}
