// Proxy mode through the real binary and the test server over real TLS +
// WebSocket: curl through the SOCKS5 server and the HTTP proxy, with the
// tunnel multiplexed and with a relay per connection. Names are resolved by
// the test server (to loopback); the client's only nameserver is a UDP socket
// of the test that must never be asked.

#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/kavlo_process.hpp"
#include "client/proxy/http_framing.hpp"
#include "client/stats/stats.hpp"
#include "e2e_support.hpp"
#include "proxy_fixture.hpp"
#include "tls_identity.hpp"

namespace kavlo {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using proxy::test::Conn;
using proxy::test::Origin;

constexpr size_t kFileSize = 5 << 20;

std::string sha256_hex(std::string_view data) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), d);
  std::string hex;
  for (uint8_t b : d) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(rng() & 0xff);
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// respond answers one request: "GET /file" with `file`, "POST /upload" with
// the SHA-256 of its body (after a 100 Continue when the client expects one).
// `recv_head`, `recv_n` and `send` speak over plain TCP or TLS.
template <class RecvHead, class RecvN, class Send>
void respond(const std::string& file, RecvHead recv_head, RecvN recv_n, Send send) {
  const std::string head = recv_head();
  std::string reply;
  if (head.starts_with("GET /file ")) {
    reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", file.size()) + file;
  } else if (head.starts_with("POST /upload ")) {
    const std::string l = lower(head);
    const size_t at = l.find("\r\ncontent-length:");
    if (at == std::string::npos) return;
    const size_t length = std::stoul(head.substr(at + 17));
    if (l.find("\r\nexpect: 100-continue") != std::string::npos) send("HTTP/1.1 100 Continue\r\n\r\n");
    const std::string digest = sha256_hex(recv_n(length));
    reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", digest.size(), digest);
  } else {
    reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  send(reply);
}

// TlsOrigin serves `respond` over TLS with the test server's certificate
// (for "localhost" and 127.0.0.1).
class TlsOrigin {
 public:
  TlsOrigin(const std::filesystem::path& tls_dir, std::string file) : file_(std::move(file)) {
    auto ctx = test_server::make_server_ctx(tls_dir, false);
    if (ctx) ctx_ = *ctx;
    fd_ = test::bound_socket(SOCK_STREAM, &port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~TlsOrigin() {
    stop_ = true;
    thread_.join();
    for (auto& w : workers_) w.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  bool ready() const { return ctx_ != nullptr; }

 private:
  void serve(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string pending;
      auto fill = [&] {
        char buf[16384];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
        return true;
      };
      auto recv_head = [&] {
        while (pending.find("\r\n\r\n") == std::string::npos && fill()) {
        }
        const size_t end = std::min(pending.size(), pending.find("\r\n\r\n") + 4);
        std::string head = pending.substr(0, end);
        pending.erase(0, end);
        return head;
      };
      auto recv_n = [&](size_t n) {
        while (pending.size() < n && fill()) {
        }
        return pending.substr(0, n);
      };
      auto send = [&](const std::string& data) {
        for (size_t off = 0; off < data.size();) {
          int n = SSL_write(ssl, data.data() + off, static_cast<int>(std::min<size_t>(data.size() - off, 1 << 20)));
          if (n <= 0) return;
          off += static_cast<size_t>(n);
        }
      };
      respond(file_, recv_head, recv_n, send);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  std::string file_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;  // touched by the accept thread only, joined after it
};

// serve_plain is `respond` over plain TCP.
std::function<void(Conn&)> serve_plain(const std::string& file) {
  return [&file](Conn& c) {
    respond(
        file, [&] { return proxy::test::read_http_head(c); }, [&](size_t n) { return c.recv_exact(n); },
        [&](const std::string& data) { c.send(data); });
  };
}

// ProxyModeE2E: the test server, the origins, and kavlo in proxy mode with
// both front-ends on loopback, its nameservers only the test's silent socket.
class ProxyModeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KAVLO_BINARY_DIR")) GTEST_SKIP() << "run through ctest: KAVLO_BINARY_DIR is not set";
    if (!test::have_program("curl")) GTEST_SKIP() << "needs curl";
    server_.emplace(state_.path());
    ASSERT_NE(server_->port(), 0) << test::read_file(state_ / "server.log");
    auto r = test::run_kavlo({"keygen", "-o", (dir_ / "identity.key").string()}, dir_.path(), {{"HOME", dir_.path()}});
    ASSERT_EQ(r.status, 0) << r.err;
    test::write_file(dir_ / "file.bin", file_);
    dns_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(dns_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(dns_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    dns_port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    if (dns_fd_ >= 0) {
      char buf[512];
      EXPECT_LT(::recv(dns_fd_, buf, sizeof buf, MSG_DONTWAIT), 0) << "the client asked a nameserver";
      ::close(dns_fd_);
    }
  }

  // start runs kavlo with `multiplex` for both front-ends, `env` added to its environment.
  void start(bool multiplex, rlim_t max_files = 0, std::string trusted = "", std::map<std::string, std::string> env = {}) {
    socks_ = test::free_port();
    http_ = test::free_port();
    test::write_file(dir_ / "client.toml",
                     fmt::format("server_address = \"wss://127.0.0.1:{}/api/v1/ws\"\ndata_dir = \"data\"\n"
                                 "identity_key_file = \"identity.key\"\nprekey_bundle = \"{}\"\n"
                                 "[server_identity]\nknown_hosts_file = \"known_hosts.json\"\n"
                                 "[socks5]\nlisten_address = \"127.0.0.1:{}\"\nmultiplex = {}\n"
                                 "[http_proxy]\nenabled = true\nlisten_address = \"127.0.0.1:{}\"\nmultiplex = {}\n"
                                 "[network]\ndns_servers = [\"127.0.0.1:{}\"]\n"
                                 "[dns_proxy]\nnameservers = [\"127.0.0.1:{}\"]\n",
                                 server_->port(), server_->bundle().string(), socks_, multiplex, http_, multiplex,
                                 dns_port_, dns_port_));
    kavlo_.reset();
    std::filesystem::remove(dir_ / "kavlo.log");  // not to find the last run's lines
    env["SSL_CERT_FILE"] = trusted.empty() ? server_->cert().string() : trusted;
    kavlo_.emplace(dir_.path(), std::vector<std::string>{"-v"}, max_files, std::move(env));
    ASSERT_TRUE(kavlo_->wait_for(fmt::format("SOCKS5 proxy listening on 127.0.0.1:{}", socks_), 20s))
        << kavlo_->output();
    ASSERT_TRUE(kavlo_->wait_for(fmt::format("HTTP proxy listening on 127.0.0.1:{}", http_), 20s)) << kavlo_->output();
  }

  // curl runs curl with `args` after the common ones; its output is what it fetched.
  test::Captured curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-sS", "--fail", "-m", "30", "--noproxy", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::capture(argv);
  }
  std::string socks_proxy() const { return fmt::format("socks5h://127.0.0.1:{}", socks_); }
  std::string http_proxy() const { return fmt::format("http://127.0.0.1:{}", http_); }

  // fetch_checks fetches and uploads the file every way there is and
  // compares checksums.
  void fetch_checks() {
    Origin plain(serve_plain(file_));
    TlsOrigin tls(server_->cert().parent_path(), file_);
    const std::string cert = server_->cert().string();
    ASSERT_TRUE(tls.ready());
    const std::string want = sha256_hex(file_);
    const std::string plain_url = fmt::format("http://localhost:{}", plain.port());
    const std::string tls_url = fmt::format("https://localhost:{}", tls.port());
    const std::string upload = "@" + (dir_ / "file.bin").string();
    const struct {
      const char* name;
      std::vector<std::string> args;
      bool upload;  // the origin answers with the digest of what it received
    } kCases[] = {
        {"socks5h GET", {"-x", socks_proxy(), plain_url + "/file"}, false},
        {"socks5h POST", {"-x", socks_proxy(), "--data-binary", upload, plain_url + "/upload"}, true},
        {"HTTP proxy GET", {"-x", http_proxy(), plain_url + "/file"}, false},
        {"HTTP proxy POST", {"-x", http_proxy(), "--data-binary", upload, plain_url + "/upload"}, true},
        {"HTTP proxy CONNECT to TLS", {"-x", http_proxy(), "--cacert", cert, tls_url + "/file"}, false},
        {"socks5h to TLS", {"-x", socks_proxy(), "--cacert", cert, tls_url + "/file"}, false},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      auto r = curl(c.args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(c.upload ? r.out : sha256_hex(r.out), want) << r.out.size() << " bytes";
    }
  }

  int occurrences(std::string_view text) const {
    const std::string out = kavlo_->output();
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  // settled_occurrences waits a little for lines logged after a client ended
  // (a relay logs its end after the last byte went out) to reach `want`.
  int settled_occurrences(std::string_view text, int want) const {
    for (int i = 0; i < 100 && occurrences(text) < want; ++i) std::this_thread::sleep_for(20ms);
    return occurrences(text);
  }

  test::TempDir dir_, state_;
  std::optional<test::ServerProcess> server_;
  const std::string file_ = random_bytes(kFileSize, 1);
  int dns_fd_ = -1;
  uint16_t dns_port_ = 0, socks_ = 0, http_ = 0;
  std::optional<test::Running> kavlo_;
};

TEST_F(ProxyModeE2E, CurlThroughOneMultiplexedTunnel) {
  start(true);
  fetch_checks();
  // Every connection, plain HTTP included, went over the one tunnel.
  EXPECT_EQ(occurrences("Connecting SOCKS5 multiplexed tunnel to"), 1) << kavlo_->output();
  EXPECT_EQ(occurrences(fmt::format("INFO kavlo::proxy_common: Multiplexed tunnel connected to 127.0.0.1:{}"
                                    "/api/v1/ws/mux\n",
                                    server_->port())),
            1);
  EXPECT_EQ(occurrences("Sent target address to server"), 0);
}

TEST_F(ProxyModeE2E, CurlWithARelayPerConnection) {
  start(false);
  fetch_checks();
  // SOCKS5 and CONNECT each had a relay of their own; plain requests still
  // share the multiplexed tunnel, which logs no "connected" line of its own.
  EXPECT_EQ(settled_occurrences("DEBUG kavlo::proxy_common: Legacy tunnel connection closed for 127.0.0.1:", 4), 4)
      << kavlo_->output();
  EXPECT_EQ(occurrences("Connecting SOCKS5 multiplexed tunnel to"), 1);
  EXPECT_EQ(occurrences("Multiplexed tunnel connected to"), 0);
}

// The HTTP/1.1 framing rows, each response carried back through a flow.
TEST_F(ProxyModeE2E, HttpFramingThroughTheTunnel) {
  Origin origin(proxy::test::serve_origin);
  start(true);
  proxy::test::expect_framing_rows(http_, origin.port());
  EXPECT_EQ(occurrences("Bypassing VPN"), 0);
  EXPECT_EQ(occurrences("Connecting SOCKS5 multiplexed tunnel to"), 1);
}

// Whether a connection carries another request, through the tunnel; and
// ApacheBench (HTTP/1.0 requests), with and without keep-alive, completes
// every request against an origin that keeps its connections open, also
// 1,000 short ones eight at a time (each exchange ends while its response's
// task still finishes: kavlo must stay up, under the sanitizers too).
TEST_F(ProxyModeE2E, ConnectionsEndWhereTheRequestsAndResponsesSay) {
  Origin origin(proxy::test::serve_keep_open);
  start(true);
  proxy::test::expect_persistence_rows(http_, origin.port());
  if (!test::have_program("ab")) GTEST_SKIP() << "needs ab (apache2-utils)";
  const struct {
    const char* name;
    bool keep_alive;
    int requests;
    int at_once;
  } kRuns[] = {{"ab", false, 50, 1}, {"ab -k", true, 50, 1}, {"ab -c 8", false, 1000, 8}};
  for (const auto& run : kRuns) {
    SCOPED_TRACE(run.name);
    std::vector<std::string> argv{"ab", "-s", "10", "-n", std::to_string(run.requests), "-c",
                                  std::to_string(run.at_once), "-X", fmt::format("127.0.0.1:{}", http_)};
    if (run.keep_alive) argv.push_back("-k");
    argv.push_back(fmt::format("http://localhost:{}/keep", origin.port()));
    auto r = test::capture(argv);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(fmt::format("Complete requests:      {}\n", run.requests)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Failed requests:        0\n"), std::string::npos) << r.out;
    if (run.keep_alive) {
      EXPECT_NE(r.out.find(fmt::format("Keep-Alive requests:    {}\n", run.requests)), std::string::npos) << r.out;
    }
  }
}

// A client that half-closes after its request still gets the reply the
// destination sends afterwards, then a clean end; bytes sent right behind a
// CONNECT head (read with it) reach the destination first. On a flow and on
// a relay of its own.
TEST_F(ProxyModeE2E, HalfCloseAndBytesBehindTheConnectHead) {
  Origin target([](Conn& c) {
    const std::string got = c.recv_exact(10);
    std::this_thread::sleep_for(200ms);  // well after the client's end of stream
    c.send("reply:" + got);
  });
  const uint16_t p = target.port();
  for (bool multiplex : {true, false}) {
    SCOPED_TRACE(multiplex ? "flow" : "relay");
    start(multiplex);
    {
      SCOPED_TRACE("SOCKS5");
      Conn c = Conn::connect(socks_);
      c.send("\x05\x01\x00\x05\x01\x00\x03\x09localhost"s + char(p >> 8) + char(p & 0xff));
      ASSERT_EQ(c.recv_exact(12).size(), 12u);
      c.send("EARLY+late");
      c.shutdown_write();
      EXPECT_EQ(c.recv_to_eof(), "reply:EARLY+late");
    }
    {
      SCOPED_TRACE("CONNECT");
      Conn c = Conn::connect(http_);
      c.send(fmt::format("CONNECT localhost:{} HTTP/1.1\r\nHost: localhost:{}\r\n\r\nEARLY", p, p));
      EXPECT_EQ(proxy::test::read_http_head(c), "HTTP/1.1 200 Connection Established\r\n\r\n");
      c.send("+late");
      c.shutdown_write();
      EXPECT_EQ(c.recv_to_eof(), "reply:EARLY+late");
    }
  }
}

// A client still sending after the destination has answered and ended gets
// the whole answer and a clean end: what it sends late is read and dropped
// until it closes, so closing never turns into a reset that loses the answer.
TEST_F(ProxyModeE2E, LateBytesAfterTheAnswerLoseNothingOfIt) {
  const std::string answer(2 * 1000 * 1000, 'a');
  Origin target([&answer](Conn& c) {
    c.recv_exact(4);
    c.send(answer);
    c.shutdown_write();
    c.recv_to_eof();  // takes whatever else comes
  });
  const uint16_t p = target.port();
  for (bool multiplex : {true, false}) {
    SCOPED_TRACE(multiplex ? "flow" : "relay");
    start(multiplex);
    Conn c = Conn::connect(socks_);
    c.send("\x05\x01\x00\x05\x01\x00\x03\x09localhost"s + char(p >> 8) + char(p & 0xff));
    ASSERT_EQ(c.recv_exact(12).size(), 12u);
    c.send("ping");
    // The answer is on its way and the destination gone before these leave.
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 6; ++i) {
      c.send(std::string(512, 'x'));
      std::this_thread::sleep_for(50ms);
    }
    const std::string got = c.recv_to_eof();
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer);
  }
}

// Clients that each got an answer, then left (all at once, as a browser
// leaving closes its idle connections), while the destination keeps every
// connection open: within the limit after their end, kavlo holds no more
// descriptors than before, with a flow each and with a relay each.
TEST_F(ProxyModeE2E, ClientsThatLeftAreReleasedWhileTheDestinationStaysOpen) {
  Origin target([](Conn& c) {
    if (c.recv_exact(4) == "ping") c.send("pong");
    c.ends_within(60s);
  });
  Origin closing([](Conn& c) { c.send(c.recv_exact(4)); });
  const uint16_t p = target.port();
  for (bool multiplex : {true, false}) {
    SCOPED_TRACE(multiplex ? "flows" : "relays");
    start(multiplex);
    {  // the tunnel, when there is one, is up before the count
      Conn c = Conn::connect(http_);
      c.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\nping", closing.port()));
      ASSERT_EQ(proxy::test::read_http_head(c), "HTTP/1.1 200 Connection Established\r\n\r\n");
      ASSERT_EQ(c.recv_to_eof(), "ping");
    }
    std::this_thread::sleep_for(500ms);
    const size_t baseline = kavlo_->open_descriptors();
    {
      std::vector<Conn> clients;
      for (int i = 0; i < 20; ++i) {
        Conn s = Conn::connect(socks_);
        s.send("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01"s + char(p >> 8) + char(p & 0xff) + "ping");
        ASSERT_EQ(s.recv_exact(16), "\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00pong"s);
        clients.push_back(std::move(s));
        Conn h = Conn::connect(http_);
        h.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\nping", p));
        ASSERT_EQ(proxy::test::read_http_head(h), "HTTP/1.1 200 Connection Established\r\n\r\n");
        ASSERT_EQ(h.recv_exact(4), "pong");
        clients.push_back(std::move(h));
      }
      EXPECT_GE(kavlo_->open_descriptors(), baseline + 40);
    }
    // Closed; the limit is 10 s without a byte reaching the client.
    const auto left = std::chrono::steady_clock::now();
    while (kavlo_->open_descriptors() > baseline && std::chrono::steady_clock::now() - left < 15s)
      std::this_thread::sleep_for(100ms);
    EXPECT_LE(kavlo_->open_descriptors(), baseline);
    EXPECT_GE(std::chrono::steady_clock::now() - left, 9s) << "released before the limit";
  }
}

// The memory a burst of relays left in kavlo's allocator goes back to the
// system once the burst is over and kavlo has been quiet for a while.
TEST_F(ProxyModeE2E, MemoryABurstLeftGoesBackOnceQuiet) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory their own way";
#else
  Origin target([](Conn& c) {
    if (c.recv_exact(4) == "ping") c.send("pong");
    c.ends_within(60s);
  });
  const uint16_t p = target.port();
  start(false);
  auto relay = [&] {
    Conn s = Conn::connect(socks_);
    s.send("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01"s + char(p >> 8) + char(p & 0xff) + "ping");
    EXPECT_EQ(s.recv_exact(16), "\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00pong"s);
    return s;
  };
  relay();
  std::this_thread::sleep_for(500ms);
  const size_t descriptors = kavlo_->open_descriptors();
  auto rss = [&] { return test::status_field(kavlo_->pid(), "VmRSS:"); };
  const long before = rss();
  long held = 0;
  {
    std::vector<Conn> clients;
    for (int i = 0; i < 400; ++i) clients.push_back(relay());
    held = rss();
  }
  const auto left = std::chrono::steady_clock::now();
  while (kavlo_->open_descriptors() > descriptors && std::chrono::steady_clock::now() - left < 15s)
    std::this_thread::sleep_for(100ms);
  ASSERT_LE(kavlo_->open_descriptors(), descriptors) << "the relays did not end";
  // Back within two thirds of what the burst added, after at most two quiet periods.
  const long enough = before + (held - before) * 2 / 3;
  long now = rss();
  while (now > enough && std::chrono::steady_clock::now() - left < 40s) {
    std::this_thread::sleep_for(250ms);
    now = rss();
  }
  EXPECT_LE(now, enough) << "RSS " << before << " KiB before the burst, " << held << " KiB with it, " << now
                         << " KiB after it";
#endif
}

// Started under a low soft limit, kavlo takes the whole hard limit.
TEST_F(ProxyModeE2E, RaisesItsOpenFileLimitToTheHardLimit) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 256) GTEST_SKIP() << "the hard limit is too low to tell";
  rlimit low = mine;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);  // inherited by kavlo
  start(true);
  ::setrlimit(RLIMIT_NOFILE, &mine);
  const std::string limits = test::read_file(fmt::format("/proc/{}/limits", kavlo_->pid()));
  const std::string hard = mine.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(mine.rlim_max);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(limits, m, std::regex("Max open files +(\\S+) +(\\S+)"))) << limits;
  EXPECT_EQ(m[1], hard);
  EXPECT_EQ(m[2], hard);
}

// A server connection that fails says why at debug level (-v): here the
// server's certificate is not trusted, with a flow and with a relay.
TEST_F(ProxyModeE2E, AFailedServerConnectionSaysWhyWithVerbose) {
  test::write_file(dir_ / "other.pem", "");  // trusts nothing
  for (bool multiplex : {true, false}) {
    SCOPED_TRACE(multiplex ? "flow" : "relay");
    start(multiplex, 0, (dir_ / "other.pem").string());
    Conn c = Conn::connect(socks_);
    c.send("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s);
    EXPECT_TRUE(c.ends_within(20s));
    EXPECT_TRUE(kavlo_->wait_for("DEBUG kavlo::socks5: Caused by: ")) << kavlo_->output();
    const std::string out = kavlo_->output();
    EXPECT_NE(out.find("Caused by: Failed to establish"), std::string::npos) << out;
    EXPECT_NE(out.find("NO_CERTIFICATE_OR_CRL_FOUND"), std::string::npos) << out;
  }
}

// With 64 descriptors, 100 idle clients use them up; the accept loop pauses
// instead of ending, and once they left a real transfer works again.
TEST_F(ProxyModeE2E, ServesAgainAfterRunningOutOfDescriptors) {
  start(true, 64);
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(socks_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      idle.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  EXPECT_TRUE(kavlo_->wait_for("WARN kavlo::socks5: Failed to accept connection: Too many open files"))
      << kavlo_->output();
  // While it lasts, the failure is told once a second, not at every try.
  const auto since = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since);
  EXPECT_LE(occurrences("Failed to accept connection"), seconds.count() + 2) << kavlo_->output();
  for (int fd : idle) ::close(fd);
  Origin plain(serve_plain(file_));
  test::Captured r;
  for (int i = 0; i < 50; ++i) {  // the loop retries after its pause
    r = curl({"-x", socks_proxy(), fmt::format("http://localhost:{}/file", plain.port())});
    if (r.status == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sha256_hex(r.out), sha256_hex(file_));
}


// Statistics: the collection interval is cut to a few hundred milliseconds
// through KAVLO_TEST_STATS_INTERVAL_MS, the variable that exists for tests only.
class StatsE2E : public ProxyModeE2E {
 protected:
  std::filesystem::path history_path() const { return dir_ / "data" / stats::kStatsFileName; }
  // history_when waits up to `limit` for a saved history that `done` accepts;
  // the last one read otherwise (empty when none could be read).
  template <class Done>
  stats::StatsHistory history_when(Done done, std::chrono::milliseconds limit = 20s) const {
    stats::StatsHistory last = stats::StatsHistory::create();
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (std::filesystem::exists(history_path())) {
        auto h = stats::StatsHistory::from_json(test::read_file(history_path()));
        if (h) {
          if (done(*h)) return std::move(*h);
          last = std::move(*h);
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }
  test::RunResult status() const {
    return test::run_kavlo({"status"}, dir_.path(), {{"HOME", dir_.path().string()}, {"NO_COLOR", "1"}});
  }
  static std::string thousands(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
      if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
      out += digits[i];
    }
    return out;
  }
  static std::string megabytes(uint64_t bytes) {
    return fmt::format("{:.2f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
};

// A run's history grows from start-up on, its byte totals count what went
// through the tunnel, and `status` shows them, while the client runs and after.
TEST_F(StatsE2E, StatusShowsTheTrafficMovedThroughTheTunnel) {
  start(true, 0, "", {{"KAVLO_TEST_STATS_INTERVAL_MS", "300"}});
  // The first tick is at start-up, before any traffic.
  const stats::StatsHistory first = history_when([](const stats::StatsHistory& h) { return !h.entries.empty(); });
  ASSERT_FALSE(first.entries.empty()) << kavlo_->output();
  EXPECT_LT(first.entries.front().snapshot.bytes_received_total, kFileSize);

  Origin plain(serve_plain(file_));
  const std::string url = fmt::format("http://localhost:{}", plain.port());
  auto down = curl({"-x", socks_proxy(), url + "/file"});
  ASSERT_EQ(down.status, 0);
  ASSERT_EQ(down.out.size(), kFileSize);
  auto up = curl({"-x", socks_proxy(), "--data-binary", "@" + (dir_ / "file.bin").string(), url + "/upload"});
  ASSERT_EQ(up.status, 0);
  ASSERT_EQ(up.out, sha256_hex(file_));

  // A tick may fall between a message's arrival and its decryption (the
  // flows' last CloseFlow still on its way): wait for one after both.
  const stats::StatsHistory h = history_when([](const stats::StatsHistory& h) {
    const stats::MetricsSnapshot& s = h.entries.back().snapshot;
    return s.bytes_sent_total >= kFileSize && s.bytes_received_total >= kFileSize &&
           s.decrypt_count + 1 >= s.messages_received_total;
  });
  ASSERT_FALSE(h.entries.empty());
  const stats::MetricsSnapshot& s = h.entries.back().snapshot;
  // What went each way, plus the sessions' framing: a few percent at most.
  const uint64_t most = kFileSize + kFileSize / 20 + (64 << 10);
  for (auto [name, total] : {std::pair{"sent", s.bytes_sent_total}, std::pair{"received", s.bytes_received_total}}) {
    SCOPED_TRACE(name);
    EXPECT_GE(total, kFileSize);
    EXPECT_LE(total, most);
  }
  EXPECT_GT(h.entries.size(), first.entries.size());
  EXPECT_GE(s.messages_sent_total, kFileSize / (64 << 10));
  EXPECT_GE(s.messages_received_total, kFileSize / (64 << 10));
  EXPECT_GE(s.encrypt_count, s.messages_sent_total - 1);  // all but the handshake's are sealed
  EXPECT_GE(s.decrypt_count, s.messages_received_total - 1);
  EXPECT_GT(s.avg_decrypt_time_us, 0.0);
  EXPECT_GT(s.decryption_p99_us, 0u);
  EXPECT_EQ(s.connection_health, stats::ConnectionStatus::Connected);
  EXPECT_EQ(s.crypto_errors + s.websocket_errors, 0u);
  bool moving = false;  // some tick saw the bytes flowing
  for (size_t i = 0; i < h.entries.size(); ++i) moving = moving || h.entries[i].snapshot.bytes_received_per_sec > 0;
  EXPECT_TRUE(moving);
  for (size_t i = 1; i < h.entries.size(); ++i) {
    EXPECT_GE(h.entries[i].timestamp_secs, h.entries[i - 1].timestamp_secs);
    EXPECT_GE(h.entries[i].snapshot.bytes_sent_total, h.entries[i - 1].snapshot.bytes_sent_total);
  }

  const auto running = status();
  ASSERT_EQ(running.status, 0) << running.err;
  EXPECT_NE(running.out.find("Status: \x1b[32mRunning"), std::string::npos) << running.out;
  EXPECT_EQ(running.out.find("No historical data available"), std::string::npos) << running.out;
  const std::regex received(R"(Data Received: (\d+\.\d\d) MB)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(running.out, m, received)) << running.out;
  EXPECT_GE(std::stod(m[1]), static_cast<double>(kFileSize) / (1 << 20));

  // Stopped, the file holds still: status shows its newest entry to the digit.
  kavlo_.reset();
  const auto saved = stats::StatsHistory::from_json(test::read_file(history_path()));
  ASSERT_TRUE(saved);
  const stats::MetricsSnapshot& last = saved->entries.back().snapshot;
  const auto stopped = status();
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  for (const std::string& row :
       {fmt::format("Historical Stats ({} entries)", saved->entries.size()), "Data Sent: " + megabytes(last.bytes_sent_total),
        "Data Received: " + megabytes(last.bytes_received_total),
        "Messages Sent: " + thousands(last.messages_sent_total),
        "Messages Received: " + thousands(last.messages_received_total)}) {
    EXPECT_NE(stopped.out.find(row), std::string::npos) << row << "\n" << stopped.out;
  }
}

// SIGKILL inside a save leaves the whole history behind: the old file or the
// new one, never a cut one. The kill follows the first change the save makes
// in the data directory (a file created or written), and a long history
// makes the save last long enough to be caught in the middle.
TEST_F(StatsE2E, HistorySurvivesAKillDuringASave) {
  stats::StatsHistory h = stats::StatsHistory::create();
  h.max_size = 1'000'000;
  for (uint64_t i = 0; i < 3000; ++i) {
    stats::StatsEntry e;
    e.timestamp_secs = 1'700'000'000 + i;
    e.snapshot.timestamp = stats::UtcTime{static_cast<int64_t>(e.timestamp_secs), 0};
    e.snapshot.bytes_sent_total = i << 20;
    h.entries.push_back(e);
  }
  const auto data = history_path().parent_path();
  std::filesystem::create_directories(data);
  test::write_file(history_path(), h.to_json());

  auto leftovers = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(data))
      if (e.path().filename().string().starts_with(std::string(stats::kStatsFileName) + ".tmp-")) ++n;
    return n;
  };
  const std::map<std::string, std::string> env{{"KAVLO_TEST_STATS_INTERVAL_MS", "60000"},
                                               {"SSL_CERT_FILE", server_->cert().string()}};
  start(true, 0, "", env);  // writes the configuration; ticks 60 s apart
  kavlo_.reset();
  size_t held = h.entries.size();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, data.c_str(), IN_CREATE | IN_MODIFY), 0);
    // The save to catch is the first, at start-up.
    kavlo_.emplace(dir_.path(), std::vector<std::string>{"-v"}, 0, env);
    // The first event on the history or its temporary file (the PID file is here too).
    bool saving = false;
    for (const auto end = std::chrono::steady_clock::now() + 20s; !saving && std::chrono::steady_clock::now() < end;) {
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      alignas(inotify_event) char buf[4096];
      const ssize_t n = ::read(watch, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->len > 0 && std::string_view(ev->name).starts_with(stats::kStatsFileName)) saving = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    ::kill(kavlo_->pid(), SIGKILL);
    ASSERT_TRUE(saving) << "no save began";
    ::close(watch);
    kavlo_.reset();
    auto after = stats::StatsHistory::from_json(test::read_file(history_path()));
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_GE(after->entries.size(), held);
    EXPECT_EQ(after->entries.front(), h.entries.front());
    held = after->entries.size();
  }
  // Each kill that came before the rename left its temporary file: at least one did.
  EXPECT_GT(leftovers(), 0u);
}

}  // namespace
}  // namespace kavlo
