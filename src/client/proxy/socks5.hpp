#pragma once
// The SOCKS5 handler: one task per accepted connection. It speaks the server
// side of SOCKS version 5 (CONNECT only; username and password of RFC 1929
// when the section asks for them), answers success, then hands the target to
// the target connector.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/proxy/proxy_context.hpp"
#include "client/proxy/socks5_messages.hpp"

namespace kavlo::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// handle_socks5_connection serves one client; every outcome ends in a log line.
// With credentials in `front` the client must authenticate with them.
asio::awaitable<void> handle_socks5_connection(tcp::socket client, std::shared_ptr<const FrontEndShare> front,
                                               tcp::endpoint peer);

}  // namespace kavlo::proxy
