#pragma once
// The lists built into the split-tunnel engine: per-country IPv4 ranges, three
// host-name sets and the reserved networks that always go out directly.
// The data comes from tools/gen_builtin_lists.py (see builtin/NOTICE).

#include <array>
#include <span>
#include <string_view>

namespace kavlo::routing {

// DEFAULT_BYPASS_NETWORKS: private, loopback, link-local, shared, multicast,
// reserved and documentation ranges; the rule loader parses them on every load.
inline constexpr std::array<std::string_view, 16> DEFAULT_BYPASS_NETWORKS = {
    "192.168.0.0/16", "10.0.0.0/8",     "172.16.0.0/12",   "127.0.0.0/8",
    "169.254.0.0/16", "224.0.0.0/4",    "240.0.0.0/4",     "100.64.0.0/10",
    "192.0.0.0/24",   "192.0.2.0/24",   "198.51.100.0/24", "203.0.113.0/24",
    "::1/128",        "fc00::/7",       "fe80::/10",       "ff00::/8",
};

using NetworkTexts = std::span<const std::string_view>;

// BuiltinCountry is one entry of the country map, in the map's order.
struct BuiltinCountry {
  std::string_view code;  // two upper-case letters
  NetworkTexts networks;  // IPv4 CIDR texts, ascending, disjoint
};

// builtin_countries is the country map in table order: CN, HK, SG, JP, KR, TW.
std::span<const BuiltinCountry> builtin_countries();

// builtin_country_networks gives the static list for `code`, compared after
// Unicode upper-casing (cn, Cn and CN are one code); null for other codes.
const NetworkTexts* builtin_country_networks(std::string_view code);

// The static name lists as written, duplicates included.
std::span<const std::string_view> builtin_cn_domain_list();
std::span<const std::string_view> builtin_ad_domain_list();
std::span<const std::string_view> builtin_force_tunnel_domain_list();

// The built-in suffix tests: the host byte for byte, then every suffix after
// a ".", against the set. No case folding: "Baidu.com" matches nothing.
bool is_builtin_china_domain(std::string_view host);
bool is_builtin_force_tunnel_domain(std::string_view host);
bool is_builtin_ad_domain(std::string_view host);

}  // namespace kavlo::routing
