// The scheduler: least-loaded placement of connections and tasks, and the
// manager kept for the domain root when eight managers reserve it.
#include "kolm/manager/scheduler.h"

#include <gtest/gtest.h>

#include <vector>

#include "kolm/manager/controller.h"
#include "kolm/manager/manager.h"

namespace {

ZARNUUID U(uint64_t a, uint64_t b = 1) {
  ZARNUUID u;
  u.words[0] = a;
  u.words[1] = b;
  return u;
}

std::vector<uint32_t> Loads(Scheduler& s) {
  std::vector<uint32_t> conns, tasks;
  s.GetConnPerMgr(&conns);
  s.GetTasksPerMgr(&tasks);
  for (size_t i = 0; i < conns.size(); i++) {
    conns[i] += tasks[i];
  }
  return conns;
}

// Loads 3, 1, 1, 2 on four managers: the lowest index among the least loaded
// wins, and the next choice sees 3, 2, 1, 2.
TEST(SchedulerTest, LeastLoadedLowestIndexFirst) {
  KOLMManager manager;
  manager.params.reserveRootManager = true;
  Scheduler s;
  s.Init(&manager, 4);
  const ZARNUUID store = U(7);
  // Twelve selections fill the managers round by round: 3, 3, 3, 3.
  for (uint32_t i = 0; i < 12; i++) {
    EXPECT_EQ(s.SelectFiberManager(ZARNUUID(), store, i % 2 == 0), i % 4);
  }
  // Even selections were tasks: managers 0 and 2 hold tasks, 1 and 3
  // connections.
  s.ReleaseFiberManager(1, store, false);
  s.ReleaseFiberManager(1, store, false);
  s.ReleaseFiberManager(2, store, true);
  s.ReleaseFiberManager(2, store, true);
  s.ReleaseFiberManager(3, store, false);
  ASSERT_EQ(Loads(s), (std::vector<uint32_t>{3, 1, 1, 2}));
  EXPECT_EQ(s.SelectFiberManager(ZARNUUID(), store, false), 1u);
  EXPECT_EQ(Loads(s), (std::vector<uint32_t>{3, 2, 1, 2}));
  EXPECT_EQ(s.SelectFiberManager(ZARNUUID(), store, true), 2u);
  std::vector<uint32_t> conns;
  s.GetConnPerMgr(&conns);
  EXPECT_EQ(conns, (std::vector<uint32_t>{0, 2, 0, 2}));
}

// Who may land on manager 0.
TEST(SchedulerTest, ReservedManagerIsTheDomainRootsOnly) {
  const ZARNUUID root = U(1);
  const ZARNUUID other = U(2);
  struct Case {
    const char* name;
    uint32_t managers;
    bool reserve;
    ZARNUUID domainRoot;
    bool rootAlwaysOnZero;  // every fiber of `root` goes to 0
    bool othersOnZero;      // `other` may get 0 while it is idle
  };
  const Case cases[] = {
      {"eight reserving", 8, true, root, true, false},
      {"eight reserving, no domain root yet", 8, true, ZARNUUID(), false, false},
      {"eight not reserving", 8, false, root, false, true},
      {"four reserving", 4, true, root, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KOLMManager manager;
    manager.params.reserveRootManager = c.reserve;
    Scheduler s;
    s.Init(&manager, c.managers);
    // Manager 0 idle: the other store's first choice.
    const uint32_t first = s.SelectFiberManager(c.domainRoot, other, false);
    EXPECT_EQ(first == 0, c.othersOnZero);
    // Many fibers of both stores, connections and tasks.
    std::vector<uint32_t> rootPlaces, otherPlaces;
    for (int i = 0; i < 40; i++) {
      rootPlaces.push_back(s.SelectFiberManager(c.domainRoot, root, i % 3 == 0));
      otherPlaces.push_back(s.SelectFiberManager(c.domainRoot, other, i % 2 == 0));
    }
    bool rootAllZero = true;
    for (uint32_t m : rootPlaces) {
      rootAllZero = rootAllZero && m == 0;
    }
    EXPECT_EQ(rootAllZero, c.rootAlwaysOnZero);
    if (c.reserve && c.managers == 8) {
      for (uint32_t m : otherPlaces) {
        EXPECT_NE(m, 0u);
      }
      if (c.domainRoot.IsNone()) {
        EXPECT_EQ(Loads(s)[0], 0u);
      }
    }
  }
}

// The controller places with its own domain root.
TEST(SchedulerTest, ControllerForwardsWithItsDomainRoot) {
  KOLMManager manager;
  manager.params.reserveRootManager = true;
  KOLMController controller(&manager);
  controller.scheduler().Init(&manager, 8);
  const ZARNUUID root = U(5);
  // Before a domain root is known, nothing goes to manager 0.
  EXPECT_NE(controller.SelectFiberManager(root, false), 0u);
  controller.SetDomainRoot(root);
  for (bool task : {false, true, false}) {
    EXPECT_EQ(controller.SelectFiberManager(root, task), 0u);
  }
  EXPECT_NE(controller.SelectFiberManager(U(6), false), 0u);
  controller.ReleaseFiberManager(0, root, true);
  std::vector<uint32_t> tasks;
  controller.scheduler().GetTasksPerMgr(&tasks);
  EXPECT_EQ(tasks[0], 0u);
}

}  // namespace
