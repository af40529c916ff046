// Proxy-mode benchmark, loopback only:
//   our load client -> kavlo (proxy mode) -> test server -> local HTTP target
// against the same load straight to the target and through shadowsocks-libev
// (ss-local + ss-server, chacha20-ietf-poly1305; bench/install-bench-deps).
// kavlo runs twice: SOCKS5 and its HTTP proxy (plain requests, CONNECT) on
// the multiplexed tunnel, then SOCKS5 on relays of their own.
// Every path: one 512 MiB download (MB/s) and 2,000 short connections
// fetching 2 KiB, 8 at a time (connections/s). The multiplexed SOCKS5 path,
// shadowsocks-libev and the direct floor also run them one after another and
// 64 at once. The short connections of kavlo's multiplexed paths and of
// shadowsocks-libev run in rounds that take turns, each figure their mean: on
// a shared machine, runs minutes apart differ more than the paths do.
// Every proxy path: resident memory per held idle connection (3,000 open).
// CPU is the client-side proxy process's (kavlo, ss-local) user + system
// time, per GiB and per connection.
// Every ratio comes last, one a line, with its target: a missed target does
// not fail the run, a path that does not work does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/child_process.hpp"

namespace {

namespace test = kavlo::test;

constexpr uint64_t kBulkBytes = 512ull << 20;
constexpr size_t kSmallBytes = 2048;
constexpr int kShortConnections = 2000;
constexpr int kShortWorkers = 8;
// The short connections also run one after another (latency bound) and 64 at
// once (many flows in flight at the proxy).
constexpr int kSerialWorkers = 1;
constexpr int kBurstWorkers = 64;
constexpr int kHeldConnections = 3000;
constexpr int kRounds = 3;  // of each short-connection pattern, for paths that take turns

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

// The HTTP target: "GET /bulk" answers kBulkBytes, "GET /hold" nothing until
// the client goes away, anything else kSmallBytes.
class Target {
 public:
  // Threads enough for every connection of the widest pattern wait in
  // accept: a thread started per connection cost the machine more than some
  // proxies' own work. A held connection gets a thread of its own.
  Target() {
    fd_ = listen_loopback(&port_);
    for (int i = 0; i < kBurstWorkers + 8; ++i) {
      threads_.emplace_back([this] {
        for (;;) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) return;
          serve(c);
        }
      });
    }
  }
  ~Target() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return port_; }

  // wait_held waits (at most a minute) until `n` connections are held.
  bool wait_held(int n) const {
    for (int i = 0; i < 6000 && held_.load() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return held_.load() == n;
  }

 private:
  void serve(int c) {
    // The target must cost little next to the proxies it measures: the
    // request (it has no body) comes in whole reads, the body from one
    // shared buffer.
    std::string head;
    char in[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t r = ::recv(c, in, sizeof in, 0);
      if (r <= 0) break;
      head.append(in, static_cast<size_t>(r));
    }
    if (head.starts_with("GET /hold")) {
      ++held_;
      std::thread([this, c] {
        char rest[64];
        while (::recv(c, rest, sizeof rest, 0) > 0) {
        }
        --held_;  // the last use of this: the target may be gone once the count is back
        ::close(c);
      }).detach();
      return;
    }
    const uint64_t n = head.starts_with("GET /bulk") ? kBulkBytes : kSmallBytes;
    std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n";
    send_all(c, h.data(), h.size());
    static const std::vector<char> body(256 * 1024, 'x');
    for (uint64_t left = n; left > 0;) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(left, body.size()));
      if (!send_all(c, body.data(), k)) break;
      left -= k;
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, in, sizeof in, 0) > 0) {
    }
    ::close(c);
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<int> held_{0};
};

// Path is how the load client reaches the target: straight, or through a
// proxy that is given the target by name.
struct Path {
  enum class Via { Direct, Socks5, HttpConnect, HttpPlain };
  Via via = Via::Direct;
  uint16_t proxy = 0;
};

int socks5_connect(uint16_t proxy, uint16_t target) {
  int fd = connect_loopback(proxy);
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

int http_connect(uint16_t proxy, uint16_t target) {
  int fd = connect_loopback(proxy);
  if (fd < 0) return -1;
  const std::string host = "localhost:" + std::to_string(target);
  const std::string req = "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  // Nothing follows the proxy's answer before our request goes out, so every
  // byte read here is the answer's.
  std::string answer;
  char buf[512];
  bool sent = send_all(fd, req.data(), req.size());
  while (sent && answer.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  if (!sent || !answer.starts_with("HTTP/1.1 200 ") || answer.find("\r\n\r\n") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// open_path opens a byte stream to the target; a plain HTTP proxy gets the
// target from each request instead.
int open_path(const Path& p, uint16_t target) {
  switch (p.via) {
    case Path::Via::Direct:
      return connect_loopback(target);
    case Path::Via::Socks5:
      return socks5_connect(p.proxy, target);
    case Path::Via::HttpConnect:
      return http_connect(p.proxy, target);
    case Path::Via::HttpPlain:
      return connect_loopback(p.proxy);
  }
  return -1;
}

// request is a GET for `path`, in absolute form for a plain HTTP proxy.
std::string request(const Path& p, uint16_t target, const char* path) {
  if (p.via != Path::Via::HttpPlain) return std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string host = "localhost:" + std::to_string(target);
  return "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// fetch asks for `path` and reads the whole response; returns the body size or -1.
int64_t fetch(const Path& p, uint16_t target, const char* path) {
  int fd = open_path(p, target);
  if (fd < 0) return -1;
  const std::string req = request(p, target, path);
  send_all(fd, req.data(), req.size());
  thread_local std::vector<char> buf(256 * 1024);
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

// cpu_seconds is the user and system time `pid` has used so far, all its
// threads, from /proc/<pid>/stat (fields 14 and 15). Clock ticks are coarse
// (10 ms at 100 Hz): each workload runs long enough for that to be noise.
// No proxy (pid 0), no time.
double cpu_seconds(pid_t pid) {
  if (pid <= 0) return 0;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold spaces: count from its end,
  // where field 3 starts.
  std::istringstream in(stat.substr(stat.rfind(')') + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) in >> skipped;
  unsigned long long utime = 0, stime = 0;
  in >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

using test::status_field;
// rss_kib is the resident memory of `pid`.
long rss_kib(pid_t pid) { return status_field(pid, "VmRSS:"); }

// Load is one workload's figures: its rate (MB/s or connections/s) and the
// proxy process's CPU time for it (ms per GiB or µs per connection).
struct Load {
  double rate = 0;
  double cpu = 0;
};

void print_load(const char* name, const char* workload, const Load& l, pid_t proxy, const char* rate_unit,
                const char* cpu_unit) {
  if (proxy > 0)
    std::printf("%-22s %-10s %9.1f %-14s cpu %7.0f %s\n", name, workload, l.rate, rate_unit, l.cpu, cpu_unit);
  else
    std::printf("%-22s %-10s %9.1f %s\n", name, workload, l.rate, rate_unit);
}

std::optional<Load> bulk(const char* name, const Path& p, uint16_t target, pid_t proxy) {
  const double cpu0 = cpu_seconds(proxy);
  const auto t0 = Clock::now();
  const int64_t got = fetch(p, target, "/bulk");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds(proxy) - cpu0;
  if (got != static_cast<int64_t>(kBulkBytes)) {
    std::printf("%-22s bulk download failed (%lld bytes)\n", name, static_cast<long long>(got));
    return std::nullopt;
  }
  const Load l{static_cast<double>(kBulkBytes) / 1e6 / secs, cpu * 1e3 * static_cast<double>(1ull << 30) / kBulkBytes};
  print_load(name, "bulk", l, proxy, "MB/s", "ms/GiB");
  return l;
}

// shorts makes kShortConnections short connections, `workers` at a time.
std::optional<Load> shorts(const char* name, const Path& p, uint16_t target, pid_t proxy, int workers) {
  std::atomic<int> next{0}, failed{0};
  const double cpu0 = cpu_seconds(proxy);
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < kShortConnections)
        if (fetch(p, target, "/small") != static_cast<int64_t>(kSmallBytes)) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds(proxy) - cpu0;
  const std::string workload = "short x" + std::to_string(workers);
  if (failed > 0) {
    std::printf("%-22s %s: %d of %d connections failed\n", name, workload.c_str(), failed.load(), kShortConnections);
    return std::nullopt;
  }
  const Load l{kShortConnections / secs, cpu * 1e6 / kShortConnections};
  print_load(name, workload.c_str(), l, proxy, "connections/s", "µs/connection");
  return l;
}

// wait_quiet waits (at most 5 s) until the proxy has stopped working: closing
// thousands of connections goes on in it after the target saw them go.
void wait_quiet(pid_t proxy) {
  for (int i = 0; i < 50; ++i) {
    const double before = cpu_seconds(proxy);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (cpu_seconds(proxy) - before < 0.005) return;  // under 5% of a core
  }
}

// held opens kHeldConnections through the proxy, each with its request at
// the target, which keeps them idle, and returns the proxy's resident memory
// per connection: RSS with them open less RSS before. One fetch goes first,
// so what all connections share (a tunnel, the allocator's arenas) counts as
// idle.
std::optional<double> held(const char* name, const Path& p, Target& target, pid_t proxy) {
  const std::string workload = "held x" + std::to_string(kHeldConnections);
  if (fetch(p, target.port(), "/small") != static_cast<int64_t>(kSmallBytes)) {
    std::printf("%-22s %s: the first fetch failed\n", name, workload.c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idle = rss_kib(proxy);
  const long threads = status_field(::getpid(), "Threads:");
  const std::string req = request(p, target.port(), "/hold");
  std::vector<int> fds;
  bool opened = true;
  for (int i = 0; i < kHeldConnections && opened; ++i) {
    const int fd = open_path(p, target.port());
    if (fd >= 0) fds.push_back(fd);
    opened = fd >= 0 && send_all(fd, req.data(), req.size());
  }
  const bool all_held = opened && target.wait_held(kHeldConnections);
  // Let the proxy finish with the requests it has passed on before looking.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long with = rss_kib(proxy);
  for (int fd : fds) ::close(fd);
  // The next workload starts with the proxy idle again.
  const bool released = target.wait_held(0);
  wait_quiet(proxy);
  // And with the target's threads for them gone: a thousand of them still
  // ending took a quarter off the next download's speed.
  for (int i = 0; i < 500 && status_field(::getpid(), "Threads:") > threads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!all_held || !released) {
    std::printf("%-22s %s: %zu opened, %s\n", name, workload.c_str(), fds.size(),
                all_held ? "not all released at the target" : "not all held at the target");
    return std::nullopt;
  }
  const double per = static_cast<double>(with - idle) / kHeldConnections;
  std::printf("%-22s %-10s %9.1f KiB/connection   RSS %.1f MiB idle, %.1f MiB held\n", name, workload.c_str(), per,
              idle / 1024.0, with / 1024.0);
  return per;
}

// Plan is what a path runs beyond bulk and short connections 8 at a time.
struct Plan {
  bool every_pattern = false;  // short connections one after another and 64 at once
  bool held = false;           // memory per held connection; needs a proxy
  bool in_turn = false;        // its short connections run later, in turn with others' (shorts_in_turn)
};

struct Figures {
  Plan plan;
  std::optional<Load> bulk, serial, short8, burst;
  std::optional<double> held_kib;  // resident memory per held connection
  bool complete() const {
    return bulk && short8 && (!plan.every_pattern || (serial && burst)) && (!plan.held || held_kib);
  }
};

// measure runs a path's workloads; `proxy` is the process whose CPU time and
// memory count (0: none). Memory goes first, while the proxy has not yet
// kept what the other workloads leave behind.
Figures measure(const char* name, const Path& p, Target& target, pid_t proxy, Plan plan) {
  Figures f;
  f.plan = plan;
  if (plan.held) f.held_kib = held(name, p, target, proxy);
  f.bulk = bulk(name, p, target.port(), proxy);
  if (plan.in_turn) return f;
  if (plan.every_pattern) f.serial = shorts(name, p, target.port(), proxy, kSerialWorkers);
  f.short8 = shorts(name, p, target.port(), proxy, kShortWorkers);
  if (plan.every_pattern) f.burst = shorts(name, p, target.port(), proxy, kBurstWorkers);
  return f;
}

// Contender is a path whose short connections take turns with others'.
struct Contender {
  const char* name;
  Path path;
  pid_t proxy;
  Figures* figures;
  Plan plan;  // with in_turn
};

// mean folds a workload's rounds into one figure: the mean CPU per connection,
// and the rate over the rounds' whole time (each round makes as many connections).
Load mean(const std::vector<Load>& rounds) {
  double seconds_per_connection = 0, cpu = 0;
  for (const Load& l : rounds) {
    seconds_per_connection += 1 / l.rate;
    cpu += l.cpu;
  }
  const auto n = static_cast<double>(rounds.size());
  return {n / seconds_per_connection, cpu / n};
}

// shorts_in_turn runs each short-connection pattern kRounds times on every
// contender that makes it, the contenders taking turns in each round.
void shorts_in_turn(const std::vector<Contender>& cs, uint16_t target) {
  struct Pattern {
    int workers;
    std::optional<Load> Figures::*figure;
  };
  const Pattern patterns[] = {
      {kSerialWorkers, &Figures::serial}, {kShortWorkers, &Figures::short8}, {kBurstWorkers, &Figures::burst}};
  for (const Pattern& p : patterns) {
    std::vector<std::vector<Load>> rounds(cs.size());
    std::vector<bool> failed(cs.size(), false);
    auto takes_part = [&](size_t i) {
      return !failed[i] && (p.workers == kShortWorkers || cs[i].plan.every_pattern);
    };
    for (int r = 0; r < kRounds; ++r) {
      for (size_t i = 0; i < cs.size(); ++i) {
        if (!takes_part(i)) continue;
        if (auto l = shorts(cs[i].name, cs[i].path, target, cs[i].proxy, p.workers))
          rounds[i].push_back(*l);
        else
          failed[i] = true;
      }
    }
    for (size_t i = 0; i < cs.size(); ++i) {
      if (!takes_part(i)) continue;
      const Load l = mean(rounds[i]);
      cs[i].figures->*p.figure = l;
      const std::string workload = "short x" + std::to_string(p.workers) + ", mean of " + std::to_string(kRounds);
      print_load(cs[i].name, workload.c_str(), l, cs[i].proxy, "connections/s", "µs/connection");
    }
  }
}

// Ratios collects kavlo's figures over a peer's, printed together at the end.
class Ratios {
 public:
  // add: `at_least` when the ratio should reach `target`, else stay at or under it.
  void add(std::string what, std::string peer, std::optional<double> ours, std::optional<double> theirs,
           double target, bool at_least) {
    lines_.push_back({std::move(what), std::move(peer), ours, theirs, target, at_least});
  }
  void print() const {
    for (const auto& l : lines_) {
      const char* sign = l.at_least ? ">=" : "<=";
      if (!l.ours || !l.theirs || *l.theirs <= 0) {
        std::printf("ratio %s kavlo/%s: - (target %s %.2f) not measured\n", l.what.c_str(), l.peer.c_str(), sign,
                    l.target);
        continue;
      }
      const double r = *l.ours / *l.theirs;
      const bool met = l.at_least ? r >= l.target : r <= l.target;
      std::printf("ratio %s kavlo/%s: %.2f (target %s %.2f) %s\n", l.what.c_str(), l.peer.c_str(), r, sign, l.target,
                  met ? "met" : "MISSED");
    }
  }

 private:
  struct Line {
    std::string what, peer;
    std::optional<double> ours, theirs;
    double target;
    bool at_least;
  };
  std::vector<Line> lines_;
};

std::optional<double> rate(const std::optional<Load>& l) { return l ? std::optional(l->rate) : std::nullopt; }
std::optional<double> cpu(const std::optional<Load>& l) { return l ? std::optional(l->cpu) : std::nullopt; }

bool have(const char* program) { return !test::find_program(program).empty(); }

void print_log_tail(const std::filesystem::path& log) {
  const std::string text = slurp(log);
  std::printf("%s ends:\n%s\n", log.filename().c_str(), text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
}

// start_kavlo starts kavlo in proxy mode against the test server at
// `server_port`, its front-ends configured by `sections`; null when the log
// does not show every line of `ready`. Files are named after `name` in `dir`.
std::unique_ptr<test::Child> start_kavlo(const std::filesystem::path& dir, const std::string& name,
                                         const std::string& server_port, const std::string& sections,
                                         const std::vector<std::string>& ready) {
  // DNS goes to a port where nothing answers: names are the server's to resolve.
  const uint16_t dns = free_port();
  const auto config = dir / (name + ".toml"), log = dir / (name + ".log");
  std::ofstream(config) << "server_address = \"wss://127.0.0.1:" << server_port << "/api/v1/ws\"\n"
                        << "identity_key_file = \"" << (dir / "identity.key").string() << "\"\n"
                        << "prekey_bundle = \"" << (dir / "server" / "bundle.json").string() << "\"\n"
                        << "data_dir = \"" << (dir / ("data-" + name)).string() << "\"\n"
                        << "[server_identity]\nknown_hosts_file = \"" << (dir / "known_hosts.json").string()
                        << "\"\n"
                        << sections << "[network]\ndns_servers = [\"127.0.0.1:" << dns << "\"]\n"
                        << "[dns_proxy]\nnameservers = [\"127.0.0.1:" << dns << "\"]\n";
  auto kavlo = std::make_unique<test::Child>(
      std::vector<std::string>{KAVLO_BIN, "-c", config.string()},
      logged(log, {{"SSL_CERT_FILE", (dir / "server" / "cert.pem").string()}, {"NO_COLOR", "1"}}));
  for (const auto& line : ready) {
    if (!wait_for(log, line)) return nullptr;
  }
  return kavlo;
}

// raise_file_limit lifts the descriptor limit to its ceiling: held
// connections take two descriptors here (client and target end) and two in
// each proxy and server, which inherit the limit.
void raise_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < 3 * kHeldConnections)
    std::printf("descriptor limit %llu: too low for %d held connections\n", static_cast<unsigned long long>(r.rlim_cur),
                kHeldConnections);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  raise_file_limit();
  auto dir = std::filesystem::temp_directory_path() / ("kavlo-proxy-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Target target;
  std::printf("proxy benchmark: %llu MiB download; %d connections x %zu bytes, x N: N at a time (%d, %d, %d)\n",
              static_cast<unsigned long long>(kBulkBytes >> 20), kShortConnections, kSmallBytes, kSerialWorkers,
              kShortWorkers, kBurstWorkers);
  std::printf("cpu: the client-side proxy process (kavlo, ss-local)\n");

  const Figures direct = measure("direct", {}, target, 0, {.every_pattern = true});

  // shadowsocks-libev runs beside kavlo's multiplexed tunnel: their short
  // connections take turns.
  Figures ss;
  std::unique_ptr<test::Child> ss_server, ss_local;
  uint16_t ss_socks = 0;
  if (have("ss-server") && have("ss-local")) {
    const uint16_t ss_port = free_port();
    ss_socks = free_port();
    const std::string pw = "bench-only-password";
    ss_server = std::make_unique<test::Child>(std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p",
                                                                       std::to_string(ss_port), "-k", pw, "-m",
                                                                       "chacha20-ietf-poly1305"},
                                              logged(dir / "ss-server.log"));
    ss_local = std::make_unique<test::Child>(
        std::vector<std::string>{"ss-local", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-b", "127.0.0.1",
                                 "-l", std::to_string(ss_socks), "-k", pw, "-m", "chacha20-ietf-poly1305"},
        logged(dir / "ss-local.log"));
    if (!wait_listening(ss_port) || !wait_listening(ss_socks)) ss_local.reset();
  } else {
    std::printf("shadowsocks-libev is not installed: run bench/install-bench-deps\n");
  }

  // One test server for both kavlo runs: the multiplexed tunnel (SOCKS5 and
  // the HTTP proxy share it), then relays of their own.
  Figures mux, plain, connect, relay;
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
      {
        const uint16_t socks = free_port(), http = free_port();
        const std::string sections = "[socks5]\nlisten_address = \"127.0.0.1:" + std::to_string(socks) +
                                     "\"\nmultiplex = true\n[http_proxy]\nenabled = true\nlisten_address = "
                                     "\"127.0.0.1:" +
                                     std::to_string(http) + "\"\nmultiplex = true\n";
        if (auto kavlo = start_kavlo(dir, "kavlo-mux", port, sections,
                                     {"SOCKS5 proxy listening on", "HTTP proxy listening on"})) {
          const pid_t k = kavlo->pid();
          const Plan every = {.every_pattern = true, .held = true, .in_turn = true}, x8 = {.in_turn = true};
          std::vector<Contender> in_turn = {
              {"kavlo socks5 mux", {Path::Via::Socks5, socks}, k, &mux, every},
              {"kavlo http plain", {Path::Via::HttpPlain, http}, k, &plain, x8},
              {"kavlo http connect", {Path::Via::HttpConnect, http}, k, &connect, x8}};
          if (ss_local)
            in_turn.push_back({"shadowsocks-libev", {Path::Via::Socks5, ss_socks}, ss_local->pid(), &ss, every});
          for (const Contender& c : in_turn) *c.figures = measure(c.name, c.path, target, c.proxy, c.plan);
          shorts_in_turn(in_turn, target.port());
          if (!mux.complete() || !plain.complete() || !connect.complete()) print_log_tail(dir / "kavlo-mux.log");
        }
      }
      // The HTTP proxy's held connections, each way in a process of its own:
      // heap that another workload gave back would take them in unseen.
      const std::tuple<const char*, const char*, Path::Via, Figures*> kHttpHeld[] = {
          {"kavlo http plain", "kavlo-http-plain", Path::Via::HttpPlain, &plain},
          {"kavlo http connect", "kavlo-http-connect", Path::Via::HttpConnect, &connect}};
      for (const auto& [name, log, via, figures] : kHttpHeld) {
        const uint16_t socks = free_port(), http = free_port();
        const std::string sections = "[socks5]\nlisten_address = \"127.0.0.1:" + std::to_string(socks) +
                                     "\"\n[http_proxy]\nenabled = true\nlisten_address = \"127.0.0.1:" +
                                     std::to_string(http) + "\"\nmultiplex = true\n";
        if (auto kavlo = start_kavlo(dir, log, port, sections, {"HTTP proxy listening on"})) {
          figures->held_kib = held(name, {via, http}, target, kavlo->pid());
          if (!figures->held_kib) print_log_tail(dir / (std::string(log) + ".log"));
        }
      }
      {
        const uint16_t socks = free_port();
        const std::string sections =
            "[socks5]\nlisten_address = \"127.0.0.1:" + std::to_string(socks) + "\"\nmultiplex = false\n";
        if (auto kavlo = start_kavlo(dir, "kavlo-relay", port, sections, {"SOCKS5 proxy listening on"})) {
          relay = measure("kavlo socks5 relay", {Path::Via::Socks5, socks}, target, kavlo->pid(), {.held = true});
          if (!relay.complete()) print_log_tail(dir / "kavlo-relay.log");
        }
      }
    }
  }

  std::filesystem::remove_all(dir);
  Ratios ratios;
  ratios.add("bulk MB/s", "shadowsocks-libev", rate(mux.bulk), rate(ss.bulk), 2.0, true);
  ratios.add("bulk CPU/GiB", "ss-local", cpu(mux.bulk), cpu(ss.bulk), 1.25, false);
  ratios.add("short x8 connections/s", "shadowsocks-libev", rate(mux.short8), rate(ss.short8), 1.0, true);
  ratios.add("short x8 CPU/connection", "ss-local", cpu(mux.short8), cpu(ss.short8), 1.0, false);
  ratios.add("short x1 connections/s", "shadowsocks-libev", rate(mux.serial), rate(ss.serial), 1.0, true);
  ratios.add("short x1 CPU/connection", "ss-local", cpu(mux.serial), cpu(ss.serial), 1.0, false);
  ratios.add("short x64 connections/s", "shadowsocks-libev", rate(mux.burst), rate(ss.burst), 1.0, true);
  ratios.add("short x64 CPU/connection", "ss-local", cpu(mux.burst), cpu(ss.burst), 1.0, false);
  ratios.add("held KiB/connection mux", "ss-local", mux.held_kib, ss.held_kib, 1.0, false);
  ratios.add("held KiB/connection relay", "ss-local", relay.held_kib, ss.held_kib, 1.0, false);
  // The other ways into kavlo against its multiplexed SOCKS5 path.
  const std::pair<const char*, const Figures*> kOthers[] = {
      {"relay", &relay}, {"http-plain", &plain}, {"http-connect", &connect}};
  for (const auto& [what, f] : kOthers) {
    const std::string w = what;
    ratios.add(w + " bulk MB/s", "socks5-mux", rate(f->bulk), rate(mux.bulk), 0.8, true);
    ratios.add(w + " bulk CPU/GiB", "socks5-mux", cpu(f->bulk), cpu(mux.bulk), 1.2, false);
    ratios.add(w + " short x8 connections/s", "socks5-mux", rate(f->short8), rate(mux.short8), 0.8, true);
    ratios.add(w + " short x8 CPU/connection", "socks5-mux", cpu(f->short8), cpu(mux.short8), 1.2, false);
    // A relay's held connection is a server connection of its own: it is
    // measured against ss-local above.
    if (f != &relay) ratios.add(w + " held KiB/connection", "socks5-mux", f->held_kib, mux.held_kib, 1.2, false);
  }
  ratios.print();
  const bool worked = direct.complete() && mux.complete() && plain.complete() && connect.complete() &&
                      relay.complete() && ss.complete();
  return worked ? 0 : 1;
}
