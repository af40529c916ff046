#include "client/proxy/tunnel_access.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/net/socket_io.hpp"
#include "client/proxy/proxy_common.hpp"
#include "core/endpoint_text.hpp"
#include "client/tunnel/mux_tunnel.hpp"
#include "client/tunnel/stream_relay.hpp"
#include "core/log.hpp"
#include "core/protocol/target_address.hpp"

namespace kavlo::proxy {

namespace {

// The relay branch logs as the connector it belongs to.
constexpr const char* kConnectorTarget = "kavlo::proxy_common";

// connect_within runs MuxTunnel::connect, giving up after `limit`. The
// connect and the timer each report to one queue, so neither result is lost;
// a tunnel that arrives too late is dropped.
asio::awaitable<Result<std::shared_ptr<tunnel::MuxTunnel>>> connect_within(const ProxyContext& ctx,
                                                                           const std::string& path,
                                                                           std::chrono::milliseconds limit) {
  using Outcome = std::optional<Result<std::shared_ptr<tunnel::MuxTunnel>>>;  // nullopt: the time ran out
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = async::unbounded_channel<Outcome>();
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  const asio::any_io_executor home = ctx.mux_tunnel->home.value_or(ex);
  asio::co_spawn(
      home,
      [endpoint = ctx.endpoint, credentials = ctx.credentials, path, tx = tx, timer, ex,
       relocation = ctx.mux_tunnel->relocation]() mutable -> asio::awaitable<void> {
        auto r = co_await tunnel::MuxTunnel::connect(endpoint, credentials, path, relocation);
        asio::post(ex, [timer] { timer->cancel(); });  // the timer is used where it waits
        tx.try_send(Outcome(std::move(r)));
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [timer, tx = std::move(tx)]() -> asio::awaitable<void> {
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (!ec) tx.try_send(Outcome());
      },
      asio::detached);
  auto first = co_await rx.recv();
  if (!first || !*first) co_return make_error("timed out after {} ms", limit.count());
  co_return std::move(**first);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<tunnel::MuxTunnel>>> acquire_mux_tunnel(const ProxyContext& ctx,
                                                                               const std::string& path,
                                                                               const MuxWording& wording) {
  MuxTunnelSlot& s = *ctx.mux_tunnel;
  const uint64_t ended_before = s.attempts.load(std::memory_order_acquire);
  // Held from the dead check through a whole connect: connections that find
  // the tunnel dead together cause one reconnect, in arrival order.
  auto guard = s.mutex.try_lock();
  if (!guard.owns_lock()) guard = co_await s.mutex.lock();
  auto& slot = s.tunnel;
  if (slot && !slot->is_alive()) {
    LOG_WARN(wording.log_target, "{}", wording.dead_warning);
    slot.reset();
  }
  if (!slot) {
    std::string server = fmt::format("{}{}", endpoint_text(ctx.endpoint.host, ctx.endpoint.port), path);
    // An attempt at the same server failed while this connection waited: its
    // failure is this one's too. Behind a server that never answers, the
    // tenth connection would otherwise wait out ten deadlines.
    if (s.failed && s.failed->attempt > ended_before && s.failed->server == server)
      co_return s.failed->error.context(wording.connect_error);
    auto t = co_await connect_within(ctx, path, ctx.deadlines.connect + ctx.deadlines.handshake);
    const uint64_t attempt = s.attempts.load(std::memory_order_relaxed) + 1;
    s.attempts.store(attempt, std::memory_order_release);
    if (!t) {
      s.failed = MuxTunnelSlot::Failure{attempt, std::move(server), t.error()};
      co_return std::move(t).error().context(wording.connect_error);
    }
    s.failed.reset();
    if (wording.log_connected)
      LOG_INFO(wording.log_target, "Multiplexed tunnel connected to {}{}", endpoint_text(ctx.endpoint.host, ctx.endpoint.port),
               path);
    slot = std::move(*t);
  }
  co_return slot;
}

asio::awaitable<Result<OpenedFlow>> open_flow(std::shared_ptr<tunnel::MuxTunnel> tunnel, std::string host,
                                              uint16_t port) {
  auto f = co_await tunnel->open_flow(std::move(host), port);
  if (!f) co_return std::move(f).error();
  OpenedFlow out;
  out.flow_id = f->flow_id;
  out.tx = std::move(*f->tx);
  out.rx = std::move(*f->rx);
  out.flow = std::make_shared<OpenedFlow::Held>(OpenedFlow::Held{std::move(tunnel), std::move(*f)});
  out.failed = [held = out.flow] { return held->flow.failure().has_value(); };
  co_return out;
}

asio::awaitable<Result<void>> run_stream_relay(tcp::socket client, tcp::endpoint peer, std::string target,
                                               const ProxyContext& ctx, Bytes pending) {
  const auto ex = co_await asio::this_coro::executor;
  std::optional<async::Relocation> relocation;
  if (ctx.relay_spares) {
    if (auto spare = ctx.relay_spares->after(ex)) relocation = async::Relocation{std::move(*spare)};
  }
  auto relay = co_await tunnel::StreamRelay::connect(ctx.endpoint, ctx.credentials, std::move(relocation));
  if (!relay) {
    net::reset_connection(client);
    co_return std::move(relay).error();
  }
  auto frame = protocol::TargetAddressFrame::parse(target);
  Result<Bytes> bytes = frame ? frame->encode() : Result<Bytes>(frame.error());
  if (!bytes) {
    net::reset_connection(client);
    co_return std::move(bytes).error();
  }
  if (auto sent = relay->send_frame(*bytes); !sent) {
    net::reset_connection(client);
    co_return std::move(sent).error().context("Failed to send target address");
  }
  LOG_DEBUG(kConnectorTarget, "Sent target address to server: {}", target);
  // Bytes already taken off the client go first, in frames no larger than
  // the relay's own reads, so the target sees the stream in order.
  for (size_t off = 0; off < pending.size(); off += tunnel::kRelayReadSize) {
    const size_t n = std::min(tunnel::kRelayReadSize, pending.size() - off);
    if (auto sent = relay->send_frame(ByteView(pending.data() + off, n)); !sent) {
      net::reset_connection(client);
      co_return std::move(sent).error().context("Failed to send data read ahead");
    }
  }
  auto result = co_await relay->run(std::move(client), ctx.client_fin_limit);
  LOG_DEBUG(kConnectorTarget, "Legacy tunnel connection closed for {}", endpoint_text(peer));
  co_return result;
}

}  // namespace kavlo::proxy
