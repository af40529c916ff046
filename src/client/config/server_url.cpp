#include "client/config/server_url.hpp"

#include "core/parse_int.hpp"

namespace kavlo::config {
namespace {

// A port that does not read as one is 443.
uint16_t port_or_default(std::string_view text) {
  return parse_decimal<uint16_t>(text).value_or(kDefaultServerPort);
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
    // The slash is dropped and re-added, so "h/a" gives "/a" and "h/" gives "/".
    url.path = "/" + std::string(address.substr(slash + 1));
  }
  // For "[::1]:8080" the host is "::1" and the port is 8080.
  if (authority.starts_with('[') && authority.find(']') != std::string_view::npos) {
    auto close = authority.find(']');
    url.host = std::string(authority.substr(1, close - 1));
    auto rest = authority.substr(close + 1);
    if (rest.starts_with(':')) url.port = port_or_default(rest.substr(1));
    return url;
  }
  auto colon = authority.find(':');
  // Without a colon, npos takes the whole authority as host and keeps 443.
  url.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) url.port = port_or_default(authority.substr(colon + 1));
  return url;
}

}  // namespace kavlo::config
