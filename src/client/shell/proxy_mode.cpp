#include "client/shell/proxy_mode.hpp"

#include <filesystem>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client/dns_proxy/dns_proxy.hpp"
#include "client/shell/credentials.hpp"
#include "client/shell/pid_file.hpp"
#include "client/proxy/http_proxy.hpp"
#include "client/proxy/socks5_server.hpp"
#include "client/shell/runtime.hpp"
#include "client/stats/stats.hpp"
#include "core/log.hpp"

namespace kavlo {
namespace {

constexpr const char* kTarget = "kavlo";

bool credential_missing(const std::optional<std::string>& v) { return !v || v->empty(); }

}  // namespace

std::vector<asio::ip::udp::endpoint> parse_dns_nameservers(const std::vector<std::string>& texts) {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& text : texts) {
    auto ep = proxy::parse_socket_address(text);
    if (!ep) ep = proxy::parse_socket_address(text + ":53");
    if (!ep) {
      LOG_WARN(kTarget, "Failed to parse DNS nameserver '{}': {}. Expected format: ip:port or bare ip", text,
               "invalid socket address syntax");
      continue;
    }
    out.emplace_back(ep->address(), ep->port());
  }
  if (!texts.empty() && out.empty()) {
    LOG_WARN(kTarget, "All configured DNS nameservers failed to parse. Using defaults.");
    for (const char* d : {"223.5.5.5", "1.1.1.1", "8.8.8.8"}) out.emplace_back(asio::ip::make_address(d), 53);
  }
  return out;
}

Result<void> check_proxy_settings(const ClientConfig& config) {
  // An empty user name or password would let anyone through while looking protected.
  if (config.socks5.auth_enabled &&
      (credential_missing(config.socks5.auth_username) || credential_missing(config.socks5.auth_password)))
    return Error("socks5.auth_enabled needs a non-empty auth_username and auth_password");
  if (config.http_proxy.enabled && config.http_proxy.auth_enabled &&
      (credential_missing(config.http_proxy.auth_username) || credential_missing(config.http_proxy.auth_password)))
    return Error("http_proxy.auth_enabled needs a non-empty auth_username and auth_password");
  return Result<void>();
}

asio::awaitable<Result<void>> run_socks5_mode(ClientConfig config) {
  LOG_INFO(kTarget, "Starting KAVLO Client in SOCKS5 mode (Dovel-style)");
  LOG_INFO(kTarget, "Server: {}", config.server_address);
  if (auto ok = check_proxy_settings(config); !ok) co_return std::move(ok).error();

  Runtime& rt = Runtime::current();
  // Released in reverse: the state, then the statistics, then the PID file.
  auto guard = co_await write_pid_file(rt.blocking_executor(), config.data_dir);
  if (!guard) co_return std::move(guard).error();
  auto listen = proxy::parse_socket_address(config.socks5.listen_address);
  if (!listen) co_return Error("invalid socket address syntax");
  auto stats = co_await StatsCollector::create(rt.blocking_executor(), std::filesystem::path(config.data_dir));
  stats->start(rt.executor());

  auto loaded = co_await load_credentials(rt.blocking_executor(), config.identity_key_file, config.prekey_bundle,
                                          KeyLoadWording::Proxy);
  Result<session::Credentials>& credentials = *loaded;
  if (!credentials) co_return std::move(credentials).error();
  auto state =
      co_await proxy::socks5_mode_setup(*listen, config, std::move(*credentials), rt.blocking_executor(), rt.executor());
  if (!state) co_return std::move(state).error();

  if (config.dns_proxy.enabled) {
    auto dns_listen = proxy::parse_socket_address(config.dns_proxy.listen_address);
    if (!dns_listen)
      co_return Error("invalid socket address syntax")
          .context(fmt::format("Invalid DNS proxy listen address: {}", config.dns_proxy.listen_address));
    auto dns = dns_proxy::dns_endpoint_setup(
        asio::ip::udp::endpoint(dns_listen->address(), dns_listen->port()), state->server_host, state->server_port,
        state->server_path, state->tls_fingerprint, state->identity_key, state->prekey_bundle, state->engine,
        state->dns_resolver, parse_dns_nameservers(config.dns_proxy.nameservers));
    // Its three threads belong to the runtime, which stops them with the rest.
    dns_proxy::DnsLoops loops{rt.own_loop(), rt.own_loop(), rt.own_loop()};
    asio::co_spawn(rt.executor(), dns_proxy::run_dns_proxy_task(std::move(dns), std::move(loops)), asio::detached);
  }

  if (config.http_proxy.enabled) {
    auto http_listen = proxy::parse_socket_address(config.http_proxy.listen_address);
    if (!http_listen)
      co_return Error("invalid socket address syntax")
          .context(fmt::format("Invalid HTTP proxy listen address: {}", config.http_proxy.listen_address));
    auto http = std::make_shared<proxy::HttpProxy>(*http_listen, config, state->identity_key, state->prekey_bundle,
                                                   state->split_tunnel, state->mux_tunnel);
    asio::co_spawn(rt.executor(), proxy::run_http_proxy_task(std::move(http)), asio::detached);
  }

  co_return co_await state->run(rt.executor());
}

}  // namespace kavlo
