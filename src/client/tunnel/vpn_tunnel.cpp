#include "client/tunnel/vpn_tunnel.hpp"

#include <chrono>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/session/handshake.hpp"
#include "client/session/receive_frames.hpp"
#include "client/session/server_session.hpp"
#include "client/stats/metrics_source.hpp"
#include "core/async/strand.hpp"
#include "core/log.hpp"
#include "core/protocol/mux_frame.hpp"
#include "core/protocol/padding.hpp"
#include "core/protocol/wire.hpp"

namespace kavlo::tunnel {

namespace {

constexpr std::string_view kTarget = "kavlo::tunnel";

uint64_t unix_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 sends 0 rather than a wrapped-around time.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string debug_optional(const std::optional<protocol::Ipv4Addr>& a) {
  return a ? fmt::format("Some({})", a->to_string()) : std::string("None");
}

std::string debug_list(const std::vector<protocol::IpAddr>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i) out += ", ";
    out += protocol::to_string(addrs[i]);
  }
  return out + "]";
}

std::string debug_bytes(ByteView b) { return fmt::format("Some([{}])", fmt::join(b, ", ")); }

// AssignmentWait is how the wait for the address assignment ended.
enum class AssignmentWait { Received, Closed, TimedOut };

// wait_for_assignment takes the assignment from `rx`, waiting at most `limit`.
// On a time-out the channel is closed first and then drained, so an
// assignment that arrives at the same moment is still taken, never dropped.
asio::awaitable<std::pair<AssignmentWait, std::optional<protocol::VirtualIp>>> wait_for_assignment(
    async::Receiver<protocol::VirtualIp>& rx, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = async::own_strand(ex);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto timer = std::make_shared<asio::steady_timer>(strand, limit);
  timer->async_wait([cancel, timed_out](boost::system::error_code ec) {
    if (ec) return;
    timed_out->store(true);
    cancel->emit(asio::cancellation_type::terminal);
  });
  auto value = co_await asio::co_spawn(strand, rx.recv(),
                                       asio::bind_cancellation_slot(cancel->slot(), asio::use_awaitable));
  asio::post(strand, [timer] { timer->cancel(); });
  if (value) co_return std::pair{AssignmentWait::Received, std::move(value)};
  rx.close();
  if (auto late = rx.try_recv()) co_return std::pair{AssignmentWait::Received, std::move(late)};
  co_return std::pair{timed_out->load() ? AssignmentWait::TimedOut : AssignmentWait::Closed, std::nullopt};
}

}  // namespace

std::array<uint8_t, 12> keepalive_payload(uint64_t now_ms) {
  // ControlMessage::Keepalive in its compact form: variant index 4, then the time, both little-endian.
  std::array<uint8_t, 12> out{};
  out[0] = 4;
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(now_ms >> (8 * i));
  return out;
}

VpnTunnel::VpnTunnel(transport::WsSender ws_sender, async::Receiver<TunnelFrame> frame_rx, std::shared_ptr<session::GuardedRatchet> ratchet,
                     std::shared_ptr<std::atomic<bool>> connected, std::optional<protocol::Ipv4Addr> ipv4,
                     std::optional<protocol::Ipv4Addr> gateway_ip, uint16_t mtu)
    : ws_sender_(std::move(ws_sender)),
      frame_rx_(std::move(frame_rx)),
      ratchet_(std::move(ratchet)),
      connected_(std::move(connected)),
      ipv4_(ipv4),
      gateway_ip_(gateway_ip),
      mtu_(mtu) {}

asio::awaitable<Result<void>> VpnTunnel::send_mux_frame(ByteView payload, TunnelFrameKind kind) {
  std::array<uint8_t, 12> keepalive{};
  uint32_t flow = protocol::kTunnelDataFlow;
  if (kind == TunnelFrameKind::Keepalive) {
    keepalive = keepalive_payload(unix_time_ms());
    payload = keepalive;
    flow = protocol::kControlFlow;
  }
  LOG_TRACE(kTarget, "SEND_MUX: flow_id={}, payload_len={}", flow, payload.size());
  // Dropped before it is sealed: the session's message numbers show no gap.
  if (kind == TunnelFrameKind::Data && ws_sender_.queued() >= kSendQueueLimit) {
    ++dropped_;
    LOG_TRACE(kTarget, "Send queue full, dropped {} bytes", payload.size());
    co_return Result<void>{};
  }

  // Sealed from its parts: the frame is never copied together.
  auto head = protocol::mux_frame_header(flow, payload.size());
  if (!head) co_return make_error("Failed to encode multiplexed frame: {}", head.error().display());
  // A frame the padding prefix cannot state fails here rather than going out cut short.
  auto pad = protocol::frame_padding(head->size() + payload.size());
  if (!pad) co_return make_error("Failed to encode multiplexed frame: {}", pad.error().display());
  const ByteView plain[] = {pad->prefix_bytes(), *head, payload, pad->padding_bytes()};

  auto bytes = ratchet_->seal(plain, protocol::MessageType::Data);
  if (!bytes) co_return make_error("Encryption failed: {}", bytes.error().debug());
  if (auto sent = ws_sender_.send(transport::WsMessage::binary(std::move(*bytes))); !sent)
    co_return std::move(sent).error().context("Failed to send through WebSocket");
  co_return Result<void>{};
}

asio::awaitable<Result<TunnelFrame>> VpnTunnel::recv_from_tunnel() {
  auto frame = co_await frame_rx_.recv();
  if (!frame) co_return Error("Multiplexed frame receiver closed").context("Failed to receive multiplexed frame from tunnel");
  co_return std::move(*frame);
}

std::optional<TunnelFrame> VpnTunnel::try_recv_from_tunnel() { return frame_rx_.try_recv(); }

namespace {

struct ConnectParams {
  session::ServerEndpoint endpoint;
  session::Credentials credentials;
  std::chrono::milliseconds assignment_wait;
  std::chrono::milliseconds receive_timeout;
};

// receive_while_connected runs the session's receive loop; the session is the
// current connection until the loop ends.
asio::awaitable<void> receive_while_connected(uint64_t token, asio::awaitable<void> loop) {
  co_await std::move(loop);
  stats::metrics().disconnected(token);
}

asio::awaitable<Result<VpnTunnelHandle>> connect_with(std::unique_ptr<const ConnectParams> params) {
  const auto& [endpoint, credentials, assignment_wait, receive_timeout] = *params;
  const auto& [host, port, path, sni_hostname, tls_fingerprint, server_identity] = endpoint;
  LOG_INFO(kTarget, "Connecting VPN tunnel to {}:{}{}", host, port, path);

  auto ws = co_await session::connect_tls_websocket_bounded(host, port, path, sni_hostname, tls_fingerprint);
  if (!ws) co_return std::move(ws).error().context("Failed to establish WebSocket connection");
  LOG_INFO(kTarget, "WebSocket connection established");
  session::SessionStart start{
      .kind = session::TunnelKind::FullTunnel,
      .server_identity = server_identity,
      .host = host,
      .port = port};
  auto s = co_await session::start_session(std::move(*ws), credentials, std::move(start));
  if (!s) co_return std::move(s).error();
  LOG_INFO(kTarget, "VPN tunnel X3DH handshake completed successfully");

  auto& [ws_sender, ws_receiver, ratchet] = *s;
  auto [frame_tx, frame_rx] = async::bounded_channel<TunnelFrame>(kFrameQueueLimit);
  auto [vip_tx, vip_rx] = async::bounded_channel<protocol::VirtualIp>(1);
  auto connected = std::make_shared<std::atomic<bool>>(true);
  // Serial: the loop's silence watch shares its state without a lock.
  asio::co_spawn(async::serial_executor(co_await asio::this_coro::executor),
                 receive_while_connected(stats::metrics().connected(),
                                         tunnel_receive_loop(std::move(ws_receiver), std::move(frame_tx), ratchet,
                                                             std::move(vip_tx), connected, receive_timeout)),
                 asio::detached);

  std::optional<protocol::Ipv4Addr> ipv4, gateway;
  uint16_t mtu = kDefaultTunnelMtu;
  auto [how, vip] = co_await wait_for_assignment(vip_rx, assignment_wait);
  switch (how) {
    case AssignmentWait::Received:
      LOG_INFO(kTarget, "Received VirtualIp assignment: ipv4={}, gateway={}, dns={}, mtu={}", debug_optional(vip->ipv4),
               debug_optional(vip->gateway_ip), debug_list(vip->dns_servers), vip->mtu);
      ipv4 = vip->ipv4;
      gateway = vip->gateway_ip;
      mtu = vip->mtu;
      break;
    case AssignmentWait::Closed:
      LOG_WARN(kTarget, "VirtualIp channel closed without receiving assignment");
      break;
    case AssignmentWait::TimedOut:
      LOG_WARN(kTarget, "Timeout waiting for VirtualIp assignment from server");
      break;
  }
  VpnTunnel tunnel(std::move(ws_sender), std::move(frame_rx), std::move(ratchet), std::move(connected), ipv4, gateway,
                   mtu);
  co_return std::make_shared<LockedVpnTunnel>(std::move(tunnel));
}

// connect_counted is connect_with as the statistics see it: an attempt, and a
// failure when it ends without a session.
asio::awaitable<Result<VpnTunnelHandle>> connect_counted(std::unique_ptr<const ConnectParams> params) {
  stats::metrics().connecting();
  auto r = co_await connect_with(std::move(params));
  if (!r) stats::metrics().connect_failed();
  co_return r;
}

}  // namespace

asio::awaitable<Result<VpnTunnelHandle>> connect_vpn_tunnel(const session::ServerEndpoint& endpoint,
                                                            const session::Credentials& credentials,
                                                            std::chrono::milliseconds assignment_wait,
                                                            std::chrono::milliseconds receive_timeout) {
  // A plain function: the coroutine's frame holds one pointer, not every argument.
  return connect_counted(
      std::make_unique<const ConnectParams>(ConnectParams{endpoint, credentials, assignment_wait, receive_timeout}));
}

namespace {

// VpnFrames takes the server's address assignment and passes packets on to the TUN side.
struct VpnFrames {
  async::Sender<TunnelFrame>& frame_tx;
  async::Sender<protocol::VirtualIp>& virtual_ip_tx;
  bool virtual_ip_sent = false;

  // A dropped session lets go of its connection at the next message of any
  // kind (pongs come every ping period), not only at a data frame: the run
  // loop drops sessions and reconnects, and each would otherwise stay open.
  bool proceed(const transport::WsMessage& m) const {
    return m.kind == transport::WsMessage::Kind::Close || !frame_tx.is_closed();
  }
  void skipped(const transport::WsMessage&) const {}
  void unreadable(const Error& e) const {
    // The log shows the decoder's own reason, without the codec's prefix.
    std::string_view reason = e.message();
    constexpr std::string_view kPrefix = "RatchetMessage deserialize: ";
    if (reason.starts_with(kPrefix)) reason.remove_prefix(kPrefix.size());
    LOG_WARN(kTarget, "Failed to deserialize RatchetMessage: {}", reason);
  }
  void undecryptable(const CoreError& e) const { LOG_WARN(kTarget, "Decryption failed: {}", e.debug()); }

  session::FrameStep on_frame(session::ReceivedFrame& f) {
    using session::FrameStep;
    const ByteView plain(f.plaintext.data(), f.plaintext.size());
    if (f.msg_type == protocol::to_byte(protocol::MessageType::VirtualIp)) {
      on_assignment(plain);
      return FrameStep::Next;
    }
    auto data = protocol::decode_length_prefixed_frame(plain);
    if (!data) {
      LOG_WARN(kTarget, "Failed to unpad multiplexed frame: {}", data.error().message());
      return FrameStep::Next;
    }
    LOG_TRACE(kTarget, "RECV_MUX: unpadded {} bytes, decoding frame", data->size());
    auto frame = protocol::decode_mux_frame(*data);
    if (!frame) {
      ByteView head(data->data(), std::min<size_t>(20, data->size()));
      LOG_WARN(kTarget, "RECV_MUX: Failed to decode multiplexed frame: {}. Raw data first 20 bytes: {}",
               frame.error().display(), debug_bytes(head));
      return FrameStep::Next;
    }
    LOG_TRACE(kTarget, "RECV_MUX: decoded flow_id={}, payload_len={}", frame->flow_id, frame->payload.size());
    uint32_t flow = frame->flow_id;
    size_t len = frame->payload.size();
    if (!frame_tx.try_send(TunnelFrame{flow, std::move(frame->payload)})) {
      if (frame_tx.is_closed()) return FrameStep::Stop;
      // The TUN side is that far behind: the packet is lost, the loop never waits.
      LOG_DEBUG(kTarget, "Frame queue full, dropped {} bytes (flow_id={})", len, flow);
      return FrameStep::Next;
    }
    LOG_TRACE(kTarget, "Received {} bytes from tunnel (flow_id={})", len, flow);
    return FrameStep::Next;
  }

  void on_assignment(ByteView plain) {
    auto data = protocol::decode_length_prefixed_frame(plain);
    if (!data) {
      LOG_WARN(kTarget, "Failed to unpad VirtualIp frame: {}", data.error().message());
      return;
    }
    auto vip = protocol::VirtualIp::from_json(*data);
    if (!vip) {
      LOG_WARN(kTarget, "Failed to deserialize VirtualIp: {}", vip.error().message());
      return;
    }
    LOG_INFO(kTarget, "Received VirtualIp assignment: ipv4={}, dns={}, mtu={}", debug_optional(vip->ipv4),
             debug_list(vip->dns_servers), vip->mtu);
    if (virtual_ip_sent) return;
    // Only the first assignment is sent and the channel holds one: it refuses
    // it only when the connect has stopped waiting.
    if (virtual_ip_tx.try_send(std::move(*vip))) {
      virtual_ip_sent = true;
    } else {
      LOG_WARN(kTarget, "Failed to send VirtualIp to connect: {}", "channel closed");
    }
  }
};

}  // namespace

asio::awaitable<void> tunnel_receive_loop(transport::WsReceiver ws_receiver, async::Sender<TunnelFrame> frame_tx,
                                          std::shared_ptr<session::GuardedRatchet> ratchet,
                                          async::Sender<protocol::VirtualIp> virtual_ip_tx,
                                          std::shared_ptr<std::atomic<bool>> connected,
                                          std::chrono::milliseconds receive_timeout) {
  LOG_INFO(kTarget, "Starting tunnel receive loop (multiplexed mode)");
  VpnFrames frames{frame_tx, virtual_ip_tx};
  // A packet that does not decrypt is lost like any other: the session reads on.
  const session::ReceivePolicy policy{session::OnUndecryptable::Skip, receive_timeout};
  const session::ReceiveOutcome out = co_await session::receive_frames(ws_receiver, *ratchet, policy, frames);
  switch (out.end) {
    case session::ReceiveEnd::ConnectionLost:
      LOG_INFO(kTarget, "WebSocket channel closed - receive loop ending");
      connected->store(false);
      break;
    case session::ReceiveEnd::ServerClosed:
      LOG_INFO(kTarget, "WebSocket closed by server");
      connected->store(false);
      break;
    case session::ReceiveEnd::IdleTimeout:
      LOG_WARN(kTarget, "Nothing from the server for {} ms: taking the connection for dead", receive_timeout.count());
      connected->store(false);
      break;
    case session::ReceiveEnd::Stopped:
    case session::ReceiveEnd::Undecryptable:
      LOG_DEBUG(kTarget, "Multiplexed frame receiver closed, stopping receive loop");
      break;
  }
  LOG_INFO(kTarget, "Tunnel receive loop ended");
}

}  // namespace kavlo::tunnel
