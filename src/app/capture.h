// Capture intake and pasting: the controller's clipboard side.
//
// The Controller (controller.h) declares the operations; this header holds the
// records and helpers they share: the Info status record, the exclusion rule
// and the clipboard state the controller owns (bridge, watcher, the remembered
// frontmost application and the short background tasks of Start and paste).
//
// Without a bridge (the command line) no watcher exists: Start records nothing,
// paste fails with kErrNoClipboard, and the pause flag is kept for info alone.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "clip/bridge.h"
#include "clip/content.h"
#include "clip/watcher.h"

namespace corvane::app {

// The platform name reported to the pages.
inline constexpr std::string_view kPlatformOS = "linux";
// How long the re-activated application gets before the paste keystroke.
inline constexpr std::chrono::milliseconds kPasteDelay{150};

inline constexpr std::string_view kErrNoClipboard = "clipboard: not available in this process";
inline constexpr std::string_view kMsgPasteNotPermitted =
    "paste requested but keystroke injection is not permitted; copied only";

// The capture and environment status shown by the pages.
struct Info {
  std::string OS;
  std::string Version;
  std::string Hotkey;
  std::string HotkeyError;
  bool CanPaste = false;
  bool Paused = false;
  int64_t Count = 0;
  bool AutostartEnabled = false;
  std::string DataDir;

  friend bool operator==(const Info&, const Info&) = default;
};

// "os", "version", "hotkey", "hotkeyError", "canPaste", "paused", "count",
// "autostartEnabled", "dataDir" in this order, every member always written.
base::Json ToJson(const Info& info);

// Whether a copy from source must not be recorded: some entry of list, trimmed
// (blank entries skipped), equals source.Name or source.ID ignoring case, or is
// a case-insensitive suffix of a non-empty source.ID. An empty source matches
// nothing.
bool isExcluded(const std::vector<std::string>& list, const clip::Source& source);

// Short background tasks (start-up sync start, paste activation and keystroke),
// each ended through its stop token and joined by StopAll or the destructor.
class TaskSet {
 public:
  ~TaskSet() { StopAll(); }
  void Spawn(std::function<void(std::stop_token)> fn);
  // Requests every task to stop and waits for all of them.
  void StopAll();
  // Waits for every task without asking it to stop.
  void JoinAll();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> take();

  std::mutex mu_;
  std::vector<Task> tasks_;
};

// The controller's clipboard state. bridge and watcher are null on the command line.
struct CaptureState {
  clip::Bridge* bridge = nullptr;
  base::Clock* clock = nullptr;
  std::unique_ptr<clip::Watcher> watcher;
  std::atomic<bool> pausedNoWatcher{false};

  // mu guards lastSource, hotkey and hotkeyErr; never held across a call out.
  std::mutex mu;
  clip::Source lastSource;
  std::string hotkey;
  std::string hotkeyErr;

  TaskSet startTasks;  // the start-up sync start
  TaskSet pasteTasks;  // activation and keystroke of pastes
};

}  // namespace corvane::app
