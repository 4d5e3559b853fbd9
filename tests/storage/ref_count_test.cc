// Metadata block allocation and reference counts on the CCMap sub-chunk of a
// laid-out store, counted by its CCMapRefC sub-chunk: the formatter's free
// list and its growth as they land on disk (read back with pread), the order
// in which blocks are handed out, counts that free a block, the refusals that
// keep a damaged call from corrupting the free list, and counts surviving a
// restart of the process's caches, log and server.
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/runtime/layout.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "tests/storage/store_layout.h"

namespace {

constexpr uint64_t kEntries = 1018;  // per 8 KiB reference-count block
constexpr uint64_t kMaxCount = UINT64_MAX >> 1;

uint64_t LE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) {
    v = v << 8 | p[i];
  }
  return v;
}

class RefCountTest : public StoreTest {
 protected:
  // A store whose CCMap has `blocks` blocks, counted by `refBlocks` blocks of
  // CCMapRefC (enough for the CCMap unless more are asked for), with the
  // formatter's fresh free list.
  void Format(uint64_t blocks, uint64_t refBlocks = 0) {
    StoreLayoutOptions options;
    options.ccmapBlocks = blocks;
    options.ccmapRefCBlocks = std::max(refBlocks, (blocks + kEntries - 1) / kEntries);
    OpenStore(options);
    ccmap_ = SubChunk(KOLMSubChunkType_CCMap);
    refC_ = SubChunk(KOLMSubChunkType_CCMapRefC);
    ASSERT_EQ(
        InTxn([&](KOLMPhysicalTxn* txn) { return FormatCCMapRefCounts(server_, txn, layout_); }),
        TSK_OK);
  }

  // The reference-count chunk's bytes in the object, after a flush.
  std::vector<uint8_t> RefCBytes() {
    EXPECT_EQ(Flush(), TSK_OK);
    const KOLMExtent refC = layout_.subChunks[KOLMSubChunkType_CCMapRefC];
    return PreadObject(server_, layout_.root, refC.offset, refC.length);
  }
  // Entry k of reference-count block `rcBlk`, from the object.
  uint64_t EntryOnDisk(uint64_t rcBlk, uint64_t k) {
    return LE64(RefCBytes().data() + rcBlk * layout_.blockSize + 48 + 8 * k);
  }
  uint64_t EntryOfBlock(uint64_t blk) { return EntryOnDisk(blk / kEntries, blk % kEntries); }
  uint32_t NumEntriesOnDisk(uint64_t rcBlk) {
    const std::vector<uint8_t> bytes = RefCBytes();
    const uint8_t* p = bytes.data() + rcBlk * layout_.blockSize + 40;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  }

 public:
  // Each in a transaction of its own.
  TSK_ReturnStatus Alloc(uint64_t* blk) {
    return InTxn([&](KOLMPhysicalTxn* txn) { return KOLMAllocMetaBlk(ccmap_, txn, blk); });
  }
  uint64_t Alloc() {
    uint64_t blk = 0;
    EXPECT_EQ(Alloc(&blk), TSK_OK);
    return blk;
  }
  TSK_ReturnStatus AllocAny(uint64_t) {
    uint64_t blk = 0;
    return Alloc(&blk);
  }
  TSK_ReturnStatus Free(uint64_t blk) {
    return InTxn([&](KOLMPhysicalTxn* txn) { return KOLMFreeMetaBlk(ccmap_, txn, blk); });
  }
  TSK_ReturnStatus Inc(uint64_t blk) {
    return InTxn([&](KOLMPhysicalTxn* txn) { return KOLMIncRefCountMetaBlk(ccmap_, txn, blk); });
  }
  TSK_ReturnStatus Dec(uint64_t blk) {
    return InTxn([&](KOLMPhysicalTxn* txn) { return KOLMDecRefCountMetaBlk(ccmap_, txn, blk); });
  }
  TSK_ReturnStatus Count(uint64_t blk, uint64_t* count) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      KOLMPhysicalTxn txn(server_, false, KOLMDefaultPagesPerROTxn, true);
      status = KOLMGetRefCountMetaBlk(ccmap_, blk, count, &txn);
    });
    return status;
  }

 protected:
  // Overwrites the entry of `blk` through the cache, as a damaged store
  // would have it.
  void SetEntry(uint64_t blk, uint64_t entry) {
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                uint64_t rcBlk = 0;
                uint32_t k = 0;
                ccmap_->CalcRefCountBlkInfo(blk, &rcBlk, &k);
                KOLMBlockCacheEntOpaque* e = nullptr;
                TSK_ReturnStatus s =
                    KOLMBlockCacheGet(refC_, rcBlk, KOLMCacheFlagExclusive, &e, txn);
                if (s == TSK_OK) {
                  KOLMBlockCacheMarkDirty(txn, e);
                  uint8_t* p = static_cast<uint8_t*>(KOLMBlockCacheData(e)) + 48 + 8 * k;
                  for (int i = 0; i < 8; i++) {
                    p[i] = static_cast<uint8_t>(entry >> (8 * i));
                  }
                  KOLMBlockCacheRelease(e, txn);
                }
                return s;
              }),
              TSK_OK);
  }

  KOLMChunk* ccmap_ = nullptr;
  KOLMChunk* refC_ = nullptr;
};

TEST_F(RefCountTest, FreshFreeListAsTheFormatterLaysItOut) {
  Format(1030);
  EXPECT_EQ(ccmap_->GetStore(), store_.get());
  KOLMChunk* found = nullptr;
  OnFiber([&] { ASSERT_EQ(ccmap_->GetRefCountChunk(&found), TSK_OK); });
  EXPECT_EQ(found, refC_);

  const std::vector<uint8_t> bytes = RefCBytes();
  const uint64_t bs = layout_.blockSize;
  for (uint64_t rcBlk = 0; rcBlk < 2; rcBlk++) {
    EXPECT_EQ(KOLMHeaderChecksumVerify(bytes.data() + rcBlk * bs, static_cast<uint32_t>(bs)),
              TSK_OK);
    EXPECT_EQ(KOLMHeaderCheck(bytes.data() + rcBlk * bs, bs, KOLM_BLK_TYPE_REF_COUNT), TSK_OK);
  }
  struct Case {
    const char* what;
    size_t offset;  // in the reference-count chunk
    uint64_t entry;
  };
  const Case cases[] = {
      {"head: block 1", 48, 1 << 1 | 1},
      {"block 1: next 3", 48 + 8, 3 << 1},
      {"free count n - 2", 48 + 16, 1028 << 1 | 1},
      {"block 3: next 4", 48 + 24, 4 << 1},
      {"block 1017: next 1018", 48 + 8 * 1017, 1018 << 1},
      {"block 1018, entry 0 of block 1", 8192 + 48, 1019 << 1},
      {"block 1028", 8192 + 48 + 8 * 10, 1029 << 1},
      {"block 1029 ends the list", 8192 + 48 + 8 * 11, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LE64(bytes.data() + c.offset), c.entry) << c.what;
  }
  EXPECT_EQ(NumEntriesOnDisk(0), kEntries);
  EXPECT_EQ(NumEntriesOnDisk(1), 12u);

  const struct {
    uint64_t blk;
    uint64_t rcBlk;
    uint32_t entry;
  } places[] = {{0, 0, 0}, {1017, 0, 1017}, {1018, 1, 0}, {1029, 1, 11}, {2036, 2, 0}};
  for (const auto& p : places) {
    uint64_t rcBlk = 0;
    uint32_t entry = 0;
    ccmap_->CalcRefCountBlkInfo(p.blk, &rcBlk, &entry);
    EXPECT_EQ(rcBlk, p.rcBlk) << p.blk;
    EXPECT_EQ(entry, p.entry) << p.blk;
  }
}

TEST_F(RefCountTest, HandsOutOneThenThreeUpwardsNeverTwoThenNoSpace) {
  const uint64_t n = 1030;
  Format(n);
  std::vector<uint64_t> got;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              for (uint64_t i = 0; i < n - 2; i++) {
                uint64_t blk = 0;
                TSK_ReturnStatus s = KOLMAllocMetaBlk(ccmap_, txn, &blk);
                if (s != TSK_OK) {
                  return s;
                }
                got.push_back(blk);
              }
              return TSK_OK;
            }),
            TSK_OK);
  std::vector<uint64_t> want = {1};
  for (uint64_t b = 3; b < n; b++) {
    want.push_back(b);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(EntryOfBlock(1018), 1 << 1 | 1);  // allocated, count 1

  // Without growth an empty list refuses and stays as it is.
  const std::vector<uint8_t> before = RefCBytes();
  EXPECT_EQ(LE64(before.data() + 48), 1u);       // head 0: the list is empty
  EXPECT_EQ(LE64(before.data() + 48 + 16), 1u);  // no free block
  LogCapture log;
  uint64_t blk = 77;
  EXPECT_EQ(Alloc(&blk), TSK_NO_SPACE);
  EXPECT_TRUE(log.Contains("Failed to allocate meta block"));
  EXPECT_TRUE(RefCBytes() == before);
}

TEST_F(RefCountTest, LastFreedIsFirstReused) {
  Format(64);
  for (uint64_t want : {1, 3, 4, 5, 6, 7, 8}) {
    EXPECT_EQ(Alloc(), want);
  }
  ASSERT_EQ(Free(7), TSK_OK);
  EXPECT_EQ(Alloc(), 7u);
  ASSERT_EQ(Free(4), TSK_OK);
  ASSERT_EQ(Free(6), TSK_OK);
  EXPECT_EQ(Alloc(), 6u);
  EXPECT_EQ(Alloc(), 4u);
  EXPECT_EQ(Alloc(), 9u);
}

TEST_F(RefCountTest, IncrementToTwoThenTwoDecrementsFreeTheBlock) {
  Format(64);
  const uint64_t b = Alloc();
  const uint64_t freeBefore = EntryOfBlock(2) >> 1;
  struct Step {
    const char* what;
    TSK_ReturnStatus (RefCountTest::*op)(uint64_t);
    uint64_t wantEntry;
  };
  const Step steps[] = {
      {"increment", &RefCountTest::Inc, 2 << 1 | 1},
      {"first decrement", &RefCountTest::Dec, 1 << 1 | 1},
      {"second decrement", &RefCountTest::Dec, 3 << 1},  // free, next: the old head 3
  };
  for (const Step& s : steps) {
    ASSERT_EQ((this->*s.op)(b), TSK_OK) << s.what;
    EXPECT_EQ(EntryOfBlock(b), s.wantEntry) << s.what;
  }
  EXPECT_EQ(EntryOfBlock(0), b << 1 | 1);  // the head
  EXPECT_EQ(EntryOfBlock(2) >> 1, freeBefore + 1);
  uint64_t count = 99;
  EXPECT_EQ(Count(b, &count), TSK_INVALID_STATE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Alloc(), b);
  ASSERT_EQ(Count(b, &count), TSK_OK);
  EXPECT_EQ(count, 1u);
}

// Calls that would corrupt the free list or the counts are refused with a
// log line, and no byte of the reference-count chunk changes.
TEST_F(RefCountTest, RefusesChangesThatWouldCorruptTheCounts) {
  Format(64);
  ASSERT_EQ(Alloc(), 1u);
  ASSERT_EQ(Alloc(), 3u);
  ASSERT_EQ(Free(3), TSK_OK);
  struct Case {
    const char* name;
    uint64_t damaged;  // a block whose entry is overwritten first; 0 for none
    uint64_t damagedEntry;
    TSK_ReturnStatus (RefCountTest::*op)(uint64_t);
    uint64_t blk;
    TSK_ReturnStatus want;
    const char* logged;
  };
  const Case cases[] = {
      {"increment of a free block", 0, 0, &RefCountTest::Inc, 3, TSK_INVALID_STATE,
       "Incrementing ref count on unallocated blk: 3"},
      {"decrement of a free block", 0, 0, &RefCountTest::Dec, 3, TSK_INVALID_STATE,
       "Decrementing ref count on unallocated blk: 3"},
      {"increment of a never allocated block", 0, 0, &RefCountTest::Inc, 40, TSK_INVALID_STATE,
       "Incrementing ref count on unallocated blk: 40"},
      {"double free", 0, 0, &RefCountTest::Free, 3, TSK_INVALID_STATE, "Freeing free blk: 3"},
      {"free of a never allocated block", 0, 0, &RefCountTest::Free, 40, TSK_INVALID_STATE,
       "Freeing free blk: 40"},
      {"increment of the head word", 0, 0, &RefCountTest::Inc, 0, TSK_BAD_PARAM,
       "Incrementing ref count on reserved blk: 0"},
      {"decrement of the count word", 0, 0, &RefCountTest::Dec, 2, TSK_BAD_PARAM,
       "Decrementing ref count on reserved blk: 2"},
      {"free of the count word", 0, 0, &RefCountTest::Free, 2, TSK_BAD_PARAM,
       "Freeing reserved blk: 2"},
      {"decrement below 0", 1, 1, &RefCountTest::Dec, 1, TSK_INVALID_STATE,
       "Decrementing ref count 0 of blk: 1"},
      {"increment past the largest count", 1, kMaxCount << 1 | 1, &RefCountTest::Inc, 1,
       TSK_LIMIT_EXCEEDED, "Incrementing ref count 9223372036854775807 of blk: 1"},
      {"a list whose head is in use", 3, 1 << 1 | 1, &RefCountTest::AllocAny, 0, TSK_FAILURE,
       "free list head 3 is not free"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.damaged != 0) {
      SetEntry(c.damaged, c.damagedEntry);
    }
    const std::vector<uint8_t> before = RefCBytes();
    LogCapture log;
    EXPECT_EQ((this->*c.op)(c.blk), c.want);
    EXPECT_TRUE(log.Contains(c.logged));
    EXPECT_TRUE(RefCBytes() == before);
  }
  SetEntry(1, 1 << 1 | 1);
  SetEntry(3, 4 << 1);
  uint64_t count = 7;
  LogCapture log;
  EXPECT_EQ(Count(3, &count), TSK_INVALID_STATE);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(log.Contains("Getting ref count on unallocated blk: 3"));
  // The list is still 3, 4, 5 ...
  EXPECT_EQ(Alloc(), 3u);
  EXPECT_EQ(Alloc(), 4u);
}

// Growth from 8 to 1028 blocks links 8 .. 1027 ahead of the old list, across
// the end of the first reference-count block, and leaves the old list alone.
TEST_F(RefCountTest, GrowthLinksTheNewBlocksAheadOfTheOldList) {
  Format(8, 2);
  ASSERT_EQ(Alloc(), 1u);
  ASSERT_EQ(Alloc(), 3u);
  const std::vector<uint8_t> before = RefCBytes();
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              return KOLMFormatRefCountBlocks(server_->param_.metaBlkShift, txn, refC_, 1020, 8);
            }),
            TSK_OK);
  const std::vector<uint8_t> after = RefCBytes();
  auto entry = [&](uint64_t blk) {
    return LE64(after.data() + blk / kEntries * layout_.blockSize + 48 + 8 * (blk % kEntries));
  };
  EXPECT_EQ(entry(0), 8 << 1 | 1);
  EXPECT_EQ(entry(2), (4 + 1020) << 1 | 1);
  EXPECT_EQ(entry(8), 9 << 1);
  EXPECT_EQ(entry(1017), 1018 << 1);
  EXPECT_EQ(entry(1018), 1019 << 1);
  EXPECT_EQ(entry(1027), 4 << 1);  // the old head
  for (uint64_t b : {1, 3, 4, 5, 6, 7}) {
    EXPECT_EQ(entry(b), LE64(before.data() + 48 + 8 * b)) << b;
  }
  EXPECT_EQ(NumEntriesOnDisk(0), kEntries);
  EXPECT_EQ(NumEntriesOnDisk(1), 10u);
  EXPECT_EQ(
      KOLMHeaderCheck(after.data() + layout_.blockSize, layout_.blockSize, KOLM_BLK_TYPE_REF_COUNT),
      TSK_OK);

  std::vector<uint64_t> got;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              uint64_t blk = 0;
              TSK_ReturnStatus s;
              while ((s = KOLMAllocMetaBlk(ccmap_, txn, &blk)) == TSK_OK) {
                got.push_back(blk);
              }
              return s;
            }),
            TSK_NO_SPACE);
  std::vector<uint64_t> want;
  for (uint64_t b = 8; b < 1028; b++) {
    want.push_back(b);
  }
  for (uint64_t b = 4; b < 8; b++) {
    want.push_back(b);
  }
  EXPECT_EQ(got, want);
}

// The payload growth installed by the formatter runs when the list is
// empty, inside the allocating transaction.
KOLMChunk* gGrowRefC = nullptr;
std::atomic<int> gGrowCalls{0};

TSK_ReturnStatus GrowByFour(KOLMStoreContext* server, KOLMPhysicalTxn* txn, const ZARNUUID&,
                            bool meta) {
  EXPECT_TRUE(meta);
  EXPECT_EQ(server->GetFiberLocalPtxn(), txn);
  return gGrowCalls++ == 0
             ? KOLMFormatRefCountBlocks(server->param_.metaBlkShift, txn, gGrowRefC, 4, 8)
             : TSK_OK;
}

TEST_F(RefCountTest, AnEmptyListGrowsThePayloadFirst) {
  Format(8);
  for (int i = 0; i < 6; i++) {
    Alloc();
  }
  gGrowRefC = refC_;
  gGrowCalls = 0;
  KOLMSetGrowConcatPayloadFn(&GrowByFour);
  std::vector<uint64_t> got;
  uint64_t blk = 0;
  TSK_ReturnStatus status;
  while ((status = Alloc(&blk)) == TSK_OK) {
    got.push_back(blk);
  }
  KOLMSetGrowConcatPayloadFn(nullptr);
  EXPECT_EQ(status, TSK_NO_SPACE);  // a growth that found nothing
  EXPECT_EQ(got, (std::vector<uint64_t>{8, 9, 10, 11}));
  EXPECT_EQ(gGrowCalls.load(), 2);
}

TEST_F(RefCountTest, CountsAndTheFreeListSurviveARestart) {
  Format(64);
  const uint64_t a = Alloc();
  const uint64_t b = Alloc();
  const uint64_t c = Alloc();
  ASSERT_EQ(Inc(b), TSK_OK);
  ASSERT_EQ(Inc(b), TSK_OK);
  ASSERT_EQ(Free(c), TSK_OK);
  ASSERT_EQ(Flush(), TSK_OK);

  Restart();
  ccmap_ = SubChunk(KOLMSubChunkType_CCMap);
  struct Case {
    uint64_t blk;
    TSK_ReturnStatus status;
    uint64_t count;
  };
  const Case cases[] = {{a, TSK_OK, 1}, {b, TSK_OK, 3}, {c, TSK_INVALID_STATE, 0}};
  for (const Case& k : cases) {
    uint64_t count = 99;
    EXPECT_EQ(Count(k.blk, &count), k.status) << k.blk;
    EXPECT_EQ(count, k.count) << k.blk;
  }
  EXPECT_EQ(Alloc(), c);
}

// Fibers on every I/O manager allocate at once: the store's lock and the
// exclusive hold of block 0 give every block to one of them only. A caller
// that holds the lock already allocates without taking it again.
TEST_F(RefCountTest, ConcurrentAllocationsGetDistinctBlocks) {
  Format(1030);
  constexpr int kFibers = 8;
  constexpr int kEach = 50;
  std::vector<uint64_t> got[kFibers];
  std::vector<KOLMFiber*> fibers;
  for (int f = 0; f < kFibers; f++) {
    fibers.push_back(KOLMFiber_CreateOn(
        1 + f % 7,
        [&, f] {
          for (int i = 0; i < kEach; i++) {
            KOLMPhysicalTxn txn;
            ASSERT_EQ(server_->GetPhysicalLog()->Begin(&txn, 165), TSK_OK);
            uint64_t blk = 0;
            if (i % 2 == 0) {
              KOLMWriteGuard held(store_->GetLock());
              EXPECT_EQ(KOLMAllocMetaBlk(ccmap_, &txn, &blk), TSK_OK);
            } else {
              EXPECT_EQ(KOLMAllocMetaBlk(ccmap_, &txn, &blk), TSK_OK);
            }
            got[f].push_back(blk);
            txn.Commit(false);
          }
        },
        "alloc"));
  }
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  std::set<uint64_t> all;
  for (const auto& g : got) {
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kFibers * kEach));
  EXPECT_EQ(all.count(0) + all.count(2), 0u);
  EXPECT_EQ(EntryOfBlock(2) >> 1, 1028u - kFibers * kEach);
}

// Chunks other than sub-chunks are counted by the RefCount concat chunk of
// their store; without a chunk tree to map it the allocation fails (logged)
// and hands out nothing.
TEST_F(RefCountTest, ARawChunkLooksUpTheRefCountConcatChunk) {
  Format(64);
  LogCapture log;
  OnFiber([&] {
    // The log opened the root raw chunk before the store existed.
    ASSERT_EQ(KOLMFillChunkStorePtrAfterBootstrap(server_, server_->GetUUID(), store_.get()),
              TSK_OK);
    KOLMChunk* refCount = nullptr;
    ASSERT_EQ(store_->GetRootRawChunk()->GetRefCountChunk(&refCount), TSK_OK);
    EXPECT_EQ(refCount->GetIdentity(),
              (KOLMChunkIdentity{KOLMChunkCategory_Concat, KOLMConcatChunkType_RefCount}));
    EXPECT_EQ(refCount->GetUUID(), server_->GetUUID());
    KOLMPhysicalTxn txn;
    ASSERT_EQ(server_->GetPhysicalLog()->Begin(&txn, 165), TSK_OK);
    uint64_t blk = 0;
    EXPECT_NE(KOLMAllocMetaBlk(store_->GetRootRawChunk(), &txn, &blk), TSK_OK);
    EXPECT_EQ(blk, 0u);
    txn.Commit(false);
  });
  EXPECT_TRUE(log.Contains("GENCHUNK: " + std::string(KOLMUUIDText(server_->GetUUID()).text) +
                           ": Failed to allocate meta block: "));
}

}  // namespace
