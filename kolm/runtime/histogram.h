// The one latency histogram of the system: eight buckets with the same upper
// bounds everywhere (microseconds), plus a running maximum.
#pragma once

#include <atomic>
#include <cstdint>

constexpr unsigned KOLMNumLatencyBuckets = 8;
constexpr uint64_t KOLMLatencyBounds[KOLMNumLatencyBuckets] = {
    1000, 10000, 100000, 250000, 500000, 1000000, 10000000, UINT64_MAX};

// Counts `value` in the first bucket whose bound is above it (none when no
// bound is), and raises `*max` to it when given.
inline void UpdateHistogram(uint64_t value, uint64_t* counts, uint64_t* max, const uint64_t* bounds,
                            uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    if (bounds[i] > value) {
      counts[i]++;
      break;
    }
  }
  if (max != nullptr && *max < value) {
    *max = value;
  }
}

// The same for counters that several threads update at once: relaxed atomic
// cells, every count kept.
inline void UpdateHistogram(uint64_t value, std::atomic<uint64_t>* counts,
                            std::atomic<uint64_t>* max, const uint64_t* bounds, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    if (bounds[i] > value) {
      counts[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  if (max != nullptr) {
    uint64_t seen = max->load(std::memory_order_relaxed);
    while (seen < value && !max->compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
  }
}
