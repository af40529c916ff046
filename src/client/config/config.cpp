/*
 * Maps a TOML or JSON document onto ClientConfig through one table of keys per section. Each
 * *_section function builds its Section once, as a function-local static, listing each key's file
 * name, the member it fills and the codec that reads it. client_section nests the other sections
 * through codec(), so reading the root table reads each sub-table in turn. from_toml runs three
 * stages: a depth scan, the toml++ parse and the key mapping. It sends an error from any of them
 * through format_toml_error, so all three share one layout.
 */
#include "client/config/config.hpp"

#include "client/config/data_dir.hpp"
#include "client/config/section_reader.hpp"

namespace kavlo::config {

using detail::boolean;
using detail::key;
using detail::optional_path;
using detail::optional_text;
using detail::path;
using detail::Section;
using detail::text;
using detail::text_list;
using detail::unsigned_int;

// Each call builds a fresh vector. DnsProxyConfig, SplitTunnelConfig and the tun dns_servers
// absent hook take their default lists from here, so each list is spelled in one place.
std::vector<std::string> default_public_nameservers() { return {"223.5.5.5:53", "1.1.1.1:53", "8.8.8.8:53"}; }
std::vector<std::string> default_tun_dns_servers() { return {"1.1.1.1"}; }
std::vector<std::string> default_bypass_countries() { return {"CN"}; }

namespace {

// Keys in declared order, which is also the order of the positional form.

const Section<Socks5Config>& socks5_section() {
  using S = Socks5Config;
  static const Section<S> s("struct Socks5Config", {
      key("listen_address", &S::listen_address, text()),
      key("udp_associate", &S::udp_associate, boolean()),
      key("auth_enabled", &S::auth_enabled, boolean()),
      key("auth_username", &S::auth_username, optional_text()),
      key("auth_password", &S::auth_password, optional_text()),
      key("multiplex", &S::multiplex, boolean()),
      key("mux_path", &S::mux_path, text()),
  });
  return s;
}

const Section<HttpProxyConfig>& http_proxy_section() {
  using S = HttpProxyConfig;
  // The keys match socks5's, but enabled comes first, so positional arrays for the two sections
  // are not interchangeable.
  static const Section<S> s("struct HttpProxyConfig", {
      key("enabled", &S::enabled, boolean()),
      key("listen_address", &S::listen_address, text()),
      key("auth_enabled", &S::auth_enabled, boolean()),
      key("auth_username", &S::auth_username, optional_text()),
      key("auth_password", &S::auth_password, optional_text()),
      key("multiplex", &S::multiplex, boolean()),
      key("mux_path", &S::mux_path, text()),
  });
  return s;
}

const Section<DnsProxyConfig>& dns_proxy_section() {
  using S = DnsProxyConfig;
  // nameservers has no absent hook. A TOML table without it keeps the three nameservers from the
  // DnsProxyConfig default, while a present empty array gives an empty list.
  static const Section<S> s("struct DnsProxyConfig", {
      key("enabled", &S::enabled, boolean()),
      key("listen_address", &S::listen_address, text()),
      key("nameservers", &S::nameservers, text_list()),
  });
  return s;
}

const Section<TunConfig>& tun_section() {
  using S = TunConfig;
  // A present section differs from the section default in two keys.
  static const Section<S> s("struct TunConfig", {
      key("enabled", &S::enabled, boolean()),
      key("interface_name", &S::interface_name, optional_text()),
      key("ip_address", &S::ip_address, optional_text()),
      key("dns_servers", &S::dns_servers, text_list()).absent_from(default_tun_dns_servers),
      key("routes", &S::routes, text_list()).absent({}),
      key("mtu", &S::mtu, unsigned_int<uint16_t>("u16")),
  });
  return s;
}

const Section<NetworkConfig>& network_section() {
  using S = NetworkConfig;
  // Quoted type names such as "u64" and "usize" only go into error texts. Both read into uint64_t
  // and reject negative integers.
  static const Section<S> s("struct NetworkConfig", {
      key("ipv6_enabled", &S::ipv6_enabled, boolean()),
      key("prefer_ipv4", &S::prefer_ipv4, boolean()),
      key("dns_cache_enabled", &S::dns_cache_enabled, boolean()),
      key("dns_cache_ttl", &S::dns_cache_ttl, unsigned_int<uint64_t>("u64")),
      key("dns_cache_size", &S::dns_cache_size, unsigned_int<uint64_t>("usize")),
      key("dns_servers", &S::dns_servers, text_list()),
  });
  return s;
}

const Section<PerformanceConfig>& performance_section() {
  using S = PerformanceConfig;
  static const Section<S> s("struct PerformanceConfig", {
      key("worker_threads", &S::worker_threads, unsigned_int<uint64_t>("usize")),
      key("recv_buffer_size", &S::recv_buffer_size, unsigned_int<uint64_t>("usize")),
      key("send_buffer_size", &S::send_buffer_size, unsigned_int<uint64_t>("usize")),
      key("crypto_worker_count", &S::crypto_worker_count, unsigned_int<uint64_t>("usize")),
  });
  return s;
}

// Section::find matches any name of a key, so bypassNetworksFile and bypass_networks_file fill the
// same member. A table holding both is rejected as a duplicate under the camelCase name.
const Section<SplitTunnelConfig>& split_tunnel_section() {
  using S = SplitTunnelConfig;
  // The camelCase name comes first: it is the one errors show.
  static const Section<S> s("struct SplitTunnelConfig", {
      key("enabled", &S::enabled, boolean()),
      key("bypassNetworksFile", &S::bypass_networks_file, optional_path()).alias("bypass_networks_file"),
      key("bypassDomainsFile", &S::bypass_domains_file, optional_path()).alias("bypass_domains_file"),
      key("tunnelNetworksFile", &S::tunnel_networks_file, optional_path()).alias("tunnel_networks_file"),
      key("tunnelDomainsFile", &S::tunnel_domains_file, optional_path()).alias("tunnel_domains_file"),
      key("autoReloadInterval", &S::auto_reload_interval, unsigned_int<uint64_t>("u64")).alias("auto_reload_interval"),
      key("builtinBypassCountries", &S::builtin_bypass_countries, text_list()).alias("builtin_bypass_countries"),
      key("blockAds", &S::block_ads, boolean()).alias("block_ads"),
      key("adBlockFile", &S::ad_block_file, optional_path()).alias("ad_block_file"),
      key("bypassNetworks", &S::bypass_networks, text_list()).alias("bypass_networks"),
  });
  return s;
}

const Section<ServerIdentityConfig>& server_identity_section() {
  using S = ServerIdentityConfig;
  static const Section<S> s("struct ServerIdentityConfig", {
      key("fingerprint", &S::fingerprint, optional_text()),
      key("trust_on_first_use", &S::trust_on_first_use, boolean()),
      key("known_hosts_file", &S::known_hosts_file, path()),
      key("strict", &S::strict, boolean()),
      key("strict_mode", &S::strict_mode, boolean()),
  });
  return s;
}

const Section<ClientConfig>& client_section() {
  using S = ClientConfig;
  // Each nested read starts from that section's default, so keys omitted inside a sub-table keep
  // the section default. In TOML, tls_fingerprint names match exactly, so "chrome" fails with an
  // unknown-variant error that lists the four names.
  static const Section<S> s(
      "struct ClientConfig",
      {
          key("server_address", &S::server_address, text()),
          key("sni_hostname", &S::sni_hostname, optional_text()),
          key("identity_key_file", &S::identity_key_file, path()),
          key("server_public_key", &S::server_public_key, optional_text()),
          key("prekey_bundle", &S::prekey_bundle, optional_path()),
          key("socks5", &S::socks5, socks5_section().codec()),
          key("tun", &S::tun, tun_section().codec()),
          key("performance", &S::performance, performance_section().codec()),
          key("split_tunnel", &S::split_tunnel, split_tunnel_section().codec()),
          key("network", &S::network, network_section().codec()),
          key("server_identity", &S::server_identity, server_identity_section().codec()),
          key("http_proxy", &S::http_proxy, http_proxy_section().codec()),
          key("dns_proxy", &S::dns_proxy, dns_proxy_section().codec()),
          key("tls_fingerprint", &S::tls_fingerprint,
              detail::variant<TlsFingerprint>("enum TlsFingerprint", {{"Chrome", TlsFingerprint::Chrome},
                                                                            {"Firefox", TlsFingerprint::Firefox},
                                                                            {"Safari", TlsFingerprint::Safari},
                                                                            {"None", TlsFingerprint::None}})),
          // Looked up only when the file has no data_dir.
          key("data_dir", &S::data_dir, path()).absent_from([] { return default_data_dir().string(); }),
      });
  return s;
}

// find_deep_nesting reports only a depth above this, so 128 levels still reach the parser.
constexpr size_t kMaxTomlDepth = 128;

}  // namespace

// A default-constructed ClientConfig leaves data_dir empty. This fills it the same way the
// data_dir absent hook does when a file omits the key.
ClientConfig ClientConfig::defaults() {
  ClientConfig c;
  c.data_dir = default_data_dir().string();
  return c;
}

Result<ClientConfig> ClientConfig::from_toml(std::string_view text) {
  // The prefix is dropped from the view itself, so the depth scan, the parser and
  // format_toml_error all count lines and columns over the same text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // The parser recurses once per level of nesting: refuse deep input first.
  if (auto at = detail::find_deep_nesting(text, kMaxTomlDepth)) {
    const toml::source_position pos{static_cast<toml::source_index>(at->first),
                                    static_cast<toml::source_index>(at->second)};
    return Error(detail::format_toml_error(text, "recursion limit exceeded", pos, pos));
  }
  toml::table root;
  try {
    // toml::parse reports syntax errors by throwing toml::parse_error, whose source region feeds
    // the caret line.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Error(detail::format_toml_error(text, e.description(), e.source().begin, e.source().end));
  }
  ClientConfig config;
  // The root is a table, so its keys are visited in file order and reading stops at the first
  // failure. That error's region is the offending node's, or the table's for a duplicate key.
  if (auto s = client_section().read_toml(root, config); !s) {
    const auto& err = s.error();
    return Error(detail::format_toml_error(text, err.message, err.region.begin, err.region.end));
  }
  return config;
}

Result<ClientConfig> ClientConfig::from_json(std::string_view text) {
  auto r = json::read(text, client_section().json_record());
  if (!r) return r.error().to_error();
  return std::move(*r);
}

}  // namespace kavlo::config
