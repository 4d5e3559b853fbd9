/*
 * Keeps the held ranges as an ordered list of non-overlapping pieces, each either exclusive or
 * carrying a count of shared holders. Acquiring waits on one condition variable until the request
 * fits, then records it; releasing removes or decrements the pieces and wakes the waiters. Shared
 * requests split pieces at their own borders, so a release must name the same offset and length as
 * its acquire.
 */
#include "kolm/runtime/range_lock.h"

using DisjointRange = RangeLock::DisjointRange;

RangeLock::RangeLock() : mutex_(0) { mutex_.SetName("RangeLock"); }

RangeLock::~RangeLock() = default;

TSK_ReturnStatus RangeLock::AcquireExclusive(uint64_t offset, uint32_t length) {
  if (!IsValidRange(offset, length)) {
    return TSK_BAD_PARAM;
  }
  const uint64_t end = offset + length;
  KOLMMutexGuard g(mutex_);
  for (;;) {
    auto it = FirstEndingAfter(offset);
    // The range is free when the first piece ending past offset starts at or beyond end; that
    // piece is also the insertion point that keeps the order.
    if (it == ranges_.end() || it->offset >= end) {
      ranges_.insert(it, DisjointRange{offset, length, DisjointRange::kExclusive});
      return TSK_OK;
    }
    cond_.Wait(&mutex_);
  }
}

TSK_ReturnStatus RangeLock::AcquireShared(uint64_t offset, uint32_t length) {
  if (!IsValidRange(offset, length)) {
    return TSK_BAD_PARAM;
  }
  KOLMMutexGuard g(mutex_);
  while (!TryInsertSharedRange(DisjointRange{offset, length, DisjointRange::kOneShared})) {
    cond_.Wait(&mutex_);
  }
  return TSK_OK;
}

// Takes no lock itself; AcquireShared calls it with mutex_ held. With [0,10) held once, a request
// for [4,14) leaves [0,4) at one holder, [4,10) at two and [10,14) at one.
bool RangeLock::TryInsertSharedRange(DisjointRange r) {
  if (!IsValidRange(r.offset, r.length)) {
    return false;
  }
  const uint64_t s = r.offset;
  const uint64_t e = r.End();
  auto first = FirstEndingAfter(s);
  // Looks for exclusive pieces before changing anything, so a refused request leaves the list
  // untouched for the retry.
  for (auto it = first; it != ranges_.end() && it->offset < e; ++it) {
    if (it->IsExclusive()) {
      return false;
    }
  }
  auto piece = [](uint64_t from, uint64_t to, uint32_t state) {
    return DisjointRange{from, static_cast<uint32_t>(to - from), state};
  };
  auto it = first;
  // Split the first overlapped piece at s, so that every piece from here on
  // starts inside r.
  if (it != ranges_.end() && it->offset < s) {
    const DisjointRange p = *it;
    it = ranges_.erase(it);
    ranges_.insert(it, piece(p.offset, s, p.state));
    it = ranges_.insert(it, piece(s, p.End(), p.state));
  }
  uint64_t pos = s;
  while (it != ranges_.end() && it->offset < e) {
    if (pos < it->offset) {
      ranges_.insert(it, piece(pos, it->offset, DisjointRange::kOneShared));
    }
    // The last piece sticks out past e: only its part before e gains a holder, the rest keeps its
    // old state.
    if (it->End() > e) {
      const DisjointRange p = *it;
      it = ranges_.erase(it);
      ranges_.insert(it, piece(p.offset, e, p.state + DisjointRange::kOneShared));
      ranges_.insert(it, piece(e, p.End(), p.state));
      pos = e;
      break;
    }
    it->state += DisjointRange::kOneShared;
    pos = it->End();
    ++it;
  }
  if (pos < e) {
    ranges_.insert(it, piece(pos, e, DisjointRange::kOneShared));
  }
  return true;
}

TSK_ReturnStatus RangeLock::Release(uint64_t offset, uint32_t length) {
  // A zero-length range would match the piece around `offset`: refusing it
  // keeps a bad release from dropping somebody else's hold.
  if (!IsValidRange(offset, length)) {
    return TSK_BAD_PARAM;
  }
  const uint64_t end = offset + length;
  KOLMMutexGuard g(mutex_);
  auto it = FirstEndingAfter(offset);
  if (it != ranges_.end() && it->offset < end && it->IsExclusive()) {
    ranges_.erase(it);
  } else {
    while (it != ranges_.end() && it->offset < end) {
      // An exclusive piece further on is not ours to touch.
      if (!it->IsExclusive()) {
        it->state -= DisjointRange::kOneShared;
        // Pieces left with holders are not joined again, so one acquire may later cover several
        // neighbours.
        if (it->SharedHolders() == 0) {
          it = ranges_.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  // Waiters for different ranges share this condition, so waking just one could pick a waiter that
  // is still blocked.
  cond_.Broadcast(&mutex_);
  return TSK_OK;
}
