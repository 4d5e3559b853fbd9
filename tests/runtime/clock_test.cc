/*
 * Checks the runtime's time and random helpers: deltas and elapsed times, the wall clock and its
 * text form, the conversion of counter ticks to nanoseconds, and random ranges and buffers. Pure
 * calculations run through tables of cases. Live clocks have no known value, so their readings are
 * bracketed between an earlier and a later one. The version check also compares log lines, which a
 * capture object collects by redirecting the log while it lives. The host test switches the host
 * type on and has to switch it off again, or later tests would run as if on the host.
 */
#include "kolm/runtime/clock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolm/platform/hostinfo.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/host_tsc.h"

namespace {

// Collects every log line while alive.
class ClockLogCapture {
 public:
  // `lines_` is set before the log is redirected because Output uses it unchecked; the destructor
  // goes the reverse way.
  ClockLogCapture() {
    lines_ = &captured_;
    Log_InitWithCustomInt(&Output);
  }
  ~ClockLogCapture() {
    Log_Exit();
    lines_ = nullptr;
  }
  const std::vector<std::string>& lines() const { return captured_; }

 private:
  // A plain function carries no object, hence the static pointer, which allows only one capture at
  // a time.
  static void Output(int level, const char* message) { lines_->push_back(message); }
  static inline std::vector<std::string>* lines_ = nullptr;
  std::vector<std::string> captured_;
};

TEST(ClockTest, DeltaHelpers) {
  struct Case {
    KOLMClock::time_point a, b;
    float sec, usec;
  } cases[] = {
      {0, 1500, 1.5e-6f, 1.5f},    {100, 2500000100, 2.5f, 2500000.0f},
      {2000, 1000, -1e-6f, -1.0f}, {-500, 500, 1e-6f, 1.0f},
      {7, 7, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " -> " << c.b);
    EXPECT_FLOAT_EQ(KOLMGetTimeDeltaSec(c.a, c.b), c.sec);
    EXPECT_FLOAT_EQ(KOLMGetTimeDeltaUSec(c.a, c.b), c.usec);
  }
}

TEST(ClockTest, SteadyClockMovesForwardAndElapsedWraps) {
  uint64_t before = KOLMGetTimeSteadyNanoSec();
  KOLMClock::time_point point = KOLMClock::now();
  EXPECT_GE(static_cast<uint64_t>(point), before);
  EXPECT_GE(KOLMGetTimeElapsedSec(point), 0.0f);
  EXPECT_GE(KOLMGetTimeElapsedUSec(point), 0.0f);

  // A start in the future is no error: the unsigned difference wraps.
  uint64_t future = KOLMGetTimeSteadyNanoSec() + (uint64_t{1} << 62);
  // A start 2^62 ahead wraps to 2^64 - 2^62 plus the time passed since, so even with none passed
  // the result is one above this bound.
  EXPECT_GE(KOLMGetTimeElapsedNSec(future), UINT64_MAX - (uint64_t{1} << 62));
}

TEST(ClockTest, WallClockStampMatchesSeconds) {
  uint64_t first = KOLMGetTimeSec();
  KOLMTimeStamp stamp;
  KOLMGetTime(&stamp);
  uint64_t last = KOLMGetTimeSec();
  uint64_t sec = uint64_t{stamp.secHigh} << 32 | stamp.secLow;
  EXPECT_LE(first, sec);
  EXPECT_LE(sec, last);
  EXPECT_LT(stamp.nsec, 1000000000u);
}

TEST(ClockTest, TimeToStr) {
  struct Case {
    uint64_t ns;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00"},
      {999999999, "1970-01-01 00:00:00"},
      {1614834367ull * 1000000000 + 999999999, "2021-03-04 05:06:07"},
      {UINT64_MAX, "2554-07-21 23:34:33"},
  };
  for (const Case& c : cases) {
    // Room for 19 characters and the terminator. Fractions are cut, not rounded: 999999999 ns
    // still prints second 0.
    char buffer[20];
    EXPECT_EQ(KOLMTimeToStr(c.ns, buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST(ClockDeathTest, TimeToStrPanicsOnSmallBuffer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (size_t size : {size_t{19}, size_t{0}}) {
    char buffer[19];
    EXPECT_DEATH(KOLMTimeToStr(0, buffer, size), "NOT_IMPLEMENTED .*clock\\.cc:[0-9]+");
  }
}

TEST(ClockTest, PTSCDataBlockVersionCheck) {
  // The major version has to match and the minor must be at least the expected one: 2.7 passes
  // where 2.1 is expected, while 2.0 and 3.1 do not.
  struct Case {
    uint32_t magic;
    uint16_t major, minor;
    bool accepted;
  } cases[] = {
      {0x5ca1ab1e, 2, 7, true},  {0x5ca1ab1e, 2, 1, true},  {0x5ca1ab1e, 3, 1, false},
      {0x5ca1ab1e, 3, 0, false}, {0x5ca1ab1e, 2, 0, false}, {0xdeadbeef, 2, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << c.magic << std::dec << " " << c.major << "." << c.minor);
    KOLMPTSCData tdata = {};
    tdata.magic = c.magic;
    tdata.major = c.major;
    tdata.minor = c.minor;
    ClockLogCapture log;
    EXPECT_EQ(KOLMPTSC_CheckTData(tdata), c.accepted ? TSK_OK : TSK_FAILURE);
    if (c.accepted) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      char expected[128];
      snprintf(expected, sizeof expected,
               "KOLMPTSC tdata version mismatch: got %#x %u.%u; expected 0x5ca1ab1e 2.1\n", c.magic,
               c.major, c.minor);
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0], expected);
    }
  }
}

TEST(ClockTest, TicksToNSecRoundsHalfUp) {
  // The result is ticks * mult / 2^shift with halves rounded up: 1 * 3 / 2 = 1.5 gives 2, and 1 *
  // 1 / 4 gives 0. The UINT64_MAX cases need a product wider than 64 bits.
  struct Case {
    uint64_t ticks;
    KOLMRateConvRatio ratio;
    uint64_t ns;
  } cases[] = {
      {1, {3, 1}, 2},  // 1.5
      {2, {3, 1}, 3},
      {1, {1, 2}, 0},  // 0.25
      {2, {1, 2}, 1},  // 0.5
      {3, {1, 2}, 1},  // 0.75
      {5, {1, 2}, 1},  // 1.25
      {3, {7, 0}, 21},
      {12345, {1, 64}, 12345},  // shift modulo 64
      {UINT64_MAX, {0x80000000, 31}, UINT64_MAX},
      {UINT64_MAX, {0xffffffff, 32}, 0xfffffffeffffffff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ticks << " * " << c.ratio.mult << " >> " << c.ratio.shift);
    EXPECT_EQ(KOLMPTSC_TicksToNSec(c.ticks, c.ratio), c.ns);
  }
}

TEST(ClockTest, RatioConvertsFrequencyToNanoseconds) {
  for (uint64_t hz :
       {uint64_t{1}, uint64_t{3}, uint64_t{1000000}, uint64_t{999999999}, uint64_t{1000000000},
        uint64_t{2500000000}, uint64_t{3000000007}, uint64_t{1000000000000}}) {
    SCOPED_TRACE(hz);
    KOLMRateConvRatio ratio;
    ASSERT_TRUE(RateConv_ComputeRatio(hz, 1000000000, &ratio));
    // With at least 2^31, a multiplier rounded to the nearest is off by at most one part in 2^32.
    // Over an hour, 3.6e12 ns, that is about 838 ns, inside the tolerance of 1000 below.
    EXPECT_GE(ratio.mult, 0x80000000u) << "multiplier loses precision";
    EXPECT_NEAR(KOLMPTSC_TicksToNSec(hz, ratio), 1000000000.0, 1.0);
    // An hour of ticks stays within a microsecond.
    EXPECT_NEAR(KOLMPTSC_TicksToNSec(hz * 3600, ratio), 3.6e12, 1000.0);
  }
  // A zero frequency on either side is refused, and so is a ratio of 2^33, which even with shift 0
  // needs a multiplier wider than 32 bits.
  struct Refused {
    uint64_t fromHz, toHz;
  } refused[] = {{0, 1000000000}, {1000000000, 0}, {1, uint64_t{1} << 33}};
  for (const Refused& r : refused) {
    KOLMRateConvRatio ratio;
    EXPECT_FALSE(RateConv_ComputeRatio(r.fromHz, r.toHz, &ratio)) << r.fromHz << " " << r.toHz;
  }
}

TEST(ClockTest, ThreadInitOffTheHost) { EXPECT_EQ(KOLMThreadInit(), TSK_OK); }

// On the host every thread reads the steady clock through its own counter block; a thread
// that never ran the set-up (one started by a library, or before the host was known) sets it
// up on its first read and gets the same time line as the others.
TEST(ClockTest, OnTheHostAThreadSetsItsCounterUpOnItsFirstRead) {
  HostType_SetOSIsTSKForTest(true);
  ClockLogCapture log;
  const uint64_t before = KOLMGetTimeSteadyNanoSec();
  uint64_t first = 0, second = 0;
  // A bare std::thread does not call KOLMThreadInit here, so its first reading has to do the
  // set-up. Both readings must fall between those of the main thread, which shows one common time
  // line.
  std::thread([&] {
    first = KOLMGetTimeSteadyNanoSec();
    second = KOLMGetTimeSteadyNanoSec();
  }).join();
  const uint64_t after = KOLMGetTimeSteadyNanoSec();
  EXPECT_EQ(KOLMThreadInit(), TSK_OK);
  HostType_SetOSIsTSKForTest(false);
  EXPECT_LE(before, first);
  EXPECT_LE(first, second);
  EXPECT_LE(second, after);
  uint64_t hz = 0;
  EXPECT_EQ(HostTSC_Call(kHostTSCCallGetHz, &hz), 0);
  EXPECT_EQ(hz, 1000000000u);
  // Cleared so that an older ENOSYS cannot satisfy the check.
  errno = 0;
  EXPECT_NE(HostTSC_Call(1, nullptr), 0);
  EXPECT_EQ(errno, ENOSYS);
}

TEST(ClockTest, RandomRangeStaysInRange) {
  KOLMRandomInit();
  struct Case {
    uint32_t low, high;
  } cases[] = {{5, 5}, {0, 1}, {10, 20}, {0xfffffff0, 0xffffffff}, {0, 0xffffffff}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.low << ".." << c.high);
    std::set<uint32_t> seen;
    for (int i = 0; i < 1000; i++) {
      uint32_t v = KOLMRandomRange(c.low, c.high);
      ASSERT_GE(v, c.low);
      ASSERT_LE(v, c.high);
      seen.insert(v);
    }
    // Both ends are included, and the full range has 2^32 values, which would wrap to 0 in 32
    // bits. For two values, 1000 equal draws are practically impossible.
    uint64_t span = uint64_t{c.high} - c.low + 1;
    EXPECT_EQ(seen.size() > 1, span > 1);
  }
}

TEST(ClockTest, RandomizeBufferFillsExactlyLength) {
  srandom(1);
  for (uint64_t length : {uint64_t{0}, uint64_t{1}, uint64_t{4096}}) {
    // The 8 bytes past `length` must keep their 0xa5, also when `length` is 0.
    std::vector<uint8_t> buffer(length + 8, 0xa5);
    std::vector<uint8_t> guard(8, 0xa5);
    KOLMRandomizeBuffer(length, buffer.data());
    EXPECT_TRUE(std::equal(guard.begin(), guard.end(), buffer.begin() + length));
    if (length == 4096) {
      std::set<uint8_t> values(buffer.begin(), buffer.begin() + length);
      // 4096 random bytes hit nearly all 256 values, so 200 leaves ample room, while an unfilled
      // buffer has just one.
      EXPECT_GT(values.size(), 200u);
    }
  }
}

}  // namespace
