// The typed tree template on a laid-out store, every operation inside physical
// transactions: create, insert, lookup, delete of ranges (the empty ones
// included), statistics, clone with its copy-on-write and reference counts,
// deletion without leaks, a block-cache failure in the middle of an insert,
// node stamps, and contents that survive a restart and a killed process.
#include "kolm/trees/durable_map.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/btree/btree_glue.h"
#include "kolm/btree/vxt_node.h"
#include "kolm/runtime/fault_injection.h"
#include "kolm/runtime/fiber.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/chunk_tree.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/tree_instances.h"
#include "tests/storage/store_layout.h"

// The store fixture's helpers are built into the trees' test program here.

extern char** environ;

namespace {

using TestMap = KOLMTestTree;
using ExtMap = KOLMExtTestTree;
using FsMap = KOLMFileSysTree;

constexpr uint32_t kTopKey = 0xffffffff;
// Leaves and index nodes of at most five entries: a few dozen records make
// three levels.
constexpr uint32_t kSmallFanout = 5;
// Records at ascending keys that fill such a tree to three levels.
constexpr uint32_t kThreeLevels = 20;
// The file-system tree registers records of 4 bytes: a fanout of 10 still
// lets an entry carry a 16-byte file extent.
constexpr uint32_t kFsFanout = 10;
constexpr const char* kChildEnv = "KOLM_DURABLE_MAP_CRASH_CHILD";

KOLMTestTreeKey K(uint32_t k) { return KOLMTestTreeKey::Make(k); }
KOLMExtTestTreeVal E(uint64_t value, uint64_t length) {
  return KOLMExtTestTreeVal::Make(value, length);
}

KOLMFileSysTreeKey FileKey(uint64_t obj, uint64_t block) {
  return KOLMFileSysTreeKey::Make(obj, KEY_FILE, block);
}
KOLMFileSysTreeVal FileExtent(uint64_t nblks, uint64_t pblk) {
  KOLMFileSysTreeValExtent ext;
  ext.nblks = nblks;
  ext.pblkoff = pblk;
  KOLMFileSysTreeVal v;
  ext.Encode(v.bytes);
  return v;
}
bool SharedBit(const KOLMFileSysTreeVal& v) { return (KOLMLoadLE64(v.bytes) >> 60 & 1) != 0; }

class DurableMapTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    StoreLayoutOptions options;
    options.ccmapBlocks = 1000;
    OpenStore(options);
    FindChunks();
    ASSERT_EQ(
        InTxn([&](KOLMPhysicalTxn* txn) { return FormatCCMapRefCounts(server_, txn, layout_); }),
        TSK_OK);
  }
  void TearDown() override {
    KOLMFaultInjector::GetProcessInjector()->ClearAll();
    KOLMFaultInjector::GetProcessInjector()->SetEnabled(false);
    StoreTest::TearDown();
  }

  void FindChunks() {
    ccmap_ = SubChunk(KOLMSubChunkType_CCMap);
    refC_ = SubChunk(KOLMSubChunkType_CCMapRefC);
  }

  // The allocator's own count of free blocks: entry 2 of reference-count block 0.
  uint64_t FreeBlocks() {
    uint64_t free = 0;
    OnFiber([&] {
      KOLMPhysicalTxn txn(server_, false, KOLMDefaultPagesPerROTxn, true);
      KOLMBlockCacheEntOpaque* e = nullptr;
      ASSERT_EQ(KOLMBlockCacheGet(refC_, 0, KOLMCacheFlagShared, &e, &txn), TSK_OK);
      free = KOLMLoadLE64(static_cast<uint8_t*>(KOLMBlockCacheData(e)) + 48 + 8 * 2) >> 1;
      KOLMBlockCacheRelease(e, &txn);
    });
    return free;
  }
  uint64_t Refs(uint64_t blk) {
    uint64_t count = 0;
    OnFiber([&] {
      KOLMPhysicalTxn txn(server_, false, KOLMDefaultPagesPerROTxn, true);
      EXPECT_EQ(KOLMGetRefCountMetaBlk(ccmap_, blk, &count, &txn), TSK_OK);
    });
    return count;
  }
  // Entries of the block cache that anybody holds.
  uint64_t HeldEntries() {
    KOLMBlockCache::Cache& cache = manager_->cache->blockCache().cache();
    uint64_t held = 0;
    for (uint32_t s = 0; s < cache.numShards(); s++) {
      KOLMCacheCore::Shard* shard = cache.GetShard(s);
      for (uint32_t i = 0; i < shard->numEntries(); i++) {
        KOLMCacheCore::Entry* e = shard->EntryAt(i);
        KOLMMutexGuard g(e->lock);
        held += e->Holders() != 0;
      }
    }
    return held;
  }
  // The child blocks of an index node (none for a leaf).
  std::vector<uint64_t> Children(KOLMDurableMapBase& map, uint64_t blk) {
    std::vector<uint64_t> out;
    OnFiber([&] {
      KOLMPhysicalTxn txn(server_, false, KOLMDefaultPagesPerROTxn, true);
      KOLMBlockCacheEntOpaque* e = nullptr;
      ASSERT_EQ(KOLMBlockCacheGet(ccmap_, blk, KOLMCacheFlagShared, &e, &txn), TSK_OK);
      const uint8_t* p = static_cast<uint8_t*>(KOLMBlockCacheData(e));
      if (!oc_vxt_pg_is_leaf(p)) {
        for (int k = 0; k < oc_vxt_pg_used(p); k++) {
          out.push_back(oc_vxt_pg_child(map.cfg(), p, k));
        }
      }
      KOLMBlockCacheRelease(e, &txn);
    });
    return out;
  }

  template <typename Map>
  TSK_ReturnStatus Stats(Map& map, KOLMBTreeStats* stats) {
    return InTxn([&](KOLMPhysicalTxn* txn) { return map.GetStats(txn, *stats); });
  }
  uint32_t Depth(KOLMDurableMapBase& map) {
    KOLMBTreeStats stats;
    EXPECT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return map.GetStats(txn, &stats); }), TSK_OK);
    return stats.depth;
  }

  // Every record of [start, end) through a buffered scan.
  template <typename Map>
  std::vector<std::pair<typename Map::KeyType, typename Map::ValType>> Scan(
      Map& map, const typename Map::KeyType& start, const typename Map::KeyType& end) {
    std::vector<std::pair<typename Map::KeyType, typename Map::ValType>> out;
    OnFiber([&] {
      KOLMBTreeIterator<Map> it;
      TSK_ReturnStatus s = map.InitScan(start, end, it);
      while (s == TSK_OK && !it.AtEnd()) {
        out.emplace_back(it.key(), it.rcrd());
        s = it.Advance();
      }
      EXPECT_EQ(s, TSK_OK);
    });
    return out;
  }
  std::map<uint32_t, uint32_t> Points(TestMap& map) {
    std::map<uint32_t, uint32_t> out;
    for (const auto& [k, v] : Scan(map, K(0), K(kTopKey))) {
      out[k.value()] = v.value();
    }
    return out;
  }
  // Key unit -> value of the extent test tree.
  std::map<uint32_t, uint64_t> Units(ExtMap& map) {
    std::map<uint32_t, uint64_t> out;
    for (const auto& [k, v] : Scan(map, K(0), K(kTopKey))) {
      for (uint64_t i = 0; i < v.length(); i++) {
        EXPECT_TRUE(out.emplace(static_cast<uint32_t>(k.value() + i), v.value() + i).second);
      }
    }
    return out;
  }

  // A point tree of `n` records k -> k + 1000 at the keys 0, 2, 4 ...
  void FillPoints(TestMap& map, uint32_t n, uint32_t fanout = kSmallFanout) {
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return map.Create(txn, ccmap_, fanout); }), TSK_OK);
    for (uint32_t i = 0; i < n; i++) {
      ASSERT_EQ(
          InTxn([&](KOLMPhysicalTxn* txn) { return map.Insert(txn, K(2 * i), K(2 * i + 1000)); }),
          TSK_OK);
    }
  }

  KOLMChunk* ccmap_ = nullptr;
  KOLMChunk* refC_ = nullptr;
};

TEST_F(DurableMapTest, EmptyTreeFindsNothingAndCountsNothing) {
  ExtMap map;
  const uint64_t free = FreeBlocks();
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return map.Create(txn, ccmap_, 0); }), TSK_OK);
  EXPECT_TRUE(map.opened());
  EXPECT_EQ(FreeBlocks(), free - 1);
  EXPECT_EQ(Refs(map.rootBlock()), 1u);
  KOLMExtTestTreeKey k;
  KOLMExtTestTreeVal v;
  EXPECT_EQ(
      InTxn([&](KOLMPhysicalTxn* txn) { return map.LookupRange(txn, K(0), K(kTopKey), &k, &v); }),
      TSK_NOT_FOUND);
  KOLMBTreeStats stats;
  EXPECT_EQ(Stats(map, &stats), TSK_OK);
  EXPECT_EQ(stats.keys, 0u);
  EXPECT_EQ(stats.leafNodes, 0u);
  EXPECT_EQ(stats.numNodes, 0u);
}

// The first record of a half-open range, cut to it; empty ranges find nothing
// (also [0, 0), whose inclusive end would wrap to the largest key).
TEST_F(DurableMapTest, LookupRangeFindsTheFirstRecordOfTheRange) {
  ExtMap map;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              TSK_ReturnStatus s = map.Create(txn, ccmap_, 0);
              for (auto [k, v] : {std::pair{10u, E(100, 5)}, {20u, E(200, 10)}, {0u, E(7, 1)}}) {
                if (s == TSK_OK) {
                  s = map.InsertRange(txn, K(k), v);
                }
              }
              return s;
            }),
            TSK_OK);
  struct Case {
    uint32_t start, end;
    TSK_ReturnStatus status;
    uint32_t key;
    uint64_t value, length;
  };
  const Case cases[] = {
      {11, 13, TSK_OK, 11, 101, 2},  // inside one extent
      {15, 20, TSK_NOT_FOUND, 0, 0, 0}, {1, 11, TSK_OK, 10, 100, 1},
      {25, 1000, TSK_OK, 25, 205, 5},   {0, kTopKey, TSK_OK, 0, 7, 1},
      {12, 12, TSK_NOT_FOUND, 0, 0, 0}, {0, 0, TSK_NOT_FOUND, 0, 0, 0},
      {13, 11, TSK_NOT_FOUND, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    KOLMExtTestTreeKey k = K(999);
    KOLMExtTestTreeVal v = E(999, 999);
    EXPECT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                return map.LookupRange(txn, K(c.start), K(c.end), &k, &v);
              }),
              c.status);
    if (c.status == TSK_OK) {
      EXPECT_EQ(k.value(), c.key);
      EXPECT_EQ(v, E(c.value, c.length));
    } else {
      // Outputs untouched.
      EXPECT_EQ(k.value(), 999u);
      EXPECT_EQ(v, E(999, 999));
    }
  }
}

// With the existing-record output a present key is refused and its record
// handed back, the largest key included; without it the record is replaced.
TEST_F(DurableMapTest, InsertRefusesOrOverwritesAPresentKey) {
  TestMap map;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              TSK_ReturnStatus s = map.Create(txn, ccmap_, 0);
              for (uint32_t k : {0u, 5u, kTopKey}) {
                if (s == TSK_OK) {
                  s = map.Insert(txn, K(k), K(k + 1));
                }
              }
              return s;
            }),
            TSK_OK);
  struct Case {
    uint32_t key;
    bool withOut;
    TSK_ReturnStatus status;
    uint32_t stored;  // afterwards
  };
  const Case cases[] = {
      {5, true, TSK_EXISTS, 6},       {5, false, TSK_OK, 77},       {6, true, TSK_OK, 77},
      {kTopKey, true, TSK_EXISTS, 0}, {kTopKey, false, TSK_OK, 77}, {0, true, TSK_EXISTS, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.key) + (c.withOut ? " with out" : ""));
    KOLMTestTreeVal existing = K(12345);
    EXPECT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                return map.Insert(txn, K(c.key), K(77), c.withOut ? &existing : nullptr);
              }),
              c.status);
    if (c.status == TSK_EXISTS) {
      EXPECT_EQ(existing.value(), c.stored);
    }
    KOLMTestTreeVal stored;
    EXPECT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return map.Insert(txn, K(c.key), K(1), &stored); }),
              TSK_EXISTS);
    EXPECT_EQ(stored.value(), c.stored);
  }
}

// [start, end) goes; a range with start >= end deletes nothing, also at the
// smallest key, whose KeyDec wraps to the largest in this tree.
TEST_F(DurableMapTest, DeleteRangeOfAnEmptyRangeDeletesNothing) {
  struct Case {
    uint32_t start, end;
    std::vector<uint32_t> gone;
  };
  const Case cases[] = {
      {0, 0, {}},         {5, 5, {}},       {9, 3, {}},
      {12, 14, {12, 13}}, {0, 11, {0, 10}}, {kTopKey - 2, kTopKey, {kTopKey - 2, kTopKey - 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    ExtMap map;
    ASSERT_EQ(
        InTxn([&](KOLMPhysicalTxn* txn) {
          TSK_ReturnStatus s = map.Create(txn, ccmap_, 0);
          for (auto [k, v] : {std::pair{10u, E(100, 5)}, {0u, E(7, 1)}, {kTopKey - 2, E(50, 3)}}) {
            if (s == TSK_OK) {
              s = map.InsertRange(txn, K(k), v);
            }
          }
          return s;
        }),
        TSK_OK);
    std::map<uint32_t, uint64_t> want = Units(map);
    for (uint32_t k : c.gone) {
      want.erase(k);
    }
    EXPECT_EQ(
        InTxn([&](KOLMPhysicalTxn* txn) { return map.DeleteRange(txn, K(c.start), K(c.end)); }),
        TSK_OK);
    EXPECT_EQ(Units(map), want);
    EXPECT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return map.DeleteTree(txn); }), TSK_OK);
  }
}

TEST_F(DurableMapTest, InsertRangeReplacesWhatTheRecordCovers) {
  ExtMap map;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              TSK_ReturnStatus s = map.Create(txn, ccmap_, 0);
              if (s == TSK_OK) {
                s = map.InsertRange(txn, K(10), E(100, 10));
              }
              if (s == TSK_OK) {
                s = map.InsertRange(txn, K(13), E(500, 4));
              }
              return s;
            }),
            TSK_OK);
  std::map<uint32_t, uint64_t> want;
  for (uint32_t k = 10; k < 20; k++) {
    want[k] = k >= 13 && k < 17 ? 500 + (k - 13) : 100 + (k - 10);
  }
  EXPECT_EQ(Units(map), want);
  // A record that would run past the largest key is refused before any change.
  EXPECT_EQ(
      InTxn([&](KOLMPhysicalTxn* txn) { return map.InsertRange(txn, K(kTopKey - 1), E(1, 3)); }),
      TSK_BAD_PARAM);
  EXPECT_TRUE(server_->IsHealthy());
  EXPECT_EQ(Units(map), want);
}

TEST_F(DurableMapTest, StatisticsOfAThreeLevelTree) {
  TestMap map;
  FillPoints(map, kThreeLevels);
  KOLMBTreeStats stats;
  ASSERT_EQ(Stats(map, &stats), TSK_OK);
  EXPECT_EQ(stats.depth, 3u);
  EXPECT_EQ(stats.keys, kThreeLevels);
  EXPECT_EQ(stats.numNodes, stats.leafNodes + stats.indexNodes);
  EXPECT_LE(stats.rootFanout, kSmallFanout);
  EXPECT_LE(stats.leafCapacityMax, kSmallFanout);
  EXPECT_GE(stats.leafCapacityMin, 1u);
  EXPECT_EQ(stats.nodeAddr[0], static_cast<uint16_t>(map.rootBlock()));
  EXPECT_EQ(stats.nodeRefCnt[0], 1u);
  EXPECT_EQ(stats.leafCountByStamp[0], stats.leafNodes);
}

// The page searches with the tree's comparison compiled in answer on every node what the
// searches through the comparison callbacks answer, for stored keys, gaps and both ends.
TEST_F(DurableMapTest, TypedSearchesAnswerAsTheComparisonCallbacks) {
  TestMap points;
  FillPoints(points, kThreeLevels);
  ExtMap extents;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              TSK_ReturnStatus s = extents.Create(txn, ccmap_, kSmallFanout);
              for (uint32_t i = 0; i < kThreeLevels && s == TSK_OK; i++) {
                s = extents.InsertRange(txn, K(10 * i), E(100 * i, 5));
              }
              return s;
            }),
            TSK_OK);
  for (KOLMDurableMapBase* map :
       {static_cast<KOLMDurableMapBase*>(&points), static_cast<KOLMDurableMapBase*>(&extents)}) {
    const Oc_vxt_cfg* c = map->cfg();
    ASSERT_NE(c->search_index_le, nullptr);
    ASSERT_NE(c->search_leaf_ge, nullptr);
    ASSERT_NE(c->search_leaf_le, nullptr);
    std::vector<uint64_t> todo{map->rootBlock()};
    size_t leaves = 0, indexes = 0;
    while (!todo.empty()) {
      const uint64_t blk = todo.back();
      todo.pop_back();
      for (uint64_t child : Children(*map, blk)) {
        todo.push_back(child);
      }
      OnFiber([&] {
        KOLMPhysicalTxn txn(server_, false, KOLMDefaultPagesPerROTxn, true);
        KOLMBlockCacheEntOpaque* e = nullptr;
        ASSERT_EQ(KOLMBlockCacheGet(ccmap_, blk, KOLMCacheFlagShared, &e, &txn), TSK_OK);
        const uint8_t* p = static_cast<uint8_t*>(KOLMBlockCacheData(e));
        const bool leaf = oc_vxt_pg_is_leaf(p);
        (leaf ? leaves : indexes)++;
        for (uint32_t k = 0; k <= 10 * kThreeLevels + 10; k++) {
          for (uint32_t probe : {k, kTopKey - k}) {
            const KOLMTestTreeKey key = K(probe);
            if (leaf) {
              EXPECT_EQ(c->search_leaf_ge(c, p, &key),
                        OcVxtSearchLeafGe(c, p, &key, c->RcrdCompare0))
                  << "block " << blk << " key " << probe;
              EXPECT_EQ(c->search_leaf_le(c, p, &key),
                        OcVxtSearchLeafLe(c, p, &key, c->RcrdCompare0))
                  << "block " << blk << " key " << probe;
            } else {
              EXPECT_EQ(c->search_index_le(c, p, &key),
                        OcVxtSearchIndexLe(c, p, &key, c->KeyCompare))
                  << "block " << blk << " key " << probe;
            }
          }
        }
        KOLMBlockCacheRelease(e, &txn);
      });
    }
    EXPECT_GT(leaves, 2u);
    EXPECT_GT(indexes, 1u);
  }
}

// A handle opened on the recorded root after a restart reads what was written.
TEST_F(DurableMapTest, OpenedTreeReadsWhatWasWrittenBeforeARestart) {
  uint64_t root = 0;
  std::map<uint32_t, uint32_t> want;
  {
    TestMap map;
    FillPoints(map, kThreeLevels);
    root = map.rootBlock();
    want = Points(map);
  }
  ASSERT_EQ(Flush(), TSK_OK);
  Restart();
  FindChunks();
  TestMap map;
  ASSERT_EQ(map.Open(ccmap_, root, kSmallFanout), TSK_OK);
  EXPECT_EQ(Points(map), want);
  EXPECT_EQ(Depth(map), 3u);
}

// After a clone of a three-level tree the root's children are counted twice;
// one insert into the source copies one node per level below the root,
// leaves the clone as it was, and the differ finds exactly that key.
TEST_F(DurableMapTest, CloneSharesAndOneInsertCopiesOneNodePerLevel) {
  TestMap source;
  FillPoints(source, kThreeLevels);
  ASSERT_EQ(Depth(source), 3u);
  TestMap clone;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return clone.Clone(txn, source, kSmallFanout); }),
            TSK_OK);
  const std::vector<uint64_t> top = Children(source, source.rootBlock());
  ASSERT_EQ(Children(clone, clone.rootBlock()), top);
  for (uint64_t c : top) {
    EXPECT_EQ(Refs(c), 2u) << c;
  }
  const std::map<uint32_t, uint32_t> before = Points(source);

  const uint64_t free = FreeBlocks();
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return source.Insert(txn, K(1), K(1)); }), TSK_OK);
  EXPECT_EQ(FreeBlocks(), free - 2);

  // Exactly one root entry now names a copy; the original is the clone's alone.
  const std::vector<uint64_t> now = Children(source, source.rootBlock());
  ASSERT_EQ(now.size(), top.size());
  int changed = 0;
  for (size_t i = 0; i < top.size(); i++) {
    if (now[i] == top[i]) {
      EXPECT_EQ(Refs(top[i]), 2u);
      continue;
    }
    changed++;
    EXPECT_EQ(Refs(now[i]), 1u);
    EXPECT_EQ(Refs(top[i]), 1u);
    // Below the copy: one leaf copied, the others now counted by both copies.
    const std::vector<uint64_t> old = Children(clone, top[i]);
    const std::vector<uint64_t> copy = Children(source, now[i]);
    ASSERT_EQ(old.size(), copy.size());
    int leaves = 0;
    for (size_t j = 0; j < old.size(); j++) {
      if (old[j] != copy[j]) {
        leaves++;
        EXPECT_EQ(Refs(copy[j]), 1u);
        EXPECT_EQ(Refs(old[j]), 1u);
      } else {
        EXPECT_EQ(Refs(old[j]), 2u);
      }
    }
    EXPECT_EQ(leaves, 1);
  }
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(Points(clone), before);
  std::map<uint32_t, uint32_t> after = before;
  after[1] = 1;
  EXPECT_EQ(Points(source), after);

  struct Report {
    int kind;
    uint32_t key;
  };
  std::vector<Report> reports;
  OnFiber([&] {
    KOLMPhysicalTxn txn(server_, false, KOLMDefaultPagesPerROTxn, true);
    KOLMBtreeAccessCtx ctx(ccmap_, &txn, 0);
    const KOLMTestTreeKey min = K(0);
    Oc_vxt_differ differ = {};
    ASSERT_EQ(
        init_vxt_tree_cursor(ctx.wu(), source.state(), source.rootBlock(), &min, &differ.cursor1),
        TSK_OK);
    ASSERT_EQ(
        init_vxt_tree_cursor(ctx.wu(), clone.state(), clone.rootBlock(), &min, &differ.cursor2),
        TSK_OK);
    differ.arg = &reports;
    differ.budget = 1000;
    differ.report = [](void* arg, Oc_vxt_cursor*, Oc_vxt_cursor*, const Oc_vxt_diff_report* r) {
      const void* key = r->key1 != nullptr ? r->key1 : r->key2;
      static_cast<std::vector<Report>*>(arg)->push_back(
          {r->kind, KOLMLoadLE32(static_cast<const uint8_t*>(key))});
    };
    EXPECT_EQ(oc_vxt_tree_differ(&differ), TSK_OK);
    exit_vxt_tree_cursor(differ.cursor1);
    exit_vxt_tree_cursor(differ.cursor2);
    EXPECT_EQ(ctx.numHeld(), 0u);
  });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, OC_VXT_DIFF_ONLY_FIRST);
  EXPECT_EQ(reports[0].key, 1u);
  EXPECT_EQ(HeldEntries(), 0u);
}

// Deleting a tree and its clone, after both were changed, gives every block
// back to the allocator, whichever goes first.
TEST_F(DurableMapTest, DeletingATreeAndItsCloneFreesEveryBlock) {
  for (bool sourceFirst : {true, false}) {
    SCOPED_TRACE(sourceFirst ? "source first" : "clone first");
    const uint64_t free = FreeBlocks();
    {
      TestMap source;
      FillPoints(source, 60);
      TestMap clone;
      // The clone's pages are the source's: its fanout must be the same.
      EXPECT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return clone.Clone(txn, source, 0); }),
                TSK_BAD_PARAM);
      ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return clone.Clone(txn, source, kSmallFanout); }),
                TSK_OK);
      ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                  TSK_ReturnStatus s = TSK_OK;
                  for (uint32_t k = 1; k < 120 && s == TSK_OK; k += 8) {
                    s = source.Insert(txn, K(k), K(k));
                    if (s == TSK_OK) {
                      s = clone.DeleteRange(txn, K(k + 1), K(k + 4));
                    }
                  }
                  return s;
                }),
                TSK_OK);
      TestMap* first = sourceFirst ? &source : &clone;
      TestMap* second = sourceFirst ? &clone : &source;
      ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return first->DeleteTree(txn); }), TSK_OK);
      EXPECT_LT(FreeBlocks(), free);
      ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return second->DeleteTree(txn); }), TSK_OK);
    }
    EXPECT_EQ(FreeBlocks(), free);
  }
}

// A root whose own reference cannot be dropped is reported, not ignored.
TEST_F(DurableMapTest, DeleteTreeReportsAFailedDropOfTheRoot) {
  TestMap map;
  FillPoints(map, 3);
  // An allocated block without references: the drop is refused.
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              uint64_t rcBlk = 0;
              uint32_t k = 0;
              ccmap_->CalcRefCountBlkInfo(map.rootBlock(), &rcBlk, &k);
              KOLMBlockCacheEntOpaque* e = nullptr;
              TSK_ReturnStatus s = KOLMBlockCacheGet(refC_, rcBlk, KOLMCacheFlagExclusive, &e, txn);
              if (s == TSK_OK) {
                KOLMBlockCacheMarkDirty(txn, e);
                KOLMStoreLE64(static_cast<uint8_t*>(KOLMBlockCacheData(e)) + 48 + 8 * k, 1);
                KOLMBlockCacheRelease(e, txn);
              }
              return s;
            }),
            TSK_OK);
  EXPECT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return map.DeleteTree(txn); }), TSK_INVALID_STATE);
}

// A get that fails in the middle of an insert: every block the insert held
// is released once, the failure is returned, and once the insert has changed
// a block its transaction is failed, so that nothing of it becomes durable.
TEST_F(DurableMapTest, BlockCacheFailureInAnInsertReleasesAllAndIsNotMadeDurable) {
  struct Case {
    uint64_t countdown;  // gets that succeed first
    bool changed;        // the insert had dirtied a block when the get failed
  };
  // The insert takes each node of its path exclusive once, the root first,
  // and dirties it at once: a failure at the root, one level down, at the leaf.
  const Case cases[] = {{0, false}, {1, true}, {2, true}};
  uint64_t root = 0;
  {
    TestMap map;
    FillPoints(map, kThreeLevels);
    root = map.rootBlock();
  }
  ASSERT_EQ(Flush(), TSK_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE("countdown " + std::to_string(c.countdown));
    TestMap map;
    ASSERT_EQ(map.Open(ccmap_, root, kSmallFanout), TSK_OK);
    const std::map<uint32_t, uint32_t> before = Points(map);
    KOLMFaultInjector* fi = KOLMFaultInjector::GetProcessInjector();
    fi->SetEnabled(true);
    ASSERT_EQ(fi->Arm(BTREE_CACHE_GET, FAULT_INJECTION_TRANSIENT, TSK_IO_ERROR, c.countdown),
              TSK_OK);
    EXPECT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return map.Insert(txn, K(1), K(1)); }),
              TSK_IO_ERROR);
    EXPECT_TRUE(fi->CheckFaultHit(BTREE_CACHE_GET));
    fi->ClearAll();
    EXPECT_EQ(HeldEntries(), 0u);
    EXPECT_EQ(server_->IsHealthy(), !c.changed);
    EXPECT_EQ(server_->GetPhysicalLog()->state() == KOLMPhysicalLog::kParalyzed, c.changed);
    if (c.changed) {
      Restart();
      FindChunks();
      ASSERT_EQ(map.Open(ccmap_, root, kSmallFanout), TSK_OK);
    }
    EXPECT_EQ(Points(map), before);
  }
}

// Nodes of the file-system tree carry the server's latest snapshot id, which
// the tree's root stamp follows; every other tree stamps 0.
TEST_F(DurableMapTest, OnlyFileSystemTreeNodesCarryTheLatestSnapshotId) {
  server_->SetLatestSnapId(7);
  FsMap fs;
  TestMap test;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              TSK_ReturnStatus s = fs.Create(txn, ccmap_, kFsFanout);
              if (s == TSK_OK) {
                s = test.Create(txn, ccmap_, kSmallFanout);
              }
              for (uint64_t b = 0; b < 40 && s == TSK_OK; b++) {
                s = fs.InsertRange(txn, FileKey(5, 10 * b), FileExtent(2, 1000 + b));
                if (s == TSK_OK) {
                  s = test.Insert(txn, K(static_cast<uint32_t>(b)), K(0));
                }
              }
              return s;
            }),
            TSK_OK);
  struct Case {
    KOLMDurableMapBase* map;
    uint64_t stamp;
  };
  for (const Case& c : {Case{&fs, 7}, Case{&test, 0}}) {
    SCOPED_TRACE(c.map->blkType());
    KOLMBTreeStats stats;
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return c.map->GetStats(txn, &stats); }), TSK_OK);
    EXPECT_GE(stats.depth, 2u);
    EXPECT_EQ(stats.rootStamp, c.stamp);
    EXPECT_EQ(c.map->rootStamp(), c.stamp);
    EXPECT_EQ(stats.leafPageMinSid, c.stamp);
    EXPECT_EQ(stats.leafPageMaxSid, c.stamp);
    EXPECT_EQ(stats.intPagesMinSid, c.stamp);
    EXPECT_EQ(stats.intPagesMaxSid, c.stamp);
  }
}

// A clone of a root leaf marks the clone's records shared at once; a deeper
// tree's leaves read as shared through the clone (their stamp is below its
// root's) and have their records marked when the clone copies them on write.
TEST_F(DurableMapTest, CloneMarksRecordsSharedWhenTheyBecomeShared) {
  auto lookup = [&](FsMap& map, uint64_t block) {
    KOLMFileSysTreeKey k;
    KOLMFileSysTreeVal v;
    EXPECT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                return map.LookupRange(txn, FileKey(5, block), FileKey(5, block + 1), &k, &v);
              }),
              TSK_OK);
    return SharedBit(v);
  };
  struct Case {
    uint64_t records;
    bool sharedAtClone;
  };
  for (const Case& c : {Case{3, true}, Case{40, true}}) {
    SCOPED_TRACE(c.records);
    FsMap source;
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                TSK_ReturnStatus s = source.Create(txn, ccmap_, kFsFanout);
                for (uint64_t b = 0; b < c.records && s == TSK_OK; b++) {
                  s = source.InsertRange(txn, FileKey(5, 10 * b), FileExtent(2, 1000 + b));
                }
                return s;
              }),
              TSK_OK);
    FsMap clone;
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return clone.Clone(txn, source, kFsFanout); }),
              TSK_OK);
    EXPECT_EQ(lookup(clone, 10), c.sharedAtClone);
    EXPECT_FALSE(lookup(source, 10));
    // A write into the clone's first leaf copies it: its other records are
    // now shared in the clone and still private in the source.
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                return clone.InsertRange(txn, FileKey(5, 0), FileExtent(1, 9));
              }),
              TSK_OK);
    EXPECT_TRUE(lookup(clone, 10));
    EXPECT_FALSE(lookup(clone, 0));
    EXPECT_FALSE(lookup(source, 10));
  }
}

// Lookups on every manager at once through a clone opened afresh: each learns
// the root's stamp as it gets the root, while the others read it, and each
// tells the clone's own leaf from the leaves it still shares with its source.
TEST_F(DurableMapTest, LookupsOnEveryManagerAtOnceTellSharedLeavesAlike) {
  constexpr uint64_t kRecords = 40;
  FsMap source;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              TSK_ReturnStatus s = source.Create(txn, ccmap_, kFsFanout);
              for (uint64_t b = 0; b < kRecords && s == TSK_OK; b++) {
                s = source.InsertRange(txn, FileKey(5, 10 * b), FileExtent(2, 1000 + b));
              }
              return s;
            }),
            TSK_OK);
  server_->SetLatestSnapId(7);  // the clone's nodes are stamped 7, the source's 0
  FsMap clone;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return clone.Clone(txn, source, kFsFanout); }),
            TSK_OK);
  // The write copies the clone's first leaf: only its records are private.
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              return clone.InsertRange(txn, FileKey(5, 0), FileExtent(1, 9));
            }),
            TSK_OK);
  // The answers of one lookup at a time through the clone itself.
  auto shared = [&](FsMap& map, uint64_t b, int* status) {
    KOLMPhysicalTxn txn(server_, false, KOLMDefaultPagesPerROTxn, true);
    KOLMFileSysTreeKey k;
    KOLMFileSysTreeVal v;
    *status = map.LookupRange(&txn, FileKey(5, 10 * b), FileKey(5, 10 * b + 1), &k, &v);
    return SharedBit(v);
  };
  std::vector<bool> want(kRecords);
  OnFiber([&] {
    for (uint64_t b = 0; b < kRecords; b++) {
      int status = TSK_OK;
      want[b] = shared(clone, b, &status);
      ASSERT_EQ(status, TSK_OK) << b;
    }
  });
  ASSERT_FALSE(want.front());
  ASSERT_TRUE(want.back());

  FsMap opened;
  ASSERT_EQ(opened.Open(ccmap_, clone.rootBlock(), kFsFanout), TSK_OK);
  const int managers = static_cast<int>(KOLMFiber_GetIOManagers());
  std::atomic<int> found{0};
  std::atomic<int> wrong{0};
  std::vector<KOLMFiber*> readers;
  for (int m = 1; m < managers; m++) {
    readers.push_back(KOLMFiber_CreateOn(
        m,
        [&] {
          for (uint64_t b = 0; b < kRecords; b++) {
            int status = TSK_OK;
            const bool got = shared(opened, b, &status);
            if (status == TSK_OK) {
              found++;
              wrong += got != want[b];
            }
          }
        },
        "lookup"));
  }
  for (KOLMFiber* f : readers) {
    f->Join();
  }
  EXPECT_EQ(found.load(), (managers - 1) * static_cast<int>(kRecords));
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(opened.rootStamp(), 7u);
}

// What a walk of a checked tree shows: every node, and each leaf's records
// with their own sizes.
struct WalkSeen : KOLMTreeWalkVisitor {
  struct Seen {
    KOLMFileSysTreeKey key;
    std::vector<uint8_t> bytes;
  };
  void Node(const KOLMTreeWalkNode& node) override { nodes.push_back(node); }
  void Record(const void* key, const void* rcrd, uint32_t size) override {
    Seen r;
    memcpy(r.key.bytes, key, sizeof r.key.bytes);
    const uint8_t* b = static_cast<const uint8_t*>(rcrd);
    r.bytes.assign(b, b + size);
    records.push_back(std::move(r));
  }
  std::vector<KOLMTreeWalkNode> nodes;
  std::vector<Seen> records;
};

// The walks of a tree the validator passed show what a scan of every key
// shows, the records of leaves shared with a clone marked as the scan marks
// them, each with its own size; the nodes as the statistics count them; the
// leaves walked one by one, on every manager at once, alike.
TEST_F(DurableMapTest, WalksOfACheckedTreeShowWhatItsScanShows) {
  FsMap source;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              TSK_ReturnStatus s = source.Create(txn, ccmap_, kFsFanout);
              for (uint64_t b = 0; b < 30 && s == TSK_OK; b++) {
                s = source.InsertRange(txn, FileKey(5, 10 * b), FileExtent(2, 1000 + b));
              }
              // Records of other kinds and sizes (those the small fanout takes).
              for (uint64_t obj = 6; obj < 30 && s == TSK_OK; obj++) {
                KOLMFileSysTreeValEmbedded data;
                data.data = std::string(obj % 9, 'd');
                KOLMFileSysTreeVal v;
                uint32_t size = 0;
                s = data.Encode(v.bytes, sizeof v.bytes, &size);
                if (s == TSK_OK) {
                  s = source.InsertRange(txn, FileKey(obj, 0), v);
                }
                KOLMFileSysTreeValDirPtr ptr;
                ptr.dirId = 2;
                ptr.nameHash = obj;
                ptr.Encode(v.bytes);
                if (s == TSK_OK) {
                  s = source.InsertRange(txn, KOLMFileSysTreeKey::Make(obj, KEY_DIR_PTR, obj << 8),
                                         v);
                }
              }
              return s;
            }),
            TSK_OK);
  server_->SetLatestSnapId(3);
  FsMap clone;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return clone.Clone(txn, source, kFsFanout); }),
            TSK_OK);
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              return clone.InsertRange(txn, FileKey(5, 0), FileExtent(1, 9));
            }),
            TSK_OK);
  KOLMFileSysTreeKey top;
  memset(top.bytes, 0xff, sizeof top.bytes);
  for (FsMap* map : {&source, &clone}) {
    SCOPED_TRACE(map == &source ? "source" : "clone");
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                KOLMBtreeAccessCtx ctx(map->chunk(), txn, 0);
                return ctx.HandleError(oc_vxt_op_validate_b(ctx.wu(), map->state()));
              }),
              TSK_OK);
    const auto scan = Scan(*map, KOLMFileSysTreeKey{}, top);
    WalkSeen seen;
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return map->WalkChecked(txn, &seen, true); }),
              TSK_OK);
    ASSERT_EQ(seen.records.size(), scan.size());
    bool anyShared = false, anyOwn = false;
    for (size_t i = 0; i < scan.size(); i++) {
      const auto& [key, val] = scan[i];
      const WalkSeen::Seen& r = seen.records[i];
      EXPECT_EQ(r.key, key) << i;
      uint32_t size = 0;
      ASSERT_EQ(KOLMFileSysTreeRcrdCheck(key, val.bytes, sizeof val.bytes, &size), TSK_OK);
      ASSERT_EQ(r.bytes.size(), size) << i;
      EXPECT_EQ(memcmp(r.bytes.data(), val.bytes, size), 0) << i;
      if (key.type() == KEY_FILE) {
        (SharedBit(val) ? anyShared : anyOwn) = true;
      }
    }
    EXPECT_EQ(anyShared, map == &clone);
    EXPECT_TRUE(anyOwn);

    KOLMBTreeStats stats;
    ASSERT_EQ(Stats(*map, &stats), TSK_OK);
    uint64_t leaves = 0, index = 0, keys = 0, leafMax = 0, indexMax = 0;
    uint64_t leafMin = UINT64_MAX, indexMin = UINT64_MAX;
    std::vector<uint64_t> leafBlocks;
    for (const KOLMTreeWalkNode& n : seen.nodes) {
      if (n.root) {
        EXPECT_EQ(n.block, map->rootBlock());
        EXPECT_EQ(n.stamp, stats.rootStamp);
      }
      if (n.leaf) {
        leaves++;
        keys += static_cast<uint64_t>(n.used);
        leafMin = std::min(leafMin, n.stamp);
        leafMax = std::max(leafMax, n.stamp);
        leafBlocks.push_back(n.block);
      } else {
        index++;
        indexMin = std::min(indexMin, n.stamp);
        indexMax = std::max(indexMax, n.stamp);
      }
    }
    EXPECT_EQ(seen.nodes.size(), stats.numNodes);
    EXPECT_EQ(leaves, stats.leafNodes);
    EXPECT_EQ(index, stats.indexNodes);
    EXPECT_EQ(keys, stats.keys);
    EXPECT_GE(stats.depth, 3u);
    EXPECT_EQ(leafMin, stats.leafPageMinSid);
    EXPECT_EQ(leafMax, stats.leafPageMaxSid);
    EXPECT_EQ(indexMin, stats.intPagesMinSid);
    EXPECT_EQ(indexMax, stats.intPagesMaxSid);

    // Leaf by leaf, on every manager at once (but the test's own).
    const int managers = static_cast<int>(KOLMFiber_GetIOManagers());
    ASSERT_GE(managers, 2);
    std::vector<WalkSeen> each(static_cast<size_t>(managers - 1));
    std::vector<KOLMFiber*> walkers;
    std::atomic<int> failed{0};
    for (int m = 1; m < managers; m++) {
      walkers.push_back(KOLMFiber_CreateOn(
          m,
          [&, m] {
            for (uint64_t leaf : leafBlocks) {
              if (map->WalkLeafChecked(nullptr, leaf, map->rootStamp(), &each[m - 1]) != TSK_OK) {
                failed++;
              }
            }
          },
          "walk"));
    }
    for (KOLMFiber* f : walkers) {
      f->Join();
    }
    EXPECT_EQ(failed.load(), 0);
    for (const WalkSeen& w : each) {
      ASSERT_EQ(w.records.size(), seen.records.size());
      for (size_t i = 0; i < w.records.size(); i++) {
        EXPECT_EQ(w.records[i].key, seen.records[i].key);
        EXPECT_EQ(w.records[i].bytes, seen.records[i].bytes);
      }
      ASSERT_EQ(w.nodes.size(), leafBlocks.size());
    }
  }
}

// After a write into a clone the source's leaf is the same on disk, and the
// clone's copy is a new block whose header names that block, from the moment
// it is made.
TEST_F(DurableMapTest, WriteIntoACloneCopiesTheLeafToABlockOfItsOwn) {
  TestMap source;
  FillPoints(source, 12);
  TestMap clone;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return clone.Clone(txn, source, kSmallFanout); }),
            TSK_OK);
  ASSERT_EQ(Flush(), TSK_OK);
  const uint64_t bs = layout_.blockSize;
  const uint64_t ccmapOffset = layout_.subChunks[KOLMSubChunkType_CCMap].offset;
  auto onDisk = [&](uint64_t blk) {
    return PreadObject(server_, layout_.root, ccmapOffset + blk * bs, bs);
  };
  const uint64_t leaf = Children(source, source.rootBlock()).at(0);
  const std::vector<uint8_t> leafBytes = onDisk(leaf);

  uint64_t copy = 0;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              TSK_ReturnStatus s = clone.Insert(txn, K(0), K(4242));
              if (s != TSK_OK) {
                return s;
              }
              KOLMBlockCacheEntOpaque* e = nullptr;
              s = KOLMBlockCacheGet(ccmap_, clone.rootBlock(), KOLMCacheFlagShared, &e, txn);
              if (s != TSK_OK) {
                return s;
              }
              copy = oc_vxt_pg_child(clone.cfg(), static_cast<uint8_t*>(KOLMBlockCacheData(e)), 0);
              KOLMBlockCacheRelease(e, txn);
              // Before any flush: the copy's header is its own, not the leaf's.
              s = KOLMBlockCacheGet(ccmap_, copy, KOLMCacheFlagShared, &e, txn);
              if (s == TSK_OK) {
                KOLMHeader h;
                EXPECT_EQ(KOLMHeaderDecode(KOLMBlockCacheData(e), bs, &h), TSK_OK);
                EXPECT_EQ(h.rawBlkNum, 0u);
                EXPECT_EQ(h.blkType, KOLM_BLK_TYPE_TEST_TREE);
                KOLMBlockCacheRelease(e, txn);
              }
              return s;
            }),
            TSK_OK);
  ASSERT_NE(copy, leaf);
  EXPECT_EQ(Children(source, source.rootBlock()).at(0), leaf);
  ASSERT_EQ(Flush(), TSK_OK);

  EXPECT_EQ(onDisk(leaf), leafBytes);
  const std::vector<uint8_t> copyBytes = onDisk(copy);
  KOLMHeader h;
  ASSERT_EQ(KOLMHeaderDecode(copyBytes.data(), bs, &h), TSK_OK);
  EXPECT_EQ(h.rawChunkUUID, layout_.root);
  EXPECT_EQ(h.rawBlkNum, (ccmapOffset + copy * bs) / bs);
  EXPECT_EQ(h.blkType, KOLM_BLK_TYPE_TEST_TREE);
  EXPECT_EQ(KOLMHeaderChecksumVerify(copyBytes.data(), static_cast<uint32_t>(bs)), TSK_OK);
  EXPECT_EQ(Points(source)[0], 1000u);
  EXPECT_EQ(Points(clone)[0], 4242u);
}

// ---------------------------------------------------------------------------
// A killed process: the child builds a tree, makes one change durable up to a
// crash point of the flush that carries a second change, and dies there; the
// parent opens the store again, which replays the physical log.

class DurableMapCrashTest : public StoreTest {
 protected:
  // Opens the store a killed child left in `dir`, replaying its log.
  void AdoptStore(const std::string& dir, const ZARNUUID& uuid) {
    manager_ = std::make_unique<KOLMManager>();
    manager_->params.blockCacheNumBlks = 8192;
    manager_->params.metaBlkShift = param_.metaBlkShift;
    manager_->params.dataBlkShift = param_.dataBlkShift;
    KOLMSetManager(manager_.get());
    OnFiber([&] { ASSERT_EQ(manager_->cache->Init(manager_.get()), TSK_OK); });
    param_.dir = dir;
    auto server = std::make_unique<KOLMServer>(manager_.get(), param_, uuid);
    KOLMObjStoreBackend::Backend* be = nullptr;
    ASSERT_EQ(KOLMObjStoreInit(server.get(), &platform_, false, nullptr, &be), TSK_OK);
    server->SetBackend(be);
    server_ = server.get();
    servers_.push_back(std::move(server));
    OnFiber([&] {
      ASSERT_EQ(server_->GetPhysicalLog()->Open(&manager_->cache->blockCache(), uuid), TSK_OK);
      store_ = std::make_unique<KOLMChunkStore>(uuid);
      ASSERT_EQ(store_->Init(server_, uuid), TSK_OK);
    });
  }

  // Runs the child with `point` armed; its exit status (-1: it did not exit).
  int RunChild(const std::string& info, uint32_t point) {
    const std::string env = std::string(kChildEnv) + "=" + info + " " + std::to_string(point);
    return RunTestChild("DurableMapTest.DISABLED_CrashChild", env, dir_.File("child.log"));
  }
};

// The first change: [0, 100) in extents of ten; the second: [200, 250).
void FirstChange(ExtMap& map, KOLMPhysicalTxn* txn, TSK_ReturnStatus* s) {
  for (uint32_t k = 0; k < 100 && *s == TSK_OK; k += 10) {
    *s = map.InsertRange(txn, K(k), E(k, 10));
  }
}
void SecondChange(ExtMap& map, KOLMPhysicalTxn* txn, TSK_ReturnStatus* s) {
  *s = map.InsertRange(txn, K(200), E(7000, 50));
  if (*s == TSK_OK) {
    *s = map.DeleteRange(txn, K(35), K(65));
  }
}

// Only ever run by RunChild, in a process of its own.
TEST_F(DurableMapTest, DISABLED_CrashChild) {
  const char* args = getenv(kChildEnv);
  ASSERT_NE(args, nullptr);
  std::istringstream in(args);
  std::string info;
  uint32_t point = 0;
  in >> info >> point;
  ExtMap map;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              TSK_ReturnStatus s = map.Create(txn, ccmap_, kSmallFanout);
              FirstChange(map, txn, &s);
              return s;
            }),
            TSK_OK);
  ASSERT_EQ(Flush(), TSK_OK);
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              TSK_ReturnStatus s = TSK_OK;
              SecondChange(map, txn, &s);
              return s;
            }),
            TSK_OK);
  {
    std::ofstream out(info);
    out << dir_.path() << ' ' << KOLMUUIDToString(server_->GetUUID()) << ' ' << map.rootBlock()
        << '\n';
  }
  server_->SetCrashPoint(point);
  Flush();
  ADD_FAILURE() << "crash point " << point << " passed";
}

TEST_F(DurableMapCrashTest, TreeSurvivesAKilledProcessThroughLogReplay) {
  struct Case {
    uint32_t point;
    bool secondDurable;  // the journal record of the second change was committed
  };
  const Case cases[] = {{12, false}, {13, true}, {15, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("crash point " + std::to_string(c.point));
    const std::string info = dir_.File("child.info");
    ASSERT_EQ(RunChild(info, c.point), KOLMCrashPointExitStatus);
    std::string childDir, uuidText;
    uint64_t root = 0;
    {
      std::ifstream in(info);
      in >> childDir >> uuidText >> root;
    }
    ASSERT_FALSE(childDir.empty());
    ZARNUUID uuid;
    ASSERT_EQ(KOLMUUIDFromString(uuidText, &uuid), TSK_OK);
    AdoptStore(childDir, uuid);

    ExtMap map;
    ASSERT_EQ(map.Open(SubChunk(KOLMSubChunkType_CCMap), root, kSmallFanout), TSK_OK);
    std::map<uint32_t, uint64_t> want;
    for (uint32_t k = 0; k < 100; k++) {
      if (!c.secondDurable || k < 35 || k >= 65) {
        want[k] = k;
      }
    }
    if (c.secondDurable) {
      for (uint32_t k = 200; k < 250; k++) {
        want[k] = 7000 + (k - 200);
      }
    }
    std::map<uint32_t, uint64_t> got;
    OnFiber([&] {
      KOLMBTreeIterator<ExtMap> it;
      TSK_ReturnStatus s = map.InitScan(K(0), K(kTopKey), it);
      while (s == TSK_OK && !it.AtEnd()) {
        for (uint64_t i = 0; i < it.rcrd().length(); i++) {
          got[static_cast<uint32_t>(it.key().value() + i)] = it.rcrd().value() + i;
        }
        s = it.Advance();
      }
      EXPECT_EQ(s, TSK_OK);
    });
    EXPECT_EQ(got, want);
    CloseStore();
    std::error_code ec;
    std::filesystem::remove_all(childDir, ec);
  }
}

}  // namespace
