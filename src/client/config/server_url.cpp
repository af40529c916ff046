#include "client/config/server_url.hpp"

namespace kavlo {
namespace {

// parse_port takes decimal digits with an optional leading "+"; anything else is 443.
uint16_t parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultServerPort;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultServerPort;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return kDefaultServerPort;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

ServerUrl parse_server_url(std::string_view address) {
  if (address.starts_with("wss://")) {
    address.remove_prefix(6);
  } else if (address.starts_with("ws://")) {
    address.remove_prefix(5);
  }
  ServerUrl url;
  std::string_view authority = address;
  url.path = "/";
  if (auto slash = address.find('/'); slash != std::string_view::npos) {
    authority = address.substr(0, slash);
    url.path = "/" + std::string(address.substr(slash + 1));
  }
  if (authority.starts_with('[') && authority.find(']') != std::string_view::npos) {
    auto close = authority.find(']');
    url.host = std::string(authority.substr(1, close - 1));
    auto rest = authority.substr(close + 1);
    if (rest.starts_with(':')) url.port = parse_port(rest.substr(1));
    return url;
  }
  auto colon = authority.find(':');
  url.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) url.port = parse_port(authority.substr(colon + 1));
  return url;
}

}  // namespace kavlo
