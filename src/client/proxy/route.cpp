/*
 * Two Routers behind factory functions: one answers Tunnel to every host and resolves no name, the
 * other hands each call on to a shared split-tunnel engine and returns its answer unchanged.
 */
#include "client/proxy/route.hpp"

#include "client/routing/split_tunnel.hpp"

namespace kavlo::proxy {
namespace {

// None of its coroutines await anything; each returns its fixed answer at once.
class DisabledRouter final : public Router {
 public:
  bool enabled() const override { return false; }
  asio::awaitable<routing::RouteDecision> route_for_domain(std::string) override { co_return routing::RouteDecision::Tunnel; }
  asio::awaitable<std::optional<std::vector<asio::ip::address>>> resolve_host_cached(std::string) override {
    co_return std::nullopt;
  }
  routing::RouteDecision route_for_host_and_ips(std::string_view, std::span<const asio::ip::address>) override {
    return routing::RouteDecision::Tunnel;
  }
};

class EngineRouter final : public Router {
 public:
  explicit EngineRouter(std::shared_ptr<const routing::SplitTunnel> engine) : engine_(std::move(engine)) {}
  // The engine's config is read on each call, so the answer follows whatever config() returns at
  // that moment.
  bool enabled() const override { return engine_->config().enabled; }
  asio::awaitable<routing::RouteDecision> route_for_domain(std::string host) override {
    co_return co_await engine_->route_for_domain(std::move(host));
  }
  asio::awaitable<std::optional<std::vector<asio::ip::address>>> resolve_host_cached(std::string host) override {
    co_return co_await engine_->resolve_host_cached(std::move(host));
  }
  routing::RouteDecision route_for_host_and_ips(std::string_view host, std::span<const asio::ip::address> ips) override {
    return engine_->route_for_host_and_ips(host, ips);
  }

 private:
  // Shared and const: this class only reads the engine, which other holders may use as well.
  std::shared_ptr<const routing::SplitTunnel> engine_;
};

}  // namespace

std::shared_ptr<Router> disabled_router() { return std::make_shared<DisabledRouter>(); }

std::shared_ptr<Router> split_tunnel_router(std::shared_ptr<const routing::SplitTunnel> engine) {
  return std::make_shared<EngineRouter>(std::move(engine));
}

}  // namespace kavlo::proxy
