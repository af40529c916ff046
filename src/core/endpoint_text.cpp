/*
 * Renders an endpoint as host:port, putting the host in brackets only when it parses as an IPv6
 * address.
 */
#include "core/endpoint_text.hpp"

#include <fmt/format.h>

namespace kavlo {

std::string endpoint_text(std::string_view host, uint16_t port) {
  std::string_view bare = host;
  // One pair of brackets is stripped first, so "[::1]" and "::1" both give "[::1]:53"; a bracketed
  // host that is not IPv6 is written as given.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::make_address_v6(std::string(bare), ec);
  if (!ec) return fmt::format("[{}]:{}", bare, port);
  return fmt::format("{}:{}", host, port);
}

std::string endpoint_text(const boost::asio::ip::address& address, uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

}  // namespace kavlo
