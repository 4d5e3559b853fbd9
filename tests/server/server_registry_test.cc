// The server's registries as the commands and statistics use them: the
// alias map's store names by type and creation time, data block numbers
// split into a data store and a block, chunks destroyed outside the server
// lock, and the server's fields of a statistics record.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fsck/format.h"
#include "kolm/runtime/status.h"
#include "kolm/server/server.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/unmapper.h"
#include "kolm/trees/tree_instances.h"
#include "tests/server/server_store_fixture.h"

namespace {

class ServerRegistryStoreTest : public ServerStoreTest {
 protected:
  // The names of the alias map that are no volume aliases.
  std::map<std::string, ZARNUUID> StoreNames() {
    std::map<std::string, ZARNUUID> names;
    for (const auto& [name, uuid] : server()->GetVolAliases()) {
      if (name.rfind("vol", 0) != 0) {
        names[name] = uuid;
      }
    }
    return names;
  }

  // Writes the creation time into the store's chunk header, in `txn`.
  TSK_ReturnStatus SetCreateTime(KOLMPhysicalTxn* txn, KOLMChunkStore* store, uint64_t sec,
                                 uint32_t nsec) {
    KOLMChunk* raw = nullptr;
    TSK_ReturnStatus status =
        KOLMFindChunk(store, server(), store->GetUUID(), KOLMChunkCategory_Raw, 0, &raw);
    KOLMBlockCacheEntOpaque* entry = nullptr;
    if (status == TSK_OK) {
      status = KOLMBlockCacheGet(raw, 1, KOLMCacheFlagExclusive, &entry, txn);
    }
    if (status != TSK_OK) {
      return status;
    }
    uint8_t* data = static_cast<uint8_t*>(KOLMBlockCacheData(entry));
    KOLMBlockCacheMarkDirty(txn, entry);
    KOLMStoreLE64(data + KOLMChunkHeaderBlock::kCreateTimeSecOffset, sec);
    KOLMStoreLE32(data + KOLMChunkHeaderBlock::kCreateTimeNsecOffset, nsec);
    return KOLMBlockCacheRelease(entry, txn);
  }

  // One write transaction on a fiber.
  TSK_ReturnStatus InTxn(const std::function<TSK_ReturnStatus(KOLMPhysicalTxn*)>& fn) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      KOLMPhysicalTxn txn;
      status = server()->GetPhysicalLog()->Begin(&txn,
                                                 static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
      if (status == TSK_OK) {
        status = fn(&txn);
        txn.Commit(false);
      }
    });
    return status;
  }

  TSK_ReturnStatus BuildUUIDMap() {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = server()->BuildUUIDMap(); });
    return status;
  }
};

// Three metadata stores made at times 5, 2 and 9 (the nanoseconds in the
// other order) are mcs0, mcs1 and mcs2 in the order 2, 5, 9; the root and
// data stores keep their names, and a rebuild starts afresh.
TEST_F(ServerRegistryStoreTest, MetadataStoresAreNamedByCreationTime) {
  KOLMParam param = SmallParam();
  param.oneGcs = false;
  CreateStore(param);
  KOLMChunkStore* stores[3] = {metaStore(), nullptr, nullptr};
  for (int i = 1; i < 3; i++) {
    ZARNUUID uuid;
    KOLMChunk* chunk = nullptr;
    OnFiber([&] { ASSERT_EQ(KOLMFormat::CreateTestChunk(server(), &uuid, &chunk), TSK_OK); });
    OnFiber([&] { ASSERT_EQ(server()->FindChunkStore(uuid, &stores[i], true), TSK_OK); });
  }
  const uint64_t secs[3] = {5, 2, 9};
  const uint32_t nsecs[3] = {1, 9, 0};
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              KOLMMCSTree* mcsTree = server()->GetRootChunkStore()->Tree<KOLMMCSTree>();
              TSK_ReturnStatus s = TSK_OK;
              for (int i = 1; i < 3 && s == TSK_OK; i++) {
                s = mcsTree->Insert(txn, KOLMMCSTreeKey::Make(stores[i]->GetUUID()),
                                    KOLMMCSTreeVal::Make(0));
              }
              for (int i = 0; i < 3 && s == TSK_OK; i++) {
                s = SetCreateTime(txn, stores[i], secs[i], nsecs[i]);
              }
              return s;
            }),
            TSK_OK);

  OnFiber([&] { server()->ChunkStorePopulateUUIDMap(stores[0], 7); });
  EXPECT_EQ(StoreNames().count("mcs7"), 1u);
  ASSERT_EQ(BuildUUIDMap(), TSK_OK);
  const std::map<std::string, ZARNUUID> expected = {{"rmcs", uuid_},
                                                    {"mcs0", stores[1]->GetUUID()},
                                                    {"mcs1", stores[0]->GetUUID()},
                                                    {"mcs2", stores[2]->GetUUID()},
                                                    {"dcs0", dataStore()->GetUUID()}};
  EXPECT_EQ(StoreNames(), expected);
  // The management volume's alias follows.
  EXPECT_EQ(server()->GetVolAliases().at("vol0"), server()->GetMgmtVolUUID());
  EXPECT_EQ(server()->GetNextVolAlias(), 1u);
}

// In a single store "rmcs", "mcs0" and "dcs0" all name the root.
TEST_F(ServerRegistryStoreTest, ASingleStoreHasAllThreeNames) {
  CreateStore();
  ASSERT_EQ(BuildUUIDMap(), TSK_OK);
  const std::map<std::string, ZARNUUID> expected = {
      {"rmcs", uuid_}, {"mcs0", uuid_}, {"dcs0", uuid_}};
  EXPECT_EQ(StoreNames(), expected);
}

// A data block number's high bits (above maxDCSShift, 46) name the data
// store, the rest is the block in it; an index without a store is not found.
TEST_F(ServerRegistryStoreTest, DataBlockNumbersSplitIntoStoreAndOffset) {
  CreateStore();
  ASSERT_EQ(server()->param_.maxDCSShift, 46u);
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              return server()->GetRootChunkStore()->Tree<KOLMDCSIndexTree>()->Insert(
                  txn, KOLMDCSIndexTreeKey::Make(3), KOLMDCSIndexTreeVal::Make(uuid_));
            }),
            TSK_OK);
  LogCapture log;
  OnFiber([&] {
    KOLMChunkStore* store = nullptr;
    uint64_t offset = 0;
    EXPECT_EQ(server()->DCSBlkNumInfo((uint64_t{3} << 46) + 7, &store, &offset), TSK_OK);
    EXPECT_EQ(store, server()->GetRootChunkStore());
    EXPECT_EQ(offset, 7u);
    EXPECT_EQ(server()->DCSBlkNumInfo((uint64_t{4} << 46) + 7, &store, &offset), TSK_NOT_FOUND);
  });
  EXPECT_EQ(CountLogLines("SERVER: " + KOLMUUIDToString(uuid_) + ": Failed to find data cs 4: "),
            1);
}

// Chunks leave the registry under the server lock and are destroyed after
// it is released (a destructor closes its object).
class LockProbe : public KOLMServer {
 public:
  using KOLMServer::KOLMServer;
  bool ServerLockHeld() const { return lock_.IsLocked(); }
};
LockProbe* gProbe = nullptr;
std::vector<bool> gHeldAtDestroy;

TEST(ServerChunkRegistryTest, ChunksAreDestroyedOutsideTheServerLock) {
  char tokens[4] = {};
  auto chunk = [&](int i) { return reinterpret_cast<KOLMChunk*>(&tokens[i]); };
  // Put back afterwards: without it no later test's chunks are freed.
  const KOLMServer::ChunkDestroyFn before = KOLMServer::GetChunkDestroyFn();
  KOLMServer::SetChunkDestroyFn(
      [](KOLMChunk*) { gHeldAtDestroy.push_back(gProbe->ServerLockHeld()); });
  {
    ZARNUUID a;
    a.words[0] = 1;
    ZARNUUID b;
    b.words[0] = 2;
    LockProbe probe(nullptr, KOLMParam(), a);
    gProbe = &probe;
    ASSERT_TRUE(probe.InsertChunk(chunk(0), a, {KOLMChunkCategory_Raw, 0}));
    ASSERT_TRUE(probe.InsertChunk(chunk(1), a, KOLMPLogIdentity));
    ASSERT_TRUE(probe.InsertChunk(chunk(2), b, {KOLMChunkCategory_Raw, 0}));
    ASSERT_TRUE(probe.InsertChunk(chunk(3), b, KOLMPLogIdentity));
    EXPECT_EQ(probe.RemoveChunk(a), TSK_OK);
    EXPECT_EQ(gHeldAtDestroy.size(), 2u);
    EXPECT_EQ(probe.RemoveAllChunks(), TSK_OK);
    EXPECT_EQ(probe.NumChunks(), 0u);
  }
  KOLMServer::SetChunkDestroyFn(before);
  EXPECT_EQ(gHeldAtDestroy, std::vector<bool>(4, false));
}

// The statistics record: the I/O block, no collector totals without a
// collector, the snapshot-deletion counters and the unmapper's figures.
TEST_F(ServerRegistryStoreTest, VolStatHoldsTheServersFigures) {
  CreateStore();
  KOLMVolContext::SnapDeleteStats c;
  c.errCount = 1;
  c.blksFreed = 2;
  c.maxVectExtentSize = 3;
  c.enqueued = 4;
  c.processed = 5;
  c.latencySumUSec = 6;
  c.latencyMaxUSec = 7;
  for (int i = 0; i < KOLMVolContext::kSnapDelHistBuckets; i++) {
    c.hist[i] = 10 + i;
  }
  server()->AddSnapDeleteStats(c);
  VolStat stat;
  stat.numUnlinkedObjs = 99;
  ASSERT_EQ(server()->GetVolStat(&stat), TSK_OK);
  EXPECT_EQ(stat.aio, server()->GetAIOStat());
  EXPECT_EQ(stat.numUnlinkedObjs, 0u);
  EXPECT_EQ(stat.numGarbageCollectedObjs, 0u);
  EXPECT_EQ(stat.snapDelErrCount, 1u);
  EXPECT_EQ(stat.snapDelBlksFreed, 2u);
  EXPECT_EQ(stat.snapDelMaxVectExtentSize, 3u);
  EXPECT_EQ(stat.snapDelEnqueued, 4u);
  EXPECT_EQ(stat.snapDelProcessed, 5u);
  EXPECT_EQ(stat.snapDelLatencySum, 6u);
  EXPECT_EQ(stat.snapDelLatencyMax, 7u);
  for (int i = 0; i < KOLMVolContext::kSnapDelHistBuckets; i++) {
    EXPECT_EQ(stat.snapDelHist[i], 10u + i);
  }
  const KOLMUnmapperStats unmap = server()->GetUnmapper().GetStats();
  EXPECT_EQ(stat.unmapValid, unmap.enabled);
  EXPECT_EQ(stat.unmapTotalMB, unmap.unmappedSize);
  EXPECT_EQ(stat.unmapBitmapsScanned, unmap.bitmapsScanned);
  EXPECT_EQ(stat.unmapReadBitmapMsec, unmap.totalReadTime / 1000);
  EXPECT_EQ(stat.unmapProcessMsec, unmap.totalUnmapTime / 1000);
}

}  // namespace
