// Data-block allocation and free on a laid-out data payload, checked against
// an offline reader of the bitmap and summary blocks and of the root
// header's free count that parses the objects itself.
#include "kolm/storage/data_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "kolm/runtime/layout.h"
#include "kolm/server/server.h"
#include "kolm/storage/chunk.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/storage/unmapper.h"
#include "tests/storage/concat_layout.h"

namespace {

uint32_t LE32(const std::vector<uint8_t>& b, size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}
uint64_t LE64(const std::vector<uint8_t>& b, size_t off) {
  return LE32(b, off) | static_cast<uint64_t>(LE32(b, off + 4)) << 32;
}

// What the objects hold, read with pread: the bits of every initialised
// bitmap block, every summary entry and the header's freeDataBlkCount.
struct OfflineView {
  struct Entry {
    uint32_t free = 0;
    bool initialised = false;
    uint32_t covered = 0;
  };
  std::vector<Entry> entries;
  std::vector<std::vector<bool>> bits;  // per bitmap block; empty when never written
  std::vector<std::vector<uint8_t>> unmapped;
  std::vector<uint32_t> numBytes;
  uint64_t freeDataBlkCount = 0;
};

class DataBitmapTest : public ConcatStoreTest {
 protected:
  static constexpr uint64_t kBitmaps = 3;

  void SetUp() override {
    ConcatStoreTest::SetUp();
    ConcatLayoutOptions concat;
    concat.bitmapBlocks = kBitmaps;
    OpenConcatStore(concat);
    p_ = KOLMNumEntPerBitmap(layout_.blockSize);
    s_ = KOLMNumEntPerBitmapSum(layout_.blockSize);
    data_ = cs_->GetConcatChunk(KOLMConcatChunkType_DataPayload);
  }

  std::vector<uint8_t> ReadConcat(uint8_t type, uint64_t blk) {
    ZARNUUID object;
    uint64_t offset = 0;
    EXPECT_TRUE(concatLayout_.Locate(type, blk * layout_.blockSize, &object, &offset));
    return PreadObject(server_, object, offset, layout_.blockSize);
  }

  OfflineView Offline() {
    EXPECT_EQ(Flush(), TSK_OK);
    OfflineView v;
    const std::vector<uint8_t> header = PreadObject(server_, layout_.root, layout_.blockSize,
                                                    layout_.blockSize);
    v.freeDataBlkCount = LE64(header, 424);
    const std::vector<uint8_t> sum = ReadConcat(KOLMConcatChunkType_BitmapSum, 0);
    const uint32_t n = LE32(sum, 40);
    EXPECT_EQ(n, kBitmaps);
    for (uint32_t j = 0; j < n; j++) {
      OfflineView::Entry e;
      e.free = LE32(sum, 48 + 8 * j);
      e.initialised = LE32(sum, 52 + 8 * j) & 1;
      e.covered = LE32(sum, 52 + 8 * j) >> 1;
      v.entries.push_back(e);
      std::vector<bool> bits;
      std::vector<uint8_t> unmapped;
      uint32_t numBytes = 0;
      if (e.initialised) {
        const std::vector<uint8_t> bm = ReadConcat(KOLMConcatChunkType_Bitmap, j);
        EXPECT_EQ(bm[29], 4) << "bitmap block type";
        numBytes = LE32(bm, 56);
        for (uint64_t i = 0; i < uint64_t{numBytes} * 8; i++) {
          bits.push_back((bm[64 + i / 8] >> (i % 8)) & 1);
        }
        unmapped.assign(bm.begin() + 40, bm.begin() + 56);
      }
      v.bits.push_back(bits);
      v.unmapped.push_back(unmapped);
      v.numBytes.push_back(numBytes);
    }
    return v;
  }

  // Bits, summaries and the header agree with each other and with `model`.
  void ExpectConsistent(const std::set<uint64_t>& model) {
    const OfflineView v = Offline();
    uint64_t totalFree = 0;
    for (uint64_t j = 0; j < kBitmaps; j++) {
      uint64_t set = 0;
      for (uint64_t i = 0; i < v.bits[j].size(); i++) {
        const bool allocated = model.count(j * p_ + i) != 0;
        ASSERT_EQ(v.bits[j][i], allocated) << "block " << j * p_ + i;
        set += v.bits[j][i];
      }
      EXPECT_EQ(v.entries[j].free, p_ - set) << "summary entry " << j;
      EXPECT_EQ(v.entries[j].covered, p_);
      totalFree += v.entries[j].free;
    }
    EXPECT_EQ(v.freeDataBlkCount, totalFree);
    EXPECT_EQ(totalFree, kBitmaps * p_ - model.size());
  }

  TSK_ReturnStatus Alloc(uint64_t n, uint64_t hint, uint64_t* start, uint64_t* got) {
    return InTxn(
        [&](KOLMPhysicalTxn* txn) { return data_->AllocDataBlk(txn, n, hint, start, got); });
  }
  TSK_ReturnStatus Free(uint64_t start, uint64_t n) {
    return InTxn([&](KOLMPhysicalTxn* txn) { return data_->FreeDataBlk(txn, start, n); });
  }

  uint64_t p_ = 0;
  uint64_t s_ = 0;
  KOLMChunk* data_ = nullptr;
};

TEST_F(DataBitmapTest, FirstAllocationFormatsBitmapBlockZero) {
  uint64_t start = 99;
  uint64_t got = 0;
  ASSERT_EQ(Alloc(10, 0, &start, &got), TSK_OK);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(got, 10u);
  const OfflineView v = Offline();
  EXPECT_TRUE(v.entries[0].initialised);
  EXPECT_FALSE(v.entries[1].initialised);
  EXPECT_EQ(v.numBytes[0], p_ / 8);
  EXPECT_EQ(v.numBytes[0], 8128u);
  std::set<uint64_t> model;
  for (uint64_t i = 0; i < 10; i++) {
    model.insert(i);
  }
  ExpectConsistent(model);
}

TEST_F(DataBitmapTest, RunStopsAtTheNextAllocatedBlockAndHintsCount) {
  uint64_t start = 0;
  uint64_t got = 0;
  ASSERT_EQ(Alloc(30, 0, &start, &got), TSK_OK);
  ASSERT_EQ(Free(10, 10), TSK_OK);
  ASSERT_EQ(Alloc(15, 0, &start, &got), TSK_OK);
  EXPECT_EQ(start, 10u);
  EXPECT_EQ(got, 10u);
  // A hint inside the payload is tried first, also in another bitmap block.
  ASSERT_EQ(Alloc(5, p_ + 7, &start, &got), TSK_OK);
  EXPECT_EQ(start, p_ + 7);
  EXPECT_EQ(got, 5u);
  // One past the payload is no hint.
  ASSERT_EQ(Alloc(1, kBitmaps * p_, &start, &got), TSK_OK);
  EXPECT_EQ(start, 30u);
  std::set<uint64_t> model;
  for (uint64_t i = 0; i <= 30; i++) {
    model.insert(i);
  }
  for (uint64_t i = 0; i < 5; i++) {
    model.insert(p_ + 7 + i);
  }
  ExpectConsistent(model);
}

// A hint in the unmapper's working window is dropped.
TEST_F(DataBitmapTest, HintInsideTheUnmapperWindowIsIgnored) {
  uint64_t start = 0;
  uint64_t got = 0;
  ASSERT_EQ(Alloc(1, 0, &start, &got), TSK_OK);
  server_->GetUnmapper().SetWindowForTest(true, 0, 1);
  ASSERT_EQ(Alloc(4, p_ + 100, &start, &got), TSK_OK);
  // Bitmap 1 and 2 are in the window; only bitmap 0 is left.
  EXPECT_EQ(start, 1u);
  server_->GetUnmapper().SetWindowForTest(false, 0, 0);
  ASSERT_EQ(Alloc(4, p_ + 100, &start, &got), TSK_OK);
  EXPECT_EQ(start, p_ + 100);
}

// Random allocate/free cycles keep bits, summaries and the header equal.
TEST_F(DataBitmapTest, AllocateFreeCyclesKeepCountersEqual) {
  std::mt19937_64 rng(7);
  std::set<uint64_t> model;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (int round = 0; round < 60; round++) {
    if (runs.empty() || rng() % 3 != 0) {
      uint64_t start = 0;
      uint64_t got = 0;
      const uint64_t n = 1 + rng() % 3000;
      const uint64_t hint = rng() % 2 ? rng() % (kBitmaps * p_) : 0;
      ASSERT_EQ(Alloc(n, hint, &start, &got), TSK_OK);
      ASSERT_GT(got, 0u);
      for (uint64_t i = start; i < start + got; i++) {
        ASSERT_TRUE(model.insert(i).second) << "block " << i << " handed out twice";
      }
      runs.push_back({start, got});
    } else {
      const size_t k = rng() % runs.size();
      const auto [start, got] = runs[k];
      runs.erase(runs.begin() + static_cast<long>(k));
      ASSERT_EQ(Free(start, got), TSK_OK);
      for (uint64_t i = start; i < start + got; i++) {
        model.erase(i);
      }
    }
  }
  ExpectConsistent(model);
  Reopen();
  data_ = cs_->GetConcatChunk(KOLMConcatChunkType_DataPayload);
  ExpectConsistent(model);
}

// A free range that crosses a bitmap boundary changes both blocks.
TEST_F(DataBitmapTest, FreeAcrossBitmapBlocks) {
  uint64_t start = 0;
  uint64_t got = 0;
  ASSERT_EQ(Alloc(100, p_ - 50, &start, &got), TSK_OK);
  ASSERT_EQ(got, 50u);  // a run stays in one bitmap block
  ASSERT_EQ(Alloc(50, p_, &start, &got), TSK_OK);
  ASSERT_EQ(start, p_);
  ASSERT_EQ(Free(p_ - 40, 80), TSK_OK);
  std::set<uint64_t> model;
  for (uint64_t i = p_ - 50; i < p_ - 40; i++) {
    model.insert(i);
  }
  for (uint64_t i = p_ + 40; i < p_ + 50; i++) {
    model.insert(i);
  }
  ExpectConsistent(model);
}

// A double free is refused and changes nothing: not the bits, not the
// summary, not the header, not the blocks freed with it.
TEST_F(DataBitmapTest, DoubleFreeIsRefusedAndChangesNothing) {
  uint64_t start = 0;
  uint64_t got = 0;
  ASSERT_EQ(Alloc(100, 0, &start, &got), TSK_OK);
  ASSERT_EQ(Free(5, 1), TSK_OK);
  const OfflineView before = Offline();
  LogCapture log;
  struct Case {
    uint64_t start, count;
  };
  for (const Case& c : {Case{5, 1}, Case{0, 10}, Case{90, 20}, Case{p_ + 3, 2}}) {
    EXPECT_EQ(Free(c.start, c.count), TSK_FAILURE) << c.start;
  }
  EXPECT_TRUE(log.Contains("Freeing a block already free'd: 0: 5, Recovery: 0"));
  const OfflineView after = Offline();
  EXPECT_EQ(after.bits, before.bits);
  EXPECT_EQ(after.freeDataBlkCount, before.freeDataBlkCount);
  EXPECT_EQ(after.entries[0].free, before.entries[0].free);
  // Outside the payload.
  EXPECT_EQ(Free(kBitmaps * p_ - 1, 2), TSK_BAD_PARAM);
}

// While the server replays its logs, a free that meets free blocks frees the
// allocated ones and keeps the counters equal.
TEST_F(DataBitmapTest, ReplayedDoubleFreeFreesTheRest) {
  uint64_t start = 0;
  uint64_t got = 0;
  ASSERT_EQ(Alloc(20, 0, &start, &got), TSK_OK);
  ASSERT_EQ(Free(5, 5), TSK_OK);
  server_->SetInLogRecovery(true);
  EXPECT_EQ(Free(0, 20), TSK_OK);
  server_->SetInLogRecovery(false);
  ExpectConsistent({});
}

TEST_F(DataBitmapTest, FreeingAnyBlockOfAGroupClearsItsUnmappedBit) {
  uint64_t start = 0;
  uint64_t got = 0;
  ASSERT_EQ(Alloc(2000, 0, &start, &got), TSK_OK);
  // Mark groups 0..3 unmapped by hand, as the unmapper would.
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              auto* concat = static_cast<KOLMConcatChunk*>(data_);
              return concat->UpdateUnmapRec(txn, 0, {{0, 512}});
            }),
            TSK_OK);
  // Group 0 is allocated: its bit stays clear.
  EXPECT_EQ(Offline().unmapped[0][0], 0);
  ASSERT_EQ(Free(600, 1), TSK_OK);
  ASSERT_EQ(Free(0, 512), TSK_OK);
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              return static_cast<KOLMConcatChunk*>(data_)->UpdateUnmapRec(txn, 0, {{0, 512}});
            }),
            TSK_OK);
  EXPECT_EQ(Offline().unmapped[0][0], 1);
  ASSERT_EQ(Free(1000, 1), TSK_OK);  // group 1: its bit was clear anyway
  ASSERT_EQ(Alloc(1, 3, &start, &got), TSK_OK);
  ASSERT_EQ(Free(3, 1), TSK_OK);
  EXPECT_EQ(Offline().unmapped[0][0], 0);
}

TEST_F(DataBitmapTest, NoSpaceAndZeroBlocks) {
  // Without payload growth.
  const KOLMGrowConcatPayloadFn grow = KOLMGetGrowConcatPayloadFn();
  KOLMSetGrowConcatPayloadFn(nullptr);
  struct Restore {
    KOLMGrowConcatPayloadFn fn;
    ~Restore() { KOLMSetGrowConcatPayloadFn(fn); }
  } restore{grow};
  uint64_t start = 0;
  uint64_t got = 7;
  ASSERT_EQ(Alloc(0, 0, &start, &got), TSK_OK);
  EXPECT_EQ(got, 0u);
  uint64_t total = 0;
  while (total < kBitmaps * p_) {
    ASSERT_EQ(Alloc(p_, 0, &start, &got), TSK_OK);
    total += got;
  }
  LogCapture log;
  EXPECT_EQ(Alloc(1, 0, &start, &got), TSK_NO_SPACE);
  EXPECT_TRUE(log.Contains("AllocDataBlkInt no blks, found=0 nblk=1 hint=0"));
  EXPECT_EQ(Offline().freeDataBlkCount, 0u);
}

// The unmapper's copies: every entry of a summary block is visited before
// the walk moves on, also the one after a full batch.
TEST_F(DataBitmapTest, BitmapCopiesVisitEveryEntry) {
  uint64_t start = 0;
  uint64_t got = 0;
  for (uint64_t j = 0; j < kBitmaps; j++) {
    ASSERT_EQ(Alloc(1, j * p_, &start, &got), TSK_OK);
  }
  std::vector<std::vector<uint8_t>> buffers(2, std::vector<uint8_t>(layout_.blockSize));
  std::vector<uint8_t> sum(layout_.blockSize);
  void* copies[2] = {buffers[0].data(), buffers[1].data()};
  uint64_t idx[2];
  bool copied[2];
  uint32_t used = 0;
  bool endOfSum = true;
  bool lastSum = true;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              return data_->GetBmpSumAndBitmaps(txn, 0, 0, 2, sum.data(), copies, idx, copied,
                                                &used, &endOfSum, &lastSum);
            }),
            TSK_OK);
  EXPECT_EQ(used, 2u);
  EXPECT_TRUE(copied[0] && copied[1]);
  EXPECT_EQ(idx[1], 1u);
  EXPECT_FALSE(endOfSum);  // entry 2 is still to come
  EXPECT_EQ(KOLMBitmapNumBytes(buffers[1].data()), p_ / 8);
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              return data_->GetBmpSumAndBitmaps(txn, 0, 2, 2, sum.data(), copies, idx, copied,
                                                &used, &endOfSum, &lastSum);
            }),
            TSK_OK);
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(idx[0], 2u);
  EXPECT_TRUE(endOfSum);
  EXPECT_TRUE(lastSum);
}

// The unmapped bits cover 65536 entries: blocks of 16 KiB and more would
// spill into numBytes, so their shifts are refused.
TEST(DataBitmapLayoutTest, OnlyShiftsTheLayoutHolds) {
  EXPECT_TRUE(KOLMDataBitmapShiftFits(12));
  EXPECT_TRUE(KOLMDataBitmapShiftFits(13));
  for (uint64_t shift : {11, 14, 15, 19, 40}) {
    EXPECT_FALSE(KOLMDataBitmapShiftFits(shift)) << shift;
  }
}

TEST(DataBitmapLayoutTest, SetBitsWholeBytesAndStops) {
  std::vector<uint8_t> block(8192, 0);
  KOLMBitmapSetNumBytes(block.data(), 4);
  uint64_t changed = 0;
  uint64_t handled = 0;
  KOLMBitmapBlkSetBits(block.data(), block.size(), 0, 3, 20, true, &changed, &handled, nullptr);
  EXPECT_EQ(changed, 20u);
  EXPECT_EQ(block[64], 0xf8);
  EXPECT_EQ(block[65], 0xff);
  EXPECT_EQ(block[66], 0x7f);
  // Setting stops at the first set bit; clearing passes over clear ones.
  KOLMBitmapBlkSetBits(block.data(), block.size(), 0, 0, 10, true, &changed, &handled, nullptr);
  EXPECT_EQ(changed, 3u);
  uint64_t firstClear = 0;
  KOLMBitmapSetGroupUnmapped(block.data(), 0, true);
  KOLMBitmapBlkSetBits(block.data(), block.size(), 2, 0, 16, false, &changed, &handled, &firstClear);
  EXPECT_EQ(changed, 7u);
  EXPECT_EQ(handled, 16u);
  EXPECT_EQ(firstClear, 23u);
  EXPECT_FALSE(KOLMBitmapGroupUnmapped(block.data(), 0));
  // The end of the bytes in use ends the walk.
  KOLMBitmapBlkSetBits(block.data(), block.size(), 3, 0, 100, true, &changed, &handled, nullptr);
  EXPECT_EQ(handled, 8u);
  // A numBytes past the block's entries stops at the last entry.
  KOLMBitmapSetNumBytes(block.data(), 0xffffffff);
  EXPECT_EQ(KOLMBitmapBytesInUse(block.data(), block.size()), 8128u);
  KOLMBitmapBlkSetBits(block.data(), block.size(), 8120, 0, 1000, true, &changed, &handled,
                       nullptr);
  EXPECT_EQ(handled, 64u);
}

TEST(DataBitmapLayoutTest, FreeGroups) {
  std::vector<uint8_t> block(8192, 0);
  KOLMBitmapSetNumBytes(block.data(), 8128);
  block[64 + 64 * 3 + 10] = 0x01;  // group 3 has an allocated block
  KOLMBitmapSetGroupUnmapped(block.data(), 5, true);
  const std::vector<uint64_t> groups = KOLMBitmapFreeGroups(block.data(), block.size());
  EXPECT_EQ(groups.size(), 125u);
  EXPECT_EQ(std::count(groups.begin(), groups.end(), 3), 0);
  EXPECT_EQ(std::count(groups.begin(), groups.end(), 5), 0);
  EXPECT_EQ(groups.back(), 126u);
  // A partial last group is no candidate.
  KOLMBitmapSetNumBytes(block.data(), 100);
  EXPECT_EQ(KOLMBitmapFreeGroups(block.data(), block.size()), (std::vector<uint64_t>{0}));
}

}  // namespace
