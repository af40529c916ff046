// Proxy-mode benchmark, loopback only:
//   our SOCKS5 load client -> kavlo (proxy mode, multiplexing on) -> test server -> local HTTP target
// against the same load straight to the target and through shadowsocks-libev
// (ss-local + ss-server, chacha20-ietf-poly1305; bench/install-bench-deps).
// One 512 MiB download (MB/s) and 2,000 short connections fetching 2 KiB each
// (connections/s); prints both ratios against shadowsocks-libev.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace {

namespace test = kavlo::test;

constexpr uint64_t kBulkBytes = 512ull << 20;
constexpr size_t kSmallBytes = 2048;
constexpr int kShortConnections = 2000;
constexpr int kShortWorkers = 8;

using Clock = std::chrono::steady_clock;

int listen_loopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 512);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

uint16_t free_port() {
  uint16_t p = 0;
  ::close(listen_loopback(&p));
  return p;
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool recv_exact(int fd, void* p, size_t n) {
  return n == 0 || ::recv(fd, p, n, MSG_WAITALL) == static_cast<ssize_t>(n);
}

// The HTTP target: "GET /bulk" answers kBulkBytes, anything else kSmallBytes.
class Target {
 public:
  Target() {
    fd_ = listen_loopback(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] { serve(c); }).detach();
      }
    });
  }
  ~Target() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  static void serve(int c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head.push_back(ch);
    const uint64_t n = head.starts_with("GET /bulk") ? kBulkBytes : kSmallBytes;
    std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n";
    send_all(c, h.data(), h.size());
    std::vector<char> buf(256 * 1024, 'x');
    for (uint64_t left = n; left > 0;) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      if (!send_all(c, buf.data(), k)) break;
      left -= k;
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, &ch, 1, 0) > 0) {
    }
    ::close(c);
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// open_path connects to the target straight (socks = 0) or through a SOCKS5 proxy by name.
int open_path(uint16_t socks, uint16_t target) {
  if (socks == 0) return connect_loopback(target);
  int fd = connect_loopback(socks);
  if (fd < 0) return -1;
  // Greeting and request one after the other, as clients do: not every
  // server takes them in one write.
  std::string req("\x05\x01\x00\x03\x09localhost", 14);
  req.push_back(static_cast<char>(target >> 8));
  req.push_back(static_cast<char>(target & 0xff));
  unsigned char method[2], reply[10];
  if (!send_all(fd, "\x05\x01\x00", 3) || !recv_exact(fd, method, 2) || method[1] != 0 ||
      !send_all(fd, req.data(), req.size()) || !recv_exact(fd, reply, 10) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// fetch asks for `path` and reads the whole response; returns the body size or -1.
int64_t fetch(uint16_t socks, uint16_t target, const char* path) {
  int fd = open_path(socks, target);
  if (fd < 0) return -1;
  std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  send_all(fd, req.data(), req.size());
  std::vector<char> buf(256 * 1024);
  std::string head;
  int64_t body = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (head.size() < 4 || head.find("\r\n\r\n") == std::string::npos) {
      head.append(buf.data(), static_cast<size_t>(n));
      auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) body += static_cast<int64_t>(head.size() - end - 4);
    } else {
      body += n;
    }
  }
  ::close(fd);
  return body;
}

struct Figures {
  double bulk_mbps = 0;
  double conns_per_s = 0;
};

std::optional<Figures> measure(const char* name, uint16_t socks, uint16_t target) {
  Figures f;
  auto t0 = Clock::now();
  int64_t got = fetch(socks, target, "/bulk");
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (got != static_cast<int64_t>(kBulkBytes)) {
    std::printf("%-22s bulk download failed (%lld bytes)\n", name, static_cast<long long>(got));
    return std::nullopt;
  }
  f.bulk_mbps = static_cast<double>(kBulkBytes) / 1e6 / secs;

  std::atomic<int> next{0}, failed{0};
  t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kShortWorkers; ++w) {
    workers.emplace_back([&] {
      while (next.fetch_add(1) < kShortConnections)
        if (fetch(socks, target, "/small") != static_cast<int64_t>(kSmallBytes)) ++failed;
    });
  }
  for (auto& w : workers) w.join();
  secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed > 0) {
    std::printf("%-22s %d of %d short connections failed\n", name, failed.load(), kShortConnections);
    return std::nullopt;
  }
  f.conns_per_s = kShortConnections / secs;
  std::printf("%-22s bulk %9.1f MB/s   short %9.1f connections/s\n", name, f.bulk_mbps, f.conns_per_s);
  return f;
}

// logged: how a helper program starts here, with its output in `log`; it gets
// SIGTERM when the benchmark is done with it.
test::ChildOptions logged(const std::filesystem::path& log, const std::map<std::string, std::string>& env = {}) {
  return {.env = test::environment_with(env),
          .out = test::Stream::file(log),
          .err = test::Stream::same_as_out(),
          .stop_signal = SIGTERM};
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool wait_for(const std::filesystem::path& log, const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    if (slurp(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("gave up waiting for \"%s\" in %s:\n%s\n", text.c_str(), log.c_str(), slurp(log).c_str());
  return false;
}

bool wait_listening(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool have(const char* program) { return !test::find_program(program).empty(); }

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  auto dir = std::filesystem::temp_directory_path() / ("kavlo-proxy-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Target target;
  std::printf("proxy benchmark: %llu MiB download, %d connections x %zu bytes (%d at a time)\n",
              static_cast<unsigned long long>(kBulkBytes >> 20), kShortConnections, kSmallBytes, kShortWorkers);

  auto direct = measure("direct", 0, target.port());

  std::optional<Figures> ours;
  {
    test::Child server({KAVLO_TEST_SERVER_BIN, "--state-dir", (dir / "server").string(), "--port", "0"},
                       logged(dir / "server.log"));
    if (wait_for(dir / "server.log", "bundle ")) {
      std::string log = slurp(dir / "server.log");
      auto at = log.find("listening on 127.0.0.1:");
      std::string port = log.substr(at + 23, log.find('\n', at) - at - 23);
      if (test::run({KAVLO_BIN, "keygen", "-o", (dir / "identity.key").string()},
                    {.out = test::Stream::file(dir / "keygen.log"), .err = test::Stream::same_as_out()})
              .status != 0)
        std::printf("kavlo keygen failed\n");
      const uint16_t socks = free_port(), dns = free_port();
      std::ofstream(dir / "client.toml")
          << "server_address = \"wss://127.0.0.1:" << port << "/api/v1/ws\"\n"
          << "identity_key_file = \"" << (dir / "identity.key").string() << "\"\n"
          << "prekey_bundle = \"" << (dir / "server" / "bundle.json").string() << "\"\n"
          << "data_dir = \"" << (dir / "data").string() << "\"\n"
          << "[server_identity]\nknown_hosts_file = \"" << (dir / "known_hosts.json").string() << "\"\n"
          << "[socks5]\nlisten_address = \"127.0.0.1:" << socks << "\"\nmultiplex = true\n"
          << "[network]\ndns_servers = [\"127.0.0.1:" << dns << "\"]\n"
          << "[dns_proxy]\nnameservers = [\"127.0.0.1:" << dns << "\"]\n";
      test::Child kavlo({KAVLO_BIN, "-c", (dir / "client.toml").string()},
                        logged(dir / "kavlo.log",
                               {{"SSL_CERT_FILE", (dir / "server" / "cert.pem").string()}, {"NO_COLOR", "1"}}));
      if (wait_for(dir / "kavlo.log", "SOCKS5 proxy listening on")) ours = measure("kavlo (multiplexed)", socks, target.port());
      if (!ours) {
        const std::string log = slurp(dir / "kavlo.log");
        std::printf("kavlo's log ends:\n%s\n", log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
      }
    }
  }

  std::optional<Figures> ss;
  if (have("ss-server") && have("ss-local")) {
    const uint16_t ss_port = free_port(), ss_socks = free_port();
    const std::string pw = "bench-only-password";
    test::Child server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", pw, "-m",
                        "chacha20-ietf-poly1305"},
                       logged(dir / "ss-server.log"));
    test::Child local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-b", "127.0.0.1", "-l",
                       std::to_string(ss_socks), "-k", pw, "-m", "chacha20-ietf-poly1305"},
                      logged(dir / "ss-local.log"));
    if (wait_listening(ss_port) && wait_listening(ss_socks)) ss = measure("shadowsocks-libev", ss_socks, target.port());
  } else {
    std::printf("shadowsocks-libev is not installed: run bench/install-bench-deps\n");
  }

  std::filesystem::remove_all(dir);
  if (ours && ss) {
    const double bulk = ours->bulk_mbps / ss->bulk_mbps, conns = ours->conns_per_s / ss->conns_per_s;
    std::printf("ratio bulk  kavlo/shadowsocks-libev: %.2f (target >= 2.00) %s\n", bulk, bulk >= 2 ? "met" : "MISSED");
    std::printf("ratio short kavlo/shadowsocks-libev: %.2f (target >= 1.00) %s\n", conns, conns >= 1 ? "met" : "MISSED");
  }
  return direct && ours && ss ? 0 : 1;
}
