// Inserts that descend with shared holds and upgrade only what they change,
// under contention: eight fibers of one manager share one tree, each writing
// its own key range and checking every answer against its own model, while
// the page store makes conflicting holds wait and gets yield at random. The
// optimistic runs must end with the same trees as the exclusive ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kolm/btree/vxt.h"
#include "tests/btree/vxt_test_store.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

constexpr int kFibers = 8;
constexpr uint64_t kRange = uint64_t{1} << 14;  // keys of one fiber
constexpr uint64_t kMax = ~uint64_t{0};

using RangeModel = VxtExtentModel;  // one fiber's extents

struct RunResult {
  int attempts;
  std::vector<VxtExt> contents;  // the whole tree at the end, coalesced
  int64_t insert_shared_gets = 0;
  int64_t waits = 0;
};

class VxtOptimisticTest : public FiberRuntimeTest {
 protected:
  // Each workload starts and stops its own runtime of one manager.
  void SetUp() override {}
  void TearDown() override {}

  // Runs the workload with `attempts` optimistic attempts; returns the final
  // contents through `run`.
  static void RunWorkload(RunResult* run, uint32_t shift, int fanout, long ops) {
    ASSERT_TRUE(KOLMFiber_Init(1, false, false, false));
    struct Stop {
      ~Stop() { KOLMFiber_Exit(); }
    } stop;
    VxtTestStore store(shift, 1 << 17);
    store.blocking = true;
    store.yield_one_in = 3;
    const size_t free_pages = store.FreePages();
    VxtTestTree tree(&store, 8, 24, fanout);
    ASSERT_EQ(tree.init_status, TSK_OK);
    tree.cfg.optimistic_attempts = static_cast<uint16_t>(run->attempts);
    ASSERT_EQ(tree.Create(), TSK_OK);
    const int max_m = std::min(tree.cfg.max_value_size - tree.rcrd_size(), 40);
    std::vector<RangeModel> models(kFibers);
    std::vector<std::string> failures(kFibers);

    RunOnMain([&] {
      std::vector<KOLMFiber*> fibers;
      for (int f = 0; f < kFibers; f++) {
        fibers.push_back(KOLMFiber_CreateOn(
            0,
            [&, f] {
              std::mt19937_64 rng(1000 + f);
              const uint64_t lo = f * kRange;
              RangeModel& model = models[f];
              std::string& failure = failures[f];
              auto length = [&] { return 1 + rng() % (rng() % 16 == 0 ? 512 : 40); };
              for (long op = 1; op <= ops && failure.empty(); op++) {
                const int kind = rng() % 100;
                const std::string at = "fiber " + std::to_string(f) + " op " + std::to_string(op);
                if (kind < 50) {
                  VxtExt e;
                  e.start = lo + rng() % kRange;
                  e.len = std::min<uint64_t>(length(), lo + kRange - e.start);
                  e.base = rng();
                  e.m = static_cast<uint16_t>(rng() % (max_m + 1));
                  e.seed = static_cast<uint16_t>(rng());
                  uint64_t replaced = 0;
                  const TSK_ReturnStatus s = tree.Insert(e, &replaced);
                  const uint64_t want = model.Insert(e);
                  if (s != TSK_OK || replaced != want) {
                    failure = at + ": insert status " + std::to_string(s) + " replaced " +
                              std::to_string(replaced) + " want " + std::to_string(want);
                  }
                } else if (kind < 70) {
                  const uint64_t from = lo + rng() % kRange;
                  const uint64_t to = std::min(from + length() * 2, lo + kRange - 1);
                  uint64_t removed = 0;
                  const TSK_ReturnStatus s = tree.Remove(from, to, &removed);
                  const uint64_t want = model.Remove(from, to);
                  if (s != TSK_OK || removed != want) {
                    failure = at + ": remove status " + std::to_string(s) + " removed " +
                              std::to_string(removed) + " want " + std::to_string(want);
                  }
                } else {
                  const uint64_t from = lo + rng() % kRange;
                  const uint64_t to = std::min(from + length() * 4, lo + kRange - 1);
                  std::vector<VxtExt> got;
                  bool ok = true;
                  const TSK_ReturnStatus s = tree.Lookup(from, to, 4096, &got, &ok);
                  if (s != TSK_OK || !ok || VxtCoalesce(got) != model.Lookup(from, to)) {
                    failure = at + ": lookup " + std::to_string(from) + "-" + std::to_string(to) +
                              " differs from the model";
                  }
                }
              }
            },
            "vxt-writer", false));
      }
      for (KOLMFiber* fb : fibers) {
        fb->Join();
      }
    });

    for (const std::string& f : failures) {
      EXPECT_TRUE(f.empty()) << f;
    }
    EXPECT_TRUE(store.errors.empty()) << store.errors.front();
    EXPECT_EQ(store.Outstanding(), 0);
    store.blocking = false;
    EXPECT_EQ(tree.Validate(), TSK_OK);
    std::vector<VxtExt> want;
    for (const RangeModel& m : models) {
      const std::vector<VxtExt> part = m.Lookup(0, kMax);
      want.insert(want.end(), part.begin(), part.end());
    }
    std::vector<VxtExt> got;
    bool ok = true;
    ASSERT_EQ(tree.Lookup(0, kMax, static_cast<int>(4 * want.size() + 16), &got, &ok), TSK_OK);
    EXPECT_TRUE(ok);
    run->contents = VxtCoalesce(got);
    EXPECT_EQ(run->contents, VxtCoalesce(want));
    Oc_vxt_stats st;
    ASSERT_EQ(tree.Stats(&st), TSK_OK);
    EXPECT_GE(st.depth, 3u);
    run->insert_shared_gets = store.insert_shared_gets;
    run->waits = store.waits;
    ASSERT_EQ(tree.Delete(), TSK_OK);
    EXPECT_EQ(store.FreePages(), free_pages);
  }
};

struct Shape {
  const char* name;
  uint32_t shift;
  int fanout;
  long ops;
};

TEST_F(VxtOptimisticTest, SharedDescentGivesTheTreesOfTheExclusiveOne) {
  const Shape shapes[] = {{"small fanout", 10, 10, 3000}, {"KiB nodes", 10, 0, 3000}};
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(sh.name);
    RunResult exclusive{0, {}};
    RunResult optimistic{3, {}};
    ASSERT_NO_FATAL_FAILURE(RunWorkload(&exclusive, sh.shift, sh.fanout, sh.ops));
    ASSERT_NO_FATAL_FAILURE(RunWorkload(&optimistic, sh.shift, sh.fanout, sh.ops));
    EXPECT_EQ(optimistic.contents, exclusive.contents);
    // The exclusive descent takes no shared hold for an insert; the
    // optimistic one does, and the fibers met on the same nodes.
    EXPECT_EQ(exclusive.insert_shared_gets, 0);
    EXPECT_GT(optimistic.insert_shared_gets, 0);
    EXPECT_GT(optimistic.waits, 0);
  }
}

}  // namespace
