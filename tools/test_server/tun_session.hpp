#pragma once
// The test server's full-tunnel session (paths ending in "/tun"): after the
// handshake it assigns an address from 198.18.0.0/24 and carries IP packets:
// to and from the server's TUN device when it has one, else it answers ICMP
// echo requests sent to its gateway 198.18.0.1 itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/transport/websocket.hpp"
#include "core/bytes.hpp"
#include "core/crypto/ratchet_responder.hpp"
#include "platform/tun_interface.hpp"

namespace kavlo::test_server {

// TunRecord is what full-tunnel sessions received, for tests to read.
class TunRecord {
 public:
  struct Frame {
    uint32_t flow_id = 0;
    Bytes payload;
  };
  void add(Frame f) {
    std::lock_guard g(mu_);
    frames_.push_back(std::move(f));
  }
  void add_session() {
    std::lock_guard g(mu_);
    ++sessions_;
  }
  void end_session() {
    std::lock_guard g(mu_);
    ++ended_;
  }
  std::vector<Frame> frames() const {
    std::lock_guard g(mu_);
    return frames_;
  }
  // keepalives lists the times (Unix ms) of the keepalives received on flow 0.
  std::vector<uint64_t> keepalives() const;
  size_t sessions() const {
    std::lock_guard g(mu_);
    return sessions_;
  }
  // ended counts the sessions whose connection is over.
  size_t ended() const {
    std::lock_guard g(mu_);
    return ended_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Frame> frames_;
  size_t sessions_ = 0;
  size_t ended_ = 0;
};

// TunAction is one thing a session sends right after the assignment.
struct TunAction {
  enum class Kind {
    Frame,       // a data message holding `flow_id` and `payload` as a multiplexed frame
    Plaintext,   // a message of type `msg_type` whose plaintext is `payload` as is
    Assignment,  // `payload` (JSON) as another assignment
    Raw,         // `raw` sent unencrypted, as it is
    Close,       // a WebSocket Close, then the end of the session
    Drop,        // the TCP connection cut without a Close
    Pause,       // wait `delay` before the next action
  };
  Kind kind = Kind::Frame;
  uint32_t flow_id = 1;
  Bytes payload;
  uint8_t msg_type = 0x01;
  transport::WsMessage raw;
  std::chrono::milliseconds delay{0};
};

struct TunOptions {
  // Serve paths ending in "/tun" as full-tunnel sessions; otherwise they get
  // the encrypted echo like every other path. The program always serves them.
  bool enabled = false;
  // The assignment's JSON text; empty: the next free address of the pool with
  // gateway 198.18.0.1 and MTU 1400. `send_assignment` false sends none.
  std::string assignment;
  bool send_assignment = true;
  std::vector<TunAction> after_assignment;
  std::shared_ptr<TunRecord> record;  // optional
  // The server's TUN device of this name (198.18.0.1/24, MTU 1400) in its own
  // network namespace: sessions with an address from the pool exchange their
  // packets with it, and nobody answers echo requests but the system.
  std::optional<std::string> device;
  platform::TunFactory open_device;  // empty: platform::open_tun; tests pass a double
};

// TunPool hands out the host part of addresses, 2 to 254, round robin.
class TunPool {
 public:
  uint8_t next() {
    std::lock_guard g(mu_);
    uint8_t host = next_;
    next_ = next_ == 254 ? 2 : static_cast<uint8_t>(next_ + 1);
    return host;
  }

 private:
  std::mutex mu_;
  uint8_t next_ = 2;
};

class TunForwarder;

// serve_tun_session runs one session after the handshake, until the client
// goes; `forwarder` is the server's TUN device, or null without one.
boost::asio::awaitable<void> serve_tun_session(transport::WsStream& ws, crypto::RatchetResponder& session,
                                               const TunOptions& options, TunPool& pool, TunForwarder* forwarder);

// echo_reply is the answer to an ICMP echo request for the gateway; nullopt for any other packet.
std::optional<Bytes> echo_reply(ByteView packet);

}  // namespace kavlo::test_server
