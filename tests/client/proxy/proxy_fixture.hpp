#pragma once
// Fixtures for the front-end tests: a runtime, a router double, a front-end
// on a loopback port, blocking clients and scripted loopback origins.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/proxy/proxy_context.hpp"
#include "client/proxy/route.hpp"

namespace kavlo::proxy::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// IoRunner: an io_context served by a few threads, as the client's runtime is.
class IoRunner {
 public:
  explicit IoRunner(int threads = 3);
  ~IoRunner();
  asio::io_context& ctx() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// FixedRouter answers one decision to everything and records the hosts asked.
class FixedRouter final : public Router {
 public:
  explicit FixedRouter(routing::RouteDecision d, bool enabled = true) : decision_(d), enabled_(enabled) {}
  bool enabled() const override { return enabled_; }
  asio::awaitable<routing::RouteDecision> route_for_domain(std::string host) override;
  asio::awaitable<std::optional<std::vector<asio::ip::address>>> resolve_host_cached(std::string host) override;
  routing::RouteDecision route_for_host_and_ips(std::string_view, std::span<const asio::ip::address>) override {
    return decision_;
  }
  std::vector<std::string> hosts() const;
  int resolves() const { return resolves_; }

 private:
  routing::RouteDecision decision_;
  bool enabled_;
  mutable std::mutex mu_;
  std::vector<std::string> hosts_;
  std::atomic<int> resolves_{0};
};

enum class FrontKind { Socks5, Http };

// FrontEnd serves one kind of front-end on 127.0.0.1 with a fixed context.
class FrontEnd {
 public:
  FrontEnd(IoRunner& io, FrontKind kind, ProxyContext ctx, std::optional<ProxyCredentials> creds = std::nullopt);
  ~FrontEnd();
  uint16_t port() const { return port_; }

 private:
  std::shared_ptr<tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
};

// context_with builds a context around a router; its server is a closed
// loopback port and its keys are placeholders.
ProxyContext context_with(std::shared_ptr<Router> router);

// Conn is a blocking client socket; every wait gives up after a few seconds.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  static Conn connect(uint16_t port);
  Conn(Conn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~Conn();
  void send(std::string_view data);
  // recv_exact reads n bytes; fewer when the peer ended first.
  std::string recv_exact(size_t n);
  // recv_until reads up to and including `delim`, or to the end.
  std::string recv_until(std::string_view delim);
  std::string recv_to_eof();
  // at_eof: the peer has closed (nothing more arrives).
  bool at_eof();
  // ends_in_reset reads to the end: true when the peer reset the connection
  // rather than closing it.
  bool ends_in_reset();
  // ends_within reads until the peer ends the connection (a close or a
  // reset), appending what arrives to `got`; false when `limit` passed first.
  bool ends_within(std::chrono::milliseconds limit, std::string* got = nullptr);
  // send_until_stalled sends until the connection takes nothing more for
  // `quiet`, and returns how much it took.
  size_t send_until_stalled(std::chrono::milliseconds quiet);
  void shutdown_write();
  // reset ends the connection with a reset instead of a close, as an
  // application that is killed does.
  void reset();
  // set_receive_buffer keeps what the kernel holds for this end small: a
  // client that reads slowly then holds the proxy's writes back.
  void set_receive_buffer(int bytes);

 private:
  int fd_;
  std::string pending_;
};

// Origin accepts on 127.0.0.1 (or ::1) and runs `serve` for each connection on a thread.
class Origin {
 public:
  explicit Origin(std::function<void(Conn&)> serve, bool ipv6 = false);
  ~Origin();
  uint16_t port() const { return port_; }
  int connections() const { return accepted_; }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::function<void(Conn&)> serve_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// read_http_head reads a request or response head, blank line included.
std::string read_http_head(Conn& c);

}  // namespace kavlo::proxy::test
