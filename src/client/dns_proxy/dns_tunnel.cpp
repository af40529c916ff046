#include "client/dns_proxy/dns_tunnel.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client/session/guarded_ratchet.hpp"
#include "client/session/handshake.hpp"
#include "client/session/receive_frames.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/run_until.hpp"
#include "core/log.hpp"
#include "core/log_error.hpp"
#include "core/protocol/handshake.hpp"
#include "core/protocol/ratchet_message.hpp"

namespace kavlo::dns_proxy {

namespace {

constexpr const char* kTarget = "kavlo::dns_proxy";
using Clock = std::chrono::steady_clock;
using protocol::HandshakeMessage;
using transport::WsMessage;

std::string secs(Millis d) { return std::to_string(d.count() / 1000); }

// Event: one thing the connection reacts to. Each source has a reader task
// that feeds one queue, so whichever comes first is taken and nothing waits
// unseen behind another wait.
struct Event {
  enum Kind { Request, RequestsClosed, Message, WsEnded, Tick, Quiet } kind;
  std::optional<DnsTunnelRequest> request;
  std::optional<Bytes> plaintext;  // a Message's, when it was a frame that decrypted
};

struct PendingDnsQuery {
  std::string domain;
  Clock::time_point sent_at;
  TunnelReply reply;
  TunnelPlace place;  // still held: the lookup is not over until answered or failed
};

// What outlives one connection: requests it took but did not send, which the
// next connection fails with the rest of the queue, and whether the channel closed.
struct LoopState {
  std::deque<DnsTunnelRequest> carried;
  bool requests_closed = false;
  std::optional<asio::any_io_executor> transport;  // where the TLS and WebSocket work runs
};

asio::awaitable<void> read_requests(async::Receiver<DnsTunnelRequest>* requests, async::Sender<Event> events) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto r = co_await requests->recv();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (!r) {
      if (cs.cancelled() == asio::cancellation_type::none) events.try_send(Event{Event::RequestsClosed, {}, {}});
      co_return;
    }
    events.try_send(Event{Event::Request, std::move(*r), {}});
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// DnsFrames passes every message on as activity, with the plaintext of each
// frame that decrypted.
struct DnsFrames {
  async::Sender<Event>& events;
  asio::cancellation_state cancelled;

  bool proceed(const WsMessage&) const { return cancelled.cancelled() == asio::cancellation_type::none; }
  void skipped(const WsMessage&) const { events.try_send(Event{Event::Message, {}, {}}); }
  void unreadable(const Error& e) const {
    LOG_WARN(kTarget, "DNS proxy: failed to parse RatchetMessage: {}", e);
    events.try_send(Event{Event::Message, {}, {}});
  }
  void undecryptable(const CoreError& e) const {
    LOG_WARN(kTarget, "DNS proxy: decryption failed: {}", e.debug());
    events.try_send(Event{Event::Message, {}, {}});
  }
  session::FrameStep on_frame(session::ReceivedFrame& f) const {
    events.try_send(Event{Event::Message, {}, Bytes(f.plaintext.begin(), f.plaintext.end())});
    return session::FrameStep::Next;
  }
};

asio::awaitable<void> read_messages(transport::WsReceiver* receiver, session::GuardedRatchet* ratchet,
                                    async::Sender<Event> events) {
  co_await asio::this_coro::throw_if_cancelled(false);
  DnsFrames frames{events, co_await asio::this_coro::cancellation_state};
  // A reply that does not decrypt is lost: its query fails at its time limit.
  const session::ReceivePolicy policy{session::OnUndecryptable::Skip, std::nullopt};
  co_await session::receive_frames(*receiver, *ratchet, policy, frames);
  if (frames.cancelled.cancelled() == asio::cancellation_type::none) events.try_send(Event{Event::WsEnded, {}, {}});
}

asio::awaitable<void> tick(Millis period, async::Sender<Event> events) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick is due at once, then one a period after the last.
  for (bool first = true;; first = false) {
    if (!first) {
      timer.expires_after(period);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    events.try_send(Event{Event::Tick, {}, {}});
  }
}

// watch_quiet reports a stretch of `limit` without activity: `last` is the
// moment of the latest event that counts, moved on by the connection (on
// this same strand). One timer per stretch, not one per event.
asio::awaitable<void> watch_quiet(std::shared_ptr<Clock::time_point> last, Millis limit, async::Sender<Event> events) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto due = *last + limit;
    if (Clock::now() >= due) {
      events.try_send(Event{Event::Quiet, {}, {}});
      co_return;
    }
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Reader is one spawned reader task with its stop signal and end notice.
struct Reader {
  asio::cancellation_signal stop;
  async::OneShotReceiver<bool> done;
};

template <class Task>
void spawn_reader(asio::any_io_executor ex, Reader& r, Task task) {
  auto [tx, rx] = async::oneshot<bool>();
  r.done = std::move(rx);
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(r.stop.slot(), [tx = std::move(tx)](std::exception_ptr) mutable {
                   tx.send(true);
                 }));
}

void fail_all(std::unordered_map<uint64_t, PendingDnsQuery>& pending) {
  for (auto& [id, p] : pending) p.reply.send(std::nullopt);
  pending.clear();
}

// serve runs the connected session until it ends. Normal ends return success.
asio::awaitable<Result<void>> serve(DnsProxy& proxy, async::Receiver<DnsTunnelRequest>& requests, LoopState& st,
                                    const transport::WsSender& sender, transport::WsReceiver& receiver,
                                    session::GuardedRatchet& ratchet) {
  const DnsTimings& t = proxy.timings;
  auto ex = co_await asio::this_coro::executor;
  auto [ev_tx, ev_rx] = async::unbounded_channel<Event>();
  Reader req_reader, msg_reader, ticker;
  auto quiet = std::make_unique<Reader>();  // replaced when its watch is restarted
  auto last = std::make_shared<Clock::time_point>(Clock::now());
  spawn_reader(ex, req_reader, read_requests(&requests, ev_tx));
  spawn_reader(ex, msg_reader, read_messages(&receiver, &ratchet, ev_tx));
  spawn_reader(ex, ticker, tick(t.watchdog_period, ev_tx));
  const async::Sender<Event> quiet_tx = ev_tx;  // to restart the watch
  spawn_reader(ex, *quiet, watch_quiet(last, t.read_deadline, std::move(ev_tx)));

  std::unordered_map<uint64_t, PendingDnsQuery> pending;
  Result<void> result;
  bool running = true;
  while (running) {
    auto ev = co_await ev_rx.recv();
    // Every event restarts the read deadline, but a watchdog tick only while
    // queries are pending (it takes no part otherwise).
    if (ev && ev->kind != Event::Quiet && (ev->kind != Event::Tick || !pending.empty())) *last = Clock::now();
    if (ev && ev->kind == Event::Quiet && Clock::now() - *last < t.read_deadline) {
      // Activity came in between: watch again, with a watch of its own.
      co_await quiet->done.wait();
      quiet = std::make_unique<Reader>();
      spawn_reader(ex, *quiet, watch_quiet(last, t.read_deadline, quiet_tx));
      continue;
    }
    if (!ev || ev->kind == Event::Quiet) {
      LOG_WARN(kTarget, "DNS proxy: no WebSocket activity for {}s, forcing reconnect ({} pending queries)",
               secs(t.read_deadline), pending.size());
      fail_all(pending);
      result = Error(fmt::format("DNS proxy: WebSocket read timeout ({}s)", secs(t.read_deadline)));
      break;
    }
    switch (ev->kind) {
      case Event::Request: {
        DnsTunnelRequest& req = *ev->request;
        const Bytes json = protocol::DnsQuery{req.query_id, req.domain, req.query_type}.to_json();
        // Sealed straight into its wire form: the same bytes as encrypting, then serializing.
        const ByteView parts[] = {json};
        auto wire = ratchet.seal(parts, protocol::MessageType::DnsQuery);
        if (!wire) {
          result = Error(fmt::format("DNS proxy: encrypt failed: {}", wire.error().debug()));
          running = false;
          break;
        }
        if (!sender.send(WsMessage::binary(std::move(*wire)))) {
          result = Error("DNS proxy: failed to send query");
          running = false;
          break;
        }
        // A query already pending under this number is replaced; its reply is dropped.
        pending[req.query_id] =
            PendingDnsQuery{std::move(req.domain), Clock::now(), std::move(req.reply), std::move(req.place)};
        break;
      }
      case Event::Quiet:
        break;
      case Event::RequestsClosed:
        st.requests_closed = true;
        running = false;
        break;
      case Event::WsEnded:
        fail_all(pending);
        running = false;
        break;
      case Event::Message: {
        if (!ev->plaintext) break;
        const Bytes& plain = *ev->plaintext;
        auto resp = protocol::DnsResponse::from_json(plain);
        if (!resp) {
          LOG_WARN(kTarget, "DNS proxy: failed to parse DnsResponse: {}", resp.error());
          break;
        }
        auto it = pending.find(resp->query_id);
        if (it == pending.end()) break;  // failed already, or never asked
        PendingDnsQuery p = std::move(it->second);
        pending.erase(it);
        if (resp->success) {
          std::vector<asio::ip::address> addrs;
          for (const auto& a : resp->ipv4_addrs) addrs.emplace_back(asio::ip::address_v4(a.octets));
          proxy.resolver->cache().insert(p.domain, std::move(addrs), std::chrono::seconds(resp->ttl));
        }
        p.reply.send(std::move(*resp));
        break;
      }
      case Event::Tick: {
        if (pending.empty()) break;
        auto oldest = std::min_element(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
          return a.second.sent_at < b.second.sent_at;
        });
        if (Clock::now() - oldest->second.sent_at < t.pending_limit) break;
        LOG_WARN(kTarget, "DNS proxy: {} pending queries with no response for {}s, forcing reconnect", pending.size(),
                 secs(t.pending_limit));
        fail_all(pending);
        result = Error(fmt::format("DNS proxy: pending query timeout ({}s)", secs(t.pending_limit)));
        running = false;
        break;
      }
    }
  }

  // Stop the readers and wait for them: the request reader borrows the channel.
  for (Reader* r : {&req_reader, &msg_reader, &ticker, quiet.get()}) r->stop.emit(asio::cancellation_type::terminal);
  for (Reader* r : {&req_reader, &msg_reader, &ticker, quiet.get()}) co_await r->done.wait();
  // Requests taken from the channel but not sent wait for the next connection.
  while (auto ev = ev_rx.try_recv()) {
    if (ev->kind == Event::Request) st.carried.push_back(std::move(*ev->request));
    if (ev->kind == Event::RequestsClosed) st.requests_closed = true;
  }
  co_return result;
}

// optional_result: co_spawn wants a result it can make empty.
template <class T>
asio::awaitable<std::optional<T>> optional_result(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> dns_tunnel_connection(DnsProxy& proxy, async::Receiver<DnsTunnelRequest>& requests,
                                                    LoopState& st) {
  auto connection = co_await connect_dns_tunnel(proxy.endpoint, proxy.credentials, proxy.endpoint.path,
                                                proxy.timings.connect_limit, proxy.timings.hello_limit, st.transport);
  if (!connection) co_return std::move(connection).error();
  auto& [sender, receiver, ratchet] = *connection;
  LOG_INFO(kTarget, "DNS proxy: connected to {}{}", proxy.endpoint.host, proxy.endpoint.path);

  // Whatever queued while there was no connection is answered with a failure.
  size_t drained = 0;
  for (auto& r : st.carried) {
    r.reply.send(std::nullopt);
    ++drained;
  }
  st.carried.clear();
  while (auto r = requests.try_recv()) {
    r->reply.send(std::nullopt);
    ++drained;
  }
  if (drained > 0) LOG_WARN(kTarget, "DNS proxy: drained {} stale queries from disconnect buffer", drained);
  co_return co_await serve(proxy, requests, st, sender, receiver, *ratchet);
}

// back_off waits `d`; requests arriving meanwhile join those the next
// connection fails. It tells whether the request channel has closed.
asio::awaitable<bool> back_off(async::Receiver<DnsTunnelRequest>& requests, LoopState& st, Millis d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    auto r = co_await async::run_until(requests.recv(), until);
    if (r) {
      st.carried.push_back(std::move(*r));
      continue;
    }
    if (Clock::now() < until) co_return true;  // nothing and no time-out: closed
  }
  co_return false;
}

}  // namespace

asio::awaitable<Result<session::ServerSession>> connect_dns_tunnel(const session::ServerEndpoint& endpoint,
                                                          const session::Credentials& credentials, std::string path,
                                                          Millis connect_limit, Millis hello_limit,
                                                          std::optional<asio::any_io_executor> transport_ex) {
  auto connect = session::connect_tls_websocket_bounded(endpoint.host, endpoint.port, path, std::nullopt,
                                                       endpoint.tls_fingerprint, connect_limit);
  // Opened from the transport's executor, the connection's socket and its
  // WebSocket tasks run there, beside this task's ratchet work.
  std::optional<Result<transport::WsStream>> ws;
  if (transport_ex) {
    ws = co_await asio::co_spawn(*transport_ex, optional_result(std::move(connect)), asio::use_awaitable);
  } else {
    ws = co_await std::move(connect);
  }
  if (!*ws) co_return std::move(*ws).error().context("DNS proxy: WebSocket connect failed");
  session::SessionStart start{
      .kind = session::TunnelKind::Dns,
      .host = endpoint.host,
      .port = endpoint.port,
      .reply_timeout = hello_limit};
  auto s = co_await session::start_session(std::move(**ws), credentials, std::move(start));
  if (!s) co_return std::move(s).error().context("DNS proxy: X3DH handshake failed");
  co_return std::move(*s);
}

asio::awaitable<void> dns_reconnect_loop(std::shared_ptr<DnsProxy> proxy, async::Receiver<DnsTunnelRequest> requests,
                                         std::optional<asio::any_io_executor> transport) {
  const Millis base = proxy->timings.reconnect_base;
  Millis d = base;
  LoopState st;
  st.transport = std::move(transport);
  for (;;) {
    auto r = co_await dns_tunnel_connection(*proxy, requests, st);
    if (!st.requests_closed) {
      if (!r) {
        LOG_WARN(kTarget, "DNS proxy: WebSocket error: {}, reconnecting in {}s...", r.error(), secs(d));
        log_causes(kTarget, r.error());
      } else {
        d = base;
        LOG_INFO(kTarget, "DNS proxy: WebSocket closed, reconnecting in {}s...", secs(d));
      }
      if (!co_await back_off(requests, st, d)) {
        d = std::min(d * 2, base * 15);
        continue;
      }
    }
    // The DNS proxy has stopped: nobody can ask any more.
    for (auto& req : st.carried) req.reply.send(std::nullopt);
    LOG_DEBUG(kTarget, "DNS proxy: request channel closed, connection loop ends");
    co_return;
  }
}

}  // namespace kavlo::dns_proxy
