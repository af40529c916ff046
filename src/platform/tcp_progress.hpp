#pragma once
// How much of what was sent on a TCP connection its peer has taken.

#include <cstdint>
#include <optional>

namespace kavlo::platform {

// tcp_bytes_acked is how many bytes the peer of the connected TCP socket
// `fd` has acknowledged so far; nothing where the system does not say.
std::optional<uint64_t> tcp_bytes_acked(int fd);

// tcp_peer_ended: the peer of the connected TCP socket `fd` has ended its
// side or reset the connection, whether or not what it sent before was read.
bool tcp_peer_ended(int fd);

}  // namespace kavlo::platform
