#pragma once
// The client's Double Ratchet. Its rules are the server's and differ from the
// published algorithm on purpose (root key, first server key, the order of the
// "too old" test and the DH step, skip counts, one-byte associated data):
// changing any of them makes every session undecryptable.

#include <optional>
#include <span>

#include "core/bytes.hpp"
#include "core/core_error.hpp"
#include "core/crypto/keys.hpp"
#include "core/crypto/random.hpp"
#include "core/crypto/skipped_keys.hpp"
#include "core/protocol/ratchet_message.hpp"

namespace kavlo::crypto {

using protocol::MessageType;
using protocol::RatchetHeader;
using protocol::RatchetMessage;

inline constexpr size_t kMaxRatchetCiphertext = 1048576;
inline constexpr uint32_t kMaxSkip = 1000;

// RatchetState is one session; it has no lock of its own. Dropping it wipes
// every key and zeroes the counters.
struct RatchetState {
  SkippedKeyStore skipped_keys;
  SecretKey root_key;
  uint32_t send_count = 0;       // Ns
  uint32_t recv_count = 0;       // Nr
  uint32_t prev_send_count = 0;  // PN
  std::optional<X25519KeyPair> dh_self;
  std::optional<PublicKey> dh_remote;
  std::optional<PublicKey> dh_remote_prev;
  std::optional<SecretKey> chain_send;
  std::optional<SecretKey> chain_recv;
  // Source of fresh ratchet keys and nonces; must outlive the state.
  RandomSource* rng = &system_random();

  RatchetState() = default;
  RatchetState(const RatchetState&) = default;
  RatchetState(RatchetState&&) = default;
  RatchetState& operator=(const RatchetState&) = default;
  RatchetState& operator=(RatchetState&&) = default;
  ~RatchetState();

  // Equal states hold the same keys, counters and stored keys (rng aside).
  bool operator==(const RatchetState& other) const;
};

// ratchet_init_initiator starts the client's side from the X3DH shared secret:
// a fresh ratchet key, both chains from kdf_init, root key = the secret.
RatchetState ratchet_init_initiator(const SecretKey& shared_secret, RandomSource& rng = system_random());

// ratchet_encrypt seals one message; the first byte of `msg_type` (0 when
// empty) is the header's type and the whole associated data. The state
// changes only on success.
CoreResult<RatchetMessage> ratchet_encrypt(RatchetState& state, ByteView plaintext, ByteView msg_type);
CoreResult<RatchetMessage> ratchet_encrypt(RatchetState& state, ByteView plaintext, MessageType type);

// ratchet_encrypt_wire is ratchet_encrypt followed by serialize, built in
// one buffer: the plaintext, the concatenation of `plaintext`, is copied once
// into the envelope and sealed where it lies. Same bytes, same state change.
CoreResult<Bytes> ratchet_encrypt_wire(RatchetState& state, std::span<const ByteView> plaintext, ByteView msg_type);
CoreResult<Bytes> ratchet_encrypt_wire(RatchetState& state, std::span<const ByteView> plaintext, MessageType type);

// seal_ratchet_envelope writes the serialized message of header `h` (its type
// byte is the associated data) with the concatenation of `plaintext` sealed in
// place under `message_key`. Either side's sending step.
CoreResult<Bytes> seal_ratchet_envelope(const SecretKey& message_key, const RatchetHeader& h,
                                        const protocol::RatchetNonce& nonce, std::span<const ByteView> plaintext);

// ratchet_decrypt opens one message under the header's own type byte. Every
// change (remote key, DH step, skipped keys, use of a stored key) is worked
// out aside and applied only once the message authenticates: a failure of
// any kind leaves `state` exactly as it was.
CoreResult<Bytes> ratchet_decrypt(RatchetState& state, const RatchetMessage& message);

// ratchet_decrypt_in_place is ratchet_decrypt of the message whose envelope
// `env` was read from `wire`, with its ciphertext decrypted where it lies: the
// plaintext is the returned part of `wire`. The state changes as
// ratchet_decrypt's would; after a failure the ciphertext may be wiped.
CoreResult<std::span<uint8_t>> ratchet_decrypt_in_place(RatchetState& state, const protocol::RatchetEnvelope& env,
                                                         std::span<uint8_t> wire);

}  // namespace kavlo::crypto
