#pragma once
// ClientConfig: every setting of the client, read once at start-up from a
// TOML or JSON file. Every key is optional; see the section headers for
// their defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/config/proxy_sections.hpp"
#include "client/config/routing_sections.hpp"
#include "client/config/tunnel_sections.hpp"
#include "client/transport/tls_fingerprint.hpp"
#include "core/error.hpp"

namespace kavlo::config {

using transport::TlsFingerprint;
using transport::to_string;

inline constexpr std::string_view kDefaultServerAddress = "wss://localhost:443/api/v1/ws";

struct ClientConfig {
  std::string server_address{kDefaultServerAddress};
  std::optional<std::string> sni_hostname;
  std::string identity_key_file = "identity.key";
  std::optional<std::string> server_public_key;  // accepted, unused
  std::optional<std::string> prekey_bundle;
  Socks5Config socks5;
  TunConfig tun;
  PerformanceConfig performance;
  SplitTunnelConfig split_tunnel;
  NetworkConfig network;
  ServerIdentityConfig server_identity;
  HttpProxyConfig http_proxy;
  DnsProxyConfig dns_proxy;
  TlsFingerprint tls_fingerprint = TlsFingerprint::Chrome;
  std::string data_dir;  // filled by the readers; default_data_dir() when the file has none

  // defaults is the configuration used when no file exists.
  static ClientConfig defaults();
  // from_toml reads a TOML document (a leading byte-order mark is skipped).
  // Errors read "TOML parse error at line L, column C", the line with a
  // caret under the problem, and the reason.
  static Result<ClientConfig> from_toml(std::string_view text);
  // from_json reads one JSON value; errors read "<reason> at line L column C".
  static Result<ClientConfig> from_json(std::string_view text);

  bool operator==(const ClientConfig&) const = default;
};

}  // namespace kavlo::config
