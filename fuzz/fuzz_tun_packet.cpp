// parse_packet_info on arbitrary bytes, and the trace line's formatting of
// what it read: it reads only an IPv4 or IPv6 header that is all there, the
// addresses are the header's bytes, and ports only for TCP and UDP.
#include <cstdlib>
#include <cstring>
#include <variant>

#include "client/proxy/tun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavlo;
  auto info = proxy::parse_packet_info(ByteView(data, size));
  if (!info) return 0;
  const unsigned version = data[0] >> 4;
  if (version == 4) {
    const auto* src = std::get_if<protocol::Ipv4Addr>(&info->src_ip);
    const auto* dst = std::get_if<protocol::Ipv4Addr>(&info->dst_ip);
    if (size < 20 || !src || !dst || std::memcmp(src->octets.data(), data + 12, 4) != 0 ||
        std::memcmp(dst->octets.data(), data + 16, 4) != 0 || info->total_length != (size_t{data[2]} << 8 | data[3]))
      abort();
  } else if (version == 6) {
    const auto* src = std::get_if<protocol::Ipv6Addr>(&info->src_ip);
    const auto* dst = std::get_if<protocol::Ipv6Addr>(&info->dst_ip);
    if (size < 40 || !src || !dst || std::memcmp(src->octets.data(), data + 8, 16) != 0 ||
        std::memcmp(dst->octets.data(), data + 24, 16) != 0 || info->total_length < 40)
      abort();
  } else {
    abort();
  }
  const bool ports = info->protocol == proxy::IpProtocol::Tcp || info->protocol == proxy::IpProtocol::Udp;
  if (info->src_port.has_value() != info->dst_port.has_value() || (info->src_port && !ports)) abort();
  if (debug_name(info->protocol).empty()) abort();
  if (protocol::parse_ip_addr(protocol::to_string(info->src_ip)) != info->src_ip ||
      protocol::parse_ip_addr(protocol::to_string(info->dst_ip)) != info->dst_ip)
    abort();
  return 0;
}
