// The engine's glue to the block cache on a laid-out store: the access
// context's gets, allocations and releases with their failure lines and fault
// sites, the clean-up after a failure, the fixed reference-count callbacks and
// page accessors, and the configuration the glue fills.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolm/btree/btree_glue.h"
#include "kolm/runtime/fault_injection.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/physical_txn.h"
#include "tests/storage/store_layout.h"

// The store fixture's helpers are built into this test program here.

namespace {

// Each test starts with four formatted metadata blocks in the ccmap chunk, none of them held.
// Tests build their own contexts on that chunk, so the holds and the kept failure of one operation
// stay apart from those of the next.
class GlueTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    StoreLayoutOptions options;
    options.ccmapBlocks = 64;
    OpenStore(options);
    ASSERT_EQ(
        InTxn([&](KOLMPhysicalTxn* txn) { return FormatCCMapRefCounts(server_, txn, layout_); }),
        TSK_OK);
    ccmap_ = SubChunk(KOLMSubChunkType_CCMap);
    // Blocks to get: allocated and formatted as tree nodes would be.
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                KOLMBtreeAccessCtx ctx(ccmap_, txn, 0);
                for (int i = 0; i < 4; i++) {
                  uint64_t blk = 0;
                  KOLMBlockCacheEntOpaque* e = nullptr;
                  // The steps hand their status out of the lambda instead of asserting, because a
                  // fatal gtest assertion returns without a value and would not compile in a
                  // lambda that returns a status.
                  TSK_ReturnStatus s = ctx.AllocMetaBlk(&blk);
                  if (s == TSK_OK) {
                    // The block was allocated a moment ago, so there is no content worth reading.
                    // The hold is exclusive because the header is written through it below.
                    s = ctx.Get(blk, KOLMCacheFlagExclusive | KOLMCacheFlagNoRead, &e);
                  }
                  if (s != TSK_OK) {
                    return s;
                  }
                  KOLMInitHeaderBlk(KOLMBlockCacheData(e),
                                    static_cast<uint32_t>(server_->param_.metaBlkShift),
                                    KOLM_BLK_TYPE_TEST_TREE);
                  // Marking comes after the header is written and before the release, while this
                  // context still holds the entry.
                  KOLMBlockCacheMarkDirty(txn, e);
                  blocks_.push_back(blk);
                  if ((s = ctx.Release(e)) != TSK_OK) {
                    return s;
                  }
                }
                return TSK_OK;
              }),
              TSK_OK);
  }
  void TearDown() override {
    // The injector belongs to the whole process: a pattern left armed would strike in the next
    // test. It is cleared before the base teardown so that closing the store meets no injected
    // fault either.
    KOLMFaultInjector::GetProcessInjector()->ClearAll();
    KOLMFaultInjector::GetProcessInjector()->SetEnabled(false);
    StoreTest::TearDown();
  }

  static void Arm(FaultInjectionSite site, std::deque<TSK_ReturnStatus> pattern) {
    KOLMFaultInjector* fi = KOLMFaultInjector::GetProcessInjector();
    fi->SetEnabled(true);
    // A pass through the site takes the next status of the pattern, and once the pattern is used
    // up the site passes again. With {TSK_IO_ERROR} the first pass fails and the second goes
    // through.
    fi->SimulateReturnPattern(site, FAULT_INJECTION_TRANSIENT, std::move(pattern));
  }

  // Entries of the block cache that anybody holds.
  uint64_t HeldEntries() {
    // Walks the entries of all shards and counts those with a writer or at least one reader. An
    // entry with three readers adds one, not three, so zero is the value that proves there is no
    // leak.
    KOLMBlockCache::Cache& cache = manager_->cache->blockCache().cache();
    uint64_t held = 0;
    for (uint32_t s = 0; s < cache.numShards(); s++) {
      KOLMCacheCore::Shard* shard = cache.GetShard(s);
      for (uint32_t i = 0; i < shard->numEntries(); i++) {
        KOLMCacheCore::Entry* e = shard->EntryAt(i);
        // The lock covers one entry at a time, so the sum is no snapshot of the whole cache. Call
        // this when no operation is running.
        KOLMMutexGuard g(e->lock);
        held += (e->state & KOLMCacheCore::Entry::kHasWt) != 0 ||
                KOLMCacheCore::Entry::Readers(e->state) != 0;
      }
    }
    return held;
  }

  // `fn` with a context in a read-only transaction, on a fiber.
  void InCtx(const std::function<void(KOLMBtreeAccessCtx&)>& fn) {
    OnFiber([&] {
      // The context is declared after the transaction it points to, so it is destroyed first. A
      // fatal assertion inside `fn` leaves just `fn`; the checks after InCtx still run.
      KOLMPhysicalTxn txn(server_, false, KOLMDefaultPagesPerROTxn, true);
      KOLMBtreeAccessCtx ctx(ccmap_, &txn, 0);
      fn(ctx);
    });
  }

  std::string Line(const char* what, TSK_ReturnStatus status) {
    // Must match the logged text exactly: the server's name, the failed call and the status text,
    // joined by colons after "WRAP".
    return std::string("WRAP: ") + server_->GetName() + ": " + what + ": " +
           TSK_ReturnStatusToString(status);
  }

  KOLMChunk* ccmap_ = nullptr;
  // Addresses in allocation order. SetUp released the entries but kept the blocks allocated, each
  // with a reference count of 1.
  std::vector<uint64_t> blocks_;
};

TEST_F(GlueTest, ContextReleasesEveryEntryItGotExactlyOnce) {
  InCtx([&](KOLMBtreeAccessCtx& ctx) {
    std::vector<KOLMBlockCacheEntOpaque*> got;
    for (uint64_t blk : blocks_) {
      KOLMBlockCacheEntOpaque* e = nullptr;
      ASSERT_EQ(ctx.Get(blk, KOLMCacheFlagShared, &e), TSK_OK);
      // The address accessors must give back the block that was asked for, and the page header
      // must be the very start of the entry's data, since the engine works on pages through these
      // callbacks.
      EXPECT_EQ(Oc_page_disk_addr(e), blk);
      EXPECT_EQ(get_node_addr(e), blk);
      EXPECT_EQ(Oc_page_hdr(e), KOLMBlockCacheData(e));
      got.push_back(e);
    }
    EXPECT_EQ(ctx.numHeld(), blocks_.size());
    // Four entries are held here; this leaves three for HandleError to release below.
    EXPECT_EQ(ctx.Release(got[1]), TSK_OK);
    EXPECT_EQ(ctx.numHeld(), blocks_.size() - 1);
    {
      // A second release of the same entry never reaches the cache.
      LogCapture log;
      EXPECT_EQ(ctx.Release(got[1]), TSK_INVALID_STATE);
      EXPECT_TRUE(LogCapture::Contains("does not hold"));
    }
    // No release fails during this clean-up, so the status passed in comes back unchanged. A
    // failing release would replace it.
    EXPECT_EQ(ctx.HandleError(TSK_NO_SPACE), TSK_NO_SPACE);
    EXPECT_EQ(ctx.numHeld(), 0u);
    // After the clean-up the caller's own releases are ignored.
    EXPECT_EQ(ctx.Release(got[0]), TSK_OK);
  });
  // Asks the cache itself rather than the context's own count, so a hold that the context forgot
  // without releasing would show here.
  EXPECT_EQ(HeldEntries(), 0u);
}

// Each block-layer failure is warned once with its line and kept as the
// operation's failure; later gets of the operation fail with it.
TEST_F(GlueTest, BlockLayerFailuresAreWarnedAndEndTheOperation) {
  struct Case {
    const char* name;
    FaultInjectionSite site;
    // The fixed part of the expected warning; Line() adds the server's name and the status.
    const char* line;
  };
  const Case cases[] = {
      {"get", BTREE_CACHE_GET, "KOLMBlockCacheGet failed"},
      {"alloc", BTREE_NODE_ALLOC, "KOLMAllocMetaBlk failed"},
      {"release", RELEASE_CACHE, "KOLMBlockCacheRelease failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One status in the pattern: the first pass of the site fails and later ones succeed, so the
    // failure of the second Get below can come from the context alone.
    Arm(c.site, {TSK_IO_ERROR});
    LogCapture log;
    InCtx([&](KOLMBtreeAccessCtx& ctx) {
      KOLMBlockCacheEntOpaque* e = nullptr;
      if (c.site == BTREE_CACHE_GET) {
        EXPECT_EQ(ctx.Get(blocks_[0], KOLMCacheFlagShared, &e), TSK_IO_ERROR);
        EXPECT_EQ(e, nullptr);
      } else if (c.site == BTREE_NODE_ALLOC) {
        uint64_t blk = 0;
        EXPECT_EQ(ctx.AllocMetaBlk(&blk), TSK_IO_ERROR);
        // A failed allocation must not mark the operation as having changed anything.
        EXPECT_FALSE(ctx.changed());
      } else {
        ASSERT_EQ(ctx.Get(blocks_[0], KOLMCacheFlagShared, &e), TSK_OK);
        EXPECT_EQ(ctx.Release(e), TSK_IO_ERROR);
        // Even a release that reports a failure ends the hold: the context no longer counts the
        // entry, and HeldEntries() after the loop body finds none in the cache.
        EXPECT_EQ(ctx.numHeld(), 0u);
      }
      EXPECT_EQ(ctx.failure(), TSK_IO_ERROR);
      // The site passes now; the operation does not.
      EXPECT_EQ(ctx.Get(blocks_[1], KOLMCacheFlagShared, &e), TSK_IO_ERROR);
      EXPECT_EQ(ctx.HandleError(ctx.failure()), TSK_IO_ERROR);
    });
    EXPECT_TRUE(LogCapture::Contains(Line(c.line, TSK_IO_ERROR))) << c.line;
    EXPECT_EQ(HeldEntries(), 0u);
  }
}

TEST_F(GlueTest, CleanUpReleasesAllAndReturnsTheLastFailure) {
  LogCapture log;
  InCtx([&](KOLMBtreeAccessCtx& ctx) {
    for (uint64_t blk : blocks_) {
      KOLMBlockCacheEntOpaque* e = nullptr;
      ASSERT_EQ(ctx.Get(blk, KOLMCacheFlagShared, &e), TSK_OK);
    }
    // Four entries are held and the pattern has three statuses: the first release fails, the
    // second passes, the third fails with TSK_IO_ERROR and the fourth passes. The clean-up has to
    // go on after a failure, and the last failure replaces TSK_NO_SPACE.
    Arm(CLEANUP_RELEASE, {TSK_FAILURE, TSK_OK, TSK_IO_ERROR});
    EXPECT_EQ(ctx.HandleError(TSK_NO_SPACE), TSK_IO_ERROR);
    EXPECT_EQ(ctx.numHeld(), 0u);
  });
  EXPECT_TRUE(LogCapture::Contains(Line("Failed during clean up", TSK_FAILURE)));
  EXPECT_TRUE(LogCapture::Contains(Line("Failed during clean up", TSK_IO_ERROR)));
  EXPECT_EQ(HeldEntries(), 0u);
}

TEST_F(GlueTest, ReferenceCountCallbacksCountThroughTheChunk) {
  const uint64_t blk = blocks_[0];
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              KOLMBtreeAccessCtx ctx(ccmap_, txn, 0);
              // The count goes 1, 2 after the raise, then 1 and 0 after the two calls of
              // BackendFreeNode, which drops one reference at a time. At 0 the block is free.
              EXPECT_EQ(BackendGetRefCount(ctx.wu(), blk), 1);
              EXPECT_EQ(BackendIncRefCount(ctx.wu(), blk), TSK_OK);
              EXPECT_EQ(BackendGetRefCount(ctx.wu(), blk), 2);
              EXPECT_EQ(BackendFreeNode(ctx.wu(), blk, 0), TSK_OK);
              EXPECT_EQ(BackendFreeNode(ctx.wu(), blk, 0), TSK_OK);
              EXPECT_TRUE(ctx.changed());
              // Unreadable (free): -1, which the engine refuses to take for 1.
              EXPECT_EQ(BackendGetRefCount(ctx.wu(), blk), -1);
              // A count of a free block is refused and kept as the failure.
              EXPECT_NE(BackendIncRefCount(ctx.wu(), blk), TSK_OK);
              EXPECT_NE(ctx.failure(), TSK_OK);
              return TSK_OK;
            }),
            TSK_OK);
}

TEST_F(GlueTest, ConfigurationTakesTheNodeSizeFromTheChunksServer) {
  struct Case {
    uint64_t shift;
    uint64_t nodeSize;
  };
  const Case cases[] = {{12, 4096}, {13, 8192}, {14, 16384}};
  // The server is shared with the rest of the fixture, so its shift has to be put back. The loop
  // uses non-fatal checks, which let control reach the restoring line even when one fails.
  const uint64_t saved = server_->param_.metaBlkShift;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shift);
    server_->param_.metaBlkShift = c.shift;
    Oc_vxt_cfg cfg;
    // Filling with a pattern first shows which fields the call really writes: a null sharing_test
    // or a zero root_fanout_limit cannot be left over from cleared memory.
    memset(&cfg, 0xab, sizeof cfg);
    // A null transaction is enough, as the configuration is taken from the chunk's server and the
    // arguments.
    KOLMBtreeAccessCtx ctx(ccmap_, nullptr, 0);
    EXPECT_EQ(VXTConfigurationInit(&cfg, ctx.wu(), KOLMVxtTreeCallbacks{}, 8, 16, 0), TSK_OK);
    // The node size is 1 shifted left by metaBlkShift, so 13 gives 8192.
    EXPECT_EQ(cfg.node_size, c.nodeSize);
    EXPECT_EQ(cfg.initialised, 1);
    EXPECT_EQ(cfg.key_size, 8);
    EXPECT_EQ(cfg.rcrd_size, 16);
    EXPECT_EQ(cfg.root_fanout_limit, 0);
    EXPECT_EQ(cfg.sharing_test, nullptr);
    EXPECT_EQ(cfg.get_node_sl, &BackendGetNodeShared);
    EXPECT_EQ(cfg.get_node_xl, &BackendGetNodeExclusive);
    EXPECT_EQ(cfg.release_node, &BackendReleaseNode);
    EXPECT_EQ(cfg.free_node, &BackendFreeNode);
    EXPECT_EQ(cfg.add_ref, &BackendIncRefCount);
    EXPECT_EQ(cfg.get_ref, &BackendGetRefCount);
    EXPECT_EQ(cfg.page_disk_addr, &Oc_page_disk_addr);
  }
  server_->param_.metaBlkShift = saved;

  // A fanout limit caps both fanouts; no chunk, no configuration.
  Oc_vxt_cfg cfg;
  KOLMBtreeAccessCtx ctx(ccmap_, nullptr, 0);
  // Five is the smallest fanout the engine accepts.
  EXPECT_EQ(VXTConfigurationInit(&cfg, ctx.wu(), KOLMVxtTreeCallbacks{}, 8, 16, 5), TSK_OK);
  EXPECT_EQ(cfg.root_fanout, 5);
  EXPECT_EQ(cfg.leaf_fanout, 5);
  EXPECT_EQ(cfg.index_fanout, 5);
  // Without a chunk there is no server to take the node size from.
  KOLMBtreeAccessCtx none(nullptr, nullptr, 0);
  EXPECT_EQ(VXTConfigurationInit(&cfg, none.wu(), KOLMVxtTreeCallbacks{}, 8, 16, 0), TSK_BAD_PARAM);
}

TEST(KOLMBackendExceptionTest, TextIsTheStatusText) {
  const KOLMBackendException e(TSK_NO_SPACE);
  EXPECT_EQ(e.status(), TSK_NO_SPACE);
  // Compares the characters, not the pointers, so what() may return a copy of the text.
  EXPECT_STREQ(e.what(), TSK_ReturnStatusToString(TSK_NO_SPACE));
}

}  // namespace
