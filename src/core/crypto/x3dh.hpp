#pragma once
// X3DH as the initiator, the server's prekey bundle and its signature check.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.hpp"
#include "core/error.hpp"
#include "core/crypto/keys.hpp"

namespace kavlo::crypto {

using Signature = std::array<uint8_t, 64>;

// X3DHPublicBundle holds the server's public keys, as read from its bundle file.
struct X3DHPublicBundle {
  PublicKey identity_key{};         // Ed25519
  PublicKey identity_x25519_key{};  // X25519
  PublicKey signed_prekey{};        // X25519
  Signature prekey_signature{};     // Ed25519 by identity_key over signed_prekey
  std::optional<PublicKey> one_time_prekey;

  // from_json reads the bundle file: an object with the five keys (each a
  // standard base64 string; one_time_prekey may be null, never left out) or
  // an array of the five values. Errors end in " at line L column C".
  static Result<X3DHPublicBundle> from_json(std::string_view text);

  bool operator==(const X3DHPublicBundle&) const = default;
};

struct X3dhOutput {
  SecretKey shared_secret;
  std::optional<PublicKey> used_one_time_prekey;
  PublicKey ephemeral_public{};
  PublicKey identity_ed25519_public{};
  PublicKey identity_x25519_public{};
};

// x3dh_initiate derives the shared secret from DH1..DH3 (and DH4 with a
// one-time prekey): HKDF over their concatenation, no leading 0xFF block.
// A low-order key in the bundle gives an all-zero exchange, used as is; the
// computation has no failure outcome.
CoreResult<X3dhOutput> x3dh_initiate(const IdentityKeyPair& identity, const X25519KeyPair& ephemeral,
                                     const X3DHPublicBundle& bundle);

// PrekeyCheckError tells which of the two checks on a server's keys failed.
struct PrekeyCheckError {
  enum class Kind : uint8_t { InvalidIdentityKey, InvalidSignature };
  Kind kind;
  std::string message;
};

// verify_prekey_signature checks that `identity_key` decodes as an Ed25519
// point, then that `signature` is its signature over the 32 raw bytes of
// `signed_prekey`.
Expected<void, PrekeyCheckError> verify_prekey_signature(const PublicKey& identity_key,
                                                         const PublicKey& signed_prekey,
                                                         const Signature& signature);

// ed25519_point_valid reports whether 32 bytes are a canonical encoding of a
// point on the Ed25519 curve (RFC 8032 decoding).
bool ed25519_point_valid(const PublicKey& key);

}  // namespace kavlo::crypto
