#include "client/shell/proxy_mode.hpp"

#include <filesystem>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/dns_proxy/dns_proxy.hpp"
#include "client/proxy/http_proxy.hpp"
#include "client/proxy/route.hpp"
#include "client/proxy/socket_address.hpp"
#include "client/proxy/socks5_server.hpp"
#include "client/shell/pid_file.hpp"
#include "client/shell/proxy_setup.hpp"
#include "client/shell/runtime.hpp"
#include "client/stats/stats.hpp"
#include "core/log.hpp"

namespace kavlo::shell {
namespace {

constexpr const char* kTarget = "kavlo";

bool credential_missing(const std::optional<std::string>& v) { return !v || v->empty(); }

}  // namespace

std::vector<asio::ip::udp::endpoint> parse_dns_nameservers(const std::vector<std::string>& texts) {
  auto list = proxy::parse_nameservers(texts, {true, config::default_public_nameservers()});
  for (const auto& text : list.refused) {
    LOG_WARN(kTarget, "Failed to parse DNS nameserver '{}': {}. Expected format: ip:port or bare ip", text,
             "invalid socket address syntax");
  }
  if (list.fell_back) LOG_WARN(kTarget, "All configured DNS nameservers failed to parse. Using defaults.");
  return std::move(list.endpoints);
}

Result<void> check_proxy_settings(const config::ClientConfig& config) {
  // An empty user name or password would let anyone through while looking protected.
  if (config.socks5.auth_enabled &&
      (credential_missing(config.socks5.auth_username) || credential_missing(config.socks5.auth_password)))
    return Error("socks5.auth_enabled needs a non-empty auth_username and auth_password");
  if (config.http_proxy.enabled && config.http_proxy.auth_enabled &&
      (credential_missing(config.http_proxy.auth_username) || credential_missing(config.http_proxy.auth_password)))
    return Error("http_proxy.auth_enabled needs a non-empty auth_username and auth_password");
  return Result<void>();
}

asio::awaitable<Result<void>> run_socks5_mode(config::ClientConfig config) {
  LOG_INFO(kTarget, "Starting KAVLO Client in SOCKS5 mode (Dovel-style)");
  LOG_INFO(kTarget, "Server: {}", config.server_address);
  if (auto ok = check_proxy_settings(config); !ok) co_return std::move(ok).error();

  Runtime& rt = Runtime::current();
  // Released in reverse: the state, then the statistics, then the PID file.
  auto guard = co_await write_pid_file(rt.blocking_executor(), config.data_dir);
  if (!guard) co_return std::move(guard).error();
  auto listen = proxy::parse_socket_address(config.socks5.listen_address);
  if (!listen) co_return Error("invalid socket address syntax");
  auto stats = co_await stats::StatsCollector::create(rt.blocking_executor(), std::filesystem::path(config.data_dir));
  stats->start(rt.executor());

  auto parts = co_await proxy_mode_setup(config, rt.blocking_executor(), rt.executor());
  if (!parts) co_return std::move(parts).error();
  // What both front-ends share; each adds its own multiplexing settings.
  proxy::ProxyContext shared;
  shared.endpoint = parts->endpoint;
  shared.credentials = parts->credentials;
  shared.split_tunnel = proxy::split_tunnel_router(parts->engine);
  shared.mux_tunnel = std::make_shared<proxy::MuxTunnelSlot>();
  // Direct destinations are looked up on threads of their own, side by side.
  shared.lookups = rt.lookup_executor();
  // The tunnel lives on the first worker. A front-end that multiplexes keeps
  // its connections there too: each of their steps (the flow's opening, every
  // chunk, the close) meets the tunnel, and on one loop none of them wakes
  // another thread, which cost a short connection more than its own work.
  // Connections with relays of their own go to the other workers.
  shared.mux_tunnel->home = rt.executor();
  // A server connection carrying a heavy stream moves its TLS and WebSocket
  // work beside them while it lasts: the tunnel's to a loop of its own, a
  // relay's to the worker after its connection's.
  const bool multiplexed = config.socks5.multiplex || (config.http_proxy.enabled && config.http_proxy.multiplex);
  if (rt.worker_count() > 1) {
    if (multiplexed) shared.mux_tunnel->relocation = async::Relocation{rt.own_loop()};
    shared.relay_spares = rt.workers();
  }
  const auto workers_for = [&rt, home = rt.executor()](bool multiplex) {
    return multiplex ? async::Workers(home) : rt.workers();
  };

  if (config.dns_proxy.enabled) {
    auto dns_listen = proxy::parse_socket_address(config.dns_proxy.listen_address);
    if (!dns_listen)
      co_return Error("invalid socket address syntax")
          .context(fmt::format("Invalid DNS proxy listen address: {}", config.dns_proxy.listen_address));
    auto dns = dns_proxy::dns_endpoint_setup(asio::ip::udp::endpoint(dns_listen->address(), dns_listen->port()),
                                             parts->endpoint, parts->credentials, parts->engine, parts->dns_resolver,
                                             parse_dns_nameservers(config.dns_proxy.nameservers));
    // Its three threads belong to the runtime, which stops them with the rest.
    dns_proxy::DnsLoops loops{rt.own_loop(), rt.own_loop(), rt.own_loop()};
    asio::co_spawn(rt.executor(), dns_proxy::run_dns_proxy_task(std::move(dns), std::move(loops)), asio::detached);
  }

  if (config.http_proxy.enabled) {
    auto http_listen = proxy::parse_socket_address(config.http_proxy.listen_address);
    if (!http_listen)
      co_return Error("invalid socket address syntax")
          .context(fmt::format("Invalid HTTP proxy listen address: {}", config.http_proxy.listen_address));
    auto http = std::make_shared<proxy::HttpProxy>(*http_listen, config.http_proxy, shared);
    asio::co_spawn(rt.executor(), proxy::run_http_proxy_task(std::move(http), workers_for(config.http_proxy.multiplex)),
                   asio::detached);
  }

  // The listener runs on the first worker too, not on the calling thread: a
  // connection it accepts for the tunnel's worker then starts without a hop.
  proxy::Socks5Server socks5(*listen, config.socks5, std::move(shared));
  co_return co_await asio::co_spawn(rt.executor(), socks5.run(workers_for(config.socks5.multiplex)),
                                    asio::use_awaitable);
}

}  // namespace kavlo::shell
