/*
 * Turns environment variables and command-line arguments into a Config, and derives the size
 * limits that follow from MaxItemBytes. One static flag table pairs each name and help text with a
 * setter. The setter is built by intFlag, durFlag or strFlag, or is a custom lambda, and it checks
 * a value before writing it into one Config member. ParseConfig runs every environment value
 * through the table, then every command-line value over them, then fills the data directory and
 * checks the rules that span several flags. Usage prints the same table, so help text and parsing
 * cannot drift apart.
 */
#include "relay/config.h"

#include <charconv>
#include <functional>
#include <map>

#include "base/strings.h"

namespace corvane::relay {

using base::Result;
using base::Status;

// With the default MaxItemBytes of 26214400 this gives 26214400 * 2 + 65536 = 52494336 bytes. The
// input is at most 2^32, so the product stays far inside int64.
int64_t Config::MaxCiphertextBytes() const {
  // The sealed payload is JSON: the text escaped (mostly 1:1, up to 2x for
  // text heavy in quotes or control characters) plus metadata and a 16-byte tag.
  return MaxItemBytes * 2 + 65536;
}

// Base64 turns every 3 bytes into 4 characters. The division runs first and rounds down, so the 1
// MiB added covers that loss and the padding. Default: 26214400 / 3 = 8738133, times 4 is
// 34952532, plus 1048576 is 36001108.
int64_t Config::MaxBlobBytes() const {
  // Image bytes or file contents travel as Base64 inside the sealed JSON.
  return MaxItemBytes / 3 * 4 + 1048576;
}

// Default: 52494336 / 3 * 4 = 69992448, plus 8 MiB (8388608) gives 78381056 bytes.
int64_t Config::MaxItemsBodyBytes() const {
  // One maximal record in Base64 plus room for a batch of small ones.
  return MaxCiphertextBytes() / 3 * 4 + 8 * 1048576;
}

// Accepts only leading ASCII digits followed directly by one of the exact, case-sensitive units.
// There is no sign and no space between number and unit: "15m" gives 15 * 60000 = 900000 ms, while
// "5 s" and "1H" fail.
Result<Millis> ParseDuration(std::string_view s) {
  s = base::TrimAsciiSpace(s);
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
  // No digits at all, as in "", "-5" or "ms".
  if (i == 0) return base::Failf("bad duration \"{}\"", std::string(s));
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + i, n);
  // from_chars reports result_out_of_range for digit runs too long for int64.
  if (ec != std::errc() || p != s.data() + i) return base::Failf("bad duration \"{}\"", std::string(s));
  std::string_view unit = s.substr(i);
  int64_t mul;
  if (unit == "ms") mul = 1;
  else if (unit == "" || unit == "s") mul = 1000;
  else if (unit == "m") mul = 60'000;
  else if (unit == "h") mul = 3'600'000;
  else if (unit == "d") mul = 86'400'000;
  else return base::Failf("bad duration \"{}\"", std::string(s));
  // Checks before multiplying, so n * mul can never overflow. A bare "0" passes and yields zero.
  if (n > INT64_MAX / mul) return base::Failf("bad duration \"{}\"", std::string(s));
  return Millis(n * mul);
}

// Only an absolute XDG_DATA_HOME is used; a relative one is ignored. With an empty HOME the result
// is relative: "./.local/share/corvane-relay".
std::string DefaultDataDir(const base::Env& env) {
  std::string xdg = env("XDG_DATA_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg + "/corvane-relay";
  std::string home = env("HOME");
  if (home.empty()) home = ".";
  return home + "/.local/share/corvane-relay";
}

namespace {

// The whole trimmed text must be one integer; trailing characters such as "10k" fail. from_chars
// takes a leading '-' but not '+'. Both bounds are inclusive, and the range error omits the
// offending value.
Result<int64_t> parseInt(std::string_view v, int64_t lo, int64_t hi) {
  v = base::TrimAsciiSpace(v);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty())
    return base::Failf("not a number: {}", std::string(v));
  if (n < lo || n > hi) return base::Failf("must be between {} and {}", lo, hi);
  return n;
}

// Case-insensitive after trimming, so " YES " counts as true.
Result<bool> parseBool(std::string_view v) {
  std::string s = base::AsciiLower(base::TrimAsciiSpace(v));
  if (s == "true" || s == "1" || s == "yes" || s == "on") return true;
  if (s == "false" || s == "0" || s == "no" || s == "off") return false;
  return base::Failf("not a boolean: {}", s);
}

// boolean marks a flag that may be given bare ("--blobs"), meaning true.
struct Flag {
  const char* name;
  const char* help;
  std::function<Status(Config&, std::string_view)> set;
  bool boolean = false;
};

// The setter clamps nothing: values outside [lo, hi] fail. hi must fit in T, because the
// static_cast below is unchecked.
template <class T>
std::function<Status(Config&, std::string_view)> intFlag(T Config::*m, int64_t lo, int64_t hi) {
  return [=](Config& c, std::string_view v) -> Status {
    CORVANE_TRY(auto n, parseInt(v, lo, hi));
    c.*m = static_cast<T>(n);
    return base::Ok();
  };
}

// Bounds are inclusive and compared in milliseconds; a bare number is parsed as seconds before the
// check.
std::function<Status(Config&, std::string_view)> durFlag(Millis Config::*m, Millis lo, Millis hi) {
  return [=](Config& c, std::string_view v) -> Status {
    CORVANE_TRY(auto d, ParseDuration(v));
    if (d < lo || d > hi) return base::Failf("must be between {}ms and {}ms", lo.count(), hi.count());
    c.*m = d;
    return base::Ok();
  };
}

// Stores the text as given, including an empty one ("--data="). For DataDir an empty value later
// falls back to DefaultDataDir.
std::function<Status(Config&, std::string_view)> strFlag(std::string Config::*m) {
  return [=](Config& c, std::string_view v) -> Status {
    c.*m = std::string(v);
    return base::Ok();
  };
}

// Built once on first use, as a function-local static. Its order is both the order of Usage lines
// and the order in which environment variables are applied.
const std::vector<Flag>& flags() {
  using namespace std::chrono;
  constexpr Millis kYear = hours(24 * 3650);
  // Each entry is name, help, setter and an optional boolean marker. Only "blobs" sets the marker.
  static const std::vector<Flag> f = {
      {"listen", "address to listen on, host:port (default 127.0.0.1:8787; port 0 picks a free port)",
       strFlag(&Config::Listen)},
      {"data", "data directory (default: $XDG_DATA_HOME/corvane-relay or ~/.local/share/corvane-relay)",
       strFlag(&Config::DataDir)},
      {"public-url", "base URL of signed blob addresses as clients reach the server (default: from --listen)",
       strFlag(&Config::PublicURL)},
      {"max-item-bytes", "largest item clients may sync, in bytes (default 26214400)",
       intFlag(&Config::MaxItemBytes, 1, int64_t(1) << 32)},
      {"blobs", "accept images and file lists (default true)",
       [](Config& c, std::string_view v) -> Status {
         // CORVANE_TRY writes the parsed value into c.Blobs, or returns the parse error unchanged.
         CORVANE_TRY(c.Blobs, parseBool(v));
         return base::Ok();
       },
       true},
      {"tls-cert", "PEM certificate chain; serve HTTPS (with --tls-key)", strFlag(&Config::TLSCert)},
      {"tls-key", "PEM private key of --tls-cert", strFlag(&Config::TLSKey)},
      {"log-level", "debug, info, warn or error (default info)",
       [](Config& c, std::string_view v) -> Status {
         // Case-insensitive but, unlike parseBool, not trimmed: " info" is rejected.
         std::string s = base::AsciiLower(v);
         if (s == "debug") c.LogLevel = base::LogLevel::Debug;
         else if (s == "info") c.LogLevel = base::LogLevel::Info;
         else if (s == "warn") c.LogLevel = base::LogLevel::Warn;
         else if (s == "error") c.LogLevel = base::LogLevel::Error;
         else return base::Failf("unknown level {}", s);
         return base::Ok();
       }},
      {"threads", "I/O threads (default: number of cores, at least 2)", intFlag(&Config::Threads, 0, 256)},
      {"token-ttl", "sign-in lifetime, renewed on use (default 90d)",
       durFlag(&Config::TokenTTL, seconds(1), kYear)},
      {"max-tokens-per-account", "signed-in devices per account (default 100)",
       intFlag(&Config::MaxTokensPerAccount, 1, 100000)},
      {"signed-url-ttl", "lifetime of blob upload and download addresses (default 10m, at most 15m)",
       durFlag(&Config::SignedURLTTL, seconds(1), minutes(15))},
      {"blob-grace", "age after which unreferenced blobs are removed (default 24h)",
       durFlag(&Config::BlobGrace, Millis(0), kYear)},
      {"gc-interval", "how often unreferenced blobs are looked for (default 1h)",
       durFlag(&Config::GCInterval, milliseconds(100), kYear)},
      {"ws-per-account", "WebSocket connections per account (default 32)", intFlag(&Config::WSPerAccount, 1, 1000000)},
      {"ws-per-address", "WebSocket connections per client address (default 128)",
       intFlag(&Config::WSPerAddress, 1, 1000000)},
      {"ws-ping", "WebSocket ping interval (default 30s)", durFlag(&Config::WSPing, milliseconds(100), hours(1))},
      {"header-timeout", "time limit for a request's headers (default 10s)",
       durFlag(&Config::HeaderTimeout, milliseconds(100), hours(1))},
      {"idle-timeout", "keep-alive connections idle this long are closed (default 60s)",
       durFlag(&Config::IdleTimeout, milliseconds(100), hours(24))},
      {"min-body-rate", "request bodies slower than this many bytes/s are cut off (default 65536)",
       intFlag(&Config::MinBodyRate, 1, int64_t(1) << 40)},
      {"auth-window", "window of the failed sign-in counters (default 15m)",
       durFlag(&Config::AuthWindow, seconds(1), hours(24 * 7))},
      {"auth-failures-per-email", "failed sign-ins per e-mail in the window before 429 (default 10)",
       intFlag(&Config::AuthFailuresPerEmail, 1, 1000000)},
      {"auth-failures-per-address", "failed sign-ins per address in the window before 429 (default 30)",
       intFlag(&Config::AuthFailuresPerAddress, 1, 1000000)},
      {"auth-requests-per-minute", "sign-in requests per address per minute (default 60)",
       intFlag(&Config::AuthRequestsPerMinute, 1, 1000000)},
      {"auth-slowdown", "delay added to a failed sign-in per earlier failure, up to 5s (default 250ms)",
       durFlag(&Config::AuthSlowdown, Millis(0), seconds(5))},
      {"pushes-per-minute", "item uploads per account per minute before 503 (default 600)",
       intFlag(&Config::PushesPerMinute, 1, 100000000)},
  };
  return f;
}

// Maps a flag name to its variable: "max-item-bytes" becomes "CORVANE_RELAY_MAX_ITEM_BYTES". The
// cast to unsigned char keeps toupper defined for bytes above 127.
std::string envName(std::string_view flag) {
  std::string s = "CORVANE_RELAY_";
  for (char c : flag) s += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Names are left-aligned in a 27-column field after "--", so the help texts line up.
std::string Usage() {
  std::string s = "usage: corvane-relay [flags]\n\nEach flag can also be set as CORVANE_RELAY_<FLAG>.\n\n";
  for (const auto& f : flags()) s += fmt::format("  --{:<27} {}\n", f.name, f.help);
  return s;
}

Result<Config> ParseConfig(const std::vector<std::string>& args, const base::Env& env, bool* help) {
  Config c;
  // Reset first, so a caller reusing the flag never sees a stale true.
  if (help) *help = false;
  // Environment first, then the command line over it.
  for (const auto& f : flags()) {
    std::string v = env(envName(f.name));
    // An empty variable counts as unset, so the environment can never set a flag to an empty
    // string.
    if (v.empty()) continue;
    // The error carries the variable name, e.g. "CORVANE_RELAY_THREADS: must be between 0 and
    // 256".
    if (auto st = f.set(c, v); !st) return base::WrapFail(envName(f.name), st.error());
  }
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    // Help does not stop the scan. It is only reported if the scan reaches it, because an earlier
    // error returns first.
    if (a == "-h" || a == "--help") {
      if (help) *help = true;
      continue;
    }
    // Positional arguments and single-dash forms other than -h are rejected.
    if (!a.starts_with("--")) return base::Failf("unexpected argument \"{}\"", std::string(a));
    a.remove_prefix(2);
    std::string name(a), value;
    bool has_value = false;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = std::string(a.substr(0, eq));
      value = std::string(a.substr(eq + 1));
      has_value = true;
    }
    const Flag* flag = nullptr;
    for (const auto& f : flags())
      if (name == f.name) flag = &f;
    if (!flag) return base::Failf("unknown flag --{}", name);
    if (!has_value) {
      // A bare boolean flag takes the next argument as its value unless there is none or it starts
      // with "--". "--blobs false" therefore consumes "false", and "--blobs foo" fails in
      // parseBool.
      if (flag->boolean && (i + 1 >= args.size() || args[i + 1].starts_with("--"))) {
        value = "true";
      } else {
        if (i + 1 >= args.size()) return base::Failf("--{}: value missing", name);
        // Any other flag takes the next argument even if it starts with "--": "--data --listen"
        // sets DataDir to "--listen".
        value = args[++i];
      }
    }
    // The error carries the flag name: "--max-item-bytes: not a number: x".
    if (auto st = flag->set(c, value); !st) return base::WrapFail("--" + name, st.error());
  }
  // This runs after both sources, so an explicit empty value also falls back to the default.
  if (c.DataDir.empty()) c.DataDir = DefaultDataDir(env);
  // Exactly one of the two set is an error; neither or both is fine.
  if (c.TLSCert.empty() != c.TLSKey.empty()) return base::Fail("--tls-cert and --tls-key go together");
  while (c.PublicURL.ends_with('/')) c.PublicURL.pop_back();
  if (!c.PublicURL.empty() && !c.PublicURL.starts_with("http://") && !c.PublicURL.starts_with("https://"))
    return base::Fail("--public-url: must start with http:// or https://");
  return c;
}

}  // namespace corvane::relay
