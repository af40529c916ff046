#pragma once
// Router: where a proxied destination goes. The split-tunnel engine answers
// behind it; with split tunnelling off every answer is `Tunnel`.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "client/routing/route_decision.hpp"

namespace kavlo::routing {
class SplitTunnel;
}

namespace kavlo::proxy {

namespace asio = boost::asio;

class Router {
 public:
  virtual ~Router() = default;
  // enabled: split tunnelling is on. When it is off nothing is looked up in
  // the clear: a `Tunnel` answer goes straight to the server.
  virtual bool enabled() const = 0;
  virtual asio::awaitable<routing::RouteDecision> route_for_domain(std::string host) = 0;
  // resolve_host_cached gives nothing when the name does not resolve.
  virtual asio::awaitable<std::optional<std::vector<asio::ip::address>>> resolve_host_cached(std::string host) = 0;
  virtual routing::RouteDecision route_for_host_and_ips(std::string_view host,
                                               std::span<const asio::ip::address> ips) = 0;
};

// disabled_router answers `Tunnel` to everything and resolves nothing.
std::shared_ptr<Router> disabled_router();

// split_tunnel_router puts the split-tunnel engine behind the front-ends;
// `enabled` is the engine's `split_tunnel.enabled`.
std::shared_ptr<Router> split_tunnel_router(std::shared_ptr<const routing::SplitTunnel> engine);

}  // namespace kavlo::proxy
