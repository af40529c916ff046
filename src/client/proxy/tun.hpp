#pragma once
// The full-tunnel mode's TUN device and its packet loop: packets the system
// routes into the interface go to the server as data frames, frames from the
// server are written back, and a keepalive goes out every 15 seconds.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/config/config.hpp"
#include "client/proxy/tun_packet.hpp"
#include "client/tunnel/vpn_tunnel.hpp"
#include "core/async/watch.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/protocol/ip_addr.hpp"
#include "platform/tun_interface.hpp"

namespace kavlo::proxy {

inline constexpr std::chrono::milliseconds kKeepaliveInterval{15000};

// TunDevice is the open interface of one tunnel connection and a copy of the
// tun section; dropping it removes the interface.
class TunDevice {
 public:
  // create opens the interface for `address` ("10.8.0.2/24") with the
  // configured name and MTU; errors name the step that failed.
  static Result<TunDevice> create(boost::asio::any_io_executor ex, config::TunConfig config, std::string_view address,
                                  const platform::TunFactory& open = platform::open_tun);

  TunDevice(std::unique_ptr<platform::TunInterface> device, config::TunConfig config)
      : device(std::move(device)), config(std::move(config)) {}

  // run moves packets until `stop` turns true (success) or the tunnel or the
  // device is found dead (an error). Cancelling it (terminal) abandons it:
  // it stops reading and sending and returns once everything it started has ended.
  boost::asio::awaitable<Result<void>> run(tunnel::VpnTunnelHandle tunnel, async::FlagReceiver stop);

  std::unique_ptr<platform::TunInterface> device;
  config::TunConfig config;
  std::chrono::milliseconds keepalive_interval = kKeepaliveInterval;
};

}  // namespace kavlo::proxy
