// Keys, sealing and item identifiers.
//
// A passphrase becomes three independent 32-byte keys (Argon2id, then
// HKDF-SHA-256): Auth proves the passphrase to the relay server, Enc seals
// every payload, blob and the key-check value (XChaCha20-Poly1305, no
// associated data, a fresh random 24-byte nonce per call), ID keys the item
// identifiers (HMAC-SHA-256) so equal content gets equal identifiers on every
// machine sharing the passphrase while revealing nothing about it.
//
// Everything here is a pure computation (plus the system's random source): no
// files, no network, no logging. Keys is immutable after construction and safe
// to share between threads without locking; every call builds its own cipher
// state. Key material lives in base::SecretBytes (wiped on release, never printable).
//
// Error texts (exact):
//   "sync: unsupported kdf <alg>"               algorithm not exactly "argon2id"
//   "sync: salt too short"                      salt under 16 bytes
//   "unsupported key derivation parameters"     memory outside 8*parallelism KiB..1 GiB,
//                                               iterations outside 1..32, parallelism outside 1..16
//   "sync: bad nonce length"                    Open with a nonce other than 24 bytes
//   "sync: packed blob too short"               OpenPacked of 24 bytes or fewer
//   "chacha20poly1305: message authentication failed"   wrong key, tampering (Errc::Corrupt)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/error.h"
#include "base/secret.h"
#include "wire/kdf.h"
#include "wire/record.h"

namespace corvane::sync {

using wire::DefaultKDF;
using wire::KDF;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kKeyCheckSize = kNonceSize + 23 + kTagSize;  // 63

// The fixed 23-byte key-check marker. Never change it: every stored key-check
// value of every folder and account is compared against it.
inline constexpr std::string_view kKeyCheckMarker = "corvane key-check v0001";
static_assert(kKeyCheckMarker.size() == 23);

// The item identifier: 64 lower-case hex characters of an HMAC-SHA-256. A type of
// its own so it cannot be mixed up with the content hash (a plain SHA-256).
class ItemId {
 public:
  ItemId() = default;
  explicit ItemId(std::string hex) : hex_(std::move(hex)) {}
  const std::string& Hex() const { return hex_; }
  bool empty() const { return hex_.empty(); }
  bool operator==(const ItemId&) const = default;

 private:
  std::string hex_;
};

// An allocator whose value-initialising construction leaves bytes as they are:
// a buffer the cipher is about to overwrite whole need not be zero-filled
// first, which for a large payload is a full extra pass over memory.
template <class T>
struct UninitAllocator : std::allocator<T> {
  using value_type = T;
  UninitAllocator() noexcept = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Bytes written by the cipher.
using SealedBytes = std::vector<uint8_t, UninitAllocator<uint8_t>>;

struct Sealed {
  base::Bytes Nonce;       // 24 bytes
  SealedBytes Ciphertext;  // plaintext length + 16-byte tag

  // A copy of Ciphertext in the plain byte type records and transports use.
  base::Bytes CiphertextBytes() const { return base::Bytes(Ciphertext.begin(), Ciphertext.end()); }
};

struct Keys {
  base::SecretBytes Auth;  // empty in a key set rebuilt from stored secrets
  base::SecretBytes Enc;
  base::SecretBytes ID;

  // Fails with Errc::InvalidArgument when Enc is not 32 bytes.
  base::Result<Sealed> Seal(std::span<const uint8_t> plaintext) const;
  base::Result<base::Bytes> Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertext) const;
  // nonce || ciphertext (24 + n + 16 bytes).
  base::Result<base::Bytes> SealPacked(std::span<const uint8_t> plaintext) const;
  base::Result<base::Bytes> OpenPacked(std::span<const uint8_t> packed) const;

  // The 63-byte packed sealing of kKeyCheckMarker.
  base::Result<base::Bytes> MakeKeyCheck() const;
  // True only when value opens under Enc to exactly the marker; every failure is false.
  bool VerifyKeyCheck(std::span<const uint8_t> value) const;

  // HMAC-SHA-256 under ID of kind || 0 || text || 0 || data, as lower-case hex.
  // An ID key of the wrong size still yields a value (HMAC takes any key); callers
  // build Keys through DeriveKeys or stored secrets, which are always 32 bytes.
  ItemId ItemID(std::string_view kind, std::string_view text, std::span<const uint8_t> data = {}) const;

  // Convenience overloads for string plaintexts.
  base::Result<Sealed> Seal(std::string_view plaintext) const { return Seal(base::AsBytes(plaintext)); }
  base::Result<base::Bytes> SealPacked(std::string_view plaintext) const { return SealPacked(base::AsBytes(plaintext)); }
};

// Argon2id v0x13 (t = Iterations, m = Memory KiB, p = Parallelism, 32-byte tag)
// over the passphrase's bytes and salt, then HKDF-SHA-256 without salt with the
// infos "corvane/auth", "corvane/enc", "corvane/id". Parameters are bounded before
// use (see the error list above) so a hostile account file or server cannot make
// derivation exhaust memory or run for hours.
base::Result<Keys> DeriveKeys(std::string_view passphrase, std::span<const uint8_t> salt, const KDF& kdf);

// Checks the algorithm, salt length and bounds exactly as DeriveKeys does, without deriving.
base::Status CheckKDF(const KDF& kdf, size_t salt_len);

// 16 fresh random bytes.
base::Result<base::Bytes> NewSalt();

// For each file in order: name, 0x00, lower-case hex SHA-256 of the data, "\n".
std::string manifestOf(std::span<const wire::fileBlob> files);

// Lower-case hex SHA-256 (used by the manifest and by keyringUser).
std::string Sha256Hex(std::span<const uint8_t> data);

// The primitives underneath, exposed for published-vector tests and benchmarks.
namespace primitives {
// Raw Argon2id v0x13 tag of out_len bytes (libargon2, reference implementation).
base::Result<base::SecretBytes> Argon2id(std::string_view passphrase, std::span<const uint8_t> salt,
                                         uint32_t iterations, uint32_t memory_kib, uint32_t parallelism,
                                         size_t out_len);
// HKDF-SHA-256 (RFC 5869); an empty salt means the default of HashLen zero bytes.
base::Result<base::SecretBytes> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                           std::span<const uint8_t> info, size_t out_len);
// XChaCha20-Poly1305 IETF with an explicit nonce and associated data.
base::Result<base::Bytes> XChaChaSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                      std::span<const uint8_t> ad, std::span<const uint8_t> plaintext);
base::Result<base::Bytes> XChaChaOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                      std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext);
}  // namespace primitives

}  // namespace corvane::sync
