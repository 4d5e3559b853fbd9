/*
 * Builds the mutex from a flag and two wait queues under a short spin lock, and the condition
 * variable from a waiter queue guarded by the caller's mutex. A blocked caller queues a node on
 * its own stack and sleeps on the node's baton until another caller pops the node and posts it.
 * Unlock leaves the flag set when it finds a waiter, so ownership passes directly and no newcomer
 * can slip in between.
 */
#include "kolm/runtime/mutex.h"

#include "kolm/runtime/fiber.h"
#include "kolm/runtime/spin_lock.h"
#include "kolm/runtime/wait_list.h"

struct KOLMMutexInner {
  KOLMSpinLock spin;
  bool locked = false;
  KOLMWaitList threads;  // served first
  KOLMWaitList fibers;
};

struct KOLMCondInner {
  uint64_t numWaiters = 0;
  KOLMWaitList waiters;
};

KOLMMutex::KOLMMutex(unsigned spinCount)
    : inner_(std::make_unique<KOLMMutexInner>()), spinCount_(spinCount) {}

KOLMMutex::~KOLMMutex() {
  inner_->threads.clear();
  inner_->fibers.clear();
}

size_t KOLMMutex::NumBytesRequired() { return sizeof(KOLMMutex) + sizeof(KOLMMutexInner); }

void KOLMMutex::RecordOwner() {
  owner_ = KOLMFiber_GetCtxID();
  ownerFiber_ = KOLMFiber::RetrieveFiberPtr();
}

bool KOLMMutex::TryLock() {
  KOLMMutexInner& in = *inner_;
  in.spin.Lock();
  if (in.locked) {
    in.spin.Unlock();
    return false;
  }
  in.locked = true;
  in.spin.Unlock();
  RecordOwner();
  return true;
}

void KOLMMutex::Lock() {
  for (unsigned i = 0; i < spinCount_; i++) {
    if (TryLock()) {
      return;
    }
    __builtin_ia32_pause();
  }
  KOLMMutexInner& in = *inner_;
  in.spin.Lock();
  // Tested again under the spin lock: the holder may have left since the last attempt, and a node
  // queued on a free mutex could wait for an Unlock that never comes.
  if (!in.locked) {
    in.locked = true;
    in.spin.Unlock();
    RecordOwner();
    return;
  }
  KOLMWaitNode node;
  (KOLMFiber_OnFiber() ? in.fibers : in.threads).push_back(node);
  in.spin.Unlock();
  // Unlock passes the mutex over without releasing it: woken means owner.
  node.baton.Wait();
  RecordOwner();
}

void KOLMMutex::Unlock() {
  // Cleared before the hand-over; clearing later could wipe out the owner that the next holder
  // records.
  owner_ = 0;
  ownerFiber_ = 0;
  KOLMMutexInner& in = *inner_;
  in.spin.Lock();
  KOLMWaitNode* next = KOLMWaitListPop(in.threads);
  if (next == nullptr) {
    next = KOLMWaitListPop(in.fibers);
  }
  if (next == nullptr) {
    in.locked = false;
  }
  in.spin.Unlock();
  if (next != nullptr) {
    next->baton.Post();
  }
}

bool KOLMMutex::IsLocked() const { return owner_ != 0 && owner_ == KOLMFiber_GetCtxID(); }

KOLMCond::KOLMCond() : inner_(std::make_unique<KOLMCondInner>()) {}

KOLMCond::~KOLMCond() { inner_->waiters.clear(); }

size_t KOLMCond::NumBytesRequired() { return sizeof(KOLMCond) + sizeof(KOLMCondInner); }

uint64_t KOLMCond::NumWaiters() const { return inner_->numWaiters; }

bool KOLMCond::WaitForMSec(KOLMMutex* m, int ms) {
  KOLMWaitNode w;
  // Queued before m is released, so a signal sent between the unlock and the wait still finds this
  // node.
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
    return true;
  }
  // After a timeout the node is still linked and must leave the list before this stack frame ends.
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

void KOLMCond::Broadcast(KOLMMutex*) {
  while (KOLMWaitNode* w = KOLMWaitListPop(inner_->waiters)) {
    inner_->numWaiters--;
    w->signalled = true;
    w->baton.Post();
  }
}
