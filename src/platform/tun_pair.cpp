/*
 * Implements the test device from tun_pair.hpp: make_tun_pair opens a SOCK_SEQPACKET Unix socket
 * pair, wraps one end in PairTun through an asio stream descriptor and returns the other end as a
 * PeerFd. The socket keeps message boundaries, so each send or recv on either side moves one
 * packet. PairTun reports the peer's close as EBADFD from read, try_read and write_packet alike.
 * PeerFd owns its descriptor and sets it to -1 once closed.
 */
#include "platform/tun_pair.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavlo::platform {
namespace {

class PairTun final : public TunInterface {
 public:
  PairTun(asio::any_io_executor ex, int fd, std::string name) : desc_(ex, fd), name_(std::move(name)) {}

  std::string name() const override { return name_; }

  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) override {
    auto [ec, n] = co_await desc_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
    // The peer's close stands for the interface being deleted.
    if (ec == asio::error::eof) co_return Error::from_errno(EBADFD);
    if (ec) co_return Error::from_code(ec);
    co_return n;
  }

  // Reads without waiting, straight on the socket with MSG_DONTWAIT: nullopt means no packet is
  // queued right now. EINTR is retried in the loop, and any other errno becomes the result's
  // error.
  std::optional<Result<size_t>> try_read(std::span<uint8_t> buf) override {
    for (;;) {
      const ssize_t n = ::recv(desc_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Result<size_t>(Error::from_errno(EBADFD));  // the peer's close, as in read
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return Result<size_t>(Error::from_errno(errno));
    }
  }

 protected:
  // broken_pipe and connection_reset both mean the peer end is gone, so they become the same
  // EBADFD as end of file in read.
  asio::awaitable<Result<void>> write_packet(ByteView packet) override {
    auto [ec, n] = co_await desc_.async_write_some(asio::buffer(packet.data(), packet.size()),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset) co_return Error::from_errno(EBADFD);
    if (ec) co_return Error::from_code(ec);
    co_return Result<void>{};
  }

 private:
  asio::posix::stream_descriptor desc_;
  std::string name_;
};

}  // namespace

// Closes the descriptor held before taking the other's. The self-check keeps a self-move from
// closing the descriptor it would then keep.
PeerFd& PeerFd::operator=(PeerFd&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

PeerFd::~PeerFd() { close(); }

// Setting -1 after closing makes a second close, or the destructor after an explicit close, do
// nothing.
void PeerFd::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::pair<std::unique_ptr<TunInterface>, PeerFd>> make_tun_pair(asio::any_io_executor ex, std::string name) {
  int fds[2];
  // fds[0] becomes the device's end and fds[1] the peer's; SOCK_CLOEXEC keeps both out of executed
  // child programs.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return Error::from_errno(errno);
  PeerFd peer(fds[1]);
  std::unique_ptr<TunInterface> dev = std::make_unique<PairTun>(ex, fds[0], std::move(name));
  return std::pair{std::move(dev), std::move(peer)};
}

}  // namespace kavlo::platform
