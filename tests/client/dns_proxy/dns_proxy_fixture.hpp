#pragma once
// A DNS proxy on a loopback port with the test server's DNS endpoint, a
// scripted nameserver for bypassed names, the real split-tunnel engine, and
// the log captured; `dig` and raw datagrams as clients.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/dns_proxy/dns_proxy.hpp"
#include "client/dns_proxy/dns_tunnel.hpp"
#include "client/kavlo_process.hpp"
#include "client/routing/fake_nameserver.hpp"
#include "core/log.hpp"
#include "e2e/e2e_support.hpp"
#include "test_server.hpp"

namespace kavlo::dns_proxy::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// LogLines collects every log line with the moment it was written.
class LogLines {
 public:
  static LogLines& get() {
    static LogLines l;
    return l;
  }
  static void sink(std::string_view line) {
    auto& l = get();
    std::lock_guard g(l.mu_);
    l.lines_.push_back({std::string(line), Clock::now()});
  }
  // count of lines holding `text`.
  size_t count(std::string_view text) const {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (const auto& [l, at] : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  // first_at: when the first line holding `text` was written, waiting up to `limit`.
  std::optional<Clock::time_point> first_at(std::string_view text, std::chrono::milliseconds limit = 10s) const {
    const auto end = Clock::now() + limit;
    for (;;) {
      {
        std::lock_guard g(mu_);
        for (const auto& [l, at] : lines_)
          if (l.find(text) != std::string::npos) return at;
      }
      if (Clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  // clear forgets the lines of earlier tests in this process.
  void clear() {
    std::lock_guard g(mu_);
    lines_.clear();
  }
  std::string all() const {
    std::lock_guard g(mu_);
    std::string out;
    for (const auto& [l, at] : lines_) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> lines_;
};

inline double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A waited time is never much shorter than the timers say, but a loaded
// machine (or a sanitizer) may make it later: the lower bound is tight, the
// upper one loose.
#define EXPECT_TOOK(actual, expected, early) \
  do {                                       \
    const double took_ = (actual);           \
    EXPECT_GE(took_, (expected) - (early));  \
    EXPECT_LE(took_, (expected) + 2.0);      \
  } while (0)

struct Dig {
  std::string out;
  double took = 0;
  bool has(std::string_view s) const { return out.find(s) != std::string::npos; }
};

// Datagram is a raw UDP client on 127.0.0.1.
class Datagram {
 public:
  Datagram() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 1 << 22;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~Datagram() { ::close(fd_); }
  void send(uint16_t port, ByteView b) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // recv waits up to `limit` for one datagram.
  std::optional<Bytes> recv(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Bytes b(70000);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }

 private:
  int fd_ = -1;
};

// a_query builds a query for `name` with `type` and ID `id`.
inline Bytes a_query(uint16_t id, std::string_view name, uint16_t type = 1) {
  Bytes q = dns::build_dns_a_query(id, name);
  q[q.size() - 4] = static_cast<uint8_t>(type >> 8);
  q[q.size() - 3] = static_cast<uint8_t>(type);
  return q;
}

inline boost::asio::awaitable<void> serve(std::shared_ptr<DnsServer> s) { co_await s->run(); }

class DnsProxyLive : public ::testing::Test {
 private:
  // First, so it goes last: the sockets and tasks below live on it.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;

  void start_threads() {
    if (threads_.empty())
      for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }

 protected:
  void SetUp() override {
    if (!kavlo::test::have_program("dig")) GTEST_SKIP() << "needs dig (bind9-dnsutils)";
    log::configure(log::Level::Debug, false);
    LogLines::get().clear();
    log::set_sink(&LogLines::sink);
  }
  void TearDown() override {
    if (server) server->stop();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    log::set_sink(nullptr);
  }

  // start_server brings the test server up (again on the same port and keys after a stop).
  void start_server() {
    test_server::Options o;
    o.state_dir = state.path();
    o.port = server_port;
    o.dns.enabled = true;
    o.dns.control = control;
    o.present_other_identity = other_identity;
    o.dns.names = {{"tunnel.test", {{"10.1.2.3", "10.1.2.4"}, 300}},
                   {"short.test", {{"10.0.0.5"}, 5}},
                   {"long.test", {{"10.0.0.6"}, 90000}},
                   {"other.test", {{"10.0.0.7"}, 300}}};
    auto s = test_server::TestServer::start(std::move(o));
    ASSERT_TRUE(s) << s.error().report();
    server = std::move(*s);
    server_port = server->port();
    ::setenv("SSL_CERT_FILE", server->cert_file().c_str(), 1);
  }

  // endpoint_at is the test server's address with its DNS endpoint's base path.
  static session::ServerEndpoint endpoint_at(uint16_t port) {
    session::ServerEndpoint e;
    e.host = "127.0.0.1";
    e.port = port;
    e.path = "/api/v1/ws";
    e.tls_fingerprint = transport::TlsFingerprint::Chrome;
    return e;
  }
  // credentials: a fresh identity key and the server's `bundle`.
  static session::Credentials credentials(crypto::X3DHPublicBundle bundle) {
    return {std::make_shared<const crypto::IdentityKeyPair>(crypto::generate_identity()),
            std::make_shared<const crypto::X3DHPublicBundle>(std::move(bundle))};
  }

  // start_proxy runs the proxy; `bypass` names go to `nameservers`.
  void start_proxy(std::vector<boost::asio::ip::udp::endpoint> nameservers = {}, DnsTimings timings = {}) {
    if (!server) start_server();
    start_threads();
    kavlo::test::write_file(state / "bypass.txt", "bypass.test\nspoof.test\nbig.test\nsilent.test\n");
    config::SplitTunnelConfig st;
    st.enabled = true;
    st.block_ads = true;
    st.builtin_bypass_countries = {};
    st.auto_reload_interval = 0;
    st.bypass_domains_file = (state / "bypass.txt").string();
    routing::DnsResolverSettings rs;  // no nameservers: nothing here resolves by itself
    resolver = routing::DnsResolver::create(rs, io_.get_executor());
    auto engine = boost::asio::co_spawn(io_, routing::SplitTunnel::create(st, resolver, io_.get_executor()), boost::asio::use_future).get();
    auto text = kavlo::test::read_file(server->bundle_file());
    auto bundle = crypto::X3DHPublicBundle::from_json(text);
    ASSERT_TRUE(bundle);
    proxy = dns_endpoint_setup(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                               endpoint_at(server_port), credentials(std::move(*bundle)), engine, resolver,
                               std::move(nameservers), timings);
    auto bound = DnsServer::bind(proxy, io_.get_executor());
    ASSERT_TRUE(bound) << bound.error().report();
    dns = *bound;
    port = dns->local_endpoint().port();
    boost::asio::co_spawn(io_, serve(dns), boost::asio::detached);
    ASSERT_TRUE(LogLines::get().first_at("DNS proxy: connected to 127.0.0.1/api/v1/ws/dns")) << LogLines::get().all();
  }

  // loop_proxy is a proxy state with the test server's keys whose connection goes to `to_port`.
  std::shared_ptr<DnsProxy> loop_proxy(uint16_t to_port, DnsTimings timings) {
    if (!server) start_server();
    auto bundle = crypto::X3DHPublicBundle::from_json(kavlo::test::read_file(server->bundle_file()));
    EXPECT_TRUE(bundle);
    return dns_endpoint_setup(boost::asio::ip::udp::endpoint(), endpoint_at(to_port), credentials(std::move(*bundle)),
                              nullptr, routing::DnsResolver::create(routing::DnsResolverSettings{}, io_.get_executor()), {}, timings);
  }

  // run_loop runs the connection loop alone, fed by `requests`; ready when the loop ends.
  std::future<void> run_loop(std::shared_ptr<DnsProxy> p, async::Receiver<DnsTunnelRequest> requests) {
    start_threads();
    return boost::asio::co_spawn(boost::asio::make_strand(io_), dns_reconnect_loop(std::move(p), std::move(requests)),
                                 boost::asio::use_future);
  }

  Dig dig(std::string_view name, std::string_view type = "A", int wait_s = 8) {
    auto c = kavlo::test::capture({"dig", "@127.0.0.1", "-p", std::to_string(port), std::string(name),
                                   std::string(type), "+tries=1", fmt::format("+time={}", wait_s)});
    return {c.out, secs(c.took)};
  }

  kavlo::test::TempDir state;
  std::shared_ptr<test_server::DnsControl> control = std::make_shared<test_server::DnsControl>();
  std::unique_ptr<test_server::TestServer> server;
  uint16_t server_port = 0;
  bool other_identity = false;  // the server's ServerHello carries another identity
  std::shared_ptr<routing::DnsResolver> resolver;
  std::shared_ptr<DnsProxy> proxy;
  std::shared_ptr<DnsServer> dns;
  uint16_t port = 0;

};

}  // namespace kavlo::dns_proxy::test
