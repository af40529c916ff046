#include "client/proxy/route.hpp"

namespace kavlo::proxy {
namespace {

class DisabledRouter final : public Router {
 public:
  bool enabled() const override { return false; }
  asio::awaitable<RouteDecision> route_for_domain(std::string) override { co_return RouteDecision::Tunnel; }
  asio::awaitable<std::optional<std::vector<asio::ip::address>>> resolve_host_cached(std::string) override {
    co_return std::nullopt;
  }
  RouteDecision route_for_host_and_ips(std::string_view, std::span<const asio::ip::address>) override {
    return RouteDecision::Tunnel;
  }
};

}  // namespace

std::shared_ptr<Router> disabled_router() { return std::make_shared<DisabledRouter>(); }

}  // namespace kavlo::proxy
