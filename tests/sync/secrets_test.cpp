#include "sync/secrets.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "testing.h"

namespace corvane::sync {
namespace {

using base::SecretBytes;

Secrets folderSecrets() {
  Secrets s;
  s.Mode = "folder";
  s.EncKey = SecretBytes(std::string(32, 'e'));
  s.IDKey = SecretBytes(std::string(32, 'i'));
  s.Folder = "/home/me/Sync/Corvane";
  return s;
}

Secrets accountSecrets() {
  Secrets s;
  s.Mode = "account";
  s.EncKey = SecretBytes(std::string(32, '\x01'));
  s.IDKey = SecretBytes(std::string(32, '\x02'));
  s.Token = SecretBytes(std::string_view("tok-123"));
  s.AccountID = "acc-9";
  s.ServerURL = "https://relay.example.org";
  s.Email = "me@example.org";
  return s;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Captures log lines for checks on what was (and was not) logged.
struct LogCapture {
  std::mutex mu;
  std::string text;
  base::LoggerPtr logger() {
    return std::make_shared<base::Logger>(base::LogLevel::Debug, [this](std::string_view line) {
      std::lock_guard l(mu);
      text.append(line);
    });
  }
};

TEST(SecretsTest, KeyringUserDependsOnDataDirOnlyWhenOverridden) {
  {
    testing::ScopedEnv env("CORVANE_DATA_DIR", std::nullopt);
    EXPECT_EQ(keyringUser("/home/a/.config/Corvane"), "sync");
    EXPECT_EQ(keyringUser("/elsewhere"), "sync");
  }
  {
    testing::ScopedEnv env("CORVANE_DATA_DIR", "");
    EXPECT_EQ(keyringUser("/elsewhere"), "sync");
  }
  testing::ScopedEnv env("CORVANE_DATA_DIR", "/tmp/x");
  std::string a = keyringUser("/tmp/x"), b = keyringUser("/tmp/y");
  EXPECT_NE(a, b);
  // "sync:" + first 12 hex of SHA-256("/tmp/x")
  EXPECT_EQ(a, "sync:" + Sha256Hex(base::AsBytes("/tmp/x")).substr(0, 12));
  EXPECT_EQ(a.size(), 17u);
}

TEST(SecretsTest, JsonFormsRoundTrip) {
  auto folder = EncodeSecrets(folderSecrets());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->view(),
            R"({"mode":"folder","enc":"ZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWVlZWU=","id":"aWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWk=","folder":"/home/me/Sync/Corvane"})");
  auto account = EncodeSecrets(accountSecrets());
  ASSERT_TRUE(account);
  EXPECT_EQ(account->view(),
            R"({"mode":"account","enc":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","id":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","token":"tok-123","accountId":"acc-9","serverUrl":"https://relay.example.org","email":"me@example.org"})");
  for (const Secrets& s : {folderSecrets(), accountSecrets()}) {
    auto back = DecodeSecrets(EncodeSecrets(s)->view());
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, s);
  }
  EXPECT_FALSE(DecodeSecrets("{not json"));
  EXPECT_FALSE(DecodeSecrets(R"({"enc":5})"));
  EXPECT_FALSE(DecodeSecrets(R"({"enc":"%%%"})"));
  EXPECT_FALSE(DecodeSecrets("[]"));
}

TEST(SecretsTest, StoredKeysSealLikeDerivedKeys) {
  KDF cheap{"argon2id", 64, 1, 1};
  auto derived = DeriveKeys("pw", std::vector<uint8_t>(16, 3), cheap);
  ASSERT_TRUE(derived);
  Secrets s = folderSecrets();
  s.EncKey = derived->Enc;
  s.IDKey = derived->ID;

  testing::TempDir dir;
  SecretsEnv env{.keychain = NoKeychain()};
  ASSERT_TRUE(SaveSecrets(dir.path(), s, env));
  auto loaded = LoadSecrets(dir.path(), env);
  ASSERT_TRUE(loaded && *loaded);
  Keys k = (*loaded)->Keys();
  EXPECT_TRUE(k.Auth.empty());
  auto sealed = derived->SealPacked(std::string_view("hello"));
  EXPECT_EQ(base::AsString(*k.OpenPacked(*sealed)), "hello");
  EXPECT_EQ(base::AsString(*derived->OpenPacked(*k.SealPacked(std::string_view("back")))), "back");
  EXPECT_EQ(k.ItemID("text", "x"), derived->ItemID("text", "x"));
}

// The fallback file: private from creation, replaced atomically, read back exactly.
TEST(SecretsTest, FallbackFileIsPrivateAndAtomic) {
  testing::TempDir dir;
  LogCapture logs;
  SecretsEnv env{.keychain = NoKeychain(), .log = logs.logger()};
  const std::string path = dir / "sync-secrets.json";

  mode_t old = ::umask(0);  // the mode must not depend on the umask
  auto saved = SaveSecrets(dir.path(), folderSecrets(), env);
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(testing::ReadFileOrDie(path), EncodeSecrets(folderSecrets())->view());
  EXPECT_NE(logs.text.find("keychain unavailable"), std::string::npos) << logs.text;

  // A replacement leaves no temporary behind and resets a loosened mode.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(SaveSecrets(dir.path(), accountSecrets(), env));
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"sync-secrets.json"});
  EXPECT_EQ(modeOf(path), 0600);
  auto loaded = LoadSecrets(dir.path(), env);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, accountSecrets());

  // The keys never appear in the log.
  EXPECT_EQ(logs.text.find("AQEBAQEB"), std::string::npos);
  EXPECT_EQ(logs.text.find("tok-123"), std::string::npos);

  DeleteSecrets(dir.path(), env);
  EXPECT_TRUE(listDir(dir.path()).empty());
  auto none = LoadSecrets(dir.path(), env);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_NE(logs.text.find("sync secrets not stored"), std::string::npos);
  DeleteSecrets(dir.path(), env);  // nothing there: no error, no crash
}

TEST(SecretsTest, LoadTreatsBadKeysAsNothingAndBadTextAsError) {
  testing::TempDir dir;
  SecretsEnv env{.keychain = NoKeychain()};
  const std::string path = dir / "sync-secrets.json";

  testing::WriteFileOrDie(path, R"({"mode":"folder","enc":"AAAAAAAAAAAAAAAAAAAAAA==","id":"aWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWk="})");
  auto shortKey = LoadSecrets(dir.path(), env);
  ASSERT_TRUE(shortKey) << shortKey.error().Text();
  EXPECT_FALSE(shortKey->has_value());

  testing::WriteFileOrDie(path, "garbage");
  EXPECT_FALSE(LoadSecrets(dir.path(), env));

  ::unlink(path.c_str());
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);  // unreadable as a file
  auto unreadable = LoadSecrets(dir.path(), env);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().Text().find("read sync secrets"), std::string::npos);
}

// No session bus at all: the real Secret Service keychain gives up at once and
// the default save lands in the file.
TEST(SecretsTest, NoSessionBusFallsBackToFile) {
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testing::ScopedEnv run("XDG_RUNTIME_DIR", std::nullopt);
  auto kc = SecretServiceKeychain();
  auto set = kc->Set("Corvane", "sync-test", "x");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Is(base::Errc::Unavailable));
  EXPECT_TRUE(kc->Get("Corvane", "sync-test").error().Is(base::Errc::Unavailable));

  testing::TempDir dir;
  LogCapture logs;
  SecretsEnv env{.keychain = kc, .log = logs.logger()};
  ASSERT_TRUE(SaveSecrets(dir.path(), folderSecrets(), env));
  EXPECT_EQ(modeOf(dir / "sync-secrets.json"), 0600);
  EXPECT_NE(logs.text.find("keychain unavailable"), std::string::npos) << logs.text;
  EXPECT_EQ(**LoadSecrets(dir.path(), env), folderSecrets());
}

// ---- The real Secret Service: gnome-keyring on a private session bus. ----
// The outer test starts dbus-run-session, unlocks a fresh keyring in a temporary
// HOME and runs this executable again with only the SecretServiceInner tests.

// "1": inside a session with an unlocked gnome-keyring; "2": inside a session
// whose Secret Service never answers.
std::string innerMode() {
  const char* v = std::getenv("CORVANE_TEST_KEYRING_INNER");
  return v != nullptr ? v : "";
}
bool innerRun() { return innerMode() == "1"; }

std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

TEST(SecretServiceTest, RealKeyring) {
  if (!innerMode().empty()) GTEST_SKIP() << "inner run";
  for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " not installed (packages dbus, gnome-keyring)";
  }
  testing::TempDir home;
  const std::string script =
      "set -e\n"
      "export HOME=\"$1\" XDG_DATA_HOME=\"$1/data\" XDG_CONFIG_HOME=\"$1/config\" XDG_CACHE_HOME=\"$1/cache\"\n"
      "export XDG_RUNTIME_DIR=\"$1/run\"\n"
      "mkdir -p \"$XDG_RUNTIME_DIR\" && chmod 700 \"$XDG_RUNTIME_DIR\"\n"
      "printf %s keyring-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n"
      "exec \"$2\" --gtest_filter='SecretServiceInner.*'\n";
  auto res = testing::RunProcess({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script, "sh", home.path(), selfExe()},
                                 {{"CORVANE_TEST_KEYRING_INNER", "1"}, {"CORVANE_DATA_DIR", std::nullopt}}, 120);
  ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
  EXPECT_NE(res.out.find("[  PASSED  ] 2 tests"), std::string::npos) << res.out;
}

// A Secret Service that takes calls and never answers (a hung or blocked
// keyring daemon): the save must fall back to the file after the time-out.
TEST(SecretServiceTest, UnansweredKeychainTimesOut) {
  if (!innerMode().empty()) GTEST_SKIP() << "inner run";
  if (::access("/usr/bin/dbus-run-session", X_OK) != 0) GTEST_SKIP() << "dbus-run-session not installed (package dbus)";
  testing::TempDir home;
  auto res = testing::RunProcess(
      {"/usr/bin/dbus-run-session", "--", selfExe(), "--gtest_filter=SecretServiceSilent.*"},
      {{"CORVANE_TEST_KEYRING_INNER", "2"}, {"HOME", home.path()}, {"CORVANE_DATA_DIR", std::nullopt}}, 120);
  ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
  EXPECT_NE(res.out.find("[  PASSED  ] 1 test"), std::string::npos) << res.out;
}

TEST(SecretServiceSilent, SaveFallsBackAfterTimeout) {
  if (innerMode() != "2") GTEST_SKIP() << "runs inside SecretServiceTest.UnansweredKeychainTimesOut";
  GError* err = nullptr;
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(addr, nullptr);
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      addr,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  ASSERT_NE(conn, nullptr) << err->message;
  // The service's objects are served from a main context that is never run,
  // so calls are accepted and queued but never answered.
  GMainContext* never = g_main_context_new();
  g_main_context_push_thread_default(never);
  static const GDBusSubtreeVTable vtable = {nullptr, nullptr, nullptr, {}};
  // A subtree covers the children of its path: these two cover the service
  // object and everything libsecret addresses below it.
  for (const char* path : {"/org/freedesktop", "/org/freedesktop/secrets"}) {
    guint reg = g_dbus_connection_register_subtree(conn, path, &vtable,
                                                   G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, nullptr,
                                                   nullptr, &err);
    ASSERT_NE(reg, 0u) << err->message;
  }
  g_main_context_pop_thread_default(never);
  GVariant* owned = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  ASSERT_NE(owned, nullptr) << err->message;
  guint32 reply = 0;
  g_variant_get(owned, "(u)", &reply);
  g_variant_unref(owned);
  ASSERT_EQ(reply, 1u);  // primary owner

  testing::TempDir dir;
  LogCapture logs;
  SecretsEnv env{.keychain = SecretServiceKeychain(std::chrono::milliseconds(500)), .log = logs.logger()};
  auto saved = SaveSecrets(dir.path(), folderSecrets(), env);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(modeOf(dir / "sync-secrets.json"), 0600);
  EXPECT_NE(logs.text.find("keychain unavailable"), std::string::npos) << logs.text;
  EXPECT_NE(logs.text.find("no answer in time"), std::string::npos) << logs.text;
  auto loaded = LoadSecrets(dir.path(), env);
  ASSERT_TRUE(loaded && *loaded) << logs.text;
  EXPECT_EQ(**loaded, folderSecrets());
  // The connection and context stay alive until exit: nothing may answer the queued calls.
}

class SecretServiceInner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!innerRun()) GTEST_SKIP() << "runs inside SecretServiceTest.RealKeyring";
  }
};

TEST_F(SecretServiceInner, SaveLoadDeleteThroughTheKeychain) {
  testing::TempDir dir;
  LogCapture logs;
  auto kc = SecretServiceKeychain();
  SecretsEnv env{.keychain = kc, .log = logs.logger()};
  const std::string file = dir / "sync-secrets.json";

  // A file left by an earlier save without a keychain is removed once the keychain takes the record.
  testing::WriteFileOrDie(file, "{}");
  auto saved = SaveSecrets(dir.path(), accountSecrets(), env);
  ASSERT_TRUE(saved) << saved.error().Text() << logs.text;
  EXPECT_FALSE(base::PathExists(file));

  auto raw = kc->Get("Corvane", keyringUser(dir.path()));
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(raw->view(), EncodeSecrets(accountSecrets())->view());

  auto loaded = LoadSecrets(dir.path(), env);
  ASSERT_TRUE(loaded && *loaded) << logs.text;
  EXPECT_EQ(**loaded, accountSecrets());

  // Replacing keeps one item.
  ASSERT_TRUE(SaveSecrets(dir.path(), folderSecrets(), env));
  EXPECT_EQ(**LoadSecrets(dir.path(), env), folderSecrets());

  // A later save made while the keychain was unusable went to the file; the
  // keychain's older item must not win over it once the keychain is back.
  ASSERT_TRUE(SaveSecrets(dir.path(), accountSecrets(), SecretsEnv{.keychain = NoKeychain()}));
  EXPECT_EQ(**LoadSecrets(dir.path(), env), accountSecrets());
  // The next save through the keychain takes over again and removes the file.
  ASSERT_TRUE(SaveSecrets(dir.path(), folderSecrets(), env));
  EXPECT_FALSE(base::PathExists(file));
  EXPECT_EQ(**LoadSecrets(dir.path(), env), folderSecrets());

  DeleteSecrets(dir.path(), env);
  EXPECT_TRUE(kc->Get("Corvane", keyringUser(dir.path())).error().Is(base::Errc::NotFound));
  logs.text.clear();
  auto none = LoadSecrets(dir.path(), env);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // "not stored" is told apart from "keychain unavailable".
  EXPECT_NE(logs.text.find("sync secrets not stored"), std::string::npos) << logs.text;
  EXPECT_EQ(logs.text.find("keychain unavailable"), std::string::npos) << logs.text;
  EXPECT_TRUE(kc->Delete("Corvane", keyringUser(dir.path())).error().Is(base::Errc::NotFound));
}

// A locked keyring would ask for a password through a prompt nobody can answer
// here; the save must fall back to the file instead of waiting.
TEST_F(SecretServiceInner, LockedKeyringFallsBackToFile) {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  ASSERT_NE(svc, nullptr) << (err ? err->message : "");
  SecretCollection* coll = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(coll, nullptr) << (err ? err->message : "");
  GList* objs = g_list_append(nullptr, coll);
  secret_service_lock_sync(svc, objs, nullptr, nullptr, &err);
  g_list_free(objs);
  ASSERT_EQ(err, nullptr) << err->message;
  ASSERT_TRUE(secret_collection_get_locked(coll));

  testing::TempDir dir;
  LogCapture logs;
  SecretsEnv env{.keychain = SecretServiceKeychain(std::chrono::milliseconds(1500)), .log = logs.logger()};
  auto saved = SaveSecrets(dir.path(), folderSecrets(), env);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(modeOf(dir / "sync-secrets.json"), 0600) << logs.text;
  auto loaded = LoadSecrets(dir.path(), env);
  ASSERT_TRUE(loaded && *loaded) << logs.text;
  EXPECT_EQ(**loaded, folderSecrets());
  g_object_unref(coll);
  g_object_unref(svc);
}

}  // namespace
}  // namespace corvane::sync
