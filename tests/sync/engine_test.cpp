// Engine logic against the scripted transport, a real store in a temp dir and
// a fake clock: batching, refusals, bad_blob, needs-auth, debounce, limits,
// paging, bad records and passing faults.
#include <cctype>
#include <deque>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "store/store.h"
#include "store/store_impl.h"
#include "sync/engine.h"
#include "test_transport.h"
#include "testing.h"

namespace corvane::store {
// Reaches the store's own connection, to limit how far its file may grow.
struct StoreTestAccess {
  // Returns the store's private implementation by reference; the Store keeps ownership, so the
  // reference is valid only while s lives.
  static Store::Impl& Impl(Store& s) { return *s.impl_; }
};
}  // namespace corvane::store

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using store::Store;

// Sixty-four zero-padded hex digits of i + 1, so UidOf(7) ends in 8 and no UID is all zeros.
std::string UidOf(int i) { return fmt::format("{:064x}", i + 1); }

// One engine on the scripted transport with its own store, clock and logs.
struct Harness {
  TempDir dir;
  base::FakeClock clock;
  std::unique_ptr<Store> db;
  // Shared with the ScriptedTransport made in Start, so the test can script responses and read
  // pushes while the engine owns the transport.
  std::shared_ptr<ScriptState> net = std::make_shared<ScriptState>();
  LogCapture logs;
  StatusRecorder rec;
  sync::Keys keys = TestKeys();
  std::unique_ptr<sync::Engine> eng;
  // Counts OnChanged calls; atomic because the engine calls it from its own threads while the test
  // reads it.
  std::atomic<int> changed{0};

  // busyTimeoutMs is how long the store waits on another connection's lock; the busy-database test
  // passes 50 ms so its first apply fails quickly.
  explicit Harness(int busyTimeoutMs = 5000) {
    // The transport reads the same fake clock, so times it records, such as pushTimes, compare
    // directly with clock.NowMs().
    net->clock = &clock;
    store::OpenOptions o;
    o.clock = &clock;
    o.busyTimeoutMs = busyTimeoutMs;
    auto s = Store::Open(dir / "history.db", o);
    EXPECT_TRUE(s) << s.error().Text();
    db = std::move(*s);
  }
  // Stops the engine's threads while the store, clock and script state they use are still alive.
  ~Harness() {
    if (eng) eng->Stop();
  }

  void Start(std::string device = "me") {
    sync::Options o;
    o.DeviceID = std::move(device);
    // Pulled file lists are written under this directory, in files/<shortID of the UID>, as the
    // pull tests check.
    o.FilesDir = dir / "files";
    o.Log = logs.logger();
    o.OnStatus = rec.Callback();
    o.OnChanged = [this] { ++changed; };
    o.Clock = &clock;
    eng = sync::Engine::New(*db, keys, std::make_unique<ScriptedTransport>(net), o);
    eng->Start();
  }
  // Start, its first (pull-only) cycle, then its debounced push.
  void StartAndSettle() {
    Start();
    ASSERT_TRUE(rec.WaitCycles(1));
    clock.Advance(500ms);
    ASSERT_TRUE(rec.WaitCycles(2));
  }
  // One push-only cycle.
  void PushNow() {
    // The cycle count is read before notifying, so the wait is for exactly the next cycle.
    int c = rec.Cycles();
    eng->NotifyLocalChange();
    clock.Advance(500ms);
    ASSERT_TRUE(rec.WaitCycles(c + 1));
  }
  // One pull-only cycle, as the transport's change notice asks for.
  void PullNow() {
    // Waits until the engine has registered its change callback, copies it under net->mu, and
    // calls it without holding that lock, so the triggered cycle can take the lock itself.
    int c = rec.Cycles();
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard g(net->mu);
      return static_cast<bool>(net->onChange);
    }));
    std::function<void()> cb;
    {
      std::lock_guard g(net->mu);
      cb = net->onChange;
    }
    cb();
    ASSERT_TRUE(rec.WaitCycles(c + 1));
  }

  int64_t AddText(const std::string& text) {
    auto r = db->Upsert({.Kind = "text", .Text = text});
    EXPECT_TRUE(r) << r.error().Text();
    return r->Entry.ID;
  }
  // On failure it records a test failure and returns an empty Item, so the caller's comparisons
  // still run.
  store::Item Get(int64_t id) {
    auto r = db->Get(id);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : store::Item{};
  }
  std::vector<store::Item> All() {
    // Lists at most 1000 items, more than any test here stores.
    auto r = db->List({.Limit = 1000});
    EXPECT_TRUE(r);
    return r ? *r : std::vector<store::Item>{};
  }
  int64_t Pending() { return *db->DirtyCount(); }
};

// Tombstones are the records with Deleted set.
size_t CountDeleted(const std::vector<Record>& b) {
  return static_cast<size_t>(std::count_if(b.begin(), b.end(), [](const Record& r) { return r.Deleted; }));
}

// ---- push ----

TEST(EnginePush, PassesTakeFiftyEntriesAndFiftyTombstones) {
  Harness h;
  for (int i = 0; i < 120; ++i) h.AddText(fmt::format("entry {}", i));
  // IDs far above any entry. Each call still leaves a tombstone carrying its UID, as the pushed
  // counts show.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(h.db->Delete(1'000'000 + i, UidOf(i)));
  h.StartAndSettle();

  auto pushes = h.net->Pushes();
  ASSERT_EQ(pushes.size(), 3u);
  // Each push takes up to 50 entries and 50 tombstones: 120 entries split 50, 50, 20 and 60
  // tombstones 50, 10, 0, so three pushes.
  const size_t entries[] = {50, 50, 20}, tombs[] = {50, 10, 0};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(CountDeleted(pushes[i]), tombs[i]);
    EXPECT_EQ(pushes[i].size() - CountDeleted(pushes[i]), entries[i]);
  }
  // Records are sealed under our keys and name their content.
  const Record& r = pushes[0][0];
  // Decrypting with our own keys and recomputing ItemID from the decoded text shows that the
  // record ID is derived from content, not from the local row.
  auto plain = h.keys.Open(r.Nonce, r.Ciphertext);
  ASSERT_TRUE(plain);
  auto p = wire::DecodePayload(base::AsString(*plain));
  ASSERT_TRUE(p);
  EXPECT_EQ(r.ID, h.keys.ItemID("text", p->Text).Hex());
  EXPECT_EQ(r.DeviceID, "me");
  // Tombstones carry only the envelope.
  const Record& t = pushes[0].back();
  EXPECT_TRUE(t.Deleted);
  EXPECT_TRUE(t.Nonce.empty() && t.Ciphertext.empty() && t.BlobKey.empty());

  EXPECT_EQ(h.Pending(), 0);
  EXPECT_TRUE(h.db->Tombstones(-1)->empty());
  auto st = h.rec.LastEnd();
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.Error, "");
  EXPECT_TRUE(Eventually([&] { return h.eng->Status().Pending == 0; }));  // recounted after the cycle
}

TEST(EnginePush, SixMiBCutLeavesTheRestForTheNextPush) {
  Harness h;
  // Seven texts of 1,000,000 bytes each. A 6 MiB push (6,291,456 bytes) holds six of them,
  // 6,000,000 bytes plus sealing overhead; the seventh would pass the cut, so one entry stays
  // dirty.
  for (int i = 0; i < 7; ++i) h.AddText(std::string(1'000'000, static_cast<char>('a' + i)));
  h.StartAndSettle();
  ASSERT_EQ(h.net->PushCount(), 1u);
  EXPECT_EQ(h.net->Pushes()[0].size(), 6u);
  EXPECT_EQ(h.Pending(), 1);
  // The entry left behind goes out with the next push.
  h.clock.Advance(500ms);
  ASSERT_TRUE(h.rec.WaitCycles(3));
  ASSERT_EQ(h.net->PushCount(), 2u);
  EXPECT_EQ(h.net->Pushes()[1].size(), 1u);
  EXPECT_EQ(h.Pending(), 0);
}

TEST(EnginePush, SkipReasonsAndRetryWhenLimitsChange) {
  Harness h;
  // A 10-byte item limit with blobs switched off: "short" (5 bytes) fits and the 21-byte text does
  // not.
  h.net->limits = {10, false};
  int64_t small = h.AddText("short");
  int64_t big = h.AddText("longer than ten bytes");
  auto img = h.db->Upsert({.Kind = "image", .PNG = MakePNG(4, 4)});
  ASSERT_TRUE(img) << img.error().Text();
  testing::WriteFileOrDie(h.dir / "a.txt", "alpha");
  auto files = h.db->Upsert({.Kind = "files", .Text = h.dir / "a.txt"});
  ASSERT_TRUE(files);
  ASSERT_TRUE(h.db->RequestSync(files->Entry.ID));
  testing::WriteFileOrDie(h.dir / "b.txt", "beta");
  auto unrequested = h.db->Upsert({.Kind = "files", .Text = h.dir / "b.txt"});
  ASSERT_TRUE(unrequested);
  ASSERT_TRUE(h.db->Touch(unrequested->Entry.ID));  // dirty, but never asked to sync

  h.StartAndSettle();
  struct Want {
    int64_t id;
    std::string skip;
  } wants[] = {
      {small, ""},
      {big, "text is larger than the 10 B sync limit"},
      {img->Entry.ID, "images are not synced by this server"},
      {files->Entry.ID, "files are not synced by this server"},
      {unrequested->Entry.ID, ""},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    auto it = h.Get(w.id);
    EXPECT_EQ(it.SyncSkip, w.skip);
    // Skipped entries are no longer dirty, so they are not retried on every push; only a change of
    // limits brings them back.
    EXPECT_FALSE(it.Dirty);
  }
  ASSERT_EQ(h.net->PushCount(), 1u);
  ASSERT_EQ(h.net->Pushes()[0].size(), 1u);
  EXPECT_EQ(h.net->Pushes()[0][0].ID, h.Get(small).UID);
  EXPECT_EQ(h.net->limitsCalls, 1);  // cached for the pull and the push
  EXPECT_EQ(h.eng->Status().Limits, (wire::Limits{10, false}));

  // An hour later the limits are asked again; they changed, so skipped entries retry.
  {
    std::lock_guard g(h.net->mu);
    h.net->limits = {wire::kFolderMaxItemBytes, true};
  }
  int c = h.rec.Cycles();
  // An hour later a regular cycle asks for the limits again. They now differ, so the skipped
  // entries lose their reasons and are pushed, and the files entry gets a blob.
  h.clock.Advance(1h);
  ASSERT_TRUE(h.rec.WaitCycles(c + 1));
  ASSERT_TRUE(Eventually([&] { return h.Pending() == 0; }));
  for (int64_t id : {big, img->Entry.ID, files->Entry.ID}) {
    SCOPED_TRACE(id);
    auto it = h.Get(id);
    EXPECT_EQ(it.SyncSkip, "");
    EXPECT_FALSE(it.UID.empty());
  }
  EXPECT_FALSE(h.Get(files->Entry.ID).BlobKey.empty());
  EXPECT_EQ(h.net->limitsCalls, 2);
  // The unrequested files entry still has no UID: clearing skip reasons does not push entries that
  // were never asked to sync.
  EXPECT_TRUE(h.Get(unrequested->Entry.ID).UID.empty());
  EXPECT_FALSE(h.Get(unrequested->Entry.ID).Dirty);
}

TEST(EnginePush, LimitsFailures) {
  Harness h;
  h.net->limitsErr = base::Error("limits unreachable", base::Errc::Io);
  h.AddText("waiting");
  h.StartAndSettle();
  // The pull goes on without limits; the push cannot.
  EXPECT_EQ(h.logs.Count("msg=limits"), 1);
  EXPECT_EQ(h.rec.LastEnd().Error, "limits: limits unreachable");
  EXPECT_FALSE(h.rec.LastEnd().Connected);
  EXPECT_EQ(h.Pending(), 1);

  {
    std::lock_guard g(h.net->mu);
    h.net->limitsErr.reset();
  }
  h.PushNow();
  EXPECT_EQ(h.Pending(), 0);
  EXPECT_TRUE(h.rec.LastEnd().Connected);

  // Once cached, a failing fetch falls back to the cached value silently.
  {
    std::lock_guard g(h.net->mu);
    // From here the fetch fails again, but limits are already cached, so both the regular cycle
    // and the next push finish with no error.
    h.net->limitsErr = base::Error("down again", base::Errc::Io);
  }
  int c = h.rec.Cycles();
  h.clock.Advance(2h);  // a regular cycle, which asks for the limits again
  ASSERT_TRUE(h.rec.WaitCycles(c + 1));
  EXPECT_EQ(h.rec.LastEnd().Error, "");
  h.AddText("another");
  h.PushNow();
  EXPECT_EQ(h.rec.LastEnd().Error, "");
  EXPECT_EQ(h.Pending(), 0);
}

TEST(EnginePush, RefusedBatchIsResentOneByOne) {
  struct Case {
    int status;
    std::string msg;
    // 413 and 400 lead to the batch being resent one record at a time, and a 400 with no message
    // is reported with its status number; 403 and 500 fail the cycle and resend nothing.
    std::string reason;  // empty: not resent, the cycle fails
  } cases[] = {
      {413, "item too large", "rejected by server: item too large"},
      {400, "", "rejected by server: server returned 400"},
      {403, "forbidden", ""},
      {500, "oops", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The harness also uses TestKeys(), so this is the ID the engine gives "bravo".
    const std::string refused = TestKeys().ItemID("text", "bravo").Hex();
    Harness h;
    int64_t a = h.AddText("alpha"), b = h.AddText("bravo"), d = h.AddText("delta");
    h.net->pushRule = [&](const std::vector<Record>& batch) -> base::Status {
      // Fails any batch of more than one record and the "bravo" record alone. The first push of
      // three fails, then alpha, bravo and delta go one by one: four pushes, with only bravo
      // skipped.
      if (batch.size() > 1 || batch[0].ID == refused) return base::Fail(sync::MakeAPIError(c.status, "", c.msg));
      return {};
    };
    h.StartAndSettle();
    if (c.reason.empty()) {
      EXPECT_EQ(h.net->PushCount(), 1u);
      EXPECT_EQ(h.Pending(), 3);
      // The cycle error is the server's message alone.
      EXPECT_EQ(h.rec.LastEnd().Error, c.msg);
      continue;
    }
    EXPECT_EQ(h.net->PushCount(), 4u);  // the batch, then each record alone
    EXPECT_EQ(h.Get(b).SyncSkip, c.reason);
    EXPECT_FALSE(h.Get(b).Dirty);
    for (int64_t id : {a, d}) {
      EXPECT_FALSE(h.Get(id).Dirty);
      EXPECT_FALSE(h.Get(id).UID.empty());
    }
    EXPECT_EQ(h.logs.Count("item rejected by server; skipped"), 1);
    EXPECT_EQ(h.rec.LastEnd().Error, "");
  }
}

TEST(EnginePush, RefusedTombstoneFailsTheCycleAndStays) {
  Harness h;
  h.AddText("alpha");
  ASSERT_TRUE(h.db->Delete(424242, UidOf(7)));
  // Refuses any batch that holds a tombstone with 409, a status that is not resent record by
  // record, so the cycle fails and the tombstone stays stored.
  h.net->pushRule = [&](const std::vector<Record>& batch) -> base::Status {
    for (const auto& r : batch)
      if (r.Deleted) return base::Fail(sync::MakeAPIError(409, "", "conflict"));
    return {};
  };
  h.StartAndSettle();
  EXPECT_EQ(h.rec.LastEnd().Error, "conflict");
  EXPECT_EQ(h.db->Tombstones(-1)->size(), 1u);
  EXPECT_EQ(h.Pending(), 1);  // the entry went through, the tombstone waits
}

TEST(EnginePush, BadBlobIsUploadedAgain) {
  Harness h;
  auto img = h.db->Upsert({.Kind = "image", .PNG = MakePNG(8, 8)});
  ASSERT_TRUE(img);
  const int64_t id = img->Entry.ID;
  h.StartAndSettle();
  EXPECT_EQ(h.Get(id).BlobKey, "blob-1");
  EXPECT_EQ(h.Get(id).BlobNonce.size(), 24u);

  // A metadata change re-sends only the record; the server no longer knows the blob.
  ASSERT_TRUE(h.db->SetPinned(id, true));
  // Scripts one response for the next push: a 400 with the bad_blob code.
  h.net->pushScript.push_back(
      [](const std::vector<Record>&) { return base::Status(base::Fail(sync::MakeAPIError(400, "bad_blob", "unknown blob"))); });
  h.PushNow();
  {
    auto pushes = h.net->Pushes();
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[1][0].BlobKey, "blob-1");
    EXPECT_EQ(h.net->putBlobs, 1);
  }
  EXPECT_EQ(h.logs.Count("blob reference rejected; re-uploading"), 1);
  EXPECT_TRUE(h.Get(id).Dirty);
  // The engine forgets the blob key and marks the entry dirty, so the following push uploads the
  // payload again.
  EXPECT_EQ(h.Get(id).BlobKey, "");

  // The engine asked for another push itself.
  int c = h.rec.Cycles();
  h.clock.Advance(500ms);
  ASSERT_TRUE(h.rec.WaitCycles(c + 1));
  EXPECT_EQ(h.net->putBlobs, 2);
  EXPECT_EQ(h.Get(id).BlobKey, "blob-2");
  EXPECT_FALSE(h.Get(id).Dirty);
  // The blob holds the whole payload; the record only the metadata.
  auto last = h.net->Pushes().back()[0];
  // The record's ciphertext is in packed form and holds only the metadata; the PNG travels in the
  // blob.
  auto meta = h.keys.OpenPacked(last.Ciphertext);
  ASSERT_TRUE(meta);
  auto mp = wire::DecodePayload(base::AsString(*meta));
  ASSERT_TRUE(mp);
  EXPECT_TRUE(mp->PNG.empty());
  EXPECT_TRUE(mp->Pinned);
  // BlobSize is the length of the stored blob, as the server holds it.
  EXPECT_EQ(last.BlobSize, static_cast<int64_t>(h.net->blobs["blob-2"].size()));
}

TEST(EnginePush, EntryEditedDuringPushStaysDirty) {
  Harness h;
  int64_t id = h.AddText("moving target");
  // Runs during the push: the clock moves 1 ms and the entry is edited, so its change is newer
  // than what was sent. It keeps the UID the push gave it but stays dirty until the next push.
  h.net->pushScript.push_back([&](const std::vector<Record>&) -> base::Status {
    h.clock.Advance(1ms);
    EXPECT_TRUE(h.db->SetPinned(id, true));
    return {};
  });
  h.StartAndSettle();
  EXPECT_TRUE(h.Get(id).Dirty);
  EXPECT_FALSE(h.Get(id).UID.empty());
  h.PushNow();
  EXPECT_FALSE(h.Get(id).Dirty);
  EXPECT_EQ(h.net->PushCount(), 2u);
}

TEST(EngineCycle, NeedsAuthStopsEveryLaterCycle) {
  Harness h;
  h.AddText("alpha");
  h.net->pushRule = [](const std::vector<Record>&) {
    // A 401 wrapped in another error is still recognised as needing authentication.
    return base::Status(base::Fail(base::Error::Wrap("push", sync::MakeAPIError(401, "", "unauthorized"))));
  };
  h.StartAndSettle();
  auto st = h.eng->Status();
  EXPECT_TRUE(st.NeedsAuth);
  EXPECT_EQ(st.Error, sync::kSessionExpired);
  EXPECT_FALSE(st.Connected);
  const int pulls = h.net->pullCalls;
  const int cycles = h.rec.Cycles();
  const int64_t lastSync = st.LastSync;

  // After needs-auth, neither SyncNow, the debounce delay nor a full minute starts a cycle: the
  // cycle count, pull count, push count and LastSync all stay as they were.
  h.eng->SyncNow();
  h.clock.Advance(500ms);
  h.clock.Advance(61s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.rec.Cycles(), cycles);
  EXPECT_EQ(h.net->pullCalls, pulls);
  EXPECT_EQ(h.net->PushCount(), 1u);
  EXPECT_FALSE(h.eng->Status().Syncing);
  EXPECT_EQ(h.eng->Status().LastSync, lastSync);
}

TEST(EngineCycle, LocalChangesAreDebounced) {
  Harness h;
  h.StartAndSettle();  // nothing to push yet
  ASSERT_EQ(h.net->PushCount(), 0u);
  const int64_t lastSync = h.eng->Status().LastSync;
  EXPECT_EQ(lastSync, h.clock.NowMs() - 500);  // the first pull ended before the debounce

  h.AddText("one");
  h.eng->NotifyLocalChange();
  // Each notify restarts the debounce: the notices come 40 ms apart, so the push waits 500 ms from
  // the last one. At 499 ms nothing has run; at 500 one push carries all three.
  h.clock.Advance(40ms);
  h.AddText("two");
  h.eng->NotifyLocalChange();
  h.clock.Advance(40ms);
  h.AddText("three");
  h.eng->NotifyLocalChange();
  const int64_t last = h.clock.NowMs();
  // Waits until the engine has counted all three entries before moving the clock, so the push is
  // not raced by the recount.
  EXPECT_TRUE(Eventually([&] { return h.eng->Status().Pending == 3; }));
  int c = h.rec.Cycles();
  h.clock.Advance(499ms);
  h.clock.Advance(1ms);
  ASSERT_TRUE(h.rec.WaitCycles(c + 1));
  ASSERT_EQ(h.net->PushCount(), 1u);
  EXPECT_EQ(h.net->pushTimes[0], last + 500);
  EXPECT_EQ(h.net->Pushes()[0].size(), 3u);
  // A push-only cycle connects but is no sync of the remote state.
  EXPECT_TRUE(h.rec.LastEnd().Connected);
  EXPECT_EQ(h.eng->Status().LastSync, lastSync);
}

TEST(EngineCycle, StatusJsonWritesEveryMember) {
  sync::Status s;
  s.Mode = "folder";
  s.Limits = {5, true};
  // Every member is written, defaults included, in this fixed order; the exact string comparison
  // pins both the names and the order.
  EXPECT_EQ(base::DumpJson(sync::ToJson(s)),
            R"({"mode":"folder","connected":false,"syncing":false,"lastSync":0,"pending":0,"error":"",)"
            R"("needsAuth":false,"email":"","folder":"","serverUrl":"","deviceId":"","limits":{"maxItemBytes":5,"blobs":true}})");
}

TEST(EngineCycle, IDForMatchesWhatPushSends) {
  Harness h;
  testing::WriteFileOrDie(h.dir / "f.bin", "contents");
  h.Start();
  auto png = MakePNG(2, 2);
  EXPECT_EQ(h.eng->IDFor("image", "", png), h.keys.ItemID("image", "", png));
  EXPECT_EQ(h.eng->IDFor("text", "hello"), h.keys.ItemID("text", "hello"));
  std::vector<wire::fileBlob> fb{{"f.bin", Bytes{'c', 'o', 'n', 't', 'e', 'n', 't', 's'}}};
  // For a files entry IDFor reads the listed paths and builds the manifest from base names, so the
  // full path in the text does not enter the ID.
  EXPECT_EQ(h.eng->IDFor("files", h.dir / "f.bin"), h.keys.ItemID("files", sync::manifestOf(fb)));
  // Files that are gone: the listed text itself.
  EXPECT_EQ(h.eng->IDFor("files", "/nope/x"), h.keys.ItemID("files", "/nope/x"));
}

// ---- pull ----

TEST(EnginePull, PagesAreAppliedAndTheCursorStored) {
  Harness h;
  // Five remote texts with pages of two: pulls of 2, 2 and 1 records, three calls, ending at
  // cursor "5".
  for (int i = 0; i < 5; ++i) h.net->Append(InlineRecord(h.keys, TextPayload(fmt::format("remote {}", i), 1000 + i)));
  h.net->pageSize = 2;
  h.Start();
  ASSERT_TRUE(h.rec.WaitCycles(1));
  EXPECT_EQ(h.net->pullCalls, 3);
  EXPECT_EQ(*h.db->MetaGet("sync.scripted.cursor"), "5");
  EXPECT_EQ(h.All().size(), 5u);
  // One OnChanged call for the whole pull, not one per record.
  EXPECT_EQ(h.changed.load(), 1);
  auto st = h.rec.LastEnd();
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.LastSync, h.clock.NowMs());

  // A restart continues after the stored cursor.
  h.eng->Stop();
  h.net->Append(InlineRecord(h.keys, TextPayload("after restart", 2000)));
  int pulls = h.net->pullCalls;
  int cycles = h.rec.Cycles();
  // The new engine reads the stored cursor, so one pull call fetches only the sixth record.
  h.eng.reset();
  h.Start();
  ASSERT_TRUE(h.rec.WaitCycles(cycles + 1));
  EXPECT_EQ(h.net->pullCalls, pulls + 1);
  EXPECT_EQ(*h.db->MetaGet("sync.scripted.cursor"), "6");
  EXPECT_EQ(h.All().size(), 6u);
}

TEST(EnginePull, MoreWithoutCursorMovementEndsThePull) {
  Harness h;
  h.net->Append(InlineRecord(h.keys, TextPayload("only", 1000)));
  // The transport keeps saying there is more while the cursor stays put; the engine stops after
  // one call, logs it and stores no cursor.
  h.net->stuckMore = true;
  h.Start();
  ASSERT_TRUE(h.rec.WaitCycles(1));
  EXPECT_EQ(h.net->pullCalls, 1);
  EXPECT_EQ(h.rec.LastEnd().Error, "");
  EXPECT_EQ(h.logs.Count("without moving the cursor"), 1);
  EXPECT_EQ(*h.db->MetaGet("sync.scripted.cursor"), "");
}

TEST(EnginePull, BadRecordsAreSkippedAndTheCursorMoves) {
  Harness h;
  const sync::Keys& k = h.keys;
  auto add = [&](Record r) { h.net->Append(std::move(r)); };

  // Sealed under another passphrase, so it cannot be opened.
  add(InlineRecord(TestKeys(2), TextPayload("other passphrase", 1)));
  {
    Record r = InlineRecord(k, TextPayload("tampered", 2));
    // One flipped ciphertext bit makes authentication fail; this and the record above make the two
    // decrypt-failure logs.
    r.Ciphertext[3] ^= 1;
    add(r);
  }
  {
    Record r = InlineRecord(k, TextPayload("bad json", 3));
    // Sealed correctly, but the payload has a number where the kind's text should be.
    auto sealed = k.Seal(std::string_view(R"({"kind":5,"text":"x"})"));
    r.Nonce = sealed->Nonce;
    r.Ciphertext = sealed->CiphertextBytes();
    add(r);
  }
  add(InlineRecord(k, TextPayload("claims another id", 4), "other", k.ItemID("text", "something else").Hex()));
  {
    std::string upper = k.ItemID("text", "upper").Hex();
    // Same hex digits in upper case; counted with the 130-character ID as the two invalid IDs.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    add(InlineRecord(k, TextPayload("upper", 5), "other", upper));
  }
  add(InlineRecord(k, TextPayload("overlong", 6), "other", std::string(130, 'a')));
  {
    wire::payload p;
    p.Kind = "image";
    p.PNG = MakePNG(3, 3);
    p.UpdatedAt = 7;
    Record r;
    r.ID = k.ItemID("image", "", MakePNG(4, 4)).Hex();  // not this image
    r.UpdatedAt = 7;
    r.DeviceID = "other";
    auto sealed = k.Seal(wire::EncodePayload(p));
    r.Nonce = sealed->Nonce;
    r.BlobKey = "wrong-image";
    r.BlobSize = static_cast<int64_t>(sealed->Ciphertext.size());
    h.net->blobs["wrong-image"] = sealed->CiphertextBytes();
    add(r);
  }
  {
    Record r;
    r.ID = Hex64('e');
    r.UpdatedAt = 8;
    r.DeviceID = "other";
    // The blob key is absent from the transport's blob map, giving the single "download blob" log;
    // the cursor still passes this record.
    r.Nonce = Bytes(24, 1);
    r.BlobKey = "missing-blob";
    add(r);
  }
  // File lists: names that try to leave the entry's directory, and names that are nothing.
  auto filesRecord = [&](std::vector<wire::fileBlob> files, int64_t at) {
    wire::payload p;
    p.Kind = "files";
    p.Files = files;
    p.UpdatedAt = at;
    Record r;
    r.ID = k.ItemID("files", sync::manifestOf(files)).Hex();
    r.UpdatedAt = at;
    r.DeviceID = "other";
    auto sealed = k.Seal(wire::EncodePayload(p));
    r.Nonce = sealed->Nonce;
    r.BlobKey = "files-" + std::to_string(at);
    r.BlobSize = static_cast<int64_t>(sealed->Ciphertext.size());
    h.net->blobs[r.BlobKey] = sealed->CiphertextBytes();
    return r;
  };
  // Every name here tries to leave the entry's directory or names nothing; the expected result
  // keeps only base names, "x" and "y.txt", with "/" dropped.
  Record escape = filesRecord({{"../../x", Bytes{'1'}}, {"/", Bytes{'2'}}, {" dir/../y.txt ", Bytes{'3'}}}, 9);
  add(escape);
  // No name here yields a file, so the entry is skipped with the "no usable files" log.
  add(filesRecord({{"..", Bytes{'1'}}, {".", Bytes{'2'}}, {"", Bytes{'3'}}}, 10));
  add(InlineRecord(k, TextPayload("good", 11)));

  h.Start();
  ASSERT_TRUE(h.rec.WaitCycles(1));
  EXPECT_EQ(h.rec.LastEnd().Error, "");
  // Every appended record, including the skipped ones, moves the cursor.
  EXPECT_EQ(*h.db->MetaGet("sync.scripted.cursor"), std::to_string(h.net->log.size()));

  EXPECT_EQ(h.logs.Count("cannot decrypt item; wrong passphrase or corrupt record"), 2);
  EXPECT_EQ(h.logs.Count("item id does not match content; skipping"), 1);
  EXPECT_EQ(h.logs.Count("invalid item id; skipping"), 2);
  EXPECT_EQ(h.logs.Count("image id does not match content; skipping"), 1);
  EXPECT_EQ(h.logs.Count("download blob"), 1);
  EXPECT_EQ(h.logs.Count("no usable files in entry"), 1);

  auto items = h.All();
  ASSERT_EQ(items.size(), 2u) << h.logs.All();
  std::set<std::string> kinds;
  for (const auto& it : items) kinds.insert(it.Kind);
  EXPECT_EQ(kinds, (std::set<std::string>{"text", "files"}));
  // Only base names, inside the entry's own directory.
  const std::string entryDir = h.dir / ("files/" + sync::shortID(escape.ID));
  auto byUID = h.db->ByUID(escape.ID);
  ASSERT_TRUE(byUID);
  EXPECT_EQ(*h.db->Text(byUID->ID), entryDir + "/x\n" + entryDir + "/y.txt");
  EXPECT_EQ(testing::ReadFileOrDie(entryDir + "/x"), "1");
  EXPECT_FALSE(base::PathExists(h.dir / "x"));
  EXPECT_FALSE(base::PathExists(h.dir / "files/x"));
  struct stat st{};
  ASSERT_EQ(::stat((entryDir + "/x").c_str(), &st), 0);
  // Written files get mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(EnginePull, SameNamesInOneFileListDoNotOverwriteEachOther) {
  Harness h;
  // Equal base names get " (2)", " (3)" before the extension, in list order; ".bashrc" has no
  // extension, so its suffix goes at the end.
  std::vector<wire::fileBlob> files{{"a/notes.txt", Bytes{'1'}}, {"b/notes.txt", Bytes{'2'}},
                                    {"notes.txt", Bytes{'3'}}, {".bashrc", Bytes{'4'}}, {"x/.bashrc", Bytes{'5'}}};
  wire::payload p;
  p.Kind = "files";
  p.Files = files;
  p.UpdatedAt = 5;
  Record r;
  r.ID = h.keys.ItemID("files", sync::manifestOf(files)).Hex();
  r.UpdatedAt = 5;
  r.DeviceID = "other";
  auto sealed = h.keys.Seal(wire::EncodePayload(p));
  r.Nonce = sealed->Nonce;
  r.BlobKey = "k";
  h.net->blobs["k"] = sealed->CiphertextBytes();
  h.net->Append(r);
  h.Start();
  ASSERT_TRUE(h.rec.WaitCycles(1));
  auto item = h.db->ByUID(r.ID);
  ASSERT_TRUE(item) << h.logs.All();
  const std::string d = h.dir / ("files/" + sync::shortID(r.ID)) + "/";
  EXPECT_EQ(*h.db->Text(item->ID),
            d + "notes.txt\n" + d + "notes (2).txt\n" + d + "notes (3).txt\n" + d + ".bashrc\n" + d + ".bashrc (2)");
  EXPECT_EQ(testing::ReadFileOrDie(d + "notes (2).txt"), "2");
  EXPECT_EQ(testing::ReadFileOrDie(d + ".bashrc (2)"), "5");
}

TEST(EnginePull, PassingFaultsEndThePullBeforeTheCursor) {
  // A transport error, a 503 and a timeout, one per blob download attempt, all treated as passing
  // faults.
  std::deque<base::Error> faults{base::Error("connection reset", base::Errc::Io), sync::MakeAPIError(503, "", "busy"),
                                 base::Error("timed out", base::Errc::DeadlineExceeded)};
  Harness h;
  h.net->Append(InlineRecord(h.keys, TextPayload("before", 1)));
  // An image from another machine, whose blob download fails for a while.
  auto png = MakePNG(5, 5);
  {
    wire::payload p;
    p.Kind = "image";
    p.PNG = png;
    p.UpdatedAt = 2;
    Record r;
    r.ID = h.keys.ItemID("image", "", png).Hex();
    r.UpdatedAt = 2;
    r.DeviceID = "other";
    auto sealed = h.keys.Seal(wire::EncodePayload(p));
    r.Nonce = sealed->Nonce;
    r.BlobKey = "img";
    h.net->blobs["img"] = sealed->CiphertextBytes();
    h.net->Append(r);
  }
  h.net->Append(InlineRecord(h.keys, TextPayload("after", 3)));
  // Each download attempt takes the next fault until the deque is empty; the deque lives in the
  // test, so the closure must not outlive it.
  h.net->getBlobFault = [&](const std::string&) -> std::optional<base::Error> {
    if (faults.empty()) return std::nullopt;
    auto e = faults.front();
    faults.pop_front();
    return e;
  };
  h.Start();
  ASSERT_TRUE(h.rec.WaitCycles(1));
  EXPECT_EQ(h.rec.LastEnd().Error, "download blob: connection reset");
  EXPECT_EQ(*h.db->MetaGet("sync.scripted.cursor"), "");
  // "before" was applied while the cursor stayed unsaved, so later pulls fetch it again; applying
  // it twice still leaves one item.
  EXPECT_EQ(h.All().size(), 1u);  // "before" only; nothing after the fault
  // Each further pull uses up one fault; the fourth pull gets the blob and stores cursor "3".
  for (const char* want : {"download blob: busy", "download blob: timed out"}) {
    h.PullNow();
    EXPECT_EQ(h.rec.LastEnd().Error, want);
    EXPECT_EQ(*h.db->MetaGet("sync.scripted.cursor"), "");
  }
  h.PullNow();
  EXPECT_EQ(h.rec.LastEnd().Error, "");
  EXPECT_EQ(*h.db->MetaGet("sync.scripted.cursor"), "3");
  EXPECT_EQ(h.All().size(), 3u);

  // A busy database is passing too: the record is applied once the lock is gone.
  Harness b(/*busyTimeoutMs=*/50);
  b.net->Append(InlineRecord(b.keys, TextPayload("locked out", 1)));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((b.dir / "history.db").c_str(), &other), SQLITE_OK);
  // A second connection takes the write lock, so the engine's write waits 50 ms, fails, and the
  // pull ends without a cursor.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  b.Start();
  ASSERT_TRUE(b.rec.WaitCycles(1));
  EXPECT_NE(b.rec.LastEnd().Error.find("apply remote item"), std::string::npos) << b.rec.LastEnd().Error;
  EXPECT_EQ(*b.db->MetaGet("sync.scripted.cursor"), "");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  b.PullNow();
  EXPECT_EQ(b.rec.LastEnd().Error, "");
  EXPECT_EQ(b.All().size(), 1u);
  EXPECT_EQ(*b.db->MetaGet("sync.scripted.cursor"), "1");
}

TEST(EnginePull, FullDiskInTheMiddleOfAPageLeavesTheCursorUnsaved) {
  Harness h;
  for (int i = 0; i < 4; ++i) {
    std::string text = fmt::format("page entry {} ", i);
    // The second entry is padded to 2 MiB (2 << 20 bytes).
    if (i == 1) text.resize(2 << 20, 'y');
    h.net->Append(InlineRecord(h.keys, TextPayload(text, 100 + i)));
  }
  // The file may grow by a few pages only: the large entry fills the "disk".
  auto& impl = store::StoreTestAccess::Impl(*h.db);
  auto sql = [&](const std::string& text) {
    std::lock_guard g(impl.mu);  // the engine's threads use the same connection
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(impl.conn.Raw(), text.c_str(), -1, &q, nullptr), SQLITE_OK);
    // Returns the first column of the first row, or -1 when the statement yields no row.
    int64_t v = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
    sqlite3_finalize(q);
    return v;
  };
  // Lets the file grow by only eight pages beyond its current size, so writing the 2 MiB entry
  // fails partway through the page.
  sql(fmt::format("PRAGMA max_page_count = {}", sql("PRAGMA page_count") + 8));
  h.Start();
  ASSERT_TRUE(h.rec.WaitCycles(1));
  EXPECT_NE(h.rec.LastEnd().Error.find("apply remote item"), std::string::npos) << h.rec.LastEnd().Error;
  EXPECT_EQ(*h.db->MetaGet("sync.scripted.cursor"), "");

  // Lifts the page limit again so the next pull can apply all four entries.
  sql("PRAGMA max_page_count = 1073741823");
  h.PullNow();
  EXPECT_EQ(h.rec.LastEnd().Error, "");
  EXPECT_EQ(*h.db->MetaGet("sync.scripted.cursor"), "4");
  EXPECT_EQ(h.All().size(), 4u);
}

TEST(EnginePull, OwnRecordsOnlyLendTheirBlobReference) {
  Harness h;
  auto img = h.db->Upsert({.Kind = "image", .PNG = MakePNG(6, 6)});
  ASSERT_TRUE(img);
  // Carries our own device ID, so the engine does not apply it as a new item.
  h.net->Append(InlineRecord(h.keys, TextPayload("ghost from my past", 1), "me"));
  h.StartAndSettle();  // pushes the image; the scripted log now holds our record
  const auto key = h.Get(img->Entry.ID).BlobKey;
  ASSERT_FALSE(key.empty());
  // Drops the local blob key; the pull restores it from our own pushed record without downloading
  // anything.
  ASSERT_TRUE(h.db->ClearBlob(img->Entry.ID));
  h.PullNow();
  EXPECT_EQ(h.Get(img->Entry.ID).BlobKey, key);
  EXPECT_EQ(h.All().size(), 1u);  // the ghost was not applied
  EXPECT_EQ(h.net->getBlobs, 0);
}

TEST(EnginePull, BlobRecordsApplyMetadataWithoutDownloading) {
  Harness h;
  auto png = MakePNG(7, 7);
  auto img = h.db->Upsert({.Kind = "image", .PNG = png});
  ASSERT_TRUE(img);
  h.StartAndSettle();
  const auto local = h.Get(img->Entry.ID);
  ASSERT_FALSE(local.UID.empty());

  auto metaRecord = [&](int64_t at, bool withMeta) {
    wire::payload m;
    m.Kind = "image";
    m.Pinned = true;
    m.Note = true;
    m.UseCount = 9;
    m.SourceApp = "Preview";
    m.CreatedAt = local.CreatedAt;
    m.UpdatedAt = at;
    Record r;
    r.ID = local.UID;
    r.UpdatedAt = at;
    r.DeviceID = "other";
    r.Nonce = local.BlobNonce;
    r.BlobKey = local.BlobKey;
    r.BlobSize = local.BlobSize;
    // Only with withMeta does the record carry packed metadata; without it only the blob reference
    // is present.
    if (withMeta) r.Ciphertext = *h.keys.SealPacked(wire::EncodePayload(m));
    return r;
  };
  // Without readable metadata and not newer: nothing to do.
  h.net->Append(metaRecord(local.UpdatedAt, false));
  h.PullNow();
  EXPECT_EQ(h.Get(img->Entry.ID), local);
  h.net->Append(metaRecord(local.UpdatedAt + 10, true));
  h.PullNow();
  auto after = h.Get(img->Entry.ID);
  EXPECT_TRUE(after.Pinned);
  EXPECT_TRUE(after.Note);
  EXPECT_EQ(after.UseCount, 9);
  EXPECT_EQ(after.SourceApp, "Preview");
  EXPECT_EQ(after.UpdatedAt, local.UpdatedAt + 10);
  EXPECT_EQ(h.net->getBlobs, 0);
  // Only the newer metadata record changed the store, so OnChanged fired once.
  EXPECT_EQ(h.changed.load(), 1);
}

TEST(EnginePull, DeletionsRespectLaterLocalChanges) {
  Harness h;
  int64_t keep = h.AddText("edited later");
  int64_t gone = h.AddText("deleted remotely");
  h.StartAndSettle();
  const auto k = h.Get(keep), g = h.Get(gone);
  Record del;
  del.Deleted = true;
  del.DeviceID = "other";
  del.ID = k.UID;
  // One millisecond older than the local entry's last change, so this deletion is ignored and the
  // entry stays.
  del.UpdatedAt = k.UpdatedAt - 1;
  h.net->Append(del);
  del.ID = g.UID;
  // One millisecond newer than the local entry, so this deletion removes it.
  del.UpdatedAt = g.UpdatedAt + 1;
  h.net->Append(del);
  h.PullNow();
  EXPECT_TRUE(h.db->Get(keep));
  EXPECT_FALSE(h.db->Get(gone));
  EXPECT_EQ(h.changed.load(), 1);
}

}  // namespace
}  // namespace corvane::testing
