// The process cache set: how the daemon and the tool size the block cache (and write the size
// back into the parameters), the set-up lines, the data cache that 0 blocks turn off, the first
// failing Init, the statistics print, the order of the exits, and the servers' way to the
// caches.
#include "kolm/storage/manager_cache.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kolm/manager/manager.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/server/server.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// Index of the first captured line containing `text`, or -1.
int LineOf(const std::string& text) {
  // The position in the captured log stands for time, so two results can be compared to check
  // which event came first. With repeated lines the earliest one counts.
  const std::vector<std::string> lines = LogCapture::Lines();
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].find(text) != std::string::npos) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Gives each test its own manager, registered as the process manager, on a running fiber runtime.
// The runtime comes up first and goes down last.
class ManagerCacheTest : public FiberRuntimeTest {
 protected:
  void SetUp() override {
    FiberRuntimeTest::SetUp();
    manager_ = std::make_unique<KOLMManager>();
    KOLMSetManager(manager_.get());
  }
  void TearDown() override {
    // Unregister before destroying, so that the process-wide pointer never refers to a dead
    // manager.
    KOLMSetManager(nullptr);
    manager_.reset();
    FiberRuntimeTest::TearDown();
  }

  // Init, `fn`, Exit on a fiber of manager 0 (where the page managers' fibers live).
  template <typename F>
  TSK_ReturnStatus InitAndExit(F fn) {
    // Starts as a failure, so a body that never ran can't pass for a successful Init.
    TSK_ReturnStatus status = TSK_FAILURE;
    RunOnMain([&] {
      status = manager_->cache->Init(manager_.get());
      // Runs whatever Init returned, which lets a test look at the caches a failed Init left
      // behind. Exit follows in that case too and has to cope with caches that never started.
      fn();
      manager_->cache->Exit();
    });
    return status;
  }

  std::unique_ptr<KOLMManager> manager_;
};

TEST_F(ManagerCacheTest, TheBlockCacheIsSizedByRoleMemoryAndLayering) {
  struct Case {
    const char* name;
    bool daemon;
    bool useMoreCpus;
    bool layered;
    uint64_t blocks;    // blockCacheNumBlks given
    uint64_t reserved;  // numBytesReserved
    // Entries expected in the block cache. In each row this is the sum of the two page counts
    // below.
    uint64_t want;
    uint64_t wantCachePages;
    // 0 means that no lower-layer page manager may exist at all.
    uint64_t wantLowerPages;
  };
  constexpr uint64_t kDefBlocks = KOLMDefaultBlockCacheNumBlks;
  constexpr uint64_t kDefReserve = 838860800;
  // The daemon takes the larger of the given count and its memory share: 50000 stays 50000 against
  // a share of 32768. The tool is capped at 8192 blocks unless useMoreCpus is set, and a smaller
  // count such as 1000 is kept. Layering doubles the result after the cap, so a tool given 100000
  // ends with 2 * 8192 = 16384, half for each page manager.
  const Case cases[] = {
      // 32% of 800 MiB is exactly 32768 blocks.
      {"daemon defaults", true, false, false, kDefBlocks, kDefReserve, 32768, 32768, 0},
      // 343597376 / 8192 = 41943.04 blocks.
      {"daemon with 1 GiB", true, false, false, kDefBlocks, 1ULL << 30, 41943, 41943, 0},
      {"daemon given more than its share", true, false, false, 50000, kDefReserve, 50000, 50000, 0},
      {"daemon with layering", true, false, true, kDefBlocks, kDefReserve, 65536, 32768, 32768},
      {"tool defaults", false, false, false, kDefBlocks, kDefReserve, 8192, 8192, 0},
      {"tool given 100000", false, false, false, 100000, kDefReserve, 8192, 8192, 0},
      {"tool with layering", false, false, true, 100000, kDefReserve, 16384, 8192, 8192},
      {"tool below its cap", false, false, false, 1000, kDefReserve, 1000, 1000, 0},
      {"tool with useMoreCpus", false, true, false, 100000, kDefReserve, 100000, 100000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manager for each case, because Init overwrites blockCacheNumBlks. The assignment
    // destroys the previous manager, so the new one has to be registered right away.
    manager_ = std::make_unique<KOLMManager>();
    KOLMSetManager(manager_.get());
    manager_->mode = c.daemon ? KOLMManager::kModeDaemon : KOLMManager::kModeTool;
    KOLMParam& p = manager_->params;
    p.useMoreCpus = c.useMoreCpus;
    p.enableLayeredFs = c.layered;
    p.blockCacheNumBlks = c.blocks;
    p.numBytesReserved = c.reserved;
    LogCapture log;
    EXPECT_EQ(InitAndExit([&] {
                KOLMBlockCache& bc = manager_->cache->blockCache();
                EXPECT_EQ(bc.cache().maxNumEntries(), c.want);
                EXPECT_EQ(bc.cache().numShards(), 1u);
                EXPECT_EQ(bc.blockSize(), 8192u);
                EXPECT_EQ(bc.cachePageMgr()->memSystem().numUnits(), c.wantCachePages);
                if (c.wantLowerPages == 0) {
                  EXPECT_EQ(bc.lowerLayerCachePageMgr(), nullptr);
                } else {
                  // A failing ASSERT returns from this lambda only, so InitAndExit still reaches
                  // Exit.
                  ASSERT_NE(bc.lowerLayerCachePageMgr(), nullptr);
                  EXPECT_EQ(bc.lowerLayerCachePageMgr()->memSystem().numUnits(), c.wantLowerPages);
                }
                EXPECT_FALSE(manager_->cache->dataCache().initialised());
                ASSERT_NE(manager_->cache->fsNodeCache(), nullptr);
                // The node cache has the same size in every case, whatever the role or the block
                // cache size.
                EXPECT_EQ(manager_->cache->fsNodeCache()->maxNumEntries(), 32768u);
                EXPECT_EQ(manager_->cache->fsNodeCache()->payloadSize(), 0u);
              }),
              TSK_OK);
    // The written-back size outlives Exit: a tool given 100000 reads 8192 here.
    EXPECT_EQ(p.blockCacheNumBlks, c.want);
    EXPECT_GE(LineOf("MGRCACHE: Init block cache: " + std::to_string(c.want) +
                     " blocks (entrySize 8192) with 1 shards.\n"),
              0);
    EXPECT_GE(LineOf("MGRCACHE: Init data cache: 0 blocks (entrySize 4096).\n"), 0);
  }
}

TEST_F(ManagerCacheTest, TheCachesStopInOrderAndZeroDataBlocksTurnTheDataCacheOff) {
  struct Case {
    uint64_t dataBlocks;
    bool dataOn;
  };
  const Case cases[] = {{0, false}, {64, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataBlocks);
    // Both cases share the fixture's manager, so the second one also shows that Init works again
    // after an Exit.
    manager_->params.dataCacheNumBlks = c.dataBlocks;
    manager_->params.blockCacheNumBlks = 64;
    LogCapture log;
    EXPECT_EQ(InitAndExit([&] {
                KOLMDataCache& dc = manager_->cache->dataCache();
                EXPECT_EQ(dc.initialised(), c.dataOn);
                if (c.dataOn) {
                  EXPECT_EQ(dc.maxNumEntries(), c.dataBlocks);
                  EXPECT_EQ(dc.payloadSize(), 4096u);
                  EXPECT_EQ(dc.numShards(), 1u);
                }
              }),
              TSK_OK);
    // After Exit the node cache is gone altogether, while the block and data cache objects remain
    // and only report that they are not initialised.
    EXPECT_EQ(manager_->cache->fsNodeCache(), nullptr);
    EXPECT_FALSE(manager_->cache->blockCache().cache().initialised());
    EXPECT_FALSE(manager_->cache->dataCache().initialised());
    const int fsNode = LineOf("FSNODECACHE: exiting\n");
    const int block = LineOf("BLKCACHE: exiting\n");
    const int data = LineOf("DATACACHE: exiting\n");
    EXPECT_GE(fsNode, 0);
    // Since fsNode is at least 0, this also fails when the block cache logged no exit line (-1).
    EXPECT_GT(block, fsNode);
    if (c.dataOn) {
      EXPECT_GT(data, block);
    } else {
      // A data cache that was never started must not log an exit.
      EXPECT_EQ(data, -1);
    }
    EXPECT_GE(LineOf("MGRCACHE: Init data cache: " + std::to_string(c.dataBlocks) +
                     " blocks (entrySize 4096).\n"),
              0);
  }
}

TEST_F(ManagerCacheTest, TheFirstFailingInitIsReturnedAndLaterCachesStayOff) {
  struct Case {
    const char* name;
    uint64_t shards;
    uint64_t dataBlocks;
    bool blockOn;
  };
  // Init goes block cache, data cache, node cache. With 0 shards the first step fails, and the 64
  // data blocks asked for are never set up. With one data block the second step fails while the
  // block cache is already running.
  const Case cases[] = {
      {"no block cache shard", 0, 64, false},
      {"a data cache of one block", 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->params.blockCacheNumBlks = 64;
    manager_->params.blockCacheNumShards = c.shards;
    manager_->params.dataCacheNumBlks = c.dataBlocks;
    EXPECT_EQ(InitAndExit([&] {
                EXPECT_EQ(manager_->cache->blockCache().cache().initialised(), c.blockOn);
                EXPECT_FALSE(manager_->cache->dataCache().initialised());
                EXPECT_EQ(manager_->cache->fsNodeCache(), nullptr);
              }),
              TSK_BAD_PARAM);
    // Exit must also stop a block cache that was running when a later cache failed.
    EXPECT_FALSE(manager_->cache->blockCache().cache().initialised());
  }
}

TEST_F(ManagerCacheTest, PrintStatShowsTheNodeCacheThenTheBlockCache) {
  manager_->params.blockCacheNumBlks = 64;
  char* text = nullptr;
  size_t length = 0;
  EXPECT_EQ(InitAndExit([&] {
              FILE* stream = open_memstream(&text, &length);
              manager_->cache->PrintStat(stream);
              // The stream sets text and length only when flushed or closed, so text must not be
              // read before this.
              fclose(stream);
            }),
            TSK_OK);
  ASSERT_NE(text, nullptr);
  // Without any get each summary is the itemised report, which goes to the log only.
  EXPECT_EQ(std::string(text), "FSNODECACHE: Aggregrated stats:\nBLKCACHE: Aggregrated stats:\n");
  // open_memstream allocates the buffer with malloc and leaves it to the caller.
  free(text);
}

TEST_F(ManagerCacheTest, ServersReachTheProcessCaches) {
  ZARNUUID uuid;
  KOLMUUIDGen(&uuid);
  KOLMServer viaManager(manager_.get(), KOLMParam(), uuid);
  // Without a manager of its own, this server finds the caches through the registered process
  // manager.
  KOLMServer viaProcess(nullptr, KOLMParam(), uuid);
  for (KOLMServer* server : {&viaManager, &viaProcess}) {
    // No Init has run here: the cache objects exist as soon as the manager does, so their
    // addresses can be compared.
    EXPECT_EQ(server->GetBlockCache(), &manager_->cache->blockCache());
    EXPECT_EQ(server->GetDataCache(), &manager_->cache->dataCache());
  }
  // From here the lookup through the process has nothing to find and must give null instead of a
  // stale pointer.
  KOLMSetManager(nullptr);
  EXPECT_EQ(viaProcess.GetBlockCache(), nullptr);
  EXPECT_EQ(viaProcess.GetDataCache(), nullptr);
  EXPECT_EQ(KOLMGetBlockCachePageMgr(KOLMCacheMgrType_Cache), nullptr);
}

TEST(ManagerTest, TheManagerStartsAsAToolThatChecksCacheKeys) {
  KOLMManager manager;
  EXPECT_FALSE(manager.IsDaemon());
  EXPECT_EQ(manager.processName, "kolmtool");
  EXPECT_FALSE(manager.serverRole);
  EXPECT_FALSE(manager.proxyRole);
  EXPECT_FALSE(manager.onHost);
  EXPECT_TRUE(manager.params.checkCacheKeys);
  // A plain parameter set leaves the key check off, so it is the manager that turns it on.
  EXPECT_FALSE(KOLMParam().checkCacheKeys);
  EXPECT_EQ(manager.maxIoVectors, static_cast<uint32_t>(sysconf(_SC_IOV_MAX)));
  ASSERT_NE(manager.cache, nullptr);
  EXPECT_EQ(manager.cache->fsNodeCache(), nullptr);
  EXPECT_FALSE(manager.cache->blockCache().cache().initialised());
  // The role is read from mode at each call, so a later change takes effect.
  manager.mode = KOLMManager::kModeDaemon;
  EXPECT_TRUE(manager.IsDaemon());
}

}  // namespace
