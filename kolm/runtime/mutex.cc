/*
 * Slow paths of a mutex kept in one state word, and a condition variable that parks waiters under
 * such a mutex. A Lock that finds the word taken queues a node from its own stack and sleeps on
 * that node's baton. The unlocker pops a node under the spin lock and either passes ownership on
 * or frees the word and lets the woken fiber compete again. The condition variable has no lock of
 * its own: its list and count change under the caller's mutex.
 */
#include "kolm/runtime/mutex.h"

#include "kolm/runtime/fiber.h"
#include "kolm/runtime/fiber_manager.h"
#include "kolm/runtime/spin_lock.h"
#include "kolm/runtime/wait_list.h"

struct KOLMMutexInner {
  KOLMSpinLock spin;  // guards both queues and every change of kWaiters
  KOLMWaitList threads;  // served first
  KOLMWaitList fibers;
};

struct KOLMCondInner {
  uint64_t numWaiters = 0;
  KOLMWaitList waiters;
};

namespace {

// A queued Lock, on the waiter's stack across its retries.
struct MutexWaiter : KOLMWaitNode {
  KOLMFiberManager* mgr = nullptr;  // null for a plain thread
  bool handedOff = false;           // woken as the owner, not to retry
  unsigned retries = 0;
};

}  // namespace

KOLMMutex::KOLMMutex(unsigned spinCount)
    : inner_(std::make_unique<KOLMMutexInner>()), spinCount_(spinCount) {}

KOLMMutex::~KOLMMutex() {
  inner_->threads.clear();
  inner_->fibers.clear();
}

size_t KOLMMutex::NumBytesRequired() { return sizeof(KOLMMutex) + sizeof(KOLMMutexInner); }

// Runs after the state word is won, so following a hand-off the mutex is locked with owner 0 until
// the new owner wakes and returns to Lock.
void KOLMMutex::RecordOwner() {
  owner_.store(KOLMFiber_GetCtxID(), std::memory_order_relaxed);
  ownerFiber_.store(KOLMFiber::RetrieveFiberPtr(), std::memory_order_relaxed);
}

bool KOLMMutex::TryLock() {
  uint32_t s = state_.load(std::memory_order_relaxed);
  // A failed exchange reloads s, and kWaiters is kept as found. A freed mutex can be taken here
  // ahead of fibers still queued for it.
  while ((s & kLocked) == 0) {
    if (state_.compare_exchange_weak(s, s | kLocked, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      RecordOwner();
      return true;
    }
  }
  return false;
}

void KOLMMutex::LockSlow() {
  for (unsigned i = 0; i < spinCount_; i++) {
    uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & kLocked) == 0 && state_.compare_exchange_weak(s, s | kLocked,
                                                           std::memory_order_acquire,
                                                           std::memory_order_relaxed)) {
      return;
    }
    __builtin_ia32_pause();
  }
  KOLMMutexInner& in = *inner_;
  MutexWaiter w;
  const bool onFiber = KOLMFiber_OnFiber();
  w.mgr = onFiber ? KOLMFiber_CurrentManager() : nullptr;
  KOLMWaitList& queue = onFiber ? in.fibers : in.threads;
  for (;;) {
    // Setting kWaiters and linking the node happen under one hold of the spin lock, which
    // UnlockSlow takes too, so it cannot see the bit and miss the waiter.
    in.spin.Lock();
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if ((s & kLocked) == 0) {
        if (state_.compare_exchange_weak(s, s | kLocked, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          in.spin.Unlock();
          return;
        }
        continue;
      }
      // Announced before queuing, so that the holder's Unlock takes the slow path.
      if (state_.compare_exchange_weak(s, s | kWaiters, std::memory_order_relaxed,
                                       std::memory_order_relaxed)) {
        break;
      }
    }
    // A waiter that lost a race keeps its place at the head.
    if (w.retries > 0) {
      queue.push_front(w);
    } else {
      queue.push_back(w);
    }
    in.spin.Unlock();
    w.baton.Wait();
    if (w.handedOff) {
      return;
    }
    w.baton.Reset();
  }
}

void KOLMMutex::UnlockSlow() {
  KOLMMutexInner& in = *inner_;
  in.spin.Lock();
  auto* next = static_cast<MutexWaiter*>(KOLMWaitListPop(in.threads));
  bool handOff = next != nullptr;
  if (next == nullptr) {
    next = static_cast<MutexWaiter*>(KOLMWaitListPop(in.fibers));
    // A fiber on another manager that keeps losing has its retries raised to 1, 2, 3 and 4 by four
    // pops; the fifth finds 4 and hands over.
    handOff = next != nullptr &&
              (next->mgr == KOLMFiber_CurrentManager() || next->retries >= kMaxRetries);
  }
  // Computed after the pop, so kWaiters goes with the last node and later Unlocks are fast again.
  // Plain stores suffice below: kLocked is still set, and others add kWaiters only under the spin
  // lock.
  const uint32_t waiters = in.threads.empty() && in.fibers.empty() ? 0 : kWaiters;
  if (handOff) {
    // Passed over without being released: woken means owner.
    next->handedOff = true;
    state_.store(kLocked | waiters, std::memory_order_release);
  } else {
    if (next != nullptr) {
      next->retries++;
    }
    state_.store(waiters, std::memory_order_release);
  }
  in.spin.Unlock();
  // Nothing may touch the node after the post, as it lives on the waiter's stack.
  if (next != nullptr) {
    next->baton.Post();
  }
}

bool KOLMMutex::IsLocked() const {
  const uint64_t owner = owner_.load(std::memory_order_relaxed);
  return owner != 0 && owner == KOLMFiber_GetCtxID();
}

KOLMCond::KOLMCond() : inner_(std::make_unique<KOLMCondInner>()) {}

KOLMCond::~KOLMCond() { inner_->waiters.clear(); }

size_t KOLMCond::NumBytesRequired() { return sizeof(KOLMCond) + sizeof(KOLMCondInner); }

uint64_t KOLMCond::NumWaiters() const { return inner_->numWaiters; }

bool KOLMCond::WaitForMSec(KOLMMutex* m, int ms) {
  KOLMWaitNode w;
  // Queued before m is released, so a signal sent right after the release finds the node.
  inner_->waiters.push_back(w);
  inner_->numWaiters++;
  m->Unlock();
  if (ms < 0) {
    w.baton.Wait();
  } else {
    w.baton.WaitForMSec(static_cast<unsigned>(ms));
  }
  m->Lock();
  // The signaller unlinks the waiter it wakes; a late signal still counts.
  if (w.signalled) {
    if (ms >= 0 && !w.baton.IsPosted()) {
      // Taken by TakeAll: its post is still to come, and must find the node.
      m->Unlock();
      w.baton.Wait();
      m->Lock();
    }
    return true;
  }
  inner_->waiters.erase(inner_->waiters.iterator_to(w));
  inner_->numWaiters--;
  return false;
}

void KOLMCond::Signal(KOLMMutex*) {
  KOLMWaitNode* w = KOLMWaitListPop(inner_->waiters);
  if (w != nullptr) {
    inner_->numWaiters--;
    w->signalled = true;
    w->baton.Post();
  }
}

void KOLMCond::TakeAll(KOLMMutex*, KOLMWaitList* out) {
  for (KOLMWaitNode& w : inner_->waiters) {
    // Set under m, so a waiter whose time runs out now does not try to erase itself from a list it
    // has left.
    w.signalled = true;
  }
  inner_->numWaiters = 0;
  out->splice(out->end(), inner_->waiters);
}

void KOLMCond::Wake(KOLMWaitList* taken) {
  while (KOLMWaitNode* w = KOLMWaitListPop(*taken)) {
    w->baton.Post();
  }
}

void KOLMCond::Broadcast(KOLMMutex* m) {
  KOLMWaitList taken;
  TakeAll(m, &taken);
  Wake(&taken);
}
