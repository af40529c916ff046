#include "client/dns_proxy/dns_proxy.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client/dns_proxy/dns_tunnel.hpp"
#include "core/dns/dns_message.hpp"
#include "client/routing/nameserver_client.hpp"
#include "core/async/strand.hpp"
#include "core/endpoint_text.hpp"
#include "core/log.hpp"
#include "core/log_error.hpp"

namespace kavlo::dns_proxy {

namespace {

constexpr const char* kTarget = "kavlo::dns_proxy";
constexpr size_t kQueryBuffer = 512;
constexpr size_t kAnswerBuffer = 65535;  // an answer of any size is relayed whole
// Room for a burst of queries while the proxy is busy (a resolver asking for
// a page's names at once): the system's default holds about 200 datagrams
// whatever their size. The system may grant less.
constexpr int kListenReceiveBuffer = 1 << 20;
constexpr uint32_t kUnknownTtl = 14400;

using Clock = std::chrono::steady_clock;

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

std::shared_ptr<DnsProxy> dns_endpoint_setup(udp::endpoint listen, const session::ServerEndpoint& endpoint,
                                             const session::Credentials& credentials,
                                             std::shared_ptr<const routing::SplitTunnel> split_tunnel,
                                             std::shared_ptr<routing::DnsResolver> resolver,
                                             std::vector<udp::endpoint> nameservers, DnsTimings timings) {
  auto p = std::make_shared<DnsProxy>();
  p->listen_addr = listen;
  p->endpoint.host = endpoint.host;
  p->endpoint.port = endpoint.port;
  p->endpoint.path = dns_path_for(endpoint.path);
  p->endpoint.tls_fingerprint = endpoint.tls_fingerprint;
  p->credentials = credentials;
  p->split_tunnel = std::move(split_tunnel);
  p->resolver = std::move(resolver);
  p->nameservers = std::move(nameservers);
  p->timings = timings;
  return p;
}

asio::awaitable<Result<Bytes>> forward_dns_query(Bytes query, std::vector<udp::endpoint> nameservers,
                                                 std::string domain, DnsTimings timings) {
  if (nameservers.empty()) co_return Error("No public nameservers configured for bypass domain resolution");
  // The client's query goes out as it came; an answer of any size is relayed whole.
  const routing::NameserverQuery forward{[&] { return query; },
                                [](ByteView reply, ByteView sent) { return dns::dns_answer_matches_query(reply, sent); }};
  const routing::NameserverExchange exchange{timings.forward_timeout, timings.forward_step, kAnswerBuffer,
                                    "Failed to bind UDP socket for DNS forward", true};
  for (const auto& ns : nameservers) {
    auto r = co_await routing::ask_nameserver(ns, forward, exchange);
    if (r) co_return r;
    LOG_DEBUG(kTarget, "Nameserver {} failed: {}", endpoint_text(ns), r.error());
  }
  constexpr const char* kAllFailed = "All public nameservers failed for UDP forward";
  LOG_WARN(kTarget, "DNS proxy: UDP forward failed for bypass domain {}: {}", printable(domain), kAllFailed);
  co_return Error(kAllFailed);
}

namespace {

// Waiting is a tunnelled query whose answer is due: what its reply needs.
// Slots are reused, so their buffers are too; `gen` tells a slot's queries
// apart, so a late answer never reaches the next one.
struct Waiting {
  Bytes datagram;
  udp::endpoint client;
  uint16_t id = 0;
  uint32_t gen = 0;
  bool busy = false;
};

// Expiry is a waiting query's deadline. Every query waits equally long, so
// deadlines come in the order queries do and one timer serves them all.
struct Expiry {
  uint32_t slot;
  uint32_t gen;
  Clock::time_point at;
};

struct Delivered {
  uint32_t slot;
  uint32_t gen;
  std::optional<protocol::DnsResponse> outcome;
};

struct Outgoing {
  Bytes bytes;
  udp::endpoint to;
  bool cached;
};

constexpr int kBatch = 64;  // datagrams read, or replies sent, per system call

}  // namespace

// The listening socket and the strand every use of it runs on: the receive
// loop, each reply and the queries waiting for the tunnel, so replies never
// meet on the socket and the waiting queries need no lock. Answers arrive
// from the connection's thread through `delivered`, taken in batches.
struct DnsServer::Socket : TunnelReply::Sink, std::enable_shared_from_this<DnsServer::Socket> {
  Socket(asio::strand<asio::any_io_executor> s, Millis wait) : strand(s), socket(s), expiry_timer(s), tunnel_wait(wait) {}

  asio::strand<asio::any_io_executor> strand;
  udp::socket socket;

  // On the strand.
  std::vector<Waiting> slots;
  std::vector<uint32_t> free_slots;
  std::deque<Expiry> expiries;
  asio::steady_timer expiry_timer;
  bool timer_armed = false;
  Millis tunnel_wait;
  std::vector<Outgoing> out;  // replies gathered for one send
  std::vector<Delivered> taken;

  // From any thread.
  std::mutex mu;
  std::vector<Delivered> delivered;
  bool drain_posted = false;

  void deliver(uint32_t slot, uint32_t gen, std::optional<protocol::DnsResponse> outcome) override {
    bool post = false;
    {
      std::lock_guard g(mu);
      delivered.push_back(Delivered{slot, gen, std::move(outcome)});
      post = !std::exchange(drain_posted, true);
    }
    // One hand-off per batch of answers, not one per answer.
    if (post) asio::post(strand, [self = shared_from_this()] { self->drain(); });
  }

  Waiting* live(uint32_t slot, uint32_t gen) {
    if (slot >= slots.size() || !slots[slot].busy || slots[slot].gen != gen) return nullptr;
    return &slots[slot];
  }

  void release(uint32_t slot) {
    slots[slot].busy = false;
    ++slots[slot].gen;
    free_slots.push_back(slot);
  }

  // wait_for_tunnel registers the query and returns its reply end.
  TunnelReply wait_for_tunnel(ByteView datagram, uint16_t id, const udp::endpoint& client, uint32_t& slot_out) {
    uint32_t slot;
    if (!free_slots.empty()) {
      slot = free_slots.back();
      free_slots.pop_back();
    } else {
      slot = static_cast<uint32_t>(slots.size());
      slots.emplace_back();
    }
    Waiting& w = slots[slot];
    w.datagram.assign(datagram.begin(), datagram.end());
    w.client = client;
    w.id = id;
    w.busy = true;
    slot_out = slot;
    return TunnelReply(shared_from_this(), slot, w.gen);
  }

  // start_wait begins the query's wait once its request is queued.
  void start_wait(uint32_t slot) {
    expiries.push_back(Expiry{slot, slots[slot].gen, Clock::now() + tunnel_wait});
    arm_expiry();
  }

  void queue(Bytes bytes, const udp::endpoint& to, bool cached) { out.push_back(Outgoing{std::move(bytes), to, cached}); }

  void answer(uint32_t slot, const std::optional<protocol::DnsResponse>& outcome) {
    Waiting& w = slots[slot];
    // No answer in time, a failure, or a server that could not resolve the name.
    if (outcome && outcome->success) {
      queue(dns::build_dns_a_answer(w.datagram, w.id, *outcome), w.client, false);
    } else {
      queue(dns::build_dns_error_reply(w.datagram, w.id, dns::kRcodeServFail), w.client, false);
    }
    release(slot);
  }

  void drain() {
    {
      std::lock_guard g(mu);
      taken.swap(delivered);
      drain_posted = false;
    }
    for (auto& d : taken)
      if (live(d.slot, d.gen)) answer(d.slot, d.outcome);
    taken.clear();
    // Answered queries leave the front of the deadlines at once.
    while (!expiries.empty() && !live(expiries.front().slot, expiries.front().gen)) expiries.pop_front();
    flush();
  }

  void arm_expiry() {
    if (timer_armed || expiries.empty()) return;
    timer_armed = true;
    expiry_timer.expires_at(expiries.front().at);
    expiry_timer.async_wait(asio::bind_executor(strand, [self = shared_from_this()](boost::system::error_code ec) {
      self->timer_armed = false;
      if (!ec) self->expire();
    }));
  }

  void expire() {
    const auto now = Clock::now();
    while (!expiries.empty()) {
      const Expiry e = expiries.front();
      if (live(e.slot, e.gen)) {
        if (e.at > now) break;
        answer(e.slot, std::nullopt);
      }
      expiries.pop_front();
    }
    flush();
    arm_expiry();
  }

  void flush();
};

namespace {

asio::awaitable<boost::system::error_code> send_datagram(std::shared_ptr<DnsServer::Socket> s, Bytes bytes,
                                                         udp::endpoint to) {
  auto [ec, n] = co_await s->socket.async_send_to(asio::buffer(bytes), to, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

void log_send_error(const Outgoing& o, const boost::system::error_code& ec) {
  LOG_DEBUG(kTarget, "DNS proxy: failed to send {}response to {}: {}", o.cached ? "cached " : "", endpoint_text(o.to),
            Error::from_code(ec).message());
}

}  // namespace

// flush sends the gathered replies, many per system call; what the socket
// cannot take at once is sent when it has room.
void DnsServer::Socket::flush() {
  std::array<mmsghdr, kBatch> msgs;
  std::array<iovec, kBatch> iov;
  size_t i = 0;
  while (i < out.size()) {
    const size_t n = std::min<size_t>(kBatch, out.size() - i);
    for (size_t k = 0; k < n; ++k) {
      Outgoing& o = out[i + k];
      iov[k] = iovec{o.bytes.data(), o.bytes.size()};
      msgs[k] = mmsghdr{};
      msgs[k].msg_hdr.msg_name = o.to.data();
      msgs[k].msg_hdr.msg_namelen = static_cast<socklen_t>(o.to.size());
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(n), 0);
    if (sent > 0) {
      i += static_cast<size_t>(sent);
      continue;
    }
    const boost::system::error_code ec(errno, boost::system::system_category());
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      for (; i < out.size(); ++i) {
        auto to = out[i].to;
        asio::co_spawn(strand, send_datagram(shared_from_this(), std::move(out[i].bytes), to),
                       [o = Outgoing{{}, to, out[i].cached}](std::exception_ptr, boost::system::error_code e) {
                         if (e) log_send_error(o, e);
                       });
      }
      break;
    }
    if (ec == asio::error::interrupted) continue;
    log_send_error(out[i], ec);  // this one failed; the rest are tried
    ++i;
  }
  out.clear();
}

namespace {

// send_reply sends on the socket from its strand, where every query task runs.
asio::awaitable<boost::system::error_code> send_reply(const std::shared_ptr<DnsServer::Socket>& s, Bytes bytes,
                                                      udp::endpoint to) {
  boost::system::error_code ec;
  s->socket.send_to(asio::buffer(bytes), to, 0, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  auto [wait_ec, n] = co_await s->socket.async_send_to(asio::buffer(bytes), to, asio::as_tuple(asio::use_awaitable));
  co_return wait_ec;
}

// ask_tunnel hands the lookup to the connection; the answer, or SERVFAIL at
// the wait's end, is sent from the socket's strand. A full set of places
// gives SERVFAIL at once (returned); a gone connection loop, no reply at all.
std::optional<Bytes> ask_tunnel(const std::shared_ptr<DnsProxy>& proxy, const std::shared_ptr<DnsServer::Socket>& sock,
                                ByteView datagram,
                                const dns::ParsedDnsQuery& q, const udp::endpoint& client,
                                const async::Sender<DnsTunnelRequest>& requests, uint64_t query_id) {
  auto place = take_tunnel_place(proxy);
  if (!place) return dns::build_dns_error_reply(datagram, q.id, dns::kRcodeServFail);
  uint32_t slot = 0;
  TunnelReply reply = sock->wait_for_tunnel(datagram, q.id, client, slot);
  if (!requests.try_send(DnsTunnelRequest{q.domain, query_id, q.query_type, client, q.id, std::move(reply),
                                          std::move(*place)})) {
    sock->release(slot);  // its reply's failure finds the slot free: nothing is sent
    return std::nullopt;
  }
  sock->start_wait(slot);
  return std::nullopt;
}

// cached_answer answers a tunnelled name from the cache: its IPv4
// addresses, with the time it has left (14400 s when that is unknown).
std::optional<Bytes> cached_answer(DnsProxy& proxy, ByteView datagram, const dns::ParsedDnsQuery& q) {
  auto hit = proxy.resolver->cache().lookup(q.domain);
  if (!hit) return std::nullopt;
  LOG_DEBUG(kTarget, "DNS proxy: cache hit for {}, skipping tunnel", printable(q.domain));
  protocol::DnsResponse cached;
  cached.success = true;
  for (const auto& a : *hit)
    if (a.is_v4()) cached.ipv4_addrs.push_back(protocol::Ipv4Addr{a.to_v4().to_bytes()});
  cached.ttl = proxy.resolver->cache().remaining_ttl(q.domain).value_or(kUnknownTtl);
  return dns::build_dns_a_answer(datagram, q.id, cached);
}

// Triage: what the receive loop can settle without waiting, and what needs a
// task of its own (a forward, or a lookup for the decision).
struct Triage {
  enum Kind { Drop, Reply, CachedReply, Tunnel, Task } kind = Drop;
  Bytes reply;
  dns::ParsedDnsQuery query;
  std::optional<routing::RouteDecision> decision;
};

Triage triage(DnsProxy& proxy, ByteView datagram, const udp::endpoint& client) {
  Triage t;
  // A response is never answered: two servers pointed at each other would loop.
  if (datagram.size() >= 3 && (datagram[2] & 0x80) != 0) {
    LOG_DEBUG(kTarget, "DNS proxy: ignoring a response from {}", endpoint_text(client));
    return t;
  }
  auto parsed = dns::parse_dns_query(datagram);
  if (!parsed) {
    LOG_WARN(kTarget, "DNS proxy: failed to parse query from {}: {}", endpoint_text(client), parsed.error().message());
    return t;
  }
  t.query = std::move(*parsed);
  const dns::ParsedDnsQuery& q = t.query;
  LOG_DEBUG(kTarget, "DNS query from {}: {} (type={})", endpoint_text(client), printable(q.domain), q.query_type);
  t.decision = proxy.split_tunnel->route_for_domain_at_once(q.domain);
  t.kind = Triage::Task;
  if (t.decision == routing::RouteDecision::Block) {
    LOG_DEBUG(kTarget, "DNS proxy: blocking {} (ad/tracker)", printable(q.domain));
    t.reply = dns::build_dns_error_reply(datagram, q.id, dns::kRcodeNxDomain);
    t.kind = Triage::Reply;
  } else if (t.decision == routing::RouteDecision::Tunnel) {
    if (auto a = cached_answer(proxy, datagram, q)) {
      t.reply = std::move(*a);
      t.kind = Triage::CachedReply;
    } else {
      t.kind = Triage::Tunnel;
    }
  }
  return t;
}

// handle_dns_query finishes a query the receive loop could not settle.
asio::awaitable<void> handle_dns_query(Bytes datagram, dns::ParsedDnsQuery q, std::optional<routing::RouteDecision> known,
                                       std::shared_ptr<DnsProxy> proxy, udp::endpoint client,
                                       std::shared_ptr<DnsServer::Socket> sock,
                                       async::Sender<DnsTunnelRequest> requests, uint64_t query_id) {
  routing::RouteDecision decision;
  if (known) {
    decision = *known;
  } else {
    decision = co_await proxy->split_tunnel->route_for_domain(q.domain);
  }
  Bytes reply;
  switch (decision) {
    case routing::RouteDecision::Block:
      LOG_DEBUG(kTarget, "DNS proxy: blocking {} (ad/tracker)", printable(q.domain));
      reply = dns::build_dns_error_reply(datagram, q.id, dns::kRcodeNxDomain);
      break;
    case routing::RouteDecision::Bypass: {
      LOG_DEBUG(kTarget, "DNS proxy: resolving {} locally (bypass)", printable(q.domain));
      CountGuard place(proxy->forwards, kMaxBypassForwards);
      if (!place.held()) {
        reply = dns::build_dns_error_reply(datagram, q.id, dns::kRcodeServFail);
        break;
      }
      auto answer = co_await forward_dns_query(datagram, proxy->nameservers, q.domain, proxy->timings);
      if (!answer) {
        LOG_WARN(kTarget, "DNS proxy: local resolution failed for {}: {}", printable(q.domain), answer.error());
        log_causes(kTarget, answer.error());
        reply = dns::build_dns_error_reply(datagram, q.id, dns::kRcodeServFail);
        break;
      }
      reply = std::move(*answer);
      reply[0] = static_cast<uint8_t>(q.id >> 8);
      reply[1] = static_cast<uint8_t>(q.id);
      // A usable A answer is remembered for the front-ends too; any other is only relayed.
      if (auto a = dns::parse_dns_a_response(reply, q.id)) {
        std::vector<asio::ip::address> addrs(a->addresses.begin(), a->addresses.end());
        proxy->resolver->cache().insert(q.domain, std::move(addrs), std::chrono::seconds(a->ttl));
      }
      break;
    }
    case routing::RouteDecision::Tunnel: {
      // Known after a lookup only: the cache is asked now.
      if (auto a = cached_answer(*proxy, datagram, q)) {
        auto ec = co_await send_reply(sock, std::move(*a), client);
        if (ec)
          LOG_DEBUG(kTarget, "DNS proxy: failed to send cached response to {}: {}", endpoint_text(client),
                    Error::from_code(ec).message());
        co_return;
      }
      auto at_once = ask_tunnel(proxy, sock, datagram, q, client, requests, query_id);
      if (!at_once) co_return;  // the answer is sent when it comes
      reply = std::move(*at_once);
      break;
    }
  }
  auto ec = co_await send_reply(sock, std::move(reply), client);
  if (ec)
    LOG_DEBUG(kTarget, "DNS proxy: failed to send response to {}: {}", endpoint_text(client),
              Error::from_code(ec).message());
}

// Batch is the receive loop's buffers for one system call's datagrams.
struct Batch {
  std::array<std::array<uint8_t, kQueryBuffer>, kBatch> bufs;
  std::array<sockaddr_storage, kBatch> from;
  std::array<iovec, kBatch> iov;
  std::array<mmsghdr, kBatch> msgs;

  void reset() {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = iovec{bufs[i].data(), bufs[i].size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

// receive_loop runs on the socket's strand. It waits until datagrams are
// there and then reads them in batches without waiting; what needs no
// waiting (blocked names, cache hits, bad datagrams) is settled right here,
// a tunnelled name is handed to the connection with its wait begun, and
// everything else gets a task of its own, so nothing slow holds up the next
// datagram. The replies settled here leave together after each batch.
asio::awaitable<Error> receive_loop(std::shared_ptr<DnsProxy> proxy, std::shared_ptr<DnsServer::Socket> sock,
                                    async::Sender<DnsTunnelRequest> requests) {
  auto batch = std::make_unique<Batch>();
  bool wait = true;
  for (;;) {
    if (wait) {
      auto [wait_ec] = co_await sock->socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wait_ec) co_return Error::from_code(wait_ec);
    } else {
      // A full batch: more may be waiting. Let the answers and tasks run first.
      co_await asio::post(sock->strand, asio::use_awaitable);
    }
    batch->reset();
    const int got = ::recvmmsg(sock->socket.native_handle(), batch->msgs.data(), kBatch, 0, nullptr);
    if (got < 0) {
      const boost::system::error_code ec(errno, boost::system::system_category());
      wait = ec == asio::error::would_block || ec == asio::error::try_again;
      if (wait || ec == asio::error::interrupted) continue;
      if (ec == asio::error::connection_refused) continue;  // an earlier reply's port was closed
      co_return Error::from_code(ec);
    }
    wait = got < kBatch;
    for (int i = 0; i < got; ++i) {
      udp::endpoint client;
      std::memcpy(client.data(), &batch->from[i], batch->msgs[i].msg_hdr.msg_namelen);
      client.resize(batch->msgs[i].msg_hdr.msg_namelen);
      // Every datagram draws a number, whatever becomes of it.
      const uint64_t query_id = proxy->next_query_id.fetch_add(1);
      const ByteView datagram(batch->bufs[i].data(), batch->msgs[i].msg_len);
      Triage t = triage(*proxy, datagram, client);
      switch (t.kind) {
        case Triage::Drop:
          break;
        case Triage::Reply:
        case Triage::CachedReply:
          sock->queue(std::move(t.reply), client, t.kind == Triage::CachedReply);
          break;
        case Triage::Tunnel:
          if (auto at_once = ask_tunnel(proxy, sock, datagram, t.query, client, requests, query_id))
            sock->queue(std::move(*at_once), client, false);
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
    sock->flush();
  }
}

}  // namespace

DnsServer::DnsServer(std::shared_ptr<DnsProxy> proxy, asio::strand<asio::any_io_executor> strand)
    : proxy_(std::move(proxy)) {
  socket_ = std::make_shared<Socket>(strand, proxy_->timings.tunnel_wait);
}

Result<std::shared_ptr<DnsServer>> DnsServer::bind(std::shared_ptr<DnsProxy> proxy, asio::any_io_executor ex) {
  const auto listen = proxy->listen_addr;
  std::shared_ptr<DnsServer> s(new DnsServer(std::move(proxy), asio::make_strand(ex)));
  boost::system::error_code ec;
  s->socket_->socket.open(listen.protocol(), ec);
  if (!ec) s->socket_->socket.bind(listen, ec);
  if (!ec) s->socket_->socket.non_blocking(true, ec);
  if (ec) return Error::from_code(ec).context(fmt::format("Failed to bind DNS proxy to {}", endpoint_text(listen)));
  boost::system::error_code ignored;  // a smaller buffer only drops sooner
  s->socket_->socket.set_option(asio::socket_base::receive_buffer_size(kListenReceiveBuffer), ignored);
  return s;
}

udp::endpoint DnsServer::local_endpoint() const {
  boost::system::error_code ec;
  return socket_->socket.local_endpoint(ec);
}

asio::awaitable<Error> DnsServer::run(std::optional<asio::any_io_executor> connection,
                                      std::optional<asio::any_io_executor> transport) {
  auto workers = co_await asio::this_coro::executor;
  LOG_INFO(kTarget, "DNS proxy listening on {}", endpoint_text(proxy_->listen_addr));
  auto [tx, rx] = async::unbounded_channel<DnsTunnelRequest>();
  asio::co_spawn(connection ? *connection : asio::make_strand(workers),
                 dns_reconnect_loop(proxy_, std::move(rx), std::move(transport)), asio::detached);
  co_return co_await asio::co_spawn(socket_->strand, receive_loop(proxy_, socket_, std::move(tx)),
                                    asio::use_awaitable);
}

asio::awaitable<void> run_dns_proxy_task(std::shared_ptr<DnsProxy> proxy, DnsLoops loops) {
  auto server = DnsServer::bind(std::move(proxy), loops.socket);
  if (!server) {
    LOG_ERROR("kavlo", "DNS proxy fatal error: {}", server.error());
    log_causes("kavlo", server.error());
    co_return;
  }
  Error end = co_await asio::co_spawn(loops.socket, (*server)->run(loops.connection, loops.transport),
                                      asio::use_awaitable);
  LOG_ERROR("kavlo", "DNS proxy fatal error: {}", end);
  log_causes("kavlo", end);
}

}  // namespace kavlo::dns_proxy
