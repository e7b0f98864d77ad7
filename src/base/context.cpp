/*
 * Implements cancellation and deadlines as a chain of shared State nodes: each derived Context
 * gets its own stop_source, linked by stop callbacks to its parent and to an optional extra token,
 * so a stop in an ancestor reaches every descendant but a child's stop does not reach its parent.
 * Deadlines are inherited and can only shrink.
 */
#include "base/context.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace corvane::base {

struct Context::State {
  std::stop_source src;
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's callbacks alive
  std::unique_ptr<std::stop_callback<std::function<void()>>> from_parent;
  std::unique_ptr<std::stop_callback<std::function<void()>>> from_extra;
};

Context Context::Background() {
  static std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

Context Context::derive(std::optional<TimePoint> deadline, std::optional<std::stop_token> extra) const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  s->deadline = s_->deadline;
  // The earlier deadline wins: with 5 s left on the parent, WithTimeout(10 s) still ends in 5 s.
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  std::stop_source child = s->src;
  // When the watched token is already stopped, std::stop_callback runs at construction, so the
  // child starts out canceled.
  s->from_parent = std::make_unique<std::stop_callback<std::function<void()>>>(
      s_->src.get_token(), [child]() mutable { child.request_stop(); });
  if (extra) {
    s->from_extra = std::make_unique<std::stop_callback<std::function<void()>>>(
        *extra, [child]() mutable { child.request_stop(); });
  }
  return Context(std::move(s));
}

Context Context::WithStopToken(std::stop_token token) const { return derive(std::nullopt, token); }

std::pair<Context, std::stop_source> Context::WithCancel() const {
  Context c = derive(std::nullopt, std::nullopt);
  // Stopping the returned source cancels this child and its descendants, not the parent.
  return {c, c.s_->src};
}

Context Context::WithDeadline(TimePoint deadline) const { return derive(deadline, std::nullopt); }

Context Context::WithTimeout(std::chrono::milliseconds d) const {
  return derive(std::chrono::steady_clock::now() + d, std::nullopt);
}

bool Context::Done() const { return !Err().has_value(); }

Status Context::Err() const {
  // Cancellation is checked first, so a canceled context past its deadline reports Canceled.
  if (s_->src.stop_requested()) return Fail("context canceled", Errc::Canceled);
  if (s_->deadline && std::chrono::steady_clock::now() >= *s_->deadline)
    return Fail("context deadline exceeded", Errc::DeadlineExceeded);
  return {};
}

std::optional<Context::TimePoint> Context::Deadline() const { return s_->deadline; }

std::chrono::milliseconds Context::Remaining(std::chrono::milliseconds fallback) const {
  if (!s_->deadline) return fallback;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*s_->deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

std::stop_token Context::Token() const { return s_->src.get_token(); }

Status Context::Sleep(std::chrono::milliseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  // Capped at the deadline and cut short by a stop; the returned Err tells a full sleep (success)
  // from an interrupted one.
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_until(lk, Token(), until, [] { return false; });
  return Err();
}

}  // namespace corvane::base
