/*
 * Checks parse_server_url against a table of addresses. The cases expect port 443 when the port is
 * missing, out of range, negative or not purely numeric, and "/" when there is no path. They also
 * expect brackets removed from IPv6 hosts and only ws and wss treated as schemes.
 */
#include "client/config/server_url.hpp"

#include <gtest/gtest.h>

namespace kavlo {
namespace {

TEST(ServerUrl, HostPortAndPathOfEveryForm) {
  const struct {
    const char* address;
    config::ServerUrl url;
  } kCases[] = {
      {"wss://[2001:db8::5]:8443/vpn/ws", {"2001:db8::5", 8443, "/vpn/ws"}},
      {"ws://10.0.0.1", {"10.0.0.1", 443, "/"}},
      {"wss://vpn.example:99999/x", {"vpn.example", 443, "/x"}},
      {"wss://localhost:443/api/v1/ws", {"localhost", 443, "/api/v1/ws"}},
      {"host:+8080/", {"host", 8080, "/"}},
      {"host:-1", {"host", 443, "/"}},
      {"host:", {"host", 443, "/"}},
      {"host:80a", {"host", 443, "/"}},
      {"[::1]", {"::1", 443, "/"}},
      {"[::1]8080/p", {"::1", 443, "/p"}},
      {"[::1", {"[", 443, "/"}},  // no "]": split at the first ":"
      {"https://h/p", {"https", 443, "//h/p"}},  // only ws and wss are schemes here
      {"wss://ws://h", {"ws", 443, "//h"}},
      {"/only/path", {"", 443, "/only/path"}},
      {"", {"", 443, "/"}},
  };
  for (const auto& c : kCases) {
    // Labels any failure with the address of the case that produced it.
    SCOPED_TRACE(c.address);
    auto url = config::parse_server_url(c.address);
    EXPECT_EQ(url.host, c.url.host);
    EXPECT_EQ(url.port, c.url.port);
    EXPECT_EQ(url.path, c.url.path);
  }
}

}  // namespace
}  // namespace kavlo
