// SOCKS5 clients that stop reading, through the shared multiplexed tunnel to
// the test server over real TLS + WebSocket: what the client holds for them
// stays within the tunnel's bounds, the other flows go on, and a client that
// goes takes everything it held with it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/tunnel/mux_tunnel.hpp"
#include "proxy_fixture.hpp"
#include "session_fixture.hpp"

namespace kavlo::proxy {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using test::Conn;
using test::FixedRouter;
using test::FrontEnd;
using test::FrontKind;
using test::IoRunner;
using tunnel::testing::eventually;
using tunnel::testing::LogCapture;
using tunnel::testing::open_sockets;
using tunnel::testing::TargetServer;

// socks5_to opens a SOCKS5 connection to 127.0.0.1:`port` through `front`. A
// small receive buffer keeps what the kernel takes for a client that does not
// read to a few kilobytes. The client goes with a reset, as an application
// that is killed does: it does not wait for its target to finish.
Conn socks5_to(uint16_t front, uint16_t port, bool small_window = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (small_window) {
    const int size = 16 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  const timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(front);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Conn c(fd);
  c.send("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01"s + char(port >> 8) + char(port & 0xff));
  EXPECT_EQ(c.recv_exact(12).size(), 12u);
  return c;
}

bool ping(Conn& c) {
  c.send("ping");
  return c.recv_exact(4) == "ping";
}

class StalledReader : public tunnel::testing::SessionServer {
 protected:
  void SetUp() override {
    start_sessions();
    ProxyContext c = test::context_with(std::make_shared<FixedRouter>(routing::RouteDecision::Tunnel, false));
    c.endpoint.port = server_->port();
    c.endpoint.server_identity = identity_cfg_;
    c.credentials.identity_key = identity_;
    c.credentials.prekey_bundle = bundle_;
    c.mux_tunnel = slot_;
    front_.emplace(io_, FrontKind::Socks5, c);
    // The tunnel comes up with a first connection, which is gone again before
    // the test (its sockets may still be closing when a test counts them: a
    // test checks that it leaves no more than it found).
    {
      Conn first = socks5_to(front_->port(), echo_.port());
      ASSERT_TRUE(ping(first));
    }
    ASSERT_TRUE(eventually([&] { return tunnel().flow_entries() == 0; }));
  }

  tunnel::MuxTunnel& tunnel() { return *slot_->tunnel; }

  // stall_until reads one byte of each client, then nothing, while `lively`
  // goes on with round trips, until `done` holds (or 30 s passed). Returns
  // the most the tunnel's flows held meanwhile and the round trips made.
  template <class Done>
  std::pair<size_t, int> stall_until(std::vector<Conn>& stalled, Conn& lively, Done done) {
    for (auto& c : stalled) EXPECT_EQ(c.recv_exact(1).size(), 1u);
    size_t most = 0;
    int trips = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < end) {
      most = std::max(most, tunnel().backlog_bytes());
      trips += ping(lively);
      std::this_thread::sleep_for(2ms);
    }
    return {most, trips};
  }

  IoRunner io_;  // outlives the slot: the tunnel in it runs on the runtime's strands
  std::shared_ptr<MuxTunnelSlot> slot_ = std::make_shared<MuxTunnelSlot>();
  TargetServer echo_{tunnel::testing::echo};
  TargetServer hose_{tunnel::testing::firehose};
  std::optional<FrontEnd> front_;
};

TEST_F(StalledReader, AFlowIsHeldToItsBoundAndEndedWhileTheOthersGoOn) {
  constexpr size_t kFlowLimit = 2 << 20;
  LogCapture log;
  tunnel().set_backlog_limits(kFlowLimit, tunnel::kMuxBacklogBudget);
  const size_t sockets = open_sockets();
  {
    Conn lively = socks5_to(front_->port(), echo_.port());
    std::vector<Conn> stalled;
    stalled.push_back(socks5_to(front_->port(), hose_.port(), true));
    auto [most, trips] = stall_until(stalled, lively, [&] { return log.contains("reader fell"); });
    // Which number the stalled flow got depends on which handshake opened
    // its flow first: the lively one answers on below, so it was the other.
    EXPECT_EQ(log.count_containing("WARN kavlo::socks5_tunnel: Flow "), 1u) << "the stalled flow was ended";
    EXPECT_TRUE(log.contains(" reader fell "));
    EXPECT_LE(most, kFlowLimit + 4) << "its flow held no more than its bound, and the lively one a ping at most";
    EXPECT_GT(trips, 0);
    EXPECT_EQ(tunnel().flow_entries(), 1u);
    EXPECT_TRUE(ping(lively));
    // Reading on, the client gets what was already on its way to it, then a
    // reset: not a complete transfer.
    EXPECT_TRUE(stalled.front().ends_in_reset());
  }
  EXPECT_TRUE(eventually([&] { return tunnel().flow_entries() == 0; }));
  EXPECT_EQ(tunnel().backlog_bytes(), 0u);
  EXPECT_TRUE(eventually([&] { return open_sockets() <= sockets; }))
      << open_sockets() << " sockets open, " << sockets << " before";
  EXPECT_TRUE(tunnel().is_alive());
}

// With a small budget and no limit of their own, two stalled flows end one
// after the other: the one holding the most when their sum would pass it.
TEST_F(StalledReader, PastTheBudgetTheFlowsHoldingTheMostAreEnded) {
  constexpr size_t kBudget = 3 << 20;
  LogCapture log;
  tunnel().set_backlog_limits(64 << 20, kBudget);
  const size_t sockets = open_sockets();
  {
    Conn lively = socks5_to(front_->port(), echo_.port());
    std::vector<Conn> stalled;
    stalled.push_back(socks5_to(front_->port(), hose_.port(), true));
    stalled.push_back(socks5_to(front_->port(), hose_.port(), true));
    const std::string kEnded = "WARN kavlo::socks5_tunnel: Flows hold ";
    auto [most, trips] = stall_until(stalled, lively, [&] { return log.count_containing(kEnded) >= 2; });
    EXPECT_EQ(log.count_containing(kEnded), 2u);
    const std::string past = fmt::format(" bytes their readers have not taken, past the tunnel's {}: ", kBudget);
    EXPECT_EQ(log.count_containing(past), 2u);
    EXPECT_FALSE(log.contains("reader fell"));
    EXPECT_LE(most, kBudget);
    EXPECT_GT(trips, 0);
    EXPECT_TRUE(ping(lively));
    for (auto& c : stalled) EXPECT_TRUE(c.ends_in_reset());
  }
  EXPECT_TRUE(eventually([&] { return tunnel().flow_entries() == 0; }));
  EXPECT_TRUE(eventually([&] { return open_sockets() <= sockets; }))
      << open_sockets() << " sockets open, " << sockets << " before";
}

}  // namespace
}  // namespace kavlo::proxy
