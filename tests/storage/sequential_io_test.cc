// The byte streams: memory and stream readers, the copy loop, and the
// windowed chunk reader and writer, on an in-memory chunk that records every
// transfer and on a real sub-chunk of a laid-out store.
#include "kolm/storage/sequential_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kolm/runtime/fiber_aio.h"
#include "kolm/storage/chunk.h"
#include "tests/storage/backend_fixture.h"
#include "tests/storage/store_layout.h"

namespace {

using KOLMSequentialReaderWriterNS::BufReader;
using KOLMSequentialReaderWriterNS::KOLMReaderWriterCopy;
using KOLMSequentialReaderWriterNS::SequentialReader;
using KOLMSequentialReaderWriterNS::SequentialWriter;
using KOLMSequentialReaderWriterNS::SystemReader;
using KOLMSequentialReaderWriterNS::Writer;

// WriterFlushesWholeUnitsOfItsChunkKind gives the writer each of these identities, because the
// size of its flushes depends on the identity and not on the block size alone.
constexpr KOLMChunkIdentity kPLog = KOLMPLogIdentity;
constexpr KOLMChunkIdentity kLLog = KOLMLLogIdentity;
constexpr KOLMChunkIdentity kDataPayload = {KOLMChunkCategory_Concat,
                                            KOLMConcatChunkType_DataPayload};

// A chunk over memory that records each transfer and can fail the next one.
class MemChunk : public KOLMChunk {
 public:
  // One ReadWrite call as it was asked for, whether or not it succeeded.
  struct Op {
    uint64_t offset;
    uint64_t length;
    bool write;
  };

  MemChunk(KOLMServer* server, KOLMChunkIdentity identity, uint64_t size, uint8_t fill = 0)
      : bytes(size, fill) {
    server_ = server;
    identity_ = identity;
  }

  // Hands the range back unchanged with a null raw chunk. The contents live in this object, so
  // ReadWrite serves them directly and needs no mapping.
  TSK_ReturnStatus Map(uint64_t offset, uint64_t length, KOLMRawChunk** raw, uint64_t* rawOffset,
                       uint64_t* rawLength) override {
    *raw = nullptr;
    *rawOffset = offset;
    *rawLength = length;
    return TSK_OK;
  }
  TSK_ReturnStatus ReadWrite(uint64_t offset, uint64_t length, bool write, void* buffer) override {
    // Recorded before the outcome is known, so failed and out-of-range transfers count too.
    // FailedFlushKeepsTheWindowForARetry relies on this when it expects three writes of which one
    // landed.
    ops.push_back({offset, length, write});
    // The failure is used up before it is returned, so the next transfer works again without a
    // reset by the test. No bytes move in the failing call.
    if (failNext != TSK_OK) {
      const TSK_ReturnStatus status = failNext;
      failNext = TSK_OK;
      return status;
    }
    // A transfer that runs past the end is refused whole; nothing is copied for the part that
    // would fit.
    if (offset + length > bytes.size()) {
      return TSK_BAD_PARAM;
    }
    if (write) {
      memcpy(bytes.data() + offset, buffer, length);
    } else {
      memcpy(buffer, bytes.data() + offset, length);
    }
    return TSK_OK;
  }

  size_t Count(bool write) const {
    size_t n = 0;
    for (const Op& op : ops) {
      n += op.write == write ? 1 : 0;
    }
    return n;
  }
  // Returns null if no write was recorded. The pointer goes into ops, so a later ReadWrite may
  // invalidate it.
  const Op* LastWrite() const {
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
      if (it->write) {
        return &*it;
      }
    }
    return nullptr;
  }

  std::vector<uint8_t> bytes;
  std::vector<Op> ops;
  TSK_ReturnStatus failNext = TSK_OK;
};

// Records the sizes it is given; answers `status` (placing `partial` bytes)
// from the write numbered `failAt` on.
class RecordingWriter : public Writer {
 public:
  TSK_ReturnStatus Write(const void* data, uint64_t length, uint64_t* bytesWritten) override {
    // The size goes in before the test against failAt, which makes failAt a zero-based index: with
    // failAt 1 the first write gives 1 > 1, false, and passes, while the second gives 2 > 1 and
    // fails. SIZE_MAX never fails.
    sizes.push_back(length);
    if (sizes.size() > failAt) {
      *bytesWritten = partial;
      return status;
    }
    const auto* in = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), in, in + length);
    *bytesWritten = length;
    return TSK_OK;
  }

  std::vector<uint64_t> sizes;
  std::vector<uint8_t> bytes;
  size_t failAt = SIZE_MAX;
  TSK_ReturnStatus status = TSK_OK;
  uint64_t partial = 0;
};

// Neighbouring bytes differ by 7 modulo 256, so seed 1 gives 1, 8, 15. As 7 is odd, the sequence
// repeats only after 256 bytes, and a copy shifted by less than that does not compare equal.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    v[i] = static_cast<uint8_t>(seed + i * 7);
  }
  return v;
}

// A read that is met in full is TSK_OK even when it takes the last byte: 10 of 10 succeeds, and
// only the next read gets TSK_RETRY with 0. Asking for 16 gives TSK_RETRY together with the 10
// bytes there were, so callers must use the count on a retry as well. A read of length 0 succeeds
// even at the end.
TEST(BufReaderTest, EndOfDataIsRetryWithShortCount) {
  struct Case {
    std::vector<uint64_t> reads;  // lengths, in order, on one 10-byte reader
    std::vector<TSK_ReturnStatus> want;
    std::vector<uint64_t> wantCounts;
  };
  const Case cases[] = {
      {{10, 4}, {TSK_OK, TSK_RETRY}, {10, 0}},
      {{16}, {TSK_RETRY}, {10}},
      {{3, 3, 3, 3}, {TSK_OK, TSK_OK, TSK_OK, TSK_RETRY}, {3, 3, 3, 1}},
      {{0, 10, 0}, {TSK_OK, TSK_OK, TSK_OK}, {0, 10, 0}},
  };
  const std::vector<uint8_t> src = Pattern(10, 1);
  for (const Case& c : cases) {
    BufReader reader(src.data(), src.size());
    std::vector<uint8_t> got;
    for (size_t i = 0; i < c.reads.size(); i++) {
      SCOPED_TRACE(i);
      // One spare byte keeps the buffer non-empty for the reads of length 0.
      std::vector<uint8_t> buf(c.reads[i] + 1);
      // No case expects 99, so a count that Read left unset shows up.
      uint64_t n = 99;
      EXPECT_EQ(reader.Read(buf.data(), c.reads[i], &n), c.want[i]);
      EXPECT_EQ(n, c.wantCounts[i]);
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    // The pieces joined together must be a prefix of the source, which catches a reader that skips
    // or repeats bytes between calls.
    EXPECT_EQ(got, std::vector<uint8_t>(src.begin(), src.begin() + got.size()));
  }
  BufReader reader(src.data(), src.size());
  uint8_t buf[4];
  EXPECT_EQ(reader.Read(buf, 4, nullptr), TSK_OK);  // the count is optional
}

TEST(SystemReaderTest, EndOfFileAndStreamErrors) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  const std::vector<uint8_t> src = Pattern(10, 3);
  ASSERT_EQ(fwrite(src.data(), 1, src.size(), f), src.size());
  // Besides going back to the start, this is the repositioning that C requires between writing and
  // reading on one stream.
  rewind(f);
  SystemReader reader(f);
  std::vector<uint8_t> buf(16);
  uint64_t n = 0;
  EXPECT_EQ(reader.Read(buf.data(), 6, &n), TSK_OK);
  EXPECT_EQ(n, 6u);
  // Four bytes are left after the first six, so asking for ten is a short read: TSK_RETRY with a
  // count of 4, as with BufReader.
  EXPECT_EQ(reader.Read(buf.data() + 6, 10, &n), TSK_RETRY);
  EXPECT_EQ(n, 4u);
  buf.resize(10);
  EXPECT_EQ(buf, src);
  fclose(f);

  // A stream open for writing only fails every read.
  TempDir dir;
  FILE* w = fopen((dir.path() + "/w").c_str(), "w");
  ASSERT_NE(w, nullptr);
  SystemReader bad(w);
  EXPECT_EQ(bad.Read(buf.data(), 4, &n), KOLMWrapErrno(EBADF));
  // The count held 4 from the last good read, so 0 shows that the failing read sets it.
  EXPECT_EQ(n, 0u);
  fclose(w);
}

TEST(ReaderWriterCopyTest, CopiesInPiecesAndStopsAtTheFirstWriterFailure) {
  struct Case {
    const char* name;
    size_t failAt;
    TSK_ReturnStatus failStatus;
    uint64_t partial;
    TSK_ReturnStatus want;
    uint64_t wantTotal;
    std::vector<uint64_t> wantSizes;
  };
  // The copy moves pieces of at most 65536 bytes, and 150000 = 65536 + 65536 + 18928. The reader's
  // TSK_RETRY on the short last piece is the normal end and becomes TSK_OK. If the second write
  // answers TSK_RETRY with 100 bytes placed, they count: 65536 + 100 = 65636. After an error the
  // partial count is ignored and the total stays 65536. In both failing cases no third write
  // follows.
  const Case cases[] = {
      {"whole", SIZE_MAX, TSK_OK, 0, TSK_OK, 150000, {65536, 65536, 18928}},
      {"retry counts", 1, TSK_RETRY, 100, TSK_RETRY, 65636, {65536, 65536}},
      {"error does not", 1, TSK_IO_ERROR, 100, TSK_IO_ERROR, 65536, {65536, 65536}},
  };
  const std::vector<uint8_t> src = Pattern(150000, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufReader reader(src.data(), src.size());
    RecordingWriter writer;
    writer.failAt = c.failAt;
    writer.status = c.failStatus;
    writer.partial = c.partial;
    uint64_t total = 0;
    EXPECT_EQ(KOLMReaderWriterCopy(&writer, &reader, &total), c.want);
    EXPECT_EQ(total, c.wantTotal);
    EXPECT_EQ(writer.sizes, c.wantSizes);
    // After a failure the writer holds just the first piece, so the contents are compared only for
    // a complete copy.
    if (c.want == TSK_OK) {
      EXPECT_EQ(writer.bytes, src);
    }
  }
}

class SequentialIOTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    server_ = MakeServer(false);
  }
  KOLMServer* server_ = nullptr;
};

// The cases share one reader and run in order, so wantLoads depends on the window that the
// previous case left loaded. Reordering them changes the expected numbers.
TEST_F(SequentialIOTest, ReaderLoadsWholeWindowsUpToTheLimit) {
  OnFiber([&] {
    const uint64_t bs = 8192;
    const uint64_t window = 8 * bs;
    MemChunk chunk(server_, kPLog, 3 * window);
    chunk.bytes = Pattern(chunk.bytes.size(), 9);
    // This is 131172, which lies 100 bytes into the third window.
    const uint64_t limit = 2 * window + 100;  // ends inside a block
    SequentialReader reader;
    reader.Init(&chunk, limit);
    EXPECT_EQ(reader.GetBlockSize(), bs);

    struct Case {
      const char* name;
      uint64_t offset;
      uint64_t length;
      TSK_ReturnStatus want;
      uint64_t wantCount;
      uint64_t wantLoads;  // loads this read adds
    };
    // The boundary case takes 50 bytes from the loaded window and loads the second for the other
    // 50. The read at 2 * window - 10 takes 10 bytes from the second window and 100 from the
    // third, where the limit stops it: 110 bytes, one load and TSK_RETRY. Reads that start at or
    // after the limit load nothing, even when the limit's own block is already in the buffer.
    const Case cases[] = {
        {"at the limit", limit, 10, TSK_RETRY, 0, 0},
        {"past the limit", limit + 2 * bs, 10, TSK_RETRY, 0, 0},
        {"first window", 100, 200, TSK_OK, 200, 1},
        {"inside the loaded window", 5000, 3000, TSK_OK, 3000, 0},
        {"across a window boundary", window - 50, 100, TSK_OK, 100, 1},
        {"into the limit", 2 * window - 10, 200, TSK_RETRY, 110, 1},
        {"after the limit in its block", limit + 10, 5, TSK_RETRY, 0, 0},
        {"nothing", 3, 0, TSK_OK, 0, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<uint8_t> buf(c.length + 1, 0xee);
      const uint64_t loads = reader.GetNumLoads();
      uint64_t n = 99;
      EXPECT_EQ(reader.Read(buf.data(), c.length, c.offset, &n), c.want);
      EXPECT_EQ(n, c.wantCount);
      EXPECT_EQ(reader.GetNumLoads() - loads, c.wantLoads);
      EXPECT_EQ(
          std::vector<uint8_t>(buf.begin(), buf.begin() + n),
          std::vector<uint8_t>(chunk.bytes.begin() + c.offset, chunk.bytes.begin() + c.offset + n));
    }
    // The last load must be cut at the limit itself, not rounded up to the end of the block that
    // holds it.
    for (const MemChunk::Op& op : chunk.ops) {
      EXPECT_FALSE(op.write);
      EXPECT_LE(op.offset + op.length, limit);
    }

    // A failed load is returned and its bytes are never served.
    SequentialReader failing;
    failing.Init(&chunk, limit);
    chunk.failNext = TSK_IO_ERROR;
    uint8_t buf[16];
    uint64_t n = 99;
    EXPECT_EQ(failing.Read(buf, 16, 0, &n), TSK_IO_ERROR);
    EXPECT_EQ(n, 0u);
    // The same request has to go to the chunk again. Had the failed load marked its window as
    // present, this read would return whatever the buffer held.
    EXPECT_EQ(failing.Read(buf, 16, 0, &n), TSK_OK);
    EXPECT_EQ(0, memcmp(buf, chunk.bytes.data(), 16));
  });
}

// Each case buffers 100 bytes, and the flush rounds them up to one unit. For the LLog the unit is
// 4096 although its block is 8192, so flush size and block size are checked separately.
TEST_F(SequentialIOTest, WriterFlushesWholeUnitsOfItsChunkKind) {
  struct Case {
    const char* name;
    KOLMChunkIdentity identity;
    uint64_t blockSize;
    uint64_t wantFlushBytes;
  };
  const Case cases[] = {
      {"PLog: a metadata block", kPLog, 8192, 8192},
      {"LLog: 4096", kLLog, 8192, 4096},
      {"DataPayload: a data block", kDataPayload, 4096, 4096},
  };
  OnFiber([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      MemChunk chunk(server_, c.identity, 16 * c.blockSize);
      SequentialWriter writer;
      writer.Init(&chunk, chunk.bytes.size());
      EXPECT_EQ(writer.GetBlockSize(), c.blockSize);
      const std::vector<uint8_t> data = Pattern(100, 1);
      uint64_t n = 0;
      EXPECT_EQ(writer.Write(data.data(), data.size(), 0, &n), TSK_OK);
      EXPECT_EQ(n, 100u);
      EXPECT_EQ(chunk.Count(true), 0u);  // buffered
      EXPECT_EQ(writer.Flush(), TSK_OK);
      // The first flush left nothing pending, so this one must succeed without a transfer; the
      // count of one write below depends on it.
      EXPECT_EQ(writer.Flush(), TSK_OK);
      // This has to stop the case on failure, since LastWrite may be null and is dereferenced
      // next.
      ASSERT_EQ(chunk.Count(true), 1u);
      EXPECT_EQ(chunk.LastWrite()->offset, 0u);
      EXPECT_EQ(chunk.LastWrite()->length, c.wantFlushBytes);
      EXPECT_EQ(writer.GetNumFlushes(), 1u);
      EXPECT_EQ(0, memcmp(chunk.bytes.data(), data.data(), data.size()));
    }
  });
}

TEST_F(SequentialIOTest, WriterStopsAtTheLimit) {
  struct Case {
    const char* name;
    uint64_t limit;
    uint64_t offset;
    uint64_t length;
    TSK_ReturnStatus want;
    uint64_t wantCount;
  };
  // A write is cut at the limit and reports what it took: 0x90000 - 0x8e000 = 8192 of 16384 bytes,
  // or 100 - 50 = 50 when the limit lies inside a block. Length 0 succeeds at the limit, where a
  // single byte would get TSK_RETRY.
  const Case cases[] = {
      {"runs into the limit", 0x90000, 0x8e000, 16384, TSK_RETRY, 8192},
      {"nothing at the limit", 0x90000, 0x90000, 0, TSK_OK, 0},
      {"at the limit", 0x90000, 0x90000, 16384, TSK_RETRY, 0},
      {"limit 0", 0, 0, 1, TSK_RETRY, 0},
      {"up to a limit inside a block", 0x8e000 + 100, 0x8e000 + 50, 100, TSK_RETRY, 50},
      {"past a limit inside a block", 0x8e000 + 100, 0x8e000 + 110, 10, TSK_RETRY, 0},
      {"eight blocks in one window", 0x90000, 0, 0x10000, TSK_OK, 0x10000},
  };
  OnFiber([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      MemChunk chunk(server_, kPLog, 0x90000);
      SequentialWriter writer;
      writer.Init(&chunk, c.limit);
      const std::vector<uint8_t> data = Pattern(c.length, 2);
      uint64_t n = 99;
      EXPECT_EQ(writer.Write(data.data(), c.length, c.offset, &n), c.want);
      EXPECT_EQ(n, c.wantCount);
      EXPECT_EQ(writer.Flush(), TSK_OK);
      // Each accepted range lies inside one window of 0x10000 bytes, so one flush covers it. Cases
      // that accept nothing write nothing.
      EXPECT_LE(chunk.Count(true), 1u);
      // Only the first n bytes were accepted, so only they are looked for in the chunk.
      EXPECT_TRUE(std::equal(data.begin(), data.begin() + n, chunk.bytes.begin() + c.offset));
    }
  });
}

TEST_F(SequentialIOTest, FailedFlushKeepsTheWindowForARetry) {
  OnFiber([&] {
    MemChunk chunk(server_, kPLog, 0x40000);
    SequentialWriter writer;
    writer.Init(&chunk, chunk.bytes.size());
    // A whole block, so that the flushes read nothing back.
    const std::vector<uint8_t> data = Pattern(8192, 4);
    ASSERT_EQ(writer.Write(data.data(), data.size(), 0, nullptr), TSK_OK);
    // failNext strikes whichever transfer comes next, read or write, so it reaches the flush's
    // write only because no read precedes it.
    chunk.failNext = TSK_IO_ERROR;
    EXPECT_EQ(writer.Flush(), TSK_IO_ERROR);
    // Moving the window needs the flush too.
    uint64_t n = 99;
    chunk.failNext = TSK_IO_ERROR;
    // Offset 0x20000 belongs to another window, so the writer must first flush the one at 0. When
    // that fails it keeps the old window and takes none of the new bytes, hence the count of 0.
    EXPECT_EQ(writer.Write(data.data(), 10, 0x20000, &n), TSK_IO_ERROR);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(writer.Flush(), TSK_OK);
    EXPECT_EQ(0, memcmp(chunk.bytes.data(), data.data(), data.size()));
    // The window is on the chunk by now, so this flush must not add a fourth write.
    EXPECT_EQ(writer.Flush(), TSK_OK);
    EXPECT_EQ(chunk.Count(true), 3u);  // two failed, one landed
  });
}

// The writer puts only its caller's bytes into the chunk: not the stale
// buffer of an earlier window, not past the highest byte written, not in
// gaps between writes, and not below a later write at a lower offset.
TEST_F(SequentialIOTest, WriterWritesOnlyItsCallersBytes) {
  struct Piece {
    uint64_t offset;
    uint64_t length;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;  // written in order, after one earlier full window
  };
  const uint64_t window = 8 * 8192;
  // In the gap case the bytes from window + 110 to window + 30000 must keep the chunk's contents,
  // though both pieces sit in one window. In the edge case the write ends exactly at window +
  // 8192, so the following unit must stay untouched.
  const Case cases[] = {
      {"middle of a fresh window", {{window + 10000, 50}}},
      {"two pieces with a gap", {{window + 100, 10}, {window + 30000, 10}}},
      {"lower offset after higher", {{window + 20000, 10}, {window + 5000, 10}}},
      {"ends on a unit edge", {{window + 8192 - 20, 20}}},
  };
  OnFiber([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The fill 0x5a differs from the 0xa5 of the earlier window, so bytes leaked from the buffer
      // can be told from bytes left alone.
      MemChunk chunk(server_, kPLog, 4 * window, 0x5a);
      SequentialWriter writer;
      writer.Init(&chunk, chunk.bytes.size());
      // Fill the buffer with another window's bytes first.
      const std::vector<uint8_t> old(window, 0xa5);
      ASSERT_EQ(writer.Write(old.data(), old.size(), 0, nullptr), TSK_OK);
      std::vector<uint8_t> want = chunk.bytes;
      // The first window may still be only in the writer's buffer at this point, so its expected
      // bytes are put in by hand.
      memcpy(want.data(), old.data(), old.size());
      uint8_t seed = 1;
      for (const Piece& p : c.pieces) {
        const std::vector<uint8_t> data = Pattern(p.length, seed++);
        ASSERT_EQ(writer.Write(data.data(), p.length, p.offset, nullptr), TSK_OK);
        memcpy(want.data() + p.offset, data.data(), p.length);
      }
      ASSERT_EQ(writer.Flush(), TSK_OK);
      EXPECT_TRUE(chunk.bytes == want);
    }
  });
}

TEST_F(SequentialIOTest, WriterLeavesTheBytesAroundItsWriteOnDisk) {
  StoreLayout layout;
  OnFiber([&] { ASSERT_EQ(LayOutStore(server_, StoreLayoutOptions(), &layout), TSK_OK); });
  const KOLMExtent plog = layout.subChunks[KOLMSubChunkType_PLog];
  ASSERT_GT(plog.length, 0u);
  const std::vector<uint8_t> pattern = Pattern(plog.length, 0x33);
  // The pattern goes straight into the object's file, past the chunk layer, so the bytes around
  // the write are known without trusting the code under test.
  PwriteObject(server_, layout.plogObject, plog.offset, pattern);
  // The odd 123 keeps the write off a block edge, so the flush has to preserve bytes on both sides
  // of it.
  const uint64_t at = plog.length / 2 + 123;  // inside a block of the window
  const std::vector<uint8_t> data(40, 0xff);
  OnFiber([&] {
    KOLMChunk* chunk = nullptr;
    ASSERT_EQ(KOLMFindChunk(nullptr, server_, server_->GetUUID(), KOLMChunkCategory_Sub,
                            KOLMSubChunkType_PLog, &chunk),
              TSK_OK);
    SequentialWriter writer;
    writer.Init(chunk, plog.length);
    uint64_t n = 0;
    ASSERT_EQ(writer.Write(data.data(), data.size(), at, &n), TSK_OK);
    EXPECT_EQ(n, data.size());
    ASSERT_EQ(writer.Flush(), TSK_OK);

    // And it reads back through the reader.
    SequentialReader reader;
    reader.Init(chunk, plog.length);
    std::vector<uint8_t> got(data.size());
    ASSERT_EQ(reader.Read(got.data(), got.size(), at, &n), TSK_OK);
    EXPECT_EQ(got, data);
  });
  std::vector<uint8_t> want = pattern;
  memcpy(want.data() + at, data.data(), data.size());
  // Reading the file directly checks the whole PLog on disk, independently of SequentialReader.
  EXPECT_TRUE(PreadObject(server_, layout.plogObject, plog.offset, plog.length) == want);
}

}  // namespace
