#pragma once
// A TunInterface over one end of a packet socket pair, for tests: the other end
// plays the system's side of the interface. Closing that end makes the device
// fail as a deleted interface does.

#include <memory>
#include <string>
#include <utility>

#include "platform/tun_interface.hpp"

namespace kavlo::platform {

// PeerFd is the system's end of the pair: one packet per send and recv.
class PeerFd {
 public:
  explicit PeerFd(int fd = -1) : fd_(fd) {}
  PeerFd(PeerFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  PeerFd& operator=(PeerFd&& o) noexcept;
  ~PeerFd();
  int get() const { return fd_; }
  void close();

 private:
  int fd_;
};

// make_tun_pair returns the device, registered on `ex`, and its peer end.
Result<std::pair<std::unique_ptr<TunInterface>, PeerFd>> make_tun_pair(asio::any_io_executor ex,
                                                                    std::string name = "pair0");

}  // namespace kavlo::platform
