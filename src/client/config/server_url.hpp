#pragma once
// parse_server_url: host, port and path of the configured server address.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavlo::config {

inline constexpr uint16_t kDefaultServerPort = 443;

struct ServerUrl {
  std::string host;  // an IPv6 literal without its brackets
  uint16_t port = kDefaultServerPort;
  std::string path;  // always begins with "/"

  bool operator==(const ServerUrl&) const = default;
};

// parse_server_url never fails: without a usable port it takes 443, without a path "/".
ServerUrl parse_server_url(std::string_view address);

}  // namespace kavlo::config
