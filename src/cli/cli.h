// Process entry and the `sync` command line.
//
// Both run in-process for tests: the environment is passed as a lookup, and
// results and errors go to the given streams (normal results to out, every
// error and log line to err). Exit statuses: 0 success, 1 the command ran and
// failed (settings, data directory or database included), 2 the invocation
// was wrong (no command, a flag error or a help request, an unknown command).
// One call at a time per data directory is the intended use; concurrent use
// of one database with another process is arbitrated by the database.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/log.h"

namespace corvane::config {
class Manager;
}
namespace corvane::store {
class Store;
}

namespace corvane::cli {

inline constexpr const char* kUsageLine = "usage: Corvane sync <status|login|register|folder|off|run|add|list> [flags]";

// The arguments after "sync": a command name, then that command's flags.
int RunCli(std::span<const std::string> args, const base::Env& env, std::ostream& out, std::ostream& err);

// What the shared start-up hands to the desktop start-up: the logger (Debug
// level when CORVANE_DEBUG is set), the loaded settings, the open database and
// the data directory. The database is closed after the desktop start-up returns.
struct DesktopStartup {
  const base::Env& env;
  std::ostream& err;
  base::LoggerPtr log;
  bool debug = false;
  config::Manager& settings;
  store::Store& store;
  std::string dataDir;
};
// The desktop start-up; answers the exit status.
using DesktopMain = int (*)(const DesktopStartup&);

// Whether this build's command table has the sync command of that name.
bool HasCommand(std::string_view name);

// Process entry: argv[0] is the program. "sync" as the first argument runs the
// command line; anything else the shared start-up and then desktop (when this
// build has no desktop application, a message and status 1).
int Main(std::span<const std::string> argv, const base::Env& env, std::ostream& out, std::ostream& err,
         DesktopMain desktop = nullptr);

}  // namespace corvane::cli
