#pragma once
// The test server's relay and multiplexed-tunnel sessions: after the
// handshake they connect the client's targets, on loopback only, and copy
// bytes both ways.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/transport/websocket.hpp"
#include "core/async/channel.hpp"
#include "core/async/relocatable.hpp"
#include "core/async/workers.hpp"
#include "core/crypto/ratchet_responder.hpp"
#include "core/error.hpp"

namespace kavlo::test_server {

// SessionRecord counts what the sessions saw, for tests to check the client's
// ordering promises.
struct SessionRecord {
  std::atomic<int> sessions{0};
  std::atomic<int> frames_out_of_order{0};  // a client message whose number went backwards
  std::atomic<int> data_before_created{0};  // data for a flow the server had not confirmed yet
  std::atomic<int> data_after_close{0};     // data for a flow after the client's CloseFlow
  std::atomic<int> close_flows{0};          // CloseFlow messages from the client
  std::atomic<int64_t> bytes_to_targets{0};
  std::atomic<int> flows_sealed_apart{0};   // streams (flows, relays) whose seals were handed off from their reads

  void add_target(std::string t) {
    std::lock_guard g(mu);
    targets.push_back(std::move(t));
  }
  std::vector<std::string> target_list() const {
    std::lock_guard g(mu);
    return targets;
  }

 private:
  mutable std::mutex mu;
  std::vector<std::string> targets;  // "host:port" as the client asked, in arrival order
};

// Injected is one message the multiplexed session sends the client out of turn.
struct Injected {
  enum class Kind {
    Padded,    // `bytes` padded and encrypted with `type`: a mux frame of the test's making
    Unpadded,  // `bytes` encrypted as they are, with no padded-frame length in front
    Raw,       // `bytes` as the binary message itself, no envelope
    Text,      // `bytes` as a text message
  };
  Kind kind = Kind::Padded;
  Bytes bytes;
  uint8_t type = 0x01;
};

struct SessionOptions {
  // Serve "/mux" paths as the multiplexed tunnel and every other path but
  // "/tun" and "/dns" as a relay; when false they get the encrypted echo.
  bool enabled = false;
  // Target names the server knows, each to a loopback address; "localhost"
  // and names ending in ".localhost" are 127.0.0.1. Nothing else resolves.
  std::map<std::string, std::string> names;

  // Faults for tests.
  bool withhold_flow_created = false;  // connect flows but never confirm them
  int cut_after_frames = -1;           // drop TCP, no close frame, after this many data frames from the client
  int stop_reading_after_frames = -1;  // multiplexed: read nothing more, connection kept open, after this many
  int tamper_message = -1;             // flip a ciphertext byte of the n-th message sent (1-based)
  int relay_close_code = 1000;         // the code of a relay's Close once its target ended (0: a Close without one)
  std::vector<Injected> inject;        // sent, in order, right after flow 1's FlowCreated
  std::shared_ptr<SessionRecord> record;  // optional
  // When a multiplexed flow's reading and sealing move to other threads.
  async::RelocationPolicy flow_relocation{};
};

// resolve_target is where the server connects for a client's target: a
// loopback address, or an error naming why not.
Result<boost::asio::ip::tcp::endpoint> resolve_target(std::string_view host, uint16_t port,
                                                      const SessionOptions& options);

// write_batches sends what is queued on `out` until a nullopt or the last
// sender's end, every message already waiting in one write; a failed write
// closes the transport.
boost::asio::awaitable<void> write_batches(transport::WsStream& ws,
                                           async::Receiver<std::optional<transport::WsMessage>> out);

// serve_relay_session reads the target frame, connects it and relays until
// either side ends; the target's end becomes a WebSocket close. A target
// that streams is read on one of `loops` and sealed on another.
boost::asio::awaitable<void> serve_relay_session(transport::WsStream& ws, crypto::RatchetResponder session,
                                                 const SessionOptions& options, async::Workers loops);

// serve_mux_session answers CreateFlow with FlowCreated or FlowFailed, relays
// every flow to its target and closes flows both ways, on the connection's
// thread; a flow that streams is read on one of `loops` and sealed on
// another.
boost::asio::awaitable<void> serve_mux_session(transport::WsStream& ws, crypto::RatchetResponder session,
                                               const SessionOptions& options, async::Workers loops);

}  // namespace kavlo::test_server
