// The full-tunnel reconnect loop against scripted connects, a recorded sleep
// and socket-pair devices.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "client/shell/tun_mode.hpp"
#include "core/async/channel.hpp"
#include "core/log.hpp"
#include "platform/tun_pair.hpp"

namespace kavlo::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tunnel::VpnTunnelHandle;

// The log sink appends through this pointer to the fixture's log_ string. The fixture sets it on
// construction and clears the sink on destruction.
std::string* g_log = nullptr;

// What one scripted connect attempt does.
struct Attempt {
  // Fail returns an error. NoAddress gives a connected tunnel without an IP, Dead a tunnel with an
  // IP that is not connected, and Alive a connected tunnel with an IP. Hang waits an hour on a
  // timer.
  enum Kind { Fail, NoAddress, Dead, Alive, Hang } kind;
  // Raising the flag before the attempt returns lets a script end the loop from inside a chosen
  // attempt.
  bool shutdown_now = false;  // raise the shutdown flag when this attempt starts
};

// World is what the seams see and record; the loop's tasks hold it by shared_ptr.
struct World {
  asio::io_context& ctx;
  std::deque<Attempt> attempts;
  // Each back-off the loop asked for, in milliseconds and in order. The fake returns at once
  // unless its number matches hang_sleep.
  std::vector<long> sleeps_ms;
  size_t hang_sleep = 0;  // this sleep (counted from 1) never ends
  // Settings from every open_device call, recorded even when opening is made to fail.
  std::vector<platform::TunSettings> opened;
  bool fail_open = false;
  std::vector<platform::PeerFd> peers;  // the system's ends of the devices made
  std::vector<async::Sender<tunnel::TunnelFrame>> frame_senders;  // keep live tunnels' queues open
  // Made afresh by run(), so fake_connect and on_sleep can raise the flag the loop watches.
  std::unique_ptr<async::FlagSender> shutdown;
  std::function<void()> on_sleep;  // runs at each sleep

  explicit World(asio::io_context& c) : ctx(c) {}
};

VpnTunnelHandle make_tunnel(World& w, bool connected, bool with_address) {
  auto [tx, rx] = async::unbounded_channel<tunnel::TunnelFrame>();
  // The sender is kept in the world so the tunnel's frame queue stays open as long as the world
  // lives.
  w.frame_senders.push_back(std::move(tx));
  crypto::SecretKey secret;
  auto ratchet = std::make_shared<session::GuardedRatchet>(crypto::ratchet_init_initiator(secret));
  std::optional<protocol::Ipv4Addr> ip, gw;
  if (with_address) {
    ip = protocol::Ipv4Addr::parse("10.8.0.2");
    gw = protocol::Ipv4Addr::parse("10.8.0.1");
  }
  tunnel::VpnTunnel t(transport::WsSender{}, std::move(rx), ratchet, std::make_shared<std::atomic<bool>>(connected), ip,
                      gw, 1400);
  return std::make_shared<tunnel::LockedVpnTunnel>(std::move(t));
}

// wait_forever hangs a step (on a timer, so the frame goes with the io_context).
asio::awaitable<void> wait_forever(std::shared_ptr<World> /*w*/) {
  // An hour is far beyond run()'s 10 s limit, so the step ends only when the loop abandons it or
  // the io_context is stopped.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Pops the next scripted attempt. Running past the script fails the test and raises shutdown so
// the loop still ends.
asio::awaitable<Result<VpnTunnelHandle>> fake_connect(std::shared_ptr<World> w) {
  if (w->attempts.empty()) {
    ADD_FAILURE() << "more connect attempts than scripted";
    w->shutdown->set();
    co_return Error("unscripted");
  }
  Attempt a = w->attempts.front();
  w->attempts.pop_front();
  if (a.shutdown_now) w->shutdown->set();
  switch (a.kind) {
    // The loop reports only the "outer" context in its logs and in the final give-up error.
    case Attempt::Fail: co_return Error("Failed to establish WebSocket connection").context("outer");
    case Attempt::NoAddress: co_return make_tunnel(*w, true, false);
    case Attempt::Dead: co_return make_tunnel(*w, false, true);
    case Attempt::Alive: co_return make_tunnel(*w, true, true);
    case Attempt::Hang: co_await wait_forever(w); co_return Error("hung");
  }
  co_return Error("unreachable");
}

// Records the requested delay, runs the hook, then returns at once. Only the sleep whose count
// equals hang_sleep waits forever; the count starts at 1, so the default 0 never matches.
asio::awaitable<void> fake_sleep(std::shared_ptr<World> w, std::chrono::milliseconds d) {
  w->sleeps_ms.push_back(static_cast<long>(d.count()));
  if (w->on_sleep) w->on_sleep();
  if (w->sleeps_ms.size() == w->hang_sleep) co_await wait_forever(w);
}

class TunLoop : public ::testing::Test {
 protected:
  // Logging at Info goes to log_, and the world is built on ctx_ so scripted steps run on the
  // loop's own context.
  TunLoop() {
    g_log = &log_;
    log::configure(log::Level::Info, false);
    log::set_sink([](std::string_view s) { g_log->append(s); });
    world_ = std::make_shared<World>(ctx_);
  }
  ~TunLoop() override { log::set_sink(nullptr); }

  // Wires the seams to the world and runs the loop against a fixed server URL with a TUN config
  // named kv0 and MTU 1420. The loop gets at most 10 s of real time.
  Result<void> run(std::vector<Attempt> script) {
    world_->attempts.assign(script.begin(), script.end());
    auto [tx, rx] = async::watch_flag();
    world_->shutdown = std::make_unique<async::FlagSender>(std::move(tx));
    TunLoopSeams seams;
    auto w = world_;
    seams.connect = [w] { return fake_connect(w); };
    seams.sleep = [w](std::chrono::milliseconds d) { return fake_sleep(w, d); };
    // The fake device is one end of a socket pair. The other end is kept in peers so a test can
    // see whether the loop closed the device.
    seams.open_device = [w](asio::any_io_executor ex, const platform::TunSettings& s) -> platform::TunOpenResult {
      w->opened.push_back(s);
      if (w->fail_open)
        return unexpected(platform::TunOpenError{platform::TunOpenError::Step::Create, Error("no such driver")});
      // Without a name in the settings the pair is made under tun0.
      auto pair = platform::make_tun_pair(ex, s.name.value_or("tun0"));
      if (!pair) return unexpected(platform::TunOpenError{platform::TunOpenError::Step::Create, pair.error()});
      w->peers.push_back(std::move(pair->second));
      return std::move(pair->first);
    };
    seams.background = ctx_.get_executor();
    config::TunConfig tun;
    tun.enabled = true;
    tun.interface_name = "kv0";
    tun.mtu = 1420;
    std::optional<Result<void>> result;
    asio::co_spawn(ctx_, run_tun_loop(config::ServerUrl{"127.0.0.1", 8443, "/vpn"}, tun, rx, seams),
                   [&](std::exception_ptr e, Result<void> r) {
                     if (e) std::rethrow_exception(e);
                     result = std::move(r);
                     ctx_.stop();  // whatever was abandoned stays behind
                   });
    // If the loop never completes, run_for returns after 10 s with no result, which fails the test
    // with the log attached.
    ctx_.run_for(10s);
    EXPECT_TRUE(result) << "the loop did not end\n" << log_;
    return result ? std::move(*result) : Result<void>(Error("hung"));
  }

  // lines returns the log lines that contain `needle`, without their timestamps.
  std::vector<std::string> lines(std::string_view needle = "") const {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < log_.size()) {
      size_t nl = log_.find('\n', start);
      std::string line = log_.substr(start, nl - start);
      // A final line without a newline is still taken, and the scan then stops.
      start = nl == std::string::npos ? log_.size() : nl + 1;
      if (line.find(needle) == std::string::npos) continue;
      out.push_back(line.substr(line.find(' ') + 1));
    }
    return out;
  }

  // peer_state: 1 while the device is open, 0 once it was removed.
  static int peer_open(const platform::PeerFd& p) {
    char c;
    ssize_t n = ::recv(p.get(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 ? 0 : 1;
  }

  asio::io_context ctx_;
  std::string log_;
  std::shared_ptr<World> world_;
};

// Ten failures produce nine back-offs, since the tenth gives up without sleeping. Delays double
// from 2000 ms and stop at 30000, and no device is ever opened.
TEST_F(TunLoop, ServerDownGivesUpAtTheTenthFailureWithTheBackOffTable) {
  auto r = run(std::vector<Attempt>(10, {Attempt::Fail}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to connect after 10 attempts: outer");
  EXPECT_EQ(r.error().chain().size(), 1u);
  EXPECT_EQ(world_->sleeps_ms, (std::vector<long>{2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000}));
  EXPECT_TRUE(world_->opened.empty());
  auto attempts = lines("Connecting VPN tunnel to");
  ASSERT_EQ(attempts.size(), 10u);
  EXPECT_EQ(attempts.front(), " INFO kavlo: Connecting VPN tunnel to 127.0.0.1:8443/vpn (attempt 1)");
  EXPECT_EQ(attempts.back(), " INFO kavlo: Connecting VPN tunnel to 127.0.0.1:8443/vpn (attempt 10)");
  // The fifth retry announces 30000 ms as attempt 5/10.
  EXPECT_EQ(lines("Retrying in").at(4), " WARN kavlo: Retrying in 30000 ms (attempt 5/10)");
  EXPECT_EQ(lines("ERROR").back(), "ERROR kavlo: Max connection attempts (10) reached, giving up");
  // The first failure's error line carries only the outer context.
  EXPECT_EQ(lines("ERROR").front(), "ERROR kavlo: Failed to connect VPN tunnel: outer");
  EXPECT_TRUE(lines("shutdown complete").empty());
}

// All failures feed one counter, and a connection that came up resets it. The sleeps trace this:
// 2000 and 4000 after two failures, 2000 after the dead tunnel, 4000 after the next failure, and
// 2000 after the missing address.
TEST_F(TunLoop, EveryKindOfFailureCountsAndAConnectionResetsTheCount) {
  // fail, fail, connected but lost at once, fail, no address, then a shutdown.
  auto r = run({{Attempt::Fail}, {Attempt::Fail}, {Attempt::Dead}, {Attempt::Fail}, {Attempt::NoAddress},
                {Attempt::Hang, true}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(world_->sleeps_ms, (std::vector<long>{2000, 4000, 2000, 4000, 2000}));
  // Only the Dead tunnel reached the device stage, where it was found not connected.
  EXPECT_EQ(lines("TUN device error"), std::vector<std::string>{"ERROR kavlo: TUN device error: Tunnel not connected"});
  EXPECT_EQ(lines("Tunnel disconnected, reconnecting"),
            std::vector<std::string>{" WARN kavlo: Tunnel disconnected, reconnecting in 2000 ms (attempt 1/10)"});
  EXPECT_EQ(lines("No IP address"),
            std::vector<std::string>{"ERROR kavlo: No IP address assigned by server - TUN mode requires server-assigned IP"});
  // After the missing address the count stands at one: the next attempt is announced as the second.
  auto attempts = lines("Connecting VPN tunnel to");
  // Attempt numbers run 1, 2, 3, then 2 after the dead tunnel reset the count, 3, then 2 again
  // after the missing address.
  ASSERT_EQ(attempts.size(), 6u);
  EXPECT_TRUE(attempts[3].ends_with("(attempt 2)")) << attempts[3];
  EXPECT_TRUE(attempts[4].ends_with("(attempt 3)")) << attempts[4];
  EXPECT_TRUE(attempts[5].ends_with("(attempt 2)")) << attempts[5];
  // The pass without an address, line for line: the connection, its reset
  // count, the error, then the 2000 ms wait (the last sleep) and nothing else.
  auto pass = lines(" kavlo: ");
  auto error = std::find_if(pass.begin(), pass.end(), [](const std::string& l) { return l.find("No IP") != l.npos; });
  // There must be two lines on each side of the error for the four-line slice below.
  ASSERT_TRUE(error - pass.begin() >= 2 && pass.end() - error >= 2);
  EXPECT_EQ(std::vector<std::string>(error - 2, error + 2),
            (std::vector<std::string>{
                " INFO kavlo: Connecting VPN tunnel to 127.0.0.1:8443/vpn (attempt 3)",
                " INFO kavlo: VPN tunnel established successfully",
                "ERROR kavlo: No IP address assigned by server - TUN mode requires server-assigned IP",
                " INFO kavlo: Connecting VPN tunnel to 127.0.0.1:8443/vpn (attempt 2)",
            }));

  // The lost tunnel's device got the configured name and MTU, not the server's.
  ASSERT_EQ(world_->opened.size(), 1u);
  // The device name and MTU come from the TUN config, while the address, with prefix 24, comes
  // from the server.
  EXPECT_EQ(world_->opened[0].name, "kv0");
  EXPECT_EQ(world_->opened[0].mtu, 1420);
  EXPECT_EQ(world_->opened[0].address, (std::array<uint8_t, 4>{10, 8, 0, 2}));
  EXPECT_EQ(world_->opened[0].prefix_len, 24);
  EXPECT_EQ(lines("Server assigned IP"),
            std::vector<std::string>{" INFO kavlo: Server assigned IP: 10.8.0.2/24, Gateway: 10.8.0.1, MTU: 1400"});
  // NoAddress ends before a device is opened, so only the dead tunnel's peer exists, and it reads
  // closed after the loop.
  EXPECT_EQ(world_->peers.size(), 1u);
  EXPECT_EQ(peer_open(world_->peers[0]), 0);
  EXPECT_EQ(lines("kavlo:").back(), " INFO kavlo: TUN mode shutdown complete");
}

// Every Alive connection tries to open the device once, and each failure costs a 2000 ms wait and
// a new connection. The third attempt raises shutdown, so two waits are recorded.
TEST_F(TunLoop, DeviceThatCannotBeCreatedIsRetriedAfterEachNewConnection) {
  world_->fail_open = true;
  auto r = run({{Attempt::Alive}, {Attempt::Alive}, {Attempt::Alive, true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(world_->sleeps_ms, (std::vector<long>{2000, 2000}));
  EXPECT_EQ(lines("Failed to create TUN device").at(0), "ERROR kavlo: Failed to create TUN device: Failed to create TUN device");
  EXPECT_EQ(lines("Retrying TUN device creation").at(0), " WARN kavlo: Retrying TUN device creation in 2000 ms");
  EXPECT_EQ(lines("Creating TUN device").at(0), " INFO kavlo::tun: Creating TUN device 'kv0' with IP 10.8.0.2/24");
}

// During the back-off after the dead tunnel the device must still be open. Only after the loop
// ends must it read closed.
TEST_F(TunLoop, LostTunnelKeepsTheInterfaceDuringTheWaitOnly) {
  world_->on_sleep = [w = world_.get()] {
    ASSERT_EQ(w->peers.size(), 1u);
    EXPECT_EQ(peer_open(w->peers[0]), 1) << "interface removed before the wait";
  };
  auto r = run({{Attempt::Dead}, {Attempt::Hang, true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(world_->sleeps_ms, (std::vector<long>{2000}));
  EXPECT_EQ(peer_open(world_->peers[0]), 0);
}

TEST_F(TunLoop, ShutdownEndsAPendingConnectOrBackOffPromptly) {
  {
    SCOPED_TRACE("pending connect");
    auto r = run({{Attempt::Hang, true}});
    ASSERT_TRUE(r);
    EXPECT_EQ(lines("kavlo:").back(), " INFO kavlo: TUN mode shutdown complete");
    EXPECT_EQ(lines("exiting TUN mode").size(), 1u);
  }
  // run() stopped ctx_, so the context needs restart() before reuse. A fresh world and log keep
  // the second case's records separate.
  log_.clear();
  world_ = std::make_shared<World>(ctx_);
  ctx_.restart();
  {
    SCOPED_TRACE("30-second back-off");
    // The fifth sleep is the first 30000 ms back-off. It never ends, and on_sleep raises shutdown
    // as it starts, so the loop must leave a back-off still in progress.
    world_->hang_sleep = 5;
    world_->on_sleep = [w = world_.get()] {
      if (w->sleeps_ms.size() == 5) w->shutdown->set();
    };
    auto r = run(std::vector<Attempt>(5, {Attempt::Fail}));
    ASSERT_TRUE(r);
    EXPECT_EQ(world_->sleeps_ms.back(), 30000);
    EXPECT_EQ(lines("exiting TUN mode").size(), 1u);
  }
}

// A timer polls every 5 ms until the packet loop logs that the device is running, then raises
// shutdown. The first poll is posted before run(), so it starts as soon as ctx_ runs.
TEST_F(TunLoop, ShutdownDuringTheRunAbandonsThePacketLoopAndRemovesTheDevice) {
  // The flag goes up once the packet loop is moving packets.
  world_->on_sleep = nullptr;
  auto r = [&] {
    asio::steady_timer raise(ctx_);
    std::function<void()> poll = [&] {
      if (log_.find("TUN device running") != std::string::npos) {
        world_->shutdown->set();
        return;
      }
      raise.expires_after(5ms);
      raise.async_wait([&](auto) { poll(); });
    };
    asio::post(ctx_, [&] { poll(); });
    return run({{Attempt::Alive}});
  }();
  ASSERT_TRUE(r) << r.error().message();
  auto tail = lines("kavlo:");
  ASSERT_GE(tail.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(tail.end() - 3, tail.end()),
            (std::vector<std::string>{" INFO kavlo: Shutdown signal received during tunnel run",
                                      " INFO kavlo: Shutdown signal received, exiting TUN mode",
                                      " INFO kavlo: TUN mode shutdown complete"}));
  // No graceful-stop line: the packet loop is abandoned, not stopped, yet its device is still
  // closed.
  EXPECT_TRUE(lines("stopped gracefully").empty());
  ASSERT_EQ(world_->peers.size(), 1u);
  EXPECT_EQ(peer_open(world_->peers[0]), 0);
}

// The delay is 2000 ms times 2^(n-1), capped at 30000. n = 4 gives 16000, n = 5 would give 32000
// and is capped, and even n = 4000000000 gives 30000.
TEST(ReconnectDelay, DoublesFromTwoSecondsAndStopsAtThirty) {
  const std::pair<uint32_t, long> kCases[] = {{1, 2000}, {2, 4000}, {3, 8000}, {4, 16000},
                                              {5, 30000}, {6, 30000}, {9, 30000}, {4000000000u, 30000}};
  for (auto [n, ms] : kCases) EXPECT_EQ(reconnect_delay(n).count(), ms) << n;
}

}  // namespace
}  // namespace kavlo::shell
