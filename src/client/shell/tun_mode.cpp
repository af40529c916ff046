/*
 * Runs full-tunnel mode as a reconnect loop. RunLoop connects the VPN session through the injected
 * seams, reads the assigned address under the tunnel's read lock, builds a TUN device from it and
 * runs its packet loop, and waits reconnect_delay after each failure. Every connect, sleep and
 * packet-loop run is spawned on the background executor and reports back through one unbounded
 * channel, tagged with a step number. A separate watch task posts a Shutdown event onto the same
 * channel, so the loop's single receive sees whichever comes first. run_tun_mode_with sets up the
 * PID file, statistics task, signal listener and credentials, then calls run_tun_loop.
 */
#include "client/shell/tun_mode.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/shell/credentials.hpp"
#include "client/shell/pid_file.hpp"
#include "client/proxy/tun.hpp"
#include "client/shell/runtime.hpp"
#include "client/stats/stats.hpp"
#include "core/async/channel.hpp"
#include "core/log.hpp"
#include "core/log_error.hpp"

namespace kavlo::shell {

namespace asio = boost::asio;
using tunnel::VpnTunnelHandle;

// The delay doubles with each failure, with the exponent capped at 5 and the result capped at 30
// s: 1 failure gives 1000 << 1 = 2000 ms, 4 give 16000 ms, and 5 or more would give 32000 ms,
// which is cut to 30000; 0 gives 1000 ms.
std::chrono::milliseconds reconnect_delay(uint32_t failures) {
  uint32_t exp = std::min<uint32_t>(failures, 5);
  return std::chrono::milliseconds(std::min<uint64_t>(1000ull << exp, 30000));
}

namespace {

constexpr std::string_view kTarget = "kavlo";

// Every wait of the loop is one step whose outcome arrives on the loop's
// queue, beside the shutdown request: whichever comes first is handled and
// nothing that completes at the same moment is lost.
struct LoopEvent {
  enum class Kind { Shutdown, Connected, Slept, RunEnded };
  Kind kind = Kind::Shutdown;
  // step ties an outcome to the request that caused it: next_event drops any event whose step is
  // not the one awaited, which is how outcomes of abandoned connects and sleeps are discarded.
  // connected is set only for Connected, and run only for RunEnded.
  uint64_t step = 0;
  std::optional<Result<VpnTunnelHandle>> connected{};
  std::optional<Result<void>> run{};
};

// RunLoop holds both ends of the event channel for its whole life. step_ and shutdown_closed_
// carry over from one step to the next and are never reset.
class RunLoop {
 public:
  RunLoop(config::ServerUrl server, config::TunConfig tun, ShutdownSignal shutdown, TunLoopSeams seams)
      : server_(std::move(server)), tun_(std::move(tun)), shutdown_(std::move(shutdown)), seams_(std::move(seams)) {
    auto [tx, rx] = async::unbounded_channel<LoopEvent>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  asio::awaitable<Result<void>> run() {
    // The watch starts before the first connect, so a request made during it is seen; it is
    // stopped once the loop has returned.
    start_shutdown_watch();
    auto result = co_await loop();
    stop_shutdown_watch();
    if (result) LOG_INFO(kTarget, "TUN mode shutdown complete");
    co_return result;
  }

 private:
  asio::awaitable<Result<void>> loop() {
    // failures counts consecutive failures since the last successful connect; it sets each wait
    // and, after a failed connect, is checked against the give-up limit.
    uint32_t failures = 0;
    for (;;) {
      if (shutdown_.is_set()) {
        LOG_INFO(kTarget, "Shutdown signal received, exiting TUN mode");
        co_return Result<void>{};
      }
      LOG_INFO(kTarget, "Connecting VPN tunnel to {}:{}{} (attempt {})", server_.host, server_.port, server_.path,
               failures + 1);
      auto connected = co_await connect();
      if (!connected) continue;  // shutdown: the check above ends the mode
      if (!*connected) {
        const Error& e = connected->error();
        LOG_ERROR(kTarget, "Failed to connect VPN tunnel: {}", e);
        log_causes(kTarget, e);
        // Once the count reaches kMaxConnectAttempts (10), the error is returned with no further
        // wait.
        if (++failures >= kMaxConnectAttempts) {
          LOG_ERROR(kTarget, "Max connection attempts ({}) reached, giving up", kMaxConnectAttempts);
          co_return make_error("Failed to connect after {} attempts: {}", kMaxConnectAttempts, e.message());
        }
        LOG_WARN(kTarget, "Retrying in {} ms (attempt {}/{})", reconnect_delay(failures).count(), failures,
                 kMaxConnectAttempts);
        // A shutdown request cuts this wait short; the check at the top of the loop then ends the
        // mode.
        co_await sleep(reconnect_delay(failures));
        continue;
      }
      VpnTunnelHandle tunnel = std::move(**connected);
      LOG_INFO(kTarget, "VPN tunnel established successfully");
      // A successful connect resets the count, so a later failure starts again at the 2 s wait.
      failures = 0;

      std::optional<protocol::Ipv4Addr> ipv4, gateway;
      uint16_t mtu = 0;
      {
        auto g = co_await tunnel->lock.read();
        ipv4 = tunnel->tunnel.ipv4();
        gateway = tunnel->tunnel.gateway_ip();
        mtu = tunnel->tunnel.mtu();
      }
      if (!ipv4) {
        // A session without an address is a failure like any other, with its
        // wait: a server that never assigns one must not be hammered.
        LOG_ERROR(kTarget, "No IP address assigned by server - TUN mode requires server-assigned IP");
        ++failures;
        tunnel.reset();
        co_await sleep(reconnect_delay(failures));  // always the first wait: the connection reset the count
        continue;
      }
      std::string address = fmt::format("{}/24", ipv4->to_string());
      if (gateway) {
        LOG_INFO(kTarget, "Server assigned IP: {}, Gateway: {}, MTU: {}", address, gateway->to_string(), mtu);
      } else {
        LOG_INFO(kTarget, "Server assigned IP: {}, MTU: {} (gateway will be derived)", address, mtu);
      }

      // device is a local of this iteration, so it is closed when the iteration ends, which is
      // after the wait that follows a failed run.
      auto device = proxy::TunDevice::create(seams_.background, tun_, address, seams_.open_device);
      if (!device) {
        Error e = std::move(device).error().context("Failed to create TUN device");
        LOG_ERROR(kTarget, "Failed to create TUN device: {}", e);
        log_causes(kTarget, e);
        // Only a failed connect is checked against kMaxConnectAttempts, and the connect just made
        // reset the count, so this path lengthens the wait without ending the mode.
        ++failures;
        LOG_WARN(kTarget, "Retrying TUN device creation in {} ms", reconnect_delay(failures).count());
        co_await sleep(reconnect_delay(failures));
        continue;
      }
      LOG_INFO(kTarget, "TUN device ready");

      // The per-run stop flag is never raised: abandoning the run is what stops it.
      [[maybe_unused]] auto [stop_tx, stop_rx] = async::watch_flag();
      // The tunnel handle moves into the packet loop while device stays owned here;
      // run_packet_loop returns only after the loop has released the device.
      auto run = co_await run_packet_loop(*device, std::move(tunnel), std::move(stop_rx));
      // Shutdown is checked before the outcome, so a run that ended with an error while shutdown
      // was requested still ends the mode with success.
      if (shutdown_.is_set()) {
        LOG_INFO(kTarget, "Shutdown signal received, exiting TUN mode");
        co_return Result<void>{};
      }
      if (!run) co_return Result<void>{};  // the flag closed without a request: nothing can ask any more
      if (*run) {
        LOG_INFO(kTarget, "TUN device run completed normally");
        co_return Result<void>{};
      }
      LOG_ERROR(kTarget, "TUN device error: {}", run->error());
      log_causes(kTarget, run->error());
      ++failures;
      LOG_WARN(kTarget, "Tunnel disconnected, reconnecting in {} ms (attempt {}/{})",
               reconnect_delay(failures).count(), failures, kMaxConnectAttempts);
      // The interface stays up during the wait and goes before the next connect.
      co_await sleep(reconnect_delay(failures));
    }
  }

  // next_event waits for the outcome of `step`, or for a shutdown request;
  // nullopt for the request. Outcomes of abandoned steps are dropped. A flag
  // closed without a request ends only a packet-loop run (`any_end`).
  asio::awaitable<std::optional<LoopEvent>> next_event(LoopEvent::Kind kind, uint64_t step, bool any_end = false) {
    // A Shutdown event is always recorded in shutdown_closed_ first: the watch sends at most one,
    // and run_packet_loop must know once it has been consumed.
    for (;;) {
      auto ev = co_await rx_.recv();
      if (!ev) co_return std::nullopt;  // cannot happen while this loop holds a sender
      if (ev->kind == LoopEvent::Kind::Shutdown) {
        shutdown_closed_ = true;
        // Without any_end, a flag that closed unset lets connects and sleeps run to their outcome;
        // only a set flag cuts them short.
        if (any_end || shutdown_.is_set()) co_return std::nullopt;
        continue;
      }
      if (ev->kind == kind && ev->step == step) co_return ev;
    }
  }

  // connect runs one attempt; nullopt when a shutdown request came first.
  asio::awaitable<std::optional<Result<VpnTunnelHandle>>> connect() {
    // Each attempt gets a fresh step number, so the outcome of an earlier, abandoned attempt
    // cannot be taken for this one.
    uint64_t step = ++step_;
    asio::co_spawn(seams_.background, seams_.connect(),
                   [tx = tx_, step](std::exception_ptr e, Result<VpnTunnelHandle> r) mutable {
                     LoopEvent ev{LoopEvent::Kind::Connected, step};
                     // An exception escaping the connect coroutine becomes a plain error, so it
                     // counts as a failed attempt like any other.
                     ev.connected = e ? Result<VpnTunnelHandle>(Error("VPN tunnel connect failed")) : std::move(r);
                     tx.try_send(std::move(ev));
                   });
    auto ev = co_await next_event(LoopEvent::Kind::Connected, step);
    if (!ev) co_return std::nullopt;
    co_return std::move(*ev->connected);
  }

  // sleep waits `d` unless a shutdown request comes first.
  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    uint64_t step = ++step_;
    // The timer's outcome, exception or not, is always reported as Slept; the exception is not
    // examined.
    asio::co_spawn(seams_.background, seams_.sleep(d), [tx = tx_, step](std::exception_ptr) mutable {
      tx.try_send(LoopEvent{LoopEvent::Kind::Slept, step});
    });
    co_await next_event(LoopEvent::Kind::Slept, step);
  }

  // run_packet_loop runs the device's packet loop until it ends, or until a
  // shutdown request, which abandons it; nullopt in that case. It returns
  // only once the loop has let go of the device.
  asio::awaitable<std::optional<Result<void>>> run_packet_loop(proxy::TunDevice& device, VpnTunnelHandle tunnel,
                                                               async::FlagReceiver stop) {
    uint64_t step = ++step_;
    // The packet loop gets its own strand, so the cancellation posted below is emitted on the same
    // strand that runs the loop.
    auto strand = asio::make_strand(seams_.background);
    // The completion handler captures the signal, keeping it alive until the abandoned loop has
    // finished.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand, device.run(std::move(tunnel), std::move(stop)),
                   asio::bind_cancellation_slot(
                       cancel->slot(), [tx = tx_, step, cancel](std::exception_ptr e, Result<void> r) mutable {
                         LoopEvent ev{LoopEvent::Kind::RunEnded, step};
                         ev.run = e ? Result<void>(Error("TUN packet loop abandoned")) : std::move(r);
                         tx.try_send(std::move(ev));
                       }));
    std::optional<LoopEvent> ev;
    // The watch sends at most one Shutdown event; if an earlier step already consumed it, none
    // will arrive, so the run is abandoned at once instead of waited for.
    if (!shutdown_closed_) ev = co_await next_event(LoopEvent::Kind::RunEnded, step, true);
    if (ev) co_return std::move(*ev->run);
    LOG_INFO(kTarget, "Shutdown signal received during tunnel run");
    // Terminal cancellation ends the packet loop, and its completion still arrives as RunEnded
    // through the handler above.
    asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    // This waits for this run's RunEnded and drops every other event, because device belongs to
    // loop() and is destroyed as soon as the mode returns.
    for (;;) {
      auto done = co_await rx_.recv();
      if (done && done->kind == LoopEvent::Kind::RunEnded && done->step == step) break;
    }
    co_return std::nullopt;
  }

  void start_shutdown_watch() {
    watch_strand_ = asio::make_strand(seams_.background);
    watch_cancel_ = std::make_shared<asio::cancellation_signal>();
    // The watch takes its own copies of the flag receiver and a sender, so it never touches
    // RunLoop's members after it starts.
    auto watch = [](ShutdownSignal s, async::Sender<LoopEvent> tx) -> asio::awaitable<void> {
      co_await wait_for_shutdown(std::move(s));
      auto state = co_await asio::this_coro::cancellation_state;
      // A wait ended by stop_shutdown_watch's cancellation sends nothing; only a real change or
      // close of the flag becomes a Shutdown event.
      if (state.cancelled() == asio::cancellation_type::none) tx.try_send(LoopEvent{LoopEvent::Kind::Shutdown});
    };
    asio::co_spawn(*watch_strand_, watch(shutdown_, tx_),
                   asio::bind_cancellation_slot(watch_cancel_->slot(), [keep = watch_cancel_](std::exception_ptr) {}));
  }

  void stop_shutdown_watch() {
    // The cancellation is emitted on the watch's strand, where the watch coroutine runs; run()
    // calls this only after loop has returned.
    asio::post(*watch_strand_, [c = watch_cancel_] { c->emit(asio::cancellation_type::terminal); });
  }

  config::ServerUrl server_;
  config::TunConfig tun_;
  ShutdownSignal shutdown_;
  TunLoopSeams seams_;
  async::Sender<LoopEvent> tx_;
  async::Receiver<LoopEvent> rx_;
  // step_ numbers every connect, sleep and packet-loop run in turn.
  uint64_t step_ = 0;
  // shutdown_closed_ is set once the single Shutdown event has been read, and is never cleared.
  bool shutdown_closed_ = false;
  std::optional<asio::strand<asio::any_io_executor>> watch_strand_;
  std::shared_ptr<asio::cancellation_signal> watch_cancel_;
};

asio::awaitable<void> sleep_on(asio::any_io_executor ex, std::chrono::milliseconds d) {
  asio::steady_timer timer(ex, d);
  // as_tuple makes a cancelled or failed wait return normally instead of throwing, so a sleep
  // always finishes quietly.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<void>> run_tun_mode_with(std::shared_ptr<const config::ClientConfig> shared) {
  // The reference stays valid because the coroutine frame owns shared for the whole run.
  const config::ClientConfig& config = *shared;
  LOG_INFO(kTarget, "Starting KAVLO Client in TUN mode (full VPN)");
  LOG_INFO(kTarget, "Server: {}", config.server_address);
  LOG_INFO(kTarget, "TUN interface: {} (IP will be assigned by server)",
           config.tun.interface_name.value_or("(auto-assigned by OS)"));
  Runtime& rt = Runtime::current();
  // The PID file comes first; if it fails, nothing else is started.
  auto guard = co_await write_pid_file(rt.blocking_executor(), config.data_dir);
  if (!guard) co_return std::move(guard).error();
  config::ServerUrl server = config::parse_server_url(config.server_address);
  auto stats = co_await stats::StatsCollector::create(rt.blocking_executor(), std::filesystem::path(config.data_dir));
  stats->start(rt.executor());

  // A failure to catch the signals is reported: a client that cannot be
  // stopped cleanly must not pretend it can.
  auto listener = ShutdownListener::listen(rt.executor());
  if (!listener) co_return std::move(listener).error();
  // The sender goes to the signal task and the receiver to the run loop; the first signal sets and
  // closes the flag.
  auto shutdown = async::watch_flag();
  (*listener)->start(std::move(shutdown.first));

  auto loaded = co_await load_credentials(rt.blocking_executor(), config.identity_key_file, config.prekey_bundle,
                                          KeyLoadWording::FullTunnel);
  Result<session::Credentials>& credentials = *loaded;
  if (!credentials) co_return std::move(credentials).error();
  TunLoopSeams seams;
  // The credentials are moved into the connect seam once and reused by every attempt; the endpoint
  // is also computed only once.
  seams.connect = [endpoint = server_endpoint(config), credentials = std::move(*credentials)] {
    return tunnel::connect_vpn_tunnel(endpoint, credentials);
  };
  seams.sleep = [ex = rt.executor()](std::chrono::milliseconds d) { return sleep_on(ex, d); };
  seams.open_device = platform::open_tun;
  seams.background = rt.executor();
  co_return co_await run_tun_loop(std::move(server), config.tun, std::move(shutdown.second), std::move(seams));
}

}  // namespace

asio::awaitable<Result<void>> run_tun_mode(config::ClientConfig config) {
  // run_tun_mode is not itself a coroutine, so its by-value config would be gone before the
  // returned awaitable runs; moving it into a shared_ptr parameter of the coroutine keeps it in
  // the coroutine frame.
  return run_tun_mode_with(std::make_shared<const config::ClientConfig>(std::move(config)));
}

asio::awaitable<Result<void>> run_tun_loop(config::ServerUrl server, config::TunConfig tun, ShutdownSignal shutdown,
                                           TunLoopSeams seams) {
  // The loop object lives in this coroutine's frame, so its channel and fields outlive every step
  // it awaits.
  RunLoop loop(std::move(server), std::move(tun), std::move(shutdown), std::move(seams));
  co_return co_await loop.run();
}

}  // namespace kavlo::shell
