// The X11 clipboard bridge against a real X server (Xvfb + openbox), with
// copies made by other X clients (clip_fixture, xclip).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/log.h"
#include "clip/watcher.h"
#include "platform/linux/clip_formats.h"
#include "platform/linux/x11_bridge.h"
#include "testing.h"
#include "x_session.h"

namespace corvane::platform::linux_ {
namespace {

using namespace std::chrono_literals;
using clip::RawClip;
using clip::ReadCode;
using corvane::testing::Child;

// Checks cond every 5 ms until it holds or limit passes, then checks once more, so a condition met
// right at the deadline still counts.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Applications directory with one entry, found through XDG_DATA_HOME (set
// before GTK/GIO first read it).
class DesktopEntries : public ::testing::Environment {
 public:
  // Runs once before any test: writes a desktop entry whose StartupWMClass, NamedFixture, is the
  // class the FrontmostApp test gives its second window, and points XDG_DATA_HOME at its
  // directory.
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() + "/applications");
    corvane::testing::WriteFileOrDie(dir_.path() + "/applications/clip-named-fixture.desktop",
                                     "[Desktop Entry]\nType=Application\nName=Fixture Deluxe\nExec=true\n"
                                     "StartupWMClass=NamedFixture\n");
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
  }

 private:
  // Kept for the environment's lifetime, so the entry stays on disk for every test.
  corvane::testing::TempDir dir_;
};
// gtest takes ownership of the environment; the variable exists only to register it during static
// initialisation.
[[maybe_unused]] auto* const desktopEntries = ::testing::AddGlobalTestEnvironment(new DesktopEntries);

// clip_fixture is expected beside the test executables.
std::string fixturePath() { return corvane::testing::TestBinDir() + "/clip_fixture"; }

// A small RGBA image with distinct pixels, encoded as `type` ("png", "bmp").
std::string encodeImage(const char* type) {
  // 3x2 pixels, three channels, 8 bits each; channel c of pixel (x, y) is 40x+100y+7c, so pixel
  // (2,1) is 180, 187, 194. Every pixel differs, so a decoder that swaps rows or channels changes
  // the result.
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  // Rows are addressed through the rowstride, which can be larger than width times 3 because of
  // padding.
  int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      for (int c = 0; c < 3; ++c) px[y * stride + x * 3 + c] = static_cast<guchar>(40 * x + 100 * y + 7 * c);
    }
  }
  gchar* buf = nullptr;
  gsize n = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &n, type, nullptr, nullptr);
  std::string out(buf, n);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

// Decoded RGB pixels of an image, for comparing images across formats.
std::string pixelsOf(std::span<const uint8_t> data) {
  // The loader finds the format from the bytes themselves; data that does not decode leaves no
  // pixbuf, and the result is then an empty string.
  GdkPixbufLoader* l = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_write(l, data.data(), data.size(), nullptr);
  gdk_pixbuf_loader_close(l, nullptr);
  std::string out;
  if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(l)) {
    int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb), ch = gdk_pixbuf_get_n_channels(pb);
    int stride = gdk_pixbuf_get_rowstride(pb);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    // The size prefix makes images of different dimensions compare unequal even if their pixel
    // bytes happened to match. Only the first three of ch channels are copied, so any alpha is
    // ignored.
    out = std::to_string(w) + "x" + std::to_string(h) + ":";
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) out.push_back(static_cast<char>(px[y * stride + x * ch + c]));
      }
    }
  }
  g_object_unref(l);
  return out;
}

class X11BridgeTest : public ::testing::Test {
 protected:
  // One bridge serves every test in the suite, with short time-outs (500 ms for targets, 2 s for
  // data) so that hung owners do not stall the run. Without an X session it stays null, and SetUp
  // skips each test before it is used.
  static void SetUpTestSuite() {
    if (!corvane::testing::XSessionReady()) return;
    X11BridgeOptions opts;
    opts.targetsTimeout = 500ms;
    opts.fetchTimeout = 2000ms;
    bridge_ = NewX11Bridge(opts).release();
  }
  static void TearDownTestSuite() {
    delete bridge_;
    bridge_ = nullptr;
  }
  void SetUp() override {
    if (!corvane::testing::XSessionReady()) GTEST_SKIP() << corvane::testing::XSessionSkipReason();
    // Fails the test and prints the reason if the bridge could not reach the display.
    ASSERT_TRUE(bridge_->Available().has_value()) << bridge_->Available().error().Text();
  }

  // Starts a fixture that owns the clipboard with the given targets and waits
  // until the bridge has seen the ownership change.
  std::unique_ptr<Child> Own(std::vector<std::string> offers, const char* hang = nullptr) {
    std::vector<std::string> argv{fixturePath()};
    for (auto& o : offers) {
      argv.push_back("--own");
      argv.push_back(o);
    }
    if (hang != nullptr) argv.push_back(hang);
    // Sequence is taken before the fixture starts, so any later change shows the bridge noticed
    // the new owner.
    int64_t before = bridge_->Sequence();
    auto c = std::make_unique<Child>(argv);
    EXPECT_TRUE(c->WaitFor("owned")) << "fixture did not take the clipboard";
    EXPECT_TRUE(eventually([&] { return bridge_->Sequence() != before; })) << "no owner-change seen";
    return c;
  }
  // Starts a fixture window and waits until it is the active window.
  std::unique_ptr<Child> Window(const std::string& cls, bool noPid, uintptr_t* id) {
    std::vector<std::string> argv{fixturePath(), "--window", cls};
    if (noPid) argv.push_back("--no-pid");
    auto c = std::make_unique<Child>(argv);
    auto line = c->ReadLine();
    EXPECT_TRUE(line && line->starts_with("window ")) << "fixture window did not map";
    *id = line ? std::stoul(line->substr(7), nullptr, 16) : 0;
    // Waits until the window manager has made the window active, as the bridge reports it.
    EXPECT_TRUE(eventually([&] { return bridge_->FrontmostApp().Handle == *id; })) << "window never became active";
    return c;
  }
  static std::string xclipOut(const std::string& target = "") {
    std::vector<std::string> argv{"/usr/bin/xclip", "-selection", "clipboard", "-o"};
    if (!target.empty()) {
      argv.push_back("-t");
      argv.push_back(target);
    }
    // xclip acts as an independent client, so the checks see exactly what the current owner
    // serves.
    auto r = corvane::testing::RunProcess(argv, {}, 20);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // Released from its unique_ptr so it can live in a static for the whole suite; TearDownTestSuite
  // deletes it.
  static inline clip::Bridge* bridge_ = nullptr;
};

TEST_F(X11BridgeTest, ReadsForeignCopiesInPreferenceOrder) {
  corvane::testing::TempDir tmp;
  // The same image in three encodings, written to files for @file offers; junk is served under
  // image types whose bytes cannot decode.
  const std::string png = encodeImage("png");
  const std::string bmp = encodeImage("bmp");
  const std::string tiff = encodeImage("tiff");
  corvane::testing::WriteFileOrDie(tmp / "img.png", png);
  corvane::testing::WriteFileOrDie(tmp / "img.bmp", bmp);
  corvane::testing::WriteFileOrDie(tmp / "img.tiff", tiff);
  corvane::testing::WriteFileOrDie(tmp / "junk", "this is not an image at all");
  const std::string pngArg = "image/png=@" + (tmp / "img.png");
  // Each case lists the fixture's offers and the expected code, the expected text for text and
  // file results, whether the pixels must match the test image, and the secret flag.
  struct Case {
    const char* name;
    std::vector<std::string> offers;
    ReadCode code;
    std::string text;  // Text/Files: the expected text
    bool image;        // Image: pixels equal to the test image
    bool secret;
  };
  // A file list wins over text; text wins over an image unless it is empty or invalid UTF-8; BMP
  // and TIFF are converted to PNG; images that do not decode, and empty text alone, read as
  // Nothing.
  const Case cases[] = {
      {"text", {"UTF8_STRING=h\\xc3\\xa9llo w\\xc3\\xb6rld"}, ReadCode::Text, "héllo wörld", false, false},
      {"png", {pngArg}, ReadCode::Image, "", true, false},
      {"uri list beats text; non-file URIs skipped, escapes decoded",
       {"text/uri-list=file:///tmp/a%20b.txt\\r\\nhttps://example.org/x\\r\\n# note\\r\\nfile://localhost/etc/hosts\\r\\n",
        "UTF8_STRING=a b.txt"},
       ReadCode::Files, "/tmp/a b.txt\n/etc/hosts", false, false},
      {"gnome copied files", {"x-special/gnome-copied-files=copy\\nfile:///home/u/r%C3%A9sum%C3%A9.pdf", "UTF8_STRING=x"},
       ReadCode::Files, "/home/u/résumé.pdf", false, false},
      {"only web URIs: the text", {"text/uri-list=https://example.org/\\r\\n", "UTF8_STRING=https://example.org/"},
       ReadCode::Text, "https://example.org/", false, false},
      {"text plus image: the text", {"UTF8_STRING=caption", pngArg}, ReadCode::Text, "caption", false, false},
      {"empty text plus image: the image", {"UTF8_STRING=", pngArg}, ReadCode::Image, "", true, false},
      {"invalid UTF-8 plus image: the image", {"UTF8_STRING=\\xff\\xfe", pngArg}, ReadCode::Image, "", true, false},
      {"Latin-1 STRING only", {"STRING=caf\\xe9"}, ReadCode::Text, "café", false, false},
      {"BMP only: converted to PNG", {"image/bmp=@" + (tmp / "img.bmp")}, ReadCode::Image, "", true, false},
      {"TIFF only: converted to PNG", {"image/tiff=@" + (tmp / "img.tiff")}, ReadCode::Image, "", true, false},
      {"PNG that is not one", {"image/png=@" + (tmp / "junk")}, ReadCode::Nothing, "", false, false},
      {"BMP that does not decode", {"image/bmp=@" + (tmp / "junk")}, ReadCode::Nothing, "", false, false},
      {"password manager secret", {"UTF8_STRING=hunter2", "x-kde-passwordManagerHint=secret"}, ReadCode::Text,
       "hunter2", false, true},
      {"empty text only", {"UTF8_STRING="}, ReadCode::Nothing, "", false, false},
  };
  // Reference pixels from the PNG; an empty string would mean the test image itself failed to
  // decode.
  const std::string wantPixels = pixelsOf(base::AsBytes(png));
  ASSERT_FALSE(wantPixels.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is terminated at the end of each iteration, before the next case takes the
    // clipboard.
    auto owner = Own(c.offers);
    RawClip got = bridge_->ReadRaw();
    EXPECT_EQ(got.code, c.code);
    if (c.code == ReadCode::Image) {
      EXPECT_TRUE(LooksLikePng(got.data));
      if (c.image) {
        EXPECT_EQ(pixelsOf(got.data), wantPixels);
      }
      // When the offer is a PNG, its bytes must come back unchanged, not re-encoded.
      if (c.offers.back().starts_with("image/png")) {
        EXPECT_EQ(std::string(got.data.begin(), got.data.end()), png);
      }
    } else {
      EXPECT_EQ(got.text, c.text);
    }
    // The secret flag is only checked when something was read.
    if (c.code != ReadCode::Nothing) {
      EXPECT_EQ(got.secret, c.secret);
    }
  }
}

TEST_F(X11BridgeTest, WritesAreServedToOtherClientsAfterTheWriterMovedOn) {
  // The length of 11 keeps the embedded NUL that a plain C-string constructor would stop at; the
  // emoji adds a four-byte UTF-8 sequence.
  const std::string text = std::string("zwölf\0nach", 11) + " 🙂";
  // The writing thread ends before anyone reads: the GTK thread keeps serving.
  std::thread([&] {
    clip::Content c;
    c.Kind = clip::Kind::Text;
    c.Text = text;
    ASSERT_TRUE(bridge_->Write(c).has_value());
  }).join();
  EXPECT_EQ(xclipOut(), text);  // whole, NUL included
  // Reading back the bridge's own write goes through the same read path as a foreign copy.
  RawClip own = bridge_->ReadRaw();
  EXPECT_EQ(own.code, ReadCode::Text);
  EXPECT_EQ(own.text, text);

  const std::string png = encodeImage("png");
  clip::Content img;
  img.Kind = clip::Kind::Image;
  img.PNG.assign(png.begin(), png.end());
  ASSERT_TRUE(bridge_->Write(img).has_value());
  EXPECT_EQ(xclipOut("image/png"), png);
  // The TARGETS list must include the other image types the bridge offers besides PNG.
  const std::string targets = xclipOut("TARGETS");
  EXPECT_NE(targets.find("image/bmp"), std::string::npos) << targets;
  EXPECT_NE(targets.find("image/tiff"), std::string::npos) << targets;
  // BMP served on request must decode to the same pixels as the PNG that was written.
  EXPECT_EQ(pixelsOf(base::AsBytes(xclipOut("image/bmp"))), pixelsOf(base::AsBytes(png)));

  // Bytes that do not decode: refused, and the image stays on the clipboard.
  clip::Content bad;
  bad.Kind = clip::Kind::Image;
  bad.PNG = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
  auto st = bridge_->Write(bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "clipboard: failed to write image");
  // The refused write leaves the earlier image on the clipboard.
  EXPECT_EQ(xclipOut("image/png"), png);

  clip::Content files;
  files.Kind = clip::Kind::Files;
  files.Files = {"/tmp/a b", "/x/ü"};
  ASSERT_TRUE(bridge_->Write(files).has_value());
  // Paths are percent-encoded: the space becomes %20 and ü its UTF-8 bytes %C3%BC. text/uri-list
  // lines end in CR LF, while the GNOME list starts with the copy action and has no final newline.
  EXPECT_EQ(xclipOut("text/uri-list"), "file:///tmp/a%20b\r\nfile:///x/%C3%BC\r\n");
  EXPECT_EQ(xclipOut("x-special/gnome-copied-files"), "copy\nfile:///tmp/a%20b\nfile:///x/%C3%BC");
  // A plain text request gets the paths joined by newlines.
  EXPECT_EQ(xclipOut(), "/tmp/a b\n/x/ü");
  RawClip back = bridge_->ReadRaw();
  EXPECT_EQ(back.code, ReadCode::Files);
  EXPECT_EQ(back.text, "/tmp/a b\n/x/ü");
}

// A counting wrapper, so fake time can be advanced exactly one tick at a time.
class CountingBridge final : public clip::Bridge {
 public:
  // Holds a reference, so inner must outlive the wrapper.
  explicit CountingBridge(clip::Bridge& inner) : inner_(inner) {}
  std::atomic<int> sequenceCalls{0};
  // The count goes up only after the inner call returns, so a caller that sees the new count knows
  // that poll has finished.
  int64_t Sequence() override {
    int64_t s = inner_.Sequence();
    sequenceCalls.fetch_add(1);
    return s;
  }
  RawClip ReadRaw() override { return inner_.ReadRaw(); }
  clip::Source FrontmostApp() override { return inner_.FrontmostApp(); }
  clip::Point CursorPosition() override { return inner_.CursorPosition(); }
  void SendPaste() override { inner_.SendPaste(); }
  bool CanSendPaste() override { return inner_.CanSendPaste(); }
  bool RequestPastePermission() override { return inner_.RequestPastePermission(); }
  void Activate(const clip::Source& s) override { inner_.Activate(s); }
  void ActivateSelf() override { inner_.ActivateSelf(); }
  void SetDockIconVisible(bool v) override { inner_.SetDockIconVisible(v); }
  std::string DebugWindows() override { return inner_.DebugWindows(); }

 protected:
  // Writes through this wrapper always fail; the test writes through the real bridge instead.
  bool WriteText(std::string_view) override { return false; }
  bool WritePNG(std::span<const uint8_t>) override { return false; }
  bool WriteFiles(const std::vector<std::string>&) override { return false; }

 private:
  clip::Bridge& inner_;
};

TEST_F(X11BridgeTest, WatcherSeesSelfWriteThenForeignCopyAndHonoursPause) {
  CountingBridge counting(*bridge_);
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::pair<clip::Content, clip::Source>> got;
  // The watcher polls every 300 ms of fake time. The callback records into got under mu, which
  // count also takes.
  auto w = clip::NewWatcher(counting, clock, 300ms, [&](const clip::Content& c, const clip::Source& s) {
    std::lock_guard g(mu);
    got.emplace_back(c, s);
  });
  // The watcher counts as parked once it has called Sequence again and is the only waiter on the
  // fake clock, that is, once it has finished one poll and sleeps until the next advance.
  auto parked = [&](int before) {
    return eventually([&] { return counting.sequenceCalls.load() > before && clock.Waiters() == 1; });
  };
  auto tick = [&] {
    int before = counting.sequenceCalls.load();
    // Advancing exactly one interval releases exactly one poll.
    clock.Advance(300ms);
    ASSERT_TRUE(parked(before));
  };
  auto count = [&] {
    std::lock_guard g(mu);
    return got.size();
  };
  w->Start();
  ASSERT_TRUE(parked(0));

  int64_t before = bridge_->Sequence();
  // Marked before the write, so the change the write causes is attributed to self.
  w->MarkSelfWrite();
  clip::Content ours;
  ours.Kind = clip::Kind::Text;
  ours.Text = "ours";
  ASSERT_TRUE(bridge_->Write(ours).has_value());
  // Waits for the bridge to see the new owner before the tick, so that poll observes it.
  ASSERT_TRUE(eventually([&] { return bridge_->Sequence() != before; }));
  tick();
  auto foreign = Own({"UTF8_STRING=theirs"});
  tick();
  ASSERT_EQ(count(), 2u);
  EXPECT_EQ(got[0].first.Text, "ours");
  EXPECT_EQ(got[0].second, clip::Source{.Self = true});
  EXPECT_EQ(got[1].first.Text, "theirs");
  EXPECT_FALSE(got[1].second.Self);

  // A copy made while paused is not reported even after resuming, so the count is still two after
  // the tick that follows the unpause.
  w->SetPaused(true);
  auto paused = Own({"UTF8_STRING=while paused"});
  tick();
  w->SetPaused(false);
  tick();
  EXPECT_EQ(count(), 2u);
  auto after = Own({"UTF8_STRING=after pause"});
  tick();
  ASSERT_EQ(count(), 3u);
  EXPECT_EQ(got[2].first.Text, "after pause");
  w->Stop();
}

TEST_F(X11BridgeTest, LargeCopyArrivesWholeInIncrementalTransfer) {
  // xclip hands large data over in INCR chunks.
  corvane::testing::TempDir tmp;
  std::string big;
  // About 3 MB of multi-byte UTF-8, so a lost or reordered chunk shows up as a size or content
  // mismatch.
  for (int i = 0; big.size() < 3'000'000; ++i) big += "line " + std::to_string(i) + " ünïcödé\n";
  corvane::testing::WriteFileOrDie(tmp / "big.txt", big);
  int64_t before = bridge_->Sequence();
  // -quiet keeps xclip in the foreground serving the selection until the Child ends it at the end
  // of the test.
  Child xclip({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", tmp / "big.txt"});
  ASSERT_TRUE(eventually([&] { return bridge_->Sequence() != before; }));
  RawClip got = bridge_->ReadRaw();
  EXPECT_EQ(got.code, ReadCode::Text);
  EXPECT_EQ(got.text.size(), big.size());
  // EXPECT_TRUE keeps a mismatch from printing both multi-megabyte strings.
  EXPECT_TRUE(got.text == big);
}

TEST_F(X11BridgeTest, OwnerThatNeverAnswersTimesOut) {
  // Silent from the start: one targets time-out (500 ms). Silent on data: one
  // fetch time-out (2 s), not one per offered target.
  for (const char* mode : {"--hang", "--hang-data"}) {
    SCOPED_TRACE(mode);
    // Three targets are offered, so per-target time-outs would add up.
    auto hung = Own({"UTF8_STRING=never", "text/uri-list=file:///x", "image/png=x"}, mode);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bridge_->ReadRaw().code, ReadCode::Nothing);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // one per target would be 6 s
  }
  // The next owner is read normally.
  auto fine = Own({"UTF8_STRING=fine"});
  // A hung owner must not leave the bridge stuck for later reads.
  EXPECT_EQ(bridge_->ReadRaw().text, "fine");
}

TEST_F(X11BridgeTest, FrontmostAppFromTheActiveWindow) {
  uintptr_t id = 0;
  // With _NET_WM_PID set, the bridge reports the PID from that property, the executable name as ID
  // and the WM_CLASS class as Name.
  auto win = Window("CorvaneFixture", false, &id);
  auto s = bridge_->FrontmostApp();
  EXPECT_EQ(s.PID, win->pid());
  EXPECT_EQ(s.ID, "clip_fixture");
  EXPECT_EQ(s.Name, "CorvaneFixture");
  EXPECT_EQ(s.Handle, id);
  EXPECT_FALSE(s.Self);

  // No _NET_WM_PID: the X-Resource extension names the process; the name
  // comes from the .desktop entry whose StartupWMClass matches.
  uintptr_t id2 = 0;
  auto named = Window("NamedFixture", true, &id2);
  s = bridge_->FrontmostApp();
  EXPECT_EQ(s.PID, named->pid());
  EXPECT_EQ(s.Name, "Fixture Deluxe");

  // Activation brings the first window back; a vanished window, or one that
  // now belongs to another process, is left alone.
  bridge_->Activate(clip::Source{.PID = win->pid(), .Handle = id});
  // Polled because activation goes through the window manager.
  EXPECT_TRUE(eventually([&] { return bridge_->FrontmostApp().Handle == id; }));
  bridge_->Activate(clip::Source{.PID = 999999, .Handle = id2});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bridge_->FrontmostApp().Handle, id);
  // Destroying the Child terminates the fixture, so its window vanishes.
  named.reset();
  bridge_->Activate(clip::Source{.PID = 999999, .Handle = id2});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bridge_->FrontmostApp().Handle, id);
}

TEST_F(X11BridgeTest, PasteKeystrokeReachesTheFocusedWindow) {
  // Asserted first, because without paste support the rest could only time out.
  ASSERT_TRUE(bridge_->CanSendPaste());
  EXPECT_TRUE(bridge_->RequestPastePermission());
  uintptr_t id = 0;
  auto win = Window("PasteTarget", false, &id);
  // The keystroke goes to the focused window, so focus must have arrived first.
  ASSERT_TRUE(win->WaitFor("focused"));
  bridge_->SendPaste();
  EXPECT_TRUE(win->WaitFor("paste", 5s));
}

TEST_F(X11BridgeTest, PointerAndDiagnostics) {
  auto r = corvane::testing::RunProcess({"/usr/bin/xdotool", "mousemove", "123", "45"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Polled because the pointer move reaches the bridge asynchronously.
  EXPECT_TRUE(eventually([&] { return bridge_->CursorPosition() == clip::Point{123, 45}; }));
  EXPECT_TRUE(bridge_->DebugWindows().ends_with("activationPolicy=1 active=0")) << bridge_->DebugWindows();
  bridge_->SetDockIconVisible(true);  // no equivalent: must simply not fail
}

// Without a display every operation answers empty or fails cleanly, and the
// reason is logged once. Runs in a child process: GTK initialises once per process.
TEST(X11BridgeNoDisplay, AnswersEmptyAndSaysWhyOnce) {
  // Parent side: reruns this binary, filtered to this test, with DISPLAY unset and the marker
  // variable set, then checks the child's exit code and standard error.
  if (std::getenv("CORVANE_TEST_NODISPLAY") == nullptr) {
    auto r = corvane::testing::RunProcess({"/proc/self/exe", "--gtest_filter=X11BridgeNoDisplay.*"},
                                          {{"DISPLAY", std::nullopt}, {"CORVANE_TEST_NODISPLAY", "1"}}, 60);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    size_t first = r.err.find("clipboard unavailable");
    EXPECT_NE(first, std::string::npos) << r.err;
    // Searching again past the first hit shows the message is logged once, although the child
    // creates two bridges.
    EXPECT_EQ(r.err.find("clipboard unavailable", first + 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no X display: DISPLAY is not set"), std::string::npos) << r.err;
    return;
  }
  auto log = std::make_shared<base::Logger>(base::LogLevel::Info);
  // Both bridges share one logger, so the once-only message must hold across instances.
  for (int i = 0; i < 2; ++i) {
    auto b = NewX11Bridge({.log = log});
    ASSERT_FALSE(b->Available().has_value());
    EXPECT_EQ(b->Available().error().Text(), "no X display: DISPLAY is not set");
    EXPECT_TRUE(b->Available().error().Is(base::Errc::Unavailable));
    EXPECT_EQ(b->Sequence(), 0);
    EXPECT_EQ(b->ReadRaw().code, ReadCode::Nothing);
    EXPECT_EQ(b->FrontmostApp(), clip::Source{});
    EXPECT_EQ(b->CursorPosition(), clip::Point{});
    EXPECT_FALSE(b->CanSendPaste());
    b->SendPaste();
    b->Activate(clip::Source{.PID = 1, .Handle = 1});
    b->ActivateSelf();
    EXPECT_EQ(b->DebugWindows(), "");
    clip::Content c;
    c.Kind = clip::Kind::Text;
    c.Text = "x";
    // Write fails with its own message rather than the display reason.
    EXPECT_EQ(b->Write(c).error().Text(), "clipboard: failed to write text");
  }
}

// When the X server goes away the process ends with status 1 (GTK cannot go
// on without its display) instead of crashing. Runs in a child process on a
// display of its own.
TEST(X11BridgeDisplayLoss, EndsTheProcessCleanly) {
  // Child side: serves a copy, prints ready, then keeps calling the bridge for about 10 s (200
  // times 50 ms); the process must exit with status 1 before the loop finishes.
  if (std::getenv("CORVANE_TEST_XGONE") != nullptr) {
    auto b = NewX11Bridge();
    ASSERT_TRUE(b->Available().has_value());
    clip::Content c;
    c.Kind = clip::Kind::Text;
    c.Text = "served";
    ASSERT_TRUE(b->Write(c).has_value());
    // The leading newline puts ready on a line of its own whatever was printed before, so WaitFor
    // can match it exactly.
    std::printf("\nready\n");
    std::fflush(stdout);
    for (int i = 0; i < 200; ++i) {
      (void)b->Sequence();
      (void)b->FrontmostApp();
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "still running after the X server went away";
  }
  if (!corvane::testing::XSessionReady()) GTEST_SKIP() << corvane::testing::XSessionSkipReason();
  // -displayfd 1 makes Xvfb pick a free display number and write it to its standard output, which
  // is read here as one line.
  auto xvfb = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp"});
  auto num = xvfb->ReadLine(20s);
  ASSERT_TRUE(num && !num->empty());
  Child test({"/proc/self/exe", "--gtest_filter=X11BridgeDisplayLoss.*"},
             {{"DISPLAY", ":" + *num}, {"CORVANE_TEST_XGONE", "1"}, {"CORVANE_TEST_NODISPLAY", "1"}});
  ASSERT_TRUE(test.WaitFor("ready", 20s));
  // Destroying the Child terminates Xvfb, which takes the display away from the child test.
  xvfb.reset();
  // Wait returns 1 only for a normal exit with status 1; a crash would give 128 plus the signal
  // number.
  EXPECT_EQ(test.Wait(10s), 1);
}

// Only local file URIs are kept: the host must be empty or localhost, the scheme matches in any
// case, and the query and fragment are cut. Entries with malformed escapes, or escapes that decode
// to a newline or NUL, are dropped, and gnome true skips the leading action line.
TEST(ClipFormats, FileListsAndUris) {
  struct Case {
    const char* name;
    std::string data;
    bool gnome;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"CR LF, comment, empty lines", "# c\r\nfile:///a\r\n\r\nfile:///b%20c\r\n", false, {"/a", "/b c"}},
      {"remote host and other schemes skipped", "file://otherhost/x\nhttp://h/y\nFILE://localhost/z", false, {"/z"}},
      {"gnome action line", "cut\nfile:///a\nfile:///b", true, {"/a", "/b"}},
      {"single-slash form", "file:/a/b", false, {"/a/b"}},
      {"query and fragment dropped", "file:///a/b?x=1#f", false, {"/a/b"}},
      {"escapes that would break the list", "file:///a%0Ab\nfile:///nul%00\nfile:///ok", false, {"/ok"}},
      {"bad escapes and relative paths", "file:///a%2\nfile:///%zz\nfile:rel/x\nfile://", false, {}},
      {"trailing NUL", std::string("file:///a\n\0", 11), false, {"/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseFileList(c.data, c.gnome), c.want);
  }
  // FileUri escapes the space, %, # and ?, and writes ü as its UTF-8 bytes. The round trip through
  // UriListOf and ParseFileList must give the paths back unchanged, the tab included.
  EXPECT_EQ(FileUri("/a b/ü%#?"), "file:///a%20b/%C3%BC%25%23%3F");
  EXPECT_EQ(ParseFileList(UriListOf({"/a b/ü%#?", "/x\ty"}), false), (std::vector<std::string>{"/a b/ü%#?", "/x\ty"}));
  // Each Latin-1 byte above 0x7F becomes two UTF-8 bytes.
  EXPECT_EQ(Latin1ToUtf8("caf\xe9 \xff"), "café ÿ");
}

}  // namespace
}  // namespace corvane::platform::linux_
