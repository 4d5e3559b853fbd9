// The data cache over the CCMap sub-chunk of a small store laid out in a file back end (the
// blocks are 4096-byte data blocks there): batched gets that read their misses with one batch
// and give everything back on a failure, batched and single releases that write the dirty
// blocks, failed writes that keep blocks dirty and cached, batches that take common keys in
// opposite orders, and a cache of 0 blocks.
#include "kolm/storage/data_cache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kolm/manager/manager.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/manager_cache.h"
#include "tests/storage/backend_fixture.h"
#include "tests/storage/store_layout.h"

namespace {

using Entry = KOLMCacheCore::Entry;

// Serves both as the cache's block size and as the stride on disk. The failed-write test expects
// the literal text "4096 bytes" in the log, so that string has to change along with this value.
constexpr uint32_t kBlock = 4096;
// The CCMap sub-chunk's 8 metadata blocks hold 16 data blocks; 20 lies past its end.
constexpr uint64_t kPastEnd = 20;

// Adds up every bucket of the server's AIO counters, whichever one a batch was counted in. The sum
// also includes earlier traffic, so callers compare the values from before and after a step.
uint64_t Batches(KOLMServer* server) {
  uint64_t n = 0;
  for (uint64_t b : server->GetAIOStat()->buckets) {
    n += b;
  }
  return n;
}

// Blocks 0 to 15 get 0x10 to 0x1f, so no two blocks on disk look alike, and none looks like the
// 0xee, 0xcd or 0xab that the tests write over them.
uint8_t Fill(uint64_t blk) { return static_cast<uint8_t>(0x10 + blk); }

bool AllAre(const void* data, size_t n, uint8_t c) {
  const auto* p = static_cast<const uint8_t*>(data);
  return std::all_of(p, p + n, [c](uint8_t b) { return b == c; });
}

// True for a writer or for one or more readers. It takes the entry's lock itself, so call it
// without that lock. The tests also use it on released entries, which must happen before the
// cache's Exit.
bool Held(Entry* e) {
  KOLMMutexGuard g(e->lock);
  return (e->state & KOLMCacheCore::kHasWt) != 0 || Entry::Readers(e->state) != 0;
}

class DataCacheTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    manager_ = std::make_unique<KOLMManager>();
    KOLMSetManager(manager_.get());
    server_ = MakeServer(false);
    OnFiber([&] {
      ASSERT_EQ(LayOutStore(server_, StoreLayoutOptions(), &layout_), TSK_OK);
      ASSERT_EQ(KOLMFindChunk(nullptr, server_, server_->GetUUID(), KOLMChunkCategory_Sub,
                              KOLMSubChunkType_CCMap, &chunk_),
                TSK_OK);
    });
    // Every block on disk carries its own fill byte.
    for (uint64_t b = 0; b < 16; b++) {
      PwriteObject(server_, server_->GetUUID(), DiskOffset(b),
                   std::vector<uint8_t>(kBlock, Fill(b)));
    }
  }
  // The order matters: cache() goes through manager_, so the cache is shut down first, and the
  // global pointer is cleared before the manager it points to is freed. Several tests have already
  // called Exit by then, so a second Exit has to be harmless.
  void TearDown() override {
    cache().Exit();
    servers_.clear();
    KOLMSetManager(nullptr);
    manager_.reset();
    BackendTest::TearDown();
  }

  KOLMDataCache& cache() { return manager_->cache->dataCache(); }
  // The last argument asks for a single shard. The tests look at GetShard(0) alone for hits and
  // cached keys, so with more shards those checks would miss entries.
  void InitCache(uint32_t entries) { ASSERT_EQ(cache().Init(entries, kBlock, 1), TSK_OK); }

  // Block 3, for instance, lies 12288 bytes after the start of the sub-chunk.
  uint64_t DiskOffset(uint64_t blk) const {
    return layout_.subChunks[KOLMSubChunkType_CCMap].offset + blk * kBlock;
  }
  // Reads through the file back end and not through the cache, so it shows what was really written
  // even while the cache holds newer data.
  std::vector<uint8_t> OnDisk(uint64_t blk) {
    return PreadObject(server_, server_->GetUUID(), DiskOffset(blk), kBlock);
  }
  // Asks the shard directly. A get would not do here, as it reads a missing block in and so makes
  // it cached.
  bool Cached(uint64_t blk) {
    uint64_t words[KOLMCacheCore::kMaxKeyWords];
    KOLMDataCache::KeyToWords({chunk_, blk}, words);
    return cache().GetShard(0)->Contains(words);
  }
  // Keeps the given order and any duplicates, since the tests depend on both.
  std::vector<KOLMDataCacheKey> Keys(const std::vector<uint64_t>& blocks) {
    std::vector<KOLMDataCacheKey> keys;
    for (uint64_t b : blocks) {
      keys.push_back({chunk_, b});
    }
    return keys;
  }
  // Gets and releases each block once, so that it is cached and idle.
  void Cache(const std::vector<uint64_t>& blocks) {
    for (uint64_t b : blocks) {
      Entry* e = nullptr;
      ASSERT_EQ(KOLMDataCacheGet(chunk_, b, KOLMCacheFlagShared, &e), TSK_OK);
      ASSERT_EQ(KOLMDataCacheRelease(e), TSK_OK);
    }
  }

  std::unique_ptr<KOLMManager> manager_;
  KOLMServer* server_ = nullptr;
  KOLMChunk* chunk_ = nullptr;
  StoreLayout layout_;
};

TEST_F(DataCacheTest, ABatchedGetReadsItsMissesWithOneBatch) {
  struct Case {
    const char* name;
    std::vector<uint64_t> cached;
    std::vector<uint64_t> keys;
    uint32_t flags;
    uint64_t wantBatches;
    uint64_t wantHits;
  };
  // In the first case 3 and 1 are hits while 0 and 2 miss, and the two misses share one batch. The
  // second case does the same with misses 5 and 7, which are not neighbours on disk.
  const Case cases[] = {
      {"two of four cached", {1, 3}, {3, 0, 1, 2}, KOLMCacheFlagShared, 1, 2},
      {"exclusive, misses apart", {1, 3}, {5, 1, 7, 3}, KOLMCacheFlagExclusive, 1, 2},
      {"all cached", {1, 2}, {2, 1}, KOLMCacheFlagShared, 0, 2},
      {"none cached", {}, {9, 8, 15}, KOLMCacheFlagExclusive, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache for each case, shut down at its end, so that blocks read by one case are not
    // hits in the next.
    InitCache(16);
    OnFiber([&] {
      Cache(c.cached);
      // Both baselines are taken after the warm-up, whose own gets and reads would otherwise be
      // counted.
      const uint64_t hits = KOLMCacheCore::Stats::Get(cache().GetShard(0)->stats().numHit);
      const uint64_t before = Batches(server_);
      std::vector<Entry*> out;
      ASSERT_EQ(KOLMDataCacheGet(server_, c.flags, Keys(c.keys), &out), TSK_OK);
      EXPECT_EQ(Batches(server_) - before, c.wantBatches);
      EXPECT_EQ(KOLMCacheCore::Stats::Get(cache().GetShard(0)->stats().numHit) - hits, c.wantHits);
      ASSERT_EQ(out.size(), c.keys.size());
      // Entries come back in the order of the keys asked for: with keys 3, 0, 1, 2 the first entry
      // must be block 3. The second key word is the block number.
      for (size_t i = 0; i < out.size(); i++) {
        SCOPED_TRACE(c.keys[i]);
        EXPECT_EQ(out[i]->key[1], c.keys[i]);
        EXPECT_TRUE(AllAre(KOLMDataCacheData(out[i]), kBlock, Fill(c.keys[i])));
        // The state is read under the entry's lock. A shared get must leave exactly one reader,
        // and no entry may still be in I/O once the get has returned. The guard ends with each
        // pass, before the batch is released.
        KOLMMutexGuard g(out[i]->lock);
        EXPECT_EQ(out[i]->state & KOLMCacheCore::kInIO, 0u);
        if (c.flags & KOLMCacheFlagExclusive) {
          EXPECT_NE(out[i]->state & KOLMCacheCore::kHasWt, 0u);
        } else {
          EXPECT_EQ(Entry::Readers(out[i]->state), 1u);
        }
      }
      EXPECT_EQ(KOLMDataCacheRelease(out), TSK_OK);
      for (Entry* e : out) {
        EXPECT_FALSE(Held(e));
      }
    });
    cache().Exit();
  }
}

TEST_F(DataCacheTest, AFailedBatchedGetGivesEverythingBack) {
  struct Case {
    const char* name;
    uint32_t entries;
    std::vector<uint64_t> heldByOthers;
    std::vector<uint64_t> cached;
    std::vector<uint64_t> keys;
    TSK_ReturnStatus want;
  };
  const Case cases[] = {
      // 10 and 11 held elsewhere, 1 cached, 2 takes the last slot: 3 finds no victim.
      {"third key finds the cache full", 4, {10, 11}, {1}, {1, 2, 3}, TSK_NO_RESOURCES},
      {"a miss that cannot be read", 16, {}, {1}, {1, 2, kPastEnd}, TSK_BAD_PARAM},
      {"a key given twice", 16, {}, {1}, {2, 1, 2}, TSK_BAD_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitCache(c.entries);
    LogCapture log;
    OnFiber([&] {
      std::vector<Entry*> others;
      for (uint64_t b : c.heldByOthers) {
        Entry* e = nullptr;
        ASSERT_EQ(KOLMDataCacheGet(chunk_, b, KOLMCacheFlagExclusive, &e), TSK_OK);
        others.push_back(e);
      }
      Cache(c.cached);
      // Starts with a stale element, so an empty vector afterwards proves that the failed get
      // cleared it and did not just leave it alone.
      std::vector<Entry*> out = {nullptr};
      EXPECT_EQ(KOLMDataCacheGet(server_, KOLMCacheFlagShared, Keys(c.keys), &out), c.want);
      EXPECT_TRUE(out.empty());
      for (uint64_t b : c.keys) {
        SCOPED_TRACE(b);
        // A failed batch must neither evict what was cached before nor leave its own misses
        // behind. With keys 1, 2 and 20, block 1 stays but block 2 must be gone, although it could
        // have been read on its own.
        const bool wasCached = std::count(c.cached.begin(), c.cached.end(), b) != 0;
        EXPECT_EQ(Cached(b), wasCached);
      }
      // Nothing of the batch stays held: an exclusive get of each cached key is a hit.
      for (uint64_t b : c.cached) {
        Entry* e = nullptr;
        EXPECT_EQ(KOLMDataCacheGet(chunk_, b, KOLMCacheFlagExclusive | KOLMCacheFlagNoWait, &e),
                  TSK_OK);
        KOLMDataCacheRelease(e);
      }
      // Released only now, since these holds are what keeps the small cache full while the batch
      // runs.
      EXPECT_EQ(KOLMDataCacheRelease(others), TSK_OK);
    });
    if (c.want == TSK_NO_RESOURCES) {
      EXPECT_TRUE(LogCapture::Contains("DATACACHE: Data {[ "));
      EXPECT_TRUE(LogCapture::Contains(": cache is full\n"));
    }
    cache().Exit();
  }
}

TEST_F(DataCacheTest, ABatchedReleaseWritesTheDirtyBlocksWithOneBatch) {
  struct Case {
    const char* name;
    std::vector<uint64_t> keys;
    std::vector<uint64_t> dirty;
    TSK_ReturnStatus want;
    uint64_t wantBatches;
    bool written;  // the dirty blocks reached the disk
  };
  // No block appears in two cases. The disk is filled once in SetUp, so a block overwritten with
  // 0xee by one case would fail the fill check in another.
  const Case cases[] = {
      {"one dirty block", {4, 5, 6}, {5}, TSK_OK, 1, true},
      {"no dirty block", {7, 8}, {}, TSK_OK, 0, false},
      {"two dirty blocks apart", {0, 10, 13}, {0, 13}, TSK_OK, 1, true},
      // The batch cannot be mapped: nothing is written and both stay dirty.
      {"a write that fails", {3, kPastEnd}, {3, kPastEnd}, TSK_BAD_PARAM, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitCache(16);
    OnFiber([&] {
      std::vector<Entry*> out;
      // Without reading, even the block past the end can be held, where a read would fail with
      // TSK_BAD_PARAM. The clean blocks' buffers are never filled here, so writing one by mistake
      // could show up in the disk check.
      ASSERT_EQ(KOLMDataCacheGet(server_, KOLMCacheFlagExclusive | KOLMCacheFlagNoRead,
                                 Keys(c.keys), &out),
                TSK_OK);
      for (size_t i = 0; i < out.size(); i++) {
        if (std::count(c.dirty.begin(), c.dirty.end(), c.keys[i]) != 0) {
          KOLMDataCacheMarkDirty(out[i]);
          memset(KOLMDataCacheData(out[i]), 0xee, kBlock);
        }
      }
      const uint64_t before = Batches(server_);
      EXPECT_EQ(KOLMDataCacheRelease(out), c.want);
      EXPECT_EQ(Batches(server_) - before, c.wantBatches);
      for (size_t i = 0; i < out.size(); i++) {
        const uint64_t b = c.keys[i];
        SCOPED_TRACE(b);
        const bool dirty = std::count(c.dirty.begin(), c.dirty.end(), b) != 0;
        EXPECT_FALSE(Held(out[i]));
        // A mark survives only a failed release. In the last case block 3 has a valid place on
        // disk, yet it stays dirty and unwritten because it shares the batch with block 20.
        EXPECT_EQ(KOLMDataCacheEntryIsDirty(out[i]), dirty && c.want != TSK_OK);
        // Block 20 has no place in the sub-chunk to compare with.
        if (b < 16) {
          EXPECT_TRUE(AllAre(OnDisk(b).data(), kBlock, dirty && c.written ? 0xee : Fill(b)));
        }
      }
    });
    cache().Exit();
  }
}

TEST_F(DataCacheTest, SingleReleasesWriteOrDropTheDirtyMark) {
  struct Case {
    const char* name;
    bool flush;
    bool deleted;
    bool written;
    bool cachedAfter;
  };
  const Case cases[] = {
      {"flush", true, false, true, true},
      {"no flush drops the mark unwritten", false, false, false, true},
      {"flush of a deleted block", true, true, false, false},
  };
  InitCache(16);
  // Each case moves on to the next block, 1, 2 and then 3, because all of them share one cache and
  // one disk.
  uint64_t blk = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blk++;
    OnFiber([&] {
      Entry* e = nullptr;
      ASSERT_EQ(KOLMDataCacheGet(chunk_, blk, KOLMCacheFlagExclusive, &e), TSK_OK);
      KOLMDataCacheMarkDirty(e);
      memset(KOLMDataCacheData(e), 0xcd, kBlock);
      if (c.deleted) {
        // The entry is marked deleted under its lock while still held exclusively, so the release
        // that follows is what has to discard the data.
        KOLMMutexGuard g(e->lock);
        cache().GetShard(0)->MarkDeleted(e);
      }
      EXPECT_EQ(cache().Release(e, c.flush), TSK_OK);
      EXPECT_FALSE(KOLMDataCacheEntryIsDirty(e));
      EXPECT_FALSE(Held(e));
    });
    // In the second case block 2 stays cached although the disk still has its old 0x12 bytes.
    EXPECT_TRUE(AllAre(OnDisk(blk).data(), kBlock, c.written ? 0xcd : Fill(blk)));
    EXPECT_EQ(Cached(blk), c.cachedAfter);
  }
}

TEST_F(DataCacheTest, AFailedWriteKeepsTheBlockDirtyAndCached) {
  // Eight entries are fewer than the 16 blocks cycled through below, which forces evictions.
  InitCache(8);
  LogCapture log;
  OnFiber([&] {
    Entry* e = nullptr;
    ASSERT_EQ(KOLMDataCacheGet(chunk_, kPastEnd, KOLMCacheFlagExclusive | KOLMCacheFlagNoRead, &e),
              TSK_OK);
    KOLMDataCacheMarkDirty(e);
    memset(KOLMDataCacheData(e), 0xab, kBlock);
    EXPECT_EQ(KOLMDataCacheRelease(e), TSK_BAD_PARAM);
    EXPECT_FALSE(Held(e));
    EXPECT_TRUE(KOLMDataCacheEntryIsDirty(e));
    // Traffic of other blocks through the small cache evicts every idle clean entry, but not
    // the only copy of a block's data.
    for (int round = 0; round < 4; round++) {
      for (uint64_t b = 0; b < 16; b++) {
        Cache({b});
      }
    }
    EXPECT_TRUE(Cached(kPastEnd));
    Entry* again = nullptr;
    // This get may read, and a read of block 20 would fail, so success already means that the data
    // came from the cache.
    ASSERT_EQ(KOLMDataCacheGet(chunk_, kPastEnd, KOLMCacheFlagShared, &again), TSK_OK);
    EXPECT_EQ(again, e);
    EXPECT_TRUE(AllAre(KOLMDataCacheData(again), kBlock, 0xab));
    // The next release tries the write again.
    EXPECT_EQ(KOLMDataCacheRelease(again), TSK_BAD_PARAM);
    EXPECT_TRUE(KOLMDataCacheEntryIsDirty(e));
    // Dropping the mark (the caller gave the data up) makes it an ordinary entry again.
    ASSERT_EQ(KOLMDataCacheGet(chunk_, kPastEnd, KOLMCacheFlagExclusive, &again), TSK_OK);
    EXPECT_EQ(cache().Release(again, false), TSK_OK);
    EXPECT_FALSE(KOLMDataCacheEntryIsDirty(e));
  });
  // 20 * 4096 = 81920: the logged offset counts from the start of the sub-chunk, not from the
  // start of the disk.
  const std::string offset = std::to_string(kPastEnd * kBlock);
  EXPECT_TRUE(LogCapture::Contains("DATACACHE: " + std::string(server_->GetName()) +
                                   ": Failed to write 4096 bytes at offset " + offset + ": "));
  EXPECT_TRUE(LogCapture::Contains("DATACACHE: shard 0: "));
  EXPECT_TRUE(LogCapture::Contains(" for Data {[ "));
}

// If each batch locked its keys in the order given, one fiber could hold 0 and want 3 while
// another holds 3 and wants 0. Such a deadlock would show as a Join that never returns, not as a
// failed check.
TEST_F(DataCacheTest, BatchesWithCommonKeysInOppositeOrdersDoNotWaitForEachOther) {
  InitCache(16);
  constexpr int kRounds = 300;
  const std::vector<uint64_t> orders[] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}};
  std::atomic<int> failures{0};
  std::vector<KOLMFiber*> fibers;
  for (int f = 0; f < 3; f++) {
    // The index is captured by value because the loop changes it. Everything else is captured by
    // reference, which the joins below keep valid until the fibers end.
    fibers.push_back(KOLMFiber_CreateOn(
        1 + f,
        [&, f] {
          for (int r = 0; r < kRounds; r++) {
            std::vector<Entry*> out;
            if (KOLMDataCacheGet(server_, KOLMCacheFlagExclusive, Keys(orders[f]), &out) !=
                TSK_OK) {
              // Nothing to release here, as a failed batched get has already given its entries
              // back.
              failures++;
              continue;
            }
            for (size_t i = 0; i < out.size(); i++) {
              if (!AllAre(KOLMDataCacheData(out[i]), kBlock, Fill(orders[f][i]))) {
                failures++;
              }
            }
            // Yields while all four blocks are held exclusively, so that the other fibers run into
            // the held entries.
            KOLMFiber::Yield();
            KOLMDataCacheRelease(out);
          }
        },
        "batch"));
  }
  for (KOLMFiber* fiber : fibers) {
    fiber->Join();
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(DataCacheTest, ZeroBlocksLeaveTheCacheOff) {
  LogCapture log;
  // Zero blocks is a valid setting and not an error: Init succeeds, the cache stays uninitialised,
  // and neither Init nor Exit logs anything.
  EXPECT_EQ(cache().Init(0, kBlock, 1), TSK_OK);
  EXPECT_FALSE(cache().initialised());
  cache().Exit();
  EXPECT_FALSE(LogCapture::Contains("DATACACHE"));
}

}  // namespace
