// Byte-string encodings used in files and on the wire.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::base {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsString(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Standard alphabet with "=" padding.
std::string Base64Encode(std::span<const uint8_t> data);
inline std::string Base64Encode(std::string_view s) { return Base64Encode(AsBytes(s)); }
// Strict: standard alphabet, padding required, no white space.
Result<Bytes> Base64Decode(std::string_view text);

// Lower-case hexadecimal.
std::string HexEncode(std::span<const uint8_t> data);
inline std::string HexEncode(std::string_view s) { return HexEncode(AsBytes(s)); }
Result<Bytes> HexDecode(std::string_view text);

}  // namespace corvane::base
