#pragma once
// Socket addresses as the configuration writes them: listen addresses and
// nameservers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace kavlo::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// parse_socket_address reads an IPv4 address and port or a bracketed IPv6
// address and port; no host names.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text);

// How a nameserver list is read where it is used. The DNS proxy's list also
// takes "[v6]" without a port as port 53 and, when no entry of a non-empty
// list is usable, falls back on its defaults; the resolver's list does
// neither, and may end up empty.
struct NameserverRules {
  bool bracketed_without_port = false;
  std::vector<std::string> fallback;  // read by the same rules
};

struct NameserverList {
  std::vector<asio::ip::udp::endpoint> endpoints;
  std::vector<std::string> refused;  // entries that are no socket address, in order
  bool fell_back = false;            // `endpoints` are the fallback's
};

// parse_nameservers keeps the entries that are socket addresses, in order; a
// bare IPv4 address means port 53. It logs nothing: each caller words its
// own warnings.
NameserverList parse_nameservers(const std::vector<std::string>& texts, const NameserverRules& rules);

}  // namespace kavlo::proxy
