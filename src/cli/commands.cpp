#include "cli/commands.h"

namespace corvane::cli {
namespace {

constexpr Command kCommands[] = {
    {"status", RunStatus}, {"login", RunLogin}, {"register", RunRegister}, {"folder", RunFolder},
    {"off", RunOff},       {"run", RunRun},     {"add", RunAdd},           {"list", RunList},
};

}  // namespace

const Command* FindCommand(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

int PrintError(std::ostream& err, std::string_view text) {
  err << "error: " << text << "\n";
  err.flush();
  return 1;
}

}  // namespace corvane::cli
