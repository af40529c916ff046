#include "client/proxy/socks5_server.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/config/server_url.hpp"
#include "client/proxy/proxy_common.hpp"
#include "client/proxy/socks5.hpp"
#include "core/crypto/keys.hpp"
#include "core/log.hpp"
#include "core/parse_int.hpp"

namespace kavlo::proxy {
namespace {

constexpr const char* kTarget = "kavlo::socks5";

}  // namespace

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string host;
  std::string_view port_text;
  int family = AF_INET;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    family = AF_INET6;
  } else {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  auto port = port_text.size() > 5 ? std::nullopt : parse_digits<uint16_t>(port_text);
  if (!port) return std::nullopt;
  // inet_pton takes only the plain forms: dotted quads without leading zeros, IPv6 without a zone.
  if (family == AF_INET) {
    in_addr a{};
    if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &a, 4);
    return tcp::endpoint(asio::ip::address_v4(b), *port);
  }
  in6_addr a{};
  if (::inet_pton(AF_INET6, host.c_str(), &a) != 1) return std::nullopt;
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &a, 16);
  return tcp::endpoint(asio::ip::address_v6(b), *port);
}

std::vector<asio::ip::udp::endpoint> parse_nameserver_list(const std::vector<std::string>& texts) {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& text : texts) {
    auto ep = text.find(':') != std::string::npos ? parse_socket_address(text)
                                                   : parse_socket_address(text + ":53");
    if (!ep) {
      LOG_WARN(kTarget, "Invalid DNS server address: {}, skipping", text);
      continue;
    }
    out.emplace_back(ep->address(), ep->port());
  }
  return out;
}

ProxyContext Socks5Server::make_context() const {
  ProxyContext c;
  c.server_host = server_host;
  c.server_path = server_path;
  c.server_identity = server_identity;
  c.mux_path = config.mux_path;
  c.sni_hostname = sni_hostname;
  c.identity_key = identity_key;
  c.prekey_bundle = prekey_bundle;
  c.split_tunnel = split_tunnel;
  c.mux_tunnel = mux_tunnel;
  c.server_port = server_port;
  c.multiplex = config.multiplex;
  c.tls_fingerprint = tls_fingerprint;
  return c;
}

std::optional<ProxyCredentials> Socks5Server::credentials() const {
  if (!config.auth_enabled) return std::nullopt;
  return ProxyCredentials{config.auth_username.value_or(""), config.auth_password.value_or("")};
}

asio::awaitable<Error> Socks5Server::run(asio::any_io_executor workers) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(listen_addr.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(listen_addr, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Error::from_code(ec).context(fmt::format("Failed to bind SOCKS5 proxy to {}", endpoint_text(listen_addr)));
  LOG_INFO(kTarget, "SOCKS5 proxy listening on {}", config.listen_address);
  warn_if_open_to_others(listen_addr, config.auth_enabled, kTarget, "SOCKS5 proxy");
  co_return co_await run_accept_loop(acceptor, workers, kTarget, [this](tcp::socket s, tcp::endpoint peer) {
    auto conn_ex = s.get_executor();
    asio::co_spawn(conn_ex, handle_socks5_connection(std::move(s), make_context(), peer, credentials()),
                   asio::detached);
  });
}

asio::awaitable<Result<Socks5Server>> socks5_mode_setup(tcp::endpoint listen, const ClientConfig& config,
                                                        session::Credentials credentials,
                                                        asio::any_io_executor blocking,
                                                        asio::any_io_executor workers) {
  Socks5Server s;
  ServerUrl url = parse_server_url(config.server_address);
  s.server_host = std::move(url.host);
  s.server_path = std::move(url.path);
  s.server_port = url.port;

  s.identity_key = credentials.identity_key;
  s.prekey_bundle = credentials.prekey_bundle;

  // The resolver's nameservers: the DNS proxy's list only when none are given
  // here (a given list whose entries all fail stays empty).
  DnsResolver::Settings settings;
  settings.cache_enabled = config.network.dns_cache_enabled;
  settings.default_ttl_secs = config.network.dns_cache_ttl;
  settings.max_entries = config.network.dns_cache_size;
  settings.ipv6_enabled = config.network.ipv6_enabled;
  settings.prefer_ipv4 = config.network.prefer_ipv4;
  settings.nameservers = parse_nameserver_list(!config.network.dns_servers.empty() ? config.network.dns_servers
                                                                                  : config.dns_proxy.nameservers);
  s.dns_resolver = DnsResolver::create(std::move(settings), blocking);
  spawn_dns_cache_cleanup(s.dns_resolver, workers);
  // Built on the workers, where the engine's reload task is spawned too.
  s.engine = co_await asio::co_spawn(workers, SplitTunnel::create(config.split_tunnel, s.dns_resolver, blocking),
                                     asio::use_awaitable);
  s.split_tunnel = split_tunnel_router(s.engine);
  if (config.split_tunnel.enabled) {
    auto rules = s.engine->rules();
    LOG_INFO(kTarget, "Split tunnel enabled: {} bypass networks, {} bypass domains",
             rules->bypass_network_table.network_count(), rules->bypass_domain_set.size());
  } else {
    LOG_INFO(kTarget, "Split tunnel disabled - all traffic will go through VPN");
  }

  s.server_identity = config.server_identity;
  s.config = config.socks5;
  s.sni_hostname = config.sni_hostname;
  s.tls_fingerprint = config.tls_fingerprint;
  s.listen_addr = listen;
  s.mux_tunnel = std::make_shared<MuxTunnelSlot>();
  co_return s;
}

}  // namespace kavlo::proxy
