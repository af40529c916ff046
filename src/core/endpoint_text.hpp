#pragma once
// endpoint_text writes an address and port the one way every log line and
// error shows them: "192.0.2.1:53", "[2001:db8::1]:53", "example.com:443".

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>

namespace kavlo {

// endpoint_text puts an IPv6 literal, bracketed or not, in one pair of
// brackets; any other host is written as given.
std::string endpoint_text(std::string_view host, uint16_t port);
std::string endpoint_text(const boost::asio::ip::address& address, uint16_t port);

template <class Protocol>
std::string endpoint_text(const boost::asio::ip::basic_endpoint<Protocol>& ep) {
  return endpoint_text(ep.address(), ep.port());
}

}  // namespace kavlo
