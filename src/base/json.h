// JSON helpers over nlohmann::json. Use ordered_json wherever member order is
// part of a format (files, records, protocol bodies).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvane::base {

using Json = nlohmann::ordered_json;

// Parses text; any syntax error becomes an Error (Errc::Corrupt), never an exception.
Result<Json> ParseJson(std::string_view text);

// Encodes like the common web encoders: UTF-8 kept as is, invalid UTF-8 replaced
// by U+FFFD, and (when html_safe) <, >, & and U+2028/U+2029 written as \u escapes.
// indent < 0: compact; otherwise that many spaces per level, no final newline.
std::string DumpJson(const Json& j, int indent = -1, bool html_safe = true);

}  // namespace corvane::base
