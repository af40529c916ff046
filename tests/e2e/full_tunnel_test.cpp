// Full-tunnel mode end to end: the real `kavlo` and `kavlo-test-server`
// inside a network namespace of the test's own. All traffic stays in there:
// the server listens on the namespace's loopback, and ping reaches the
// server's gateway address through the TUN interface.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/kavlo_process.hpp"

namespace kavlo {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Written into client.toml and looked up with ip link, to see the TUN device appear and go away.
constexpr const char* kInterface = "kvtun0";
// A fixed port rather than an ephemeral one, because the restarted server must listen where
// client.toml already points.
constexpr int kServerPort = 8443;

std::filesystem::path test_server_binary() {
  return std::filesystem::path(std::getenv("KAVLO_BINARY_DIR")) / "tools" / "test_server" / "kavlo-test-server";
}

// run_quiet runs a command to its end and returns its exit status.
int run_quiet(const std::vector<std::string>& argv) {
  // Both output streams are discarded; only the status matters, for example when probing whether
  // ip or ping is installed.
  return test::run(argv, {.out = test::Stream::null(), .err = test::Stream::null()}).status;
}

// Process is a program running in the background with its output in a file.
class Process {
 public:
  // Standard error goes to the same log as standard output, so output() shows both streams in the
  // order they were written.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env, std::filesystem::path log)
      : log_(std::move(log)),
        child_(std::move(argv),
               {.env = std::move(env), .out = test::Stream::file(log_), .err = test::Stream::same_as_out()}) {}
  pid_t pid() const { return child_.pid(); }
  void signal(int sig) const { child_.signal(sig); }

  // wait returns the exit status, or -1 when the process is still running after `limit`.
  int wait(std::chrono::milliseconds limit) { return child_.wait_for(limit).value_or(-1); }

  // Rereads the whole log on each call, so it reflects everything the process has written so far.
  std::string output() const { return test::read_file(log_); }

  // wait_for_output waits until `text` has appeared `count` times.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit, size_t count = 1) const {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string out = output();
      size_t found = 0;
      // Restarts the search one past each match, so overlapping occurrences count too. count lets
      // the second "TUN device ready", after a reconnect, be told apart from the first.
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++found;
      if (found >= count) return true;
      // The output is counted before the deadline is checked, so text that appears by the last
      // poll still counts.
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  std::filesystem::path log_;
  test::Child child_;
};

// in_order reports whether `lines` appear in `out` one after the other.
bool in_order(const std::string& out, const std::vector<std::string>& lines) {
  // Each search starts at the previous match, so a later line must not appear earlier in out than
  // the line before it.
  size_t at = 0;
  for (const auto& l : lines) {
    at = out.find(l, at);
    if (at == std::string::npos) return false;
  }
  return true;
}

class FullTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KAVLO_BINARY_DIR")) GTEST_SKIP() << "run through ctest: KAVLO_BINARY_DIR is not set";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for network namespaces and TUN devices";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
    if (run_quiet({"ip", "-V"}) != 0 || run_quiet({"ping", "-V"}) != 0) GTEST_SKIP() << "needs ip and ping";
    // The namespace name carries the test process's pid, so runs of different test processes get
    // distinct namespaces.
    ns_ = "kavlo-e2e-" + std::to_string(::getpid());
    if (run_quiet({"ip", "netns", "add", ns_}) != 0) {
      // Clearing ns_ keeps TearDown from deleting a namespace this run never created.
      ns_.clear();
      GTEST_SKIP() << "cannot create a network namespace";
    }
    // Loopback starts down in a new namespace, and both the server and the client's settings use
    // 127.0.0.1.
    ASSERT_EQ(run_quiet({"ip", "-n", ns_, "link", "set", "lo", "up"}), 0);

    state_ = dir_ / "server";
    data_ = dir_ / "data";
    std::filesystem::create_directories(state_);
    std::filesystem::create_directories(dir_ / "certs");
    // A fixed PATH, NO_COLOR and a private HOME keep the children's environment apart from the
    // caller's. The certificate settings point at the cert.pem expected in the server's state
    // directory and at an empty certs directory.
    env_ = {{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
            {"NO_COLOR", "1"},
            {"HOME", (dir_ / "home").string()},
            {"SSL_CERT_FILE", (state_ / "cert.pem").string()},
            {"SSL_CERT_DIR", (dir_ / "certs").string()}};

    start_server();
    ASSERT_EQ(test::run_kavlo({"keygen", "--output", (dir_ / "identity.key").string()}, dir_.path(),
                              {{"HOME", (dir_ / "home").string()}})
                  .status,
              0);
    // Nothing in full-tunnel mode resolves names; every nameserver setting
    // still points at the namespace's own loopback.
    test::write_file(dir_ / "client.toml", fmt_config());
  }

  void TearDown() override {
    // The client's log is printed only for a failed test, and before its Process is destroyed.
    if (HasFailure() && kavlo_) std::cerr << "kavlo output:\n" << kavlo_->output();
    // The client goes first, then the server, then the namespace both ran in.
    kavlo_.reset();
    server_.reset();
    if (!ns_.empty()) run_quiet({"ip", "netns", "del", ns_});
  }

  std::string fmt_config() const {
    std::string c;
    c += "server_address = \"wss://127.0.0.1:" + std::to_string(kServerPort) + "/api/v1/ws/tun\"\n";
    c += "identity_key_file = \"" + (dir_ / "identity.key").string() + "\"\n";
    c += "prekey_bundle = \"" + (state_ / "bundle.json").string() + "\"\n";
    c += "data_dir = \"" + data_.string() + "\"\n";
    c += "[tun]\nenabled = true\ninterface_name = \"" + std::string(kInterface) + "\"\nmtu = 1400\n";
    c += "dns_servers = [\"127.0.0.1\"]\n";
    c += "[network]\ndns_servers = [\"127.0.0.1:5353\"]\n";
    c += "[dns_proxy]\nnameservers = [\"127.0.0.1:5353\"]\n";
    c += "[server_identity]\nknown_hosts_file = \"" + (data_ / "known_hosts.json").string() + "\"\n";
    return c;
  }

  std::vector<std::string> in_ns(std::vector<std::string> argv) const {
    // Prefixes argv with ip netns exec, so the command runs inside the test namespace.
    std::vector<std::string> out{"/usr/sbin/ip", "netns", "exec", ns_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  void start_server() {
    // Each start gets its own numbered log, server-1.log and then server-2.log, so the output
    // after a restart stays separate.
    server_.reset();
    server_ = std::make_unique<Process>(in_ns({test_server_binary().string(), "--state-dir", state_.string(), "--host",
                                               "127.0.0.1", "--port", std::to_string(kServerPort)}),
                                        env_, dir_ / ("server-" + std::to_string(++server_runs_) + ".log"));
    // Waits for the listening line, so the client is never started against a port that is not yet
    // bound.
    ASSERT_TRUE(server_->wait_for_output("listening on", 10s)) << server_->output();
  }

  void stop_server() {
    server_->signal(SIGTERM);
    // The server must exit with status 0 within 5 seconds of SIGTERM.
    ASSERT_EQ(server_->wait(5s), 0);
  }

  void start_kavlo() {
    kavlo_ = std::make_unique<Process>(in_ns({test::kavlo_binary().string(), "-c", (dir_ / "client.toml").string()}),
                                       env_, dir_ / "kavlo.log");
  }

  int ping() const {
    // Sends two pings 0.2 s apart, each waiting at most 2 s, to 198.18.0.1. Status 0 means replies
    // came back through the TUN interface.
    return run_quiet(in_ns({"ping", "-n", "-c", "2", "-i", "0.2", "-W", "2", "198.18.0.1"}));
  }

  // ip link show exits with 0 only when the interface exists in the namespace.
  bool interface_exists() const { return run_quiet({"ip", "-n", ns_, "link", "show", kInterface}) == 0; }

  TempDir dir_;
  std::filesystem::path state_, data_;
  std::map<std::string, std::string> env_;
  std::string ns_;
  int server_runs_ = 0;
  // unique_ptr, so the server can be replaced on restart and the client stays empty until
  // start_kavlo.
  std::unique_ptr<Process> server_, kavlo_;
};

TEST_F(FullTunnel, PingsTheGatewaySurvivesAServerRestartAndStopsOnSigterm) {
  start_kavlo();
  ASSERT_TRUE(kavlo_->wait_for_output("TUN device ready", 15s)) << kavlo_->output();
  // The pid file must hold exactly the client's pid, with nothing around it.
  EXPECT_EQ(test::read_file(data_ / "kavlo.pid"), std::to_string(kavlo_->pid()));
  EXPECT_TRUE(interface_exists());
  EXPECT_EQ(ping(), 0) << kavlo_->output();

  // The server goes away and comes back: the client reconnects through its back-off.
  stop_server();
  // The client's first reconnect delay is 2000 ms, with attempts capped at 10, as it prints them.
  ASSERT_TRUE(kavlo_->wait_for_output("Tunnel disconnected, reconnecting in 2000 ms (attempt 1/10)", 10s))
      << kavlo_->output();
  start_server();
  // A count of 2: the second "TUN device ready" shows the tunnel came back after the restart.
  ASSERT_TRUE(kavlo_->wait_for_output("TUN device ready", 20s, 2)) << kavlo_->output();
  EXPECT_EQ(ping(), 0) << kavlo_->output();

  kavlo_->signal(SIGTERM);
  ASSERT_EQ(kavlo_->wait(10s), 0) << kavlo_->output();
  std::string out = kavlo_->output();
  EXPECT_TRUE(in_order(out, {" INFO kavlo: Received SIGTERM, initiating graceful shutdown...",
                             " INFO kavlo: Shutdown signal received during tunnel run",
                             " INFO kavlo: Shutdown signal received, exiting TUN mode",
                             " INFO kavlo: TUN mode shutdown complete"}))
      << out;
  // After a clean exit, the pid file is removed and the TUN interface is gone.
  EXPECT_FALSE(std::filesystem::exists(data_ / "kavlo.pid"));
  EXPECT_FALSE(interface_exists());
}

TEST_F(FullTunnel, SigintEndsTheBackOffWaitAndASecondOneIsIgnored) {
  // With no server running, the client's first connection fails and it enters its back-off.
  stop_server();
  start_kavlo();
  // The retry message of the first connection, which differs from the reconnect message after a
  // disconnect.
  ASSERT_TRUE(kavlo_->wait_for_output("Retrying in 2000 ms (attempt 1/10)", 10s)) << kavlo_->output();
  auto t0 = std::chrono::steady_clock::now();
  kavlo_->signal(SIGINT);
  // The pause lets the second SIGINT arrive while shutdown is under way, instead of both signals
  // landing together.
  std::this_thread::sleep_for(50ms);
  kavlo_->signal(SIGINT);
  ASSERT_EQ(kavlo_->wait(10s), 0) << kavlo_->output();
  // 1500 ms is less than the 2000 ms wait, so the exit must come from the signal ending the wait,
  // not from the wait running out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "the back-off wait was not cut short";
  std::string out = kavlo_->output();
  size_t lines = 0;
  for (size_t at = out.find("Received SIGINT"); at != std::string::npos; at = out.find("Received SIGINT", at + 1))
    ++lines;
  // A single line although two SIGINTs were sent.
  EXPECT_EQ(lines, 1u) << out;
  // Unlike the SIGTERM case, this list has no "during tunnel run" line, since the tunnel never
  // connected.
  EXPECT_TRUE(in_order(out, {" INFO kavlo: Received SIGINT, initiating graceful shutdown...",
                             " INFO kavlo: Shutdown signal received, exiting TUN mode",
                             " INFO kavlo: TUN mode shutdown complete"}))
      << out;
  EXPECT_FALSE(std::filesystem::exists(data_ / "kavlo.pid"));
}

}  // namespace
}  // namespace kavlo
