// Entry of `corvane`, the program users run. The history commands (sync add,
// sync list) run here; everything else, the desktop application and the sync
// commands, runs in corvane-app, which this process then becomes. Listing the
// history from a script or a shell prompt thus never loads the network,
// keychain and GUI libraries, whose start-up alone costs several times the query.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/cli.h"

namespace {

// corvane-app beside this executable (the build tree, a relocatable install),
// else in ../libexec/corvane (a system install). /proc/self/exe follows the
// symlinks the program may be started through.
std::filesystem::path appProgram() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "corvane-app";
  auto dir = self.parent_path();
  auto beside = dir / "corvane-app";
  if (std::filesystem::exists(beside, ec)) return beside;
  auto libexec = dir.parent_path() / "libexec" / "corvane" / "corvane-app";
  if (std::filesystem::exists(libexec, ec)) return libexec;
  return beside;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "sync" && corvane::cli::HasCommand(argv[2])) {
    std::vector<std::string> args(argv, argv + argc);
    return corvane::cli::Main(args, corvane::base::ProcessEnv(), std::cout, std::cerr);
  }
  auto app = appProgram();
  ::execv(app.c_str(), argv);
  int e = errno;
  std::cerr << "error: cannot start " << app.string() << ": " << std::strerror(e) << "\n";
  return 1;
}
