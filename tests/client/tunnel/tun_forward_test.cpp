// The test server forwarding full-tunnel sessions through its TUN device:
// real client sessions over TLS + WebSocket, the device a socket-pair double
// whose other end plays the system.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "platform/tun_pair.hpp"
#include "tun_forward.hpp"
#include "vpn_fixture.hpp"

namespace kavlo::tunnel {
namespace {

using namespace testing;

// ipv4 is a UDP-looking IPv4 packet from `src` to `dst` with `size` bytes in all, its body numbered by `seq`.
Bytes ipv4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, size_t size = 64, uint32_t seq = 0) {
  Bytes p(size);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  for (size_t i = 20; i < size; ++i) p[i] = static_cast<uint8_t>(seq * 7 + i);
  return p;
}

class TunForwardTest : public VpnServerFixture {
 protected:
  // start_forwarding starts the server with its device on a socket pair.
  void start_forwarding(platform::TunFactory open = {}) {
    test_server::TunOptions tun;
    tun.device = "kvfwd0";
    tun.open_device = open ? std::move(open)
                           : platform::TunFactory([this](asio::any_io_executor ex, const platform::TunSettings& s) {
                               settings_ = s;
                               auto pair = platform::make_tun_pair(ex, s.name.value_or(""));
                               if (!pair) {
                                 return platform::TunOpenResult(unexpected(platform::TunOpenError{
                                     platform::TunOpenError::Step::Create, std::move(pair).error()}));
                               }
                               peer_ = std::move(pair->second);
                               return platform::TunOpenResult(std::move(pair->first));
                             });
    start_tun(std::move(tun));
  }

  // The system's side of the device; blocking, for the test's own thread.
  void to_server(const Bytes& p) const {
    ASSERT_EQ(::send(peer_.get(), p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
  }
  std::optional<Bytes> from_server(std::chrono::milliseconds limit = 5s) const {
    pollfd pfd{peer_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    Bytes buf(65536);
    ssize_t n = ::recv(peer_.get(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  std::optional<platform::TunSettings> settings_;
  platform::PeerFd peer_;
};

TEST_F(TunForwardTest, PacketsGoToTheDeviceAndBackToTheSessionTheyAreFor) {
  start_forwarding();
  ASSERT_TRUE(settings_);
  EXPECT_EQ(settings_->name, "kvfwd0");
  EXPECT_EQ(settings_->address, (std::array<uint8_t, 4>{198, 18, 0, 1}));
  EXPECT_EQ(settings_->prefix_len, 24);
  EXPECT_EQ(settings_->mtu, test_server::kTunMtu);

  auto result = run_client([&]() -> asio::awaitable<Result<void>> {
    auto a = co_await connect();
    if (!a) co_return std::move(a).error();
    auto b = co_await connect();
    if (!b) co_return std::move(b).error();
    auto& sa = (*a)->tunnel;
    auto& sb = (*b)->tunnel;
    EXPECT_EQ(sa.ipv4(), protocol::Ipv4Addr::parse("198.18.0.2"));
    EXPECT_EQ(sb.ipv4(), protocol::Ipv4Addr::parse("198.18.0.3"));
    EXPECT_EQ(sa.mtu(), test_server::kTunMtu);

    // From the sessions to the device, as sent: a ping for the gateway is the system's to answer now.
    const Bytes ping = echo_request({198, 18, 0, 2}, "abcdefgh");
    const Bytes from_b = ipv4({198, 18, 0, 3}, {198, 18, 0, 1}, 1400);
    EXPECT_TRUE(co_await sa.send_mux_frame(ping, TunnelFrameKind::Data));
    EXPECT_EQ(from_server(), ping);
    EXPECT_TRUE(co_await sb.send_mux_frame(from_b, TunnelFrameKind::Data));
    EXPECT_EQ(from_server(), from_b);

    // From the device: each packet to its own session; nobody's address, IPv6
    // and runts are dropped. Each session's first frame shows nothing else came first.
    const Bytes to_b = ipv4({198, 18, 0, 1}, {198, 18, 0, 3}, 300, 1);
    const Bytes to_a = ipv4({198, 18, 0, 1}, {198, 18, 0, 2}, 1400, 2);
    Bytes v6(60, 0);
    v6[0] = 0x60;
    to_server(to_b);
    to_server(ipv4({198, 18, 0, 1}, {198, 18, 0, 9}));
    to_server(ipv4({198, 18, 0, 1}, {198, 19, 0, 2}));
    to_server(v6);
    to_server(Bytes(to_a.begin(), to_a.begin() + 19));
    to_server(to_a);
    auto got_a = co_await sa.recv_from_tunnel();
    if (!got_a) co_return std::move(got_a).error();
    EXPECT_EQ(got_a->flow_id, 1u);
    EXPECT_EQ(got_a->payload, to_a);
    auto got_b = co_await sb.recv_from_tunnel();
    if (!got_b) co_return std::move(got_b).error();
    EXPECT_EQ(got_b->payload, to_b);

    // A burst both ways arrives whole and in order.
    constexpr uint32_t kBurst = 1000;
    std::thread system([&] {
      for (uint32_t i = 0; i < kBurst; ++i) to_server(ipv4({198, 18, 0, 1}, {198, 18, 0, 2}, 1400, i));
    });
    for (uint32_t i = 0; i < kBurst; ++i) {
      auto f = co_await sa.recv_from_tunnel();
      if (!f) {
        system.join();
        co_return std::move(f).error();
      }
      EXPECT_EQ(f->payload, ipv4({198, 18, 0, 1}, {198, 18, 0, 2}, 1400, i)) << "packet " << i;
      if (f->payload != ipv4({198, 18, 0, 1}, {198, 18, 0, 2}, 1400, i)) break;
    }
    system.join();
    std::vector<Bytes> arrived;
    std::thread reader([&] {
      while (arrived.size() < kBurst) {
        auto p = from_server();
        if (!p) break;
        arrived.push_back(std::move(*p));
      }
    });
    for (uint32_t i = 0; i < kBurst; ++i)
      EXPECT_TRUE(co_await sb.send_mux_frame(ipv4({198, 18, 0, 3}, {198, 18, 0, 1}, 1400, i), TunnelFrameKind::Data));
    reader.join();
    EXPECT_EQ(arrived.size(), kBurst);
    for (uint32_t i = 0; i < arrived.size(); ++i) {
      if (arrived[i] != ipv4({198, 18, 0, 3}, {198, 18, 0, 1}, 1400, i)) {
        ADD_FAILURE() << "packet " << i << " differs";
        break;
      }
    }
    co_return Result<void>{};
  }, 30s);
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(record_->sessions(), 2u);
}

TEST_F(TunForwardTest, AGoneSessionsAddressIsDroppedAndTheNextOneGetsItsOwn) {
  start_forwarding();
  auto result = run_client([&]() -> asio::awaitable<Result<void>> {
    {
      auto a = co_await connect();
      if (!a) co_return std::move(a).error();
      EXPECT_EQ((*a)->tunnel.ipv4(), protocol::Ipv4Addr::parse("198.18.0.2"));
    }
    // The dropped session lets go of its connection at the next message,
    // and the server of 198.18.0.2 with it; later packets for it go nowhere.
    to_server(ipv4({198, 18, 0, 1}, {198, 18, 0, 2}));
    for (int i = 0; i < 300 && record_->ended() < 1; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(record_->ended(), 1u);
    to_server(ipv4({198, 18, 0, 1}, {198, 18, 0, 2}));

    auto b = co_await connect();
    if (!b) co_return std::move(b).error();
    EXPECT_EQ((*b)->tunnel.ipv4(), protocol::Ipv4Addr::parse("198.18.0.3"));
    const Bytes to_b = ipv4({198, 18, 0, 1}, {198, 18, 0, 3}, 100, 5);
    to_server(to_b);
    auto got = co_await (*b)->tunnel.recv_from_tunnel();
    if (!got) co_return std::move(got).error();
    EXPECT_EQ(got->payload, to_b);
    co_return Result<void>{};
  });
  ASSERT_TRUE(result) << result.error().report();
}

TEST_F(TunForwardTest, ADeviceThatCannotBeOpenedStopsTheStart) {
  test_server::Options o;
  o.state_dir = state_.path();
  o.tun.enabled = true;
  o.tun.device = "kvfwd0";
  o.tun.open_device = [](asio::any_io_executor, const platform::TunSettings&) {
    return platform::TunOpenResult(unexpected(platform::TunOpenError{
        platform::TunOpenError::Step::Create, Error("cannot open /dev/net/tun", std::make_error_code(std::errc::permission_denied))}));
  };
  auto s = test_server::TestServer::start(std::move(o));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Failed to open TUN device kvfwd0");
  EXPECT_NE(s.error().report().find("cannot open /dev/net/tun"), std::string::npos) << s.error().report();
}

}  // namespace
}  // namespace kavlo::tunnel
