#pragma once
// What the relay and multiplexed-tunnel tests share: loopback targets behind
// the test server, payloads with digests, and a test server serving sessions.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <openssl/sha.h>

#include "client/config/routing_sections.hpp"
#include "client/session/server_endpoint.hpp"
#include "core/crypto/keys.hpp"
#include "core/crypto/x3dh.hpp"
#include "core/text_file.hpp"
#include "fixture.hpp"

namespace kavlo::tunnel::testing {

using tcp = asio::ip::tcp;

// payload is `n` pseudo-random bytes, the same for the same seed.
inline Bytes payload(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(b.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return b;
}

inline std::string digest(ByteView b) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// TargetServer accepts loopback connections and runs `handler` on each, on threads of its own.
class TargetServer {
 public:
  using Handler = std::function<asio::awaitable<void>(tcp::socket)>;
  explicit TargetServer(Handler handler) : handler_(std::move(handler)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~TargetServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::make_strand(ioc_), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto ex = s.get_executor();
      asio::co_spawn(ex, handler_(std::move(s)), asio::detached);
    }
  }
  Handler handler_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::vector<std::thread> threads_;
};

// echo sends back everything until the client's end, then ends too.
inline asio::awaitable<void> echo(tcp::socket s) {
  Bytes buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// firehose writes until the connection breaks.
inline asio::awaitable<void> firehose(tcp::socket s) {
  Bytes block(64 * 1024, 0x42);
  for (;;) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(block), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

// digest_reply reads exactly `n` bytes, answers with their SHA-256 and closes:
// a reply that needs the whole request but never the client's end.
inline TargetServer::Handler digest_reply(size_t n) {
  return [n](tcp::socket s) -> asio::awaitable<void> {
    Bytes buf(n);
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string d = digest(buf);
    (void)co_await asio::async_write(s, asio::buffer(d), asio::as_tuple(asio::use_awaitable));
  };
}

// SinkLog records what each connection of a sink target received before its end.
struct SinkLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> digests;  // one per ended connection

  // sink reads to the end and records the digest.
  TargetServer::Handler handler() {
    return [this](tcp::socket s) -> asio::awaitable<void> {
      Bytes all, buf(64 * 1024);
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      }
      std::lock_guard g(mu);
      digests.push_back(digest(all));
      cv.notify_all();
    };
  }
  std::vector<std::string> wait_for(size_t count, std::chrono::seconds limit = 10s) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, limit, [&] { return digests.size() >= count; });
    return digests;
  }
};

// SessionServer is a test server that serves relays and multiplexed tunnels,
// with a client identity and settings that trust it.
class SessionServer : public ServerFixture {
 protected:
  void start_sessions(test_server::SessionOptions s = {}, unsigned threads = 0) {
    s.enabled = true;
    if (!s.record) s.record = std::make_shared<test_server::SessionRecord>();
    record_ = s.record;
    test_server::Options o;
    o.sessions = std::move(s);
    o.threads = threads;
    start(std::move(o));
    auto text = read_text_file(server_->bundle_file());
    ASSERT_TRUE(text);
    auto b = crypto::X3DHPublicBundle::from_json(*text);
    ASSERT_TRUE(b) << b.error().report();
    bundle_ = std::make_shared<crypto::X3DHPublicBundle>(*b);
    identity_cfg_.known_hosts_file = (hosts_.path() / "known_hosts.json").string();
  }

  // endpoint is the test server on loopback, at the relay's path.
  session::ServerEndpoint endpoint() const {
    return {"127.0.0.1", server_->port(), "/api/v1/ws", std::nullopt, TlsFingerprint::Chrome, identity_cfg_};
  }

  TempDir hosts_;
  config::ServerIdentityConfig identity_cfg_;
  std::shared_ptr<const crypto::IdentityKeyPair> identity_ =
      std::make_shared<crypto::IdentityKeyPair>(crypto::generate_identity());
  std::shared_ptr<const crypto::X3DHPublicBundle> bundle_;
  std::shared_ptr<test_server::SessionRecord> record_;
};

// missing_in_order returns the first of `want` that does not follow the ones
// before it in `lines` (each a substring of a later line); "" when all do.
inline std::string missing_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  size_t at = 0;
  for (const auto& w : want) {
    while (at < lines.size() && lines[at].find(w) == std::string::npos) ++at;
    if (at == lines.size()) return w;
    ++at;
  }
  return "";
}

// open_sockets counts the sockets the process has open (the test server's
// serving threads set up their own event descriptors as connections reach them).
inline size_t open_sockets() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:");
  }
  return n;
}

// eventually polls `cond` for up to `limit`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace kavlo::tunnel::testing
