#include "platform/linux/clip_formats.h"

#include <algorithm>

#include "base/strings.h"

namespace corvane::platform::linux_ {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The absolute local path of one file URI, or "" when it is not one.
std::string pathOfUri(std::string_view uri) {
  if (uri.size() < 5 || !base::EqualFoldAscii(uri.substr(0, 5), "file:")) return "";
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return "";
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !base::EqualFoldAscii(host, "localhost")) return "";
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return "";
  // Query and fragment are not part of a file path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  path.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%') {
      if (i + 2 >= rest.size()) return "";
      int hi = hexValue(rest[i + 1]), lo = hexValue(rest[i + 2]);
      if (hi < 0 || lo < 0) return "";
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0' || c == '\n' || c == '\r') return "";
    path.push_back(c);
  }
  return path;
}

}  // namespace

std::vector<std::string> ParseFileList(std::string_view data, bool gnome) {
  std::vector<std::string> out;
  bool first = true;
  for (auto line : base::Split(data, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::TrimAsciiSpace(line);
    if (gnome && first && (line == "copy" || line == "cut")) {
      first = false;
      continue;
    }
    first = false;
    if (line.empty() || line.starts_with('#')) continue;
    // A NUL that some owners append ends the list.
    if (auto nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
    if (auto p = pathOfUri(line); !p.empty()) out.push_back(std::move(p));
  }
  return out;
}

std::string FileUri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string UriListOf(const std::vector<std::string>& paths) {
  std::string out;
  for (auto& p : paths) out += FileUri(p) + "\r\n";
  return out;
}

std::string GnomeCopiedFilesOf(const std::vector<std::string>& paths) {
  std::string out = "copy";
  for (auto& p : paths) out += "\n" + FileUri(p);
  return out;
}

std::string Latin1ToUtf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (unsigned char c : latin1) base::AppendRune(out, c);
  return out;
}

bool LooksLikePng(std::span<const uint8_t> data) {
  static constexpr uint8_t kSig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return data.size() >= sizeof kSig && std::equal(std::begin(kSig), std::end(kSig), data.begin());
}

}  // namespace corvane::platform::linux_
