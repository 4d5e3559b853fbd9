// The snapshot-deletion walkers of the tree engine: deleting a tree beside
// another that shares its subtrees, with and without reference counts and
// with a deletion filter, and the extent walk of one tree beside another.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kolm/btree/vxt.h"
#include "kolm/btree/vxt_node.h"
#include "tests/btree/vxt_test_store.h"

namespace {

constexpr uint64_t kMax = ~uint64_t{0};

VxtExt Ext(uint64_t start, uint64_t len, uint64_t base) {
  VxtExt e;
  e.start = start;
  e.len = len;
  e.base = base;
  return e;
}

// A store of 1 KiB pages; trees of fanout 6 so that a few hundred extents
// make three levels.
class VxtSnapTest : public ::testing::Test {
 protected:
  VxtSnapTest() : store_(10, 4096) {}
  void TearDown() override {
    EXPECT_EQ(store_.Outstanding(), 0);
    EXPECT_TRUE(store_.errors.empty()) << store_.errors.front();
  }

  std::unique_ptr<VxtTestTree> NewTree(bool counts = true) {
    auto t = std::make_unique<VxtTestTree>(&store_, 8, 24, 6);
    if (!counts) {
      t->cfg.get_ref = nullptr;
      t->cfg.add_ref = nullptr;
    }
    return t;
  }
  // Extents [10 n, 10 n + 5) until the tree has three levels.
  void FillThreeLevels(VxtTestTree& t) {
    ASSERT_EQ(t.Create(), TSK_OK);
    for (uint64_t n = 0; t.state.height < 3; n++) {
      ASSERT_EQ(t.Insert(Ext(10 * n, 5, n)), TSK_OK);
    }
  }
  static std::vector<VxtExt> All(VxtTestTree& t) {
    std::vector<VxtExt> out;
    EXPECT_EQ(t.Lookup(0, kMax, 100000, &out), TSK_OK);
    return VxtCoalesce(out);
  }
  static std::vector<VxtExt> Stored(VxtTestTree& t) {
    std::vector<VxtExt> out;
    EXPECT_EQ(t.Lookup(0, kMax, 100000, &out), TSK_OK);
    return out;
  }
  // Blocks of the subtree of `block`.
  std::set<uint64_t> Subtree(const Oc_vxt_cfg* c, uint64_t block) {
    std::set<uint64_t> out{block};
    const uint8_t* p = store_.Page(block)->data.data();
    if (!oc_vxt_pg_is_leaf(p)) {
      for (int k = 0; k < oc_vxt_pg_used(p); k++) {
        std::set<uint64_t> below = Subtree(c, oc_vxt_pg_child(c, p, k));
        out.insert(below.begin(), below.end());
      }
    }
    return out;
  }
  TSK_ReturnStatus SnapDelete(VxtTestTree& t, uint64_t other, void* arg = nullptr) {
    VxtTestCtx ctx = t.Ctx();
    return oc_vxt_snap_delete_btree(&ctx.wu, &t.state, arg, t.state.root_block, other);
  }

  VxtTestStore store_;
};

TEST_F(VxtSnapTest, DeletingASnapshotBesideItsSuccessorKeepsTheShared) {
  for (const bool other_given : {true, false}) {
    SCOPED_TRACE(other_given ? "other root given" : "counts alone");
    const size_t free_before = store_.FreePages();
    auto snap = NewTree();
    ASSERT_NO_FATAL_FAILURE(FillThreeLevels(*snap));
    auto live = NewTree();
    ASSERT_EQ(live->CloneFrom(*snap), TSK_OK);
    // The successor changes: its paths to these keys are copies now.
    ASSERT_EQ(live->Insert(Ext(3, 100, 7777)), TSK_OK);
    ASSERT_EQ(live->Remove(400, 450), TSK_OK);
    const std::vector<VxtExt> want = All(*live);
    const uint64_t released = store_.released_units;

    ASSERT_EQ(SnapDelete(*snap, other_given ? live->state.root_block : 0), TSK_OK);
    EXPECT_EQ(All(*live), want);
    EXPECT_EQ(live->Validate(), TSK_OK);
    // Only the records of the snapshot's own leaves were released.
    EXPECT_GT(store_.released_units, released);
    ASSERT_EQ(live->Delete(), TSK_OK);
    EXPECT_EQ(store_.FreePages(), free_before);
  }
}

TEST_F(VxtSnapTest, WithoutCountsWhatTheOtherTreeReachesStays) {
  const size_t free_before = store_.FreePages();
  auto snap = NewTree(false);
  ASSERT_NO_FATAL_FAILURE(FillThreeLevels(*snap));
  const std::vector<VxtExt> want = All(*snap);
  auto live = NewTree(false);
  ASSERT_EQ(live->CloneFrom(*snap), TSK_OK);  // the root copied, nothing counted
  const size_t free_with_both = store_.FreePages();
  const uint64_t snap_root = snap->state.root_block;

  ASSERT_EQ(SnapDelete(*snap, live->state.root_block), TSK_OK);
  // Every child is reached from the other root: only the root went.
  EXPECT_EQ(store_.FreePages(), free_with_both + 1);
  EXPECT_EQ(store_.Refs(snap_root), 0);
  EXPECT_EQ(All(*live), want);
  EXPECT_EQ(store_.released_units, 0u);

  // Alone, the same tree goes entirely.
  ASSERT_EQ(SnapDelete(*live, 0), TSK_OK);
  EXPECT_EQ(store_.FreePages(), free_before);
}

// Rejects the subtree of one block.
int RejectBlock(void* arg, Oc_wu*, Oc_vxt_ent* node) {
  return vxt_test::DiskAddr(node) != *static_cast<uint64_t*>(arg);
}

TEST_F(VxtSnapTest, TheFilterKeepsTheSubtreesItRejects) {
  const size_t free_before = store_.FreePages();
  auto snap = NewTree();
  ASSERT_NO_FATAL_FAILURE(FillThreeLevels(*snap));
  snap->cfg.deletion_filter = RejectBlock;
  uint64_t kept = oc_vxt_pg_child(&snap->cfg, store_.Page(snap->state.root_block)->data.data(), 1);
  const std::set<uint64_t> subtree = Subtree(&snap->cfg, kept);
  ASSERT_GT(subtree.size(), 1u);

  ASSERT_EQ(SnapDelete(*snap, 0, &kept), TSK_OK);
  EXPECT_EQ(store_.FreePages(), free_before - subtree.size());
  for (uint64_t b : subtree) {
    EXPECT_EQ(store_.Refs(b), 1) << b;
  }
}

// What the extent walk saw, in order.
struct WalkLog {
  std::vector<uint64_t> visits;
  std::vector<std::pair<uint64_t, uint64_t>> compares;
  size_t stop_after = 0;  // 0: never
};

int Visit(void* arg, Oc_wu*, const Oc_vxt_key* key, const Oc_vxt_rcrd*) {
  auto* log = static_cast<WalkLog*>(arg);
  log->visits.push_back(vxt_test::K(key));
  return log->stop_after == 0 || log->visits.size() < log->stop_after;
}

void Compare(void* arg, Oc_wu*, const Oc_vxt_key* k1, const Oc_vxt_rcrd*, const Oc_vxt_key* k2,
             const Oc_vxt_rcrd*) {
  static_cast<WalkLog*>(arg)->compares.emplace_back(vxt_test::K(k1), vxt_test::K(k2));
}

TEST_F(VxtSnapTest, ExtentWalkVisitsInOrderAndComparesTheOverlaps) {
  auto snap = NewTree();
  ASSERT_NO_FATAL_FAILURE(FillThreeLevels(*snap));
  auto live = NewTree();
  ASSERT_EQ(live->CloneFrom(*snap), TSK_OK);
  ASSERT_EQ(live->Insert(Ext(3, 100, 7777)), TSK_OK);  // over [3, 103)
  ASSERT_EQ(live->Remove(200, 300), TSK_OK);

  // The walk sees the entries as stored, an extent perhaps in pieces.
  const std::vector<VxtExt> first = Stored(*snap);
  const std::vector<VxtExt> second = Stored(*live);
  WalkLog want;
  for (const VxtExt& a : first) {
    want.visits.push_back(a.start);
    for (const VxtExt& b : second) {
      if (b.start <= a.end() && b.end() >= a.start) {
        want.compares.emplace_back(a.start, b.start);
      }
    }
  }

  WalkLog got;
  Oc_vxt_snap_walk w{};
  w.arg = &got;
  w.visit = Visit;
  w.compare = Compare;
  VxtTestCtx ctx = snap->Ctx();
  ASSERT_EQ(oc_vxt_snap_delete_extents(&ctx.wu, &snap->state, snap->state.root_block,
                                       live->state.root_block, &w),
            TSK_OK);
  EXPECT_EQ(got.visits, want.visits);
  EXPECT_EQ(got.compares, want.compares);
  EXPECT_EQ(w.visited, first.size());

  // A visit that answers 0 ends the walk.
  WalkLog stopped;
  stopped.stop_after = 5;
  w.arg = &stopped;
  w.compare = nullptr;
  ASSERT_EQ(oc_vxt_snap_delete_extents(&ctx.wu, &snap->state, snap->state.root_block, 0, &w),
            TSK_OK);
  EXPECT_EQ(stopped.visits, std::vector<uint64_t>(want.visits.begin(), want.visits.begin() + 5));
  EXPECT_TRUE(stopped.compares.empty());

  // A rejected subtree is passed over: child 0 of the root holds every key
  // below entry 1's.
  const uint8_t* root = store_.Page(snap->state.root_block)->data.data();
  uint64_t rejected = oc_vxt_pg_child(&snap->cfg, root, 0);
  const uint64_t from = vxt_test::K(oc_vxt_pg_key(&snap->cfg, root, 1));
  snap->cfg.deletion_filter = RejectBlock;
  WalkLog filtered;
  w.arg = &filtered;
  w.filter_arg = &rejected;
  ASSERT_EQ(oc_vxt_snap_delete_extents(&ctx.wu, &snap->state, snap->state.root_block, 0, &w),
            TSK_OK);
  std::vector<uint64_t> rest;
  for (uint64_t k : want.visits) {
    if (k >= from) {
      rest.push_back(k);
    }
  }
  EXPECT_EQ(filtered.visits, rest);
  snap->cfg.deletion_filter = nullptr;

  // An empty tree visits nothing.
  auto empty = NewTree();
  ASSERT_EQ(empty->Create(), TSK_OK);
  WalkLog none;
  w.arg = &none;
  VxtTestCtx ectx = empty->Ctx();
  ASSERT_EQ(oc_vxt_snap_delete_extents(&ectx.wu, &empty->state, empty->state.root_block, 0, &w),
            TSK_OK);
  EXPECT_TRUE(none.visits.empty());
  ASSERT_EQ(live->Delete(), TSK_OK);
  ASSERT_EQ(snap->Delete(), TSK_OK);
  ASSERT_EQ(empty->Delete(), TSK_OK);
}

}  // namespace
