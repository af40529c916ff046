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

FrameResult<MuxFrameView> read_mux_frame(ByteView frame) {
  Reader r(frame);
  MuxFrameView f;
  uint16_t len = 0;
  if (!r.u32be(f.flow_id) || !r.u16be(len)) return FrameError::incomplete_data(kMuxHeaderSize, frame.size());
  if (!r.bytes(len, f.payload)) return FrameError::incomplete_data(kMuxHeaderSize + len, frame.size());
  return f;
}

FrameResult<MuxFrame> decode_mux_frame(ByteView frame) {
  auto v = read_mux_frame(frame);
  if (!v) return std::move(v).error();
  return MuxFrame{v->flow_id, Bytes(v->payload.begin(), v->payload.end())};
}

}  // namespace kavlo::protocol
