/*
 * Implements RateLimiter with one deque of millisecond timestamps per key, oldest at the front.
 * prune drops timestamps that have left the window from the front, which assumes callers pass
 * non-decreasing times. Every public method holds mu_. Add and Allow also call sweep, which
 * occasionally prunes all keys and drops the empty ones.
 */
#include "relay/rate_limit.h"

namespace corvane::relay {

void RateLimiter::prune(std::deque<int64_t>& d, int64_t now_ms) const {
  while (!d.empty() && d.front() <= now_ms - window_ms_) d.pop_front();
}

void RateLimiter::sweep(int64_t now_ms) {
  // Skips the full scan unless there are at least 4096 keys and a whole window has passed since
  // the last one, so its cost is spread out.
  if (events_.size() < 4096 || now_ms - last_sweep_ < window_ms_) return;
  last_sweep_ = now_ms;
  for (auto it = events_.begin(); it != events_.end();) {
    prune(it->second, now_ms);
    it = it->second.empty() ? events_.erase(it) : std::next(it);
  }
}

int RateLimiter::Count(const std::string& key, int64_t now_ms) {
  std::lock_guard lk(mu_);
  auto it = events_.find(key);
  // Unlike Add and Allow, Count never creates an entry for an unknown key.
  if (it == events_.end()) return 0;
  prune(it->second, now_ms);
  return static_cast<int>(it->second.size());
}

void RateLimiter::Add(const std::string& key, int64_t now_ms) {
  std::lock_guard lk(mu_);
  sweep(now_ms);
  auto& d = events_[key];
  prune(d, now_ms);
  d.push_back(now_ms);
  while (static_cast<int>(d.size()) > cap_) d.pop_front();
}

bool RateLimiter::Allow(const std::string& key, int64_t now_ms) {
  std::lock_guard lk(mu_);
  sweep(now_ms);
  auto& d = events_[key];
  prune(d, now_ms);
  // The event is recorded only when the key is still below cap; a denied attempt adds nothing.
  bool ok = static_cast<int>(d.size()) < cap_;
  if (ok) d.push_back(now_ms);
  return ok;
}

void RateLimiter::Reset(const std::string& key) {
  std::lock_guard lk(mu_);
  events_.erase(key);
}

int64_t RateLimiter::NextFree(const std::string& key, int64_t now_ms) {
  std::lock_guard lk(mu_);
  auto it = events_.find(key);
  if (it == events_.end() || it->second.empty()) return now_ms;
  prune(it->second, now_ms);
  // When the window has emptied, now_ms itself is the answer.
  return it->second.empty() ? now_ms : it->second.front() + window_ms_;
}

}  // namespace corvane::relay
