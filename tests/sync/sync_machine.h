// One installation for the convergence tests: its own data directory, history
// database and running engine on a real transport. The engine's clocks are
// fake and the transport's watch clock never moves, so cycles come only from
// Sync() and the tests can count them exactly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "store/store.h"
#include "sync/engine.h"
#include "test_transport.h"
#include "testing.h"

namespace corvane::testing {

struct SyncMachine {
  TempDir data;
  base::FakeClock clock;
  base::FakeClock watchClock;  // handed to the transport; never advanced
  std::unique_ptr<store::Store> db;
  LogCapture logs;
  StatusRecorder rec;
  std::unique_ptr<sync::Engine> eng;

  // folder and url are what the engine reports in its status.
  SyncMachine(const std::function<sync::TransportPtr(base::Clock* watchClock)>& transport, sync::Keys keys,
              std::string device, const std::string& folder, const std::string& url) {
    using namespace std::chrono_literals;
    store::OpenOptions o;
    o.clock = &clock;
    auto s = store::Store::Open(data / "history.db", o);
    EXPECT_TRUE(s) << s.error().Text();
    db = std::move(*s);
    sync::Options opts;
    opts.DeviceID = std::move(device);
    opts.FilesDir = data / "files";
    opts.PullInterval = 24h;
    opts.Log = logs.logger();
    opts.OnStatus = rec.Callback();
    opts.Clock = &clock;
    eng = sync::Engine::New(*db, std::move(keys), transport(&watchClock), opts);
    eng->SetInfo("", folder, url);
    eng->Start();
    EXPECT_TRUE(rec.WaitCycles(1));
    clock.Advance(500ms);
    EXPECT_TRUE(rec.WaitCycles(2));
  }
  ~SyncMachine() { eng->Stop(); }

  // A pull, then a push: what a "sync now" amounts to.
  void Sync() {
    using namespace std::chrono_literals;
    int c = rec.Cycles();
    eng->SyncNow();
    ASSERT_TRUE(rec.WaitCycles(c + 1));
    clock.Advance(500ms);
    ASSERT_TRUE(rec.WaitCycles(c + 2));
  }
  int64_t Add(std::string kind, std::string text, base::Bytes png = {}) {
    auto r = db->Upsert({.Kind = std::move(kind), .Text = std::move(text), .PNG = std::move(png)});
    EXPECT_TRUE(r) << r.error().Text();
    eng->NotifyLocalChange();
    return r ? r->Entry.ID : 0;
  }
  // The first entry of that kind, with that text unless text is empty.
  std::optional<store::Item> Find(std::string_view kind, std::string_view text) {
    auto list = db->List({.Limit = 1000});
    for (const auto& it : *list) {
      if (it.Kind != kind) continue;
      if (text.empty() || *db->Text(it.ID) == text) return it;
    }
    return std::nullopt;
  }
  size_t Size() { return db->List({.Limit = 1000})->size(); }
};

}  // namespace corvane::testing
