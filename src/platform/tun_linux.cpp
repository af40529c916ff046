// The TUN device on Linux: /dev/net/tun, configured through ioctl and rtnetlink.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/tun_interface.hpp"
#include "platform/tun_offload.hpp"

namespace kavlo::platform {
namespace {

// Fd closes its descriptor when dropped.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) { reset(); fd_ = std::exchange(o.fd_, -1); }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Error os_error(std::string what) { return Error::from_errno(errno).context(std::move(what)); }

void copy_name(ifreq& ifr, const std::string& name) {
  std::memset(ifr.ifr_name, 0, sizeof ifr.ifr_name);
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name - 1));
}

// netlink_ask sends one rtnetlink request and waits for the kernel's answer to it.
Result<void> netlink_ask(nlmsghdr& req) {
  Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.get() < 0) return os_error("cannot open a netlink socket");
  req.nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  req.nlmsg_seq = 1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &req, req.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return os_error("cannot send to netlink");

  alignas(nlmsghdr) uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("cannot read the netlink reply");
    }
    int len = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_seq != req.nlmsg_seq || nh->nlmsg_type != NLMSG_ERROR) continue;
      if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Error("truncated netlink reply");
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(nh));
      if (err->error == 0) return {};
      return Error::from_errno(-err->error);
    }
  }
}

// add_attr appends one attribute at the end of `nh` and returns it.
rtattr* add_attr(nlmsghdr& nh, unsigned short type, const void* data, size_t len) {
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<uint8_t*>(&nh) + NLMSG_ALIGN(nh.nlmsg_len));
  rta->rta_type = type;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  if (len) std::memcpy(RTA_DATA(rta), data, len);
  nh.nlmsg_len = NLMSG_ALIGN(nh.nlmsg_len) + RTA_ALIGN(rta->rta_len);
  return rta;
}

// end_nest closes a nested attribute opened at `rta`.
void end_nest(nlmsghdr& nh, rtattr* rta) {
  rta->rta_len = static_cast<unsigned short>(reinterpret_cast<uint8_t*>(&nh) + nh.nlmsg_len -
                                             reinterpret_cast<uint8_t*>(rta));
}

// add_address asks the kernel for address/prefix on the interface; the
// kernel then routes the prefix through it.
Result<void> add_address(int ifindex, const std::array<uint8_t, 4>& addr, uint8_t prefix_len) {
  struct {
    nlmsghdr nh;
    ifaddrmsg ifa;
    alignas(NLMSG_ALIGNTO) uint8_t attrs[2 * RTA_SPACE(4)];
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  req.nh.nlmsg_type = RTM_NEWADDR;
  req.nh.nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
  req.ifa.ifa_family = AF_INET;
  req.ifa.ifa_prefixlen = prefix_len;
  req.ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  req.ifa.ifa_index = static_cast<unsigned>(ifindex);
  add_attr(req.nh, IFA_LOCAL, addr.data(), 4);
  add_attr(req.nh, IFA_ADDRESS, addr.data(), 4);
  return netlink_ask(req.nh);
}

// no_ipv6_addresses keeps the kernel from giving the interface an IPv6
// link-local address and its fe80::/64 route when it goes up: with them, the
// kernel's own IPv6 traffic (router solicitations and the like) would go into
// the tunnel, which carries the assigned IPv4 network only. Without IPv6 in
// the kernel there is nothing to keep away.
Result<void> no_ipv6_addresses(int ifindex) {
  struct {
    nlmsghdr nh;
    ifinfomsg ifi;
    alignas(NLMSG_ALIGNTO) uint8_t attrs[3 * RTA_SPACE(4)];
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  req.nh.nlmsg_type = RTM_SETLINK;
  req.ifi.ifi_family = AF_UNSPEC;
  req.ifi.ifi_index = ifindex;
  rtattr* spec = add_attr(req.nh, IFLA_AF_SPEC, nullptr, 0);
  rtattr* inet6 = add_attr(req.nh, AF_INET6, nullptr, 0);
  const uint8_t mode = IN6_ADDR_GEN_MODE_NONE;
  add_attr(req.nh, IFLA_INET6_ADDR_GEN_MODE, &mode, 1);
  end_nest(req.nh, inet6);
  end_nest(req.nh, spec);
  auto ok = netlink_ask(req.nh);
  if (!ok) {
    const std::error_code ec = ok.error().code();
    if (ec == std::errc::address_family_not_supported || ec == std::errc::operation_not_supported) return {};
  }
  return ok;
}

// Room for the longest packet the kernel hands over with TSO, and its header.
constexpr size_t kOffloadRead = kVnetHdrLen + 65535;

class LinuxTun final : public TunInterface {
 public:
  LinuxTun(asio::any_io_executor ex, std::string name, bool vnet, bool tso, uint16_t mtu)
      : desc_(ex), name_(std::move(name)), vnet_(vnet), tso_(tso), mtu_(mtu) {
    if (vnet_) raw_.resize(kOffloadRead);
  }
  Result<void> assign(Fd fd) {
    boost::system::error_code ec;
    desc_.assign(fd.get(), ec);
    if (ec) return Error::from_code(ec);
    fd.release();
    return {};
  }

  std::string name() const override { return name_; }

  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override {
    for (;;) {
      if (auto n = take(buf)) co_return *n;
      std::span<uint8_t> into = vnet_ ? std::span<uint8_t>(raw_) : buf;
      auto [ec, n] = co_await desc_.async_read_some(asio::buffer(into.data(), into.size()),
                                                    asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Error::from_code(ec);
      if (!vnet_) co_return n;
      split(n);
    }
  }

  std::optional<Result<size_t>> try_read(std::span<uint8_t> buf) override {
    for (;;) {
      if (auto n = take(buf)) return *n;
      std::span<uint8_t> into = vnet_ ? std::span<uint8_t>(raw_) : buf;
      // The descriptor was opened non-blocking.
      const ssize_t n = ::read(desc_.native_handle(), into.data(), into.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        return Result<size_t>(Error::from_errno(errno));
      }
      if (!vnet_) return static_cast<size_t>(n);
      split(static_cast<size_t>(n));
    }
  }

  bool holds_packets() const override { return next_ < ready_.size(); }

  asio::awaitable<void> write_all(std::span<const ByteView> packets,
                                  const std::function<void(const Error&)>& failed) override {
    // A packet alone has nothing to merge with.
    if (!tso_ || packets.size() == 1) {
      co_await TunInterface::write_all(packets, failed);
      co_return;
    }
    valid_.clear();
    for (ByteView p : packets) {
      if (auto ok = check_tun_packet(p); !ok) {
        failed(ok.error());
      } else {
        valid_.push_back(p);
      }
    }
    writes_.clear();
    coalesce_tcp(valid_, writes_);
    for (size_t i = 0; i < writes_.size(); ++i) {
      auto ok = co_await write_raw(writes_[i]);
      if (ok) continue;
      ByteView w = writes_[i];
      const VnetHdr hdr = VnetHdr::parse(w);
      if (hdr.gso_type == kGsoNone || ok.error().code() != std::errc::invalid_argument) {
        failed(ok.error());
        continue;
      }
      // The kernel takes no merged writes after all: this one goes as its
      // segments, and the later ones are not merged.
      tso_ = false;
      PacketList segments;
      if (!split_offloaded(hdr, w.subspan(kVnetHdrLen), 65535, segments)) {
        failed(ok.error());
        continue;
      }
      for (size_t k = 0; k < segments.size(); ++k) {
        if (auto one = co_await write_packet(segments[k]); !one) failed(one.error());
      }
    }
  }

 protected:
  asio::awaitable<Result<void>> write_packet(ByteView packet) override {
    if (!vnet_) {
      auto [ec, n] = co_await desc_.async_write_some(asio::buffer(packet.data(), packet.size()),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Error::from_code(ec);
      co_return Result<void>{};
    }
    static constexpr uint8_t kPlain[kVnetHdrLen] = {};
    co_return co_await write_vectors(kPlain, packet);
  }

 private:
  // take copies the next packet waiting from the last read into `buf`.
  std::optional<size_t> take(std::span<uint8_t> buf) {
    if (next_ >= ready_.size()) return std::nullopt;
    ByteView p = ready_[next_++];
    const size_t n = std::min(p.size(), buf.size());
    std::memcpy(buf.data(), p.data(), n);
    if (next_ == ready_.size()) {
      ready_.clear();
      next_ = 0;
    }
    return n;
  }

  // split turns what a read left in raw_ into the packets it stands for; what cannot be cut is dropped.
  void split(size_t n) {
    ready_.clear();
    next_ = 0;
    if (n <= kVnetHdrLen) return;
    (void)split_offloaded(VnetHdr::parse(raw_), ByteView(raw_.data() + kVnetHdrLen, n - kVnetHdrLen), mtu_, ready_);
  }

  asio::awaitable<Result<void>> write_raw(ByteView w) {
    co_return co_await write_vectors(w.first(kVnetHdrLen), w.subspan(kVnetHdrLen));
  }

  // write_vectors writes the header and the packet in one system call,
  // waiting only when the device cannot take it now.
  asio::awaitable<Result<void>> write_vectors(ByteView hdr, ByteView packet) {
    iovec iov[2] = {{const_cast<uint8_t*>(hdr.data()), hdr.size()},
                    {const_cast<uint8_t*>(packet.data()), packet.size()}};
    for (;;) {
      if (::writev(desc_.native_handle(), iov, 2) >= 0) co_return Result<void>{};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error::from_errno(errno);
      auto [ec] = co_await desc_.async_wait(asio::posix::stream_descriptor::wait_write,
                                            asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Error::from_code(ec);
    }
  }

  asio::posix::stream_descriptor desc_;
  std::string name_;
  bool vnet_;  // every read and write carries a virtio_net_hdr
  bool tso_;   // the kernel hands over and takes TCP super-packets
  uint16_t mtu_;
  Bytes raw_;          // the last read, header first
  PacketList ready_;   // its packets, and the next one to hand out
  size_t next_ = 0;
  std::vector<ByteView> valid_;
  PacketList writes_;
};

// Offloads asks the kernel to hand over packets with their checksums left to
// finish and TCP super-packets: a read then carries up to 64 KiB at once.
struct Offloads {
  bool vnet = false;
  bool tso = false;
};

struct Created {
  Fd fd;
  std::string name;
  Offloads offloads;
};

Result<Created> create_interface(const TunSettings& s) {
  if (s.name) {
    // Taken literally: the kernel would cut a long name or read "%d" as a pattern.
    if (s.name->empty()) return Error("interface name is empty");
    if (s.name->size() > kMaxInterfaceName)
      return make_error("interface name is {} bytes long, at most {} are allowed", s.name->size(), kMaxInterfaceName);
    if (s.name->find('%') != std::string::npos || s.name->find('\0') != std::string::npos)
      return make_error("interface name '{}' is not allowed", *s.name);
  }

  Fd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (tun.get() < 0) return os_error("cannot open /dev/net/tun");
  ifreq ifr{};
  Offloads offloads;
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (s.name) copy_name(ifr, *s.name);
  if (::ioctl(tun.get(), TUNSETIFF, &ifr) == 0) {
    offloads.vnet = true;
  } else {
    // A kernel without the header: bare packets, as without offloads.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (s.name) copy_name(ifr, *s.name);
    if (::ioctl(tun.get(), TUNSETIFF, &ifr) < 0) return os_error("cannot create the TUN interface");
  }
  std::string name(ifr.ifr_name, strnlen(ifr.ifr_name, sizeof ifr.ifr_name));
  if (offloads.vnet) {
    int hdr_len = static_cast<int>(kVnetHdrLen);
    if (::ioctl(tun.get(), TUNSETVNETHDRSZ, &hdr_len) == 0 &&
        ::ioctl(tun.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0) {
      offloads.tso = true;
    }
    // Without them the header stays, always empty: packets come whole.
  }

  // From here on, closing `tun` removes the interface again.
  Fd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (ctl.get() < 0) return os_error("cannot open a control socket");
  copy_name(ifr, name);
  ifr.ifr_mtu = s.mtu;
  if (::ioctl(ctl.get(), SIOCSIFMTU, &ifr) < 0) return os_error(fmt::format("cannot set MTU {}", s.mtu));
  copy_name(ifr, name);
  if (::ioctl(ctl.get(), SIOCGIFINDEX, &ifr) < 0) return os_error("cannot look up the interface index");
  int ifindex = ifr.ifr_ifindex;
  if (auto ok = no_ipv6_addresses(ifindex); !ok)
    return std::move(ok).error().context("cannot turn off IPv6 addresses on the interface");
  if (auto ok = add_address(ifindex, s.address, s.prefix_len); !ok) {
    return std::move(ok).error().context(fmt::format("cannot assign {}.{}.{}.{}/{}", s.address[0], s.address[1],
                                                     s.address[2], s.address[3], s.prefix_len));
  }
  copy_name(ifr, name);
  if (::ioctl(ctl.get(), SIOCGIFFLAGS, &ifr) < 0) return os_error("cannot read the interface flags");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(ctl.get(), SIOCSIFFLAGS, &ifr) < 0) return os_error("cannot bring the interface up");
  return Created{std::move(tun), std::move(name), offloads};
}

}  // namespace

TunOpenResult open_tun(asio::any_io_executor ex, const TunSettings& settings) {
  auto created = create_interface(settings);
  if (!created) return unexpected(TunOpenError{TunOpenError::Step::Create, std::move(created).error()});
  auto dev = std::make_unique<LinuxTun>(ex, created->name, created->offloads.vnet, created->offloads.tso,
                                       settings.mtu);
  if (auto ok = dev->assign(std::move(created->fd)); !ok)
    return unexpected(TunOpenError{TunOpenError::Step::Async, std::move(ok).error()});
  return TunOpenResult(std::unique_ptr<TunInterface>(std::move(dev)));
}

}  // namespace kavlo::platform
