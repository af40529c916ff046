#pragma once
// ChaCha20-Poly1305 (RFC 8439) sealing and opening, and message nonces.

#include <array>
#include <cstdint>

#include "core/bytes.hpp"
#include "core/core_error.hpp"
#include "core/crypto/keys.hpp"
#include "core/crypto/random.hpp"

namespace kavlo::crypto {

using Nonce = std::array<uint8_t, 12>;
inline constexpr size_t kAeadTagSize = 16;
// RFC 8439's limit on one message: 2^38 - 64 bytes.
inline constexpr uint64_t kAeadMaxPlaintext = 274877906880ULL;

// aead_encrypt returns ciphertext followed by the 16-byte tag, in one allocation.
// A plaintext of kAeadMaxPlaintext bytes or more: EncryptionFailed "aead::Error".
CoreResult<Bytes> aead_encrypt(const SecretKey& key, const Nonce& nonce, ByteView ad, ByteView plaintext);

// aead_decrypt checks the tag and returns the plaintext. Input under 16 bytes:
// DecryptionFailed "ciphertext too short"; any mismatch: DecryptionFailed
// "aead::Error". On failure no plaintext byte survives.
CoreResult<Bytes> aead_decrypt(const SecretKey& key, const Nonce& nonce, ByteView ad, ByteView ciphertext);

// random_nonce draws 12 fresh bytes; nonces are never counted.
Nonce random_nonce(RandomSource& rng = system_random());

}  // namespace kavlo::crypto
