/*
 * Wraps nlohmann::json parsing and dumping so that neither throws. Parse errors come back as a
 * discarded value and become a Corrupt error. Invalid UTF-8 is replaced during the dump. With
 * html_safe, the dump text is then rewritten byte by byte.
 */
#include "base/json.h"

namespace corvane::base {

Result<Json> ParseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("invalid json", Errc::Corrupt);
  return j;
}

std::string DumpJson(const Json& j, int indent, bool html_safe) {
  // ensure_ascii false keeps UTF-8 as is, and the replace handler writes U+FFFD for invalid UTF-8
  // instead of throwing.
  std::string s = j.dump(indent, ' ', false, Json::error_handler_t::replace);
  if (!html_safe) return s;
  // These bytes only occur inside strings in encoded JSON, so rewriting them is safe.
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out.append("\\u003c");
    } else if (c == '>') {
      out.append("\\u003e");
    } else if (c == '&') {
      out.append("\\u0026");
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out.append(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace corvane::base
