// Structured logging: one text line per entry on stderr (or any sink),
//   time=2026-12-15T07:09:40.123Z level=INFO msg="sync push" count=3 err="..."
// Thread-safe. Never pass secrets (passphrases, keys, tokens) as attributes.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::base {

enum class LogLevel { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, double v);
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.Text()) {}
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to stderr.
  explicit Logger(LogLevel level = LogLevel::Info);
  // Writes each finished line (with its trailing newline) to sink.
  Logger(LogLevel level, Sink sink);

  LogLevel Level() const { return level_; }
  bool Enabled(LogLevel l) const { return l >= level_; }

  void Log(LogLevel l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LogLevel::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LogLevel::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LogLevel::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LogLevel::Error, msg, attrs); }

  // Formats one line without writing it (exposed for tests).
  static std::string Format(int64_t unix_ms, LogLevel l, std::string_view msg, std::initializer_list<Attr> attrs);

  // A logger that drops everything.
  static std::shared_ptr<Logger> Discard();

 private:
  LogLevel level_;
  Sink sink_;
  mutable std::mutex mu_;
};

using LoggerPtr = std::shared_ptr<Logger>;

}  // namespace corvane::base
