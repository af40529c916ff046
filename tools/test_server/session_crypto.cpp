#include "session_crypto.hpp"

#include "core/log.hpp"
#include "core/protocol/padding.hpp"
#include "core/protocol/wire.hpp"

namespace kavlo::test_server {

namespace {
constexpr const char* kTarget = "kavlo::test_server";
}

SessionCrypto::SessionCrypto(crypto::RatchetResponder session, const SessionOptions& options)
    : session_(std::move(session)), options_(options) {}

std::optional<Plain> SessionCrypto::open(ByteView message) {
  auto rm = protocol::RatchetMessage::deserialize(message);
  if (!rm) return std::nullopt;
  // Within one chain the client's numbers must only grow: the wire order is
  // the order it encrypted in.
  if (options_.record && last_key_ && rm->header.dh == last_key_ && rm->header.n <= last_n_)
    ++options_.record->frames_out_of_order;
  auto plain = session_.decrypt(*rm);
  if (!plain) {
    LOG_DEBUG(kTarget, "test server: decrypt failed: {}", plain.error().display());
    return std::nullopt;
  }
  last_key_ = rm->header.dh;
  last_n_ = rm->header.n;
  Reader r(*plain);
  uint16_t len = 0;
  ByteView data;
  if (!r.u16be(len) || !r.bytes(len, data)) return std::nullopt;
  return Plain{std::move(*plain), protocol::kPaddedPrefixSize, len};
}

std::optional<Bytes> SessionCrypto::seal(ByteView data, uint8_t msg_type) {
  auto padded = protocol::pad_frame(data);
  if (!padded) return std::nullopt;
  return seal_unpadded(*padded, msg_type);
}

std::optional<Bytes> SessionCrypto::seal_unpadded(ByteView plain, uint8_t msg_type) {
  auto rm = session_.encrypt(plain, msg_type);
  if (!rm) return std::nullopt;
  if (++sealed_ == options_.tamper_message && !rm->ciphertext.empty()) rm->ciphertext[0] ^= 0x01;
  auto bytes = rm->serialize();
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace kavlo::test_server
