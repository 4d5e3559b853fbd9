/*
 * Loads and unloads the module and checks that the steps run in a fixed order, that a failing step
 * undoes the finished ones, and that nothing stays allocated or registered. KOLM9PLoadTest calls
 * init_module and cleanup_module itself; the frame-log and stress tests build on KOLM9PModuleTest
 * and use the module's state directly. Results are read from the global kolm9p record, the
 * captured log and the tsk_Test counters. Injected failures are set just before a load and cleared
 * right after it, so that they cannot hit a later one.
 */
#include "kolm9p/module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolm/p9/wire/p9_log.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/settings.h"
#include "kolm9p/fs_ops.h"
#include "tests/kolm9p/kolm9p_fixture.h"

namespace {

// Cuts the step name out of each captured line that starts with `head`, dropping the last two
// characters as well. With the 13-character head "Initializing ", a 19-character line leaves the 4
// characters of "heap". The names keep log order, so comparing the vector also checks the order of
// the steps.
std::vector<std::string> Named(const std::string& head) {
  std::vector<std::string> names;
  for (const std::string& line : KOLM9PLogCapture::Starting(head)) {
    names.push_back(line.substr(head.size(), line.size() - head.size() - 2));
  }
  return names;
}

// For tests that load and unload the module themselves. Whatever a test did, no heap, no live
// bytes and no registered "9P" file system may be left when it ends.
class KOLM9PLoadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Injected failures are cleared before the checks, so that none is carried over into the next
    // test.
    tsk_TestClearFailures();
    EXPECT_EQ(tsk_TestLiveBytes(), 0u);
    EXPECT_EQ(tsk_TestHeapCount(), 0);
    EXPECT_EQ(FSS_LookupFS("9P"), nullptr);
  }
  KOLM9PLogCapture log_;
};

TEST_F(KOLM9PLoadTest, CleanLoadAndUnload) {
  ASSERT_EQ(init_module(), 0);
  // The order matters to the steps themselves: the heap comes before the objects that are charged
  // to it, and the file system is registered last, when the rest is ready.
  const std::vector<std::string> all = {"module", "heap",      "log component", "stress",
                                        "lock",   "serviceID", "file-system"};
  EXPECT_EQ(Named("Initializing "), all);
  EXPECT_NE(kolm9p.heapID, nullptr);
  EXPECT_EQ(tsk_ModuleGetHeapID(kolm9p.moduleID), kolm9p.heapID);
  EXPECT_NE(kolm9p.logHandle, 0u);
  EXPECT_STREQ(tsk_LogGetName(kolm9p.logHandle), "kolm_9p");
  EXPECT_NE(kolm9p.lockDomain, TSK_INVALID_HANDLE_ID);
  EXPECT_NE(kolm9p.lock, TSK_INVALID_HANDLE_ID);
  EXPECT_NE(kolm9p.serviceID, 0u);
  // An empty volume list is a head whose two links point back to itself.
  EXPECT_EQ(kolm9p.volumes.next, &kolm9p.volumes);
  EXPECT_EQ(kolm9p.volumes.prev, &kolm9p.volumes);
  // The kernel objects of the module are charged to its heap.
  EXPECT_GT(tsk_HeapLiveBytes(kolm9p.heapID), 0u);
  const FSS_FSOps* ops = FSS_LookupFS("9P");
  ASSERT_EQ(ops, &p9FSOps);
  // The slots of the table: the two not-implemented ones, the operations,
  // and the empty ones.
  for (int slot : {0, 1}) {
    EXPECT_EQ(ops->slots[slot](), TSK_NOT_IMPLEMENTED) << slot;
  }
  for (int slot : {12, 13, 14, 20, 22, 23, 24, 25}) {
    EXPECT_EQ(ops->slots[slot], nullptr) << slot;
  }
  EXPECT_EQ(ops->slots[2], KOLM9PSlot(&KOLM9POpen));
  EXPECT_EQ(ops->slots[15], KOLM9PSlot(&KOLM9PMountInit));
  EXPECT_EQ(ops->slots[16], KOLM9PSlot(&KOLM9PUmountClean));
  EXPECT_EQ(KOLM9PLogCapture::Starting("module = ").size(), 2u);

  KOLM9PLogCapture::Clear();
  cleanup_module();
  // The reverse of the load order, without "serviceID", which has nothing to undo.
  const std::vector<std::string> exits = {"file-system",   "lock", "stress",
                                          "log component", "heap", "module"};
  EXPECT_EQ(Named("Deinitializing "), exits);
  EXPECT_EQ(kolm9p.heapID, nullptr);
  EXPECT_EQ(kolm9p.logHandle, 0u);
  EXPECT_EQ(kolm9p.lockDomain, TSK_INVALID_HANDLE_ID);
  EXPECT_EQ(kolm9p.lock, TSK_INVALID_HANDLE_ID);
  // The stress options have to return to their unloaded state, because the tests load the module
  // many times in one process.
  for (const KOLM9PStressOption& option : kolm9pStressOptions) {
    EXPECT_FALSE(option.created);
    EXPECT_EQ(option.handle, TSK_INVALID_HANDLE_ID);
  }
}

// Each step's kernel call failing: the load answers its status, the
// loader names the step, and exactly the done rows unwind, last first.
TEST_F(KOLM9PLoadTest, EachStepFailingUnwindsTheDoneRows) {
  struct Case {
    // Together with nth this picks the failure: the nth call of the named function, or the nth
    // heap allocation when the name is null.
    const char* call;  // null: the n-th heap allocation fails
    int nth;
    const char* row;
    TSK_ReturnStatus status;
    std::vector<std::string> exits;
    std::string warning;  // the step's own line, %s the status text
  };
  // Each list is named after the row that fails and holds the rows undone for it, last first. If
  // "lock" fails, for instance, "stress", "log component", "heap" and "module" are undone, but not
  // "lock" itself.
  const std::vector<std::string> afterHeap = {"module"};
  const std::vector<std::string> afterLog = {"heap", "module"};
  const std::vector<std::string> afterStress = {"log component", "heap", "module"};
  const std::vector<std::string> afterLock = {"stress", "log component", "heap", "module"};
  const std::vector<std::string> afterService = {"lock", "stress", "log component", "heap",
                                                 "module"};
  // The allocation numbers count from the start of the load: the 1st falls in "log component", the
  // 3rd in "stress", the 4th and 5th in "lock". An allocation added to or removed from a load step
  // shifts them. An empty warning means that no line of the step's own is checked.
  const Case cases[] = {
      {"tsk_HeapDetermineMaxSize", 1, "heap", TSK_NO_RESOURCES, afterHeap,
       "Failed to create heap: %s\n"},
      {"tsk_HeapCreate", 1, "heap", TSK_NO_MEMORY, afterHeap, "Failed to create heap: %s\n"},
      {"tsk_ModuleSetHeapID", 1, "heap", TSK_BAD_PARAM, afterHeap, "Failed to create heap: %s\n"},
      {"tsk_LogRegister", 1, "log component", TSK_LIMIT_EXCEEDED, afterLog, ""},
      {nullptr, 1, "log component", TSK_NO_MEMORY, afterLog, ""},
      {"tsk_StressOptionCreate", 1, "stress", TSK_EXISTS, afterStress,
       "KOLM9PStressInit: error creating option Kolm9pFidAllocFail\n"},
      {"tsk_StressOptionCreate", 2, "stress", TSK_EXISTS, afterStress,
       "KOLM9PStressInit: error creating option Kolm9pFsOpenFail\n"},
      {"tsk_StressOptionOpen", 1, "stress", TSK_NOT_FOUND, afterStress,
       "KOLM9PStressInit: error opening option Kolm9pFidAllocFail\n"},
      {"tsk_StressOptionOpen", 2, "stress", TSK_NOT_FOUND, afterStress,
       "KOLM9PStressInit: error opening option Kolm9pFsOpenFail\n"},
      {nullptr, 3, "stress", TSK_NO_MEMORY, afterStress, "KOLM9PStressInit failed: %s\n"},
      {"tsk_LockDomainCreate", 1, "lock", TSK_NO_RESOURCES, afterLock,
       "Lock domain creation failed: %s\n"},
      {"tsk_SpinlockCreate", 1, "lock", TSK_NO_RESOURCES, afterLock, ""},
      {nullptr, 4, "lock", TSK_NO_MEMORY, afterLock, "Lock domain creation failed: %s\n"},
      {nullptr, 5, "lock", TSK_NO_MEMORY, afterLock, ""},
      {"tsk_ServiceGetID", 1, "serviceID", TSK_NOT_FOUND, afterService, ""},
      {"FSS_RegisterFS", 1, "file-system", TSK_EXISTS, afterService, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call != nullptr ? c.call : "allocation") + " #" +
                 std::to_string(c.nth));
    // Both ways in are tried: KOLM9P_Init returns the status of the failing step, while
    // init_module turns any of these failures into 1.
    for (bool throughEntry : {false, true}) {
      KOLM9PLogCapture::Clear();
      if (c.call != nullptr) {
        tsk_TestFailCall(c.call, c.status, c.nth);
      } else {
        tsk_TestFailAllocation(c.nth);
      }
      if (throughEntry) {
        EXPECT_EQ(init_module(), 1);
      } else {
        EXPECT_EQ(KOLM9P_Init(), c.status);
      }
      // Cleared before the checks, since the load further down has to succeed with no failure
      // pending.
      tsk_TestClearFailures();
      EXPECT_EQ(KOLM9PLogCapture::Starting("Failed to initialize ").size(), 1u);
      EXPECT_TRUE(KOLM9PLogCapture::Contains(std::string("Failed to initialize ") + c.row + ": " +
                                             tsk_StatusToString(c.status) + "\n"));
      EXPECT_EQ(Named("Deinitializing "), c.exits);
      // The status text replaces %s where the pattern has one. The lines about a single stress
      // option have none and are searched for as they stand.
      if (!c.warning.empty()) {
        std::string line = c.warning;
        size_t at = line.find("%s");
        if (at != std::string::npos) {
          line.replace(at, 2, tsk_StatusToString(c.status));
        }
        EXPECT_EQ(KOLM9PLogCapture::Starting(line).size(), 1u) << line;
      }
      // The summary line of the stress step comes once for each of its failures, in addition to
      // any line that names the option.
      if (std::string(c.row) == "stress") {
        EXPECT_EQ(KOLM9PLogCapture::Starting("KOLM9PStressInit failed: ").size(), 1u);
      }
      EXPECT_EQ(tsk_TestLiveBytes(), 0u);
      EXPECT_EQ(tsk_TestHeapCount(), 0);
      EXPECT_EQ(FSS_LookupFS("9P"), nullptr);
      for (const KOLM9PStressOption& option : kolm9pStressOptions) {
        EXPECT_FALSE(option.created);
        EXPECT_EQ(option.handle, TSK_INVALID_HANDLE_ID);
      }
      // The kernel is clean again: the next load succeeds.
      ASSERT_EQ(init_module(), 0);
      cleanup_module();
    }
  }
}

// The result is the sum of the classes times 1.2, rounded down: 7 gives 8 (8.4), and 9547392 gives
// 11456870 (11456870.4). The 2^40 case needs arithmetic wider than 32 bits.
TEST(KOLM9PHeapSizeTest, TwentyPercentAbove) {
  struct Case {
    uint64_t classes;
    uint64_t maximum;
  };
  const Case cases[] = {
      {0, 0}, {7, 8}, {100, 120}, {1000, 1200}, {9547392, 11456870}, {1ull << 40, 1319413953331},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KOLM9PHeapMaxSize(c.classes), c.maximum) << c.classes;
  }
  // The counts and sizes of the allocation classes feed the heap's maximum, so a changed structure
  // size shows up here. The size of class 2 comes from the hash table's own size function and is
  // not a fixed number.
  TSK_HeapAllocClass classes[KOLM9P_HEAP_CLASSES];
  KOLM9PHeapClasses(classes);
  const uint32_t counts[] = {32, 64, 64, 32, 4096};
  for (int i = 0; i < KOLM9P_HEAP_CLASSES; i++) {
    EXPECT_EQ(classes[i].count, counts[i]);
  }
  EXPECT_EQ(classes[0].size, 136u);
  EXPECT_EQ(classes[1].size, 8200u);
  EXPECT_EQ(classes[2].size, tsk_HashGetAllocSize(128));
  EXPECT_EQ(classes[4].size, 2048u);
}

TEST_F(KOLM9PLoadTest, LogLevelIsASetting) {
  for (const char* level : {"0", "1", "3"}) {
    // The level is set before the load, because the test expects the freshly registered log handle
    // to carry it already.
    KOLMSettings_Get()->Set("kolm_9p.logLevel", level);
    ASSERT_EQ(init_module(), 0);
    EXPECT_EQ(tsk_LogGetCurrentLogLevel(kolm9p.logHandle), std::stoi(level));
    cleanup_module();
  }
  // Settings belong to the process, so the entry is removed to let later tests load with the
  // default level.
  KOLMSettings_Get()->Remove("kolm_9p.logLevel");
}

using KOLM9PFrameLogTest = KOLM9PModuleTest;

// Whole messages reach the log only above level 0.
TEST_F(KOLM9PFrameLogTest, FramesAboveLevelZero) {
  P9CmdDesc desc;
  P9Cmd_Init(&desc);
  desc.type = TCLUNK;
  desc.tag = 3;
  desc.body.tclunk.fid = 77;
  char expected[P9_LOG_LINE_SIZE];
  // The expected text comes from the same formatter that the wire code provides. The test
  // therefore checks when a frame is logged and that the line is passed on whole, not the format
  // itself.
  P9CmdFormat(&desc, "TX:", expected, sizeof(expected));
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE(level);
    KOLM9PLogCapture::Clear();
    tsk_LogSetCurrentLogLevel(kolm9p.logHandle, level);
    KOLM9PLogFrame(&desc, "TX:");
    std::vector<std::string> lines = KOLM9PLogCapture::Starting("TX:");
    if (level == 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], std::string(expected) + "\n");
      // Finding the fid shows that the formatted text describes this message; two equal but empty
      // texts would pass the comparison above.
      EXPECT_NE(lines[0].find("77"), std::string::npos) << lines[0];
    }
  }
}

using KOLM9PStressTest = KOLM9PModuleTest;

// A value of 0 means off: the counter does not fire at all. With 3 it fires on every third call,
// so six calls give hits at the 3rd and the 6th, and random values stay within 0 to 2.
TEST_F(KOLM9PStressTest, AccessorsForwardToTheOpenOption) {
  EXPECT_EQ(KOLM9PStressValue(KOLM9P_STRESS_FID_ALLOC_FAIL), 0u);
  EXPECT_FALSE(KOLM9PStressCounter(KOLM9P_STRESS_FID_ALLOC_FAIL));
  ASSERT_EQ(KOLM9PStressSet(KOLM9P_STRESS_FID_ALLOC_FAIL, 3), TSK_OK);
  std::vector<bool> hits;
  for (int i = 0; i < 6; i++) {
    hits.push_back(KOLM9PStressCounter(KOLM9P_STRESS_FID_ALLOC_FAIL));
  }
  EXPECT_EQ(hits, (std::vector<bool>{false, false, true, false, false, true}));
  for (int i = 0; i < 20; i++) {
    EXPECT_LT(KOLM9PStressRandValue(KOLM9P_STRESS_FID_ALLOC_FAIL), 3u);
  }
  uint32_t saved = 0;
  // Suspending hands out the current value and leaves the option at 0; restoring puts the saved 3
  // back. The caller has to keep the saved value in between.
  ASSERT_EQ(KOLM9PStressSuspend(KOLM9P_STRESS_FID_ALLOC_FAIL, &saved), TSK_OK);
  EXPECT_EQ(saved, 3u);
  EXPECT_EQ(KOLM9PStressValue(KOLM9P_STRESS_FID_ALLOC_FAIL), 0u);
  ASSERT_EQ(KOLM9PStressRestore(KOLM9P_STRESS_FID_ALLOC_FAIL, saved), TSK_OK);
  EXPECT_EQ(KOLM9PStressValue(KOLM9P_STRESS_FID_ALLOC_FAIL), 3u);
  // A test's setting by name reaches the module's row, and only that row.
  ASSERT_EQ(tsk_StressOptionSetByName("Kolm9pFsOpenFail", 9), TSK_OK);
  EXPECT_EQ(KOLM9PStressValue(KOLM9P_STRESS_FS_OPEN_FAIL), 9u);
  EXPECT_EQ(KOLM9PStressValue(KOLM9P_STRESS_FID_ALLOC_FAIL), 3u);
}

TEST_F(KOLM9PStressTest, LockCreateAndBacktrace) {
  // The preset 5 shows that a failed create overwrites the handle with the invalid one and does
  // not leave the caller's old value in place.
  TSK_SpinlockHandle lock = 5;
  tsk_TestFailCall("tsk_SpinlockCreate", TSK_NO_RESOURCES);
  EXPECT_EQ(KOLM9PLockCreate("vol-lock", 2, &lock), TSK_NO_RESOURCES);
  EXPECT_EQ(lock, TSK_INVALID_HANDLE_ID);
  // The injected failure was used up by the call before, so this create succeeds without a clear.
  ASSERT_EQ(KOLM9PLockCreate("vol-lock", 2, &lock), TSK_OK);
  // The volume lock (rank 2) nests inside the module lock (rank 1).
  tsk_SpinlockLock(kolm9p.lock);
  tsk_SpinlockLock(lock);
  EXPECT_EQ(tsk_SpinlocksHeld(), 2);
  // Released in the reverse order of taking, the inner lock first.
  tsk_SpinlockUnlock(lock);
  tsk_SpinlockUnlock(kolm9p.lock);
  tsk_SpinlockDestroy(lock);

  KOLM9PLogCapture::Clear();
  KOLM9P_Backtrace("KOLM9PVolumeFidAlloc");
  auto lines = KOLM9PLogCapture::Lines();
  // The first line names the caller that was passed in, and at least one more line has to follow
  // it.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("9p: ", 0), 0u);
  EXPECT_NE(lines[0].find(": : KOLM9PVolumeFidAlloc\n"), std::string::npos) << lines[0];
}

}  // namespace
