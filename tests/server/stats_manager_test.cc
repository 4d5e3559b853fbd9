/*
 * Checks the lookup from a counter's number to its name, with the fallback for numbers past the
 * named ones, and the summing of one counter over the managers after fibers have raised each
 * manager's own copy.
 */
#include "kolm/server/stats_manager.h"

#include <gtest/gtest.h>

#include "kolm/runtime/fiber.h"

namespace {

TEST(StatsManagerTest, CounterNames) {
  struct Case {
    unsigned n;
    const char* name;
  };
  const Case cases[] = {
      {0, "ReadCount"},
      {KOLMStat_WriteXTimeNSec, "WriteXTimeNSec"},
      {KOLMStat_PLogFlushCount, "PLogFlushCount"},
      {KOLMStat_AdmCtrlBlocked9PReqCount, "AdmCtrlBlocked9PReqCount"},
      {33, "ReadAIOCount"},
      {34, "UNKNOWN_STAT"},
      {1000, "UNKNOWN_STAT"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(KOLMStatsManager::GetStatName(c.n), c.name) << c.n;
  }
}

// Totals add the I/O managers' counters and leave the poll manager out.
TEST(StatsManagerTest, TotalsSumTheIOManagers) {
  ASSERT_TRUE(KOLMFiber_Init(3, false, true, true));
  ASSERT_EQ(KOLMFiber_GetIOManagers(), 3u);
  // Each Join ends before the next fiber starts, so the counters are settled before they are
  // summed. Managers 1 to 3 add 10, 20 and 30; the total leaves out the 30 and comes to 31.
  for (int m = 1; m <= 3; m++) {
    KOLMFiber_CreateOn(
        m, [m] { KOLMGetStatCounters(-1)[KOLMStat_CommitCount] += 10 * m; }, "count")
        ->Join();
  }
  KOLMGetStatCounters(0)[KOLMStat_CommitCount] += 1;
  EXPECT_EQ(KOLMStatsManager::GetStat(KOLMStat_CommitCount),
            1u + 10 + 20);  // poll manager 3 excluded
  EXPECT_EQ(KOLMStatsManager::GetStat(KOLMStat_ReadCount), 0u);
  EXPECT_EQ(KOLMStatsManager::GetStat(99), 0u);
  KOLMFiber_Exit();
}

}  // namespace
