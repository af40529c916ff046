#pragma once
// The tun, network and performance sections.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavlo::config {

// default_tun_dns_servers: "1.1.1.1", what a present tun section without
// dns_servers holds.
std::vector<std::string> default_tun_dns_servers();

// TunConfig{} is the section default, used when the file has no tun section.
// A tun section that is present but lacks dns_servers or routes takes
// default_tun_dns_servers() and an empty route list instead.
struct TunConfig {
  bool enabled = false;  // true selects full-tunnel mode
  std::optional<std::string> interface_name;
  std::optional<std::string> ip_address;  // accepted, unused
  std::vector<std::string> dns_servers = {"1.1.1.1", "8.8.8.8"};  // accepted, unused
  std::vector<std::string> routes = {"0.0.0.0/0"};                // accepted, unused
  uint16_t mtu = 1420;

  bool operator==(const TunConfig&) const = default;
};

struct NetworkConfig {
  bool ipv6_enabled = true;
  bool prefer_ipv4 = true;
  bool dns_cache_enabled = true;
  uint64_t dns_cache_ttl = 14400;  // seconds
  uint64_t dns_cache_size = 1000;  // entries
  std::vector<std::string> dns_servers;  // empty: the dns_proxy nameservers

  bool operator==(const NetworkConfig&) const = default;
};

// Read and checked, used by nothing.
struct PerformanceConfig {
  uint64_t worker_threads = 4;
  uint64_t recv_buffer_size = 262144;
  uint64_t send_buffer_size = 262144;
  uint64_t crypto_worker_count = 4;

  bool operator==(const PerformanceConfig&) const = default;
};

}  // namespace kavlo::config
