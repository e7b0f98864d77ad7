// Command-line flags in the style of Go's flag package, which users of the
// command line (and its scripts) already know:
//   -name value, -name=value, --name value; parsing stops at the first
//   argument that is not a flag ("-" counts as one) and after "--";
//   -h / -help print the usage listing.
// Messages and the usage listing are written to the stream given to Parse.
// Not thread-safe; a FlagSet is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::cli {

using Duration = std::chrono::nanoseconds;

// Decimal numbers with a unit each, optionally signed and fractional:
// "500ms", "8s", "1h30m", "1.5h", "-2m", "0". Units: ns, us, µs, μs, ms, s, m, h.
base::Result<Duration> ParseDuration(std::string_view s);
// The shortest form ParseDuration reads back: "8s", "1h30m0s", "500ms", "0s", "1.5µs".
std::string FormatDuration(Duration d);

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  // name appears in the usage listing ("Usage of <name>:").
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag; target receives the default now and a parsed value later.
  // Targets must outlive the FlagSet.
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void DurationFlag(Duration* target, std::string name, Duration def, std::string usage);

  // Parses args. On Help the usage listing is written to msgs; on Error the
  // problem, then the usage listing.
  Outcome Parse(std::span<const std::string> args, std::ostream& msgs);

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" then every flag, sorted by name, with its type, help
  // text and non-empty default.
  void PrintUsage(std::ostream& os) const;

 private:
  struct Flag;
  const Flag* find(std::string_view name) const;

  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace corvane::cli
