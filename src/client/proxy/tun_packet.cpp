/*
 * Reads an IPv4 or IPv6 header at fixed offsets, and the TCP or UDP ports right behind it, into a
 * PacketInfo for trace lines. Anything empty, too short for its fixed header or of another version
 * gives nullopt.
 */
#include "client/proxy/tun_packet.hpp"

#include <algorithm>

namespace kavlo::proxy {

namespace {

// Reads two bytes at `at` as big-endian; callers check that both lie inside `b`.
uint16_t be16(ByteView b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

IpProtocol protocol_of(uint8_t number) {
  switch (number) {
    case 1: return IpProtocol::Icmp;
    case 6: return IpProtocol::Tcp;
    case 17: return IpProtocol::Udp;
    case 58: return IpProtocol::Icmpv6;
    default: return IpProtocol::Other;
  }
}

}  // namespace

std::string_view debug_name(IpProtocol p) {
  switch (p) {
    case IpProtocol::Icmp: return "Icmp";
    case IpProtocol::Tcp: return "Tcp";
    case IpProtocol::Udp: return "Udp";
    case IpProtocol::Icmpv6: return "Icmpv6";
    default: return "Other";
  }
}

std::optional<PacketInfo> parse_packet_info(ByteView b) {
  if (b.empty()) return std::nullopt;
  PacketInfo info;
  size_t ports_at = 0;
  // The version is the high nibble of the first byte: 0x45 >> 4 gives 4.
  switch (b[0] >> 4) {
    case 4: {
      if (b.size() < 20) return std::nullopt;
      info.total_length = be16(b, 2);
      info.protocol = protocol_of(b[9]);
      protocol::Ipv4Addr src, dst;
      std::copy(b.begin() + 12, b.begin() + 16, src.octets.begin());
      std::copy(b.begin() + 16, b.begin() + 20, dst.octets.begin());
      info.src_ip = src;
      info.dst_ip = dst;
      // The low nibble counts 32-bit words: 0x45 * 4 is 276, and 276 & 60 keeps 20 bytes.
      ports_at = (b[0] * 4u) & 60u;  // the header length field, as the header states it
      break;
    }
    case 6: {
      if (b.size() < 40) return std::nullopt;
      // The IPv6 payload length leaves out the fixed 40-byte header, so it is added back.
      info.total_length = size_t{be16(b, 4)} + 40;
      info.protocol = protocol_of(b[6]);  // extension headers are not followed
      protocol::Ipv6Addr src, dst;
      std::copy(b.begin() + 8, b.begin() + 24, src.octets.begin());
      std::copy(b.begin() + 24, b.begin() + 40, dst.octets.begin());
      info.src_ip = src;
      info.dst_ip = dst;
      ports_at = 40;
      break;
    }
    default:
      return std::nullopt;
  }
  // Ports are read only when all four bytes are present; otherwise both stay empty.
  if ((info.protocol == IpProtocol::Tcp || info.protocol == IpProtocol::Udp) && b.size() >= ports_at + 4) {
    info.src_port = be16(b, ports_at);
    info.dst_port = be16(b, ports_at + 2);
  }
  return info;
}

}  // namespace kavlo::proxy
