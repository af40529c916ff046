#pragma once
// Plain (non-CONNECT) HTTP requests: the destination from the target or the
// Host header, the rewritten head, the body streamed through, and the
// response relayed with HTTP/1.1 framing, directly or through a flow.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/proxy/proxy_context.hpp"
#include "client/proxy/http_messages.hpp"
#include "client/proxy/stream_io.hpp"
#include "core/error.hpp"

namespace kavlo::proxy {

// The fixed replies the proxy writes itself.
inline constexpr std::string_view kReply403 =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kReply413 =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// forward_http_request carries one request and its response. It returns the
// close flag: true when the client connection must end after this response
// (a 403 or 413 reply, a body that ran to the upstream's end, an unfinished upload).
asio::awaitable<Result<bool>> forward_http_request(BufferedReader& reader, tcp::socket& client,
                                                   const RequestHead& head, const ProxyContext& ctx);

// forward_via_mux carries one request over a new flow of the shared
// multiplexed tunnel; the flow is closed once the response is complete.
asio::awaitable<Result<bool>> forward_via_mux(BufferedReader& reader, tcp::socket& client, const RequestHead& head,
                                              const std::string& host, uint16_t port, const std::string& wire_head,
                                              const ProxyContext& ctx);

}  // namespace kavlo::proxy
