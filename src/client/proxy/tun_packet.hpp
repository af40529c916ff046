#pragma once
// What the TUN packet loop's trace lines read of a packet: fixed offsets of
// its IP header and ports. Kept apart from the loop so that it can be
// checked on its own.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.hpp"
#include "core/protocol/ip_addr.hpp"

namespace kavlo::proxy {

enum class IpProtocol : uint8_t { Other = 0, Icmp = 1, Tcp = 6, Udp = 17, Icmpv6 = 58 };
std::string_view debug_name(IpProtocol p);

// PacketInfo is what the trace lines show of a packet.
struct PacketInfo {
  size_t total_length = 0;  // as the IP header states it
  std::optional<uint16_t> src_port;
  std::optional<uint16_t> dst_port;
  protocol::IpAddr src_ip;
  protocol::IpAddr dst_ip;
  IpProtocol protocol = IpProtocol::Other;
};

// parse_packet_info reads fixed offsets of an IPv4 or IPv6 packet; nullopt for
// anything too short or of another version.
std::optional<PacketInfo> parse_packet_info(ByteView packet);

}  // namespace kavlo::proxy
