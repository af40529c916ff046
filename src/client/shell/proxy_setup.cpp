#include "client/shell/proxy_setup.hpp"

#include <exception>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/config/server_url.hpp"
#include "client/proxy/socket_address.hpp"
#include "core/async/spawn_blocking.hpp"
#include "core/crypto/keys.hpp"
#include "core/crypto/x3dh.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"

namespace kavlo::shell {
namespace {

namespace asio = boost::asio;

// Proxy mode's start-up lines go out under the SOCKS5 front-end's target.
constexpr const char* kTarget = "kavlo::socks5";

}  // namespace

session::ServerEndpoint server_endpoint(const ClientConfig& config) {
  ServerUrl url = parse_server_url(config.server_address);
  session::ServerEndpoint e;
  e.host = std::move(url.host);
  e.port = url.port;
  e.path = std::move(url.path);
  e.sni_hostname = config.sni_hostname;
  e.tls_fingerprint = config.tls_fingerprint;
  e.server_identity = config.server_identity;
  return e;
}

asio::awaitable<Result<session::Credentials>> load_credentials(const ClientConfig& config,
                                                               asio::any_io_executor blocking) {
  session::Credentials c;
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
  c.identity_key = std::make_shared<const crypto::IdentityKeyPair>(std::move(**key));
  key.reset();

  if (!config.prekey_bundle) co_return Error("Prekey bundle file is required for X3DH authentication");
  std::string bundle_path = *config.prekey_bundle;
  auto read_bundle = [bundle_path] { return std::optional<Result<std::string>>(read_text_file(bundle_path)); };
  auto text_task = co_await spawn_blocking(blocking, std::move(read_bundle));
  Result<std::string> text = std::move(*text_task);
  if (!text) co_return make_error("Failed to read prekey bundle: {}", text.error().message());
  auto bundle = crypto::X3DHPublicBundle::from_json(*text);
  if (!bundle) co_return std::move(bundle).error().context("Failed to parse prekey bundle");
  c.prekey_bundle = std::make_shared<const crypto::X3DHPublicBundle>(std::move(*bundle));
  co_return c;
}

asio::awaitable<Result<ProxyModeParts>> proxy_mode_setup(const ClientConfig& config, asio::any_io_executor blocking,
                                                         asio::any_io_executor workers) {
  ProxyModeParts p;
  p.endpoint = server_endpoint(config);
  auto credentials = co_await load_credentials(config, blocking);
  if (!credentials) co_return std::move(credentials).error();
  p.credentials = std::move(*credentials);

  // The resolver's nameservers: the DNS proxy's list only when none are given
  // here (a given list whose entries all fail stays empty).
  DnsResolver::Settings settings;
  settings.cache_enabled = config.network.dns_cache_enabled;
  settings.default_ttl_secs = config.network.dns_cache_ttl;
  settings.max_entries = config.network.dns_cache_size;
  settings.ipv6_enabled = config.network.ipv6_enabled;
  settings.prefer_ipv4 = config.network.prefer_ipv4;
  auto nameservers = proxy::parse_nameservers(
      !config.network.dns_servers.empty() ? config.network.dns_servers : config.dns_proxy.nameservers, {});
  for (const auto& text : nameservers.refused) LOG_WARN(kTarget, "Invalid DNS server address: {}, skipping", text);
  settings.nameservers = std::move(nameservers.endpoints);
  p.dns_resolver = DnsResolver::create(std::move(settings), blocking);
  spawn_dns_cache_cleanup(p.dns_resolver, workers);
  // Built on the workers, where the engine's reload task is spawned too.
  p.engine = co_await asio::co_spawn(workers, SplitTunnel::create(config.split_tunnel, p.dns_resolver, blocking),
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
