// How long a group-commit leader that is alone waits for a follower that has not begun yet.
//
// A transaction that comes while a group is being committed, a little after that group took
// its transactions, waits for the group's sync and then pays a sync of its own: the two
// halves of one client write, each its own request, do this on every write. Such a late
// arrival sets the wait to half again its lateness (the longest seen while they keep coming,
// up to kMaxNs, well inside one record sync); a wait that nobody joined halves it, so a lone
// stream of commits soon waits for nothing.
#pragma once

#include <algorithm>
#include <cstdint>

namespace KOLMLogical {

class FollowWait {
 public:
  static constexpr uint64_t kMaxNs = 120000;
  // Below this a halved wait ends.
  static constexpr uint64_t kMinNs = 2000;

  uint64_t Ns() const { return ns_; }
  // A transaction came `lateNs` after the group being committed took its transactions.
  void Missed(uint64_t lateNs) {
    if (lateNs <= kMaxNs) {
      ns_ = std::min(kMaxNs, std::max(ns_, lateNs + lateNs / 2));
    }
  }
  // A leader waited `Ns()` and nobody joined.
  void Unjoined() { ns_ = ns_ / 2 < kMinNs ? 0 : ns_ / 2; }

 private:
  uint64_t ns_ = 0;
};

}  // namespace KOLMLogical
