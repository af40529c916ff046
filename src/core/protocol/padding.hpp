#pragma once
// PaddedFrame: u16 big-endian data length, the data, then 0 to 64 random bytes.
// The plaintext of every relay, multiplexed and full-tunnel message.

#include "core/bytes.hpp"
#include "core/core_error.hpp"
#include "core/error.hpp"

namespace kavlo::protocol {

// pad_frame wraps `data` with its length and random padding; data above
// 65535 bytes cannot be stated in the prefix and fails with FrameTooLarge.
FrameResult<Bytes> pad_frame(ByteView data);
// pad_frame of two parts pads `head` followed by `data`, built in one buffer
// (a frame header and its payload without copying them together first).
FrameResult<Bytes> pad_frame(ByteView head, ByteView data);

// decode_length_prefixed_frame returns a copy of a padded frame's data,
// ignoring whatever follows it.
Result<Bytes> decode_length_prefixed_frame(ByteView frame);

}  // namespace kavlo::protocol
