#pragma once
// The split_tunnel and server_identity sections.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavlo::config {

// default_bypass_countries: "CN".
std::vector<std::string> default_bypass_countries();

// In files every key but `enabled` is written camelCase (bypassNetworksFile)
// or snake_case (bypass_networks_file).
struct SplitTunnelConfig {
  bool enabled = false;
  std::optional<std::string> bypass_networks_file;
  std::optional<std::string> bypass_domains_file;
  std::optional<std::string> tunnel_networks_file;
  std::optional<std::string> tunnel_domains_file;
  uint64_t auto_reload_interval = 86400;  // seconds; 0: never reload
  std::vector<std::string> builtin_bypass_countries = default_bypass_countries();
  bool block_ads = false;
  std::optional<std::string> ad_block_file;
  std::vector<std::string> bypass_networks;

  bool operator==(const SplitTunnelConfig&) const = default;
};

struct ServerIdentityConfig {
  std::optional<std::string> fingerprint;
  bool trust_on_first_use = true;
  std::string known_hosts_file = "known_hosts.json";
  bool strict = true;        // relay and full tunnel: end on an untrusted server
  bool strict_mode = false;  // also reject new servers; the multiplexed tunnel's switch

  bool operator==(const ServerIdentityConfig&) const = default;
};

}  // namespace kavlo::config
