#include "core/protocol/ratchet_message.hpp"

#include "core/protocol/compact_errors.hpp"
#include "core/protocol/wire.hpp"

namespace kavlo::protocol {
namespace {

Error deserialize_error(std::string_view reason) {
  return make_error("RatchetMessage deserialize: {}", reason);
}

}  // namespace

size_t RatchetMessage::serialized_size() const {
  return kRatchetFixedSize + (header.dh ? header.dh->size() : 0) + ciphertext.size();
}

Result<Bytes> RatchetMessage::serialize() const {
  Bytes out;
  out.reserve(serialized_size());
  Writer w(out);
  if (header.dh) {
    w.u8(1);
    w.bytes(*header.dh);
  } else {
    w.u8(0);
  }
  w.u32le(header.n);
  w.u32le(header.pn);
  w.u8(header.msg_type);
  w.bytes(nonce);
  w.u64le(ciphertext.size());
  w.bytes(ciphertext);
  return out;
}

Result<RatchetMessage> RatchetMessage::deserialize(ByteView in) {
  Reader r(in);
  RatchetMessage m;
  uint8_t tag = 0;
  if (!r.u8(tag)) return deserialize_error(kEndOfInput);
  if (tag == 1) {
    RatchetPublicKey dh;
    if (!r.array(dh)) return deserialize_error(kEndOfInput);
    m.header.dh = dh;
  } else if (tag != 0) {
    return deserialize_error(invalid_tag(tag));
  }
  uint64_t len = 0;
  if (!r.u32le(m.header.n) || !r.u32le(m.header.pn) || !r.u8(m.header.msg_type) || !r.array(m.nonce) ||
      !r.u64le(len)) {
    return deserialize_error(kEndOfInput);
  }
  // The claimed length is checked against what arrived before anything is
  // allocated, so a hostile length costs nothing.
  ByteView body;
  if (len > r.remaining() || !r.bytes(static_cast<size_t>(len), body)) return deserialize_error(kEndOfInput);
  m.ciphertext.assign(body.begin(), body.end());
  return m;
}

}  // namespace kavlo::protocol
