/*
 * Checks outgoing packets and writes them to a device. write() applies check_tun_packet before the
 * device's write_packet, and write_all keeps going after each failure.
 */
#include "platform/tun_interface.hpp"

#include <cerrno>

namespace kavlo::platform {

Result<void> check_tun_packet(ByteView packet) {
  if (packet.empty()) return Error("invalid data: empty packet", std::make_error_code(std::errc::invalid_argument));
  // The IP version is the top four bits of the first byte: 0x45 gives 4, 0x60 gives 6.
  unsigned version = packet[0] >> 4;
  if (version != 4 && version != 6) {
    return Error(fmt::format("invalid data: IP version {} is neither 4 nor 6", version),
                 std::make_error_code(std::errc::invalid_argument));
  }
  return {};
}

asio::awaitable<Result<void>> TunInterface::write(ByteView packet) {
  if (auto ok = check_tun_packet(packet); !ok) co_return ok;
  co_return co_await write_packet(packet);
}

asio::awaitable<void> TunInterface::write_all(std::span<const ByteView> packets,
                                             const std::function<void(const Error&)>& failed) {
  for (ByteView p : packets) {
    auto ok = co_await write(p);
    if (!ok) failed(ok.error());
  }
}

bool is_device_gone(const Error& e) {
  auto code = e.code();
  // Only system and generic codes are errno values; the same number in another category means
  // something else.
  if (code.category() != std::system_category() && code.category() != std::generic_category()) return false;
  // EBADFD: the interface was deleted under the open descriptor.
  switch (code.value()) {
    case EBADFD:
    case EBADF:
    case ENODEV:
    case ENXIO:
      return true;
    default:
      return false;
  }
}

}  // namespace kavlo::platform
