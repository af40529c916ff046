#pragma once
// Sizes and limits of the tunnel's wire formats, in one place.

#include <cstddef>
#include <cstdint>

namespace kavlo::protocol {

// Largest data a padded frame or a mux frame payload can state in its 16-bit length.
inline constexpr size_t kMaxFramePayload = 65535;
// Random bytes after a padded frame's data: 0 to this many.
inline constexpr size_t kMaxPadding = 64;
inline constexpr size_t kPaddedPrefixSize = 2;

// MuxFrame header: flow_id u32 + length u16, big-endian.
inline constexpr size_t kMuxHeaderSize = 6;
// Flow 0 carries ControlMessages (and the full tunnel's keepalive); IP packets go on flow 1.
inline constexpr uint32_t kControlFlow = 0;
inline constexpr uint32_t kTunnelDataFlow = 1;

// RatchetMessage: tag, n, pn, type, nonce, ciphertext length; +32 with the ratchet key.
inline constexpr size_t kRatchetFixedSize = 1 + 4 + 4 + 1 + 12 + 8;
inline constexpr size_t kRatchetKeySize = 32;

// TargetAddressFrame: host length byte, host, port u16 big-endian.
inline constexpr size_t kMaxTargetHost = 255;

}  // namespace kavlo::protocol
