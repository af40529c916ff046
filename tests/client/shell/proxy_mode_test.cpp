// Proxy mode as a user meets it: the real binary, its start-up errors, its
// listeners and how it copes with running out of descriptors.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/kavlo_process.hpp"
#include "client/shell/proxy_mode.hpp"
#include "core/endpoint_text.hpp"
#include "core/log.hpp"
#include "support/fake_bundle.hpp"
#include "support/sockets.hpp"

namespace kavlo::shell {
namespace {

using test::free_port;
using test::read_file;
using test::Running;
using test::run_kavlo;
using test::TempDir;
using test::write_file;

// Opens a blocking TCP connection to the loopback port and sets a 5-second receive timeout, so a
// reader cannot hang on a silent server. Returns the descriptor, or -1 after closing the socket if
// connect fails.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// socks5_greets: a SOCKS5 greeting on `port` is answered with 05 00.
bool socks5_greets(uint16_t port) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  ::send(fd, "\x05\x01\x00", 3, MSG_NOSIGNAL);
  char buf[2] = {};
  // MSG_WAITALL waits for both reply bytes. It stops early if the peer closes or the 5-second
  // timeout from connect_to runs out.
  ssize_t n = ::recv(fd, buf, 2, MSG_WAITALL);
  ::close(fd);
  // n below 2 covers a closed connection, a timeout and an error alike.
  return n == 2 && buf[0] == 5 && buf[1] == 0;
}

class ProxyMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // This bound UDP socket is the only nameserver the config names. Any DNS query the client
    // sends lands in it, and the descriptor test looks for one.
    dns_fd_ = test::bound_socket(SOCK_DGRAM, &dns_port_);
    // The identity key comes from the binary's own keygen, so it has the format the client reads.
    auto r = run_kavlo({"keygen", "-o", (dir / "identity.key").string()}, dir.path(), {{"HOME", dir.path()}});
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(dir / "bundle.json", test::fake_bundle());
  }
  void TearDown() override { ::close(dns_fd_); }

  // config writes client.toml with `key` and `bundle` (empty: no such key),
  // nameservers only on the test's loopback socket, and `sections`.
  void config(std::string_view sections, std::string_view key = "identity.key",
              std::string_view bundle = "bundle.json") {
    // data_dir is relative to the working directory dir, so a written PID file is
    // dir/data/kavlo.pid.
    std::string top = "server_address = \"wss://127.0.0.1:9/api/v1/ws\"\ndata_dir = \"data\"\n";
    top += fmt::format("identity_key_file = \"{}\"\n", key);
    if (!bundle.empty()) top += fmt::format("prekey_bundle = \"{}\"\n", bundle);
    // sections go last, after [dns_proxy], so keys given before any header in sections join that
    // table.
    write_file(dir / "client.toml", fmt::format("{}[network]\ndns_servers = [\"127.0.0.1:{}\"]\n"
                                                "[dns_proxy]\nnameservers = [\"127.0.0.1:{}\"]\n{}\n",
                                                top, dns_port_, dns_port_, sections));
  }
  // With no arguments the binary starts from client.toml in its working directory.
  test::RunResult run() { return run_kavlo({}, dir.path(), {{"HOME", dir.path()}, {"NO_COLOR", "1"}}); }

  TempDir dir;
  int dns_fd_ = -1;
  uint16_t dns_port_ = 0;
};

TEST_F(ProxyMode, StartupErrors) {
  const uint16_t port = free_port();
  // A free port, so failures in these cases come from the other settings, not from binding.
  const std::string socks = fmt::format("[socks5]\nlisten_address = \"127.0.0.1:{}\"\n", port);
  write_file(dir / "latin1.json", "\xff\xfe");
  // Truncated JSON. The parser's wording is not fixed, so only the report's opening lines are
  // checked.
  write_file(dir / "half.json", "{\"identity_key\":");
  const struct {
    std::string sections;
    std::string key;
    std::string bundle;
    std::string err;  // the whole report
  } kCases[] = {
      {socks, "missing.key", "bundle.json",
       "Error: Failed to load identity key\n\nCaused by:\n    invalid key format: No such file or directory (os error 2)\n"},
      {socks, "identity.key", "", "Error: Prekey bundle file is required for X3DH authentication\n"},
      {socks, "identity.key", "latin1.json", "Error: Failed to read prekey bundle: stream did not contain valid UTF-8\n"},
      {socks, "identity.key", "half.json", ""},  // checked by its first line below
      {"[socks5]\nlisten_address = \"localhost:1080\"\n", "identity.key", "bundle.json",
       "Error: invalid socket address syntax\n"},
      {socks + "[http_proxy]\nenabled = true\nlisten_address = \"nope\"\n", "identity.key", "bundle.json",
       "Error: Invalid HTTP proxy listen address: nope\n\nCaused by:\n    invalid socket address syntax\n"},
      // Keys before any header land in the fixture's [dns_proxy] section.
      {"enabled = true\nlisten_address = \"nope\"\n" + socks, "identity.key", "bundle.json",
       "Error: Invalid DNS proxy listen address: nope\n\nCaused by:\n    invalid socket address syntax\n"},
  };
  // Each case rewrites client.toml and runs the binary anew, and every one must exit with status
  // 1.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bundle + " " + c.sections);
    config(c.sections, c.key, c.bundle);
    auto r = run();
    EXPECT_EQ(r.status, 1);
    if (c.err.empty()) {
      EXPECT_TRUE(r.err.starts_with("Error: Failed to parse prekey bundle\n\nCaused by:\n")) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "kavlo.pid")) << "the PID file is removed again";
  }
}

TEST_F(ProxyMode, SettingsRefusedBeforeAnythingStarts) {
  const uint16_t port = free_port();
  // There is no [socks5] header here, so each case adds its own.
  const std::string socks = fmt::format("listen_address = \"127.0.0.1:{}\"\n", port);
  const struct {
    std::string sections;
    std::string err;
  } kCases[] = {
      {"[socks5]\n" + socks + "auth_enabled = true\nauth_username = \"u\"\n",
       "Error: socks5.auth_enabled needs a non-empty auth_username and auth_password\n"},
      {"[socks5]\n" + socks + "auth_enabled = true\nauth_username = \"\"\nauth_password = \"p\"\n",
       "Error: socks5.auth_enabled needs a non-empty auth_username and auth_password\n"},
      {"[socks5]\n" + socks + "[http_proxy]\nenabled = true\nauth_enabled = true\n",
       "Error: http_proxy.auth_enabled needs a non-empty auth_username and auth_password\n"},
  };
  // Each case fails validation with status 1 before the PID file is written, so "Saved PID" never
  // appears.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sections);
    config(c.sections);
    auto r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("Saved PID"), std::string::npos);
  }
}

// Start-up goes in its fixed order, each step announced before the next.
TEST_F(ProxyMode, StartsInOrder) {
  const uint16_t socks = free_port(), http = free_port();
  config(fmt::format("[socks5]\nlisten_address = \"127.0.0.1:{}\"\n"
                     "[http_proxy]\nenabled = true\nlisten_address = \"127.0.0.1:{}\"\n",
                     socks, http));
  // Runs the binary in the background so its output can be waited on while it keeps listening.
  Running k(dir.path(), {});
  ASSERT_TRUE(k.wait_for(fmt::format("HTTP proxy listening on 127.0.0.1:{}", http))) << k.output();
  ASSERT_TRUE(k.wait_for(fmt::format("SOCKS5 proxy listening on 127.0.0.1:{}", socks))) << k.output();
  // Timestamps are removed so each line can be matched as plain text.
  const std::string out = test::strip_log_timestamps(k.output());
  const std::string in_order[] = {
      " INFO kavlo: Starting KAVLO Client in SOCKS5 mode (Dovel-style)\n",
      " INFO kavlo: Server: wss://127.0.0.1:9/api/v1/ws\n",
      " INFO kavlo: Saved PID to data/kavlo.pid\n",
      " INFO kavlo::stats: ",
      " INFO kavlo::socks5: Split tunnel disabled - all traffic will go through VPN\n",
      fmt::format(" INFO kavlo::socks5: SOCKS5 proxy listening on 127.0.0.1:{}\n", socks),
  };
  // at moves past each match, so each line must appear after the one before it.
  size_t at = 0;
  for (const auto& line : in_order) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = found + line.size();
  }
  // The HTTP proxy is started before the SOCKS5 listener is bound.
  EXPECT_LT(out.find("Split tunnel disabled"), out.find("HTTP proxy listening on"));
}

TEST_F(ProxyMode, OccupiedPorts) {
  uint16_t taken = 0;
  // holder keeps this port bound until the end of the test, so both binds on it fail with
  // EADDRINUSE.
  int holder = test::bound_socket(SOCK_STREAM, &taken);
  {  // SOCKS5 cannot bind: the mode ends and says where
    config(fmt::format("[socks5]\nlisten_address = \"127.0.0.1:{}\"\n", taken));
    auto r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("Error: Failed to bind SOCKS5 proxy to 127.0.0.1:{}\n\nCaused by:\n"
                                 "    Address already in use (os error 98)\n",
                                 taken));
    // A failed SOCKS5 bind ends the run without leaving a PID file.
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "kavlo.pid"));
  }
  {  // HTTP cannot bind: its task reports it and SOCKS5 keeps serving
    const uint16_t socks = free_port();
    config(fmt::format("[socks5]\nlisten_address = \"127.0.0.1:{}\"\n"
                           "[http_proxy]\nenabled = true\nlisten_address = \"127.0.0.1:{}\"\n",
                           socks, taken));
    Running k(dir.path(), {});
    ASSERT_TRUE(k.wait_for(fmt::format("SOCKS5 proxy listening on 127.0.0.1:{}", socks))) << k.output();
    EXPECT_TRUE(k.wait_for(fmt::format(
        "ERROR kavlo: HTTP proxy fatal error: Failed to bind HTTP proxy to 127.0.0.1:{}\n", taken)))
        << k.output();
    // After the HTTP bind failure the SOCKS5 listener still answers a greeting.
    EXPECT_TRUE(socks5_greets(socks));
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "kavlo.pid"));
  }
  ::close(holder);
}

// With 64 descriptors, 100 idle clients exhaust them; accept errors pause
// the loop instead of ending it, and once the clients leave it serves again.
TEST_F(ProxyMode, SurvivesRunningOutOfDescriptors) {
  const uint16_t socks = free_port();
  config(fmt::format("[socks5]\nlisten_address = \"127.0.0.1:{}\"\n", socks));
  // The third argument caps the child's descriptors at 64, as the comment above describes.
  Running k(dir.path(), {}, 64);
  ASSERT_TRUE(k.wait_for("SOCKS5 proxy listening on")) << k.output();
  std::vector<int> idle;
  // A TCP connect can complete before the server accepts it, so connects may succeed after the
  // listener has run out. Only successful descriptors are kept, to be closed later.
  for (int i = 0; i < 100; ++i) {
    int fd = connect_to(socks);
    if (fd >= 0) idle.push_back(fd);
  }
  // The accept failure is logged while the process goes on running.
  EXPECT_TRUE(k.wait_for("Failed to accept connection: Too many open files")) << k.output();
  for (int fd : idle) ::close(fd);
  bool served = false;
  // Up to 50 tries 100 ms apart, about 5 seconds in all, for the paused accept loop to serve
  // again.
  for (int i = 0; i < 50 && !served; ++i) {
    served = socks5_greets(socks);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served) << k.output();
  // Nothing was asked of the test's nameserver.
  char buf[512];
  // MSG_DONTWAIT returns -1 at once when no datagram is queued, so a negative result means no
  // query reached the socket.
  EXPECT_LT(::recv(dns_fd_, buf, sizeof buf, MSG_DONTWAIT), 0);
}

// Reached from the captureless sink lambda below, since that lambda cannot hold the local string
// itself.
std::string* g_lines = nullptr;

// The DNS proxy's nameserver entries: an address and port, or a bare address
// given port 53; a bare IPv6 address is no socket address either way. Only
// parsed here; nothing is sent to them.
TEST(DnsNameservers, EntriesAndTheirWarnings) {
  std::string lines;
  g_lines = &lines;
  // Info level lets WARN lines through to the sink.
  log::configure(log::Level::Info, false);
  log::set_sink([](std::string_view s) { g_lines->append(s); });
  constexpr const char* kDefaultsWarning = "WARN kavlo: All configured DNS nameservers failed to parse. Using defaults.";
  // Builds the exact warning text for one rejected entry.
  auto skipped = [](const char* entry) {
    return fmt::format("WARN kavlo: Failed to parse DNS nameserver '{}': invalid socket address syntax. "
                       "Expected format: ip:port or bare ip",
                       entry);
  };
  const struct {
    std::vector<std::string> entries;
    std::vector<std::string> taken;
    std::vector<const char*> skipped;
    bool defaults;
  } kCases[] = {
      {{"192.0.2.53", "[2001:db8::1]:53", "192.0.2.54:5353"}, {"192.0.2.53:53", "[2001:db8::1]:53", "192.0.2.54:5353"}, {}, false},
      {{"2001:db8::1", "192.0.2.53"}, {"192.0.2.53:53"}, {"2001:db8::1"}, false},
      {{"x", "y"}, {"223.5.5.5:53", "1.1.1.1:53", "8.8.8.8:53"}, {"x", "y"}, true},
      {{}, {}, {}, false},
  };
  // The cases cover each kind of entry. A bare IPv4 address gets port 53, and a bracketed IPv6
  // address with a port is kept. A bare IPv6 address is rejected with a warning. When every entry
  // is rejected, three default nameservers come back with one extra warning. An empty list gives
  // nothing and no warning.
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.entries, " ")));
    lines.clear();
    std::vector<std::string> got;
    for (const auto& ep : parse_dns_nameservers(c.entries)) got.push_back(endpoint_text(ep));
    EXPECT_EQ(got, c.taken);
    size_t warnings = 0;
    // Counts every "WARN" in the captured log, searching again from one past each hit.
    for (size_t at = lines.find("WARN"); at != std::string::npos; at = lines.find("WARN", at + 1)) ++warnings;
    // One warning per rejected entry, plus one when the defaults were used.
    EXPECT_EQ(warnings, c.skipped.size() + (c.defaults ? 1 : 0)) << lines;
    size_t last = 0;
    for (const char* e : c.skipped) {  // in entry order, before the defaults line
      const size_t at = lines.find(skipped(e));
      ASSERT_NE(at, std::string::npos) << lines;
      EXPECT_GE(at, last);
      last = at;
    }
    if (c.defaults) {
      const size_t at = lines.find(kDefaultsWarning);
      ASSERT_NE(at, std::string::npos) << lines;
      // The defaults warning comes after every per-entry warning.
      EXPECT_GT(at, last);
    }
  }
  // Clears the sink before lines, a local, goes out of scope.
  log::set_sink(nullptr);
}

}  // namespace
}  // namespace kavlo::shell
