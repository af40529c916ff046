#pragma once
// MuxFrame: one frame of the multiplexed tunnel, u32 flow id and u16 length
// big-endian, then the payload. Flow 0 is the control flow.

#include <array>
#include <cstdint>

#include "core/bytes.hpp"
#include "core/core_error.hpp"

namespace kavlo::protocol {

struct MuxFrame {
  uint32_t flow_id = 0;
  Bytes payload;  // at most 65535 bytes

  bool operator==(const MuxFrame&) const = default;
};

// encode_mux_frame returns the 6 + N frame bytes, or FrameTooLarge for N >= 65536.
FrameResult<Bytes> encode_mux_frame(uint32_t flow_id, ByteView payload);
inline FrameResult<Bytes> encode_mux_frame(const MuxFrame& f) { return encode_mux_frame(f.flow_id, f.payload); }

// mux_frame_header is the frame's 6 header bytes alone, for a frame sealed
// from its parts; FrameTooLarge as encode_mux_frame.
FrameResult<std::array<uint8_t, 6>> mux_frame_header(uint32_t flow_id, size_t payload_size);

// MuxFrameView is a frame read in place: its payload is a view into the frame.
struct MuxFrameView {
  uint32_t flow_id = 0;
  ByteView payload;
};

// read_mux_frame reads a frame in place; bytes after it are ignored. A short
// frame fails with IncompleteData: expected 6 (no full header) or 6 + N, actual
// the frame length.
FrameResult<MuxFrameView> read_mux_frame(ByteView frame);

// decode_mux_frame is read_mux_frame with the payload copied out.
FrameResult<MuxFrame> decode_mux_frame(ByteView frame);

}  // namespace kavlo::protocol
