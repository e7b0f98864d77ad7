// Text formatting of the command line's output: double-quoted literals with
// backslash escapes (the %q form) and padding by code points.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::cli {

// Whether r is printed as it is inside a quoted literal: letters, marks,
// numbers, punctuation and symbols of any script, and the ASCII space.
bool IsPrint(char32_t r);

// s in double quotes. A double quote or backslash gets a backslash; \a \b \f \n
// \r \t \v are written as such; other non-printable characters as \xNN (below
// U+0080), \uNNNN or \UNNNNNNNN; each byte of invalid UTF-8 as \xNN. Printable
// characters are kept as they are. The result is always valid UTF-8.
std::string Quote(std::string_view s);

// s followed by spaces up to width code points (never cut).
std::string PadRight(std::string_view s, size_t width);

}  // namespace corvane::cli
