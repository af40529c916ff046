/*
 * Serializes and parses the ratchet envelope: a tag byte with an optional 32-byte key,
 * little-endian n and pn, the type byte, the 12-byte nonce, a u64 ciphertext length, then the
 * ciphertext. RatchetEnvelope::read finds the ciphertext without copying it, and deserialize
 * copies it out. serialize reserves header_size plus body so one allocation holds the whole
 * envelope.
 */
#include "core/protocol/ratchet_message.hpp"

#include "core/protocol/compact_errors.hpp"
#include "core/protocol/wire.hpp"

namespace kavlo::protocol {
namespace {

Error deserialize_error(std::string_view reason) {
  return make_error("RatchetMessage deserialize: {}", reason);
}

}  // namespace

size_t RatchetEnvelope::header_size(const RatchetHeader& header) {
  // The fixed 30 are 1 tag + 4 n + 4 pn + 1 type + 12 nonce + 8 length.
  return kRatchetFixedSize + (header.dh ? header.dh->size() : 0);
}

void RatchetEnvelope::write_header(Bytes& out, const RatchetHeader& header, const RatchetNonce& nonce,
                                   uint64_t ciphertext_size) {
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
  w.u64le(ciphertext_size);
}

Result<RatchetEnvelope> RatchetEnvelope::read(ByteView in) {
  Reader r(in);
  RatchetEnvelope e;
  uint8_t tag = 0;
  if (!r.u8(tag)) return deserialize_error(kEndOfInput);
  // Tag 1 means a key follows, tag 0 means none, and any other value is refused.
  if (tag == 1) {
    RatchetPublicKey dh;
    if (!r.array(dh)) return deserialize_error(kEndOfInput);
    e.header.dh = dh;
  } else if (tag != 0) {
    return deserialize_error(invalid_tag(tag));
  }
  uint64_t len = 0;
  if (!r.u32le(e.header.n) || !r.u32le(e.header.pn) || !r.u8(e.header.msg_type) || !r.array(e.nonce) ||
      !r.u64le(len)) {
    return deserialize_error(kEndOfInput);
  }
  // The claimed length is checked against what arrived before anything is
  // allocated, so a hostile length costs nothing.
  if (len > r.remaining()) return deserialize_error(kEndOfInput);
  // The offset is what the reader consumed: 30 bytes without a key, 62 with one.
  e.ciphertext_offset = in.size() - r.remaining();
  // The cast cannot truncate because len was just bounded by remaining(), a size_t.
  e.ciphertext_size = static_cast<size_t>(len);
  return e;
}

size_t RatchetMessage::serialized_size() const { return RatchetEnvelope::header_size(header) + ciphertext.size(); }

Result<Bytes> RatchetMessage::serialize() const {
  Bytes out;
  out.reserve(serialized_size());
  RatchetEnvelope::write_header(out, header, nonce, ciphertext.size());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

Result<RatchetMessage> RatchetMessage::deserialize(ByteView in) {
  auto e = RatchetEnvelope::read(in);
  if (!e) return std::move(e).error();
  RatchetMessage m;
  m.header = e->header;
  m.nonce = e->nonce;
  // This subspan is in range because read checked len against the bytes left.
  ByteView body = in.subspan(e->ciphertext_offset, e->ciphertext_size);
  m.ciphertext.assign(body.begin(), body.end());
  return m;
}

}  // namespace kavlo::protocol
