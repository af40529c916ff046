/*
 * Turns configuration text into socket addresses: a numeric IPv4 or bracketed IPv6 address with
 * its port, and nameserver lists where a missing port means 53 and fallback entries may replace an
 * unusable list.
 */
#include "client/proxy/socket_address.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "core/parse_int.hpp"

namespace kavlo::proxy {
std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string host;
  std::string_view port_text;
  int family = AF_INET;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // For "[::1]:80", close is 4 and text[5] is ':', so host is "::1" and port_text "80"; "[::1]"
    // alone fails here.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    family = AF_INET6;
  } else {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  // inet_pton takes only the plain forms: dotted quads without leading zeros, IPv6 without a zone.
  if (family == AF_INET) {
    in_addr a{};
    if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &a, 4);
    return tcp::endpoint(asio::ip::address_v4(b), *port);
  }
  in6_addr a{};
  if (::inet_pton(AF_INET6, host.c_str(), &a) != 1) return std::nullopt;
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &a, 16);
  return tcp::endpoint(asio::ip::address_v6(b), *port);
}

NameserverList parse_nameservers(const std::vector<std::string>& texts, const NameserverRules& rules) {
  NameserverList out;
  for (const auto& text : texts) {
    const bool has_port_colon = text.find(':') != std::string::npos;
    std::optional<tcp::endpoint> ep;
    if (has_port_colon) ep = parse_socket_address(text);
    if (!ep && (!has_port_colon || rules.bracketed_without_port)) ep = parse_socket_address(text + ":53");
    if (!ep) {
      out.refused.push_back(text);
      continue;
    }
    out.endpoints.emplace_back(ep->address(), ep->port());
  }
  if (!texts.empty() && out.endpoints.empty() && !rules.fallback.empty()) {
    // The fallback is read with the same bracket rule but no fallback of its own, so this cannot
    // recurse; its refused entries are dropped.
    out.endpoints = parse_nameservers(rules.fallback, {rules.bracketed_without_port, {}}).endpoints;
    out.fell_back = true;
  }
  return out;
}

}  // namespace kavlo::proxy
