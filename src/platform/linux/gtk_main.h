// The GTK main thread. GTK is not thread-safe: every GTK, GDK and Xlib call
// on GDK's display runs on this one thread, reached through Call().
//
// GtkMain::Get() initialises GTK once per process with the X11 backend forced
// (so the program also runs under XWayland). Unless a shell already runs the
// GTK main loop on its own thread (it then calls UseCallerLoop() first, from
// that thread, after gtk_init), Get() starts a thread that runs it for the life
// of the process. Without a display, Status() says why and Call() refuses.
// When the X server goes away the process logs it and ends with status 1 (as
// GDK does; GTK cannot continue without its display).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/error.h"

namespace corvane::platform::linux_ {

class GtkMain {
 public:
  static GtkMain& Get();
  // Declares that the calling thread initialised GTK and runs its main loop.
  // Must come before the first Get().
  static void UseCallerLoop();

  // Ok, or "no X display: cannot open <name>" (Errc::Unavailable).
  const base::Status& Status() const { return status_; }
  bool OnMainThread() const { return std::this_thread::get_id() == mainThread_; }

  // Runs fn on the main thread and waits for it. When fn has not started
  // within timeout (the loop is stuck) it is dropped and never runs: the answer
  // is then nullopt (false for void functions), as it is when GTK is unavailable.
  // Once started, fn is always waited for, so it may capture references.
  // Called on the main thread, fn runs at once.
  template <class F>
  auto Call(F&& fn, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      return run(std::function<void()>(std::forward<F>(fn)), timeout);
    } else {
      std::optional<R> out;
      run([&] { out.emplace(fn()); }, timeout);
      return out;
    }
  }

 private:
  GtkMain();
  bool run(std::function<void()> fn, std::chrono::milliseconds timeout);

  base::Status status_;
  std::thread::id mainThread_;
};

}  // namespace corvane::platform::linux_
