#include "kolm/runtime/aio_stat_entry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(HistogramTest, BucketIsTheFirstBoundAboveTheValue) {
  struct Case {
    uint64_t value;
    int bucket;
  };
  const Case cases[] = {
      {0, 0},       {999, 0},      {1000, 1},           {9999, 1},        {250000, 4},
      {9999999, 6}, {10000000, 7}, {UINT64_MAX - 1, 7}, {UINT64_MAX, -1},  // no bound is above the
                                                                           // largest value
  };
  for (const Case& c : cases) {
    uint64_t counts[KOLMNumLatencyBuckets] = {};
    uint64_t max = 5;
    UpdateHistogram(c.value, counts, &max, KOLMLatencyBounds, KOLMNumLatencyBuckets);
    for (int i = 0; i < static_cast<int>(KOLMNumLatencyBuckets); i++) {
      EXPECT_EQ(counts[i], i == c.bucket ? 1u : 0u) << "value " << c.value << " bucket " << i;
    }
    EXPECT_EQ(max, std::max<uint64_t>(5, c.value));
    // The form on atomic cells counts alike.
    std::atomic<uint64_t> cells[KOLMNumLatencyBuckets] = {};
    std::atomic<uint64_t> cellMax{5};
    UpdateHistogram(c.value, cells, &cellMax, KOLMLatencyBounds, KOLMNumLatencyBuckets);
    for (unsigned i = 0; i < KOLMNumLatencyBuckets; i++) {
      EXPECT_EQ(cells[i].load(), counts[i]) << "value " << c.value << " bucket " << i;
    }
    EXPECT_EQ(cellMax.load(), max);
  }
}

TEST(AIOStatEntryTest, BatchLatencyGoesToTheSumAndItsAverageToTheHistogram) {
  AIOStatEntry e;
  e.UpdateLatencyHist(0.5f, 1);   // 500000 us
  e.UpdateLatencyHist(0.02f, 4);  // 20000 us in all, 5000 each
  e.UpdateLatencyHist(-1.0f, 1);  // a clock that went back counts as 0
  EXPECT_EQ(e.latencySum.load(), 520000u);
  EXPECT_EQ(e.buckets[5].load(), 1u);  // 500000 < 1000000
  EXPECT_EQ(e.buckets[1].load(), 1u);  // 5000 < 10000
  EXPECT_EQ(e.buckets[0].load(), 1u);
  EXPECT_EQ(e.latencyMax.load(), 500000u);
  EXPECT_EQ(e.readCount.load() + e.writeCount.load(), 0u);  // counts are the caller's
}

// Batches on every manager count into one server's entry at once: no update
// may be lost, and the maximum is the largest latency any of them saw.
TEST(AIOStatEntryTest, UpdatesFromManyThreadsAtOnceAreAllCounted) {
  constexpr int kThreads = 8;
  constexpr uint64_t kBatches = 20000;
  AIOStatEntry e;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&e, t] {
      for (uint64_t i = 0; i < kBatches; i++) {
        AIOStatEntry::Add(e.readCount, 1);
        AIOStatEntry::Add(e.readBytes, 4096);
        // 2000 us each (bucket 1), but the last batch of thread t takes t+1 s.
        e.UpdateLatencyHist(i + 1 == kBatches ? t + 1.0f : 0.002f, 1);
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  const uint64_t batches = kThreads * kBatches;
  EXPECT_EQ(e.readCount.load(), batches);
  EXPECT_EQ(e.readBytes.load(), batches * 4096);
  EXPECT_EQ(e.buckets[1].load(), batches - kThreads);
  EXPECT_EQ(e.buckets[6].load(), static_cast<uint64_t>(kThreads));  // 1 to 8 s
  EXPECT_EQ(e.latencyMax.load(), kThreads * 1000000u);
  uint64_t sum = (batches - kThreads) * 2000;
  for (int t = 0; t < kThreads; t++) {
    sum += (t + 1) * 1000000u;
  }
  EXPECT_EQ(e.latencySum.load(), sum);
}

}  // namespace
