/*
 * UTF-8 and ASCII string helpers. DecodeRune is the single decoder: it returns U+FFFD with length
 * 1 for any malformed byte, so callers that advance by its length always make progress. TrimSpace,
 * RuneCount and ValidUtf8 build on it, and AppendRune encodes in the other direction.
 */
#include "base/strings.h"

namespace corvane::base {

std::string_view TrimAsciiSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Covers U+2000 through U+200A, the spaces not listed above.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Requires i < s.size(). Lead bytes C0, C1 and F5 and above are rejected outright. For "é" (C3
// A9), r becomes (0x03 << 6) | 0x29 = 0xE9 with a length of 2.
DecodedRune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1, true};
  size_t n = 0;
  char32_t r = 0, min = 0;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; r = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; r = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; r = c & 0x07; min = 0x10000; }
  else return {0xFFFD, 1, false};
  // A sequence cut off by the end of s is invalid, and only its lead byte is consumed.
  if (i + n > s.size()) return {0xFFFD, 1, false};
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return {0xFFFD, 1, false};
    r = (r << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below the 0x800 minimum), values past U+10FFFF,
  // and surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1, false};
  return {r, n, true};
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto d = DecodeRune(s, start);
    // Trimming stops at the first invalid byte, so malformed input is never removed.
    if (!d.valid || !IsUnicodeSpace(d.rune)) break;
    start += d.len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    auto d = DecodeRune(s, k);
    // The decoded code point must end exactly at end. Otherwise the bytes after it are stray
    // continuation bytes, and trimming stops.
    if (!d.valid || k + d.len != end || !IsUnicodeSpace(d.rune)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The returned views point into s. Adjacent separators give empty pieces, "a,,b" gives {"a", "",
// "b"}, and an empty s gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// The input is not checked, so callers must pass a code point of U+10FFFF or below.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // Invalid bytes have length 1, so the loop always advances.
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).len) ++n;
  return n;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

}  // namespace corvane::base
