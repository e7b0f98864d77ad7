// The commands of the command line: what the frame hands each of them, and the
// table the frame dispatches on. A new command is one handler plus one row in
// the table (commands.cpp). Internal to the cli component.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "cli/flags.h"
#include "config/manager.h"
#include "store/store.h"

namespace corvane::cli {

// The parsed flags of one invocation.
struct Flags {
  std::string email;
  std::string path;
  std::string text;
  Duration forDuration{};
};

// Everything a command may use; owned by the frame for the command's run.
struct Invocation {
  std::string_view command;
  config::Manager& settings;
  store::Store& store;
  std::string dataDir;
  base::LoggerPtr logger;
  Flags flags;
  std::string passphrase;  // CORVANE_PASSPHRASE; never logged
  std::ostream& out;
  std::ostream& err;
};

using Handler = int (*)(Invocation&);

struct Command {
  std::string_view name;
  Handler run;
};

// The command with exactly that name (case-sensitive), or nullptr.
const Command* FindCommand(std::string_view name);

// Writes "error: <text>" on one line to err and returns 1.
int PrintError(std::ostream& err, std::string_view text);

// History commands (history_commands.cpp).
int RunAdd(Invocation& inv);
int RunList(Invocation& inv);
// One line of `list`, with its final newline.
std::string FormatListLine(const store::Item& item);

// Sync commands (sync_commands.cpp).
int RunStatus(Invocation& inv);
int RunLogin(Invocation& inv);
int RunRegister(Invocation& inv);
int RunFolder(Invocation& inv);
int RunOff(Invocation& inv);
int RunRun(Invocation& inv);

}  // namespace corvane::cli
