// DNS proxy throughput with dnsperf on loopback, side by side in one run:
//   (a) kavlo's DNS proxy answering from its cache,
//   (b) kavlo's DNS proxy with the cache off, every query through its
//       encrypted connection to the test server,
//   (c) dnsmasq answering the same names from its own configuration.
// Prints queries/s, losses, SERVFAILs and the ratios a/c (target >= 1) and
// b/c (target >= 0.2). Needs dnsperf and dnsmasq; everything stays on 127.0.0.1.
//   kavlo_bench_dns [seconds] [outstanding queries]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/child_process.hpp"
#include "test_server.hpp"

namespace fs = std::filesystem;
namespace test = kavlo::test;
using namespace std::chrono_literals;

namespace {

constexpr int kNames = 200;

uint16_t free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// logged: how a program in the background starts here, with its output in `log`.
test::ChildOptions logged(const fs::path& log, const std::map<std::string, std::string>& env = {},
                          const fs::path& cwd = {}) {
  return {.env = test::environment_with(env),
          .cwd = cwd,
          .out = test::Stream::file(log),
          .err = test::Stream::same_as_out()};
}

bool wait_for(const fs::path& log, const std::string& text, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (slurp(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

struct Result {
  double qps = 0;
  long sent = 0, lost = 0, servfail = 0;
};

Result run_dnsperf(uint16_t port, const fs::path& queries, int seconds, int outstanding, const fs::path& dir,
                   const std::string& name) {
  const fs::path log = dir / (name + ".dnsperf");
  {
    test::Child c({"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port), "-d", queries.string(), "-l",
                   std::to_string(seconds), "-q", std::to_string(outstanding), "-t", "5"},
                  logged(log));
    wait_for(log, "Statistics:", std::chrono::seconds(seconds + 30));
    wait_for(log, "Latency StdDev", 10s);
  }
  const std::string out = slurp(log);
  Result r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Queries sent:\s+(\d+))"))) r.sent = std::stol(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Queries lost:\s+(\d+))"))) r.lost = std::stol(m[1]);
  if (std::regex_search(out, m, std::regex(R"(SERVFAIL (\d+))"))) r.servfail = std::stol(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Queries per second:\s+([0-9.]+))"))) r.qps = std::stod(m[1]);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int outstanding = argc > 2 ? std::atoi(argv[2]) : 100;  // below both bounds of the proxy
  const fs::path dir = fs::temp_directory_path() / fmt::format("kavlo-dns-bench-{}", ::getpid());
  fs::create_directories(dir);

  kavlo::test_server::Options o;
  o.state_dir = dir / "server";
  o.dns.enabled = true;
  std::string queries, dnsmasq_records;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = fmt::format("n{}.bench", i);
    const std::string addr = fmt::format("10.0.{}.{}", i / 250, i % 250 + 1);
    o.dns.names[name] = {{addr}, 3600};
    queries += name + " A\n";
    dnsmasq_records += fmt::format("host-record={},{}\n", name, addr);
  }
  auto server = kavlo::test_server::TestServer::start(std::move(o));
  if (!server) {
    std::fprintf(stderr, "test server: %s\n", server.error().report().c_str());
    return 1;
  }
  std::ofstream(dir / "queries.txt") << queries;

  // kavlo, twice: with its cache and without.
  if (test::run({KAVLO_BIN, "keygen", "-o", (dir / "identity.key").string()},
                {.out = test::Stream::null(), .err = test::Stream::null()})
          .status != 0) {
    std::fprintf(stderr, "keygen failed\n");
    return 1;
  }
  const uint16_t silent_ns = free_udp_port();  // nothing listens: nothing is bypassed here anyway
  auto start_kavlo = [&](const std::string& name, bool cache) {
    const fs::path home = dir / name;
    fs::create_directories(home);
    const uint16_t port = free_udp_port();
    std::ofstream(home / "client.toml") << fmt::format(
        "server_address = \"wss://127.0.0.1:{}/api/v1/ws\"\ndata_dir = \"data\"\n"
        "identity_key_file = \"{}\"\nprekey_bundle = \"{}\"\n"
        "[socks5]\nlisten_address = \"127.0.0.1:0\"\n"
        "[network]\ndns_cache_enabled = {}\ndns_servers = [\"127.0.0.1:{}\"]\n"
        "[dns_proxy]\nenabled = true\nlisten_address = \"127.0.0.1:{}\"\nnameservers = [\"127.0.0.1:{}\"]\n",
        (*server)->port(), (dir / "identity.key").string(), (*server)->bundle_file().string(), cache ? "true" : "false",
        silent_ns, port, silent_ns);
    auto child = std::make_unique<test::Child>(
        std::vector<std::string>{KAVLO_BIN},
        logged(home / "kavlo.log", {{"SSL_CERT_FILE", (*server)->cert_file().string()}, {"HOME", home.string()}}, home));
    if (!wait_for(home / "kavlo.log", "DNS proxy: connected to")) std::fprintf(stderr, "%s did not connect\n", name.c_str());
    return std::make_pair(std::move(child), port);
  };
  auto [cached_kavlo, cached_port] = start_kavlo("cached", true);
  auto [tunnel_kavlo, tunnel_port] = start_kavlo("tunnel", false);
  // Warm the cache: one pass over every name.
  run_dnsperf(cached_port, dir / "queries.txt", 1, 10, dir, "warm");

  std::ofstream(dir / "dnsmasq.conf") << dnsmasq_records;
  // dnsmasq binds TCP on its port as well, which a connection of the runs
  // before may hold: it then exits at once, and gets another port. It says it
  // started once its sockets are bound; a blind pause lost every query of a slow start.
  uint16_t dnsmasq_port = 0;
  std::optional<test::Child> dnsmasq;
  for (int attempt = 0; attempt < 5 && !dnsmasq; ++attempt) {
    dnsmasq_port = free_udp_port();
    const fs::path log = dir / fmt::format("dnsmasq-{}.log", attempt);
    dnsmasq.emplace(std::vector<std::string>{"dnsmasq", "--no-daemon", "--conf-file=" + (dir / "dnsmasq.conf").string(),
                                             "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
                                             "--bind-interfaces", fmt::format("--port={}", dnsmasq_port),
                                             "--user=root", "--pid-file=", "--cache-size=10000"},
                    logged(log));
    bool started = false;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      started = slurp(log).find("started, version") != std::string::npos;
      if (started || dnsmasq->wait_for(20ms)) break;  // started, or gave up
    }
    if (!started) dnsmasq.reset();
  }
  if (!dnsmasq) std::fprintf(stderr, "dnsmasq did not start\n");

  const Result a = run_dnsperf(cached_port, dir / "queries.txt", seconds, outstanding, dir, "a");
  const Result b = run_dnsperf(tunnel_port, dir / "queries.txt", seconds, outstanding, dir, "b");
  const Result c = run_dnsperf(dnsmasq_port, dir / "queries.txt", seconds, outstanding, dir, "c");

  auto row = [](const char* name, const Result& r) {
    std::printf("%-38s %10.0f q/s  sent %8ld  lost %6ld  SERVFAIL %6ld\n", name, r.qps, r.sent, r.lost, r.servfail);
  };
  std::printf("dnsperf, %d s each, %d queries outstanding, %d names\n", seconds, outstanding, kNames);
  row("(a) kavlo DNS proxy, from its cache", a);
  row("(b) kavlo DNS proxy, through the tunnel", b);
  row("(c) dnsmasq, from its configuration", c);
  const double ac = c.qps > 0 ? a.qps / c.qps : 0, bc = c.qps > 0 ? b.qps / c.qps : 0;
  std::printf("a/c = %.2f (target >= 1.00)   b/c = %.2f (target >= 0.20)\n", ac, bc);
  const bool ok = ac >= 1.0 && bc >= 0.2 && a.lost + b.lost == 0 && a.servfail + b.servfail == 0 && c.qps > 0;
  std::printf("%s\n", ok ? "targets met" : "TARGETS MISSED");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}
