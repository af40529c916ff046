#pragma once
// Full-tunnel mode: connect the VPN session, build the TUN device from the
// assigned address, move packets until the tunnel drops, and reconnect with
// back-off; SIGINT and SIGTERM end it cleanly.

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/config/config.hpp"
#include "client/config/server_url.hpp"
#include "client/shell/shutdown.hpp"
#include "client/tunnel/vpn_tunnel.hpp"
#include "core/error.hpp"
#include "platform/tun_interface.hpp"

namespace kavlo::shell {

// Consecutive failed connection attempts after which the mode gives up.
inline constexpr uint32_t kMaxConnectAttempts = 10;

// reconnect_delay is the wait after the n-th consecutive failure (n >= 1):
// 2, 4, 8, 16 seconds, then 30 seconds.
std::chrono::milliseconds reconnect_delay(uint32_t failures);

// TunLoopSeams are what the run loop reaches the world through.
struct TunLoopSeams {
  std::function<boost::asio::awaitable<Result<tunnel::VpnTunnelHandle>>()> connect;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  platform::TunFactory open_device;
  // Connects, waits and the packet loop run here; a shutdown may leave a
  // pending connect or wait behind on it.
  boost::asio::any_io_executor background;
};

// run_tun_loop is the reconnect loop. It ends with success after a shutdown
// request, and with an error once a connection attempt brings the count of
// consecutive failures to ten.
boost::asio::awaitable<Result<void>> run_tun_loop(config::ServerUrl server, config::TunConfig tun, ShutdownSignal shutdown,
                                                  TunLoopSeams seams);

// run_tun_mode runs full-tunnel mode with the PID file, the statistics task
// and the signal task around the reconnect loop.
boost::asio::awaitable<Result<void>> run_tun_mode(config::ClientConfig config);

}  // namespace kavlo::shell
