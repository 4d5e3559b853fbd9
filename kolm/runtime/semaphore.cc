/*
 * Keeps the token count above zero only while no one waits, since Post raises it only with an
 * empty queue and Wait queues only at zero.
 */
#include "kolm/runtime/semaphore.h"

#include "kolm/runtime/spin_lock.h"
#include "kolm/runtime/wait_list.h"

struct KOLMSemaphoreInner {
  KOLMSpinLock spin;
  unsigned tokens = 0;
  KOLMWaitList waiters;
};

KOLMSemaphore::KOLMSemaphore(unsigned count) : inner_(std::make_unique<KOLMSemaphoreInner>()) {
  inner_->tokens = count;
}

KOLMSemaphore::~KOLMSemaphore() { inner_->waiters.clear(); }

void KOLMSemaphore::Post() {
  KOLMSemaphoreInner& in = *inner_;
  in.spin.Lock();
  KOLMWaitNode* w = KOLMWaitListPop(in.waiters);
  if (w == nullptr) {
    in.tokens++;
  }
  in.spin.Unlock();
  // The popped node lives on the waiter's stack and stays valid until its baton is posted, so
  // nothing may touch it after that.
  if (w != nullptr) {
    w->baton.Post();
  }
}

void KOLMSemaphore::Wait() {
  KOLMSemaphoreInner& in = *inner_;
  in.spin.Lock();
  if (in.tokens > 0) {
    in.tokens--;
    in.spin.Unlock();
    return;
  }
  KOLMWaitNode node;
  in.waiters.push_back(node);
  in.spin.Unlock();
  node.baton.Wait();  // the poster's token is ours
}

bool KOLMSemaphore::TryWait() {
  KOLMSemaphoreInner& in = *inner_;
  KOLMSpinGuard g(in.spin);
  if (in.tokens == 0) {
    return false;
  }
  in.tokens--;
  return true;
}
