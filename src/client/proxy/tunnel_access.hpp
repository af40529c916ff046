#pragma once
// The front-ends' way into the tunnel sessions: the shared multiplexed-tunnel
// slot, flows, and the per-connection relay.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/proxy/proxy_context.hpp"
#include "client/tunnel/mux_tunnel.hpp"
#include "core/async/channel.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"

namespace kavlo::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// MuxWording: the SOCKS5 connector and plain HTTP forwarding word their
// tunnel lines and errors differently.
struct MuxWording {
  const char* log_target;
  const char* dead_warning;   // logged when the slot's tunnel has died
  bool log_connected;         // log "Multiplexed tunnel connected to ..." after a connect
  std::string connect_error;  // the error around a failed connect
};

// acquire_mux_tunnel takes the slot lock (in arrival order), replaces a dead
// tunnel, connects one when the slot is empty (bounded by the context's
// deadlines) and returns a handle; the lock is released before it returns.
asio::awaitable<Result<std::shared_ptr<tunnel::MuxTunnel>>> acquire_mux_tunnel(const ProxyContext& ctx,
                                                                               const std::string& path,
                                                                               const MuxWording& wording);

// OpenedFlow: a flow's channel ends; dropping `flow` (or close()) and the
// copies of `failed`, which hold it too, closes it at the server. After `rx`
// ended, `failed` tells an error end from the server's close.
struct OpenedFlow {
  // The tunnel goes with the flow, so a replaced tunnel lives while it has
  // flows; the flow is dropped first.
  struct Held {
    std::shared_ptr<tunnel::MuxTunnel> tunnel;
    tunnel::MuxFlow flow;
  };
  uint32_t flow_id = 0;
  tunnel::MuxFlowSender tx;
  async::Receiver<Bytes> rx;
  std::function<bool()> failed;
  std::shared_ptr<Held> flow;

  // Why the flow failed, once it has.
  std::optional<Error> failure() const { return flow ? flow->flow.failure() : std::nullopt; }
  void close() { flow.reset(); }
};

// open_flow asks the tunnel for a flow to host:port; the error is the tunnel's.
asio::awaitable<Result<OpenedFlow>> open_flow(std::shared_ptr<tunnel::MuxTunnel> tunnel, std::string host,
                                              uint16_t port);

// run_stream_relay carries the client connection over a relay connection of
// its own: it connects the relay, tells the server `target` ("host:port"),
// sends `pending` (bytes already read off the client) and relays until the
// relay ends. `peer` only names the client in the log. When the relay cannot
// be started the client is reset.
asio::awaitable<Result<void>> run_stream_relay(tcp::socket client, tcp::endpoint peer, std::string target,
                                               const ProxyContext& ctx, Bytes pending);

}  // namespace kavlo::proxy
