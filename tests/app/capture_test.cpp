// Capture intake and pasting: the controller over a real history database in a
// temporary directory, a scripted bridge and a fake clock.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../clip/fake_bridge.h"
#include "app/capture.h"
#include "app/controller.h"
#include "base/clock.h"
#include "base/codec.h"
#include "base/json.h"
#include "config/manager.h"
#include "store/store.h"
#include "sync/secrets.h"
#include "testing.h"

namespace corvane::app {
namespace {

using clip::Content;
using clip::Kind;
using clip::Source;
using clip::testing::FakeBridge;
using corvane::testing::TempDir;

// Records every emitted event with its data under a mutex, because the controller emits from its
// background tasks as well as from the calling thread.
class RecordingEmitter : public Emitter {
 public:
  void Emit(std::string_view event, const base::Json& data) override {
    std::lock_guard lk(mu_);
    events_.push_back({std::string(event), data});
  }
  // Returns the events gathered since the previous call and leaves the list empty. Tests call it
  // once to drop setup events, then again to see only what one step produced.
  std::vector<std::pair<std::string, base::Json>> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, base::Json>> events_;
};

// Text content with no image bytes and no file names, and the trailing flag false; the
// password-manager case is the one that sets that flag true.
Content text(std::string t) { return Content{Kind::Text, std::move(t), {}, {}, false}; }
// A 1×1 PNG (70 bytes); the store decodes images for their size and thumbnail.
base::Bytes onePixelPNG() {
  // Dereferenced without a check because the literal never changes; the image-limit cases depend
  // on its decoded length of exactly 70 bytes.
  return *base::Base64Decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
}
Content image(bool empty = false) {
  return Content{Kind::Image, "", empty ? base::Bytes{} : onePixelPNG(), {}, false};
}
// Keeps the joined text and also splits it on '\n' into Files. The loop runs while s <= size, so
// every segment is pushed, empty ones included: "/tmp/a b\n/tmp/c" gives "/tmp/a b" and "/tmp/c",
// "a\n" gives "a" and "", and " " gives a single " ".
Content files(std::string joined) {
  Content c{Kind::Files, joined, {}, {}, false};
  for (size_t s = 0, e; s <= joined.size(); s = e + 1) {
    e = joined.find('\n', s);
    if (e == std::string::npos) e = joined.size();
    c.Files.push_back(joined.substr(s, e - s));
  }
  return c;
}

// Polls cond for up to 10 s of real time (background tasks and the watcher's
// poll task need a moment after the fake clock moved).
bool eventually(const std::function<bool()>& cond) {
  // 1000 rounds of 10 ms give the 10 s bound. cond is tried once more after the last sleep, so a
  // condition that turns true right at the end still counts.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// One controller with everything it needs: a temporary data directory, a fake clock shared by the
// store and the controller, the scripted bridge, a recording emitter, and a logger that collects
// into logs.
struct Desk {
  TempDir dir;
  base::FakeClock clock;
  FakeBridge bridge;
  RecordingEmitter events;
  std::unique_ptr<config::Manager> cfg;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<Controller> ctl;
  std::string logs;
  std::mutex logMu;

  // withBridge false builds a controller without a clipboard bridge, like the command-line one.
  // tune is applied before the store and controller are created, so the controller is built over
  // the changed settings.
  explicit Desk(bool withBridge = true, std::function<void(config::Settings&)> tune = {}) {
    auto env = base::MapEnv({{"CORVANE_DATA_DIR", dir.path()}});
    auto m = config::Load(env);
    EXPECT_TRUE(m.has_value());
    cfg = std::move(*m);
    if (tune) Tune(tune);
    auto s = store::Store::Open(dir / "history.db", {.clock = &clock});
    EXPECT_TRUE(s.has_value());
    st = std::move(*s);
    ControllerOptions o;
    o.env = env;
    o.secrets.keychain = sync::NoKeychain();
    o.clock = &clock;
    o.bridge = withBridge ? &bridge : nullptr;
    // Appends each line under logMu, since lines can arrive from background tasks while a test
    // reads Logs().
    auto log = std::make_shared<base::Logger>(base::LogLevel::Debug, [this](std::string_view line) {
      std::lock_guard lk(logMu);
      logs += line;
    });
    ctl = NewController(&events, *st, *cfg, "1.0.11", log, o);
  }
  // Members are destroyed in reverse order, which would free logs and logMu before ctl. Resetting
  // ctl first ends the controller, and any logging during its shutdown, while everything it points
  // at still exists.
  ~Desk() { ctl.reset(); }

  // Copies the current settings, lets f change the copy and stores it whole, failing the test if
  // the manager refuses it.
  void Tune(const std::function<void(config::Settings&)>& f) {
    config::Settings s = cfg->Get();
    f(s);
    ASSERT_TRUE(cfg->Set(s).has_value());
  }
  // On a store error the failure is flagged and an empty list is returned, so callers' size checks
  // fail instead of dereferencing an empty result.
  std::vector<store::Item> List() {
    auto l = st->List({});
    EXPECT_TRUE(l.has_value());
    return l ? *l : std::vector<store::Item>{};
  }
  std::string Logs() {
    std::lock_guard lk(logMu);
    return logs;
  }
  // Captures c and moves the clock on, so entries get distinct times.
  void Capture(const Content& c, const Source& s = {}) {
    ctl->onClipboard(c, s);
    clock.Advance(std::chrono::milliseconds(5));
  }
};

// Per the table, an entry is trimmed and compared ignoring case, with Unicode folding. It must
// equal the source's name, or equal or be a suffix of its second field (identifier or executable
// name). Blank entries and an empty source never match.
TEST(CaptureTest, ExclusionRule) {
  const Source safari{"Safari", "com.apple.Safari", 42, 0, false};
  const Source firefox{"Firefox Web Browser", "firefox-esr", 7, 0, false};
  struct Case {
    std::vector<std::string> list;
    Source src;
    bool excluded;
  } cases[] = {
      {{"com.apple.Safari"}, safari, true},
      {{"SAFARI"}, safari, true},          // the name, ignoring case
      {{"apple.safari"}, safari, true},    // a suffix of the identifier
      {{"  Safari\t"}, safari, true},      // entries are trimmed
      {{"", "   "}, safari, false},        // blank entries exclude nothing
      {{"Chrome"}, safari, false},
      {{"firefox-esr"}, firefox, true},    // the executable's name
      {{"firefox web browser"}, firefox, true},
      {{"Firefox"}, firefox, false},       // neither equal nor a suffix
      {{"Safari", ""}, Source{}, false},   // an empty source matches nothing
      {{"ÉDITEUR"}, Source{"Éditeur", "", 1, 0, false}, true},  // Unicode case folding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src.Name + " / " + (c.list.empty() ? "" : c.list[0]));
    EXPECT_EQ(isExcluded(c.list, c.src), c.excluded);
  }
}

// Each case: settings, one capture, and the text (or kind) it must record, or nothing.
TEST(CaptureTest, WhatIsRecorded) {
  const Source browser{"Safari", "com.apple.Safari", 42, 0, false};
  struct Case {
    const char* name;
    std::function<void(config::Settings&)> tune;
    Content content;
    Source src;
    std::optional<std::string> recorded;  // the stored text, or the kind for images
  } cases[] = {
      {"trimmed", [](auto& s) { s.TrimWhitespace = true; }, text("  hello \n"), {}, "hello"},
      {"kept whole", [](auto& s) { s.TrimWhitespace = false; }, text("  hello \n"), {}, "  hello \n"},
      {"blank, trim on", [](auto& s) { s.TrimWhitespace = true; }, text(" \t\r\n "), {}, std::nullopt},
      {"blank, trim off", [](auto& s) { s.TrimWhitespace = false; }, text(" \t\r\n\u00a0"), {}, std::nullopt},
      {"10 bytes of 10", [](auto& s) { s.MaxTextBytes = 10; }, text("0123456789"), {}, "0123456789"},
      {"11 bytes of 10", [](auto& s) { s.MaxTextBytes = 10; }, text("0123456789a"), {}, std::nullopt},
      // 4 characters of 3 bytes each: the limit counts bytes.
      {"12 bytes of 10", [](auto& s) { s.MaxTextBytes = 10; }, text("€€€€"), {}, std::nullopt},
      {"limit after trimming", [](auto& s) { s.MaxTextBytes = 5; s.TrimWhitespace = true; },
       text("   hello   "), {}, "hello"},
      {"no limit", [](auto& s) { s.MaxTextBytes = 0; }, text(std::string(3'000'000, 'x')), {},
       std::string(3'000'000, 'x')},
      {"images off", [](auto& s) { s.StoreImages = false; }, image(), {}, std::nullopt},
      {"images on", [](auto& s) { s.StoreImages = true; }, image(), {}, "image"},
      {"image at the limit", [](auto& s) { s.MaxImageBytes = 70; }, image(), {}, "image"},
      {"image too large", [](auto& s) { s.MaxImageBytes = 69; }, image(), {}, std::nullopt},
      {"empty image", [](auto&) {}, image(true), {}, std::nullopt},
      {"files with images off", [](auto& s) { s.StoreImages = false; }, files("/tmp/a b\n/tmp/c"), {},
       "/tmp/a b\n/tmp/c"},
      {"blank file list", [](auto&) {}, files(" "), {}, std::nullopt},
      {"excluded app", [](auto& s) { s.ExcludedApps = {"safari"}; }, text("secret-ish"), browser, std::nullopt},
      {"other app", [](auto& s) { s.ExcludedApps = {"Chrome"}; }, text("plain"), browser, "plain"},
      {"password manager secret", [](auto&) {}, Content{Kind::Text, "hunter2", {}, {}, true}, browser,
       std::nullopt},
      {"nothing", [](auto&) {}, Content{}, {}, std::nullopt},
  };
  // Each case gets a fresh Desk, so settings and history never carry over. Size limits are
  // inclusive: 10 bytes pass a limit of 10, and a 70-byte image passes 70 but not 69. Text limits
  // count bytes and apply after trimming, so "   hello   " passes a limit of 5. A limit of 0 means
  // none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d(true, c.tune);
    d.Capture(c.content, c.src);
    auto items = d.List();
    auto events = d.events.Take();
    // Anything refused must leave both the history and the event stream empty.
    if (!c.recorded) {
      EXPECT_TRUE(items.empty());
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(items.size(), 1u);
    // An image has no stored text to compare, so its case names the kind instead.
    if (items[0].Kind == "image") {
      EXPECT_EQ(*c.recorded, "image");
    } else {
      auto t = d.st->Text(items[0].ID);
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(*t, *c.recorded);
    }
    // The default Source has an empty name, so most cases expect an empty SourceApp.
    EXPECT_EQ(items[0].SourceApp, c.src.Name);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "clip:added");
    EXPECT_EQ(events[0].second["id"], items[0].ID);
  }
}

// The second capture trims to the same "hello", so it updates the first entry (UseCount 1) and
// keeps its source app. The self write stores nothing but still emits clip:updated with null data.
TEST(CaptureTest, RepeatsUpdateTheEntryAndSelfWritesRecordNothing) {
  Desk d(true, [](auto& s) { s.TrimWhitespace = true; });
  d.Capture(text("  hello  "), Source{"Terminal", "xterm", 9, 0, false});
  d.Capture(text("hello"));
  d.Capture(text("ignored"), Source{.Self = true});
  auto items = d.List();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].UseCount, 1);
  auto ev = d.events.Take();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].first, "clip:added");
  EXPECT_EQ(ev[0].second["sourceApp"], "Terminal");
  EXPECT_EQ(ev[1].first, "clip:updated");
  EXPECT_EQ(ev[1].second["id"], items[0].ID);
  EXPECT_EQ(ev[1].second["useCount"], 1);
  EXPECT_EQ(ev[2].first, "clip:updated");
  EXPECT_TRUE(ev[2].second.is_null());
}

// Pinned entries and notes do not count toward MaxItems, so with t0..t9 the history holds 12
// entries at a limit of 10. A repeat of t5 only updates. "newest" makes 11 unprotected entries, so
// the oldest, t0, goes. Only two events follow, so the pruning emits none of its own.
TEST(CaptureTest, NewEntriesPruneToMaxItemsKeepingPinnedAndNotes) {
  Desk d(true, [](auto& s) { s.MaxItems = 10; });
  d.Capture(text("pinned"));
  d.Capture(text("note"));
  auto first = d.List();
  ASSERT_EQ(first.size(), 2u);
  for (auto& it : first) {
    if (it.Preview == "pinned") ASSERT_TRUE(d.st->SetPinned(it.ID, true).has_value());
    if (it.Preview == "note") ASSERT_TRUE(d.st->SetNote(it.ID, true).has_value());
  }
  for (int i = 0; i < 10; ++i) d.Capture(text("t" + std::to_string(i)));
  EXPECT_EQ(d.List().size(), 12u);
  d.events.Take();

  // A repeat does not prune; a new entry does.
  d.Capture(text("t5"));
  EXPECT_EQ(d.List().size(), 12u);
  d.Capture(text("newest"));
  auto items = d.List();
  ASSERT_EQ(items.size(), 12u);
  std::vector<std::string> previews;
  for (auto& it : items) previews.push_back(it.Preview);
  EXPECT_EQ(std::count(previews.begin(), previews.end(), "t0"), 0) << "the oldest unpinned entry goes";
  for (const char* kept : {"pinned", "note", "newest", "t1", "t5", "t9"})
    EXPECT_EQ(std::count(previews.begin(), previews.end(), kept), 1) << kept;
  auto ev = d.events.Take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].first, "clip:updated");
  EXPECT_EQ(ev[1].first, "clip:added");
  EXPECT_EQ(ev[1].second["preview"], "newest");
}

// Closing the store makes the controller's upsert fail; the capture is dropped and shows up only
// in the log.
TEST(CaptureTest, StoreFailureLosesTheCaptureWithoutAnEvent) {
  Desk d;
  ASSERT_TRUE(d.st->Close().has_value());
  d.Capture(text("lost"));
  EXPECT_TRUE(d.events.Take().empty());
  EXPECT_NE(d.Logs().find("store upsert failed"), std::string::npos);
}

// Stores one text entry and answers its id.
int64_t stored(Desk& d, const std::string& t) {
  d.Capture(text(t));
  auto l = d.List();
  if (l.empty()) {
    ADD_FAILURE() << "not stored";
    return 0;
  }
  // List returns newest first, so element 0 is the entry just captured; after a flagged failure
  // the helper returns 0.
  return l[0].ID;  // the newest
}

// The keystroke is sent only when paste mode is "paste", the caller asks for it and the bridge
// permits it. In every case the text is written and the last source is activated as "activate:42".
// A refusal adds a clip:status event with canPaste false and a log message.
TEST(PasteTest, WritesThenActivatesAndSendsTheKeystrokeOnlyWhenPermitted) {
  struct Case {
    const char* name;
    std::string pasteMode;
    bool doPaste;
    bool canPaste;
    std::vector<std::string> calls;  // after the 150 ms
    bool statusEvent;
  } cases[] = {
      {"paste", "paste", true, true, {"write", "activate:42", "paste"}, false},
      {"not permitted", "paste", true, false, {"write", "activate:42"}, true},
      {"copy mode", "copy", true, true, {"write", "activate:42"}, false},
      {"copy call", "paste", false, true, {"write", "activate:42"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d(true, [&](auto& s) { s.PasteMode = c.pasteMode; });
    d.bridge.SetCanSendPaste(c.canPaste);
    d.ctl->SetLastSource(Source{"Editor", "gedit", 42, 0x1200007, false});
    // Built with an explicit length of 11, so the embedded NUL stays in the string and the write
    // must carry it.
    int64_t id = stored(d, std::string("hello\0world", 11));  // written whole, NUL included
    auto before = d.st->Get(id);
    ASSERT_TRUE(before.has_value());
    d.events.Take();

    ASSERT_TRUE(d.ctl->paste(id, c.doPaste).has_value());
    EXPECT_EQ(d.bridge.Writes(), std::vector<std::string>{"text:" + std::string("hello\0world", 11)});
    // The activation comes at once; the keystroke waits 150 ms of the clock.
    ASSERT_TRUE(eventually([&] { return d.bridge.Calls().size() >= 2; }));
    // Waiting 30 ms of real time before moving the fake clock shows that the keystroke waits for
    // the clock and is not sent early.
    if (c.calls.size() == 3) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_EQ(d.bridge.Calls().size(), 2u) << "keystroke before the delay";
      d.clock.Advance(kPasteDelay);
      ASSERT_TRUE(eventually([&] { return d.bridge.Calls().size() == 3; }));
    } else {
      // Cases without a keystroke still move the clock and wait, so a late keystroke would show up
      // in Calls().
      d.clock.Advance(kPasteDelay);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_EQ(d.bridge.Calls(), c.calls);

    auto after = d.st->Get(id);
    ASSERT_TRUE(after.has_value());
    // Every case counts one use, whether or not the keystroke was sent.
    EXPECT_EQ(after->UseCount, before->UseCount + 1);
    auto ev = d.events.Take();
    ASSERT_EQ(ev.size(), c.statusEvent ? 2u : 1u);
    EXPECT_EQ(ev[0].first, "clip:updated");
    EXPECT_EQ(ev[0].second, store::ToJson(*before)) << "the entry as read before the touch";
    if (c.statusEvent) {
      EXPECT_EQ(ev[1].first, "clip:status");
      EXPECT_EQ(ev[1].second["canPaste"], false);
      EXPECT_NE(d.Logs().find(std::string(kMsgPasteNotPermitted)), std::string::npos);
    }
  }
}

// A missing id fails with NoRows and text starting "item 999: ". A failed clipboard write stops
// before activation and leaves UseCount at 0. A controller without a bridge cannot paste even when
// no keystroke is asked for.
TEST(PasteTest, FailuresLeaveTheClipboardAndTheEntryAlone) {
  Desk d;
  auto missing = d.ctl->paste(999, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(base::Errc::NoRows));
  EXPECT_EQ(missing.error().Text().rfind("item 999: ", 0), 0u) << missing.error().Text();

  int64_t id = stored(d, "hello");
  d.bridge.FailWrites(true);
  auto failed = d.ctl->paste(id, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "clipboard: failed to write text");
  EXPECT_TRUE(d.bridge.Calls().empty());
  EXPECT_EQ(d.st->Get(id)->UseCount, 0);

  Desk cli(false);
  id = stored(cli, "hello");
  EXPECT_FALSE(cli.ctl->paste(id, false).has_value());
}

// Through the watcher: start-up capture, a paste's own write, a failed
// write's cleared mark, and pausing.
TEST(PasteTest, WatcherDeliveriesAfterStartPasteAndPause) {
  // A poll interval of 100 ms matches tick, so each tick covers one poll interval of the fake
  // clock.
  Desk d(true, [](auto& s) { s.PollIntervalMs = 100; });
  d.bridge.CopyText("on the clipboard at start");
  // Start records what is already on the clipboard at once, with no source app.
  d.ctl->Start();
  ASSERT_EQ(d.List().size(), 1u);
  EXPECT_EQ(d.List()[0].SourceApp, "");
  auto tick = [&] { d.clock.Advance(std::chrono::milliseconds(100)); };
  // The poll task has taken its starting point.
  ASSERT_TRUE(eventually([&] { return d.bridge.SequenceCalls() >= 1; }));

  // The program's own write: one more use from the paste, none from the watcher.
  int64_t id = d.List()[0].ID;
  d.events.Take();
  ASSERT_TRUE(d.ctl->paste(id, false).has_value());
  // The watcher treats the paste's own write as a self write: it emits clip:updated with null data
  // and adds no entry or use.
  ASSERT_TRUE(eventually([&] {
    tick();
    auto ev = d.events.Take();
    return !ev.empty() && ev.back().first == "clip:updated" && ev.back().second.is_null();
  }));
  EXPECT_EQ(d.List().size(), 1u);
  EXPECT_EQ(d.List()[0].UseCount, 1);

  // A failed write clears the mark: the next foreign copy is recorded.
  d.bridge.FailWrites(true);
  ASSERT_FALSE(d.ctl->paste(id, false).has_value());
  // The front source is what the watcher credits the next copy to, as the Terminal check below
  // shows.
  d.bridge.SetFront(Source{"Terminal", "xterm", 9, 0, false});
  d.bridge.CopyText("foreign after a failed write");
  ASSERT_TRUE(eventually([&] {
    tick();
    return d.List().size() == 2;
  }));
  EXPECT_EQ(d.List()[0].SourceApp, "Terminal");

  // Paused copies are never recorded, not even after resuming.
  d.ctl->SetPaused(true);
  EXPECT_TRUE(d.ctl->Paused());
  auto ev = d.events.Take();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().first, "clip:status");
  EXPECT_EQ(ev.back().second["paused"], true);
  EXPECT_EQ(ev.back().second["os"], "linux");
  // count is the number of stored entries, 2 at this point.
  EXPECT_EQ(ev.back().second["count"], 2);
  d.bridge.CopyText("copied while paused");
  // Waiting for at least two more sequence reads proves the poll task ran after the paused copy,
  // so that copy was seen and dropped rather than simply not yet reached.
  int seen = d.bridge.SequenceCalls();
  ASSERT_TRUE(eventually([&] {
    tick();
    return d.bridge.SequenceCalls() > seen + 1;
  }));
  d.ctl->SetPaused(false);
  d.bridge.CopyText("after resuming");
  ASSERT_TRUE(eventually([&] {
    tick();
    return d.List().size() == 3;
  }));
  for (auto& it : d.List()) EXPECT_NE(it.Preview, "copied while paused");

  // Stop must also end the watcher's polling.
  d.ctl->Stop();
  EXPECT_FALSE(d.ctl->watcher()->Running());
}

// Without a bridge there is no watcher, Start captures nothing, pausing still works as a flag, and
// info reports that pasting is not possible.
TEST(CaptureTest, CommandLineControllerHasNoWatcher) {
  Desk d(false);
  EXPECT_EQ(d.ctl->watcher(), nullptr);
  d.ctl->Start();  // records nothing, starts nothing but the (switched-off) sync
  EXPECT_TRUE(d.List().empty());
  d.ctl->SetPaused(true);
  EXPECT_TRUE(d.ctl->Paused());
  EXPECT_FALSE(d.ctl->info().CanPaste);
  d.ctl->Stop();
}

}  // namespace
}  // namespace corvane::app
