#pragma once
// HKDF-SHA256 and the three ratchet derivations built on it and on HMAC.
// Labels, lengths and the order of the output halves are shared with the server.

#include <string_view>

#include "core/bytes.hpp"
#include "core/crypto/keys.hpp"

namespace kavlo::crypto {

inline constexpr std::string_view kX3dhInfo = "KAVLO-v1 X3DH";
inline constexpr std::string_view kRatchetInitInfo = "KAVLO-v1 DoubleRatchet Init";
inline constexpr std::string_view kRatchetRootInfo = "KAVLO-v1 Ratchet";
inline constexpr size_t kHkdfMaxLength = 255 * 32;

// hkdf_sha256 is RFC 5869 with HMAC-SHA256; an empty salt equals 32 zero bytes.
// A length above kHkdfMaxLength stops the process ("HKDF expand failed").
SecretBytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, size_t length);

struct InitChains {
  SecretKey send;  // the client's sending chain: bytes 0-31
  SecretKey recv;  // the client's receiving chain: bytes 32-63
};
// kdf_init splits HKDF(salt empty, shared secret, "KAVLO-v1 DoubleRatchet Init", 64).
InitChains kdf_init(const SecretKey& shared_secret);

struct RootStep {
  SecretKey root;
  SecretKey chain;
};
// kdf_rk is HKDF(salt = root key, the X25519 output, "KAVLO-v1 Ratchet", 64).
RootStep kdf_rk(const SecretKey& root_key, const SecretKey& dh_output);

struct ChainStep {
  SecretKey message_key;  // HMAC(chain, 0x01)
  SecretKey next_chain;   // HMAC(chain, 0x02)
};
ChainStep kdf_ck(const SecretKey& chain_key);

}  // namespace kavlo::crypto
