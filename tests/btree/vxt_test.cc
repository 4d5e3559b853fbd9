// The copy-on-write B+-tree engine on the in-memory page store: configuration,
// the node page format, node primitives, lookups, inserts, removals, clones,
// deletion, injected page failures, statistics, cursors and the differ.
#include "kolm/btree/vxt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kolm/btree/vxt_node.h"
#include "tests/btree/vxt_test_store.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// The largest key. Lookup and Remove take their upper bound as inclusive, so a range from 0 to
// kMax covers the whole key space.
constexpr uint64_t kMax = ~uint64_t{0};

VxtExt Ext(uint64_t start, uint64_t len, uint64_t base = 0, uint16_t m = 0, uint16_t seed = 0) {
  VxtExt e;
  e.start = start;
  e.len = len;
  e.base = base;
  e.m = m;
  e.seed = seed;
  return e;
}

// The seed and the shared mark are left out, so two lists that differ only in these print the
// same. Tests that compare through Text do not check them.
std::string Text(const std::vector<VxtExt>& v) {
  std::string s;
  for (const VxtExt& e : v) {
    s += "[" + std::to_string(e.start) + "+" + std::to_string(e.len) + " b" +
         std::to_string(e.base) + " m" + std::to_string(e.m) + "]";
  }
  return s;
}

// Reads two digits per byte and skips blanks, which may stand between any two bytes. Bytes are
// given in page order, so the 16-bit number 9 is written 0900.
std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> out;
  for (const char* p = text; *p != '\0';) {
    if (*p == ' ') {
      p++;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// A store of 1 KiB pages and one tree of 8-byte keys and 24-byte records.
class VxtTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kShift = 10;

  VxtTest() : store_(kShift, 4096), tree_(&store_, 8, 24) {}
  void SetUp() override {
    ASSERT_EQ(tree_.init_status, TSK_OK);
    ASSERT_EQ(tree_.Create(), TSK_OK);
  }
  // Each test of the fixture ends with this check of store_. A test that builds a store of its own
  // has to call ExpectClean on it itself.
  void TearDown() override { ExpectClean(store_); }

  // No operation left a page held, released one twice or took conflicting holds.
  static void ExpectClean(VxtTestStore& s) {
    EXPECT_EQ(s.Outstanding(), 0);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  }
  // Joins neighbouring pieces before returning them, because the tree may store one extent in
  // several entries. Tests that count entries as stored use Lookup directly instead.
  static std::vector<VxtExt> All(VxtTestTree& t) {
    std::vector<VxtExt> out;
    EXPECT_EQ(t.Lookup(0, kMax, 100000, &out), TSK_OK);
    return VxtCoalesce(out);
  }
  // n extents [first + i * step, + len) in a shuffled order.
  static void Fill(VxtTestTree& t, int n, uint64_t step, uint64_t len, uint16_t m = 0,
                   uint64_t first = 0) {
    // The fixed seed gives the same insertion order on each run. Extent i gets base 1000 * i and
    // seed i, so a test can work out what is stored at a key: with step 10, key 1000 holds extent
    // 100 with base 100000.
    std::vector<int> order(n);
    for (int i = 0; i < n; i++) {
      order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (int i : order) {
      // A failed ASSERT here returns from Fill only; the test that called it goes on.
      ASSERT_EQ(t.Insert(Ext(first + i * step, len, 1000 * uint64_t(i), m, uint16_t(i))), TSK_OK);
    }
    ASSERT_EQ(t.Validate(), TSK_OK);
  }
  uint8_t* PageOf(uint64_t block) { return store_.Page(block)->data.data(); }
  // Looks the page up again by the current root block at each call, so it also holds after the
  // root has been created anew.
  uint8_t* Root(VxtTestTree& t) { return PageOf(t.state.root_block); }
  // Child k of the node at block.
  uint64_t Child(VxtTestTree& t, uint64_t block, int k) {
    return oc_vxt_pg_child(&t.cfg, PageOf(block), k);
  }

  // Declared before tree_, which is built with a pointer to it: members are constructed in this
  // order and destroyed in the reverse one.
  VxtTestStore store_;
  VxtTestTree tree_;
};

// ---- Configuration ----

Oc_vxt_cfg SizesOnly(int key, int rcrd, uint64_t node, int root_limit, int node_limit) {
  // Value initialisation leaves all callbacks null, so such a configuration serves for
  // oc_vxt_init_config alone and cannot run a tree.
  Oc_vxt_cfg c{};
  c.key_size = key;
  c.rcrd_size = rcrd;
  c.node_size = node;
  c.root_fanout_limit = root_limit;
  c.node_fanout_limit = node_limit;
  return c;
}

TEST(VxtConfigTest, DerivesTheFanouts) {
  struct Case {
    int key, rcrd;
    uint64_t node;
    int limit;
    // With no limit the numbers follow from the page layout: two bytes of slot per cell, after 50
    // bytes in a plain node and 178 in a root. For 8, 24 and 1024 a leaf holds (1024 - 50) / (32 +
    // 2) = 28 cells, an index node 974 / (16 + 2) = 54 entries and a root (1024 - 178) / 34 = 24.
    int leaf, index, root, max_value;
  } cases[] = {
      {8, 16, 8192, 0, 313, 452, 308, 1456},
      {8, 24, 1024, 0, 28, 54, 24, 120},
      {8, 24, 1024, 6, 6, 6, 6, 24},
      {16, 64, 8192, 0, 99, 313, 97, 1504},
  };
  for (const Case& c : cases) {
    Oc_vxt_cfg cfg = SizesOnly(c.key, c.rcrd, c.node, c.limit, c.limit);
    ASSERT_EQ(oc_vxt_init_config(&cfg), TSK_OK);
    EXPECT_EQ(cfg.initialised, 1);
    EXPECT_EQ(cfg.leaf_fanout, c.leaf) << c.node;
    EXPECT_EQ(cfg.index_fanout, c.index);
    // The root has one fanout for both of its forms, counted with the larger leaf cells, since the
    // same block is first a leaf and later an index node.
    EXPECT_EQ(cfg.root_fanout, c.root);
    EXPECT_EQ(cfg.leaf_cell_size, c.key + c.rcrd);
    EXPECT_EQ(cfg.index_entry_size, c.key + 8);
    EXPECT_EQ(cfg.min_entries, 2);
    // All four rows agree with a value that fills, with its key, a fifth of the root's cells,
    // rounded down. For a root fanout of 24 that is 4 cells, and 4 * 32 - 8 = 120; for a fanout of
    // 6 it is one cell, and 32 - 8 = 24.
    EXPECT_EQ(cfg.max_value_size, c.max_value);
  }
}

TEST(VxtConfigTest, RefusesAConfigurationItCannotRun) {
  struct Case {
    int key, rcrd;
    uint64_t node;
    int root_limit, node_limit;
    // Must match the logged text letter for letter. The two rows about the smallest fanout reach
    // it in different ways: 264-byte cells leave room for only (512 - 178) / 266 = 1 in a root,
    // and the other row sets its limit to 4.
    const char* warning;
  } cases[] = {
      {8, 24, 40, 0, 0, "node size is too tmall. smaller then Oc_vxt_nd_hdr"},
      {8, 24, 160, 0, 0, "node size is too tmall. smaller then Oc_vxt_nd_hdr_root"},
      {1, 0, 1024, 0, 0, "entry minimal size is too small."},
      {8, 256, 512, 0, 0, "Fanout of a b-tree node cannot be smaller than 5 in any of its nodes"},
      {8, 24, 1024, 4, 4, "Fanout of a b-tree node cannot be smaller than 5 in any of its nodes"},
      {8, 24, 1024, 20, 10, "The root-fanout cannot be larger than the node fanout"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Oc_vxt_cfg cfg = SizesOnly(c.key, c.rcrd, c.node, c.root_limit, c.node_limit);
    EXPECT_EQ(oc_vxt_init_config(&cfg), TSK_BAD_PARAM) << c.warning;
    // A refused configuration stays unmarked, so it can be told from one that is ready for use.
    EXPECT_EQ(cfg.initialised, 0);
    EXPECT_TRUE(LogCapture::Contains(c.warning)) << c.warning;
  }
}

// A 6-byte key is accepted, and the status is TSK_OK; only the log line tells the caller about the
// sizes.
TEST(VxtConfigTest, MisalignedSizesOnlyWarn) {
  LogCapture log;
  Oc_vxt_cfg cfg = SizesOnly(6, 24, 1024, 0, 0);
  EXPECT_EQ(oc_vxt_init_config(&cfg), TSK_OK);
  EXPECT_TRUE(LogCapture::Contains("key(6)/data(24)/node(1024) size are misaligned"));
}

// ---- Node page format ----

// Page bytes: the initialised block header, the given bytes, zero elsewhere.
std::vector<uint8_t> Expected(uint32_t shift,
                              std::initializer_list<std::pair<size_t, const char*>> at) {
  std::vector<uint8_t> page(size_t{1} << shift, 0);
  // The block header comes from the same initialiser the library offers, so the tables below spell
  // out only the bytes that belong to the node, from offset 40 on.
  KOLMInitHeaderBlk(page.data(), shift, KOLM_BLK_TYPE_TEST_TREE);
  for (const auto& [offset, hex] : at) {
    std::vector<uint8_t> b = Hex(hex);
    // Offsets count from the start of the page, not from the end of the header. Bytes that no item
    // names must be zero, so a stray write anywhere in the page fails the comparison.
    std::copy(b.begin(), b.end(), page.begin() + offset);
  }
  return page;
}

TEST(VxtNodeTest, PagesFollowTheByteLayout) {
  // 512-byte nodes, 8-byte keys, 24-byte records: cells of 32 bytes, root
  // fanout 9, leaf fanout 13, index entries of 16 bytes.
  VxtTestStore store(9, 16);
  VxtTestTree tree(&store, 8, 24);
  ASSERT_EQ(tree.init_status, TSK_OK);
  // From the layout, (512 - 178) / (32 + 2) = 9 cells for the root and (512 - 50) / 34 = 13 for a
  // leaf. The offsets in the tables below hold only for these fanouts, hence the ASSERTs.
  ASSERT_EQ(tree.cfg.root_fanout, 9);
  ASSERT_EQ(tree.cfg.leaf_fanout, 13);
  ASSERT_EQ(tree.Create(), TSK_OK);
  auto page = [&](uint64_t b) {
    const auto& d = store.Page(b)->data;
    return std::vector<uint8_t>(d.begin(), d.end());
  };
  const uint64_t root = tree.state.root_block;

  // A fresh root: root and leaf flags, one run of every cell (slot 0 at 178,
  // cell 0 at 178 + 2 * 9 = 196).
  EXPECT_EQ(page(root), Expected(9, {{40, "03"}, {46, "0100"}, {48, "0900"}, {196, "0900"}}));

  ASSERT_EQ(tree.Insert(Ext(100, 5, 7, 0, 0x0102)), TSK_OK);
  ASSERT_EQ(tree.Insert(Ext(200, 3, 9, 0, 0x0304)), TSK_OK);
  // Slots 0 and 1 name the entries and the next slot names the free run, which now starts at cell
  // 2, at 196 + 2 * 32 = 260, and is 7 cells long. Numbers are little-endian: the seed 0x0102 is
  // stored as 02 01.
  EXPECT_EQ(page(root), Expected(9, {{40, "03"},
                                     {44, "0200 0100 0700"},
                                     {178, "0000 0100 0200"},
                                     {196,
                                      "6400000000000000"
                                      "0500000000000000 0700000000000000 0000 00 00 0201 1800"},
                                     {228,
                                      "c800000000000000"
                                      "0300000000000000 0900000000000000 0000 00 00 0403 1800"},
                                     {260, "0700"}}));

  // Eight one-unit extents fill the root leaf; the ninth splits it into two
  // leaves of level 0 under a root index node of level 1.
  VxtTestStore store2(9, 16);
  VxtTestTree split(&store2, 8, 24);
  ASSERT_EQ(split.Create(), TSK_OK);
  // Nine inserts, of which the last finds one free cell. That does not count as room for an extent
  // key, so the root splits first and the ninth extent goes into a leaf.
  for (uint64_t k = 10; k <= 90; k += 10) {
    ASSERT_EQ(split.Insert(Ext(k, 1, k)), TSK_OK);
  }
  auto page2 = [&](uint64_t b) {
    const auto& d = store2.Page(b)->data;
    return std::vector<uint8_t>(d.begin(), d.end());
  };
  ASSERT_EQ(split.state.root_block, 1u);
  // The flag byte keeps the root bit, loses the leaf bit and carries level 1 from bit 2 up: 1 + 4
  // = 5. An index node has no free runs, so its nine slots simply name entries 0 to 8 in order.
  // The two used ones hold key 10 with block 2 and key 50 with block 3.
  EXPECT_EQ(page2(1), Expected(9, {{40, "05"},
                                   {44, "0200 0000 0000"},
                                   {178, "0000 0100 0200 0300 0400 0500 0600 0700 0800"},
                                   {196, "0a00000000000000 0200000000000000"},
                                   {212, "3200000000000000 0300000000000000"}}));
  // The left leaf: slots at 50 (13 of them), cells at 76, entries 10 to 40.
  std::string cells;
  // Each cell shows the key twice, because Ext(k, 1, k) uses it as the base as well. Keys up to 40
  // are two hex digits, which with the ending null just fill the buffer.
  for (int k = 10; k <= 40; k += 10) {
    char key[3];
    snprintf(key, sizeof(key), "%02x", k);
    cells += std::string(key) + "00000000000000 0100000000000000 " + key +
             "00000000000000 0000 00 00 0000 1800 ";
  }
  // Four of the 13 cells are used, so the fifth slot names the free run at cell 4, and that cell
  // holds its length, 9.
  EXPECT_EQ(page2(2), Expected(9, {{40, "02"},
                                   {44, "0400 0100 0900"},
                                   {50, "0000 0100 0200 0300 0400"},
                                   {76, cells.c_str()},
                                   {76 + 4 * 32, "0900"}}));
}

TEST_F(VxtTest, CellsFollowTheValueSize) {
  // 32-byte cells: the key and the 24-byte fixed part fill one exactly.
  struct Case {
    uint16_t m;
    int cells;
  } cases[] = {{0, 1}, {1, 2}, {32, 2}, {33, 3}, {96, 4}};
  for (const Case& c : cases) {
    auto key = tree_.Key(0);
    // The size is 8 + 24 + m bytes, rounded up to whole cells of 32: m of 1 gives 33 bytes and two
    // cells, 33 gives 65 bytes and three, and 96 gives 128 bytes and exactly four.
    auto rec = tree_.Rcrd(Ext(0, 1, 0, c.m));
    EXPECT_EQ(oc_vxt_pg_cells_of(&tree_.cfg, key.data(), rec.data()), c.cells) << c.m;
  }
}

TEST_F(VxtTest, KeysThatCannotSplitGetOneMoreEntry) {
  uint8_t* p = Root(tree_);
  const int f = tree_.cfg.root_fanout;
  // Leaves exactly one free cell, the case in which the two configurations must answer
  // differently. Appending straight to the page goes round the insert path, which would split
  // before it got this far.
  for (int i = 0; i < f - 1; i++) {
    auto key = tree_.Key(i);
    auto rec = tree_.Rcrd(Ext(i, 1));
    oc_vxt_pg_leaf_append(&tree_.cfg, p, key.data(), rec.data());
  }
  auto key = tree_.Key(100);
  auto rec = tree_.Rcrd(Ext(100, 1));
  Oc_vxt_cfg points = tree_.cfg;
  // An extent insert can cut a stored extent in two and so needs room beyond its own entry. Keys
  // that cannot be split spare that reserve, and the last cell may be used.
  points.KeyTypeCanSplit = [](const Oc_vxt_key*) { return false; };
  EXPECT_TRUE(oc_vxt_pg_full_for_insert(&tree_.cfg, p, key.data(), rec.data()));
  EXPECT_FALSE(oc_vxt_pg_full_for_insert(&points, p, key.data(), rec.data()));
}

TEST_F(VxtTest, AllocationCompactsWhenNoRunIsLongEnough) {
  const Oc_vxt_cfg* c = &tree_.cfg;
  uint8_t* p = Root(tree_);
  const int f = c->root_fanout;
  for (int i = 0; i < f; i++) {
    auto key = tree_.Key(10 * i);
    auto rec = tree_.Rcrd(Ext(10 * i, 1, i));
    oc_vxt_pg_leaf_append(c, p, key.data(), rec.data());
  }
  // Every other entry goes: free cells suffice, but each run has one cell.
  for (int pos = 1; pos < oc_vxt_pg_used(p); pos++) {
    oc_vxt_pg_leaf_free_range(c, p, pos, pos + 1);
  }
  ASSERT_EQ(oc_vxt_pg_runs(p), f / 2);
  ASSERT_EQ(oc_vxt_pg_free_cells(p), f / 2);
  auto key = tree_.Key(1000);
  // 8 + 24 + 64 = 96 bytes. Twelve cells are free, yet no run has three in a row, so the append
  // has to move the entries together first.
  auto rec = tree_.Rcrd(Ext(1000, 1, 77, 64, 5));  // three cells
  oc_vxt_pg_leaf_append(c, p, key.data(), rec.data());
  // One run is left because the compaction gathers all the free cells at the end and the new entry
  // is cut from them: 12 - 3 = 9 cells.
  EXPECT_EQ(oc_vxt_pg_runs(p), 1);
  EXPECT_TRUE(
      oc_vxt_nd_is_node_healthy(&tree_.state, VxtEntOf(store_.Page(tree_.state.root_block))));
  std::vector<VxtExt> want;
  for (int i = 0; i < f; i += 2) {
    want.push_back(Ext(10 * i, 1, i));
  }
  want.push_back(Ext(1000, 1, 77, 64, 5));
  EXPECT_EQ(All(tree_), want) << Text(All(tree_));
}

TEST_F(VxtTest, FreedRunsStayInLengthOrder) {
  const Oc_vxt_cfg* c = &tree_.cfg;
  for (int freed : {9, 10}) {
    SCOPED_TRACE(freed);
    uint8_t* p = Root(tree_);
    // Both rounds use the same page, so it is made an empty root leaf again before each.
    oc_vxt_pg_init(c, p, true, true, 0);
    // Entries of 1 to 4 cells in a mixed order, 2 to 4 cells of room left.
    // Cells 1 3 2 1 4 1 1 3 1 2 1 1: three cells stay free.
    const uint16_t ms[] = {0, 64, 32, 0, 96, 0, 0, 64, 0, 32, 0, 0};
    int n = 0;
    for (uint16_t m : ms) {
      auto key = tree_.Key(n);
      auto rec = tree_.Rcrd(Ext(n, 1, 0, m));
      if (oc_vxt_pg_free_cells(p) < oc_vxt_pg_cells_of(c, key.data(), rec.data())) {
        break;
      }
      oc_vxt_pg_leaf_append(c, p, key.data(), rec.data());
      n++;
    }
    // The twelve entries take 21 of the 24 cells, so all are appended. Entry 0 and at least one
    // entry behind the freed range must remain.
    ASSERT_GE(n, freed + 1);
    oc_vxt_pg_leaf_free_range(c, p, 1, 1 + freed);
    const int used = oc_vxt_pg_used(p);
    int prev = 0;
    // The slots of the free runs follow directly behind those of the entries, and the runs must
    // stand from the shortest to the longest.
    for (int k = used; k < used + oc_vxt_pg_runs(p); k++) {
      const int len = oc_vxt_pg_run_len(c, p, oc_vxt_pg_slot(p, k));
      EXPECT_GE(len, prev);
      prev = len;
    }
    EXPECT_TRUE(
        oc_vxt_nd_is_node_healthy(&tree_.state, VxtEntOf(store_.Page(tree_.state.root_block))));
  }
  oc_vxt_nd_create_root(&tree_.state, VxtEntOf(store_.Page(tree_.state.root_block)));
}

TEST_F(VxtTest, HealthCheckCatchesRunsOutOfOrder) {
  const Oc_vxt_cfg* c = &tree_.cfg;
  uint8_t* p = Root(tree_);
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(tree_.Insert(Ext(10 * i, 1, 0, i == 1 ? 32 : 0)), TSK_OK);
  }
  oc_vxt_pg_leaf_free_range(c, p, 1, 2);  // a run of two cells beside the long one
  const int used = oc_vxt_pg_used(p);
  ASSERT_EQ(oc_vxt_pg_runs(p), 2);
  // Swaps the two run slots so that the long run comes first. The entries and the runs themselves
  // stay intact, so it is the order alone that the check objects to.
  const int a = oc_vxt_pg_slot(p, used);
  oc_vxt_pg_set_slot(p, used, oc_vxt_pg_slot(p, used + 1));
  oc_vxt_pg_set_slot(p, used + 1, a);
  LogCapture log;
  EXPECT_FALSE(
      oc_vxt_nd_is_node_healthy(&tree_.state, VxtEntOf(store_.Page(tree_.state.root_block))));
  EXPECT_TRUE(LogCapture::Contains("6: num_slots:"));
  // The walk over the whole tree must report the bad page as well, not only the check of a single
  // node.
  EXPECT_EQ(tree_.Validate(), TSK_FAILURE);
  // Makes the page an empty root again, so that the test does not end with a damaged one.
  oc_vxt_nd_create_root(&tree_.state, VxtEntOf(store_.Page(tree_.state.root_block)));
}

// ---- Lookup ----

TEST_F(VxtTest, LookupCutsExtentsToTheRange) {
  ASSERT_EQ(tree_.Insert(Ext(0, 15, 100)), TSK_OK);
  ASSERT_EQ(tree_.Insert(Ext(15, 15, 200)), TSK_OK);
  // Overwrites parts of the two extents, which is why they are inserted again below. In the end
  // [0, 15) and [15, 30) stand in place of the filled extents at 0, 10 and 20.
  Fill(tree_, 200, 10, 5);  // from 0 on, over the two above
  ASSERT_EQ(tree_.Insert(Ext(0, 15, 100)), TSK_OK);
  ASSERT_EQ(tree_.Insert(Ext(15, 15, 200)), TSK_OK);
  ASSERT_GT(oc_vxt_pg_level(Root(tree_)), 0);
  struct Case {
    // Both bounds are inclusive. From 10 to 19 the first extent loses its first ten units and its
    // base moves along, 100 + 10 = 110, while the second keeps units 15 to 19, five in all.
    uint64_t from, to;
    int max;
    // With a max of 1 only the lowest match is returned, and with 0 none. The row up to kMax
    // checks that the upper bound can be the last key without wrapping.
    std::vector<VxtExt> want;
  } cases[] = {
      {10, 19, 10, {Ext(10, 5, 110), Ext(15, 5, 200)}},
      {10, 19, 1, {Ext(10, 5, 110)}},
      {20, 10, 10, {}},
      {10, 19, 0, {}},
      {1006, 1009, 10, {}},
      {1006, 1021, 10, {Ext(1010, 5, 101000, 0, 101), Ext(1020, 2, 102000, 0, 102)}},
      {1990, kMax, 10, {Ext(1990, 5, 199000, 0, 199)}},
  };
  for (const Case& c : cases) {
    std::vector<VxtExt> got;
    ASSERT_EQ(tree_.Lookup(c.from, c.to, c.max, &got), TSK_OK);
    EXPECT_EQ(got, c.want) << c.from << "-" << c.to << ": " << Text(got);
  }
  // From a gap just below each leaf's separator: the leaf's first extent.
  uint8_t* root = Root(tree_);
  // sep - 1 sorts into the leaf before the separator, where nothing matches. The lookup must go on
  // to the next leaf instead of ending there, and returns the extent that starts at sep.
  for (int k = 1; k < oc_vxt_pg_used(root); k++) {
    const uint64_t sep = vxt_test::K(oc_vxt_pg_key(&tree_.cfg, root, k));
    std::vector<VxtExt> got;
    ASSERT_EQ(tree_.Lookup(sep - 1, sep + 2, 10, &got), TSK_OK);
    ASSERT_EQ(got.size(), 1u) << sep;
    EXPECT_EQ(got[0].start, sep);
  }
}

// ---- Insert ----

TEST_F(VxtTest, InsertReplacesWhatItOverlaps) {
  struct Case {
    const char* name;
    std::vector<VxtExt> before;
    VxtExt insert;
    std::vector<VxtExt> after;
    // Counts the units that were overwritten, not the entries. In the two ends row units 5 to 9
    // and 20 to 24 go, which makes 10; the gap between them does not count.
    uint64_t replaced;
  } cases[] = {
      {"middle",
       {Ext(0, 100, 0)},
       Ext(40, 10, 1000),
       {Ext(0, 40, 0), Ext(40, 10, 1000), Ext(50, 50, 50)},
       10},
      {"two ends",
       {Ext(0, 10, 0), Ext(20, 10, 500)},
       Ext(5, 20, 1000),
       {Ext(0, 5, 0), Ext(5, 20, 1000), Ext(25, 5, 505)},
       10},
      {"covering", {Ext(10, 5, 0), Ext(20, 5, 500)}, Ext(0, 100, 1000), {Ext(0, 100, 1000)}, 10},
      {"below all", {Ext(100, 5, 0)}, Ext(0, 5, 1000), {Ext(0, 5, 1000), Ext(100, 5, 0)}, 0},
      {"same", {Ext(7, 3, 0)}, Ext(7, 3, 9, 40, 2), {Ext(7, 3, 9, 40, 2)}, 3},
      {"end of key space",
       {Ext(kMax - 9, 10, 0)},
       Ext(kMax - 4, 5, 1000),
       {Ext(kMax - 9, 5, 0), Ext(kMax - 4, 5, 1000)},
       5},
      {"u64 lengths",
       {Ext(0, uint64_t{1} << 40, 0)},
       Ext(0, uint64_t{1} << 41, 7),
       {Ext(0, uint64_t{1} << 41, 7)},
       uint64_t{1} << 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a store and tree of its own, so nothing an earlier row stored can overlap the
    // insert.
    VxtTestStore store(kShift, 64);
    VxtTestTree t(&store, 8, 24);
    ASSERT_EQ(t.Create(), TSK_OK);
    for (const VxtExt& e : c.before) {
      ASSERT_EQ(t.Insert(e), TSK_OK);
    }
    uint64_t replaced = 0;
    ASSERT_EQ(t.Insert(c.insert, &replaced), TSK_OK);
    EXPECT_EQ(replaced, c.replaced);
    // A cut extent keeps its mapping: in the middle row the tail starts at 50 and its base has
    // moved by the same 50. At the end of the key space the last unit is kMax itself, where an
    // exclusive end would wrap round to 0.
    EXPECT_EQ(All(t), c.after) << Text(All(t));
    EXPECT_EQ(t.Validate(), TSK_OK);
    ExpectClean(store);
  }
}

TEST_F(VxtTest, InsertAcrossManyLeavesReplacesThemAll) {
  Fill(tree_, 300, 10, 5);
  ASSERT_GE(oc_vxt_pg_level(Root(tree_)), 1);
  const uint64_t released = store_.released_units;
  uint64_t replaced = 0;
  ASSERT_EQ(tree_.Insert(Ext(3, 2990, 1), &replaced), TSK_OK);
  // The 300 extents hold 1500 units. The insert covers 3 to 2992, so units 0 to 2 of the first
  // extent stay, as do 2993 and 2994 of the last.
  EXPECT_EQ(replaced, 300u * 5 - 3 - 2);
  // The store is told to release exactly the units the insert reports as replaced, including those
  // dropped with whole leaves.
  EXPECT_EQ(store_.released_units - released, replaced);
  EXPECT_EQ(All(tree_),
            (std::vector<VxtExt>{Ext(0, 3, 0), Ext(3, 2990, 1), Ext(2993, 2, 299003, 0, 299)}));
  EXPECT_EQ(tree_.Validate(), TSK_OK);
}

TEST_F(VxtTest, RootSplitKeepsTheRootBlock) {
  const uint64_t root = tree_.state.root_block;
  int n = 0;
  while (oc_vxt_pg_is_leaf(Root(tree_))) {
    ASSERT_EQ(tree_.Insert(Ext(10 * n, 1, n)), TSK_OK);
    n++;
  }
  // One free cell counts as full, so the root leaf takes 23 extents and the 24th insert splits it.
  EXPECT_EQ(n, tree_.cfg.root_fanout);
  // The root's entries move into two new children and the block itself becomes their parent, so
  // whoever keeps the root's block number need not learn a new one.
  EXPECT_EQ(tree_.state.root_block, root);
  EXPECT_EQ(oc_vxt_pg_level(Root(tree_)), 1);
  EXPECT_EQ(oc_vxt_pg_used(Root(tree_)), 2);
  EXPECT_EQ(tree_.state.height, 2);
  EXPECT_EQ(tree_.Validate(), TSK_OK);
}

TEST_F(VxtTest, SmallerKeyLowersTheLeftmostPath) {
  Fill(tree_, 3000, 10, 5, 0, 1000);
  ASSERT_GE(oc_vxt_pg_level(Root(tree_)), 2);
  ASSERT_EQ(tree_.Insert(Ext(50, 1, 0)), TSK_OK);
  // An entry's key must not be above the smallest key below it. The new key 50 goes to the
  // leftmost leaf, so the first key of each index node on that path has to come down with it.
  for (uint64_t b = tree_.state.root_block; !oc_vxt_pg_is_leaf(PageOf(b)); b = Child(tree_, b, 0)) {
    EXPECT_EQ(vxt_test::K(oc_vxt_pg_key(&tree_.cfg, PageOf(b), 0)), 50u);
  }
  EXPECT_EQ(tree_.Validate(), TSK_OK);
}

TEST_F(VxtTest, RecordAboveTheLargestIsRefused) {
  LogCapture log;
  // The largest value is 120 bytes, of which 24 are the fixed part, so m may be 96. One more byte
  // is refused before anything is stored.
  const uint16_t m = static_cast<uint16_t>(tree_.cfg.max_value_size - tree_.cfg.rcrd_size);
  EXPECT_EQ(tree_.Insert(Ext(0, 1, 0, m)), TSK_OK);
  EXPECT_EQ(tree_.Insert(Ext(1, 1, 0, m + 1)), TSK_BAD_PARAM);
  EXPECT_EQ(All(tree_), (std::vector<VxtExt>{Ext(0, 1, 0, m)}));
}

// ---- Remove ----

TEST_F(VxtTest, RemoveCutsAndDropsExtents) {
  struct Case {
    const char* name;
    uint64_t from, to;
    std::vector<VxtExt> after;
    // Units taken out. To is inclusive, so 5 to 7 removes three units, and 15 to 104 removes 15 to
    // 19 and 100 to 104, ten in all.
    uint64_t removed;
  } cases[] = {
      {"inside one", 5, 7, {Ext(0, 5, 0), Ext(8, 12, 8), Ext(100, 10, 500)}, 3},
      {"two ends", 15, 104, {Ext(0, 15, 0), Ext(105, 5, 505)}, 10},
      {"everything", 0, kMax, {}, 30},
      {"from above to", 7, 5, {Ext(0, 20, 0), Ext(100, 10, 500)}, 0},
      {"in a gap", 30, 40, {Ext(0, 20, 0), Ext(100, 10, 500)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VxtTestStore store(kShift, 64);
    VxtTestTree t(&store, 8, 24);
    ASSERT_EQ(t.Create(), TSK_OK);
    ASSERT_EQ(t.Insert(Ext(0, 20, 0)), TSK_OK);
    ASSERT_EQ(t.Insert(Ext(100, 10, 500)), TSK_OK);
    // Starts at a number no row expects, so the rows with nothing to remove show that 0 is written
    // as well.
    uint64_t removed = 99;
    ASSERT_EQ(t.Remove(c.from, c.to, &removed), TSK_OK);
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(All(t), c.after) << Text(All(t));
    // The store is new for each row, so its total is what this one removal released: no unit is
    // left out and none is released twice.
    EXPECT_EQ(store.released_units, c.removed);
    ExpectClean(store);
  }
}

TEST_F(VxtTest, TailWithoutRoomGoesThroughASecondInsert) {
  // A four-cell extent and one-cell extents leave one free cell in the root.
  ASSERT_EQ(tree_.Insert(Ext(0, 20, 0, 96, 3)), TSK_OK);
  int n = 0;
  // Four cells for the first extent and one for each of the others: with 24 cells, 19 small
  // extents leave one cell free.
  while (oc_vxt_pg_free_cells(Root(tree_)) > 1) {
    ASSERT_EQ(tree_.Insert(Ext(100 + n, 1, n)), TSK_OK);
    n++;
  }
  ASSERT_TRUE(oc_vxt_pg_is_leaf(Root(tree_)));
  uint64_t removed = 0;
  // Cutting units 5 to 7 out of the first extent leaves a head, which can stay in place, and a
  // tail, which needs four cells of its own. With one free cell the tail cannot be stored beside
  // it.
  ASSERT_EQ(tree_.Remove(5, 7, &removed), TSK_OK);
  EXPECT_EQ(removed, 3u);
  std::vector<VxtExt> want{Ext(0, 5, 0, 96, 3), Ext(8, 12, 8, 96, 3)};
  for (int i = 0; i < n; i++) {
    want.push_back(Ext(100 + i, 1, i));
  }
  // The small extents lie side by side with bases that run on, so All joins them; the wanted list
  // has to be joined in the same way.
  EXPECT_EQ(All(tree_), VxtCoalesce(want)) << Text(All(tree_));
  EXPECT_FALSE(oc_vxt_pg_is_leaf(Root(tree_)));  // the second insert split the root
  EXPECT_EQ(tree_.Validate(), TSK_OK);
}

TEST_F(VxtTest, RemovingEverythingLeavesAnEmptyRootLeaf) {
  const size_t free_after_create = store_.FreePages();
  const uint64_t root = tree_.state.root_block;
  Fill(tree_, 3000, 10, 5);
  ASSERT_GE(tree_.state.height, 3);
  ASSERT_EQ(tree_.Remove(0, kMax), TSK_OK);
  EXPECT_EQ(tree_.state.root_block, root);
  EXPECT_EQ(tree_.state.height, 1);
  EXPECT_TRUE(oc_vxt_pg_is_leaf(Root(tree_)));
  EXPECT_EQ(oc_vxt_pg_used(Root(tree_)), 0);
  // Only the root's page stays in use: all leaves and index nodes below it have been given back,
  // and the tree is as it was after its creation.
  EXPECT_EQ(store_.FreePages(), free_after_create);
  EXPECT_EQ(tree_.Validate(), TSK_OK);
}

TEST_F(VxtTest, RemoveOfAnEmptyRangeChangesNothing) {
  Fill(tree_, 500, 10, 5);
  const std::vector<VxtExt> before = All(tree_);
  // Counted after All, which reads pages itself; the count is compared before All is called again.
  const int64_t gets = store_.gets;
  for (auto [from, to] : {std::pair<uint64_t, uint64_t>{7, 6}, {kMax, 0}, {1000, 999}}) {
    uint64_t removed = 1;
    ASSERT_EQ(tree_.Remove(from, to, &removed), TSK_OK);
    EXPECT_EQ(removed, 0u);
  }
  EXPECT_EQ(store_.gets, gets);  // no node was even read
  EXPECT_EQ(All(tree_), before);
  // Half-open ranges: start >= end is empty, also at the smallest key.
  struct Case {
    uint64_t start, end;
    bool nonempty;
    uint64_t last;
  } cases[] = {{5, 5, false, 0},
               {0, 0, false, 0},
               {6, 5, false, 0},
               {5, 6, true, 5},
               {0, kMax, true, kMax - 1}};
  for (const Case& c : cases) {
    auto s = tree_.Key(c.start);
    auto e = tree_.Key(c.end);
    // Filled with a number that no row computes, so an empty range shows that it left the output
    // alone. The row from 0 to 0 matters most, since the key before 0 would wrap to the largest
    // one.
    auto last = tree_.Key(12345);
    EXPECT_EQ(oc_vxt_range_last_key(&tree_.state, s.data(), e.data(), last.data()), c.nonempty);
    EXPECT_EQ(vxt_test::K(last.data()), c.nonempty ? c.last : 12345u);
  }
}

TEST_F(VxtTest, RootWithOneChildCollapses) {
  struct Case {
    const char* name;
    // A limit of 0 leaves the root its 24 cells, so a child of twelve entries fits into it and the
    // tree loses a level. A root of 8 cannot take them, so the child is split and the height stays
    // 2.
    int root_limit;
    int height_after;
  } cases[] = {
      {"child moves into the root", 0, 1},
      {"child too big for the root is split", 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VxtTestStore store(kShift, 256);
    VxtTestTree t(&store, 8, 24, 0, c.root_limit);
    ASSERT_EQ(t.init_status, TSK_OK);
    ASSERT_EQ(t.Create(), TSK_OK);
    // Can be kept across the inserts, because the root stays in its block and is changed in place.
    const uint8_t* root = store.Page(t.state.root_block)->data.data();
    for (uint64_t n = 0; t.state.height < 2 || oc_vxt_pg_used(root) < 3; n++) {
      ASSERT_EQ(t.Insert(Ext(10 * n, 1, n)), TSK_OK);
    }
    // The first leaf gets twelve entries, more than a root of fanout 8 takes.
    const uint64_t second = vxt_test::K(oc_vxt_pg_key(&t.cfg, root, 1));
    for (uint64_t k = 1;
         oc_vxt_pg_used(store.Page(oc_vxt_pg_child(&t.cfg, root, 0))->data.data()) < 12; k++) {
      // Beyond the second leaf's first key the new extents would go to another leaf, and the first
      // would stop growing. Multiples of ten are skipped, as extents are stored there already.
      ASSERT_LT(k, second);
      if (k % 10 != 0) {
        ASSERT_EQ(t.Insert(Ext(k, 1, 1000 + k)), TSK_OK);
      }
    }
    std::vector<VxtExt> want = All(t);
    // Takes out the extents that the removal below is about to drop; what is left is the content
    // of the first leaf.
    want.erase(std::remove_if(want.begin(), want.end(),
                              [&](const VxtExt& e) { return e.start >= second; }),
               want.end());
    // Everything after the first leaf goes: the root keeps one child.
    ASSERT_EQ(t.Remove(second, kMax), TSK_OK);
    EXPECT_EQ(t.state.height, c.height_after);
    EXPECT_EQ(t.Validate(), TSK_OK);
    EXPECT_EQ(All(t), want);
    ExpectClean(store);
  }
}

// ---- Copy-on-write, clone and deletion ----

// A key in a gap of a leaf that takes one more entry without a split.
uint64_t GapInLeafWithRoom(VxtTestStore& store, VxtTestTree& t) {
  // The list grows while it is walked, level by level, so the loop goes by index: a push_back may
  // move the storage and would end an iterator's life.
  const Oc_vxt_cfg* c = &t.cfg;
  std::vector<uint64_t> blocks{t.state.root_block};
  for (size_t i = 0; i < blocks.size(); i++) {
    const uint8_t* p = store.Page(blocks[i])->data.data();
    if (!oc_vxt_pg_is_leaf(p)) {
      for (int k = 0; k < oc_vxt_pg_used(p); k++) {
        blocks.push_back(oc_vxt_pg_child(c, p, k));
      }
    } else if (oc_vxt_pg_used(p) >= 2 && oc_vxt_pg_used(p) < c->leaf_fanout - 2) {
      const uint8_t* key = oc_vxt_pg_key(c, p, 0);
      // The record follows its key in the cell. The first entry's start plus its length is the
      // first unit behind it, which is free only if the tree's extents have gaps between them, as
      // those of the caller do: [10 n, 10 n + 5) gives 10 n + 5.
      return vxt_test::K(key) + vxt_test::Len(key + c->key_size);
    }
  }
  ADD_FAILURE() << "no leaf with room";
  return 0;
}

struct DiffLog {
  std::vector<std::pair<int, uint64_t>> reports;  // kind, key
  static void Report(void* arg, Oc_vxt_cursor*, Oc_vxt_cursor*, const Oc_vxt_diff_report* r) {
    // An entry found in one tree only has a key on one side, so the key comes from whichever side
    // has it.
    const void* key = r->key1 != nullptr ? r->key1 : r->key2;
    static_cast<DiffLog*>(arg)->reports.emplace_back(r->kind, vxt_test::K(key));
  }
};

// The differ of two trees, from the smallest key on.
DiffLog Diff(VxtTestTree& a, VxtTestTree& b) {
  DiffLog log;
  VxtTestCtx ca = a.Ctx();
  VxtTestCtx cb = b.Ctx();
  auto zero = a.Key(0);
  Oc_vxt_cursor* c1 = nullptr;
  Oc_vxt_cursor* c2 = nullptr;
  // EXPECT is used throughout because the function returns a value, and the ASSERT macros work
  // only in functions that return nothing.
  EXPECT_EQ(init_vxt_tree_cursor(&ca.wu, &a.state, a.state.root_block, zero.data(), &c1), TSK_OK);
  EXPECT_EQ(init_vxt_tree_cursor(&cb.wu, &b.state, b.state.root_block, zero.data(), &c2), TSK_OK);
  Oc_vxt_differ d{c1, c2, &log, DiffLog::Report, 1000, 0};
  EXPECT_EQ(oc_vxt_tree_differ(&d), TSK_OK);
  EXPECT_EQ(d.reports, static_cast<int>(log.reports.size()));
  // Both cursors are closed before the result goes back, as the fixture requires that no page is
  // held at the end of a test.
  exit_vxt_tree_cursor(c1);
  exit_vxt_tree_cursor(c2);
  return log;
}

TEST_F(VxtTest, CloneSharesEverythingBelowTheRoot) {
  VxtTestTree source(&store_, 8, 24, 6);
  ASSERT_EQ(source.Create(), TSK_OK);
  for (uint64_t n = 0; source.state.height < 3; n++) {
    ASSERT_EQ(source.Insert(Ext(10 * n, 5, n)), TSK_OK);
  }
  VxtTestTree clone(&store_, 8, 24, 6);
  ASSERT_EQ(clone.CloneFrom(source), TSK_OK);
  EXPECT_NE(clone.state.root_block, source.state.root_block);
  EXPECT_EQ(clone.state.height, 3);
  const uint8_t* root = Root(source);
  for (int k = 0; k < oc_vxt_pg_used(root); k++) {
    // Cloning copies the root and raises the counts of its direct children only. Nodes further
    // down keep their count of 1, although both trees reach them.
    EXPECT_EQ(store_.Refs(oc_vxt_pg_child(&source.cfg, root, k)), 2);
  }
  EXPECT_TRUE(Diff(source, clone).reports.empty());
  const std::vector<VxtExt> before = All(clone);

  // One insert into the source copies the index node and the leaf on its path.
  const uint64_t key = GapInLeafWithRoom(store_, source);
  // The positions are looked up before the insert, while the path still consists of the shared
  // nodes. The root pointer stays good, because each tree has its own root and changes it in
  // place.
  const int i = oc_vxt_pg_index_le(&source.cfg, root, source.Key(key).data());
  const uint64_t old_index = oc_vxt_pg_child(&source.cfg, root, i);
  const int j = oc_vxt_pg_index_le(&source.cfg, PageOf(old_index), source.Key(key).data());
  const uint64_t old_leaf = Child(source, old_index, j);
  const int64_t allocs = store_.allocs;
  ASSERT_EQ(source.Insert(Ext(key, 1, 4242)), TSK_OK);
  // One copy for the index node and one for the leaf. The root is not shared and the leaf has
  // room, so no further page is needed.
  EXPECT_EQ(store_.allocs - allocs, 2);
  const uint64_t new_index = oc_vxt_pg_child(&source.cfg, root, i);
  EXPECT_NE(new_index, old_index);
  EXPECT_NE(Child(source, new_index, j), old_leaf);
  // The source gave up its reference, so only the clone's root still names the old index node.
  EXPECT_EQ(store_.Refs(old_index), 1);
  EXPECT_EQ(store_.Refs(old_leaf), 1);
  for (int k = 0; k < oc_vxt_pg_used(PageOf(new_index)); k++) {
    // Copying the index node gives each of its children a second parent, so their counts rise to
    // 2. The child at j is then replaced by its own copy, which only the source reaches; the old
    // leaf falls back to 1.
    EXPECT_EQ(store_.Refs(Child(source, new_index, k)), k == j ? 1 : 2);
  }
  EXPECT_EQ(Child(clone, old_index, j), old_leaf);
  EXPECT_EQ(All(clone), before);
  DiffLog diff = Diff(source, clone);
  ASSERT_EQ(diff.reports.size(), 1u);
  EXPECT_EQ(diff.reports[0], std::make_pair(int(OC_VXT_DIFF_ONLY_FIRST), key));

  // The copied leaf's records are marked shared, the new one is not.
  const uint8_t* leaf = PageOf(Child(source, new_index, j));
  for (int k = 0; k < oc_vxt_pg_used(leaf); k++) {
    VxtExt e;
    ASSERT_TRUE(VxtTestTree::Decode(oc_vxt_pg_key(&source.cfg, leaf, k),
                                    oc_vxt_pg_rcrd(&source.cfg, leaf, k), &e));
    // The units of the copied records still belong to the clone's leaf too, so they carry the
    // mark. The new record was written after the copy and belongs to the source alone.
    EXPECT_EQ(e.shared, e.start != key) << e.start;
  }
  EXPECT_EQ(source.Validate(), TSK_OK);
  EXPECT_EQ(clone.Validate(), TSK_OK);
}

TEST_F(VxtTest, LookupMarksRecordsOfLeavesWithAnotherStamp) {
  Fill(tree_, 200, 10, 5);
  std::vector<VxtExt> got;
  ASSERT_EQ(tree_.Lookup(0, kMax, 1000, &got), TSK_OK);
  // The root and the leaves carry the same stamp here, so no record is taken for shared.
  EXPECT_TRUE(std::none_of(got.begin(), got.end(), [](const VxtExt& e) { return e.shared; }));
  store_.new_stamp = 5;  // the clone's root is stamped 5, the shared leaves 0
  VxtTestTree clone(&store_, 8, 24);
  ASSERT_EQ(clone.CloneFrom(tree_), TSK_OK);
  EXPECT_EQ(oc_vxt_root_stamp(&clone.state), 5u);
  ASSERT_EQ(clone.Lookup(0, kMax, 1000, &got), TSK_OK);
  EXPECT_EQ(got.size(), 200u);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](const VxtExt& e) { return e.shared; }));
}

TEST_F(VxtTest, CollapseCopiesALoneChildSharedWithAClone) {
  // With two levels the lone child is a leaf, with three it is an index node; the collapse has to
  // copy either kind.
  for (int levels : {2, 3}) {
    SCOPED_TRACE(levels);
    VxtTestStore store(kShift, 512);
    const size_t free_pages = store.FreePages();
    VxtTestTree source(&store, 8, 24, 6);
    ASSERT_EQ(source.Create(), TSK_OK);
    int n = 0;
    while (source.state.height < levels) {
      ASSERT_EQ(source.Insert(Ext(10 * n, 5, n)), TSK_OK);
      n++;
    }
    VxtTestTree clone(&store, 8, 24, 6);
    ASSERT_EQ(clone.CloneFrom(source), TSK_OK);
    const std::vector<VxtExt> before = All(clone);
    // All but the first child of the root goes: the lone child is shared.
    const uint8_t* root = store.Page(source.state.root_block)->data.data();
    ASSERT_EQ(oc_vxt_pg_used(root), 2);
    // The clone's root names the child as well, so its entries have to be copied into the source's
    // root while the child itself stays as it is.
    ASSERT_EQ(store.Refs(oc_vxt_pg_child(&source.cfg, root, 0)), 2);
    const uint64_t second = vxt_test::K(oc_vxt_pg_key(&source.cfg, root, 1));
    ASSERT_EQ(source.Remove(second, kMax), TSK_OK);
    EXPECT_EQ(source.state.height, levels - 1);
    EXPECT_EQ(source.Validate(), TSK_OK);
    EXPECT_EQ(clone.Validate(), TSK_OK);
    EXPECT_EQ(All(clone), before);
    // Extent n starts at 10 * n, so second / 10 is the number of extents in front of the second
    // child.
    std::vector<VxtExt> kept(before.begin(), before.begin() + second / 10);
    EXPECT_EQ(All(source), kept);
    ASSERT_EQ(source.Delete(), TSK_OK);
    EXPECT_EQ(All(clone), before);
    ASSERT_EQ(clone.Delete(), TSK_OK);
    // Deleting both trees in turn has to bring every count down to zero, so a reference lost or
    // taken twice in the collapse shows up here.
    EXPECT_EQ(store.FreePages(), free_pages);
    ExpectClean(store);
  }
}

TEST_F(VxtTest, DeletingATreeAndItsCloneFreesEveryPage) {
  VxtTestStore store(kShift, 1024);
  const size_t free_pages = store.FreePages();
  VxtTestTree source(&store, 8, 24);
  ASSERT_EQ(source.Create(), TSK_OK);
  Fill(source, 2000, 10, 5, 16);
  VxtTestTree clone(&store, 8, 24);
  ASSERT_EQ(clone.CloneFrom(source), TSK_OK);
  // Both trees change after the clone, so each holds pages of its own.
  for (int i = 0; i < 50; i++) {
    // The steps through the key space differ, 397 for the source and 211 for the clone, so the two
    // trees copy different paths and share some nodes still.
    ASSERT_EQ(source.Insert(Ext(i * 397 % 20000, 3, i)), TSK_OK);
    ASSERT_EQ(clone.Remove(i * 211 % 20000, i * 211 % 20000 + 30), TSK_OK);
  }
  const std::vector<VxtExt> cloned = All(clone);
  // Emptying the source drops one reference of the shared nodes only.
  ASSERT_EQ(source.Remove(0, kMax), TSK_OK);
  // The clone must read the same after the source is emptied and again after it is deleted, or one
  // of the two freed a node that was still referenced.
  EXPECT_EQ(All(clone), cloned);
  ASSERT_EQ(source.Delete(), TSK_OK);
  EXPECT_EQ(All(clone), cloned);
  EXPECT_EQ(clone.Validate(), TSK_OK);
  ASSERT_EQ(clone.Delete(), TSK_OK);
  EXPECT_EQ(store.FreePages(), free_pages);
  ExpectClean(store);
}

TEST_F(VxtTest, UnreadableReferenceCountFailsTheWrite) {
  Fill(tree_, 200, 10, 5);
  VxtTestTree clone(&store_, 8, 24);
  ASSERT_EQ(clone.CloneFrom(tree_), TSK_OK);
  const std::vector<VxtExt> cloned = All(clone);
  store_.FailAt(VxtFault::kGetRef, 1, TSK_IO_ERROR);  // the first child's (a root's is not read)
  LogCapture log;
  // Without the count the tree cannot tell whether the child is shared. Taking it for unshared
  // would change the clone's data in place, so the insert has to stop and pass the error on.
  EXPECT_EQ(tree_.Insert(Ext(3, 1, 0)), TSK_IO_ERROR);
  EXPECT_TRUE(LogCapture::Contains("reference count of block"));
  EXPECT_EQ(All(clone), cloned);
  EXPECT_EQ(clone.Validate(), TSK_OK);
}

// ---- Injected page failures ----

TEST_F(VxtTest, FailureMidOperationReleasesEveryPageOnce) {
  enum Op { kInsert, kRemove, kClone };
  struct Case {
    const char* name;
    Op op;
    VxtFault fault;
  } cases[] = {
      {"insert, page get or allocation", kInsert, VxtFault::kAnyPage},
      {"insert, reference raise", kInsert, VxtFault::kAddRef},
      {"insert, copy on write", kInsert, VxtFault::kCow},
      {"insert, reference drop", kInsert, VxtFault::kFree},
      {"remove, page get or allocation", kRemove, VxtFault::kAnyPage},
      {"remove, reference drop", kRemove, VxtFault::kFree},
      {"clone, page get or allocation", kClone, VxtFault::kAnyPage},
      {"clone, reference raise", kClone, VxtFault::kAddRef},
  };
  for (const Case& c : cases) {
    int hits = 0;
    // Fails the first call, then the second and so on, each time on trees built anew in the same
    // way. The round in which the operation finishes without meeting the fault ends the loop.
    for (int nth = 1;; nth++) {
      SCOPED_TRACE(std::string(c.name) + ", call " + std::to_string(nth));
      VxtTestStore store(kShift, 512);
      VxtTestTree source(&store, 8, 24, 6);
      VxtTestTree clone(&store, 8, 24, 6);
      ASSERT_EQ(source.Create(), TSK_OK);
      Fill(source, 80, 10, 5);
      // For inserts and removals the clone makes the nodes shared, so that the operation has to
      // copy them and change counts. In the clone cases cloning is itself the operation under
      // test.
      if (c.op != kClone) {
        ASSERT_EQ(clone.CloneFrom(source), TSK_OK);
      }
      // Armed after the setup, so the fault falls into the operation and not into the building of
      // the trees.
      store.FailAt(c.fault, nth, TSK_IO_ERROR);
      TSK_ReturnStatus s = TSK_OK;
      switch (c.op) {
        case kInsert:  // a long extent: many descents, splits and copies
          s = source.Insert(Ext(3, 500, 1));
          break;
        case kRemove:
          s = source.Remove(33, 377);
          break;
        case kClone:
          s = clone.CloneFrom(source);
          break;
      }
      // Checked before the status and in every round: holds must be given back whether the
      // operation succeeds or fails.
      ExpectClean(store);
      if (store.faults_hit == 0) {
        EXPECT_EQ(s, TSK_OK);
        break;
      }
      EXPECT_EQ(s, TSK_IO_ERROR);
      hits++;
    }
    // Shows that the fault was met at least once; a row whose operation does not make that call
    // would otherwise pass without testing anything.
    EXPECT_GT(hits, 0) << c.name;
  }
}

// ---- Statistics and printing ----

TEST_F(VxtTest, StatisticsCountTheTree) {
  LogCapture log;
  Oc_vxt_stats st;
  ASSERT_EQ(tree_.Stats(&st, true), TSK_OK);
  EXPECT_TRUE(LogCapture::Contains("Empty tree"));
  // The root page exists, but a root leaf without entries counts as an empty tree with no nodes
  // and depth 0.
  EXPECT_EQ(st.nodes, 0u);
  EXPECT_EQ(st.extents, 0u);
  EXPECT_EQ(st.depth, 0u);
  // The smallest fill starts at the fanout, the highest it can be, and without a node to measure
  // it stays there.
  EXPECT_EQ(st.min_index_fanout, uint32_t(tree_.cfg.index_fanout));
  EXPECT_EQ(st.min_leaf_entries, uint32_t(tree_.cfg.leaf_fanout));

  const int n = tree_.cfg.root_fanout - 1;  // the most a root leaf takes
  for (int i = 0; i < n; i++) {
    ASSERT_EQ(tree_.Insert(Ext(10 * i, 1, i)), TSK_OK);
  }
  ASSERT_EQ(tree_.Stats(&st, true), TSK_OK);
  EXPECT_EQ(st.nodes, 1u);
  EXPECT_EQ(st.leaves, 1u);
  EXPECT_EQ(st.index_nodes, 0u);
  EXPECT_EQ(st.extents, uint32_t(n));
  EXPECT_EQ(st.depth, 1u);
  EXPECT_EQ(st.root_level, 0u);
  EXPECT_EQ(st.root_degree, uint32_t(n));
  EXPECT_EQ(st.node_refcnts[0], 1);
  EXPECT_TRUE(
      LogCapture::Contains("//  Contains 23 extents and 1 nodes (1 leaves, 0 index_nodes)\n"));

  // The first 23 of these replace the one-unit extents stored above at the same keys, so exactly
  // 1000 extents remain.
  Fill(tree_, 1000, 10, 5);
  ASSERT_EQ(tree_.Stats(&st, false), TSK_OK);
  EXPECT_EQ(st.extents, 1000u);
  EXPECT_EQ(st.depth, uint32_t(tree_.state.height));
  EXPECT_EQ(st.nodes, st.leaves + st.index_nodes);
  // Each node except the root is named by one index entry.
  EXPECT_EQ(st.index_entries + 1, st.nodes);
  VxtTestCtx ctx = tree_.Ctx();
  EXPECT_EQ(oc_vxt_print_tree(&ctx.wu, &tree_.state, tree_.state.root_block), TSK_OK);
  EXPECT_TRUE(LogCapture::Contains("Root Address:"));
}

// Whether each shared get came while the tree's lock was held for reading.
int g_gets_under_read_lock = 0;
int g_gets_outside = 0;
// Stands in for the store's getter: it notes whether the lock is held for reading at that moment
// and passes the call on unchanged.
TSK_ReturnStatus GetSlNotingTheLock(Oc_wu* wu, uint64_t b, Oc_vxt_state* st, Oc_vxt_ent** out) {
  (oc_crt_rw_is_locked_read(&st->lock) ? g_gets_under_read_lock : g_gets_outside)++;
  return vxt_test::GetSl(wu, b, st, out);
}

TEST_F(VxtTest, StatisticsWalkHoldsTheStateLockForReading) {
  EXPECT_TRUE(oc_crt_rw_is_unlocked(&tree_.state.lock));
  Fill(tree_, 200, 10, 5);
  tree_.cfg.get_node_sl = GetSlNotingTheLock;
  // The counters are globals, since a callback in the configuration is a plain function.
  g_gets_under_read_lock = g_gets_outside = 0;
  VxtTestCtx ctx = tree_.Ctx();
  LogCapture log;
  ASSERT_EQ(oc_vxt_statistics_b(&ctx.wu, &tree_.state), TSK_OK);
  // More than one get shows that the lock is held for the walk and not just for reading the root.
  EXPECT_GT(g_gets_under_read_lock, 1);
  EXPECT_EQ(g_gets_outside, 0);
  EXPECT_TRUE(oc_crt_rw_is_unlocked(&tree_.state.lock));
  EXPECT_TRUE(LogCapture::Contains("//  Contains 200 extents"));
  // The plain walk takes no lock.
  Oc_vxt_stats st;
  ASSERT_EQ(tree_.Stats(&st), TSK_OK);
  EXPECT_GT(g_gets_outside, 0);
  tree_.cfg.get_node_sl = vxt_test::GetSl;
}

// ---- Cursors ----

TEST_F(VxtTest, CursorWalksTheEntriesInOrder) {
  Fill(tree_, 1500, 10, 5);
  std::vector<VxtExt> all;
  ASSERT_EQ(tree_.Lookup(0, kMax, 10000, &all), TSK_OK);
  struct Case {
    uint64_t from;
    // The cursor rests on the first entry whose key is not below from, and an extent that merely
    // covers from does not count. Hence 5 gives entry 1, and 14991 gives the end although [14990,
    // 14995) contains it.
    size_t first;  // index in `all` of the entry the cursor rests on
  } cases[] = {{0, 0}, {5, 1}, {10, 1}, {7000, 700}, {14990, 1499}, {14991, all.size()}};
  for (const Case& c : cases) {
    VxtTestCtx ctx = tree_.Ctx();
    auto key = tree_.Key(c.from);
    Oc_vxt_cursor* cu = nullptr;
    ASSERT_EQ(init_vxt_tree_cursor(&ctx.wu, &tree_.state, tree_.state.root_block, key.data(), &cu),
              TSK_OK);
    size_t i = c.first;
    for (; oc_vxt_cursor_key(cu) != nullptr; i++) {
      VxtExt e;
      ASSERT_TRUE(VxtTestTree::Decode(oc_vxt_cursor_key(cu), oc_vxt_cursor_rcrd(cu), &e));
      ASSERT_LT(i, all.size());
      EXPECT_EQ(e, all[i]);
      // The answer 0 means that there is no further entry. The one just compared has to be counted
      // before leaving, so that i ends at all.size().
      if (oc_vxt_next_key(cu) == 0) {
        i++;
        break;
      }
    }
    EXPECT_EQ(i, all.size()) << c.from;
    // Asking again at the end gives 0 again and does not start over.
    EXPECT_EQ(oc_vxt_next_key(cu), 0);
    exit_vxt_tree_cursor(cu);
  }
}

// ---- Damaged pages ----

// Every read of a tree meets a damaged page as a status: no loop, no read
// past the page, nothing left held.
struct DamagedReads {
  TSK_ReturnStatus lookup;
  TSK_ReturnStatus stats;
  TSK_ReturnStatus print;
  TSK_ReturnStatus validate;
  TSK_ReturnStatus cursor;
};

DamagedReads ReadDamaged(VxtTestTree& t) {
  DamagedReads r;
  std::vector<VxtExt> out;
  r.lookup = t.Lookup(0, kMax, 1000, &out);
  Oc_vxt_stats st;
  r.stats = t.Stats(&st, true);
  VxtTestCtx c = t.Ctx();
  r.print = oc_vxt_print_tree(&c.wu, &t.state, t.state.root_block);
  r.validate = t.Validate();
  Oc_vxt_cursor* cu = nullptr;
  auto key = t.Key(0);
  r.cursor = init_vxt_tree_cursor(&c.wu, &t.state, t.state.root_block, key.data(), &cu);
  // The damage may lie behind the first entry, in which case the cursor opens normally and stops
  // on the way. The steps then return something other than 1, and the reason is found in its
  // status. Only a cursor that was opened is closed.
  if (r.cursor == TSK_OK) {
    while (oc_vxt_next_key(cu) == 1) {
    }
    r.cursor = cu->status;
    exit_vxt_tree_cursor(cu);
  }
  return r;
}

TEST_F(VxtTest, DamagedNodePagesAreAStatusNeverAHang) {
  const Oc_vxt_cfg* c = &tree_.cfg;
  auto leftmost_leaf = [this] {
    uint64_t b = tree_.state.root_block;
    while (!oc_vxt_pg_is_leaf(PageOf(b))) {
      b = Child(tree_, b, 0);
    }
    return PageOf(b);
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"an index node naming itself as its child",
       [&] { oc_vxt_pg_set_child(c, Root(tree_), 1, tree_.state.root_block); }},
      {"an index node without entries", [&] { oc_vxt_pg_set_used(Root(tree_), 0); }},
      {"a child whose level is not one below its parent",
       [&] {
         uint8_t* child = PageOf(Child(tree_, tree_.state.root_block, 0));
         // Adds one to the level and leaves the root and leaf bits as they are, so the child
         // claims the level of its parent.
         child[kOcVxtFlagsOff] = static_cast<uint8_t>(child[kOcVxtFlagsOff] + (1 << kOcVxtLevelShift));
       }},
      {"a record whose size runs past the page",
       [&] {
         uint8_t* leaf = leftmost_leaf();
         uint8_t* last = oc_vxt_pg_key(c, leaf, oc_vxt_pg_used(leaf) - 1);
         // The 16-bit size stands behind the record's two 8-byte fields. 0xfff0 is 65520 bytes,
         // far more than the page of 1024.
         OcVxtStore16(last + c->key_size + 16, 0xfff0);  // payload bytes
       }},
      {"a slot naming a cell beyond the fanout", [&] { oc_vxt_pg_set_slot(Root(tree_), 0, 0xffff); }},
      {"index keys out of order",
       [&] {
         uint8_t* root = Root(tree_);
         // Makes two neighbouring keys equal: the keys in a node must rise strictly, not just
         // avoid falling.
         memcpy(oc_vxt_pg_key(c, root, 1), oc_vxt_pg_key(c, root, 0), c->key_size);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The new store takes the place of the old one at the same address, so the tree's pointer to
    // it still holds. The state must be set up again, since its root block belonged to the old
    // pages.
    store_ = VxtTestStore(kShift, 4096);
    oc_vxt_init_state_b(nullptr, &tree_.state, &tree_.cfg);
    ASSERT_EQ(tree_.Create(), TSK_OK);
    Fill(tree_, 3000, 10, 5);
    // Most of the damage is done to the root's entries or to a child, so the root has to be an
    // index node.
    ASSERT_FALSE(oc_vxt_pg_is_leaf(Root(tree_)));
    k.damage();
    LogCapture log;
    const DamagedReads r = ReadDamaged(tree_);
    EXPECT_EQ(r.lookup, OC_VXT_BAD_NODE);
    EXPECT_EQ(r.stats, OC_VXT_BAD_NODE);
    EXPECT_EQ(r.print, OC_VXT_BAD_NODE);
    // Validation sums up what it finds as TSK_FAILURE, while the reading calls pass on
    // OC_VXT_BAD_NODE itself.
    EXPECT_EQ(r.validate, TSK_FAILURE);
    EXPECT_EQ(r.cursor, OC_VXT_BAD_NODE);
    EXPECT_TRUE(LogCapture::Contains("damaged node"));
    ExpectClean(store_);
  }
  store_ = VxtTestStore(kShift, 4096);
  oc_vxt_init_state_b(nullptr, &tree_.state, &tree_.cfg);
  ASSERT_EQ(tree_.Create(), TSK_OK);
}

TEST_F(VxtTest, HealthCheckBoundsARecordByItsPage) {
  const Oc_vxt_cfg* c = &tree_.cfg;
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(tree_.Insert(Ext(10 * i, 1)), TSK_OK);
  }
  uint8_t* p = Root(tree_);
  uint8_t* last = oc_vxt_pg_key(c, p, 3);
  // 0x4000 is 16384 bytes, more than the page holds. The check has to use the page size as its
  // bound before it reads along the record.
  OcVxtStore16(last + c->key_size + 16, 0x4000);
  LogCapture log;
  EXPECT_FALSE(
      oc_vxt_nd_is_node_healthy(&tree_.state, VxtEntOf(store_.Page(tree_.state.root_block))));
  EXPECT_TRUE(LogCapture::Contains("11: cells"));
  oc_vxt_nd_print(&tree_.state, VxtEntOf(store_.Page(tree_.state.root_block)));
  // Printing stops at the failed check and names it, so the damaged record is not followed into
  // memory behind the page.
  EXPECT_TRUE(LogCapture::Contains("damaged node: check 11 failed"));
  std::vector<VxtExt> out;
  EXPECT_EQ(tree_.Lookup(0, kMax, 10, &out), OC_VXT_BAD_NODE);
  // Restoring the size is enough to make the page readable again: the refusal leaves no mark
  // behind in the tree.
  OcVxtStore16(last + c->key_size + 16, 0);
  EXPECT_EQ(tree_.Lookup(0, kMax, 10, &out), TSK_OK);
  EXPECT_EQ(out.size(), 4u);
}

// A root claiming the deepest level the flags can number: the cursor finds
// its child at another level, stops there and holds nothing.
TEST_F(VxtTest, CursorRefusesARootAboveItsChildren) {
  Fill(tree_, 200, 10, 5);
  uint8_t* root = Root(tree_);
  ASSERT_FALSE(oc_vxt_pg_is_leaf(root));
  const uint8_t flags = root[kOcVxtFlagsOff];
  // Keeps the root bit and sets the highest level, so the child, which is a leaf of level 0,
  // cannot be one below it.
  root[kOcVxtFlagsOff] =
      static_cast<uint8_t>(kOcVxtFlagRoot | (kOcVxtMaxLevels - 1) << kOcVxtLevelShift);
  VxtTestCtx ctx = tree_.Ctx();
  auto key = tree_.Key(0);
  Oc_vxt_cursor* cu = nullptr;
  LogCapture log;
  EXPECT_EQ(init_vxt_tree_cursor(&ctx.wu, &tree_.state, tree_.state.root_block, key.data(), &cu),
            OC_VXT_BAD_NODE);
  EXPECT_TRUE(LogCapture::Contains("damaged node (check 15"));
  // The cursor is not closed here, because opening it failed; the pages taken on the way must have
  // been given back by then.
  EXPECT_EQ(store_.Outstanding(), 0);
  root[kOcVxtFlagsOff] = flags;
}

TEST_F(VxtTest, APageCheckedOnceIsNotCheckedAgainUntilReread) {
  VxtTestStore store(kShift, 4096);
  store.track_checked = true;
  VxtTestTree tree(&store, 8, 24);
  ASSERT_EQ(tree.Create(), TSK_OK);
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(tree.Insert(Ext(10 * i, 1)), TSK_OK);
  }
  VxtTestPage* root = store.Page(tree.state.root_block);
  EXPECT_TRUE(root->checked);
  root->checked = false;  // as a block read again from storage
  // No runs while cells are still free is a contradiction, but it can be noticed only if the page
  // is checked again, which the cleared mark brings about.
  oc_vxt_pg_set_runs(root->data.data(), 0);
  std::vector<VxtExt> out;
  LogCapture log;
  EXPECT_EQ(tree.Lookup(0, kMax, 10, &out), OC_VXT_BAD_NODE);
  // A page that fails the check must not be marked, or the next read would accept it without
  // looking.
  EXPECT_FALSE(root->checked);
  ExpectClean(store);
}

// ---- Reverse lookup, prefetch, compare and set ----

TEST_F(VxtTest, ReverseLookupIsTheForwardLookupReversed) {
  // Extents with gaps between them, over many leaves.
  Fill(tree_, 2000, 10, 5);
  std::mt19937 rng(11);
  for (int round = 0; round < 300; round++) {
    // The extents end at 19995, so some ranges reach beyond the last key or lie wholly behind it.
    const uint64_t from = rng() % 21000;
    const uint64_t to = from + rng() % 3000;
    const int max = 1 + static_cast<int>(rng() % 40);
    std::vector<VxtExt> forward;
    ASSERT_EQ(tree_.Lookup(from, to, 100000, &forward), TSK_OK);
    std::reverse(forward.begin(), forward.end());
    // Cut after the reversal: with a limit, the reverse lookup returns the highest matches, not
    // the lowest ones turned round.
    if (forward.size() > size_t(max)) {
      forward.resize(max);
    }
    VxtTestCtx ctx = tree_.Ctx();
    auto f = tree_.Key(from);
    auto t = tree_.Key(to);
    // Each record gets a place of the largest size, so record i lies at i * stride however long
    // the records are.
    const size_t stride = tree_.cfg.max_value_size;
    std::vector<uint8_t> keys(size_t(max) * tree_.cfg.key_size);
    std::vector<uint8_t> rcrds(size_t(max) * stride);
    int count = -1;
    ASSERT_EQ(oc_vxt_lookup_range_reverse_b(&ctx.wu, &tree_.state, f.data(), t.data(), max,
                                            keys.data(), rcrds.data(), stride, &count),
              TSK_OK);
    std::vector<VxtExt> reverse;
    for (int i = 0; i < count; i++) {
      VxtExt e;
      ASSERT_TRUE(VxtTestTree::Decode(keys.data() + size_t(i) * tree_.cfg.key_size,
                                      rcrds.data() + i * stride, &e));
      reverse.push_back(e);
    }
    ASSERT_EQ(Text(reverse), Text(forward)) << "[" << from << ", " << to << "] max " << max;
  }
  // From above to gives nothing.
  VxtTestCtx ctx = tree_.Ctx();
  auto f = tree_.Key(50);
  auto t = tree_.Key(40);
  uint8_t keys[8];
  std::vector<uint8_t> rcrds(tree_.cfg.max_value_size);
  int count = -1;
  EXPECT_EQ(oc_vxt_lookup_range_reverse_b(&ctx.wu, &tree_.state, f.data(), t.data(), 1, keys,
                                          rcrds.data(), rcrds.size(), &count),
            TSK_OK);
  EXPECT_EQ(count, 0);
}

TEST_F(VxtTest, PrefetchReadsEveryLeafOfTheRangeAndThePathOfAKey) {
  Fill(tree_, 3000, 10, 5);
  ASSERT_GE(tree_.state.height, 3);
  // The leaves a lookup of the range reads.
  std::vector<VxtExt> out;
  store_.got.clear();
  ASSERT_EQ(tree_.Lookup(5000, 20000, 100000, &out), TSK_OK);
  std::vector<uint64_t> wanted;
  for (uint64_t b : store_.got) {
    if (oc_vxt_pg_is_leaf(PageOf(b))) {
      wanted.push_back(b);
    }
  }
  // The lookup may read a leaf more than once and in its own order, so only the set of blocks is
  // compared.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  ASSERT_GT(wanted.size(), 10u);

  store_.got.clear();
  VxtTestCtx ctx = tree_.Ctx();
  auto f = tree_.Key(5000);
  auto t = tree_.Key(20000);
  ASSERT_EQ(oc_vxt_op_prefetch_range_b(&ctx.wu, &tree_.state, f.data(), t.data()), TSK_OK);
  std::vector<uint64_t> leaves;
  for (uint64_t b : store_.got) {
    if (oc_vxt_pg_is_leaf(PageOf(b))) {
      leaves.push_back(b);
    }
  }
  std::vector<uint64_t> sorted = leaves;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, wanted);
  // The prefetch itself is held to a stricter rule: each leaf of the range is read once.
  EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end())
      << "a leaf read twice";

  store_.got.clear();
  auto k = tree_.Key(12345);
  ASSERT_EQ(oc_vxt_op_prefetch_b(&ctx.wu, &tree_.state, k.data()), TSK_OK);
  // One node per level, from the root to the leaf. Key 12345 lies in the gap behind [12340,
  // 12345), so the path is read whether or not the key is stored.
  ASSERT_EQ(store_.got.size(), size_t(tree_.state.height));
  EXPECT_EQ(store_.got.front(), tree_.state.root_block);
  EXPECT_TRUE(oc_vxt_pg_is_leaf(PageOf(store_.got.back())));
  std::vector<VxtExt> at;
  ASSERT_EQ(tree_.Lookup(12345, 12345, 1, &at), TSK_OK);
}

TEST_F(VxtTest, CompareAndSetRefusesAStaleExpectedRecord) {
  Fill(tree_, 500, 10, 5);
  struct Case {
    const char* name;
    // A piece must match as it would be cut out: extent 200 starts at 2000 with base 200000, so
    // the piece at 2001 is expected with base 200001.
    VxtExt expected;  // what the caller believes is stored
    VxtExt next;
    TSK_ReturnStatus status;
  } cases[] = {
      {"the stored extent", Ext(100, 5, 10000, 0, 10), Ext(100, 5, 77, 0, 1), TSK_OK},
      {"a piece of the stored extent", Ext(2001, 2, 200001, 0, 200), Ext(2001, 2, 5, 0, 2),
       TSK_OK},
      {"a stale base", Ext(300, 5, 1, 0, 30), Ext(300, 5, 9, 0, 3), TSK_RETRY},
      {"a stale payload", Ext(400, 5, 40000, 8, 40), Ext(400, 5, 9, 0, 3), TSK_RETRY},
      {"units the tree does not hold", Ext(106, 2, 0, 0, 0), Ext(106, 2, 9, 0, 3), TSK_RETRY},
      {"more than the stored extent", Ext(500, 6, 50000, 0, 50), Ext(500, 6, 9, 0, 3), TSK_RETRY},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Taken anew for each row, because the rows share one tree and the first two change it.
    std::vector<VxtExt> before = All(tree_);
    VxtTestCtx ctx = tree_.Ctx();
    auto key = tree_.Key(k.next.start);
    auto rec = tree_.Rcrd(k.next);
    auto exp = tree_.Rcrd(k.expected);
    ASSERT_EQ(oc_vxt_op_comp_and_set_b(&ctx.wu, &tree_.state, key.data(), rec.data(), exp.data()),
              k.status);
    std::vector<VxtExt> at;
    // end() is the last unit of the extent, not the one behind it. For the piece at 2001 that is
    // 2002; one further, the remainder at 2003 would be found too.
    ASSERT_EQ(tree_.Lookup(k.next.start, k.next.end(), 10, &at), TSK_OK);
    if (k.status == TSK_OK) {
      ASSERT_EQ(at.size(), 1u);
      EXPECT_EQ(at[0], k.next);
    } else {
      // TSK_RETRY promises that nothing was written, so the whole tree is compared and not just
      // the range.
      EXPECT_EQ(Text(All(tree_)), Text(before));
    }
    ASSERT_EQ(tree_.Validate(), TSK_OK);
  }
}

TEST_F(VxtTest, CompareAndRemoveRemovesOnlyTheExpectedRecord) {
  Fill(tree_, 500, 10, 5);
  struct Case {
    const char* name;
    VxtExt expected;
    TSK_ReturnStatus status;
    uint64_t removed;
  } cases[] = {
      {"the stored extent", Ext(100, 5, 10000, 0, 10), TSK_OK, 5},
      {"a piece of the stored extent", Ext(2001, 2, 200001, 0, 200), TSK_OK, 2},
      {"a stale base", Ext(300, 5, 1, 0, 30), TSK_RETRY, 0},
      {"units the tree does not hold", Ext(106, 2, 0, 0, 0), TSK_RETRY, 0},
      {"the removed extent again", Ext(100, 5, 10000, 0, 10), TSK_RETRY, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<VxtExt> before = All(tree_);
    VxtTestCtx ctx = tree_.Ctx();
    auto key = tree_.Key(k.expected.start);
    auto exp = tree_.Rcrd(k.expected);
    // Starts at a value no row expects, so a refusal shows that it writes 0 as well.
    uint64_t removed = 99;
    ASSERT_EQ(oc_vxt_op_comp_and_remove_b(&ctx.wu, &tree_.state, key.data(), exp.data(), &removed),
              k.status);
    EXPECT_EQ(removed, k.removed);
    std::vector<VxtExt> at;
    ASSERT_EQ(tree_.Lookup(k.expected.start, k.expected.end(), 10, &at), TSK_OK);
    if (k.status == TSK_OK) {
      EXPECT_TRUE(at.empty());
    } else {
      EXPECT_EQ(Text(All(tree_)), Text(before));
    }
    ASSERT_EQ(tree_.Validate(), TSK_OK);
  }
}

// ---- Debug outputs ----

TEST(VxtNamesTest, TraceEventsAndComparisonsHaveTheirNames) {
  EXPECT_STREQ(oc_vxt_string_of_trace_event(0), "OC_EV_VXT_CREATE");
  EXPECT_STREQ(oc_vxt_string_of_trace_event(26), "OC_EV_VXT_LOOKUP_RNG_SIMPLE_DECENT");
  EXPECT_STREQ(oc_vxt_string_of_trace_event(49), "OC_EV_VXT_VALIDATE_CLONES");
  LogCapture log;
  // Event 49 is the last with a name. A number behind it gets a fixed text instead of a read past
  // the table, and is logged.
  EXPECT_STREQ(oc_vxt_string_of_trace_event(50), "OC_EV_VXT_Invalid");
  EXPECT_TRUE(LogCapture::Contains("no such case"));
  EXPECT_STREQ(oc_vxt_string_of_cmp_rc(6), "OC_VXT_CMP_PART_OVERLAP_GRT");
  EXPECT_STREQ(oc_vxt_string_of_cmp_rc(7), "OC_VXT_CMP_Invalid");
}

TEST_F(VxtTest, DotOutputHasOneRecordPerNodeAndOneEdgePerChild) {
  auto dot = [&](const char* tag) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    VxtTestCtx ctx = tree_.Ctx();
    oc_vxt_dbg_output_init(f);
    EXPECT_EQ(oc_vxt_op_output_dot_b(&ctx.wu, &tree_.state, f, tag), TSK_OK);
    oc_vxt_dbg_output_end(f);
    // The buffer and its length are valid only after the stream is flushed or closed, so the text
    // is copied after fclose. The buffer then belongs to the caller, who has to free it.
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
  };
  // An empty tree still gives a complete graph, with a remark in place of the nodes.
  EXPECT_EQ(dot("t"),
            "digraph G {\n    node [shape=record, color=yellow]\n    // tree is empty\n}\n");
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(tree_.Insert(Ext(10 * i, 1)), TSK_OK);
  }
  const std::string root = std::to_string(tree_.state.root_block);
  EXPECT_EQ(dot("t"), "digraph G {\n    node [shape=record, color=yellow]\n    t_" + root +
                          "_leaf [label=\"<f0> 0 | <f1> 10 | <f2> 20\"];\n}\n");
  EXPECT_STREQ(oc_vxt_nd_string_of_node(&tree_.state, VxtEntOf(store_.Page(tree_.state.root_block))),
               "0,20");
  Fill(tree_, 200, 10, 5);
  const std::string text = dot("t");
  Oc_vxt_stats st;
  ASSERT_EQ(tree_.Stats(&st), TSK_OK);
  size_t records = 0;
  size_t edges = 0;
  // Moves on by one from each match, or find would return the same place for ever.
  for (size_t at = 0; (at = text.find("[label=", at)) != std::string::npos; at++) {
    records++;
  }
  for (size_t at = 0; (at = text.find(" -> ", at)) != std::string::npos; at++) {
    edges++;
  }
  EXPECT_EQ(records, st.nodes);
  // Every node except the root has one edge leading to it.
  EXPECT_EQ(edges, st.nodes - 1);
  VxtTestCtx ctx = tree_.Ctx();
  EXPECT_EQ(oc_vxt_traverse_tree(&ctx.wu, &tree_.state, tree_.state.root_block), TSK_OK);
  oc_vxt_nd_create_root(&tree_.state, VxtEntOf(store_.Page(tree_.state.root_block)));
  EXPECT_STREQ(oc_vxt_nd_string_of_node(&tree_.state, VxtEntOf(store_.Page(tree_.state.root_block))),
               "_,_");
  // The pages below the root are left as garbage; the fixture's clean check
  // only looks at holds.
}

// ---- Operation-log hooks ----

int gLogCalls[13];

void InstallLogHooks(Oc_vxt_cfg* c) {
  // Lambdas without captures turn into plain function pointers, which is why they count in a
  // global array. Each hook has a fixed place in it, and the test refers to the hooks by these
  // numbers.
  c->log_unused0 = [](Oc_wu*) { gLogCalls[0]++; };
  c->log_index_update = [](Oc_wu*, int, uint64_t, Oc_vxt_ent*, Oc_vxt_ent*) { gLogCalls[1]++; };
  c->log_unused2 = [](Oc_wu*) { gLogCalls[2]++; };
  c->log_leaf_insert = [](Oc_wu*, Oc_vxt_ent*, const Oc_vxt_key*, const Oc_vxt_rcrd*, uint64_t,
                          int, int) { gLogCalls[3]++; };
  c->log_key_move = [](Oc_wu*, Oc_vxt_ent*, Oc_vxt_ent*, Oc_vxt_ent*, int, const Oc_vxt_key*,
                       const Oc_vxt_rcrd*, int, int, int, bool) { gLogCalls[4]++; };
  c->log_index_remove = [](Oc_wu*, Oc_vxt_ent*, int, int) { gLogCalls[5]++; };
  c->log_rebalance = [](Oc_wu*, Oc_vxt_ent*, Oc_vxt_ent*, Oc_vxt_ent*, int, int, int) {
    gLogCalls[6]++;
  };
  c->log_merge = [](Oc_wu*, Oc_vxt_ent*, Oc_vxt_ent*, int, int) { gLogCalls[7]++; };
  c->log_copy_into_root = [](Oc_wu*, Oc_vxt_ent*, Oc_vxt_ent*) { gLogCalls[8]++; };
  c->log_leaf_remove = [](Oc_wu*, Oc_vxt_ent*, const Oc_vxt_key*, const Oc_vxt_key*, uint64_t,
                          int) { gLogCalls[9]++; };
  c->log_min_key = [](Oc_wu*, Oc_vxt_ent*, uint64_t, const Oc_vxt_key*, int) { gLogCalls[10]++; };
  c->log_root_split = [](Oc_wu*, Oc_vxt_ent*, Oc_vxt_ent*, Oc_vxt_ent*) { gLogCalls[11]++; };
  c->log_node_split = [](Oc_wu*, Oc_vxt_ent*, Oc_vxt_ent*, Oc_vxt_ent*, int) { gLogCalls[12]++; };
}

// Inserts that split leaves, index nodes and the root and lower the smallest
// key, a write after a clone, removals that merge, rebalance and collapse.
void LogWorkload(VxtTestTree& t, VxtTestTree& clone) {
  // Going downwards makes every insert the new smallest key, so the leftmost path has to be
  // lowered again and again while the tree grows.
  for (int i = 3000; i >= 1; i--) {
    ASSERT_EQ(t.Insert(Ext(uint64_t(i) * 10, 5, i)), TSK_OK);
  }
  ASSERT_EQ(clone.CloneFrom(t), TSK_OK);
  // The clone has just made the nodes shared, so this insert has to copy its path and point the
  // parents at the copies.
  ASSERT_EQ(t.Insert(Ext(15001, 2)), TSK_OK);
  std::mt19937 rng(5);
  for (int i = 0; i < 200; i++) {
    const uint64_t at = rng() % 30000;
    ASSERT_EQ(t.Remove(at, at + 30 + rng() % 600), TSK_OK);
  }
  // Leaves the extents from 29980 on, at most three, so nearly all the remaining leaves merge and
  // the tree collapses.
  ASSERT_EQ(t.Remove(0, 29975), TSK_OK);
  ASSERT_EQ(t.Validate(), TSK_OK);
  // A root left with one small child takes the child's entries.
  ASSERT_EQ(t.Remove(0, 40000), TSK_OK);
  for (int i = 0; i < 60; i++) {
    ASSERT_EQ(t.Insert(Ext(uint64_t(i) * 10, 1, i)), TSK_OK);
  }
  ASSERT_EQ(t.state.height, 2);
  // Takes the extents at 0 to 400 and leaves the 19 from 410 to 590. A root leaf holds 24 cells,
  // so they fit into the root and the height falls to 1.
  ASSERT_EQ(t.Remove(0, 400), TSK_OK);
  ASSERT_EQ(t.state.height, 1);
  ASSERT_EQ(t.Validate(), TSK_OK);
}

TEST_F(VxtTest, OperationLogHooksAreCalledWhereTheyAreSetAndQuietOnBitZero) {
  // Places in gLogCalls of the hooks that the quiet bit silences: the index update, the key move,
  // the rebalance, the copy into the root and the two splits. The hooks tested just above this
  // list's loop are called in both rounds.
  const int kQuietable[] = {1, 4, 6, 8, 11, 12};
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "loud");
    VxtTestStore store(kShift, 1 << 14);
    VxtTestTree tree(&store, 8, 24);
    VxtTestTree clone(&store, 8, 24);
    InstallLogHooks(&tree.cfg);
    ASSERT_EQ(tree.Create(), TSK_OK);
    tree.state.flags = quiet ? kOcVxtStateQuietLog : 0;
    // The array is global, so without this the counts of the loud round would make the quiet one
    // fail.
    memset(gLogCalls, 0, sizeof gLogCalls);
    LogWorkload(tree, clone);
    EXPECT_EQ(gLogCalls[0], 0);
    EXPECT_EQ(gLogCalls[2], 0);
    for (int hook : {3, 5, 7, 9, 10}) {
      EXPECT_GT(gLogCalls[hook], 0) << "hook " << hook;
    }
    for (int hook : kQuietable) {
      if (quiet) {
        EXPECT_EQ(gLogCalls[hook], 0) << "hook " << hook;
      } else if (hook != 4) {  // a single moved key needs a rarer removal
        EXPECT_GT(gLogCalls[hook], 0) << "hook " << hook;
      }
    }
    clone.Delete();
    tree.Delete();
  }
}

TEST_F(VxtTest, QueryWalkerCountsEveryLevel) {
  VxtTestCtx ctx = tree_.Ctx();
  EXPECT_TRUE(oc_vxt_empty_btree(&ctx.wu, &tree_.state, tree_.state.root_block));
  Fill(tree_, 1500, 10, 5);
  EXPECT_FALSE(oc_vxt_empty_btree(&ctx.wu, &tree_.state, tree_.state.root_block));
  Oc_vxt_query q;
  ASSERT_EQ(oc_vxt_query_b(&ctx.wu, &tree_.state, &q), TSK_OK);
  Oc_vxt_stats st;
  ASSERT_EQ(tree_.Stats(&st), TSK_OK);
  EXPECT_EQ(q.levels, int(st.depth));
  // Levels count from the leaves at 0 upwards, so the root is the single node of the last one.
  EXPECT_EQ(q.nodes[q.levels - 1], 1u);
  EXPECT_EQ(q.entries[0], st.extents);
  EXPECT_EQ(q.nodes[0], st.leaves);
  uint32_t nodes = 0;
  for (int l = 0; l < q.levels; l++) {
    nodes += q.nodes[l];
    if (l > 0) {
      EXPECT_EQ(q.entries[l], q.nodes[l - 1]) << "level " << l;  // one entry per child
    }
  }
  EXPECT_EQ(nodes, st.nodes);
  // Units are the lengths added up, not the entries: 1500 extents of 5.
  EXPECT_EQ(q.units, 1500u * 5);
  EXPECT_EQ(q.shared, 0u);
  VxtTestTree clone(&store_, 8, 24);
  ASSERT_EQ(clone.CloneFrom(tree_), TSK_OK);
  ASSERT_EQ(oc_vxt_query_b(&ctx.wu, &tree_.state, &q), TSK_OK);
  // Only the root's children have a count above 1 after a clone; the nodes below them are shared
  // through their parents and still count 1.
  EXPECT_EQ(q.shared, q.nodes[q.levels - 2]);  // the root's children
  ASSERT_EQ(clone.Delete(), TSK_OK);
}

}  // namespace
