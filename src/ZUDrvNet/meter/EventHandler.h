#pragma once
// A subscriber handle: copies of one handler are the same subscriber; two handlers made separately
// (even from the same lambda) are different subscribers.

#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace tavo {

class EventHandler {
 public:
  EventHandler() = default;
  template <typename F>
  requires(!std::same_as<std::remove_cvref_t<F>, EventHandler> && std::invocable<F&, double>)
      // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): the constraint keeps copies and moves out
      EventHandler(F&& f)  // NOLINT(google-explicit-constructor): handlers are made from lambdas in place
      : fn_(std::make_shared<const std::function<void(double)>>(std::forward<F>(f))) {}

  void operator()(double value) const {
    if (fn_ && *fn_) (*fn_)(value);
  }
  explicit operator bool() const { return fn_ && *fn_; }
  friend bool operator==(const EventHandler& a, const EventHandler& b) { return a.fn_ == b.fn_; }

 private:
  std::shared_ptr<const std::function<void(double)>> fn_;
};

}  // namespace tavo
