// Process platform set-up: the file store directory, resource limits, the
// allocator-statistics fiber, unmap batching, trace levels and the trace
// writer's start and stop.
#include "kolm/hostlib/platform.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kolm/hostlib/trace_writer.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/obj_handle.h"
#include "kolm/runtime/uuid.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// The constant is 64-bit, so products such as 5 * kGiB (5368709120) do not overflow 32 bits.
constexpr uint64_t kGiB = 1ull << 30;

// Init changes the process's limits; every test gives them back.
class PlatformTest : public FiberRuntimeTest {
 protected:
  // The limits are read before the fixture's own set-up runs, so saved_ holds the values the
  // process had before the test touched anything.
  void SetUp() override {
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(getrlimit(kLimits[i], &saved_[i]), 0);
    }
    FiberRuntimeTest::SetUp();
  }
  // Undoes SetUp in reverse: the runtime goes down first, then the limits go back.
  void TearDown() override {
    FiberRuntimeTest::TearDown();
    for (int i = 0; i < 3; i++) {
      setrlimit(kLimits[i], &saved_[i]);
    }
    // The trace level is static and outlives the test, so a changed value would leak into the next
    // one.
    KOLMPlatform::traceLevel = 2;
  }

  // Init and Exit on manager 0, as the process manager runs them.
  static TSK_ReturnStatus InitAndExit(const KOLMPlatformOptions& options,
                                      bool* zeroBufferMapped = nullptr) {
    // Starts as a failure, so a result that Init never wrote cannot pass for TSK_OK.
    TSK_ReturnStatus status = TSK_FAILURE;
    RunOnMain([&] {
      KOLMPlatform platform;
      status = platform.Init(options);
      // The buffer must be looked at between Init and Exit, because Exit unmaps it. Reading the
      // first and the last byte shows that the whole KOLMZeroBufferSize range is readable at both
      // ends.
      if (zeroBufferMapped != nullptr) {
        *zeroBufferMapped = kolmZeroBuffer != nullptr && kolmZeroBuffer[0] == 0 &&
                            kolmZeroBuffer[KOLMZeroBufferSize - 1] == 0;
      }
      // Exit runs even when Init returned an error, so the failure cases also check that a
      // half-initialized platform can be taken down.
      platform.Exit();
    });
    return status;
  }

  // An index here is also the index of the saved value in saved_, so the two arrays must keep the
  // same length and order.
  static constexpr int kLimits[3] = {RLIMIT_NPROC, RLIMIT_NOFILE, RLIMIT_CORE};
  struct rlimit saved_[3];
};

// umask() reports the old mask only while setting a new one, so the mask is swapped to 0 and put
// straight back. For that moment the whole process has no mask.
unsigned CurrentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Counts lines, not occurrences: a line that holds the text twice adds one. The comparison yields
// a bool, which adds 0 or 1.
size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : LogCapture::Lines()) {
    n += line.find(text) != std::string::npos;
  }
  return n;
}

TEST_F(PlatformTest, InitPreparesTheFileStoreDirectory) {
  struct Case {
    const char* name;
    const char* path;  // under the test's directory
    bool plantFile;    // a regular file where the directory should be
    bool useODirect;
    TSK_ReturnStatus status;
    const char* logLine;  // expected, with the path after it
  };
  // Init creates the last path component only. "store" under an existing directory is made, while
  // "no/store" fails with the wrapped ENOENT because its parent is absent. A regular file in the
  // way is a bad parameter, not something to replace.
  const Case cases[] = {
      {"missing", "store", false, false, TSK_OK, "BACKEND: Using file store at '"},
      {"existing", "", false, false, TSK_OK, "BACKEND: Using file store at '"},
      {"O_DIRECT", "store", false, true, TSK_OK, "BACKEND: Using O_DIRECT."},
      {"regular file", "file", true, false, TSK_BAD_PARAM,
       "BACKEND: Path '%s' does not exist or isn't a directory."},
      {"missing parent", "no/store", false, false, KOLMWrapErrno(ENOENT),
       "BACKEND: Failed to create dir '%s': "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // An empty path stands for the temporary directory itself, which already exists.
    const std::string path = c.path[0] == '\0' ? dir.path() : dir.File(c.path);
    if (c.plantFile) {
      // The stream is a temporary, so the file is written and closed by the end of this statement,
      // before Init looks at the path.
      std::ofstream(path) << "not a directory";
    }
    // The capture has to exist before Init runs, or the start-up lines checked below would be
    // missed.
    LogCapture log;
    KOLMPlatformOptions options;
    options.workDir = path;
    options.useODirect = c.useODirect;
    bool mapped = false;
    EXPECT_EQ(InitAndExit(options, &mapped), c.status) << c.name;

    // Only the two failure lines carry "%s", and there the real path is filled in. The other lines
    // are matched as they stand, up to the opening quote or the full stop.
    std::string expected = c.logLine;
    if (size_t at = expected.find("%s"); at != std::string::npos) {
      expected.replace(at, 2, path);
    }
    EXPECT_TRUE(LogCapture::Contains(expected)) << c.name << ": " << expected;
    // The zero buffer is expected in the failing cases too, so a bad directory must not keep Init
    // from mapping it.
    EXPECT_TRUE(mapped) << c.name;
    EXPECT_EQ(kolmZeroBuffer, nullptr) << c.name << ": Exit unmaps the zero buffer";
    struct stat st;
    bool isDir = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // Both failing cases must leave no directory behind: the planted file stays a file, and stat
    // fails for the missing parent.
    EXPECT_EQ(isDir, c.status == TSK_OK) << c.name;
    if (c.status == TSK_OK && c.path[0] != '\0') {
      // The mode is checked only for a directory that Init made, since an existing one keeps the
      // mode it had. With a umask of 027, for example, the result is 0755 & ~027 = 0750.
      EXPECT_EQ(st.st_mode & 0777, 0755u & ~CurrentUmask()) << c.name;
    }
  }
}

TEST_F(PlatformTest, InitLogsAndRaisesTheResourceLimits) {
  struct rlimit files;
  // Read before Init, because the expected soft limit depends on the values Init started from.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  TempDir dir;
  LogCapture log;
  KOLMPlatformOptions options;
  options.workDir = dir.path();
  ASSERT_EQ(InitAndExit(options), TSK_OK);

  // Each limit is logged exactly once. STACK is logged too, although the checks below do not cover
  // its value.
  for (const char* name : {"NPROC", "NOFILE", "CORE", "STACK"}) {
    EXPECT_EQ(CountLines(std::string("BACKEND: rlimit(") + name + "): "), 1u) << name;
  }
  EXPECT_EQ(CountLines("BACKEND: Failed to"), 0u);

  struct rlimit after;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_max, files.rlim_max);
  // The soft limit rises to at least 16384 but never past the hard limit, and is not lowered. From
  // 1024 with a hard limit of 4096 it becomes 4096, with a hard limit of 65536 it becomes 16384,
  // and a soft limit of 20000 under that same hard limit stays 20000.
  EXPECT_EQ(after.rlim_cur, std::min(files.rlim_max, std::max<rlim_t>(files.rlim_cur, 16384)));
  // These two have no fixed target: the soft limit goes all the way up to the hard one.
  for (int resource : {RLIMIT_NPROC, RLIMIT_CORE}) {
    ASSERT_EQ(getrlimit(resource, &after), 0);
    EXPECT_EQ(after.rlim_cur, after.rlim_max) << resource;
  }
}

// Lowered limits are set in a forked child, so this process keeps its own.
// Exit codes: 0 passed, 1 failed, 77 the case's limits could not be set.
TEST(PlatformLimitsTest, OpenFilesSoftLimitRisesWithinTheHardLimitOnly) {
  struct Case {
    rlim_t soft, hard;
    rlim_t expectSoft, expectHard;
  };
  // Without CAP_SYS_RESOURCE no hard limit can go above this process's.
  struct rlimit own;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t big = own.rlim_max;
  std::vector<Case> cases = {
      {1024, 4096, 4096, 4096},  // hard below 16384: up to the hard limit, no failure
      {16384, 16384, 16384, 16384},
      {64, 64, 64, 64},
  };
  // Only a hard limit above 16384 can show that the soft limit stops at 16384 instead of going on
  // to the hard limit.
  if (big > 16384) {
    cases.push_back({1024, big, 16384, big});  // 16384, and the hard limit stays
  }
  // The midpoint lies strictly between 16384 and the hard limit: 65536 gives 16384 + 49152 / 2 =
  // 40960. With 16385 the division yields 0 and there is no such value, hence the guard. Below
  // 16384 the unsigned subtraction wraps, but the guard on big then discards the result.
  if (const rlim_t mid = 16384 + (big - 16384) / 2; big > 16385 && mid > 16384) {
    cases.push_back({mid, big, mid, big});  // a larger soft limit is not lowered
  }
  for (const Case& c : cases) {
    // Each case gets a fresh child, because an unprivileged process cannot raise a hard limit
    // again once it has lowered it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      struct rlimit set = {c.soft, c.hard};
      if (setrlimit(RLIMIT_NOFILE, &set) != 0) {
        // The child leaves through _exit, here and below, so it does not run the test program's
        // exit handlers or flush output buffers copied from the parent.
        _exit(77);
      }
      if (KOLMPlatform::SetResourceLimits() != TSK_OK) {
        _exit(1);
      }
      struct rlimit got;
      getrlimit(RLIMIT_NOFILE, &got);
      bool ok = got.rlim_cur == c.expectSoft && got.rlim_max == c.expectHard;
      for (int resource : {RLIMIT_NPROC, RLIMIT_CORE}) {
        getrlimit(resource, &got);
        ok = ok && got.rlim_cur == got.rlim_max;
      }
      _exit(ok ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    // A child killed by a signal has no exit code, so this has to hold before WEXITSTATUS means
    // anything.
    ASSERT_TRUE(WIFEXITED(wstatus));
    if (WEXITSTATUS(wstatus) == 77) {
      // Above this process's hard limit without CAP_SYS_RESOURCE.
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << c.soft << " / " << c.hard;
  }
}

// The fiber must log its statistics once and then end on Exit, whether it is already sleeping or
// has not had its first turn. In the second case the line is still expected, so the exit request
// must not be checked ahead of the first report.
TEST_F(PlatformTest, MallocStatsFiberLogsAndStopsPromptlyOnExit) {
  TempDir dir;
  KOLMPlatformOptions options;
  options.workDir = dir.path();
  struct Case {
    const char* name;
    bool waitForFirstLine;  // false: Exit before the fiber ever ran
  };
  for (const Case c : {Case{"running", true}, Case{"not yet started", false}}) {
    LogCapture log;
    RunOnMain([&] {
      KOLMPlatform platform;
      ASSERT_EQ(platform.Init(options), TSK_OK);
      if (c.waitForFirstLine) {
        EXPECT_TRUE(WaitUntil([] { return LogCapture::Contains("MALLOC_STATS: total="); }));
      }
      // A lost wake-up would leave Exit joining for the rest of 600 seconds.
      platform.Exit();
      EXPECT_EQ(platform.mallocStatFiber, nullptr);
    });
    // One snapshot of the log, so the positions found below can be compared as an order of events.
    std::vector<std::string> lines = LogCapture::Lines();
    auto find = [&](const char* text) {
      for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].find(text) != std::string::npos) {
          return static_cast<long>(i);
        }
      }
      // A missing line gives -1, which fails the checks for >= 0. It also fails the comparison
      // with stats: if both lines are missing, -1 > -1 is false.
      return -1L;
    };
    long stats = find("MALLOC_STATS: total=");
    long joining = find("BACKEND: Joining malloc stats fiber");
    long exiting = find("BACKEND: MallocStats fiber is exiting");
    // The order of the statistics line and the joining line is left open, because an Exit before
    // the fiber's first turn may log first. Only the fiber's own two lines have a fixed order.
    EXPECT_GE(stats, 0) << c.name;
    EXPECT_GE(joining, 0) << c.name;
    EXPECT_GT(exiting, stats) << c.name;
    // A second line would mean that the wake-up from Exit led to another report before the fiber
    // stopped.
    EXPECT_EQ(CountLines("MALLOC_STATS: total="), 1u) << c.name;
    // Keeps -1 from being used as an index when the line is missing.
    if (stats >= 0) {
      for (const char* field : {" MB -- arena=", " hblkhd=", " uordblks=", " keepcost="}) {
        EXPECT_NE(lines[stats].find(field), std::string::npos) << field;
      }
    }
  }
}

TEST_F(PlatformTest, RequestExitSetsTheFlagAndReleasesWaitForExit) {
  KOLMPlatform platform;
  // The waiter is a plain thread while the request comes from the main fiber, so the wake-up has
  // to cross from one to the other. The thread may reach WaitForExit before or after the request,
  // and must return in both cases.
  std::thread waiter([&] { platform.WaitForExit(); });
  RunOnMain([&] {
    EXPECT_FALSE(platform.exitRequested);
    platform.RequestExit();
    EXPECT_TRUE(platform.exitRequested);
  });
  waiter.join();  // returns only once the exit was requested
}

TEST(PlatformUnmapTest, BatchesAreSortedMergedAndBounded) {
  constexpr uint64_t kMax = KOLMMaxUnmapSize;
  struct Case {
    const char* name;
    std::vector<KOLMExtent> extents;
    // The expected callback arguments, in call order.
    std::vector<std::vector<KOLMExtent>> batches;
  };
  // kMax bounds the bytes in a batch, not the number of extents. In the last case the first extent
  // uses kMax - 4096 bytes, which leaves room for 4096 of the second extent's 8192, and the rest
  // opens the next batch at offset kMax + 4096. Touching extents become one, while extents with a
  // gap stay separate but may share a batch. An empty list makes no callback and succeeds.
  const Case cases[] = {
      {"none", {}, {}},
      {"unsorted touching extents merge", {{8192, 4096}, {0, 4096}, {4096, 4096}}, {{{0, 12288}}}},
      {"a gap keeps two extents in one batch",
       {{1 << 20, 4096}, {0, 4096}},
       {{{0, 4096}, {1 << 20, 4096}}}},
      {"5 GiB in one extent",
       {{0, 5 * kGiB}},
       {{{0, kMax}}, {{kMax, kMax}}, {{2 * kMax, 5 * kGiB - 2 * kMax}}}},
      {"exactly one batch", {{kGiB, kMax}}, {{{kGiB, kMax}}}},
      {"a batch ends inside the second extent",
       {{0, kMax - 4096}, {kMax, 8192}},
       {{{0, kMax - 4096}, {kMax, 4096}}, {{kMax + 4096, 4096}}}},
  };
  KOLMObjHandleStruct handle;
  ZARNUUID object = {};
  // A non-zero word lets the callback's comparison tell this id from a default one.
  object.words[0] = 42;
  for (const Case& c : cases) {
    std::vector<std::vector<KOLMExtent>> seen;
    auto record = [&](KOLMObjHandleStruct* h, const ZARNUUID& o,
                      const std::vector<KOLMExtent>& batch) {
      EXPECT_EQ(h, &handle);
      EXPECT_EQ(o, object);
      seen.push_back(batch);
      return TSK_OK;
    };
    EXPECT_EQ(KOLMPlatform::Unmap(&handle, object, record, c.extents), TSK_OK) << c.name;
    // Compares the order and the split of the batches as well as their contents.
    EXPECT_EQ(seen, c.batches) << c.name;
  }
}

TEST(PlatformUnmapTest, GoesOnPastFailuresAndReturnsTheLast) {
  struct Case {
    std::vector<TSK_ReturnStatus> results;  // one per batch
    TSK_ReturnStatus expected;
  };
  // A later failure replaces an earlier one, and a later success does not clear it: TSK_IO_ERROR,
  // TSK_NO_SPACE, TSK_OK ends as TSK_NO_SPACE.
  const Case cases[] = {
      {{TSK_OK, TSK_OK, TSK_OK}, TSK_OK},
      {{TSK_IO_ERROR, TSK_OK, TSK_OK}, TSK_IO_ERROR},
      {{TSK_IO_ERROR, TSK_NO_SPACE, TSK_OK}, TSK_NO_SPACE},
      {{TSK_OK, TSK_OK, TSK_BUSY}, TSK_BUSY},
  };
  ZARNUUID object = {};
  for (const Case& c : cases) {
    size_t calls = 0;
    auto fail = [&](KOLMObjHandleStruct*, const ZARNUUID&, const std::vector<KOLMExtent>&) {
      // Each call takes the next planned result, so the table needs one entry per batch. The count
      // checked below shows that a failure did not end the loop early.
      return c.results[calls++];
    };
    // 5 GiB: three batches.
    EXPECT_EQ(KOLMPlatform::Unmap(nullptr, object, fail, {{0, 5 * kGiB}}), c.expected);
    EXPECT_EQ(calls, 3u);
  }
}

TEST(PlatformTraceLevelTest, SetTraceLevelAcceptsZeroToFour) {
  struct Case {
    int level;
    TSK_ReturnStatus status;
    int after;
  };
  // The rows depend on their order, since a rejected level must leave the one set before it. After
  // 4 is accepted, both 5 and -1 are refused and the level stays 4.
  const Case cases[] = {
      {0, TSK_OK, 0},         {4, TSK_OK, 4}, {5, TSK_BAD_PARAM, 4},
      {-1, TSK_BAD_PARAM, 4}, {3, TSK_OK, 3}, {1000, TSK_BAD_PARAM, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMPlatform::SetTraceLevel(c.level), c.status) << c.level;
    EXPECT_EQ(KOLMPlatform::traceLevel, c.after) << c.level;
  }
  // This test does not use the PlatformTest fixture, so it puts the static level back itself.
  KOLMPlatform::traceLevel = 2;
}

TEST(PlatformTraceLevelTest, NinePMessageTypesMapToTheirLevels) {
  struct Case {
    // In this table the request type and the error are set only for type 7, where they decide the
    // level. The other rows pass 0 for both.
    uint8_t type, requestType;
    int error;
    int level;
  };
  // The same error can be routine for one request and notable for another: ENODATA gives 4 for
  // request 30 but 2 for request 86, and ENOENT the reverse. Further down, neighbouring rows pin
  // where a level changes, as with 23 at level 3 and 24 at level 4, then 27 at 4 and 28 at 3.
  const Case cases[] = {
      // RLERROR: routine misses of TXATTRWALK and TWALKX are level 4.
      {7, 30, ENODATA, 4},
      {7, 30, ENOENT, 2},
      {7, 86, ENOENT, 4},
      {7, 86, ENODATA, 2},
      {7, 110, ENOENT, 2},
      // Boundaries of the table.
      {0, 0, 0, 3},
      {5, 0, 0, 3},
      {6, 0, 0, 2},
      {8, 0, 0, 3},
      {10, 0, 0, 3},
      {23, 0, 0, 3},
      {24, 0, 0, 4},
      {27, 0, 0, 4},
      {28, 0, 0, 3},
      {33, 0, 0, 4},
      {34, 0, 0, 3},
      {41, 0, 0, 4},
      {51, 0, 0, 3},
      {52, 0, 0, 2},
      {56, 0, 0, 3},
      {71, 0, 0, 2},
      {79, 0, 0, 3},
      {85, 0, 0, 2},
      {87, 0, 0, 4},
      {89, 0, 0, 3},
      {92, 0, 0, 4},
      {95, 0, 0, 2},
      {99, 0, 0, 4},
      {100, 0, 0, 2},
      {109, 0, 0, 2},
      {115, 0, 0, 3},
      {120, 0, 0, 4},  // TCLUNK
      {121, 0, 0, 3},  // RCLUNK
      {131, 0, 0, 3},
      {133, 0, 0, 4},
      {134, 0, 0, 3},
      {255, 0, 0, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMP9CmdToTraceLevel(c.type, c.requestType, c.error), c.level)
        << "type " << int(c.type) << " request " << int(c.requestType) << " error " << c.error;
  }
}

TEST(PlatformTraceTest, TraceFileBaseFollowsTheRoles) {
  struct Case {
    bool daemon, server, proxy;
    const char* base;
  };
  // The roles matter only for a daemon: both give the Daemon name, one alone gives its own name.
  // Without the daemon flag the plain name is used, even with both roles set.
  const Case cases[] = {
      {true, true, true, "/d/zarntracesKOLMDaemon"},  {true, false, true, "/d/zarntracesKOLMProxy"},
      {true, true, false, "/d/zarntracesKOLMServer"}, {false, true, true, "/d/zarntracesKOLM"},
      {false, false, false, "/d/zarntracesKOLM"},
  };
  for (const Case& c : cases) {
    KOLMPlatformOptions options;
    options.traceDir = "/d";
    options.daemon = c.daemon;
    options.serverRole = c.server;
    options.proxyRole = c.proxy;
    EXPECT_EQ(KOLMPlatform::TraceFileBase(options), c.base);
  }
  // Options that name no trace directory fall back to /tmp.
  EXPECT_EQ(KOLMPlatform::TraceDir(KOLMPlatformOptions{}), "/tmp");
}

// With a null new set, pthread_sigmask changes nothing and only reports the calling thread's mask.
// The result is true only if both signals are blocked.
bool TermSignalsBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
}

// SigBlk of the process's thread named `name`; false when there is none.
bool ThreadBlocksTermSignals(const std::string& name, bool* found) {
  *found = false;
  // Linux lists each thread of the process as a directory here, with its name in "comm" and its
  // signal masks in "status".
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return false;
  }
  bool blocked = false;
  while (dirent* e = readdir(tasks)) {
    std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    // A thread that ended after it was listed leaves comm empty, so it is passed over as well.
    if (comm != name) {
      continue;
    }
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) == 0) {
        // The mask is hexadecimal and follows the seven characters of the label. stoull skips the
        // white space between them.
        uint64_t bits = std::stoull(line.substr(7), nullptr, 16);
        *found = true;
        // Signal n is bit n - 1, so SIGTERM (15) is bit 14 and SIGINT (2) is bit 1. A mask of 4002
        // therefore has both blocked.
        blocked = (bits >> (SIGTERM - 1) & 1) && (bits >> (SIGINT - 1) & 1);
      }
    }
  }
  closedir(tasks);
  return blocked;
}

TEST_F(PlatformTest, TraceInitStartsWritesAndStops) {
  TempDir dir;
  LogCapture log;
  KOLMPlatformOptions options;
  options.traceDir = dir.path();
  // A daemon with both roles selects the Daemon file name expected below.
  options.daemon = options.serverRole = options.proxyRole = true;
  const std::string file = dir.File("zarntracesKOLMDaemon.trc");

  // The trace start-up runs on a plain helper thread.
  std::thread([&] {
    // The mask belongs to the thread, so it has to be checked on the thread that calls TraceInit,
    // before and after. If it were already blocked, the check for restoring it would prove
    // nothing.
    ASSERT_FALSE(TermSignalsBlocked());
    ASSERT_EQ(KOLMPlatform::TraceInit(options, 4, 1 << 20), TSK_OK);
    EXPECT_FALSE(TermSignalsBlocked()) << "the caller's mask is restored";
  }).join();
  EXPECT_TRUE(KOLMPlatform::traceEnabled);
  EXPECT_TRUE(LogCapture::Contains(
      "KOLMTRACE: Initialized KOLM tracing (maxFiles=4, maxFileSize=1048576)."));
  // The file must exist as soon as TraceInit has returned, without waiting for a first record.
  EXPECT_EQ(access(file.c_str(), F_OK), 0);
  // The writer names itself once it runs, which may be a moment later.
  bool found = false;
  bool blocked = false;
  EXPECT_TRUE(WaitUntil([&] {
    blocked = ThreadBlocksTermSignals("kolm-trace", &found);
    return found;
  }));
  // With both signals blocked in the writer, a SIGTERM or SIGINT sent to the process is handled by
  // some other thread.
  EXPECT_TRUE(blocked);

  // Running already: nothing new is started.
  EXPECT_EQ(KOLMPlatform::TraceInit(options, 9, 9), TSK_OK);
  EXPECT_EQ(CountLines("KOLMTRACE: Initialized"), 1u);

  // Records from a fiber and from this thread.
  KOLMFiber_CreateOn(
      3, [] { EXPECT_TRUE(KOLMPlatform::TraceRecord(92, "fiber", 5)); }, "tracer")
      ->Join();
  EXPECT_TRUE(KOLMPlatform::TraceRecord(92, "thread", 6));
  KOLMPlatform::TraceFlush();
  KOLMPlatform::TraceExit();
  EXPECT_FALSE(KOLMPlatform::traceEnabled);
  // Once tracing has stopped, a record is refused and must not reach the file, which is checked at
  // the end.
  EXPECT_FALSE(KOLMPlatform::TraceRecord(92, "late", 4));
  KOLMPlatform::TraceExit();  // stopping twice is harmless
  // A flush without a writer has to return instead of waiting for one.
  KOLMPlatform::TraceFlush();

  // Read only after TraceExit, when the writer has stopped and the file is complete.
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A record is a fixed header and its payload with nothing between records: two headers, 5 bytes
  // of "fiber" and 6 of "thread".
  EXPECT_EQ(bytes.size(), 2 * KOLMTraceRecordHeaderSize + 5 + 6);
  EXPECT_NE(bytes.find("fiber"), std::string::npos);
  EXPECT_NE(bytes.find("thread"), std::string::npos);
  EXPECT_EQ(bytes.find("late"), std::string::npos);
}

TEST_F(PlatformTest, FailedTraceInitLeavesNoWriterAndTheSignalMaskAsItWas) {
  struct Case {
    const char* name;
    bool missingDir;
    bool plantDirectory;  // a directory where the trace file goes
    unsigned maxFiles;
    TSK_ReturnStatus status;
    const char* logLine;
  };
  // The cases fail at successive stages: the directory is not found, the writer cannot be created
  // with zero files, and the writer is created but cannot start because a directory occupies its
  // file name.
  const Case cases[] = {
      {"missing directory", true, false, 4, TSK_NOT_FOUND,
       "KOLMTRACE: Failed to find trace volume"},
      {"writer not created", false, false, 0, 0x0bad0014,
       "KOLMTRACE: Failed to create KOLM tracing thread."},
      {"writer not started", false, true, 4, TSK_FAILURE,
       "KOLMTRACE: Failed to start KOLM tracing thread."},
  };
  for (const Case& c : cases) {
    // Both starting masks are needed. Code that simply unblocked the signals on failure would pass
    // with false and fail with true.
    for (bool blockedBefore : {false, true}) {
      TempDir dir;
      KOLMPlatformOptions options;
      options.traceDir = c.missingDir ? dir.File("absent") : dir.path();
      if (c.plantDirectory) {
        // The name is the one used without the daemon role, as in these options.
        ASSERT_EQ(mkdir(dir.File("zarntracesKOLM.trc").c_str(), 0700), 0);
      }
      LogCapture log;
      // A thread of its own keeps the blocked signals out of the test's main thread, because the
      // mask ends with the thread.
      std::thread([&] {
        if (blockedBefore) {
          sigset_t block;
          sigemptyset(&block);
          sigaddset(&block, SIGTERM);
          sigaddset(&block, SIGINT);
          pthread_sigmask(SIG_BLOCK, &block, nullptr);
        }
        EXPECT_EQ(KOLMPlatform::TraceInit(options, c.maxFiles, 1 << 20), c.status) << c.name;
        EXPECT_EQ(TermSignalsBlocked(), blockedBefore) << c.name;
      }).join();
      EXPECT_TRUE(LogCapture::Contains(c.logLine)) << c.name;
      EXPECT_FALSE(KOLMPlatform::traceEnabled) << c.name;
      EXPECT_FALSE(KOLMPlatform::TraceRecord(92, "x", 1)) << c.name;
      // Starts as true so that the false expected below has to come from the search. There is no
      // waiting here, so a writer that was created must be gone by the time TraceInit returns.
      bool found = true;
      ThreadBlocksTermSignals("kolm-trace", &found);
      EXPECT_FALSE(found) << c.name << ": no writer thread is left";
    }
  }
}

}  // namespace
