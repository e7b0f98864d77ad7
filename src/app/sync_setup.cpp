// The controller's sync lifecycle: starting from the configuration, building
// and swapping engines, signing in, using a shared folder, switching off.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "app/controller.h"
#include "base/build_info.h"
#include "base/codec.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/strings.h"
#include "sync/folder.h"
#include "sync/relay_client.h"

namespace corvane::app {

namespace {

constexpr std::string_view kModeOff = "off";
constexpr std::string_view kModeFolder = "folder";
constexpr std::string_view kModeAccount = "account";

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool containsFold(std::string_view hay, std::string_view needle) {
  return base::AsciiLower(hay).find(needle) != std::string::npos;
}

// True when dir/sub exists and holds at least one entry.
bool hasEntries(const std::string& dir, std::string_view sub) {
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(dir) / sub, ec);
  return !ec && it != std::filesystem::directory_iterator();
}

// Writes the account file only when none exists: the text goes to a temporary
// name first (readers never see half a file), then is hard-linked to
// "account.json", which fails when the name is taken. Where the file system
// has no hard links, a last existence check and a rename stand in.
// Returns false when another account file was there first.
Result<bool> createAccountFile(const std::string& dir, const sync::FolderAccount& acct) {
  CORVANE_CHECK(base::MakeDirs(dir + "/items", 0755));
  const std::string text = base::DumpJson(sync::ToJson(acct), 2);
  const std::string final = dir + "/account.json";

  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm{};
  ::localtime_r(&ts.tv_sec, &tm);
  const std::string tmp =
      fmt::format("{}.tmp-{:02}{:02}{:02}.{:09}", final, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::ErrnoError("open", tmp, errno));
  ::fchmod(fd, 0644);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(base::ErrnoError("write", tmp, e));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("write", tmp, e));
  }
  if (::link(tmp.c_str(), final.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return true;
  }
  int e = errno;
  if (e == EEXIST) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == EXDEV || e == EMLINK) {
    if (base::PathExists(final)) {
      ::unlink(tmp.c_str());
      return false;
    }
    if (::rename(tmp.c_str(), final.c_str()) == 0) return true;
    e = errno;
  }
  ::unlink(tmp.c_str());
  return base::Fail(base::ErrnoError("create", final, e));
}

Result<sync::Keys> joinFolder(const sync::FolderAccount& acct, std::string_view passphrase) {
  CORVANE_TRY(sync::Keys keys, sync::DeriveKeys(passphrase, acct.Salt, acct.KDF));
  if (!keys.VerifyKeyCheck(acct.KeyCheck)) return base::Fail(std::string(kErrWrongPassphrase));
  return keys;
}

// A new shared folder: a fresh salt under the default parameters. The account
// file is created only if none appeared while the keys were derived (another
// machine setting up the same folder); then that one is joined instead.
Result<sync::Keys> createFolderAccount(const std::string& dir, std::string_view passphrase, int64_t created) {
  CORVANE_TRY(base::Bytes salt, sync::NewSalt());
  const wire::KDF def = sync::DefaultKDF();
  CORVANE_TRY(sync::Keys keys, sync::DeriveKeys(passphrase, salt, def));
  CORVANE_TRY(base::Bytes check, keys.MakeKeyCheck());
  sync::FolderAccount acct;
  acct.Salt = std::move(salt);
  acct.KDF = def;
  acct.KeyCheck = std::move(check);
  acct.Created = created;
  CORVANE_TRY(bool mine, createAccountFile(dir, acct));
  if (mine) return keys;
  auto existing = sync::ReadFolderAccount(dir);
  if (!existing) return WrapFail("read folder", existing.error());
  return joinFolder(*existing, passphrase);
}

}  // namespace

// ---- identity and small helpers ----

std::string Controller::serverURL() const {
  const std::string v = opts_.env("CORVANE_SERVER_URL");
  std::string_view t = base::TrimSpace(v);
  return t.empty() ? std::string(build::kDefaultServerURL) : std::string(t);
}

Result<std::string> Controller::dataDir() const {
  if (!opts_.dataDir.empty()) return opts_.dataDir;
  return config::Dir(opts_.env);
}

int64_t Controller::nowMs() const {
  return (opts_.clock != nullptr ? *opts_.clock : base::SystemClock()).NowMs();
}

std::string Controller::deviceID() {
  std::lock_guard lk(devMu_);
  if (auto v = store_.MetaGet("device.id"); v && !v->empty()) return *v;
  uint8_t b[8] = {};
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the value is used anyway; the random source does not fail on Linux in practice
    }
    got += static_cast<size_t>(n);
  }
  std::string id = base::HexEncode(std::span<const uint8_t>(b, sizeof b));
  if (auto st = store_.MetaSet("device.id", id); !st) {
    log_->Warn("store device id", {{"err", st.error()}});
  }
  return id;
}

bool sameIdentity(const std::optional<sync::Secrets>& a, const std::optional<sync::Secrets>& b) {
  if (!a || !b) return false;
  if (a->Mode != b->Mode || !(a->EncKey == b->EncKey) || !(a->IDKey == b->IDKey)) return false;
  if (a->Mode == kModeFolder) return a->Folder == b->Folder;
  if (a->Mode == kModeAccount) return a->AccountID == b->AccountID && a->ServerURL == b->ServerURL;
  return false;
}

base::Error friendlyErr(const base::Error& err) {
  if (const auto* api = err.As<sync::APIError>()) {
    return base::Error(api->Text(), err.Code());
  }
  // Refused connections and unknown hosts, as reported by the HTTP layer in
  // its own words.
  const std::string& t = err.Text();
  if (containsFold(t, "connection refused") || containsFold(t, "no such host") ||
      containsFold(t, "could not resolve host") || containsFold(t, "couldn't connect") ||
      containsFold(t, "failed to connect")) {
    return base::Error::Wrap("cannot reach the server", err);
  }
  // A server that accepts the connection but does not answer in time.
  if (err.Is(base::Errc::DeadlineExceeded)) return base::Error::Wrap("cannot reach the server", err);
  return err;
}

base::Json StatusJson(const sync::Status& s) { return sync::ToJson(s); }

// ---- engine slot ----

std::shared_ptr<sync::Engine> Controller::engine() const {
  std::lock_guard lk(syncMu_);
  return syncEng_;
}

void Controller::stopSync() {
  std::lock_guard life(lifeMu_);
  std::shared_ptr<sync::Engine> old;
  {
    std::lock_guard lk(syncMu_);
    old.swap(syncEng_);
  }
  if (old) old->Stop();
}

void Controller::syncNotify() {
  if (auto e = engine()) e->NotifyLocalChange();
}

void Controller::SyncNow() {
  if (auto e = engine()) e->SyncNow();
}

Result<std::optional<sync::Secrets>> Controller::loadSecrets(const std::string& dir) {
  return sync::LoadSecrets(dir, opts_.secrets);
}

// Where new secrets went (keychain or file) is worth a log line; reads stay quiet.
Status Controller::saveSecrets(const std::string& dir, const sync::Secrets& s) {
  sync::SecretsEnv env = opts_.secrets;
  if (!env.log) env.log = log_;
  if (auto st = sync::SaveSecrets(dir, s, env); !st) return WrapFail("store credentials", st.error());
  return {};
}

void Controller::startSync() {
  config::Settings s = cfg_.Get();
  if (s.Sync.Mode == kModeOff) return;
  auto unusable = [&](const base::Error* err) {
    if (err != nullptr) {
      log_->Warn("sync enabled but no usable secrets; sign in again", {{"err", *err}});
    } else {
      log_->Warn("sync enabled but no usable secrets; sign in again");
    }
    sync::Status st;
    st.Mode = s.Sync.Mode;
    st.Error = kErrSignInAgain;
    emit("sync:status", StatusJson(st));
  };
  auto dir = dataDir();
  if (!dir) return unusable(&dir.error());
  auto sec = loadSecrets(*dir);
  if (!sec) return unusable(&sec.error());
  if (!sec->has_value() || (*sec)->Mode != s.Sync.Mode) return unusable(nullptr);
  if (auto st = buildEngine(**sec); !st) {
    log_->Error("start sync", {{"err", st.error()}});
    sync::Status status;
    status.Mode = s.Sync.Mode;
    status.Error = st.error().Text();
    emit("sync:status", StatusJson(status));
  }
}

Status Controller::buildEngine(const sync::Secrets& secrets) {
  stopSync();
  CORVANE_TRY(std::string dir, dataDir());
  sync::TransportPtr transport;
  if (secrets.Mode == kModeFolder) {
    struct stat st{};
    if (::stat(secrets.Folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Failf("sync folder not available: {}", secrets.Folder);
    }
    transport = sync::NewFolderTransport(secrets.Folder);
  } else if (secrets.Mode == kModeAccount) {
    transport = sync::NewRelayClient(trimTrailingSlashes(serverURL()), std::string(secrets.Token.view()));
  } else {
    return base::Fail("unknown sync mode " + secrets.Mode);
  }

  sync::Options o;
  o.DeviceID = deviceID();
  o.FilesDir = dir + "/files";
  o.Log = log_;
  o.OnStatus = [this](sync::Status st) { emit("sync:status", StatusJson(st)); };
  o.OnChanged = [this] { emit("clip:updated"); };
  std::shared_ptr<sync::Engine> eng = sync::Engine::New(store_, secrets.Keys(), std::move(transport), std::move(o));
  eng->SetInfo(secrets.Email, secrets.Folder, serverURL());

  // Swap it in and stop what it replaces before starting it, so two engines
  // never run at once even when set-ups race.
  std::lock_guard life(lifeMu_);
  std::shared_ptr<sync::Engine> old;
  {
    std::lock_guard lk(syncMu_);
    old = std::exchange(syncEng_, eng);
  }
  if (old) old->Stop();
  eng->Start();
  return {};
}

sync::Status Controller::SyncStatus() {
  if (auto e = engine()) return e->Status();
  config::Settings s = cfg_.Get();
  sync::Status st;
  st.Mode = s.Sync.Mode;
  st.Email = s.Sync.Email;
  st.Folder = s.Sync.FolderPath;
  st.ServerURL = serverURL();
  if (s.Sync.Mode != kModeOff) {
    std::optional<sync::Secrets> sec;
    if (auto dir = dataDir()) {
      if (auto loaded = loadSecrets(*dir)) sec = std::move(*loaded);
    }
    if (!sec || sec->Mode != s.Sync.Mode) {
      st.Error = kErrSignInAgain;
      st.NeedsAuth = true;
    } else {
      st.Error = kErrEngineNotRunning;
    }
  }
  return st;
}

// ---- set-up ----

Status Controller::adoptIdentity(const std::optional<sync::Secrets>& previous, const sync::Secrets& next) {
  if (sameIdentity(previous, next)) {
    log_->Info("sync: same identity, keeping sync state");
    return {};
  }
  return store_.ResetSyncIdentity();
}

Status Controller::SyncLogin(std::string_view emailIn, std::string_view passphrase, bool register_) {
  std::string email = normalizeEmail(emailIn);
  if (email.empty()) return base::Fail(std::string(kErrEmailRequired));
  if (passphrase.size() < 8) return base::Fail(std::string(kErrShortPassphrase));
  CORVANE_TRY(std::string dir, dataDir());

  const std::string server = serverURL();
  base::Context ctx = base::Context::Background().WithTimeout(opts_.loginTimeout);
  auto client = sync::NewRelayClient(trimTrailingSlashes(server), "");
  const wire::KDF def = sync::DefaultKDF();

  std::optional<sync::Keys> keys;
  wire::Session session;
  if (register_) {
    CORVANE_TRY(base::Bytes salt, sync::NewSalt());
    CORVANE_TRY(keys, sync::DeriveKeys(passphrase, salt, def));
    CORVANE_TRY(base::Bytes check, keys->MakeKeyCheck());
    auto s = client->Register(ctx, email, keys->Auth.span(), salt, def, check, deviceName());
    if (!s) return base::Fail(friendlyErr(s.error()));
    session = std::move(*s);
  } else {
    auto pre = client->Prelogin(ctx, email);
    if (!pre) return base::Fail(friendlyErr(pre.error()));
    // A server that hands out cheaper parameters than we would ever create
    // makes the authentication key (and the passphrase) easier to brute-force.
    if (pre->KDF.Memory < def.Memory || pre->KDF.Iterations < def.Iterations) {
      return base::Fail(std::string(kErrWeakKDF));
    }
    CORVANE_TRY(keys, sync::DeriveKeys(passphrase, pre->Salt, pre->KDF));
    auto s = client->Login(ctx, email, keys->Auth.span(), deviceName());
    if (!s) return base::Fail(friendlyErr(s.error()));
    session = std::move(*s);
    if (!keys->VerifyKeyCheck(session.KeyCheck)) return base::Fail(std::string(kErrKeyCheckMismatch));
  }

  sync::Secrets next;
  next.Mode = kModeAccount;
  next.EncKey = keys->Enc;
  next.IDKey = keys->ID;
  next.Token = base::SecretBytes(std::string_view(session.Token));
  next.AccountID = session.AccountID;
  next.ServerURL = server;
  next.Email = email;

  return switchTo(dir, next, [&](config::Settings& s) {
    s.Sync.Mode = kModeAccount;
    s.Sync.Email = email;
  });
}

Status Controller::SyncUseFolder(std::string_view pathIn, std::string_view passphrase) {
  std::string_view trimmed = base::TrimSpace(pathIn);
  if (trimmed.empty()) return base::Fail(std::string(kErrChooseFolder));
  if (passphrase.size() < 8) return base::Fail(std::string(kErrShortPassphrase));
  CORVANE_TRY(std::string dir, dataDir());

  // Absolute, so that a process started elsewhere (the desktop program) finds
  // the same folder.
  std::error_code ec;
  std::string path = std::filesystem::absolute(std::filesystem::path(trimmed), ec).string();
  if (ec) return base::Failf("folder {}: {}", std::string(trimmed), ec.message());
  while (path.size() > 1 && path.back() == '/') path.pop_back();

  CORVANE_CHECK(base::MakeDirs(path, 0755));

  std::optional<sync::Keys> keys;
  auto acct = sync::ReadFolderAccount(path);
  if (acct) {
    CORVANE_TRY(keys, joinFolder(*acct, passphrase));
  } else if (acct.error().Is(base::Errc::NotFound)) {
    // Records without an account file mean the file has not arrived yet from
    // the machine that set the folder up; a new salt here would split the
    // devices into two key sets.
    if (hasEntries(path, "items") || hasEntries(path, "blobs")) {
      return base::Fail(std::string(kErrFolderNotReady));
    }
    CORVANE_TRY(keys, createFolderAccount(path, passphrase, nowMs()));
  } else {
    return WrapFail("read folder", acct.error());
  }

  sync::Secrets next;
  next.Mode = kModeFolder;
  next.EncKey = keys->Enc;
  next.IDKey = keys->ID;
  next.Folder = path;

  return switchTo(dir, next, [&](config::Settings& s) {
    s.Sync.Mode = kModeFolder;
    s.Sync.FolderPath = path;
  });
}

Status Controller::switchTo(const std::string& dir, const sync::Secrets& next,
                            const std::function<void(config::Settings&)>& edit) {
  std::optional<sync::Secrets> previous;
  if (auto p = loadSecrets(dir)) previous = std::move(*p);
  CORVANE_CHECK(saveSecrets(dir, next));

  config::Settings s = cfg_.Get();
  edit(s);
  CORVANE_CHECK(cfg_.Set(s));

  stopSync();
  CORVANE_CHECK(adoptIdentity(previous, next));
  return buildEngine(next);
}

Status Controller::SyncDisable() {
  auto dir = dataDir();
  if (dir) {
    std::optional<sync::Secrets> sec;
    if (auto p = loadSecrets(*dir)) sec = std::move(*p);
    if (sec && sec->Mode == kModeAccount && !sec->Token.empty()) {
      // Sign-out is best effort: it must work offline and within its own deadline.
      base::Context ctx = base::Context::Background().WithTimeout(opts_.logoutTimeout);
      auto client = sync::NewRelayClient(trimTrailingSlashes(serverURL()), std::string(sec->Token.view()));
      if (auto st = client->Logout(ctx); !st) log_->Info("sign out", {{"err", st.error()}});
    }
  }
  stopSync();
  if (dir) sync::DeleteSecrets(*dir, opts_.secrets);
  if (auto st = store_.ClearAllSyncState(); !st) log_->Warn("clear sync state", {{"err", st.error()}});

  config::Settings s = cfg_.Get();
  s.Sync.Mode = kModeOff;
  CORVANE_CHECK(cfg_.Set(s));
  sync::Status st;
  st.Mode = kModeOff;
  emit("sync:status", StatusJson(st));
  return {};
}

}  // namespace corvane::app
