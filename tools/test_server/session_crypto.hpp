#pragma once
// SessionCrypto: the server's side of one session's frames — padding, the
// ratchet, and the checks and faults the tests ask for. Not thread safe.

#include <cstdint>
#include <optional>
#include <span>

#include "core/bytes.hpp"
#include "core/crypto/ratchet_responder.hpp"
#include "sessions.hpp"

namespace kavlo::test_server {

// Plain is decrypted data left where it lies in its buffer: no copy to take it out.
struct Plain {
  Bytes buf;
  size_t off = 0;
  size_t len = 0;
  ByteView view() const { return {buf.data() + off, len}; }
};

class SessionCrypto {
 public:
  SessionCrypto(crypto::RatchetResponder session, const SessionOptions& options);

  // open reads one client message down to its data, decrypted in the message's
  // own buffer; nullopt for one to skip.
  std::optional<Plain> open(Bytes message);
  // seal pads and encrypts `data` into one message (tampered with when it is the chosen one).
  std::optional<Bytes> seal(ByteView data, uint8_t msg_type);
  // seal_unpadded encrypts `plain` as the whole plaintext, without padding it.
  std::optional<Bytes> seal_unpadded(ByteView plain, uint8_t msg_type);

 private:
  // seal_parts encrypts the concatenation of `plain`, tampered with when it is the chosen one.
  std::optional<Bytes> seal_parts(std::span<const ByteView> plain, uint8_t msg_type);

  crypto::RatchetResponder session_;
  const SessionOptions& options_;
  std::optional<protocol::RatchetPublicKey> last_key_;
  uint32_t last_n_ = 0;
  int sealed_ = 0;
};

}  // namespace kavlo::test_server
