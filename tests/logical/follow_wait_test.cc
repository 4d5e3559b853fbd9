// The wait of a group-commit leader alone for a follower: what a sequence of late arrivals
// and unjoined waits leaves.
#include "kolm/logical/follow_wait.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using KOLMLogical::FollowWait;

// 'm' N: a transaction came N us late; 'u': a wait nobody joined.
struct Event {
  char kind;
  uint64_t us;
};

struct Case {
  std::string name;
  std::vector<Event> events;
  uint64_t waitUs;
};

TEST(FollowWaitTest, LateArrivalsSetItAndUnjoinedWaitsHalveIt) {
  const std::vector<Case> cases = {
      {"none yet", {}, 0},
      {"one late arrival, half again", {{'m', 40}}, 60},
      {"the longest of several", {{'m', 40}, {'m', 10}, {'m', 60}}, 90},
      {"capped", {{'m', 100}}, FollowWait::kMaxNs / 1000},
      {"too late to count", {{'m', 121}}, 0},
      {"too late leaves it", {{'m', 40}, {'m', 500}}, 60},
      {"halved by an unjoined wait", {{'m', 40}, {'u', 0}}, 30},
      {"a lone stream soon waits for nothing",
       {{'m', 40}, {'u', 0}, {'u', 0}, {'u', 0}, {'u', 0}, {'u', 0}},
       0},
      {"set again after it ended", {{'m', 4}, {'u', 0}, {'u', 0}, {'m', 20}}, 30},
      {"unjoined with none", {{'u', 0}}, 0},
  };
  for (const Case& c : cases) {
    FollowWait w;
    for (const Event& e : c.events) {
      if (e.kind == 'm') {
        w.Missed(e.us * 1000);
      } else {
        w.Unjoined();
      }
    }
    EXPECT_EQ(w.Ns(), c.waitUs * 1000) << c.name;
  }
}

}  // namespace
