/*
 * Holds two table-driven checks for an HTTP forward proxy and the scripted origins they run
 * against. serve_origin picks a canned answer from the last path segment of the request target.
 * expect_framing_rows sends each row's absolute-form request through the front port and compares
 * the exact bytes that come back; for rows marked usable, it then sends a follow-up GET on the
 * same connection. serve_keep_open answers requests on one connection without ever closing it, and
 * expect_persistence_rows checks that the proxy ends the client connection exactly where each row
 * says. The two /late rows share a process-wide semaphore: the test releases it once it has the
 * head, and only then does the origin send the body.
 */
#pragma once
// The HTTP/1.1 response-framing cases: a scripted origin
// and the table of requests, the bytes the client must get, and whether the
// connection then still serves a request. Used against the front-end alone
// and through the real binary.

#include <chrono>
#include <semaphore>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "proxy_fixture.hpp"

namespace kavlo::proxy::test {

// These bytes are the same as the /ok answer of serve_origin and the default answer of
// serve_keep_open, so every follow-up check can compare against them by size and content.
inline const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The origin sends the body of "/late" only once the client has its head.
inline std::counting_semaphore<>& late_body_gate() {
  // The semaphore starts at zero, so the origin blocks until the test releases a permit. As a
  // static inside an inline function, it is a single instance shared by every file that includes
  // this header.
  static std::counting_semaphore<> gate(0);
  return gate;
}

// serve_origin answers by request path; every exchange gets a connection of its own.
inline void serve_origin(Conn& c) {
  std::string head = read_http_head(c);
  auto sp1 = head.find(' ');
  auto sp2 = head.find(' ', sp1 + 1);
  // This takes the text between the first two spaces, which is the request target in whatever form
  // the proxy forwarded it.
  std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(path.rfind('/'));  // the last segment, whatever form the target had
  path = path.substr(0, path.find('?'));
  if (path == "/ok") {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  } else if (path == "/seen") {
    // The head is echoed exactly as received, so a test can see how the proxy rewrote it.
    c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", head.size(), head));
  } else if (path == "/head") {
    // The answer announces 10 bytes but sends none. The row expects the head alone with the
    // connection still usable, so the proxy must not wait for a body after a HEAD request.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
  } else if (path == "/204") {
    c.send("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n");
  } else if (path == "/304") {
    c.send("HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n");
  } else if (path == "/continue") {
    // The client sends its 5 body bytes only after this interim answer reaches it. The origin then
    // echoes those bytes in the final answer.
    c.send("HTTP/1.1 100 Continue\r\n\r\n");
    std::string body = c.recv_exact(5);
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + body);
  } else if (path == "/late" || path == "/late-to-end") {
    c.send(path == "/late" ? "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n" : "HTTP/1.0 200 OK\r\n\r\n");
    // The wait is bounded at 10 seconds. On a timeout the body is skipped, and the test sees a
    // short answer instead of a hung origin.
    if (late_body_gate().try_acquire_for(std::chrono::seconds(10))) c.send("late");
  } else if (path == "/nolength11") {
    c.send("HTTP/1.1 200 OK\r\n\r\nuntil-eof");
  } else if (path == "/nolength10") {
    c.send("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nuntil-eof");
  } else if (path == "/chunked") {
    // The hex chunk size 1A is 26, the length of the alphabet. The expected answer repeats these
    // bytes verbatim, including the chunk extension, the trailer and the conflicting
    // Content-Length.
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n1A;ext=1\r\n"
           "abcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: 1\r\n\r\n");
  } else if (path == "/cutbody") {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  } else if (path == "/cuthead") {
    // The origin stops in the middle of a header line. The row expects only the complete status
    // line to reach the client, followed by an end.
    c.send("HTTP/1.1 200 OK\r\nContent-Le");
  } else if (path == "/echo-chunked") {
    // The raw chunked bytes are reported back as a sized body. For "3\r\nabc\r\n0\r\n\r\n" that is
    // 3+5+5 = 13 bytes, which shows whether the proxy forwarded the encoding unchanged.
    std::string body = c.recv_until("0\r\n\r\n");
    c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
  } else if (path == "/echo") {
    // Adding 16 skips the text "Content-Length: ". stoul then stops at the "\r" that ends the
    // value.
    std::string body = c.recv_exact(std::stoul(head.substr(head.find("Content-Length: ") + 16)));
    c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
  }
}

// expect_framing_rows sends every row through the HTTP proxy on `front_port`
// to the serve_origin origin on `origin_port`.
inline void expect_framing_rows(uint16_t front_port, uint16_t origin_port) {
  // A row with an empty extra field has no headers of its own. Otherwise, extra carries the
  // closing blank line and any body. The chunk size 4000001 in the last row is hex for 67108865,
  // the same length the Content-Length row announces.
  const struct {
    const char* name;
    std::string method;
    const char* path;
    std::string extra;
    std::string answer;
    bool usable;
    std::string late_body = "";  // sent only after the interim 100 Continue arrived
    bool body_after_head = false;  // the origin sends the body once the client has the head
  } kCases[] = {
      {"100-continue: the interim answer reaches the waiting client", "POST", "/continue",
       "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true,
       "hello"},
      {"a head reaches the client before the origin sends its body", "GET", "/late", "",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate", true, "", true},
      {"so does one whose body runs to the end", "GET", "/late-to-end", "", "HTTP/1.0 200 OK\r\n\r\nlate", false,
       "", true},
      {"HEAD with a length", "HEAD", "/head", "", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true},
      {"204 with a length", "GET", "/204", "", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", true},
      {"304 with a length", "GET", "/304", "", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", true},
      {"chunked beats a length", "GET", "/chunked", "",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n1A;ext=1\r\n"
       "abcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: 1\r\n\r\n",
       true},
      {"HTTP/1.1 without a length runs to the end", "GET", "/nolength11", "", "HTTP/1.1 200 OK\r\n\r\nuntil-eof",
       false},
      {"HTTP/1.0 without a length runs to the end", "GET", "/nolength10", "",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nuntil-eof", false},
      {"upstream ends inside the body", "GET", "/cutbody", "", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
       false},
      {"upstream ends inside the head", "GET", "/cuthead", "", "HTTP/1.1 200 OK\r\n", false},
      {"chunked request body forwarded verbatim", "POST", "/echo-chunked",
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true},
      {"body over the limit", "POST", "/echo", "Content-Length: 67108865\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
      {"a length past 64 bits", "POST", "/echo", "Content-Length: 99999999999999999999999\r\n\r\nxxxxxxxxxx",
       "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
      {"chunked body over the limit", "POST", "/echo-chunked", "Transfer-Encoding: chunked\r\n\r\n4000001\r\n",
       "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Conn conn = Conn::connect(front_port);
    std::string req = fmt::format("{} http://127.0.0.1:{}{} HTTP/1.1\r\nHost: x\r\n{}", c.method, origin_port,
                                  c.path, c.extra);
    // A row without extra lines still needs the blank line that ends the head.
    if (c.extra.empty()) req += "\r\n";
    conn.send(req);
    // The 100-continue row sends its body only after the interim answer has arrived, which proves
    // the proxy passed that answer on at once.
    if (!c.late_body.empty()) {
      EXPECT_EQ(read_http_head(conn), "HTTP/1.1 100 Continue\r\n\r\n");
      conn.send(c.late_body);
    }
    if (c.body_after_head) {
      // Adding 4 keeps the blank line with the head. The head is read before the gate opens, which
      // proves the proxy forwarded it without waiting for the body.
      const std::string head = c.answer.substr(0, c.answer.find("\r\n\r\n") + 4);
      EXPECT_EQ(read_http_head(conn), head);
      late_body_gate().release();
      // A usable answer has a known length, so exactly the remaining bytes are read. Otherwise the
      // body runs until the close, so the read goes to the end of the stream.
      const std::string rest = c.usable ? conn.recv_exact(c.answer.size() - head.size()) : conn.recv_to_eof();
      EXPECT_EQ(rest, c.answer.substr(head.size()));
    } else if (c.usable) {
      EXPECT_EQ(conn.recv_exact(c.answer.size()), c.answer);
    } else {
      EXPECT_EQ(conn.recv_to_eof(), c.answer);
    }
    if (c.usable) {
      // The follow-up /ok request proves that the connection still frames a new request correctly
      // after the row's response.
      conn.send(fmt::format("GET http://127.0.0.1:{}/ok HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", origin_port, origin_port));
      EXPECT_EQ(conn.recv_exact(kOk.size()), kOk);
    }
  }
}

// serve_keep_open answers every request of a connection and never closes it
// itself, whatever its answers say: only the proxy can end the connection.
inline void serve_keep_open(Conn& c) {
  // The loop ends only when the client side ends, so every close the client sees must come from
  // the proxy.
  for (;;) {
    const std::string head = read_http_head(c);
    // An empty head means the client side ended before sending another request.
    if (head.empty()) return;
    // The spaces around the path match only an origin-form target. These branches therefore depend
    // on the proxy rewriting the absolute-form target it received.
    if (head.find(" /close ") != std::string::npos) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    } else if (head.find(" /keep ") != std::string::npos) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
    } else if (head.find(" /http10-keep ") != std::string::npos) {
      c.send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
    } else if (head.find(" /http10 ") != std::string::npos) {
      c.send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    } else {
      c.send(kOk);
    }
  }
}

// expect_persistence_rows: after each response the client connection ends
// exactly when the request or the response made it non-persistent; a
// persistent one answers a second request. The origin on `origin_port` runs
// serve_keep_open.
inline void expect_persistence_rows(uint16_t front_port, uint16_t origin_port) {
  const struct {
    const char* name;
    const char* version;
    const char* path;
    const char* extra;
    bool persistent;
  } kCases[] = {
      {"HTTP/1.1", "HTTP/1.1", "/ok", "", true},
      {"Connection: close", "HTTP/1.1", "/ok", "Connection: close\r\n", false},
      {"close among other options", "HTTP/1.1", "/ok", "Connection: TE, Close\r\n", false},
      {"Proxy-Connection: close", "HTTP/1.1", "/ok", "Proxy-Connection: close\r\n", false},
      {"Proxy-Connection: keep-alive", "HTTP/1.1", "/ok", "Proxy-Connection: keep-alive\r\n", true},
      {"HTTP/1.0", "HTTP/1.0", "/keep", "", false},
      {"HTTP/1.0 with Connection: keep-alive", "HTTP/1.0", "/keep", "Connection: Keep-Alive\r\n", true},
      {"HTTP/1.0 with Proxy-Connection: keep-alive", "HTTP/1.0", "/keep", "Proxy-Connection: keep-alive\r\n", true},
      {"HTTP/1.0 keep-alive, answered without it", "HTTP/1.0", "/ok", "Connection: keep-alive\r\n", false},
      {"the origin answers Connection: close", "HTTP/1.1", "/close", "", false},
      {"the origin answers HTTP/1.0", "HTTP/1.1", "/http10", "", false},
      {"the origin answers HTTP/1.0 with keep-alive", "HTTP/1.1", "/http10-keep", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Conn conn = Conn::connect(front_port);
    // The row's extra lines come before the closing blank line. A non-empty extra must end in its
    // own "\r\n".
    conn.send(fmt::format("GET http://127.0.0.1:{}{} {}\r\nHost: 127.0.0.1:{}\r\n{}\r\n", origin_port, c.path,
                          c.version, origin_port, c.extra));
    const std::string head = read_http_head(conn);
    // A failed ASSERT returns from the whole function, so a missing 200 head also skips the
    // remaining rows.
    ASSERT_NE(head.find(" 200 OK\r\n"), std::string::npos) << head;
    EXPECT_EQ(conn.recv_exact(2), "ok");
    if (c.persistent) {
      conn.send(fmt::format("GET http://127.0.0.1:{}/ok HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", origin_port,
                            origin_port));
      EXPECT_EQ(conn.recv_exact(kOk.size()), kOk);
    } else {
      std::string more;
      // The connection must end within two seconds, and any bytes that arrived before the end are
      // collected in `more`. They must be empty, so a non-persistent connection may not carry
      // stray bytes before its close.
      EXPECT_TRUE(conn.ends_within(std::chrono::seconds(2), &more));
      EXPECT_EQ(more, "");
    }
  }
}

}  // namespace kavlo::proxy::test
