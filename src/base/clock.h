// Injected time. Every delay and clock of the program comes from a Clock the
// owner receives, so tests can advance time instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

namespace corvane::base {

using SteadyTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time as Unix milliseconds.
  virtual int64_t NowMs() const = 0;
  // Monotonic time for deadlines and periods.
  virtual SteadyTime Steady() const = 0;
  // Waits on cv (lk held on entry and exit) until pred() holds, stop is requested
  // or Steady() reaches deadline. Returns pred().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                         std::stop_token st, SteadyTime deadline, const std::function<bool()>& pred) = 0;

  // Sleeps for d unless stop is requested first. Returns false when stopped.
  bool SleepFor(Millis d, std::stop_token st = {});
};

// The real clock, shared by the whole process.
Clock& SystemClock();

// A clock that only moves when told to. Waiters notice an Advance within a few
// milliseconds of real time (they re-check the fake time in short real slices).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t start_unix_ms = 1'700'000'000'000);
  int64_t NowMs() const override;
  SteadyTime Steady() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token st,
                 SteadyTime deadline, const std::function<bool()>& pred) override;
  void Advance(Millis d);
  void SetNowMs(int64_t unix_ms);
  // Number of WaitUntil calls currently blocked (lets tests wait for a task to park).
  int Waiters() const;

 private:
  mutable std::mutex mu_;
  int64_t wall_ms_;
  Millis elapsed_{0};
  int waiters_ = 0;
};

}  // namespace corvane::base
