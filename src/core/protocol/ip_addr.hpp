#pragma once
// IP addresses as the payload messages carry them: parsed from and shown as text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kavlo::protocol {

struct Ipv4Addr {
  std::array<uint8_t, 4> octets{};
  // parse takes dotted-decimal only: four parts, 0 to 255, no leading zeros.
  static std::optional<Ipv4Addr> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const Ipv4Addr&) const = default;
};

struct Ipv6Addr {
  std::array<uint8_t, 16> octets{};
  // parse takes the IPv6 text forms, "::" and a trailing dotted IPv4 part included.
  static std::optional<Ipv6Addr> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const Ipv6Addr&) const = default;
};

using IpAddr = std::variant<Ipv4Addr, Ipv6Addr>;

// parse_ip_addr tries IPv4 first, then IPv6.
std::optional<IpAddr> parse_ip_addr(std::string_view text);
std::string to_string(const IpAddr& a);

}  // namespace kavlo::protocol
