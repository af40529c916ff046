#pragma once
// Helpers of the end-to-end tests: running a client program (curl, dig) to its
// end with its output, and small loopback listeners.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  // The child of a threaded process may not allocate: another thread may
  // have held the allocator's lock at the fork. So argv is built here.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(fds[1], 1);
    ::dup2(null_fd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  Captured c;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    c.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  c.took = std::chrono::steady_clock::now() - start;
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return c;
}

inline bool have_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  for (size_t start = 0;;) {
    size_t end = p.find(':', start);
    std::filesystem::path dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (::access((dir / name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// free_port is a TCP port on 127.0.0.1 that was free a moment ago.
inline uint16_t free_port(int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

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
  explicit ServerProcess(const std::filesystem::path& state_dir) : log_(state_dir / "server.log") {
    const std::string bin =
        (std::filesystem::path(std::getenv("KAVLO_BINARY_DIR")) / "tools" / "test_server" / "kavlo-test-server").string();
    const std::string dir = (state_dir / "state").string();  // not in the child: see capture()
    pid_ = ::fork();
    if (pid_ == 0) {
      int null_fd = ::open("/dev/null", O_RDONLY);
      int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(null_fd, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl(bin.c_str(), bin.c_str(), "--state-dir", dir.c_str(), "--port", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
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
  ~ServerProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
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
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::filesystem::path cert_, bundle_;
};

}  // namespace kavlo::test
