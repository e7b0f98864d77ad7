/*
 * Tests drive the clipboard Watcher against a FakeBridge and a FakeClock, stepping fake time and
 * then waiting in real time for the poll task on its own thread. The fixture's watcher handler
 * appends each delivered content and source under a mutex, then runs the optional onDeliver hook.
 * A tick counts as handled once the fake has seen another Sequence call and the clock has exactly
 * one waiter again. The later tables cover ToContent conversion, Bridge::Write validation and
 * dispatch, and kind name round trips.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "clip/bridge.h"
#include "clip/watcher.h"
#include "fake_bridge.h"

namespace corvane::clip {
namespace {

using namespace std::chrono_literals;
using testing::FakeBridge;

// Polls cond in real time for up to 5 s (the poll task runs on its own thread).
template <class F>
bool eventually(F cond) {
  auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last check after the deadline catches a condition that turned true during the final sleep.
  return cond();
}

class WatcherTest : public ::testing::Test {
 protected:
  // Each Advance(kIv) on the fixture watcher reaches exactly one tick.
  static constexpr auto kIv = 300ms;

  void SetUp() override { watcher = make(kIv); }
  void TearDown() override { watcher.reset(); }

  std::unique_ptr<Watcher> make(std::chrono::milliseconds iv) {
    // The handler runs on the poll thread while tests read through Got(), so got is guarded by mu.
    // onDeliver runs after the lock is released, so a hook that blocks does not stall Got().
    return NewWatcher(bridge, clock, iv, [this](const Content& c, const Source& s) {
      {
        std::lock_guard g(mu);
        got.emplace_back(c, s);
      }
      if (onDeliver) onDeliver();
    });
  }

  void StartAndPark() {
    int before = bridge.SequenceCalls();
    watcher->Start();
    // Start counts as settled only after the baseline Sequence call and with the task parked as
    // the single waiter. Later Advance calls therefore always begin from a waiting task.
    ASSERT_TRUE(eventually([&] { return bridge.SequenceCalls() > before && clock.Waiters() == 1; }));
  }
  // Advances fake time by d, which must reach at least one tick, and waits
  // until the poll task has handled it and parked again.
  void Advance(std::chrono::milliseconds d) {
    int before = bridge.SequenceCalls();
    clock.Advance(d);
    ASSERT_TRUE(eventually([&] { return bridge.SequenceCalls() > before && clock.Waiters() == 1; }));
  }
  // Advances fake time without reaching a tick; checks that none happens.
  void AdvanceNoTick(std::chrono::milliseconds d) {
    int before = bridge.SequenceCalls();
    clock.Advance(d);
    // The 20 ms real-time grace gives a wrongly woken task time to reach Sequence before the count
    // is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(bridge.SequenceCalls(), before);
  }
  // Returns a copy, so callers inspect the deliveries without holding mu while the poll thread
  // keeps appending.
  std::vector<std::pair<Content, Source>> Got() {
    std::lock_guard g(mu);
    return got;
  }
  static Content Text(std::string s) {
    Content c;
    c.Kind = Kind::Text;
    c.Text = std::move(s);
    return c;
  }

  FakeBridge bridge;
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::pair<Content, Source>> got;
  std::function<void()> onDeliver;
  std::unique_ptr<Watcher> watcher;
};

// Content present at Start becomes the baseline and is never read. Each observed sequence change
// is read once. Two copies between ticks collapse into a single delivery of the later content, and
// the source comes from the frontmost app.
TEST_F(WatcherTest, DeliversEachObservedChangeOnceButNotTheContentPresentAtStart) {
  Source editor{"Editor", "editor", 42, 0x400001, false};
  bridge.SetFront(editor);
  bridge.CopyText("already there");
  StartAndPark();
  Advance(kIv);
  EXPECT_TRUE(Got().empty());
  EXPECT_EQ(bridge.ReadCalls(), 0);

  bridge.CopyText("one");
  Advance(kIv);
  Advance(kIv);  // no further change: nothing new
  // Two copies within one period: one capture, of the later content.
  bridge.CopyText("two");
  bridge.CopyText("three");
  Advance(kIv);

  auto g = Got();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].first, Text("one"));
  EXPECT_EQ(g[0].second, editor);
  EXPECT_EQ(g[1].first, Text("three"));
  EXPECT_EQ(bridge.ReadCalls(), 2);
}

// Empty text converts to no content, yet the change is consumed: one read, no second read on the
// next tick. The frontmost app is never queried because nothing is delivered.
TEST_F(WatcherTest, UnreadableChangeIsDroppedAndNeverRetried) {
  StartAndPark();
  bridge.CopyText("");  // an empty text is nothing usable
  Advance(kIv);
  Advance(kIv);
  EXPECT_TRUE(Got().empty());
  EXPECT_EQ(bridge.ReadCalls(), 1);
  EXPECT_EQ(bridge.FrontmostCalls(), 0);
}

// After MarkSelfWrite, the next change is delivered with a Source that has only Self set, and
// without querying the frontmost app. The mark is used up by that one change, so "theirs" gets the
// real source with PID 42.
TEST_F(WatcherTest, SelfWriteIsAttributedToTheNextChangeOnly) {
  bridge.SetFront(Source{"Editor", "editor", 42, 7, false});
  StartAndPark();
  watcher->MarkSelfWrite();
  bridge.CopyText("ours");
  Advance(kIv);
  bridge.CopyText("theirs");
  Advance(kIv);
  auto g = Got();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].second, Source{.Self = true});
  EXPECT_EQ(bridge.FrontmostCalls(), 1);  // only for "theirs"
  EXPECT_EQ(g[1].second.PID, 42);

  // A failed write clears the mark again, so the next real copy is not taken for ours.
  watcher->MarkSelfWrite();
  watcher->ClearSelfWrite();
  bridge.CopyText("real copy");
  Advance(kIv);
  ASSERT_EQ(Got().size(), 3u);
  EXPECT_FALSE(Got()[2].second.Self);
}

// While paused, a change is noticed through the sequence but not read, and it still consumes the
// self-write mark. Resuming does not replay it, so only "after" is delivered, and not as ours.
TEST_F(WatcherTest, ChangeWhilePausedIsNeverDeliveredAndConsumesTheSelfWriteMark) {
  StartAndPark();
  watcher->SetPaused(true);
  EXPECT_TRUE(watcher->Paused());
  watcher->MarkSelfWrite();
  bridge.CopyText("while paused");
  Advance(kIv);
  EXPECT_EQ(bridge.ReadCalls(), 0);  // noticed, not read
  watcher->SetPaused(false);
  Advance(kIv);
  EXPECT_TRUE(Got().empty());
  bridge.CopyText("after");
  Advance(kIv);
  auto g = Got();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].first, Text("after"));
  EXPECT_FALSE(g[0].second.Self);  // the mark went with the paused change
}

// A second Start leaves one task, which the single Sequence call and single waiter confirm across
// a 20 ms wait. A second Stop is harmless, and the waiter count drops to zero once the task exits.
// Restart takes the current sequence as a new baseline, so the change made while stopped is
// skipped.
TEST_F(WatcherTest, StartAndStopAreIdempotentAndRestartSkipsChangesMadeWhileStopped) {
  watcher->Start();
  watcher->Start();  // still a single task
  ASSERT_TRUE(eventually([&] { return bridge.SequenceCalls() == 1 && clock.Waiters() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bridge.SequenceCalls(), 1);
  EXPECT_EQ(clock.Waiters(), 1);
  EXPECT_TRUE(watcher->Running());
  watcher->Stop();
  watcher->Stop();
  EXPECT_FALSE(watcher->Running());
  ASSERT_TRUE(eventually([&] { return clock.Waiters() == 0; }));
  bridge.CopyText("while stopped");
  StartAndPark();
  Advance(kIv);
  EXPECT_TRUE(Got().empty());
  bridge.CopyText("after restart");
  Advance(kIv);
  ASSERT_EQ(Got().size(), 1u);
}

// The new interval is reported at once, but the running task keeps its period until restart. After
// restart no tick comes at 999 ms and one comes at 1000 ms. Non-positive intervals, whether set or
// passed to NewWatcher, fall back to kDefaultPollInterval.
TEST_F(WatcherTest, SetIntervalAppliesFromTheNextStart) {
  StartAndPark();
  watcher->SetInterval(1000ms);
  EXPECT_EQ(watcher->Interval(), 1000ms);
  Advance(kIv);  // the running task keeps 300 ms
  watcher->Stop();
  ASSERT_TRUE(eventually([&] { return clock.Waiters() == 0; }));
  StartAndPark();
  AdvanceNoTick(999ms);
  Advance(1ms);

  watcher->SetInterval(-5ms);
  EXPECT_EQ(watcher->Interval(), kDefaultPollInterval);
  EXPECT_EQ(make(0ms)->Interval(), kDefaultPollInterval);
}

// The first delivery blocks the poll thread while fake time passes three more ticks. After
// release, before + 2 allows exactly the blocked tick plus one catch-up tick, which delivers
// "during". The two 300 ms steps afterwards confirm the schedule stayed on multiples of 300.
TEST_F(WatcherTest, TicksMissedDuringASlowHandlerCollapseIntoOne) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  onDeliver = [&] {
    // fetch_add returns the previous count, so only the first delivery waits on the future.
    if (calls.fetch_add(1) == 0) released.wait();
  };
  StartAndPark();             // t = 0, ticks at 300, 600, ...
  bridge.CopyText("slow");
  int before = bridge.SequenceCalls();
  clock.Advance(kIv);         // t = 300: the tick runs the handler, which blocks
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  clock.Advance(3 * kIv);     // t = 1200: ticks at 600, 900, 1200 fall due
  bridge.CopyText("during");
  release.set_value();
  ASSERT_TRUE(eventually([&] { return bridge.SequenceCalls() == before + 2 && clock.Waiters() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bridge.SequenceCalls(), before + 2);  // one pending tick, no burst
  EXPECT_EQ(Got().size(), 2u);
  AdvanceNoTick(kIv - 1ms);   // the phase is kept: next tick at 1500
  Advance(1ms);
}

// With a null handler, changes are still read, and Read returns the content last captured.
TEST_F(WatcherTest, WithoutHandlerCapturesAreReadAndDropped) {
  auto w = NewWatcher(bridge, clock, kIv, nullptr);
  int before = bridge.SequenceCalls();
  w->Start();
  ASSERT_TRUE(eventually([&] { return bridge.SequenceCalls() > before && clock.Waiters() == 1; }));
  bridge.CopyText("x");
  Advance(kIv);
  EXPECT_EQ(bridge.ReadCalls(), 1);
  EXPECT_EQ(w->Read(), Text("x"));
}

// A RawClip with no code, or with empty text or image data, yields nullopt. Files text is split on
// line feeds into Files while the text is kept. The secret flag and embedded NUL bytes are carried
// over unchanged.
TEST(ToContent, ConvertsBridgeAnswers) {
  struct Case {
    const char* name;
    RawClip raw;
    std::optional<Content> want;
  };
  Content files;
  files.Kind = Kind::Files;
  files.Text = "/a b/c\n/d";
  files.Files = {"/a b/c", "/d"};
  Content image;
  image.Kind = Kind::Image;
  image.PNG = {1, 2, 3};
  Content secret;
  secret.Kind = Kind::Text;
  secret.Text = std::string("pa\0ss", 5);
  secret.Secret = true;
  Case cases[] = {
      {"nothing", RawClip{}, std::nullopt},
      {"empty text", RawClip{ReadCode::Text, "", {}, false}, std::nullopt},
      {"empty image", RawClip{ReadCode::Image, "", {}, false}, std::nullopt},
      {"files", RawClip{ReadCode::Files, "/a b/c\n/d", {}, false}, files},
      {"image", RawClip{ReadCode::Image, "", {1, 2, 3}, false}, image},
      {"secret text with NUL", RawClip{ReadCode::Text, std::string("pa\0ss", 5), {}, true}, secret},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToContent(c.raw), c.want);
  }
}

// Write validates the content before calling the fake's protected hooks, and the recorded strings
// show what reached them. Text must be valid UTF-8 and is passed whole, NUL bytes included. For
// Files, a non-empty Text wins and its empty lines are dropped; otherwise the Files list is used.
// An empty path list, an empty PNG or Kind::None fails without any platform call. A refusal by a
// hook maps to the message for that kind.
TEST(BridgeWrite, ValidatesAndDispatchesByKind) {
  struct Case {
    const char* name;
    Content content;
    bool platformFails;
    std::string wantErr;    // empty: success
    std::string wantWrite;  // what reached the platform, empty: nothing
  };
  auto make = [](Kind k, std::string text, std::vector<std::string> files = {}, base::Bytes png = {}) {
    Content c;
    c.Kind = k;
    c.Text = std::move(text);
    c.Files = std::move(files);
    c.PNG = std::move(png);
    return c;
  };
  Case cases[] = {
      {"text", make(Kind::Text, "héllo"), false, "", "text:héllo"},
      {"text with NUL is written whole", make(Kind::Text, std::string("a\0b", 3)), false, "",
       std::string("text:a\0b", 8)},
      {"invalid UTF-8", make(Kind::Text, "\xff\xfe"), false, "clipboard: failed to write text", ""},
      {"text refused", make(Kind::Text, "x"), true, "clipboard: failed to write text", ""},
      {"files from Text", make(Kind::Files, "/a\n\n/b c", {"/ignored"}), false, "", "files:[/a][/b c]"},
      {"files from Files", make(Kind::Files, "", {"/x", "/y"}), false, "", "files:[/x][/y]"},
      {"only line feeds", make(Kind::Files, "\n\n"), false, "clipboard: failed to write files", ""},
      {"files refused", make(Kind::Files, "/a"), true, "clipboard: failed to write files", ""},
      {"empty image", make(Kind::Image, ""), false, "clipboard: empty image", ""},
      {"image", make(Kind::Image, "", {}, {'P', 'N', 'G'}), false, "", "image:PNG"},
      {"image refused", make(Kind::Image, "", {}, {1}), true, "clipboard: failed to write image", ""},
      {"no kind", make(Kind::None, "x"), false, "clipboard: unknown content kind", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge b;
    // With FailWrites set, every write hook answers false before recording anything.
    b.FailWrites(c.platformFails);
    auto st = b.Write(c.content);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.wantErr);
    }
    auto w = b.Writes();
    if (c.wantWrite.empty()) {
      EXPECT_TRUE(w.empty());
    } else {
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0], c.wantWrite);
    }
  }
}

TEST(KindNames, RoundTrip) {
  // The three real kinds survive a name round trip, None has an empty name, and ParseKind is
  // case-sensitive.
  for (Kind k : {Kind::Text, Kind::Image, Kind::Files}) EXPECT_EQ(ParseKind(KindName(k)), k);
  EXPECT_EQ(KindName(Kind::None), "");
  EXPECT_EQ(ParseKind("TEXT"), std::nullopt);
}

}  // namespace
}  // namespace corvane::clip
