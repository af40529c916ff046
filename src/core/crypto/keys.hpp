#pragma once
// Identity and X25519 key pairs, the identity key file and the public key file.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/bytes.hpp"
#include "core/core_error.hpp"
#include "core/error.hpp"
#include "core/crypto/random.hpp"

namespace kavlo::crypto {

using PublicKey = std::array<uint8_t, 32>;
using SecretKey = Secret<32>;

inline constexpr std::string_view kIdentityFileHeader = "KAVLO-IDENTITY-v1";
inline constexpr std::string_view kPublicKeyFileHeader = "KAVLO-PUBLICKEY-v1";

// clamp_scalar applies the X25519 scalar rule: clear bits 0-2 and 255, set bit 254.
void clamp_scalar(SecretKey& scalar);

// x25519 multiplies `point` by the clamped `scalar`. A low-order point, which
// the library refuses, yields 32 zero bytes: the peer computes the same.
SecretKey x25519(const SecretKey& scalar, const PublicKey& point);

// x25519_public is the u-coordinate of the base point times the clamped `scalar`.
PublicKey x25519_public(const SecretKey& scalar);

// X25519KeyPair holds the secret as drawn (unclamped; clamped at each use).
struct X25519KeyPair {
  SecretKey secret;
  PublicKey public_key{};

  static X25519KeyPair from_secret(const SecretKey& secret);
};

// generate_x25519_pair draws a fresh secret from `rng`.
X25519KeyPair generate_x25519_pair(RandomSource& rng = system_random());

// IdentityKeyPair is the long-term Ed25519 identity. The verifying key is
// always derived from the seed, so the two cannot disagree.
class IdentityKeyPair {
 public:
  static IdentityKeyPair from_seed(const SecretKey& seed);

  // signing_key is the 32-byte Ed25519 seed.
  const SecretKey& signing_key() const { return seed_; }
  const PublicKey& verifying_key() const { return verifying_key_; }

 private:
  friend PublicKey identity_public_x25519(const IdentityKeyPair& identity);
  IdentityKeyPair() = default;
  SecretKey seed_;
  PublicKey verifying_key_{};
  PublicKey x25519_public_{};  // kept: every handshake needs it
};

IdentityKeyPair generate_identity(RandomSource& rng = system_random());

// identity_public_x25519 is the X25519 identity key: the seed itself, clamped,
// times the base point (not the Montgomery form of the verifying key).
PublicKey identity_public_x25519(const IdentityKeyPair& identity);

// read_key_file reads a whole key file that must be UTF-8 text; non-UTF-8
// content gives std::errc::illegal_byte_sequence. The buffer wipes itself.
Expected<SecretBytes, std::error_code> read_key_file(const std::string& path);

// split_key_file_lines splits at "\n", dropping a "\r" right before it; a last
// line without "\n" counts, an empty rest after the last "\n" does not.
std::vector<std::string_view> split_key_file_lines(std::string_view text);

// load_identity_key_file reads and checks an identity key file; every failure
// is an InvalidKey error.
CoreResult<IdentityKeyPair> load_identity_key_file(const std::string& path);

// parse_identity_key_file is the loader after the file has been read: the
// same result for the same bytes, non-UTF-8 text included.
CoreResult<IdentityKeyPair> parse_identity_key_file(std::string_view text);

// identity_key_file_text is the 108-byte identity key file: header, base64
// verifying key, base64 seed, each line ended by "\n".
SecretBytes identity_key_file_text(const IdentityKeyPair& identity);

// public_key_file_text builds the public key file from an identity key file's
// text: its header line, then line 2 exactly as split. Fails with "Invalid key
// file format" without at least three lines under the exact header.
Result<std::string> public_key_file_text(std::string_view identity_file_text);

}  // namespace kavlo::crypto
