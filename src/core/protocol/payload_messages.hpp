#pragma once
// The JSON messages inside ratchet frames after the handshake: the full
// tunnel's address assignment (VirtualIp) and one lookup over the DNS
// connection (DnsQuery out, DnsResponse back).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/protocol/ip_addr.hpp"

namespace kavlo::protocol {

struct VirtualIp {
  std::optional<Ipv4Addr> ipv4;
  std::optional<Ipv6Addr> ipv6;
  std::optional<Ipv4Addr> gateway_ip;
  std::vector<IpAddr> dns_servers;
  uint16_t mtu = 0;

  // from_json reads an object (optional keys may be left out) or a positional
  // array; errors end with " at line L column C".
  static Result<VirtualIp> from_json(ByteView text);

  bool operator==(const VirtualIp&) const = default;
};

struct DnsQuery {
  uint64_t query_id = 0;
  std::string domain;
  uint16_t query_type = 0;  // DNS record type number

  // to_json writes {"query_id":Q,"domain":D,"query_type":T}, compact.
  Bytes to_json() const;

  bool operator==(const DnsQuery&) const = default;
};

struct DnsResponse {
  uint64_t query_id = 0;
  bool success = false;
  std::vector<Ipv4Addr> ipv4_addrs;  // in the server's order
  std::vector<Ipv6Addr> ipv6_addrs;
  uint32_t ttl = 0;  // seconds
  std::optional<std::string> error;

  // from_json reads an object (`error` may be left out) or a positional array.
  static Result<DnsResponse> from_json(ByteView text);

  bool operator==(const DnsResponse&) const = default;
};

}  // namespace kavlo::protocol
