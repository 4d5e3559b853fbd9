// The host flag settings (syncWrites, backgroundWriteBack): read into the servers' parameters,
// checked, and a daemon serving with each changed.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kolm/manager/manager.h"
#include "kolm/runtime/settings.h"
#include "kolm/runtime/status.h"
#include "tests/manager/process_runner.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using kolm_test::Daemon;
using kolm_test::RunProgram;
using kolm_test::ScratchDir;
using kolm_test::ToolPath;

// Each row presets the output to `before`, so it shows the returned status and also whether the
// variable was written. In the unset and refused rows `after` equals `before`: a caller's default
// survives both.
TEST(SyncWritesSettingTest, OnlyZeroAndOneAreTaken) {
  struct Case {
    const char* value;  // null: not set
    bool before;
    TSK_ReturnStatus status;
    bool after;
  };
  // The "01" row pins that the text itself is matched: read as a number it would be 1, yet it is
  // refused and the preset true stays.
  const Case cases[] = {
      {nullptr, true, TSK_OK, true},      {nullptr, false, TSK_OK, false},
      {"0", true, TSK_OK, false},         {"1", false, TSK_OK, true},
      {"yes", true, TSK_BAD_PARAM, true}, {"", false, TSK_BAD_PARAM, false},
      {"01", true, TSK_BAD_PARAM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? std::string("'") + c.value + "'" : "unset");
    LogCapture log;
    KOLMSettings settings;
    if (c.value != nullptr) {
      settings.Set("syncWrites", c.value);
    }
    bool syncWrites = c.before;
    EXPECT_EQ(KOLMSyncWritesFromSettings(settings, &syncWrites), c.status);
    EXPECT_EQ(syncWrites, c.after);
    // Every refused row has a non-null value, which is what lets `c.value` be appended here
    // without a check. A refused row with a null value would need one.
    if (c.status != TSK_OK) {
      EXPECT_TRUE(LogCapture::Contains(std::string("MNGR: syncWrites must be 0 or 1, not '") +
                                       c.value + "'"));
    }
  }
}

// Any flag setting reads as syncWrites does, naming itself when refused.
TEST(FlagSettingTest, OtherFlagsReadTheSameWay) {
  struct Case {
    const char* value;
    TSK_ReturnStatus status;
    bool after;
  };
  // The flag starts false, so only the "1" row proves a write; "0" and "on" end false either way
  // and are told apart by their status.
  for (const Case& c :
       {Case{"1", TSK_OK, true}, Case{"0", TSK_OK, false}, Case{"on", TSK_BAD_PARAM, false}}) {
    SCOPED_TRACE(c.value);
    LogCapture log;
    KOLMSettings settings;
    settings.Set("backgroundWriteBack", c.value);
    bool flag = false;
    EXPECT_EQ(KOLMFlagFromSettings(settings, "backgroundWriteBack", &flag), c.status);
    EXPECT_EQ(flag, c.after);
    if (c.status != TSK_OK) {
      // The refused text is spelled out here, so another refused row would need the message built
      // from `c.value`.
      EXPECT_TRUE(LogCapture::Contains("MNGR: backgroundWriteBack must be 0 or 1, not 'on'"));
    }
  }
}

// A daemon started in `dir` with `setting` in its settings logs `line`, serves, and what it
// acknowledged before a clean stop reads back after the restart.
void ServeAndReadBackAfterARestart(const ScratchDir& dir, const std::string& setting,
                                   const char* line) {
  // The temporary stream truncates the file and closes it at the end of the statement, so the
  // settings are complete on disk before the daemon starts.
  std::ofstream(dir.path() + "/kolm.settings") << setting << "\n";
  std::string store;
  {
    // The inner block destroys the first daemon before the second one starts on the same
    // directory.
    Daemon daemon(Daemon::ByScript{}, dir.path(), dir.path() + "/kolmd.log");
    store = daemon.WaitUntilFormattedStoreServed(dir.path());
    // A failed ASSERT returns from this helper only; the calling test goes on with its next
    // statement.
    ASSERT_FALSE(store.empty());
    EXPECT_TRUE(daemon.WaitForLine(line)) << daemon.Log();
    std::string out;
    ASSERT_EQ(RunProgram(ToolPath(),
                         {"-s", daemon.socket(), "-c", "touch f1", "-c", "write -inputStr=kept f1"},
                         &out),
              0)
        << out;
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
  }
  Daemon daemon(Daemon::ByScript{}, dir.path(), dir.path() + "/kolmd2.log");
  ASSERT_TRUE(daemon.WaitUntilServed(store)) << daemon.Log();
  std::string out;
  // The tool compares the content through -expectedStr, so its exit code is the check and `out`
  // only explains a failure.
  EXPECT_EQ(
      RunProgram(ToolPath(), {"-s", daemon.socket(), "-c", "read -expectedStr=kept f1"}, &out), 0)
      << out;
  EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
}

TEST(FlagSettingTest, ADaemonServesWithBackgroundWriteBack) {
  ScratchDir dir;
  ServeAndReadBackAfterARestart(dir, "backgroundWriteBack=1",
                                "MNGR: backgroundWriteBack 1: the logical log writes back");
}

// With syncWrites off the daemon says so and serves; a bad value stops the start, naming it.
TEST(SyncWritesSettingTest, ADaemonServesWithItOffAndRefusesABadValue) {
  ScratchDir dir;
  ServeAndReadBackAfterARestart(dir, "syncWrites=0",
                                "MNGR: syncWrites 0: writes are answered before");
  // This overwrites the syncWrites=0 left by the helper, whose two daemons have ended by now, so
  // the tool below has the directory to itself.
  std::ofstream(dir.path() + "/kolm.settings") << "syncWrites=off\n";
  std::string out;
  // Logging to stdout is what brings the refusal's message into `out`, where the next check looks
  // for it.
  EXPECT_NE(RunProgram(ToolPath(), {"-d", dir.path(), "--log", "stdout", "-c", "lsvol"}, &out), 0)
      << out;
  EXPECT_NE(out.find("MNGR: syncWrites must be 0 or 1, not 'off'"), std::string::npos) << out;
}

}  // namespace
