#pragma once
// Filling a rule set from the built-in tables, the inline settings and up to
// five list files, and the task that reloads it.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/config/routing_sections.hpp"
#include "client/routing/split_tunnel.hpp"

namespace kavlo::routing {

// ListFileMemory keeps each list file's last good load, so that a file that
// still exists but cannot be read (or is not UTF-8) keeps its entries on a
// reload. A file that is gone loses them.
class ListFileMemory {
 public:
  enum Slot : size_t { BypassNetworks, BypassDomains, TunnelNetworks, TunnelDomains, AdBlock, kSlots };
  using Entries = std::variant<std::vector<IpNetwork>, DomainSet>;

  const Entries* last_good(Slot s) const { return last_[s] ? &*last_[s] : nullptr; }
  void remember(Slot s, Entries e) { last_[s] = std::move(e); }
  void forget(Slot s) { last_[s].reset(); }

 private:
  std::array<std::optional<Entries>, kSlots> last_;
};

// load_split_tunnel_rules builds a rule set; bad entries and unreadable files
// are logged and skipped, so it never fails. `memory` may be null.
boost::asio::awaitable<SplitTunnelRules> load_split_tunnel_rules(const config::SplitTunnelConfig& config,
                                                                boost::asio::any_io_executor blocking,
                                                                ListFileMemory* memory);

// run_split_tunnel_auto_reload loads the rules at once and then every
// `period`, swapping each new set into `slot`. Ticks missed while a load
// runs are skipped. Never returns.
boost::asio::awaitable<void> run_split_tunnel_auto_reload(config::SplitTunnelConfig config,
                                                          std::chrono::steady_clock::duration period,
                                                          std::shared_ptr<SplitTunnelRulesSlot> slot,
                                                          boost::asio::any_io_executor blocking,
                                                          ListFileMemory memory);

}  // namespace kavlo::routing
