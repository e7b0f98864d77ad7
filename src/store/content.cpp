/*
 * Implements the pure content helpers: line-ending normalisation, the SHA-256 de-duplication key,
 * the one-line preview, LIKE escaping and the display fields derived per kind. deriveFields picks
 * by kind: files entries join their newline-separated entries into a preview, images go through
 * makeThumb for the thumbnail and dimensions, and every other kind counts lines and runs
 * makePreview. No function keeps state between calls.
 */
#include "store/content.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "base/strings.h"

namespace corvane::store {

namespace {
// The cap counts the single spaces that join words, too; the ellipsis is added only when another
// visible rune remains past the cap.
constexpr size_t kPreviewRunes = 240;
constexpr std::string_view kEllipsis = "\u2026";
}  // namespace

std::string NormalizeText(std::string_view text) {
  // Text without any CR is copied as it is.
  if (text.find('\r') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out.push_back('\n');
      // A CR followed by LF writes one LF and skips the LF, so "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

ContentHash hashOf(std::string_view kind, std::string_view text, std::span<const uint8_t> png) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kind.data()), kind.size());
  const unsigned char zero = 0;
  // The zero byte marks where the kind ends, so the kind and the text cannot run into each other
  // in the hashed stream.
  crypto_hash_sha256_update(&st, &zero, 1);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  crypto_hash_sha256_update(&st, png.data(), png.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  // The 32-byte digest becomes 64 hex digits.
  return ContentHash{base::HexEncode(std::span<const uint8_t>(digest, sizeof digest))};
}

// Streams over the text and stops as soon as the preview is known, so a huge
// text costs no more than its first few hundred characters.
std::string makePreview(std::string_view text) {
  std::string out;
  size_t count = 0;
  bool pendingSpace = false;
  for (size_t i = 0; i < text.size();) {
    // An invalid byte comes back with valid false, so it is never taken as white space and counts
    // as one rune.
    auto d = base::DecodeRune(text, i);
    if (d.valid && base::IsUnicodeSpace(d.rune)) {
      // Space before the first visible rune never sets pendingSpace, which trims the start; space
      // after the last one stays pending and is dropped when the loop ends, which trims the end.
      if (count > 0) pendingSpace = true;
      i += d.len;
      continue;
    }
    if (pendingSpace) {
      // When the cap is reached exactly where a space would go, the ellipsis takes the space's
      // place.
      if (count == kPreviewRunes) return out.append(kEllipsis);
      out.push_back(' ');
      ++count;
      pendingSpace = false;
    }
    // With 240 runes written and another visible rune left, the result is those 240 plus "…"; a
    // text of exactly 240 runes ends the loop without one.
    if (count == kPreviewRunes) return out.append(kEllipsis);
    out.append(text.substr(i, d.len));  // invalid bytes are kept as they are
    ++count;
    i += d.len;
  }
  return out;
}

std::string escapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // The backslash is escaped as well so that it stays literal under ESCAPE '\'; "50%_off"
    // becomes "50\%\_off".
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

base::Result<Derived> deriveFields(std::string_view kind, std::string_view text, std::span<const uint8_t> png) {
  Derived d;
  if (kind == kKindFiles) {
    // The parts come from the trimmed text and lines counts them; a single entry is shown whole
    // without the cap, while several are joined with ", " and capped, for example "2 files: /a,
    // /b".
    auto parts = base::Split(base::TrimSpace(text), '\n');
    d.lines = static_cast<int64_t>(parts.size());
    if (parts.size() == 1) {
      d.preview = std::string(parts[0]);
    } else {
      std::string joined;
      for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined.append(", ");
        joined.append(parts[i]);
      }
      d.preview = fmt::format("{} files: {}", parts.size(), makePreview(joined));
    }
    // size is the byte length of the untrimmed text.
    d.size = static_cast<int64_t>(text.size());
    return d;
  }
  if (kind == kKindImage) {
    auto t = makeThumb(png);
    if (!t) return base::WrapFail("thumbnail", t.error());
    d.preview = fmt::format("Image {}\u00d7{}", t->width, t->height);
    d.thumb = std::move(t->png);
    d.width = t->width;
    d.height = t->height;
    d.lines = 0;
    // size is the byte count of the original PNG, not of the thumbnail.
    d.size = static_cast<int64_t>(png.size());
    return d;
  }
  // Lines are the newline count plus one, so "" gives 1 and "a\nb" gives 2.
  d.lines = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  d.preview = makePreview(text);
  d.size = static_cast<int64_t>(text.size());
  return d;
}

}  // namespace corvane::store
