// The sync engine: keeps the local history database in step with one transport.
//
// Two background tasks run between Start and Stop: the watcher (the transport's
// Watch, which only asks for pulls) and the scheduler, which runs every sync
// cycle, so cycles never overlap and every transport call except Watch comes
// from the scheduler. A cycle pushes local changes (dirty entries and
// tombstones, sealed under Keys) and pulls remote ones (opened, checked against
// their identifier and merged through the store, a page's writes in one store
// transaction). The scheduler runs a full
// cycle every PullInterval, a pull-only cycle on each pull signal, and a
// push-only cycle 500 ms after the last push signal. Every delay comes from the
// injected Clock.
//
// Thread safety: every public operation may be called from any thread. Signals
// never block (a pending signal absorbs new ones). OnStatus is called after the
// engine's mutex is released, from the scheduler or from the thread calling
// Start or NotifyLocalChange; OnChanged from the scheduler. Neither may call Stop.
//
// Errors: record-level problems (undecryptable, malformed, identifier not
// matching content, refused by the server) are logged and skipped. Cycle
// failures are reported through Status::Error and logged as "sync". A 401
// answer puts the engine into the needs-auth state for the rest of its life.
// Passing faults during a pull (network, time-out, 5xx, busy or full database,
// full disk) end the pull before the page's cursor is saved, so nothing is lost;
// the page is applied again later, which is harmless.
//
// Ownership: the engine owns its transport; the store and clock must outlive it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "store/store.h"
#include "sync/crypto.h"
#include "sync/transport.h"
#include "wire/record.h"

namespace corvane::sync {

// The sync state shown to the user. All members are always written in JSON.
struct Status {
  std::string Mode;        // "mode": the transport's name
  bool Connected = false;  // "connected": the last cycle succeeded
  bool Syncing = false;    // "syncing": a cycle is running
  int64_t LastSync = 0;    // "lastSync": end of the last successful cycle with a pull (Unix ms)
  int64_t Pending = 0;     // "pending": dirty entries plus tombstones
  std::string Error;       // "error": the last cycle's error text; empty after a success
  bool NeedsAuth = false;  // "needsAuth": the relay refused the sign-in token
  std::string Email;       // "email"
  std::string Folder;      // "folder"
  std::string ServerURL;   // "serverUrl"
  std::string DeviceID;    // "deviceId"
  wire::Limits Limits;     // "limits": as last fetched; zero until then

  bool operator==(const Status&) const = default;
};

base::Json ToJson(const Status& s);

// The error text of the needs-auth state.
inline constexpr std::string_view kSessionExpired = "Session expired. Sign in again to resume sync.";

struct Options {
  std::string DeviceID;  // written into every record; recognises our own records
  std::string FilesDir;  // where received file lists are written; empty = none
  std::chrono::milliseconds PullInterval{0};  // <= 0 means 60 s
  base::LoggerPtr Log;                        // nullptr = a stderr logger at Info
  std::function<void(Status)> OnStatus;       // after every status change; may be empty
  std::function<void()> OnChanged;            // after a pull changed the local history
  base::Clock* Clock = nullptr;               // nullptr = base::SystemClock()
};

class Engine {
 public:
  // Builds a stopped engine. The store must outlive it.
  static std::unique_ptr<Engine> New(store::Store& store, Keys keys, TransportPtr transport, Options opts);

  ~Engine();  // Stop()
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Sets Email, Folder and ServerURL of the status without notifying.
  void SetInfo(std::string email, std::string folder, std::string serverURL);
  // Starts both tasks and asks for a first push and pull. Only the first call acts.
  void Start();
  // Stops both tasks, waits for them and closes the transport. A cycle in
  // progress ends through the cancelled context. Idempotent.
  void Stop();
  // A local entry changed: push soon (debounced) and recount the pending entries.
  void NotifyLocalChange();
  // Push and pull now.
  void SyncNow();
  sync::Status Status() const;
  // Identifier of content that may not be stored yet. For "files" the listed
  // files are read; when they cannot be, the text itself is hashed.
  ItemId IDFor(std::string_view kind, std::string_view text, std::span<const uint8_t> data = {}) const;

 private:
  struct prepared {
    wire::Record rec;
    int64_t id = 0;
    std::string uid;
    int64_t updatedAt = 0;
    std::string blobKey;
    base::Bytes blobNonce;
    int64_t blobSize = 0;
    bool reused = false;
  };
  // What prepare produced: a record, a skip reason, or neither.
  struct preparation {
    std::optional<prepared> prep;
    std::optional<std::string> reason;
  };
  // The first failed bookkeeping write of a push pass. Results of these writes
  // are otherwise ignored, but a pass whose writes fail must not be repeated
  // forever (the same entries would come back dirty on every pass).
  struct bookkeeping {
    std::optional<base::Error> err;
    void note(const base::Status& s) {
      if (!s && !err) err = s.error();
    }
  };
  // The store writes of (part of) a page, staged while its records are opened
  // and applied together in one store transaction.
  struct pageBatch {
    std::vector<store::RemoteChange> changes;
    std::unordered_set<std::string> ids;  // identifiers staged so far
    size_t bytes = 0;                     // content held by changes
  };

  Engine(store::Store& store, Keys keys, TransportPtr transport, Options opts);

  // signals and status
  void kick();
  void pullSignal();
  void setStatus(const std::function<void(sync::Status&)>& change);
  void notify(const sync::Status& copy) const;
  void refreshPending();
  base::Result<wire::Limits> getLimits(const base::Context& ctx);

  // scheduler
  void loop(std::stop_token st);
  void run(bool push, bool pull);

  // push (engine_push.cpp)
  base::Status push(const base::Context& ctx);
  base::Result<preparation> prepare(const base::Context& ctx, store::Full& e, const wire::Limits& lim,
                                    bookkeeping& bk);
  base::Status pushRecords(const base::Context& ctx, const std::vector<wire::Record>& recs,
                           const std::vector<prepared>& preps, bookkeeping& bk);
  void backfillUIDs();

  // pull (engine_pull.cpp). An error from stage or applyBatch is a passing
  // fault that ends the pull.
  base::Status pull(const base::Context& ctx);
  std::string cursorKey() const;
  base::Status stage(const base::Context& ctx, const wire::Record& r, pageBatch& b);
  base::Status stagePayload(const wire::Record& r, wire::payload& p, bool blob, pageBatch& b);
  base::Status applyBatch(pageBatch& b, bool& changed);
  base::Result<std::vector<std::string>> materialize(const std::string& id, const std::vector<wire::fileBlob>& files);

  store::Store& store_;
  const Keys keys_;
  TransportPtr transport_;
  Options opts_;
  base::LoggerPtr log_;
  base::Clock& clock_;

  mutable std::mutex mu_;  // guards status_, limits_, limAt_
  sync::Status status_;
  wire::Limits limits_;
  std::optional<base::SteadyTime> limAt_;

  // Capacity-1 signal queues: a flag each, plus the time of the last push signal
  // (the debounce counts from the signal, not from when the scheduler saw it).
  std::mutex sigMu_;
  std::condition_variable_any sigCv_;
  bool pushSig_ = false;
  bool pullSig_ = false;
  base::SteadyTime lastKick_{};

  std::mutex lifeMu_;  // guards the start/stop state below
  bool started_ = false;
  bool stopped_ = false;
  std::stop_source cancel_;
  base::Context ctx_ = base::Context::Background();
  std::jthread watcher_;
  std::jthread scheduler_;
};

}  // namespace corvane::sync
