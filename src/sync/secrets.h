// Stored sync secrets: what signing in or setting up a folder produced (mode,
// Enc and ID keys, relay token and account details), kept so that sync resumes
// at start-up without the passphrase, which is never stored.
//
// The record lives in the system keychain (Secret Service, service "Corvane",
// account keyringUser(dataDir)) as its compact JSON text; when the keychain is
// unusable (no session bus, no Secret Service, locked, or no answer within a
// few seconds) it lives in "<dataDir>/sync-secrets.json" instead, mode 0600 from
// creation, replaced atomically. After a successful save exactly one place
// holds the current copy.
//
// The functions keep no state; callers serialise them (the controller calls
// them from one thread at a time). Key material and the token are held in
// SecretBytes and never logged.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/secret.h"
#include "sync/crypto.h"

namespace corvane::sync {

struct Secrets {
  std::string Mode;          // "mode": "folder" or "account"
  base::SecretBytes EncKey;  // "enc": 32 bytes, Base64
  base::SecretBytes IDKey;   // "id": 32 bytes, Base64
  base::SecretBytes Token;   // "token", omitted when empty
  std::string AccountID;     // "accountId", omitted when empty
  std::string ServerURL;     // "serverUrl", omitted when empty
  std::string Email;         // "email", omitted when empty
  std::string Folder;        // "folder", omitted when empty

  bool operator==(const Secrets&) const = default;

  // Enc = EncKey, ID = IDKey, empty Auth.
  sync::Keys Keys() const;
};

// Compact JSON text of the record, in a SecretBytes because it holds the keys.
base::Result<base::SecretBytes> EncodeSecrets(const Secrets& s);
// Errc::Corrupt for text that is not JSON or has members of the wrong type / bad Base64.
base::Result<Secrets> DecodeSecrets(std::string_view text);

// A keychain of generic password items addressed by (service, account).
// Errors: Errc::NotFound when there is no such item, Errc::Unavailable when the
// keychain cannot be reached or did not answer in time, other codes otherwise.
class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual base::Status Set(const std::string& service, const std::string& account, std::string_view secret) = 0;
  virtual base::Result<base::SecretBytes> Get(const std::string& service, const std::string& account) = 0;
  virtual base::Status Delete(const std::string& service, const std::string& account) = 0;
};

// The Secret Service over the D-Bus session bus (libsecret). Without a session
// bus address it reports Unavailable at once; every call is cancelled after
// timeout. Thread-safe.
std::shared_ptr<Keychain> SecretServiceKeychain(std::chrono::milliseconds timeout = std::chrono::seconds(3));

// A keychain that is never available (forces the fallback file).
std::shared_ptr<Keychain> NoKeychain();

inline constexpr std::string_view kKeychainService = "Corvane";
inline constexpr std::string_view kSecretsFileName = "sync-secrets.json";

// "sync" when CORVANE_DATA_DIR is unset or empty; else "sync:" + the first 12
// hex characters of SHA-256(dataDir).
std::string keyringUser(const std::string& dataDir);

// Where the secrets go; defaults: the Secret Service and a discarding logger.
struct SecretsEnv {
  std::shared_ptr<Keychain> keychain;
  base::LoggerPtr log;
};

// Keychain first; on refusal the fallback file (its error is the result).
// After a keychain success the fallback file is removed.
base::Status SaveSecrets(const std::string& dataDir, const Secrets& s, const SecretsEnv& env = {});
// nullopt (no error) when nothing is stored or the stored keys are not 32 bytes
// each; an unreadable file or undecodable text is an error. When both a keychain
// item and the file exist, the file wins: a keychain save removes the file, so
// the file can only be the later copy (saved while the keychain was unusable).
base::Result<std::optional<Secrets>> LoadSecrets(const std::string& dataDir, const SecretsEnv& env = {});
// Removes the keychain item and the file; failures are ignored (logged at debug).
void DeleteSecrets(const std::string& dataDir, const SecretsEnv& env = {});

}  // namespace corvane::sync
