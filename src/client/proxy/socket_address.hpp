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

// parse_nameserver_list keeps the texts that are socket addresses (a text
// without ":" gets ":53"), in order; each other one is warned about.
std::vector<asio::ip::udp::endpoint> parse_nameserver_list(const std::vector<std::string>& texts);

}  // namespace kavlo::proxy
