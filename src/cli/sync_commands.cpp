// The sync commands: status, login, register, folder, off and run. They drive
// a controller without a desktop shell; commands that start the engine let it
// work for the time given by -for and print the final status as JSON.
#include "cli/sync_commands.h"

#include <unistd.h>

#include <iostream>
#include <string>

#include <fmt/format.h>

#include "cli/commands.h"

#ifdef CORVANE_HAVE_APP
#include "app/controller.h"
#include "base/build_info.h"
#endif

namespace corvane::cli {

// The flush makes the JSON visible at once even when out is buffered.
void printJSON(std::ostream& out, const base::Json& value) {
  out << base::DumpJson(value, 2) << "\n";
  out.flush();
}

#ifdef CORVANE_HAVE_APP

namespace {

// The interval at which runEngine sleeps and then polls the status. With -for 8s that is about 16
// polls.
constexpr auto kSettleCheck = std::chrono::milliseconds(500);

std::unique_ptr<app::Controller> newController(Invocation& inv) {
  app::ControllerOptions o;
  o.dataDir = inv.dataDir;
  // Each command builds its own controller, which shares the invocation's store, settings and
  // logger.
  return app::NewController(nullptr, inv.store, inv.settings, build::kVersion, inv.logger, std::move(o));
}

// Progress is for people watching a terminal; scripts and tests read only
// standard output, which keeps exactly the final JSON.
bool errIsTerminal(const std::ostream& err) { return &err == &std::cerr && ::isatty(STDERR_FILENO) == 1; }

// Checks run in order of precedence: an error is shown first, then push, pull, pending and finally
// the connection state.
std::string progressLine(const sync::Status& st) {
  if (!st.Error.empty()) return "sync: " + st.Error;
  if (st.Syncing && st.Pending > 0) return fmt::format("sync: pushing, {} pending", st.Pending);
  if (st.Syncing) return "sync: pulling";
  if (st.Pending > 0) return fmt::format("sync: {} pending", st.Pending);
  return st.Connected ? "sync: up to date" : "sync: connecting";
}

// LastSync must be at least 1, so a connection with nothing pending still waits until a sync has
// been recorded.
bool settled(const sync::Status& st) { return st.Connected && st.Pending == 0 && st.LastSync >= 1 && !st.Syncing; }

int needPassphrase(Invocation& inv) { return PrintError(inv.err, "set CORVANE_PASSPHRASE"); }

int runFor(Invocation& inv, app::Controller& c) {
  RunEngineOptions o;
  o.progress = errIsTerminal(inv.err);
  return runEngine(c, inv.flags.forDuration, inv.out, inv.err, o);
}

// Login and register share this path and differ only in register_. The passphrase is checked
// before any controller is built.
int login(Invocation& inv, bool register_) {
  if (inv.passphrase.empty()) return needPassphrase(inv);
  auto c = newController(inv);
  if (auto st = c->SyncLogin(inv.flags.email, inv.passphrase, register_); !st) {
    return PrintError(inv.err, st.error().Text());
  }
  return runFor(inv, *c);
}

}  // namespace

int runEngine(app::Controller& c, std::chrono::nanoseconds d, std::ostream& out, std::ostream& err,
              const RunEngineOptions& opts) {
  base::Clock& clock = opts.clock != nullptr ? *opts.clock : base::SystemClock();
  // When d is zero or negative, the deadline has already passed, the loop never runs and the
  // status is reported at once.
  const base::SteadyTime deadline = clock.Steady() + std::chrono::duration_cast<base::SteadyTime::duration>(d);
  bool drew = false;
  while (clock.Steady() < deadline) {
    // The sleep comes before the first poll, so even an engine that has already settled is given
    // one interval.
    clock.SleepFor(kSettleCheck);
    sync::Status st = c.SyncStatus();
    if (opts.progress) {
      // "\r\033[K" returns to the start of the line and clears it, so each progress line replaces
      // the one before.
      err << "\r\033[K" << progressLine(st);
      err.flush();
      drew = true;
    }
    if (settled(st)) break;
  }
  // The line is cleared only if something was drawn, which leaves err untouched when progress is
  // off.
  if (drew) {
    err << "\r\033[K";
    err.flush();
  }
  // The status is read again rather than reused from the last poll, and the controller is stopped
  // before the JSON is printed.
  sync::Status final = c.SyncStatus();
  c.Stop();
  printJSON(out, app::StatusJson(final));
  return final.Error.empty() ? 0 : 1;
}

// status does not start the engine. If counting items or pending items fails, it prints 0 instead
// of failing.
int RunStatus(Invocation& inv) {
  auto c = newController(inv);
  inv.out << "version: " << c->Version() << "\n";
  inv.out << "server: " << c->serverURL() << "\n";
  printJSON(inv.out, app::StatusJson(c->SyncStatus()));
  auto count = inv.store.Count();
  auto pending = inv.store.DirtyCount();
  inv.out << "data dir: " << inv.dataDir << "\n"
          << "items: " << (count ? *count : 0) << "  pending: " << (pending ? *pending : 0) << "\n";
  inv.out.flush();
  return 0;
}

int RunLogin(Invocation& inv) { return login(inv, false); }
int RunRegister(Invocation& inv) { return login(inv, true); }

int RunFolder(Invocation& inv) {
  if (inv.passphrase.empty()) return needPassphrase(inv);
  auto c = newController(inv);
  if (auto st = c->SyncUseFolder(inv.flags.path, inv.passphrase); !st) return PrintError(inv.err, st.error().Text());
  return runFor(inv, *c);
}

int RunOff(Invocation& inv) {
  auto c = newController(inv);
  if (auto st = c->SyncDisable(); !st) return PrintError(inv.err, st.error().Text());
  inv.out << "sync off\n";
  inv.out.flush();
  return 0;
}

int RunRun(Invocation& inv) {
  auto c = newController(inv);
  // The headless engine is started before runFor, which only waits for it and reports.
  c->StartSyncHeadless();
  return runFor(inv, *c);
}

#else  // the controller is not part of this build yet

namespace {
// In this build every sync command fails with status 1 through this message.
int notBuilt(Invocation& inv) { return PrintError(inv.err, "sync is not part of this build"); }
}  // namespace

int RunStatus(Invocation& inv) { return notBuilt(inv); }
int RunLogin(Invocation& inv) { return notBuilt(inv); }
int RunRegister(Invocation& inv) { return notBuilt(inv); }
int RunFolder(Invocation& inv) { return notBuilt(inv); }
int RunOff(Invocation& inv) { return notBuilt(inv); }
int RunRun(Invocation& inv) { return notBuilt(inv); }

#endif

}  // namespace corvane::cli
