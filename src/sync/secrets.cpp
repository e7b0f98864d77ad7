/*
 * Stores the sync secrets (mode, two keys, token and account details) in the desktop keychain
 * through libsecret's Secret Service API, falling back to a 0600 file in the data directory when
 * the keychain cannot take them. EncodeSecrets builds the JSON text by hand into a buffer reserved
 * up front, and DecodeSecrets parses it back; both wipe every temporary copy of secret text.
 * SaveSecrets tries the keychain first and deletes the file once that succeeds. LoadSecrets treats
 * a file found beside a keychain item as the newer copy, and DeleteSecrets clears both places.
 * Each blocking libsecret call runs under a timer thread that cancels it once the timeout passes.
 */
#include "sync/secrets.h"

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/codec.h"
#include "base/fs.h"
#include "base/json.h"

namespace corvane::sync {
namespace {

using base::Errc;
using base::Json;
using base::Result;
using base::SecretBytes;
using base::Status;

// Appends s as a JSON string, wiping the temporaries that held it.
void appendJsonString(std::string& out, std::string_view s) {
  // Going through a Json string node lets DumpJson add the quotes and escape quotes and control
  // characters. The escaped text and the node's own copy are both wiped after appending.
  Json j = std::string(s);
  std::string enc = base::DumpJson(j);
  out.append(enc);
  base::SecureWipe(enc.data(), enc.size());
  auto& held = j.get_ref<std::string&>();
  base::SecureWipe(held.data(), held.size());
}

// Base64 text needs no escaping, so the encoded temporary is quoted and appended directly, then
// wiped.
void appendBase64(std::string& out, const SecretBytes& b) {
  std::string enc = base::Base64Encode(b.span());
  out.push_back('"');
  out.append(enc);
  out.push_back('"');
  base::SecureWipe(enc.data(), enc.size());
}

// Wipes every string in a parsed document before it is released.
void wipeStrings(Json& j) {
  // Numbers, booleans and null hold no text, so only strings are wiped; arrays and objects are
  // walked recursively.
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    base::SecureWipe(s.data(), s.size());
  } else if (j.is_structured()) {
    for (auto& v : j) wipeStrings(v);
  }
}

// A missing or null key succeeds and leaves out unchanged, so an absent optional field stays
// empty. Any other non-string value is reported as Corrupt.
Status readString(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail(fmt::format("secrets: \"{}\": expected a string", key), Errc::Corrupt);
  out = it->get_ref<const std::string&>();
  return base::Ok();
}

// A missing or null key leaves out untouched. With base64 false, the string's bytes are taken as
// they are, as for the token. With base64 true, the string is decoded and the decoded buffer is
// wiped once it has been copied into SecretBytes.
Status readSecret(const Json& j, const char* key, SecretBytes& out, bool base64) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail(fmt::format("secrets: \"{}\": expected a string", key), Errc::Corrupt);
  const std::string& s = it->get_ref<const std::string&>();
  if (!base64) {
    out = SecretBytes(std::string_view(s));
    return base::Ok();
  }
  auto b = base::Base64Decode(s);
  if (!b) return base::Fail(fmt::format("secrets: \"{}\": bad base64", key), Errc::Corrupt);
  out = SecretBytes(std::span<const uint8_t>(*b));
  base::SecureWipe(b->data(), b->size());
  return base::Ok();
}

std::string secretsPath(const std::string& dataDir) { return dataDir + "/" + std::string(kSecretsFileName); }

base::LoggerPtr logOf(const SecretsEnv& env) { return env.log ? env.log : base::Logger::Discard(); }

// Without an injected keychain, every caller shares one SecretServiceKeychain built with its
// default timeout on first use; the function-local static is initialised once, even across
// threads.
std::shared_ptr<Keychain> keychainOf(const SecretsEnv& env) {
  if (env.keychain) return env.keychain;
  static const std::shared_ptr<Keychain> system = SecretServiceKeychain();
  return system;
}

// ---- Secret Service (libsecret) ----

const SecretSchema* schema() {
  // SECRET_SCHEMA_DONT_MATCH_NAME keeps the schema name out of the match, so items are found only
  // by their "service" and "username" attributes.
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// A session bus we could reach without starting anything: an address in the
// environment or the per-user socket. Without one, GDBus would try to
// autolaunch a bus (X11 only), which at best fails slowly.
bool sessionBusConfigured() {
  // A non-empty bus address is enough. Otherwise $XDG_RUNTIME_DIR/bus must exist and be a socket;
  // for example, with XDG_RUNTIME_DIR set to /run/user/1000 the check is on /run/user/1000/bus.
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run == nullptr || *run == '\0') return false;
  struct stat st {};
  return ::stat((std::string(run) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Runs f(cancellable) and cancels it once timeout has passed; reports whether the timer fired.
template <class F>
auto withTimeout(std::chrono::milliseconds timeout, bool& timedOut, F&& f) {
  // f runs on the calling thread while the timer thread waits for done or the timeout. Setting
  // done under the lock before notifying lets the timer exit without cancelling. Joining before
  // the unref keeps cancel alive while the timer may still use it, and it makes timedOut safe to
  // read once f returns.
  GCancellable* cancel = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  timedOut = false;
  std::thread timer([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, timeout, [&] { return done; })) {
      timedOut = true;
      g_cancellable_cancel(cancel);
    }
  });
  auto result = f(cancel);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  timer.join();
  g_object_unref(cancel);
  return result;
}

// Takes ownership of err and frees it. A timeout replaces the message, and D-Bus errors, I/O
// errors and a locked collection map to Unavailable, which SaveSecrets and LoadSecrets log at
// Info; any other failure stays Generic.
base::Error keychainError(std::string_view op, GError* err, bool timedOut) {
  std::string msg = err != nullptr ? err->message : "unknown error";
  Errc code = Errc::Generic;
  if (timedOut) {
    msg = "no answer in time";
    code = Errc::Unavailable;
  } else if (err != nullptr &&
             (err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR ||
              (err->domain == SECRET_ERROR && err->code == SECRET_ERROR_IS_LOCKED))) {
    // No bus, no Secret Service on it, a locked keyring, a broken connection.
    code = Errc::Unavailable;
  }
  if (err != nullptr) g_error_free(err);
  return base::Error(fmt::format("keychain {}: {}", op, msg), code);
}

class SecretService final : public Keychain {
 public:
  explicit SecretService(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // Returns Unavailable before touching D-Bus when no session bus is configured. The secret is
  // copied into a NUL-terminated string for libsecret and wiped afterwards; the item lands in the
  // default collection, labelled "service (account)".
  Status Set(const std::string& service, const std::string& account, std::string_view secret) override {
    CORVANE_CHECK(reachable());
    std::string label = fmt::format("{} ({})", service, account);
    std::string text(secret);
    GError* err = nullptr;
    bool timedOut = false;
    gboolean ok = withTimeout(timeout_, timedOut, [&](GCancellable* c) {
      return secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), c, &err,
                                        "service", service.c_str(), "username", account.c_str(), nullptr);
    });
    base::SecureWipe(text.data(), text.size());
    if (!ok) return base::Fail(keychainError("store", err, timedOut));
    return base::Ok();
  }

  Result<SecretBytes> Get(const std::string& service, const std::string& account) override {
    CORVANE_CHECK(reachable());
    GError* err = nullptr;
    bool timedOut = false;
    gchar* pw = withTimeout(timeout_, timedOut, [&](GCancellable* c) {
      return secret_password_lookup_sync(schema(), c, &err, "service", service.c_str(), "username",
                                         account.c_str(), nullptr);
    });
    // A null result with no error and no timeout means no item matched. That case becomes
    // NotFound, so LoadSecrets turns to the file with only a debug message.
    if (pw == nullptr) {
      if (err == nullptr && !timedOut) return base::Fail("keychain lookup: item not found", Errc::NotFound);
      return base::Fail(keychainError("lookup", err, timedOut));
    }
    if (err != nullptr) g_error_free(err);
    SecretBytes out{std::string_view(pw)};
    secret_password_free(pw);  // wipes
    return out;
  }

  Status Delete(const std::string& service, const std::string& account) override {
    CORVANE_CHECK(reachable());
    GError* err = nullptr;
    bool timedOut = false;
    gboolean removed = withTimeout(timeout_, timedOut, [&](GCancellable* c) {
      return secret_password_clear_sync(schema(), c, &err, "service", service.c_str(), "username",
                                        account.c_str(), nullptr);
    });
    // The clear call returns false both on failure and when nothing matched, so the error and the
    // timeout are checked first; only a plain false becomes NotFound, which DeleteSecrets ignores.
    if (err != nullptr || timedOut) return base::Fail(keychainError("delete", err, timedOut));
    if (!removed) return base::Fail("keychain delete: item not found", Errc::NotFound);
    return base::Ok();
  }

 private:
  static Status reachable() {
    if (!sessionBusConfigured()) return base::Fail("keychain: no session bus", Errc::Unavailable);
    return base::Ok();
  }
  std::chrono::milliseconds timeout_;
};

// A keychain that refuses every call with Unavailable, so saving and loading always go to the
// file.
class Absent final : public Keychain {
 public:
  Status Set(const std::string&, const std::string&, std::string_view) override { return none(); }
  Result<SecretBytes> Get(const std::string&, const std::string&) override { return none(); }
  Status Delete(const std::string&, const std::string&) override { return none(); }

 private:
  static std::unexpected<base::Error> none() { return base::Fail("keychain: not available", Errc::Unavailable); }
};

}  // namespace

std::shared_ptr<Keychain> SecretServiceKeychain(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretService>(timeout);
}

std::shared_ptr<Keychain> NoKeychain() { return std::make_shared<Absent>(); }

sync::Keys Secrets::Keys() const {
  sync::Keys k;
  k.Enc = EncKey;
  k.ID = IDKey;
  return k;
}

Result<SecretBytes> EncodeSecrets(const Secrets& s) {
  std::string out;
  // Reserved up front so the buffer is never reallocated, which would leave an unwiped copy.
  out.reserve(256 + (s.EncKey.size() + s.IDKey.size()) * 2 + s.Token.size() * 6 +
              (s.Mode.size() + s.AccountID.size() + s.ServerURL.size() + s.Email.size() + s.Folder.size()) * 6);
  // Mode, enc and id are always written, even when empty. The other fields appear only when
  // non-empty and read back as empty through the missing-key case.
  out.append("{\"mode\":");
  appendJsonString(out, s.Mode);
  out.append(",\"enc\":");
  appendBase64(out, s.EncKey);
  out.append(",\"id\":");
  appendBase64(out, s.IDKey);
  auto optional = [&](const char* key, std::string_view v) {
    if (v.empty()) return;
    out.append(",\"").append(key).append("\":");
    appendJsonString(out, v);
  };
  optional("token", s.Token.view());
  optional("accountId", s.AccountID);
  optional("serverUrl", s.ServerURL);
  optional("email", s.Email);
  optional("folder", s.Folder);
  out.push_back('}');
  SecretBytes result{std::string_view(out)};
  base::SecureWipe(out.data(), out.size());
  return result;
}

Result<Secrets> DecodeSecrets(std::string_view text) {
  // A parse error returns at once; a parsed non-object is wiped before it is rejected.
  CORVANE_TRY(Json j, base::ParseJson(text));
  if (!j.is_object()) {
    wipeStrings(j);
    return base::Fail("secrets: expected a json object", Errc::Corrupt);
  }
  Secrets s;
  // The fields are read inside a lambda so the document's strings are wiped whether all reads
  // succeed or the first bad field stops them.
  Status st = [&]() -> Status {
    CORVANE_CHECK(readString(j, "mode", s.Mode));
    CORVANE_CHECK(readSecret(j, "enc", s.EncKey, true));
    CORVANE_CHECK(readSecret(j, "id", s.IDKey, true));
    CORVANE_CHECK(readSecret(j, "token", s.Token, false));
    CORVANE_CHECK(readString(j, "accountId", s.AccountID));
    CORVANE_CHECK(readString(j, "serverUrl", s.ServerURL));
    CORVANE_CHECK(readString(j, "email", s.Email));
    CORVANE_CHECK(readString(j, "folder", s.Folder));
    return base::Ok();
  }();
  wipeStrings(j);
  if (!st) return std::unexpected(st.error());
  return s;
}

// With CORVANE_DATA_DIR unset, the keychain user is "sync". Otherwise it is "sync:" followed by
// the first 12 hex digits of the SHA-256 of dataDir, so each configured data directory keeps its
// own item.
std::string keyringUser(const std::string& dataDir) {
  const char* env = std::getenv("CORVANE_DATA_DIR");
  if (env == nullptr || *env == '\0') return "sync";
  return "sync:" + Sha256Hex(base::AsBytes(dataDir)).substr(0, 12);
}

Status SaveSecrets(const std::string& dataDir, const Secrets& s, const SecretsEnv& env) {
  auto log = logOf(env);
  CORVANE_TRY(SecretBytes text, EncodeSecrets(s));
  const std::string user = keyringUser(dataDir);
  const std::string path = secretsPath(dataDir);
  Status kc = keychainOf(env)->Set(std::string(kKeychainService), user, text.view());
  if (kc) {
    // Once the keychain holds the secrets, the file is removed; ENOENT just means there was no
    // file.
    if (::unlink(path.c_str()) == 0) {
      log->Debug("removed the sync secrets file; the keychain holds them now");
    } else if (errno != ENOENT) {
      // Left behind, the older file would be taken for the newer copy on load.
      log->Warn("cannot remove the old sync secrets file", {{"err", base::ErrnoError("remove", path, errno)}});
    }
    return base::Ok();
  }
  if (kc.error().Is(Errc::Unavailable)) {
    log->Info("keychain unavailable; storing sync secrets in a file", {{"err", kc.error()}, {"path", path}});
  } else {
    log->Warn("keychain refused the sync secrets; storing them in a file", {{"err", kc.error()}, {"path", path}});
  }
  // Any keychain failure falls back to an atomic file write with mode 0600; the keychain error is
  // only logged.
  return base::WriteFileAtomic(path, text.view(), 0600);
}

Result<std::optional<Secrets>> LoadSecrets(const std::string& dataDir, const SecretsEnv& env) {
  auto log = logOf(env);
  const std::string path = secretsPath(dataDir);
  SecretBytes text;
  // The keychain is asked first; a NotFound or Unavailable result falls through to the file.
  auto kc = keychainOf(env)->Get(std::string(kKeychainService), keyringUser(dataDir));
  // A save into the keychain removes the file, so a file beside a keychain item
  // was written later, while the keychain was unusable: the item is stale.
  if (kc && base::PathExists(path)) {
    log->Info("sync secrets file is newer than the keychain item; using the file", {{"path", path}});
    kc = base::Fail("keychain item superseded by the file", Errc::NotFound);
  }
  if (kc) {
    text = std::move(*kc);
  } else {
    if (kc.error().Is(Errc::NotFound)) {
      log->Debug("no sync secrets in the keychain; trying the file", {{"path", path}});
    } else {
      log->Info("keychain unavailable; reading sync secrets from the file", {{"err", kc.error()}, {"path", path}});
    }
    auto file = base::ReadFile(path);
    if (!file) {
      if (file.error().Is(Errc::NotFound)) {
        log->Info("sync secrets not stored");
        return std::optional<Secrets>();
      }
      return base::WrapFail("read sync secrets", file.error());
    }
    text = SecretBytes(std::string_view(*file));
    base::SecureWipe(file->data(), file->size());
  }
  // Bad text is returned as an error. Keys of the wrong size instead yield no secrets, so the
  // caller can sign in again rather than fail.
  auto s = DecodeSecrets(text.view());
  if (!s) return std::unexpected(s.error());
  if (s->EncKey.size() != kKeySize || s->IDKey.size() != kKeySize) {
    log->Warn("stored sync secrets hold keys of the wrong size; ignoring them");
    return std::optional<Secrets>();
  }
  return std::optional<Secrets>(std::move(*s));
}

// Both removals are attempted. Failures are only logged at Debug, and a missing item or file is
// silent.
void DeleteSecrets(const std::string& dataDir, const SecretsEnv& env) {
  auto log = logOf(env);
  auto kc = keychainOf(env)->Delete(std::string(kKeychainService), keyringUser(dataDir));
  if (!kc && !kc.error().Is(Errc::NotFound)) log->Debug("delete keychain item", {{"err", kc.error()}});
  const std::string path = secretsPath(dataDir);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log->Debug("remove sync secrets file", {{"err", base::ErrnoError("remove", path, errno)}});
  }
}

}  // namespace corvane::sync
