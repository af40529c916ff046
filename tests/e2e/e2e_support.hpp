#pragma once
// Helpers of the end-to-end tests: running a client program (curl, dig) to its
// end with its output, and small loopback listeners.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/sockets.hpp"

namespace kavlo::test {

struct Captured {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::chrono::steady_clock::duration took{};
};

// capture runs `argv` (looked up in PATH) with an empty standard input and
// returns its standard output; standard error goes to /dev/null.
inline Captured capture(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  RunResult r = run(argv, {.out = Stream::pipe(), .err = Stream::null()});
  return {r.status, std::move(r.out), std::chrono::steady_clock::now() - start};
}

inline bool have_program(const char* name) { return !find_program(name).empty(); }

// HttpListener answers every connection on `ip` with a 200 whose body is `body`.
class HttpListener {
 public:
  HttpListener(const char* ip, std::string body) : body_(std::move(body)) {
    fd_ = test::bound_socket(SOCK_STREAM, &port_, ip);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        char buf[4096];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 2000) <= 0) break;
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                            "\r\nConnection: close\r\n\r\n" + body_;
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~HttpListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::string body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// ServerProcess runs kavlo-test-server on an ephemeral loopback port with its
// state in `state_dir`; port() is 0 when it did not come up.
class ServerProcess {
 public:
  explicit ServerProcess(const std::filesystem::path& state_dir)
      : log_(state_dir / "server.log"),
        child_({(std::filesystem::path(std::getenv("KAVLO_BINARY_DIR")) / "tools" / "test_server" / "kavlo-test-server")
                    .string(),
                "--state-dir", (state_dir / "state").string(), "--port", "0"},
               {.out = Stream::file(log_), .err = Stream::same_as_out()}) {
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::string out = read_log();
      auto at = out.find("listening on 127.0.0.1:");
      auto cert = out.find("certificate ");
      auto bundle = out.find("bundle ");
      if (at == std::string::npos || cert == std::string::npos || bundle == std::string::npos) continue;
      auto line_end = [&](size_t from) { return out.find('\n', from); };
      if (line_end(bundle) == std::string::npos) continue;
      port_ = static_cast<uint16_t>(std::stoi(out.substr(at + 23, line_end(at) - at - 23)));
      cert_ = out.substr(cert + 12, line_end(cert) - cert - 12);
      bundle_ = out.substr(bundle + 7, line_end(bundle) - bundle - 7);
    }
  }
  uint16_t port() const { return port_; }
  const std::filesystem::path& cert() const { return cert_; }
  const std::filesystem::path& bundle() const { return bundle_; }

 private:
  std::string read_log() const {
    std::string s;
    int fd = ::open(log_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
  }
  std::filesystem::path log_;
  Child child_;
  uint16_t port_ = 0;
  std::filesystem::path cert_, bundle_;
};

}  // namespace kavlo::test
