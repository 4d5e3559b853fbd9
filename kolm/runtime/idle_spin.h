// How long a fiber manager out of work polls before its thread sleeps.
//
// It polls for the base time. A short idle gap that outlasted that poll (the thread slept,
// then work came) lengthens the poll to twice the gap, up to kMaxFactor times the base: a
// steady exchange of requests and replies whose replies come back a little after the base,
// such as one relayed to another host, would otherwise pay a thread wake-up per reply. A
// gap longer than the longest poll puts it back to the base, and gaps well inside the poll
// shorten it step by step, so that a manager polls long only while its work keeps coming
// back soon.
#pragma once

#include <algorithm>
#include <cstdint>

class KOLMIdleSpin {
 public:
  static constexpr uint64_t kMaxFactor = 4;

  // The poll's length now, for `baseNs` (0: no poll at all).
  uint64_t LimitNs(uint64_t baseNs) const {
    return std::clamp(extendedNs_, baseNs, baseNs * kMaxFactor);
  }
  // An idle gap of `gapNs` ended by work; `slept`: the poll had run out and the thread slept.
  void GapEnded(uint64_t gapNs, uint64_t baseNs, bool slept) {
    const uint64_t maxNs = baseNs * kMaxFactor;
    if (slept) {
      extendedNs_ = gapNs > maxNs ? baseNs : std::min(maxNs, std::max(extendedNs_, 2 * gapNs));
    } else if (gapNs * 4 < extendedNs_) {
      extendedNs_ -= extendedNs_ / 8;
    }
  }

 private:
  uint64_t extendedNs_ = 0;
};
