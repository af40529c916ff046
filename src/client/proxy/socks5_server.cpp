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
#include "core/async/spawn_blocking.hpp"
#include "core/crypto/keys.hpp"
#include "core/endpoint_text.hpp"
#include "core/log.hpp"
#include "core/parse_int.hpp"
#include "core/text_file.hpp"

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
  auto port = parse_port(port_text);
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

NameserverList parse_nameservers(const std::vector<std::string>& texts, const NameserverRules& rules) {
  NameserverList out;
  for (const auto& text : texts) {
    const bool has_port_colon = text.find(':') != std::string::npos;
    std::optional<tcp::endpoint> ep;
    if (has_port_colon) ep = parse_socket_address(text);
    if (!ep && (!has_port_colon || rules.bracketed_without_port)) ep = parse_socket_address(text + ":53");
    if (!ep) {
      out.refused.push_back(text);
      continue;
    }
    out.endpoints.emplace_back(ep->address(), ep->port());
  }
  if (!texts.empty() && out.endpoints.empty() && !rules.fallback.empty()) {
    out.endpoints = parse_nameservers(rules.fallback, {rules.bracketed_without_port, {}}).endpoints;
    out.fell_back = true;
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
                                                        asio::any_io_executor blocking,
                                                        asio::any_io_executor workers) {
  Socks5Server s;
  ServerUrl url = parse_server_url(config.server_address);
  s.server_host = std::move(url.host);
  s.server_path = std::move(url.path);
  s.server_port = url.port;

  // The task's result is wrapped: a task result must have a default value.
  using KeyResult = std::optional<CoreResult<crypto::IdentityKeyPair>>;
  std::string key_path = config.identity_key_file;
  auto load_key = [key_path]() -> KeyResult { return KeyResult(crypto::load_identity_key_file(key_path)); };
  KeyResult key;
  std::optional<std::string> task_failure;
  try {
    key = co_await spawn_blocking(blocking, std::move(load_key));
  } catch (const std::exception& e) {
    task_failure = e.what();
  }
  if (task_failure) co_return Error(*task_failure).context("Identity key load task failed");
  if (!key) co_return Error("the task ended without a result").context("Identity key load task failed");
  if (!*key) co_return Error(key->error().display()).context("Failed to load identity key");
  s.identity_key = std::make_shared<const crypto::IdentityKeyPair>(std::move(**key));
  key.reset();

  if (!config.prekey_bundle) co_return Error("Prekey bundle file is required for X3DH authentication");
  std::string bundle_path = *config.prekey_bundle;
  auto read_bundle = [bundle_path] { return std::optional<Result<std::string>>(read_text_file(bundle_path)); };
  auto text_task = co_await spawn_blocking(blocking, std::move(read_bundle));
  Result<std::string> text = std::move(*text_task);
  if (!text) co_return make_error("Failed to read prekey bundle: {}", text.error().message());
  auto bundle = crypto::X3DHPublicBundle::from_json(*text);
  if (!bundle) co_return std::move(bundle).error().context("Failed to parse prekey bundle");
  s.prekey_bundle = std::make_shared<const crypto::X3DHPublicBundle>(std::move(*bundle));

  // The resolver's nameservers: the DNS proxy's list only when none are given
  // here (a given list whose entries all fail stays empty).
  DnsResolver::Settings settings;
  settings.cache_enabled = config.network.dns_cache_enabled;
  settings.default_ttl_secs = config.network.dns_cache_ttl;
  settings.max_entries = config.network.dns_cache_size;
  settings.ipv6_enabled = config.network.ipv6_enabled;
  settings.prefer_ipv4 = config.network.prefer_ipv4;
  auto nameservers = parse_nameservers(
      !config.network.dns_servers.empty() ? config.network.dns_servers : config.dns_proxy.nameservers, {});
  for (const auto& text : nameservers.refused) LOG_WARN(kTarget, "Invalid DNS server address: {}, skipping", text);
  settings.nameservers = std::move(nameservers.endpoints);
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
