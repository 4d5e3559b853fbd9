#include "kolm/runtime/async_processor.h"

#include <exception>
#include <utility>

#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"

namespace {
// Problem-report number of work that throws out of the queue.
constexpr int kAsyncProcExceptionBugNr = 0;
}  // namespace

AsyncProcessor::~AsyncProcessor() = default;

TSK_ReturnStatus AsyncProcessor::Init(std::string name) {
  stop_ = false;
  name_ = std::move(name);
  return TSK_OK;
}

void AsyncProcessor::Dispatch(std::function<void()> fn) {
  // No lock: every caller runs on one manager, and this does not suspend.
  if (fiber_ == nullptr) {
    fiber_ = KOLMFiber_CreateOn(
        -1, [this] { ProcessFiberFunc(); }, "async-processor");
  }
  KOLMMutexGuard g(mutex_);
  queue_.push_back(std::move(fn));
  count_++;
  cond_.Signal(&mutex_);
}

void AsyncProcessor::ProcessFiberFunc() {
  mutex_.Lock();
  for (;;) {
    while (!queue_.empty()) {
      std::function<void()>& fn = queue_.front();
      mutex_.Unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        Warning("ASYNCPROC: %s: caught exception: %s\n", name_.c_str(), e.what());
        Panic("NOT_IMPLEMENTED %s:%d bugNr=%d\n", __FILE__, __LINE__, kAsyncProcExceptionBugNr);
      }
      // Outside the lock: what the function captured may dispatch or lock as it goes.
      fn = nullptr;
      mutex_.Lock();
      queue_.pop_front();
      count_--;
    }
    if (stop_) {
      break;
    }
    cond_.Wait(&mutex_);
  }
  mutex_.Unlock();
}

void AsyncProcessor::Stop(bool) {
  mutex_.Lock();
  stop_ = true;
  cond_.Signal(&mutex_);
  KOLMFiber* fiber = fiber_;
  fiber_ = nullptr;
  mutex_.Unlock();
  if (fiber != nullptr) {
    fiber->Join();
  }
  Log("ASYNCPROC: %s: stopped\n", name_.c_str());
}
