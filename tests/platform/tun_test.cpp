// The Linux TUN device, in a network namespace of the test's own, and the
// socket-pair double the packet loop's tests use.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/tun_interface.hpp"
#include "platform/tun_pair.hpp"
#include "tcp_packets.hpp"
#include "support/child_process.hpp"

namespace kavlo::platform {
namespace {

// run_sync drives one coroutine on `ctx` to its end.
template <class T>
T run_sync(asio::io_context& ctx, asio::awaitable<T> a) {
  auto f = asio::co_spawn(ctx, std::move(a), asio::use_future);
  ctx.restart();
  ctx.run();
  return f.get();
}

// shell runs a command (inheriting this thread's namespace) and returns its output.
std::string shell(const std::string& cmd, int* status = nullptr) {
  auto r = test::run({"/bin/sh", "-c", cmd}, {.out = test::Stream::pipe(), .err = test::Stream::same_as_out()});
  if (status) *status = r.status;
  return r.out;
}

// NetnsScope moves this thread into a fresh network namespace and back.
class NetnsScope {
 public:
  NetnsScope() {
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0) return;
    if (::unshare(CLONE_NEWNET) != 0) {
      ::close(saved_);
      saved_ = -1;
    }
  }
  ~NetnsScope() {
    if (saved_ < 0) return;
    ::setns(saved_, CLONE_NEWNET);
    ::close(saved_);
  }
  bool ok() const { return saved_ >= 0; }

 private:
  int saved_ = -1;
};

class LinuxTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
    if (!ns_.ok()) GTEST_SKIP() << "cannot create a network namespace (needs CAP_SYS_ADMIN)";
  }
  TunOpenResult open(std::optional<std::string> name, uint16_t mtu = 1400) {
    TunSettings s;
    s.name = std::move(name);
    s.address = {198, 18, 0, 2};
    s.prefix_len = 24;
    s.mtu = mtu;
    return open_tun(ctx_.get_executor(), s);
  }
  NetnsScope ns_;
  asio::io_context ctx_;
};

TEST_F(LinuxTun, ConfiguredAsAskedAndRemovedOnClose) {
  auto dev = open("kvt7");
  ASSERT_TRUE(dev) << dev.error().error.report();
  EXPECT_EQ((*dev)->name(), "kvt7");
  std::string link = shell("ip -o link show dev kvt7");
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(link.find("POINTOPOINT"), std::string::npos) << link;
  std::string addr = shell("ip -o -4 addr show dev kvt7");
  EXPECT_NE(addr.find("inet 198.18.0.2/24"), std::string::npos) << addr;
  // The address brings the route to its network; nothing else is routed.
  std::string routes = shell("ip -4 route show table main");
  EXPECT_NE(routes.find("198.18.0.0/24 dev kvt7"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("default"), std::string::npos) << routes;
  // No IPv6 on it at all: the kernel's own IPv6 traffic stays out of the tunnel.
  EXPECT_EQ(shell("ip -o -6 addr show dev kvt7"), "");
  const std::string routes6 = shell("ip -6 route show table all dev kvt7");
  EXPECT_EQ(routes6.find("fe80::"), std::string::npos) << routes6;

  dev->reset();
  EXPECT_EQ(::if_nametoindex("kvt7"), 0u);
  EXPECT_EQ(shell("ip -4 route show table main").find("198.18.0.0/24"), std::string::npos);
}

TEST_F(LinuxTun, AutomaticNameAndBareIpPacketsBothWays) {
  auto opened = open(std::nullopt);
  ASSERT_TRUE(opened) << opened.error().error.report();
  auto& dev = *opened;
  EXPECT_TRUE(dev->name().starts_with("tun")) << dev->name();

  // A datagram routed into the network arrives as a bare IPv4 packet (no
  // packet-info header in front).
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  ::inet_pton(AF_INET, "198.18.0.9", &to.sin_addr);
  ASSERT_EQ(::sendto(udp, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  std::array<uint8_t, 1500> buf{};
  for (;;) {
    auto n = run_sync(ctx_, dev->read(buf));
    ASSERT_TRUE(n) << n.error().message();
    if (buf[0] >> 4 != 4 || buf[9] != 17) continue;  // skip anything the kernel sends on its own
    ASSERT_EQ(*n, 20u + 8 + 5);
    EXPECT_EQ(buf[0], 0x45);
    EXPECT_EQ((std::array<uint8_t, 4>{buf[16], buf[17], buf[18], buf[19]}), (std::array<uint8_t, 4>{198, 18, 0, 9}));
    EXPECT_EQ(std::string(buf.begin() + 28, buf.begin() + 33), "hello");
    break;
  }
  // Nothing else of ours is queued now: try_read does not wait for it.
  std::array<uint8_t, 1500> rest{};
  for (auto more = dev->try_read(rest); more; more = dev->try_read(rest)) {
    ASSERT_TRUE(*more) << more->error().message();
    EXPECT_FALSE(rest[0] >> 4 == 4 && rest[9] == 17) << "the datagram was read twice";
  }

  // The way back: answer with the addresses and ports swapped (checksums
  // still hold); the kernel delivers it to the socket.
  std::array<uint8_t, 33> reply{};
  std::copy(buf.begin(), buf.begin() + 33, reply.begin());
  std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
  std::swap_ranges(reply.begin() + 20, reply.begin() + 22, reply.begin() + 22);
  reply[26] = reply[27] = 0;  // no UDP checksum
  auto w = run_sync(ctx_, dev->write(reply));
  ASSERT_TRUE(w) << w.error().message();
  char got[16] = {};
  timeval tv{2, 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(udp, got, sizeof got, 0), 5) << std::strerror(errno);
  EXPECT_EQ(std::string(got, 5), "hello");
  ::close(udp);
}

TEST_F(LinuxTun, RefusedNamesLeaveNothingBehind) {
  const struct {
    const char* name;
    const char* why;
  } kCases[] = {
      {"kavlo-tunnel-016", "interface name is 16 bytes long"},
      {"", "interface name is empty"},
      {"tun%d", "not allowed"},
      {"lo", "cannot create the TUN interface"},  // exists and is no TUN device
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto dev = open(std::string(c.name));
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().step, TunOpenError::Step::Create);
    EXPECT_NE(dev.error().error.report().find(c.why), std::string::npos) << dev.error().error.report();
  }
  std::string links = shell("ip -o link show");
  EXPECT_EQ(links.find("tun"), std::string::npos) << links;
  EXPECT_EQ(links.find("kavlo"), std::string::npos) << links;

  // A name in use by an open device is refused and the first one keeps working.
  auto first = open("kvt1");
  ASSERT_TRUE(first);
  auto second = open("kvt1");
  ASSERT_FALSE(second);
  EXPECT_NE(shell("ip -o -4 addr show dev kvt1").find("198.18.0.2/24"), std::string::npos);
}

TEST_F(LinuxTun, DeletedInterfaceFailsForGood) {
  auto dev = open("kvt2");
  ASSERT_TRUE(dev);
  int status = 0;
  shell("ip link del kvt2", &status);
  ASSERT_EQ(status, 0);
  std::array<uint8_t, 1500> buf{};
  auto n = run_sync(ctx_, (*dev)->read(buf));
  ASSERT_FALSE(n);
  EXPECT_TRUE(is_device_gone(n.error())) << n.error().message();
}

// A TCP connection to a socket of this namespace, its peer played through
// the device: the peer's segments written in one call reach the socket (the
// device merges them), and the socket's stream comes out of the device as
// segments of at most the MTU with valid checksums, in order.
TEST_F(LinuxTun, OffloadedTcpBothWays) {
  using namespace test_packets;
  auto opened = open("kvt3");
  ASSERT_TRUE(opened) << opened.error().error.report();
  auto& dev = *opened;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(7000);
  ::inet_pton(AF_INET, "198.18.0.2", &at.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 1), 0);
  timeval tv{5, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  Tcp peer;  // 198.18.0.9:40000 -> 198.18.0.2:7000
  peer.src_last = 9;
  peer.dst_last = 2;
  peer.sport = 40000;
  peer.dport = 7000;
  peer.window = 65535;
  peer.payload = 0;
  peer.options = {2, 4, 0x05, 0x50};  // MSS 1360, nothing else
  peer.flags = 0x02;                  // SYN
  peer.ack = 0;
  std::array<uint8_t, 1500> buf{};
  // next_from_socket reads the device until the socket's next segment.
  auto next_from_socket = [&]() -> Bytes {
    for (;;) {
      auto n = run_sync(ctx_, dev->read(buf));
      if (!n) {
        ADD_FAILURE() << n.error().message();
        return {};
      }
      ByteView p(buf.data(), *n);
      if (p.size() >= 40 && p[0] == 0x45 && p[9] == 6 && be16(p, 20) == 7000) return Bytes(p.begin(), p.end());
    }
  };
  ASSERT_TRUE(run_sync(ctx_, dev->write(tcp(peer))));
  Bytes syn_ack = next_from_socket();
  ASSERT_EQ(syn_ack.size() >= 40 ? syn_ack[33] : 0, 0x12);
  uint32_t their_seq = be32(syn_ack, 24) + 1;
  peer.options = {};
  peer.flags = 0x10;
  peer.seq += 1;
  peer.ack = their_seq;
  ++peer.id;
  ASSERT_TRUE(run_sync(ctx_, dev->write(tcp(peer))));
  int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0) << std::strerror(errno);
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Upload: twenty segments in one call.
  std::vector<Bytes> segments;
  Bytes sent;
  for (int i = 0; i < 20; ++i) {
    peer.payload = 1000;
    peer.fill = static_cast<uint8_t>(i * 13);
    segments.push_back(tcp(peer));
    auto body = ByteView(segments.back()).subspan(40);
    sent.insert(sent.end(), body.begin(), body.end());
    peer.seq += 1000;
    ++peer.id;
  }
  std::vector<ByteView> views(segments.begin(), segments.end());
  std::vector<std::string> failures;
  run_sync(ctx_, dev->write_all(views, [&](const Error& e) { failures.push_back(e.message()); }));
  EXPECT_TRUE(failures.empty()) << failures.front();
  Bytes got(sent.size());
  size_t have = 0;
  while (have < got.size()) {
    ssize_t n = ::recv(conn, got.data() + have, got.size() - have, 0);
    ASSERT_GT(n, 0) << std::strerror(errno);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, sent);

  // Download: the socket's stream, acknowledged as it comes.
  Bytes stream(60000);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 31 + 7);
  ASSERT_EQ(::send(conn, stream.data(), stream.size(), 0), static_cast<ssize_t>(stream.size()));
  Bytes received;
  bool held = false;  // a read brought more than one segment
  peer.payload = 0;
  while (received.size() < stream.size()) {
    Bytes s = next_from_socket();
    if (s.empty()) break;
    held = held || dev->holds_packets();
    expect_valid(s, "segment at " + std::to_string(received.size()));
    EXPECT_LE(s.size(), 1400u);
    const size_t body = s.size() - 20 - (s[32] >> 4) * 4u;
    if (body == 0) continue;
    ASSERT_EQ(be32(s, 24), their_seq + received.size()) << "out of order";
    received.insert(received.end(), s.end() - static_cast<std::ptrdiff_t>(body), s.end());
    peer.ack = their_seq + static_cast<uint32_t>(received.size());
    ++peer.id;
    ASSERT_TRUE(run_sync(ctx_, dev->write(tcp(peer))));
  }
  EXPECT_EQ(received, stream);
  EXPECT_TRUE(held) << "no read carried a super-packet";
  ::close(conn);
  ::close(listener);
}

// try_read takes the packets already queued, one each, without waiting, and
// says when none is; on the pair, the peer's close reads as the device gone.
TEST(TunTryRead, TakesWhatIsQueuedAndNeverWaits) {
  asio::io_context ctx;
  auto pair = make_tun_pair(ctx.get_executor());
  ASSERT_TRUE(pair);
  auto& [dev, peer] = *pair;
  std::array<uint8_t, 64> buf{};
  EXPECT_FALSE(dev->try_read(buf).has_value());
  for (uint8_t i = 1; i <= 3; ++i) {
    const std::array<uint8_t, 4> packet{0x45, i, 0, 0};
    ASSERT_EQ(::send(peer.get(), packet.data(), i, 0), i);
  }
  for (uint8_t i = 1; i <= 3; ++i) {
    auto n = dev->try_read(buf);
    ASSERT_TRUE(n.has_value() && *n);
    EXPECT_EQ(**n, i);
  }
  EXPECT_FALSE(dev->try_read(buf).has_value());
  peer.close();
  auto gone = dev->try_read(buf);
  ASSERT_TRUE(gone.has_value());
  ASSERT_FALSE(*gone);
  EXPECT_TRUE(is_device_gone(gone->error()));
}

TEST(TunPacketCheck, OnlyIpPacketsAreWritten) {
  asio::io_context ctx;
  auto pair = make_tun_pair(ctx.get_executor());
  ASSERT_TRUE(pair);
  auto& [dev, peer] = *pair;
  const struct {
    Bytes packet;
    bool ok;
  } kCases[] = {
      {{}, false},
      {{0x00, 0x01}, false},
      {{0x55, 0x00}, false},
      {{0xF0}, false},
      {{0x45, 0x00, 0x00, 0x14}, true},
      {{0x60, 0x00}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.packet));
    auto w = run_sync(ctx, dev->write(c.packet));
    EXPECT_EQ(bool(w), c.ok);
    if (!w) {
      EXPECT_TRUE(w.error().message().starts_with("invalid data: ")) << w.error().message();
    }
  }
  // Only the two good packets reached the other side, in order.
  std::array<uint8_t, 64> buf{};
  EXPECT_EQ(::recv(peer.get(), buf.data(), buf.size(), MSG_DONTWAIT), 4);
  EXPECT_EQ(buf[0], 0x45);
  EXPECT_EQ(::recv(peer.get(), buf.data(), buf.size(), MSG_DONTWAIT), 2);
  EXPECT_EQ(buf[0], 0x60);
  EXPECT_LT(::recv(peer.get(), buf.data(), buf.size(), MSG_DONTWAIT), 0);

  // The peer's close plays the interface's removal.
  peer.close();
  auto n = run_sync(ctx, dev->read(buf));
  ASSERT_FALSE(n);
  EXPECT_TRUE(is_device_gone(n.error()));
}

}  // namespace
}  // namespace kavlo::platform
