// Hashing, keyed hashing and randomness for the relay server (libsodium).
// All functions are thread-safe; SodiumInit must have succeeded first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/codec.h"
#include "base/error.h"
#include "base/secret.h"

namespace corvane::relay {

base::Status SodiumInit();

base::Bytes RandomBytes(size_t n);
// n random bytes as lower-case hex (2n characters).
std::string RandomHex(size_t n);

base::Bytes Sha256(std::span<const uint8_t> data);
base::Bytes HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
inline base::Bytes HmacSha256(std::span<const uint8_t> key, std::string_view data) {
  return HmacSha256(key, base::AsBytes(data));
}

// Constant time for equal lengths; different lengths compare unequal at once
// (lengths are not secret here).
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// The server's long-lived secret: 32 random bytes kept in path (mode 0600),
// created on first start. Keys for separate purposes are derived from it so
// that one use can never stand in for another.
class ServerSecret {
 public:
  static base::Result<ServerSecret> LoadOrCreate(const std::string& path);
  explicit ServerSecret(base::SecretBytes master);

  // HMAC-SHA-256 of data under the key derived for purpose.
  base::Bytes Mac(std::string_view purpose, std::span<const uint8_t> data) const;
  base::Bytes Mac(std::string_view purpose, std::string_view data) const { return Mac(purpose, base::AsBytes(data)); }

 private:
  base::SecretBytes master_;
};

}  // namespace corvane::relay
