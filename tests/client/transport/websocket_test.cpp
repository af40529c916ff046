// The WebSocket connection tasks against scripted test-server connections.

#include "client/transport/websocket.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/async/relocatable.hpp"
#include "core/log.hpp"
#include "client/transport/server_fixture.hpp"

namespace kavlo::transport {
namespace {

using namespace testing;
using Kind = WsMessage::Kind;

class WebSocketTest : public ServerFixture {
 protected:
  bool logged(std::string_view text) const { return log_.contains(text); }
  LogCapture log_;

  // open connects; `keep_read_buffer` as a shared tunnel's connection does.
  asio::awaitable<Result<std::pair<WsSender, WsReceiver>>> open(bool keep_read_buffer = false) {
    auto ws = co_await connect_tls_websocket("127.0.0.1", server_->port(), "/api/v1/ws", std::nullopt,
                                             TlsFingerprint::Chrome);
    if (!ws) co_return std::move(ws).error();
    if (keep_read_buffer) ws->tls().keep_read_buffer();
    co_return spawn_websocket_tasks(std::move(*ws));
  }
};

// echo sends every data message straight back.
asio::awaitable<void> echo(WsStream& ws, const test_server::ConnInfo&) {
  for (;;) {
    auto m = co_await ws.read();
    if (!m || !*m || (*m)->kind == Kind::Close) co_return;
    if ((*m)->kind == Kind::Binary && !co_await ws.write(**m)) co_return;
  }
}

// CountedWrites counts the writer's writes.
struct CountedWrites : WsEvents {
  std::atomic<int> writes{0};
  void sent(uint64_t, uint64_t, std::chrono::steady_clock::time_point) override { ++writes; }
};

TEST_F(WebSocketTest, AnIdleWriterTakesAMessageInsideItsSendAndABurstStillSharesAWrite) {
  // On a connection's strand, a message sent while the writer is idle leaves
  // the queue before its send returns, without a turn of the loop. Bursts of
  // messages, each queued by one busy step of the loop that lasts longer than
  // an idle pause, go one write each. The first burst follows a pause, so how
  // many of its first messages go alone depends on the machine's timing: the
  // writes are counted from the second.
  test_server::Options o;
  o.handler = echo;
  start(o);
  constexpr int kTurns = 20, kPerTurn = 8;
  CountedWrites counted;
  const auto [taken_inside, burst_writes, echoed] = run_client(
      [&]() -> asio::awaitable<std::tuple<bool, int, std::vector<std::string>>> {
        const auto home = co_await asio::this_coro::executor;
        const auto strand = async::relocatable_strand(home, {home});
        // The socket takes the executor of the task that opens it.
        auto open = [&]() -> asio::awaitable<std::optional<Result<WsStream>>> {
          co_return co_await connect_tls_websocket("127.0.0.1", server_->port(), "/api/v1/ws", std::nullopt,
                                                   TlsFingerprint::Chrome);
        };
        auto ws = std::move(*co_await asio::co_spawn(strand, open, asio::use_awaitable));
        EXPECT_TRUE(ws) << ws.error().report();
        if (!ws) co_return std::tuple{false, 0, std::vector<std::string>{}};
        ws->set_events(&counted);
        auto [tx, rx] = spawn_websocket_tasks(std::move(*ws));
        std::vector<std::string> got;
        co_await sleep_for(5ms);  // the writer waits, idle
        EXPECT_TRUE(tx.send(WsMessage::binary(to_bytes("alone"))));
        const bool inside = tx.queued() == 0;
        if (auto m = co_await rx.recv()) got.emplace_back(as_chars(m->data));
        int before = 0;  // the writes so far, as the second burst starts
        for (int t = 0; t < kTurns; ++t) {
          if (t == 1) before = counted.writes;
          for (int i = 0; i < kPerTurn; ++i) {
            EXPECT_TRUE(tx.send(WsMessage::binary(to_bytes(std::to_string(t * kPerTurn + i)))));
            const auto until = std::chrono::steady_clock::now() + 30us;
            while (std::chrono::steady_clock::now() < until) {
            }
          }
          co_await asio::post(home, asio::use_awaitable);
        }
        while (got.size() < 1 + kTurns * kPerTurn) {
          auto m = co_await rx.recv();
          if (!m) break;
          got.emplace_back(as_chars(m->data));
        }
        co_return std::tuple{inside, counted.writes - before, std::move(got)};
      },
      10s, 1);
  EXPECT_TRUE(taken_inside);
  std::vector<std::string> want{"alone"};
  for (int i = 0; i < kTurns * kPerTurn; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(echoed, want);
  // One write per burst.
  EXPECT_LE(burst_writes, kTurns - 1);
}

TEST_F(WebSocketTest, MessagesFromTwoTasksArriveWholeAndInQueueingOrder) {
  test_server::Options o;
  o.handler = echo;
  start(o);
  auto got = run_client([&]() -> asio::awaitable<std::vector<WsMessage>> {
    auto conn = co_await open();
    EXPECT_TRUE(conn) << conn.error().report();
    auto& [tx, rx] = *conn;
    auto ex = co_await asio::this_coro::executor;
    for (char who : {'A', 'B'}) {
      asio::co_spawn(ex, [tx = tx, who]() -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) {
          EXPECT_TRUE(tx.send(WsMessage::binary(to_bytes(fmt::format("{}{}", who, i)))));
          if (i % 10 == 0) co_await sleep_for(0ms);
        }
      }, asio::detached);
    }
    Bytes big(1 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    EXPECT_TRUE(tx.send(WsMessage::binary(big)));
    std::vector<WsMessage> out;
    while (out.size() < 201) {
      auto m = co_await rx.recv();
      if (!m) break;
      out.push_back(std::move(*m));
    }
    co_return out;
  });
  ASSERT_EQ(got.size(), 201u);
  int next[2] = {0, 0};
  bool big_seen = false;
  for (auto& m : got) {
    ASSERT_EQ(m.kind, Kind::Binary);
    if (m.data.size() == (1u << 20)) {
      big_seen = true;
      for (size_t i = 0; i < m.data.size(); ++i) ASSERT_EQ(m.data[i], static_cast<uint8_t>(i * 7));
      continue;
    }
    std::string s(as_chars(m.data));
    int who = s[0] - 'A';
    EXPECT_EQ(s.substr(1), std::to_string(next[who]++));
  }
  EXPECT_TRUE(big_seen);
  EXPECT_EQ(next[0], 100);
  EXPECT_EQ(next[1], 100);
}

// A connection that has gone quiet waits for its next bytes in a small room
// of its own and takes a buffer only when more follow. Each message here
// comes after a pause, on both ends (the server echoes), and after a small
// one: records that fit that room, fill it exactly, pass it by a byte, and
// span many reads; the last comes after a large one, into a kept buffer. A
// connection that keeps its buffer while quiet reads the same.
TEST_F(WebSocketTest, MessagesAfterAPauseArriveWholeWhateverTheirSize) {
  test_server::Options o;
  o.handler = echo;
  start(o);
  // A 2 KiB record of ciphertext carries 2,026 bytes of frame: 2,022 of
  // payload from the server, 2,018 masked from the client.
  std::vector<size_t> sizes;
  for (size_t n : {2017, 2018, 2019, 2021, 2022, 2023, 5000, 16 * 1024 + 1, 70 * 1024})
    sizes.insert(sizes.end(), {1, n});
  sizes.push_back(3);
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "buffer kept" : "small room");
    auto got = run_client([&]() -> asio::awaitable<std::vector<Bytes>> {
      std::vector<Bytes> out;
      auto conn = co_await open(keep);
      EXPECT_TRUE(conn) << conn.error().report();
      if (!conn) co_return out;
      auto& [tx, rx] = *conn;
      for (size_t n : sizes) {
        co_await sleep_for(20ms);
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(n + i * 13);
        EXPECT_TRUE(tx.send(WsMessage::binary(std::move(b))));
        auto m = co_await rx.recv();
        if (!m) break;
        out.push_back(std::move(m->data));
      }
      co_return out;
    });
    ASSERT_EQ(got.size(), sizes.size());
    for (size_t k = 0; k < sizes.size(); ++k) {
      SCOPED_TRACE(sizes[k]);
      ASSERT_EQ(got[k].size(), sizes[k]);
      for (size_t i = 0; i < sizes[k]; ++i) ASSERT_EQ(got[k][i], static_cast<uint8_t>(sizes[k] + i * 13));
    }
  }
}

// A connection reset while the client waits quietly is a failure of the
// next read, not an end of the stream: the reset is reported only once.
TEST_F(WebSocketTest, ResetWhileQuietFailsTheNextRead) {
  test_server::Options o;
  o.handler = [&](WsStream& ws, const test_server::ConnInfo&) -> asio::awaitable<void> {
    if (!co_await ws.write(WsMessage::binary(to_bytes("hello")))) co_return;
    co_await sleep_for(100ms);  // the client has read it and waits for more
    auto& sock = ws.tls().socket();
    sock.set_option(asio::socket_base::linger(true, 0));
    boost::system::error_code ignored;
    sock.close(ignored);
  };
  start(o);
  const std::string failure = run_client([&]() -> asio::awaitable<std::string> {
    auto ws = co_await connect_tls_websocket("127.0.0.1", server_->port(), "/api/v1/ws", std::nullopt,
                                             TlsFingerprint::Chrome);
    EXPECT_TRUE(ws);
    if (!ws) co_return std::string();
    auto first = co_await ws->read();
    EXPECT_TRUE(first && *first && (*first)->data == to_bytes("hello"));
    EXPECT_TRUE(ws->tls().idle());  // the next read waits without a buffer
    auto next = co_await ws->read();
    co_return next ? std::string("no failure") : next.error().report();
  });
  EXPECT_NE(failure.find("reset"), std::string::npos) << failure;
}

// A connection that sent a burst and then writes small gives the burst's room
// back: thousands of connections, each busy once and quiet since, would hold
// it for good.
TEST_F(WebSocketTest, AfterABurstSmallWritesGiveTheBurstsRoomBack) {
  test_server::Options o;
  o.handler = [](WsStream& ws, const test_server::ConnInfo&) -> asio::awaitable<void> {
    for (;;) {
      auto m = co_await ws.read();
      if (!m || !*m || (*m)->kind == Kind::Close) co_return;
    }
  };
  start(o);
  constexpr size_t kBurst = 512 << 10;
  const auto rooms = run_client([&]() -> asio::awaitable<std::vector<size_t>> {
    auto ws = co_await connect_tls_websocket("127.0.0.1", server_->port(), "/api/v1/ws", std::nullopt,
                                             TlsFingerprint::Chrome);
    EXPECT_TRUE(ws);
    if (!ws) co_return std::vector<size_t>{};
    std::vector<size_t> seen;
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(co_await ws->write(WsMessage::binary(Bytes(kBurst, 7))));
      seen.push_back(ws->write_room());
      EXPECT_TRUE(co_await ws->write(WsMessage::binary(to_bytes("small"))));
      seen.push_back(ws->write_room());
    }
    co_return seen;
  });
  ASSERT_EQ(rooms.size(), 4u);
  for (size_t i = 0; i < rooms.size(); i += 2) {
    EXPECT_GE(rooms[i], kBurst) << "round " << i / 2;      // the burst had its room...
    EXPECT_LT(rooms[i + 1], 64u << 10) << "round " << i / 2;  // ...and gave it back
  }
}

// ClientFrame is one frame as the client put it on the wire, unmasked.
struct ClientFrame {
  uint8_t head = 0;  // FIN, reserved bits and opcode
  std::array<uint8_t, 4> key{};
  Bytes payload;
};

// client_frames splits raw client bytes into frames; every frame here is short and masked.
std::vector<ClientFrame> client_frames(ByteView raw) {
  std::vector<ClientFrame> out;
  while (raw.size() >= 6) {
    const size_t len = raw[1] & 0x7F;
    EXPECT_TRUE(raw[1] & 0x80) << "unmasked client frame";
    if (len >= 126 || raw.size() < 6 + len) break;
    ClientFrame f;
    f.head = raw[0];
    std::copy(raw.begin() + 2, raw.begin() + 6, f.key.begin());
    for (size_t i = 0; i < len; ++i) f.payload.push_back(raw[6 + i] ^ f.key[i & 3]);
    out.push_back(std::move(f));
    raw = raw.subspan(6 + len);
  }
  EXPECT_TRUE(raw.empty()) << raw.size() << " bytes left over";
  return out;
}

// Messages queued while the writer waits leave together: the server takes them
// from one TLS record, yet each is its own frame with its own mask, in order.
// The server's large payloads go to TLS from where they lie, its small ones
// through the frame buffer: held back or sent at once, mixed, every message
// arrives whole and in order.
TEST_F(WebSocketTest, ServerMessagesLargeAndSmallArriveWholeAndInOrder) {
  auto body = [](size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
  };
  // Just under and at the size taken in place, a record and a bit, several records.
  const std::vector<WsMessage> later{WsMessage::binary(body(32 * 1024 - 1, 1)), WsMessage::binary(body(3, 2)),
                                     WsMessage::binary(body(32 * 1024, 3))};
  // Ending on a large one: nothing is left in the frame buffer to send the rest along.
  const std::vector<WsMessage> now{WsMessage::binary(body(5, 4)), WsMessage::binary(body(48 * 1024 + 5, 5)),
                                   WsMessage::text("between"), WsMessage::binary(body(200 * 1024, 6))};
  std::atomic<bool> client_done{false};
  test_server::Options o;
  o.handler = [&](WsStream& ws, const test_server::ConnInfo&) -> asio::awaitable<void> {
    for (const auto& m : later)
      if (!co_await ws.write_later(m)) co_return;
    (void)co_await ws.write_all(now);
    // No read here: a read's wait would send what a write left held back.
    for (int i = 0; i < 1000 && !client_done; ++i) co_await sleep_for(10ms);
  };
  start(o);
  const auto got = run_client([&]() -> asio::awaitable<std::vector<WsMessage>> {
    auto conn = co_await open();
    EXPECT_TRUE(conn);
    std::vector<WsMessage> out;
    if (!conn) co_return out;
    while (out.size() < later.size() + now.size()) {
      auto m = co_await conn->second.recv();
      if (!m) break;
      out.push_back(std::move(*m));
    }
    client_done = true;
    co_return out;
  });
  std::vector<WsMessage> expected = later;
  expected.insert(expected.end(), now.begin(), now.end());
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, expected[i].kind);
    EXPECT_EQ(got[i].data, expected[i].data);
  }
}

TEST_F(WebSocketTest, QueuedMessagesLeaveTogetherFrameByFrameInOrder) {
  std::vector<Bytes> sent;
  size_t total = 0;
  for (int i = 0; i < 100; ++i) {
    sent.push_back(to_bytes(fmt::format("message {}", i)));
    total += 6 + sent.back().size();
  }
  std::promise<std::pair<int, Bytes>> seen;  // the TLS reads it took, and the bytes
  test_server::Options o;
  o.handler = [&](WsStream& ws, const test_server::ConnInfo&) -> asio::awaitable<void> {
    // One TLS read yields at most one record, so the count shows how the frames were grouped.
    Bytes raw;
    int reads = 0;
    std::vector<uint8_t> buf(64 * 1024);
    while (raw.size() < total) {
      auto n = co_await ws.tls().read_some(buf);
      if (!n || *n == 0) break;
      raw.insert(raw.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      ++reads;
    }
    seen.set_value({reads, std::move(raw)});
  };
  start(o);
  auto fut = seen.get_future();
  // One client thread: every message is queued before the writer first runs.
  run_client(
      [&]() -> asio::awaitable<bool> {
        auto conn = co_await open();
        EXPECT_TRUE(conn);
        for (const auto& b : sent) EXPECT_TRUE(conn->first.send(WsMessage::binary(b)));
        for (int i = 0; i < 500 && fut.wait_for(0s) != std::future_status::ready; ++i) co_await sleep_for(10ms);
        co_return true;
      },
      10s, 1);
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  auto [reads, raw] = fut.get();
  EXPECT_EQ(reads, 1);
  auto frames = client_frames(raw);
  ASSERT_EQ(frames.size(), sent.size());
  std::set<std::array<uint8_t, 4>> keys;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].head, 0x82);  // FIN, binary
    EXPECT_EQ(frames[i].payload, sent[i]);
    keys.insert(frames[i].key);
  }
  EXPECT_GT(keys.size(), 1u) << "one mask for the whole batch";
}

// A connection pings its server once per interval, the first one interval
// after it opened, also when it has sent something meanwhile.
TEST_F(WebSocketTest, AnOpenConnectionPingsItsServerOncePerInterval) {
  struct Seen {
    Kind kind;
    std::chrono::steady_clock::duration at;  // since the connection opened
  };
  std::mutex mu;
  std::vector<Seen> seen;
  test_server::Options o;
  o.handler = [&](WsStream& ws, const test_server::ConnInfo&) -> asio::awaitable<void> {
    const auto opened = std::chrono::steady_clock::now();
    for (;;) {
      auto m = co_await ws.read();
      if (!m || !*m) co_return;
      std::lock_guard g(mu);
      seen.push_back({(*m)->kind, std::chrono::steady_clock::now() - opened});
    }
  };
  start(o);
  run_client(
      [&]() -> asio::awaitable<bool> {
        auto conn = co_await open();
        EXPECT_TRUE(conn);
        EXPECT_TRUE(conn->first.send(WsMessage::binary(to_bytes("first"))));
        co_await sleep_for(kWsPingInterval + 1500ms);
        co_return true;
      },
      kWsPingInterval + 10s);
  std::lock_guard g(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, Kind::Binary);
  EXPECT_EQ(seen[1].kind, Kind::Ping);
  EXPECT_GT(seen[1].at, kWsPingInterval - 500ms);
  EXPECT_LT(seen[1].at, kWsPingInterval + 1500ms);
}

// A Close queued between other messages goes out after those before it; what
// follows it is refused, and that ends the writer like any failed write.
TEST_F(WebSocketTest, MessagesQueuedAfterACloseAreRefusedOnceThoseBeforeItAreOut) {
  std::promise<std::vector<WsMessage>> seen;
  test_server::Options o;
  o.handler = [&](WsStream& ws, const test_server::ConnInfo&) -> asio::awaitable<void> {
    std::vector<WsMessage> out;
    for (;;) {
      auto m = co_await ws.read();
      if (!m || !*m) break;
      out.push_back(std::move(**m));
    }
    seen.set_value(std::move(out));
  };
  start(o);
  auto fut = seen.get_future();
  run_client(
      [&]() -> asio::awaitable<bool> {
        auto conn = co_await open();
        EXPECT_TRUE(conn);
        auto& tx = conn->first;
        EXPECT_TRUE(tx.send(WsMessage::binary(to_bytes("before"))));
        EXPECT_TRUE(tx.send(WsMessage::close_frame(CloseFrame{1000, "bye"})));
        EXPECT_TRUE(tx.send(WsMessage::binary(to_bytes("after"))));
        for (int i = 0; i < 500 && (!tx.is_closed() || fut.wait_for(0s) != std::future_status::ready); ++i)
          co_await sleep_for(10ms);
        co_return true;
      },
      10s, 1);
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(fut.get(), (std::vector<WsMessage>{WsMessage::binary(to_bytes("before")),
                                               WsMessage::close_frame(CloseFrame{1000, "bye"})}));
  EXPECT_TRUE(logged("ERROR kavlo::websocket: WebSocket send error: Trying to work with closed connection"));
}

// A frame held back with write_later goes out before its stream waits to
// read: the peer's answer to it cannot deadlock the two.
TEST_F(WebSocketTest, HeldBackFrameLeavesBeforeTheStreamWaitsToRead) {
  std::promise<std::optional<WsMessage>> answer;
  test_server::Options o;
  o.handler = [&](WsStream& ws, const test_server::ConnInfo&) -> asio::awaitable<void> {
    const auto held = WsMessage::binary(to_bytes("held"));
    auto w = co_await ws.write_later(held);
    EXPECT_TRUE(w);
    EXPECT_GT(ws.tls().pending(), 0u);
    auto m = co_await ws.read();
    answer.set_value(m && *m ? std::optional<WsMessage>(**m) : std::nullopt);
  };
  start(o);
  auto fut = answer.get_future();
  auto got = run_client(
      [&]() -> asio::awaitable<std::optional<WsMessage>> {
        auto conn = co_await open();
        EXPECT_TRUE(conn);
        auto m = co_await conn->second.recv();
        EXPECT_TRUE(conn->first.send(WsMessage::binary(to_bytes("ack"))));
        for (int i = 0; i < 500 && fut.wait_for(0s) != std::future_status::ready; ++i) co_await sleep_for(10ms);
        co_return m;
      },
      5s);
  EXPECT_EQ(got, WsMessage::binary(to_bytes("held")));
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(fut.get(), WsMessage::binary(to_bytes("ack")));
}

TEST_F(WebSocketTest, ServerPingPongAndCloseReachTheReceiverAndAreAnswered) {
  std::promise<std::pair<WsMessage, WsMessage>> answers;  // the client's pong and close reply
  test_server::Options o;
  o.handler = [&](WsStream& ws, const test_server::ConnInfo&) -> asio::awaitable<void> {
    // Named messages: g++ 12 mishandles some temporaries inside co_await expressions.
    const auto ping = WsMessage::ping(to_bytes("hi")), pong_x = WsMessage::pong(to_bytes("x")),
               bye = WsMessage::close_frame(CloseFrame{1000, "bye"});
    (void)co_await ws.write(ping);
    auto pong = co_await ws.read();
    (void)co_await ws.write(pong_x);
    (void)co_await ws.write(bye);
    auto close = co_await ws.read();
    answers.set_value({pong && *pong ? **pong : WsMessage{}, close && *close ? **close : WsMessage{}});
  };
  start(o);
  auto got = run_client([&]() -> asio::awaitable<std::vector<WsMessage>> {
    auto conn = co_await open();
    EXPECT_TRUE(conn);
    auto& [tx, rx] = *conn;
    std::vector<WsMessage> out;
    while (auto m = co_await rx.recv()) out.push_back(std::move(*m));
    // The connection is over, but sends succeed until the writer has failed once.
    EXPECT_TRUE(tx.send(WsMessage::binary({1})));
    while (!tx.is_closed()) co_await sleep_for(5ms);
    auto r = tx.send(WsMessage::binary({2}));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message(), "WebSocket sender closed");
    }
    co_return out;
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], WsMessage::ping(to_bytes("hi")));
  EXPECT_EQ(got[1], WsMessage::pong(to_bytes("x")));
  EXPECT_EQ(got[2], WsMessage::close_frame(CloseFrame{1000, "bye"}));
  auto [pong, close] = answers.get_future().get();
  EXPECT_EQ(pong, WsMessage::pong(to_bytes("hi")));
  EXPECT_EQ(close, WsMessage::close_frame(CloseFrame{1000, ""}));
  EXPECT_TRUE(logged("TRACE kavlo::websocket: WebSocket pong received"));
  EXPECT_TRUE(logged("ERROR kavlo::websocket: WebSocket send error: "));
  EXPECT_TRUE(logged("INFO kavlo::websocket: WebSocket reader task ending"));
  EXPECT_TRUE(logged("INFO kavlo::websocket: WebSocket writer task ending"));
}

TEST_F(WebSocketTest, OwnerGoneEndsTheConnectionAfterItsQueuedMessagesAndThePingTaskWithIt) {
  std::promise<std::vector<std::string>> seen;
  test_server::Options o;
  o.handler = [&](WsStream& ws, const test_server::ConnInfo&) -> asio::awaitable<void> {
    std::vector<std::string> out;
    for (;;) {
      auto m = co_await ws.read();
      if (!m) {
        out.push_back("error: " + m.error().message());
        break;
      }
      if (!*m) {
        out.push_back("end");
        break;
      }
      out.emplace_back(as_chars((*m)->data));
    }
    seen.set_value(out);
  };
  start(o);
  auto fut = seen.get_future();
  run_client([&]() -> asio::awaitable<bool> {
    {
      auto conn = co_await open();
      EXPECT_TRUE(conn);
      for (auto s : {"one", "two", "three"}) EXPECT_TRUE(conn->first.send(WsMessage::binary(to_bytes(s))));
    }  // sender and receiver dropped here; the tasks go on
    for (int i = 0; i < 500 && fut.wait_for(0s) != std::future_status::ready; ++i) co_await sleep_for(10ms);
    for (int i = 0; i < 200 && !logged("WebSocket ping task ending"); ++i) co_await sleep_for(10ms);
    co_return true;
  });
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready) << "the connection stayed open";
  // The ping task goes with the writer, not a ping interval later: until then
  // it holds the connection's queue.
  EXPECT_TRUE(logged("INFO kavlo::websocket: WebSocket writer task ending"));
  EXPECT_TRUE(logged("DEBUG kavlo::websocket: Ping sender closed, stopping ping task"));
  EXPECT_TRUE(logged("INFO kavlo::websocket: WebSocket ping task ending"));
  auto got = fut.get();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[2], "three");
  // No close frame of ours: the TCP connection just ends.
  EXPECT_EQ(got[3], "error: Connection reset without closing handshake");
}

TEST_F(WebSocketTest, ServerFrameBreakingTheRulesEndsTheReceiver) {
  struct Case {
    const char* name;
    Bytes raw;
    const char* error;
  };
  const Case cases[] = {
      {"frame over 16 MiB", {0x82, 127, 0, 0, 0, 0, 1, 0, 0, 1}, "Frame too large: 16777217 > 16777216"},
      {"masked frame", {0x82, 0x81, 1, 2, 3, 4, 5}, "Received a masked frame from server"},
      {"reserved bit", {0xC2, 0}, "Reserved bits are non-zero"},
      {"fragmented ping", {0x09, 0}, "Invalid control frame"},
      {"text not UTF-8", {0x81, 2, 0xC3, 0x28}, "Invalid UTF-8 in text message"},
      {"close code that never goes on the wire", {0x88, 2, 0x03, 0xED}, "Invalid close code 1005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    test_server::Options o;
    o.handler = [&](WsStream& ws, const test_server::ConnInfo&) -> asio::awaitable<void> {
      const auto before = WsMessage::binary(to_bytes("before"));
      (void)co_await ws.write(before);
      (void)co_await ws.tls().write_all(c.raw);
      co_await sleep_for(200ms);
    };
    start(o);
    auto got = run_client([&]() -> asio::awaitable<std::vector<WsMessage>> {
      auto conn = co_await open();
      EXPECT_TRUE(conn);
      std::vector<WsMessage> out;
      while (auto m = co_await conn->second.recv()) out.push_back(std::move(*m));
      co_return out;
    });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], WsMessage::binary(to_bytes("before")));
    EXPECT_TRUE(logged(fmt::format("ERROR kavlo::websocket: WebSocket receive error: {}, closing connection", c.error)));
    server_->stop();
  }
}

TEST_F(WebSocketTest, ControlFramesBetweenFragmentsAndRegisteredCloseCodes) {
  struct Case {
    const char* name;
    Bytes raw;
    std::vector<WsMessage> want;
  };
  const Case cases[] = {
      {"ping between the fragments of a binary message",
       {0x02, 3, 'a', 'b', 'c', 0x89, 1, 'p', 0x80, 2, 'd', 'e', 0x82, 1, 'f'},
       {WsMessage::ping(to_bytes("p")), WsMessage::binary(to_bytes("abcde")), WsMessage::binary(to_bytes("f"))}},
      {"pong between the fragments of a text message",
       {0x01, 2, 'h', 'i', 0x8A, 0, 0x00, 1, ' ', 0x80, 2, 'y', 'o'},
       {WsMessage::pong(), WsMessage::text("hi yo")}},
      {"close for a server restart", {0x88, 4, 0x03, 0xF4, 'r', 's'},
       {WsMessage::close_frame(CloseFrame{1012, "rs"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_server::Options o;
    o.handler = [&](WsStream& ws, const test_server::ConnInfo&) -> asio::awaitable<void> {
      (void)co_await ws.tls().write_all(c.raw);
      // Read until the client goes, so nothing it answered is left unread at our close.
      for (;;) {
        auto m = co_await ws.read();
        if (!m || !*m) break;
      }
    };
    start(o);
    auto got = run_client([&]() -> asio::awaitable<std::vector<WsMessage>> {
      auto conn = co_await open();
      EXPECT_TRUE(conn);
      std::vector<WsMessage> out;
      while (out.size() < c.want.size()) {
        auto m = co_await conn->second.recv();
        if (!m) break;
        out.push_back(std::move(*m));
      }
      co_return out;
    });
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(logged("WebSocket receive error"));
    server_->stop();
  }
}

// masked_frame is a client frame with its payload masked under `key`.
Bytes masked_frame(uint8_t first, std::string_view payload, std::array<uint8_t, 4> key = {1, 2, 3, 4}) {
  Bytes f = {first, static_cast<uint8_t>(0x80 | payload.size()), key[0], key[1], key[2], key[3]};
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<uint8_t>(payload[i]) ^ key[i % 4]);
  return f;
}

TEST_F(WebSocketTest, TryReadTakesWholeBinaryMessagesAtHandAndLeavesTheRestToRead) {
  // What the server saw, in order: "read X" from read(), "try X" from
  // try_read(), "try -" when try_read() left the next message to read().
  std::promise<std::vector<std::string>> seen;
  test_server::Options o;
  o.handler = [&](WsStream& ws, const test_server::ConnInfo&) -> asio::awaitable<void> {
    std::vector<std::string> out;
    auto show = [](const WsMessage& m) {
      return fmt::format("{}{}", m.kind == Kind::Binary ? "" : m.kind == Kind::Text ? "text " : "ping ",
                         std::string(m.data.begin(), m.data.end()));
    };
    for (int turn = 0; turn < 5; ++turn) {
      auto m = co_await ws.read();
      if (!m || !*m) break;
      out.push_back("read " + show(**m));
      while (auto more = ws.try_read()) out.push_back("try " + show(*more));
      out.push_back("try -");
      if (turn == 3) {
        // The last frame is still half on its way: ask for the rest.
        const auto go = WsMessage::binary(to_bytes("go"));
        (void)co_await ws.write(go);
      }
    }
    seen.set_value(std::move(out));
  };
  start(o);
  Bytes burst;
  for (Bytes f : {masked_frame(0x82, "a"), masked_frame(0x82, "bc"), masked_frame(0x81, "t"), masked_frame(0x82, "d"),
                  masked_frame(0x89, "p"), masked_frame(0x02, "e"), masked_frame(0x80, "f"), masked_frame(0x82, "gh")})
    burst.insert(burst.end(), f.begin(), f.end());
  const Bytes tail(burst.end() - 1, burst.end());
  burst.pop_back();
  const bool asked = run_client([&]() -> asio::awaitable<bool> {
    auto ws = co_await connect_tls_websocket("127.0.0.1", server_->port(), "/api/v1/ws", std::nullopt,
                                             TlsFingerprint::Chrome);
    EXPECT_TRUE(ws);
    if (!ws) co_return false;
    EXPECT_TRUE(co_await ws->tls().write_all(burst));
    for (;;) {
      auto m = co_await ws->read();
      if (!m || !*m) co_return false;
      if ((*m)->kind == Kind::Binary) break;  // the pong comes first
    }
    EXPECT_TRUE(co_await ws->tls().write_all(tail));
    auto end = co_await ws->read();  // the server's close when its handler returns
    (void)end;
    co_return true;
  });
  EXPECT_TRUE(asked);
  EXPECT_EQ(seen.get_future().get(),
            (std::vector<std::string>{"read a", "try bc", "try -", "read text t", "try d", "try -", "read ping p",
                                      "try -", "read ef", "try -", "read gh", "try -"}));
}

TEST_F(WebSocketTest, FailedPongAnswerLosesNothingReceived) {
  test_server::Options o;
  o.handler = [&](WsStream& ws, const test_server::ConnInfo&) -> asio::awaitable<void> {
    auto& sock = ws.tls().socket();
    sock.set_option(asio::ip::tcp::no_delay(true));
    const Bytes raw = {0x89, 1, 'p', 0x82, 5, 'a', 'f', 't', 'e', 'r'};
    (void)co_await ws.tls().write_all(raw);
    // Reset the connection: the client's answer to the ping cannot be written.
    sock.set_option(asio::socket_base::linger(true, 0));
    boost::system::error_code ignored;
    sock.close(ignored);
  };
  start(o);
  auto got = run_client([&]() -> asio::awaitable<std::vector<WsMessage>> {
    auto ws = co_await connect_tls_websocket("127.0.0.1", server_->port(), "/api/v1/ws", std::nullopt,
                                             TlsFingerprint::Chrome);
    EXPECT_TRUE(ws);
    co_await sleep_for(200ms);  // the reset is in before the reader starts
    auto [tx, rx] = spawn_websocket_tasks(std::move(*ws));
    std::vector<WsMessage> out;
    while (auto m = co_await rx.recv()) out.push_back(std::move(*m));
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<WsMessage>{WsMessage::ping(to_bytes("p")), WsMessage::binary(to_bytes("after"))}));
  EXPECT_TRUE(logged("ERROR kavlo::websocket: WebSocket receive error: "));
}

}  // namespace
}  // namespace kavlo::transport
