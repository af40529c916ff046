/*
 * Checks the key derivation and AEAD helpers against a vector file computed elsewhere. It then
 * covers edges the vectors do not reach: the HKDF output limit, every way a sealed message can be
 * altered, the shortest ciphertexts, and nonce freshness. Each kdf.txt record is routed by the
 * field it carries: HKDF output, the initial send/receive split, the root-key step, or the
 * chain-key step.
 */
#include <gtest/gtest.h>

#include "core/crypto/aead.hpp"
#include "core/crypto/kdf.hpp"
#include "core/crypto/vector_file.hpp"

namespace kavlo::crypto {
namespace {

using test::read_vectors;

SecretKey key_of(const test::VectorRecord& v, const std::string& name) { return SecretKey(v.bytes(name)); }

TEST(Kdf, MatchesIndependentVectors) {
  for (const auto& v : read_vectors("kdf.txt")) {
    SCOPED_TRACE(v.line);
    if (v.has("Okm")) {
      const Bytes& len = v.bytes("Length");
      // Length is stored as two bytes, high byte first: {0x00, 0x2A} gives 42.
      size_t n = (size_t{len[0]} << 8) | len[1];
      EXPECT_EQ(hkdf_sha256(v.bytes("Salt"), v.bytes("Ikm"), v.bytes("Info"), n).bytes(), v.bytes("Okm"));
    } else if (v.has("KdfInitSecret")) {
      auto c = kdf_init(key_of(v, "KdfInitSecret"));
      EXPECT_EQ(c.send, key_of(v, "Send"));
      EXPECT_EQ(c.recv, key_of(v, "Recv"));
    } else if (v.has("RootKey")) {
      auto r = kdf_rk(key_of(v, "RootKey"), key_of(v, "DhOutput"));
      EXPECT_EQ(r.root, key_of(v, "NewRoot"));
      EXPECT_EQ(r.chain, key_of(v, "Chain"));
    } else {
      auto c = kdf_ck(key_of(v, "ChainKey"));
      EXPECT_EQ(c.message_key, key_of(v, "MessageKey"));
      EXPECT_EQ(c.next_chain, key_of(v, "NextChain"));
    }
  }
}

TEST(Kdf, HkdfAboveTheLimitStopsTheProcess) {
  EXPECT_EQ(hkdf_sha256({}, as_bytes("k"), {}, kHkdfMaxLength).bytes().size(), kHkdfMaxLength);
  // One byte past the limit aborts the process instead of returning an error, so only a death
  // check can observe it.
  EXPECT_DEATH(hkdf_sha256({}, as_bytes("k"), {}, kHkdfMaxLength + 1), "HKDF expand failed");
}

TEST(Aead, MatchesIndependentVectorsAndOpensThem) {
  for (const auto& v : read_vectors("aead.txt")) {
    SCOPED_TRACE(v.line);
    auto key = key_of(v, "Key");
    auto nonce = v.array<12>("Nonce");
    auto sealed = aead_encrypt(key, nonce, v.bytes("Ad"), v.bytes("Plaintext"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, v.bytes("Sealed"));
    auto opened = aead_decrypt(key, nonce, v.bytes("Ad"), v.bytes("Sealed"));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(*opened, v.bytes("Plaintext"));
  }
}

TEST(Aead, RejectsEveryAlteredInput) {
  SecretKey key(as_bytes("0123456789abcdef0123456789abcdef"));
  Nonce nonce = random_nonce();
  const Bytes ad = {0x01};
  auto sealed = *aead_encrypt(key, nonce, ad, as_bytes("payload"));

  auto expect_fail = [](const CoreResult<Bytes>& r, const char* payload) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::DecryptionFailed);
    EXPECT_EQ(r.error().payload(), payload);
  };
  // Flips the lowest bit of each byte in turn, ciphertext and tag alike; each altered copy must
  // fail with the same generic payload.
  for (size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    expect_fail(aead_decrypt(key, nonce, ad, bad), "aead::Error");
  }
  Nonce other_nonce = nonce;
  // Alters the top bit of the last nonce byte.
  other_nonce[11] ^= 0x80;
  expect_fail(aead_decrypt(key, other_nonce, ad, sealed), "aead::Error");
  expect_fail(aead_decrypt(key, nonce, Bytes{0x02}, sealed), "aead::Error");
  // Empty associated data differs from {0x01}, so it must fail as well.
  expect_fail(aead_decrypt(key, nonce, {}, sealed), "aead::Error");
  SecretKey other_key = key;
  other_key.data()[0] ^= 1;
  expect_fail(aead_decrypt(other_key, nonce, ad, sealed), "aead::Error");
  // Dropping the last byte leaves a tag that no longer matches.
  expect_fail(aead_decrypt(key, nonce, ad, ByteView(sealed).first(sealed.size() - 1)), "aead::Error");

  // Length edges: 15 bytes cannot hold a tag; 16 bytes is an empty plaintext.
  expect_fail(aead_decrypt(key, nonce, ad, Bytes(15)), "ciphertext too short");
  auto empty = *aead_encrypt(key, nonce, ad, {});
  // Sealing nothing yields the tag alone, so 16 bytes is the smallest ciphertext that opens.
  ASSERT_EQ(empty.size(), kAeadTagSize);
  auto opened = aead_decrypt(key, nonce, ad, empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

// Two draws must differ; this cannot show randomness, only catch a source that repeats.
TEST(Aead, NoncesAreFresh) { EXPECT_NE(random_nonce(), random_nonce()); }

}  // namespace
}  // namespace kavlo::crypto
