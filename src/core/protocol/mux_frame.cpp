/*
 * Builds and reads mux frames. mux_frame_header packs the flow id and length big-endian,
 * encode_mux_frame appends the payload, and decode_mux_frame copies out what read_mux_frame views.
 */
#include "core/protocol/mux_frame.hpp"

#include "core/protocol/wire.hpp"

namespace kavlo::protocol {

FrameResult<std::array<uint8_t, 6>> mux_frame_header(uint32_t flow_id, size_t payload_size) {
  static_assert(kMuxHeaderSize == 6);
  // The length must fit the two length bytes. E.g. flow 7 with 300 bytes gives 00 00 00 07 01 2C.
  if (payload_size > kMaxFramePayload) return FrameError::frame_too_large(payload_size, kMaxFramePayload);
  return std::array<uint8_t, 6>{static_cast<uint8_t>(flow_id >> 24), static_cast<uint8_t>(flow_id >> 16),
                                static_cast<uint8_t>(flow_id >> 8),  static_cast<uint8_t>(flow_id),
                                static_cast<uint8_t>(payload_size >> 8), static_cast<uint8_t>(payload_size)};
}

FrameResult<Bytes> encode_mux_frame(uint32_t flow_id, ByteView payload) {
  auto head = mux_frame_header(flow_id, payload.size());
  if (!head) return std::move(head).error();
  Bytes out;
  out.reserve(kMuxHeaderSize + payload.size());
  out.insert(out.end(), head->begin(), head->end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

FrameResult<MuxFrameView> read_mux_frame(ByteView frame) {
  Reader r(frame);
  MuxFrameView f;
  uint16_t len = 0;
  // Failing here means even the 6-byte header is short.
  if (!r.u32be(f.flow_id) || !r.u16be(len)) return FrameError::incomplete_data(kMuxHeaderSize, frame.size());
  // With the header read, expected is header plus claimed length. E.g. len 100 in a 50-byte frame
  // reports 106 expected, 50 actual.
  if (!r.bytes(len, f.payload)) return FrameError::incomplete_data(kMuxHeaderSize + len, frame.size());
  return f;
}

FrameResult<MuxFrame> decode_mux_frame(ByteView frame) {
  auto v = read_mux_frame(frame);
  if (!v) return std::move(v).error();
  return MuxFrame{v->flow_id, Bytes(v->payload.begin(), v->payload.end())};
}

}  // namespace kavlo::protocol
