#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/proxy/http_forward.hpp"
#include "client/proxy/http_proxy.hpp"
#include "core/base64.hpp"
#include "http_framing.hpp"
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
using test::kOk;
using test::Origin;
using test::serve_origin;

std::string basic(std::string_view user_pass) { return "Basic " + base64_encode(to_bytes(user_pass)); }

TEST(ProxyAuth, BasicCredentialsChecked) {
  const struct {
    std::string value;
    const char* user;
    const char* pass;
    bool ok;
  } kCases[] = {
      {basic("alice:pw"), "alice", "pw", true},
      {basic("alice:a:b"), "alice", "a:b", true},  // the password may hold ":"
      {basic("alice:pw"), "alice", "pX", false},
      {basic("alice:pw"), "alicE", "pw", false},
      {basic("alice:p"), "alice", "p", true},
      {"Basic YWxpY2U6cA", "alice", "p", false},  // the "=" fill is required
      {"basic " + base64_encode(to_bytes("alice:pw")), "alice", "pw", false},
      {"Basic  " + base64_encode(to_bytes("alice:pw")), "alice", "pw", false},
      {"", "alice", "pw", false},
      {basic("alicepw"), "alice", "pw", false},  // no ":"
      {"Basic " + base64_encode(Bytes{'a', ':', 0xff}), "a", "\xff", false},  // not UTF-8
      {basic(":"), "", "", true},  // what empty settings would accept; start-up refuses them
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(check_proxy_auth(c.value, c.user, c.pass), c.ok);
  }
}

class HttpFront : public ::testing::Test {
 protected:
  void start(routing::RouteDecision d, std::optional<ProxyCredentials> creds = std::nullopt) {
    router = std::make_shared<FixedRouter>(d);
    front.emplace(io, FrontKind::Http, test::context_with(router), std::move(creds));
  }
  std::string get(std::string_view path, std::string_view extra = "") {
    return fmt::format("GET http://127.0.0.1:{}{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", origin.port(), path,
                       origin.port(), extra);
  }
  Conn connect() { return Conn::connect(front->port()); }

  Origin origin{serve_origin};
  IoRunner io;
  std::shared_ptr<FixedRouter> router;
  std::optional<FrontEnd> front;
};

TEST_F(HttpFront, FixedRepliesByteForByte) {
  start(routing::RouteDecision::Block, ProxyCredentials{"alice", "pw"});
  {
    Conn c = connect();
    c.send(get("/ok"));
    EXPECT_EQ(c.recv_to_eof(),
              "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"kavlo\"\r\n"
              "Connection: close\r\n\r\n");
  }
  {  // blocked plain request: 403 and close, whatever the client asked for
    Conn c = connect();
    c.send(get("/ok", "Proxy-Authorization: " + basic("alice:pw") + "\r\nProxy-Connection: keep-alive\r\n"));
    EXPECT_EQ(c.recv_to_eof(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  {  // CONNECT is answered before routing: 200, then the close of a blocked target
    Conn c = connect();
    c.send("connect example.com HTTP/1.1\r\nProxy-Authorization: " + basic("alice:pw") + "\r\n\r\n");
    EXPECT_EQ(c.recv_to_eof(), "HTTP/1.1 200 Connection Established\r\n\r\n");
    EXPECT_EQ(router->hosts().back(), "example.com");  // ":443" added, then split off
  }
  EXPECT_EQ(origin.connections(), 0);
}

// A blocked upload is read to its end before the 403: a reply written over
// unread bytes would be lost to the reset the close then sends.
TEST_F(HttpFront, BlockedUploadGetsItsReplyAndACleanEnd) {
  start(routing::RouteDecision::Block);
  const std::string body(1 << 20, 'b');
  const struct {
    const char* name;
    std::string request;
  } kCases[] = {
      {"Content-Length", get("/echo", fmt::format("Content-Length: {}\r\n", body.size())) + body},
      {"chunked", get("/echo-chunked", "Transfer-Encoding: chunked\r\n") +
                      fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Conn conn = connect();
    std::thread upload([&] { conn.send(c.request); });
    EXPECT_EQ(conn.recv_exact(kReply403.size()), std::string(kReply403));
    upload.join();
    EXPECT_FALSE(conn.ends_in_reset());
  }
  EXPECT_EQ(origin.connections(), 0);
}

// A reply that ends the connection before the body was read (an announced
// body past the limit, missing credentials) is not lost: what the client goes
// on sending is dropped until it ends, so the close stays clean.
TEST_F(HttpFront, UnreadUploadKeepsItsReplyAndACleanEnd) {
  start(routing::RouteDecision::Tunnel, ProxyCredentials{"alice", "pw"});
  const std::string body(32 * 1024, 'u');  // all of it sent before the reply
  const struct {
    const char* name;
    std::string head;
    std::string_view reply;
  } kCases[] = {
      {"over the limit",
       get("/upload", "Proxy-Authorization: " + basic("alice:pw") + "\r\nContent-Length: 104857600\r\n"),
       kReply413},
      {"no credentials", get("/upload", fmt::format("Content-Length: {}\r\n", body.size())), kReply407},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Conn conn = connect();
    std::thread upload([&] {
      conn.send(c.head + body);
      conn.shutdown_write();
    });
    EXPECT_EQ(conn.recv_exact(c.reply.size()), std::string(c.reply));
    upload.join();
    EXPECT_FALSE(conn.ends_in_reset());
  }
  EXPECT_EQ(origin.connections(), 0);
}

TEST_F(HttpFront, AuthenticationOnEveryRequest) {
  start(routing::RouteDecision::Bypass, ProxyCredentials{"alice", "pw"});
  Conn c = connect();
  c.send(get("/ok", "Proxy-Authorization: " + basic("alice:pw") + "\r\n"));
  EXPECT_EQ(c.recv_exact(kOk.size()), kOk);
  c.send(get("/ok"));  // same connection, no credentials this time
  EXPECT_TRUE(c.recv_to_eof().starts_with("HTTP/1.1 407 "));
  EXPECT_EQ(origin.connections(), 1);
}

TEST_F(HttpFront, BadRequestLinesCloseWithoutReply) {
  start(routing::RouteDecision::Bypass);
  const std::string kCases[] = {
      "GET /\r\n\r\n",                                          // two pieces
      "\r\n",                                                   // blank line
      "GET http://x/ HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",  // head over the limit
      "GET / HTTP/1.1\r\nX: \xff\r\n\r\n",                      // not UTF-8
      "GET / HTTP/1.1\r\n\r\n",                                 // no host at all
  };
  for (const auto& req : kCases) {
    SCOPED_TRACE(req.substr(0, 20));
    Conn c = connect();
    c.send(req);
    EXPECT_EQ(c.recv_to_eof(), "");
  }
  EXPECT_EQ(origin.connections(), 0);
}

TEST_F(HttpFront, HeadAsTheOriginSeesIt) {
  start(routing::RouteDecision::Bypass);
  const std::string p = std::to_string(origin.port());
  const struct {
    std::string request;
    std::string seen;
  } kCases[] = {
      {"GET http://127.0.0.1:" + p + "/seen?q=1&r HTTP/1.0\r\nHost: h\r\nProxy-Connection: keep-alive\r\n"
       "Proxy-Authorization: Basic eDp5\r\nAccept: */*\r\n\r\n",
       "GET /seen?q=1&r HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n"},
      {"GET /seen HTTP/1.1\r\nhost: 127.0.0.1:" + p + "\r\nConnection: Keep-Alive\r\n\r\n",
       "GET /seen HTTP/1.1\r\nhost: 127.0.0.1:" + p + "\r\nConnection: Keep-Alive\r\n\r\n"},
      // "https://" is no absolute target: the Host header routes and the whole target is the path.
      {"GET https://elsewhere/seen HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n",
       "GET https://elsewhere/seen HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nConnection: keep-alive\r\n\r\n"},
      // A name with a space before its colon is an ordinary line: no body is read for it.
      {"GET /seen HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length : 5\r\n\r\n",
       "GET /seen HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length : 5\r\nConnection: keep-alive\r\n\r\n"},
      // The last Host line wins.
      {"GET /seen HTTP/1.1\r\nHost: nowhere:1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n",
       "GET /seen HTTP/1.1\r\nHost: nowhere:1\r\nHost: 127.0.0.1:" + p + "\r\nConnection: keep-alive\r\n\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    Conn conn = connect();
    conn.send(c.request);
    std::string head = test::read_http_head(conn);
    std::string body = conn.recv_exact(std::stoul(head.substr(head.find("Content-Length: ") + 16)));
    EXPECT_EQ(body, c.seen);
    EXPECT_EQ(router->hosts().back(), "127.0.0.1");
  }
}

// A bracketed IPv6 literal is split after its "]", in the target and in the
// Host header alike, and keeps its brackets as the host routed.
TEST_F(HttpFront, BracketedIpv6Destination) {
  start(routing::RouteDecision::Bypass);
  Origin v6(test::serve_origin, /*ipv6=*/true);
  const std::string authority = fmt::format("[::1]:{}", v6.port());
  const std::string kCases[] = {
      fmt::format("GET http://{}/ok HTTP/1.1\r\nHost: {}\r\n\r\n", authority, authority),
      fmt::format("GET /ok HTTP/1.1\r\nHost: {}\r\n\r\n", authority),
  };
  for (const auto& req : kCases) {
    SCOPED_TRACE(req);
    Conn c = connect();
    c.send(req);
    EXPECT_EQ(c.recv_exact(kOk.size()), kOk);
    EXPECT_EQ(router->hosts().back(), "[::1]");
  }
  EXPECT_EQ(v6.connections(), 2);
}

// With no server to reach, a CONNECT fails with the connector's words and a
// plain request with its own; neither gets a reply beyond CONNECT's 200.
TEST_F(HttpFront, TunnelFailureWordedPerRequestKind) {
  start(routing::RouteDecision::Tunnel);
  const struct {
    const char* request;
    const char* answer;
    const char* error;
  } kCases[] = {
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 Connection Established\r\n\r\n",
       ": Failed to create multiplexed tunnel (mux_path='/api/v1/ws/mux')"},
      {"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", "",
       ": Failed to create multiplexed tunnel"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    tunnel::testing::LogCapture logs;
    Conn conn = connect();
    conn.send(c.request);
    EXPECT_EQ(conn.recv_to_eof(), c.answer);
    EXPECT_TRUE(tunnel::testing::eventually([&] {
      for (const auto& m : logs.messages("kavlo::http_proxy"))
        if (m.starts_with("DEBUG kavlo::http_proxy: HTTP connection error from 127.0.0.1:") && m.ends_with(c.error))
          return true;
      return false;
    })) << fmt::format("{}", fmt::join(logs.messages(), "\n"));
  }
}

// A CONNECT target that names no usable port fails after the 200: the
// client sees a reset, not an end that looks like an empty transfer.
TEST_F(HttpFront, ConnectToAnUnusableTargetEndsInAReset) {
  start(routing::RouteDecision::Bypass);
  for (const char* target : {"127.0.0.1:70000", "127.0.0.1:80x", "[::1]"}) {
    SCOPED_TRACE(target);
    Conn conn = connect();
    conn.send(fmt::format("CONNECT {} HTTP/1.1\r\n\r\n", target));
    const std::string ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
    EXPECT_EQ(conn.recv_exact(ok.size()), ok);
    EXPECT_TRUE(conn.ends_in_reset());
  }
}

// A name with a NUL byte is refused before it is routed: the system's lookup
// would stop at the NUL and reach a host the route was not chosen for.
TEST_F(HttpFront, AHostWithANulByteIsRefused) {
  start(routing::RouteDecision::Bypass);
  Origin origin(test::serve_origin);
  const std::string host = std::string("127.0.0.1\0.bypass.test", 22) + fmt::format(":{}", origin.port());
  const std::string kRequests[] = {
      "GET http://" + host + "/ok HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /ok HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
  };
  for (const auto& req : kRequests) {
    Conn conn = connect();
    conn.send(req);
    EXPECT_EQ(conn.recv_to_eof(), "");
  }
  Conn conn = connect();
  conn.send("CONNECT " + host + " HTTP/1.1\r\n\r\n");
  const std::string ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
  EXPECT_EQ(conn.recv_exact(ok.size()), ok);
  EXPECT_TRUE(conn.ends_in_reset());
  EXPECT_EQ(origin.connections(), 0);
}

// The HTTP/1.1 framing faults, on the direct path.
TEST_F(HttpFront, ResponseFramingRows) {
  start(routing::RouteDecision::Bypass);
  test::expect_framing_rows(front->port(), origin.port());
}

TEST_F(HttpFront, InterimContinueReachesTheWaitingClient) {
  start(routing::RouteDecision::Bypass);
  Conn c = connect();
  c.send(get("/continue", "Expect: 100-continue\r\nContent-Length: 5\r\n"));
  EXPECT_EQ(test::read_http_head(c), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  EXPECT_EQ(c.recv_exact(final.size()), final);
}

TEST_F(HttpFront, PipelinedAndEarlyBytesAreKept) {
  start(routing::RouteDecision::Bypass);
  {  // two requests in one write: both answered, in order
    Conn c = connect();
    c.send(get("/ok") + get("/204"));
    EXPECT_EQ(c.recv_exact(kOk.size()), kOk);
    const std::string r204 = "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n";
    EXPECT_EQ(c.recv_exact(r204.size()), r204);
  }
  {  // bytes right behind a CONNECT head reach the target first
    Origin echo([](Conn& c) { c.send(c.recv_to_eof()); });
    Conn c = connect();
    c.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\nEARLY", echo.port()));
    EXPECT_EQ(test::read_http_head(c), "HTTP/1.1 200 Connection Established\r\n\r\n");
    c.send("+late");
    c.shutdown_write();
    EXPECT_EQ(c.recv_to_eof(), "EARLY+late");
  }
}

// Whether a connection carries another request: the table, against an
// origin that never closes its connections.
TEST_F(HttpFront, ConnectionEndsWhereTheRequestOrResponseSaysSo) {
  start(routing::RouteDecision::Bypass);
  Origin keep_open(test::serve_keep_open);
  test::expect_persistence_rows(front->port(), keep_open.port());
}

}  // namespace
}  // namespace kavlo::proxy
