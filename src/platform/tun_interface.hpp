#pragma once
// TunInterface: an open TUN interface carrying bare IP packets, one per read or
// write (a device with offloads cuts and merges them, tun_offload.hpp).
// Linux's lives in tun_linux.cpp; tun_pair.hpp has a socket-pair double.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace kavlo::platform {

namespace asio = boost::asio;

// Longest interface name the kernel takes (its buffer holds 16 bytes with the NUL).
inline constexpr size_t kMaxInterfaceName = 15;

struct TunSettings {
  std::optional<std::string> name;  // absent: the system picks the next free name
  std::array<uint8_t, 4> address{};
  uint8_t prefix_len = 24;
  uint16_t mtu = 1420;
};

class TunInterface {
 public:
  virtual ~TunInterface() = default;  // closing removes the interface, its address and its route

  // name is the interface's name as the system knows it.
  virtual std::string name() const = 0;

  // read waits for one packet and returns its length; a packet longer than
  // `buf` is cut. The error carries the system's code.
  virtual asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf) = 0;

  // try_read is read for a packet already queued: nullopt, without waiting,
  // when there is none (or the device cannot tell). A loop that drains the
  // queue this way hands its packets on in one turn instead of one wake-up each.
  virtual std::optional<Result<size_t>> try_read(std::span<uint8_t>) { return std::nullopt; }

  // holds_packets: packets already taken from the system wait in the device,
  // so try_read returns the next without a system call.
  virtual bool holds_packets() const { return false; }

  // write sends one IPv4 or IPv6 packet; an empty packet or any other version
  // is refused with an invalid-data error and never reaches the system.
  asio::awaitable<Result<void>> write(ByteView packet);

  // write_all writes `packets` in their order, as write() would one by one,
  // and hands each refusal or failure to `failed`. A device with offloads
  // writes a flow's consecutive TCP segments as one.
  virtual asio::awaitable<void> write_all(std::span<const ByteView> packets,
                                          const std::function<void(const Error&)>& failed);

 protected:
  virtual asio::awaitable<Result<void>> write_packet(ByteView packet) = 0;
};

// check_tun_packet is the refusal write() applies.
Result<void> check_tun_packet(ByteView packet);

// is_device_gone: the error means the interface no longer exists, so every
// later read and write fails the same way.
bool is_device_gone(const Error& e);

// TunOpenError tells which step of opening failed.
struct TunOpenError {
  enum class Step { Create, Async };
  Step step = Step::Create;
  Error error;
};
using TunOpenResult = Expected<std::unique_ptr<TunInterface>, TunOpenError>;

// TunFactory opens a device; the packet loop's tests pass their own.
using TunFactory = std::function<TunOpenResult(asio::any_io_executor, const TunSettings&)>;

// open_tun creates a TUN interface (no packet-info header), gives it the
// address with its prefix (which also routes that network through it), the
// MTU and the up flag, all through ioctl and netlink; then registers it on
// `ex`. A failure removes whatever was created. The offloads (checksums,
// TSO) are turned on when the kernel has them; packets read and written stay
// bare IP packets of at most the MTU either way.
TunOpenResult open_tun(asio::any_io_executor ex, const TunSettings& settings);

}  // namespace kavlo::platform
