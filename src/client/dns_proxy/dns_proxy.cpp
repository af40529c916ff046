#include "client/dns_proxy/dns_proxy.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client/dns_proxy/dns_tunnel.hpp"
#include "client/dns_proxy/timed_wait.hpp"
#include "client/routing/dns_message.hpp"
#include "core/async/strand.hpp"
#include "core/log.hpp"

namespace kavlo::dns_proxy {

namespace {

constexpr const char* kTarget = "kavlo::dns_proxy";
constexpr size_t kQueryBuffer = 512;
constexpr size_t kAnswerBuffer = 65535;  // an answer of any size is relayed whole
constexpr int kForwardAttempts = 3;
constexpr uint32_t kUnknownTtl = 14400;

using Clock = std::chrono::steady_clock;

std::string whole_seconds(Millis d) { return std::to_string(d.count() / 1000); }

// CountGuard holds one place of a bound; it gives the place back when dropped.
class CountGuard {
 public:
  CountGuard(std::atomic<size_t>& n, size_t bound) : n_(n) { held_ = n_.fetch_add(1) < bound; }
  ~CountGuard() { n_.fetch_sub(1); }
  bool held() const { return held_; }

 private:
  std::atomic<size_t>& n_;
  bool held_;
};

// What one forwarding attempt ended with.
struct Attempt {
  enum Kind { Answered, Failed, Retry } kind;
  Bytes answer;
  std::string text;
};

struct AttemptState {
  explicit AttemptState(asio::any_io_executor ex) : socket(ex) {}
  udp::socket socket;
  bool timed_out = false;
};

// forward_attempt sends the query from a new socket and waits for the
// nameserver's answer to it; datagrams from elsewhere or for another query
// are dropped and the wait goes on. It runs on a strand of its own, which the
// deadline's handler shares.
asio::awaitable<Attempt> forward_attempt(Bytes query, udp::endpoint ns, Millis timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<AttemptState>(ex);
  boost::system::error_code ec;
  // Bound to the nameserver's family, so an IPv6 nameserver can be reached.
  st->socket.open(ns.protocol(), ec);
  if (!ec) st->socket.bind(udp::endpoint(ns.protocol(), 0), ec);
  if (ec) co_return Attempt{Attempt::Failed, {}, "Failed to bind UDP socket for DNS forward"};
  auto [send_ec, sent] = co_await st->socket.async_send_to(asio::buffer(query), ns, asio::as_tuple(asio::use_awaitable));
  if (send_ec) co_return Attempt{Attempt::Retry, {}, fmt::format("send failed: {}", Error::from_code(send_ec).message())};

  asio::steady_timer deadline(ex, timeout);
  deadline.async_wait([st](boost::system::error_code e) {
    if (e) return;
    st->timed_out = true;
    st->socket.cancel();
  });
  const std::string timeout_text = fmt::format("timeout ({}s)", whole_seconds(timeout));
  auto buf = std::make_unique<std::array<uint8_t, kAnswerBuffer>>();
  for (;;) {
    if (st->timed_out) co_return Attempt{Attempt::Retry, {}, timeout_text};
    udp::endpoint from;
    auto [recv_ec, n] = co_await st->socket.async_receive_from(asio::buffer(*buf), from, asio::as_tuple(asio::use_awaitable));
    if (recv_ec) {
      deadline.cancel();
      if (st->timed_out || recv_ec == asio::error::operation_aborted) co_return Attempt{Attempt::Retry, {}, timeout_text};
      co_return Attempt{Attempt::Retry, {}, fmt::format("recv error: {}", Error::from_code(recv_ec).message())};
    }
    const ByteView reply(buf->data(), n);
    if (from != ns || !dns_answer_matches_query(reply, query)) continue;
    deadline.cancel();
    co_return Attempt{Attempt::Answered, Bytes(reply.begin(), reply.end()), {}};
  }
}

asio::awaitable<Result<Bytes>> ask_nameserver(const Bytes& query, udp::endpoint ns, const DnsTimings& t) {
  auto ex = co_await asio::this_coro::executor;
  std::string last = "unknown";
  for (int k = 0; k < kForwardAttempts; ++k) {
    if (k > 0) {
      asio::steady_timer pause(ex, t.forward_step * k);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    Attempt a = co_await asio::co_spawn(async::own_strand(ex), forward_attempt(query, ns, t.forward_timeout),
                                        asio::use_awaitable);
    if (a.kind == Attempt::Answered) co_return std::move(a.answer);
    if (a.kind == Attempt::Failed) co_return Error(std::move(a.text));
    last = std::move(a.text);
  }
  co_return Error(fmt::format("Nameserver {} failed after {} attempts — last: {}", format_endpoint(ns), kForwardAttempts,
                              last));
}

}  // namespace

std::string printable(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '\\') {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<TunnelPlace> take_tunnel_place(const std::shared_ptr<DnsProxy>& proxy) {
  std::shared_ptr<std::atomic<size_t>> count(proxy, &proxy->tunnel_waiting);
  if (count->fetch_add(1) >= kMaxTunnelWaiting) {
    count->fetch_sub(1);
    return std::nullopt;
  }
  return TunnelPlace(std::move(count));
}

std::string dns_path_for(std::string_view server_path) {
  std::string_view rest = server_path;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.ends_with("/mux") || rest.ends_with("/tun")) rest.remove_suffix(4);
  return fmt::format("{}/dns", rest);
}

std::shared_ptr<DnsProxy> dns_endpoint_setup(udp::endpoint listen, std::string server_host, uint16_t server_port,
                                             std::string_view server_path, TlsFingerprint fingerprint,
                                             std::shared_ptr<const crypto::IdentityKeyPair> identity_key,
                                             std::shared_ptr<const crypto::X3DHPublicBundle> prekey_bundle,
                                             std::shared_ptr<const SplitTunnel> split_tunnel,
                                             std::shared_ptr<DnsResolver> resolver,
                                             std::vector<udp::endpoint> nameservers, DnsTimings timings) {
  auto p = std::make_shared<DnsProxy>();
  p->listen_addr = listen;
  p->server_host = std::move(server_host);
  p->server_port = server_port;
  p->dns_path = dns_path_for(server_path);
  p->tls_fingerprint = fingerprint;
  p->identity_key = std::move(identity_key);
  p->prekey_bundle = std::move(prekey_bundle);
  p->split_tunnel = std::move(split_tunnel);
  p->resolver = std::move(resolver);
  p->nameservers = std::move(nameservers);
  p->timings = timings;
  return p;
}

asio::awaitable<Result<Bytes>> forward_dns_query(Bytes query, std::vector<udp::endpoint> nameservers,
                                                 std::string domain, DnsTimings timings) {
  if (nameservers.empty()) co_return Error("No public nameservers configured for bypass domain resolution");
  for (const auto& ns : nameservers) {
    auto r = co_await ask_nameserver(query, ns, timings);
    if (r) co_return r;
    LOG_DEBUG(kTarget, "Nameserver {} failed: {}", format_endpoint(ns), r.error());
  }
  constexpr const char* kAllFailed = "All public nameservers failed for UDP forward";
  LOG_WARN(kTarget, "DNS proxy: UDP forward failed for bypass domain {}: {}", printable(domain), kAllFailed);
  co_return Error(kAllFailed);
}

// The listening socket and the strand every use of it runs on: the receive
// loop and each reply, so replies from many tasks never meet on the socket.
struct DnsServer::Socket {
  explicit Socket(asio::strand<asio::any_io_executor> s) : strand(s), socket(s) {}
  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;
};

namespace {

// send_reply sends on the socket, from its strand where every query task
// runs: at once when the socket takes it, else when it has room.
asio::awaitable<boost::system::error_code> send_reply(const std::shared_ptr<DnsServer::Socket>& s, Bytes bytes,
                                                      udp::endpoint to) {
  boost::system::error_code ec;
  s->socket.send_to(asio::buffer(bytes), to, 0, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  auto [wait_ec, n] = co_await s->socket.async_send_to(asio::buffer(bytes), to, asio::as_tuple(asio::use_awaitable));
  co_return wait_ec;
}

asio::awaitable<boost::system::error_code> send_datagram(std::shared_ptr<DnsServer::Socket> s, Bytes bytes,
                                                         udp::endpoint to) {
  auto [ec, n] = co_await s->socket.async_send_to(asio::buffer(bytes), to, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// answer_through_tunnel hands the lookup to the connection and waits for its
// answer; nullopt when the connection loop is gone (no reply at all).
asio::awaitable<std::optional<Bytes>> answer_through_tunnel(const std::shared_ptr<DnsProxy>& proxy,
                                                            const Bytes& datagram, const ParsedDnsQuery& q,
                                                            udp::endpoint client,
                                                            const async::Sender<DnsTunnelRequest>& requests,
                                                            uint64_t query_id) {
  auto place = take_tunnel_place(proxy);
  if (!place) co_return build_dns_error_reply(datagram, q.id, kRcodeServFail);
  auto [reply_tx, reply_rx] = async::oneshot<std::optional<protocol::DnsResponse>>();
  DnsTunnelRequest req{q.domain, query_id, q.query_type, client, q.id, std::move(reply_tx), std::move(*place)};
  if (!requests.try_send(std::move(req))) co_return std::nullopt;
  const auto deadline = Clock::now() + proxy->timings.tunnel_wait;
  std::optional<std::optional<protocol::DnsResponse>> got = co_await run_until(reply_rx.wait(), deadline);
  // No answer in time, a failure, or a server that could not resolve the name.
  if (!got || !*got || !(*got)->success) co_return build_dns_error_reply(datagram, q.id, kRcodeServFail);
  co_return build_dns_a_answer(datagram, q.id, **got);
}

// cached_answer answers a tunnelled name from the cache: its IPv4
// addresses, with the time it has left (14400 s when that is unknown).
std::optional<Bytes> cached_answer(DnsProxy& proxy, ByteView datagram, const ParsedDnsQuery& q) {
  auto hit = proxy.resolver->cache().lookup(q.domain);
  if (!hit) return std::nullopt;
  LOG_DEBUG(kTarget, "DNS proxy: cache hit for {}, skipping tunnel", printable(q.domain));
  protocol::DnsResponse cached;
  cached.success = true;
  for (const auto& a : *hit)
    if (a.is_v4()) cached.ipv4_addrs.push_back(protocol::Ipv4Addr{a.to_v4().to_bytes()});
  cached.ttl = proxy.resolver->cache().remaining_ttl(q.domain).value_or(kUnknownTtl);
  return build_dns_a_answer(datagram, q.id, cached);
}

// Triage: what the receive loop can settle without waiting, and what needs a
// task of its own (a forward, the tunnel, or a lookup for the decision).
struct Triage {
  enum Kind { Drop, Reply, CachedReply, Task } kind = Drop;
  Bytes reply;
  ParsedDnsQuery query;
  std::optional<RouteDecision> decision;
};

Triage triage(DnsProxy& proxy, ByteView datagram, const udp::endpoint& client) {
  Triage t;
  // A response is never answered: two servers pointed at each other would loop.
  if (datagram.size() >= 3 && (datagram[2] & 0x80) != 0) {
    LOG_DEBUG(kTarget, "DNS proxy: ignoring a response from {}", format_endpoint(client));
    return t;
  }
  auto parsed = parse_dns_query(datagram);
  if (!parsed) {
    LOG_WARN(kTarget, "DNS proxy: failed to parse query from {}: {}", format_endpoint(client), parsed.error().message());
    return t;
  }
  t.query = std::move(*parsed);
  const ParsedDnsQuery& q = t.query;
  LOG_DEBUG(kTarget, "DNS query from {}: {} (type={})", format_endpoint(client), printable(q.domain), q.query_type);
  t.decision = proxy.split_tunnel->route_for_domain_at_once(q.domain);
  t.kind = Triage::Task;
  if (t.decision == RouteDecision::Block) {
    LOG_DEBUG(kTarget, "DNS proxy: blocking {} (ad/tracker)", printable(q.domain));
    t.reply = build_dns_error_reply(datagram, q.id, kRcodeNxDomain);
    t.kind = Triage::Reply;
  } else if (t.decision == RouteDecision::Tunnel) {
    if (auto a = cached_answer(proxy, datagram, q)) {
      t.reply = std::move(*a);
      t.kind = Triage::CachedReply;
    }
  }
  return t;
}

// handle_dns_query finishes a query the receive loop could not settle.
asio::awaitable<void> handle_dns_query(Bytes datagram, ParsedDnsQuery q, std::optional<RouteDecision> known,
                                       std::shared_ptr<DnsProxy> proxy, udp::endpoint client,
                                       std::shared_ptr<DnsServer::Socket> sock,
                                       async::Sender<DnsTunnelRequest> requests, uint64_t query_id) {
  RouteDecision decision;
  if (known) {
    decision = *known;
  } else {
    decision = co_await proxy->split_tunnel->route_for_domain(q.domain);
  }
  Bytes reply;
  switch (decision) {
    case RouteDecision::Block:
      LOG_DEBUG(kTarget, "DNS proxy: blocking {} (ad/tracker)", printable(q.domain));
      reply = build_dns_error_reply(datagram, q.id, kRcodeNxDomain);
      break;
    case RouteDecision::Bypass: {
      LOG_DEBUG(kTarget, "DNS proxy: resolving {} locally (bypass)", printable(q.domain));
      CountGuard place(proxy->forwards, kMaxBypassForwards);
      if (!place.held()) {
        reply = build_dns_error_reply(datagram, q.id, kRcodeServFail);
        break;
      }
      auto answer = co_await forward_dns_query(datagram, proxy->nameservers, q.domain, proxy->timings);
      if (!answer) {
        LOG_WARN(kTarget, "DNS proxy: local resolution failed for {}: {}", printable(q.domain), answer.error());
        reply = build_dns_error_reply(datagram, q.id, kRcodeServFail);
        break;
      }
      reply = std::move(*answer);
      reply[0] = static_cast<uint8_t>(q.id >> 8);
      reply[1] = static_cast<uint8_t>(q.id);
      // A usable A answer is remembered for the front-ends too; any other is only relayed.
      if (auto a = parse_dns_a_response(reply, q.id)) {
        std::vector<asio::ip::address> addrs(a->addresses.begin(), a->addresses.end());
        proxy->resolver->cache().insert(q.domain, std::move(addrs), std::chrono::seconds(a->ttl));
      }
      break;
    }
    case RouteDecision::Tunnel: {
      // Known at once, the cache was already asked; after a lookup, ask it now.
      if (!known) {
        if (auto a = cached_answer(*proxy, datagram, q)) {
          auto ec = co_await send_reply(sock, std::move(*a), client);
          if (ec)
            LOG_DEBUG(kTarget, "DNS proxy: failed to send cached response to {}: {}", format_endpoint(client),
                      Error::from_code(ec).message());
          co_return;
        }
      }
      auto answer = co_await answer_through_tunnel(proxy, datagram, q, client, requests, query_id);
      if (!answer) co_return;
      reply = std::move(*answer);
      break;
    }
  }
  auto ec = co_await send_reply(sock, std::move(reply), client);
  if (ec)
    LOG_DEBUG(kTarget, "DNS proxy: failed to send response to {}: {}", format_endpoint(client),
              Error::from_code(ec).message());
}

// settle_at_once sends what triage settled; a send the socket cannot take
// at once is left to a task. It runs on the socket's strand.
void settle_at_once(const std::shared_ptr<DnsServer::Socket>& sock, Triage& t, const udp::endpoint& client) {
  boost::system::error_code ec;
  sock->socket.send_to(asio::buffer(t.reply), client, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    asio::co_spawn(sock->strand, send_datagram(sock, std::move(t.reply), client), asio::detached);
    return;
  }
  if (ec)
    LOG_DEBUG(kTarget, "DNS proxy: failed to send {}response to {}: {}", t.kind == Triage::CachedReply ? "cached " : "",
              format_endpoint(client), Error::from_code(ec).message());
}

// receive_loop runs on the socket's strand. It waits until datagrams are
// there and then reads them without waiting; what needs no waiting (blocked
// names, cache hits, bad datagrams) is settled right here, everything else
// gets a task of its own, so nothing slow holds up the next datagram.
asio::awaitable<Error> receive_loop(std::shared_ptr<DnsProxy> proxy, std::shared_ptr<DnsServer::Socket> sock,
                                    async::Sender<DnsTunnelRequest> requests) {
  constexpr int kBatch = 64;  // then let the replies' tasks run
  std::array<uint8_t, kQueryBuffer> buf;
  for (;;) {
    auto [wait_ec] = co_await sock->socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return Error::from_code(wait_ec);
    for (int i = 0; i < kBatch; ++i) {
      udp::endpoint client;
      boost::system::error_code ec;
      const size_t n = sock->socket.receive_from(asio::buffer(buf), client, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::connection_refused) continue;  // an earlier reply's port was closed
      if (ec) co_return Error::from_code(ec);
      // Every datagram draws a number, whatever becomes of it.
      const uint64_t query_id = proxy->next_query_id.fetch_add(1);
      const ByteView datagram(buf.data(), n);
      Triage t = triage(*proxy, datagram, client);
      switch (t.kind) {
        case Triage::Drop:
          break;
        case Triage::Reply:
        case Triage::CachedReply:
          settle_at_once(sock, t, client);
          break;
        case Triage::Task:
          // On the socket's strand too: the task waits without holding it,
          // and its reply needs no hop to reach the socket.
          asio::co_spawn(sock->strand,
                         handle_dns_query(Bytes(datagram.begin(), datagram.end()), std::move(t.query), t.decision,
                                          proxy, client, sock, requests, query_id),
                         asio::detached);
          break;
      }
    }
  }
}

}  // namespace

DnsServer::DnsServer(std::shared_ptr<DnsProxy> proxy, asio::strand<asio::any_io_executor> strand)
    : proxy_(std::move(proxy)), socket_(std::make_shared<Socket>(strand)) {}

Result<std::shared_ptr<DnsServer>> DnsServer::bind(std::shared_ptr<DnsProxy> proxy, asio::any_io_executor ex) {
  const auto listen = proxy->listen_addr;
  std::shared_ptr<DnsServer> s(new DnsServer(std::move(proxy), asio::make_strand(ex)));
  boost::system::error_code ec;
  s->socket_->socket.open(listen.protocol(), ec);
  if (!ec) s->socket_->socket.bind(listen, ec);
  if (!ec) s->socket_->socket.non_blocking(true, ec);
  if (ec) return Error::from_code(ec).context(fmt::format("Failed to bind DNS proxy to {}", format_endpoint(listen)));
  return s;
}

udp::endpoint DnsServer::local_endpoint() const {
  boost::system::error_code ec;
  return socket_->socket.local_endpoint(ec);
}

asio::awaitable<Error> DnsServer::run() {
  auto workers = co_await asio::this_coro::executor;
  LOG_INFO(kTarget, "DNS proxy listening on {}", format_endpoint(proxy_->listen_addr));
  auto [tx, rx] = async::unbounded_channel<DnsTunnelRequest>();
  asio::co_spawn(asio::make_strand(workers), dns_reconnect_loop(proxy_, std::move(rx)), asio::detached);
  co_return co_await asio::co_spawn(socket_->strand, receive_loop(proxy_, socket_, std::move(tx)),
                                    asio::use_awaitable);
}

namespace {

// DnsThread is the event loop the DNS proxy runs on: a query's hops between
// the socket, its task and the connection stay on one thread instead of
// waking the runtime's idle ones for each. It lives until the process ends.
asio::any_io_executor dns_thread_executor() {
  static asio::io_context* ctx = [] {
    auto* c = new asio::io_context(1);
    std::thread([c] {
      auto guard = asio::make_work_guard(*c);
      c->run();
    }).detach();
    return c;
  }();
  return ctx->get_executor();
}

}  // namespace

asio::awaitable<void> run_dns_proxy_task(std::shared_ptr<DnsProxy> proxy) {
  auto ex = dns_thread_executor();
  auto server = DnsServer::bind(std::move(proxy), ex);
  if (!server) {
    LOG_ERROR("kavlo", "DNS proxy fatal error: {}", server.error());
    co_return;
  }
  Error end = co_await asio::co_spawn(ex, (*server)->run(), asio::use_awaitable);
  LOG_ERROR("kavlo", "DNS proxy fatal error: {}", end);
}

}  // namespace kavlo::dns_proxy
