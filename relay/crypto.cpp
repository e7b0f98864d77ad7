/*
 * Wraps libsodium for random bytes, SHA-256, HMAC-SHA-256 and length-checked constant-time
 * comparison, and manages the 32-byte server master key on disk. LoadOrCreate reads the key file
 * or creates it exclusively with fresh random bytes. Mac derives a subkey per purpose string from
 * that key and authenticates data under the subkey.
 */
#include "relay/crypto.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "base/fs.h"

namespace corvane::relay {

base::Status SodiumInit() {
  // sodium_init returns 1 when libsodium is already initialised, which passes here, so repeated
  // calls succeed.
  if (sodium_init() < 0) return base::Fail("libsodium initialisation failed");
  return base::Ok();
}

base::Bytes RandomBytes(size_t n) {
  base::Bytes b(n);
  randombytes_buf(b.data(), n);
  return b;
}

std::string RandomHex(size_t n) { return base::HexEncode(RandomBytes(n)); }

base::Bytes Sha256(std::span<const uint8_t> data) {
  base::Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

base::Bytes HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  base::Bytes out(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state holds key-derived material, so it is wiped before returning.
  sodium_memzero(&st, sizeof st);
  return out;
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Empty spans are equal without calling sodium_memcmp, whose pointers may then be null.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

ServerSecret::ServerSecret(base::SecretBytes master) : master_(std::move(master)) {}

base::Result<ServerSecret> ServerSecret::LoadOrCreate(const std::string& path) {
  // At most two rounds. The second exists only for a file created by someone else between the
  // failed read and the exclusive open.
  for (int attempt = 0; attempt < 2; attempt++) {
    auto data = base::ReadFile(path);
    if (data) {
      // A file of the wrong size is an error, never replaced, so an existing key is not silently
      // lost.
      if (data->size() != 32) return base::Failf("server secret {}: corrupt (expected 32 bytes)", path);
      base::SecretBytes s(*data);
      // Wipes the plain read buffer once its bytes sit in SecretBytes.
      base::SecureWipe(data->data(), data->size());
      return ServerSecret(std::move(s));
    }
    if (!data.error().Is(base::Errc::NotFound)) return base::Fail(data.error());
    // O_EXCL so that two starting instances never end up with different secrets.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::Fail(base::ErrnoError("create", path, errno));
    }
    base::SecretBytes s(32);
    randombytes_buf(s.data(), s.size());
    bool ok = ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()) && ::fsync(fd) == 0;
    // Saved before close, which may change errno.
    int e = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(path.c_str());
      return base::Fail(base::ErrnoError("write", path, e));
    }
    return ServerSecret(std::move(s));
  }
  // Reached when the file was gone again after EEXIST on both rounds.
  return base::Failf("server secret {}: cannot be read", path);
}

base::Bytes ServerSecret::Mac(std::string_view purpose, std::span<const uint8_t> data) const {
  // Two-level HMAC: the subkey is HMAC(master, purpose), the result HMAC(subkey, data). Different
  // purposes thus never share a key.
  base::Bytes sub = HmacSha256(master_.span(), base::AsBytes(purpose));
  base::Bytes out = HmacSha256(sub, data);
  sodium_memzero(sub.data(), sub.size());
  return out;
}

}  // namespace corvane::relay
