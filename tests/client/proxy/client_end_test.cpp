// What a client that leaves costs the proxy: every connection ends soon after
// its client's end, at whatever byte it left, and nothing it held stays
// behind: no descriptor, no flow, no connection to the destination.

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/tunnel/mux_tunnel.hpp"
#include "http_framing.hpp"
#include "proxy_fixture.hpp"
#include "session_fixture.hpp"

namespace kavlo::proxy {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::Conn;
using test::FixedRouter;
using test::FrontEnd;
using test::FrontKind;
using test::IoRunner;
using test::Origin;
using tunnel::testing::eventually;

size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

std::string port_bytes(uint16_t p) { return {static_cast<char>(p >> 8), static_cast<char>(p & 0xff)}; }

// Every prefix of each exchange, followed by the client's end: the proxy ends
// the connection within 2 s, and afterwards the process holds no descriptor
// more than before.
TEST(ClientEnd, EveryTruncatedExchangeEndsAndLeavesNothing) {
  IoRunner io;
  ProxyContext ctx = test::context_with(std::make_shared<FixedRouter>(routing::RouteDecision::Bypass));
  FrontEnd socks(io, FrontKind::Socks5, ctx);
  FrontEnd socks_auth(io, FrontKind::Socks5, ctx, ProxyCredentials{"alice", "pw"});
  FrontEnd http(io, FrontKind::Http, ctx);
  Origin echo([](Conn& c) { c.send(c.recv_to_eof()); });
  Origin web(test::serve_origin);
  const uint16_t e = echo.port(), w = web.port();
  const struct {
    const char* name;
    uint16_t front;
    std::string bytes;
  } kExchanges[] = {
      {"SOCKS5 greeting, request and data", socks.port(),
       "\x05\x02\x00\x01"s + "\x05\x01\x00\x03\x09localhost" + port_bytes(e) + "hi"},
      {"SOCKS5 with username and password", socks_auth.port(),
       "\x05\x01\x02"s + "\x01\x05alice\x02pw" + "\x05\x01\x00\x01\x7f\x00\x00\x01"s + port_bytes(e) + "hi"},
      {"HTTP GET", http.port(), fmt::format("GET http://127.0.0.1:{}/ok HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", w, w)},
      {"HTTP POST with a body", http.port(),
       fmt::format("POST http://127.0.0.1:{}/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", w)},
      {"HTTP chunked POST", http.port(),
       fmt::format("POST http://127.0.0.1:{}/echo-chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5\r\nhello\r\n0\r\n\r\n",
                   w)},
      {"CONNECT with bytes behind it", http.port(),
       fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\nEARLY", e, e)},
  };
  const size_t baseline = open_descriptors();
  for (const auto& x : kExchanges) {
    SCOPED_TRACE(x.name);
    for (size_t cut = 0; cut <= x.bytes.size(); ++cut) {
      Conn c = Conn::connect(x.front);
      c.send(std::string_view(x.bytes).substr(0, cut));
      c.shutdown_write();
      EXPECT_TRUE(c.ends_within(2s)) << "the client left after " << cut << " bytes";
    }
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= baseline; }, 3s))
      << open_descriptors() << " descriptors open, " << baseline << " before";
}

// A reply far larger than what the kernel holds for a slow reader.
const std::string kLarge(1 << 20, 'L');

// read_slowly reads to the end, 16 KiB every 20 ms, from a small receive
// buffer: one write of the proxy's to it then lasts longer than kFinLimit,
// while its bytes keep reaching the reader.
std::string read_slowly(Conn& c) {
  std::string all;
  for (;;) {
    std::string part = c.recv_exact(16 << 10);
    all += part;
    if (part.size() < (16u << 10)) return all;
    std::this_thread::sleep_for(20ms);
  }
}

// A destination that answers "pong" to "ping" (and an HTTP request for
// /reply with a response) a little later, sends kLarge at once for "larg"
// (and for /large), and otherwise stays silent; it keeps its side of the
// connection open until the server closes it, and counts those ends.
class StubbornTarget {
 public:
  StubbornTarget()
      : origin_([this](Conn& c) {
          const std::string first = c.recv_exact(4);
          if (first == "ping") {
            std::this_thread::sleep_for(100ms);  // well after the client's end
            c.send("pong");
          } else if (first == "GET ") {
            const std::string head = test::read_http_head(c);
            if (head.starts_with("/reply ")) {
              std::this_thread::sleep_for(100ms);
              c.send(test::kOk);
            } else if (head.starts_with("/large ")) {
              c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kLarge.size()) + kLarge);
            }
          } else if (first == "larg") {
            c.send(kLarge);
          } else if (first == "hold") {
            // Reads nothing more: an upload to it backs up to the client.
            while (!stopping_) std::this_thread::sleep_for(20ms);
            return;
          }
          if (c.ends_within(60s)) ++ended_;
        }) {}
  ~StubbornTarget() { stopping_ = true; }
  uint16_t port() const { return origin_.port(); }
  int ended() const { return ended_; }

 private:
  std::atomic<int> ended_{0};
  std::atomic<bool> stopping_{false};
  Origin origin_;
};

// A destination that trickles 12 bytes over 1.2 s, then ends.
void trickle(Conn& c) {
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(100ms);
    c.send("x");
  }
}

constexpr auto kFinLimit = 400ms;

class ClientFin : public tunnel::testing::SessionServer {
 protected:
  // One serving thread: its runtime is set up by the first connection, not
  // by one that happens to land on a fresh thread while descriptors are counted.
  void SetUp() override { start_sessions({}, 1); }

  ProxyContext context(routing::RouteDecision d, bool multiplex) {
    ProxyContext c = test::context_with(std::make_shared<FixedRouter>(d, false));
    c.endpoint.port = server_->port();
    c.endpoint.server_identity = identity_cfg_;
    c.credentials.identity_key = identity_;
    c.credentials.prekey_bundle = bundle_;
    c.mux_tunnel = slot_;
    c.multiplex = multiplex;
    c.client_fin_limit = kFinLimit;
    return c;
  }

  // open connects through the front-end to 127.0.0.1:`port`.
  static Conn open(FrontKind kind, uint16_t front, uint16_t port) {
    Conn c = Conn::connect(front);
    if (kind == FrontKind::Socks5) {
      c.send("\x05\x01\x00"s + "\x05\x01\x00\x01\x7f\x00\x00\x01"s + port_bytes(port));
      EXPECT_EQ(c.recv_exact(12), "\x05\x00"s + "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s);
    } else {
      c.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", port));
      EXPECT_EQ(test::read_http_head(c), "HTTP/1.1 200 Connection Established\r\n\r\n");
    }
    return c;
  }

  size_t flows() const { return slot_->tunnel ? slot_->tunnel->flow_entries() : 0; }

  IoRunner io_;  // outlives the tunnel in the slot, whose connection it serves
  std::shared_ptr<MuxTunnelSlot> slot_ = std::make_shared<MuxTunnelSlot>();
};

// Through every way a connection goes: a client that half-closes after its
// request still gets the reply; once nothing moves for the limit, the
// connection ends and so does the server's connection to the destination. A
// client that closes an idle connection leaves nothing behind; one that
// half-closes while the destination keeps sending is not cut.
TEST_F(ClientFin, ClientEndIsBoundedWhileTheDestinationKeepsItsSideOpen) {
  const struct {
    const char* name;
    FrontKind kind;
    routing::RouteDecision route;
    bool multiplex;
  } kWays[] = {
      {"SOCKS5, multiplexed", FrontKind::Socks5, routing::RouteDecision::Tunnel, true},
      {"SOCKS5, a relay per connection", FrontKind::Socks5, routing::RouteDecision::Tunnel, false},
      {"CONNECT, multiplexed", FrontKind::Http, routing::RouteDecision::Tunnel, true},
      {"CONNECT, a relay per connection", FrontKind::Http, routing::RouteDecision::Tunnel, false},
      {"SOCKS5, direct", FrontKind::Socks5, routing::RouteDecision::Bypass, true},
  };
  Origin trickler(trickle);
  for (const auto& way : kWays) {
    SCOPED_TRACE(way.name);
    StubbornTarget target;
    FrontEnd front(io_, way.kind, context(way.route, way.multiplex));
    {  // the tunnel, when there is one, is up before the count
      Conn warm = open(way.kind, front.port(), target.port());
      warm.send("ping");
      ASSERT_EQ(warm.recv_exact(4), "pong");
    }
    ASSERT_TRUE(eventually([&] { return target.ended() == 1; }, kFinLimit + 3s));
    ASSERT_TRUE(eventually([&] { return flows() == 0; }));
    const size_t baseline = open_descriptors();

    {
      SCOPED_TRACE("request, half-close, reply");
      Conn c = open(way.kind, front.port(), target.port());
      c.send("ping");
      c.shutdown_write();
      const auto ended_at = std::chrono::steady_clock::now();
      std::string got;
      EXPECT_TRUE(c.ends_within(kFinLimit + 2s, &got));
      EXPECT_EQ(got, "pong");
      // The limit runs from the reply's delivery, once.
      EXPECT_LT(std::chrono::steady_clock::now() - ended_at, 2 * kFinLimit - 100ms);
      EXPECT_TRUE(eventually([&] { return target.ended() == 2; }, 2s));
    }
    {
      SCOPED_TRACE("an idle connection closed by its client");
      { Conn c = open(way.kind, front.port(), target.port()); }
      EXPECT_TRUE(eventually([&] { return target.ended() == 3; }, kFinLimit + 2s));
    }
    {
      SCOPED_TRACE("a large reply read slowly after the client's end");
      Conn c = open(way.kind, front.port(), target.port());
      c.set_receive_buffer(16 << 10);
      c.send("larg");
      c.shutdown_write();
      EXPECT_EQ(read_slowly(c).size(), kLarge.size());
      EXPECT_TRUE(eventually([&] { return target.ended() == 4; }, kFinLimit + 2s));
    }
    {
      SCOPED_TRACE("a reply that keeps moving after the client's end");
      Conn c = open(way.kind, front.port(), trickler.port());
      c.shutdown_write();
      std::string got;
      EXPECT_TRUE(c.ends_within(5s, &got));
      EXPECT_EQ(got, std::string(12, 'x'));
    }
    EXPECT_TRUE(eventually([&] { return flows() == 0 && open_descriptors() <= baseline; }, 3s))
        << open_descriptors() << " descriptors open, " << baseline << " before; " << flows() << " flows";
  }
}

// A client whose upload the server no longer takes (its destination reads
// nothing) and that then resets is seen to go, though it is not read: once
// nothing moves for the limit after that, the relay ends and holds nothing.
TEST_F(ClientFin, AClientThatResetsAnUploadNobodyTakesIsLetGo) {
  StubbornTarget target;
  FrontEnd front(io_, FrontKind::Socks5, context(routing::RouteDecision::Tunnel, false));
  {  // the front-end's runtime is up before the count
    Conn warm = open(FrontKind::Socks5, front.port(), target.port());
    warm.send("ping");
    ASSERT_EQ(warm.recv_exact(4), "pong");
  }
  ASSERT_TRUE(eventually([&] { return target.ended() == 1; }, kFinLimit + 3s));
  const size_t baseline = open_descriptors();
  Conn c = open(FrontKind::Socks5, front.port(), target.port());
  c.send("hold");
  EXPECT_GT(c.send_until_stalled(500ms), 0u);  // the relay, the server and the destination are full
  c.reset();
  // The stuck server and destination here keep their three; kavlo keeps none.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= baseline + 3; }, kFinLimit + 3s))
      << open_descriptors() << " descriptors open, " << baseline << " before";
}

// A plain request whose client ends its side while the destination is
// silent: the exchange ends once nothing reached the client for the limit,
// and the server's connection to the destination with it; a response that
// comes before still reaches the client, and its connection then ends, also
// one that a slow reader takes longer than the limit to read.
TEST_F(ClientFin, PlainRequestWhoseClientLeftIsBounded) {
  for (routing::RouteDecision route : {routing::RouteDecision::Tunnel, routing::RouteDecision::Bypass}) {
    SCOPED_TRACE(route == routing::RouteDecision::Tunnel ? "through the tunnel" : "direct");
    StubbornTarget target;
    FrontEnd front(io_, FrontKind::Http, context(route, true));
    auto request = [&](const char* path) {
      return fmt::format("GET http://127.0.0.1:{}{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target.port(), path);
    };
    {
      Conn c = Conn::connect(front.port());
      c.send(request("/reply"));
      c.shutdown_write();
      std::string got;
      EXPECT_TRUE(c.ends_within(kFinLimit + 2s, &got));
      EXPECT_EQ(got, test::kOk);
    }
    {
      Conn c = Conn::connect(front.port());
      c.set_receive_buffer(16 << 10);
      c.send(request("/large"));
      c.shutdown_write();
      const std::string got = read_slowly(c);
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + kLarge)) << got.size() << " bytes";
    }
    {
      Conn c = Conn::connect(front.port());
      c.send(request("/silence"));
      c.shutdown_write();
      std::string got;
      EXPECT_TRUE(c.ends_within(kFinLimit + 2s, &got));
      EXPECT_EQ(got, "");
    }
    EXPECT_TRUE(eventually([&] { return target.ended() == 3; }, 3s)) << target.ended();
  }
}

// A plain request hears its client while its response is awaited: requests
// sent before the response's first bytes, or between its head and its body,
// are answered after it, whole and in order; a reset ends the exchange and
// the server's connection to the destination with it.
TEST_F(ClientFin, PlainRequestHearsItsClientWhileItsResponseIsAwaited) {
  for (routing::RouteDecision route : {routing::RouteDecision::Tunnel, routing::RouteDecision::Bypass}) {
    SCOPED_TRACE(route == routing::RouteDecision::Tunnel ? "through the tunnel" : "direct");
    const std::string split_head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
    std::counting_semaphore<8> go(0);
    std::atomic<int> ended{0};
    Origin target([&](Conn& c) {
      const std::string head = test::read_http_head(c);
      if (head.starts_with("GET /wait ")) {
        if (go.try_acquire_for(5s)) c.send(test::kOk);
      } else if (head.starts_with("GET /split ")) {
        c.send(split_head);
        if (go.try_acquire_for(5s)) c.send("body");
      }
      if (c.ends_within(10s)) ++ended;
    });
    FrontEnd front(io_, FrontKind::Http, context(route, true));
    auto request = [&](const char* path) {
      return fmt::format("GET http://127.0.0.1:{}{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target.port(), path);
    };
    {
      Conn c = Conn::connect(front.port());
      c.send(request("/wait"));
      std::this_thread::sleep_for(100ms);  // no byte of the response yet
      c.send(request("/split"));
      std::this_thread::sleep_for(100ms);
      go.release();
      EXPECT_EQ(c.recv_exact(test::kOk.size()), test::kOk);
      EXPECT_EQ(c.recv_exact(split_head.size()), split_head);
      c.send(request("/wait"));  // the body still to come
      std::this_thread::sleep_for(100ms);
      go.release(2);
      EXPECT_EQ(c.recv_exact(4), "body");
      EXPECT_EQ(c.recv_exact(test::kOk.size()), test::kOk);
    }
    Conn silent = Conn::connect(front.port());
    silent.send(request("/silent"));
    ASSERT_TRUE(eventually([&] { return target.connections() == 4; }, 3s));
    silent.reset();
    EXPECT_TRUE(eventually([&] { return ended.load() == 4; }, 3s)) << ended.load();
  }
}

}  // namespace
}  // namespace kavlo::proxy
