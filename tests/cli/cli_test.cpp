/*
 * Tests the sync command line in two ways: in-process through RunCli with string streams and a map
 * environment, and as the built corvane binary run as a child process. Each test uses its own
 * temporary data directory, passed as CORVANE_DATA_DIR. Some tests open history.db directly
 * through store::Store to seed items or inspect them. The checks cover exit codes (0 success, 1
 * runtime error, 2 usage), the exact standard output and error, the column layout of list lines,
 * and that broken or read-only data directories leave existing files byte-for-byte unchanged.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/commands.h"
#include "config/manager.h"
#include "store/store.h"
#include "testing.h"

namespace corvane::cli {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::BinDir;
using corvane::testing::ReadFileOrDie;
using corvane::testing::RunProcess;
using corvane::testing::TempDir;
using corvane::testing::WriteFileOrDie;

// The exact help for "sync add", with flags in alphabetical order. It is printed for -h and after
// every flag parse error.
constexpr const char* kAddUsage =
    "Usage of sync add:\n"
    "  -email string\n"
    "    \taccount email\n"
    "  -for duration\n"
    "    \thow long to run the engine (default 8s)\n"
    "  -path string\n"
    "    \tsync folder\n"
    "  -text string\n"
    "    \ttext to add\n";

struct CliRun {
  int code;
  std::string out, err;
};

// The command line in-process, on the data directory dir.
CliRun cli(const std::string& dir, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  // The given data directory overrides any CORVANE_DATA_DIR passed in env.
  env["CORVANE_DATA_DIR"] = dir;
  std::ostringstream out, err;
  int code = RunCli(args, base::MapEnv(env), out, err);
  return {code, out.str(), err.str()};
}

// On an open failure this records a non-fatal test failure and returns nullptr.
std::unique_ptr<store::Store> openStore(const std::string& dir) {
  auto s = store::Store::Open(dir + "/history.db");
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

TEST(Cli, FrameOutcomes) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string err;  // exact standard error; standard output stays empty
  };
  // Command names are case-sensitive, and "-text=" counts as missing. Unknown flags and unparsable
  // durations print the reason followed by the usage.
  const Case cases[] = {
      {{}, {}, 2, std::string(kUsageLine) + "\n"},
      {{"bogus"}, {}, 2, "unknown sync command: bogus\n"},
      {{"LIST"}, {}, 2, "unknown sync command: LIST\n"},
      {{"add"}, {}, 1, "error: -text required\n"},
      {{"add", "-text="}, {}, 1, "error: -text required\n"},
      {{"add", "-h"}, {}, 2, kAddUsage},
      {{"add", "-nope", "x"}, {}, 2, std::string("flag provided but not defined: -nope\n") + kAddUsage},
      {{"add", "-for", "soon"}, {}, 2, std::string("invalid value \"soon\" for flag -for: parse error\n") + kAddUsage},
      {{"add", "stray", "-text", "x"}, {}, 1, "error: -text required\n"},  // flags end at "stray"
      {{"list"}, {{"CORVANE_DEBUG", "1"}}, 0, ""},  // no debug logging on the command line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir tmp;
    CliRun r = cli(tmp.path(), c.args, c.env);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, SyncCommandsAreDispatched) {
  // Each command gets -for 0s. Only dispatch is checked (no exit 2, no "unknown sync command"),
  // not whether the command succeeds.
  for (const char* cmd : {"status", "login", "register", "folder", "off", "run"}) {
    SCOPED_TRACE(cmd);
    TempDir tmp;
    // The secrets code reads the process environment: keep it away from a real keychain.
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    // The process environment also points at the temp directory, for code that reads it instead of
    // the env given to RunCli.
    ScopedEnv data_dir("CORVANE_DATA_DIR", tmp.path());
    CliRun r = cli(tmp.path(), {cmd, "-for", "0s"});
    EXPECT_NE(r.code, 2) << r.err;
    EXPECT_EQ(r.err.find("unknown sync command"), std::string::npos) << r.err;
  }
}

TEST(Cli, AddRecordsOnceAndMergesLineEndings) {
  TempDir tmp;
  struct Step {
    std::string text, out;
  };
  // Repeated text returns the same id with new=false, whitespace is kept as given, and "a\r\nb" is
  // stored as "a\nb", so the later "a\nb" matches item 3.
  const Step steps[] = {
      {"hello", "item 1 (new=true)\n"},
      {"hello", "item 1 (new=false)\n"},
      {"  hello  ", "item 2 (new=true)\n"},  // verbatim, no trimming
      {"a\r\nb", "item 3 (new=true)\n"},
      {"a\nb", "item 3 (new=false)\n"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.out);
    CliRun r = cli(tmp.path(), {"add", "-text", s.text});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, "");
  }
  auto db = openStore(tmp.path());
  auto item = db->Get(1);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->SourceApp, "cli");
  // The repeated add of "hello" did not raise item 1's use count.
  EXPECT_EQ(item->UseCount, 1);
  EXPECT_EQ(*db->Text(3), "a\nb");
}

TEST(Cli, ListLines) {
  TempDir tmp;
  EXPECT_EQ(cli(tmp.path(), {"list"}).out, "") << "empty history prints nothing";

  ASSERT_EQ(cli(tmp.path(), {"add", "-text", "plain"}).code, 0);
  ASSERT_EQ(cli(tmp.path(), {"add", "-text", "say \"hi\" \u00e0 la \u65e5\u672c"}).code, 0);
  ASSERT_EQ(cli(tmp.path(), {"add", "-text", "pinned one"}).code, 0);
  {
    auto db = openStore(tmp.path());
    // Pinning item 3 adds the star, and clearing item 1's dirty flag drops its "(pending)".
    ASSERT_TRUE(db->SetPinned(3, true));
    ASSERT_TRUE(db->ClearDirty(1));
  }
  CliRun r = cli(tmp.path(), {"list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // Items are listed newest first. The quoted preview is padded to 40 columns counted in
  // characters: the second preview is 20 characters with its escapes and quotes, so it gets 20
  // spaces. The kind is padded to six characters plus a space.
  EXPECT_EQ(r.out,
            "\u2605 text   \"pinned one\"" + std::string(28, ' ') + " cli (pending)\n" +
                "  text   \"say \\\"hi\\\" \u00e0 la \u65e5\u672c\"" + std::string(20, ' ') + " cli (pending)\n" +
                "  text   \"plain\"" + std::string(33, ' ') + " cli\n");
}

TEST(Cli, ListPrintsAtMostFifty) {
  TempDir tmp;
  {
    auto db = openStore(tmp.path());
    for (int i = 0; i < 55; ++i) {
      ASSERT_TRUE(db->Upsert({.Kind = "text", .Text = "entry " + std::to_string(i)}));
    }
  }
  // The extra arguments are ignored by list.
  CliRun r = cli(tmp.path(), {"list", "ignored", "-text"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 50);
  // Of 55 items only 50 lines appear, starting with the newest, "entry 54". With no source app,
  // two spaces precede "(pending)".
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "  text   \"entry 54\"" + std::string(30, ' ') + "  (pending)\n");
}

TEST(Cli, FormatListLine) {
  struct Case {
    store::Item item;
    std::string want;
  };
  std::string long_preview(45, 'x');
  // A preview longer than 40 columns is neither padded nor cut. Tabs print as \t and invalid bytes
  // as \xff, and a kind longer than six characters keeps one separating space.
  const Case cases[] = {
      {{.Kind = "image", .Preview = "Image 10\u00d710", .SourceApp = "Firefox"},
       "  image  \"Image 10\u00d710\"" + std::string(27, ' ') + " Firefox\n"},
      {{.Kind = "files", .Preview = "a\tb", .Pinned = true},
       "\u2605 files  \"a\\tb\"" + std::string(34, ' ') + " \n"},
      {{.Kind = "text", .Preview = long_preview, .SourceApp = "x", .Dirty = true},
       "  text   \"" + long_preview + "\" x (pending)\n"},
      {{.Kind = "longkind", .Preview = "\xff"}, "  longkind \"\\xff\"" + std::string(34, ' ') + " \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatListLine(c.item), c.want);
  }
}

TEST(Cli, EmailDefaultComesFromSettings) {
  TempDir tmp;
  {
    // Saving an email in settings makes it the default of the login -email flag.
    auto m = config::Load(base::MapEnv({{"CORVANE_DATA_DIR", tmp.path()}}));
    ASSERT_TRUE(m);
    auto s = (*m)->Get();
    s.Sync.Email = "me@example.com";
    ASSERT_TRUE((*m)->Set(s));
  }
  CliRun r = cli(tmp.path(), {"login", "-help"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("Usage of sync login:\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("account email (default \"me@example.com\")\n"), std::string::npos) << r.err;
}

// Broken surroundings: a clear error line, status 1, nothing overwritten.
TEST(Cli, BrokenDataDirectory) {
  const std::string garbage = "this is not an SQLite database, just some text that is long enough";
  struct Case {
    const char* name;
    void (*prepare)(const std::string& dir, const std::string& garbage);
    std::string subdir;  // the data directory below the temp dir
    std::string err_contains;
  };
  // The cases are a garbage history.db, a settings.json that is a directory and so can't be read,
  // and a data directory under a regular file so mkdir fails.
  const Case cases[] = {
      {"history.db is not a database",
       [](const std::string& d, const std::string& g) { WriteFileOrDie(d + "/history.db", g); }, "", "error: "},
      {"settings.json unreadable",
       [](const std::string& d, const std::string&) { std::filesystem::create_directory(d + "/settings.json"); }, "",
       "error: read " },
      {"data dir blocked by a file", [](const std::string& d, const std::string&) { WriteFileOrDie(d + "/f", ""); },
       "/f/corvane", "error: mkdir "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.prepare(tmp.path(), garbage);
    for (const char* cmd : {"list", "add"}) {
      CliRun r = cli(tmp.path() + c.subdir, {cmd, "-text", "x"});
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      // rfind(x, 0) == 0 checks for a prefix. The error must be exactly one line.
      EXPECT_EQ(r.err.rfind(c.err_contains, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Only the first case has a history.db, and its bytes must survive both commands.
    if (std::filesystem::is_regular_file(tmp / "history.db")) {
      EXPECT_EQ(ReadFileOrDie(tmp / "history.db"), garbage);
    }
  }
}

// ---- the real program ----

std::string program() { return BinDir() + "/corvane"; }

// prefix puts a wrapper command such as setpriv in front of the binary. CORVANE_DEBUG is given as
// nullopt so debug output stays out of the compared stderr.
corvane::testing::ProcessResult runProgram(const std::string& dir, std::vector<std::string> args,
                                           std::vector<std::string> prefix = {}) {
  std::vector<std::string> argv = std::move(prefix);
  argv.push_back(program());
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, {{"CORVANE_DATA_DIR", dir}, {"CORVANE_DEBUG", std::nullopt}});
}

TEST(Program, HistoryCommands) {
  TempDir tmp;
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // The steps run in order on one data directory. "-text=hello" behaves like "-text hello", and
  // "--bogus" is reported as "-bogus".
  const Step steps[] = {
      {{"sync", "list"}, 0, "", ""},
      {{"sync", "add", "-text", "hello"}, 0, "item 1 (new=true)\n", ""},
      {{"sync", "add", "-text=hello"}, 0, "item 1 (new=false)\n", ""},
      {{"sync", "add", "-text", "caf\u00e9 \"quoted\""}, 0, "item 2 (new=true)\n", ""},
      {{"sync", "list"},
       0,
       "  text   \"caf\u00e9 \\\"quoted\\\"\"" + std::string(23, ' ') + " cli (pending)\n" +
           "  text   \"hello\"" + std::string(33, ' ') + " cli (pending)\n",
       ""},
      {{"sync"}, 2, "", std::string(kUsageLine) + "\n"},
      {{"sync", "LIST"}, 2, "", "unknown sync command: LIST\n"},
      {{"sync", "add"}, 1, "", "error: -text required\n"},
      {{"sync", "add", "--bogus"}, 2, "", std::string("flag provided but not defined: -bogus\n") + kAddUsage},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::PrintToString(s.args));
    auto r = runProgram(tmp.path(), s.args);
    EXPECT_EQ(r.exit_code, s.code);
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, s.err);
  }
  struct stat st{};
  ASSERT_EQ(::stat((tmp / "history.db").c_str(), &st), 0);
  // The history database is created with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// `corvane` runs the history commands itself and hands the rest to corvane-app
// beside it; copied alone, it still lists and adds, and says what is missing.
TEST(Program, LauncherWithoutTheApplication) {
  TempDir tmp;
  // Only the launcher is copied, so no corvane-app sits beside it.
  std::filesystem::copy_file(program(), tmp / "corvane");
  const std::string alone = tmp / "corvane";
  const std::string data = tmp / "data";
  const std::map<std::string, std::optional<std::string>> env{{"CORVANE_DATA_DIR", data}};
  auto add = RunProcess({alone, "sync", "add", "-text", "hello"}, env);
  EXPECT_EQ(add.exit_code, 0);
  EXPECT_EQ(add.out, "item 1 (new=true)\n");
  auto list = RunProcess({alone, "sync", "list"}, env);
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, "  text   \"hello\"" + std::string(33, ' ') + " cli (pending)\n");
  // Both "sync status" and the bare program need corvane-app. The error names it under the
  // canonical directory of the copy.
  for (auto args : {std::vector<std::string>{alone, "sync", "status"}, {alone}}) {
    auto r = RunProcess(args, env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: cannot start " + std::filesystem::canonical(tmp.path()).string() +
                         "/corvane-app: No such file or directory\n");
  }
}

// The desktop path is recognised by its start-up: a broken database stops it
// with the step name and a time stamp (the command line would print "error:"),
// so this holds whether or not the desktop application is part of the build.
TEST(Program, AnythingButSyncFirstIsTheDesktopPath) {
  TempDir tmp;
  WriteFileOrDie(tmp / "history.db", std::string(4096, 'x'));
  // A log-style date and time, then the failing step "open history db", on one line.
  const std::regex fatal(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} open history db: .+\n$)");
  // No arguments, "list" without sync, "--" before sync, and "Sync" capitalised all take the
  // desktop path.
  for (auto args : {std::vector<std::string>{}, {"list"}, {"--", "sync", "list"}, {"Sync", "list"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = runProgram(tmp.path(), args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_search(r.err, fatal)) << r.err;
  }
  EXPECT_EQ(ReadFileOrDie(tmp / "history.db"), std::string(4096, 'x'));
}

#ifndef CORVANE_HAVE_DESKTOP
// Compiled only when the desktop application is left out of the build.
TEST(Program, DesktopNotBuiltSaysSo) {
  TempDir tmp;
  auto r = runProgram(tmp.path(), {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << r.err;
  EXPECT_NE(r.err.find("the desktop application is not built yet"), std::string::npos) << r.err;
}
#endif

// A data directory the user cannot write: root writes anyway, so the program
// then runs as nobody.
TEST(Program, ReadOnlyDataDirectory) {
  TempDir tmp;
  std::vector<std::string> prefix;
  // Root ignores permission bits, so setpriv drops to uid and gid 65534 with no supplementary
  // groups.
  if (::geteuid() == 0) {
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv";
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // Opening tmp to 0755 lets the unprivileged user reach the directories inside it.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    // A build tree inside a private home directory is out of nobody's reach.
    if (runProgram(tmp.path(), {"sync"}, prefix).exit_code != 2) {
      GTEST_SKIP() << "the program cannot be run as nobody from " << program();
    }
  }
  std::string fresh = tmp / "fresh";
  ASSERT_EQ(::mkdir(fresh.c_str(), 0555), 0);
  // mkdir's mode is reduced by the umask, so chmod sets 0555 exactly.
  ASSERT_EQ(::chmod(fresh.c_str(), 0555), 0);
  auto r = runProgram(fresh, {"sync", "add", "-text", "x"}, prefix);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  // In a fresh unwritable directory, the first failure is creating settings.json, and the error
  // names it.
  EXPECT_NE(r.err.find("settings.json"), std::string::npos) << r.err;

  // An existing history made read-only is refused clearly and stays intact.
  std::string used = tmp / "used";
  // The history is created as the current user, before its files and directory are made read-only.
  ASSERT_EQ(runProgram(used, {"sync", "add", "-text", "kept"}).exit_code, 0);
  for (const auto& e : std::filesystem::directory_iterator(used)) ::chmod(e.path().c_str(), 0444);
  ASSERT_EQ(::chmod(used.c_str(), 0555), 0);
  std::string before = ReadFileOrDie(used + "/history.db");
  for (const char* cmd : {"list", "add"}) {
    SCOPED_TRACE(cmd);
    r = runProgram(used, {"sync", cmd, "-text", "new"}, prefix);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Both list and add fail at open with a "readonly" message, and the database bytes stay as
    // before.
    EXPECT_EQ(r.err.rfind("error: open ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("readonly"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadFileOrDie(used + "/history.db"), before);
}

}  // namespace
}  // namespace corvane::cli
