/*
 * Renders strings as Go-style quoted literals and pads them by code-point count. Quote decodes
 * UTF-8 one rune at a time and escapes any rune that IsPrint rejects. IsPrint tests ASCII directly
 * and checks other runes against a sorted table of inclusive ranges.
 */
#include "cli/quote.h"

#include <algorithm>
#include <iterator>

#include "base/strings.h"

namespace corvane::cli {
namespace {

struct Range {
  char32_t lo, hi;
};

constexpr Range kPrintable[] = {
#include "cli/printable_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // upper_bound finds the first range that starts after r. The range before it is the only
  // candidate, and r is printable only if it does not pass that range's hi.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& g) { return v < g.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto d = base::DecodeRune(s, i);
    // An invalid byte is escaped on its own and decoding resumes at the next byte, so one bad byte
    // never swallows the valid text after it.
    if (!d.valid) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    i += d.len;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      base::AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        // Control characters and DEL take the two-digit form. Other non-printable runes take four
        // hex digits up to U+FFFF and eight beyond.
        if (r < ' ' || r == 0x7F) {
          out.append("\\x");
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out.append("\\u");
          appendHex(out, r, 4);
        } else {
          out.append("\\U");
          appendHex(out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = base::RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

}  // namespace corvane::cli
