#pragma once
// PaddedFrame: u16 big-endian data length, the data, then 0 to 64 random bytes.
// The plaintext of every relay, multiplexed and full-tunnel message.

#include <array>

#include "core/bytes.hpp"
#include "core/core_error.hpp"
#include "core/error.hpp"
#include "core/protocol/wire.hpp"

namespace kavlo::protocol {

// pad_frame wraps `data` with its length and random padding; data above
// 65535 bytes cannot be stated in the prefix and fails with FrameTooLarge.
FrameResult<Bytes> pad_frame(ByteView data);
// pad_frame of two parts pads `head` followed by `data`, built in one buffer
// (a frame header and its payload without copying them together first).
FrameResult<Bytes> pad_frame(ByteView head, ByteView data);

// FramePadding is a padded frame without its data: the length prefix and
// the random padding, for a writer that puts them around the data in place.
struct FramePadding {
  std::array<uint8_t, kPaddedPrefixSize> prefix{};
  std::array<uint8_t, kMaxPadding> padding{};
  size_t padding_size = 0;

  ByteView prefix_bytes() const { return prefix; }
  ByteView padding_bytes() const { return ByteView(padding).first(padding_size); }
};

// frame_padding draws the padding for `data_size` bytes of data; above 65535
// it fails with FrameTooLarge, as pad_frame does.
FrameResult<FramePadding> frame_padding(size_t data_size);

// padded_frame_data is a padded frame's data, read in place: a view into
// `frame`, whatever follows it ignored.
Result<ByteView> padded_frame_data(ByteView frame);

// decode_length_prefixed_frame is padded_frame_data, copied out.
Result<Bytes> decode_length_prefixed_frame(ByteView frame);

}  // namespace kavlo::protocol
