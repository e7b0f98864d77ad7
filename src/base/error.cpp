/*
 * Error values keep their text, code, optional typed detail and optional cause in one immutable
 * shared State. Copying an Error shares that State. Wrap prefixes a step name to the cause's text
 * and keeps the cause attached, building a chain. Code and Is walk that chain from the outermost
 * error inward.
 */
#include "base/error.h"

namespace corvane::base {

struct Error::State {
  std::string text;
  Errc code = Errc::Generic;
  std::shared_ptr<const ErrorDetail> detail;
  std::shared_ptr<const Error> cause;
};

Error::Error() : Error("unknown error") {}

Error::Error(std::string text, Errc code)
    : s_(std::make_shared<const State>(State{std::move(text), code, nullptr, nullptr})) {}

Error::Error(std::string text, std::shared_ptr<const ErrorDetail> detail, Errc code)
    : s_(std::make_shared<const State>(State{std::move(text), code, std::move(detail), nullptr})) {}

// The default-constructed e gets its own State replaced at once. The cause is copied into a new
// shared Error, so the chain holds it. For example, Wrap("store credentials", Error("no rows",
// Errc::NoRows)) has the text "store credentials: no rows" and the code Generic, so Code() reports
// NoRows from the cause.
Error Error::Wrap(std::string_view step, const Error& cause) {
  Error e;
  std::string text;
  text.reserve(step.size() + 2 + cause.Text().size());
  text.append(step).append(": ").append(cause.Text());
  e.s_ = std::make_shared<const State>(State{std::move(text), Errc::Generic, nullptr,
                                             std::make_shared<const Error>(cause)});
  return e;
}

const std::string& Error::Text() const { return s_->text; }

// The first non-Generic code met walking inward wins, so an outer specific code hides any inner
// one.
Errc Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->s_->code != Errc::Generic) return e->s_->code;
  }
  return Errc::Generic;
}

// Unlike Code, this matches at any depth, and Is(Errc::Generic) is true whenever any link is
// Generic.
bool Error::Is(Errc code) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->s_->code == code) return true;
  }
  return false;
}

const Error* Error::Cause() const { return s_->cause.get(); }

const std::shared_ptr<const ErrorDetail>& Error::detail() const { return s_->detail; }

}  // namespace corvane::base
