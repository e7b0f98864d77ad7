// The desktop start-up without a shell: the controller runs capture (watcher,
// start-up capture) and sync on the X11 clipboard bridge until SIGINT or
// SIGTERM, then stops. No window, tray or hotkey.
#pragma once

#include "cli/cli.h"

namespace corvane::desktop {

// Exit status 0 after a signal ended the run; 1 (with a message on the error
// stream) when there is no X display.
int RunHeadless(const cli::DesktopStartup& startup);

}  // namespace corvane::desktop
