#pragma once
// client_handshake: Hello, ServerHello, the server identity check, X3DH and
// the start of the Double Ratchet, with the checks and texts of each tunnel kind.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/config/routing_sections.hpp"
#include "client/transport/tls_fingerprint.hpp"
#include "client/transport/websocket.hpp"
#include "core/async/relocatable.hpp"
#include "core/crypto/keys.hpp"
#include "core/crypto/ratchet.hpp"
#include "core/crypto/x3dh.hpp"
#include "core/error.hpp"

namespace kavlo::session {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The tunnel kinds that run the handshake; each has its own log target and texts.
// The relay and the DNS connection take the server's keys from the bundle;
// the DNS connection checks nothing of its ServerHello and logs nothing.
enum class TunnelKind { Relay, Multiplexed, FullTunnel, Dns };

// A server that stays silent does not hold a connection attempt for ever.
inline constexpr std::chrono::seconds kServerConnectTimeout{15};
inline constexpr std::chrono::seconds kHandshakeReplyTimeout{15};

// log_target is the target a kind logs its handshake under.
const char* log_target(TunnelKind kind);

// client_handshake sends Hello on `sender`, waits up to `reply_timeout`
// for the ServerHello on `receiver` (pings and pongs are skipped), checks the
// server's identity when `server_identity` is given, and returns the session.
asio::awaitable<Result<crypto::RatchetState>> client_handshake(
    TunnelKind kind, const transport::WsSender& sender, transport::WsReceiver& receiver, crypto::IdentityKeyPair identity,
    const crypto::X3DHPublicBundle& bundle, const std::optional<config::ServerIdentityConfig>& server_identity,
    std::string host, uint16_t port, std::chrono::milliseconds reply_timeout = kHandshakeReplyTimeout);

// connect_tls_websocket_bounded is connect_tls_websocket, counted in the statistics and limited to `limit`.
asio::awaitable<Result<transport::WsStream>> connect_tls_websocket_bounded(std::string host, uint16_t port, std::string path,
                                                                std::optional<std::string> sni_name,
                                                                transport::TlsFingerprint fingerprint,
                                                                std::chrono::milliseconds limit = kServerConnectTimeout);

// connect_tls_websocket_relocatable is connect_tls_websocket_bounded on a
// strand of the caller's loop that moves to `spare` while the connection
// carries a heavy stream, and back when it calms down (no relocation, or to
// the caller's own loop: it stays).
asio::awaitable<Result<transport::WsStream>> connect_tls_websocket_relocatable(
    std::string host, uint16_t port, std::string path, std::optional<std::string> sni_name,
    transport::TlsFingerprint fingerprint, std::optional<async::Relocation> relocation);

}  // namespace kavlo::session
