/*
 * Turns a passphrase into three keys and puts them to use: Argon2id yields a master secret within
 * the bounds CheckKDF enforces, HKDF splits it into the Auth, Enc and ID keys, Enc seals and opens
 * data with XChaCha20-Poly1305 under random nonces, and ID keys the HMAC item identifiers.
 * libsodium is set up once, lazily, through sodiumReady; OpenSSL supplies only HKDF and libargon2
 * only Argon2id. Packed sealing puts the nonce in front, so one byte string carries everything
 * Open needs.
 */
#include "sync/crypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <memory>
#include <mutex>

namespace corvane::sync {
namespace {

using base::Bytes;
using base::Errc;
using base::Result;
using base::SecretBytes;
using base::Status;

// Tie the header's sizes to libsodium's, so buffers sized from kNonceSize, kKeySize and kTagSize
// match what the cipher reads and writes.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeySize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagSize);

// One text serves both a ciphertext too short to hold a tag and a failed tag check, so callers see
// both as the same corruption.
constexpr std::string_view kAuthError = "chacha20poly1305: message authentication failed";

// Bounds on parameters that come from an account file or a server.
constexpr uint32_t kMaxMemoryKiB = 1u << 20;  // 1 GiB
constexpr uint32_t kMaxIterations = 32;
constexpr uint32_t kMaxParallelism = 16;

// sodium_init returns 0 on first success, 1 when already done and -1 on failure; the static caches
// the first result, so a failure lasts for the whole process.
Status sodiumReady() {
  static const int rc = sodium_init();  // thread-safe static init; 1 = already initialised
  if (rc < 0) return base::Fail("sync: crypto library unavailable", Errc::Unavailable);
  return base::Ok();
}

// Takes the oldest queued OpenSSL error and clears the thread's queue, so no stale entry shows up
// in a later message.
std::string opensslError(std::string_view step) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fmt::format("sync: {} failed", step);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("sync: {}: {}", step, buf);
}

Status requireEncKey(const SecretBytes& enc) {
  if (enc.size() != kKeySize) return base::Fail("sync: encryption key must be 32 bytes", Errc::InvalidArgument);
  return base::Ok();
}

}  // namespace

namespace primitives {

Result<SecretBytes> Argon2id(std::string_view passphrase, std::span<const uint8_t> salt, uint32_t iterations,
                             uint32_t memory_kib, uint32_t parallelism, size_t out_len) {
  SecretBytes out(out_len);
  int rc = argon2id_hash_raw(iterations, memory_kib, parallelism, passphrase.data(), passphrase.size(), salt.data(),
                             salt.size(), out.data(), out.size());
  // Only an allocation failure maps to Errc::Io; every other libargon2 code counts as a bad
  // argument.
  if (rc != ARGON2_OK) {
    return base::Fail(fmt::format("sync: argon2id: {}", argon2_error_message(rc)),
                      rc == ARGON2_MEMORY_ALLOCATION_ERROR ? Errc::Io : Errc::InvalidArgument);
  }
  return out;
}

Result<SecretBytes> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                               std::span<const uint8_t> info, size_t out_len) {
  // The KDF object is fetched once; contexts are per call so concurrent callers share nothing mutable.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  // A failed fetch caches nullptr in the static, so every later call fails the same way.
  if (kdf == nullptr) return base::Fail(opensslError("hkdf unavailable"), Errc::Unavailable);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf), EVP_KDF_CTX_free);
  if (!ctx) return base::Fail(opensslError("hkdf"));
  // OSSL_PARAM takes non-const pointers, hence the writable array and the const_casts below.
  char digest[] = "SHA256";
  // Room for digest, key, info, an optional salt and the end marker: five at most.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  // Left out when empty, so HKDF falls back to its default salt.
  if (!salt.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  SecretBytes out(out_len);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) return base::Fail(opensslError("hkdf"));
  return out;
}

Result<Bytes> XChaChaSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                          std::span<const uint8_t> ad, std::span<const uint8_t> plaintext) {
  CORVANE_CHECK(sodiumReady());
  if (key.size() != kKeySize) return base::Fail("sync: encryption key must be 32 bytes", Errc::InvalidArgument);
  if (nonce.size() != kNonceSize) return base::Fail("sync: bad nonce length", Errc::InvalidArgument);
  Bytes out(plaintext.size() + kTagSize);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), ad.data(),
                                             ad.size(), nullptr, nonce.data(), key.data());
  out.resize(len);
  return out;
}

Result<Bytes> XChaChaOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                          std::span<const uint8_t> ciphertext) {
  CORVANE_CHECK(sodiumReady());
  if (key.size() != kKeySize) return base::Fail("sync: encryption key must be 32 bytes", Errc::InvalidArgument);
  if (nonce.size() != kNonceSize) return base::Fail("sync: bad nonce length", Errc::InvalidArgument);
  if (ciphertext.size() < kTagSize) return base::Fail(std::string(kAuthError), Errc::Corrupt);
  Bytes out(ciphertext.size() - kTagSize);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(), ciphertext.size(),
                                                 ad.data(), ad.size(), nonce.data(), key.data()) != 0) {
    return base::Fail(std::string(kAuthError), Errc::Corrupt);
  }
  out.resize(len);
  return out;
}

}  // namespace primitives

Result<Sealed> Keys::Seal(std::span<const uint8_t> plaintext) const {
  CORVANE_CHECK(sodiumReady());
  CORVANE_CHECK(requireEncKey(Enc));
  Sealed s;
  s.Nonce.resize(kNonceSize);
  // The nonce comes from libsodium's random source, which is why sodiumReady runs first.
  randombytes_buf(s.Nonce.data(), s.Nonce.size());
  s.Ciphertext.resize(plaintext.size() + kTagSize);  // not zero-filled: the cipher writes every byte
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(s.Ciphertext.data(), &len, plaintext.data(), plaintext.size(), nullptr,
                                             0, nullptr, s.Nonce.data(), Enc.data());
  return s;
}

Result<Bytes> Keys::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertext) const {
  CORVANE_CHECK(requireEncKey(Enc));
  if (nonce.size() != kNonceSize) return base::Fail("sync: bad nonce length", Errc::InvalidArgument);
  // XChaChaOpen repeats the length checks and also sets up libsodium, which this method does not
  // do itself.
  return primitives::XChaChaOpen(Enc.span(), nonce, {}, ciphertext);
}

Result<Bytes> Keys::SealPacked(std::span<const uint8_t> plaintext) const {
  CORVANE_CHECK(sodiumReady());
  CORVANE_CHECK(requireEncKey(Enc));
  // Written in place: nonce first, ciphertext right behind it, no second copy.
  Bytes out(kNonceSize + plaintext.size() + kTagSize);
  // The nonce fills the first 24 bytes and is read from there as the nonce argument, with
  // ciphertext and tag right after it: a 23-byte plaintext gives 24 + 23 + 16 = 63 bytes.
  randombytes_buf(out.data(), kNonceSize);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceSize, &len, plaintext.data(), plaintext.size(),
                                             nullptr, 0, nullptr, out.data(), Enc.data());
  return out;
}

Result<Bytes> Keys::OpenPacked(std::span<const uint8_t> packed) const {
  // 24 bytes or fewer are rejected here; 25 to 39 bytes pass but leave less than a tag, which
  // XChaChaOpen reports as an authentication failure.
  if (packed.size() <= kNonceSize) return base::Fail("sync: packed blob too short", Errc::Corrupt);
  return Open(packed.first(kNonceSize), packed.subspan(kNonceSize));
}

Result<Bytes> Keys::MakeKeyCheck() const { return SealPacked(kKeyCheckMarker); }

bool Keys::VerifyKeyCheck(std::span<const uint8_t> value) const {
  auto plain = OpenPacked(value);
  if (!plain || plain->size() != kKeyCheckMarker.size()) return false;
  // sodium_memcmp compares in constant time.
  return sodium_memcmp(plain->data(), kKeyCheckMarker.data(), kKeyCheckMarker.size()) == 0;
}

ItemId Keys::ItemID(std::string_view kind, std::string_view text, std::span<const uint8_t> data) const {
  (void)sodiumReady();
  static constexpr uint8_t zero = 0;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, ID.data(), ID.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(kind.data()), kind.size());
  // The zero separators keep ("ab", "c") and ("a", "bc") from hashing the same input.
  crypto_auth_hmacsha256_update(&st, &zero, 1);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  crypto_auth_hmacsha256_update(&st, &zero, 1);
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  uint8_t mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&st, mac);
  // Wipes the HMAC state, which holds key-derived material.
  sodium_memzero(&st, sizeof st);
  return ItemId(base::HexEncode(mac));
}

Status CheckKDF(const KDF& kdf, size_t salt_len) {
  if (kdf.Algorithm != "argon2id") return base::Fail("sync: unsupported kdf " + kdf.Algorithm, Errc::InvalidArgument);
  if (salt_len < kSaltSize) return base::Fail("sync: salt too short", Errc::InvalidArgument);
  const uint32_t p = kdf.Parallelism;
  // Argon2 needs at least 8 KiB per lane, so parallelism 4 requires Memory ≥ 32 KiB; the upper
  // bounds cap the cost at 1 GiB, 32 passes and 16 lanes.
  if (p < 1 || p > kMaxParallelism || kdf.Iterations < 1 || kdf.Iterations > kMaxIterations ||
      kdf.Memory < 8 * p || kdf.Memory > kMaxMemoryKiB) {
    return base::Fail("unsupported key derivation parameters", Errc::InvalidArgument);
  }
  return base::Ok();
}

// CheckKDF runs first, so oversized parameters fail before any memory is committed; the three HKDF
// calls differ only in info, which gives three independent keys from one master.
Result<Keys> DeriveKeys(std::string_view passphrase, std::span<const uint8_t> salt, const KDF& kdf) {
  CORVANE_CHECK(CheckKDF(kdf, salt.size()));
  CORVANE_TRY(SecretBytes master,
              primitives::Argon2id(passphrase, salt, kdf.Iterations, kdf.Memory, kdf.Parallelism, kKeySize));
  Keys k;
  CORVANE_TRY(k.Auth, primitives::HkdfSha256(master.span(), {}, base::AsBytes("corvane/auth"), kKeySize));
  CORVANE_TRY(k.Enc, primitives::HkdfSha256(master.span(), {}, base::AsBytes("corvane/enc"), kKeySize));
  CORVANE_TRY(k.ID, primitives::HkdfSha256(master.span(), {}, base::AsBytes("corvane/id"), kKeySize));
  return k;
}

Result<Bytes> NewSalt() {
  CORVANE_CHECK(sodiumReady());
  Bytes salt(kSaltSize);
  randombytes_buf(salt.data(), salt.size());
  return salt;
}

std::string Sha256Hex(std::span<const uint8_t> data) {
  (void)sodiumReady();
  uint8_t d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, data.data(), data.size());
  return base::HexEncode(d);
}

// Example: a file "a.txt" adds "a.txt", a zero byte, 64 hex digits and a newline; entries follow
// the span's order, so reordering files changes the manifest.
std::string manifestOf(std::span<const wire::fileBlob> files) {
  std::string out;
  for (const auto& f : files) {
    out.append(f.Name);
    out.push_back('\0');
    out.append(Sha256Hex(f.Data));
    out.push_back('\n');
  }
  return out;
}

}  // namespace corvane::sync
