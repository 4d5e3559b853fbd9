// AIOStatEntry: a server's asynchronous-I/O statistics. Updated with plain
// additions by the batches of the fiber I/O layer; readers copy it without a
// lock, so a copy is not one consistent instant.
#pragma once

#include <cstdint>

#include "kolm/runtime/histogram.h"

struct AIOStatEntry {
  uint64_t readCount = 0;
  uint64_t writeCount = 0;
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
  uint64_t latencySum = 0;  // microseconds
  uint64_t latencyMax = 0;  // microseconds
  uint64_t buckets[KOLMNumLatencyBuckets] = {};

  // One batch of n operations that took `seconds`: the sum grows by the batch
  // latency, the histogram counts the average per operation.
  void UpdateLatencyHist(float seconds, uint64_t n) {
    uint64_t us = seconds > 0 ? static_cast<uint64_t>(seconds * 1000000.0f) : 0;
    latencySum += us;
    if (n > 1) {
      us /= n;
    }
    UpdateHistogram(us, buckets, &latencyMax, KOLMLatencyBounds, KOLMNumLatencyBuckets);
  }
};
