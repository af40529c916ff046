#pragma once
// The DNS proxy's own server connection: TLS, WebSocket and a handshake that
// trusts the prekey bundle file alone, then encrypted DnsQuery out and
// DnsResponse back; and the loop that rebuilds it with back-off.

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include <boost/asio/awaitable.hpp>

#include "client/dns_proxy/dns_proxy.hpp"
#include "client/transport/websocket.hpp"
#include "core/async/channel.hpp"
#include "core/crypto/ratchet.hpp"
#include "core/error.hpp"

namespace kavlo::dns_proxy {

// dns_handshake sends Hello and waits (bounded, pings and pongs skipped) for
// the ServerHello, whose contents are not used: the session comes from the
// bundle file's keys, its one-time prekey included. Those keys are what
// authenticate the server on this connection.
asio::awaitable<Result<crypto::RatchetState>> dns_handshake(const DnsProxy& proxy, const transport::WsSender& sender,
                                                            transport::WsReceiver& receiver);

// dns_reconnect_loop runs one connection after another for as long as the
// request channel is open: requests wait in it while no connection exists,
// and each new connection first fails those it finds queued. Each
// connection's TLS and WebSocket work runs on `transport` when given.
asio::awaitable<void> dns_reconnect_loop(std::shared_ptr<DnsProxy> proxy, async::Receiver<DnsTunnelRequest> requests,
                                         std::optional<asio::any_io_executor> transport = std::nullopt);

}  // namespace kavlo::dns_proxy
