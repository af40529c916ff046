/*
 * Builds padded frames: frame_padding makes the big-endian length prefix and a random-length
 * random tail, and pad_frame joins prefix, head, data and padding in one buffer. padded_frame_data
 * reads the prefix and views exactly that many bytes, which drops the padding.
 */
#include "core/protocol/padding.hpp"

#include "core/protocol/wire.hpp"
#include "core/random_bytes.hpp"

namespace kavlo::protocol {
namespace {

// Uniform over 0..64: bytes at or above 195 (3 * 65) are rejected so no count is favoured.
size_t draw_padding_len() {
  constexpr unsigned kValues = kMaxPadding + 1;
  constexpr unsigned kLimit = 256 / kValues * kValues;
  for (;;) {
    uint8_t rnd[8];
    random_bytes(rnd);
    for (uint8_t b : rnd) {
      // Each accepted byte maps to a count by modulo, and each count comes from three byte values.
      // E.g. 130 gives 0 and 194 gives 64. If all eight bytes are rejected, eight more are drawn.
      if (b < kLimit) return b % kValues;
    }
  }
}

}  // namespace

FrameResult<FramePadding> frame_padding(size_t data_size) {
  if (data_size > kMaxFramePayload) return FrameError::frame_too_large(data_size, kMaxFramePayload);
  FramePadding p;
  p.prefix = {static_cast<uint8_t>(data_size >> 8), static_cast<uint8_t>(data_size)};
  p.padding_size = draw_padding_len();
  // Only padding_size bytes are randomized; padding_bytes never shows the rest.
  if (p.padding_size > 0) random_bytes(std::span(p.padding.data(), p.padding_size));
  return p;
}

FrameResult<Bytes> pad_frame(ByteView data) { return pad_frame({}, data); }

FrameResult<Bytes> pad_frame(ByteView head, ByteView data) {
  // The prefix states head and data together, so the limit applies to their sum.
  auto p = frame_padding(head.size() + data.size());
  if (!p) return std::move(p).error();
  Bytes out;
  out.reserve(kPaddedPrefixSize + head.size() + data.size() + p->padding_size);
  for (ByteView part : {p->prefix_bytes(), head, data, p->padding_bytes()}) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Result<ByteView> padded_frame_data(ByteView frame) {
  Reader r(frame);
  uint16_t len = 0;
  if (!r.u16be(len)) return make_error("Frame too short for length prefix: {} bytes", frame.size());
  ByteView data;
  // E.g. prefix 100 with 40 bytes after it reports real_len=100, available=40.
  if (!r.bytes(len, data)) return make_error("Frame truncated: real_len={}, available={}", len, r.remaining());
  return data;
}

Result<Bytes> decode_length_prefixed_frame(ByteView frame) {
  auto data = padded_frame_data(frame);
  if (!data) return std::move(data).error();
  return Bytes(data->begin(), data->end());
}

}  // namespace kavlo::protocol
