// Environment lookup as a value, so code that reads environment variables can be
// run in-process with a test's own environment. Every lookup treats an unset
// variable and an empty one alike (both read as "").
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace corvane::base {

using Env = std::function<std::string(const std::string& name)>;

// The process environment (getenv). Safe to call from any thread as long as
// nothing modifies the environment concurrently.
inline Env ProcessEnv() {
  return [](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
  };
}

// A fixed environment: exactly the given variables, nothing inherited.
inline Env MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::string {
    auto it = vars.find(name);
    return it == vars.end() ? "" : it->second;
  };
}

}  // namespace corvane::base
