#include "core/protocol/padding.hpp"

#include <openssl/rand.h>

#include "core/protocol/wire.hpp"

namespace kavlo::protocol {
namespace {

// Uniform over 0..64: bytes at or above 195 (3 * 65) are rejected so no count is favoured.
size_t draw_padding_len() {
  constexpr unsigned kValues = kMaxPadding + 1;
  constexpr unsigned kLimit = 256 / kValues * kValues;
  for (;;) {
    uint8_t rnd[8];
    RAND_bytes(rnd, sizeof rnd);
    for (uint8_t b : rnd) {
      if (b < kLimit) return b % kValues;
    }
  }
}

}  // namespace

FrameResult<Bytes> pad_frame(ByteView data) { return pad_frame({}, data); }

FrameResult<Bytes> pad_frame(ByteView head, ByteView data) {
  const size_t len = head.size() + data.size();
  if (len > kMaxFramePayload) return FrameError::frame_too_large(len, kMaxFramePayload);
  const size_t padding = draw_padding_len();
  Bytes out;
  out.reserve(kPaddedPrefixSize + len + padding);
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len));
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), data.begin(), data.end());
  out.resize(out.size() + padding);
  if (padding > 0) RAND_bytes(out.data() + kPaddedPrefixSize + len, padding);
  return out;
}

Result<Bytes> decode_length_prefixed_frame(ByteView frame) {
  Reader r(frame);
  uint16_t len = 0;
  if (!r.u16be(len)) return make_error("Frame too short for length prefix: {} bytes", frame.size());
  ByteView data;
  if (!r.bytes(len, data)) return make_error("Frame truncated: real_len={}, available={}", len, r.remaining());
  return Bytes(data.begin(), data.end());
}

}  // namespace kavlo::protocol
