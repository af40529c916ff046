#pragma once
// Socks5Server: the proxy-mode state shared by the SOCKS5 server and the
// HTTP proxy (server endpoint, identity key, prekey bundle, route decisions
// and the multiplexed-tunnel slot), and the SOCKS5 listener.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "client/config/config.hpp"
#include "client/proxy/proxy_context.hpp"
#include "client/routing/dns_resolver.hpp"
#include "client/routing/split_tunnel.hpp"
#include "core/error.hpp"

namespace kavlo::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// parse_socket_address reads an IPv4 address and port or a bracketed IPv6
// address and port; no host names.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text);

// How a nameserver list is read where it is used. The DNS proxy's list also
// takes "[v6]" without a port as port 53 and, when no entry of a non-empty
// list is usable, falls back on its defaults; the resolver's list does
// neither, and may end up empty.
struct NameserverRules {
  bool bracketed_without_port = false;
  std::vector<std::string> fallback;  // read by the same rules
};

struct NameserverList {
  std::vector<asio::ip::udp::endpoint> endpoints;
  std::vector<std::string> refused;  // entries that are no socket address, in order
  bool fell_back = false;            // `endpoints` are the fallback's
};

// parse_nameservers keeps the entries that are socket addresses, in order; a
// bare IPv4 address means port 53. It logs nothing: each caller words its
// own warnings.
NameserverList parse_nameservers(const std::vector<std::string>& texts, const NameserverRules& rules);

struct Socks5Server {
  std::string server_host;
  std::string server_path;
  ServerIdentityConfig server_identity;
  Socks5Config config;
  std::optional<std::string> sni_hostname;
  tcp::endpoint listen_addr;
  std::shared_ptr<const crypto::IdentityKeyPair> identity_key;
  std::shared_ptr<const crypto::X3DHPublicBundle> prekey_bundle;
  std::shared_ptr<Router> split_tunnel;       // the engine as the front-ends ask it
  std::shared_ptr<SplitTunnel> engine;        // the same engine, for the DNS proxy
  std::shared_ptr<MuxTunnelSlot> mux_tunnel;
  std::shared_ptr<DnsResolver> dns_resolver;
  uint16_t server_port = 443;
  TlsFingerprint tls_fingerprint = TlsFingerprint::Chrome;

  ProxyContext make_context() const;
  std::optional<ProxyCredentials> credentials() const;

  // run binds the listener and accepts until the listener breaks; connection
  // tasks run on `workers`. Returns only with an error.
  asio::awaitable<Error> run(asio::any_io_executor workers);
};

// socks5_mode_setup builds the state: the key is read on `blocking`, then the
// bundle; then the resolver with its cache clean-up task and the split-tunnel
// engine with its reload task, both on `workers`. Fails only when the key or
// the bundle cannot be had.
asio::awaitable<Result<Socks5Server>> socks5_mode_setup(tcp::endpoint listen, const ClientConfig& config,
                                                        asio::any_io_executor blocking,
                                                        asio::any_io_executor workers);

}  // namespace kavlo::proxy
