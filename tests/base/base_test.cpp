/*
 * Checks the base library through its public calls: error wrapping and propagation, Base64 and hex
 * codecs, JSON dumping, UTF-8 string helpers, log line format, context cancellation and deadlines,
 * the fake clock, and file system helpers. Each test builds its own objects or temporary directory
 * and shares no state with the others. The context and clock tests use real threads, and their
 * order of steps matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "base/clock.h"
#include "base/codec.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "testing.h"

namespace corvane::base {
namespace {

// A test-only detail type that As<HttpDetail> must find even through layers of Wrap.
struct HttpDetail : ErrorDetail {
  int status = 0;
};

TEST(Error, WrapKeepsCauseTestable) {
  Error inner("no rows in result set", Errc::NoRows);
  // Each Wrap prefixes "context: " to the text, while Is and Code still report the innermost
  // cause.
  Error outer = Error::Wrap("load", Error::Wrap("store credentials", inner));
  EXPECT_EQ(outer.Text(), "load: store credentials: no rows in result set");
  EXPECT_TRUE(outer.Is(Errc::NoRows));
  EXPECT_EQ(outer.Code(), Errc::NoRows);
  EXPECT_FALSE(outer.Is(Errc::Canceled));

  auto d = std::make_shared<HttpDetail>();
  d->status = 401;
  Error api("unauthorized", d);
  Error wrapped = Error::Wrap("push", api);
  ASSERT_NE(wrapped.As<HttpDetail>(), nullptr);
  EXPECT_EQ(wrapped.As<HttpDetail>()->status, 401);
  // As returns nullptr when no detail of that type is in the chain.
  EXPECT_EQ(outer.As<HttpDetail>(), nullptr);
}

Result<int> half(int v) {
  if (v % 2) return Failf("odd value {}", v);
  return v / 2;
}

Result<int> quarter(int v) {
  // CORVANE_TRY binds the value on success or returns the error at once. So quarter(6) gets h = 3,
  // half(3) fails, and "odd value 3" comes back with no extra text.
  CORVANE_TRY(int h, half(v));
  CORVANE_TRY(int q, half(h));
  return q;
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "odd value 3");
}

TEST(Codec, Base64RoundTripsAndRejectsMalformed) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};  // RFC 4648 §10
  for (auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto d = Base64Decode(c.encoded);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->begin(), d->end()), c.plain);
  }
  // These inputs cover missing padding, excess padding, a newline, the URL-safe '-' character,
  // padding in the middle, and leading padding.
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm9-", "Zg==Zg==", "=Zg="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad));
  }
}

TEST(Codec, Hex) {
  // The explicit length 3 keeps the leading NUL byte in the view.
  EXPECT_EQ(HexEncode(std::string_view("\x00\xab\x10", 3)), "00ab10");
  // Decoding accepts upper case, but rejects odd length and non-hex digits.
  auto d = HexDecode("00AB10");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Bytes{0, 0xab, 0x10}));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(Json, DumpEscapesLikeWebEncoders) {
  Json j;
  j["a"] = "<b>&\xe2\x80\xa8";
  j["list"] = Json::array();
  EXPECT_EQ(DumpJson(j), R"({"a":"\u003cb\u003e\u0026\u2028","list":[]})");
  EXPECT_EQ(DumpJson(j, 2), "{\n  \"a\": \"\\u003cb\\u003e\\u0026\\u2028\",\n  \"list\": []\n}");
  Json bad = std::string("x\xff");
  // An invalid byte is replaced by U+FFFD rather than failing the dump.
  EXPECT_EQ(DumpJson(bad), "\"x\xef\xbf\xbd\"");
  EXPECT_FALSE(ParseJson("{"));
  EXPECT_TRUE(ParseJson("{}"));
}

TEST(Strings, TrimAndRunes) {
  // Unicode spaces such as NBSP and the ideographic space are trimmed too, while an invalid byte
  // is kept as content.
  EXPECT_EQ(TrimSpace("\xc2\xa0 a b\t\n\xe3\x80\x80"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("x\xff "), "x\xff");
  // The invalid trailing byte counts as one rune: a, é and \xff make 3.
  EXPECT_EQ(RuneCount("a\xc3\xa9\xff"), 3u);
  EXPECT_TRUE(ValidUtf8("h\xc3\xa9"));
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
}

TEST(Log, OneLineWithQuotedValues) {
  // Time 0 prints the epoch. Values with spaces, quotes or newlines are quoted and escaped, and
  // plain ones like 3 are not.
  std::string line = Logger::Format(0, LogLevel::Warn, "sync push", {{"count", 3}, {"err", "bad \"x\"\nnext"}});
  EXPECT_EQ(line, "time=1970-01-01T00:00:00.000Z level=WARN msg=\"sync push\" count=3 err=\"bad \\\"x\\\"\\nnext\"\n");
  std::string got;
  Logger l(LogLevel::Info, [&](std::string_view s) { got += s; });
  l.Debug("hidden");
  l.Info("shown");
  EXPECT_EQ(got.find("hidden"), std::string::npos);
  EXPECT_NE(got.find("msg=shown"), std::string::npos);
}

TEST(Context, CancelDeadlineAndInheritance) {
  auto bg = Context::Background();
  // Err() holds success while the context is still live.
  EXPECT_TRUE(bg.Err());
  auto [c, src] = bg.WithCancel();
  auto child = c.WithTimeout(std::chrono::hours(1));
  EXPECT_FALSE(child.Done());
  src.request_stop();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().error().Is(Errc::Canceled));
  // Cancelling a derived context leaves its parent untouched.
  EXPECT_FALSE(bg.Done());

  auto short_ctx = bg.WithTimeout(std::chrono::milliseconds(20));
  auto longer = short_ctx.WithTimeout(std::chrono::hours(1));  // never later than the parent
  // Sleep stops at the parent's 20 ms deadline instead of running the full 5 s.
  auto r = longer.Sleep(std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Errc::DeadlineExceeded));
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");

  std::stop_source thread_stop;
  auto linked = bg.WithStopToken(thread_stop.get_token());
  std::jthread t([&] { thread_stop.request_stop(); });
  t.join();
  EXPECT_TRUE(linked.Done());
}

TEST(Clock, FakeClockWakesWaiters) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::jthread t([&](std::stop_token st) {
    clock.SleepFor(std::chrono::seconds(60), st);
    woke = true;
  });
  while (clock.Waiters() == 0) std::this_thread::yield();
  EXPECT_FALSE(woke);
  clock.Advance(std::chrono::seconds(60));
  t.join();
  EXPECT_TRUE(woke);
}

TEST(Fs, AtomicWriteModesAndDirs) {
  testing::TempDir dir;
  std::string nested = dir / "a/b/c";
  ASSERT_TRUE(MakeDirs(nested, 0700));
  struct stat st{};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::chmod(nested.c_str(), 0755), 0);
  ASSERT_TRUE(MakeDirs(nested, 0700));  // existing directories keep their mode
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::string f = nested + "/x.json";
  ASSERT_TRUE(WriteFileAtomic(f, "one", 0600));
  // Replacing a file takes the mode of the latest call, 0644, not the original 0600.
  ASSERT_TRUE(WriteFileAtomic(f, "two", 0644));
  EXPECT_EQ(*ReadFile(f), "two");
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto missing = ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Errc::NotFound));

  testing::WriteFileOrDie(dir / "file", "x");
  // MakeDirs fails when a path component is a regular file.
  EXPECT_FALSE(MakeDirs(dir / "file/sub", 0700));
}

}  // namespace
}  // namespace corvane::base
