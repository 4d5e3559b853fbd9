/*
 * Checks the conversions between return statuses, errno values, socket error kinds and their
 * texts, mostly by running tables of inputs and expected results. One table of statuses and errnos
 * goes through both status-to-errno functions, so the two cannot drift apart. KOLMWrapStatus also
 * logs a warning for a status outside its table, so its tests route the log into a global vector.
 * The capture has to be in place before the call under test, and taking the lines empties the
 * vector, so each check sees just its own output.
 */
#include "kolm/runtime/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolm/platform/log.h"

namespace {

struct LogLine {
  int level;
  std::string message;
};

// Global because the log accepts a plain function pointer, which cannot carry an object. That also
// means the captures share one store, so two of them must not be alive together.
std::mutex gCaptureMutex;
std::vector<LogLine> gCaptured;

// The message is copied into a string, so it stays valid after the logger's buffer is gone.
void CaptureOutput(int level, const char* message) {
  std::lock_guard<std::mutex> lock(gCaptureMutex);
  gCaptured.push_back({level, message});
}

// Collects every log line while alive; the default output comes back after.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> lock(gCaptureMutex);
    // Drops lines left over from an earlier capture before new ones can come in.
    gCaptured.clear();
    Log_InitWithCustomInt(&CaptureOutput);
  }
  ~LogCapture() { Log_Exit(); }

  std::vector<LogLine> Take() {
    std::lock_guard<std::mutex> lock(gCaptureMutex);
    std::vector<LogLine> lines;
    // Swapping leaves the store empty, so the next call returns just what was logged in between.
    lines.swap(gCaptured);
    return lines;
  }
};

std::string Hex(TSK_ReturnStatus status) {
  // "0x", eight digits and the final zero take 11 bytes. Leading zeros are kept, as in 0x0bad0999.
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08x", status);
  return buf;
}

// The text TSK_ReturnStatusToString must give for a status it has no name for.
std::string UnknownText(TSK_ReturnStatus status) { return "Unknown status " + Hex(status); }

// Every status the system names, in one list, so that a status added to the
// header without a text shows up here.
constexpr TSK_ReturnStatus kNamedStatuses[] = {
    TSK_OK,
    TSK_FAILURE,
    TSK_WOULD_BLOCK,
    TSK_NOT_FOUND,
    TSK_BUSY,
    TSK_EXISTS,
    TSK_LIMIT_EXCEEDED,
    TSK_BAD_PARAM,
    TSK_IO_ERROR,
    TSK_READ_ERROR,
    TSK_NAME_TOO_LONG,
    TSK_INVALID_HANDLE,
    TSK_NO_MEMORY,
    TSK_NO_RESOURCES,
    TSK_BAD_MAGIC,
    TSK_NOT_SUPPORTED,
    TSK_TIMEOUT,
    TSK_READ_ONLY,
    TSK_INCOMPATIBLE_FEATURES,
    TSK_INCOMPATIBLE_VERSION,
    TSK_ALREADY_CONNECTED,
    TSK_SUBSCRIBED,
    TSK_CLOSED,
    TSK_NOT_BOUND,
    TSK_INTERRUPTED,
    TSK_LIST_NOT_OPEN,
    TSK_CHECKSUM_MISMATCH,
    TSK_RPC_CONNECT_FAILED,
    TSK_NETWORK_ERROR,
    TSK_ECONNRESET,
    TSK_NOT_CONNECTED,
    TSK_CONN_REFUSED,
    TSK_NOT_A_DIRECTORY,
    TSK_IS_A_DIRECTORY,
    TSK_NOT_EMPTY,
    TSK_NOT_IMPLEMENTED,
    TSK_SCANNING,
    TSK_NO_PERMISSION,
    TSK_ALREADY_OPEN,
    TSK_DRAINED,
    TSK_INCOMPLETE,
    TSK_LOCKED,
    TSK_TXN_CONFLICT,
    TSK_TRANSIENT,
    TSK_NO_SPACE,
    TSK_BUFFER_TOO_SMALL,
    TSK_ABORTED,
    TSK_UNKNOWN_OPERATOR,
    TSK_END_OF_KEYSPACE,
    TSK_RETRY,
    TSK_RESERVED_DIR,
    TSK_HOST_DOWN,
    TSK_INVALIDATED,
    TSK_ITERATION_ENDED,
    TSK_NO_SNAPSHOT,
    TSK_INVALID_STATE,
    TSK_QUOTA_EXCEEDED,
};

// The fixed table of KOLMWrapStatus: none of these may log.
struct StatusErrnoCase {
  TSK_ReturnStatus status;
  int errnoValue;
};
// Not one to one: TSK_FAILURE and TSK_BAD_PARAM both give EINVAL. Wrapped errnos appear as raw
// numbers, such as 0x2bad001c, which is TSK_ERRNO_BASE + 28, ENOSPC. Rows in hex pin the number
// itself, so renumbering a status breaks the test.
constexpr StatusErrnoCase kWrapStatusTable[] = {
    {TSK_OK, 0},
    {TSK_FAILURE, EINVAL},
    {TSK_BAD_PARAM, EINVAL},
    {TSK_NOT_FOUND, ENOENT},
    {0x0bad0005, EEXIST},
    {TSK_IO_ERROR, EIO},
    {0x2bad0005, EIO},
    {0x0bad0014, ENOMEM},
    {TSK_ECONNRESET, ECONNRESET},
    {0x0bad004c, ENOTCONN},
    {0x0bad004f, ECONNREFUSED},
    {0x0bad0054, ENOTDIR},
    {0x0bad0055, EISDIR},
    {0x0bad0056, ENOTEMPTY},
    {0x0bad005b, EPERM},
    {TSK_NO_SPACE, ENOSPC},
    {0x2bad001c, ENOSPC},
    {0x0bad012b, EHOSTDOWN},
    {0x0bad0164, EDQUOT},
    {0x2bad003d, ENODATA},
};

TEST(KOLMWrapErrnoTest, FixedTableAndWrapping) {
  struct Case {
    int errnoValue;
    TSK_ReturnStatus status;
  };
  // An errno with a fixed status gets that one, like 2 and TSK_NOT_FOUND. The others are added to
  // 0x2bad0000: 110 is 0x6e and gives 0x2bad006e. A negative value loses its sign first, so -5 and
  // 5 end up the same.
  const Case cases[] = {
      {0, TSK_OK},
      {1, 0x0bad005b},
      {2, TSK_NOT_FOUND},
      {17, 0x0bad0005},
      {39, 0x0bad0056},
      {104, TSK_ECONNRESET},
      {107, 0x0bad004c},
      {111, 0x0bad004f},
      // EIO has a named status, but an errno always travels wrapped.
      {5, 0x2bad0005},
      {-5, 0x2bad0005},
      {12, 0x2bad000c},
      {28, 0x2bad001c},
      {110, 0x2bad006e},
      // Negative errnos are not looked up in the table, only wrapped.
      {-2, 0x2bad0002},
      {4095, 0x2bad0fff},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMWrapErrno(c.errnoValue), c.status) << "errno " << c.errnoValue;
  }
}

TEST(KOLMWrapErrnoTest, MostNegativeIntIsWrappedWithoutOverflow) {
  // -INT_MIN overflows an int; the result must still be a failure.
  EXPECT_NE(KOLMWrapErrno(INT_MIN), TSK_OK);
  // The magnitude has to be computed as unsigned: 0x2bad0000 + 0x80000000 is 0xabad0000, which
  // still fits 32 bits.
  EXPECT_EQ(KOLMWrapErrno(INT_MIN), TSK_ERRNO_BASE + 0x80000000u);
}

TEST(KOLMWrapStatusTest, FixedTableLogsNothing) {
  LogCapture capture;
  for (const StatusErrnoCase& c : kWrapStatusTable) {
    EXPECT_EQ(KOLMWrapStatus(c.status), c.errnoValue) << Hex(c.status);
  }
  EXPECT_TRUE(capture.Take().empty());
}

TEST(KOLMWrapStatusTest, RoundTripsThroughStatus) {
  // ENOMEM is left out on purpose of the "no log" check below: its wrapped form is outside the
  // table and would warn. The list mixes errnos that become named statuses with EIO, ENOSPC and
  // ENODATA, which travel wrapped.
  const int errnos[] = {EPERM,    ENOENT,       EEXIST, ENOTEMPTY, ECONNRESET,
                        ENOTCONN, ECONNREFUSED, EIO,    ENOSPC,    ENODATA};
  LogCapture capture;
  for (int e : errnos) {
    EXPECT_EQ(KOLMWrapStatus(KOLMWrapErrno(e)), e) << "errno " << e;
  }
  EXPECT_TRUE(capture.Take().empty());
}

TEST(KOLMWrapStatusTest, OutsideTableWarnsEachTime) {
  struct Case {
    TSK_ReturnStatus status;
    int errnoValue;
  };
  // A wrapped errno is unwrapped, some named statuses have a fitting errno, and the rest fall back
  // to EIO. 0x2bad0000 would unwrap to 0, which reads as success, so it gives EIO too.
  const Case cases[] = {
      {TSK_ERRNO_BASE + ENOMEM, ENOMEM},
      {TSK_ERRNO_BASE + ETIMEDOUT, ETIMEDOUT},
      {TSK_TIMEOUT, ETIMEDOUT},
      {TSK_WOULD_BLOCK, EAGAIN},
      {TSK_RETRY, EAGAIN},
      {0x0bad0999, EIO},
      {0x2bad0000, EIO},
      {0xffffffff, EIO},
  };
  LogCapture capture;
  for (const Case& c : cases) {
    // The second round shows that the warning comes with each call, not just the first time a
    // status is seen.
    for (int round = 0; round < 2; round++) {
      EXPECT_EQ(KOLMWrapStatus(c.status), c.errnoValue) << Hex(c.status);
      std::vector<LogLine> lines = capture.Take();
      ASSERT_EQ(lines.size(), 1u) << Hex(c.status) << " round " << round;
      EXPECT_EQ(lines[0].level, KOLM_LOG_WARNING);
      char expected[256];
      // The number is printed without padding here, so 0x0bad0999 appears as 0xbad0999, while the
      // unknown text inside the quotes keeps all eight digits.
      snprintf(expected, sizeof expected, "KOLMUTL: New return status '%s' 0x%x converted to %s\n",
               TSK_ReturnStatusToString(c.status), c.status, Err_Errno2String(c.errnoValue));
      EXPECT_EQ(lines[0].message, expected);
    }
  }
}

// Spells the line out with strerror instead of the project's own text functions, so a fault in
// those cannot hide in both the expected and the actual text.
TEST(KOLMWrapStatusTest, WarningNamesStatusAndErrno) {
  LogCapture capture;
  EXPECT_EQ(KOLMWrapStatus(TSK_ERRNO_BASE + ENOMEM), ENOMEM);
  std::vector<LogLine> lines = capture.Take();
  ASSERT_EQ(lines.size(), 1u);
  std::string want = std::string("KOLMUTL: New return status '") + strerror(ENOMEM) +
                     "' 0x2bad000c converted to " + strerror(ENOMEM) + "\n";
  EXPECT_EQ(lines[0].message, want);
}

// Uses the same table as KOLMWrapStatus, so a changed row must hold for both functions.
TEST(TSKReturnStatusToErrnoTest, AgreesWithWrapStatusTable) {
  for (const StatusErrnoCase& c : kWrapStatusTable) {
    EXPECT_EQ(TSK_ReturnStatusToErrno(c.status), c.errnoValue) << Hex(c.status);
  }
}

TEST(TSKReturnStatusToErrnoTest, StatusesOutsideTheTable) {
  struct Case {
    TSK_ReturnStatus status;
    // A set, because more than one errno can be acceptable: TSK_NO_RESOURCES may give ENOMEM or
    // EAGAIN.
    std::set<int> allowed;
  };
  const Case cases[] = {
      {TSK_ERRNO_BASE + ENOMEM, {ENOMEM}},
      {TSK_ERRNO_BASE + EINTR, {EINTR}},
      {TSK_ERRNO_BASE + 4095, {4095}},
      {TSK_TIMEOUT, {ETIMEDOUT}},
      {TSK_NOT_SUPPORTED, {EOPNOTSUPP}},
      {TSK_BUSY, {EBUSY}},
      {TSK_NAME_TOO_LONG, {ENAMETOOLONG}},
      {TSK_READ_ONLY, {EROFS}},
      {TSK_NO_RESOURCES, {ENOMEM, EAGAIN}},
      {TSK_WOULD_BLOCK, {EAGAIN}},
      {TSK_INTERRUPTED, {EINTR}},
      {TSK_NOT_IMPLEMENTED, {ENOSYS}},
      {TSK_INVALIDATED, {ESTALE}},
      {0x0bad0999, {EIO}},
      {0x2bad0000, {EIO}},
      {0x1bad0001, {EIO}},
      {0xffffffff, {EIO}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.allowed.count(TSK_ReturnStatusToErrno(c.status)))
        << Hex(c.status) << " gave " << TSK_ReturnStatusToErrno(c.status);
  }
}

// Callers that test an errno against 0 would miss a failure converted to 0. Requiring more than 0
// rules out negative values as well.
TEST(TSKReturnStatusToErrnoTest, NoFailureReadsAsSuccess) {
  EXPECT_EQ(TSK_ReturnStatusToErrno(TSK_OK), 0);
  for (TSK_ReturnStatus status : kNamedStatuses) {
    if (status != TSK_OK) {
      EXPECT_GT(TSK_ReturnStatusToErrno(status), 0) << Hex(status);
    }
  }
}

TEST(TSKReturnStatusToStringTest, EveryNamedStatusHasItsOwnText) {
  std::set<std::string> seen;
  for (TSK_ReturnStatus status : kNamedStatuses) {
    const char* text = TSK_ReturnStatusToString(status);
    ASSERT_NE(text, nullptr) << Hex(status);
    EXPECT_STRNE(text, "") << Hex(status);
    EXPECT_NE(text, UnknownText(status)) << Hex(status);
    // Rejects the fallback text whatever number follows it, so a named status cannot pass by
    // showing a wrong number.
    EXPECT_NE(std::string(text).rfind("Unknown status ", 0), 0u) << Hex(status);
    // insert reports false in `second` if the text is already in the set, which means two statuses
    // share it.
    EXPECT_TRUE(seen.insert(text).second) << Hex(status) << " repeats '" << text << "'";
  }
}

TEST(TSKReturnStatusToStringTest, FixedTexts) {
  struct Case {
    TSK_ReturnStatus status;
    // A string makes the comparison look at characters, not pointers. It also keeps a copy of
    // strerror's text, whose buffer a later call may reuse.
    std::string text;
  };
  // 0x2bad0000 is the errno base with errno 0. It must read as unknown, because the text of errno
  // 0 would make it look like a success.
  const Case cases[] = {
      {TSK_OK, "Success"},
      {TSK_FAILURE, "Failure"},
      {TSK_NOT_FOUND, "Not found"},
      {TSK_ERRNO_BASE + EIO, strerror(EIO)},
      {TSK_ERRNO_BASE + ENODATA, strerror(ENODATA)},
      {TSK_ERRNO_BASE + ETIMEDOUT, strerror(ETIMEDOUT)},
      {0x0bad0999, "Unknown status 0x0bad0999"},
      {0x2bad0000, "Unknown status 0x2bad0000"},
      {0x00000001, "Unknown status 0x00000001"},
      {0xffffffff, "Unknown status 0xffffffff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TSK_ReturnStatusToString(c.status), c.text) << Hex(c.status);
  }
}

// Both pointers are held before either is read. With one shared buffer the second call would
// overwrite the first text, and both would end in 0999.
TEST(TSKReturnStatusToStringTest, TwoUnknownTextsInOneLineStayApart) {
  const char* first = TSK_ReturnStatusToString(0x0bad0998);
  const char* second = TSK_ReturnStatusToString(0x0bad0999);
  EXPECT_STREQ(first, "Unknown status 0x0bad0998");
  EXPECT_STREQ(second, "Unknown status 0x0bad0999");
}

TEST(TSKReturnStatusToStringTest, UnknownTextsArePerThread) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start, so they need no lock. The counts are read
  // after the joins.
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t, &mismatches] {
      // Each thread asks for a different number, so a buffer shared between threads would show up
      // as another thread's digits.
      TSK_ReturnStatus status = 0x0bad1000 + t;
      std::string want = UnknownText(status);
      for (int i = 0; i < kRounds; i++) {
        if (want != TSK_ReturnStatusToString(status)) {
          mismatches[t]++;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  }
}

TEST(ErrErrno2StringTest, KnownAndUnknownErrnos) {
  struct Case {
    int errnoValue;
    std::string text;
  };
  // Numbers without a known errno, negative ones included, get a text with the number in it.
  // INT_MIN is there because it has no positive counterpart in an int.
  const Case cases[] = {
      {0, strerror(0)},
      {EIO, strerror(EIO)},
      {ENOENT, strerror(ENOENT)},
      {EDQUOT, strerror(EDQUOT)},
      {100000, "Unknown error 100000"},
      {-5, "Unknown error -5"},
      {INT_MIN, "Unknown error -2147483648"},
  };
  for (const Case& c : cases) {
    const char* text = Err_Errno2String(c.errnoValue);
    ASSERT_NE(text, nullptr) << c.errnoValue;
    EXPECT_EQ(text, c.text) << c.errnoValue;
  }
}

TEST(KOLMWrapLastFiberErrorTest, UsesTheCallingThreadsErrno) {
  struct Case {
    int errnoValue;
    TSK_ReturnStatus status;
  };
  const Case cases[] = {
      {0, TSK_OK},
      {ENOENT, TSK_NOT_FOUND},
      {EIO, 0x2bad0005},
      {ETIMEDOUT, 0x2bad006e},
  };
  for (const Case& c : cases) {
    // Set right before the call, since any library call in between may change errno.
    errno = c.errnoValue;
    EXPECT_EQ(KOLMWrapLastFiberError(), c.status) << "errno " << c.errnoValue;
  }
  // Another thread's errno does not leak into this one.
  errno = EEXIST;
  TSK_ReturnStatus other = TSK_OK;
  std::thread([&other] {
    errno = ENOTEMPTY;
    other = KOLMWrapLastFiberError();
  }).join();
  EXPECT_EQ(other, 0x0bad0056u);
  // The other thread has finished with ENOTEMPTY, yet this one must still see its own EEXIST,
  // which is 0x0bad0005.
  EXPECT_EQ(KOLMWrapLastFiberError(), 0x0bad0005u);
}

TEST(KOLMWrapSocketErrorTest, ErrnoWinsOverKind) {
  using Kind = KOLMSocketErrorKind;
  struct Case {
    Kind kind;
    int errnoValue;
    TSK_ReturnStatus status;
  };
  // TIMED_OUT shows both paths: with errno 0 it gives 0x0bad0021, with errno 110 it gives the
  // wrapped 0x2bad006e. A kind outside the enum gives TSK_FAILURE. -EINVAL loses its sign and is
  // wrapped, so BAD_ARGS does not turn it into TSK_BAD_PARAM.
  const Case cases[] = {
      // Without an errno the kind decides.
      {Kind::NOT_OPEN, 0, 0x0bad004c},
      {Kind::END_OF_FILE, 0, 0x0bad004c},
      {Kind::COULD_NOT_BIND, 0, 0x0bad004c},
      {Kind::ALREADY_OPEN, 0, 0x0bad0068},
      {Kind::TIMED_OUT, 0, 0x0bad0021},
      {Kind::INTERRUPTED, 0, 0x0bad0032},
      {Kind::BAD_ARGS, 0, TSK_BAD_PARAM},
      {Kind::NOT_SUPPORTED, 0, 0x0bad0020},
      {Kind::INVALID_STATE, 0, 0x0bad0161},
      {Kind::NETWORK_ERROR, 0, 0x0bad0047},
      {Kind::UNKNOWN, 0, TSK_FAILURE},
      {Kind::CORRUPTED_DATA, 0, TSK_FAILURE},
      {Kind::INTERNAL_ERROR, 0, TSK_FAILURE},
      {Kind::SSL_ERROR, 0, TSK_FAILURE},
      {Kind::SASL_HANDSHAKE_TIMEOUT, 0, TSK_FAILURE},
      {Kind::EARLY_DATA_REJECTED, 0, TSK_FAILURE},
      {static_cast<Kind>(99), 0, TSK_FAILURE},
      // With an errno the kind is ignored, and the errno goes through its table.
      {Kind::TIMED_OUT, 110, 0x2bad006e},
      {Kind::END_OF_FILE, ECONNRESET, TSK_ECONNRESET},
      {Kind::NOT_OPEN, ENOTCONN, 0x0bad004c},
      {Kind::UNKNOWN, EPIPE, TSK_ERRNO_BASE + EPIPE},
      {Kind::BAD_ARGS, -EINVAL, TSK_ERRNO_BASE + EINVAL},
  };
  for (const Case& c : cases) {
    KOLMSocketException ex;
    ex.kind = c.kind;
    ex.errnoValue = c.errnoValue;
    EXPECT_EQ(KOLMWrapSocketError(ex), c.status)
        << "kind " << static_cast<int>(c.kind) << " errno " << c.errnoValue;
  }
}

}  // namespace
