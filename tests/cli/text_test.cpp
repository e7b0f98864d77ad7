/*
 * Table-driven gtest cases pin down the command-line text helpers: Quote escaping, PadRight
 * padding by code point, ParseDuration and FormatDuration, and FlagSet parsing with its usage and
 * error output. All flag tests go through one helper, parse. It builds a fresh FlagSet with four
 * flags on every call, runs Parse with messages captured in a string stream, and returns the
 * values, outcome, leftover arguments and messages together. Because the set is rebuilt for each
 * case, no flag state carries over between cases.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "cli/flags.h"
#include "cli/quote.h"

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  };
  // The input with explicit length 3 starts with a NUL byte, so a plain literal would have stopped
  // there and produced an empty string.
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"h\u00e9llo w\u00f6rld \u2605 \u65e5\u672c\u8a9e \u0645\u0631\u062d\u0628\u0627", "\"h\u00e9llo w\u00f6rld \u2605 \u65e5\u672c\u8a9e \u0645\u0631\u062d\u0628\u0627\""},
      {"e\u0301", "\"e\u0301\""},                  // combining mark kept
      {"\U0001F600 \U0001FA77", "\"\U0001F600 \U0001FA77\""},  // emoji, also one of Unicode 15
      {"\uFFFD", "\"\uFFFD\""},                    // a real replacement character is printable
      {"a\u00a0b", R"("a\u00a0b")"},               // no-break space
      {"\u3000", R"("\u3000")"},                   // ideographic space
      {"\u0085", R"("\u0085")"},                   // C1 control
      {"\u200b\u2028\u2029", R"("\u200b\u2028\u2029")"},
      {"\ue000", R"("\ue000")"},                   // private use
      {"\U000E0001", R"("\U000e0001")"},           // format character above the BMP
      {"\U0010FFFF", R"("\U0010ffff")"},           // unassigned
      {"\xff", R"("\xff")"},                       // invalid bytes one by one
      {"a\xe2\x82z", R"("a\xe2\x82z")"},          // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},              // overlong
  };
  for (const auto& c : cases) {
    // Labels any failure with the expected output so the failing row can be found inside the loop.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Width counts code points, not bytes: the two-character input is six bytes in UTF-8 yet gets two
// spaces to reach width 4. An input already wider than the width comes back unchanged, never cut.
TEST(Quote, PadRightCountsCodePoints) {
  EXPECT_EQ(PadRight("text", 6), "text  ");
  EXPECT_EQ(PadRight("\u65e5\u672c", 4), "\u65e5\u672c  ");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
  EXPECT_EQ(PadRight("", 2), "  ");
}

// Each row says whether parsing must succeed; want is compared by raw tick count only when ok is
// true.
TEST(Duration, Parse) {
  struct Case {
    const char* in;
    bool ok;
    Duration want;
  };
  // Units may be chained, signed, fractional or written with either micro sign. A bare number is
  // accepted only for zero. Whitespace and upper-case units are rejected. Digits past nanosecond
  // precision truncate, so 0.0000000001s gives 0ns. The int64 nanosecond limits parse exactly,
  // while one past the maximum, 3000000h and a 20-digit second count all fail as out of range.
  const Case cases[] = {
      {"500ms", true, 500ms},
      {"8s", true, 8s},
      {"2m", true, 2min},
      {"1h30m", true, 90min},
      {"1.5h", true, 90min},
      {"0", true, 0s},
      {"-0", true, 0s},
      {"0s", true, 0s},
      {"-2m", true, -2min},
      {"+3s", true, 3s},
      {"1h1m1s1ms1us1ns", true, 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"1\u00b5s", true, 1us},
      {"1\u03bcs", true, 1us},
      {".5s", true, 500ms},
      {"5.s", true, 5s},
      {"0.000000001s", true, 1ns},
      {"0.0000000001s", true, 0ns},
      {"9223372036854775807ns", true, Duration(INT64_MAX)},
      {"-9223372036854775808ns", true, Duration(INT64_MIN)},
      {"", false, {}},
      {"8", false, {}},
      {"s", false, {}},
      {"-", false, {}},
      {".s", false, {}},
      {"1x", false, {}},
      {"1hh", false, {}},
      {"1.2.3s", false, {}},
      {" 8s", false, {}},
      {"8 s", false, {}},
      {"8S", false, {}},
      {"9223372036854775808ns", false, {}},
      {"3000000h", false, {}},
      {"99999999999999999999s", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    // On a mismatch the message shows whichever exists: the formatted value that parsed, or the
    // error text.
    ASSERT_EQ(d.has_value(), c.ok) << (d ? FormatDuration(*d) : d.error().Text());
    if (c.ok) {
      EXPECT_EQ(d->count(), c.want.count());
    }
  }
  // Pins the error wording: a "time:" prefix, the unit or the missing-unit reason, and the whole
  // input quoted.
  EXPECT_EQ(ParseDuration("1x").error().Text(), R"(time: unknown unit "x" in duration "1x")");
  EXPECT_EQ(ParseDuration("8").error().Text(), R"(time: missing unit in duration "8")");
}

// Below one second the largest fitting unit is used, with a fractional part (1100ns gives 1.1µs).
// From one minute up, hours, minutes and seconds are printed with zero parts kept, e.g. 90min
// gives 1h30m0s. Each output is parsed back and must give the same count, including INT64_MIN,
// whose magnitude has no positive int64.
TEST(Duration, Format) {
  struct Case {
    Duration in;
    const char* want;
  };
  const Case cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {8s, "8s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {90min, "1h30m0s"},
      {-2min, "-2m0s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
    auto back = ParseDuration(FormatDuration(c.in));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->count(), c.in.count());
  }
}

// Expected usage text: a "Usage of <name>:" header, then the flags sorted by name, each with its
// type and a tab-led description. The duration default is shown, while empty string defaults print
// nothing.
constexpr const char* kListUsage =
    "Usage of sync list:\n"
    "  -email string\n"
    "    \taccount email\n"
    "  -for duration\n"
    "    \thow long to run the engine (default 8s)\n"
    "  -path string\n"
    "    \tsync folder\n"
    "  -text string\n"
    "    \ttext to add\n";

// Bundles everything one parse call yields, so tests can compare values, outcome, leftovers and
// messages after the FlagSet is gone.
struct Parsed {
  std::string email, path, text;
  Duration forDuration{};
  FlagSet::Outcome outcome{};
  std::vector<std::string> rest;
  std::string msgs;
};

// email_default lets a test give the email flag a non-empty default. Flags are registered out of
// name order, so the usage test also checks the sorting.
Parsed parse(const std::vector<std::string>& args, const std::string& email_default = "") {
  Parsed p;
  FlagSet fs("sync list");
  fs.String(&p.email, "email", email_default, "account email");
  fs.String(&p.path, "path", "", "sync folder");
  fs.String(&p.text, "text", "", "text to add");
  fs.DurationFlag(&p.forDuration, "for", 8s, "how long to run the engine");
  std::ostringstream msgs;
  p.outcome = fs.Parse(args, msgs);
  // Args holds what Parse left unconsumed: the first non-flag argument and everything after it, or
  // what follows "--".
  p.rest = fs.Args();
  p.msgs = msgs.str();
  return p;
}

TEST(Flags, ParsesValues) {
  struct Case {
    std::vector<std::string> args;
    std::string text, path;
    Duration forDuration;
    std::vector<std::string> rest;
  };
  // One or two dashes are equivalent, and "=" splits at the first equals sign only. The word after
  // a string flag is its value even if it starts with a dash. A repeated flag keeps its last
  // value. Parsing stops at the first non-flag, a lone "-" included, and that argument and all
  // after it go to rest. "--" itself is consumed.
  const Case cases[] = {
      {{}, "", "", 8s, {}},
      {{"-text", "hello"}, "hello", "", 8s, {}},
      {{"-text=hello"}, "hello", "", 8s, {}},
      {{"--text", "x"}, "x", "", 8s, {}},
      {{"--text=x"}, "x", "", 8s, {}},
      {{"-text="}, "", "", 8s, {}},
      {{"-text=a=b"}, "a=b", "", 8s, {}},
      {{"-text", "-path"}, "-path", "", 8s, {}},  // the next argument is the value, dash or not
      {{"-text", "a", "-text", "b"}, "b", "", 8s, {}},
      {{"-text", "a", "extra", "-path", "p"}, "a", "", 8s, {"extra", "-path", "p"}},
      {{"-", "-text", "a"}, "", "", 8s, {"-", "-text", "a"}},
      {{"--", "-text", "a"}, "", "", 8s, {"-text", "a"}},
      {{"-for", "500ms", "-path", "/p"}, "", "/p", 500ms, {}},
      {{"-for=1h30m"}, "", "", 90min, {}},
      {{"-for", "0s"}, "", "", 0s, {}},
      {{"-text", "line1\nline2"}, "line1\nline2", "", 8s, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    // Success must print nothing at all, which the msgs check at the end of the loop enforces.
    ASSERT_EQ(p.outcome, FlagSet::Outcome::Ok) << p.msgs;
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.forDuration, c.forDuration);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.msgs, "");
  }
}

// Errors print their message line before the usage, while help prints the usage only. Help wins
// even after valid flags. Flag names are case-sensitive, and three dashes or an empty name are bad
// syntax. A duration without a unit reports a plain "parse error", not ParseDuration's wording.
TEST(Flags, ErrorsAndHelpPrintUsage) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string first_line;  // before the usage listing; empty for help
  };
  using O = FlagSet::Outcome;
  const Case cases[] = {
      {{"-h"}, O::Help, ""},
      {{"-help"}, O::Help, ""},
      {{"--help"}, O::Help, ""},
      {{"-text", "a", "-h"}, O::Help, ""},
      {{"-bogus"}, O::Error, "flag provided but not defined: -bogus"},
      {{"-Text", "x"}, O::Error, "flag provided but not defined: -Text"},
      {{"-text"}, O::Error, "flag needs an argument: -text"},
      {{"-for", "abc"}, O::Error, R"(invalid value "abc" for flag -for: parse error)"},
      {{"-for=8"}, O::Error, R"(invalid value "8" for flag -for: parse error)"},
      {{"---text"}, O::Error, "bad flag syntax: ---text"},
      {{"-=x"}, O::Error, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    // Builds the full expected output: the usage alone for help, otherwise the error line, a
    // newline, then the usage.
    std::string want = c.first_line.empty() ? kListUsage : c.first_line + "\n" + kListUsage;
    EXPECT_EQ(p.msgs, want);
  }
}

// A non-empty string default is listed quoted in the usage, and parsing "-h" still leaves that
// default in the variable.
TEST(Flags, UsageShowsNonEmptyStringDefaultQuoted) {
  Parsed p = parse({"-h"}, "me@example.com");
  EXPECT_NE(p.msgs.find("    \taccount email (default \"me@example.com\")\n"), std::string::npos) << p.msgs;
  EXPECT_EQ(p.email, "me@example.com");
}

}  // namespace
}  // namespace corvane::cli
