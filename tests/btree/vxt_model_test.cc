// Model test of the tree engine: random insert-range, remove-range and lookup
// operations on extents of variable-size records, checked against a plain
// std::map of intervals. The seed is printed on failure; KOLM_VXT_SEED sets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kolm/btree/vxt.h"
#include "tests/btree/vxt_test_store.h"

#if defined(__SANITIZE_ADDRESS__)
#define KOLM_VXT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOLM_VXT_SANITIZED 1
#endif
#endif
#ifndef KOLM_VXT_SANITIZED
#define KOLM_VXT_SANITIZED 0
#endif

namespace {

constexpr long kOps = KOLM_VXT_SANITIZED ? 100000 : 1000000;
constexpr uint64_t kMax = ~uint64_t{0};

uint64_t Seed() {
  const char* s = getenv("KOLM_VXT_SEED");
  return s != nullptr ? strtoull(s, nullptr, 0) : 20240611;
}

using Model = VxtExtentModel;

// The engine returned `got` (at most `max` pieces) for a range whose model
// answer is `want`: the same extents, one extent perhaps in pieces, the last
// one perhaps cut short by the maximum.
::testing::AssertionResult Matches(const std::vector<VxtExt>& got, int max,
                                   const std::vector<VxtExt>& want) {
  const std::vector<VxtExt> e = VxtCoalesce(got);
  bool ok;
  if (static_cast<int>(got.size()) < max) {
    ok = e == want;
  } else {
    ok = !e.empty() && e.size() <= want.size() && std::equal(e.begin(), e.end() - 1, want.begin());
    if (ok) {
      const VxtExt& a = e.back();
      const VxtExt& b = want[e.size() - 1];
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
  std::unique_ptr<VxtTestTree> tree;
  Model model;
};

void ExpectSame(VxtTestTree& tree, const Model& model, VxtTestStore& store) {
  std::vector<VxtExt> got;
  bool ok = true;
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
  const size_t free_pages = store.FreePages();
  Tracked live{std::make_unique<VxtTestTree>(&store, 8, 24, c.fanout_limit), {}};
  VxtTestTree& tree = *live.tree;
  ASSERT_EQ(tree.init_status, TSK_OK);
  ASSERT_EQ(tree.Create(), TSK_OK);
  std::vector<Tracked> clones;
  const int max_m = tree.cfg.max_value_size - tree.rcrd_size();
  uint64_t removed_total = 0;
  auto length = [&](uint64_t longest) { return 1 + rng() % (rng() % 16 == 0 ? longest : 48); };

  for (long op = 1; op <= c.ops; op++) {
    const int kind = rng() % 100;
    if (kind < 45) {
      VxtExt e;
      e.start = rng() % c.space;
      e.len = std::min<uint64_t>(length(4096), c.space - e.start);
      e.base = rng();
      e.m = static_cast<uint16_t>(rng() % (max_m + 1));
      e.seed = static_cast<uint16_t>(rng());
      uint64_t replaced = 0;
      ASSERT_EQ(tree.Insert(e, &replaced), TSK_OK) << "op " << op;
      const uint64_t want = live.model.Insert(e);
      ASSERT_EQ(replaced, want) << "op " << op << ": insert " << e.start << "+" << e.len;
      removed_total += want;
    } else if (kind < 70) {
      uint64_t f = rng() % c.space;
      uint64_t t = f + length(4096) - 1;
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
      const int max = 1 + rng() % 64;
      std::vector<VxtExt> got;
      bool ok = true;
      ASSERT_EQ(tree.Lookup(f, t, max, &got, &ok), TSK_OK) << "op " << op;
      ASSERT_TRUE(ok) << "op " << op << ": a record's payload came back wrong";
      ASSERT_TRUE(Matches(got, max, live.model.Lookup(f, t)))
          << "op " << op << ": lookup " << f << "-" << t << " max " << max;
    }
    ASSERT_EQ(store.Outstanding(), 0) << "op " << op;
    ASSERT_TRUE(store.errors.empty()) << "op " << op << ": " << store.errors.front();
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
      if (clones.size() == 3) {
        ASSERT_EQ(clones.front().tree->Delete(), TSK_OK);
        clones.erase(clones.begin());
      }
      Tracked t{std::make_unique<VxtTestTree>(&store, 8, 24, c.fanout_limit), live.model};
      ASSERT_EQ(t.tree->CloneFrom(tree), TSK_OK);
      clones.push_back(std::move(t));
    }
  }
  ASSERT_NO_FATAL_FAILURE(ExpectSame(tree, live.model, store));
  Oc_vxt_stats st;
  ASSERT_EQ(tree.Stats(&st), TSK_OK);
  EXPECT_GE(st.depth, 3u);  // the run reached the repairs of more than one index level
  ASSERT_EQ(tree.Delete(), TSK_OK);
  for (Tracked& t : clones) {
    ASSERT_NO_FATAL_FAILURE(ExpectSame(*t.tree, t.model, store));
    ASSERT_EQ(t.tree->Delete(), TSK_OK);
  }
  EXPECT_EQ(store.FreePages(), free_pages);
  EXPECT_TRUE(store.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Trees, VxtModelTest,
    ::testing::Values(Case{"KiBNodes", 10, 0, uint64_t{1} << 22, kOps, 0},
                      Case{"SmallFanout", 10, 10, uint64_t{1} << 16, kOps / 4, 0},
                      Case{"LargeNodesWithClones", 13, 0, uint64_t{1} << 20, kOps / 10, 10000}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
