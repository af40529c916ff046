#pragma once
// ServerSession: one connection to the server once its handshake is done:
// the WebSocket's two ends and the session's ratchet behind its one guard.
// Every session kind starts from one and reads it with receive_frames.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/config/routing_sections.hpp"
#include "client/session/guarded_ratchet.hpp"
#include "client/session/handshake.hpp"
#include "client/session/server_endpoint.hpp"
#include "client/transport/websocket.hpp"
#include "core/async/channel.hpp"
#include "core/error.hpp"

namespace kavlo::session {

struct ServerSession {
  transport::WsSender sender;
  transport::WsReceiver receiver;
  std::shared_ptr<GuardedRatchet> ratchet;
};

// SessionStart is what a kind asks of the handshake beyond its keys.
struct SessionStart {
  TunnelKind kind;
  std::optional<config::ServerIdentityConfig> server_identity = std::nullopt;  // none: nothing is checked
  std::string host;  // as the server identity check names it
  uint16_t port = 0;
  std::chrono::milliseconds reply_timeout = kHandshakeReplyTimeout;
  // The payloads received and not yet taken count here when given.
  std::shared_ptr<async::ByteTally> held = nullptr;
};

// start_session starts the connection's tasks on `ws` and runs the kind's
// handshake with `credentials`; the error is the handshake's own.
asio::awaitable<Result<ServerSession>> start_session(transport::WsStream ws, const Credentials& credentials,
                                                     SessionStart start);

}  // namespace kavlo::session
