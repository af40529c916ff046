#pragma once
// FakeNameserver: a scripted DNS server on a loopback UDP port. It records
// every datagram and answers with what the script returns, from its own port
// or, to play a forger, from another one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/bytes.hpp"

namespace kavlo::testing {

struct Received {
  uint16_t from_port = 0;
  uint16_t id = 0;
  Bytes bytes;
  std::chrono::steady_clock::time_point at;
};

// A datagram for the script to send; `from_other_port` sends it from the second socket, whose port
// differs from the one endpoint() reports.
struct Outgoing {
  Bytes bytes;
  bool from_other_port = false;
};

// One answer record; `cname` set means a CNAME pointing back at the question.
struct Rec {
  const char* a = nullptr;
  uint32_t ttl = 300;
  bool cname = false;
};

// answer builds a reply to `query`: its ID (or `id`), the given RCODE, its
// question copied (unless `question` replaces it), the records pointing at it.
inline Bytes answer(const Bytes& query, uint8_t rcode, std::vector<Rec> recs, int id = -1,
                    const Bytes* question = nullptr) {
  // The header is six big-endian 16-bit fields: ID, flags 0x8180 with `rcode` OR'd into the low
  // bits, one question, one answer per record, then two zero counts. `query` must hold the 12
  // header bytes, because its question is copied from offset 12 on.
  Bytes out;
  Writer w(out);
  w.u16be(id < 0 ? static_cast<uint16_t>(query[0] << 8 | query[1]) : static_cast<uint16_t>(id));
  w.u16be(static_cast<uint16_t>(0x8180 | rcode));
  w.u16be(1);
  w.u16be(static_cast<uint16_t>(recs.size()));
  w.u16be(0);
  w.u16be(0);
  if (question) {
    w.bytes(*question);
  } else {
    w.bytes(ByteView(query).subspan(12));
  }
  for (const auto& r : recs) {
    // Each record's name is 0xC00C, a DNS compression pointer to offset 12 where the question name
    // starts; type 5 for a CNAME, else 1; class 1.
    w.u16be(0xC00C);
    w.u16be(r.cname ? 5 : 1);
    w.u16be(1);
    w.u32be(r.ttl);
    if (r.cname) {
      w.u16be(6);
      w.bytes(Bytes{3, 'w', 'w', 'w', 0xC0, 0x0C});
    } else {
      w.u16be(4);
      in_addr a{};
      ::inet_pton(AF_INET, r.a, &a);
      w.bytes(ByteView(reinterpret_cast<const uint8_t*>(&a), 4));
    }
  }
  return out;
}

class FakeNameserver {
 public:
  using Script = std::function<std::vector<Outgoing>(const Received& q, size_t index)>;

  // The default script never answers.
  explicit FakeNameserver(Script script = [](const Received&, size_t) { return std::vector<Outgoing>{}; },
                          bool v6 = false) : script_(std::move(script)), v6_(v6) {
    fd_ = open_bound();
    other_fd_ = open_bound();
    thread_ = std::thread([this] { loop(); });
  }
  // stop_ is seen within one 20 ms poll. The thread is joined before the sockets close, so loop()
  // never uses a closed descriptor.
  ~FakeNameserver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_fd_);
  }

  boost::asio::ip::udp::endpoint endpoint() const {
    return {boost::asio::ip::make_address(v6_ ? "::1" : "127.0.0.1"), port_of(fd_)};
  }
  std::vector<Received> received() const {
    std::lock_guard g(mu_);
    return received_;
  }

 private:
  // A zeroed address means port 0, so the kernel picks a free loopback port for each socket; any
  // failure throws out of the constructor.
  int open_bound() {
    int fd = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int rc;
    if (v6_) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) throw std::runtime_error("bind");
    return fd;
  }
  static uint16_t port_of(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[2048];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Datagrams shorter than a 12-byte DNS header are neither recorded nor scripted; ones longer
      // than 2048 bytes arrive truncated.
      if (n < 12) continue;
      Received r;
      r.from_port = ntohs(from.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&from)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&from)->sin_port);
      r.id = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
      r.bytes.assign(buf, buf + n);
      r.at = std::chrono::steady_clock::now();
      size_t index;
      {
        std::lock_guard g(mu_);
        // `index` counts recorded datagrams from 0, so a script sees 2 for the third query.
        index = received_.size();
        received_.push_back(r);
      }
      // The script runs on this thread outside the lock; every reply goes to the sender's address.
      for (const auto& out : script_(r, index)) {
        ::sendto(out.from_other_port ? other_fd_ : fd_, out.bytes.data(), out.bytes.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Script script_;
  bool v6_;
  int fd_ = -1;
  int other_fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Received> received_;
  std::thread thread_;
};

}  // namespace kavlo::testing
