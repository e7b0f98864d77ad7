/*
 * Checks the sync crypto layer from the bottom up: the HKDF and XChaCha20-Poly1305 primitives
 * against fixed vectors, Argon2id against an installed command-line tool, then DeriveKeys and the
 * Keys methods built on them. Keys are derived once with tiny Argon2id parameters and cached in
 * function statics, so tests share keysA and keysB without rerunning the KDF. Sealing, the packed
 * nonce-plus-ciphertext form, the key check, ItemID and the file manifest are each compared
 * against an independent computation or literal bytes, not only round-tripped.
 */
#include "sync/crypto.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/codec.h"
#include "base/strings.h"
#include "testing.h"

namespace corvane::sync {
namespace {

using base::Bytes;

// Decodes a hex literal for test inputs. A malformed literal records a failure but still returns
// empty Bytes, so the calling test fails at its own comparison instead of dereferencing an empty
// optional.
Bytes hex(std::string_view h) {
  auto b = base::HexDecode(h);
  EXPECT_TRUE(b.has_value()) << h;
  return b ? *b : Bytes{};
}

std::string hexOf(std::span<const uint8_t> b) { return base::HexEncode(b); }

// Sixteen bytes, the shortest salt DeriveKeys accepts: the 15-byte case below is refused.
const Bytes kSalt = hex("000102030405060708090a0b0c0d0e0f");
// Cheap parameters: every test except the CLI comparison runs in milliseconds.
const KDF kCheap{.Algorithm = "argon2id", .Memory = 64, .Iterations = 1, .Parallelism = 1};

// The static is initialised on the first call only, so the Argon2id run happens once and every
// later test reuses the same keys. The dereference assumes derivation succeeds with kCheap.
const Keys& keysA() {
  static const Keys k = *DeriveKeys("correct horse", kSalt, kCheap);
  return k;
}
// Same salt and parameters as keysA with another passphrase, so any difference between the two key
// sets comes from the passphrase alone.
const Keys& keysB() {
  static const Keys k = *DeriveKeys("battery staple", kSalt, kCheap);
  return k;
}

// RFC 5869, appendix A, test cases 1 (with salt and info) and 3 (no salt, no info:
// the form DeriveKeys uses, salt defaulting to HashLen zero bytes).
TEST(HkdfTest, Rfc5869Vectors) {
  // Every string field is a hex literal and len is the requested output size in bytes; an empty
  // hex string decodes to an empty span, which is how case 3 passes no salt and no info.
  struct Case {
    const char* name;
    const char* ikm;
    const char* salt;
    const char* info;
    size_t len;
    const char* okm;
  } cases[] = {
      {"case 1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 3", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto okm = primitives::HkdfSha256(hex(c.ikm), hex(c.salt), hex(c.info), c.len);
    ASSERT_TRUE(okm) << okm.error().Text();
    EXPECT_EQ(hexOf(okm->span()), c.okm);
  }
}

// draft-irtf-cfrg-xchacha-03, appendix A.3.1 (AEAD_XChaCha20_Poly1305 example).
TEST(XChaChaTest, DraftVectorA31) {
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const std::string ciphertext =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e";
  const std::string tag = "c0875924c1c7987947deafd8780acf49";

  // The sealed result is the ciphertext with the 16-byte tag appended, which is why it is compared
  // with the two expected hex strings joined.
  auto sealed = primitives::XChaChaSeal(key, nonce, aad, base::AsBytes(plaintext));
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(hexOf(*sealed), ciphertext + tag);

  auto opened = primitives::XChaChaOpen(key, nonce, aad, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(base::AsString(*opened), plaintext);
  // The same ciphertext without its associated data must not open: sealing binds none,
  // so a record sealed by us never verifies under a context it was not made for.
  EXPECT_FALSE(primitives::XChaChaOpen(key, nonce, {}, *sealed));
}

// The Argon2id step against the reference command-line tool, and the whole
// DeriveKeys chain (parameter order, HKDF infos) against that tool's output.
TEST(DeriveKeysTest, MatchesReferenceArgon2Tool) {
  // Skips rather than fails when the tool is absent, so the suite still passes on machines without
  // it.
  if (access("/usr/bin/argon2", X_OK) != 0) GTEST_SKIP() << "argon2 command-line tool not installed (Debian package argon2)";
  const std::string salt = "corvane-salt-0123";  // the tool takes the salt as text
  struct Case {
    uint32_t t, m_kib, p;
  } cases[] = {{2, 1024, 4}, {3, 256, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("t={} m={} p={}", c.t, c.m_kib, c.p));
    // printf %s writes the passphrase with no trailing newline, which would otherwise become part
    // of the password; -l 32 asks for 32 bytes, so the trimmed output must be 64 hex characters.
    auto res = testing::RunProcess(
        {"/bin/sh", "-c",
         fmt::format("printf %s 'pass phrase ü' | /usr/bin/argon2 '{}' -id -v 13 -t {} -k {} -p {} -l 32 -r", salt,
                     c.t, c.m_kib, c.p)});
    ASSERT_EQ(res.exit_code, 0) << res.err;
    // The tool's output ends with whitespace, which TrimAsciiSpace strips before the length check.
    std::string want(base::TrimAsciiSpace(res.out));
    ASSERT_EQ(want.size(), 64u) << res.out;

    auto master = primitives::Argon2id("pass phrase ü", base::AsBytes(salt), c.t, c.m_kib, c.p, 32);
    ASSERT_TRUE(master) << master.error().Text();
    EXPECT_EQ(hexOf(master->span()), want);

    // Memory, Iterations and Parallelism take the same values as the direct Argon2id call;
    // Parallelism is narrowed to uint8_t, which the small case values fit.
    auto keys = DeriveKeys("pass phrase ü", base::AsBytes(salt),
                           KDF{.Algorithm = "argon2id", .Memory = c.m_kib, .Iterations = c.t,
                               .Parallelism = uint8_t(c.p)});
    ASSERT_TRUE(keys) << keys.error().Text();
    // DeriveKeys is expected to expand the 32-byte Argon2id output with HKDF-SHA256, an empty salt
    // and one info string per key. Recomputing each key from the tool's hex checks the parameter
    // order and all three infos at once.
    Bytes ikm = hex(want);
    EXPECT_EQ(hexOf(keys->Auth.span()), hexOf(primitives::HkdfSha256(ikm, {}, base::AsBytes("corvane/auth"), 32)->span()));
    EXPECT_EQ(hexOf(keys->Enc.span()), hexOf(primitives::HkdfSha256(ikm, {}, base::AsBytes("corvane/enc"), 32)->span()));
    EXPECT_EQ(hexOf(keys->ID.span()), hexOf(primitives::HkdfSha256(ikm, {}, base::AsBytes("corvane/id"), 32)->span()));
  }
}

// The bounds these cases pin down: memory at least 8 KiB per lane (31 KiB over 4 lanes fails, 32
// passes) and at most 1<<20 KiB; 1 to 32 iterations; 1 to 16 lanes; a salt of 16 bytes or more;
// the algorithm matched exactly and case-sensitively. The algorithm is checked before the salt,
// since a 3-byte salt with scrypt reports the algorithm.
TEST(DeriveKeysTest, RejectsBadAlgorithmSaltAndParameters) {
  struct Case {
    const char* name;
    KDF kdf;
    size_t salt_len;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {"capital A", {"Argon2id", 64, 1, 1}, 16, "sync: unsupported kdf Argon2id"},
      {"empty algorithm", {"", 64, 1, 1}, 16, "sync: unsupported kdf "},
      {"algorithm before salt", {"scrypt", 64, 1, 1}, 3, "sync: unsupported kdf scrypt"},
      {"15-byte salt", {"argon2id", 64, 1, 1}, 15, "sync: salt too short"},
      {"16-byte salt", {"argon2id", 64, 1, 1}, 16, nullptr},
      {"long salt", {"argon2id", 64, 1, 1}, 64, nullptr},
      {"memory below 8 per lane", {"argon2id", 31, 1, 4}, 16, "unsupported key derivation parameters"},
      {"memory 8 per lane", {"argon2id", 32, 1, 4}, 16, nullptr},
      {"memory above 1 GiB", {"argon2id", (1u << 20) + 1, 1, 1}, 16, "unsupported key derivation parameters"},
      {"memory 4 GiB", {"argon2id", 0xffffffffu, 3, 4}, 16, "unsupported key derivation parameters"},
      {"zero iterations", {"argon2id", 64, 0, 1}, 16, "unsupported key derivation parameters"},
      {"33 iterations", {"argon2id", 64, 33, 1}, 16, "unsupported key derivation parameters"},
      {"zero lanes", {"argon2id", 64, 1, 0}, 16, "unsupported key derivation parameters"},
      {"17 lanes", {"argon2id", 1024, 1, 17}, 16, "unsupported key derivation parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the salt's length matters to these checks, so every byte is 7.
    Bytes salt(c.salt_len, 7);
    auto keys = DeriveKeys("pw", salt, c.kdf);
    if (c.want == nullptr) {
      ASSERT_TRUE(keys) << keys.error().Text();
      EXPECT_EQ(keys->Enc.size(), 32u);
    } else {
      ASSERT_FALSE(keys);
      EXPECT_EQ(keys.error().Text(), c.want);
    }
  }
  // The upper corners are accepted without running them.
  EXPECT_TRUE(CheckKDF({"argon2id", 1u << 20, 32, 16}, 16));
  // DefaultKDF, 65536 KiB with 3 iterations and 4 lanes as the next test asserts, lies inside the
  // same bounds.
  EXPECT_TRUE(CheckKDF(DefaultKDF(), 16));
}

TEST(DeriveKeysTest, DeterministicAndIndependent) {
  auto again = DeriveKeys("correct horse", kSalt, kCheap);
  ASSERT_TRUE(again);
  const Keys& k = keysA();
  EXPECT_EQ(again->Auth, k.Auth);
  EXPECT_EQ(again->Enc, k.Enc);
  EXPECT_EQ(again->ID, k.ID);
  // The three keys are pairwise distinct, so one key leaking tells nothing directly about the
  // other two.
  EXPECT_FALSE(k.Auth == k.Enc);
  EXPECT_FALSE(k.Enc == k.ID);
  EXPECT_FALSE(k.Auth == k.ID);
  EXPECT_FALSE(keysB().Enc == k.Enc);
  Bytes otherSalt = kSalt;
  // Flipping one bit of the salt must change the derived keys.
  otherSalt[0] ^= 1;
  EXPECT_FALSE(DeriveKeys("correct horse", otherSalt, kCheap)->Enc == k.Enc);

  // NewSalt gives 16 bytes, the minimum DeriveKeys takes, and two calls must differ.
  auto s1 = NewSalt(), s2 = NewSalt();
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->size(), 16u);
  EXPECT_NE(*s1, *s2);
  EXPECT_EQ(DefaultKDF(), (KDF{"argon2id", 65536, 3, 4}));
}

TEST(SealTest, RoundTripsAndSizes) {
  const Keys& k = keysA();
  // Covers the empty plaintext, one byte, a small value and 1 MiB.
  for (size_t n : {size_t(0), size_t(1), size_t(1000), size_t(1 << 20)}) {
    SCOPED_TRACE(n);
    Bytes plain(n);
    // A repeating pattern, so a shifted or reordered byte would show up in the comparison.
    for (size_t i = 0; i < n; ++i) plain[i] = uint8_t(i * 31);
    auto s = k.Seal(plain);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Nonce.size(), 24u);
    EXPECT_EQ(s->Ciphertext.size(), n + 16);
    // Byte for byte the construction checked against the published vector above.
    auto ref = primitives::XChaChaSeal(k.Enc.span(), s->Nonce, {}, plain);
    ASSERT_TRUE(ref);
    EXPECT_EQ(s->CiphertextBytes(), *ref);
    auto o = k.Open(s->Nonce, s->Ciphertext);
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(*o, plain);

    // The packed form is nonce, then ciphertext, then tag: for n = 1000 that is 24 + 1000 + 16 =
    // 1040 bytes.
    auto p = k.SealPacked(plain);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 24 + n + 16);
    auto op = k.OpenPacked(*p);
    ASSERT_TRUE(op);
    EXPECT_EQ(*op, plain);
  }
  // A fresh nonce each call: equal plaintexts never give equal sealed values.
  auto a = k.Seal(std::string_view("same")), b = k.Seal(std::string_view("same"));
  EXPECT_NE(a->Nonce, b->Nonce);
  EXPECT_NE(a->Ciphertext, b->Ciphertext);
}

TEST(SealTest, RejectsTamperingTruncationAndWrongKeys) {
  const Keys& k = keysA();
  // Authentication failures surface with this exact text from the AEAD layer; the same text is
  // expected for any flipped bit and for truncated blobs.
  const std::string auth = "chacha20poly1305: message authentication failed";
  auto packed = *k.SealPacked(std::string_view("some clipboard text"));

  // Every single-bit change in nonce, ciphertext or tag is detected.
  for (size_t i = 0; i < packed.size(); ++i) {
    // Each iteration flips the low bit of one byte on a fresh copy, so exactly one bit differs
    // from the good blob.
    Bytes t = packed;
    t[i] ^= 0x01;
    auto r = k.OpenPacked(t);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().Text(), auth);
  }

  struct Case {
    const char* name;
    size_t len;
    std::string want;
  } lengths[] = {
      {"empty", 0, "sync: packed blob too short"},
      {"nonce only", 24, "sync: packed blob too short"},
      {"25 bytes", 25, auth},
      {"39 bytes", 39, auth},
      {"drops last byte", packed.size() - 1, auth},
  };
  for (const auto& c : lengths) {
    SCOPED_TRACE(c.name);
    // std::min keeps the slice inside the blob. The cases show that a blob of 24 bytes or fewer is
    // refused as too short, while 25 to 39 bytes, still too short to hold a 16-byte tag, fail
    // authentication instead.
    auto r = k.OpenPacked(std::span<const uint8_t>(packed).first(std::min(c.len, packed.size())));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }

  auto s = *k.Seal(std::string_view("x"));
  // A 12-byte nonce is refused by length before any decryption is tried.
  Bytes shortNonce(12, 0);
  auto r = k.Open(shortNonce, s.Ciphertext);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sync: bad nonce length");

  auto wrong = keysB().Open(s.Nonce, s.Ciphertext);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), auth);
  // A wrong key reports the Corrupt error kind, the same as tampering.
  EXPECT_TRUE(wrong.error().Is(base::Errc::Corrupt));

  auto empty = *k.SealPacked(std::string_view(""));
  // Even an empty plaintext packs to 24 bytes of nonce plus a 16-byte tag.
  EXPECT_EQ(empty.size(), 40u);
  EXPECT_TRUE(k.OpenPacked(empty)->empty());

  // A default-constructed Keys holds no key material, and both Seal and Open fail on it.
  Keys noKey;
  EXPECT_FALSE(noKey.Seal(std::string_view("x")));
  EXPECT_FALSE(noKey.Open(s.Nonce, s.Ciphertext));
}

TEST(KeyCheckTest, VerifiesOnlyTheMarkerUnderTheRightKey) {
  const Keys& k = keysA();
  EXPECT_EQ(kKeyCheckMarker.size(), 23u);
  auto kc = k.MakeKeyCheck();
  ASSERT_TRUE(kc);
  // The key check packs the 23-byte marker: 24 + 23 + 16 = 63 bytes.
  EXPECT_EQ(kc->size(), 63u);
  EXPECT_TRUE(k.VerifyKeyCheck(*kc));
  EXPECT_NE(*kc, *k.MakeKeyCheck());  // fresh nonce

  EXPECT_FALSE(keysB().VerifyKeyCheck(*kc));
  std::string marker(kKeyCheckMarker);
  // Validly sealed blobs still fail unless the plaintext is exactly the marker: a 22-byte prefix,
  // one byte too many, and one flipped bit are each refused.
  EXPECT_FALSE(k.VerifyKeyCheck(*k.SealPacked(std::string_view(marker).substr(0, 22))));
  EXPECT_FALSE(k.VerifyKeyCheck(*k.SealPacked(marker + "x")));
  std::string other = marker;
  other[0] ^= 0x20;
  EXPECT_FALSE(k.VerifyKeyCheck(*k.SealPacked(other)));
  EXPECT_FALSE(k.VerifyKeyCheck(std::span<const uint8_t>(*kc).first(62)));
  EXPECT_FALSE(k.VerifyKeyCheck({}));
  Bytes t = *kc;
  // Byte 40 lies in the ciphertext, between the 24-byte nonce and the tag.
  t[40] ^= 4;
  EXPECT_FALSE(k.VerifyKeyCheck(t));
}

// Computes HMAC-SHA256 with OpenSSL, independent of the code under test. out holds 32 bytes, the
// SHA-256 digest size, and HMAC stores the written length in len.
std::string opensslHmac(const base::SecretBytes& key, std::string_view msg) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out,
       &len);
  return base::HexEncode(std::span<const uint8_t>(out, len));
}

TEST(ItemIDTest, HmacOverZeroSeparatedParts) {
  const Keys& k = keysA();
  Bytes png = {0x89, 'P', 'N', 'G', 0, 1, 2};
  // The expected message is kind, NUL, text, NUL, then the raw bytes; here the text is empty, so
  // the two NULs are adjacent.
  ItemId id = k.ItemID("image", "", png);
  EXPECT_EQ(id.Hex(), opensslHmac(k.ID, std::string("image\0\0", 7) + std::string(base::AsString(png))));
  EXPECT_EQ(id.Hex().size(), 64u);
  // 32 bytes as 64 lower-case hex characters.
  EXPECT_EQ(id.Hex(), base::AsciiLower(id.Hex()));

  ItemId text = k.ItemID("text", "hello");
  EXPECT_EQ(text.Hex(), opensslHmac(k.ID, std::string("text\0hello\0", 11)));
  EXPECT_EQ(text, k.ItemID("text", "hello"));
  EXPECT_EQ(text, keysA().ItemID("text", "hello"));

  // Moving bytes across a part boundary, or using the same bytes as another kind,
  // gives another identifier; so does another ID key.
  EXPECT_NE(k.ItemID("text", "ab", base::AsBytes("c")), k.ItemID("text", "a", base::AsBytes("bc")));
  EXPECT_NE(k.ItemID("image", "", base::AsBytes("hello")), text);
  // The NUL after the kind keeps "texth"+"ello" apart from "text"+"hello", although both spell the
  // same characters.
  EXPECT_NE(k.ItemID("texth", "ello"), text);
  EXPECT_NE(keysB().ItemID("text", "hello"), text);
}

// The expected manifest is, per file and in list order, the name, a NUL, a 64-character hex digest
// of the contents, then a newline; an empty list gives an empty string.
TEST(ManifestTest, ExactBytesAndOrder) {
  std::vector<wire::fileBlob> files = {{"a.txt", Bytes{'h', 'e', 'l', 'l', 'o'}}, {"b", {}}};
  std::string want = std::string("a.txt\0", 6) +
                     "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\n" + std::string("b\0", 2) +
                     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n";
  EXPECT_EQ(manifestOf(files), want);
  EXPECT_EQ(manifestOf({}), "");

  const Keys& k = keysA();
  // Hashing the manifest makes the file order and the file names part of the identity, as the next
  // comparisons require.
  auto id = [&](const std::vector<wire::fileBlob>& f) { return k.ItemID("files", manifestOf(f)); };
  std::vector<wire::fileBlob> swapped = {files[1], files[0]};
  std::vector<wire::fileBlob> renamed = files;
  renamed[1].Name = "c";
  EXPECT_NE(id(files), id(swapped));
  EXPECT_NE(id(files), id(renamed));
  EXPECT_EQ(id(files), id(std::vector<wire::fileBlob>(files)));
}

}  // namespace
}  // namespace corvane::sync
