/*
 * Runs the runtime's utility functions over tables of inputs and compares each result with an
 * exact expected value, down to the bytes a call must leave untouched. Output variables and
 * buffers are mostly preset to a marker value, so both a missing write and a write too many show
 * up. Where a function logs, a scoped capture object routes the log into a vector for the length
 * of one block. The tests that touch thread names, signal masks or signal actions work on state
 * that outlives a call, so they use short-lived threads or save the state first and put it back at
 * the end.
 */
#include "kolm/runtime/util.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kolm/platform/log.h"

namespace {

// Collects every log line while alive.
class UtilLogCapture {
 public:
  // The target vector is set before the log callback is installed, because Output dereferences the
  // static pointer on each line. That pointer is shared by the whole class, so only one capture
  // may be alive at a time.
  UtilLogCapture() {
    lines_ = &captured_;
    Log_InitWithCustomInt(&Output);
  }
  // Reverse order of the constructor: logging is shut down first, so no line can reach Output once
  // the pointer is null.
  ~UtilLogCapture() {
    Log_Exit();
    lines_ = nullptr;
  }
  const std::vector<std::string>& lines() const { return captured_; }

 private:
  static void Output(int level, const char* message) { lines_->push_back(message); }
  static inline std::vector<std::string>* lines_ = nullptr;
  std::vector<std::string> captured_;
};

// Delete must match the whole name, so a prefix or a trailing space fails it. Clone is a suffix
// test: "@clone" alone passes, while "a@clonex" and "clone" do not.
TEST(UtilTest, OperationNames) {
  struct Case {
    const char* name;
    bool isDelete, isClone;
  } cases[] = {
      {"@delete", true, false},   {"@delete ", false, false},    {"x@delete", false, false},
      {"a@clone", false, true},   {"@clone@clone", false, true}, {"@clone", false, true},
      {"a@clonex", false, false}, {"clone", false, false},       {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMUtilIsDeleteOp(c.name), c.isDelete) << "'" << c.name << "'";
    EXPECT_EQ(KOLMUtilIsCloneOp(c.name), c.isClone) << "'" << c.name << "'";
  }
}

TEST(UtilTest, ParseSnapId) {
  struct Case {
    const char* text;
    bool ok;
    int64_t id;
  } cases[] = {
      {"-5", true, -5},
      {"0", true, 0},
      {"123", true, 123},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"5-", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"12a", false, 0},
      {"--5", false, 0},
      // Out of 64-bit range: refused rather than clamped.
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh capture for each case, so the line counts below cover a single call.
    UtilLogCapture log;
    uint64_t id = 1;
    ASSERT_EQ(KOLMUtilParseSnapId(c.text, &id), c.ok);
    if (c.ok) {
      // The id travels as an unsigned bit pattern; "-5" comes back as 0xfffffffffffffffb and only
      // reads as -5 after the cast.
      EXPECT_EQ(static_cast<int64_t>(id), c.id);
      EXPECT_TRUE(log.lines().empty());
    } else {
      // A failed parse overwrites the preset 1 with INT64_MAX. "9223372036854775807" parses
      // successfully to the same value, so only the return value tells success from failure.
      EXPECT_EQ(id, 0x7fffffffffffffffu);
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0],
                std::string("KOLMUTL: KOLMUtilParseSnapId: '") + c.text + "' is not a snapId.\n");
    }
  }
}

TEST(UtilTest, ParseHexUint64) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0123456789abcdef", true, 0x0123456789abcdef},
      {"ffffffffffffffff", true, UINT64_MAX},
      {"0000000000000000", true, 0},
      {"0123456789abcdefXYZ", true, 0x0123456789abcdef},  // past 16 digits is not read
      {"0123456789ABCDEF", false, 0},
      {"0123456789abcdeF", false, 0},
      {"0123456789abcde", false, 0},
      {"0123456789abcdeg", false, 0},
      {"-123456789abcdef", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // Unlike the snap id parser, this one must leave its output alone on failure, so the preset 42
    // has to survive.
    uint64_t value = 42;
    ASSERT_EQ(KOLMUtilParseHexUint64(c.text, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 42) << c.text;
  }
}

TEST(UtilTest, PrintUint64InHexWritesSixteenDigitsOnly) {
  struct Case {
    uint64_t value;
    const char* text;
  } cases[] = {
      {0, "0000000000000000"},
      {1, "0000000000000001"},
      {0x0123456789abcdef, "0123456789abcdef"},
      {UINT64_MAX, "ffffffffffffffff"},
  };
  for (const Case& c : cases) {
    char out[17];
    // Guard byte just after the 16 digits. It must survive the call, which also shows that no
    // terminator is written and callers have to add their own.
    out[16] = '#';
    KOLMUtilPrintUint64InHex(c.value, out);
    EXPECT_EQ(out[16], '#') << "wrote past the digits";
    EXPECT_EQ(std::string(out, 16), c.text);
    uint64_t back = 0;
    out[16] = '\0';
    EXPECT_TRUE(KOLMUtilParseHexUint64(out, &back));
    EXPECT_EQ(back, c.value);
  }
}

// The unit is picked from the exact byte count before rounding: 1048575 is below 1 MB, so it stays
// in KB and its 1023.999 rounds up to "1024.0 KB". PB is the largest unit, so UINT64_MAX gives
// 16384.0 PB. The return value is the text length without the terminator.
TEST(UtilTest, PrettyPrintSize) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {(uint64_t{1} << 30) - 1, "1024.0 MB"},
      {uint64_t{1} << 30, "1.0 GB"},
      {uint64_t{1} << 40, "1.0 TB"},
      {(uint64_t{1} << 50) - 1, "1024.0 TB"},
      {uint64_t{1} << 50, "1.0 PB"},
      {UINT64_MAX, "16384.0 PB"},
  };
  for (const Case& c : cases) {
    char buffer[32];
    int n = KOLMPrettyPrintSize(c.bytes, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.text) << c.bytes;
    EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
  }
}

TEST(UtilTest, ObjIdToString) {
  struct Case {
    uint64_t id;
    bool suffix;
    const char* text;
  } cases[] = {
      {42, true, "42x"},
      {42, false, "42"},
      {0, true, "0x"},
      {UINT64_MAX, false, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    char buffer[32];
    EXPECT_EQ(KOLMObjIdToString(buffer, sizeof buffer, c.id, c.suffix), buffer);
    EXPECT_STREQ(buffer, c.text);
  }
}

// Names hold 1 to 100 characters. Spaces and bytes above 0x7f, such as the two that encode an
// accented letter, are accepted.
TEST(UtilTest, SnapNameValidity) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a", true},
      {"", false},
      {std::string(100, 'a'), true},
      {std::string(101, 'a'), false},
      {"snap 1", true},
      {"a-b_c.d,e!(f)[g]{h}@#+=';`", true},
      {"caf\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMIsSnapNameValid(c.name.c_str()), c.valid) << "'" << c.name << "'";
  }
  // Each forbidden character sits between two valid ones, so the name can only be refused because
  // of that character.
  for (char bad : std::string("\"$%&*/:<>?\\^|~")) {
    std::string name = std::string("x") + bad + "y";
    EXPECT_FALSE(KOLMIsSnapNameValid(name.c_str())) << name;
  }
}

TEST(UtilTest, StrncpyNullTerm) {
  struct Case {
    const char* src;
    size_t size;
    // Values with embedded zeros are built with an explicit length of 8, since a string made from
    // the bare literal would end at the first zero.
    std::string expected;  // all 8 bytes of the destination afterwards
  } cases[] = {
      {"hello", 0, "########"},
      {"hello", 1, std::string("\0#######", 8)},
      {"hello", 3, std::string("he\0#####", 8)},
      {"hi", 5, std::string("hi\0\0\0###", 8)},
      {"abc", 4, std::string("abc\0####", 8)},
  };
  for (const Case& c : cases) {
    char dst[8];
    // The fill shows how far the call writes: size counts the terminator, the rest of size is zero
    // padded ("hi" with 5 gives two letters and three zeros), and size 0 writes nothing.
    memset(dst, '#', sizeof dst);
    EXPECT_EQ(Strncpy_NullTerm(dst, c.src, c.size), dst);
    EXPECT_EQ(std::string(dst, sizeof dst), c.expected) << c.src << " size " << c.size;
  }
}

// Rounds down, so 1025 gives 10 just like 1024. Zero has no logarithm and is mapped to 0.
TEST(UtilTest, Log2) {
  struct Case {
    uint32_t value, log2;
  } cases[] = {{0, 0},     {1, 0},     {2, 1},           {3, 1},
               {1024, 10}, {1025, 10}, {0x80000000, 31}, {0xffffffff, 31}};
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMLog2(c.value), c.log2) << c.value;
  }
}

// Cuts a range at multiples of 1 << shift into an unaligned head, whole blocks and a remainder.
// For 100+10000 with shift 12 the end is 10100: the head takes 3996 bytes up to 4096, the middle
// one block up to 8192, the tail the last 1908. An unaligned range that ends before the first
// boundary is all head, and the other two are {0, 0}.
TEST(UtilTest, SplitRange) {
  struct Case {
    uint64_t offset, length;
    uint8_t shift;
    KOLMExtent head, middle, tail;
  } cases[] = {
      {4096, 8192, 12, {4096, 0}, {4096, 8192}, {12288, 0}},
      {100, 50, 12, {100, 50}, {0, 0}, {0, 0}},
      {100, 0, 12, {100, 0}, {0, 0}, {0, 0}},
      {100, 10000, 12, {100, 3996}, {4096, 4096}, {8192, 1908}},
      {100, 3996, 12, {100, 3996}, {4096, 0}, {4096, 0}},
      {4096, 100, 12, {4096, 0}, {4096, 0}, {4096, 100}},
      {5, 10, 0, {5, 0}, {5, 10}, {15, 0}},
      {1,
       uint64_t{3} << 30,
       30,
       {1, (uint64_t{1} << 30) - 1},
       {uint64_t{1} << 30, uint64_t{2} << 30},
       {uint64_t{3} << 30, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length << " shift " << int{c.shift});
    // Nonzero presets prove that all three extents are written, even the empty ones.
    KOLMExtent out[3] = {{7, 7}, {7, 7}, {7, 7}};
    KOLMSplitRange(c.offset, c.length, c.shift, out);
    EXPECT_EQ(out[0], c.head);
    EXPECT_EQ(out[1], c.middle);
    EXPECT_EQ(out[2], c.tail);
  }
}

// Extents are ordered by offset, touching ones are joined and empty ones dropped; the result is
// then cut so that no batch totals more than the maximum. With 15, {0,10} and {10,10} join to
// 0..20: the first batch takes 0..15, the second gets the remaining {15,5} plus {30,5}.
TEST(UtilTest, MergeAndBreakUnmapExtent) {
  using Batches = std::vector<std::vector<KOLMExtent>>;
  struct Case {
    std::vector<KOLMExtent> extents;
    uint64_t maxBatchLength;
    Batches expected;
  } cases[] = {
      {{{0, 10}, {10, 10}, {30, 5}}, 15, {{{0, 15}}, {{15, 5}, {30, 5}}}},
      {{{30, 5}, {10, 10}, {0, 10}}, 15, {{{0, 15}}, {{15, 5}, {30, 5}}}},
      {{}, 15, {}},
      {{{5, 0}}, 15, {}},
      {{{0, 10}}, 10, {{{0, 10}}}},
      {{{0, 35}}, 10, {{{0, 10}}, {{10, 10}}, {{20, 10}}, {{30, 5}}}},
      {{{0, 4}, {4, 4}, {8, 4}}, 100, {{{0, 12}}}},
      {{{0, 1}, {2, 1}, {4, 1}}, 1, {{{0, 1}}, {{2, 1}}, {{4, 1}}}},
  };
  // Not const, because the call consumes its input: extents left in the vector must end with
  // length 0.
  for (Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "case with " << c.extents.size() << " extents, max " << c.maxBatchLength);
    // Batches already present are kept ahead of the new ones.
    Batches batches = {{{999, 1}}};
    MergeAndBreakUnmapExtent(c.extents, c.maxBatchLength, batches);
    Batches expected = {{{999, 1}}};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(batches, expected);
    for (const KOLMExtent& e : c.extents) {
      EXPECT_EQ(e.length, 0u);
    }
  }
}

// A name that is not a mangled symbol yields a fixed text, not the name itself.
TEST(UtilTest, UnmangleStr) {
  struct Case {
    const char* symbol;
    const char* text;
  } cases[] = {
      {"_ZN3foo3barEv", "foo::bar()"},
      {"_Z4funcic", "func(int, char)"},
      {"main", "failed to demangle"},
      {"", "failed to demangle"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMUtilUnmangleStr(c.symbol), c.text) << c.symbol;
  }
}

TEST(UtilTest, UpdateProcessNameKeepsFifteenCharacters) {
  struct Case {
    const char* name;
    const char* kept;
  } cases[] = {{"helper", "helper"}, {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmno"}};
  for (const Case& c : cases) {
    // A thread of its own, so the test process keeps its name.
    std::string kept;
    std::thread([&] {
      KOLMUpdateProcessName(c.name);
      // A Linux thread name takes 16 bytes with its terminator, which is why 15 letters remain.
      // PR_GET_NAME reads the calling thread's name, so it has to run inside the new thread.
      char name[16] = {};
      prctl(PR_GET_NAME, name, 0, 0, 0);
      kept = name;
    }).join();
    EXPECT_EQ(kept, c.kept);
  }
}

// Which of SIGTERM and SIGINT the calling thread blocks, and whether each,
// sent to the thread, stays pending instead of being delivered.
struct MaskState {
  // In both arrays index 0 is SIGTERM and index 1 is SIGINT, the order the probe and the final
  // checks share.
  bool blocked[2] = {};
  bool heldPending[2] = {};
};

// Reports on the calling thread only, so it must run in the thread being examined.
MaskState ProbeThreadMask(bool sendSignals) {
  MaskState state;
  const int signals[2] = {SIGTERM, SIGINT};
  sigset_t current;
  // With a null new set this only reads the mask; SIG_BLOCK has no effect.
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  for (int i = 0; i < 2; i++) {
    state.blocked[i] = sigismember(&current, signals[i]) == 1;
    // Sent only when blocked, since an unblocked SIGTERM would by default end the test process.
    if (sendSignals && state.blocked[i]) {
      pthread_kill(pthread_self(), signals[i]);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signals[i]);
      struct timespec zero = {0, 0};
      // The zero timeout polls without waiting. It also removes the pending signal, so nothing is
      // left to be delivered later.
      state.heldPending[i] = sigtimedwait(&one, nullptr, &zero) == signals[i];
    }
  }
  return state;
}

TEST(UtilTest, HelperThreadSignalMask) {
  ASSERT_FALSE(ProbeThreadMask(false).blocked[0]) << "test runner already blocks SIGTERM";

  // A new thread inherits its creator's mask. The helper is therefore started between mask and
  // unmask and must hold both signals back, while the creator after unmasking, and a thread
  // started later, must not.
  ASSERT_EQ(KOLMHelperThreadSignalMask(), TSK_OK);
  MaskState helper;
  std::thread([&] { helper = ProbeThreadMask(true); }).join();
  MaskState creatorMasked = ProbeThreadMask(false);
  ASSERT_EQ(KOLMHelperThreadSignalUnmask(), TSK_OK);
  MaskState creatorAfter = ProbeThreadMask(false);
  MaskState later;
  std::thread([&] { later = ProbeThreadMask(false); }).join();

  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i == 0 ? "SIGTERM" : "SIGINT");
    EXPECT_TRUE(helper.blocked[i]);
    EXPECT_TRUE(helper.heldPending[i]);
    EXPECT_TRUE(creatorMasked.blocked[i]);
    EXPECT_FALSE(creatorAfter.blocked[i]);
    EXPECT_FALSE(later.blocked[i]);
  }
}

volatile sig_atomic_t gHandledSignal = 0;
volatile sig_atomic_t gHandledInfoSignal = 0;
volatile sig_atomic_t gHandledOnAltStack = 0;

void RecordSignal(int signo, siginfo_t* info, void*) {
  stack_t ss;
  // Only queries the alternate stack; SS_ONSTACK is set while the handler is actually running on
  // it.
  sigaltstack(nullptr, &ss);
  gHandledSignal = signo;
  gHandledInfoSignal = info != nullptr ? info->si_signo : 0;
  gHandledOnAltStack = (ss.ss_flags & SS_ONSTACK) != 0;
}

TEST(UtilTest, RegisterSignalHandlerInstallsTable) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's runtime stands between the process and its signal "
                  "actions: what sigaction reads back is not what was installed";
#endif
  const int table[] = {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2, SIGBUS, SIGILL, SIGINT, SIGFPE, SIGABRT};
  // Signal actions belong to the whole process, so the old ones are kept, index for index with the
  // table, for the restoring loop at the end.
  struct sigaction saved[9];
  for (int i = 0; i < 9; i++) {
    sigaction(table[i], nullptr, &saved[i]);
  }
  stack_t savedStack;
  sigaltstack(nullptr, &savedStack);

  {
    UtilLogCapture log;
    ASSERT_EQ(KOLMRegisterSignalHandler(&RecordSignal), TSK_OK);
    ASSERT_FALSE(log.lines().empty());
    // A search from the end limited to position 0 is a prefix test; the address that follows
    // varies from run to run.
    EXPECT_EQ(log.lines()[0].rfind("KOLMUTL: signal stack: base: 0x", 0), 0u) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find(" len: 16384\n"), std::string::npos) << log.lines()[0];
  }
  for (int i = 0; i < 9; i++) {
    SCOPED_TRACE(strsignal(table[i]));
    struct sigaction now;
    ASSERT_EQ(sigaction(table[i], nullptr, &now), 0);
    EXPECT_TRUE(now.sa_flags & SA_ONSTACK);
    // SIGHUP is ignored, whereas the other eight share the handler passed in.
    if (table[i] == SIGHUP) {
      EXPECT_EQ(now.sa_handler, SIG_IGN);
    } else {
      EXPECT_TRUE(now.sa_flags & SA_SIGINFO);
      EXPECT_EQ(now.sa_sigaction, &RecordSignal);
    }
    EXPECT_TRUE(sigisemptyset(&now.sa_mask));
  }
  // The handler has finished by the time raise returns, so its results can be checked at once.
  raise(SIGUSR1);
  EXPECT_EQ(gHandledSignal, SIGUSR1);
  EXPECT_EQ(gHandledInfoSignal, SIGUSR1);
  EXPECT_TRUE(gHandledOnAltStack);

  for (int i = 0; i < 9; i++) {
    sigaction(table[i], &saved[i], nullptr);
  }
  // With SS_DISABLE set, base and size are ignored, so a zeroed struct is enough to switch the
  // alternate stack off again.
  if (savedStack.ss_flags & SS_DISABLE) {
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  } else {
    sigaltstack(&savedStack, nullptr);
  }
}

TEST(UtilTest, HeapUsageCountsMappedBlocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator bypasses the C library's statistics";
#endif
  constexpr size_t kBig = 64 << 20;  // far above the mmap threshold
  uint64_t before = KOLMGetHeapUsage();
  void* block = malloc(kBig);
  ASSERT_NE(block, nullptr);
  struct mallinfo2 info = KOLMMallInfo();
  // hblkhd counts bytes in mapped blocks, and the heap usage figure must include them. Both are
  // read before the free, which would unmap the block.
  EXPECT_GE(info.hblkhd, kBig);
  EXPECT_GE(KOLMGetHeapUsage(), before + kBig);
  free(block);
}

TEST(UtilTest, DumpBacktraceLogsFrames) {
  UtilLogCapture log;
  KOLMDumpBacktrace();
  // Only the number of lines and their prefix are checked, since the frame text depends on the
  // build.
  ASSERT_GE(log.lines().size(), 3u);
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.rfind("KOLMUTL: ", 0), 0u) << line;
  }
}

}  // namespace
