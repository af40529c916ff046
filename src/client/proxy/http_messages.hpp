#pragma once
// HTTP/1.1 as the proxy reads it: a client's request head, line by line,
// and an upstream's response framing (interim responses, lengths, chunked
// bodies and trailers), copied byte for byte. Over byte streams only: no
// socket, no tunnel.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/proxy/stream_io.hpp"
#include "core/error.hpp"

namespace kavlo::proxy {

// Bounds on what a client or an upstream may send us.
inline constexpr size_t kMaxHttpHead = 64 * 1024;          // a request head; one upstream line
inline constexpr uint64_t kMaxHttpBody = 64ull << 20;      // a request body

// The error of a body past its bound.
inline constexpr const char* kHttpBodyTooLarge = "HTTP body too large";

// RequestHead is one parsed request; the last of a repeated header wins.
struct RequestHead {
  std::string method;
  std::string target;
  std::string host;                  // trimmed value of the last Host line
  std::vector<std::string> headers;  // every header line, line end removed, case kept
  uint64_t content_length = 0;       // last Content-Length; 0 when unreadable
  bool chunked = false;              // Transfer-Encoding names chunked
  std::string proxy_authorization;
  bool keep_alive = true;            // set only by Proxy-Connection
  bool proxy_connection = false;     // a Proxy-Connection line was seen
  std::string version;               // third piece of the request line
  bool connection_close = false;     // a Connection line lists "close"
  bool connection_keep_alive = false;  // a Connection line lists "keep-alive"

  // persistent: the connection may carry another request after this one.
  // Proxy-Connection decides first, as it always has; then "Connection:
  // close" ends the connection, and an HTTP/1.0 request keeps it only when
  // it asked for keep-alive (RFC 9112, section 9.3).
  bool persistent() const {
    if (!keep_alive || connection_close) return false;
    if (version == "HTTP/1.0") return connection_keep_alive || proxy_connection;
    return true;
  }
};

// apply_header records what the proxy itself reads from one header line
// (trailing CR and LF removed). A name with white space before its colon
// matches nothing.
void apply_header(RequestHead& head, std::string_view line);

enum class ReadOutcome { Request, End };

// read_request reads one request line and its headers; End when the client
// closed or sent a blank line where a request line belongs, or closed inside
// the head.
asio::awaitable<Result<ReadOutcome>> read_request(BufferedReader& reader, RequestHead& head);

// relay_http_response copies the upstream's interim responses and its final
// one to `client`. It returns true when the client must be closed after it:
// the body ran to the upstream's end, or the response ends the connection
// ("Connection: close", or no keep-alive in an HTTP/1.0 response or in a
// response to an HTTP/1.0 client). The end of the upstream inside a head or a
// body it announced is an error.
asio::awaitable<Result<bool>> relay_http_response(BufferedReader& upstream, ByteSink& client, bool head_request,
                                                  bool client_http10 = false);

// relay_chunked_body copies a chunked body, chunk-size lines and trailers
// byte for byte. At most `limit` bytes of chunk data pass.
asio::awaitable<Result<void>> relay_chunked_body(BufferedReader& from, ByteSink& to, uint64_t limit = UINT64_MAX);

}  // namespace kavlo::proxy
