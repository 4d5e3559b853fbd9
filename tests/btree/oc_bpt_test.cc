// The fixed-entry copy-on-write B+-tree: configuration, the edge cases of
// insert, lookup and removal, clones and their reference counts, failures of
// callbacks, damaged pages, the text outputs, and a model test against
// std::map with clones and deletion.
#include "kolm/btree/oc_bpt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/btree/oc_test_store.h"

namespace {

using oc_test::Get64;
using oc_test::Put64;

// Counts DataRelease calls across the process, so Make and individual tests set it back to zero
// before they measure a stretch of work.
int releases = 0;

void DataRelease(Oc_wu*, void*) { releases++; }
void DataString(const void* d, char* buf, int size) {
  snprintf(buf, static_cast<size_t>(size), "d%lu", static_cast<unsigned long>(Get64(d)));
}

// Holds one page store and one configuration, which all trees of a test share. SetUp builds both
// for 512-byte pages. A test that calls Make again gets a fresh store, so trees made before that
// call must no longer be used.
class BptFixture : public ::testing::Test {
 protected:
  // The clearing has to come first, since it would wipe whatever Install and the assignments below
  // put into the structure. Only when the callbacks are in place is the configuration completed,
  // and the answer must be 1 before a tree may use it.
  void Make(int node_size, int key_size = 8, int data_size = 8) {
    store_ = std::make_unique<OcTestStore>(node_size);
    memset(&cfg_, 0, sizeof(cfg_));
    cfg_.key_size = key_size;
    cfg_.data_size = data_size;
    store_->Install(&cfg_);
    cfg_.key_compare = oc_test::KeyCompare;
    cfg_.key_inc = oc_test::KeyInc;
    cfg_.key_string = oc_test::KeyString;
    cfg_.data_release = DataRelease;
    cfg_.data_string = DataString;
    ASSERT_EQ(oc_bpt_init_config(&cfg_), 1);
    releases = 0;
  }
  void SetUp() override { Make(512); }
  // The message after << is evaluated only when the check fails, so errors[0] is never read from
  // an empty list.
  void TearDown() override { EXPECT_TRUE(store_->errors.empty()) << store_->errors[0]; }

  Oc_wu* wu() { return store_->wu(); }
  // The pointer owns just the state structure. The tree's pages live in the store until the test
  // calls oc_bpt_delete_b, so a test that counts live pages must delete its trees first.
  std::unique_ptr<Oc_bpt_state> NewTree(uint64_t tid = 1) {
    auto s = std::make_unique<Oc_bpt_state>();
    oc_bpt_init_state_b(wu(), s.get(), &cfg_, tid);
    oc_bpt_create_b(wu(), s.get());
    return s;
  }
  // Returns 1 when the key was already there and its value was replaced, 0 when the key is new.
  int Insert(Oc_bpt_state* s, uint64_t k, uint64_t v) {
    uint8_t kb[8], vb[8];
    Put64(kb, k);
    Put64(vb, v);
    return oc_bpt_insert_key_b(wu(), s, kb, vb);
  }
  // The value buffer starts as zeros, so *v gets a defined number even if the lookup finds nothing
  // and leaves the buffer alone.
  int Lookup(Oc_bpt_state* s, uint64_t k, uint64_t* v = nullptr) {
    uint8_t kb[8], vb[8] = {};
    Put64(kb, k);
    const int r = oc_bpt_lookup_key_b(wu(), s, kb, vb);
    if (v != nullptr) *v = Get64(vb);
    return r;
  }
  int Remove(Oc_bpt_state* s, uint64_t k) {
    uint8_t kb[8];
    Put64(kb, k);
    return oc_bpt_remove_key_b(wu(), s, kb);
  }
  // Both bounds belong to the range, and the result is the number of keys removed: lo = hi = 10
  // removes one key if 10 is present.
  int RemoveRange(Oc_bpt_state* s, uint64_t lo, uint64_t hi) {
    uint8_t a[8], b[8];
    Put64(a, lo);
    Put64(b, hi);
    return oc_bpt_remove_range_b(wu(), s, a, b);
  }
  // Collects at most max pairs with lo <= key <= hi, in ascending key order.
  std::vector<std::pair<uint64_t, uint64_t>> Range(Oc_bpt_state* s, uint64_t lo, uint64_t hi,
                                                   int max) {
    uint8_t a[8], b[8];
    Put64(a, lo);
    Put64(b, hi);
    // Eight spare bytes keep both buffers non-empty even for max = 0. The second vector takes its
    // size from the first, so their order in this declaration matters.
    std::vector<uint8_t> keys(static_cast<size_t>(max) * 8 + 8), data(keys.size());
    // With -1 as the start value the copy loop below does not run if the lookup leaves the count
    // unset.
    int n = -1;
    oc_bpt_lookup_range_b(wu(), s, a, b, max, keys.data(), data.data(), &n);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (int i = 0; i < n; i++) out.push_back({Get64(&keys[i * 8]), Get64(&data[i * 8])});
    return out;
  }
  // A tree that is only a root leaf has depth 1, even when that leaf is empty.
  int Depth(Oc_bpt_state* s) {
    Oc_bpt_statistics st;
    oc_bpt_op_statistics_b(wu(), s, &st, false);
    return static_cast<int>(st.depth);
  }

  std::unique_ptr<OcTestStore> store_;
  Oc_bpt_cfg cfg_;
};

TEST(BptConfigTest, FanoutsAndMinimalFill) {
  struct Case {
    int node, key, data;
    int leaf, index, root, b;
  };
  // The leaf numbers follow from the 304-byte leaf header checked at the end of these tests: (512
  // - 304) / 16 = 13 and (1024 - 304) / 16 = 45. For 8192 bytes, 7888 / 24 would give 328, but the
  // fanout stops at 256. The root column is smaller on small pages because the root has a larger
  // header. The last column is a third of the root fanout, 256 / 3 = 85 and 37 / 3 = 12, but 2
  // rather than 1 for a root fanout of 5.
  const Case cases[] = {
      {8192, 8, 16, 256, 256, 256, 85},
      {1024, 8, 8, 45, 45, 37, 12},
      {512, 8, 8, 13, 13, 5, 2},
  };
  for (const Case& c : cases) {
    Oc_bpt_cfg cfg{};
    cfg.node_size = c.node;
    cfg.key_size = c.key;
    cfg.data_size = c.data;
    EXPECT_EQ(oc_bpt_init_config(&cfg), 1) << c.node;
    EXPECT_EQ(cfg.leaf_fanout, c.leaf) << c.node;
    EXPECT_EQ(cfg.index_fanout, c.index) << c.node;
    EXPECT_EQ(cfg.root_fanout, c.root) << c.node;
    EXPECT_EQ(cfg.min_num_ent, c.b) << c.node;
    EXPECT_EQ(cfg.initialized, 1);
  }
  // A node too small for the root header is warned and completed, not usable.
  Oc_bpt_cfg small{};
  // The leaf fanout is still worked out, (400 - 304) / 16 = 6, and initialized is 1 just as on
  // success. Only the return value tells a caller that this configuration cannot be used.
  small.node_size = 400;
  small.key_size = 8;
  small.data_size = 8;
  EXPECT_EQ(oc_bpt_init_config(&small), 0);
  EXPECT_EQ(small.initialized, 1);
  EXPECT_EQ(small.leaf_fanout, 6);
}

TEST_F(BptFixture, InsertLookupAndReplace) {
  auto t = NewTree();
  EXPECT_EQ(Lookup(t.get(), 5), 0);
  EXPECT_EQ(Insert(t.get(), 5, 50), 0);
  EXPECT_EQ(Insert(t.get(), 5, 51), 1);
  // Replacing 50 by 51 gives up the old value once; the first insert released nothing.
  EXPECT_EQ(releases, 1);
  uint64_t v = 0;
  EXPECT_EQ(Lookup(t.get(), 5, &v), 1);
  EXPECT_EQ(v, 51u);
  oc_bpt_delete_b(wu(), t.get());
  EXPECT_EQ(store_->LivePages(), 0u);
}

TEST_F(BptFixture, SmallerKeyLowersThePath) {
  auto t = NewTree();
  // A root of 5 children with 13 keys each covers at most 65 keys in two levels, so 300 keys force
  // a third. That puts a non-root index node on the path, which the walk below needs in order to
  // see both header sizes.
  for (uint64_t k = 100; k < 400; k++) Insert(t.get(), k, k);
  ASSERT_GE(Depth(t.get()), 3);
  EXPECT_EQ(Insert(t.get(), 7, 7), 0);
  EXPECT_EQ(Lookup(t.get(), 7), 1);
  EXPECT_EQ(Lookup(t.get(), 6), 0);
  // Every index node on the leftmost path starts with the new key.
  OcTestPage* p = store_->Page(t->root_addr);
  // Entries stay in their slots and the byte map gives their order, so map[0] is the slot of the
  // smallest key. Each index entry is 16 bytes, the key and then the child's address at offset 8.
  // Entries start after the root header in the root and after the shorter node header elsewhere.
  while ((p->data[kOcNdFlagsOff] & kOcNdFlagLeaf) == 0) {
    const auto* map = &p->data[kOcNdMapOff];
    const int base = (p->data[kOcNdFlagsOff] & kOcNdFlagRoot) ? kOcNdRootHdrSize : kOcNdHdrSize;
    const uint8_t* ent = &p->data[base + map[0] * 16];
    EXPECT_EQ(Get64(ent), 7u);
    p = store_->Page(Get64(ent + 8));
  }
  EXPECT_EQ(oc_bpt_dbg_validate_b(wu(), t.get()), 1);
  oc_bpt_delete_b(wu(), t.get());
}

TEST_F(BptFixture, RemoveRangeEdges) {
  auto t = NewTree();
  // The keys are the even numbers from 0 to 398, so an odd bound falls between two keys.
  for (uint64_t k = 0; k < 200; k++) Insert(t.get(), k * 2, k);
  EXPECT_EQ(RemoveRange(t.get(), 10, 10), 1);
  // An absent key removes nothing, and neither does a range whose bounds are reversed.
  EXPECT_EQ(RemoveRange(t.get(), 11, 11), 0);
  EXPECT_EQ(RemoveRange(t.get(), 50, 40), 0);
  // The upper bound 199 is not a key; the removed ones are 100, 102 and so on to 198, which makes
  // 50.
  EXPECT_EQ(RemoveRange(t.get(), 100, 199), 50);
  EXPECT_EQ(Range(t.get(), 96, 204, 100).size(), 5u);  // 96 98 200 202 204
  EXPECT_EQ(oc_bpt_dbg_validate_b(wu(), t.get()), 1);
  const uint64_t root = t->root_addr;
  // Of 200 keys one went with the first call and 50 with the fourth, so 149 are left. The root
  // address must survive the emptying, because whoever stored it would otherwise point at a page
  // that is gone.
  EXPECT_EQ(RemoveRange(t.get(), 0, ~uint64_t{0}), 149);
  EXPECT_EQ(t->root_addr, root);
  EXPECT_EQ(store_->LivePages(), 1u);  // an empty root leaf, in the same page
  EXPECT_EQ(Depth(t.get()), 1);
  oc_bpt_delete_b(wu(), t.get());
  EXPECT_EQ(store_->LivePages(), 0u);
}

TEST_F(BptFixture, LookupRangeStopsAtMax) {
  auto t = NewTree();
  for (uint64_t k = 0; k < 300; k++) Insert(t.get(), k, k + 1000);
  auto r = Range(t.get(), 37, 250, 20);
  ASSERT_EQ(r.size(), 20u);
  EXPECT_EQ(r[0].first, 37u);
  // Twenty consecutive keys from 37 end at 37 + 19 = 56, well before the upper bound 250.
  EXPECT_EQ(r[19].first, 56u);
  EXPECT_EQ(r[19].second, 1056u);
  EXPECT_EQ(Range(t.get(), 250, 37, 20).size(), 0u);
  // The range runs past the largest key, 299, so only 290 to 299 are found and the limit of 20 is
  // not reached.
  EXPECT_EQ(Range(t.get(), 290, 1000, 20).size(), 10u);
  oc_bpt_delete_b(wu(), t.get());
}

TEST_F(BptFixture, InsertRangeCountsExistingKeys) {
  auto t = NewTree();
  Insert(t.get(), 4, 4);
  Insert(t.get(), 8, 8);
  std::vector<uint8_t> keys(10 * 8), data(10 * 8);
  for (int i = 0; i < 10; i++) {
    Put64(&keys[i * 8], static_cast<uint64_t>(i) * 2);
    Put64(&data[i * 8], 99);
  }
  // A count of zero is accepted and changes nothing. The next call offers 0, 2, 4 up to 18 in
  // ascending order, finds 4 and 8 present and returns 2, which leaves ten keys in all.
  EXPECT_EQ(oc_bpt_insert_range_b(wu(), t.get(), 0, keys.data(), data.data()), 0);
  EXPECT_EQ(oc_bpt_insert_range_b(wu(), t.get(), 10, keys.data(), data.data()), 2);
  EXPECT_EQ(Range(t.get(), 0, 100, 100).size(), 10u);
  oc_bpt_delete_b(wu(), t.get());
}

TEST_F(BptFixture, ClonesShareUntilChanged) {
  auto a = NewTree(1);
  for (uint64_t k = 0; k < 200; k++) Insert(a.get(), k, k);
  const size_t pages = store_->LivePages();
  Oc_bpt_state b_state;
  oc_bpt_init_state_b(wu(), &b_state, &cfg_, 2);
  oc_bpt_clone_b(wu(), a.get(), &b_state);
  // Cloning adds one page, the clone's own root. Everything below is shared by raising reference
  // counts.
  EXPECT_EQ(store_->LivePages(), pages + 1);
  Oc_bpt_state* both[] = {a.get(), &b_state};
  EXPECT_EQ(oc_bpt_dbg_validate_clones_b(wu(), 2, both), 1);
  // Key 1000 is larger than all others, so the insert changes the path to the rightmost leaf and
  // has to copy the shared nodes on it. The validation before and after compares the reference
  // counts with what the two trees really use.
  Insert(&b_state, 1000, 1);
  EXPECT_EQ(oc_bpt_dbg_validate_clones_b(wu(), 2, both), 1);
  // The copied path is private to b; the rest stays shared.
  static int visited;
  visited = 0;
  // The callback is a lambda without captures, handed over as a plain function, so its counter has
  // to be static. It must visit as many nodes as the statistics count.
  oc_bpt_iter_b(wu(), &b_state, [](Oc_wu*, Oc_bpt_node*) { visited++; });
  Oc_bpt_statistics st;
  oc_bpt_op_statistics_b(wu(), &b_state, &st, false);
  EXPECT_EQ(visited, static_cast<int>(st.num_nodes));
  int privately = 0, shared = 0;
  // Addresses are tried from 1 upwards until the store has no page for one, so the scan relies on
  // numbering without gaps. With two trees, a count of 2 marks a page both use and a count of 1 a
  // page of one tree.
  for (uint64_t addr = 1; store_->Page(addr) != nullptr; addr++) {
    if (store_->Refs(addr) == 1) privately++;
    if (store_->Refs(addr) == 2) shared++;
  }
  EXPECT_GT(shared, 0);
  EXPECT_GT(privately, 0);
  // Values of shared leaves go with their last owner; only a's private
  // leaf (the one b copied) gives up its values with a.
  releases = 0;
  oc_bpt_delete_b(wu(), a.get());
  EXPECT_LT(releases, cfg_.leaf_fanout);
  EXPECT_EQ(Lookup(&b_state, 150), 1);
  EXPECT_EQ(oc_bpt_dbg_validate_b(wu(), &b_state), 1);
  const int by_a = releases;
  oc_bpt_delete_b(wu(), &b_state);
  EXPECT_EQ(store_->LivePages(), 0u);
  // By now b is the only owner of every page it uses, so its deletion releases all its values: the
  // 200 cloned ones and the one for key 1000.
  EXPECT_EQ(releases - by_a, 201);
}

TEST_F(BptFixture, EmptyingACloneCopiesNothing) {
  auto a = NewTree(1);
  for (uint64_t k = 0; k < 300; k++) Insert(a.get(), k, k);
  const size_t pages = store_->LivePages();
  Oc_bpt_state b;
  oc_bpt_init_state_b(wu(), &b, &cfg_, 2);
  oc_bpt_clone_b(wu(), a.get(), &b);
  // The store's counter keeps running, so the test compares it before and after the removal.
  const long dirtied = store_->dirtied;
  // The clone reports all 300 keys as removed although the shared leaves are not changed. It only
  // gives back its references to them, which is why the original still finds its 300 keys
  // afterwards.
  EXPECT_EQ(RemoveRange(&b, 0, ~uint64_t{0}), 300);
  EXPECT_EQ(store_->dirtied - dirtied, 1);  // the clone's own root only
  EXPECT_EQ(store_->LivePages(), pages + 1);
  EXPECT_EQ(Range(a.get(), 0, 1000, 400).size(), 300u);
  EXPECT_EQ(Range(&b, 0, 1000, 400).size(), 0u);
  Oc_bpt_state* both[] = {a.get(), &b};
  EXPECT_EQ(oc_bpt_dbg_validate_clones_b(wu(), 2, both), 1);
  // After b dropped its references, a is the sole owner of the old nodes, so this call can return
  // all of them except a's root.
  oc_bpt_utl_delete_all_b(wu(), a.get());
  EXPECT_EQ(store_->LivePages(), 2u);  // two empty roots
  oc_bpt_delete_b(wu(), a.get());
  oc_bpt_delete_b(wu(), &b);
  EXPECT_EQ(store_->LivePages(), 0u);
}

TEST_F(BptFixture, FailedCallbackReleasesEverything) {
  // Moves the failure through the work in steps of three, from 1 to 37, so that it strikes at
  // different stages of an insert, with different pages held at that moment.
  for (int nth = 1; nth < 40; nth += 3) {
    auto t = NewTree();
    for (uint64_t k = 0; k < 100; k++) Insert(t.get(), k * 3, k);
    store_->FailAt(nth);
    uint64_t k = 1000;
    // The new keys start at 1000, above the largest existing key 297, so the inserts fill and
    // split the right edge of the tree. A hundred of them give enough callback calls to reach even
    // the latest failure point.
    const TSK_ReturnStatus s = oc_tree_guard_b(wu(), true, [&] {
      for (; k < 1100; k++) Insert(t.get(), k, k);
    });
    EXPECT_EQ(s, TSK_IO_ERROR) << nth;
    EXPECT_EQ(store_->Held(), 0u) << nth;
    // The failure is switched off before the deletion, which goes through the same store.
    store_->FailAt(0);
    oc_bpt_delete_b(wu(), t.get());
  }
}

TEST_F(BptFixture, GuardRecordsTheFailureInTheAccessContext) {
  auto t = NewTree();
  KOLMBtreeAccessCtx ctx(nullptr, nullptr, 0);
  // The context is a local object, so the pointer to it has to be cleared again before the test
  // ends.
  wu()->ctx = &ctx;
  store_->FailAt(1);
  EXPECT_EQ(oc_tree_guard_b(wu(), true, [&] { Insert(t.get(), 1, 1); }), TSK_IO_ERROR);
  EXPECT_EQ(ctx.failure(), TSK_IO_ERROR);
  // The planned failure strikes once; the same insert now succeeds without being disarmed, and the
  // guard answers for this run alone although the context has already recorded a failure.
  EXPECT_EQ(oc_tree_guard_b(wu(), true, [&] { Insert(t.get(), 1, 1); }), TSK_OK);
  wu()->ctx = nullptr;
  oc_bpt_delete_b(wu(), t.get());
}

TEST_F(BptFixture, SharedRootIsCopiedAndItsNewAddressWritten) {
  auto t = NewTree();
  for (uint64_t k = 0; k < 50; k++) Insert(t.get(), k, k);
  const uint64_t old_root = t->root_addr;
  // With a second reference the root may not be changed in place, so the next call has to copy it.
  OcTestStore::IncRef(wu(), old_root);  // someone else holds the root too
  uint8_t field[8] = {};
  oc_bpt_cow_root_and_update_b(wu(), t.get(), field, 8);
  EXPECT_NE(t->root_addr, old_root);
  // The caller's 8-byte field receives the new root address, so a stored pointer to the tree
  // follows the move. The old root loses this tree's reference and falls from 2 back to 1.
  EXPECT_EQ(Get64(field), t->root_addr);
  EXPECT_EQ(store_->Refs(old_root), 1);
  EXPECT_EQ(Lookup(t.get(), 33), 1);
  // The children gained the copy's reference.
  Oc_bpt_state other;
  // A second state is put around the old root by hand, without creating a tree. The validation can
  // then count the references from both roots, and deleting this state frees the old root page.
  oc_bpt_init_state_b(wu(), &other, &cfg_, 9);
  other.root_addr = old_root;
  Oc_bpt_state* both[] = {t.get(), &other};
  EXPECT_EQ(oc_bpt_dbg_validate_clones_b(wu(), 2, both), 1);
  oc_bpt_delete_b(wu(), &other);
  oc_bpt_delete_b(wu(), t.get());
  EXPECT_EQ(store_->LivePages(), 0u);
}

// A damaged page: every operation answers with the corruption status or a
// failed check, never a hang or a read past the page.
TEST_F(BptFixture, DamagedPagesAreAStatus) {
  struct Case {
    const char* what;
    void (*damage)(OcTestPage* root, OcTestPage* child);
    bool reads_fail = true;  // false: a read stays inside the page but may answer
  };
  // A leaf of this page size holds 13 entries, so a count of 200 cannot be true, and slot 250
  // would begin 250 * 16 = 4000 bytes behind the header of a 512-byte page.
  const Case cases[] = {
      {"root names itself",
       [](OcTestPage* r, OcTestPage*) {
         Put64(&r->data[kOcNdRootHdrSize + r->data[kOcNdMapOff] * 16 + 8], r->addr);
       }},
      {"child names the root",
       [](OcTestPage* r, OcTestPage* c) {
         // Without its leaf flag the child is read as an index node, and its first value becomes a
         // child address. Pointing that at the root closes a loop, root to child to root, which a
         // descent must notice instead of following it forever.
         c->data[kOcNdFlagsOff] = 0;  // an index node
         Put64(&c->data[kOcNdHdrSize + c->data[kOcNdMapOff] * 16 + 8], r->addr);
       }},
      {"index node without entries",
       [](OcTestPage*, OcTestPage* c) {
         c->data[kOcNdFlagsOff] = 0;
         memset(&c->data[kOcNdNumOff], 0, 4);
       }},
      {"entry count past the page", [](OcTestPage*, OcTestPage* c) { c->data[kOcNdNumOff] = 200; }},
      {"slot past the page", [](OcTestPage*, OcTestPage* c) { c->data[kOcNdMapOff] = 250; }},
      {"slot named twice",
       [](OcTestPage*, OcTestPage* c) { c->data[kOcNdMapOff + 1] = c->data[kOcNdMapOff]; }, false},
      {"child without its root flag cleared",
       [](OcTestPage*, OcTestPage* c) { c->data[kOcNdFlagsOff] |= kOcNdFlagRoot; }},
  };
  for (const Case& c : cases) {
    auto t = NewTree();
    // Forty keys do not fit in one leaf of 13, so the root is an index node. The damage functions
    // depend on that, as they read its first entry as a child address.
    for (uint64_t k = 0; k < 40; k++) Insert(t.get(), k, k);
    OcTestPage* root = store_->Page(t->root_addr);
    ASSERT_EQ(root->data[kOcNdFlagsOff] & kOcNdFlagLeaf, 0);
    const uint64_t child_addr =
        Get64(&root->data[kOcNdRootHdrSize + root->data[kOcNdMapOff] * 16 + 8]);
    c.damage(root, store_->Page(child_addr));
    testing::internal::CaptureStdout();
    // Key 0 is the smallest, so both the lookup and the insert below descend through the first
    // child, the one that was damaged.
    TSK_ReturnStatus s = oc_tree_guard_b(wu(), false, [&] { Lookup(t.get(), 0); });
    if (c.reads_fail) {
      EXPECT_EQ(s, kOcNodeCorrupt) << c.what;
    }
    s = oc_tree_guard_b(wu(), true, [&] { Insert(t.get(), 0, 1); });
    EXPECT_EQ(s, kOcNodeCorrupt) << c.what;
    EXPECT_EQ(oc_bpt_dbg_validate_b(wu(), t.get()), 0) << c.what;
    // These two calls have no expected text. They only have to come to an end on a damaged tree,
    // and what they print is thrown away with the captured output.
    oc_bpt_statistics_b(wu(), t.get());
    oc_bpt_dbg_output_b(wu(), t.get(), "T");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(store_->Held(), 0u) << c.what;
    // A damaged tree cannot be deleted page by page, so the whole store is replaced. The
    // configuration must then be installed again, since it was set up for the store that has just
    // been destroyed.
    store_ = std::make_unique<OcTestStore>(512);  // the damaged tree is left behind
    store_->Install(&cfg_);
  }
}

TEST_F(BptFixture, TextOutputs) {
  auto t = NewTree(7);
  testing::internal::CaptureStdout();
  oc_bpt_dbg_output_b(wu(), t.get(), "T");
  oc_bpt_statistics_b(wu(), t.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "    // tree is empty\nEmpty tree/n");
  for (uint64_t k = 1; k <= 3; k++) Insert(t.get(), k, k * 10);
  testing::internal::CaptureStdout();
  oc_bpt_dbg_output_init();
  oc_bpt_dbg_output_b(wu(), t.get(), "T");
  oc_bpt_dbg_output_end();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "digraph G {\n    node [shape=record, color=yellow]\n"
            "    T_0_1 [label=\"<f0> 1| <f1> 2| <f2> 3\"];\n}\n");
  testing::internal::CaptureStdout();
  oc_bpt_statistics_b(wu(), t.get());
  // Three entries of 16 bytes are 48 bytes: 48 / 512 = 9.38% of the page, and 48 / (512 - 304) =
  // 23.08% without the header. With no index nodes to count, the fanout line shows a maximum of 0
  // and a minimum of 13, the full index fanout.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n//********Btree Statistics:\n"
            "//  Contains 3 keys and 1 nodes (1 leaves, 0 index_nodes)\n"
            "//  Tree depth is: 1\n"
            "//  Root degree is: 3 \n"
            "//  Tree fanout statistics: average=0.00, max=0, min=13 \n"
            "//  Leaf capacity statistics: average=3.00, max=3, min=3 \n"
            "//  Leaf utilization: 9.38% (exclude node meta data: 23.08%)\n");
  testing::internal::CaptureStdout();
  oc_pbt_nd_print(t.get(), reinterpret_cast<Oc_bpt_node*>(store_->Page(t->root_addr)));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "(key=1, data=d10) (key=2, data=d20) (key=3, data=d30) \n");
  Oc_bpt_state c;
  oc_bpt_init_state_b(wu(), &c, &cfg_, 8);
  oc_bpt_clone_b(wu(), t.get(), &c);
  Oc_bpt_state* both[] = {t.get(), &c};
  testing::internal::CaptureStdout();
  oc_bpt_dbg_output_clones_b(wu(), 2, both, "X");
  // C7 and C8 carry the ids the two states were given. Both roots appear as separate nodes with
  // the same keys, because a clone has its own root even when the tree is a single leaf.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "subgraph cluster_X {\n    X_0 [label=\"<f0> C7| <f1> 1| <f2> 2| <f3> 3\"];\n"
            "    X_1 [label=\"<f0> C8| <f1> 1| <f2> 2| <f3> 3\"];\n}\n");
  oc_bpt_delete_b(wu(), &c);
  oc_bpt_delete_b(wu(), t.get());
}

TEST(BptTablesTest, QueryAndTraceNames) {
  Oc_bpt_cfg cfg{};
  cfg.leaf_fanout = 40;
  struct Case {
    int kind, n;
    uint32_t first, second;
  };
  const Case cases[] = {{0, 0, 1, 1},     {1, 0, 1, 0},   {2, 0, 6, 0}, {3, 0, 3, 6}, {4, 0, 2, 6},
                        {5, 0, 2, 0},     {6, 0, 3, 6},   {7, 0, 6, 0}, {8, 0, 6, 0}, {9, 0, 3, 0},
                        {10, 100, 3, 36}, {11, 0, 4, 18}, {12, 0, 0, 0}};
  for (const Case& c : cases) {
    uint32_t a = 0, b = 0;
    // Only leaf_fanout is set in this configuration and no work unit is passed, so the answers
    // depend on the kind, the count and that one field.
    oc_bpt_query_b(nullptr, &cfg, &a, &b, c.kind, c.n);
    EXPECT_EQ(a, c.first) << c.kind;
    EXPECT_EQ(b, c.second) << c.kind;
  }
  EXPECT_STREQ(oc_bpt_string_of_trace_event(0), "OC_EV_BPT_LOOKUP_KEY");
  EXPECT_STREQ(oc_bpt_string_of_trace_event(40), "OC_EV_BPT_ITER");
  // 40 is the last event with a name; the number after it gives a null pointer instead of a read
  // behind the table.
  EXPECT_EQ(oc_bpt_string_of_trace_event(41), nullptr);
  EXPECT_EQ(oc_bpt_leaf_nd_meta_size(), 304);
}

// Random changes to a family of clones, each against its own std::map.
class BptModelTest : public BptFixture, public ::testing::WithParamInterface<int> {};

TEST_P(BptModelTest, MatchesStdMap) {
  // Replaces the 512-byte store from SetUp by one of the page size under test, before the first
  // tree is made.
  Make(GetParam());
  // The seed depends only on the page size, so a failing run can be repeated exactly.
  std::mt19937_64 rng(20260101 + GetParam());
  // The state sits behind a pointer, so its address stays the same when the vector grows or loses
  // an element.
  struct Tree {
    std::unique_ptr<Oc_bpt_state> state;
    std::map<uint64_t, uint64_t> model;
  };
  std::vector<Tree> trees;
  trees.push_back({NewTree(1), {}});
  uint64_t next_tid = 2;
  const int ops = 30000;
  for (int op = 0; op < ops; op++) {
    // This reference is valid only until the vector changes. The clone and delete branches change
    // it as their last step and do not use t afterwards.
    Tree& t = trees[rng() % trees.size()];
    const uint64_t key = rng() % 3000;
    const int what = static_cast<int>(rng() % 100);
    if (what < 45) {
      const uint64_t v = rng();
      // The expected answer needs the model as it was before the change, so the model is updated
      // only after the tree's answer has been compared.
      ASSERT_EQ(Insert(t.state.get(), key, v), t.model.count(key) ? 1 : 0);
      t.model[key] = v;
    } else if (what < 70) {
      ASSERT_EQ(Remove(t.state.get(), key), static_cast<int>(t.model.erase(key)));
    } else if (what < 85) {
      uint64_t v = 0;
      auto it = t.model.find(key);
      ASSERT_EQ(Lookup(t.state.get(), key, &v), it != t.model.end() ? 1 : 0);
      if (it != t.model.end()) {
        ASSERT_EQ(v, it->second);
      }
    } else if (what < 92) {
      const uint64_t hi = key + rng() % 200;
      int expect = 0;
      for (auto it = t.model.lower_bound(key); it != t.model.end() && it->first <= hi;) {
        it = t.model.erase(it);
        expect++;
      }
      ASSERT_EQ(RemoveRange(t.state.get(), key, hi), expect);
    } else if (what < 94) {
      // A sorted batch of distinct keys in one call.
      std::map<uint64_t, uint64_t> batch;
      const int n = 1 + static_cast<int>(rng() % 120);
      // Keys may repeat or wrap around at 3000. The map sorts them and merges duplicates, so the
      // batch can be smaller than n and meets the ascending order the call is given.
      for (int i = 0; i < n; i++) batch[(key + rng() % 400) % 3000] = rng();
      std::vector<uint8_t> keys, data;
      int expect = 0;
      for (const auto& [k, v] : batch) {
        keys.resize(keys.size() + 8);
        data.resize(data.size() + 8);
        Put64(&keys[keys.size() - 8], k);
        Put64(&data[data.size() - 8], v);
        expect += static_cast<int>(t.model.count(k));
        t.model[k] = v;
      }
      ASSERT_EQ(oc_bpt_insert_range_b(wu(), t.state.get(), static_cast<int>(batch.size()),
                                      keys.data(), data.data()),
                expect);
    } else if (what < 97) {
      const uint64_t hi = key + rng() % 300;
      auto got = Range(t.state.get(), key, hi, 50);
      std::vector<std::pair<uint64_t, uint64_t>> want;
      for (auto it = t.model.lower_bound(key);
           it != t.model.end() && it->first <= hi && want.size() < 50; ++it) {
        want.push_back(*it);
      }
      // Both sides stop at 50 pairs, so the comparison also covers a range that is cut off.
      ASSERT_EQ(got, want);
    } else if (what < 99 && trees.size() < 5) {
      // The model is copied together with the tree. From here on a change to one of the two must
      // not show up in the other.
      Tree c{std::make_unique<Oc_bpt_state>(), t.model};
      oc_bpt_init_state_b(wu(), c.state.get(), &cfg_, next_tid++);
      oc_bpt_clone_b(wu(), t.state.get(), c.state.get());
      trees.push_back(std::move(c));
    } else if (trees.size() > 1) {
      const size_t i = rng() % trees.size();
      oc_bpt_delete_b(wu(), trees[i].state.get());
      trees.erase(trees.begin() + static_cast<long>(i));
    }
    if (op % 5000 == 0) {
      std::vector<Oc_bpt_state*> all;
      for (auto& tr : trees) all.push_back(tr.state.get());
      // All trees are checked in one call, because the count of a shared page only adds up when
      // every owner is included.
      ASSERT_EQ(oc_bpt_dbg_validate_clones_b(wu(), static_cast<int>(all.size()), all.data()), 1);
    }
    ASSERT_TRUE(store_->errors.empty()) << store_->errors[0];
    ASSERT_EQ(store_->Held(), 0u);
  }
  for (auto& t : trees) {
    ASSERT_EQ(oc_bpt_dbg_validate_b(wu(), t.state.get()), 1);
    // Keys stay below 3000, so a limit of 4000 cannot cut the list short.
    auto all = Range(t.state.get(), 0, ~uint64_t{0}, 4000);
    ASSERT_EQ(all.size(), t.model.size());
    oc_bpt_delete_b(wu(), t.state.get());
  }
  EXPECT_EQ(store_->LivePages(), 0u);
}

// The same mix runs on deep and on flat trees: a leaf holds 13 entries at 512 bytes, 45 at 1024
// and (4096 - 304) / 16 = 237 at 4096.
INSTANTIATE_TEST_SUITE_P(NodeSizes, BptModelTest, ::testing::Values(512, 1024, 4096));

}  // namespace
