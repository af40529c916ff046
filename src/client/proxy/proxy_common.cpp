#include "client/proxy/proxy_common.hpp"

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/mem.h>

#include "client/proxy/stream_io.hpp"
#include "client/proxy/tunnel_access.hpp"
#include "client/net/socket_io.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/run_until.hpp"
#include "core/async/spawn_blocking.hpp"
#include "core/async/strand.hpp"
#include "core/endpoint_text.hpp"
#include "core/log.hpp"
#include "core/log_error.hpp"
#include "core/parse_int.hpp"

namespace kavlo::proxy {
namespace {

constexpr const char* kCommon = "kavlo::proxy_common";
constexpr const char* kFlowTarget = "kavlo::socks5_tunnel";
constexpr size_t kRelayBuffer = 8192;

std::string host_port(std::string_view host, uint16_t port) { return fmt::format("{}:{}", host, port); }

// shut_send passes an end of stream on; a peer already gone is no error here.
void shut_send(tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

void close_quietly(tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

// copy_one_way copies until `from` ends, then shuts down writing on `to`.
// `delivered`, when given, is set to the time of every write.
asio::awaitable<Result<void>> copy_one_way(tcp::socket& from, tcp::socket& to,
                                           std::chrono::steady_clock::time_point* delivered = nullptr) {
  Bytes buf(kRelayBuffer);
  SocketSource src(from);
  for (;;) {
    auto n = co_await src.read_some(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) {
      shut_send(to);
      co_return Result<void>();
    }
    auto w = co_await write_all_to(to, ByteView(buf.data(), *n));
    if (!w) co_return std::move(w).error();
    if (delivered) *delivered = std::chrono::steady_clock::now();
  }
}

asio::awaitable<routing::RouteDecision> decide(const Target& t, Router& router) {
  routing::RouteDecision d = co_await router.route_for_domain(t.host);
  switch (d) {
    case routing::RouteDecision::Block:
      LOG_DEBUG(kCommon, "Host {} matched ad/tracker list - blocking", t.host);
      co_return d;
    case routing::RouteDecision::Bypass:
      LOG_DEBUG(kCommon, "Host {} matched bypass domain list", t.host);
      co_return d;
    case routing::RouteDecision::Tunnel:
      break;
  }
  // With split tunnelling off nothing is looked up in the clear.
  if (!router.enabled()) co_return d;
  auto ips = co_await router.resolve_host_cached(t.host);
  if (!ips) {
    LOG_ERROR(kCommon, "Failed to resolve {}, routing through VPN", t.host);
    co_return routing::RouteDecision::Tunnel;
  }
  d = router.route_for_host_and_ips(t.host, *ips);
  if (d == routing::RouteDecision::Bypass) LOG_INFO(kCommon, "Host {} resolved to bypass IPs, bypassing VPN", t.host);
  co_return d;
}

// bypass is true when the destination's end already went to the client.
asio::awaitable<Result<bool>> bypass(tcp::socket& client, const Target& t, Bytes pending, const ProxyContext& ctx) {
  LOG_INFO(kCommon, "Bypassing VPN for {}:{}", t.host, t.port);
  const std::string addr = host_port(t.host, t.port);
  auto upstream = co_await connect_direct(t, ctx);
  if (!upstream) co_return std::move(upstream).error().context(fmt::format("Failed to connect to {}", addr));
  LOG_INFO(kCommon, "Direct connection established to {}", addr);
  if (!pending.empty()) {
    auto w = co_await write_all_to(*upstream, pending);
    if (!w) co_return std::move(w).error();
  }
  auto r = co_await relay_direct(client, *upstream, ctx.client_fin_limit);
  close_quietly(*upstream);
  co_return r;
}

// tunnel_flow is true when the flow's end already went to the client.
asio::awaitable<Result<bool>> tunnel_flow(tcp::socket& client, const tcp::endpoint& peer, const Target& t,
                                          const ProxyContext& ctx, Bytes pending) {
  const std::string path = derive_mux_path(ctx.mux_path, ctx.endpoint.path);
  LOG_DEBUG(kCommon, "MUX path derived: '{}'", path);
  MuxWording wording{kCommon, "Multiplexed tunnel receive loop is dead — reconnecting", true,
                     fmt::format("Failed to create multiplexed tunnel (mux_path='{}')", path)};
  auto tunnel = co_await acquire_mux_tunnel(ctx, path, wording);
  if (!tunnel) co_return std::move(tunnel).error();
  auto flow = co_await open_flow(*tunnel, t.host, t.port);
  if (!flow) co_return std::move(flow).error().context("Failed to open multiplexed flow");
  LOG_DEBUG(kFlowTarget, "Flow {} opened to {}:{}", flow->flow_id, t.host, t.port);
  bool pending_sent = true;
  if (!pending.empty()) {
    pending_sent = co_await flow->tx.send(std::move(pending));
  }
  bool end_sent = false;
  if (pending_sent) {
    end_sent =
        co_await relay_flow(client, std::move(flow->tx), std::move(flow->rx), std::move(flow->failed),
                           ctx.client_fin_limit);
  } else {
    net::reset_connection(client);  // the flow broke before it carried anything
  }
  LOG_DEBUG(kFlowTarget, "Multiplexed flow {} closed for {}", flow->flow_id, endpoint_text(peer));
  if (auto why = flow->failure()) log_cause(kFlowTarget, *why);
  flow->close();
  co_return end_sent;
}

}  // namespace

// connect_direct looks the name up off the loop when there is a pool for it:
// a lookup blocks for as long as the system's nameservers take.
asio::awaitable<Result<tcp::socket>> connect_direct(const Target& t, const ProxyContext& ctx) {
  auto ex = co_await asio::this_coro::executor;
  // A bracketed IPv6 literal is looked up without its brackets.
  std::string host = t.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::pair<boost::system::error_code, tcp::resolver::results_type> found;
  if (ctx.lookups) {
    // Everything the lookup uses is its own: it may outlive this task.
    auto lookup = [pool = *ctx.lookups, replaced = ctx.direct_lookup, host, port = t.port] {
      if (replaced) return replaced(host, port);
      tcp::resolver resolver(pool);
      boost::system::error_code ec;
      auto endpoints = resolver.resolve(host, std::to_string(port), ec);
      return std::pair(ec, std::move(endpoints));
    };
    found = co_await async::spawn_blocking(*ctx.lookups, std::move(lookup));
  } else {
    tcp::resolver resolver(ex);
    const std::string service = std::to_string(t.port);
    auto [ec, endpoints] = co_await resolver.async_resolve(host, service, asio::as_tuple(asio::use_awaitable));
    found = {ec, std::move(endpoints)};
  }
  const auto& [rec, endpoints] = found;
  if (rec) co_return Error::from_code(rec);
  tcp::socket sock(ex);
  auto [cec, ep] = co_await asio::async_connect(sock, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return Error::from_code(cec);
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  co_return std::move(sock);
}

bool usable_host(std::string_view host) { return host.find('\0') == std::string_view::npos; }

Result<Target> parse_target(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !usable_host(text.substr(0, colon))) return Error("Invalid target format");
  auto port = parse_decimal<uint16_t>(text.substr(colon + 1));
  if (!port) return Error("Invalid port");
  return Target{std::string(text.substr(0, colon)), *port};
}

std::string derive_mux_path(const std::string& mux_path, const std::string& server_path) {
  if (!mux_path.empty()) return mux_path;
  std::string base = server_path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.ends_with("/mux")) return base;
  return base + "/mux";
}

asio::awaitable<Result<bool>> relay_direct(tcp::socket& client, tcp::socket& upstream,
                                           std::chrono::milliseconds fin_limit) {
  auto ex = co_await asio::this_coro::executor;
  // Both directions run on the connection's strand: the state needs no lock.
  struct State {
    explicit State(const asio::any_io_executor& ex) : fin_timer(ex) {}
    bool down_done = false;
    bool cut = false;  // ended by the limit after the client's end
    std::chrono::steady_clock::time_point last_delivery;
    asio::steady_timer fin_timer;
  };
  auto st = std::make_shared<State>(ex);
  auto [done_tx, done_rx] = async::oneshot<Result<void>>();
  // The upload runs beside us on the same executor; each side closes both
  // connections when it fails, which ends the other at once.
  asio::co_spawn(
      ex,
      [&client, &upstream, st, fin_limit, tx = std::move(done_tx)]() mutable -> asio::awaitable<void> {
        auto r = co_await copy_one_way(client, upstream);
        if (!r) {
          net::reset_connection(client);
          net::reset_connection(upstream);
        } else if (fin_limit.count() > 0) {
          // The client has ended: the download goes on while it moves.
          st->last_delivery = std::chrono::steady_clock::now();
          while (!st->down_done) {
            st->fin_timer.expires_at(st->last_delivery + fin_limit);
            co_await st->fin_timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (st->down_done) break;
            if (std::chrono::steady_clock::now() < st->last_delivery + fin_limit) continue;
            LOG_DEBUG(kCommon, "Nothing reached the client for {} ms after its end: ending the connection",
                      fin_limit.count());
            st->cut = true;
            net::reset_connection(client);
            net::reset_connection(upstream);
            break;
          }
        }
        tx.send(std::move(r));
      },
      asio::detached);
  auto down = co_await copy_one_way(upstream, client, &st->last_delivery);
  st->down_done = true;
  st->fin_timer.cancel();
  if (!down && !st->cut) {
    net::reset_connection(client);
    net::reset_connection(upstream);
  }
  auto up = co_await done_rx.wait();
  if (st->cut) co_return false;
  // The side that failed first says why; the other was cut short by it.
  const bool up_failed = up && !*up;
  if (!down && !(up_failed && down.error().code().value() == ECANCELED)) co_return std::move(down).error();
  if (up_failed) co_return std::move(*up).error();
  co_return true;  // the download's end shut the client's side down
}

asio::awaitable<bool> relay_flow(tcp::socket& client, tunnel::MuxFlowSender tx, async::Receiver<Bytes> rx,
                                 std::function<bool()> failed, std::chrono::milliseconds fin_limit) {
  // Both directions run on the connection's strand: the flags need no lock.
  struct State {
    bool up_done = false;
    bool down_done = false;
    bool stopping = false;  // the uplink cancelled the downlink
    bool broken = false;    // the flow or the client connection failed: the client gets a reset
    bool client_ended = false;
    bool end_sent = false;  // the destination's end went to the client
    std::chrono::steady_clock::time_point last_delivery;  // since the client's end, when a byte last reached it
    async::Receiver<Bytes> rx;  // the flow's payloads, which the downlink takes
  };
  auto ex = co_await asio::this_coro::executor;
  auto [done_tx, done_rx] = async::oneshot<bool>();
  auto st = std::make_shared<State>();
  st->rx = std::move(rx);
  // The uplink stops the downlink by ending its wait for the flow, or the
  // write it is in: cheaper than a cancellation slot for every connection.
  auto stop_downlink = [&client, st] {
    st->stopping = true;
    st->rx.interrupt_recv();
    boost::system::error_code ignored;
    client.cancel(ignored);
  };
  // Downlink: every chunk of the flow goes to the client until the flow ends.
  asio::co_spawn(
      ex,
      [&client, st, failed = std::move(failed), tx = std::move(done_tx)]() mutable -> asio::awaitable<void> {
        std::vector<Bytes> batch;
        auto& rx = st->rx;
        for (;;) {
          if (st->stopping) break;
          auto chunk = co_await rx.recv();
          if (st->stopping) break;
          if (!chunk) {
            if (failed && failed()) {
              st->broken = true;
            } else {
              shut_send(client);  // the destination is done: pass its end on
              st->end_sent = true;
            }
            break;
          }
          // The chunks already queued behind it go out in the same write, so
          // a writer that fell behind catches up in large steps.
          batch.push_back(std::move(*chunk));
          net::take_queued(rx, batch);
          auto w = co_await write_chunks_to(client, batch);
          batch.clear();
          if (!w) {
            if (!st->stopping) st->broken = true;
            break;
          }
          if (st->client_ended) st->last_delivery = std::chrono::steady_clock::now();
        }
        st->down_done = true;
        if (st->broken) {
          net::reset_connection(client);  // also ends the uplink's read
        } else if (!st->up_done) {
          // The flow is over: stop the uplink, which still waits on the client.
          boost::system::error_code ignored;
          client.cancel(ignored);
        }
        tx.send(true);
      },
      asio::detached);

  // Uplink, in this task.
  bool client_eof = false;
  bool emptied = false;  // the last read took all the client had sent
  for (;;) {
    // The downlink may have ended before this read began (it runs first, and
    // may finish without waiting); its cancel then found nothing to stop.
    if (st->down_done) break;
    // Past the budget, the others on this thread get their turn first. The
    // read holds no buffer while it waits: an idle connection costs its socket.
    if (!net::may_complete_in_place()) co_await asio::post(ex, asio::use_awaitable);
    auto [ec, chunk] = co_await net::read_socket_chunk(client, kRelayBuffer, emptied);
    if (st->down_done) break;  // the read was cut short by the flow's end
    if (ec == asio::error::eof) {
      client_eof = true;
      break;
    }
    if (ec) {
      st->broken = true;
      break;
    }
    emptied = chunk.size() < kRelayBuffer;
    const bool sent = co_await tx.send(std::move(chunk));
    if (!sent) {
      if (!st->down_done) st->broken = true;
      break;
    }
  }
  st->up_done = true;
  tx = tunnel::MuxFlowSender();  // the upload is complete (or failed)
  if (!client_eof && !st->down_done) {
    stop_downlink();
  }
  if (client_eof && fin_limit.count() > 0) {
    // What the destination still sends is delivered while it moves; a flow
    // that delivers nothing for `fin_limit` after the client's end is ended.
    st->client_ended = true;
    st->last_delivery = std::chrono::steady_clock::now();
    net::PeerProgress progress(client);
    const auto look = net::progress_look(fin_limit);
    for (;;) {
      const auto wake = std::min(st->last_delivery + fin_limit, std::chrono::steady_clock::now() + look);
      auto done = co_await async::run_until(done_rx.wait(), wake);
      if (done || st->down_done) break;
      const auto now = std::chrono::steady_clock::now();
      if (progress.moved()) {  // it took more of a write made before
        st->last_delivery = std::max(st->last_delivery, now);
        continue;
      }
      if (now < st->last_delivery + fin_limit) continue;
      LOG_DEBUG(kFlowTarget, "Nothing reached the client for {} ms after its end: ending the flow",
                fin_limit.count());
      st->broken = true;
      stop_downlink();
      net::reset_connection(client);  // also ends a write the client never takes
      break;
    }
  }
  co_await done_rx.wait();
  if (st->broken) net::reset_connection(client);
  co_return st->end_sent && !st->broken;
}

asio::awaitable<Result<void>> connect_and_relay_target(tcp::socket client, tcp::endpoint peer, std::string target,
                                                       const ProxyContext& ctx, Bytes pending) {
  auto t = parse_target(target);
  if (!t) {
    // A CONNECT client has had its 200: its end must not look like a transfer.
    net::reset_connection(client);
    co_return std::move(t).error();
  }
  routing::RouteDecision d = co_await decide(*t, *ctx.split_tunnel);
  Result<void> result;
  bool end_sent = false;  // the end of the reply went to the client already
  switch (d) {
    case routing::RouteDecision::Block:
      LOG_INFO(kCommon, "Blocking ad/tracker: {}:{}", t->host, t->port);
      break;
    case routing::RouteDecision::Bypass:
      if (auto r = co_await bypass(client, *t, std::move(pending), ctx); r) {
        end_sent = *r;
      } else {
        result = std::move(r).error();
      }
      break;
    case routing::RouteDecision::Tunnel:
      if (!ctx.multiplex) {
        co_return co_await run_stream_relay(std::move(client), peer, std::move(target), ctx, std::move(pending));
      }
      if (auto r = co_await tunnel_flow(client, peer, *t, ctx, std::move(pending)); r) {
        end_sent = *r;
      } else {
        result = std::move(r).error();
      }
      break;
  }
  // A failure must not look like a complete transfer to the client.
  if (!result) {
    net::reset_connection(client);
  } else if (d != routing::RouteDecision::Block) {
    co_await net::finish_connection(client, net::kFinishLimit, end_sent);
  }
  close_quietly(client);
  co_return result;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

asio::awaitable<Error> run_accept_loop(tcp::acceptor& acceptor, async::Workers workers, const char* log_target,
                                       AcceptHandler handler) {
  auto ex = co_await asio::this_coro::executor;
  // A failure that lasts (descriptors used up) is logged once a second, not at every try.
  std::optional<std::chrono::steady_clock::time_point> last_logged;
  // Relayed writes are whole reads of the other side: no waiting to coalesce
  // them. Set on the listener, accepted connections inherit it without a
  // system call each; the first connection shows whether they do.
  boost::system::error_code lec;
  acceptor.set_option(tcp::no_delay(true), lec);
  std::optional<bool> inherits;
  if (lec) inherits = false;
  for (;;) {
    // Each connection is serial on one worker (its two directions share one
    // socket), where all its tasks then run.
    tcp::endpoint peer;  // filled by the accept itself
    auto [ec, sock] = co_await acceptor.async_accept(async::own_strand(workers.next()), peer,
                                                     asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      boost::system::error_code pec;
      if (!inherits) {
        tcp::no_delay got;
        sock.get_option(got, pec);
        inherits = !pec && got.value();
      }
      if (!*inherits) sock.set_option(tcp::no_delay(true), pec);
      handler(std::move(sock), peer);
      continue;
    }
    if (!acceptor.is_open()) co_return Error::from_code(ec);  // closed under us: the end
    const int e = ec.value();
    if (ec.category() == boost::system::system_category() && (e == EBADF || e == EINVAL || e == ENOTSOCK))
      co_return Error::from_code(ec);
    const auto now = std::chrono::steady_clock::now();
    if (!last_logged || now - *last_logged >= std::chrono::seconds(1)) {
      LOG_WARN(log_target, "Failed to accept connection: {}", Error::from_code(ec).message());
      last_logged = now;
    }
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // Out of descriptors or memory: let connections end before trying again.
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

void warn_if_open_to_others(const tcp::endpoint& listen, bool auth, const char* log_target, std::string_view what) {
  if (auth || listen.address().is_loopback()) return;
  LOG_WARN(log_target, "{} listens on {} without authentication: anyone who can reach it can use it", what,
           endpoint_text(listen));
}

}  // namespace kavlo::proxy
