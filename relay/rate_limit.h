// Sliding-window event counters keyed by a string (an e-mail, an address, an
// account). Thread-safe. Memory stays bounded: each key keeps at most `cap`
// timestamps and keys whose events all left the window are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvane::relay {

class RateLimiter {
 public:
  RateLimiter(std::chrono::milliseconds window, int cap) : window_ms_(window.count()), cap_(cap) {}

  // Events of key within the window ending at now_ms.
  int Count(const std::string& key, int64_t now_ms);
  void Add(const std::string& key, int64_t now_ms);
  // Counts the event if it stays within the cap; answers whether it did.
  bool Allow(const std::string& key, int64_t now_ms);
  void Reset(const std::string& key);
  // Oldest event of key still in the window plus the window: when Count drops.
  int64_t NextFree(const std::string& key, int64_t now_ms);

 private:
  void prune(std::deque<int64_t>& d, int64_t now_ms) const;
  void sweep(int64_t now_ms);

  std::mutex mu_;
  int64_t window_ms_;
  int cap_;
  int64_t last_sweep_ = 0;
  std::unordered_map<std::string, std::deque<int64_t>> events_;
};

}  // namespace corvane::relay
