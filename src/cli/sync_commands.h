// The sync commands' building blocks that tests drive directly: the settle
// loop that lets an engine work for a bounded time, and the JSON printer.
// Internal to the cli component; the handlers themselves are in commands.h.
#pragma once

#include <chrono>
#include <ostream>

#include "base/clock.h"
#include "base/json.h"

namespace corvane::app {
class Controller;
}

namespace corvane::cli {

// The value as JSON indented by two spaces per level, then a line feed.
void printJSON(std::ostream& out, const base::Json& value);

struct RunEngineOptions {
  // Progress lines (pending count, push or pull under way) go to err, redrawn
  // in place; only wanted when err is a terminal.
  bool progress = false;
  base::Clock* clock = nullptr;  // nullptr = the system clock
};

// Lets the controller's engine work until it has settled (connected, nothing
// pending, a pull completed, no cycle running) or d has passed, checking every
// 500 ms; then stops the controller, prints the final status as JSON to out and
// returns 1 when that status carries an error, else 0. A d of zero or less
// reports at once.
int runEngine(app::Controller& c, std::chrono::nanoseconds d, std::ostream& out, std::ostream& err,
              const RunEngineOptions& opts = {});

}  // namespace corvane::cli
