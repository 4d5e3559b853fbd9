// KOLMSemaphore: a counting semaphore usable from fibers and plain threads.
// Post hands a token straight to the first waiter, so waiters are served in
// arrival order.
#pragma once

#include <memory>

struct KOLMSemaphoreInner;

class KOLMSemaphore {
 public:
  // `count` is both the capacity and the initial number of tokens.
  explicit KOLMSemaphore(unsigned count);
  ~KOLMSemaphore();
  KOLMSemaphore(const KOLMSemaphore&) = delete;
  KOLMSemaphore& operator=(const KOLMSemaphore&) = delete;

  void Post();
  void Wait();
  // Takes a token if one is free, without waiting.
  bool TryWait();

 private:
  std::unique_ptr<KOLMSemaphoreInner> inner_;
};
