#include "client/proxy/tunnel_access.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"

#include "client/tunnel/mux_tunnel.hpp"
#include "client/tunnel/stream_relay.hpp"

namespace kavlo::proxy {

namespace {

std::string authority(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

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
  asio::co_spawn(
      ex,
      [endpoint = session::ServerEndpoint{ctx.server_host, ctx.server_port, ctx.server_path, ctx.sni_hostname,
                                          ctx.tls_fingerprint, ctx.server_identity},
       credentials = session::Credentials{ctx.identity_key, ctx.prekey_bundle}, path, tx = tx,
       timer]() mutable -> asio::awaitable<void> {
        auto r = co_await tunnel::MuxTunnel::connect(endpoint, credentials, path);
        timer->cancel();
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
  // Held from the dead check through a whole connect: connections that find
  // the tunnel dead together cause one reconnect, in arrival order.
  auto guard = co_await ctx.mux_tunnel->mutex.lock();
  auto& slot = ctx.mux_tunnel->tunnel;
  if (slot && !slot->is_alive()) {
    LOG_WARN(wording.log_target, "{}", wording.dead_warning);
    slot.reset();
  }
  if (!slot) {
    auto t = co_await connect_within(ctx, path, ctx.deadlines.connect + ctx.deadlines.handshake);
    if (!t) co_return std::move(t).error().context(wording.connect_error);
    if (wording.log_connected)
      LOG_INFO(wording.log_target, "Multiplexed tunnel connected to {}{}", authority(ctx.server_host, ctx.server_port),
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
  auto flow = std::make_shared<tunnel::MuxFlow>(std::move(*f));
  out.failed = [flow] { return flow->failure().has_value(); };
  out.failure = [flow] { return flow->failure(); };
  // The tunnel handle goes with the flow, so a replaced tunnel lives while it has flows.
  out.flow = std::shared_ptr<void>(flow.get(), [flow, tunnel](void*) mutable {
    flow.reset();
    tunnel.reset();
  });
  co_return out;
}

asio::awaitable<Result<void>> run_stream_relay(tcp::socket client, tcp::endpoint peer, std::string target,
                                               const ProxyContext& ctx, Bytes pending) {
  tunnel::RelayParams params;
  params.server_host = ctx.server_host;
  params.server_port = ctx.server_port;
  params.server_path = ctx.server_path;
  params.sni_hostname = ctx.sni_hostname;
  params.tls_fingerprint = ctx.tls_fingerprint;
  params.server_identity = ctx.server_identity;
  params.identity_key = ctx.identity_key;
  params.prekey_bundle = ctx.prekey_bundle;
  params.client_fin_limit = ctx.client_fin_limit;
  co_return co_await tunnel::stream_relay_connect_and_run(std::move(client), peer, std::move(target), params,
                                                          std::move(pending));
}

void reset_client(tcp::socket& s) { tunnel::reset_connection(s); }

}  // namespace kavlo::proxy
