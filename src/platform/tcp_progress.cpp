#include "platform/tcp_progress.hpp"

// The kernel's own TCP header: the C library's tcp_info stops short of the
// byte counts. It clashes with <netinet/tcp.h>, so this file is built
// without the library's precompiled headers, which bring that one in.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace kavlo::platform {

std::optional<uint64_t> tcp_bytes_acked(int fd) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
}

bool tcp_peer_ended(int fd) {
  // The kernel's connection states (not in the header above): the peer's
  // end received, or the connection reset.
  constexpr uint8_t kClose = 7, kCloseWait = 8;
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_state == kCloseWait || info.tcpi_state == kClose;
}

}  // namespace kavlo::platform
