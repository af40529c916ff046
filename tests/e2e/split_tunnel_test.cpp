// Split tunnelling through the real binary: curl through the SOCKS5 server,
// raw requests through the HTTP proxy, the rules from list files. The
// resolver asks only a nameserver of the test on loopback, which knows no
// name: only `localhost` and address literals are ever reached.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/kavlo_process.hpp"
#include "client/proxy/http_framing.hpp"
#include "client/routing/fake_nameserver.hpp"
#include "core/endpoint_text.hpp"
#include "e2e_support.hpp"
#include "support/fake_bundle.hpp"

namespace kavlo {
namespace {

using testing::FakeNameserver;
using testing::Outgoing;
using testing::Received;
using namespace std::chrono_literals;

// The nameserver answers every question with NXDOMAIN.
FakeNameserver::Script nxdomain() {
  return [](const Received& q, size_t) { return std::vector<Outgoing>{{testing::answer(q.bytes, 3, {})}}; };
}

class SplitTunnelProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KAVLO_BINARY_DIR")) GTEST_SKIP() << "run through ctest: KAVLO_BINARY_DIR is not set";
    if (!test::have_program("curl")) GTEST_SKIP() << "needs curl";
    auto r = test::run_kavlo({"keygen", "-o", (dir / "identity.key").string()}, dir.path(), {{"HOME", dir.path()}});
    ASSERT_EQ(r.status, 0) << r.err;
    test::write_file(dir / "bundle.json", test::fake_bundle());
    test::write_file(dir / "bypass_domains.txt", "# ours\nLocalHost.\n");
    test::write_file(dir / "tunnel_networks.txt", "127.0.0.2/32\n");
  }

  // start runs kavlo with split tunnelling on and `extra` settings appended.
  void start(const std::string& extra = "") {
    socks_ = test::free_port();
    write_file_config(fmt::format(
        "server_address = \"wss://127.0.0.1:9/api/v1/ws\"\ndata_dir = \"data\"\n"
        "identity_key_file = \"identity.key\"\nprekey_bundle = \"bundle.json\"\n"
        "[socks5]\nlisten_address = \"127.0.0.1:{}\"\n"
        "[network]\ndns_servers = [\"{}\"]\n"
        "[split_tunnel]\nenabled = true\nblock_ads = true\n"
        "bypass_domains_file = \"bypass_domains.txt\"\ntunnel_networks_file = \"tunnel_networks.txt\"\n{}",
        socks_, endpoint_text(resolver_ns.endpoint()),
        extra));
    kavlo.emplace(dir.path(), std::vector<std::string>{"-v"});
    ASSERT_TRUE(kavlo->wait_for("SOCKS5 proxy listening on", 20s)) << kavlo->output();
  }
  void write_file_config(const std::string& text) { test::write_file(dir / "client.toml", text); }

  test::Captured curl(const std::string& url) {
    return test::capture({"curl", "-s", "-m", "5", "--noproxy", "", "--socks5-hostname",
                          fmt::format("127.0.0.1:{}", socks_), url});
  }

  test::TempDir dir;
  FakeNameserver resolver_ns{nxdomain()};
  uint16_t socks_ = 0;
  std::optional<test::Running> kavlo;
};

TEST_F(SplitTunnelProxy, Socks5RoutesByTheLists) {
  test::HttpListener one("127.0.0.1", "direct-1");
  test::HttpListener two("127.0.0.2", "direct-2");
  test::HttpListener three("127.0.0.3", "direct-3");
  start();
  EXPECT_TRUE(kavlo->wait_for("INFO kavlo::socks5: Split tunnel enabled: 8804 bypass networks, 1 bypass domains"))
      << kavlo->output();

  // A name in the bypass file: straight to the listener, found by the system's hosts file.
  auto r = curl(fmt::format("http://localhost:{}/", one.port()));
  EXPECT_EQ(r.out, "direct-1");
  EXPECT_TRUE(kavlo->wait_for(fmt::format("Direct connection established to localhost:{}", one.port())));

  // An ad name: closed after the SOCKS5 reply, never looked up.
  r = curl("http://doubleclick.net/");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(kavlo->wait_for("INFO kavlo::proxy_common: Blocking ad/tracker: doubleclick.net:80"));

  // A literal in the loopback range of the default networks goes direct...
  r = curl(fmt::format("http://127.0.0.3:{}/", three.port()));
  EXPECT_EQ(r.out, "direct-3");
  EXPECT_TRUE(kavlo->wait_for("Host 127.0.0.3 resolved to bypass IPs, bypassing VPN"));

  // ...but the tunnel networks come first: 127.0.0.2 is never reached directly.
  r = curl(fmt::format("http://127.0.0.2:{}/", two.port()));
  EXPECT_NE(r.out, "direct-2");
  EXPECT_TRUE(kavlo->wait_for("DEBUG kavlo::split_tunnel: IP 127.0.0.2 matches tunnel network list"))
      << kavlo->output();
  EXPECT_EQ(two.accepted(), 0);

  // The resolver asked the test's nameserver for the literals only.
  for (const auto& q : resolver_ns.received()) {
    const std::string text(q.bytes.begin() + 12, q.bytes.end());
    EXPECT_TRUE(text.find("doubleclick") == std::string::npos && text.find("localhost") == std::string::npos);
  }
  EXPECT_EQ(kavlo->output().find("Failed to resolve"), std::string::npos);
}

// Start-up builds the resolver (its nameservers from `network.dns_servers`,
// or from the DNS proxy's list only when that one is empty), then the engine,
// then logs the summary, before the listener opens. Nothing is resolved here.
TEST_F(SplitTunnelProxy, StartUpBuildsTheResolverThenTheEngine) {
  const std::string fake = fmt::format("127.0.0.1:{}", resolver_ns.endpoint().port());
  const struct {
    const char* name;
    std::string sections;
    std::vector<std::string> in_order;  // each after the one before
    std::vector<std::string> absent;    // also after a pause for a reload that would tick at once
    bool reloads;                       // the reload task runs: a second load follows at once
  } kCases[] = {
      {"empty list: the DNS proxy's nameservers; loaded once",
       fmt::format("[network]\ndns_servers = []\n[dns_proxy]\nnameservers = [\"{}\"]\n"
                   "[split_tunnel]\nenabled = true\nauto_reload_interval = 0\n",
                   fake),
       {"INFO kavlo::dns_cache: DnsResolver using custom nameservers: [" + fake + "]",
        "INFO kavlo::split_tunnel: Split tunnel rules loaded: 8804 bypass networks, 0 bypass domains (348 built-in CN)",
        "INFO kavlo::socks5: Split tunnel enabled: 8804 bypass networks, 0 bypass domains\n",
        "SOCKS5 proxy listening on"},
       {"Auto-reloading"},
       false},
      {"a given list whose entries all fail stays empty; reloads at once",
       fmt::format("[network]\ndns_servers = [\"dns.example\"]\n[dns_proxy]\nnameservers = [\"{}\"]\n"
                   "[split_tunnel]\nenabled = true\nauto_reload_interval = 1\n"
                   "bypass_domains_file = \"bypass_domains.txt\"\n",
                   fake),
       {"WARN kavlo::socks5: Invalid DNS server address: dns.example, skipping",
        "INFO kavlo::split_tunnel: Split tunnel rules loaded: 8804 bypass networks, 1 bypass domains",
        "INFO kavlo::socks5: Split tunnel enabled: 8804 bypass networks, 1 bypass domains\n",
        "SOCKS5 proxy listening on"},
       {"DnsResolver using custom nameservers"},
       true},
      {"disabled: nothing loaded, no reload task",
       fmt::format("[network]\ndns_servers = [\"{}\", \"[::1]:53\"]\n"
                   "[split_tunnel]\nenabled = false\nauto_reload_interval = 1\n"
                   "bypass_domains_file = \"bypass_domains.txt\"\n",
                   fake),
       {"INFO kavlo::dns_cache: DnsResolver using custom nameservers: [" + fake + ", [::1]:53]",
        "INFO kavlo::socks5: Split tunnel disabled - all traffic will go through VPN", "SOCKS5 proxy listening on"},
       {"kavlo::split_tunnel", "Split tunnel enabled"},
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    socks_ = test::free_port();
    write_file_config(fmt::format("server_address = \"wss://127.0.0.1:9/api/v1/ws\"\ndata_dir = \"data\"\n"
                                  "identity_key_file = \"identity.key\"\nprekey_bundle = \"bundle.json\"\n"
                                  "[socks5]\nlisten_address = \"127.0.0.1:{}\"\n{}",
                                  socks_, c.sections));
    kavlo.emplace(dir.path(), std::vector<std::string>{"-v"});
    ASSERT_TRUE(kavlo->wait_for("SOCKS5 proxy listening on", 20s)) << kavlo->output();
    if (c.reloads) {
      EXPECT_TRUE(kavlo->wait_for("DEBUG kavlo::split_tunnel: Auto-reloading split tunnel configuration...", 5s));
      EXPECT_TRUE(kavlo->wait_for("DEBUG kavlo::split_tunnel: Split tunnel configuration auto-reloaded successfully", 5s));
    } else {
      std::this_thread::sleep_for(300ms);
    }
    const std::string out = kavlo->output();
    size_t at = 0;
    for (const auto& line : c.in_order) {
      const size_t found = out.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
      if (found != std::string::npos) at = found + line.size();
    }
    for (const auto& text : c.absent) EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
  }
  EXPECT_TRUE(resolver_ns.received().empty());
}

// The HTTP proxy's framing rows, through the binary, to a destination the
// engine sends direct (127.0.0.1 lies in the default networks).
TEST_F(SplitTunnelProxy, HttpFramingOnTheDirectPath) {
  proxy::test::Origin origin(proxy::test::serve_origin);
  const uint16_t http = test::free_port();
  start(fmt::format("[http_proxy]\nenabled = true\nlisten_address = \"127.0.0.1:{}\"\n", http));
  ASSERT_TRUE(kavlo->wait_for("HTTP proxy listening on")) << kavlo->output();
  proxy::test::expect_framing_rows(http, origin.port());
  EXPECT_TRUE(kavlo->wait_for(fmt::format("Bypassing VPN for HTTP 127.0.0.1:{}", origin.port())));
  EXPECT_EQ(kavlo->output().find("Failed to create multiplexed tunnel"), std::string::npos);
}

TEST_F(SplitTunnelProxy, TunnelSideGoesThroughTheServer) {
  test::write_file(dir / "tunnel_domains.txt", "localhost\n");
  test::TempDir state;
  auto server_log = state / "server.log";
  test::ServerProcess server(state.path());
  ASSERT_NE(server.port(), 0) << test::read_file(server_log);
  test::HttpListener one("127.0.0.1", "via-server-1");
  test::HttpListener two("127.0.0.2", "via-server-2");
  socks_ = test::free_port();
  write_file_config(fmt::format(
      "server_address = \"wss://127.0.0.1:{}/api/v1/ws\"\ndata_dir = \"data\"\n"
      "identity_key_file = \"identity.key\"\nprekey_bundle = \"{}\"\n"
      "[socks5]\nlisten_address = \"127.0.0.1:{}\"\n"
      "[server_identity]\nknown_hosts_file = \"known_hosts.json\"\n"
      "[network]\ndns_servers = [\"127.0.0.1:{}\"]\n"
      "[split_tunnel]\nenabled = true\ntunnel_domains_file = \"tunnel_domains.txt\"\n"
      "tunnel_networks_file = \"tunnel_networks.txt\"\n",
      server.port(), server.bundle().string(), socks_, resolver_ns.endpoint().port()));
  kavlo.emplace(dir.path(), std::vector<std::string>{"-v"}, 0,
                std::map<std::string, std::string>{{"SSL_CERT_FILE", server.cert().string()}});
  ASSERT_TRUE(kavlo->wait_for("SOCKS5 proxy listening on", 20s)) << kavlo->output();
  auto r = curl(fmt::format("http://localhost:{}/", one.port()));
  EXPECT_EQ(r.out, "via-server-1");
  EXPECT_TRUE(kavlo->wait_for(fmt::format("opened to localhost:{}", one.port()))) << kavlo->output();
  r = curl(fmt::format("http://127.0.0.2:{}/", two.port()));
  EXPECT_EQ(r.out, "via-server-2");
  EXPECT_TRUE(kavlo->wait_for(fmt::format("opened to 127.0.0.2:{}", two.port()))) << kavlo->output();
  EXPECT_EQ(kavlo->output().find("Direct connection established"), std::string::npos);
}

}  // namespace
}  // namespace kavlo
