// Random replacing inserts, combining inserts and deletes on the
// reference-count and file-system groupings against a per-key model, with
// the cache's invariants (no overlap within a group, keys equal to starts, no
// empty entries) checked after every operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kolm/logical/extent_cache.h"
#include "tests/logical/cache_samples.h"

namespace {

// Keys and intervals the cases are built from.
using namespace cachetest;

// The expected answer is kept for each key, so the cache may split or join entries as it likes and
// still compare equal, while a wrong value at any key shows.
constexpr int kOps = 100000;
// The seed is fixed so that a failing operation number can be reached again; the file-system test
// adds one to it.
constexpr uint64_t kSeed = 0x5eed16;

// What one key should hold, with the default standing for a key no entry covers. Fields that don't
// apply must stay zero, because the comparison takes in all of them.
struct Cell {
  bool present = false;
  uint32_t state = 0;
  int64_t count = 0;    // Ref, DEFINED
  uint64_t pblk = 0;    // FS, DEFINED: the physical block of this file block
  bool opFlag = false;  // FS, DEFINED
  bool operator==(const Cell&) const = default;
};

// Checks the invariants of one group and expands it into cells over `keys`.
template <typename Module, typename KeyFn>
std::vector<Cell> Expand(const typename Module::Cache& c, const typename Module::Key& group,
                         const std::vector<typename Module::BTreeKey>& keys, KeyFn cellOf) {
  using G = typename Module::Interval::TraitsType;
  // Keys that no entry covers keep the default cell, so a lost entry differs from the model just
  // as a wrong one does.
  std::vector<Cell> cells(keys.size());
  // Set only by entries of the wanted group, so its first entry is not compared with the end of
  // another group's.
  const typename Module::Interval* prev = nullptr;
  for (const auto& [key, entry] : c.map()) {
    if (!(key.store == group.store)) {
      continue;
    }
    const auto& i = entry.interval;
    // These are EXPECT checks because an ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(key.treeKey == i.start) << i.String();
    EXPECT_FALSE(i.Empty()) << i.String();
    EXPECT_TRUE(entry.dirty);
    if (prev != nullptr) {
      // Ends are exclusive, so an entry that starts exactly where the previous one ends passes.
      EXPECT_FALSE(G::Less(i.start, prev->End())) << prev->String() << " overlaps " << i.String();
    }
    prev = &i;
    const auto end = i.End();
    // The binary search needs `keys` in ascending order. An entry over blocks [5, 8) fills cells
    // 5, 6 and 7 and stops at key 8.
    for (size_t k = std::lower_bound(keys.begin(), keys.end(), i.start, G::Less) - keys.begin();
         k < keys.size() && G::Less(keys[k], end); k++) {
      EXPECT_FALSE(cells[k].present) << "two entries cover one key";
      cells[k] = cellOf(i, keys[k]);
    }
  }
  return cells;
}

// ---- Reference counts --------------------------------------------------------

TEST(ExtentCacheModelTest, RefCountsMatchPerKeyModel) {
  // Few blocks and 100000 operations make the ranges keep hitting, cutting and touching one
  // another.
  constexpr uint64_t kBlocks = 96;
  std::mt19937_64 rng(kSeed);
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  RefC::UnlockedCache cache;
  const ZARNUUID stores[2] = {Uuid(1, 1), Uuid(1, 2)};
  std::vector<Cell> model[2] = {std::vector<Cell>(kBlocks), std::vector<Cell>(kBlocks)};
  std::vector<KOLMRefCountTreeKey> keys;
  for (uint64_t b = 0; b < kBlocks; b++) {
    keys.push_back(KOLMRefCountTreeKey::Make(b));
  }
  auto cellOf = [](const RefI& i, const KOLMRefCountTreeKey&) {
    Cell cell{true, i.state, 0, 0, false};
    if (i.defined()) {
      cell.count = i.value.count();
    }
    return cell;
  };
  for (int op = 0; op < kOps; op++) {
    // One operation in eight goes to the second store, and both stores are compared each time, so
    // a change that leaks across is caught at once.
    const int g = rng() % 8 == 0 ? 1 : 0;
    const uint64_t s = rng() % kBlocks;
    // The end never passes kBlocks: from s = 95 it is 95 or 96. It may equal s, and such an empty
    // interval must be accepted and change nothing.
    const uint64_t e = s + rng() % std::min<uint64_t>(12, kBlocks - s + 1);
    const int64_t count = static_cast<int64_t>(rng() % 5) - 2;
    const RefC::Key key{stores[g], KOLMRefCountTreeKey::Make(s)};
    // 0 replaces with a count, 1 replaces with a deletion, 2 combines a count, 3 combines a
    // deletion.
    const int kind = static_cast<int>(rng() % 4);
    RefI t = kind % 2 == 0 ? RefI::Defined(key.treeKey, KOLMRefCountTreeVal::Make(e - s, count))
                           : RefI::Range(key.treeKey, KOLMRefCountTreeKey::Make(e), RefI::UNMAPPED);
    const bool aggregate = kind >= 2;
    ASSERT_EQ(
        aggregate ? cache.AggregateInsert(key, t, nullptr) : cache.InsertInterval(key, t, nullptr),
        TSK_OK);
    for (uint64_t b = s; b < e; b++) {
      Cell& c = model[g][b];
      // Combining over a held block keeps that block's state: DEFINED 1 with -2 gives -1, and a
      // deletion leaves the count alone. A block not yet held takes the change whole, deletions
      // included.
      if (aggregate && c.present) {
        c.count += t.defined() ? count : 0;
      } else {
        c = Cell{true, t.state, t.defined() ? count : 0, 0, false};
      }
      // An unmapped block swallows a count combined into it, so the sum made above is dropped
      // again.
      if (c.state != RefI::DEFINED) {
        c.count = 0;
      }
    }
    for (int gi = 0; gi < 2; gi++) {
      const std::vector<Cell> got = Expand<RefC>(cache, RefC::Key{stores[gi], {}}, keys, cellOf);
      // Comparing whole vectors first keeps the per-block assertions, which name the place, for a
      // mismatch.
      if (got == model[gi]) {
        continue;
      }
      for (uint64_t b = 0; b < kBlocks; b++) {
        ASSERT_EQ(got[b], model[gi][b]) << "op " << op << " group " << gi << " block " << b;
      }
    }
  }
}

// ---- File system ---------------------------------------------------------------

TEST(ExtentCacheModelTest, FileExtentsMatchPerKeyModel) {
  constexpr uint64_t kBlocks = 48;
  constexpr uint64_t kObjs = 2;
  std::mt19937_64 rng(kSeed + 1);
  SCOPED_TRACE(testing::Message() << "seed " << kSeed + 1);
  FsC::UnlockedCache cache;
  const ZARNUUID vol = Uuid(7, 7);
  std::vector<KOLMFileSysTreeKey> keys;
  // Object first, then block, gives the ascending order the search below needs and puts block b of
  // object o at index (o - 1) * kBlocks + b.
  for (uint64_t o = 1; o <= kObjs; o++) {
    for (uint64_t b = 0; b < kBlocks; b++) {
      keys.push_back(KOLMFileSysTreeKey::Make(o, KEY_FILE, b));
    }
  }
  // Snapshot 2 of the same volume is a second group.
  std::vector<Cell> model[2] = {std::vector<Cell>(keys.size()), std::vector<Cell>(keys.size())};
  auto cellOf = [](const FsI& i, const KOLMFileSysTreeKey& k) {
    Cell cell{true, i.state, 0, 0, false};
    if (i.defined()) {
      // The offset into the extent is added, so a joined or cut extent gives the same cells: one
      // starting at block 4 on physical block 100 puts block 6 on 102.
      cell.pblk = W::Pblk(i.value) + (k.word1() - i.start.word1());
      cell.opFlag = (W::Get(i.value) & W::kOpFlag) != 0;
    }
    return cell;
  };
  // Does the work of Expand for keys grouped by volume and snapshot, which have no store to
  // compare.
  auto expand = [&](uint64_t snap) {
    std::vector<Cell> cells(keys.size());
    const FsI* prev = nullptr;
    for (const auto& [key, entry] : cache.map()) {
      if (key.snapId != snap) {
        continue;
      }
      const FsI& i = entry.interval;
      EXPECT_TRUE(key.treeKey == i.start && key.volume == vol) << i.String();
      EXPECT_FALSE(i.Empty()) << i.String();
      if (prev != nullptr) {
        EXPECT_FALSE(KOLMFileSysTreeKeyLess(i.start, prev->End()))
            << prev->String() << " overlaps " << i.String();
      }
      prev = &i;
      const KOLMFileSysTreeKey end = i.End();
      for (size_t k = std::lower_bound(keys.begin(), keys.end(), i.start, KOLMFileSysTreeKeyLess) -
                      keys.begin();
           k < keys.size() && KOLMFileSysTreeKeyLess(keys[k], end); k++) {
        EXPECT_FALSE(cells[k].present) << "two entries cover one key";
        cells[k] = cellOf(i, keys[k]);
      }
    }
    return cells;
  };
  for (int op = 0; op < kOps; op++) {
    const int g = rng() % 8 == 0 ? 1 : 0;
    const uint64_t obj = 1 + rng() % kObjs;
    const uint64_t s = rng() % kBlocks;
    // At least one block and never past the object's last: from s = 47 it is 1.
    uint64_t n = 1 + rng() % std::min<uint64_t>(10, kBlocks - s);
    const FsC::Key key{vol, static_cast<uint64_t>(g + 1),
                       KOLMFileSysTreeKey::Make(obj, KEY_FILE, s)};
    const int kind = static_cast<int>(rng() % 5);
    FsI t;
    size_t first = (obj - 1) * kBlocks + s;
    size_t last = first + n;  // model cells [first, last)
    // Kinds 0 to 2 write an extent, 3 deletes within one object and 4 deletes across both.
    if (kind <= 2) {
      // Physical blocks that often continue a neighbour, so that merges happen.
      const uint64_t pblk = (rng() % 3 == 0 ? 5000 : 1000) + obj * 100 + s;
      // Cells record kOpFlag but not kDirty, so the comparison says nothing about the latter.
      const uint64_t flags = (rng() % 4 == 0 ? W::kDirty : 0) | (rng() % 7 == 0 ? W::kOpFlag : 0);
      t = FsI::Defined(key.treeKey, W::MakeExtent(n, pblk, flags));
    } else if (kind == 3) {
      t = FsI::Range(key.treeKey, KOLMFileSysTreeKey::Make(obj, KEY_FILE, s + n), FsI::UNMAPPED);
    } else {
      // A deletion from a block of object 1 into object 2.
      const uint64_t e = rng() % kBlocks;
      t = FsI::Range(KOLMFileSysTreeKey::Make(1, KEY_FILE, s),
                     KOLMFileSysTreeKey::Make(2, KEY_FILE, e), FsI::UNMAPPED);
      // The deletion ignores `obj`, so the cells are set anew: s = 40 and e = 3 cover cells 40 to
      // 50.
      first = s;
      last = kBlocks + e;
    }
    // Built from t.start and not from `key`, since the deletion across objects starts in object 1
    // even when `obj` is 2, and the cache refuses a key that is not the interval's start.
    const FsC::Key tkey{vol, static_cast<uint64_t>(g + 1), t.start};
    const bool aggregate = rng() % 3 == 0;
    ASSERT_EQ(aggregate ? cache.AggregateInsert(tkey, t, nullptr)
                        : cache.InsertInterval(tkey, t, nullptr),
              TSK_OK);
    // There is no branch on `aggregate`: for file extents a combining insert is expected to
    // replace, as a plain one does.
    for (size_t k = first; k < last; k++) {
      Cell c{true, t.state, 0, 0, false};
      if (t.defined()) {
        c.pblk = W::Pblk(t.value) + (k - first);
        c.opFlag = (W::Get(t.value) & W::kOpFlag) != 0;
      }
      model[g][k] = c;
    }
    for (int gi = 0; gi < 2; gi++) {
      const std::vector<Cell> got = expand(static_cast<uint64_t>(gi + 1));
      if (got == model[gi]) {
        continue;
      }
      for (size_t k = 0; k < keys.size(); k++) {
        ASSERT_EQ(got[k], model[gi][k]) << "op " << op << " snapshot " << gi + 1 << " key " << k;
      }
    }
  }
}

}  // namespace
