// The replays of the operation-log hooks: a tree whose hooks record every
// change, and a copy of its store to which the records are replayed; after
// each operation whose records can all be replayed, every page of the copy
// equals the original's byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "kolm/btree/vxt.h"
#include "kolm/btree/vxt_node.h"
#include "tests/btree/vxt_test_store.h"

namespace {

// The first six kinds stand in the order of the counters in replayed_, kSplit at 0 to kKeyMove at
// 5. A merge is recorded under its own kind, yet Replay has no case for it and answers false, as
// it does for kOther.
enum class Kind {
  kSplit,
  kRootSplit,
  kInsert,
  kRemove,
  kRebalance,
  kKeyMove,
  kMerge,
  kOther,  // changes the replays do not carry: the copy is taken again
};

struct Rec {
  Kind kind;
  uint64_t a = 0, b = 0, c = 0;  // blocks, in the hook's order
  // The meaning depends on the kind: a split and a key move keep their index in i, while a
  // rebalance has the side in i, the index in j and the count in n.
  int i = 0, j = 0, n = 0;
  // Copies of the bytes, because the records are replayed only after the tree operation has
  // returned.
  std::vector<uint8_t> key = {}, rec = {}, to = {};
};

// The hooks are plain functions, not members of the fixture, so they reach its log through this
// pointer. They use it without a null check: it must be set whenever a hooked tree is changed.
std::vector<Rec>* g_log = nullptr;

// Block 0 stands for no node; Replay turns it back into a null pointer.
uint64_t B(const Oc_vxt_ent* e) { return e != nullptr ? vxt_test::DiskAddr(e) : 0; }
std::vector<uint8_t> Bytes(const void* p, size_t n) {
  return std::vector<uint8_t>(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
}

void LogSplit(Oc_wu*, Oc_vxt_ent* node, Oc_vxt_ent* fresh, Oc_vxt_ent* parent, int index) {
  g_log->push_back({Kind::kSplit, B(node), B(fresh), B(parent), index});
}
void LogRootSplit(Oc_wu*, Oc_vxt_ent* root, Oc_vxt_ent* first, Oc_vxt_ent* second) {
  g_log->push_back({Kind::kRootSplit, B(root), B(first), B(second)});
}
void LogInsert(Oc_wu*, Oc_vxt_ent* leaf, const Oc_vxt_key* key, const Oc_vxt_rcrd* rec, uint64_t,
               int key_size, int value_size) {
  Rec r{Kind::kInsert, B(leaf)};
  r.key = Bytes(key, key_size);
  r.rec = Bytes(rec, value_size);
  g_log->push_back(r);
}
void LogRemove(Oc_wu*, Oc_vxt_ent* leaf, const Oc_vxt_key* from, const Oc_vxt_key* to, uint64_t,
               int key_size) {
  Rec r{Kind::kRemove, B(leaf)};
  r.key = Bytes(from, key_size);
  r.to = Bytes(to, key_size);
  g_log->push_back(r);
}
void LogRebalance(Oc_wu*, Oc_vxt_ent* src, Oc_vxt_ent* dst, Oc_vxt_ent* parent, int side, int count,
                  int index) {
  g_log->push_back({Kind::kRebalance, B(src), B(dst), B(parent), side, index, count});
}
// Only the blocks, the index and the direction are kept: a replay finds the moved entry in the
// copy's own source node.
void LogKeyMove(Oc_wu*, Oc_vxt_ent* parent, Oc_vxt_ent* dst, Oc_vxt_ent* src, int index,
                const Oc_vxt_key*, const Oc_vxt_rcrd*, int, int, int direction, bool) {
  g_log->push_back({Kind::kKeyMove, B(parent), B(dst), B(src), index, direction});
}
void LogMerge(Oc_wu*, Oc_vxt_ent* kept, Oc_vxt_ent* parent, int kept_index, int removed_index) {
  g_log->push_back({Kind::kMerge, B(kept), B(parent), 0, kept_index, removed_index});
}
void LogIndexRemove(Oc_wu*, Oc_vxt_ent*, int, int) { g_log->push_back({Kind::kOther}); }
void LogCopyIntoRoot(Oc_wu*, Oc_vxt_ent*, Oc_vxt_ent*) { g_log->push_back({Kind::kOther}); }
void LogMinKey(Oc_wu*, Oc_vxt_ent*, uint64_t, const Oc_vxt_key*, int) {
  g_log->push_back({Kind::kOther});
}

void InstallHooks(Oc_vxt_cfg* c) {
  c->log_node_split = LogSplit;
  c->log_root_split = LogRootSplit;
  c->log_leaf_insert = LogInsert;
  c->log_leaf_remove = LogRemove;
  c->log_rebalance = LogRebalance;
  c->log_key_move = LogKeyMove;
  c->log_merge = LogMerge;
  c->log_index_remove = LogIndexRemove;
  c->log_copy_into_root = LogCopyIntoRoot;
  c->log_min_key = LogMinKey;
}

VxtExt Ext(uint64_t start, uint64_t len, uint64_t base, uint16_t m) {
  VxtExt e;
  e.start = start;
  e.len = len;
  e.base = base;
  e.m = m;
  e.seed = static_cast<uint16_t>(base);
  return e;
}

class VxtRecoverTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kShift = 10;
  static constexpr size_t kPages = 1 << 14;

  void SetUp() override { g_log = &log_; }
  void TearDown() override { g_log = nullptr; }

  // Replays the records onto the copy; false when one cannot be replayed.
  bool Replay(VxtTestStore& copy, Oc_vxt_state* st) {
    VxtTestCtx ctx;
    ctx.store = &copy;
    // Blocks are looked up in the copy, so a record made on the original's nodes acts on the nodes
    // of the same numbers here.
    auto E = [&](uint64_t b) -> Oc_vxt_ent* {
      return b != 0 ? VxtEntOf(copy.Page(b)) : nullptr;
    };
    // New nodes come from the copy's allocator in the same order.
    auto alloc = [&](uint64_t want) {
      // The records name blocks, so the copy's allocator must hand out the same numbers as the
      // original's did. The hold is dropped at once, since the recover calls find the page again
      // through E.
      VxtTestPage* pg = nullptr;
      EXPECT_EQ(copy.Alloc(&pg), TSK_OK);
      EXPECT_EQ(pg->block, want);
      copy.Release(pg);
    };
    // With all three bits set, each call redoes its change on the parent, the source and the
    // destination alike.
    st->flags = kOcVxtRecoverParent | kOcVxtRecoverSource | kOcVxtRecoverDest;
    for (const Rec& r : log_) {
      switch (r.kind) {
        case Kind::kSplit:
          alloc(r.b);
          oc_vxt_recover_nd_split(&ctx.wu, st, E(r.a), E(r.b), E(r.c), r.i);
          replayed_[0]++;
          break;
        case Kind::kRootSplit:
          alloc(r.b);
          // The first child is allocated before the second, or the two would get each other's
          // blocks.
          alloc(r.c);
          oc_vxt_recover_split_root(&ctx.wu, st, E(r.a), E(r.b), E(r.c));
          replayed_[1]++;
          break;
        case Kind::kInsert:
          oc_vxt_recover_nd_insert(&ctx.wu, st, E(r.a), r.key.data(), r.rec.data());
          replayed_[2]++;
          break;
        case Kind::kRemove:
          oc_vxt_recover_nd_delete(&ctx.wu, st, E(r.a), r.key.data(), r.to.data());
          replayed_[3]++;
          break;
        case Kind::kRebalance:
          // The call takes the count before the index, so n goes ahead of j.
          oc_vxt_recover_rebalance(&ctx.wu, st, E(r.a), E(r.b), E(r.c), r.i, r.n, r.j);
          replayed_[4]++;
          break;
        case Kind::kKeyMove:
          // Direction 0 is replayed as a move of the source's last entry to the front of the
          // destination; other values take the opposite call.
          if (r.j == 0) {
            oc_vxt_recover_max_key_move(&ctx.wu, st, E(r.a), E(r.b), E(r.c), r.i);
          } else {
            oc_vxt_recover_min_key_move(&ctx.wu, st, E(r.a), E(r.b), E(r.c), r.i);
          }
          replayed_[5]++;
          break;
        default:
          return false;
      }
    }
    st->flags = 0;
    return true;
  }

  // Asked before Replay starts, so that a log with a merge in its middle is not half applied to
  // the copy. An empty log passes, and the two stores must then still be equal.
  static bool Replayable(const std::vector<Rec>& log, bool splits) {
    for (const Rec& r : log) {
      if (r.kind == Kind::kMerge || r.kind == Kind::kOther ||
          (!splits && (r.kind == Kind::kSplit || r.kind == Kind::kRootSplit))) {
        return false;
      }
    }
    return true;
  }

  // Every page in use in the original, byte for byte in the copy.
  static ::testing::AssertionResult SamePages(VxtTestStore& a, VxtTestStore& b) {
    // The walk ends at the first number without a page. Pages without references are passed over,
    // since the bytes left in a freed page belong to no tree.
    for (uint64_t blk = 1; a.Page(blk) != nullptr; blk++) {
      if (a.Page(blk)->refs == 0) {
        continue;
      }
      if (a.Page(blk)->data != b.Page(blk)->data) {
        return ::testing::AssertionFailure() << "block " << blk << " differs";
      }
    }
    return ::testing::AssertionSuccess();
  }

  std::vector<Rec> log_;
  int replayed_[6] = {};
};

TEST_F(VxtRecoverTest, ReplayedRecordsRebuildThePagesByteForByte) {
  VxtTestStore store(kShift, kPages);
  VxtTestTree tree(&store, 8, 24);
  ASSERT_EQ(tree.Create(), TSK_OK);
  // Later inserts and removals all begin at 1 or above, so this extent stays the smallest entry
  // for the whole run.
  ASSERT_EQ(tree.Insert(Ext(0, 1, 1, 0)), TSK_OK);  // no later key lowers the leftmost path
  // The hooks go in just before the copy is taken, so the log holds the changes made since the
  // copy and no earlier ones.
  InstallHooks(&tree.cfg);
  auto copy = std::make_unique<VxtTestStore>(store);
  Oc_vxt_state copy_state = tree.state;
  std::mt19937_64 rng(99);
  int compared = 0;
  int taken_again = 0;
  for (int op = 0; op < 6000; op++) {
    // Inserts only first: the separators are then the leaves' first keys,
    // which a split's record sets before the insert that follows it.
    const bool inserts_only = op < 3000;
    log_.clear();
    if (inserts_only || rng() % 2 == 0) {
      const uint64_t start = 1 + rng() % 20000;
      ASSERT_EQ(tree.Insert(Ext(start, 1 + rng() % 30, rng() % 1000, rng() % 40)), TSK_OK);
    } else {
      const uint64_t from = 1 + rng() % 20000;
      ASSERT_EQ(tree.Remove(from, from + rng() % 40), TSK_OK);
    }
    if (Replayable(log_, inserts_only)) {
      ASSERT_TRUE(Replay(*copy, &copy_state));
      ASSERT_TRUE(SamePages(store, *copy)) << "op " << op;
      ASSERT_EQ(copy_state.height, tree.state.height) << "op " << op;
      compared++;
    } else {
      // Copying the whole store and the state brings the pages, the allocator and the height back
      // in step, so the next operation can be replayed again.
      copy = std::make_unique<VxtTestStore>(store);
      copy_state = tree.state;
      taken_again++;
    }
  }
  // The first phase can give at most 3000 comparisons, so passing this needs some from the mixed
  // phase, where removals are replayed too.
  EXPECT_GT(compared, 3000);
  EXPECT_GT(taken_again, 0);
  for (int k = 0; k < 6; k++) {
    EXPECT_GT(replayed_[k], 0) << "record kind " << k << " never replayed";
  }
  ASSERT_EQ(tree.Validate(), TSK_OK);
  ASSERT_EQ(tree.Delete(), TSK_OK);
  EXPECT_TRUE(store.errors.empty());
}

TEST_F(VxtRecoverTest, PartsFollowTheFlags) {
  VxtTestStore store(kShift, 64);
  VxtTestTree tree(&store, 8, 24, 8);
  ASSERT_EQ(tree.Create(), TSK_OK);
  for (uint64_t n = 0; tree.state.height < 2; n++) {
    ASSERT_EQ(tree.Insert(Ext(10 * n, 5, n, 0)), TSK_OK);
  }
  const uint64_t root = tree.state.root_block;
  uint8_t* rp = store.Page(root)->data.data();
  ASSERT_EQ(oc_vxt_pg_used(rp), 2);
  const uint64_t left = oc_vxt_pg_child(&tree.cfg, rp, 0);
  const uint64_t right = oc_vxt_pg_child(&tree.cfg, rp, 1);
  uint8_t* lp = store.Page(left)->data.data();
  uint8_t* pp = store.Page(right)->data.data();
  const int lu = oc_vxt_pg_used(lp);
  const int ru = oc_vxt_pg_used(pp);
  VxtTestCtx ctx = tree.Ctx();
  auto E = [&](uint64_t b) { return VxtEntOf(store.Page(b)); };

  // Destination only: the right leaf gets the left's last entry, which the
  // left leaf keeps, and the separator stays.
  const std::vector<uint8_t> sep = Bytes(oc_vxt_pg_key(&tree.cfg, rp, 1), 8);
  tree.state.flags = kOcVxtRecoverDest;
  oc_vxt_recover_max_key_move(&ctx.wu, &tree.state, E(root), E(right), E(left), 1);
  EXPECT_EQ(oc_vxt_pg_used(lp), lu);
  EXPECT_EQ(oc_vxt_pg_used(pp), ru + 1);
  EXPECT_EQ(Bytes(oc_vxt_pg_key(&tree.cfg, rp, 1), 8), sep);
  // Source and parent: the left leaf drops it and the separator follows.
  tree.state.flags = kOcVxtRecoverSource | kOcVxtRecoverParent;
  // The destination bit is off, so the right leaf does not get the entry a second time and stays
  // at ru + 1.
  oc_vxt_recover_max_key_move(&ctx.wu, &tree.state, E(root), E(right), E(left), 1);
  EXPECT_EQ(oc_vxt_pg_used(lp), lu - 1);
  EXPECT_EQ(oc_vxt_pg_used(pp), ru + 1);
  EXPECT_EQ(Bytes(oc_vxt_pg_key(&tree.cfg, rp, 1), 8), Bytes(oc_vxt_pg_key(&tree.cfg, pp, 0), 8));
  EXPECT_EQ(tree.Validate(), TSK_OK);

  // An index entry repointed; the merge's parent part only with its bit.
  tree.state.flags = 0;
  oc_vxt_recover_nd_merge(&ctx.wu, &tree.state, E(left), E(root), 0, 1);
  EXPECT_EQ(oc_vxt_pg_used(rp), 2);
  oc_vxt_recover_idx_entry_update(&ctx.wu, &tree.state, E(root), 1, right);
  EXPECT_EQ(oc_vxt_pg_child(&tree.cfg, rp, 1), right);
  tree.state.flags = kOcVxtRecoverParent;
  oc_vxt_recover_nd_merge(&ctx.wu, &tree.state, E(left), E(root), 0, 1);
  EXPECT_EQ(oc_vxt_pg_used(rp), 1);
  EXPECT_EQ(oc_vxt_pg_child(&tree.cfg, rp, 0), left);
  tree.state.flags = 0;
  EXPECT_TRUE(store.errors.empty());
}

}  // namespace
