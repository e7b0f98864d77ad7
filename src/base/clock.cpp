/*
 * Supplies one process-wide real clock and a test clock whose time moves only when told to; both
 * follow the same WaitUntil contract, on which SleepFor builds its stop-aware sleep.
 */
#include "base/clock.h"

#include <thread>

namespace corvane::base {
namespace {

class RealClock final : public Clock {
 public:
  int64_t NowMs() const override {
    return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token st,
                 SteadyTime deadline, const std::function<bool()>& pred) override {
    return cv.wait_until(lk, st, deadline, pred);
  }
};

}  // namespace

bool Clock::SleepFor(Millis d, std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is always false, so the wait ends only at the deadline or on a stop; on a
  // FakeClock that deadline is in fake time and passes only after Advance.
  WaitUntil(lk, cv, st, Steady() + d, [] { return false; });
  return !st.stop_requested();
}

// A function-local static: one instance, built once even when first calls race.
Clock& SystemClock() {
  static RealClock c;
  return c;
}

FakeClock::FakeClock(int64_t start_unix_ms) : wall_ms_(start_unix_ms) {}

int64_t FakeClock::NowMs() const {
  std::lock_guard g(mu_);
  return wall_ms_;
}

SteadyTime FakeClock::Steady() const {
  std::lock_guard g(mu_);
  return SteadyTime(elapsed_);
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token st,
                          SteadyTime deadline, const std::function<bool()>& pred) {
  {
    std::lock_guard g(mu_);
    ++waiters_;
  }
  bool ok = false;
  while (true) {
    if (pred()) {
      ok = true;
      break;
    }
    if (st.stop_requested() || Steady() >= deadline) break;
    // Advance never notifies cv, so the wait lasts at most 2 ms of real time before the loop
    // re-checks the fake deadline.
    cv.wait_for(lk, st, std::chrono::milliseconds(2), pred);
  }
  std::lock_guard g(mu_);
  --waiters_;
  return ok;
}

void FakeClock::Advance(Millis d) {
  std::lock_guard g(mu_);
  elapsed_ += d;
  wall_ms_ += d.count();
}

// Moves wall time only; Steady() and the deadlines of blocked waiters stay put.
void FakeClock::SetNowMs(int64_t unix_ms) {
  std::lock_guard g(mu_);
  wall_ms_ = unix_ms;
}

int FakeClock::Waiters() const {
  std::lock_guard g(mu_);
  return waiters_;
}

}  // namespace corvane::base
