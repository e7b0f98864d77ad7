// The controller's sync side against real stores, settings files, secrets
// files and shared folders in temporary directories.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/controller.h"
#include "base/codec.h"
#include "base/fs.h"
#include "base/json.h"
#include "config/manager.h"
#include "store/store.h"
#include "sync/secrets.h"
#include "sync/transport.h"
#include "http_stub.h"
#include "testing.h"

namespace corvane::app {
namespace {

using corvane::testing::TempDir;
namespace fs = std::filesystem;

// Records every event the controller emits.
class RecordingEmitter : public Emitter {
 public:
  // Appends under the lock because the controller may emit from engine threads as well as the
  // calling thread; events keep their arrival order, which Last relies on.
  void Emit(std::string_view event, const base::Json& data) override {
    std::lock_guard lk(mu_);
    events_.push_back({std::string(event), data});
  }
  // Returns a copy taken under the lock, so a caller can walk it while the controller keeps
  // emitting.
  std::vector<std::pair<std::string, base::Json>> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Scans from the newest event back and returns the data of the latest one with that name, or
  // nullopt if none was ever emitted; after two StartSyncHeadless calls it yields the second
  // status.
  std::optional<base::Json> Last(std::string_view name) {
    std::lock_guard lk(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->first == name) return it->second;
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, base::Json>> events_;
};

// One installation: a data directory with its settings, history and secrets
// file, and a controller over them.
struct Install {
  // Builds everything in dependency order: environment, logger, settings, store, then the
  // controller, which is handed the emitter, store and settings by reference. The default server
  // URL is the one the ServerDown test expects to be unreachable.
  explicit Install(const std::string& dir, std::string server = "http://127.0.0.1:1") : dataDir(dir) {
    env = base::MapEnv({{"CORVANE_DATA_DIR", dir}, {"CORVANE_SERVER_URL", server}});
    // Every log line is appended to logText under logMu; the callback captures this, so it may run
    // only while the Install is alive.
    log = std::make_shared<base::Logger>(base::LogLevel::Info, [this](std::string_view line) {
      std::lock_guard lk(logMu);
      logText += line;
    });
    // EXPECT rather than ASSERT because a constructor cannot return early from a gtest assertion.
    auto m = config::Load(env);
    EXPECT_TRUE(m.has_value());
    cfg = std::move(*m);
    auto s = store::Store::Open(dir + "/history.db");
    EXPECT_TRUE(s.has_value());
    st = std::move(*s);
    ControllerOptions o;
    o.env = env;
    // With the keychain switched off, secrets go to the data directory's file, which is what
    // Secrets() and the secrets-file checks read.
    o.secrets.keychain = sync::NoKeychain();
    // Short deadlines keep failures quick: RelayFaults needs a never-answering sign-in to end
    // within 8 s, and ServerDown needs SyncDisable to finish within 5 s.
    o.loginTimeout = std::chrono::seconds(3);
    o.logoutTimeout = std::chrono::seconds(1);
    ctl = NewController(&events, *st, *cfg, "1.0.11", log, o);
  }
  // Resets the controller first, whatever the field order, so it stops before the emitter, store,
  // settings and logger it uses are destroyed.
  ~Install() { ctl.reset(); }

  // Loads with the keychain off, as the controller saves; yields nullopt both when nothing is
  // stored and when loading failed, the latter also flagged by the EXPECT.
  std::optional<sync::Secrets> Secrets() {
    auto s = sync::LoadSecrets(dataDir, {sync::NoKeychain(), nullptr});
    EXPECT_TRUE(s.has_value());
    return s ? *s : std::nullopt;
  }
  std::string Logs() {
    std::lock_guard lk(logMu);
    return logText;
  }
  // Overwrites both mode and folder path, so a call without a folder clears any stored path.
  void SetMode(const std::string& mode, const std::string& folder = "") {
    config::Settings s = cfg->Get();
    s.Sync.Mode = mode;
    s.Sync.FolderPath = folder;
    ASSERT_TRUE(cfg->Set(s).has_value());
  }
  // Inserts straight into the store, bypassing the controller, so a new entry has no sync
  // identifier until an engine cycle assigns one; returns 0 if the upsert failed.
  int64_t Add(const std::string& text) {
    auto r = st->Upsert({.Kind = "text", .Text = text, .SourceApp = "test"});
    EXPECT_TRUE(r.has_value());
    return r ? r->Entry.ID : 0;
  }

  std::string dataDir;
  base::Env env;
  // Guards logText, which the logger callback may write from other threads while Logs reads it.
  std::mutex logMu;
  std::string logText;
  base::LoggerPtr log;
  // The controller keeps a pointer to this emitter, so it must outlive ctl.
  RecordingEmitter events;
  std::unique_ptr<config::Manager> cfg;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<Controller> ctl;
};

// Multi-byte letters: 4 characters, 8 bytes.
const std::string kPass = "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f";

// A single trailing ".local" is stripped, case-sensitively and only as a whole suffix:
// "a.local.local" gives "a.local", "box.LOCAL" and "box.localx" stay as they are, ".local" becomes
// empty, and a missing or empty host falls back to "Corvane".
TEST(Helpers, DeviceName) {
  struct Case {
    std::optional<std::string> host;
    std::string want;
  } cases[] = {
      {std::nullopt, "Corvane"}, {"", "Corvane"},          {"box", "box"},         {"box.local", "box"},
      {".local", ""},            {"a.local.local", "a.local"}, {"box.LOCAL", "box.LOCAL"}, {"box.localx", "box.localx"},
  };
  for (const auto& c : cases) {
    // A missing host gets a readable label in the trace.
    SCOPED_TRACE(c.host.value_or("<none>"));
    EXPECT_EQ(deviceNameFrom(c.host), c.want);
  }
  // Reads the real host name, so only non-emptiness can be checked.
  EXPECT_FALSE(deviceName().empty());
}

TEST(Helpers, NormalizeEmail) {
  // Trims surrounding blanks, including tab and newline, and lowercases the whole address.
  EXPECT_EQ(normalizeEmail("  Alice@Example.COM \t\n"), "alice@example.com");
  EXPECT_EQ(normalizeEmail("\xc3\x84LICE@x.org"), "\xc3\xa4lice@x.org");  // Ä lowered to ä
  // An all-blank address normalizes to empty, which sign-in refuses with "email is required".
  EXPECT_EQ(normalizeEmail(" \t "), "");
}

TEST(Helpers, FriendlyErr) {
  // friendlyErr sees through the "register" wrapper and shows only the server's message.
  base::Error api = sync::MakeAPIError(409, "exists", "account already exists");
  EXPECT_EQ(friendlyErr(base::Error::Wrap("register", api)).Text(), "account already exists");
  // With no message, the HTTP status stands in: 502 gives "server returned 502".
  EXPECT_EQ(friendlyErr(sync::MakeAPIError(502, "", "")).Text(), "server returned 502");
  // Connection failures, whether coded as Io or recognised by a "no such host" text, get the
  // "cannot reach the server: " prefix before the original text.
  base::Error refused("Failed to connect to 127.0.0.1 port 9: Connection refused", base::Errc::Io);
  EXPECT_EQ(friendlyErr(refused).Text(), "cannot reach the server: " + refused.Text());
  EXPECT_EQ(friendlyErr(base::Error("dial tcp: lookup x: no such host")).Text(),
            "cannot reach the server: dial tcp: lookup x: no such host");
  // Any other error passes through unchanged.
  EXPECT_EQ(friendlyErr(base::Error("something else")).Text(), "something else");
}

TEST(Helpers, SameIdentity) {
  // Both keys are filled with the same byte, so make(mode, 1) and make(mode, 2) differ only in key
  // material.
  auto make = [](std::string mode, uint8_t key) {
    sync::Secrets s;
    s.Mode = std::move(mode);
    s.EncKey = base::SecretBytes(base::Bytes(32, key));
    s.IDKey = base::SecretBytes(base::Bytes(32, key));
    s.Folder = "/f";
    s.AccountID = "acc";
    s.ServerURL = "http://127.0.0.1:8787/";
    return s;
  };
  auto folder = make("folder", 1);
  auto account = make("account", 1);
  // Identical secrets match in either mode; a missing side never matches.
  EXPECT_TRUE(sameIdentity(folder, folder));
  EXPECT_TRUE(sameIdentity(account, account));
  EXPECT_FALSE(sameIdentity(std::nullopt, folder));
  EXPECT_FALSE(sameIdentity(folder, std::nullopt));
  // Folder and account secrets with the same keys still differ because the mode is compared.
  EXPECT_FALSE(sameIdentity(folder, account));
  EXPECT_FALSE(sameIdentity(folder, make("folder", 2)));
  auto otherFolder = folder;
  otherFolder.Folder = "/g";
  EXPECT_FALSE(sameIdentity(folder, otherFolder));
  auto otherAccount = account;
  otherAccount.AccountID = "other";
  EXPECT_FALSE(sameIdentity(account, otherAccount));
  auto otherServer = account;
  // The server URL is compared as a string, so 8787/ and 8788 are different identities.
  otherServer.ServerURL = "http://127.0.0.1:8788";
  EXPECT_FALSE(sameIdentity(account, otherServer));
  // An unknown mode never matches, not even against itself.
  auto otherMode = make("bogus", 1);
  EXPECT_FALSE(sameIdentity(otherMode, otherMode));
  // The token is not part of the identity: signing in again keeps the state.
  auto newToken = account;
  newToken.Token = base::SecretBytes(std::string_view("t2"));
  EXPECT_TRUE(sameIdentity(account, newToken));
}

// Refusals that happen before any key derivation or network call leave
// settings and secrets as they were.
TEST(Controller, InputRefusals) {
  // All refusals run against one installation; afterwards the settings, secrets and folder must
  // still be untouched.
  TempDir d;
  Install a(d.path());
  struct Case {
    std::string what;
    std::function<base::Status()> call;
    std::string want;
  } cases[] = {
      {"blank email", [&] { return a.ctl->SyncLogin(" \t", "password1", false); }, "email is required"},
      {"7-byte passphrase", [&] { return a.ctl->SyncLogin("a@b.c", "1234567", true); },
       "passphrase must be at least 8 characters"},
      {"blank folder", [&] { return a.ctl->SyncUseFolder("  ", "password1"); }, "choose a folder"},
      {"short folder passphrase", [&] { return a.ctl->SyncUseFolder(d / "f", "1234567"); },
       "passphrase must be at least 8 characters"},
  };
  // The length limit counts bytes: "1234567" (7 bytes) is refused, while kPass, 4 letters in 8
  // bytes, is accepted in FolderLifecycle.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = c.call();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.want);
  }
  // None of the refusals wrote a mode, a secrets file or the chosen folder.
  EXPECT_EQ(a.cfg->Get().Sync.Mode, "off");
  EXPECT_FALSE(a.Secrets().has_value());
  EXPECT_FALSE(fs::exists(d / "f"));
}

TEST(Controller, StatusWithoutEngine) {
  TempDir d;
  Install a(d.path(), "http://127.0.0.1:9/");
  // With sync never set up, the status is "off" with no error and shows the server URL exactly as
  // given, trailing slash included.
  auto st = a.ctl->SyncStatus();
  EXPECT_EQ(st.Mode, "off");
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(st.ServerURL, "http://127.0.0.1:9/");

  // Configured without secrets: start-up reports it without needs-auth, the
  // status with it.
  a.SetMode("account");
  // Mode account without secrets builds no engine; the emitted event has needsAuth false, while
  // SyncStatus reports true.
  a.ctl->StartSyncHeadless();
  EXPECT_EQ(a.ctl->engine(), nullptr);
  auto ev = a.events.Last("sync:status");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["error"], "sign in again to resume sync");
  EXPECT_EQ((*ev)["needsAuth"], false);
  EXPECT_EQ((*ev)["mode"], "account");
  EXPECT_NE(a.Logs().find("sync enabled but no usable secrets; sign in again"), std::string::npos);
  st = a.ctl->SyncStatus();
  EXPECT_EQ(st.Error, "sign in again to resume sync");
  EXPECT_TRUE(st.NeedsAuth);

  // Secrets of the other mode count as none.
  sync::Secrets folderSecrets;
  // Folder secrets saved while the settings say account do not satisfy account mode, so the status
  // still asks to sign in.
  folderSecrets.Mode = "folder";
  folderSecrets.EncKey = base::SecretBytes(base::Bytes(32, 7));
  folderSecrets.IDKey = base::SecretBytes(base::Bytes(32, 8));
  folderSecrets.Folder = d / "gone";
  ASSERT_TRUE(sync::SaveSecrets(d.path(), folderSecrets, {sync::NoKeychain(), nullptr}).has_value());
  st = a.ctl->SyncStatus();
  EXPECT_EQ(st.Error, "sign in again to resume sync");

  // Folder mode with its folder gone: the start fails, the status says why.
  a.SetMode("folder", d / "gone");
  // The folder named in the settings does not exist, so no engine starts; the event names the
  // missing folder.
  a.ctl->StartSyncHeadless();
  EXPECT_EQ(a.ctl->engine(), nullptr);
  ev = a.events.Last("sync:status");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["error"], "sync folder not available: " + (d / "gone"));
  // SyncStatus gives a different text from the event, marks no sign-in as needed, and still
  // reports the configured folder.
  st = a.ctl->SyncStatus();
  EXPECT_EQ(st.Error, "sync engine not running");
  EXPECT_FALSE(st.NeedsAuth);
  EXPECT_EQ(st.Folder, d / "gone");

  // Nudges without an engine do nothing.
  a.ctl->SyncNow();
  a.ctl->syncNotify();
}

// The whole folder life cycle: a new folder, a second machine joining it, a
// wrong passphrase, the same identity again, and switching off.
TEST(Controller, FolderLifecycle) {
  TempDir d;
  const std::string folder = d / "shared/sub";
  Install a(d / "a");
  const int64_t first = a.Add("one");

  // A relative path is stored absolute.
  std::string cwd = fs::current_path().string();
  // The working directory is process-wide, so it is restored right after the call and before any
  // assertion can end the test early.
  fs::current_path(d.path());
  // Surrounding blanks and the trailing slash are dropped, and the relative path resolves against
  // d; the missing "shared" parent is created as well.
  auto st = a.ctl->SyncUseFolder("  shared/sub/  ", kPass);
  fs::current_path(cwd);
  ASSERT_TRUE(st.has_value()) << st.error().Text();

  // The account file ends in '}' with no trailing newline, holds the default KDF, a 16-byte salt
  // and a positive creation time; an items directory is created next to it.
  auto acctText = base::ReadFile(folder + "/account.json");
  ASSERT_TRUE(acctText.has_value());
  EXPECT_EQ(acctText->back(), '}');
  auto acct = base::ParseJson(*acctText);
  ASSERT_TRUE(acct.has_value());
  EXPECT_EQ((*acct)["kdf"], wire::ToJson(wire::DefaultKDF()));
  EXPECT_EQ(base::Base64Decode((*acct)["salt"].get<std::string>())->size(), 16u);
  EXPECT_GT((*acct)["created"].get<int64_t>(), 0);
  EXPECT_TRUE(fs::is_directory(folder + "/items"));

  EXPECT_EQ(a.cfg->Get().Sync.Mode, "folder");
  EXPECT_EQ(a.cfg->Get().Sync.FolderPath, folder);
  // Folder secrets carry no token and no server URL.
  auto sec = a.Secrets();
  ASSERT_TRUE(sec.has_value());
  EXPECT_EQ(sec->Mode, "folder");
  EXPECT_EQ(sec->Folder, folder);
  EXPECT_TRUE(sec->Token.empty());
  EXPECT_EQ(sec->ServerURL, "");
  ASSERT_NE(a.ctl->engine(), nullptr);
  // The device id lives in the store's meta table as 16 characters and matches what the controller
  // reports.
  const std::string dev = *a.st->MetaGet("device.id");
  EXPECT_EQ(dev.size(), 16u);
  EXPECT_EQ(a.ctl->deviceID(), dev);
  EXPECT_EQ(a.ctl->SyncStatus().Folder, folder);

  // A second machine with another passphrase is refused and nothing changes there.
  Install b(d / "b");
  // A second machine with another passphrase fails the key check against the existing account
  // file, and nothing is persisted on its side.
  st = b.ctl->SyncUseFolder(folder, "another passphrase");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "wrong passphrase");
  EXPECT_EQ(b.cfg->Get().Sync.Mode, "off");
  EXPECT_FALSE(b.Secrets().has_value());
  EXPECT_EQ(b.ctl->engine(), nullptr);

  // Re-entering the same folder keeps the sync state.
  ASSERT_TRUE(a.ctl->SyncUseFolder(folder, kPass).has_value());
  EXPECT_NE(a.Logs().find("sync: same identity, keeping sync state"), std::string::npos);

  // Switching off: secrets and bookkeeping gone, folder path and device id kept.
  ASSERT_TRUE(a.ctl->SyncDisable().has_value());
  EXPECT_EQ(a.ctl->engine(), nullptr);
  EXPECT_EQ(a.cfg->Get().Sync.Mode, "off");
  EXPECT_EQ(a.cfg->Get().Sync.FolderPath, folder);
  EXPECT_FALSE(a.Secrets().has_value());
  EXPECT_FALSE(fs::exists(d / "a/sync-secrets.json"));
  EXPECT_EQ(*a.st->MetaGet("device.id"), dev);
  auto ev = a.events.Last("sync:status");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["mode"], "off");
  EXPECT_EQ(a.ctl->SyncStatus().Error, "");
  EXPECT_TRUE(a.st->Get(first).has_value());  // history kept
  // A second disable with nothing left to undo still succeeds.
  ASSERT_TRUE(a.ctl->SyncDisable().has_value());  // again: still fine
}

// A changed identity resets the bookkeeping and marks everything for pushing again.
TEST(Controller, AdoptIdentity) {
  TempDir d;
  Install a(d.path());
  const int64_t id = a.Add("entry");
  // Gives the entry a 64-character identifier and marks it synced, so nothing is dirty before the
  // identity changes.
  ASSERT_TRUE(a.st->MarkSynced(id, std::string(64, 'a'), a.st->Get(id)->UpdatedAt).has_value());
  ASSERT_TRUE(a.st->MetaSet("sync.account.cursor", "12").has_value());
  ASSERT_TRUE(a.st->MetaSet("device.id", "0123456789abcdef").has_value());
  ASSERT_EQ(*a.st->DirtyCount(), 0);

  sync::Secrets s;
  s.Mode = "folder";
  s.EncKey = base::SecretBytes(base::Bytes(32, 1));
  s.IDKey = base::SecretBytes(base::Bytes(32, 2));
  s.Folder = "/x";
  // Old and new identity are equal, so entries, identifiers and counts stay as they were.
  ASSERT_TRUE(a.ctl->adoptIdentity(s, s).has_value());
  EXPECT_EQ(*a.st->DirtyCount(), 0);
  EXPECT_EQ(a.st->Get(id)->UID, std::string(64, 'a'));

  // Coming from no identity, every entry loses its identifier and becomes dirty, and the account
  // cursor is cleared; the device id survives.
  ASSERT_TRUE(a.ctl->adoptIdentity(std::nullopt, s).has_value());
  EXPECT_EQ(*a.st->DirtyCount(), 1);
  EXPECT_EQ(a.st->Get(id)->UID, "");
  EXPECT_EQ(*a.st->MetaGet("sync.account.cursor"), "");
  EXPECT_EQ(*a.st->MetaGet("device.id"), "0123456789abcdef");
}

TEST(Controller, FolderRefusals) {
  TempDir d;
  Install a(d / "data");

  // Records but no account file yet: the account file is still on its way.
  const std::string early = d / "early";
  // An items record without account.json is refused without creating the account file, since
  // another machine may still be copying the folder.
  ASSERT_TRUE(base::MakeDirs(early + "/items", 0755).has_value());
  corvane::testing::WriteFileOrDie(early + "/items/" + std::string(64, 'b') + ".json", "{}");
  auto st = a.ctl->SyncUseFolder(early, "password1");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "this folder holds synced data but no account.json yet; wait until it has finished syncing");
  EXPECT_FALSE(fs::exists(early + "/account.json"));

  // A malformed account file.
  const std::string bad = d / "bad";
  ASSERT_TRUE(base::MakeDirs(bad, 0755).has_value());
  // Unparsable JSON is reported with a "read folder: " prefix.
  corvane::testing::WriteFileOrDie(bad + "/account.json", "{not json");
  st = a.ctl->SyncUseFolder(bad, "password1");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("read folder: ", 0), 0u) << st.error().Text();

  // An account file from a newer format (another algorithm).
  const std::string newer = d / "newer";
  ASSERT_TRUE(base::MakeDirs(newer, 0755).has_value());
  // An unknown algorithm name in the KDF block is refused, and the error names it.
  corvane::testing::WriteFileOrDie(
      newer + "/account.json",
      R"({"salt":"AAAAAAAAAAAAAAAAAAAAAA==","kdf":{"alg":"argon3","memory":65536,"iterations":3,"parallelism":4},)"
      R"("keyCheck":"AAAA","created":1})");
  st = a.ctl->SyncUseFolder(newer, "password1");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("argon3"), std::string::npos) << st.error().Text();

  // A path that is a file.
  corvane::testing::WriteFileOrDie(d / "file", "x");
  // A regular file at the path is refused as not a directory.
  st = a.ctl->SyncUseFolder(d / "file", "password1");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("not a directory"), std::string::npos) << st.error().Text();

  // A read-only location (root ignores permissions).
  if (::geteuid() != 0) {
    ASSERT_TRUE(base::MakeDirs(d / "ro", 0555).has_value());
    // The subdirectory cannot be created under the read-only parent; the system's "Permission
    // denied" text is carried through.
    st = a.ctl->SyncUseFolder(d / "ro/sub", "password1");
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Text().find("Permission denied"), std::string::npos) << st.error().Text();
  }

  // After every refusal above, settings and secrets are still untouched.
  EXPECT_EQ(a.cfg->Get().Sync.Mode, "off");
  EXPECT_FALSE(a.Secrets().has_value());
}

// Deleting an entry that has no identifier tombstones the identifier its
// content would have while sync runs, and nothing with sync off.
TEST(Controller, DeleteItem) {
  TempDir d;
  Install a(d / "data");
  const int64_t off = a.Add("while off");
  // With sync off, deleting removes the entry and records no tombstone.
  ASSERT_TRUE(a.ctl->deleteItem(off).has_value());
  EXPECT_TRUE(a.st->Tombstones(-1)->empty());
  // Deleting the same id again fails with NoRows.
  auto missing = a.ctl->deleteItem(off);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::Errc::NoRows));

  const std::string folder = d / "folder";
  ASSERT_TRUE(a.ctl->SyncUseFolder(folder, "password1").has_value());
  // Let the first cycle finish; later entries added behind the controller's
  // back stay without identifier until the next regular cycle.
  for (int i = 0; i < 200 && a.ctl->SyncStatus().LastSync == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(a.ctl->SyncStatus().LastSync, 0);
  // Added behind the controller, so it has no identifier yet.
  const int64_t on = a.Add("while on");
  ASSERT_EQ(a.st->Get(on)->UID, "");
  auto sec = a.Secrets();
  ASSERT_TRUE(sec.has_value());
  // The expected identifier is derived from the keys, the kind and the content, the same way the
  // engine would derive it.
  const std::string want = sec->Keys().ItemID("text", "while on").Hex();
  ASSERT_TRUE(a.ctl->deleteItem(on).has_value());
  // The deletion reaches the folder under that identifier.
  const std::string file = folder + "/items/" + want + ".json";
  bool deleted = false;
  // Polls up to 10 s for the folder record under that identifier to show "deleted":true.
  for (int i = 0; i < 200 && !deleted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (auto t = base::ReadFile(file)) deleted = t->find("\"deleted\":true") != std::string::npos;
  }
  EXPECT_TRUE(deleted) << file;
}

// Two set-ups racing: exactly one engine survives, the other was stopped.
TEST(Controller, ConcurrentBuildsLeaveOneEngine) {
  TempDir d;
  Install a(d / "data");
  ASSERT_TRUE(base::MakeDirs(d / "folder", 0755).has_value());
  sync::Secrets s;
  s.Mode = "folder";
  s.EncKey = base::SecretBytes(base::Bytes(32, 1));
  s.IDKey = base::SecretBytes(base::Bytes(32, 2));
  s.Folder = d / "folder";
  std::vector<std::thread> ts;
  // Four threads each build three times, 12 builds with the same secrets; every build must
  // succeed, and afterwards exactly one engine is left.
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 3; ++j) EXPECT_TRUE(a.ctl->buildEngine(s).has_value());
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_NE(a.ctl->engine(), nullptr);
  // Stop shuts the remaining engine down and clears engine().
  a.ctl->Stop();
  EXPECT_EQ(a.ctl->engine(), nullptr);
}

// A relay server that is down: sign-in reports it plainly and changes nothing;
// switching off with stored account secrets still succeeds within its deadline.
TEST(Controller, ServerDown) {
  TempDir d;
  Install a(d.path(), "http://127.0.0.1:1");
  // Port 1 refuses connections, so sign-in fails with the reachability prefix and stores nothing.
  auto st = a.ctl->SyncLogin("a@b.c", "password1", false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("cannot reach the server: ", 0), 0u) << st.error().Text();
  EXPECT_EQ(a.cfg->Get().Sync.Mode, "off");
  EXPECT_FALSE(a.Secrets().has_value());

  sync::Secrets s;
  s.Mode = "account";
  s.EncKey = base::SecretBytes(base::Bytes(32, 1));
  s.IDKey = base::SecretBytes(base::Bytes(32, 2));
  s.Token = base::SecretBytes(std::string_view("tok"));
  s.AccountID = "acc";
  s.Email = "a@b.c";
  // Account secrets are written directly, so disabling tries to sign out at the dead server; the 1
  // s logout deadline keeps it well under 5 s, and the local state is cleared regardless.
  ASSERT_TRUE(sync::SaveSecrets(d.path(), s, {sync::NoKeychain(), nullptr}).has_value());
  a.SetMode("account");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.ctl->SyncDisable().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(a.cfg->Get().Sync.Mode, "off");
  EXPECT_FALSE(a.Secrets().has_value());
}

// Relay answers the real server never gives: each refusal happens before
// anything is stored, and a weak-parameter answer before any key is sent.
TEST(Controller, RelayFaults) {
  // A 16-byte salt and the default KDF make a valid prelogin answer, reused by the
  // forged-key-check case.
  const std::string salt = base::Base64Encode(base::Bytes(16, 9));
  const std::string goodKdf = base::DumpJson(wire::ToJson(wire::DefaultKDF()));
  const std::string prelogin = R"({"salt":")" + salt + R"(","kdf":)" + goodKdf + "}";
  using Answer = corvane::testing::HttpStub::Answer;
  // pre answers /v1/auth/prelogin; login, when set, answers /v1/auth/login; wantPrefix is the
  // start of the expected error, where empty accepts any error; wantPaths are the exact requests
  // the stub must have seen, in order.
  struct Case {
    std::string what;
    Answer pre;
    std::optional<Answer> login;
    std::string wantPrefix;
    std::vector<std::string> wantPaths;
  } cases[] = {
      {"weak memory",
       {200, R"({"salt":")" + salt + R"(","kdf":{"alg":"argon2id","memory":1024,"iterations":3,"parallelism":4}})"},
       std::nullopt,
       "server returned weak key derivation parameters; refusing to sign in",
       {"/v1/auth/prelogin"}},
      {"weak iterations",
       {200, R"({"salt":")" + salt + R"(","kdf":{"alg":"argon2id","memory":65536,"iterations":1,"parallelism":4}})"},
       std::nullopt,
       "server returned weak key derivation parameters; refusing to sign in",
       {"/v1/auth/prelogin"}},
      {"error with message", {500, R"({"error":"boom","code":"x"})"}, std::nullopt, "boom", {"/v1/auth/prelogin"}},
      {"error without json", {503, "<html>down</html>"}, std::nullopt, "server returned 503", {"/v1/auth/prelogin"}},
      {"garbage", {200, "not json"}, std::nullopt, "", {"/v1/auth/prelogin"}},
      {"never answers", {200, "", true}, std::nullopt, "cannot reach the server: ", {"/v1/auth/prelogin"}},
      {"forged key check",
       {200, prelogin},
       Answer{200, R"({"token":"t","accountId":"a","expiresAt":1,"salt":")" + salt + R"(","kdf":)" + goodKdf +
                       R"(,"keyCheck":")" + base::Base64Encode(base::Bytes(63, 1)) + R"(","seq":0})"},
       "server returned an account whose key check does not match; refusing to sync",
       {"/v1/auth/prelogin", "/v1/auth/login"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh stub and a fresh installation, so no state carries over.
    corvane::testing::HttpStub stub;
    stub.On("/v1/auth/prelogin", c.pre);
    if (c.login) stub.On("/v1/auth/login", *c.login);
    TempDir d;
    Install a(d.path(), stub.URL());
    auto t0 = std::chrono::steady_clock::now();
    auto st = a.ctl->SyncLogin("a@b.c", "password1", false);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));  // the 3 s deadline holds
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text().rfind(c.wantPrefix, 0), 0u) << st.error().Text();
    // Weak parameters and prelogin errors stop after the first request, so no login carrying a key
    // is ever sent; only the forged key check reaches /v1/auth/login.
    EXPECT_EQ(stub.Paths(), c.wantPaths);
    // Every refusal comes before anything is stored: mode stays off and no secrets exist.
    EXPECT_EQ(a.cfg->Get().Sync.Mode, "off");
    EXPECT_FALSE(a.Secrets().has_value());
  }
}

}  // namespace
}  // namespace corvane::app
