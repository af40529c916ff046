#include "client/proxy/http_forward.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/net/socket_io.hpp"
#include "client/proxy/http_text.hpp"
#include "client/proxy/proxy_common.hpp"
#include "client/proxy/tunnel_access.hpp"
#include "core/async/channel.hpp"
#include "core/async/run_until.hpp"
#include "core/endpoint_text.hpp"
#include "core/log.hpp"
#include "core/parse_int.hpp"

namespace kavlo::proxy {
namespace {

constexpr const char* kTarget = "kavlo::http_proxy";
constexpr const char* kExchangeStopped = "HTTP exchange stopped";

bool too_large(const Error& e) { return e.message() == kHttpBodyTooLarge; }

struct Destination {
  std::string host;
  uint16_t port = 80;
  std::string path;
};

Result<Destination> destination_of(const RequestHead& head) {
  std::string_view host_port;
  Destination d;
  std::string_view target = head.target;
  if (target.size() >= 7 && target.starts_with("http://")) {
    auto rest = target.substr(7);
    auto slash = rest.find('/');
    host_port = rest.substr(0, slash);
    d.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  } else {
    if (head.host.empty()) return Error("No host in request and no Host header");
    host_port = head.host;
    d.path = head.target;
  }
  // A bracketed IPv6 literal is split after its "]" and keeps its brackets.
  size_t colon = std::string_view::npos;
  if (host_port.starts_with('[') && host_port.find(']') != std::string_view::npos) {
    auto close = host_port.find(']');
    if (close + 1 < host_port.size() && host_port[close + 1] == ':') colon = close + 1;
    d.host = std::string(host_port.substr(0, close + 1));
  } else {
    colon = host_port.find(':');
    d.host = std::string(host_port.substr(0, colon));
  }
  if (colon != std::string_view::npos) d.port = parse_decimal<uint16_t>(host_port.substr(colon + 1)).value_or(80);
  if (!usable_host(d.host)) return Error("Invalid target format");
  return d;
}

std::string build_head(const RequestHead& head, const std::string& path) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", head.method, path);
  bool has_connection = false;
  for (const auto& line : head.headers) {
    const std::string l = ascii_lower(line);
    if (l.starts_with("proxy-connection:") || l.starts_with("proxy-authorization:")) continue;
    if (l.starts_with("connection:")) has_connection = true;
    out += line;
    out += "\r\n";
  }
  if (!has_connection) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

asio::awaitable<routing::RouteDecision> decide(const std::string& host, Router& router) {
  routing::RouteDecision d = co_await router.route_for_domain(host);
  // With split tunnelling off nothing is looked up in the clear.
  if (d != routing::RouteDecision::Tunnel || !router.enabled()) co_return d;
  auto ips = co_await router.resolve_host_cached(host);
  if (!ips) co_return d;
  co_return router.route_for_host_and_ips(host, *ips);
}

// DiscardSink takes bytes and keeps none: a blocked request's body.
class DiscardSink final : public ByteSink {
 public:
  asio::awaitable<Result<void>> write_all(ByteView) override { co_return Result<void>(); }
};

// CountingSink passes writes on and counts the bytes that went out.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(ByteSink& to) : to_(to) {}
  asio::awaitable<Result<void>> write_all(ByteView data) override {
    auto w = co_await to_.write_all(data);
    if (w) counted(data.size());
    co_return w;
  }
  asio::awaitable<Result<void>> write_views(std::span<const ByteView> views) override {
    auto w = co_await to_.write_views(views);
    if (w) {
      size_t n = 0;
      for (const ByteView& v : views) n += v.size();
      counted(n);
    }
    co_return w;
  }
  uint64_t written() const { return written_; }
  std::chrono::steady_clock::time_point last_write() const { return last_write_; }

 private:
  void counted(size_t n) {
    written_ += n;
    last_write_ = std::chrono::steady_clock::now();
  }

  ByteSink& to_;
  uint64_t written_ = 0;
  std::chrono::steady_clock::time_point last_write_{};
};

// upload_body streams the request body from the client to the upstream.
asio::awaitable<Result<void>> upload_body(BufferedReader& client, ByteSink& upstream, const RequestHead& head) {
  if (head.chunked) co_return co_await relay_chunked_body(client, upstream, kMaxHttpBody);
  if (head.content_length == 0) co_return Result<void>();
  auto n = co_await client.copy(head.content_length, upstream);
  if (!n) co_return std::move(n).error();
  if (*n < head.content_length) co_return Error(kEarlyEof);
  co_return Result<void>();
}

enum class Who { Upload, Watch, Download };
enum class Watched { Ended, Full };  // the client's end seen; or its next requests fill the buffer
// Done is a report of one side of an exchange.
struct Done {
  Who who;
  Result<bool> result;  // Download: the close flag; Watch: Ended when true
  Watched watched = Watched::Ended;
};

// client_side sends the body, then watches for the client's end. It reads
// ahead into the connection's reader, so pipelined requests stay there.
asio::awaitable<void> client_side(BufferedReader& client_reader, tcp::socket& client, ByteSink& up_sink,
                                  const RequestHead& head, async::Sender<Done> tx) {
  Who phase = Who::Upload;
  try {
    if (head.chunked || head.content_length > 0) {
      auto r = co_await upload_body(client_reader, up_sink, head);
      if (!r) {
        tx.try_send(Done{Who::Upload, std::move(r).error()});
        co_return;
      }
    }
    phase = Who::Watch;
    for (;;) {
      if (client_reader.room() == 0) {
        tx.try_send(Done{Who::Watch, false, Watched::Full});
        co_return;
      }
      if (client_reader.buffered() == 0) {
        // Most clients send nothing more until the response is whole: the
        // reader's buffer is not held while the destination is slow.
        client_reader.release();
        auto [ec] = co_await client.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) {
          tx.try_send(Done{Who::Watch, false, Watched::Full});
          co_return;
        }
      }
      auto more = co_await client_reader.read_ahead();
      if (!more) {
        tx.try_send(Done{Who::Watch, std::move(more).error()});
        co_return;
      }
      if (!*more) {
        tx.try_send(Done{Who::Watch, true, Watched::Ended});
        co_return;
      }
    }
  } catch (const boost::system::system_error&) {
    // Stopped: an upload cut short, or a watch no longer needed. (A stop
    // that came as a read completed throws at the next wait.)
    if (phase == Who::Upload) {
      tx.try_send(Done{Who::Upload, Error(kExchangeStopped)});
    } else {
      tx.try_send(Done{Who::Watch, false, Watched::Full});
    }
  }
}

// QuietClient starts the client's side of a request without a body once
// the client sends something or ends: until then a request waiting on its
// response holds a wait on the socket, not a task.
struct QuietClient {
  explicit QuietClient(tcp::socket& c) : client(c) {}

  tcp::socket& client;
  bool awaited = true;  // the exchange waits for the response's first bytes
  // Starts the client's side; refers to the exchange, so it is dropped when
  // the exchange ends, and once used: while the exchange lasts, none left
  // means the client's side runs.
  std::function<void()> start;

  // forget drops a client's side that never started, as its exchange ends.
  void forget() {
    if (!start) return;
    start = nullptr;
    boost::system::error_code ignored;
    client.cancel(ignored);  // its wait is the only operation left on the socket: the exchange is over
  }
};

// ExchangeEnd is what an exchange's outcome needs once a side has reported.
struct ExchangeEnd {
  tcp::socket& client;
  CountingSink& client_sink;
  async::Receiver<Done>& ev_rx;
  asio::cancellation_signal& stop_client;
  asio::cancellation_signal& stop_down;
  const QuietClient* quiet;  // null: the client's side started with the exchange
  std::chrono::milliseconds fin_limit;

  // client_started: the client's side runs and has a report to come.
  bool client_started() const { return !quiet || !quiet->start; }
};

// settle follows the first report of an exchange's sides to its outcome,
// in a frame of its own: a request still waiting on its response holds none
// of it.
asio::awaitable<Result<bool>> settle(ExchangeEnd& x, Done first) {
  if (first.who == Who::Upload) {
    // The client did not deliver its body: nothing sensible can come back.
    x.stop_down.emit(asio::cancellation_type::terminal);
    co_await x.ev_rx.recv();
    // A body past the limit is answered while no response byte went out.
    if (too_large(first.result.error()) && x.client_sink.written() == 0) {
      co_await write_all_to(x.client, to_bytes(kReply413));
      co_return true;
    }
    co_return std::move(first.result).error();
  }
  if (first.who == Who::Watch) {
    if (!first.result) {
      // The client connection broke: the response has nowhere to go.
      x.stop_down.emit(asio::cancellation_type::terminal);
      co_await x.ev_rx.recv();
      co_return std::move(first.result).error();
    }
    if (first.watched == Watched::Full || x.fin_limit.count() == 0) {
      auto second = co_await x.ev_rx.recv();
      if (!second) co_return Error(kExchangeStopped);
      co_return std::move(second->result);
    }
    // The client has ended its side: the response goes on while it moves.
    auto moved_at = std::chrono::steady_clock::now();  // the client's end, or the last sign of its reading since
    auto idle_since = [&] { return std::max(moved_at, x.client_sink.last_write()); };
    net::PeerProgress progress(x.client);
    const auto look = net::progress_look(x.fin_limit);
    for (;;) {
      const auto wake = std::min(idle_since() + x.fin_limit, std::chrono::steady_clock::now() + look);
      auto second = co_await async::run_until(x.ev_rx.recv(), wake);
      if (second) co_return std::move(second->result);
      const auto now = std::chrono::steady_clock::now();
      if (now < wake) co_return Error(kExchangeStopped);
      if (progress.moved()) {  // it took more of a write made before
        moved_at = now;
        continue;
      }
      if (now < idle_since() + x.fin_limit) continue;
      x.stop_down.emit(asio::cancellation_type::terminal);
      co_await x.ev_rx.recv();
      co_return make_error("Nothing reached the client for {} ms after its end", x.fin_limit.count());
    }
  }
  if (!first.result) {
    if (!x.client_started()) co_return std::move(first.result).error();
    x.stop_client.emit(asio::cancellation_type::terminal);
    co_await x.ev_rx.recv();
    co_return std::move(first.result).error();
  }
  // The response is complete. An upload still under way (the upstream
  // answered early) leaves body bytes in the connection: close it after.
  // A client's side stopped before its first step reports nothing; without
  // a body, it left nothing behind.
  bool close = *first.result;
  if (!x.client_started()) co_return close;
  auto up = x.ev_rx.try_recv();
  if (!up) {
    x.stop_client.emit(asio::cancellation_type::terminal);
    up = co_await x.ev_rx.recv();
  }
  if (up ? up->who == Who::Upload : x.quiet == nullptr) close = true;
  co_return close;
}

// exchange sends the head, then streams the body while the response comes
// back (an interim 100 Continue reaches the client while it waits to send).
// Once the request is whole, the client's end is watched for: the response
// then goes on while it moves, and `fin_limit` without a byte reaching the
// client ends the exchange. It returns the close flag.
asio::awaitable<Result<bool>> exchange(BufferedReader& client_reader, tcp::socket& client, ByteSink& up_sink,
                                       ByteSource& up_source, const RequestHead& head, const std::string& wire_head,
                                       std::chrono::milliseconds fin_limit) {
  if (auto w = co_await up_sink.write_all(to_bytes(wire_head)); !w) co_return std::move(w).error();
  const bool head_request = head.method == "HEAD";
  BufferedReader up_reader(up_source, 8192);
  SocketSink client_socket(client);
  CountingSink client_sink(client_socket);

  auto ex = co_await asio::this_coro::executor;
  auto [ev_tx, ev_rx] = async::unbounded_channel<Done>();
  // The signals hold what the two tasks' cancellation needs until their very
  // end, which may come after this frame's: each task's completion keeps
  // them.
  struct Stops {
    asio::cancellation_signal client, down;
  };
  auto stops = std::make_shared<Stops>();
  asio::cancellation_signal& stop_client = stops->client;
  asio::cancellation_signal& stop_down = stops->down;
  auto start_client = [&](async::Sender<Done> tx) {
    asio::co_spawn(ex, client_side(client_reader, client, up_sink, head, std::move(tx)),
                   asio::bind_cancellation_slot(stop_client.slot(), [stops](std::exception_ptr) {}));
  };
  std::shared_ptr<QuietClient> quiet;
  struct Forget {
    std::shared_ptr<QuietClient>& quiet;
    ~Forget() {
      if (quiet) quiet->forget();
    }
  } forget_quiet{quiet};
  if (head.chunked || head.content_length > 0) {
    start_client(ev_tx);
  } else {
    // A request waiting on its response holds a wait on the client's socket
    // and one on the source: no task and no buffer until either side moves.
    client_reader.release();
    quiet = std::make_shared<QuietClient>(client);
    quiet->start = [start_client, tx = ev_tx]() mutable { start_client(std::move(tx)); };
    client.async_wait(tcp::socket::wait_read, [quiet, &up_source](const boost::system::error_code&) {
      if (!quiet->start) return;  // the exchange is over: also the wait's cancel
      std::exchange(quiet->start, nullptr)();  // an error of the socket is the client's side's to see
      // Only that wait: later, the response's own reads wait on the source.
      if (quiet->awaited) up_source.interrupt_ready();
    });
    co_await up_source.ready();  // the response's first bytes, or the client speaking
    quiet->awaited = false;
  }
  asio::co_spawn(
      ex,
      [&, tx = std::move(ev_tx)]() -> asio::awaitable<void> {
        // The parser's frames are not held while the destination is silent.
        co_await up_source.ready();
        auto r = co_await relay_http_response(up_reader, client_sink, head_request, head.version == "HTTP/1.0");
        tx.try_send(Done{Who::Download, std::move(r)});
      },
      asio::bind_cancellation_slot(stop_down.slot(), [stops](std::exception_ptr) {}));

  // A task stopped by a signal may end by the exception of its next co_await
  // instead of a report: the channel then just ends. (The wait itself, not
  // recv(): a request waiting on its response holds no frame of it.)
  auto first = ev_rx.try_recv();
  if (!first) {
    auto [ec] = co_await ev_rx.wait_ready();
    if (!ec) first = ev_rx.try_recv();
  }
  if (!first) co_return Error(kExchangeStopped);
  ExchangeEnd end{client, client_sink, ev_rx, stop_client, stop_down, quiet.get(), fin_limit};
  auto r = co_await settle(end, std::move(*first));
  co_return r;
}

asio::awaitable<Result<bool>> forward_direct(BufferedReader& reader, tcp::socket& client, const RequestHead& head,
                                             const Destination& d, const std::string& wire_head,
                                             const ProxyContext& ctx) {
  LOG_INFO(kTarget, "Bypassing VPN for HTTP {}:{}", d.host, d.port);
  // Without Nagle's delay there: the body must not wait for the head's acknowledgement.
  const Target target{d.host, d.port};  // a named value: g++ 12 mishandles temporaries inside co_await
  auto upstream = co_await connect_direct(target, ctx);
  if (!upstream) {
    const std::string addr = endpoint_text(d.host, d.port);
    co_return std::move(upstream).error().context(fmt::format("Failed to connect to {}", addr));
  }
  SocketSink sink(*upstream);
  SocketSource source(*upstream);
  auto r = co_await exchange(reader, client, sink, source, head, wire_head, ctx.client_fin_limit);
  boost::system::error_code ignored;
  upstream->close(ignored);
  co_return r;
}

}  // namespace

asio::awaitable<Result<bool>> forward_via_mux(BufferedReader& reader, tcp::socket& client, const RequestHead& head,
                                              const std::string& host, uint16_t port, const std::string& wire_head,
                                              const ProxyContext& ctx) {
  const std::string path = derive_mux_path(ctx.mux_path, ctx.endpoint.path);
  MuxWording wording{kTarget, "Multiplexed tunnel dead — reconnecting", false, "Failed to create multiplexed tunnel"};
  auto tunnel = co_await acquire_mux_tunnel(ctx, path, wording);
  if (!tunnel) co_return std::move(tunnel).error();
  auto flow = co_await open_flow(std::move(*tunnel), host, port);
  if (!flow) co_return std::move(flow).error().context("Failed to open mux flow");
  ChannelSink sink(flow->tx);
  ChannelSource source(flow->rx, std::move(flow->failed));
  // The flow is dropped (and closed at the server) once the response is complete.
  co_return co_await exchange(reader, client, sink, source, head, wire_head, ctx.client_fin_limit);
}

asio::awaitable<Result<bool>> forward_http_request(BufferedReader& reader, tcp::socket& client,
                                                   const RequestHead& head, const ProxyContext& ctx) {
  auto dest = destination_of(head);
  if (!dest) co_return std::move(dest).error();
  LOG_DEBUG(kTarget, "HTTP {} {} → {}:{}", head.method, head.target, dest->host, dest->port);
  if (!head.chunked && head.content_length > kMaxHttpBody) {
    co_await write_all_to(client, to_bytes(kReply413));
    co_return true;
  }
  const std::string wire_head = build_head(head, dest->path);
  const routing::RouteDecision route = co_await decide(dest->host, *ctx.split_tunnel);
  switch (route) {
    case routing::RouteDecision::Block: {
      LOG_INFO(kTarget, "Blocking ad/tracker HTTP: {}:{}", dest->host, dest->port);
      // The body is read first: closing over unread bytes sends a reset,
      // which can cost the client the reply.
      DiscardSink discard;
      auto body = co_await upload_body(reader, discard, head);
      if (!body && !too_large(body.error())) co_return std::move(body).error();
      co_await write_all_to(client, to_bytes(body ? kReply403 : kReply413));
      co_return true;
    }
    case routing::RouteDecision::Bypass:
      co_return co_await forward_direct(reader, client, head, *dest, wire_head, ctx);
    case routing::RouteDecision::Tunnel:
      break;
  }
  // Plain requests always share the multiplexed tunnel, whatever `multiplex` says.
  co_return co_await forward_via_mux(reader, client, head, dest->host, dest->port, wire_head, ctx);
}

}  // namespace kavlo::proxy
