// The split-tunnel engine: both decisions as tables (rules built by hand,
// resolver scripted), the loader's lines, and the reload task at work.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "client/routing/builtin_lists.hpp"
#include "client/routing/dns_resolver.hpp"
#include "client/routing/split_tunnel.hpp"
#include "fake_nameserver.hpp"
#include "routing_test_support.hpp"

namespace kavlo::routing {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::run_on;

using Lines = std::vector<std::string>;

// ScriptedResolver answers from a table; unknown names fail.
class ScriptedResolver : public HostResolver {
 public:
  // Keyed by the exact host text, so "Baidu.com" finds nothing unless that spelling is scripted; a
  // stored Error comes back as a failed resolve.
  std::map<std::string, Result<std::vector<ip::tcp::endpoint>>> answers;
  // Read from the test thread while resolves run on pool threads.
  std::atomic<int> calls{0};
  // Expects port 0 because only addresses are asked for. An unscripted host fails with "no answer
  // scripted", which reappears in the engine's "Failed to resolve" line.
  asio::awaitable<Result<std::vector<ip::tcp::endpoint>>> resolve(std::string host, uint16_t port) override {
    ++calls;
    EXPECT_EQ(port, 0);
    auto it = answers.find(host);
    if (it == answers.end()) co_return Error("no answer scripted");
    co_return it->second;
  }
};

// Port-0 TCP endpoints, the shape resolve returns.
std::vector<ip::tcp::endpoint> endpoints(std::initializer_list<const char*> texts) {
  std::vector<ip::tcp::endpoint> out;
  for (auto t : texts) out.emplace_back(ip::make_address(t), 0);
  return out;
}
std::vector<ip::address> addrs(std::initializer_list<const char*> texts) {
  std::vector<ip::address> out;
  for (auto t : texts) out.push_back(ip::make_address(t));
  return out;
}

// Rules by hand: the default networks, `tunnel_nets` and the three name lists.
std::shared_ptr<const SplitTunnelRules> rules(const char* block, const char* tunnel, const char* bypass,
                                              std::initializer_list<const char*> tunnel_nets = {}) {
  auto r = std::make_shared<SplitTunnelRules>(SplitTunnelRules::empty());
  // Spaces become line breaks, so "both.test github.com x.y" parses as three entries, lower-cased
  // as a list file would be.
  auto names = [](std::string list) {  // one name a line
    std::replace(list.begin(), list.end(), ' ', '\n');
    return parse_domain_list(list);
  };
  r->block_domain_set = names(block);
  r->tunnel_domain_set = names(tunnel);
  r->bypass_domain_set = names(bypass);
  IpNetworkTable::Builder bypass_nets, tunnel_table;
  for (auto t : DEFAULT_BYPASS_NETWORKS) bypass_nets.insert(*parse_cidr(t));
  for (auto t : tunnel_nets) tunnel_table.insert(*parse_cidr(t));
  r->bypass_network_table = bypass_nets.freeze();
  r->tunnel_network_table = tunnel_table.freeze();
  return r;
}

// Every field not set here keeps its default.
config::SplitTunnelConfig settings(bool enabled, bool block_ads, std::vector<std::string> countries) {
  config::SplitTunnelConfig c;
  c.enabled = enabled;
  c.block_ads = block_ads;
  c.builtin_bypass_countries = std::move(countries);
  return c;
}

TEST(RouteByName, FollowsTheOrderOfChecks) {
  constexpr auto kInside = "1.0.1.5";  // in "CN" 1.0.1.0/24
  const struct {
    const char* name;
    config::SplitTunnelConfig config;
    const char* host;
    std::vector<ip::tcp::endpoint> resolved;  // empty and `fail`: the resolve fails
    bool fail;
    RouteDecision want;
    Lines lines;
  } kCases[] = {
      {"disabled", settings(false, true, {"CN"}), "ad.doubleclick.net", {}, false, RouteDecision::Tunnel, {}},
      {"built-in ad name", settings(true, true, {}), "ad.doubleclick.net", {}, false, RouteDecision::Block,
       {"Host ad.doubleclick.net matches ad/tracker domain list - blocking"}},
      {"ads not blocked", settings(true, false, {}), "doubleclick.net", {}, false, RouteDecision::Tunnel, {}},
      {"user ad list, not blocked", settings(true, false, {}), "x.ads.example", {}, false, RouteDecision::Tunnel, {}},
      {"user ad list compares lower-cased", settings(true, true, {}), "X.Ads.Example", {}, false, RouteDecision::Block,
       {"Host X.Ads.Example matches ad/tracker domain list - blocking"}},
      {"ad and force-tunnel name is blocked", settings(true, true, {}), "google-analytics.com", {}, false,
       RouteDecision::Block, {"Host google-analytics.com matches ad/tracker domain list - blocking"}},
      {"tunnel list before bypass list", settings(true, false, {}), "both.test", {}, false, RouteDecision::Tunnel,
       {"Host both.test matches tunnel domain list"}},
      {"bypass list before force-tunnel", settings(true, false, {}), "github.com", {}, false, RouteDecision::Bypass,
       {"Host github.com matches bypass domain list"}},
      {"force-tunnel suffix", settings(true, false, {}), "www.youtube.com", {}, false, RouteDecision::Tunnel,
       {"Host www.youtube.com matches force tunnel domain list"}},
      {"built-in lists do not fold case", settings(true, true, {"CN"}), "WWW.YOUTUBE.COM", {}, false,
       RouteDecision::Tunnel, {}},
      {"suffix on a label boundary", settings(true, false, {}), "w.x.y", {}, false, RouteDecision::Bypass,
       {"Host w.x.y matches bypass domain list"}},
      {"no boundary", settings(true, false, {}), "wx.y", {}, false, RouteDecision::Tunnel, {}},
      {"trailing dot", settings(true, false, {}), "x.y.", {}, false, RouteDecision::Tunnel, {}},
      {"CN name inside", settings(true, false, {"CN"}), "www.baidu.com", endpoints({"192.0.2.1", kInside}), false,
       RouteDecision::Bypass,
       {"Host www.baidu.com matches built-in China domain list, validating IPs",
        "Host www.baidu.com resolved IPs are in China, bypassing"}},
      {"CN name outside", settings(true, false, {"HK", "CN"}), "baidu.com", endpoints({"192.0.2.1"}), false,
       RouteDecision::Tunnel,
       {"Host baidu.com matches built-in China domain list, validating IPs",
        "Host baidu.com resolved IPs not in China, routing through tunnel"}},
      {"CN name, default networks play no part", settings(true, false, {"CN"}), "baidu.com",
       endpoints({"10.1.2.3", "127.0.0.1"}), false, RouteDecision::Tunnel,
       {"Host baidu.com matches built-in China domain list, validating IPs",
        "Host baidu.com resolved IPs not in China, routing through tunnel"}},
      {"CN name, mapped address is IPv6", settings(true, false, {"CN"}), "baidu.com", endpoints({"::ffff:1.0.1.5"}),
       false, RouteDecision::Tunnel,
       {"Host baidu.com matches built-in China domain list, validating IPs",
        "Host baidu.com resolved IPs not in China, routing through tunnel"}},
      {"CN name, no addresses", settings(true, false, {"CN"}), "baidu.com", {}, false, RouteDecision::Tunnel,
       {"Host baidu.com matches built-in China domain list, validating IPs",
        "Host baidu.com resolved IPs not in China, routing through tunnel"}},
      {"CN name, resolve fails", settings(true, false, {"CN"}), "baidu.com", {}, true, RouteDecision::Tunnel,
       {"Host baidu.com matches built-in China domain list, validating IPs",
        "Failed to resolve baidu.com: no answer scripted",
        "Host baidu.com DNS resolution failed, routing through tunnel"}},
      {"\"cn\" does not validate", settings(true, false, {"cn"}), "www.baidu.com", endpoints({kInside}), false,
       RouteDecision::Tunnel, {}},
      {"CN name in capitals", settings(true, false, {"CN"}), "Baidu.com", endpoints({kInside}), false,
       RouteDecision::Tunnel, {}},
      {"nothing matches", settings(true, true, {"CN"}), "plain.test", {}, false, RouteDecision::Tunnel, {}},
  };
  LogCapture log;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh pool per case, joined at the end, so no work from one case overlaps the next.
    asio::thread_pool pool(2);
    auto resolver = std::make_shared<ScriptedResolver>();
    // A failing case leaves the host out of the map, so resolve returns the scripted error. A
    // non-failing case with no addresses scripts an empty list, as in "CN name, no addresses".
    if (!c.fail) resolver->answers.emplace(c.host, c.resolved);
    // both.test sits in both the tunnel and bypass lists, so the "tunnel list before bypass list"
    // row shows which wins; x.y exercises suffix matching on label boundaries.
    auto slot = std::make_shared<SplitTunnelRulesSlot>(rules("ads.example", "both.test", "both.test github.com x.y"));
    SplitTunnel engine(c.config, slot, resolver);
    // Cleared after construction, so only the decision's own lines are compared.
    log.clear();
    EXPECT_EQ(run_on(pool, engine.route_for_domain(c.host)), c.want);
    Lines got;
    // Each captured line starts with its level word and a space; cutting up to the first space
    // leaves the message.
    for (auto& l : log.with_target("kavlo::split_tunnel")) got.push_back(l.substr(l.find(' ') + 1));
    EXPECT_EQ(got, c.lines);
    // One resolve is expected exactly when the first line announces validation: "CN name, resolve
    // fails" makes one call, while "\"cn\" does not validate" and "CN name in capitals" make none.
    const bool validates = !c.lines.empty() && c.lines[0].find("validating IPs") != std::string::npos;
    EXPECT_EQ(resolver->calls.load(), validates ? 1 : 0);
    pool.join();
  }
}

TEST(RouteByNameAndAddresses, TriesEveryAddressAgainstTheTunnelTableFirst) {
  const struct {
    const char* name;
    bool enabled;
    const char* host;
    std::vector<ip::address> ips;
    RouteDecision want;
    Lines lines;
  } kCases[] = {
      {"disabled", false, "tun.test", addrs({"127.0.0.2"}), RouteDecision::Tunnel, {}},
      {"tunnel name", true, "tun.test", addrs({"10.1.2.3"}), RouteDecision::Tunnel, {"Host tun.test matches tunnel domain list"}},
      {"bypass name, any case", true, "BYP.Test", addrs({"127.0.0.2"}), RouteDecision::Bypass,
       {"Host BYP.Test matches bypass domain list"}},
      {"bypass name before force-tunnel", true, "github.com", {}, RouteDecision::Bypass,
       {"Host github.com matches bypass domain list"}},
      {"force-tunnel name", true, "www.youtube.com", addrs({"10.1.2.3"}), RouteDecision::Tunnel,
       {"Host www.youtube.com matches force tunnel domain list"}},
      {"bypass address then tunnel address", true, "plain.test", addrs({"10.1.2.3", "127.0.0.2"}),
       RouteDecision::Tunnel, {"IP 127.0.0.2 matches tunnel network list"}},
      {"default network", true, "plain.test", addrs({"198.18.0.1", "10.1.2.3"}), RouteDecision::Bypass,
       {"IP 10.1.2.3 matches bypass network list"}},
      {"IPv6 tunnel network", true, "plain.test", addrs({"::1", "2001:db8:1::5"}), RouteDecision::Tunnel,
       {"IP 2001:db8:1::5 matches tunnel network list"}},
      {"IPv6 default network", true, "plain.test", addrs({"fe80::1"}), RouteDecision::Bypass,
       {"IP fe80::1 matches bypass network list"}},
      {"mapped address is not IPv4", true, "plain.test", addrs({"::ffff:10.1.2.3"}), RouteDecision::Tunnel, {}},
      {"no addresses", true, "plain.test", {}, RouteDecision::Tunnel, {}},
      {"no ad step", true, "ad.doubleclick.net", addrs({"198.18.0.1"}), RouteDecision::Tunnel, {}},
  };
  LogCapture log;
  auto slot = std::make_shared<SplitTunnelRulesSlot>(
      rules("ad.doubleclick.net", "tun.test", "byp.test github.com", {"127.0.0.2/32", "2001:db8:1::/48"}));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SplitTunnel engine(settings(c.enabled, true, {"CN"}), slot, std::make_shared<ScriptedResolver>());
    log.clear();
    // Synchronous: this path takes the addresses as given and never calls the resolver.
    EXPECT_EQ(engine.route_for_host_and_ips(c.host, c.ips), c.want);
    Lines got;
    for (auto& l : log.with_target("kavlo::split_tunnel")) got.push_back(l.substr(l.find(' ') + 1));
    EXPECT_EQ(got, c.lines);
  }
}

TEST(DomainSetMatches, LowerCasesTheHostAndMatchesWholeLabels) {
  // The row pairs show that lower-casing maps ẞ to ß and does no ss folding: STRAẞE.DE matches,
  // STRASSE.de does not.
  const auto set = parse_domain_list("x.y\nstraße.de\n");
  const struct {
    const char* host;
    bool match;
  } kCases[] = {{"x.y", true},         {"X.Y", true},  {"w.x.y", true},      {"a.b.W.X.Y", true},
                {"wx.y", false},       {"x.y.", false}, {"y", false},         {"", false},
                {"STRASSE.de", false}, {"STRAẞE.DE", true}, {"www.Straße.de", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(domain_set_matches(c.host, set), c.match);
  }
  // An empty set matches nothing.
  EXPECT_FALSE(domain_set_matches("x.y", DomainSet{}));

  // Very long hosts: only suffixes up to the longest name are looked up, the
  // verdicts stay those of the rule.
  const auto two = parse_domain_list("x.y\nlong.name.example\n");
  const struct {
    std::string host;
    bool match;
  } kLong[] = {{"w.LONG.name.example", true},
               {"long.name.example", true},
               {std::string(70000, 'a') + ".x.y", true},
               {std::string(70000, '.') + "Long.Name.Example", true},
               {std::string(70000, 'a') + "x.y", false},
               {"x.y" + std::string(70000, '.'), false}};
  // Worked verdicts: 70000 'a's then ".x.y" match through the dot before x.y. 70000 dots then
  // Long.Name.Example match after lower-casing. 70000 'a's then "x.y" lack that dot, and trailing
  // dots spoil every suffix.
  for (const auto& c : kLong) {
    // Traces only the first 20 bytes and the length, keeping failure output short.
    SCOPED_TRACE(c.host.substr(0, 20) + "... (" + std::to_string(c.host.size()) + " bytes)");
    EXPECT_EQ(domain_set_matches(c.host, two), c.match);
  }
}

class Loading : public ::testing::Test {
 protected:
  Loading() {
    // The process ID keeps concurrent test binaries apart; remove_all first clears anything an
    // earlier run with the same ID left behind.
    dir_ = std::filesystem::temp_directory_path() / ("kavlo-split-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~Loading() override {
    pool_.stop();  // the reload task never ends by itself
    // join() alone would wait on the reload task's pending timer; stop() abandons that wait first.
    pool_.join();
    std::filesystem::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // write replaces the file whole, as an editor saving by rename would.
  std::string write(const std::string& name, const std::string& bytes) {
    // The rename swaps in a complete file, so a reload reads the old text or the new one, never a
    // half-written one.
    const auto tmp = dir_ / (name + ".tmp");
    std::ofstream(tmp, std::ios::binary) << bytes;
    std::filesystem::rename(tmp, dir_ / name);
    return path(name);
  }
  std::shared_ptr<SplitTunnel> create(config::SplitTunnelConfig c, std::shared_ptr<HostResolver> r = nullptr) {
    // The default resolver has no answers, so any IP validation fails and routes through the
    // tunnel.
    if (!r) r = std::make_shared<ScriptedResolver>();
    return run_on(pool_, SplitTunnel::create(std::move(c), std::move(r), pool_.get_executor()));
  }
  // wait_for_reload waits for a rule set whose load began after `since`.
  bool wait_for_reload(const SplitTunnel& e, std::chrono::steady_clock::time_point since) {
    // Up to 300 polls 10 ms apart, about three seconds; loaded_at after `since` means a load began
    // after the caller's changes.
    for (int i = 0; i < 300; ++i) {
      if (e.rules()->loaded_at > since) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  RouteDecision by_name(const SplitTunnel& e, std::string host) { return run_on(pool_, e.route_for_domain(host)); }

  std::filesystem::path dir_;
  asio::thread_pool pool_{4};
};

TEST_F(Loading, TheDefaultsLoadTheReservedAndCnRanges) {
  LogCapture log(log::Level::Info);
  config::SplitTunnelConfig c;
  c.enabled = true;
  // A zero interval starts no reload task, so the log holds exactly the start-up load.
  c.auto_reload_interval = 0;
  auto engine = create(c);
  // Worked numbers: 16 default networks plus 8788 CN ranges give 8804 bypass networks; the 348
  // built-in CN names are counted apart from the 0 file domains.
  EXPECT_EQ(log.with_target("kavlo::split_tunnel"),
            (Lines{"INFO Loaded 16 default bypass networks (0 failed)", "INFO Loaded 8788 built-in CN IP ranges (0 failed)",
                   "INFO Split tunnel rules loaded: 8804 bypass networks, 0 bypass domains (348 built-in CN), 0 tunnel "
                   "networks, 0 tunnel domains, 0 block domains"}));
  EXPECT_EQ(engine->rules()->bypass_network_table.network_count(), 8804u);
  EXPECT_EQ(engine->rules()->bypass_domain_set.size(), 0u);
}

TEST_F(Loading, CountriesAndInlineNetworksAreReadAsConfigured) {
  const std::string kDefaults = "INFO Loaded 16 default bypass networks (0 failed)";
  const struct {
    const char* name;
    std::vector<std::string> countries;
    std::vector<std::string> inline_nets;
    Lines lines;
  } kCases[] = {
      {"lower-case code: ranges load, no validation count", {"cn"}, {},
       {kDefaults, "INFO Loaded 8788 built-in cn IP ranges (0 failed)",
        "INFO Split tunnel rules loaded: 8804 bypass networks, 0 bypass domains (0 built-in CN), 0 tunnel networks, "
        "0 tunnel domains, 0 block domains"}},
      {"unknown code", {"US"}, {},
       {kDefaults, "WARN Unknown country code for built-in IPs: US",
        "INFO Split tunnel rules loaded: 16 bypass networks, 0 bypass domains (0 built-in CN), 0 tunnel networks, 0 "
        "tunnel domains, 0 block domains"}},
      {"no country, inline networks untrimmed", {}, {" 10.0.0.0/8", "203.0.113.0/25", "bad", "10.0.0.0/8"},
       {kDefaults, "WARN Failed to parse inline bypass network  10.0.0.0/8: invalid IP address syntax",
        "DEBUG Loaded inline bypass network: 203.0.113.0/25",
        "WARN Failed to parse inline bypass network bad: invalid format",
        "DEBUG Loaded inline bypass network: 10.0.0.0/8",
        "INFO Split tunnel rules loaded: 17 bypass networks, 0 bypass domains (0 built-in CN), 0 tunnel networks, 0 "
        "tunnel domains, 0 block domains"}},
      {"inline networks before countries", {"US"}, {"198.18.0.0/15"},
       {kDefaults, "DEBUG Loaded inline bypass network: 198.18.0.0/15", "WARN Unknown country code for built-in IPs: US",
        "INFO Split tunnel rules loaded: 17 bypass networks, 0 bypass domains (0 built-in CN), 0 tunnel networks, 0 "
        "tunnel domains, 0 block domains"}},
      {"one range counted once", {"CN", "cn", "TW"}, {},
       {kDefaults, "INFO Loaded 8788 built-in CN IP ranges (0 failed)",
        "INFO Loaded 8788 built-in cn IP ranges (0 failed)",
        "INFO Loaded " + std::to_string(builtin_country_networks("TW")->size()) + " built-in TW IP ranges (0 failed)",
        "INFO Split tunnel rules loaded: " + std::to_string(8804 + builtin_country_networks("TW")->size()) +
            " bypass networks, 0 bypass domains (348 built-in CN), 0 tunnel networks, 0 tunnel domains, 0 block "
            "domains"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    config::SplitTunnelConfig cfg;
    cfg.enabled = true;
    cfg.auto_reload_interval = 0;
    cfg.builtin_bypass_countries = c.countries;
    cfg.bypass_networks = c.inline_nets;
    create(cfg);
    // Defaults, the inline networks in configuration order, the countries in
    // theirs, then the summary.
    EXPECT_EQ(log.with_target("kavlo::split_tunnel"), c.lines);
  }
}

TEST_F(Loading, ListFilesLoadInOrderAndAFailedOneIsSkipped) {
  LogCapture log(log::Level::Info);
  config::SplitTunnelConfig c;
  c.enabled = true;
  c.auto_reload_interval = 0;
  c.builtin_bypass_countries = {};
  // Three lines parse, two of them equal. The file line reports 2, while the table, counting
  // repeats once, reaches 16 + 1 = 17.
  c.bypass_networks_file = write("bypass-nets", "# offices\n  10.9.0.0/16  \n10.9.0.0/16\nbad\n");
  // A.test and a.test. both become a.test, giving one domain.
  c.bypass_domains_file = write("bypass-names", "A.test\na.test.\n");
  // A missing file only warns; the files after it still load.
  c.tunnel_networks_file = path("missing");
  c.tunnel_domains_file = write("tunnel-names", "t.test\n");
  c.ad_block_file = write("ads", "ads.test\nads2.test\n");  // loaded whether or not ads are blocked
  auto engine = create(c);
  EXPECT_EQ(log.with_target("kavlo::split_tunnel"),
            (Lines{"INFO Loaded 16 default bypass networks (0 failed)",
                   "WARN Invalid CIDR 'bad': invalid format",
                   "INFO Loaded 2 bypass networks from " + *c.bypass_networks_file,
                   "INFO Loaded 1 bypass domains from " + *c.bypass_domains_file,
                   "WARN Failed to load tunnel networks from " + *c.tunnel_networks_file +
                       ": No such file or directory (os error 2)",
                   "INFO Loaded 1 tunnel domains from " + *c.tunnel_domains_file,
                   "INFO Loaded 2 ad-block domains from " + *c.ad_block_file,
                   "INFO Split tunnel rules loaded: 17 bypass networks, 1 bypass domains (0 built-in CN), 0 tunnel "
                   "networks, 1 tunnel domains, 2 block domains"}));
  EXPECT_EQ(engine->route_for_host_and_ips("x", addrs({"10.9.1.1"})), RouteDecision::Bypass);
}

TEST_F(Loading, DisabledLoadsNothingAndAZeroIntervalLoadsOnce) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    LogCapture log;
    config::SplitTunnelConfig c;
    c.enabled = enabled;
    // When disabled, a nonzero interval shows that no reload task starts at all; when enabled, 0
    // shows a single load.
    c.auto_reload_interval = enabled ? 0 : 1;
    c.builtin_bypass_countries = {};
    c.bypass_domains_file = write("names", "a.test\n");
    auto engine = create(c);
    std::this_thread::sleep_for(200ms);  // a reload task would tick at once
    EXPECT_EQ(log.count_containing("Auto-reloading"), 0u);
    EXPECT_EQ(log.count_containing("Split tunnel rules loaded"), enabled ? 1u : 0u);
    if (!enabled) {
      // Disabled writes no log line of any level.
      EXPECT_TRUE(log.all().empty());
    }
    EXPECT_EQ(engine->rules()->bypass_domain_set.size(), enabled ? 1u : 0u);
  }
}

TEST_F(Loading, ReloadsPickUpChangedRemovedAndBrokenFiles) {
  LogCapture log;
  config::SplitTunnelConfig c;
  c.enabled = true;
  c.block_ads = true;
  c.auto_reload_interval = 1;
  c.builtin_bypass_countries = {};
  c.bypass_domains_file = write("bypass", "a.test\n");
  c.tunnel_domains_file = write("tunnel", "t.test\n");
  c.ad_block_file = write("ads", "ads.test\n");
  c.tunnel_networks_file = write("tunnel-nets", "127.0.0.2/32\n");
  const auto started = std::chrono::steady_clock::now();
  auto engine = create(c);
  // Start-up loads twice: at construction and at the first tick, at once.
  for (int i = 0; i < 300 && log.count_containing("Split tunnel rules loaded") < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(log.count_containing("Split tunnel rules loaded"), 2u);
  EXPECT_GE(log.count_containing("DEBUG kavlo::split_tunnel: Auto-reloading split tunnel configuration..."), 1u);
  EXPECT_EQ(by_name(*engine, "a.test"), RouteDecision::Bypass);
  EXPECT_EQ(by_name(*engine, "t.test"), RouteDecision::Tunnel);
  EXPECT_EQ(by_name(*engine, "ads.test"), RouteDecision::Block);

  // Changed, removed, not UTF-8, and swapped with a directory, all at once.
  write("bypass", "b.test\n");
  std::filesystem::remove(*c.tunnel_domains_file);
  // One bad line after a good one fails the whole file, so its earlier entries must be kept.
  write("ads", "ads.test\n\xff\xfe\n");
  std::filesystem::create_directory(dir_ / "a-dir");
  // RENAME_EXCHANGE swaps the two paths at once: the tunnel-networks path becomes a directory, and
  // a-dir now holds the old file.
  ASSERT_EQ(::renameat2(AT_FDCWD, (dir_ / "a-dir").c_str(), AT_FDCWD, c.tunnel_networks_file->c_str(), RENAME_EXCHANGE),
            0);
  // Cleared so the snapshot below holds what the reloads after the changes logged.
  log.clear();
  ASSERT_TRUE(wait_for_reload(*engine, std::chrono::steady_clock::now()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Snapshotted before the routing calls below add lines of their own.
  const auto lines = log.all();

  EXPECT_EQ(by_name(*engine, "a.test"), RouteDecision::Tunnel);
  EXPECT_EQ(by_name(*engine, "b.test"), RouteDecision::Bypass);
  log.clear();
  // t.test still tunnels, now only because nothing matches.
  EXPECT_EQ(by_name(*engine, "t.test"), RouteDecision::Tunnel);
  EXPECT_EQ(log.count_containing("matches tunnel domain list"), 0u);  // its entries are gone
  EXPECT_EQ(by_name(*engine, "ads.test"), RouteDecision::Block);     // kept
  EXPECT_EQ(engine->route_for_host_and_ips("x", addrs({"127.0.0.2"})), RouteDecision::Tunnel);  // kept
  EXPECT_TRUE(log.has("DEBUG kavlo::split_tunnel: IP 127.0.0.2 matches tunnel network list"));

  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("WARN kavlo::split_tunnel: Failed to load tunnel domains from " + *c.tunnel_domains_file +
                  ": No such file or directory (os error 2)"));
  EXPECT_TRUE(has("WARN kavlo::split_tunnel: Failed to load ad-block domains from " + *c.ad_block_file +
                  ": stream did not contain valid UTF-8"));
  EXPECT_TRUE(has("WARN kavlo::split_tunnel: Keeping 1 previously loaded entries from " + *c.ad_block_file));
  EXPECT_TRUE(has("WARN kavlo::split_tunnel: Failed to load tunnel networks from " + *c.tunnel_networks_file +
                  ": Is a directory (os error 21)"));
  EXPECT_TRUE(has("WARN kavlo::split_tunnel: Keeping 1 previously loaded entries from " + *c.tunnel_networks_file));
  // Two files keep their entries on each reload, the removed one does not.
  auto count = [&](std::string_view part) {
    return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(part) != l.npos; });
  };
  // Each reload logs one Keeping line each for the ads and tunnel-networks files plus one summary,
  // so the 2:1 ratio holds however many reloads the snapshot caught.
  EXPECT_EQ(count("Keeping"), 2 * count("Split tunnel rules loaded"));
}

TEST_F(Loading, DecisionsAndReloadsGoOnWhileAValidationHangs) {
  LogCapture log(log::Level::Info);
  // Default script: records every query and never answers.
  testing::FakeNameserver silent;
  DnsResolverSettings s;
  s.nameservers = {silent.endpoint()};
  DnsResolverHooks h;  // the real 3 s waits
  // The system lookup fails at once.
  h.system_lookup = [](const std::string&, uint16_t) -> Result<std::vector<ip::address>> { return Error("unused"); };
  auto resolver = DnsResolver::create(std::move(s), pool_.get_executor(), std::move(h));

  config::SplitTunnelConfig c;
  c.enabled = true;
  c.auto_reload_interval = 1;
  c.bypass_domains_file = write("bypass", "a.test\n");
  auto engine = create(c, resolver);

  std::atomic<bool> validated{false};
  // With the default countries this built-in CN name needs validation, which waits on the silent
  // nameserver; the handler runs only once that wait ends.
  asio::co_spawn(pool_, engine->route_for_domain("www.baidu.com"), [&](std::exception_ptr, RouteDecision) {
    validated = true;
  });
  // Waits up to 200 × 5 ms for the validation's query to arrive.
  for (int i = 0; i < 200 && silent.received().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(silent.received().empty());  // the validation waits on the silent nameserver

  // The 1000 ms limit fails the test if by-name decisions queue behind the hanging validation.
  EXPECT_EQ(run_on(pool_, engine->route_for_domain("a.test"), 1000ms), RouteDecision::Bypass);
  EXPECT_EQ(engine->route_for_host_and_ips("x", addrs({"10.0.0.1"})), RouteDecision::Bypass);
  write("bypass", "b.test\n");
  // A reload also completes while the validation hangs.
  ASSERT_TRUE(wait_for_reload(*engine, std::chrono::steady_clock::now()));
  EXPECT_EQ(run_on(pool_, engine->route_for_domain("b.test"), 1000ms), RouteDecision::Bypass);
  // Still false: the validation has not ended, so every step above ran during the hang.
  EXPECT_FALSE(validated);
}

}  // namespace
}  // namespace kavlo::routing
