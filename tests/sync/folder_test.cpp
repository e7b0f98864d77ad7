// The shared-folder transport on real temp directories: the transport
// contract, then the folder's own layout, newer-wins, change detection, blob
// keys, account file, Watch and hostile folder contents.
#include <atomic>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "sync/folder.h"
#include "sync/folder_fs.h"
#include "test_transport.h"
#include "testing.h"
#include "transport_contract.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using sync::FolderTransport;

// FolderRemote plugs the folder transport into the shared contract suite. Every client it hands
// out uses the same directory and the same fake clock, so each client sees the others' writes.
// Tick advances that clock by the same 5s that the transport reports as its Interval.
class FolderRemote : public ContractRemote {
 public:
  // The directory is made up front because the transport does not recreate a missing shared
  // folder.
  FolderRemote() { EXPECT_TRUE(base::MakeDirs(path_, 0755)); }
  std::unique_ptr<sync::Transport> NewClient() override { return sync::NewFolderTransport(path_, &clock_); }
  void Tick() override { clock_.Advance(5s); }

 private:
  TempDir dir_;
  // This relies on member order: dir_ is declared first, so the temp directory exists when this
  // initializer runs.
  std::string path_ = dir_ / "shared";
  base::FakeClock clock_;
};

INSTANTIATE_TEST_SUITE_P(Folder, TransportContract,
                         ::testing::Values(ContractCase{"folder", [] { return std::make_unique<FolderRemote>(); }}),
                         ContractCaseName);

// Each test gets a fresh shared directory and a fake clock. Every client from Client() points at
// that one directory, so two clients act like two machines sharing a folder.
struct FolderFixture : ::testing::Test {
  TempDir tmp;
  std::string dir = tmp / "shared";
  base::FakeClock clock;
  base::Context bg = base::Context::Background();

  void SetUp() override { ASSERT_TRUE(base::MakeDirs(dir, 0755)); }
  std::unique_ptr<FolderTransport> Client() { return sync::NewFolderTransport(dir, &clock); }
  // Ciphertext is filled with the low byte of at, so records that differ only in timestamp still
  // encode differently. For example, 2000 gives 208, 1000 gives 232 and 3000 gives 184.
  static Record Rec(char c, int64_t at, std::string device = "dev") {
    Record r;
    r.ID = Hex64(c);
    r.UpdatedAt = at;
    r.DeviceID = std::move(device);
    r.Nonce = Bytes(24, 1);
    r.Ciphertext = Bytes(20, static_cast<uint8_t>(at));
    return r;
  }
  std::string ItemPath(char c) { return dir + "/items/" + Hex64(c) + ".json"; }
  // The folder transport answers every pull in a single page with an empty cursor. Each call
  // therefore returns everything this client has not yet seen.
  std::vector<Record> PullOnce(FolderTransport& t) {
    auto r = t.Pull(bg, "");
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    EXPECT_EQ(r->Cursor, "");
    EXPECT_FALSE(r->More);
    return r->Records;
  }
  // Only the permission bits are kept, dropping the file-type bits, so results compare directly
  // with 0644 or 0755.
  static mode_t Mode(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
};

TEST_F(FolderFixture, LayoutOfAFirstPush) {
  auto t = Client();
  EXPECT_EQ(t->Name(), "folder");
  EXPECT_EQ(t->Interval(), 5s);
  EXPECT_EQ(*t->Limits(bg), (wire::Limits{209715200, true}));
  // A missing items directory counts as an empty folder.
  EXPECT_TRUE(PullOnce(*t).empty());  // no "items" yet: no records, no error
  ASSERT_TRUE(t->Push(bg, {Rec('a', 10)}));
  EXPECT_EQ(Mode(dir + "/items"), 0755u);
  EXPECT_EQ(Mode(ItemPath('a')), 0644u);
  // The item file holds exactly the wire encoding of the record and nothing more.
  EXPECT_EQ(ReadFileOrDie(ItemPath('a')), wire::EncodeRecord(Rec('a', 10)));
  auto key = t->PutBlob(bg, Bytes{9, 9});
  ASSERT_TRUE(key);
  // That is 24 characters plus ".bin", the same shape the key-validation test treats as well
  // formed.
  EXPECT_EQ(key->size(), 28u);
  EXPECT_TRUE(key->ends_with(".bin"));
  EXPECT_TRUE(sync::validBlobKey(*key));
  EXPECT_EQ(Mode(dir + "/blobs"), 0755u);
  EXPECT_EQ(Mode(dir + "/blobs/" + *key), 0644u);
  // Nothing left under a temporary name.
  EXPECT_EQ(::access((dir + "/items").c_str(), F_OK), 0);
  // Nothing should be left behind with the temporary suffix that tmpSuffix produces.
  for (const auto& sub : {"/items", "/blobs"}) {
    auto names = std::vector<std::string>{};
    for (auto& e : std::filesystem::directory_iterator(dir + sub)) names.push_back(e.path().filename());
    for (const auto& n : names) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
  }
}

// An item file is replaced only when the pushed UpdatedAt is strictly greater. An equal timestamp
// from another device keeps the existing file, and Push still reports success for a record it
// discards.
TEST_F(FolderFixture, NewerWinsPerIdentifier) {
  auto t = Client();
  ASSERT_TRUE(t->Push(bg, {Rec('a', 2000)}));
  const std::string original = ReadFileOrDie(ItemPath('a'));
  struct Case {
    int64_t at;
    bool replaces;
  } cases[] = {{1000, false}, {2000, false}, {3000, true}};
  // Traced: 1000 < 2000 keeps the file, 2000 == 2000 keeps it, and 3000 replaces it. Because the
  // ciphertext bytes differ, comparing against r's encoding tells which happened.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    Record r = Rec('a', c.at, "other");
    ASSERT_TRUE(t->Push(bg, {r}));
    EXPECT_EQ(ReadFileOrDie(ItemPath('a')) == wire::EncodeRecord(r), c.replaces);
    if (!c.replaces) {
      EXPECT_EQ(ReadFileOrDie(ItemPath('a')), original);
    }
  }
  // A file that does not decode is replaced.
  WriteFileOrDie(ItemPath('b'), "not json");
  ASSERT_TRUE(t->Push(bg, {Rec('b', 1)}));
  EXPECT_EQ(ReadFileOrDie(ItemPath('b')), wire::EncodeRecord(Rec('b', 1)));
}

// Change detection is kept per client. The writer does not get its own pushes back, while a fresh
// client, like a restart, starts with nothing seen.
TEST_F(FolderFixture, ChangeDetectionAndRestart) {
  auto writer = Client();
  ASSERT_TRUE(writer->Push(bg, {Rec('c', 30), Rec('a', 10), Rec('b', 20)}));
  EXPECT_TRUE(PullOnce(*writer).empty());  // our own writes are already seen

  auto reader = Client();  // a restart, or another machine
  auto got = PullOnce(*reader);
  ASSERT_EQ(got.size(), 3u);
  // Records come back ordered by UpdatedAt, not in the c, a, b order they were pushed.
  EXPECT_EQ(got[0].UpdatedAt, 10);
  EXPECT_EQ(got[1].UpdatedAt, 20);
  EXPECT_EQ(got[2].UpdatedAt, 30);
  EXPECT_TRUE(PullOnce(*reader).empty());
  // Only the item that changed is returned on the next pull.
  ASSERT_TRUE(writer->Push(bg, {Rec('b', 25)}));
  got = PullOnce(*reader);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Rec('b', 25));

  // A page handed back is offered again.
  reader->Redeliver(got);
  EXPECT_EQ(PullOnce(*reader).size(), 1u);
  EXPECT_TRUE(PullOnce(*reader).empty());
}

// Only well-formed item files are delivered. The files written below hold an empty id, a temporary
// suffix after ".json", a temporary suffix before ".json", a non-.json name, an undecodable
// timestamp, a directory, and a symlink to a file outside the folder.
TEST_F(FolderFixture, HostileAndHalfWrittenItemFilesAreSkipped) {
  auto t = Client();
  ASSERT_TRUE(t->Push(bg, {Rec('a', 1)}));
  auto reader = Client();
  const std::string items = dir + "/items/";
  WriteFileOrDie(items + Hex64('e') + ".json", R"({"id":"","updatedAt":5,"deleted":false,"deviceId":"x"})");
  WriteFileOrDie(items + Hex64('f') + ".json.tmp-093015.000123456", wire::EncodeRecord(Rec('f', 2)));
  WriteFileOrDie(items + Hex64('d') + ".tmp-093015.000123456.json", wire::EncodeRecord(Rec('d', 2)));
  WriteFileOrDie(items + "notes.txt", wire::EncodeRecord(Rec('9', 2)));
  WriteFileOrDie(items + Hex64('8') + ".json", R"({"id":")" + Hex64('8') + R"(","updatedAt":"soon"})");
  ASSERT_TRUE(base::MakeDirs(items + Hex64('7') + ".json", 0755));
  WriteFileOrDie(tmp / "outside.json", wire::EncodeRecord(Rec('6', 2)));
  ASSERT_EQ(::symlink((tmp / "outside.json").c_str(), (items + Hex64('6') + ".json").c_str()), 0);

  // Of everything in items, only the genuine 'a' record survives.
  auto got = PullOnce(*reader);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, Hex64('a'));
  // A broken file is looked at again once it changes.
  WriteFileOrDie(items + Hex64('8') + ".json", wire::EncodeRecord(Rec('8', 3)));
  got = PullOnce(*reader);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, Hex64('8'));

  // Records with identifiers that are not identifiers are never written.
  Record evil = Rec('a', 99);
  // The identifiers are a traversal, uppercase, empty, 129 characters, and one containing a slash.
  // Push still succeeds, but nothing is written outside items or under these names.
  for (const std::string& id : std::vector<std::string>{"../../evil", "ABCDEF", "", std::string(129, 'a'), "a/b"}) {
    evil.ID = id;
    EXPECT_TRUE(t->Push(bg, {evil}));
  }
  EXPECT_FALSE(base::PathExists(tmp / "evil.json"));
  EXPECT_FALSE(base::PathExists(items + "ABCDEF.json"));
  // The 'a' item still holds its UpdatedAt 1 version, so no bad identifier was redirected onto it.
  EXPECT_EQ(ReadFileOrDie(items + Hex64('a') + ".json"), wire::EncodeRecord(Rec('a', 1)));
}

TEST_F(FolderFixture, BlobKeysAreValidatedBeforeUse) {
  auto t = Client();
  auto key = t->PutBlob(bg, Bytes{1, 2, 3});
  ASSERT_TRUE(key);
  EXPECT_EQ(*t->GetBlob(bg, *key), (Bytes{1, 2, 3}));
  WriteFileOrDie(tmp / "secret.bin", "outside");
  const std::string hex24(24, 'a');
  // The bad keys are traversals, a path separator, uppercase, a wrong extension, 25 and 23 hex
  // characters, a leading slash, a leading dot and the empty string. Each gets the same error
  // before any file is read, so secret.bin is never reached.
  for (const std::string& bad : std::vector<std::string>{"../secret.bin", "../../etc/passwd", "a/" + hex24.substr(2) + ".bin",
                          std::string(24, 'A') + ".bin", hex24 + ".txt", hex24 + "a.bin", hex24.substr(1) + ".bin",
                          std::string("/") + hex24.substr(1) + ".bin", std::string(".") + hex24.substr(1) + ".bin", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(sync::validBlobKey(bad));
    auto r = t->GetBlob(bg, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "folder: invalid blob key");
  }
  // A well-formed key that names nothing: the file system's not-found error.
  auto missing = t->GetBlob(bg, hex24 + ".bin");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::Errc::NotFound));
}

// While an item's blob is missing, the item is delivered on every pull. Once the blob is back, it
// is delivered one more time and then counts as seen, so there are three deliveries in total.
TEST_F(FolderFixture, AnItemIsLookedAtAgainUntilItsBlobArrives) {
  auto writer = Client();
  auto key = writer->PutBlob(bg, Bytes{7});
  ASSERT_TRUE(key);
  Record r = Rec('a', 5);
  r.BlobKey = *key;
  r.BlobSize = 1;
  ASSERT_TRUE(writer->Push(bg, {r}));
  const std::string blob = dir + "/blobs/" + *key;
  ASSERT_EQ(::rename(blob.c_str(), (tmp / "held").c_str()), 0);
  auto reader = Client();
  EXPECT_EQ(PullOnce(*reader).size(), 1u);
  EXPECT_EQ(PullOnce(*reader).size(), 1u);
  ASSERT_EQ(::rename((tmp / "held").c_str(), blob.c_str()), 0);
  EXPECT_EQ(PullOnce(*reader).size(), 1u);
  EXPECT_TRUE(PullOnce(*reader).empty());
}

// Once the shared folder disappears, Push and PutBlob fail rather than recreate it. Pull treats
// the missing items directory as empty.
TEST_F(FolderFixture, AVanishedFolderIsNotRecreated) {
  auto t = Client();
  ASSERT_TRUE(t->Push(bg, {Rec('a', 1)}));
  ASSERT_EQ(::rename(dir.c_str(), (tmp / "gone").c_str()), 0);
  auto st = t->Push(bg, {Rec('b', 2)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "shared folder not found: " + dir);
  EXPECT_FALSE(t->PutBlob(bg, Bytes{1}));
  EXPECT_FALSE(base::PathExists(dir));
  EXPECT_TRUE(PullOnce(*t).empty());
  // "items" that cannot be listed for another reason fails the pull.
  ASSERT_TRUE(base::MakeDirs(dir, 0755));
  WriteFileOrDie(dir + "/items", "a file, not a directory");
  // Any listing failure other than absence fails the pull; here items is a regular file.
  EXPECT_FALSE(t->Pull(bg, ""));
}

TEST_F(FolderFixture, AccountFile) {
  sync::FolderAccount a;
  a.Salt = Bytes(16, 0xab);
  a.KDF = wire::DefaultKDF();
  a.KeyCheck = Bytes(63, 0x01);
  a.Created = 1700000000123;
  const std::string sub = tmp / "new/folder";
  // The nested path does not exist yet, so reading reports NotFound.
  auto missing = sync::ReadFolderAccount(sub);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::Errc::NotFound));

  // Writing the account creates the missing folder path along with its items subdirectory.
  ASSERT_TRUE(sync::WriteFolderAccount(sub, a));
  EXPECT_TRUE(base::PathExists(sub + "/items"));
  const std::string text = ReadFileOrDie(sub + "/account.json");
  // The file is pretty-printed with a two-space indent, in the order salt, kdf, keyCheck, created,
  // with binary fields in Base64.
  EXPECT_EQ(text, "{\n  \"salt\": \"" + base::Base64Encode(a.Salt) +
                      "\",\n  \"kdf\": {\n    \"alg\": \"argon2id\",\n    \"memory\": 65536,\n"
                      "    \"iterations\": 3,\n    \"parallelism\": 4\n  },\n  \"keyCheck\": \"" +
                      base::Base64Encode(a.KeyCheck) + "\",\n  \"created\": 1700000000123\n}");
  auto back = sync::ReadFolderAccount(sub);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, a);

  struct Bad {
    const char* json;
  } bads[] = {{R"({"salt":"***","kdf":{},"keyCheck":"","created":1})"},
              {R"({"salt":"","kdf":{"memory":"lots"},"keyCheck":"","created":1})"},
              {R"({"salt":"","kdf":{},"keyCheck":"","created":"yesterday"})"},
              {R"([1,2])"},
              {R"({"salt":)"}};
  for (const auto& b : bads) {
    SCOPED_TRACE(b.json);
    WriteFileOrDie(sub + "/account.json", b.json);
    EXPECT_FALSE(sync::ReadFolderAccount(sub));
  }
}

TEST_F(FolderFixture, TemporaryNamesCarryTheTimeOfDay) {
  // The suffix is ".tmp-", then the time of day as 24-hour HHMMSS, a dot and nine fractional
  // digits.
  EXPECT_TRUE(std::regex_match(sync::folderfs::tmpSuffix(), std::regex(R"(\.tmp-([01]\d|2[0-3])[0-5]\d[0-5]\d\.\d{9})")));
}

// Watch calls back once on its first look, then once for each poll that sees an item modified,
// added or removed. It returns Canceled when its context stops.
TEST_F(FolderFixture, WatchCallsOnFirstLookAndOnChanges) {
  auto t = Client();
  ASSERT_TRUE(t->Push(bg, {Rec('a', 1)}));
  auto [ctx, stop] = bg.WithCancel();
  std::atomic<int> calls{0};
  base::Status result;
  std::jthread th([&, ctx = ctx] { result = t->Watch(ctx, [&] { ++calls; }); });
  // Waiting for a clock waiter first ensures Watch is asleep on the fake clock before the advance;
  // otherwise the advance could be lost.
  auto tick = [&] {
    ASSERT_TRUE(Eventually([&] { return clock.Waiters() > 0; }));
    clock.Advance(5s);
  };
  tick();
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  tick();
  tick();
  // This gives a stray callback time to show up before asserting that none came.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls.load(), 1);  // nothing changed

  auto other = Client();
  ASSERT_TRUE(other->Push(bg, {Rec('a', 2)}));  // modified
  tick();
  ASSERT_TRUE(Eventually([&] { return calls.load() == 2; }));
  ASSERT_TRUE(other->Push(bg, {Rec('b', 2)}));  // added
  tick();
  ASSERT_TRUE(Eventually([&] { return calls.load() == 3; }));
  ASSERT_EQ(::unlink(ItemPath('b').c_str()), 0);  // removed
  tick();
  ASSERT_TRUE(Eventually([&] { return calls.load() == 4; }));

  // Cancelling ends Watch with a Canceled error and no extra callback.
  stop.request_stop();
  th.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::Errc::Canceled));
  EXPECT_EQ(calls.load(), 4);
}

}  // namespace
}  // namespace corvane::testing
