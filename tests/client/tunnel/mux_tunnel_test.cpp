// MuxTunnel and MuxFlow against the test server's multiplexed session over
// real TLS + WebSocket, with loopback targets.

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "client/tunnel/mux_tunnel.hpp"
#include "core/async/run_until.hpp"
#include "core/protocol/control_message.hpp"
#include "session_fixture.hpp"

namespace kavlo::tunnel {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

class MuxTunnelTest : public SessionServer {
 protected:
  asio::awaitable<Result<std::shared_ptr<MuxTunnel>>> connect(std::optional<async::Relocation> relocation = {}) {
    const session::ServerEndpoint server = endpoint();
    const session::Credentials credentials{identity_, bundle_};
    co_return co_await MuxTunnel::connect(server, credentials, "/api/v1/ws/mux", std::move(relocation));
  }
  // flows_each_way sends `size` bytes each way through `flows` echoed flows at
  // once and checks every byte and every frame the server saw.
  void flows_each_way(int flows, size_t size, std::optional<async::Relocation> relocation = {},
                      OtherLoop* spare = nullptr, test_server::SessionOptions server = {});
};

// send_all puts `data` into the flow in chunks of `chunk` bytes.
asio::awaitable<bool> send_all(MuxFlowSender& tx, const Bytes& data, size_t chunk) {
  for (size_t off = 0; off < data.size(); off += chunk) {
    size_t n = std::min(chunk, data.size() - off);
    Bytes chunk(data.begin() + static_cast<std::ptrdiff_t>(off), data.begin() + static_cast<std::ptrdiff_t>(off + n));
    if (!co_await tx.send(std::move(chunk))) co_return false;
  }
  co_return true;
}

// read_n takes chunks until `n` bytes arrived or the flow ended.
asio::awaitable<Bytes> read_n(async::Receiver<Bytes>& rx, size_t n) {
  Bytes all;
  while (all.size() < n) {
    auto chunk = co_await rx.recv();
    if (!chunk) break;
    all.insert(all.end(), chunk->begin(), chunk->end());
  }
  co_return all;
}

void MuxTunnelTest::flows_each_way(int kFlows, size_t kSize, std::optional<async::Relocation> relocation,
                                   OtherLoop* spare, test_server::SessionOptions server) {
  start_sessions(std::move(server));
  TargetServer target(echo);
  auto results = run_client(
      [&]() -> asio::awaitable<std::vector<std::string>> {
        auto tunnel = co_await connect(relocation);
        EXPECT_TRUE(tunnel) << tunnel.error().report();
        if (!tunnel) co_return std::vector<std::string>{};
        std::vector<std::string> problems;
        std::mutex mu;
        auto one = [&](int i) -> asio::awaitable<void> {
          auto flow = co_await (*tunnel)->open_flow("127.0.0.1", target.port());
          if (!flow) {
            std::lock_guard g(mu);
            problems.push_back(flow.error().report());
            co_return;
          }
          auto tx = std::move(*flow->tx);
          auto rx = std::move(*flow->rx);
          const Bytes data = payload(kSize, static_cast<uint64_t>(i));
          // Every tenth flow sends chunks larger than one frame holds.
          const size_t chunk = i % 10 == 0 ? 200 * 1000 : 8192;
          auto [sent, got] = co_await (send_all(tx, data, chunk) && read_n(rx, kSize));
          std::lock_guard g(mu);
          if (!sent || digest(got) != digest(data))
            problems.push_back(fmt::format("flow {}: {} of {} bytes came back intact={}", flow->flow_id, got.size(),
                                           kSize, digest(got) == digest(data)));
        };
        auto ex = co_await asio::this_coro::executor;
        auto [done_tx, done_rx] = async::unbounded_channel<bool>();
        for (int i = 0; i < kFlows; ++i)
          asio::co_spawn(ex, one(i), [d = done_tx](std::exception_ptr) { d.try_send(true); });
        for (int i = 0; i < kFlows; ++i) co_await done_rx.recv();
        // The client runs on until the dropped flows' CloseFlows are out.
        for (int i = 0; i < 500 && record_->close_flows < kFlows; ++i) co_await sleep_for(10ms);
        co_return problems;
      },
      120s, 2, spare ? std::vector{spare} : std::vector<OtherLoop*>{});  // a hang guard; TSan runs are slow
  EXPECT_TRUE(results.empty()) << results.front();
  // Flows were closed after their data, in ratchet order, never before the server confirmed them.
  EXPECT_EQ(record_->close_flows, kFlows);
  EXPECT_EQ(record_->frames_out_of_order, 0);
  EXPECT_EQ(record_->data_before_created, 0);
  EXPECT_EQ(record_->data_after_close, 0);
}

TEST_F(MuxTunnelTest, HundredConcurrentFlowsMoveOneMebibyteEachWayIntact) { flows_each_way(100, 1 << 20); }

// Policies that move work at every step and back at the next, and never.
constexpr async::RelocationPolicy kFlapping{0ms, 0.0, std::numeric_limits<double>::max(), 0ms};
constexpr async::RelocationPolicy kStaying{10ms, std::numeric_limits<double>::max(), 0.0, 200ms};

// The tunnel's connection moves between its loops at every message it reads
// or writes: nothing is lost, reordered or doubled on the way.
TEST_F(MuxTunnelTest, FlowsLoseNothingWhileTheTunnelMovesBetweenLoops) {
  OtherLoop spare;
  flows_each_way(16, 1 << 20, async::Relocation{spare.get_executor(), kFlapping}, &spare);
  EXPECT_GT(spare.ran.load(), 10u);  // steps of the tunnel ran there
}

// The server reads a streaming flow's target on one thread and seals it on
// another, and its reads move between loops at every chunk: flows still get
// every byte, in order.
TEST_F(MuxTunnelTest, FlowsLoseNothingWhileTheServerReadsAndSealsThemApart) {
  test_server::SessionOptions server;
  server.flow_relocation = kFlapping;
  flows_each_way(16, 1 << 20, {}, nullptr, server);
  EXPECT_EQ(record_->flows_sealed_apart, 16);
}

// A target that streams and ends: its flows end after their last byte, and
// normally, also when the server seals them on another thread.
TEST_F(MuxTunnelTest, StreamedRepliesEndAfterTheirLastByte) {
  constexpr size_t kSize = 3 << 20;
  constexpr int kFlows = 6;
  const Bytes body = payload(kSize, 7);
  const std::string want = digest(body);
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "sealed apart" : "sealed where read");
    test_server::SessionOptions server;
    server.flow_relocation = apart ? kFlapping : kStaying;
    start_sessions(server);
    TargetServer target([&body](tcp::socket s) -> asio::awaitable<void> {
      (void)co_await asio::async_write(s, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    });
    auto problems = run_client([&]() -> asio::awaitable<std::vector<std::string>> {
      auto tunnel = co_await connect();
      if (!tunnel) co_return std::vector<std::string>{tunnel.error().report()};
      std::vector<std::string> problems;
      std::mutex mu;
      auto one = [&]() -> asio::awaitable<void> {
        auto flow = co_await (*tunnel)->open_flow("127.0.0.1", target.port());
        if (!flow) {
          std::lock_guard g(mu);
          problems.push_back(flow.error().report());
          co_return;
        }
        auto got = co_await read_n(*flow->rx, kSize + 1);  // up to the end of the flow
        const bool intact = digest(got) == want;
        std::lock_guard g(mu);
        if (!intact || flow->failure())
          problems.push_back(fmt::format("flow {}: {} of {} bytes, intact={}, failed={}", flow->flow_id, got.size(),
                                         kSize, intact, flow->failure().has_value()));
      };
      auto ex = co_await asio::this_coro::executor;
      auto [done_tx, done_rx] = async::unbounded_channel<bool>();
      for (int i = 0; i < kFlows; ++i)
        asio::co_spawn(ex, one(), [d = done_tx](std::exception_ptr) { d.try_send(true); });
      for (int i = 0; i < kFlows; ++i) co_await done_rx.recv();
      co_return problems;
    });
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(record_->flows_sealed_apart, apart ? kFlows : 0);
    server_.reset();
  }
}

TEST_F(MuxTunnelTest, HalfClosedFlowStillGetsItsReplyThenAServerEnd) {
  start_sessions();
  constexpr size_t kSize = 300 * 1000;
  TargetServer target(digest_reply(kSize));
  const Bytes request = payload(kSize, 3);
  auto out = run_client([&]() -> asio::awaitable<std::pair<Bytes, bool>> {
    auto tunnel = co_await connect();
    auto flow = co_await (*tunnel)->open_flow("localhost", target.port());
    EXPECT_TRUE(flow) << flow.error().report();
    if (!flow) co_return std::pair<Bytes, bool>{};
    {
      auto tx = std::move(*flow->tx);
      flow->tx.reset();
      co_await send_all(tx, request, 100 * 1000);
    }  // the client's end: only tx goes
    auto reply = co_await read_n(*flow->rx, 1 << 20);  // up to the end of the flow
    co_return std::pair{reply, !flow->failure().has_value()};
  });
  EXPECT_EQ(as_chars(out.first), digest(request));
  EXPECT_TRUE(out.second) << "the server's CloseFlow is a normal end";
}

TEST_F(MuxTunnelTest, DroppingAFlowRightAfterItsDataLosesNone) {
  start_sessions();
  SinkLog sink;
  TargetServer target(sink.handler());
  constexpr int kFlows = 20;
  std::vector<std::string> want;
  for (int i = 0; i < kFlows; ++i) want.push_back(digest(payload(512 * 1024, 100 + i)));
  run_client([&]() -> asio::awaitable<bool> {
    auto tunnel = co_await connect();
    for (int i = 0; i < kFlows; ++i) {
      auto flow = co_await (*tunnel)->open_flow("127.0.0.1", target.port());
      EXPECT_TRUE(flow);
      if (!flow) co_return false;
      co_await send_all(*flow->tx, payload(512 * 1024, 100 + i), 64 * 1024);
    }  // each flow is dropped with its chunks still queued
    // The client runs on while the queued chunks go out.
    for (int i = 0; i < 500 && sink.wait_for(kFlows, 0s).size() < kFlows; ++i) co_await sleep_for(10ms);
    co_return true;
  });
  auto got = sink.wait_for(kFlows);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(record_->data_after_close, 0);
}

TEST_F(MuxTunnelTest, OneFlowLogsItsStepsInOrder) {
  start_sessions();
  TargetServer target(echo);
  LogCapture log;
  auto ok = run_client([&]() -> asio::awaitable<bool> {
    auto tunnel = co_await connect();
    if (!tunnel) co_return false;
    {
      auto flow = co_await (*tunnel)->open_flow("127.0.0.1", target.port());
      if (!flow) co_return false;
      co_await flow->tx->send(to_bytes("hello"));
      auto back = co_await read_n(*flow->rx, 5);
      if (as_chars(back) != "hello") co_return false;
    }
    for (int i = 0; i < 500 && !log.contains("Sent CloseFlow for flow 1"); ++i) co_await sleep_for(10ms);
    co_return true;
  });
  ASSERT_TRUE(ok);
  const std::string to = fmt::format("127.0.0.1:{}", target.port());
  const std::string t = "kavlo::socks5_tunnel: ";
  const std::string path = fmt::format("127.0.0.1:{}/api/v1/ws/mux", server_->port());
  const auto lines = log.messages("kavlo::socks5_tunnel");
  EXPECT_EQ(missing_in_order(lines, {"INFO " + t + "Connecting SOCKS5 multiplexed tunnel to " + path,
                                     "DEBUG " + t + "WebSocket path for mux tunnel: /api/v1/ws/mux",
                                     "INFO " + t + "SOCKS5 multiplexed tunnel X3DH handshake completed",
                                     "DEBUG " + t + "Opening flow 1 to " + to,
                                     "DEBUG " + t + "Sent CreateFlow 1 → " + to, "DEBUG " + t + "Flow 1 created",
                                     "TRACE " + t + "Flow 1 → 5 bytes", "DEBUG " + t + "Sent CloseFlow for flow 1"}),
            "");
  // The receive task logs the answer on its own thread, before the open goes on.
  EXPECT_EQ(missing_in_order(lines, {"DEBUG " + t + "Opening flow 1 to " + to, "TRACE " + t + "FlowCreated 1",
                                     "DEBUG " + t + "Flow 1 created"}),
            "");
}

TEST_F(MuxTunnelTest, FlowsTheClientClosesAreClosedOnceAndForgotten) {
  start_sessions();
  TargetServer target(echo);
  constexpr int kFlows = 10;
  auto out = run_client([&]() -> asio::awaitable<std::vector<std::string>> {
    auto tunnel = co_await connect();
    if (!tunnel) co_return std::vector<std::string>{"connect failed"};
    for (int i = 0; i < kFlows; ++i) {
      auto flow = co_await (*tunnel)->open_flow("127.0.0.1", target.port());
      if (!flow) co_return std::vector<std::string>{flow.error().message()};
      co_await flow->tx->send(to_bytes("x"));
      co_await read_n(*flow->rx, 1);
    }  // each dropped while its target is still open: the server does not close it back
    for (int i = 0; i < 500 && (record_->close_flows < kFlows || (*tunnel)->flow_entries() > 0); ++i)
      co_await sleep_for(10ms);
    co_return std::vector<std::string>{fmt::format("{} entries left", (*tunnel)->flow_entries())};
  });
  // A long-lived tunnel must not keep a table entry per flow it ever carried.
  EXPECT_EQ(out, std::vector<std::string>{"0 entries left"});
  EXPECT_EQ(record_->close_flows, kFlows);
}

// mux_frame is a multiplexed frame whose length field says `len`, whatever follows.
Bytes mux_frame(uint32_t id, uint16_t len, std::string_view rest) {
  Bytes f;
  Writer w(f);
  w.u32be(id);
  w.u16be(len);
  w.bytes(as_bytes(rest));
  return f;
}

TEST_F(MuxTunnelTest, MalformedServerFramesAreDroppedAndTheTunnelGoesOn) {
  using K = test_server::Injected::Kind;
  auto created = protocol::ControlMessage(protocol::control::FlowCreated{77, std::nullopt}).serialize();
  ASSERT_TRUE(created);
  Bytes created_frame = mux_frame(0, static_cast<uint16_t>(created->size()), as_chars(*created));
  const struct {
    test_server::Injected frame;
    std::string log;  // "" = dropped without a line
  } cases[] = {
      {{K::Text, to_bytes("hello?")}, "WARN kavlo::socks5_tunnel: Unexpected mux msg: "},
      {{K::Raw, {1, 2, 3}}, "WARN kavlo::socks5_tunnel: Bad RatchetMessage: "},
      {{K::Unpadded, {0x00}}, "WARN kavlo::socks5_tunnel: Unpad fail: "},
      {{K::Padded, {0, 0, 0, 1, 0}}, "WARN kavlo::socks5_tunnel: Frame too short: 5 bytes"},
      {{K::Padded, mux_frame(1, 8, "abcd")}, "WARN kavlo::socks5_tunnel: Frame truncated: need 14, have 10"},
      {{K::Padded, mux_frame(99, 4, "lost")}, "TRACE kavlo::socks5_tunnel: Data for unknown flow 99"},
      {{K::Padded, mux_frame(0, 1, "\xff"), 0x02}, ""},  // a control message that does not decode
      {{K::Padded, created_frame, 0x02}, "TRACE kavlo::socks5_tunnel: FlowCreated 77"},  // nobody waits for it
      // What the flow gets: exactly N bytes, an empty chunk, and a frame of another type alike.
      {{K::Padded, mux_frame(1, 3, "abcXYZ")}, ""},
      {{K::Padded, mux_frame(1, 0, "")}, ""},
      {{K::Padded, mux_frame(1, 4, "typ3"), 0x03}, ""},
  };
  test_server::SessionOptions s;
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    s.inject.push_back(c.frame);
    if (!c.log.empty()) lines.push_back(c.log);
  }
  start_sessions(s);
  TargetServer target(echo);
  LogCapture log;
  auto out = run_client([&]() -> asio::awaitable<std::vector<std::string>> {
    auto tunnel = co_await connect();
    if (!tunnel) co_return std::vector<std::string>{"connect failed"};
    auto flow = co_await (*tunnel)->open_flow("127.0.0.1", target.port());
    if (!flow) co_return std::vector<std::string>{flow.error().message()};
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      auto chunk = co_await flow->rx->recv();
      seen.push_back(chunk ? fmt::format("'{}'", as_chars(*chunk)) : "end");
    }
    co_await flow->tx->send(to_bytes("ping"));
    auto back = co_await read_n(*flow->rx, 4);
    seen.push_back(fmt::format("'{}'", as_chars(back)));
    seen.push_back((*tunnel)->is_alive() ? "alive" : "dead");
    co_return seen;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"'abc'", "''", "'typ3'", "'ping'", "alive"}));
  EXPECT_EQ(missing_in_order(log.messages("kavlo::socks5_tunnel"), lines), "");
}

TEST_F(MuxTunnelTest, DataSentRightAfterFlowCreatedIsDelivered) {
  start_sessions();
  TargetServer target([](tcp::socket s) -> asio::awaitable<void> {
    std::string banner = "220 ready\r\n";
    (void)co_await asio::async_write(s, asio::buffer(banner), asio::as_tuple(asio::use_awaitable));
    co_await echo(std::move(s));
  });
  auto banners = run_client([&]() -> asio::awaitable<int> {
    auto tunnel = co_await connect();
    int ok = 0;
    for (int i = 0; i < 50; ++i) {
      auto flow = co_await (*tunnel)->open_flow("127.0.0.1", target.port());
      if (!flow) break;
      auto got = co_await read_n(*flow->rx, 11);
      ok += as_chars(got) == "220 ready\r\n";
    }
    co_return ok;
  });
  EXPECT_EQ(banners, 50);
}

TEST_F(MuxTunnelTest, RefusedFlowsLeaveTheTunnelAliveAndUseUpTheirIds) {
  start_sessions();
  TargetServer target(echo);
  uint16_t closed_port = [] {
    asio::io_context ioc;
    tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();  // closed again when `a` goes
  }();
  LogCapture log;
  struct Case {
    std::string host;
    uint16_t port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", closed_port, "Server rejected: Connection refused"},
      {"192.0.2.7", 443, "Server rejected: target 192.0.2.7 is not a loopback address"},
      {"example.com", 443, "Server rejected: unknown target host example.com"},
  };
  auto out = run_client([&]() -> asio::awaitable<std::vector<std::string>> {
    auto tunnel = co_await connect();
    std::vector<std::string> seen;
    for (const auto& c : cases) {
      auto flow = co_await (*tunnel)->open_flow(c.host, c.port);
      seen.push_back(flow ? "opened" : flow.error().message());
    }
    auto good = co_await (*tunnel)->open_flow("127.0.0.1", target.port());
    seen.push_back(good ? fmt::format("flow {}", good->flow_id) : good.error().message());
    seen.push_back((*tunnel)->is_alive() ? "alive" : "dead");
    co_return seen;
  });
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.error);
  want.push_back("flow 4");
  want.push_back("alive");
  EXPECT_EQ(out, want);
  EXPECT_TRUE(log.contains("WARN kavlo::socks5_tunnel: FlowFailed 1: Connection refused"));
}

TEST_F(MuxTunnelTest, NoAnswerToCreateFlowMarksTheTunnelDeadAndEndsOtherWaits) {
  test_server::SessionOptions s;
  s.withhold_flow_created = true;
  start_sessions(s);
  TargetServer target(echo);
  auto out = run_client([&]() -> asio::awaitable<std::vector<std::string>> {
    auto tunnel = co_await connect();
    std::vector<std::string> seen(2);
    auto open = [&](size_t i, std::chrono::milliseconds limit) -> asio::awaitable<void> {
      if (i == 1) co_await sleep_for(100ms);  // the first open is waiting by now, under its own limit
      (*tunnel)->set_flow_open_timeout(limit);
      auto flow = co_await (*tunnel)->open_flow("127.0.0.1", target.port());
      seen[i] = flow ? "opened" : flow.error().message();
    };
    // The second open would wait a minute; the first one's time-out ends it.
    co_await (open(0, 300ms) && open(1, 60s));
    seen.push_back((*tunnel)->is_alive() ? "alive" : "dead");
    auto next = co_await (*tunnel)->open_flow("127.0.0.1", target.port());
    seen.push_back(next ? "opened" : next.error().message());
    co_return seen;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"Timeout waiting for FlowCreated ACK for flow 1 — tunnel marked dead",
                                           "Mux tunnel disconnected — reconnect required", "dead",
                                           "Mux tunnel receive loop is dead — reconnect required"}));
}

// A tunnel that dies ends every open flow with a failure, whether its
// connection broke or a frame failed to decrypt.
TEST_F(MuxTunnelTest, TunnelDeathEndsEveryFlowWithAFailure) {
  TargetServer target(echo);
  struct Case {
    const char* name;
    test_server::SessionOptions faults;
    std::string log_line;
  };
  Case cases[2];
  cases[0] = {"connection cut mid-transfer", {}, "receive loop ended: WebSocket closed"};
  cases[0].faults.cut_after_frames = 200;
  cases[1] = {"one frame tampered with", {}, "receive loop ended: Ratchet desync on mux tunnel"};
  cases[1].faults.tamper_message = 40;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    start_sessions(c.faults);
    constexpr int kFlows = 8;
    auto out = run_client([&]() -> asio::awaitable<std::vector<std::string>> {
      auto tunnel = co_await connect();
      std::vector<MuxFlow> flows;
      for (int i = 0; i < kFlows; ++i) {
        auto flow = co_await (*tunnel)->open_flow("127.0.0.1", target.port());
        if (!flow) co_return std::vector<std::string>{flow.error().message()};
        flows.push_back(std::move(*flow));
      }
      // Every flow sends and reads until its end.
      std::vector<std::string> ends(kFlows);
      auto run = [&](int i) -> asio::awaitable<void> {
        auto& f = flows[static_cast<size_t>(i)];
        auto pump = [&]() -> asio::awaitable<void> {
          Bytes data = payload(16 * 1024, static_cast<uint64_t>(i));
          while (co_await f.tx->send(data)) {
          }
        };
        auto drain = [&]() -> asio::awaitable<void> {
          while (co_await f.rx->recv()) {
          }
        };
        co_await (pump() && drain());
        ends[static_cast<size_t>(i)] = f.failure() ? "failed" : "clean end";
      };
      auto ex = co_await asio::this_coro::executor;
      auto [done_tx, done_rx] = async::unbounded_channel<bool>();
      for (int i = 0; i < kFlows; ++i)
        asio::co_spawn(ex, run(i), [d = done_tx](std::exception_ptr) { d.try_send(true); });
      for (int i = 0; i < kFlows; ++i) co_await done_rx.recv();
      ends.push_back((*tunnel)->is_alive() ? "alive" : "dead");
      auto late = co_await (*tunnel)->open_flow("127.0.0.1", target.port());
      ends.push_back(late ? "opened" : late.error().message());
      co_return ends;
    });
    std::vector<std::string> want(kFlows, "failed");
    want.push_back("dead");
    want.push_back("Mux tunnel receive loop is dead — reconnect required");
    EXPECT_EQ(out, want);
    EXPECT_TRUE(log.contains(c.log_line));
    server_->stop();
  }
}

TEST_F(MuxTunnelTest, AFlowWhoseReaderStallsIsClosedWithoutStallingTheOthers) {
  start_sessions();
  LogCapture log;
  TargetServer target(echo);
  TargetServer hose(firehose);
  auto out = run_client(
      [&]() -> asio::awaitable<std::vector<std::string>> {
        auto tunnel = co_await connect();
        auto stalled = co_await (*tunnel)->open_flow("127.0.0.1", hose.port());
        auto lively = co_await (*tunnel)->open_flow("127.0.0.1", target.port());
        if (!stalled || !lively) co_return std::vector<std::string>{"open failed"};
        std::vector<std::string> seen;
        // Round trips on the other flow keep working while the stalled one fills up.
        for (int i = 0; i < 200; ++i) {
          Bytes ping = payload(1000, static_cast<uint64_t>(i));
          co_await lively->tx->send(ping);
          Bytes pong = co_await read_n(*lively->rx, ping.size());
          if (pong != ping) {
            seen.push_back("round trip failed");
            break;
          }
        }
        // The stalled flow is ended once its backlog is full (reading it any
        // earlier would keep it below the limit): what it held is dropped,
        // so its end with the reason comes at once.
        for (int i = 0; i < 6000 && !stalled->failure(); ++i) co_await sleep_for(10ms);
        size_t backlog = 0;
        while (auto chunk = co_await stalled->rx->recv()) backlog += chunk->size();
        if (backlog > 0) seen.push_back(fmt::format("{} bytes still held", backlog));
        auto why = stalled->failure();
        seen.push_back(why ? why->message().substr(0, 31) : "no failure");
        seen.push_back((*tunnel)->is_alive() ? "alive" : "dead");
        // Dropping it now sends no second CloseFlow, nor claims to.
        { MuxFlow gone = std::move(*stalled); }
        co_await sleep_for(200ms);
        co_return seen;
      },
      120s);
  EXPECT_EQ(out, (std::vector<std::string>{"Flow 1 closed: its reader fell ", "alive"}));
  EXPECT_TRUE(log.contains("WARN kavlo::socks5_tunnel: Flow 1 reader fell ")) << "one line says how far behind";
  EXPECT_GE(record_->close_flows, 1);
  size_t sent = 0;
  for (const auto& m : log.messages("kavlo::socks5_tunnel"))
    sent += m.find("Sent CloseFlow for flow 1") != std::string::npos;
  EXPECT_EQ(sent, 1u);
}

// A reader that keeps reading, but far slower than the server, holds back
// every other flow and every FlowCreated while its flow sits at its bound:
// with others on the tunnel, that lasts the stall limit at most, then its
// flow is closed and the rest go on.
TEST_F(MuxTunnelTest, AReaderFarSlowerThanTheServerIsClosedRatherThanHoldingUpTheOthers) {
  start_sessions();
  LogCapture log;
  TargetServer target(echo);
  TargetServer hose(firehose);
  auto out = run_client(
      [&]() -> asio::awaitable<std::vector<std::string>> {
        auto tunnel = co_await connect();
        // Half the bound in the stall limit is 512 KiB in 500 ms; this reader
        // takes at most one 64 KiB chunk every 300 ms, however fast the machine.
        (*tunnel)->set_backlog_limits(1 << 20, tunnel::kMuxBacklogBudget);
        auto lively = co_await (*tunnel)->open_flow("127.0.0.1", target.port());
        auto slow = co_await (*tunnel)->open_flow("127.0.0.1", hose.port());
        if (!slow || !lively) co_return std::vector<std::string>{"open failed"};
        auto reader = [&]() -> asio::awaitable<void> {
          while (co_await slow->rx->recv()) co_await sleep_for(300ms);
        };
        asio::co_spawn(co_await asio::this_coro::executor, reader(), asio::detached);
        co_await sleep_for(1500ms);
        std::vector<std::string> seen;
        // Without the limit this waits for every byte ahead of it at the
        // slow reader's pace, and the open below times out.
        co_await lively->tx->send(to_bytes("ping"));
        auto read4 = [&]() -> asio::awaitable<std::optional<Bytes>> { co_return co_await read_n(*lively->rx, 4); };
        auto pong = co_await async::run_until(read4(), std::chrono::steady_clock::now() + 30s);
        seen.push_back(pong && *pong == to_bytes("ping") ? "round trip" : "no round trip");
        auto next = co_await (*tunnel)->open_flow("127.0.0.1", target.port());
        seen.push_back(next ? "opened" : next.error().message());
        seen.push_back((*tunnel)->is_alive() ? "alive" : "dead");
        auto why = slow->failure();
        seen.push_back(why ? why->message().substr(0, 31) : "no failure");
        co_return seen;
      },
      120s);
  EXPECT_EQ(out, (std::vector<std::string>{"round trip", "opened", "alive", "Flow 2 closed: its reader fell "}));
  EXPECT_TRUE(log.contains("Flow 2 reader fell ")) << "one line says how far behind";
}

// A server that stops reading keeps its connection's queue full, and a flow's
// send waits for room there. Once the tunnel is marked dead that send fails
// at once, and the connection goes, instead of both waiting on the server.
TEST_F(MuxTunnelTest, ASendWaitingOnAHungServerFailsOnceTheTunnelIsMarkedDead) {
  test_server::SessionOptions hung;
  hung.stop_reading_after_frames = 1;
  start_sessions(hung);
  LogCapture log;
  TargetServer sink(echo);
  auto out = run_client(
      [&]() -> asio::awaitable<std::vector<std::string>> {
        auto tunnel = co_await connect();
        auto flow = co_await (*tunnel)->open_flow("127.0.0.1", sink.port());
        if (!flow) co_return std::vector<std::string>{"open failed"};
        // The pump may be resumed on another of the client's threads.
        std::atomic<size_t> sent{0};
        std::atomic<bool> pump_done{false};
        auto pump = [&]() -> asio::awaitable<void> {
          const Bytes chunk(64 * 1024, 0x33);
          while (co_await flow->tx->send(chunk)) ++sent;
          pump_done = true;
        };
        asio::co_spawn(co_await asio::this_coro::executor, pump(), asio::detached);
        // Until the socket and the connection's queue are full and the send waits.
        for (size_t before = SIZE_MAX; before != sent.load();) {
          before = sent.load();
          co_await sleep_for(300ms);
        }
        std::vector<std::string> seen;
        seen.push_back(pump_done ? "send ended early" : "send waiting");
        (*tunnel)->set_flow_open_timeout(300ms);
        auto next = co_await (*tunnel)->open_flow("127.0.0.1", sink.port());
        seen.push_back(next ? "opened" : next.error().message());
        for (int i = 0; i < 1000 && !pump_done; ++i) co_await sleep_for(10ms);
        seen.push_back(pump_done ? "send failed" : "send still waiting");
        seen.push_back(flow->failure() ? "flow failed" : "no failure");
        co_return seen;
      },
      60s);
  EXPECT_EQ(out, (std::vector<std::string>{"send waiting",
                                           "Timeout waiting for FlowCreated ACK for flow 2 — tunnel marked dead",
                                           "send failed", "flow failed"}));
  EXPECT_FALSE(log.contains("WebSocket send error")) << "the connection was ended on purpose";
}

// A reader slower than the server, but reading, holds its flow to its bound
// and gets every byte: the server is held back for it, not the flow ended.
// Alone on the tunnel, so does one that takes in bursts further apart than
// the stall limit, as a socket to a slow client takes writes.
TEST_F(MuxTunnelTest, ASlowReaderAloneOrBesideIdleFlowsGetsEveryByteWithinItsBound) {
  struct Case {
    const char* name;
    size_t total;
    std::chrono::milliseconds stall;  // the tunnel's stall limit
    bool bursts;  // all that is queued, then nothing for twice the stall limit; else a chunk a millisecond at the most
    bool idle_beside = false;  // another flow open all along, with nothing to send or receive
  };
  const Case cases[] = {
      // It keeps reading, so no pause of its thread under a loaded machine
      // may pass for a reader that stopped.
      {"a chunk a millisecond", 8 << 20, 20s, false},
      {"bursts further apart than the stall limit", 1 << 20, tunnel::kMuxFlowStallLimit, true},
      // An idle flow loses nothing while this one holds the tunnel.
      {"bursts beside an idle flow", 1 << 20, tunnel::kMuxFlowStallLimit, true, true},
  };
  constexpr size_t kFlowLimit = 256 << 10;
  start_sessions();
  TargetServer quiet(echo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TargetServer sized([total = c.total](tcp::socket s) -> asio::awaitable<void> {
      Bytes all = payload(total, 7);
      co_await asio::async_write(s, asio::buffer(all), asio::as_tuple(asio::use_awaitable));
    });
    auto out = run_client(
        [&]() -> asio::awaitable<std::vector<std::string>> {
          auto tunnel = co_await connect();
          (*tunnel)->set_backlog_limits(kFlowLimit, tunnel::kMuxBacklogBudget, c.stall);
          std::optional<Result<tunnel::MuxFlow>> idle;
          if (c.idle_beside) idle = co_await (*tunnel)->open_flow("127.0.0.1", quiet.port());
          auto slow = co_await (*tunnel)->open_flow("127.0.0.1", sized.port());
          if (!slow || (idle && !*idle)) co_return std::vector<std::string>{"open failed"};
          std::vector<std::string> seen;
          Bytes got;
          size_t most = 0;
          while (got.size() < c.total) {
            most = std::max(most, slow->rx->bytes());
            auto chunk = co_await slow->rx->recv();
            if (!chunk) break;
            got.insert(got.end(), chunk->begin(), chunk->end());
            if (!c.bursts) {
              co_await sleep_for(1ms);
              continue;
            }
            while (auto more = slow->rx->try_recv()) got.insert(got.end(), more->begin(), more->end());
            if (got.size() < c.total) co_await sleep_for(2 * c.stall);
          }
          seen.push_back(got == payload(c.total, 7) ? "every byte" : fmt::format("{} bytes", got.size()));
          seen.push_back(slow->failure() ? slow->failure()->message() : "no failure");
          seen.push_back(most <= kFlowLimit ? "within its bound" : fmt::format("held {}", most));
          co_return seen;
        },
        120s);
    EXPECT_EQ(out, (std::vector<std::string>{"every byte", "no failure", "within its bound"}));
    EXPECT_FALSE(log.contains("reader fell"));
  }
}

// When the flows together would pass the tunnel's budget, the one holding the
// most is ended and what it held dropped: first another flow, then the one
// the data is for. Nothing is read from either, so each holds exactly what it
// was sent.
TEST_F(MuxTunnelTest, PastTheBudgetTheFlowHoldingTheMostIsEnded) {
  start_sessions();
  LogCapture log;
  constexpr size_t kBudget = 4 << 20, kFirst = 3 << 20;
  const std::string kEnded = "Flow N closed: it held the most of what the tunnel's readers had not taken";
  TargetServer target(echo);
  TargetServer fixed([](tcp::socket s) -> asio::awaitable<void> {
    Bytes all(kFirst, 0x17);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(all), asio::as_tuple(asio::use_awaitable));
    Bytes sink(1024);
    while (!ec) std::tie(ec, n) = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
  });
  TargetServer endless(firehose);
  auto out = run_client(
      [&]() -> asio::awaitable<std::vector<std::string>> {
        auto tunnel = co_await connect();
        (*tunnel)->set_backlog_limits(64 << 20, kBudget);  // only the budget applies
        auto first = co_await (*tunnel)->open_flow("127.0.0.1", fixed.port());
        if (!first) co_return std::vector<std::string>{"open failed"};
        for (int i = 0; i < 500 && first->rx->bytes() < kFirst; ++i) co_await sleep_for(10ms);
        std::vector<std::string> seen{fmt::format("first holds {}", first->rx->bytes()),
                                      fmt::format("tunnel holds {}", (*tunnel)->backlog_bytes())};
        auto second = co_await (*tunnel)->open_flow("127.0.0.1", endless.port());
        if (!second) co_return std::vector<std::string>{"open failed"};
        for (int i = 0; i < 1000 && !second->failure(); ++i) co_await sleep_for(10ms);
        for (auto* f : {&*first, &*second}) {
          auto why = f->failure();
          if (!why) {
            seen.push_back("no failure");
            continue;  // a live flow would not end
          }
          size_t held = 0;
          while (auto chunk = co_await f->rx->recv()) held += chunk->size();
          seen.push_back(why->message().substr(0, kEnded.size()));
          if (held > 0) seen.push_back(fmt::format("{} bytes still held", held));
        }
        seen.push_back(fmt::format("tunnel holds {}", (*tunnel)->backlog_bytes()));
        // The tunnel carries on.
        auto lively = co_await (*tunnel)->open_flow("127.0.0.1", target.port());
        if (!lively) co_return std::vector<std::string>{"open failed"};
        co_await lively->tx->send(to_bytes("ping"));
        seen.push_back(std::string(as_chars(co_await read_n(*lively->rx, 4))));
        co_return seen;
      },
      60s);
  EXPECT_EQ(out, (std::vector<std::string>{
                     fmt::format("first holds {}", kFirst), fmt::format("tunnel holds {}", kFirst),
                     "Flow 1" + kEnded.substr(6), "Flow 2" + kEnded.substr(6), "tunnel holds 0", "ping"}));
  EXPECT_EQ(log.count_containing(": closing flow 1, which holds 3145728"), 1);
  EXPECT_EQ(log.count_containing(": closing flow 2, which holds "), 1);
}

}  // namespace
}  // namespace kavlo::tunnel
