// Proxy mode with the DNS proxy on, as a new user meets it: the real binary,
// dig against its DNS port, the test server answering tunnelled names.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/kavlo_process.hpp"
#include "client/routing/fake_nameserver.hpp"
#include "e2e_support.hpp"
#include "test_server.hpp"

namespace kavlo {
namespace {

using namespace std::chrono_literals;

TEST(DnsProxyMode, AnswersTunnelledAndBlockedNames) {
  // Skips rather than fails outside ctest, so a plain run of the test binary does not report a
  // failure.
  if (!std::getenv("KAVLO_BINARY_DIR")) GTEST_SKIP() << "run through ctest: KAVLO_BINARY_DIR is not set";
  if (!test::have_program("dig")) GTEST_SKIP() << "needs dig";
  test::TempDir dir;
  test_server::Options o;
  o.state_dir = dir / "server";
  o.dns.enabled = true;
  o.dns.names = {{"tunnel.test", {{"10.1.2.3"}, 300}}};
  auto server = test_server::TestServer::start(std::move(o));
  ASSERT_TRUE(server) << server.error().report();
  testing::FakeNameserver ns;  // silent: nothing here is bypassed

  auto r = test::run_kavlo({"keygen", "-o", (dir / "identity.key").string()}, dir.path(), {{"HOME", dir.path()}});
  ASSERT_EQ(r.status, 0) << r.err;
  const uint16_t socks = test::free_port();
  // The DNS port is taken free for UDP, because dig queries over UDP by default.
  const uint16_t dns = test::free_port(SOCK_DGRAM);
  const std::string ns_text = fmt::format("127.0.0.1:{}", ns.endpoint().port());
  // ns_text appears twice: as the network nameserver, and as the second dns_proxy nameserver after
  // "x". The client must only warn that "x" cannot be parsed, and must keep running.
  test::write_file(dir / "client.toml",
                   fmt::format("server_address = \"wss://127.0.0.1:{}/api/v1/ws\"\ndata_dir = \"data\"\n"
                               "identity_key_file = \"identity.key\"\nprekey_bundle = \"{}\"\n"
                               "[socks5]\nlisten_address = \"127.0.0.1:{}\"\n"
                               "[network]\ndns_servers = [\"{}\"]\n"
                               "[dns_proxy]\nenabled = true\nlisten_address = \"127.0.0.1:{}\"\n"
                               "nameservers = [\"x\", \"{}\"]\n"
                               "[split_tunnel]\nenabled = true\nblock_ads = true\nbuiltin_bypass_countries = []\n",
                               (*server)->port(), (*server)->bundle_file().string(), socks, ns_text, dns, ns_text));
  // SSL_CERT_FILE points the client at the test server's certificate for the wss connection.
  test::Running kavlo(dir.path(), {}, 0, {{"SSL_CERT_FILE", (*server)->cert_file().string()}});
  ASSERT_TRUE(kavlo.wait_for(fmt::format("INFO kavlo::dns_proxy: DNS proxy listening on 127.0.0.1:{}", dns)))
      << kavlo.output();
  EXPECT_TRUE(kavlo.wait_for("WARN kavlo: Failed to parse DNS nameserver 'x': invalid socket address syntax. "
                             "Expected format: ip:port or bare ip"));
  // The queries are sent only after the proxy has connected to the server's DNS endpoint, so the
  // first dig does not race that connection.
  ASSERT_TRUE(kavlo.wait_for("INFO kavlo::dns_proxy: DNS proxy: connected to 127.0.0.1/api/v1/ws/dns"))
      << kavlo.output();

  auto dig = [&](const std::string& name) {
    // One try with an 8-second limit: an unanswered query leaves the expected lines missing from
    // the output instead of hanging the test.
    return test::capture({"dig", "@127.0.0.1", "-p", std::to_string(dns), name, "+tries=1", "+time=8"}).out;
  };
  auto tunnelled = dig("tunnel.test");
  EXPECT_NE(tunnelled.find("tunnel.test.\t\t300\tIN\tA\t10.1.2.3"), std::string::npos) << tunnelled;
  auto blocked = dig("doubleclick.net");
  // doubleclick.net must be refused with NXDOMAIN under block_ads.
  EXPECT_NE(blocked.find("status: NXDOMAIN"), std::string::npos) << blocked;
  // The fake nameserver got no query, so both names were answered without it.
  EXPECT_TRUE(ns.received().empty());
  // The SOCKS5 side runs beside it.
  EXPECT_TRUE(kavlo.wait_for(fmt::format("SOCKS5 proxy listening on 127.0.0.1:{}", socks)));
}

}  // namespace
}  // namespace kavlo
