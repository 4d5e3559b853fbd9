// The buffered tree iterator on a laid-out store: batches of the tree's
// capacity that together see every record once, extents cut at the start,
// inclusive and exclusive ends, reloads after a change, scans that reach the
// top of the key space, budgets, and failed loads.
#include "kolm/trees/btree_iterator.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kolm/runtime/fault_injection.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/chunk_tree.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/ref_count_tree.h"
#include "kolm/trees/store_index_trees.h"
#include "kolm/trees/vol_snap_tree.h"
#include "kolm/trees/tree_instances.h"
#include "tests/storage/store_layout.h"

namespace {

using TestMap = KOLMTestTree;
using ExtMap = KOLMExtTestTree;
using DCSIndexMap = KOLMDCSIndexTree;
using RefCountMap = KOLMRefCountTree;
using VolSnapMap = KOLMVolSnapTree;
using FsMap = KOLMFileSysTree;

constexpr uint32_t kTop32 = 0xffffffff;

KOLMTestTreeKey K(uint32_t k) { return KOLMTestTreeKey::Make(k); }
KOLMU64TreeKey U(uint64_t k) { return KOLMU64TreeKey::Make(k); }

class BTreeIteratorTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    StoreLayoutOptions options;
    options.ccmapBlocks = 1000;
    OpenStore(options);
    ccmap_ = SubChunk(KOLMSubChunkType_CCMap);
    ASSERT_EQ(
        InTxn([&](KOLMPhysicalTxn* txn) { return FormatCCMapRefCounts(server_, txn, layout_); }),
        TSK_OK);
  }
  void TearDown() override {
    KOLMFaultInjector::GetProcessInjector()->ClearAll();
    KOLMFaultInjector::GetProcessInjector()->SetEnabled(false);
    StoreTest::TearDown();
  }

  template <typename Map>
  void Create(Map& map) {
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return map.Create(txn, ccmap_, 0); }), TSK_OK);
  }
  // `n` points k -> k ^ 0x5a5a at first, first + step ...
  void FillPoints(TestMap& map, uint32_t n, uint32_t first = 0, uint32_t step = 1) {
    Create(map);
    for (uint32_t done = 0; done < n;) {
      ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                  TSK_ReturnStatus s = TSK_OK;
                  for (uint32_t i = 0; i < 500 && done < n && s == TSK_OK; i++, done++) {
                    const uint32_t k = first + done * step;
                    s = map.Insert(txn, K(k), K(k ^ 0x5a5a));
                  }
                  return s;
                }),
                TSK_OK);
    }
  }

  // Steps the iterator to its end: each record and the number of loads.
  template <typename Map>
  struct Walk {
    std::vector<std::pair<typename Map::KeyType, typename Map::ValType>> records;
    int loads = 0;
    TSK_ReturnStatus status = TSK_OK;
  };
  template <typename Map>
  Walk<Map> Run(KOLMBTreeIterator<Map>& it,
                const std::function<TSK_ReturnStatus(KOLMBTreeIterator<Map>&)>& start) {
    Walk<Map> w;
    OnFiber([&] {
      w.status = start(it);
      w.loads = 1;
      // A runaway scan is a failure, not a hang.
      for (int steps = 0; w.status == TSK_OK && !it.AtEnd() && steps < 100000; steps++) {
        EXPECT_TRUE(it.valid());
        w.records.emplace_back(it.key(), it.rcrd());
        const bool lastOfBatch = it.index() + 1 == it.loaded();
        w.status = it.Advance();
        w.loads += lastOfBatch;
      }
      EXPECT_TRUE(it.AtEnd());
    });
    return w;
  }
  template <typename Map>
  Walk<Map> Scan(Map& map, const typename Map::KeyType& start, const typename Map::KeyType& end) {
    KOLMBTreeIterator<Map> it;
    return Run<Map>(it, [&](KOLMBTreeIterator<Map>& i) { return map.InitScan(start, end, i); });
  }

  KOLMChunk* ccmap_ = nullptr;
};

// Every record of the range once, in key order, in batches of the capacity;
// the load after a short batch finds nothing and ends the scan.
TEST_F(BTreeIteratorTest, ScansInBatchesAndSeesEveryRecordOnce) {
  TestMap map;
  FillPoints(map, 3000, 10, 3);  // keys 10, 13, ... 9007
  struct Case {
    uint32_t start, end;
    uint32_t first, count;
    int loads;
  };
  const Case cases[] = {
      {0, kTop32, 10, 3000, 4},    // 1024 + 1024 + 952, then an empty load
      {11, 3083, 13, 1024, 2},     // exactly one full batch, then an empty load
      {13, 3083, 13, 1024, 2},     // the start key itself is in range
      {9007, kTop32, 9007, 1, 2},  // a short batch, then an empty load
      {9008, kTop32, 0, 0, 1},    {500, 500, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    const Walk<TestMap> w = Scan(map, K(c.start), K(c.end));
    EXPECT_EQ(w.status, TSK_OK);
    EXPECT_EQ(w.loads, c.loads);
    ASSERT_EQ(w.records.size(), c.count);
    for (uint32_t i = 0; i < c.count; i++) {
      ASSERT_EQ(w.records[i].first.value(), c.first + 3 * i) << i;
      ASSERT_EQ(w.records[i].second.value(), (c.first + 3 * i) ^ 0x5a5a) << i;
    }
  }
}

// The capacity of a batch: 8192 bytes over a key and a record slot.
TEST_F(BTreeIteratorTest, BatchCapacityFollowsTheRecordSize) {
  auto capacity = [&](auto& map, auto& it) {
    using Map = std::remove_reference_t<decltype(map)>;
    Create(map);
    OnFiber([&] {
      EXPECT_EQ(map.InitScan(typename Map::KeyType{}, typename Map::KeyType{}, it), TSK_OK);
    });
    EXPECT_TRUE(it.AtEnd());
    return it.capacity();
  };
  TestMap test;
  KOLMBTreeIterator<TestMap> testIt;
  ExtMap ext;
  KOLMBTreeIterator<ExtMap> extIt;
  RefCountMap ref;
  KOLMBTreeIterator<RefCountMap> refIt;
  VolSnapMap volSnap;
  KOLMBTreeIterator<VolSnapMap> volSnapIt;
  EXPECT_EQ(capacity(test, testIt), 1024);
  EXPECT_EQ(capacity(ext, extIt), 409);
  EXPECT_EQ(capacity(ref, refIt), 341);
  EXPECT_EQ(capacity(volSnap, volSnapIt), 12);

  // The file-system tree's scan: one budget of 8192 over 416-byte slots.
  FsMap fs;
  Create(fs);
  KOLMBTreeIterator<FsMap> fsIt;
  OnFiber([&] {
    EXPECT_EQ(fsIt.Init(KOLMFileSysTreeKey{}, KOLMFileSysTreeKey{}, 1, &fs, 8192), TSK_OK);
  });
  EXPECT_EQ(fsIt.capacity(), 18);
  EXPECT_EQ(fsIt.slotSize(), 416u);
}

TEST_F(BTreeIteratorTest, ExtentScanStartsWithTheExtentHoldingTheStartKey) {
  ExtMap map;
  Create(map);
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              TSK_ReturnStatus s = map.InsertRange(txn, K(10), KOLMExtTestTreeVal::Make(100, 5));
              if (s == TSK_OK) {
                s = map.InsertRange(txn, K(20), KOLMExtTestTreeVal::Make(200, 10));
              }
              return s;
            }),
            TSK_OK);
  const Walk<ExtMap> w = Scan(map, K(12), K(25));
  ASSERT_EQ(w.records.size(), 2u);
  EXPECT_EQ(w.records[0].first.value(), 12u);
  EXPECT_EQ(w.records[0].second, KOLMExtTestTreeVal::Make(102, 3));
  EXPECT_EQ(w.records[1].first.value(), 20u);
  EXPECT_EQ(w.records[1].second, KOLMExtTestTreeVal::Make(200, 5));
}

// The data-chunk-store index takes the end of a scan as inclusive, the test
// tree as exclusive.
TEST_F(BTreeIteratorTest, InclusiveTreesScanUpToTheirEndKey) {
  DCSIndexMap dcs;
  Create(dcs);
  TestMap test;
  FillPoints(test, 10, 1);
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              TSK_ReturnStatus s = TSK_OK;
              for (uint64_t k = 1; k <= 10 && s == TSK_OK; k++) {
                s = dcs.Insert(txn, U(k), KOLMDCSIndexTreeVal{});
              }
              return s;
            }),
            TSK_OK);
  EXPECT_EQ(Scan(dcs, U(1), U(5)).records.size(), 5u);
  EXPECT_EQ(Scan(test, K(1), K(5)).records.size(), 4u);
  EXPECT_EQ(Scan(dcs, U(5), U(5)).records.size(), 1u);
  EXPECT_EQ(Scan(test, K(5), K(5)).records.size(), 0u);
}

// A scan whose last extent ends at the largest key stops there: there is no
// key after it to load from.
TEST_F(BTreeIteratorTest, ScanThatReachesTheTopOfTheKeySpaceEnds) {
  struct Case {
    uint64_t first;
    uint64_t count;  // keys first .. UINT64_MAX
  };
  // A short batch ending at the top, and a full one (the capacity is 341).
  const Case cases[] = {{UINT64_MAX - 2, 3}, {UINT64_MAX - 340, 341}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    DCSIndexMap dcs;
    Create(dcs);
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                TSK_ReturnStatus s = TSK_OK;
                for (uint64_t i = 0; i < c.count && s == TSK_OK; i++) {
                  s = dcs.Insert(txn, U(c.first + i), KOLMDCSIndexTreeVal{});
                }
                return s;
              }),
              TSK_OK);
    const Walk<DCSIndexMap> w = Scan(dcs, U(0), U(UINT64_MAX));
    EXPECT_EQ(w.status, TSK_OK);
    ASSERT_EQ(w.records.size(), c.count);
    EXPECT_EQ(w.records.front().first.value(), c.first);
    EXPECT_EQ(w.records.back().first.value(), UINT64_MAX);
  }

  // An exclusive end at the largest key cuts an extent that reaches it.
  RefCountMap ref;
  Create(ref);
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              return ref.InsertRange(txn, KOLMRefCountTreeKey::Make(UINT64_MAX - 9),
                                     KOLMRefCountTreeVal::Make(10, 3));
            }),
            TSK_OK);
  KOLMBTreeIterator<RefCountMap> it;
  const Walk<RefCountMap> w = Run<RefCountMap>(it, [&](KOLMBTreeIterator<RefCountMap>& i) {
    return i.Init(KOLMRefCountTreeKey::Make(0), KOLMRefCountTreeKey::Make(UINT64_MAX), 1, &ref,
                  8192);
  });
  EXPECT_EQ(w.status, TSK_OK);
  ASSERT_EQ(w.records.size(), 1u);
  // The exclusive end cuts the extent before the largest block.
  EXPECT_EQ(w.records[0].second.length(), 9u);
}

// Reinit reloads from the current key: a record deleted meanwhile is gone,
// and a new one in range appears.
TEST_F(BTreeIteratorTest, ReinitReloadsFromTheCurrentKey) {
  TestMap map;
  FillPoints(map, 10, 0, 2);  // 0, 2, ... 18
  std::vector<uint32_t> seen;
  OnFiber([&] {
    KOLMBTreeIterator<TestMap> it;
    ASSERT_EQ(map.InitScan(K(0), K(100), it), TSK_OK);
    for (int i = 0; i < 3; i++) {
      seen.push_back(it.key().value());
      ASSERT_EQ(it.Advance(), TSK_OK);
    }
    {
      KOLMPhysicalTxn txn;
      ASSERT_EQ(server_->GetPhysicalLog()->Begin(&txn, 16), TSK_OK);
      EXPECT_EQ(map.DeleteRange(&txn, K(8), K(9)), TSK_OK);
      EXPECT_EQ(map.Insert(&txn, K(11), K(0)), TSK_OK);
      txn.Commit(false);
    }
    ASSERT_EQ(it.Reinit(), TSK_OK);
    while (!it.AtEnd()) {
      seen.push_back(it.key().value());
      ASSERT_EQ(it.Advance(), TSK_OK);
    }
  });
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 2, 4, 6, 10, 11, 12, 14, 16, 18}));
}

// InitScan on an iterator that holds buffers frees them first (the sanitizer
// build finds a leak otherwise) and starts afresh.
TEST_F(BTreeIteratorTest, InitScanAgainStartsAfresh) {
  TestMap map;
  FillPoints(map, 50);
  OnFiber([&] {
    KOLMBTreeIterator<TestMap> it;
    ASSERT_EQ(map.InitScan(K(0), K(50), it), TSK_OK);
    ASSERT_EQ(it.Advance(), TSK_OK);
    ASSERT_EQ(map.InitScan(K(20), K(30), it), TSK_OK);
    EXPECT_EQ(it.key().value(), 20u);
    EXPECT_EQ(it.loaded(), 10);
    EXPECT_EQ(it.index(), 0);
  });
}

// A failed first load leaves the iterator cleared; a failed later load
// leaves no record current. Neither leaves a block held.
TEST_F(BTreeIteratorTest, FailedLoadsAreReturned) {
  TestMap map;
  FillPoints(map, 2000);
  KOLMFaultInjector* fi = KOLMFaultInjector::GetProcessInjector();
  fi->SetEnabled(true);
  OnFiber([&] {
    KOLMBTreeIterator<TestMap> it;
    ASSERT_EQ(fi->Arm(BTREE_CACHE_GET, FAULT_INJECTION_TRANSIENT, TSK_IO_ERROR), TSK_OK);
    EXPECT_EQ(map.InitScan(K(0), K(kTop32), it), TSK_IO_ERROR);
    EXPECT_TRUE(it.AtEnd());
    EXPECT_FALSE(it.valid());
    EXPECT_EQ(it.capacity(), 0);

    ASSERT_EQ(map.InitScan(K(0), K(kTop32), it), TSK_OK);
    ASSERT_EQ(it.loaded(), 1024);
    ASSERT_EQ(fi->Arm(BTREE_CACHE_GET, FAULT_INJECTION_TRANSIENT, TSK_IO_ERROR), TSK_OK);
    TSK_ReturnStatus s = TSK_OK;
    for (int i = 0; i < 1024 && s == TSK_OK; i++) {
      s = it.Advance();
    }
    EXPECT_EQ(s, TSK_IO_ERROR);
    EXPECT_FALSE(it.valid());
  });
}

}  // namespace
