// KOLMStatsManager: names and process totals of the per-manager statistics
// counters. Totals are sums over the I/O fiber managers, read without locks.
#pragma once

#include <cstdint>

class KOLMStatsManager {
 public:
  // Name of counter n (0 to 33), "UNKNOWN_STAT" for any other n.
  static const char* GetStatName(unsigned n);
  // Counter n summed over the I/O fiber managers; 0 for an unknown n.
  static uint64_t GetStat(unsigned n);
};
