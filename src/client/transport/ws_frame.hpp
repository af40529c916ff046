#pragma once
// The WebSocket wire format apart from any connection: a frame header read
// from the bytes so far, a Close payload, and the server's answer to the
// upgrade. Pure functions over buffers; the connection tasks run them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace kavlo::transport {

// Limits on what the peer may send us.
inline constexpr size_t kMaxWsMessage = 64u << 20;  // 67,108,864 bytes
inline constexpr size_t kMaxWsFrame = 16u << 20;    // 16,777,216 bytes

enum class WsRole { Client, Server };

enum WsOpcode : uint8_t { kWsCont = 0x0, kWsText = 0x1, kWsBinary = 0x2, kWsClose = 0x8, kWsPing = 0x9, kWsPong = 0xA };

struct CloseFrame {
  uint16_t code = 1000;
  std::string reason;
  bool operator==(const CloseFrame&) const = default;
};

struct WsFrameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t key[4] = {0, 0, 0, 0};
  uint64_t length = 0;  // of the payload
  size_t size = 0;      // of the header itself
  bool control() const { return opcode & 0x8; }
};

// WsHeaderRead is what the bytes so far make of a frame header: `need` more
// (the buffer must hold that many in all), the header, or why the frame is
// refused. A peer that `role` must not hear from that way is refused too
// (a masked frame to a client, an unmasked one to a server).
struct WsHeaderRead {
  size_t need = 0;
  std::optional<WsFrameHeader> header;
  std::optional<Error> error;
};
WsHeaderRead read_ws_frame_header(ByteView buf, WsRole role);

// read_close_payload checks a Close frame's payload: absent code, or a code
// a peer may send and a UTF-8 reason.
Result<std::optional<CloseFrame>> read_close_payload(ByteView payload);

// websocket_accept_key is the Sec-WebSocket-Accept value for a client key.
std::string websocket_accept_key(std::string_view key);

// check_upgrade_response checks the server's answer head (without its blank
// line) to an upgrade that sent `key`: 101, the upgrade headers, the accept
// key, and no extension or subprotocol the client did not offer.
Result<void> check_upgrade_response(std::string_view head, std::string_view key);

// write_ws_frame_header writes a final frame's header for a payload of
// `length` bytes into `out` (14 bytes of room) and returns its size; with
// `key` the frame is masked with it.
size_t write_ws_frame_header(uint8_t* out, uint8_t opcode, uint64_t length, const uint8_t* key);

// mask_ws_payload applies (or removes) a masking key in place.
void mask_ws_payload(uint8_t* p, size_t n, const uint8_t key[4]);

}  // namespace kavlo::transport
