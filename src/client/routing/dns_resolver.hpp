#pragma once
// DnsResolver: host names to addresses for proxy mode. The cache first, then
// the custom nameservers over UDP (A queries, answers checked against the
// query), then the system's lookup; failures are cached for 30 s.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "client/routing/dns_cache.hpp"
#include "core/dns/dns_message.hpp"
#include "client/routing/host_resolver.hpp"
#include "client/routing/nameserver_client.hpp"
#include "core/error.hpp"

namespace kavlo::routing {

// SystemLookup resolves with getaddrinfo semantics; it blocks.
using SystemLookup =
    std::function<Result<std::vector<boost::asio::ip::address>>(const std::string& host, uint16_t port)>;

// system_address_lookup: getaddrinfo with one socket type, so each address
// comes once; "[v6]" is taken as the literal inside the brackets.
Result<std::vector<boost::asio::ip::address>> system_address_lookup(const std::string& host, uint16_t port);

// sort_addresses_ipv4_first puts IPv4 before IPv6, keeping the order within
// each family, when `prefer_ipv4` is set.
std::vector<boost::asio::ip::tcp::endpoint> sort_addresses_ipv4_first(bool prefer_ipv4,
                                                                     std::vector<boost::asio::ip::tcp::endpoint> addrs);

struct DnsResolverSettings {
  bool cache_enabled = true;
  uint64_t default_ttl_secs = 14400;
  size_t max_entries = 1000;
  bool ipv6_enabled = true;  // kept; no result depends on it
  bool prefer_ipv4 = true;
  std::vector<boost::asio::ip::udp::endpoint> nameservers;
};

// What tests replace: waits, the system lookup and the clock.
struct DnsResolverHooks {
  std::chrono::steady_clock::duration attempt_timeout = std::chrono::seconds(3);
  std::chrono::steady_clock::duration retry_step = std::chrono::milliseconds(200);  // pause k*step before attempt k
  SystemLookup system_lookup = system_address_lookup;
  DnsClock clock = [] { return std::chrono::steady_clock::now(); };
};

class DnsResolver : public HostResolver {
 public:
  static constexpr int kAttempts = kNameserverAttempts;

  using Settings = DnsResolverSettings;
  using Hooks = DnsResolverHooks;

  // create logs "DnsResolver using custom nameservers: [...]" when there are
  // any. `blocking` runs the system lookups.
  static std::shared_ptr<DnsResolver> create(Settings settings, boost::asio::any_io_executor blocking,
                                             Hooks hooks = {});

  // resolve: cache, nameservers in order, then the system lookup. Fails with
  // the cached failure, the system's error, or "No addresses found for {}".
  boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(std::string host,
                                                                                     uint16_t port) override;

  // query_nameserver asks one nameserver, up to three attempts, each from a
  // new socket with a new random ID.
  boost::asio::awaitable<Result<dns::DnsAAnswer>> query_nameserver(boost::asio::ip::udp::endpoint ns, std::string host);

  DnsCache& cache() { return cache_; }
  const Settings& settings() const { return settings_; }

 private:
  DnsResolver(Settings settings, boost::asio::any_io_executor blocking, Hooks hooks);

  const Settings settings_;
  const boost::asio::any_io_executor blocking_;
  const Hooks hooks_;
  DnsCache cache_;
};

// spawn_dns_cache_cleanup starts the detached clean-up task on `ex`: a sweep
// at once and then every 300 s, for as long as the runtime runs.
void spawn_dns_cache_cleanup(std::shared_ptr<DnsResolver> resolver, boost::asio::any_io_executor ex);
boost::asio::awaitable<void> dns_cache_cleanup_loop(std::shared_ptr<DnsResolver> resolver);

}  // namespace kavlo::routing
