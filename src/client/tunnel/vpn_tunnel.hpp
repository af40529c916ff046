#pragma once
// The full-tunnel session: one encrypted connection carrying IP packets as
// multiplexed frames (flow 1) and keepalives (flow 0), with the server's
// address assignment, and the task that receives everything the server sends.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/config/config.hpp"
#include "client/session/guarded_ratchet.hpp"
#include "client/session/server_endpoint.hpp"
#include "client/transport/websocket.hpp"
#include "core/async/channel.hpp"
#include "core/async/mutex.hpp"
#include "core/bytes.hpp"
#include "core/crypto/ratchet.hpp"
#include "core/error.hpp"
#include "core/protocol/ip_addr.hpp"
#include "core/protocol/payload_messages.hpp"

namespace kavlo::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// MTU a session reports when the server assigned nothing.
inline constexpr uint16_t kDefaultTunnelMtu = 1420;
// How long connect waits for the address assignment.
inline constexpr std::chrono::seconds kVirtualIpWait{5};
// Frames the receive loop holds for the TUN side; past this it drops them
// rather than wait or grow without end, as a router drops on a full queue.
inline constexpr size_t kFrameQueueLimit = 4096;
// Messages waiting for the connection's writer past which packets from the
// device are dropped, as on a full link: a server that reads slowly or not
// at all must not make the client hold every packet for it.
inline constexpr size_t kSendQueueLimit = 2048;
// A session that hears nothing, not even the answers to its pings every
// 10 s, for this long is taken for dead, so the run loop reconnects: a
// server that hangs with its connection open would otherwise hold the
// tunnel for good.
inline constexpr std::chrono::seconds kVpnReceiveTimeout{35};

enum class TunnelFrameKind : uint8_t { Data = 1, Keepalive = 3 };

// TunnelFrame is one multiplexed frame from the server, any flow.
struct TunnelFrame {
  uint32_t flow_id = 0;
  Bytes payload;
};

class VpnTunnel {
 public:
  VpnTunnel(transport::WsSender ws_sender, async::Receiver<TunnelFrame> frame_rx, std::shared_ptr<session::GuardedRatchet> ratchet,
            std::shared_ptr<std::atomic<bool>> connected, std::optional<protocol::Ipv4Addr> ipv4 = std::nullopt,
            std::optional<protocol::Ipv4Addr> gateway_ip = std::nullopt, uint16_t mtu = kDefaultTunnelMtu);

  // is_connected turns false once the receive loop has seen the WebSocket end.
  bool is_connected() const { return connected_->load(); }
  const transport::WsSender& ws_sender() const { return ws_sender_; }
  const std::optional<protocol::Ipv4Addr>& ipv4() const { return ipv4_; }
  const std::optional<protocol::Ipv4Addr>& gateway_ip() const { return gateway_ip_; }
  uint16_t mtu() const { return mtu_; }
  // dropped counts the packets lost to a full send queue.
  uint64_t dropped() const { return dropped_; }

  // send_mux_frame pads, encrypts and queues one frame: `payload` on flow 1
  // for Data; for Keepalive the payload is ignored and the keepalive control
  // message with the current time goes on flow 0. Success means queued for the
  // writer. A failure leaves the session as it was.
  boost::asio::awaitable<Result<void>> send_mux_frame(ByteView payload, TunnelFrameKind kind);

  // recv_from_tunnel yields the next frame; once the receive loop has ended
  // and its frames were taken, every call fails. One task at a time may wait here.
  boost::asio::awaitable<Result<TunnelFrame>> recv_from_tunnel();
  // try_recv_from_tunnel is the next frame if one is queued, without waiting;
  // for the task that would otherwise wait in recv_from_tunnel.
  std::optional<TunnelFrame> try_recv_from_tunnel();

 private:
  transport::WsSender ws_sender_;
  async::Receiver<TunnelFrame> frame_rx_;
  std::shared_ptr<session::GuardedRatchet> ratchet_;
  std::shared_ptr<std::atomic<bool>> connected_;
  std::optional<protocol::Ipv4Addr> ipv4_;
  std::optional<protocol::Ipv4Addr> gateway_ip_;
  uint16_t mtu_;
  uint64_t dropped_ = 0;
};

// LockedVpnTunnel is the session behind the reader-writer lock its users share:
// read for the status tests, write around each send.
struct LockedVpnTunnel {
  explicit LockedVpnTunnel(VpnTunnel t) : tunnel(std::move(t)) {}
  async::AsyncRwLock lock;
  VpnTunnel tunnel;
};
using VpnTunnelHandle = std::shared_ptr<LockedVpnTunnel>;

// keepalive_payload is the keepalive control message for Unix time `now_ms`.
std::array<uint8_t, 12> keepalive_payload(uint64_t now_ms);

// connect_vpn_tunnel connects the WebSocket, runs the full-tunnel handshake
// with `credentials`, starts the receive loop and waits up to
// `assignment_wait` for the address assignment. Without one the session
// comes back with no address (a warning, no error). `receive_timeout` is
// the silence after which the session is taken for dead.
boost::asio::awaitable<Result<VpnTunnelHandle>> connect_vpn_tunnel(
    const session::ServerEndpoint& endpoint, const session::Credentials& credentials,
    std::chrono::milliseconds assignment_wait = kVirtualIpWait,
    std::chrono::milliseconds receive_timeout = kVpnReceiveTimeout);

// tunnel_receive_loop receives the server's messages until the WebSocket
// ends, stays silent for `receive_timeout` (the session is then marked
// disconnected) or nobody takes frames any more: the first address assignment goes to
// `virtual_ip_tx`, every other message's frame to `frame_tx` (dropped when
// that queue is full). Bad messages are logged and skipped. Its end closes
// both queues.
boost::asio::awaitable<void> tunnel_receive_loop(transport::WsReceiver ws_receiver, async::Sender<TunnelFrame> frame_tx,
                                                 std::shared_ptr<session::GuardedRatchet> ratchet,
                                                 async::Sender<protocol::VirtualIp> virtual_ip_tx,
                                                 std::shared_ptr<std::atomic<bool>> connected,
                                                 std::chrono::milliseconds receive_timeout = kVpnReceiveTimeout);

}  // namespace kavlo::tunnel
