/*
 * Starts a private display for GUI tests once per test binary: an optional session dbus-daemon, an
 * Xvfb server and the openbox window manager, launched by a gtest global environment registered
 * during static initialisation. SetUp runs its steps in a fixed order, because DISPLAY must be
 * known before openbox starts and the window-manager check opens that display. Any failed step
 * returns early. That leaves `ready` false and `skipReason` naming the step, and both are read
 * through XSessionReady and XSessionSkipReason. The child processes are kept in the environment
 * object and are never stopped explicitly.
 */
#include "x_session.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>

namespace corvane::testing {

namespace {

// Set to true only on the last line of SetUp, after every step has succeeded.
bool ready = false;
// This default stays in place if SetUp never ran, for example when the global environment was not
// set up.
std::string skipReason = "the X session was not started";

// Splits PATH on ':' and checks each directory for an executable entry with this name; an unset
// PATH falls back to "/usr/bin:/bin". For example, "/usr/bin:/bin" with "Xvfb" checks
// "/usr/bin/Xvfb" and then "/bin/Xvfb". Using `<=` lets an empty trailing segment be checked as
// well, as the directory "".
bool haveProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Waits until a window manager has announced itself (EWMH).
bool waitForWindowManager(std::chrono::seconds timeout) {
  // Opens the display named by DISPLAY, which SetUp has already set to the new Xvfb.
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  bool found = false;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!found && std::chrono::steady_clock::now() < end) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    // Reads at most one item of _NET_SUPPORTING_WM_CHECK from the root window. n == 1 means the
    // window manager has set it. Otherwise the loop retries every 20 ms until the timeout.
    if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success && n == 1) {
      found = true;
    }
    // Freed on every pass, including passes that found nothing, because the call may still return
    // an allocation.
    if (data) XFree(data);
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XCloseDisplay(d);
  return found;
}

class XSession : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("CORVANE_TEST_NODISPLAY") != nullptr) {
      skipReason = "running without a display";
      return;
    }
    // Both programs are required; the first one missing is named in the skip reason.
    for (const char* prog : {"Xvfb", "openbox"}) {
      if (!haveProgram(prog)) {
        skipReason = std::string(prog) + " is not installed (scripts/deps installs it)";
        return;
      }
    }
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    // A private bus is started only when none is configured. Its address comes from the line that
    // --print-address=1 writes to stdout, and an empty line leaves the variable unset.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr && haveProgram("dbus-daemon")) {
      dbus_ = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                                               "--print-address=1"},
                                      std::map<std::string, std::string>{}, true);
      if (auto addr = dbus_->ReadLine(); addr && !addr->empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", addr->c_str(), 1);
    }
    // With -displayfd 1, Xvfb picks a free display number and writes it to stdout. -noreset keeps
    // the server from resetting when its last client disconnects.
    xvfb_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen",
                                                             "0", "1280x800x24", "-noreset"},
                                    std::map<std::string, std::string>{}, true);
    auto num = xvfb_->ReadLine(std::chrono::seconds(20));
    if (!num || num->empty()) {
      skipReason = "Xvfb did not start";
      return;
    }
    ::setenv("DISPLAY", (":" + *num).c_str(), 1);
    wm_ = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"},
                                  std::map<std::string, std::string>{}, true);
    if (!waitForWindowManager(std::chrono::seconds(20))) {
      skipReason = "openbox did not start";
      return;
    }
    ready = true;
  }

  // Nothing to stop here: GTK keeps its display connection until the process
  // exits and ends the process when the server goes first. The servers get
  // SIGTERM when this process ends.

 private:
  // Held by the environment; no TearDown stops them.
  std::unique_ptr<Child> dbus_, xvfb_, wm_;
};

// Registration happens at static initialisation, so gtest runs SetUp before any test. The
// environment object passes to gtest.
[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new XSession);

}  // namespace

// Meaningful only after gtest has run the global SetUp.
bool XSessionReady() { return ready; }
const std::string& XSessionSkipReason() { return skipReason; }

}  // namespace corvane::testing
