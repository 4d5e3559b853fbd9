// Group commit: the committers' waits for durability, their wake-ups, the gathering of the
// next group and the one flusher's loop, with the drains that flush everything home.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_log_internal.h"

void KOLMPhysicalLog::PostWaiters(const std::vector<DurableWaiter*>& woken) {
  // A waiter may return (and its record go) as soon as it is posted.
  for (DurableWaiter* w : woken) {
    w->baton.Post();
  }
}

void KOLMPhysicalLog::TakeIncomingLocked() {
  DurableWaiter* w = incomingWaiters_.exchange(nullptr, std::memory_order_seq_cst);
  const size_t first = durableWaiters_.size();
  for (; w != nullptr; w = w->next) {
    durableWaiters_.push_back(w);
  }
  // The stack gives them newest first.
  std::reverse(durableWaiters_.begin() + static_cast<std::ptrdiff_t>(first),
               durableWaiters_.end());
}

size_t KOLMPhysicalLog::WakeWaitersLocked(std::vector<DurableWaiter*>* later) {
  TakeIncomingLocked();
  size_t kept = 0;
  size_t woken = 0;
  for (DurableWaiter* w : durableWaiters_) {
    const bool done = durableGroup_ >= w->group && (!w->home || homeGroup_ >= w->group);
    // With no flusher left, a waiter whose group is not done takes the flush over.
    if (done || state_ == kParalyzed || !flusherActive_) {
      if (done || state_ == kParalyzed) {
        w->settled = true;
        w->status = state_ == kParalyzed ? firstError_ : TSK_OK;
      }
      if (later != nullptr) {
        later->push_back(w);
      } else {
        w->baton.Post();
      }
      woken++;
    } else {
      durableWaiters_[kept++] = w;
    }
  }
  durableWaiters_.resize(kept);
  return woken;
}

bool KOLMPhysicalLog::GatherLocked() {
  // The committers the last flush woke mostly commit again at once, each on its own manager:
  // the next group waits a little for them rather than go with whoever was quickest.
  const uint64_t target = gatherTarget_;
  gatherTarget_ = 0;
  // Not even when others queue for the mutex: closing the group at once would leave the
  // committers just woken to the group after it, and groups would alternate between two
  // halves of the committers.
  if (target == 0 || numTxnsInGroup_ + numOpenTxns_ >= target || state_ != kIdle) {
    return false;
  }
  const uint64_t limit = std::clamp<uint64_t>(lastFlushNs_ / 2, kMinGatherNs, kMaxGatherNs);
  const uint64_t start = KOLMGetTimeSteadyNanoSec();
  gatherWanted_ = target;
  while (numTxnsInGroup_ + numOpenTxns_ < target && state_ == kIdle) {
    const uint64_t spent = KOLMGetTimeElapsedNSec(start);
    if (spent >= limit) {
      break;
    }
    gatherBaton_.Reset();
    mutex_.Unlock();
    gatherBaton_.WaitForNSec(limit - spent);
    mutex_.Lock();
  }
  gatherWanted_ = 0;
  return true;
}

void KOLMPhysicalLog::RunFlusherLocked() {
  flusherActive_ = true;
  flusherRuns_.store(true, std::memory_order_seq_cst);
  for (;;) {
    if (!written_.empty()) {
      ReapWrittenLocked();
      continue;
    }
    if (state_ == kParalyzed || state_ == kShutDown) {
      break;
    }
    if (wantDurable_.load(std::memory_order_relaxed) >= groupNum_ &&
        inflight_.size() < kMaxInFlight) {
      if (GatherLocked()) {
        continue;  // the mutex was let go: look again
      }
      CloseAndLogGroupLocked();
      continue;
    }
    if (!inflight_.empty()) {
      // Home writes and checkpoint moves wait until no record is in flight. A committer that
      // registers without the mutex meanwhile either is seen here or sees flusherSleeps_ and
      // wakes the flusher, which takes its group while the records before it are in flight.
      flusherSleeps_.store(true, std::memory_order_seq_cst);
      if (wantDurable_.load(std::memory_order_seq_cst) < groupNum_ ||
          inflight_.size() >= kMaxInFlight) {
        WaitFlusherLocked();
      }
      flusherSleeps_.store(false, std::memory_order_relaxed);
      continue;
    }
    if (WriteBackDueLocked()) {
      WriteBackLocked();
      continue;
    }
    if (wantHome_ > homeGroup_ && pending_.empty()) {
      homeGroup_ = std::max(homeGroup_, std::min(wantHome_, durableGroup_));
    }
    break;
  }
  // No record outlives its flusher.
  WaitNoneInFlightLocked();
  ReapWrittenLocked();
  flusherActive_ = false;
  // A committer that registered without the mutex either sees this, or is taken below.
  flusherRuns_.store(false, std::memory_order_seq_cst);
  cond_.Broadcast(&mutex_);
  WakeWaitersLocked();
  // A paralysed log flushes no more: once no transaction is open, the group's pages go back
  // here, or a Begin waiting for cache pages would wait for ever.
  const uint64_t give = TakeOrphanedGroupPages();
  if (give != 0) {
    mutex_.Unlock();
    GiveBack(give);
    mutex_.Lock();
  }
}

TSK_ReturnStatus KOLMPhysicalLog::FlushLocked(uint64_t target, bool home) {
  RaiseWantDurable(target);
  if (home) {
    wantHome_ = std::max(wantHome_, target);
  }
  PokeFlusherLocked();
  for (;;) {
    if (state_ == kParalyzed) {
      return firstError_;
    }
    if (durableGroup_ >= target && (!home || homeGroup_ >= target)) {
      return TSK_OK;
    }
    if (state_ == kShutDown) {
      return firstError_;
    }
    if (!flusherActive_) {
      RunFlusherLocked();
      continue;
    }
    DurableWaiter w{target, home, {}};
    durableWaiters_.push_back(&w);
    mutex_.Unlock();
    w.baton.Wait();
    mutex_.Lock();
  }
}

TSK_ReturnStatus KOLMPhysicalLog::FlushDrain(bool shutdown) {
  mutex_.Lock();
  // Once asked for, a shutdown stays asked for.
  shutdownRequested_ = shutdownRequested_ || shutdown;
  TSK_ReturnStatus status = TSK_OK;
  switch (state_) {
    case kShutDown:
      // The last group is already home: a repeated shutdown only reports.
      status = firstError_;
      mutex_.Unlock();
      return status;
    case kParalyzed: {
      PLOG_LOG("Cannot shutdown, paralyzed: %s\n", TSK_ReturnStatusToString(firstError_));
      while (flusherActive_) {
        cond_.Wait(&mutex_);
      }
      status = firstError_;
      const uint64_t give = TakeOrphanedGroupPages();
      mutex_.Unlock();
      GiveBack(give);
      RemovePagesFromGroup();
      return status;
    }
    default:
      break;
  }
  status = FlushLocked(groupNum_, true);
  if (state_ == kParalyzed) {
    status = firstError_;
  } else if (shutdown) {
    state_ = kShutDown;
    cond_.Broadcast(&mutex_);
    WakeWaitersLocked();
  }
  mutex_.Unlock();
  return status;
}

TSK_ReturnStatus KOLMPhysicalLog::WaitDurable() { return WaitDurable(0); }

TSK_ReturnStatus KOLMPhysicalLog::WaitDurable(uint64_t group) {
  if (group != 0 && flusherRuns_.load(std::memory_order_seq_cst)) {
    // The usual case under load: the flusher takes the group, and the committer registers
    // without the mutex, which the flusher's wake-up work needs more. The wake-up says how it
    // went; a waiter woken unsettled (no flusher left) goes the way below.
    RaiseWantDurable(group);
    DurableWaiter w{group, false, {}};
    w.next = incomingWaiters_.load(std::memory_order_relaxed);
    while (!incomingWaiters_.compare_exchange_weak(w.next, &w, std::memory_order_seq_cst,
                                                   std::memory_order_relaxed)) {
    }
    if (flusherSleeps_.load(std::memory_order_seq_cst)) {
      mutex_.Lock();
      PokeFlusherLocked();
      mutex_.Unlock();
    }
    if (!flusherRuns_.load(std::memory_order_seq_cst) ||
        durableSeen_.load(std::memory_order_seq_cst) >= group) {
      // The flusher stopped, or the group became durable, and whoever did it may have looked
      // before this registration: take the stack over, so that nobody is left on it.
      mutex_.Lock();
      WakeWaitersLocked();
      mutex_.Unlock();
    }
    w.baton.Wait();
    if (w.settled) {
      return w.status;
    }
  }
  mutex_.Lock();
  TSK_ReturnStatus status = firstError_;
  if (state_ == kShutDown || state_ == kParalyzed || !open_) {
    mutex_.Unlock();
    return status;
  }
  const uint64_t target = group == 0 ? groupNum_ : std::min(group, groupNum_);
  if (durableGroup_ < target && flusherActive_) {
    // The usual case under load: the flusher takes the group. The wake-up says how it went,
    // so that the woken committers do not all queue for the mutex just to return.
    RaiseWantDurable(target);
    PokeFlusherLocked();
    DurableWaiter w{target, false, {}};
    durableWaiters_.push_back(&w);
    mutex_.Unlock();
    w.baton.Wait();
    if (w.settled) {
      return w.status;
    }
    mutex_.Lock();
  }
  status = FlushLocked(target, false);
  if (state_ == kParalyzed) {
    status = firstError_;
  }
  mutex_.Unlock();
  return status;
}
