// Small string helpers shared by every component.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {

// ASCII white space: space, \t, \n, \v, \f, \r.
std::string_view TrimAsciiSpace(std::string_view s);
// Unicode white space (ASCII space characters, U+0085, U+00A0, U+1680, U+2000–U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) at both ends.
std::string_view TrimSpace(std::string_view s);
std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
std::vector<std::string_view> Split(std::string_view s, char sep);

// Decodes one UTF-8 code point at s[i]; on invalid input returns U+FFFD with len 1.
struct DecodedRune {
  char32_t rune;
  size_t len;
  bool valid;
};
DecodedRune DecodeRune(std::string_view s, size_t i);
bool IsUnicodeSpace(char32_t r);
void AppendRune(std::string& out, char32_t r);
// Number of code points; each invalid byte counts as one.
size_t RuneCount(std::string_view s);
bool ValidUtf8(std::string_view s);

}  // namespace corvane::base
