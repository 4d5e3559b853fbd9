// Connection statistics: reset numbering, latency buckets, byte counters of
// the read and write messages, the log prefix and the reporting period.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kolm/p9/wire/p9_stats.h"

namespace {

TEST(P9StatsTest, ResetZeroesAndNumbersEveryRecord) {
  auto s = std::make_unique<KOLM9PStats>();
  s->numRcvd = 5;
  s->ops[100].count = 3;
  s->ops[100].buckets[2] = 1;
  s->treadBytes = 9;
  s->Reset();
  EXPECT_EQ(s->numRcvd, 0u);
  EXPECT_EQ(s->treadBytes, 0u);
  for (uint32_t i = 0; i < MAX_CMD_ID; i++) {
    EXPECT_EQ(s->ops[i].op, i);
    EXPECT_EQ(s->ops[i].count, 0u);
    EXPECT_EQ(s->ops[i].latencyMax, 0u);
  }
  EXPECT_EQ(s->ops[100].buckets[2], 0u);
}

TEST(P9StatsTest, LatenciesFallIntoTheSharedBuckets) {
  struct Case {
    float micros;
    uint64_t counted;
    // Index of the one bucket that counts the latency. Bounds are exclusive: 999 lands in bucket 0
    // and 1000 in bucket 1. Fractions are cut off, 999.9 counting as 999, and a negative time
    // counts as 0.
    int bucket;
  } cases[] = {
      {0.0f, 0, 0},           {999.9f, 999, 0},           {1000.0f, 1000, 1},
      {9999.0f, 9999, 1},     {10000.0f, 10000, 2},       {250000.0f, 250000, 4},
      {999999.0f, 999999, 5}, {10000000.0f, 10000000, 7}, {-3.0f, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.micros);
    KOLM9PStats s;
    s.Reset();
    // The reply may be null; the latency is recorded without one.
    s.UpdateOnDone(TGETATTR, c.micros, nullptr);
    const KOLM9PStats::OpStat& op = s.ops[TGETATTR];
    EXPECT_EQ(op.count, 1u);
    EXPECT_EQ(op.latencySum, c.counted);
    EXPECT_EQ(op.latencyMax, c.counted);
    for (int b = 0; b < 8; b++) {
      EXPECT_EQ(op.buckets[b], b == c.bucket ? 1u : 0u) << b;
    }
  }
}

TEST(P9StatsTest, UpdateHistogramCountsAndKeepsTheMaximum) {
  uint64_t counts[8] = {};
  UpdateHistogram(5, counts, nullptr, KOLMLatencyBucketBoundsUSec, 8);
  EXPECT_EQ(counts[0], 1u);
  uint64_t max = 7;
  UpdateHistogram(3, counts, &max, KOLMLatencyBucketBoundsUSec, 8);
  EXPECT_EQ(max, 7u);
  UpdateHistogram(20000, counts, &max, KOLMLatencyBucketBoundsUSec, 8);
  EXPECT_EQ(max, 20000u);
  EXPECT_EQ(counts[0], 2u);
  EXPECT_EQ(counts[2], 1u);
  // A value no bound is above counts nowhere.
  uint64_t small[2] = {};
  const uint64_t bounds[2] = {10, 20};
  // 20 equals the last bound, and a bucket takes values below its bound, so neither counter moves.
  // The shared table ends in UINT64_MAX, which leaves that number itself as the one value without
  // a bucket.
  UpdateHistogram(20, small, &max, bounds, 2);
  EXPECT_EQ(small[0] + small[1], 0u);
  EXPECT_EQ(KOLMLatencyBucketBoundsUSec[7], UINT64_MAX);
}

TEST(P9StatsTest, ReadAndWriteMessagesAddTheirBytes) {
  KOLM9PStats s;
  s.Reset();
  P9CmdDescHolder tread(TREAD);
  tread->body.tread.count = 4096;
  P9CmdDescHolder twrite(TWRITE);
  twrite->body.twrite.count = 512;
  P9CmdDescHolder treadx(TREADX);
  treadx->body.treadx->size = 8192;
  P9CmdDescHolder twritex(TWRITEX);
  // TWRITEX keeps its size behind the same treadx pointer of the body as TREADX.
  twritex->body.treadx->size = 1000;
  // TCLUNK raises numRcvd to 5 but none of the byte counters.
  P9CmdDescHolder tclunk(TCLUNK);
  for (P9CmdDescHolder* d : {&tread, &twrite, &treadx, &twritex, &tclunk}) {
    s.UpdateOnRcv(d->get());
  }
  EXPECT_EQ(s.numRcvd, 5u);
  EXPECT_EQ(s.treadBytes, 4096u);
  EXPECT_EQ(s.twriteBytes, 512u);
  EXPECT_EQ(s.treadxBytes, 8192u);
  EXPECT_EQ(s.twritexBytes, 1000u);

  P9CmdDescHolder rread(RREAD);
  rread->body.rread.count = 100;
  P9CmdDescHolder rwrite(RWRITE);
  rwrite->body.rcount.count = 200;
  P9CmdDescHolder rreadx(RREADX);
  rreadx->body.rcount.count = 4096;
  P9CmdDescHolder rwritex(RWRITEX);
  rwritex->body.rcount.count = 300;
  // The first argument is the request type and picks the record, while the byte count comes from
  // the reply. Hence ops[TREADX] counts the read and ops[RREADX] stays at 0.
  s.UpdateOnDone(TREAD, 10, rread.get());
  s.UpdateOnDone(TWRITE, 10, rwrite.get());
  s.UpdateOnDone(TREADX, 10, rreadx.get());
  s.UpdateOnDone(TWRITEX, 10, rwritex.get());
  EXPECT_EQ(s.rreadBytes, 100u);
  EXPECT_EQ(s.rwriteBytes, 200u);
  EXPECT_EQ(s.rreadxBytes, 4096u);
  EXPECT_EQ(s.rwritexBytes, 300u);
  EXPECT_EQ(s.ops[TREADX].count, 1u);
  EXPECT_EQ(s.ops[RREADX].count, 0u);
}

TEST(P9StatsTest, LogPrefixNamesTheSide) {
  static const std::string longName(100, 'n');
  struct Case {
    bool proxy;
    const char* name;
    // The prefix after cutting: 8 characters of "server: " and 55 of the long name make 63, which
    // with the terminator fill 64 bytes.
    std::string want;
  } cases[] = {
      {true, "conn-7", "proxy: conn-7"},
      {false, "conn-7", "server: conn-7"},
      {false, longName.c_str(), "server: " + std::string(55, 'n')},
  };
  for (const Case& c : cases) {
    KOLM9PStats s;
    s.SetLogPfx(c.proxy, c.name);
    EXPECT_EQ(std::string(s.logPfx), c.want);
    EXPECT_NE(s.periodStart, 0);
  }
}

TEST(P9StatsTest, APeriodEndsAfterThreeHundredSecondsWithMoreThanAHundredRequests) {
  struct Case {
    int64_t afterSec;
    uint64_t numRcvd;
    bool moves;
  } cases[] = {{301, 100, false}, {301, 101, true}, {299, 1000, false}, {300, 101, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.afterSec << " " << c.numRcvd);
    KOLM9PStats s;
    s.Reset();
    s.periodStart = 1000;
    s.numRcvd = c.numRcvd;
    // The clock counts nanoseconds, so 301 seconds give 1000 + 301000000000. Print moves
    // periodStart to now once at least 300 seconds have passed and more than 100 requests came;
    // otherwise the period runs on.
    KOLMClock::time_point now = 1000 + c.afterSec * 1000000000LL;
    s.Print(now);
    EXPECT_EQ(s.periodStart, c.moves ? now : 1000);
  }
}

}  // namespace
