/*
 * Main sends "corvane sync ..." to RunCli and everything else to the desktop start-up. Both paths
 * load settings, find the data directory and open history.db, and a StoreCloser closes the
 * database when the function returns. RunCli parses flags into an Invocation, takes the passphrase
 * from the environment, and runs the named command. Usage, flag and unknown-command failures exit
 * with 2. Start-up failures on the desktop path exit with 1.
 */
#include "cli/cli.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/log.h"
#include "cli/commands.h"
#include "config/manager.h"
#include "store/store.h"

namespace corvane::cli {
namespace {

constexpr auto kDefaultRunFor = std::chrono::seconds(8);

base::LoggerPtr streamLogger(base::LogLevel level, std::ostream& os) {
  // The sink holds os by reference, so the stream must outlive the logger.
  return std::make_shared<base::Logger>(level, [&os](std::string_view line) {
    os << line;
    os.flush();
  });
}

// Closes the database on every way out of the command.
struct StoreCloser {
  store::Store& s;
  // A destructor cannot return the Close status, so it is dropped.
  ~StoreCloser() { (void)s.Close(); }
};

// Go's log format ("2006/01/02 15:04:05 "), local time.
std::string timestampPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Returns 1 so that callers can write return fatal(...).
int fatal(std::ostream& err, std::string_view step, const base::Error& e) {
  err << timestampPrefix() << step << ": " << e.Text() << "\n";
  err.flush();
  return 1;
}

// The start-up shared with the desktop application; the desktop start-up
// itself takes over where the database is open.
int runDesktop(const base::Env& env, std::ostream& err, DesktopMain desktop) {
  // Any non-empty value turns on debug logging.
  bool debug = !env("CORVANE_DEBUG").empty();
  auto logger = streamLogger(debug ? base::LogLevel::Debug : base::LogLevel::Info, err);
  auto settings = config::Load(env, logger);
  if (!settings) return fatal(err, "load settings", settings.error());
  auto dir = config::Dir(env);
  if (!dir) return fatal(err, "data dir", dir.error());
  auto db = store::Store::Open(*dir + "/history.db", {.logger = logger});
  if (!db) return fatal(err, "open history db", db.error());
  // Declared only after the open succeeds, so Close runs on every later return, including after
  // desktop returns.
  StoreCloser closer{**db};
  // The desktop receives the settings and database opened here, and they are closed as soon as it
  // returns.
  if (desktop != nullptr) return desktop(DesktopStartup{env, err, logger, debug, **settings, **db, *dir});
  err << timestampPrefix()
      << "the desktop application is not built yet; use the command line: corvane sync <command>\n";
  err.flush();
  return 1;
}

}  // namespace

int RunCli(std::span<const std::string> args, const base::Env& env, std::ostream& out, std::ostream& err) {
  // With no command name, the usage line is printed and the exit code is 2.
  if (args.empty()) {
    err << kUsageLine << "\n";
    err.flush();
    return 2;
  }
  const std::string& name = args[0];
  // The command line always logs at Info; CORVANE_DEBUG is for the desktop.
  auto logger = streamLogger(base::LogLevel::Info, err);

  auto settings = config::Load(env, logger);
  if (!settings) return PrintError(err, settings.error().Text());
  auto dir = config::Dir(env);
  if (!dir) return PrintError(err, dir.error().Text());
  auto db = store::Store::Open(*dir + "/history.db", {.logger = logger});
  if (!db) return PrintError(err, db.error().Text());
  StoreCloser closer{**db};

  Invocation inv{name, **settings, **db, *dir, logger, {}, "", out, err};
  FlagSet fs("sync " + name);
  // The default email comes from the loaded settings, so the flag only overrides it.
  fs.String(&inv.flags.email, "email", (*settings)->Get().Sync.Email, "account email");
  fs.String(&inv.flags.path, "path", "", "sync folder");
  fs.String(&inv.flags.text, "text", "", "text to add");
  fs.DurationFlag(&inv.flags.forDuration, "for", kDefaultRunFor, "how long to run the engine");
  // Arguments after the first non-flag are ignored.
  if (fs.Parse(args.subspan(1), err) != FlagSet::Outcome::Ok) {
    err.flush();
    return 2;
  }
  // The passphrase is read from the environment, not from a flag, so it does not appear in the
  // argument list.
  inv.passphrase = env("CORVANE_PASSPHRASE");

  const Command* cmd = FindCommand(name);
  if (cmd == nullptr) {
    err << "unknown sync command: " << name << "\n";
    err.flush();
    return 2;
  }
  return cmd->run(inv);
}

int Main(std::span<const std::string> argv, const base::Env& env, std::ostream& out, std::ostream& err,
         DesktopMain desktop) {
  // For "corvane sync push --for 5s", RunCli receives {"push", "--for", "5s"}. Any other argv,
  // including one with no arguments, starts the desktop.
  if (argv.size() >= 2 && argv[1] == "sync") return RunCli(argv.subspan(2), env, out, err);
  return runDesktop(env, err, desktop);
}

}  // namespace corvane::cli
