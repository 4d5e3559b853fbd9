// The difference iterator over two file-system trees of a laid-out store, the
// second a copy-on-write clone of the first that was then changed: every
// inserted, deleted and changed key once, in key order, with copies of both
// records; batches of at most 1024 across a difference of thousands of keys;
// a start key in the middle; identical trees; and no block held between
// batches.
#include "kolm/trees/btree_diff_iterator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/tree_instances.h"
#include "tests/storage/store_layout.h"

namespace {

using FsMap = KOLMFileSysTree;
using Iterator = KOLMBTreeDiffIterator<FsMap>;
using Key = KOLMFileSysTreeKey;
using Val = KOLMFileSysTreeVal;

// Nodes as a store makes them (records of any size fit); a few thousand keys
// make a tree of several levels, so that the walk skips shared subtrees and
// moves between leaves.
constexpr uint32_t kFanout = 0;
// Records inserted per physical transaction.
constexpr size_t kPerTxn = 40;

// Keys in the tree's order: object id, key type, word 1.
using Order = std::tuple<uint64_t, uint8_t, uint64_t>;
Order OrderOf(const Key& k) { return {k.objId(), k.type(), k.word1()}; }

struct Record {
  Key key;
  Val val;
  uint32_t size = 0;
};
using Model = std::map<Order, Record>;

uint32_t SizeOf(const Key& key, const Val& val) {
  uint32_t size = 0;
  EXPECT_EQ(KOLMFileSysTreeRcrdCheck(key, val.bytes, sizeof val.bytes, &size), TSK_OK);
  return size;
}

Record DirPtr(uint64_t obj, uint64_t word, uint64_t dir) {
  Record r;
  r.key = Key::Make(obj, KEY_DIR_PTR, word);
  KOLMFileSysTreeValDirPtr p;
  p.dirId = dir;
  p.index = static_cast<uint8_t>(word);
  p.nameHash = KOLMNameHashOf(word);
  p.Encode(r.val.bytes);
  r.size = SizeOf(r.key, r.val);
  return r;
}

Record StatRec(uint64_t obj, uint64_t size) {
  Record r;
  r.key = Key::Make(obj, KEY_STAT, 0);
  KOLMFileSysTreeValStat s;
  s.mode = 0100644;
  s.type = KOLM_OBJ_FILE;
  s.nlink = 1;
  s.size = size;
  s.Encode(r.val.bytes);
  r.size = SizeOf(r.key, r.val);
  return r;
}

Record Dirent(uint64_t dir, uint64_t word, uint64_t obj, const std::string& name) {
  Record r;
  r.key = Key::Make(dir, KEY_DIRENT, word);
  KOLMFileSysTreeValDir d;
  d.objId = obj;
  d.posix = KOLM_DT_REG;
  d.name = name;
  uint32_t size = 0;
  EXPECT_EQ(d.Encode(r.val.bytes, sizeof r.val.bytes, &size), TSK_OK);
  r.size = SizeOf(r.key, r.val);
  EXPECT_EQ(r.size, size);
  return r;
}

Record Extent(uint64_t obj, uint64_t block, uint64_t pblk) {
  Record r;
  r.key = Key::Make(obj, KEY_FILE, block);
  KOLMFileSysTreeValExtent e;
  e.nblks = 1;
  e.pblkoff = pblk;
  e.Encode(r.val.bytes);
  r.size = SizeOf(r.key, r.val);
  return r;
}

// What the iterator reported of one key.
struct Seen {
  uint32_t kind;
  Key key;
  Val rcrd1;
  Val rcrd2;
  bool has1;
  bool has2;
};

class DiffIteratorTest : public StoreTest {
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

  void Create(FsMap* map) {
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return map->Create(txn, ccmap_, kFanout); }),
              TSK_OK);
  }
  void Clone(FsMap* source, FsMap* clone) {
    ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return clone->Clone(txn, *source, kFanout); }),
              TSK_OK);
  }
  // Puts the records into the tree and the model, kPerTxn per transaction.
  void Put(FsMap* map, Model* model, const std::vector<Record>& records) {
    for (size_t i = 0; i < records.size(); i += kPerTxn) {
      ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                  TSK_ReturnStatus s = TSK_OK;
                  for (size_t j = i; j < records.size() && j < i + kPerTxn && s == TSK_OK; j++) {
                    s = map->Insert(txn, records[j].key, records[j].val);
                  }
                  return s;
                }),
                TSK_OK);
    }
    for (const Record& r : records) {
      (*model)[OrderOf(r.key)] = r;
    }
  }
  void Remove(FsMap* map, Model* model, const std::vector<Key>& keys) {
    for (size_t i = 0; i < keys.size(); i += kPerTxn) {
      ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
                  TSK_ReturnStatus s = TSK_OK;
                  for (size_t j = i; j < keys.size() && j < i + kPerTxn && s == TSK_OK; j++) {
                    Key end = keys[j];
                    end.set_word1(keys[j].word1() + 1);
                    s = map->DeleteRange(txn, keys[j], end);
                  }
                  return s;
                }),
                TSK_OK);
    }
    for (const Key& k : keys) {
      model->erase(OrderOf(k));
    }
  }

  // Block-cache entries anybody holds.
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

  // The whole walk from `start`, batch sizes in *batches; checks that no
  // block stays held between batches and that a used-up batch's copies are
  // freed by the next fetch.
  std::vector<Seen> Walk(FsMap* first, FsMap* second, const Key& start,
                         std::vector<size_t>* batches) {
    std::vector<Seen> seen;
    OnFiber([&] {
      Iterator it;
      TSK_ReturnStatus s = it.Init(first, second, start);
      while (s == TSK_OK && !it.batch.empty()) {
        EXPECT_EQ(HeldEntries(), 0u) << "a block is held between batches";
        batches->push_back(it.batch.size());
        for (const Iterator::DiffEntry& e : it.batch) {
          Seen one{e.kind, e.key, Val{}, Val{}, e.rcrd1 != nullptr, e.rcrd2 != nullptr};
          if (e.rcrd1 != nullptr) {
            one.rcrd1 = *e.rcrd1;
          }
          if (e.rcrd2 != nullptr) {
            one.rcrd2 = *e.rcrd2;
          }
          seen.push_back(one);
        }
        s = it.GetNextDiff();
        EXPECT_EQ(it.index, 0u);
      }
      EXPECT_EQ(s, TSK_OK);
      // Fetching past the end keeps answering an empty batch.
      EXPECT_EQ(it.GetNextDiff(), TSK_OK);
      EXPECT_TRUE(it.batch.empty());
    });
    EXPECT_EQ(HeldEntries(), 0u);
    return seen;
  }

  // Records the tree's comparison tells apart under one key: stats, extents
  // and access counts; the others differ only by their keys.
  static bool Compared(const Key& k) {
    return k.type() == KEY_STAT || k.type() == KEY_FILE || k.type() == KEY_ACCESS_COUNT;
  }

  // The difference the models give, from `start` on.
  static std::vector<Seen> Expected(const Model& a, const Model& b, const Key& start) {
    std::map<Order, Seen> out;
    const Order from = OrderOf(start);
    for (const auto& [k, r] : a) {
      auto it = b.find(k);
      if (k < from) {
        continue;
      }
      if (it == b.end()) {
        out[k] = Seen{OC_VXT_DIFF_ONLY_FIRST, r.key, r.val, Val{}, true, false};
      } else if (Compared(r.key) && (it->second.size != r.size ||
                                     memcmp(it->second.val.bytes, r.val.bytes, r.size) != 0)) {
        out[k] = Seen{OC_VXT_DIFF_CHANGED, r.key, r.val, it->second.val, true, true};
      }
    }
    for (const auto& [k, r] : b) {
      if (k >= from && a.count(k) == 0) {
        out[k] = Seen{OC_VXT_DIFF_ONLY_SECOND, r.key, Val{}, r.val, false, true};
      }
    }
    std::vector<Seen> list;
    for (auto& [k, s] : out) {
      list.push_back(s);
    }
    return list;
  }

  static void ExpectSame(const std::vector<Seen>& got, const std::vector<Seen>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
      SCOPED_TRACE("entry " + std::to_string(i) + " " + KOLMFileSysKeyText(want[i].key));
      EXPECT_EQ(got[i].kind, want[i].kind);
      EXPECT_EQ(got[i].key, want[i].key);
      ASSERT_EQ(got[i].has1, want[i].has1);
      ASSERT_EQ(got[i].has2, want[i].has2);
      // Whole values: the copies hold the record and zeros after it.
      EXPECT_EQ(memcmp(got[i].rcrd1.bytes, want[i].rcrd1.bytes, sizeof(Val)), 0);
      EXPECT_EQ(memcmp(got[i].rcrd2.bytes, want[i].rcrd2.bytes, sizeof(Val)), 0);
    }
  }

  KOLMChunk* ccmap_ = nullptr;
};

// Records of objects 100 .. 100 + n: a stat, two back pointers and, for
// every third object, a directory entry and an extent.
std::vector<Record> Population(uint64_t n) {
  std::vector<Record> out;
  for (uint64_t i = 0; i < n; i++) {
    const uint64_t obj = 100 + i;
    out.push_back(StatRec(obj, i));
    out.push_back(DirPtr(obj, KOLMNameHashWord(i * 7 + 1, 0), 2));
    out.push_back(DirPtr(obj, KOLMNameHashWord(i * 7 + 3, 1), 3));
    if (i % 3 == 0) {
      out.push_back(Dirent(obj, KOLMNameHashWord(i + 9, 0), obj + 1, "n" + std::to_string(i)));
      out.push_back(Extent(obj, 0, 5000 + i));
    }
  }
  return out;
}

// Each kind of change to a record of each size, on a small tree and its
// clone: one entry per changed key, in key order, with both copies.
TEST_F(DiffIteratorTest, ReportsEachInsertedDeletedAndChangedKeyOnceInKeyOrder) {
  struct Case {
    const char* what;
    std::vector<Record> put;  // into the clone: new keys and changed records
    std::vector<Key> drop;    // from the clone
    size_t reported;
  };
  const std::vector<Case> cases = {
      {"nothing changed", {}, {}, 0},
      {"one new stat", {StatRec(500, 1)}, {}, 1},
      {"a stat grown", {StatRec(103, 4096)}, {}, 1},
      {"a stat removed", {}, {Key::Make(106, KEY_STAT, 0)}, 1},
      {"an extent remapped", {Extent(109, 0, 77)}, {}, 1},
      // Under the same key an entry or a back pointer is the same record.
      {"an entry renamed in place and a back pointer moved in place",
       {Dirent(103, KOLMNameHashWord(12, 0), 104, std::string(255, 'x')),
        DirPtr(101, KOLMNameHashWord(8, 0), 9)},
       {},
       0},
      {"a long entry name added",
       {Dirent(103, KOLMNameHashWord(13, 0), 104, std::string(255, 'y'))},
       {},
       1},
      {"the first and the last key removed, a key inserted below the first",
       {StatRec(1, 0)},
       {Key::Make(100, KEY_STAT, 0), Key::Make(139, KEY_DIR_PTR, KOLMNameHashWord(276, 1))},
       3},
      {"every kind at once",
       {StatRec(120, 9), DirPtr(121, KOLMNameHashWord(5, 3), 2), Dirent(400, 7, 401, "new")},
       {Key::Make(130, KEY_DIR_PTR, KOLMNameHashWord(211, 0)), Key::Make(133, KEY_FILE, 0)},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FsMap older, newer;
    Model a, b;
    Create(&older);
    Put(&older, &a, Population(40));
    Clone(&older, &newer);
    b = a;
    Put(&newer, &b, c.put);
    Remove(&newer, &b, c.drop);
    std::vector<size_t> batches;
    const std::vector<Seen> got = Walk(&older, &newer, Key{}, &batches);
    ExpectSame(got, Expected(a, b, Key{}));
    EXPECT_EQ(got.size(), c.reported);
    // Swapped, inserts become deletions and the copies change sides.
    batches.clear();
    ExpectSame(Walk(&newer, &older, Key{}, &batches), Expected(b, a, Key{}));
  }
}

// A difference of more than 3000 keys spread over a tree of thousands comes
// in full batches of 1024 and a last shorter one, all of it once and in
// order; a start key in the middle gives exactly the part from there on.
TEST_F(DiffIteratorTest, LargeDifferenceComesInBatchesAndResumesFromAStartKey) {
  FsMap older, newer;
  Model a, b;
  Create(&older);
  Put(&older, &a, Population(1500));
  Clone(&older, &newer);
  b = a;
  std::vector<Record> put;
  std::vector<Key> drop;
  for (uint64_t i = 0; i < 1500; i++) {
    const uint64_t obj = 100 + i;
    switch (i % 4) {
      case 0:
        put.push_back(StatRec(obj, 1000000 + i));  // changed
        break;
      case 1:
        drop.push_back(Key::Make(obj, KEY_DIR_PTR, KOLMNameHashWord(i * 7 + 1, 0)));
        break;
      case 2:
        put.push_back(DirPtr(obj, KOLMNameHashWord(i * 7 + 5, 2), 8));  // inserted
        break;
      default:
        // Two kinds in one object.
        put.push_back(StatRec(obj, 2000000 + i));
        drop.push_back(Key::Make(obj, KEY_DIR_PTR, KOLMNameHashWord(i * 7 + 3, 1)));
        break;
    }
    if (i % 50 == 0) {
      i += 10;  // a run of untouched objects
    }
  }
  for (uint64_t i = 0; i < 2000; i++) {
    put.push_back(StatRec(20000 + i, i));  // a block of new objects past the end
  }
  Put(&newer, &b, put);
  Remove(&newer, &b, drop);
  ASSERT_GT(put.size() + drop.size(), 3000u);
  // Index nodes above the leaves, some of them still shared.
  KOLMBTreeStats stats;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return older.GetStats(txn, stats); }), TSK_OK);
  EXPECT_GE(stats.depth, 2u);

  std::vector<size_t> batches;
  const std::vector<Seen> got = Walk(&older, &newer, Key{}, &batches);
  ExpectSame(got, Expected(a, b, Key{}));
  ASSERT_GE(batches.size(), 3u);
  for (size_t i = 0; i + 1 < batches.size(); i++) {
    EXPECT_EQ(batches[i], KOLMDiffBatchSize) << "batch " << i;
  }
  EXPECT_GT(batches.back(), 0u);
  EXPECT_LE(batches.back(), KOLMDiffBatchSize);

  struct Start {
    const char* what;
    Key key;
  };
  const Start starts[] = {
      {"an object in the middle", Key::Make(800, 0, 0)},
      {"inside an object, between its back pointers",
       Key::Make(802, KEY_DIR_PTR, KOLMNameHashWord(702 * 7 + 2, 0))},
      {"the first new object", Key::Make(20000, KEY_STAT, 0)},
      {"past every key", Key::Make(KOLMFileSysTreeKey::kMaxObjId, 15, ~uint64_t{0})},
  };
  for (const Start& s : starts) {
    SCOPED_TRACE(s.what);
    batches.clear();
    ExpectSame(Walk(&older, &newer, s.key, &batches), Expected(a, b, s.key));
  }
}

// Two trees that share every node differ nowhere: the first batch is empty.
// The same of a clone whose changes were all undone.
TEST_F(DiffIteratorTest, IdenticalTreesGiveAnEmptyFirstBatch) {
  FsMap older, newer;
  Model a, b;
  Create(&older);
  Put(&older, &a, Population(300));
  Clone(&older, &newer);
  std::vector<size_t> batches;
  EXPECT_TRUE(Walk(&older, &newer, Key{}, &batches).empty());
  EXPECT_TRUE(batches.empty());

  b = a;
  const Record before = a.at(OrderOf(Key::Make(150, KEY_STAT, 0)));
  Put(&newer, &b, {StatRec(150, 77)});
  Put(&newer, &b, {before});
  EXPECT_TRUE(Walk(&older, &newer, Key{}, &batches).empty());
}

// Copies are freed by FreeBatch (the entries stay, with null copies) and by
// the destructor; under AddressSanitizer a leak or a double free fails.
TEST_F(DiffIteratorTest, FreeBatchDropsTheCopiesAndKeepsTheEntries) {
  FsMap older, newer;
  Model a, b;
  Create(&older);
  Put(&older, &a, Population(30));
  Clone(&older, &newer);
  b = a;
  Put(&newer, &b, {StatRec(101, 5), StatRec(700, 1)});
  Remove(&newer, &b, {Key::Make(110, KEY_STAT, 0)});
  OnFiber([&] {
    Iterator it;
    ASSERT_EQ(it.Init(&older, &newer, Key{}), TSK_OK);
    ASSERT_EQ(it.batch.size(), 3u);
    EXPECT_EQ(it.batch[0].kind, static_cast<uint32_t>(OC_VXT_DIFF_CHANGED));
    EXPECT_EQ(it.batch[1].kind, static_cast<uint32_t>(OC_VXT_DIFF_ONLY_FIRST));
    EXPECT_EQ(it.batch[2].kind, static_cast<uint32_t>(OC_VXT_DIFF_ONLY_SECOND));
    it.FreeBatch();
    ASSERT_EQ(it.batch.size(), 3u);
    for (const Iterator::DiffEntry& e : it.batch) {
      EXPECT_EQ(e.rcrd1, nullptr);
      EXPECT_EQ(e.rcrd2, nullptr);
    }
    it.FreeBatch();                                     // twice is harmless
    ASSERT_EQ(it.Init(&older, &newer, Key{}), TSK_OK);  // again, copies left to the destructor
    EXPECT_EQ(it.batch.size(), 3u);
  });
}

}  // namespace
