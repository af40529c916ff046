/*
 * Turns a host name and port into TCP endpoints to connect to. resolve tries the DnsCache first,
 * then each configured nameserver over UDP in order, then the system resolver on the blocking
 * executor. Successes are cached with the answer's TTL or the default lifetime, and a failed
 * system lookup is remembered as a negative entry. Results can be reordered to put IPv4 first.
 * spawn_dns_cache_cleanup starts a detached coroutine that prunes expired entries every 300
 * seconds and keeps the resolver alive while it runs.
 */
#include "client/routing/dns_resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "client/routing/nameserver_client.hpp"
#include "client/routing/periodic.hpp"
#include "client/stats/metrics_source.hpp"
#include "core/async/spawn_blocking.hpp"
#include "core/endpoint_text.hpp"
#include "core/log.hpp"

namespace kavlo::routing {

namespace asio = boost::asio;
namespace ip = asio::ip;
using asio::awaitable;

namespace {

constexpr const char* kTarget = "kavlo::dns_cache";
// This is the largest reply read from a nameserver, the classic limit for DNS over UDP.
constexpr size_t kMaxDatagram = 512;
constexpr auto kCleanupPeriod = std::chrono::seconds(300);

std::vector<ip::tcp::endpoint> with_port(const std::vector<ip::address>& addrs, uint16_t port) {
  std::vector<ip::tcp::endpoint> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.emplace_back(a, port);
  return out;
}

// A fresh, unpredictable ID for every attempt (RFC 5452), so an off-path
// sender has to guess it.
uint16_t random_query_id() {
  uint8_t b[2] = {0, 0};
  RAND_bytes(b, sizeof b);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

}  // namespace

Result<std::vector<ip::address>> system_address_lookup(const std::string& host, uint16_t port) {
  // getaddrinfo reads a C string, so an embedded NUL would silently cut the name short; such names
  // are refused up front.
  if (host.find('\0') != std::string::npos) return Error("host name contains a NUL byte");
  // "[v6]" with a port is a socket-address text: the literal needs no lookup.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    boost::system::error_code ec;
    auto a = ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    // Only a literal without a zone index is answered here. "[fe80::1%eth0]", or text in brackets
    // that is not an address, goes on to getaddrinfo unchanged.
    if (!ec && a.scope_id() == 0) return std::vector<ip::address>{a};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one socket type: each address once
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno rather than in the getaddrinfo code.
    const std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Error(fmt::format("failed to lookup address information: {}", why));
  }
  std::vector<ip::address> out;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.emplace_back(ip::address_v4(b));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      // The zone index is kept with IPv6 addresses. Other families are skipped, so the list can
      // end up empty.
      out.emplace_back(ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

std::vector<ip::tcp::endpoint> sort_addresses_ipv4_first(bool prefer_ipv4, std::vector<ip::tcp::endpoint> addrs) {
  if (prefer_ipv4 && addrs.size() >= 2) {
    // The partition is stable, so each family keeps its order: [v6a, v4a, v6b, v4b] becomes [v4a,
    // v4b, v6a, v6b].
    std::stable_partition(addrs.begin(), addrs.end(), [](const auto& ep) { return ep.address().is_v4(); });
  }
  return addrs;
}

// The cache_ initializer reads the settings_ and hooks_ members rather than the moved-from
// parameters, so both members must be declared before cache_.
DnsResolver::DnsResolver(Settings settings, asio::any_io_executor blocking, Hooks hooks)
    : settings_(std::move(settings)),
      blocking_(std::move(blocking)),
      hooks_(std::move(hooks)),
      cache_(settings_.cache_enabled, settings_.max_entries, saturating_seconds(settings_.default_ttl_secs),
             hooks_.clock) {}

std::shared_ptr<DnsResolver> DnsResolver::create(Settings settings, asio::any_io_executor blocking, Hooks hooks) {
  if (!settings.nameservers.empty()) {
    std::vector<std::string> names;
    for (const auto& ns : settings.nameservers) names.push_back(endpoint_text(ns));
    LOG_INFO(kTarget, "DnsResolver using custom nameservers: [{}]", fmt::join(names, ", "));
  }
  return std::shared_ptr<DnsResolver>(new DnsResolver(std::move(settings), std::move(blocking), std::move(hooks)));
}

awaitable<Result<dns::DnsAAnswer>> DnsResolver::query_nameserver(ip::udp::endpoint ns, std::string host) {
  uint16_t id = 0;
  // Both lambdas capture id and host by reference; these live in the coroutine frame across the
  // await. The builder draws a new ID each time it is called, and the matcher and the parser below
  // compare against the latest one.
  const NameserverQuery query{
      [&] {
        id = random_query_id();
        return dns::build_dns_a_query(id, host);
      },
      [&](ByteView reply, ByteView) { return dns::dns_reply_matches_query(reply, id, host); }};
  const NameserverExchange exchange{hooks_.attempt_timeout, hooks_.retry_step, kMaxDatagram, {}, false};
  auto reply = co_await ask_nameserver(ns, query, exchange);
  if (!reply) co_return std::move(reply).error();
  // An answer that does not parse ends the query: another attempt would meet the same.
  auto parsed = dns::parse_dns_a_response(*reply, id);
  if (!parsed) co_return Error(parsed.error().message());
  co_return std::move(*parsed);
}

awaitable<Result<std::vector<ip::tcp::endpoint>>> DnsResolver::resolve(std::string host, uint16_t port) {
  if (auto hit = cache_.probe(host)) {
    // A remembered failure is answered at once, without asking any server, until its 30 s have
    // passed.
    if (hit->failed) {
      LOG_DEBUG(kTarget, "DNS negative cache hit for {} (recently failed)", host);
      co_return Error(fmt::format("DNS lookup failed for {}: cached failure (TTL {}s remaining)", host,
                                  hit->failure_secs_left));
    }
    auto eps = with_port(hit->addresses, port);
    LOG_DEBUG(kTarget, "DNS cache hit for {} ({} addresses)", host, eps.size());
    co_return sort_addresses_ipv4_first(settings_.prefer_ipv4, std::move(eps));
  }

  // A lookup the cache could not answer, timed to its end whichever way it goes.
  const stats::ScopedTiming timing(stats::TimedOp::DnsLookup);
  if (!settings_.nameservers.empty()) {
    for (const auto& ns : settings_.nameservers) {
      // Nameservers are tried in order, and the first answer that parses wins. A failing
      // nameserver is logged and the next one is tried; none of these failures is cached.
      auto answer = co_await query_nameserver(ns, host);
      if (!answer) {
        LOG_DEBUG(kTarget, "Nameserver {} failed for {}: {}", endpoint_text(ns), host, answer.error());
        continue;
      }
      LOG_DEBUG(kTarget, "DNS resolved {} via {} ({} addresses, TTL {}s)", host, endpoint_text(ns),
                answer->addresses.size(), answer->ttl);
      std::vector<ip::address> addrs(answer->addresses.begin(), answer->addresses.end());
      auto eps = with_port(addrs, port);
      // The TTL is the smallest A-record TTL, capped at 14400 s. A TTL of 0 makes an entry that is
      // already expired.
      cache_.insert_default_ttl(host, std::move(addrs), std::chrono::seconds(answer->ttl));
      co_return sort_addresses_ipv4_first(settings_.prefer_ipv4, std::move(eps));
    }
    LOG_DEBUG(kTarget, "All custom nameservers failed for {}, falling back to system resolver", host);
  }

  LOG_DEBUG(kTarget, "DNS cache miss for {}, performing lookup", host);
  // By reference, as g++ 12 destroys a lambda passed to a coroutine twice.
  auto found = co_await async::spawn_blocking(blocking_, [&] { return hooks_.system_lookup(host, port); });
  if (!found) {
    LOG_WARN(kTarget, "DNS lookup failed for {}: {}", host, found.error());
    stats::metrics().add(stats::MetricCounter::DnsErrors);
    // Both a failure and an empty result count as a DNS error and are cached for 30 s, so repeated
    // requests for the same name fail fast.
    cache_.insert_failure(host);
    co_return std::move(found).error();
  }
  if (found->empty()) {
    stats::metrics().add(stats::MetricCounter::DnsErrors);
    cache_.insert_failure(host);
    co_return Error(fmt::format("No addresses found for {}", host));
  }
  auto eps = with_port(*found, port);
  // The system resolver gives no TTL, so the cache's default lifetime applies.
  cache_.insert_default_ttl(host, std::move(*found), std::nullopt);
  co_return sort_addresses_ipv4_first(settings_.prefer_ipv4, std::move(eps));
}

awaitable<void> dns_cache_cleanup_loop(std::shared_ptr<DnsResolver> resolver) {
  // The coroutine frame holds the shared_ptr, so the resolver outlives every pass. The loop never
  // returns.
  PeriodicTicks ticks(co_await asio::this_coro::executor, kCleanupPeriod);
  for (;;) {
    co_await ticks.next();
    resolver->cache().cleanup();  // does nothing with the cache off
  }
}

void spawn_dns_cache_cleanup(std::shared_ptr<DnsResolver> resolver, asio::any_io_executor ex) {
  // The loop is detached, so nothing waits for it or sees it end.
  asio::co_spawn(ex, dns_cache_cleanup_loop(std::move(resolver)), asio::detached);
}

}  // namespace kavlo::routing
