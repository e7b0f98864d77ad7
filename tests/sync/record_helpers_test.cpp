/*
 * These tests cover the sync record helpers. readFiles turns a newline-separated list of paths
 * into named file contents with a manifest, under an optional total-size limit. They also pin down
 * the human size formatting used in its messages, the identifier rules of validID and shortID, how
 * API errors keep their status and code through wrapping, and the fact that remoteMeta drops item
 * content while keeping metadata.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "store/store.h"
#include "sync/crypto.h"
#include "sync/transport.h"
#include "testing.h"

namespace corvane::sync {
namespace {

// Surrounding whitespace, blank lines and "\r\n" endings are ignored. Order is kept, each file is
// named by its base name, and the symlink is listed under its own name.
TEST(ReadFilesTest, ReadsListedFilesInOrder) {
  testing::TempDir dir;
  testing::WriteFileOrDie(dir / "b.txt", "bee");
  testing::WriteFileOrDie(dir / "a.bin", std::string("\0\1\2", 3));
  ASSERT_EQ(::symlink((dir / "a.bin").c_str(), (dir / "link").c_str()), 0);

  std::string text = "\n  " + (dir / "b.txt") + "  \n\n\t" + (dir / "a.bin") + "\r\n" + (dir / "link") + "\n\n";
  auto r = readFiles(text, 0);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Files.size(), 3u);
  EXPECT_EQ(r->Files[0].Name, "b.txt");
  EXPECT_EQ(base::AsString(r->Files[0].Data), "bee");
  EXPECT_EQ(r->Files[1].Name, "a.bin");
  EXPECT_EQ(r->Files[1].Data, (base::Bytes{0, 1, 2}));
  EXPECT_EQ(r->Files[2].Name, "link");
  EXPECT_EQ(r->Manifest, manifestOf(r->Files));

  // A limit equal to the total passes.
  EXPECT_TRUE(readFiles(text, 9));
}

TEST(ReadFilesTest, Refusals) {
  testing::TempDir dir;
  // Each file is 614400 bytes, so two together exceed the 1048576-byte limit.
  const std::string big(600 * 1024, 'x');
  testing::WriteFileOrDie(dir / "one", big);
  testing::WriteFileOrDie(dir / "two", big);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);

  struct Case {
    const char* name;
    std::string text;
    int64_t limit;
    std::string want;
  } cases[] = {
      {"blank lines", " \n\n \t \n", 0, "no files to sync"},
      {"empty", "", 0, "no files to sync"},
      {"folder", dir / "sub", 0, "folders are not synced, only files"},
      {"gone", dir / "gone.txt", 0, "file no longer exists: gone.txt"},
      {"fifo", dir / "pipe", 0, "not a regular file: pipe"},
      {"over limit", (dir / "one") + "\n" + (dir / "two"), 1048576, "files are larger than the 1 MB sync limit"},
      {"one over limit", dir / "one", 600 * 1024 - 1, "files are larger than the 599 KB sync limit"},
      // The limit is checked before the following entries are even looked at.
      {"limit before later entries", (dir / "one") + "\n" + (dir / "two") + "\n" + (dir / "gone"), 1048576,
       "files are larger than the 1 MB sync limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readFiles(c.text, c.limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(HelpersTest, HumanValidIdShort) {
  struct {
    int64_t n;
    const char* want;
  } sizes[] = {{0, "0 B"},        {1023, "1023 B"},       {1024, "1 KB"},
               {1048575, "1023 KB"}, {1048576, "1 MB"}, {209715200, "200 MB"}};
  for (const auto& s : sizes) EXPECT_EQ(human(s.n), s.want) << s.n;

  struct {
    std::string id;
    bool ok;
  } ids[] = {{"", false},
             {"0", true},
             {std::string(64, 'a'), true},
             {std::string(128, 'f'), true},
             {std::string(129, 'f'), false},
             {"ABCDEF", false},
             {"abcdeg", false},
             {"../x", false},
             {"ab cd", false},
             {std::string("ab\0cd", 5), false}};
  for (const auto& c : ids) EXPECT_EQ(validID(c.id), c.ok) << c.id;

  EXPECT_EQ(shortID("0123456789"), "0123456789");
  // A 10-character ID comes back whole, while a 65-character ID is cut to its first 16 characters.
  EXPECT_EQ(shortID(std::string(64, 'a') + "b"), std::string(16, 'a'));
  EXPECT_EQ(shortID(""), "");
}

TEST(HelpersTest, APIErrorSurvivesWrapping) {
  // Wrap adds the "push: " prefix, yet As still finds the APIError inside with all three fields
  // intact.
  base::Error e = base::Error::Wrap("push", MakeAPIError(409, "bad_blob", "blob does not exist"));
  EXPECT_EQ(e.Text(), "push: blob does not exist");
  const APIError* a = e.As<APIError>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Status, 409);
  EXPECT_EQ(a->Code, "bad_blob");
  EXPECT_EQ(a->Msg, "blob does not exist");

  // With no code or message, the text falls back to the HTTP status, and a 502 maps to
  // Unavailable.
  base::Error bare = MakeAPIError(502, "", "");
  EXPECT_EQ(bare.Text(), "server returned 502");
  EXPECT_TRUE(bare.Is(base::Errc::Unavailable));
  EXPECT_EQ(base::Error("other").As<APIError>(), nullptr);
}

TEST(HelpersTest, RemoteMetaCopiesMetadataOnly) {
  // The payload carries content in Text and PNG, and both must come out empty in the RemoteItem.
  payload p{.Kind = "image", .Text = "t", .PNG = {1, 2}, .SourceApp = "Preview", .Pinned = true, .Note = true,
            .CreatedAt = 10, .UpdatedAt = 20, .UseCount = 7};
  store::RemoteItem r = remoteMeta("abcd", p);
  EXPECT_EQ(r.UID, "abcd");
  EXPECT_EQ(r.Kind, "image");
  EXPECT_EQ(r.SourceApp, "Preview");
  EXPECT_TRUE(r.Pinned);
  EXPECT_TRUE(r.Note);
  EXPECT_EQ(r.CreatedAt, 10);
  EXPECT_EQ(r.UpdatedAt, 20);
  EXPECT_EQ(r.UseCount, 7);
  EXPECT_TRUE(r.Text.empty());
  EXPECT_TRUE(r.PNG.empty());
}

}  // namespace
}  // namespace corvane::sync
