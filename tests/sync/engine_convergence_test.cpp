// Real convergence: separate data directories, each with its own store and
// engine, syncing through one temporary shared folder, using only public
// operations of the store, the engine and the folder transport.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "store/store.h"
#include "sync/engine.h"
#include "sync/folder.h"
#include "sync_machine.h"
#include "test_transport.h"
#include "testing.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

int CountFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// An installation syncing through the shared folder at folderPath.
struct Machine : SyncMachine {
  Machine(const std::string& folderPath, sync::Keys keys, std::string device)
      : SyncMachine([&](base::Clock* watch) { return sync::NewFolderTransport(folderPath, watch); }, std::move(keys),
                    std::move(device), folderPath, "") {}
};

TEST(EngineConvergence, TwoMachinesThroughOneFolder) {
  TempDir shared;
  const std::string folder = shared / "Corvane";
  ASSERT_TRUE(base::MakeDirs(folder, 0755));
  Machine a(folder, TestKeys(), "machine-a");
  Machine b(folder, TestKeys(), "machine-b");

  // A: a pinned text, a note, an image and a file list; B: one text.
  int64_t pinned = a.Add("text", "pinned on A");
  ASSERT_TRUE(a.db->SetPinned(pinned, true));
  int64_t note = a.Add("text", "a note from A");
  ASSERT_TRUE(a.db->SetNote(note, true));
  const auto png = MakePNG(32, 16, 0x40);
  int64_t image = a.Add("image", "", png);
  ASSERT_TRUE(base::MakeDirs(a.data / "docs", 0755));
  WriteFileOrDie(a.data / "docs/report.txt", "quarterly numbers");
  WriteFileOrDie(a.data / "docs/logo.bin", std::string("\x00\x01\x02", 3));
  int64_t files = a.Add("files", a.data / "docs/report.txt" + "\n" + a.data / "docs/logo.bin");
  ASSERT_TRUE(a.db->RequestSync(files));
  b.Add("text", "hello from B");

  a.Sync();
  b.Sync();
  a.Sync();
  ASSERT_EQ(a.Size(), 5u) << a.logs.All();
  ASSERT_EQ(b.Size(), 5u) << b.logs.All();
  EXPECT_TRUE(a.Find("text", "hello from B"));
  auto bp = b.Find("text", "pinned on A");
  ASSERT_TRUE(bp);
  EXPECT_TRUE(bp->Pinned);
  auto bn = b.Find("text", "a note from A");
  ASSERT_TRUE(bn);
  EXPECT_TRUE(bn->Note);
  auto bi = b.Find("image", "");
  ASSERT_TRUE(bi);
  EXPECT_EQ(*b.db->Image(bi->ID), png);
  EXPECT_EQ(bi->UID, a.db->Get(image)->UID);
  // The file list lands in B's files directory with the same contents.
  std::optional<store::Item> bf;
  auto bfiles = b.db->List({.Kind = "files"});
  ASSERT_TRUE(bfiles);
  for (const auto& it : *bfiles) bf = it;
  ASSERT_TRUE(bf);
  const std::string dir = b.data / ("files/" + sync::shortID(bf->UID));
  EXPECT_EQ(*b.db->Text(bf->ID), dir + "/report.txt\n" + dir + "/logo.bin");
  EXPECT_EQ(ReadFileOrDie(dir + "/report.txt"), "quarterly numbers");
  EXPECT_EQ(ReadFileOrDie(dir + "/logo.bin"), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(bf->UID, a.db->Get(files)->UID);
  EXPECT_EQ(*a.db->MetaGet("sync.folder.cursor"), "");
  EXPECT_TRUE(Eventually([&] { return a.eng->Status().Pending == 0; }));
  EXPECT_EQ(b.eng->Status().Folder, folder);

  // A metadata change of an image travels without a new blob.
  const int blobs = CountFiles(folder + "/blobs");
  b.clock.SetNowMs(std::max(a.clock.NowMs(), b.clock.NowMs()) + 1000);
  ASSERT_TRUE(b.db->SetPinned(bi->ID, true));
  b.eng->NotifyLocalChange();
  b.Sync();
  a.Sync();
  EXPECT_TRUE(a.db->Get(image)->Pinned);
  EXPECT_EQ(CountFiles(folder + "/blobs"), blobs);

  // Deletions both ways (each deletes after the other's last change).
  const int64_t later = std::max(a.clock.NowMs(), b.clock.NowMs()) + 1000;
  a.clock.SetNowMs(later);
  b.clock.SetNowMs(later);
  auto fromB = a.Find("text", "hello from B");
  ASSERT_TRUE(a.db->Delete(fromB->ID, ""));
  ASSERT_TRUE(b.db->Delete(bn->ID, ""));
  a.Sync();
  b.Sync();
  a.Sync();
  EXPECT_FALSE(a.Find("text", "hello from B"));
  EXPECT_FALSE(b.Find("text", "hello from B"));
  EXPECT_FALSE(a.Find("text", "a note from A"));
  EXPECT_FALSE(b.Find("text", "a note from A"));
  EXPECT_EQ(a.Size(), 3u);
  EXPECT_EQ(b.Size(), 3u);
  EXPECT_TRUE(a.db->Tombstones(-1)->empty());
  EXPECT_TRUE(b.db->Tombstones(-1)->empty());

  // A third machine whose passphrase differs: its records are skipped, and
  // records written after them still arrive.
  Machine c(folder, TestKeys(9), "machine-c");
  c.Add("text", "secret of C");
  c.Sync();
  EXPECT_EQ(c.Size(), 1u);
  EXPECT_GE(c.logs.Count("cannot decrypt item; wrong passphrase or corrupt record"), 3);
  b.Add("text", "after C");
  b.Sync();
  a.Sync();
  EXPECT_FALSE(a.Find("text", "secret of C"));
  EXPECT_TRUE(a.Find("text", "after C"));
  EXPECT_EQ(a.logs.Count("cannot decrypt item; wrong passphrase or corrupt record"), 1);
  EXPECT_EQ(a.rec.LastEnd().Error, "");
}

TEST(EngineConvergence, FolderFaultsLoseNothing) {
  TempDir shared;
  const std::string folder = shared / "Corvane";
  ASSERT_TRUE(base::MakeDirs(folder, 0755));
  Machine a(folder, TestKeys(), "machine-a");
  Machine b(folder, TestKeys(), "machine-b");

  // The folder vanishes (an unmounted share): pushing fails and nothing is
  // recreated in its place; the entry stays pending.
  ASSERT_EQ(::rename(folder.c_str(), (shared / "away").c_str()), 0);
  a.Add("text", "written while away");
  a.Sync();
  EXPECT_EQ(a.rec.LastEnd().Error, "shared folder not found: " + folder);
  EXPECT_FALSE(base::PathExists(folder));
  EXPECT_TRUE(Eventually([&] { return a.eng->Status().Pending == 1; }));
  ASSERT_EQ(::rename((shared / "away").c_str(), folder.c_str()), 0);
  a.Sync();
  EXPECT_EQ(a.rec.LastEnd().Error, "");
  b.Sync();
  EXPECT_TRUE(b.Find("text", "written while away"));

  // An item arrives before its blob (the outside tool copies file by file):
  // it is looked at again and applied once the blob is there.
  const auto png = MakePNG(9, 9, 0x20);
  a.Add("image", "", png);
  a.Sync();
  const std::string key = [&] {
    auto list = a.db->List({.Kind = "image"});
    return (*list)[0].BlobKey;
  }();
  ASSERT_FALSE(key.empty());
  const std::string blob = folder + "/blobs/" + key;
  ASSERT_EQ(::rename(blob.c_str(), (shared / "held-back").c_str()), 0);
  b.Sync();
  EXPECT_FALSE(b.Find("image", ""));
  EXPECT_EQ(b.logs.Count("download blob"), 1);
  ASSERT_EQ(::rename((shared / "held-back").c_str(), blob.c_str()), 0);
  b.Sync();
  auto got = b.Find("image", "");
  ASSERT_TRUE(got) << b.logs.All();
  EXPECT_EQ(*b.db->Image(got->ID), png);

  // Another machine's half-written item file is never read.
  WriteFileOrDie(folder + "/items/" + std::string(64, 'a') + ".json.tmp-093015.000123456", "{\"id\":");
  WriteFileOrDie(folder + "/items/" + std::string(64, 'b') + ".tmp-093015.000123456.json", "{\"id\":");
  b.Sync();
  EXPECT_EQ(b.rec.LastEnd().Error, "");
  EXPECT_EQ(b.Size(), 2u);
}

}  // namespace
}  // namespace corvane::testing
