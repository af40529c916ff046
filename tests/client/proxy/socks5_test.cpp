/*
 * Exercises the SOCKS5 front-end end to end, along with the flow relay and the parsers and checks
 * it relies on. Most tests build a fresh IoRunner, FixedRouter and FrontEnd, write raw protocol
 * bytes through a blocking Conn, and compare every byte that comes back. They also check which
 * hosts the router was asked about and which log lines the connection task left. Direct (Bypass)
 * cases reach real loopback Origins, while Block and Tunnel cases end after the reply because the
 * fixture has no tunnel. The later tables check target splitting, mux path derivation, socket
 * address and nameserver parsing, the open-listener warning and the TCP_NODELAY option on accepted
 * sockets.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "client/proxy/proxy_common.hpp"
#include "client/proxy/socket_address.hpp"
#include "core/endpoint_text.hpp"
#include "proxy_fixture.hpp"
#include "session_fixture.hpp"

namespace kavlo::proxy {
namespace {

using namespace std::string_literals;
using test::Conn;
using test::FixedRouter;
using test::FrontEnd;
using test::FrontKind;
using test::IoRunner;
using test::Origin;

// A success reply: version 5, code 0, reserved byte, address type 1, then a zero IPv4 address and
// port, ten bytes in all.
const std::string kSuccess("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
// Version 5 offering one method, method 0 (no authentication).
const std::string kNoAuthGreeting("\x05\x01\x00", 3);
const std::string kConnectLoopback80("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10);

// Builds a failure reply with the given code and the same zeroed IPv4 tail, e.g. reply(0x07) gives
// 05 07 00 01 followed by six zero bytes.
std::string reply(char code) { return "\x05"s + code + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8); }

TEST(Socks5Handler, RequestsAndTheirReplyBytes) {
  const std::string kClosed = "DEBUG kavlo::socks5: SOCKS5 connection closed: 127.0.0.1:";
  const std::string kError = "ERROR kavlo::socks5: SOCKS5 connection error from 127.0.0.1:";
  // With the router answering Block, a routed request still gets the method reply and a success
  // reply before the close. The cases also expect that the offered methods do not matter without
  // configured credentials, that the request's version and reserved bytes go unchecked, and that
  // invalid UTF-8 in a name reaches the router as U+FFFD.
  const struct {
    const char* name;
    std::string sent;
    std::string answer;                  // every byte the client gets before the close
    std::optional<std::string> routed;   // the host the connector was asked about
    std::string end;                     // the line that ends the task: its start, then its end
    std::string end_text = "";
  } kCases[] = {
      {"connect ipv4", kNoAuthGreeting + kConnectLoopback80, "\x05\x00"s + kSuccess, "127.0.0.1", kClosed},
      {"only user/pass offered", "\x05\x01\x02"s + kConnectLoopback80, "\x05\x00"s + kSuccess, "127.0.0.1",
       kClosed},
      {"no method offered", "\x05\x00"s + kConnectLoopback80, "\x05\x00"s + kSuccess, "127.0.0.1", kClosed},
      {"request VER 4 and RSV FF served", kNoAuthGreeting + "\x04\x01\xff\x01\x0a\x00\x00\x01\x01\xbb"s,
       "\x05\x00"s + kSuccess, "10.0.0.1", kClosed},
      {"domain name", kNoAuthGreeting + "\x05\x01\x00\x03\x0b" "example.com\x01\xbb"s, "\x05\x00"s + kSuccess,
       "example.com", kClosed},
      {"empty domain name", kNoAuthGreeting + "\x05\x01\x00\x03\x00\x00\x50"s, "\x05\x00"s + kSuccess, "",
       kClosed},
      {"invalid UTF-8 in the name", kNoAuthGreeting + "\x05\x01\x00\x03\x03" "a\xff" "b\x00\x50"s,
       "\x05\x00"s + kSuccess, "a\xEF\xBF\xBD" "b", kClosed},
      {"SOCKS4 greeting", "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s, "", std::nullopt, kError,
       ": Invalid SOCKS version: expected 5, got 4"},
      {"BIND", kNoAuthGreeting + "\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s, "\x05\x00"s + reply(0x07),
       std::nullopt, kError, ": Only CONNECT command supported, got 2"},
      {"UDP ASSOCIATE", kNoAuthGreeting + "\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50"s, "\x05\x00"s + reply(0x07),
       std::nullopt, kError, ": Only CONNECT command supported, got 3"},
      {"IPv6 address", kNoAuthGreeting + "\x05\x01\x00\x04"s + std::string(16, '\0') + "\x00\x50"s,
       "\x05\x00"s + reply(0x03), std::nullopt, kError,
       ": IPv6 address type not supported (server has no IPv6 upstream)"},
      {"IPv6 address cut short", kNoAuthGreeting + "\x05\x01\x00\x04"s + std::string(17, '\0'), "\x05\x00"s,
       std::nullopt, kError, ": early eof"},
      {"address type 5", kNoAuthGreeting + "\x05\x01\x00\x05"s, "\x05\x00"s + reply(0x08), std::nullopt, kError,
       ": Invalid address type: 5"},
      {"closed after the greeting", kNoAuthGreeting, "\x05\x00"s, std::nullopt, kError, ": early eof"},
      {"closed inside the name", kNoAuthGreeting + "\x05\x01\x00\x03\x05" "ab"s, "\x05\x00"s, std::nullopt,
       kError, ": early eof"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tunnel::testing::LogCapture logs;
    IoRunner io;
    auto router = std::make_shared<FixedRouter>(routing::RouteDecision::Block);
    FrontEnd front(io, FrontKind::Socks5, test::context_with(router));
    Conn conn = Conn::connect(front.port());
    conn.send(c.sent);
    // Twelve bytes is the two-byte method reply plus a ten-byte command reply. For a case that
    // routes nothing and gets fewer, the half-close lets the handler's pending read end, so
    // recv_to_eof does not sit out its five-second timeout.
    if (!c.routed && c.answer.size() < 12) conn.shutdown_write();  // the handler waits for more
    EXPECT_EQ(conn.recv_to_eof(), c.answer);
    // Matches by prefix and suffix because the middle of the line holds the client's ephemeral
    // port.
    auto ended = [&] {
      for (const auto& m : logs.messages("kavlo::socks5"))
        if (m.starts_with(c.end) && m.ends_with(c.end_text)) return true;
      return false;
    };
    // Polled, because the line is written on the runner's threads after the socket has already
    // closed.
    EXPECT_TRUE(tunnel::testing::eventually(ended)) << fmt::format("{}", fmt::join(logs.messages(), "\n"));
    if (c.routed) {
      ASSERT_EQ(router->hosts().size(), 1u);
      EXPECT_EQ(router->hosts()[0], *c.routed);
    } else {
      EXPECT_TRUE(router->hosts().empty());
    }
  }
}

// A direct connection's client that resets is reported as a reset, not as
// the cancelled read of the other direction it cut short.
TEST(Socks5Handler, AClientResetOnADirectConnectionIsReportedAsSuch) {
  tunnel::testing::LogCapture logs;
  IoRunner io;
  // The origin only reads, so the relay's other direction stays idle when the client resets.
  Origin silent([](Conn& c) { c.recv_to_eof(); });
  auto router = std::make_shared<FixedRouter>(routing::RouteDecision::Bypass);
  FrontEnd front(io, FrontKind::Socks5, test::context_with(router));
  Conn conn = Conn::connect(front.port());
  const uint16_t port = silent.port();
  // The port goes in network order: high byte, then low byte.
  conn.send(kNoAuthGreeting + "\x05\x01\x00\x01\x7f\x00\x00\x01"s + static_cast<char>(port >> 8) +
            static_cast<char>(port & 0xff));
  EXPECT_EQ(conn.recv_exact(2 + kSuccess.size()), "\x05\x00"s + kSuccess);
  // Waiting for the origin to accept makes sure the relay is running before the reset arrives.
  ASSERT_TRUE(tunnel::testing::eventually([&] { return silent.connections() == 1; }));
  conn.send("x");
  conn.reset();
  auto error = [&] {
    for (const auto& m : logs.messages("kavlo::socks5"))
      if (m.starts_with("ERROR kavlo::socks5: SOCKS5 connection error from 127.0.0.1:")) return m;
    return std::string();
  };
  ASSERT_TRUE(tunnel::testing::eventually([&] { return !error().empty(); }))
      << fmt::format("{}", fmt::join(logs.messages(), "\n"));
  // The reported text is the operating system's reset error, not a cancellation.
  EXPECT_TRUE(error().ends_with(": Connection reset by peer (os error 104)")) << error();
}

// A handshake that arrives a byte at a time is read whole all the same:
// each read takes what is there and waits for the rest.
TEST(Socks5Handler, HandshakeInSingleBytes) {
  IoRunner io;
  auto router = std::make_shared<FixedRouter>(routing::RouteDecision::Block);
  FrontEnd front(io, FrontKind::Socks5, test::context_with(router));
  Conn conn = Conn::connect(front.port());
  // The literal is split after \x0b because the 'e' that follows is a hex digit and would
  // otherwise be read into the escape.
  for (char b : kNoAuthGreeting + "\x05\x01\x00\x03\x0b" "example.com\x01\xbb"s) {
    conn.send(std::string_view(&b, 1));
    // The 2 ms pause makes it likely that each byte arrives as a separate read.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(conn.recv_to_eof(), "\x05\x00"s + kSuccess);
  EXPECT_EQ(router->hosts(), std::vector<std::string>{"example.com"});
}

TEST(Socks5Handler, UsernamePasswordWhenConfigured) {
  const std::string user = "alice", pass = "s3cret:x";
  // Builds a username/password sub-negotiation: version 1, user length, user, password length,
  // password.
  auto auth = [](std::string u, std::string p) {
    return "\x01"s + char(u.size()) + u + char(p.size()) + p;
  };
  // An accepted login gets 05 02 (method 2 chosen), then 01 00 (success), then the CONNECT reply.
  // A rejected login gets status 01 and a close. A greeting without method 2 gets 05 FF. The
  // password prefix case shows the whole password is compared, not just its start.
  const struct {
    const char* name;
    std::string sent;
    std::string answer;
    bool routed;
  } kCases[] = {
      {"accepted", "\x05\x02\x00\x02"s + auth(user, pass) + kConnectLoopback80,
       "\x05\x02\x01\x00"s + kSuccess, true},
      {"wrong password", "\x05\x01\x02"s + auth(user, "s3cret:y") + kConnectLoopback80, "\x05\x02\x01\x01", false},
      {"wrong user", "\x05\x01\x02"s + auth("alicf", pass) + kConnectLoopback80, "\x05\x02\x01\x01", false},
      {"password prefix", "\x05\x01\x02"s + auth(user, "s3cret") + kConnectLoopback80, "\x05\x02\x01\x01", false},
      {"02 not offered", kNoAuthGreeting + kConnectLoopback80, "\x05\xff", false},
      {"sub-negotiation version 5", "\x05\x01\x02\x05"s + auth(user, pass).substr(1) + kConnectLoopback80,
       "\x05\x02\x01\x01", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    IoRunner io;
    auto router = std::make_shared<FixedRouter>(routing::RouteDecision::Block);
    // Passing credentials makes the front-end require method 2.
    FrontEnd front(io, FrontKind::Socks5, test::context_with(router), ProxyCredentials{user, pass});
    Conn conn = Conn::connect(front.port());
    conn.send(c.sent);
    EXPECT_EQ(conn.recv_to_eof(), c.answer);
    EXPECT_EQ(router->hosts().size(), c.routed ? 1u : 0u);
  }
}

// The destination sees the client's end of stream and can still answer.
TEST(Socks5Handler, DirectRelayPassesHalfCloseAndDeliversTheLateReply) {
  // The origin answers only after the client's end of stream, so the reply arrives only if the
  // relay passes the half-close on and keeps the other direction open.
  Origin origin([](Conn& c) {
    std::string got = c.recv_to_eof();
    c.send("reply:" + got);
  });
  IoRunner io;
  auto router = std::make_shared<FixedRouter>(routing::RouteDecision::Bypass);
  FrontEnd front(io, FrontKind::Socks5, test::context_with(router));
  Conn conn = Conn::connect(front.port());
  const uint16_t p = origin.port();
  conn.send(kNoAuthGreeting + "\x05\x01\x00\x01\x7f\x00\x00\x01"s + char(p >> 8) + char(p & 0xff));
  EXPECT_EQ(conn.recv_exact(12), "\x05\x00"s + kSuccess);
  conn.send("hello");
  conn.shutdown_write();
  EXPECT_EQ(conn.recv_to_eof(), "reply:hello");
}

TEST(Socks5Handler, UnreachableBypassTargetClosesAfterSuccess) {
  IoRunner io;
  auto router = std::make_shared<FixedRouter>(routing::RouteDecision::Bypass);
  FrontEnd front(io, FrontKind::Socks5, test::context_with(router));
  // Port 1 on loopback: nothing listens there.
  Conn conn = Conn::connect(front.port());
  // Port 0x0001; the expected answer shows success is sent before the direct connect is tried, and
  // the connection simply closes after.
  conn.send(kNoAuthGreeting + "\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x01"s);
  EXPECT_EQ(conn.recv_to_eof(), "\x05\x00"s + kSuccess);
}

// Direct destinations are looked up on the context's pool: a name whose
// lookup hangs holds up no other connection, and its own ends in a reset.
TEST(Socks5Handler, ADirectLookupThatHangsHoldsUpNoOtherConnection) {
  Origin origin([](Conn& c) { c.send("hi:" + c.recv_exact(3)); });
  const uint16_t p = origin.port();
  IoRunner io(1);  // one loop, as the multiplexed front-ends have: a lookup made on it would hold it
  asio::thread_pool pool(2);
  // A one-shot release: the shared future can be waited on from the lookup thread, and the done
  // flag keeps set_value from running twice.
  struct Release {
    std::promise<void> p;
    std::shared_future<void> released = p.get_future().share();
    bool done = false;
    void now() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { now(); }  // before the pool joins its threads
  } release;
  ProxyContext ctx = test::context_with(std::make_shared<FixedRouter>(routing::RouteDecision::Bypass));
  ctx.lookups = pool.get_executor();
  // The stub lookup blocks on the release for slow.test and then fails; any other name resolves to
  // the origin's port on loopback.
  ctx.direct_lookup = [released = release.released, p](const std::string& host, uint16_t port) {
    if (host == "slow.test") {
      released.wait();
      return std::pair(boost::system::error_code(asio::error::host_not_found), tcp::resolver::results_type());
    }
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), p);
    return std::pair(boost::system::error_code(), tcp::resolver::results_type::create(at, host, std::to_string(port)));
  };
  FrontEnd front(io, FrontKind::Socks5, std::move(ctx));

  Conn slow = Conn::connect(front.port());
  // The length byte \x09 matches the nine characters of slow.test.
  slow.send(kNoAuthGreeting + "\x05\x01\x00\x03\x09slow.test\x00\x50"s);
  // Success comes back while the lookup is still blocked, so the reply is sent before the
  // destination is resolved.
  EXPECT_EQ(slow.recv_exact(12), "\x05\x00"s + kSuccess);
  for (int i = 0; i < 3; ++i) {
    Conn fast = Conn::connect(front.port());
    // Split after \x09 because 'f' is a hex digit and would otherwise extend the escape.
    fast.send(kNoAuthGreeting + "\x05\x01\x00\x03\x09" "fast.test"s + char(p >> 8) + char(p & 0xff));
    EXPECT_EQ(fast.recv_exact(12), "\x05\x00"s + kSuccess);
    fast.send("abc");
    EXPECT_EQ(fast.recv_exact(6), "hi:abc");
  }
  // All three fast connections reached the origin while the slow lookup still held a pool thread.
  EXPECT_EQ(origin.connections(), 3);
  release.now();
  // Once released, the lookup fails and the connection that had already got success ends in a
  // reset.
  EXPECT_TRUE(slow.ends_in_reset());
}

// With split tunnelling off a tunnelled name is never looked up locally.
TEST(Socks5Handler, DisabledRoutingResolvesNothing) {
  IoRunner io;
  // Routing is disabled but still answers Tunnel.
  auto router = std::make_shared<FixedRouter>(routing::RouteDecision::Tunnel, /*enabled=*/false);
  FrontEnd front(io, FrontKind::Socks5, test::context_with(router));
  Conn conn = Conn::connect(front.port());
  conn.send(kNoAuthGreeting + "\x05\x01\x00\x03\x09secret.lo\x00\x50"s);
  conn.recv_to_eof();  // no tunnel in this fixture: the connection just ends
  // The router is still asked for a decision on the name, yet resolve_host_cached is never called.
  EXPECT_EQ(router->hosts(), std::vector<std::string>{"secret.lo"});
  EXPECT_EQ(router->resolves(), 0);
}

// relay_next_flow relays the next connection `acc` accepts over a flow whose
// uplink is `up` and downlink `down`; the future is ready when the relay ends.
std::future<void> relay_next_flow(IoRunner& io, tcp::acceptor& acc, async::Sender<Bytes> up,
                                  async::Receiver<Bytes> down) {
  // Both coroutines run on strands of the runner; io and acc are captured by reference, so callers
  // must keep them alive until the future is ready, as each test does with done.get().
  return asio::co_spawn(
      asio::make_strand(io.executor()),
      [&io, &acc, up = std::move(up), down = std::move(down)]() mutable -> asio::awaitable<void> {
        tcp::socket s = co_await acc.async_accept(asio::make_strand(io.executor()), asio::use_awaitable);
        co_await asio::co_spawn(s.get_executor(), relay_flow(s, std::move(up), std::move(down)), asio::use_awaitable);
      },
      asio::use_future);
}

// A flow carries the upload's end to the server (tx dropped) and keeps
// delivering what comes back until the flow ends.
TEST(FlowRelay, ReplyAfterClientHalfCloseArrives) {
  IoRunner io;
  tcp::acceptor acc(io.ctx(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // up carries what the client sends toward the flow and down carries what comes back; each
  // channel holds up to 256 chunks.
  auto [up_tx, up_rx] = async::bounded_channel<Bytes>(256);
  auto [down_tx, down_rx] = async::bounded_channel<Bytes>(256);
  auto done = relay_next_flow(io, acc, std::move(up_tx), std::move(down_rx));
  Conn conn = Conn::connect(acc.local_endpoint().port());
  conn.send("request");
  conn.shutdown_write();
  // The server side: read the upload to its end, then answer.
  auto server = asio::co_spawn(
      io.ctx(),
      [rx = std::move(up_rx), tx = std::move(down_tx)]() mutable -> asio::awaitable<std::string> {
        std::string got;
        while (auto chunk = co_await rx.recv()) got.append(chunk->begin(), chunk->end());
        co_await tx.send(to_bytes("late reply"));
        tx = async::Sender<Bytes>();
        co_return got;
      },
      asio::use_future);
  EXPECT_EQ(server.get(), "request");
  EXPECT_EQ(conn.recv_to_eof(), "late reply");
  done.get();
}

// Chunks that pile up while the client is written to leave together: every
// byte arrives, in order, and the flow's end still follows the last of them.
TEST(FlowRelay, QueuedChunksArriveInOrderBeforeTheEnd) {
  IoRunner io;
  tcp::acceptor acc(io.ctx(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto [up_tx, up_rx] = async::bounded_channel<Bytes>(256);
  auto [down_tx, down_rx] = async::bounded_channel<Bytes>(1024);
  // More chunks, and more bytes, than one write gathers; sizes vary so a
  // chunk dropped or repeated shows in the bytes.
  std::string want;
  for (int i = 0; i < 600; ++i) {
    // Sizes run from 1 to 9000 bytes: i = 1 gives 1 + 7919 = 7920 'b' bytes, and i = 2 gives 1 +
    // 15838 % 9000 = 6839 'c' bytes, each followed by its index and ';'.
    std::string chunk(1 + (i * 7919) % 9000, static_cast<char>('a' + i % 26));
    chunk += std::to_string(i) + ";";
    want += chunk;
    // The channel holds 1024 chunks, so all 600 are queued before the relay starts.
    ASSERT_EQ(down_tx.push_within(to_bytes(chunk), 1024), async::PushStatus::Sent);
  }
  down_tx = async::Sender<Bytes>();  // the flow ends behind its last chunk
  auto done = relay_next_flow(io, acc, std::move(up_tx), std::move(down_rx));
  Conn conn = Conn::connect(acc.local_endpoint().port());
  const std::string got = conn.recv_to_eof();
  EXPECT_EQ(got.size(), want.size());
  // Compared with EXPECT_TRUE so a failure does not print both multi-megabyte strings; the size
  // check above gives the numbers.
  EXPECT_TRUE(got == want);
  done.get();
}

// A flow the server ended before the relay started passes its end on at once,
// even to a client that sends nothing and keeps its side open.
TEST(FlowRelay, FlowEndedBeforeTheRelayEndsIt) {
  IoRunner io;
  tcp::acceptor acc(io.ctx(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto [up_tx, up_rx] = async::bounded_channel<Bytes>(256);
  auto [down_tx, down_rx] = async::bounded_channel<Bytes>(256);
  // Dropping the only sender ends the downlink before the relay has started.
  down_tx = async::Sender<Bytes>();
  auto done = relay_next_flow(io, acc, std::move(up_tx), std::move(down_rx));
  Conn conn = Conn::connect(acc.local_endpoint().port());
  EXPECT_EQ(conn.recv_to_eof(), "");
  // The relay must finish by itself, since the client never sends or closes.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  done.get();
}

// Splitting at the last colon keeps IPv6 brackets and inner colons in the host. The port takes a
// leading '+' and 0, and it refuses empty text, non-digits and 65536.
TEST(TargetText, SplitAtTheLastColon) {
  const struct {
    std::string_view text;
    const char* host;
    int port;  // -1: "Invalid port", -2: "Invalid target format"
  } kCases[] = {
      {"10.0.0.1:80", "10.0.0.1", 80},     {"[2001:db8::1]:443", "[2001:db8::1]", 443},
      {"a:b:80", "a:b", 80},               {":80", "", 80},
      {"10.0.0.1:0", "10.0.0.1", 0},       {"h:+8080", "h", 8080},
      {"10.0.0.1:", "", -1},               {"10.0.0.1:+", "", -1},
      {"10.0.0.1:65536", "", -1},          {"10.0.0.1:8a", "", -1},
      {"10.0.0.1", "", -2},
      {std::string_view("127.0.0.1\0.bypass.test:80", 25), "", -2},  // routed whole, looked up cut
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto t = parse_target(c.text);
    if (c.port >= 0) {
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(t->host, c.host);
      EXPECT_EQ(t->port, c.port);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), c.port == -1 ? "Invalid port" : "Invalid target format");
    }
  }
}

// With no mux path configured, "/mux" is appended to the server path with its trailing slash
// removed, unless its last segment is already exactly "mux". A configured mux path is used as
// given.
TEST(MuxPath, DerivedFromTheServerPath) {
  const struct {
    const char* mux_path;
    const char* server_path;
    const char* want;
  } kCases[] = {
      {"", "/api/v1/ws", "/api/v1/ws/mux"}, {"", "/", "/mux"},          {"", "/x/mux/", "/x/mux"},
      {"", "/x/mux2", "/x/mux2/mux"},       {"/m", "/api/v1/ws", "/m"}, {"", "/x/mux", "/x/mux"},
  };
  for (const auto& c : kCases) EXPECT_EQ(derive_mux_path(c.mux_path, c.server_path), c.want) << c.server_path;
}

// Only numeric addresses with a port are taken; IPv6 needs brackets, and hostnames, leading zeros,
// '+' and ports above 65535 are refused.
TEST(SocketAddressText, IpAndPortOnly) {
  const struct {
    const char* text;
    const char* want;  // nullptr: refused
  } kCases[] = {
      {"127.0.0.1:1080", "127.0.0.1:1080"}, {"[::1]:53", "[::1]:53"}, {"0.0.0.0:0", "0.0.0.0:0"},
      {"localhost:1080", nullptr},          {"::1:53", nullptr},      {"127.0.0.1", nullptr},
      {"127.0.0.1:65536", nullptr},         {"127.0.0.1:+80", nullptr}, {"[::1]53", nullptr},
      {"127.0.0.01:80", nullptr},           {"", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto ep = parse_socket_address(c.text);
    if (c.want) {
      ASSERT_TRUE(ep);
      EXPECT_EQ(endpoint_text(*ep), c.want);
    } else {
      EXPECT_FALSE(ep);
    }
  }
}

// Both readers of nameserver lists: the resolver's (no fallback) and the DNS
// proxy's ("[v6]" alone is port 53; defaults when nothing parses).
TEST(SocketAddressText, NameserverListKeepsWhatParses) {
  using Strings = std::vector<std::string>;
  // Default rules: a bare IPv4 address gets port 53, while a bare IPv6 address, a bracketed one
  // without a port and an empty port are refused.
  const NameserverRules resolver{};
  // The DNS proxy rules also take a bracketed IPv6 address without a port as port 53, and fall
  // back to the listed defaults.
  const NameserverRules dns_proxy{true, {"223.5.5.5:53", "1.1.1.1:53", "8.8.8.8:53"}};
  const struct {
    const char* name;
    const NameserverRules& rules;
    Strings entries;
    Strings taken;
    Strings refused;
    // The fallback applies only when entries were given and none parsed; an empty list gets
    // neither endpoints nor the fallback.
    bool fell_back;
  } kCases[] = {
      {"resolver", resolver, {"192.0.2.1", "198.51.100.7:5353", "2001:db8::1", "[2001:db8::1]:53", "x"},
       {"192.0.2.1:53", "198.51.100.7:5353", "[2001:db8::1]:53"}, {"2001:db8::1", "x"}, false},
      {"resolver, bracketed without port", resolver, {"[2001:db8::1]", "192.0.2.1:"}, {}, {"[2001:db8::1]", "192.0.2.1:"},
       false},
      {"resolver, none usable", resolver, {"x"}, {}, {"x"}, false},
      {"dns proxy", dns_proxy, {"192.0.2.1", "[2001:db8::1]", "2001:db8::1", "192.0.2.1:"},
       {"192.0.2.1:53", "[2001:db8::1]:53"}, {"2001:db8::1", "192.0.2.1:"}, false},
      {"dns proxy, none usable", dns_proxy, {"x", "y"}, {"223.5.5.5:53", "1.1.1.1:53", "8.8.8.8:53"}, {"x", "y"}, true},
      {"dns proxy, empty", dns_proxy, {}, {}, {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const NameserverList list = parse_nameservers(c.entries, c.rules);
    Strings got;
    for (auto& ep : list.endpoints) got.push_back(endpoint_text(ep));
    EXPECT_EQ(got, c.taken);
    EXPECT_EQ(list.refused, c.refused);
    EXPECT_EQ(list.fell_back, c.fell_back);
  }
}

// A listener without authentication is warned about only when it takes
// connections from beyond this machine.
TEST(OpenListener, WarnedOnlyBeyondLoopbackWithoutAuth) {
  const struct {
    const char* address;
    bool auth;
    bool warned;
  } kCases[] = {
      {"0.0.0.0:1080", false, true},  {"[::]:1080", false, true},    {"192.0.2.7:1080", false, true},
      {"0.0.0.0:1080", true, false},  {"127.0.0.1:1080", false, false}, {"127.0.0.2:1080", false, false},
      {"[::1]:1080", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    tunnel::testing::LogCapture logs;
    warn_if_open_to_others(*parse_socket_address(c.address), c.auth, "kavlo::socks5", "SOCKS5 proxy");
    const auto lines = logs.messages();
    if (c.warned) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], fmt::format("WARN kavlo::socks5: SOCKS5 proxy listens on {} without authentication: "
                                      "anyone who can reach it can use it",
                                      c.address));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}


// Every accepted connection sends without waiting to coalesce small writes
// (the replies and relayed reads are whole messages), the first as the rest.
TEST(AcceptLoop, AcceptedConnectionsSendWithoutNaglesDelay) {
  IoRunner io;
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(io.ctx()),
                                                  tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor->local_endpoint().port();
  std::mutex mu;
  std::vector<bool> nodelay;
  // Sockets are kept so the clients see no close while the option is being read.
  std::vector<std::shared_ptr<tcp::socket>> held;  // kept open until the checks are done
  auto handler = [&](tcp::socket s, tcp::endpoint) {
    tcp::no_delay opt;
    s.get_option(opt);
    std::lock_guard lock(mu);
    nodelay.push_back(opt.value());
    held.push_back(std::make_shared<tcp::socket>(std::move(s)));
  };
  asio::co_spawn(acceptor->get_executor(),
                 [acceptor, ex = io.executor(), handler]() -> asio::awaitable<void> {
                   co_await run_accept_loop(*acceptor, ex, "test", handler);
                 },
                 asio::detached);
  std::vector<Conn> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Conn::connect(port));
  // Polls for up to 500 × 10 ms = 5 s for the handler to see every client.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (nodelay.size() == clients.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(nodelay, std::vector<bool>(clients.size(), true));
    held.clear();
  }
  // The acceptor is closed on its own strand to end the loop, as the fixture's front-end does.
  asio::post(acceptor->get_executor(), [acceptor] {
    boost::system::error_code ec;
    acceptor->close(ec);
  });
}

}  // namespace
}  // namespace kavlo::proxy
