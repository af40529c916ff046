#pragma once
// StreamRelay: one proxied TCP connection carried over a server connection of
// its own (TLS WebSocket, handshake and Double Ratchet per client connection).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/session/server_endpoint.hpp"
#include "client/transport/websocket.hpp"
#include "core/async/relocatable.hpp"
#include "core/bytes.hpp"
#include "core/crypto/ratchet.hpp"
#include "core/error.hpp"

namespace kavlo::session {
struct ServerSession;
}  // namespace kavlo::session

namespace kavlo::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Bytes read from the local client per frame, and data frames the downlink
// holds for the local writer.
inline constexpr size_t kRelayReadSize = 8192;
inline constexpr size_t kRelayWriterQueue = 100;
// The downlink waits while the frames it holds for the local writer weigh
// this much, until they weigh less than the low mark. With the connection's
// own receive queue (transport::kWsReceiveQueueHigh) a client that stops reading keeps
// about 1.5 MiB waiting in its relay; the rest waits at the server.
inline constexpr size_t kRelayWriterQueueHigh = 512u << 10;
inline constexpr size_t kRelayWriterQueueLow = 256u << 10;

class StreamRelay {
 public:
  // connect opens the relay's own server connection to the endpoint's path
  // and runs the relay handshake. Errors carry the context "Failed to connect StreamRelay".
  // With a relocation, the connection's TLS and WebSocket work moves to its
  // spare loop while it carries a heavy stream.
  static asio::awaitable<Result<StreamRelay>> connect(const session::ServerEndpoint& endpoint,
                                                      const session::Credentials& credentials,
                                                      std::optional<async::Relocation> relocation = std::nullopt);

  // send_frame pads, encrypts and queues `plaintext` as one data frame.
  Result<void> send_frame(ByteView plaintext);

  // run relays between `local` and the server until both directions have
  // ended. It fails only when the server side broke (a frame that does not
  // decrypt, the connection lost without a close); the local connection is
  // then reset, never closed as if the data were complete. With a
  // `client_fin_limit`, a relay whose client has ended its side and that
  // delivers nothing to it for that long is ended, its client reset.
  asio::awaitable<Result<void>> run(tcp::socket local, std::chrono::milliseconds client_fin_limit = {});

  // held_bytes is what the relay received for its client and has not
  // written to it yet: its connection's receive queue and the writer's (tests).
  size_t held_bytes() const;

  StreamRelay(StreamRelay&&) noexcept;
  StreamRelay& operator=(StreamRelay&&) noexcept;
  ~StreamRelay();

 private:
  StreamRelay(session::ServerSession s, std::shared_ptr<async::ByteTally> held);
  std::unique_ptr<session::ServerSession> s_;  // until run takes it
  std::shared_ptr<async::ByteTally> held_;
};

}  // namespace kavlo::tunnel
