/*
 * Gives the proxy front-end tests a real runtime and real loopback sockets: a multi-threaded
 * io_context, a router double, a SOCKS5 or HTTP front-end on an ephemeral port, a blocking client
 * and a threaded origin server. A test builds a context around its router with context_with and
 * hands it to a FrontEnd, which accepts on its own strand and spawns one handler coroutine per
 * connection. The test then drives that front-end through Conn, while an Origin answers the
 * connections the proxy makes onward. FrontEnd posts to the runner's context in its destructor, so
 * the IoRunner must be declared first and outlive it.
 */
#include "proxy_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "client/proxy/http_proxy.hpp"
#include "client/proxy/proxy_common.hpp"
#include "client/proxy/socks5.hpp"

namespace kavlo::proxy::test {

// The work guard keeps run() from returning while no work is queued, so every thread stays in the
// loop until the destructor.
IoRunner::IoRunner(int threads) : guard_(ctx_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

IoRunner::~IoRunner() {
  // Dropping the guard alone would let the threads exit only once all work ends; stop makes run()
  // return even with handlers still queued, so the joins do not hang on open connections.
  guard_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
}

// The host is recorded under the mutex because the coroutine may run on any of the runner's
// threads at once; every host gets the same fixed decision.
asio::awaitable<routing::RouteDecision> FixedRouter::route_for_domain(std::string host) {
  {
    std::lock_guard g(mu_);
    hosts_.push_back(host);
  }
  co_return decision_;
}

asio::awaitable<std::optional<std::vector<asio::ip::address>>> FixedRouter::resolve_host_cached(std::string) {
  ++resolves_;
  co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
}

// Returns a copy taken under the lock, so a test can read it while handlers are still appending.
std::vector<std::string> FixedRouter::hosts() const {
  std::lock_guard g(mu_);
  return hosts_;
}

ProxyContext context_with(std::shared_ptr<Router> router) {
  ProxyContext c;
  c.endpoint.host = "127.0.0.1";
  c.endpoint.port = 9;  // nothing listens: a tunnel connect fails at once
  c.endpoint.path = "/api/v1/ws";
  c.credentials.identity_key = std::make_shared<const crypto::IdentityKeyPair>(crypto::generate_identity());
  c.credentials.prekey_bundle = std::make_shared<const crypto::X3DHPublicBundle>();
  c.split_tunnel = std::move(router);
  c.mux_tunnel = std::make_shared<MuxTunnelSlot>();
  return c;
}

FrontEnd::FrontEnd(IoRunner& io, FrontKind kind, ProxyContext ctx, std::optional<ProxyCredentials> creds)
    // On a strand: the close in the destructor must not race the accept loop.
    : acceptor_(std::make_shared<tcp::acceptor>(asio::make_strand(io.ctx()),
                                                tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
  // Binding port 0 lets the kernel pick a free port; the real one is read back here for tests to
  // connect to.
  port_ = acceptor_->local_endpoint().port();
  // The context and credentials are moved into one shared, immutable record that each connection's
  // coroutine holds, so it stays alive as long as any handler does.
  auto front = std::make_shared<const FrontEndShare>(FrontEndShare{std::move(ctx), std::move(creds)});
  auto handler = [kind, front](tcp::socket s, tcp::endpoint peer) {
    auto ex = s.get_executor();
    if (kind == FrontKind::Socks5) {
      asio::co_spawn(ex, handle_socks5_connection(std::move(s), front, peer), asio::detached);
    } else {
      asio::co_spawn(ex, handle_http_connection(std::move(s), front, peer), asio::detached);
    }
  };
  // The coroutine captures the shared acceptor, so the acceptor outlives this object for as long
  // as the loop still runs.
  asio::co_spawn(acceptor_->get_executor(),
                 [acc = acceptor_, ex = io.executor(), handler]() -> asio::awaitable<void> {
                   co_await run_accept_loop(*acc, ex, "test", handler);
                 },
                 asio::detached);
}

FrontEnd::~FrontEnd() {
  // Closed on the acceptor's own executor, so the accept loop sees it closed.
  asio::post(acceptor_->get_executor(), [acc = acceptor_] {
    boost::system::error_code ec;
    acc->close(ec);
  });
}

namespace {

// Five-second send and receive timeouts make a blocked call fail with -1 instead of hanging; the
// read loops below treat that like the end of the stream.
void set_timeouts(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// Throws when nothing accepts; the timeouts are set only after the connect, so the connect itself
// waits as long as the kernel lets it.
Conn Conn::connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  set_timeouts(fd);
  return Conn(fd);
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

void Conn::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; on any error
    // or timeout the rest of the data is dropped silently.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Bytes read past n stay in pending_ for the next read: with n = 12 and 17 bytes arriving at once,
// 12 are returned and 5 stay buffered.
std::string Conn::recv_exact(size_t n) {
  while (pending_.size() < n) {
    char buf[16384];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) break;
    pending_.append(buf, static_cast<size_t>(got));
  }
  std::string out = pending_.substr(0, std::min(n, pending_.size()));
  pending_.erase(0, out.size());
  return out;
}

std::string Conn::recv_until(std::string_view delim) {
  for (;;) {
    auto pos = pending_.find(delim);
    if (pos != std::string::npos) {
      std::string out = pending_.substr(0, pos + delim.size());
      pending_.erase(0, out.size());
      return out;
    }
    char buf[16384];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    // On a close or a timeout, whatever is buffered is returned without the delimiter, so callers
    // cannot tell a partial head from a whole one.
    if (got <= 0) {
      std::string out = std::move(pending_);
      pending_.clear();
      return out;
    }
    pending_.append(buf, static_cast<size_t>(got));
  }
}

// Stops on a close, a reset or the five-second timeout alike, so an empty result can also mean
// that nothing arrived in time.
std::string Conn::recv_to_eof() {
  for (;;) {
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) break;
    pending_.append(buf, static_cast<size_t>(got));
  }
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

bool Conn::at_eof() {
  if (!pending_.empty()) return false;
  char c;
  ssize_t got = ::recv(fd_, &c, 1, 0);
  // A byte read while probing is kept in pending_, so checking for the end never loses data.
  if (got == 1) {
    pending_.push_back(c);
    return false;
  }
  // A timeout leaves errno at EAGAIN, so a peer that is merely silent counts as not ended.
  return got == 0 || errno == ECONNRESET;
}

bool Conn::ends_in_reset() {
  for (;;) {
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got > 0) continue;
    // A plain close returns false, and so does a timeout.
    return got < 0 && errno == ECONNRESET;
  }
}

bool Conn::ends_within(std::chrono::milliseconds limit, std::string* got) {
  // Anything already buffered is handed over first, so `got` receives every byte in order.
  if (got) *got += pending_;
  pending_.clear();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout or interruption loops back to recompute the time left, so the deadline is
    // checked on each pass.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    // MSG_DONTWAIT keeps a spurious wakeup from blocking here for up to the five-second receive
    // timeout.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return true;  // a reset, or the connection otherwise gone
    }
    if (got) got->append(buf, static_cast<size_t>(n));
  }
}

void Conn::reset() {
  // Linger on with a zero timeout makes close send a reset and drop unsent data; fd_ becomes -1 so
  // the destructor does not close it again.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  fd_ = -1;
}

// Non-blocking 64 KiB sends fill the kernel buffers; on EAGAIN it waits up to `quiet` for room,
// and returns the total once a wait times out or a hard error occurs.
size_t Conn::send_until_stalled(std::chrono::milliseconds quiet) {
  const std::string chunk(64 << 10, 'u');
  size_t sent = 0;
  for (;;) {
    ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return sent;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return sent;
  }
}

void Conn::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

void Conn::set_receive_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

// The listener binds loopback port 0 and reads the assigned port back with getsockname.
Origin::Origin(std::function<void(Conn&)> serve, bool ipv6) : serve_(std::move(serve)) {
  listen_fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage st{};
  socklen_t len = sizeof st;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&st);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&st);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&st), len);
  ::listen(listen_fd_, 64);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&st), &len);
  port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&st)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&st)->sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms poll timeout is what lets the thread see stopping_, which is checked only when a
      // poll times out.
      if (::poll(&p, 1, 50) <= 0) {
        if (stopping_) return;
        continue;
      }
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counted before the worker starts, so connections() can be polled to learn that the proxy
      // reached the origin.
      ++accepted_;
      set_timeouts(fd);
      std::lock_guard g(mu_);
      // Each connection gets its own thread; the Conn owns the fd and closes it when serve
      // returns.
      workers_.emplace_back([this, fd] {
        Conn c(fd);
        serve_(c);
      });
    }
  });
}

Origin::~Origin() {
  stopping_ = true;
  // The accept thread is joined first so no worker can be added while the workers are being
  // joined; each worker's blocking calls are bounded by the five-second timeouts.
  thread_.join();
  std::lock_guard g(mu_);
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

std::string read_http_head(Conn& c) { return c.recv_until("\r\n\r\n"); }

}  // namespace kavlo::proxy::test
