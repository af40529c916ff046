/*
 * Wraps one session's ratchet for the test server. open parses a client envelope, notes the chain
 * order for the record, decrypts in place and strips frame padding, returning the data as an
 * offset into the message's own buffer. seal and seal_unpadded both end in seal_parts, which
 * encrypts the parts as one plaintext and counts each sealed message so the chosen one can have a
 * ciphertext byte flipped.
 */
#include "session_crypto.hpp"

#include "core/crypto/aead.hpp"
#include "core/log.hpp"
#include "core/protocol/padding.hpp"
#include "core/protocol/wire.hpp"

namespace kavlo::test_server {

namespace {
constexpr const char* kTarget = "kavlo::test_server";
}

SessionCrypto::SessionCrypto(crypto::RatchetResponder session, const SessionOptions& options)
    : session_(std::move(session)), options_(options) {}

std::optional<Plain> SessionCrypto::open(Bytes message) {
  auto env = protocol::RatchetEnvelope::read(message);
  if (!env) return std::nullopt;
  // Within one chain the client's numbers must only grow: the wire order is
  // the order it encrypted in.
  if (options_.record && last_key_ && env->header.dh == last_key_ && env->header.n <= last_n_)
    ++options_.record->frames_out_of_order;
  auto plain = session_.decrypt_in_place(*env, message);
  if (!plain) {
    LOG_DEBUG(kTarget, "test server: decrypt failed: {}", plain.error().display());
    return std::nullopt;
  }
  last_key_ = env->header.dh;
  last_n_ = env->header.n;
  auto data = protocol::padded_frame_data(*plain);
  if (!data) return std::nullopt;
  // The data stays where it was decrypted, in the message's own buffer.
  const size_t off = static_cast<size_t>(data->data() - message.data());
  return Plain{std::move(message), off, data->size()};
}

std::optional<Bytes> SessionCrypto::seal(ByteView data, uint8_t msg_type) {
  auto pad = protocol::frame_padding(data.size());
  if (!pad) return std::nullopt;
  const ByteView plain[] = {pad->prefix_bytes(), data, pad->padding_bytes()};
  return seal_parts(plain, msg_type);
}

std::optional<Bytes> SessionCrypto::seal_unpadded(ByteView plain, uint8_t msg_type) {
  const ByteView parts[] = {plain};
  return seal_parts(parts, msg_type);
}

std::optional<Bytes> SessionCrypto::seal_parts(std::span<const ByteView> plain, uint8_t msg_type) {
  auto bytes = session_.encrypt_wire(plain, msg_type);
  if (!bytes) return std::nullopt;
  // sealed_ is pre-incremented, so the first message is number 1, and the default tamper_message
  // of -1 never matches.
  if (++sealed_ == options_.tamper_message) {
    size_t ciphertext_size = crypto::kAeadTagSize;
    for (ByteView part : plain) ciphertext_size += part.size();
    (*bytes)[bytes->size() - ciphertext_size] ^= 0x01;  // the ciphertext's first byte
  }
  return std::move(*bytes);
}

}  // namespace kavlo::test_server
