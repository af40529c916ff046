/*
 * Builds a SplitTunnelRules snapshot from the split-tunnel configuration: built-in default and
 * country networks, inline networks, then each configured list file in the order of kListFiles. A
 * load has three steps that fill one heap-held Load: begin_load, add_list_file for each configured
 * file, then finish_load, which freezes the two network builders. When a ListFileMemory is passed,
 * a file whose read fails keeps its last good entries, unless the file is gone.
 * run_split_tunnel_auto_reload repeats the load on every periodic tick, reusing one memory, and
 * stores each result in the shared slot.
 */
#include "client/routing/rule_loader.hpp"

#include <algorithm>
#include <cerrno>

#include "client/routing/builtin_lists.hpp"
#include "client/routing/list_files.hpp"
#include "client/routing/periodic.hpp"
#include "core/log.hpp"

namespace kavlo::routing {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "kavlo::split_tunnel";

// A list file that is gone loses its entries; any other read failure keeps them.
bool file_is_gone(const Error& e) {
  // Only a missing file or a non-directory path component counts as gone; any other read error
  // keeps the old entries.
  const auto code = e.code();
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

size_t entry_count(const ListFileMemory::Entries& e) {
  // Entries holds either a network vector or a DomainSet, and both report size.
  return std::visit([](const auto& v) { return v.size(); }, e);
}

// One list file of the table below, in load order.
struct ListFile {
  ListFileMemory::Slot slot;
  // A pointer to the config member holding this file's optional path, read with .* in the load
  // loop.
  const std::optional<std::string> config::SplitTunnelConfig::*path;
  const char* what;  // as in "Loaded {} <what> from {}"
};

// The merged tables and the domain sets do not depend on this order; it fixes only the order of
// reads and log lines.
constexpr ListFile kListFiles[] = {
    {ListFileMemory::BypassNetworks, &config::SplitTunnelConfig::bypass_networks_file, "bypass networks"},
    {ListFileMemory::BypassDomains, &config::SplitTunnelConfig::bypass_domains_file, "bypass domains"},
    {ListFileMemory::TunnelNetworks, &config::SplitTunnelConfig::tunnel_networks_file, "tunnel networks"},
    {ListFileMemory::TunnelDomains, &config::SplitTunnelConfig::tunnel_domains_file, "tunnel domains"},
    {ListFileMemory::AdBlock, &config::SplitTunnelConfig::ad_block_file, "ad-block domains"},
};

// The network slots are read with the CIDR parser; every other slot, AdBlock included, is read as
// a domain list.
bool is_network_list(ListFileMemory::Slot s) {
  return s == ListFileMemory::BypassNetworks || s == ListFileMemory::TunnelNetworks;
}

// read_list reads one list file into `out`.
asio::awaitable<void> read_list(ListFileMemory::Slot s, asio::any_io_executor blocking, const std::string& path,
                                Result<ListFileMemory::Entries>& out) {
  if (is_network_list(s)) {
    auto nets = co_await load_network_list_file(blocking, path);
    if (nets) {
      out = ListFileMemory::Entries(std::move(*nets));
    } else {
      out = std::move(nets).error();
    }
    co_return;
  }
  auto names = co_await load_domain_list_file(blocking, path);
  if (names) {
    out = ListFileMemory::Entries(std::move(*names));
  } else {
    out = std::move(names).error();
  }
}

}  // namespace

namespace {

// A load under way: the rule set and the two tables still being filled.
struct Load {
  SplitTunnelRules rules;
  IpNetworkTable::Builder bypass;
  IpNetworkTable::Builder tunnel;
};

// begin_load notes the start and reads the default, inline and country networks.
void begin_load(Load& load, const config::SplitTunnelConfig& config) {
  // The timestamp marks the start of the load, before any file is read.
  load.rules.loaded_at = std::chrono::steady_clock::now();

  size_t loaded = 0, failed = 0;
  // A failed default network is logged only at debug level, while a failed inline network below is
  // a warning.
  for (auto text : DEFAULT_BYPASS_NETWORKS) {
    if (auto net = parse_cidr(text)) {
      load.bypass.insert(*net);
      ++loaded;
    } else {
      LOG_DEBUG(kTarget, "Failed to parse default bypass network {}: {}", text, message(net.error()));
      ++failed;
    }
  }
  LOG_INFO(kTarget, "Loaded {} default bypass networks ({} failed)", loaded, failed);

  // Inline networks are read exactly as configured, untrimmed.
  for (const auto& text : config.bypass_networks) {
    if (auto net = parse_cidr(text)) {
      load.bypass.insert(*net);
      LOG_DEBUG(kTarget, "Loaded inline bypass network: {}", text);
    } else {
      LOG_WARN(kTarget, "Failed to parse inline bypass network {}: {}", text, message(net.error()));
    }
  }

  // An unknown country code is warned about and skipped; the load goes on with the other codes.
  for (const auto& code : config.builtin_bypass_countries) {
    const auto list = builtin_country_networks(code);
    if (!list) {
      LOG_WARN(kTarget, "Unknown country code for built-in IPs: {}", code);
      continue;
    }
    size_t ok = 0, bad = 0;
    for (auto text : *list) {
      if (auto net = parse_cidr(text)) {
        load.bypass.insert(*net);
        ++ok;
      } else {
        LOG_DEBUG(kTarget, "Failed to parse built-in IP {} for {}: {}", text, code, message(net.error()));
        ++bad;
      }
    }
    LOG_INFO(kTarget, "Loaded {} built-in {} IP ranges ({} failed)", ok, code, bad);
  }
}

// add_list_file puts one file's entries into the load. A failed read keeps
// the file's last good entries unless the file is gone.
void add_list_file(Load& load, const ListFile& file, const std::string& path, Result<ListFileMemory::Entries> read,
                   ListFileMemory* memory) {
  const ListFileMemory::Entries* entries = nullptr;
  if (read) {
    LOG_INFO(kTarget, "Loaded {} {} from {}", entry_count(*read), file.what, path);
    if (memory) {
      // The fresh entries are moved into memory and read back from there, so the same pointer path
      // is used for new and kept entries.
      memory->remember(file.slot, std::move(*read));
      entries = memory->last_good(file.slot);
    } else {
      entries = &*read;
    }
  } else {
    LOG_WARN(kTarget, "Failed to load {} from {}: {}", file.what, path, read.error());
    // A gone file has its remembered entries cleared first, so last_good then returns none and the
    // file adds nothing.
    if (memory && file_is_gone(read.error())) memory->forget(file.slot);
    // Without memory, a failed read adds nothing.
    entries = memory ? memory->last_good(file.slot) : nullptr;
    if (entries) LOG_WARN(kTarget, "Keeping {} previously loaded entries from {}", entry_count(*entries), path);
  }
  if (!entries) return;
  if (const auto* nets = std::get_if<std::vector<IpNetwork>>(entries)) {
    // Only two slots hold networks, so any slot other than BypassNetworks here is TunnelNetworks.
    auto& table = file.slot == ListFileMemory::BypassNetworks ? load.bypass : load.tunnel;
    for (const auto& n : *nets) table.insert(n);
    return;
  }
  const auto& names = std::get<DomainSet>(*entries);
  // AdBlock is the only other domain slot and fills the block set.
  auto& set = file.slot == ListFileMemory::BypassDomains   ? load.rules.bypass_domain_set
              : file.slot == ListFileMemory::TunnelDomains ? load.rules.tunnel_domain_set
                                                           : load.rules.block_domain_set;
  set.insert(names.begin(), names.end());
}

// finish_load freezes the tables and logs the summary.
SplitTunnelRules finish_load(Load& load, const config::SplitTunnelConfig& config) {
  auto& rules = load.rules;
  rules.bypass_network_table = load.bypass.freeze();
  rules.tunnel_network_table = load.tunnel.freeze();
  const auto& countries = config.builtin_bypass_countries;
  // The built-in CN domain count is looked up only when "CN" is among the configured countries,
  // and is logged apart from the bypass domain count.
  const bool cn = std::find(countries.begin(), countries.end(), "CN") != countries.end();
  LOG_INFO(kTarget,
           "Split tunnel rules loaded: {} bypass networks, {} bypass domains ({} built-in CN), {} tunnel networks, "
           "{} tunnel domains, {} block domains",
           rules.bypass_network_table.network_count(), rules.bypass_domain_set.size(),
           cn ? builtin_cn_domain_list().size() : 0, rules.tunnel_network_table.network_count(),
           rules.tunnel_domain_set.size(), rules.block_domain_set.size());
  return std::move(rules);
}

}  // namespace

// g++ 12 takes Asio's coroutine-frame allocation (aligned_alloc, released
// through the frame's own operator delete) for a mismatch once it inlines the
// frame set-up here; the pairing is Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<SplitTunnelRules> load_split_tunnel_rules(const config::SplitTunnelConfig& config,
                                                         asio::any_io_executor blocking, ListFileMemory* memory) {
  // The Load lives on the heap, so the coroutine frame keeps only a pointer to it across the
  // awaits below.
  auto load = std::make_unique<Load>();
  begin_load(*load, config);
  for (const auto& file : kListFiles) {
    const auto& path = config.*file.path;
    if (!path) continue;
    // read_list overwrites this placeholder on every path, with either the entries or the loader's
    // error.
    Result<ListFileMemory::Entries> read = Error();
    // Files are read one after another; each read finishes before the next starts.
    co_await read_list(file.slot, blocking, *path, read);
    add_list_file(*load, file, *path, std::move(read), memory);
  }
  co_return finish_load(*load, config);
}

asio::awaitable<void> run_split_tunnel_auto_reload(config::SplitTunnelConfig config, std::chrono::steady_clock::duration period,
                                                   std::shared_ptr<SplitTunnelRulesSlot> slot,
                                                   asio::any_io_executor blocking, ListFileMemory memory) {
  // The first tick returns at once, so the first reload runs as soon as the task starts; later
  // ticks count from that start.
  PeriodicTicks ticks(co_await asio::this_coro::executor, period);
  for (;;) {
    co_await ticks.next();
    LOG_DEBUG(kTarget, "Auto-reloading split tunnel configuration...");
    // memory lives in this coroutine's frame, so each reload sees what earlier reloads remembered.
    auto rules = co_await load_split_tunnel_rules(config, blocking, &memory);
    // Each reload stores a newly built const snapshot; the one stored before it is not modified.
    slot->store(std::make_shared<const SplitTunnelRules>(std::move(rules)));
    LOG_DEBUG(kTarget, "Split tunnel configuration auto-reloaded successfully");
  }
}
#pragma GCC diagnostic pop

}  // namespace kavlo::routing
