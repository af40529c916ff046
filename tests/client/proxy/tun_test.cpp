// The TUN device record and its packet loop: socket-pair devices, against the
// test server's full-tunnel session or a session without a connection.

#include <sys/socket.h>

#include <atomic>
#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "client/proxy/tun.hpp"
#include "client/tunnel/vpn_fixture.hpp"
#include "platform/tun_pair.hpp"

namespace kavlo {
namespace {

using namespace tunnel::testing;
using test_server::TunAction;
using tunnel::VpnTunnelHandle;

// recv_packet reads one packet from the system's side, waiting up to two seconds.
std::optional<Bytes> recv_packet(const platform::PeerFd& peer) {
  // A two-second receive timeout makes recv fail instead of blocking forever when the device never
  // writes, so a missing packet becomes nullopt and the test goes on.
  timeval tv{2, 0};
  ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The buffer is larger than the 65535-byte IPv4 total-length limit, so one recv takes any packet
  // whole before it is cut to the received size.
  Bytes buf(70000);
  ssize_t n = ::recv(peer.get(), buf.data(), buf.size(), 0);
  // A timeout and every other receive error both come back as nullopt; callers cannot tell them
  // apart.
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// A failed ASSERT here returns only from this helper, not from the calling test, so the caller
// keeps running after a short send.
void send_packet(const platform::PeerFd& peer, ByteView p) {
  ASSERT_EQ(::send(peer.get(), p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
}

// A device over a socket pair with its system side.
struct PairDevice {
  // The client's side of the socket pair, which the packet loop reads and writes.
  proxy::TunDevice device;
  // The system's side, which tests use to inject packets and read what the device wrote.
  platform::PeerFd peer;
};

// The pair is opened under the name "kv0", and the config carries the same name, so the loop's
// start line reads "Starting TUN device kv0".
PairDevice make_device(asio::any_io_executor ex, std::chrono::milliseconds keepalive = proxy::kKeepaliveInterval) {
  auto pair = platform::make_tun_pair(ex, "kv0");
  EXPECT_TRUE(pair);
  config::TunConfig cfg;
  cfg.interface_name = "kv0";
  PairDevice d{proxy::TunDevice(std::move(pair->first), cfg), std::move(pair->second)};
  // Set after construction; tests pass a short interval to see keepalives quickly, or a long one
  // so no keepalive fires during the case.
  d.device.keepalive_interval = keepalive;
  return d;
}

// offline_tunnel is a session whose writer is already gone; `frames` keeps its frame queue open.
VpnTunnelHandle offline_tunnel(bool connected, async::Sender<tunnel::TunnelFrame>& frames) {
  // The receiver goes into the session and the sender goes out through `frames`.
  auto [tx, rx] = async::unbounded_channel<tunnel::TunnelFrame>();
  frames = std::move(tx);
  crypto::SecretKey secret;
  auto ratchet = std::make_shared<session::GuardedRatchet>(crypto::ratchet_init_initiator(secret));
  // The default-built WsSender has no connection, so any send reports the writer closed. The
  // shared atomic flag alone decides whether the session counts as connected.
  tunnel::VpnTunnel t(transport::WsSender{}, std::move(rx), ratchet, std::make_shared<std::atomic<bool>>(connected));
  return std::make_shared<tunnel::LockedVpnTunnel>(std::move(t));
}

// Builds a bare 40-byte IPv6 header with no payload: the version nibble is 6, next header is 17
// (UDP), and the source and destination end in 1 and 2.
Bytes ipv6_packet() {
  Bytes p(40);
  p[0] = 0x60;
  p[6] = 17;
  p[23] = 1;  // ::1 -> ::2
  p[39] = 2;
  return p;
}

class PacketLoop : public VpnServerFixture {
 protected:
  LogCapture log_;
};

TEST_F(PacketLoop, PingsCrossAndServerFramesReachTheDeviceUntilTheStopFlag) {
  test_server::TunOptions tun;
  TunAction refused;  // not an IP packet: the device refuses it
  refused.flow_id = 0;
  refused.payload = {0x00, 0x01};
  TunAction empty;  // never written
  TunAction v6;     // written whatever its flow
  v6.flow_id = 7;
  v6.payload = ipv6_packet();
  // The server plays these in order right after address assignment. Only the IPv6 action becomes a
  // packet on the device; the other two leave only log lines.
  tun.after_assignment = {refused, empty, v6};
  start_tun(tun);

  // The start time is taken just before the run is spawned and read after run_client returns, so
  // it bounds how early the first keepalive could go out.
  auto start_ms = std::make_shared<uint64_t>(0);
  auto r = run_client([&]() -> asio::awaitable<Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    auto t = co_await connect();
    if (!t) co_return std::move(t).error();
    // A 150 ms keepalive lets two keepalives arrive within the two-second wait loop below.
    auto dev = make_device(ex, 150ms);
    auto [stop_tx, stop_rx] = async::watch_flag();
    Result<void> ended;
    std::atomic<bool> done{false};
    *start_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
    // The run is spawned rather than awaited so this coroutine can play the system's side at the
    // same time. The handler stores the result and raises `done` for the polling loops.
    asio::co_spawn(ex, dev.device.run(*t, std::move(stop_rx)), [&](std::exception_ptr, Result<void> res) {
      ended = std::move(res);
      done = true;
    });

    // The system's side: the server's IPv6 packet first, then the answer to our ping.
    Bytes ping = echo_request({198, 18, 0, 2}, "ping-data");
    send_packet(dev.peer, ping);
    // The IPv6 packet arrives first because the server sent it right after assignment, before the
    // ping's reply made its round trip.
    auto first = recv_packet(dev.peer);
    auto second = recv_packet(dev.peer);
    EXPECT_EQ(first, ipv6_packet());
    // Byte 20 is the ICMP type right after a 20-byte IPv4 header, and 0 there is an echo reply of
    // the same length as the request.
    EXPECT_TRUE(second && second->size() == ping.size() && (*second)[20] == 0) << "no echo reply";

    // Let two keepalives go out, then raise the flag.
    for (int i = 0; i < 200 && record_->keepalives().size() < 2; ++i) co_await sleep_for(10ms);
    stop_tx.set();
    // Stopping is asynchronous: the flag only asks, and `done` shows when the run has actually
    // returned.
    for (int i = 0; i < 200 && !done; ++i) co_await sleep_for(10ms);
    if (!done) co_return Error("the loop did not stop");
    co_return std::move(ended);
  });
  ASSERT_TRUE(r) << r.error().report();

  auto keepalives = record_->keepalives();
  ASSERT_GE(keepalives.size(), 2u);
  // With a 150 ms interval, the first keepalive must come at least 150 ms after the start; 10 ms
  // of slack gives the 140.
  EXPECT_GE(keepalives[0], *start_ms + 140) << "a keepalive went out before its interval";
  auto lines = log_.messages("kavlo::tun");
  EXPECT_EQ(lines.front(), "INFO kavlo::tun: Starting TUN device kv0");
  EXPECT_TRUE(log_.contains("ERROR kavlo::tun: Failed to write to TUN device: invalid data: IP version 0 is neither 4 nor 6"));
  EXPECT_TRUE(log_.contains("TRACE kavlo::tun: recv_from_tunnel returned empty data"));
  EXPECT_TRUE(log_.contains("TRACE kavlo::tun: TUN -> Tunnel: Icmp 198.18.0.2:0 -> 198.18.0.1:0"));
  EXPECT_TRUE(log_.contains("TRACE kavlo::tun: TUN RX: Udp ::1 -> ::2 (40 bytes)"));
  // The last two lines show that the flag ended the run through the graceful path, not through an
  // error.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"INFO kavlo::tun: TUN device received shutdown signal, stopping...",
                                      "INFO kavlo::tun: TUN device stopped gracefully"}));
  // Every packet went on flow 1.
  size_t data_frames = 0;
  // Keepalives are recorded separately, so a count of one means the ping was the only data frame
  // on flow 1.
  for (const auto& f : record_->frames()) data_frames += f.flow_id == 1;
  EXPECT_EQ(data_frames, 1u);
}

// The server waits 300 ms and then drops the connection, so it is the loss of the tunnel, not the
// closed flag, that ends the run.
TEST_F(PacketLoop, ClosedStopFlagGoesOnAndALostTunnelEndsTheRun) {
  test_server::TunOptions tun;
  TunAction wait;
  wait.kind = TunAction::Kind::Pause;
  wait.delay = 300ms;
  TunAction drop;
  drop.kind = TunAction::Kind::Drop;
  tun.after_assignment = {wait, drop};
  start_tun(tun);
  auto r = run_client([&]() -> asio::awaitable<Result<void>> {
    auto t = co_await connect();
    if (!t) co_return Result<void>(std::move(t).error());
    auto dev = make_device(co_await asio::this_coro::executor);
    auto [stop_tx, stop_rx] = async::watch_flag();
    stop_tx.close();  // a change to "closed, false" is no reason to stop
    co_return co_await dev.device.run(*t, std::move(stop_rx));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Tunnel disconnected");
  // A chain of one means the disconnect error comes back with no context wrapped around it.
  EXPECT_EQ(r.error().chain().size(), 1u);
  EXPECT_TRUE(log_.contains("ERROR kavlo::tun: Failed to receive from tunnel: Failed to receive multiplexed frame from tunnel"));
}

// A packet longer than the configured MTU (the interface's MTU raised under
// the client) crosses whole, never cut to the read buffer.
TEST_F(PacketLoop, APacketLongerThanTheMtuCrossesWhole) {
  start_tun();
  auto r = run_client([&]() -> asio::awaitable<Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    auto t = co_await connect();
    if (!t) co_return std::move(t).error();
    auto dev = make_device(ex);
    auto [stop_tx, stop_rx] = async::watch_flag();
    std::atomic<bool> done{false};
    asio::co_spawn(ex, dev.device.run(*t, std::move(stop_rx)), [&](std::exception_ptr, Result<void>) { done = true; });
    // The reply is checked only by its length, which shows that no part of the 3000-byte payload
    // was cut.
    const Bytes ping = echo_request({198, 18, 0, 2}, std::string(3000, 'p'));
    send_packet(dev.peer, ping);
    auto reply = recv_packet(dev.peer);
    EXPECT_TRUE(reply && reply->size() == ping.size()) << "no whole echo reply";
    stop_tx.set();
    for (int i = 0; i < 200 && !done; ++i) co_await sleep_for(10ms);
    // Success is returned whatever the run ended with; this test checks only that the reply came
    // back whole.
    co_return Result<void>{};
  });
  ASSERT_TRUE(r) << r.error().report();
}

class OfflinePacketLoop : public ::testing::Test {
 protected:
  // run drives one packet-loop run over a socket-pair device; `act` plays the system's side.
  Result<void> run(bool connected, std::chrono::milliseconds keepalive,
                   std::function<void(platform::PeerFd&)> act = nullptr, bool with_device = true) {
    return run_client([&]() -> asio::awaitable<Result<void>> {
      auto dev = make_device(co_await asio::this_coro::executor, keepalive);
      // Dropping the interface leaves the TunDevice empty, which the "no device" case needs.
      if (!with_device) dev.device.device.reset();
      auto [stop_tx, stop_rx] = async::watch_flag();
      // The action runs before the loop starts, so an injected packet is already waiting, or the
      // peer is already closed, when the first read happens.
      if (act) act(dev.peer);
      // frames_ is a fixture member, so the frame sender stays alive after offline_tunnel returns.
      co_return co_await dev.device.run(offline_tunnel(connected, frames_), std::move(stop_rx));
    });
  }
  LogCapture log_;
  async::Sender<tunnel::TunnelFrame> frames_;
};

TEST_F(OfflinePacketLoop, EveryWayTheRunEndsOnItsOwn) {
  const struct {
    const char* name;
    bool connected;
    bool with_device;
    std::chrono::milliseconds keepalive;
    bool send_packet;
    bool remove_device;
    const char* error;
    const char* logged;  // a line that must be there (nullptr: none)
  } kCases[] = {
      {"no device", true, false, 15000ms, false, false, "TUN device not initialized", nullptr},
      {"tunnel not connected", false, true, 15000ms, false, false, "Tunnel not connected", nullptr},
      {"writer gone at a keepalive", true, true, 20ms, false, false, "Tunnel writer closed",
       "ERROR kavlo::tun: WebSocket writer closed, tunnel is dead"},
      {"writer gone at a packet", true, true, 15000ms, true, false, "Tunnel writer closed",
       "ERROR kavlo::tun: Failed to send packet to tunnel: Failed to send data through tunnel"},
      {"interface deleted", true, true, 15000ms, false, true, "TUN device failed: ",
       "ERROR kavlo::tun: Failed to read from TUN device: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clearing the log lets each case's checks see only its own run.
    log_.clear();
    auto r = run(c.connected, c.keepalive, [&](platform::PeerFd& peer) {
      if (c.send_packet) send_packet(peer, echo_request({10, 8, 0, 2}, "x"));
      // Closing the system's side makes the device's next read fail, which stands in for the
      // interface being deleted.
      if (c.remove_device) peer.close();
    }, c.with_device);
    ASSERT_FALSE(r);
    // A prefix match is used because the device error ends with operating-system text.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    if (c.logged) {
      EXPECT_TRUE(log_.contains(c.logged)) << ::testing::PrintToString(log_.messages());
    }
    auto lines = log_.messages("kavlo::tun");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "INFO kavlo::tun: Starting TUN device kv0");
    bool running = log_.contains("TUN device running, processing packets...");
    // The running line appears only when both start checks pass; a missing device or a
    // disconnected session ends the run before the loop begins.
    EXPECT_EQ(running, c.connected && c.with_device);
  }
}

// FlakyDevice fails its first read with `err`, then reads from `inner`.
class FlakyDevice final : public platform::TunInterface {
 public:
  FlakyDevice(std::unique_ptr<platform::TunInterface> inner, int err) : inner_(std::move(inner)), err_(err) {}
  std::string name() const override { return inner_->name(); }
  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override {
    // std::exchange clears err_ on the first call, so only the first read fails and every later
    // read goes to the inner device.
    if (int e = std::exchange(err_, 0)) co_return Error::from_errno(e);
    co_return co_await inner_->read(buf);
  }

 protected:
  // Writes pass straight through to the wrapped device's public write.
  asio::awaitable<Result<void>> write_packet(ByteView p) override { co_return co_await inner_->write(p); }

 private:
  std::unique_ptr<platform::TunInterface> inner_;
  int err_;
};

TEST_F(OfflinePacketLoop, PassingReadErrorIsLoggedAndTheLoopReadsOn) {
  auto r = run_client([&]() -> asio::awaitable<Result<void>> {
    auto dev = make_device(co_await asio::this_coro::executor);
    // The real device is moved inside the wrapper, so reads after the injected EIO still reach the
    // socket pair.
    dev.device.device = std::make_unique<FlakyDevice>(std::move(dev.device.device), EIO);
    auto [stop_tx, stop_rx] = async::watch_flag();
    send_packet(dev.peer, echo_request({10, 8, 0, 2}, "after the error"));
    // The packet after the error is read and sent; the session's writer is gone, which ends the run.
    co_return co_await dev.device.run(offline_tunnel(true, frames_), std::move(stop_rx));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Tunnel writer closed");
  EXPECT_TRUE(log_.contains("ERROR kavlo::tun: Failed to read from TUN device: Input/output error (os error 5)"));
  // 43 bytes is a 20-byte IPv4 header, plus an 8-byte ICMP header, plus the 15-byte payload "after
  // the error", which proves the packet was read after the failed read.
  EXPECT_TRUE(log_.contains("TRACE kavlo::tun: Read 43 bytes from TUN"));
}

TEST_F(OfflinePacketLoop, AbandonedRunStopsReadingTheDevice) {
  auto r = run_client([&]() -> asio::awaitable<Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    // The run and the cancellation both go through one strand, so the signal is never emitted at
    // the same time as the coroutine runs.
    auto strand = asio::make_strand(ex);
    auto dev = make_device(ex);
    auto [stop_tx, stop_rx] = async::watch_flag();
    asio::cancellation_signal cancel;
    Result<void> ended;
    std::atomic<bool> done{false};
    asio::co_spawn(strand, dev.device.run(offline_tunnel(true, frames_), std::move(stop_rx)),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result<void> res) {
                     ended = std::move(res);
                     done = true;
                   }));
    co_await sleep_for(50ms);
    // Emitting through a post onto the strand keeps the signal on the run's strand. Terminal
    // cancellation abandons the run instead of stopping it by the flag.
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    for (int i = 0; i < 200 && !done; ++i) co_await sleep_for(10ms);
    if (!done) co_return Error("the run did not end");
    // Nothing reads the device any more: a packet sent now is still there to be taken.
    Bytes p = echo_request({10, 8, 0, 2}, "left");
    send_packet(dev.peer, p);
    co_await sleep_for(50ms);
    Bytes buf(100);
    // Reading the device directly after the run ended gets the whole packet, so no read from the
    // abandoned run is still pending to take it.
    auto n = co_await dev.device.device->read(buf);
    EXPECT_TRUE(n && *n == p.size());
    co_return std::move(ended);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "TUN packet loop abandoned");
  // An abandoned run skips the graceful stop, so that line must not appear.
  EXPECT_FALSE(log_.contains("stopped gracefully"));
}

TEST(TunDeviceCreate, LogsAndErrorContextsOfEachStep) {
  asio::io_context ctx;
  LogCapture log;
  auto pair_factory = [](asio::any_io_executor ex, const platform::TunSettings& s) -> platform::TunOpenResult {
    EXPECT_EQ(s.address, (std::array<uint8_t, 4>{10, 8, 0, 2}));
    EXPECT_EQ(s.prefix_len, 24);
    EXPECT_EQ(s.mtu, 1420);
    // "tun3" stands for the system-assigned name whenever the config has none, and the log then
    // reports that name.
    auto p = platform::make_tun_pair(ex, s.name.value_or("tun3"));
    return std::move(p->first);
  };
  // Builds a factory that fails at the given step, so each case can check the context create adds
  // for that step.
  auto failing = [](platform::TunOpenError::Step step) {
    return [step](asio::any_io_executor, const platform::TunSettings&) -> platform::TunOpenResult {
      return unexpected(platform::TunOpenError{step, Error("driver says no")});
    };
  };
  config::TunConfig named;
  named.interface_name = "tun7";
  config::TunConfig unnamed;

  auto ok = proxy::TunDevice::create(ctx.get_executor(), named, "10.8.0.2/24", pair_factory);
  ASSERT_TRUE(ok);
  EXPECT_EQ(log.messages("kavlo::tun"),
            (std::vector<std::string>{"INFO kavlo::tun: Creating TUN device 'tun7' with IP 10.8.0.2/24",
                                      "INFO kavlo::tun: TUN device 'tun7' created with IP 10.8.0.2/24, MTU 1420"}));
  log.clear();
  ASSERT_TRUE(proxy::TunDevice::create(ctx.get_executor(), unnamed, "10.8.0.2/24", pair_factory));
  EXPECT_EQ(log.messages("kavlo::tun"),
            (std::vector<std::string>{"INFO kavlo::tun: Creating TUN device with auto-assigned name",
                                      "INFO kavlo::tun: TUN device 'tun3' created with IP 10.8.0.2/24, MTU 1420"}));

  const struct {
    config::TunConfig cfg;
    platform::TunOpenError::Step step;
    const char* context;
  } kCases[] = {
      {named, platform::TunOpenError::Step::Create, "Failed to create TUN device 'tun7'"},
      {unnamed, platform::TunOpenError::Step::Create, "Failed to create TUN device (auto-name)"},
      {named, platform::TunOpenError::Step::Async, "Failed to create async TUN device"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.context);
    auto r = proxy::TunDevice::create(ctx.get_executor(), c.cfg, "10.8.0.2/24", failing(c.step));
    ASSERT_FALSE(r);
    // The chain is the context create adds, followed by the factory's own message, in that order.
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{c.context, "driver says no"}));
  }
  // An address with only three octets is refused.
  EXPECT_FALSE(proxy::TunDevice::create(ctx.get_executor(), named, "10.8.0/24", pair_factory));
}

TEST(PacketInfo, FixedOffsetsOfIpv4AndIpv6) {
  // Both build a whole packet and then cut it to `len` bytes.
  auto v4 = [](uint8_t proto, size_t len, uint8_t ihl_words = 5) {
    Bytes p(64);
    // The low nibble is the header length in 32-bit words, so 5 gives 20 bytes and 6 gives 24.
    p[0] = static_cast<uint8_t>(0x40 | ihl_words);
    // The header claims a total length of 300 bytes, and total_length reports this value, not the
    // length of the buffer.
    p[2] = 0x01, p[3] = 0x2C;  // 300
    p[9] = proto;
    p[12] = 10, p[15] = 1;
    p[16] = 10, p[19] = 2;
    // Ports are written just after the options, so with 6 words they sit at offset 24 and the
    // parser must honour the header length to find them.
    size_t h = ihl_words * 4u;
    p[h] = 0x04, p[h + 1] = 0xD2, p[h + 2] = 0x00, p[h + 3] = 0x50;  // 1234 -> 80
    p.resize(len);
    return p;
  };
  auto v6 = [](uint8_t next, size_t len) {
    Bytes p(64);
    p[0] = 0x60;
    // A payload length of 8 makes the reported total 40 + 8 = 48, as in the IPv6 cases.
    p[4] = 0x00, p[5] = 0x08;
    p[6] = next;
    p[23] = 1, p[39] = 2;
    p[40] = 0x00, p[41] = 0x35, p[42] = 0xC3, p[43] = 0x50;  // 53 -> 50000
    p.resize(len);
    return p;
  };
  const struct {
    const char* name;
    Bytes packet;
    bool some;
    proxy::IpProtocol proto;
    std::optional<uint16_t> src_port, dst_port;
    size_t total;
  } kCases[] = {
      {"empty", {}, false, {}, {}, {}, 0},
      {"19 bytes of IPv4", v4(6, 19), false, {}, {}, {}, 0},
      {"39 bytes of IPv6", v6(17, 39), false, {}, {}, {}, 0},
      {"version 5", Bytes(60, 0x50), false, {}, {}, {}, 0},
      {"IPv4 TCP", v4(6, 40), true, proxy::IpProtocol::Tcp, 1234, 80, 300},
      {"IPv4 TCP cut after the IP header", v4(6, 20), true, proxy::IpProtocol::Tcp, {}, {}, 300},
      {"IPv4 UDP with options", v4(17, 40, 6), true, proxy::IpProtocol::Udp, 1234, 80, 300},
      {"IPv4 ICMP", v4(1, 28), true, proxy::IpProtocol::Icmp, {}, {}, 300},
      {"IPv4 protocol 58", v4(58, 28), true, proxy::IpProtocol::Icmpv6, {}, {}, 300},
      {"IPv4 GRE", v4(47, 28), true, proxy::IpProtocol::Other, {}, {}, 300},
      {"IPv6 UDP", v6(17, 48), true, proxy::IpProtocol::Udp, 53, 50000, 48},
      {"IPv6 hop-by-hop", v6(0, 48), true, proxy::IpProtocol::Other, {}, {}, 48},
      {"IPv6 TCP cut", v6(6, 43), true, proxy::IpProtocol::Tcp, {}, {}, 48},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto info = proxy::parse_packet_info(c.packet);
    // 19 and 39 bytes are one short of the minimum IPv4 and IPv6 headers, so those cases give
    // nothing. A packet cut before its ports still gives the protocol, with both ports empty.
    ASSERT_EQ(info.has_value(), c.some);
    if (!info) continue;
    // Protocol 58 maps to Icmpv6 even inside IPv4, and a hop-by-hop header (next header 0) reports
    // Other without any walk of extension headers.
    EXPECT_EQ(info->protocol, c.proto);
    EXPECT_EQ(info->src_port, c.src_port);
    EXPECT_EQ(info->dst_port, c.dst_port);
    EXPECT_EQ(info->total_length, c.total);
  }
  auto info = proxy::parse_packet_info(v4(6, 40));
  EXPECT_EQ(protocol::to_string(info->src_ip), "10.0.0.1");
  EXPECT_EQ(protocol::to_string(info->dst_ip), "10.0.0.2");
  EXPECT_EQ(debug_name(proxy::IpProtocol::Icmpv6), "Icmpv6");
  EXPECT_EQ(protocol::to_string(proxy::parse_packet_info(v6(17, 48))->dst_ip), "::2");
}

}  // namespace
}  // namespace kavlo
