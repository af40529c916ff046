// The floor of the tunnel benchmark: what carrying packets between a TUN
// device and UDP costs with nothing else done. One thread, `poll` over the two
// descriptors, no crypto, no framing: each packet read from the device is one
// datagram to the peer, each datagram from the peer one packet to the device.
//   kavlo_bench_tun_floor DEVICE LOCAL_IP:PORT PEER_IP:PORT
// DEVICE is an existing TUN interface (`ip tuntap add DEVICE mode tun`),
// addressed and up; the forwarder attaches to it and runs until killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Packets moved per wake-up and direction before polling again, so a busy
// direction cannot starve the other.
constexpr int kBurst = 64;

bool parse_endpoint(const std::string& s, sockaddr_in* out) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(std::atoi(s.c_str() + colon + 1)));
  return ::inet_pton(AF_INET, s.substr(0, colon).c_str(), &out->sin_addr) == 1;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "tun_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in local{}, peer{};
  if (argc != 4 || std::strlen(argv[1]) >= IFNAMSIZ || !parse_endpoint(argv[2], &local) ||
      !parse_endpoint(argv[3], &peer)) {
    std::fprintf(stderr, "usage: kavlo_bench_tun_floor DEVICE LOCAL_IP:PORT PEER_IP:PORT\n");
    return 2;
  }
  int tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (tun < 0) die("cannot open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
  if (::ioctl(tun, TUNSETIFF, &ifr) < 0) die("cannot attach to the TUN device");

  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (udp < 0) die("cannot open a UDP socket");
  int buf = 4 << 20;
  ::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(udp, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) die("cannot bind");
  if (::connect(udp, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) die("cannot connect");
  std::printf("forwarding %s <-> %s\n", argv[1], argv[3]);
  std::fflush(stdout);

  static unsigned char packet[65536];
  pollfd fds[2] = {{tun, POLLIN, 0}, {udp, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    if (fds[0].revents & POLLIN) {
      for (int i = 0; i < kBurst; ++i) {
        ssize_t n = ::read(tun, packet, sizeof packet);
        if (n <= 0) break;
        (void)::send(udp, packet, static_cast<size_t>(n), 0);  // a full socket buffer drops, as a link would
      }
    }
    if (fds[1].revents & POLLIN) {
      for (int i = 0; i < kBurst; ++i) {
        ssize_t n = ::recv(udp, packet, sizeof packet, 0);
        if (n <= 0) break;
        // A packet the device refuses is dropped, as a router would.
        if (::write(tun, packet, static_cast<size_t>(n)) < 0) continue;
      }
    }
  }
}
