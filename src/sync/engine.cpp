/*
 * Runs the engine's public calls, its scheduler loop and its status bookkeeping. Public calls only
 * raise push or pull flags under sigMu_ and wake sigCv_. The scheduler thread started by Start
 * waits on those flags, chooses a full, pull-only or debounced push-only cycle, and runs it
 * through run. setStatus edits status_ under mu_ and passes a copy to OnStatus after unlocking.
 * lifeMu_ serializes Start and Stop, and Stop joins both threads before closing the transport.
 */
#include "sync/engine.h"

#include <algorithm>

namespace corvane::sync {

namespace {

constexpr std::chrono::milliseconds kDefaultInterval{60'000};
constexpr std::chrono::milliseconds kDebounce{500};
constexpr std::chrono::hours kLimitsTTL{1};

}  // namespace

base::Json ToJson(const Status& s) {
  base::Json j;
  j["mode"] = s.Mode;
  j["connected"] = s.Connected;
  j["syncing"] = s.Syncing;
  j["lastSync"] = s.LastSync;
  j["pending"] = s.Pending;
  j["error"] = s.Error;
  j["needsAuth"] = s.NeedsAuth;
  j["email"] = s.Email;
  j["folder"] = s.Folder;
  j["serverUrl"] = s.ServerURL;
  j["deviceId"] = s.DeviceID;
  j["limits"] = wire::ToJson(s.Limits);
  return j;
}

std::unique_ptr<Engine> Engine::New(store::Store& store, Keys keys, TransportPtr transport, Options opts) {
  return std::unique_ptr<Engine>(new Engine(store, std::move(keys), std::move(transport), std::move(opts)));
}

Engine::Engine(store::Store& store, Keys keys, TransportPtr transport, Options opts)
    : store_(store),
      keys_(std::move(keys)),
      transport_(std::move(transport)),
      opts_(std::move(opts)),
      clock_(opts_.Clock != nullptr ? *opts_.Clock : base::SystemClock()) {
  // A zero or negative interval falls back to 60 s.
  if (opts_.PullInterval.count() <= 0) opts_.PullInterval = kDefaultInterval;
  if (!opts_.Log) opts_.Log = std::make_shared<base::Logger>();
  log_ = opts_.Log;
  status_.Mode = transport_->Name();
  status_.DeviceID = opts_.DeviceID;
}

Engine::~Engine() { Stop(); }

void Engine::SetInfo(std::string email, std::string folder, std::string serverURL) {
  std::lock_guard g(mu_);
  status_.Email = std::move(email);
  status_.Folder = std::move(folder);
  status_.ServerURL = std::move(serverURL);
}

void Engine::Start() {
  {
    std::lock_guard g(lifeMu_);
    // A stopped engine never restarts, and a second Start does nothing.
    if (started_ || stopped_) return;
    started_ = true;
    // Stop cancels this token, so a transport call running under ctx_ ends early.
    ctx_ = base::Context::Background().WithStopToken(cancel_.get_token());
    watcher_ = std::jthread([this](std::stop_token) {
      // Whatever Watch returns, the watcher's work is over.
      (void)transport_->Watch(ctx_, [this] { pullSignal(); });
    });
    scheduler_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  // These signals are raised after both threads exist, so the scheduler picks them up and runs a
  // first push and pull.
  kick();
  pullSignal();
  refreshPending();
}

void Engine::Stop() {
  std::lock_guard g(lifeMu_);
  if (stopped_) return;
  stopped_ = true;
  if (started_) {
    cancel_.request_stop();
    scheduler_.request_stop();
    watcher_.request_stop();
    {
      // Taking sigMu_ once means the scheduler is either before its predicate check or already
      // waiting, so the notify below cannot be lost.
      std::lock_guard s(sigMu_);
    }
    sigCv_.notify_all();
    // Both threads are joined before Close, so no cycle or Watch is still using the transport.
    if (scheduler_.joinable()) scheduler_.join();
    if (watcher_.joinable()) watcher_.join();
  }
  if (auto st = transport_->Close(); !st) log_->Warn("close transport", {{"err", st.error()}});
}

void Engine::NotifyLocalChange() {
  kick();
  refreshPending();
}

void Engine::SyncNow() {
  kick();
  pullSignal();
}

Status Engine::Status() const {
  std::lock_guard g(mu_);
  return status_;
}

ItemId Engine::IDFor(std::string_view kind, std::string_view text, std::span<const uint8_t> data) const {
  if (kind == store::kKindFiles) {
    if (auto fr = readFiles(text, 0)) return keys_.ItemID(store::kKindFiles, fr->Manifest);
  }
  return keys_.ItemID(kind, text, data);
}

void Engine::kick() {
  {
    std::lock_guard g(sigMu_);
    pushSig_ = true;
    // Each kick moves the debounce start. For example, with kicks at 0 and 300 ms that the
    // scheduler sees in turn, the push runs at 800 ms.
    lastKick_ = clock_.Steady();
  }
  sigCv_.notify_all();
}

void Engine::pullSignal() {
  {
    std::lock_guard g(sigMu_);
    pullSig_ = true;
  }
  sigCv_.notify_all();
}

void Engine::setStatus(const std::function<void(sync::Status&)>& change) {
  sync::Status copy;
  {
    std::lock_guard g(mu_);
    change(status_);
    copy = status_;
  }
  // OnStatus gets a copy outside mu_, so it may call Status without deadlocking.
  notify(copy);
}

void Engine::notify(const sync::Status& copy) const {
  if (opts_.OnStatus) opts_.OnStatus(copy);
}

void Engine::refreshPending() {
  auto n = store_.DirtyCount();
  // If the count cannot be read, Pending keeps its last value and nothing is notified.
  if (!n) return;
  setStatus([&](sync::Status& s) { s.Pending = *n; });
}

base::Result<wire::Limits> Engine::getLimits(const base::Context& ctx) {
  std::optional<wire::Limits> cached;
  std::optional<base::SteadyTime> at;
  {
    std::lock_guard g(mu_);
    if (limAt_) {
      cached = limits_;
      at = limAt_;
    }
  }
  // Limits fetched less than an hour ago are reused without calling the transport.
  if (cached && clock_.Steady() - *at < kLimitsTTL) return *cached;
  auto got = transport_->Limits(ctx);
  if (!got) {
    // A failed refresh falls back to the stale limits, and the error is returned only when no
    // limits were ever fetched.
    if (cached) return *cached;
    return std::unexpected(got.error());
  }
  sync::Status copy;
  {
    std::lock_guard g(mu_);
    limits_ = *got;
    limAt_ = clock_.Steady();
    status_.Limits = *got;
    copy = status_;
  }
  // New limits may admit entries skipped under the old ones.
  if (cached && *got != *cached) (void)store_.RetrySkipped();
  notify(copy);
  return *got;
}

void Engine::loop(std::stop_token st) {
  const auto interval = opts_.PullInterval;
  base::SteadyTime nextTick = clock_.Steady() + interval;
  std::optional<base::SteadyTime> debounce;
  bool pullPending = false;
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(sigMu_);
      base::SteadyTime deadline = nextTick;
      // The scheduler wakes at whichever comes first, the next periodic tick or the debounced
      // push.
      if (debounce && *debounce < deadline) deadline = *debounce;
      if (!pullPending) {
        clock_.WaitUntil(lk, sigCv_, st, deadline, [&] { return pushSig_ || pullSig_ || st.stop_requested(); });
      }
      if (st.stop_requested()) break;
      // The flags are cleared here, so signals raised during the cycle below wait for the next
      // pass.
      if (std::exchange(pullSig_, false)) pullPending = true;
      if (std::exchange(pushSig_, false)) debounce = lastKick_ + kDebounce;
    }
    const auto now = clock_.Steady();
    // A due tick runs a full cycle and absorbs a pending pull; otherwise a pull signal wins over
    // an elapsed debounce.
    if (now >= nextTick) {
      nextTick += interval;
      // For example, with a 60 s interval and a tick due at 60 s, a cycle ending at 185 s finds
      // 120 s already past, so the next tick is at 245 s.
      if (nextTick <= now) nextTick = now + interval;  // missed ticks are dropped
      pullPending = false;
      run(true, true);
    } else if (pullPending) {
      pullPending = false;
      run(false, true);
    } else if (debounce && now >= *debounce) {
      debounce.reset();
      run(true, false);
    }
  }
}

void Engine::run(bool doPush, bool doPull) {
  {
    std::lock_guard g(mu_);
    // Once NeedsAuth is set, every cycle returns here without touching the transport.
    if (status_.NeedsAuth) return;
  }
  setStatus([](sync::Status& s) { s.Syncing = true; });
  base::Status res;
  if (doPush) res = push(ctx_);
  // A failed push skips the pull.
  if (doPull && res) res = pull(ctx_);
  const int64_t now = clock_.NowMs();
  setStatus([&](sync::Status& s) {
    s.Syncing = false;
    if (res) {
      s.Error.clear();
      s.Connected = true;
      // LastSync advances only for cycles that pulled, as wall-clock Unix milliseconds.
      if (doPull) s.LastSync = now;
      return;
    }
    s.Error = res.error().Text();
    s.Connected = false;
    // A 401 sets NeedsAuth, which blocks later cycles, and replaces the error text.
    if (auto* api = res.error().As<APIError>(); api != nullptr && api->Status == 401) {
      s.NeedsAuth = true;
      s.Error = std::string(kSessionExpired);
    }
  });
  refreshPending();
  // Errors after cancellation, as during Stop, are not logged.
  if (!res && !ctx_.Done()) log_->Warn("sync", {{"err", res.error()}});
}

}  // namespace corvane::sync
