// Watcher: turns the clipboard into a stream of captures.
//
// A poll task reads the bridge's change counter every interval. When the
// counter moved it reads the content once, works out where it came from and
// calls the handler with (Content, Source), on the poll task, one capture at a
// time. Contract:
//   - the content present when polling starts is not delivered;
//   - each observed change is considered exactly once: a change dropped because
//     the watcher was paused or nothing usable was read is never delivered
//     later; several changes between two ticks are one change (the content at
//     the tick);
//   - after MarkSelfWrite the next change is delivered with Source{Self = true}
//     without asking for the frontmost application; the flag is consumed by that
//     change even when it is dropped (paused, unreadable);
//   - ticks that fall due while the handler runs are not queued: at most one is
//     pending, so a slow handler delays polling but never causes a burst.
//
// Thread safety: every method may be called from any thread, including from the
// handler. Start/Stop/SetInterval take a short lock that is never held while the
// bridge or the handler runs. The destructor stops and joins the poll task(s).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "clip/bridge.h"
#include "clip/content.h"

namespace corvane::clip {

inline constexpr std::chrono::milliseconds kDefaultPollInterval{300};

class Watcher {
 public:
  using Handler = std::function<void(const Content&, const Source&)>;

  // A stopped, unpaused watcher. A non-positive interval becomes 300 ms. handler
  // may be empty: captures are then read and dropped. bridge and clock must
  // outlive the watcher.
  Watcher(Bridge& bridge, base::Clock& clock, std::chrono::milliseconds interval, Handler handler,
          base::LoggerPtr log = nullptr);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the poll task unless one is running.
  void Start();
  // Cancels the running poll task, if any, and returns at once; a task that is
  // in the middle of a tick finishes it first.
  void Stop();
  bool Running() const;

  // The period of the next Start; a running task keeps its own. Non-positive → 300 ms.
  void SetInterval(std::chrono::milliseconds d);
  std::chrono::milliseconds Interval() const;

  // Effective at the next tick: changes are noticed but not read or delivered.
  void SetPaused(bool paused) { paused_.store(paused); }
  bool Paused() const { return paused_.load(); }

  // Call immediately before this program writes the clipboard.
  void MarkSelfWrite() { selfWrite_.store(true); }
  // Call when that write failed, so the user's next copy is not taken for ours.
  void ClearSelfWrite() { selfWrite_.store(false); }

  // Reads the clipboard now (the bridge's reader).
  std::optional<Content> Read() { return bridge_.Read(); }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void run(std::stop_token st, std::chrono::milliseconds interval);
  void tick(int64_t& last);

  Bridge& bridge_;
  base::Clock& clock_;
  const Handler handler_;
  const base::LoggerPtr log_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> selfWrite_{false};

  mutable std::mutex mu_;  // guards interval_, running_, tasks_
  std::chrono::milliseconds interval_;
  bool running_ = false;   // the last task in tasks_ is the live one
  std::vector<Task> tasks_;  // the live task and stopped ones still finishing a tick

  std::mutex deliverMu_;  // one handler call at a time, also across a Stop/Start
};

std::unique_ptr<Watcher> NewWatcher(Bridge& bridge, base::Clock& clock, std::chrono::milliseconds interval,
                                    Watcher::Handler handler, base::LoggerPtr log = nullptr);

}  // namespace corvane::clip
