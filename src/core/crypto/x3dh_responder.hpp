#pragma once
// The server's side of X3DH, for the test server and for tests: its long-term
// and prekeys, the bundle it publishes, and the shared secret it derives.

#include <optional>

#include "core/crypto/keys.hpp"
#include "core/crypto/x3dh.hpp"

namespace kavlo::crypto {

struct X3dhResponderKeys {
  IdentityKeyPair identity;        // Ed25519; signs the prekey
  X25519KeyPair identity_x25519;   // the bundle's identity_x25519_key
  X25519KeyPair signed_prekey;
  Signature prekey_signature{};
  std::optional<X25519KeyPair> one_time_prekey;

  // generate draws every key from `rng` in this order: identity seed,
  // identity X25519 secret, signed prekey secret, one-time prekey secret.
  static X3dhResponderKeys generate(bool with_one_time_prekey, RandomSource& rng = system_random());
  // from_secrets rebuilds the keys from stored secrets and signs the prekey.
  static X3dhResponderKeys from_secrets(const SecretKey& identity_seed, const SecretKey& identity_x25519,
                                        const SecretKey& signed_prekey,
                                        const std::optional<SecretKey>& one_time_prekey);

  X3DHPublicBundle bundle() const;
};

// sign_prekey is the Ed25519 signature of `identity` over the 32 bytes of `prekey`.
Signature sign_prekey(const IdentityKeyPair& identity, const PublicKey& prekey);

// x3dh_respond derives the initiator's shared secret from the client's X25519
// identity and ephemeral keys (both from its Hello). `use_one_time_prekey`
// must match whether the client's bundle held the one-time prekey; it is
// ignored when `keys` has none.
SecretKey x3dh_respond(const X3dhResponderKeys& keys, const PublicKey& client_identity_x25519,
                       const PublicKey& client_ephemeral, bool use_one_time_prekey);

}  // namespace kavlo::crypto
