/*
 * Pins down the text, binary and hash forms of UUIDs and global ids, and the block-size arithmetic
 * of the layout helpers, against literal expected values. StairUUID and SampleId supply fixed
 * values whose text and bytes are also written out by hand, so a matching pair of mistakes in a
 * writer and its reader still shows. Most tests walk a table of cases in one loop and print the
 * failing row's input. Outputs are filled with recognisable values before many calls, so a result
 * that was never written is told apart from a correct zero.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "kolm/runtime/city_hash.h"
#include "kolm/runtime/global_id.h"
#include "kolm/runtime/layout.h"
#include "kolm/runtime/uuid.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// The UUID of the bytes 00 11 22 .. ff in memory order.
ZARNUUID StairUUID() {
  uint8_t bytes[16];
  for (int i = 0; i < 16; i++) {
    // The step 0x11 repeats one hex digit per byte and ends at 15 * 0x11 = 0xff, the largest value
    // a byte holds. A swapped or shifted byte is then easy to spot in the text.
    bytes[i] = static_cast<uint8_t>(i * 0x11);
  }
  ZARNUUID uuid;
  // Copying bytes rather than assigning the two words keeps the memory order the same on any host.
  // On a little-endian machine words[0] becomes 0x7766554433221100.
  memcpy(uuid.words, bytes, sizeof(bytes));
  return uuid;
}

constexpr char kStairText[] = "00112233-4455-6677-8899-aabbccddeeff";

// Both words are non-zero, so a later IsNone() proves that the callee cleared the whole UUID and
// did not merely leave it alone.
ZARNUUID NonZero() { return ZARNUUID{{0x5a5a5a5a5a5a5a5aull, 0xa5a5a5a5a5a5a5a5ull}}; }

// ---- ZARNUUID ----

TEST(UUIDTest, UnparseGivesBytesInMemoryOrder) {
  char text[KOLMUUIDTextBufferSize];
  // With the buffer full of 'x', a missing terminator cannot be hidden by a zero byte that
  // happened to be on the stack.
  memset(text, 'x', sizeof(text));
  KOLMUUIDUnparse(StairUUID(), text);
  EXPECT_STREQ(text, kStairText);
  EXPECT_EQ(KOLMUUIDToString(ZARNUUID{}), "00000000-0000-0000-0000-000000000000");
}

// KOLMUUIDParse accepts a valid UUID at the start of the text and ignores what follows, while
// KOLMUUIDFromString wants the text to end there. The row with the trailing '!' is the one where
// the two answers differ.
TEST(UUIDTest, ParseAcceptsOnlyTheLowerCaseForm) {
  struct Case {
    const char* text;
    bool parses;             // KOLMUUIDParse
    TSK_ReturnStatus exact;  // KOLMUUIDFromString
  } cases[] = {
      {kStairText, true, TSK_OK},
      {"00112233-4455-6677-8899-aabbccddeeff!", true, TSK_BAD_PARAM},  // trailing character
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true, TSK_OK},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", false, TSK_BAD_PARAM},  // upper case
      {"00112233-4455-6677-8899-aabbccddEeff", false, TSK_BAD_PARAM},
      {"00112233-4455-6677-8899-aabbccddeef", false, TSK_BAD_PARAM},  // 35 characters
      {"", false, TSK_BAD_PARAM},
      {"00112233", false, TSK_BAD_PARAM},
      {"001122334-455-6677-8899-aabbccddeeff", false, TSK_BAD_PARAM},  // dash moved
      {"00112233_4455-6677-8899-aabbccddeeff", false, TSK_BAD_PARAM},
      {"00112233-4455-6677-8899_aabbccddeeff", false, TSK_BAD_PARAM},
      {"0011223344556677-8899-aabbccddeeff00", false, TSK_BAD_PARAM},  // digit for dash
      {"00112233-4455-6677-8899-aabbccddeefg", false, TSK_BAD_PARAM},  // non-hex
      {"0x112233-4455-6677-8899-aabbccddeeff", false, TSK_BAD_PARAM},
      {" 0112233-4455-6677-8899-aabbccddeeff", false, TSK_BAD_PARAM},
      {"{0112233-4455-6677-8899-aabbccddeef}", false, TSK_BAD_PARAM},
  };
  for (const Case& c : cases) {
    ZARNUUID uuid = NonZero();
    EXPECT_EQ(KOLMUUIDParse(c.text, &uuid), c.parses) << "'" << c.text << "'";
    if (c.parses) {
      // Only the first 36 characters are compared, which drops the '!' of the trailing-character
      // row. Taking that many is within bounds because a text that parses has at least that
      // length.
      EXPECT_EQ(KOLMUUIDToString(uuid), std::string(c.text, KOLMUUIDTextLength));
    } else {
      EXPECT_TRUE(uuid.IsNone()) << "'" << c.text << "'";
    }
    // The first call has overwritten the value, so it is set again before the second parser is
    // tried.
    uuid = NonZero();
    EXPECT_EQ(KOLMUUIDFromString(c.text, &uuid), c.exact) << "'" << c.text << "'";
    if (c.exact != TSK_OK) {
      // This also covers the trailing '!': its first 36 characters are a good UUID, yet the exact
      // form must hand back zero and not the parsed prefix.
      EXPECT_TRUE(uuid.IsNone()) << "'" << c.text << "'";
    }
  }
  ZARNUUID uuid;
  ASSERT_TRUE(KOLMUUIDParse(kStairText, &uuid));
  EXPECT_EQ(uuid, StairUUID());
}

// A text cut short inside the UUID ends at its terminator; the bytes after it
// are never looked at (AddressSanitizer checks the exact-size heap copy).
TEST(UUIDTest, ParseOfShortTextStopsAtTheTerminator) {
  for (size_t n = 0; n < KOLMUUIDTextLength; n++) {
    // The block holds n characters and the terminator, nothing more. For n = 8 the terminator sits
    // where the first dash belongs, and reading index 9 would already be outside the allocation.
    char* text = new char[n + 1];
    memcpy(text, kStairText, n);
    text[n] = '\0';
    ZARNUUID uuid = NonZero();
    EXPECT_FALSE(KOLMUUIDParse(text, &uuid)) << n;
    EXPECT_TRUE(uuid.IsNone());
    delete[] text;
  }
}

TEST(UUIDTest, GeneratedUUIDsAreDistinctAndRoundTrip) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2500;
  // The outer vector gets its full size before a thread starts, so it never reallocates under
  // them. Each thread touches only its own element and the main thread reads after the joins, so
  // no lock is needed.
  std::vector<std::vector<ZARNUUID>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The index is captured by value because the loop goes on changing t while the threads run.
    threads.emplace_back([&made, t] {
      made[t].resize(kPerThread);
      for (ZARNUUID& u : made[t]) {
        KOLMUUIDGen(&u);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  std::set<ZARNUUID> all;
  for (const auto& v : made) {
    for (const ZARNUUID& u : v) {
      EXPECT_FALSE(u.IsNone());
      all.insert(u);
      ZARNUUID back;
      ASSERT_TRUE(KOLMUUIDParse(KOLMUUIDToString(u).c_str(), &back));
      EXPECT_EQ(back, u);
    }
  }
  // The set drops duplicates, so a single repeated UUID among the 4 * 2500 = 10000 makes the size
  // fall short.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

// A child and its parent share any user-space generator state at the fork;
// their UUIDs must still differ.
TEST(UUIDTest, ForkedProcessesGenerateDifferentUUIDs) {
  constexpr int kCount = 16;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ZARNUUID child[kCount];
    for (ZARNUUID& u : child) {
      KOLMUUIDGen(&u);
    }
    ssize_t n = write(fds[1], child, sizeof(child));
    // _exit leaves without running exit handlers or flushing stdio buffers copied from the parent,
    // and keeps the child from going on with the remaining tests.
    _exit(n == static_cast<ssize_t>(sizeof(child)) ? 0 : 1);
  }
  // While the parent holds a write end, the pipe never reports end of file. Closing it makes read
  // return 0 if the child dies early, so the assertion below fails instead of hanging.
  close(fds[1]);
  ZARNUUID parent[kCount];
  for (ZARNUUID& u : parent) {
    KOLMUUIDGen(&u);
  }
  ZARNUUID child[kCount];
  size_t got = 0;
  // A read from a pipe may return fewer bytes than asked for, so the loop collects until the whole
  // array is filled.
  while (got < sizeof(child)) {
    ssize_t n = read(fds[0], reinterpret_cast<char*>(child) + got, sizeof(child) - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::set<ZARNUUID> all(parent, parent + kCount);
  all.insert(child, child + kCount);
  // Both sets of 16 go into one std::set, so this catches a repeat within one process as well as
  // one between the two.
  EXPECT_EQ(all.size(), 2u * kCount);
}

TEST(UUIDTest, OrderHashAndEquality) {
  struct Case {
    ZARNUUID a, b;
    bool less;
  } cases[] = {
      {{{1, 0}}, {{2, 0}}, true},  {{{2, 0}}, {{1, ~0ull}}, false},  // the first word decides
      {{{1, 1}}, {{1, 2}}, true},  {{{~0ull, 0}}, {{1, 0}}, false},  // unsigned
      {{{3, 3}}, {{3, 3}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a < c.b, c.less);
    // Ties equality to the order: two values are equal exactly when neither is less than the
    // other. std::set relies on that to recognise duplicates.
    EXPECT_EQ(c.a == c.b, !c.less && !(c.b < c.a));
  }
  ZARNUUID u = StairUUID();
  EXPECT_EQ(KOLMUUIDHash(u), CityHash64(u.words, 16));
  EXPECT_EQ(std::hash<ZARNUUID>()(u), KOLMUUIDHash(u));
  std::unordered_set<ZARNUUID> set = {u, ZARNUUID{}, u};
  EXPECT_EQ(set.size(), 2u);
}

// ---- KOLMGlobalId ----

KOLMGlobalId SampleId() {
  KOLMGlobalId id;
  id.volumeId = StairUUID();
  id.snapId = 0x1122334455667788ull;
  id.objId = 0xfedcba9876543210ull;
  return id;
}

constexpr char kSampleText[] =
    "00112233-4455-6677-8899-aabbccddeeff~1122334455667788~fedcba9876543210";

// The volume's 16 bytes come first as they lie in memory, then snapId and objId, each with its
// lowest byte first. Thus 0x1122334455667788 appears as 88 77 .. 11 from byte 16 on.
TEST(GlobalIdTest, BinaryForm) {
  KOLMGlobalId id = SampleId();
  uint8_t bytes[KOLMGlobalId::kBinarySize];
  id.Serialize(bytes);
  const uint8_t expected[32] = {
      0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
      0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33,
      0x22, 0x11, 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
  };
  EXPECT_EQ(memcmp(bytes, expected, sizeof(bytes)), 0);
  KOLMGlobalId back;
  back.Deserialize(bytes);
  EXPECT_EQ(back, id);
}

TEST(GlobalIdTest, TextFormRoundTrips) {
  struct Case {
    uint64_t snapId, objId;
  } cases[] = {{0, 0}, {1, 2}, {~0ull, ~0ull}, {0x1122334455667788ull, 0xfedcba9876543210ull}};
  for (const Case& c : cases) {
    KOLMGlobalId id;
    KOLMUUIDGen(&id.volumeId);
    id.snapId = c.snapId;
    id.objId = c.objId;
    std::string text = id.ToString();
    // The length is fixed at 36 + 1 + 16 + 1 + 16 = 70, so small ids must be padded with zeros;
    // the {0, 0} row checks this. It also fixes the separators at 36 and 53.
    ASSERT_EQ(text.size(), KOLMGlobalId::kTextLength);
    EXPECT_EQ(text[36], '~');
    EXPECT_EQ(text[53], '~');
    KOLMGlobalId back;
    ASSERT_TRUE(back.Parse(text.c_str())) << text;
    EXPECT_EQ(back, id);
    KOLMGlobalId exact;
    EXPECT_EQ(exact.FromString(text), TSK_OK);
    EXPECT_EQ(exact, id);
  }
  EXPECT_EQ(SampleId().ToString(), kSampleText);
}

// In the good text the UUID fills positions 0-35, snapId 37-52 and objId 54-69. Each altered
// position or cut length is chosen to break one particular field or separator.
TEST(GlobalIdTest, ParseStopsAtTheFirstBadField) {
  const std::string good = kSampleText;
  auto with = [&good](size_t pos, char ch) {
    std::string s = good;
    s[pos] = ch;
    return s;
  };
  // On failure the fields after the bad one keep their values; a bad UUID
  // zeroes the volume.
  struct Case {
    std::string text;
    bool parses;
    TSK_ReturnStatus exact;
    // snapKept tells whether snapId still has its starting value. A bad digit at 40 or 52 leaves
    // it untouched, while a bad separator at 53 comes after all 16 digits were read, so the new
    // snapId is already stored.
    bool volumeZeroed, snapKept;
  } cases[] = {
      {good, true, TSK_OK, false, false},
      {good + "~trailing", true, TSK_BAD_PARAM, false, false},
      {with(3, 'G'), false, TSK_BAD_PARAM, true, true},
      {with(36, '-'), false, TSK_BAD_PARAM, false, true},
      {with(40, 'g'), false, TSK_BAD_PARAM, false, true},
      {with(52, 'A'), false, TSK_BAD_PARAM, false, true},  // upper-case digit
      {with(53, ':'), false, TSK_BAD_PARAM, false, false},
      {with(69, 'F'), false, TSK_BAD_PARAM, false, false},
      {good.substr(0, 69), false, TSK_BAD_PARAM, false, false},
      {good.substr(0, 53), false, TSK_BAD_PARAM, false, false},
      {good.substr(0, 40), false, TSK_BAD_PARAM, false, true},
      {good.substr(0, 36), false, TSK_BAD_PARAM, false, true},
      {good.substr(0, 20), false, TSK_BAD_PARAM, true, true},
      {"", false, TSK_BAD_PARAM, true, true},
  };
  const KOLMGlobalId sample = SampleId();
  for (const Case& c : cases) {
    KOLMGlobalId id;
    id.volumeId = NonZero();
    // 7 and 9 differ from the sample's ids, so an untouched field cannot be mistaken for a parsed
    // one.
    id.snapId = 7;
    id.objId = 9;
    EXPECT_EQ(id.Parse(c.text.c_str()), c.parses) << "'" << c.text << "'";
    if (c.parses) {
      EXPECT_EQ(id, sample);
    } else {
      EXPECT_EQ(id.volumeId.IsNone(), c.volumeZeroed) << "'" << c.text << "'";
      if (!c.volumeZeroed) {
        EXPECT_EQ(id.volumeId, sample.volumeId);
      }
      EXPECT_EQ(id.snapId == 7, c.snapKept) << "'" << c.text << "'";
      // objId is the last field, so every failing row must leave it alone, even the one whose only
      // fault is the final digit.
      EXPECT_EQ(id.objId, 9u) << "'" << c.text << "'";
    }
    KOLMGlobalId exact;
    EXPECT_EQ(exact.FromString(c.text), c.exact) << "'" << c.text << "'";
  }
}

// A window is clipped to the 70 characters: offset 60 with length 100 gives 10. Offset 70 is a
// valid empty window and 71 is refused. For offset ~0 and length 1 the sum wraps to 0, so a bounds
// check on the plain sum would let it through.
TEST(GlobalIdTest, TextWindows) {
  const KOLMGlobalId id = SampleId();
  const std::string text = kSampleText;
  struct Case {
    uint64_t offset, length;
    TSK_ReturnStatus status;
    uint64_t copied;
  } cases[] = {
      {0, 70, TSK_OK, 70},       {0, 1000, TSK_OK, 70},        {5, 3, TSK_OK, 3},
      {60, 100, TSK_OK, 10},     {69, 1, TSK_OK, 1},           {70, 10, TSK_OK, 0},
      {71, 1, TSK_BAD_PARAM, 0}, {~0ull, 1, TSK_BAD_PARAM, 0}, {0, 0, TSK_OK, 0},
  };
  for (const Case& c : cases) {
    // The last row expects no log lines although the two rows before it each log an error, so the
    // capture has to be renewed for every row.
    LogCapture capture;
    char dst[128];
    memset(dst, '#', sizeof(dst));
    // The odd starting value shows that copied is really set to 0 for the empty windows.
    uint64_t copied = 12345;
    EXPECT_EQ(id.ToString(dst, c.offset, c.length, &copied), c.status) << c.offset;
    if (c.status == TSK_OK) {
      EXPECT_EQ(copied, c.copied) << c.offset;
      EXPECT_EQ(std::string(dst, copied), text.substr(c.offset, copied));
      EXPECT_EQ(dst[copied], '#');  // nothing written past the window
      EXPECT_TRUE(LogCapture::Lines().empty());
    } else {
      std::string line = "KOLMUTL: offset/length out of bounds. off=" + std::to_string(c.offset) +
                         " len=" + std::to_string(c.length);
      EXPECT_TRUE(LogCapture::Contains(line)) << line;
    }
  }
}

TEST(GlobalIdTest, FillBufferReadsNoFurtherThanItsText) {
  // A declared length beyond the text: the missing bytes read as zero.
  char dst[16];
  memset(dst, '#', sizeof(dst));
  uint64_t copied = 0;
  ASSERT_EQ(KOLMFillBuffer("abc", 8, dst, 1, 16, &copied), TSK_OK);
  EXPECT_EQ(copied, 7u);
  // The explicit length is needed because the expected bytes contain zeros; without it the string
  // would end after "bc".
  EXPECT_EQ(std::string(dst, 7), std::string("bc\0\0\0\0\0", 7));
  // Offset 5 lies beyond the literal's own terminator, so nothing may be read from it there. The
  // buffer still starts with "bc" from the first call, so the zeros have to be written, not
  // assumed.
  ASSERT_EQ(KOLMFillBuffer("abc", 8, dst, 5, 16, &copied), TSK_OK);
  EXPECT_EQ(copied, 3u);
  EXPECT_EQ(std::string(dst, 3), std::string(3, '\0'));
}

// ---- Layout arithmetic ----

TEST(LayoutTest, EntriesPerBlock) {
  // The expected counts follow size / 8 - 6 and (size - 64) * 8. For 4096 these give 512 - 6 = 506
  // and 4032 * 8 = 32256.
  struct Case {
    uint64_t shift, refcAndSummary, bitmap;
  } cases[] = {
      {12, 506, 32256},   {13, 1018, 65024},    {14, 2042, 130560},   {15, 4090, 261632},
      {16, 8186, 523776}, {17, 16378, 1048064}, {18, 32762, 2096640}, {19, 65530, 4193792},
  };
  for (const Case& c : cases) {
    uint64_t size = 1ull << c.shift;
    EXPECT_EQ(KOLMNumEntPerRefCBlk(size), c.refcAndSummary) << c.shift;
    EXPECT_EQ(KOLMNumEntPerBitmapSum(size), c.refcAndSummary) << c.shift;
    EXPECT_EQ(KOLMNumEntPerBitmap(size), c.bitmap) << c.shift;
  }
}

// Bytes round up to data blocks, those to refcount blocks. With 8192-byte blocks, 1018 blocks fit
// one refcount block; one byte more makes 1019 blocks, hence two refcount blocks or 16384 bytes.
TEST(LayoutTest, RefCountChunkSize) {
  struct Case {
    uint32_t blockSize;
    uint64_t bytes, size;
  } cases[] = {
      {8192, 0, 0},
      {8192, 1, 8192},
      {8192, 8192ull * 1018, 8192},
      {8192, 8192ull * 1018 + 1, 16384},
      {8192, 8192ull * 1018 + 8192, 16384},
      {4096, 4096ull * 506 * 3, 3 * 4096},
      {4096, 4096ull * 506 * 3 + 1, 4 * 4096},
      {524288, 1ull << 40, 0x1080000},
      {8192, ~0ull, 0x406090d9460000ull},  // no wrap near the top of the range
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMGetRefCountChunkSize(c.blockSize, c.bytes), c.size)
        << c.blockSize << " " << c.bytes;
  }
}

// Rows fill this by position, metadata shift first, whereas KOLMValidateBlkSizeShift takes the
// data shift first. As a type local to this test it can only be accepted by a template, so the
// field names must match what that template reads.
struct TestParam {
  uint64_t metaBlkShift;
  uint64_t dataBlkShift;
  uint64_t metaStoreNumBytes;
  uint64_t dataStoreNumBytes;
};

TEST(LayoutTest, OneChunkSize) {
  // G is 2^32, that is 4 GiB and not 1 GiB.
  constexpr uint64_t G = 1ull << 32;
  struct Case {
    TestParam param;
    uint64_t size;
  } cases[] = {
      {{13, 12, G, G}, 0x250536000ull},  // the defaults
      {{12, 12, 0, 0}, 0x28108000ull},
      {{13, 13, 1, 1}, 0x50110002ull},
      {{19, 19, 1ull << 40, 1ull << 44}, 0x111401900000ull},  // 32-bit products would wrap here
      {{19, 12, G, 1ull << 46}, 0x401580500000ull},
      {{12, 12, 12345678, 987654321}, 0x63ac39ffull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMOneChunkSize(c.param), c.size)
        << c.param.metaBlkShift << "/" << c.param.dataBlkShift;
  }
}

// The unit is what one bitmap block covers: its entry count times the data block size, here 65024
// * 4096 = 266338304. Zero stays zero, an exact multiple is unchanged, and one byte more takes
// another full span.
TEST(LayoutTest, DataPayloadRounding) {
  struct Case {
    uint64_t metaBlockSize, dataBlockSize, bytes, rounded;
  } cases[] = {
      {8192, 4096, 0, 0},
      {8192, 4096, 1, 266338304},  // one bitmap span
      {8192, 4096, 266338304, 266338304},
      {8192, 4096, 266338305, 2 * 266338304ull},
      {8192, 4096, 0x1fe0000000ull, 515 * 266338304ull},  // the online data growth step
      {4096, 4096, 1, 0x7e00000},
      {524288, 4096, 1, 0x3ffe00000ull},
      {524288, 524288, 1ull << 40, 0x1fff0000000ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMDataPayloadRoundByteSize(c.metaBlockSize, c.dataBlockSize, c.bytes), c.rounded)
        << c.metaBlockSize << " " << c.dataBlockSize << " " << c.bytes;
  }
}

// The rows amount to 12 <= data shift <= meta shift <= 19. The values from 64 up matter because
// shifting a 64-bit one by that much is undefined, so they must be refused as shifts, before any
// size is computed from them.
TEST(LayoutTest, BlockSizeShifts) {
  struct Case {
    uint64_t dataShift, metaShift;
    bool valid;
  } cases[] = {
      {12, 13, true},  {13, 13, true},  {12, 12, true},  {12, 19, true},        {19, 19, true},
      {13, 12, false}, {11, 13, false}, {12, 20, false}, {20, 20, false},       {0, 0, false},
      {11, 11, false}, {64, 64, false}, {12, 64, false}, {~0ull, ~0ull, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KOLMValidateBlkSizeShift(c.dataShift, c.metaShift), c.valid)
        << c.dataShift << "/" << c.metaShift;
  }
}

}  // namespace
