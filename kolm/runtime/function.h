// KOLMUniqueFunction: a movable, non-copyable function object without
// arguments and result (the body of a fiber, a queued task).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

class KOLMUniqueFunction {
 public:
  KOLMUniqueFunction() = default;
  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, KOLMUniqueFunction>>>
  KOLMUniqueFunction(F&& f)  // NOLINT: implicit like std::function
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  KOLMUniqueFunction(KOLMUniqueFunction&&) noexcept = default;
  KOLMUniqueFunction& operator=(KOLMUniqueFunction&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->Call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Call() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F&& f) : f_(std::move(f)) {}
    explicit Impl(const F& f) : f_(f) {}
    void Call() override { f_(); }
    F f_;
  };
  std::unique_ptr<Base> impl_;
};
