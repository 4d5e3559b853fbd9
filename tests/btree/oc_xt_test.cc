// The extent copy-on-write B+-tree: the edge cases of overwriting inserts,
// cutting removals and clipped lookups, the leaf-level cut with its overflow
// record, clones, failures and damaged pages, and a model test against a
// std::map of intervals with clones and deletion.
#include "kolm/btree/oc_xt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/btree/oc_test_store.h"

namespace {

using oc_test::Get64;
using oc_test::Put64;

// A record is {length, base}: unit u of the extent at key k carries the
// value base + (u - k), so cut parts keep what they held.
struct Rec {
  // At least 1 wherever a last unit is computed: the helpers below use start + len - 1, which for
  // length 0 would name the unit before the start.
  uint64_t len;
  uint64_t base;
};
// Copies the bytes out, so `p` may be a record at any alignment inside a page.
Rec R(const void* p) {
  Rec r;
  memcpy(&r, p, sizeof(r));
  return r;
}
// A null target is skipped, which lets Piece write a key whose record slot holds no buffer.
void PutR(void* p, Rec r) {
  if (p != nullptr) memcpy(p, &r, sizeof(r));
}

// Total length handed to the Release callback. Make() sets it to zero; a test that wants the
// releases of one step alone clears it itself.
uint64_t released_units = 0;

// Works on inclusive ends. The order of the checks matters: equal extents also meet the covered
// and covering conditions, so equality is decided first. 12..15 against 10..19 is COVERED, the
// reverse FULLY_COVERS, and 10..19 against 15..24 overlaps on the smaller side.
Oc_xt_cmp Compare(const void* k1, const void* r1, const void* k2, const void* r2) {
  const uint64_t s1 = Get64(k1), e1 = s1 + R(r1).len - 1;
  const uint64_t s2 = Get64(k2), e2 = s2 + R(r2).len - 1;
  if (e1 < s2) return OC_XT_CMP_SML;
  if (s1 > e2) return OC_XT_CMP_GRT;
  if (s1 == s2 && e1 == e2) return OC_XT_CMP_EQUAL;
  if (s1 >= s2 && e1 <= e2) return OC_XT_CMP_COVERED;
  if (s1 <= s2 && e1 >= e2) return OC_XT_CMP_FULLY_COVERS;
  return s1 < s2 ? OC_XT_CMP_PART_OVERLAP_SML : OC_XT_CMP_PART_OVERLAP_GRT;
}
// Same sign as oc_test::KeyCompare: 1 when the key lies before the extent, -1 when it lies past
// the last unit, 0 inside.
int KeyInRcrd(const void* key, const void* ek, const void* er) {
  const uint64_t k = Get64(key), s = Get64(ek), e = s + R(er).len - 1;
  return k < s ? 1 : k > e ? -1 : 0;
}
// Writes units from..to of the extent that starts at `k`, moving the base by the same distance as
// the start. For 100..199 with base 0, the piece 130..199 becomes {70, 30}.
void Piece(uint64_t k, Rec r, uint64_t from, uint64_t to, void** key, void** rcrd) {
  // A caller that does not want this piece passes no key buffer.
  if (key == nullptr || *key == nullptr) return;
  // An empty piece is reported by clearing the caller's pointers, not by writing a record of
  // length 0.
  if (from > to) {
    *key = nullptr;
    if (rcrd != nullptr) *rcrd = nullptr;
    return;
  }
  Put64(*key, from);
  PutR(*rcrd, Rec{to - from + 1, r.base + (from - k)});
}
// Cuts an extent into the parts below lo, within lo..hi and above hi, both bounds inclusive.
// 100..199 with bounds 120 and 129 gives 100..119, 120..129 and 130..199.
void BoundSplit(const void* key, const void* rcrd, const void* lo, const void* hi, void* keys[3],
                void* rcrds[3]) {
  const uint64_t k = Get64(key), l = Get64(lo), h = Get64(hi);
  const Rec r = R(rcrd);
  const uint64_t e = k + r.len - 1;
  // Only past this check is l - 1 sure not to wrap: a lower bound of 0 always takes the other
  // branch.
  if (l > k) {
    Piece(k, r, k, std::min(e, l - 1), &keys[0], &rcrds[0]);
  } else {
    // 1..0 is an empty range, so Piece clears the slot.
    Piece(k, r, 1, 0, &keys[0], &rcrds[0]);
  }
  // When the bounds miss the extent, the start passes the end and this piece is empty too:
  // 100..199 against 250..260 asks for 250..199.
  Piece(k, r, std::max(k, l), std::min(e, h), &keys[1], &rcrds[1]);
  // Also keeps h + 1 from wrapping when the upper bound is the largest key, as in the removals and
  // lookups up to ~0.
  if (h < e) {
    // The max matters when the bounds end before the extent begins: the upper piece is then the
    // whole extent, not one starting at h + 1.
    Piece(k, r, std::max(k, h + 1), e, &keys[2], &rcrds[2]);
  } else {
    Piece(k, r, 1, 0, &keys[2], &rcrds[2]);
  }
}
// Gives the key of the last unit, not the one after it.
void EndOffset(const void* key, const void* rcrd, void* out) {
  Put64(out, Get64(key) + R(rcrd).len - 1);
}
// `n` must be below the length, or the record ends up empty or wraps. Key and base advance
// together, so the remaining units keep their values.
void ChopHead(void* key, void* rcrd, uint64_t n) {
  Rec r = R(rcrd);
  Put64(key, Get64(key) + n);
  PutR(rcrd, Rec{r.len - n, r.base + n});
}
// The bound is exclusive and must lie above the key: 100..199 cut at 120 keeps 20 units, 100..119.
// An extent that ends before the bound stays as it is.
void ChopAtBound(void* key, void* rcrd, const void* bound) {
  Rec r = R(rcrd);
  r.len = std::min(r.len, Get64(bound) - Get64(key));
  PutR(rcrd, r);
}
// Cuts the extent into `count` adjoining parts whose lengths differ by at most one; the first len
// % count parts take the extra unit. 100 units in 3 parts gives 34, 33 and 33. `count` must not
// exceed the length, or some parts would be empty.
void SplitIntoSub(const void* key, const void* rcrd, int count, uint8_t* keys, uint8_t* rcrds) {
  const uint64_t k = Get64(key);
  const Rec r = R(rcrd);
  uint64_t at = 0;
  for (int i = 0; i < count; i++) {
    const uint64_t len = r.len / count + (static_cast<uint64_t>(i) < r.len % count ? 1 : 0);
    // The strides 8 and 16 are the key_size and rcrd_size that Make() configures.
    Put64(keys + i * 8, k + at);
    PutR(rcrds + i * 16, Rec{len, r.base + at});
    at += len;
  }
}
uint64_t ExtLength(const void*, const void* rcrd) { return R(rcrd).len; }
void Release(Oc_wu*, const void*, const void* rcrd) { released_units += R(rcrd).len; }
void RcrdString(const void* key, const void* rcrd, char* buf, int size) {
  snprintf(buf, static_cast<size_t>(size), "%lu+%lu", static_cast<unsigned long>(Get64(key)),
           static_cast<unsigned long>(R(rcrd).len));
}

// An extent in decoded form, for results and for the model. Equality includes the base, so a cut
// with the right bounds but shifted values still fails a test.
struct Ext {
  uint64_t start, len, base;
  bool operator==(const Ext& o) const { return start == o.start && len == o.len && base == o.base; }
};

class XtFixture : public ::testing::Test {
 protected:
  // Starts over with an empty store and a fresh configuration. All sizes and callbacks are set
  // before oc_xt_init_config, which must accept them by returning 1. A tree made earlier loses its
  // pages, so call this before the first NewTree().
  void Make(int node_size) {
    store_ = std::make_unique<OcTestStore>(node_size);
    memset(&cfg_, 0, sizeof(cfg_));
    cfg_.key_size = 8;
    cfg_.rcrd_size = 16;
    store_->Install(&cfg_);
    cfg_.key_compare = oc_test::KeyCompare;
    cfg_.key_inc = oc_test::KeyInc;
    cfg_.key_string = oc_test::KeyString;
    cfg_.rcrd_compare = Compare;
    cfg_.key_in_rcrd = KeyInRcrd;
    cfg_.rcrd_bound_split = BoundSplit;
    cfg_.rcrd_end_offset = EndOffset;
    cfg_.rcrd_chop_head = ChopHead;
    cfg_.rcrd_chop_at_bound = ChopAtBound;
    cfg_.rcrd_split_into_sub = SplitIntoSub;
    cfg_.rcrd_ext_length = ExtLength;
    cfg_.rcrd_release = Release;
    cfg_.rcrd_string = RcrdString;
    ASSERT_EQ(oc_xt_init_config(&cfg_), 1);
    released_units = 0;
  }
  // Small pages, so that a few hundred extents already need several nodes.
  void SetUp() override { Make(640); }
  // Needed because Release() in the store only records a bad release and does not throw. The
  // message is evaluated on failure alone, so errors[0] is not read from an empty list.
  void TearDown() override { EXPECT_TRUE(store_->errors.empty()) << store_->errors[0]; }

  Oc_wu* wu() { return store_->wu(); }
  std::unique_ptr<Oc_xt_state> NewTree() {
    auto s = std::make_unique<Oc_xt_state>();
    oc_xt_init_state_b(wu(), s.get(), &cfg_);
    oc_xt_create_b(wu(), s.get());
    return s;
  }
  // Returns the tree's count of units that were overwritten, 0 when the range was free.
  int64_t Insert(Oc_xt_state* s, uint64_t start, uint64_t len, uint64_t base) {
    uint8_t k[8], r[16];
    Put64(k, start);
    PutR(r, Rec{len, base});
    return oc_xt_insert_range_b(wu(), s, k, r);
  }
  // Both bounds are inclusive; the result is the number of units removed, not of extents.
  uint64_t Remove(Oc_xt_state* s, uint64_t lo, uint64_t hi) {
    uint8_t a[8], b[8];
    Put64(a, lo);
    Put64(b, hi);
    return oc_xt_op_remove_range64_b(wu(), s, a, b);
  }
  // Returns at most `max` extents, clipped to lo..hi. The buffers have one spare slot, and `n`
  // starts at -1 so that a call which leaves it unset yields an empty result.
  std::vector<Ext> Lookup(Oc_xt_state* s, uint64_t lo, uint64_t hi, int max) {
    uint8_t a[8], b[8];
    Put64(a, lo);
    Put64(b, hi);
    std::vector<uint8_t> keys(static_cast<size_t>(max) * 8 + 8),
        rcrds(static_cast<size_t>(max) * 16 + 16);
    int n = -1;
    oc_xt_lookup_range_b(wu(), s, a, b, max, keys.data(), rcrds.data(), &n);
    std::vector<Ext> out;
    for (int i = 0; i < n; i++) {
      const Rec r = R(&rcrds[i * 16]);
      out.push_back({Get64(&keys[i * 8]), r.len, r.base});
    }
    return out;
  }

  std::unique_ptr<OcTestStore> store_;
  Oc_xt_cfg cfg_;
};

TEST_F(XtFixture, InsertInsideAnExtentCutsItInThree) {
  auto t = NewTree();
  EXPECT_EQ(Insert(t.get(), 100, 100, 0), 0);  // 100..199
  EXPECT_EQ(Insert(t.get(), 250, 10, 0), 0);   // beyond the end: appended
  // Covers units 20..29 of the first extent, so 10 units are replaced; the tail below starts at
  // 130 with base 30.
  EXPECT_EQ(Insert(t.get(), 120, 10, 5000), 10);
  EXPECT_EQ(Lookup(t.get(), 0, 1000, 10),
            (std::vector<Ext>{{100, 20, 0}, {120, 10, 5000}, {130, 70, 30}, {250, 10, 0}}));
  EXPECT_EQ(released_units, 10u);
  EXPECT_EQ(oc_xt_dbg_validate_b(wu(), t.get()), 1);
  oc_xt_delete_b(wu(), t.get());
  EXPECT_EQ(store_->LivePages(), 0u);
}

TEST_F(XtFixture, LookupClipsToTheRange) {
  auto t = NewTree();
  for (uint64_t i = 0; i < 50; i++) Insert(t.get(), i * 10, 5, i * 1000);
  // The extent 20..24 ends at lo: only its last unit comes back.
  EXPECT_EQ(Lookup(t.get(), 24, 32, 10), (std::vector<Ext>{{24, 1, 2004}, {30, 3, 3000}}));
  // More extents match than fit, so the limit decides.
  EXPECT_EQ(Lookup(t.get(), 0, 1000, 7).size(), 7u);
  // A reversed range finds nothing; the next one falls into the gap between 20..24 and 30..34.
  EXPECT_EQ(Lookup(t.get(), 32, 24, 7).size(), 0u);
  EXPECT_EQ(Lookup(t.get(), 25, 29, 7).size(), 0u);
  oc_xt_delete_b(wu(), t.get());
}

TEST_F(XtFixture, RemoveRangeEdges) {
  auto t = NewTree();
  // Each base equals its start, so every surviving piece must show base == start, however it was
  // cut.
  for (uint64_t i = 0; i < 100; i++) Insert(t.get(), i * 10, 10, i * 10);  // 0..999 contiguous
  EXPECT_EQ(Remove(t.get(), 50, 40), 0u);
  EXPECT_EQ(Remove(t.get(), 55, 55), 1u);
  // 306 - 103 + 1 = 204 units: the cut starts inside 100..109, ends inside 300..309 and drops
  // everything between.
  EXPECT_EQ(Remove(t.get(), 103, 306), 204u);
  EXPECT_EQ(Lookup(t.get(), 100, 310, 10),
            (std::vector<Ext>{{100, 3, 100}, {307, 3, 307}, {310, 1, 310}}));
  EXPECT_EQ(oc_xt_dbg_validate_b(wu(), t.get()), 1);
  const uint64_t root = t->root_addr;
  // The two removals above took 1 + 204 units. Emptying the tree must leave the root at its
  // address as the only live page.
  EXPECT_EQ(Remove(t.get(), 0, ~uint64_t{0}), 1000u - 205u);
  EXPECT_EQ(t->root_addr, root);
  EXPECT_EQ(store_->LivePages(), 1u);
  EXPECT_EQ(released_units, 1000u);
  oc_xt_delete_b(wu(), t.get());
}

TEST_F(XtFixture, RemoveInsideAnExtentOfAFullTreeKeepsBothEnds) {
  auto t = NewTree();
  for (uint64_t i = 0; i < 300; i++) Insert(t.get(), i * 100, 50, 0);
  // The extent 10000..10049 becomes 10000..10009 and 10021..10049, one entry more than before, and
  // the second keeps its values through base 21.
  EXPECT_EQ(Remove(t.get(), 10010, 10020), 11u);
  EXPECT_EQ(Lookup(t.get(), 10000, 10049, 5), (std::vector<Ext>{{10000, 10, 0}, {10021, 29, 21}}));
  EXPECT_EQ(oc_xt_dbg_validate_b(wu(), t.get()), 1);
  oc_xt_delete_b(wu(), t.get());
}

// The leaf-level cut: in a full leaf the upper part of a cut extent goes to
// the overflow record.
TEST_F(XtFixture, LeafCutOfAFullLeafOverflows) {
  Oc_xt_state st;
  oc_xt_init_state_b(wu(), &st, &cfg_);
  // Alloc returns the page held exclusively, and no tree owns it, so the test releases and frees
  // it itself. Release has to come first: Dealloc rejects a page that is still held.
  Oc_xt_node* leaf = OcTestStore::Alloc(wu());
  oc_xt_nd_create_root(wu(), &st, leaf);
  uint8_t k[8], r[16];
  int n = 0;
  while (!oc_xt_nd_is_full(&st, leaf)) {
    Put64(k, static_cast<uint64_t>(n) * 100);
    PutR(r, Rec{50, 0});
    EXPECT_EQ(oc_xt_nd_insert_into_leaf(wu(), &st, leaf, k, r), 0u);
    n++;
  }
  uint8_t lo[8], hi[8], ok[8], orc[16];
  // 110..120 lies inside 100..149. The head 100..109 stays in the leaf; the tail 121..149, 29
  // units, has no slot left.
  Put64(lo, 110);
  Put64(hi, 120);
  // The overflow record points at buffers of the caller; the flag tells whether they were filled.
  Oc_xt_overflow ovf{0, ok, orc};
  EXPECT_EQ(oc_xt_nd_leaf_remove_range(wu(), &st, leaf, lo, hi, &ovf), 11u);
  EXPECT_EQ(ovf.flag, 1);
  EXPECT_EQ(Get64(ok), 121u);
  EXPECT_EQ(R(orc).len, 29u);
  EXPECT_EQ(oc_xt_nd_num_entries(&st, leaf), n);
  // 11 units were removed and 29 moved to the overflow record, so both are missing from the leaf.
  EXPECT_EQ(oc_xt_nd_leaf_length(&st, leaf), static_cast<uint64_t>(n) * 50 - 11 - 29);
  // Strictly inside with room: three extents.
  oc_xt_nd_remove_kth(&st, leaf, n - 1);
  Put64(lo, 210);
  Put64(hi, 220);
  // Clears the result of the first cut, so the check below speaks for the second alone.
  ovf.flag = 0;
  EXPECT_EQ(oc_xt_nd_leaf_remove_range(wu(), &st, leaf, lo, hi, &ovf), 11u);
  EXPECT_EQ(ovf.flag, 0);
  // One entry was dropped and the cut of 200..249 added one, which brings the count back to n.
  EXPECT_EQ(oc_xt_nd_num_entries(&st, leaf), n);
  OcTestStore::Release(wu(), leaf);
  OcTestStore::Dealloc(wu(), OcTestStore::NodeAddr(leaf));
}

// A non-root leaf that an insert would leave short is refilled with
// sub-extents up to exactly the minimal fill.
TEST_F(XtFixture, ShortLeafIsRefilledToTheMinimum) {
  Oc_xt_state st;
  oc_xt_init_state_b(wu(), &st, &cfg_);
  Oc_xt_node* leaf = OcTestStore::Alloc(wu());
  oc_xt_nd_create_root(wu(), &st, leaf);
  OcTestStore::PageData(leaf)[kOcNdFlagsOff] = kOcNdFlagLeaf;  // not the root
  uint8_t k[8], r[16];
  for (int i = 0; i < 4; i++) {
    Put64(k, static_cast<uint64_t>(i) * 10);
    PutR(r, Rec{5, 0});
    oc_xt_nd_insert_into_leaf(wu(), &st, leaf, k, r);
  }
  // 0..99 swallows all four extents, 4 * 5 = 20 units, and alone would leave a single entry.
  Put64(k, 0);
  PutR(r, Rec{100, 7});
  EXPECT_EQ(oc_xt_nd_insert_into_leaf(wu(), &st, leaf, k, r), 20u);
  // With a minimum of 1 the single entry would be enough and the refill would not be exercised.
  ASSERT_GE(cfg_.min_num_ent, 2);
  EXPECT_EQ(oc_xt_nd_num_entries(&st, leaf), cfg_.min_num_ent);
  EXPECT_EQ(oc_xt_nd_leaf_length(&st, leaf), 100u);
  OcTestStore::Release(wu(), leaf);
  OcTestStore::Dealloc(wu(), OcTestStore::NodeAddr(leaf));
}

TEST_F(XtFixture, DeletingAnOriginalKeepsTheClone) {
  auto a = NewTree();
  for (uint64_t i = 0; i < 200; i++) Insert(a.get(), i * 10, 5, i);
  Oc_xt_state b;
  oc_xt_init_state_b(wu(), &b, &cfg_);
  oc_xt_clone_b(wu(), a.get(), &b);
  // 5..7 falls in the gap after 0..4, so the clone gains an extent (201 in all) and gets its own
  // copy of the changed pages.
  Insert(&b, 5, 3, 0);
  released_units = 0;
  oc_xt_delete_b(wu(), a.get());
  // The original held 1000 units, but only extents in pages it no longer shares may be released:
  // less than one full leaf of 5-unit extents.
  EXPECT_LT(released_units, 5u * static_cast<uint64_t>(cfg_.leaf_fanout));
  EXPECT_EQ(Lookup(&b, 0, 10000, 500).size(), 201u);
  EXPECT_EQ(oc_xt_dbg_validate_b(wu(), &b), 1);
  oc_xt_delete_b(wu(), &b);
  EXPECT_EQ(store_->LivePages(), 0u);
}

TEST_F(XtFixture, RootHoldMovesBetweenWorkUnits) {
  auto t = NewTree();
  // A copy of the work unit carries the same reserved[0], so both reach the same store.
  Oc_wu other = *wu();
  oc_xt_swap_root_ref(t.get(), wu(), &other);
  EXPECT_EQ(store_->Held(), 0u);  // got under one unit, released under the other
  EXPECT_TRUE(store_->errors.empty());
  oc_xt_delete_b(wu(), t.get());
}

TEST_F(XtFixture, FailuresAndDamageAreStatuses) {
  // Moves the failing callback through the insert sequence: calls 1, 8, 15 and so on up to 57,
  // counted from after the tree is filled.
  for (int nth = 1; nth < 60; nth += 7) {
    auto t = NewTree();
    for (uint64_t i = 0; i < 100; i++) Insert(t.get(), i * 10, 5, 0);
    store_->FailAt(nth);
    const TSK_ReturnStatus s = oc_tree_guard_b(wu(), true, [&] {
      // Each insert covers units 3..7 of its decade, so it overwrites the last two units of an
      // existing extent.
      for (uint64_t i = 0; i < 100; i++) Insert(t.get(), i * 10 + 3, 5, 0);
    });
    EXPECT_EQ(s, TSK_IO_ERROR) << nth;
    // The failed operation must not leave a page held, or the delete below would meet a
    // conflicting hold.
    EXPECT_EQ(store_->Held(), 0u) << nth;
    // The delete makes counted calls too, so the injection is switched off first.
    store_->FailAt(0);
    oc_xt_delete_b(wu(), t.get());
  }
  auto t = NewTree();
  for (uint64_t i = 0; i < 100; i++) Insert(t.get(), i * 10, 5, 0);
  OcTestPage* root = store_->Page(t->root_addr);
  // The damage below is written into a child pointer, so the root has to be an index node.
  ASSERT_EQ(root->data[kOcNdFlagsOff] & kOcNdFlagLeaf, 0);
  // Takes the slot number of the first entry from the map and overwrites the child address, which
  // follows the 8-byte key in a 16-byte slot. The root is now its own child, so a descent would
  // loop.
  Put64(&root->data[kOcNdRootHdrSize + root->data[kOcNdMapOff] * 16 + 8], root->addr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(oc_tree_guard_b(wu(), false, [&] { Lookup(t.get(), 0, 100, 10); }), kOcNodeCorrupt);
  EXPECT_EQ(oc_tree_guard_b(wu(), true, [&] { Remove(t.get(), 0, 100); }), kOcNodeCorrupt);
  EXPECT_EQ(oc_xt_dbg_validate_b(wu(), t.get()), 0);
  // Statistics and output run outside the guard: on the damaged tree they only have to return
  // without throwing.
  oc_xt_statistics_b(wu(), t.get());
  oc_xt_dbg_output_b(wu(), t.get(), stdout, "T");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(store_->Held(), 0u);
  // The damaged tree is not deleted; replacing the store drops its pages.
  store_ = std::make_unique<OcTestStore>(640);
}

TEST_F(XtFixture, TextOutputsAndTables) {
  auto t = NewTree();
  Insert(t.get(), 1, 2, 0);
  Insert(t.get(), 10, 5, 0);
  testing::internal::CaptureStdout();
  oc_xt_dbg_output_init(stdout);
  oc_xt_dbg_output_b(wu(), t.get(), stdout, "X");
  oc_xt_dbg_output_end(stdout);
  oc_xt_statistics_b(wu(), t.get());
  oc_xt_nd_print(t.get(), OcTestStore::Ent(store_->Page(t->root_addr)));
  // Two entries of 8 + 16 bytes fill 48 of 640 bytes, hence 7.50%; without the node's own data the
  // same 48 bytes are 14.29% of 336.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "digraph G {\n    node [shape=record, color=yellow]\n"
            "    X_0_1 [label=\"<f0> 1+2| <f1> 10+5\"];\n}\n"
            "\n//********Btree Statistics:\n"
            "//  Contains 2 extents and 1 nodes (1 leaves, 0 index_nodes)\n"
            "//  Tree depth is: 1\n//  Root degree is: 2 \n"
            "//  Tree fanout statistics: average=0.00, max=0, min=21 \n"
            "//  Leaf capacity statistics: average=2.00, max=2, min=2 \n"
            "//  Leaf utilization: 7.50% (exclude node meta data: 14.29%)\n"
            "(ext=1+2) (ext=10+5) \n");
  oc_xt_delete_b(wu(), t.get());

  EXPECT_STREQ(oc_xt_string_of_cmp_rc(OC_XT_CMP_PART_OVERLAP_GRT), "OC_XT_CMP_PART_OVERLAP_GRT");
  EXPECT_EQ(oc_xt_string_of_cmp_rc(7), nullptr);
  EXPECT_STREQ(oc_xt_string_of_trace_event(49), "OC_EV_XT_VALIDATE_CLONES");
  EXPECT_EQ(oc_xt_string_of_trace_event(50), nullptr);
  EXPECT_EQ(oc_xt_dbg_validate_clones_b(wu(), 0, nullptr), 0);
  // Query kind and argument, then the values expected in counters[1] to counters[3]; counters[0]
  // is not checked.
  struct Case {
    int kind, n;
    uint32_t first, second, third;
  };
  Oc_xt_cfg q{};
  q.leaf_fanout = 40;
  const Case cases[] = {{0, 0, 1, 1, 0},  {1, 0, 0, 0, 0}, {2, 0, 0, 0, 6},
                        {3, 0, 0, 0, 6},  {5, 0, 0, 0, 3}, {6, 4096 * 100, 2 * (3 * 5 + 3), 3, 0},
                        {7, 0, 24, 4, 0}, {9, 0, 1, 1, 0}, {8, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    // Zeroed for each case, so a counter that a kind leaves alone compares as 0.
    uint32_t counters[4] = {};
    oc_xt_query_b(nullptr, &q, counters, c.kind, c.n);
    EXPECT_EQ(counters[1], c.first) << c.kind;
    EXPECT_EQ(counters[2], c.second) << c.kind;
    EXPECT_EQ(counters[3], c.third) << c.kind;
  }
}

// The model: disjoint intervals by start.
class Model {
 public:
  // Removes lo..hi and returns the units taken. Taking 120..129 out of 100..199 erases the extent
  // and puts back 100..119 and 130..199, the latter with its base moved by 30.
  uint64_t Remove(uint64_t lo, uint64_t hi) {
    uint64_t removed = 0;
    // Finds the first start above lo, then steps back one: as the extents are disjoint, only that
    // predecessor can reach into the range from below.
    auto it = m_.upper_bound(lo);
    if (it != m_.begin()) --it;
    std::vector<Ext> keep;
    while (it != m_.end() && it->first <= hi) {
      const Ext e = it->second;
      const uint64_t end = e.start + e.len - 1;
      if (end < lo) {
        ++it;
        continue;
      }
      removed += std::min(end, hi) - std::max(e.start, lo) + 1;
      if (e.start < lo) keep.push_back({e.start, lo - e.start, e.base});
      // hi + 1 cannot wrap, since this extent ends above hi.
      if (end > hi) keep.push_back({hi + 1, end - hi, e.base + (hi + 1 - e.start)});
      it = m_.erase(it);
    }
    for (const Ext& e : keep) m_[e.start] = e;
    return removed;
  }
  // Clearing the range first is what keeps the intervals disjoint.
  uint64_t Insert(Ext e) {
    const uint64_t r = Remove(e.start, e.start + e.len - 1);
    m_[e.start] = e;
    return r;
  }
  std::vector<Ext> Lookup(uint64_t lo, uint64_t hi, size_t max) const {
    std::vector<Ext> out;
    auto it = m_.upper_bound(lo);
    if (it != m_.begin()) --it;
    for (; it != m_.end() && it->first <= hi && out.size() < max; ++it) {
      const Ext e = it->second;
      const uint64_t end = e.start + e.len - 1;
      if (end < lo) continue;
      const uint64_t s = std::max(e.start, lo);
      const uint64_t t = std::min(end, hi);
      out.push_back({s, t - s + 1, e.base + (s - e.start)});
    }
    return out;
  }
  size_t size() const { return m_.size(); }

 private:
  // The key repeats the extent's start.
  std::map<uint64_t, Ext> m_;
};

// Extents that continue one another (units and values) as one: the tree may
// hold an extent in pieces cut at its index keys.
std::vector<Ext> Merged(const std::vector<Ext>& in) {
  std::vector<Ext> out;
  for (const Ext& e : in) {
    // Both the units and the values must continue: {100, 20, 0} and {120, 10, 20} join to {100,
    // 30, 0}, while a second base of 5000 keeps them apart.
    if (!out.empty() && out.back().start + out.back().len == e.start &&
        out.back().base + out.back().len == e.base) {
      out.back().len += e.len;
    } else {
      out.push_back(e);
    }
  }
  return out;
}

// `got` (at most max pieces) covers a prefix of what the model holds.
void ExpectPrefix(const std::vector<Ext>& got, const std::vector<Ext>& all, int max, int op) {
  ASSERT_LE(got.size(), static_cast<size_t>(max)) << op;
  std::vector<Ext> g = Merged(got);
  std::vector<Ext> want = Merged(all);
  // With room left in the result, the lookup was not stopped by the limit and must have returned
  // everything.
  if (static_cast<int>(got.size()) < max) {
    ASSERT_EQ(g, want) << op;
    return;
  }
  ASSERT_LE(g.size(), want.size()) << op;
  for (size_t i = 0; i < g.size(); i++) {
    // At the limit, only the last merged extent may be short, since the tree may have returned
    // just the first pieces of it.
    if (i + 1 < g.size()) {
      ASSERT_EQ(g[i], want[i]) << op;
    } else {
      ASSERT_EQ(g[i].start, want[i].start) << op;
      ASSERT_EQ(g[i].base, want[i].base) << op;
      ASSERT_LE(g[i].len, want[i].len) << op;
    }
  }
}

class XtModelTest : public XtFixture, public ::testing::WithParamInterface<int> {};

TEST_P(XtModelTest, MatchesIntervalMap) {
  // Replaces the store that SetUp() made with one of the tested node size, before any tree exists.
  Make(GetParam());
  // A fixed seed for each node size makes a failing `op` reproducible.
  std::mt19937_64 rng(777 + GetParam());
  // Each tree travels with its own model, so a write that leaks from one clone into another shows
  // up as a mismatch.
  struct Tree {
    std::unique_ptr<Oc_xt_state> state;
    Model model;
  };
  std::vector<Tree> trees;
  trees.push_back({NewTree(), {}});
  for (int op = 0; op < 20000; op++) {
    Tree& t = trees[rng() % trees.size()];
    const uint64_t start = rng() % 20000;
    const int what = static_cast<int>(rng() % 100);
    // About half inserts, a fifth removals, a quarter lookups; the remainder clones while there
    // are fewer than four trees, or deletes while there is more than one.
    if (what < 50) {
      const Ext e{start, 1 + rng() % 60, rng() % 1000000};
      ASSERT_EQ(static_cast<uint64_t>(Insert(t.state.get(), e.start, e.len, e.base)),
                t.model.Insert(e))
          << op;
    } else if (what < 70) {
      const uint64_t hi = start + rng() % 300;
      ASSERT_EQ(Remove(t.state.get(), start, hi), t.model.Remove(start, hi)) << op;
    } else if (what < 96) {
      const uint64_t hi = start + rng() % 500;
      const int max = 1 + static_cast<int>(rng() % 40);
      // The model is asked without a practical limit, so ExpectPrefix can judge where the tree
      // stopped.
      ExpectPrefix(Lookup(t.state.get(), start, hi, max), t.model.Lookup(start, hi, 100000), max,
                   op);
    } else if (what < 98 && trees.size() < 4) {
      // Copying the model at the moment of cloning mirrors the shared content; from then on the
      // two diverge.
      Tree c{std::make_unique<Oc_xt_state>(), t.model};
      oc_xt_init_state_b(wu(), c.state.get(), &cfg_);
      oc_xt_clone_b(wu(), t.state.get(), c.state.get());
      trees.push_back(std::move(c));
    } else if (trees.size() > 1) {
      const size_t i = rng() % trees.size();
      oc_xt_delete_b(wu(), trees[i].state.get());
      trees.erase(trees.begin() + static_cast<long>(i));
    }
    if (op % 4000 == 0) {
      for (auto& tr : trees) ASSERT_EQ(oc_xt_dbg_validate_b(wu(), tr.state.get()), 1) << op;
    }
    ASSERT_TRUE(store_->errors.empty()) << store_->errors[0];
    ASSERT_EQ(store_->Held(), 0u);
  }
  for (auto& t : trees) {
    ASSERT_EQ(oc_xt_dbg_validate_b(wu(), t.state.get()), 1);
    // Units end at 19999 + 60 - 1 = 20058, so even one-unit pieces stay below the limit of 30000
    // and nothing is cut off.
    ASSERT_EQ(Merged(Lookup(t.state.get(), 0, ~uint64_t{0}, 30000)),
              Merged(t.model.Lookup(0, ~uint64_t{0}, 30000)));
    oc_xt_delete_b(wu(), t.state.get());
  }
  // Zero only if every reference taken by the clones was given back.
  EXPECT_EQ(store_->LivePages(), 0u);
}

INSTANTIATE_TEST_SUITE_P(NodeSizes, XtModelTest, ::testing::Values(640, 1024, 4096));

// Without clones every unit put in is either in the tree or was released.
TEST_F(XtFixture, UnitsAreConserved) {
  auto t = NewTree();
  std::mt19937_64 rng(5);
  uint64_t in = 0;
  for (int i = 0; i < 5000; i++) {
    const uint64_t len = 1 + rng() % 50;
    Insert(t.get(), rng() % 10000, len, 0);
    in += len;
    if (i % 3 == 0) {
      const uint64_t lo = rng() % 10000;
      Remove(t.get(), lo, lo + rng() % 100);
    }
  }
  uint64_t held = 0;
  // Keys stay below 10050, so 20000 pieces are enough to see the whole tree.
  for (const Ext& e : Lookup(t.get(), 0, ~uint64_t{0}, 20000)) held += e.len;
  // Overwritten and removed units both pass through the Release callback, so together with what is
  // still held they make up the input.
  EXPECT_EQ(held + released_units, in);
  oc_xt_delete_b(wu(), t.get());
  // Deleting the tree must release the remaining units, each once.
  EXPECT_EQ(released_units, in);
}

}  // namespace
