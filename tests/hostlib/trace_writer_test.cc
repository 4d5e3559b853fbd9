// The trace writer: records from threads and fibers reach the file whole and
// in order, files rotate at their size, and unsafe paths are refused.
#include "kolm/hostlib/trace_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// One decoded record. On disk it is little-endian: a 4-byte length that counts the header too, a
// 2-byte class, 2 bytes that must be zero, an 8-byte time and then the payload.
struct Record {
  uint16_t traceClass;
  uint64_t micros;
  std::string payload;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The caller must have checked that pos + width lies inside s. The inner cast to uint8_t keeps
// bytes of 0x80 and above from sign-extending over the higher bits: 90 01 gives 0x190, which is
// 400.
uint64_t GetLE(const std::string& s, size_t pos, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; i++) {
    value |= static_cast<uint64_t>(static_cast<uint8_t>(s[pos + i])) << (8 * i);
  }
  return value;
}

// Decodes a whole trace file; a torn or malformed record fails the test.
std::vector<Record> ParseRecords(const std::string& bytes) {
  std::vector<Record> records;
  size_t pos = 0;
  while (pos < bytes.size()) {
    EXPECT_GE(bytes.size() - pos, KOLMTraceRecordHeaderSize) << "torn header at " << pos;
    // EXPECT_GE records a failure but does not return, so the same condition is tested again to
    // leave the loop before GetLE reads past the end.
    if (bytes.size() - pos < KOLMTraceRecordHeaderSize) {
      break;
    }
    uint64_t length = GetLE(bytes, pos, 4);
    EXPECT_GE(length, KOLMTraceRecordHeaderSize);
    EXPECT_LE(length, bytes.size() - pos) << "torn record at " << pos;
    EXPECT_EQ(GetLE(bytes, pos + 6, 2), 0u);
    // A length below the header size would make the substr count below wrap around, and a length
    // of 0 would never advance pos. The records decoded so far are still returned.
    if (length < KOLMTraceRecordHeaderSize || length > bytes.size() - pos) {
      break;
    }
    records.push_back(
        {static_cast<uint16_t>(GetLE(bytes, pos + 4, 2)), GetLE(bytes, pos + 8, 8),
         bytes.substr(pos + KOLMTraceRecordHeaderSize, length - KOLMTraceRecordHeaderSize)});
    pos += length;
  }
  return records;
}

// Builds a payload that can be recomputed from its source and number. The size is a minimum, so
// the prefix is never cut: Payload(3, 98, 1) is "3:98:", while Payload(3, 27, 27) is "3:27:"
// followed by 22 times 'b'.
std::string Payload(unsigned source, unsigned n, size_t size) {
  std::string s = std::to_string(source) + ":" + std::to_string(n) + ":";
  s.resize(std::max(size, s.size()), static_cast<char>('a' + n % 26));
  return s;
}

using TraceWriterTest = FiberRuntimeTest;

TEST_F(TraceWriterTest, RecordsFromThreadsAndFibersArriveWholeAndInOrder) {
  TempDir dir;
  // The file limit is far above what 12000 records of at most 96 payload bytes need, so nothing
  // rotates and the one file read below must hold them all.
  KOLMTraceWriter writer(8, 2, 64 << 20, dir.File("trace"));
  ASSERT_EQ(writer.Start(), TSK_OK);
  EXPECT_EQ(writer.FileName(), dir.File("trace.trc"));

  // Sources 0..3 are fibers on managers 1..4, 4 and 5 plain threads; enough
  // records to cross the write threshold several times.
  constexpr unsigned kFibers = 4, kThreads = 2, kPerSource = 2000;
  auto produce = [&](unsigned source) {
    for (unsigned n = 0; n < kPerSource; n++) {
      // The requested length runs through 0 to 96, so record boundaries fall at uneven offsets.
      // The check below derives the same length from the record number.
      std::string p = Payload(source, n, n % 97);
      EXPECT_TRUE(writer.Append(static_cast<uint16_t>(90 + source), p.data(), p.size()));
    }
  };
  std::vector<KOLMFiber*> fibers;
  for (unsigned f = 0; f < kFibers; f++) {
    // The fiber may run after the loop has moved on, so f is captured by value; the other captures
    // outlive the joins.
    fibers.push_back(KOLMFiber_CreateOn(
        1 + f, [&, f] { produce(f); }, "trace-producer"));
  }
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] { produce(kFibers + t); });
  }
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  for (std::thread& t : threads) {
    t.join();
  }

  constexpr uint64_t kTotal = (kFibers + kThreads) * kPerSource;
  // All producers are joined by now, so no Append can follow this Flush. The wait comes before
  // Stop so that Flush, and not the shutdown, must get the last records written.
  writer.Flush();
  EXPECT_TRUE(WaitUntil([&] { return writer.WrittenRecords() == kTotal; }));
  writer.Stop();
  EXPECT_EQ(writer.DroppedRecords(), 0u);

  struct stat st;
  ASSERT_EQ(stat(writer.FileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<Record> records = ParseRecords(ReadFile(writer.FileName()));
  ASSERT_EQ(records.size(), kTotal);
  // Sources may interleave freely in the file, but each one must appear in its own order. next
  // holds the number expected from each source, so a lost, repeated or swapped record shows up as
  // a payload mismatch.
  std::vector<unsigned> next(kFibers + kThreads, 0);
  uint64_t lastMicros[kFibers + kThreads] = {};
  for (const Record& r : records) {
    // A class below 90 gives a negative difference that turns into a huge unsigned value, so the
    // ASSERT_LT stops it, like one that is too large, before it is used as an index.
    unsigned source = r.traceClass - 90;
    ASSERT_LT(source, next.size());
    EXPECT_EQ(r.payload, Payload(source, next[source], next[source] % 97));
    EXPECT_GE(r.micros, lastMicros[source]);
    lastMicros[source] = r.micros;
    next[source]++;
  }
  for (unsigned n : next) {
    EXPECT_EQ(n, kPerSource);
  }
}

// The 50 records fill five files' worth. Records 40 to 49 end up in the base file, 30 to 39 in
// ".1" and 20 to 29 in ".2"; the first 20 are gone.
TEST(TraceWriterFileTest, RotatesAtTheFileSizeAndKeepsMaxFiles) {
  TempDir dir;
  // 100-byte records, ten to a 1000-byte file; 3 files keep the last 30.
  constexpr unsigned kMaxFiles = 3, kFileSize = 1000, kRecords = 50;
  KOLMTraceWriter writer(1, kMaxFiles, kFileSize, dir.File("rot"));
  ASSERT_EQ(writer.Start(), TSK_OK);
  for (unsigned n = 0; n < kRecords; n++) {
    std::string p = Payload(0, n, 100 - KOLMTraceRecordHeaderSize);
    ASSERT_TRUE(writer.Append(7, p.data(), p.size()));
    // Waiting for the exact count makes each group of five reach the file before the next is
    // appended. Every second group ends just where a file is full.
    if (n % 5 == 4) {
      // Several batches, so rotation also happens between them.
      writer.Flush();
      ASSERT_TRUE(WaitUntil([&] { return writer.WrittenRecords() == n + 1; }));
    }
  }
  writer.Stop();

  const std::string base = writer.FileName();
  // The limit of 3 counts the base file, so ".1" and ".2" are the only suffixes and ".3" must not
  // exist.
  EXPECT_NE(access((base + "." + std::to_string(kMaxFiles)).c_str(), F_OK), 0);
  std::vector<Record> all;
  for (int i = kMaxFiles - 1; i >= 0; i--) {  // oldest first
    std::string bytes = ReadFile(i == 0 ? base : base + "." + std::to_string(i));
    EXPECT_LE(bytes.size(), kFileSize) << "file " << i;
    // The base file is exactly full after the last record. It must not be empty, so rotation has
    // to wait for the next record that does not fit.
    EXPECT_GT(bytes.size(), 0u) << "file " << i;
    for (Record& r : ParseRecords(bytes)) {
      all.push_back(std::move(r));
    }
  }
  // The kept records are the newest ones, without a gap.
  ASSERT_EQ(all.size(), kMaxFiles * kFileSize / 100);
  // 50 written less 30 kept makes 20 the oldest record still on disk.
  const unsigned first = kRecords - all.size();
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_EQ(all[i].payload, Payload(0, first + i, 100 - KOLMTraceRecordHeaderSize));
  }
}

// Each run has its own writer on the same base name, so the second Start must open the existing
// file without truncating it.
TEST(TraceWriterFileTest, AppendsToAnEarlierFile) {
  TempDir dir;
  for (unsigned run = 0; run < 2; run++) {
    KOLMTraceWriter writer(1, 2, 1 << 20, dir.File("again"));
    ASSERT_EQ(writer.Start(), TSK_OK);
    std::string p = "run " + std::to_string(run);
    EXPECT_TRUE(writer.Append(1, p.data(), p.size()));
  }  // the destructor stops and writes
  std::vector<Record> records = ParseRecords(ReadFile(dir.File("again.trc")));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].payload, "run 0");
  EXPECT_EQ(records[1].payload, "run 1");
}

TEST(TraceWriterFileTest, RefusesRecordsOutsideItsRunAndLargerThanAFile) {
  TempDir dir;
  KOLMTraceWriter writer(1, 2, 256, dir.File("refuse"));
  const std::string small = "x";
  // With its header this record is exactly 256 bytes, the whole file limit; tooBig comes to 257.
  const std::string fits(256 - KOLMTraceRecordHeaderSize, 'f');
  const std::string tooBig(256 - KOLMTraceRecordHeaderSize + 1, 'b');

  EXPECT_FALSE(writer.Append(1, small.data(), small.size())) << "before Start";
  ASSERT_EQ(writer.Start(), TSK_OK);
  // The refused second Start must leave the running writer usable, as the Append calls after it
  // show.
  EXPECT_NE(writer.Start(), TSK_OK) << "second Start";
  EXPECT_TRUE(writer.Append(1, fits.data(), fits.size()));
  EXPECT_FALSE(writer.Append(1, tooBig.data(), tooBig.size()));
  // A null pointer with size 0 is a valid record that consists of the header alone.
  EXPECT_TRUE(writer.Append(1, nullptr, 0));
  writer.Stop();
  EXPECT_FALSE(writer.Append(1, small.data(), small.size())) << "after Stop";
  writer.Stop();  // a second Stop does nothing

  // The three refusals are the Append before Start, the oversized one and the one after Stop. The
  // failed Start does not count.
  EXPECT_EQ(writer.DroppedRecords(), 3u);
  EXPECT_EQ(writer.WrittenRecords(), 2u);
  // The full-size record fills its file alone; the next one rotated it.
  std::vector<Record> older = ParseRecords(ReadFile(writer.FileName() + ".1"));
  std::vector<Record> newer = ParseRecords(ReadFile(writer.FileName()));
  ASSERT_EQ(older.size(), 1u);
  EXPECT_EQ(older[0].payload, fits);
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_EQ(newer[0].payload, "");
}

TEST(TraceWriterFileTest, StartRefusesWhatIsNotOurRegularFile) {
  struct Case {
    const char* name;
    // Puts the obstacle at the path that Start will open. A failed ASSERT inside it returns from
    // the lambda only, so the case still runs on.
    void (*plant)(const TempDir& dir, const std::string& path);
  };
  const Case cases[] = {
      {"symbolic link",
       [](const TempDir& dir, const std::string& path) {
         // The temporary stream is closed at the end of this statement, so the text is on disk
         // before the link is made.
         std::ofstream(dir.File("victim")) << "keep";
         ASSERT_EQ(symlink(dir.File("victim").c_str(), path.c_str()), 0);
       }},
      {"dangling symbolic link",
       [](const TempDir& dir, const std::string& path) {
         ASSERT_EQ(symlink(dir.File("nowhere").c_str(), path.c_str()), 0);
       }},
      {"directory",
       [](const TempDir&, const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
      {"fifo",
       [](const TempDir&, const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
  };
  LogCapture log;
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.File("t.trc");
    c.plant(dir, path);
    KOLMTraceWriter writer(1, 2, 4096, dir.File("t"));
    // Opening a FIFO for writing only normally blocks until a reader comes, so Start must also
    // return here, not just fail.
    EXPECT_EQ(writer.Start(), TSK_FAILURE) << c.name;
    EXPECT_FALSE(writer.Append(1, "x", 1)) << c.name;
    writer.Stop();
    // An open that creates files and follows links would have made the dangling link's target.
    EXPECT_NE(access(dir.File("nowhere").c_str(), F_OK), 0) << c.name;
    if (access(dir.File("victim").c_str(), F_OK) == 0) {
      // The link's target must be neither truncated nor appended to.
      EXPECT_EQ(ReadFile(dir.File("victim")), "keep") << c.name;
    }
  }
  EXPECT_TRUE(LogCapture::Contains("KOLMTRACE: Failed to open trace file"));
}

TEST(TraceWriterFileTest, CreateRefusesUnusableArguments) {
  struct Case {
    unsigned queueMiB, maxFiles, maxFileSize;
    const char* base;
    bool created;
  };
  const Case cases[] = {
      {8, 4, 1 << 20, "/tmp/kolm-unused", true},
      {0, 4, 1 << 20, "/tmp/kolm-unused", false},
      {8, 0, 1 << 20, "/tmp/kolm-unused", false},
      {8, 4, static_cast<unsigned>(KOLMTraceRecordHeaderSize), "/tmp/kolm-unused", false},
      {8, 4, 1 << 20, "", false},
      {8, 4, 1 << 20, nullptr, false},
  };
  for (const Case& c : cases) {
    KOLMTraceWriter* writer = TraceLogThread_Create(c.queueMiB, c.maxFiles, c.maxFileSize, c.base);
    // A file limit equal to the header size is refused, since it leaves no room for a payload. The
    // refused cases also pass a null writer to TraceLogThread_Destroy, which has to accept it.
    EXPECT_EQ(writer != nullptr, c.created)
        << c.queueMiB << " " << c.maxFiles << " " << c.maxFileSize;
    TraceLogThread_Destroy(writer);  // never started: nothing was opened
  }
  EXPECT_NE(access("/tmp/kolm-unused.trc", F_OK), 0);
}

}  // namespace
