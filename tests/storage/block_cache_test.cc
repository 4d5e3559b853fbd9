// The metadata block cache on a small store laid out in a file back end: miss reads with their
// checksum check (a corrupt block is never served from the cache), the zero-page flag, marking
// dirty, the batched and single write-back (a failed write keeps blocks dirty), the statistics
// line, the key text, the page managers, removal of a chunk's blocks, and the two ends of the
// process: a full cache and an implausible key.
#include "kolm/storage/block_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "tests/storage/backend_fixture.h"
#include "tests/storage/store_layout.h"

namespace {

using Entry = KOLMCacheCore::Entry;

// Passed to Init as the block size and used to turn a block number into a byte offset: block 3 of
// a chunk starts at 3 * 8192 = 24576.
constexpr uint32_t kBlock = 8192;

// A chunk that maps nothing: for keys whose blocks are never read.
class FakeChunk : public KOLMChunk {
 public:
  // Each instance gets a fresh UUID, so two fakes with the same identity are still different
  // chunks. Because Map refuses, gets on such a chunk have to pass KOLMCacheFlagNoRead.
  FakeChunk(KOLMServer* server, KOLMChunkIdentity identity, KOLMChunkStore* store = nullptr) {
    ZARNUUID uuid;
    KOLMUUIDGen(&uuid);
    Open(store, uuid, identity, server);
  }
  TSK_ReturnStatus Map(uint64_t, uint64_t, KOLMRawChunk**, uint64_t*, uint64_t*) override {
    return TSK_NOT_SUPPORTED;
  }
};

// Back-end batches of the server so far: every batch lands in exactly one latency bucket.
uint64_t Batches(KOLMServer* server) {
  uint64_t n = 0;
  // The sum over the buckets is the batch count. The tests take it before and after a get, and the
  // difference tells a cache hit (0) from a read (1).
  for (uint64_t b : server->GetAIOStat()->buckets) {
    n += b;
  }
  return n;
}

bool AllZero(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; i++) {
    if (p[i] != 0) {
      return false;
    }
  }
  return true;
}

// Reads the state under the entry's own lock, so the caller must not already hold that lock.
uint64_t StateOf(KOLMBlockCacheEntOpaque* opaque) {
  Entry* e = KOLMBlockCacheEntry(opaque);
  KOLMMutexGuard g(e->lock);
  return e->state;
}

// Adds a manager, and with it a block cache, to the file back end fixture. The cache itself is not
// initialised here: tests go through WithCache for that, so each can choose its own entry and
// shard counts.
class BlockCacheTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    manager_ = std::make_unique<KOLMManager>();
    KOLMSetManager(manager_.get());
  }
  void TearDown() override {
    // The global pointer is cleared before the manager is destroyed, so nothing can reach a dead
    // manager through it. The servers and the fiber runtime go afterwards, in the base class.
    KOLMSetManager(nullptr);
    manager_.reset();
    BackendTest::TearDown();
  }

  // Lays out a new store on a fiber and overwrites layout_, which therefore describes the most
  // recently made store. An ASSERT inside the lambda leaves just the lambda, so the server is
  // returned even when the layout failed.
  KOLMServer* MakeStore() {
    KOLMServer* server = MakeServer(false);
    OnFiber([&] { ASSERT_EQ(LayOutStore(server, StoreLayoutOptions(), &layout_), TSK_OK); });
    return server;
  }
  KOLMBlockCache& cache() { return manager_->cache->blockCache(); }

  // Runs `fn` in a fiber of manager 0 with the cache initialised, and exits the cache after
  // it, also when an assertion ended `fn` early (the page managers' fibers live on manager 0).
  template <typename F>
  void WithCache(uint32_t entries, uint32_t shards, F fn) {
    RunOnMain([&] {
      // A failed Init returns from the lambda at once, so neither `fn` nor Exit runs on a cache
      // that was not set up.
      ASSERT_EQ(cache().Init(entries, kBlock, shards, 1024, false), TSK_OK);
      fn();
      cache().Exit();
    });
  }

  // Looks the chunk up by the server's UUID, category and type. A failed lookup is recorded as a
  // non-fatal failure and the chunk as the lookup left it is returned, null unless it was set.
  static KOLMChunk* Find(KOLMServer* server, uint32_t category, uint8_t type) {
    KOLMChunk* chunk = nullptr;
    EXPECT_EQ(KOLMFindChunk(nullptr, server, server->GetUUID(), category, type, &chunk), TSK_OK);
    return chunk;
  }

  // Gets block `blk` exclusive without reading it, fills it as a bitmap block with `fill` and
  // marks it dirty without a transaction; the entry stays held.
  static KOLMBlockCacheEntOpaque* Dirty(KOLMChunk* chunk, uint64_t blk, uint8_t fill) {
    KOLMBlockCacheEntOpaque* e = nullptr;
    // NoRead spares the disk read, since the whole block is overwritten below. Exclusive is asked
    // for because the data is about to change.
    EXPECT_EQ(KOLMBlockCacheGet(chunk, blk, KOLMCacheFlagExclusive | KOLMCacheFlagNoRead, &e),
              TSK_OK);
    if (e == nullptr) {
      return nullptr;
    }
    auto* data = static_cast<uint8_t*>(KOLMBlockCacheData(e));
    KOLMInitHeaderBlk(data, 13, KOLM_BLK_TYPE_BITMAP);
    // Filling starts after the header so that the header just written survives. The fill byte then
    // identifies the block on disk, at index KOLMHeader::kSize.
    memset(data + KOLMHeader::kSize, fill, kBlock - KOLMHeader::kSize);
    KOLMBlockCacheMarkDirty(e);
    return e;
  }

  // The block `blk` of the CCMap sub-chunk as it is on disk.
  std::vector<uint8_t> OnDisk(KOLMServer* server, uint64_t blk) {
    // Reads through PreadObject and not through the cache, so the result shows what write-back has
    // really put in the object. It uses layout_, so `server` must be the store laid out last.
    return PreadObject(server, server->GetUUID(),
                       layout_.subChunks[KOLMSubChunkType_CCMap].offset + blk * kBlock, kBlock);
  }

  std::unique_ptr<KOLMManager> manager_;
  StoreLayout layout_;
};

TEST_F(BlockCacheTest, AMissReadsOnceAndACorruptBlockIsReadAgain) {
  // Each case performs the same get twice on a fresh store. firstBatches and secondBatches are the
  // back-end batches expected for each: 1 then 0 for a block that is read and kept, 1 then 1 for a
  // corrupt one that is not kept, 0 and 0 when nothing is read.
  struct Case {
    const char* name;
    bool raw;  // block of the root raw chunk, else of the CCMap sub-chunk
    uint64_t block;
    uint32_t flags;
    bool corrupt;  // a byte of the block's body changed on disk first
    TSK_ReturnStatus want;
    uint64_t firstBatches;
    uint64_t secondBatches;
    bool zero;
  };
  const Case cases[] = {
      {"chunk header", true, 1, KOLMCacheFlagShared, false, TSK_OK, 1, 0, false},
      {"chunk header exclusive", true, 1, KOLMCacheFlagExclusive, false, TSK_OK, 1, 0, false},
      {"corrupt chunk header", true, 1, KOLMCacheFlagShared, true, TSK_CHECKSUM_MISMATCH, 1, 1,
       false},
      {"zero page", false, 3, KOLMCacheFlagExclusive | KOLMCacheFlagNoRead, false, TSK_OK, 0, 0,
       true},
      {"zero page over a corrupt block", false, 3, KOLMCacheFlagExclusive | KOLMCacheFlagNoRead,
       true, TSK_OK, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KOLMServer* server = MakeStore();
    // Turns on the key check too, so these cases also show that ordinary keys, such as block 1 of
    // the raw chunk and block 3 of the CCMap, pass it.
    server->param_.checkCacheKeys = true;
    // Blocks of the root raw chunk count from the start of the object, so block 1 is at 8192.
    // CCMap blocks count from where the layout placed that sub-chunk.
    const uint64_t objectOffset =
        c.raw ? c.block * kBlock
              : layout_.subChunks[KOLMSubChunkType_CCMap].offset + c.block * kBlock;
    // Saved before the corruption: it is both the content a sound read must return and the image
    // that repairs the block later.
    const std::vector<uint8_t> original =
        PreadObject(server, server->GetUUID(), objectOffset, kBlock);
    if (c.corrupt) {
      // The change goes straight to the object before the cache is initialised, so the first get
      // is bound to meet it. The checksum in the block is left as it was and no longer matches.
      PwriteObject(server, server->GetUUID(), objectOffset + 100, {0x5a, 0xa5});
    }
    LogCapture log;
    WithCache(64, 1, [&] {
      KOLMChunk* chunk = c.raw ? Find(server, KOLMChunkCategory_Raw, 0)
                               : Find(server, KOLMChunkCategory_Sub, KOLMSubChunkType_CCMap);
      // Round 0 finds the cache empty. Round 1 shows whether round 0 left a usable entry behind.
      for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        const uint64_t before = Batches(server);
        KOLMBlockCacheEntOpaque* e = nullptr;
        ASSERT_EQ(KOLMBlockCacheGet(chunk, c.block, c.flags, &e), c.want);
        EXPECT_EQ(Batches(server) - before, round == 0 ? c.firstBatches : c.secondBatches);
        // A failed get hands the test nothing to inspect or release. The loop still goes on to the
        // second round, where another batch proves that the corrupt block was not kept.
        if (c.want != TSK_OK) {
          continue;
        }
        EXPECT_EQ(KOLMBlockCacheEntryNum(e), c.block);
        EXPECT_EQ(KOLMBlockCacheEntryChunk(e), chunk);
        if (c.zero) {
          EXPECT_TRUE(AllZero(KOLMBlockCacheData(e), kBlock));
          // The flag marks an entry obtained without a read. It is set while the entry is held and
          // must be gone after the release, as checked below.
          EXPECT_NE(StateOf(e) & KOLMCacheCore::kSkipRd, 0u);
        } else {
          EXPECT_EQ(memcmp(KOLMBlockCacheData(e), original.data(), kBlock), 0);
        }
        EXPECT_EQ(KOLMBlockCacheRelease(e), TSK_OK);
        EXPECT_EQ(StateOf(e) & KOLMCacheCore::kSkipRd, 0u);
      }
      // The zero-page case over a corrupt block is left out, as its gets never looked at the disk
      // and so had nothing to recover from.
      if (c.corrupt && !c.zero) {
        // Once the block is sound again, the next get reads it and serves it.
        PwriteObject(server, server->GetUUID(), objectOffset, original);
        KOLMBlockCacheEntOpaque* e = nullptr;
        const uint64_t before = Batches(server);
        ASSERT_EQ(KOLMBlockCacheGet(chunk, c.block, c.flags, &e), TSK_OK);
        // One more batch is expected even though this is the third get of the block: the two
        // failures before it must not have left a cached copy.
        EXPECT_EQ(Batches(server) - before, 1u);
        EXPECT_EQ(static_cast<uint8_t*>(KOLMBlockCacheData(e))[KOLMHeader::kBlkTypeOffset],
                  KOLM_BLK_TYPE_CHUNK_HEADER);
        KOLMBlockCacheRelease(e);
      }
    });
    if (c.want != TSK_OK) {
      EXPECT_TRUE(LogCapture::Contains(std::string("BLOCKCACHE: ") +
                                       KOLMUUIDText(server->GetUUID()).text +
                                       ": KOLMBlockCacheGet() failed with "));
    }
    // Done after WithCache has exited the cache, whose keys hold pointers to chunks found through
    // this server. The next case then starts from an uncorrupted store.
    servers_.clear();
  }
}

TEST_F(BlockCacheTest, MarkingDirtyRaisesTheGenerationEachTime) {
  KOLMServer* server = MakeStore();
  WithCache(64, 1, [&] {
    KOLMChunk* chunk = Find(server, KOLMChunkCategory_Sub, KOLMSubChunkType_CCMap);
    KOLMBlockCacheEntOpaque* e = nullptr;
    ASSERT_EQ(KOLMBlockCacheGet(chunk, 2, KOLMCacheFlagExclusive | KOLMCacheFlagNoRead, &e),
              TSK_OK);
    // Taken after the get and before the first mark, so the difference of 2 below comes from the
    // two marks alone.
    const uint64_t gen = KOLMBlockCacheEntryGenerationNum(e);
    EXPECT_FALSE(KOLMBlockCacheEntryIsDirty(e));
    KOLMBlockCacheMarkDirty(e);
    KOLMBlockCacheMarkDirty(e);
    EXPECT_TRUE(KOLMBlockCacheEntryIsDirty(e));
    EXPECT_EQ(KOLMBlockCacheEntryGenerationNum(e), gen + 2);
    // With one shard, shard 0 holds the counters for every block. Two marks on one block give
    // numMarkDirty 2 but numActual 1.
    const KOLMCacheCore::Stats& stats = cache().cache().GetShard(0)->stats();
    EXPECT_EQ(KOLMCacheCore::Stats::Get(stats.numMarkDirty), 2u);
    EXPECT_EQ(KOLMCacheCore::Stats::Get(stats.numActual), 1u);
    KOLMBlockCacheRelease(e);
    // The release leaves it dirty: only the physical log's write-back cleans it.
    EXPECT_TRUE(KOLMBlockCacheEntryIsDirty(e));
  });
}

TEST_F(BlockCacheTest, FlushEntriesWritesShardByShardAndKeepsFailedBlocksDirty) {
  // Blocks 8 and 10 lie past the end of the 8-block CCMap: their batch cannot be mapped.
  struct Case {
    const char* name;
    std::vector<uint64_t> blocks;  // in the order handed to FlushEntries
    TSK_ReturnStatus want;
    std::vector<uint64_t> written;
    std::vector<uint64_t> stillDirty;
    const char* failureLine;
  };
  // With 4 shards, blocks 0, 4 and 8 fall into shard 0 and blocks 2, 6 and 10 into shard 2. In the
  // second case shard 0 holds {0, 8} and fails, so the flush stops before shard 2 and block 2
  // stays dirty as well. In the third, {0, 4} is written first, then {2, 10} fails as a whole, so
  // block 2 stays dirty although it could be mapped by itself.
  const Case cases[] = {
      {"shards 0 and 2", {2, 0, 6, 4}, TSK_OK, {0, 2, 4, 6}, {}, nullptr},
      {"shard 0 fails first", {2, 0, 8}, TSK_BAD_PARAM, {}, {0, 2, 8}, "shard 0 - 2 entries"},
      {"shard 2 fails after shard 0",
       {0, 2, 4, 10},
       TSK_BAD_PARAM,
       {0, 4},
       {2, 10},
       "shard 2 - 2 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KOLMServer* server = MakeStore();
    LogCapture log;
    WithCache(16, 4, [&] {
      KOLMChunk* chunk = Find(server, KOLMChunkCategory_Sub, KOLMSubChunkType_CCMap);
      std::vector<KOLMBlockCacheEntOpaque*> entries;
      for (uint64_t b : c.blocks) {
        // The fill differs per block (0x40 for block 0, 0x42 for block 2), so an image written to
        // another block's place would fail the comparison below.
        KOLMBlockCacheEntOpaque* e = Dirty(chunk, b, static_cast<uint8_t>(0x40 + b));
        ASSERT_NE(e, nullptr);
        // The physical log writes images whose checksums it set when it logged them.
        ASSERT_EQ(KOLMHeaderChecksumSet(KOLMBlockCacheData(e), kBlock), TSK_OK);
        // The entries are released before the flush, yet their pointers are still used. That works
        // because at most four blocks are in play in a 16-entry cache, so none has to be evicted.
        KOLMBlockCacheRelease(e);
        entries.push_back(e);
      }
      EXPECT_EQ(cache().FlushEntries(entries), c.want);
      for (size_t i = 0; i < entries.size(); i++) {
        const uint64_t b = c.blocks[i];
        SCOPED_TRACE(b);
        const bool dirty =
            std::find(c.stillDirty.begin(), c.stillDirty.end(), b) != c.stillDirty.end();
        EXPECT_EQ(KOLMBlockCacheEntryIsDirty(entries[i]), dirty);
        // Blocks 8 and 10 have no place in the CCMap, and reading at their computed offset would
        // return bytes that do not belong to it. For them the dirty flag is the whole check.
        if (b >= 8) {
          continue;
        }
        const bool written = std::find(c.written.begin(), c.written.end(), b) != c.written.end();
        const std::vector<uint8_t> disk = OnDisk(server, b);
        if (written) {
          EXPECT_EQ(memcmp(disk.data(), KOLMBlockCacheData(entries[i]), kBlock), 0);
        } else {
          // The CCMap blocks used here are zero on disk in a new store, so zeros prove that no
          // part of the failed or skipped batch was written.
          EXPECT_TRUE(AllZero(disk.data(), kBlock));
        }
      }
    });
    if (c.failureLine != nullptr) {
      EXPECT_TRUE(LogCapture::Contains(std::string("BLKCACHE: ") + c.failureLine));
      // The count is 2 in both failing cases: {0, 8} for shard 0 and {2, 10} for shard 2.
      EXPECT_TRUE(LogCapture::Contains("BLKCACHE: CACHE: 2 entries: "));
    }
    servers_.clear();
  }
}

TEST_F(BlockCacheTest, DoFlushEntrySetsTheChecksumAndKeepsAFailedBlockDirty) {
  struct Case {
    uint64_t block;
    TSK_ReturnStatus want;
  };
  // Block 5 lies inside the 8-block CCMap and block 9 past its end, so the second write cannot be
  // mapped.
  const Case cases[] = {{5, TSK_OK}, {9, TSK_BAD_PARAM}};
  KOLMServer* server = MakeStore();
  LogCapture log;
  WithCache(64, 1, [&] {
    KOLMChunk* chunk = Find(server, KOLMChunkCategory_Sub, KOLMSubChunkType_CCMap);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.block);
      KOLMBlockCacheEntOpaque* e = Dirty(chunk, c.block, 0x77);
      ASSERT_NE(e, nullptr);
      KOLMBlockCacheRelease(e);
      Entry* entry = KOLMBlockCacheEntry(e);
      // DoFlushEntry is called with the entry's lock held and must return with it held, on success
      // and on failure alike. The unlock stays with the caller.
      entry->lock.Lock();
      EXPECT_EQ(cache().DoFlushEntry(nullptr, e), c.want);
      EXPECT_TRUE(entry->lock.IsLocked());
      entry->lock.Unlock();
      EXPECT_EQ(KOLMBlockCacheEntryIsDirty(e), c.want != TSK_OK);
      if (c.want == TSK_OK) {
        const std::vector<uint8_t> disk = OnDisk(server, c.block);
        // Dirty() does not set a checksum, so a valid one on disk can only come from DoFlushEntry.
        // The FlushEntries test differs here: there the test sets the checksums itself.
        EXPECT_EQ(KOLMHeaderChecksumVerify(disk.data(), kBlock), TSK_OK);
        EXPECT_EQ(disk[KOLMHeader::kSize], 0x77);
      }
    }
  });
  // 73728 is 9 * 8192, so the offset in the message is relative to the chunk, not to the object.
  EXPECT_TRUE(LogCapture::Contains("BLKCACHE: " + std::string(server->GetName()) +
                                   ": Failed to write 8192 bytes at offset 73728: "));
}

TEST_F(BlockCacheTest, TheStatisticsLineCountsHitsAndHolds) {
  struct Get {
    uint64_t block;
    uint32_t flags;
  };
  struct Case {
    const char* name;
    std::vector<Get> gets;
    const char* line;
  };
  const uint32_t S = KOLMCacheFlagShared;
  const uint32_t X = KOLMCacheFlagExclusive;
  // Reads and writes are told apart by the lock mode: a shared get counts as a read, an exclusive
  // one as a write. In the second case the exclusive get of block 1 misses, the shared one hits
  // and block 0 misses, which gives 1 hit in 3, or 33.33%. A NoRead get counts towards the total
  // like the others.
  const Case cases[] = {
      {"three hits after a miss",
       {{1, S}, {1, S}, {1, S}, {1, S}},
       "STATS: BLKCACHE: total=4 numRead=4 numWrite=0 numHit=3 hit%=75.00%\n"},
      {"reads and writes",
       {{1, X}, {1, S}, {0, S | KOLMCacheFlagNoRead}},
       "STATS: BLKCACHE: total=3 numRead=2 numWrite=1 numHit=1 hit%=33.33%\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KOLMServer* server = MakeStore();
    char* text = nullptr;
    size_t length = 0;
    WithCache(64, 1, [&] {
      KOLMChunk* chunk = Find(server, KOLMChunkCategory_Raw, 0);
      for (const Get& g : c.gets) {
        KOLMBlockCacheEntOpaque* e = nullptr;
        ASSERT_EQ(KOLMBlockCacheGet(chunk, g.block, g.flags, &e), TSK_OK);
        KOLMBlockCacheRelease(e);
      }
      // open_memstream allocates the buffer, and `text` and `length` are dependable only after a
      // flush or close. The stream is therefore closed before the text is compared, and the buffer
      // is freed by the test.
      FILE* stream = open_memstream(&text, &length);
      cache().cache().LogStats(stream, false, false);
      fclose(stream);
    });
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), std::string("BLKCACHE: Aggregrated stats:\n") + c.line);
    free(text);
    servers_.clear();
  }
}

TEST_F(BlockCacheTest, TheKeyTextNamesTheChunkAndTheBlock) {
  // No store is laid out and the cache is never initialised: turning a key into text needs just
  // the chunk's UUID and identity and the block number.
  KOLMServer* server = MakeServer(false);
  struct Case {
    KOLMChunkIdentity identity;
    uint64_t block;
    const char* middle;  // between the UUID and the block number
  };
  // Each name is followed by its number, so unknown values remain readable: category 9 gives
  // "invalid chunk category (9)" and type 9 gives "(null) (9)". The largest 64-bit block number
  // checks that it is printed as unsigned.
  const Case cases[] = {
      {{KOLMChunkCategory_Raw, 0}, 1, "raw (1) LLog (0)"},
      {{KOLMChunkCategory_Sub, KOLMSubChunkType_CCMap}, 7, "sub (2) CCMap (4)"},
      {{KOLMChunkCategory_Concat, KOLMConcatChunkType_DataPayload},
       123456789,
       "concat (3) DataPayload (5)"},
      {{0, 0}, 0, "invalid (0) LLog (0)"},
      {{9, 9}, 18446744073709551615ULL, "invalid chunk category (9) (null) (9)"},
  };
  for (const Case& c : cases) {
    FakeChunk chunk(server, c.identity);
    const std::string want = std::string("Block {[ ") + KOLMUUIDText(chunk.GetUUID()).text + " " +
                             c.middle + "], " + std::to_string(c.block) + " }";
    EXPECT_EQ(cache().cache().KeyToString({&chunk, c.block}), want);
    // A short buffer keeps the start and is terminated.
    char small[16];
    // The buffer is filled with a non-zero byte so that a terminator found in it must have been
    // written by KeyToCStr. Of its 16 bytes 15 are text: "Block {[ " and the first 6 characters of
    // the UUID.
    memset(small, 'x', sizeof(small));
    uint64_t words[KOLMCacheCore::kMaxKeyWords];
    KOLMBlockCache::Cache::KeyToWords({&chunk, c.block}, words);
    cache().cache().KeyToCStr(words, small, sizeof(small));
    EXPECT_EQ(std::string(small), want.substr(0, 15));
  }
}

TEST_F(BlockCacheTest, PageManagersShareOneShardsEntries) {
  struct Case {
    bool layered;
    uint32_t entries;
    uint32_t shards;
    uint64_t cachePages;
    uint64_t lowerPages;  // 0: no lower-layer page manager
  };
  // The units come from one shard's entries, not from the whole cache: 64 entries in 4 shards give
  // 16. With the layered file system on, the two managers split that number, 8 and 8.
  const Case cases[] = {
      {false, 32768, 1, 32768, 0},
      {true, 32768, 1, 16384, 16384},
      {false, 64, 4, 16, 0},
      {true, 64, 4, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.layered << " " << c.entries << "/" << c.shards);
    // Set before WithCache, because Init has to see it when it decides whether there is a
    // lower-layer manager.
    manager_->params.enableLayeredFs = c.layered;
    WithCache(c.entries, c.shards, [&] {
      KOLMResourceManager* pages = KOLMGetBlockCachePageMgr(KOLMCacheMgrType_Cache);
      ASSERT_NE(pages, nullptr);
      EXPECT_EQ(pages, cache().cachePageMgr());
      EXPECT_EQ(pages->memSystem().name(), "CachePageMgr");
      EXPECT_EQ(pages->memSystem().numUnits(), c.cachePages);
      EXPECT_EQ(pages->memSystem().reserveUnits(), 1024u);
      KOLMResourceManager* lower = KOLMGetBlockCachePageMgr(KOLMCacheMgrType_LowerLayer);
      if (c.lowerPages == 0) {
        EXPECT_EQ(lower, nullptr);
      } else {
        ASSERT_NE(lower, nullptr);
        EXPECT_EQ(lower->memSystem().name(), "LowerLayerCachePageMgr");
        EXPECT_EQ(lower->memSystem().numUnits(), c.lowerPages);
      }
    });
    // Exit must drop both managers. Otherwise the next case, which initialises the same cache
    // again, could find those of the case before.
    EXPECT_EQ(cache().cachePageMgr(), nullptr);
    EXPECT_EQ(cache().lowerLayerCachePageMgr(), nullptr);
  }
}

TEST_F(BlockCacheTest, RemovingAChunkDropsOnlyItsBlocks) {
  KOLMServer* server = MakeServer(false);
  // Both chunks have the same category and type and use the same block numbers, so a removal that
  // matched on anything less than the chunk itself would also hit `kept`.
  FakeChunk gone(server, {KOLMChunkCategory_Sub, KOLMSubChunkType_CCMap});
  FakeChunk kept(server, {KOLMChunkCategory_Sub, KOLMSubChunkType_CCMap});
  WithCache(64, 2, [&] {
    std::vector<KOLMBlockCacheEntOpaque*> entries;
    for (KOLMChunk* chunk : {static_cast<KOLMChunk*>(&gone), static_cast<KOLMChunk*>(&kept)}) {
      for (uint64_t b = 0; b < 4; b++) {
        KOLMBlockCacheEntOpaque* e = nullptr;
        ASSERT_EQ(KOLMBlockCacheGet(chunk, b, KOLMCacheFlagShared | KOLMCacheFlagNoRead, &e),
                  TSK_OK);
        KOLMBlockCacheRelease(e);
        entries.push_back(e);
      }
    }
    // Recorded after all the gets and before the removal, so a difference found below is due to
    // the removal.
    std::vector<uint64_t> generations;
    for (KOLMBlockCacheEntOpaque* e : entries) {
      generations.push_back(KOLMBlockCacheEntryGenerationNum(e));
    }
    KOLMBlockCacheRemoveChunk(&gone);
    for (size_t i = 0; i < entries.size(); i++) {
      // Entries 0 to 3 belong to `gone` and 4 to 7 to `kept`, in the order they were pushed, and i
      // % 4 recovers the block number: entry 6 is block 2 of `kept`.
      const bool removed = i < 4;
      KOLMBlockCacheKey key{removed ? static_cast<KOLMChunk*>(&gone) : &kept, i % 4};
      uint64_t words[KOLMCacheCore::kMaxKeyWords];
      KOLMBlockCache::Cache::KeyToWords(key, words);
      EXPECT_EQ(cache().cache().ShardOfKey(key)->Contains(words), !removed) << i;
      // A removed entry's generation goes up by one, so a pointer saved together with its old
      // generation can be recognised as stale.
      EXPECT_EQ(KOLMBlockCacheEntryGenerationNum(entries[i]), generations[i] + (removed ? 1 : 0));
    }
  });
}

// Transactions of a real physical log: the page charges and the links into its group.
class BlockCacheTxnTest : public StoreTest {};

TEST_F(BlockCacheTxnTest, CleanPagesAreChargedAndEachDirtyingIsIncludedOnce) {
  OpenStore();
  KOLMChunk* ccmap = SubChunk(KOLMSubChunkType_CCMap);
  KOLMPhysicalLog* log = server_->GetPhysicalLog();
  // One write transaction (not joinable); each step gets, marks, releases.
  struct Step {
    const char* name;
    uint64_t block;
    uint32_t flags;
    int marks;
    bool passTxn;  // else the fiber's current transaction is found
    uint32_t usedAfterGet;
    uint32_t usedAfterRelease;
    uint64_t includedAfter;
  };
  const uint32_t X = KOLMCacheFlagExclusive;
  // The steps build on each other. Block 3 is charged and, once dirtied, keeps its charge after
  // the release (1). Block 1 is charged while held (2) and given back (1). Block 3 is dirty by
  // then, so it costs nothing more and is not included again. Block 4 adds the second lasting
  // charge and the second included page.
  const Step steps[] = {
      {"clean block dirtied twice stays charged", 3, X | KOLMCacheFlagNoRead, 2, true, 1, 1, 1},
      {"clean block read", 1, KOLMCacheFlagShared, 0, false, 2, 1, 1},
      {"dirty block again is not charged", 3, X, 1, true, 1, 1, 1},
      {"second block dirtied once", 4, X | KOLMCacheFlagNoRead, 1, false, 2, 2, 2},
  };
  std::vector<KOLMBlockCacheEntOpaque*> dirtied;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) -> TSK_ReturnStatus {
              for (const Step& s : steps) {
                SCOPED_TRACE(s.name);
                // Block 1 stands for the root raw chunk's header. The other steps use the CCMap.
                KOLMChunk* chunk = s.block == 1 ? store_->GetRootRawChunk() : ccmap;
                KOLMBlockCacheEntOpaque* e = nullptr;
                EXPECT_EQ(KOLMBlockCacheGet(chunk, s.block, s.flags, &e, s.passTxn ? txn : nullptr),
                          TSK_OK);
                if (e == nullptr) {
                  return TSK_FAILURE;
                }
                EXPECT_EQ(txn->usedPages(), s.usedAfterGet);
                const uint64_t gen = KOLMBlockCacheEntryGenerationNum(e);
                // Just the steps that skipped the read need a header and a body. It also puts
                // block 3 in `dirtied` once, although a later step dirties it again. The body byte
                // is the block number, which is checked on disk after the flush.
                if (s.marks > 0 && (s.flags & KOLMCacheFlagNoRead) != 0) {
                  auto* data = static_cast<uint8_t*>(KOLMBlockCacheData(e));
                  KOLMInitHeaderBlk(data, 13, KOLM_BLK_TYPE_BITMAP);
                  memset(data + KOLMHeader::kSize, static_cast<int>(s.block),
                         kBlock - KOLMHeader::kSize);
                  dirtied.push_back(e);
                }
                for (int m = 0; m < s.marks; m++) {
                  KOLMBlockCacheMarkDirty(txn, e);
                }
                // Every mark raises the generation, also when the page is already included in the
                // transaction, while includedPages counts the page once.
                EXPECT_EQ(KOLMBlockCacheEntryGenerationNum(e), gen + s.marks);
                EXPECT_EQ(txn->includedPages(), s.includedAfter);
                EXPECT_EQ(KOLMBlockCacheRelease(e, s.passTxn ? txn : nullptr), TSK_OK);
                EXPECT_EQ(txn->usedPages(), s.usedAfterRelease);
              }
              // Three steps marked pages dirty, but on two blocks, 3 and 4, so the group holds 2
              // pages.
              EXPECT_EQ(log->numPagesInGroup(), 2u);
              for (KOLMBlockCacheEntOpaque* e : dirtied) {
                Entry* entry = KOLMBlockCacheEntry(e);
                KOLMMutexGuard g(entry->lock);
                EXPECT_EQ(entry->logGroup, log->groupNum());
                // 0 is the value of an entry that is linked to no group, as the check after the
                // flush shows.
                EXPECT_NE(entry->logGroup, 0u);
              }
              return TSK_OK;
            }),
            TSK_OK);
  // The group's write-back goes through the cache and leaves the blocks clean and unlinked.
  ASSERT_EQ(Flush(), TSK_OK);
  for (KOLMBlockCacheEntOpaque* e : dirtied) {
    const uint64_t b = KOLMBlockCacheEntryNum(e);
    SCOPED_TRACE(b);
    EXPECT_FALSE(KOLMBlockCacheEntryIsDirty(e));
    EXPECT_EQ(KOLMBlockCacheEntry(e)->logGroup, 0u);
    const std::vector<uint8_t> disk =
        PreadObject(server_, server_->GetUUID(),
                    layout_.subChunks[KOLMSubChunkType_CCMap].offset + b * kBlock, kBlock);
    // The test sets no checksum on these blocks, so a valid one on disk shows that it was set on
    // the way from the transaction to the write-back.
    EXPECT_EQ(KOLMHeaderChecksumVerify(disk.data(), kBlock), TSK_OK);
    EXPECT_EQ(disk[KOLMHeader::kSize], b);
  }

  // A read-only transaction is joinable: every page it holds is charged and given back.
  OnFiber([&] {
    // `ro` is not passed to the gets below. They find it as the fiber's current transaction, so it
    // has to be constructed on the same fiber and before them.
    KOLMPhysicalTxn ro(server_, false, static_cast<uint32_t>(KOLMDefaultPagesPerROTxn), true);
    // Block 3 was dirtied earlier, but the flush has cleaned it, so it is charged like block 1,
    // which was never dirtied.
    for (uint64_t b : {1, 3}) {
      KOLMChunk* chunk = b == 1 ? store_->GetRootRawChunk() : ccmap;
      KOLMBlockCacheEntOpaque* e = nullptr;
      ASSERT_EQ(KOLMBlockCacheGet(chunk, b, KOLMCacheFlagShared, &e), TSK_OK);
      EXPECT_EQ(ro.usedPages(), 1u);
      KOLMBlockCacheRelease(e);
      EXPECT_EQ(ro.usedPages(), 0u);
    }
  });
}

// The ends of the process: these fork, so they use no temporary directory.
class BlockCacheDeathTest : public FiberRuntimeTest {
 protected:
  void SetUp() override {
    // In this style the child re-executes the test binary instead of going on from a bare fork,
    // which matters because the fiber runtime has threads running. SetUp therefore runs again in
    // the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FiberRuntimeTest::SetUp();
    manager_ = std::make_unique<KOLMManager>();
    KOLMSetManager(manager_.get());
    // Fixed: the child process of a death test builds its own server.
    const ZARNUUID uuid{{0x0123456789abcdefULL, 0xfedcba9876543210ULL}};
    // The server is given no back end, so the gets in these tests must not need a read.
    server_ = std::make_unique<KOLMServer>(nullptr, KOLMParam(), uuid);
  }
  void TearDown() override {
    server_.reset();
    KOLMSetManager(nullptr);
    manager_.reset();
    FiberRuntimeTest::TearDown();
  }

  // Gets `blocks` (without reading them) and keeps them held.
  void GetAndHold(KOLMChunk* chunk, uint32_t entries, const std::vector<uint64_t>& blocks) {
    // Nothing is released between the gets, so each block pins one entry. Exit is reached only if
    // the process survives all of them.
    RunOnMain([&] {
      KOLMBlockCache& cache = manager_->cache->blockCache();
      if (cache.Init(entries, kBlock, 1, 1024, false) != TSK_OK) {
        return;
      }
      for (uint64_t b : blocks) {
        KOLMBlockCacheEntOpaque* e = nullptr;
        KOLMBlockCacheGet(chunk, b, KOLMCacheFlagExclusive | KOLMCacheFlagNoRead, &e);
      }
      cache.Exit();
    });
  }

  std::unique_ptr<KOLMManager> manager_;
  std::unique_ptr<KOLMServer> server_;
};

TEST_F(BlockCacheDeathTest, AFullCacheEndsTheProcess) {
  FakeChunk chunk(server_.get(), {KOLMChunkCategory_Sub, KOLMSubChunkType_CCMap});
  const std::string uuid = KOLMUUIDText(server_->GetUUID()).text;
  // Four entries in one shard hold blocks 0 to 3, all still held, so nothing can be evicted for
  // block 4. The process must exit by itself with status 255, not die from a signal, and log the
  // failed get before the shutdown line.
  EXPECT_EXIT(GetAndHold(&chunk, 4, {0, 1, 2, 3, 4}), testing::ExitedWithCode(255),
              "BLOCKCACHE: " + uuid + ": KOLMBlockCacheGet\\(\\) failed with .*BLOCKCACHE: " +
                  uuid + ": Shutting down KOLMD Server Daemon\\.");
}

TEST_F(BlockCacheDeathTest, AnImplausibleKeyEndsTheProcessWhenKeysAreChecked) {
  // Never opened: just its address matters, as a store that is not the server's own.
  KOLMChunkStore otherStore;
  struct Case {
    const char* name;
    KOLMChunkIdentity identity;
    KOLMChunkStore* store;
    uint64_t block;
    bool dies;
  };
  // The rows sit on both sides of each limit: a raw chunk takes blocks 0 and 1 but not 2, a
  // sub-chunk takes type 4 but not 0 or 5, and a concat chunk takes type 5 but not 6. A null store
  // is accepted, another store is not.
  const Case cases[] = {
      {"raw block 0", {KOLMChunkCategory_Raw, 0}, nullptr, 0, false},
      {"raw block 1", {KOLMChunkCategory_Raw, 0}, nullptr, 1, false},
      {"raw block 2", {KOLMChunkCategory_Raw, 0}, nullptr, 2, true},
      {"sub-chunk type 0", {KOLMChunkCategory_Sub, KOLMSubChunkType_Unused}, nullptr, 5, true},
      {"sub-chunk type 4", {KOLMChunkCategory_Sub, KOLMSubChunkType_CCMap}, nullptr, 5, false},
      {"sub-chunk type 5", {KOLMChunkCategory_Sub, 5}, nullptr, 5, true},
      {"sub-chunk of another store",
       {KOLMChunkCategory_Sub, KOLMSubChunkType_CCMap},
       &otherStore,
       5,
       true},
      {"concat type 5",
       {KOLMChunkCategory_Concat, KOLMConcatChunkType_DataPayload},
       nullptr,
       9,
       false},
      {"concat type 6", {KOLMChunkCategory_Concat, 6}, nullptr, 9, true},
  };
  server_->param_.checkCacheKeys = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChunk chunk(server_.get(), c.identity, c.store);
    if (c.dies) {
      // One block in an 8-entry cache cannot fill it, so a death here comes from the key check.
      // The pattern asks for the VERIFY text to make sure of that.
      EXPECT_DEATH(GetAndHold(&chunk, 8, {c.block}), "VERIFY .*block_cache.cc");
    } else {
      LogCapture log;
      GetAndHold(&chunk, 8, {c.block});
      // BLOCKCACHE is the prefix under which a failed get is logged, so its absence shows that the
      // key was accepted and the get succeeded.
      EXPECT_FALSE(LogCapture::Contains("BLOCKCACHE"));
    }
  }
}

}  // namespace
