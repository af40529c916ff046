/*
 * Implements ChaCha20-Poly1305 sealing and opening through the crypto library's AEAD interface.
 * Each call builds a fresh key context from the key, runs one seal or open and tears the context
 * down. Size limits are checked before any allocation, and failures collapse to EncryptionFailed
 * or DecryptionFailed with the text "aead::Error". A failed open wipes whatever the library may
 * have written.
 */
#include "core/crypto/aead.hpp"

#include <openssl/aead.h>

namespace kavlo::crypto {
namespace {

// AeadCtx keeps the key schedule on the stack and wipes it when done.
class AeadCtx {
 public:
  // Initialized with the 16-byte tag length; a failed init only sets ok_ to false, and every
  // caller checks ok() before use.
  explicit AeadCtx(const SecretKey& key) {
    EVP_AEAD_CTX_zero(&ctx_);
    ok_ = EVP_AEAD_CTX_init(&ctx_, EVP_aead_chacha20_poly1305(), key.data(), key.size(), kAeadTagSize,
                            nullptr) == 1;
  }
  // Cleanup runs first, then the whole struct is wiped so no key schedule remains on the stack.
  ~AeadCtx() {
    EVP_AEAD_CTX_cleanup(&ctx_);
    secure_wipe(&ctx_, sizeof ctx_);
  }
  // Copying is deleted so no second copy of the schedule exists outside the wipe.
  AeadCtx(const AeadCtx&) = delete;
  AeadCtx& operator=(const AeadCtx&) = delete;

  bool ok() const { return ok_; }
  EVP_AEAD_CTX* get() { return &ctx_; }

 private:
  EVP_AEAD_CTX ctx_;
  bool ok_ = false;
};

CoreError aead_error(bool sealing) {
  return sealing ? CoreError::encryption_failed("aead::Error") : CoreError::decryption_failed("aead::Error");
}

}  // namespace

CoreResult<Bytes> aead_encrypt(const SecretKey& key, const Nonce& nonce, ByteView ad, ByteView plaintext) {
  if (plaintext.size() >= kAeadMaxPlaintext) return aead_error(true);
  AeadCtx ctx(key);
  if (!ctx.ok()) return aead_error(true);
  // The output is plaintext plus tag; any other written length counts as failure.
  Bytes out(plaintext.size() + kAeadTagSize);
  size_t out_len = 0;
  if (EVP_AEAD_CTX_seal(ctx.get(), out.data(), &out_len, out.size(), nonce.data(), nonce.size(),
                        plaintext.data(), plaintext.size(), ad.data(), ad.size()) != 1 ||
      out_len != out.size()) {
    return aead_error(true);
  }
  return out;
}

CoreResult<Bytes> aead_decrypt(const SecretKey& key, const Nonce& nonce, ByteView ad, ByteView ciphertext) {
  if (ciphertext.size() < kAeadTagSize) return CoreError::decryption_failed("ciphertext too short");
  // Refused before the plaintext buffer is allocated.
  if (ciphertext.size() - kAeadTagSize > kAeadMaxPlaintext) return aead_error(false);
  AeadCtx ctx(key);
  if (!ctx.ok()) return aead_error(false);
  Bytes out(ciphertext.size() - kAeadTagSize);
  size_t out_len = 0;
  if (EVP_AEAD_CTX_open(ctx.get(), out.data(), &out_len, out.size(), nonce.data(), nonce.size(),
                        ciphertext.data(), ciphertext.size(), ad.data(), ad.size()) != 1 ||
      out_len != out.size()) {
    // The library may have written unauthenticated plaintext already.
    if (!out.empty()) secure_wipe(out.data(), out.size());
    return aead_error(false);
  }
  return out;
}

CoreResult<void> aead_seal_in_place(const SecretKey& key, const Nonce& nonce, ByteView ad, std::span<uint8_t> buf,
                                    size_t plaintext_size) {
  // `buf` must be exactly plaintext plus tag: a 100-byte plaintext needs a 116-byte buffer.
  if (plaintext_size >= kAeadMaxPlaintext || buf.size() != plaintext_size + kAeadTagSize) return aead_error(true);
  AeadCtx ctx(key);
  if (!ctx.ok()) return aead_error(true);
  size_t out_len = 0;
  // Input and output are the same pointer, so the ciphertext overwrites the plaintext where it
  // lies.
  if (EVP_AEAD_CTX_seal(ctx.get(), buf.data(), &out_len, buf.size(), nonce.data(), nonce.size(), buf.data(),
                        plaintext_size, ad.data(), ad.size()) != 1 ||
      out_len != buf.size()) {
    return aead_error(true);
  }
  return {};
}

CoreResult<void> aead_open_in_place(const SecretKey& key, const Nonce& nonce, ByteView ad, std::span<uint8_t> buf) {
  if (buf.size() < kAeadTagSize) return CoreError::decryption_failed("ciphertext too short");
  if (buf.size() - kAeadTagSize > kAeadMaxPlaintext) return aead_error(false);
  AeadCtx ctx(key);
  if (!ctx.ok()) return aead_error(false);
  size_t out_len = 0;
  if (EVP_AEAD_CTX_open(ctx.get(), buf.data(), &out_len, buf.size(), nonce.data(), nonce.size(), buf.data(),
                        buf.size(), ad.data(), ad.size()) != 1 ||
      out_len != buf.size() - kAeadTagSize) {
    // The library may have written unauthenticated plaintext already.
    secure_wipe(buf.data(), buf.size());
    return aead_error(false);
  }
  return {};
}

// Fills all 12 bytes from `rng`, which defaults to the system source.
Nonce random_nonce(RandomSource& rng) {
  Nonce n;
  rng.fill(n);
  return n;
}

}  // namespace kavlo::crypto
