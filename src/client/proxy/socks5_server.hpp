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
#include "client/session/server_endpoint.hpp"
#include "core/error.hpp"

namespace kavlo::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// parse_socket_address reads an IPv4 address and port or a bracketed IPv6
// address and port; no host names.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text);

// parse_nameserver_list keeps the texts that are socket addresses (a text
// without ":" gets ":53"), in order; each other one is warned about.
std::vector<asio::ip::udp::endpoint> parse_nameserver_list(const std::vector<std::string>& texts);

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

// socks5_mode_setup builds the state around the keys the shell loaded: the
// resolver with its cache clean-up task and the split-tunnel engine with its
// reload task, both on `workers` (`blocking` takes the resolver's lookups).
asio::awaitable<Result<Socks5Server>> socks5_mode_setup(tcp::endpoint listen, const ClientConfig& config,
                                                        session::Credentials credentials,
                                                        asio::any_io_executor blocking,
                                                        asio::any_io_executor workers);

}  // namespace kavlo::proxy
