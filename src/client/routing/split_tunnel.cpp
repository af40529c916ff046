#include "client/routing/split_tunnel.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/routing/builtin_lists.hpp"
#include "client/routing/dns_cache.hpp"
#include "client/routing/rule_loader.hpp"
#include "client/routing/unicode_text.hpp"
#include "core/log.hpp"

namespace kavlo::routing {

namespace asio = boost::asio;
namespace ip = asio::ip;

namespace {

constexpr const char* kTarget = "kavlo::split_tunnel";

// The user's tunnel and bypass name lists, then the built-in always-tunnelled
// names: the part both decisions share, in the same order.
std::optional<RouteDecision> named_list_decision(std::string_view host, const SplitTunnelRules& rules) {
  if (domain_set_matches(host, rules.tunnel_domain_set)) {
    LOG_DEBUG(kTarget, "Host {} matches tunnel domain list", host);
    return RouteDecision::Tunnel;
  }
  if (domain_set_matches(host, rules.bypass_domain_set)) {
    LOG_DEBUG(kTarget, "Host {} matches bypass domain list", host);
    return RouteDecision::Bypass;
  }
  if (is_builtin_force_tunnel_domain(host)) {
    LOG_DEBUG(kTarget, "Host {} matches force tunnel domain list", host);
    return RouteDecision::Tunnel;
  }
  return std::nullopt;
}

bool holds_exact_cn(const std::vector<std::string>& countries) {
  return std::find(countries.begin(), countries.end(), "CN") != countries.end();
}

// The "CN" ranges as one table, built on first use from the built-in list
// (texts that do not parse are skipped). Same verdicts as testing each text.
const IpNetworkTable& cn_validation_table() {
  static const IpNetworkTable table = [] {
    IpNetworkTable::Builder b;
    const auto list = builtin_country_networks("CN");
    for (auto text : *list) {
      if (auto net = parse_cidr(text)) b.insert(*net);
    }
    return b.freeze();
  }();
  return table;
}

}  // namespace

std::string_view to_string(RouteDecision d) {
  switch (d) {
    case RouteDecision::Tunnel: return "Tunnel";
    case RouteDecision::Bypass: return "Bypass";
    case RouteDecision::Block: return "Block";
  }
  return "Tunnel";
}

SplitTunnelRules SplitTunnelRules::empty() {
  SplitTunnelRules r;
  r.loaded_at = std::chrono::steady_clock::now();
  return r;
}

bool domain_set_matches(std::string_view host, const DomainSet& set) {
  if (set.empty()) return false;
  const std::string lower = unicode_lower(host);
  const std::string_view h = lower;
  if (set.contains(h)) return true;
  // Only suffixes no longer than the set's longest name can be in it: start
  // at the first "." that leaves no more than that.
  const size_t from = h.size() > set.longest() ? h.size() - set.longest() - 1 : 0;
  for (size_t dot = h.find('.', from); dot != std::string_view::npos; dot = h.find('.', dot + 1)) {
    if (set.contains(h.substr(dot + 1))) return true;
  }
  return false;
}

SplitTunnel::SplitTunnel(config::SplitTunnelConfig config, std::shared_ptr<SplitTunnelRulesSlot> rules,
                         std::shared_ptr<HostResolver> resolver)
    : config_(std::move(config)),
      rules_(std::move(rules)),
      resolver_(std::move(resolver)),
      validates_cn_(holds_exact_cn(config_.builtin_bypass_countries)) {}

// g++ 12 takes Asio's coroutine-frame allocation (aligned_alloc, released
// through the frame's own operator delete) for a mismatch once it inlines the
// frame set-up here; the pairing is Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::shared_ptr<SplitTunnel>> SplitTunnel::create(config::SplitTunnelConfig config,
                                                                  std::shared_ptr<HostResolver> resolver,
                                                                  asio::any_io_executor blocking) {
  // Each co_await stands alone in its statement: g++ 12 mishandles the
  // temporaries of one inside a conditional or an argument list.
  ListFileMemory memory;
  SplitTunnelRules loaded = SplitTunnelRules::empty();
  if (config.enabled) loaded = co_await load_split_tunnel_rules(config, blocking, &memory);
  auto slot = std::make_shared<SplitTunnelRulesSlot>(std::make_shared<const SplitTunnelRules>(std::move(loaded)));
  if (config.enabled && config.auto_reload_interval != 0) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex,
                   run_split_tunnel_auto_reload(config, saturating_seconds(config.auto_reload_interval), slot,
                                                blocking, std::move(memory)),
                   asio::detached);
  }
  co_return std::make_shared<SplitTunnel>(std::move(config), std::move(slot), std::move(resolver));
}
#pragma GCC diagnostic pop

std::optional<RouteDecision> SplitTunnel::route_for_domain_at_once(std::string_view host) const {
  if (!config_.enabled) return RouteDecision::Tunnel;
  // This decision's rule set; a reload meanwhile does not change it.
  const auto rules = rules_->load();

  if (config_.block_ads && (domain_set_matches(host, rules->block_domain_set) || is_builtin_ad_domain(host))) {
    LOG_DEBUG(kTarget, "Host {} matches ad/tracker domain list - blocking", host);
    return RouteDecision::Block;
  }
  if (auto d = named_list_decision(host, *rules)) return *d;
  if (validates_cn() && is_builtin_china_domain(host)) return std::nullopt;
  return RouteDecision::Tunnel;
}

asio::awaitable<RouteDecision> SplitTunnel::route_for_domain(std::string host) const {
  if (auto d = route_for_domain_at_once(host)) co_return *d;
  // A built-in "CN" name: bypassed only when an address lies in the "CN" ranges.
  LOG_DEBUG(kTarget, "Host {} matches built-in China domain list, validating IPs", host);
  auto addrs = co_await resolve_host_cached(host);
  if (!addrs) {
    LOG_DEBUG(kTarget, "Host {} DNS resolution failed, routing through tunnel", host);
    co_return RouteDecision::Tunnel;
  }
  const auto& table = cn_validation_table();
  for (const auto& a : *addrs) {
    if (table.contains(a)) {
      LOG_DEBUG(kTarget, "Host {} resolved IPs are in China, bypassing", host);
      co_return RouteDecision::Bypass;
    }
  }
  LOG_DEBUG(kTarget, "Host {} resolved IPs not in China, routing through tunnel", host);
  co_return RouteDecision::Tunnel;
}

RouteDecision SplitTunnel::route_for_host_and_ips(std::string_view host, std::span<const ip::address> ips) const {
  if (!config_.enabled) return RouteDecision::Tunnel;
  const auto rules = rules_->load();

  if (auto d = named_list_decision(host, *rules)) return *d;
  // Every address meets the tunnel table before any meets the bypass table.
  for (const auto& a : ips) {
    if (rules->tunnel_network_table.contains(a)) {
      LOG_DEBUG(kTarget, "IP {} matches tunnel network list", a.to_string());
      return RouteDecision::Tunnel;
    }
  }
  for (const auto& a : ips) {
    if (rules->bypass_network_table.contains(a)) {
      LOG_DEBUG(kTarget, "IP {} matches bypass network list", a.to_string());
      return RouteDecision::Bypass;
    }
  }
  return RouteDecision::Tunnel;
}

asio::awaitable<std::optional<std::vector<ip::address>>> SplitTunnel::resolve_host_cached(std::string host) const {
  auto r = co_await resolver_->resolve(host, 0);
  if (!r) {
    LOG_DEBUG(kTarget, "Failed to resolve {}: {}", host, r.error());
    co_return std::nullopt;
  }
  std::vector<ip::address> out;
  out.reserve(r->size());
  for (const auto& ep : *r) out.push_back(ep.address());
  co_return out;
}

}  // namespace kavlo::routing
