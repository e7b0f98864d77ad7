// The Controller: the hub that ties the history store, the settings and the
// sync engine together (the desktop shell adds the watcher, windows and
// hotkey on top). This header holds what the command line and the sync set-up
// need: construction without a shell, Stop, contentFor, emit, deleteItem and
// the whole sync lifecycle.
//
// Sync lifecycle. At most one Engine runs, held in one slot. buildEngine
// installs a new engine by swapping the slot and stopping whatever it took out
// before starting the new one; stopSync empties the slot and stops the engine.
// Installing and removing are serialised (lifeMu_) so an engine is never
// started after someone else took it out, while syncMu_ guards only the slot
// and is never held across engine start/stop, network, store or settings calls.
//
// The set-up operations (SyncLogin, SyncUseFolder, SyncDisable) block for the
// length of their key derivation (Argon2id, about a second with the default
// parameters) and network calls. They are not serialised against each other;
// each ends with exactly one running engine or none. They stop the running
// engine before resetting the sync bookkeeping, so a cycle of the old engine
// can never mark entries synced under the old keys after the reset.
//
// Thread safety: every public operation may be called from any thread.
// Errors are values; texts meant for users are short lower-case phrases.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture.h"
#include "app/emitter.h"
#include "base/clock.h"
#include "clip/content.h"
#include "base/codec.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "config/manager.h"
#include "store/store.h"
#include "sync/engine.h"
#include "sync/secrets.h"

namespace corvane::app {

using base::Result;
using base::Status;

// Knobs with production defaults; tests shorten the deadlines.
struct ControllerOptions {
  // CORVANE_DATA_DIR (data directory) and CORVANE_SERVER_URL.
  base::Env env = base::ProcessEnv();
  // The data directory when already resolved by the caller; empty = config::Dir(env).
  std::string dataDir;
  // Where the stored secrets live (keychain + fallback file); default: the Secret Service.
  sync::SecretsEnv secrets;
  // Wall clock for creation times; nullptr = the system clock.
  base::Clock* clock = nullptr;
  // One deadline for all network calls of a sign-in or registration.
  std::chrono::milliseconds loginTimeout{60'000};
  // The sign-out request of SyncDisable.
  std::chrono::milliseconds logoutTimeout{10'000};
  // The clipboard of the desktop process (must outlive the controller);
  // nullptr on the command line: no watcher, nothing captured or pasted.
  clip::Bridge* bridge = nullptr;
};

// Error texts shown to the user (exact).
inline constexpr std::string_view kErrEmailRequired = "email is required";
inline constexpr std::string_view kErrShortPassphrase = "passphrase must be at least 8 characters";
inline constexpr std::string_view kErrChooseFolder = "choose a folder";
inline constexpr std::string_view kErrWrongPassphrase = "wrong passphrase";
inline constexpr std::string_view kErrKeyCheckMismatch =
    "server returned an account whose key check does not match; refusing to sync";
inline constexpr std::string_view kErrWeakKDF =
    "server returned weak key derivation parameters; refusing to sign in";
inline constexpr std::string_view kErrFolderNotReady =
    "this folder holds synced data but no account.json yet; wait until it has finished syncing";
inline constexpr std::string_view kErrSignInAgain = "sign in again to resume sync";
inline constexpr std::string_view kErrEngineNotRunning = "sync engine not running";

class Controller {
 public:
  // app may be nullptr (command line): events are dropped then. The store and
  // the settings manager must outlive the controller.
  Controller(Emitter* app, store::Store& store, config::Manager& cfg, std::string version, base::LoggerPtr log,
             ControllerOptions opts = {});
  ~Controller();  // Stop()
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  store::Store& Store() { return store_; }
  config::Manager& Config() { return cfg_; }
  const std::string& Version() const { return version_; }
  const base::LoggerPtr& Log() const { return log_; }

  // Stops the watcher, then the sync engine, and waits for their tasks. Safe
  // to call repeatedly.
  void Stop();

  // ---- capture and pasting (capture.cpp, paste.cpp) ----

  // Desktop start, once: reports the paste permission, starts the watcher,
  // records what is on the clipboard now (empty source) and starts sync on a
  // background task without waiting for it.
  void Start();
  // The watcher's handler: records a copy unless it is this program's own
  // write, excluded, marked secret, blank, too large, or an image while images
  // are off; emits "clip:added"/"clip:updated" and nudges sync.
  void onClipboard(const clip::Content& content, const clip::Source& source);
  // Puts entry id back on the clipboard and counts one use; in the background
  // re-activates the application remembered by SetLastSource and, when doPaste
  // and the paste mode ask for it and keystrokes are permitted, sends the paste
  // keystroke 150 ms later. A failed write clears the self-write mark again.
  Status paste(int64_t id, bool doPaste);
  Info info();
  // Pausing affects capture only; not persisted. Emits "clip:status".
  void SetPaused(bool paused);
  bool Paused() const;
  // The application a paste returns to (the one in front when the popup showed).
  void SetLastSource(clip::Source s);
  // The watcher, or nullptr without a bridge.
  clip::Watcher* watcher() const;

  // The clipboard content of a stored entry (file lists split at line feeds).
  // A store error is returned unchanged.
  Result<clip::Content> contentFor(const store::Item& item);

  // Sends an event to the pages; nothing without a shell. data null = no data.
  void emit(std::string_view event, const base::Json& data = nullptr) const;

  // Deletes an entry so that other devices follow: tombstones its identifier,
  // or, when it has none yet and an engine runs, the identifier its content
  // would have. Errc::NoRows when the entry does not exist.
  Status deleteItem(int64_t id);

  // ---- sync lifecycle ----

  // The installation's 16-hex-digit identifier, created once per database
  // ("device.id" in the meta table).
  std::string deviceID();

  // startSync on the calling thread.
  void StartSyncHeadless() { startSync(); }
  // Starts the engine described by the settings and stored secrets; when that
  // is impossible, emits a "sync:status" carrying the reason.
  void startSync();
  // Builds the engine for secrets and installs it (see the header comment).
  Status buildEngine(const sync::Secrets& secrets);
  void stopSync();
  // The running engine, or nullptr.
  std::shared_ptr<sync::Engine> engine() const;
  // Nudges a running engine to push soon; nothing without one.
  void syncNotify();
  // Asks a running engine to push and pull now; nothing without one.
  void SyncNow();
  // The running engine's status, or one built from the settings.
  sync::Status SyncStatus();

  // Signs in to (register = false) or creates (register = true) a relay
  // account, stores the secrets, sets mode "account" and starts the engine.
  Status SyncLogin(std::string_view email, std::string_view passphrase, bool register_);
  // Sets up or joins the shared folder at path (made absolute), stores the
  // secrets, sets mode "folder" and starts the engine.
  Status SyncUseFolder(std::string_view path, std::string_view passphrase);
  // Signs out (best effort, bounded), stops the engine, deletes the secrets,
  // clears the sync bookkeeping and sets mode "off". Fails only when the
  // settings cannot be written.
  Status SyncDisable();
  // Keeps the sync bookkeeping for the same identity; otherwise resets it and
  // marks every entry for pushing again, in one transaction.
  Status adoptIdentity(const std::optional<sync::Secrets>& previous, const sync::Secrets& next);

  // The relay server's base URL: CORVANE_SERVER_URL when set, otherwise the
  // build's default. Trailing "/" kept (stored as is in account secrets).
  std::string serverURL() const;
  // The data directory (settings Dir with this controller's environment).
  Result<std::string> dataDir() const;

 private:
  // The common end of SyncLogin and SyncUseFolder: stores next (in the data
  // directory dir), applies edit to the settings and saves them, then stops the
  // engine, adopts the identity and starts an engine under next.
  Status switchTo(const std::string& dir, const sync::Secrets& next, const std::function<void(config::Settings&)>& edit);
  Result<std::optional<sync::Secrets>> loadSecrets(const std::string& dir);
  Status saveSecrets(const std::string& dir, const sync::Secrets& s);
  int64_t nowMs() const;

  Emitter* const app_;
  store::Store& store_;
  config::Manager& cfg_;
  const std::string version_;
  const base::LoggerPtr log_;
  const ControllerOptions opts_;

  std::mutex devMu_;            // one device.id creation at a time
  std::mutex lifeMu_;           // serialises installing and removing engines
  mutable std::mutex syncMu_;   // guards syncEng_ only
  std::shared_ptr<sync::Engine> syncEng_;

  void initCapture();
  void stopCapture();
  // Last member: destroyed first, so a capture still finishing uses live members.
  std::unique_ptr<CaptureState> cap_;
};

// NewController(app or none, store, settings manager, version, logger or none).
std::unique_ptr<Controller> NewController(Emitter* app, store::Store& store, config::Manager& cfg,
                                          std::string version, base::LoggerPtr log, ControllerOptions opts = {});

// The host name without one trailing ".local"; "Corvane" when it cannot be read or is empty.
std::string deviceName();
// The same rule over a given host name (nullopt = could not be read).
std::string deviceNameFrom(const std::optional<std::string>& host);

// Relay errors as users should read them: an APIError becomes its own text
// (the wrapping dropped); an unreachable server becomes "cannot reach the
// server: " + the error's text; anything else is returned unchanged.
base::Error friendlyErr(const base::Error& err);

// Same mode, keys and (folder) folder or (account) account and server.
bool sameIdentity(const std::optional<sync::Secrets>& previous, const std::optional<sync::Secrets>& next);

// Trimmed and lower-cased (Unicode) e-mail address.
std::string normalizeEmail(std::string_view email);

// The engine's status with its JSON members, for events and the command line.
base::Json StatusJson(const sync::Status& s);

}  // namespace corvane::app
