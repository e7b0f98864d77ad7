// Process entry: everything else lives in the component libraries.
#include <iostream>
#include <string>
#include <vector>

#include "base/malloc_policy.h"
#include "cli/cli.h"
#ifdef CORVANE_HAVE_DESKTOP
#include "desktop/headless.h"
#endif

int main(int argc, char** argv) {
  corvane::base::UseMappedLargeBuffers();
  std::vector<std::string> args(argv, argv + argc);
#ifdef CORVANE_HAVE_DESKTOP
  corvane::cli::DesktopMain desktop = &corvane::desktop::RunHeadless;
#else
  corvane::cli::DesktopMain desktop = nullptr;
#endif
  return corvane::cli::Main(args, corvane::base::ProcessEnv(), std::cout, std::cerr, desktop);
}
