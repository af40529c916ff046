#pragma once
// Socks5Server: the SOCKS5 listener. Each connection gets the context the
// run mode built, with this front-end's multiplexing settings.

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/config/proxy_sections.hpp"
#include "client/proxy/proxy_context.hpp"
#include "core/async/workers.hpp"
#include "core/error.hpp"

namespace kavlo::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Socks5Server {
 public:
  // `shared` holds what both front-ends share: the server, the keys, the
  // router and the multiplexed-tunnel slot.
  Socks5Server(tcp::endpoint listen, config::Socks5Config config, ProxyContext shared);

  // run binds the listener and accepts until the listener breaks; connection
  // tasks are spread over `workers`. Returns only with an error.
  asio::awaitable<Error> run(async::Workers workers);

 private:
  tcp::endpoint listen_addr_;
  config::Socks5Config config_;
  std::shared_ptr<const FrontEndShare> front_;
};

}  // namespace kavlo::proxy
