// Errors are values. Every fallible operation returns Result<T> (or Status).
//
// An Error carries its full text and, when it wraps a cause, the cause itself,
// so callers can test what went wrong at any depth:
//   Error::Wrap("store credentials", cause).Text() == "store credentials: " + cause.Text()
//   err.Is(Errc::NoRows), err.As<APIError>()
// Errors are cheap to copy (shared immutable state) and safe to pass between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvane::base {

// Causes that callers test for. Most errors are Generic: only their text matters.
enum class Errc {
  Generic,
  NoRows,            // a lookup found nothing
  NotFound,          // a file or key does not exist
  Canceled,          // the Context was cancelled
  DeadlineExceeded,  // the Context's deadline passed
  InvalidArgument,   // bad input from the caller or a peer
  Io,                // file system or network failure
  Busy,              // the database was locked past the busy timeout
  Corrupt,           // stored data could not be decoded
  Unavailable,       // a service (keychain, display, server) is not reachable
};

// Typed detail attached to an error (for example an HTTP API error).
// Retrieve it with Error::As<T>() anywhere in the wrap chain.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error();
  explicit Error(std::string text, Errc code = Errc::Generic);
  Error(std::string text, std::shared_ptr<const ErrorDetail> detail, Errc code = Errc::Generic);

  // "step: cause text", keeping cause attached.
  static Error Wrap(std::string_view step, const Error& cause);

  const std::string& Text() const;
  // The code of this error, or of the innermost cause when this one is Generic.
  Errc Code() const;
  bool Is(Errc code) const;
  const Error* Cause() const;

  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (auto* d = dynamic_cast<const T*>(e->detail().get())) return d;
    }
    return nullptr;
  }

 private:
  struct State;
  const std::shared_ptr<const ErrorDetail>& detail() const;
  std::shared_ptr<const State> s_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, Errc code = Errc::Generic) {
  return std::unexpected<Error>(Error(std::move(text), code));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> WrapFail(std::string_view step, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(step, cause));
}
inline Status Ok() { return {}; }

}  // namespace corvane::base

#define CORVANE_CONCAT_INNER(a, b) a##b
#define CORVANE_CONCAT(a, b) CORVANE_CONCAT_INNER(a, b)

// CORVANE_TRY(auto x, expr): evaluates expr (a Result), returns its error from the
// enclosing function, or binds the value to the declaration.
#define CORVANE_TRY(decl, expr)                                              \
  auto CORVANE_CONCAT(corvane_try_, __LINE__) = (expr);                       \
  if (!CORVANE_CONCAT(corvane_try_, __LINE__))                               \
    return std::unexpected(std::move(CORVANE_CONCAT(corvane_try_, __LINE__)).error()); \
  decl = std::move(*CORVANE_CONCAT(corvane_try_, __LINE__))

// CORVANE_CHECK(expr): returns the error of a Status or Result from the enclosing function.
#define CORVANE_CHECK(expr)                                                  \
  do {                                                                       \
    if (auto corvane_chk = (expr); !corvane_chk)                             \
      return std::unexpected(std::move(corvane_chk).error());               \
  } while (0)

// CORVANE_CHECK_WRAP("step", expr): as CORVANE_CHECK, wrapping the error with a step name.
#define CORVANE_CHECK_WRAP(step, expr)                                       \
  do {                                                                       \
    if (auto corvane_chk = (expr); !corvane_chk)                             \
      return ::corvane::base::WrapFail(step, corvane_chk.error());          \
  } while (0)
