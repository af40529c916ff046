#include "core/protocol/mux_frame.hpp"

#include "core/protocol/wire.hpp"

namespace kavlo::protocol {

FrameResult<Bytes> encode_mux_frame(uint32_t flow_id, ByteView payload) {
  if (payload.size() > kMaxFramePayload) return FrameError::frame_too_large(payload.size(), kMaxFramePayload);
  Bytes out;
  out.reserve(kMuxHeaderSize + payload.size());
  Writer w(out);
  w.u32be(flow_id);
  w.u16be(static_cast<uint16_t>(payload.size()));
  w.bytes(payload);
  return out;
}

FrameResult<MuxFrame> decode_mux_frame(ByteView frame) {
  Reader r(frame);
  MuxFrame f;
  uint16_t len = 0;
  if (!r.u32be(f.flow_id) || !r.u16be(len)) return FrameError::incomplete_data(kMuxHeaderSize, frame.size());
  ByteView payload;
  if (!r.bytes(len, payload)) return FrameError::incomplete_data(kMuxHeaderSize + len, frame.size());
  f.payload.assign(payload.begin(), payload.end());
  return f;
}

}  // namespace kavlo::protocol
