/*
 * Runs a poll loop on a std::jthread that compares the bridge's change counter each interval and,
 * on a change, reads the content, picks its Source and calls the handler. Start, Stop and the
 * destructor manage the task list under mu_, while the paused and self-write flags are atomics
 * that each tick reads.
 */
#include "clip/watcher.h"

#include <condition_variable>

namespace corvane::clip {
namespace {

// Zero or negative periods become the 300 ms default, so the wait loop never advances by a
// non-positive step.
std::chrono::milliseconds sanitize(std::chrono::milliseconds d) {
  return d.count() > 0 ? d : kDefaultPollInterval;
}

}  // namespace

Watcher::Watcher(Bridge& bridge, base::Clock& clock, std::chrono::milliseconds interval, Handler handler,
                 base::LoggerPtr log)
    : bridge_(bridge),
      clock_(clock),
      handler_(std::move(handler)),
      log_(log ? std::move(log) : base::Logger::Discard()),
      interval_(sanitize(interval)) {}

Watcher::~Watcher() {
  std::vector<Task> tasks;
  {
    std::lock_guard g(mu_);
    running_ = false;
    // Swapping the tasks out lets the joins happen after mu_ is released, so a handler that calls
    // Running or Stop cannot block this destructor on the lock.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    t.thread.request_stop();
    // Destroyed from its own handler: the task cannot join itself.
    if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
  }
  // jthread destructors join.
}

void Watcher::Start() {
  // Declared before the lock guard, so the reaped threads are destroyed, and joined, after mu_ is
  // released.
  std::vector<Task> finished;
  std::lock_guard g(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Only tasks whose run has returned are reaped; the calling task itself is kept because a
    // jthread cannot join itself.
    if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
      finished.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  if (!running_) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Copied under the lock, so a later SetInterval affects only the next task.
    auto interval = interval_;
    tasks_.push_back(Task{std::jthread([this, interval, done](std::stop_token st) {
                            run(st, interval);
                            done->store(true);
                          }),
                          done});
    running_ = true;
  }
  // finished tasks have returned from run(); joining them here is immediate.
}

void Watcher::Stop() {
  std::lock_guard g(mu_);
  if (!running_) return;
  // Only the live task, the last in the list, is stopped; it stays in tasks_ until a Start or the
  // destructor reaps it.
  tasks_.back().thread.request_stop();
  running_ = false;
}

bool Watcher::Running() const {
  std::lock_guard g(mu_);
  return running_;
}

void Watcher::SetInterval(std::chrono::milliseconds d) {
  std::lock_guard g(mu_);
  interval_ = sanitize(d);
}

std::chrono::milliseconds Watcher::Interval() const {
  std::lock_guard g(mu_);
  return interval_;
}

void Watcher::run(std::stop_token st, std::chrono::milliseconds interval) {
  int64_t last = bridge_.Sequence();
  std::mutex m;
  std::condition_variable_any cv;
  base::SteadyTime next = clock_.Steady() + interval;
  bool pending = false;  // a tick fell due while the last one was processed
  while (true) {
    if (!pending) {
      std::unique_lock lk(m);
      // The predicate is never true, so only the deadline or a stop request ends the wait.
      clock_.WaitUntil(lk, cv, st, next, [] { return false; });
    }
    if (st.stop_requested()) return;
    const bool wasPending = pending;
    pending = false;
    tick(last);
    // Like a ticker with a one-slot channel: ticks missed while busy collapse
    // into one immediate tick; later ticks stay on the original phase.
    if (!wasPending) next += interval;
    auto now = clock_.Steady();
    if (now >= next) {
      pending = true;
      // Example with a 300 ms interval: a tick due at 300 that ends at 1000 moves next to 600 and
      // then to 1200 with one tick pending; that immediate tick does not advance next, so polling
      // resumes at 1200.
      next += ((now - next) / interval) * interval + interval;
    }
  }
}

void Watcher::tick(int64_t& last) {
  const int64_t seq = bridge_.Sequence();
  if (seq == last) return;
  last = seq;  // considered exactly once, whatever happens below
  const bool self = selfWrite_.exchange(false);
  if (paused_.load()) {
    log_->Debug("clipboard change ignored while paused");
    return;
  }
  auto content = bridge_.Read();
  if (!content) {
    log_->Debug("clipboard change without usable content");
    return;
  }
  Source source;
  if (self) {
    source.Self = true;
  } else {
    source = bridge_.FrontmostApp();
  }
  if (!handler_) return;
  std::lock_guard g(deliverMu_);
  handler_(*content, source);
}

std::unique_ptr<Watcher> NewWatcher(Bridge& bridge, base::Clock& clock, std::chrono::milliseconds interval,
                                    Watcher::Handler handler, base::LoggerPtr log) {
  return std::make_unique<Watcher>(bridge, clock, interval, std::move(handler), std::move(log));
}

}  // namespace corvane::clip
