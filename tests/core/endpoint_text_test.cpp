/*
 * Checks that endpoint_text joins a host or address and a port as host:port, putting brackets only
 * around IPv6 literals. It covers plain strings, Boost.Asio UDP and TCP endpoints, and a bare
 * address with a port.
 */
#include "core/endpoint_text.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace kavlo {
namespace {

namespace ip = boost::asio::ip;

// A host that is already bracketed gets no second pair. A string that does not parse as an address
// passes through as it is, so "a:b" gets no brackets in spite of its colon. An empty host yields
// just ":0".
TEST(EndpointText, BracketsIpv6LiteralsOnlyAndOnce) {
  const struct {
    const char* host;
    uint16_t port;
    const char* text;
  } kCases[] = {
      {"192.0.2.1", 53, "192.0.2.1:53"},
      {"example.com", 443, "example.com:443"},
      {"2001:db8::1", 8443, "[2001:db8::1]:8443"},
      {"[2001:db8::1]", 8443, "[2001:db8::1]:8443"},
      {"::ffff:192.0.2.1", 80, "[::ffff:192.0.2.1]:80"},
      {"fe80::1%1", 80, "[fe80::1%1]:80"},
      {"", 0, ":0"},
      // Not an address: left as it is, brackets and colons included.
      {"[example.com]", 80, "[example.com]:80"},
      {"a:b", 80, "a:b:80"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(endpoint_text(c.host, c.port), c.text);
  }
}

TEST(EndpointText, WritesEndpointsOfEitherFamily) {
  EXPECT_EQ(endpoint_text(ip::udp::endpoint(ip::make_address("127.0.0.1"), 5353)), "127.0.0.1:5353");
  EXPECT_EQ(endpoint_text(ip::tcp::endpoint(ip::make_address("::1"), 1080)), "[::1]:1080");
  // Ports 65535 and 0 mark both ends of the uint16_t range, and neither is treated as special.
  EXPECT_EQ(endpoint_text(ip::make_address("2001:db8::5"), 65535), "[2001:db8::5]:65535");
  EXPECT_EQ(endpoint_text(ip::make_address("10.0.0.1"), 0), "10.0.0.1:0");
}

}  // namespace
}  // namespace kavlo
