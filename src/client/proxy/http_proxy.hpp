#pragma once
// The HTTP proxy: CONNECT goes to the target connector after a 200, other
// requests are forwarded one after another on a kept-alive connection;
// optional Basic proxy authentication on every request.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/config/proxy_sections.hpp"
#include "client/proxy/proxy_context.hpp"
#include "core/async/workers.hpp"
#include "core/error.hpp"

namespace kavlo::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr std::string_view kReply200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kReply407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"kavlo\"\r\n"
    "Connection: close\r\n\r\n";

class HttpProxy {
 public:
  // HttpProxy takes its listen address, its section of the configuration and
  // what it shares with the SOCKS5 server: the server, the keys, the router
  // and the multiplexed-tunnel slot.
  HttpProxy(tcp::endpoint listen, config::HttpProxyConfig config, ProxyContext shared);

  // run binds and serves, spreading its connections over `workers`; it
  // returns only with the error that ended it.
  asio::awaitable<Error> run(async::Workers workers);
  // bind opens the listener (run calls it when not yet bound).
  Result<void> bind(const asio::any_io_executor& ex);
  // local_endpoint is the bound address (for tests listening on port 0).
  tcp::endpoint local_endpoint() const;

 private:
  config::HttpProxyConfig config_;
  tcp::endpoint listen_addr_;
  std::shared_ptr<const FrontEndShare> front_;
  std::shared_ptr<tcp::acceptor> acceptor_;
};

// run_http_proxy_task runs the proxy and logs "HTTP proxy fatal error: {}" when it ends.
asio::awaitable<void> run_http_proxy_task(std::shared_ptr<HttpProxy> proxy, async::Workers workers);

// handle_http_connection serves one client connection until it ends.
asio::awaitable<void> handle_http_connection(tcp::socket client, std::shared_ptr<const FrontEndShare> front,
                                             tcp::endpoint peer);

// check_proxy_auth accepts "Basic " and the strict base64 of "user:password"
// when both match; compared in constant time.
bool check_proxy_auth(std::string_view value, std::string_view username, std::string_view password);

}  // namespace kavlo::proxy
