#include "client/proxy/tun.hpp"

#include <array>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/channel.hpp"
#include "core/async/mutex.hpp"
#include "core/async/strand.hpp"
#include "core/log.hpp"
#include "core/parse_int.hpp"

namespace kavlo::proxy {

namespace asio = boost::asio;
using tunnel::TunnelFrame;
using tunnel::TunnelFrameKind;
using tunnel::VpnTunnelHandle;

namespace {

constexpr std::string_view kTarget = "kavlo::tun";
constexpr std::chrono::milliseconds kRetryPause{10};
// The read buffer holds the largest IP packet: the interface's MTU can be
// raised under the client, and a packet cut to the buffer must never go out.
constexpr size_t kReadBuffer = 65535;
// Packets read from the device in one turn at the most, so the other sources
// get theirs.
constexpr size_t kDeviceBurst = 64;
// After a look behind a packet found nothing, how often the next ones look.
constexpr unsigned kProbeEvery = 8;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Each source of the loop has a task of its own. The stop flag's and the
// keepalive's produce one event, queue it for the loop and wait until the
// loop has handled it. The device's and the tunnel's handle their events
// themselves, where they arise: a packet crosses without a trip through the
// loop, and the device buffer is never read into while its packet is
// handled. Only what ends the run goes to the loop from those two. Handlers
// still run one at a time, each holding the loop's turn (PacketLoop::handling_).
enum Source : size_t { kStopFlag, kKeepalive, kDevice, kFrame, kSourceCount };

struct Event {
  explicit Event(Source s) : source(s) {}
  Source source;
  Result<size_t> read = size_t{0};
  Result<TunnelFrame> frame = TunnelFrame{};
  std::optional<Result<void>> end;  // a handling task's end of the run
  std::exception_ptr failure;       // what a handling task threw
};

// Readers owns the readers' cancellation signals and their way of reporting their end.
struct Readers {
  std::array<asio::cancellation_signal, kSourceCount> cancel;
  async::Sender<int> done_tx;
};

template <class Produce>
asio::awaitable<void> reader(Produce produce, async::Sender<Event> out, async::Receiver<int> go) {
  for (;;) {
    std::optional<Event> ev = co_await produce();
    if (!ev || !out.try_send(std::move(*ev))) co_return;
    if (!co_await go.recv()) co_return;
  }
}

template <class Produce, class Handle>
asio::awaitable<void> handler(Produce produce, Handle handle, async::Sender<Event> out) {
  for (;;) {
    std::optional<Event> ev = co_await produce();
    // A stopped run cancels its tasks: what was produced then is not handled.
    if (!ev || co_await cancelled()) co_return;
    try {
      ev->end = co_await handle(*ev);
    } catch (...) {
      ev->failure = std::current_exception();
    }
    if (ev->end || ev->failure) {
      out.try_send(std::move(*ev));
      co_return;
    }
  }
}

class PacketLoop {
 public:
  PacketLoop(platform::TunInterface& device, VpnTunnelHandle tunnel, async::FlagReceiver stop,
             std::chrono::milliseconds keepalive)
      : device_(device), buf_(kReadBuffer), tunnel_(std::move(tunnel)), stop_(std::move(stop)), keepalive_(keepalive) {}

  asio::awaitable<Result<void>> run() {
    auto ex = co_await asio::this_coro::executor;
    auto strand = async::own_strand(ex);
    start_readers(strand);
    Result<void> result;
    std::exception_ptr failure;
    try {
      result = co_await loop();
    } catch (...) {
      failure = std::current_exception();
    }
    // Stop every reader and wait for all of them: they use the device and the buffer.
    asio::post(strand, [readers = readers_] {
      for (auto& c : readers->cancel) c.emit(asio::cancellation_type::terminal);
    });
    std::weak_ptr<Readers> alive = readers_;
    readers_.reset();
    go_.fill({});
    events_rx_ = {};
    // A cancellation arriving now only cuts one wait short: keep counting
    // until every reader has reported, or none is left that could.
    for (size_t ended = 0; ended < kSourceCount;) {
      if (co_await done_rx_.recv()) {
        ++ended;
      } else if (alive.expired()) {
        break;
      }
    }
    if (failure) std::rethrow_exception(failure);
    co_return result;
  }

 private:
  void start_readers(asio::any_io_executor strand) {
    auto events = async::unbounded_channel<Event>();
    async::Sender<Event> events_tx = std::move(events.first);
    events_rx_ = std::move(events.second);
    auto done = async::unbounded_channel<int>();
    done_rx_ = std::move(done.second);
    readers_ = std::make_shared<Readers>();
    readers_->done_tx = std::move(done.first);

    auto when_done = [&](Source s) {
      return asio::bind_cancellation_slot(readers_->cancel[s].slot(), [readers = readers_](std::exception_ptr) {
        readers->done_tx.try_send(1);
      });
    };
    auto spawn = [&](Source s, auto produce) {
      auto go = async::unbounded_channel<int>();
      go_[s] = std::move(go.first);
      asio::co_spawn(strand, reader(std::move(produce), events_tx, std::move(go.second)), when_done(s));
    };
    auto spawn_handler = [&](Source s, auto produce, auto handle) {
      asio::co_spawn(strand, handler(std::move(produce), std::move(handle), events_tx), when_done(s));
    };

    // The stop flag: one event per change; a closed flag never changes again.
    spawn(kStopFlag, [stop = stop_, closed = false]() mutable -> asio::awaitable<std::optional<Event>> {
      if (closed) co_return std::nullopt;
      if (!co_await stop.changed()) closed = true;
      co_return Event{kStopFlag};
    });
    // The keepalive ticks fall due every interval from now; late ones follow back to back.
    auto timer = std::make_shared<asio::steady_timer>(strand);
    spawn(kKeepalive, [timer, next = std::chrono::steady_clock::now(),
                       period = keepalive_]() mutable -> asio::awaitable<std::optional<Event>> {
      next += period;
      timer->expires_at(next);
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      co_return Event{kKeepalive};
    });
    spawn_handler(
        kDevice,
        [this]() -> asio::awaitable<std::optional<Event>> {
          Event ev{kDevice};
          ev.read = co_await device_.read(buf_);
          co_return ev;
        },
        [this](const Event& ev) -> asio::awaitable<std::optional<Result<void>>> {
          auto turn = co_await handling_.lock();
          co_return co_await on_packet(ev.read);
        });
    // The frame queue has this one reader, so it waits without the session's
    // lock and a send never queues behind a frame wait.
    spawn_handler(
        kFrame,
        [tunnel = tunnel_]() -> asio::awaitable<std::optional<Event>> {
          Event ev{kFrame};
          ev.frame = co_await tunnel->tunnel.recv_from_tunnel();
          if (ev.frame) {
            LOG_TRACE(kTarget, "recv_from_tunnel: received frame flow_id={}, payload_len={}", ev.frame->flow_id,
                      ev.frame->payload.size());
          }
          co_return ev;
        },
        [this](const Event& ev) -> asio::awaitable<std::optional<Result<void>>> {
          auto turn = co_await handling_.lock();
          co_return co_await on_frame(ev.frame);
        });
  }

  // loop handles one event at a time until one of them ends the run.
  asio::awaitable<Result<void>> loop() {
    for (;;) {
      if (co_await cancelled()) co_return Error("TUN packet loop abandoned");
      auto ev = co_await events_rx_.recv();
      if (!ev) co_return Error("TUN packet loop abandoned");
      if (ev->failure) std::rethrow_exception(ev->failure);
      if (ev->end) co_return std::move(*ev->end);
      std::optional<Result<void>> end;
      {
        auto turn = co_await handling_.lock();
        if (ev->source == kStopFlag) {
          end = on_stop_flag();
        } else {
          end = co_await on_keepalive();
        }
      }
      if (end) co_return std::move(*end);
      go_[ev->source].try_send(1);
    }
  }

  std::optional<Result<void>> on_stop_flag() {
    if (!stop_.is_set()) return std::nullopt;
    LOG_INFO(kTarget, "TUN device received shutdown signal, stopping...");
    LOG_INFO(kTarget, "TUN device stopped gracefully");
    return Result<void>{};
  }

  asio::awaitable<bool> writer_closed() {
    auto g = co_await tunnel_->lock.read();
    co_return tunnel_->tunnel.ws_sender().is_closed();
  }

  asio::awaitable<std::optional<Result<void>>> on_keepalive() {
    if (co_await writer_closed()) {
      LOG_ERROR(kTarget, "WebSocket writer closed, tunnel is dead");
      co_return Error("Tunnel writer closed");
    }
    Result<void> sent;
    {
      auto g = co_await tunnel_->lock.write();
      sent = co_await tunnel_->tunnel.send_mux_frame({}, TunnelFrameKind::Keepalive);
    }
    if (!sent) {
      LOG_DEBUG(kTarget, "Keepalive failed: {}", std::move(sent).error().context("Failed to send keepalive"));
    } else {
      LOG_TRACE(kTarget, "Keepalive sent");
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<Result<void>>> on_packet(const Result<size_t>& read) {
    if (!read) {
      LOG_ERROR(kTarget, "Failed to read from TUN device: {}", read.error().message());
      // An interface deleted under us never comes back: give the run loop the chance to make a new one.
      if (platform::is_device_gone(read.error())) co_return make_error("TUN device failed: {}", read.error().message());
      co_await pause(kRetryPause);
      co_return std::nullopt;
    }
    // Packets already queued behind this one go out in the same turn: the
    // connection's writer then sends them in one write. A look that finds
    // nothing costs a system call: after one, only every kProbeEvery-th
    // packet looks, until a look finds more again.
    size_t n = *read;
    for (size_t burst = 1; n > 0; ++burst) {
      if (auto end = co_await send_packet(ByteView(buf_.data(), n))) co_return end;
      if (burst == kDeviceBurst) break;
      // Segments of a packet the device has cut are at hand without a system call.
      if (burst == 1 && !probing_ && !device_.holds_packets() && ++unprobed_ < kProbeEvery) break;
      auto more = device_.try_read(buf_);
      if (burst == 1) {
        probing_ = more.has_value();
        unprobed_ = 0;
      }
      if (!more || !*more) break;  // none queued, or an error the next read reports
      n = **more;
    }
    co_return std::nullopt;
  }

  // send_packet sends one packet read from the device into the tunnel.
  asio::awaitable<std::optional<Result<void>>> send_packet(ByteView packet) {
    const size_t n = packet.size();
    LOG_TRACE(kTarget, "Read {} bytes from TUN", n);
    if (log::enabled(log::Level::Trace)) {
      if (auto info = parse_packet_info(packet)) {
        LOG_TRACE(kTarget, "TUN -> Tunnel: {} {}:{} -> {}:{}", debug_name(info->protocol),
                  protocol::to_string(info->src_ip), info->src_port.value_or(0), protocol::to_string(info->dst_ip),
                  info->dst_port.value_or(0));
      }
    }
    Result<void> sent;
    {
      auto g = co_await tunnel_->lock.write();
      sent = co_await tunnel_->tunnel.send_mux_frame(packet, TunnelFrameKind::Data);
    }
    if (sent) co_return std::nullopt;
    LOG_ERROR(kTarget, "Failed to send packet to tunnel: {}",
              std::move(sent).error().context("Failed to send data through tunnel"));
    if (co_await writer_closed()) co_return Error("Tunnel writer closed");
    co_return std::nullopt;  // the packet is lost, the tunnel goes on
  }

  asio::awaitable<std::optional<Result<void>>> on_frame(const Result<TunnelFrame>& frame) {
    if (!frame) {
      LOG_ERROR(kTarget, "Failed to receive from tunnel: {}", frame.error());
      auto g = co_await tunnel_->lock.read();
      if (!tunnel_->tunnel.is_connected() || tunnel_->tunnel.ws_sender().is_closed()) {
        // A server taken for dead may never read what is still queued for it:
        // its connection is ended now, not once that queue is written.
        tunnel_->tunnel.ws_sender().abort();
        co_return Error("Tunnel disconnected");
      }
      co_await pause(kRetryPause);
      co_return std::nullopt;
    }
    // Frames already queued behind this one are written in the same turn,
    // all at once: the device may merge a flow's segments into one write.
    add_frame(frame->payload);
    for (size_t burst = 1; burst < kDeviceBurst; ++burst) {
      auto next = tunnel_->tunnel.try_recv_from_tunnel();
      if (!next) break;
      LOG_TRACE(kTarget, "recv_from_tunnel: received frame flow_id={}, payload_len={}", next->flow_id,
                next->payload.size());
      add_frame(held_.emplace_back(std::move(next->payload)));
    }
    // Every flow is written alike; the device refuses what is not an IP packet.
    co_await device_.write_all(to_write_, [](const Error& e) {
      LOG_ERROR(kTarget, "Failed to write to TUN device: {}", e.message());
    });
    to_write_.clear();
    held_.clear();
    co_return std::nullopt;
  }

  // add_frame queues one packet from the tunnel for the device; `payload` stays until the write.
  void add_frame(const Bytes& payload) {
    if (payload.empty()) {
      LOG_TRACE(kTarget, "recv_from_tunnel returned empty data");
      return;
    }
    LOG_TRACE(kTarget, "TUN RX: Received {} bytes from tunnel", payload.size());
    if (log::enabled(log::Level::Trace)) {
      if (auto info = parse_packet_info(payload)) {
        LOG_TRACE(kTarget, "TUN RX: {} {} -> {} ({} bytes)", debug_name(info->protocol),
                  protocol::to_string(info->src_ip), protocol::to_string(info->dst_ip), payload.size());
      }
    }
    to_write_.emplace_back(payload);
  }

  platform::TunInterface& device_;
  Bytes buf_;
  std::deque<Bytes> held_;         // the frames of a burst until they are written
  std::vector<ByteView> to_write_;  // and their packets, in order
  bool probing_ = true;    // the last look behind a packet found more
  unsigned unprobed_ = 0;  // packets since the last look
  VpnTunnelHandle tunnel_;
  async::FlagReceiver stop_;
  std::chrono::milliseconds keepalive_;

  async::AsyncMutex handling_;  // the turn: held by the handler that runs
  std::shared_ptr<Readers> readers_;
  async::Receiver<Event> events_rx_;
  async::Receiver<int> done_rx_;
  std::array<async::Sender<int>, kSourceCount> go_;
};

Result<std::pair<protocol::Ipv4Addr, uint8_t>> parse_address(std::string_view text) {
  auto slash = text.find('/');
  auto addr = protocol::Ipv4Addr::parse(text.substr(0, slash));
  uint8_t prefix = 32;
  if (slash != std::string_view::npos) {
    auto p = parse_digits<uint8_t>(text.substr(slash + 1));
    if (!p || *p > 32) addr.reset();
    prefix = p.value_or(0);
  }
  if (!addr) return make_error("Invalid TUN address: {}", text);
  return std::pair{*addr, prefix};
}

}  // namespace

Result<TunDevice> TunDevice::create(asio::any_io_executor ex, config::TunConfig config, std::string_view address,
                                    const platform::TunFactory& open) {
  auto parsed = parse_address(address);
  if (!parsed) return std::move(parsed).error();
  if (config.interface_name) {
    LOG_INFO(kTarget, "Creating TUN device '{}' with IP {}", *config.interface_name, address);
  } else {
    LOG_INFO(kTarget, "Creating TUN device with auto-assigned name");
  }
  platform::TunSettings settings;
  settings.name = config.interface_name;
  settings.address = parsed->first.octets;
  settings.prefix_len = parsed->second;
  settings.mtu = config.mtu;
  auto opened = open(ex, settings);
  if (!opened) {
    auto& failure = opened.error();
    if (failure.step == platform::TunOpenError::Step::Async)
      return std::move(failure.error).context("Failed to create async TUN device");
    return std::move(failure.error)
        .context(config.interface_name ? fmt::format("Failed to create TUN device '{}'", *config.interface_name)
                                       : std::string("Failed to create TUN device (auto-name)"));
  }
  std::string name = (*opened)->name();
  if (name.empty()) name = "unknown";
  LOG_INFO(kTarget, "TUN device '{}' created with IP {}/{}, MTU {}", name, parsed->first.to_string(),
           parsed->second, config.mtu);
  return TunDevice(std::move(*opened), std::move(config));
}

asio::awaitable<Result<void>> TunDevice::run(VpnTunnelHandle tunnel, async::FlagReceiver stop) {
  LOG_INFO(kTarget, "Starting TUN device {}", config.interface_name.value_or("(auto)"));
  if (!device) co_return Error("TUN device not initialized");
  {
    auto g = co_await tunnel->lock.read();
    if (!tunnel->tunnel.is_connected()) co_return Error("Tunnel not connected");
  }
  LOG_INFO(kTarget, "TUN device running, processing packets...");
  // From here a cancellation must not unwind past the readers: they are
  // stopped and awaited first.
  co_await asio::this_coro::throw_if_cancelled(false);
  PacketLoop loop(*device, std::move(tunnel), std::move(stop), keepalive_interval);
  co_return co_await loop.run();
}

}  // namespace kavlo::proxy
