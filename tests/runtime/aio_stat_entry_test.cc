#include "kolm/runtime/aio_stat_entry.h"

#include <gtest/gtest.h>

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
  }
}

TEST(AIOStatEntryTest, BatchLatencyGoesToTheSumAndItsAverageToTheHistogram) {
  AIOStatEntry e;
  e.UpdateLatencyHist(0.5f, 1);   // 500000 us
  e.UpdateLatencyHist(0.02f, 4);  // 20000 us in all, 5000 each
  e.UpdateLatencyHist(-1.0f, 1);  // a clock that went back counts as 0
  EXPECT_EQ(e.latencySum, 520000u);
  EXPECT_EQ(e.buckets[5], 1u);  // 500000 < 1000000
  EXPECT_EQ(e.buckets[1], 1u);  // 5000 < 10000
  EXPECT_EQ(e.buckets[0], 1u);
  EXPECT_EQ(e.latencyMax, 500000u);
  EXPECT_EQ(e.readCount + e.writeCount, 0u);  // counts are the caller's
}

}  // namespace
