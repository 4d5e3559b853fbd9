/*
 * Implements the lock as a reader count and a writer flag under a spin lock, with one queue for
 * waiting readers and one for waiting writers. Ownership is handed over: whoever releases the lock
 * updates the state for the waiters it picks, unlinks them, and posts their batons after dropping
 * the spin lock. A woken waiter therefore owns the lock already and does not recheck.
 */
#include "kolm/runtime/rwlock.h"

#include "kolm/runtime/fiber.h"
#include "kolm/runtime/spin_lock.h"
#include "kolm/runtime/wait_list.h"

struct KOLMRWLockInner {
  KOLMSpinLock spin;
  uint32_t readers = 0;  // current shared holders
  bool writer = false;   // an exclusive holder (or one being handed the lock)
  KOLMWaitList readWaiters;
  KOLMWaitList writeWaiters;
};

KOLMRWLock::KOLMRWLock() : inner_(std::make_unique<KOLMRWLockInner>()) {}

KOLMRWLock::~KOLMRWLock() {
  inner_->readWaiters.clear();
  inner_->writeWaiters.clear();
}

void KOLMRWLock::ReadLock() {
  KOLMRWLockInner& in = *inner_;
  in.spin.Lock();
  // A queued writer also stops new readers, so a holder that calls ReadLock again while a writer
  // waits would wait for itself.
  if (!in.writer && in.writeWaiters.empty()) {
    in.readers++;
    in.spin.Unlock();
    return;
  }
  KOLMWaitNode node;
  in.readWaiters.push_back(node);
  in.spin.Unlock();
  node.baton.Wait();  // counted as a reader by whoever woke us
}

void KOLMRWLock::ReadUnlock() {
  KOLMRWLockInner& in = *inner_;
  KOLMWaitNode* next = nullptr;
  in.spin.Lock();
  if (--in.readers == 0) {
    next = KOLMWaitListPop(in.writeWaiters);
    if (next != nullptr) {
      // Set before the writer runs, so that nobody can take the lock between this release and its
      // wake-up.
      in.writer = true;
    }
  }
  in.spin.Unlock();
  if (next != nullptr) {
    next->baton.Post();
  }
}

void KOLMRWLock::WriteLock() {
  KOLMRWLockInner& in = *inner_;
  in.spin.Lock();
  if (!in.writer && in.readers == 0) {
    in.writer = true;
    in.spin.Unlock();
  } else {
    KOLMWaitNode node;
    in.writeWaiters.push_back(node);
    in.spin.Unlock();
    node.baton.Wait();
  }
  owner_.store(KOLMFiber_GetCtxID(), std::memory_order_relaxed);
  ownerFiber_.store(KOLMFiber::RetrieveFiberPtr(), std::memory_order_relaxed);
}

void KOLMRWLock::WriteUnlock() {
  // Cleared while the lock is still held; done later, it could wipe out the next writer's store.
  owner_.store(0, std::memory_order_relaxed);
  ownerFiber_.store(0, std::memory_order_relaxed);
  KOLMRWLockInner& in = *inner_;
  KOLMWaitList wake;
  in.spin.Lock();
  if (!in.readWaiters.empty()) {
    // Counts the queued readers in one step: with three waiting, readers goes from 0 to 3, even
    // when a writer is queued too.
    in.readers += static_cast<uint32_t>(in.readWaiters.size());
    in.writer = false;
    wake.splice(wake.end(), in.readWaiters);
  } else if (KOLMWaitNode* w = KOLMWaitListPop(in.writeWaiters)) {
    wake.push_back(*w);  // the lock passes straight to the next writer
  } else {
    in.writer = false;
  }
  in.spin.Unlock();
  // Each woken waiter may return (and its node vanish) once posted.
  while (KOLMWaitNode* w = KOLMWaitListPop(wake)) {
    w->baton.Post();
  }
}

bool KOLMRWLock::IsWriteLockedBySelf() const {
  const uint64_t owner = owner_.load(std::memory_order_relaxed);
  return owner != 0 && owner == KOLMFiber_GetCtxID();
}
