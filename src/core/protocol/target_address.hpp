#pragma once
// TargetAddressFrame: the first plaintext of a relay, telling the server where
// to connect: host length byte, host bytes, u16 big-endian port.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace kavlo::protocol {

struct TargetAddressFrame {
  std::string host;  // as given, unresolved; an IPv6 literal keeps its brackets
  uint16_t port = 0;

  // parse splits "host:port" at its last ':'. Errors: "Invalid target address
  // format, expected host:port", "Invalid port number: {}", "Hostname too long".
  static Result<TargetAddressFrame> parse(std::string_view target);

  // encode returns the L + 3 frame bytes; a host above 255 bytes fails with
  // "Hostname too long".
  Result<Bytes> encode() const;

  // decode reads a frame (the server's side); bytes after the port are refused.
  static Result<TargetAddressFrame> decode(ByteView frame);

  bool operator==(const TargetAddressFrame&) const = default;
};

}  // namespace kavlo::protocol
