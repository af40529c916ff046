// The connector's relay branch, StreamRelay, against the test server's relay
// over real TLS + WebSocket, with a real local client socket and loopback
// targets.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "client/proxy/tunnel_access.hpp"
#include "client/tunnel/stream_relay.hpp"
#include "core/protocol/target_address.hpp"
#include "session_fixture.hpp"

namespace kavlo::proxy {
namespace {

using namespace tunnel;
using namespace tunnel::testing;
using namespace asio::experimental::awaitable_operators;

// What the local application saw, and what the relay returned.
struct Outcome {
  Result<void> relay;
  Bytes received;
  boost::system::error_code end;  // eof: a clean close; connection_reset: a reset
};

class StreamRelayTest : public SessionServer {
 protected:
  ProxyContext context() const {
    ProxyContext c;
    c.endpoint.host = "127.0.0.1";
    c.endpoint.port = server_->port();
    c.endpoint.path = "/api/v1/ws";
    c.endpoint.server_identity = identity_cfg_;
    c.credentials.identity_key = identity_;
    c.credentials.prekey_bundle = bundle_;
    c.client_fin_limit = {};  // none: the relay lasts as long as the server keeps it open
    return c;
  }

  // LocalConnection is the two ends of one local connection: the
  // application's, and the one the relay serves.
  struct LocalConnection {
    tcp::socket app;
    tcp::socket local;
  };
  static asio::awaitable<LocalConnection> local_connection() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket app(ex);
    co_await app.async_connect(acc.local_endpoint(), asio::use_awaitable);
    tcp::socket local = co_await acc.async_accept(asio::use_awaitable);
    co_return LocalConnection{std::move(app), std::move(local)};
  }

  // Application is what the local application does on its end of the connection.
  using Application = std::function<asio::awaitable<void>(tcp::socket&, Outcome&)>;

  // relay_one relays one local connection to `target` while `application`
  // works its other end. `initial` goes to the relay as bytes already read
  // off the connection.
  Outcome relay_one(std::string target, Application application, Bytes initial = {}) {
    ProxyContext p = context();
    return run_client([&]() -> asio::awaitable<Outcome> {
      auto [app, local] = co_await local_connection();
      auto peer = local.remote_endpoint();
      Outcome out;
      auto relay = [&]() -> asio::awaitable<void> {
        out.relay = co_await run_stream_relay(std::move(local), peer, target, p, std::move(initial));
      };
      co_await (relay() && application(app, out));
      co_return out;
    });
  }

  // read_to_end reads what arrives until the connection ends, and how it ended.
  static asio::awaitable<void> read_to_end(tcp::socket& app, Outcome& out) {
    Bytes buf(64 * 1024);
    for (;;) {
      auto [ec, got] = co_await app.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        out.end = ec;
        co_return;
      }
      out.received.insert(out.received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    }
  }

  // exchange: the application sends `request`, half-closes, and reads until
  // its connection ends.
  Outcome exchange(std::string target, Bytes request, Bytes initial = {}) {
    return relay_one(
        std::move(target),
        [&request](tcp::socket& app, Outcome& out) -> asio::awaitable<void> {
          auto [ec, n] = co_await asio::async_write(app, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
          app.shutdown(tcp::socket::shutdown_send, ec);
          co_await read_to_end(app, out);
        },
        std::move(initial));
  }
};

// answer reads `in` bytes, then sends their digest and `out` bytes of its own and closes.
TargetServer::Handler answer(size_t in, size_t out) {
  return [in, out](tcp::socket s) -> asio::awaitable<void> {
    Bytes request(in);
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Bytes reply = to_bytes(digest(request));
    Bytes tail = payload(out, 7);
    reply.insert(reply.end(), tail.begin(), tail.end());
    (void)co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  };
}

TEST_F(StreamRelayTest, RequestAfterHalfCloseGetsTheWholeReplyAndACleanEnd) {
  start_sessions();
  constexpr size_t kIn = 300 * 1000, kOut = 3 * 1000 * 1000;
  TargetServer target(answer(kIn, kOut));
  const Bytes request = payload(kIn, 1);
  Bytes want = to_bytes(digest(request));
  Bytes tail = payload(kOut, 7);
  want.insert(want.end(), tail.begin(), tail.end());
  // The host goes to the server unresolved; it resolves "localhost" itself.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto out = exchange(host + ":" + std::to_string(target.port()), request);
    ASSERT_TRUE(out.relay) << out.relay.error().report();
    EXPECT_TRUE(out.received == want) << "received " << out.received.size() << " bytes";
    EXPECT_EQ(out.end, asio::error::eof);
  }
  EXPECT_EQ(record_->target_list(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(target.port()),
                                                               "localhost:" + std::to_string(target.port())}));
  EXPECT_EQ(record_->frames_out_of_order, 0);
  EXPECT_GT(record_->flows_sealed_apart, 0);  // a reply streamed: its seals were handed off from its reads
}

// Bytes a front-end read ahead (a client that sent data right behind its
// CONNECT head) reach the target before anything read from the socket.
TEST_F(StreamRelayTest, BytesReadAheadGoFirst) {
  start_sessions();
  constexpr size_t kAhead = 20000, kRest = 50000;  // more than one relay read ahead
  TargetServer target(answer(kAhead + kRest, 0));
  const Bytes all = payload(kAhead + kRest, 3);
  Bytes ahead(all.begin(), all.begin() + kAhead), rest(all.begin() + kAhead, all.end());
  auto out = exchange(target.address(), rest, ahead);
  ASSERT_TRUE(out.relay) << out.relay.error().report();
  EXPECT_EQ(std::string(out.received.begin(), out.received.end()), digest(all));
  EXPECT_EQ(out.end, asio::error::eof);
}

TEST_F(StreamRelayTest, OneRelayLogsItsStepsInOrder) {
  start_sessions();
  TargetServer target(answer(4, 0));
  LogCapture log;
  const std::string to = target.address();
  auto out = exchange(to, to_bytes("ping"));
  ASSERT_TRUE(out.relay) << out.relay.error().report();
  const std::string r = "kavlo::stream_relay: ";
  const auto lines = log.messages();
  EXPECT_EQ(missing_in_order(
                lines, {"INFO " + r + fmt::format("Connecting StreamRelay to 127.0.0.1:{}/api/v1/ws", server_->port()),
                        "DEBUG " + r + "WebSocket connection established",
                        "INFO " + r + "StreamRelay X3DH handshake completed successfully",
                        "DEBUG " + r + fmt::format("Sent frame: {} bytes plaintext", 1 + 9 + 2),
                        "DEBUG kavlo::proxy_common: Sent target address to server: " + to,
                        "INFO " + r + "Starting bidirectional relay", "DEBUG " + r + "Relayed 4 bytes local->remote",
                        "DEBUG " + r + "Local connection closed (read 0 bytes)", "INFO " + r + "Relay completed",
                        "DEBUG kavlo::proxy_common: Legacy tunnel connection closed for 127.0.0.1:"}),
            "");
  // The other two tasks end in their own time, each with its line.
  EXPECT_EQ(missing_in_order(lines, {"DEBUG " + r + "WebSocket closed by server", "INFO " + r + "Relay completed"}),
            "");
  EXPECT_EQ(missing_in_order(lines, {"DEBUG " + r + "Relay task completed", "DEBUG " + r + "Relay task completed",
                                     "DEBUG " + r + "Relay task completed", "INFO " + r + "Relay completed"}),
            "");
  EXPECT_TRUE(log.contains("bytes remote->local"));
}

TEST_F(StreamRelayTest, FailuresResetTheLocalConnection) {
  TargetServer target(echo);
  const std::string echo_at = target.address();
  TargetServer answering(answer(4, 0));  // answers, then ends: the server's normal Close
  const std::string long_host(256, 'a');
  struct Case {
    const char* name;
    std::string target;
    test_server::SessionOptions faults;
    std::string error;  // outermost message, by prefix; "" = success with a clean end
  };
  test_server::SessionOptions tamper, cut;
  tamper.tamper_message = 1;
  cut.cut_after_frames = 2;  // the target frame, then the first data
  const Case cases[] = {
      {"no port", "localhost", {}, "Invalid target address format, expected host:port"},
      {"port out of range", "localhost:65536", {}, "Invalid port number: 65536"},
      {"host of 256 bytes", long_host + ":80", {}, "Hostname too long"},
      {"a reply that does not decrypt", echo_at, tamper, "Decryption failed: "},
      {"server connection cut mid-relay", echo_at, cut, "Server connection lost before the relay ended"},
      // The server refuses with a Close whose code reports the error.
      {"target outside loopback", "192.0.2.1:80", {}, "Server closed the relay: 1011 target unreachable"},
      {"target refusing connections", "127.0.0.1:1", {}, "Server closed the relay: 1011 target unreachable"},
      {"a reply ended by a normal Close", answering.address(), {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_sessions(c.faults);
    auto out = exchange(c.target, to_bytes("ping"));
    if (c.error.empty()) {
      EXPECT_TRUE(out.relay) << out.relay.error().report();
      EXPECT_EQ(out.end, asio::error::eof);
    } else {
      ASSERT_FALSE(out.relay);
      EXPECT_EQ(out.relay.error().message().substr(0, c.error.size()), c.error) << out.relay.error().report();
      EXPECT_EQ(out.end, asio::error::connection_reset);
    }
    if (c.target == long_host + ":80") {
      EXPECT_TRUE(record_->target_list().empty());  // nothing went out
    }
    server_->stop();
  }
}

// How a relay's end reaches its client follows the code of the server's
// Close: a code that reports an error resets the client; a normal end, a
// server going away, no code or a code of the server's own pass the end on.
TEST_F(StreamRelayTest, TheServersCloseCodeDecidesBetweenAnEndAndAReset) {
  TargetServer answering(answer(4, 0));
  const struct {
    int code;  // 0: a Close without a code
    bool reset;
  } kCases[] = {{0, false}, {1000, false}, {1001, false}, {1002, true}, {1003, true}, {1007, true},
                {1011, true}, {1014, true}, {3000, false}, {4000, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    test_server::SessionOptions closing;
    closing.relay_close_code = c.code;
    start_sessions(closing);
    auto out = exchange(answering.address(), to_bytes("ping"));
    if (c.reset) {
      ASSERT_FALSE(out.relay);
      EXPECT_EQ(out.relay.error().message(), fmt::format("Server closed the relay: {}", c.code));
      EXPECT_EQ(out.end, asio::error::connection_reset);
    } else {
      EXPECT_TRUE(out.relay) << out.relay.error().report();
      EXPECT_EQ(out.end, asio::error::eof);
    }
    server_->stop();
  }
}

// A server connection already gone when the relay starts: the first task
// to run finds it lost and ends the relay before the others have begun.
// They end with it; nothing is thrown past them.
TEST_F(StreamRelayTest, AConnectionLostBeforeTheRelayStartsEndsItCleanly) {
  TargetServer target(echo);
  test_server::SessionOptions cut;
  cut.cut_after_frames = 1;  // the target frame
  start_sessions(cut);
  ProxyContext p = context();
  auto out = run_client([&]() -> asio::awaitable<Outcome> {
    auto [app, local] = co_await local_connection();
    Outcome out;
    auto relay = co_await StreamRelay::connect(p.endpoint, p.credentials);
    if (!relay) {
      out.relay = std::move(relay).error();
      co_return out;
    }
    auto frame = protocol::TargetAddressFrame::parse(target.address());
    if (auto sent = relay->send_frame(*frame->encode()); !sent) {
      out.relay = std::move(sent).error();
      co_return out;
    }
    co_await sleep_for(200ms);  // the server cuts, and the client's reader sees it
    auto run = [&]() -> asio::awaitable<void> { out.relay = co_await relay->run(std::move(local)); };
    co_await (run() && read_to_end(app, out));
    co_return out;
  });
  ASSERT_FALSE(out.relay);
  EXPECT_EQ(out.relay.error().message(), "Server connection lost before the relay ended");
  EXPECT_EQ(out.end, asio::error::connection_reset);
}

// Bytes the client sends after the server has closed cannot be delivered,
// but they end only the uplink: the reply already on its way reaches the
// client whole, followed by a clean end.
TEST_F(StreamRelayTest, SendingAfterTheServersCloseKeepsTheWholeReply) {
  start_sessions();
  constexpr size_t kOut = 4 * 1000 * 1000;
  // The target answers the first bytes with a large reply and ends its side;
  // it takes whatever else comes, so the server never loses its reply.
  TargetServer target([](tcp::socket s) -> asio::awaitable<void> {
    Bytes first(4);
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Bytes reply = payload(kOut, 9);
    (void)co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    s.shutdown(tcp::socket::shutdown_send, ec);
    Bytes sink(4096);
    for (;;) {
      auto [rec, got] = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
    }
  });
  // The application reads nothing for a while, so most of the reply is still
  // queued in the relay when its late bytes fail to go out.
  auto out = relay_one(target.address(), [](tcp::socket& app, Outcome& out) -> asio::awaitable<void> {
    asio::steady_timer wait(app.get_executor());
    auto [ec, n] = co_await asio::async_write(app, asio::buffer("ping", 4), asio::as_tuple(asio::use_awaitable));
    wait.expires_after(std::chrono::milliseconds(200));  // the server has long closed by then
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    // The first late bytes are queued and end the connection's writer, the
    // second find the connection closed.
    const Bytes late(512, 'x');
    for (int i = 0; i < 2; ++i) {
      std::tie(ec, n) = co_await asio::async_write(app, asio::buffer(late), asio::as_tuple(asio::use_awaitable));
      wait.expires_after(std::chrono::milliseconds(100));
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_await read_to_end(app, out);
    app.close(ec);
  });
  EXPECT_TRUE(out.relay) << out.relay.error().report();
  EXPECT_EQ(out.received.size(), kOut);
  EXPECT_TRUE(out.received == payload(kOut, 9));
  EXPECT_EQ(out.end, asio::error::eof);
}

// A client that stops reading leaves its relay holding no more than its two
// queues, about 1.5 MiB: the rest waits at the server, which TCP slows down.
// Reading again drains them and the relay goes on where it stopped; when the
// client goes, every socket it took is closed.
TEST_F(StreamRelayTest, AClientThatStopsReadingHoldsOnlyTheRelaysQueues) {
  start_sessions();
  const Bytes block = payload(65521, 5);
  std::atomic<uint64_t> written{0};
  TargetServer target([&](tcp::socket s) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(block), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      written += n;
    }
  });
  // Both queues, each past its mark by at most one message of at most 64 KiB and its framing.
  constexpr size_t kFloor = kWsReceiveQueueLow + kRelayWriterQueueLow;
  constexpr size_t kCeiling = kWsReceiveQueueHigh + kRelayWriterQueueHigh + 2 * (66 << 10);
  constexpr size_t kReadAgain = 16 << 20;
  {
    // A first relay, so what the server keeps across sessions is counted before.
    TargetServer first(answer(4, 0));
    ASSERT_TRUE(exchange(first.address(), to_bytes("ping")).relay);
  }
  const size_t sockets = open_sockets();
  ProxyContext p = context();
  auto out = run_client(
      [&]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
        tcp::socket app(ex);
        app.open(tcp::v4());
        app.set_option(asio::socket_base::receive_buffer_size(16 << 10));  // little room in the client's kernel
        co_await app.async_connect(acc.local_endpoint(), asio::use_awaitable);
        tcp::socket local = co_await acc.async_accept(asio::use_awaitable);
        session::ServerEndpoint server = p.endpoint;
        server.sni_hostname = std::nullopt;
        auto relay = co_await StreamRelay::connect(server, p.credentials);
        if (!relay) co_return std::vector<std::string>{relay.error().report()};
        auto frame = protocol::TargetAddressFrame::parse(target.address());
        if (auto sent = relay->send_frame(*frame->encode()); !sent) co_return std::vector<std::string>{"send failed"};
        std::vector<std::string> seen;
        auto run = [&]() -> asio::awaitable<void> { (void)co_await relay->run(std::move(local)); };
        auto application = [&]() -> asio::awaitable<void> {
          uint8_t first = 0;
          auto [ec, n] = co_await asio::async_read(app, asio::buffer(&first, 1), asio::as_tuple(asio::use_awaitable));
          // Stopped: watch what the relay holds until its queues are full and
          // the target cannot write any more.
          size_t held = 0, most = 0;
          uint64_t last = 0;
          bool stuck = false;
          auto still_since = std::chrono::steady_clock::now();
          for (int i = 0; i < 3000 && !stuck && most <= kCeiling; ++i) {
            co_await sleep_for(10ms);
            held = relay->held_bytes();
            most = std::max(most, held);
            if (written != last) {
              last = written;
              still_since = std::chrono::steady_clock::now();
            } else {
              stuck = held >= kFloor && std::chrono::steady_clock::now() - still_since > 500ms;
            }
          }
          seen.push_back(stuck ? "queues full, target stuck" : fmt::format("holds {}, target wrote {}", held, last));
          seen.push_back(most <= kCeiling ? "never more" : fmt::format("held up to {}", most));
          // Reading again: the stream goes on, whole, past what the relay and
          // its socket to the client can hold, so the relay reads the server again.
          Bytes got(kReadAgain);
          std::tie(ec, n) = co_await asio::async_read(app, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
          bool intact = !ec && first == block[0];
          for (size_t i = 0; intact && i < got.size(); ++i) intact = got[i] == block[(i + 1) % block.size()];
          seen.push_back(intact ? "intact" : "corrupt");
          app.close(ec);
        };
        co_await (run() && application());
        co_return seen;
      },
      60s);
  EXPECT_EQ(out, (std::vector<std::string>{"queues full, target stuck", "never more", "intact"}));
  EXPECT_TRUE(eventually([&] { return open_sockets() == sockets; }))
      << open_sockets() << " sockets open, " << sockets << " before";
}

TEST_F(StreamRelayTest, ConnectFailureNamesTheRelay) {
  start_sessions();
  ProxyContext p = context();
  server_->stop();  // nobody listens any more
  auto r = run_client([&]() -> asio::awaitable<Result<void>> {
    auto [app, local] = co_await local_connection();
    auto peer = local.remote_endpoint();
    co_return co_await run_stream_relay(std::move(local), peer, "localhost:80", p, {});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to connect StreamRelay");
  EXPECT_EQ(r.error().chain().at(1), "Failed to establish WebSocket connection");
}

}  // namespace
}  // namespace kavlo::proxy
