/*
 * Builds one text line per log entry: a UTC timestamp with milliseconds, the level, msg, and then
 * each Attr in call order. Values are written bare unless they are empty or contain spaces,
 * control bytes, quotes, '=' or backslashes, in which case they are quoted and escaped. Log drops
 * entries below the level and formats outside the lock, so that only the sink call is serialized
 * by mu_.
 */
#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace corvane::base {
namespace {

const char* levelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  // Reached for values outside the four named levels.
  return "INFO";
}

bool needsQuote(std::string_view v) {
  // An empty value is quoted so it shows as "" and the key is not left bare.
  if (v.empty()) return true;
  for (unsigned char c : v) {
    // Bytes at or above 0x80 are not tested, so UTF-8 text stays unquoted and unescaped.
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (!needsQuote(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (unsigned char c : v) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        // Any other control byte becomes a hex escape, for example 0x1b as \x1b.
        if (c < 0x20 || c == 0x7f) {
          out.append(fmt::format("\\x{:02x}", c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

// fmt's "{}" writes the shortest form that reads back to the same double, for example 0.1 as
// "0.1".
Attr::Attr(std::string k, double v) : key(std::move(k)), value(fmt::format("{}", v)) {}

Logger::Logger(LogLevel level)
    : level_(level), sink_([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
      }) {}

Logger::Logger(LogLevel level, Sink sink) : level_(level), sink_(std::move(sink)) {}

std::string Logger::Format(int64_t unix_ms, LogLevel l, std::string_view msg,
                           std::initializer_list<Attr> attrs) {
  // unix_ms 1500 gives secs 1 and a fraction of 500, so the timestamp ends ":01.500Z".
  std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("time={:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z level={} msg=",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec, static_cast<int>(unix_ms % 1000), levelName(l));
  appendValue(out, msg);
  for (const Attr& a : attrs) {
    out.push_back(' ');
    out.append(a.key);
    out.push_back('=');
    appendValue(out, a.value);
  }
  out.push_back('\n');
  return out;
}

void Logger::Log(LogLevel l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(l)) return;
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // The line is finished before locking, so concurrent callers never interleave inside a line.
  std::string line = Format(now, l, msg, attrs);
  std::lock_guard lock(mu_);
  sink_(line);
}

std::shared_ptr<Logger> Logger::Discard() {
  // Level 100 is above Error (8), so Enabled is false for every named level and the sink is never
  // reached.
  return std::make_shared<Logger>(LogLevel(100), [](std::string_view) {});
}

}  // namespace corvane::base
