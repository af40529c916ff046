/*
 * Converts IP address text to octets and back with the POSIX inet_pton and inet_ntop calls, and
 * parse_ip_addr and to_string pick the family for the IpAddr variant. Before parsing, the text is
 * copied into a NUL-terminated stack buffer, because a string_view has no terminator.
 */
#include "core/protocol/ip_addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace kavlo::protocol {
namespace {

// inet_pton needs a terminated string; anything longer than the longest
// address text cannot be one.
template <size_t N>
bool pton(int family, std::string_view text, std::array<uint8_t, N>& out) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  // inet_pton returns 1 only for a valid address; both 0 and -1 become false.
  return inet_pton(family, buf, out.data()) == 1;
}

}  // namespace

std::optional<Ipv4Addr> Ipv4Addr::parse(std::string_view text) {
  Ipv4Addr a;
  if (!pton(AF_INET, text, a.octets)) return std::nullopt;
  return a;
}

std::string Ipv4Addr::to_string() const {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, octets.data(), buf, sizeof buf);
  return buf;
}

std::optional<Ipv6Addr> Ipv6Addr::parse(std::string_view text) {
  Ipv6Addr a;
  if (!pton(AF_INET6, text, a.octets)) return std::nullopt;
  return a;
}

std::string Ipv6Addr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, octets.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddr> parse_ip_addr(std::string_view text) {
  // An IPv4 text never parses as IPv6 here, so trying IPv4 first only fixes which family a dotted
  // address gets.
  if (auto v4 = Ipv4Addr::parse(text)) return IpAddr(*v4);
  if (auto v6 = Ipv6Addr::parse(text)) return IpAddr(*v6);
  return std::nullopt;
}

std::string to_string(const IpAddr& a) {
  return std::visit([](const auto& x) { return x.to_string(); }, a);
}

}  // namespace kavlo::protocol
