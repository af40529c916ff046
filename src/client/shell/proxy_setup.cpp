#include "client/shell/proxy_setup.hpp"

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/proxy/socket_address.hpp"
#include "client/shell/credentials.hpp"
#include "core/log.hpp"

namespace kavlo::shell {
namespace {

namespace asio = boost::asio;

// Proxy mode's start-up lines go out under the SOCKS5 front-end's target.
constexpr const char* kTarget = "kavlo::socks5";

}  // namespace

asio::awaitable<Result<ProxyModeParts>> proxy_mode_setup(const config::ClientConfig& config, asio::any_io_executor blocking,
                                                         asio::any_io_executor workers) {
  ProxyModeParts p;
  p.endpoint = server_endpoint(config);
  auto loaded = co_await load_credentials(blocking, config.identity_key_file, config.prekey_bundle,
                                          KeyLoadWording::Proxy);
  Result<session::Credentials>& credentials = *loaded;
  if (!credentials) co_return std::move(credentials).error();
  p.credentials = std::move(*credentials);

  // The resolver's nameservers: the DNS proxy's list only when none are given
  // here (a given list whose entries all fail stays empty).
  routing::DnsResolver::Settings settings;
  settings.cache_enabled = config.network.dns_cache_enabled;
  settings.default_ttl_secs = config.network.dns_cache_ttl;
  settings.max_entries = config.network.dns_cache_size;
  settings.ipv6_enabled = config.network.ipv6_enabled;
  settings.prefer_ipv4 = config.network.prefer_ipv4;
  auto nameservers = proxy::parse_nameservers(
      !config.network.dns_servers.empty() ? config.network.dns_servers : config.dns_proxy.nameservers, {});
  for (const auto& text : nameservers.refused) LOG_WARN(kTarget, "Invalid DNS server address: {}, skipping", text);
  settings.nameservers = std::move(nameservers.endpoints);
  p.dns_resolver = routing::DnsResolver::create(std::move(settings), blocking);
  routing::spawn_dns_cache_cleanup(p.dns_resolver, workers);
  // Built on the workers, where the engine's reload task is spawned too.
  p.engine = co_await asio::co_spawn(workers, routing::SplitTunnel::create(config.split_tunnel, p.dns_resolver, blocking),
                                     asio::use_awaitable);
  if (config.split_tunnel.enabled) {
    auto rules = p.engine->rules();
    LOG_INFO(kTarget, "Split tunnel enabled: {} bypass networks, {} bypass domains",
             rules->bypass_network_table.network_count(), rules->bypass_domain_set.size());
  } else {
    LOG_INFO(kTarget, "Split tunnel disabled - all traffic will go through VPN");
  }
  co_return p;
}

}  // namespace kavlo::shell
