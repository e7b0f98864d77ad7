// Cancellation context passed to every blocking network or file operation:
// a stop token plus an optional deadline. Derived contexts are cancelled when
// their parent is, and their deadline is never later than the parent's.
// Copies share state; a Context is safe to use from several threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace corvane::base {

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Never cancelled, no deadline.
  static Context Background();

  // A child that is also cancelled when token is stopped (for example a jthread's token).
  Context WithStopToken(std::stop_token token) const;
  // A child cancelled by its own stop source (returned) or its parent.
  std::pair<Context, std::stop_source> WithCancel() const;
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(std::chrono::milliseconds d) const;

  bool Done() const;
  // Ok while not done; otherwise "context canceled" (Errc::Canceled) or
  // "context deadline exceeded" (Errc::DeadlineExceeded).
  Status Err() const;
  std::optional<TimePoint> Deadline() const;
  // Time left until the deadline (zero when passed), or fallback without a deadline.
  std::chrono::milliseconds Remaining(std::chrono::milliseconds fallback) const;
  // Stop is requested on cancellation (not when the deadline passes).
  std::stop_token Token() const;
  // Sleeps for d or until done. Returns Err() after the sleep.
  Status Sleep(std::chrono::milliseconds d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context derive(std::optional<TimePoint> deadline, std::optional<std::stop_token> extra) const;
  std::shared_ptr<State> s_;
};

}  // namespace corvane::base
