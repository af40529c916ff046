/*
 * Converts a relay target between "host:port" text and its frame: length byte, host bytes,
 * big-endian u16 port. parse and encode both refuse hosts above kMaxTargetHost; decode needs the
 * frame to end right after the port.
 */
#include "core/protocol/target_address.hpp"

#include <fmt/format.h>

#include "core/parse_int.hpp"
#include "core/protocol/wire.hpp"

namespace kavlo::protocol {
namespace {

}  // namespace

Result<TargetAddressFrame> TargetAddressFrame::parse(std::string_view target) {
  // Splitting at the last colon leaves an IPv6 literal such as "[::1]:443" with its inner colons
  // in the host.
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return Error("Invalid target address format, expected host:port");
  const auto port_text = target.substr(colon + 1);
  TargetAddressFrame f;
  // The port is checked before the host length, so a text with both faults reports the port.
  auto port = parse_decimal<uint16_t>(port_text);
  if (!port) return make_error("Invalid port number: {}", port_text);
  f.port = *port;
  // colon equals the host length, so the host is measured before it is copied.
  if (colon > kMaxTargetHost) return Error("Hostname too long");
  f.host = std::string(target.substr(0, colon));
  return f;
}

Result<Bytes> TargetAddressFrame::encode() const {
  if (host.size() > kMaxTargetHost) return Error("Hostname too long");
  Bytes out;
  out.reserve(1 + host.size() + 2);
  Writer w(out);
  // The length check above keeps this cast from dropping high bits.
  w.u8(static_cast<uint8_t>(host.size()));
  w.bytes(as_bytes(host));
  w.u16be(port);
  return out;
}

Result<TargetAddressFrame> TargetAddressFrame::decode(ByteView frame) {
  Reader r(frame);
  uint8_t len = 0;
  ByteView host;
  TargetAddressFrame f;
  if (!r.u8(len) || !r.bytes(len, host) || !r.u16be(f.port)) {
    return make_error("Target address frame truncated: {} bytes", frame.size());
  }
  // Unlike the mux and padded-frame readers, trailing bytes are an error here.
  if (!r.empty()) return make_error("Target address frame has {} extra bytes", r.remaining());
  f.host = std::string(as_chars(host));
  return f;
}

}  // namespace kavlo::protocol
