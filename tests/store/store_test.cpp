/*
 * Tests the clipboard history store end to end: the pure content helpers, thumbnail sizing,
 * capture and listing, opening and migrating files, editing, sync bookkeeping, batched remote
 * pages and concurrent use. The StoreTest fixture opens a fresh store in a temporary directory on
 * a FakeClock, and Add advances that clock one second before each capture, so entries get strictly
 * increasing update times that the ordering checks rely on. RawDb opens a second connection to the
 * same file to plant old schemas, triggers and write locks. StoreTestAccess reaches the store's
 * own sqlite connection where a fault must be injected on that connection itself.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <spng.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/strings.h"
#include "store/store.h"
#include "store/store_impl.h"
#include "raw_db.h"
#include "testing.h"

namespace corvane::store {
namespace {

using base::Errc;
using testing::TempDir;
}  // namespace

// Placed outside the anonymous namespace, so it is the externally linked name
// corvane::store::StoreTestAccess; it hands out the store's Impl so a test can take its raw
// connection.
struct StoreTestAccess {
  static Store::Impl& Impl(Store& s) { return *s.impl_; }
};

namespace {

// ---- helpers ----

Bytes EncodePng(uint32_t w, uint32_t h) {
  // Four bytes per pixel; the cast to size_t comes before the multiply so a large w × h cannot
  // wrap in 32 bits. For 1920 × 1080 that is 8,294,400 bytes.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  // i * 7 truncated to a byte gives a varying pattern, so the encoded image is not one flat
  // colour.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7);
  auto png = encodePNG(px, w, h);
  EXPECT_TRUE(png) << png.error().Text();
  // On failure the failure is already recorded, and an empty buffer lets the calling test go on
  // and fail at its own check.
  return png ? std::move(*png) : Bytes{};
}

// Reads only the IHDR through libspng, so the size is known without decoding any pixel data.
std::pair<uint32_t, uint32_t> PngSize(const Bytes& png) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  // If the header cannot be read, ihdr stays zero-initialised and the pair returned is {0, 0},
  // which fails the caller's comparison.
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  spng_ctx_free(ctx);
  return {ihdr.width, ihdr.height};
}

// Bitwise CRC-32 (reflected form, as PNG chunks use), enough to make hand-built chunks pass a
// decoder's checksum test.
uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // xored in only for odd values, with no branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  // The register starts at all ones and is inverted at the end, as the CRC-32 definition requires.
  return ~c;
}

// A PNG signature and an IHDR declaring w × h, followed by IEND: no pixel data.
Bytes PngHeaderOnly(uint32_t w, uint32_t h) {
  // The eight-byte PNG file signature.
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Appends v most significant byte first, the byte order PNG uses for lengths, dimensions and
  // checksums.
  auto be32 = [&](Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  };
  // Each chunk is a length, then the four-letter type and data, then a CRC computed over type and
  // data only, never over the length.
  auto chunk = [&](const char* type, const Bytes& data) {
    be32(out, static_cast<uint32_t>(data.size()));
    // The body is built separately so the CRC below can be computed over exactly type plus data.
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, Crc32(body.data(), body.size()));
  };
  Bytes ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  // Bit depth 8, colour type 6 (RGBA), then zero compression, filter and interlace methods: a
  // well-formed header for the declared size.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk("IHDR", ihdr);
  // No IDAT chunk follows, so only a check made on the declared size can reject the file before
  // any decoding.
  chunk("IEND", {});
  return out;
}

// Each test gets its own temporary directory, fake clock and open store.
class StoreTest : public ::testing::Test {
 protected:
  // Opening in SetUp means every test body starts with a usable store on an empty file.
  void SetUp() override { Reopen(); }
  void Reopen() {
    // The previous store is released first so its connection is closed before the same file is
    // opened again.
    store.reset();
    // The store reads every timestamp from the fake clock, so tests control creation and update
    // times exactly.
    auto s = Store::Open(dir / "history.db", {.clock = &clock});
    // A failed assertion here returns from Reopen only; gtest still marks the test failed.
    ASSERT_TRUE(s) << s.error().Text();
    store = std::move(*s);
  }
  // Advancing by a second before each capture guarantees the new entry's update time is strictly
  // later than every earlier one.
  Item Add(std::string text, std::string kind = "text", std::string app = "") {
    clock.Advance(base::Millis(1000));
    auto r = store->Upsert({.Kind = kind, .Text = std::move(text), .SourceApp = std::move(app)});
    EXPECT_TRUE(r) << r.error().Text();
    // A default Item on failure keeps the caller running; the failure is already reported.
    return r ? r->Entry : Item{};
  }
  // Re-reads the row, since earlier Item copies do not see later edits.
  Item Fresh(int64_t id) {
    auto r = store->Get(id);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Item{};
  }
  // Collects previews in list order, which is what most ordering and search checks compare.
  std::vector<std::string> Previews(const Filter& f) {
    auto l = store->List(f);
    EXPECT_TRUE(l) << l.error().Text();
    std::vector<std::string> out;
    if (l)
      for (auto& i : *l) out.push_back(i.Preview);
    return out;
  }

  // Members are destroyed in reverse order, so the store goes first, then the clock it points at,
  // then the directory holding its file.
  TempDir dir;
  // The fake clock counts milliseconds and starts at a fixed epoch value so runs are repeatable.
  base::FakeClock clock{1'700'000'000'000};
  std::unique_ptr<Store> store;
};

// ---- pure helpers ----

TEST(Content, NormalizeText) {
  // CR LF and lone CR both become LF and nothing else changes: in "a\r\r\nb\r" the lone CR and the
  // CR LF give two newlines and the final CR one more, while surrounding spaces survive.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""}, {"a\nb", "a\nb"}, {"a\r\nb", "a\nb"}, {"a\rb", "a\nb"}, {"a\r\r\nb\r", "a\n\nb\n"}, {"  x\r\n ", "  x\n "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeText(c.in), c.want);
  }
}

// The hash covers kind, a NUL byte, then text, so the same characters under another kind hash
// differently.
TEST(Content, HashOfSeparatesKindAndText) {
  // sha256("text\0hello")
  EXPECT_EQ(hashOf("text", "hello", {}).hex, "306f89347195cc05509ddca47462e259aac6fd01943d2557004ea6f26370cd58")
      << "reference value computed with: printf 'text\\0hello' | sha256sum";
}

// Previews collapse whitespace runs to single spaces, trim both ends and keep at most 240 code
// points, adding an ellipsis when anything was cut.
TEST(Content, MakePreview) {
  // s240 fits exactly; s241 is one character over and must be cut.
  std::string s240(240, 'x'), s241 = s240 + "y";
  std::string cyr;  // 241 two-byte code points
  for (int i = 0; i < 241; ++i) cyr += "\u0436";
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"empty", "", ""},
      {"collapse", "  a\n\tb  ", "a b"},
      {"unicode spaces", "a\u00a0\u2003b\u3000", "a b"},
      {"240 kept", s240, s240},
      {"241 cut", s241, s240 + "\u2026"},
      {"240 plus trailing space", s240 + "   ", s240},
      {"space is the 241st", s240 + " z", s240 + "\u2026"},
      {"239 then space then more", std::string(239, 'x') + "  zz", std::string(239, 'x') + " \u2026"},
      {"code points not bytes", cyr, cyr.substr(0, 480) + "\u2026"},
      {"invalid bytes count as one", std::string(241, '\xff'), std::string(240, '\xff') + "\u2026"},
  };
  // In "239 then space then more", 239 x's plus the collapsed space make 240, so the space stays
  // and the ellipsis follows it; trailing spaces are trimmed before counting, so "240 plus
  // trailing space" is not cut.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(makePreview(c.in), c.want);
  }
}

// Backslash, percent and underscore each gain a backslash prefix and nothing else changes, so
// "\\%_" becomes six characters, three escapes followed by the original three.
TEST(Content, EscapeLike) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"}, {"50%", "50\\%"}, {"a_b", "a\\_b"}, {"c:\\dir", "c:\\\\dir"}, {"\\%_", "\\\\\\%\\_"}, {"%%%", "\\%\\%\\%"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeLike(c.in), c.want);
  }
}

// A files entry holds newline-separated paths; more than one path gives a count prefix and a
// comma-joined list.
TEST(Content, FilesPreview) {
  std::string longPath = "/home/u/" + std::string(400, 'p');
  auto one = deriveFields("files", longPath, {});
  ASSERT_TRUE(one);
  // A single path is kept whole even though its 408 characters pass the 240 limit for text
  // previews.
  EXPECT_EQ(one->preview, longPath);  // one path is never shortened
  EXPECT_EQ(one->lines, 1);
  auto three = deriveFields("files", "/a\n/b c\n/d\n", {});
  ASSERT_TRUE(three);
  // The trailing newline adds no fourth entry to the count or the list.
  EXPECT_EQ(three->preview, "3 files: /a, /b c, /d");
  EXPECT_EQ(three->lines, 3);
  // Size is the byte length of the input: 2 + 1 + 4 + 1 + 2 + 1 = 11.
  EXPECT_EQ(three->size, 11);
}

// ---- thumbnails ----

TEST(Thumb, Sizes) {
  // The longer side is scaled to 320 and the other keeps the aspect ratio, with no upscaling: 1920
  // × 1080 becomes 320 × 180, 321 × 640 gives 160.5 for the width which comes out as 160, and 1 ×
  // 1000 keeps its one-pixel side.
  struct Case {
    uint32_t w, h, tw, th;
  } cases[] = {
      {1920, 1080, 320, 180}, {1, 1000, 1, 320}, {1000, 1, 320, 1}, {100, 50, 100, 50}, {500, 500, 320, 320}, {321, 640, 160, 320},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    auto t = makeThumb(EncodePng(c.w, c.h));
    ASSERT_TRUE(t) << t.error().Text();
    // width and height report the source image's size, not the thumbnail's.
    EXPECT_EQ(t->width, c.w);
    EXPECT_EQ(t->height, c.h);
    EXPECT_EQ(PngSize(t->png), std::make_pair(c.tw, c.th));
  }
}

TEST_F(StoreTest, ImageCaptureAndBadImages) {
  Bytes png = EncodePng(1920, 1080);
  auto r = store->Upsert({.Kind = "image", .PNG = png, .SourceApp = "Paint"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->New);
  // The preview for an image is built from its dimensions with a multiplication sign between them.
  EXPECT_EQ(r->Entry.Preview, "Image 1920\u00d71080");
  EXPECT_EQ(r->Entry.Width, 1920);
  EXPECT_EQ(r->Entry.Height, 1080);
  // Images count no lines, and Size is the byte length of the PNG as given.
  EXPECT_EQ(r->Entry.Lines, 0);
  EXPECT_EQ(r->Entry.Size, static_cast<int64_t>(png.size()));
  auto thumb = store->Thumb(r->Entry.ID);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(PngSize(*thumb), std::make_pair(320u, 180u));
  auto img = store->Image(r->Entry.ID);
  ASSERT_TRUE(img);
  EXPECT_EQ(*img, png);
  // Text of an image entry is an empty string rather than an error.
  EXPECT_EQ(*store->Text(r->Entry.ID), "");

  // The same bytes again match the stored entry: no new row, one more use, and the empty source
  // app leaves "Paint" in place.
  auto again = store->Upsert({.Kind = "image", .PNG = png});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->New);
  EXPECT_EQ(again->Entry.UseCount, 1);
  EXPECT_EQ(again->Entry.SourceApp, "Paint");

  // Every bad input must fail with an error starting "thumbnail: "; only the header-only image has
  // its exact text checked, since it is refused by its declared size.
  struct Bad {
    std::string name;
    Bytes bytes;
    std::string text;
  } bad[] = {
      {"not a png", Bytes{'h', 'e', 'l', 'l', 'o'}, ""},
      {"empty", Bytes{}, ""},
      {"truncated", Bytes(png.begin(), png.begin() + static_cast<long>(png.size() / 2)), ""},
      {"huge header", PngHeaderOnly(20000, 20000), "thumbnail: image too large"},
  };
  for (auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto e = store->Upsert({.Kind = "image", .PNG = b.bytes});
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Text().starts_with("thumbnail: ")) << e.error().Text();
    if (!b.text.empty()) {
      EXPECT_EQ(e.error().Text(), b.text);
    }
  }
  // Failed captures add no row: only the first image remains.
  EXPECT_EQ(*store->Count(), 1);  // nothing stored for the bad ones
}

// ---- capture, list, prune ----

TEST_F(StoreTest, UpsertMergesLineEndingsAndCountsUses) {
  // A fresh capture has no uses, is unpinned, is dirty and has no sync identifier; the CR LF text
  // counts two lines.
  Item a = Add("line one\r\nline two", "text", "Editor");
  EXPECT_EQ(a.UseCount, 0);
  EXPECT_FALSE(a.Pinned);
  EXPECT_TRUE(a.Dirty);
  EXPECT_EQ(a.UID, "");
  EXPECT_EQ(a.Lines, 2);
  EXPECT_EQ(a.CreatedAt, a.UpdatedAt);
  clock.Advance(base::Millis(5));
  // The LF form of the same text matches the CR LF capture, since both are normalised before
  // hashing; the 5 ms step makes the newer update time visible.
  auto b = store->Upsert({.Kind = "text", .Text = "line one\nline two", .SourceApp = ""});
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->New);
  EXPECT_EQ(b->Entry.ID, a.ID);
  EXPECT_EQ(b->Entry.UseCount, 1);
  EXPECT_GT(b->Entry.UpdatedAt, a.UpdatedAt);
  EXPECT_EQ(b->Entry.SourceApp, "Editor");  // empty source keeps the old one
  EXPECT_EQ(*store->Text(a.ID), "line one\nline two");
  auto c = store->Upsert({.Kind = "text", .Text = "line one\nline two", .SourceApp = "Term"});
  EXPECT_EQ(c->Entry.SourceApp, "Term");
  // KeepSource leaves the stored source app even when a non-empty one is given.
  auto d = store->Upsert({.Kind = "text", .Text = "line one\nline two", .SourceApp = "Other", .KeepSource = true});
  EXPECT_EQ(d->Entry.SourceApp, "Term");
  EXPECT_EQ(*store->Count(), 1);

  // Same characters as "files" are another entry, recorded clean and kept clean.
  Item f = Add("line one\nline two", "files");
  EXPECT_NE(f.ID, a.ID);
  EXPECT_FALSE(f.Dirty);
  EXPECT_EQ(f.Preview, "2 files: line one, line two");
  Add("line one\nline two", "files");
  EXPECT_FALSE(Fresh(f.ID).Dirty);
  EXPECT_EQ(Fresh(f.ID).UseCount, 1);
}

// A 50 MiB text with a newline every 1000 bytes checks that size, preview and deduplication hold
// for very large input.
TEST_F(StoreTest, HugeText) {
  std::string big(50 << 20, 'a');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  auto r = store->Upsert({.Kind = "text", .Text = big});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Entry.Size, static_cast<int64_t>(big.size()));
  // 240 kept code points plus the ellipsis make 241.
  EXPECT_EQ(base::RuneCount(r->Entry.Preview), 241u);
  auto again = store->Upsert({.Kind = "text", .Text = big});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->New);
  EXPECT_EQ(store->Text(r->Entry.ID)->size(), big.size());
}

TEST_F(StoreTest, ListOrderLimitsAndSearch) {
  // The two upserts below skip Add, so both get the same update time t and only id can order them.
  clock.Advance(base::Millis(1));
  const int64_t t = clock.NowMs();
  // Equal update times are ordered by id, higher first.
  auto a = store->Upsert({.Kind = "text", .Text = "same time a"});
  auto b = store->Upsert({.Kind = "text", .Text = "same time b"});
  ASSERT_EQ(a->Entry.UpdatedAt, t);
  ASSERT_EQ(b->Entry.UpdatedAt, t);
  Add("rate 50% off");
  Add("rate 500 off");
  Add("snake_case");
  Add("snakeXcase");
  Add("back\\slash");
  Add("image-ish", "text", "50% App");
  Item pinned = Add("oldest but pinned");
  // Pinning stamps the current time, so moving the clock back 100 seconds makes the pinned entry
  // the oldest by time; it still lists first because pinned entries sort ahead.
  clock.SetNowMs(t - 100000);
  ASSERT_TRUE(store->SetPinned(pinned.ID, true));

  // After the pinned entry, newest update time first; the two same-time entries are ordered by id,
  // higher first.
  EXPECT_EQ(Previews({}), (std::vector<std::string>{"oldest but pinned", "image-ish", "back\\slash", "snakeXcase",
                                                    "snake_case", "rate 500 off", "rate 50% off", "same time b",
                                                    "same time a"}));
  // The query is taken literally, so % matches only a percent sign; the source app "50% App" is
  // searched as well as the text.
  EXPECT_EQ(Previews({.Query = "50%"}), (std::vector<std::string>{"image-ish", "rate 50% off"}));
  // Surrounding spaces are trimmed from the query and the underscore is literal, so "snakeXcase"
  // does not match.
  EXPECT_EQ(Previews({.Query = " snake_ "}), (std::vector<std::string>{"snake_case"}));
  EXPECT_EQ(Previews({.Query = "\\"}), (std::vector<std::string>{"back\\slash"}));
  // Matching ignores letter case.
  EXPECT_EQ(Previews({.Query = "RATE 500"}), (std::vector<std::string>{"rate 500 off"}));
  // A query made only of escaped wildcard characters matches nothing here, since no entry contains
  // them in that order.
  EXPECT_EQ(Previews({.Query = "%_\\"}), (std::vector<std::string>{}));
  EXPECT_EQ(Previews({.Pinned = true}), (std::vector<std::string>{"oldest but pinned"}));
  // Offset 1 skips the pinned entry, then two entries follow in list order.
  EXPECT_EQ(Previews({.Limit = 2, .Offset = 1}), (std::vector<std::string>{"image-ish", "back\\slash"}));
  EXPECT_EQ(Previews({.Kind = "files"}), (std::vector<std::string>{}));

  for (int i = 0; i < 250; ++i) Add("bulk " + std::to_string(i));
  // Zero, negative and over-1000 limits all fall back to 200 rows.
  for (int64_t limit : {0, 1001, -5}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(store->List({.Limit = limit})->size(), 200u);
  }
  // A limit of exactly 1000 is honoured: 9 earlier entries plus 250 bulk ones give 259.
  EXPECT_EQ(store->List({.Limit = 1000})->size(), 259u);
}

TEST_F(StoreTest, NotesFilterAndJson) {
  Item n = Add("a note");
  Add("not a note");
  ASSERT_TRUE(store->SetNote(n.ID, true));
  EXPECT_EQ(Previews({.Note = true}), (std::vector<std::string>{"a note"}));
  // Both the set of JSON keys and their order are checked.
  auto j = ToJson(Fresh(n.ID));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "preview", "size", "width", "height", "lines", "sourceApp",
                                            "pinned", "note", "useCount", "createdAt", "updatedAt", "dirty",
                                            "syncSkip", "syncRequested"}));
  EXPECT_EQ(j["note"], true);
}

// Prune(n) keeps the n newest entries that are neither pinned nor notes and never touches those
// two kinds.
TEST_F(StoreTest, PruneKeepsPinnedAndNotes) {
  std::vector<Item> others;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->SetPinned(Add("pinned " + std::to_string(i)).ID, true));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(store->SetNote(Add("note " + std::to_string(i)).ID, true));
  for (int i = 0; i < 10; ++i) others.push_back(Add("other " + std::to_string(i)));
  // Zero and negative counts remove nothing.
  EXPECT_EQ(*store->Prune(0), 0);
  EXPECT_EQ(*store->Prune(-3), 0);
  // Of the ten plain entries the five oldest go, leaving 3 pinned + 2 notes + 5 plain = 10 rows.
  EXPECT_EQ(*store->Prune(5), 5);
  EXPECT_EQ(*store->Count(), 10);
  // The survivors are the five newest, indexes 5 to 9.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(store->Get(others[i].ID).has_value(), i >= 5) << i;
  EXPECT_EQ(*store->Prune(5), 0);
  EXPECT_EQ(*store->Prune(100), 0);
  // DirtyCount covers rows and tombstones; here ten dirty rows and no tombstone, since pruning
  // records none.
  EXPECT_EQ(*store->DirtyCount(), 10);  // pruning writes no tombstones
  EXPECT_TRUE(store->Tombstones(-1)->empty());
}

TEST_F(StoreTest, GetMissingIsNoRows) {
  auto r = store->Get(999);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Errc::NoRows));
  // Every lookup by a missing id, identifier or hash reports NoRows rather than an empty value.
  for (auto e : {store->Text(999).error(), store->Image(999).error(), store->Thumb(999).error(),
                 store->ByUID("nope").error(), store->ByHash(ContentHash{"00"}).error()}) {
    EXPECT_TRUE(e.Is(Errc::NoRows)) << e.Text();
  }
  Item t = Add("text entry");
  // A text entry has no image or thumbnail, so those lookups also report NoRows.
  EXPECT_TRUE(store->Image(t.ID).error().Is(Errc::NoRows));
  EXPECT_TRUE(store->Thumb(t.ID).error().Is(Errc::NoRows));
}

// Checks that every query shape the store builds is served by indexes without a temporary sort
// structure.
TEST_F(StoreTest, QueryPlansUseNoTemporaryBTree) {
  for (int i = 0; i < 50; ++i) Add("row " + std::to_string(i), i % 3 ? "text" : "files");
  // The store is closed before the raw connection asks for plans.
  store.reset();
  RawDb raw(dir / "history.db");
  // The four low bits of mask select each of listSql's four switches, covering all 16
  // combinations.
  for (int mask = 0; mask < 16; ++mask) {
    std::string q = listSql(mask & 1, mask & 2, mask & 4, mask & 8);
    SCOPED_TRACE(q);
    // RawDb::Column keeps the last column of each plan row, the detail text that names any TEMP
    // B-TREE.
    for (auto& line : raw.Column("EXPLAIN QUERY PLAN " + q)) EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << line;
  }
  for (auto& line : raw.Column("EXPLAIN QUERY PLAN " + dirtySql())) {
    EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << line;
  }
  SCOPED_TRACE(kPruneSql);
  for (auto& line : raw.Column(std::string("EXPLAIN QUERY PLAN ") + kPruneSql)) {
    EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << line;
    // The only unconditioned count is the whole-table count; every other part searches an index.
    if (line.find("SCAN") != std::string::npos) {
      EXPECT_NE(line.find("COVERING INDEX"), std::string::npos) << line;
    }
  }
}

// ---- opening and migration ----

TEST_F(StoreTest, FileIsPrivateAndSettingsApplied) {
  struct stat st {};
  ASSERT_EQ(::stat((dir / "history.db").c_str(), &st), 0);
  // The file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RawDb raw(dir / "history.db");
  // The store leaves the file in WAL journal mode, which a later connection reads back.
  EXPECT_EQ(raw.One("PRAGMA journal_mode"), "wal");
  // Reopening is idempotent and keeps the rows.
  Add("keep me");
  // Opening the same file twice more must neither fail nor lose the row added before.
  Reopen();
  Reopen();
  EXPECT_EQ(*store->Count(), 1);
}

// Builds a file in an older layout with CR LF duplicates and checks what opening does to it.
TEST(Open, OldSchemaIsMigratedAndLineEndingsMerged) {
  TempDir dir;
  {
    RawDb raw(dir / "history.db");
    // This layout has none of the sync columns (uid, dirty, note, sync fields, blob fields) that
    // opening must add.
    raw.Exec(R"sql(
      CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, hash TEXT NOT NULL UNIQUE,
        text TEXT NOT NULL DEFAULT '', preview TEXT NOT NULL DEFAULT '', image BLOB, thumb BLOB,
        width INTEGER NOT NULL DEFAULT 0, height INTEGER NOT NULL DEFAULT 0, lines INTEGER NOT NULL DEFAULT 0,
        size INTEGER NOT NULL DEFAULT 0, source_app TEXT NOT NULL DEFAULT '', pinned INTEGER NOT NULL DEFAULT 0,
        use_count INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
      CREATE INDEX idx_items_updated ON items(updated_at DESC);
      CREATE INDEX idx_items_pinned ON items(pinned, updated_at DESC);
      CREATE INDEX idx_items_kind ON items(kind, updated_at DESC);
      CREATE TABLE tombstones (uid TEXT PRIMARY KEY, deleted_at INTEGER NOT NULL);
      CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);)sql");
    // The hash is computed from the raw text, CR LF included, as an older writer would have stored
    // it, so rows 1 and 2 differ in hash until normalisation.
    auto insert = [&](int id, const std::string& text, int pinned, int uses, int64_t created, int64_t updated) {
      raw.Exec(fmt::format("INSERT INTO items (id, kind, hash, text, preview, lines, size, pinned, use_count, "
                           "created_at, updated_at, source_app) VALUES ({}, 'text', '{}', '{}', 'old', 9, 9, {}, {}, "
                           "{}, {}, 'App{}')",
                           id, hashOf("text", text, {}).hex, text, pinned, uses, created, updated, id));
    };
    // Row 1 normalises to row 2's text, so the two must merge.
    insert(1, "two\r\nlines", 1, 2, 100, 900);  // CR LF duplicate of 2
    insert(2, "two\nlines", 0, 3, 200, 300);
    insert(3, "lone\rcr", 0, 0, 50, 60);  // no duplicate: rewritten in place
    insert(4, "plain", 0, 7, 10, 20);
  }
  // Opening runs the migration: add missing columns, normalise line endings, merge duplicates.
  auto s = Store::Open(dir / "history.db");
  ASSERT_TRUE(s) << s.error().Text();
  auto& st = **s;
  EXPECT_EQ(*st.Count(), 3);
  auto merged = st.Get(2);
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->Pinned);
  // The merge keeps row 2 and combines: pinned if either was, uses 2 + 3 = 5, earliest creation
  // 100, latest update 900, and the survivor's own source app.
  EXPECT_EQ(merged->UseCount, 5);
  EXPECT_EQ(merged->CreatedAt, 100);
  EXPECT_EQ(merged->UpdatedAt, 900);
  EXPECT_TRUE(merged->Dirty);
  EXPECT_EQ(merged->SourceApp, "App2");
  EXPECT_TRUE(st.Get(1).error().Is(Errc::NoRows));
  auto inPlace = st.Get(3);
  EXPECT_EQ(*st.Text(3), "lone\ncr");
  // The rewritten row gets a fresh preview, line count and size: "lone\ncr" is 7 bytes on 2 lines.
  EXPECT_EQ(inPlace->Preview, "lone cr");
  EXPECT_EQ(inPlace->Lines, 2);
  EXPECT_EQ(inPlace->Size, 7);
  EXPECT_TRUE(inPlace->Dirty);
  // The row is rehashed, so lookup by the normalised text finds it.
  EXPECT_EQ(st.ByHash(hashOf("text", "lone\ncr", {}))->ID, 3);
  auto plain = st.Get(4);
  // Rows without line-ending changes take the new columns' defaults and keep their old preview.
  EXPECT_FALSE(plain->Dirty);  // old rows get the defaults
  EXPECT_EQ(plain->UID, "");
  EXPECT_EQ(plain->Preview, "old");
  EXPECT_TRUE(st.Tombstones(-1)->empty());  // the removed row had no identifier
  // The marker records that the line-ending migration has run.
  EXPECT_EQ(*st.MetaGet("migration.crlf"), "1");
  ASSERT_TRUE(st.Close());

  RawDb raw(dir / "history.db");
  auto cols = raw.Column("SELECT name FROM pragma_table_info('items')");
  // 24 columns with blob_size last: the added columns come after the old ones.
  EXPECT_EQ(cols.size(), 24u);
  EXPECT_EQ(cols.back(), "blob_size");
}

// A removed duplicate that carried a sync identifier leaves a tombstone stamped with the current
// time.
TEST(Open, MergeTombstonesTheRemovedIdentifier) {
  TempDir dir;
  base::FakeClock clock(5000);
  {
    auto s = Store::Open(dir / "history.db", {.clock = &clock});
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Upsert({.Kind = "text", .Text = "x\ny"}));
  }
  {
    RawDb raw(dir / "history.db");
    // The planted row's text normalises to the existing "x\ny", and its placeholder hash lets the
    // insert pass the unique constraint.
    raw.Exec(fmt::format("INSERT INTO items (kind, hash, text, created_at, updated_at, uid) "
                         "VALUES ('text', 'legacy', 'x\r\ny', 1, 2, 'uid-old')"));
    // Deleting the marker makes the next open run the line-ending migration again.
    raw.Exec("DELETE FROM meta WHERE key = 'migration.crlf'");
  }
  auto s = Store::Open(dir / "history.db", {.clock = &clock});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*(*s)->Count(), 1);
  // One row remains and the planted row's identifier is tombstoned at the fake clock's 5000.
  EXPECT_EQ(*(*s)->Tombstones(-1), (std::vector<Tombstone>{{"uid-old", 5000}}));
}

TEST(Open, NotADatabase) {
  TempDir dir;
  std::string junk(8192, 'j');
  // 8192 bytes of junk with no SQLite header.
  testing::WriteFileOrDie(dir / "history.db", junk);
  auto s = Store::Open(dir / "history.db");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(Errc::Corrupt)) << s.error().Text();
  EXPECT_NE(s.error().Text().find("file is not a database"), std::string::npos) << s.error().Text();
  // A failed open must not rewrite or truncate a file it cannot read.
  EXPECT_EQ(testing::ReadFileOrDie(dir / "history.db"), junk);  // left untouched
}

TEST(Open, ReadOnlyDirectoryFailsClearly) {
  TempDir dir;
  std::string ro = dir / "ro";
  ASSERT_EQ(::mkdir(ro.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  // Returns "opened" on success so the check below fails with a readable message.
  auto attempt = [&]() -> std::string {
    auto s = Store::Open(ro + "/history.db");
    return s ? std::string("opened") : s.error().Text();
  };
  // Without root the mode 0555 alone stops creating the file.
  if (::geteuid() != 0) {
    std::string err = attempt();
    EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
    return;
  }
  // Root ignores directory modes: try as an unprivileged user in a child process.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    // Group is dropped before user, since after setuid the process may no longer change its group;
    // exit code 3 marks a failed drop.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    std::string err = attempt();
    (void)!::write(pipefd[1], err.data(), err.size());
    // _exit skips atexit handlers and gtest teardown in the forked child.
    _exit(0);
  }
  ::close(pipefd[1]);
  std::string err;
  char buf[256];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit 0 means the child did drop privileges and reach the write.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
}

// A store write blocks while another connection holds the write lock and proceeds once it is
// released, within the busy timeout.
TEST(Open, BusyDatabaseWaitsForTheLock) {
  TempDir dir;
  auto s = Store::Open(dir / "history.db");
  ASSERT_TRUE(s);
  auto& st = **s;
  RawDb other(dir / "history.db");
  // BEGIN IMMEDIATE takes the write lock at once and holds it until COMMIT.
  other.Exec("BEGIN IMMEDIATE; INSERT INTO meta (key, value) VALUES ('other', 'x')");
  auto start = std::chrono::steady_clock::now();
  // Releases the lock after 300 ms from another thread while the main thread is blocked in Upsert.
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.Exec("COMMIT");
  });
  auto r = st.Upsert({.Kind = "text", .Text = "waits"});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().Text();
  // 250 rather than 300 ms leaves slack for timer granularity.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  release.join();
  // The other connection's committed row is visible through the store.
  EXPECT_EQ(*st.MetaGet("other"), "x");

  // Past the timeout the error says busy.
  auto quick = Store::Open(dir / "history.db", {.busyTimeoutMs = 50});
  ASSERT_TRUE(quick);
  other.Exec("BEGIN IMMEDIATE");
  auto e = (*quick)->Upsert({.Kind = "text", .Text = "gives up"});
  other.Exec("ROLLBACK");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(Errc::Busy)) << e.error().Text();
}

TEST(Open, ClosedStoreFailsCleanly) {
  TempDir dir;
  auto s = Store::Open(dir / "history.db");
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Close());
  // Closing twice succeeds.
  ASSERT_TRUE((*s)->Close());
  auto r = (*s)->Count();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "store is closed");
  auto& st = **s;
  // Every kind of call after Close, reads and writes alike, fails with the same message.
  for (auto e : {st.Clear(false).error(), st.ResetSyncIdentity().error(), st.Upsert({.Kind = "text", .Text = "x"}).error(),
                 st.Delete(1, "u").error(), st.Dirty(5).error(), st.MetaGet("k").error()})
    EXPECT_EQ(e.Text(), "store is closed");
}

// ---- editing ----

TEST_F(StoreTest, PinNoteRequestSync) {
  Item a = Add("first");
  Item b = Add("second");
  // Starting clean shows that pinning itself makes the entry dirty.
  ASSERT_TRUE(store->ClearDirty(a.ID));
  clock.Advance(base::Millis(10));
  ASSERT_TRUE(store->SetPinned(a.ID, true));
  Item pa = Fresh(a.ID);
  EXPECT_TRUE(pa.Pinned);
  EXPECT_TRUE(pa.Dirty);
  // Pinning stamps the current time, which moves the entry to the front of the list.
  EXPECT_EQ(pa.UpdatedAt, clock.NowMs());
  EXPECT_EQ(store->List({})->front().ID, a.ID);
  clock.Advance(base::Millis(10));
  // Unpinning also stamps the time, so the entry still lists first, now as the newest.
  ASSERT_TRUE(store->SetPinned(a.ID, false));
  EXPECT_EQ(Fresh(a.ID).UpdatedAt, clock.NowMs());
  EXPECT_EQ(store->List({})->front().ID, a.ID);  // unpinned but newest now

  Item f = Add("/tmp/file", "files");
  ASSERT_TRUE(store->SetNote(f.ID, true));
  EXPECT_TRUE(Fresh(f.ID).Note);
  // Marking a files entry as a note leaves it clean, while the same change on a text entry makes
  // it dirty.
  EXPECT_FALSE(Fresh(f.ID).Dirty);
  ASSERT_TRUE(store->ClearDirty(b.ID));
  ASSERT_TRUE(store->SetNote(b.ID, true));
  EXPECT_TRUE(Fresh(b.ID).Dirty);

  ASSERT_TRUE(store->SetSyncSkipped(f.ID, "too large"));
  auto before = store->List({});
  clock.Advance(base::Millis(10));
  // RequestSync makes the entry dirty and requested and clears the skip reason, but leaves its
  // update time and list position alone.
  ASSERT_TRUE(store->RequestSync(f.ID));
  Item rf = Fresh(f.ID);
  EXPECT_TRUE(rf.SyncRequested);
  EXPECT_TRUE(rf.Dirty);
  EXPECT_EQ(rf.SyncSkip, "");
  EXPECT_EQ(rf.UpdatedAt, f.UpdatedAt);
  EXPECT_EQ(Previews({}).size(), before->size());

  clock.Advance(base::Millis(10));
  // Touch counts a use and stamps the current time.
  ASSERT_TRUE(store->Touch(b.ID));
  EXPECT_EQ(Fresh(b.ID).UseCount, 1);
  EXPECT_EQ(Fresh(b.ID).UpdatedAt, clock.NowMs());
  // These edits on a missing id succeed without effect.
  for (auto r : {store->Touch(999), store->SetPinned(999, true), store->SetNote(999, true), store->RequestSync(999)})
    EXPECT_TRUE(r);
}

// Checks the rules and side effects of editing a text entry in place.
TEST_F(StoreTest, UpdateText) {
  Item synced = Add("old text");
  Item other = Add("taken\nalready");
  Item img{};
  {
    auto r = store->Upsert({.Kind = "image", .PNG = EncodePng(4, 4)});
    ASSERT_TRUE(r);
    img = r->Entry;
  }
  const uint8_t nonce[] = {1, 2, 3};
  // Gives the entry a sync identifier and a blob reference, which a successful edit must drop.
  ASSERT_TRUE(store->MarkSynced(synced.ID, "uid-1", synced.UpdatedAt));
  ASSERT_TRUE(store->SetBlob(synced.ID, "blob", nonce, 3));

  struct Case {
    std::string name;
    int64_t id;
    std::string text;
    std::string err;
    bool noRows = false;
  } cases[] = {
      {"empty", synced.ID, "", "text cannot be empty"},
      {"blank", synced.ID, " \r\n\t\u3000", "text cannot be empty"},
      {"blank missing id", 999, "  ", "text cannot be empty"},
      {"missing", 999, "x", "", true},
      {"image", img.ID, "x", "only text entries can be edited"},
      {"duplicate by line endings", synced.ID, "taken\r\nalready", "an identical entry already exists"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store->UpdateText(c.id, c.text);
    ASSERT_FALSE(r);
    if (c.noRows) {
      EXPECT_TRUE(r.error().Is(Errc::NoRows)) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // Failed edits leave the row untouched.
  EXPECT_EQ(Fresh(synced.ID).UID, "uid-1");

  clock.Advance(base::Millis(50));
  ASSERT_TRUE(store->UpdateText(synced.ID, "new\r\ntext"));
  Item u = Fresh(synced.ID);
  EXPECT_EQ(*store->Text(u.ID), "new\ntext");
  EXPECT_EQ(u.Preview, "new text");
  EXPECT_EQ(u.Lines, 2);
  EXPECT_EQ(u.Size, 8);
  // The edited entry loses its identifier and blob reference, becomes dirty and gets the current
  // time, keeping its creation time.
  EXPECT_EQ(u.UID, "");
  EXPECT_EQ(u.BlobKey, "");
  EXPECT_TRUE(u.BlobNonce.empty());
  EXPECT_EQ(u.BlobSize, 0);
  EXPECT_TRUE(u.Dirty);
  EXPECT_EQ(u.UpdatedAt, clock.NowMs());
  EXPECT_EQ(u.CreatedAt, synced.CreatedAt);
  // The dropped identifier is tombstoned at the edit's time.
  EXPECT_EQ(*store->Tombstones(-1), (std::vector<Tombstone>{{"uid-1", clock.NowMs()}}));
  EXPECT_EQ(store->ByHash(hashOf("text", "new\ntext", {}))->ID, synced.ID);

  // Never synced: no tombstone; the same text again is accepted.
  ASSERT_TRUE(store->UpdateText(other.ID, "taken\nalready"));
  EXPECT_EQ(store->Tombstones(-1)->size(), 1u);
}

TEST_F(StoreTest, DeleteAndTombstones) {
  Item plain = Add("never synced");
  Item synced = Add("synced");
  ASSERT_TRUE(store->SetUID(synced.ID, "uid-s"));
  // An empty identifier argument on a row without one records no tombstone.
  ASSERT_TRUE(store->Delete(plain.ID, ""));
  EXPECT_TRUE(store->Tombstones(-1)->empty());
  EXPECT_TRUE(store->Get(plain.ID).error().Is(Errc::NoRows));
  clock.Advance(base::Millis(7));
  // The row's own identifier is tombstoned even though the argument is empty.
  ASSERT_TRUE(store->Delete(synced.ID, ""));
  // A given identifier is tombstoned even when no row has that id.
  ASSERT_TRUE(store->Delete(12345, "uid-would-be"));
  EXPECT_EQ(*store->Tombstones(-1),
            (std::vector<Tombstone>{{"uid-s", clock.NowMs()}, {"uid-would-be", clock.NowMs()}}));
  // The argument caps how many tombstones are returned.
  EXPECT_EQ(store->Tombstones(1)->size(), 1u);
  ASSERT_TRUE(store->ClearTombstone("uid-s"));
  EXPECT_EQ(*store->Tombstones(-1), (std::vector<Tombstone>{{"uid-would-be", clock.NowMs()}}));
  EXPECT_EQ(*store->Count(), 0);
}

// Clear(true) keeps pinned entries and notes; both modes tombstone the identifiers of what they
// remove and compact the file.
TEST_F(StoreTest, ClearKeepsPinnedAndNotesAndShrinksTheFile) {
  std::string filler(20000, 'z');
  std::vector<Item> items;
  // 200 entries of about 20 KB give a file of roughly 4 MB.
  for (int i = 0; i < 200; ++i) items.push_back(Add(filler + std::to_string(i)));
  ASSERT_TRUE(store->SetPinned(items[0].ID, true));
  ASSERT_TRUE(store->SetNote(items[1].ID, true));
  ASSERT_TRUE(store->SetUID(items[1].ID, "uid-note"));
  ASSERT_TRUE(store->SetUID(items[2].ID, "uid-2"));
  ASSERT_TRUE(store->SetUID(items[3].ID, "uid-3"));
  auto fileSize = [&] {
    struct stat st {};
    ::stat((dir / "history.db").c_str(), &st);
    return st.st_size;
  };
  // Closing and reopening puts all the data into the main file, so the size measured next counts
  // it.
  store.reset();  // checkpoint everything into the main file
  Reopen();
  const auto before = fileSize();
  ASSERT_TRUE(store->Clear(true));
  EXPECT_EQ(*store->Count(), 2);
  auto ts = *store->Tombstones(-1);
  ASSERT_EQ(ts.size(), 2u);
  // Only removed rows with identifiers are tombstoned; the note's identifier stays with its kept
  // row.
  EXPECT_EQ(ts[0].UID, "uid-2");
  EXPECT_EQ(ts[1].UID, "uid-3");
  // Compaction must bring the file below a quarter of its former size.
  EXPECT_LT(fileSize(), before / 4);
  ASSERT_TRUE(store->Clear(false));
  EXPECT_EQ(*store->Count(), 0);
  // Clearing everything also removes the note, adding its identifier to the two tombstones.
  EXPECT_EQ(store->Tombstones(-1)->size(), 3u);
}

TEST_F(StoreTest, ClearSucceedsWhenCompactionFails) {
  std::vector<std::string> logged;
  // Collects every log line so the single warning can be checked.
  auto logger = std::make_shared<base::Logger>(base::LogLevel::Info, [&](std::string_view l) { logged.emplace_back(l); });
  store.reset();
  auto s = Store::Open(dir / "history.db", {.clock = &clock, .logger = logger});
  ASSERT_TRUE(s);
  store = std::move(*s);
  Add("one");
  Add("two");
  // A statement left running on the store's own connection makes VACUUM fail
  // ("SQL statements in progress") while the deletion itself can commit.
  sqlite3* db = StoreTestAccess::Impl(*store).conn.Raw();
  sqlite3_stmt* pending = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT 1 UNION ALL SELECT 2", -1, &pending, nullptr), SQLITE_OK);
  // The statement stays mid-step until after Clear returns.
  ASSERT_EQ(sqlite3_step(pending), SQLITE_ROW);
  auto r = store->Clear(false);
  sqlite3_finalize(pending);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*store->Count(), 0);
  // Exactly one line is logged: a warning naming VACUUM.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("level=WARN"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("VACUUM"), std::string::npos) << logged[0];
}

// ---- sync bookkeeping ----

TEST_F(StoreTest, ApplyRemote) {
  Item local = Add("shared\ntext", "text", "LocalApp");
  ASSERT_TRUE(store->ClearDirty(local.ID));

  // Remote older or equal: only the identifier is adopted.
  RemoteItem same{.UID = "uid-r", .Kind = "text", .Text = "shared\r\ntext", .Pinned = true,
                  .UpdatedAt = local.UpdatedAt, .UseCount = 9};
  auto eq = store->ApplyRemote(same);
  ASSERT_TRUE(eq) << eq.error().Text();
  EXPECT_FALSE(eq->Applied);
  Item afterEq = Fresh(local.ID);
  EXPECT_EQ(afterEq.UID, "uid-r");
  EXPECT_FALSE(afterEq.Pinned);
  EXPECT_EQ(afterEq.UseCount, 0);

  // Remote newer: metadata taken, larger use count, clean.
  ASSERT_TRUE(store->Touch(local.ID));
  RemoteItem newer{.UID = "uid-r2", .Kind = "text", .Text = "shared\r\ntext", .SourceApp = "", .Pinned = true,
                   .Note = true, .UpdatedAt = clock.NowMs() + 100, .UseCount = 0};
  auto nw = store->ApplyRemote(newer);
  ASSERT_TRUE(nw);
  EXPECT_TRUE(nw->Applied);
  EXPECT_EQ(nw->Entry.ID, local.ID);
  EXPECT_EQ(nw->Entry.UID, "uid-r2");
  EXPECT_TRUE(nw->Entry.Pinned);
  EXPECT_TRUE(nw->Entry.Note);
  EXPECT_EQ(nw->Entry.UpdatedAt, clock.NowMs() + 100);
  // The larger use count wins, here the local 1 over the remote 0, and an empty remote source app
  // keeps the local one.
  EXPECT_EQ(nw->Entry.UseCount, 1);
  EXPECT_EQ(nw->Entry.SourceApp, "LocalApp");
  EXPECT_FALSE(nw->Entry.Dirty);
  newer.UpdatedAt += 1;
  newer.SourceApp = "RemoteApp";
  newer.UseCount = 7;
  // One millisecond later again, a non-empty source app and a use count of 7 both replace the
  // local values.
  EXPECT_EQ(store->ApplyRemote(newer)->Entry.SourceApp, "RemoteApp");
  EXPECT_EQ(Fresh(local.ID).UseCount, 7);

  // New content: inserted with creation time defaulting to the update time.
  RemoteItem fresh{.UID = "uid-f", .Kind = "files", .Text = "/a\n/b", .UpdatedAt = 4242, .UseCount = 2};
  auto ins = store->ApplyRemote(fresh);
  ASSERT_TRUE(ins);
  EXPECT_TRUE(ins->Applied);
  // Without a creation time, the update time 4242 is used; the inserted entry is marked requested
  // but clean.
  EXPECT_EQ(ins->Entry.CreatedAt, 4242);
  EXPECT_EQ(ins->Entry.UID, "uid-f");
  EXPECT_TRUE(ins->Entry.SyncRequested);
  EXPECT_FALSE(ins->Entry.Dirty);
  EXPECT_EQ(ins->Entry.Preview, "2 files: /a, /b");

  // Tombstones: a newer local deletion refuses, an older one is overruled and removed.
  ASSERT_TRUE(store->Delete(99999, "uid-dead"));
  const int64_t deletedAt = clock.NowMs();
  RemoteItem dead{.UID = "uid-dead", .Kind = "text", .Text = "deleted here", .UpdatedAt = deletedAt};
  // An update time equal to the tombstone's does not beat it: nothing stored, Entry left empty.
  auto refused = store->ApplyRemote(dead);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->Applied);
  EXPECT_EQ(refused->Entry.ID, 0);
  EXPECT_FALSE(store->ByHash(hashOf("text", "deleted here", {})));
  dead.UpdatedAt = deletedAt + 1;
  dead.CreatedAt = 17;
  // One millisecond newer overrules the tombstone, keeps the given creation time and removes the
  // tombstone.
  auto revived = store->ApplyRemote(dead);
  ASSERT_TRUE(revived);
  EXPECT_TRUE(revived->Applied);
  EXPECT_EQ(revived->Entry.CreatedAt, 17);
  EXPECT_TRUE(store->Tombstones(-1)->empty());

  // A bad image stores nothing.
  auto bad = store->ApplyRemote({.UID = "uid-img", .Kind = "image", .PNG = Bytes{1, 2, 3}, .UpdatedAt = 1});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("thumbnail: "));
  auto good = store->ApplyRemote({.UID = "uid-img", .Kind = "image", .PNG = EncodePng(640, 10), .UpdatedAt = 1});
  ASSERT_TRUE(good) << good.error().Text();
  // A 640 × 10 image gets a 320 × 5 thumbnail.
  EXPECT_EQ(PngSize(*store->Thumb(good->Entry.ID)), std::make_pair(320u, 5u));
}

TEST_F(StoreTest, ApplyRemoteMetaAndDeleteByUID) {
  Item a = Add("meta target", "text", "Mine");
  ASSERT_TRUE(store->SetUID(a.ID, "uid-a"));
  // Kind and Text are ignored by ApplyRemoteMeta; only metadata and time count.
  RemoteItem r{.Kind = "ignored", .Text = "ignored", .SourceApp = "", .Pinned = true, .UpdatedAt = a.UpdatedAt,
               .UseCount = 3};
  // An equal update time is not newer and changes nothing.
  EXPECT_FALSE(*store->ApplyRemoteMeta("uid-a", r));  // not newer
  r.UpdatedAt = a.UpdatedAt + 10;
  EXPECT_TRUE(*store->ApplyRemoteMeta("uid-a", r));
  Item m = Fresh(a.ID);
  EXPECT_TRUE(m.Pinned);
  EXPECT_EQ(m.UseCount, 3);
  // The empty remote source app keeps the local one, and applied metadata leaves the entry clean.
  EXPECT_EQ(m.SourceApp, "Mine");
  EXPECT_FALSE(m.Dirty);
  EXPECT_EQ(*store->Text(a.ID), "meta target");
  EXPECT_FALSE(*store->ApplyRemoteMeta("uid-none", r));

  ASSERT_TRUE(store->Delete(4444, "uid-a"));  // a local tombstone of the same identifier
  // A deletion older than the row's update time is refused, yet the local tombstone of that
  // identifier is removed as well.
  EXPECT_FALSE(*store->DeleteByUID("uid-a", m.UpdatedAt - 1));
  EXPECT_TRUE(store->Get(a.ID));
  EXPECT_TRUE(store->Tombstones(-1)->empty());
  // A deletion at exactly the row's update time is applied, unlike a remote item at an equal time.
  EXPECT_TRUE(*store->DeleteByUID("uid-a", m.UpdatedAt));
  EXPECT_FALSE(store->Get(a.ID));
}

// ---- remote pages in one transaction ----

// What the single operations do for one step of a batch.
RemoteChangeResult ApplyOne(Store& s, const RemoteChange& c) {
  RemoteChangeResult out;
  const RemoteItem& r = c.Item;
  switch (c.What) {
    case RemoteChange::Op::Apply: {
      auto a = s.ApplyRemote(r);
      if (!a) {
        out.Err = a.error();
        break;
      }
      out.Changed = a->Applied;
      out.Entry = a->Entry;
      // The blob result is ignored, as in a batch step whose blob reference rides along with an
      // apply.
      if (!c.BlobKey.empty()) (void)s.SetBlobByUID(r.UID, c.BlobKey, c.BlobNonce, c.BlobSize);
      break;
    }
    case RemoteChange::Op::Meta: {
      auto m = s.ApplyRemoteMeta(r.UID, r);
      if (m) out.Changed = *m;
      else out.Err = m.error();
      break;
    }
    case RemoteChange::Op::Delete: {
      auto d = s.DeleteByUID(r.UID, r.UpdatedAt);
      if (d) out.Changed = *d;
      else out.Err = d.error();
      break;
    }
    // A blob step reports only errors, never Changed.
    case RemoteChange::Op::Blob:
      if (auto b = s.SetBlobByUID(r.UID, c.BlobKey, c.BlobNonce, c.BlobSize); !b) out.Err = b.error();
      break;
  }
  return out;
}

// Every column of every row and tombstone, for comparing whole stores.
std::vector<std::string> Dump(const std::string& path) {
  RawDb raw(path);
  auto rows = raw.Column(
      "SELECT quote(id)||','||quote(kind)||','||quote(hash)||','||quote(text)||','||quote(preview)||','||"
      "quote(image)||','||quote(thumb)||','||width||','||height||','||lines||','||size||','||quote(source_app)||','||"
      "pinned||','||use_count||','||created_at||','||updated_at||','||quote(uid)||','||dirty||','||"
      "quote(sync_skip)||','||note||','||sync_requested||','||quote(blob_key)||','||quote(blob_nonce)||','||"
      "blob_size FROM items ORDER BY id");
  for (auto& t : raw.Column("SELECT uid||'@'||deleted_at FROM tombstones ORDER BY uid")) rows.push_back("tomb " + t);
  return rows;
}

// One line per result, so mismatches show every compared field.
std::string Describe(const RemoteChangeResult& r) {
  return fmt::format("err={} changed={} id={} uid={} pinned={} updated={} blob={}",
                     r.Err ? r.Err->Text() : "-", r.Changed, r.Entry.ID, r.Entry.UID, r.Entry.Pinned,
                     r.Entry.UpdatedAt, r.Entry.BlobKey);
}

// Applying a page in one transaction must give the same results and the same file as applying each
// change on its own.
TEST(ApplyRemoteBatch, SameResultsAsOneByOne) {
  TempDir dir;
  base::FakeClock clock{1'700'000'000'000};
  const std::string onePath = dir / "one.db", batchPath = dir / "batch.db";
  auto one = Store::Open(onePath, {.clock = &clock});
  auto batch = Store::Open(batchPath, {.clock = &clock});
  ASSERT_TRUE(one && batch);
  Store* both[] = {one->get(), batch->get()};

  // The same local history in both, each step at the same moment.
  auto seed = [&](auto&& f) {
    clock.Advance(base::Millis(1000));
    for (Store* s : both) f(*s);
  };
  auto text = [&](Store& s, const std::string& t, const std::string& uid) {
    auto r = s.Upsert({.Kind = "text", .Text = t});
    ASSERT_TRUE(r) << r.error().Text();
    if (!uid.empty()) {
      ASSERT_TRUE(s.MarkSynced(r->Entry.ID, uid, r->Entry.UpdatedAt));
    }
  };
  seed([&](Store& s) { text(s, "older here", "u-older"); });
  const int64_t olderAt = clock.NowMs();
  seed([&](Store& s) { text(s, "newer here", ""); });
  seed([&](Store& s) { text(s, "deleted there", "u-doomed"); });
  seed([&](Store& s) { text(s, "edited here later", "u-kept"); });
  seed([&](Store& s) { ASSERT_TRUE(s.Delete(999, "u-tomb-newer")); });
  const int64_t tombAt = clock.NowMs();
  seed([&](Store& s) { ASSERT_TRUE(s.Delete(999, "u-tomb-older")); });
  seed([&](Store& s) {
    auto r = s.Upsert({.Kind = "image", .PNG = EncodePng(4, 4)});
    ASSERT_TRUE(r);
    ASSERT_TRUE(s.MarkSynced(r->Entry.ID, "u-img", r->Entry.UpdatedAt));
  });
  // The trigger goes into each store's file through a separate connection.
  seed([&](Store& s) {
    // A step that SQLite refuses: its failure must not take the others with it.
    RawDb(s.Path()).Exec("CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.text = 'refused' "
                         "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  });
  // Five seconds past every seeded time, so remote items at this time are newer than anything
  // local.
  const int64_t later = clock.NowMs() + 5000;

  using Op = RemoteChange::Op;
  const Bytes nonce(24, 7);
  struct Case {
    const char* name;
    RemoteChange change;
    bool wantErr;
    bool wantChanged;
  };
  const Case cases[] = {
      {"new entry", {.Item = {.UID = "u-new", .Kind = "text", .Text = "two\nlines", .UpdatedAt = later}}, false, true},
      {"newer remote wins",
       {.Item = {.UID = "u-older2", .Kind = "text", .Text = "older here", .Pinned = true, .UpdatedAt = later,
                 .UseCount = 4}},
       false, true},
      {"older remote only lends its uid",
       {.Item = {.UID = "u-newer", .Kind = "text", .Text = "newer here", .Pinned = true, .UpdatedAt = olderAt}},
       false, false},
      {"undecodable image", {.Item = {.UID = "u-bad", .Kind = "image", .PNG = Bytes{1, 2, 3}, .UpdatedAt = later}},
       true, false},
      {"refused by the database", {.Item = {.UID = "u-refused", .Kind = "text", .Text = "refused", .UpdatedAt = later}},
       true, false},
      {"deletion", {.What = Op::Delete, .Item = {.UID = "u-doomed", .UpdatedAt = later}}, false, true},
      {"deletion older than a local edit", {.What = Op::Delete, .Item = {.UID = "u-kept", .UpdatedAt = olderAt}},
       false, false},
      {"newer local tombstone refuses",
       {.Item = {.UID = "u-tomb-newer", .Kind = "text", .Text = "gone here", .UpdatedAt = tombAt}}, false, false},
      {"older local tombstone is overruled",
       {.Item = {.UID = "u-tomb-older", .Kind = "text", .Text = "revived", .UpdatedAt = later}}, false, true},
      {"same content as an earlier step",
       {.Item = {.UID = "u-dup", .Kind = "text", .Text = "two\r\nlines", .UpdatedAt = later + 1}}, false, true},
      {"metadata", {.What = Op::Meta, .Item = {.UID = "u-img", .Note = true, .UpdatedAt = later, .UseCount = 3}},
       false, true},
      {"blob reference", {.What = Op::Blob, .Item = {.UID = "u-img"}, .BlobKey = "k1", .BlobNonce = nonce, .BlobSize = 9},
       false, false},
      {"new image with its blob reference",
       {.Item = {.UID = "u-img2", .Kind = "image", .PNG = EncodePng(640, 10), .UpdatedAt = later},
        .BlobKey = "k2",
        .BlobNonce = nonce,
        .BlobSize = 77},
       false, true},
  };
  std::vector<RemoteChange> changes;
  for (const auto& c : cases) changes.push_back(c.change);

  std::vector<RemoteChangeResult> singles;
  // The one-by-one store is the reference for the batch store.
  for (const auto& c : changes) singles.push_back(ApplyOne(**one, c));
  // Same changes at the same clock, so results and files should match exactly.
  auto results = (*batch)->ApplyRemoteBatch(changes);
  ASSERT_EQ(results.size(), changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(results[i].Err.has_value(), cases[i].wantErr) << Describe(results[i]);
    EXPECT_EQ(results[i].Changed, cases[i].wantChanged);
    EXPECT_EQ(Describe(results[i]), Describe(singles[i]));
    EXPECT_EQ(results[i].Entry, singles[i].Entry);
  }
  // Index 3 is the undecodable image and index 4 the change refused by the trigger.
  EXPECT_TRUE(results[3].Err->Text().starts_with("thumbnail: ")) << results[3].Err->Text();
  EXPECT_NE(results[4].Err->Text().find("refused by trigger"), std::string::npos) << results[4].Err->Text();
  const auto dump = Dump(batchPath);
  EXPECT_EQ(dump, Dump(onePath));
  EXPECT_EQ((*batch)->ByUID("u-img2")->BlobKey, "k2");
  EXPECT_EQ(PngSize(*(*batch)->Thumb((*batch)->ByUID("u-img2")->ID)), std::make_pair(320u, 5u));
  // Five seeded rows, plus the new entry, minus the deletion, plus the revived entry, plus the new
  // image, give 7.
  EXPECT_EQ(*(*batch)->Count(), 7);
}

// A page whose transaction cannot start must report every step failed, store nothing, and succeed
// in full when repeated.
TEST(ApplyRemoteBatch, FailedTransactionStoresNothingAndCanBeRepeated) {
  TempDir dir;
  base::FakeClock clock{1'700'000'000'000};
  const std::string path = dir / "history.db";
  // A 50 ms busy timeout keeps the blocked batch short.
  auto s = Store::Open(path, {.clock = &clock, .busyTimeoutMs = 50});
  ASSERT_TRUE(s);
  Store& st = **s;
  std::vector<RemoteChange> page;
  for (int i = 0; i < 50; ++i) {
    page.push_back({.Item = {.UID = fmt::format("u{}", i), .Kind = "text", .Text = fmt::format("remote {}", i),
                             .UpdatedAt = 1000 + i}});
  }
  page.push_back({.Item = {.UID = "u-img", .Kind = "image", .PNG = EncodePng(3, 3), .UpdatedAt = 2000}});

  {
    // Another process holds the write lock past the busy timeout.
    RawDb other(path);
    other.Exec("BEGIN IMMEDIATE");
    // Every result, not only the first, carries the Busy error.
    for (const auto& r : st.ApplyRemoteBatch(page)) {
      ASSERT_TRUE(r.Err);
      EXPECT_TRUE(r.Err->Is(Errc::Busy)) << r.Err->Text();
    }
    other.Exec("ROLLBACK");
  }
  EXPECT_EQ(*st.Count(), 0);

  // With the lock gone the same page stores all 51 entries.
  auto first = st.ApplyRemoteBatch(page);
  for (const auto& r : first) {
    EXPECT_FALSE(r.Err) << r.Err->Text();
    EXPECT_TRUE(r.Changed);
  }
  EXPECT_EQ(*st.Count(), 51);
  const auto dump = Dump(path);
  // Applying the same page again is harmless.
  for (const auto& r : st.ApplyRemoteBatch(page)) {
    EXPECT_FALSE(r.Err);
    EXPECT_FALSE(r.Changed);
  }
  EXPECT_EQ(Dump(path), dump);
}

// When a step fails for lack of space, each step's reported outcome must match what the file
// holds.
TEST(ApplyRemoteBatch, FullDiskNeverReportsAStepStoredThatIsNot) {
  TempDir dir;
  base::FakeClock clock{1'700'000'000'000};
  const std::string path = dir / "history.db";
  auto s = Store::Open(path, {.clock = &clock});
  ASSERT_TRUE(s);
  Store& st = **s;
  // The limit is set on the store's own connection, where the batch runs.
  sqlite3* db = StoreTestAccess::Impl(st).conn.Raw();
  auto pragma = [&](const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  };
  std::vector<RemoteChange> page;
  for (int i = 0; i < 5; ++i) {
    std::string text = fmt::format("entry {} ", i);
    // Entry 2 is padded to 2 MiB, far beyond eight pages.
    if (i == 2) text.resize(2 << 20, 'x');  // does not fit
    page.push_back({.Item = {.UID = fmt::format("u{}", i), .Kind = "text", .Text = text, .UpdatedAt = 1000 + i}});
  }
  // The file may grow by a few pages only: the large entry fills the "disk".
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  const int64_t pages = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  // Allows the file only eight more pages than it has now.
  pragma(fmt::format("PRAGMA max_page_count = {}", pages + 8));

  auto results = st.ApplyRemoteBatch(page);
  ASSERT_TRUE(results[2].Err);
  // The full file is reported as an Io error.
  EXPECT_TRUE(results[2].Err->Is(Errc::Io)) << results[2].Err->Text();
  for (size_t i = 0; i < page.size(); ++i) {
    SCOPED_TRACE(i);
    // Whether SQLite undid only the statement or the whole transaction, what
    // the results say is what the file holds.
    EXPECT_EQ(!results[i].Err, st.ByUID(page[i].Item.UID).has_value());
  }

  // Raising the limit well past what the page needs lets the same page then store all five
  // entries.
  pragma("PRAGMA max_page_count = 1073741823");
  for (const auto& r : st.ApplyRemoteBatch(page)) EXPECT_FALSE(r.Err) << r.Err->Text();
  EXPECT_EQ(*st.Count(), 5);
}

TEST_F(StoreTest, PushBookkeeping) {
  Item a = Add("a");
  Item b = Add("b");
  Item f = Add("/f", "files");
  Item g = Add("/g", "files");
  // g is requested and then cleaned, while f is a files entry never requested.
  ASSERT_TRUE(store->RequestSync(g.ID));
  ASSERT_TRUE(store->ClearDirty(g.ID));

  auto dirty = *store->Dirty(-1);
  // Only the two text entries are dirty, since files entries start clean.
  ASSERT_EQ(dirty.size(), 2u);
  EXPECT_EQ(dirty[0].ID, a.ID);  // oldest first
  EXPECT_EQ(dirty[0].Text, "a");
  EXPECT_EQ(dirty[0].Hash, hashOf("text", "a", {}));
  // The argument caps how many dirty entries are returned.
  EXPECT_EQ(store->Dirty(1)->size(), 1u);

  auto without = *store->WithoutUID();
  // Three of the four entries have no identifier listed, by id with a first and g last.
  ASSERT_EQ(without.size(), 3u);
  EXPECT_EQ(without[0].ID, a.ID);
  EXPECT_EQ(without[2].ID, g.ID);

  // Pushed as read: clean. Re-copied after the read: stays dirty.
  ASSERT_TRUE(store->MarkSynced(a.ID, "uid-a", a.UpdatedAt));
  EXPECT_FALSE(Fresh(a.ID).Dirty);
  EXPECT_EQ(Fresh(a.ID).UID, "uid-a");
  // The repeat capture moves b's update time past the value passed below, so b keeps its
  // identifier yet stays dirty.
  Add("b");
  ASSERT_TRUE(store->MarkSynced(b.ID, "uid-b", b.UpdatedAt));
  EXPECT_TRUE(Fresh(b.ID).Dirty);
  EXPECT_EQ(Fresh(b.ID).UID, "uid-b");
  EXPECT_EQ(store->ByUID("uid-b")->ID, b.ID);

  ASSERT_TRUE(store->SetSyncSkipped(b.ID, "too big"));
  // A skip reason takes the entry out of the dirty set; RetrySkipped puts it back and clears the
  // reason.
  EXPECT_FALSE(Fresh(b.ID).Dirty);
  EXPECT_EQ(Fresh(b.ID).SyncSkip, "too big");
  ASSERT_TRUE(store->RetrySkipped());
  EXPECT_TRUE(Fresh(b.ID).Dirty);
  EXPECT_EQ(Fresh(b.ID).SyncSkip, "");

  const uint8_t nonce[] = {9, 8, 7};
  // Blob references are set by sync identifier, and ClearBlob drops key and nonce by id.
  ASSERT_TRUE(store->SetBlobByUID("uid-a", "k1", nonce, 33));
  EXPECT_EQ(Fresh(a.ID).BlobKey, "k1");
  EXPECT_EQ(Fresh(a.ID).BlobNonce, Bytes({9, 8, 7}));
  EXPECT_EQ(Fresh(a.ID).BlobSize, 33);
  ASSERT_TRUE(store->ClearBlob(a.ID));
  EXPECT_EQ(Fresh(a.ID).BlobKey, "");
  EXPECT_TRUE(Fresh(a.ID).BlobNonce.empty());

  // Two dirty entries and three tombstones.
  ASSERT_TRUE(store->ClearDirty(b.ID));
  ASSERT_TRUE(store->Touch(a.ID));
  ASSERT_TRUE(store->Touch(b.ID));
  for (auto u : {"t1", "t2", "t3"}) ASSERT_TRUE(store->Delete(0, u));
  // Two dirty rows plus three tombstones make 5.
  EXPECT_EQ(*store->DirtyCount(), 5);

  // MarkAllDirty leaves never-requested files clean.
  ASSERT_TRUE(store->ClearDirty(a.ID));
  ASSERT_TRUE(store->MarkAllDirty());
  EXPECT_TRUE(Fresh(a.ID).Dirty);
  // MarkAllDirty makes dirty every entry except files entries never requested, so f stays clean
  // and g does not.
  EXPECT_TRUE(Fresh(g.ID).Dirty);
  EXPECT_FALSE(Fresh(f.ID).Dirty);
  // These calls on missing ids or identifiers succeed without effect.
  for (auto r : {store->MarkSynced(999, "x", 0), store->ClearDirty(999), store->SetUID(999, "x"),
                 store->SetBlob(999, "k", nonce, 1), store->ClearTombstone("none")})
    EXPECT_TRUE(r);
}

TEST_F(StoreTest, ResetAndMeta) {
  // An unknown key reads as an empty string, not as an error.
  EXPECT_EQ(*store->MetaGet("never.written"), "");
  ASSERT_TRUE(store->MetaSet("device.id", "dev-1"));
  ASSERT_TRUE(store->MetaSet("sync.folder.cursor", "1"));
  ASSERT_TRUE(store->MetaSet("sync.folder.cursor", "2"));
  ASSERT_TRUE(store->MetaSet("SYNC.relay.cursor", "7"));
  EXPECT_EQ(*store->MetaGet("sync.folder.cursor"), "2");

  Item a = Add("a");
  Item f = Add("/f", "files");
  const uint8_t nonce[] = {1};
  ASSERT_TRUE(store->MarkSynced(a.ID, "uid-a", a.UpdatedAt));
  ASSERT_TRUE(store->SetBlob(a.ID, "k", nonce, 1));
  ASSERT_TRUE(store->SetSyncSkipped(f.ID, "why"));
  ASSERT_TRUE(store->Delete(0, "uid-gone"));

  // Both reset calls drop identifiers, blob references, skip reasons, tombstones and both cursor
  // keys, whatever their case, while device.id and migration.crlf survive; they differ only in
  // whether entries end dirty.
  auto check = [&](bool expectDirty) {
    Item x = Fresh(a.ID);
    EXPECT_EQ(x.UID, "");
    EXPECT_EQ(x.BlobKey, "");
    EXPECT_TRUE(x.BlobNonce.empty());
    EXPECT_EQ(x.Dirty, expectDirty);
    EXPECT_EQ(Fresh(f.ID).SyncSkip, "");
    EXPECT_FALSE(Fresh(f.ID).Dirty);
    EXPECT_TRUE(store->Tombstones(-1)->empty());
    EXPECT_EQ(*store->MetaGet("device.id"), "dev-1");
    EXPECT_EQ(*store->MetaGet("migration.crlf"), "1");
    EXPECT_EQ(*store->MetaGet("sync.folder.cursor"), "");
    EXPECT_EQ(*store->MetaGet("SYNC.relay.cursor"), "");
  };
  // Clears sync state and leaves the text entry clean.
  ASSERT_TRUE(store->ClearAllSyncState());
  check(false);

  ASSERT_TRUE(store->MarkSynced(a.ID, "uid-a", a.UpdatedAt));
  ASSERT_TRUE(store->MetaSet("sync.folder.cursor", "3"));
  // Does the same clearing but marks entries dirty again.
  ASSERT_TRUE(store->ResetSyncIdentity());
  check(true);
}

TEST_F(StoreTest, ResetSyncIdentityIsAllOrNothing) {
  Item a = Add("a");
  ASSERT_TRUE(store->MarkSynced(a.ID, "uid-a", a.UpdatedAt));
  ASSERT_TRUE(store->MetaSet("sync.folder.cursor", "3"));
  // Make the last statement (MarkAllDirty) fail.
  {
    RawDb raw(dir / "history.db");
    // The trigger aborts any update that makes an entry dirty, which is the last step of the
    // reset.
    raw.Exec("CREATE TRIGGER no_dirty BEFORE UPDATE OF dirty ON items WHEN NEW.dirty = 1 "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto r = store->ResetSyncIdentity();
  ASSERT_FALSE(r);
  // The identifier and cursor cleared by earlier steps are restored, so the reset ran as a single
  // transaction.
  EXPECT_EQ(Fresh(a.ID).UID, "uid-a");  // the clearing was rolled back too
  EXPECT_EQ(*store->MetaGet("sync.folder.cursor"), "3");
}

// ---- concurrency ----

TEST_F(StoreTest, ManyThreadsAtOnce) {
  // Six threads each run 150 operations, chosen by (t + i) mod 5, on the one shared store.
  constexpr int kThreads = 6, kOps = 150;
  std::atomic<int> failures{0};
  std::vector<std::string> errors;
  std::mutex errMu;
  auto fail = [&](const std::string& what) {
    ++failures;
    std::lock_guard g(errMu);
    if (errors.size() < 5) errors.push_back(what);
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kOps; ++i) {
          // i mod 40 repeats texts, so upserts often hit existing entries.
          std::string text = "t" + std::to_string(t) + " #" + std::to_string(i % 40);
          switch ((t + i) % 5) {
            case 0:
            case 1: {
              auto r = store->Upsert({.Kind = "text", .Text = text});
              if (!r) fail(r.error().Text());
              break;
            }
            case 2: {
              auto r = store->List({.Query = "t" + std::to_string(t)});
              if (!r) fail(r.error().Text());
              break;
            }
            case 3: {  // transactions: edit and delete
              auto r = store->Upsert({.Kind = "text", .Text = text + " edit"});
              if (!r) { fail(r.error().Text()); break; }
              auto u = store->UpdateText(r->Entry.ID, text + " edited " + std::to_string(i));
              // Another thread's delete, prune or edit can remove or take the target, so a
              // duplicate or NoRows error is allowed here.
              if (!u && u.error().Text() != "an identical entry already exists" && !u.error().Is(Errc::NoRows))
                fail(u.error().Text());
              auto d = store->Delete(r->Entry.ID, "uid-" + std::to_string(t) + "-" + std::to_string(i));
              if (!d) fail(d.error().Text());
              break;
            }
            case 4: {
              // Resets and prunes race with captures and deletes from the other threads.
              auto r = store->ResetSyncIdentity();
              if (!r) fail(r.error().Text());
              auto p = store->Prune(100);
              if (!p) fail(p.error().Text());
              break;
            }
          }
        }
      });
    }
  }
  // The jthreads join at the end of the block above, so every operation has finished before
  // counting failures.
  EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors[0]);
  // Every delete left its tombstone or was cleared by a later reset; the table is consistent.
  RawDb raw(dir / "history.db");
  // integrity_check returns the single row "ok" for a consistent file.
  EXPECT_EQ(raw.One("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace corvane::store
