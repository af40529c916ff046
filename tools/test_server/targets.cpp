// Where the test server may connect: loopback only, whatever the client asks.

#include <boost/asio/ip/address.hpp>

#include "sessions.hpp"

namespace kavlo::test_server {

Result<boost::asio::ip::tcp::endpoint> resolve_target(std::string_view host, uint16_t port,
                                                      const SessionOptions& options) {
  namespace ip = boost::asio::ip;
  std::string name(host);
  // A bracketed IPv6 literal such as "[::1]" is unwrapped to "::1" before parsing.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  boost::system::error_code ec;
  ip::address addr = ip::make_address(name, ec);
  if (ec) {
    auto known = options.names.find(name);
    // ".localhost" is ten characters and the size must exceed ten, so "a.localhost" qualifies but
    // ".localhost" alone does not; the names map is checked first and wins.
    const bool local_name =
        name == "localhost" || (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0);
    if (known != options.names.end()) {
      addr = ip::make_address(known->second, ec);
      if (ec) return make_error("bad address for {}: {}", name, known->second);
    } else if (local_name) {
      addr = ip::make_address_v4("127.0.0.1");
    } else {
      return make_error("unknown target host {}", host);
    }
  }
  if (!addr.is_loopback()) return make_error("target {} is not a loopback address", host);
  return ip::tcp::endpoint(addr, port);
}

}  // namespace kavlo::test_server
