#include "client/routing/dns_resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "client/routing/periodic.hpp"
#include "client/stats/metrics_source.hpp"
#include "core/async/spawn_blocking.hpp"
#include "core/async/strand.hpp"
#include "core/log.hpp"

namespace kavlo {

namespace asio = boost::asio;
namespace ip = asio::ip;
using asio::awaitable;

namespace {

constexpr const char* kTarget = "kavlo::dns_cache";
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

// What one attempt ended with.
struct Attempt {
  enum Kind { Answered, Failed, Retry } kind;
  dns::DnsAAnswer answer;
  std::string text;  // Failed: the query's error; Retry: the attempt's failure
};

// The socket and the time-out flag, shared with the deadline's handler so a
// handler that runs late touches nothing that is gone.
struct AttemptState {
  explicit AttemptState(asio::any_io_executor ex) : socket(ex) {}
  ip::udp::socket socket;
  bool timed_out = false;
};

// run_attempt sends one query and waits until `timeout` for its answer. It
// runs on a strand of its own, which the deadline's handler shares. Datagrams
// from another address or port, or that do not answer this query, are dropped
// and the wait goes on.
awaitable<Attempt> run_attempt(ip::udp::endpoint ns, std::string host, std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<AttemptState>(ex);
  boost::system::error_code ec;
  // Bound to the nameserver's family, any address, a port of the system's choice.
  st->socket.open(ns.protocol(), ec);
  if (!ec) st->socket.bind(ip::udp::endpoint(ns.protocol(), 0), ec);
  if (ec) co_return Attempt{Attempt::Failed, {}, ec.message()};

  const uint16_t id = random_query_id();
  const Bytes query = dns::build_dns_a_query(id, host);
  auto [send_ec, sent] = co_await st->socket.async_send_to(asio::buffer(query), ns, asio::as_tuple(asio::use_awaitable));
  if (send_ec) co_return Attempt{Attempt::Retry, {}, fmt::format("send failed: {}", send_ec.message())};

  asio::steady_timer deadline(ex, timeout);
  deadline.async_wait([st](boost::system::error_code e) {
    if (e) return;
    st->timed_out = true;
    st->socket.cancel();
  });
  const std::string timeout_text =
      fmt::format("timeout ({}s)", std::chrono::duration_cast<std::chrono::seconds>(timeout).count());

  std::array<uint8_t, kMaxDatagram> buf;
  for (;;) {
    if (st->timed_out) co_return Attempt{Attempt::Retry, {}, timeout_text};
    buf.fill(0);
    ip::udp::endpoint from;
    auto [recv_ec, n] =
        co_await st->socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (recv_ec) {
      deadline.cancel();
      if (st->timed_out || recv_ec == asio::error::operation_aborted) co_return Attempt{Attempt::Retry, {}, timeout_text};
      co_return Attempt{Attempt::Retry, {}, fmt::format("recv error: {}", recv_ec.message())};
    }
    const ByteView reply(buf.data(), n);
    if (from != ns || !dns::dns_reply_matches_query(reply, id, host)) continue;
    deadline.cancel();
    auto parsed = dns::parse_dns_a_response(reply, id);
    if (!parsed) co_return Attempt{Attempt::Failed, {}, parsed.error().message()};
    co_return Attempt{Attempt::Answered, std::move(*parsed), {}};
  }
}

}  // namespace

std::string format_endpoint(const ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

Result<std::vector<ip::address>> system_address_lookup(const std::string& host, uint16_t port) {
  if (host.find('\0') != std::string::npos) return Error("host name contains a NUL byte");
  // "[v6]" with a port is a socket-address text: the literal needs no lookup.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    boost::system::error_code ec;
    auto a = ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (!ec && a.scope_id() == 0) return std::vector<ip::address>{a};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one socket type: each address once
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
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
      out.emplace_back(ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

std::vector<ip::tcp::endpoint> sort_addresses_ipv4_first(bool prefer_ipv4, std::vector<ip::tcp::endpoint> addrs) {
  if (prefer_ipv4 && addrs.size() >= 2) {
    std::stable_partition(addrs.begin(), addrs.end(), [](const auto& ep) { return ep.address().is_v4(); });
  }
  return addrs;
}

DnsResolver::DnsResolver(Settings settings, asio::any_io_executor blocking, Hooks hooks)
    : settings_(std::move(settings)),
      blocking_(std::move(blocking)),
      hooks_(std::move(hooks)),
      cache_(settings_.cache_enabled, settings_.max_entries, saturating_seconds(settings_.default_ttl_secs),
             hooks_.clock) {}

std::shared_ptr<DnsResolver> DnsResolver::create(Settings settings, asio::any_io_executor blocking, Hooks hooks) {
  if (!settings.nameservers.empty()) {
    std::vector<std::string> names;
    for (const auto& ns : settings.nameservers) names.push_back(format_endpoint(ns));
    LOG_INFO(kTarget, "DnsResolver using custom nameservers: [{}]", fmt::join(names, ", "));
  }
  return std::shared_ptr<DnsResolver>(new DnsResolver(std::move(settings), std::move(blocking), std::move(hooks)));
}

awaitable<Result<dns::DnsAAnswer>> DnsResolver::query_nameserver(ip::udp::endpoint ns, std::string host) {
  auto ex = co_await asio::this_coro::executor;
  std::string last;
  for (int k = 0; k < kAttempts; ++k) {
    if (k > 0) {
      asio::steady_timer pause(ex, hooks_.retry_step * k);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    Attempt a = co_await asio::co_spawn(async::own_strand(ex), run_attempt(ns, host, hooks_.attempt_timeout),
                                        asio::use_awaitable);
    switch (a.kind) {
      case Attempt::Answered: co_return std::move(a.answer);
      // A socket that cannot be had, or an answer that does not parse, ends
      // the query: another attempt would meet the same.
      case Attempt::Failed: co_return Error(std::move(a.text));
      case Attempt::Retry: last = std::move(a.text); break;
    }
  }
  co_return Error(fmt::format("Nameserver {} failed after {} attempts — last: {}", format_endpoint(ns), kAttempts, last));
}

awaitable<Result<std::vector<ip::tcp::endpoint>>> DnsResolver::resolve(std::string host, uint16_t port) {
  if (auto hit = cache_.probe(host)) {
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
  const ScopedTiming timing(TimedOp::DnsLookup);
  if (!settings_.nameservers.empty()) {
    for (const auto& ns : settings_.nameservers) {
      auto answer = co_await query_nameserver(ns, host);
      if (!answer) {
        LOG_DEBUG(kTarget, "Nameserver {} failed for {}: {}", format_endpoint(ns), host, answer.error());
        continue;
      }
      LOG_DEBUG(kTarget, "DNS resolved {} via {} ({} addresses, TTL {}s)", host, format_endpoint(ns),
                answer->addresses.size(), answer->ttl);
      std::vector<ip::address> addrs(answer->addresses.begin(), answer->addresses.end());
      auto eps = with_port(addrs, port);
      cache_.insert_default_ttl(host, std::move(addrs), std::chrono::seconds(answer->ttl));
      co_return sort_addresses_ipv4_first(settings_.prefer_ipv4, std::move(eps));
    }
    LOG_DEBUG(kTarget, "All custom nameservers failed for {}, falling back to system resolver", host);
  }

  LOG_DEBUG(kTarget, "DNS cache miss for {}, performing lookup", host);
  // By reference, as g++ 12 destroys a lambda passed to a coroutine twice.
  auto found = co_await spawn_blocking(blocking_, [&] { return hooks_.system_lookup(host, port); });
  if (!found) {
    LOG_WARN(kTarget, "DNS lookup failed for {}: {}", host, found.error());
    metrics().add(MetricCounter::DnsErrors);
    cache_.insert_failure(host);
    co_return std::move(found).error();
  }
  if (found->empty()) {
    metrics().add(MetricCounter::DnsErrors);
    cache_.insert_failure(host);
    co_return Error(fmt::format("No addresses found for {}", host));
  }
  auto eps = with_port(*found, port);
  cache_.insert_default_ttl(host, std::move(*found), std::nullopt);
  co_return sort_addresses_ipv4_first(settings_.prefer_ipv4, std::move(eps));
}

awaitable<void> dns_cache_cleanup_loop(std::shared_ptr<DnsResolver> resolver) {
  PeriodicTicks ticks(co_await asio::this_coro::executor, kCleanupPeriod);
  for (;;) {
    co_await ticks.next();
    resolver->cache().cleanup();  // does nothing with the cache off
  }
}

void spawn_dns_cache_cleanup(std::shared_ptr<DnsResolver> resolver, asio::any_io_executor ex) {
  asio::co_spawn(ex, dns_cache_cleanup_loop(std::move(resolver)), asio::detached);
}

}  // namespace kavlo
