/*
 * Converts bytes to and from standard padded Base64 and lower-case hex; the decoders reject
 * malformed input with InvalidArgument instead of skipping it.
 */
#include "base/codec.h"

#include <array>

namespace corvane::base {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse lookup from character to its 6-bit value; every byte outside the alphabet maps to -1,
// which the decoder reports as an illegal character.
constexpr std::array<int8_t, 256> makeB64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kB64Table = makeB64Table();

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> d) {
  std::string out;
  // Every started group of 3 bytes becomes 4 characters: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((d.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8) | d[i + 2];
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  // A final 1 or 2 bytes give 2 or 3 characters padded with = to 4; the bytes 0x00 0x10 give v =
  // 0x1000, indices 0, 1, 0, so "ABA=".
  size_t rest = d.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(d[i]) << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view s) {
  // Only whole 4-character groups are accepted; the empty string passes and decodes to no bytes.
  if (s.size() % 4 != 0) return Fail("illegal base64 data: length", Errc::InvalidArgument);
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = s[i + j];
      if (c == '=') {
        // Padding only in the last quantum, only in its last two places, and contiguous.
        if (i + 4 != s.size() || j < 2 || (j == 2 && s[i + 3] != '='))
          return Fail("illegal base64 data: padding", Errc::InvalidArgument);
        // A padding place counts as zero bits, and pad says how many of the 3 decoded bytes to
        // drop: one = keeps 2 bytes, two keep 1.
        v[j] = 0;
        ++pad;
      } else {
        v[j] = kB64Table[static_cast<unsigned char>(c)];
        if (v[j] < 0) return Fail("illegal base64 data: character", Errc::InvalidArgument);
      }
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(uint8_t(n >> 16));
    if (pad < 2) out.push_back(uint8_t(n >> 8));
    if (pad < 1) out.push_back(uint8_t(n));
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(d.size() * 2, '\0');
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return Fail("invalid hex: odd length", Errc::InvalidArgument);
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexVal(s[2 * i]), lo = hexVal(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid hex: character", Errc::InvalidArgument);
    // Either case is accepted, high nibble first: "0aF1" becomes {0x0a, 0xf1}.
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

}  // namespace corvane::base
