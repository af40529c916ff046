#pragma once
// RatchetResponder: the server's side of a session, for the test server and
// for tests. It follows the server's rules:
// - the root key is the X3DH shared secret;
// - it sends on the second half of kdf_init and receives on the first;
// - the client's first ratchet key is taken without a DH step;
// - `n` keeps counting across its sending chains: the first frame of a new
//   chain has n = pn = the number of frames sent so far;
// - its step mirrors the client's first-exchange rule: the new sending chain
//   comes from its key before the current one (its current key at the first
//   step) and the client's current key; the matching receiving chain comes
//   from its new key and the client's next key, once that key arrives.

#include <optional>
#include <span>

#include "core/bytes.hpp"
#include "core/core_error.hpp"
#include "core/crypto/keys.hpp"
#include "core/crypto/random.hpp"
#include "core/crypto/ratchet.hpp"
#include "core/crypto/skipped_keys.hpp"

namespace kavlo::crypto {

class RatchetResponder {
 public:
  // init draws the first ratchet key from `rng`, which must outlive the responder.
  static RatchetResponder init(const SecretKey& shared_secret, RandomSource& rng = system_random());

  // encrypt seals one message with `msg_type` as header type and associated data.
  CoreResult<RatchetMessage> encrypt(ByteView plaintext, uint8_t msg_type);

  // encrypt_wire is encrypt followed by serialize, sealed in place in one
  // buffer; the plaintext is the concatenation of `plaintext`.
  CoreResult<Bytes> encrypt_wire(std::span<const ByteView> plaintext, uint8_t msg_type);

  // decrypt opens one client message; a failure leaves the responder unchanged.
  CoreResult<Bytes> decrypt(const RatchetMessage& message);
  // decrypt_in_place is decrypt of the message whose envelope `env` was read
  // from `wire`, decrypted where it lies; the plaintext is the returned part.
  CoreResult<std::span<uint8_t>> decrypt_in_place(const protocol::RatchetEnvelope& env, std::span<uint8_t> wire);

  // step starts a new sending chain under a fresh ratchet key. It needs a key
  // from the client, the client's answer to the previous step and one frame
  // sent under the current key (else the client could not follow); it fails
  // with a Ratchet error otherwise.
  CoreResult<void> step();
  bool can_step() const;

  const PublicKey& ratchet_public() const { return dh_self_.public_key; }
  uint32_t send_count() const { return send_count_; }
  uint32_t recv_count() const { return recv_count_; }
  const SkippedKeyStore& skipped_keys() const { return skipped_; }

  bool operator==(const RatchetResponder& o) const;

 private:
  RatchetResponder() = default;
  template <class Open>
  CoreResult<void> decrypt_with(const RatchetHeader& h, size_t ciphertext_size, Open open);

  RandomSource* rng_ = nullptr;
  SecretKey root_;
  SecretKey chain_send_;
  SecretKey chain_recv_;
  X25519KeyPair dh_self_;
  std::optional<X25519KeyPair> dh_self_prev_;
  std::optional<PublicKey> dh_remote_;
  uint32_t send_count_ = 0;
  uint32_t prev_send_count_ = 0;
  uint32_t sent_in_chain_ = 0;
  uint32_t recv_count_ = 0;
  bool awaiting_client_key_ = false;
  SkippedKeyStore skipped_;
};

}  // namespace kavlo::crypto
