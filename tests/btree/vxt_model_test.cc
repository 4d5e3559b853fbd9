// Model tests of the tree engine: random insert-range, remove-range and lookup
// operations on extents of variable-size records, checked against a plain
// std::map of intervals; and trees of the smallest fanouts loaded far deeper
// than a few levels, then walked every way the engine walks a tree. The seed
// is printed on failure; KOLM_VXT_SEED sets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kolm/btree/vxt.h"
#include "kolm/btree/vxt_node.h"
#include "tests/btree/vxt_test_store.h"
#include "tests/runtime/runtime_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#define KOLM_VXT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The inner test needs its own #if: a compiler without __has_feature could not parse the call,
// even behind a defined() check in the same expression.
#define KOLM_VXT_SANITIZED 1
#endif
#endif
#ifndef KOLM_VXT_SANITIZED
#define KOLM_VXT_SANITIZED 0
#endif

namespace {

// The suite's cases divide this number, so a sanitized run also shrinks them: the kOps / 10 case
// drops from 100000 operations to 10000.
constexpr long kOps = KOLM_VXT_SANITIZED ? 100000 : 1000000;
constexpr uint64_t kMax = ~uint64_t{0};

uint64_t Seed() {
  const char* s = getenv("KOLM_VXT_SEED");
  // Base 0 lets the variable hold decimal, 0x hexadecimal or 0-prefixed octal. Text that is no
  // number yields seed 0, not the default.
  return s != nullptr ? strtoull(s, nullptr, 0) : 20240611;
}

using Model = VxtExtentModel;

// The engine returned `got` (at most `max` pieces) for a range whose model
// answer is `want`: the same extents, one extent perhaps in pieces, the last
// one perhaps cut short by the maximum.
::testing::AssertionResult Matches(const std::vector<VxtExt>& got, int max,
                                   const std::vector<VxtExt>& want) {
  // Pieces are joined before the comparison because a split of one extent is allowed, while `max`
  // counts pieces. The test for a full answer below therefore uses got.size() and not e.size().
  const std::vector<VxtExt> e = VxtCoalesce(got);
  bool ok;
  if (static_cast<int>(got.size()) < max) {
    // Fewer pieces than the maximum means that nothing was cut off, so the answer must equal the
    // model exactly, and an empty answer is right only for an empty model.
    ok = e == want;
  } else {
    // With the maximum reached, everything before the last extent must be a prefix of the model's
    // answer. The size tests come first because they guard e.end() - 1 and want[e.size() - 1].
    // With max 2, the pieces 0+4 and 4+6 of one extent 0+10 join into that extent and match the
    // first entry of `want`.
    ok = !e.empty() && e.size() <= want.size() && std::equal(e.begin(), e.end() - 1, want.begin());
    if (ok) {
      const VxtExt& a = e.back();
      const VxtExt& b = want[e.size() - 1];
      // The last extent may lack its tail but not its head: everything except the length must be
      // equal, and the length may only be shorter.
      ok = a.start == b.start && a.base == b.base && a.m == b.m && a.seed == b.seed &&
           a.len <= b.len;
    }
  }
  if (ok) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << got.size() << " pieces, " << e.size() << " extents, " << want.size() << " in the model";
}

struct Case {
  const char* name;
  uint32_t shift;    // node size
  int fanout_limit;  // 0: none
  uint64_t space;    // keys in [0, space)
  long ops;
  long clone_every;  // 0: no clones
};

class VxtModelTest : public ::testing::TestWithParam<Case> {};

// One tree with its model; clones keep the model of the moment they were made.
struct Tracked {
  // Held by pointer so that the tree object keeps its address when the vector of clones grows, or
  // shifts its entries after an erase.
  std::unique_ptr<VxtTestTree> tree;
  Model model;
};

void ExpectSame(VxtTestTree& tree, const Model& model, VxtTestStore& store) {
  std::vector<VxtExt> got;
  bool ok = true;
  // The limit leaves room for each extent to come back in up to four pieces, and for an empty
  // model it is still 16. An answer below it must match exactly; one that reaches it is held only
  // to the looser prefix rule in Matches.
  ASSERT_EQ(tree.Lookup(0, kMax, static_cast<int>(4 * model.size() + 16), &got, &ok), TSK_OK);
  ASSERT_TRUE(ok) << "a record's payload came back wrong";
  ASSERT_TRUE(Matches(got, static_cast<int>(4 * model.size() + 16), model.Lookup(0, kMax)));
  ASSERT_EQ(store.Outstanding(), 0);
}

TEST_P(VxtModelTest, AgreesWithTheModel) {
  const Case& c = GetParam();
  const uint64_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KOLM_VXT_SEED=" + std::to_string(seed) +
               " repeats this run)");
  std::mt19937_64 rng(seed);
  VxtTestStore store(c.shift, 1 << 20);
  // Taken before the tree exists, so that the comparison at the end shows whether deleting the
  // tree and its clones gave back every page.
  const size_t free_pages = store.FreePages();
  Tracked live{std::make_unique<VxtTestTree>(&store, 8, 24, c.fanout_limit), {}};
  VxtTestTree& tree = *live.tree;
  ASSERT_EQ(tree.init_status, TSK_OK);
  ASSERT_EQ(tree.Create(), TSK_OK);
  std::vector<Tracked> clones;
  // What a value can hold beyond the fixed record. The draw below uses max_m + 1 as its modulus,
  // so a completely filled value occurs too.
  const int max_m = tree.cfg.max_value_size - tree.rcrd_size();
  uint64_t removed_total = 0;
  // Gives 1 to 48 keys in fifteen of sixteen draws and 1 to `longest` in the other, so most
  // operations stay local while some span many extents.
  auto length = [&](uint64_t longest) { return 1 + rng() % (rng() % 16 == 0 ? longest : 48); };

  for (long op = 1; op <= c.ops; op++) {
    const int kind = rng() % 100;
    if (kind < 45) {
      VxtExt e;
      e.start = rng() % c.space;
      // Clipped so that no extent passes the end of the key space. As e.start is at most space -
      // 1, the length stays at least 1.
      e.len = std::min<uint64_t>(length(4096), c.space - e.start);
      e.base = rng();
      e.m = static_cast<uint16_t>(rng() % (max_m + 1));
      e.seed = static_cast<uint16_t>(rng());
      uint64_t replaced = 0;
      ASSERT_EQ(tree.Insert(e, &replaced), TSK_OK) << "op " << op;
      // The model is changed after the tree and returns how many units the new extent displaced.
      // The engine's own count must agree, and the sum feeds the release check below.
      const uint64_t want = live.model.Insert(e);
      ASSERT_EQ(replaced, want) << "op " << op << ": insert " << e.start << "+" << e.len;
      removed_total += want;
    } else if (kind < 70) {
      uint64_t f = rng() % c.space;
      // The range includes both ends, hence the -1: a length of 1 removes just key f. The end may
      // lie past the key space, where there is nothing to remove.
      uint64_t t = f + length(4096) - 1;
      // Both rare cases are drawn only for removals, a quarter of the operations. In a million
      // operations that is about twelve wide ranges and about one removal of everything, after
      // which the tree grows again from empty.
      if (rng() % 20000 == 0) {
        t = f + rng() % c.space;
      }
      if (rng() % 200000 == 0) {
        f = 0;
        t = kMax;
      }
      uint64_t removed = 0;
      ASSERT_EQ(tree.Remove(f, t, &removed), TSK_OK) << "op " << op;
      const uint64_t want = live.model.Remove(f, t);
      ASSERT_EQ(removed, want) << "op " << op << ": remove " << f << "-" << t;
      removed_total += want;
    } else {
      const uint64_t f = rng() % c.space;
      const uint64_t t = f + length(8192) - 1;
      // Small limits make many lookups stop early, which exercises the cut-short branch of
      // Matches.
      const int max = 1 + rng() % 64;
      std::vector<VxtExt> got;
      bool ok = true;
      ASSERT_EQ(tree.Lookup(f, t, max, &got, &ok), TSK_OK) << "op " << op;
      ASSERT_TRUE(ok) << "op " << op << ": a record's payload came back wrong";
      ASSERT_TRUE(Matches(got, max, live.model.Lookup(f, t)))
          << "op " << op << ": lookup " << f << "-" << t << " max " << max;
    }
    // Every operation must give back the holds it took on pages, so a leaked one is caught at the
    // operation that leaked it.
    ASSERT_EQ(store.Outstanding(), 0) << "op " << op;
    // The call to front() is evaluated only when the assertion fails, and then the list has an
    // entry.
    ASSERT_TRUE(store.errors.empty()) << "op " << op << ": " << store.errors.front();
    // A unit that a clone still shares is not released when the live tree drops it, so the totals
    // agree only without clones. Once the first clone is made the list never becomes empty again,
    // and this check stays off for the rest of the run.
    if (clones.empty()) {
      // Every unit that left the tree was released once.
      ASSERT_EQ(store.released_units, removed_total) << "op " << op;
    }
    if (op % 1000 == 0) {
      // The validator runs the health check on every node.
      ASSERT_EQ(tree.Validate(), TSK_OK) << "op " << op;
      for (Tracked& t : clones) {
        ASSERT_EQ(t.tree->Validate(), TSK_OK) << "op " << op;
      }
    }
    if (op % 10000 == 0) {
      ASSERT_NO_FATAL_FAILURE(ExpectSame(tree, live.model, store)) << "op " << op;
      for (Tracked& t : clones) {
        ASSERT_NO_FATAL_FAILURE(ExpectSame(*t.tree, t.model, store)) << "op " << op;
      }
    }
    if (c.clone_every > 0 && op % c.clone_every == 0) {
      // At most three clones live at a time. The oldest is deleted while the live tree and the
      // newer clones go on, and the later comparisons show whether that took away anything they
      // still use.
      if (clones.size() == 3) {
        ASSERT_EQ(clones.front().tree->Delete(), TSK_OK);
        clones.erase(clones.begin());
      }
      // The model is copied here and the tree cloned on the next line, with no operation in
      // between, so both describe the same moment.
      Tracked t{std::make_unique<VxtTestTree>(&store, 8, 24, c.fanout_limit), live.model};
      ASSERT_EQ(t.tree->CloneFrom(tree), TSK_OK);
      clones.push_back(std::move(t));
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectSame(tree, live.model, store));
  Oc_vxt_stats st;
  ASSERT_EQ(tree.Stats(&st), TSK_OK);
  EXPECT_GE(st.depth, 3u);  // the run reached the repairs of more than one index level
  // The live tree goes first; the clones must still read as their models afterwards, which fails
  // if the deletion frees a page they share.
  ASSERT_EQ(tree.Delete(), TSK_OK);
  for (Tracked& t : clones) {
    ASSERT_NO_FATAL_FAILURE(ExpectSame(*t.tree, t.model, store));
    ASSERT_EQ(t.tree->Delete(), TSK_OK);
  }
  EXPECT_EQ(store.FreePages(), free_pages);
  EXPECT_TRUE(store.errors.empty());
}

// The clone case makes ten clones in a plain run, at operations 10000 to 100000. A sanitized run
// has 10000 operations and makes a single clone at the last one, which is then checked only after
// the loop.
INSTANTIATE_TEST_SUITE_P(
    Trees, VxtModelTest,
    ::testing::Values(Case{"KiBNodes", 10, 0, uint64_t{1} << 22, kOps, 0},
                      Case{"SmallFanout", 10, 10, uint64_t{1} << 16, kOps / 4, 0},
                      Case{"LargeNodesWithClones", 13, 0, uint64_t{1} << 20, kOps / 10, 10000}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---- Deep trees ----

struct DeepCase {
  const char* name;
  int fanout_limit;
  int root_fanout_limit;  // -1: the fanout limit
  int height;             // the load goes on until the tree is this deep
};

class VxtDeepTreeTest : public ::testing::TestWithParam<DeepCase> {};

// Random extents start below this bound and are clipped to it, so keys from here upwards are free
// for an extent that must not meet a loaded one.
constexpr uint64_t kDeepSpace = uint64_t{1} << 24;

// Every entry from the first one whose key is at or after `from`, in the
// order the cursor steps through them.
::testing::AssertionResult CursorWalk(VxtTestTree& tree, uint64_t from, std::vector<VxtExt>* out) {
  out->clear();
  VxtTestCtx ctx = tree.Ctx();
  auto key = tree.Key(from);
  Oc_vxt_cursor* cu = nullptr;
  TSK_ReturnStatus s =
      init_vxt_tree_cursor(&ctx.wu, &tree.state, tree.state.root_block, key.data(), &cu);
  if (s != TSK_OK) {
    return ::testing::AssertionFailure()
           << "cursor from " << from << ": " << TSK_ReturnStatusToString(s);
  }
  bool good = true;
  // A null key ends the walk both at the end of the tree and on an error; only the cursor's status
  // tells them apart. It is read below before the cursor is given up.
  for (const Oc_vxt_key* k; (k = oc_vxt_cursor_key(cu)) != nullptr; oc_vxt_next_key(cu)) {
    VxtExt e;
    // Decode stands to the left of && so that it still fills `e` for every entry after an earlier
    // one came back wrong.
    good = VxtTestTree::Decode(k, oc_vxt_cursor_rcrd(cu), &e) && good;
    out->push_back(e);
  }
  s = cu->status;
  exit_vxt_tree_cursor(cu);
  if (s != TSK_OK) {
    return ::testing::AssertionFailure()
           << "cursor from " << from << " stopped: " << TSK_ReturnStatusToString(s);
  }
  if (!good) {
    return ::testing::AssertionFailure() << "a record's payload came back wrong";
  }
  return ::testing::AssertionSuccess();
}

TSK_ReturnStatus LookupReverse(VxtTestTree& tree, uint64_t from, uint64_t to, int max,
                               std::vector<VxtExt>* out) {
  VxtTestCtx ctx = tree.Ctx();
  auto f = tree.Key(from);
  auto t = tree.Key(to);
  const size_t stride = tree.cfg.max_value_size;
  // Keys and records come back in two flat arrays with a slot for each of `max` entries: entry i
  // starts at i * key_size in one and at i * stride in the other. The entries are handed on in the
  // order returned, so a caller that wants ascending keys reverses them.
  std::vector<uint8_t> keys(size_t(max) * tree.cfg.key_size);
  std::vector<uint8_t> rcrds(size_t(max) * stride);
  int count = 0;
  TSK_ReturnStatus s = oc_vxt_lookup_range_reverse_b(&ctx.wu, &tree.state, f.data(), t.data(), max,
                                                     keys.data(), rcrds.data(), stride, &count);
  out->clear();
  for (int i = 0; i < count; i++) {
    VxtExt e;
    VxtTestTree::Decode(keys.data() + size_t(i) * tree.cfg.key_size, rcrds.data() + i * stride, &e);
    out->push_back(e);
  }
  return s;
}

// (kind, key) of every report of the differ of `a` against `b`.
std::vector<std::pair<int, uint64_t>> Differ(VxtTestTree& a, VxtTestTree& b) {
  std::vector<std::pair<int, uint64_t>> out;
  VxtTestCtx ca = a.Ctx();
  VxtTestCtx cb = b.Ctx();
  auto zero = a.Key(0);
  Oc_vxt_cursor* c1 = nullptr;
  Oc_vxt_cursor* c2 = nullptr;
  // EXPECT is used because ASSERT needs a function returning void. A failure does not stop the
  // function, hence the null checks before the differ runs.
  EXPECT_EQ(init_vxt_tree_cursor(&ca.wu, &a.state, a.state.root_block, zero.data(), &c1), TSK_OK);
  EXPECT_EQ(init_vxt_tree_cursor(&cb.wu, &b.state, b.state.root_block, zero.data(), &c2), TSK_OK);
  if (c1 != nullptr && c2 != nullptr) {
    // The lambda captures nothing so that it can serve as a plain function pointer; the output
    // vector reaches it through `arg`.
    auto report = [](void* arg, Oc_vxt_cursor*, Oc_vxt_cursor*, const Oc_vxt_diff_report* r) {
      // An entry found on one side only has a key on that side alone, so the second key stands in
      // when the first is null.
      const void* key = r->key1 != nullptr ? r->key1 : r->key2;
      static_cast<std::vector<std::pair<int, uint64_t>>*>(arg)->emplace_back(r->kind,
                                                                             vxt_test::K(key));
    };
    Oc_vxt_differ d{c1, c2, &out, report, INT_MAX, 0};
    EXPECT_EQ(oc_vxt_tree_differ(&d), TSK_OK);
  }
  exit_vxt_tree_cursor(c1);
  exit_vxt_tree_cursor(c2);
  return out;
}

// The tree holds what the model holds, read by a cursor from the first key
// and from random keys, and by random range lookups in both directions.
void ExpectSameEveryWay(VxtTestTree& tree, const Model& model, VxtTestStore& store,
                        std::mt19937_64& rng) {
  ASSERT_EQ(tree.Validate(), TSK_OK);
  std::vector<VxtExt> all;
  ASSERT_TRUE(CursorWalk(tree, 0, &all));
  ASSERT_TRUE(Matches(all, INT_MAX, model.Lookup(0, kMax))) << "cursor walk";
  for (size_t i = 1; i < all.size(); i++) {
    ASSERT_LT(all[i - 1].end(), all[i].start) << "cursor walk out of order at " << i;
  }
  for (int n = 0; n < 8; n++) {
    const uint64_t from = rng() % kDeepSpace;
    std::vector<VxtExt> got;
    ASSERT_TRUE(CursorWalk(tree, from, &got));
    // The full walk, already checked against the model, is the reference. An extent that begins
    // before `from` is left out even if it covers it: with 10+5 and 30+5, a cursor from 12 must
    // start at 30. The four-iterator std::equal also compares lengths, so a walk that stops early
    // fails.
    const auto first =
        std::find_if(all.begin(), all.end(), [&](const VxtExt& e) { return e.start >= from; });
    ASSERT_TRUE(std::equal(got.begin(), got.end(), first, all.end())) << "cursor from " << from;
  }
  ASSERT_NO_FATAL_FAILURE(ExpectSame(tree, model, store));
  for (int n = 0; n < 16; n++) {
    const uint64_t f = rng() % kDeepSpace;
    const uint64_t t = f + rng() % (kDeepSpace / 16);
    const int max = 1 + rng() % 64;
    std::vector<VxtExt> got;
    ASSERT_EQ(tree.Lookup(f, t, max, &got), TSK_OK);
    ASSERT_TRUE(Matches(got, max, model.Lookup(f, t))) << "lookup " << f << "-" << t;
    const std::vector<VxtExt> want = model.Lookup(f, t);
    // The reverse lookup gets room for the whole answer. Matches tolerates a cut only in the last
    // extent, whereas a reverse lookup that stopped early would lack the lowest keys, which come
    // first after the std::reverse.
    const int all_of_it = static_cast<int>(4 * want.size() + 16);
    ASSERT_EQ(LookupReverse(tree, f, t, all_of_it, &got), TSK_OK);
    std::reverse(got.begin(), got.end());
    ASSERT_TRUE(Matches(got, all_of_it, want)) << "reverse lookup " << f << "-" << t;
  }
  ASSERT_EQ(store.Outstanding(), 0);
  ASSERT_TRUE(store.errors.empty()) << store.errors.front();
}

VxtExt RandomExtent(std::mt19937_64& rng) {
  VxtExt e;
  e.start = rng() % kDeepSpace;
  // Mostly 1 to 16 keys, and up to 4096 in one draw of 32, clipped to the key space: a start at
  // kDeepSpace - 1 always gives length 1.
  e.len = std::min<uint64_t>(1 + rng() % (rng() % 32 == 0 ? 4096 : 16), kDeepSpace - e.start);
  e.base = rng();
  e.seed = static_cast<uint16_t>(rng());
  return e;
}

TEST_P(VxtDeepTreeTest, EveryWalkHandlesTheDepthInsertsBuild) {
  const DeepCase& c = GetParam();
  const uint64_t seed = Seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KOLM_VXT_SEED=" + std::to_string(seed) +
               " repeats this run)");
  std::mt19937_64 rng(seed);
  VxtTestStore store(10, 1 << 18);
  const size_t free_pages = store.FreePages();
  VxtTestTree tree(&store, 8, 24, c.fanout_limit, c.root_fanout_limit);
  ASSERT_EQ(tree.init_status, TSK_OK);
  ASSERT_EQ(tree.Create(), TSK_OK);
  Model model;

  // Load until the tree is deep, the health of every node checked now and then.
  for (long op = 1; tree.state.height < c.height; op++) {
    // Bounds the loop, which otherwise ends only when the tree reaches its height.
    ASSERT_LT(op, 1000000) << "the tree stays " << int{tree.state.height} << " deep";
    const VxtExt e = RandomExtent(rng);
    uint64_t replaced = 0;
    ASSERT_EQ(tree.Insert(e, &replaced), TSK_OK) << "insert " << op;
    // The model is updated inside the assertion, so removing this check would leave the model
    // behind the tree. The same holds for the checks on `replaced` and `removed` further down.
    ASSERT_EQ(replaced, model.Insert(e)) << "insert " << op << ": " << e.start << "+" << e.len;
    if (op % 1000 == 0) {
      ASSERT_EQ(tree.Validate(), TSK_OK) << "insert " << op;
    }
  }
  Oc_vxt_stats st;
  ASSERT_EQ(tree.Stats(&st), TSK_OK);
  ASSERT_EQ(st.depth, uint32_t(c.height));
  ASSERT_NO_FATAL_FAILURE(ExpectSameEveryWay(tree, model, store, rng));

  // A clone shares everything below its root: the differ finds nothing, then
  // exactly the one extent put into the clone.
  VxtTestTree clone(&store, 8, 24, c.fanout_limit, c.root_fanout_limit);
  ASSERT_EQ(clone.CloneFrom(tree), TSK_OK);
  ASSERT_EQ(clone.state.height, tree.state.height);
  Model clone_model = model;
  EXPECT_TRUE(Differ(tree, clone).empty());
  VxtExt fresh = RandomExtent(rng);
  // Loaded extents end at or before kDeepSpace, so this start leaves a gap of at least seven keys.
  // The insert replaces nothing and joins nothing, and exactly one difference is expected, on the
  // clone's side because it is the second argument.
  fresh.start = kDeepSpace + 7;
  ASSERT_EQ(clone.Insert(fresh), TSK_OK);
  clone_model.Insert(fresh);
  const std::vector<std::pair<int, uint64_t>> one{{OC_VXT_DIFF_ONLY_SECOND, fresh.start}};
  EXPECT_EQ(Differ(tree, clone), one);

  // Both trees change apart; each still reads as its own model.
  for (int op = 1; op <= 2000; op++) {
    const bool in_clone = rng() % 4 == 0;
    VxtTestTree& t = in_clone ? clone : tree;
    Model& m = in_clone ? clone_model : model;
    if (rng() % 3 != 0) {
      const VxtExt e = RandomExtent(rng);
      uint64_t replaced = 0;
      ASSERT_EQ(t.Insert(e, &replaced), TSK_OK) << "change " << op;
      ASSERT_EQ(replaced, m.Insert(e)) << "change " << op;
    } else {
      const uint64_t f = rng() % kDeepSpace;
      // The range may pass kDeepSpace and reach the clone's extra extent; the clone's model takes
      // the same removal.
      const uint64_t to = f + rng() % 4096;
      uint64_t removed = 0;
      ASSERT_EQ(t.Remove(f, to, &removed), TSK_OK) << "change " << op;
      ASSERT_EQ(removed, m.Remove(f, to)) << "change " << op << ": remove " << f << "-" << to;
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectSameEveryWay(tree, model, store, rng));
  ASSERT_NO_FATAL_FAILURE(ExpectSameEveryWay(clone, clone_model, store, rng));

  // Removal empties the tree step by step, the repairs running on every
  // level, until it is a root leaf again; the clone keeps what it had.
  for (long op = 1; model.size() > 0; op++) {
    ASSERT_LT(op, 1000000) << model.size() << " extents left";
    // A few extents a removal on average, now and then a long run of them.
    const uint64_t span = 8 * (kDeepSpace / (model.size() + 1));
    const uint64_t mid = rng() % kDeepSpace;
    const uint64_t half = (rng() % 64 == 0 ? kDeepSpace / 32 : rng() % span) / 2;
    // Subtracting the smaller of the two stops at key 0 instead of wrapping around: mid 100 and
    // half 300 give f = 0.
    const uint64_t f = mid - std::min(mid, half);
    const uint64_t to = mid + half;
    uint64_t removed = 0;
    ASSERT_EQ(tree.Remove(f, to, &removed), TSK_OK) << "remove " << op;
    ASSERT_EQ(removed, model.Remove(f, to)) << "remove " << op << ": " << f << "-" << to;
    if (op % 500 == 0) {
      // The check draws from the same generator as the removals, so changing how often it runs
      // changes every later removal for a given seed.
      ASSERT_NO_FATAL_FAILURE(ExpectSameEveryWay(tree, model, store, rng)) << "remove " << op;
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectSameEveryWay(tree, model, store, rng));
  // Removing everything must also take away the index levels, leaving a single leaf as the root.
  EXPECT_EQ(tree.state.height, 1);
  ASSERT_NO_FATAL_FAILURE(ExpectSameEveryWay(clone, clone_model, store, rng));

  ASSERT_EQ(clone.Delete(), TSK_OK);
  ASSERT_EQ(tree.Delete(), TSK_OK);
  EXPECT_EQ(store.FreePages(), free_pages);
  EXPECT_EQ(store.Outstanding(), 0);
  EXPECT_TRUE(store.errors.empty());
}

// Five entries a node is the least the configuration accepts.
INSTANTIATE_TEST_SUITE_P(Trees, VxtDeepTreeTest,
                         ::testing::Values(DeepCase{"Fanout5", 5, -1, 10},
                                           DeepCase{"Fanout6Root5", 6, 5, 9},
                                           DeepCase{"Fanout8", 8, -1, 8}),
                         [](const ::testing::TestParamInfo<DeepCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(VxtDeepTree, FiveIsTheSmallestFanout) {
  VxtTestStore store(10, 16);
  LogCapture log;
  EXPECT_EQ(VxtTestTree(&store, 8, 24, 4).init_status, TSK_BAD_PARAM);
  EXPECT_EQ(VxtTestTree(&store, 8, 24, 5).init_status, TSK_OK);
}

// The flags byte numbers levels up to kOcVxtMaxLevels - 1: an insert that
// would split a root at that level is refused and leaves every page as it was.
TEST(VxtDeepTree, ARootAtTheLastLevelIsNotSplit) {
  VxtTestStore store(10, 4096);
  VxtTestTree tree(&store, 8, 24, 5);
  ASSERT_EQ(tree.Create(), TSK_OK);
  Model model;
  // Looks the root up afresh on each call, because inserts can change which block is the root.
  auto root = [&] { return store.Page(tree.state.root_block)->data.data(); };
  // Loads until the root is an index node with as many entries as it may hold, so that one more
  // split below it has to split the root as well. Extents of 5 keys at every tenth key leave gaps
  // between them.
  for (uint64_t n = 0; oc_vxt_pg_is_leaf(root()) || oc_vxt_pg_used(root()) < tree.cfg.root_fanout;
       n++) {
    VxtExt e;
    e.start = 10 * n;
    e.len = 5;
    e.base = n;
    ASSERT_EQ(tree.Insert(e), TSK_OK);
    model.Insert(e);
  }
  const uint8_t flags = root()[kOcVxtFlagsOff];
  // Only the level number in the root's flags is raised; the tree keeps its few real levels. This
  // reaches the limit without loading a tree of that depth.
  root()[kOcVxtFlagsOff] =
      static_cast<uint8_t>(kOcVxtFlagRoot | (kOcVxtMaxLevels - 1) << kOcVxtLevelShift);
  // Taken after the flags were changed, so the comparison below expects the altered byte too.
  // Blocks are numbered from 1, so block b is entry b - 1, and each page's bytes are copied along
  // with its reference count.
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> before;
  for (uint64_t b = 1; store.Page(b) != nullptr; b++) {
    before.emplace_back(store.Refs(b), store.Page(b)->data);
  }
  const uint8_t height = tree.state.height;
  VxtExt e;
  // Keys 5 to 7 lie in the gap between the extents 0+5 and 10+5, so the insert overlaps nothing
  // and needs an entry of its own in a leaf.
  e.start = 5;
  e.len = 3;
  {
    LogCapture log;
    EXPECT_EQ(tree.Insert(e), TSK_LIMIT_EXCEEDED);
    EXPECT_TRUE(LogCapture::Contains("the last a node can number"));
  }
  EXPECT_EQ(tree.state.height, height);
  for (uint64_t b = 1; store.Page(b) != nullptr; b++) {
    ASSERT_EQ(store.Refs(b), before[b - 1].first) << "block " << b;
    ASSERT_TRUE(store.Page(b)->data == before[b - 1].second) << "block " << b;
  }
  EXPECT_EQ(store.Outstanding(), 0);
  // The true level must be back before the validator and the lookups run. The same insert then
  // succeeds and adds a level, which shows that the level number alone caused the refusal.
  root()[kOcVxtFlagsOff] = flags;
  ASSERT_EQ(tree.Validate(), TSK_OK);
  ASSERT_NO_FATAL_FAILURE(ExpectSame(tree, model, store));
  ASSERT_EQ(tree.Insert(e), TSK_OK);
  model.Insert(e);
  EXPECT_EQ(tree.state.height, height + 1);
  ASSERT_NO_FATAL_FAILURE(ExpectSame(tree, model, store));
}

}  // namespace
