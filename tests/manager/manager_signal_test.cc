// The daemon's signal handler only sets a flag: the exit request itself runs
// on manager 0's loop. With no manager it says so by write(2).

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "kolm/manager/manager.h"

namespace {

TEST(ManagerSignalTest, HandlerOnlyCountsWhileAManagerIsSet) {
  KOLMManager m;
  KOLMSetManager(&m);
  const uint64_t before = KOLMManagerSignalCount();
  testing::internal::CaptureStdout();
  KOLMManagerDaemonSignalHandler(SIGTERM, nullptr, nullptr);
  KOLMManagerDaemonSignalHandler(SIGINT, nullptr, nullptr);
  // SIGUSR2 and the tool's exit signals do nothing.
  KOLMManagerDaemonSignalHandler(SIGUSR2, nullptr, nullptr);
  KOLMManagerToolSignalHandler(SIGTERM, nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(KOLMManagerSignalCount(), before + 2);
  EXPECT_FALSE(m.ExitRequested());  // not from the handler

  KOLMSetManager(nullptr);
  testing::internal::CaptureStdout();
  KOLMManagerDaemonSignalHandler(SIGINT, nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exit already requested.\n");
  EXPECT_EQ(KOLMManagerSignalCount(), before + 2);
}

}  // namespace
