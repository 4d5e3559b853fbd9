// Model test of the typed trees on a laid-out store: random range inserts and
// removes in the file-system tree (file extents and stat records of a few
// objects) and in the reference-count tree, each in its own physical
// transaction, compared unit by unit with a plain map through buffered scans
// and lookups. Midway the tree is cloned (the clone must keep its contents
// while the source changes) and the store restarted; at the end both trees
// are deleted and every block must be free again. Fixed seed, printed.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>

#include "kolm/btree/btree_glue.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/durable_map.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/ref_count_tree.h"
#include "kolm/trees/tree_instances.h"
#include "tests/storage/store_layout.h"

namespace {

using FsMap = KOLMFileSysTree;
using RefCountMap = KOLMRefCountTree;

constexpr uint64_t kSeed = 20261221;
constexpr int kOps = 2500;
constexpr int kCheckEvery = 100;
constexpr int kCloneAt = 1000;
constexpr int kRestartAt = 1700;

// What a tree holds, unit by unit: (object, block) -> physical block or
// -(stat size) - 1 for the stat record under block 0's key slot; for the
// reference-count tree (0, block) -> count.
using Units = std::map<std::pair<uint64_t, uint64_t>, int64_t>;

// One kind of tree driven by the model: how to insert, remove and read it.
class FsModel {
 public:
  using Map = FsMap;
  // Small nodes for a deep tree; a stat record of 144 bytes still fits.
  static constexpr uint32_t kFanout = 40;
  static constexpr uint64_t kObjects[] = {3, 4, 9};
  static constexpr uint64_t kSpan = 8000;  // file blocks per object

  // A random change: an extent, a stat record, or a removal of a block range
  // (which may be empty, or may cover the object's stat record).
  template <typename Rng>
  static TSK_ReturnStatus Change(Map& map, KOLMPhysicalTxn* txn, Rng& rng, Units* model) {
    const uint64_t obj = kObjects[rng() % 3];
    const uint64_t start = rng() % kSpan;
    switch (rng() % 6) {
      case 0:
      case 1:
      case 2: {
        const uint64_t len = 1 + rng() % 32;
        const uint64_t pblk = 1000000 + rng() % 1000000;
        KOLMFileSysTreeValExtent ext;
        ext.nblks = len;
        ext.pblkoff = pblk;
        KOLMFileSysTreeVal v;
        ext.Encode(v.bytes);
        for (uint64_t b = 0; b < len; b++) {
          (*model)[{obj, File(start + b)}] = static_cast<int64_t>(pblk + b);
        }
        return map.InsertRange(txn, KOLMFileSysTreeKey::Make(obj, KEY_FILE, start), v);
      }
      case 3: {
        KOLMFileSysTreeValStat stat;
        stat.size = rng() % 100000;
        KOLMFileSysTreeVal v;
        stat.Encode(v.bytes);
        (*model)[{obj, kStatSlot}] = -static_cast<int64_t>(stat.size) - 1;
        return map.InsertRange(txn, KOLMFileSysTreeKey::Make(obj, KEY_STAT, 0), v);
      }
      default: {
        const uint64_t end = rng() % 8 == 0 ? start : start + rng() % 40;
        for (uint64_t b = start; b < end; b++) {
          model->erase({obj, File(b)});
        }
        // Now and then from the object's first key, which takes its stat too.
        if (rng() % 20 == 0) {
          for (uint64_t b = 0; b < end; b++) {
            model->erase({obj, File(b)});
          }
          model->erase({obj, kStatSlot});
          return map.DeleteRange(txn, KOLMFileSysTreeKey::Make(obj, 0, 0),
                                 KOLMFileSysTreeKey::Make(obj, KEY_FILE, end));
        }
        return map.DeleteRange(txn, KOLMFileSysTreeKey::Make(obj, KEY_FILE, start),
                               KOLMFileSysTreeKey::Make(obj, KEY_FILE, end));
      }
    }
  }

  // The tree's units from one scan of all objects.
  static Units Read(Map& map, TSK_ReturnStatus* status) {
    Units out;
    KOLMBTreeIterator<Map> it;
    *status = it.Init(KOLMFileSysTreeKey::Make(0, 0, 0), KOLMFileSysTreeKey::Make(100, 0, 0), 1,
                      &map, 8192);
    while (*status == TSK_OK && !it.AtEnd()) {
      const KOLMFileSysTreeKey& k = it.key();
      if (k.type() == KEY_STAT) {
        KOLMFileSysTreeValStat stat;
        EXPECT_EQ(KOLMFileSysTreeValStat::Decode(it.rcrd().bytes, sizeof it.rcrd().bytes, &stat),
                  TSK_OK);
        out[{k.objId(), kStatSlot}] = -static_cast<int64_t>(stat.size) - 1;
      } else {
        EXPECT_EQ(k.type(), KEY_FILE);
        KOLMFileSysTreeValExtent ext;
        EXPECT_EQ(KOLMFileSysTreeValExtent::Decode(it.rcrd().bytes, sizeof it.rcrd().bytes, &ext),
                  TSK_OK);
        for (uint64_t b = 0; b < ext.nblks; b++) {
          EXPECT_TRUE(out.emplace(std::pair{k.objId(), File(k.word1() + b)},
                                  static_cast<int64_t>(ext.pblkoff + b))
                          .second);
        }
      }
      *status = it.Advance();
    }
    return out;
  }

  // A lookup of one unit agrees with the model.
  template <typename Rng>
  static void Probe(Map& map, KOLMPhysicalTxn* txn, Rng& rng, const Units& model) {
    const uint64_t obj = kObjects[rng() % 3];
    const uint64_t b = rng() % kSpan;
    KOLMFileSysTreeKey k;
    KOLMFileSysTreeVal v;
    const TSK_ReturnStatus s =
        map.LookupRange(txn, KOLMFileSysTreeKey::Make(obj, KEY_FILE, b),
                        KOLMFileSysTreeKey::Make(obj, KEY_FILE, b + 1), &k, &v);
    auto it = model.find({obj, File(b)});
    if (it == model.end()) {
      EXPECT_EQ(s, TSK_NOT_FOUND) << obj << ":" << b;
      return;
    }
    ASSERT_EQ(s, TSK_OK) << obj << ":" << b;
    KOLMFileSysTreeValExtent ext;
    ASSERT_EQ(KOLMFileSysTreeValExtent::Decode(v.bytes, sizeof v.bytes, &ext), TSK_OK);
    EXPECT_EQ(k.word1(), b);
    EXPECT_EQ(static_cast<int64_t>(ext.pblkoff), it->second);
  }

 private:
  // The stat record sorts before block 0 of the file.
  static constexpr uint64_t kStatSlot = 0;
  static uint64_t File(uint64_t block) { return block + 1; }
};

class RefCountModel {
 public:
  using Map = RefCountMap;
  static constexpr uint32_t kFanout = 8;
  static constexpr uint64_t kSpan = 20000;

  template <typename Rng>
  static TSK_ReturnStatus Change(Map& map, KOLMPhysicalTxn* txn, Rng& rng, Units* model) {
    const uint64_t start = rng() % kSpan;
    if (rng() % 3 != 0) {
      const uint64_t len = 1 + rng() % 40;
      const int64_t count = 1 + static_cast<int64_t>(rng() % 5);
      for (uint64_t b = 0; b < len; b++) {
        (*model)[{0, start + b}] = count;
      }
      return map.InsertRange(txn, KOLMRefCountTreeKey::Make(start),
                             KOLMRefCountTreeVal::Make(len, count));
    }
    // Block 0 as the start now and then: [0, 0) must stay empty.
    const uint64_t from = rng() % 10 == 0 ? 0 : start;
    const uint64_t end = rng() % 8 == 0 ? from : from + rng() % 60;
    for (uint64_t b = from; b < end; b++) {
      model->erase({0, b});
    }
    return map.DeleteRange(txn, KOLMRefCountTreeKey::Make(from), KOLMRefCountTreeKey::Make(end));
  }

  static Units Read(Map& map, TSK_ReturnStatus* status) {
    Units out;
    KOLMBTreeIterator<Map> it;
    *status =
        it.Init(KOLMRefCountTreeKey::Make(0), KOLMRefCountTreeKey::Make(UINT64_MAX), 1, &map, 8192);
    while (*status == TSK_OK && !it.AtEnd()) {
      for (uint64_t b = 0; b < it.rcrd().length(); b++) {
        EXPECT_TRUE(
            out.emplace(std::pair{uint64_t{0}, it.key().block() + b}, it.rcrd().count()).second);
      }
      *status = it.Advance();
    }
    return out;
  }

  template <typename Rng>
  static void Probe(Map& map, KOLMPhysicalTxn* txn, Rng& rng, const Units& model) {
    const uint64_t b = rng() % kSpan;
    KOLMRefCountTreeKey k;
    KOLMRefCountTreeVal v;
    const TSK_ReturnStatus s = map.LookupRange(txn, KOLMRefCountTreeKey::Make(b),
                                               KOLMRefCountTreeKey::Make(b + 1), &k, &v);
    auto it = model.find({0, b});
    if (it == model.end()) {
      EXPECT_EQ(s, TSK_NOT_FOUND) << b;
      return;
    }
    ASSERT_EQ(s, TSK_OK) << b;
    EXPECT_EQ(k.block(), b);
    EXPECT_EQ(v.length(), 1u);
    EXPECT_EQ(v.count(), it->second);
  }
};

template <typename Model>
class TreeModelTest : public StoreTest {
 protected:
  using Map = typename Model::Map;

  void SetUp() override {
    StoreTest::SetUp();
    StoreLayoutOptions options;
    options.ccmapBlocks = 4000;
    options.ccmapRefCBlocks = 4;
    OpenStore(options);
    ccmap_ = SubChunk(KOLMSubChunkType_CCMap);
    refC_ = SubChunk(KOLMSubChunkType_CCMapRefC);
    ASSERT_EQ(
        InTxn([&](KOLMPhysicalTxn* txn) { return FormatCCMapRefCounts(server_, txn, layout_); }),
        TSK_OK);
  }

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

  // The tree against the model: a full scan, a few lookups, the engine's own
  // structure checks.
  void Check(Map& map, const Units& model, std::mt19937_64& rng) {
    OnFiber([&] {
      TSK_ReturnStatus s = TSK_OK;
      EXPECT_EQ(Model::Read(map, &s), model);
      EXPECT_EQ(s, TSK_OK);
      KOLMPhysicalTxn txn(server_, false, KOLMDefaultPagesPerROTxn, true);
      for (int i = 0; i < 20; i++) {
        Model::Probe(map, &txn, rng, model);
      }
      KOLMBtreeAccessCtx ctx(map.chunk(), &txn, 0);
      EXPECT_EQ(oc_vxt_op_validate_b(ctx.wu(), map.state()), TSK_OK);
    });
  }

  void Run() {
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    std::mt19937_64 rng(kSeed);
    const uint64_t free = FreeBlocks();
    auto map = std::make_unique<Map>();
    auto clone = std::make_unique<Map>();
    Units model;
    Units cloneModel;
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return map->Create(txn, ccmap_, Model::kFanout); }),
              TSK_OK);
    for (int op = 1; op <= kOps; op++) {
      SCOPED_TRACE("op " + std::to_string(op));
      ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return Model::Change(*map, txn, rng, &model); }),
                TSK_OK);
      if (op == kCloneAt) {
        ASSERT_EQ(
            InTxn([&](KOLMPhysicalTxn* txn) { return clone->Clone(txn, *map, Model::kFanout); }),
            TSK_OK);
        cloneModel = model;
      }
      if (op == kRestartAt) {
        const uint64_t root = map->rootBlock();
        const uint64_t cloneRoot = clone->rootBlock();
        map = std::make_unique<Map>();
        clone = std::make_unique<Map>();
        Restart();
        ccmap_ = SubChunk(KOLMSubChunkType_CCMap);
        refC_ = SubChunk(KOLMSubChunkType_CCMapRefC);
        ASSERT_EQ(map->Open(ccmap_, root, Model::kFanout), TSK_OK);
        ASSERT_EQ(clone->Open(ccmap_, cloneRoot, Model::kFanout), TSK_OK);
      }
      if (op % kCheckEvery == 0) {
        Check(*map, model, rng);
        if (op >= kCloneAt) {
          Check(*clone, cloneModel, rng);
        }
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(Flush(), TSK_OK);
      }
    }
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return map->DeleteTree(txn); }), TSK_OK);
    Check(*clone, cloneModel, rng);
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return clone->DeleteTree(txn); }), TSK_OK);
    EXPECT_EQ(FreeBlocks(), free);
  }

  KOLMChunk* ccmap_ = nullptr;
  KOLMChunk* refC_ = nullptr;
};

using FileSysTreeModelTest = TreeModelTest<FsModel>;
using RefCountTreeModelTest = TreeModelTest<RefCountModel>;

TEST_F(FileSysTreeModelTest, RandomRangeChangesMatchAPlainMap) { Run(); }

TEST_F(RefCountTreeModelTest, RandomRangeChangesMatchAPlainMap) { Run(); }

}  // namespace
