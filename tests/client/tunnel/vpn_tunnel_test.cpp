// The full-tunnel session and its receive loop against the test server's
// full-tunnel session, over real TLS + WebSocket.

#include <chrono>
#include <filesystem>

#include "core/crypto/random.hpp"
#include "core/protocol/padding.hpp"
#include "core/protocol/ratchet_message.hpp"
#include "vpn_fixture.hpp"

namespace kavlo::tunnel {
namespace {

using namespace testing;
using test_server::TunAction;

uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TunAction frame(uint32_t flow, Bytes payload) {
  TunAction a;
  a.kind = TunAction::Kind::Frame;
  a.flow_id = flow;
  a.payload = std::move(payload);
  return a;
}
// plaintext sends `data` padded as a data message, so the client unpads it but reads no valid frame from it.
TunAction padded(Bytes data) {
  TunAction a;
  a.kind = TunAction::Kind::Plaintext;
  a.payload = *protocol::pad_frame(data);
  return a;
}
TunAction of_kind(TunAction::Kind k) {
  TunAction a;
  a.kind = k;
  return a;
}
TunAction raw(WsMessage m) {
  TunAction a = of_kind(TunAction::Kind::Raw);
  a.raw = std::move(m);
  return a;
}
TunAction assignment(std::string json) {
  TunAction a = of_kind(TunAction::Kind::Assignment);
  a.payload = to_bytes(json);
  return a;
}
TunAction pause(std::chrono::milliseconds d) {
  TunAction a = of_kind(TunAction::Kind::Pause);
  a.delay = d;
  return a;
}

class VpnTunnelTest : public VpnServerFixture {
 protected:
  LogCapture log_;
};

TEST_F(VpnTunnelTest, AssignmentPacketsAndKeepalivesCrossTheSession) {
  test_server::TunOptions tun;
  tun.assignment = R"({"ipv4":"10.8.0.2","ipv6":"fd00::2","dns_servers":["1.1.1.1","8.8.8.8"],"mtu":1400,"gateway_ip":"10.8.0.1"})";
  start_tun(tun);
  const uint64_t before = now_ms();
  auto result = run_client([&]() -> asio::awaitable<Result<void>> {
    auto t = co_await connect();
    if (!t) co_return std::move(t).error();
    auto& s = (*t)->tunnel;
    EXPECT_TRUE(s.is_connected());
    EXPECT_EQ(s.ipv4(), protocol::Ipv4Addr::parse("10.8.0.2"));
    EXPECT_EQ(s.gateway_ip(), protocol::Ipv4Addr::parse("10.8.0.1"));
    EXPECT_EQ(s.mtu(), 1400);

    // An echo request for the gateway comes back answered on flow 1.
    Bytes ping = echo_request({10, 8, 0, 2}, "abcdefgh");
    EXPECT_TRUE(co_await s.send_mux_frame(ping, TunnelFrameKind::Data));
    auto reply = co_await s.recv_from_tunnel();
    if (!reply) co_return std::move(reply).error();
    EXPECT_EQ(reply->flow_id, 1u);
    EXPECT_EQ(reply->payload.size(), ping.size());
    EXPECT_EQ(reply->payload[20], 0);  // echo reply
    EXPECT_EQ(Bytes(reply->payload.begin() + 16, reply->payload.begin() + 20), (Bytes{10, 8, 0, 2}));

    // Payloads the padding prefix can hold go out whole; the keepalive ignores its payload.
    EXPECT_TRUE(co_await s.send_mux_frame(Bytes(1500, 0xAB), TunnelFrameKind::Data));
    EXPECT_TRUE(co_await s.send_mux_frame({}, TunnelFrameKind::Data));
    EXPECT_TRUE(co_await s.send_mux_frame(Bytes(65529, 0x01), TunnelFrameKind::Data));
    EXPECT_TRUE(co_await s.send_mux_frame(Bytes(7, 0xFF), TunnelFrameKind::Keepalive));
    // Too large for the frame header, or for the padding prefix around the frame.
    for (size_t n : {65536u, 65530u, 65535u}) {
      auto r = co_await s.send_mux_frame(Bytes(n, 0), TunnelFrameKind::Data);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().message(), fmt::format("Failed to encode multiplexed frame: Frame payload too large: {} "
                                                   "bytes (max: 65535)", n == 65536 ? n : n + 6));
      }
    }
    // Nothing was encrypted for them: the session still talks.
    EXPECT_TRUE(co_await s.send_mux_frame(ping, TunnelFrameKind::Data));
    auto again = co_await s.recv_from_tunnel();
    EXPECT_TRUE(again);
    co_return Result<void>{};
  });
  ASSERT_TRUE(result) << result.error().report();
  const uint64_t after = now_ms();

  auto frames = record_->frames();
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0].flow_id, 1u);
  EXPECT_EQ(frames[1].payload, Bytes(1500, 0xAB));
  EXPECT_EQ(frames[2].flow_id, 1u);
  EXPECT_TRUE(frames[2].payload.empty());
  EXPECT_EQ(frames[3].payload.size(), 65529u);
  EXPECT_EQ(frames[4].flow_id, 0u);
  EXPECT_EQ(frames[4].payload.size(), 12u);
  auto keepalives = record_->keepalives();
  ASSERT_EQ(keepalives.size(), 1u);
  EXPECT_GE(keepalives[0], before);
  EXPECT_LE(keepalives[0], after);
  EXPECT_TRUE(log_.contains("INFO kavlo::tunnel: Received VirtualIp assignment: ipv4=Some(10.8.0.2), gateway=Some(10.8.0.1), "
                            "dns=[1.1.1.1, 8.8.8.8], mtu=1400"));
  EXPECT_TRUE(log_.contains("INFO kavlo::tunnel: Received VirtualIp assignment: ipv4=Some(10.8.0.2), dns=[1.1.1.1, 8.8.8.8], mtu=1400"));
  EXPECT_TRUE(log_.contains("TRACE kavlo::tunnel: SEND_MUX: flow_id=0, payload_len=12"));
}

TEST(Keepalive, PayloadIsTheControlMessageWithTheTime) {
  EXPECT_EQ(keepalive_payload(1000), (std::array<uint8_t, 12>{4, 0, 0, 0, 0xE8, 0x03, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(keepalive_payload(0x0102030405060708ull),
            (std::array<uint8_t, 12>{4, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST_F(VpnTunnelTest, UnreachableServer) {
  start_tun();
  uint16_t port = server_->port();
  server_.reset();  // nobody listens there now
  auto r = run_client([&]() -> asio::awaitable<Result<void>> {
    auto t = co_await connect_vpn_tunnel(endpoint(port), credentials_);
    if (t) co_return Result<void>{};
    co_return std::move(t).error();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to establish WebSocket connection");
}

TEST_F(VpnTunnelTest, NoAssignmentInTimeOrTheServerGoneFirst) {
  {
    SCOPED_TRACE("silent server");
    test_server::TunOptions tun;
    tun.send_assignment = false;
    // Assignments after connect stopped waiting only make the receive loop warn.
    tun.after_assignment = {pause(400ms), assignment(R"({"ipv4":"198.18.0.9","dns_servers":[],"mtu":1400})"),
                            assignment(R"({"ipv4":"198.18.0.9","dns_servers":[],"mtu":1400})")};
    start_tun(tun);
    // The session stays inside the client's io_context; only what it showed comes out.
    auto r = run_client([&]() -> asio::awaitable<Result<void>> {
      auto t = co_await connect(150ms);
      if (!t) co_return std::move(t).error();
      EXPECT_FALSE((*t)->tunnel.ipv4());
      EXPECT_FALSE((*t)->tunnel.gateway_ip());
      EXPECT_EQ((*t)->tunnel.mtu(), 1420);
      co_await sleep_for(600ms);
      co_return Result<void>{};
    });
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(log_.contains("WARN kavlo::tunnel: Timeout waiting for VirtualIp assignment from server"));
    auto warns = log_.messages("kavlo::tunnel");
    EXPECT_EQ(std::count(warns.begin(), warns.end(), "WARN kavlo::tunnel: Failed to send VirtualIp to connect: channel closed"), 2);
    server_.reset();
  }
  log_.clear();
  {
    SCOPED_TRACE("server closes after the handshake");
    test_server::TunOptions tun;
    tun.send_assignment = false;
    tun.after_assignment = {of_kind(TunAction::Kind::Close)};
    start_tun(tun);
    auto r = run_client([&]() -> asio::awaitable<Result<void>> {
      auto t = co_await connect();
      if (!t) co_return std::move(t).error();
      auto f = co_await (*t)->tunnel.recv_from_tunnel();
      EXPECT_FALSE(f);
      if (!f) {
        EXPECT_EQ(f.error().chain(), (std::vector<std::string>{"Failed to receive multiplexed frame from tunnel",
                                                               "Multiplexed frame receiver closed"}));
      }
      EXPECT_FALSE((*t)->tunnel.is_connected());
      EXPECT_FALSE((*t)->tunnel.ipv4());
      co_return Result<void>{};
    }, 4s);  // well under the 5-second assignment wait
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(log_.contains("WARN kavlo::tunnel: VirtualIp channel closed without receiving assignment"));
    EXPECT_TRUE(log_.contains("INFO kavlo::tunnel: WebSocket closed by server"));
  }
}

TEST_F(VpnTunnelTest, BadMessagesCostOnlyThemselvesAndFramesOutliveTheClose) {
  // A well-formed envelope that no key opens.
  protocol::RatchetMessage forged;
  forged.header.n = 7;
  forged.header.msg_type = 1;
  forged.ciphertext = Bytes(40, 0x5A);
  Bytes forged_bytes = *forged.serialize();

  test_server::TunOptions tun;
  tun.after_assignment = {
      raw(WsMessage::text("hello")),
      raw(WsMessage::ping(to_bytes("p"))),
      raw(WsMessage::binary({})),
      raw(WsMessage::binary(forged_bytes)),
      padded({0, 0, 0, 1, 0}),
      padded({0, 0, 0, 1, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8}),
      padded({0, 0, 0, 9, 0, 2, 0xAA, 0xBB, 0xCC, 0xDD}),  // bytes after the frame are ignored
      [] {
        TunAction a;
        a.kind = TunAction::Kind::Plaintext;
        a.payload = {0x00};  // not even a length prefix
        return a;
      }(),
      frame(0, to_bytes("control")),
      frame(5, {}),
      assignment(R"({"ipv4":"198.18.0.77","dns_servers":[],"mtu":1300})"),
      assignment(R"({"ipv4":)"),
      frame(1, to_bytes("last")),
      of_kind(TunAction::Kind::Close),
  };
  start_tun(tun);
  auto frames = run_client([&]() -> asio::awaitable<std::vector<TunnelFrame>> {
    auto t = co_await connect();
    std::vector<TunnelFrame> got;
    if (!t) {
      ADD_FAILURE() << t.error().report();
      co_return got;
    }
    // Let the Close arrive before reading: frames queued before it stay readable.
    while ((*t)->tunnel.is_connected()) co_await sleep_for(10ms);
    for (;;) {
      auto f = co_await (*t)->tunnel.recv_from_tunnel();
      if (!f) break;
      got.push_back(std::move(*f));
    }
    EXPECT_EQ((*t)->tunnel.ipv4(), protocol::Ipv4Addr::parse("198.18.0.2"));  // the first assignment
    co_return got;
  });
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].flow_id, 9u);
  EXPECT_EQ(frames[0].payload, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(frames[1].flow_id, 0u);
  EXPECT_EQ(frames[1].payload, to_bytes("control"));
  EXPECT_EQ(frames[2].flow_id, 5u);
  EXPECT_TRUE(frames[2].payload.empty());
  EXPECT_EQ(frames[3].payload, to_bytes("last"));

  auto warns = log_.messages("kavlo::tunnel");
  std::vector<std::string> only_warns;
  for (auto& m : warns)
    if (m.starts_with("WARN")) only_warns.push_back(m);
  ASSERT_EQ(only_warns.size(), 6u) << ::testing::PrintToString(warns);
  EXPECT_EQ(only_warns[0], "WARN kavlo::tunnel: Failed to deserialize RatchetMessage: io error: unexpected end of file");
  EXPECT_TRUE(only_warns[1].starts_with("WARN kavlo::tunnel: Decryption failed: ")) << only_warns[1];
  EXPECT_EQ(only_warns[2],
            "WARN kavlo::tunnel: RECV_MUX: Failed to decode multiplexed frame: Incomplete frame data: expected 6 bytes, "
            "got 5. Raw data first 20 bytes: Some([0, 0, 0, 1, 0])");
  EXPECT_EQ(only_warns[3],
            "WARN kavlo::tunnel: RECV_MUX: Failed to decode multiplexed frame: Incomplete frame data: expected 16 bytes, "
            "got 14. Raw data first 20 bytes: Some([0, 0, 0, 1, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8])");
  EXPECT_TRUE(only_warns[4].starts_with("WARN kavlo::tunnel: Failed to unpad multiplexed frame: ")) << only_warns[4];
  EXPECT_TRUE(only_warns[5].starts_with("WARN kavlo::tunnel: Failed to deserialize VirtualIp: ")) << only_warns[5];
  // Both assignments are logged; only the first reached connect.
  EXPECT_TRUE(log_.contains("INFO kavlo::tunnel: Received VirtualIp assignment: ipv4=Some(198.18.0.77), dns=[], mtu=1300"));
  EXPECT_TRUE(log_.contains("INFO kavlo::tunnel: Tunnel receive loop ended"));
}

// The run loop drops sessions it cannot use (no address, no device) and
// connects anew; a dropped session must not keep its connection while the
// server stays silent, or every retry leaves one more open behind.
TEST_F(VpnTunnelTest, DroppedSessionLetsGoOfItsConnectionAtTheNextMessage) {
  test_server::TunOptions tun;
  tun.after_assignment = {pause(300ms), raw(WsMessage::ping(to_bytes("p")))};
  start_tun(tun);
  auto r = run_client([&]() -> asio::awaitable<Result<void>> {
    auto t = co_await connect();
    if (!t) co_return std::move(t).error();
    t->reset();  // nothing will ever read its frames
    for (int i = 0; i < 300 && record_->ended() == 0; ++i) co_await sleep_for(10ms);
    co_return Result<void>{};
  });
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(record_->ended(), 1u) << "the server still holds the dropped session's connection";
  EXPECT_TRUE(log_.contains("DEBUG kavlo::tunnel: Multiplexed frame receiver closed, stopping receive loop"));
  EXPECT_TRUE(log_.contains("INFO kavlo::tunnel: Tunnel receive loop ended"));
}

TEST_F(VpnTunnelTest, FramesBeyondTheQueueLimitAreDroppedNotHeld) {
  test_server::TunOptions tun;
  const size_t sent = kFrameQueueLimit + 50;
  for (size_t i = 0; i < sent; ++i) {
    tun.after_assignment.push_back(
        frame(1, {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                  static_cast<uint8_t>(i)}));
  }
  tun.after_assignment.push_back(of_kind(TunAction::Kind::Close));
  start_tun(tun);
  auto got = run_client([&]() -> asio::awaitable<std::vector<TunnelFrame>> {
    std::vector<TunnelFrame> out;
    auto t = co_await connect();
    if (!t) {
      ADD_FAILURE() << t.error().report();
      co_return out;
    }
    // Nobody reads until the server is done: the queue keeps the oldest frames.
    while ((*t)->tunnel.is_connected()) co_await sleep_for(10ms);
    for (;;) {
      auto f = co_await (*t)->tunnel.recv_from_tunnel();
      if (!f) break;
      out.push_back(std::move(*f));
    }
    co_return out;
  });
  ASSERT_EQ(got.size(), kFrameQueueLimit);
  for (size_t i = 0; i < got.size(); i += 1000) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].payload, (Bytes{static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                                     static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}));
  }
  EXPECT_TRUE(log_.contains("INFO kavlo::tunnel: WebSocket closed by server"));
}

// A server that stops reading does not make the client hold every packet for
// it: past the limit the device's packets are dropped, before they are
// sealed, so the session goes on and what is sent later gets through.
TEST_F(VpnTunnelTest, PacketsPastTheSendLimitAreDroppedWhileTheServerReadsNothing) {
  test_server::TunOptions tun;
  tun.after_assignment = {pause(2s)};  // reads nothing meanwhile
  start_tun(tun);
  const Bytes last{0x4c, 0x41, 0x53, 0x54};
  auto r = run_client([&]() -> asio::awaitable<Result<void>> {
    auto t = co_await connect();
    if (!t) co_return std::move(t).error();
    auto& tunnel = (*t)->tunnel;
    for (int i = 0; i < 30000; ++i) {
      auto sent = co_await tunnel.send_mux_frame(Bytes(1300, 7), TunnelFrameKind::Data);
      if (!sent) co_return sent;
    }
    EXPECT_LE(tunnel.ws_sender().queued(), kSendQueueLimit);
    EXPECT_GT(tunnel.dropped(), 0u);
    for (int i = 0; i < 1000 && tunnel.ws_sender().queued() > 0; ++i) co_await sleep_for(10ms);
    auto sent = co_await tunnel.send_mux_frame(last, TunnelFrameKind::Data);
    if (!sent) co_return sent;
    for (int i = 0; i < 1000; ++i) {
      const auto frames = record_->frames();
      if (!frames.empty() && frames.back().payload == last) break;
      co_await sleep_for(10ms);
    }
    co_return Result<void>{};
  });
  ASSERT_TRUE(r) << r.error().report();
  const auto frames = record_->frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().payload, last) << "the session broke after the drops";
}

// A server that hangs with its connection open (it reads nothing, answers
// no ping) is taken for dead once the session has heard nothing for its
// limit, so the run loop reconnects instead of holding the tunnel for good.
TEST_F(VpnTunnelTest, ASilentServerIsTakenForDeadAfterTheReceiveLimit) {
  test_server::TunOptions tun;
  tun.after_assignment = {pause(3s)};
  start_tun(tun);
  auto r = run_client([&]() -> asio::awaitable<Result<double>> {
    auto t = co_await connect_vpn_tunnel(endpoint(server_->port()), credentials_, kVirtualIpWait, 500ms);
    if (!t) co_return std::move(t).error();
    const auto start = std::chrono::steady_clock::now();
    while ((*t)->tunnel.is_connected() && std::chrono::steady_clock::now() - start < 2500ms) co_await sleep_for(10ms);
    if ((*t)->tunnel.is_connected()) co_return Error("still taken for connected");
    co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_GE(*r, 0.3) << "taken for dead before its limit";
  EXPECT_TRUE(log_.contains("WARN kavlo::tunnel: Nothing from the server for 500 ms: taking the connection for dead"))
      << ::testing::PrintToString(log_.messages());
}

TEST_F(VpnTunnelTest, SendFailsOnceTheWriterIsGone) {
  test_server::TunOptions tun;
  tun.after_assignment = {of_kind(TunAction::Kind::Drop)};
  start_tun(tun);
  auto r = run_client([&]() -> asio::awaitable<Result<void>> {
    auto t = co_await connect();
    if (!t) co_return std::move(t).error();
    // The writer notices the cut connection at its next writes.
    for (int i = 0; i < 200; ++i) {
      auto sent = co_await (*t)->tunnel.send_mux_frame(Bytes(100, 1), TunnelFrameKind::Data);
      if (!sent) co_return sent;
      co_await sleep_for(10ms);
    }
    co_return Result<void>{};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"Failed to send through WebSocket", "WebSocket sender closed"}));
}

}  // namespace
}  // namespace kavlo::tunnel
