#pragma once
// The local front-end sections: socks5, http_proxy, dns_proxy.
// Each default constructor is the section default; a key left out of a
// given section takes the same value.

#include <optional>
#include <string>
#include <vector>

namespace kavlo::config {

struct Socks5Config {
  std::string listen_address = "127.0.0.1:1080";
  bool udp_associate = true;  // accepted, unused
  bool auth_enabled = false;
  std::optional<std::string> auth_username;
  std::optional<std::string> auth_password;
  bool multiplex = true;
  std::string mux_path;  // empty: derived from the server path

  bool operator==(const Socks5Config&) const = default;
};

struct HttpProxyConfig {
  bool enabled = false;
  std::string listen_address = "127.0.0.1:8118";
  bool auth_enabled = false;
  std::optional<std::string> auth_username;
  std::optional<std::string> auth_password;
  bool multiplex = true;
  std::string mux_path;

  bool operator==(const HttpProxyConfig&) const = default;
};

// default_public_nameservers: "223.5.5.5:53", "1.1.1.1:53", "8.8.8.8:53".
std::vector<std::string> default_public_nameservers();

struct DnsProxyConfig {
  bool enabled = false;
  std::string listen_address = "127.0.0.1:5353";
  std::vector<std::string> nameservers = default_public_nameservers();

  bool operator==(const DnsProxyConfig&) const = default;
};

}  // namespace kavlo::config
