// RangeLock: byte ranges of one object held shared or exclusive by fibers and
// plain threads. Holds are not tied to a caller; there is no queue order
// among waiters (every release wakes them all to try again). Thread-safe.
#pragma once

#include <cstdint>
#include <set>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"

class RangeLockTest;

class RangeLock {
 public:
  // One piece of the held ranges: [offset, offset + length), length >= 1.
  struct DisjointRange {
    static constexpr uint32_t kExclusive = 1;
    static constexpr uint32_t kOneShared = 2;  // shared holders count from bit 1

    uint64_t offset;
    uint32_t length;
    // Bit 0: exclusive; bits 1..31: shared holders. Not part of the order, so
    // it may change in place.
    mutable uint32_t state;

    uint64_t End() const { return offset + length; }
    bool IsExclusive() const { return (state & kExclusive) != 0; }
    uint32_t SharedHolders() const { return state >> 1; }
  };

  RangeLock();
  ~RangeLock();
  RangeLock(const RangeLock&) = delete;
  RangeLock& operator=(const RangeLock&) = delete;

  // Each returns TSK_BAD_PARAM, changing nothing, for a zero length or a
  // range whose end does not fit in 64 bits; else TSK_OK once done.
  // Acquiring a range the caller holds exclusively waits for ever.
  TSK_ReturnStatus AcquireExclusive(uint64_t offset, uint32_t length);
  TSK_ReturnStatus AcquireShared(uint64_t offset, uint32_t length);
  // REQUIRES: the same offset and length as acquired.
  TSK_ReturnStatus Release(uint64_t offset, uint32_t length);

  // One attempt to add a shared holder of `range` (its state ignored).
  // False, changing nothing, when an exclusive piece overlaps it or the range
  // is invalid.
  // REQUIRES: mutex_ held.
  bool TryInsertSharedRange(DisjointRange range);

  void Exit() {}

  static bool IsValidRange(uint64_t offset, uint32_t length) {
    return length != 0 && length <= UINT64_MAX - offset;
  }

 private:
  friend class RangeLockTest;

  // Pieces never overlap, so "ends at or before the other's start" orders
  // them; a range that overlaps pieces is equivalent to each of them.
  struct Before {
    bool operator()(const DisjointRange& a, const DisjointRange& b) const {
      return a.End() <= b.offset;
    }
  };
  using RangeSet = std::set<DisjointRange, Before>;

  // The first piece that ends after `offset`.
  RangeSet::iterator FirstEndingAfter(uint64_t offset) {
    return ranges_.lower_bound(DisjointRange{offset, 1, 0});
  }

  KOLMMutex mutex_;
  KOLMCond cond_;  // waiters for a conflicting range
  RangeSet ranges_;
};
