// Test crash points: which check ends the process (status 42 and the warning
// line) and how ticks count down, the names the fault-injection option takes,
// and a store that recovers each time a process ended at a crash point in
// the middle of its work.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/server/server.h"
#include "tests/fs/fs_fixture.h"
#include "tests/storage/store_layout.h"
#include "tests/support/crash_child.h"

namespace {

ZARNUUID MakeUUID(uint64_t a, uint64_t b) {
  ZARNUUID uuid;
  uuid.words[0] = a;
  uuid.words[1] = b;
  return uuid;
}

std::string CrashLine(KOLMCrashPoint point) {
  return "WARNING: KOLMServer hit crash point " + std::to_string(point) +
         " and is exiting immediately with status 42\n";
}

// Every case runs in a child process, which either dies with status 42 at
// the fatal check or exits with the remaining tick count.
TEST(CrashPointDeathTest, ExitsAtTheArmedPointOrWhenTheTicksRunOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    KOLMCrashPoint armed;  // KOLMCrashPoint_Ticks: tick mode with `ticks`
    uint64_t ticks;        // ticks left beside an armed point
    bool disableAfterArming;
    std::vector<KOLMCrashPoint> survive;
    KOLMCrashPoint fatal;  // None: no crash expected
    uint64_t ticksLeft;    // exit status when nothing crashes
  };
  const Case cases[] = {
      {"point 8 ignores the others", 8, 0, false, {10, 11, 4, 2, 3, 17}, 8, 0},
      {"three ticks, the fourth check ends", KOLMCrashPoint_Ticks, 3, false, {10, 12, 5}, 16, 0},
      {"ticks of zero", KOLMCrashPoint_Ticks, 0, false, {}, 12, 0},
      {"ticks not used up", KOLMCrashPoint_Ticks, 5, false, {10, 11}, KOLMCrashPoint_None, 3},
      {"disabled keeps counting",
       KOLMCrashPoint_Ticks,
       5,
       true,
       {2, 10, 11, 12, 13, 14, 15},
       KOLMCrashPoint_None,
       0},
      {"an armed point counts ticks down", 8, 4, false, {10, 11}, KOLMCrashPoint_None, 2},
      {"an armed point ends with ticks left", 8, 4, false, {10}, 8, 0},
      {"nothing armed", KOLMCrashPoint_None, 0, false, {2, 10, 16}, KOLMCrashPoint_None, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&c] {
      KOLMServer server(nullptr, KOLMParam(), MakeUUID(8, 8));
      if (c.armed == KOLMCrashPoint_Ticks || c.ticks != 0) {
        server.SetCrashPointTicks(c.ticks);
      }
      if (c.armed != KOLMCrashPoint_Ticks) {
        server.SetCrashPoint(c.armed);
      }
      if (c.disableAfterArming) {
        server.DisableCrashPoint();
      }
      for (KOLMCrashPoint point : c.survive) {
        server.CheckCrashPoint(point);
        fprintf(stderr, "survived %u\n", point);
      }
      if (c.fatal != KOLMCrashPoint_None) {
        server.CheckCrashPoint(c.fatal);
        fprintf(stderr, "survived the fatal point\n");
        _exit(1);
      }
      _exit(static_cast<int>(server.param_.crashPointTicks));
    };
    if (c.fatal != KOLMCrashPoint_None) {
      std::string pattern;
      for (KOLMCrashPoint point : c.survive) {
        pattern += "survived " + std::to_string(point) + "\n";
      }
      pattern += CrashLine(c.fatal) + "$";
      EXPECT_EXIT(run(), ::testing::ExitedWithCode(42), pattern);
    } else {
      EXPECT_EXIT(run(), ::testing::ExitedWithCode(static_cast<int>(c.ticksLeft)),
                  "^[^W]*$");  // no crash warning
    }
  }
}

// A server starts with the crash point of the parameters it is given.
TEST(CrashPointDeathTest, AServerStartsWithThePointOfItsParameters) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    KOLMParam param;
    param.crashPoint = KOLMCrashPoint_CreateDirEnt;
    KOLMServer server(nullptr, param, MakeUUID(9, 9));
    server.CheckCrashPoint(8);
    fprintf(stderr, "survived 8\n");
    server.CheckCrashPoint(KOLMCrashPoint_CreateDirEnt);
    _exit(1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(42), "survived 8\n" + CrashLine(3) + "$");
}

TEST(CrashPointTest, OnlyCreateDirEntIsANamedPoint) {
  struct Case {
    const char* name;
    KOLMCrashPoint point;
  };
  const Case cases[] = {
      {"createDirEnt", KOLMCrashPoint_CreateDirEnt},
      {"CreateDirEnt", KOLMCrashPoint_Unknown},
      {"createDirEnt ", KOLMCrashPoint_Unknown},
      {"", KOLMCrashPoint_Unknown},
      {"8", KOLMCrashPoint_Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMServer::StrToCrashPoint(c.name), c.point) << "'" << c.name << "'";
  }
}

constexpr const char* kChildEnv = "KOLM_CRASH_POINT_CHILD";

// A store that a child process opens, changes and leaves at a crash point,
// again and again; the parent reopens it after each crash.
class CrashPointRestartTest : public ReopenFixture<FSTest> {
 protected:
  void SetUp() override {
    if (crashchild::IsChild(kChildEnv)) {
      LLogTest::SetUp();  // the child opens the parent's store
      return;
    }
    FSTest::SetUp();
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(CloseExisting(), TSK_OK);
    }
    checkStore_ = false;  // each reopened store is checked by the test
    FSTest::TearDown();
  }

  struct ChildArgs {
    std::string dir;
    ZARNUUID uuid;
    int round = 0;
    KOLMCrashPoint point = KOLMCrashPoint_None;  // KOLMCrashPoint_Ticks: `ticks` ticks
    uint64_t ticks = 0;
  };
};

// The child: a file made and written back before anything is armed, then
// the point armed, then files made and the logical log written back (which
// flushes the physical log) until a check ends the process.
TEST_F(CrashPointRestartTest, DISABLED_CrashChild) {
  ChildArgs a;
  crashchild::Fields(kChildEnv) >> a.dir >> a.uuid >> a.round >> a.point >> a.ticks;
  ASSERT_EQ(OpenExisting(a.dir, a.uuid), TSK_OK);
  uint64_t id = 0;
  const std::string round = std::to_string(a.round);
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "before-" + round, KOLM_OBJ_FILE, 0644, &id), TSK_OK);
  OnFiber([&] { ASSERT_EQ(llog()->Flush(false, false), TSK_OK); });
  if (a.point == KOLMCrashPoint_Ticks) {
    server()->SetCrashPointTicks(a.ticks);
  } else {
    server()->SetCrashPoint(a.point);
  }
  for (int i = 0; i < 4; i++) {
    MakeObject(KOLM_ROOT_OBJ_ID, "after-" + round + "-" + std::to_string(i), KOLM_OBJ_FILE, 0644,
               &id);
    OnFiber([&] { llog()->Flush(false, false); });
  }
  fprintf(stderr, "no crash point was hit\n");
  _exit(1);
}

// Each crash ends the child with status 42 and the warning line; each
// restart recovers: every file written back before is there, and the store
// check finds nothing.
TEST_F(CrashPointRestartTest, EachRestartRecovers) {
  const std::string storeDir = dir_.path();
  const ZARNUUID storeUUID = server()->GetUUID();
  Shutdown();
  struct Case {
    const char* name;
    KOLMCrashPoint point;
    uint64_t ticks;
    const char* line;  // the point in the warning line; any number when empty
  };
  const Case cases[] = {
      {"three ticks", KOLMCrashPoint_Ticks, 3, ""},
      {"the logical log's write-back", 8, 0, "8"},
      {"the directory-entry insert", KOLMCrashPoint_CreateDirEnt, 0, "3"},
      {"the physical log's commit record", 13, 0, "13"},
      {"thirty ticks", KOLMCrashPoint_Ticks, 30, ""},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir_.File("child-" + std::to_string(round) + ".log");
    const std::string env =
        crashchild::Env(kChildEnv, storeDir, storeUUID, round, c.point, c.ticks);
    ASSERT_EQ(RunTestChild("CrashPointRestartTest.DISABLED_CrashChild", env, log),
              KOLMCrashPointExitStatus);
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    const std::string point = *c.line != '\0' ? std::string(c.line) : std::string("[0-9]+");
    const std::regex line("WARNING: KOLMServer hit crash point " + point +
                          " and is exiting immediately with status 42\n");
    EXPECT_TRUE(std::regex_search(text.str(), line)) << text.str().substr(0, 4000);
    EXPECT_EQ(text.str().find("no crash point was hit"), std::string::npos);

    ASSERT_EQ(OpenExisting(storeDir, storeUUID), TSK_OK);
    for (int r = 0; r <= round; r++) {
      EXPECT_NE(Lookup(KOLM_ROOT_OBJ_ID, "before-" + std::to_string(r)), 0u) << "round " << r;
    }
    const std::vector<std::string> findings = CheckStore();
    EXPECT_TRUE(findings.empty()) << JoinFindings(findings);
    ASSERT_EQ(CloseExisting(), TSK_OK);
    round++;
  }
}

}  // namespace
