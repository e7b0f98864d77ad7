// The sync commands as a user runs them: the real `corvane` executable on
// temporary data directories, syncing through a shared temporary folder and
// through the real `corvane-relay` on loopback.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/controller.h"
#include "base/fs.h"
#include "base/json.h"
#include "cli/sync_commands.h"
#include "config/manager.h"
#include "store/store.h"
#include "sync/secrets.h"
#include "relay_process.h"
#include "testing.h"

namespace corvane::app {
namespace {

using corvane::testing::BinDir;
using corvane::testing::ProcessResult;
using corvane::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPass = "correct horse";

struct Run {
  std::string dir;
  std::map<std::string, std::optional<std::string>> env;
};

// One `corvane sync ...` in data directory dir. The keychain is kept out of
// reach so the secrets go to the data directory's file.
ProcessResult corvane(const std::string& dir, std::vector<std::string> args,
                      std::map<std::string, std::optional<std::string>> extra = {}) {
  std::map<std::string, std::optional<std::string>> env = {
      {"CORVANE_DATA_DIR", dir},   {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt},
      {"CORVANE_PASSPHRASE", std::nullopt}, {"CORVANE_SERVER_URL", std::nullopt},
  };
  for (auto& [k, v] : extra) env[k] = v;
  args.insert(args.begin(), {BinDir() + "/corvane", "sync"});
  return corvane::testing::RunProcess(args, env, 180);
}

base::Json parseOut(const ProcessResult& r) {
  auto j = base::ParseJson(r.out);
  EXPECT_TRUE(j.has_value()) << r.out << r.err;
  return j ? *j : base::Json();
}

std::string settingsMode(const std::string& dir) {
  auto j = base::ParseJson(corvane::testing::ReadFileOrDie(dir + "/settings.json"));
  return j ? (*j)["sync"]["mode"].get<std::string>() : "";
}

// The list lines of a data directory.
std::string list(const std::string& dir) {
  auto r = corvane(dir, {"list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

bool hasLine(const std::string& listing, const std::string& text, bool pinned = false) {
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"" + text + "\"") == std::string::npos) continue;
    return !pinned || line.rfind("\xe2\x98\x85", 0) == 0;
  }
  return false;
}

void expectSettled(const ProcessResult& r, const std::string& mode) {
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  base::Json j = parseOut(r);
  EXPECT_EQ(j["mode"], mode);
  EXPECT_EQ(j["error"], "");
  EXPECT_EQ(j["connected"], true);
  EXPECT_EQ(j["pending"], 0);
  EXPECT_EQ(j["syncing"], false);
  EXPECT_GT(j["lastSync"].get<int64_t>(), 0);
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << "progress drawn on a pipe";
}

// Edits a data directory in-process while no command runs there.
void pin(const std::string& dir, const std::string& text) {
  auto st = store::Store::Open(dir + "/history.db");
  ASSERT_TRUE(st.has_value());
  auto items = (*st)->List({.Query = text});
  ASSERT_TRUE(items.has_value());
  ASSERT_FALSE(items->empty());
  ASSERT_TRUE((*st)->SetPinned(items->front().ID, true).has_value());
}

TEST(CliSync, StatusRunAndRefusals) {
  TempDir d;
  const std::string dir = d / "data";
  ASSERT_EQ(corvane(dir, {"add", "-text", "one"}).exit_code, 0);

  // status: the four parts, in order.
  auto r = corvane(dir, {"status"}, {{"CORVANE_SERVER_URL", "http://127.0.0.1:9/"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string head = "version: 1.0.11\nserver: http://127.0.0.1:9/\n{\n  \"mode\": \"off\",\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  const std::string tail = "}\ndata dir: " + dir + "\nitems: 1  pending: 1\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int code;
    std::string err;  // exact standard error, when not empty
  } cases[] = {
      {"login without passphrase", {"login", "-email", "a@b.c"}, {}, 1, "error: set CORVANE_PASSPHRASE\n"},
      {"register without passphrase", {"register", "-email", "a@b.c"}, {}, 1, "error: set CORVANE_PASSPHRASE\n"},
      {"folder without passphrase", {"folder", "-path", d / "f"}, {}, 1, "error: set CORVANE_PASSPHRASE\n"},
      {"folder without path", {"folder"}, {{"CORVANE_PASSPHRASE", kPass}}, 1, "error: choose a folder\n"},
      {"short passphrase", {"folder", "-path", d / "f"}, {{"CORVANE_PASSPHRASE", "1234567"}}, 1,
       "error: passphrase must be at least 8 characters\n"},
      {"blank email", {"login", "-email", "  "}, {{"CORVANE_PASSPHRASE", kPass}}, 1, "error: email is required\n"},
      {"server down",
       {"login", "-email", "a@b.c"},
       {{"CORVANE_PASSPHRASE", kPass}, {"CORVANE_SERVER_URL", "http://127.0.0.1:1"}},
       1,
       ""},
      {"off when off", {"off"}, {}, 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    r = corvane(dir, c.args, c.env);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
    if (c.code == 1) EXPECT_EQ(r.out, "");
  }
  r = corvane(dir, {"login", "-email", "a@b.c"},
              {{"CORVANE_PASSPHRASE", kPass}, {"CORVANE_SERVER_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(r.err.rfind("error: cannot reach the server: ", 0), 0u) << r.err;
  EXPECT_EQ(corvane(dir, {"off"}).out, "sync off\n");
  EXPECT_EQ(settingsMode(dir), "off");
  EXPECT_FALSE(fs::exists(d / "f"));

  // run with sync off: the status of a stopped engine, at once with -for 0s.
  r = corvane(dir, {"run", "-for", "0s"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  base::Json j = parseOut(r);
  EXPECT_EQ(j["mode"], "off");
  EXPECT_EQ(j["error"], "");
  // ... and for the whole -for time when nothing can settle.
  auto t0 = std::chrono::steady_clock::now();
  r = corvane(dir, {"run", "-for", "1s"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);

  // run with mode "account" but no stored secrets.
  auto cfg = config::Load(base::MapEnv({{"CORVANE_DATA_DIR", dir}}));
  ASSERT_TRUE(cfg.has_value());
  config::Settings s = (*cfg)->Get();
  s.Sync.Mode = "account";
  ASSERT_TRUE((*cfg)->Set(s).has_value());
  r = corvane(dir, {"run", "-for", "0s"});
  EXPECT_EQ(r.exit_code, 1);
  j = parseOut(r);
  EXPECT_EQ(j["mode"], "account");
  EXPECT_EQ(j["error"], "sign in again to resume sync");
  EXPECT_EQ(j["needsAuth"], true);
  EXPECT_EQ(r.err.find("error:"), std::string::npos);  // the status tells it; no error line
}

// Two data directories through one folder: entries both ways, pins kept, a
// deletion followed, a wrong passphrase refused, and switching off.
TEST(CliSync, TwoDirectoriesThroughAFolder) {
  TempDir d;
  const std::string a = d / "a", b = d / "b", c = d / "c", folder = d / "shared";
  const std::map<std::string, std::optional<std::string>> pass = {{"CORVANE_PASSPHRASE", kPass}};
  ASSERT_EQ(corvane(a, {"add", "-text", "alpha"}).exit_code, 0);
  ASSERT_EQ(corvane(a, {"add", "-text", "pinned one"}).exit_code, 0);
  pin(a, "pinned one");

  expectSettled(corvane(a, {"folder", "-path", folder, "-for", "30s"}, pass), "folder");
  EXPECT_TRUE(fs::exists(folder + "/account.json"));
  EXPECT_EQ(settingsMode(a), "folder");
  EXPECT_TRUE(fs::exists(a + "/sync-secrets.json"));
  EXPECT_EQ(fs::status(a + "/sync-secrets.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_EQ(corvane(b, {"add", "-text", "beta"}).exit_code, 0);
  expectSettled(corvane(b, {"folder", "-path", folder, "-for", "30s"}, pass), "folder");
  std::string lb = list(b);
  EXPECT_TRUE(hasLine(lb, "alpha")) << lb;
  EXPECT_TRUE(hasLine(lb, "pinned one", true)) << lb;
  EXPECT_TRUE(hasLine(lb, "beta")) << lb;
  EXPECT_EQ(lb.find("(pending)"), std::string::npos) << lb;

  expectSettled(corvane(a, {"run", "-for", "30s"}), "folder");
  std::string la = list(a);
  EXPECT_TRUE(hasLine(la, "beta")) << la;
  EXPECT_TRUE(hasLine(la, "pinned one", true)) << la;

  // On a terminal the run draws its progress on standard error, in place.
  {
    auto t = corvane::testing::RunProcess(
        {"/usr/bin/script", "-qec", BinDir() + "/corvane sync run -for 30s", "/dev/null"},
        {{"CORVANE_DATA_DIR", a}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}});
    EXPECT_EQ(t.exit_code, 0) << t.out;
    EXPECT_NE(t.out.find("\r\033[Ksync: "), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("\"mode\": \"folder\""), std::string::npos) << t.out;
  }

  // A third machine with the wrong passphrase changes nothing, there or in the folder.
  auto r = corvane(c, {"folder", "-path", folder}, {{"CORVANE_PASSPHRASE", "not the passphrase"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: wrong passphrase\n");
  EXPECT_EQ(settingsMode(c), "off");
  EXPECT_FALSE(fs::exists(c + "/sync-secrets.json"));

  // A deletion through the controller on one side...
  {
    auto env = base::MapEnv({{"CORVANE_DATA_DIR", a}});
    auto cfg = config::Load(env);
    ASSERT_TRUE(cfg.has_value());
    auto st = store::Store::Open(a + "/history.db");
    ASSERT_TRUE(st.has_value());
    ControllerOptions o;
    o.env = env;
    o.secrets.keychain = sync::NoKeychain();
    auto ctl = NewController(nullptr, **st, **cfg, "1.0.11", base::Logger::Discard(), o);
    ctl->StartSyncHeadless();
    ASSERT_NE(ctl->engine(), nullptr);
    auto items = (*st)->List({.Query = "alpha"});
    ASSERT_TRUE(items.has_value() && items->size() == 1);
    ASSERT_TRUE(ctl->deleteItem(items->front().ID).has_value());
    std::ostringstream out, err;
    EXPECT_EQ(cli::runEngine(*ctl, 30s, out, err), 0) << out.str();
  }
  // ...disappears on the other after a run.
  expectSettled(corvane(b, {"run", "-for", "30s"}), "folder");
  lb = list(b);
  EXPECT_FALSE(hasLine(lb, "alpha")) << lb;
  EXPECT_TRUE(hasLine(lb, "beta")) << lb;

  // Switching off: mode off, folder path kept, secrets gone, history kept and
  // no longer pending.
  r = corvane(b, {"off"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "sync off\n");
  EXPECT_EQ(settingsMode(b), "off");
  auto j = base::ParseJson(corvane::testing::ReadFileOrDie(b + "/settings.json"));
  EXPECT_EQ((*j)["sync"]["folderPath"], folder);
  EXPECT_FALSE(fs::exists(b + "/sync-secrets.json"));
  r = corvane(b, {"status"});
  EXPECT_NE(r.out.find("\"mode\": \"off\""), std::string::npos);
  EXPECT_NE(r.out.find("items: 2  pending: 0\n"), std::string::npos) << r.out;
}

// The same through the relay server: register, sign in elsewhere, entries
// both ways, a wrong passphrase, signing in again, switching off.
TEST(CliSync, ThroughTheRelay) {
  if (!fs::exists(BinDir() + "/corvane-relay")) GTEST_SKIP() << "corvane-relay is not built";
  TempDir d;
  corvane::testing::RelayProcess relay({"--listen", "127.0.0.1:0", "--data", d / "relay"});
  const std::string url = relay.WaitListening();
  ASSERT_FALSE(url.empty()) << "corvane-relay did not start";
  const std::string a = d / "a", b = d / "b", c = d / "c";
  const std::map<std::string, std::optional<std::string>> env = {{"CORVANE_PASSPHRASE", kPass},
                                                                 {"CORVANE_SERVER_URL", url}};
  const std::map<std::string, std::optional<std::string>> server = {{"CORVANE_SERVER_URL", url}};

  ASSERT_EQ(corvane(a, {"add", "-text", "from a"}).exit_code, 0);
  pin(a, "from a");
  auto r = corvane(a, {"register", "-email", "  User@Example.COM ", "-for", "30s"}, env);
  expectSettled(r, "account");
  base::Json j = parseOut(r);
  EXPECT_EQ(j["email"], "user@example.com");
  EXPECT_EQ(j["serverUrl"], url);
  EXPECT_EQ(settingsMode(a), "account");

  // The e-mail flag defaults to the one in the settings.
  auto cfgB = config::Load(base::MapEnv({{"CORVANE_DATA_DIR", b}}));
  ASSERT_TRUE(cfgB.has_value());
  config::Settings s = (*cfgB)->Get();
  s.Sync.Email = "user@example.com";
  ASSERT_TRUE((*cfgB)->Set(s).has_value());
  ASSERT_EQ(corvane(b, {"add", "-text", "from b"}).exit_code, 0);
  expectSettled(corvane(b, {"login", "-for", "30s"}, env), "account");
  std::string lb = list(b);
  EXPECT_TRUE(hasLine(lb, "from a", true)) << lb;
  EXPECT_TRUE(hasLine(lb, "from b")) << lb;

  expectSettled(corvane(a, {"run", "-for", "30s"}, server), "account");
  EXPECT_TRUE(hasLine(list(a), "from b"));

  // A wrong passphrase and a second registration are refused by the server.
  r = corvane(c, {"login", "-email", "user@example.com"},
              {{"CORVANE_PASSPHRASE", "wrong passphrase"}, {"CORVANE_SERVER_URL", url}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  EXPECT_EQ(settingsMode(c), "off");
  EXPECT_FALSE(fs::exists(c + "/sync-secrets.json"));
  r = corvane(c, {"register", "-email", "user@example.com"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;

  // Signing in again to the same account keeps the sync state.
  r = corvane(b, {"login", "-for", "0s"}, env);
  EXPECT_NE(r.err.find("sync: same identity, keeping sync state"), std::string::npos) << r.err;

  // Off signs out: the old token no longer works for a run started from a
  // copy of the secrets taken before.
  const std::string saved = corvane::testing::ReadFileOrDie(a + "/sync-secrets.json");
  r = corvane(a, {"off"}, server);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "sync off\n");
  EXPECT_FALSE(fs::exists(a + "/sync-secrets.json"));
  corvane::testing::WriteFileOrDie(a + "/sync-secrets.json", saved);
  auto cfgA = config::Load(base::MapEnv({{"CORVANE_DATA_DIR", a}}));
  ASSERT_TRUE(cfgA.has_value());
  s = (*cfgA)->Get();
  s.Sync.Mode = "account";
  ASSERT_TRUE((*cfgA)->Set(s).has_value());
  r = corvane(a, {"run", "-for", "3s"}, server);
  EXPECT_EQ(r.exit_code, 1);
  j = parseOut(r);
  EXPECT_EQ(j["needsAuth"], true) << r.out;
  EXPECT_EQ(j["error"], "Session expired. Sign in again to resume sync.");
}

}  // namespace
}  // namespace corvane::app
