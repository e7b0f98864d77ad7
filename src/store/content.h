// Content identity and display fields of history entries: pure functions with
// no database access, shared by the store, the sync engine and their tests.
// Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "base/error.h"

namespace corvane::store {

using base::Bytes;

// Entry kinds, used alike by the clipboard, the store, sync payloads and the pages.
inline constexpr std::string_view kKindText = "text";
inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindFiles = "files";

// The local de-duplication key of an entry: SHA-256 of kind, a zero byte, the
// normalised text and the PNG bytes, as 64 lower-case hex digits. It is NOT the
// sync item identifier (the `uid` strings of this component), which the sync
// engine derives with a secret key; the distinct type keeps the two apart.
struct ContentHash {
  std::string hex;
  bool empty() const { return hex.empty(); }
  friend bool operator==(const ContentHash&, const ContentHash&) = default;
};

// CR LF and lone CR become LF; nothing else changes. Every write path of the
// store normalises text first.
std::string NormalizeText(std::string_view text);

// Callers pass normalised text (empty for images) and an empty PNG for text and files.
ContentHash hashOf(std::string_view kind, std::string_view text, std::span<const uint8_t> png);

// One display line: white-space runs (Unicode) collapse to one space, ends trimmed,
// at most 240 code points, longer texts cut to 240 plus "…". Invalid UTF-8 bytes
// count as one code point each and are kept as they are.
std::string makePreview(std::string_view text);

// Backslash, "%" and "_" escaped with a backslash so LIKE ... ESCAPE '\' matches literally.
std::string escapeLike(std::string_view text);

// Largest image (width × height) makeThumb agrees to decode.
inline constexpr uint64_t kMaxImagePixels = 100'000'000;
// Longer side of a thumbnail.
inline constexpr int kThumbMaxSide = 320;

struct Thumbnail {
  Bytes png;           // the re-encoded thumbnail (RGBA PNG)
  int64_t width = 0;   // of the source image
  int64_t height = 0;  // of the source image
};

// Decodes png, scales it (bilinear) to fit kThumbMaxSide, keeping the aspect
// ratio (smaller images keep their size) and encodes the result as PNG.
// Errors: the decoder's error for bytes that are not a PNG; "image too large"
// for a header declaring more than kMaxImagePixels (checked before decoding);
// "empty image" for a zero width or height.
base::Result<Thumbnail> makeThumb(std::span<const uint8_t> png);

// Encodes w × h straight RGBA pixels (4 bytes each, rows top to bottom) as PNG.
base::Result<Bytes> encodePNG(std::span<const uint8_t> pixels, uint32_t w, uint32_t h);

// Display fields derived from content when an entry is inserted.
struct Derived {
  std::string preview;
  Bytes thumb;
  int64_t width = 0;
  int64_t height = 0;
  int64_t lines = 0;
  int64_t size = 0;
};

// text must be normalised. Kind "image" runs makeThumb and fails with
// "thumbnail: <cause>" (the cause stays attached); other kinds never fail.
base::Result<Derived> deriveFields(std::string_view kind, std::string_view text, std::span<const uint8_t> png);

}  // namespace corvane::store
