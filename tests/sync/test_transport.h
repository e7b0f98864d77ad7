// Test support for the sync engine: a scripted in-memory transport (the seam
// for 4xx / 401 / bad_blob answers that a real transport cannot be made to
// give on demand), fixed test keys, a PNG maker, record builders and a status
// recorder that counts finished cycles.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/codec.h"
#include "base/log.h"
#include "store/content.h"
#include "sync/crypto.h"
#include "sync/engine.h"
#include "sync/transport.h"
#include "wire/record.h"

namespace corvane::testing {

using base::Bytes;
using wire::Record;

// ---- keys and content ----

// Fixed keys: no key derivation in engine tests.
inline sync::Keys TestKeys(uint8_t seed = 1) {
  sync::Keys k;
  Bytes enc(32), id(32);
  for (size_t i = 0; i < 32; ++i) {
    enc[i] = static_cast<uint8_t>(seed * 31 + i);
    id[i] = static_cast<uint8_t>(seed * 17 + 2 * i + 1);
  }
  k.Enc = base::SecretBytes(std::span<const uint8_t>(enc));
  k.ID = base::SecretBytes(std::span<const uint8_t>(id));
  return k;
}

// An RGBA PNG of w x h pixels in one shade.
inline Bytes MakePNG(uint32_t w, uint32_t h, uint8_t shade = 0x80) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(shade + i % 4);
  auto png = store::encodePNG(px, w, h);
  EXPECT_TRUE(png) << png.error().Text();
  return png ? std::move(*png) : Bytes{};
}

inline std::string Hex64(char c) { return std::string(64, c); }

// ---- record builders (what another machine with keys k would send) ----

inline Record InlineRecord(const sync::Keys& k, const wire::payload& p, std::string device = "other",
                           std::optional<std::string> id = std::nullopt) {
  Record r;
  r.ID = id ? *id : k.ItemID(p.Kind, p.Text).Hex();
  r.UpdatedAt = p.UpdatedAt;
  r.DeviceID = std::move(device);
  auto sealed = k.Seal(wire::EncodePayload(p));
  r.Nonce = sealed->Nonce;
  r.Ciphertext = sealed->CiphertextBytes();
  return r;
}

inline wire::payload TextPayload(std::string text, int64_t at, bool pinned = false) {
  wire::payload p;
  p.Kind = "text";
  p.Text = std::move(text);
  p.CreatedAt = at;
  p.UpdatedAt = at;
  p.Pinned = pinned;
  return p;
}

// ---- log capture ----

class LogCapture {
 public:
  LogCapture()
      : logger_(std::make_shared<base::Logger>(base::LogLevel::Debug, [this](std::string_view line) {
          std::lock_guard g(mu_);
          lines_.emplace_back(line);
        })) {}
  base::LoggerPtr logger() const { return logger_; }
  int Count(std::string_view needle) const {
    std::lock_guard g(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  std::string All() const {
    std::lock_guard g(mu_);
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  base::LoggerPtr logger_;
};

// ---- waiting ----

// Polls pred every few milliseconds of real time; the limit only bounds a
// failing test, it is never what a passing test waits for.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Records statuses and counts finished cycles: a cycle's start and end are
// reported from the scheduler thread, in order. Statuses reported from the
// thread that made the recorder (the test, calling Start or NotifyLocalChange)
// are copies that may show a cycle of the scheduler in flight: they are not
// cycle boundaries.
class StatusRecorder {
 public:
  std::function<void(sync::Status)> Callback() {
    return [this](sync::Status s) {
      std::lock_guard g(mu_);
      auto tid = std::this_thread::get_id();
      last_ = s;
      if (tid == owner_) return;
      if (s.Syncing) {
        inCycle_[tid] = true;
      } else if (inCycle_[tid]) {
        inCycle_[tid] = false;
        ++cycles_;
        lastEnd_ = s;
      }
      cv_.notify_all();
    };
  }
  int Cycles() const {
    std::lock_guard g(mu_);
    return cycles_;
  }
  sync::Status LastEnd() const {
    std::lock_guard g(mu_);
    return lastEnd_;
  }
  // Waits for at least n finished cycles in all.
  bool WaitCycles(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return cycles_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const std::thread::id owner_ = std::this_thread::get_id();
  std::map<std::thread::id, bool> inCycle_;
  int cycles_ = 0;
  sync::Status last_;
  sync::Status lastEnd_;
};

// ---- scripted transport ----

// Shared between the transport (owned by the engine) and the test.
struct ScriptState {
  using PushRule = std::function<base::Status(const std::vector<Record>&)>;

  mutable std::mutex mu;
  base::Clock* clock = nullptr;

  // Remote log: the cursor is the decimal index of the next record.
  std::vector<Record> log;
  size_t pageSize = 0;          // 0: everything in one page
  bool stuckMore = false;       // report more without moving the cursor
  int pullCalls = 0;
  std::optional<base::Error> pullErr;

  // Push: every call's batch and the fake time it arrived; a queue of one-shot
  // answers, then a standing rule; accepted batches join the log.
  std::vector<std::vector<Record>> pushes;
  std::vector<int64_t> pushTimes;
  std::deque<PushRule> pushScript;
  PushRule pushRule;

  std::map<std::string, Bytes> blobs;
  int putBlobs = 0;
  int getBlobs = 0;
  std::function<std::optional<base::Error>(const std::string& key)> getBlobFault;

  wire::Limits limits{wire::kFolderMaxItemBytes, true};
  std::optional<base::Error> limitsErr;
  int limitsCalls = 0;

  std::function<void()> onChange;

  size_t PushCount() const {
    std::lock_guard g(mu);
    return pushes.size();
  }
  std::vector<std::vector<Record>> Pushes() const {
    std::lock_guard g(mu);
    return pushes;
  }
  void Append(Record r) {
    std::lock_guard g(mu);
    log.push_back(std::move(r));
  }
};

class ScriptedTransport final : public sync::Transport {
 public:
  explicit ScriptedTransport(std::shared_ptr<ScriptState> s, std::string name = "scripted")
      : s_(std::move(s)), name_(std::move(name)) {}

  base::Status Close() override { return {}; }

  base::Result<Bytes> GetBlob(const base::Context& ctx, const std::string& key) override {
    CORVANE_CHECK(ctx.Err());
    std::lock_guard g(s_->mu);
    ++s_->getBlobs;
    if (s_->getBlobFault) {
      if (auto e = s_->getBlobFault(key)) return base::Fail(*e);
    }
    auto it = s_->blobs.find(key);
    if (it == s_->blobs.end()) return base::Fail(sync::MakeAPIError(404, "not_found", "blob not found"));
    return it->second;
  }

  base::Result<wire::Limits> Limits(const base::Context&) override {
    std::lock_guard g(s_->mu);
    ++s_->limitsCalls;
    if (s_->limitsErr) return base::Fail(*s_->limitsErr);
    return s_->limits;
  }

  std::string Name() const override { return name_; }

  base::Result<sync::PullResult> Pull(const base::Context& ctx, const std::string& cursor) override {
    CORVANE_CHECK(ctx.Err());
    std::lock_guard g(s_->mu);
    ++s_->pullCalls;
    if (s_->pullErr) return base::Fail(*s_->pullErr);
    size_t from = std::min(cursor.empty() ? size_t{0} : std::stoul(cursor), s_->log.size());
    size_t to = s_->pageSize == 0 ? s_->log.size() : std::min(s_->log.size(), from + s_->pageSize);
    sync::PullResult out;
    out.Records.assign(s_->log.begin() + static_cast<ptrdiff_t>(from), s_->log.begin() + static_cast<ptrdiff_t>(to));
    if (s_->stuckMore) {
      out.Cursor = cursor;
      out.More = true;
      return out;
    }
    out.Cursor = std::to_string(to);
    out.More = to < s_->log.size();
    return out;
  }

  base::Status Push(const base::Context& ctx, const std::vector<Record>& records) override {
    CORVANE_CHECK(ctx.Err());
    std::lock_guard g(s_->mu);
    s_->pushes.push_back(records);
    s_->pushTimes.push_back(s_->clock ? s_->clock->NowMs() : 0);
    if (!s_->pushScript.empty()) {
      auto rule = std::move(s_->pushScript.front());
      s_->pushScript.pop_front();
      if (auto st = rule(records); !st) return st;
    } else if (s_->pushRule) {
      if (auto st = s_->pushRule(records); !st) return st;
    }
    for (const auto& r : records) s_->log.push_back(r);
    return {};
  }

  base::Result<std::string> PutBlob(const base::Context& ctx, std::span<const uint8_t> blob) override {
    CORVANE_CHECK(ctx.Err());
    std::lock_guard g(s_->mu);
    ++s_->putBlobs;
    std::string key = "blob-" + std::to_string(s_->putBlobs);
    s_->blobs[key] = Bytes(blob.begin(), blob.end());
    return key;
  }

  base::Status Watch(const base::Context& ctx, std::function<void()> on_change) override {
    {
      std::lock_guard g(s_->mu);
      s_->onChange = on_change;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait(lk, ctx.Token(), [] { return false; });
    {
      std::lock_guard g(s_->mu);
      s_->onChange = nullptr;
    }
    return ctx.Err();
  }

 private:
  std::shared_ptr<ScriptState> s_;
  std::string name_;
};

}  // namespace corvane::testing
