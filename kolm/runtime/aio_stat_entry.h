// AIOStatEntry: a server's asynchronous-I/O statistics, counted by the batches
// of the fiber I/O layer on every manager at once. Each value is a relaxed
// atomic cell: no update is lost, and a reader gets each value whole but the
// values together are not one consistent instant.
#pragma once

#include <atomic>
#include <cstdint>

#include "kolm/runtime/histogram.h"

struct AIOStatEntry {
  using Cell = std::atomic<uint64_t>;

  Cell readCount{0};
  Cell writeCount{0};
  Cell readBytes{0};
  Cell writeBytes{0};
  Cell latencySum{0};  // microseconds
  Cell latencyMax{0};  // microseconds
  Cell buckets[KOLMNumLatencyBuckets] = {};

  static void Add(Cell& cell, uint64_t n) { cell.fetch_add(n, std::memory_order_relaxed); }

  // One batch of n operations that took `seconds`: the sum grows by the batch
  // latency, the histogram counts the average per operation.
  void UpdateLatencyHist(float seconds, uint64_t n) {
    uint64_t us = seconds > 0 ? static_cast<uint64_t>(seconds * 1000000.0f) : 0;
    Add(latencySum, us);
    if (n > 1) {
      us /= n;
    }
    UpdateHistogram(us, buckets, &latencyMax, KOLMLatencyBounds, KOLMNumLatencyBuckets);
  }
};
