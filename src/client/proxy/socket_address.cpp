#include "client/proxy/socket_address.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "core/log.hpp"
#include "core/parse_int.hpp"

namespace kavlo::proxy {
namespace {

// Nameserver warnings go out under the SOCKS5 front-end's target.
constexpr const char* kTarget = "kavlo::socks5";

}  // namespace

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string host;
  std::string_view port_text;
  int family = AF_INET;
  if (text.starts_with('[')) {
    auto close = text.find(']');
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
  auto port = port_text.size() > 5 ? std::nullopt : parse_digits<uint16_t>(port_text);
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

std::vector<asio::ip::udp::endpoint> parse_nameserver_list(const std::vector<std::string>& texts) {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& text : texts) {
    auto ep = text.find(':') != std::string::npos ? parse_socket_address(text)
                                                   : parse_socket_address(text + ":53");
    if (!ep) {
      LOG_WARN(kTarget, "Invalid DNS server address: {}, skipping", text);
      continue;
    }
    out.emplace_back(ep->address(), ep->port());
  }
  return out;
}

}  // namespace kavlo::proxy
