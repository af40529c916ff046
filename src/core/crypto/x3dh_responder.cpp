#include "core/crypto/x3dh_responder.hpp"

#include <openssl/curve25519.h>

#include "core/crypto/kdf.hpp"

namespace kavlo::crypto {

Signature sign_prekey(const IdentityKeyPair& identity, const PublicKey& prekey) {
  PublicKey pub;
  Secret<64> expanded;
  ED25519_keypair_from_seed(pub.data(), expanded.data(), identity.signing_key().data());
  Signature sig;
  ED25519_sign(sig.data(), prekey.data(), prekey.size(), expanded.data());
  return sig;
}

X3dhResponderKeys X3dhResponderKeys::from_secrets(const SecretKey& identity_seed, const SecretKey& identity_x25519,
                                                  const SecretKey& signed_prekey,
                                                  const std::optional<SecretKey>& one_time_prekey) {
  X3dhResponderKeys k{IdentityKeyPair::from_seed(identity_seed), X25519KeyPair::from_secret(identity_x25519),
                      X25519KeyPair::from_secret(signed_prekey), {}, std::nullopt};
  k.prekey_signature = sign_prekey(k.identity, k.signed_prekey.public_key);
  if (one_time_prekey) k.one_time_prekey = X25519KeyPair::from_secret(*one_time_prekey);
  return k;
}

X3dhResponderKeys X3dhResponderKeys::generate(bool with_one_time_prekey, RandomSource& rng) {
  SecretKey seed, ik, spk;
  rng.fill(seed.array());
  rng.fill(ik.array());
  rng.fill(spk.array());
  std::optional<SecretKey> opk;
  if (with_one_time_prekey) {
    opk.emplace();
    rng.fill(opk->array());
  }
  return from_secrets(seed, ik, spk, opk);
}

X3DHPublicBundle X3dhResponderKeys::bundle() const {
  X3DHPublicBundle b;
  b.identity_key = identity.verifying_key();
  b.identity_x25519_key = identity_x25519.public_key;
  b.signed_prekey = signed_prekey.public_key;
  b.prekey_signature = prekey_signature;
  if (one_time_prekey) b.one_time_prekey = one_time_prekey->public_key;
  return b;
}

SecretKey x3dh_respond(const X3dhResponderKeys& keys, const PublicKey& client_identity_x25519,
                       const PublicKey& client_ephemeral, bool use_one_time_prekey) {
  // The initiator's DH1..DH4 seen from the other side.
  Secret<128> ikm;
  size_t len = 0;
  auto put = [&](const SecretKey& dh) {
    std::copy(dh.array().begin(), dh.array().end(), ikm.data() + len);
    len += 32;
  };
  put(x25519(keys.signed_prekey.secret, client_identity_x25519));
  put(x25519(keys.identity_x25519.secret, client_ephemeral));
  put(x25519(keys.signed_prekey.secret, client_ephemeral));
  if (use_one_time_prekey && keys.one_time_prekey) put(x25519(keys.one_time_prekey->secret, client_ephemeral));
  auto sk = hkdf_sha256({}, ikm.view().first(len), as_bytes(kX3dhInfo), 32);
  return SecretKey(sk.view());
}

}  // namespace kavlo::crypto
