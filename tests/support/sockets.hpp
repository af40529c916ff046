#pragma once
// Plain blocking sockets for test peers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>

namespace kavlo::test {

// bound_socket is a socket of `type` bound to an ephemeral port of `ip` (and
// listening when it is a stream socket); the port goes to `*port`.
inline int bound_socket(int type, uint16_t* port, const char* ip = "127.0.0.1", int backlog = 16) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (type == SOCK_STREAM) ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// free_port is a port of 127.0.0.1 for sockets of `type` that was free a
// moment ago and that this process was not given before: two calls in a row
// can otherwise get the same port back, and two listeners then collide.
inline uint16_t free_port(int type = SOCK_STREAM) {
  static std::mutex mu;
  static std::set<uint16_t> given;
  for (;;) {
    uint16_t port = 0;
    ::close(bound_socket(type, &port));
    if (port == 0) throw std::runtime_error("no free port");
    std::lock_guard g(mu);
    if (given.insert(port).second) return port;
  }
}

}  // namespace kavlo::test
