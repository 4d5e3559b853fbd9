// KOLMThread: a joinable operating-system thread for blocking work, started
// with SIGTERM and SIGINT blocked (they belong to the process's own threads)
// and its clock set up. KOLMAsyncWrapper runs one blocking call on such a
// thread while the calling fiber waits on a baton, so its manager runs on.
#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "kolm/runtime/function.h"

class KOLMThread {
 public:
  explicit KOLMThread(KOLMUniqueFunction fn);
  // Joins a thread that was not joined.
  ~KOLMThread();
  KOLMThread(const KOLMThread&) = delete;
  KOLMThread& operator=(const KOLMThread&) = delete;

  void Join();
  bool Joinable() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

// Runs `call` on a helper thread; the caller (fiber or thread) waits without
// blocking its manager. An exception of the call is rethrown to the caller.
void KOLMAsyncWrapperRun(KOLMUniqueFunction call);

template <typename F>
auto KOLMAsyncWrapper(F&& call) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    KOLMAsyncWrapperRun([&] {
      try {
        call();
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) {
      std::rethrow_exception(error);
    }
  } else {
    std::optional<R> result;
    KOLMAsyncWrapperRun([&] {
      try {
        result.emplace(call());
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) {
      std::rethrow_exception(error);
    }
    return std::move(*result);
  }
}
