#include "desktop/headless.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

#include "app/controller.h"
#include "base/build_info.h"
#include "platform/linux/x11_bridge.h"

namespace corvane::desktop {

int RunHeadless(const cli::DesktopStartup& su) {
  // SIGINT and SIGTERM are taken with sigwait below. They are blocked before
  // the bridge starts the GTK thread, so every thread inherits the mask and no
  // handler ever runs.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  struct MaskRestore {
    sigset_t mask;
    ~MaskRestore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};

  // Declared before the controller, so the controller (which uses it) ends first.
  std::unique_ptr<clip::Bridge> bridge = platform::linux_::NewX11Bridge({.log = su.log});
  if (auto ok = bridge->Available(); !ok) {
    su.err << "corvane: cannot start the desktop application: " << ok.error().Text()
           << " (set DISPLAY to an X11 display, or use the command line: corvane sync <command>)\n";
    su.err.flush();
    return 1;
  }

  app::ControllerOptions opts;
  opts.env = su.env;
  opts.dataDir = su.dataDir;
  opts.bridge = bridge.get();
  auto ctl = app::NewController(nullptr, su.store, su.settings, build::kVersion, su.log, std::move(opts));
  ctl->Start();

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  su.log->Info("stopping", {{"signal", std::string(sigabbrev_np(sig) ? sigabbrev_np(sig) : "?")}});
  ctl->Stop();
  ctl.reset();
  return 0;
}

}  // namespace corvane::desktop
