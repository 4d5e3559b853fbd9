// What the fuzz targets share.
#pragma once

#include "kolm/platform/log.h"

// Keeps a run's output to the fuzzer's own: the code under test logs what it
// refuses.
inline void KOLMFuzzQuietLog() {
  Log_InitWithCustomInt([](int, const char*) {});
}
