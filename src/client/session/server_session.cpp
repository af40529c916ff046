/*
 * Splits the WebSocket into its sender and receiver tasks, counting held payloads in start.held,
 * then runs the kind's handshake over them. On failure the handshake's error is returned and both
 * ends are dropped; on success the ratchet state is wrapped in a shared GuardedRatchet.
 */
#include "client/session/server_session.hpp"

namespace kavlo::session {

asio::awaitable<Result<ServerSession>> start_session(transport::WsStream ws, const Credentials& credentials,
                                                     SessionStart start) {
  auto [sender, receiver] = transport::spawn_websocket_tasks(std::move(ws), std::move(start.held));
  auto state = co_await client_handshake(start.kind, sender, receiver, *credentials.identity_key,
                                         *credentials.prekey_bundle, start.server_identity, std::move(start.host),
                                         start.port, start.reply_timeout);
  if (!state) co_return std::move(state).error();
  auto ratchet = std::make_shared<GuardedRatchet>(std::move(*state));
  co_return ServerSession{std::move(sender), std::move(receiver), std::move(ratchet)};
}

}  // namespace kavlo::session
