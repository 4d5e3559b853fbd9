/*
 * Keeps one atomic level per named module, found by a linear search of the name table, and a
 * separate one-time flag.
 */
#include "kolm/platform/log_level.h"

#include <atomic>
#include <cstring>

// A name's position here is also its index in gLevels, so the order ties the two together.
const char* const KOLMLogModules[KOLMLogNumModules] = {
    "9p",   "blk",   "cache", "disco",     "gateway", "io",     "journal", "llog",
    "main", "plog",  "proxy", "rangelock", "rpc",     "server", "socket",  "admctrl",
};

namespace {

std::atomic<int> gLevels[KOLMLogNumModules];
std::atomic<bool> gFeatureState{false};

int ModuleIndex(const char* domain, const char* module) {
  if (domain == nullptr || module == nullptr || strcmp(domain, "kolm") != 0) {
    return -1;
  }
  for (int i = 0; i < KOLMLogNumModules; i++) {
    if (strcmp(KOLMLogModules[i], module) == 0) {
      return i;
    }
  }
  return -1;
}

}  // namespace

int LogLevel_Set(const char* domain, const char* module, int level) {
  const int i = ModuleIndex(domain, module);
  // Negative levels are refused, which leaves -1 free to mean failure in both Set and Get.
  if (i < 0 || level < 0) {
    return -1;
  }
  return gLevels[i].exchange(level, std::memory_order_relaxed);
}

int LogLevel_Get(const char* domain, const char* module) {
  const int i = ModuleIndex(domain, module);
  return i < 0 ? -1 : gLevels[i].load(std::memory_order_relaxed);
}

// The exchange lets just one caller see false, so only the first gets true, even when several
// race.
bool FeatureState_Init() { return !gFeatureState.exchange(true, std::memory_order_acq_rel); }

bool FeatureState_IsInitialised() { return gFeatureState.load(std::memory_order_acquire); }
