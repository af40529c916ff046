#pragma once
// TunForwarder: the test server's TUN device, for full-tunnel sessions that
// reach real sockets. Packets from the sessions go to the device; packets the
// kernel routes to the device go to the session whose assigned address they
// are for. The device carries the gateway 198.18.0.1/24 and runs on a thread
// of its own.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/async/channel.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"
#include "platform/tun_interface.hpp"

namespace kavlo::test_server {

// The MTU the sessions are assigned, and so the device's.
inline constexpr uint16_t kTunMtu = 1400;

// PacketBatch: packets a session hands to the device in one turn.
struct PacketBatch {
  std::vector<Bytes> packets;
  size_t bytes = 0;
};

}  // namespace kavlo::test_server

template <>
struct kavlo::async::ChannelWeight<kavlo::test_server::PacketBatch> {
  static size_t of(const kavlo::test_server::PacketBatch& b) { return b.bytes; }
};

namespace kavlo::test_server {

class TunForwarder {
 public:
  // open creates the device `name` through `open_device` (empty: platform::open_tun).
  static Result<std::unique_ptr<TunForwarder>> open(const std::string& name, platform::TunFactory open_device);
  ~TunForwarder();

  // attach routes the packets for 198.18.0.<host> to the returned queue, in
  // place of any session that had the address before; the queue ends when
  // detach() drops it (or another session takes the address).
  async::Receiver<Bytes> attach(uint8_t host, uint64_t session);
  // detach lets go of the address, when `session` still holds it.
  void detach(uint8_t host, uint64_t session);
  // send hands a session's packets to the device, in order and in one turn
  // (so the device can merge a flow's segments); false once the device is gone.
  bool send(std::vector<Bytes> packets);
  // stop ends the device's thread; drop_pending then discards its work (the
  // serving threads' work first: their sessions still hold queues of ours).
  void stop();
  void drop_pending();

 private:
  TunForwarder() = default;
  boost::asio::awaitable<void> read_device();
  boost::asio::awaitable<void> write_device(async::Receiver<PacketBatch> batches);
  // route hands a packet from the device to the session holding its destination.
  void route(ByteView packet);

  struct Route {
    uint64_t session = 0;
    async::Sender<Bytes> packets;
  };
  struct Runtime : boost::asio::io_context {
    using boost::asio::io_context::io_context;
    void drop_pending() { shutdown(); }
  };
  Runtime ioc_{1};
  std::unique_ptr<platform::TunInterface> device_;
  async::Sender<PacketBatch> to_device_;
  std::mutex mu_;
  std::map<uint8_t, Route> routes_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace kavlo::test_server
