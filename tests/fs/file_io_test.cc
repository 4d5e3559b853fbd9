// Reads and writes of file data in every reference mode, with the data cache
// on and off: writes against a byte model (across the embedding threshold and
// block ends, unaligned buffers, holes, preallocation, reads at and past the
// end), guest-memory descriptors on a memfd, unmap with its limit, clone with
// copy-on-write on both sides, extents past the size freed and the old bytes a
// cut left in its last block zeroed before growth,
// access times, concurrent writers' merged stats, range validation, the
// next-snapshot-id object and symbolic-link targets.
#include <algorithm>
#include <string>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/fs/fs_context.h"
#include "kolm/runtime/city_hash.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/obj_handle.h"
#include "kolm/runtime/zc_mem.h"
#include "tests/fs/file_fixture.h"
#include "tests/runtime/guest_memory.h"

namespace {

using Session = KOLMLogical::Session;
using Entry = KOLMFSNodeCache::Entry;

class FileIOTest : public FileModeTest {
 protected:
  std::vector<uint64_t> SharedBlocks(uint64_t obj);
};
INSTANTIATE_TEST_SUITE_P(Modes, FileIOTest, kAllFileModes, FileModeName);

class FileIOFixedTest : public FileTest {};

// The file blocks of a listing.
std::vector<uint64_t> Blocks(const std::vector<KOLMFileSysExt>& exts) {
  std::vector<uint64_t> blocks;
  for (const KOLMFileSysExt& e : exts) {
    for (uint64_t b = 0; b < e.length(); b++) {
      blocks.push_back(e.fileBlk + b);
    }
  }
  return blocks;
}

// Through the page cache a write's data goes unsynced and its session owes the data's hash to
// its record, which the commit syncs with the data; with syncWrites off nothing is owed.
class FileIOPageCacheTest : public FSTest {};

TEST_F(FileIOPageCacheTest, TheCommitSyncsTheDataObjectsAWriteLeftUnsynced) {
  uint64_t f = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "f", KOLM_OBJ_FILE, 0644, &f), TSK_OK);
  for (const bool syncWrites : {true, false}) {
    SCOPED_TRACE(syncWrites ? "syncWrites on" : "syncWrites off");
    server()->param_.syncWrites = syncWrites;
    const std::string data(8192, syncWrites ? 'a' : 'b');
    KOLMObjHandleStruct* h = nullptr;
    uint64_t syncsBefore = 0;
    ASSERT_EQ(InSession([&](Session* s) {
                KOLMFileIOInfo io;
                io.offset = 4096;
                io.length = data.size();
                io.buffer = const_cast<char*>(data.data());
                const TSK_ReturnStatus st = KOLMWriteWithTxn(server(), s, f, &io, 0, false, nullptr);
                EXPECT_TRUE(s->unsyncedData.empty());
                EXPECT_EQ(s->dataChecks.size(), syncWrites ? 1u : 0u);
                if (!s->dataChecks.empty()) {
                  const KOLMDataCheck& c = s->dataChecks[0];
                  EXPECT_EQ(c.length, data.size());
                  EXPECT_EQ(c.hash, CityHash64(data.data(), data.size()));
                  h = c.handle;
                  syncsBefore = h->syncsFinished;
                }
                return st;
              }),
              TSK_OK);
    if (syncWrites) {
      ASSERT_NE(h, nullptr);
      EXPECT_GT(h->syncsFinished, syncsBefore);
    }
    std::string got(data.size(), 0);
    KOLMFileIOInfo io;
    io.offset = 4096;
    io.length = got.size();
    io.buffer = got.data();
    uint64_t n = 0;
    ASSERT_EQ(InSession([&](Session* s) { return KOLMReadWithTxn(server(), s, f, &io, &n); }),
              TSK_OK);
    EXPECT_EQ(n, got.size());
    EXPECT_EQ(got, data);
  }
  server()->param_.syncWrites = true;
}

TEST_P(FileIOTest, WritesAndReadsFollowTheModel) {
  struct Case {
    uint64_t offset;
    uint64_t length;
    size_t misalign;
    bool preallocate;
  };
  const Case cases[] = {
      {0, 50, 0, false},                 // embedded
      {390, 10, 3, false},               // still embedded
      {400, 10, 1, false},               // to extents across 408
      {4090, 20, 0, false},              // across a block end
      {8192, 3 * 4096, 0, false},        // whole blocks
      {8192 + 100, 4096, 7, false},      // unaligned over two blocks
      {40 * 4096, 10, 0, false},         // past the end: a hole before it
      {20 * 4096, 8 * 4096, 0, true},    // preallocated inside the hole
      {22 * 4096 + 5, 100, 0, false},    // into the preallocated range
      {3 * 4096, 300 * 4096, 5, false},  // several windows, over all of it
      {1000, 5, 0, false},
  };
  const uint64_t f = NewFile("f");
  for (const Case& c : cases) {
    SCOPED_TRACE("at " + std::to_string(c.offset) + " len " + std::to_string(c.length) +
                 (c.preallocate ? " preallocated" : ""));
    if (c.preallocate) {
      ASSERT_EQ(Preallocate(f, c.offset, c.length), TSK_OK);
    } else {
      ASSERT_EQ(
          Write(f, c.offset, Pattern(c.length, static_cast<uint32_t>(c.offset)), 0, c.misalign),
          TSK_OK);
    }
    const std::string& m = model_[f];
    EXPECT_EQ(StatOf(f).size, m.size());
    EXPECT_TRUE(ReadAll(f) == m);
    EXPECT_TRUE(ReadAll(f, 9) == m) << "through an unaligned buffer";
  }
  // At the end nothing, across it what there is.
  const std::string& m = model_[f];
  EXPECT_EQ(Read(f, m.size(), 100), "");
  EXPECT_EQ(Read(f, m.size() + 5000, 100), "");
  EXPECT_TRUE(Read(f, m.size() - 30, 100) == m.substr(m.size() - 30));
  EXPECT_TRUE(Read(f, 4000, 5000, 1) == m.substr(4000, 5000));
}

TEST_P(FileIOTest, HolesAndPreallocatedRangesReadZeros) {
  const uint64_t f = NewFile("f");
  ASSERT_EQ(Write(f, 12 * kBlk, Pattern(kBlk, 1)), TSK_OK);
  ASSERT_EQ(Preallocate(f, 4 * kBlk + 100, 3 * kBlk), TSK_OK);  // blocks 4 to 7
  EXPECT_EQ(Read(f, 0, 12 * kBlk), std::string(12 * kBlk, '\0'));
  std::vector<uint64_t> unwritten;
  for (const KOLMFileSysExt& e : Extents(f)) {
    if ((e.lenAndFlags & KOLM_FSEXT_UNWRITTEN) != 0) {
      for (uint64_t b = 0; b < e.length(); b++) {
        unwritten.push_back(e.fileBlk + b);
      }
    }
  }
  EXPECT_EQ(unwritten, (std::vector<uint64_t>{4, 5, 6, 7}));
  EXPECT_EQ(StatOf(f).blocks, 5u);

  // Preallocation keeps what is written; a write into the range stores its data.
  ASSERT_EQ(Preallocate(f, 12 * kBlk, kBlk), TSK_OK);
  ASSERT_EQ(Write(f, 5 * kBlk + 10, Pattern(20, 2)), TSK_OK);
  ASSERT_EQ(Write(f, 6 * kBlk, Pattern(kBlk, 3)), TSK_OK);
  EXPECT_TRUE(ReadAll(f) == model_[f]);
  EXPECT_EQ(StatOf(f).blocks, 5u);
  unwritten.clear();
  for (const KOLMFileSysExt& e : Extents(f)) {
    if ((e.lenAndFlags & KOLM_FSEXT_UNWRITTEN) != 0) {
      for (uint64_t b = 0; b < e.length(); b++) {
        unwritten.push_back(e.fileBlk + b);
      }
    }
  }
  EXPECT_EQ(unwritten, (std::vector<uint64_t>{4, 7}));

  // The flag with a buffer still writes it.
  std::string data = Pattern(100, 9);
  KOLMFileIOInfo io;
  io.offset = 8 * kBlk;
  io.length = data.size();
  io.buffer = data.data();
  ASSERT_EQ(WriteIO(f, &io, true), TSK_OK);
  ModelWrite(f, 8 * kBlk, data);
  EXPECT_TRUE(ReadAll(f) == model_[f]);
}

TEST_P(FileIOTest, GuestMemoryDescriptorsMoveTheSameBytes) {
  struct Case {
    uint64_t offset;
    uint64_t length;
    uint64_t elemOffset;
  };
  const Case cases[] = {
      {0, 100, 0},                // embedded
      {0, 8 * 4096, 0},           // aligned blocks
      {4096, 5 * 4096, 4096},     // from the second element
      {300, 6 * 4096 + 77, 0},    // unaligned file range
      {2 * 4096, 4 * 4096, 123},  // unaligned guest memory
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE("at " + std::to_string(c.offset) + " len " + std::to_string(c.length) +
                 " element offset " + std::to_string(c.elemOffset));
    const uint64_t f = NewFile("f" + std::to_string(seed));
    KOLMTestGuestMemory in(12);
    const std::string data = Pattern(c.length, seed++);
    in.Put(c.elemOffset, data);
    KOLMFileIOInfo io = in.IO(c.offset, c.length, c.elemOffset);
    ASSERT_EQ(WriteIO(f, &io), TSK_OK);
    ModelWrite(f, c.offset, data);
    EXPECT_TRUE(ReadAll(f) == model_[f]);

    KOLMTestGuestMemory out(12);
    KOLMFileIOInfo rio = out.IO(c.offset, c.length, c.elemOffset);
    uint64_t n = 0;
    ASSERT_EQ(InSession([&](Session* s) { return KOLMReadWithTxn(server(), s, f, &rio, &n); }),
              TSK_OK);
    EXPECT_EQ(n, c.length);
    EXPECT_TRUE(out.Get(c.elemOffset, c.length) == data);
  }
}

TEST_P(FileIOTest, UnmapZeroesPartsAndFreesWholeBlocks) {
  struct Case {
    uint64_t size;
    uint64_t offset, length;
    TSK_ReturnStatus status;
    uint64_t blocksAfter;
  };
  const Case cases[] = {
      {20000, 100, 4900, TSK_OK, 5},          // inside blocks 0 and 1: zeroed, nothing freed
      {20000, 4096, 8192, TSK_OK, 3},         // blocks 1 and 2
      {20000, 5000, 15000, TSK_OK, 2},        // to the end: the last block goes whole
      {20000, 100, 19901, TSK_BAD_PARAM, 5},  // past the end
      {20000, 0, 20000, TSK_OK, 0},
      {20000, 19000, 0, TSK_OK, 5},
      {300, 10, 20, TSK_OK, 0},  // embedded
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("unmap " + std::to_string(c.offset) + "+" + std::to_string(c.length) + " of " +
                 std::to_string(c.size));
    const uint64_t f = NewFile("f" + std::to_string(n++));
    ASSERT_EQ(Write(f, 0, Pattern(c.size, 7)), TSK_OK);
    const int64_t snapBefore = SnapBlocks();
    const uint64_t blocksBefore = StatOf(f).blocks;
    EXPECT_EQ(InSession([&](Session* s) {
                return KOLMUnmap(server(), volume_, 0, s, f, c.offset, c.length);
              }),
              c.status);
    if (c.status == TSK_OK) {
      std::string& m = model_[f];
      std::fill(m.begin() + static_cast<long>(c.offset),
                m.begin() + static_cast<long>(c.offset + c.length), '\0');
    }
    const KOLMFileSysTreeValStat st = StatOf(f);
    EXPECT_EQ(st.size, c.size);
    EXPECT_EQ(st.blocks, c.blocksAfter);
    EXPECT_EQ(SnapBlocks(), snapBefore - static_cast<int64_t>(blocksBefore - c.blocksAfter));
    EXPECT_TRUE(ReadAll(f) == model_[f]);
  }
}

TEST_F(FileIOFixedTest, UnmapStopsAtTheExtentLimitAndFinishesOnTheNextCall) {
  const uint64_t kDefaultLimit = server()->param_.maxNumExtentsToUnmap;
  EXPECT_EQ(kDefaultLimit, 3576u);
  struct Case {
    uint64_t limit;
    uint64_t extents;  // one block each, with holes between
  };
  const Case cases[] = {{3, 5}, {kDefaultLimit, kDefaultLimit + 1}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.extents) + " extents, limit " + std::to_string(c.limit));
    server()->param_.maxNumExtentsToUnmap = c.limit;
    const uint64_t f = NewFile("f" + std::to_string(n++));
    const std::string block = Pattern(kBlk, 5);
    for (uint64_t first = 0; first < c.extents; first += 500) {
      ASSERT_EQ(InSession([&](Session* s) {
                  TSK_ReturnStatus st = TSK_OK;
                  for (uint64_t i = first; i < std::min(c.extents, first + 500) && st == TSK_OK;
                       i++) {
                    KOLMFileIOInfo io;
                    io.offset = 2 * i * kBlk;
                    io.length = kBlk;
                    io.buffer = const_cast<char*>(block.data());
                    st = KOLMWriteWithTxn(server(), s, f, &io, 0, false, nullptr);
                  }
                  return st;
                }),
                TSK_OK);
    }
    ASSERT_EQ(Extents(f).size(), c.extents);
    const uint64_t size = StatOf(f).size;
    struct Pass {
      TSK_ReturnStatus status;
      uint64_t blocksLeft;
    };
    const Pass passes[] = {{TSK_LIMIT_EXCEEDED, c.extents - c.limit}, {TSK_OK, 0}, {TSK_OK, 0}};
    for (const Pass& p : passes) {
      TSK_ReturnStatus got = TSK_OK;
      // The caller commits a pass stopped at the limit.
      EXPECT_EQ(InSession([&](Session* s) {
                  got = KOLMUnmap(server(), volume_, 0, s, f, 0, size);
                  return got == TSK_LIMIT_EXCEEDED ? TSK_OK : got;
                }),
                TSK_OK);
      EXPECT_EQ(got, p.status);
      EXPECT_EQ(StatOf(f).blocks, p.blocksLeft);
      EXPECT_EQ(SnapBlocks(), static_cast<int64_t>(p.blocksLeft));
    }
    EXPECT_EQ(StatOf(f).size, size);
    EXPECT_TRUE(ReadAll(f) == std::string(size, '\0'));
  }
  server()->param_.maxNumExtentsToUnmap = kDefaultLimit;
}

std::vector<uint64_t> FileIOTest::SharedBlocks(uint64_t obj) { return Blocks(Extents(obj, true)); }

TEST_P(FileIOTest, CloneSharesUntilEitherSideWrites) {
  const uint64_t small = NewFile("small");
  const uint64_t big = NewFile("big");
  ASSERT_EQ(Write(small, 0, Pattern(200, 1)), TSK_OK);
  ASSERT_EQ(Write(big, 0, Pattern(6 * kBlk + 300, 2)), TSK_OK);
  const int64_t snapBefore = SnapBlocks();

  struct Side {
    uint64_t src;
    std::string name;
  };
  for (const Side& side : {Side{small, "small-clone"}, Side{big, "big-clone"}}) {
    SCOPED_TRACE(side.name);
    const uint64_t dst = NewFile(side.name);
    ASSERT_EQ(InSession([&](Session* s) {
                return KOLMCloneFile(server(), volume_, 0, s, side.src, dst);
              }),
              TSK_OK);
    model_[dst] = model_[side.src];
    const KOLMFileSysTreeValStat ss = StatOf(side.src), ds = StatOf(dst);
    EXPECT_EQ(ds.size, ss.size);
    EXPECT_EQ(ds.blocks, ss.blocks);
    // An embedded file's record is copied as it is: no blocks, nothing to count.
    EXPECT_EQ(Embedded(dst), Embedded(side.src));
    EXPECT_TRUE(ReadAll(dst) == model_[dst]);
    const std::vector<KOLMFileSysExt> srcExts = Extents(side.src), dstExts = Extents(dst);
    ASSERT_EQ(srcExts.size(), dstExts.size());
    for (size_t i = 0; i < srcExts.size(); i++) {
      EXPECT_EQ(dstExts[i].fileBlk, srcExts[i].fileBlk);
      EXPECT_EQ(dstExts[i].blk, srcExts[i].blk);
      EXPECT_EQ(dstExts[i].lenAndFlags & KOLM_FSEXT_DIRTY, 0u) << "copied clean";
    }
    // Both sides see the blocks as shared: by their count, or by the bit in lite mode.
    EXPECT_EQ(SharedBlocks(side.src), Blocks(srcExts));
    EXPECT_EQ(SharedBlocks(dst), Blocks(dstExts));
  }
  const uint64_t bigClone = Lookup(KOLM_ROOT_OBJ_ID, "big-clone");
  const uint64_t smallClone = Lookup(KOLM_ROOT_OBJ_ID, "small-clone");
  EXPECT_EQ(SnapBlocks(), snapBefore + static_cast<int64_t>(StatOf(big).blocks));

  // Writes to either side leave the other's bytes as they were.
  ASSERT_EQ(Write(bigClone, 100, Pattern(50, 3)), TSK_OK);
  ASSERT_EQ(Write(big, 2 * kBlk, Pattern(2 * kBlk, 4)), TSK_OK);
  ASSERT_EQ(Write(big, 5 * kBlk + 7, Pattern(kBlk, 5)), TSK_OK);
  ASSERT_EQ(Write(bigClone, 5 * kBlk, Pattern(kBlk + 300, 6)), TSK_OK);
  ASSERT_EQ(Write(smallClone, 10, Pattern(30, 7)), TSK_OK);
  ASSERT_EQ(Write(small, 100, Pattern(300, 8)), TSK_OK);
  for (uint64_t f : {small, smallClone, big, bigClone}) {
    SCOPED_TRACE("object " + std::to_string(f));
    EXPECT_TRUE(ReadAll(f) == model_[f]);
  }
  if (!mode_.lite) {
    // What either side wrote is its own now; blocks 1 and 4 are still shared.
    EXPECT_EQ(SharedBlocks(big), (std::vector<uint64_t>{1, 4}));
    EXPECT_EQ(SharedBlocks(bigClone), (std::vector<uint64_t>{1, 4}));
  }
}

// Writes that start past every extent of the file (appends, sparse ones, unaligned ones,
// over several windows) take blocks of their own and leave a clone's shared blocks alone.
TEST_P(FileIOTest, WritesPastTheLastExtentTakeOnlyTheirOwnBlocks) {
  struct Case {
    uint64_t offset;
    uint64_t length;
    std::vector<uint64_t> blocks;  // the file's blocks after the write
  };
  std::vector<uint64_t> upTo3 = {0, 1, 2, 3};
  auto with = [&](std::vector<uint64_t> b, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; i++) {
      b.push_back(i);
    }
    return b;
  };
  const std::vector<uint64_t> b4 = with(upTo3, 4, 5);
  const std::vector<uint64_t> b9 = with(b4, 9, 11);
  const std::vector<uint64_t> b13 = with(b9, 12, 14);
  const std::vector<uint64_t> big = with(b13, 14, 14 + 300);
  const std::vector<uint64_t> b314 = with(big, 314, 315);
  const std::vector<uint64_t> tail = with(big, 314, 317);
  const uint64_t end = 314 * kBlk;
  const Case cases[] = {
      {4 * kBlk, kBlk, b4},                   // one aligned block at the end
      {9 * kBlk, 2 * kBlk, b9},               // past a gap
      {12 * kBlk + 100, kBlk, b13},           // unaligned, past the last block
      {14 * kBlk, 300 * kBlk, big},           // several windows
      {end, 700, b314},                       // a partial block at the end
      {end + 700, 2 * kBlk, tail},            // from the size on, inside its block
      {end + 2 * kBlk + 700, 10, tail},       // ends inside the last block
  };
  const uint64_t f = NewFile("f");
  ASSERT_EQ(Write(f, 0, Pattern(4 * kBlk, 1)), TSK_OK);
  const uint64_t g = NewFile("g");
  ASSERT_EQ(InSession([&](Session* s) { return KOLMCloneFile(server(), volume_, 0, s, f, g); }),
            TSK_OK);
  model_[g] = model_[f];
  uint32_t seed = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE("at " + std::to_string(c.offset) + " len " + std::to_string(c.length));
    ASSERT_EQ(Write(f, c.offset, Pattern(c.length, seed++)), TSK_OK);
    EXPECT_TRUE(ReadAll(f) == model_[f]);
    EXPECT_EQ(Blocks(Extents(f)), c.blocks);
    EXPECT_EQ(StatOf(f).blocks, c.blocks.size());
    EXPECT_TRUE(ReadAll(g) == model_[g]) << "the clone keeps its bytes";
    if (!mode_.lite) {
      EXPECT_EQ(SharedBlocks(f), upTo3);
    }
  }
  EXPECT_EQ(SnapBlocks(), static_cast<int64_t>(tail.size() + upTo3.size()));
  // Past the end of the last write the last block reads as zeros.
  const std::string& m = model_[f];
  EXPECT_EQ(m.size(), end + 2 * kBlk + 710);
  ASSERT_EQ(SetStatField(f, KOLMFileSysTreeValStat::kSizeOffset, end + 3 * kBlk), TSK_OK);
  EXPECT_TRUE(Read(f, m.size(), 3 * kBlk) == std::string(kBlk - 710, '\0'));
}

// A 9P stream's writes: 64 KiB frames less their header, so that every write but the first
// starts and ends inside a block and is patched into the blocks it touches: from the size
// on, over a clone's shared blocks and over the file's own.
TEST_P(FileIOTest, UnalignedWritesOfSeveralBlocksKeepTheBytesAroundThem) {
  constexpr uint64_t kPiece = 65536 - 24;
  const uint64_t f = NewFile("f");
  ASSERT_EQ(Write(f, 0, Pattern(3 * kBlk + 10, 1)), TSK_OK);
  const uint64_t g = NewFile("g");
  ASSERT_EQ(InSession([&](Session* s) { return KOLMCloneFile(server(), volume_, 0, s, f, g); }),
            TSK_OK);
  model_[g] = model_[f];
  struct Case {
    uint64_t offset;
    uint64_t length;
  };
  const Case cases[] = {
      {3 * kBlk + 10, kPiece},           // from the size on, inside its block
      {3 * kBlk + 10 + kPiece, kPiece},  // again, past every extent
      {100, kPiece},                     // over the clone's blocks and the new ones
      {kBlk, 2 * kBlk + 1},              // an aligned start, a partial end
      {5000, 7 * kBlk + 4000},           // over its own blocks
  };
  uint32_t seed = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE("at " + std::to_string(c.offset) + " len " + std::to_string(c.length));
    ASSERT_EQ(Write(f, c.offset, Pattern(c.length, seed++)), TSK_OK);
    const std::string& m = model_[f];
    EXPECT_TRUE(ReadAll(f) == m);
    EXPECT_EQ(StatOf(f).blocks, (m.size() + kBlk - 1) / kBlk);
    EXPECT_TRUE(ReadAll(g) == model_[g]) << "the clone keeps its bytes";
  }
  if (!mode_.lite) {
    EXPECT_TRUE(SharedBlocks(f).empty());
  }
}

TEST_F(FileIOFixedTest, CloneRefusesAnyTargetButAnEmptyRegularFile) {
  const uint64_t src = NewFile("src");
  const uint64_t full = NewFile("full");
  const uint64_t empty = NewFile("empty");
  uint64_t dir = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "d", KOLM_OBJ_DIR, 0755, &dir), TSK_OK);
  ASSERT_EQ(Write(src, 0, Pattern(5000, 1)), TSK_OK);
  ASSERT_EQ(Write(full, 0, "x"), TSK_OK);
  struct Case {
    uint64_t src, dst;
    TSK_ReturnStatus status;
  };
  const Case cases[] = {
      {src, src, TSK_BAD_PARAM},   {src, full, TSK_BAD_PARAM}, {src, dir, TSK_BAD_PARAM},
      {dir, empty, TSK_BAD_PARAM}, {src, empty, TSK_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.src) + " -> " + std::to_string(c.dst));
    EXPECT_EQ(
        InSession([&](Session* s) { return KOLMCloneFile(server(), volume_, 0, s, c.src, c.dst); }),
        c.status);
  }
  model_[empty] = model_[src];
  EXPECT_TRUE(ReadAll(empty) == model_[src]);
  EXPECT_EQ(ReadAll(full), "x");
}

TEST_F(FileIOFixedTest, GrowingFreesExtentsLeftPastTheSize) {
  // A truncation cut short: the size is down, the extents are still there.
  auto cutShort = [&](uint64_t obj, uint64_t size) {
    ASSERT_EQ(SetStatField(obj, KOLMFileSysTreeValStat::kSizeOffset, size), TSK_OK);
    model_[obj].resize(size);
  };
  const uint64_t f = NewFile("f");
  for (uint64_t b = 0; b < 8; b += 2) {  // four extents
    ASSERT_EQ(Write(f, b * kBlk, Pattern(kBlk, static_cast<uint32_t>(b + 1))), TSK_OK);
  }
  cutShort(f, kBlk);
  // One extent freed per session: the write commits each pass and goes on.
  server()->param_.maxNumExtentsToUnmap = 1;
  struct Case {
    uint64_t offset, length;
  };
  const Case cases[] = {{3 * kBlk + 5, 10}, {7 * kBlk, 2 * kBlk}};
  uint32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE("write at " + std::to_string(c.offset));
    ASSERT_EQ(Write(f, c.offset, Pattern(c.length, seed++)), TSK_OK);
    EXPECT_TRUE(ReadAll(f) == model_[f]) << "no stale bytes past the old size";
  }
  // Block 0 kept, 3 and 7 to 8 new.
  EXPECT_EQ(StatOf(f).blocks, 4u);
  EXPECT_EQ(SnapBlocks(), 4);

  // A clone into an empty file: its extents, within and past the source's size, go first.
  const uint64_t g = NewFile("g");
  for (uint64_t b = 0; b < 16; b += 3) {  // six extents, the last two past f's 9 blocks
    ASSERT_EQ(Write(g, b * kBlk, Pattern(kBlk, static_cast<uint32_t>(b + 40))), TSK_OK);
  }
  cutShort(g, 0);
  ASSERT_EQ(InSession([&](Session* s) { return KOLMCloneFile(server(), volume_, 0, s, f, g); }),
            TSK_OK);
  model_[g] = model_[f];
  EXPECT_TRUE(ReadAll(g) == model_[g]);
  EXPECT_EQ(StatOf(g).blocks, 4u);
  EXPECT_EQ(Blocks(Extents(g)), Blocks(Extents(f)));
  EXPECT_EQ(SnapBlocks(), 8);
}

// A cut writes no data block: it commits the smaller size and frees the whole blocks past
// it; the old bytes of its last block stay there, beyond the size (a hand-raised size in
// a cancelled session shows them). Whatever grows the file over them zeroes them first:
// a write past the end in that block or a later one, a preallocation, a larger size. A
// clone of the cut file shares that block, so the zeros go to a block of the grown side's
// own and the other side keeps its bytes.
TEST_P(FileIOTest, GrowingAfterACutShowsZerosWhereTheCutLeftOldBytes) {
  enum Kind { kWrite, kPreallocate, kSetSize };
  struct Case {
    const char* name;
    Kind kind;
    uint64_t offset;  // kSetSize: the new size
    uint64_t length;
  };
  const Case cases[] = {
      {"a write further in the last block", kWrite, kBlk + 300, 10},
      {"a write in a later block", kWrite, 3 * kBlk + 5, 10},
      {"an append at the size", kWrite, kBlk + 100, 50},
      {"a write from within the size", kWrite, kBlk + 50, 100},
      {"a preallocation past the size", kPreallocate, kBlk + 200, 100},
      {"a larger size in the last block", kSetSize, kBlk + 2000, 0},
      {"a larger size past it", kSetSize, 5 * kBlk, 0},
  };
  constexpr uint64_t kCut = kBlk + 100;
  const std::string old = Pattern(3 * kBlk, 11);
  auto setSize = [&](uint64_t f, uint64_t size) {
    P9ObjectAttr attr{};
    attr.size = size;
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = KOLMSetAttr(server(), volume_, 0, f, attr, KOLM_SETATTR_SIZE, false); });
    if (status == TSK_OK) {
      model_[f].resize(size, '\0');
    }
    return status;
  };
  // The file's bytes [kCut, 2 * kBlk) as a size raised in place, never committed, shows them.
  auto pastTheSize = [&](uint64_t f) {
    std::string got(kBlk - 100, '\0');
    EXPECT_EQ(InSession([&](Session* s) {
                Entry* node = nullptr;
                TSK_ReturnStatus st = s->FSGetExcl(f, &node, true);
                if (st == TSK_OK) {
                  KOLMStoreLE64(KOLMNodeStat(s, node)->bytes + KOLMFileSysTreeValStat::kSizeOffset,
                                2 * kBlk);
                  KOLMFileIOInfo io;
                  io.offset = kCut;
                  io.length = got.size();
                  io.buffer = got.data();
                  uint64_t n = 0;
                  st = KOLMReadWithTxn(server(), s, f, &io, &n);
                }
                return st == TSK_OK ? TSK_FAILURE : st;
              }),
              TSK_FAILURE);
    return got;
  };
  int n = 0;
  for (const bool cloned : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (cloned ? ", the cut file cloned" : ""));
      const uint64_t f = NewFile("g" + std::to_string(n++));
      ASSERT_EQ(Write(f, 0, old), TSK_OK);
      ASSERT_EQ(setSize(f, kCut), TSK_OK);
      EXPECT_EQ(StatOf(f).blocks, 2u);
      EXPECT_TRUE(pastTheSize(f) == old.substr(kCut, kBlk - 100)) << "the cut wrote a block";
      uint64_t clone = 0;
      if (cloned) {
        clone = NewFile("g" + std::to_string(n++));
        ASSERT_EQ(InSession([&](Session* s) {
                    return KOLMCloneFile(server(), volume_, 0, s, f, clone);
                  }),
                  TSK_OK);
        model_[clone] = model_[f];
      }
      switch (c.kind) {
        case kWrite:
          ASSERT_EQ(Write(f, c.offset, Pattern(c.length, 12)), TSK_OK);
          break;
        case kPreallocate:
          ASSERT_EQ(Preallocate(f, c.offset, c.length), TSK_OK);
          break;
        case kSetSize:
          ASSERT_EQ(setSize(f, c.offset), TSK_OK);
          break;
      }
      EXPECT_TRUE(ReadAll(f) == model_[f]);
      // What a growth within the last block left past the new size goes the same way.
      if (StatOf(f).size < 3 * kBlk) {
        ASSERT_EQ(setSize(f, 3 * kBlk), TSK_OK);
        EXPECT_TRUE(ReadAll(f) == model_[f]);
      }
      if (cloned) {
        EXPECT_TRUE(pastTheSize(clone) == old.substr(kCut, kBlk - 100))
            << "the growth wrote the shared block";
        ASSERT_EQ(Write(clone, 2 * kBlk, Pattern(10, 13)), TSK_OK);
        EXPECT_TRUE(ReadAll(clone) == model_[clone]);
      }
    }
  }
}

// Fails the first gConflicts allocations with an allocation conflict, then allocates.
int gConflicts = 0;
int gAllocCalls = 0;
TSK_ReturnStatus ConflictingAlloc(Session* s, KOLMChunkStore* store, uint64_t numBlks,
                                  KOLMLogicalAllocNS::Extent* out) {
  if (gAllocCalls++ < gConflicts) {
    return TSK_WOULD_BLOCK;
  }
  return s->log->Alloc(s, store, numBlks, out);
}

TEST_F(FileIOFixedTest, AnAllocationConflictStartsTheWriteAgain) {
  struct Case {
    int conflicts;
    TSK_ReturnStatus status;
    int calls;
  };
  const Case cases[] = {{0, TSK_OK, 1}, {2, TSK_OK, 3}, {3, TSK_OK, 4}, {10, TSK_WOULD_BLOCK, 4}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.conflicts) + " conflicts");
    const uint64_t f = NewFile("f" + std::to_string(n++));
    ASSERT_EQ(Write(f, 0, Pattern(5000, 1)), TSK_OK);
    gConflicts = c.conflicts;
    gAllocCalls = 0;
    KOLMSetFillHoleAllocFn(&ConflictingAlloc);
    EXPECT_EQ(Write(f, 3 * kBlk, Pattern(kBlk, 2)), c.status);
    KOLMSetFillHoleAllocFn(nullptr);
    EXPECT_EQ(gAllocCalls, c.calls);
    EXPECT_TRUE(ReadAll(f) == model_[f]);
    EXPECT_EQ(StatOf(f).blocks, c.status == TSK_OK ? 3u : 2u);
  }
}

TEST_F(FileIOFixedTest, AccessTimesFollowTheMode) {
  struct Case {
    KOLMATimeUpdateMode mode;
    bool firstRead, secondRead;  // whether each read moves atime
  };
  const Case cases[] = {
      {KOLMATimeUpdateMode::NONE, false, false},
      {KOLMATimeUpdateMode::STRICT, true, true},
      {KOLMATimeUpdateMode::RELATIME, true, false},  // older than mtime, then not
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(static_cast<int>(c.mode)));
    server()->param_.atimeUpdateMode = c.mode;
    const uint64_t f = NewFile("f" + std::to_string(n++));
    ASSERT_EQ(Write(f, 0, Pattern(6000, 1)), TSK_OK);  // held shared: a delta stat
    const KOLMTimeStamp t0 = StatOf(f).atime;
    Read(f, 0, 10);
    const KOLMTimeStamp t1 = StatOf(f).atime;
    Read(f, 0, 10);
    const KOLMTimeStamp t2 = StatOf(f).atime;
    auto moved = [](const KOLMTimeStamp& a, const KOLMTimeStamp& b) {
      return std::memcmp(&a, &b, sizeof a) != 0;
    };
    EXPECT_EQ(moved(t0, t1), c.firstRead);
    EXPECT_EQ(moved(t1, t2), c.secondRead);
  }
}

TEST_F(FileIOFixedTest, WritesGoOnlyToFilesAndValueFilesWithinTheirSize) {
  uint64_t dir = 0, link = 0, value = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "d", KOLM_OBJ_DIR, 0755, &dir), TSK_OK);
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "l", KOLM_OBJ_SYMLINK, 0777, &link), TSK_OK);
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "v", KOLM_OBJ_XATTR, 0600, &value), TSK_OK);
  checkStore_ = false;  // a value file named by an entry, not by an attribute
  // A value file is sized before it is written.
  ASSERT_EQ(SetStatField(value, KOLMFileSysTreeValStat::kSizeOffset, uint64_t{100}), TSK_OK);
  model_[value] = std::string(100, '\0');
  struct Case {
    uint64_t obj;
    uint64_t offset, length;
    TSK_ReturnStatus status;
  };
  const Case cases[] = {
      {dir, 0, 10, TSK_BAD_PARAM}, {link, 0, 10, TSK_BAD_PARAM},   {value, 0, 100, TSK_OK},
      {value, 90, 10, TSK_OK},     {value, 95, 10, TSK_BAD_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("object " + std::to_string(c.obj) + " at " + std::to_string(c.offset));
    EXPECT_EQ(Write(c.obj, c.offset, Pattern(c.length, 3)), c.status);
  }
  EXPECT_TRUE(ReadAll(value) == model_[value]);

  // A link's target is written by its creator and read back whole.
  const std::string target = "../some/where/else";
  std::string got;
  ASSERT_EQ(InSession([&](Session* s) {
              Entry* node = nullptr;
              TSK_ReturnStatus st = s->FSGetExcl(link, &node, true);
              KOLMFileIOInfo io;
              io.length = target.size();
              io.buffer = const_cast<char*>(target.data());
              int64_t delta = 0;
              if (st == TSK_OK) {
                st = KOLMWriteInt(server(), s, node, &io, 0, false, &delta);
              }
              return st;
            }),
            TSK_OK);
  ASSERT_EQ(InSession([&](Session* s) { return KOLMGetSymlinkTarget(server(), s, link, &got); }),
            TSK_OK);
  EXPECT_EQ(got, target);
}

TEST_F(FileIOFixedTest, RangesPastSignedSixtyFourBitsAreRefusedFirst) {
  const uint64_t f = NewFile("f");
  ASSERT_EQ(Write(f, 0, "abc"), TSK_OK);
  constexpr uint64_t kMax = INT64_MAX;
  struct Case {
    uint64_t offset, length;
    bool valid;
  };
  const Case cases[] = {
      {0, 0, true},         {kMax, 0, true},    {kMax - 10, 10, true},  {kMax + 1, 0, false},
      {0, kMax + 1, false}, {kMax, kMax, true}, {UINT64_MAX, 2, false}, {10, UINT64_MAX - 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    EXPECT_EQ(KOLMIsValidFileRange(c.offset, c.length), c.valid);
    if (c.valid) {
      continue;
    }
    KOLMFileIOInfo io;
    io.offset = c.offset;
    io.length = c.length;
    char byte = 0;
    io.buffer = &byte;
    EXPECT_EQ(WriteIO(f, &io), TSK_BAD_PARAM);
    uint64_t n = 7;
    EXPECT_EQ(InSession([&](Session* s) {
                EXPECT_EQ(KOLMWriteWithTxn(server(), s, f, &io, 0, false, nullptr), TSK_BAD_PARAM);
                EXPECT_EQ(KOLMUnmap(server(), volume_, 0, s, f, c.offset, c.length), TSK_BAD_PARAM);
                const TSK_ReturnStatus st = KOLMReadWithTxn(server(), s, f, &io, &n);
                // Refused before any lock: the session holds nothing.
                EXPECT_TRUE(s->lockTable.empty());
                return st;
              }),
              TSK_BAD_PARAM);
    EXPECT_EQ(n, 0u);
    // The steps below a held node refuse them too.
    EXPECT_EQ(InSession([&](Session* s) {
                Entry* node = nullptr;
                EXPECT_EQ(s->FSGetExcl(f, &node, true), TSK_OK);
                int64_t delta = 5;
                EXPECT_EQ(KOLMWriteInt(server(), s, node, &io, 0, false, &delta), TSK_BAD_PARAM);
                EXPECT_EQ(delta, 0);
                for (bool write : {false, true}) {
                  EXPECT_EQ(KOLMReadWrite(server(), f, s, write, &io, 0, false, &delta),
                            TSK_BAD_PARAM);
                }
                return TSK_ABORTED;
              }),
              TSK_ABORTED);
    if (c.offset > kMax) {
      std::vector<KOLMExtent> ranges;
      TSK_ReturnStatus status = TSK_OK;
      OnFiber([&] { status = KOLMGetDirtyRanges(server(), volume_, 0, f, c.offset, 10, &ranges); });
      EXPECT_EQ(status, TSK_BAD_PARAM);
    }
  }
  EXPECT_EQ(ReadAll(f), "abc");
}

TEST_F(FileIOFixedTest, NextSnapshotIdReadsAsPaddedText) {
  struct Case {
    uint64_t highest;
    uint64_t offset, length;
    std::string text;
  };
  auto padded = [](const std::string& s) { return s + std::string(64 - s.size(), '\0'); };
  // Another volume's snapshots do not count.
  const ZARNUUID other{{0x5eed, 0xfeed}};
  server()->SetHighestSnapId(other, 777);
  const Case cases[] = {
      {0, 0, 100, padded("1")},
      {41, 0, 64, padded("42")},
      {41, 1, 3, std::string("2\0\0", 3)},
      {999, 2, 1, "0"},
      {999, 64, 10, ""},
      {~uint64_t{0} - 1, 0, 20, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("highest " + std::to_string(c.highest));
    server()->SetHighestSnapId(volume_, c.highest);
    EXPECT_EQ(Read(KOLM_NEXT_SNAP_ID_OBJ_ID, c.offset, c.length), c.text);
  }
  KOLMFileSysTreeValStat st;
  ASSERT_EQ(GetStat(KOLM_NEXT_SNAP_ID_OBJ_ID, &st), TSK_OK);
  EXPECT_EQ(st.blocks, 0u);
}

TEST_P(FileIOTest, ConcurrentWritersOfOneFileMergeTheirStats) {
  const uint64_t f = NewFile("f");
  ASSERT_EQ(Write(f, 0, Pattern(2 * kBlk, 1)), TSK_OK);
  constexpr int kWriters = 8;
  constexpr uint64_t kEach = 3 * kBlk;
  std::vector<std::string> data;
  for (int i = 0; i < kWriters; i++) {
    data.push_back(Pattern(kEach, 10 + i));
  }
  std::vector<TSK_ReturnStatus> results(kWriters, TSK_FAILURE);
  std::vector<KOLMFiber*> fibers;
  for (int i = 0; i < kWriters; i++) {
    fibers.push_back(KOLMFiber_CreateOn(
        1,
        [&, i] {
          KOLMFileIOInfo io;
          io.offset = 2 * kBlk + i * kEach;
          io.length = kEach;
          io.buffer = data[i].data();
          // Each writer grows the file over its own blocks, held shared beside the others.
          results[i] = KOLMWrite(server(), volume_, 0, f, &io, 0, false);
        },
        "writer"));
  }
  for (KOLMFiber* fiber : fibers) {
    fiber->Join();
  }
  for (int i = 0; i < kWriters; i++) {
    EXPECT_EQ(results[i], TSK_OK) << "writer " << i;
    ModelWrite(f, 2 * kBlk + i * kEach, data[i]);
  }
  const KOLMFileSysTreeValStat st = StatOf(f);
  EXPECT_EQ(st.size, 2 * kBlk + kWriters * kEach);
  EXPECT_EQ(st.blocks, 2 + kWriters * 3u);
  EXPECT_TRUE(ReadAll(f) == model_[f]);
}

}  // namespace
