#pragma once
// Reading, writing and ending the proxied connections' sockets.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/bytes.hpp"

namespace kavlo::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// read_socket_some reads what `socket` holds, waiting only when it holds
// nothing; at its end it yields asio::error::eof, like async_read_some. The
// reactor retries a read that found the socket drained only at the next
// readiness edge, and a socket whose end was already seen gets none: a plain
// async read there waits for ever. Reading in place first never does.
// `emptied`: the caller's last read took all the socket held, and no end was
// seen since; the reactor's own read, tried at once, then stands for the read
// in place that would find nothing.
asio::awaitable<std::pair<boost::system::error_code, size_t>> read_socket_some(tcp::socket& socket,
                                                                             std::span<uint8_t> buf,
                                                                             bool emptied = false);

// may_complete_in_place counts one more socket call of this thread's run done
// in place; false once the run is long enough that the caller should let the
// others on its thread have their turn first (a trip through the scheduler).
bool may_complete_in_place();

// read_socket_chunk is read_socket_some into a buffer of its own, of the size
// of what came, at most `max`. While the socket holds nothing it holds no
// buffer: a connection that waits costs its socket, not a read buffer. The
// wait re-arms the socket's readiness, so a drained or ended socket is seen.
// `emptied`: the caller's last read took all the socket held (a chunk short
// of `max`), so this one waits first instead of trying a read that finds none.
asio::awaitable<std::pair<boost::system::error_code, Bytes>> read_socket_chunk(tcp::socket& socket, size_t max,
                                                                             bool emptied = false);

// Chunks bound for a client at most gathered into one write, and their bytes:
// a writer that fell behind catches up in large steps, yet takes from its
// queue often enough for a reader that keeps reading to count as moving.
inline constexpr size_t kGatherChunks = 64;
inline constexpr size_t kGatherBytes = 1u << 20;

// take_queued adds to `batch` the chunks already queued on `queue` (anything
// with try_recv() giving an optional Bytes), within those bounds.
template <class Queue>
void take_queued(Queue& queue, std::vector<Bytes>& batch) {
  size_t bytes = 0;
  for (const Bytes& b : batch) bytes += b.size();
  while (batch.size() < kGatherChunks && bytes < kGatherBytes) {
    auto more = queue.try_recv();
    if (!more) break;
    bytes += more->size();
    batch.push_back(std::move(*more));
  }
}

// reset_connection ends a TCP connection with a reset (SO_LINGER 0), so the
// peer cannot mistake a failure for the end of the data.
void reset_connection(tcp::socket& socket);

// How long a finished connection waits for its client to end its side.
inline constexpr std::chrono::milliseconds kFinishLimit{2000};

// finish_connection ends a connection whose reply is complete: it sends our
// end and drops what the client still sends until the client ends its side
// (or `limit` passes). Closed with input unread, the socket would answer with
// a reset, which throws away the end of the reply the client has not read yet.
// `end_sent`: our end already went out, and is not sent again.
asio::awaitable<void> finish_connection(tcp::socket& socket, std::chrono::milliseconds limit = kFinishLimit,
                                        bool end_sent = false);

// progress_look: how often a connection held after its client's end looks
// whether the client took more of what was written to it (a tenth of the
// limit): a byte it takes counts as delivered from when it is seen, so the
// limit runs from the last one, give or take a tenth.
inline std::chrono::milliseconds progress_look(std::chrono::milliseconds limit) {
  return std::max(limit / 10, std::chrono::milliseconds(10));
}

// PeerProgress tells whether the peer of a TCP socket has taken more of what
// was sent to it since the last look: one write to a slow reader may outlast
// a limit on silence while its bytes still reach the reader.
class PeerProgress {
 public:
  explicit PeerProgress(tcp::socket& socket);
  // moved: more was taken since the last call (or since construction).
  bool moved();

 private:
  tcp::socket& socket_;
  std::optional<uint64_t> acked_;
};

}  // namespace kavlo::net
