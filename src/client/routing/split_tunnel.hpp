#pragma once
// The split-tunnel engine: for each destination a front-end must reach,
// `Tunnel`, `Bypass` (connect directly) or `Block`.
//
// The rule set is immutable and shared: each decision takes the current one
// at its start, and a reload swaps in a whole new one. No decision waits for
// a reload and no reload waits for a decision, not even one that is inside
// the resolve of a "CN" validation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "client/config/routing_sections.hpp"
#include "client/routing/host_resolver.hpp"
#include "client/routing/ip_network.hpp"
#include "client/routing/list_files.hpp"
#include "client/routing/route_decision.hpp"

namespace kavlo::routing {

// SplitTunnelRules: one loaded rule set, never changed once built.
struct SplitTunnelRules {
  IpNetworkTable bypass_network_table;
  IpNetworkTable tunnel_network_table;
  std::chrono::steady_clock::time_point loaded_at;  // when the load began
  DomainSet bypass_domain_set;
  DomainSet tunnel_domain_set;
  DomainSet block_domain_set;

  // empty: no networks, no names, loaded now.
  static SplitTunnelRules empty();
};

// SplitTunnelRulesSlot holds the current rule set; the engine reads it and
// the reload task replaces it.
class SplitTunnelRulesSlot {
 public:
  explicit SplitTunnelRulesSlot(std::shared_ptr<const SplitTunnelRules> rules) : rules_(std::move(rules)) {}
  std::shared_ptr<const SplitTunnelRules> load() const { return rules_.load(); }
  // store swaps in `rules`; the old set goes when its last reader lets go.
  void store(std::shared_ptr<const SplitTunnelRules> rules) { rules_.store(std::move(rules)); }

 private:
  std::atomic<std::shared_ptr<const SplitTunnelRules>> rules_;
};

// domain_set_matches: the host lower-cased (Unicode mapping), then it and
// every suffix after a "." looked up. For x.y: x.y, X.Y and w.x.y match;
// wx.y and "x.y." do not.
bool domain_set_matches(std::string_view host, const DomainSet& set);

class SplitTunnel {
 public:
  // create loads the rules when `config.enabled` (else an empty set, nothing
  // read or logged) and, when enabled with a non-zero `auto_reload_interval`,
  // spawns the reload task on the caller's executor; it reloads at once and
  // then every interval. `blocking` reads the list files. Never fails.
  static boost::asio::awaitable<std::shared_ptr<SplitTunnel>> create(config::SplitTunnelConfig config,
                                                                    std::shared_ptr<HostResolver> resolver,
                                                                    boost::asio::any_io_executor blocking);

  // route_for_domain decides by name: ad lists (with `block_ads`), the user's
  // tunnel and bypass lists, the always-tunnelled list, then, when the
  // countries hold exactly "CN", the built-in "CN" names, bypassed only when
  // a resolved address lies in the "CN" ranges. Else `Tunnel`.
  boost::asio::awaitable<RouteDecision> route_for_domain(std::string host) const;

  // route_for_domain_at_once is the same decision when it needs no lookup,
  // and nothing when the name must first be resolved for the "CN" check.
  std::optional<RouteDecision> route_for_domain_at_once(std::string_view host) const;

  // route_for_host_and_ips decides by name and resolved addresses: the user's
  // tunnel and bypass lists, the always-tunnelled list, then every address
  // against the tunnel networks before any against the bypass networks.
  // Never `Block`.
  RouteDecision route_for_host_and_ips(std::string_view host, std::span<const boost::asio::ip::address> ips) const;

  // resolve_host_cached resolves through the resolver (port 0); a failure is
  // logged and gives nothing.
  boost::asio::awaitable<std::optional<std::vector<boost::asio::ip::address>>> resolve_host_cached(
      std::string host) const;

  // rules is the current rule set (counts for the start-up summary line).
  std::shared_ptr<const SplitTunnelRules> rules() const { return rules_->load(); }
  const config::SplitTunnelConfig& config() const { return config_; }

  SplitTunnel(config::SplitTunnelConfig config, std::shared_ptr<SplitTunnelRulesSlot> rules,
              std::shared_ptr<HostResolver> resolver);

 private:
  bool validates_cn() const { return validates_cn_; }

  const config::SplitTunnelConfig config_;
  const std::shared_ptr<SplitTunnelRulesSlot> rules_;
  const std::shared_ptr<HostResolver> resolver_;
  const bool validates_cn_;
};

}  // namespace kavlo::routing
