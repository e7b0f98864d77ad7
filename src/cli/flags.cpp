/*
 * Parses and prints Go-style durations and implements the flag set. Each defined flag keeps a
 * setter closure that writes into the caller's target. Parse walks the arguments, looks each name
 * up through find and hands the value to that closure. DurationFlag links the two halves:
 * FormatDuration renders its default and ParseDuration reads its values. Parse clears and refills
 * the leftover arguments on every call, and both errors and help requests go through PrintUsage to
 * the caller's stream.
 */
#include "cli/flags.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "cli/quote.h"

namespace corvane::cli {
namespace {

// Magnitudes are accumulated unsigned up to 2^63 so that the most negative value can be parsed;
// positive results are capped one lower at the end of ParseDuration.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

base::Error invalidDuration(std::string_view orig) {
  return base::Error("time: invalid duration " + Quote(orig), base::Errc::InvalidArgument);
}

// Nanoseconds per unit, with 0 marking an unknown unit, which ParseDuration then reports by name.
// The micro unit is accepted as "us", as the micro sign and as the Greek mu.
uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00B5s" || u == "\u03BCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

base::Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", after an optional sign, is the only number allowed without a unit. "0s" also gets
  // through the loop, while "5" fails with a missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return base::Fail(invalidDuration(orig));
  uint64_t total = 0;
  while (!s.empty()) {
    // Every segment must begin with a digit or a point, so a unit that has no number before it is
    // rejected here.
    if (!(s[0] == '.' || isDigit(s[0]))) return base::Fail(invalidDuration(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checking before the multiply keeps v*10 from wrapping the uint64. The check after the add
      // caps v at 2^63.
      if (v > kMaxMagnitude / 10) return base::Fail(invalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return base::Fail(invalidDuration(orig));
    }
    // Both ".5s" and "5.s" are accepted, but a point with no digits on either side fails at the
    // check below.
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t k = 0;
      bool overflow = false;
      for (; k < s.size() && isDigit(s[k]); ++k) {
        if (overflow) continue;
        // Once another digit could push f past 2^63, the remaining digits are skipped without
        // raising scale. The fraction is truncated rather than reported as an error.
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[k] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return base::Fail(invalidDuration(orig));
    // Unit: everything up to the next number.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    // The unit runs until the next digit or point, so "1h30m" is read as 1h and then 30m. Any
    // other text becomes the unit name, and unitOf decides whether it is known.
    if (u == 0) {
      return base::Fail(base::Error("time: missing unit in duration " + Quote(orig), base::Errc::InvalidArgument));
    }
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = unitOf(unit_name);
    if (unit == 0) {
      return base::Fail(base::Error("time: unknown unit " + Quote(unit_name) + " in duration " + Quote(orig),
                                    base::Errc::InvalidArgument));
    }
    // This checks before multiplying, so a huge count of a large unit fails instead of wrapping.
    if (v > kMaxMagnitude / unit) return base::Fail(invalidDuration(orig));
    v *= unit;
    // Worked example "1.5h": v = 1 * 3.6e12, f = 5 and scale = 10, so 5 * (3.6e12 / 10) = 1.8e12
    // is added, giving 5.4e12 ns.
    if (f > 0) {
      // double keeps nanosecond precision for fractions of the largest unit.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return base::Fail(invalidDuration(orig));
    }
    total += v;
    if (total > kMaxMagnitude) return base::Fail(invalidDuration(orig));
  }
  if (neg) return Duration(static_cast<int64_t>(~total + 1));  // two's complement also covers 1<<63
  // Only positive totals are capped at 2^63-1. A negative total of exactly 2^63 yields the most
  // negative int64.
  if (total > kMaxMagnitude - 1) return base::Fail(invalidDuration(orig));
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  // The buffer is filled from its end backwards: the unit letters first, then the fraction, then
  // the integer part. w is the index of the first byte written. The longest output, for the most
  // negative value, is 25 bytes.
  char buf[32];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic gives the most negative value its magnitude of 2^63 without
  // signed overflow.
  uint64_t u = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);

  // Writes v's fraction of prec digits (trailing zeros and a bare point
  // omitted) before w and returns the integer part.
  auto frac = [&](uint64_t v, int prec) {
    // Digits are taken least significant first. print stays false until the first non-zero digit,
    // which is how the fraction's trailing zeros are dropped.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    for (; v > 0; v /= 10) buf[--w] = static_cast<char>('0' + v % 10);
  };

  if (u < 1'000'000'000) {
    // Below one second: the largest fitting sub-second unit, e.g. 1.2ms.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    // Worked example 1,200,000 ns: prec 6 and "ms". frac reads the digits 0,0,0,0,0,2, writes "2"
    // and then ".", and returns 1. integer then writes "1", giving "1.2ms".
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign, written backwards
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = frac(u, prec);
    integer(u);
  } else {
    // Worked example 5400 s: frac(…, 9) leaves 5400 with no fraction and 5400 % 60 writes "0". 90
    // % 60 then writes "30m", and the remaining 1 writes "1h", giving "1h30m0s".
    buf[--w] = 's';
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

// PrintUsage compares def with zero as text to decide whether a default is shown. set returns
// false when the value does not parse.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string type;      // shown in the usage listing
  std::string def;       // default in text form
  std::string zero;      // text form of the type's zero value
  bool quote_default;    // strings show their default quoted
  std::function<bool(std::string_view)> set;  // false: the value does not parse
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  // A string flag's zero text is empty, so any non-empty default is listed, and it is quoted. This
  // setter always succeeds.
  flags_.push_back(std::make_unique<Flag>(Flag{std::move(name), std::move(usage), "string", std::move(def), "", true,
                                               [target](std::string_view v) {
                                                 *target = std::string(v);
                                                 return true;
                                               }}));
}

void FlagSet::DurationFlag(Duration* target, std::string name, Duration def, std::string usage) {
  *target = def;
  // The zero text "0s" equals FormatDuration of a zero default, which is therefore hidden. A value
  // that does not parse leaves the target unchanged and makes Parse fail.
  flags_.push_back(std::make_unique<Flag>(Flag{std::move(name), std::move(usage), "duration", FormatDuration(def),
                                               "0s", false, [target](std::string_view v) {
                                                 auto d = ParseDuration(v);
                                                 if (!d) return false;
                                                 *target = *d;
                                                 return true;
                                               }}));
}

// This is a linear search and the first match wins. If a name is defined twice, the later
// definition is never set.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

void FlagSet::PrintUsage(std::ostream& os) const {
  os << "Usage of " << name_ << ":\n";
  // Sorting a copy of the pointers leaves flags_ in the order the flags were defined.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (!f->type.empty()) line += " " + f->type;
    // A one-letter name without a type keeps its help text on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string usage = f->usage;
    // The replacement "\n    \t" is six characters long, so stepping p by 6 moves past it and does
    // not match its own newline again.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    line += usage;
    if (f->def != f->zero) line += " (default " + (f->quote_default ? Quote(f->def) : f->def) + ")";
    os << line << "\n";
  }
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args, std::ostream& msgs) {
  rest_.clear();
  size_t i = 0;
  auto fail = [&](const std::string& msg) {
    msgs << msg << "\n";
    PrintUsage(msgs);
    return Outcome::Error;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // Parsing stops at the first argument that is shorter than two characters or does not start
    // with '-'. That argument, including "-", begins the leftover arguments.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Names such as "---x" and "-=x" are rejected as bad syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // The search starts at 1 because a leading '=' was already rejected. "-path=a=b" gives the
    // value "a=b". "-path=" gives an empty value, which still counts as given.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* f = find(name);
    if (f == nullptr) {
      // help and h are special only when no flag of that name is defined.
      if (name == "help" || name == "h") {
        PrintUsage(msgs);
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // Without '=', the next argument is always taken as the value, even when it begins with '-'.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    if (!f->set(value)) return fail("invalid value " + Quote(value) + " for flag -" + name + ": parse error");
  }
  // i now points just past the last flag, or just past "--", so only the arguments after it are
  // kept.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

}  // namespace corvane::cli
