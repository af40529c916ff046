#include "core/crypto/x3dh.hpp"

#include <gtest/gtest.h>

#include "core/crypto/vector_file.hpp"
#include "core/crypto/x3dh_responder.hpp"

namespace kavlo::crypto {
namespace {

using test::read_vectors;

std::vector<test::VectorRecord> session_vectors() {
  std::vector<test::VectorRecord> out;
  for (auto& v : read_vectors("x3dh.txt"))
    if (v.has("SharedSecret")) out.push_back(v);
  return out;
}

X3DHPublicBundle bundle_of(const test::VectorRecord& v) {
  X3DHPublicBundle b;
  b.identity_key = v.array<32>("IdentityKey");
  b.identity_x25519_key = v.array<32>("IdentityX25519Key");
  b.signed_prekey = v.array<32>("SignedPrekey");
  b.prekey_signature = v.array<64>("PrekeySignature");
  if (v.has("OneTimePrekey")) b.one_time_prekey = v.array<32>("OneTimePrekey");
  return b;
}

TEST(X3dh, InitiatorMatchesIndependentVectors) {
  auto vectors = session_vectors();
  ASSERT_EQ(vectors.size(), 2u);  // without and with the one-time prekey
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.line);
    auto id = IdentityKeyPair::from_seed(SecretKey(v.bytes("ClientSeed")));
    auto eph = X25519KeyPair::from_secret(SecretKey(v.bytes("EphemeralSecret")));
    auto bundle = bundle_of(v);
    auto out = x3dh_initiate(id, eph, bundle);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->shared_secret, SecretKey(v.bytes("SharedSecret")));
    EXPECT_NE(out->shared_secret, SecretKey(v.bytes("SharedSecretWithFFBlock")));
    EXPECT_EQ(out->used_one_time_prekey, bundle.one_time_prekey);
    EXPECT_EQ(out->ephemeral_public, (v.array<32>("EphemeralPublic")));
    EXPECT_EQ(out->identity_ed25519_public, (v.array<32>("ClientVerifyingKey")));
    EXPECT_EQ(out->identity_x25519_public, (v.array<32>("ClientX25519Public")));
  }
}

TEST(X3dh, ResponderRebuildsTheBundleAndAgrees) {
  for (const auto& v : session_vectors()) {
    SCOPED_TRACE(v.line);
    std::optional<SecretKey> opk;
    if (v.has("OneTimePrekeySecret")) opk = SecretKey(v.bytes("OneTimePrekeySecret"));
    auto keys = X3dhResponderKeys::from_secrets(SecretKey(v.bytes("IdentitySeed")),
                                                SecretKey(v.bytes("IdentityX25519Secret")),
                                                SecretKey(v.bytes("SignedPrekeySecret")), opk);
    // Ed25519 signatures are deterministic, so the whole bundle must match.
    EXPECT_EQ(keys.bundle(), bundle_of(v));
    auto sk = x3dh_respond(keys, v.array<32>("ClientX25519Public"), v.array<32>("EphemeralPublic"), opk.has_value());
    EXPECT_EQ(sk, SecretKey(v.bytes("SharedSecret")));
  }
}

TEST(X3dh, LowOrderBundleKeysAreUsedNotRefused) {
  auto id = generate_identity();
  auto eph = generate_x25519_pair();
  auto server = X3dhResponderKeys::generate(true);
  auto bundle = server.bundle();
  auto honest = x3dh_initiate(id, eph, bundle);
  bundle.one_time_prekey = PublicKey{};  // the all-zero point: DH4 is 32 zero bytes
  auto low = x3dh_initiate(id, eph, bundle);
  ASSERT_TRUE(honest);
  ASSERT_TRUE(low);
  EXPECT_NE(low->shared_secret, honest->shared_secret);
  EXPECT_EQ(low->used_one_time_prekey, PublicKey{});
}

TEST(X3dh, InitiatorAndResponderAgreeOnFreshKeys) {
  for (bool with_opk : {false, true}) {
    SCOPED_TRACE(with_opk);
    auto server = X3dhResponderKeys::generate(with_opk);
    auto id = generate_identity();
    auto eph = generate_x25519_pair();
    auto out = x3dh_initiate(id, eph, server.bundle());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->shared_secret, x3dh_respond(server, identity_public_x25519(id), eph.public_key, with_opk));
    // A one-time prekey the client used but the server left out gives a different secret.
    if (with_opk) {
      EXPECT_NE(out->shared_secret, x3dh_respond(server, identity_public_x25519(id), eph.public_key, false));
    }
  }
}

TEST(PrekeySignature, AcceptsTheServersSignatureOnly) {
  auto v = session_vectors().front();
  auto bundle = bundle_of(v);
  EXPECT_TRUE(verify_prekey_signature(bundle.identity_key, bundle.signed_prekey, bundle.prekey_signature));

  auto expect = [](const Expected<void, PrekeyCheckError>& r, PrekeyCheckError::Kind kind) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kind);
  };
  using Kind = PrekeyCheckError::Kind;
  for (size_t i = 0; i < bundle.prekey_signature.size(); i += 7) {
    auto sig = bundle.prekey_signature;
    sig[i] ^= 0x10;
    expect(verify_prekey_signature(bundle.identity_key, bundle.signed_prekey, sig), Kind::InvalidSignature);
  }
  auto spk = bundle.signed_prekey;
  spk[5] ^= 1;
  expect(verify_prekey_signature(bundle.identity_key, spk, bundle.prekey_signature), Kind::InvalidSignature);
  auto other = generate_identity();
  expect(verify_prekey_signature(other.verifying_key(), bundle.signed_prekey, bundle.prekey_signature),
         Kind::InvalidSignature);

  // Encodings that are not curve points are reported as a bad identity key.
  for (const auto& bad : read_vectors("x3dh.txt")) {
    for (const char* name : {"NotAPoint1", "NotAPoint2", "NotAPoint3"}) {
      if (!bad.has(name)) continue;
      SCOPED_TRACE(name);
      expect(verify_prekey_signature(bad.array<32>(name), bundle.signed_prekey, bundle.prekey_signature),
             Kind::InvalidIdentityKey);
    }
  }
  // Generated keys are always points.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(ed25519_point_valid(generate_identity().verifying_key()));
}

}  // namespace
}  // namespace kavlo::crypto
