#include "cli/commands.h"

#include "cli/cli.h"

namespace corvane::cli {
namespace {

// The launcher's copy of this table has the history commands only; the sync
// commands need the controller and the libraries behind it.
constexpr Command kCommands[] = {
#ifdef CORVANE_HAVE_APP
    {"status", RunStatus}, {"login", RunLogin}, {"register", RunRegister}, {"folder", RunFolder},
    {"off", RunOff},       {"run", RunRun},
#endif
    {"add", RunAdd},       {"list", RunList},
};

}  // namespace

const Command* FindCommand(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

bool HasCommand(std::string_view name) { return FindCommand(name) != nullptr; }

int PrintError(std::ostream& err, std::string_view text) {
  err << "error: " << text << "\n";
  err.flush();
  return 1;
}

}  // namespace corvane::cli
