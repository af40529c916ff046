#pragma once
// The DNS proxy's own server connection: TLS, WebSocket and a handshake that
// trusts the prekey bundle file alone, then encrypted DnsQuery out and
// DnsResponse back; and the loop that rebuilds it with back-off.

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include <boost/asio/awaitable.hpp>

#include "client/dns_proxy/dns_proxy.hpp"
#include "client/session/server_endpoint.hpp"
#include "client/session/server_session.hpp"
#include "client/transport/websocket.hpp"
#include "core/async/channel.hpp"
#include "core/crypto/ratchet.hpp"
#include "core/error.hpp"

namespace kavlo::dns_proxy {

// connect_dns_tunnel opens the connection to `path` (within `connect_limit`,
// its TLS and WebSocket work on `transport_ex` when given) and runs the DNS
// handshake, waiting up to `hello_limit` for the ServerHello, whose contents
// are not used: the session comes from the bundle's keys, its one-time prekey
// included. Those keys are what authenticate the server on this connection,
// so the endpoint's SNI name and identity check play no part here.
asio::awaitable<Result<session::ServerSession>> connect_dns_tunnel(const session::ServerEndpoint& endpoint,
                                                          const session::Credentials& credentials, std::string path,
                                                          Millis connect_limit, Millis hello_limit,
                                                          std::optional<asio::any_io_executor> transport_ex);

// dns_reconnect_loop runs one connection after another for as long as the
// request channel is open: requests wait in it while no connection exists,
// and each new connection first fails those it finds queued. Each
// connection's TLS and WebSocket work runs on `transport` when given.
asio::awaitable<void> dns_reconnect_loop(std::shared_ptr<DnsProxy> proxy, async::Receiver<DnsTunnelRequest> requests,
                                         std::optional<asio::any_io_executor> transport = std::nullopt);

}  // namespace kavlo::dns_proxy
