// AsyncProcessor: a work queue that runs handed-off functions one at a time,
// in hand-off order, on a fiber of its own (made by the first Dispatch, on
// the caller's manager). Dispatch and Stop come from fibers of one manager.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"

class KOLMFiber;

class AsyncProcessor {
 public:
  AsyncProcessor() = default;
  // Drops queued work without running it.
  // REQUIRES: stopped, or never dispatched to.
  ~AsyncProcessor();
  AsyncProcessor(const AsyncProcessor&) = delete;
  AsyncProcessor& operator=(const AsyncProcessor&) = delete;

  TSK_ReturnStatus Init(std::string name);
  // Queues `fn` without waiting for it. A standard exception out of `fn`
  // ends the process.
  // REQUIRES: called on a fiber.
  void Dispatch(std::function<void()> fn);
  // Lets the worker run what is queued, then waits for its end. The argument
  // is accepted and ignored.
  void Stop(bool unused = false);

 private:
  // Runs queued work until stopped and the queue is empty.
  void ProcessFiberFunc();

  KOLMFiber* fiber_ = nullptr;
  bool stop_ = false;
  std::string name_;
  KOLMMutex mutex_;     // guards count_ and queue_
  KOLMCond cond_;       // work queued or stop set
  uint64_t count_ = 0;  // queued and not yet finished
  // Oldest first; the front item stays queued while it runs, so Dispatch may
  // append meanwhile.
  std::list<std::function<void()>> queue_;
};
