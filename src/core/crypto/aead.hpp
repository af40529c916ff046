#pragma once
// ChaCha20-Poly1305 (RFC 8439) sealing and opening, and message nonces.

#include <array>
#include <cstdint>
#include <span>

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

// aead_seal_in_place encrypts the first `plaintext_size` bytes of `buf` where
// they lie and writes the tag after them; `buf` holds plaintext_size + 16
// bytes. Failures as aead_encrypt's.
CoreResult<void> aead_seal_in_place(const SecretKey& key, const Nonce& nonce, ByteView ad, std::span<uint8_t> buf,
                                    size_t plaintext_size);

// aead_open_in_place checks the tag of the ciphertext in `buf` (tag last) and
// decrypts it where it lies; the plaintext is the first size() - 16 bytes.
// Failures as aead_decrypt's; on failure `buf` is wiped.
CoreResult<void> aead_open_in_place(const SecretKey& key, const Nonce& nonce, ByteView ad, std::span<uint8_t> buf);

// random_nonce draws 12 fresh bytes; nonces are never counted.
Nonce random_nonce(RandomSource& rng = system_random());

}  // namespace kavlo::crypto
